// SCSI commands to one logical unit through the extended SCSI pass-thru, and the
// block I/O members built on them: the unit probed (INQUIRY, READ CAPACITY, the
// Block Limits page, MODE SENSE), blocks read and written in pieces the unit and
// the channel take, the cache flushed, and sense data turned into block I/O
// statuses.
#include "drivers/marrick/scsi_disk.h"

#include "support/image_frame.h"
#include "support/pool_device_path.h"

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

// Operation codes.
inline constexpr UINT8 SCSI_TEST_UNIT_READY = 0x00;
inline constexpr UINT8 SCSI_INQUIRY = 0x12;
inline constexpr UINT8 SCSI_MODE_SENSE6 = 0x1A;
inline constexpr UINT8 SCSI_READ_CAPACITY10 = 0x25;
inline constexpr UINT8 SCSI_READ10 = 0x28;
inline constexpr UINT8 SCSI_WRITE10 = 0x2A;
inline constexpr UINT8 SCSI_SYNCHRONIZE_CACHE10 = 0x35;
inline constexpr UINT8 SCSI_READ16 = 0x88;
inline constexpr UINT8 SCSI_WRITE16 = 0x8A;
inline constexpr UINT8 SCSI_SERVICE_ACTION_IN16 = 0x9E;
inline constexpr UINT8 SCSI_READ_CAPACITY16_ACTION = 0x10;

// Vital product data pages.
inline constexpr UINT8 VPD_SUPPORTED_PAGES = 0x00;
inline constexpr UINT8 VPD_BLOCK_LIMITS = 0xB0;

// Mode page of the write cache.
inline constexpr UINT8 MODE_PAGE_CACHING = 0x08;

// Additional sense codes the driver acts on.
inline constexpr UINT8 ASC_MEDIUM_NOT_PRESENT = 0x3A;
inline constexpr UINT8 ASC_MEDIUM_MAY_HAVE_CHANGED = 0x28;
inline constexpr UINT8 ASC_PARAMETERS_CHANGED = 0x2A;  // ASCQ 09h: capacity data changed
inline constexpr UINT8 ASC_INVALID_OPCODE = 0x20;

// Every command gets this long: a disk may spin up or a network target
// reconnect inside it. In 100 ns units.
inline constexpr UINT64 SCSI_COMMAND_TIMEOUT = 30ULL * 10 * 1000 * 1000;

// The sense data the driver asks for: fixed format with the additional bytes
// that carry the codes, or a descriptor header.
inline constexpr UINT8 SCSI_SENSE_SIZE = 32;

// A unit walk and the retries of one command end after this many.
inline constexpr UINTN SCSI_UNIT_ATTENTION_RETRIES = 1;

// What one command came back with.
struct SCSI_OUTCOME {
  EFI_STATUS Status;  // the pass-thru's
  UINT8 TargetStatus;
  UINT8 HostAdapterStatus;
  UINT32 Transferred;
  SCSI_SENSE Sense;  // when TargetStatus is CHECK CONDITION
};

SCSI_SENSE SenseDecode(const UINT8 *Sense, UINTN Length) {
  SCSI_SENSE Result = {};
  if (Sense == nullptr || Length < 1) {
    return Result;
  }
  UINT8 Code = Sense[0] & 0x7F;
  if ((Code == 0x70 || Code == 0x71) && Length >= 3) {
    Result.Key = Sense[2] & 0x0F;
    if (Length >= 14) {
      Result.Asc = Sense[12];
      Result.Ascq = Sense[13];
    }
  } else if ((Code == 0x72 || Code == 0x73) && Length >= 4) {
    Result.Key = Sense[1] & 0x0F;
    Result.Asc = Sense[2];
    Result.Ascq = Sense[3];
  }
  return Result;
}

