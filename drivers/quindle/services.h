// The configuration value services: the protocols Quindle installs at entry.
#pragma once

#include "uefi/protocol/config_value.h"
#include "uefi/uefi.h"

extern CONFIG_VALUE_PROTOCOL gConfigValueProtocol;
extern EFI_PCD_PROTOCOL gPcdProtocol;
extern CONFIG_VALUE_INFO_PROTOCOL gConfigValueInfoProtocol;
extern EFI_GET_PCD_INFO_PROTOCOL gGetPcdInfoProtocol;

// Builds both databases and installs the protocols on one new handle (the info
// pair only when the DXE database carries names). Fails with the build's status,
// or the installation's, leaving nothing installed or allocated.
EFI_STATUS EFIAPI ConfigDatabaseEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
