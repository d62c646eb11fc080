// The platform's ACPI: an RSDP (with RSDT and XSDT) published as a configuration
// table, and the ACPI table protocol that adds tables to both.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/firmware.h"
#include "uefi/config_tables.h"
#include "uefi/protocol/acpi_table.h"

namespace platform {

struct AcpiTable {
  UINTN Key = 0;
  // The table as installed, checksum updated, as the operating system reads it.
  std::vector<UINT8> Bytes;
  // The caller's buffer already summed to zero; drivers that compute their own
  // checksum are checked with this.
  bool SubmittedChecksumValid = false;
  const void *Address = nullptr;
};

class AcpiTables {
 public:
  // Installs the protocol on a handle of its own and the RSDP under
  // EFI_ACPI_20_TABLE_GUID. Destroy it before the firmware.
  explicit AcpiTables(Firmware &Fw);
  ~AcpiTables();
  AcpiTables(const AcpiTables &) = delete;
  AcpiTables &operator=(const AcpiTables &) = delete;

  // In RSDT order.
  std::vector<AcpiTable> Installed() const;
  std::optional<AcpiTable> Find(UINT32 Signature) const;
  const EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *Rsdp() const;
  // The tables the RSDT and XSDT point at, read back through their addresses.
  std::vector<const EFI_ACPI_DESCRIPTION_HEADER *> RsdtEntries() const;
  std::vector<const EFI_ACPI_DESCRIPTION_HEADER *> XsdtEntries() const;
  EFI_HANDLE Handle() const;

  struct State;

 private:
  std::unique_ptr<State> S_;
};

// An 8-bit sum of zero over the range, as every ACPI table must have.
bool AcpiChecksumValid(const void *Table, size_t Length);

}  // namespace platform
