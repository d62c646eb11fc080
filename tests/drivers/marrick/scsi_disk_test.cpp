// Marrick over a scripted SCSI channel: which units become disks and with what
// media, reads and writes byte for byte in the pieces the unit and the channel
// take, every argument and media status of block I/O, sense data turned into
// statuses, and Stop with a child still held by another driver.
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "tests/drivers/driver_fixture.h"
#include "tests/drivers/marrick/scripted_channel.h"
#include "uefi/protocol/block_io.h"

namespace marrick_test {
namespace {

using BYTES = std::vector<uint8_t>;

// Each test builds a channel of units, loads the driver and connects it, then reaches the disks
// through the handles the firmware records as opened by the driver. What the driver did is judged
// from two sides: the block I/O results, and the channel's bytes and command log.
class MarrickTest : public driver_test::DriverTest {
 protected:
  MarrickTest() : DriverTest("marrick", {}) {}

  // The channel with its units, the driver loaded and connected to it.
  void Start(std::vector<UNIT> Units,
             uint32_t Attributes = EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_PHYSICAL |
                                   EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_LOGICAL) {
    // The channel must exist before the connect, since its handle is what the driver gets
    // connected to. Anything the driver reads while starting has to be set in the units
    // beforehand; Start offers no point in between.
    Channel = std::make_unique<ScriptedChannel>(Fw, std::move(Units), Attributes);
    // A fatal assertion leaves only this function, not the test that called it, so tests check
    // Disks() or BlockIo() before going on. The result of the connect is dropped because some
    // channels are expected to yield no disk at all.
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
    (void)Bs()->ConnectController(Channel->Handle(), nullptr, nullptr, FALSE);
  }
  void TearDown() override {
    // Either may be missing when a test failed early, before the channel was built or the driver
    // loaded.
    if (Channel != nullptr && Image != nullptr) {
      (void)Bs()->DisconnectController(Channel->Handle(), nullptr, nullptr);
    }
    // The channel outlives the base teardown and is destroyed last, so its protocols stay
    // installed until the driver has been dealt with.
    DriverTest::TearDown();
    Channel.reset();
  }
  // The disks on the channel, in the order they were made.
  std::vector<EFI_HANDLE> Disks() {
    std::vector<EFI_HANDLE> Found;
    for (const auto &Open : Fw.OpenInfo(Channel->Handle(), EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID)) {
      // A child counts as a disk only if the driver opened the channel's pass-thru on its behalf.
      // Opens by other agents and the driver's own open of the channel are left out.
      if (Open.AgentHandle == Image && Open.Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) {
        Found.push_back(Open.ControllerHandle);
      }
    }
    return Found;
  }
  EFI_BLOCK_IO_PROTOCOL *BlockIo(size_t Index = 0) {
    std::vector<EFI_HANDLE> All = Disks();
    // Fatal assertions cannot be used in a function that returns a value, so a bad index is
    // recorded here and returned as nullptr, which callers must check before use.
    EXPECT_LT(Index, All.size());
    return Index < All.size() ? Fw.Protocol<EFI_BLOCK_IO_PROTOCOL>(All[Index]) : nullptr;
  }
  // The size of Out sets the length of the transfer. MediaId is taken from the media at the time
  // of the call, so a read after a medium change carries the new id without the test doing
  // anything.
  EFI_STATUS Read(EFI_BLOCK_IO_PROTOCOL *Io, EFI_LBA Lba, BYTES &Out) {
    return Io->ReadBlocks(Io, Io->Media->MediaId, Lba, Out.size(), Out.data());
  }
  // Data is a copy because WriteBlocks takes a non-const buffer; the caller's bytes stay untouched
  // for the comparison afterwards.
  EFI_STATUS Write(EFI_BLOCK_IO_PROTOCOL *Io, EFI_LBA Lba, BYTES Data) {
    return Io->WriteBlocks(Io, Io->Media->MediaId, Lba, Data.size(), Data.data());
  }

