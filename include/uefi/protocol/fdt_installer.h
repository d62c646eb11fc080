// This system's device-tree installer: the protocol through which firmware
// components start an installation, and the variable that names the preferred
// device-tree path.
#pragma once

#include "uefi/types.h"

inline constexpr EFI_GUID FDT_INSTALLER_PROTOCOL_GUID = {
    0x7D506E3F, 0x394A, 0x4D9C, {0xA9, 0xF8, 0x2B, 0xBB, 0x0C, 0x13, 0x94, 0xF4}};
// Vendor GUID of the "Fdt" variable: one textual device path, UTF-16, its
// terminator counted in the data size.
inline constexpr EFI_GUID FDT_PATH_VARIABLE_GUID = {
    0x25A4FD4A, 0x9703, 0x4BA9, {0xA1, 0x90, 0xB7, 0xC8, 0x4E, 0xFB, 0x3E, 0x57}};

struct FDT_INSTALLER_PROTOCOL;
// Takes no argument of its own: This, when a caller passes it, is ignored.
typedef EFI_STATUS(EFIAPI *FDT_INSTALLER_INSTALL_TREE)(FDT_INSTALLER_PROTOCOL *This);

struct FDT_INSTALLER_PROTOCOL {
  static constexpr const EFI_GUID &GUID = FDT_INSTALLER_PROTOCOL_GUID;
  FDT_INSTALLER_INSTALL_TREE InstallTree;
};
static_assert(sizeof(FDT_INSTALLER_PROTOCOL) == 8);
