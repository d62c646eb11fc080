// Pellimore's binding in the host platform: which controllers it takes, what Start
// leaves on a port (the instance, the form's child handle and packages, the title),
// every way the form and the instance go again (Stop with the form's child, Stop
// without children, unloading while started, a form that cannot be taken down at
// first), and the configuration access members the routing service calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/drivers/interface_holder.h"
#include "tests/drivers/pellimore/pellimore_fixture.h"
#include "uefi/device_path.h"

namespace pellimore_test {
namespace {

// Copies the whole path, its end node included, by walking from node to node. The path must not be
// null and must hold an end node, since that is what stops the loop; a node of length zero would
// keep it on the same spot for good.
std::vector<UINT8> PathBytes(const void *Path) {
  auto *Node = static_cast<const UINT8 *>(Path);
  std::vector<UINT8> Bytes;
  for (;;) {
    // The length is little-endian in bytes 2 and 3 and counts the four header bytes too, so a node
    // of 20 bytes stores 0x14, 0x00 and the next one starts 20 bytes on.
    UINTN Length = Node[2] | (Node[3] << 8);
    Bytes.insert(Bytes.end(), Node, Node + Length);
    if (Node[0] == END_DEVICE_PATH_TYPE) {
      return Bytes;
    }
    Node += Length;
  }
}

// The driver is loaded but no port exists yet, so each test decides which ports there are and when
// they are connected.
class BindingTest : public PellimoreTest {
 protected:
  void SetUp() override { ASSERT_STATUS(EFI_SUCCESS, LoadDriver()); }

