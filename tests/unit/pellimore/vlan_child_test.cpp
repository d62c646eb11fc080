// From a VLAN ID to the child controller the network stack made for it: only a
// handle whose whole path is the controller's with that VLAN node counts.
#include <gtest/gtest.h>

#include "drivers/pellimore/driver.h"
#include "platform/net/nic.h"
#include "platform/net/vlan_config.h"
#include "tests/unit/support/platform_fixture.h"

const IMAGE_FRAME gImageFrame = {};

namespace {

class VlanChildTest : public PlatformFixture {};

TEST_F(VlanChildTest, OnlyTheVlansOwnHandleIsFound) {
  platform::Nic Port(Fw);
  platform::NicOptions OtherOptions;
  OtherOptions.Mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
  OtherOptions.PciDevice = 3;
  platform::Nic Other(Fw, OtherOptions);
  auto *Vlan = Port.Vlans()->Protocol();
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 100, 3));
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 0, 0));
  auto *OtherVlan = Other.Vlans()->Protocol();
  ASSERT_STATUS(EFI_SUCCESS, OtherVlan->Set(OtherVlan, 10, 0));

  struct CASE {
    EFI_HANDLE Controller;
    UINT16 VlanId;
    EFI_HANDLE Expected;
  } Cases[] = {
      {Port.Handle(), 100, Port.Vlans()->Handle(100)},
      {Port.Handle(), 0, Port.Vlans()->Handle(0)},
      // The controller's own path matches all but the VLAN node: not the VLAN's handle.
      {Port.Handle(), 10, nullptr},
      {Port.Handle(), 4094, nullptr},
      {Other.Handle(), 10, Other.Vlans()->Handle(10)},
      {Other.Handle(), 100, nullptr},
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(FindVlanChildHandle(Case.Controller, Case.VlanId), Case.Expected)
        << "VLAN " << Case.VlanId
        << (Case.Controller == Port.Handle() ? " of the port" : " of the other port");
  }
  // A handle without a device path has no VLANs.
  EFI_HANDLE Bare = nullptr;
  UINT8 Mark = 0;
  ASSERT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&Bare, VLAN_FORM_INSTANCE_GUID, &Mark));
  EXPECT_EQ(FindVlanChildHandle(Bare, 100), nullptr);
  ASSERT_STATUS(EFI_SUCCESS, Fw.UninstallProtocol(Bare, VLAN_FORM_INSTANCE_GUID, &Mark));
}

}  // namespace
