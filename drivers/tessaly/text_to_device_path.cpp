/*
 * Converts text through the protocol when LocateProtocol finds one, and otherwise through
 * ParseTextDevicePath.
 */
#include "drivers/tessaly/text_to_device_path.h"

#include "drivers/tessaly/text_device_path_parser.h"
#include "support/image_frame.h"
#include "uefi/protocol/device_path_text.h"

EFI_STATUS TextToDevicePath(const CHAR16 *Text, EFI_DEVICE_PATH_PROTOCOL **Path) {
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr,
                                    reinterpret_cast<VOID **>(&FromText)))) {
    *Path = ParseTextDevicePath(Text);
  } else {
    *Path = FromText->ConvertTextToDevicePath(Text);
  }
  // Null is the sole failure sign from either way, so ParseTextDevicePath running out of memory
  // also reads as EFI_INVALID_PARAMETER.
  return *Path == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
