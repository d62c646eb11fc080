// The DHCPv4 protocol and its service binding: one DHCP client state machine per
// network controller, shared by the children of its service binding; the child
// that configures it holds it until it configures it away.
#pragma once

#include "uefi/protocol/service_binding.h"
#include "uefi/types.h"

inline constexpr EFI_GUID EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID = {
    0x9D9A39D8, 0xBD42, 0x4A73, {0xA4, 0xD5, 0x8E, 0xE9, 0x4B, 0xE1, 0x13, 0x80}};
inline constexpr EFI_GUID EFI_DHCP4_PROTOCOL_GUID = {
    0x8A219718, 0x4EF5, 0x4761, {0x91, 0xC8, 0xC0, 0xF0, 0x4B, 0xDA, 0x9E, 0x56}};

struct EFI_DHCP4_SERVICE_BINDING_PROTOCOL : EFI_SERVICE_BINDING_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID;
};
static_assert(sizeof(EFI_DHCP4_SERVICE_BINDING_PROTOCOL) == 16);

// ---------------------------------------------------------------------------
// Packets
// ---------------------------------------------------------------------------
#pragma pack(push, 1)

// The fixed BOOTP part of a DHCP message (RFC 2131), multi-byte fields in
// network order.
struct EFI_DHCP4_HEADER {
  UINT8 OpCode;
  UINT8 HwType;
  UINT8 HwAddrLen;
  UINT8 Hops;
  UINT32 Xid;
  UINT16 Seconds;
  UINT16 Reserved;
  EFI_IPv4_ADDRESS ClientAddr;
  EFI_IPv4_ADDRESS YourAddr;
  EFI_IPv4_ADDRESS ServerAddr;
  EFI_IPv4_ADDRESS GatewayAddr;
  UINT8 ClientHwAddr[16];
  CHAR8 ServerName[64];
  CHAR8 BootFileName[128];
};
static_assert(sizeof(EFI_DHCP4_HEADER) == 236);
static_assert(offsetof(EFI_DHCP4_HEADER, HwType) == 1 &&
              offsetof(EFI_DHCP4_HEADER, HwAddrLen) == 2 && offsetof(EFI_DHCP4_HEADER, Hops) == 3 &&
              offsetof(EFI_DHCP4_HEADER, Xid) == 4 && offsetof(EFI_DHCP4_HEADER, Seconds) == 8 &&
              offsetof(EFI_DHCP4_HEADER, Reserved) == 10 &&
              offsetof(EFI_DHCP4_HEADER, ClientAddr) == 12 &&
              offsetof(EFI_DHCP4_HEADER, YourAddr) == 16 &&
              offsetof(EFI_DHCP4_HEADER, ServerAddr) == 20 &&
              offsetof(EFI_DHCP4_HEADER, GatewayAddr) == 24 &&
              offsetof(EFI_DHCP4_HEADER, ClientHwAddr) == 28 &&
              offsetof(EFI_DHCP4_HEADER, ServerName) == 44 &&
              offsetof(EFI_DHCP4_HEADER, BootFileName) == 108);

// Size is the byte size of the whole buffer; Length counts the bytes of Dhcp4
// in use (header, magic cookie and options up to the last one filled in).
struct EFI_DHCP4_PACKET {
  UINT32 Size;
  UINT32 Length;
  struct {
    EFI_DHCP4_HEADER Header;
    UINT32 Magik;  // 99.130.83.99 in network order
    UINT8 Option[1];
  } Dhcp4;
};
static_assert(sizeof(EFI_DHCP4_PACKET) == 249);
static_assert(offsetof(EFI_DHCP4_PACKET, Length) == 4 && offsetof(EFI_DHCP4_PACKET, Dhcp4) == 8 &&
              offsetof(EFI_DHCP4_PACKET, Dhcp4.Magik) == 244 &&
              offsetof(EFI_DHCP4_PACKET, Dhcp4.Option) == 248);

// One option as it sits in a packet: code, length, then Length bytes of data.
struct EFI_DHCP4_PACKET_OPTION {
  UINT8 OpCode;
  UINT8 Length;
  UINT8 Data[1];
};
static_assert(sizeof(EFI_DHCP4_PACKET_OPTION) == 3);
static_assert(offsetof(EFI_DHCP4_PACKET_OPTION, Length) == 1 &&
              offsetof(EFI_DHCP4_PACKET_OPTION, Data) == 2);

#pragma pack(pop)

// ---------------------------------------------------------------------------
// States and events
// ---------------------------------------------------------------------------
enum EFI_DHCP4_STATE : UINT32 {
  Dhcp4Stopped = 0x0,
  Dhcp4Init = 0x1,
  Dhcp4Selecting = 0x2,
  Dhcp4Requesting = 0x3,
  Dhcp4Bound = 0x4,
  Dhcp4Renewing = 0x5,
  Dhcp4Rebinding = 0x6,
  Dhcp4InitReboot = 0x7,
  Dhcp4Rebooting = 0x8,
};
static_assert(sizeof(EFI_DHCP4_STATE) == 4);

