// The initiator's DHCP acquisition: the root-path rules, the offers it passes over, the
// lease and ack it takes, the request list it sends, and that every path gives the child
// and the lease back.
#include "drivers/brannock/dhcp.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/unit/brannock/dhcp_fixture.h"

const IMAGE_FRAME gImageFrame = {};

namespace {

using namespace dhcp_test;

// ---------------------------------------------------------------------------
// Root path
// ---------------------------------------------------------------------------
class RootPathTest : public DhcpFixture {};

// Each text is parsed over freshly marked settings, so the expected columns show both the status
// and how far the parser got. The fields are written in the order address, port, LUN, name, and a
// failure does not roll back what was stored before it.
TEST_F(RootPathTest, FieldsAndTheirRules) {
  // 5 + 218 = 223 characters, the longest name that is accepted; the case that appends "b" makes
  // it 224 and is refused.
  const std::string Long223 = "iqn.x" + std::string(218, 'a');
  struct CASE {
    std::string Text;
    EFI_STATUS Status;
    // What the settings hold afterwards ("" for the marker values).
    std::string Address;
    // 1 is the marker Mark() stores, so it means the port was not reached; an empty port field
    // gives 3260.
    UINT16 Port;
    // Eight 0xEE bytes mean the LUN was not stored, while eight zeros are the result of an empty
    // LUN field.
    std::vector<UINT8> Lun;
    std::string Name;
  };
  // LUN 1 sits in the second byte, because the first two bytes hold the number with its high byte
  // first.
  const std::vector<UINT8> Marker(8, 0xEE), Zero(8, 0), One = {0, 1, 0, 0, 0, 0, 0, 0};
  // The fields after the case-sensitive prefix are address, protocol, port, LUN and name. A wrong
  // prefix or nothing behind it gives EFI_NOT_FOUND, and a text of the wrong shape gives
  // EFI_INVALID_PARAMETER; both leave every marker in place. Protocol 7 fails after the address is
  // stored but before the port is touched (still 1), whereas a bad port fails with 3260 already
  // there as the default. A name of the "eui." form is refused last, with its own status, after
  // LUN 5 was stored.
  const std::vector<CASE> Cases = {
      {"iscsi:192.168.1.10::::iqn.2001-04.test:disk1", EFI_SUCCESS, "192.168.1.10", 3260, Zero,
       "iqn.2001-04.test:disk1"},
      {"iscsi:192.168.1.10:6:3261:1:iqn.x.y", EFI_SUCCESS, "192.168.1.10", 3261, One, "iqn.x.y"},
      {"iscsi:192.168.1.10:17:::", EFI_INVALID_PARAMETER, "", 1, Marker, ""},
      {"iscsi:192.168.1.10:17::0:iqn.x.y", EFI_INVALID_PARAMETER, "", 1, Marker, ""},
      {"iscsi:target.example.com::::iqn.x.y", EFI_INVALID_PARAMETER, "", 1, Marker, ""},
      {"iSCSI:192.168.1.10::::iqn.x.y", EFI_NOT_FOUND, "", 1, Marker, ""},
      {"iscsi:", EFI_NOT_FOUND, "", 1, Marker, ""},
      {"iscsi", EFI_NOT_FOUND, "", 1, Marker, ""},
      {"iscsi:192.168.1.10:6:3260:0", EFI_INVALID_PARAMETER, "", 1, Marker, ""},
      {"iscsi:192.168.1.10::::", EFI_INVALID_PARAMETER, "", 1, Marker, ""},
      {"iscsi:::::iqn.x.y", EFI_INVALID_PARAMETER, "", 1, Marker, ""},
      {"iscsi:192.168.1.10:::::iqn.x.y", EFI_INVALID_PARAMETER, "", 1, Marker, ""},
      // Later fields fail after the earlier ones were written.
      {"iscsi:192.168.1.10:7:3261:1:iqn.x.y", EFI_INVALID_PARAMETER, "192.168.1.10", 1, Marker, ""},
      {"iscsi:192.168.1.10::3262:1-2-3-4-5:iqn.x.y", EFI_INVALID_PARAMETER, "192.168.1.10", 3262,
       Marker, ""},
      {"iscsi:192.168.1.10::3262:5:eui.0123456789abcdef",
       EFI_PROTOCOL_ERROR,
       "192.168.1.10",
       3262,
       {0, 5, 0, 0, 0, 0, 0, 0},
       ""},
      {"iscsi:192.168.1.10::::" + Long223 + "b", EFI_INVALID_PARAMETER, "192.168.1.10", 3260, Zero,
       ""},
      // The name is lower-cased and keeps every ":"; 223 characters still fit.
      {"iscsi:10.0.0.1::::IQN.2001-04.Test:Disk:1", EFI_SUCCESS, "10.0.0.1", 3260, Zero,
       "iqn.2001-04.test:disk:1"},
      {"iscsi:10.0.0.1::::" + Long223, EFI_SUCCESS, "10.0.0.1", 3260, Zero, Long223},
      // A port that is not a TCP port number is refused, not cut to 16 bits.
      {"iscsi:10.0.0.1::70000::iqn.x.y", EFI_INVALID_PARAMETER, "10.0.0.1", 3260, Marker, ""},
      {"iscsi:10.0.0.1::32a::iqn.x.y", EFI_INVALID_PARAMETER, "10.0.0.1", 3260, Marker, ""},
      {"iscsi:10.0.0.1::0::iqn.x.y", EFI_INVALID_PARAMETER, "10.0.0.1", 3260, Marker, ""},
      {"iscsi:10.0.0.1::65535::iqn.x.y", EFI_SUCCESS, "10.0.0.1", 65535, Zero, "iqn.x.y"},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Text);
    // The length is passed as a UINT8, so a longer text would be cut by the cast and test
    // something else. The longest one here has 22 + 224 = 246 characters.
    ASSERT_LE(Case.Text.size(), 255u);
    // Without fresh markers a field left over from the previous case could pass for one written by
    // this case.
    Mark(Session.get());
    // Exactly the option's bytes, so that reading past them is caught.
    std::vector<UINT8> Data(Case.Text.begin(), Case.Text.end());
    ISCSI_SESSION_SETTINGS &Settings = Session->SessionSettings;
    EXPECT_STATUS(Case.Status,
                  RootPathParse(Data.data(), static_cast<UINT8>(Data.size()), &Settings));
    EXPECT_EQ(Text(Settings.TargetIpAddress), Case.Address.empty() ? "9.9.9.4" : Case.Address);
    // The braces make a temporary copy, so EXPECT_EQ does not bind a reference to the field
    // itself.
    EXPECT_EQ(UINT16{Settings.TargetPort}, Case.Port);
    EXPECT_EQ(std::vector<UINT8>(Settings.BootLun, Settings.BootLun + 8), Case.Lun);
    EXPECT_STREQ(Settings.TargetName, Case.Name.empty() ? "iqn.marker" : Case.Name.c_str());
    EXPECT_EQ(NewAllocations(), "");
  }
}

