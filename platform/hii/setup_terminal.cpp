// The setup browser on a terminal: keys read from a file descriptor, frames drawn on the
// firmware console and its cells painted with ANSI sequences, the console's key source
// while a driver's pop-up waits.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>

#include "platform/hii/browser_engine.h"
#include "platform/hii/setup_navigator.h"

namespace platform {

namespace {

// The terminal in raw mode for the run, as it was afterwards.
class RAW_MODE {
 public:
  // When the input is not a terminal, such as a pipe, nothing is changed and Active_ stays false,
  // so the destructor restores nothing.
  explicit RAW_MODE(int Fd) : Fd_(Fd) {
    if (isatty(Fd) && tcgetattr(Fd, &Saved_) == 0) {
      termios Raw = Saved_;
      // Without ICANON bytes arrive before Enter is pressed, and without ISIG Ctrl-C arrives as a
      // byte instead of a signal that could end the process before the terminal is restored.
      Raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
      Raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
      // A read waits until at least one byte is there, so a read of zero bytes can be taken as the
      // end of the input.
      Raw.c_cc[VMIN] = 1;
      Raw.c_cc[VTIME] = 0;
      Active_ = tcsetattr(Fd, TCSANOW, &Raw) == 0;
    }
  }
  ~RAW_MODE() {
    if (Active_) {
      (void)tcsetattr(Fd_, TCSANOW, &Saved_);
    }
  }
  // A copy would restore the terminal a second time, possibly while the other object still needs
  // raw mode.
  RAW_MODE(const RAW_MODE &) = delete;
  RAW_MODE &operator=(const RAW_MODE &) = delete;

 private:
  int Fd_;
  termios Saved_{};
  bool Active_ = false;
};

// Keys from a terminal's bytes: escape sequences for the arrows and function keys, a lone
// escape as Esc, UTF-8 as characters.
class KEY_READER {
 public:
  explicit KEY_READER(int Fd) : Fd_(Fd) {}

  // None at the end of the input.
  std::optional<EFI_INPUT_KEY> Next() {
    std::optional<UINT8> First = Byte(true);
    if (!First) {
      return std::nullopt;
    }
    switch (*First) {
      case 0x1B:
        return Escape();
      case '\r':
      case '\n':
        return EFI_INPUT_KEY{SCAN_NULL, CHAR_CARRIAGE_RETURN};
      case 0x7F:
      case 0x08:
        return EFI_INPUT_KEY{SCAN_NULL, CHAR_BACKSPACE};
      default:
        return EFI_INPUT_KEY{SCAN_NULL, Character(*First)};
    }
  }

