// Brannock's login against a real Linux iSCSI target: Debian's tgtd on a
// loopback portal, configured through the interop harness, reached through the
// host platform's TCP4 over real sockets with the platform's clock following
// the wall clock. The initiator logs in without CHAP, with one-way and with
// mutual CHAP, follows a redirection to a second portal, and fails cleanly (no
// connection left on either side, nothing left allocated) when the target
// refuses it or cannot prove itself. Secrets appear in no message.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/brannock/connection.h"
#include "drivers/brannock/session.h"
#include "platform/net/nic.h"
#include "platform/net/tcp4.h"
#include "platform/rng.h"
#include "support/programs.h"
#include "support/tgt_target.h"
#include "tests/unit/support/platform_fixture.h"

// Each test logs one initiator session in to a freshly started target and checks both ends of the
// connection. The fixture constructor prepares the session, SetUp starts the target and points the
// session at it, and a test then adds accounts and CHAP settings before calling Login. The outcome
// goes through ExpectLoggedInThenAbort or ExpectNothingLeft, which compare the session's state,
// the target's connection list and the outstanding allocations. The one Session object keeps its
// settings between logins, which the redirection test relies on.
const IMAGE_FRAME gImageFrame = {};

namespace {

using interop::AccountDirection;
using interop::TgtTarget;

// Used on both sides: the target is created under this name and the session asks for it, so the
// two cannot drift apart.
constexpr const char *kTargetName = "iqn.2024-01.test.brannock:login";
constexpr const char *kInitiatorName = "iqn.2024-01.test.brannock:initiator";
constexpr const char *kInitiatorUser = "brannock-in";
constexpr const char *kTargetUser = "brannock-out";
// 12 to 16 characters, as the configuration form asks.
constexpr const char *kInitiatorSecret = "in-secret-4711";
// Differs from kInitiatorSecret, so a mix-up of the two directions would make the mutual login
// fail.
constexpr const char *kTargetSecret = "out-secret-0815";

// Installing a protocol on a null handle creates the handle in UEFI; this GUID exists only to get
// two such handles.
constexpr EFI_GUID HANDLE_MARK = {
    0x58A1C3E7, 0x2B94, 0x4D0F, {0x8E, 0x61, 0x3F, 0xC2, 0x70, 0x1D, 0xA9, 0x44}};
UINT8 Mark[4];

platform::FirmwareOptions RealTime() {
  platform::FirmwareOptions Options;
  Options.RealTime = true;
  return Options;
}

// Bad text is reported with EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value. inet_pton writes the octets in network order, the order Addr holds them in.
EFI_IPv4_ADDRESS Ipv4(const std::string &Text) {
  EFI_IPv4_ADDRESS Address{};
  EXPECT_EQ(inet_pton(AF_INET, Text.c_str(), Address.Addr), 1) << Text;
  return Address;
}

class BrannockLoginTest : public PlatformFixture {
 protected:
  // Nic and Rng are built on the base class's Fw, which therefore has to exist first. The two
  // handles stand in for the driver image and the pass-thru child that LoginSession takes.
  BrannockLoginTest() : PlatformFixture(RealTime()), Nic(Fw), Rng(Fw) {
    EXPECT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&Image, HANDLE_MARK, Mark));
    EXPECT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&PassThruChild, HANDLE_MARK, Mark));
    // Has to come before SessionInit and the settings below, since it would erase them.
    std::memset(Session.get(), 0, sizeof(*Session));
    SessionInit(Session.get(), FALSE);
    std::strcpy(Session->InitiatorName, kInitiatorName);
    ISCSI_SESSION_SETTINGS &Settings = Session->SessionSettings;
    Settings.IscsiEnabled = 1;
    Settings.InitiatorAddress = Ipv4(interop::kInitiatorAddress);
    Settings.InitiatorSubnetMask = Ipv4("255.0.0.0");
    std::strcpy(Settings.TargetName, kTargetName);
    const UINT8 Isid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(Settings.Isid, Isid, sizeof(Isid));
  }

  void SetUp() override {
    PlatformFixture::SetUp();
    try {
      interop::RequireTgt();
      Target = std::make_unique<TgtTarget>();
      Target->CreateTarget(1, kTargetName);
      Target->AddLun(1, 1, 1 << 20);
      Target->BindInitiatorAddress(1);
    } catch (const interop::PeerError &Error) {
      // A missing peer is a failure, never a silent skip.
      FAIL() << "the iSCSI target could not be set up: " << Error.what();
    }
    // Waits until the target is up, because its address and port are read from the running object.
    // FAIL above returns first, so a null Target is never dereferenced here.
    PointAt(*Target);
  }

  void TearDown() override {
    // Runs even when an assertion ended the test while still logged in, and also after tests that
    // already aborted or never logged in, so AbortSession has to accept a session in any of those
    // states.
    AbortSession(Session.get());
    EXPECT_TRUE(Nic.Tcp4()->Children().empty()) << "TCP4 children left";
    PlatformFixture::TearDown();
  }

  void PointAt(const TgtTarget &Portal) {
    Session->SessionSettings.TargetIpAddress = Ipv4(Portal.PortalAddress());
    Session->SessionSettings.TargetPort = Portal.Port();
  }

  // The initiator's CHAP settings; the target's accounts are set up by each test.
  void UseChap(UINT8 Type, const char *Secret, const char *ReverseSecret = "") {
    ISCSI_CHAP_SETTINGS &Chap = Session->AuthData.Config;
    Chap.ChapType = Type;
    std::strcpy(Chap.ChapName, kInitiatorUser);
    std::strcpy(Chap.ChapSecret, Secret);
    // The reverse name is filled in for one-way CHAP too; only the mutual tests pass a reverse
    // secret.
    std::strcpy(Chap.ReverseChapName, kTargetUser);
    std::strcpy(Chap.ReverseChapSecret, ReverseSecret);
  }

  EFI_STATUS Login() { return LoginSession(Image, Nic.Handle(), PassThruChild, Session.get()); }

  // Logged in, seen by the target as this initiator from its address; after the
  // abort the target sees the connection go.
  void ExpectLoggedInThenAbort(TgtTarget &Portal) {
    EXPECT_EQ(Session->State, ISCSI_SESSION_LOGGED_IN);
    // The target assigns the TSIH during login, and zero is what an initiator sends to open a new
    // session, so a non-zero value shows the target's answer was stored.
    EXPECT_NE(Session->Tsih, 0);
    std::vector<interop::TgtConnection> Connections = Portal.Connections(1);
    // Fatal because Connections[0] is read next; TearDown then does the abort that is skipped
    // here.
    ASSERT_EQ(Connections.size(), 1u) << Portal.Log();
    EXPECT_EQ(Connections[0].Initiator, kInitiatorName);
    EXPECT_EQ(Connections[0].Address, interop::kInitiatorAddress);
    AbortSession(Session.get());
    EXPECT_EQ(Session->State, ISCSI_SESSION_TORN_DOWN);
    // Waits rather than reading the list once, as the target is a separate process and notices the
    // closed connection in its own time.
    EXPECT_TRUE(Portal.WaitForConnectionCount(1, 0)) << "the target still has the connection";
    EXPECT_EQ(NewAllocations(), "");
  }

  // What a refused login leaves: nothing on the target, nothing here.
  void ExpectNothingLeft(TgtTarget &Portal) {
    // A login that failed must not look like a session that was up and then aborted, which ends in
    // ISCSI_SESSION_TORN_DOWN.
    EXPECT_EQ(Session->State, ISCSI_SESSION_NEVER_LOGGED_IN);
    EXPECT_EQ(Session->ConnectionCount, 0u);
    // Checked here because TearDown aborts the session before its own check and could hide a child
    // the failed login left.
    EXPECT_TRUE(Nic.Tcp4()->Children().empty());
    EXPECT_TRUE(Portal.WaitForConnectionCount(1, 0)) << "the target kept a connection";
    EXPECT_EQ(NewAllocations(), "") << "left allocated after the failed login";
  }

  platform::Nic Nic;
  platform::Rng Rng;
  EFI_HANDLE Image = nullptr;
  EFI_HANDLE PassThruChild = nullptr;
  std::unique_ptr<ISCSI_SESSION_CONTEXT> Session = std::make_unique<ISCSI_SESSION_CONTEXT>();
  std::unique_ptr<TgtTarget> Target;
};