TEST_F(RootPathTest, OnlyTheOptionsBytesAreRead) {
  // The length ends the text even where the buffer goes on.
  const std::string Text = "iscsi:10.0.0.1::::iqn.x.y:more";
  std::vector<UINT8> Data(Text.begin(), Text.end());
  // Taking 5 off the size cuts ":more" from the option, though the bytes are still in the buffer.
  // A parser that ran on past the length would return "iqn.x.y:more" as the name.
  ASSERT_STATUS(EFI_SUCCESS, RootPathParse(Data.data(), static_cast<UINT8>(Text.size() - 5),
                                           &Session->SessionSettings));
  EXPECT_STREQ(Session->SessionSettings.TargetName, "iqn.x.y");
}

// ---------------------------------------------------------------------------
// Acquisition
// ---------------------------------------------------------------------------
class DhcpAcquireTest : public DhcpFixture {};

// The ack carries another mask, router and DNS server than its offer, so each expected value tells
// which packet it was taken from.
TEST_F(DhcpAcquireTest, TargetFromTheFirstOfferWithARootPathAndAddressesFromItsAck) {
  platform::Dhcp4ScriptedOffer WithPath = Offer(21, ROOT_PATH);
  platform::Dhcp4Reply Ack = WithPath.Offer;
  Ack.Options = {platform::Dhcp4Option::Address(1, Ip(255, 255, 0, 0)),
                 platform::Dhcp4Option::Address(3, Ip(192, 168, 7, 1)),
                 platform::Dhcp4Option::Address(6, Ip(192, 168, 7, 53)),
                 platform::Dhcp4Option::Address(54, Ip(192, 168, 1, 2)),
                 platform::Dhcp4Option::Text(17, ROOT_PATH)};
  WithPath.Ack = Ack;
  // Only the middle offer should be taken: 20 has no root path, and 22 would do but comes after
  // the choice was made.
  Dhcp.SetOffers({Offer(20, nullptr), WithPath, Offer(22, ROOT_PATH)});

  ASSERT_STATUS(EFI_SUCCESS, Acquire(true));
  const ISCSI_SESSION_SETTINGS &Settings = Session->SessionSettings;
  EXPECT_EQ(Text(Settings.InitiatorAddress), "192.168.1.21");
  EXPECT_EQ(Text(Settings.InitiatorSubnetMask), "255.255.0.0");
  EXPECT_EQ(Text(Settings.InitiatorGateway), "192.168.7.1");
  EXPECT_EQ(Text(Session->PrimaryDnsServer), "192.168.7.53");
  EXPECT_EQ(Text(Session->SecondaryDnsServer), "9.9.9.6");  // one server only
  EXPECT_EQ(Text(Session->DhcpServerAddress), "192.168.1.2");
  EXPECT_EQ(Text(Settings.TargetIpAddress), "192.168.1.10");
  EXPECT_EQ(UINT16{Settings.TargetPort}, 3261);
  EXPECT_EQ(Settings.BootLun[1], 1);
  EXPECT_STREQ(Settings.TargetName, "iqn.2001-04.test:disk1");

  // The offer without a root path was passed over; the next one was taken.
  std::vector<std::pair<EFI_DHCP4_EVENT, EFI_STATUS>> Offers;
  for (const auto &Record : Dhcp.Callbacks()) {
    if (Record.Event == Dhcp4RcvdOffer || Record.Event == Dhcp4SelectOffer) {
      Offers.push_back({Record.Event, Record.Returned});
    }
  }
  // EFI_NOT_READY tells the DHCP4 service to go on collecting offers and EFI_SUCCESS ends the
  // collecting. The second success is the same check run again on the selected offer, and no third
  // Dhcp4RcvdOffer shows that offer 22 was not looked at.
  EXPECT_EQ(Offers,
            (std::vector<std::pair<EFI_DHCP4_EVENT, EFI_STATUS>>{{Dhcp4RcvdOffer, EFI_NOT_READY},
                                                                 {Dhcp4RcvdOffer, EFI_SUCCESS},
                                                                 {Dhcp4SelectOffer, EFI_SUCCESS}}));

  // Asked for 1, 3, 6 and 17 in every packet it sent.
  ASSERT_EQ(Dhcp.Sent().size(), 2u);
  for (const auto &Packet : Dhcp.Sent()) {
    // Option 55 is the list of requested options; the assertion stops the test before a missing
    // one is dereferenced.
    ASSERT_NE(Packet.Find(55), nullptr);
    EXPECT_EQ(Packet.Find(55)->Data, (std::vector<UINT8>{1, 3, 6, 17}));
  }

  // Stopped and given up before the child went.
  std::vector<std::string> Tail;
  // Parse calls are left out so that the list pins the order of the child's life alone. The lease
  // has to be read with GetModeData before Stop, and the configuration is dropped before the child
  // is destroyed.
  for (const auto &Call : Dhcp.Calls()) {
    if (Call.Member != "Parse") {
      Tail.push_back(Call.Member);
    }
  }
  EXPECT_EQ(Tail, (std::vector<std::string>{"CreateChild", "Configure", "Start", "GetModeData",
                                            "Stop", "Configure(null)", "DestroyChild"}));
  ExpectReleased("after success");
}