enum EFI_DHCP4_EVENT : UINT32 {
  Dhcp4SendDiscover = 0x01,
  Dhcp4RcvdOffer = 0x02,
  Dhcp4SelectOffer = 0x03,
  Dhcp4SendRequest = 0x04,
  Dhcp4RcvdAck = 0x05,
  Dhcp4RcvdNak = 0x06,
  Dhcp4SendDecline = 0x07,
  Dhcp4BoundCompleted = 0x08,
  Dhcp4EnterRenewing = 0x09,
  Dhcp4EnterRebinding = 0x0A,
  Dhcp4AddressLost = 0x0B,
  Dhcp4Fail = 0x0C,
};
static_assert(sizeof(EFI_DHCP4_EVENT) == 4);

struct EFI_DHCP4_PROTOCOL;

// Called at each event of the DHCP process. Packet is the packet about to be
// sent or just received (null when there is none); the callback may hand back
// a replacement through NewPacket. EFI_SUCCESS goes on (while selecting: take
// this offer); EFI_NOT_READY, while selecting, waits for further offers;
// EFI_ABORTED ends the process.
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_CALLBACK)(EFI_DHCP4_PROTOCOL *This, VOID *Context,
                                               EFI_DHCP4_STATE CurrentState,
                                               EFI_DHCP4_EVENT Dhcp4Event, EFI_DHCP4_PACKET *Packet,
                                               EFI_DHCP4_PACKET **NewPacket);

// ---------------------------------------------------------------------------
// Configuration and mode
// ---------------------------------------------------------------------------

// Try counts of 0 take the driver's defaults; the timeout arrays (seconds) hold
// one entry per try. A non-zero ClientAddress asks to reuse that address.
struct EFI_DHCP4_CONFIG_DATA {
  UINT32 DiscoverTryCount;
  UINT32 *DiscoverTimeout;
  UINT32 RequestTryCount;
  UINT32 *RequestTimeout;
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_DHCP4_CALLBACK Dhcp4Callback;
  VOID *CallbackContext;
  UINT32 OptionCount;
  EFI_DHCP4_PACKET_OPTION **OptionList;
};
static_assert(sizeof(EFI_DHCP4_CONFIG_DATA) == 72);
static_assert(offsetof(EFI_DHCP4_CONFIG_DATA, DiscoverTimeout) == 8 &&
              offsetof(EFI_DHCP4_CONFIG_DATA, RequestTryCount) == 16 &&
              offsetof(EFI_DHCP4_CONFIG_DATA, RequestTimeout) == 24 &&
              offsetof(EFI_DHCP4_CONFIG_DATA, ClientAddress) == 32 &&
              offsetof(EFI_DHCP4_CONFIG_DATA, Dhcp4Callback) == 40 &&
              offsetof(EFI_DHCP4_CONFIG_DATA, CallbackContext) == 48 &&
              offsetof(EFI_DHCP4_CONFIG_DATA, OptionCount) == 56 &&
              offsetof(EFI_DHCP4_CONFIG_DATA, OptionList) == 64);

// ReplyPacket belongs to the driver: it stays valid until the lease changes.
struct EFI_DHCP4_MODE_DATA {
  EFI_DHCP4_STATE State;
  EFI_DHCP4_CONFIG_DATA ConfigData;
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_MAC_ADDRESS ClientMacAddress;
  EFI_IPv4_ADDRESS ServerAddress;
  EFI_IPv4_ADDRESS RouterAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 LeaseTime;
  EFI_DHCP4_PACKET *ReplyPacket;
};
static_assert(sizeof(EFI_DHCP4_MODE_DATA) == 144);
static_assert(offsetof(EFI_DHCP4_MODE_DATA, ConfigData) == 8 &&
              offsetof(EFI_DHCP4_MODE_DATA, ClientAddress) == 80 &&
              offsetof(EFI_DHCP4_MODE_DATA, ClientMacAddress) == 84 &&
              offsetof(EFI_DHCP4_MODE_DATA, ServerAddress) == 116 &&
              offsetof(EFI_DHCP4_MODE_DATA, RouterAddress) == 120 &&
              offsetof(EFI_DHCP4_MODE_DATA, SubnetMask) == 124 &&
              offsetof(EFI_DHCP4_MODE_DATA, LeaseTime) == 128 &&
              offsetof(EFI_DHCP4_MODE_DATA, ReplyPacket) == 136);