  // Everything the driver had on the port is gone again.
  void ExpectReleased(platform::Nic &Port) {
    EXPECT_EQ(Instance(Port), nullptr);
    EXPECT_EQ(HiiChild(Port), nullptr);
    // The package lists are counted over the whole database, not for this port, so the helper
    // holds only once no other port has a form up.
    EXPECT_TRUE(Hii.PackageLists().empty());
    EXPECT_TRUE(Fw.OpenInfo(Port.Handle(), EFI_VLAN_CONFIG_PROTOCOL_GUID).empty());
    EXPECT_TRUE(Fw.HandlesWith(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).empty());
    EXPECT_EQ(Leaks(), "");
  }
};

TEST_F(BindingTest, TheEntryInstallsOnlyTheBindingAndKeepsNothing) {
  // A firmware whose controllers offer no VLAN configuration, as U-Boot's.
  platform::NicOptions Plain;
  // Without VLAN configuration there is nothing for the driver to start on, so after connecting
  // everything the image's record still shows what the entry point alone installed.
  Plain.VlanConfig = false;
  AddNic(kPortMac, Plain);
  Fw.ConnectAll();
  const platform::ImageRecord *Record = Fw.Image(Image);
  ASSERT_NE(Record, nullptr);
  ASSERT_EQ(Record->Installed.size(), 1u);
  EXPECT_EQ(Record->Installed[0].Handle, Image);
  EXPECT_TRUE(platform::SameGuid(Record->Installed[0].Guid, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  EXPECT_EQ(Leaks(), "");
  EXPECT_TRUE(Hii.PackageLists().empty());
}

TEST_F(BindingTest, StartPublishesTheFormOnAChildOfThePort) {
  platform::Nic &Port = AddNic();
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  VLAN_CONFIG_INSTANCE *Started = Instance(Port);
  ASSERT_NE(Started, nullptr);
  EXPECT_EQ(Started->Signature, VLAN_CONFIG_INSTANCE_SIGNATURE);
  EXPECT_EQ(Started->Controller, Port.Handle());
  // The instance works with the very interface installed on the port, so the pointers are compared
  // and not the contents.
  EXPECT_EQ(Started->Vlan, Port.Vlans()->Protocol());

  EFI_HANDLE Child = HiiChild(Port);
  ASSERT_NE(Child, nullptr);
  EXPECT_EQ(Access(Port), &Started->ConfigAccess);
  std::vector<UINT8> Parent = PathBytes(Port.DevicePath());
  std::vector<UINT8> Path = PathBytes(Fw.Protocol(Child, EFI_DEVICE_PATH_PROTOCOL_GUID));
  // The child's path is the port's with one vendor node put in before the end node: 4 header bytes
  // and a 16-byte GUID make 20. With a port path of 50 bytes the child's has 70, the vendor node
  // starts at 46 and the end node at 66.
  ASSERT_EQ(Path.size(), Parent.size() + 20);
  EXPECT_EQ(std::memcmp(Path.data(), Parent.data(), Parent.size() - 4), 0);
  const UINT8 *Vendor = &Path[Parent.size() - 4];
  EXPECT_EQ(Vendor[0], HARDWARE_DEVICE_PATH);
  EXPECT_EQ(Vendor[1], HW_VENDOR_DP);
  EXPECT_EQ(Vendor[2], 20);
  EXPECT_EQ(std::memcmp(Vendor + 4, &VLAN_CONFIG_FORMSET_GUID, 16), 0);

  ASSERT_NE(HiiHandle(Port), nullptr);
  EXPECT_EQ(FormString(Port, 2), "VLAN Configuration");
  EXPECT_EQ(FormString(Port, 3), "VLAN Configuration (MAC:0011223344AA)");
  EXPECT_EQ(FormString(Port, 5), "VLAN Configuration (MAC:0011223344AA)");
  EXPECT_EQ(FormString(Port, 4), "VLAN Configuration") << "the other strings stay as declared";

  // Calling Start directly goes past the check that Supported would make, so Start itself has to
  // notice the instance. The count that follows shows that the refused call added no second form.
  EXPECT_STATUS(EFI_ALREADY_STARTED, Binding()->Start(Binding(), Port.Handle(), nullptr));
  EXPECT_EQ(Hii.PackageLists().size(), 1u);
}

TEST_F(BindingTest, OnlyControllersWithVlanConfigurationAreTaken) {
  platform::NicOptions Plain;
  Plain.VlanConfig = false;
  platform::Nic &Port = AddNic(kPortMac, Plain);
  (void)Connect(Port);
  // Supported is asked directly, because the connect before it does not tell which driver declined
  // the port.
  EXPECT_STATUS(EFI_UNSUPPORTED, Binding()->Supported(Binding(), Port.Handle(), nullptr));
  EXPECT_EQ(Instance(Port), nullptr);
  EXPECT_TRUE(Hii.PackageLists().empty());

  // A VLAN child is a port without VLANs of its own.
  platform::Nic &Tagged = AddNic({0x02, 0, 0, 0, 0, 9});
  auto *Vlan = Tagged.Vlans()->Protocol();
  // The VLAN is made before the connect, so its child handle already exists when the check below
  // looks for an instance on it.
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 7, 0));
  ASSERT_STATUS(EFI_SUCCESS, Connect(Tagged));
  EXPECT_NE(Instance(Tagged), nullptr);
  EXPECT_EQ(Fw.Protocol(Tagged.Vlans()->Handle(7), VLAN_FORM_INSTANCE_GUID), nullptr);
  EXPECT_EQ(Hii.PackageLists().size(), 1u);
}

TEST_F(BindingTest, StopTakesTheFormsChildFirstThenTheInstance) {
  platform::Nic &Port = AddNic();
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  EFI_HANDLE Child = HiiChild(Port);
  EFI_HANDLE Other = Port.PciHandle();
  // The valid child comes first in this buffer. A Stop that worked through the list one by one
  // would have taken the form down before reaching the handle it must refuse.
  EFI_HANDLE Two[] = {Child, Other};
  struct CASE {
    const char *What;
    UINTN Count;
    EFI_HANDLE *Children;
  } Refused[] = {
      {"another handle", 1, &Other},
      {"the child and another handle", 2, Two},
      {"no buffer", 1, nullptr},
  };
  for (const CASE &Case : Refused) {
    EXPECT_STATUS(EFI_DEVICE_ERROR,
                  Binding()->Stop(Binding(), Port.Handle(), Case.Count, Case.Children))
        << Case.What;
    // Checked after each refusal, so that the next case starts from a form that is still up and a
    // partial removal is blamed on the right case.
    EXPECT_EQ(HiiChild(Port), Child) << Case.What;
  }
  // This is the order of the UEFI driver model for a driver with child handles: first a Stop that
  // names the children, then one with a count of zero for the controller itself.
  ASSERT_STATUS(EFI_SUCCESS, Binding()->Stop(Binding(), Port.Handle(), 1, &Child));
  EXPECT_FALSE(Fw.IsHandle(Child));
  EXPECT_TRUE(Hii.PackageLists().empty());
  EXPECT_NE(Instance(Port), nullptr) << "the instance stays for the childless Stop";
  ASSERT_STATUS(EFI_SUCCESS, Binding()->Stop(Binding(), Port.Handle(), 0, nullptr));
  ExpectReleased(Port);
  // With the instance gone the port is no longer managed, and Stop has to report that instead of
  // using what was freed.
  EXPECT_STATUS(EFI_UNSUPPORTED, Binding()->Stop(Binding(), Port.Handle(), 0, nullptr));

  // The firmware's disconnect does the same, and the port can be started again.
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  // Naming the image limits the disconnect to this driver, and the null child asks for both steps,
  // children and controller, in one call.
  ASSERT_STATUS(EFI_SUCCESS, Bs()->DisconnectController(Port.Handle(), Image, nullptr));
  ExpectReleased(Port);
}

TEST_F(BindingTest, StopWithoutChildrenTakesAFormStillUpWithIt) {
  platform::Nic &Port = AddNic();
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  // The form's configuration access is a member of the instance, so the form has to come down
  // before the instance is freed, even though no caller has asked for the child first.
  ASSERT_STATUS(EFI_SUCCESS, Binding()->Stop(Binding(), Port.Handle(), 0, nullptr));
  ExpectReleased(Port);
}

TEST_F(BindingTest, UnloadingWhileStartedReleasesEveryPort) {
  platform::Nic &First = AddNic();
  // The address differs from the default port's in its last byte only, which is enough to keep the
  // two ports apart.
  platform::Nic &Second = AddNic({0x00, 0x11, 0x22, 0x33, 0x44, 0xBB});
  ASSERT_STATUS(EFI_SUCCESS, Connect(First));
  ASSERT_STATUS(EFI_SUCCESS, Connect(Second));
  EXPECT_EQ(Hii.PackageLists().size(), 2u);
  // Nothing is disconnected first, so the driver has to find and stop its ports by itself while
  // unloading.
  ASSERT_STATUS(EFI_SUCCESS, UnloadDriver());
  // Both ports must be released before the first of these calls, as the helper also looks for
  // package lists and access protocols anywhere in the firmware.
  ExpectReleased(First);
  ExpectReleased(Second);
  EXPECT_TRUE(Fw.HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID).empty());
}

TEST_F(BindingTest, AFormThatCannotBeTakenDownYetCanBeLater) {
  platform::Nic &Port = AddNic();
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  EFI_HANDLE Child = HiiChild(Port);
  driver_test::InterfaceHolder Holder(Fw, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID);
  ASSERT_STATUS(EFI_SUCCESS, Bs()->ConnectController(Child, nullptr, nullptr, FALSE));
  ASSERT_EQ(Holder.Driver.Opened.count(Child), 1u);

  // Neither the firmware's disconnect nor a childless Stop gets past the form.
  EXPECT_TRUE(EFI_ERROR(Bs()->DisconnectController(Port.Handle(), Image, nullptr)));
  EXPECT_TRUE(EFI_ERROR(Binding()->Stop(Binding(), Port.Handle(), 0, nullptr)));
  EXPECT_EQ(HiiChild(Port), Child) << "the form's child keeps its opening of the port";
  EXPECT_NE(Instance(Port), nullptr);
  EXPECT_EQ(Hii.PackageLists().size(), 1u);
  EXPECT_EQ(FormString(Port, 3), "VLAN Configuration (MAC:0011223344AA)");
  EXPECT_EQ(Access(Port), &Instance(Port)->ConfigAccess);

  Holder.Holding = false;
  ASSERT_STATUS(EFI_SUCCESS, Bs()->DisconnectController(Port.Handle(), Image, nullptr));
  ExpectReleased(Port);
  EXPECT_EQ(FaultText(), "");
}

// ---------------------------------------------------------------------------
// Configuration access
// ---------------------------------------------------------------------------

class AccessTest : public BindingTest {
 protected:
  // The driver has to be loaded before the port is connected, and the access members exist only
  // after that connect.
  void SetUp() override {
    BindingTest::SetUp();
    Port = &AddNic();
    ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
    Members = Access(*Port);
    ASSERT_NE(Members, nullptr);
  }
  // The header of the form's varstore, as the routing service builds it.
  std::u16string Header(const EFI_GUID &Guid, const std::u16string &Name) {
    std::string Text = "GUID=";
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&Guid);
    char Pair[8];
    // The GUID is written byte by byte as it lies in memory, so its first field appears with its
    // bytes reversed: 0x12345678 becomes 78563412.
    for (int Index = 0; Index < 16; Index++) {
      std::snprintf(Pair, sizeof(Pair), "%02x", Bytes[Index]);
      Text += Pair;
    }
    Text += "&NAME=";
    for (char16_t C : Name) {
      // Each character becomes four hex digits with the high byte first, so V is 0056. Together
      // with the terminating null that fits the eight-byte buffer.
      std::snprintf(Pair, sizeof(Pair), "%04x", unsigned(C));
      Text += Pair;
    }
    return platform::Utf16(Text + "&PATH=00");
  }
  platform::Nic *Port = nullptr;
  // Points into the driver's instance, so it is valid only while the port stays started.
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Members = nullptr;
};

