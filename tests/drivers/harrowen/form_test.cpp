// The "IPv4 Network Configuration" form through the platform's setup browser, as a user
// answers it: what it shows of the interface, enabling it with DHCP, a static address,
// mask and gateway with each message a wrong answer brings up, saving and leaving, the
// consumer restarting with what was saved, taking the configuration away, and the form
// of a VLAN interface.
#include <cstring>

#include "drivers/harrowen/form.h"
#include "platform/browser.h"
#include "tests/drivers/harrowen/harrowen_fixture.h"

namespace harrowen_test {
namespace {

// Drives the form as a user would: the test toggles, types and selects through Browser, the
// driver's callbacks judge the answers, and the results are read from the stored record and from
// the consumer. Pop-ups block until a key arrives, so SetUp installs a handler that notes what was
// drawn and presses Enter. It is in place before the interface is connected. StartStack is
// optional and gives the interface a static configuration to begin with.
class FormTest : public HarrowenTest {
 protected:
  void SetUp() override {
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
    Port = &AddNic();
    Dhcp = &AddDhcp(*Port);
    // A pop-up waits for a key: the screen it drew is kept, and the key given.
    Fw.Console().In().OnKeyWanted([this] {
      // The message's row is found by how its text ends: several messages end in "!", the one
      // about the gateway in "subnet.". If neither is on the screen, the whole screen is kept, so
      // that a failing test can show it.
      auto At = Fw.Console().Out().Find("!");
      if (At == std::nullopt) {
        At = Fw.Console().Out().Find("subnet.");
      }
      Popups.push_back(At ? Fw.Console().Out().Row(At->second) : Fw.Console().Out().Screen());
      if (At) {
        PopupAttributes.push_back(Fw.Console().Out().Cell(At->first, At->second).Attribute);
      }
      // Without this key the pop-up would go on waiting and the call that raised it would not
      // return.
      Fw.Console().In().PushKey(0, u'\r');
    });
    ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
  }

  // The IPv4 stack on the port, configured from a static record.
  void StartStack() {
    // Stored before Begin, so the stack is configured from the record and the DHCP service is not
    // needed.
    StoreRecordVariable(kFirstMac, StaticRecord(kFirstMac, "10.0.0.5", "255.0.0.0", "10.0.0.1"));
    Stack = &Consumer(Port->Handle());
    ASSERT_STATUS(EFI_SUCCESS, Stack->Begin());
    ASSERT_TRUE(Stack->WaitConfigured(kSecond));
    ASSERT_EQ(Stack->Current()->Describe(), "10.0.0.5/255.0.0.0 via 10.0.0.1");
  }

  // The form set of the port (or of another interface), opened.
  void OpenForm(EFI_HANDLE Interface = nullptr) {
    const EFI_DEVICE_PATH_PROTOCOL *Wanted =
        static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Fw.Protocol(
            Interface != nullptr ? Interface : Port->Handle(), EFI_DEVICE_PATH_PROTOCOL_GUID));
    // Several interfaces can have a form with the same title, so the title does not settle it; the
    // device path of the form's handle does. On success the function returns from within the loop,
    // and reaching the end is a failure.
    for (const platform::BrowserFormSet &Set : Browser.FormSets()) {
      auto *Path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
          Fw.Protocol(Set.DriverHandle, EFI_DEVICE_PATH_PROTOCOL_GUID));
      if (Path != nullptr && Set.Title == "IPv4 Network Configuration" &&
          SamePrefix(Wanted, Path)) {
        ASSERT_STATUS(EFI_SUCCESS, Browser.Open(Set.Handle));
        return;
      }
    }
    FAIL() << "no form for the interface";
  }
  // Whether Path begins with all of Prefix's nodes and has exactly one node more.
  static bool SamePrefix(const EFI_DEVICE_PATH_PROTOCOL *Prefix,
                         const EFI_DEVICE_PATH_PROTOCOL *Path) {
    const auto *A = reinterpret_cast<const UINT8 *>(Prefix);
    const auto *B = reinterpret_cast<const UINT8 *>(Path);
    size_t At = 0;
    // A node starts with its type, its subtype and a length of two bytes, low byte first: 0x14,
    // 0x00 means 20 bytes, header included. The walk goes from node to node until Prefix's end
    // node, 0x7F 0xFF.
    while (!(A[At] == 0x7F && A[At + 1] == 0xFF)) {
      size_t Length = A[At + 2] | (A[At + 3] << 8);
      if (std::memcmp(A + At, B + At, Length) != 0) {
        return false;
      }
      At += Length;
    }
    // At now stands where Path leaves the prefix. That node must be a hardware vendor node, and
    // the one after it the end. A path that goes on with some other node, such as a VLAN's, is
    // turned down, so the port does not match its VLAN's form.
    size_t Next = At + (B[At + 2] | (B[At + 3] << 8));
    return B[At] == HARDWARE_DEVICE_PATH && B[At + 1] == HW_VENDOR_DP && B[Next] == 0x7F;
  }
  std::vector<std::string> Shown() {
    std::vector<std::string> Prompts;
    for (const platform::BrowserStatement &Statement : Browser.Statements()) {
      Prompts.push_back(Statement.Prompt);
    }
    return Prompts;
  }
  // Gives an empty string when there was no pop-up, so that a search for a message fails as a
  // check instead of reading an empty vector.
  std::string LastPopup() { return Popups.empty() ? "" : Popups.back(); }

