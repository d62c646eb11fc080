// Brannock in the host platform as the firmware's driver model meets it: what
// the entry installs (and refuses when another initiator is there), which
// controllers the binding accepts, a port the user has not configured yet that
// stays started so that it can be configured, the two Stop calls that release
// everything, the unload, and the image built with its name protocols on.
#include <cstring>
#include <string>
#include <vector>

#include "platform/net/tcp4.h"
#include "platform/net/vlan_config.h"
#include "tests/drivers/brannock/brannock_fixture.h"
#include "uefi/device_path.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/hii_config_access.h"
#include "uefi/protocol/iscsi_initiator_name.h"
#include "uefi/protocol/tcp4.h"

namespace brannock_test {
namespace {

bool Has(const std::vector<EFI_GUID> &Guids, const EFI_GUID &Guid) {
  for (const EFI_GUID &Each : Guids) {
    if (platform::SameGuid(Each, Guid)) {
      return true;
    }
  }
  return false;
}

// A device path of the given nodes (type, subtype, length; zero bodies) and an end node.
std::vector<UINT8> PathOf(const std::vector<std::array<UINT8, 3>> &Nodes) {
  std::vector<UINT8> Path;
  for (const auto &Node : Nodes) {
    size_t At = Path.size();
    Path.resize(At + std::max<size_t>(Node[2], 4), 0);
    Path[At] = Node[0];
    Path[At + 1] = Node[1];
    Path[At + 2] = Node[2];
  }
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

class LifecycleTest : public BrannockTest {
 protected:
  // Settings for the first port that cannot reach any target: the tests here
  // never log in.
  ISCSI_SESSION_SETTINGS Settings(UINT8 Enabled, UINT8 Dhcp) {
    ISCSI_SESSION_SETTINGS S =
        StaticSettings(kFirstMac, "127.0.0.2", "127.0.0.1", 1, "iqn.2024-01.test:none", 1);
    S.IscsiEnabled = Enabled;
    S.DhcpEnabled = Dhcp;
    return S;
  }

  // The image is unloaded and took away everything it had installed.
  void ExpectNothingInstalled() {
    const platform::ImageRecord *Record = Fw.Image(Image);
    ASSERT_NE(Record, nullptr);
    EXPECT_TRUE(Record->Unloaded);
    for (const platform::InstalledProtocol &Installed : Record->Installed) {
      EXPECT_TRUE(Installed.Removed)
          << platform::GuidName(Installed.Guid) << " left on " << Fw.Describe(Installed.Handle);
    }
  }
};

// ---------------------------------------------------------------------------
// Entry
// ---------------------------------------------------------------------------

TEST_F(LifecycleTest, EntryInstallsTheBindingTheNameServiceAndTheFormAndNothingElse) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  std::vector<EFI_GUID> On = Fw.ProtocolsOn(Image);
  EXPECT_TRUE(Has(On, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  EXPECT_TRUE(Has(On, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID));
  EXPECT_FALSE(Has(On, EFI_COMPONENT_NAME_PROTOCOL_GUID));
  EXPECT_FALSE(Has(On, EFI_COMPONENT_NAME2_PROTOCOL_GUID));
  EFI_DRIVER_BINDING_PROTOCOL *B = Binding();
  ASSERT_NE(B, nullptr);
  EXPECT_EQ(B->Version, 0x0Au);
  EXPECT_EQ(B->ImageHandle, Image);
  EXPECT_EQ(B->DriverBindingHandle, Image);
  // The form's own handle carries its device path and configuration access;
  // nothing else anywhere: no controller has been offered yet.
  const platform::ImageRecord *Record = Fw.Image(Image);
  ASSERT_NE(Record, nullptr);
  ASSERT_EQ(Record->Installed.size(), 4u);
  EFI_HANDLE Form = nullptr;
  for (const platform::InstalledProtocol &Installed : Record->Installed) {
    if (Installed.Handle != Image) {
      EXPECT_TRUE(Form == nullptr || Form == Installed.Handle);
      Form = Installed.Handle;
    }
  }
  ASSERT_NE(Form, nullptr);
  std::vector<EFI_GUID> OnForm = Fw.ProtocolsOn(Form);
  EXPECT_TRUE(Has(OnForm, EFI_DEVICE_PATH_PROTOCOL_GUID));
  EXPECT_TRUE(Has(OnForm, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID));
}

// Firmware whose HII lacks what the form needs (U-Boot has a database but no
// configuration routing): the driver runs without its form, on the settings in
// its variables, and says so on the debug output.
TEST_F(LifecycleTest, EntryWithoutConfigurationRoutingRunsWithoutTheForm) {
  ASSERT_STATUS(EFI_SUCCESS,
                Bs()->UninstallProtocolInterface(
                    Hii.Handle(), &EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, Hii.Routing()));
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  std::vector<EFI_GUID> On = Fw.ProtocolsOn(Image);
  EXPECT_TRUE(Has(On, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  EXPECT_TRUE(Has(On, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID));
  EXPECT_TRUE(Fw.HandlesWith(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).empty());
  EXPECT_TRUE(Hii.PackageLists().empty());
  EXPECT_NE(Fw.Console().Err().Text().find("no configuration routing"), std::string::npos);
  // A port with stored settings is started and read as with the form.
  StoreInitiatorName();
  platform::Nic &Port = AddNic();
  StorePort(Port, Settings(1, 0));
  (void)Connect(Port);
  EXPECT_TRUE(Started(Port));
  ASSERT_STATUS(EFI_SUCCESS, UnloadDriver());
  ExpectNothingInstalled();
  EXPECT_EQ(Fw.Memory().LeakReport(Image), "");
  EFI_HANDLE Handle = Hii.Handle();
  ASSERT_STATUS(EFI_SUCCESS,
                Bs()->InstallProtocolInterface(&Handle, &EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID,
                                               EFI_NATIVE_INTERFACE, Hii.Routing()));
}

TEST_F(LifecycleTest, OnlyOneInitiatorMayRun) {
  struct CASE {
    const char *Name;
    bool OwnCopyFirst;  // else a foreign initiator name service is there
  };
  const CASE Cases[] = {{"a second copy of the driver", true},
                        {"another initiator name service", false}};
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EFI_HANDLE Foreign = nullptr;
    EFI_ISCSI_INITIATOR_NAME_PROTOCOL Service{};
    if (Case.OwnCopyFirst) {
      ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
    } else {
      ASSERT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&Foreign, &Service));
    }
    EFI_HANDLE Second = nullptr;
    EXPECT_STATUS(EFI_ACCESS_DENIED, LoadDriver("brannock", &Second));
    const platform::ImageRecord *Record = Fw.Image(Second);
    ASSERT_NE(Record, nullptr);
    EXPECT_TRUE(Record->Installed.empty()) << "the refused copy installed something";
    EXPECT_EQ(Fw.Memory().LeakReport(Second), "");
    EXPECT_STATUS(EFI_SUCCESS, Fw.UnloadImage(Second));
    if (Case.OwnCopyFirst) {
      EXPECT_STATUS(EFI_SUCCESS, UnloadDriver());
      Image = nullptr;
    } else {
      EXPECT_STATUS(EFI_SUCCESS, Fw.UninstallProtocol(Foreign, Service.GUID, &Service));
    }
  }
}

// ---------------------------------------------------------------------------
// Supported
// ---------------------------------------------------------------------------

TEST_F(LifecycleTest, SupportedTakesPortsWithTcpAndTheDhcpTheirSettingsNeed) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &WithTcp = AddNic(kFirstMac);
  platform::Nic &WithoutTcp = AddNic(kSecondMac, false);
  const std::vector<UINT8> MacOnly = PathOf({{MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37}});
  const std::vector<UINT8> WithIscsi = PathOf(
      {{MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37}, {MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, 20}});
  // A node whose length would never let a walk end.
  const std::vector<UINT8> Broken = {MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, 2, 0};
  const std::vector<UINT8> OneByte = {1};

  struct CASE {
    const char *Name;
    platform::Nic *Port;
    const std::vector<UINT8> *Remaining;
    // What is stored for the port: nothing, one byte, or settings (enabled, DHCP).
    enum { NONE, ONE_BYTE, SETTINGS } Stored;
    UINT8 Enabled, Dhcp;
    bool DhcpService;
    EFI_STATUS Expected;
  };
  const CASE Cases[] = {
      {"no TCP4 service binding", &WithoutTcp, nullptr, CASE::NONE, 0, 0, false, EFI_UNSUPPORTED},
      {"no remaining path", &WithTcp, nullptr, CASE::NONE, 0, 0, false, EFI_SUCCESS},
      {"a remaining path without an iSCSI node", &WithTcp, &MacOnly, CASE::NONE, 0, 0, false,
       EFI_UNSUPPORTED},
      {"an iSCSI node after another node", &WithTcp, &WithIscsi, CASE::NONE, 0, 0, false,
       EFI_SUCCESS},
      {"a malformed remaining path", &WithTcp, &Broken, CASE::NONE, 0, 0, false, EFI_UNSUPPORTED},
      {"DHCP settings without a DHCP4 service", &WithTcp, nullptr, CASE::SETTINGS, 1, 1, false,
       EFI_UNSUPPORTED},
      {"DHCP settings with a DHCP4 service", &WithTcp, nullptr, CASE::SETTINGS, 1, 1, true,
       EFI_SUCCESS},
      {"disabled settings that name DHCP", &WithTcp, nullptr, CASE::SETTINGS, 0, 1, false,
       EFI_SUCCESS},
      {"static settings", &WithTcp, nullptr, CASE::SETTINGS, 1, 0, false, EFI_SUCCESS},
      {"a settings record too short to say", &WithTcp, nullptr, CASE::ONE_BYTE, 0, 0, false,
       EFI_SUCCESS},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::u16string Name = MacText(kFirstMac);
    Fw.Variables().Remove(Name, ISCSI_SESSION_SETTINGS_GUID);
    if (Case.Stored == CASE::SETTINGS) {
      StorePort(WithTcp, Settings(Case.Enabled, Case.Dhcp));
    } else if (Case.Stored == CASE::ONE_BYTE) {
      Fw.Variables().Set(Name, ISCSI_SESSION_SETTINGS_GUID, ISCSI_VARIABLE_ATTRIBUTES, OneByte);
    }
    if (Case.DhcpService && DhcpServices.empty()) {
      AddDhcp(WithTcp);
    } else if (!Case.DhcpService) {
      DhcpServices.clear();
    }
    auto *Remaining = Case.Remaining == nullptr ? nullptr
                                                : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(
                                                      const_cast<UINT8 *>(Case.Remaining->data()));
    EXPECT_STATUS(Case.Expected, Binding()->Supported(Binding(), Case.Port->Handle(), Remaining));
  }
}

// ---------------------------------------------------------------------------
// A port that cannot log in stays started
// ---------------------------------------------------------------------------

TEST_F(LifecycleTest, APortThatCannotLogInStaysStartedUntilItsStop) {
  struct CASE {
    const char *Name;
    bool InitiatorName;
    enum { NONE, SETTINGS_ONLY, DISABLED, OVERSIZED, SHORT_SETTINGS, SHORT_CHAP, BOTH } Stored;
    EFI_STATUS Expected;
    bool SettingsRead;  // the session holds the stored settings
  };
  const CASE Cases[] = {
      {"nothing stored", true, CASE::NONE, EFI_NOT_FOUND, false},
      {"no initiator name", false, CASE::BOTH, EFI_NOT_FOUND, false},
      // A disabled record is not the session's: nothing of it is used.
      {"disabled settings", true, CASE::DISABLED, EFI_NOT_STARTED, false},
      {"settings without CHAP settings", true, CASE::SETTINGS_ONLY, EFI_NOT_FOUND, true},
      {"a settings record longer than the record", true, CASE::OVERSIZED, EFI_BUFFER_TOO_SMALL,
       false},
      // Set by hand, short: the rest is not taken from whatever the buffer held.
      {"a settings record shorter than the record", true, CASE::SHORT_SETTINGS, EFI_BAD_BUFFER_SIZE,
       false},
      {"a CHAP record shorter than the record", true, CASE::SHORT_CHAP, EFI_BAD_BUFFER_SIZE, true},
  };
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &Port = AddNic();
  const std::u16string Name = MacText(kFirstMac);
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Fw.Variables().Clear();
    if (Case.InitiatorName) {
      StoreInitiatorName();
    }
    switch (Case.Stored) {
      case CASE::NONE:
        break;
      case CASE::SETTINGS_ONLY: {
        ISCSI_SESSION_SETTINGS S = Settings(1, 0);
        Fw.Variables().Set(Name, ISCSI_SESSION_SETTINGS_GUID, ISCSI_VARIABLE_ATTRIBUTES, &S,
                           sizeof(S));
        break;
      }
      case CASE::DISABLED:
        StorePort(Port, Settings(0, 0));
        break;
      case CASE::OVERSIZED:
        StorePort(Port, Settings(1, 0));
        Fw.Variables().Set(Name, ISCSI_SESSION_SETTINGS_GUID, ISCSI_VARIABLE_ATTRIBUTES,
                           std::vector<UINT8>(sizeof(ISCSI_SESSION_SETTINGS) + 1, 0));
        break;
      case CASE::SHORT_SETTINGS: {
        StorePort(Port, Settings(1, 0));
        ISCSI_SESSION_SETTINGS S = Settings(1, 0);
        Fw.Variables().Set(Name, ISCSI_SESSION_SETTINGS_GUID, ISCSI_VARIABLE_ATTRIBUTES, &S,
                           sizeof(S) - 1);
        break;
      }
      case CASE::SHORT_CHAP:
        StorePort(Port, Settings(1, 0));
        Fw.Variables().Set(Name, ISCSI_CHAP_STORE_GUID, ISCSI_VARIABLE_ATTRIBUTES,
                           std::vector<UINT8>(sizeof(ISCSI_CHAP_SETTINGS) - 1, 0));
        break;
      case CASE::BOTH:
        StorePort(Port, Settings(1, 0));
        break;
    }
    // Start as the firmware calls it, for its status.
    ASSERT_STATUS(EFI_SUCCESS, Binding()->Supported(Binding(), Port.Handle(), nullptr));
    EXPECT_STATUS(Case.Expected, Binding()->Start(Binding(), Port.Handle(), nullptr));

    // Listed: identifier, the TCP4 child held by the driver, a pass-thru
    // instance without a device path, and no connection.
    EXPECT_TRUE(Started(Port));
    EXPECT_STATUS(EFI_ALREADY_STARTED, Binding()->Supported(Binding(), Port.Handle(), nullptr));
    EFI_HANDLE Child = DriverTcpChild(Port);
    ASSERT_NE(Child, nullptr);
    ASSERT_EQ(Port.Tcp4()->Children().size(), 1u);
    std::vector<EFI_HANDLE> PassThruHandles = Fw.HandlesWith(EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID);
    ASSERT_EQ(PassThruHandles.size(), 1u);
    EXPECT_EQ(Fw.Protocol(PassThruHandles[0], EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
    auto *PassThruProtocol = Fw.Protocol<EFI_EXT_SCSI_PASS_THRU_PROTOCOL>(PassThruHandles[0]);
    ASSERT_NE(PassThruProtocol, nullptr);
    ASSERT_NE(PassThruProtocol->Mode, nullptr);
    EXPECT_EQ(PassThruProtocol->Mode->AdapterId, 2u);
    EXPECT_EQ(PassThruProtocol->Mode->Attributes, 3u);
    EXPECT_EQ(PassThruProtocol->Mode->IoAlign, 4u);
    // A session that never logged in fails commands without trying a login.
    if (Case.SettingsRead) {
      ScsiDisk Lun1(PassThruProtocol, LunOf(Settings(1, 0)));
      EXPECT_STATUS(EFI_DEVICE_ERROR, Lun1.TestUnitReady().Status);
      EXPECT_EQ(Port.Tcp4()->Children().size(), 1u) << "a command started a login";
    } else if (Case.Stored == CASE::DISABLED) {
      ScsiDisk Lun1(PassThruProtocol, LunOf(Settings(0, 0)));
      EXPECT_STATUS(EFI_INVALID_PARAMETER, Lun1.TestUnitReady().Status)
          << "the disabled record's LUN became the session's";
    }

    // The firmware's disconnect of the child reaches both Stop calls; nothing
    // of the port is left.
    EXPECT_STATUS(EFI_SUCCESS, Bs()->DisconnectController(Child, nullptr, nullptr));
    EXPECT_FALSE(Started(Port));
    EXPECT_EQ(PassThruHandleCount(), 0u);
    EXPECT_TRUE(Port.Tcp4()->Children().empty());
    EXPECT_EQ(Leaks(), "");
    EXPECT_STATUS(EFI_SUCCESS, Binding()->Supported(Binding(), Port.Handle(), nullptr));
  }
}

TEST_F(LifecycleTest, AVlanPortReadsTheSettingsNamedWithItsVlan) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &Port = AddNic();
  EFI_HANDLE Vlan = Port.AddVlan(100);
  platform::Tcp4Service VlanTcp(Fw, Vlan);
  StoreInitiatorName();
  // The port itself is configured; its VLAN 100 is configured but disabled.
  StorePort(Port, Settings(1, 0));
  StorePort(Port, Settings(0, 0), ChapSettings(), 100);
  EXPECT_STATUS(EFI_NOT_STARTED, Binding()->Start(Binding(), Vlan, nullptr));
  ASSERT_EQ(VlanTcp.Children().size(), 1u);
  EXPECT_STATUS(EFI_SUCCESS,
                Bs()->DisconnectController(VlanTcp.Children()[0]->Handle(), nullptr, nullptr));
  EXPECT_TRUE(VlanTcp.Children().empty());
  EXPECT_EQ(Fw.Protocol(Vlan, ISCSI_DRIVER_ID_GUID), nullptr);
}

// The first VLAN takes the port's untagged services, and the initiator on the port with
// them; the VLAN is a port of its own; the last VLAN gone, the port is served again.
TEST_F(LifecycleTest, APortThatGetsAVlanIsStoppedUntilItsLastVlanGoes) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &Port = AddNic();
  StoreInitiatorName();
  (void)Connect(Port);
  ASSERT_TRUE(Started(Port));
  size_t PortLive = Fw.Memory().LiveAllocations(Image).size();