TEST_F(AccessTest, ExtractConfigOpensTheFormEmpty) {
  const CHAR16 *Progress = nullptr;
  CHAR16 *Results = nullptr;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Members->ExtractConfig(Members, nullptr, nullptr, &Results));
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                Members->ExtractConfig(Members, nullptr, &Progress, nullptr));
  std::u16string Foreign = Header(EFI_HII_PLATFORM_SETUP_FORMSET_GUID, u"VlanNvData");
  EXPECT_STATUS(EFI_NOT_FOUND,
                Members->ExtractConfig(Members, Foreign.c_str(), &Progress, &Results));
  // Progress at the very start of the request says that none of it was processed.
  EXPECT_EQ(Progress, Foreign.c_str());
  // The reverse of the case before: the right GUID with a foreign name. Both have to match for the
  // request to be taken.
  std::u16string OtherName = Header(VLAN_CONFIG_FORMSET_GUID, u"Other");
  EXPECT_STATUS(EFI_NOT_FOUND,
                Members->ExtractConfig(Members, OtherName.c_str(), &Progress, &Results));

  // All of it: 104 bytes of zeros, whatever VLANs there are.
  auto *Vlan = Port->Vlans()->Protocol();
  // A VLAN is configured first, so that the zeros below show that the answer does not depend on
  // it.
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 5, 2));
  ASSERT_STATUS(EFI_SUCCESS, Members->ExtractConfig(Members, nullptr, &Progress, &Results));
  // A null request has no text to point into, so progress is null as well.
  EXPECT_EQ(Progress, nullptr);
  std::string Text = platform::Utf8(Results);
  size_t Value = Text.find("&VALUE=");
  ASSERT_NE(Value, std::string::npos) << Text;
  // The block is written as two hex digits a byte, so 104 bytes give 208 zeros. The 7 skips the
  // text &VALUE= itself.
  EXPECT_EQ(Text.substr(Value + 7), std::string(2 * sizeof(VLAN_FORM_DATA), '0')) << Text;
  // The result is pool memory that passes to the caller, which is why each successful call here is
  // followed by a free.
  EXPECT_TRUE(Fw.Memory().IsPool(Results));
  (void)Fw.Memory().FreePool(Results);

  // A header alone asks for the whole block too; progress reaches its end.
  std::u16string Own = Header(VLAN_CONFIG_FORMSET_GUID, u"VlanNvData");
  ASSERT_STATUS(EFI_SUCCESS, Members->ExtractConfig(Members, Own.c_str(), &Progress, &Results));
  EXPECT_EQ(Progress, Own.c_str() + Own.size());
  (void)Fw.Memory().FreePool(Results);
}

