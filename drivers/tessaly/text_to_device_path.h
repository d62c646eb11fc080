// Turning a textual device path into a device path: through the firmware's
// conversion protocol, or, on firmware without one (U-Boot), with Tessaly's own
// reading of the forms its loaders take.
#pragma once

#include "uefi/uefi.h"

// *Path gets a pool device path the caller frees; EFI_INVALID_PARAMETER when
// the text is not a device path.
[[nodiscard]] EFI_STATUS TextToDevicePath(const CHAR16 *Text, EFI_DEVICE_PATH_PROTOCOL **Path);
