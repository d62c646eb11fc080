// EFI_FORM_BROWSER2_PROTOCOL.
#include "platform/guarded.h"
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

EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                  EFI_STRING ResultsData, BOOLEAN RetrieveData,
                                  const EFI_GUID *VariableGuid, const CHAR16 *VariableName) {
  return This == nullptr || ResultsDataSize == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

}  // namespace

void FillFormBrowser(EFI_FORM_BROWSER2_PROTOCOL &P) {
  P = {SendForm, BrowserCallback};
}

}  // namespace platform::hii
