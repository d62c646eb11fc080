// What the initiator keeps per port in UEFI variables, the list of known ports,
// and the small text conversions that the driver, the form, the DHCP root-path
// parser and CHAP share.
#pragma once

#include "uefi/protocol/iscsi_initiator_name.h"
#include "uefi/types.h"

// ---------------------------------------------------------------------------
// Stored records
// ---------------------------------------------------------------------------

// Every variable below: non-volatile, boot-service access; deleted by writing
// it with size 0.
inline constexpr UINT32 ISCSI_VARIABLE_ATTRIBUTES = 0x00000003;

// Vendor of the per-port session settings.
inline constexpr const EFI_GUID &ISCSI_SESSION_SETTINGS_GUID =
    EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID;
// Vendor of the per-port CHAP settings.
inline constexpr EFI_GUID ISCSI_CHAP_STORE_GUID = {
    0x786EC0AC, 0x65AE, 0x4D1B, {0xB1, 0x37, 0x0D, 0x11, 0x0A, 0x48, 0x37, 0x97}};
// Vendor of "iSCSIDeviceList"; also the form set and varstore of the form.
inline constexpr EFI_GUID ISCSI_SETUP_GUID = {
    0x6456ED61, 0x3579, 0x41C9, {0x8A, 0x26, 0x0A, 0x0B, 0xD6, 0x2B, 0x78, 0xFC}};

inline constexpr CHAR16 ISCSI_DEVICE_LIST_NAME[] = u"iSCSIDeviceList";

inline constexpr UINT16 ISCSI_DEFAULT_TARGET_PORT = 3260;
// An iSCSI name of at most 223 characters and its terminator.
inline constexpr UINTN ISCSI_NAME_SIZE = 224;
inline constexpr UINTN ISCSI_CHAP_NAME_SIZE = 127;
inline constexpr UINTN ISCSI_CHAP_SECRET_SIZE = 17;
inline constexpr UINTN ISCSI_LUN_SIZE = 8;
inline constexpr UINTN ISCSI_ISID_SIZE = 6;

#pragma pack(push, 1)

// Variable named by the port's MAC text, vendor ISCSI_SESSION_SETTINGS_GUID.
struct ISCSI_SESSION_SETTINGS {
  UINT8 IscsiEnabled;
  UINT8 DhcpEnabled;  // initiator address, mask and gateway from DHCP
  EFI_IPv4_ADDRESS InitiatorAddress;
  EFI_IPv4_ADDRESS InitiatorSubnetMask;
  EFI_IPv4_ADDRESS InitiatorGateway;  // 0.0.0.0: none
  UINT8 TargetFromDhcp;               // target address, port, LUN and name from the root path
  CHAR8 TargetName[ISCSI_NAME_SIZE];
  EFI_IPv4_ADDRESS TargetIpAddress;
  UINT16 TargetPort;
  UINT8 BootLun[ISCSI_LUN_SIZE];
  UINT8 Isid[ISCSI_ISID_SIZE];  // OUI format
};
static_assert(sizeof(ISCSI_SESSION_SETTINGS) == 259);
static_assert(offsetof(ISCSI_SESSION_SETTINGS, DhcpEnabled) == 1 &&
              offsetof(ISCSI_SESSION_SETTINGS, InitiatorAddress) == 2 &&
              offsetof(ISCSI_SESSION_SETTINGS, InitiatorSubnetMask) == 6 &&
              offsetof(ISCSI_SESSION_SETTINGS, InitiatorGateway) == 10 &&
              offsetof(ISCSI_SESSION_SETTINGS, TargetFromDhcp) == 14 &&
              offsetof(ISCSI_SESSION_SETTINGS, TargetName) == 15 &&
              offsetof(ISCSI_SESSION_SETTINGS, TargetIpAddress) == 239 &&
              offsetof(ISCSI_SESSION_SETTINGS, TargetPort) == 243 &&
              offsetof(ISCSI_SESSION_SETTINGS, BootLun) == 245 &&
              offsetof(ISCSI_SESSION_SETTINGS, Isid) == 253);

inline constexpr UINT8 ISCSI_CHAP_NONE = 0;
inline constexpr UINT8 ISCSI_CHAP_UNI = 1;
inline constexpr UINT8 ISCSI_CHAP_MUTUAL = 2;

// Variable named by the port's MAC text, vendor ISCSI_CHAP_STORE_GUID. The
// texts are NUL-terminated ASCII.
struct ISCSI_CHAP_SETTINGS {
  UINT8 ChapType;  // ISCSI_CHAP_NONE, _UNI or _MUTUAL
  CHAR8 ChapName[ISCSI_CHAP_NAME_SIZE];
  CHAR8 ChapSecret[ISCSI_CHAP_SECRET_SIZE];
  CHAR8 ReverseChapName[ISCSI_CHAP_NAME_SIZE];
  CHAR8 ReverseChapSecret[ISCSI_CHAP_SECRET_SIZE];
};
static_assert(sizeof(ISCSI_CHAP_SETTINGS) == 289);
static_assert(offsetof(ISCSI_CHAP_SETTINGS, ChapName) == 1 &&
              offsetof(ISCSI_CHAP_SETTINGS, ChapSecret) == 128 &&
              offsetof(ISCSI_CHAP_SETTINGS, ReverseChapName) == 145 &&
              offsetof(ISCSI_CHAP_SETTINGS, ReverseChapSecret) == 272);

