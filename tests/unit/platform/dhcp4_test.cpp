// The platform's DHCP4 service: what driver tests rely on. The order of the callback's
// events and what its answers do, Parse, the lease that GetModeData reports, the holder
// rules of the shared state machine, and asynchronous Start.
#include "platform/net/dhcp4.h"

#include <cstring>
#include <functional>

#include "platform_test.h"

namespace {

using platform::Dhcp4Option;
using platform::Dhcp4Reply;
using platform::Dhcp4ScriptedOffer;

// Drives the DHCP4 service with scripted server offers and a virtual clock, then checks callbacks,
// sent packets, mode data and status codes. A test loads offers, creates a child through the
// service binding, configures it and starts it; the service then walks from discover to bound,
// asking the callback along the way. All children share one state machine, so a child must give up
// its configuration or be destroyed before another can configure. Clock values are nanoseconds,
// which SECOND converts to.
constexpr UINT64 SECOND = 1000000000ULL;
// An iSCSI root path whose protocol, port and LUN fields are left empty between the colons. The
// tests treat it as plain text in option 17.
constexpr char ROOT_PATH[] = "iscsi:192.168.1.10::::iqn.2001-04.test:disk1";

EFI_IPv4_ADDRESS Ip(UINT8 A, UINT8 B, UINT8 C, UINT8 D) {
  return {{A, B, C, D}};
}

std::string Text(const EFI_IPv4_ADDRESS &A) {
  return std::to_string(A.Addr[0]) + "." + std::to_string(A.Addr[1]) + "." +
         std::to_string(A.Addr[2]) + "." + std::to_string(A.Addr[3]);
}

// An offer of 192.168.1.<Host> from the server 192.168.1.2.
Dhcp4ScriptedOffer Offer(UINT8 Host, bool RootPath) {
  Dhcp4Reply Reply;
  Reply.YourAddress = Ip(192, 168, 1, Host);
  // Deliberately not the address in option 54, so that a mix-up of the next-server field with the
  // server identifier shows.
  Reply.ServerAddress = Ip(192, 168, 1, 3);
  // Mask, two routers and the server identifier.
  Reply.Options = {Dhcp4Option::Address(1, Ip(255, 255, 255, 0)),
                   Dhcp4Option::Addresses(3, {Ip(192, 168, 1, 254), Ip(192, 168, 1, 253)}),
                   Dhcp4Option::Address(54, Ip(192, 168, 1, 2))};
  if (RootPath) {
    Reply.Options.push_back(Dhcp4Option::Text(17, ROOT_PATH));
  }
  // Ack stays unset here; such a script still leads to an ack and a bound client. The lease test
  // sets its own Ack.
  Dhcp4ScriptedOffer Scripted;
  Scripted.Offer = Reply;
  return Scripted;
}

// Whether a packet carries an option, read straight from its bytes.
bool Carries(const EFI_DHCP4_PACKET *Packet, UINT8 Code) {
  const UINT8 *Options = Packet->Dhcp4.Option;
  // Length starts at the DHCP header, and the options follow 236 fixed bytes and the 4-byte magic
  // cookie. A packet shorter than 240 would make this unsigned subtraction wrap.
  UINT32 Room = Packet->Length - 240;
  // At + 1 keeps both the code and its length byte inside the packet. Code 255 ends the options.
  for (UINT32 At = 0; At + 1 < Room && Options[At] != 255;) {
    // A pad is a single byte without a length, so it must be stepped over before a length is read.
    if (Options[At] == 0) {
      At++;
      continue;
    }
    if (Options[At] == Code) {
      return true;
    }
    // Steps over the code, the length byte and the data: a subnet mask with 4 data bytes advances
    // At by 6.
    At += 2 + Options[At + 1];
  }
  return false;
}

// Turns an event into one letter so that a whole run compares as a string. An event not listed
// becomes '?', which matches no expected string.
char Letter(EFI_DHCP4_EVENT Event) {
  switch (Event) {
    case Dhcp4SendDiscover:
      return 'D';
    case Dhcp4RcvdOffer:
      return 'O';
    case Dhcp4SelectOffer:
      return 'S';
    case Dhcp4SendRequest:
      return 'R';
    case Dhcp4RcvdAck:
      return 'A';
    case Dhcp4BoundCompleted:
      return 'B';
    default:
      return '?';
  }
}

// The state the service must report alongside each event. The first three belong to choosing an
// offer and the next two to the request; the default serves Dhcp4BoundCompleted.
EFI_DHCP4_STATE StateOf(EFI_DHCP4_EVENT Event) {
  switch (Event) {
    case Dhcp4SendDiscover:
    case Dhcp4RcvdOffer:
    case Dhcp4SelectOffer:
      return Dhcp4Selecting;
    case Dhcp4SendRequest:
    case Dhcp4RcvdAck:
      return Dhcp4Requesting;
    default:
      return Dhcp4Bound;
  }
}

// The test's Dhcp4Callback: Answer decides, the packet of every event is at hand.
struct Callback {
  using ANSWER = std::function<EFI_STATUS(EFI_DHCP4_EVENT, EFI_DHCP4_PACKET *)>;
  // Agrees to everything, so a test that sets no answer of its own gets a plain successful run.
  ANSWER Answer = [](EFI_DHCP4_EVENT, EFI_DHCP4_PACKET *) { return EFI_SUCCESS; };
  // The protocol takes a bare function pointer, so the object travels in CallbackContext. It must
  // stay alive as long as a configuration naming it can run. The replacement-packet argument is
  // ignored.
  static EFI_STATUS EFIAPI Thunk(EFI_DHCP4_PROTOCOL *, VOID *Context, EFI_DHCP4_STATE,
                                 EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet,
                                 EFI_DHCP4_PACKET **) {
    return static_cast<Callback *>(Context)->Answer(Event, Packet);
  }
};

class Dhcp4Test : public PlatformTest {
 protected:
  // A null handle passed to CreateChild asks for a new one. The caller receives it through Handle
  // if it needs to destroy the child later.
  EFI_DHCP4_PROTOCOL *NewChild(EFI_HANDLE *Handle = nullptr) {
    EFI_HANDLE Child = nullptr;
    EXPECT_STATUS(EFI_SUCCESS, Dhcp.Binding()->CreateChild(Dhcp.Binding(), &Child));
    if (Handle != nullptr) {
      *Handle = Child;
    }
    return Fw.Protocol<EFI_DHCP4_PROTOCOL>(Child);
  }