  std::unique_ptr<ScriptedChannel> Channel;
};

// Four units go in and two disks come out: a peripheral type other than 0 or a qualifier other
// than 0 keeps a unit from becoming a disk.
TEST_F(MarrickTest, EachDirectAccessUnitBecomesADiskWithItsMediaAndPath) {
  UNIT CdRom = Disk(1, 16);
  CdRom.Type = 0x05;
  UNIT NotConnected = Disk(2, 16);
  NotConnected.Qualifier = 1;
  UNIT Removable = Disk(3, 100, 4096);
  Removable.Removable = true;
  Removable.WriteCache = false;
  Start({Disk(0, 2048), CdRom, NotConnected, Removable});
  std::vector<EFI_HANDLE> All = Disks();
  ASSERT_EQ(All.size(), 2u);

  // LastBlock is the address of the last block, not the count: 2048 blocks give 2047 and 100
  // blocks give 99. The rows follow the order of the units on the channel.
  struct {
    uint64_t Lun;
    uint32_t BlockSize;
    uint64_t LastBlock;
    bool Removable, WriteCaching;
  } Expected[] = {{0, 512, 2047, false, true}, {3, 4096, 99, true, false}};
  for (size_t I = 0; I < All.size(); I++) {
    SCOPED_TRACE("LUN " + std::to_string(Expected[I].Lun));
    auto *Io = Fw.Protocol<EFI_BLOCK_IO_PROTOCOL>(All[I]);
    ASSERT_NE(Io, nullptr);
    EXPECT_EQ(Io->Revision, EFI_BLOCK_IO_PROTOCOL_REVISION3);
    EXPECT_TRUE(Io->Media->MediaPresent);
    EXPECT_FALSE(Io->Media->ReadOnly);
    EXPECT_FALSE(Io->Media->LogicalPartition);
    EXPECT_EQ(Io->Media->BlockSize, Expected[I].BlockSize);
    EXPECT_EQ(Io->Media->LastBlock, Expected[I].LastBlock);
    EXPECT_EQ(bool(Io->Media->RemovableMedia), Expected[I].Removable);
    EXPECT_EQ(bool(Io->Media->WriteCaching), Expected[I].WriteCaching);
    // The channel's path, then the node the channel built for the unit.
    auto *Path = static_cast<const uint8_t *>(Fw.Protocol(All[I], EFI_DEVICE_PATH_PROTOCOL_GUID));
    ASSERT_NE(Path, nullptr);
    // The vendor node takes 20 bytes, a 4-byte header and a 16-byte GUID, so the unit's SCSI node
    // starts at 20. Its header fills 20 to 23, the target 24 and 25, the LUN 26 and 27, and the
    // end node follows at 28. Only the low byte of the LUN is compared, enough for LUNs 0 and 3.
    EXPECT_EQ(Path[20], MESSAGING_DEVICE_PATH);
    EXPECT_EQ(Path[21], 0x02);
    EXPECT_EQ(Path[26], Expected[I].Lun);
    EXPECT_EQ(Path[28], END_DEVICE_PATH_TYPE);
  }
}

TEST_F(MarrickTest, APhysicalOnlyChannelIsLeftAlone) {
  Start({Disk(0, 64)}, EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_PHYSICAL);
  EXPECT_TRUE(Disks().empty());
  // An empty log means the driver turned the channel down from its attributes, before sending any
  // command.
  EXPECT_TRUE(Channel->Log().empty());
}

TEST_F(MarrickTest, ReadsAndWritesAreByteExactAtEveryOffsetAndSize) {
  Start({Disk(0, 4096)});
  EFI_BLOCK_IO_PROTOCOL *Io = BlockIo();
  ASSERT_NE(Io, nullptr);
  // A reference to the live medium, not a snapshot, so the comparisons below see what each write
  // changed.
  const BYTES &Medium = Channel->Unit(0).Bytes;
  struct {
    EFI_LBA Lba;
    // The cases touch both ends of the 4096 blocks: {4095, 1} is the last block alone, {2048,
    // 2048} ends exactly at the end, and {0, 4096} reads back everything the earlier cases wrote.
    size_t Blocks;
  } Cases[] = {{0, 1}, {1, 7}, {100, 128}, {4095, 1}, {2048, 2048}, {0, 4096}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE("LBA " + std::to_string(Case.Lba) + ", " + std::to_string(Case.Blocks) +
                 " blocks");
    // The filler keeps bytes the driver never delivered from passing as zeros read from the
    // medium.
    BYTES Out(Case.Blocks * 512, 0xEE);
    ASSERT_STATUS(EFI_SUCCESS, Read(Io, Case.Lba, Out));
    EXPECT_TRUE(std::equal(Out.begin(), Out.end(), Medium.begin() + Case.Lba * 512));
    BYTES In = Pattern(Case.Blocks * 512, uint8_t(Case.Lba));
    ASSERT_STATUS(EFI_SUCCESS, Write(Io, Case.Lba, In));
    EXPECT_TRUE(std::equal(In.begin(), In.end(), Medium.begin() + Case.Lba * 512));
  }
  EXPECT_STATUS(EFI_SUCCESS, Io->FlushBlocks(Io));
  // Exactly one: the explicit flush sends the command, and none of the writes before it did.
  EXPECT_EQ(Channel->Commands(0x35).size(), 1u);
  // The unit knows the long commands: every transfer used them.
  EXPECT_TRUE(Channel->Commands(0x28).empty());
  EXPECT_FALSE(Channel->Commands(0x88).empty());
}

TEST_F(MarrickTest, TransfersAreSplitAtTheUnitsLimitAndTheChannels) {
  UNIT Limited = Disk(0, 1024);
  Limited.MaxTransfer = 24;
  Start({Limited});
  EFI_BLOCK_IO_PROTOCOL *Io = BlockIo();
  ASSERT_NE(Io, nullptr);
  EXPECT_EQ(Io->Media->OptimalTransferLengthGranularity, 8u);
  BYTES Out(100 * 512);
  ASSERT_STATUS(EFI_SUCCESS, Read(Io, 10, Out));
  EXPECT_TRUE(std::equal(Out.begin(), Out.end(), Channel->Unit(0).Bytes.begin() + 10 * 512));
  std::vector<COMMAND> Reads = Channel->Commands(0x88);
  ASSERT_EQ(Reads.size(), 5u);  // 24 * 4 + 4
  for (const COMMAND &C : Reads) {
    // The limit is in blocks and the logged length in bytes, hence the factor of 512.
    EXPECT_LE(C.Length, 24u * 512);
  }

  // A channel that takes at most 8 KiB at once says so; the rest goes in that size.
  Channel->Log().clear();
  // 8192 bytes are 16 blocks, below the unit's own limit of 24. The first write asks for 24
  // blocks, 12288 bytes, and is refused; the driver then has to go on in pieces of 16. The log
  // keeps the refused command as well.
  Channel->LimitTransfers(8192);
  BYTES In = Pattern(40 * 512, 9);
  ASSERT_STATUS(EFI_SUCCESS, Write(Io, 3, In));
  EXPECT_TRUE(std::equal(In.begin(), In.end(), Channel->Unit(0).Bytes.begin() + 3 * 512));
  std::vector<COMMAND> Writes = Channel->Commands(0x8A);
  ASSERT_EQ(Writes.size(), 1u + 3u);  // one refused, then 16 + 16 + 8 blocks
  EXPECT_EQ(Writes.back().Length, 8u * 512);
}

TEST_F(MarrickTest, AUnitWithoutTheLongCommandsIsReadWithTheShortOnes) {
  UNIT Short = Disk(0, 512);
  // This takes away READ CAPACITY(16) along with the long reads and writes, so the size checked
  // below must come from the short capacity command.
  Short.Knows16 = false;
  Short.Synchronizes = false;
  Start({Short});
  EFI_BLOCK_IO_PROTOCOL *Io = BlockIo();
  ASSERT_NE(Io, nullptr);
  EXPECT_EQ(Io->Media->LastBlock, 511u);
  BYTES Out(4 * 512);
  // Blocks 508 to 511 are the last four, so the short read is also tried right up to the end of
  // the medium.
  ASSERT_STATUS(EFI_SUCCESS, Read(Io, 508, Out));
  EXPECT_TRUE(std::equal(Out.begin(), Out.end(), Channel->Unit(0).Bytes.begin() + 508 * 512));
  EXPECT_EQ(Channel->Commands(0x28).size(), 1u);
  EXPECT_TRUE(Channel->Commands(0x88).empty());
  // No cache command: nothing to flush.
  EXPECT_STATUS(EFI_SUCCESS, Io->FlushBlocks(Io));
}

TEST_F(MarrickTest, EveryArgumentStatusOfBlockIo) {
  // The second disk differs only in write protection, so the same request can be expected to fail
  // on one and succeed on the other.
  UNIT Protected = Disk(1, 64);
  Protected.WriteProtected = true;
  Start({Disk(0, 64), Protected});
  EFI_BLOCK_IO_PROTOCOL *Io = BlockIo(0);
  EFI_BLOCK_IO_PROTOCOL *ReadOnly = BlockIo(1);
  ASSERT_NE(Io, nullptr);
  ASSERT_NE(ReadOnly, nullptr);
  EXPECT_TRUE(ReadOnly->Media->ReadOnly);
  BYTES Buffer(4096);
  UINT32 Id = Io->Media->MediaId;
  // On 64 blocks the valid addresses are 0 to 63, so LBA 64 is the first one refused. A 4096-byte
  // request at LBA 60 covers blocks 60 to 67: it starts inside the medium and still fails. Each
  // row breaks one rule at most, so the expected status does not depend on the order of the
  // driver's checks.
  struct {
    const char *Name;
    EFI_BLOCK_IO_PROTOCOL *Io;
    bool Write;
    UINT32 MediaId;
    EFI_LBA Lba;
    UINTN Size;
    void *Buffer;
    EFI_STATUS Expected;
  } Cases[] = {
      {"no buffer", Io, false, Id, 0, 512, nullptr, EFI_INVALID_PARAMETER},
      {"another medium", Io, false, Id + 1, 0, 512, Buffer.data(), EFI_MEDIA_CHANGED},
      {"part of a block", Io, false, Id, 0, 100, Buffer.data(), EFI_BAD_BUFFER_SIZE},
      {"LBA past the end", Io, false, Id, 64, 512, Buffer.data(), EFI_INVALID_PARAMETER},
      {"range past the end", Io, true, Id, 60, 4096, Buffer.data(), EFI_INVALID_PARAMETER},
      {"nothing to move", Io, false, Id, 0, 0, Buffer.data(), EFI_SUCCESS},
      {"last block", Io, true, Id, 63, 512, Buffer.data(), EFI_SUCCESS},
      {"write protected", ReadOnly, true, ReadOnly->Media->MediaId, 0, 512, Buffer.data(),
       EFI_WRITE_PROTECTED},
      {"read of a protected disk", ReadOnly, false, ReadOnly->Media->MediaId, 0, 512, Buffer.data(),
       EFI_SUCCESS},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    size_t Before = Channel->Log().size();
    EFI_STATUS Status =
        Case.Write ? Case.Io->WriteBlocks(Case.Io, Case.MediaId, Case.Lba, Case.Size, Case.Buffer)
                   : Case.Io->ReadBlocks(Case.Io, Case.MediaId, Case.Lba, Case.Size, Case.Buffer);
    EXPECT_STATUS(Case.Expected, Status);
    // Refusals must come from what the driver already knows about the medium, without a command.
    // Successful rows are not held to this.
    if (EFI_ERROR(Case.Expected)) {
      EXPECT_EQ(Channel->Log().size(), Before) << "a refused request reached the unit";
    }
  }
}

TEST_F(MarrickTest, AChannelThatNeedsAlignedBuffersRefusesOthers) {
  Channel = std::make_unique<ScriptedChannel>(Fw, std::vector<UNIT>{Disk(0, 64)});
  // The alignment has to be in the mode before the driver starts on the channel, which is why this
  // test does the steps of Start itself.
  Channel->SetIoAlign(64);
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  ASSERT_STATUS(EFI_SUCCESS, Bs()->ConnectController(Channel->Handle(), nullptr, nullptr, FALSE));
  EFI_BLOCK_IO_PROTOCOL *Io = BlockIo();
  ASSERT_NE(Io, nullptr);
  EXPECT_EQ(Io->Media->IoAlign, 64u);
  // The extra 64 bytes keep the misaligned request in bounds: 8 + 1024 is 1032 of 1088 bytes.
  // Alignment is then the only thing wrong with it.
  alignas(64) static uint8_t Buffer[2 * 512 + 64];
  EXPECT_STATUS(EFI_SUCCESS, Io->ReadBlocks(Io, Io->Media->MediaId, 0, 1024, Buffer));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Io->ReadBlocks(Io, Io->Media->MediaId, 0, 1024, Buffer + 8));
}

// Sense data the unit answers a read with, and what the caller sees.
struct SENSE_CASE {
  // Also becomes part of the test's name, so it must be unique and made of letters and digits.
  const char *Name;
  // One entry is used up by each command that reaches the unit; once the queue is empty, commands
  // run normally.
  std::vector<SENSE> Pending;
  bool Write;
  EFI_STATUS Expected;
  bool MediaIdChanges;
};

class MarrickSense : public MarrickTest, public ::testing::WithParamInterface<SENSE_CASE> {};

// The length of the queue tells whether the driver retried. With one reset entry the second
// attempt finds the queue empty and succeeds; with two, both attempts fail and the error comes
// out. In the other single-entry rows a retry would also have succeeded, so an error there shows
// the command was not repeated.
const SENSE_CASE SenseCases[] = {
    {"ResetRetriedOnce", {{0x6, 0x29, 0x00}}, false, EFI_SUCCESS, false},
    {"ResetTwice", {{0x6, 0x29, 0x00}, {0x6, 0x29, 0x00}}, false, EFI_DEVICE_ERROR, false},
    {"DescriptorSenseRetriedToo", {{0x6, 0x29, 0x00, true}}, true, EFI_SUCCESS, false},
    {"MediumChanged", {{0x6, 0x28, 0x00}}, false, EFI_MEDIA_CHANGED, true},
    {"CapacityChanged", {{0x6, 0x2A, 0x09}}, false, EFI_MEDIA_CHANGED, true},
    {"BecomingReady", {{0x2, 0x04, 0x01}}, false, EFI_DEVICE_ERROR, false},
    {"MediumError", {{0x3, 0x11, 0x00}}, false, EFI_DEVICE_ERROR, false},
    {"HardwareError", {{0x4, 0x44, 0x00}}, true, EFI_DEVICE_ERROR, false},
    {"DataProtect", {{0x7, 0x27, 0x00}}, true, EFI_WRITE_PROTECTED, false},
    {"IllegalRequest", {{0x5, 0x21, 0x00}}, false, EFI_DEVICE_ERROR, false},
};

TEST_P(MarrickSense, IsTurnedIntoTheBlockIoStatus) {
  Start({Disk(0, 256)});
  EFI_BLOCK_IO_PROTOCOL *Io = BlockIo();
  ASSERT_NE(Io, nullptr);
  UINT32 Id = Io->Media->MediaId;
  // Queued only after Start, or the commands the driver sends while connecting would use the
  // entries up.
  for (const SENSE &Sense : GetParam().Pending) {
    Channel->Unit(0).Pending.push_back(Sense);
  }
  BYTES Buffer = Pattern(2 * 512, 3);
  EFI_STATUS Status = GetParam().Write ? Write(Io, 5, Buffer) : Read(Io, 5, Buffer);
  EXPECT_STATUS(GetParam().Expected, Status);
  EXPECT_EQ(Io->Media->MediaId != Id, GetParam().MediaIdChanges);
  // The same comparison serves both directions: after a read the buffer must match the medium,
  // after a write the medium must match the buffer.
  if (Status == EFI_SUCCESS) {
    EXPECT_TRUE(std::equal(Buffer.begin(), Buffer.end(), Channel->Unit(0).Bytes.begin() + 5 * 512));
  }
  if (GetParam().MediaIdChanges) {
    // The new medium is read with the new MediaId.
    EXPECT_STATUS(EFI_SUCCESS, Read(Io, 5, Buffer));
  }
}

INSTANTIATE_TEST_SUITE_P(Units, MarrickSense, ::testing::ValuesIn(SenseCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(MarrickTest, AResizedOrRemovedMediumIsSeenAtTheNextCommand) {
  UNIT Removable = Disk(0, 128);
  Removable.Removable = true;
  Start({Removable});
  EFI_BLOCK_IO_PROTOCOL *Io = BlockIo();
  ASSERT_NE(Io, nullptr);
  // Grown to 256 blocks between commands.
  Channel->Unit(0).Bytes.resize(256 * 512, 0x5A);
  // The entry waits until a command reaches the unit. Until then the driver still works with the
  // old last block, 127, and refuses LBA 200 by itself.
  Channel->Unit(0).Pending.push_back({0x6, 0x2A, 0x09});
  BYTES Buffer(512);
  // Blocks past the old end are refused before the unit is asked; the next
  // command it sees tells of the change.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Read(Io, 200, Buffer));
  EXPECT_STATUS(EFI_MEDIA_CHANGED, Read(Io, 0, Buffer));
  // The driver must have read the capacity again while reporting the change: 256 blocks, last one
  // 255. The read at 200 then succeeds without a reconnect.
  EXPECT_EQ(Io->Media->LastBlock, 255u);
  EXPECT_STATUS(EFI_SUCCESS, Read(Io, 200, Buffer));
  EXPECT_EQ(Buffer, BYTES(512, 0x5A));

  // Taken out: the next command says so, and so does every one after it.
  Channel->Unit(0).MediumPresent = false;
  EXPECT_STATUS(EFI_NO_MEDIA, Read(Io, 0, Buffer));
  EXPECT_FALSE(Io->Media->MediaPresent);
  EXPECT_STATUS(EFI_NO_MEDIA, Read(Io, 0, Buffer));
  EXPECT_STATUS(EFI_NO_MEDIA, Io->FlushBlocks(Io));
}

// Another driver on a disk that refuses to stop while it is busy.
bool gConsumerBusy = true;
// Supported and Start both decline, so the firmware never binds this driver on its own; the test
// opens the disk in its name instead.
EFI_STATUS EFIAPI ConsumerSupported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE,
                                    EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ConsumerStart(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE,
                                EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ConsumerStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN,
                               EFI_HANDLE *) {
  // Failing before the close leaves the open in place, which is what keeps the disk held.
  if (gConsumerBusy) {
    return EFI_DEVICE_ERROR;
  }
  // Agent and controller must be the same pair the test passed to OpenProtocol, or the open would
  // not be found and the disk would stay held.
  return platform::Firmware::Current()->BootServices()->CloseProtocol(
      Controller, &EFI_BLOCK_IO_PROTOCOL_GUID, This->DriverBindingHandle, Controller);
}

TEST_F(MarrickTest, AChildHeldByAnotherDriverKeepsTheControllerUntilItIsLetGo) {
  Start({Disk(0, 64), Disk(1, 64)});
  std::vector<EFI_HANDLE> All = Disks();
  ASSERT_EQ(All.size(), 2u);
  EFI_DRIVER_BINDING_PROTOCOL Consumer = {ConsumerSupported, ConsumerStart, ConsumerStop, 1,
                                          nullptr,           nullptr};
  EFI_HANDLE Agent = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&Agent, &Consumer));
  // The handle exists only once the protocol is installed, so both fields are filled in
  // afterwards. ConsumerStop uses DriverBindingHandle as the agent of its close.
  Consumer.ImageHandle = Consumer.DriverBindingHandle = Agent;
  void *Interface = nullptr;
  // A BY_DRIVER open makes the firmware call the consumer's Stop before the disk can lose its
  // block I/O.
  ASSERT_STATUS(EFI_SUCCESS, Bs()->OpenProtocol(All[0], &EFI_BLOCK_IO_PROTOCOL_GUID, &Interface,
                                                Agent, All[0], EFI_OPEN_PROTOCOL_BY_DRIVER));
  gConsumerBusy = true;
  EXPECT_NE(Bs()->DisconnectController(Channel->Handle(), nullptr, nullptr), EFI_SUCCESS);
  // The held disk still works.
  ASSERT_TRUE(Fw.IsHandle(All[0]));
  // This is the pointer obtained before the failed disconnect, so the read also shows the
  // interface was not replaced or torn down.
  auto *Io = static_cast<EFI_BLOCK_IO_PROTOCOL *>(Interface);
  BYTES Buffer(512);
  EXPECT_STATUS(EFI_SUCCESS, Read(Io, 0, Buffer));
  // Let go, the controller comes down whole.
  gConsumerBusy = false;
  EXPECT_STATUS(EFI_SUCCESS, Bs()->DisconnectController(Channel->Handle(), nullptr, nullptr));
  EXPECT_FALSE(Fw.IsHandle(All[0]));
  EXPECT_FALSE(Fw.IsHandle(All[1]));
  // Consumer lives on this function's stack and must be uninstalled before it returns.
  EXPECT_STATUS(EFI_SUCCESS,
                Fw.UninstallProtocol(Agent, EFI_DRIVER_BINDING_PROTOCOL_GUID, &Consumer));
}

TEST_F(MarrickTest, EveryAllocationOfAStartFailedInTurnLeavesNothing) {
  Start({Disk(0, 64), Disk(1, 64)});
  // Undoes the connect made by Start, so each round below begins with the driver loaded but not
  // connected.
  ASSERT_STATUS(EFI_SUCCESS, Bs()->DisconnectController(Channel->Handle(), nullptr, nullptr));
  UINT64 Failing = 1;
  for (;; Failing++) {
    SCOPED_TRACE("allocation " + std::to_string(Failing) + " failed");
    // Each round fails one allocation further on. The loop ends with the first round that finishes
    // before reaching the chosen allocation, which means every earlier one has been tried.
    Fw.Memory().FailAllocation(Failing, Image);
    (void)Bs()->ConnectController(Channel->Handle(), nullptr, nullptr, FALSE);
    // Read before the failure is cancelled, and cancelled before the disks are used, so that an
    // allocation made by the reads below cannot be the one that fails.
    bool Injected = Fw.Memory().FailureInjected();
    Fw.Memory().CancelFailure();
    // Whatever was made works and comes down again.
    for (EFI_HANDLE Handle : Disks()) {
      auto *Io = Fw.Protocol<EFI_BLOCK_IO_PROTOCOL>(Handle);
      BYTES Buffer(512);
      EXPECT_STATUS(EFI_SUCCESS, Read(Io, 1, Buffer));
    }
    EXPECT_STATUS(EFI_SUCCESS, Bs()->DisconnectController(Channel->Handle(), nullptr, nullptr));
    EXPECT_EQ(Leaks(), "");
    // A fatal failure ends the loop too, rather than repeating the same trouble round after round.
    if (!Injected || HasFatalFailure()) {
      break;
    }
  }
  // The last round injects nothing, so a final value of 4 means three allocations were failed.
  // This guards against a loop that ends at once and proves nothing.
  EXPECT_GT(Failing, 3u);
}

}  // namespace
}  // namespace marrick_test
