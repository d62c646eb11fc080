// The PI DXE services table (configuration table DXE_SERVICES_TABLE_GUID).
#pragma once

#include "uefi/system_table.h"

inline constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535F455844ULL;  // "DXE_SERV"

// Runs the dispatcher once over the firmware volumes: EFI_SUCCESS when at least
// one driver was started, EFI_NOT_FOUND when none was left to start.
typedef EFI_STATUS(EFIAPI *EFI_DISPATCH)(VOID);
// The memory and I/O space members and the scheduling ones are laid out as the
// table defines them; nothing in this system calls them, so they carry no
// parameter lists here.
typedef EFI_STATUS(EFIAPI *EFI_DXE_SERVICE_MEMBER)(VOID);

struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_DXE_SERVICE_MEMBER AddMemorySpace;
  EFI_DXE_SERVICE_MEMBER AllocateMemorySpace;
  EFI_DXE_SERVICE_MEMBER FreeMemorySpace;
  EFI_DXE_SERVICE_MEMBER RemoveMemorySpace;
  EFI_DXE_SERVICE_MEMBER GetMemorySpaceDescriptor;
  EFI_DXE_SERVICE_MEMBER SetMemorySpaceAttributes;
  EFI_DXE_SERVICE_MEMBER GetMemorySpaceMap;
  EFI_DXE_SERVICE_MEMBER AddIoSpace;
  EFI_DXE_SERVICE_MEMBER AllocateIoSpace;
  EFI_DXE_SERVICE_MEMBER FreeIoSpace;
  EFI_DXE_SERVICE_MEMBER RemoveIoSpace;
  EFI_DXE_SERVICE_MEMBER GetIoSpaceDescriptor;
  EFI_DXE_SERVICE_MEMBER GetIoSpaceMap;
  EFI_DISPATCH Dispatch;
  EFI_DXE_SERVICE_MEMBER Schedule;
  EFI_DXE_SERVICE_MEMBER Trust;
  EFI_DXE_SERVICE_MEMBER ProcessFirmwareVolume;
  EFI_DXE_SERVICE_MEMBER SetMemorySpaceCapabilities;
};
static_assert(offsetof(DXE_SERVICES, Dispatch) == 24 + 13 * 8);
static_assert(sizeof(DXE_SERVICES) == 24 + 18 * 8);
