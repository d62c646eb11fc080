// The form browser: shows registered form sets, and lets the driver whose
// callback it is running read and change the browser's unsaved question values.
#pragma once

#include "uefi/hii_ifr.h"
#include "uefi/protocol/hii_config_access.h"
#include "uefi/types.h"

inline constexpr EFI_GUID EFI_FORM_BROWSER2_PROTOCOL_GUID = {
    0xB9D4C360, 0xBCFB, 0x4F9B, {0x92, 0x98, 0x53, 0xC1, 0x36, 0x98, 0x22, 0x58}};

// The part of the screen the browser may use; a null descriptor gives it all.
struct EFI_SCREEN_DESCRIPTOR {
  UINTN LeftColumn;
  UINTN RightColumn;
  UINTN TopRow;
  UINTN BottomRow;
};
static_assert(sizeof(EFI_SCREEN_DESCRIPTOR) == 32);
static_assert(offsetof(EFI_SCREEN_DESCRIPTOR, RightColumn) == 8 &&
              offsetof(EFI_SCREEN_DESCRIPTOR, TopRow) == 16 &&
              offsetof(EFI_SCREEN_DESCRIPTOR, BottomRow) == 24);

struct EFI_FORM_BROWSER2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SEND_FORM2)(const EFI_FORM_BROWSER2_PROTOCOL *This,
                                           EFI_HII_HANDLE *Handle, UINTN HandleCount,
                                           EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                                           const EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                                           EFI_BROWSER_ACTION_REQUEST *ActionRequest);
// ResultsData is a configuration string (UCS-2) without a header; the size is
// in bytes. Retrieving with too small a size reports EFI_BUFFER_TOO_SMALL and
// the size needed.
typedef EFI_STATUS(EFIAPI *EFI_BROWSER_CALLBACK2)(const EFI_FORM_BROWSER2_PROTOCOL *This,
                                                  UINTN *ResultsDataSize, EFI_STRING ResultsData,
                                                  BOOLEAN RetrieveData,
                                                  const EFI_GUID *VariableGuid,
                                                  const CHAR16 *VariableName);

struct EFI_FORM_BROWSER2_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_FORM_BROWSER2_PROTOCOL_GUID;
  EFI_SEND_FORM2 SendForm;
  EFI_BROWSER_CALLBACK2 BrowserCallback;
};
static_assert(sizeof(EFI_FORM_BROWSER2_PROTOCOL) == 16);
static_assert(offsetof(EFI_FORM_BROWSER2_PROTOCOL, BrowserCallback) == 8);