  platform::Browser Browser{Hii};
  platform::Nic *Port = nullptr;
  platform::Dhcp4Service *Dhcp = nullptr;
  platform::Ip4ConfigConsumer *Stack = nullptr;
  std::vector<std::string> Popups;
  std::vector<UINT8> PopupAttributes;
};

// Works on the answers in the open form and saves nothing. Shown() lists the statements visible at
// the moment, so its changes after a toggle show which questions depend on which answer.
TEST_F(FormTest, TheFormNamesItsInterfaceAndShowsOnlyWhatApplies) {
  bool Found = false;
  for (const platform::BrowserFormSet &Set : Browser.FormSets()) {
    if (Set.Title == "IPv4 Network Configuration") {
      Found = true;
      EXPECT_EQ(Set.Help, "Configure network parameters. (MAC:0011223344AA)");
    }
  }
  ASSERT_TRUE(Found);
  EXPECT_TRUE(Browser.FormSetErrors().empty());
  OpenForm();
  EXPECT_EQ(Shown(), (std::vector<std::string>{"Configured", "", "Save Changes and Exit"}));
  ASSERT_STATUS(EFI_SUCCESS, Browser.Toggle("Configured"));
  EXPECT_EQ(Shown(), (std::vector<std::string>{"Configured", "Enable DHCP", "Local IP Address",
                                               "Local NetMask", "Local Gateway", "",
                                               "Save Changes and Exit"}));
  ASSERT_STATUS(EFI_SUCCESS, Browser.Toggle("Enable DHCP"));
  // With DHCP on, the three address questions go away again, since the answers would come from the
  // server.
  EXPECT_EQ(Shown(),
            (std::vector<std::string>{"Configured", "Enable DHCP", "", "Save Changes and Exit"}));
  auto Address = Browser.Statement("Configured");
  ASSERT_TRUE(Address);
  EXPECT_EQ(Address->Help, "Configured");
}

TEST_F(FormTest, EnablingDhcpAndSavingStoresAKeptRecordAndRestartsTheConsumer) {
  StartStack();
  OpenForm();
  EXPECT_EQ(Browser.Statement("Configured")->Value, "[X]");
  EXPECT_EQ(Browser.Statement("Enable DHCP")->Value, "[ ]");
  EXPECT_EQ(platform::Utf8(Browser.Statement("Local Gateway")->Text), "10.0.0.1");
  ASSERT_STATUS(EFI_SUCCESS, Browser.Toggle("Enable DHCP"));
  // Counted before the save, so that the comparison below shows traffic caused by the save and not
  // by something earlier.
  size_t Discovers = Dhcp->Sent().size();
  ASSERT_STATUS(EFI_SUCCESS, Browser.Select("Save Changes and Exit"));
  EXPECT_EQ(Browser.LastActionRequest(), EFI_BROWSER_ACTION_REQUEST_SUBMIT);
  // The save stored the record at once; the browser's own submit that follows finds the
  // exchange the consumer's restart began with that very record, which it takes as
  // saved: the browser says so and leaves the form.
  EXPECT_EQ(Browser.LastError(), "");
  EXPECT_EQ(Browser.Saves(), 1u);
  EXPECT_FALSE(Browser.IsOpen());
  ASSERT_TRUE(Stack->WaitConfigured(2 * kSecond));
  // At least one, not exactly one: the driver's own save and the browser's submit may both lead to
  // a restart.
  EXPECT_GE(Stack->ReconfigCount(), 1u);
  EXPECT_GT(Dhcp->Sent().size(), Discovers) << "DHCP ran";
  EXPECT_EQ(Stack->Current()->Describe(), "192.168.1.20/255.255.255.0 via 192.168.1.1");
  auto Stored = RecordVariable(kFirstMac);
  ASSERT_TRUE(Stored);
  const auto *Record = reinterpret_cast<const NIC_IP4_RECORD *>(Stored->data());
  EXPECT_EQ(Record->Origin, RECORD_ORIGIN_DHCP);
  EXPECT_TRUE(Record->Keep) << "the DHCP result kept the form's keep";
  // It survives the driver starting again.
  ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port->Handle()));
  ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
  EXPECT_TRUE(RecordVariable(kFirstMac));
  EXPECT_TRUE(Popups.empty());
}

