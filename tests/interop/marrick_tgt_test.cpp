// Marrick over Brannock against a real Linux iSCSI target: Brannock logs in to
// Debian's tgtd and installs its pass-thru child, Marrick makes the LUN a block
// device on it, and every read and write through block I/O is compared with the
// target's backing file. Both images unload leaving nothing.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/programs.h"
#include "support/tgt_target.h"
#include "tests/drivers/brannock/brannock_fixture.h"
#include "uefi/protocol/block_io.h"

namespace brannock_test {
namespace {

using interop::TgtTarget;

constexpr const char *kTargetName = "iqn.2024-01.test.marrick:disk";
// 8 << 20 is 8 MiB, which at 512 bytes a block gives 16384 blocks, so the last valid LBA is 16383.
constexpr UINT64 kLunSize = 8 << 20;
constexpr UINT32 kBlock = 512;

// The same seed gives the same bytes on each run, so a mismatch can be reproduced. Each byte is
// the low eight bits of one generator output.
std::vector<UINT8> RandomBytes(size_t Size, UINT32 Seed) {
  std::mt19937 Generator(Seed);
  std::vector<UINT8> Data(Size);
  for (UINT8 &Byte : Data) {
    Byte = UINT8(Generator());
  }
  return Data;
}

class MarrickTgtTest : public BrannockTest {
 protected:
  MarrickTgtTest() : BrannockTest(RealTime()) {}

  // An ASSERT returns only from the function it stands in, so a failure here leaves the later
  // members null. TearDown still runs then, which is why it checks Marrick first.
  void SetUp() override {
    try {
      Target = interop::StartTargetWithDisk(kTargetName, kLunSize);
    } catch (const interop::PeerError &Error) {
      FAIL() << "the iSCSI target could not be set up: " << Error.what();
    }
    StoreInitiatorName();
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
    platform::Nic &Port = AddNic(kFirstMac);
    StorePort(Port, StaticSettings(kFirstMac, "127.0.0.2", Target->PortalAddress(), Target->Port(),
                                   kTargetName, 1));
    ASSERT_STATUS(EFI_SUCCESS, Connect(Port)) << Target->Log();
    PassThruChild = PassThruHandle(Port);
    ASSERT_NE(PassThruChild, nullptr);
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver("marrick", &Marrick));
    ASSERT_STATUS(EFI_SUCCESS, Bs()->ConnectController(PassThruChild, nullptr, nullptr, FALSE));
    // ConnectController does not return the new handle. It is found from the pass-thru child's
    // open records: the entry Marrick made BY_CHILD_CONTROLLER names the block device as its
    // controller.
    for (const auto &Open : Fw.OpenInfo(PassThruChild, EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID)) {
      if (Open.AgentHandle == Marrick && Open.Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) {
        Io = Fw.Protocol<EFI_BLOCK_IO_PROTOCOL>(Open.ControllerHandle);
      }
    }
    ASSERT_NE(Io, nullptr) << "no block device on the iSCSI LUN";
  }

  void TearDown() override {
    // Marrick goes before the base fixture's teardown because it holds Brannock's pass-thru child
    // open. Its leak report means something only after the unload.
    if (Marrick != nullptr) {
      EXPECT_STATUS(EFI_SUCCESS, Fw.UnloadImage(Marrick));
      EXPECT_EQ(Fw.Memory().LeakReport(Marrick), "");
    }
    BrannockTest::TearDown();
  }

  std::vector<UINT8> Backing(UINT64 Lba, size_t Size) {
    // Target 1, LUN 1, at a byte offset: LBA 77 is read from byte 39424.
    return Target->ReadBacking(1, 1, Lba * kBlock, Size);
  }

  std::unique_ptr<TgtTarget> Target;
  EFI_HANDLE PassThruChild = nullptr;
  EFI_HANDLE Marrick = nullptr;
  EFI_BLOCK_IO_PROTOCOL *Io = nullptr;
};

TEST_F(MarrickTgtTest, TheLunIsABlockDeviceReadAndWrittenByteForByte) {
  EXPECT_EQ(Io->Media->BlockSize, kBlock);
  EXPECT_EQ(Io->Media->LastBlock, kLunSize / kBlock - 1);
  EXPECT_TRUE(Io->Media->MediaPresent);
  EXPECT_FALSE(Io->Media->ReadOnly);
  struct {
    UINT64 Lba;
    // The cases cover the first block, an odd start and count, a 1 MiB transfer (2048 blocks), and
    // the final nine blocks, 16375 to 16383.
    size_t Blocks;
  } Cases[] = {{0, 1}, {1, 3}, {77, 64}, {1000, 2048}, {kLunSize / kBlock - 9, 9}};
  UINT32 Seed = 1;
  for (const auto &Case : Cases) {
    SCOPED_TRACE("LBA " + std::to_string(Case.Lba) + ", " + std::to_string(Case.Blocks) +
                 " blocks");
    size_t Size = Case.Blocks * kBlock;
    std::vector<UINT8> Out(Size);
    ASSERT_STATUS(EFI_SUCCESS, Io->ReadBlocks(Io, Io->Media->MediaId, Case.Lba, Size, Out.data()));
    EXPECT_TRUE(Out == Backing(Case.Lba, Size));
    // A new seed for each case, so data from one case cannot pass for another's.
    std::vector<UINT8> In = RandomBytes(Size, Seed++);
    ASSERT_STATUS(EFI_SUCCESS, Io->WriteBlocks(Io, Io->Media->MediaId, Case.Lba, Size, In.data()));
    // Flushed before the file is compared, so that data still held in a cache does not show as a
    // mismatch.
    ASSERT_STATUS(EFI_SUCCESS, Io->FlushBlocks(Io));
    EXPECT_TRUE(In == Backing(Case.Lba, Size));
  }
  // Past the end is refused before it reaches the target.
  std::vector<UINT8> One(kBlock);
  // LBA 16384 is one past the last block. Media ID, size and buffer are valid, so only the address
  // can cause the refusal.
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                Io->ReadBlocks(Io, Io->Media->MediaId, kLunSize / kBlock, kBlock, One.data()));
  EXPECT_STATUS(EFI_SUCCESS, Io->Reset(Io, FALSE));
}

}  // namespace
}  // namespace brannock_test
