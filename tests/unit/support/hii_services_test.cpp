// The HII helpers against the platform's own HII services, which decode
// packages and configuration strings on their own: packages declared at compile
// time registered and read back, strings set in the list's languages, a form
// updated between its labels in the database, headers the routing service
// takes, and the browser's copy of a varstore read and changed from a driver's
// callback while a user changes the form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/browser.h"
#include "platform/hii.h"
#include "platform/names.h"
#include "support/hii.h"
#include "support/hii_declare.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"
#include "tests/unit/support/platform_fixture.h"
#include "tests/unit/support/pool_text.h"

// Takes the helpers through whole round trips with platform::Hii behind the global service
// pointers that SetUp fills in. Packages built at compile time go in through HiiPackagesAdd and
// are mostly read back through platform::Hii itself, so a mistake shared by two helpers does not
// hide. In the browser test control goes from Browser into the Driver functions, which find their
// state through gDriver, and from the callback back into the browser's copy. A test that adds a
// package list removes it again before it ends.
const IMAGE_FRAME gImageFrame = {};

namespace {

// One GUID serves as package list, form set and varstore GUID, and as the vendor GUID in the
// device path.
constexpr EFI_GUID kSetupGuid = {
    0x6456ED61, 0x3579, 0x41C9, {0x8A, 0x26, 0x0A, 0x0B, 0xD6, 0x2B, 0x78, 0xFC}};

using namespace Hii;
using Bytes = std::vector<UINT8>;

template <class T>
Bytes Package(const T &Array) {
  // A declared array has four bytes in front of the package, which the database does not keep;
  // they are skipped so that the rest compares byte for byte.
  return Bytes(Array.Bytes + 4, Array.Bytes + sizeof(Array.Bytes));
}

// String ids count from 1 and the language name takes the first, so "iSCSI Configuration" is 2 and
// the empty string 3. The next new string gets 4.
constexpr auto kStrings = StringPackage("en-US", u"English", u"iSCSI Configuration", u"");

// clang-format off
template <class... BETWEEN>
constexpr auto FormsWith(const BETWEEN &...Between) {
  // Between lands between the labels 0x1234 and 0xFFFF of form 1, the stretch that FormUpdate
  // replaces. Building the forms before and after an update from one template keeps all else in
  // them equal.
  return FormSetPackage(
      FormSet(kSetupGuid, 2, 2, EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
        Class(IFR_CLASS_NETWORK_DEVICE), Subclass(IFR_SUBCLASS_SINGLE_USE),
        DefaultStore(2, EFI_HII_DEFAULT_CLASS_STANDARD),
        VarStore(kSetupGuid, 1, 4, "NV"),
        Form(1, 2),
          String(0x0101, 1, 0, 2, 2, EFI_IFR_FLAG_CALLBACK, 0, 1),
          Label(0x1234),
            Between...,
          Label(0xFFFF),
        End(),
        Form(2, 3),
          Checkbox(0x0001, 1, 2, 2, 2, 0),
        End(),
      End());
}
// clang-format on

constexpr auto kForms = FormsWith();
// What the database must hold after the update. The question id is the second argument here but
// the last one of GotoOpCodeAppend, so compare the two lists with care.
constexpr auto kWithPorts = FormsWith(Goto(2, 0x1000, 2, 2, EFI_IFR_FLAG_CALLBACK),
                                      Goto(2, 0x1001, 3, 3, EFI_IFR_FLAG_CALLBACK));

class HiiServicesTest : public PlatformFixture {
 protected:
  void SetUp() override {
    PlatformFixture::SetUp();
    // The helpers reach the services through these globals, so they must be set before a test
    // calls one.
    gHiiDatabase = Hii.Database();
    gHiiString = Hii.Strings();
    gHiiConfigRouting = Hii.Routing();
    // No browser exists yet; the callback test creates one later and leaves it to the helpers to
    // find it.
    gFormBrowser = nullptr;
    // A vendor node of 0x14 bytes with the GUID in it, then the 4-byte end node: 24 bytes. The
    // protocol points at them, so Path must stay unchanged during a test.
    Path = {0x01, 0x04, 0x14, 0x00};
    const UINT8 *Guid = reinterpret_cast<const UINT8 *>(&kSetupGuid);
    Path.insert(Path.end(), Guid, Guid + sizeof(EFI_GUID));
    Path.insert(Path.end(), {0x7F, 0xFF, 0x04, 0x00});
    ASSERT_STATUS(EFI_SUCCESS,
                  Fw.InstallProtocol(&Driver, EFI_DEVICE_PATH_PROTOCOL_GUID, Path.data()));
  }
  void TearDown() override {
    // The pointers lead into the Hii member, which goes with the fixture, so they are cleared
    // before they can dangle.
    gHiiDatabase = nullptr;
    gHiiString = nullptr;
    gHiiConfigRouting = nullptr;
    PlatformFixture::TearDown();
  }

  // The forms packages of the list, as the database holds them.
  std::vector<Bytes> FormsPackages(EFI_HII_HANDLE Handle) {
    std::vector<Bytes> Forms;
    std::optional<platform::HiiPackageList> List = Hii.PackageList(Handle);
    for (const Bytes &Package : List->Packages) {
      // A package header is a 24-bit length followed by the type, so the type is the fourth byte.
      if (Package[3] == EFI_HII_PACKAGE_FORMS) {
        Forms.push_back(Package);
      }
    }
    return Forms;
  }

  // Inside the fixture this name hides the namespace Hii that is opened above.
  platform::Hii Hii{Fw};
  EFI_HANDLE Driver = nullptr;
  Bytes Path;
};

TEST_F(HiiServicesTest, DeclaredPackagesRegisterAndReadBack) {
  EFI_HII_HANDLE Handle =
      HiiPackagesAdd(&kSetupGuid, Driver, kForms.Bytes, kStrings.Bytes, nullptr);
  ASSERT_NE(Handle, nullptr);
  std::optional<platform::HiiPackageList> List = Hii.PackageList(Handle);
  ASSERT_TRUE(List.has_value());
  EXPECT_EQ(List->DriverHandle, Driver);
  // Only the two packages passed in are checked, in the order they were passed; the list may hold
  // more behind them.
  ASSERT_GE(List->Packages.size(), 2u);
  EXPECT_EQ(List->Packages[0], Package(kForms));
  EXPECT_EQ(List->Packages[1], Package(kStrings));

  EXPECT_EQ(Hii.Languages(Handle), std::vector<std::string>{"en-US"});
  EXPECT_EQ(Hii.String(Handle, 1), u"English");
  EXPECT_EQ(Hii.String(Handle, 2), u"iSCSI Configuration");
  EXPECT_EQ(Hii.String(Handle, 3), u"");

  CHAR8 *Languages = HiiSupportedLanguages(Handle);
  ASSERT_NE(Languages, nullptr);
  EXPECT_STREQ(Languages, "en-US");
  PoolFree(Languages);

  // An existing id is overwritten in place and comes back unchanged; id 0 below asks for a new
  // string.
  EXPECT_EQ(HiiStringSet(Handle, 3, u"Port 00-11-22-33-44-55", nullptr), 3);
  EFI_STRING_ID New = HiiStringSet(Handle, 0, u"Set the iSCSI parameters", nullptr);
  EXPECT_EQ(New, 4);
  EXPECT_EQ(Hii.String(Handle, 3), u"Port 00-11-22-33-44-55");
  EXPECT_EQ(Take(HiiStringGet(Handle, New, nullptr)), "Set the iSCSI parameters");
  // The list has only "en-US", so the shorter "en" must be matched to it.
  EXPECT_EQ(Take(HiiStringGet(Handle, 2, "en")), "iSCSI Configuration");
  EXPECT_EQ(Take(HiiStringGet(Handle, 9, nullptr)), "(null)");

  HiiPackagesRemove(Handle);
  EXPECT_FALSE(Hii.PackageList(Handle).has_value());
}

TEST_F(HiiServicesTest, FormUpdateSplicesTheRegisteredForm) {
  EFI_HII_HANDLE Handle =
      HiiPackagesAdd(&kSetupGuid, Driver, kForms.Bytes, kStrings.Bytes, nullptr);
  ASSERT_NE(Handle, nullptr);
  OPCODE_BUFFER *Start = OpCodeBufferCreate();
  OPCODE_BUFFER *End = OpCodeBufferCreate();
  ASSERT_NE(Start, nullptr);
  ASSERT_NE(End, nullptr);
  IFR_EXTENSION_LABEL Label = {};
  Label.ExtendOpCode = IFR_EXTENSION_OP_LABEL;
  Label.Number = 0x1234;
  // The label has to be first in the buffer: it marks the place in the form, and the gotos
  // appended behind it are what goes in there.
  ASSERT_NE(GuidOpCodeAppend(Start, &IFR_EXTENSION_GUID, &Label, sizeof(Label)), nullptr);
  Label.Number = 0x7777;  // not in the form
  ASSERT_NE(GuidOpCodeAppend(End, &IFR_EXTENSION_GUID, &Label, sizeof(Label)), nullptr);
  ASSERT_NE(GotoOpCodeAppend(Start, 2, 2, 2, EFI_IFR_FLAG_CALLBACK, 0x1000), nullptr);
  ASSERT_NE(GotoOpCodeAppend(Start, 2, 3, 3, EFI_IFR_FLAG_CALLBACK, 0x1001), nullptr);

  EXPECT_STATUS(EFI_NOT_FOUND, FormUpdate(Handle, &kSetupGuid, 1, Start, End));
  // A missing end label must be noticed before anything is replaced, so the forms are still the
  // declared ones.
  EXPECT_EQ(FormsPackages(Handle), std::vector<Bytes>{Package(kForms)});

  // Rewinding makes the next label overwrite 0x7777; without it the buffer would still begin with
  // the wrong one.
  End->Position = 0;
  Label.Number = 0xFFFF;
  ASSERT_NE(GuidOpCodeAppend(End, &IFR_EXTENSION_GUID, &Label, sizeof(Label)), nullptr);
  EXPECT_STATUS(EFI_SUCCESS, FormUpdate(Handle, &kSetupGuid, 1, Start, End));
  // The comparison includes the package header, so its length must have grown by the two gotos as
  // well.
  EXPECT_EQ(FormsPackages(Handle), std::vector<Bytes>{Package(kWithPorts)});
  EXPECT_EQ(Hii.String(Handle, 2), u"iSCSI Configuration") << "the strings stay";
  // Once more: the same two entries, not four.
  EXPECT_STATUS(EFI_SUCCESS, FormUpdate(Handle, &kSetupGuid, 1, Start, End));
  EXPECT_EQ(FormsPackages(Handle), std::vector<Bytes>{Package(kWithPorts)});

  OpCodeBufferFree(Start);
  OpCodeBufferFree(End);
  HiiPackagesRemove(Handle);
}

// The routing service reads the header the helpers build, device path included.
TEST_F(HiiServicesTest, RoutingTakesTheBuiltHeader) {
  CHAR16 *Header = ConfigHeaderBuild(&kSetupGuid, u"NV", Driver);
  ASSERT_NE(Header, nullptr);
  std::u16string Request = std::u16string(Header) + u"&OFFSET=1&WIDTH=2";
  PoolFree(Header);
  // Offset 1 and width 2 pick out 11 12. Written as one number with the highest byte first, that
  // is VALUE=1211.
  const UINT8 Block[] = {0x10, 0x11, 0x12, 0x13};
  CHAR16 *Response = BlockToConfigResponse(Request.c_str(), Block, sizeof(Block));
  ASSERT_NE(Response, nullptr);
  EXPECT_TRUE(ConfigHeaderMatch(Response, &kSetupGuid, u"NV"));
  EXPECT_FALSE(ConfigHeaderMatch(Response, &kSetupGuid, u"NW"));
  EXPECT_EQ(Take(Response), platform::Utf8((Request + u"&VALUE=1211").c_str()));
  // "zz" is not hexadecimal; the routing service's refusal reaches the caller as null.
  EXPECT_EQ(BlockToConfigResponse(u"GUID=zz", Block, sizeof(Block)), nullptr);
}

// ---------------------------------------------------------------------------
// The browser's copy of a varstore, from a driver's callback
// ---------------------------------------------------------------------------
// clang-format off
constexpr auto kSetupForms = FormSetPackage(
    FormSet(kSetupGuid, 2, 2, EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
      DefaultStore(2, EFI_HII_DEFAULT_CLASS_STANDARD),
      VarStore(kSetupGuid, 1, 4, "NV"),
      Form(1, 2),
        Checkbox(1, 1, 0, 3, 3, EFI_IFR_FLAG_CALLBACK),
        Numeric<UINT8>(2, 1, 1, 4, 4, 0, EFI_IFR_DISPLAY_UINT_DEC, 0, 9),
        Numeric<UINT16>(3, 1, 2, 5, 5, 0, EFI_IFR_DISPLAY_UINT_DEC, 0, 65535),
      End(),
    End());
// clang-format on
constexpr auto kSetupStrings =
    StringPackage("en-US", u"English", u"Setup", u"Enable", u"Count", u"Port");

// A driver of one 4-byte varstore, written with the helpers as the drivers are.
struct DRIVER {
  EFI_HII_CONFIG_ACCESS_PROTOCOL Access;
  EFI_HANDLE Handle = nullptr;
  // Byte 0 is the checkbox, byte 1 the count, and bytes 2 and 3 the port with its low byte first.
  UINT8 Block[4] = {};
  // What its callback saw of the browser's copy.
  BOOLEAN Got = FALSE;
  UINT8 Seen[4] = {};
  // Starts as TRUE, with 0xEE in the block below, so that only a call that really refuses and
  // writes nothing leaves the expected values.
  BOOLEAN ShortGot = TRUE;
  UINT8 Short[2] = {0xEE, 0xEE};
  BOOLEAN SetWhole = FALSE;
  BOOLEAN SetPort = FALSE;
};
// The protocol functions below ignore their own protocol pointer and work on this driver. It
// points at a local of the test, so it must be set before the browser opens the form and is
// cleared at the end.
DRIVER *gDriver;

EFI_STATUS EFIAPI DriverExtract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const CHAR16 *Request,
                                const CHAR16 **Progress, CHAR16 **Results) {
  *Progress = Request;
  // A null request asks for everything and is let through; a header for another varstore is
  // refused with Progress left at its start.
  if (Request != nullptr && !ConfigHeaderMatch(Request, &kSetupGuid, u"NV")) {
    return EFI_NOT_FOUND;
  }
  // Declared out here because Asked may point into it until BlockToConfig has returned.
  std::u16string Whole;
  const CHAR16 *Asked = Request;
  // A header without any OFFSET means the whole block as well, so both cases get a request built
  // for all 4 bytes.
  if (Request == nullptr || Ucs2Find(Request, u"OFFSET") == nullptr) {
    CHAR16 *Header = ConfigHeaderBuild(&kSetupGuid, u"NV", gDriver->Handle);
    if (Header == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Whole = std::u16string(Header) + u"&OFFSET=0&WIDTH=0000000000000004";
    PoolFree(Header);
    Asked = Whole.c_str();
  }
  // Points into Asked, so it is passed on only when that is the caller's own text. A position in
  // Whole would dangle after the return; the caller then gets the end of its request, or null if
  // it sent none.
  const CHAR16 *Stop = nullptr;
  EFI_STATUS Status = gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, Asked, gDriver->Block,
                                                       sizeof(gDriver->Block), Results, &Stop);
  *Progress = Request == nullptr ? nullptr
              : Asked == Request ? Stop
                                 : Request + Ucs2Length(Request);
  return Status;
}

EFI_STATUS EFIAPI DriverRoute(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const CHAR16 *Config,
                              const CHAR16 **Progress) {
  *Progress = Config;
  if (!ConfigHeaderMatch(Config, &kSetupGuid, u"NV")) {
    return EFI_NOT_FOUND;
  }
  // ConfigToBlock takes the block's size through this variable and writes to it, hence a local
  // copy.
  UINTN Size = sizeof(gDriver->Block);
  return gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Config, gDriver->Block, &Size,
                                          Progress);
}

// On the checkbox's change: read the browser's copy, into a block too short for
// it as well, then set the count through the whole block and the port through
// its element alone.
EFI_STATUS EFIAPI DriverCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION Action,
                                 EFI_QUESTION_ID QuestionId, UINT8, EFI_IFR_TYPE_VALUE *,
                                 EFI_BROWSER_ACTION_REQUEST *) {
  // Only a change of question 1, the checkbox, is handled; other actions and questions are
  // declined.
  if (Action != EFI_BROWSER_ACTION_CHANGED || QuestionId != 1) {
    return EFI_UNSUPPORTED;
  }
  DRIVER &D = *gDriver;
  D.Got = BrowserDataGet(&kSetupGuid, u"NV", sizeof(D.Seen), D.Seen);
  D.ShortGot = BrowserDataGet(&kSetupGuid, u"NV", sizeof(D.Short), D.Short);
  UINT8 Changed[4];
  // Starting from the browser's copy keeps the checkbox's new 1, which writing the whole block
  // would otherwise overwrite.
  memcpy(Changed, D.Seen, sizeof(Changed));
  Changed[1] = 7;
  D.SetWhole = BrowserDataSet(&kSetupGuid, u"NV", sizeof(Changed), Changed, nullptr);
  Changed[2] = 0x34;
  Changed[3] = 0x12;
  // The full block is passed even for one element, because OFFSET counts from its start: bytes 2
  // and 3, 34 12, are 0x1234.
  D.SetPort = BrowserDataSet(&kSetupGuid, u"NV", sizeof(Changed), Changed, u"&OFFSET=2&WIDTH=2");
  return EFI_SUCCESS;
}

