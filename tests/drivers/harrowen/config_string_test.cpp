// The two varstores of an interface's form through configuration strings, as the routing
// service and other firmware components reach them: the record and the form's answers
// read, a null request, requests without an offset, a foreign header, records written
// through the record's varstore (and used by the next Start), blocks that claim more than
// they hold, and the records of cards that are gone.
#include <cstring>

#include "drivers/harrowen/form.h"
#include "platform/config_string.h"
#include "tests/drivers/harrowen/harrowen_fixture.h"

namespace harrowen_test {
namespace {

using platform::ConfigBlockName;

// Sets up one started interface with a DHCP service and finds the handle of its form. The tests
// reach that form in two ways: through Hii, which routes a configuration string to the driver by
// its header, and through Access, which calls the driver directly and shows its own status and
// Progress. Most helpers build or take apart such strings.
class ConfigStringTest : public HarrowenTest {
 protected:
  void SetUp() override {
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
    Port = &AddNic();
    Dhcp = &AddDhcp(*Port);
    ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
    for (const platform::HiiPackageList &List : Hii.PackageLists()) {
      if (platform::SameGuid(List.Guid, IP4_CONFIG_FORMSET_GUID)) {
        FormHandle = List.DriverHandle;
      }
    }
    // FormHandle starts as null, so this also catches the case in which no package list carried
    // the form set's GUID.
    ASSERT_NE(FormHandle, nullptr);
    Access = Fw.Protocol<EFI_HII_CONFIG_ACCESS_PROTOCOL>(FormHandle);
    ASSERT_NE(Access, nullptr);
  }

  // Both varstores have the same name and the same device path, so the GUID alone tells the record
  // from the form's answers.
  std::u16string Header(const EFI_GUID &Guid) {
    auto *Path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        Fw.Protocol(FormHandle, EFI_DEVICE_PATH_PROTOCOL_GUID));
    return platform::ConfigHeader(Guid, IP4_VARSTORE_NAME, Path);
  }
  std::u16string RecordResponse(const std::vector<UINT8> &Block) {
    return Header(NIC_IP4_RECORD_GUID) + platform::ConfigBlock(0, Block);
  }
  // The single block a response carries.
  std::vector<UINT8> ValueOf(std::u16string_view Response) {
    // The checks are non-fatal because the function returns a value, and a fatal one needs a void
    // function. A response that cannot be parsed gives an empty vector and a message saying where
    // parsing stopped.
    size_t FaultAt = 0;
    std::optional<std::vector<std::vector<UINT8>>> Values =
        platform::ConfigResponseValues(Response, &FaultAt);
    EXPECT_TRUE(Values) << "at " << FaultAt << ": " << platform::Utf8(Response);
    std::vector<std::vector<UINT8>> Blocks = Values.value_or(std::vector<std::vector<UINT8>>{});
    EXPECT_EQ(Blocks.size(), 1u);
    return Blocks.empty() ? std::vector<UINT8>{} : Blocks[0];
  }
  // A record in its variable is as long as its routes make it, while the varstore has a fixed
  // size. Padding with zeros gives the form in which the record travels through a configuration
  // string.
  std::vector<UINT8> Block(const std::vector<UINT8> &Record) {
    std::vector<UINT8> Bytes = Record;
    Bytes.resize(RECORD_BLOCK_SIZE, 0);
    return Bytes;
  }

