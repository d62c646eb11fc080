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

// A handle (with its valid device path) that stands for the short-form node.
typedef BOOLEAN (*HANDLE_MATCH)(const EFI_DEVICE_PATH_PROTOCOL *ShortForm, EFI_HANDLE Handle,
                                const EFI_DEVICE_PATH_PROTOCOL *Path);

static BOOLEAN FieldMatches(UINT32 Wanted, UINT32 Present, UINT32 Wildcard) {
  return Wanted == Wildcard || Wanted == Present;
}

// A class node against the device's descriptors, each field of the node
// either equal or the wildcard. A device of class 0 leaves its class to each
// interface: the interface descriptor's class counts then.
static BOOLEAN UsbClassMatches(const USB_CLASS_DEVICE_PATH *Want, EFI_USB_IO_PROTOCOL *UsbIo) {
  EFI_USB_DEVICE_DESCRIPTOR Device;
  if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &Device)) ||
      !FieldMatches(Want->VendorId, Device.IdVendor, 0xFFFF) ||
      !FieldMatches(Want->ProductId, Device.IdProduct, 0xFFFF)) {
    return FALSE;
  }
  UINT8 Class = Device.DeviceClass;
  UINT8 SubClass = Device.DeviceSubClass;
  UINT8 Protocol = Device.DeviceProtocol;
  if (Class == 0) {
    EFI_USB_INTERFACE_DESCRIPTOR Interface;
    if (EFI_ERROR(UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Interface))) {
      return FALSE;
    }
    Class = Interface.InterfaceClass;
    SubClass = Interface.InterfaceSubClass;
    Protocol = Interface.InterfaceProtocol;
  }
  return FieldMatches(Want->DeviceClass, Class, 0xFF) &&
         FieldMatches(Want->DeviceSubClass, SubClass, 0xFF) &&
         FieldMatches(Want->DeviceProtocol, Protocol, 0xFF);
}

// A path names at most this many characters of a serial number, the last ones
// of a longer one.
static constexpr UINTN UsbWwidSerialMax = 64;

// Whether the device's serial number Text is the one whose Units characters the
// node holds at Serial (packed, read unit by unit).
static BOOLEAN SerialMatches(const CHAR16 *Text, const UINT8 *Serial, UINTN Units) {
  UINTN Length = Ucs2Length(Text);
  if (Length != Units && !(Units == UsbWwidSerialMax && Length > Units)) {
    return FALSE;
  }
  const CHAR16 *Tail = Text + (Length - Units);
  for (UINTN Index = 0; Index < Units; Index++) {
    if (Tail[Index] != LoadLe16(Serial + Index * sizeof(CHAR16))) {
      return FALSE;
    }
  }
  return TRUE;
}

// A WWID node against the device: its vendor and product, the interface's
// number, and the serial number string descriptor in any language the device
// offers.
static BOOLEAN UsbWwidMatches(const EFI_DEVICE_PATH_PROTOCOL *ShortForm,
                              EFI_USB_IO_PROTOCOL *UsbIo) {
  const USB_WWID_DEVICE_PATH *Want =
      NodeAs<USB_WWID_DEVICE_PATH>(ShortForm, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP);
  EFI_USB_DEVICE_DESCRIPTOR Device;
  EFI_USB_INTERFACE_DESCRIPTOR Interface;
  if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &Device)) ||
      EFI_ERROR(UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Interface)) ||
      Device.IdVendor != Want->VendorId || Device.IdProduct != Want->ProductId ||
      Interface.InterfaceNumber != Want->InterfaceNumber || Device.StrSerialNumber == 0) {
    return FALSE;
  }
  const UINT8 *Serial = reinterpret_cast<const UINT8 *>(Want + 1);
  UINTN Units = (NodeLength(ShortForm) - sizeof(USB_WWID_DEVICE_PATH)) / sizeof(CHAR16);
  // The serial number may be stored with its terminator.
  if (Units != 0 && LoadLe16(Serial + (Units - 1) * sizeof(CHAR16)) == 0) {
    Units--;
  }
  UINT16 *Languages = nullptr;
  UINT16 TableSize = 0;
  if (Units == 0 || Units > UsbWwidSerialMax ||
      EFI_ERROR(UsbIo->UsbGetSupportedLanguages(UsbIo, &Languages, &TableSize)) ||
      Languages == nullptr) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < TableSize / sizeof(UINT16); Index++) {
    CHAR16 *Text = nullptr;
    if (EFI_ERROR(UsbIo->UsbGetStringDescriptor(UsbIo, Languages[Index], Device.StrSerialNumber,
                                                &Text)) ||
        Text == nullptr) {
      continue;
    }
    BOOLEAN Match = SerialMatches(Text, Serial, Units);
    PoolFree(Text);
    if (Match) {
      return TRUE;
    }
  }
  return FALSE;
}

