// The TCP4 protocol and its service binding: one TCP connection over IPv4 per
// child instance, driven by asynchronous tokens.
#pragma once

#include "uefi/protocol/ip4.h"
#include "uefi/protocol/managed_network.h"
#include "uefi/protocol/service_binding.h"
#include "uefi/protocol/simple_network.h"
#include "uefi/types.h"

// Declares the binary interface through which TCP connections are configured, opened, used and
// closed. A child made through the service binding is set up by Configure with an
// EFI_TCP4_CONFIG_DATA, which embeds the access point and points to optional tuning. Connect,
// Accept, Transmit, Receive and Close take tokens that begin with the same completion token: the
// call only starts the work, and the token's event and status report its end. The assertions pin
// sizes and offsets because these records are exchanged with separately built firmware.
inline constexpr EFI_GUID EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID = {
    0x00720665, 0x67EB, 0x4A99, {0xBA, 0xF7, 0xD3, 0xC3, 0x3A, 0x1C, 0x7C, 0xC9}};
inline constexpr EFI_GUID EFI_TCP4_PROTOCOL_GUID = {
    0x65530BC7, 0xA359, 0x410F, {0xB0, 0x10, 0x5A, 0xAD, 0xC7, 0xEC, 0x2B, 0x62}};

// Adds no fields to the generic binding: the 16 bytes come entirely from the base, since a static
// member takes no room in the object.
struct EFI_TCP4_SERVICE_BINDING_PROTOCOL : EFI_SERVICE_BINDING_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID;
};
static_assert(sizeof(EFI_TCP4_SERVICE_BINDING_PROTOCOL) == 16);

// The address types are byte arrays with alignment 1, so StationAddress directly follows the
// BOOLEAN at offset 1. The two addresses end at 9, and one pad byte brings the port to its even
// offset 10. An address type with stricter alignment would shift every later field.
struct EFI_TCP4_ACCESS_POINT {
  // When TRUE, the default address is used and StationAddress and SubnetMask are ignored.
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  // Zero asks for an ephemeral port.
  UINT16 StationPort;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
  // TRUE for an active open through Connect, FALSE for a listening instance that uses Accept.
  BOOLEAN ActiveFlag;
};
static_assert(sizeof(EFI_TCP4_ACCESS_POINT) == 20);
static_assert(offsetof(EFI_TCP4_ACCESS_POINT, StationAddress) == 1 &&
              offsetof(EFI_TCP4_ACCESS_POINT, SubnetMask) == 5 &&
              offsetof(EFI_TCP4_ACCESS_POINT, StationPort) == 10 &&
              offsetof(EFI_TCP4_ACCESS_POINT, RemoteAddress) == 12 &&
              offsetof(EFI_TCP4_ACCESS_POINT, RemotePort) == 16 &&
              offsetof(EFI_TCP4_ACCESS_POINT, ActiveFlag) == 18);

// Ten 32-bit values fill bytes 0 to 39, five flags take 40 to 44, and three bytes of tail padding
// round the size up to 48.
struct EFI_TCP4_OPTION {
  UINT32 ReceiveBufferSize;
  UINT32 SendBufferSize;
  UINT32 MaxSynBackLog;
  UINT32 ConnectionTimeout;  // seconds, 0: the implementation's default
  UINT32 DataRetries;
  UINT32 FinTimeout;
  UINT32 TimeWaitTimeout;
  UINT32 KeepAliveProbes;
  UINT32 KeepAliveTime;
  UINT32 KeepAliveInterval;
  BOOLEAN EnableNagle;
  BOOLEAN EnableTimeStamp;
  BOOLEAN EnableWindowScaling;
  BOOLEAN EnableSelectiveAck;
  BOOLEAN EnablePathMtuDiscovery;
};
static_assert(sizeof(EFI_TCP4_OPTION) == 48);
static_assert(offsetof(EFI_TCP4_OPTION, ConnectionTimeout) == 12 &&
              offsetof(EFI_TCP4_OPTION, DataRetries) == 16 &&
              offsetof(EFI_TCP4_OPTION, KeepAliveProbes) == 28 &&
              offsetof(EFI_TCP4_OPTION, KeepAliveInterval) == 36 &&
              offsetof(EFI_TCP4_OPTION, EnableNagle) == 40 &&
              offsetof(EFI_TCP4_OPTION, EnableWindowScaling) == 42 &&
              offsetof(EFI_TCP4_OPTION, EnablePathMtuDiscovery) == 44);

// The access point needs only 2-byte alignment, so it starts at 2 and ends at 22. Two pad bytes
// then align the pointer at 24.
struct EFI_TCP4_CONFIG_DATA {
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  EFI_TCP4_ACCESS_POINT AccessPoint;
  EFI_TCP4_OPTION *ControlOption;  // null: the implementation's defaults
};
static_assert(sizeof(EFI_TCP4_CONFIG_DATA) == 32);
static_assert(offsetof(EFI_TCP4_CONFIG_DATA, TimeToLive) == 1 &&
              offsetof(EFI_TCP4_CONFIG_DATA, AccessPoint) == 2 &&
              offsetof(EFI_TCP4_CONFIG_DATA, ControlOption) == 24);