  // Parameter request list 1, 3, 6, 17 and a host name, as a driver would configure.
  EFI_DHCP4_CONFIG_DATA Config(Callback *With) {
    // Zeroed try counts and timeout lists leave the service on its defaults, which the cases below
    // show to be four tries of 4, 8, 16 and 32 seconds.
    EFI_DHCP4_CONFIG_DATA Data{};
    Data.Dhcp4Callback = With != nullptr ? Callback::Thunk : nullptr;
    Data.CallbackContext = With;
    Data.OptionCount = 2;
    Data.OptionList = OptionList;
    return Data;
  }

  // Raw options: code, data length, data. Here option 55 has 4 bytes, asking for codes 1, 3, 6 and
  // 17.
  UINT8 RequestList[6] = {55, 4, 1, 3, 6, 17};
  UINT8 HostName[6] = {12, 4, 'h', 'o', 's', 't'};
  // These pointers refer to the two arrays above, so changing an array after Config also changes
  // what the caller's configuration points to.
  EFI_DHCP4_PACKET_OPTION *OptionList[2] = {
      reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(RequestList),
      reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(HostName)};

  UINT8 Marker = 0;
  EFI_HANDLE Controller = NewHandle(TEST_PROTOCOL_A, &Marker);
  bool MediaPresent = true;
  // The lambda reads MediaPresent whenever it is called, so a test can unplug the cable between
  // two Starts. MediaPresent and Controller are declared before the service that depends on them.
  platform::Dhcp4Service Dhcp{Fw, Controller, {.SnpMode = [this] {
                                EFI_SIMPLE_NETWORK_MODE Mode{};
                                Mode.HwAddressSize = 6;
                                Mode.IfType = 1;
                                // The last byte, 9, is what the tests look for in the mode data
                                // and in the sent packets.
                                const UINT8 Mac[6] = {2, 0, 0, 0, 0, 9};
                                std::memcpy(Mode.CurrentAddress.Addr, Mac, 6);
                                Mode.MediaPresentSupported = TRUE;
                                Mode.MediaPresent = MediaPresent;
                                return Mode;
                              }}};
};

// ---------------------------------------------------------------------------
// The callback: event order, states, and what each answer does
// ---------------------------------------------------------------------------
TEST_F(Dhcp4Test, CallbackAnswersSteerTheSelection) {
  // Accept only offers with a root path, on the offer and again at selection.
  auto RootPathOnly = [](EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet) {
    // Not ready on an offer means keep waiting for a better one. The offer stays a candidate, so
    // it must be turned down again at selection.
    if ((Event == Dhcp4RcvdOffer || Event == Dhcp4SelectOffer) && !Carries(Packet, 17)) {
      return EFI_NOT_READY;
    }
    return EFI_SUCCESS;
  };
  auto AbortOn = [](EFI_DHCP4_EVENT Which) {
    // Which is captured by value because the returned lambda outlives this call.
    return [Which](EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *) {
      return Event == Which ? EFI_ABORTED : EFI_SUCCESS;
    };
  };
  struct CASE {
    const char *Name;
    std::vector<Dhcp4ScriptedOffer> Offers;
    Callback::ANSWER Answer;
    EFI_STATUS Status;
    UINT8 BoundHost;  // 0: not bound
    // Expected callbacks as Letter spells them. In DOOSRAB two offers arrive before one is
    // selected, requested, acknowledged and bound.
    std::string Events;
    // A lower bound only. Four tries without a result must take 4 + 8 + 16 + 32 = 60 seconds.
    UINT64 AtLeastSeconds;  // virtual time the process must have taken
  };
  // A try whose offers are all refused at selection yields DOOSS with two offers: each is put up
  // in turn, then the next discover begins. Four such tries end in a timeout. A null Answer keeps
  // the callback's default.
  const std::vector<CASE> Cases = {
      {"every answer success: the first offer is taken",
       {Offer(20, false), Offer(21, true)},
       nullptr,
       EFI_SUCCESS,
       20,
       "DOSRAB",
       0},
      {"offer without root path passed over",
       {Offer(20, false), Offer(21, true)},
       RootPathOnly,
       EFI_SUCCESS,
       21,
       "DOOSRAB",
       0},
      {"no offer carries a root path: every try fails, then timeout",
       {Offer(20, false), Offer(21, false)},
       RootPathOnly,
       EFI_TIMEOUT,
       0,
       "DOOSSDOOSSDOOSSDOOSS",
       4 + 8 + 16 + 32},
      {"an offer answered with another error is passed over, not kept",
       {Offer(20, true), Offer(21, true)},
       [](EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet) {
         // Dhcp4BoundCompleted comes without a packet, so the pointer is tested first. The last
         // address byte tells the offer of .20 from that of .21.
         bool First = Packet != nullptr && Packet->Dhcp4.Header.YourAddr.Addr[3] == 20;
         return Event == Dhcp4RcvdOffer && First ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
       },
       EFI_SUCCESS,
       21,
       "DOOSRAB",
       0},
      {"offers answered with other errors only: timeout",
       {Offer(20, true)},
       [](EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *) {
         // An error other than abort at selection rejects just that offer. With one offer each try
         // reads DOS, and the process goes on to the next try.
         return Event == Dhcp4SelectOffer ? EFI_PROTOCOL_ERROR : EFI_NOT_READY;
       },
       EFI_TIMEOUT,
       0,
       "DOSDOSDOSDOS",
       4 + 8 + 16 + 32},
      {"every offer held back: the first is taken when the try's time is up",
       {Offer(20, false), Offer(21, false)},
       [](EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *) {
         // Held-back offers are still candidates. After the first try's 4 seconds the service
         // selects the earliest one, .20.
         return Event == Dhcp4RcvdOffer ? EFI_NOT_READY : EFI_SUCCESS;
       },
       EFI_SUCCESS,
       20,
       "DOOSRAB",
       4},
      {"no server answers", {}, nullptr, EFI_TIMEOUT, 0, "DDDD", 4 + 8 + 16 + 32},
      {"aborted on the discover",
       {Offer(20, true)},
       AbortOn(Dhcp4SendDiscover),
       EFI_ABORTED,
       0,
       "D",
       0},
      {"aborted on an offer",
       {Offer(20, true), Offer(21, true)},
       AbortOn(Dhcp4RcvdOffer),
       EFI_ABORTED,
       0,
       "DO",
       0},
      {"aborted on the request",
       {Offer(20, true)},
       AbortOn(Dhcp4SendRequest),
       EFI_ABORTED,
       0,
       "DOSR",
       0},
      {"aborted on the ack", {Offer(20, true)}, AbortOn(Dhcp4RcvdAck), EFI_ABORTED, 0, "DOSRA", 0},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The service lives across all cases, so offers and logs have to be replaced before each run.
    Dhcp.SetOffers(Case.Offers);
    Dhcp.ClearLogs();
    Callback Script;
    // An empty std::function throws when called, so a null Answer must not overwrite the default.
    if (Case.Answer) {
      Script.Answer = Case.Answer;
    }
    EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
    EFI_DHCP4_CONFIG_DATA Data = Config(&Script);
    ASSERT_STATUS(EFI_SUCCESS, Dhcp4->Configure(Dhcp4, &Data));
    // Start without an event runs the process to its end, so the difference in virtual time covers
    // all its tries.
    UINT64 Before = Fw.Clock().Now();
    EXPECT_STATUS(Case.Status, Dhcp4->Start(Dhcp4, nullptr));
    EXPECT_GE(Fw.Clock().Now() - Before, Case.AtLeastSeconds * SECOND);

    std::string Events;
    for (const auto &Record : Dhcp.Callbacks()) {
      Events += Letter(Record.Event);
      EXPECT_EQ(Record.State, StateOf(Record.Event)) << "event " << Letter(Record.Event);
      // Every event except the final one hands the callback a packet.
      EXPECT_EQ(Record.HadPacket, Record.Event != Dhcp4BoundCompleted);
    }
    EXPECT_EQ(Events, Case.Events);

    EFI_DHCP4_MODE_DATA Mode{};
    ASSERT_STATUS(EFI_SUCCESS, Dhcp4->GetModeData(Dhcp4, &Mode));
    if (Case.BoundHost != 0) {
      EXPECT_EQ(Mode.State, Dhcp4Bound);
      EXPECT_EQ(Text(Mode.ClientAddress), "192.168.1." + std::to_string(Case.BoundHost));
    } else {
      EXPECT_EQ(Mode.State, Dhcp4Init);  // a process that fails goes back to Init
      EXPECT_EQ(Mode.ReplyPacket, nullptr);
      EXPECT_EQ(Text(Mode.ClientAddress), "0.0.0.0");
    }
    EXPECT_STATUS(EFI_SUCCESS, Dhcp4->Stop(Dhcp4));
    // Null data gives up the shared state machine. If this child kept it, the next case's
    // Configure would be denied.
    EXPECT_STATUS(EFI_SUCCESS, Dhcp4->Configure(Dhcp4, nullptr));
    // Each round destroys its own child, so the front of the list is the one just used.
    EXPECT_STATUS(EFI_SUCCESS,
                  Dhcp.Binding()->DestroyChild(Dhcp.Binding(), Dhcp.Children().front()->Handle()));
  }
}

// ---------------------------------------------------------------------------
// The lease, and what the client sent for it
// ---------------------------------------------------------------------------
TEST_F(Dhcp4Test, LeaseComesFromTheAckAndRequestsCarryTheConfiguredOptions) {
  Dhcp4ScriptedOffer Scripted = Offer(20, true);
  // Starts from the offer to keep the client address, then gets another mask, other routers and a
  // lease time. A value taken from the offer would therefore stand out below.
  Dhcp4Reply Ack = Scripted.Offer;
  Ack.ServerAddress = Ip(10, 9, 9, 9);  // siaddr is not the server identifier
  Ack.Options = {Dhcp4Option::Address(54, Ip(192, 168, 1, 2)),
                 Dhcp4Option::Address(1, Ip(255, 255, 0, 0)),
                 Dhcp4Option::Addresses(3, {Ip(192, 168, 7, 1), Ip(192, 168, 7, 2)}),
                 Dhcp4Option::Addresses(6, {Ip(8, 8, 8, 8), Ip(8, 8, 4, 4)}),
                 Dhcp4Option::Number(51, 3600),
                 Dhcp4Option::Text(17, ROOT_PATH)};
  Scripted.Ack = Ack;
  Dhcp.SetOffers({Scripted});

  Callback Script;
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  EFI_DHCP4_CONFIG_DATA Data = Config(&Script);
  ASSERT_STATUS(EFI_SUCCESS, Dhcp4->Configure(Dhcp4, &Data));
  RequestList[1] = 0x7F;  // the service keeps its own copy
  ASSERT_STATUS(EFI_SUCCESS, Dhcp4->Start(Dhcp4, nullptr));

  EFI_DHCP4_MODE_DATA Mode{};
  ASSERT_STATUS(EFI_SUCCESS, Dhcp4->GetModeData(Dhcp4, &Mode));
  EXPECT_EQ(Mode.State, Dhcp4Bound);
  EXPECT_EQ(Text(Mode.ClientAddress), "192.168.1.20");
  EXPECT_EQ(Text(Mode.SubnetMask), "255.255.0.0");
  EXPECT_EQ(Text(Mode.RouterAddress), "192.168.7.1");
  EXPECT_EQ(Text(Mode.ServerAddress), "192.168.1.2");
  EXPECT_EQ(Mode.LeaseTime, 3600u);
  EXPECT_EQ(Mode.ClientMacAddress.Addr[5], 9);
  EXPECT_EQ(Mode.ConfigData.Dhcp4Callback, Callback::Thunk);
  EXPECT_EQ(Mode.ConfigData.CallbackContext, &Script);
  ASSERT_EQ(Mode.ConfigData.OptionCount, 2u);
  EXPECT_EQ(Mode.ConfigData.OptionList[0]->OpCode, 55);
  // Still 4 although the caller's array now says 0x7F.
  EXPECT_EQ(Mode.ConfigData.OptionList[0]->Length, 4);

  // The reply packet is the ack, options in the server's order after its message type.
  ASSERT_NE(Mode.ReplyPacket, nullptr);
  // A count of zero and no list is the way to ask how many entries are needed.
  UINT32 Count = 0;
  ASSERT_STATUS(EFI_BUFFER_TOO_SMALL, Dhcp4->Parse(Dhcp4, Mode.ReplyPacket, &Count, nullptr));
  // The six options of Ack plus the message type that the service puts in front.
  ASSERT_EQ(Count, 7u);
  std::vector<EFI_DHCP4_PACKET_OPTION *> List(Count);
  ASSERT_STATUS(EFI_SUCCESS, Dhcp4->Parse(Dhcp4, Mode.ReplyPacket, &Count, List.data()));
  std::vector<UINT8> Codes;
  for (auto *Option : List) {
    Codes.push_back(Option->OpCode);
  }
  EXPECT_EQ(Codes, (std::vector<UINT8>{53, 54, 1, 3, 6, 51, 17}));
  EXPECT_EQ(List[0]->Data[0], 5);  // DHCPACK
  // Option text has no terminating zero, so its Length bounds the string.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(List[6]->Data), List[6]->Length), ROOT_PATH);

  const auto &Sent = Dhcp.Sent();
  ASSERT_EQ(Sent.size(), 2u);
  // Message type 1 is DHCPDISCOVER and 3 is DHCPREQUEST.
  EXPECT_EQ(Sent[0].MessageType, 1);
  EXPECT_EQ(Sent[1].MessageType, 3);
  for (const auto &Packet : Sent) {
    EXPECT_EQ(Packet.Header.OpCode, 1);
    EXPECT_EQ(Packet.Header.ClientHwAddr[5], 9);
    ASSERT_NE(Packet.Find(55), nullptr);
    EXPECT_EQ(Packet.Find(55)->Data, (std::vector<UINT8>{1, 3, 6, 17}));
    ASSERT_NE(Packet.Find(12), nullptr);
    EXPECT_EQ(Packet.Find(12)->Data, (std::vector<UINT8>{'h', 'o', 's', 't'}));
  }
  // A discover cannot name an address yet. The request names the chosen address in option 50 and
  // the chosen server in option 54, which is how servers learn whose offer was taken.
  EXPECT_EQ(Sent[0].Find(50), nullptr);
  ASSERT_NE(Sent[1].Find(50), nullptr);
  EXPECT_EQ(Sent[1].Find(50)->Data, (std::vector<UINT8>{192, 168, 1, 20}));
  ASSERT_NE(Sent[1].Find(54), nullptr);
  EXPECT_EQ(Sent[1].Find(54)->Data, (std::vector<UINT8>{192, 168, 1, 2}));

  // Renewal: to the leasing server with the client's address, no address or server named.
  Dhcp.ClearLogs();
  ASSERT_STATUS(EFI_SUCCESS, Dhcp4->RenewRebind(Dhcp4, FALSE, nullptr));
  ASSERT_EQ(Dhcp.Sent().size(), 1u);
  EXPECT_EQ(Text(Dhcp.Sent()[0].Header.ClientAddr), "192.168.1.20");
  EXPECT_EQ(Dhcp.Sent()[0].Find(50), nullptr);
  EXPECT_EQ(Dhcp.Sent()[0].Find(54), nullptr);
  // TRUE in the next call rebinds instead of renewing. With no answer it times out, which must not
  // cost the client its lease.
  Dhcp.AnswerRenewals(false);
  EXPECT_STATUS(EFI_TIMEOUT, Dhcp4->RenewRebind(Dhcp4, TRUE, nullptr));
  EXPECT_EQ(Dhcp.Dhcp4State(), Dhcp4Bound);  // the lease still holds

  ASSERT_STATUS(EFI_SUCCESS, Dhcp4->Release(Dhcp4));
  // Message type 7 is DHCPRELEASE.
  EXPECT_EQ(Dhcp.Sent().back().MessageType, 7);
  ASSERT_STATUS(EFI_SUCCESS, Dhcp4->GetModeData(Dhcp4, &Mode));
  EXPECT_EQ(Mode.State, Dhcp4Init);
  EXPECT_EQ(Mode.ReplyPacket, nullptr);
  // The first Release went back to Init, so there is no lease left to give up.
  EXPECT_STATUS(EFI_ACCESS_DENIED, Dhcp4->Release(Dhcp4));
}

// ---------------------------------------------------------------------------
// Parse
// ---------------------------------------------------------------------------
TEST_F(Dhcp4Test, ParseCountsListsAndRejectsMalformedPackets) {
  // A packet of the given option bytes; Size and Length as a caller could get them wrong.
  auto Make = [](std::vector<UINT8> Options, INT32 SizeDelta = 0, INT32 LengthDelta = 0,
                 bool GoodMagic = true) {
    // Eight bytes for Size and Length, then the 240 fixed bytes up to and including the cookie.
    std::vector<UINT8> Bytes(8 + 240);
    const UINT8 Magic[4] = {99, 130, 83, GoodMagic ? UINT8{99} : UINT8{98}};
    std::memcpy(Bytes.data() + 8 + 236, Magic, 4);
    Bytes.insert(Bytes.end(), Options.begin(), Options.end());
    // Length leaves out the leading 8 bytes, Size counts them. Six option bytes give Size 254 and
    // Length 246; a LengthDelta of -2 makes it 244, leaving 4 option bytes in reach.
    UINT32 Length = static_cast<UINT32>(Bytes.size() - 8 + LengthDelta);
    UINT32 Size = static_cast<UINT32>(Bytes.size() + SizeDelta);
    std::memcpy(Bytes.data(), &Size, 4);
    std::memcpy(Bytes.data() + 4, &Length, 4);
    // Done after both fields are written, so the storage covers the whole struct while Size and
    // Length keep the values under test.
    Bytes.resize(std::max<size_t>(Bytes.size(), sizeof(EFI_DHCP4_PACKET)));
    return Bytes;
  };
  struct CASE {
    const char *Name;
    std::vector<UINT8> Packet;
    EFI_STATUS Status;  // of counting with no list
    std::vector<UINT8> Codes;
  };
  // In the first case the 255s inside the mask are data, not the end. The walk then passes two
  // pads, an empty option 3 and option 17, and stops at the real 255; code 6 after it is not
  // reported.
  const std::vector<CASE> Cases = {
      {"pads skipped, parsing ends at the end option",
       Make({0, 1, 4, 255, 255, 255, 0, 0, 0, 3, 0, 17, 3, 'a', 'b', 'c', 255, 6, 4, 1, 1}),
       EFI_BUFFER_TOO_SMALL,
       {1, 3, 17}},
      {"no end option before the length runs out",
       Make({1, 1, 7, 12, 2, 'h', 'i'}),
       EFI_BUFFER_TOO_SMALL,
       {1, 12}},
      {"no options at all", Make({255}), EFI_BUFFER_TOO_SMALL, {}},
      {"option data runs past the length", Make({1, 4, 255, 255}), EFI_INVALID_PARAMETER, {}},
      {"length byte beyond the length", Make({3, 4, 1, 2, 3, 4, 17}), EFI_INVALID_PARAMETER, {}},
      {"option cut by Length although the buffer holds it",
       Make({1, 4, 1, 2, 3, 4}, 0, -2),
       EFI_INVALID_PARAMETER,
       {}},
      {"bad magic cookie", Make({1, 1, 0}, 0, 0, false), EFI_INVALID_PARAMETER, {}},
      {"Size below Length", Make({1, 1, 0}, -1), EFI_INVALID_PARAMETER, {}},
      {"Length below the fixed part", Make({}, 0, -1), EFI_INVALID_PARAMETER, {}},
  };
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  // Copied, because Parse takes a non-const packet and Cases is const.
  for (CASE Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto *Packet = reinterpret_cast<EFI_DHCP4_PACKET *>(Case.Packet.data());
    // Without a list the answer is too small whatever the count says, even for a packet with no
    // options.
    UINT32 Count = 99;
    EXPECT_STATUS(Case.Status, Dhcp4->Parse(Dhcp4, Packet, &Count, nullptr));
    if (Case.Status != EFI_BUFFER_TOO_SMALL) {
      continue;
    }
    EXPECT_EQ(Count, Case.Codes.size());
    // With no options the count of one short below would wrap around.
    if (Case.Codes.empty()) {
      continue;
    }
    // One slot short is still too small and reports the count again.
    std::vector<EFI_DHCP4_PACKET_OPTION *> List(Case.Codes.size() + 1, nullptr);
    Count = static_cast<UINT32>(Case.Codes.size() - 1);
    EXPECT_STATUS(EFI_BUFFER_TOO_SMALL, Dhcp4->Parse(Dhcp4, Packet, &Count, List.data()));
    EXPECT_EQ(Count, Case.Codes.size());
    // One slot more than needed: on success the count must shrink to the number of options found.
    Count = static_cast<UINT32>(List.size());
    ASSERT_STATUS(EFI_SUCCESS, Dhcp4->Parse(Dhcp4, Packet, &Count, List.data()));
    ASSERT_EQ(Count, Case.Codes.size());
    const UINT8 *Begin = Case.Packet.data() + 8 + 240;
    const UINT8 *End = Case.Packet.data() + 8 + Packet->Length;
    for (UINT32 Index = 0; Index < Count; Index++) {
      EXPECT_EQ(List[Index]->OpCode, Case.Codes[Index]);
      // Into the packet itself, and the data inside its length.
      const UINT8 *At = reinterpret_cast<const UINT8 *>(List[Index]);
      // The 2 covers the code and length bytes, so the whole option has to end within Length.
      EXPECT_TRUE(At >= Begin && At + 2 + List[Index]->Length <= End);
    }
  }
  UINT32 Count = 0;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Dhcp4->Parse(Dhcp4, nullptr, &Count, nullptr));
}

