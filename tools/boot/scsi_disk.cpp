/*
 * Sends SCSI commands through a pass-thru protocol and finds the protocol instance that belongs to
 * a controller. ScsiDisk settles on a target and LUN once, in its constructor, and Command
 * addresses every request to them; the other methods build a command block, repeat a command or
 * read its answer. Failures come back in SCSI_RESULT or FindStatus and not as exceptions, so
 * callers have to look at both. ReadyPassThru is the step before: it selects the instance by
 * comparing device paths.
 */
#include "tools/boot/scsi_disk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/firmware.h"
#include "platform/names.h"

namespace boot {

namespace {

// Big-endian, as CDB fields are: 0x1234 in 2 bytes puts 0x12 at Offset and 0x34 after it. Higher
// bytes that do not fit are dropped silently, so the caller has to choose a field wide enough.
void PutBe(std::vector<uint8_t> &Cdb, size_t Offset, uint64_t Value, size_t Bytes) {
  for (size_t Index = 0; Index < Bytes; Index++) {
    Cdb[Offset + Index] = static_cast<uint8_t>(Value >> (8 * (Bytes - 1 - Index)));
  }
}

uint64_t GetBe(const uint8_t *Bytes, size_t Count) {
  uint64_t Value = 0;
  for (size_t Index = 0; Index < Count; Index++) {
    Value = (Value << 8) | Bytes[Index];
  }
  return Value;
}

std::vector<uint8_t> ReadWriteCdb(bool Write, uint64_t Lba, uint32_t Blocks) {
  // The 10-byte command has 32 bits for the address and 16 for the count. The test looks at the
  // end of the transfer, so one block at 0xFFFFFFFF already takes the 16-byte form although its
  // address alone would fit.
  if (Lba + Blocks <= 0xFFFFFFFFull && Blocks <= 0xFFFF) {
    std::vector<uint8_t> Cdb(10, 0);
    Cdb[0] = Write ? 0x2A : 0x28;
    PutBe(Cdb, 2, Lba, 4);
    PutBe(Cdb, 7, Blocks, 2);
    return Cdb;
  }
  std::vector<uint8_t> Cdb(16, 0);
  Cdb[0] = Write ? 0x8A : 0x88;
  PutBe(Cdb, 2, Lba, 8);
  PutBe(Cdb, 10, Blocks, 4);
  return Cdb;
}

}  // namespace

std::string SCSI_RESULT::Describe() const {
  char Line[160];
  std::snprintf(Line, sizeof(Line), "%s, target status 0x%02X, host adapter status 0x%02X",
                platform::ToString(Status).c_str(), TargetStatus, HostAdapterStatus);
  std::string Text = Line;
  // Byte 13 is the last one read, hence at least 14 bytes. The mask drops the top bit, which is
  // not part of the response code, so 0xF0 counts as 0x70.
  if (Sense.size() >= 14 && (Sense[0] & 0x7F) >= 0x70) {
    std::snprintf(Line, sizeof(Line), ", sense key %X ASC %02Xh ASCQ %02Xh", Sense[2] & 0x0F,
                  Sense[12], Sense[13]);
    Text += Line;
  }
  return Text;
}

ScsiDisk::ScsiDisk(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru) : PassThru_(PassThru) {
  // A target of all 0xFF bytes asks GetNextTargetLun for the first one.
  std::memset(Target_, 0xFF, sizeof(Target_));
  uint8_t *Target = Target_;
  FindStatus_ = PassThru_->GetNextTargetLun(PassThru_, &Target, &Lun_);
  // The protocol may point Target at an array of its own instead of filling ours; the bytes are
  // then copied, so that Target_ holds the address either way.
  if (Target != Target_) {
    std::memcpy(Target_, Target, sizeof(Target_));
  }
}

SCSI_RESULT ScsiDisk::Command(const std::vector<uint8_t> &Cdb, void *InData, uint32_t InLength,
                              const void *OutData, uint32_t OutLength, uint64_t Timeout100ns) {
  SCSI_RESULT Result;
  std::vector<uint8_t> CdbCopy = Cdb;
  uint8_t Sense[252] = {};
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Packet{};
  Packet.Timeout = Timeout100ns;
  Packet.InDataBuffer = InData;
  Packet.OutDataBuffer = const_cast<void *>(OutData);
  Packet.SenseData = Sense;
  Packet.Cdb = CdbCopy.data();
  Packet.InTransferLength = InLength;
  Packet.OutTransferLength = OutLength;
  Packet.CdbLength = static_cast<uint8_t>(CdbCopy.size());
  // A command without data goes out as a read of length 0.
  Packet.DataDirection =
      OutLength != 0 ? EFI_EXT_SCSI_DATA_DIRECTION_WRITE : EFI_EXT_SCSI_DATA_DIRECTION_READ;
  Packet.SenseDataLength = sizeof(Sense);
  // The null event makes the request blocking, which is why the packet, the sense buffer and the
  // CDB copy can live on this stack frame.
  Result.Status = PassThru_->PassThru(PassThru_, Target_, Lun_, &Packet, nullptr);
  Result.TargetStatus = Packet.TargetStatus;
  Result.HostAdapterStatus = Packet.HostAdapterStatus;
  // The driver updates the length in the packet to what was really moved, so this can be less than
  // was asked for.
  Result.Transferred = OutLength != 0 ? Packet.OutTransferLength : Packet.InTransferLength;
  // Clamped to the local array, so that an odd length left in the packet cannot make the copy read
  // past it.
  Result.Sense.assign(
      Sense,
      Sense + (Packet.SenseDataLength <= sizeof(Sense) ? Packet.SenseDataLength : sizeof(Sense)));
  return Result;
}

SCSI_RESULT ScsiDisk::TestUnitReady() {
  return Command(std::vector<uint8_t>(6, 0), nullptr, 0, nullptr, 0);
}

// The tries follow each other without a pause. When none is good, the result of the last one is
// returned.
SCSI_RESULT ScsiDisk::WaitReady(int Tries) {
  SCSI_RESULT Result;
  for (int Try = 0; Try < Tries; Try++) {
    Result = TestUnitReady();
    if (Result.Good()) {
      break;
    }
  }
  return Result;
}

SCSI_RESULT ScsiDisk::ReadCapacity(uint64_t *Blocks, uint32_t *BlockSize) {
  std::vector<uint8_t> Cdb(16, 0);
  Cdb[0] = 0x9E;  // SERVICE ACTION IN (16)
  Cdb[1] = 0x10;  // READ CAPACITY (16)
  uint8_t Data[32] = {};
  PutBe(Cdb, 10, sizeof(Data), 4);
  SCSI_RESULT Result = Command(Cdb, Data, sizeof(Data), nullptr, 0);
  // Twelve bytes cover the two fields read here, an 8-byte address and a 4-byte block size. The
  // device reports its last block, not a count, hence the + 1: a last address of 0x7FFF means
  // 32768 blocks. A failed or shorter answer falls through to READ CAPACITY (10).
  if (Result.Good() && Result.Transferred >= 12) {
    *Blocks = GetBe(Data, 8) + 1;
    *BlockSize = static_cast<uint32_t>(GetBe(Data + 8, 4));
    return Result;
  }
  std::vector<uint8_t> Cdb10(10, 0);
  Cdb10[0] = 0x25;
  uint8_t Data10[8] = {};
  Result = Command(Cdb10, Data10, sizeof(Data10), nullptr, 0);
  if (Result.Good()) {
    *Blocks = GetBe(Data10, 4) + 1;
    *BlockSize = static_cast<uint32_t>(GetBe(Data10 + 4, 4));
  }
  return Result;
}

// Buffer has to hold Blocks * BlockSize bytes, a product that must fit in 32 bits; 8 blocks of 512
// bytes make 4096.
SCSI_RESULT ScsiDisk::Read(uint64_t Lba, uint32_t Blocks, uint32_t BlockSize, void *Buffer) {
  return Command(ReadWriteCdb(false, Lba, Blocks), Buffer, Blocks * BlockSize, nullptr, 0);
}

SCSI_RESULT ScsiDisk::Write(uint64_t Lba, uint32_t Blocks, uint32_t BlockSize, const void *Buffer) {
  return Command(ReadWriteCdb(true, Lba, Blocks), nullptr, 0, Buffer, Blocks * BlockSize);
}

}  // namespace boot

