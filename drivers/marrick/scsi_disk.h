// The SCSI disk driver's records: one per extended SCSI pass-thru controller it
// manages, one per logical unit it presents as a block device, and the SCSI
// commands and block I/O members that work on them.
#pragma once

#include "support/primitives.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/ext_scsi_pass_thru.h"
#include "uefi/uefi.h"

// {4B3C8F2A-6E51-4D97-A0C4-1F7B2E9D6C35}: installed on a managed controller, its
// interface the controller's record, so that Stop finds what Start built.
inline constexpr EFI_GUID SCSI_DISK_CONTROLLER_GUID = {
    0x4B3C8F2A, 0x6E51, 0x4D97, {0xA0, 0xC4, 0x1F, 0x7B, 0x2E, 0x9D, 0x6C, 0x35}};

inline constexpr UINT32 SCSI_DISK_SIGNATURE = 0x4B534453;             // "SDSK"
inline constexpr UINT32 SCSI_DISK_CONTROLLER_SIGNATURE = 0x43534453;  // "SDSC"

// One logical unit presented as a block device on a child handle of its controller.
struct SCSI_DISK {
  UINT32 Signature;
  LIST_LINK Link;  // in the controller's list
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  EFI_BLOCK_IO_MEDIA Media;
  EFI_HANDLE Handle;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // owned: the controller's path and the LUN's node
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru;
  UINT8 Target[TARGET_MAX_BYTES];
  UINT64 Lun;
  // READ CAPACITY(16) answered: READ and WRITE(16) are used, which every LBA fits.
  BOOLEAN Long;
  // The most blocks one command may move: the unit's own limit (Block Limits page)
  // or that of the command's length field, and what the pass-thru took last.
  UINT32 MaxTransferBlocks;
};

// One managed controller and the disks made on it.
struct SCSI_DISK_CONTROLLER {
  UINT32 Signature;
  EFI_HANDLE Controller;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru;  // opened BY_DRIVER
  EFI_DEVICE_PATH_PROTOCOL *ControllerPath;   // opened BY_DRIVER, not owned
  LIST_LINK Disks;
};

// Sense data as the commands see it: what the unit said went wrong.
struct SCSI_SENSE {
  UINT8 Key;
  UINT8 Asc;
  UINT8 Ascq;
};

inline constexpr UINT8 SENSE_KEY_NOT_READY = 0x2;
inline constexpr UINT8 SENSE_KEY_MEDIUM_ERROR = 0x3;
inline constexpr UINT8 SENSE_KEY_HARDWARE_ERROR = 0x4;
inline constexpr UINT8 SENSE_KEY_ILLEGAL_REQUEST = 0x5;
inline constexpr UINT8 SENSE_KEY_UNIT_ATTENTION = 0x6;
inline constexpr UINT8 SENSE_KEY_DATA_PROTECT = 0x7;

// The key, ASC and ASCQ of fixed (70h/71h) or descriptor (72h/73h) sense data of
// Length bytes; all 0 when there is none to read.
SCSI_SENSE SenseDecode(const UINT8 *Sense, UINTN Length);

// Probes the unit behind Disk->PassThru/Target/Lun: whether it is a direct-access
// block device, its capacity, limits and write protection, into Disk->Media and
// the command choice. EFI_UNSUPPORTED for a unit that is no disk.
[[nodiscard]] EFI_STATUS ScsiDiskProbe(SCSI_DISK *Disk);

// The block I/O members of a disk.
EFI_STATUS EFIAPI ScsiDiskReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
EFI_STATUS EFIAPI ScsiDiskReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                     UINTN BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI ScsiDiskWriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                      UINTN BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI ScsiDiskFlushBlocks(EFI_BLOCK_IO_PROTOCOL *This);

// The disk whose block I/O protocol This is, or null for one that is not ours.
SCSI_DISK *ScsiDiskFromBlockIo(EFI_BLOCK_IO_PROTOCOL *This);

// The driver binding and the image's entry.
EFI_STATUS EFIAPI ScsiDiskDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