// The fixed underlying type keeps the state at 4 bytes, which matters because GetModeData writes
// it through a pointer. The numbers are part of the interface and must not be reordered.
enum EFI_TCP4_CONNECTION_STATE : UINT32 {
  Tcp4StateClosed = 0,
  Tcp4StateListen = 1,
  Tcp4StateSynSent = 2,
  Tcp4StateSynReceived = 3,
  Tcp4StateEstablished = 4,
  Tcp4StateFinWait1 = 5,
  Tcp4StateFinWait2 = 6,
  Tcp4StateClosing = 7,
  Tcp4StateTimeWait = 8,
  Tcp4StateCloseWait = 9,
  Tcp4StateLastAck = 10
};
static_assert(sizeof(EFI_TCP4_CONNECTION_STATE) == 4);

// Event is signalled when the operation ends, and Status holds its result only from then on. The
// token must therefore stay in memory until completion.
struct EFI_TCP4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
};
static_assert(sizeof(EFI_TCP4_COMPLETION_TOKEN) == 16);
static_assert(offsetof(EFI_TCP4_COMPLETION_TOKEN, Status) == 8);

struct EFI_TCP4_CONNECTION_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
};
static_assert(sizeof(EFI_TCP4_CONNECTION_TOKEN) == 16);

struct EFI_TCP4_LISTEN_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
  // Filled in on completion with the child that carries the accepted connection, while the
  // listening instance stays separate. The caller takes over this child and destroys it through
  // the service binding.
  EFI_HANDLE NewChildHandle;
};
static_assert(sizeof(EFI_TCP4_LISTEN_TOKEN) == 24);
static_assert(offsetof(EFI_TCP4_LISTEN_TOKEN, NewChildHandle) == 16);

// Four pad bytes follow the length so that the pointer is 8-byte aligned.
struct EFI_TCP4_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_TCP4_FRAGMENT_DATA) == 16);
static_assert(offsetof(EFI_TCP4_FRAGMENT_DATA, FragmentBuffer) == 8);

// On completion DataLength and the fragment lengths say how much arrived.
struct EFI_TCP4_RECEIVE_DATA {
  BOOLEAN UrgentFlag;
  // On submission this is the total capacity of the fragments.
  UINT32 DataLength;
  UINT32 FragmentCount;
  // The declared size covers one entry, and further entries follow in the same allocation. Three
  // fragments need 32 + 2 * 16 = 64 bytes.
  EFI_TCP4_FRAGMENT_DATA FragmentTable[1];  // FragmentCount entries
};
static_assert(sizeof(EFI_TCP4_RECEIVE_DATA) == 32);
static_assert(offsetof(EFI_TCP4_RECEIVE_DATA, DataLength) == 4 &&
              offsetof(EFI_TCP4_RECEIVE_DATA, FragmentCount) == 8 &&
              offsetof(EFI_TCP4_RECEIVE_DATA, FragmentTable) == 16);

struct EFI_TCP4_TRANSMIT_DATA {
  BOOLEAN Push;
  BOOLEAN Urgent;
  // Must equal the sum of the fragment lengths: fragments of 100 and 40 bytes need 140 here.
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_TCP4_FRAGMENT_DATA FragmentTable[1];  // FragmentCount entries
};
static_assert(sizeof(EFI_TCP4_TRANSMIT_DATA) == 32);
static_assert(offsetof(EFI_TCP4_TRANSMIT_DATA, Urgent) == 1 &&
              offsetof(EFI_TCP4_TRANSMIT_DATA, DataLength) == 4 &&
              offsetof(EFI_TCP4_TRANSMIT_DATA, FragmentCount) == 8 &&
              offsetof(EFI_TCP4_TRANSMIT_DATA, FragmentTable) == 16);

struct EFI_TCP4_IO_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
  // Nothing in the token tells which member is set. The method it is passed to decides: Receive
  // uses RxData, Transmit uses TxData.
  union {
    EFI_TCP4_RECEIVE_DATA *RxData;
    EFI_TCP4_TRANSMIT_DATA *TxData;
  } Packet;
};
static_assert(sizeof(EFI_TCP4_IO_TOKEN) == 24);
static_assert(offsetof(EFI_TCP4_IO_TOKEN, Packet) == 16);

struct EFI_TCP4_CLOSE_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
  BOOLEAN AbortOnClose;  // reset the connection instead of closing it gracefully
};
static_assert(sizeof(EFI_TCP4_CLOSE_TOKEN) == 24);
static_assert(offsetof(EFI_TCP4_CLOSE_TOKEN, AbortOnClose) == 16);

