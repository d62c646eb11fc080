// Pellimore's form in the platform's browser, used as a user uses it: the titles,
// adding and updating a VLAN, the list lines, a port with more VLANs than the form
// lists, removing marked lines, the controller connected again once its last VLAN is
// gone, saving (which stores nothing), and values from the browser's copy of the
// varstore that no form would let through.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/drivers/pellimore/pellimore_fixture.h"
#include "tests/unit/platform/platform_test.h"

namespace pellimore_test {
namespace {

// The port is connected but the form is not open yet, so a test can configure VLANs or register
// another driver before the list is first read.
class FormTest : public PellimoreTest {
 protected:
  void SetUp() override {
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
    Port = &AddNic();
    ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
  }
  // Reaches the VLAN protocol without the form, for setting up VLANs that the form has to discover
  // by itself.
  EFI_VLAN_CONFIG_PROTOCOL *Vlan() { return Port->Vlans()->Protocol(); }
  std::unique_ptr<VlanForm> Open() {
    auto Form = std::make_unique<VlanForm>(Hii, Browser, Port->Handle());
    // A function that returns a value cannot use the fatal ASSERT macros, so a form that failed to
    // open is reported here and still returned.
    EXPECT_STATUS(EFI_SUCCESS, Form->Opened()) << Browser.LastError();
    return Form;
  }
  UINT64 Field(const char *Prompt) {
    auto Shown = Browser.Statement(Prompt);
    EXPECT_TRUE(Shown.has_value()) << Prompt;
    // A missing prompt gives the largest 64-bit value, which no field can hold, so a comparison
    // with 0 fails too instead of passing by chance.
    return Shown ? Shown->Number : ~0ULL;
  }

