// What a network controller handle tells about itself: its simple network
// instance, VLAN ID, MAC address, media and controller.
#include "support/image_frame.h"
#include "support/network.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"
#include "support/print.h"

EFI_HANDLE NetFindSnpHandle(EFI_HANDLE Handle, EFI_SIMPLE_NETWORK_PROTOCOL **Snp) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Found = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(Handle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID,
                                     reinterpret_cast<VOID **>(&Found)))) {
    if (Snp != nullptr) {
      *Snp = Found;
    }
    return Handle;
  }

  // Path is a local copy of the pointer. LocateDevicePath moves it on to the unmatched rest of the
  // path, which is not needed here.
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Handle);
  if (Path == nullptr) {
    return nullptr;
  }
  EFI_HANDLE SnpHandle = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &Path, &SnpHandle))) {
    return nullptr;
  }
  // LocateDevicePath yields only the handle, so the interface has to be fetched from it
  // separately.
  if (EFI_ERROR(gBS->HandleProtocol(SnpHandle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID,
                                    reinterpret_cast<VOID **>(&Found)))) {
    return nullptr;
  }
  if (Snp != nullptr) {
    *Snp = Found;
  }
  return SnpHandle;
}

UINT16 NetVlanIdOf(EFI_HANDLE Handle) {
  const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePathOfHandle(Handle);
  if (Node == nullptr) {
    return 0;
  }
  while (NodeType(Node) != END_DEVICE_PATH_TYPE) {
    // A node shorter than its header would never move the walk on.
    if (NodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return 0;
    }
    // The length test keeps the read of VlanId inside the node. A VLAN node that is too short is
    // passed over like any other type, and the walk goes on.
    if (NodeType(Node) == MESSAGING_DEVICE_PATH && NodeSubType(Node) == MSG_VLAN_DP &&
        NodeLength(Node) >= sizeof(VLAN_DEVICE_PATH)) {
      // Device path nodes are packed and need not be aligned, so the ID is loaded through the
      // little-endian helper, not by a plain 16-bit read.
      return LoadLe16(&reinterpret_cast<const VLAN_DEVICE_PATH *>(Node)->VlanId);
    }
    Node = NodeNext(Node);
  }
  return 0;
}

// The simple network mode as a managed network child reports it, for a
// controller without a simple network instance of its own. The child lives
// only for the question.
static EFI_STATUS ModeThroughManagedNetwork(EFI_HANDLE Handle, EFI_SIMPLE_NETWORK_MODE *Mode) {
  EFI_SERVICE_BINDING_PROTOCOL *Service = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(Handle, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                          reinterpret_cast<VOID **>(&Service));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HANDLE Child = nullptr;
  // Child goes in as null, which asks the service to make a new handle for the child.
  Status = Service->CreateChild(Service, &Child);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  Status = gBS->HandleProtocol(Child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID,
                               reinterpret_cast<VOID **>(&Mnp));
  // There is no early return from here on: the child exists and must be destroyed whether or not
  // the query works. The status returned is that of the query, not of the destruction.
  if (!EFI_ERROR(Status)) {
    // An unconfigured child still reports the mode.
    Status = Mnp->GetModeData(Mnp, nullptr, Mode);
    if (Status == EFI_NOT_STARTED) {
      Status = EFI_SUCCESS;
    }
  }
  (VOID) Service->DestroyChild(Service, Child);
  return Status;
}