  EFI_VLAN_CONFIG_PROTOCOL *Vlan = Port.Vlans()->Protocol();
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 100, 0));
  EXPECT_FALSE(Started(Port));
  EXPECT_EQ(PassThruHandleCount(), 0u);
  EXPECT_EQ(Leaks(), "");
  EFI_HANDLE Child = Port.Vlans()->Handle(100);
  (void)Bs()->ConnectController(Child, nullptr, nullptr, TRUE);
  EXPECT_NE(Fw.Protocol(Child, ISCSI_DRIVER_ID_GUID), nullptr);
  EXPECT_EQ(Port.Vlans()->Tcp4(100)->Children().size(), 1u);

  ASSERT_STATUS(EFI_SUCCESS, Vlan->Remove(Vlan, 100));
  EXPECT_EQ(PassThruHandleCount(), 0u);
  EXPECT_EQ(Leaks(), "");
  (void)Connect(Port);
  EXPECT_TRUE(Started(Port));
  ASSERT_NE(Port.Tcp4(), nullptr);
  EXPECT_EQ(Port.Tcp4()->Children().size(), 1u);
  EXPECT_EQ(Fw.Memory().LiveAllocations(Image).size(), PortLive);
}

TEST_F(LifecycleTest, ConnectingEveryHandleStartsOnlyThePortsWithTcp) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &First = AddNic(kFirstMac);
  platform::Nic &Second = AddNic(kSecondMac, false);
  StoreInitiatorName();
  Fw.ConnectAll();
  EXPECT_TRUE(Started(First));
  EXPECT_FALSE(Started(Second));
  // A second connect finds the port started and leaves it alone.
  EXPECT_STATUS(EFI_NOT_FOUND, Connect(First));
  EXPECT_EQ(First.Tcp4()->Children().size(), 1u);
  EXPECT_EQ(PassThruHandleCount(), 1u);
}

