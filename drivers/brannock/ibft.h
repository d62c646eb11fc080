// The iSCSI Boot Firmware Table ("iBFT"): what an operating system that boots
// from one of our disks needs to log in again by itself, handed over through
// the ACPI table service. The table is rebuilt whole from every started
// controller and replaces the one installed before.
#pragma once

#include "drivers/brannock/session.h"
#include "uefi/acpi.h"
#include "uefi/types.h"

inline constexpr UINT32 IBFT_SIGNATURE = AcpiSignature('i', 'B', 'F', 'T');
inline constexpr UINT8 IBFT_REVISION = 1;
// The table proper; its structures grow up from the header, its strings down
// from the end.
inline constexpr UINTN IBFT_TABLE_LENGTH = 2048;
// What the table is built in.
inline constexpr UINTN IBFT_BUFFER_SIZE = 4096;

inline constexpr UINT8 IBFT_STRUCTURE_CONTROL = 1;
inline constexpr UINT8 IBFT_STRUCTURE_INITIATOR = 2;
inline constexpr UINT8 IBFT_STRUCTURE_NIC = 3;
inline constexpr UINT8 IBFT_STRUCTURE_TARGET = 4;
inline constexpr UINT8 IBFT_STRUCTURE_VERSION = 1;

inline constexpr UINT8 IBFT_FLAG_BLOCK_VALID = 0x01;
inline constexpr UINT8 IBFT_FLAG_FIRMWARE_BOOT_SELECTED = 0x02;
inline constexpr UINT8 IBFT_FLAG_GLOBAL = 0x04;  // NIC: the address is not link-local

inline constexpr UINT8 IBFT_ORIGIN_MANUAL = 1;
inline constexpr UINT8 IBFT_ORIGIN_DHCP = 3;

#pragma pack(push, 1)

// The ACPI header, then 12 reserved bytes.
struct IBFT_TABLE_HEADER {
  EFI_ACPI_DESCRIPTION_HEADER Header;
  UINT8 Reserved[12];
};
static_assert(sizeof(IBFT_TABLE_HEADER) == 48);

// How every structure after the table header begins.
struct IBFT_STRUCTURE_HEADER {
  UINT8 StructureId;
  UINT8 Version;
  UINT16 Length;
  UINT8 Index;
  UINT8 Flags;
};
static_assert(sizeof(IBFT_STRUCTURE_HEADER) == 6);

// One NIC and target pair in the control structure.
struct IBFT_CONTROL_PAIR {
  UINT16 NicOffset;
  UINT16 TargetOffset;
};

// Offsets of every other structure, from the start of the table. Its length
// covers as many pairs as there are controllers, but never fewer than two.
struct IBFT_CONTROL {
  IBFT_STRUCTURE_HEADER Header;
  UINT16 Extensions;
  UINT16 InitiatorOffset;
  IBFT_CONTROL_PAIR Pairs[];
};
static_assert(sizeof(IBFT_CONTROL) == 10 && offsetof(IBFT_CONTROL, InitiatorOffset) == 8);

// Addresses are IPv6, IPv4 ones mapped (::ffff:a.b.c.d).
struct IBFT_INITIATOR {
  IBFT_STRUCTURE_HEADER Header;
  UINT8 IsnsServer[16];
  UINT8 SlpServer[16];
  UINT8 PrimaryRadiusServer[16];
  UINT8 SecondaryRadiusServer[16];
  UINT16 NameLength;  // without the NUL
  UINT16 NameOffset;
};
static_assert(sizeof(IBFT_INITIATOR) == 74 && offsetof(IBFT_INITIATOR, NameLength) == 70);

struct IBFT_NIC {
  IBFT_STRUCTURE_HEADER Header;
  UINT8 IpAddress[16];
  UINT8 SubnetMaskPrefix;
  UINT8 Origin;
  UINT8 Gateway[16];
  UINT8 PrimaryDns[16];
  UINT8 SecondaryDns[16];
  UINT8 DhcpServer[16];
  UINT16 VlanId;
  UINT8 Mac[6];
  UINT16 PciLocation;  // bus << 8 | device << 3 | function
  UINT16 HostNameLength;
  UINT16 HostNameOffset;
};
static_assert(sizeof(IBFT_NIC) == 102);
static_assert(offsetof(IBFT_NIC, IpAddress) == 6 && offsetof(IBFT_NIC, SubnetMaskPrefix) == 22 &&
              offsetof(IBFT_NIC, Origin) == 23 && offsetof(IBFT_NIC, Gateway) == 24 &&
              offsetof(IBFT_NIC, PrimaryDns) == 40 && offsetof(IBFT_NIC, SecondaryDns) == 56 &&
              offsetof(IBFT_NIC, DhcpServer) == 72 && offsetof(IBFT_NIC, VlanId) == 88 &&
              offsetof(IBFT_NIC, Mac) == 90 && offsetof(IBFT_NIC, PciLocation) == 96 &&
              offsetof(IBFT_NIC, HostNameLength) == 98);

// A string in the heap: its length without the NUL, and its offset.
struct IBFT_STRING {
  UINT16 Length;
  UINT16 Offset;
};

