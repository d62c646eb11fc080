// The SCSI disk driver's binding: every extended SCSI pass-thru controller with a
// logical channel is walked, and each unit that is a direct-access block device
// becomes a child handle with its device path and block I/O protocol.
#include "drivers/marrick/scsi_disk.h"
#include "support/driver_model.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"

// A walk over a faulty channel that never says it is done ends here.
inline constexpr UINTN SCSI_DISK_UNIT_LIMIT = 256;

static SCSI_DISK_CONTROLLER *ControllerOf(EFI_HANDLE Controller, EFI_HANDLE Image) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Controller, &SCSI_DISK_CONTROLLER_GUID, &Interface, Image,
                                  Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return nullptr;
  }
  auto *Record = static_cast<SCSI_DISK_CONTROLLER *>(Interface);
  return Record != nullptr && Record->Signature == SCSI_DISK_CONTROLLER_SIGNATURE ? Record
                                                                                  : nullptr;
}

static EFI_STATUS EFIAPI ScsiDiskSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                           EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  VOID *Interface = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, &Interface,
                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Only the logical channel addresses units as disks; a physical-only channel is a
  // RAID controller's view of its member drives.
  auto *PassThru = static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL *>(Interface);
  BOOLEAN Logical = (PassThru->Mode != nullptr &&
                     (PassThru->Mode->Attributes & EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_LOGICAL) != 0)
                        ? TRUE
                        : FALSE;
  (VOID) gBS->CloseProtocol(Controller, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID,
                            This->DriverBindingHandle, Controller);
  if (!Logical) {
    return EFI_UNSUPPORTED;
  }
  return gBS->OpenProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, nullptr,
                           This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// The child's path: the controller's, then the node the channel builds for the unit
// (a node alone, without an end of its own).
static EFI_DEVICE_PATH_PROTOCOL *UnitPath(const SCSI_DISK_CONTROLLER *Record, UINT8 *Target,
                                          UINT64 Lun) {
  EFI_DEVICE_PATH_PROTOCOL *Node = nullptr;
  if (EFI_ERROR(Record->PassThru->BuildDevicePath(Record->PassThru, Target, Lun, &Node)) ||
      Node == nullptr) {
    return nullptr;
  }
  UINT16 Length = NodeLength(Node);
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (Length >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    auto *Terminated =
        static_cast<UINT8 *>(PoolAllocate((UINTN)Length + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
    if (Terminated != nullptr) {
      MemMove(Terminated, Node, Length);
      auto *End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Terminated + Length);
      End->Type = END_DEVICE_PATH_TYPE;
      End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
      NodeSetLength(End, sizeof(EFI_DEVICE_PATH_PROTOCOL));
      Path = DevicePathAppend(Record->ControllerPath,
                              reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Terminated));
      PoolFree(Terminated);
    }
  }
  PoolFree(Node);
  return Path;
}

static VOID DiskFree(SCSI_DISK *Disk) {
  if (Disk->DevicePath != nullptr) {
    PoolFree(Disk->DevicePath);
  }
  Disk->Signature = 0;
  PoolFree(Disk);
}

// The unit at Target/Lun as a child of the controller, when it is a disk; nothing
// stays behind when it is not, or when a step fails.
static VOID DiskCreate(SCSI_DISK_CONTROLLER *Record, EFI_HANDLE Image, UINT8 *Target, UINT64 Lun) {
  SCSI_DISK *Disk = PoolNew<SCSI_DISK>();
  if (Disk == nullptr) {
    return;
  }
  Disk->Signature = SCSI_DISK_SIGNATURE;
  Disk->PassThru = Record->PassThru;
  MemMove(Disk->Target, Target, TARGET_MAX_BYTES);
  Disk->Lun = Lun;
  Disk->BlockIo.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
  Disk->BlockIo.Media = &Disk->Media;
  Disk->BlockIo.Reset = ScsiDiskReset;
  Disk->BlockIo.ReadBlocks = ScsiDiskReadBlocks;
  Disk->BlockIo.WriteBlocks = ScsiDiskWriteBlocks;
  Disk->BlockIo.FlushBlocks = ScsiDiskFlushBlocks;
  if (EFI_ERROR(ScsiDiskProbe(Disk))) {
    DiskFree(Disk);
    return;
  }
  Disk->DevicePath = UnitPath(Record, Target, Lun);
  if (Disk->DevicePath == nullptr) {
    DiskFree(Disk);
    return;
  }
  if (EFI_ERROR(gBS->InstallMultipleProtocolInterfaces(
          &Disk->Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, Disk->DevicePath,
          &EFI_BLOCK_IO_PROTOCOL_GUID, &Disk->BlockIo, nullptr))) {
    DiskFree(Disk);
    return;
  }
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Record->Controller, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID,
                                  &Interface, Image, Disk->Handle,
                                  EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER))) {
    // Without the link to its parent the child would outlive a Stop: take it back.
    if (EFI_ERROR(gBS->UninstallMultipleProtocolInterfaces(
            Disk->Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, Disk->DevicePath,
            &EFI_BLOCK_IO_PROTOCOL_GUID, &Disk->BlockIo, nullptr))) {
      // Someone holds it already; the memory stays with the handle.
      ListAppend(&Record->Disks, &Disk->Link);
      return;
    }
    DiskFree(Disk);
    return;
  }
  ListAppend(&Record->Disks, &Disk->Link);
}

