// Brannock's form in the platform's setup browser, used as a person uses it:
// the main form with the initiator name and one reference per started port, a
// port's own values (and a port never saved), what DHCP hides and clears, every
// rejection as its pop-up shows it, Save Changes and its rules, the ISID, the
// CHAP secrets that are never shown, and a port that goes while it is shown.
#include <cstring>
#include <string>
#include <vector>

#include "drivers/brannock/initiator_name.h"
#include "tests/drivers/brannock/config_form_fixture.h"
#include "tests/unit/platform/text_scan.h"

namespace brannock_test {
namespace {

// An address that refuses connections at once: a configured port's login
// fails quickly and the port stays listed.
constexpr const char *kNoTarget = "127.0.0.1";
// The pair goes into the stored settings of the tests that need a configured port. The form shows
// it back as the text "1", so a new value here must be matched by that literal in the second
// port's test.
constexpr UINT16 kNoTargetPort = 1;

// Every test starts with the driver loaded and no port; a test adds the ports it needs through
// StartedPort and then drives the form by its prompts.
class BrowserFormTest : public FormTest {
 protected:
  void SetUp() override {
    // The name is stored before the driver is loaded. Later checks expect the main form to show
    // exactly kInitiatorName, so a test that replaces it must do so through the form.
    StoreInitiatorName();
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  }

  // A started port, with stored settings when given.
  platform::Nic &StartedPort(const MAC &Mac, const ISCSI_SESSION_SETTINGS *Settings = nullptr,
                             const ISCSI_CHAP_SETTINGS &Chap = ChapSettings()) {
    // Settings and secrets are stored before Connect, so they are already there when the driver
    // starts on the port. With Settings null nothing is stored, Chap is ignored, and the port
    // counts as one never saved.
    platform::Nic &Port = AddNic(Mac);
    if (Settings != nullptr) {
      StorePort(Port, *Settings, Chap);
    }
    // Connect returns an error in both uses, with stored settings and without, because no session
    // comes up. The error does not mean that the driver let go of the port, which is why Started
    // is checked apart from it.
    EXPECT_TRUE(EFI_ERROR(Connect(Port))) << "no login was expected";
    EXPECT_TRUE(Started(Port));
    return Port;
  }

  // Fills in an enabled port that Save accepts.
  void FillValidPort() {
    // Toggle flips the box, so a port that is already enabled has to be left alone; toggling it
    // blindly would switch it off and the later save would test something else.
    if (Shown("Enable iSCSI") == "[ ]") {
      ASSERT_STATUS(EFI_SUCCESS, Browser().Toggle("Enable iSCSI"));
    }
    ASSERT_STATUS(EFI_SUCCESS, Browser().Type("Initiator IP Address", u"10.0.0.5"));
    ASSERT_STATUS(EFI_SUCCESS, Browser().Type("Initiator Subnet Mask", u"255.255.255.0"));
    ASSERT_STATUS(EFI_SUCCESS, Browser().Type("Target Name", u"iqn.2024-01.test:disk"));
    ASSERT_STATUS(EFI_SUCCESS, Browser().Type("Target IP Address", u"10.0.0.1"));
  }

