// Marrick with every call into the platform preempted in turn. Over a scripted
// channel, a consumer's timer reads every block device the firmware lists right
// where the call was preempted, and the units report a reset there: a disk is
// never listed before it can be read, nor read after it went. Over Brannock and a
// real tgtd, Brannock's timers fall due at each point instead (a command or the
// connection timing out there). Start, a write and a read and Stop each survive
// every such point: the disks end made (or the controller left alone), a
// completed write is on the medium, and a Stop leaves nothing behind.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/programs.h"
#include "support/tgt_target.h"
#include "tests/drivers/brannock/brannock_fixture.h"
#include "tests/drivers/driver_fixture.h"
#include "tests/drivers/marrick/scripted_channel.h"
#include "tests/fault/preemption_sweep.h"
#include "uefi/protocol/block_io.h"

namespace {

using fault_test::SweepPreemptions;
using BYTES = std::vector<UINT8>;

constexpr UINT32 kBlock = 512;

// The block devices Agent made as children of Controller.
std::vector<EFI_HANDLE> ChildDisks(platform::Firmware &Fw, EFI_HANDLE Controller,
                                   EFI_HANDLE Agent) {
  std::vector<EFI_HANDLE> Found;
  for (const auto &Open : Fw.OpenInfo(Controller, EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID)) {
    if (Open.AgentHandle == Agent && Open.Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) {
      Found.push_back(Open.ControllerHandle);
    }
  }
  return Found;
}

EFI_STATUS ReadBlocks(EFI_BLOCK_IO_PROTOCOL *Io, EFI_LBA Lba, BYTES &Out) {
  return Io->ReadBlocks(Io, Io->Media->MediaId, Lba, Out.size(), Out.data());
}

// ---------------------------------------------------------------------------
// Over the scripted channel

class MarrickScriptedPreemptionTest : public driver_test::DriverTest {
 protected:
  MarrickScriptedPreemptionTest() : DriverTest("marrick", {}) {}

  void SetUp() override {
    Channel = std::make_unique<marrick_test::ScriptedChannel>(
        Fw, std::vector<marrick_test::UNIT>{marrick_test::Disk(0, 64), marrick_test::Disk(1, 64)});
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
    // A consumer polling every block device, as a media watch of another driver would.
    ASSERT_STATUS(EFI_SUCCESS, Bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                                 ConsumerTick, this, &Consumer));
    ASSERT_STATUS(EFI_SUCCESS, Bs()->SetTimer(Consumer, TimerPeriodic, 10000));
  }

  void TearDown() override {
    if (Consumer != nullptr) {
      EXPECT_STATUS(EFI_SUCCESS, Bs()->CloseEvent(Consumer));
    }
    if (Image != nullptr) {
      (void)Bs()->DisconnectController(Channel->Handle(), nullptr, nullptr);
    }
    DriverTest::TearDown();
    Channel.reset();
  }

  // Reads the first block of every block device listed: each must read as its
  // unit's medium (a unit reset on the way is retried by the driver).
  static void EFIAPI ConsumerTick(EFI_EVENT, VOID *Context) {
    auto *Self = static_cast<MarrickScriptedPreemptionTest *>(Context);
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (Self->Bs()->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &Count,
                                       &Handles) != EFI_SUCCESS) {
      return;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
      EFI_BLOCK_IO_PROTOCOL *Io = nullptr;
      ASSERT_STATUS(EFI_SUCCESS,
                    Self->Bs()->HandleProtocol(Handles[Index], &EFI_BLOCK_IO_PROTOCOL_GUID,
                                               reinterpret_cast<VOID **>(&Io)));
      BYTES Block(Io->Media->BlockSize);
      EXPECT_STATUS(EFI_SUCCESS, ReadBlocks(Io, 0, Block)) << "a listed disk reads";
      Self->Ticks++;
    }
    (void)Self->Bs()->FreePool(Handles);
  }

  // The units say they were reset, as a bus reset at that moment would leave them.
  void ResetUnits() {
    for (UINT64 Lun : {0, 1}) {
      Channel->Unit(Lun).Pending.push_back({0x6, 0x29, 0x00});
    }
  }

  void Connect() { (void)Bs()->ConnectController(Channel->Handle(), nullptr, nullptr, FALSE); }
  std::vector<EFI_HANDLE> Disks() { return ChildDisks(Fw, Channel->Handle(), Image); }

  void ExpectDisksRead() {
    std::vector<EFI_HANDLE> All = Disks();
    ASSERT_EQ(All.size(), 2u);
    for (size_t Index = 0; Index < All.size(); Index++) {
      auto *Io = Fw.Protocol<EFI_BLOCK_IO_PROTOCOL>(All[Index]);
      BYTES Out(4 * kBlock);
      ASSERT_STATUS(EFI_SUCCESS, ReadBlocks(Io, 4, Out));
      BYTES &Medium = Channel->Unit(Index).Bytes;
      ASSERT_TRUE(Out == BYTES(Medium.begin() + 4 * kBlock, Medium.begin() + 8 * kBlock));
    }
  }

  void ExpectCleanStop() {
    ASSERT_STATUS(EFI_SUCCESS, Bs()->DisconnectController(Channel->Handle(), nullptr, nullptr));
    ASSERT_TRUE(Disks().empty());
    ASSERT_EQ(Leaks(), "");
    ASSERT_EQ(FaultText(), "");
  }

  std::unique_ptr<marrick_test::ScriptedChannel> Channel;
  EFI_EVENT Consumer = nullptr;
  UINT64 Ticks = 0;
};

