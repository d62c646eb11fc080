// The platform's TCP4 through its protocol, against a loopback peer: what Configure and
// Routes accept, where tokens complete and at which TPL, how connections end (FIN,
// graceful close, abort, reset of the instance) and what Cancel and DestroyChild do to
// pending tokens.
#include "platform/net/tcp4.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/names.h"
#include "platform/net/nic.h"
#include "tests/unit/platform/loopback_peer.h"
#include "tests/unit/platform/platform_test.h"

namespace {

using namespace std::chrono_literals;

// Serves as the missing address in configurations and, used as both subnet and mask, as the
// default route.
constexpr EFI_IPv4_ADDRESS Any = {{0, 0, 0, 0}};

// A token whose event records that it fired, and at which TPL.
struct TOKEN_WATCH {
  bool Fired = false;
  EFI_TPL Tpl = 0;
  // Runs as the event's notification with the watch as its context, so the watch must live until
  // the event can no longer be signalled. A second signal simply overwrites the recorded TPL.
  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) {
    auto *Watch = static_cast<TOKEN_WATCH *>(Context);
    Watch->Fired = true;
    Watch->Tpl = platform::Firmware::Current()->CurrentTpl();
  }
};

class Tcp4Test : public ::testing::Test {
 protected:
  // Real time is the default because the peer runs in its own thread on the host's clock. Options
  // and NicOptions are static, as they are called while the members are still being built.
  explicit Tcp4Test(bool Real = true) : Fw(Options(Real)), Nic(Fw, NicOptions()) {}
  static platform::FirmwareOptions Options(bool Real) {
    platform::FirmwareOptions O;
    O.RealTime = Real;
    return O;
  }
  // Inside this class the plain name NicOptions means this function, so the type needs its
  // platform:: prefix.
  static platform::NicOptions NicOptions() {
    platform::NicOptions O;
    O.DefaultAddress = EFI_IPv4_ADDRESS{{127, 0, 0, 3}};
    return O;
  }
  // Closes the events while the firmware still exists, then fails the test if the platform
  // recorded any fault. A test can therefore fail here although its own checks passed.
  void TearDown() override {
    for (EFI_EVENT Event : Events) {
      Bs->CloseEvent(Event);
    }
    std::string All;
    for (const auto &Fault : Fw.Faults()) {
      All += "\n  " + Fault;
    }
    EXPECT_TRUE(Fw.Faults().empty()) << "platform faults:" << All;
  }

  // Returns an instance that is created but not configured. The fixture does not destroy it, so
  // tests that care about its end call DestroyChild themselves.
  EFI_TCP4_PROTOCOL *NewChild() {
    EFI_SERVICE_BINDING_PROTOCOL *Service = Nic.Tcp4()->Binding();
    EFI_HANDLE Child = nullptr;
    EXPECT_STATUS(EFI_SUCCESS, Service->CreateChild(Service, &Child));
    return Fw.Protocol<EFI_TCP4_PROTOCOL>(Child);
  }
  // Finds the platform's own object behind a protocol pointer, which gives access to state and
  // switches the protocol does not offer. It must be called before DestroyChild, because
  // afterwards the search finds nothing and throws.
  platform::Tcp4Child &ChildOf(EFI_TCP4_PROTOCOL *Tcp4) {
    for (platform::Tcp4Child *Child : Nic.Tcp4()->Children()) {
      if (Child->Protocol() == Tcp4) {
        return *Child;
      }
    }
    throw std::runtime_error("no such child");
  }
  // Builds a valid active open to the peer's address, from which tests change single fields. The
  // caller's copy still points at the fixture's Option, so a later change to Option reaches the
  // next Configure without touching Data.
  EFI_TCP4_CONFIG_DATA Config(UINT16 Port, EFI_IPv4_ADDRESS Station = {{127, 0, 0, 2}}) {
    EFI_TCP4_CONFIG_DATA Data{};
    Data.TimeToLive = 64;
    Data.AccessPoint.StationAddress = Station;
    Data.AccessPoint.SubnetMask = {{255, 0, 0, 0}};
    Data.AccessPoint.RemoteAddress = LoopbackPeer::Address();
    Data.AccessPoint.RemotePort = Port;
    Data.AccessPoint.ActiveFlag = TRUE;
    Data.ControlOption = &Option;
    return Data;
  }
  // The event keeps the address of W, which must outlive any signal. Several events may share one
  // watch, and the fixture closes them all in TearDown.
  EFI_EVENT Watch(TOKEN_WATCH &W) {
    EFI_EVENT Event = nullptr;
    EXPECT_STATUS(EFI_SUCCESS,
                  Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, TOKEN_WATCH::Notify, &W, &Event));
    Events.push_back(Event);
    return Event;
  }
  // Enters the platform through Step until Done or a few seconds pass: the peer runs in
  // its own thread, so how many entries its bytes take depends on how busy the host is.
  static bool EnterUntil(const std::function<void()> &Step, const std::function<bool()> &Done) {
    auto Until = std::chrono::steady_clock::now() + 5s;
    // Done is asked first, so nothing is stepped if the condition already holds. It is asked once
    // more after the loop, so a last step that crosses the deadline still counts.
    while (!Done() && std::chrono::steady_clock::now() < Until) {
      Step();
    }
    return Done();
  }
  bool PollUntil(EFI_TCP4_PROTOCOL *Tcp4, const std::function<bool()> &Done) {
    return EnterUntil([&] { Tcp4->Poll(Tcp4); }, Done);
  }
  // Takes a new child through Configure and Connect and waits for the token, because W and Token
  // live on this function's stack. It uses EXPECT throughout, as GoogleTest's ASSERT macros only
  // work in functions that return void.
  EFI_TCP4_PROTOCOL *Connected(LoopbackPeer &Peer) {
    EFI_TCP4_PROTOCOL *Tcp4 = NewChild();
    EFI_TCP4_CONFIG_DATA Data = Config(Peer.Port());
    EXPECT_STATUS(EFI_SUCCESS, Tcp4->Configure(Tcp4, &Data));
    TOKEN_WATCH W;
    EFI_TCP4_CONNECTION_TOKEN Token{{Watch(W), EFI_NOT_READY}};
    EXPECT_STATUS(EFI_SUCCESS, Tcp4->Connect(Tcp4, &Token));
    EXPECT_TRUE(PollUntil(Tcp4, [&] { return W.Fired; }));
    EXPECT_STATUS(EFI_SUCCESS, Token.CompletionToken.Status);
    return Tcp4;
  }

  // The order matters: Bs and Nic are built from Fw, and destruction in reverse order takes the
  // card down before the firmware it uses.
  platform::Firmware Fw;
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  // The member hides the type of the same name, so code in the tests has to write platform::Nic to
  // make another card.
  platform::Nic Nic;
  EFI_TCP4_OPTION Option{};
  std::vector<EFI_EVENT> Events;
};

