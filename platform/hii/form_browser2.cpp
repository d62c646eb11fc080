// EFI_FORM_BROWSER2_PROTOCOL.
#include <cstring>

#include "platform/guarded.h"
#include "platform/hii/browser_engine.h"
#include "platform/hii/hii_state.h"

namespace platform::hii {

namespace {

EFI_STATUS EFIAPI SendForm(const EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle,
                           UINTN HandleCount, EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                           const EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  return This == nullptr || Handle == nullptr || HandleCount == 0 ? EFI_INVALID_PARAMETER
                                                                  : EFI_NOT_FOUND;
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
    BROWSER_ENGINE &Session = *S->Sessions.back();
    if (RetrieveData) {
      std::u16string Results;
      EFI_STATUS Status = Session.Results(VariableGuid, VariableName, Results);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      UINTN Needed = (Results.size() + 1) * sizeof(CHAR16);
      UINTN Room = *ResultsDataSize;
      *ResultsDataSize = Needed;
      if (Room < Needed || ResultsData == nullptr) {
        return EFI_BUFFER_TOO_SMALL;
      }
      std::memcpy(ResultsData, Results.c_str(), Needed);
      return EFI_SUCCESS;
    }
    std::optional<std::u16string_view> Sent = ImageString(ResultsData);
    if (!Sent) {
      return EFI_INVALID_PARAMETER;
    }
    return Session.Accept(VariableGuid, VariableName, *Sent);
  });
}

}  // namespace

void FillFormBrowser(EFI_FORM_BROWSER2_PROTOCOL &P) {
  P = {SendForm, BrowserCallback};
}

}  // namespace platform::hii
