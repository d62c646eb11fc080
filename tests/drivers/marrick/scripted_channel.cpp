/*
 * Plays a SCSI host adapter with one target, whose logical units live in memory, behind the EFI
 * extended SCSI pass-through protocol. The constructor installs that protocol and a device path on
 * one handle, and the static entry points find their channel again through From. PassThru logs
 * each command, looks up its unit and applies the channel's transfer limit; Execute then answers
 * from the state of the unit, giving any queued sense first. Results go back in the caller's
 * packet, so a command the unit refuses still returns EFI_SUCCESS, with CHECK CONDITION as the
 * target status.
 */
#include "tests/drivers/marrick/scripted_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "uefi/device_path.h"

namespace marrick_test {

namespace {

constexpr EFI_GUID ChannelPathGuid = {
    0x5D1E7A93, 0x2B4C, 0x4F60, {0x8A, 0x17, 0xC3, 0x9E, 0x0B, 0x64, 0xD2, 0x58}};

// SCSI fields are big-endian: 00 01 00 02 gives 0x00010002. The casts come before the shifts
// because a plain byte would be promoted to int, where a top byte of 0x80 shifted by 24 reaches
// the sign bit.
uint32_t Be32(const uint8_t *B) {
  return uint32_t(B[0]) << 24 | uint32_t(B[1]) << 16 | uint32_t(B[2]) << 8 | B[3];
}
uint64_t Be64(const uint8_t *B) {
  return uint64_t(Be32(B)) << 32 | Be32(B + 4);
}
void PutBe32(uint8_t *B, uint32_t V) {
  B[0] = uint8_t(V >> 24);
  B[1] = uint8_t(V >> 16);
  B[2] = uint8_t(V >> 8);
  B[3] = uint8_t(V);
}
void PutBe64(uint8_t *B, uint64_t V) {
  PutBe32(B, uint32_t(V >> 32));
  PutBe32(B + 4, uint32_t(V));
}

// The channel has a single target, whose ID is zero in all TARGET_MAX_BYTES bytes.
bool TargetIsZero(const UINT8 *Target) {
  return std::all_of(Target, Target + TARGET_MAX_BYTES, [](UINT8 B) { return B == 0; });
}

// Answers a command with CHECK CONDITION and the sense.
EFI_STATUS CheckCondition(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet, const SENSE &Sense) {
  uint8_t Data[18] = {};
  size_t Size = 18;
  // Descriptor format (0x72) has the key and codes in bytes 1 to 3 and ends after its 8-byte
  // header, as no descriptors follow. Fixed format (0x70) spreads them over bytes 2, 12 and 13 of
  // 18.
  if (Sense.Descriptor) {
    Data[0] = 0x72;
    Data[1] = Sense.Key;
    Data[2] = Sense.Asc;
    Data[3] = Sense.Ascq;
    Size = 8;
  } else {
    Data[0] = 0x70;
    Data[2] = Sense.Key;
    // The additional length counts what follows byte 7: 18 - 8 = 10.
    Data[7] = 10;
    Data[12] = Sense.Asc;
    Data[13] = Sense.Ascq;
  }
  // The caller may offer less room than the sense takes; it gets the first bytes, and the length
  // is set to match.
  size_t Copy = std::min<size_t>(Size, Packet->SenseDataLength);
  if (Packet->SenseData != nullptr) {
    std::memcpy(Packet->SenseData, Data, Copy);
  }
  Packet->SenseDataLength = uint8_t(Copy);
  Packet->TargetStatus = EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION;
  Packet->HostAdapterStatus = EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OK;
  Packet->InTransferLength = 0;
  Packet->OutTransferLength = 0;
  // The command did reach the unit, so the call succeeds. Callers have to look at TargetStatus to
  // see the failure.
  return EFI_SUCCESS;
}

// Sense key, additional code and qualifier. Key 5 is an illegal request, 2 not ready and 7 data
// protect.
constexpr SENSE IllegalOpcode{0x5, 0x20, 0x00};
constexpr SENSE LbaOutOfRange{0x5, 0x21, 0x00};
constexpr SENSE InvalidField{0x5, 0x24, 0x00};
constexpr SENSE NoMedium{0x2, 0x3A, 0x00};
constexpr SENSE WriteProtectedSense{0x7, 0x27, 0x00};

// Copies Answer into the packet's in-buffer, cut to what it can hold.
EFI_STATUS Answer(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet,
                  const std::vector<uint8_t> &Answer) {
  // An answer of 36 bytes to a caller with room for 5 copies 5 and reports 5. Commands without
  // data come here with an empty answer, and then the buffer is not touched.
  uint32_t Copy = std::min<uint32_t>(uint32_t(Answer.size()), Packet->InTransferLength);
  if (Copy != 0) {
    std::memcpy(Packet->InDataBuffer, Answer.data(), Copy);
  }
  Packet->InTransferLength = Copy;
  Packet->OutTransferLength = 0;
  Packet->TargetStatus = EFI_EXT_SCSI_STATUS_TARGET_GOOD;
  Packet->HostAdapterStatus = EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OK;
  Packet->SenseDataLength = 0;
  return EFI_SUCCESS;
}

}  // namespace

std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t I = 0; I < Size; I++) {
    // I * 7 repeats every 256 bytes, so I >> 9 is added to tell one 512-byte stretch from the
    // next: with Seed 1, byte 0 is 1 and byte 512 is 2. A transfer from the wrong block then shows
    // up in a comparison.
    Bytes[I] = uint8_t(Seed + I * 7 + (I >> 9));
  }
  return Bytes;
}

