// The HII helpers against the platform's own HII services, which decode
// packages and configuration strings on their own: packages declared at compile
// time registered and read back, strings set in the list's languages, a form
// updated between its labels in the database, and headers the routing service
// takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hii.h"
#include "platform/names.h"
#include "support/hii.h"
#include "support/hii_declare.h"
#include "support/pool_device_path.h"
#include "tests/unit/support/platform_fixture.h"
#include "tests/unit/support/pool_text.h"

const IMAGE_FRAME gImageFrame = {};

namespace {

constexpr EFI_GUID kSetupGuid = {
    0x6456ED61, 0x3579, 0x41C9, {0x8A, 0x26, 0x0A, 0x0B, 0xD6, 0x2B, 0x78, 0xFC}};

using namespace Hii;
using Bytes = std::vector<UINT8>;

template <class T>
Bytes Package(const T &Array) {
  return Bytes(Array.Bytes + 4, Array.Bytes + sizeof(Array.Bytes));
}

constexpr auto kStrings = StringPackage("en-US", u"English", u"iSCSI Configuration", u"");

// clang-format off
template <class... BETWEEN>
constexpr auto FormsWith(const BETWEEN &...Between) {
  return FormSetPackage(
      FormSet(kSetupGuid, 2, 2, EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
        Class(IFR_CLASS_NETWORK_DEVICE), Subclass(IFR_SUBCLASS_SINGLE_USE),
        DefaultStore(0, EFI_HII_DEFAULT_CLASS_STANDARD),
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
constexpr auto kWithPorts = FormsWith(Goto(2, 0x1000, 2, 2, EFI_IFR_FLAG_CALLBACK),
                                      Goto(2, 0x1001, 3, 3, EFI_IFR_FLAG_CALLBACK));

class HiiServicesTest : public PlatformFixture {
 protected:
  void SetUp() override {
    PlatformFixture::SetUp();
    gHiiDatabase = Hii.Database();
    gHiiString = Hii.Strings();
    gHiiConfigRouting = Hii.Routing();
    gFormBrowser = nullptr;
    Path = {0x01, 0x04, 0x14, 0x00};
    const UINT8 *Guid = reinterpret_cast<const UINT8 *>(&kSetupGuid);
    Path.insert(Path.end(), Guid, Guid + sizeof(EFI_GUID));
    Path.insert(Path.end(), {0x7F, 0xFF, 0x04, 0x00});
    ASSERT_STATUS(EFI_SUCCESS,
                  Fw.InstallProtocol(&Driver, EFI_DEVICE_PATH_PROTOCOL_GUID, Path.data()));
  }
  void TearDown() override {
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
      if (Package[3] == EFI_HII_PACKAGE_FORMS) {
        Forms.push_back(Package);
      }
    }
    return Forms;
  }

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

  EXPECT_EQ(HiiStringSet(Handle, 3, u"Port 00-11-22-33-44-55", nullptr), 3);
  EFI_STRING_ID New = HiiStringSet(Handle, 0, u"Set the iSCSI parameters", nullptr);
  EXPECT_EQ(New, 4);
  EXPECT_EQ(Hii.String(Handle, 3), u"Port 00-11-22-33-44-55");
  EXPECT_EQ(Take(HiiStringGet(Handle, New, nullptr)), "Set the iSCSI parameters");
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
  ASSERT_NE(GuidOpCodeAppend(Start, &IFR_EXTENSION_GUID, &Label, sizeof(Label)), nullptr);
  Label.Number = 0x7777;  // not in the form
  ASSERT_NE(GuidOpCodeAppend(End, &IFR_EXTENSION_GUID, &Label, sizeof(Label)), nullptr);
  ASSERT_NE(GotoOpCodeAppend(Start, 2, 2, 2, EFI_IFR_FLAG_CALLBACK, 0x1000), nullptr);
  ASSERT_NE(GotoOpCodeAppend(Start, 2, 3, 3, EFI_IFR_FLAG_CALLBACK, 0x1001), nullptr);

  EXPECT_STATUS(EFI_NOT_FOUND, FormUpdate(Handle, &kSetupGuid, 1, Start, End));
  EXPECT_EQ(FormsPackages(Handle), std::vector<Bytes>{Package(kForms)});

  End->Position = 0;
  Label.Number = 0xFFFF;
  ASSERT_NE(GuidOpCodeAppend(End, &IFR_EXTENSION_GUID, &Label, sizeof(Label)), nullptr);
  EXPECT_STATUS(EFI_SUCCESS, FormUpdate(Handle, &kSetupGuid, 1, Start, End));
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
  const UINT8 Block[] = {0x10, 0x11, 0x12, 0x13};
  CHAR16 *Response = BlockToConfigResponse(Request.c_str(), Block, sizeof(Block));
  ASSERT_NE(Response, nullptr);
  EXPECT_TRUE(ConfigHeaderMatch(Response, &kSetupGuid, u"NV"));
  EXPECT_FALSE(ConfigHeaderMatch(Response, &kSetupGuid, u"NW"));
  EXPECT_EQ(Take(Response), platform::Utf8((Request + u"&VALUE=1211").c_str()));
  EXPECT_EQ(BlockToConfigResponse(u"GUID=zz", Block, sizeof(Block)), nullptr);
}

}  // namespace
