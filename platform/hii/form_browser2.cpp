// EFI_FORM_BROWSER2_PROTOCOL.
#include <cstring>

#include "platform/browser.h"
#include "platform/guarded.h"
#include "platform/hii/browser_engine.h"
#include "platform/hii/hii_state.h"
#include "platform/hii/setup_navigator.h"

namespace platform::hii {

namespace {

// Shows a form set on the firmware console and runs it with the console's keys until the
// user leaves it.
EFI_STATUS EFIAPI SendForm(const EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle,
                           UINTN HandleCount, EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                           const EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  return Guarded("FormBrowser2.SendForm", [&]() -> EFI_STATUS {
    HII_STATE *S = HII_STATE::From(This);
    if (S == nullptr || Handle == nullptr || HandleCount == 0) {
      return EFI_INVALID_PARAMETER;
    }
    Browser B(*S);
    std::optional<BrowserFormSet> Shown;
    for (UINTN I = 0; I < HandleCount && !Shown; ++I) {
      if (!EFI_ERROR(B.Open(Handle[I], FormSetGuid, FormId))) {
        for (const BrowserFormSet &Set : B.FormSets()) {
          if (Set.Handle == Handle[I] && SameGuid(Set.Guid, B.Engine().Set().Guid)) {
            Shown = Set;
          }
        }
      }
    }
    if (!Shown) {
      return EFI_NOT_FOUND;
    }
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = S->Fw.SystemTable()->ConOut;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = S->Fw.SystemTable()->ConIn;
    SETUP_NAVIGATOR Navigator(B, &*Shown);
    while (!Navigator.Done()) {
      UINTN Columns = 80, Rows = 25;
      (void)Out->QueryMode(Out, static_cast<UINTN>(Out->Mode->Mode), &Columns, &Rows);
      (void)Out->ClearScreen(Out);
      DrawOnConsole(Out, Navigator.Frame(Columns, Rows));
      EFI_INPUT_KEY Key{};
      EFI_STATUS Status = In->ReadKeyStroke(In, &Key);
      if (Status == EFI_NOT_READY) {
        UINTN Index = 0;
        if (EFI_ERROR(S->Fw.BootServices()->WaitForEvent(1, &In->WaitForKey, &Index))) {
          break;  // no key will ever come
        }
        continue;
      }
      if (!EFI_ERROR(Status)) {
        Navigator.Key(FromInputKey(Key));
      }
    }
    if (ActionRequest != nullptr) {
      *ActionRequest = B.LastActionRequest();
    }
    B.Close();
    (void)Out->EnableCursor(Out, FALSE);
    (void)Out->ClearScreen(Out);
    return EFI_SUCCESS;
  });
}

// The driver whose callback runs reads or changes the browser's copy of a varstore of
// the form set being shown.
EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                  EFI_STRING ResultsData, BOOLEAN RetrieveData,
                                  const EFI_GUID *VariableGuid, const CHAR16 *VariableName) {
  return Guarded("FormBrowser2.BrowserCallback", [&]() -> EFI_STATUS {
    HII_STATE *S = HII_STATE::From(This);
    if (S == nullptr || ResultsDataSize == nullptr ||
        (VariableName != nullptr && !ImageString(VariableName, 1024))) {
      return EFI_INVALID_PARAMETER;
    }
    if (S->Sessions.empty()) {
      return EFI_NOT_FOUND;
    }
    // Nested sessions are stacked, so the callback serves the innermost one.
    BROWSER_ENGINE &Session = *S->Sessions.back();
    if (RetrieveData) {
      std::u16string Results;
      EFI_STATUS Status = Session.Results(VariableGuid, VariableName, Results);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      // The size is in bytes and counts the terminator: 10 characters need (10 + 1) * 2 = 22. It
      // is stored before the room is checked, so a caller can pass a null buffer to learn the size
      // and then call again.
      UINTN Needed = (Results.size() + 1) * sizeof(CHAR16);
      UINTN Room = *ResultsDataSize;
      *ResultsDataSize = Needed;
      if (Room < Needed || ResultsData == nullptr) {
        return EFI_BUFFER_TOO_SMALL;
      }
      std::memcpy(ResultsData, Results.c_str(), Needed);
      return EFI_SUCCESS;
    }
    // A null or overlong string gives no view and is refused before the session sees it.
    std::optional<std::u16string_view> Sent = ImageString(ResultsData);
    if (!Sent) {
      return EFI_INVALID_PARAMETER;
    }
    return Session.Accept(VariableGuid, VariableName, *Sent);
  });
}

}  // namespace

void FillFormBrowser(EFI_FORM_BROWSER2_PROTOCOL &P) {
  // The members are filled by position, so the two functions must stay in the order the protocol
  // structure declares them.
  P = {SendForm, BrowserCallback};
}

}  // namespace platform::hii
