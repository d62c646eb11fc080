// The system table's configuration tables.
#include "platform/core/core.h"

namespace platform {

// Keeps the list of GUID-keyed tables and mirrors it into the system table. Installing edits the
// vector, republishes it and then signals waiters. Republishing must follow every edit, because
// growth can move the vector's storage and the header CRC covers the count and pointer.
void Core::PublishTables() {
  St.NumberOfTableEntries = Tables.size();
  St.ConfigurationTable = Tables.empty() ? nullptr : Tables.data();
  UpdateCrc(St.Hdr, sizeof(St));
}

// A null Table removes the entry; otherwise it is added or its pointer replaced, so a GUID appears
// at most once.
EFI_STATUS Core::InstallConfigurationTable(const EFI_GUID *Guid, void *Table) {
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto Found = std::find_if(Tables.begin(), Tables.end(), [&](const EFI_CONFIGURATION_TABLE &T) {
    return SameGuid(T.VendorGuid, *Guid);
  });
  if (Found != Tables.end()) {
    if (Table != nullptr) {
      Found->VendorTable = Table;
    } else {
      Tables.erase(Found);
    }
  } else {
    if (Table == nullptr) {
      return EFI_NOT_FOUND;
    }
    Tables.push_back({*Guid, Table});
  }
  PublishTables();
  // Whoever waits for this table hears of the change through the event group of its GUID.
  EFI_GUID Group = *Guid;
  // Signalled after publishing, so that listeners find the updated list.
  SignalGroup(Group);
  return EFI_SUCCESS;
}

namespace {

EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  return BootService("InstallConfigurationTable",
                     [&](Core &C) { return C.InstallConfigurationTable(Guid, Table); });
}

}  // namespace

void FillConfigurationTableServices(EFI_BOOT_SERVICES &Bs) {
  Bs.InstallConfigurationTable = InstallConfigurationTable;
}

void *Firmware::ConfigurationTable(const EFI_GUID &Guid) const {
  for (const auto &T : Core_->Tables) {
    if (SameGuid(T.VendorGuid, Guid)) {
      return T.VendorTable;
    }
  }
  return nullptr;
}

// Returns a copy, unaffected by later installs.
std::vector<EFI_CONFIGURATION_TABLE> Firmware::ConfigurationTables() const {
  return Core_->Tables;
}

}  // namespace platform