EFI_STATUS NetMacAddressOf(EFI_HANDLE Handle, EFI_MAC_ADDRESS *MacAddress, UINTN *AddressSize) {
  if (MacAddress == nullptr || AddressSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SIMPLE_NETWORK_MODE ManagedMode;
  const EFI_SIMPLE_NETWORK_MODE *Mode = nullptr;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  // The order of the tests matters: Snp is set only when a handle was found. An instance without
  // mode data is treated like no instance at all.
  if (NetFindSnpHandle(Handle, &Snp) != nullptr && Snp->Mode != nullptr) {
    Mode = Snp->Mode;
  } else {
    // Zeroed first, so that a field the query leaves alone reads as 0, not as stack contents.
    MemZero(&ManagedMode, sizeof(ManagedMode));
    EFI_STATUS Status = ModeThroughManagedNetwork(Handle, &ManagedMode);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Mode = &ManagedMode;
  }
  UINTN Size = Mode->HwAddressSize;
  // Never more than the caller's address holds.
  if (Size > sizeof(EFI_MAC_ADDRESS)) {
    Size = sizeof(EFI_MAC_ADDRESS);
  }
  *AddressSize = Size;
  // Only Size bytes are written; the rest of the caller's structure keeps its old contents. Both
  // outputs stay untouched on each failure path above.
  MemMove(MacAddress->Addr, Mode->CurrentAddress.Addr, Size);
  return EFI_SUCCESS;
}

// An initialized adapter only learns the link state by being brought up
// again; its receive filters do not survive that and are put back.
static EFI_STATUS MediaOfInitialized(EFI_SIMPLE_NETWORK_PROTOCOL *Snp, BOOLEAN *MediaPresent) {
  EFI_SIMPLE_NETWORK_MODE *Mode = Snp->Mode;
  // Mode is the driver's live structure, and the restart below may reset it. The filter settings
  // and the multicast list are therefore saved before Shutdown, and an allocation failure returns
  // while the adapter is still untouched.
  UINT32 Setting = Mode->ReceiveFilterSetting;
  UINT32 Mask = Mode->ReceiveFilterMask;
  UINTN FilterCount = Mode->MCastFilterCount;
  // The mode's filter array has MAX_MCAST_FILTER_CNT entries; a larger count would make the copy
  // read beyond it.
  if (FilterCount > MAX_MCAST_FILTER_CNT) {
    FilterCount = MAX_MCAST_FILTER_CNT;
  }
  EFI_MAC_ADDRESS *Filters = nullptr;
  if (FilterCount != 0) {
    Filters = static_cast<EFI_MAC_ADDRESS *>(
        PoolAllocateCopy(FilterCount * sizeof(EFI_MAC_ADDRESS), Mode->MCastFilter));
    if (Filters == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }

  // The adapter goes from initialized to started to stopped and back again. Each step runs only if
  // the one before it succeeded, and the first failure is what the caller gets.
  EFI_STATUS Status = Snp->Shutdown(Snp);
  if (!EFI_ERROR(Status)) {
    Status = Snp->Stop(Snp);
  }
  if (!EFI_ERROR(Status)) {
    Status = Snp->Start(Snp);
  }
  if (!EFI_ERROR(Status)) {
    Status = Snp->Initialize(Snp, 0, 0);
  }
  if (!EFI_ERROR(Status)) {
    *MediaPresent = Mode->MediaPresent;
    // The third argument lists the filters to disable: the supported ones that were not on. With
    // Setting 0x05 and Mask 0x1F that is 0x1A. An empty list asks for a reset of the multicast
    // filters instead. *MediaPresent is already set by now, so it can hold a new answer even when
    // this call fails.
    Status = Snp->ReceiveFilters(Snp, Setting, Setting ^ Mask, FilterCount == 0 ? TRUE : FALSE,
                                 FilterCount, Filters);
  }
  if (Filters != nullptr) {
    PoolFree(Filters);
  }
  return Status;
}

// A started adapter is initialized for the look and shut down again.
static EFI_STATUS MediaOfStarted(EFI_SIMPLE_NETWORK_PROTOCOL *Snp, BOOLEAN *MediaPresent) {
  // Whatever the driver reports, the caller sees EFI_DEVICE_ERROR, and *MediaPresent keeps its
  // value.
  if (EFI_ERROR(Snp->Initialize(Snp, 0, 0))) {
    return EFI_DEVICE_ERROR;
  }
  *MediaPresent = Snp->Mode->MediaPresent;
  (VOID) Snp->Shutdown(Snp);
  return EFI_SUCCESS;
}

EFI_STATUS NetMediaPresent(EFI_HANDLE Handle, BOOLEAN *MediaPresent) {
  if (MediaPresent == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (NetFindSnpHandle(Handle, &Snp) == nullptr || Snp->Mode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A live view of the driver's state: State and MediaPresent are read through it after GetStatus,
  // so they show what that call refreshed.
  EFI_SIMPLE_NETWORK_MODE *Mode = Snp->Mode;
  if (!Mode->MediaPresentSupported) {
    return EFI_UNSUPPORTED;
  }
  // Both outputs are null because only the side effect counts: the driver updates
  // Mode->MediaPresent.
  EFI_STATUS Status = Snp->GetStatus(Snp, nullptr, nullptr);
  BOOLEAN Running =
      Mode->State != EfiSimpleNetworkStopped && Mode->State != EfiSimpleNetworkStarted;
  // For a stopped or started adapter a failure is expected and ignored; for one in any other state
  // it is final.
  if (EFI_ERROR(Status) && Running) {
    return Status;
  }
  // An adapter that is not initialized cannot answer GetStatus; bringing it up below
  // tells instead.
  if (!EFI_ERROR(Status) && Mode->MediaPresent) {
    *MediaPresent = TRUE;
    return EFI_SUCCESS;
  }

  // Only a present link is believed at once. An absent one, or no answer, is checked by bringing
  // the adapter up in the way its current state requires.
  switch (Mode->State) {
    case EfiSimpleNetworkInitialized:
      return MediaOfInitialized(Snp, MediaPresent);
    case EfiSimpleNetworkStarted:
      return MediaOfStarted(Snp, MediaPresent);
    case EfiSimpleNetworkStopped:
      // A stopped adapter goes through Start, Initialize, Shutdown and Stop, so it ends as it was
      // found. The status of the last Stop is dropped in favour of the answer from MediaOfStarted.
      Status = Snp->Start(Snp);
      if (EFI_ERROR(Status)) {
        (VOID) Snp->Stop(Snp);
        return Status;
      }
      Status = MediaOfStarted(Snp, MediaPresent);
      (VOID) Snp->Stop(Snp);
      return Status;
    default:
      return EFI_DEVICE_ERROR;
  }
}

EFI_HANDLE NetControllerOfChild(EFI_HANDLE Handle, const EFI_GUID *Protocol) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(Handle, Protocol, &Entries, &Count))) {
    return nullptr;
  }
  EFI_HANDLE Controller = nullptr;
  for (UINTN Index = 0; Index < Count; Index++) {
    if ((Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      // The handle is copied out because the entries are freed below. Later BY_DRIVER opens are
      // not looked at.
      Controller = Entries[Index].ControllerHandle;
      break;
    }
  }
  // OpenProtocolInformation allocates the array from pool and leaves it to the caller to free, so
  // the loop breaks instead of returning.
  PoolFree(Entries);
  return Controller;
}

EFI_STATUS MakeMacString(EFI_HANDLE Controller, EFI_HANDLE Image, CHAR16 **MacString) {
  if (MacString == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *MacString = nullptr;
  EFI_MAC_ADDRESS Mac;
  UINTN Size = 0;
  EFI_STATUS Status = NetMacAddressOf(Controller, &Mac, &Size);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Two digits per byte, "\" and four digits of VLAN ID, the terminator.
  CHAR16 *Text = static_cast<CHAR16 *>(PoolAllocate((2 * Size + 6) * sizeof(CHAR16)));
  if (Text == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // A 6-byte address has room for 18 characters: 12 digits, 5 for the VLAN part and the
  // terminator. Without a VLAN, 13 of them are used.
  CHAR16 *Position = Text;
  *Position = 0;
  for (UINTN Index = 0; Index < Size; Index++) {
    // The return value moves Position on by the characters written. Zero fill keeps each byte at
    // two digits, as the buffer size assumes: 0x0A becomes "0A".
    Position += Ucs2FromValue(Position, PF_HEX | PF_ZERO_FILL, Mac.Addr[Index], 2);
  }
  UINT16 VlanId = NetVlanIdOf(Controller);
  // ID 0 stands for no VLAN and adds no suffix; ID 100 adds "\0064".
  if (VlanId != 0) {
    *Position++ = u'\\';
    Position += Ucs2FromValue(Position, PF_HEX | PF_ZERO_FILL, VlanId, 4);
  }
  *Position = 0;
  *MacString = Text;
  return EFI_SUCCESS;
}
