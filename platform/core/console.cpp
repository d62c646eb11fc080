// The consoles: ConOut and StdErr capture what images write (text and attribute changes),
// ConIn hands out keys the test pushed.
#include <cstdio>

#include "platform/core/core.h"

namespace platform {

namespace {

constexpr INT32 COLUMNS = 80;
constexpr INT32 ROWS = 25;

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
  return BootService(Name, [&](Core &C) {
    TEXT_OUTPUT_DEVICE *Device = OutputOf(C, This);
    return Device == nullptr ? EFI_INVALID_PARAMETER : Body(*Device);
  });
}

void Record(TEXT_OUTPUT_DEVICE &Device, ConsoleEvent Event) {
  Device.Events.push_back(std::move(Event));
}

EFI_STATUS EFIAPI TextReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return WithOutput("SimpleTextOutput.Reset", This, [&](TEXT_OUTPUT_DEVICE &D) {
    D.Mode.Attribute = static_cast<INT32>(EFI_LIGHTGRAY);
    D.Mode.CursorColumn = 0;
    D.Mode.CursorRow = 0;
    Record(D, {ConsoleEvent::KIND::Reset, {}, 0, 0, 0});
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  return WithOutput("SimpleTextOutput.OutputString", This, [&](TEXT_OUTPUT_DEVICE &D) {
    if (String == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    for (const CHAR16 *P = String; *P != 0; ++P) {
      switch (*P) {
        case u'\r':
          D.Mode.CursorColumn = 0;
          break;
        case u'\n':
          if (D.Mode.CursorRow < ROWS - 1) {
            ++D.Mode.CursorRow;
          }
          break;
        case u'\b':
          if (D.Mode.CursorColumn > 0) {
            --D.Mode.CursorColumn;
          }
          break;
        default:
          if (++D.Mode.CursorColumn >= COLUMNS) {
            D.Mode.CursorColumn = 0;
            if (D.Mode.CursorRow < ROWS - 1) {
              ++D.Mode.CursorRow;
            }
          }
      }
    }
    std::string Text = Utf8(String);
    D.Text += Text;
    if (D.Echo) {
      std::fwrite(Text.data(), 1, Text.size(), stdout);
      std::fflush(stdout);
    }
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
  return WithOutput("SimpleTextOutput.QueryMode", This, [&](TEXT_OUTPUT_DEVICE &) {
    if (Columns == nullptr || Rows == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (ModeNumber != 0) {
      return EFI_UNSUPPORTED;
    }
    *Columns = COLUMNS;
    *Rows = ROWS;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  return WithOutput("SimpleTextOutput.SetMode", This, [&](TEXT_OUTPUT_DEVICE &D) {
    if (ModeNumber != 0) {
      return EFI_UNSUPPORTED;
    }
    D.Mode.CursorColumn = 0;
    D.Mode.CursorRow = 0;
    Record(D, {ConsoleEvent::KIND::Mode, {}, ModeNumber, 0, 0});
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  return WithOutput("SimpleTextOutput.SetAttribute", This, [&](TEXT_OUTPUT_DEVICE &D) {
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
    D.Mode.CursorColumn = 0;
    D.Mode.CursorRow = 0;
    Record(D, {ConsoleEvent::KIND::ClearScreen, {}, 0, 0, 0});
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column,
                                    UINTN Row) {
  return WithOutput("SimpleTextOutput.SetCursorPosition", This, [&](TEXT_OUTPUT_DEVICE &D) {
    if (Column >= static_cast<UINTN>(COLUMNS) || Row >= static_cast<UINTN>(ROWS)) {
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
    C.Poll();
    if (C.Input.Keys.empty()) {
      return EFI_NOT_READY;
    }
    *Key = C.Input.Keys.front();
    C.Input.Keys.pop_front();
    return EFI_SUCCESS;
  });
}

VOID EFIAPI WaitForKeyNotify(EFI_EVENT Event, VOID *Context) {
  Core *C = LiveCore();
  if (C != nullptr && !C->Input.Keys.empty()) {
    (void)C->SignalEvent(Event);
  }
}

}  // namespace

void Core::CreateConsoles() {
  for (int I = 0; I < 2; ++I) {
    TEXT_OUTPUT_DEVICE &D = Outputs[I];
    D.Which = I;
    D.Echo = Options.EchoConsole;
    D.Mode = {1, 0, static_cast<INT32>(EFI_LIGHTGRAY), 0, 0, TRUE};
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
  return C_.Outputs[Which_].Text;
}

const std::vector<ConsoleEvent> &ConsoleOutput::Events() const {
  return C_.Outputs[Which_].Events;
}

void ConsoleOutput::Clear() {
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

void ConsoleInput::PushKey(EFI_INPUT_KEY Key) {
  C_.Input.Keys.push_back(Key);
}

void ConsoleInput::PushKey(UINT16 ScanCode, CHAR16 UnicodeChar) {
  PushKey(EFI_INPUT_KEY{ScanCode, UnicodeChar});
}

void ConsoleInput::PushText(std::u16string_view Text) {
  for (CHAR16 Unit : Text) {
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