static EFI_STATUS EFIAPI ScsiDiskStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_HANDLE Image = This->DriverBindingHandle;
  VOID *PassThru = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID,
                                        &PassThru, Image, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Path = nullptr;
  Status = gBS->OpenProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path, Image, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  SCSI_DISK_CONTROLLER *Record = nullptr;
  if (!EFI_ERROR(Status)) {
    Record = PoolNew<SCSI_DISK_CONTROLLER>();
    Status = Record == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
  if (!EFI_ERROR(Status)) {
    Record->Signature = SCSI_DISK_CONTROLLER_SIGNATURE;
    Record->Controller = Controller;
    Record->PassThru = static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL *>(PassThru);
    Record->ControllerPath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
    ListInit(&Record->Disks);
    Status = gBS->InstallProtocolInterface(&Controller, &SCSI_DISK_CONTROLLER_GUID,
                                           EFI_NATIVE_INTERFACE, Record);
  }
  if (EFI_ERROR(Status)) {
    if (Record != nullptr) {
      PoolFree(Record);
    }
    (VOID) gBS->CloseProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, Image, Controller);
    (VOID) gBS->CloseProtocol(Controller, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, Image, Controller);
    return Status;
  }

  // An end node asks for the controller alone.
  if (RemainingDevicePath != nullptr && NodeIsEnd(RemainingDevicePath)) {
    return EFI_SUCCESS;
  }
  UINT8 TargetBytes[TARGET_MAX_BYTES];
  MemFill(TargetBytes, sizeof(TargetBytes), 0xFF);
  UINT8 *Target = TargetBytes;
  UINT64 Lun = 0;
  for (UINTN Units = 0; Units < SCSI_DISK_UNIT_LIMIT; Units++) {
    if (Record->PassThru->GetNextTargetLun(Record->PassThru, &Target, &Lun) != EFI_SUCCESS ||
        Target == nullptr) {
      break;
    }
    // The walk goes on from the unit just seen, in the caller's own buffer.
    if (Target != TargetBytes) {
      MemMove(TargetBytes, Target, sizeof(TargetBytes));
      Target = TargetBytes;
    }
    DiskCreate(Record, Image, Target, Lun);
  }
  return EFI_SUCCESS;
}

// Takes one child down; FALSE when its protocols are still held by another driver.
static BOOLEAN DiskDestroy(SCSI_DISK_CONTROLLER *Record, EFI_HANDLE Image, SCSI_DISK *Disk) {
  (VOID) gBS->CloseProtocol(Record->Controller, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, Image,
                            Disk->Handle);
  if (EFI_ERROR(gBS->UninstallMultipleProtocolInterfaces(
          Disk->Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, Disk->DevicePath,
          &EFI_BLOCK_IO_PROTOCOL_GUID, &Disk->BlockIo, nullptr))) {
    VOID *Interface = nullptr;
    (VOID) gBS->OpenProtocol(Record->Controller, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, &Interface,
                             Image, Disk->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return FALSE;
  }
  ListUnlink(&Disk->Link);
  DiskFree(Disk);
  return TRUE;
}

static EFI_STATUS EFIAPI ScsiDiskStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                      UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  EFI_HANDLE Image = This->DriverBindingHandle;
  SCSI_DISK_CONTROLLER *Record = ControllerOf(Controller, Image);
  if (Record == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  if (NumberOfChildren != 0) {
    BOOLEAN AllDown = TRUE;
    for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
      SCSI_DISK *Found = nullptr;
      for (SCSI_DISK *Disk : LIST_VIEW<&SCSI_DISK::Link>(&Record->Disks)) {
        if (Disk->Handle == ChildHandleBuffer[Index]) {
          Found = Disk;
        }
      }
      if (Found != nullptr && !DiskDestroy(Record, Image, Found)) {
        AllDown = FALSE;
      }
    }
    return AllDown ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }
  // The controller itself: only once its children are gone.
  if (!ListIsEmpty(&Record->Disks)) {
    return EFI_DEVICE_ERROR;
  }
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(Controller, &SCSI_DISK_CONTROLLER_GUID, Record);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  (VOID) gBS->CloseProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, Image, Controller);
  (VOID) gBS->CloseProtocol(Controller, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, Image, Controller);
  Record->Signature = 0;
  PoolFree(Record);
  return EFI_SUCCESS;
}

inline constexpr UINT32 SCSI_DISK_BINDING_VERSION = 0x10;

constinit EFI_DRIVER_BINDING_PROTOCOL gScsiDiskBinding = {
    ScsiDiskSupported, ScsiDiskStart, ScsiDiskStop, SCSI_DISK_BINDING_VERSION, nullptr, nullptr,
};

EFI_STATUS EFIAPI ScsiDiskDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return DriverBindingInstall(ImageHandle, SystemTable, &gScsiDiskBinding, ImageHandle, nullptr,
                              nullptr);
}
