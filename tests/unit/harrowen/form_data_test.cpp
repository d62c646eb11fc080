// The form's answers on their own: addresses as text, masks, the answers turned into a
// record (with each message a bad answer shows), the record shown as answers, and blocks
// of the record's varstore, which are outside input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/harrowen/form.h"
#include "tests/unit/support/platform_fixture.h"

// Follows an IPv4 setup from the form's text fields to the stored record and back. The address and
// mask helpers are tried alone; then a fixture with one interface sends answers through
// ApplyFormData, inspects the variable this leaves, and reads it again with FillFormData.
// ApplyRecordBlock reaches the same variable from raw bytes. The steps of a test share Instance
// and the variable store, so what is shown depends on what was saved before it, and the loops put
// the variable into a known state ahead of each case.
const IMAGE_FRAME gImageFrame = {};

namespace {

// Written as hex digits this is 0011223344AA, the name of the variable the record is kept under,
// so the two have to change together.
constexpr UINT8 kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA};

// Formats the bytes by itself instead of calling FormatDottedQuad, which is under test here.
std::string Text(const EFI_IPv4_ADDRESS &A) {
  return std::to_string(A.Addr[0]) + "." + std::to_string(A.Addr[1]) + "." +
         std::to_string(A.Addr[2]) + "." + std::to_string(A.Addr[3]);
}

TEST(DottedQuadTest, FourNumbersUpTo255SeparatedByDots) {
  struct CASE {
    std::u16string Text;
    bool Valid;
    const char *Bytes;  // as parsed, also when invalid
  } Cases[] = {
      {u"1.2.3.4", true, "1.2.3.4"},
      {u"1.2.3.4.", true, "1.2.3.4"},
      {u"1..3.4", true, "1.0.3.4"},
      {u"192.168.001.010", true, "192.168.1.10"},
      {u"1.2.3", false, "1.2.3.0"},
      {u"1.2.3.4.5", false, "1.2.3.4"},
      {u"1.2.256.4", false, "1.2.0.0"},
      {u"1.2.3.4x", false, "1.2.3.4"},
      {u"a.b.c.d", false, "0.0.0.0"},
      {u"", false, "0.0.0.0"},
      {u"99999999999999999999.1.1.1", false, "0.0.0.0"},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(platform::Utf8(Case.Text));
    // The longest case has 26 units. The 16 extra ones make room for it, and the zeros behind the
    // text are its terminator.
    CHAR16 Field[IP4_ADDRESS_TEXT_LENGTH + 16] = {};
    std::memcpy(Field, Case.Text.data(), Case.Text.size() * sizeof(CHAR16));
    // Starts as zeros, so a 0 in the expected bytes may be one the parser wrote or one it never
    // reached.
    EFI_IPv4_ADDRESS Address = {};
    EXPECT_EQ(ParseDottedQuad(Field, Case.Text.size() + 1, &Address) == EFI_SUCCESS, Case.Valid);
    EXPECT_EQ(Text(Address), Case.Bytes);
  }
  // A field with no terminator in it is not read past its end.
  CHAR16 Full[IP4_ADDRESS_TEXT_LENGTH];
  for (CHAR16 &Unit : Full) {
    Unit = u'1';
  }
  Full[1] = u'.';
  Full[3] = u'.';
  Full[5] = u'.';
  EFI_IPv4_ADDRESS Address = {};
  EXPECT_EQ(ParseDottedQuad(Full, IP4_ADDRESS_TEXT_LENGTH, &Address), EFI_INVALID_PARAMETER);
}