TEST_F(BrannockLoginTest, WithoutChap) {
  ASSERT_STATUS(EFI_SUCCESS, Login()) << Target->Log();
  ExpectLoggedInThenAbort(*Target);
}

TEST_F(BrannockLoginTest, OneWayChapWithTheAccountBoundToTheTarget) {
  Target->AddAccount(kInitiatorUser, kInitiatorSecret);
  // Incoming is seen from the target: the account an initiator must prove it knows. Outgoing, in
  // the mutual tests, is the one the target proves itself with.
  Target->BindAccount(1, kInitiatorUser, AccountDirection::Incoming);
  UseChap(ISCSI_CHAP_UNI, kInitiatorSecret);
  ASSERT_STATUS(EFI_SUCCESS, Login()) << Target->Log();
  ExpectLoggedInThenAbort(*Target);
}

TEST_F(BrannockLoginTest, MutualChapWithIncomingAndOutgoingAccounts) {
  Target->AddAccount(kInitiatorUser, kInitiatorSecret);
  Target->AddAccount(kTargetUser, kTargetSecret);
  Target->BindAccount(1, kInitiatorUser, AccountDirection::Incoming);
  Target->BindAccount(1, kTargetUser, AccountDirection::Outgoing);
  UseChap(ISCSI_CHAP_MUTUAL, kInitiatorSecret, kTargetSecret);
  UINT64 RandomBefore = Rng.Requests();
  ASSERT_STATUS(EFI_SUCCESS, Login()) << Target->Log();
  EXPECT_GT(Rng.Requests(), RandomBefore) << "the challenge comes from the platform's RNG";
  ExpectLoggedInThenAbort(*Target);
}

