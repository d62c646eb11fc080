// The keys of a setup screen.
#include "platform/hii/setup_navigator.h"

#include <cctype>
#include <cstdlib>

#include "platform/hii/browser_engine.h"
#include "platform/hii/setup_render.h"
#include "platform/names.h"
#include "uefi/device_path.h"

namespace platform::hii {

namespace {

using K = SETUP_KEY::KIND;

// Subtitles, plain text and grayed-out statements take no mark. Settle(), Move() and MoveTo() skip
// them, and FormKey() checks again before it acts on Enter, because the mark can still rest on one
// when a form has nothing selectable.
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
    // A signed value is stored in two's complement cut to the question's width: "-1" at Width 1
    // becomes 0xFF, at Width 2 0xFFFF. Width 8 skips the mask, since shifting a 64-bit value by 64
    // is undefined.
    long long Signed = std::strtoll(Digits.c_str(), &End, 10);
    Value = static_cast<UINT64>(Signed);
    if (S.Width < 8) {
      Value &= (UINT64{1} << (8 * S.Width)) - 1;
    }
  } else {
    // strtoull accepts a minus sign and returns the negated value as a huge unsigned number, so
    // the sign is refused before the call.
    if (Digits[0] == '-') {
      return std::nullopt;
    }
    Value = std::strtoull(Digits.c_str(), &End, 10);
  }
  // End must have reached the terminator. "12a" stops at the "a" and a lone blank converts
  // nothing, so both give none instead of a partial number.
  return *End == '\0' ? std::optional(Value) : std::nullopt;
}

// A message for people: every status name in it ("EFI_NOT_FOUND") in words ("not found").
std::string InWords(std::string Text) {
  // Each pass removes one "EFI_" and goes on behind the words put in its place, so the loop ends
  // even when nothing follows the prefix. "EFI_NOT_FOUND" becomes "not found", and the capital set
  // at the end makes it "Not found".
  for (size_t At = Text.find("EFI_"); At != std::string::npos; At = Text.find("EFI_", At)) {
    size_t End = At + 4;
    while (End < Text.size() &&
           (std::isupper(static_cast<unsigned char>(Text[End])) || Text[End] == '_')) {
      End++;
    }
    std::string Words = Text.substr(At + 4, End - At - 4);
    for (char &C : Words) {
      C = C == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    }
    Text.replace(At, End - At, Words);
    At += Words.size();
  }
  if (!Text.empty()) {
    Text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(Text[0])));
  }
  return Text;
}

// A save's failure, its reason after the words that say so.
std::string NotSaved(std::string Why) {
  // Undoes the capital that InWords() put at the start, as the reason now stands mid-sentence:
  // "Not found" gives "Not saved: not found".
  if (!Why.empty()) {
    Why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(Why[0])));
  }
  return "Not saved: " + Why;
}

// The port a form set's driver handle is on, as "00:11:22:33:44:AA VLAN 100" from the MAC
// and VLAN nodes of its device path; empty when it has none.
std::string PortOf(Firmware &Fw, EFI_HANDLE DriverHandle) {
  const auto *Node =
      static_cast<const UINT8 *>(Fw.Protocol(DriverHandle, EFI_DEVICE_PATH_PROTOCOL_GUID));
  std::string Mac, Vlan;
  // Walks the path node by node: byte 0 is the type, byte 1 the subtype, bytes 2 and 3 the length,
  // low byte first. The cap of 64 nodes bounds the walk when no end node turns up.
  for (size_t Hops = 0; Node != nullptr && Node[0] != END_DEVICE_PATH_TYPE && Hops < 64; ++Hops) {
    size_t Length = Node[2] | (Node[3] << 8);
    // A node's header alone takes four bytes. A smaller length is malformed, and a length of zero
    // would keep the walk on the same node.
    if (Length < 4) {
      break;
    }
    // The address field fills bytes 4 to 35 and the interface type is byte 36, hence at least 37
    // bytes before either is read. A later MAC node replaces an earlier one.
    if (Node[0] == MESSAGING_DEVICE_PATH && Node[1] == MSG_MAC_ADDR_DP && Length >= 37) {
      // Ethernet's six bytes unless the interface type says otherwise.
      size_t Bytes = Node[36] == 1 || Node[36] == 0 ? 6 : 32;
      Mac.clear();
      static constexpr char Hex[] = "0123456789ABCDEF";
      for (size_t I = 0; I < Bytes; ++I) {
        Mac += std::string(I == 0 ? "" : ":") + Hex[Node[4 + I] >> 4] + Hex[Node[4 + I] & 15];
      }
    } else if (Node[0] == MESSAGING_DEVICE_PATH && Node[1] == MSG_VLAN_DP && Length >= 6) {
      Vlan = std::to_string(Node[4] | (Node[5] << 8));
    }
    Node += Length;
  }
  std::string Port = Mac;
  if (!Vlan.empty()) {
    Port += (Port.empty() ? "" : " ") + std::string("VLAN ") + Vlan;
  }
  return Port;
}

