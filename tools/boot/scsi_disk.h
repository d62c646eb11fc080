// A SCSI disk reached through an extended SCSI pass-thru instance, as the
// firmware's SCSI disk driver would use it: one blocking request at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/protocol/ext_scsi_pass_thru.h"

namespace boot {

struct SCSI_RESULT {
  EFI_STATUS Status = EFI_SUCCESS;
  uint8_t TargetStatus = 0;
  uint8_t HostAdapterStatus = 0;
  uint32_t Transferred = 0;
  std::vector<uint8_t> Sense;
  bool Good() const { return Status == EFI_SUCCESS && TargetStatus == 0 && HostAdapterStatus == 0; }
  // "EFI_SUCCESS, target status 0x02, sense key 6 ASC 29h ASCQ 00h".
  std::string Describe() const;
};

class ScsiDisk {
 public:
  // The first target and LUN the instance reports.
  explicit ScsiDisk(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru);

  EFI_STATUS FindStatus() const { return FindStatus_; }
  const uint8_t *Target() const { return Target_; }
  uint64_t Lun() const { return Lun_; }

  // One command with data in (Read), data out (Write) or none.
  SCSI_RESULT Command(const std::vector<uint8_t> &Cdb, void *InData, uint32_t InLength,
                      const void *OutData, uint32_t OutLength, uint64_t Timeout100ns = 0);

  SCSI_RESULT TestUnitReady();
  // Repeats TEST UNIT READY until it is good (a new session's first command
  // reports a unit attention), at most Tries times.
  SCSI_RESULT WaitReady(int Tries = 5);
  // READ CAPACITY (16), or (10) where the device does not know it.
  SCSI_RESULT ReadCapacity(uint64_t *Blocks, uint32_t *BlockSize);
  // READ (10) while the address and count fit, READ (16) beyond.
  SCSI_RESULT Read(uint64_t Lba, uint32_t Blocks, uint32_t BlockSize, void *Buffer);
  SCSI_RESULT Write(uint64_t Lba, uint32_t Blocks, uint32_t BlockSize, const void *Buffer);

 private:
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru_;
  EFI_STATUS FindStatus_ = EFI_NOT_FOUND;
  uint8_t Target_[TARGET_MAX_BYTES] = {};
  uint64_t Lun_ = 0;
};

}  // namespace boot

namespace platform {
class Firmware;
}

namespace boot {

// The pass-thru instance the iSCSI driver made for Controller once it has
// logged in: a handle with both the pass-thru protocol and a device path that
// starts with the controller's. Null when there is none (yet).
EFI_EXT_SCSI_PASS_THRU_PROTOCOL *ReadyPassThru(platform::Firmware &Fw, EFI_HANDLE Controller,
                                               EFI_HANDLE *Handle = nullptr);

}  // namespace boot