TEST_F(BrannockLoginTest, WrongChapSecretIsRefusedByTheTarget) {
  Target->AddAccount(kInitiatorUser, kInitiatorSecret);
  Target->BindAccount(1, kInitiatorUser, AccountDirection::Incoming);
  // At 14 characters this is as long as the real secret, so the refusal comes from the mismatch
  // and not from the length.
  UseChap(ISCSI_CHAP_UNI, "not-the-secret");
  EXPECT_STATUS(EFI_PROTOCOL_ERROR, Login());
  ExpectNothingLeft(*Target);
}

TEST_F(BrannockLoginTest, MutualChapTargetAnsweringWithAnotherSecretIsRefused) {
  Target->AddAccount(kInitiatorUser, kInitiatorSecret);
  Target->AddAccount(kTargetUser, kTargetSecret);
  Target->BindAccount(1, kInitiatorUser, AccountDirection::Incoming);
  Target->BindAccount(1, kTargetUser, AccountDirection::Outgoing);
  // The target accepts the initiator, whose own secret is right; the initiator then rejects the
  // target's answer. Hence EFI_SECURITY_VIOLATION here, against EFI_PROTOCOL_ERROR when the target
  // does the refusing.
  UseChap(ISCSI_CHAP_MUTUAL, kInitiatorSecret, "expected-other1");
  EXPECT_STATUS(EFI_SECURITY_VIOLATION, Login());
  ExpectNothingLeft(*Target);
}

// tgtd redirects with the reason it is given: the next login goes to the
// second portal either way, and only a permanent move makes it the session's
// target (the one the boot firmware table hands on).
class BrannockRedirectionTest : public BrannockLoginTest,
                                public ::testing::WithParamInterface<interop::RedirectReason> {};