TEST(DottedQuadTest, MasksHaveAPrefixOnlyWhenContiguous) {
  struct CASE {
    EFI_IPv4_ADDRESS Mask;
    UINTN Prefix;
  } Cases[] = {{{{0, 0, 0, 0}}, 0},          {{{255, 0, 0, 0}}, 8},
               {{{255, 255, 255, 0}}, 24},   {{{255, 255, 255, 255}}, 32},
               {{{255, 255, 255, 252}}, 30}, {{{255, 0, 255, 0}}, 0},
               {{{255, 255, 0, 255}}, 0},    {{{0, 0, 0, 255}}, 0}};
  for (const CASE &Case : Cases) {
    EXPECT_EQ(MaskPrefixLength(Case.Mask), Case.Prefix) << Text(Case.Mask);
  }
  // The widest address has 15 characters and needs 16 units with its terminator, so this is the
  // case that shows whether IP4_ADDRESS_TEXT_LENGTH is large enough.
  CHAR16 Shown[IP4_ADDRESS_TEXT_LENGTH];
  EFI_IPv4_ADDRESS Widest = {{255, 255, 255, 255}};
  FormatDottedQuad(&Widest, Shown);
  EXPECT_EQ(platform::Utf8(Shown), "255.255.255.255");
}

class FormDataTest : public PlatformFixture {
 protected:
  void SetUp() override {
    PlatformFixture::SetUp();
    Instance.Identity.IfType = 1;
    Instance.Identity.AddressSize = 6;
    std::memcpy(Instance.Identity.Address, kMac, 6);
    // Instance only points at Name, which works because both belong to the fixture and go away
    // together.
    Instance.MacString = Name;
    // Every pop-up waits for a key.
    Fw.Console().In().OnKeyWanted([this] { Fw.Console().In().PushKey(0, u'\r'); });
  }

  // Copies each text without a terminator; the zeroed form supplies it, so a text must be shorter
  // than its field. The 2 is the size of a UTF-16 unit. An empty text leaves the field as zeros.
  IP4_FORM_DATA Answers(UINT8 Enabled, UINT8 Dhcp, const std::u16string &Address,
                        const std::u16string &Mask, const std::u16string &Gateway) {
    IP4_FORM_DATA Form = {};
    Form.Enabled = Enabled;
    Form.UseDhcp = Dhcp;
    std::memcpy(Form.AddressText, Address.data(), Address.size() * 2);
    std::memcpy(Form.MaskText, Mask.data(), Mask.size() * 2);
    std::memcpy(Form.GatewayText, Gateway.data(), Gateway.size() * 2);
    return Form;
  }
  std::optional<std::vector<UINT8>> Stored() {
    auto Found = Fw.Variables().Get(u"0011223344AA", NIC_IP4_RECORD_GUID);
    return Found ? std::optional(Found->Data) : std::nullopt;
  }

  CHAR16 Name[13] = u"0011223344AA";
  IP4_CONFIG_PORT Instance = IP4_CONFIG_PORT_TEMPLATE;
  const CHAR16 *Rejection = nullptr;
};

TEST_F(FormDataTest, AnswersBecomeARecordOrAreRefusedWithTheirMessage) {
  struct CASE {
    const char *Name;
    IP4_FORM_DATA Form;
    EFI_STATUS Status;
    const char *Message;  // for the user, "" for none
  } Cases[] = {
      {"static", Answers(1, 0, u"192.168.1.10", u"255.255.255.0", u"192.168.1.1"), EFI_SUCCESS, ""},
      {"no gateway", Answers(1, 0, u"192.168.1.10", u"255.255.255.0", u"0.0.0.0"), EFI_SUCCESS, ""},
      {"DHCP", Answers(1, 1, u"junk", u"", u""), EFI_SUCCESS, ""},
      {"class D", Answers(1, 0, u"224.0.0.1", u"255.255.255.0", u""), EFI_INVALID_PARAMETER,
       "Invalid IP address!"},
      {"no address", Answers(1, 0, u"", u"255.255.255.0", u""), EFI_INVALID_PARAMETER,
       "Invalid IP address!"},
      {"mask 0", Answers(1, 0, u"192.168.1.10", u"0.0.0.0", u""), EFI_INVALID_PARAMETER,
       "Invalid Subnet Mask!"},
      {"other subnet", Answers(1, 0, u"192.168.1.10", u"255.255.255.0", u"10.0.0.1"),
       EFI_INVALID_PARAMETER, "Local IP and Gateway are not in the same subnet."},
      // Contiguity is the record's rule: no message, nothing stored.
      {"mask with a hole", Answers(1, 0, u"192.168.1.10", u"255.0.255.0", u""),
       EFI_INVALID_PARAMETER, ""},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Removed before each case, so that a record found afterwards was written by this case and a
    // refusal can be seen to store nothing.
    Fw.Variables().Remove(u"0011223344AA", NIC_IP4_RECORD_GUID);
    Fw.Console().Out().Clear();
    // No case expects "unset", so ApplyFormData has to set the pointer on every path, also when
    // there is no message. Null and an empty text both count as none.
    Rejection = u"unset";
    EXPECT_STATUS(Case.Status, ApplyFormData(&Case.Form, &Instance, &Rejection));
    EXPECT_EQ(Stored().has_value(), Case.Status == EFI_SUCCESS);
    EXPECT_EQ(Rejection == nullptr ? "" : platform::Utf8(Rejection), Case.Message);
    // Whether anyone is there to see it is the caller's to know.
    EXPECT_EQ(Fw.Console().Out().Text(), "");
  }
}