// One command of CdbLength bytes, moving *Length bytes (in or out by Direction).
static SCSI_OUTCOME ScsiExecute(const SCSI_DISK *Disk, const UINT8 *Cdb, UINT8 CdbLength,
                                UINT8 Direction, VOID *Data, UINT32 Length) {
  UINT8 Sense[SCSI_SENSE_SIZE] = {};
  UINT8 Command[16] = {};
  MemMove(Command, Cdb, CdbLength);
  UINT8 Target[TARGET_MAX_BYTES];
  MemMove(Target, Disk->Target, sizeof(Target));
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Packet = {};
  Packet.Timeout = SCSI_COMMAND_TIMEOUT;
  Packet.Cdb = Command;
  Packet.CdbLength = CdbLength;
  Packet.SenseData = Sense;
  Packet.SenseDataLength = sizeof(Sense);
  Packet.DataDirection = Direction;
  if (Direction == EFI_EXT_SCSI_DATA_DIRECTION_WRITE) {
    Packet.OutDataBuffer = Data;
    Packet.OutTransferLength = Length;
  } else {
    Packet.InDataBuffer = Data;
    Packet.InTransferLength = Length;
  }
  SCSI_OUTCOME Outcome = {};
  Outcome.Status = Disk->PassThru->PassThru(Disk->PassThru, Target, Disk->Lun, &Packet, nullptr);
  Outcome.TargetStatus = Packet.TargetStatus;
  Outcome.HostAdapterStatus = Packet.HostAdapterStatus;
  Outcome.Transferred = Direction == EFI_EXT_SCSI_DATA_DIRECTION_WRITE ? Packet.OutTransferLength
                                                                       : Packet.InTransferLength;
  if (Outcome.Transferred > Length) {
    Outcome.Transferred = Length;
  }
  if (Packet.TargetStatus == EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION) {
    UINTN SenseLength =
        Packet.SenseDataLength < sizeof(Sense) ? Packet.SenseDataLength : sizeof(Sense);
    Outcome.Sense = SenseDecode(Sense, SenseLength);
  }
  return Outcome;
}

static BOOLEAN OutcomeGood(const SCSI_OUTCOME &Outcome) {
  return (Outcome.Status == EFI_SUCCESS &&
          Outcome.HostAdapterStatus == EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OK &&
          Outcome.TargetStatus == EFI_EXT_SCSI_STATUS_TARGET_GOOD)
             ? TRUE
             : FALSE;
}

static BOOLEAN OutcomeSense(const SCSI_OUTCOME &Outcome, UINT8 Key) {
  return (Outcome.Status == EFI_SUCCESS &&
          Outcome.TargetStatus == EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION &&
          Outcome.Sense.Key == Key)
             ? TRUE
             : FALSE;
}

// A command that a unit attention (a reset, a power-on, a changed mode) interrupted
// is sent once more: the attention is reported once, and the command was not run.
static SCSI_OUTCOME ScsiExecuteRetried(const SCSI_DISK *Disk, const UINT8 *Cdb, UINT8 CdbLength,
                                       UINT8 Direction, VOID *Data, UINT32 Length) {
  SCSI_OUTCOME Outcome = ScsiExecute(Disk, Cdb, CdbLength, Direction, Data, Length);
  for (UINTN Retry = 0;
       Retry < SCSI_UNIT_ATTENTION_RETRIES && OutcomeSense(Outcome, SENSE_KEY_UNIT_ATTENTION);
       Retry++) {
    Outcome = ScsiExecute(Disk, Cdb, CdbLength, Direction, Data, Length);
  }
  return Outcome;
}

// ---------------------------------------------------------------------------
// Probing the unit
// ---------------------------------------------------------------------------

// Peripheral device types that are block devices read and written by LBA.
inline constexpr UINT8 PERIPHERAL_DIRECT_ACCESS = 0x00;
inline constexpr UINT8 PERIPHERAL_SIMPLIFIED_DIRECT_ACCESS = 0x0E;

