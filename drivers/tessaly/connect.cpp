// Connecting the controllers along a device path, and turning short-form USB
// and hard-drive paths into the full paths of the devices they match.
#include "drivers/tessaly/device_path_nodes.h"
#include "drivers/tessaly/file_loader.h"
#include "support/image_frame.h"
#include "support/primitives.h"
#include "uefi/dxe_services.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/usb_io.h"

// An expansion whose result holds another short-form node is expanded again;
// this many expansions of one path are allowed, so that devices whose own paths
// carry short-form nodes cannot keep the loader expanding for ever.
static constexpr UINTN MaxShortFormExpansions = 4;

// ---------------------------------------------------------------------------
// Short-form nodes
// ---------------------------------------------------------------------------

struct SHORT_FORM_EXPANDER {
  BOOLEAN (*IsShortForm)(const EFI_DEVICE_PATH_PROTOCOL *Node);
  EFI_STATUS(*Expand)
  (const EFI_DEVICE_PATH_PROTOCOL *ShortForm, EFI_HANDLE *Handle,
   EFI_DEVICE_PATH_PROTOCOL **FullPath);
};

static BOOLEAN IsUsbShortForm(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return NodeIs(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) ||
         NodeIs(Node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP);
}

static BOOLEAN IsHardDriveShortForm(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return NodeIs(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
}

// A candidate node of a device's path that stands for the short-form node.
typedef BOOLEAN (*NODE_MATCH)(const EFI_DEVICE_PATH_PROTOCOL *ShortForm,
                              const EFI_DEVICE_PATH_PROTOCOL *Candidate);

static BOOLEAN FieldMatches(UINT32 Wanted, UINT32 Present, UINT32 Wildcard) {
  return Wanted == Wildcard || Wanted == Present;
}

// A WWID node matches a WWID node of the same length (so that the serial
// numbers have the same size); a class node matches a class node field by
// field, each field of the short form either equal or the wildcard.
static BOOLEAN UsbNodeMatches(const EFI_DEVICE_PATH_PROTOCOL *ShortForm,
                              const EFI_DEVICE_PATH_PROTOCOL *Candidate) {
  if (const USB_WWID_DEVICE_PATH *Want =
          NodeAs<USB_WWID_DEVICE_PATH>(ShortForm, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP)) {
    const USB_WWID_DEVICE_PATH *Have =
        NodeAs<USB_WWID_DEVICE_PATH>(Candidate, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP);
    UINTN SerialSize = NodeLength(ShortForm) - sizeof(USB_WWID_DEVICE_PATH);
    return Have != nullptr && NodeLength(Candidate) == NodeLength(ShortForm) &&
           Have->VendorId == Want->VendorId && Have->ProductId == Want->ProductId &&
           MemCompare(Have + 1, Want + 1, SerialSize) == 0;
  }
  const USB_CLASS_DEVICE_PATH *Want =
      NodeAs<USB_CLASS_DEVICE_PATH>(ShortForm, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP);
  const USB_CLASS_DEVICE_PATH *Have =
      NodeAs<USB_CLASS_DEVICE_PATH>(Candidate, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP);
  return Want != nullptr && Have != nullptr &&
         FieldMatches(Want->VendorId, Have->VendorId, 0xFFFF) &&
         FieldMatches(Want->ProductId, Have->ProductId, 0xFFFF) &&
         FieldMatches(Want->DeviceClass, Have->DeviceClass, 0xFF) &&
         FieldMatches(Want->DeviceSubClass, Have->DeviceSubClass, 0xFF) &&
         FieldMatches(Want->DeviceProtocol, Have->DeviceProtocol, 0xFF);
}

static BOOLEAN HardDriveNodeMatches(const EFI_DEVICE_PATH_PROTOCOL *ShortForm,
                                    const EFI_DEVICE_PATH_PROTOCOL *Candidate) {
  const HARDDRIVE_DEVICE_PATH *Want =
      NodeAs<HARDDRIVE_DEVICE_PATH>(ShortForm, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
  const HARDDRIVE_DEVICE_PATH *Have =
      NodeAs<HARDDRIVE_DEVICE_PATH>(Candidate, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
  return Want != nullptr && Have != nullptr && Have->SignatureType == Want->SignatureType &&
         GuidEqual(Have->Signature, Want->Signature) &&
         Have->PartitionNumber == Want->PartitionNumber;
}

// The first handle carrying Protocol whose device path holds a node that
// matches ShortForm; its path with the nodes after ShortForm appended is the
// new full path.
static EFI_STATUS ExpandOver(const EFI_GUID *Protocol, NODE_MATCH Matches,
                             const EFI_DEVICE_PATH_PROTOCOL *ShortForm, EFI_HANDLE *Handle,
                             EFI_DEVICE_PATH_PROTOCOL **FullPath) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count && Status == EFI_NOT_FOUND; Index++) {
    const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Handles[Index]);
    if (Path == nullptr || !DevicePathIsValid(Path, 0)) {
      continue;
    }
    for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !NodeIsEnd(Node); Node = NodeNext(Node)) {
      if (Matches(ShortForm, Node)) {
        *FullPath = DevicePathAppend(Path, NodeNext(ShortForm));
        *Handle = Handles[Index];
        Status = *FullPath == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
        break;
      }
    }
  }
  PoolFree(Handles);
  return Status;
}

