// The iSCSI Boot Firmware Table: built from the sessions of the started
// controllers and handed to the ACPI table service.
#include "drivers/brannock/ibft.h"

#include "drivers/brannock/config_data.h"
#include "drivers/brannock/driver.h"
#include "drivers/brannock/driver_id.h"
#include "drivers/brannock/text_keys.h"
#include "support/debug_print.h"
#include "support/image_frame.h"
#include "support/network.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"
#include "uefi/config_tables.h"
#include "uefi/protocol/acpi_table.h"
#include "uefi/protocol/pci_io.h"

namespace {

// The one table this image has installed, if any.
constinit BOOLEAN mTableInstalled = FALSE;
constinit UINTN mTableKey = 0;
// The missing ACPI table protocol is told once, not at every start and stop.
constinit BOOLEAN mNoAcpiTold = FALSE;

// ---------------------------------------------------------------------------
// Strings of a controller
// ---------------------------------------------------------------------------

// The length of a text in a fixed field, which a stored record need not
// terminate: never more than the field holds besides a NUL. (Secrets are
// taken as the login takes them.)
UINTN FieldLength(const CHAR8 *Field, UINTN FieldSize) {
  UINTN Length = 0;
  while (Length + 1 < FieldSize && Field[Length] != 0) {
    Length++;
  }
  return Length;
}

// The CHAP type as the table knows it: anything but one-way or mutual is none.
UINT8 TableChapType(const ISCSI_CHAP_SETTINGS &Chap) {
  return Chap.ChapType == ISCSI_CHAP_UNI || Chap.ChapType == ISCSI_CHAP_MUTUAL ? Chap.ChapType
                                                                               : ISCSI_CHAP_NONE;
}

// The strings of one target, in the order they go into the heap; Count of
// them apply (the target name always, the CHAP ones by CHAP type).
struct TARGET_STRINGS {
  const CHAR8 *Text[5];
  UINTN Length[5];
  UINTN Count;
};

TARGET_STRINGS TargetStrings(const ISCSI_SESSION_CONTEXT &Session) {
  const ISCSI_SESSION_SETTINGS &Settings = Session.SessionSettings;
  const ISCSI_CHAP_SETTINGS &Chap = Session.AuthData.Config;
  TARGET_STRINGS Strings = {
      {Settings.TargetName, Chap.ChapName, Chap.ChapSecret, Chap.ReverseChapName,
       Chap.ReverseChapSecret},
      {FieldLength(Settings.TargetName, sizeof(Settings.TargetName)),
       FieldLength(Chap.ChapName, sizeof(Chap.ChapName)), ChapSecretLength(Chap.ChapSecret),
       FieldLength(Chap.ReverseChapName, sizeof(Chap.ReverseChapName)),
       ChapSecretLength(Chap.ReverseChapSecret)},
      1};
  UINT8 ChapType = TableChapType(Chap);
  if (ChapType == ISCSI_CHAP_UNI) {
    Strings.Count = 3;
  } else if (ChapType == ISCSI_CHAP_MUTUAL) {
    Strings.Count = 5;
  }
  return Strings;
}

// Heap bytes the strings take, each with its NUL.
UINTN HeapSize(const TARGET_STRINGS &Strings) {
  UINTN Size = 0;
  for (UINTN Index = 0; Index < Strings.Count; Index++) {
    Size += Strings.Length[Index] + 1;
  }
  return Size;
}

// ---------------------------------------------------------------------------
// Building the table
// ---------------------------------------------------------------------------

// The strings grow down from the end of the table.
struct HEAP {
  UINT8 *Table;
  UINTN Position;
};

// Copies Length bytes and a NUL below the heap's position and records them.
VOID HeapAdd(HEAP *Heap, const CHAR8 *Text, UINTN Length, IBFT_STRING *String) {
  Heap->Position -= Length + 1;
  MemMove(Heap->Table + Heap->Position, Text, Length);
  Heap->Table[Heap->Position + Length] = 0;
  String->Length = (UINT16)Length;
  String->Offset = (UINT16)Heap->Position;
}

VOID MappedAddress(const EFI_IPv4_ADDRESS &Address, UINT8 *Mapped) {
  MemZero(Mapped, 16);
  Mapped[10] = 0xFF;
  Mapped[11] = 0xFF;
  MemMove(Mapped + 12, Address.Addr, 4);
}

VOID StructureHeader(IBFT_STRUCTURE_HEADER *Header, UINT8 Id, UINTN Length, UINTN Index,
                     UINT8 Flags) {
  Header->StructureId = Id;
  Header->Version = IBFT_STRUCTURE_VERSION;
  Header->Length = (UINT16)Length;
  Header->Index = (UINT8)Index;
  Header->Flags = Flags;
}

// Valid, and boot selected when the firmware boots through it.
UINT8 SelectedFlags(BOOLEAN BootSelected) {
  return (UINT8)(IBFT_FLAG_BLOCK_VALID | (BootSelected ? IBFT_FLAG_FIRMWARE_BOOT_SELECTED : 0));
}

// An address of 169.254/16 is link-local; any other is global.
BOOLEAN IsLinkLocal(const EFI_IPv4_ADDRESS &Address) {
  return Address.Addr[0] == 169 && Address.Addr[1] == 254 ? TRUE : FALSE;
}

VOID FillNic(IBFT_NIC *Nic, UINTN Index, const IBFT_CONTROLLER &Controller) {
  const ISCSI_SESSION_CONTEXT &Session = *Controller.Session;
  const ISCSI_SESSION_SETTINGS &Settings = Session.SessionSettings;
  UINT8 Flags = SelectedFlags(Controller.BootSelected);
  if (!IsLinkLocal(Settings.InitiatorAddress)) {
    Flags |= IBFT_FLAG_GLOBAL;
  }
  StructureHeader(&Nic->Header, IBFT_STRUCTURE_NIC, sizeof(IBFT_NIC), Index, Flags);
  MappedAddress(Settings.InitiatorAddress, Nic->IpAddress);
  Nic->SubnetMaskPrefix = SubnetPrefixLength(&Settings.InitiatorSubnetMask);
  Nic->Origin = Settings.DhcpEnabled != 0 ? IBFT_ORIGIN_DHCP : IBFT_ORIGIN_MANUAL;
  MappedAddress(Settings.InitiatorGateway, Nic->Gateway);
  MappedAddress(Session.PrimaryDnsServer, Nic->PrimaryDns);
  MappedAddress(Session.SecondaryDnsServer, Nic->SecondaryDns);
  MappedAddress(Session.DhcpServerAddress, Nic->DhcpServer);
  Nic->VlanId = Controller.VlanId;
  MemMove(Nic->Mac, Controller.Mac, sizeof(Nic->Mac));
  Nic->PciLocation = Controller.PciLocation;
}

VOID FillTarget(IBFT_TARGET *Target, UINTN Index, const IBFT_CONTROLLER &Controller, HEAP *Heap) {
  const ISCSI_SESSION_CONTEXT &Session = *Controller.Session;
  const ISCSI_SESSION_SETTINGS &Settings = Session.SessionSettings;
  StructureHeader(&Target->Header, IBFT_STRUCTURE_TARGET, sizeof(IBFT_TARGET), Index,
                  SelectedFlags(Controller.BootSelected));
  MappedAddress(Settings.TargetIpAddress, Target->IpAddress);
  Target->Port = Settings.TargetPort;
  MemMove(Target->Lun, Settings.BootLun, sizeof(Target->Lun));
  Target->ChapType = TableChapType(Session.AuthData.Config);
  Target->NicIndex = (UINT8)Index;
  IBFT_STRING *Fields[5] = {&Target->Name, &Target->ChapName, &Target->ChapSecret,
                            &Target->ReverseChapName, &Target->ReverseChapSecret};
  TARGET_STRINGS Strings = TargetStrings(Session);
  for (UINTN String = 0; String < Strings.Count; String++) {
    HeapAdd(Heap, Strings.Text[String], Strings.Length[String], Fields[String]);
  }
}

}  // namespace