TEST_F(MarrickScriptedPreemptionTest, StartSurvivesEveryPreemption) {
  SweepPreemptions(
      Fw, 10, [&] { return Bs()->ConnectController(Channel->Handle(), nullptr, nullptr, FALSE); },
      [&](EFI_STATUS Status, bool) {
        ASSERT_STATUS(EFI_SUCCESS, Status);
        ExpectDisksRead();
        ExpectCleanStop();
      },
      [] {}, [&] { ResetUnits(); });
  EXPECT_GT(Ticks, 0u) << "the consumer never found a disk";
}

TEST_F(MarrickScriptedPreemptionTest, AWriteAndAReadSurviveEveryPreemption) {
  Connect();
  ASSERT_EQ(Disks().size(), 2u);
  auto *Io = Fw.Protocol<EFI_BLOCK_IO_PROTOCOL>(Disks()[1]);
  UINT8 Seed = 0;
  BYTES Written;
  BYTES Read(3 * kBlock);
  EFI_STATUS ReadStatus = EFI_SUCCESS;
  SweepPreemptions(
      Fw, 3,
      [&] {
        Written = marrick_test::Pattern(3 * kBlock, ++Seed);
        EFI_STATUS Status =
            Io->WriteBlocks(Io, Io->Media->MediaId, 9, Written.size(), Written.data());
        ReadStatus = ReadBlocks(Io, 9, Read);
        return Status;
      },
      [&](EFI_STATUS Status, bool) {
        ASSERT_STATUS(EFI_SUCCESS, Status);
        ASSERT_STATUS(EFI_SUCCESS, ReadStatus);
        BYTES &Medium = Channel->Unit(1).Bytes;
        ASSERT_TRUE(Written == BYTES(Medium.begin() + 9 * kBlock, Medium.begin() + 12 * kBlock));
        ASSERT_TRUE(Read == Written);
      },
      [] {}, [&] { ResetUnits(); });
  ExpectCleanStop();
}

TEST_F(MarrickScriptedPreemptionTest, StopSurvivesEveryPreemption) {
  Connect();
  SweepPreemptions(
      Fw, 5, [&] { return Bs()->DisconnectController(Channel->Handle(), nullptr, nullptr); },
      [&](EFI_STATUS Status, bool) {
        ASSERT_STATUS(EFI_SUCCESS, Status);
        ASSERT_TRUE(Disks().empty());
        ASSERT_EQ(Leaks(), "");
        ASSERT_EQ(FaultText(), "");
      },
      [&] {
        Connect();
        ASSERT_EQ(Disks().size(), 2u);
      });
}

// ---------------------------------------------------------------------------
// Over Brannock and tgtd

using interop::TgtTarget;

constexpr const char *kTargetName = "iqn.2024-01.test.marrick:preemption";

// The virtual clock: nothing but a preemption moves time, so that every run sees
// the same calls and Brannock times out only where the sweep puts it.
class MarrickTgtPreemptionTest : public brannock_test::BrannockTest {
 protected:
  void SetUp() override {
    try {
      Target = interop::StartTargetWithDisk(kTargetName, 1 << 20);
    } catch (const interop::PeerError &Error) {
      FAIL() << "the iSCSI target could not be set up: " << Error.what();
    }
    StoreInitiatorName();
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
    Port = &AddNic();
    StorePort(*Port, brannock_test::StaticSettings(brannock_test::kFirstMac, "127.0.0.2",
                                                   Target->PortalAddress(), Target->Port(),
                                                   kTargetName, 1));
    ASSERT_STATUS(EFI_SUCCESS, Connect(*Port)) << Target->Log();
    PassThruChild = PassThruHandle(*Port);
    ASSERT_NE(PassThruChild, nullptr);
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver("marrick", &Marrick));
  }

  void TearDown() override {
    if (Marrick != nullptr) {
      EXPECT_STATUS(EFI_SUCCESS, Fw.UnloadImage(Marrick));
      EXPECT_EQ(Fw.Memory().LeakReport(Marrick), "");
    }
    BrannockTest::TearDown();
    if (Target != nullptr) {
      EXPECT_TRUE(Target->WaitForConnectionCount(1, 0)) << "a session was left behind";
    }
  }

  EFI_STATUS ConnectDisk() {
    return Bs()->ConnectController(PassThruChild, nullptr, nullptr, FALSE);
  }
  EFI_BLOCK_IO_PROTOCOL *Io() {
    std::vector<EFI_HANDLE> All = ChildDisks(Fw, PassThruChild, Marrick);
    return All.empty() ? nullptr : Fw.Protocol<EFI_BLOCK_IO_PROTOCOL>(All[0]);
  }
  BYTES Backing(UINT64 Lba, size_t Size) { return Target->ReadBacking(1, 1, Lba * kBlock, Size); }

  void ExpectCleanStop() {
    ASSERT_STATUS(EFI_SUCCESS, Bs()->DisconnectController(PassThruChild, nullptr, nullptr));
    ASSERT_EQ(Io(), nullptr);
    ASSERT_EQ(Fw.Memory().LeakReport(Marrick), "");
    ASSERT_EQ(FaultText(), "");
  }

  std::unique_ptr<TgtTarget> Target;
  platform::Nic *Port = nullptr;
  EFI_HANDLE PassThruChild = nullptr;
  EFI_HANDLE Marrick = nullptr;
};

