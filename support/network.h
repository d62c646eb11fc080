// Network helpers: IPv4 address classes, a seed from the real-time clock,
// children of network service bindings, and what a network controller handle
// tells about itself (its simple network instance, VLAN ID, MAC address and
// media). Only boot services, GetTime and the firmware's simple network and
// managed network protocols are called.
#pragma once

#include "support/primitives.h"
#include "uefi/protocol/managed_network.h"
#include "uefi/protocol/simple_network.h"
#include "uefi/uefi.h"

// ---------------------------------------------------------------------------
// IPv4 addresses, as 32-bit values in host order
// ---------------------------------------------------------------------------

// Index n: the mask with the top n bits set.
inline constexpr UINT32 NetIp4Masks[33] = {
    0x00000000, 0x80000000, 0xC0000000, 0xE0000000, 0xF0000000, 0xF8000000, 0xFC000000,
    0xFE000000, 0xFF000000, 0xFF800000, 0xFFC00000, 0xFFE00000, 0xFFF00000, 0xFFF80000,
    0xFFFC0000, 0xFFFE0000, 0xFFFF0000, 0xFFFF8000, 0xFFFFC000, 0xFFFFE000, 0xFFFFF000,
    0xFFFFF800, 0xFFFFFC00, 0xFFFFFE00, 0xFFFFFF00, 0xFFFFFF80, 0xFFFFFFC0, 0xFFFFFFE0,
    0xFFFFFFF0, 0xFFFFFFF8, 0xFFFFFFFC, 0xFFFFFFFE, 0xFFFFFFFF};

// 1 (top bit 0, class A) to 5 (top bits 1111, class E).
UINTN NetAddressClass(UINT32 Address);

// A host address: not class D or E, not 0, and its host part under SubnetMask
// (0: the class mask) neither all zeros nor all ones.
BOOLEAN NetIsUnicastAddress(UINT32 Address, UINT32 SubnetMask);

// A seed for the random-byte generator, from the real-time clock.
UINT32 NetClockSeed();

// ---------------------------------------------------------------------------
// Lists
// ---------------------------------------------------------------------------

// Unlinks and returns the first entry (its own links are left as they were);
// null for an empty list.
LIST_LINK *ListTakeFirst(LIST_LINK *Head);

// ---------------------------------------------------------------------------
// Service binding children
// ---------------------------------------------------------------------------

// A child of the service binding ServiceBindingGuid on Controller, opened with
// Image as agent. The open's failure or CreateChild's status is returned.
[[nodiscard]] EFI_STATUS NetServiceChildCreate(EFI_HANDLE Controller, EFI_HANDLE Image,
                                               const EFI_GUID *ServiceBindingGuid,
                                               EFI_HANDLE *ChildHandle);
VOID NetServiceChildDestroy(EFI_HANDLE Controller, EFI_HANDLE Image,
                            const EFI_GUID *ServiceBindingGuid, EFI_HANDLE ChildHandle);

// ---------------------------------------------------------------------------
// Network controllers
// ---------------------------------------------------------------------------

// The handle that carries the simple network protocol for Handle: Handle
// itself, or the nearest handle along its device path (a VLAN child finds its
// port). Null when there is none; *Snp (when asked for) is set only on success.
EFI_HANDLE NetFindSnpHandle(EFI_HANDLE Handle, EFI_SIMPLE_NETWORK_PROTOCOL **Snp);

// The 802.1Q VLAN ID of the first VLAN node of Handle's device path; 0 when
// there is none.
UINT16 NetVlanIdOf(EFI_HANDLE Handle);

// The controller's current MAC address and its size in bytes, from the simple
// network mode or, without one, through a managed network child.
[[nodiscard]] EFI_STATUS NetMacAddressOf(EFI_HANDLE Handle, EFI_MAC_ADDRESS *MacAddress,
                                         UINTN *AddressSize);

// Whether the controller's link is up. The caller sets *MediaPresent to TRUE
// beforehand: an adapter that cannot detect media answers EFI_UNSUPPORTED and
// leaves it so. An adapter found stopped, started or initialized is left in
// that state. EFI_INVALID_PARAMETER when there is no simple network instance.
[[nodiscard]] EFI_STATUS NetMediaPresent(EFI_HANDLE Handle, BOOLEAN *MediaPresent);

// The controller on whose behalf a driver opened Protocol on Handle (the first
// BY_DRIVER open); null when there is none.
EFI_HANDLE NetControllerOfChild(EFI_HANDLE Handle, const EFI_GUID *Protocol);

// The MAC text that names a port's variables: the address bytes as upper-case
// hexadecimal pairs, then "\" and the VLAN ID as four hexadecimal digits on a
// VLAN ("0011223344AA\0064"). The caller frees the new string; *MacString is
// null on failure.
[[nodiscard]] EFI_STATUS MakeMacString(EFI_HANDLE Controller, EFI_HANDLE Image, CHAR16 **MacString);