struct IBFT_TARGET {
  IBFT_STRUCTURE_HEADER Header;
  UINT8 IpAddress[16];
  UINT16 Port;
  UINT8 Lun[8];
  UINT8 ChapType;
  UINT8 NicIndex;
  IBFT_STRING Name;
  IBFT_STRING ChapName;
  IBFT_STRING ChapSecret;
  IBFT_STRING ReverseChapName;
  IBFT_STRING ReverseChapSecret;
};
static_assert(sizeof(IBFT_TARGET) == 54);
static_assert(offsetof(IBFT_TARGET, IpAddress) == 6 && offsetof(IBFT_TARGET, Port) == 22 &&
              offsetof(IBFT_TARGET, Lun) == 24 && offsetof(IBFT_TARGET, ChapType) == 32 &&
              offsetof(IBFT_TARGET, NicIndex) == 33 && offsetof(IBFT_TARGET, Name) == 34 &&
              offsetof(IBFT_TARGET, ChapName) == 38 && offsetof(IBFT_TARGET, ChapSecret) == 42 &&
              offsetof(IBFT_TARGET, ReverseChapName) == 46 &&
              offsetof(IBFT_TARGET, ReverseChapSecret) == 50);

#pragma pack(pop)

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------

constexpr UINTN IbftAlign8(UINTN Value) {
  return (Value + 7) & ~(UINTN)7;
}

constexpr UINTN IbftControlLength(UINTN Count) {
  return Count <= 2 ? 18 : 4 * Count + 10;
}

constexpr UINTN IbftInitiatorOffset(UINTN Count) {
  return sizeof(IBFT_TABLE_HEADER) + IbftAlign8(IbftControlLength(Count));
}

// Each NIC structure is followed by its target; the pairs follow the initiator.
inline constexpr UINTN IBFT_PAIR_STRIDE =
    IbftAlign8(sizeof(IBFT_NIC)) + IbftAlign8(sizeof(IBFT_TARGET));

constexpr UINTN IbftNicOffset(UINTN Count, UINTN Index) {
  return IbftInitiatorOffset(Count) + IbftAlign8(sizeof(IBFT_INITIATOR)) + IBFT_PAIR_STRIDE * Index;
}

constexpr UINTN IbftTargetOffset(UINTN Count, UINTN Index) {
  return IbftNicOffset(Count, Index) + IbftAlign8(sizeof(IBFT_NIC));
}

// Where the structures of a table with Count controllers end.
constexpr UINTN IbftStructuresEnd(UINTN Count) {
  return Count == 0 ? IbftInitiatorOffset(0) + sizeof(IBFT_INITIATOR)
                    : IbftTargetOffset(Count, Count - 1) + sizeof(IBFT_TARGET);
}

// The most controllers the table can ever hold: every string empty, so that
// the initiator name and each target name take one byte (their NUL).
constexpr UINTN IbftMaxControllers() {
  UINTN Count = 0;
  while (IbftStructuresEnd(Count + 1) <= IBFT_TABLE_LENGTH - 1 - (Count + 1)) {
    Count++;
  }
  return Count;
}
inline constexpr UINTN IBFT_MAX_CONTROLLERS = IbftMaxControllers();
static_assert(IBFT_MAX_CONTROLLERS == 11);

// ---------------------------------------------------------------------------
// Building and publishing
// ---------------------------------------------------------------------------

// One controller whose login was attempted, as the table describes it.
struct IBFT_CONTROLLER {
  const ISCSI_SESSION_CONTEXT *Session;  // settings, DHCP addresses, CHAP settings
  UINT8 Mac[6];                          // the first 6 bytes of its address
  UINT16 VlanId;
  UINT16 PciLocation;
  // The session is logged in: the firmware boots from it. Its NIC and target
  // are then marked boot selected, and so is the initiator when any is.
  BOOLEAN BootSelected;
};

// Builds the table into Table (IBFT_TABLE_LENGTH bytes, zero-filled by the
// caller), checksum included. The OEM fields come from Root (the RSDT).
// InitiatorNameSize is the size of InitiatorName as it was read, NUL included
// (0: never read, an empty name). Controllers are described in order for as
// long as their structures and strings fit beside each other; the rest are
// left out. Returns how many are described.
UINTN BootFirmwareTableBuild(UINT8 *Table, const EFI_ACPI_DESCRIPTION_HEADER *Root,
                             const CHAR8 *InitiatorName, UINTN InitiatorNameSize,
                             const IBFT_CONTROLLER *Controllers, UINTN Count);

// The PCI location of the function a controller sits on, as the NIC structure
// records it; 0 when it cannot be found.
UINT16 NicPciLocation(EFI_HANDLE Controller);

// Removes the table installed before and installs one that describes every
// started controller whose login was attempted (a port left unconfigured or
// disabled is not one the firmware boots from), ordered by PCI location, MAC
// address and VLAN, so that a port comes before its VLANs whatever order they
// were started in; with none, no table remains. Failures are silent: without the
// ACPI table service or an RSDP nothing changes, and a table that cannot be
// removed stays.
VOID BootFirmwareTablePublish();
