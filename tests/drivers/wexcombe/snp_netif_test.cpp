// Wexcombe's lowest layer on the host platform's Simple Network: which controllers
// it takes, the adapter brought up from whatever state it was left in and given
// back as found, adapters with U-Boot's limits, a failing adapter, and frames from
// the wire (well-formed or not) drained by the timer without a crash or a leak.
#include <memory>
#include <string>
#include <vector>

#include "platform/net/nic.h"
#include "tests/drivers/driver_fixture.h"

namespace wexcombe_test {
namespace {

using FRAME = std::vector<UINT8>;

using platform::SimpleNetworkOnly;

class SnpNetifTest : public driver_test::DriverTest {
 protected:
  SnpNetifTest() : DriverTest("wexcombe", {}) {}
  void SetUp() override {
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
    Resident = Leaks();
  }
  void TearDown() override {
    if (Image != nullptr) {
      for (auto &Port : Ports) {
        (void)Bs()->DisconnectController(Port->Handle(), nullptr, nullptr);
      }
    }
    DriverTest::TearDown();
    Ports.clear();
  }
  platform::Nic &AddNic(platform::NicOptions Options = SimpleNetworkOnly()) {
    Ports.push_back(std::make_unique<platform::Nic>(Fw, Options));
    return *Ports.back();
  }
  EFI_STATUS Connect(platform::Nic &Port) {
    return Bs()->ConnectController(Port.Handle(), nullptr, nullptr, FALSE);
  }
  EFI_STATUS Disconnect(platform::Nic &Port) {
    return Bs()->DisconnectController(Port.Handle(), nullptr, nullptr);
  }
  bool Driven(platform::Nic &Port) {
    return DriverChild(Port.Handle(), EFI_SIMPLE_NETWORK_PROTOCOL_GUID) != nullptr;
  }
  // Time on the virtual clock, the stack's timer firing as it falls due.
  void Run(UINT64 Milliseconds) { Fw.Clock().Advance(Milliseconds * 1000000); }

  std::vector<std::unique_ptr<platform::Nic>> Ports;
  // What the loaded image holds with no controller (lwIP's own timers): a stopped
  // controller leaves exactly that.
  std::string Resident;
};

TEST_F(SnpNetifTest, TakesOnlyControllersWhoseNetworkEndsAtSimpleNetwork) {
  struct CASE {
    const char *Name;
    bool Mnp;
    bool Snp;
    bool Taken;
  } Cases[] = {
      {"SNP only, as on U-Boot", false, true, true},
      {"a managed network already on it", true, true, false},
      {"no SNP to drive", false, false, false},
  };
  for (const CASE &Case : Cases) {
    platform::NicOptions Options = SimpleNetworkOnly();
    Options.Mnp = Case.Mnp;
    Options.InstallSnp = Case.Snp;
    platform::Nic &Port = AddNic(Options);
    EXPECT_EQ(Binding()->Supported(Binding(), Port.Handle(), nullptr) == EFI_SUCCESS, Case.Taken)
        << Case.Name;
    (void)Connect(Port);
    EXPECT_EQ(Driven(Port), Case.Taken) << Case.Name;
    EXPECT_STATUS(EFI_UNSUPPORTED, Binding()->Supported(Binding(), Port.PciHandle(), nullptr))
        << Case.Name;
  }
}

TEST_F(SnpNetifTest, BringsTheAdapterUpFromAnyStateAndGivesItBackAsFound) {
  const UINT32 States[] = {EfiSimpleNetworkStopped, EfiSimpleNetworkStarted,
                           EfiSimpleNetworkInitialized};
  for (UINT32 State : States) {
    platform::NicOptions Options = SimpleNetworkOnly();
    Options.SnpState = State;
    platform::Nic &Port = AddNic(Options);
    ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
    EXPECT_EQ(Port.Mode().State, (UINT32)EfiSimpleNetworkInitialized) << "from " << State;
    EXPECT_STATUS(EFI_ALREADY_STARTED, Binding()->Start(Binding(), Port.Handle(), nullptr));
    ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port));
    EXPECT_EQ(Port.Mode().State, State) << "from " << State;
    EXPECT_FALSE(Driven(Port));
  }
  EXPECT_EQ(Leaks(), Resident);
}

// U-Boot's adapter: no receive filters, no station address, no statistics, zero
// permanent and broadcast addresses, media-present reading 0 on a live link.
TEST_F(SnpNetifTest, AnAdapterWithUBootsLimitsIsDrivenAllTheSame) {
  platform::NicOptions Options = SimpleNetworkOnly();
  Options.MediaPresent = false;
  platform::Nic &Port = AddNic(Options);
  Port.Mode().PermanentAddress = {};
  Port.Mode().BroadcastAddress = {};
  Port.FailSnpCall("ReceiveFilters", EFI_UNSUPPORTED);
  Port.FailSnpCall("StationAddress", EFI_UNSUPPORTED);
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  EXPECT_TRUE(Driven(Port));
  ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port));
  EXPECT_EQ(Leaks(), Resident);
}

