// The managed network protocol and its service binding: shared, filtered access
// to one network controller for several consumers at once.
#pragma once

#include "uefi/protocol/service_binding.h"
#include "uefi/protocol/simple_network.h"
#include "uefi/system_table.h"

// Describes how several consumers send and receive frames over one network controller. A consumer
// creates a child through the service binding protocol, opens the managed network protocol on it
// and calls Configure before moving data. Transmit and Receive are asynchronous: each takes a
// token, returns early, and signals the token's event when the work is done. Received data is lent
// and has to be given back through its recycle event, and the child is destroyed through the same
// service binding.
inline constexpr EFI_GUID EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID = {
    0xF36FF770, 0xA7E1, 0x42CF, {0x9E, 0xD2, 0x56, 0xF0, 0xF2, 0x71, 0xF4, 0x4C}};
inline constexpr EFI_GUID EFI_MANAGED_NETWORK_PROTOCOL_GUID = {
    0x7AB33A91, 0xACE5, 0x4326, {0xB5, 0x72, 0xE7, 0xEE, 0x33, 0xD3, 0x9F, 0x16}};

// Derives only to give the common service binding table a GUID of its own. It adds no data, so the
// size stays at the base's two pointers, 16 bytes.
struct EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL : EFI_SERVICE_BINDING_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL) == 16);

// The timeouts count 100 ns units, so 10,000,000 is one second. A ProtocolTypeFilter of 0 lets
// every protocol type through. The seven flags end at 10 + 7 = 17, and padding rounds the record
// up to 20.
struct EFI_MANAGED_NETWORK_CONFIG_DATA {
  UINT32 ReceivedQueueTimeoutValue;
  UINT32 TransmitQueueTimeoutValue;
  UINT16 ProtocolTypeFilter;
  BOOLEAN EnableUnicastReceive;
  BOOLEAN EnableMulticastReceive;
  BOOLEAN EnableBroadcastReceive;
  BOOLEAN EnablePromiscuousReceive;
  BOOLEAN FlushQueuesOnReset;
  BOOLEAN EnableReceiveTimestamps;
  BOOLEAN DisableBackgroundPolling;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_CONFIG_DATA) == 20);
static_assert(offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, TransmitQueueTimeoutValue) == 4 &&
              offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, ProtocolTypeFilter) == 8 &&
              offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, EnableUnicastReceive) == 10 &&
              offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, EnablePromiscuousReceive) == 13 &&
              offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, DisableBackgroundPolling) == 16);

struct EFI_MANAGED_NETWORK_RECEIVE_DATA {
  EFI_TIME Timestamp;
  // Signal this once the packet has been dealt with. Until then the driver's buffer stays taken;
  // afterwards the pointers in this record must not be used.
  EFI_EVENT RecycleEvent;
  UINT32 PacketLength;
  UINT32 HeaderLength;
  UINT32 AddressLength;
  UINT32 DataLength;
  BOOLEAN BroadcastFlag;
  BOOLEAN MulticastFlag;
  BOOLEAN PromiscuousFlag;
  UINT16 ProtocolType;
  VOID *DestinationAddress;
  VOID *SourceAddress;
  VOID *MediaHeader;
  VOID *PacketData;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_RECEIVE_DATA) == 80);
static_assert(offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, RecycleEvent) == 16 &&
              offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, PacketLength) == 24 &&
              offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, DataLength) == 36 &&
              offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, BroadcastFlag) == 40 &&
              offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, ProtocolType) == 44 &&
              offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, DestinationAddress) == 48 &&
              offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, PacketData) == 72);

struct EFI_MANAGED_NETWORK_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA) == 16);
static_assert(offsetof(EFI_MANAGED_NETWORK_FRAGMENT_DATA, FragmentBuffer) == 8);

// A variable-length record: the declared size of 48 already includes one fragment, so n fragments
// need 48 + (n - 1) * 16 bytes, for example 80 for three. Allocating just sizeof is enough for a
// single fragment only.
struct EFI_MANAGED_NETWORK_TRANSMIT_DATA {
  EFI_MAC_ADDRESS *DestinationAddress;
  EFI_MAC_ADDRESS *SourceAddress;
  UINT16 ProtocolType;
  UINT32 DataLength;
  // Nonzero when the caller has built the media header at the start of the first fragment;
  // DestinationAddress is then null. With 0 the driver builds the header from the address fields.
  UINT16 HeaderLength;
  UINT16 FragmentCount;
  EFI_MANAGED_NETWORK_FRAGMENT_DATA FragmentTable[1];  // FragmentCount entries
};
static_assert(sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA) == 48);
static_assert(offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, SourceAddress) == 8 &&
              offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, ProtocolType) == 16 &&
              offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, DataLength) == 20 &&
              offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, HeaderLength) == 24 &&
              offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentCount) == 26 &&
              offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentTable) == 32);

// The token and what Packet points to must stay allocated until Event is signalled; Status is
// meaningful only after that. Receive uses RxData and Transmit uses TxData, which share the same 8
// bytes.
struct EFI_MANAGED_NETWORK_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  union {
    EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData;
    EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData;
  } Packet;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_COMPLETION_TOKEN) == 24);
static_assert(offsetof(EFI_MANAGED_NETWORK_COMPLETION_TOKEN, Status) == 8 &&
              offsetof(EFI_MANAGED_NETWORK_COMPLETION_TOKEN, Packet) == 16);

struct EFI_MANAGED_NETWORK_PROTOCOL;
// Either output may be null. EFI_NOT_STARTED when the instance is not
// configured; the simple network mode data is still filled in then.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_GET_MODE_DATA)(
    EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
    EFI_SIMPLE_NETWORK_MODE *SnpModeData);
// A null MnpConfigData resets the instance, after which it has to be configured again before use.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_CONFIGURE)(
    EFI_MANAGED_NETWORK_PROTOCOL *This, const EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                                BOOLEAN Ipv6Flag,
                                                                const EFI_IP_ADDRESS *IpAddress,
                                                                EFI_MAC_ADDRESS *MacAddress);
// With JoinFlag false, a null MacAddress leaves all joined groups at once.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_GROUPS)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                       BOOLEAN JoinFlag,
                                                       const EFI_MAC_ADDRESS *MacAddress);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_TRANSMIT)(
    EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_RECEIVE)(
    EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
// Takes the same token pointer that was queued; null cancels all pending tokens of this instance.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_CANCEL)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                       EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
// Lets a waiting consumer drive the controller itself, which matters most when
// DisableBackgroundPolling is set.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_POLL)(EFI_MANAGED_NETWORK_PROTOCOL *This);

struct EFI_MANAGED_NETWORK_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_MANAGED_NETWORK_PROTOCOL_GUID;
  EFI_MANAGED_NETWORK_GET_MODE_DATA GetModeData;
  EFI_MANAGED_NETWORK_CONFIGURE Configure;
  EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC McastIpToMac;
  EFI_MANAGED_NETWORK_GROUPS Groups;
  EFI_MANAGED_NETWORK_TRANSMIT Transmit;
  EFI_MANAGED_NETWORK_RECEIVE Receive;
  EFI_MANAGED_NETWORK_CANCEL Cancel;
  EFI_MANAGED_NETWORK_POLL Poll;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_PROTOCOL) == 64);
static_assert(offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Configure) == 8 &&
              offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Transmit) == 32 &&
              offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Poll) == 56);