// Declared ahead because the function types below take a This pointer, while the structure itself
// needs those types for its members.
struct EFI_TCP4_PROTOCOL;
// Every output may be null.
typedef EFI_STATUS(EFIAPI *EFI_TCP4_GET_MODE_DATA)(EFI_TCP4_PROTOCOL *This,
                                                   EFI_TCP4_CONNECTION_STATE *Tcp4State,
                                                   EFI_TCP4_CONFIG_DATA *Tcp4ConfigData,
                                                   EFI_IP4_MODE_DATA *Ip4ModeData,
                                                   EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                                   EFI_SIMPLE_NETWORK_MODE *SnpModeData);
// Null resets the instance: its connection is aborted and its tokens are
// completed with EFI_ABORTED.
typedef EFI_STATUS(EFIAPI *EFI_TCP4_CONFIGURE)(EFI_TCP4_PROTOCOL *This,
                                               const EFI_TCP4_CONFIG_DATA *TcpConfigData);
// DeleteRoute TRUE removes the route and FALSE adds it.
typedef EFI_STATUS(EFIAPI *EFI_TCP4_ROUTES)(EFI_TCP4_PROTOCOL *This, BOOLEAN DeleteRoute,
                                            const EFI_IPv4_ADDRESS *SubnetAddress,
                                            const EFI_IPv4_ADDRESS *SubnetMask,
                                            const EFI_IPv4_ADDRESS *GatewayAddress);
// A successful return means only that the attempt has started. Whether the connection was
// established is in the token's status once its event is signalled.
typedef EFI_STATUS(EFIAPI *EFI_TCP4_CONNECT)(EFI_TCP4_PROTOCOL *This,
                                             EFI_TCP4_CONNECTION_TOKEN *ConnectionToken);
typedef EFI_STATUS(EFIAPI *EFI_TCP4_ACCEPT)(EFI_TCP4_PROTOCOL *This,
                                            EFI_TCP4_LISTEN_TOKEN *ListenToken);
// The token, its fragment table and the data buffers must stay untouched until completion, as the
// driver may still be reading them.
typedef EFI_STATUS(EFIAPI *EFI_TCP4_TRANSMIT)(EFI_TCP4_PROTOCOL *This, EFI_TCP4_IO_TOKEN *Token);
// A peer that has finished sending is reported through the token as EFI_CONNECTION_FIN, so a
// reader should treat that status as the end of the stream.
typedef EFI_STATUS(EFIAPI *EFI_TCP4_RECEIVE)(EFI_TCP4_PROTOCOL *This, EFI_TCP4_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_TCP4_CLOSE)(EFI_TCP4_PROTOCOL *This,
                                           EFI_TCP4_CLOSE_TOKEN *CloseToken);
// Null cancels every pending connect, accept, transmit and receive token.
typedef EFI_STATUS(EFIAPI *EFI_TCP4_CANCEL)(EFI_TCP4_PROTOCOL *This,
                                            EFI_TCP4_COMPLETION_TOKEN *Token);
// Lets the driver process network traffic now instead of waiting for its own timer, which helps a
// caller that spins on a token.
typedef EFI_STATUS(EFIAPI *EFI_TCP4_POLL)(EFI_TCP4_PROTOCOL *This);

// Callers reach the methods by position, so member order is the interface: ten 8-byte pointers
// make 80 bytes. Inserting or swapping a member would send calls to the wrong function.
struct EFI_TCP4_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_TCP4_PROTOCOL_GUID;
  EFI_TCP4_GET_MODE_DATA GetModeData;
  EFI_TCP4_CONFIGURE Configure;
  EFI_TCP4_ROUTES Routes;
  EFI_TCP4_CONNECT Connect;
  EFI_TCP4_ACCEPT Accept;
  EFI_TCP4_TRANSMIT Transmit;
  EFI_TCP4_RECEIVE Receive;
  EFI_TCP4_CLOSE Close;
  EFI_TCP4_CANCEL Cancel;
  EFI_TCP4_POLL Poll;
};
static_assert(sizeof(EFI_TCP4_PROTOCOL) == 80);
static_assert(offsetof(EFI_TCP4_PROTOCOL, Configure) == 8 &&
              offsetof(EFI_TCP4_PROTOCOL, Routes) == 16 &&
              offsetof(EFI_TCP4_PROTOCOL, Connect) == 24 &&
              offsetof(EFI_TCP4_PROTOCOL, Accept) == 32 &&
              offsetof(EFI_TCP4_PROTOCOL, Transmit) == 40 &&
              offsetof(EFI_TCP4_PROTOCOL, Receive) == 48 &&
              offsetof(EFI_TCP4_PROTOCOL, Close) == 56 &&
              offsetof(EFI_TCP4_PROTOCOL, Cancel) == 64 && offsetof(EFI_TCP4_PROTOCOL, Poll) == 72);