// A receive of Size bytes into Buffer, with its watch.
struct RECEIVE {
  // Token points to Data and Data points into Buffer, so the object has to stay where it was
  // built: a copy would still refer to the original's memory. The status starts as EFI_NOT_READY,
  // so that a completion shows as a change.
  explicit RECEIVE(EFI_EVENT Event, UINT32 Size) : Buffer(Size) {
    Data.DataLength = Size;
    Data.FragmentCount = 1;
    Data.FragmentTable[0] = {Size, Buffer.data()};
    Token.CompletionToken = {Event, EFI_NOT_READY};
    Token.Packet.RxData = &Data;
  }
  std::vector<UINT8> Buffer;
  EFI_TCP4_RECEIVE_DATA Data{};
  EFI_TCP4_IO_TOKEN Token{};
};

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------
TEST_F(Tcp4Test, ConfigureChecksItsDataAndMustBeResetBeforeItChanges) {
  EFI_TCP4_PROTOCOL *Tcp4 = NewChild();
  // Each row spoils one field of an otherwise valid configuration, so the status can be traced to
  // that field. Data is built afresh for every row.
  struct CASE {
    const char *What;
    std::function<void(EFI_TCP4_CONFIG_DATA &)> Change;
    EFI_STATUS Expected;
  } const Cases[] = {
      {"no station address", [](auto &D) { D.AccessPoint.StationAddress = Any; },
       EFI_INVALID_PARAMETER},
      {"a multicast station",
       [](auto &D) {
         D.AccessPoint.StationAddress = {{224, 0, 0, 1}};
       },
       EFI_INVALID_PARAMETER},
      {"a mask with a hole",
       [](auto &D) {
         D.AccessPoint.SubnetMask = {{255, 0, 255, 0}};
       },
       EFI_INVALID_PARAMETER},
      {"no remote address", [](auto &D) { D.AccessPoint.RemoteAddress = Any; },
       EFI_INVALID_PARAMETER},
      {"no remote port", [](auto &D) { D.AccessPoint.RemotePort = 0; }, EFI_INVALID_PARAMETER},
      {"a passive open", [](auto &D) { D.AccessPoint.ActiveFlag = FALSE; }, EFI_UNSUPPORTED},
  };
  for (const CASE &Case : Cases) {
    EFI_TCP4_CONFIG_DATA Data = Config(3260);
    Case.Change(Data);
    EXPECT_STATUS(Case.Expected, Tcp4->Configure(Tcp4, &Data)) << Case.What;
    // A refused Configure must leave the instance unconfigured, or the next row would be answered
    // with EFI_ACCESS_DENIED instead of its own error.
    EXPECT_FALSE(ChildOf(Tcp4).Configured()) << Case.What;
  }

  // Unconfigured, the instance does nothing but say so.
  EFI_TCP4_CONNECTION_STATE State = Tcp4StateListen;
  EFI_SIMPLE_NETWORK_MODE Snp{};
  // State starts as Tcp4StateListen so that the closed state must have been written by this call,
  // even though the call itself returns EFI_NOT_STARTED.
  EXPECT_STATUS(EFI_NOT_STARTED, Tcp4->GetModeData(Tcp4, &State, nullptr, nullptr, nullptr, &Snp));
  EXPECT_EQ(State, Tcp4StateClosed);
  EXPECT_EQ(std::memcmp(&Snp, &Nic.Mode(), sizeof(Snp)), 0) << "the SNP mode comes anyway";
  EXPECT_STATUS(EFI_NOT_STARTED, Tcp4->Poll(Tcp4));
  EXPECT_STATUS(EFI_NOT_STARTED, Tcp4->Cancel(Tcp4, nullptr));
  EXPECT_STATUS(EFI_NOT_STARTED, Tcp4->Routes(Tcp4, FALSE, &Any, &Any, &Any));

  EFI_TCP4_CONFIG_DATA Data = Config(3260);
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->Configure(Tcp4, &Data));
  // Even identical data is refused while a configuration is in place. Only Configure with null
  // clears it and lets the new port in.
  EXPECT_STATUS(EFI_ACCESS_DENIED, Tcp4->Configure(Tcp4, &Data));
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->Configure(Tcp4, nullptr));
  Data.AccessPoint.RemotePort = 3261;
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->Configure(Tcp4, &Data));
  EXPECT_EQ(ChildOf(Tcp4).Config()->AccessPoint.RemotePort, 3261);

  EFI_TCP4_CONFIG_DATA Back{};
  EFI_TCP4_OPTION BackOption{};
  // The caller provides the storage for the options. GetModeData fills BackOption and leaves the
  // pointer alone, which the two checks below tell apart from handing out an internal pointer.
  Back.ControlOption = &BackOption;
  // Set after the last Configure, so the instance is reset and configured again before the value
  // is read back.
  Option.KeepAliveProbes = 4;
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->Configure(Tcp4, nullptr));
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->Configure(Tcp4, &Data));
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->GetModeData(Tcp4, nullptr, &Back, nullptr, nullptr, nullptr));
  EXPECT_EQ(Back.ControlOption, &BackOption);
  EXPECT_EQ(BackOption.KeepAliveProbes, 4u);
  EXPECT_EQ(Back.AccessPoint.StationAddress.Addr[3], 2);
}

