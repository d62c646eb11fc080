// The browser's session: reading the form set and its varstores, checking and applying
// the user's acts, telling the driver, and honouring what it asks for.
#include "platform/hii/browser_engine.h"

#include <algorithm>
#include <cstring>

#include "platform/hii/config_string.h"

namespace platform::hii {

namespace {

// The test for 8 bytes comes first because shifting a 64-bit one by 64 is undefined. For Width 1
// the limit is 256, so 255 fits and 256 does not.
bool Fits(UINT64 Value, UINT32 Width) {
  return Width >= 8 || Value < (UINT64{1} << (8 * Width));
}

// A number of Width bytes read as signed.
INT64 Signed(UINT64 Value, UINT32 Width) {
  if (Width >= 8) {
    return static_cast<INT64>(Value);
  }
  // Flipping the sign bit and subtracting it extends the sign: for Width 2, 0xFFFE becomes 0x7FFE
  // - 0x8000 = -2.
  UINT64 Sign = UINT64{1} << (8 * Width - 1);
  return static_cast<INT64>((Value ^ Sign) - Sign);
}

bool IsSigned(const STATEMENT &S) {
  return S.Opcode == EFI_IFR_NUMERIC_OP && (S.Flags & EFI_IFR_DISPLAY) == EFI_IFR_DISPLAY_INT_DEC;
}

std::string Quoted(const std::u16string &Text) {
  return "\"" + Utf8(Text) + "\"";
}

}  // namespace

BROWSER_ENGINE::BROWSER_ENGINE(HII_STATE &S) : S_(S) {}

// Closing takes this engine out of S_.Sessions, which would otherwise keep a dangling pointer.
BROWSER_ENGINE::~BROWSER_ENGINE() {
  Close();
}

// ---------------------------------------------------------------------------
// Form sets
// ---------------------------------------------------------------------------
std::vector<LISTED_FORMSET> BROWSER_ENGINE::FormSets(std::vector<std::string> *Errors) {
  std::vector<LISTED_FORMSET> All;
  for (const auto &Entry : S_.Lists) {
    for (const auto &Package : Entry.Packages) {
      // A HII package header is a 24-bit length followed by the type, so byte 3 is the package
      // type.
      if (Package[3] != EFI_HII_PACKAGE_FORMS) {
        continue;
      }
      std::vector<FORMSET> Sets;
      std::string Why;
      // One package that does not parse is reported and passed over, so that other drivers' form
      // sets are still listed.
      if (!ReadFormSets(Package, Sets, Why)) {
        if (Errors != nullptr) {
          Errors->push_back("package list " + ToString(Entry.Guid) + ": " + Why);
        }
        continue;
      }
      for (FORMSET &Set : Sets) {
        All.push_back({Entry.Handle, Entry.DriverHandle, std::move(Set)});
      }
    }
  }
  return All;
}

// Finds a form set in one package list; a null Guid takes the first that has a form. Out is
// written on success alone, so callers can keep their old copy when this fails.
bool BROWSER_ENGINE::ReadSet(EFI_HII_HANDLE Handle, const EFI_GUID *Guid, FORMSET &Out) {
  PACKAGE_LIST_ENTRY *Entry = S_.Find(Handle);
  if (Entry == nullptr) {
    LastError = "the package list is not in the database";
    return false;
  }
  for (const auto &Package : Entry->Packages) {
    if (Package[3] != EFI_HII_PACKAGE_FORMS) {
      continue;
    }
    std::vector<FORMSET> Sets;
    std::string Why;
    if (!ReadFormSets(Package, Sets, Why)) {
      LastError = "the forms do not read: " + Why;
      return false;
    }
    for (FORMSET &Set : Sets) {
      // Asking for at least one form lets Open and Refresh use Forms.front() without a check.
      if ((Guid == nullptr || SameGuid(Set.Guid, *Guid)) && !Set.Forms.empty()) {
        Out = std::move(Set);
        return true;
      }
    }
  }
  LastError = "no such form set with a form in the package list";
  return false;
}

EFI_STATUS BROWSER_ENGINE::Open(EFI_HII_HANDLE Handle, const EFI_GUID *Guid, EFI_FORM_ID FormId) {
  // The old session ends before the new one is looked up, so a failed Open leaves nothing open.
  Close();
  LastError.clear();
  FORMSET Set;
  if (!ReadSet(Handle, Guid, Set)) {
    return EFI_NOT_FOUND;
  }
  // ReadSet has just found this handle, so the entry exists.
  PACKAGE_LIST_ENTRY *Entry = S_.Find(Handle);
  Handle_ = Handle;
  DriverHandle_ = Entry->DriverHandle;
  Path_ = S_.DevicePathOf(DriverHandle_);
  Generation_ = Entry->Generation;
  Set_ = std::move(Set);
  // Set before Enter below, because Announce does nothing while the session is closed and the
  // driver would miss the opening callbacks.
  Open_ = true;
  LastRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  ResetRequested = ReconnectRequested = false;
  S_.Sessions.push_back(this);
  // Stores are loaded before the first form is entered, since the driver's answers to RETRIEVE are
  // written into them. A store that fails to load is kept and Open goes on, with the reason in
  // LastError.
  for (const VARSTORE &Declared : Set_.Varstores) {
    STORE Store{Declared, std::vector<UINT8>(Declared.Size, 0), {}};
    EFI_STATUS Status = Load(Store);
    if (EFI_ERROR(Status)) {
      LastError = "varstore " + Utf8(Declared.Name) + " could not be read: " + ToString(Status);
    }
    Stores_[Declared.Id] = std::move(Store);
  }
  // A form id the set does not have falls back to its first form. Callbacks made here can already
  // end the session, and Open still returns EFI_SUCCESS; ask IsOpen to know.
  Enter(Set_.Form(FormId) != nullptr ? FormId : Set_.Forms.front().Id);
  return EFI_SUCCESS;
}

// Ends the session without saving and without a FORM_CLOSE callback; edits still in the stores are
// lost. It may be called repeatedly, and it leaves LastError, LastRequest and the request flags
// for the caller to read.
void BROWSER_ENGINE::Close() {
  if (!Open_) {
    return;
  }
  Open_ = false;
  std::erase(S_.Sessions, this);
  Forms_.clear();
  Stores_.clear();
  Locals_.clear();
  Strings_.clear();
}

bool BROWSER_ENGINE::IsOpen() {
  Refresh();
  return Open_;
}

// The driver may have updated or removed its package list inside a callback.
void BROWSER_ENGINE::Refresh() {
  if (!Open_) {
    return;
  }
  PACKAGE_LIST_ENTRY *Entry = S_.Find(Handle_);
  if (Entry == nullptr) {
    LastError = "the form set's package list was removed";
    Close();
    return;
  }
  // An unchanged generation means the forms read earlier still stand, which keeps the frequent
  // calls from the getters and callbacks cheap.
  if (Entry->Generation == Generation_) {
    return;
  }
  Generation_ = Entry->Generation;
  EFI_GUID Guid = Set_.Guid;
  FORMSET Set;
  if (!ReadSet(Handle_, &Guid, Set)) {
    Close();
    return;
  }
  // References and pointers into the old Set_ are dead after this. That is why code that calls the
  // driver works on copies of statements.
  Set_ = std::move(Set);
  // The user's edits survive a package update: stores already known keep their bytes and just
  // follow the declared size, so one growing from 4 to 6 bytes keeps the 4 and gains two zeros.
  // Stores new to the session are loaded.
  for (const VARSTORE &Declared : Set_.Varstores) {
    auto Found = Stores_.find(Declared.Id);
    if (Found == Stores_.end()) {
      STORE Store{Declared, std::vector<UINT8>(Declared.Size, 0), {}};
      (void)Load(Store);
      Stores_[Declared.Id] = std::move(Store);
    } else {
      Found->second.Declared = Declared;
      Found->second.Edit.resize(Declared.Size);
      Found->second.Saved.resize(Declared.Size);
    }
  }
  // Forms_ is the path of forms entered, the current one last. Forms that vanished drop out of it,
  // which may put the user on an earlier form, and an empty path restarts at the first form. No
  // open or close callbacks are sent for this.
  std::erase_if(Forms_, [&](EFI_FORM_ID Id) { return Set_.Form(Id) == nullptr; });
  if (Forms_.empty()) {
    Forms_.push_back(Set_.Forms.front().Id);
  }
}

// Needs an open session, in which the path is not empty. The reference lasts until the next
// refresh that reloads the set.
const FORM &BROWSER_ENGINE::Form() const {
  return *Set_.Form(Forms_.back());
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------
const STATEMENT *BROWSER_ENGINE::FindQuestion(EFI_QUESTION_ID Id) const {
  for (const FORM &F : Set_.Forms) {
    for (const STATEMENT &S : F.Statements) {
      if (S.IsQuestion && S.QuestionId == Id) {
        return &S;
      }
    }
  }
  return nullptr;
}

// Empty both for an unknown question and for one with no numeric value, such as a string.
std::optional<UINT64> BROWSER_ENGINE::QuestionNumber(EFI_QUESTION_ID Id) const {
  const STATEMENT *Q = FindQuestion(Id);
  return Q == nullptr ? std::nullopt : Number(*Q);
}

// One condition of the given kind that is true is enough. An expression that yields no result
// counts as false, so a condition that cannot be worked out does not hide or gray anything.
bool BROWSER_ENGINE::Holds(const std::vector<size_t> &Conditions, UINT8 Kind) const {
  for (size_t Index : Conditions) {
    const CONDITION &C = Set_.Conditions[Index];
    if (C.Kind == Kind && Evaluate(C.Expression, [&](EFI_QUESTION_ID Id) {
                            return QuestionNumber(Id);
                          }).value_or(false)) {
      return true;
    }
  }
  return false;
}

// Returns positions in Form().Statements, not in the shown list: of four statements with the
// second suppressed, the result is 0, 2, 3. Suppressed and disabled statements are both left out;
// grayed ones stay.
std::vector<size_t> BROWSER_ENGINE::Visible() const {
  std::vector<size_t> Shown;
  if (!Open_) {
    return Shown;
  }
  const FORM &F = Form();
  for (size_t I = 0; I < F.Statements.size(); ++I) {
    const STATEMENT &S = F.Statements[I];
    if (!Holds(S.Conditions, EFI_IFR_SUPPRESS_IF_OP) &&
        !Holds(S.Conditions, EFI_IFR_DISABLE_IF_OP)) {
      Shown.push_back(I);
    }
  }
  return Shown;
}

bool BROWSER_ENGINE::Grayed(const STATEMENT &S) const {
  return Holds(S.Conditions, EFI_IFR_GRAY_OUT_IF_OP);
}

bool BROWSER_ENGINE::OptionShown(const OPTION &O) const {
  return !Holds(O.Conditions, EFI_IFR_SUPPRESS_IF_OP) &&
         !Holds(O.Conditions, EFI_IFR_DISABLE_IF_OP);
}

// Null means that the question has no byte buffer: it names no varstore, an undeclared one, or a
// name/value store. Bytes and Write then keep its value in Locals_.
const BROWSER_ENGINE::STORE *BROWSER_ENGINE::StoreOf(const STATEMENT &S) const {
  auto Found = Stores_.find(S.VarStoreId);
  return S.VarStoreId == 0 || Found == Stores_.end() ||
                 Found->second.Declared.Kind == EFI_IFR_VARSTORE_NAME_VALUE_OP
             ? nullptr
             : &Found->second;
}

BROWSER_ENGINE::STORE *BROWSER_ENGINE::StoreOf(const STATEMENT &S) {
  // Casting const away is sound here because this overload is called on a non-const engine.
  return const_cast<STORE *>(static_cast<const BROWSER_ENGINE *>(this)->StoreOf(S));
}

std::vector<UINT8> BROWSER_ENGINE::Bytes(const STATEMENT &S) const {
  const STORE *Store = StoreOf(S);
  UINT32 Width = S.Width();
  if (Store != nullptr) {
    // A question reaching past the end of its store reads as zeros; Write applies the same bound,
    // so neither leaves the buffer.
    if (S.VarOffset + Width > Store->Edit.size()) {
      return std::vector<UINT8>(Width, 0);
    }
    return std::vector<UINT8>(Store->Edit.begin() + S.VarOffset,
                              Store->Edit.begin() + S.VarOffset + Width);
  }
  auto Local = Locals_.find(S.QuestionId);
  // Until something is written, a question without a buffer shows its default, or 0 if it has
  // none.
  UINT64 Value = Local == Locals_.end() ? S.Default.value_or(0) : Local->second;
  std::vector<UINT8> Out(std::min<UINT32>(Width, 8));
  for (size_t I = 0; I < Out.size(); ++I) {
    // Lowest byte first, the layout the varstores use, so 0x1234 in two bytes is 34 12.
    Out[I] = static_cast<UINT8>(Value >> (8 * I));
  }
  return Out;
}

void BROWSER_ENGINE::Write(const STATEMENT &S, const std::vector<UINT8> &Bytes) {
  if (STORE *Store = StoreOf(S)) {
    // All or nothing: four bytes at offset 6 of an 8-byte store would end at 10, so none are
    // written.
    if (S.VarOffset + Bytes.size() <= Store->Edit.size()) {
      std::copy(Bytes.begin(), Bytes.end(), Store->Edit.begin() + S.VarOffset);
    }
    return;
  }
  UINT64 Value = 0;
  for (size_t I = 0; I < Bytes.size() && I < 8; ++I) {
    Value |= static_cast<UINT64>(Bytes[I]) << (8 * I);
  }
  Locals_[S.QuestionId] = Value;
}

// Empty for kinds that are not numbers, which lets callers tell them from a value of 0.
std::optional<UINT64> BROWSER_ENGINE::Number(const STATEMENT &S) const {
  if (S.Opcode != EFI_IFR_CHECKBOX_OP && S.Opcode != EFI_IFR_NUMERIC_OP &&
      S.Opcode != EFI_IFR_ONE_OF_OP) {
    return std::nullopt;
  }
  std::vector<UINT8> B = Bytes(S);
  UINT64 Value = 0;
  for (size_t I = 0; I < B.size() && I < 8; ++I) {
    Value |= static_cast<UINT64>(B[I]) << (8 * I);
  }
  return Value;
}

std::u16string BROWSER_ENGINE::Text(const STATEMENT &S) const {
  std::u16string Out;
  if (S.Opcode != EFI_IFR_STRING_OP && S.Opcode != EFI_IFR_PASSWORD_OP) {
    return Out;
  }
  std::vector<UINT8> B = Bytes(S);
  // Reads UTF-16 units, low byte first, up to a zero unit or the end of the field; text that fills
  // the field has no terminator, and an odd last byte is ignored.
  for (size_t I = 0; I + 1 < B.size(); I += 2) {
    CHAR16 Unit = static_cast<CHAR16>(B[I] | (B[I + 1] << 8));
    if (Unit == 0) {
      break;
    }
    Out += Unit;
  }
  return Out;
}

std::u16string BROWSER_ENGINE::String(EFI_STRING_ID Id) const {
  return S_.Text(Handle_, Id, "").value_or(u"");
}

// ---------------------------------------------------------------------------
// Acts
// ---------------------------------------------------------------------------
EFI_STATUS BROWSER_ENGINE::Check(const STATEMENT &S, const NEW_VALUE &Value) {
  if (!S.IsQuestion) {
    LastError = "the statement is no question";
    return EFI_UNSUPPORTED;
  }
  // Refused before the driver hears of it: SetValue runs this check ahead of its callbacks.
  if ((S.QuestionFlags & EFI_IFR_FLAG_READ_ONLY) != 0 || Grayed(S)) {
    LastError = "the question cannot be changed now (read-only or grayed out)";
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Width = S.Width();
  switch (S.Opcode) {
    case EFI_IFR_CHECKBOX_OP:
      if (!Value.Number || *Value.Number > 1) {
        LastError = "a checkbox is 0 or 1";
        return EFI_INVALID_PARAMETER;
      }
      return EFI_SUCCESS;
    case EFI_IFR_NUMERIC_OP: {
      if (!Value.Number) {
        LastError = "a number is wanted";
        return EFI_INVALID_PARAMETER;
      }
      // Signed limits are stored as raw bits and must be extended before comparing. In one byte,
      // -10 to 10 is 0xF6 to 0x0A: 0xFB reads as -5 and passes, while 0x14 reads as 20 and fails.
      // Compared unsigned, the minimum 246 would lie above the maximum 10.
      bool Inside = IsSigned(S) ? Signed(*Value.Number, Width) >= Signed(S.Minimum, Width) &&
                                      Signed(*Value.Number, Width) <= Signed(S.Maximum, Width)
                                : *Value.Number >= S.Minimum && *Value.Number <= S.Maximum;
      // Fits refuses numbers whose upper bytes Encode would drop.
      if (!Fits(*Value.Number, Width) || !Inside) {
        LastError = std::to_string(*Value.Number) + " is outside " +
                    (IsSigned(S) ? std::to_string(Signed(S.Minimum, Width)) + " to " +
                                       std::to_string(Signed(S.Maximum, Width))
                                 : std::to_string(S.Minimum) + " to " + std::to_string(S.Maximum));
        return EFI_INVALID_PARAMETER;
      }
      return EFI_SUCCESS;
    }
    case EFI_IFR_ONE_OF_OP:
      for (const OPTION &O : S.Options) {
        // An option that is hidden now does not count, even if its value matches.
        if (Value.Number && O.Value == *Value.Number && OptionShown(O)) {
          return EFI_SUCCESS;
        }
      }
      LastError = "no option has that value";
      return EFI_INVALID_PARAMETER;
    case EFI_IFR_STRING_OP:
    case EFI_IFR_PASSWORD_OP: {
      if (!Value.Text) {
        LastError = "a text is wanted";
        return EFI_INVALID_PARAMETER;
      }
      const std::u16string &T = *Value.Text;
      bool Secret = S.Opcode == EFI_IFR_PASSWORD_OP;
      // The password's text is kept out of LastError, which is shown to callers.
      std::string Shown = Secret ? "the password" : Quoted(T);
      // An empty password is no password: it clears the one set.
      bool Clears = Secret && T.empty();
      if (!Clears && (T.size() < S.Minimum || T.size() > S.Maximum)) {
        LastError = Shown + " has " + std::to_string(T.size()) + " characters, not " +
                    std::to_string(S.Minimum) + " to " + std::to_string(S.Maximum);
        return EFI_INVALID_PARAMETER;
      }
      // This also catches a zero unit inside the text, at which Text would stop reading.
      if (std::any_of(T.begin(), T.end(), [](CHAR16 C) { return C < 0x20 || C == 0x7F; })) {
        LastError = Shown + " holds a control character";
        return EFI_INVALID_PARAMETER;
      }
      return EFI_SUCCESS;
    }
    default:
      LastError = "the browser does not edit this kind of question";
      return EFI_UNSUPPORTED;
  }
}

std::vector<UINT8> BROWSER_ENGINE::Encode(const STATEMENT &S, const NEW_VALUE &Value) const {
  // Zero-filled to the full width, so a short text wipes what a longer one left: "ab" in 8 bytes
  // becomes 61 00 62 00 00 00 00 00.
  std::vector<UINT8> Out(S.Width(), 0);
  if (Value.Text) {
    for (size_t I = 0; I < Value.Text->size() && 2 * I + 1 < Out.size(); ++I) {
      Out[2 * I] = static_cast<UINT8>((*Value.Text)[I]);
      Out[2 * I + 1] = static_cast<UINT8>((*Value.Text)[I] >> 8);
    }
  } else if (Value.Number) {
    for (size_t I = 0; I < Out.size() && I < 8; ++I) {
      Out[I] = static_cast<UINT8>(*Value.Number >> (8 * I));
    }
  }
  return Out;
}

// Builds the value handed to the driver with a callback. The union is zeroed first because each
// case sets just part of it.
EFI_IFR_TYPE_VALUE BROWSER_ENGINE::ValueOf(const STATEMENT &S) {
  EFI_IFR_TYPE_VALUE V;
  std::memset(&V, 0, sizeof(V));
  switch (S.ValueType()) {
    case EFI_IFR_TYPE_STRING:
      // A password's value is never handed out unasked.
      V.string = S.Opcode == EFI_IFR_PASSWORD_OP ? 0 : StringFor(S, Text(S));
      break;
    case EFI_IFR_TYPE_ACTION:
      V.string = S.QuestionConfig;
      break;
    case EFI_IFR_TYPE_REF:
      V.ref.QuestionId = S.RefQuestionId;
      V.ref.FormId = S.RefFormId;
      V.ref.FormSetGuid = S.RefFormSet.value_or(EFI_GUID{});
      V.ref.DevicePath = S.RefDevicePath;
      break;
    default: {
      UINT64 Number = this->Number(S).value_or(0);
      // Puts the 64-bit number at the start of the union; on a little-endian machine the narrower
      // members then read its low bytes.
      std::memcpy(&V, &Number, sizeof(Number));
      break;
    }
  }
  return V;
}

// Each question reuses one string id: the first call passes 0 and remembers the id it gets, later
// calls pass that id with the new text. A result of 0 is a failure and is not remembered, so the
// next call tries again.
EFI_STRING_ID BROWSER_ENGINE::StringFor(const STATEMENT &S, std::u16string_view Text) {
  auto Known = Strings_.find(S.QuestionId);
  EFI_STRING_ID Id = S_.PutString(Handle_, Known == Strings_.end() ? 0 : Known->second, Text);
  if (Id != 0) {
    Strings_[S.QuestionId] = Id;
  }
  return Id;
}

EFI_STATUS BROWSER_ENGINE::Callback(EFI_BROWSER_ACTION Action, const STATEMENT &S,
                                    EFI_IFR_TYPE_VALUE &Value,
                                    EFI_BROWSER_ACTION_REQUEST &Request) {
  // Reset even when no driver is called, so callers can pass Request to Honour without a stale
  // answer from an earlier callback.
  Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  if ((S.QuestionFlags & EFI_IFR_FLAG_CALLBACK) == 0) {
    // EFI_UNSUPPORTED also stands for a question with no callback at all, so SetValue and Select
    // take it as no objection.
    return EFI_UNSUPPORTED;
  }
  auto *Access = S_.Fw.Protocol<EFI_HII_CONFIG_ACCESS_PROTOCOL>(DriverHandle_);
  if (Access == nullptr || Access->Callback == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status =
      Access->Callback(Access, Action, S.QuestionId, S.ValueType(), &Value, &Request);
  // The driver may have changed or removed its forms during the call, so Open_ must be tested
  // again after each Callback before the form or the stores are used.
  Refresh();
  return Status;
}

// Tells the driver about an event on the current form, once for each question that wants
// callbacks. Action requests returned from these calls are dropped.
void BROWSER_ENGINE::Announce(EFI_BROWSER_ACTION Action) {
  if (!Open_) {
    return;
  }
  std::vector<STATEMENT> Questions = Form().Statements;  // a callback may change the form
  for (const STATEMENT &Q : Questions) {
    // Open_ is tested on each round because the previous callback may have ended the session.
    if (!Q.IsQuestion || (Q.QuestionFlags & EFI_IFR_FLAG_CALLBACK) == 0 || !Open_) {
      continue;
    }
    EFI_IFR_TYPE_VALUE Value = ValueOf(Q);
    EFI_BROWSER_ACTION_REQUEST Ignored;
    EFI_STATUS Status = Callback(Action, Q, Value, Ignored);
    // A driver may hand back the value a question is to show.
    if (Action == EFI_BROWSER_ACTION_RETRIEVE && Status == EFI_SUCCESS && Open_ &&
        Number(Q).has_value()) {
      UINT64 Number = 0;
      std::memcpy(&Number, &Value, sizeof(Number));
      // Encode keeps just the question's width, so for a one-byte question the other bytes the
      // driver left in the union do not matter. The value is not put through Check.
      Write(Q, Encode(Q, {Number, std::nullopt, std::nullopt}));
    }
  }
}

void BROWSER_ENGINE::Enter(EFI_FORM_ID FormId) {
  // Pushed first, because Announce speaks for the form at the end of the path. RETRIEVE comes
  // after FORM_OPEN, so its values are the ones finally shown.
  Forms_.push_back(FormId);
  Announce(EFI_BROWSER_ACTION_FORM_OPEN);
  Announce(EFI_BROWSER_ACTION_RETRIEVE);
}

EFI_STATUS BROWSER_ENGINE::Back() {
  Refresh();
  if (!Open_) {
    return EFI_NOT_READY;
  }
  // Sent while the form is still the current one, since Announce reads its questions from there.
  Announce(EFI_BROWSER_ACTION_FORM_CLOSE);
  if (!Open_) {
    return EFI_SUCCESS;
  }
  Forms_.pop_back();
  // Leaving the last form on the path ends the session.
  if (Forms_.empty()) {
    Close();
    return EFI_SUCCESS;
  }
  EFI_FORM_ID Parent = Forms_.back();
  // Enter pushes the form again, so the parent is taken off first. From the path 1, 5 this goes to
  // 1, then empty, then back to 1, and form 1 gets its opening callbacks anew.
  Forms_.pop_back();
  Enter(Parent);
  return EFI_SUCCESS;
}

// Carries out what the driver asked for in a callback. It may close the session or change the
// form, so callers must test Open_ afterwards.
void BROWSER_ENGINE::Honour(EFI_BROWSER_ACTION_REQUEST Request) {
  if (Request == EFI_BROWSER_ACTION_REQUEST_NONE || !Open_) {
    return;
  }
  // Recorded before acting, so that the caller can still read it when the request closes the
  // session.
  LastRequest = Request;
  switch (Request) {
    case EFI_BROWSER_ACTION_REQUEST_RESET:
      ResetRequested = true;
      Close();
      break;
    case EFI_BROWSER_ACTION_REQUEST_SUBMIT:
      // Save everything and leave the form set; a save that fails stays, its reason said.
      if (!EFI_ERROR(Save())) {
        Close();
      }
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_APPLY:
    case EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY:
      (void)Save();
      break;
    case EFI_BROWSER_ACTION_REQUEST_EXIT:
      Close();
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT:
      // A failed save keeps the user on the form with the edits in place.
      if (!EFI_ERROR(Save())) {
        (void)Back();
      }
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT:
      (void)Discard();
      (void)Back();
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD:
      (void)Discard();
      break;
    case EFI_BROWSER_ACTION_REQUEST_RECONNECT:
      // Just noted for the caller; the session goes on.
      ReconnectRequested = true;
      break;
    default:
      break;
  }
}

// Common start of the acts: refreshes, checks the index against the form as it is now, and clears
// the last error. It returns a copy, because a callback may reload the set while the act still
// needs the statement.
std::optional<STATEMENT> BROWSER_ENGINE::StatementAt(size_t Index) {
  Refresh();
  if (!Open_ || Index >= Form().Statements.size()) {
    LastError = "no such statement";
    return std::nullopt;
  }
  LastError.clear();
  return Form().Statements[Index];
}

// The order matters: check, ask the driver with CHANGING, write, test the form's consistency
// rules, tell the driver with CHANGED, then honour its request. A refusal before the write leaves
// the value untouched; one after it puts the old bytes back.
EFI_STATUS BROWSER_ENGINE::SetValue(size_t Index, const NEW_VALUE &Value) {
  const std::optional<STATEMENT> Shown = StatementAt(Index);
  if (!Shown) {
    return EFI_NOT_FOUND;
  }
  const STATEMENT &Q = *Shown;
  EFI_STATUS Status = Check(Q, Value);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Q.Opcode == EFI_IFR_PASSWORD_OP) {
    return SetPassword(Q, Value);
  }
  std::vector<UINT8> Old = Bytes(Q);
  EFI_IFR_TYPE_VALUE Typed;
  std::memset(&Typed, 0, sizeof(Typed));
  if (Value.Text) {
    Typed.string = StringFor(Q, *Value.Text);
  } else {
    // Check has made sure that a number is present whenever there is no text.
    std::memcpy(&Typed, &*Value.Number, sizeof(UINT64));
  }
  EFI_BROWSER_ACTION_REQUEST Request;
  Status = Callback(EFI_BROWSER_ACTION_CHANGING, Q, Typed, Request);
  if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) {
    LastError = "the driver refused the change: " + ToString(Status);
    return Status;
  }
  // The driver removed its forms while agreeing, so there is nothing left to write to.
  if (!Open_) {
    return EFI_SUCCESS;
  }
  // Written before the rules are tested, because their expressions read this question's value from
  // the store.
  Write(Q, Encode(Q, Value));
  for (const QUESTION_CHECK &C : Q.Checks) {
    if (C.Kind == EFI_IFR_INCONSISTENT_IF_OP && Evaluate(C.Expression, [&](EFI_QUESTION_ID Id) {
                                                  return QuestionNumber(Id);
                                                }).value_or(false)) {
      Write(Q, Old);
      LastError = Utf8(String(C.Error));
      return EFI_INVALID_PARAMETER;
    }
  }
  // Callback resets Request on entry, so the request honoured below is the one given with CHANGED.
  Status = Callback(EFI_BROWSER_ACTION_CHANGED, Q, Typed, Request);
  if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) {
    if (Open_) {
      Write(Q, Old);
    }
    LastError = "the driver refused the change: " + ToString(Status);
    return Status;
  }
  Honour(Request);
  return EFI_SUCCESS;
}

EFI_STATUS BROWSER_ENGINE::HandPassword(const STATEMENT &Q, std::u16string_view Text) {
  EFI_IFR_TYPE_VALUE Value;
  std::memset(&Value, 0, sizeof(Value));
  Value.string = StringFor(Q, Text);
  // Id 0 must not reach the driver here: SetPassword uses it to ask whether an old password is
  // needed.
  if (Value.string == 0) {
    LastError = "the password could not be put in a string";
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_BROWSER_ACTION_REQUEST Ignored;
  EFI_STATUS Status = Callback(EFI_BROWSER_ACTION_CHANGING, Q, Value, Ignored);
  // The text stays in the database only while the driver looks at it.
  (void)S_.PutString(Handle_, Value.string, u"");
  return Status;
}

// Without a driver callback the browser compares and stores the password itself. Otherwise the
// driver does: it is asked with string id 0, given the old password if it wants one, then the new
// one, and finally told of the change.
EFI_STATUS BROWSER_ENGINE::SetPassword(const STATEMENT &Q, const NEW_VALUE &Value) {
  auto *Access = S_.Fw.Protocol<EFI_HII_CONFIG_ACCESS_PROTOCOL>(DriverHandle_);
  bool Interactive = (Q.QuestionFlags & EFI_IFR_FLAG_CALLBACK) != 0 && Access != nullptr &&
                     Access->Callback != nullptr;
  if (!Interactive) {
    // The browser keeps this one: the value set is the old password to give.
    std::u16string Set = Text(Q);
    // A missing OldText also compares unequal to the set password, so both a wrong and an absent
    // one end here; the message tells them apart.
    if (!Set.empty() && Value.OldText != Set) {
      LastError = Value.OldText ? "the old password is not right" : "the old password is asked for";
      return EFI_NOT_READY;
    }
    Write(Q, Encode(Q, Value));
    return EFI_SUCCESS;
  }
  // String id 0 asks whether an old password is to be checked first: any answer but
  // EFI_SUCCESS (EFI_ALREADY_STARTED, as a rule) says it is.
  EFI_IFR_TYPE_VALUE Asked;
  std::memset(&Asked, 0, sizeof(Asked));
  EFI_BROWSER_ACTION_REQUEST Request;
  EFI_STATUS Status = Callback(EFI_BROWSER_ACTION_CHANGING, Q, Asked, Request);
  if (!Open_) {
    return EFI_SUCCESS;
  }
  if (Status != EFI_SUCCESS) {
    if (!Value.OldText) {
      LastError = "the old password is asked for";
      return EFI_NOT_READY;
    }
    Status = HandPassword(Q, *Value.OldText);
    // From the driver, EFI_NOT_READY at this step means a wrong old password; other errors are
    // reported as refusals.
    if (Status == EFI_NOT_READY) {
      LastError = "the old password is not right";
      return Status;
    }
    if (EFI_ERROR(Status)) {
      LastError = "the driver refused the old password: " + ToString(Status);
      return Status;
    }
    if (!Open_) {
      return EFI_SUCCESS;
    }
  }
  // Check has already required a text, which may be empty to clear the password.
  Status = HandPassword(Q, *Value.Text);
  if (EFI_ERROR(Status)) {
    LastError = "the driver refused the password: " + ToString(Status);
    return Status;
  }
  if (!Open_) {
    return EFI_SUCCESS;
  }
  // The driver has taken it: the question's value stays as it was, and the driver is told
  // of the change with the blanked string.
  Asked.string = StringFor(Q, u"");
  Status = Callback(EFI_BROWSER_ACTION_CHANGED, Q, Asked, Request);
  if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) {
    LastError = "the driver refused the change: " + ToString(Status);
    return Status;
  }
  Honour(Request);
  return EFI_SUCCESS;
}

EFI_STATUS BROWSER_ENGINE::Select(size_t Index) {
  // A copy, since the callbacks below may replace the form set it came from.
  const std::optional<STATEMENT> Shown = StatementAt(Index);
  if (!Shown) {
    return EFI_NOT_FOUND;
  }
  const STATEMENT &Q = *Shown;
  if (Q.Opcode != EFI_IFR_REF_OP && Q.Opcode != EFI_IFR_ACTION_OP) {
    LastError = "only references and actions are selected";
    return EFI_UNSUPPORTED;
  }
  if (Grayed(Q) || (Q.QuestionFlags & EFI_IFR_FLAG_READ_ONLY) != 0) {
    LastError = "the statement cannot be selected now (read-only or grayed out)";
    return EFI_INVALID_PARAMETER;
  }
  // A reference with no form set GUID, a zero one or this set's own stays inside the set and may
  // go on.
  if (Q.Opcode == EFI_IFR_REF_OP && Q.RefFormSet && !SameGuid(*Q.RefFormSet, EFI_GUID{}) &&
      !SameGuid(*Q.RefFormSet, Set_.Guid)) {
    LastError = "references to other form sets are not followed";
    return EFI_UNSUPPORTED;
  }
  // Form id 0 names no target: the driver still gets its callbacks, but no form is entered below.
  if (Q.Opcode == EFI_IFR_REF_OP && Q.RefFormId != 0 && Set_.Form(Q.RefFormId) == nullptr) {
    LastError = "form " + std::to_string(Q.RefFormId) + " is not in the form set";
    return EFI_NOT_FOUND;
  }
  EFI_IFR_TYPE_VALUE Value = ValueOf(Q);
  // Going to a form changes nothing of the user's: what the driver puts in the browser's
  // copies on the way (another port's values, say) is what the form shows, not a change
  // to save, when there was none before.
  struct BASELINE {
    BROWSER_ENGINE &E;
    bool Take;
    // Done in a destructor so that it happens at whichever return is taken, after Enter has let
    // the driver fill in the new form. Whether there were edits was settled before the first
    // callback; if there were, Saved stays and they still count as changes.
    ~BASELINE() {
      if (Take && E.Open_) {
        for (auto &[Id, Store] : E.Stores_) {
          Store.Saved = Store.Edit;
        }
      }
    }
  } Baseline{*this, Q.Opcode == EFI_IFR_REF_OP && !Dirty()};
  EFI_BROWSER_ACTION_REQUEST Request;
  EFI_STATUS Status = Callback(EFI_BROWSER_ACTION_CHANGING, Q, Value, Request);
  if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) {
    LastError = "the driver refused: " + ToString(Status);
    return Status;
  }
  // Honoured now because the next Callback resets Request. It may close the session, hence the
  // test that follows.
  Honour(Request);
  if (!Open_) {
    return EFI_SUCCESS;
  }
  Status = Callback(EFI_BROWSER_ACTION_CHANGED, Q, Value, Request);
  if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) {
    LastError = "the driver refused: " + ToString(Status);
    return Status;
  }
  if (Q.Opcode == EFI_IFR_ACTION_OP && Q.QuestionConfig != 0) {
    size_t Progress = 0;
    EFI_STATUS Routed = S_.Route(String(Q.QuestionConfig), Progress);
    // A configuration that is not taken is noted in LastError, but the act goes on and returns
    // EFI_SUCCESS.
    if (EFI_ERROR(Routed)) {
      LastError = "the action's configuration was not taken: " + ToString(Routed);
    }
  }
  Honour(Request);
  // The two exit requests have already moved the user back in Honour, and entering the target
  // would undo that. The target is looked up again because a callback may have reloaded the set
  // without it.
  if (Open_ && Q.Opcode == EFI_IFR_REF_OP && Q.RefFormId != 0 &&
      Request != EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT &&
      Request != EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT &&
      Set_.Form(Q.RefFormId) != nullptr) {
    // The form being left is told first, but stays on the path beneath the new one: going from
    // form 1 to 5 gives 1, 5, so Back returns to 1.
    Announce(EFI_BROWSER_ACTION_FORM_CLOSE);
    if (Open_) {
      Enter(Q.RefFormId);
    }
  }
  return EFI_SUCCESS;
}

}  // namespace platform::hii