// ---------------------------------------------------------------------------
// Unload and the end of boot services
// ---------------------------------------------------------------------------

TEST_F(LifecycleTest, UnloadStopsEveryPortAndTakesEverythingAway) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &First = AddNic(kFirstMac);
  platform::Nic &Second = AddNic(kSecondMac);
  AddNic({0x00, 0x11, 0x22, 0x33, 0x44, 0xCC}, false);
  StoreInitiatorName();
  StorePort(Second, Settings(0, 0));
  EXPECT_STATUS(EFI_NOT_FOUND, Connect(First));
  EXPECT_STATUS(EFI_NOT_FOUND, Connect(Second));
  ASSERT_TRUE(Started(First) && Started(Second));

  EXPECT_STATUS(EFI_SUCCESS, UnloadDriver());
  ExpectNothingInstalled();
  EXPECT_TRUE(First.Tcp4()->Children().empty());
  EXPECT_TRUE(Second.Tcp4()->Children().empty());
  EXPECT_EQ(Leaks(), "");
}

TEST_F(LifecycleTest, TheEndOfBootServicesFindsNothingToAbortOnAnUnconfiguredPort) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &Port = AddNic();
  StoreInitiatorName();
  EXPECT_STATUS(EFI_NOT_FOUND, Connect(Port));
  EXPECT_STATUS(EFI_SUCCESS, Fw.ExitBootServices());
  EXPECT_EQ(FaultText(), "");
}

