// Every allocation of Pellimore's binding Start, of an add and of a removal in the
// form failed in turn. Start either publishes the whole form or reports the failure
// with nothing of it left (no instance, no form child, no packages, no opening of the
// port, nothing of the image allocated), and a started port is released whole by the
// disconnect. An add or a removal either happens or not, nothing stays allocated, and
// the list shown always names the VLANs its marks would remove.
#include <gtest/gtest.h>

#include <string>

#include "tests/drivers/pellimore/pellimore_fixture.h"
#include "tests/fault/allocation_sweep.h"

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

  // The lines shown are those the instance would act on.
  void ExpectListMatchesMarks(platform::Nic &Port, const VlanForm &Form) {
    std::vector<std::string> Lines = Form.ListLines();
    VLAN_CONFIG_INSTANCE *Started = Instance(Port);
    ASSERT_EQ(Lines.size(), Started->VlanCount);
    for (size_t Line = 0; Line < Lines.size(); Line++) {
      ASSERT_EQ(std::stoi(Lines[Line].substr(Lines[Line].find(':') + 1)), Started->ListedIds[Line])
          << Lines[Line];
    }
  }
};

TEST_F(PellimoreFaultTest, EveryAllocationOfStartFailsCleanly) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &Port = AddNic();
  fault_test::SweepAllocations(
      Fw, Image, 5, [&] { return Binding()->Start(Binding(), Port.Handle(), nullptr); },
      [&](EFI_STATUS Status, bool Injected) {
        if (!Injected) {
          ASSERT_STATUS(EFI_SUCCESS, Status);
          ASSERT_NE(HiiHandle(Port), nullptr);
          EXPECT_EQ(FormString(Port, VLAN_STR_FORMSET_HELP),
                    "VLAN Configuration (MAC:0011223344AA)");
          ASSERT_STATUS(EFI_SUCCESS, Bs()->DisconnectController(Port.Handle(), Image, nullptr));
          ExpectNothingOf(Port);
          return;
        }
        EXPECT_STATUS(EFI_OUT_OF_RESOURCES, Status);
        ExpectNothingOf(Port);
      });
}

TEST_F(PellimoreFaultTest, EveryAllocationOfAnAddFailsCleanly) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &Port = AddNic();
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  auto *Vlan = Port.Vlans()->Protocol();
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 7, 1));
  VlanForm Form(Hii, Browser, Port.Handle());
  ASSERT_STATUS(EFI_SUCCESS, Form.Opened());
  size_t Live = Fw.Memory().LiveAllocations(Image).size();
  fault_test::SweepAllocations(
      Fw, Image, 3, [&] { return Form.Add(100, 3); },
      [&](EFI_STATUS Status, bool Injected) {
        VLANS Vlans = ConfiguredVlans(Port);
        ASSERT_TRUE(Vlans == (VLANS{{7, 1}}) || Vlans == (VLANS{{7, 1}, {100, 3}}));
        if (!Injected) {
          ASSERT_STATUS(EFI_SUCCESS, Status);
          ASSERT_EQ(Form.ListLines(), (std::vector<std::string>{"  VLAN ID:   7, Priority:1",
                                                                "  VLAN ID: 100, Priority:3"}));
        }
        ExpectListMatchesMarks(Port, Form);
        ASSERT_EQ(Fw.Memory().LiveAllocations(Image).size(), Live);
        ASSERT_EQ(FaultText(), "");
      },
      [&] {
        (void)Vlan->Remove(Vlan, 100);
        ASSERT_STATUS(EFI_SUCCESS, Browser.Back());
        ASSERT_STATUS(EFI_SUCCESS, Browser.Select("Enter Configuration Menu"));
      });
}

TEST_F(PellimoreFaultTest, EveryAllocationOfARemovalFailsCleanly) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &Port = AddNic();
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  auto *Vlan = Port.Vlans()->Protocol();
  auto Configure = [&] {
    for (UINT16 Id : {11, 22, 33}) {
      ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, Id, 0));
    }
  };
  Configure();
  VlanForm Form(Hii, Browser, Port.Handle());
  ASSERT_STATUS(EFI_SUCCESS, Form.Opened());
  size_t Live = Fw.Memory().LiveAllocations(Image).size();
  fault_test::SweepAllocations(
      Fw, Image, 3,
      [&] {
        return Form.Remove({0, 2});
      },
      [&](EFI_STATUS Status, bool Injected) {
        VLANS Vlans = ConfiguredVlans(Port);
        ASSERT_TRUE(Vlans == (VLANS{{11, 0}, {22, 0}, {33, 0}}) || Vlans == (VLANS{{22, 0}}))
            << "a removal happens whole or not at all";
        if (!Injected) {
          ASSERT_STATUS(EFI_SUCCESS, Status);
          ASSERT_EQ(Vlans, (VLANS{{22, 0}}));
        }
        ExpectListMatchesMarks(Port, Form);
        ASSERT_EQ(Fw.Memory().LiveAllocations(Image).size(), Live);
        ASSERT_EQ(FaultText(), "");
      },
      [&] {
        ASSERT_STATUS(EFI_SUCCESS, Browser.Discard());
        for (UINT16 Id : {11, 33}) {
          (void)Vlan->Remove(Vlan, Id);
        }
        (void)Vlan->Remove(Vlan, 22);
        Configure();
        ASSERT_STATUS(EFI_SUCCESS, Browser.Back());
        ASSERT_STATUS(EFI_SUCCESS, Browser.Select("Enter Configuration Menu"));
      });
}

}  // namespace
}  // namespace pellimore_test
