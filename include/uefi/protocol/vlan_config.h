// The VLAN configuration protocol: IEEE 802.1Q VLANs of one network controller,
// produced by the managed network layer on the controller's handle.
#pragma once

#include "uefi/types.h"

inline constexpr EFI_GUID EFI_VLAN_CONFIG_PROTOCOL_GUID = {
    0x9E23D768, 0xD2F3, 0x4366, {0x9F, 0xC3, 0x3A, 0x7A, 0xBA, 0x86, 0x43, 0x74}};

// The highest VLAN ID and priority a VLAN may have.
inline constexpr UINT16 EFI_VLAN_ID_MAX = 4094;
inline constexpr UINT8 EFI_VLAN_PRIORITY_MAX = 7;

struct EFI_VLAN_FIND_DATA {
  UINT16 VlanId;
  UINT8 Priority;
};
static_assert(sizeof(EFI_VLAN_FIND_DATA) == 4);
static_assert(offsetof(EFI_VLAN_FIND_DATA, Priority) == 2);

struct EFI_VLAN_CONFIG_PROTOCOL;
// Creates the VLAN, or changes the priority of a configured one. EFI_INVALID_PARAMETER
// for a VLAN ID above 4094 or a priority above 7.
typedef EFI_STATUS(EFIAPI *EFI_VLAN_CONFIG_SET)(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId,
                                                UINT8 Priority);
// One VLAN (VlanId given) or all of them (VlanId null), in a pool buffer the caller
// frees. EFI_NOT_FOUND when there is none.
typedef EFI_STATUS(EFIAPI *EFI_VLAN_CONFIG_FIND)(EFI_VLAN_CONFIG_PROTOCOL *This,
                                                 const UINT16 *VlanId, UINT16 *NumberOfVlan,
                                                 EFI_VLAN_FIND_DATA **Entries);
// EFI_NOT_FOUND when the VLAN is not configured.
typedef EFI_STATUS(EFIAPI *EFI_VLAN_CONFIG_REMOVE)(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId);

struct EFI_VLAN_CONFIG_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_VLAN_CONFIG_PROTOCOL_GUID;
  EFI_VLAN_CONFIG_SET Set;
  EFI_VLAN_CONFIG_FIND Find;
  EFI_VLAN_CONFIG_REMOVE Remove;
};
static_assert(sizeof(EFI_VLAN_CONFIG_PROTOCOL) == 24);
static_assert(offsetof(EFI_VLAN_CONFIG_PROTOCOL, Find) == 8 &&
              offsetof(EFI_VLAN_CONFIG_PROTOCOL, Remove) == 16);
