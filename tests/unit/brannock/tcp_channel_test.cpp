// The TCP channel against the platform's TCP4 over real sockets, with a loopback peer
// that the test starts: creation and configuration, connects that succeed, are refused
// or time out, sends of packets with empty views, receives that gather segments, time
// out or meet a reset, and aborts.
#include "drivers/brannock/tcp_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/net/nic.h"
#include "platform/net/tcp4.h"
#include "support/packet_buffer.h"
#include "tests/unit/platform/loopback_peer.h"
#include "tests/unit/support/platform_fixture.h"

// Drives the TCP channel's create, connect, send, receive, abort and destroy calls and checks both
// what they return and what they leave in the platform's TCP4. The fixture owns a network
// controller and an image handle; a test builds settings from them, creates a channel, usually
// connects it to a loopback peer, and destroys it at the end. The child instance behind the
// channel is the test's second way in: through it faults are injected and counters, options and
// pending tokens are read. Child settings must therefore come after a create and before the
// destroy. Peer results are futures, requested before the step that produces them and collected
// afterwards.
const IMAGE_FRAME gImageFrame = {};

namespace {

using namespace std::chrono_literals;

// Serves to obtain a handle: the fixture installs it with Dummy as the interface, and the handle
// that results stands for the driver's image.
constexpr EFI_GUID IMAGE_MARK = {
    0x1F2E3D4C, 0x5B6A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0x01}};
UINT8 Dummy[4];
constexpr EFI_IPv4_ADDRESS Station = {{127, 0, 0, 2}};

// The peers answer over real sockets, so the short limits used with them, such as 100 ms, have to
// run against the same clock.
platform::FirmwareOptions RealTime() {
  platform::FirmwareOptions Options;
  Options.RealTime = true;
  return Options;
}

// Each byte is Seed + Index * 13 modulo 256: seed 1 gives 1, 14, 27, and at index 20 the sum 261
// wraps to 5. As 13 is odd, no value repeats within 256 bytes, so a lost, repeated or shifted
// stretch shows up in a comparison.
std::vector<UINT8> Bytes(size_t Count, UINT8 Seed) {
  std::vector<UINT8> Result(Count);
  for (size_t Index = 0; Index < Count; Index++) {
    Result[Index] = static_cast<UINT8>(Seed + Index * 13);
  }
  return Result;
}

// Given as the release callback because the viewed arrays belong to the test's vectors; freeing
// the packet must not free them.
VOID ReleaseNothing(VOID *) {}

// A packet viewing the caller's arrays, one view each (empty ones included).
PACKET_BUFFER *Viewing(std::vector<std::vector<UINT8>> &Parts) {
  // The views point straight into Parts, so its vectors must be neither resized nor destroyed
  // while the packet is in use. In return, a receive into the packet can be checked by reading
  // Parts.
  std::vector<BUFFER_FRAGMENT> Fragments;
  // By reference, since data() of a copied vector would dangle as soon as the loop moved on.
  for (auto &Part : Parts) {
    Fragments.push_back({static_cast<UINT32>(Part.size()), Part.data()});
  }
  return PacketBufferFromFragments(Fragments.data(), static_cast<UINT32>(Fragments.size()), 0, 0,
                                   ReleaseNothing, nullptr);
}

// Room for Count bytes in one view, as a PDU header is received.
PACKET_BUFFER *Room(UINT32 Count) {
  PACKET_BUFFER *Packet = PacketBufferAllocate(Count);
  // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function that returns void.
  EXPECT_NE(PacketBufferAllocateSpace(Packet, Count, FALSE), nullptr);
  return Packet;
}

// Flattens all views into one array, so a comparison does not depend on how the packet is divided.
std::vector<UINT8> Contents(PACKET_BUFFER *Packet) {
  std::vector<UINT8> Result(Packet->TotalSize);
  PacketBufferCopy(Packet, 0, Packet->TotalSize, Result.data());
  return Result;
}