static SCSI_OUTCOME Inquiry(const SCSI_DISK *Disk, BOOLEAN Vital, UINT8 Page, UINT8 *Data,
                            UINT16 Length) {
  UINT8 Cdb[6] = {SCSI_INQUIRY, (UINT8)(Vital ? 0x01 : 0x00), Page, 0, 0, 0};
  StoreBe16(Cdb + 3, Length);
  return ScsiExecuteRetried(Disk, Cdb, sizeof(Cdb), EFI_EXT_SCSI_DATA_DIRECTION_READ, Data, Length);
}

// The Block Limits page, when the unit offers it: the most blocks one command may
// move, and the granularity it prefers.
static VOID ReadBlockLimits(SCSI_DISK *Disk) {
  UINT8 Pages[64] = {};
  SCSI_OUTCOME Outcome = Inquiry(Disk, TRUE, VPD_SUPPORTED_PAGES, Pages, (UINT16)sizeof(Pages));
  if (!OutcomeGood(Outcome) || Outcome.Transferred < 4 || Pages[1] != VPD_SUPPORTED_PAGES) {
    return;
  }
  UINTN Count = Pages[3];
  BOOLEAN Offered = FALSE;
  for (UINTN Index = 0; Index < Count && 4 + Index < Outcome.Transferred; Index++) {
    Offered = Offered || Pages[4 + Index] == VPD_BLOCK_LIMITS;
  }
  if (!Offered) {
    return;
  }
  UINT8 Limits[64] = {};
  Outcome = Inquiry(Disk, TRUE, VPD_BLOCK_LIMITS, Limits, (UINT16)sizeof(Limits));
  if (!OutcomeGood(Outcome) || Outcome.Transferred < 16 || Limits[1] != VPD_BLOCK_LIMITS) {
    return;
  }
  UINT32 Maximum = LoadBe32(Limits + 8);  // 0: no limit
  if (Maximum != 0 && Maximum < Disk->MaxTransferBlocks) {
    Disk->MaxTransferBlocks = Maximum;
  }
  Disk->Media.OptimalTransferLengthGranularity = LoadBe16(Limits + 6);
}

