// The per-interface IPv4 record: reading it from the interface's variable,
// the rules that make it usable, writing it and telling the consumer, and
// removing the records of interfaces that are gone.
#include "drivers/harrowen/ip4_config.h"
#include "support/driver_model.h"
#include "support/image_frame.h"
#include "support/network.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"

inline constexpr UINT32 RECORD_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// One second in 100 ns units: how often the link of a DHCP interface is looked at.
inline constexpr UINT64 MEDIA_POLL_PERIOD = 10000000;

// The link is watched while the interface's stored record is of DHCP origin
// (Stored: what the variable now holds, null for nothing), and only then: a
// watch that outlived its record would run DHCP for an interface the user
// turned off.
static VOID LinkWatchFollow(IP4_CONFIG_PORT *Instance, const NIC_IP4_RECORD *Stored) {
  if (Instance->MediaTimer == nullptr) {
    return;
  }
  if (Stored != nullptr && Stored->Origin == RECORD_ORIGIN_DHCP) {
    (VOID) gBS->SetTimer(Instance->MediaTimer, TimerPeriodic, MEDIA_POLL_PERIOD);
  } else {
    (VOID) gBS->SetTimer(Instance->MediaTimer, TimerCancel, 0);
  }
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

NIC_IP4_RECORD *ReadRecordRaw(IP4_CONFIG_PORT *Instance, UINTN *Size) {
  VOID *Data = nullptr;
  UINTN DataSize = 0;
  *Size = 0;
  if (EFI_ERROR(VariableReadAlloc(Instance->MacString, &NIC_IP4_RECORD_GUID, &Data, &DataSize))) {
    return nullptr;
  }
  // The variable is outside input: whatever it lacks of the fixed part reads
  // as zeros rather than as the bytes behind it.
  if (DataSize < sizeof(NIC_IP4_RECORD)) {
    VOID *Padded = PoolReallocate(DataSize, sizeof(NIC_IP4_RECORD), Data);
    if (Padded == nullptr) {
      PoolFree(Data);
      return nullptr;
    }
    Data = Padded;
  }
  auto *Record = static_cast<NIC_IP4_RECORD *>(Data);
  UINT32 Routes = Record->IpConfig.RouteTableSize;
  Record->IpConfig.RouteTable = nullptr;
  if (Routes != 0 && DataSize >= RecordSizeFor(Routes)) {
    Record->IpConfig.RouteTable = RecordRoutes(Record);
  }
  *Size = DataSize;
  return Record;
}

NIC_IP4_RECORD *LoadRecord(IP4_CONFIG_PORT *Instance) {
  UINTN Size = 0;
  NIC_IP4_RECORD *Record = ReadRecordRaw(Instance, &Size);
  if (Record == nullptr) {
    return nullptr;
  }
  if (!RecordIsValid(Record, Size)) {
    (VOID)
        gRT->SetVariable(Instance->MacString, &NIC_IP4_RECORD_GUID, RECORD_ATTRIBUTES, 0, nullptr);
    LinkWatchFollow(Instance, nullptr);
    PoolFree(Record);
    return nullptr;
  }
  return Record;
}

// ---------------------------------------------------------------------------
// Validity
// ---------------------------------------------------------------------------

UINTN MaskToPrefix(UINT32 Mask) {
  for (UINTN Index = 0; Index < 33; Index++) {
    if (NetIp4Masks[Index] == Mask) {
      return Index;
    }
  }
  return 33;
}

BOOLEAN RecordIsValid(const NIC_IP4_RECORD *Record, UINTN Size) {
  // The shape first: nothing after it may be read unless it is there.
  if (Size < sizeof(NIC_IP4_RECORD)) {
    return FALSE;
  }
  UINT32 Routes = Record->IpConfig.RouteTableSize;
  if (Routes > RECORD_MAX_ROUTES || Size != RecordSizeFor(Routes) ||
      Record->Identity.AddressSize > sizeof(Record->Identity.Address)) {
    return FALSE;
  }
  if (Record->Origin == RECORD_ORIGIN_DHCP) {
    return TRUE;
  }
  if (Record->Origin != RECORD_ORIGIN_STATIC) {
    return FALSE;
  }
  UINT32 Station = Ip4ToHost(Record->IpConfig.StationAddress);
  UINT32 Mask = Ip4ToHost(Record->IpConfig.SubnetMask);
  if (Mask == 0 || MaskToPrefix(Mask) == 33 || Station == 0 ||
      !NetIsUnicastAddress(Station, Mask)) {
    return FALSE;
  }
  const EFI_IP4_ROUTE_TABLE *Route = RecordRoutes(Record);
  for (UINT32 Index = 0; Index < Routes; Index++) {
    UINT32 Gateway = Ip4ToHost(Route[Index].GatewayAddress);
    if (Gateway == 0) {
      continue;
    }
    if (((Gateway ^ Station) & Mask) != 0 || !NetIsUnicastAddress(Gateway, Mask)) {
      return FALSE;
    }
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

static BOOLEAN RecordBelongsTo(const NIC_IP4_RECORD *Record, const IP4_CONFIG_PORT *Instance) {
  const NIC_IDENTITY &Own = Instance->Identity;
  return Record->Identity.IfType == Own.IfType && Record->Identity.AddressSize == Own.AddressSize &&
         MemCompare(Record->Identity.Address, Own.Address, Own.AddressSize) == 0;
}

// Whether the variable holds Record byte for byte (its route table pointer stored as null).
static BOOLEAN RecordIsStored(const IP4_CONFIG_PORT *Instance, NIC_IP4_RECORD *Record) {
  UINTN Size = RecordSize(Record);
  auto *Stored = static_cast<UINT8 *>(PoolAllocateZero(Size));
  if (Stored == nullptr) {
    return FALSE;
  }
  UINTN Read = Size;
  EFI_IP4_ROUTE_TABLE *Routes = Record->IpConfig.RouteTable;
  Record->IpConfig.RouteTable = nullptr;
  BOOLEAN Same = !EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(Instance->MacString),
                                             &NIC_IP4_RECORD_GUID, nullptr, &Read, Stored)) &&
                 Read == Size && MemCompare(Stored, Record, Size) == 0;
  Record->IpConfig.RouteTable = Routes;
  PoolFree(Stored);
  return Same;
}

EFI_STATUS StoreRecord(IP4_CONFIG_PORT *Instance, NIC_IP4_RECORD *Record, BOOLEAN Reconfigure) {
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Record != nullptr &&
      (!RecordIsValid(Record, RecordSize(Record)) || !RecordBelongsTo(Record, Instance))) {
    return EFI_INVALID_PARAMETER;
  }
  if (Instance->State == CONFIG_ACQUIRING) {
    // The exchange running was begun for what is stored: storing that again (the
    // browser's submit after the form's own save) changes nothing and is no refusal.
    return Record != nullptr && RecordIsStored(Instance, Record) ? EFI_SUCCESS
                                                                 : EFI_ALREADY_STARTED;
  }
  EFI_STATUS Status;
  if (Record == nullptr) {
    Status =
        gRT->SetVariable(Instance->MacString, &NIC_IP4_RECORD_GUID, RECORD_ATTRIBUTES, 0, nullptr);
  } else {
    // The route table pointer means nothing once stored; it is stored as
    // null so that the variable holds no address of this boot.
    EFI_IP4_ROUTE_TABLE *Routes = Record->IpConfig.RouteTable;
    Record->IpConfig.RouteTable = nullptr;
    Status = gRT->SetVariable(Instance->MacString, &NIC_IP4_RECORD_GUID, RECORD_ATTRIBUTES,
                              RecordSize(Record), Record);
    Record->IpConfig.RouteTable = Routes;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Reconfigure && Instance->ReconfigEvent != nullptr) {
    if (Record == nullptr) {
      Instance->SkipNextStart = TRUE;
    }
    Status = gBS->SignalEvent(Instance->ReconfigEvent);
    DispatchDeferredCalls();
  }
  LinkWatchFollow(Instance, Record);
  return Status;
}

