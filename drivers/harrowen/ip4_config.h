// Harrowen's records: the per-interface instance that carries the IPv4
// configuration protocol, the stored IPv4 record of an interface, and the
// operations the driver's pieces share.
#pragma once

#include "support/image_frame.h"
#include "support/primitives.h"
#include "uefi/protocol/deferred_call.h"
#include "uefi/protocol/dhcp4.h"
#include "uefi/protocol/hii_config_access.h"
#include "uefi/protocol/ip4_config.h"
#include "uefi/protocol/managed_network.h"
#include "uefi/uefi.h"

// ---------------------------------------------------------------------------
// The stored record
// ---------------------------------------------------------------------------

// {D8944553-C4DD-41F4-9B30-E1397CFB267B}: vendor GUID of the interfaces'
// variables, and of the record's varstore in configuration strings.
inline constexpr EFI_GUID NIC_IP4_RECORD_GUID = {
    0xD8944553, 0xC4DD, 0x41F4, {0x9B, 0x30, 0xE1, 0x39, 0x7C, 0xFB, 0x26, 0x7B}};

// What an interface is: the head of its record.
struct NIC_IDENTITY {
  UINT16 IfType;  // of the interface's simple network mode
  UINT8 AddressSize;
  UINT8 Address[32];  // bytes beyond AddressSize are 0
  UINT8 Reserved;
};
static_assert(sizeof(NIC_IDENTITY) == 36);
static_assert(offsetof(NIC_IDENTITY, AddressSize) == 2 && offsetof(NIC_IDENTITY, Address) == 3 &&
              offsetof(NIC_IDENTITY, Reserved) == 35);

inline constexpr UINT32 RECORD_ORIGIN_DHCP = 0;
inline constexpr UINT32 RECORD_ORIGIN_STATIC = 1;

// Stored byte for byte as the interface's variable; its routes follow it at
// offset 72. In memory IpConfig.RouteTable points at them (null without any).
struct NIC_IP4_RECORD {
  NIC_IDENTITY Identity;
  UINT32 Origin;
  BOOLEAN Keep;  // survives the next start of the driver on the interface
  UINT8 Reserved[7];
  EFI_IP4_IPCONFIG_DATA IpConfig;
};
static_assert(sizeof(NIC_IP4_RECORD) == 72);
static_assert(offsetof(NIC_IP4_RECORD, Origin) == 36 && offsetof(NIC_IP4_RECORD, Keep) == 40 &&
              offsetof(NIC_IP4_RECORD, IpConfig) == 48 &&
              offsetof(NIC_IP4_RECORD, IpConfig.RouteTableSize) == 56 &&
              offsetof(NIC_IP4_RECORD, IpConfig.RouteTable) == 64);

// The record's image in configuration strings holds this many routes.
inline constexpr UINT32 RECORD_MAX_ROUTES = 16;
inline constexpr UINTN RECORD_BLOCK_SIZE =
    sizeof(NIC_IP4_RECORD) + RECORD_MAX_ROUTES * sizeof(EFI_IP4_ROUTE_TABLE);
static_assert(RECORD_BLOCK_SIZE == 264);

// Bytes of a record with RouteCount routes.
constexpr UINTN RecordSizeFor(UINT64 RouteCount) {
  return sizeof(NIC_IP4_RECORD) + RouteCount * sizeof(EFI_IP4_ROUTE_TABLE);
}
inline UINTN RecordSize(const NIC_IP4_RECORD *Record) {
  return RecordSizeFor(Record->IpConfig.RouteTableSize);
}
inline EFI_IP4_ROUTE_TABLE *RecordRoutes(NIC_IP4_RECORD *Record) {
  return reinterpret_cast<EFI_IP4_ROUTE_TABLE *>(Record + 1);
}
inline const EFI_IP4_ROUTE_TABLE *RecordRoutes(const NIC_IP4_RECORD *Record) {
  return reinterpret_cast<const EFI_IP4_ROUTE_TABLE *>(Record + 1);
}

// ---------------------------------------------------------------------------
// The instance
// ---------------------------------------------------------------------------

inline constexpr UINT32 IP4_CONFIG_PORT_SIGNATURE = 0x43345049;  // "IP4C"

inline constexpr UINTN CONFIG_IDLE = 0;
inline constexpr UINTN CONFIG_ACQUIRING = 1;
inline constexpr UINTN CONFIG_FINISHED = 2;

// The address form of the form's answers, as last validated or applied.
struct IP4_FORM_CACHE {
  UINT8 Enabled;
  UINT8 UseDhcp;
  EFI_IPv4_ADDRESS Address;
  EFI_IPv4_ADDRESS Mask;
  EFI_IPv4_ADDRESS Gateway;
};
static_assert(sizeof(IP4_FORM_CACHE) == 14);