// READ CAPACITY(16), or (10) for a unit that does not know it. The unit's size,
// block size and physical block layout go into the media; a capacity that only
// the long command can give but the unit refuses is EFI_UNSUPPORTED.
static EFI_STATUS ReadCapacity(SCSI_DISK *Disk, EFI_BLOCK_IO_MEDIA *Media) {
  UINT8 Long[32] = {};
  UINT8 Cdb16[16] = {SCSI_SERVICE_ACTION_IN16, SCSI_READ_CAPACITY16_ACTION};
  StoreBe32(Cdb16 + 10, sizeof(Long));
  SCSI_OUTCOME Outcome = ScsiExecuteRetried(Disk, Cdb16, sizeof(Cdb16),
                                            EFI_EXT_SCSI_DATA_DIRECTION_READ, Long, sizeof(Long));
  if (OutcomeGood(Outcome) && Outcome.Transferred >= 12) {
    Media->LastBlock = LoadBe64(Long);
    Media->BlockSize = LoadBe32(Long + 8);
    if (Outcome.Transferred >= 16) {
      Media->LogicalBlocksPerPhysicalBlock = 1U << (Long[13] & 0x0F);
      Media->LowestAlignedLba = LoadBe16(Long + 14) & 0x3FFF;
    }
    Disk->Long = TRUE;
  } else if (OutcomeSense(Outcome, SENSE_KEY_ILLEGAL_REQUEST)) {
    UINT8 Short[8] = {};
    UINT8 Cdb10[10] = {SCSI_READ_CAPACITY10};
    Outcome = ScsiExecuteRetried(Disk, Cdb10, sizeof(Cdb10), EFI_EXT_SCSI_DATA_DIRECTION_READ,
                                 Short, sizeof(Short));
    if (!OutcomeGood(Outcome) || Outcome.Transferred < 8) {
      return OutcomeSense(Outcome, SENSE_KEY_NOT_READY) ? EFI_NO_MEDIA : EFI_DEVICE_ERROR;
    }
    if (LoadBe32(Short) == 0xFFFFFFFF) {
      return EFI_UNSUPPORTED;
    }
    Media->LastBlock = LoadBe32(Short);
    Media->BlockSize = LoadBe32(Short + 4);
    Media->LogicalBlocksPerPhysicalBlock = 1;
    Disk->Long = FALSE;
  } else {
    return OutcomeSense(Outcome, SENSE_KEY_NOT_READY) ? EFI_NO_MEDIA : EFI_DEVICE_ERROR;
  }
  // A block size no buffer arithmetic can use is no disk's.
  if (Media->BlockSize == 0 || Media->BlockSize > 0x100000) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// MODE SENSE(6) of the caching page: the write-protect bit of the header, and
// whether the unit caches writes. A unit that answers no mode page is taken as
// writable without a cache.
static VOID ReadModeSense(SCSI_DISK *Disk, EFI_BLOCK_IO_MEDIA *Media) {
  UINT8 Data[64] = {};
  UINT8 Cdb[6] = {SCSI_MODE_SENSE6,    0x08 /* no block descriptors */,
                  MODE_PAGE_CACHING,   0,
                  (UINT8)sizeof(Data), 0};
  SCSI_OUTCOME Outcome = ScsiExecuteRetried(Disk, Cdb, sizeof(Cdb),
                                            EFI_EXT_SCSI_DATA_DIRECTION_READ, Data, sizeof(Data));
  if (!OutcomeGood(Outcome) || Outcome.Transferred < 4) {
    // All pages: the header alone carries the write protection.
    Cdb[2] = 0x3F;
    Outcome = ScsiExecuteRetried(Disk, Cdb, sizeof(Cdb), EFI_EXT_SCSI_DATA_DIRECTION_READ, Data,
                                 sizeof(Data));
    if (!OutcomeGood(Outcome) || Outcome.Transferred < 4) {
      return;
    }
  }
  Media->ReadOnly = (Data[2] & 0x80) != 0 ? TRUE : FALSE;
  UINTN Page = 4 + (UINTN)Data[3];
  if (Cdb[2] == MODE_PAGE_CACHING && Page + 3 <= Outcome.Transferred &&
      (Data[Page] & 0x3F) == MODE_PAGE_CACHING) {
    Media->WriteCaching = (Data[Page + 2] & 0x04) != 0 ? TRUE : FALSE;
  }
}

// The most blocks one READ or WRITE may carry: what its length field holds, in
// bytes the pass-thru's 32-bit transfer length can count.
static UINT32 CommandLimit(const SCSI_DISK *Disk, UINT32 BlockSize) {
  UINT32 Limit = 0xFFFFFFFFU / BlockSize;
  if (!Disk->Long && Limit > 0xFFFF) {
    Limit = 0xFFFF;
  }
  return Limit;
}

// What the unit holds now, into Media: EFI_NO_MEDIA when nothing is in it.
static EFI_STATUS ReadMedia(SCSI_DISK *Disk, EFI_BLOCK_IO_MEDIA *Media) {
  UINT8 Cdb[6] = {SCSI_TEST_UNIT_READY};
  SCSI_OUTCOME Outcome =
      ScsiExecuteRetried(Disk, Cdb, sizeof(Cdb), EFI_EXT_SCSI_DATA_DIRECTION_READ, nullptr, 0);
  if (OutcomeSense(Outcome, SENSE_KEY_NOT_READY) && Outcome.Sense.Asc == ASC_MEDIUM_NOT_PRESENT) {
    return EFI_NO_MEDIA;
  }
  if (Outcome.Status != EFI_SUCCESS) {
    return EFI_DEVICE_ERROR;
  }
  EFI_STATUS Status = ReadCapacity(Disk, Media);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Limit = CommandLimit(Disk, Media->BlockSize);
  if (Disk->MaxTransferBlocks == 0 || Disk->MaxTransferBlocks > Limit) {
    Disk->MaxTransferBlocks = Limit;
  }
  ReadModeSense(Disk, Media);
  return EFI_SUCCESS;
}

EFI_STATUS ScsiDiskProbe(SCSI_DISK *Disk) {
  UINT8 Standard[36] = {};
  SCSI_OUTCOME Outcome = Inquiry(Disk, FALSE, 0, Standard, (UINT16)sizeof(Standard));
  if (!OutcomeGood(Outcome) || Outcome.Transferred < 5) {
    return EFI_UNSUPPORTED;
  }
  // Qualifier 0: a unit is connected at this LUN.
  UINT8 Qualifier = Standard[0] >> 5;
  UINT8 Type = Standard[0] & 0x1F;
  if (Qualifier != 0 ||
      (Type != PERIPHERAL_DIRECT_ACCESS && Type != PERIPHERAL_SIMPLIFIED_DIRECT_ACCESS)) {
    return EFI_UNSUPPORTED;
  }
  EFI_BLOCK_IO_MEDIA *Media = &Disk->Media;
  Media->RemovableMedia = (Standard[1] & 0x80) != 0 ? TRUE : FALSE;
  Media->LogicalPartition = FALSE;
  Media->IoAlign = Disk->PassThru->Mode != nullptr ? Disk->PassThru->Mode->IoAlign : 0;
  Media->LogicalBlocksPerPhysicalBlock = 1;
  EFI_STATUS Status = ReadMedia(Disk, Media);
  if (Status == EFI_NO_MEDIA && Media->RemovableMedia) {
    Media->MediaPresent = FALSE;
    Media->BlockSize = 512;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return Status == EFI_NO_MEDIA ? EFI_UNSUPPORTED : Status;
  }
  Media->MediaPresent = TRUE;
  ReadBlockLimits(Disk);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Media changes
// ---------------------------------------------------------------------------

// The unit told of a new or resized medium, or of none: the media is read again,
// and when it differs from what the block I/O protocol says, a new MediaId is
// published with it (consumers see the protocol reinstalled). The caller's
// command is answered EFI_MEDIA_CHANGED, or EFI_NO_MEDIA when it is gone.
static EFI_STATUS MediaChanged(SCSI_DISK *Disk) {
  EFI_BLOCK_IO_MEDIA Fresh = Disk->Media;
  EFI_STATUS Status = ReadMedia(Disk, &Fresh);
  if (Status == EFI_NO_MEDIA) {
    Fresh.MediaPresent = FALSE;
  } else if (EFI_ERROR(Status)) {
    return EFI_DEVICE_ERROR;
  } else {
    Fresh.MediaPresent = TRUE;
  }
  Fresh.MediaId = Disk->Media.MediaId + 1;
  Disk->Media = Fresh;
  (VOID) gBS->ReinstallProtocolInterface(Disk->Handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &Disk->BlockIo,
                                         &Disk->BlockIo);
  return Disk->Media.MediaPresent ? EFI_MEDIA_CHANGED : EFI_NO_MEDIA;
}

// The block I/O status of a failed command.
static EFI_STATUS FailureStatus(SCSI_DISK *Disk, const SCSI_OUTCOME &Outcome) {
  if (Outcome.Status != EFI_SUCCESS) {
    return Outcome.Status == EFI_NO_MEDIA ? EFI_NO_MEDIA : EFI_DEVICE_ERROR;
  }
  if (Outcome.TargetStatus != EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION) {
    return EFI_DEVICE_ERROR;
  }
  switch (Outcome.Sense.Key) {
    case SENSE_KEY_UNIT_ATTENTION:
      if (Outcome.Sense.Asc == ASC_MEDIUM_MAY_HAVE_CHANGED ||
          Outcome.Sense.Asc == ASC_PARAMETERS_CHANGED) {
        return MediaChanged(Disk);
      }
      return EFI_DEVICE_ERROR;
    case SENSE_KEY_NOT_READY:
      if (Outcome.Sense.Asc == ASC_MEDIUM_NOT_PRESENT) {
        return MediaChanged(Disk);
      }
      return EFI_DEVICE_ERROR;
    case SENSE_KEY_DATA_PROTECT:
      Disk->Media.ReadOnly = TRUE;
      return EFI_WRITE_PROTECTED;
    default:
      return EFI_DEVICE_ERROR;
  }
}

// ---------------------------------------------------------------------------
// Block I/O
// ---------------------------------------------------------------------------

SCSI_DISK *ScsiDiskFromBlockIo(EFI_BLOCK_IO_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  SCSI_DISK *Disk = ContainerOf<&SCSI_DISK::BlockIo>(This);
  return Disk->Signature == SCSI_DISK_SIGNATURE ? Disk : nullptr;
}

// Holds TPL_CALLBACK for a block I/O call: one command at a time on the unit, and
// no timer of a caller's runs into the middle of one.
struct TPL_GUARD {
  TPL_GUARD() : Previous(gBS->RaiseTPL(TPL_CALLBACK)) {}
  ~TPL_GUARD() { gBS->RestoreTPL(Previous); }
  EFI_TPL Previous;
};

// Checks a read or write of BufferSize bytes at Lba as the block I/O protocol
// defines its statuses; EFI_SUCCESS when the transfer may go ahead.
static EFI_STATUS CheckTransfer(const SCSI_DISK *Disk, BOOLEAN Write, UINT32 MediaId, EFI_LBA Lba,
                                UINTN BufferSize, const VOID *Buffer) {
  const EFI_BLOCK_IO_MEDIA *Media = &Disk->Media;
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Media->MediaPresent) {
    return EFI_NO_MEDIA;
  }
  if (MediaId != Media->MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  if (Write && Media->ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  if (BufferSize % Media->BlockSize != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT64 Blocks = BufferSize / Media->BlockSize;
  if (Lba > Media->LastBlock || (Blocks != 0 && Blocks - 1 > Media->LastBlock - Lba)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Media->IoAlign > 1 && ((UINTN)Buffer & (Media->IoAlign - 1)) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// The READ or WRITE command for Blocks blocks at Lba: the (16) form where the unit
// reported its capacity with it, else the (10) form.
static UINT8 TransferCdb(const SCSI_DISK *Disk, BOOLEAN Write, EFI_LBA Lba, UINT32 Blocks,
                         UINT8 *Cdb) {
  MemZero(Cdb, 16);
  if (Disk->Long) {
    Cdb[0] = Write ? SCSI_WRITE16 : SCSI_READ16;
    StoreBe64(Cdb + 2, Lba);
    StoreBe32(Cdb + 10, Blocks);
    return 16;
  }
  Cdb[0] = Write ? SCSI_WRITE10 : SCSI_READ10;
  StoreBe32(Cdb + 2, (UINT32)Lba);
  StoreBe16(Cdb + 7, (UINT16)Blocks);
  return 10;
}

// Moves the blocks in pieces no larger than the unit and the channel take.
static EFI_STATUS Transfer(SCSI_DISK *Disk, BOOLEAN Write, UINT32 MediaId, EFI_LBA Lba,
                           UINTN BufferSize, VOID *Buffer) {
  TPL_GUARD Guard;
  EFI_STATUS Status = CheckTransfer(Disk, Write, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(Status) || BufferSize == 0) {
    return Status;
  }
  UINT32 BlockSize = Disk->Media.BlockSize;
  UINT64 Remaining = BufferSize / BlockSize;
  UINT8 *At = static_cast<UINT8 *>(Buffer);
  while (Remaining != 0) {
    UINT32 Blocks =
        Remaining < Disk->MaxTransferBlocks ? (UINT32)Remaining : Disk->MaxTransferBlocks;
    UINT8 Cdb[16];
    UINT8 CdbLength = TransferCdb(Disk, Write, Lba, Blocks, Cdb);
    UINT32 Length = Blocks * BlockSize;
    SCSI_OUTCOME Outcome = ScsiExecute(
        Disk, Cdb, CdbLength,
        Write ? EFI_EXT_SCSI_DATA_DIRECTION_WRITE : EFI_EXT_SCSI_DATA_DIRECTION_READ, At, Length);
    if (Outcome.Status == EFI_BAD_BUFFER_SIZE && Outcome.Transferred >= BlockSize &&
        Outcome.Transferred < Length) {
      // The channel takes less than that at once, and says how much: nothing was
      // sent, so the piece is sent again in that size, and so are the rest.
      Disk->MaxTransferBlocks = Outcome.Transferred / BlockSize;
      continue;
    }
    if (OutcomeSense(Outcome, SENSE_KEY_UNIT_ATTENTION) &&
        Outcome.Sense.Asc != ASC_MEDIUM_MAY_HAVE_CHANGED &&
        Outcome.Sense.Asc != ASC_PARAMETERS_CHANGED) {
      // A reset or a changed mode: the command did not run; it is sent once more.
      Outcome = ScsiExecute(
          Disk, Cdb, CdbLength,
          Write ? EFI_EXT_SCSI_DATA_DIRECTION_WRITE : EFI_EXT_SCSI_DATA_DIRECTION_READ, At, Length);
    }
    if (!OutcomeGood(Outcome)) {
      return FailureStatus(Disk, Outcome);
    }
    // A unit that moved fewer bytes than asked without saying why has not done
    // what the caller needs: the rest of the buffer holds nothing of the disk.
    if (Outcome.Transferred != Length) {
      return EFI_DEVICE_ERROR;
    }
    At += Length;
    Lba += Blocks;
    Remaining -= Blocks;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ScsiDiskReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                     UINTN BufferSize, VOID *Buffer) {
  SCSI_DISK *Disk = ScsiDiskFromBlockIo(This);
  if (Disk == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Transfer(Disk, FALSE, MediaId, Lba, BufferSize, Buffer);
}

EFI_STATUS EFIAPI ScsiDiskWriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                      UINTN BufferSize, VOID *Buffer) {
  SCSI_DISK *Disk = ScsiDiskFromBlockIo(This);
  if (Disk == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Transfer(Disk, TRUE, MediaId, Lba, BufferSize, Buffer);
}

EFI_STATUS EFIAPI ScsiDiskFlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) {
  SCSI_DISK *Disk = ScsiDiskFromBlockIo(This);
  if (Disk == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TPL_GUARD Guard;
  if (!Disk->Media.MediaPresent) {
    return EFI_NO_MEDIA;
  }
  // The whole medium: LBA 0, 0 blocks.
  UINT8 Cdb[10] = {SCSI_SYNCHRONIZE_CACHE10};
  SCSI_OUTCOME Outcome =
      ScsiExecuteRetried(Disk, Cdb, sizeof(Cdb), EFI_EXT_SCSI_DATA_DIRECTION_READ, nullptr, 0);
  if (OutcomeGood(Outcome)) {
    return EFI_SUCCESS;
  }
  // A unit without the command keeps no cache to flush.
  if (OutcomeSense(Outcome, SENSE_KEY_ILLEGAL_REQUEST) && Outcome.Sense.Asc == ASC_INVALID_OPCODE) {
    return EFI_SUCCESS;
  }
  return FailureStatus(Disk, Outcome);
}

EFI_STATUS EFIAPI ScsiDiskReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  SCSI_DISK *Disk = ScsiDiskFromBlockIo(This);
  if (Disk == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TPL_GUARD Guard;
  UINT8 Target[TARGET_MAX_BYTES];
  MemMove(Target, Disk->Target, sizeof(Target));
  EFI_STATUS Status = Disk->PassThru->ResetTargetLun(Disk->PassThru, Target, Disk->Lun);
  // A channel that cannot reset one unit leaves it as it is, which is no failure.
  if (Status == EFI_UNSUPPORTED || !EFI_ERROR(Status)) {
    return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}
