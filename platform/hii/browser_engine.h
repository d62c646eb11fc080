// The form browser's session: the form set being shown, the browser's copies of its
// varstores, the form stack, and what the user's acts do to them and tell the driver.
// platform::Browser (the test API), the terminal front-end and SendForm all drive one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/hii/hii_state.h"
#include "platform/hii/ifr.h"

namespace platform::hii {

// A value the user gives a question: a number (checkbox, numeric, one-of) or a text;
// for a password, also the old one for when it is asked for.
struct NEW_VALUE {
  std::optional<UINT64> Number;
  std::optional<std::u16string> Text;
  std::optional<std::u16string> OldText;
};

// A readable form set of the database.
struct LISTED_FORMSET {
  EFI_HII_HANDLE Handle = nullptr;
  EFI_HANDLE DriverHandle = nullptr;
  FORMSET Set;
};

class BROWSER_ENGINE {
 public:
  explicit BROWSER_ENGINE(HII_STATE &S);
  ~BROWSER_ENGINE();

  // Every form set the database's forms packages declare; a package that does not read
  // adds its reason to Errors.
  std::vector<LISTED_FORMSET> FormSets(std::vector<std::string> *Errors = nullptr);

  EFI_STATUS Open(EFI_HII_HANDLE Handle, const EFI_GUID *Guid, EFI_FORM_ID FormId);
  void Close();
  bool IsOpen();
  HII_STATE &State() { return S_; }

  // --- The current form (call Refresh first when the driver may have changed it) ---
  void Refresh();
  EFI_HII_HANDLE Handle() const { return Handle_; }
  const FORMSET &Set() const { return Set_; }
  const FORM &Form() const;
  // Indexes of the current form's statements that are shown, in order.
  std::vector<size_t> Visible() const;
  bool Grayed(const STATEMENT &S) const;
  bool OptionShown(const OPTION &O) const;
  std::optional<UINT64> Number(const STATEMENT &S) const;
  std::u16string Text(const STATEMENT &S) const;
  std::u16string String(EFI_STRING_ID Id) const;

  // --- Acts, on a statement of the current form by its index ---
  EFI_STATUS SetValue(size_t Index, const NEW_VALUE &Value);
  EFI_STATUS Select(size_t Index);
  EFI_STATUS Save();
  EFI_STATUS Discard();
  EFI_STATUS Back();
  bool Dirty() const;
  // Forms entered and not left; Back from the first leaves the form set.
  size_t Depth() const { return Forms_.size(); }

  // --- The driver's BrowserCallback ---
  EFI_STATUS Results(const EFI_GUID *Guid, const CHAR16 *Name, std::u16string &Out);
  EFI_STATUS Accept(const EFI_GUID *Guid, const CHAR16 *Name, std::u16string_view In);

  std::string LastError;
  EFI_BROWSER_ACTION_REQUEST LastRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  bool ResetRequested = false;
  bool ReconnectRequested = false;
  // Saves that sent at least one changed varstore to its driver, since the engine was made.
  UINT64 Saves = 0;

 private:
  struct STORE {
    VARSTORE Declared;
    std::vector<UINT8> Edit;   // what the user sees
    std::vector<UINT8> Saved;  // what the driver last gave or took
  };

  STORE *StoreOf(const STATEMENT &S);
  const STORE *StoreOf(const STATEMENT &S) const;
  STORE *FindStore(const EFI_GUID *Guid, const CHAR16 *Name);
  std::optional<UINT64> QuestionNumber(EFI_QUESTION_ID Id) const;
  const STATEMENT *FindQuestion(EFI_QUESTION_ID Id) const;
  bool Holds(const std::vector<size_t> &Conditions, UINT8 Kind) const;
  std::u16string Header(const VARSTORE &Store) const;
  EFI_STATUS Load(STORE &Store);
  EFI_STATUS Submit(STORE &Store);
  std::vector<UINT8> Bytes(const STATEMENT &S) const;
  void Write(const STATEMENT &S, const std::vector<UINT8> &Bytes);
  EFI_IFR_TYPE_VALUE ValueOf(const STATEMENT &S);
  // The question's string, holding Text now.
  EFI_STRING_ID StringFor(const STATEMENT &S, std::u16string_view Text);
  EFI_STATUS Check(const STATEMENT &S, const NEW_VALUE &Value);
  // The password flow, after Check.
  EFI_STATUS SetPassword(const STATEMENT &Q, const NEW_VALUE &Value);
  // Text handed to the driver at CHANGING in the question's string, blanked once it returns.
  EFI_STATUS HandPassword(const STATEMENT &Q, std::u16string_view Text);
  std::vector<UINT8> Encode(const STATEMENT &S, const NEW_VALUE &Value) const;
  EFI_STATUS Callback(EFI_BROWSER_ACTION Action, const STATEMENT &S, EFI_IFR_TYPE_VALUE &Value,
                      EFI_BROWSER_ACTION_REQUEST &Request);
  void Announce(EFI_BROWSER_ACTION Action);  // to every interactive question of the form
  void Enter(EFI_FORM_ID Form);
  void Honour(EFI_BROWSER_ACTION_REQUEST Request);
  // A copy of the statement at Index of the current form, refreshed first (the driver's
  // callbacks may rebuild the form); none, with LastError said, when there is none.
  std::optional<STATEMENT> StatementAt(size_t Index);
  bool ReadSet(EFI_HII_HANDLE Handle, const EFI_GUID *Guid, FORMSET &Out);

  HII_STATE &S_;
  EFI_HII_HANDLE Handle_ = nullptr;
  EFI_HANDLE DriverHandle_ = nullptr;
  std::vector<UINT8> Path_;
  UINT64 Generation_ = 0;
  bool Open_ = false;
  FORMSET Set_;
  std::vector<EFI_FORM_ID> Forms_;  // the form stack, current last
  std::map<EFI_VARSTORE_ID, STORE> Stores_;
  std::map<EFI_QUESTION_ID, UINT64> Locals_;  // questions without a varstore
  // The string each string question's value travels in to the driver, one per question.
  std::map<EFI_QUESTION_ID, EFI_STRING_ID> Strings_;
};

}  // namespace platform::hii
