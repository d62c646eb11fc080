// The platform's setup browser, driven as a user drives one.
//
// A Browser reads the form sets registered in the HII database with the platform's own
// IFR reader and shows one form at a time: the statements that no suppress-if or
// disable-if hides, with their prompts, help and values as a setup screen shows them.
// Questions read their values from the driver's varstores through the routing service
// (ExtractConfig); every change is checked against the question's declared bounds, then
// reported to the driver's Callback (CHANGING before, CHANGED after; a failing CHANGING
// leaves the value alone, a failing CHANGED takes it back), and the action request the
// driver returns with a success is honoured (one that comes with a refusal is not: what
// the driver refused is neither applied nor submitted). Saving sends each changed varstore to the
// driver through RouteConfig; discarding reads it again. Entering a form tells the driver of its
// interactive questions (FORM_OPEN, then RETRIEVE); leaving it, FORM_CLOSE. While a form
// set is open, the driver's BrowserCallback calls see and change the browser's copy of a
// varstore. When the driver updates its package list mid-session, the forms are read again.
//
// Buffer varstores go through routing to the driver; a varstore that is one UEFI variable
// is read and written by the browser itself (GetVariable, SetVariable with its declared
// attributes); questions on name/value varstores show no value and are not saved.
//
// Passwords go as a UEFI browser hands them. One with the callback flag is the driver's
// alone: the driver is asked (CHANGING, string id 0) whether an old password must be
// checked first; the old one, when asked for, and then the new one are each handed in a
// string of the form's package list (CHANGING), blanked again as soon as the driver has
// looked, and CHANGED follows; the browser's copy of the varstore never holds them. One
// without the flag the browser keeps in its varstore, and changes only when given the old
// one. An empty new password clears it. Passwords are never shown: their value reads
// "********" once set, and their text is not handed out.
//
// Statements are named by their prompt as shown (leading and trailing blanks ignored);
// the first visible statement with that prompt is the one meant.
//
// A pop-up a driver draws goes to ConOut (read it with Fw.Console().Out().Screen()) and
// waits for a key: push one before the act that shows it, or answer from
// Fw.Console().In().OnKeyWanted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hii.h"

namespace platform {

namespace hii {
class BROWSER_ENGINE;
}

enum class StatementKind {
  Subtitle,
  Text,
  Reference,
  Action,
  Checkbox,
  Numeric,
  OneOf,
  String,
  Password,
  Other,  // date, time, ordered list, reset button: shown, not edited here
};

struct BrowserOption {
  std::string Text;
  UINT64 Value = 0;
  bool Default = false;
};

struct BrowserStatement {
  StatementKind Kind = StatementKind::Other;
  EFI_QUESTION_ID QuestionId = 0;  // 0 for statements that are no question
  std::string Prompt;
  std::string Help;
  // The value as a setup screen shows it: "[X]" or "[ ]", the number (in hex with "0x"
  // when the question asks), the chosen option's text, the string, "********" for a set
  // password, the second text of a text statement; empty for the rest.
  std::string Value;
  UINT64 Number = 0;    // checkbox, numeric, one-of
  std::u16string Text;  // string questions (never a password's)
  bool GrayedOut = false;
  bool ReadOnly = false;
  bool Interactive = false;            // the driver asked for callbacks
  std::vector<BrowserOption> Options;  // one-of: the options not suppressed
  // Numeric: value bounds and step (as stored: a negative bound of a signed question is
  // its two's complement in Width bytes); string and password: length bounds.
  UINT64 Minimum = 0, Maximum = 0, Step = 0;
  UINT32 Width = 0;            // bytes of the varstore the value takes
  bool Signed = false;         // a numeric shown as a signed decimal
  bool Hex = false;            // a numeric shown in hex
  EFI_FORM_ID TargetForm = 0;  // reference
};

struct BrowserFormSet {
  EFI_HII_HANDLE Handle = nullptr;
  EFI_GUID Guid{};
  std::string Title;
  std::string Help;
  EFI_HANDLE DriverHandle = nullptr;
  std::vector<EFI_FORM_ID> Forms;  // in declaration order
};

// Destroy a Browser before the Hii it reads.
class Browser {
 public:
  explicit Browser(Hii &Hii);
  // The firmware's own (SendForm's) browser over the services' state.
  explicit Browser(hii::HII_STATE &State);
  ~Browser();
  Browser(const Browser &) = delete;
  Browser &operator=(const Browser &) = delete;

  // Every form set of the database, in registration order. A package whose forms the
  // browser cannot read is left out; FormSetErrors says why.
  std::vector<BrowserFormSet> FormSets() const;
  std::vector<std::string> FormSetErrors() const;

  // Opens a form set (the first with that title, or the one of that list and GUID, or the
  // list's first) on its first form (or FormId). A browser has one form set open at a time;
  // opening another closes the first without saving.
  EFI_STATUS Open(std::string_view Title);
  // The first form set of that GUID (registered for that driver handle, when given).
  EFI_STATUS Open(const EFI_GUID &FormSet, EFI_HANDLE DriverHandle = nullptr);
  EFI_STATUS Open(EFI_HII_HANDLE Handle, const EFI_GUID *FormSet = nullptr, EFI_FORM_ID FormId = 0);
  bool IsOpen() const;
  // Closes the form set, unsaved changes discarded.
  void Close();

  // --- What is shown -----------------------------------------------------------------
  std::string FormSetTitle() const;
  std::string FormSetHelp() const;
  std::string Title() const;  // of the current form
  EFI_FORM_ID FormId() const;
  std::vector<BrowserStatement> Statements() const;
  std::optional<BrowserStatement> Statement(std::string_view Prompt) const;

  // --- What the user does ---------------------------------------------------------------
  // Each returns EFI_SUCCESS, or the refusal's status with LastError() saying why: the
  // statement is not there (EFI_NOT_FOUND) or of another kind (EFI_UNSUPPORTED), the value
  // is outside the question's bounds, read-only or grayed out (EFI_INVALID_PARAMETER), or
  // the driver's callback refused it (its status).
  EFI_STATUS Select(std::string_view Prompt);  // a reference: go there; an action: press it
  EFI_STATUS Type(std::string_view Prompt, std::u16string_view Text);  // string or password
  // A password: New, and Old for when the old one is asked for first (EFI_NOT_READY when
  // it is asked for and not given, or not the right one).
  EFI_STATUS Password(std::string_view Prompt, std::u16string_view New,
                      std::optional<std::u16string_view> Old = std::nullopt);
  EFI_STATUS Toggle(std::string_view Prompt);
  EFI_STATUS SetNumber(std::string_view Prompt, UINT64 Value);
  EFI_STATUS Pick(std::string_view Prompt, std::string_view Option);
  // Sends every changed varstore to its driver.
  EFI_STATUS Save();
  // Forgets the changes: the varstores are read again.
  EFI_STATUS Discard();
  // Leaves the current form for the one it was entered from; from the first form, leaves
  // the form set (unsaved changes discarded).
  EFI_STATUS Back();

  bool Dirty() const;
  // How many saves (the user's or one a driver's action request made) sent changed
  // settings to their drivers since the browser was made.
  UINT64 Saves() const;
  const std::string &LastError() const;
  // The last action request a callback returned, and whether the driver asked for a reset
  // or a reconnect since the form set was opened.
  EFI_BROWSER_ACTION_REQUEST LastActionRequest() const;
  bool ResetRequested() const;
  bool ReconnectRequested() const;

  hii::BROWSER_ENGINE &Engine() { return *E_; }

 private:
  std::unique_ptr<hii::BROWSER_ENGINE> E_;
};

}  // namespace platform