UNIT Disk(uint64_t Lun, uint64_t Blocks, uint32_t BlockSize) {
  UNIT U;
  U.Lun = Lun;
  U.BlockSize = BlockSize;
  // The seed depends on the LUN, so units differ in content: LUN 0 starts with 1 and LUN 1 with
  // 32.
  U.Bytes = Pattern(Blocks * BlockSize, uint8_t(Lun * 31 + 1));
  return U;
}

ScriptedChannel::ScriptedChannel(platform::Firmware &Fw, std::vector<UNIT> Units,
                                 uint32_t Attributes)
    : Fw_(Fw), Units_(std::move(Units)) {
  Mode_.AdapterId = 7;
  Mode_.Attributes = Attributes;
  Mode_.IoAlign = 0;
  // From needs this to get back from the protocol pointer to the channel.
  Self_.Owner = this;
  // The order is that of the members of EFI_EXT_SCSI_PASS_THRU_PROTOCOL and has to stay so.
  Self_.Protocol = {&Mode_,       PassThru,     GetNextTargetLun, BuildDevicePath,
                    GetTargetLun, ResetChannel, ResetTargetLun,   GetNextTarget};
  // VenHw(ChannelPathGuid), then the end.
  Path_.assign(20 + 4, 0);
  Path_[0] = HARDWARE_DEVICE_PATH;
  Path_[1] = HW_VENDOR_DP;
  // The node is a 4-byte header and a 16-byte GUID. Lengths are little-endian, and the high byte
  // is already zero from assign.
  Path_[2] = 20;
  std::memcpy(Path_.data() + 4, &ChannelPathGuid, sizeof(ChannelPathGuid));
  Path_[20] = END_DEVICE_PATH_TYPE;
  Path_[21] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Path_[22] = 4;
  // The firmware keeps the addresses of Self_ and of the bytes in Path_, so neither may move while
  // they are installed. EXPECT is used because the ASSERT macros return from the function, which a
  // constructor does not allow.
  EXPECT_EQ(Fw_.InstallProtocol(&Handle_, EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, &Self_.Protocol),
            EFI_SUCCESS);
  EXPECT_EQ(Fw_.InstallProtocol(&Handle_, EFI_DEVICE_PATH_PROTOCOL_GUID, Path_.data()),
            EFI_SUCCESS);
}

ScriptedChannel::~ScriptedChannel() {
  // The handle may have gone before the channel. If not, drivers are disconnected first, so that
  // they let go of the protocols before these are uninstalled.
  if (Fw_.IsHandle(Handle_)) {
    (void)Fw_.BootServices()->DisconnectController(Handle_, nullptr, nullptr);
    (void)Fw_.UninstallProtocol(Handle_, EFI_DEVICE_PATH_PROTOCOL_GUID, Path_.data());
    (void)Fw_.UninstallProtocol(Handle_, EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, &Self_.Protocol);
  }
}