// One known port in "iSCSIDeviceList".
struct ISCSI_DEVICE_LIST_ENTRY {
  UINT8 MacAddress[32];  // only the first MacLength bytes mean anything
  UINT8 MacLength;
  UINT16 VlanId;  // 0: none
};
static_assert(sizeof(ISCSI_DEVICE_LIST_ENTRY) == 35);
static_assert(offsetof(ISCSI_DEVICE_LIST_ENTRY, MacLength) == 32 &&
              offsetof(ISCSI_DEVICE_LIST_ENTRY, VlanId) == 33);

// "iSCSIDeviceList", vendor ISCSI_SETUP_GUID.
struct ISCSI_DEVICE_LIST {
  UINT8 DeviceCount;
  ISCSI_DEVICE_LIST_ENTRY Devices[];
};
static_assert(offsetof(ISCSI_DEVICE_LIST, Devices) == 1);

#pragma pack(pop)

// The ISID of a port without stored settings: the first 6 bytes of its MAC
// address (zeros past a shorter one) with the top two bits of the first byte
// cleared, which makes it an OUI-format ISID.
VOID IsidFromMac(const UINT8 *Mac, UINTN MacLength, UINT8 *Isid);

// ---------------------------------------------------------------------------
// Port list
// ---------------------------------------------------------------------------

// Brings "iSCSIDeviceList" up to date with the ports present now, in handle
// order, and deletes both variables of every listed port that is gone. Run once
// per boot, by the form's first access.
VOID PortListRefresh();

// ---------------------------------------------------------------------------
// Text conversions
// ---------------------------------------------------------------------------

// Units MacToText needs for an address of Length bytes, terminator included.
constexpr UINTN MacTextLength(UINTN Length) {
  return 3 * Length + 5;
}

// The name of a port's variables: the address bytes as upper-case hexadecimal
// pairs joined by "-", then, for a VLAN other than 0, a backslash and the VLAN
// id as four lower-case hexadecimal digits (00-11-22-AA-BB-CC\0064 on VLAN
// 100). Text holds MacTextLength(Length) units.
VOID MacToText(const UINT8 *Mac, UINTN Length, UINT16 VlanId, CHAR16 *Text);

// Dotted-decimal IPv4 address. Empty components count as 0 and one "." may
// follow the fourth. EFI_INVALID_PARAMETER, with Address unchanged, for fewer
// or more than four components, a component above 255 or any other character.
[[nodiscard]] EFI_STATUS Ipv4FromText(const CHAR8 *Text, EFI_IPv4_ADDRESS *Address);

inline constexpr UINTN IPV4_TEXT_LENGTH = 16;
// "%d.%d.%d.%d" into IPV4_TEXT_LENGTH units.
VOID Ipv4ToText(const EFI_IPv4_ADDRESS *Address, CHAR16 *Text);

// The prefix length of a contiguous mask (255.255.255.0 gives 24); 0 for a
// mask whose one-bits are not contiguous from the top.
UINT8 SubnetPrefixLength(const EFI_IPv4_ADDRESS *Mask);

// Up to four groups of at most four hexadecimal digits joined by "-", each
// stored big-endian in two bytes; absent groups are 0, the empty text is LUN 0.
// EFI_INVALID_PARAMETER, with Lun unchanged, for a fifth digit in a group, a
// "-" that follows no digit of its group, a fourth "-" or any other character.
[[nodiscard]] EFI_STATUS LunFromText(const CHAR8 *Text, UINT8 *Lun);

// Longest text LunToText writes, terminator included.
inline constexpr UINTN LUN_TEXT_LENGTH = 20;
// Groups without leading zeros ("0" for a zero group) joined by "-", with
// trailing "-0" groups dropped: 00 05 00 .. gives "5", 00 00 00 05 .. "0-5".
VOID LunToText(const UINT8 *Lun, CHAR16 *Text);

// Each byte, taken as signed, becomes one unit (0x80-0xFF become
// 0xFF80-0xFFFF); the terminator is copied too.
VOID AsciiToUcs2(const CHAR8 *Source, CHAR16 *Destination);
// Each unit's low 8 bits; the terminator is copied too.
VOID Ucs2ToAscii(const CHAR16 *Source, CHAR8 *Destination);

// Bytes HexSize needs for Count bytes: "0x", two digits each, NUL.
constexpr UINT64 HexTextSize(UINT64 Count) {
  return 2 * Count + 3;
}

// Count bytes as "0x" and two upper-case hexadecimal digits each. The size
// needed is written to *HexSize whenever HexSize is not null;
// EFI_BUFFER_TOO_SMALL when the given size is less. EFI_INVALID_PARAMETER for a
// null pointer, a count of 0 or a count whose text would pass 4 GiB.
[[nodiscard]] EFI_STATUS BinToHex(const UINT8 *Bin, UINT32 Count, CHAR8 *Hex, UINT32 *HexSize);

// Hexadecimal text (an optional "0x" or "0X", then digits up to the end or the
// first other character) into bytes: pairs of digits from the left, a last
// single digit as a byte of its own value ("0x123" gives 12 03). *Count is the
// room in Bin on entry and the bytes written on return. A text that needs
// more room writes nothing, sets *Count to the bytes needed and returns
// EFI_BUFFER_TOO_SMALL. EFI_INVALID_PARAMETER for a null pointer.
[[nodiscard]] EFI_STATUS HexToBin(UINT8 *Bin, UINT32 *Count, const CHAR8 *Hex);

// Random bytes for CHAP identifiers and challenges: from the platform's
// EFI_RNG_PROTOCOL when there is one that answers, otherwise from the clock
// (a fresh clock seed per byte, which is all a platform without one offers).
VOID RandomFill(UINT8 *Buffer, UINTN Length);