TEST_F(MarrickTgtPreemptionTest, StartSurvivesEveryPreemption) {
  SweepPreemptions(
      Fw, 20, [&] { return ConnectDisk(); },
      [&](EFI_STATUS Status, bool Preempted) {
        ASSERT_EQ(FaultText(), "");
        if (!Preempted) {
          ASSERT_STATUS(EFI_SUCCESS, Status);
          ASSERT_NE(Io(), nullptr);
        }
        // A disk that was made reads as the target's medium; one that was not made
        // is made by the next connect.
        if (Io() == nullptr) {
          ASSERT_STATUS(EFI_SUCCESS, ConnectDisk());
        }
        EFI_BLOCK_IO_PROTOCOL *Disk = Io();
        ASSERT_NE(Disk, nullptr);
        EXPECT_EQ(Disk->Media->LastBlock, (1u << 20) / kBlock - 1);
        BYTES Out(2 * kBlock);
        ASSERT_STATUS(EFI_SUCCESS, ReadBlocks(Disk, 3, Out));
        ASSERT_TRUE(Out == Backing(3, Out.size()));
        ExpectCleanStop();
      },
      [] {});
}

TEST_F(MarrickTgtPreemptionTest, AWriteAndAReadSurviveEveryPreemption) {
  ASSERT_STATUS(EFI_SUCCESS, ConnectDisk());
  EFI_BLOCK_IO_PROTOCOL *Disk = Io();
  ASSERT_NE(Disk, nullptr);
  UINT8 Seed = 0;
  BYTES Written;
  BYTES Read(2 * kBlock);
  EFI_STATUS ReadStatus = EFI_SUCCESS;
  SweepPreemptions(
      Fw, 20,
      [&] {
        Written = marrick_test::Pattern(2 * kBlock, ++Seed);
        EFI_STATUS Status =
            Disk->WriteBlocks(Disk, Disk->Media->MediaId, 8, Written.size(), Written.data());
        if (Status != EFI_SUCCESS) {
          Written.clear();
        }
        ReadStatus = ReadBlocks(Disk, 8, Read);
        return Status;
      },
      [&](EFI_STATUS, bool) {
        ASSERT_EQ(FaultText(), "");
        BYTES OnDisk = Backing(8, 2 * kBlock);
        if (!Written.empty()) {
          ASSERT_TRUE(OnDisk == Written) << "a completed write is on the disk";
        }
        if (ReadStatus == EFI_SUCCESS) {
          ASSERT_TRUE(Read == OnDisk) << "a completed read has the disk's bytes";
        }
        // Whatever failed, the disk serves the next command.
        BYTES Again(kBlock);
        ASSERT_STATUS(EFI_SUCCESS, ReadBlocks(Disk, 8, Again));
      },
      [] {});
  ExpectCleanStop();
}

TEST_F(MarrickTgtPreemptionTest, StopSurvivesEveryPreemption) {
  auto Make = [&] {
    ASSERT_STATUS(EFI_SUCCESS, ConnectDisk());
    ASSERT_NE(Io(), nullptr);
  };
  Make();
  SweepPreemptions(
      Fw, 5, [&] { return Bs()->DisconnectController(PassThruChild, nullptr, nullptr); },
      [&](EFI_STATUS Status, bool) {
        ASSERT_STATUS(EFI_SUCCESS, Status);
        ASSERT_EQ(Io(), nullptr);
        ASSERT_EQ(Fw.Memory().LeakReport(Marrick), "");
        ASSERT_EQ(FaultText(), "");
      },
      Make);
}

}  // namespace
