// Harrowen's entry routine and driver binding.
#pragma once

#include "uefi/protocol/driver_binding.h"
#include "uefi/uefi.h"

inline constexpr UINT32 IP4_CONFIG_DRIVER_BINDING_VERSION = 0x0A;

extern EFI_DRIVER_BINDING_PROTOCOL gIp4ConfigDriverBinding;

// Installs the binding and the component names on the image handle.
EFI_STATUS EFIAPI Ip4ConfigDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