 private:
  // Bytes put back by Escape come first. Without Wait, the next byte has 50 ms to arrive, which is
  // how a pressed Esc is told from the start of a sequence.
  std::optional<UINT8> Byte(bool Wait) {
    if (!Held_.empty()) {
      UINT8 B = Held_.front();
      Held_.pop_front();
      return B;
    }
    if (!Wait) {
      pollfd P{Fd_, POLLIN, 0};
      if (poll(&P, 1, 50) <= 0) {
        return std::nullopt;
      }
    }
    UINT8 B;
    for (;;) {
      ssize_t Got = read(Fd_, &B, 1);
      if (Got == 1) {
        return B;
      }
      if (Got < 0 && errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
  }

  EFI_INPUT_KEY Escape() {
    std::optional<UINT8> Next = Byte(false);
    // A byte that doesn't continue a sequence is a key of its own: Esc followed quickly by "x"
    // gives Esc now and "x" on the next call.
    if (!Next || (*Next != '[' && *Next != 'O')) {
      if (Next) {
        Held_.push_front(*Next);
      }
      return {SCAN_ESC, 0};
    }
    std::string Sequence;
    for (std::optional<UINT8> B = Byte(false); B; B = Byte(false)) {
      Sequence += static_cast<char>(*B);
      // Digits and semicolons lie below 0x40, so the loop collects parameters up to the final
      // byte: Esc [ 2 1 ~ gives "21~", which is F10.
      if (*B >= 0x40 && *B <= 0x7E) {
        break;
      }
    }
    static const std::pair<const char *, UINT16> KNOWN[] = {
        {"A", SCAN_UP},         {"B", SCAN_DOWN}, {"C", SCAN_RIGHT},   {"D", SCAN_LEFT},
        {"H", SCAN_HOME},       {"F", SCAN_END},  {"3~", SCAN_DELETE}, {"5~", SCAN_PAGE_UP},
        {"6~", SCAN_PAGE_DOWN}, {"20~", SCAN_F9}, {"21~", SCAN_F10},
    };
    for (const auto &[Text, Scan] : KNOWN) {
      if (Sequence == Text) {
        return {Scan, 0};
      }
    }
    // An unknown sequence has been consumed whole and yields an empty key, so its bytes don't turn
    // up as typed characters.
    return {SCAN_NULL, 0};
  }

  CHAR16 Character(UINT8 Lead) {
    int More = Lead >= 0xF0 ? 3 : Lead >= 0xE0 ? 2 : Lead >= 0xC0 ? 1 : 0;
    // The mask keeps the payload bits of the lead byte. For E2 82 AC, More is 2 and Code goes
    // 0x02, 0x82, 0x20AC.
    UINT32 Code = More == 0 ? Lead : Lead & (0x3F >> More);
    for (int I = 0; I < More; ++I) {
      std::optional<UINT8> B = Byte(true);
      Code = (Code << 6) | (B ? (*B & 0x3F) : 0);
    }
    // A code above 0xFFFF needs two UTF-16 units, but a key carries one, so U+FFFD stands in for
    // it.
    return Code > 0xFFFF ? u'\uFFFD' : static_cast<CHAR16>(Code);
  }

  int Fd_;
  std::deque<UINT8> Held_;
};

// Continues after short writes and interrupted calls; on another failure the rest of the text is
// dropped without a report.
void WriteAll(int Fd, const std::string &Text) {
  size_t Done = 0;
  while (Done < Text.size()) {
    ssize_t Wrote = write(Fd, Text.data() + Done, Text.size() - Done);
    if (Wrote < 0 && errno == EINTR) {
      continue;
    }
    if (Wrote <= 0) {
      return;
    }
    Done += static_cast<size_t>(Wrote);
  }
}

// The console's cells on the terminal, colours and all.
void Paint(const ConsoleOutput &Screen, int Fd) {
  static constexpr int ANSI[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // by firmware colour number
  std::string Out = "\x1b[H";
  // No colour is known to be set yet, so the first cell writes its own; after that a sequence is
  // sent only when the attribute changes.
  int Current = -1;
  for (UINTN Row = 0; Row < Screen.Rows(); ++Row) {
    Out += "\x1b[" + std::to_string(Row + 1) + ";1H";
    for (UINTN Column = 0; Column < Screen.Columns(); ++Column) {
      ScreenCell Cell = Screen.Cell(Column, Row);
      if (Cell.Attribute != Current) {
        Current = Cell.Attribute;
        // The low four bits are the foreground, 0x08 making it bright, and the next three the
        // background: 0x1F gives 97 and 44, bright white on blue.
        Out += "\x1b[0;" + std::to_string(((Current & 0x08) ? 90 : 30) + ANSI[Current & 7]) + ";" +
               std::to_string(40 + ANSI[(Current >> 4) & 7]) + "m";
      }
      Out += Utf8(std::u16string_view(&Cell.Char, 1));
    }
  }
  Out += "\x1b[0m";
  WriteAll(Fd, Out);
}

}  // namespace

bool RunSetupTerminal(Browser &B, const SetupTerminalOptions &Options) {
  Firmware &Fw = B.Engine().State().Fw;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Fw.SystemTable()->ConOut;
  ConsoleOutput &Screen = Fw.Console().Out();
  RAW_MODE Raw(Options.InFd);
  KEY_READER Keys(Options.InFd);
  std::optional<BrowserFormSet> Only;
  for (const BrowserFormSet &Set : B.FormSets()) {
    // The first form set with the wanted title wins. With no title given or none matching, Only
    // stays empty and the navigator starts at the list.
    if (!Options.FormSet.empty() && !Only && Set.Title == Options.FormSet) {
      Only = Set;
    }
  }
  hii::SETUP_NAVIGATOR Navigator(B, Only ? &*Only : nullptr);
  bool Ended = false;
  // A driver waiting for a key (its pop-up on the console) gets the next one typed.
  Fw.Console().In().OnKeyWanted([&] {
    Paint(Screen, Options.OutFd);
    std::optional<EFI_INPUT_KEY> Key = Keys.Next();
    Ended = Ended || !Key;
    // At the end of the input the waiting driver still gets a key, Esc, so that it can return;
    // Ended then stops the main loop.
    Fw.Console().In().PushKey(Key.value_or(EFI_INPUT_KEY{SCAN_ESC, 0}));
  });
  WriteAll(Options.OutFd, "\x1b[?25l\x1b[2J");
  while (!Navigator.Done() && !Ended) {
    (void)Out->ClearScreen(Out);
    hii::DrawOnConsole(Out, Navigator.Frame(Screen.Columns(), Screen.Rows()));
    Paint(Screen, Options.OutFd);
    std::optional<EFI_INPUT_KEY> Key = Keys.Next();
    if (!Key) {
      break;
    }
    Navigator.Key(hii::FromInputKey(*Key));
  }
  // The callback refers to locals of this function, so it must be removed before they go out of
  // scope.
  Fw.Console().In().OnKeyWanted(nullptr);
  B.Close();
  // Resets the colours, clears the screen and shows the cursor hidden at the start. The line
  // settings come back when Raw is destroyed on return.
  WriteAll(Options.OutFd, "\x1b[0m\x1b[2J\x1b[H\x1b[?25h");
  return Navigator.Saved();
}

}  // namespace platform
