// The keys of a setup screen.
#include "platform/hii/setup_navigator.h"

#include <cstdlib>

#include "platform/hii/setup_render.h"
#include "platform/names.h"

namespace platform::hii {

namespace {

using K = SETUP_KEY::KIND;

// Tells whether the mark may rest on a statement. Grayed-out ones stay in the shown list but are
// stepped over by Settle and Move.
bool Selectable(const BrowserStatement &S) {
  return S.Kind != StatementKind::Subtitle && S.Kind != StatementKind::Text && !S.GrayedOut;
}

// A typed number as the question stores it; none when it is no number.
std::optional<UINT64> ParseNumber(const BrowserStatement &S, std::u16string_view Text) {
  std::string Digits = Utf8(Text);
  if (Digits.empty()) {
    return std::nullopt;
  }
  char *End = nullptr;
  UINT64 Value;
  if (S.Hex) {
    Value = std::strtoull(Digits.c_str(), &End, 16);
  } else if (S.Signed) {
    long long Signed = std::strtoll(Digits.c_str(), &End, 10);
    Value = static_cast<UINT64>(Signed);
    // Negative numbers are kept in the question's own width: -1 in one byte becomes 255.
    // Eight-byte values skip the mask, because shifting a 64-bit one by 64 is undefined.
    if (S.Width < 8) {
      Value &= (UINT64{1} << (8 * S.Width)) - 1;
    }
  } else {
    // strtoull takes a minus sign and returns the negated value, so "-1" would otherwise come back
    // as the largest 64-bit number.
    if (Digits[0] == '-') {
      return std::nullopt;
    }
    Value = std::strtoull(Digits.c_str(), &End, 10);
  }
  // The conversion must have used up the whole text: "12x" stops at the x and gives none.
  return *End == '\0' ? std::optional(Value) : std::nullopt;
}

}  // namespace

// The scan code decides first. Only SCAN_NULL lets the character be looked at, and scan codes not
// listed here give K::None.
SETUP_KEY FromInputKey(const EFI_INPUT_KEY &Key) {
  switch (Key.ScanCode) {
    case SCAN_UP:
      return {K::Up};
    case SCAN_DOWN:
      return {K::Down};
    case SCAN_ESC:
      return {K::Escape};
    case SCAN_F10:
      return {K::Save};
    case SCAN_F9:
      return {K::Discard};
    case SCAN_NULL:
      break;
    default:
      return {K::None};
  }
  switch (Key.UnicodeChar) {
    case CHAR_CARRIAGE_RETURN:
    case CHAR_LINEFEED:
      return {K::Enter};
    case CHAR_BACKSPACE:
      return {K::Backspace};
    case 0:
      return {K::None};
    default:
      return {K::Char, Key.UnicodeChar};
  }
}

SETUP_NAVIGATOR::SETUP_NAVIGATOR(Browser &B, const BrowserFormSet *Only) : B_(B) {
  Sets_ = B_.FormSets();
  if (Only != nullptr) {
    Single_ = true;
    Only_ = *Only;
    // A browser that is already open is used as it stands. If opening fails, Done_ is set from the
    // start and Message_ holds the reason.
    if (!B_.IsOpen()) {
      Report(B_.Open(Only_.Handle, &Only_.Guid), nullptr);
    }
    Mode_ = MODE::Form;
    Done_ = !B_.IsOpen();
    Settle();
  }
}

// The browser's own error text is preferred to the status name. A null Done leaves the message
// alone on success.
void SETUP_NAVIGATOR::Report(EFI_STATUS Status, const char *Done) {
  if (EFI_ERROR(Status)) {
    Message_ = B_.LastError().empty() ? ToString(Status) : B_.LastError();
  } else if (Done != nullptr) {
    Message_ = Done;
  }
}

// Goes back to the list with the form sets read anew, or ends the navigator if it was made for a
// single one. ListMark_ is kept, so its users check it against the new size.
void SETUP_NAVIGATOR::Leave() {
  if (Single_) {
    Done_ = true;
  }
  Mode_ = MODE::List;
  Sets_ = B_.FormSets();
}

// Puts the mark back in range and on the nearest selectable statement at or after it, wrapping
// round: with five statements and the mark at 4, it tries 4, 0, 1, 2, 3. If none is selectable,
// the mark stays where it was clamped.
void SETUP_NAVIGATOR::Settle() {
  std::vector<BrowserStatement> Shown = B_.Statements();
  if (Shown.empty()) {
    Mark_ = 0;
    return;
  }
  Mark_ = std::min(Mark_, Shown.size() - 1);
  for (size_t Step = 0; Step < Shown.size(); ++Step) {
    size_t I = (Mark_ + Step) % Shown.size();
    if (Selectable(Shown[I])) {
      Mark_ = I;
      return;
    }
  }
}

void SETUP_NAVIGATOR::Move(int Step) {
  std::vector<BrowserStatement> Shown = B_.Statements();
  // Going up from 0 wraps the unsigned index to a huge value, which ends the loop just as running
  // past the last statement does. The mark then stays put.
  for (size_t I = Mark_ + Step; I < Shown.size(); I += Step) {
    if (Selectable(Shown[I])) {
      Mark_ = I;
      return;
    }
  }
}

void SETUP_NAVIGATOR::Key(const SETUP_KEY &Key) {
  // Returning before the message is cleared keeps it on screen until a key with a meaning arrives.
  if (Key.Kind == K::None) {
    return;
  }
  if (Key.Kind == K::Quit) {
    B_.Close();
    Done_ = true;
    return;
  }
  Message_.clear();
  switch (Mode_) {
    case MODE::List:
      ListKey(Key);
      break;
    case MODE::Form:
      FormKey(Key);
      break;
    case MODE::Edit:
      EditKey(Key);
      break;
    case MODE::Pick:
      PickKey(Key);
      break;
  }
  // A handler may have closed the browser, for example by going back, so this is checked after the
  // dispatch and not in each handler.
  if (Mode_ != MODE::List && !Done_ && !B_.IsOpen()) {
    Leave();
  }
  // A changed value can change which statements are shown or grayed out. While editing or picking,
  // the mark must keep naming the question being changed, so it is not moved then.
  if (Mode_ == MODE::Form) {
    Settle();
  }
}

void SETUP_NAVIGATOR::ListKey(const SETUP_KEY &Key) {
  switch (Key.Kind) {
    case K::Up:
      ListMark_ = ListMark_ == 0 ? 0 : ListMark_ - 1;
      break;
    case K::Down:
      ListMark_ = ListMark_ + 1 < Sets_.size() ? ListMark_ + 1 : ListMark_;
      break;
    case K::Enter:
      if (ListMark_ < Sets_.size()) {
        Report(B_.Open(Sets_[ListMark_].Handle, &Sets_[ListMark_].Guid), nullptr);
        // The mode follows whether the browser is open, so a failed open stays on the list with
        // its message.
        Mode_ = B_.IsOpen() ? MODE::Form : MODE::List;
        Mark_ = 0;
      }
      break;
    case K::Escape:
      Done_ = true;
      break;
    case K::Char:
      Done_ = Key.Char == u'q' || Key.Char == 3;
      break;
    default:
      break;
  }
}

void SETUP_NAVIGATOR::FormKey(const SETUP_KEY &Key) {
  // S points into this local vector, so it stays readable after browser calls below. It is null
  // when the mark is past the end.
  std::vector<BrowserStatement> Shown = B_.Statements();
  const BrowserStatement *S = Mark_ < Shown.size() ? &Shown[Mark_] : nullptr;
  switch (Key.Kind) {
    case K::Up:
      Move(-1);
      return;
    case K::Down:
      Move(1);
      return;
    case K::Escape:
      Report(B_.Back(), nullptr);
      Mark_ = 0;
      return;
    case K::Save:
      Report(B_.Save(), "Saved.");
      // Once a save has left no error text, Saved_ stays true even if a later one fails.
      Saved_ = Saved_ || B_.LastError().empty();
      return;
    case K::Discard:
      Report(B_.Discard(), "Changes discarded.");
      return;
    case K::Char:
      if ((Key.Char == u'+' || Key.Char == u'-') && S != nullptr &&
          S->Kind == StatementKind::Numeric) {
        UINT64 Step = S->Step == 0 ? 1 : S->Step;
        UINT64 Next = Key.Char == u'+' ? S->Number + Step : S->Number - Step;
        if (S->Signed && S->Width < 8) {
          // Stepped as a signed number; one that leaves the width is given unmasked, for
          // the browser to refuse rather than wrap.
          UINT64 Sign = UINT64{1} << (8 * S->Width - 1);
          // Extends the sign from the question's width to 64 bits. For one byte Sign is 0x80, so
          // 0xFF becomes 0x7F, and taking 0x80 away gives -1.
          INT64 Now = static_cast<INT64>((S->Number ^ Sign) - Sign);
          INT64 Wanted =
              Key.Char == u'+' ? Now + static_cast<INT64>(Step) : Now - static_cast<INT64>(Step);
          UINT64 Masked = static_cast<UINT64>(Wanted) & ((Sign << 1) - 1);
          Next = static_cast<INT64>((Masked ^ Sign) - Sign) == Wanted ? Masked
                                                                      : static_cast<UINT64>(Wanted);
        }
        Report(B_.SetNumber(S->Prompt, Next), nullptr);
      } else if (Key.Char == u's') {
        FormKey({K::Save});
      } else if (Key.Char == u'd') {
        FormKey({K::Discard});
      } else if (Key.Char == u'q' || Key.Char == 3) {
        // The parameter hides the method of the same name, hence this->.
        this->Key({K::Quit});
      }
      return;
    case K::Enter:
      break;
    default:
      return;
  }
  // Settle can leave the mark on an unselectable statement when there is no other.
  if (S == nullptr || !Selectable(*S)) {
    return;
  }
  switch (S->Kind) {
    case StatementKind::Reference:
      Report(B_.Select(S->Prompt), nullptr);
      // The mark goes to the top only if the jump worked; otherwise it stays on the reference.
      if (B_.LastError().empty()) {
        Mark_ = 0;
      }
      break;
    case StatementKind::Action:
      Report(B_.Select(S->Prompt), nullptr);
      break;
    case StatementKind::Checkbox:
      Report(B_.Toggle(S->Prompt), nullptr);
      break;
    case StatementKind::Numeric:
    case StatementKind::String:
    case StatementKind::Password:
      Mode_ = MODE::Edit;
      // A password starts empty instead of showing its value. Hex numbers are edited without their
      // prefix, as ParseNumber reads them in base 16 anyway.
      Edit_ = S->Kind == StatementKind::Password ? u"" : Utf16(S->Value);
      if (S->Hex && Edit_.rfind(u"0x", 0) == 0) {
        Edit_.erase(0, 2);
      }
      break;
    case StatementKind::OneOf:
      Mode_ = MODE::Pick;
      Options_ = S->Options;
      // The choice starts on the option holding the current number, or on the first if none
      // matches.
      Choice_ = 0;
      for (size_t I = 0; I < Options_.size(); ++I) {
        if (Options_[I].Value == S->Number) {
          Choice_ = I;
        }
      }
      break;
    default:
      break;
  }
}

void SETUP_NAVIGATOR::EditKey(const SETUP_KEY &Key) {
  std::vector<BrowserStatement> Shown = B_.Statements();
  // The statements are read again at each key, so the edit is dropped if the mark no longer falls
  // on one.
  if (Mark_ >= Shown.size()) {
    Mode_ = MODE::Form;
    return;
  }
  const BrowserStatement &S = Shown[Mark_];
  switch (Key.Kind) {
    case K::Char:
      // Twenty characters hold both 18446744073709551615 and -9223372036854775808, the longest
      // 64-bit decimals.
      if (S.Kind != StatementKind::Numeric || Edit_.size() < 20) {
        Edit_ += Key.Char;
      }
      return;
    case K::Backspace:
      if (!Edit_.empty()) {
        Edit_.pop_back();
      }
      return;
    case K::Escape:
      Mode_ = MODE::Form;
      return;
    case K::Enter:
      break;
    default:
      return;
  }
  // Editing ends before the value is tried, so a refused one returns to the form with a message.
  Mode_ = MODE::Form;
  if (S.Kind == StatementKind::Numeric) {
    std::optional<UINT64> Value = ParseNumber(S, Edit_);
    if (!Value) {
      Message_ = "\"" + Utf8(Edit_) + "\" is not a number";
      return;
    }
    Report(B_.SetNumber(S.Prompt, *Value), nullptr);
  } else {
    Report(B_.Type(S.Prompt, Edit_), nullptr);
  }
  Edit_.clear();
}

void SETUP_NAVIGATOR::PickKey(const SETUP_KEY &Key) {
  switch (Key.Kind) {
    case K::Up:
      Choice_ = Choice_ == 0 ? 0 : Choice_ - 1;
      return;
    case K::Down:
      Choice_ = Choice_ + 1 < Options_.size() ? Choice_ + 1 : Choice_;
      return;
    case K::Escape:
      Mode_ = MODE::Form;
      return;
    case K::Enter: {
      Mode_ = MODE::Form;
      std::vector<BrowserStatement> Shown = B_.Statements();
      // The option is given by its text, from the copy FormKey took when picking began.
      if (Mark_ < Shown.size() && Choice_ < Options_.size()) {
        Report(B_.Pick(Shown[Mark_].Prompt, Options_[Choice_].Text), nullptr);
      }
      return;
    }
    default:
      return;
  }
}

void DrawOnConsole(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out, const std::vector<std::string> &Lines) {
  // MARKED sets only a background, which leaves the foreground black. It is used for rows with '>'
  // in their second cell.
  constexpr UINTN NORMAL = EFI_LIGHTGRAY, MARKED = EFI_BACKGROUND_LIGHTGRAY;
  (void)Out->EnableCursor(Out, FALSE);
  for (size_t Row = 0; Row < Lines.size(); ++Row) {
    std::u16string Text = Utf16(Lines[Row]);
    if (Row + 1 == Lines.size() && !Text.empty()) {
      Text.pop_back();  // the last cell of the screen would scroll it
    }
    (void)Out->SetAttribute(Out, Text.size() > 1 && Text[1] == u'>' ? MARKED : NORMAL);
    (void)Out->SetCursorPosition(Out, 0, Row);
    (void)Out->OutputString(Out, Text.c_str());
  }
  (void)Out->SetAttribute(Out, NORMAL);
}

std::vector<std::string> SETUP_NAVIGATOR::Frame(size_t Columns, size_t Rows) {
  // If the constructor could not open its form set, the mode is Form with a closed browser, and
  // the list is drawn with the error.
  if (Mode_ != MODE::List && B_.IsOpen()) {
    SetupOverlay Overlay;
    Overlay.Selected = Mark_;
    Overlay.Message = Message_;
    Overlay.Editing = Mode_ == MODE::Edit;
    Overlay.Edit = Edit_;
    if (Mode_ == MODE::Pick) {
      for (const BrowserOption &O : Options_) {
        Overlay.Choices.push_back(O.Text);
      }
      Overlay.Choice = Choice_;
    }
    return RenderSetup(B_, Overlay, Columns, Rows);
  }
  SETUP_FRAME List;
  List.Heading = u"Setup";
  List.Subheading = u"Form sets";
  for (size_t I = 0; I < Sets_.size(); ++I) {
    List.Left.push_back((I == ListMark_ ? u"> " : u"  ") + Utf16(Sets_[I].Title));
  }
  if (ListMark_ < Sets_.size()) {
    List.Right = Wrap(Utf16(Sets_[ListMark_].Help), RightWidth(Columns) - 2);
  }
  // A message takes the place of the key help until the next key clears it.
  List.Bottom = Message_.empty() ? u"Up/Down=Move  Enter=Open  Esc=Leave" : Utf16(Message_);
  return DrawFrame(List, Columns, Rows);
}

}  // namespace platform::hii