TEST_F(SnpNetifTest, AnAdapterThatFailsToComeUpIsLeftAsItWas) {
  struct CASE {
    const char *Member;
    UINT32 State;
  } Cases[] = {{"Start", EfiSimpleNetworkStopped},
               {"Initialize", EfiSimpleNetworkStopped},
               {"Initialize", EfiSimpleNetworkStarted}};
  for (const CASE &Case : Cases) {
    platform::NicOptions Options = SimpleNetworkOnly();
    Options.SnpState = Case.State;
    platform::Nic &Port = AddNic(Options);
    Port.FailSnpCall(Case.Member, EFI_DEVICE_ERROR);
    EXPECT_STATUS(EFI_DEVICE_ERROR, Binding()->Start(Binding(), Port.Handle(), nullptr))
        << Case.Member;
    EXPECT_EQ(Port.Mode().State, Case.State) << Case.Member;
    EXPECT_FALSE(Driven(Port)) << Case.Member;
    EXPECT_EQ(Leaks(), Resident) << Case.Member;
  }
}

// Frames of every shape: well-formed ones the stack has no use for yet (no address),
// ones cut short or with lengths that lie, and one too large for it.
std::vector<FRAME> WireFrames(const driver_test::MAC &Own) {
  FRAME Header = {Own[0], Own[1], Own[2], Own[3], Own[4], Own[5], 0x52, 0x54, 0, 0x12, 0x34, 0x56};
  auto With = [&](std::vector<UINT8> Rest) {
    FRAME Frame = Header;
    Frame.insert(Frame.end(), Rest.begin(), Rest.end());
    return Frame;
  };
  FRAME Broadcast(6, 0xFF);
  std::vector<FRAME> Frames = {
      FRAME(1, 0x00),                                       // not even a header
      With({0x08}),                                         // cut in the type
      With({0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1}),           // ARP cut short
      With({0x08, 0x00, 0x45, 0, 0xFF, 0xFF, 0, 0, 0, 0}),  // IPv4 whose length lies
      With({0x08, 0x00, 0x4F, 0, 0, 60}),                   // IPv4 options past the end
      With({0x81, 0x00, 0x00, 0x64, 0x08, 0x00}),           // VLAN tagged, nothing after
      With({0x86, 0xDD, 0x60, 0, 0, 0}),                    // IPv6, not spoken
  };
  // An ARP request from the wire for an address the stack does not have.
  FRAME Arp = Broadcast;
  Arp.insert(Arp.end(),
             {0x52, 0x54, 0,    0x12, 0x34, 0x56, 0x08, 0x06, 0, 1, 8, 0, 6, 4, 0,  1, 0x52, 0x54,
              0,    0x12, 0x34, 0x56, 10,   0,    2,    2,    0, 0, 0, 0, 0, 0, 10, 0, 2,    15});
  Frames.push_back(Arp);
  // A jumbo frame, larger than the stack takes: dropped, not left to block the rest.
  FRAME Jumbo = With({0x08, 0x00});
  Jumbo.resize(9000, 0x5A);
  Frames.push_back(Jumbo);
  // A full-size frame of noise after a valid IPv4 type.
  FRAME Noise = With({0x08, 0x00});
  for (size_t Index = Noise.size(); Index < 1514; Index++) {
    Noise.push_back(static_cast<UINT8>(Index * 37 + 11));
  }
  Frames.push_back(Noise);
  return Frames;
}

TEST_F(SnpNetifTest, FramesFromTheWireAreDrainedByTheTimerWhateverTheyHold) {
  platform::Nic &Port = AddNic();
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  std::vector<FRAME> Frames = WireFrames(driver_test::kFirstMac);
  // As many as the adapter holds at once, then again once it has room.
  for (int Round = 0; Round < 2; Round++) {
    size_t Delivered = 0;
    while (Port.DeliverFrame(Frames[Delivered % Frames.size()])) {
      Delivered++;
    }
    EXPECT_EQ(Delivered, Port.Options().ReceiveBuffers);
    Run(100);
    EXPECT_EQ(Port.PendingFrames(), 0u) << "round " << Round;
  }
  // The stack has no address to answer for: nothing goes out.
  EXPECT_TRUE(Port.TakeSentFrames().empty());

  ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port));
  ASSERT_TRUE(Port.DeliverFrame(Frames.back()));
  Run(100);
  EXPECT_EQ(Port.PendingFrames(), 1u) << "the stack still polls a controller it gave up";
  EXPECT_EQ(Leaks(), Resident);
}

TEST_F(SnpNetifTest, UnloadingWhileDrivingGivesEveryAdapterBack) {
  platform::NicOptions Stopped = SimpleNetworkOnly();
  Stopped.SnpState = EfiSimpleNetworkStopped;
  platform::Nic &First = AddNic(Stopped);
  platform::NicOptions Second = SimpleNetworkOnly();
  Second.Mac = driver_test::kSecondMac;
  platform::Nic &Other = AddNic(Second);
  ASSERT_STATUS(EFI_SUCCESS, Connect(First));
  ASSERT_STATUS(EFI_SUCCESS, Connect(Other));
  Run(50);
  ASSERT_STATUS(EFI_SUCCESS, UnloadDriver());
  EXPECT_EQ(First.Mode().State, (UINT32)EfiSimpleNetworkStopped);
  EXPECT_EQ(Other.Mode().State, (UINT32)EfiSimpleNetworkInitialized);
  EXPECT_FALSE(Driven(First));
  EXPECT_FALSE(Driven(Other));
}

}  // namespace
}  // namespace wexcombe_test
