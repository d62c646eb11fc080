// Brannock against a real tgtd with every call into the platform preempted in turn:
// wherever a call is preempted, the login's, the command's or the connection's timer
// falls due right there (a timeout at that point), and the TCP events due then are
// delivered. The binding's Start with its login, a write and a read through the
// pass-thru and the binding's Stop each survive every such point: the port ends
// logged in or told why not, a command completes or fails with a status and the
// disk holds what a completed write wrote, and a Stop leaves nothing behind.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/programs.h"
#include "support/tgt_target.h"
#include "tests/drivers/brannock/brannock_fixture.h"
#include "tests/fault/preemption_sweep.h"

namespace brannock_test {
namespace {

using fault_test::SweepPreemptions;
using interop::TgtTarget;

constexpr const char *kTargetName = "iqn.2024-01.test.brannock:preemption";
constexpr UINT32 kBlock = 512;

// The virtual clock: nothing but a preemption moves time, so that every run sees the
// same calls and a timeout happens only where the sweep puts it.
class BrannockPreemptionTest : public BrannockTest {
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
    StorePort(*Port, StaticSettings(kFirstMac, "127.0.0.2", Target->PortalAddress(), Target->Port(),
                                    kTargetName, 1));
  }

  void TearDown() override {
    BrannockTest::TearDown();
    if (Target != nullptr) {
      EXPECT_TRUE(Target->WaitForConnectionCount(1, 0)) << "a session was left behind";
    }
  }

  bool LoggedIn() { return PassThru(*Port) != nullptr; }

  ScsiDisk Disk() {
    ISCSI_SESSION_SETTINGS Settings = StaticSettings(kFirstMac, "0.0.0.0", "0.0.0.0", 0, "", 1);
    return ScsiDisk(PassThru(*Port), LunOf(Settings));
  }

  // The firmware's disconnect takes all of the port away.
  void ExpectCleanStop() {
    EFI_HANDLE Child = DriverTcpChild(*Port);
    if (Child != nullptr) {
      ASSERT_STATUS(EFI_SUCCESS, Bs()->DisconnectController(Child, nullptr, nullptr));
    }
    ASSERT_FALSE(Started(*Port));
    ASSERT_EQ(PassThruHandleCount(), 0u);
    ASSERT_TRUE(Port->Tcp4()->Children().empty());
    ASSERT_EQ(Leaks(), "");
    ASSERT_EQ(FaultText(), "");
  }

  std::unique_ptr<TgtTarget> Target;
  platform::Nic *Port = nullptr;
};

TEST_F(BrannockPreemptionTest, StartWithItsLoginSurvivesEveryPreemption) {
  SweepPreemptions(
      Fw, 20, [&] { return Connect(*Port); },
      [&](EFI_STATUS Status, bool Preempted) {
        ASSERT_TRUE(Started(*Port)) << "a port that cannot log in stays started";
        if (!Preempted) {
          ASSERT_STATUS(EFI_SUCCESS, Status);
          ASSERT_TRUE(LoggedIn());
        }
        if (LoggedIn()) {
          ASSERT_TRUE(Disk().ClearUnitAttention()) << "a logged-in port serves commands";
        }
        ExpectCleanStop();
      },
      [] {});
}

TEST_F(BrannockPreemptionTest, AWriteAndAReadSurviveEveryPreemption) {
  ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
  ASSERT_TRUE(LoggedIn());
  ASSERT_TRUE(Disk().ClearUnitAttention());
  UINT8 Fill = 0;
  std::vector<UINT8> Written;
  ScsiResult Read;
  SweepPreemptions(
      Fw, 20,
      [&] {
        Written.assign(2 * kBlock, ++Fill);
        ScsiResult Write = Disk().Write10(8, Written);
        if (Write.Status != EFI_SUCCESS || Write.TargetStatus != 0) {
          Written.clear();
        }
        Read = Disk().Read10(8, 2);
        return Write.Status;
      },
      [&](EFI_STATUS, bool) {
        ASSERT_EQ(FaultText(), "");
        // Whatever failed, the session is there again for the next command.
        ASSERT_TRUE(LoggedIn());
        ASSERT_TRUE(Disk().ClearUnitAttention());
        std::vector<UINT8> Backing = Target->ReadBacking(1, 1, 8 * kBlock, 2 * kBlock);
        if (!Written.empty()) {
          ASSERT_EQ(Backing, Written) << "a completed write is on the disk";
        }
        if (Read.Status == EFI_SUCCESS && Read.TargetStatus == 0) {
          ASSERT_EQ(Read.Data, Backing) << "a completed read has the disk's bytes";
        }
      },
      [] {});
  ExpectCleanStop();
}

TEST_F(BrannockPreemptionTest, StopSurvivesEveryPreemption) {
  auto LogIn = [&] {
    ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
    ASSERT_TRUE(LoggedIn());
  };
  LogIn();
  SweepPreemptions(
      Fw, 10, [&] { return Bs()->DisconnectController(DriverTcpChild(*Port), nullptr, nullptr); },
      [&](EFI_STATUS Status, bool) {
        ASSERT_STATUS(EFI_SUCCESS, Status);
        ExpectCleanStop();
      },
      LogIn);
}

TEST_F(BrannockPreemptionTest, UnloadOfALoggedInPortSurvivesEveryPreemption) {
  auto LoadAndLogIn = [&] {
    if (Image == nullptr) {
      ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
    }
    ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
    ASSERT_TRUE(LoggedIn());
  };
  LoadAndLogIn();
  SweepPreemptions(
      Fw, 10, [&] { return UnloadDriver(); },
      [&](EFI_STATUS Status, bool) {
        ASSERT_STATUS(EFI_SUCCESS, Status);
        ASSERT_EQ(PassThruHandleCount(), 0u);
        ASSERT_TRUE(Port->Tcp4()->Children().empty());
        ASSERT_EQ(Fw.Memory().LeakReport(Image), "");
        ASSERT_EQ(FaultText(), "");
        Image = nullptr;
      },
      LoadAndLogIn);
}

}  // namespace
}  // namespace brannock_test