TEST_F(Tcp4Test, ConfigureGivesTheChildAPathBelowItsController) {
  EFI_TCP4_PROTOCOL *Tcp4 = NewChild();
  EFI_HANDLE Handle = ChildOf(Tcp4).Handle();
  EXPECT_EQ(Fw.Protocol(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
  for (bool Default : {false, true}) {
    EFI_TCP4_CONFIG_DATA Data = Config(3260);
    Data.AccessPoint.UseDefaultAddress = Default;
    ASSERT_STATUS(EFI_SUCCESS, Tcp4->Configure(Tcp4, &Data));
    auto *Path =
        static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Fw.Protocol(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
    ASSERT_NE(Path, nullptr);
    // The controller's nodes, then the IPv4 node.
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
    const UINT8 *Controller = reinterpret_cast<const UINT8 *>(Nic.DevicePath());
    // ACPI, PCI and MAC nodes make 55 bytes. The controller's end node is left out because the
    // IPv4 node takes its place.
    size_t Prefix = 12 + 6 + 37;
    ASSERT_EQ(std::memcmp(Bytes, Controller, Prefix), 0);
    const auto *Ip = reinterpret_cast<const IPv4_DEVICE_PATH *>(Bytes + Prefix);
    EXPECT_EQ(Ip->Header.Type, MESSAGING_DEVICE_PATH);
    EXPECT_EQ(Ip->Header.SubType, MSG_IPv4_DP);
    EXPECT_EQ(Ip->LocalIpAddress.Addr[3], Default ? 3 : 2);
    EXPECT_EQ(Ip->RemoteIpAddress.Addr[0], 127);
    // The node begins at the odd offset 55, so its 16-bit fields need not be aligned. The casts
    // give EXPECT_EQ copies, where it would otherwise bind references to them. Protocol 6 is TCP.
    EXPECT_EQ(UINT16(Ip->RemotePort), 3260);
    EXPECT_EQ(UINT16(Ip->Protocol), 6);
    EXPECT_EQ(Ip->StaticIpAddress, Default ? FALSE : TRUE);
    EXPECT_EQ(Bytes[Prefix + sizeof(IPv4_DEVICE_PATH)], END_DEVICE_PATH_TYPE);
    // The SNP is found along it.
    EFI_DEVICE_PATH_PROTOCOL *Walk = Path;
    // LocateDevicePath advances Walk past the part it matched, which is why it gets a copy of
    // Path.
    EFI_HANDLE Found = nullptr;
    EXPECT_STATUS(EFI_SUCCESS,
                  Bs->LocateDevicePath(&EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &Walk, &Found));
    EXPECT_EQ(Found, Nic.Handle());
    // Without this reset the second round's Configure would be refused with EFI_ACCESS_DENIED.
    ASSERT_STATUS(EFI_SUCCESS, Tcp4->Configure(Tcp4, nullptr));
  }
  // Without a default address (no DHCP yet) there is nothing to use.
  platform::NicOptions Plain;
  Plain.PciDevice = 9;
  // Built from plain options instead of the fixture's NicOptions(), so this card has no
  // DefaultAddress.
  platform::Nic Other(Fw, Plain);
  EFI_SERVICE_BINDING_PROTOCOL *Service = Other.Tcp4()->Binding();
  EFI_HANDLE Child = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Service->CreateChild(Service, &Child));
  auto *OtherTcp4 = Fw.Protocol<EFI_TCP4_PROTOCOL>(Child);
  EFI_TCP4_CONFIG_DATA Data = Config(3260);
  Data.AccessPoint.UseDefaultAddress = TRUE;
  EXPECT_STATUS(EFI_NO_MAPPING, OtherTcp4->Configure(OtherTcp4, &Data));
  EXPECT_STATUS(EFI_SUCCESS, Service->DestroyChild(Service, Child));
}

TEST_F(Tcp4Test, RoutesAreKeptCheckedAndReported) {
  EFI_TCP4_PROTOCOL *Tcp4 = NewChild();
  EFI_TCP4_CONFIG_DATA Data = Config(3260);
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->Configure(Tcp4, &Data));
  const EFI_IPv4_ADDRESS Gateway = {{127, 0, 0, 1}};
  const EFI_IPv4_ADDRESS Net = {{10, 1, 0, 0}}, NetMask = {{255, 255, 0, 0}};
  // The rows build on each other: the repeated route needs the first row, and the last deletion
  // needs the subnet route added before it. What remains at the end is the default route alone.
  struct CASE {
    const char *What;
    BOOLEAN Delete;
    EFI_IPv4_ADDRESS Subnet, Mask, Gateway;
    EFI_STATUS Expected;
  } const Cases[] = {
      {"a default route", FALSE, Any, Any, Gateway, EFI_SUCCESS},
      {"the same route again", FALSE, Any, Any, Gateway, EFI_ACCESS_DENIED},
      {"a subnet route", FALSE, Net, NetMask, Gateway, EFI_SUCCESS},
      {"host bits under the mask", FALSE, {{10, 1, 0, 1}}, NetMask, Gateway, EFI_INVALID_PARAMETER},
      {"a gateway off the station's subnet",
       FALSE,
       {{10, 2, 0, 0}},
       NetMask,
       {{10, 0, 0, 1}},
       EFI_INVALID_PARAMETER},
      {"deleting a route that is not there",
       TRUE,
       {{10, 3, 0, 0}},
       NetMask,
       Gateway,
       EFI_NOT_FOUND},
      {"deleting the subnet route", TRUE, Net, NetMask, Gateway, EFI_SUCCESS},
  };
  for (const CASE &Case : Cases) {
    EXPECT_STATUS(Case.Expected,
                  Tcp4->Routes(Tcp4, Case.Delete, &Case.Subnet, &Case.Mask, &Case.Gateway))
        << Case.What;
  }
  // A null pointer is an error, unlike the all-zero address, which is a valid subnet for the
  // default route.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Tcp4->Routes(Tcp4, FALSE, nullptr, &Any, &Gateway));

  EFI_IP4_MODE_DATA Ip{};
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->GetModeData(Tcp4, nullptr, nullptr, &Ip, nullptr, nullptr));
  EXPECT_TRUE(Ip.IsConfigured);
  EXPECT_EQ(Ip.ConfigData.StationAddress.Addr[3], 2);
  // Stops the test on a wrong count, because the next line reads the first entry of the table.
  ASSERT_EQ(Ip.RouteCount, 1u);
  EXPECT_EQ(Ip.RouteTable[0].GatewayAddress.Addr[3], 1);
  // The table is the caller's to free.
  EXPECT_TRUE(Fw.Memory().IsPool(Ip.RouteTable));
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(Ip.RouteTable));

  ASSERT_STATUS(EFI_SUCCESS, Tcp4->Configure(Tcp4, nullptr));
  EXPECT_TRUE(ChildOf(Tcp4).Routes().empty()) << "a reset forgets the routes";
}