// Shared by the real-time tests and, through the constructor's argument, by those on a stepped
// clock. Nic is built on the base's Fw, so it is constructed after the firmware and destroyed
// before it.
class TcpChannelTest : public PlatformFixture {
 protected:
  explicit TcpChannelTest(platform::FirmwareOptions Options = RealTime())
      : PlatformFixture(std::move(Options)), Nic(Fw) {
    // Image is still null here, so the install creates a new handle and stores it.
    EXPECT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&Image, IMAGE_MARK, Dummy));
  }
  // Events made by Timer() belong to the fixture and tests do not close them. They are closed here
  // before the base class tears down.
  void TearDown() override {
    for (EFI_EVENT Event : Timers) {
      gBS->CloseEvent(Event);
    }
    PlatformFixture::TearDown();
  }

  TCP_CHANNEL_CONFIG Config(UINT16 Port, EFI_IPv4_ADDRESS Gateway = {{0, 0, 0, 0}}) {
    return {Station, {{255, 0, 0, 0}}, Gateway, LoopbackPeer::Address(), Port};
  }
  // A timer armed for Milliseconds, as the connection arms its TimeoutEvent.
  EFI_EVENT Timer(UINT64 Milliseconds) {
    EFI_EVENT Event = nullptr;
    // No notify type and no callback: the event is meant to be polled with CheckEvent.
    EXPECT_STATUS(EFI_SUCCESS, gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Event));
    // SetTimer counts in units of 100 ns, so 100 ms becomes 1,000,000. The time runs from this
    // call, not from the operation the timer is later handed to.
    EXPECT_STATUS(EFI_SUCCESS, gBS->SetTimer(Event, TimerRelative, Milliseconds * 10000));
    Timers.push_back(Event);
    return Event;
  }
  // Finds the platform's instance by the channel's child handle. The result is dereferenced at
  // once, so call it only between a successful create and the destroy.
  platform::Tcp4Child &Child(const TCP_CHANNEL &Channel) {
    return *Nic.Tcp4()->Child(Channel.ChildHandle);
  }
  // A channel connected to Peer.
  void Connect(TCP_CHANNEL &Channel, LoopbackPeer &Peer) {
    TCP_CHANNEL_CONFIG Settings = Config(Peer.Port());
    ASSERT_STATUS(EFI_SUCCESS, TcpChannelCreate(Image, Nic.Handle(), &Settings, &Channel));
    // The 5 s limit is armed after the create, so it covers the connect alone.
    ASSERT_STATUS(EFI_SUCCESS, TcpChannelConnect(&Channel, Timer(5000)));
  }

  platform::Nic Nic;
  EFI_HANDLE Image = nullptr;
  std::vector<EFI_EVENT> Timers;
};

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------
TEST_F(TcpChannelTest, CreateConfiguresAnActiveChildAndARouteOnlyForAGateway) {
  for (bool WithGateway : {false, true}) {
    SCOPED_TRACE(WithGateway ? "gateway 127.0.0.1" : "gateway 0.0.0.0");
    TCP_CHANNEL_CONFIG Settings =
        Config(3260, WithGateway ? EFI_IPv4_ADDRESS{{127, 0, 0, 1}} : EFI_IPv4_ADDRESS{});
    TCP_CHANNEL Channel;
    // Filled with a nonzero pattern so that the checks below see what the create wrote. Without it
    // a FALSE flag could be a lucky zero from the stack; 0xA5 left in place would read as true.
    std::memset(&Channel, 0xA5, sizeof(Channel));
    ASSERT_STATUS(EFI_SUCCESS, TcpChannelCreate(Image, Nic.Handle(), &Settings, &Channel));
    EXPECT_EQ(Channel.Image, Image);
    EXPECT_EQ(Channel.Controller, Nic.Handle());
    // The interface held by the channel must be the one on its own child handle, not the service's
    // or another child's.
    EXPECT_EQ(Channel.Tcp4, Fw.Protocol<EFI_TCP4_PROTOCOL>(Channel.ChildHandle));
    EXPECT_FALSE(Channel.TransmitDone);
    EXPECT_FALSE(Channel.ReceiveDone);

    platform::Tcp4Child &Tcp = Child(Channel);
    ASSERT_TRUE(Tcp.Configured());
    EFI_TCP4_CONFIG_DATA Data = *Tcp.Config();
    EXPECT_EQ(Data.TypeOfService, 8);
    EXPECT_EQ(Data.TimeToLive, 255);
    EXPECT_FALSE(Data.AccessPoint.UseDefaultAddress);
    EXPECT_EQ(std::memcmp(&Data.AccessPoint.StationAddress, &Station, 4), 0);
    EXPECT_EQ(Data.AccessPoint.SubnetMask.Addr[0], 255);
    // Port 0 leaves the choice of the local port to TCP4.
    EXPECT_EQ(Data.AccessPoint.StationPort, 0);
    EXPECT_EQ(Data.AccessPoint.RemoteAddress.Addr[3], 1);
    EXPECT_EQ(Data.AccessPoint.RemotePort, 3260);
    EXPECT_TRUE(Data.AccessPoint.ActiveFlag);
    EFI_TCP4_OPTION Option = Tcp.Options();
    // 0x200000 is 2 MiB, asked for in each direction.
    EXPECT_EQ(Option.ReceiveBufferSize, 0x200000u);
    EXPECT_EQ(Option.SendBufferSize, 0x200000u);
    EXPECT_EQ(Option.DataRetries, 6u);
    EXPECT_EQ(Option.KeepAliveProbes, 4u);
    EXPECT_EQ(Option.ConnectionTimeout, 0u);
    EXPECT_FALSE(Option.EnableNagle);
    EXPECT_TRUE(Option.EnableWindowScaling);
    EXPECT_FALSE(Option.EnableSelectiveAck);

    auto Routes = Tcp.Routes();
    if (WithGateway) {
      ASSERT_EQ(Routes.size(), 1u);
      EXPECT_EQ(Routes[0].SubnetAddress.Addr[0] | Routes[0].SubnetMask.Addr[0], 0);
      EXPECT_EQ(Routes[0].GatewayAddress.Addr[3], 1);
    } else {
      EXPECT_TRUE(Routes.empty());
    }
    // Opened by the driver on behalf of the controller, so a disconnect reaches it.
    auto Opens = Fw.OpenInfo(Channel.ChildHandle, EFI_TCP4_PROTOCOL_GUID);
    ASSERT_EQ(Opens.size(), 1u);
    EXPECT_EQ(Opens[0].AgentHandle, Image);
    EXPECT_EQ(Opens[0].ControllerHandle, Nic.Handle());
    EXPECT_EQ(Opens[0].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);

    // Saved beforehand, because the firmware is asked about this handle once the channel has been
    // destroyed.
    EFI_HANDLE ChildHandle = Channel.ChildHandle;
    TcpChannelDestroy(&Channel);
    EXPECT_FALSE(Fw.IsHandle(ChildHandle));
    EXPECT_TRUE(Nic.Tcp4()->Children().empty());
  }
}