// A short-form node too short for its own record can match nothing.
static EFI_STATUS ExpandUsb(const EFI_DEVICE_PATH_PROTOCOL *ShortForm, EFI_HANDLE *Handle,
                            EFI_DEVICE_PATH_PROTOCOL **FullPath) {
  if (NodeAs<USB_WWID_DEVICE_PATH>(ShortForm, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP) == nullptr &&
      NodeAs<USB_CLASS_DEVICE_PATH>(ShortForm, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) ==
          nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return ExpandOver(&EFI_USB_IO_PROTOCOL_GUID, UsbNodeMatches, ShortForm, Handle, FullPath);
}

static EFI_STATUS ExpandHardDrive(const EFI_DEVICE_PATH_PROTOCOL *ShortForm, EFI_HANDLE *Handle,
                                  EFI_DEVICE_PATH_PROTOCOL **FullPath) {
  if (NodeAs<HARDDRIVE_DEVICE_PATH>(ShortForm, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return ExpandOver(&EFI_DISK_IO_PROTOCOL_GUID, HardDriveNodeMatches, ShortForm, Handle, FullPath);
}

static constexpr SHORT_FORM_EXPANDER ShortFormExpanders[] = {
    {IsUsbShortForm, ExpandUsb},
    {IsHardDriveShortForm, ExpandHardDrive},
};

static const SHORT_FORM_EXPANDER *ExpanderFor(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  for (const SHORT_FORM_EXPANDER &Row : ShortFormExpanders) {
    if (Row.IsShortForm(Node)) {
      return &Row;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Connecting
// ---------------------------------------------------------------------------

// Firmware without a DXE services table (U-Boot) has no dispatcher: nothing
// more can be dispatched there.
static EFI_STATUS RunDispatcher() {
  const DXE_SERVICES *Dxe = static_cast<const DXE_SERVICES *>(gDS);
  if (Dxe == nullptr || Dxe->Dispatch == nullptr) {
    return EFI_NOT_FOUND;
  }
  return Dxe->Dispatch();
}

EFI_STATUS ConnectEveryController() {
  EFI_STATUS Dispatched;
  do {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
      break;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
      (VOID) gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
    }
    PoolFree(Handles);
    Dispatched = RunDispatcher();
  } while (!EFI_ERROR(Dispatched));
  return EFI_SUCCESS;
}

static EFI_STATUS ConnectChain(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                               EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath, UINTN Expansions) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = *DevicePath;
  EFI_HANDLE Previous = nullptr;
  EFI_STATUS Status;
  BOOLEAN Connected = FALSE;
  for (;;) {
    Remaining = *DevicePath;
    Status = gBS->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &Remaining, Handle);
    if (EFI_ERROR(Status)) {
      break;
    }
    if (*Handle == Previous) {
      Status = RunDispatcher();
      if (EFI_ERROR(Status)) {
        break;
      }
    }
    Previous = *Handle;
    Status = gBS->ConnectController(*Handle, nullptr, Remaining, FALSE);
    // A controller that no driver (or no further driver) wants answers
    // EFI_NOT_FOUND; when the path ends there, it is as connected as it gets
    // (U-Boot answers so for every partition it connected itself).
    if (Status == EFI_NOT_FOUND && NodeIsEnd(Remaining)) {
      Connected = TRUE;
      break;
    }
    if (EFI_ERROR(Status)) {
      break;
    }
    if (NodeIsEnd(Remaining)) {
      Connected = TRUE;
      break;
    }
  }

  if (Connected) {
    Remaining = *DevicePath;
    Status = gBS->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &Remaining, Handle);
    if (!EFI_ERROR(Status)) {
      Status = gBS->ConnectController(*Handle, nullptr, Remaining, FALSE);
      if (Status == EFI_NOT_FOUND || (EFI_ERROR(Status) && NodeIsMemoryMapped(Remaining))) {
        Status = EFI_SUCCESS;
      }
    }
    if (RemainingDevicePath != nullptr) {
      *RemainingDevicePath = Remaining;
    }
    return Status;
  }

  // Left early. A rest without short-form nodes is for the loaders to judge.
  if (!NodeIsEnd(Remaining)) {
    BOOLEAN ShortForm = FALSE;
    for (const EFI_DEVICE_PATH_PROTOCOL *Node = Remaining; !NodeIsEnd(Node);
         Node = NodeNext(Node)) {
      ShortForm = ShortForm || ExpanderFor(Node) != nullptr;
    }
    if (!ShortForm) {
      if (RemainingDevicePath != nullptr) {
        *RemainingDevicePath = Remaining;
      }
      return EFI_SUCCESS;
    }
  }

  const EFI_DEVICE_PATH_PROTOCOL *Node = *DevicePath;
  const SHORT_FORM_EXPANDER *Expander = nullptr;
  for (; !NodeIsEnd(Node); Node = NodeNext(Node)) {
    Expander = ExpanderFor(Node);
    if (Expander != nullptr) {
      break;
    }
  }
  if (Expander == nullptr || Expansions == MaxShortFormExpansions) {
    if (RemainingDevicePath != nullptr) {
      *RemainingDevicePath = Remaining;
    }
    return EFI_NOT_FOUND;
  }
  EFI_DEVICE_PATH_PROTOCOL *FullPath = nullptr;
  Status = Expander->Expand(Node, Handle, &FullPath);
  if (Status == EFI_NOT_FOUND) {
    (VOID) ConnectEveryController();
    Status = Expander->Expand(Node, Handle, &FullPath);
  }
  if (EFI_ERROR(Status)) {
    if (RemainingDevicePath != nullptr) {
      *RemainingDevicePath = Remaining;
    }
    return Status;
  }
  Status = ConnectChain(&FullPath, Handle, RemainingDevicePath, Expansions + 1);
  // The paths made by earlier expansions are this operation's own.
  if (Expansions != 0) {
    PoolFree(*DevicePath);
  }
  *DevicePath = FullPath;
  return Status;
}

EFI_STATUS ConnectDevicePathChain(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                                  EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath) {
  if (DevicePath == nullptr || *DevicePath == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return ConnectChain(DevicePath, Handle, RemainingDevicePath, 0);
}
