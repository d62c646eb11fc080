// IPv4 records shared by the IPv4-based protocols: the instance configuration,
// routes and the mode data that TCP4 reports for its underlying IPv4 instance.
#pragma once

#include "uefi/types.h"

// Holds plain IPv4 records with no behaviour of their own, passed by pointer between separately
// built drivers. The configuration record is embedded by value in the mode data, next to counted
// tables of multicast groups, routes and ICMP types. A change to the configuration's size would
// therefore shift the mode data members after it, which the assertions turn into a build error.
struct EFI_IP4_CONFIG_DATA {
  UINT8 DefaultProtocol;
  BOOLEAN AcceptAnyProtocol;
  BOOLEAN AcceptIcmpErrors;
  BOOLEAN AcceptBroadcast;
  BOOLEAN AcceptPromiscuous;
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
  BOOLEAN RawData;
  UINT32 ReceiveTimeout;
  UINT32 TransmitTimeout;
};
static_assert(sizeof(EFI_IP4_CONFIG_DATA) == 28);
// The addresses are byte-aligned: six single bytes put StationAddress at 6, then 6 + 4 = 10 and 10
// + 4 = 14. The next four bytes end at 18, and two bytes of padding bring ReceiveTimeout to 20.
static_assert(offsetof(EFI_IP4_CONFIG_DATA, UseDefaultAddress) == 5 &&
              offsetof(EFI_IP4_CONFIG_DATA, StationAddress) == 6 &&
              offsetof(EFI_IP4_CONFIG_DATA, SubnetMask) == 10 &&
              offsetof(EFI_IP4_CONFIG_DATA, TypeOfService) == 14 &&
              offsetof(EFI_IP4_CONFIG_DATA, TimeToLive) == 15 &&
              offsetof(EFI_IP4_CONFIG_DATA, DoNotFragment) == 16 &&
              offsetof(EFI_IP4_CONFIG_DATA, RawData) == 17 &&
              offsetof(EFI_IP4_CONFIG_DATA, ReceiveTimeout) == 20 &&
              offsetof(EFI_IP4_CONFIG_DATA, TransmitTimeout) == 24);

struct EFI_IP4_ROUTE_TABLE {
  EFI_IPv4_ADDRESS SubnetAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS GatewayAddress;
};
static_assert(sizeof(EFI_IP4_ROUTE_TABLE) == 12);
static_assert(offsetof(EFI_IP4_ROUTE_TABLE, SubnetMask) == 4 &&
              offsetof(EFI_IP4_ROUTE_TABLE, GatewayAddress) == 8);

struct EFI_IP4_ICMP_TYPE {
  UINT8 Type;
  UINT8 Code;
};
static_assert(sizeof(EFI_IP4_ICMP_TYPE) == 2);

// Each count gives the number of entries, not bytes, behind the pointer that follows it. Read a
// table only up to its count.
struct EFI_IP4_MODE_DATA {
  BOOLEAN IsStarted;
  UINT32 MaxPacketSize;
  EFI_IP4_CONFIG_DATA ConfigData;
  BOOLEAN IsConfigured;
  UINT32 GroupCount;
  EFI_IPv4_ADDRESS *GroupTable;
  UINT32 RouteCount;
  EFI_IP4_ROUTE_TABLE *RouteTable;
  UINT32 IcmpTypeCount;
  EFI_IP4_ICMP_TYPE *IcmpTypeList;
};
static_assert(sizeof(EFI_IP4_MODE_DATA) == 88);
static_assert(offsetof(EFI_IP4_MODE_DATA, MaxPacketSize) == 4 &&
              offsetof(EFI_IP4_MODE_DATA, ConfigData) == 8 &&
              offsetof(EFI_IP4_MODE_DATA, IsConfigured) == 36 &&
              offsetof(EFI_IP4_MODE_DATA, GroupCount) == 40 &&
              offsetof(EFI_IP4_MODE_DATA, GroupTable) == 48 &&
              offsetof(EFI_IP4_MODE_DATA, RouteCount) == 56 &&
              offsetof(EFI_IP4_MODE_DATA, RouteTable) == 64 &&
              offsetof(EFI_IP4_MODE_DATA, IcmpTypeCount) == 72 &&
              offsetof(EFI_IP4_MODE_DATA, IcmpTypeList) == 80);