// ---------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------
TEST_F(Tcp4Test, TheStationAddressIsBoundWhenTheHostHasIt) {
  struct CASE {
    EFI_IPv4_ADDRESS Station;
    const char *SeenByPeer;
  } const Cases[] = {
      {{{127, 0, 0, 2}}, "127.0.0.2"},
      {{{127, 0, 0, 9}}, "127.0.0.9"},
      {{{10, 9, 8, 7}}, "127.0.0.1"},  // not this host's: the kernel chooses
  };
  for (const CASE &Case : Cases) {
    LoopbackPeer Peer;
    // Asked for before the connection is made. The answer is only collected with get() once the
    // connect token has completed, when the peer has someone to name.
    auto Name = Peer.PeerName();
    EFI_TCP4_PROTOCOL *Tcp4 = NewChild();
    EFI_TCP4_CONFIG_DATA Data = Config(Peer.Port(), Case.Station);
    ASSERT_STATUS(EFI_SUCCESS, Tcp4->Configure(Tcp4, &Data));
    TOKEN_WATCH W;
    EFI_TCP4_CONNECTION_TOKEN Token{{Watch(W), EFI_NOT_READY}};
    ASSERT_STATUS(EFI_SUCCESS, Tcp4->Connect(Tcp4, &Token));
    // The first connect is still pending, so even the same token is refused. The refusal must not
    // disturb it, as the completion below shows.
    EXPECT_STATUS(EFI_ACCESS_DENIED, Tcp4->Connect(Tcp4, &Token)) << "one connect at a time";
    ASSERT_TRUE(PollUntil(Tcp4, [&] { return W.Fired; }));
    EXPECT_STATUS(EFI_SUCCESS, Token.CompletionToken.Status);
    EXPECT_EQ(Name.get(), Case.SeenByPeer);
    ASSERT_STATUS(EFI_SUCCESS, Tcp4->Configure(Tcp4, nullptr));
  }
}

