// Brannock's form as other firmware components meet it: what the entry
// registers (and the unload takes away), the varstore read through the
// routing protocol and through the form's own access protocol, requests
// without a header's match or without a request at all, configurations routed
// to it (which it never takes), strings that name bytes past the varstore, and
// the port list brought up to date at the first read.
#include <cstring>
#include <string>

#include "platform/config_string.h"
#include "tests/drivers/brannock/config_form_fixture.h"
#include "uefi/device_path.h"
#include "uefi/protocol/hii.h"

namespace brannock_test {
namespace {

constexpr EFI_GUID kForeignGuid = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

class FormRoutingTest : public FormTest {
 protected:
  // The initiator name is in place before the driver starts, since a test reads it back from the
  // varstore. The check on Access stops a test here instead of letting it call through a null
  // protocol pointer.
  void SetUp() override {
    StoreInitiatorName();
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
    ASSERT_NE(Access(), nullptr) << "no configuration access protocol on the form's handle";
  }

  // The port settings and variables a configuration routed to the form must
  // leave as they are.
  std::string StoreState() {
    // Tries the six pairings of two names and three GUIDs and joins the data of those that exist,
    // each closed by "|". A variable that appears later therefore changes the result even when it
    // is empty. The text has no meaning by itself; it is compared with that of an earlier call.
    std::string State;
    for (const auto &Name : {MacText(kFirstMac), std::u16string(ISCSI_DEVICE_LIST_NAME)}) {
      for (const EFI_GUID *Guid :
           {&ISCSI_SESSION_SETTINGS_GUID, &ISCSI_CHAP_STORE_GUID, &ISCSI_SETUP_GUID}) {
        if (auto V = Fw.Variables().Get(Name, *Guid)) {
          State += std::string(V->Data.begin(), V->Data.end()) + "|";
        }
      }
    }
    return State;
  }
};

TEST_F(FormRoutingTest, EntryRegistersTheFormSetOnAHandleOfItsOwn) {
  std::optional<platform::HiiPackageList> List = FormPackageList();
  ASSERT_TRUE(List);
  EXPECT_EQ(Hii.String(List->Handle, 2), u"iSCSI Configuration");
  EXPECT_EQ(Hii.Languages(List->Handle), std::vector<std::string>{"en-US"});
  // The handle is named by a vendor node of the form set's GUID.
  const auto *Path =
      static_cast<const UINT8 *>(Fw.Protocol(List->DriverHandle, EFI_DEVICE_PATH_PROTOCOL_GUID));
  ASSERT_NE(Path, nullptr);
  EXPECT_EQ(Path[0], HARDWARE_DEVICE_PATH);
  EXPECT_EQ(Path[1], HW_VENDOR_DP);
  // A four-byte node header and a 16-byte GUID make 20, which is why the end node is looked for at
  // byte 20.
  EXPECT_EQ(Path[2] | (Path[3] << 8), 20);
  EXPECT_EQ(std::memcmp(Path + 4, &ISCSI_SETUP_GUID, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(Path[20], END_DEVICE_PATH_TYPE);
  EXPECT_EQ(Path[21], END_ENTIRE_DEVICE_PATH_SUBTYPE);
}

TEST_F(FormRoutingTest, UnloadTakesTheFormAway) {
  // The handle is taken before the unload. Afterwards no package list leads to it,
  // FormDriverHandle returns null, and the two protocol lookups below would prove nothing.
  EFI_HANDLE Handle = FormDriverHandle();
  ASSERT_STATUS(EFI_SUCCESS, UnloadDriver());
  EXPECT_FALSE(FormPackageList());
  EXPECT_EQ(Fw.Protocol(Handle, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(Fw.Protocol(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(Leaks(), "");
}

TEST_F(FormRoutingTest, RoutingReadsTheWholeVarstoreWithTheInitiatorName) {
  // The record travels as a configuration string and is unpacked again by ConfigToBlock, so the
  // name comes out right only if offset, width and value agree on both sides.
  std::optional<ISCSI_CONFIG_IFR_NVDATA> Data = Extract();
  ASSERT_TRUE(Data);
  EXPECT_EQ(FieldText(Data->InitiatorName), kInitiatorName);
  // No port is shown yet: the port part is a zero record.
  EXPECT_EQ(FieldText(Data->LocalIp), "");
  EXPECT_EQ(Data->Enabled, 0);
}

TEST_F(FormRoutingTest, RoutingExportsTheVarstoreAmongAllConfigurations) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = Hii.Routing();
  CHAR16 *Results = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Routing->ExportConfig(Routing, &Results));
  ASSERT_NE(Results, nullptr);
  // The text is copied and the pool buffer given back at once, because the assertion below can
  // leave the test early and would skip a later FreePool.
  std::u16string Text(Results);
  Bs()->FreePool(Results);
  size_t At = Text.find(Header());
  ASSERT_NE(At, std::u16string::npos) << platform::Utf8(Text);
  // The search starts at this form's header, so a value belonging to a configuration listed before
  // it does not count.
  EXPECT_NE(Text.find(u"&VALUE=", At), std::u16string::npos);
}

TEST_F(FormRoutingTest, AccessWithoutAnOffsetAnswersForTheWholeVarstore) {
  std::u16string HeaderOnly = Header();
  struct CASE {
    const char *Name;
    const CHAR16 *Request;
    const CHAR16 *Progress;  // where it must stop
  } Cases[] = {
      {"no request", nullptr, nullptr},
      {"a header alone", HeaderOnly.c_str(), HeaderOnly.c_str() + HeaderOnly.size()},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const CHAR16 *Progress = u"unchanged";
    CHAR16 *Results = nullptr;
    ASSERT_STATUS(EFI_SUCCESS,
                  Access()->ExtractConfig(Access(), Case.Request, &Progress, &Results));
    ASSERT_NE(Results, nullptr);
    EXPECT_EQ(Progress, Case.Progress);
    std::u16string Text(Results);
    Bs()->FreePool(Results);
    EXPECT_EQ(Text.rfind(Header(), 0), 0u) << platform::Utf8(Text);
    EXPECT_NE(Text.find(u"&OFFSET=0&WIDTH=000000000000068A&VALUE="), std::u16string::npos)
        << platform::Utf8(Text);
    std::optional<std::vector<std::vector<UINT8>>> Blocks = platform::ConfigResponseValues(Text);
    ASSERT_TRUE(Blocks) << platform::Utf8(Text);
    ASSERT_EQ(Blocks->size(), 1u);
    EXPECT_EQ((*Blocks)[0].size(), sizeof(ISCSI_CONFIG_IFR_NVDATA));
  }
}

struct FOREIGN_CASE {
  const char *Name;
  EFI_GUID Guid;
  std::u16string_view VarstoreName;
};

TEST_F(FormRoutingTest, ForeignHeadersAreNotTheForms) {
  // Each case changes one part of the header and keeps the other, so a driver that compared only
  // the GUID or only the name would fail one of them.
  const FOREIGN_CASE Cases[] = {
      {"another GUID", kForeignGuid, ISCSI_CONFIG_VARSTORE_NAME},
      {"another name", ISCSI_SETUP_GUID, u"OTHER_NVDATA"},
  };
  for (const FOREIGN_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Two bytes at offset 0 are a valid block, which leaves the header as the reason for the
    // refusal.
    std::u16string Request = Header(Case.Guid, Case.VarstoreName) + u"&OFFSET=0&WIDTH=0002";
    const CHAR16 *Progress = nullptr;
    CHAR16 *Results = nullptr;
    EXPECT_STATUS(EFI_NOT_FOUND,
                  Access()->ExtractConfig(Access(), Request.c_str(), &Progress, &Results));
    // Progress at the first character says that no part of the string was accepted.
    EXPECT_EQ(Progress, Request.c_str());
    std::u16string Configuration = Request + u"&VALUE=0000";
    Progress = nullptr;
    EXPECT_STATUS(EFI_NOT_FOUND, Access()->RouteConfig(Access(), Configuration.c_str(), &Progress));
    EXPECT_EQ(Progress, Configuration.c_str());
    // Through the routing protocol the PATH still names the form's handle.
    std::u16string Routed;
    EXPECT_STATUS(EFI_NOT_FOUND, Hii.ExtractConfig(Request, Routed));
    EXPECT_STATUS(EFI_NOT_FOUND, Hii.RouteConfig(Configuration));
  }
  // Upper-case digits are not the header's either.
  std::u16string Upper = Header();
  for (CHAR16 &C : Upper) {
    // The keys GUID, NAME and PATH are in upper case already, so the loop changes nothing but hex
    // digits: "1c" becomes "1C", the same value in other characters.
    if (C >= u'a' && C <= u'f') {
      C = CHAR16(C - u'a' + u'A');
    }
  }
  const CHAR16 *Progress = nullptr;
  CHAR16 *Results = nullptr;
  EXPECT_STATUS(EFI_NOT_FOUND,
                Access()->ExtractConfig(Access(), Upper.c_str(), &Progress, &Results));
}

// Each call passes null for one argument and usable pointers for the rest, so a refusal can be
// traced to that argument.
TEST_F(FormRoutingTest, NullArgumentsAreRefused) {
  const CHAR16 *Progress = nullptr;
  CHAR16 *Results = nullptr;
  std::u16string Request = WholeRequest();
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                Access()->ExtractConfig(Access(), Request.c_str(), nullptr, &Results));
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                Access()->ExtractConfig(Access(), Request.c_str(), &Progress, nullptr));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Access()->RouteConfig(Access(), nullptr, &Progress));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Access()->RouteConfig(Access(), Request.c_str(), nullptr));
}

TEST_F(FormRoutingTest, ConfigurationsRoutedToTheFormAreAcknowledgedAndNotTaken) {
  AddNic();
  ASSERT_TRUE(EFI_ERROR(Connect(*Nics[0])));  // listed, not configured
  // The state is taken after Connect, so that whatever connecting stores is in both snapshots and
  // a difference can come only from the routed configuration.
  std::string Before = StoreState();
  // The string is well formed and asks for a single byte, at offset 0x1c0 (448), to become 1.
  std::u16string Configuration = Header() + u"&OFFSET=1c0&WIDTH=0001&VALUE=01";
  size_t Progress = 0;
  EXPECT_STATUS(EFI_SUCCESS, Hii.RouteConfig(Configuration, &Progress));
  // Success with full progress looks just like a configuration that was taken; only the comparison
  // of the stored variables below shows that it was not.
  EXPECT_EQ(Progress, Configuration.size());
  EXPECT_EQ(StoreState(), Before);
}

TEST_F(FormRoutingTest, RequestsPastTheVarstoreChangeNothing) {
  std::string Before = StoreState();
  // The first block starts at 0x68a, and the second asks for 0x68b (1675) bytes from 0, one beyond
  // that mark. In the third, offset plus width wraps around to 1 in 64 bits, so a bounds check
  // that merely added the two would let it through.
  for (const char16_t *Block : {u"&OFFSET=68a&WIDTH=0001", u"&OFFSET=0&WIDTH=068b",
                                u"&OFFSET=ffffffffffffffff&WIDTH=0002"}) {
    SCOPED_TRACE(platform::Utf8(Block));
    std::u16string Request = Header() + Block;
    std::u16string Results;
    EXPECT_TRUE(EFI_ERROR(Hii.ExtractConfig(Request, Results)));
    const CHAR16 *Progress = nullptr;
    CHAR16 *Direct = nullptr;
    EFI_STATUS Status = Access()->ExtractConfig(Access(), Request.c_str(), &Progress, &Direct);
    EXPECT_TRUE(EFI_ERROR(Status)) << platform::ToString(Status);
    EXPECT_EQ(Direct, nullptr);
    // Where parsing stops is left open; Progress just has to point into the request or at its
    // terminator.
    EXPECT_GE(Progress, Request.c_str());
    EXPECT_LE(Progress, Request.c_str() + Request.size());
  }
  EXPECT_EQ(StoreState(), Before);
}

TEST_F(FormRoutingTest, FirstReadForgetsThePortsThatAreGone) {
  // A port known from an earlier boot, gone now, with its settings.
  const MAC Gone = {0x00, 0x11, 0x22, 0x33, 0x44, 0xCC};
  ISCSI_DEVICE_LIST_ENTRY Record{};
  std::memcpy(Record.MacAddress, Gone.data(), Gone.size());
  Record.MacLength = 6;
  // The list variable is a count byte followed by fixed-size records, here one record for the port
  // that is gone.
  std::string List(1, '\1');
  List.append(reinterpret_cast<const char *>(&Record), sizeof(Record));
  Fw.Variables().Set(ISCSI_DEVICE_LIST_NAME, ISCSI_SETUP_GUID, ISCSI_VARIABLE_ATTRIBUTES,
                     List.data(), List.size());
  platform::Nic &Present = AddNic(kFirstMac);
  // One set of values serves both ports. It is stored twice, under the present port's name and
  // under the gone port's, so the two variables differ in whether their port exists.
  ISCSI_SESSION_SETTINGS Settings =
      StaticSettings(Gone, "10.0.0.2", "10.0.0.1", 3260, "iqn.2024-01.test:gone", 0);
  StorePort(Present, Settings);  // the present port's, to be kept
  Fw.Variables().Set(MacText(Gone), ISCSI_SESSION_SETTINGS_GUID, ISCSI_VARIABLE_ATTRIBUTES,
                     &Settings, sizeof(Settings));

  // The read is made for its side effect on the stored list; what it returns does not matter here.
  ASSERT_TRUE(Extract());
  EXPECT_FALSE(StoredSettings(Gone));
  EXPECT_TRUE(StoredSettings(kFirstMac));
  auto Stored = Fw.Variables().Get(ISCSI_DEVICE_LIST_NAME, ISCSI_SETUP_GUID);
  ASSERT_TRUE(Stored);
  ASSERT_EQ(Stored->Data.size(), 1 + sizeof(ISCSI_DEVICE_LIST_ENTRY));
  // The count was 1 before the read as well, so it alone proves nothing. The MAC address right
  // after it shows that the gone port was replaced by the present one.
  EXPECT_EQ(Stored->Data[0], 1);
  EXPECT_EQ(std::memcmp(Stored->Data.data() + 1, kFirstMac.data(), kFirstMac.size()), 0);
}

}  // namespace
}  // namespace brannock_test
