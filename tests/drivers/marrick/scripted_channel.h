// A SCSI channel in memory: an extended SCSI pass-thru controller whose units are
// disks (or other devices) the test lays out, answering the commands a SCSI disk
// driver sends, with sense data the test queues, and a log of every command.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/firmware.h"
#include "uefi/protocol/ext_scsi_pass_thru.h"

namespace marrick_test {

struct SENSE {
  uint8_t Key = 0;
  uint8_t Asc = 0;
  uint8_t Ascq = 0;
  bool Descriptor = false;  // descriptor format (72h) instead of fixed (70h)
};

struct UNIT {
  uint64_t Lun = 0;
  uint8_t Type = 0x00;  // peripheral device type; 0: direct access
  uint8_t Qualifier = 0;
  bool Removable = false;
  bool MediumPresent = true;
  uint32_t BlockSize = 512;
  std::vector<uint8_t> Bytes;  // the medium
  bool WriteProtected = false;
  bool WriteCache = true;
  bool Knows16 = true;       // READ CAPACITY(16), READ/WRITE(16)
  uint32_t MaxTransfer = 0;  // Block Limits page: blocks per command; 0: no page
  bool Synchronizes = true;  // SYNCHRONIZE CACHE known
  bool ModeSense = true;
  // Answers to the next commands that reach the unit: CHECK CONDITION with this
  // sense, in order (a command answered so is not run).
  std::deque<SENSE> Pending;
};

// Bytes that differ at every offset and from disk to disk (Seed).
std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed);
// A direct-access unit of that many blocks holding Pattern bytes.
UNIT Disk(uint64_t Lun, uint64_t Blocks, uint32_t BlockSize = 512);

struct COMMAND {
  uint64_t Lun;
  std::vector<uint8_t> Cdb;
  uint32_t Length;  // bytes asked to move
};

class ScriptedChannel {
 public:
  // Installs the pass-thru and a device path (a vendor hardware node) on a new
  // handle. Attributes: the mode's, logical by default.
  ScriptedChannel(platform::Firmware &Fw, std::vector<UNIT> Units,
                  uint32_t Attributes = EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_PHYSICAL |
                                        EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_LOGICAL);
  ~ScriptedChannel();
  ScriptedChannel(const ScriptedChannel &) = delete;
  ScriptedChannel &operator=(const ScriptedChannel &) = delete;

  EFI_HANDLE Handle() const { return Handle_; }
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *Protocol() { return &Self_.Protocol; }
  UNIT &Unit(uint64_t Lun);
  std::vector<COMMAND> &Log() { return Log_; }
  // The channel refuses larger transfers with EFI_BAD_BUFFER_SIZE and says this
  // many bytes would go; 0: any size.
  void LimitTransfers(uint32_t Bytes) { ChannelLimit_ = Bytes; }
  void SetIoAlign(uint32_t Align) { Mode_.IoAlign = Align; }
  // Commands of one operation code in the log.
  std::vector<COMMAND> Commands(uint8_t Opcode) const;

 private:
  struct SELF {
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL Protocol;  // first: the callbacks step back to it
    ScriptedChannel *Owner;
  };
  static ScriptedChannel *From(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This);
  static EFI_STATUS EFIAPI PassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 *Target,
                                    UINT64 Lun, EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet,
                                    EFI_EVENT Event);
  static EFI_STATUS EFIAPI GetNextTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 **Target,
                                            UINT64 *Lun);
  static EFI_STATUS EFIAPI BuildDevicePath(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 *Target,
                                           UINT64 Lun, EFI_DEVICE_PATH_PROTOCOL **DevicePath);
  static EFI_STATUS EFIAPI GetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This,
                                        EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINT8 **Target,
                                        UINT64 *Lun);
  static EFI_STATUS EFIAPI ResetChannel(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This);
  static EFI_STATUS EFIAPI ResetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 *Target,
                                          UINT64 Lun);
  static EFI_STATUS EFIAPI GetNextTarget(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 **Target);

  EFI_STATUS Execute(UNIT &Unit, EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet);

  platform::Firmware &Fw_;
  std::vector<UNIT> Units_;
  EFI_EXT_SCSI_PASS_THRU_MODE Mode_{};
  SELF Self_{};
  std::vector<uint8_t> Path_;
  EFI_HANDLE Handle_ = nullptr;
  std::vector<COMMAND> Log_;
  uint32_t ChannelLimit_ = 0;
};

}  // namespace marrick_test