struct IP4_CONFIG_PORT {
  UINT32 Signature;
  LIST_LINK Link;                               // in the binding's list of started interfaces
  EFI_HANDLE Controller;                        // carries the managed network service binding
  EFI_HANDLE Image;                             // this driver's binding handle
  EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath;   // the controller's, not owned
  EFI_IP4_CONFIG_PROTOCOL Ip4Config;            // installed on Controller
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;  // on HiiChildHandle, with the form
  EFI_HANDLE HiiChildHandle;
  EFI_DEVICE_PATH_PROTOCOL *HiiDevicePath;
  EFI_HII_HANDLE HiiHandle;
  IP4_FORM_CACHE FormCache;
  UINTN State;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;  // the driver's child, for the link state
  EFI_HANDLE MnpHandle;
  EFI_EVENT DoneEvent;  // the consumer's, not owned; null while idle
  EFI_EVENT ReconfigEvent;
  EFI_STATUS Result;  // what GetData returns once finished
  NIC_IDENTITY Identity;
  CHAR16 *MacString;          // names the interface's variable
  NIC_IP4_RECORD *Current;    // the record in force, or null
  EFI_DHCP4_PROTOCOL *Dhcp4;  // while an exchange runs
  EFI_HANDLE Dhcp4Handle;
  EFI_EVENT DhcpEvent;
  EFI_EVENT MediaTimer;  // runs OnMediaPoll while the record is of DHCP origin
  BOOLEAN MediaPresent;  // as last seen
  BOOLEAN SkipNextStart;
};

// A new instance: zero but for these.
inline constexpr IP4_CONFIG_PORT IP4_CONFIG_PORT_TEMPLATE = {
    .Signature = IP4_CONFIG_PORT_SIGNATURE, .Result = EFI_NOT_READY, .MediaPresent = TRUE};

// The instance whose Ip4Config is This, null when This is not one of this
// driver's interfaces.
IP4_CONFIG_PORT *InstanceOfIp4Config(EFI_IP4_CONFIG_PROTOCOL *This);

// ---------------------------------------------------------------------------
// The protocol and its DHCP exchange
// ---------------------------------------------------------------------------

// Raises the level to TPL_CALLBACK for a scope: the level of the link watch and
// of the exchange's completion, which then cannot run into what the scope does.
class CALLBACK_LEVEL {
 public:
  CALLBACK_LEVEL() : Old_(gBS->RaiseTPL(TPL_CALLBACK)) {}
  ~CALLBACK_LEVEL() { gBS->RestoreTPL(Old_); }
  CALLBACK_LEVEL(const CALLBACK_LEVEL &) = delete;
  CALLBACK_LEVEL &operator=(const CALLBACK_LEVEL &) = delete;

 private:
  EFI_TPL Old_;
};

// Start, Stop and GetData of the protocol, as a template for new instances.
extern const EFI_IP4_CONFIG_PROTOCOL gIp4ConfigProtocolTemplate;

// {0CA6824E-989A-11E3-84F9-4767262D11E1}: vendor of the "Hostname" variable,
// sent as DHCP option 12.
inline constexpr EFI_GUID HOST_NAME_VENDOR_GUID = {
    0x0CA6824E, 0x989A, 0x11E3, {0x84, 0xF9, 0x47, 0x67, 0x26, 0x2D, 0x11, 0xE1}};

// Timer notification: tells the consumer to restart when the link comes back.
VOID EFIAPI OnMediaPoll(EFI_EVENT Event, VOID *Context);

// Takes the DHCP child away (stopped, closed, destroyed) and closes its event.
VOID ReleaseDhcpChild(IP4_CONFIG_PORT *Instance);
// Back to idle: no record, no consumer events, no DHCP child (at TPL_CALLBACK).
VOID ResetInstance(IP4_CONFIG_PORT *Instance);

// The deferred-call service, when the platform has one; located at load.
extern DEFERRED_CALL_PROTOCOL *gDeferredCall;
VOID DispatchDeferredCalls();
EFI_STATUS EFIAPI DeferredCallConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// ---------------------------------------------------------------------------
// The record and its variable
// ---------------------------------------------------------------------------

// The interface's variable in a new allocation of at least 72 bytes (what a
// shorter variable lacks reads as zeros); its stored size goes to *Size. The
// route table pointer is set only when the routes are all there. No other
// check. Null when there is no variable or no memory.
NIC_IP4_RECORD *ReadRecordRaw(IP4_CONFIG_PORT *Instance, UINTN *Size);
// The interface's record when it is valid; an invalid one is deleted.
NIC_IP4_RECORD *LoadRecord(IP4_CONFIG_PORT *Instance);
// Whether Size bytes at Record form a record that may be used: exactly 72 +
// 12 n bytes for its n routes, n at most 16, an address size of at most 32,
// Origin DHCP, or a static address, mask and gateways that fit together.
BOOLEAN RecordIsValid(const NIC_IP4_RECORD *Record, UINTN Size);
// Writes Record as the interface's variable (null deletes it) and, when
// Reconfigure is set, tells the consumer. EFI_INVALID_PARAMETER for an invalid
// record or one of another interface, EFI_ALREADY_STARTED while DHCP runs, the
// variable service's status otherwise (EFI_NOT_FOUND for deleting nothing).
[[nodiscard]] EFI_STATUS StoreRecord(IP4_CONFIG_PORT *Instance, NIC_IP4_RECORD *Record,
                                     BOOLEAN Reconfigure);
// The prefix length of a mask in host order, 33 for a mask that is not one.
UINTN MaskToPrefix(UINT32 Mask);
// Deletes the records of interfaces that are gone; the first call of the image
// only.
VOID PurgeOrphanRecords();

// Network order to a host-order value and back.
inline UINT32 Ip4ToHost(const EFI_IPv4_ADDRESS &Address) {
  return ((UINT32)Address.Addr[0] << 24) | ((UINT32)Address.Addr[1] << 16) |
         ((UINT32)Address.Addr[2] << 8) | Address.Addr[3];
}
inline EFI_IPv4_ADDRESS Ip4FromHost(UINT32 Value) {
  return {{(UINT8)(Value >> 24), (UINT8)(Value >> 16), (UINT8)(Value >> 8), (UINT8)Value}};
}