TEST_F(FormDataTest, SavedAnswersComeBackAsTheyWereGiven) {
  IP4_FORM_DATA Static = Answers(1, 0, u"192.168.1.10", u"255.255.255.0", u"192.168.1.1");
  ASSERT_STATUS(EFI_SUCCESS, ApplyFormData(&Static, &Instance, &Rejection));
  auto Bytes = Stored();
  ASSERT_TRUE(Bytes);
  // The fixed part takes 72 bytes and each route 12, so two routes make 72 + 2 * 12 = 96.
  ASSERT_EQ(Bytes->size(), 96u);
  const auto *Record = reinterpret_cast<const NIC_IP4_RECORD *>(Bytes->data());
  EXPECT_EQ(Record->Origin, RECORD_ORIGIN_STATIC);
  EXPECT_TRUE(Record->Keep);
  EXPECT_EQ(Text(RecordRoutes(Record)[0].SubnetAddress), "192.168.1.0");
  EXPECT_EQ(Text(RecordRoutes(Record)[0].SubnetMask), "255.255.255.0");
  EXPECT_EQ(Text(RecordRoutes(Record)[0].GatewayAddress), "0.0.0.0");
  EXPECT_EQ(Text(RecordRoutes(Record)[1].SubnetAddress), "0.0.0.0");
  EXPECT_EQ(Text(RecordRoutes(Record)[1].GatewayAddress), "192.168.1.1");

  IP4_FORM_DATA Shown = {};
  FillFormData(&Instance, &Shown);
  // Comparing the raw bytes works because both forms started as zeros, including the rest of each
  // field behind its text. It also means the addresses come back in the spelling given, which
  // holds for numbers without leading zeros.
  EXPECT_EQ(std::memcmp(&Shown, &Static, sizeof(Shown)), 0);
  EXPECT_EQ(Text(Instance.FormCache.Gateway), "192.168.1.1");

  // Saved over the static record, so the size shows that the old routes do not survive the change
  // to DHCP.
  IP4_FORM_DATA Dhcp = Answers(1, 1, u"", u"", u"");
  ASSERT_STATUS(EFI_SUCCESS, ApplyFormData(&Dhcp, &Instance, &Rejection));
  EXPECT_EQ(Stored()->size(), 72u) << "DHCP chosen: no routes";
  Shown = {};
  FillFormData(&Instance, &Shown);
  EXPECT_EQ(Shown.Enabled, 1);
  EXPECT_EQ(Shown.UseDhcp, 1);

  IP4_FORM_DATA Off = Answers(0, 0, u"", u"", u"");
  ASSERT_STATUS(EFI_SUCCESS, ApplyFormData(&Off, &Instance, &Rejection));
  EXPECT_FALSE(Stored());
  // Switching off twice succeeds here, while StoreRecord with a null record answers EFI_NOT_FOUND
  // when there is none.
  ASSERT_STATUS(EFI_SUCCESS, ApplyFormData(&Off, &Instance, &Rejection))
      << "nothing to delete is no error";
  Shown = {};
  FillFormData(&Instance, &Shown);
  EXPECT_EQ(Shown.Enabled, 0);
}