  // An empty result stands for a save without a pop-up, which is how the tests recognise an
  // accepted one. Status is optional and receives what the browser returned for the selection.
  std::string SaveAndReadPopUp(EFI_STATUS *Status = nullptr) {
    return SelectAndReadPopUp("Save Changes", Status);
  }
};

// ---------------------------------------------------------------------------
// The main form
// ---------------------------------------------------------------------------

TEST_F(BrowserFormTest, MainFormListsTheInitiatorNameAndEveryStartedPort) {
  platform::Nic &First = StartedPort(kFirstMac);
  StartedPort(kSecondMac);
  std::vector<platform::BrowserFormSet> Sets = Browser().FormSets();
  // The error list is read only when the assertion fails, and front() only when the list has an
  // entry, so a failure without a recorded error still prints instead of reading an empty vector.
  ASSERT_EQ(Sets.size(), 1u) << (Browser().FormSetErrors().empty()
                                     ? std::string()
                                     : Browser().FormSetErrors().front());
  EXPECT_EQ(Sets[0].Title, "iSCSI Configuration");
  EXPECT_EQ(Sets[0].Help, "Configure the iSCSI parameters.");

  ASSERT_STATUS(EFI_SUCCESS, Browser().Open(kFormSetTitle));
  EXPECT_EQ(Browser().Title(), "iSCSI Configuration");
  EXPECT_EQ(Shown("iSCSI Initiator Name"), kInitiatorName);
  std::vector<std::string> Ports;
  // Only the references are collected, and the whole list is compared afterwards. An extra
  // reference, a missing one or a changed order therefore fails, which separate lookups by prompt
  // would not notice.
  for (const platform::BrowserStatement &S : Browser().Statements()) {
    if (S.Kind == platform::StatementKind::Reference) {
      Ports.push_back(S.Prompt + " | " + S.Help);
    }
  }
  EXPECT_EQ(Ports,
            (std::vector<std::string>{
                "Port 00-11-22-33-44-AA | Set the iSCSI parameters on port 00-11-22-33-44-AA",
                "Port 00-11-22-33-44-BB | Set the iSCSI parameters on port 00-11-22-33-44-BB",
            }));

  // A stopped port goes from the list.
  Browser().Close();
  // The form is closed before the stop and opened again after it, so this looks at a newly opened
  // list. A stop under an open form has its own test at the end.
  ASSERT_STATUS(EFI_SUCCESS, Disconnect(First));
  ASSERT_STATUS(EFI_SUCCESS, Browser().Open(kFormSetTitle));
  EXPECT_FALSE(Visible("Port 00-11-22-33-44-AA"));
  EXPECT_TRUE(Visible("Port 00-11-22-33-44-BB"));
}

TEST_F(BrowserFormTest, InitiatorNameIsStoredAsSoonAsItIsTyped) {
  ASSERT_STATUS(EFI_SUCCESS, Browser().Open(kFormSetTitle));
  // The typed name has capitals and the stored one has none, so the driver lowers the case on the
  // way. No save follows: the variable must already hold the name when Type returns.
  EXPECT_STATUS(EFI_SUCCESS, Browser().Type("iSCSI Initiator Name", u"IQN.2024-01.Test:Renamed"));
  auto Stored =
      Fw.Variables().Get(ISCSI_INITIATOR_NAME_VARIABLE, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID);
  ASSERT_TRUE(Stored);
  // The variable holds the terminating zero as well: 24 characters and one more byte. It is
  // appended separately because a string built from a literal ends before its zero.
  EXPECT_EQ(std::string(Stored->Data.begin(), Stored->Data.end()),
            std::string("iqn.2024-01.test:renamed") + '\0');
  EXPECT_TRUE(PopUps.empty());
}

// ---------------------------------------------------------------------------
// A port's values
// ---------------------------------------------------------------------------

TEST_F(BrowserFormTest, SecondPortShowsItsOwnTitleAndValues) {
  StartedPort(kFirstMac);
  // The LUN 0x12 is shown as "12", not as 18, so the form writes LUNs in hex.
  ISCSI_SESSION_SETTINGS Settings = StaticSettings(kSecondMac, "127.0.0.2", kNoTarget,
                                                   kNoTargetPort, "iqn.2024-01.test:second", 0x12);
  Settings.InitiatorGateway = Ipv4("127.0.0.254");
  // The last ISID byte differs from the last MAC byte, 0xBB. The form must then show 001122334442,
  // which proves that the ISID comes from the stored settings and is not derived from the MAC
  // again.
  Settings.Isid[5] = 0x42;
  StartedPort(kSecondMac, &Settings, ChapSettings(ISCSI_CHAP_UNI, "second-user", "second-secret"));

  ASSERT_TRUE(OpenPort(kSecondMac));
  EXPECT_EQ(Browser().Title(), "Port 00-11-22-33-44-BB");
  EXPECT_EQ(Shown("Enable iSCSI"), "[X]");
  EXPECT_EQ(Shown("Enable DHCP"), "[ ]");
  EXPECT_EQ(Shown("Initiator IP Address"), "127.0.0.2");
  EXPECT_EQ(Shown("Initiator Subnet Mask"), "255.0.0.0");
  EXPECT_EQ(Shown("Gateway"), "127.0.0.254");
  EXPECT_EQ(Shown("Target Name"), "iqn.2024-01.test:second");
  EXPECT_EQ(Shown("Target IP Address"), kNoTarget);
  EXPECT_EQ(Shown("Target Port"), "1");
  EXPECT_EQ(Shown("Boot LUN"), "12");
  EXPECT_EQ(Shown("CHAP Type"), "One way");
  EXPECT_EQ(Shown("CHAP Name"), "second-user");
  // The stored secret has 13 characters but eight stars are shown, so the display does not give
  // its length away.
  EXPECT_EQ(Shown("CHAP Secret"), "********");
  // One way CHAP has no use for the reverse fields, so they are hidden, not just empty.
  EXPECT_FALSE(Visible("Reverse CHAP Name"));
  EXPECT_EQ(Shown("ISID"), "001122334442");

  // Back on the main form, the first port shows its own values again.
  ASSERT_STATUS(EFI_SUCCESS, Browser().Select("Back to Previous Page"));
  // The first port was never saved, so any value of the second port still visible after this step
  // would mean that the ports share what the form holds.
  ASSERT_STATUS(EFI_SUCCESS, Browser().Select("Port 00-11-22-33-44-AA"));
  EXPECT_EQ(Browser().Title(), "Port 00-11-22-33-44-AA");
  EXPECT_EQ(Shown("Initiator IP Address"), "0.0.0.0");
}

TEST_F(BrowserFormTest, PortNeverSavedShowsAZeroConfigurationAndTheIsidOfItsMac) {
  // The first byte is chosen to make the masking visible: 0xCA is 1100 1010, and without its top
  // two bits it is 0000 1010, or 0x0A. With kFirstMac, which starts with 0x00, the ISID would look
  // the same masked or not.
  const MAC Mac = {0xCA, 0x11, 0x22, 0x33, 0x44, 0x55};
  StartedPort(Mac);
  ASSERT_TRUE(OpenPort(Mac));
  EXPECT_EQ(Shown("Enable iSCSI"), "[ ]");
  EXPECT_EQ(Shown("Enable DHCP"), "[ ]");
  for (const char *Address :
       {"Initiator IP Address", "Initiator Subnet Mask", "Gateway", "Target IP Address"}) {
    EXPECT_EQ(Shown(Address), "0.0.0.0") << Address;
  }
  EXPECT_EQ(Shown("Target Name"), "");
  EXPECT_EQ(Shown("Target Port"), "0");
  EXPECT_EQ(Shown("Boot LUN"), "0");
  EXPECT_EQ(Shown("CHAP Type"), "None");
  EXPECT_FALSE(Visible("CHAP Name"));
  // The top two bits of the first byte cleared: an OUI-format ISID.
  EXPECT_EQ(Shown("ISID"), "0A1122334455");
  // Opening the form computes defaults to show but must not write them; the port stays unsaved
  // until the user saves.
  EXPECT_FALSE(StoredSettings(Mac));
}

TEST_F(BrowserFormTest, DhcpHidesTheAddressesAndTurningItOffClearsTheTargetFromDhcp) {
  StartedPort(kFirstMac);
  ASSERT_TRUE(OpenPort(kFirstMac));
  EXPECT_TRUE(Visible("Initiator IP Address"));
  EXPECT_FALSE(Visible("Get target info via DHCP"));

  // The DHCP target question exists only while DHCP is on, so this toggle has to come before the
  // one for the target.
  ASSERT_STATUS(EFI_SUCCESS, Browser().Toggle("Enable DHCP"));
  for (const char *Hidden : {"Initiator IP Address", "Initiator Subnet Mask", "Gateway"}) {
    EXPECT_FALSE(Visible(Hidden)) << Hidden;
  }
  EXPECT_EQ(Shown("Get target info via DHCP"), "[ ]");
  ASSERT_STATUS(EFI_SUCCESS, Browser().Toggle("Get target info via DHCP"));
  for (const char *Hidden : {"Target Name", "Target IP Address", "Target Port", "Boot LUN"}) {
    EXPECT_FALSE(Visible(Hidden)) << Hidden;
  }

  // Turning DHCP off has to clear the hidden target flag too. If the flag stayed set, the target
  // fields would remain hidden while the question that brings them back is hidden as well.
  ASSERT_STATUS(EFI_SUCCESS, Browser().Toggle("Enable DHCP"));
  EXPECT_TRUE(Visible("Initiator IP Address"));
  EXPECT_FALSE(Visible("Get target info via DHCP"));
  EXPECT_TRUE(Visible("Target Name")) << "the target no longer comes from DHCP";
  // The flag cannot be read while its question is hidden, so DHCP is switched on once more just to
  // see that it was cleared.
  ASSERT_STATUS(EFI_SUCCESS, Browser().Toggle("Enable DHCP"));
  EXPECT_EQ(Shown("Get target info via DHCP"), "[ ]");
}

// ---------------------------------------------------------------------------
// Rejections
// ---------------------------------------------------------------------------

struct FIELD_REJECTION {
  const char *Prompt;
  const char16_t *Typed;
  const char *PopUp;
};

TEST_F(BrowserFormTest, EveryRejectedFieldShowsItsMessageAndKeepsItsValue) {
  StartedPort(kFirstMac);
  // Each input breaks one rule: a multicast address, an address whose last byte is 255, a mask
  // with a gap in its ones, the limited broadcast address as gateway, a zero target, a name in the
  // eui format, a LUN group of five digits and an empty LUN group. All of these are refused while
  // typing, before any save.
  const FIELD_REJECTION Cases[] = {
      {"Initiator IP Address", u"224.0.0.1", "Invalid IP address!"},
      {"Initiator IP Address", u"192.168.1.255", "Invalid IP address!"},
      {"Initiator Subnet Mask", u"255.0.255.0", "Invalid Subnet Mask!"},
      {"Gateway", u"255.255.255.255", "Invalid Gateway!"},
      {"Target IP Address", u"0.0.0.0", "Invalid IP address!"},
      {"Target Name", u"eui.0123456789ABCDEF", "Invalid iSCSI Name!"},
      {"Boot LUN", u"12345", "Invalid LUN string!"},
      {"Boot LUN", u"1--2", "Invalid LUN string!"},
  };
  // The form stays open for all cases, so a rejection must also leave it usable for the next
  // field. Two cases share a prompt and both must find the original value.
  ASSERT_TRUE(OpenPort(kFirstMac));
  for (const FIELD_REJECTION &Case : Cases) {
    SCOPED_TRACE(std::string(Case.Prompt) + " = " + platform::Utf8(Case.Typed));
    std::string Before = Shown(Case.Prompt);
    EFI_STATUS Status = EFI_SUCCESS;
    EXPECT_EQ(TypeAndReadPopUp(Case.Prompt, Case.Typed, &Status), Case.PopUp);
    EXPECT_TRUE(EFI_ERROR(Status));
    EXPECT_EQ(Shown(Case.Prompt), Before);
  }
  // The mask 0.0.0.0 is no mask, which is allowed.
  EXPECT_EQ(TypeAndReadPopUp("Initiator Subnet Mask", u"0.0.0.0"), "");

  // The initiator name lives on the main form.
  ASSERT_STATUS(EFI_SUCCESS, Browser().Select("Back to Previous Page"));
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_EQ(TypeAndReadPopUp("iSCSI Initiator Name", u"host.example", &Status),
            "Invalid iSCSI Name!");
  EXPECT_TRUE(EFI_ERROR(Status));
  EXPECT_EQ(Shown("iSCSI Initiator Name"), kInitiatorName);
  EXPECT_FALSE(StoredSettings(kFirstMac));
}

TEST_F(BrowserFormTest, IsidTakesSixDigitsAndShowsItsMessageOtherwise) {
  StartedPort(kFirstMac);
  ASSERT_TRUE(OpenPort(kFirstMac));
  EXPECT_EQ(Shown("ISID"), "0011223344AA");
  // Five characters are fewer than the question allows: the browser refuses them itself.
  EFI_STATUS Status = EFI_SUCCESS;
  // No pop-up together with an error means that the text did not reach the driver; its own message
  // appears only for the inputs below.
  EXPECT_EQ(TypeAndReadPopUp("ISID", u"F0790", &Status), "");
  EXPECT_TRUE(EFI_ERROR(Status));
  // Seven digits are too many, G is not a hex digit, and twelve digits are a whole ISID, which the
  // form does not take although it shows one.
  for (const char16_t *Typed : {u"F079011", u"F0790G", u"0ABBCCF07901"}) {
    SCOPED_TRACE(platform::Utf8(Typed));
    EXPECT_EQ(TypeAndReadPopUp("ISID", Typed),
              "Error! Input is incorrect, please input 6 hex numbers!");
    EXPECT_EQ(Shown("ISID"), "0011223344AA");
  }
  EXPECT_EQ(TypeAndReadPopUp("ISID", u"F07901"), "");
  // The six digits replace the last three bytes and the first three stay: 001122 from the MAC,
  // then F07901.
  EXPECT_EQ(Shown("ISID"), "001122F07901");
  // iSCSI is still disabled here, so the save goes through although the port has no address and no
  // target. Typing the ISID alone does not store it.
  ASSERT_STATUS(EFI_SUCCESS, Browser().Select("Save Changes"));
  std::optional<ISCSI_SESSION_SETTINGS> Stored = StoredSettings(kFirstMac);
  ASSERT_TRUE(Stored);
  const UINT8 Isid[] = {0x00, 0x11, 0x22, 0xF0, 0x79, 0x01};
  EXPECT_EQ(std::memcmp(Stored->Isid, Isid, sizeof(Isid)), 0);
}

struct SAVE_REJECTION {
  const char *Name;
  // A plain function pointer, so the lambdas capture nothing and get the browser as an argument.
  // They ignore the status of each step; a step that fails shows up as an unexpected pop-up at the
  // save.
  void (*Arrange)(platform::Browser &);
  const char *PopUp;
};

TEST_F(BrowserFormTest, SaveRefusesAnInconsistentPortWithItsMessageAndStoresNothing) {
  StartedPort(kFirstMac);
  const SAVE_REJECTION Cases[] = {
      {"gateway outside the subnet", [](platform::Browser &B) { B.Type("Gateway", u"10.0.1.1"); },
       "Local IP and Gateway are not in the same subnet."},
      {"gateway without a mask",
       [](platform::Browser &B) {
         // The gateway fits the mask that is in force when it is typed; setting the mask to zero
         // afterwards makes the pair inconsistent, and the save has to notice.
         B.Type("Gateway", u"10.0.0.1");
         B.Type("Initiator Subnet Mask", u"0.0.0.0");
       },
       "Gateway address is set but subnet mask is zero."},
      {"CHAP without a secret",
       [](platform::Browser &B) {
         // The type comes first because the CHAP fields are hidden while it is None.
         B.Pick("CHAP Type", "One way");
         B.Type("CHAP Name", u"user");
       },
       "CHAP Name or CHAP Secret is invalid!"},
      {"mutual CHAP without the reverse name",
       [](platform::Browser &B) {
         // Both secrets are within the allowed length, 16 and 15 characters, so the missing
         // reverse name is the only thing left to refuse.
         B.Pick("CHAP Type", "Mutual");
         B.Type("CHAP Name", u"user");
         B.Type("CHAP Secret", u"initiator-secret");
         B.Type("Reverse CHAP Secret", u"target-secret-1");
       },
       "Reverse CHAP Name or Reverse CHAP Secret is invalid!"},
  };
  for (const SAVE_REJECTION &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The form is opened anew for each case and closed at its end, which drops the unsaved values;
    // without that, the zero mask or the CHAP type of one case would carry into the next.
    ASSERT_TRUE(OpenPort(kFirstMac));
    FillValidPort();
    Case.Arrange(Browser());
    EFI_STATUS Status = EFI_SUCCESS;
    EXPECT_EQ(SaveAndReadPopUp(&Status), Case.PopUp);
    EXPECT_TRUE(EFI_ERROR(Status));
    // Session settings and CHAP settings are read back separately, so both are checked: a refused
    // save must not leave one of them written without the other.
    EXPECT_FALSE(StoredSettings(kFirstMac));
    EXPECT_FALSE(StoredChap(kFirstMac));
    Browser().Close();
  }
}

TEST_F(BrowserFormTest, SaveNeedsATargetWhenItDoesNotComeFromDhcp) {
  StartedPort(kFirstMac);
  ASSERT_TRUE(OpenPort(kFirstMac));
  ASSERT_STATUS(EFI_SUCCESS, Browser().Toggle("Enable iSCSI"));
  ASSERT_STATUS(EFI_SUCCESS, Browser().Type("Initiator IP Address", u"10.0.0.5"));
  // Both the target address and the name are missing, but one message comes at a time and the
  // address is checked first. The mask is zero as well, which is accepted because no gateway is
  // set.
  EXPECT_EQ(SaveAndReadPopUp(), "Target IP is invalid!");
  ASSERT_STATUS(EFI_SUCCESS, Browser().Type("Target IP Address", u"10.0.0.1"));
  EXPECT_EQ(SaveAndReadPopUp(), "iSCSI target name is NULL!");
  EXPECT_FALSE(StoredSettings(kFirstMac));
  // With the target from DHCP neither is needed.
  ASSERT_STATUS(EFI_SUCCESS, Browser().Toggle("Enable DHCP"));
  ASSERT_STATUS(EFI_SUCCESS, Browser().Toggle("Get target info via DHCP"));
  EXPECT_EQ(SaveAndReadPopUp(), "");
  std::optional<ISCSI_SESSION_SETTINGS> Stored = StoredSettings(kFirstMac);
  ASSERT_TRUE(Stored);
  EXPECT_EQ(Stored->DhcpEnabled, 1);
  EXPECT_EQ(Stored->TargetFromDhcp, 1);
}

// ---------------------------------------------------------------------------
// Save Changes
// ---------------------------------------------------------------------------

TEST_F(BrowserFormTest, GatewayInsideTheSubnetIsStoredWithEverythingTheFormHolds) {
  StartedPort(kFirstMac);
  ASSERT_TRUE(OpenPort(kFirstMac));
  FillValidPort();
  ASSERT_STATUS(EFI_SUCCESS, Browser().Type("Gateway", u"10.0.1.1"));
  EXPECT_EQ(SaveAndReadPopUp(), "Local IP and Gateway are not in the same subnet.");
  ASSERT_STATUS(EFI_SUCCESS, Browser().Type("Initiator Subnet Mask", u"255.255.0.0"));
  ASSERT_STATUS(EFI_SUCCESS, Browser().SetNumber("Target Port", 3261));
  // Four groups of four digits fill the eight LUN bytes from left to right, two bytes a group,
  // with digits of either case.
  ASSERT_STATUS(EFI_SUCCESS, Browser().Type("Boot LUN", u"4752-3A4F-6b7e-2F99"));
  EXPECT_EQ(SaveAndReadPopUp(), "");

  std::optional<ISCSI_SESSION_SETTINGS> Stored = StoredSettings(kFirstMac);
  std::optional<ISCSI_CHAP_SETTINGS> Chap = StoredChap(kFirstMac);
  ASSERT_TRUE(Stored && Chap);
  EXPECT_EQ(Stored->IscsiEnabled, 1);
  EXPECT_EQ(Stored->DhcpEnabled, 0);
  EXPECT_EQ(Ipv4Text(Stored->InitiatorAddress), "10.0.0.5");
  EXPECT_EQ(Ipv4Text(Stored->InitiatorSubnetMask), "255.255.0.0");
  EXPECT_EQ(Ipv4Text(Stored->InitiatorGateway), "10.0.1.1");
  EXPECT_STREQ(Stored->TargetName, "iqn.2024-01.test:disk");
  EXPECT_EQ(Ipv4Text(Stored->TargetIpAddress), "10.0.0.1");
  EXPECT_EQ(UINT16(Stored->TargetPort), 3261);
  const UINT8 Lun[] = {0x47, 0x52, 0x3A, 0x4F, 0x6B, 0x7E, 0x2F, 0x99};
  EXPECT_EQ(std::memcmp(Stored->BootLun, Lun, sizeof(Lun)), 0);
  const UINT8 Isid[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA};
  EXPECT_EQ(std::memcmp(Stored->Isid, Isid, sizeof(Isid)), 0);
  // The CHAP settings are written even when CHAP is off, with the type None.
  EXPECT_EQ(Chap->ChapType, ISCSI_CHAP_NONE);
}

TEST_F(BrowserFormTest, TargetPortZeroIsStoredAsTheIscsiPort) {
  StartedPort(kFirstMac);
  ASSERT_TRUE(OpenPort(kFirstMac));
  FillValidPort();
  // Zero is also what a port never saved shows, so a user who leaves the field alone ends up with
  // 3260, the registered iSCSI port.
  ASSERT_STATUS(EFI_SUCCESS, Browser().SetNumber("Target Port", 0));
  EXPECT_EQ(SaveAndReadPopUp(), "");
  std::optional<ISCSI_SESSION_SETTINGS> Stored = StoredSettings(kFirstMac);
  ASSERT_TRUE(Stored);
  EXPECT_EQ(UINT16(Stored->TargetPort), 3260);
}

// The browser's own save (F10) sends the varstore through routing: the port is stored as
// "Save Changes" stores it, and the form opened again shows what was stored.
TEST_F(BrowserFormTest, BrowserSaveStoresThePortAndTheFormShowsItWhenOpenedAgain) {
  StartedPort(kFirstMac);
  ASSERT_TRUE(OpenPort(kFirstMac));
  FillValidPort();
  ASSERT_STATUS(EFI_SUCCESS, Browser().SetNumber("Target Port", 3261));
  ASSERT_STATUS(EFI_SUCCESS, Browser().Type("Boot LUN", u"2"));
  ASSERT_STATUS(EFI_SUCCESS, Browser().Save());
  EXPECT_TRUE(PopUps.empty());
  std::optional<ISCSI_SESSION_SETTINGS> Stored = StoredSettings(kFirstMac);
  ASSERT_TRUE(Stored);
  EXPECT_EQ(UINT16(Stored->TargetPort), 3261);
  // A short LUN is one group of two bytes, high byte first, so "2" becomes 00 02; the six bytes
  // not listed are zero.
  const UINT8 Lun[8] = {0x00, 0x02};
  EXPECT_EQ(std::memcmp(Stored->BootLun, Lun, sizeof(Lun)), 0);
  EXPECT_STREQ(Stored->TargetName, "iqn.2024-01.test:disk");

  // Closing first makes the next checks read values loaded again from storage, not those still
  // held by the open form.
  Browser().Close();
  ASSERT_TRUE(OpenPort(kFirstMac));
  EXPECT_EQ(Shown("Target Port"), "3261");
  EXPECT_EQ(Shown("Boot LUN"), "2");
  EXPECT_EQ(Shown("Target IP Address"), "10.0.0.1");
}

// What "Save Changes" refuses, the browser's save cannot store either; no pop-up comes
// from a routed configuration.
// Showing a port is no change of it: leaving the form unchanged asks nothing.
TEST_F(BrowserFormTest, OpeningAPortLeavesNothingUnsaved) {
  StartedPort(kFirstMac);
  StartedPort(kSecondMac);
  ASSERT_TRUE(OpenPort(kFirstMac));
  EXPECT_FALSE(Browser().Dirty());
  ASSERT_STATUS(EFI_SUCCESS, Browser().Type("Boot LUN", u"2"));
  EXPECT_TRUE(Browser().Dirty());
  // The change is left unsaved on purpose: the second port must open without inheriting the
  // unsaved state of the first.
  Browser().Close();
  ASSERT_TRUE(OpenPort(kSecondMac));
  EXPECT_FALSE(Browser().Dirty());
}

TEST_F(BrowserFormTest, BrowserSaveOfAnInconsistentPortIsRefusedAndStoresNothing) {
  StartedPort(kFirstMac);
  ASSERT_TRUE(OpenPort(kFirstMac));
  FillValidPort();
  ASSERT_STATUS(EFI_SUCCESS, Browser().Type("Gateway", u"10.0.1.1"));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Browser().Save());
  EXPECT_TRUE(PopUps.empty());
  // The refused save keeps the form unsaved, so the browser still knows that there are changes to
  // correct or discard.
  EXPECT_TRUE(Browser().Dirty());
  EXPECT_FALSE(StoredSettings(kFirstMac));
}

// What the user discards (or leaves unsaved) is gone from the form too: the fields the
// driver took as they were typed show the stored values again, and a later save does not
// store them.
TEST_F(BrowserFormTest, DiscardedChangesAreGoneFromTheFormAndAreNotSavedLater) {
  ISCSI_SESSION_SETTINGS Settings =
      StaticSettings(kFirstMac, "127.0.0.2", kNoTarget, kNoTargetPort, "iqn.2024-01.test:first", 1);
  StartedPort(kFirstMac, &Settings);
  ASSERT_TRUE(OpenPort(kFirstMac));
  // The driver's callback sees these fields as they are typed, so discarding has to reset the
  // driver's copy as well as the browser's.
  ASSERT_STATUS(EFI_SUCCESS, Browser().Type("Boot LUN", u"2"));
  ASSERT_STATUS(EFI_SUCCESS, Browser().Type("Target IP Address", u"10.0.0.9"));
  ASSERT_STATUS(EFI_SUCCESS, Browser().Discard());
  EXPECT_EQ(Shown("Boot LUN"), "1");
  EXPECT_EQ(Shown("Target IP Address"), kNoTarget);

  // Closing the form is the second way to abandon a change, after Discard; it too must bring back
  // LUN 1.
  ASSERT_STATUS(EFI_SUCCESS, Browser().Type("Boot LUN", u"3"));
  Browser().Close();
  ASSERT_TRUE(OpenPort(kFirstMac));
  EXPECT_EQ(Shown("Boot LUN"), "1");
  // An unrelated field is changed so that there is something to save. If the driver still held an
  // abandoned value, this save would store LUN 2 or 3, or the target 10.0.0.9.
  ASSERT_STATUS(EFI_SUCCESS, Browser().SetNumber("Target Port", 3262));
  EXPECT_EQ(SelectAndReadPopUp("Save Changes"), "");
  std::optional<ISCSI_SESSION_SETTINGS> Stored = StoredSettings(kFirstMac);
  ASSERT_TRUE(Stored);
  EXPECT_EQ(UINT16(Stored->TargetPort), 3262);
  // The LUN 1 is stored as 00 01, so its value is in the second byte.
  EXPECT_EQ(Stored->BootLun[1], 1);
  EXPECT_EQ(Ipv4Text(Stored->TargetIpAddress), kNoTarget);
}

TEST_F(BrowserFormTest, ChangesLeftWithoutSavingAreNotStored) {
  StartedPort(kFirstMac);
  ASSERT_TRUE(OpenPort(kFirstMac));
  FillValidPort();
  // The port would pass a save, so an empty store here is due to closing without one and not to a
  // refusal.
  Browser().Close();
  EXPECT_FALSE(StoredSettings(kFirstMac));
}

// ---------------------------------------------------------------------------
// Secrets
// ---------------------------------------------------------------------------

// The secrets go as a UEFI browser hands a password: to the driver's callback alone,
// which keeps them for Save Changes. Set, changed and cleared; never shown, never in the
// varstore any component reads, never left in the form's strings.
TEST_F(BrowserFormTest, ChapSecretsAreSetChangedAndClearedNeverShownNorLeftBehind) {
  StartedPort(kFirstMac);
  ASSERT_TRUE(OpenPort(kFirstMac));
  FillValidPort();
  ASSERT_STATUS(EFI_SUCCESS, Browser().Pick("CHAP Type", "Mutual"));
  ASSERT_STATUS(EFI_SUCCESS, Browser().Type("CHAP Name", u"initiator-user"));
  ASSERT_STATUS(EFI_SUCCESS, Browser().Type("Reverse CHAP Name", u"target-user"));
  struct STEP {
    const char *Name;
    // Null and empty differ: null skips typing, so an earlier secret must survive, while empty
    // text is typed and clears the secret. The steps run in order on one open form, and each
    // builds on what the last one left.
    const char16_t *Secret, *ReverseSecret;  // typed (null: left alone)
    const char *PopUp;                       // at Save Changes
    // In the last step the save is refused, so the values stored by the step before must still be
    // there.
    const char *Stored, *StoredReverse;      // after it
  } Steps[] = {
      {"set", u"in-secret-4711", u"out-secret-0815", "", "in-secret-4711", "out-secret-0815"},
      {"changed", u"in-secret-2024", nullptr, "", "in-secret-2024", "out-secret-0815"},
      {"cleared while mutual", nullptr, u"", "Reverse CHAP Name or Reverse CHAP Secret is invalid!",
       "in-secret-2024", "out-secret-0815"},
  };
  // Every typed secret is kept for the search at the end, including those later replaced or
  // cleared, since an old one may not linger either.
  std::vector<std::u16string> Typed;
  for (const STEP &Step : Steps) {
    SCOPED_TRACE(Step.Name);
    if (Step.Secret != nullptr) {
      ASSERT_STATUS(EFI_SUCCESS, Browser().Type("CHAP Secret", Step.Secret))
          << Browser().LastError();
      Typed.push_back(Step.Secret);
    }
    if (Step.ReverseSecret != nullptr) {
      ASSERT_STATUS(EFI_SUCCESS, Browser().Type("Reverse CHAP Secret", Step.ReverseSecret))
          << Browser().LastError();
      Typed.push_back(Step.ReverseSecret);
    }
    EXPECT_EQ(SaveAndReadPopUp(), Step.PopUp);
    std::optional<ISCSI_CHAP_SETTINGS> Chap = StoredChap(kFirstMac);
    ASSERT_TRUE(Chap);
    EXPECT_EQ(Chap->ChapType, ISCSI_CHAP_MUTUAL);
    EXPECT_STREQ(Chap->ChapName, "initiator-user");
    EXPECT_STREQ(Chap->ChapSecret, Step.Stored);
    EXPECT_STREQ(Chap->ReverseChapSecret, Step.StoredReverse);
    EXPECT_EQ(Shown("CHAP Secret"), "********");
  }
  EXPECT_EQ(Shown("Reverse CHAP Secret"), "") << "cleared";
  // One way needs no reverse secret: the cleared one is stored so.
  ASSERT_STATUS(EFI_SUCCESS, Browser().Pick("CHAP Type", "One way"));
  EXPECT_EQ(SaveAndReadPopUp(), "");
  EXPECT_STREQ(StoredChap(kFirstMac)->ReverseChapSecret, "");

  // The browser refuses a secret shorter than the form allows, and the driver one that a
  // browser hands over anyway, with the length it takes.
  EXPECT_TRUE(EFI_ERROR(Browser().Type("CHAP Secret", u"short")));
  // To get past the browser's own length check, the callback is called directly. It receives text
  // as a string ID, so the nine-character secret is first added to the form's package list. It is
  // not put in Typed and so is not searched for later.
  EFI_STRING_ID Short = 0;
  EFI_HII_STRING_PROTOCOL *Strings = Hii.Strings();
  ASSERT_STATUS(EFI_SUCCESS, Strings->NewString(Strings, FormPackageList()->Handle, &Short, "en-US",
                                                nullptr, u"too-short", nullptr));
  for (EFI_QUESTION_ID Question :
       {ISCSI_QUESTION_CHAP_SECRET, ISCSI_QUESTION_REVERSE_CHAP_SECRET}) {
    EFI_IFR_TYPE_VALUE Value{};
    Value.string = Short;
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    // The count is taken before the call so that exactly one new pop-up is required from each
    // question, not merely one left over from before.
    size_t Before = PopUps.size();
    EXPECT_STATUS(EFI_INVALID_PARAMETER,
                  Access()->Callback(Access(), EFI_BROWSER_ACTION_CHANGING, Question,
                                     EFI_IFR_TYPE_STRING, &Value, &Request));
    ASSERT_EQ(PopUps.size(), Before + 1);
    EXPECT_EQ(PopUpLine(PopUps.back()),
              "The minimum length is 12 bytes and the maximum length is 16 bytes.");
  }
  // The refused secrets must not replace the one the driver holds; this save would store them if
  // they had.
  EXPECT_EQ(SaveAndReadPopUp(), "");
  EXPECT_STREQ(StoredChap(kFirstMac)->ChapSecret, "in-secret-2024") << "a refused secret was taken";

  // Nothing of any secret typed is shown or held anywhere else.
  for (const platform::BrowserStatement &S : Browser().Statements()) {
    EXPECT_TRUE(S.Kind != platform::StatementKind::Password || S.Text.empty()) << S.Prompt;
  }
  std::optional<ISCSI_CONFIG_IFR_NVDATA> Varstore = Extract();
  ASSERT_TRUE(Varstore);
  // A copy of the form's packages and the raw bytes of the varstore are searched together, which
  // covers the strings a secret could have been left in and the configuration handed to any
  // caller.
  std::vector<std::vector<UINT8>> Held = FormPackageList()->Packages;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(&*Varstore);
  Held.emplace_back(Bytes, Bytes + sizeof(*Varstore));
  for (const std::u16string &Secret : Typed) {
    // An empty text is found in everything, so the cleared secret would fail each search.
    if (Secret.empty()) {
      continue;
    }
    EXPECT_FALSE(BlocksHoldText(Held, Secret)) << platform::Utf8(Secret);
    EXPECT_EQ(Fw.Console().Out().Text().find(platform::Utf8(Secret)), std::string::npos);
    for (const std::string &Screen : PopUps) {
      EXPECT_EQ(Screen.find(platform::Utf8(Secret)), std::string::npos);
    }
  }
}

TEST_F(BrowserFormTest, StoredSecretsStayWhenOtherSettingsAreSaved) {
  ISCSI_SESSION_SETTINGS Settings =
      StaticSettings(kFirstMac, "127.0.0.2", kNoTarget, kNoTargetPort, "iqn.2024-01.test:kept", 1);
  // Both secrets are in place before the start and are not typed in this test, so the save has to
  // take them from what is stored. Writing back what the form shows would replace them with stars
  // or nothing.
  StartedPort(kFirstMac, &Settings,
              ChapSettings(ISCSI_CHAP_MUTUAL, "kept-user", "kept-secret-1", "kept-target",
                           "kept-secret-2"));
  ASSERT_TRUE(OpenPort(kFirstMac));
  EXPECT_EQ(Shown("CHAP Secret"), "********");
  ASSERT_STATUS(EFI_SUCCESS, Browser().Type("Boot LUN", u"2"));
  EXPECT_EQ(SaveAndReadPopUp(), "");
  std::optional<ISCSI_CHAP_SETTINGS> Chap = StoredChap(kFirstMac);
  ASSERT_TRUE(Chap);
  EXPECT_STREQ(Chap->ChapSecret, "kept-secret-1");
  EXPECT_STREQ(Chap->ReverseChapSecret, "kept-secret-2");
  std::optional<ISCSI_SESSION_SETTINGS> Stored = StoredSettings(kFirstMac);
  ASSERT_TRUE(Stored);
  EXPECT_EQ(Stored->BootLun[1], 2);
}

// ---------------------------------------------------------------------------
// A port that goes while it is shown
// ---------------------------------------------------------------------------

TEST_F(BrowserFormTest, PortStoppedWhileShownTakesNoMoreChanges) {
  platform::Nic &Port = StartedPort(kFirstMac);
  ASSERT_TRUE(OpenPort(kFirstMac));
  // The form stays open across the stop, so the browser still offers fields for a port that the
  // driver has given up. Typing and saving must both fail, write nothing and leave no leak behind.
  ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port));
  EXPECT_TRUE(EFI_ERROR(Browser().Type("Initiator IP Address", u"10.0.0.5")));
  EXPECT_TRUE(EFI_ERROR(Browser().Select("Save Changes")));
  EXPECT_FALSE(StoredSettings(kFirstMac));
  EXPECT_EQ(Leaks(), "");
}

}  // namespace
}  // namespace brannock_test
