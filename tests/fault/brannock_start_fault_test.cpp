// Every allocation of Brannock's binding Start failed in turn, with the image
// in the host platform and a real tgtd to log in to, without and with mutual
// CHAP. Whatever allocation fails, Start either succeeds or reports a failure;
// the port is then either fully started or left as it was, the firmware's
// disconnect releases all of it, nothing of the image stays allocated and the
// target sees no connection left over.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/programs.h"
#include "support/tgt_target.h"
#include "tests/drivers/brannock/brannock_fixture.h"
#include "tests/fault/allocation_sweep.h"

namespace brannock_test {
namespace {

using interop::AccountDirection;
using interop::TgtTarget;

constexpr const char *kTargetName = "iqn.2024-01.test.brannock:fault";
constexpr const char *kInitiatorUser = "brannock-in";
constexpr const char *kTargetUser = "brannock-out";
constexpr const char *kInitiatorSecret = "in-secret-4711";
constexpr const char *kTargetSecret = "out-secret-0815";

class BrannockStartFaultTest : public BrannockTest, public ::testing::WithParamInterface<UINT8> {
 protected:
  BrannockStartFaultTest() : BrannockTest(RealTime()) {}

  void SetUp() override {
    try {
      interop::RequireTgt();
      Target = std::make_unique<TgtTarget>();
      Target->CreateTarget(1, kTargetName);
      Target->AddLun(1, 1, 1 << 20);
      Target->BindInitiatorAddress(1);
      if (GetParam() == ISCSI_CHAP_MUTUAL) {
        Target->AddAccount(kInitiatorUser, kInitiatorSecret);
        Target->BindAccount(1, kInitiatorUser, AccountDirection::Incoming);
        Target->AddAccount(kTargetUser, kTargetSecret);
        Target->BindAccount(1, kTargetUser, AccountDirection::Outgoing);
      }
    } catch (const interop::PeerError &Error) {
      FAIL() << "the iSCSI target could not be set up: " << Error.what();
    }
    StoreInitiatorName();
  }

  std::unique_ptr<TgtTarget> Target;
};

TEST_P(BrannockStartFaultTest, EveryAllocationOfStartFailsCleanly) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &Port = AddNic();
  StorePort(Port,
            StaticSettings(kFirstMac, "127.0.0.2", Target->PortalAddress(), Target->Port(),
                           kTargetName, 1),
            GetParam() == ISCSI_CHAP_MUTUAL
                ? ChapSettings(ISCSI_CHAP_MUTUAL, kInitiatorUser, kInitiatorSecret, kTargetUser,
                               kTargetSecret)
                : ChapSettings());
  fault_test::SweepAllocations(
      Fw, Image, 20, [&] { return Binding()->Start(Binding(), Port.Handle(), nullptr); },
      [&](EFI_STATUS Status, bool Injected) {
        if (!Injected) {
          // The whole Start ran without a failure: the sweep is complete.
          ASSERT_STATUS(EFI_SUCCESS, Status);
          ASSERT_NE(PassThru(Port), nullptr);
          ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port));
          EXPECT_EQ(Leaks(), "");
          return;
        }
        if (!EFI_ERROR(Status)) {
          // Only what Start does not depend on failed (the table, an optional open).
          EXPECT_NE(PassThru(Port), nullptr);
        } else {
          EXPECT_EQ(PassThru(Port), nullptr);
        }
        if (Started(Port)) {
          ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port));
        } else {
          // Released at once: nothing Stop could find is left behind.
          EXPECT_STATUS(EFI_OUT_OF_RESOURCES, Status);
          EXPECT_EQ(DriverTcpChild(Port), nullptr);
        }
        ASSERT_FALSE(Started(Port));
        ASSERT_TRUE(Port.Tcp4()->Children().empty());
        ASSERT_EQ(PassThruHandleCount(), 0u);
        ASSERT_EQ(Leaks(), "");
        ASSERT_EQ(FaultText(), "");
        ASSERT_TRUE(Target->WaitForConnectionCount(1, 0)) << "a connection stayed at the target";
      });
}

INSTANTIATE_TEST_SUITE_P(Chap, BrannockStartFaultTest,
                         ::testing::Values(ISCSI_CHAP_NONE, ISCSI_CHAP_MUTUAL),
                         [](const ::testing::TestParamInfo<UINT8> &Info) {
                           return Info.param == ISCSI_CHAP_NONE ? std::string("WithoutChap")
                                                                : std::string("MutualChap");
                         });

}  // namespace
}  // namespace brannock_test