// The keys that work in each mode, as the bottom lines list them.
const std::vector<std::string> LIST_KEYS = {
    "Up/Down PgUp/PgDn Home/End=Move  Enter=Open  Esc or q=Leave"};
const std::vector<std::string> EDIT_KEYS = {
    "Left/Right Home/End=Move  Backspace/Delete=Erase  Enter=Take  Esc=Drop"};
const std::vector<std::string> PICK_KEYS = {
    "Up/Down PgUp/PgDn Home/End=Move  Enter=Pick  Esc=Back"};
const std::vector<std::string> ASK_KEYS = {
    "Up/Down=Move  Enter=Choose  s=Save  d=Discard  Esc=Stay"};

// The question asked when the form set is left with unsaved changes, and its answers.
constexpr const char *ASK_TITLE = "Changes are not saved.";
const std::vector<std::string> ASK_CHOICES = {"Save and leave", "Discard and leave", "Stay"};
// The values index ASK_CHOICES, so both must keep the same order: AskKey() takes the marked row's
// index as the answer.
enum { ASK_SAVE, ASK_DISCARD, ASK_STAY };

// Where a mark in a list of Count goes for a key that moves it, Page rows at a time.
size_t Moved(size_t Mark, size_t Count, K Kind, size_t Page) {
  if (Count == 0) {
    return 0;
  }
  switch (Kind) {
    case K::Up:
      return Mark == 0 ? 0 : Mark - 1;
    case K::Down:
      return std::min(Mark + 1, Count - 1);
    case K::PageUp:
      return Mark > Page ? Mark - Page : 0;
    case K::PageDown:
      return std::min(Mark + Page, Count - 1);
    case K::Home:
      return 0;
    case K::End:
      return Count - 1;
    default:
      return Mark;
  }
}

bool MovesMark(K Kind) {
  return Kind == K::Up || Kind == K::Down || Kind == K::PageUp || Kind == K::PageDown ||
         Kind == K::Home || Kind == K::End;
}

}  // namespace

SETUP_KEY FromInputKey(const EFI_INPUT_KEY &Key) {
  // The scan code decides first. The character is looked at for SCAN_NULL alone, which is what the
  // firmware reports for a key that has a character; other scan codes become None, and Key()
  // ignores those.
  switch (Key.ScanCode) {
    case SCAN_UP:
      return {K::Up};
    case SCAN_DOWN:
      return {K::Down};
    case SCAN_LEFT:
      return {K::Left};
    case SCAN_RIGHT:
      return {K::Right};
    case SCAN_HOME:
      return {K::Home};
    case SCAN_END:
      return {K::End};
    case SCAN_PAGE_UP:
      return {K::PageUp};
    case SCAN_PAGE_DOWN:
      return {K::PageDown};
    case SCAN_DELETE:
      return {K::Delete};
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
    // A browser that already has a form set open is taken as it stands. Otherwise the wanted one
    // is opened here, and if that fails the run is done at once, with the reason left in Message_.
    if (!B_.IsOpen()) {
      Report(B_.Open(Only_.Handle, &Only_.Guid), nullptr);
    }
    Mode_ = MODE::Form;
    Done_ = !B_.IsOpen();
    Settle();
  }
}

