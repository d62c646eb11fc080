// A VLAN from the user's form to the iSCSI disk behind it, in one firmware: the VLAN
// configuration, IPv4 configuration and iSCSI drivers are loaded side by side; VLAN 100
// is added through the VLAN form in the browser; the IPv4 configuration driver comes up
// on the VLAN's own controller with the record named for the VLAN, and the iSCSI
// initiator lists the VLAN port in its own form and offers the VLAN port's disk, logged
// in to a real Linux target (tgtd) over the VLAN with the VLAN port's settings. While the
// VLAN is there the port itself carries no untagged services, so both drivers stop on
// it. Removing the VLAN through the form stops both drivers on it, starts them on the
// port again and leaves nothing of any image behind.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/brannock/config_data.h"
#include "drivers/harrowen/ip4_config.h"
#include "platform/net/deferred_calls.h"
#include "platform/net/ip4_consumer.h"
#include "platform/net/vlan_config.h"
#include "support/programs.h"
#include "support/tgt_target.h"
#include "tests/drivers/brannock/brannock_fixture.h"
#include "tests/drivers/harrowen/harrowen_fixture.h"
#include "tests/drivers/pellimore/pellimore_fixture.h"
#include "uefi/device_path.h"

namespace {

using brannock_test::kFirstMac;
using interop::TgtTarget;

constexpr const char *kTargetName = "iqn.2024-01.test.pellimore:vlan-disk";
constexpr UINT16 kVlan = 100;
// The VLAN port's own initiator address, so that the target shows which settings logged in.
constexpr const char *kVlanInitiator = "127.0.0.4";

class VlanEndToEndTest : public brannock_test::BrannockTest {
 protected:
  VlanEndToEndTest() : BrannockTest(brannock_test::RealTime()), Deferred(Fw), Browser(Hii) {}

