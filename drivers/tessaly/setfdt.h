// The setfdt shell command: lists the device-tree paths in the order the
// installation tries them, sets or deletes the "Fdt" variable, and runs the
// installation.
#pragma once

#include "uefi/protocol/hii.h"
#include "uefi/protocol/shell.h"

// The command record the entry installs.
extern EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL gSetfdtCommand;
// The handle of the registered message strings.
extern EFI_HII_HANDLE gSetfdtHiiHandle;

SHELL_STATUS MapStatusToShellStatus(EFI_STATUS Status);
