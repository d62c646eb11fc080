// The device-tree installation: the candidate paths in their order (the "Fdt"
// variable, then the platform's default list) and one attempt from one textual
// device path, which publishes a runtime copy of the blob as the devicetree
// configuration table.
#pragma once

#include "uefi/uefi.h"

// Built in: the "Fdt" variable is read and the setfdt command offered.
inline constexpr BOOLEAN FdtVariableAndCommandEnabled = TRUE;

// The configuration-database token that holds the default path list.
inline constexpr UINTN FdtDefaultPathsToken = 1;

// The "Fdt" variable's text as a new pool string, read in whole characters
// (the half character of an odd-sized value reads with a zero high byte) and
// always terminated. EFI_NOT_FOUND when there is none to read,
// EFI_OUT_OF_RESOURCES, or the status of the read.
[[nodiscard]] EFI_STATUS FdtVariableRead(CHAR16 **Text);

// Tries the candidates in order until one installs. On success *SuccessfulPath
// (when given) gets a pool copy of the text that worked, which the caller frees.
// EFI_NOT_FOUND when there was no candidate at all, else the status of the last
// attempt; EFI_OUT_OF_RESOURCES stops the walk.
[[nodiscard]] EFI_STATUS InstallTreeFromKnownPaths(CHAR16 **SuccessfulPath);

// One attempt: EFI_INVALID_PARAMETER when PathText is not a device path, the
// loader's status when the file cannot be read, or the status of the runtime
// pages or the table. A failed attempt leaves any table published before.
[[nodiscard]] EFI_STATUS InstallTreeFromTextPath(const CHAR16 *PathText);

// The default path list (token 1), or null when the platform has none.
const CHAR16 *FdtDefaultPaths();