TEST_F(TcpChannelTest, AFailedCreateLeavesNothingBehind) {
  // A second controller on the same firmware that offers no TCP4 service, so there is nothing to
  // create a child from.
  platform::NicOptions Options;
  Options.Tcp4 = false;
  Options.PciDevice = 5;
  platform::Nic WithoutTcp(Fw, Options);
  struct CASE {
    const char *What;
    EFI_HANDLE Controller;
    TCP_CHANNEL_CONFIG Settings;
    EFI_STATUS Expected;
  } const Cases[] = {
      {"a controller without TCP4", WithoutTcp.Handle(), Config(3260), EFI_UNSUPPORTED},
      {"no remote address",
       Nic.Handle(),
       {Station, {{255, 0, 0, 0}}, {{0, 0, 0, 0}}, {{0, 0, 0, 0}}, 3260},
       EFI_INVALID_PARAMETER},
      {"a gateway off the station's subnet", Nic.Handle(), Config(3260, {{10, 0, 0, 1}}),
       EFI_INVALID_PARAMETER},
  };
  for (const CASE &Case : Cases) {
    TCP_CHANNEL Channel;
    EXPECT_STATUS(Case.Expected, TcpChannelCreate(Image, Case.Controller, &Case.Settings, &Channel))
        << Case.What;
    // Channel starts uninitialized, so a null handle here has to have been written by the failing
    // create.
    EXPECT_EQ(Channel.ChildHandle, nullptr) << Case.What;
    EXPECT_TRUE(Nic.Tcp4()->Children().empty()) << Case.What;
    EXPECT_EQ(NewAllocations(), "") << Case.What;
  }
}

