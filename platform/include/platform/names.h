// Readable names for test output: status codes, GUIDs and memory types.
#pragma once

#include <string>
#include <string_view>

#include "uefi/system_table.h"

namespace platform {

// "EFI_SUCCESS", "EFI_NOT_FOUND", ...; unknown codes as "EFI_STATUS(0x...)".
std::string ToString(EFI_STATUS Status);

// The registry form, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C".
std::string ToString(const EFI_GUID &Guid);

// The friendly name of a known GUID ("EFI_LOADED_IMAGE_PROTOCOL"), else its registry form.
std::string GuidName(const EFI_GUID &Guid);

// Lets a platform layer or a test name its own GUIDs; a later name for the same GUID wins.
void RegisterGuidName(const EFI_GUID &Guid, std::string_view Name);

// "EfiBootServicesData", ...
std::string ToString(EFI_MEMORY_TYPE Type);

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);
// An ordering for std::map keys.
struct GuidLess {
  bool operator()(const EFI_GUID &A, const EFI_GUID &B) const;
};

// UTF-16 (UCS-2 plus surrogate pairs) to UTF-8 and back, for logs and test comparisons.
std::string Utf8(const CHAR16 *Text);
std::string Utf8(std::u16string_view Text);
std::u16string Utf16(std::string_view Utf8Text);

}  // namespace platform