  platform::Nic *Port = nullptr;
  platform::Dhcp4Service *Dhcp = nullptr;
  EFI_HANDLE FormHandle = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
};

TEST_F(ConfigStringTest, BothVarstoresAreReadThroughRouting) {
  std::vector<UINT8> Record =
      StaticRecord(kFirstMac, "192.168.1.10", "255.255.255.0", "192.168.1.1");
  StoreRecordVariable(kFirstMac, Record);

  std::u16string Results;
  ASSERT_STATUS(EFI_SUCCESS,
                Hii.ExtractConfig(Header(NIC_IP4_RECORD_GUID) + ConfigBlockName(0, 264), Results));
  // The read returns the stored bytes followed by zeros up to the block's end, which is why the
  // padded record is expected.
  EXPECT_EQ(ValueOf(Results), Block(Record));

  ASSERT_STATUS(
      EFI_SUCCESS,
      Hii.ExtractConfig(Header(IP4_CONFIG_FORMSET_GUID) + ConfigBlockName(0, 98), Results));
  std::vector<UINT8> Form = ValueOf(Results);
  // Checked before the cast, so that the fields are not read beyond what the response delivered.
  // It also ties the 98 in the request to the structure's size.
  ASSERT_EQ(Form.size(), sizeof(IP4_FORM_DATA));
  const auto *Answers = reinterpret_cast<const IP4_FORM_DATA *>(Form.data());
  EXPECT_EQ(Answers->Enabled, 1);
  EXPECT_EQ(Answers->UseDhcp, 0);
  EXPECT_EQ(platform::Utf8(Answers->AddressText), "192.168.1.10");
  EXPECT_EQ(platform::Utf8(Answers->MaskText), "255.255.255.0");
  EXPECT_EQ(platform::Utf8(Answers->GatewayText), "192.168.1.1");
}

TEST_F(ConfigStringTest, ANullRequestGivesTheRecordThenTheForm) {
  // Set to something other than null, so that the later check for null proves that the driver
  // wrote it.
  const CHAR16 *Progress = u"unset";
  CHAR16 *Results = nullptr;
  // The interface is started, but without a stored record there is nothing to return.
  EXPECT_STATUS(EFI_NOT_FOUND, Access->ExtractConfig(Access, nullptr, &Progress, &Results))
      << "no record yet";
  std::vector<UINT8> Record = RecordBytes(kFirstMac, RECORD_ORIGIN_DHCP, true);
  StoreRecordVariable(kFirstMac, Record);
  ASSERT_STATUS(EFI_SUCCESS, Access->ExtractConfig(Access, nullptr, &Progress, &Results));
  EXPECT_EQ(Progress, nullptr);
  std::u16string Text(Results);
  Bs()->FreePool(Results);
  std::vector<size_t> Starts = platform::ConfigStarts(Text);
  ASSERT_EQ(Starts.size(), 2u) << platform::Utf8(Text);
  EXPECT_EQ(Text.compare(0, Header(NIC_IP4_RECORD_GUID).size(), Header(NIC_IP4_RECORD_GUID)), 0);
  // Starts[1] is where the second string begins. The character before it is the separator between
  // the two, so the first string ends at Starts[1] - 1.
  EXPECT_EQ(ValueOf(std::u16string_view(Text).substr(0, Starts[1] - 1)), Block(Record));
  std::vector<UINT8> Form = ValueOf(std::u16string_view(Text).substr(Starts[1]));
  ASSERT_EQ(Form.size(), 98u);
  EXPECT_EQ(Form[0], 1);
  EXPECT_EQ(Form[1], 1) << "DHCP";
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Access->ExtractConfig(Access, nullptr, nullptr, &Results));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Access->ExtractConfig(Access, nullptr, &Progress, nullptr));
}

TEST_F(ConfigStringTest, ARequestWithoutAnOffsetAsksForTheWholeBlock) {
  StoreRecordVariable(kFirstMac, RecordBytes(kFirstMac, RECORD_ORIGIN_DHCP, true));
  for (const EFI_GUID *Guid : {&NIC_IP4_RECORD_GUID, &IP4_CONFIG_FORMSET_GUID}) {
    std::u16string Request = Header(*Guid);
    const CHAR16 *Progress = nullptr;
    CHAR16 *Results = nullptr;
    ASSERT_STATUS(EFI_SUCCESS, Access->ExtractConfig(Access, Request.c_str(), &Progress, &Results));
    // Progress points at the request's terminator when the whole string was taken, and into the
    // caller's own buffer, not a copy.
    EXPECT_EQ(Progress, Request.c_str() + Request.size());
    std::u16string Text(Results);
    Bs()->FreePool(Results);
    EXPECT_EQ(ValueOf(Text).size(), Guid == &NIC_IP4_RECORD_GUID ? 264u : 98u);
  }
}