TEST_F(HiiServicesTest, CallbackReadsAndChangesTheBrowsersCopy) {
  DRIVER Driver;
  Driver.Access = {DriverExtract, DriverRoute, DriverCallback};
  // The local Driver hides the fixture's handle of that name, hence this->. It is the handle with
  // the device path, which DriverExtract needs for its header.
  Driver.Handle = this->Driver;
  Driver.Block[1] = 3;
  gDriver = &Driver;
  ASSERT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&Driver.Handle, &Driver.Access));
  EFI_HII_HANDLE Handle =
      HiiPackagesAdd(&kSetupGuid, Driver.Handle, kSetupForms.Bytes, kSetupStrings.Bytes, nullptr);
  ASSERT_NE(Handle, nullptr);
  {
    // In a scope of its own, so that the browser is gone before the forms and the access protocol
    // it uses are removed.
    platform::Browser Browser(Hii);
    ASSERT_STATUS(EFI_SUCCESS, Browser.Open("Setup")) << Browser.LastError();
    EXPECT_EQ(Browser.Statement("Count")->Number, 3u);
    ASSERT_STATUS(EFI_SUCCESS, Browser.Toggle("Enable")) << Browser.LastError();

    EXPECT_TRUE(Driver.Got);
    // The toggled checkbox is already 1 in the browser's copy when the callback runs, while the
    // driver's block still has 0 there until the save.
    EXPECT_EQ(Bytes(Driver.Seen, Driver.Seen + 4), (Bytes{1, 3, 0, 0}));
    EXPECT_FALSE(Driver.ShortGot) << "a copy larger than the block";
    EXPECT_EQ(Bytes(Driver.Short, Driver.Short + 2), (Bytes{0xEE, 0xEE}));
    EXPECT_TRUE(Driver.SetWhole);
    EXPECT_TRUE(Driver.SetPort);
    EXPECT_EQ(Browser.Statement("Count")->Number, 7u);
    EXPECT_EQ(Browser.Statement("Port")->Number, 0x1234u);
    EXPECT_EQ(Bytes(Driver.Block, Driver.Block + 4), (Bytes{0, 3, 0, 0})) << "not saved yet";
    ASSERT_STATUS(EFI_SUCCESS, Browser.Save()) << Browser.LastError();
    EXPECT_EQ(Bytes(Driver.Block, Driver.Block + 4), (Bytes{1, 7, 0x34, 0x12}));
  }
  HiiPackagesRemove(Handle);
  // Access is a local of this test, so its protocol must be off the handle before the function
  // returns.
  EXPECT_STATUS(EFI_SUCCESS,
                gBS->UninstallProtocolInterface(Driver.Handle, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
                                                &Driver.Access));
  gDriver = nullptr;
}

