// Every allocation of Pellimore's binding Start failed in turn: Start either
// publishes the whole form or reports the failure with nothing of it left (no
// instance, no form child, no packages, no opening of the port, nothing of the
// image allocated), and a started port is released whole by the disconnect.
#include <gtest/gtest.h>

#include <string>

#include "tests/drivers/pellimore/pellimore_fixture.h"

namespace pellimore_test {
namespace {

class PellimoreFaultTest : public PellimoreTest {
 protected:
  void ExpectNothingOf(platform::Nic &Port) {
    ASSERT_EQ(Instance(Port), nullptr);
    ASSERT_EQ(HiiChild(Port), nullptr);
    ASSERT_TRUE(Hii.PackageLists().empty());
    ASSERT_TRUE(Fw.OpenInfo(Port.Handle(), EFI_VLAN_CONFIG_PROTOCOL_GUID).empty());
    ASSERT_TRUE(Fw.HandlesWith(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).empty());
    ASSERT_EQ(Leaks(), "");
    ASSERT_EQ(FaultText(), "");
  }
};

TEST_F(PellimoreFaultTest, EveryAllocationOfStartFailsCleanly) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &Port = AddNic();
  UINT64 Failing = 1;
  for (;; Failing++) {
    SCOPED_TRACE("allocation " + std::to_string(Failing) + " failed");
    Fw.Memory().FailAllocation(Failing, Image);
    EFI_STATUS Status = Binding()->Start(Binding(), Port.Handle(), nullptr);
    bool Injected = Fw.Memory().FailureInjected();
    Fw.Memory().CancelFailure();
    if (!Injected) {
      ASSERT_STATUS(EFI_SUCCESS, Status);
      ASSERT_NE(HiiHandle(Port), nullptr);
      EXPECT_EQ(FormString(Port, VLAN_STR_FORMSET_HELP), "VLAN Configuration (MAC:0011223344AA)");
      ASSERT_STATUS(EFI_SUCCESS, Bs()->DisconnectController(Port.Handle(), Image, nullptr));
      ExpectNothingOf(Port);
      break;
    }
    EXPECT_STATUS(EFI_OUT_OF_RESOURCES, Status);
    ExpectNothingOf(Port);
  }
  EXPECT_GT(Failing, 5u) << "the sweep saw too few allocations to mean anything";
}

}  // namespace
}  // namespace pellimore_test