TEST_F(AccessTest, RouteConfigAcceptsTheFormsVarstoreAndChangesNothing) {
  auto *Vlan = Port->Vlans()->Protocol();
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 5, 2));
  // VLAN 100 with priority 3 entered, the first line marked.
  std::u16string Config =
      Header(VLAN_CONFIG_FORMSET_GUID, u"VlanNvData") + u"&OFFSET=0&WIDTH=0004&VALUE=01030064";
  // The value is one number with the highest offset first: 01 at offset 3 is the mark, 03 at
  // offset 2 the priority, and 0064 at offsets 0 and 1 the ID, 100.
  const CHAR16 *Progress = nullptr;
  EXPECT_STATUS(EFI_SUCCESS, Members->RouteConfig(Members, Config.c_str(), &Progress));
  EXPECT_EQ(Progress, Config.c_str() + Config.size());
  // Success means only that the text was accepted: VLAN 100 was not added, and marking the first
  // line did not remove VLAN 5.
  EXPECT_EQ(ConfiguredVlans(*Port), (VLANS{{5, 2}}));

  std::u16string Foreign = Header(EFI_HII_PLATFORM_SETUP_FORMSET_GUID, u"VlanNvData");
  EXPECT_STATUS(EFI_NOT_FOUND, Members->RouteConfig(Members, Foreign.c_str(), &Progress));
  EXPECT_EQ(Progress, Foreign.c_str());
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Members->RouteConfig(Members, nullptr, &Progress));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Members->RouteConfig(Members, Config.c_str(), nullptr));
}