// ---------------------------------------------------------------------------
// Connecting
// ---------------------------------------------------------------------------
TEST_F(TcpChannelTest, ConnectReachesThePeerFromTheStationAddress) {
  LoopbackPeer Peer;
  // Requested before the connect; get() below then waits until the peer has seen the connection.
  auto From = Peer.PeerName();
  TCP_CHANNEL Channel;
  Connect(Channel, Peer);
  EXPECT_EQ(From.get(), "127.0.0.2");
  EXPECT_EQ(Child(Channel).ConnectionState(), Tcp4StateEstablished);
  TcpChannelDestroy(&Channel);
}

TEST_F(TcpChannelTest, ARefusedConnectPassesTheStatusUp) {
  // Nobody listens on this port, so the attempt is answered with a refusal instead of running into
  // the 5 s limit.
  TCP_CHANNEL_CONFIG Settings = Config(UnusedLoopbackPort());
  TCP_CHANNEL Channel;
  ASSERT_STATUS(EFI_SUCCESS, TcpChannelCreate(Image, Nic.Handle(), &Settings, &Channel));
  EXPECT_STATUS(EFI_CONNECTION_REFUSED, TcpChannelConnect(&Channel, Timer(5000)));
  // After a refused connect there is no connection to end, and abort followed by destroy must
  // still work.
  TcpChannelAbort(&Channel);
  TcpChannelDestroy(&Channel);
}

TEST_F(TcpChannelTest, AConnectThatGoesNowhereTimesOutAndCanBeAborted) {
  LoopbackPeer Peer;
  TCP_CHANNEL_CONFIG Settings = Config(Peer.Port());
  TCP_CHANNEL Channel;
  ASSERT_STATUS(EFI_SUCCESS, TcpChannelCreate(Image, Nic.Handle(), &Settings, &Channel));
  // The child exists only after the create, so this has to sit between create and connect. The
  // peer does listen, which leaves the dropped attempts as the cause of the timeout.
  Child(Channel).DropConnectAttempts(true);
  EXPECT_STATUS(EFI_TIMEOUT, TcpChannelConnect(&Channel, Timer(100)));
  EXPECT_EQ(Child(Channel).PendingTokens(), 1u) << "the connect is still the instance's";
  // Takes back the connect token that the timeout left pending; the count of pending tokens falls
  // from 1 to 0 before the channel goes away.
  TcpChannelAbort(&Channel);
  EXPECT_TRUE(Channel.CloseDone);
  EXPECT_EQ(Child(Channel).PendingTokens(), 0u);
  TcpChannelDestroy(&Channel);
}

// The login's sixteen seconds pass in virtual time: the waiting loop moves the clock on
// every CheckEvent that finds the timer not yet due.
class TcpChannelVirtualTimeTest : public TcpChannelTest {
 protected:
  // Each idle step is 1,000,000 ns, or 1 ms, so a 16 s limit passes in about 16,000 polls without
  // a real wait.
  static platform::FirmwareOptions Stepping() {
    platform::FirmwareOptions Options;
    Options.IdleStepNs = 1'000'000;
    return Options;
  }
  TcpChannelVirtualTimeTest() : TcpChannelTest(Stepping()) {}
};

