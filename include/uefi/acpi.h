// ACPI structures that the firmware publishes and the ACPI table protocol installs.
#pragma once

#include "uefi/types.h"

#pragma pack(push, 1)
// Root System Description Pointer, revision 2 and later.
struct EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER {
  UINT8 Signature[8];  // "RSD PTR "
  UINT8 Checksum;      // over the first 20 bytes
  UINT8 OemId[6];
  UINT8 Revision;  // 2
  UINT32 RsdtAddress;
  UINT32 Length;
  UINT64 XsdtAddress;
  UINT8 ExtendedChecksum;  // over all Length bytes
  UINT8 Reserved[3];
};
static_assert(sizeof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER) == 36);
static_assert(offsetof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, RsdtAddress) == 16 &&
              offsetof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, Length) == 20 &&
              offsetof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, XsdtAddress) == 24 &&
              offsetof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, ExtendedChecksum) == 32);

// The header every description table starts with.
struct EFI_ACPI_DESCRIPTION_HEADER {
  UINT32 Signature;
  UINT32 Length;
  UINT8 Revision;
  UINT8 Checksum;  // the whole table sums to 0
  UINT8 OemId[6];
  UINT64 OemTableId;
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
static_assert(sizeof(EFI_ACPI_DESCRIPTION_HEADER) == 36);
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, Revision) == 8 &&
              offsetof(EFI_ACPI_DESCRIPTION_HEADER, Checksum) == 9 &&
              offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemId) == 10 &&
              offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemTableId) == 16 &&
              offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemRevision) == 24 &&
              offsetof(EFI_ACPI_DESCRIPTION_HEADER, CreatorId) == 28 &&
              offsetof(EFI_ACPI_DESCRIPTION_HEADER, CreatorRevision) == 32);
#pragma pack(pop)

constexpr UINT32 AcpiSignature(char A, char B, char C, char D) {
  return (UINT32)(UINT8)A | ((UINT32)(UINT8)B << 8) | ((UINT32)(UINT8)C << 16) |
         ((UINT32)(UINT8)D << 24);
}
inline constexpr UINT32 EFI_ACPI_RSDT_SIGNATURE = AcpiSignature('R', 'S', 'D', 'T');
inline constexpr UINT32 EFI_ACPI_XSDT_SIGNATURE = AcpiSignature('X', 'S', 'D', 'T');
