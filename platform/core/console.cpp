// The consoles: ConOut and StdErr capture what images write (text and attribute changes)
// and keep the screen it makes (a grid of cells with attributes and a cursor);
// ConIn hands out keys the test pushed.
#include <cstdio>

#include "platform/core/core.h"

namespace platform {

namespace {

// Matches by address, so This has to be the very protocol struct embedded in one of the two
// devices; a copy of the table or a null pointer yields null.
TEXT_OUTPUT_DEVICE *OutputOf(Core &C, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  for (auto &Device : C.Outputs) {
    if (&Device.Protocol == This) {
      return &Device;
    }
  }
  return nullptr;
}

// Every output member finds its device or refuses a foreign This.
template <class F>
EFI_STATUS WithOutput(const char *Name, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, F &&Body) {
  // BootService turns calls away after ExitBootServices, before the device lookup is made.
  return BootService(Name, [&](Core &C) {
    TEXT_OUTPUT_DEVICE *Device = OutputOf(C, This);
    return Device == nullptr ? EFI_INVALID_PARAMETER : Body(*Device);
  });
}

// Callers record after the device has changed, so a refused call leaves no event.
void Record(TEXT_OUTPUT_DEVICE &Device, ConsoleEvent Event) {
  Device.Events.push_back(std::move(Event));
}

// Mode 0 with a blank screen and the cursor home.
void EnterMode(TEXT_OUTPUT_DEVICE &D, UINTN ModeNumber) {
  // ModeNumber indexes Modes unchecked, so callers check its range first. ClearCells comes last
  // because it sizes the grid from the new Columns and Rows.
  D.Mode.Mode = static_cast<INT32>(ModeNumber);
  D.Columns = D.Modes[ModeNumber].Columns;
  D.Rows = D.Modes[ModeNumber].Rows;
  D.ClearCells();
}

EFI_STATUS EFIAPI TextReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return WithOutput("SimpleTextOutput.Reset", This, [&](TEXT_OUTPUT_DEVICE &D) {
    // Restored before EnterMode, which fills the blank cells with this attribute; in the other
    // order the screen would keep the old one.
    D.Mode.Attribute = static_cast<INT32>(EFI_LIGHTGRAY);
    EnterMode(D, 0);
    Record(D, {ConsoleEvent::KIND::Reset, {}, 0, 0, 0});
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  return WithOutput("SimpleTextOutput.OutputString", This, [&](TEXT_OUTPUT_DEVICE &D) {
    if (String == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // The grid interprets control characters, while the captured text below keeps them: a
    // backspace moves the cursor but stays in Text.
    for (const CHAR16 *P = String; *P != 0; ++P) {
      D.Put(*P);
    }
    std::string Text = Utf8(String);
    D.Text += Text;
    if (D.Echo) {
      std::fwrite(Text.data(), 1, Text.size(), stdout);
      std::fflush(stdout);
    }
    // Adjacent strings merge, so the events don't depend on how an image splits its output: "ab"
    // then "c" gives one Text event "abc", but a SetAttribute in between gives Text, Attribute,
    // Text.
    if (!D.Events.empty() && D.Events.back().Kind == ConsoleEvent::KIND::Text) {
      D.Events.back().Text += Text;
    } else {
      Record(D, {ConsoleEvent::KIND::Text, Text, 0, 0, 0});
    }
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  return WithOutput("SimpleTextOutput.TestString", This, [&](TEXT_OUTPUT_DEVICE &) {
    return String == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                            UINTN *Rows) {
  return WithOutput("SimpleTextOutput.QueryMode", This, [&](TEXT_OUTPUT_DEVICE &D) {
    if (Columns == nullptr || Rows == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Modes count from 0: with the two default modes, 2 is the first number refused, and the
    // caller's variables stay untouched.
    if (ModeNumber >= D.Modes.size()) {
      return EFI_UNSUPPORTED;
    }
    *Columns = D.Modes[ModeNumber].Columns;
    *Rows = D.Modes[ModeNumber].Rows;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  return WithOutput("SimpleTextOutput.SetMode", This, [&](TEXT_OUTPUT_DEVICE &D) {
    // Must come before EnterMode, which would otherwise index past the end of Modes.
    if (ModeNumber >= D.Modes.size()) {
      return EFI_UNSUPPORTED;
    }
    EnterMode(D, ModeNumber);
    Record(D, {ConsoleEvent::KIND::Mode, {}, ModeNumber, 0, 0});
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  return WithOutput("SimpleTextOutput.SetAttribute", This, [&](TEXT_OUTPUT_DEVICE &D) {
    // 0x7F is the highest value accepted. Cells already drawn keep their attribute; the new one
    // goes to later characters, cleared cells and rows scrolled in.
    if (Attribute > 0x7F) {
      return EFI_UNSUPPORTED;
    }
    D.Mode.Attribute = static_cast<INT32>(Attribute);
    Record(D, {ConsoleEvent::KIND::Attribute, {}, Attribute, 0, 0});
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  return WithOutput("SimpleTextOutput.ClearScreen", This, [&](TEXT_OUTPUT_DEVICE &D) {
    // Blanks the grid but not the captured Text, which still holds what was written before.
    D.ClearCells();
    Record(D, {ConsoleEvent::KIND::ClearScreen, {}, 0, 0, 0});
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column,
                                    UINTN Row) {
  return WithOutput("SimpleTextOutput.SetCursorPosition", This, [&](TEXT_OUTPUT_DEVICE &D) {
    // On an 80 x 25 screen the last valid position is column 79, row 24. Put indexes the grid with
    // the cursor unchecked, so it must stay inside.
    if (Column >= D.Columns || Row >= D.Rows) {
      return EFI_UNSUPPORTED;
    }
    D.Mode.CursorColumn = static_cast<INT32>(Column);
    D.Mode.CursorRow = static_cast<INT32>(Row);
    Record(D, {ConsoleEvent::KIND::Cursor, {}, 0, Column, Row});
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  return WithOutput("SimpleTextOutput.EnableCursor", This, [&](TEXT_OUTPUT_DEVICE &D) {
    D.Mode.CursorVisible = Visible;
    Record(D, {ConsoleEvent::KIND::EnableCursor, {}, Visible ? 1u : 0u, 0, 0});
    return EFI_SUCCESS;
  });
}

// ---------------------------------------------------------------------------
// Input
// ---------------------------------------------------------------------------
EFI_STATUS EFIAPI InputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return BootService("SimpleTextInput.Reset", [&](Core &C) {
    if (This != &C.Input.Protocol) {
      return EFI_INVALID_PARAMETER;
    }
    C.Input.Keys.clear();
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  return BootService("SimpleTextInput.ReadKeyStroke", [&](Core &C) {
    if (This != &C.Input.Protocol || Key == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Poll goes first because a timer or poller may push a key. The key source is asked when the
    // queue is still empty, and if that brings nothing, Key is left unwritten.
    C.Poll();
    if (C.Input.Keys.empty()) {
      C.Input.Want();
    }
    if (C.Input.Keys.empty()) {
      return EFI_NOT_READY;
    }
    *Key = C.Input.Keys.front();
    C.Input.Keys.pop_front();
    return EFI_SUCCESS;
  });
}

// UEFI runs the notification of an EVT_NOTIFY_WAIT event when the event is checked or waited on
// while not signalled. This one asks for a key and signals if one is queued, leaving the key for
// ReadKeyStroke to take.
VOID EFIAPI WaitForKeyNotify(EFI_EVENT Event, VOID *Context) {
  Core *C = LiveCore();
  if (C != nullptr && C->Input.Keys.empty()) {
    C->Input.Want();
  }
  if (C != nullptr && !C->Input.Keys.empty()) {
    (void)C->SignalEvent(Event);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The screen
// ---------------------------------------------------------------------------
void TEXT_OUTPUT_DEVICE::ClearCells() {
  // Replaces the whole grid, 2000 cells for 80 x 25, so Columns and Rows must be set beforehand.
  Cells.assign(Columns * Rows, ScreenCell{u' ', static_cast<UINT8>(Mode.Attribute)});
  Mode.CursorColumn = 0;
  Mode.CursorRow = 0;
}

void TEXT_OUTPUT_DEVICE::NewLine() {
  // The column is left alone: a line feed moves straight down, and a return to column 0 takes a
  // carriage return as well.
  if (static_cast<UINTN>(Mode.CursorRow) + 1 < Rows) {
    ++Mode.CursorRow;
    return;
  }
  // On the last row the screen scrolls: dropping the first Columns cells moves the others up a
  // row, and the resize adds a blank row at the bottom. The cursor row stays the same.
  Cells.erase(Cells.begin(), Cells.begin() + static_cast<std::ptrdiff_t>(Columns));
  Cells.resize(Columns * Rows, ScreenCell{u' ', static_cast<UINT8>(Mode.Attribute)});
}

void TEXT_OUTPUT_DEVICE::Put(CHAR16 Char) {
  switch (Char) {
    case u'\r':
      Mode.CursorColumn = 0;
      return;
    case u'\n':
      NewLine();
      return;
    case u'\b':
      // Backspace moves left without erasing, and stops at column 0 instead of going up a row.
      if (Mode.CursorColumn > 0) {
        --Mode.CursorColumn;
      }
      return;
    // These two units take up no cell and leave the cursor where it is.
    case 0xFFF0:
    case 0xFFF1:
      return;
    default:
      break;
  }
  Cell(static_cast<UINTN>(Mode.CursorColumn), static_cast<UINTN>(Mode.CursorRow)) = {
      Char, static_cast<UINT8>(Mode.Attribute)};
  // Wraps at once: a character in column 79 of 80 puts the cursor in column 0 of the next row, so
  // filling the bottom right cell scrolls the screen.
  if (static_cast<UINTN>(++Mode.CursorColumn) >= Columns) {
    Mode.CursorColumn = 0;
    NewLine();
  }
}

void TEXT_INPUT_DEVICE::Want() {
  // InKeyWanted stops recursion when the source itself reads a key and finds the queue empty.
  if (!KeyWanted || InKeyWanted) {
    return;
  }
  InKeyWanted = true;
  std::function<void()> Source = KeyWanted;  // it may replace itself
  Source();
  InKeyWanted = false;
}

void Core::CreateConsoles() {
  for (int I = 0; I < 2; ++I) {
    TEXT_OUTPUT_DEVICE &D = Outputs[I];
    D.Which = I;
    D.Echo = Options.EchoConsole;
    // Filled before EnterMode, which needs the attribute for the blank cells. MaxMode is 2 with
    // the default modes.
    D.Mode = {static_cast<INT32>(D.Modes.size()), 0, static_cast<INT32>(EFI_LIGHTGRAY), 0, 0, TRUE};
    EnterMode(D, 0);
    // The table points at D.Mode itself, so images see cursor and attribute changes directly. The
    // device must therefore stay at its address.
    D.Protocol = {TextReset,    OutputString, TestString,        QueryMode,    SetMode,
                  SetAttribute, ClearScreen,  SetCursorPosition, EnableCursor, &D.Mode};
    (void)InstallProtocol(&D.Handle, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &D.Protocol, nullptr);
  }
  Input.Protocol.Reset = InputReset;
  Input.Protocol.ReadKeyStroke = ReadKeyStroke;
  (void)CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, nullptr, nullptr,
                    &Input.Protocol.WaitForKey);
  (void)InstallProtocol(&Input.Handle, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &Input.Protocol,
                        nullptr);
  // The handles are copied after InstallProtocol has had the chance to fill them in.
  St.ConsoleInHandle = Input.Handle;
  St.ConIn = &Input.Protocol;
  St.ConsoleOutHandle = Outputs[0].Handle;
  St.ConOut = &Outputs[0].Protocol;
  St.StandardErrorHandle = Outputs[1].Handle;
  St.StdErr = &Outputs[1].Protocol;
}

// ---------------------------------------------------------------------------
// The C++ side
// ---------------------------------------------------------------------------
const std::string &ConsoleOutput::Text() const {
  // A reference to the live buffer: later output extends it and Clear empties it, so copy it to
  // compare before and after.
  return C_.Outputs[Which_].Text;
}

const std::vector<ConsoleEvent> &ConsoleOutput::Events() const {
  return C_.Outputs[Which_].Events;
}

void ConsoleOutput::Clear() {
  // Drops the capture but not the screen, so Cell, Row and Find still see what was drawn.
  C_.Outputs[Which_].Text.clear();
  C_.Outputs[Which_].Events.clear();
}

void ConsoleOutput::SetEcho(bool Echo) {
  C_.Outputs[Which_].Echo = Echo;
}

INT32 ConsoleOutput::Attribute() const {
  return C_.Outputs[Which_].Mode.Attribute;
}

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConsoleOutput::Protocol() {
  return &C_.Outputs[Which_].Protocol;
}

EFI_HANDLE ConsoleOutput::Handle() const {
  return C_.Outputs[Which_].Handle;
}

UINTN ConsoleOutput::Columns() const {
  return C_.Outputs[Which_].Columns;
}

UINTN ConsoleOutput::Rows() const {
  return C_.Outputs[Which_].Rows;
}

ScreenCell ConsoleOutput::Cell(UINTN Column, UINTN Row) const {
  const TEXT_OUTPUT_DEVICE &D = C_.Outputs[Which_];
  // A position outside the grid gives a default cell instead of reading past Cells.
  return Column < D.Columns && Row < D.Rows ? D.Cells[Row * D.Columns + Column] : ScreenCell{};
}

std::string ConsoleOutput::Span(UINTN Column, UINTN Row, UINTN Width) const {
  const TEXT_OUTPUT_DEVICE &D = C_.Outputs[Which_];
  std::u16string Units;
  // Clipped at the right edge; a Row below the screen gives an empty string.
  for (UINTN X = Column; X < Column + Width && X < D.Columns && Row < D.Rows; ++X) {
    Units += D.Cells[Row * D.Columns + X].Char;
  }
  return Utf8(Units);
}

std::string ConsoleOutput::Row(UINTN Row) const {
  std::string Text = Span(0, Row, Columns());
  // On a blank row find_last_not_of returns npos, and adding 1 wraps to 0, so the whole row is
  // erased.
  Text.erase(Text.find_last_not_of(' ') + 1);
  return Text;
}

std::string ConsoleOutput::Screen() const {
  std::string All;
  for (UINTN R = 0; R < Rows(); ++R) {
    // Blank rows stay as empty lines, so line numbers match screen rows: 25 rows are joined by 24
    // newlines.
    All += (R == 0 ? "" : "\n") + Row(R);
  }
  return All;
}

std::optional<std::pair<UINTN, UINTN>> ConsoleOutput::Find(std::string_view Utf8Text) const {
  std::u16string Wanted = Utf16(Utf8Text);
  const TEXT_OUTPUT_DEVICE &D = C_.Outputs[Which_];
  if (Wanted.empty() || Wanted.size() > D.Columns) {
    return std::nullopt;
  }
  for (UINTN R = 0; R < D.Rows; ++R) {
    // A match must fit in one row: 5 units on 80 columns start at column 75 at the latest, and
    // text that wrapped is not found. The topmost, then leftmost match wins, returned as column,
    // row.
    for (UINTN X = 0; X + Wanted.size() <= D.Columns; ++X) {
      bool Same = true;
      for (UINTN I = 0; I < Wanted.size() && Same; ++I) {
        Same = D.Cells[R * D.Columns + X + I].Char == Wanted[I];
      }
      if (Same) {
        return std::pair{X, R};
      }
    }
  }
  return std::nullopt;
}

void ConsoleOutput::SetModes(std::vector<ConsoleMode> Modes) {
  TEXT_OUTPUT_DEVICE &D = C_.Outputs[Which_];
  // EnterMode reads Modes[0], so the list may not be empty.
  if (Modes.empty()) {
    Modes = {{80, 25}};
  }
  D.Modes = std::move(Modes);
  // Images read the mode count from here, so it must follow the new list. The switch to mode 0
  // blanks the screen but records no event.
  D.Mode.MaxMode = static_cast<INT32>(D.Modes.size());
  EnterMode(D, 0);
}

void ConsoleInput::OnKeyWanted(std::function<void()> Source) {
  C_.Input.KeyWanted = std::move(Source);
}

void ConsoleInput::PushKey(EFI_INPUT_KEY Key) {
  C_.Input.Keys.push_back(Key);
}

void ConsoleInput::PushKey(UINT16 ScanCode, CHAR16 UnicodeChar) {
  PushKey(EFI_INPUT_KEY{ScanCode, UnicodeChar});
}

void ConsoleInput::PushText(std::u16string_view Text) {
  for (CHAR16 Unit : Text) {
    // A newline is queued as a carriage return, the character UEFI reports for the Enter key.
    PushKey(SCAN_NULL, Unit == u'\n' ? CHAR_CARRIAGE_RETURN : Unit);
  }
}

size_t ConsoleInput::Pending() const {
  return C_.Input.Keys.size();
}

EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConsoleInput::Protocol() {
  return &C_.Input.Protocol;
}

EFI_HANDLE ConsoleInput::Handle() const {
  return C_.Input.Handle;
}

}  // namespace platform