// With a stored target, an offer without a root path is good enough, and the addresses come from
// the ack, which here repeats the offer.
TEST_F(DhcpAcquireTest, AddressesOnlyWhenTheTargetIsStored) {
  Dhcp.SetOffers({Offer(20, nullptr)});
  ASSERT_STATUS(EFI_SUCCESS, Acquire(false));
  const ISCSI_SESSION_SETTINGS &Settings = Session->SessionSettings;
  EXPECT_EQ(Text(Settings.InitiatorAddress), "192.168.1.20");
  EXPECT_EQ(Text(Settings.InitiatorSubnetMask), "255.255.255.0");
  // The offer lists routers .254 and .253; the first one becomes the gateway.
  EXPECT_EQ(Text(Settings.InitiatorGateway), "192.168.1.254");
  EXPECT_EQ(Text(Session->PrimaryDnsServer), "192.168.1.53");
  EXPECT_EQ(Text(Session->SecondaryDnsServer), "192.168.1.54");
  EXPECT_EQ(Text(Session->DhcpServerAddress), "192.168.1.2");
  EXPECT_EQ(Text(Settings.TargetIpAddress), "9.9.9.4");  // the stored target stays
  EXPECT_STREQ(Settings.TargetName, "iqn.marker");
  EXPECT_TRUE(Dhcp.Callbacks().empty());  // no callback installed
  ASSERT_FALSE(Dhcp.Sent().empty());
  for (const auto &Packet : Dhcp.Sent()) {
    ASSERT_NE(Packet.Find(55), nullptr);
    // 17 is not requested, since no root path is wanted.
    EXPECT_EQ(Packet.Find(55)->Data, (std::vector<UINT8>{1, 3, 6}));
  }
  ExpectReleased("after success");
}