UINTN BootFirmwareTableBuild(UINT8 *Table, const EFI_ACPI_DESCRIPTION_HEADER *Root,
                             const CHAR8 *InitiatorName, UINTN InitiatorNameSize,
                             const IBFT_CONTROLLER *Controllers, UINTN Count) {
  // The size read counts the NUL; a name never read is empty. Neither may
  // reach past the name's field.
  UINTN InitiatorNameLength = 0;
  if (InitiatorName != nullptr && InitiatorNameSize > 1) {
    InitiatorNameLength = FieldLength(InitiatorName, ISCSI_NAME_SIZE);
    if (InitiatorNameLength > InitiatorNameSize - 1) {
      InitiatorNameLength = InitiatorNameSize - 1;
    }
  } else {
    InitiatorName = "";
  }

  // The structures grow up and the strings down through the same 2048 bytes:
  // describe only as many controllers as leave the two apart.
  UINTN Described = 0;
  UINTN HeapBottom = IBFT_TABLE_LENGTH - (InitiatorNameLength + 1);
  while (Described < Count && Described < IBFT_MAX_CONTROLLERS) {
    UINTN Heap = HeapSize(TargetStrings(*Controllers[Described].Session));
    if (Heap > HeapBottom || IbftStructuresEnd(Described + 1) > HeapBottom - Heap) {
      break;
    }
    HeapBottom -= Heap;
    Described++;
  }

  auto *Header = reinterpret_cast<IBFT_TABLE_HEADER *>(Table);
  Header->Header.Signature = IBFT_SIGNATURE;
  Header->Header.Length = IBFT_TABLE_LENGTH;
  Header->Header.Revision = IBFT_REVISION;
  MemMove(Header->Header.OemId, Root->OemId, sizeof(Header->Header.OemId));
  Header->Header.OemTableId = Root->OemTableId;

  auto *Control = reinterpret_cast<IBFT_CONTROL *>(Table + sizeof(IBFT_TABLE_HEADER));
  StructureHeader(&Control->Header, IBFT_STRUCTURE_CONTROL, IbftControlLength(Described), 0, 0);
  Control->InitiatorOffset = (UINT16)IbftInitiatorOffset(Described);

  HEAP Heap = {Table, IBFT_TABLE_LENGTH};
  // The initiator is boot selected when a session it logged in is.
  BOOLEAN AnySelected = FALSE;
  for (UINTN Index = 0; Index < Described; Index++) {
    AnySelected = Controllers[Index].BootSelected ? TRUE : AnySelected;
  }
  auto *Initiator = reinterpret_cast<IBFT_INITIATOR *>(Table + IbftInitiatorOffset(Described));
  StructureHeader(&Initiator->Header, IBFT_STRUCTURE_INITIATOR, sizeof(IBFT_INITIATOR), 0,
                  SelectedFlags(AnySelected));
  IBFT_STRING Name;
  HeapAdd(&Heap, InitiatorName, InitiatorNameLength, &Name);
  Initiator->NameLength = Name.Length;
  Initiator->NameOffset = Name.Offset;

  for (UINTN Index = 0; Index < Described; Index++) {
    UINTN NicOffset = IbftNicOffset(Described, Index);
    UINTN TargetOffset = IbftTargetOffset(Described, Index);
    FillNic(reinterpret_cast<IBFT_NIC *>(Table + NicOffset), Index, Controllers[Index]);
    FillTarget(reinterpret_cast<IBFT_TARGET *>(Table + TargetOffset), Index, Controllers[Index],
               &Heap);
    Control->Pairs[Index].NicOffset = (UINT16)NicOffset;
    Control->Pairs[Index].TargetOffset = (UINT16)TargetOffset;
  }

  Header->Header.Checksum = 0;
  Header->Header.Checksum = Checksum8(Table, IBFT_TABLE_LENGTH);
  return Described;
}