TEST_F(Tcp4Test, TokensCompleteWhenThePlatformIsEnteredAtTplNotify) {
  LoopbackPeer Peer;
  EFI_TCP4_PROTOCOL *Tcp4 = Connected(Peer);
  TOKEN_WATCH W;
  RECEIVE Receive(Watch(W), 4);
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->Receive(Tcp4, &Receive.Token));
  Peer.Send({1, 2, 3, 4});
  // Gives the peer's thread time to deliver the bytes, so that a silent token is due to nobody
  // entering the platform and not to data still under way.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(W.Fired) << "nothing completes while nobody enters the platform";

  // Any waiting service runs the network: here a check of an unrelated timer.
  EFI_EVENT Timer = nullptr;
  // The timer is never set, so CheckEvent keeps answering EFI_NOT_READY. What matters is the entry
  // into the platform, not the event.
  ASSERT_STATUS(EFI_SUCCESS, Bs->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer));
  Events.push_back(Timer);
  ASSERT_TRUE(EnterUntil([&] { EXPECT_STATUS(EFI_NOT_READY, Bs->CheckEvent(Timer)); },
                         [&] { return W.Fired; }));
  EXPECT_EQ(W.Tpl, TPL_NOTIFY);
  EXPECT_STATUS(EFI_SUCCESS, Receive.Token.CompletionToken.Status);
  EXPECT_EQ(Receive.Buffer, (std::vector<UINT8>{1, 2, 3, 4}));

  // Code above TPL_NOTIFY is not interrupted: the completion waits for the TPL to drop.
  TOKEN_WATCH Later;
  RECEIVE Second(Watch(Later), 2);
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->Receive(Tcp4, &Second.Token));
  Peer.Send({5, 6});
  EFI_TPL Old = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  // Two steps are told apart here. Polling moves the bytes and takes the token off the pending
  // list, while its notification stays queued because TPL_NOTIFY is below the current level.
  EXPECT_TRUE(PollUntil(Tcp4, [&] { return ChildOf(Tcp4).PendingTokens() == 0; }))
      << "the bytes reached the token";
  EXPECT_FALSE(Later.Fired);
  // Lowering the TPL runs the queued notification before RestoreTPL returns, so Later can be
  // checked without another poll.
  Bs->RestoreTPL(Old);
  EXPECT_TRUE(Later.Fired);
  EXPECT_EQ(Second.Buffer, (std::vector<UINT8>{5, 6}));
}

// Background work of the network runs in a TPL_CALLBACK timer notification, as on
// firmware: a caller at TPL_CALLBACK that waits without polling the instance gets nothing.
TEST_F(Tcp4Test, BackgroundProgressWaitsForTheTplToDropBelowCallback) {
  LoopbackPeer Peer;
  EFI_TCP4_PROTOCOL *Tcp4 = Connected(Peer);
  TOKEN_WATCH W;
  RECEIVE Receive(Watch(W), 4);
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->Receive(Tcp4, &Receive.Token));
  Peer.Send({1, 2, 3, 4});
  EFI_EVENT Timer = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Bs->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer));
  Events.push_back(Timer);
  // The watch's own event is at TPL_NOTIFY and could still fire from here. If it stays silent, the
  // receive itself has not completed, because a TPL_CALLBACK notification cannot interrupt code at
  // the same level.
  EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  auto Until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < Until) {
    // Stall counts in microseconds, so the loop enters the platform about once a millisecond for
    // 300 ms. It must not call Poll, which would move the data directly.
    Bs->Stall(1000);
    (void)Bs->CheckEvent(Timer);
  }
  EXPECT_FALSE(W.Fired) << "the network moved under TPL_CALLBACK";
  Bs->RestoreTPL(Old);
  // The same CheckEvent now succeeds in moving the network, so the TPL alone made the difference.
  ASSERT_TRUE(EnterUntil([&] { (void)Bs->CheckEvent(Timer); }, [&] { return W.Fired; }));
  EXPECT_EQ(Receive.Buffer, (std::vector<UINT8>{1, 2, 3, 4}));
}

// A transmit completes when the kernel has taken its bytes, when the peer has acknowledged
// them, or never (a peer that holds its window shut): the bytes reach the peer in every
// case, and a token held back is given back by Cancel.
TEST_F(Tcp4Test, TransmitsCompleteWhenTakenWhenAcknowledgedOrNever) {
  using platform::Tcp4Child;
  for (auto When :
       {Tcp4Child::TRANSMIT_COMPLETION::WhenTaken,
        Tcp4Child::TRANSMIT_COMPLETION::OnAcknowledgement, Tcp4Child::TRANSMIT_COMPLETION::Never}) {
    SCOPED_TRACE(static_cast<int>(When));
    LoopbackPeer Peer;
    EFI_TCP4_PROTOCOL *Tcp4 = Connected(Peer);
    // Chosen after connecting and before Transmit, so that it governs the one token sent below.
    ChildOf(Tcp4).CompleteTransmits(When);
    auto Arrived = Peer.Receive(4);
    TOKEN_WATCH W;
    UINT8 Bytes[4] = {9, 8, 7, 6};
    EFI_TCP4_TRANSMIT_DATA Tx{};
    Tx.Push = TRUE;
    Tx.DataLength = 4;
    Tx.FragmentCount = 1;
    Tx.FragmentTable[0] = {4, Bytes};
    EFI_TCP4_IO_TOKEN Token{{Watch(W), EFI_NOT_READY}, {}};
    Token.Packet.TxData = &Tx;
    ASSERT_STATUS(EFI_SUCCESS, Tcp4->Transmit(Tcp4, &Token));
    // Blocks until the peer has the bytes while nobody polls, so Transmit itself must have passed
    // them on, whatever the completion mode.
    EXPECT_EQ(Arrived.get(), (std::vector<UINT8>{9, 8, 7, 6}));
    if (When == Tcp4Child::TRANSMIT_COMPLETION::Never) {
      // Polls for 200 ms, since a token that is merely late would only show up if the platform is
      // given chances to complete it.
      auto Until = std::chrono::steady_clock::now() + 200ms;
      while (std::chrono::steady_clock::now() < Until) {
        Tcp4->Poll(Tcp4);
      }
      EXPECT_FALSE(W.Fired) << "a transmit nobody acknowledges completed";
      EXPECT_EQ(ChildOf(Tcp4).PendingTokens(), 1u);
      // Cancel returns the token, not the data: the peer has already received the four bytes by
      // now.
      EXPECT_STATUS(EFI_SUCCESS, Tcp4->Cancel(Tcp4, &Token.CompletionToken));
      EXPECT_TRUE(W.Fired);
      EXPECT_STATUS(EFI_ABORTED, Token.CompletionToken.Status);
    } else {
      ASSERT_TRUE(PollUntil(Tcp4, [&] { return W.Fired; }));
      EXPECT_STATUS(EFI_SUCCESS, Token.CompletionToken.Status);
    }
    EXPECT_EQ(ChildOf(Tcp4).PendingTokens(), 0u);
    ASSERT_STATUS(EFI_SUCCESS, Tcp4->Configure(Tcp4, nullptr));
  }
}