// ---------------------------------------------------------------------------
// One state machine per service: holder, states, Configure and Stop
// ---------------------------------------------------------------------------
TEST_F(Dhcp4Test, TheChildThatConfiguresHoldsTheService) {
  Dhcp.SetOffers({Offer(20, true)});
  EFI_HANDLE FirstHandle = nullptr;
  EFI_DHCP4_PROTOCOL *First = NewChild(&FirstHandle);
  EFI_DHCP4_PROTOCOL *Second = NewChild();
  EFI_DHCP4_CONFIG_DATA Data = Config(nullptr);
  EFI_DHCP4_MODE_DATA Mode{};

  EXPECT_STATUS(EFI_NOT_STARTED, First->Start(First, nullptr));  // not configured
  ASSERT_STATUS(EFI_SUCCESS, First->Configure(First, &Data));
  EXPECT_EQ(Dhcp.Dhcp4State(), Dhcp4Init);
  EXPECT_EQ(Dhcp.Holder()->Handle(), FirstHandle);
  EXPECT_STATUS(EFI_ACCESS_DENIED, Second->Configure(Second, &Data));
  // A child that does not hold the service cannot free it for itself by passing null data.
  EXPECT_STATUS(EFI_ACCESS_DENIED, Second->Configure(Second, nullptr));
  // Start from a child that is not the holder reports already started, although no process is
  // running yet.
  EXPECT_STATUS(EFI_ALREADY_STARTED, Second->Start(Second, nullptr));

  // Media is looked at when Start is called. The failure leaves the state at Init, so the same
  // child can start again without configuring anew.
  MediaPresent = false;
  EXPECT_STATUS(EFI_NO_MEDIA, First->Start(First, nullptr));
  EXPECT_EQ(Dhcp.Dhcp4State(), Dhcp4Init);
  MediaPresent = true;

  ASSERT_STATUS(EFI_SUCCESS, First->Start(First, nullptr));
  EXPECT_STATUS(EFI_ALREADY_STARTED, First->Start(First, nullptr));
  // Every child sees the shared lease and configuration.
  ASSERT_STATUS(EFI_SUCCESS, Second->GetModeData(Second, &Mode));
  EXPECT_EQ(Mode.State, Dhcp4Bound);
  EXPECT_EQ(Text(Mode.ClientAddress), "192.168.1.20");
  EXPECT_EQ(Mode.ConfigData.OptionCount, 2u);

  // While the process runs the configuration cannot change.
  Callback Script;
  // The checks run inside the second Start, during Selecting. They refuse new data and null data
  // alike, even from the holder.
  Script.Answer = [&](EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *) {
    if (Event == Dhcp4RcvdOffer) {
      EFI_DHCP4_CONFIG_DATA Other = Config(nullptr);
      EXPECT_STATUS(EFI_ACCESS_DENIED, First->Configure(First, &Other));
      EXPECT_STATUS(EFI_ACCESS_DENIED, First->Configure(First, nullptr));
    }
    return EFI_SUCCESS;
  };
  Data = Config(&Script);
  ASSERT_STATUS(EFI_SUCCESS, First->Configure(First, &Data));  // bound: allowed, back to Init
  EXPECT_EQ(Dhcp.Dhcp4State(), Dhcp4Init);
  ASSERT_STATUS(EFI_SUCCESS, First->Start(First, nullptr));

  // Stop stops the shared machine, whoever asks; the holder keeps its configuration.
  ASSERT_STATUS(EFI_SUCCESS, Second->Stop(Second));
  ASSERT_STATUS(EFI_SUCCESS, First->GetModeData(First, &Mode));
  EXPECT_EQ(Mode.State, Dhcp4Stopped);
  EXPECT_EQ(Mode.ReplyPacket, nullptr);
  EXPECT_EQ(Mode.ConfigData.OptionCount, 2u);
  // A stopped machine needs a new Configure before it can start again.
  EXPECT_STATUS(EFI_NOT_STARTED, First->Start(First, nullptr));
  // Stopping did not end First's hold, so Second is still shut out.
  EXPECT_STATUS(EFI_ACCESS_DENIED, Second->Configure(Second, &Data));

  // Null data gives the service up; so does destroying the holder.
  ASSERT_STATUS(EFI_SUCCESS, First->Configure(First, nullptr));
  EXPECT_EQ(Dhcp.Holder(), nullptr);
  ASSERT_STATUS(EFI_SUCCESS, First->GetModeData(First, &Mode));
  EXPECT_EQ(Mode.ConfigData.OptionCount, 0u);
  // Data still names Script, which is alive until the test ends.
  ASSERT_STATUS(EFI_SUCCESS, First->Configure(First, &Data));
  ASSERT_STATUS(EFI_SUCCESS, Dhcp.Binding()->DestroyChild(Dhcp.Binding(), FirstHandle));
  EXPECT_FALSE(Fw.IsHandle(FirstHandle));
  EXPECT_EQ(Dhcp.Dhcp4State(), Dhcp4Stopped);
  // Destroying the holder released the service, so the call refused before now succeeds.
  EXPECT_STATUS(EFI_SUCCESS, Second->Configure(Second, &Data));
  // The handle no longer exists, so it cannot be destroyed twice.
  EXPECT_STATUS(EFI_UNSUPPORTED, Dhcp.Binding()->DestroyChild(Dhcp.Binding(), FirstHandle));

  EFI_DHCP4_CONFIG_DATA Bad = Config(nullptr);
  Bad.DiscoverTryCount = 2;  // and no timeouts
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Second->Configure(Second, &Bad));
}