TEST_F(FormTest, AStaticAddressIsCheckedAnswerByAnswerAndAgainWhenSaved) {
  StartStack();
  OpenForm();
  struct STEP {
    const char *Prompt;
    std::u16string Text;
    EFI_STATUS Status;
    const char *Message;  // "" for none
  } Steps[] = {
      {"Local IP Address", u"224.0.0.1", EFI_INVALID_PARAMETER, "Invalid IP address!"},
      {"Local IP Address", u"192.168.1.0", EFI_INVALID_PARAMETER, "Invalid IP address!"},
      {"Local IP Address", u"1.2.3.4.5", EFI_INVALID_PARAMETER, "Invalid IP address!"},
      {"Local IP Address", u"192.168.1.10", EFI_SUCCESS, ""},
      {"Local NetMask", u"255.0.255.0", EFI_INVALID_PARAMETER, "Invalid Subnet Mask!"},
      {"Local NetMask", u"0.0.0.0", EFI_SUCCESS, ""},
      {"Local Gateway", u"224.1.1.1", EFI_INVALID_PARAMETER, "Invalid Gateway!"},
      {"Local Gateway", u"10.0.0.1", EFI_SUCCESS, ""},
  };
  for (const STEP &Step : Steps) {
    SCOPED_TRACE(std::string(Step.Prompt) + " " + platform::Utf8(Step.Text));
    size_t Before = Popups.size();
    EXPECT_STATUS(Step.Status, Browser.Type(Step.Prompt, Step.Text));
    if (*Step.Message != 0) {
      // Exactly one new pop-up is expected for a refused answer, and none for an accepted one.
      ASSERT_EQ(Popups.size(), Before + 1);
      EXPECT_NE(LastPopup().find(Step.Message), std::string::npos) << LastPopup();
      EXPECT_EQ(PopupAttributes.back(), 0x17);
    } else {
      EXPECT_EQ(Popups.size(), Before);
    }
  }
  // Saving checks the whole: the mask first, then the gateway against the subnet.
  ASSERT_STATUS(EFI_INVALID_PARAMETER, Browser.Select("Save Changes and Exit"));
  EXPECT_NE(LastPopup().find("Invalid Subnet Mask!"), std::string::npos) << LastPopup();
  ASSERT_STATUS(EFI_SUCCESS, Browser.Type("Local NetMask", u"255.255.255.0"));
  ASSERT_STATUS(EFI_INVALID_PARAMETER, Browser.Select("Save Changes and Exit"));
  EXPECT_NE(LastPopup().find("Local IP and Gateway are not in the same subnet."), std::string::npos)
      << LastPopup();
  // Two refused saves have gone by, and the variable still holds the record that StartStack wrote.
  EXPECT_EQ(RecordVariable(kFirstMac), StaticRecord(kFirstMac, "10.0.0.5", "255.0.0.0", "10.0.0.1"))
      << "nothing stored from refused answers";

  ASSERT_STATUS(EFI_SUCCESS, Browser.Type("Local Gateway", u"192.168.1.1"));
  size_t Told = Stack->ReconfigCount();
  ASSERT_STATUS(EFI_SUCCESS, Browser.Select("Save Changes and Exit"));
  EXPECT_GT(Stack->ReconfigCount(), Told);
  ASSERT_TRUE(Stack->WaitConfigured(kSecond));
  EXPECT_EQ(Stack->Current()->Describe(), "192.168.1.10/255.255.255.0 via 192.168.1.1");
  EXPECT_EQ(RecordVariable(kFirstMac),
            StaticRecord(kFirstMac, "192.168.1.10", "255.255.255.0", "192.168.1.1"));

  // Opened again, the form shows what was saved.
  Browser.Close();
  OpenForm();
  auto Address = Browser.Statement("Local IP Address");
  ASSERT_TRUE(Address);
  EXPECT_EQ(platform::Utf8(Address->Text), "192.168.1.10");
  EXPECT_EQ(Browser.Statement("Configured")->Value, "[X]");
  EXPECT_EQ(Browser.Statement("Enable DHCP")->Value, "[ ]");
}

