// platform::Browser: the session seen and driven as a user sees and drives it.
#include "platform/browser.h"

#include <cstdio>

#include "platform/hii/browser_engine.h"

namespace platform {

namespace {

using hii::BROWSER_ENGINE;
using hii::STATEMENT;

// Strips spaces at both ends, not tabs or other blanks, and gives an empty view for text that is
// all spaces. The result points into Text, so it must not outlive it.
std::string_view Trimmed(std::string_view Text) {
  size_t First = Text.find_first_not_of(' ');
  if (First == std::string_view::npos) {
    return {};
  }
  return Text.substr(First, Text.find_last_not_of(' ') - First + 1);
}

// An opcode with no case here becomes Other, which Describe returns with an empty Value.
StatementKind KindOf(UINT8 Opcode) {
  switch (Opcode) {
    case EFI_IFR_SUBTITLE_OP:
      return StatementKind::Subtitle;
    case EFI_IFR_TEXT_OP:
      return StatementKind::Text;
    case EFI_IFR_REF_OP:
      return StatementKind::Reference;
    case EFI_IFR_ACTION_OP:
      return StatementKind::Action;
    case EFI_IFR_CHECKBOX_OP:
      return StatementKind::Checkbox;
    case EFI_IFR_NUMERIC_OP:
      return StatementKind::Numeric;
    case EFI_IFR_ONE_OF_OP:
      return StatementKind::OneOf;
    case EFI_IFR_STRING_OP:
      return StatementKind::String;
    case EFI_IFR_PASSWORD_OP:
      return StatementKind::Password;
    default:
      return StatementKind::Other;
  }
}

std::string NumberText(const STATEMENT &S, UINT64 Value) {
  char Text[32];
  UINT32 Width = S.Width();
  if ((S.Flags & EFI_IFR_DISPLAY) == EFI_IFR_DISPLAY_UINT_HEX) {
    std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  } else if ((S.Flags & EFI_IFR_DISPLAY) == EFI_IFR_DISPLAY_INT_DEC && Width < 8) {
    // Sign extension from Width bytes: flipping the sign bit and subtracting it turns the one-byte
    // value 0xFF into 0x7F - 0x80 = -1, while 0x05 becomes 0x85 - 0x80 = 5.
    UINT64 Sign = UINT64{1} << (8 * Width - 1);
    std::snprintf(Text, sizeof(Text), "%lld", static_cast<long long>((Value ^ Sign) - Sign));
  } else {
    std::snprintf(Text, sizeof(Text), "%llu", static_cast<unsigned long long>(Value));
  }
  return Text;
}

// Takes a snapshot: conditions, strings and values are worked out against the engine's current
// state and copied, so the result does not follow later edits and has to be fetched again.
BrowserStatement Describe(const BROWSER_ENGINE &E, const STATEMENT &S) {
  BrowserStatement Out;
  Out.Kind = KindOf(S.Opcode);
  Out.QuestionId = S.IsQuestion ? S.QuestionId : 0;
  Out.Prompt = Utf8(E.String(S.Prompt));
  Out.Help = Utf8(E.String(S.Help));
  Out.GrayedOut = E.Grayed(S);
  Out.ReadOnly = (S.QuestionFlags & EFI_IFR_FLAG_READ_ONLY) != 0;
  Out.Interactive = (S.QuestionFlags & EFI_IFR_FLAG_CALLBACK) != 0;
  Out.Minimum = S.Minimum;
  Out.Maximum = S.Maximum;
  Out.Step = S.Step;
  Out.TargetForm = S.RefFormId;
  Out.Width = S.Width();
  Out.Signed =
      S.Opcode == EFI_IFR_NUMERIC_OP && (S.Flags & EFI_IFR_DISPLAY) == EFI_IFR_DISPLAY_INT_DEC;
  Out.Hex =
      S.Opcode == EFI_IFR_NUMERIC_OP && (S.Flags & EFI_IFR_DISPLAY) == EFI_IFR_DISPLAY_UINT_HEX;
  // Number has a value for checkboxes, numerics and one-ofs; other kinds report 0 here.
  Out.Number = E.Number(S).value_or(0);
  switch (Out.Kind) {
    case StatementKind::Text:
      Out.Value = Utf8(E.String(S.TextTwo));
      break;
    case StatementKind::Checkbox:
      Out.Value = Out.Number != 0 ? "[X]" : "[ ]";
      break;
    case StatementKind::Numeric:
      Out.Value = NumberText(S, Out.Number);
      break;
    case StatementKind::OneOf:
      // Starts with the raw number, which stays when no shown option carries it: value 3 with
      // options 1 and 2 reads "<3>" in decimal display. If two shown options share the value, the
      // later one's text is used.
      Out.Value = "<" + NumberText(S, Out.Number) + ">";
      for (const hii::OPTION &O : S.Options) {
        if (!E.OptionShown(O)) {
          continue;
        }
        Out.Options.push_back(
            {Utf8(E.String(O.Text)), O.Value, (O.Flags & EFI_IFR_OPTION_DEFAULT) != 0});
        if (O.Value == Out.Number) {
          Out.Value = Out.Options.back().Text;
        }
      }
      break;
    case StatementKind::String:
      Out.Text = E.Text(S);
      Out.Value = Utf8(Out.Text);
      break;
    case StatementKind::Password:
      // The mask has a fixed length, so it tells that a password is set but not how long it is.
      Out.Value = E.Text(S).empty() ? "" : "********";
      break;
    default:
      break;
  }
  return Out;
}

}  // namespace

Browser::Browser(Hii &Hii) : E_(std::make_unique<hii::BROWSER_ENGINE>(Hii.State())) {}

Browser::Browser(hii::HII_STATE &State) : E_(std::make_unique<hii::BROWSER_ENGINE>(State)) {}

// Defaulted here because destroying the unique_ptr needs the complete BROWSER_ENGINE type; the
// engine's own destructor closes the session.
Browser::~Browser() = default;

// Reads the packages again on each call, so the list follows the database and not the open
// session. A title or help string that cannot be found becomes empty.
std::vector<BrowserFormSet> Browser::FormSets() const {
  std::vector<BrowserFormSet> All;
  for (const hii::LISTED_FORMSET &L : E_->FormSets()) {
    BrowserFormSet Set{L.Handle,
                       L.Set.Guid,
                       Utf8(E_->State().Text(L.Handle, L.Set.Title, "").value_or(u"")),
                       Utf8(E_->State().Text(L.Handle, L.Set.Help, "").value_or(u"")),
                       L.DriverHandle,
                       {}};
    for (const hii::FORM &F : L.Set.Forms) {
      Set.Forms.push_back(F.Id);
    }
    All.push_back(std::move(Set));
  }
  return All;
}

// Runs the same listing as FormSets but keeps just the messages for form packages that do not
// parse.
std::vector<std::string> Browser::FormSetErrors() const {
  std::vector<std::string> Errors;
  (void)E_->FormSets(&Errors);
  return Errors;
}

// Opens the first form set whose title matches apart from outer spaces; case counts. With
// duplicate titles the later ones have to be opened by GUID or handle. When nothing matches, the
// session already open is left alone, since the engine's Open is not reached.
EFI_STATUS Browser::Open(std::string_view Title) {
  for (const BrowserFormSet &Set : FormSets()) {
    if (Trimmed(Set.Title) == Trimmed(Title)) {
      return Open(Set.Handle, &Set.Guid);
    }
  }
  E_->LastError = "no form set is titled \"" + std::string(Title) + "\"";
  return EFI_NOT_FOUND;
}

// A null DriverHandle accepts any driver. Pass one when several drivers register the same form set
// GUID, otherwise the first listed is opened.
EFI_STATUS Browser::Open(const EFI_GUID &FormSet, EFI_HANDLE DriverHandle) {
  for (const BrowserFormSet &Set : FormSets()) {
    if (SameGuid(Set.Guid, FormSet) &&
        (DriverHandle == nullptr || Set.DriverHandle == DriverHandle)) {
      return Open(Set.Handle, &Set.Guid);
    }
  }
  E_->LastError = "no form set " + ToString(FormSet) + " is registered";
  return EFI_NOT_FOUND;
}

EFI_STATUS Browser::Open(EFI_HII_HANDLE Handle, const EFI_GUID *FormSet, EFI_FORM_ID FormId) {
  return E_->Open(Handle, FormSet, FormId);
}

// Not a plain getter: the engine refreshes first, so this call can reload a changed form set or
// close a session whose package list is gone.
bool Browser::IsOpen() const {
  return E_->IsOpen();
}

void Browser::Close() {
  E_->Close();
}

// The getters below ask IsOpen before touching Set or Form, both to bring the session up to date
// and because there is no current form once it is closed.
std::string Browser::FormSetTitle() const {
  return E_->IsOpen() ? Utf8(E_->String(E_->Set().Title)) : "";
}

std::string Browser::FormSetHelp() const {
  return E_->IsOpen() ? Utf8(E_->String(E_->Set().Help)) : "";
}

std::string Browser::Title() const {
  return E_->IsOpen() ? Utf8(E_->String(E_->Form().Title)) : "";
}

EFI_FORM_ID Browser::FormId() const {
  return E_->IsOpen() ? E_->Form().Id : 0;
}

std::vector<BrowserStatement> Browser::Statements() const {
  std::vector<BrowserStatement> All;
  if (!E_->IsOpen()) {
    return All;
  }
  // Visible yields indices into the form's full statement list, hidden ones counted, so they must
  // index Statements directly.
  for (size_t Index : E_->Visible()) {
    All.push_back(Describe(*E_, E_->Form().Statements[Index]));
  }
  return All;
}

// With equal prompts the first shown statement is returned, the same one the acts below choose
// through Find. Hidden statements are not found.
std::optional<BrowserStatement> Browser::Statement(std::string_view Prompt) const {
  for (BrowserStatement &S : Statements()) {
    if (Trimmed(S.Prompt) == Trimmed(Prompt)) {
      return S;
    }
  }
  return std::nullopt;
}

namespace {

// The index in the current form of the first shown statement with that prompt.
std::optional<size_t> Find(BROWSER_ENGINE &E, std::string_view Prompt) {
  // IsOpen also refreshes the session, so the indices below belong to the form set as it is now.
  if (!E.IsOpen()) {
    E.LastError = "no form set is open";
    return std::nullopt;
  }
  for (size_t Index : E.Visible()) {
    if (Trimmed(Utf8(E.String(E.Form().Statements[Index].Prompt))) == Trimmed(Prompt)) {
      return Index;
    }
  }
  E.LastError = "no statement \"" + std::string(Prompt) + "\" is shown";
  return std::nullopt;
}

// The statement, if it is of one of the kinds an act applies to.
std::optional<size_t> FindKind(BROWSER_ENGINE &E, std::string_view Prompt,
                               std::initializer_list<UINT8> Opcodes, EFI_STATUS &Status) {
  std::optional<size_t> Index = Find(E, Prompt);
  // Set ahead for the case where Find fails. It is not changed on success, so callers must look at
  // Status only when no index comes back.
  Status = EFI_NOT_FOUND;
  if (!Index) {
    return std::nullopt;
  }
  for (UINT8 Op : Opcodes) {
    if (E.Form().Statements[*Index].Opcode == Op) {
      return Index;
    }
  }
  E.LastError = "\"" + std::string(Prompt) + "\" is not a statement of that kind";
  Status = EFI_UNSUPPORTED;
  return std::nullopt;
}

}  // namespace

// References and actions share this entry; the engine decides by opcode whether a form is entered
// or a configuration is routed.
EFI_STATUS Browser::Select(std::string_view Prompt) {
  EFI_STATUS Status;
  std::optional<size_t> I = FindKind(*E_, Prompt, {EFI_IFR_REF_OP, EFI_IFR_ACTION_OP}, Status);
  return I ? E_->Select(*I) : Status;
}

// Passwords are accepted too, but without an old one: if one is already set and has to be
// confirmed, the engine answers EFI_NOT_READY and Password must be used.
EFI_STATUS Browser::Type(std::string_view Prompt, std::u16string_view Text) {
  EFI_STATUS Status;
  std::optional<size_t> I = FindKind(*E_, Prompt, {EFI_IFR_STRING_OP, EFI_IFR_PASSWORD_OP}, Status);
  return I ? E_->SetValue(*I, {std::nullopt, std::u16string(Text), std::nullopt}) : Status;
}

// An empty New clears the password. Old is left out of the request when not given, which the
// engine treats differently from an empty old password.
EFI_STATUS Browser::Password(std::string_view Prompt, std::u16string_view New,
                             std::optional<std::u16string_view> Old) {
  EFI_STATUS Status;
  std::optional<size_t> I = FindKind(*E_, Prompt, {EFI_IFR_PASSWORD_OP}, Status);
  if (!I) {
    return Status;
  }
  hii::NEW_VALUE Value{std::nullopt, std::u16string(New), std::nullopt};
  if (Old) {
    Value.OldText = std::u16string(*Old);
  }
  return E_->SetValue(*I, Value);
}

EFI_STATUS Browser::Toggle(std::string_view Prompt) {
  EFI_STATUS Status;
  std::optional<size_t> I = FindKind(*E_, Prompt, {EFI_IFR_CHECKBOX_OP}, Status);
  if (!I) {
    return Status;
  }
  // Any nonzero stored value counts as checked, so toggling a stored 2 writes 0.
  UINT64 Now = E_->Number(E_->Form().Statements[*I]).value_or(0);
  return E_->SetValue(*I, {Now == 0 ? 1u : 0u, std::nullopt, std::nullopt});
}

// Value holds the raw bits at the question's width, also for signed questions: -1 in a one-byte
// field is passed as 0xFF, because a number sign-extended to 64 bits is refused as too wide.
EFI_STATUS Browser::SetNumber(std::string_view Prompt, UINT64 Value) {
  EFI_STATUS Status;
  std::optional<size_t> I = FindKind(*E_, Prompt, {EFI_IFR_NUMERIC_OP}, Status);
  return I ? E_->SetValue(*I, {Value, std::nullopt, std::nullopt}) : Status;
}

EFI_STATUS Browser::Pick(std::string_view Prompt, std::string_view Option) {
  EFI_STATUS Status;
  std::optional<size_t> I = FindKind(*E_, Prompt, {EFI_IFR_ONE_OF_OP}, Status);
  if (!I) {
    return Status;
  }
  // Options are matched by their displayed text and suppressed ones are passed over, so a user can
  // pick just what the form offers; the first match wins.
  for (const hii::OPTION &O : E_->Form().Statements[*I].Options) {
    if (E_->OptionShown(O) && Trimmed(Utf8(E_->String(O.Text))) == Trimmed(Option)) {
      return E_->SetValue(*I, {O.Value, std::nullopt, std::nullopt});
    }
  }
  E_->LastError = "\"" + std::string(Prompt) + "\" has no option \"" + std::string(Option) + "\"";
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS Browser::Save() {
  return E_->Save();
}

EFI_STATUS Browser::Discard() {
  return E_->Discard();
}

EFI_STATUS Browser::Back() {
  return E_->Back();
}

// IsOpen goes first, so that changes are looked for in a refreshed session and a closed one counts
// as unchanged.
bool Browser::Dirty() const {
  return E_->IsOpen() && E_->Dirty();
}

UINT64 Browser::Saves() const {
  return E_->Saves;
}

// The reference is to the engine's own string, which later acts clear or overwrite; copy it to
// keep it.
const std::string &Browser::LastError() const {
  return E_->LastError;
}

EFI_BROWSER_ACTION_REQUEST Browser::LastActionRequest() const {
  return E_->LastRequest;
}

// This flag and the two requests beside it outlive the session: closing leaves them, and the next
// successful Open resets them.
bool Browser::ResetRequested() const {
  return E_->ResetRequested;
}

bool Browser::ReconnectRequested() const {
  return E_->ReconnectRequested;
}

}  // namespace platform