TEST_F(Tcp4Test, TransmitAndReceiveCheckTheirTokens) {
  LoopbackPeer Peer;
  EFI_TCP4_PROTOCOL *Tcp4 = Connected(Peer);
  TOKEN_WATCH W;
  EFI_EVENT Event = Watch(W);
  UINT8 Bytes[8] = {};
  EFI_TCP4_TRANSMIT_DATA Tx{};
  Tx.DataLength = 8;
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {7, Bytes};  // one byte short of DataLength
  EFI_TCP4_IO_TOKEN Token{{Event, EFI_NOT_READY}, {}};
  Token.Packet.TxData = &Tx;
  // DataLength is 8 but the only fragment has 7. The lengths of the fragments must add up to
  // DataLength, and the receive below breaks the same rule with 9 against 8.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Tcp4->Transmit(Tcp4, &Token));
  Tx.FragmentCount = 0;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Tcp4->Transmit(Tcp4, &Token));
  Token.Packet.TxData = nullptr;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Tcp4->Transmit(Tcp4, &Token));
  RECEIVE Receive(Event, 8);
  Receive.Data.DataLength = 9;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Tcp4->Receive(Tcp4, &Receive.Token));
  Receive.Data.DataLength = 8;
  // Uses the same event as the refused calls before it. Its success shows that none of them left
  // that event in a queue.
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->Receive(Tcp4, &Receive.Token));
  EXPECT_STATUS(EFI_ACCESS_DENIED, Tcp4->Receive(Tcp4, &Receive.Token)) << "its event is queued";
  // A null token cancels everything pending, here the single receive.
  EXPECT_STATUS(EFI_SUCCESS, Tcp4->Cancel(Tcp4, nullptr));
  EXPECT_TRUE(W.Fired);
  EXPECT_STATUS(EFI_ABORTED, Receive.Token.CompletionToken.Status);
}

TEST_F(Tcp4Test, CancelTakesBackOnePendingTokenAtOnce) {
  LoopbackPeer Peer;
  EFI_TCP4_PROTOCOL *Tcp4 = Connected(Peer);
  TOKEN_WATCH First, Second;
  RECEIVE A(Watch(First), 4), B(Watch(Second), 4);
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->Receive(Tcp4, &A.Token));
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->Receive(Tcp4, &B.Token));
  EXPECT_STATUS(EFI_SUCCESS, Tcp4->Cancel(Tcp4, &A.Token.CompletionToken));
  EXPECT_TRUE(First.Fired) << "signalled before Cancel returns";
  EXPECT_STATUS(EFI_ABORTED, A.Token.CompletionToken.Status);
  // Once cancelled, the token is no longer in the queue, so cancelling it again finds nothing.
  EXPECT_STATUS(EFI_NOT_FOUND, Tcp4->Cancel(Tcp4, &A.Token.CompletionToken));
  // The other one still gets the data.
  Peer.Send({9, 8, 7, 6});
  // Receives are served in order and A was first. B now gets the data from its first byte, so the
  // cancelled token has swallowed nothing.
  ASSERT_TRUE(PollUntil(Tcp4, [&] { return Second.Fired; }));
  EXPECT_STATUS(EFI_SUCCESS, B.Token.CompletionToken.Status);
  EXPECT_EQ(B.Buffer, (std::vector<UINT8>{9, 8, 7, 6}));
}

