// The IPv4 configuration protocol: how the IPv4 stack of a network interface
// obtains its station address, subnet mask and routes from a configuration
// driver.
#pragma once

#include "uefi/protocol/ip4.h"
#include "uefi/types.h"

inline constexpr EFI_GUID EFI_IP4_CONFIG_PROTOCOL_GUID = {
    0x3B95AA31, 0x3793, 0x434B, {0x86, 0x67, 0xC8, 0x07, 0x08, 0x92, 0xE0, 0x5E}};

struct EFI_IP4_IPCONFIG_DATA {
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 RouteTableSize;
  EFI_IP4_ROUTE_TABLE *RouteTable;
};
static_assert(sizeof(EFI_IP4_IPCONFIG_DATA) == 24);
static_assert(offsetof(EFI_IP4_IPCONFIG_DATA, SubnetMask) == 4 &&
              offsetof(EFI_IP4_IPCONFIG_DATA, RouteTableSize) == 8 &&
              offsetof(EFI_IP4_IPCONFIG_DATA, RouteTable) == 16);

struct EFI_IP4_CONFIG_PROTOCOL;

// DoneEvent is signalled once the configuration is known (or has failed);
// ReconfigEvent whenever the consumer must stop and start again.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG_START)(EFI_IP4_CONFIG_PROTOCOL *This, EFI_EVENT DoneEvent,
                                                 EFI_EVENT ReconfigEvent);
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG_STOP)(EFI_IP4_CONFIG_PROTOCOL *This);
// *IpConfigDataSize is the room at IpConfigData on entry and the size needed
// (the record and its routes, which follow it) on return.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG_GET_DATA)(EFI_IP4_CONFIG_PROTOCOL *This,
                                                    UINTN *IpConfigDataSize,
                                                    EFI_IP4_IPCONFIG_DATA *IpConfigData);

struct EFI_IP4_CONFIG_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_IP4_CONFIG_PROTOCOL_GUID;
  EFI_IP4_CONFIG_START Start;
  EFI_IP4_CONFIG_STOP Stop;
  EFI_IP4_CONFIG_GET_DATA GetData;
};
static_assert(sizeof(EFI_IP4_CONFIG_PROTOCOL) == 24);
static_assert(offsetof(EFI_IP4_CONFIG_PROTOCOL, Stop) == 8 &&
              offsetof(EFI_IP4_CONFIG_PROTOCOL, GetData) == 16);
