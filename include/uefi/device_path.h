// The device path protocol: a packed sequence of variable-length nodes.
#pragma once

#include "uefi/types.h"

// Gives the byte layout of a UEFI device path, so that code can lay a struct over raw path bytes.
// A reader takes Type and SubType from this four-byte header to choose the packed record below,
// then adds Length to the node's address to reach the next node, until it meets one of type 0x7F.
// The header holds bytes alone and so needs no alignment, which matters because a node of odd
// size, such as the 37-byte MAC one, puts its successor at an odd address. The assertions pin
// sizes and offsets, since paths pass between firmware, drivers and loaders built separately.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];  // little-endian, unaligned, counts this header
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID = {
    0xBC62157E, 0x3E33, 0x4FEC, {0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF}};

// Node types and the sub-types this system builds or reads.
inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
// A sub-type means something only together with its type: 0x01 is PCI under the hardware type, the
// ACPI node under 0x02 and a hard drive under 0x04. Compare both bytes before casting a node.
inline constexpr UINT8 HW_PCI_DP = 0x01;
inline constexpr UINT8 HW_MEMMAP_DP = 0x03;
inline constexpr UINT8 HW_VENDOR_DP = 0x04;
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 ACPI_DP = 0x01;
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MSG_USB_DP = 0x05;
inline constexpr UINT8 MSG_MAC_ADDR_DP = 0x0B;
inline constexpr UINT8 MSG_IPv4_DP = 0x0C;
inline constexpr UINT8 MSG_IPv6_DP = 0x0D;
inline constexpr UINT8 MSG_USB_CLASS_DP = 0x0F;
inline constexpr UINT8 MSG_USB_WWID_DP = 0x10;
inline constexpr UINT8 MSG_VLAN_DP = 0x14;
inline constexpr UINT8 MSG_ISCSI_DP = 0x13;
inline constexpr UINT8 MSG_URI_DP = 0x18;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
inline constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
// This sub-type closes one instance of a multi-instance path and another instance follows it; 0xFF
// closes the whole path. A walk that must cover the entire path therefore has to test the sub-type
// as well as type 0x7F.
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
inline constexpr UINT16 END_DEVICE_PATH_LENGTH = 4;

// A compressed EISA identifier as ACPI nodes carry it: "PNP0A03" is
// EISA_PNP_ID(0x0A03).
constexpr UINT32 EISA_PNP_ID(UINT32 Product) {
  // The low half is "PNP" packed as three five-bit letters: 16, 14, 16 gives 0x41D0. The product
  // number goes into the high half, so 0x0A03 becomes 0x0A0341D0. Bits of Product above the low 16
  // are shifted out.
  return (Product << 16) | 0x41D0;
}

// Hard-drive node: partition formats and signature kinds.
inline constexpr UINT8 MBR_TYPE_PCAT = 0x01;
inline constexpr UINT8 MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02;
inline constexpr UINT8 NO_DISK_SIGNATURE = 0x00;
// SignatureType says how to read the 16 signature bytes: an MBR disk signature fills just the
// first four, a partition GUID fills them all. MBRType is separate and names the partition table
// format.
inline constexpr UINT8 SIGNATURE_TYPE_MBR = 0x01;
inline constexpr UINT8 SIGNATURE_TYPE_GUID = 0x02;

#pragma pack(push, 1)
struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Function comes before Device, the reverse of the usual device/function notation, so an
  // initializer for device 0x1F function 2 lists 2 first.
  UINT8 Function;
  UINT8 Device;
};
static_assert(sizeof(PCI_DEVICE_PATH) == 6);

struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  // Tells apart several devices that share one HID, such as two root bridges.
  UINT32 UID;
};
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);

struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

struct MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The address field is 32 bytes wide whatever the hardware uses: 4 + 32 + 1 makes the 37 bytes.
  // An Ethernet address occupies the first six.
  EFI_MAC_ADDRESS MacAddress;
  UINT8 IfType;
};
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37);

struct IPv4_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv4_ADDRESS LocalIpAddress;
  EFI_IPv4_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  BOOLEAN StaticIpAddress;
  // The single byte before this field puts both remaining addresses at odd offsets, 19 and 23,
  // which only packing allows. Check that the node's Length reaches 27 before reading them.
  EFI_IPv4_ADDRESS GatewayIpAddress;
  EFI_IPv4_ADDRESS SubnetMask;
};
static_assert(sizeof(IPv4_DEVICE_PATH) == 27);
static_assert(offsetof(IPv4_DEVICE_PATH, RemoteIpAddress) == 8 &&
              offsetof(IPv4_DEVICE_PATH, LocalPort) == 12 &&
              offsetof(IPv4_DEVICE_PATH, RemotePort) == 14 &&
              offsetof(IPv4_DEVICE_PATH, Protocol) == 16 &&
              offsetof(IPv4_DEVICE_PATH, StaticIpAddress) == 18 &&
              offsetof(IPv4_DEVICE_PATH, GatewayIpAddress) == 19 &&
              offsetof(IPv4_DEVICE_PATH, SubnetMask) == 23);

struct IPv6_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv6_ADDRESS LocalIpAddress;
  EFI_IPv6_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  UINT8 IpAddressOrigin;
  // A prefix length stands where the IPv4 node has a subnet mask, and the two records share
  // offsets only up to LocalIpAddress, so they can't be read through one another.
  UINT8 PrefixLength;
  EFI_IPv6_ADDRESS GatewayIpAddress;
};
static_assert(sizeof(IPv6_DEVICE_PATH) == 60);

struct USB_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
};
static_assert(sizeof(USB_DEVICE_PATH) == 6);

struct USB_CLASS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
};
static_assert(sizeof(USB_CLASS_DEVICE_PATH) == 11);
static_assert(offsetof(USB_CLASS_DEVICE_PATH, ProductId) == 6 &&
              offsetof(USB_CLASS_DEVICE_PATH, DeviceClass) == 8 &&
              offsetof(USB_CLASS_DEVICE_PATH, DeviceProtocol) == 10);

// The serial number (UTF-16, not terminated) fills the rest of the node.
struct USB_WWID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 InterfaceNumber;
  UINT16 VendorId;
  // The serial number starts right behind this field, at offset 10. Its character count comes from
  // the node: a Length of 26 leaves 16 bytes, which is 8 characters.
  UINT16 ProductId;
};
static_assert(sizeof(USB_WWID_DEVICE_PATH) == 10);
static_assert(offsetof(USB_WWID_DEVICE_PATH, VendorId) == 6 &&
              offsetof(USB_WWID_DEVICE_PATH, ProductId) == 8);

struct HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  UINT64 PartitionStart;  // in blocks of the disk
  UINT64 PartitionSize;
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
};
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionStart) == 8 &&
              offsetof(HARDDRIVE_DEVICE_PATH, Signature) == 24 &&
              offsetof(HARDDRIVE_DEVICE_PATH, MBRType) == 40 &&
              offsetof(HARDDRIVE_DEVICE_PATH, SignatureType) == 41);

struct VLAN_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VlanId;
};
static_assert(sizeof(VLAN_DEVICE_PATH) == 6);

struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The array stands for a name of any length, so sizes start from offset 4, not from sizeof,
  // which already counts one character. "a.efi" takes 6 characters with its terminator, 12 bytes,
  // and gives a Length of 16.
  CHAR16 PathName[1];  // terminated, fills the rest of the node
};
static_assert(offsetof(FILEPATH_DEVICE_PATH, PathName) == 4);

struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
};
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);

struct MEDIA_FW_VOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
};
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20);

struct MEMMAP_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
};
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24);
#pragma pack(pop)