TEST_F(Tcp4Test, ThePeersFinEndsReceiving) {
  LoopbackPeer Peer;
  EFI_TCP4_PROTOCOL *Tcp4 = Connected(Peer);
  TOKEN_WATCH W;
  RECEIVE Receive(Watch(W), 16);
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->Receive(Tcp4, &Receive.Token));
  Peer.Send({1, 2, 3});
  // Keeps the data and the FIN apart in time, so the first receive is there to report the three
  // bytes and the second to report the end.
  Peer.Pause(20ms);
  Peer.Close();
  ASSERT_TRUE(PollUntil(Tcp4, [&] { return W.Fired; }));
  EXPECT_STATUS(EFI_SUCCESS, Receive.Token.CompletionToken.Status);
  // A receive does not wait for its buffer to fill. Both lengths are rewritten from 16 to the 3
  // bytes that came, so a token must have them set again before it is reused.
  EXPECT_EQ(Receive.Data.DataLength, 3u);
  EXPECT_EQ(Receive.Data.FragmentTable[0].FragmentLength, 3u);

  // The watch is used again for the second receive, and PollUntil would return at once if Fired
  // were still true.
  W.Fired = false;
  RECEIVE More(Watch(W), 16);
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->Receive(Tcp4, &More.Token));
  ASSERT_TRUE(PollUntil(Tcp4, [&] { return W.Fired; }));
  // The first receive after the end is accepted and learns of the FIN through its token. From then
  // on Receive returns the same status directly and queues nothing.
  EXPECT_STATUS(EFI_CONNECTION_FIN, More.Token.CompletionToken.Status);
  EXPECT_EQ(ChildOf(Tcp4).ConnectionState(), Tcp4StateCloseWait);
  EXPECT_STATUS(EFI_CONNECTION_FIN, Tcp4->Receive(Tcp4, &More.Token)) << "nothing more comes";
}

// What a peer answered a driver can still be read after the driver has
// destroyed the child: each connection's own bytes, in the order made.
TEST_F(Tcp4Test, WhatEachConnectionReceivedOutlivesItsChild) {
  // Different lengths and contents show which connection each entry belongs to, and that the bytes
  // are not run together.
  std::vector<std::vector<UINT8>> Sent = {{1, 2, 3}, {4, 5}};
  for (const std::vector<UINT8> &Bytes : Sent) {
    LoopbackPeer Peer;
    EFI_TCP4_PROTOCOL *Tcp4 = Connected(Peer);
    TOKEN_WATCH W;
    RECEIVE Receive(Watch(W), 16);
    ASSERT_STATUS(EFI_SUCCESS, Tcp4->Receive(Tcp4, &Receive.Token));
    Peer.Send(Bytes);
    ASSERT_TRUE(PollUntil(Tcp4, [&] { return W.Fired; }));
    EXPECT_EQ(Receive.Data.DataLength, Bytes.size());
    EFI_SERVICE_BINDING_PROTOCOL *Service = Nic.Tcp4()->Binding();
    // The handle is looked up while the child still exists. The record survives because it is read
    // from the card's Tcp4() and not from the child.
    ASSERT_STATUS(EFI_SUCCESS, Service->DestroyChild(Service, ChildOf(Tcp4).Handle()));
  }
  EXPECT_EQ(Nic.Tcp4()->Received(), Sent);
}

TEST_F(Tcp4Test, CloseIsGracefulUnlessItAborts) {
  for (bool Abort : {false, true}) {
    SCOPED_TRACE(Abort ? "abort" : "graceful");
    LoopbackPeer Peer;
    EFI_TCP4_PROTOCOL *Tcp4 = Connected(Peer);
    // Asked for before Close, and read only after the token has completed. It tells how the peer
    // saw the connection end: "fin" or "reset".
    auto End = Peer.End();
    TOKEN_WATCH W;
    EFI_TCP4_CLOSE_TOKEN Token{{Watch(W), EFI_NOT_READY}, Abort};
    ASSERT_STATUS(EFI_SUCCESS, Tcp4->Close(Tcp4, &Token));
    EXPECT_STATUS(EFI_ACCESS_DENIED, Tcp4->Close(Tcp4, &Token)) << "one close at a time";
    // A graceful close stays pending until the peer closes too. An abort needs nothing from the
    // peer, so its token completes without this step.
    if (!Abort) {
      // Our FIN reaches the peer, which closes its side in turn.
      Peer.Close();
    }
    ASSERT_TRUE(PollUntil(Tcp4, [&] { return W.Fired; }));
    EXPECT_STATUS(EFI_SUCCESS, Token.CompletionToken.Status);
    EXPECT_EQ(End.get(), Abort ? "reset" : "fin");
    EXPECT_EQ(ChildOf(Tcp4).ConnectionState(), Tcp4StateClosed);
  }
}