// Firmware names USB devices by USB(port,interface) nodes: a short-form node is
// matched against what the device's USB I/O protocol says of it, never against
// the nodes of its path.
static BOOLEAN UsbHandleMatches(const EFI_DEVICE_PATH_PROTOCOL *ShortForm, EFI_HANDLE Handle,
                                const EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_USB_IO_PROTOCOL *UsbIo = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &EFI_USB_IO_PROTOCOL_GUID,
                                    reinterpret_cast<VOID **>(&UsbIo))) ||
      UsbIo == nullptr) {
    return FALSE;
  }
  if (const USB_CLASS_DEVICE_PATH *Class =
          NodeAs<USB_CLASS_DEVICE_PATH>(ShortForm, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP)) {
    return UsbClassMatches(Class, UsbIo);
  }
  return UsbWwidMatches(ShortForm, UsbIo);
}

// A disk whose path holds the partition the hard-drive node names.
static BOOLEAN HardDriveHandleMatches(const EFI_DEVICE_PATH_PROTOCOL *ShortForm, EFI_HANDLE Handle,
                                      const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const HARDDRIVE_DEVICE_PATH *Want =
      NodeAs<HARDDRIVE_DEVICE_PATH>(ShortForm, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !NodeIsEnd(Node); Node = NodeNext(Node)) {
    const HARDDRIVE_DEVICE_PATH *Have =
        NodeAs<HARDDRIVE_DEVICE_PATH>(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
    if (Have != nullptr && Have->SignatureType == Want->SignatureType &&
        GuidEqual(Have->Signature, Want->Signature) &&
        Have->PartitionNumber == Want->PartitionNumber) {
      return TRUE;
    }
  }
  return FALSE;
}

// The first handle carrying Protocol that matches ShortForm; its path with the
// nodes after ShortForm appended is the new full path.
static EFI_STATUS ExpandOver(const EFI_GUID *Protocol, HANDLE_MATCH Matches,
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
    if (Path == nullptr || !DevicePathIsValid(Path, 0) ||
        !Matches(ShortForm, Handles[Index], Path)) {
      continue;
    }
    *FullPath = DevicePathAppend(Path, NodeNext(ShortForm));
    *Handle = Handles[Index];
    Status = *FullPath == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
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
  return ExpandOver(&EFI_USB_IO_PROTOCOL_GUID, UsbHandleMatches, ShortForm, Handle, FullPath);
}

static EFI_STATUS ExpandHardDrive(const EFI_DEVICE_PATH_PROTOCOL *ShortForm, EFI_HANDLE *Handle,
                                  EFI_DEVICE_PATH_PROTOCOL **FullPath) {
  if (NodeAs<HARDDRIVE_DEVICE_PATH>(ShortForm, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return ExpandOver(&EFI_DISK_IO_PROTOCOL_GUID, HardDriveHandleMatches, ShortForm, Handle,
                    FullPath);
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
