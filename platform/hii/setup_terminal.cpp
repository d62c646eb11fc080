// The setup browser on a terminal: keys read from a file descriptor, frames drawn on the
// firmware console and its cells painted with ANSI sequences, the console's key source
// while a driver's pop-up waits.
#include <optional>

#include "platform/hii/browser_engine.h"
#include "platform/hii/setup_navigator.h"
#include "platform/terminal.h"

namespace platform {

namespace {

// The console's cells on the terminal, colours and all, and its cursor where the
// console shows one.
void Paint(const ConsoleOutput &Screen, const SIMPLE_TEXT_OUTPUT_MODE &Mode, int Fd) {
  static constexpr int ANSI[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // by firmware colour number
  std::string Out = "\x1b[?25l\x1b[H";
  int Current = -1;
  for (UINTN Row = 0; Row < Screen.Rows(); ++Row) {
    Out += "\x1b[" + std::to_string(Row + 1) + ";1H";
    for (UINTN Column = 0; Column < Screen.Columns(); ++Column) {
      ScreenCell Cell = Screen.Cell(Column, Row);
      if (Cell.Attribute != Current) {
        Current = Cell.Attribute;
        Out += "\x1b[0;" + std::to_string(((Current & 0x08) ? 90 : 30) + ANSI[Current & 7]) + ";" +
               std::to_string(40 + ANSI[(Current >> 4) & 7]) + "m";
      }
      Out += Utf8(std::u16string_view(&Cell.Char, 1));
    }
  }
  Out += "\x1b[0m";
  if (Mode.CursorVisible) {
    Out += "\x1b[" + std::to_string(Mode.CursorRow + 1) + ";" +
           std::to_string(Mode.CursorColumn + 1) + "H\x1b[?25h";
  }
  WriteAll(Fd, Out);
}

// The console as large as the terminal (when it is one), as a board's console takes the
// size of the screen it is on. True when that changed the console.
bool FitConsole(ConsoleOutput &Screen, int Fd) {
  std::optional<std::pair<size_t, size_t>> Size = TerminalSize(Fd);
  if (!Size || (Size->first == Screen.Columns() && Size->second == Screen.Rows())) {
    return false;
  }
  Screen.SetModes({{static_cast<UINTN>(Size->first), static_cast<UINTN>(Size->second)}});
  return true;
}

}  // namespace

bool RunSetupTerminal(Browser &B, const SetupTerminalOptions &Options) {
  Firmware &Fw = B.Engine().State().Fw;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Fw.SystemTable()->ConOut;
  ConsoleOutput &Screen = Fw.Console().Out();
  TerminalRawMode Raw(Options.InFd);
  TerminalKeys Keys(Options.InFd);
  std::optional<BrowserFormSet> Only;
  for (const BrowserFormSet &Set : B.FormSets()) {
    if (!Options.FormSet.empty() && !Only && Set.Title == Options.FormSet) {
      Only = Set;
    }
  }
  hii::SETUP_NAVIGATOR Navigator(B, Only ? &*Only : nullptr);
  bool Ended = false;
  // A driver waiting for a key (its pop-up on the console) gets the next one typed.
  Fw.Console().In().OnKeyWanted([&] {
    Paint(Screen, *Out->Mode, Options.OutFd);
    std::optional<EFI_INPUT_KEY> Key = Keys.Next();
    Ended = Ended || !Key;
    Fw.Console().In().PushKey(Key.value_or(EFI_INPUT_KEY{SCAN_ESC, 0}));
  });
  WriteAll(Options.OutFd, "\x1b[?25l\x1b[2J");
  while (!Navigator.Done() && !Ended) {
    if (FitConsole(Screen, Options.OutFd)) {
      WriteAll(Options.OutFd, "\x1b[2J");
    }
    (void)Out->ClearScreen(Out);
    hii::DrawOnConsole(Out, Navigator.Frame(Screen.Columns(), Screen.Rows()));
    Paint(Screen, *Out->Mode, Options.OutFd);
    std::optional<EFI_INPUT_KEY> Key = Keys.Next();
    if (!Key) {
      break;
    }
    Navigator.Key(hii::FromInputKey(*Key));
  }
  Fw.Console().In().OnKeyWanted(nullptr);
  B.Close();
  (void)Out->EnableCursor(Out, FALSE);
  WriteAll(Options.OutFd, "\x1b[0m\x1b[2J\x1b[H\x1b[?25h");
  return Navigator.Saved();
}

}  // namespace platform