TEST_F(ConfigStringTest, AForeignHeaderIsNotThisDriversBusiness) {
  constexpr EFI_GUID Foreign = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}};
  // Apart from its GUID the request is well formed, so the refusal comes from the header.
  std::u16string Request = Header(Foreign) + ConfigBlockName(0, 98);
  const CHAR16 *Progress = nullptr;
  CHAR16 *Results = nullptr;
  EXPECT_STATUS(EFI_NOT_FOUND, Access->ExtractConfig(Access, Request.c_str(), &Progress, &Results));
  // The 98 bytes are written as two hexadecimal digits each, which gives 196 zeros.
  std::u16string Response = Request + u"&VALUE=" + std::u16string(196, u'0');
  EXPECT_STATUS(EFI_NOT_FOUND, Access->RouteConfig(Access, Response.c_str(), &Progress));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Access->RouteConfig(Access, nullptr, &Progress));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Access->RouteConfig(Access, Response.c_str(), nullptr));
  EXPECT_FALSE(RecordVariable(kFirstMac));
}

// Follows one interface through three kinds of write: a valid record that restarts the consumer,
// blocks that are refused without effect, and an empty block that deletes the record.
TEST_F(ConfigStringTest, ARecordWrittenThroughItsVarstoreServesTheNextStart) {
  platform::Ip4ConfigConsumer &Stack = Consumer(Port->Handle());
  ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
  ASSERT_TRUE(Stack.WaitConfigured(2 * kSecond));
  EXPECT_EQ(Stack.Current()->Describe(), "192.168.1.20/255.255.255.0 via 192.168.1.1");

  std::vector<UINT8> Record = StaticRecord(kFirstMac, "10.9.8.7", "255.255.0.0", "10.9.0.1");
  ASSERT_STATUS(EFI_SUCCESS, Hii.RouteConfig(RecordResponse(Block(Record))));
  // A padded block goes in and the record comes out at its own length, so the driver cuts the
  // zeros off before it stores.
  EXPECT_EQ(RecordVariable(kFirstMac), Record);
  EXPECT_EQ(Stack.ReconfigCount(), 1u) << "the consumer was told";
  // The test does not call Begin again: the consumer restarts by itself once it is told, and takes
  // up the new record.
  ASSERT_TRUE(Stack.WaitConfigured(kSecond));
  EXPECT_EQ(Stack.Current()->Describe(), "10.9.8.7/255.255.0.0 via 10.9.0.1");

  // Blocks that claim more than the block holds change nothing.
  struct CASE {
    const char *Name;
    UINT32 Routes;
    UINT8 AddressSize;
  } Refused[] = {{"seventeen routes", 17, 6},
                 {"all the routes", 0xFFFFFFFF, 6},
                 {"address size 33", 2, 33},
                 {"address size 255", 2, 255}};
  // Both fields are set in every round, and one of them is out of range: the first two cases keep
  // the address size at 6, the last two claim just 2 routes. The count 0xFFFFFFFF is large enough
  // to wrap a size worked out in 32 bits.
  for (const CASE &Case : Refused) {
    SCOPED_TRACE(Case.Name);
    std::vector<UINT8> Bad = Block(Record);
    auto *Head = reinterpret_cast<NIC_IP4_RECORD *>(Bad.data());
    Head->IpConfig.RouteTableSize = Case.Routes;
    Head->Identity.AddressSize = Case.AddressSize;
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Hii.RouteConfig(RecordResponse(Bad)));
    EXPECT_EQ(RecordVariable(kFirstMac), Record);
  }
  // The count is still that of the first write, so refused blocks did not disturb the consumer.
  EXPECT_EQ(Stack.ReconfigCount(), 1u);

  // A block without an address takes the record away: the restart stays idle, the
  // start after it asks DHCP again.
  std::vector<UINT8> Empty(RECORD_BLOCK_SIZE, 0);
  ASSERT_STATUS(EFI_SUCCESS, Hii.RouteConfig(RecordResponse(Empty)));
  EXPECT_FALSE(RecordVariable(kFirstMac));
  EXPECT_EQ(Stack.ReconfigCount(), 2u);
  size_t Done = Stack.DoneCount();
  Fw.Clock().Advance(2 * kSecond);
  EXPECT_EQ(Stack.DoneCount(), Done) << "not configured: nothing to report";
  // The consumer's restart after the deletion left the interface unconfigured, so there is nothing
  // to end. The Begin that follows is a new start and goes to DHCP.
  EXPECT_STATUS(EFI_NOT_STARTED, Stack.End());
  ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
  ASSERT_TRUE(Stack.WaitConfigured(2 * kSecond));
  EXPECT_EQ(Stack.Current()->Describe(), "192.168.1.20/255.255.255.0 via 192.168.1.1");
}