  platform::Nic *Port = nullptr;
};

TEST_F(FormTest, TheFormSetIsTitledWithThePortsMac) {
  std::vector<platform::BrowserFormSet> Sets = Browser.FormSets();
  ASSERT_EQ(Sets.size(), 1u) << (Browser.FormSetErrors().empty() ? "" : Browser.FormSetErrors()[0]);
  EXPECT_EQ(Sets[0].Title, "VLAN Configuration");
  EXPECT_EQ(Sets[0].Help, "VLAN Configuration (MAC:0011223344AA)");
  // The form set belongs to the child handle made for the form, not to the port's own handle.
  EXPECT_EQ(Sets[0].DriverHandle, HiiChild(*Port));

  // The entry form and its one line, then the form with the list.
  ASSERT_STATUS(EFI_SUCCESS, Browser.Open(HiiHandle(*Port), &VLAN_CONFIG_FORMSET_GUID));
  EXPECT_EQ(Browser.FormId(), VLAN_FORM_ENTRY);
  EXPECT_EQ(Browser.Title(), "VLAN Configuration");
  auto Enter = Browser.Statement("Enter Configuration Menu");
  ASSERT_TRUE(Enter.has_value());
  EXPECT_EQ(Enter->Help, "Press ENTER to enter configuration menu for VLAN configuration.");
  ASSERT_STATUS(EFI_SUCCESS, Browser.Select("Enter Configuration Menu"));
  EXPECT_EQ(Browser.FormId(), VLAN_FORM_MAIN);
  std::vector<std::string> Prompts;
  for (const platform::BrowserStatement &Statement : Browser.Statements()) {
    Prompts.push_back(Statement.Prompt);
  }
  // No VLAN is configured, so nothing stands between the list's heading and the line for removing.
  // The two fields are indented in their prompts, yet are looked up below without the indent.
  EXPECT_EQ(Prompts,
            (std::vector<std::string>{"Create new VLAN", "  VLAN ID", "  Priority", "Add VLAN", "",
                                      "Configured VLAN List", "Remove VLAN"}));
  auto Id = Browser.Statement("VLAN ID");
  ASSERT_TRUE(Id.has_value());
  // IEEE 802.1Q reserves 4095, the highest value of the 12-bit ID, and gives the priority three
  // bits, hence 4094 and 7.
  EXPECT_EQ(Id->Maximum, 4094u);
  EXPECT_EQ(Browser.Statement("Priority")->Maximum, 7u);
}

TEST_F(FormTest, AddListsTheVlanConnectsItsChildAndClearsTheFields) {
  // Declared before the driver that fills it through a reference, so that it outlives that driver.
  std::vector<EFI_HANDLE> Asked;
  TestDriver Stack(Fw, "stack", 0x10, nullptr);
  // Notes each controller offered and declines it. A connect can thus be seen without the driver
  // ever taking hold of a handle.
  Stack.Supported = [&](EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
    Asked.push_back(Controller);
    return EFI_UNSUPPORTED;
  };
  auto Form = Open();
  ASSERT_STATUS(EFI_SUCCESS, Form->Add(10, 3)) << Form->Screen();
  EXPECT_EQ(ConfiguredVlans(*Port), (VLANS{{10, 3}}));
  EXPECT_EQ(Form->ListLines(), (std::vector<std::string>{"  VLAN ID:  10, Priority:3"}));
  // The fields go back to zero after an add, so the next entry does not start from the last VLAN's
  // values.
  EXPECT_EQ(Field("VLAN ID"), 0u);
  EXPECT_EQ(Field("Priority"), 0u);
  EXPECT_EQ(Browser.LastActionRequest(), EFI_BROWSER_ACTION_REQUEST_FORM_APPLY);
  EFI_HANDLE Child = Port->Vlans()->Handle(10);
  EXPECT_NE(std::find(Asked.begin(), Asked.end(), Child), Asked.end())
      << "the VLAN's child was not connected";
  EXPECT_EQ(std::find(Asked.begin(), Asked.end(), Port->Handle()), Asked.end())
      << "with a VLAN child there, only the child is connected";

  // The lines as the list shows them: the ID right-aligned in four places.
  struct CASE {
    UINT16 Id;
    UINT8 Priority;
    const char *Line;
  } Cases[] = {
      {5, 0, "  VLAN ID:   5, Priority:0"},
      {0, 7, "  VLAN ID:   0, Priority:7"},
      {4094, 1, "  VLAN ID:4094, Priority:1"},
      {123, 2, "  VLAN ID: 123, Priority:2"},
  };
  // The lines are expected in the order of adding, not sorted by ID: 10, 5, 0, 4094, 123.
  std::vector<std::string> Expected = {"  VLAN ID:  10, Priority:3"};
  for (const CASE &Case : Cases) {
    ASSERT_STATUS(EFI_SUCCESS, Form->Add(Case.Id, Case.Priority)) << Case.Line;
    Expected.push_back(Case.Line);
  }
  EXPECT_EQ(Form->ListLines(), Expected);
}

TEST_F(FormTest, AddingAnExistingIdUpdatesItsPriority) {
  auto Form = Open();
  ASSERT_STATUS(EFI_SUCCESS, Form->Add(10, 3));
  ASSERT_STATUS(EFI_SUCCESS, Form->Add(20, 0));
  // Taken before the update, because removing the VLAN and making it anew could give the same ID
  // and priority on another handle.
  EFI_HANDLE Child = Port->Vlans()->Handle(10);
  ASSERT_STATUS(EFI_SUCCESS, Form->Add(10, 6));
  EXPECT_EQ(ConfiguredVlans(*Port), (VLANS{{10, 6}, {20, 0}}));
  EXPECT_EQ(Port->Vlans()->Handle(10), Child) << "the same VLAN, not a new one";
  EXPECT_EQ(Form->ListLines(),
            (std::vector<std::string>{"  VLAN ID:  10, Priority:6", "  VLAN ID:  20, Priority:0"}));
}

TEST_F(FormTest, TheListShowsTheVlansAtTheTimeTheMenuIsEntered) {
  ASSERT_STATUS(EFI_SUCCESS, Vlan()->Set(Vlan(), 30, 1));
  auto Form = Open();
  EXPECT_EQ(Form->ListLines(), (std::vector<std::string>{"  VLAN ID:  30, Priority:1"}));
  // Made elsewhere meanwhile: shown once the menu is entered again.
  ASSERT_STATUS(EFI_SUCCESS, Vlan()->Set(Vlan(), 31, 2));
  // The list is a snapshot: VLAN 31 exists by now, but the open menu still has its one line.
  EXPECT_EQ(Form->ListLines().size(), 1u);
  ASSERT_STATUS(EFI_SUCCESS, Browser.Back());
  ASSERT_STATUS(EFI_SUCCESS, Browser.Select("Enter Configuration Menu"));
  EXPECT_EQ(Form->ListLines().size(), 2u);
}

TEST_F(FormTest, OfManyVlansTheFirstHundredAreListedAndRemovable) {
  // More VLANs than the form has lines for, with priorities that follow from the ID, so a line
  // paired with the wrong VLAN shows: 100 % 8 is 4 and 101 % 8 is 5.
  for (UINT16 Id = 1; Id <= 120; Id++) {
    ASSERT_STATUS(EFI_SUCCESS, Vlan()->Set(Vlan(), Id, Id % 8));
  }
  auto Form = Open();
  std::vector<std::string> Lines = Form->ListLines();
  ASSERT_EQ(Lines.size(), 100u);
  EXPECT_EQ(Lines.front(), "  VLAN ID:   1, Priority:1");
  EXPECT_EQ(Lines.back(), "  VLAN ID: 100, Priority:4");
  // The instance counts the listed VLANs, not the 120 configured ones, so its count matches the
  // lines that can be marked.
  EXPECT_EQ(Instance(*Port)->VlanCount, 100u);

  // Every listed line marked: exactly the hundred listed go.
  std::vector<size_t> All;
  for (size_t Line = 0; Line < 100; Line++) {
    All.push_back(Line);
  }
  ASSERT_STATUS(EFI_SUCCESS, Form->Remove(All)) << Form->Screen();
  VLANS Left;
  // IDs 101 to 120 had no line and could not be marked, so these twenty have to survive.
  for (UINT16 Id = 101; Id <= 120; Id++) {
    Left.emplace_back(Id, Id % 8);
  }
  EXPECT_EQ(ConfiguredVlans(*Port), Left);
  Lines = Form->ListLines();
  // The list is read again after the removal, which moves the VLANs left out before up to the
  // first lines.
  ASSERT_EQ(Lines.size(), 20u);
  EXPECT_EQ(Lines.front(), "  VLAN ID: 101, Priority:5");
  // A mark belongs to a line, not to a VLAN, so one left over would now select another VLAN for
  // the next removal.
  for (const platform::BrowserStatement &Statement : Browser.Statements()) {
    if (Statement.Kind == platform::StatementKind::Checkbox) {
      EXPECT_EQ(Statement.Value, "[ ]") << "the marks are cleared after a removal";
    }
  }
}

TEST_F(FormTest, RemovingMarkedLinesRemovesExactlyThoseVlans) {
  for (UINT16 Id : {11, 22, 33, 44}) {
    ASSERT_STATUS(EFI_SUCCESS, Vlan()->Set(Vlan(), Id, 0));
  }
  auto Form = Open();
  // Lines count from zero and refer to the list as shown, so 0 and 2 are VLANs 11 and 33. If the
  // second were looked up after the first had gone, 44 would be removed in place of 33.
  ASSERT_STATUS(EFI_SUCCESS, Form->Remove({0, 2})) << Form->Screen();
  EXPECT_EQ(ConfiguredVlans(*Port), (VLANS{{22, 0}, {44, 0}}));
  EXPECT_EQ(Form->ListLines(),
            (std::vector<std::string>{"  VLAN ID:  22, Priority:0", "  VLAN ID:  44, Priority:0"}));
  EXPECT_EQ(Browser.LastActionRequest(), EFI_BROWSER_ACTION_REQUEST_FORM_APPLY);
  // Nothing marked: nothing goes.
  ASSERT_STATUS(EFI_SUCCESS, Form->Remove({}));
  EXPECT_EQ(ConfiguredVlans(*Port).size(), 2u);
}

// A database that takes no update of a package list while Refusing is set.
bool Refusing = false;
EFI_HII_DATABASE_UPDATE_PACK RealUpdate = nullptr;
EFI_STATUS EFIAPI UpdateRefused(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                const EFI_HII_PACKAGE_LIST_HEADER *PackageList) {
  return Refusing ? EFI_OUT_OF_RESOURCES : RealUpdate(This, Handle, PackageList);
}

TEST_F(FormTest, RemovingTheLastVlanConnectsTheControllerAgain) {
  std::vector<EFI_HANDLE> Asked;
  TestDriver Stack(Fw, "stack", 0x10, nullptr);
  Stack.Supported = [&](EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
    Asked.push_back(Controller);
    return EFI_UNSUPPORTED;
  };
  EFI_HII_DATABASE_PROTOCOL *Database = Hii.Database();
  RealUpdate = Database->UpdatePackageList;
  Database->UpdatePackageList = UpdateRefused;
  // Whether the list can be shown again or not, what is left decides.
  for (bool ListRefused : {false, true}) {
    SCOPED_TRACE(ListRefused ? "the list cannot be shown again" : "the list shown again");
    ASSERT_STATUS(EFI_SUCCESS, Vlan()->Set(Vlan(), 7, 0));
    ASSERT_STATUS(EFI_SUCCESS, Vlan()->Set(Vlan(), 8, 0));
    Asked.clear();
    auto Form = Open();
    ASSERT_STATUS(EFI_SUCCESS, Form->Remove({0}));
    EXPECT_EQ(std::find(Asked.begin(), Asked.end(), Port->Handle()), Asked.end())
        << "a VLAN is left: the controller is not connected";
    Refusing = ListRefused;
    EFI_STATUS Status = Form->Remove({0});
    Refusing = false;
    ASSERT_STATUS(EFI_SUCCESS, Status);
    EXPECT_TRUE(ConfiguredVlans(*Port).empty());
    EXPECT_EQ(Form->ListLines().empty(), !ListRefused);
    EXPECT_NE(std::find(Asked.begin(), Asked.end(), Port->Handle()), Asked.end())
        << "the controller was not connected again";
  }
  Database->UpdatePackageList = RealUpdate;
}

TEST_F(FormTest, SavingTheFormIsAcceptedAndChangesNothing) {
  ASSERT_STATUS(EFI_SUCCESS, Vlan()->Set(Vlan(), 5, 2));
  auto Form = Open();
  // The values are entered without choosing Add VLAN, so they exist only in the browser until the
  // save hands them to the driver.
  ASSERT_STATUS(EFI_SUCCESS, Browser.SetNumber("VLAN ID", 77));
  ASSERT_STATUS(EFI_SUCCESS, Browser.SetNumber("Priority", 4));
  // One mark is set as well, so the save carries a pending removal besides the pending new VLAN,
  // and neither may take effect.
  ASSERT_STATUS(EFI_SUCCESS, Browser.Toggle(Form->ListLines()[0]));
  EXPECT_TRUE(Browser.Dirty());
  ASSERT_STATUS(EFI_SUCCESS, Browser.Save()) << Browser.LastError();
  EXPECT_FALSE(Browser.Dirty());
  EXPECT_EQ(ConfiguredVlans(*Port), (VLANS{{5, 2}}));
  // Nothing was kept: the form reads empty again.
  ASSERT_STATUS(EFI_SUCCESS, Browser.Discard());
  EXPECT_EQ(Field("VLAN ID"), 0u);
}

// The browser's copy of "VlanNvData", changed as any driver or tool may change it
// while the form is open.
EFI_STATUS SetBrowserValue(platform::Hii &Hii, UINTN Offset, UINTN Width, const char *Value) {
  // Offset and width are written as decimal digits, which equal the hex digits of this format up
  // to 9. The cases here stay within 0 to 2.
  std::u16string Results = platform::Utf16("OFFSET=" + std::to_string(Offset) +
                                           "&WIDTH=" + std::to_string(Width) + "&VALUE=" + Value);
  // The size is in bytes and includes the terminating null, so it is twice the number of
  // characters plus two.
  UINTN Size = (Results.size() + 1) * sizeof(CHAR16);
  EFI_FORM_BROWSER2_PROTOCOL *Browser = Hii.FormBrowser();
  // FALSE makes the call write into the browser's copy instead of reading from it. The GUID and
  // the name select the varstore.
  return Browser->BrowserCallback(Browser, &Size, Results.data(), FALSE, &VLAN_CONFIG_FORMSET_GUID,
                                  VLAN_VARSTORE_NAME);
}

TEST_F(FormTest, ValuesOutsideTheirRangeNeverReachTheVlanProtocol) {
  auto Form = Open();
  // The form's own bounds.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Form->Add(4095, 0));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Form->Add(1, 8));
  EXPECT_TRUE(ConfiguredVlans(*Port).empty());

  // The driver's own check of what the browser hands it.
  struct CASE {
    const char *What;
    UINTN Offset, Width;
    const char *Value;
  } Cases[] = {
      {"VLAN ID 4095", 0, 2, "0fff"},
      {"VLAN ID 65535", 0, 2, "ffff"},
      {"priority 8", 2, 1, "08"},
      {"priority 255", 2, 1, "ff"},
  };
  for (const CASE &Case : Cases) {
    // Clears the value of the case before. Otherwise a priority of 8 could be refused merely
    // because the ID was still 65535.
    ASSERT_STATUS(EFI_SUCCESS, Browser.Discard());
    ASSERT_STATUS(EFI_SUCCESS, SetBrowserValue(Hii, Case.Offset, Case.Width, Case.Value))
        << Case.What;
    // Setting the value succeeded, so the refusal comes when the line is chosen and the driver is
    // handed the browser's values.
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Browser.Select("Add VLAN")) << Case.What;
    EXPECT_TRUE(ConfiguredVlans(*Port).empty()) << Case.What;
    EXPECT_TRUE(Form->ListLines().empty()) << Case.What;
  }
  EXPECT_EQ(FaultText(), "");
}

}  // namespace
}  // namespace pellimore_test