TEST_F(TcpChannelVirtualTimeTest, ConnectTimesOutAfterTheCallersSixteenSeconds) {
  // No peer is started for this port, since the attempts are dropped anyway.
  TCP_CHANNEL_CONFIG Settings = Config(3260);
  TCP_CHANNEL Channel;
  ASSERT_STATUS(EFI_SUCCESS, TcpChannelCreate(Image, Nic.Handle(), &Settings, &Channel));
  Child(Channel).DropConnectAttempts(true);
  // Read before the timer is armed, so the measured span cannot come out shorter than the limit.
  // The clock counts nanoseconds: 16000 ms is 16,000,000,000.
  UINT64 Start = Fw.Clock().Now();
  EXPECT_STATUS(EFI_TIMEOUT, TcpChannelConnect(&Channel, Timer(16000)));
  EXPECT_GE(Fw.Clock().Now() - Start, 16'000'000'000ULL);
  TcpChannelAbort(&Channel);
  TcpChannelDestroy(&Channel);
}

// A peer that stops reading holds its window shut: the transmit never completes.
// The send gives up at the channel's limit and takes its token back, by a cancel
// or, where the instance cannot cancel, by a reset.
TEST_F(TcpChannelVirtualTimeTest, ASendThatNeverCompletesTimesOutAtTheChannelsLimit) {
  for (bool CancelRefused : {false, true}) {
    SCOPED_TRACE(CancelRefused ? "cancel refused" : "cancelled");
    LoopbackPeer Peer;
    TCP_CHANNEL Channel;
    Connect(Channel, Peer);
    // Set after Connect, so that it affects only the send under test.
    Child(Channel).CompleteTransmits(platform::Tcp4Child::TRANSMIT_COMPLETION::Never);
    Child(Channel).RefuseCancel(CancelRefused);
    // In units of 100 ns: 10 to the microsecond, so 3 * 10,000,000 units make 3 s.
    Channel.SendLimit = 3ULL * 10 * 1000 * 1000;  // 3 s
    std::vector<std::vector<UINT8>> Parts = {Bytes(48, 1)};
    PACKET_BUFFER *Packet = Viewing(Parts);
    UINT64 Start = Fw.Clock().Now();
    EXPECT_STATUS(EFI_TIMEOUT, TcpChannelSend(&Channel, Packet));
    EXPECT_GE(Fw.Clock().Now() - Start, 3'000'000'000ULL);
    // The upper bound shows that the limit set above was the one applied, and that taking the
    // token back added no long wait of its own.
    EXPECT_LT(Fw.Clock().Now() - Start, 10'000'000'000ULL);
    // A cleared pointer and flag leave the token ready for reuse: no stale transmit data, and no
    // completion that a later send could mistake for its own.
    EXPECT_EQ(Channel.TransmitToken.Packet.TxData, nullptr);
    EXPECT_FALSE(Channel.TransmitDone);
    // The abort that follows is bounded too, and nothing is left behind.
    TcpChannelAbort(&Channel);
    // Freed only after the send has taken its token back and the abort has run, since a pending
    // transmit may still refer to the packet's bytes.
    PacketBufferFree(Packet);
    TcpChannelDestroy(&Channel);
  }
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------
TEST_F(TcpChannelTest, SendTransmitsEveryNonEmptyViewInOrder) {
  LoopbackPeer Peer;
  TCP_CHANNEL Channel;
  Connect(Channel, Peer);
  // A header, a data segment, an empty view and the pad.
  std::vector<std::vector<UINT8>> Parts = {Bytes(48, 1), Bytes(10, 2), {}, {0, 0}};
  PACKET_BUFFER *Packet = Viewing(Parts);
  ASSERT_EQ(Packet->ViewCount, 4u);
  // The views add up to 48 + 10 + 0 + 2 = 60 bytes, which is what the peer waits for.
  auto Received = Peer.Receive(60);

  EXPECT_STATUS(EFI_SUCCESS, TcpChannelSend(&Channel, Packet));
  // The fragments are those of 48, 10 and 2 bytes; the empty view is skipped instead of being
  // passed on with length 0.
  EXPECT_EQ(Child(Channel).Stats().LastTransmitFragments, 3u) << "one fragment fewer than views";
  EXPECT_FALSE(Channel.TransmitDone);
  EXPECT_EQ(Channel.TransmitToken.Packet.TxData, nullptr);
  std::vector<UINT8> Expected = Parts[0];
  Expected.insert(Expected.end(), Parts[1].begin(), Parts[1].end());
  Expected.insert(Expected.end(), Parts[3].begin(), Parts[3].end());
  EXPECT_EQ(Received.get(), Expected);

  // A second send on the same token works as the first.
  auto Again = Peer.Receive(60);
  // Works only if the first send left TransmitDone false; a flag still set would make this one
  // look finished at once.
  EXPECT_STATUS(EFI_SUCCESS, TcpChannelSend(&Channel, Packet));
  EXPECT_EQ(Again.get(), Expected);
  PacketBufferFree(Packet);
  TcpChannelDestroy(&Channel);
}

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------
TEST_F(TcpChannelTest, ReceiveGathersTheSegmentsOfOneView) {
  LoopbackPeer Peer;
  TCP_CHANNEL Channel;
  Connect(Channel, Peer);
  Child(Channel).DeliverInSegments({10, 38});
  std::vector<UINT8> Sent = Bytes(48, 7);
  Peer.Send(Sent);
  PACKET_BUFFER *Header = Room(48);
  // The counters run on over the child's life, so the test compares differences.
  UINT64 Before = Child(Channel).Stats().Receives;

  // A null timer means no time limit here; the receive ends because all 48 bytes are on their way.
  EXPECT_STATUS(EFI_SUCCESS, TcpChannelReceive(&Channel, Header, nullptr));
  EXPECT_EQ(Child(Channel).Stats().Receives - Before, 2u) << "10 bytes, then the 38 missing";
  // The second request asks for 48 - 10 = 38 bytes. Asking for the full 48 again could run past
  // the end of the view.
  EXPECT_EQ(Child(Channel).Stats().LastReceiveLength, 38u);
  EXPECT_EQ(Contents(Header), Sent);
  EXPECT_FALSE(Channel.ReceiveDone);
  EXPECT_EQ(Channel.ReceiveToken.Packet.RxData, nullptr);
  PacketBufferFree(Header);
  TcpChannelDestroy(&Channel);
}

TEST_F(TcpChannelTest, ReceiveFillsEveryViewWhateverTheSegments) {
  LoopbackPeer Peer;
  TCP_CHANNEL Channel;
  Connect(Channel, Peer);
  // Segments that straddle the views' boundaries.
  Child(Channel).DeliverInSegments({5, 30, 1, 9, 3});
  // The views end at bytes 20, 48 and 56. Delivered in full, the segments above end at 5, 35, 36,
  // 45 and 48, so the second one crosses from the first view into the next.
  std::vector<std::vector<UINT8>> Parts = {std::vector<UINT8>(20), std::vector<UINT8>(28),
                                           std::vector<UINT8>(8)};
  PACKET_BUFFER *Packet = Viewing(Parts);
  std::vector<UINT8> Sent = Bytes(56, 3);
  // The peer's own writes split at 21, one byte into the second view, and the pause keeps them
  // apart. The receive has to go on waiting with a view partly filled.
  Peer.Send({Sent.begin(), Sent.begin() + 21});
  Peer.Pause(20ms);
  Peer.Send({Sent.begin() + 21, Sent.end()});

  EXPECT_STATUS(EFI_SUCCESS, TcpChannelReceive(&Channel, Packet, Timer(5000)));
  // The views point into Parts, so the received bytes are read there directly.
  EXPECT_EQ(std::vector<UINT8>(Sent.begin(), Sent.begin() + 20), Parts[0]);
  EXPECT_EQ(std::vector<UINT8>(Sent.begin() + 20, Sent.begin() + 48), Parts[1]);
  EXPECT_EQ(std::vector<UINT8>(Sent.begin() + 48, Sent.end()), Parts[2]);
  PacketBufferFree(Packet);
  TcpChannelDestroy(&Channel);
}

// The fragment tables of a few views live on the stack; a packet of more views
// takes them from the pool and gives them back. The transmit data handed to
// TCP4 is the channel's, grown for the first send of that many fragments and
// kept: later sends of as many allocate nothing of their own.
TEST_F(TcpChannelTest, PacketsOfManyViewsAreSentAndFilledWhole) {
  LoopbackPeer Peer;
  TCP_CHANNEL Channel;
  Connect(Channel, Peer);
  std::vector<std::vector<UINT8>> Out, In;
  std::vector<UINT8> Expected;
  // Sizes run 3, 6, up to 21 bytes, 84 in all, each with its own seed, so views that were swapped
  // or cut at the wrong place would differ.
  for (UINT8 Index = 1; Index <= 7; Index++) {
    Out.push_back(Bytes(Index * 3, Index));
    In.push_back(std::vector<UINT8>(Out.back().size()));
    Expected.insert(Expected.end(), Out.back().begin(), Out.back().end());
  }
  PACKET_BUFFER *Packet = Viewing(Out);
  // This local hides the helper function Room for the rest of the test.
  PACKET_BUFFER *Room = Viewing(In);
  ASSERT_EQ(Packet->ViewCount, 7u);
  EFI_EVENT Limit = Timer(5000);
  auto Received = Peer.Receive(Expected.size());
  // Counted after the packets, the timer and the peer's request have been set up, so that their
  // allocations stay out of the difference.
  UINT64 Allocations = Fw.Memory().AllocationCount();

  EXPECT_STATUS(EFI_SUCCESS, TcpChannelSend(&Channel, Packet));
  EXPECT_EQ(Child(Channel).Stats().LastTransmitFragments, 7u);
  EXPECT_EQ(Received.get(), Expected);
  Peer.Send(Expected);
  EXPECT_STATUS(EFI_SUCCESS, TcpChannelReceive(&Channel, Room, Limit));
  EXPECT_EQ(In, Out);
  EXPECT_EQ(Fw.Memory().AllocationCount() - Allocations, 3u)
      << "one view table each way, and the transmit data grown once";

  // Plain fragments need no table built from a packet's views, and the transmit data already has
  // room for seven. That is why both rounds below expect 0 allocations.
  std::vector<BUFFER_FRAGMENT> Fragments;
  for (std::vector<UINT8> &Part : Out) {
    Fragments.push_back({(UINT32)Part.size(), Part.data()});
  }
  for (int Round = 0; Round < 2; Round++) {
    Received = Peer.Receive(Expected.size());
    Allocations = Fw.Memory().AllocationCount();
    EXPECT_STATUS(EFI_SUCCESS,
                  TcpChannelSendFragments(&Channel, Fragments.data(), (UINT32)Fragments.size()));
    EXPECT_EQ(Fw.Memory().AllocationCount() - Allocations, 0u) << "round " << Round;
    EXPECT_EQ(Received.get(), Expected);
  }
  PacketBufferFree(Room);
  PacketBufferFree(Packet);
  TcpChannelDestroy(&Channel);
  // The transmit data kept between sends has to be given back by the destroy, or it would be
  // listed here.
  EXPECT_EQ(NewAllocations(), "");
}

TEST_F(TcpChannelTest, AReceiveThatTimesOutIsCancelledAndTheNextOneIsNotConfused) {
  LoopbackPeer Peer;
  TCP_CHANNEL Channel;
  Connect(Channel, Peer);
  PACKET_BUFFER *Header = Room(48);

  // The peer has sent nothing yet, so the receive can end only by its 100 ms limit.
  EXPECT_STATUS(EFI_TIMEOUT, TcpChannelReceive(&Channel, Header, Timer(100)));
  EXPECT_EQ(Child(Channel).Stats().Cancels, 1u);
  EXPECT_EQ(Child(Channel).PendingTokens(), 0u) << "the token went back to the channel";
  EXPECT_FALSE(Channel.ReceiveDone);

  // What the peer sends next goes to the next receive, whole.
  std::vector<UINT8> Sent = Bytes(48, 9);
  Peer.Send(Sent);
  // A separate buffer from Header: had the first token stayed with the instance, these bytes could
  // have landed there and left this receive short.
  PACKET_BUFFER *Next = Room(48);
  EXPECT_STATUS(EFI_SUCCESS, TcpChannelReceive(&Channel, Next, Timer(5000)));
  EXPECT_EQ(Contents(Next), Sent);
  PacketBufferFree(Next);
  PacketBufferFree(Header);
  TcpChannelDestroy(&Channel);
}

// A TCP4 service that cannot cancel would keep the token, and write into the caller's
// buffer whenever data came: the channel resets the instance instead.
TEST_F(TcpChannelTest, AReceiveThatCannotBeCancelledResetsTheInstance) {
  LoopbackPeer Peer;
  TCP_CHANNEL Channel;
  Connect(Channel, Peer);
  Child(Channel).RefuseCancel(true);
  auto End = Peer.End();
  PACKET_BUFFER *Header = Room(48);
  EXPECT_STATUS(EFI_TIMEOUT, TcpChannelReceive(&Channel, Header, Timer(100)));
  EXPECT_EQ(Child(Channel).PendingTokens(), 0u);
  // A reset takes the configuration away too, so the channel cannot be used for further traffic
  // and is only destroyed below.
  EXPECT_FALSE(Child(Channel).Configured());
  EXPECT_FALSE(Channel.ReceiveDone);
  PacketBufferFree(Header);
  // Data that would have gone into the freed buffer finds no token (the sanitizer build
  // would see the write).
  Peer.Send(Bytes(48, 1));
  // Polls for 50 ms to give the late data time to arrive while the platform runs, before the test
  // looks at how the connection ended.
  EFI_EVENT Wait = Timer(50);
  while (gBS->CheckEvent(Wait) != EFI_SUCCESS) {
  }
  EXPECT_EQ(End.get(), "reset");
  TcpChannelDestroy(&Channel);
}

TEST_F(TcpChannelTest, AStalledConnectionTimesOutAndDeliversOnceItMovesAgain) {
  LoopbackPeer Peer;
  TCP_CHANNEL Channel;
  Connect(Channel, Peer);
  Child(Channel).Stall(true);
  std::vector<UINT8> Sent = Bytes(48, 4);
  Peer.Send(Sent);
  PACKET_BUFFER *Header = Room(48);
  EXPECT_STATUS(EFI_TIMEOUT, TcpChannelReceive(&Channel, Header, Timer(100)));
  Child(Channel).Stall(false);
  // The same packet is used again: the timed-out receive took no bytes, so this one fills it from
  // the start.
  EXPECT_STATUS(EFI_SUCCESS, TcpChannelReceive(&Channel, Header, Timer(5000)));
  EXPECT_EQ(Contents(Header), Sent);
  PacketBufferFree(Header);
  TcpChannelDestroy(&Channel);
}

TEST_F(TcpChannelTest, AReceiveEndsWithTheWayTheConnectionEnds) {
  struct CASE {
    const char *What;
    // Takes both ends, so that a case can break the connection from the peer's side or from the
    // platform's. The lambdas capture nothing, which lets them convert to plain function pointers.
    void (*End)(LoopbackPeer &, platform::Tcp4Child &);
    EFI_STATUS Expected;
  } const Cases[] = {
      {"the peer resets", [](LoopbackPeer &Peer, platform::Tcp4Child &) { Peer.Reset(); },
       EFI_CONNECTION_RESET},
      {"the peer closes", [](LoopbackPeer &Peer, platform::Tcp4Child &) { Peer.Close(); },
       EFI_CONNECTION_FIN},
      {"the network resets",
       [](LoopbackPeer &, platform::Tcp4Child &Tcp) { Tcp.ResetConnection(); },
       EFI_CONNECTION_RESET},
  };
  for (const CASE &Case : Cases) {
    LoopbackPeer Peer;
    TCP_CHANNEL Channel;
    Connect(Channel, Peer);
    // Part of a header arrives, then the connection ends.
    Peer.Send(Bytes(20, 1));
    // Separates the 20 bytes from the ending that follows.
    Peer.Pause(20ms);
    Case.End(Peer, Child(Channel));
    PACKET_BUFFER *Header = Room(48);
    // At most 20 of the 48 bytes can arrive, so the receive cannot succeed. It has to report how
    // the connection ended, not wait out the 5 s and return a timeout.
    EXPECT_STATUS(Case.Expected, TcpChannelReceive(&Channel, Header, Timer(5000))) << Case.What;
    PacketBufferFree(Header);
    // The connection is already over in each case, and abort must cope with that before the
    // destroy.
    TcpChannelAbort(&Channel);
    TcpChannelDestroy(&Channel);
  }
}

// ---------------------------------------------------------------------------
// Ending
// ---------------------------------------------------------------------------
TEST_F(TcpChannelTest, AbortAndDestroyResetTheConnection) {
  for (bool Abort : {true, false}) {
    SCOPED_TRACE(Abort ? "abort" : "destroy");
    LoopbackPeer Peer;
    TCP_CHANNEL Channel;
    Connect(Channel, Peer);
    // Requested while the connection is still up, so the peer is watching when it ends.
    auto End = Peer.End();
    if (Abort) {
      TcpChannelAbort(&Channel);
      EXPECT_TRUE(Channel.CloseDone);
      // Checked before the destroy, as the child must still exist to be asked for its state.
      EXPECT_EQ(Child(Channel).ConnectionState(), Tcp4StateClosed);
    }
    TcpChannelDestroy(&Channel);
    // Both ways must look the same to the peer. With abort left out, the destroy itself has to
    // reset the connection instead of closing it in an orderly way.
    EXPECT_EQ(End.get(), "reset");
  }
}

}  // namespace