// The pop-up on the platform's console, looked at while it waits for its key.
TEST_F(HiiServicesTest, PopUpShowsOnTheConsoleUntilAKey) {
  platform::ConsoleOutput &Out = Fw.Console().Out();
  INT32 Attribute = Out.Attribute();
  std::vector<std::string> Shown;
  // Runs while PopUpMessage waits for input, the moment at which the box is surely on the screen.
  // Afterwards only the key and the attribute can be checked.
  Fw.Console().In().OnKeyWanted([&] {
    for (UINTN Row = 10; Row <= 12; Row++) {
      // The text has 19 characters, and a border on either side makes 21 columns, 29 to 49. The
      // three rows are the top border, the text and the bottom border.
      Shown.push_back(Out.Span(29, Row, 21));
    }
    // Column 30 of row 11 is the first letter of the text; light gray is 0x07 and the blue
    // background 0x10, together 0x17.
    EXPECT_EQ(Out.Cell(30, 11).Attribute, 0x17);
    // This key ends the wait and lets PopUpMessage return.
    Fw.Console().In().PushKey(SCAN_NULL, CHAR_CARRIAGE_RETURN);
  });
  EFI_INPUT_KEY Key = {};
  PopUpMessage(EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE, &Key, u"Invalid IP address!", nullptr);
  // The function captured locals by reference, so it is taken off before they go out of scope.
  Fw.Console().In().OnKeyWanted(nullptr);
  EXPECT_EQ(Shown, (std::vector<std::string>{"┌───────────────────┐", "│Invalid IP address!│",
                                             "└───────────────────┘"}));
  EXPECT_EQ(Key.UnicodeChar, CHAR_CARRIAGE_RETURN);
  EXPECT_EQ(Out.Attribute(), Attribute);
}

}  // namespace
