// Pellimore's add and removal of VLANs in the form, with every call into the platform
// preempted in turn while the IPv4 configuration driver runs beside it: its link watch
// on the port ticks, and its instances on the VLAN ports come and go, at every point
// of the add and of the removal. The VLANs then are those the user asked for, the list
// shown names them, and nothing of either image is left behind.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/net/dhcp4.h"
#include "platform/net/ip4_consumer.h"
#include "tests/drivers/harrowen/harrowen_fixture.h"
#include "tests/drivers/pellimore/pellimore_fixture.h"
#include "tests/fault/preemption_sweep.h"

namespace pellimore_test {
namespace {

using fault_test::SweepPreemptions;
using harrowen_test::kSecond;

class PellimorePreemptionTest : public PellimoreTest {
 protected:
  void SetUp() override {
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver("harrowen", &Harrowen));
    Port = &AddNic();
    platform::Dhcp4ServiceOptions Options;
    Options.SnpMode = [this] { return Port->Mode(); };
    Dhcp = std::make_unique<platform::Dhcp4Service>(Fw, Port->Handle(), Options);
    Dhcp->SetOffers({harrowen_test::Offer(20)});
    ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
    // Configured by DHCP, so that the link watch runs on the port.
    Stack = std::make_unique<platform::Ip4ConfigConsumer>(Fw, Port->Handle());
    ASSERT_STATUS(EFI_SUCCESS, Stack->Begin());
    ASSERT_TRUE(Stack->WaitConfigured(5 * kSecond));
    Vlan = Port->Vlans()->Protocol();
  }

  void TearDown() override {
    (void)Stack->End();
    Stack.reset();
    const platform::ImageRecord *Record = Fw.Image(Harrowen);
    if (Record != nullptr && !Record->Unloaded) {
      EXPECT_STATUS(EFI_SUCCESS, Fw.UnloadImage(Harrowen));
    }
    EXPECT_EQ(Fw.Memory().LeakReport(Harrowen), "");
    Dhcp.reset();
    PellimoreTest::TearDown();
  }

  // What a run leaves: the VLANs asked for, listed as the instance would act on them,
  // nothing more of the image allocated, no fault.
  void ExpectSettled(const VlanForm &Form, const VLANS &Expected, size_t Live) {
    ASSERT_EQ(ConfiguredVlans(*Port), Expected);
    std::vector<std::string> Lines = Form.ListLines();
    VLAN_CONFIG_INSTANCE *Started = Instance(*Port);
    ASSERT_NE(Started, nullptr);
    ASSERT_EQ(Lines.size(), Started->VlanCount) << Form.Screen();
    for (size_t Line = 0; Line < Lines.size(); Line++) {
      ASSERT_EQ(std::stoi(Lines[Line].substr(Lines[Line].find(':') + 1)), Started->ListedIds[Line])
          << Lines[Line];
    }
    ASSERT_EQ(Fw.Memory().LiveAllocations(Image).size(), Live);
    ASSERT_EQ(FaultText(), "");
  }

  void Reopen() {
    ASSERT_STATUS(EFI_SUCCESS, Browser.Back());
    ASSERT_STATUS(EFI_SUCCESS, Browser.Select("Enter Configuration Menu"));
  }

  EFI_HANDLE Harrowen = nullptr;
  platform::Nic *Port = nullptr;
  std::unique_ptr<platform::Dhcp4Service> Dhcp;
  std::unique_ptr<platform::Ip4ConfigConsumer> Stack;
  EFI_VLAN_CONFIG_PROTOCOL *Vlan = nullptr;
};

TEST_F(PellimorePreemptionTest, AnAddSurvivesEveryPreemption) {
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 7, 1));
  VlanForm Form(Hii, Browser, Port->Handle());
  ASSERT_STATUS(EFI_SUCCESS, Form.Opened());
  size_t Live = Fw.Memory().LiveAllocations(Image).size();
  SweepPreemptions(
      Fw, 10, [&] { return Form.Add(100, 3); },
      [&](EFI_STATUS Status, bool) {
        ASSERT_STATUS(EFI_SUCCESS, Status);
        ExpectSettled(Form, {{7, 1}, {100, 3}}, Live);
      },
      [&] {
        ASSERT_STATUS(EFI_SUCCESS, Vlan->Remove(Vlan, 100));
        Reopen();
      });
}

// Removing every VLAN reconnects the port itself, with the IPv4 driver's watch on it.
TEST_F(PellimorePreemptionTest, ARemovalSurvivesEveryPreemption) {
  const VLANS Configured = {{11, 0}, {22, 0}};
  for (const auto &[Id, Priority] : Configured) {
    ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, Id, Priority));
  }
  VlanForm Form(Hii, Browser, Port->Handle());
  ASSERT_STATUS(EFI_SUCCESS, Form.Opened());
  size_t Live = Fw.Memory().LiveAllocations(Image).size();
  SweepPreemptions(
      Fw, 10,
      [&] {
        return Form.Remove({0, 1});
      },
      [&](EFI_STATUS Status, bool) {
        ASSERT_STATUS(EFI_SUCCESS, Status);
        ExpectSettled(Form, {}, Live);
      },
      [&] {
        for (const auto &[Id, Priority] : Configured) {
          ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, Id, Priority));
        }
        Reopen();
      });
}

}  // namespace
}  // namespace pellimore_test