TEST_F(FormDataTest, AStaticRecordWithoutASecondRouteShowsNoGateway) {
  std::vector<UINT8> Bytes(72 + 12, 0);
  auto *Record = reinterpret_cast<NIC_IP4_RECORD *>(Bytes.data());
  Record->Identity = Instance.Identity;
  Record->Origin = RECORD_ORIGIN_STATIC;
  Record->IpConfig.StationAddress = {{10, 0, 0, 5}};
  Record->IpConfig.SubnetMask = {{255, 0, 0, 0}};
  Record->IpConfig.RouteTableSize = 1;
  RecordRoutes(Record)[0] = {{{10, 0, 0, 0}}, {{255, 0, 0, 0}}, {{10, 0, 0, 1}}};
  // Put straight into the store, since saving static answers through the form writes two routes.
  // The 3 is the non-volatile and boot-service attributes together.
  Fw.Variables().Set(u"0011223344AA", NIC_IP4_RECORD_GUID, 3, Bytes);
  IP4_FORM_DATA Shown = {};
  FillFormData(&Instance, &Shown);
  EXPECT_EQ(platform::Utf8(Shown.AddressText), "10.0.0.5");
  EXPECT_EQ(platform::Utf8(Shown.GatewayText), "0.0.0.0");
}

TEST_F(FormDataTest, RecordBlocksClaimingMoreThanTheyHoldAreRefusedBeforeAnyCopy) {
  // Builds a full-sized block whose claims can disagree with what it holds. An address of all
  // zeros is the form's way to ask for deletion, not an interface of its own.
  auto Block = [&](UINT32 Routes, UINT8 AddressSize, bool Address) {
    std::vector<UINT8> Bytes(RECORD_BLOCK_SIZE, 0);
    auto *R = reinterpret_cast<NIC_IP4_RECORD *>(Bytes.data());
    R->Identity = Instance.Identity;
    R->Identity.AddressSize = AddressSize;
    if (!Address) {
      std::memset(R->Identity.Address, 0, sizeof(R->Identity.Address));
    }
    R->Origin = RECORD_ORIGIN_DHCP;
    R->IpConfig.RouteTableSize = Routes;
    return Bytes;
  };
  // Sixteen routes is the most a record may claim. With 0xFFFFFFFF, a size worked out in 32 bits
  // would wrap to 72 - 12 = 60 and look small, so the count has to be checked before it is
  // multiplied. Address size 33 is one more than the address field holds. Size 5 fits, but it does
  // not match the 6 of this interface.
  struct CASE {
    const char *Name;
    std::vector<UINT8> Bytes;
    EFI_STATUS Status;
    bool StoredAfter;
  } Cases[] = {
      {"sixteen routes", Block(16, 6, true), EFI_SUCCESS, true},
      {"seventeen routes", Block(17, 6, true), EFI_INVALID_PARAMETER, true},
      {"four billion routes", Block(0xFFFFFFFF, 6, true), EFI_INVALID_PARAMETER, true},
      {"address size 33", Block(0, 33, true), EFI_INVALID_PARAMETER, true},
      {"another interface", Block(0, 5, true), EFI_INVALID_PARAMETER, true},
      {"no address: delete", Block(0, 6, false), EFI_SUCCESS, false},
  };
  IP4_FORM_DATA Dhcp = Answers(1, 1, u"", u"", u"");
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Each case starts with a stored record, so a refused block can be seen to leave it alone and
    // the deleting one to remove it.
    ASSERT_STATUS(EFI_SUCCESS, ApplyFormData(&Dhcp, &Instance, &Rejection));
    // Exactly the block, so that a copy past it is a finding.
    auto Exact = std::make_unique<UINT8[]>(RECORD_BLOCK_SIZE);
    std::memcpy(Exact.get(), Case.Bytes.data(), RECORD_BLOCK_SIZE);
    EXPECT_STATUS(Case.Status, ApplyRecordBlock(Exact.get(), &Instance));
    EXPECT_EQ(Stored().has_value(), Case.StoredAfter);
  }
}

}  // namespace