TEST_F(AccessTest, CallbackIgnoresFormOpenAndCloseAndRefusesOtherActions) {
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_IFR_TYPE_VALUE Value{};
  struct CASE {
    EFI_BROWSER_ACTION Action;
    EFI_STATUS Expected;
  } Cases[] = {
      {EFI_BROWSER_ACTION_FORM_OPEN, EFI_SUCCESS},
      {EFI_BROWSER_ACTION_FORM_CLOSE, EFI_SUCCESS},
      {EFI_BROWSER_ACTION_RETRIEVE, EFI_UNSUPPORTED},
      {EFI_BROWSER_ACTION_SUBMITTED, EFI_UNSUPPORTED},
      {EFI_BROWSER_ACTION_DEFAULT_STANDARD, EFI_UNSUPPORTED},
  };
  for (const CASE &Case : Cases) {
    // The question is the one that adds a VLAN, so the result depends on the action alone, and a
    // callback that ignored the action would show up as a new VLAN.
    EXPECT_STATUS(Case.Expected, Members->Callback(Members, Case.Action, VLAN_QUESTION_ADD,
                                                   EFI_IFR_TYPE_ACTION, &Value, &Request))
        << "action " << Case.Action;
    EXPECT_EQ(Request, EFI_BROWSER_ACTION_REQUEST_NONE);
    EXPECT_TRUE(ConfiguredVlans(*Port).empty());
  }
}

}  // namespace
}  // namespace pellimore_test