// ---------------------------------------------------------------------------
// The image with its name protocols on
// ---------------------------------------------------------------------------

TEST_F(LifecycleTest, WithTheNameSwitchesOffTheNamesAreInstalledAndTakenAwayAgain) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver("brannocknames"));
  auto *Name = Fw.Protocol<EFI_COMPONENT_NAME_PROTOCOL>(Image);
  auto *Name2 = Fw.Protocol<EFI_COMPONENT_NAME2_PROTOCOL>(Image);
  ASSERT_NE(Name, nullptr);
  ASSERT_NE(Name2, nullptr);
  EXPECT_STREQ(Name->SupportedLanguages, "eng");
  EXPECT_STREQ(Name2->SupportedLanguages, "en");
  CHAR16 *Text = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Name->GetDriverName(Name, "eng", &Text));
  EXPECT_EQ(platform::Utf8(Text), "iSCSI Driver");
  ASSERT_STATUS(EFI_SUCCESS, Name2->GetDriverName(Name2, "en", &Text));
  EXPECT_EQ(platform::Utf8(Text), "iSCSI Driver");

  // A started port is named through the TCP4 child the driver holds; the
  // port itself is not what the driver manages, and a port that has not logged
  // in has no child to name.
  platform::Nic &Port = AddNic();
  StoreInitiatorName();
  EXPECT_STATUS(EFI_NOT_FOUND, Connect(Port));
  ASSERT_STATUS(EFI_SUCCESS,
                Name->GetControllerName(Name, DriverTcpChild(Port), nullptr, "eng", &Text));
  EXPECT_EQ(platform::Utf8(Text), "iSCSI IPv4 (MacString=00-11-22-33-44-AA)");
  EXPECT_STATUS(EFI_UNSUPPORTED,
                Name2->GetControllerName(Name2, Port.Handle(), nullptr, "en", &Text));
  EXPECT_STATUS(EFI_UNSUPPORTED,
                Name2->GetControllerName(Name2, DriverTcpChild(Port), Image, "en", &Text));

  EXPECT_STATUS(EFI_SUCCESS, UnloadDriver());
  ExpectNothingInstalled();
  EXPECT_EQ(Leaks(), "");
}

TEST_F(LifecycleTest, APortThatGoesAwayUnderAStartedDriverLeavesAFaultNotACrash) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &Port = AddNic();
  StoreInitiatorName();
  StorePort(Port, Settings(0, 0));
  ASSERT_STATUS(EFI_SUCCESS, Binding()->Supported(Binding(), Port.Handle(), nullptr));
  EXPECT_STATUS(EFI_NOT_STARTED, Binding()->Start(Binding(), Port.Handle(), nullptr));
  ASSERT_TRUE(Started(Port));
  ASSERT_EQ(Port.Tcp4()->Children().size(), 1u);

  Nics.clear();  // the driver still holds its TCP4 child
  EXPECT_NE(FaultText().find("TCP4"), std::string::npos) << FaultText();
  Fw.ClearFaults();
  EXPECT_TRUE(Fw.HandlesWith(EFI_TCP4_PROTOCOL_GUID).empty());
}

}  // namespace
}  // namespace brannock_test