TEST_F(DhcpAcquireTest, FailuresAreReturnedAndLeaveNothingBehind) {
  platform::Dhcp4ScriptedOffer ShortDns = Offer(20, nullptr);
  // Index 3 is the DNS option in the list Offer() builds (54, 1, 3, 6). Six bytes are one address
  // and a half, and an address list must be a multiple of four.
  ShortDns.Offer.Options[3] = platform::Dhcp4Option::Bytes(6, {192, 168, 1, 53, 0, 0});
  platform::Dhcp4ScriptedOffer ShortServerId = Offer(20, nullptr);
  ShortServerId.Ack = ShortServerId.Offer;
  // The copied ack already has a good identifier, so it now holds option 54 twice, the second time
  // a byte short.
  ShortServerId.Ack->Options.push_back(platform::Dhcp4Option::Bytes(54, {192, 168, 1}));
  platform::Dhcp4ScriptedOffer Unanswered = Offer(20, nullptr);
  // The offer arrives but the request gets no ack, so the exchange has to end by timeout.
  Unanswered.AnswerRequest = false;

  struct CASE {
    const char *Name;
    std::vector<platform::Dhcp4ScriptedOffer> Offers;
    bool TargetFromDhcp;
    std::string FailMember;  // a DHCP4 call made to fail with EFI_DEVICE_ERROR
    bool Unplugged;
    EFI_STATUS Status;
    bool InitiatorWritten;  // the lease's addresses reached the settings
  };
  // Unusable root paths end in EFI_TIMEOUT and not in a parse error, because the offer check
  // passes such offers over until none is left. The cases with InitiatorWritten set show the order
  // inside the acquisition: the leased address is stored before the ack's options are read, and it
  // stays when reading them fails.
  const std::vector<CASE> Cases = {
      {"no offer carries a root path",
       {Offer(20, nullptr), Offer(21, nullptr)},
       true,
       "",
       false,
       EFI_TIMEOUT,
       false},
      {"only a root path with a host name",
       {Offer(20, "iscsi:target.example.com::::iqn.x.y")},
       true,
       "",
       false,
       EFI_TIMEOUT,
       false},
      {"no server", {}, false, "", false, EFI_TIMEOUT, false},
      {"the server ignores the request", {Unanswered}, false, "", false, EFI_TIMEOUT, false},
      {"DNS option of 6 bytes", {ShortDns}, false, "", false, EFI_INVALID_PARAMETER, true},
      {"server identifier of 3 bytes",
       {ShortServerId},
       false,
       "",
       false,
       EFI_INVALID_PARAMETER,
       true},
      {"cable out", {Offer(20, nullptr)}, false, "", true, EFI_NO_MEDIA, false},
      {"child not created",
       {Offer(20, nullptr)},
       false,
       "CreateChild",
       false,
       EFI_DEVICE_ERROR,
       false},
      {"configuration refused",
       {Offer(20, nullptr)},
       false,
       "Configure",
       false,
       EFI_DEVICE_ERROR,
       false},
      {"start fails", {Offer(20, nullptr)}, false, "Start", false, EFI_DEVICE_ERROR, false},
      {"mode data unreadable",
       {Offer(20, nullptr)},
       false,
       "GetModeData",
       false,
       EFI_DEVICE_ERROR,
       false},
      {"ack unreadable", {Offer(20, nullptr)}, false, "Parse", false, EFI_DEVICE_ERROR, true},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Mark(Session.get());
    Dhcp.SetOffers(Case.Offers);
    // The check for an unplugged cable needs an empty call log, so calls from earlier cases must
    // go first.
    Dhcp.ClearLogs();
    if (!Case.FailMember.empty()) {
      Dhcp.FailCall(Case.FailMember, EFI_DEVICE_ERROR);
    }
    // Set in each case, which also plugs the cable back in after the case that pulled it.
    Nic.SetMediaPresent(!Case.Unplugged);
    EXPECT_STATUS(Case.Status, Acquire(Case.TargetFromDhcp));
    EXPECT_EQ(Text(Session->SessionSettings.InitiatorAddress),
              Case.InitiatorWritten ? "192.168.1.20" : "9.9.9.1");
    ExpectReleased(Case.Name);
    if (Case.Unplugged) {
      EXPECT_TRUE(Dhcp.Calls().empty());  // no child for a port without a link
    }
  }

  // A controller without a DHCP4 service.
  platform::NicOptions Plain;
  Plain.Mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0xBB};
  Plain.PciDevice = 3;
  platform::Nic Other(Fw, Plain);
  // The fixture's DHCP4 service sits on Nic's handle alone, so this controller has nothing to
  // create a child from.
  EXPECT_STATUS(EFI_UNSUPPORTED, DhcpAcquire(Image, Other.Handle(), Session.get()));
  EXPECT_EQ(NewAllocations(), "");
}