UNIT &ScriptedChannel::Unit(uint64_t Lun) {
  for (UNIT &U : Units_) {
    if (U.Lun == Lun) {
      return U;
    }
  }
  // An unknown LUN fails the test, but a reference must still be returned, so the first unit
  // stands in. The list must therefore not be empty.
  ADD_FAILURE() << "no unit " << Lun;
  return Units_.front();
}

// Returns copies in the order the commands came, so a result does not change when more are sent.
std::vector<COMMAND> ScriptedChannel::Commands(uint8_t Opcode) const {
  std::vector<COMMAND> Found;
  for (const COMMAND &C : Log_) {
    if (!C.Cdb.empty() && C.Cdb[0] == Opcode) {
      Found.push_back(C);
    }
  }
  return Found;
}

ScriptedChannel *ScriptedChannel::From(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This) {
  // The cast holds only while Protocol is the first member of SELF, as This is the address of that
  // member.
  return reinterpret_cast<SELF *>(This)->Owner;
}

EFI_STATUS EFIAPI ScriptedChannel::PassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 *Target,
                                            UINT64 Lun,
                                            EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet,
                                            EFI_EVENT) {
  ScriptedChannel *Self = From(This);
  if (Target == nullptr || Packet == nullptr || Packet->Cdb == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const uint8_t *Cdb = static_cast<const uint8_t *>(Packet->Cdb);
  uint32_t Length = Packet->DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_WRITE
                        ? Packet->OutTransferLength
                        : Packet->InTransferLength;
  // Logged before the target, the unit and the limit are checked, so refused commands are found by
  // Commands too. The length is the one asked for, taken before the packet is overwritten.
  Self->Log_.push_back({Lun, std::vector<uint8_t>(Cdb, Cdb + Packet->CdbLength), Length});
  if (!TargetIsZero(Target)) {
    return EFI_INVALID_PARAMETER;
  }
  UNIT *Found = nullptr;
  for (UNIT &U : Self->Units_) {
    if (U.Lun == Lun) {
      Found = &U;
    }
  }
  if (Found == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A limit of 0 means none. With a limit of 65536, a request for 100000 bytes moves nothing and
  // comes back with 65536 in both lengths, from which the caller can split its transfer. A queued
  // sense stays queued, since Execute is not reached.
  if (Self->ChannelLimit_ != 0 && Length > Self->ChannelLimit_) {
    Packet->InTransferLength = Packet->OutTransferLength = Self->ChannelLimit_;
    return EFI_BAD_BUFFER_SIZE;
  }
  return Self->Execute(*Found, Packet);
}

EFI_STATUS ScriptedChannel::Execute(UNIT &U, EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet) {
  const uint8_t *Cdb = static_cast<const uint8_t *>(Packet->Cdb);
  // Each queued sense fails one command, whatever its opcode, before the command has any effect.
  // With two queued, the next two commands fail and the third is carried out.
  if (!U.Pending.empty()) {
    SENSE Sense = U.Pending.front();
    U.Pending.pop_front();
    return CheckCondition(Packet, Sense);
  }
  uint64_t Blocks = U.BlockSize == 0 ? 0 : U.Bytes.size() / U.BlockSize;
  switch (Cdb[0]) {
    case 0x00:  // TEST UNIT READY
      return U.MediumPresent ? Answer(Packet, {}) : CheckCondition(Packet, NoMedium);
    case 0x12: {  // INQUIRY
      if ((Cdb[1] & 1) == 0) {
        std::vector<uint8_t> Data(36, 0);
        // The peripheral qualifier takes the top three bits and the device type the low five.
        Data[0] = uint8_t(U.Qualifier << 5 | U.Type);
        Data[1] = U.Removable ? 0x80 : 0;
        Data[2] = 0x06;
        // The additional length counts the bytes after this one: 36 - 5 = 31.
        Data[4] = 31;
        std::memcpy(Data.data() + 8, "SCRIPTED", 8);
        return Answer(Packet, Data);
      }
      // Page 0 lists the pages that exist. The block limits page 0xB0 is listed, and answered
      // below, only for a unit with a MaxTransfer; the list length in byte 3 then grows from 1 to
      // 2.
      if (Cdb[2] == 0x00) {
        std::vector<uint8_t> Data = {U.Type, 0x00, 0, 1, 0x00};
        if (U.MaxTransfer != 0) {
          Data[3] = 2;
          Data.push_back(0xB0);
        }
        return Answer(Packet, Data);
      }
      if (Cdb[2] == 0xB0 && U.MaxTransfer != 0) {
        std::vector<uint8_t> Data(64, 0);
        Data[1] = 0xB0;
        // The page length leaves out the 4-byte header: 64 - 4 = 60.
        Data[3] = 0x3C;
        Data[7] = 8;  // optimal transfer length granularity
        PutBe32(Data.data() + 8, U.MaxTransfer);
        return Answer(Packet, Data);
      }
      return CheckCondition(Packet, InvalidField);
    }
    case 0x1A: {  // MODE SENSE(6)
      if (!U.ModeSense) {
        return CheckCondition(Packet, IllegalOpcode);
      }
      uint8_t Page = Cdb[2] & 0x3F;
      // The 4-byte mode header, with the write-protect bit at the top of byte 2.
      std::vector<uint8_t> Data = {0, 0, uint8_t(U.WriteProtected ? 0x80 : 0), 0};
      // A request for all pages (0x3F) gets the caching page as well, as it is the only one the
      // unit has.
      if (Page == 0x08 || Page == 0x3F) {
        std::vector<uint8_t> Caching(20, 0);
        Caching[0] = 0x08;
        Caching[1] = 0x12;
        Caching[2] = U.WriteCache ? 0x04 : 0;
        Data.insert(Data.end(), Caching.begin(), Caching.end());
      } else {
        return CheckCondition(Packet, InvalidField);
      }
      // The mode data length does not count itself: 4 + 20 - 1 = 23.
      Data[0] = uint8_t(Data.size() - 1);
      return Answer(Packet, Data);
    }
    case 0x25: {  // READ CAPACITY(10)
      if (!U.MediumPresent) {
        return CheckCondition(Packet, NoMedium);
      }
      std::vector<uint8_t> Data(8, 0);
      uint64_t Last = Blocks - 1;
      // The answer is the last block, not the number of blocks: 2048 blocks give 2047. A last
      // block beyond 32 bits is given as 0xFFFFFFFF, which tells the host to ask with READ
      // CAPACITY(16).
      PutBe32(Data.data(), Last > 0xFFFFFFFF ? 0xFFFFFFFF : uint32_t(Last));
      PutBe32(Data.data() + 4, U.BlockSize);
      return Answer(Packet, Data);
    }
    case 0x9E: {  // SERVICE ACTION IN(16)
      // Service action 0x10 is READ CAPACITY(16). Knows16 also governs the 16-byte reads and
      // writes below.
      if (!U.Knows16 || (Cdb[1] & 0x1F) != 0x10) {
        return CheckCondition(Packet, IllegalOpcode);
      }
      if (!U.MediumPresent) {
        return CheckCondition(Packet, NoMedium);
      }
      std::vector<uint8_t> Data(32, 0);
      PutBe64(Data.data(), Blocks - 1);
      PutBe32(Data.data() + 8, U.BlockSize);
      return Answer(Packet, Data);
    }
    case 0x28:
    case 0x2A:
    case 0x88:
    case 0x8A: {
      bool Long = Cdb[0] == 0x88 || Cdb[0] == 0x8A;
      bool Write = Cdb[0] == 0x2A || Cdb[0] == 0x8A;
      if (Long && !U.Knows16) {
        return CheckCondition(Packet, IllegalOpcode);
      }
      if (!U.MediumPresent) {
        return CheckCondition(Packet, NoMedium);
      }
      // The block address starts at byte 2 in both forms, with 8 bytes in the long one and 4 in
      // the short. The count is 4 bytes at byte 10, or 2 bytes at byte 7.
      uint64_t Lba = Long ? Be64(Cdb + 2) : Be32(Cdb + 2);
      uint64_t Count = Long ? Be32(Cdb + 10) : (uint32_t(Cdb[7]) << 8 | Cdb[8]);
      // Subtracting avoids the overflow that Lba + Count could have. On 100 blocks, 2 blocks from
      // 98 pass and 3 are refused; a count of 0 at block 100 is accepted.
      if (Lba > Blocks || Count > Blocks - Lba) {
        return CheckCondition(Packet, LbaOutOfRange);
      }
      if (Write && U.WriteProtected) {
        return CheckCondition(Packet, WriteProtectedSense);
      }
      uint64_t Bytes = Count * U.BlockSize;
      uint8_t *Medium = U.Bytes.data() + Lba * U.BlockSize;
      if (Write) {
        // Moves the smaller of what the command names and what the buffer holds, and reports that.
        // Eight blocks of 512 bytes with a 2048-byte buffer move 2048.
        uint32_t Given = std::min<uint64_t>(Bytes, Packet->OutTransferLength);
        std::memcpy(Medium, Packet->OutDataBuffer, Given);
        Packet->OutTransferLength = Given;
        Packet->InTransferLength = 0;
      } else {
        uint32_t Taken = std::min<uint64_t>(Bytes, Packet->InTransferLength);
        std::memcpy(Packet->InDataBuffer, Medium, Taken);
        Packet->InTransferLength = Taken;
        Packet->OutTransferLength = 0;
      }
      Packet->TargetStatus = EFI_EXT_SCSI_STATUS_TARGET_GOOD;
      Packet->HostAdapterStatus = EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OK;
      Packet->SenseDataLength = 0;
      return EFI_SUCCESS;
    }
    case 0x35:  // SYNCHRONIZE CACHE(10)
      return U.Synchronizes ? Answer(Packet, {}) : CheckCondition(Packet, IllegalOpcode);
    default:
      return CheckCondition(Packet, IllegalOpcode);
  }
}

EFI_STATUS EFIAPI ScriptedChannel::GetNextTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This,
                                                    UINT8 **Target, UINT64 *Lun) {
  ScriptedChannel *Self = From(This);
  if (Target == nullptr || *Target == nullptr || Lun == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A target of all 0xFF bytes asks for the first unit. Otherwise the target and LUN of the last
  // answer are passed in and the next unit is returned: with LUNs 0 and 3, the calls give 0, then
  // 3, then EFI_NOT_FOUND.
  bool Start = std::all_of(*Target, *Target + TARGET_MAX_BYTES, [](UINT8 B) { return B == 0xFF; });
  size_t Next = 0;
  if (!Start) {
    if (!TargetIsZero(*Target)) {
      return EFI_INVALID_PARAMETER;
    }
    // The walk continues from the place of this LUN in the list, so a LUN the channel does not
    // have is refused.
    auto It = std::find_if(Self->Units_.begin(), Self->Units_.end(),
                           [&](const UNIT &U) { return U.Lun == *Lun; });
    if (It == Self->Units_.end()) {
      return EFI_INVALID_PARAMETER;
    }
    Next = size_t(It - Self->Units_.begin()) + 1;
  }
  if (Next >= Self->Units_.size()) {
    return EFI_NOT_FOUND;
  }
  std::memset(*Target, 0, TARGET_MAX_BYTES);
  *Lun = Self->Units_[Next].Lun;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ScriptedChannel::BuildDevicePath(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This,
                                                   UINT8 *Target, UINT64 Lun,
                                                   EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (Target == nullptr || DevicePath == nullptr || !TargetIsZero(Target)) {
    return EFI_INVALID_PARAMETER;
  }
  // Scsi(0,Lun): a node alone, as the channel hands it out.
  void *Node = nullptr;
  // The node comes from the firmware's pool because it passes to the caller, who frees it.
  EFI_STATUS Status = From(This)->Fw_.Memory().AllocatePool(EfiBootServicesData, 8, &Node);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  uint8_t *Bytes = static_cast<uint8_t *>(Node);
  Bytes[0] = MESSAGING_DEVICE_PATH;
  Bytes[1] = 0x02;  // SCSI
  Bytes[2] = 8;
  Bytes[3] = 0;
  Bytes[4] = Bytes[5] = 0;
  // The node has 16 bits for the LUN, low byte first: 0x0102 is stored as 02 01.
  Bytes[6] = uint8_t(Lun);
  Bytes[7] = uint8_t(Lun >> 8);
  *DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ScriptedChannel::GetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *,
                                                EFI_DEVICE_PATH_PROTOCOL *, UINT8 **, UINT64 *) {
  return EFI_UNSUPPORTED;
}

// Reports success and changes nothing: units, queued senses and the log stay as they are.
EFI_STATUS EFIAPI ScriptedChannel::ResetChannel(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ScriptedChannel::ResetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *, UINT8 *,
                                                  UINT64) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ScriptedChannel::GetNextTarget(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *, UINT8 **) {
  return EFI_UNSUPPORTED;
}

}  // namespace marrick_test