TEST_F(FormTest, ClearingConfiguredTakesTheRecordAwayAndTheNextStartDoesNothing) {
  StartStack();
  OpenForm();
  EXPECT_EQ(Browser.Statement("Configured")->Value, "[X]");
  ASSERT_STATUS(EFI_SUCCESS, Browser.Toggle("Configured"));
  // Both counts are taken just before the save. If they are unchanged three seconds later, the
  // restart neither reported a configuration nor sent a DHCP packet.
  size_t Done = Stack->DoneCount();
  size_t Sent = Dhcp->Sent().size();
  ASSERT_STATUS(EFI_SUCCESS, Browser.Select("Save Changes and Exit"));
  EXPECT_FALSE(RecordVariable(kFirstMac));
  EXPECT_GE(Stack->ReconfigCount(), 1u);
  Fw.Clock().Advance(3 * kSecond);
  EXPECT_EQ(Stack->DoneCount(), Done) << "the restart did nothing";
  EXPECT_EQ(Dhcp->Sent().size(), Sent);
  // The start after that asks DHCP again.
  (void)Stack->End();
  // The cleared record holds the interface back for that one restart. A Begin by the consumer
  // after it falls back to DHCP.
  ASSERT_STATUS(EFI_SUCCESS, Stack->Begin());
  ASSERT_TRUE(Stack->WaitConfigured(2 * kSecond));
  EXPECT_EQ(Stack->Current()->Describe(), "192.168.1.20/255.255.255.0 via 192.168.1.1");
}

TEST_F(FormTest, ClearingConfiguredOnADhcpInterfaceEndsItsLinkWatch) {
  Stack = &Consumer(Port->Handle());
  ASSERT_STATUS(EFI_SUCCESS, Stack->Begin());
  ASSERT_TRUE(Stack->WaitConfigured(2 * kSecond));
  ASSERT_EQ(Stack->Current()->Describe(), "192.168.1.20/255.255.255.0 via 192.168.1.1");
  // Makes sure that a timer is pending beforehand; otherwise its absence after the save would say
  // nothing.
  ASSERT_TRUE(Fw.Clock().NextTimer()) << "the link of a DHCP interface is watched";
  OpenForm();
  ASSERT_STATUS(EFI_SUCCESS, Browser.Toggle("Configured"));
  ASSERT_STATUS(EFI_SUCCESS, Browser.Select("Save Changes and Exit"));
  ASSERT_FALSE(RecordVariable(kFirstMac));
  // Asks for any timer in the firmware, not one of the driver's in particular, so with the
  // interface idle none at all may be pending.
  EXPECT_FALSE(Fw.Clock().NextTimer()) << "the link is still watched";

  size_t Sent = Dhcp->Sent().size();
  // Takes the link away and brings it back, the change a surviving watch would answer with a new
  // exchange. Neither a record nor a packet may come of it.
  Port->SetMediaPresent(false);
  Fw.Clock().Advance(2 * kSecond);
  Port->SetMediaPresent(true);
  Fw.Clock().Advance(3 * kSecond);
  EXPECT_FALSE(RecordVariable(kFirstMac)) << "the interface the user disabled was configured";
  EXPECT_EQ(Dhcp->Sent().size(), Sent);
}

TEST_F(FormTest, AVlanInterfaceSavesUnderANameEndingInItsVlanId) {
  EFI_HANDLE Vlan = Port->AddVlan(0x64);
  ASSERT_STATUS(EFI_SUCCESS, Connect(Vlan));
  // The VLAN's own handle is passed, since without an argument the port's form would be opened.
  OpenForm(Vlan);
  ASSERT_STATUS(EFI_SUCCESS, Browser.Toggle("Configured"));
  ASSERT_STATUS(EFI_SUCCESS, Browser.Type("Local IP Address", u"172.16.0.9"));
  ASSERT_STATUS(EFI_SUCCESS, Browser.Type("Local NetMask", u"255.255.0.0"));
  ASSERT_STATUS(EFI_SUCCESS, Browser.Type("Local Gateway", u"0.0.0.0"));
  ASSERT_STATUS(EFI_SUCCESS, Browser.Select("Save Changes and Exit"));
  EXPECT_EQ(RecordName(kFirstMac, 0x64), u"0011223344AA\\0064");
  EXPECT_EQ(RecordVariable(kFirstMac, 0x64),
            StaticRecord(kFirstMac, "172.16.0.9", "255.255.0.0", "0.0.0.0"));
  // The two records share the hardware address; had the id been left out of the name, the save
  // would have landed here.
  EXPECT_FALSE(RecordVariable(kFirstMac)) << "the port's own record is another";
  platform::Ip4ConfigConsumer &Tagged = Consumer(Vlan);
  ASSERT_STATUS(EFI_SUCCESS, Tagged.Begin());
  EXPECT_EQ(Tagged.Current()->Describe(), "172.16.0.9/255.255.0.0");
}

}  // namespace
}  // namespace harrowen_test