// The callback on its own: events it ignores and offers it cannot read.
TEST_F(DhcpAcquireTest, OfferCheckAnswers) {
  // No exchange runs here; the child only supplies a protocol pointer to hand to the callback.
  EFI_HANDLE Child = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Dhcp.Binding()->CreateChild(Dhcp.Binding(), &Child));
  EFI_DHCP4_PROTOCOL *Dhcp4 = Fw.Protocol<EFI_DHCP4_PROTOCOL>(Child);
  ISCSI_SESSION_SETTINGS *Settings = &Session->SessionSettings;
  std::vector<UINT8> Garbage(sizeof(EFI_DHCP4_PACKET), 0);
  auto *Bad = reinterpret_cast<EFI_DHCP4_PACKET *>(Garbage.data());
  Bad->Size = static_cast<UINT32>(Garbage.size());
  // Length leaves out the two 4-byte fields Size and Length themselves, so the sizes are
  // consistent and only the content is unreadable.
  Bad->Length = static_cast<UINT32>(Garbage.size() - 8);  // no magic cookie
  // These events return success even with an unreadable packet, because an error from the callback
  // would end the exchange.
  for (EFI_DHCP4_EVENT Event :
       {Dhcp4SendDiscover, Dhcp4SendRequest, Dhcp4RcvdAck, Dhcp4BoundCompleted}) {
    EXPECT_STATUS(EFI_SUCCESS,
                  DhcpOfferCheck(Dhcp4, Settings, Dhcp4Selecting, Event, Bad, nullptr));
  }
  // An offer that cannot be read is treated like one without a root path: passed over, with the
  // settings untouched.
  EXPECT_STATUS(EFI_NOT_READY,
                DhcpOfferCheck(Dhcp4, Settings, Dhcp4Selecting, Dhcp4RcvdOffer, Bad, nullptr));
  EXPECT_STATUS(EFI_NOT_READY,
                DhcpOfferCheck(Dhcp4, Settings, Dhcp4Selecting, Dhcp4SelectOffer, Bad, nullptr));
  EXPECT_STREQ(Settings->TargetName, "iqn.marker");
  EXPECT_STATUS(EFI_SUCCESS, Dhcp.Binding()->DestroyChild(Dhcp.Binding(), Child));
}

}  // namespace