// ---------------------------------------------------------------------------
// What the firmware tells about a controller
// ---------------------------------------------------------------------------

UINT16 NicPciLocation(EFI_HANDLE Controller) {
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Controller);
  if (Path == nullptr) {
    return 0;
  }
  EFI_HANDLE PciHandle = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&EFI_PCI_IO_PROTOCOL_GUID, &Path, &PciHandle))) {
    return 0;
  }
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(PciHandle, &EFI_PCI_IO_PROTOCOL_GUID,
                                    reinterpret_cast<VOID **>(&PciIo)))) {
    return 0;
  }
  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  if (EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function))) {
    return 0;
  }
  // The segment has no place in the table.
  return (UINT16)((Bus << 8) | (Device << 3) | Function);
}

namespace {

VOID DescribeController(EFI_HANDLE Controller, const ISCSI_CONTROLLER_CONTEXT *Context,
                        IBFT_CONTROLLER *Described) {
  Described->Session = &Context->Session;
  Described->BootSelected = Context->Session.State == ISCSI_SESSION_LOGGED_IN ? TRUE : FALSE;
  EFI_MAC_ADDRESS Mac;
  UINTN MacSize = 0;
  MemZero(Described->Mac, sizeof(Described->Mac));
  if (!EFI_ERROR(NetMacAddressOf(Controller, &Mac, &MacSize))) {
    MemMove(Described->Mac, Mac.Addr, MacSize < sizeof(Described->Mac) ? MacSize : 6);
  }
  Described->VlanId = NetVlanIdOf(Controller);
  Described->PciLocation = NicPciLocation(Controller);
}

// Whether A comes before B in the table: by PCI location, then MAC address,
// then VLAN, so that a port's VLANs follow it.
BOOLEAN DescribedBefore(const IBFT_CONTROLLER &A, const IBFT_CONTROLLER &B) {
  if (A.PciLocation != B.PciLocation) {
    return A.PciLocation < B.PciLocation ? TRUE : FALSE;
  }
  INTN Mac = MemCompare(A.Mac, B.Mac, sizeof(A.Mac));
  if (Mac != 0) {
    return Mac < 0 ? TRUE : FALSE;
  }
  return A.VlanId < B.VlanId ? TRUE : FALSE;
}

// Adds Controller to the Count described so far, in order.
VOID DescribedInsert(IBFT_CONTROLLER *Controllers, UINTN Count, const IBFT_CONTROLLER &Controller) {
  UINTN At = Count;
  while (At > 0 && DescribedBefore(Controller, Controllers[At - 1])) {
    Controllers[At] = Controllers[At - 1];
    At--;
  }
  Controllers[At] = Controller;
}

// The RSDT (whose OEM fields the table copies) through the RSDP of the
// configuration table, ACPI 2.0 or 1.0, whichever comes first. An RSDP that
// names no RSDT gives its XSDT, whose header carries the same fields.
const EFI_ACPI_DESCRIPTION_HEADER *RootTable() {
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    const EFI_CONFIGURATION_TABLE &Entry = gST->ConfigurationTable[Index];
    if (!GuidEqual(&Entry.VendorGuid, &EFI_ACPI_20_TABLE_GUID) &&
        !GuidEqual(&Entry.VendorGuid, &EFI_ACPI_10_TABLE_GUID)) {
      continue;
    }
    const auto *Rsdp =
        static_cast<const EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *>(Entry.VendorTable);
    if (Rsdp == nullptr) {
      return nullptr;
    }
    if (Rsdp->RsdtAddress != 0) {
      return reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER *>((UINTN)Rsdp->RsdtAddress);
    }
    if (Rsdp->Revision >= 2 && Rsdp->XsdtAddress != 0) {
      return reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER *>((UINTN)Rsdp->XsdtAddress);
    }
    return nullptr;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Publishing
// ---------------------------------------------------------------------------

VOID BootFirmwareTablePublish() {
  EFI_ACPI_TABLE_PROTOCOL *AcpiTable = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&EFI_ACPI_TABLE_PROTOCOL_GUID, nullptr,
                                    reinterpret_cast<VOID **>(&AcpiTable)))) {
    // Firmware without ACPI (U-Boot on AArch64 describes the machine by its device
    // tree) has nowhere to put the table; the boot itself is unaffected.
    if (!mNoAcpiTold) {
      mNoAcpiTold = TRUE;
      DebugPrint(u"Brannock: no ACPI table protocol, so no iSCSI Boot Firmware Table");
    }
    return;
  }
  const EFI_ACPI_DESCRIPTION_HEADER *Root = RootTable();
  if (Root == nullptr) {
    return;
  }
  if (mTableInstalled) {
    // A table we cannot take back stays the one the system sees.
    if (EFI_ERROR(AcpiTable->UninstallAcpiTable(AcpiTable, mTableKey))) {
      return;
    }
    mTableInstalled = FALSE;
  }

  // The attempted logins among the started controllers. More than the table
  // can hold are never described, so they need no room.
  IBFT_CONTROLLER Controllers[IBFT_MAX_CONTROLLERS];
  UINTN Count = 0;
  for (ISCSI_CONTROLLER_CONTEXT *Context : ISCSI_CONTROLLER_LIST(&gIscsiControllers)) {
    if (!Context->LoginAttempted || Count == IBFT_MAX_CONTROLLERS) {
      continue;
    }
    IBFT_CONTROLLER Described;
    DescribeController(Context->Controller, Context, &Described);
    DescribedInsert(Controllers, Count, Described);
    Count++;
  }
  if (Count == 0) {
    return;  // nothing the firmware boots from: no table
  }
  auto *Table = static_cast<UINT8 *>(PoolAllocateZero(IBFT_BUFFER_SIZE));
  if (Table == nullptr) {
    return;
  }
  // The initiator name as the first one described read it.
  const ISCSI_CONTROLLER_CONTEXT *First =
      ContainerOf<&ISCSI_CONTROLLER_CONTEXT::Session>(Controllers[0].Session);
  BootFirmwareTableBuild(Table, Root, First->Session.InitiatorName, First->InitiatorNameLength,
                         Controllers, Count);

  // The service keeps its own copy, so ours goes whether or not it took it.
  UINTN Key = 0;
  if (!EFI_ERROR(AcpiTable->InstallAcpiTable(AcpiTable, Table, IBFT_TABLE_LENGTH, &Key))) {
    mTableInstalled = TRUE;
    mTableKey = Key;
  }
  PoolFree(Table);
}