// ---------------------------------------------------------------------------
// Transmit and receive of caller-built packets
// ---------------------------------------------------------------------------
struct EFI_DHCP4_LISTEN_POINT {
  EFI_IPv4_ADDRESS ListenAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 ListenPort;
};
static_assert(sizeof(EFI_DHCP4_LISTEN_POINT) == 10);
static_assert(offsetof(EFI_DHCP4_LISTEN_POINT, SubnetMask) == 4 &&
              offsetof(EFI_DHCP4_LISTEN_POINT, ListenPort) == 8);

// ResponseList is one pool buffer of ResponseCount packets that the caller
// frees.
struct EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN {
  EFI_STATUS Status;
  EFI_EVENT CompletionEvent;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
  EFI_IPv4_ADDRESS GatewayAddress;
  UINT32 ListenPointCount;
  EFI_DHCP4_LISTEN_POINT *ListenPoints;
  UINT32 TimeoutValue;
  EFI_DHCP4_PACKET *Packet;
  UINT32 ResponseCount;
  EFI_DHCP4_PACKET *ResponseList;
};
static_assert(sizeof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN) == 72);
static_assert(offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, CompletionEvent) == 8 &&
              offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, RemoteAddress) == 16 &&
              offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, RemotePort) == 20 &&
              offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, GatewayAddress) == 22 &&
              offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ListenPointCount) == 28 &&
              offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ListenPoints) == 32 &&
              offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, TimeoutValue) == 40 &&
              offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, Packet) == 48 &&
              offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ResponseCount) == 56 &&
              offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ResponseList) == 64);

// ---------------------------------------------------------------------------
// The protocol
// ---------------------------------------------------------------------------
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_GET_MODE_DATA)(EFI_DHCP4_PROTOCOL *This,
                                                    EFI_DHCP4_MODE_DATA *Dhcp4ModeData);
// Null Dhcp4CfgData gives the configuration up and stops the state machine.
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_CONFIGURE)(EFI_DHCP4_PROTOCOL *This,
                                                EFI_DHCP4_CONFIG_DATA *Dhcp4CfgData);
// A null CompletionEvent makes the call return only when the process has ended
// (EFI_SUCCESS once bound); otherwise it returns at once and the event is
// signalled when the process ends, bound or not.
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_START)(EFI_DHCP4_PROTOCOL *This, EFI_EVENT CompletionEvent);
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_RENEW_REBIND)(EFI_DHCP4_PROTOCOL *This, BOOLEAN RebindRequest,
                                                   EFI_EVENT CompletionEvent);
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_RELEASE)(EFI_DHCP4_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_STOP)(EFI_DHCP4_PROTOCOL *This);
// *NewPacket is a pool buffer that the caller frees.
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_BUILD)(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *SeedPacket,
                                            UINT32 DeleteCount, UINT8 *DeleteList,
                                            UINT32 AppendCount,
                                            EFI_DHCP4_PACKET_OPTION *AppendList[],
                                            EFI_DHCP4_PACKET **NewPacket);
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_TRANSMIT_RECEIVE)(EFI_DHCP4_PROTOCOL *This,
                                                       EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token);
// The options of Packet as pointers into the packet itself, pad and end
// excluded. *OptionCount is the room in PacketOptionList on entry and the
// number of options on return; EFI_BUFFER_TOO_SMALL when they did not fit (or
// the list is null).
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_PARSE)(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet,
                                            UINT32 *OptionCount,
                                            EFI_DHCP4_PACKET_OPTION *PacketOptionList[]);

struct EFI_DHCP4_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_DHCP4_PROTOCOL_GUID;
  EFI_DHCP4_GET_MODE_DATA GetModeData;
  EFI_DHCP4_CONFIGURE Configure;
  EFI_DHCP4_START Start;
  EFI_DHCP4_RENEW_REBIND RenewRebind;
  EFI_DHCP4_RELEASE Release;
  EFI_DHCP4_STOP Stop;
  EFI_DHCP4_BUILD Build;
  EFI_DHCP4_TRANSMIT_RECEIVE TransmitReceive;
  EFI_DHCP4_PARSE Parse;
};
static_assert(sizeof(EFI_DHCP4_PROTOCOL) == 72);
static_assert(offsetof(EFI_DHCP4_PROTOCOL, Configure) == 8 &&
              offsetof(EFI_DHCP4_PROTOCOL, Start) == 16 &&
              offsetof(EFI_DHCP4_PROTOCOL, RenewRebind) == 24 &&
              offsetof(EFI_DHCP4_PROTOCOL, Release) == 32 &&
              offsetof(EFI_DHCP4_PROTOCOL, Stop) == 40 &&
              offsetof(EFI_DHCP4_PROTOCOL, Build) == 48 &&
              offsetof(EFI_DHCP4_PROTOCOL, TransmitReceive) == 56 &&
              offsetof(EFI_DHCP4_PROTOCOL, Parse) == 64);