// ---------------------------------------------------------------------------
// Asynchronous Start
// ---------------------------------------------------------------------------
TEST_F(Dhcp4Test, AsynchronousStartMovesOnWithTheClockAndSignalsItsEvent) {
  Dhcp.SetOffers({Offer(20, true)});
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  EFI_DHCP4_CONFIG_DATA Data = Config(nullptr);
  ASSERT_STATUS(EFI_SUCCESS, Dhcp4->Configure(Dhcp4, &Data));
  EFI_EVENT Done = nullptr;
  // A plain event without a notification function, polled with CheckEvent. A successful check
  // clears the signal, which lets the same event serve the second run.
  ASSERT_STATUS(EFI_SUCCESS, Bs->CreateEvent(0, 0, nullptr, nullptr, &Done));

  ASSERT_STATUS(EFI_SUCCESS, Dhcp4->Start(Dhcp4, Done));
  EXPECT_EQ(Dhcp.Dhcp4State(), Dhcp4Selecting);
  EXPECT_EQ(Dhcp.Sent().size(), 1u);  // the discover went out inside Start
  EXPECT_STATUS(EFI_NOT_READY, Bs->CheckEvent(Done));
  // Raised to TPL_CALLBACK, as a driver's own notification would be: nothing moves.
  EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  Fw.Clock().Advance(SECOND);
  EXPECT_EQ(Dhcp.Dhcp4State(), Dhcp4Selecting);
  // Time passed while timer notifications at TPL_CALLBACK were held back. Once the level drops,
  // the next second of the clock is enough to bind.
  Bs->RestoreTPL(Old);
  Fw.Clock().Advance(SECOND);
  EXPECT_EQ(Dhcp.Dhcp4State(), Dhcp4Bound);
  EXPECT_STATUS(EFI_SUCCESS, Bs->CheckEvent(Done));

  // A process stopped midway also signals its event, and ends in Stopped.
  ASSERT_STATUS(EFI_SUCCESS, Dhcp4->Configure(Dhcp4, &Data));
  ASSERT_STATUS(EFI_SUCCESS, Dhcp4->Start(Dhcp4, Done));
  ASSERT_STATUS(EFI_SUCCESS, Dhcp4->Stop(Dhcp4));
  EXPECT_STATUS(EFI_SUCCESS, Bs->CheckEvent(Done));
  EXPECT_EQ(Dhcp.Dhcp4State(), Dhcp4Stopped);
  // Ten seconds would outlast the first try's 4, so a timer left over from the stopped process
  // would show here.
  Fw.Clock().Advance(10 * SECOND);
  EXPECT_EQ(Dhcp.Dhcp4State(), Dhcp4Stopped);
  EXPECT_STATUS(EFI_SUCCESS, Bs->CloseEvent(Done));
}

}  // namespace