TEST_F(Tcp4Test, AResetOrADestroyAbortsEveryTokenAndResetsThePeer) {
  for (bool Destroy : {false, true}) {
    SCOPED_TRACE(Destroy ? "DestroyChild" : "Configure(NULL)");
    LoopbackPeer Peer;
    EFI_TCP4_PROTOCOL *Tcp4 = Connected(Peer);
    // Kept for the checks after DestroyChild, when ChildOf could no longer find the child.
    EFI_HANDLE Handle = ChildOf(Tcp4).Handle();
    auto End = Peer.End();
    TOKEN_WATCH R, C;
    RECEIVE Receive(Watch(R), 4);
    EFI_TCP4_CLOSE_TOKEN Close{{Watch(C), EFI_NOT_READY}, FALSE};
    ASSERT_STATUS(EFI_SUCCESS, Tcp4->Receive(Tcp4, &Receive.Token));
    // The peer does not close its side, so this graceful close stays pending beside the receive,
    // and both tokens are there to be aborted.
    ASSERT_STATUS(EFI_SUCCESS, Tcp4->Close(Tcp4, &Close));
    if (Destroy) {
      EFI_SERVICE_BINDING_PROTOCOL *Service = Nic.Tcp4()->Binding();
      ASSERT_STATUS(EFI_SUCCESS, Service->DestroyChild(Service, Handle));
      EXPECT_FALSE(Fw.IsHandle(Handle));
      // A destroyed handle is answered like one that was never a child, while a null handle counts
      // as a bad argument.
      EXPECT_STATUS(EFI_UNSUPPORTED, Service->DestroyChild(Service, Handle));
      EXPECT_STATUS(EFI_INVALID_PARAMETER, Service->DestroyChild(Service, nullptr));
    } else {
      ASSERT_STATUS(EFI_SUCCESS, Tcp4->Configure(Tcp4, nullptr));
      EXPECT_FALSE(ChildOf(Tcp4).Configured());
    }
    // No poll comes between the call and this check, so the notifications must have run inside
    // Configure or DestroyChild. A driver may then release its tokens as soon as the call returns.
    EXPECT_TRUE(R.Fired && C.Fired) << "signalled before the call returns";
    EXPECT_STATUS(EFI_ABORTED, Receive.Token.CompletionToken.Status);
    EXPECT_STATUS(EFI_ABORTED, Close.CompletionToken.Status);
    EXPECT_EQ(End.get(), "reset");
  }
}

TEST_F(Tcp4Test, AfterAResetTransmitsAndReceivesSayWhy) {
  LoopbackPeer Peer;
  EFI_TCP4_PROTOCOL *Tcp4 = Connected(Peer);
  auto End = Peer.End();
  ChildOf(Tcp4).ResetConnection();
  // Waits until the peer has seen the reset, so the calls below meet a connection that is
  // certainly gone.
  EXPECT_EQ(End.get(), "reset");
  TOKEN_WATCH W;
  RECEIVE Receive(Watch(W), 4);
  // The refusal comes as the return value and the token is not queued, so the watch never fires,
  // which the last line of the test confirms.
  EXPECT_STATUS(EFI_CONNECTION_RESET, Tcp4->Receive(Tcp4, &Receive.Token));
  UINT8 Bytes[4] = {};
  EFI_TCP4_TRANSMIT_DATA Tx{};
  Tx.DataLength = 4;
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {4, Bytes};
  EFI_TCP4_IO_TOKEN Transmit{{Watch(W), EFI_NOT_READY}, {}};
  Transmit.Packet.TxData = &Tx;
  EXPECT_STATUS(EFI_CONNECTION_RESET, Tcp4->Transmit(Tcp4, &Transmit));
  // A fresh configuration has no history: closed is just closed.
  EFI_TCP4_CONFIG_DATA Data = Config(Peer.Port());
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->Configure(Tcp4, nullptr));
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->Configure(Tcp4, &Data));
  // Configured but not connected gives EFI_ACCESS_DENIED. The earlier EFI_CONNECTION_RESET
  // belonged to the configuration that Configure with null cleared.
  EXPECT_STATUS(EFI_ACCESS_DENIED, Tcp4->Receive(Tcp4, &Receive.Token));
  EXPECT_FALSE(W.Fired);
}

// ---------------------------------------------------------------------------
// Time limits, on the virtual clock
// ---------------------------------------------------------------------------
class Tcp4VirtualTimeTest : public Tcp4Test {
 protected:
  // Passing false turns RealTime off, so time limits can be reached by advancing Fw.Clock()
  // instead of waiting.
  Tcp4VirtualTimeTest() : Tcp4Test(false) {}
};

TEST_F(Tcp4VirtualTimeTest, AConnectionTimeoutEndsAConnectThatGoesNowhere) {
  LoopbackPeer Peer;
  EFI_TCP4_PROTOCOL *Tcp4 = NewChild();
  // In seconds, and set before Configure, which takes its options from this member through Config.
  Option.ConnectionTimeout = 3;
  EFI_TCP4_CONFIG_DATA Data = Config(Peer.Port());
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->Configure(Tcp4, &Data));
  // Must come before Connect: the peer is really listening, and without this the connection would
  // succeed instead of running into its limit.
  ChildOf(Tcp4).DropConnectAttempts(true);
  TOKEN_WATCH W;
  EFI_TCP4_CONNECTION_TOKEN Token{{Watch(W), EFI_NOT_READY}};
  ASSERT_STATUS(EFI_SUCCESS, Tcp4->Connect(Tcp4, &Token));
  // Nanoseconds: 2.9 s is still within the limit of 3 s. The 0.1 s added below makes exactly 3.0
  // s, so the limit counts as reached at equality and not only beyond it.
  Fw.Clock().Advance(2'900'000'000ULL);
  Tcp4->Poll(Tcp4);
  EXPECT_FALSE(W.Fired);
  Fw.Clock().Advance(100'000'000ULL);
  // Advancing the clock is followed by a Poll each time, which enters the platform so that it can
  // compare the new time with the limit.
  Tcp4->Poll(Tcp4);
  EXPECT_TRUE(W.Fired);
  EXPECT_STATUS(EFI_TIMEOUT, Token.CompletionToken.Status);
  EXPECT_EQ(ChildOf(Tcp4).ConnectionState(), Tcp4StateClosed);
}

}  // namespace