namespace boot {

namespace {

// The bytes of a device path without its end node.
std::vector<uint8_t> PathNodes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::vector<uint8_t> Bytes;
  const uint8_t *Node = reinterpret_cast<const uint8_t *>(Path);
  while (Node != nullptr && !(Node[0] == 0x7F && Node[1] == 0xFF)) {
    uint16_t Length = static_cast<uint16_t>(Node[2] | (Node[3] << 8));
    // The length includes the 4-byte node header. Anything smaller is malformed, and a length of 0
    // would keep the loop on the same node forever.
    if (Length < 4) {
      break;
    }
    Bytes.insert(Bytes.end(), Node, Node + Length);
    Node += Length;
  }
  return Bytes;
}

}  // namespace

EFI_EXT_SCSI_PASS_THRU_PROTOCOL *ReadyPassThru(platform::Firmware &Fw, EFI_HANDLE Controller,
                                               EFI_HANDLE *Handle) {
  auto *ControllerPath = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
      Fw.Protocol(Controller, EFI_DEVICE_PATH_PROTOCOL_GUID));
  if (ControllerPath == nullptr) {
    return nullptr;
  }
  std::vector<uint8_t> Prefix = PathNodes(ControllerPath);
  for (EFI_HANDLE Candidate : Fw.HandlesWith(EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID)) {
    auto *Path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        Fw.Protocol(Candidate, EFI_DEVICE_PATH_PROTOCOL_GUID));
    if (Path == nullptr) {
      continue;
    }
    std::vector<uint8_t> Nodes = PathNodes(Path);
    // The end nodes are left out of both sides because a child's path goes on where its parent's
    // nodes stop. The candidate has to be strictly longer, which rules out the controller's own
    // path; the first match wins, however many nodes lie between.
    if (Nodes.size() > Prefix.size() && std::equal(Prefix.begin(), Prefix.end(), Nodes.begin())) {
      if (Handle != nullptr) {
        *Handle = Candidate;
      }
      return Fw.Protocol<EFI_EXT_SCSI_PASS_THRU_PROTOCOL>(Candidate);
    }
  }
  return nullptr;
}

}  // namespace boot