// A configuration routed in by another component has no one at the screen: answers that
// make no address are refused with the status alone, and no pop-up waits for a key.
TEST_F(ConfigStringTest, ARoutedFormThatMakesNoAddressIsRefusedWithoutAPopUp) {
  bool KeyWanted = false;
  // If a pop-up did wait, the key pushed here would let it return, and the test would fail on
  // KeyWanted instead of hanging.
  Fw.Console().In().OnKeyWanted([&] {
    KeyWanted = true;
    Fw.Console().In().PushKey(0, u'\r');
  });
  struct CASE {
    const char *Name;
    const char16_t *Address, *Mask, *Gateway;
  } Cases[] = {
      {"no address", u"0.0.0.0", u"255.0.0.0", u"0.0.0.0"},
      {"no mask", u"10.0.0.5", u"0.0.0.0", u"0.0.0.0"},
      {"gateway outside the subnet", u"10.0.0.5", u"255.255.255.0", u"10.0.1.1"},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    IP4_FORM_DATA Form = {};
    Form.Enabled = 1;
    // copy() writes no terminator. The structure was zeroed and the limit is one short of the
    // field, so the last character stays 0. UseDhcp stays 0 too, which makes this a static
    // configuration.
    std::u16string(Case.Address).copy(Form.AddressText, IP4_ADDRESS_TEXT_LENGTH - 1);
    std::u16string(Case.Mask).copy(Form.MaskText, IP4_ADDRESS_TEXT_LENGTH - 1);
    std::u16string(Case.Gateway).copy(Form.GatewayText, IP4_ADDRESS_TEXT_LENGTH - 1);
    const auto *Bytes = reinterpret_cast<const UINT8 *>(&Form);
    EXPECT_STATUS(EFI_INVALID_PARAMETER,
                  Hii.RouteConfig(Header(IP4_CONFIG_FORMSET_GUID) +
                                  platform::ConfigBlock(0, {Bytes, Bytes + sizeof(Form)})));
    EXPECT_FALSE(RecordVariable(kFirstMac));
  }
  EXPECT_FALSE(KeyWanted) << "a pop-up waited for a key";
  EXPECT_EQ(Fw.Console().Out().Text(), "") << "something was drawn";
}