  void SetUp() override {
    try {
      interop::RequireTgt();
      Target = std::make_unique<TgtTarget>();
      Target->CreateTarget(1, kTargetName);
      Target->AddLun(1, 1, 4 << 20, interop::LunFill::Pattern);
      Target->BindInitiatorAddress(1);
    } catch (const interop::PeerError &Error) {
      FAIL() << "the iSCSI target could not be set up: " << Error.what();
    }
    StoreInitiatorName();
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver("pellimore", &Pellimore));
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver("harrowen", &Harrowen));
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver("brannock"));
  }

  void TearDown() override {
    Consumer.reset();
    for (EFI_HANDLE Other : {Harrowen, Pellimore}) {
      const platform::ImageRecord *Record = Fw.Image(Other);
      if (Record != nullptr && !Record->Unloaded) {
        EXPECT_STATUS(EFI_SUCCESS, Fw.UnloadImage(Other));
      }
      EXPECT_EQ(Fw.Memory().LeakReport(Other), "") << Record->Name << " left this allocated";
    }
    BrannockTest::TearDown();
    if (Target != nullptr) {
      EXPECT_TRUE(Target->WaitForConnectionCount(1, 0)) << "a session was left behind";
    }
  }

  // The VLAN IDs in the device paths of the handles with Protocol (every handle without
  // one).
  std::vector<UINT16> VlansOnPaths(const EFI_GUID *Protocol) {
    std::vector<UINT16> Vlans;
    for (EFI_HANDLE Handle : Protocol != nullptr ? Fw.HandlesWith(*Protocol) : Fw.Handles()) {
      auto *Node = static_cast<const UINT8 *>(Fw.Protocol(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
      for (; Node != nullptr && Node[0] != END_DEVICE_PATH_TYPE; Node += Node[2] | Node[3] << 8) {
        if (Node[0] == MESSAGING_DEVICE_PATH && Node[1] == MSG_VLAN_DP) {
          Vlans.push_back(static_cast<UINT16>(Node[4] | Node[5] << 8));
        }
      }
    }
    return Vlans;
  }
  // The ports the initiator offers the firmware's SCSI layer.
  std::vector<UINT16> PassThruVlans() {
    return VlansOnPaths(&EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID);
  }

  // Whether the IPv4 configuration and iSCSI drivers run on Controller.
  bool DriversOn(EFI_HANDLE Controller) {
    bool Ip4 = Fw.Protocol(Controller, EFI_IP4_CONFIG_PROTOCOL_GUID) != nullptr;
    bool Iscsi = Fw.Protocol(Controller, ISCSI_DRIVER_ID_GUID) != nullptr;
    EXPECT_EQ(Ip4, Iscsi) << "only one of the drivers runs";
    return Ip4 && Iscsi;
  }

  // The port entries of the iSCSI initiator's form as a user finds them: the form set
  // opened in a browser of its own (the VLAN form stays open in Browser) and each
  // reference of its main form read ("prompt | help").
  std::vector<std::string> IscsiFormPorts() {
    platform::Browser Iscsi(Hii);
    EXPECT_STATUS(EFI_SUCCESS, Iscsi.Open("iSCSI Configuration")) << Iscsi.LastError();
    std::vector<std::string> Ports;
    for (const platform::BrowserStatement &Statement : Iscsi.Statements()) {
      if (Statement.Kind == platform::StatementKind::Reference) {
        Ports.push_back(Statement.Prompt + " | " + Statement.Help);
      }
    }
    return Ports;
  }

  platform::DeferredCalls Deferred;
  // On the fixture's HII, where Brannock registers its form.
  platform::Browser Browser;
  EFI_HANDLE Pellimore = nullptr;
  EFI_HANDLE Harrowen = nullptr;
  std::unique_ptr<TgtTarget> Target;
  std::unique_ptr<platform::Ip4ConfigConsumer> Consumer;
};

TEST_F(VlanEndToEndTest, AVlanAddedInTheFormCarriesTheIpv4ConfigurationAndTheIscsiLogin) {
  platform::Nic &Port = AddNic(kFirstMac);
  // The port itself has no iSCSI settings; the VLAN has its own, and its IPv4 record.
  ISCSI_SESSION_SETTINGS Settings = brannock_test::StaticSettings(
      kFirstMac, kVlanInitiator, Target->PortalAddress(), Target->Port(), kTargetName, 1);
  StorePort(Port, Settings, brannock_test::ChapSettings(), kVlan);
  Fw.Variables().Set(
      harrowen_test::RecordName(kFirstMac, kVlan), NIC_IP4_RECORD_GUID,
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
      harrowen_test::StaticRecord(kFirstMac, kVlanInitiator, "255.0.0.0", "127.0.0.1"));
  ASSERT_STATUS(EFI_SUCCESS, Bs()->ConnectController(Port.Handle(), nullptr, nullptr, TRUE));

  // What the drivers hold for the port itself, which they give up while the VLAN is there.
  ASSERT_TRUE(DriversOn(Port.Handle()));
  size_t HarrowenLive = Fw.Memory().LiveAllocations(Harrowen).size();
  size_t BrannockLive = Fw.Memory().LiveAllocations(Image).size();
  pellimore_test::VlanForm Form(Hii, Browser, Port.Handle());
  ASSERT_STATUS(EFI_SUCCESS, Form.Opened()) << Form.Screen();
  ASSERT_STATUS(EFI_SUCCESS, Form.Add(kVlan, 3)) << Form.Screen();
  EFI_HANDLE Vlan = Port.Vlans()->Handle(kVlan);
  ASSERT_NE(Vlan, nullptr) << "the form did not make the VLAN";
  EXPECT_EQ(Form.ListLines(), (std::vector<std::string>{"  VLAN ID: 100, Priority:3"}));

  // The port has no untagged services now, and no driver of them.
  EXPECT_EQ(Fw.Protocol(Port.Handle(), EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(Fw.Protocol(Port.Handle(), EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID), nullptr);
  EXPECT_FALSE(DriversOn(Port.Handle()));
  EXPECT_TRUE(DriversOn(Vlan));

  // The IPv4 configuration on the VLAN's controller, from the VLAN's record.
  EXPECT_NE(Fw.Protocol(Vlan, EFI_IP4_CONFIG_PROTOCOL_GUID), nullptr);
  Consumer = std::make_unique<platform::Ip4ConfigConsumer>(Fw, Vlan);
  ASSERT_STATUS(EFI_SUCCESS, Consumer->Begin());
  ASSERT_TRUE(Consumer->WaitConfigured(5000000000ULL));
  EXPECT_EQ(Consumer->Current()->Describe().substr(0, 19), "127.0.0.4/255.0.0.0");

  // The iSCSI login over the VLAN, with the VLAN port's settings.
  EXPECT_NE(Fw.Protocol(Vlan, ISCSI_DRIVER_ID_GUID), nullptr);
  EXPECT_EQ(PassThruVlans(), std::vector<UINT16>{kVlan})
      << "the initiator's port is not the VLAN's";
  ASSERT_TRUE(Target->WaitForConnectionCount(1, 1)) << Target->Log();
  std::vector<interop::TgtConnection> Connections = Target->Connections(1);
  ASSERT_EQ(Connections.size(), 1u);
  EXPECT_EQ(Connections[0].Address, kVlanInitiator);
  EXPECT_EQ(Connections[0].Initiator, brannock_test::kInitiatorName);

  // The iSCSI form lists the VLAN port only, named as its variables are.
  auto Entry = [](UINT16 VlanId) {
    std::string Name = platform::Utf8(brannock_test::MacText(kFirstMac, VlanId));
    return "Port " + Name + " | Set the iSCSI parameters on port " + Name;
  };
  EXPECT_EQ(IscsiFormPorts(), std::vector<std::string>{Entry(kVlan)});

  // Removing it in the form stops both drivers on it first, and the form's reconnect of
  // the port starts them there again.
  Consumer->End();
  Consumer.reset();
  ASSERT_STATUS(EFI_SUCCESS, Form.Remove({0})) << Form.Screen();
  EXPECT_EQ(Port.Vlans()->Handle(kVlan), nullptr);
  EXPECT_TRUE(VlansOnPaths(nullptr).empty()) << "the VLAN's controller is still there";
  EXPECT_TRUE(Form.ListLines().empty());
  EXPECT_TRUE(DriversOn(Port.Handle()));
  EXPECT_EQ(IscsiFormPorts(), std::vector<std::string>{Entry(0)})
      << "the VLAN port is still listed, or the port is not";
  EXPECT_TRUE(Target->WaitForConnectionCount(1, 0)) << "the VLAN's session outlived it";
  EXPECT_TRUE(PassThruVlans().empty());
  EXPECT_EQ(Fw.Memory().LiveAllocations(Harrowen).size(), HarrowenLive)
      << Fw.Memory().LeakReport(Harrowen);
  EXPECT_EQ(Fw.Memory().LiveAllocations(Image).size(), BrannockLive) << Leaks();
  EXPECT_TRUE(Fw.Faults().empty()) << FaultText();
}

}  // namespace