// A failure is told in the browser's own words where it has some, else by the status name. Success
// with a null Done leaves Message_ as it was, so Said() can be called next to add what a save did.
void SETUP_NAVIGATOR::Report(EFI_STATUS Status, const char *Done) {
  if (EFI_ERROR(Status)) {
    Message_ = InWords(B_.LastError().empty() ? ToString(Status) : B_.LastError());
  } else if (Done != nullptr) {
    Message_ = Done;
  }
}

// Call after Report(), with the save count taken before the act. A higher count means that
// settings were sent, and "Saved." then replaces whatever Report() wrote. With a failed status and
// no new save, Report()'s message stays.
void SETUP_NAVIGATOR::Said(UINT64 SavesBefore, EFI_STATUS Status) {
  if (B_.Saves() > SavesBefore) {
    Message_ = "Saved.";
  } else if (!EFI_ERROR(Status) && !B_.LastError().empty()) {
    // The act went through, what it asked of the browser did not.
    Message_ = NotSaved(InWords(B_.LastError()));
  }
}

// Key() calls this once it finds the browser closed, whichever handler closed it. Message_ is left
// alone, so the outcome of the last act still shows on the list.
void SETUP_NAVIGATOR::Leave() {
  if (Single_) {
    Done_ = true;
  }
  Mode_ = MODE::List;
  // The form sets are read again because they may have changed meanwhile, and the mark is pulled
  // back if the list has become shorter.
  Sets_ = B_.FormSets();
  ListMark_ = std::min(ListMark_, Sets_.empty() ? 0 : Sets_.size() - 1);
}

void SETUP_NAVIGATOR::LeaveFormSet(bool Quit) {
  // With unsaved changes nothing is closed yet: the question goes up and Quit is remembered until
  // AskKey() has the answer. Without any, the close happens here and Key() sees to the return to
  // the list.
  if (B_.Dirty()) {
    Mode_ = MODE::Ask;
    Choice_ = ASK_SAVE;
    QuitAfterAsk_ = Quit;
    return;
  }
  B_.Close();
  Done_ = Done_ || Quit;
}

void SETUP_NAVIGATOR::Settle() {
  std::vector<BrowserStatement> Shown = B_.Statements();
  if (Shown.empty()) {
    Mark_ = 0;
    return;
  }
  // Statements can vanish after an act, so the mark is first brought into range, then moved
  // forward to the next selectable one, wrapping at the end. With five statements and the mark on
  // 4, the order tried is 4, 0, 1, 2, 3. If none can be selected, the mark stays in place.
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
  // The unsigned index ends the loop in both directions: stepping up from 0 wraps to the largest
  // size_t, which is not below Shown.size(). When nothing selectable lies that way, the mark does
  // not move.
  for (size_t I = Mark_ + Step; I < Shown.size(); I += Step) {
    if (Selectable(Shown[I])) {
      Mark_ = I;
      return;
    }
  }
}

// The first or last statement that can be selected.
void SETUP_NAVIGATOR::MoveTo(bool First) {
  std::vector<BrowserStatement> Shown = B_.Statements();
  for (size_t N = 0; N < Shown.size(); ++N) {
    size_t I = First ? N : Shown.size() - 1 - N;
    if (Selectable(Shown[I])) {
      Mark_ = I;
      return;
    }
  }
}