TEST_F(ConfigStringTest, AWriteAfterTheConsumerLeftAnIdleInterfaceTellsNobody) {
  platform::Ip4ConfigConsumer &Stack = Consumer(Port->Handle());
  ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
  ASSERT_TRUE(Stack.WaitConfigured(2 * kSecond));
  // The record taken away: the consumer's restart leaves the interface idle.
  ASSERT_STATUS(EFI_SUCCESS,
                Hii.RouteConfig(RecordResponse(std::vector<UINT8>(RECORD_BLOCK_SIZE, 0))));
  ASSERT_EQ(Stack.ReconfigCount(), 1u);
  EXPECT_STATUS(EFI_NOT_STARTED, Stack.End());
  // The IPv4 stack goes, and its events with it.
  Consumers.clear();

  // Stack is gone from here on. The write must succeed without signalling an event that went with
  // it, and a new consumer then shows that the record was stored for use.
  std::vector<UINT8> Record = StaticRecord(kFirstMac, "10.9.8.7", "255.255.0.0", "10.9.0.1");
  EXPECT_STATUS(EFI_SUCCESS, Hii.RouteConfig(RecordResponse(Block(Record))));
  EXPECT_EQ(RecordVariable(kFirstMac), Record);
  platform::Ip4ConfigConsumer &Next = Consumer(Port->Handle());
  ASSERT_STATUS(EFI_SUCCESS, Next.Begin());
  EXPECT_EQ(Next.Current()->Describe(), "10.9.8.7/255.255.0.0 via 10.9.0.1");
}

// A managed network service that makes no child, so that its card's address cannot be read.
EFI_STATUS EFIAPI RefuseChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE *) {
  return EFI_DEVICE_ERROR;
}
// Its partner hands out no child, so there is no handle that this function could accept.
EFI_STATUS EFIAPI NoChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE) {
  return EFI_INVALID_PARAMETER;
}

TEST_F(ConfigStringTest, TheFirstWriteRemovesTheRecordsOfCardsThatAreGone) {
  // Differs from the fixture's card and the second one, and no card with this address is added.
  const MAC Gone = {0x00, 0x11, 0x22, 0x33, 0x44, 0xCC};
  // A card whose address cannot be read, found before the other card: it tells nothing
  // about which cards are present.
  EFI_SERVICE_BINDING_PROTOCOL Unreadable = {RefuseChild, NoChild};
  EFI_HANDLE UnreadableHandle = nullptr;
  ASSERT_STATUS(EFI_SUCCESS,
                Fw.InstallProtocol(&UnreadableHandle,
                                   EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &Unreadable));
  platform::Nic &Other = AddNic(kSecondMac);
  // This record and the one for Gone are made the same way. What separates them is that a card
  // with this address is present, which is what must decide.
  StoreRecordVariable(kSecondMac, RecordBytes(kSecondMac, RECORD_ORIGIN_DHCP, true));
  StoreRecordVariable(Gone, RecordBytes(Gone, RECORD_ORIGIN_DHCP, true));
  (void)Other;
  std::vector<UINT8> Record = StaticRecord(kFirstMac, "10.9.8.7", "255.255.0.0", "10.9.0.1");
  ASSERT_STATUS(EFI_SUCCESS, Hii.RouteConfig(RecordResponse(Block(Record))));
  EXPECT_FALSE(RecordVariable(Gone));
  EXPECT_TRUE(RecordVariable(kSecondMac));
  EXPECT_TRUE(RecordVariable(kFirstMac));
  // The record is put back and the same write repeated. It survives this time, so the clean-up ran
  // with the first write and not with the second.
  StoreRecordVariable(Gone, RecordBytes(Gone, RECORD_ORIGIN_DHCP, true));
  ASSERT_STATUS(EFI_SUCCESS, Hii.RouteConfig(RecordResponse(Block(Record))));
  EXPECT_TRUE(RecordVariable(Gone)) << "once a boot";
  // Unreadable lives on this function's stack, so it has to leave the handle before the function
  // returns; otherwise the firmware would keep a pointer to it.
  EXPECT_STATUS(EFI_SUCCESS, Fw.UninstallProtocol(UnreadableHandle,
                                                  EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                                                  &Unreadable));
}

}  // namespace
}  // namespace harrowen_test