// ---------------------------------------------------------------------------
// Records of interfaces that are gone
// ---------------------------------------------------------------------------

static constinit BOOLEAN OrphansPurged = FALSE;

// Whether some interface with a managed network service has the record's
// hardware address. A handle whose address cannot be read says nothing either
// way and is passed over.
static BOOLEAN InterfacePresent(const NIC_IP4_RECORD *Record) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol,
                                        &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, nullptr,
                                        &Count, &Handles))) {
    return FALSE;
  }
  BOOLEAN Present = FALSE;
  for (UINTN Index = 0; Index < Count && !Present; Index++) {
    EFI_MAC_ADDRESS Mac;
    UINTN MacSize = 0;
    if (EFI_ERROR(NetMacAddressOf(Handles[Index], &Mac, &MacSize))) {
      continue;
    }
    Present = MacSize == Record->Identity.AddressSize &&
              MemCompare(Mac.Addr, Record->Identity.Address, MacSize) == 0;
  }
  PoolFree(Handles);
  return Present;
}

// The name after *Name in the variable walk, growing *Name (of *Room bytes) as
// the walk asks.
[[nodiscard]] static EFI_STATUS NextVariableName(CHAR16 **Name, UINTN *Room, EFI_GUID *Guid) {
  for (;;) {
    UINTN Size = *Room;
    EFI_STATUS Status = gRT->GetNextVariableName(&Size, *Name, Guid);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return Status;
    }
    auto *Larger = static_cast<CHAR16 *>(PoolReallocate(*Room, Size, *Name));
    if (Larger == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    *Name = Larger;
    *Room = Size;
  }
}

VOID PurgeOrphanRecords() {
  if (OrphansPurged) {
    return;
  }
  OrphansPurged = TRUE;
  UINTN Room = sizeof(CHAR16);
  auto *Name = static_cast<CHAR16 *>(PoolAllocateZero(Room));
  if (Name == nullptr) {
    return;
  }
  EFI_GUID Guid = {};
  EFI_STATUS Status = NextVariableName(&Name, &Room, &Guid);
  while (!EFI_ERROR(Status)) {
    if (!GuidEqual(&Guid, &NIC_IP4_RECORD_GUID)) {
      Status = NextVariableName(&Name, &Room, &Guid);
      continue;
    }
    VOID *Data = nullptr;
    UINTN Size = 0;
    if (EFI_ERROR(VariableReadAlloc(Name, &Guid, &Data, &Size))) {
      break;
    }
    // Only the identity is read, and only as far as the variable has one.
    NIC_IP4_RECORD Head = {};
    MemMove(&Head, Data, Size < sizeof(Head) ? Size : sizeof(Head));
    PoolFree(Data);
    if (InterfacePresent(&Head)) {
      Status = NextVariableName(&Name, &Room, &Guid);
      continue;
    }
    // The walk goes on from the name after this one, which must be had before
    // this one is gone.
    CHAR16 *Doomed = static_cast<CHAR16 *>(PoolAllocateCopy(Ucs2Size(Name), Name));
    if (Doomed == nullptr) {
      break;
    }
    Status = NextVariableName(&Name, &Room, &Guid);
    // No attributes: whatever wrote the record, some firmware deletes a variable only
    // by the attributes it was stored with, or by none.
    (VOID) gRT->SetVariable(Doomed, &NIC_IP4_RECORD_GUID, 0, 0, nullptr);
    PoolFree(Doomed);
  }
  PoolFree(Name);
}