TEST_P(BrannockRedirectionTest, TheNextLoginGoesToTheSecondPortal) {
  std::unique_ptr<TgtTarget> Second;
  try {
    Second = std::make_unique<TgtTarget>(
        interop::TgtOptions{.PortalAddress = interop::kSecondTargetAddress});
    Second->CreateTarget(1, kTargetName);
    Second->AddLun(1, 1, 1 << 20);
    Second->BindInitiatorAddress(1);
  } catch (const interop::PeerError &Error) {
    FAIL() << "the second portal could not be set up: " << Error.what();
  }
  Target->SetRedirect(1, Second->PortalAddress(), Second->Port(), GetParam());
  const EFI_IPv4_ADDRESS First = Session->SessionSettings.TargetIpAddress;
  const UINT16 FirstPort = Session->SessionSettings.TargetPort;

  EXPECT_STATUS(EFI_MEDIA_CHANGED, Login()) << Target->Log();
  ExpectNothingLeft(*Target);
  const EFI_IPv4_ADDRESS Expected = Ipv4(Second->PortalAddress());
  bool Permanent = GetParam() == interop::RedirectReason::Permanent;
  const ISCSI_SESSION_SETTINGS &Settings = Session->SessionSettings;
  EXPECT_EQ(std::memcmp(&Settings.TargetIpAddress, Permanent ? &Expected : &First, 4), 0);
  EXPECT_EQ(UINT16{Settings.TargetPort}, Permanent ? Second->Port() : FirstPort);

  ASSERT_STATUS(EFI_SUCCESS, Login()) << Second->Log();
  ExpectLoggedInThenAbort(*Second);
}

INSTANTIATE_TEST_SUITE_P(Reasons, BrannockRedirectionTest,
                         ::testing::Values(interop::RedirectReason::Temporary,
                                           interop::RedirectReason::Permanent),
                         [](const auto &Info) {
                           return Info.param == interop::RedirectReason::Temporary ? "Temporary"
                                                                                   : "Permanent";
                         });

// Whether the kernel holds the connection between these two loopback ports
// in TIME_WAIT (/proc/net/tcp state 06), at either end: what a connection
// that both ends closed with a FIN leaves, and one ended by a reset never
// does.
bool InTimeWait(uint16_t PortA, uint16_t PortB) {
  std::ifstream Table("/proc/net/tcp");
  std::string Line;
  std::getline(Table, Line);
  while (std::getline(Table, Line)) {
    std::istringstream Fields(Line);
    std::string Slot, Local, Remote, State;
    Fields >> Slot >> Local >> Remote >> State;
    auto PortOf = [](const std::string &Address) {
      return static_cast<uint16_t>(std::stoul(Address.substr(Address.find(':') + 1), nullptr, 16));
    };
    uint16_t From = PortOf(Local), To = PortOf(Remote);
    if (State == "06" && ((From == PortA && To == PortB) || (From == PortB && To == PortA))) {
      return true;
    }
  }
  return false;
}

// A stop logs out: tgtd answers the Logout Request and both ends close with
// a FIN. An abort (what exit boot services does) resets the connection.
TEST_F(BrannockLoginTest, LogoutEndsTheSessionWithoutAReset) {
  for (bool Logout : {false, true}) {
    SCOPED_TRACE(Logout ? "logout" : "abort");
    SessionInit(Session.get(), TRUE);
    ASSERT_STATUS(EFI_SUCCESS, Login()) << Target->Log();
    ASSERT_EQ(Nic.Tcp4()->Children().size(), 1u);
    std::optional<std::pair<EFI_IPv4_ADDRESS, UINT16>> Local =
        Nic.Tcp4()->Children()[0]->LocalEndpoint();
    ASSERT_TRUE(Local.has_value());
    if (Logout) {
      LogoutSession(Session.get());
    } else {
      AbortSession(Session.get());
    }
    EXPECT_EQ(Session->State, ISCSI_SESSION_TORN_DOWN);
    EXPECT_TRUE(Target->WaitForConnectionCount(1, 0)) << "the target still has the session";
    EXPECT_EQ(InTimeWait(Local->second, Target->Port()), Logout) << Target->Log();
    EXPECT_TRUE(Nic.Tcp4()->Children().empty());
    EXPECT_EQ(NewAllocations(), "");
  }
}

TEST_F(BrannockLoginTest, UnknownTargetNameIsRefused) {
  // Replaces the name set by the constructor; target 1 still exists on the portal, so only the
  // name can cause the refusal.
  std::strcpy(Session->SessionSettings.TargetName, "iqn.2024-01.test.brannock:no-such-disk");
  EXPECT_STATUS(EFI_PROTOCOL_ERROR, Login());
  ExpectNothingLeft(*Target);
}

}  // namespace