void SETUP_NAVIGATOR::Key(const SETUP_KEY &Key) {
  // Returns before Message_ is cleared, so a key without a meaning here does not wipe the last
  // message off the screen.
  if (Key.Kind == K::None) {
    return;
  }
  Message_.clear();
  if (Key.Kind == K::Quit) {
    if (Mode_ == MODE::List || !B_.IsOpen()) {
      B_.Close();
      Done_ = true;
    } else {
      // Quitting drops an edit, a pick or an open question first. LeaveFormSet() then either
      // closes the form set or asks, so unsaved changes are not passed over.
      Mode_ = MODE::Form;
      LeaveFormSet(true);
    }
    return;
  }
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
    case MODE::Ask:
      AskKey(Key);
      break;
  }
  // A handler or the driver's reaction to it may have closed the form set. This one check after
  // the handlers brings the screen back to the list in all those cases.
  if (Mode_ != MODE::List && !B_.IsOpen()) {
    Leave();
  }
  // The mark is settled in Form mode alone. While a field is edited or an option picked, Mark_
  // must keep naming the statement that the result goes to.
  if (Mode_ == MODE::Form) {
    Settle();
  }
}

void SETUP_NAVIGATOR::ListKey(const SETUP_KEY &Key) {
  if (MovesMark(Key.Kind)) {
    ListMark_ = Moved(ListMark_, Sets_.size(), Key.Kind, Page_);
    return;
  }
  switch (Key.Kind) {
    case K::Enter:
      if (ListMark_ < Sets_.size()) {
        Report(B_.Open(Sets_[ListMark_].Handle, &Sets_[ListMark_].Guid), nullptr);
        // The mode follows from whether a form set is really open, not from the status. After a
        // failed open the list stays up with the reason that Report() stored.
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
  std::vector<BrowserStatement> Shown = B_.Statements();
  // S points into the local copy Shown, so it stays valid while the calls below change the
  // browser. It is null when the form has no statement at the mark.
  const BrowserStatement *S = Mark_ < Shown.size() ? &Shown[Mark_] : nullptr;
  UINT64 Saves = B_.Saves();
  switch (Key.Kind) {
    case K::Up:
      Move(-1);
      return;
    case K::Down:
      Move(1);
      return;
    case K::PageUp:
    case K::PageDown:
      // A page is Page_ single moves, each going to the next selectable statement, so rows that
      // are skipped do not count towards it. Moves past either end do nothing.
      for (size_t Step = 0; Step < Page_; ++Step) {
        Move(Key.Kind == K::PageUp ? -1 : 1);
      }
      return;
    case K::Home:
    case K::End:
      MoveTo(Key.Kind == K::Home);
      return;
    case K::Escape:
      // On the first form Escape leaves the form set; deeper down it goes back one form. The mark
      // then starts from the top, and Settle() in Key() puts it on a selectable statement.
      if (B_.Engine().Depth() <= 1) {
        LeaveFormSet(false);
      } else {
        Report(B_.Back(), nullptr);
      }
      Mark_ = 0;
      return;
    case K::Save: {
      if (!B_.Dirty()) {
        Message_ = "Nothing to save: no changes.";
        return;
      }
      EFI_STATUS Status = B_.Save();
      Report(Status, nullptr);
      if (EFI_ERROR(Status)) {
        // Report() has just put the reason in Message_; it is wrapped here so that the user reads
        // both that the save failed and why.
        Message_ = NotSaved(Message_);
      }
      Said(Saves, Status);
      return;
    }
    case K::Discard:
      Report(B_.Discard(), B_.Dirty() ? "Changes discarded." : "No changes to discard.");
      return;
    case K::Char:
      if ((Key.Char == u'+' || Key.Char == u'-') && S != nullptr &&
          S->Kind == StatementKind::Numeric) {
        // A question that gives no step still moves, by 1.
        UINT64 Step = S->Step == 0 ? 1 : S->Step;
        UINT64 Next = Key.Char == u'+' ? S->Number + Step : S->Number - Step;
        if (S->Signed && S->Width < 8) {
          // Stepped as a signed number; one that leaves the width is given unmasked, for
          // the browser to refuse rather than wrap.
          UINT64 Sign = UINT64{1} << (8 * S->Width - 1);
          // Flipping the sign bit and subtracting it widens a narrow signed number to 64 bits. At
          // Width 1, Sign is 0x80 and 0xFF gives 0x7F - 0x80 = -1; a step of +1 then gives 0,
          // which is handed on as 0.
          INT64 Now = static_cast<INT64>((S->Number ^ Sign) - Sign);
          INT64 Wanted =
              Key.Char == u'+' ? Now + static_cast<INT64>(Step) : Now - static_cast<INT64>(Step);
          UINT64 Masked = static_cast<UINT64>(Wanted) & ((Sign << 1) - 1);
          Next = static_cast<INT64>((Masked ^ Sign) - Sign) == Wanted ? Masked
                                                                      : static_cast<UINT64>(Wanted);
        }
        EFI_STATUS Status = B_.SetNumber(S->Prompt, Next);
        Report(Status, nullptr);
        Said(Saves, Status);
      } else if (Key.Char == u's') {
        FormKey({K::Save});
      } else if (Key.Char == u'd') {
        FormKey({K::Discard});
      } else if (Key.Char == u'q' || Key.Char == 3) {
        // Goes through Key() rather than straight to LeaveFormSet(), so "q" and a Quit key follow
        // the same path.
        this->Key({K::Quit});
      }
      return;
    case K::Enter:
      break;
    default:
      return;
  }
  if (S == nullptr || !Selectable(*S)) {
    return;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  switch (S->Kind) {
    case StatementKind::Reference:
      Status = B_.Select(S->Prompt);
      Report(Status, nullptr);
      // The mark goes to the top when the browser recorded no error. With one recorded it stays on
      // the reference, even if Select() itself succeeded.
      if (B_.LastError().empty()) {
        Mark_ = 0;
      }
      break;
    case StatementKind::Action:
      Status = B_.Select(S->Prompt);
      Report(Status, nullptr);
      break;
    case StatementKind::Checkbox:
      Status = B_.Toggle(S->Prompt);
      Report(Status, nullptr);
      break;
    case StatementKind::Numeric:
    case StatementKind::String:
    case StatementKind::Password:
      Mode_ = MODE::Edit;
      // A password starts from an empty field, so the stored value is not brought into the editor.
      // Other fields start from their shown text with the cursor behind it.
      Edit_ = S->Kind == StatementKind::Password ? u"" : Utf16(S->Value);
      if (S->Hex && Edit_.rfind(u"0x", 0) == 0) {
        Edit_.erase(0, 2);
      }
      Cursor_ = Edit_.size();
      return;
    case StatementKind::OneOf:
      Mode_ = MODE::Pick;
      // The options are copied, so Frame() and PickKey() work on one fixed list while the pop-up
      // is open. The mark starts on the current value, or on the first option if no option has
      // that value.
      Options_ = S->Options;
      Choice_ = 0;
      for (size_t I = 0; I < Options_.size(); ++I) {
        if (Options_[I].Value == S->Number) {
          Choice_ = I;
        }
      }
      return;
    default:
      return;
  }
  Said(Saves, Status);
}

void SETUP_NAVIGATOR::EditKey(const SETUP_KEY &Key) {
  std::vector<BrowserStatement> Shown = B_.Statements();
  // The statements are read afresh for each key. If the marked one is gone, the edit is dropped
  // instead of going to another index.
  if (Mark_ >= Shown.size()) {
    Mode_ = MODE::Form;
    return;
  }
  const BrowserStatement &S = Shown[Mark_];
  // Strings and passwords up to their maximum, numbers to the digits of 64 bits.
  size_t Longest = S.Kind == StatementKind::Numeric ? 20 : S.Maximum != 0 ? S.Maximum : SIZE_MAX;
  Cursor_ = std::min(Cursor_, Edit_.size());
  switch (Key.Kind) {
    case K::Char:
      // Control characters are swallowed, as is anything typed into a full field.
      if (Key.Char >= 0x20 && Edit_.size() < Longest) {
        Edit_.insert(Cursor_++, 1, Key.Char);
      }
      return;
    case K::Backspace:
      if (Cursor_ > 0) {
        Edit_.erase(--Cursor_, 1);
      }
      return;
    case K::Delete:
      if (Cursor_ < Edit_.size()) {
        Edit_.erase(Cursor_, 1);
      }
      return;
    case K::Left:
      Cursor_ = Cursor_ == 0 ? 0 : Cursor_ - 1;
      return;
    case K::Right:
      Cursor_ = std::min(Cursor_ + 1, Edit_.size());
      return;
    case K::Home:
      Cursor_ = 0;
      return;
    case K::End:
      Cursor_ = Edit_.size();
      return;
    case K::Escape:
      Mode_ = MODE::Form;
      return;
    case K::Enter:
      break;
    default:
      return;
  }
  // The edit ends before the value is checked, so a refused value also leads back to the form,
  // with Message_ giving the reason. Pressing Enter there fills the field again from the
  // statement's value.
  Mode_ = MODE::Form;
  UINT64 Saves = B_.Saves();
  EFI_STATUS Status;
  if (S.Kind == StatementKind::Numeric) {
    std::optional<UINT64> Value = ParseNumber(S, Edit_);
    if (!Value) {
      Message_ = "\"" + Utf8(Edit_) + "\" is not a number";
      return;
    }
    Status = B_.SetNumber(S.Prompt, *Value);
  } else {
    Status = B_.Type(S.Prompt, Edit_);
  }
  Report(Status, nullptr);
  Said(Saves, Status);
  Edit_.clear();
}

void SETUP_NAVIGATOR::PickKey(const SETUP_KEY &Key) {
  if (MovesMark(Key.Kind)) {
    Choice_ = Moved(Choice_, Options_.size(), Key.Kind, Page_);
    return;
  }
  switch (Key.Kind) {
    case K::Escape:
      Mode_ = MODE::Form;
      return;
    case K::Enter: {
      Mode_ = MODE::Form;
      std::vector<BrowserStatement> Shown = B_.Statements();
      // Both indexes are checked because the form is read again here, while Options_ dates from
      // when the pop-up opened.
      if (Mark_ < Shown.size() && Choice_ < Options_.size()) {
        UINT64 Saves = B_.Saves();
        EFI_STATUS Status = B_.Pick(Shown[Mark_].Prompt, Options_[Choice_].Text);
        Report(Status, nullptr);
        Said(Saves, Status);
      }
      return;
    }
    default:
      return;
  }
}

void SETUP_NAVIGATOR::AskKey(const SETUP_KEY &Key) {
  size_t Answer = ASK_CHOICES.size();
  if (Key.Kind == K::Up || Key.Kind == K::Down || Key.Kind == K::Home || Key.Kind == K::End) {
    Choice_ = Moved(Choice_, ASK_CHOICES.size(), Key.Kind, 1);
    return;
  }
  if (Key.Kind == K::Enter) {
    Answer = Choice_;
  } else if (Key.Kind == K::Escape) {
    Answer = ASK_STAY;
  } else if (Key.Kind == K::Save || (Key.Kind == K::Char && Key.Char == u's')) {
    Answer = ASK_SAVE;
  } else if (Key.Kind == K::Discard || (Key.Kind == K::Char && Key.Char == u'd')) {
    Answer = ASK_DISCARD;
  } else {
    return;
  }
  Mode_ = MODE::Form;
  bool Quit = QuitAfterAsk_;
  // The wish to quit is cleared before the answer is carried out. After "Stay" or a failed save, a
  // later Escape must lead to the list and not end the run.
  QuitAfterAsk_ = false;
  if (Answer == ASK_STAY) {
    return;
  }
  if (Answer == ASK_SAVE) {
    UINT64 Saves = B_.Saves();
    EFI_STATUS Status = B_.Save();
    if (EFI_ERROR(Status)) {
      // Nothing is lost: the form stays, saying why.
      Report(Status, nullptr);
      Message_ = NotSaved(Message_);
      return;
    }
    Said(Saves, Status);
  } else {
    // Discarding is carried out by the Close() below alone. As after a save, Key() then finds the
    // browser closed and calls Leave(), which keeps this message for the list.
    Message_ = "Changes discarded.";
  }
  B_.Close();
  Done_ = Done_ || Quit;
}

std::vector<std::u16string> SETUP_NAVIGATOR::ListTitles() const {
  std::vector<std::u16string> Titles;
  for (const BrowserFormSet &Set : Sets_) {
    // A title that occurs once is shown bare, without a look at the device path. If a repeated
    // title has no port to show, it stays bare as well.
    size_t Same = std::count_if(Sets_.begin(), Sets_.end(),
                                [&](const BrowserFormSet &O) { return O.Title == Set.Title; });
    std::string Port = Same > 1 ? PortOf(B_.Engine().State().Fw, Set.DriverHandle) : "";
    Titles.push_back(Utf16(Set.Title + (Port.empty() ? "" : " (" + Port + ")")));
  }
  return Titles;
}

void DrawOnConsole(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out, const SETUP_PICTURE &Picture) {
  constexpr UINTN NORMAL = EFI_LIGHTGRAY, MARKED = EFI_BACKGROUND_LIGHTGRAY,
                  POPUP = EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE,
                  POPUP_MARKED = EFI_BLUE | EFI_BACKGROUND_LIGHTGRAY;
  const std::vector<std::string> &Lines = Picture.Lines;
  UINTN Columns = 0, Rows = 0;
  if (EFI_ERROR(Out->QueryMode(Out, static_cast<UINTN>(Out->Mode->Mode), &Columns, &Rows))) {
    Rows = Lines.size();
  }
  (void)Out->EnableCursor(Out, FALSE);
  // A box spans the columns of its top corners, from its top row to its bottom row.
  size_t BoxLeft = 0, BoxRight = 0;
  bool InBox = false;
  for (size_t Row = 0; Row < Lines.size(); ++Row) {
    std::u16string Text = Utf16(Lines[Row]);
    size_t Corner = Text.find(BOX_TOP_LEFT);
    if (!InBox && Corner != std::u16string::npos) {
      InBox = true;
      BoxLeft = Corner;
      BoxRight = Text.find(BOX_TOP_RIGHT, Corner);
      BoxRight = BoxRight == std::u16string::npos ? Text.size() - 1 : BoxRight;
    }
    if (Row + 1 == Rows && Text.size() >= Columns && !Text.empty()) {
      Text.resize(Columns - 1);  // the last cell of the screen would scroll it
    }
    // Column 0 holds the frame's border, so the mark of a selected row stands in column 1.
    UINTN Attribute = Text.size() > 1 && Text[1] == u'>' ? MARKED : NORMAL;
    // Draws the cells from From up to but not including To in one colour. Empty spans and spans
    // behind the text are skipped, which lets the box code below pass ranges without checking
    // them.
    auto Put = [&](size_t From, size_t To, UINTN Colour) {
      if (From >= To || From >= Text.size()) {
        return;
      }
      (void)Out->SetAttribute(Out, Colour);
      (void)Out->SetCursorPosition(Out, From, Row);
      std::u16string Part = Text.substr(From, To - From);
      (void)Out->OutputString(Out, Part.c_str());
    };
    if (!InBox) {
      Put(0, Text.size(), Attribute);
    } else {
      bool MarkedInBox = Text.size() > BoxLeft + 2 && Text[BoxLeft + 2] == u'>';
      Put(0, BoxLeft, Attribute);
      // The border and the blank inside it keep the pop-up's colour, so reverse video covers the
      // choice alone. For a box in columns 10 to 30, cells 10 and 11 are plain, 12 to 28 may be
      // marked, and 29 and 30 are plain.
      Put(BoxLeft, BoxLeft + 2, POPUP);
      Put(BoxLeft + 2, BoxRight - 1, MarkedInBox ? POPUP_MARKED : POPUP);
      Put(BoxRight - 1, BoxRight + 1, POPUP);
      Put(BoxRight + 1, Text.size(), Attribute);
      // Tested after the row is drawn, so the bottom border still gets the pop-up's colours.
      if (Text.find(BOX_BOTTOM_LEFT) != std::u16string::npos) {
        InBox = false;
      }
    }
  }
  (void)Out->SetAttribute(Out, NORMAL);
  // The cursor is placed last because each OutputString() above moves it.
  if (Picture.Cursor) {
    (void)Out->SetCursorPosition(Out, Picture.Cursor->first, Picture.Cursor->second);
    (void)Out->EnableCursor(Out, TRUE);
  }
}

SETUP_PICTURE SETUP_NAVIGATOR::Frame(size_t Columns, size_t Rows) {
  SETUP_PICTURE Picture;
  // The size check comes before any layout: BodyRows() and the column sums are unsigned and would
  // wrap on a tiny screen. Wrap() needs a width of at least 1 to make progress, hence the
  // replacement for 0 columns.
  if (Columns < SETUP_MIN_COLUMNS || Rows < SETUP_MIN_ROWS) {
    std::string Need = "The setup screen needs at least " + std::to_string(SETUP_MIN_COLUMNS) +
                       "x" + std::to_string(SETUP_MIN_ROWS) + " characters; this one is " +
                       std::to_string(Columns) + "x" + std::to_string(Rows) + ".";
    for (const std::u16string &Line : Wrap(Utf16(Need), Columns == 0 ? 1 : Columns)) {
      Picture.Lines.push_back(Utf8(Line));
    }
    return Picture;
  }
  // The screen's last row is left blank: writing its last cell would scroll the console.
  Rows -= 1;
  if (Mode_ != MODE::List && B_.IsOpen()) {
    SetupOverlay Overlay;
    Overlay.Selected = Mark_;
    Overlay.Message = Message_;
    Overlay.Editing = Mode_ == MODE::Edit;
    Overlay.Edit = Edit_;
    Overlay.EditCursor = Cursor_;
    if (Mode_ == MODE::Edit) {
      Overlay.Keys = EDIT_KEYS;
    } else if (Mode_ == MODE::Pick) {
      for (const BrowserOption &O : Options_) {
        Overlay.Choices.push_back(O.Text);
      }
      Overlay.Choice = Choice_;
      Overlay.Keys = PICK_KEYS;
    } else if (Mode_ == MODE::Ask) {
      Overlay.Choices = ASK_CHOICES;
      Overlay.ChoicesTitle = ASK_TITLE;
      Overlay.Choice = Choice_;
      Overlay.Keys = ASK_KEYS;
    }
    Picture.Lines = RenderSetup(B_, Overlay, Columns, Rows, &Picture.Cursor);
    // Counts three bottom rows, a message and two lines of keys, whether or not all are drawn. On
    // 24 rows that is 23 - 6 - 3 = 14 body rows and a page of 13, so one row stays in sight across
    // a page.
    Page_ = std::max<size_t>(BodyRows(Rows, 3) - 1, 1);
    return Picture;
  }
  SETUP_FRAME List;
  // Titles with their ports need the room more than the form sets' short help.
  List.LeftColumns = (Columns - 3) * 3 / 4;
  List.Heading = u"Setup";
  List.Subheading = u"Form sets";
  std::vector<std::u16string> Titles = ListTitles();
  if (!Message_.empty()) {
    List.Bottom.push_back(Utf16(Message_));
  }
  for (std::u16string &Keys : KeyLines(LIST_KEYS, Columns)) {
    List.Bottom.push_back(std::move(Keys));
  }
  size_t Body = BodyRows(Rows, List.Bottom.size());
  Page_ = std::max<size_t>(Body - 1, 1);
  // Scrolls just far enough to keep the mark on the last row: mark 20 with 10 body rows starts at
  // 11.
  size_t Top = ListMark_ >= Body ? ListMark_ - Body + 1 : 0;
  for (size_t I = Top; I < Titles.size() && I < Top + Body; ++I) {
    List.Left.push_back((I == ListMark_ ? u"> " : u"  ") + Titles[I]);
  }
  if (ListMark_ < Sets_.size()) {
    List.Right = Wrap(Utf16(Sets_[ListMark_].Help), Columns - 3 - List.LeftColumns - 2);
  }
  Picture.Lines = DrawFrame(List, Columns, Rows);
  return Picture;
}

}  // namespace platform::hii
