// Logging a session in against a scripted target, with the host platform
// around the driver code (events, opens, media, the leak report) and the
// scripted transport in place of TCP: the requests the initiator sends stage by
// stage, the responses it refuses, continued answers, the operational rules as
// the target answers them, CHAP, redirection, reinstatement, and the targets
// that would never let a login end. Every failed login must leave no
// connection and no allocation behind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drivers/brannock/connection.h"
#include "drivers/brannock/login.h"
#include "drivers/brannock/pdu_formats.h"
#include "drivers/brannock/session.h"
#include "drivers/brannock/text_keys.h"
#include "platform/net/nic.h"
#include "platform/rng.h"
#include "tests/unit/brannock/scripted_target.h"
#include "tests/unit/brannock/scripted_transport.h"
#include "tests/unit/support/crc32c_reference.h"
#include "tests/unit/support/platform_fixture.h"
#include "uefi/protocol/config_value.h"
#include "uefi/protocol/tcp4.h"

// Runs the driver's login, reinstatement and logout against a target that answers in the same
// thread, so a test needs no socket. A test builds a LOGIN_RUN, changes the script or the
// transport's callbacks, and calls a LoginTest wrapper; each request the driver sends goes through
// OnSend to the scripted target, whose reply is queued for the driver's next receive. The test
// then reads the recorded requests and the session, and ends with ExpectNothingLeft. The handles,
// the adapter and the clock belong to the fixture and are shared by the runs of a test, while
// script and session are new in each run.
const IMAGE_FRAME gImageFrame = {};

namespace {

using AUTH = ScriptedTarget::AUTH;

// Installed on the image and pass-thru child handles so that they exist in the handle database;
// the tests look for nothing behind it, and Mark merely gives it an interface pointer.
constexpr EFI_GUID HANDLE_MARK = {
    0x6C1B3A52, 0x0D4E, 0x4F11, {0x9A, 0x37, 0x51, 0x2E, 0x8B, 0x6D, 0x40, 0xC3}};
UINT8 Mark[4];
// All its members are null. It can be opened and have its opens counted, but a call through it
// would crash, so the traffic has to go through the scripted transport.
EFI_TCP4_PROTOCOL DummyTcp4{};

// Its bytes are not all alike, so a request that carried a zeroed or shifted ISID would fail the
// comparison.
constexpr UINT8 ConfiguredIsid[6] = {0x00, 0x02, 0x3D, 0x01, 0x02, 0x03};
constexpr EFI_IPv4_ADDRESS InitiatorAddress = {{127, 0, 0, 2}};
constexpr EFI_IPv4_ADDRESS TargetAddress = {{127, 0, 0, 1}};

// The target's answer with Key set to Value (added when absent), or without it.
std::string WithKey(const std::string &Answer, const std::string &Key, const std::string &Value) {
  // Walks the NUL-terminated entries and copies them in their order, so a changed key keeps its
  // place and a new one goes last. The last entry needs its NUL too: without it find returns npos,
  // End + 1 wraps to 0 and the scan starts over. An empty Answer gives just the new entry.
  std::string Out;
  bool Found = false;
  size_t Start = 0;
  while (Start < Answer.size()) {
    size_t End = Answer.find('\0', Start);
    std::string Entry = Answer.substr(Start, End - Start);
    // The '=' is part of the comparison, so a key that merely begins with Key does not match.
    // Should the key occur twice, both entries are rewritten.
    if (Entry.compare(0, Key.size() + 1, Key + "=") == 0) {
      Found = true;
      Entry = Key + "=" + Value;
    }
    // The NUL is added as a char. As the string literal "\0" it would add nothing, and the entries
    // would run together.
    Out += Entry + '\0';
    Start = End + 1;
  }
  if (!Found) {
    Out += Key + "=" + Value + '\0';
  }
  return Out;
}

// Drops each entry of that key and gives back an equal text when there is none. As in WithKey, the
// last entry must end in NUL or the scan would not stop.
std::string WithoutKey(const std::string &Answer, const std::string &Key) {
  std::string Out;
  size_t Start = 0;
  while (Start < Answer.size()) {
    size_t End = Answer.find('\0', Start);
    std::string Entry = Answer.substr(Start, End - Start);
    if (Entry.compare(0, Key.size() + 1, Key + "=") != 0) {
      Out += Entry + '\0';
    }
    Start = End + 1;
  }
  return Out;
}

// The names are compared with KeyNames() as a sequence, so a key offered out of place fails a test
// just as one left out does. A new operational key in the driver has to be entered here at its
// position.
std::vector<std::string> OperationalKeyOrder() {
  return {"HeaderDigest",       "DataDigest",          "ErrorRecoveryLevel",
          "InitialR2T",         "ImmediateData",       "MaxRecvDataSegmentLength",
          "MaxBurstLength",     "FirstBurstLength",    "MaxConnections",
          "DataPDUInOrder",     "DataSequenceInOrder", "DefaultTime2Wait",
          "DefaultTime2Retain", "MaxOutstandingR2T"};
}

// One login attempt: a scripted target behind the scripted transport, and the
// session it is made for.
struct LOGIN_RUN {
  // OnSend keeps the address of this object, so a run has to stay where it was built. The tests
  // hold it as a local variable, and it must outlive the driver's last send.
  ScriptedTransport Transport;
  ScriptedTarget Target;
  std::unique_ptr<ISCSI_SESSION_CONTEXT> Session = std::make_unique<ISCSI_SESSION_CONTEXT>();

  LOGIN_RUN(EFI_HANDLE TcpChild, AUTH Auth) {
    // The channel reports the handle on which the fixture installed EFI_TCP4_PROTOCOL. The
    // driver's opens therefore land on that handle, where ChildOpens counts them.
    Transport.ChildHandle = TcpChild;
    // The target answers each request as it is sent; once its script ends the
    // connection is as good as closed.
    Transport.OnSend = [this](const std::vector<uint8_t> &Packet) {
      // Runs inside the driver's send, so the reply is already queued when the driver starts to
      // receive. This is why a login completes without another thread.
      Transport.Push(Target.Answer(Packet));
    };
    // The settings are filled in after the zeroing and SessionInit, since the zeroing would wipe
    // them. The target name comes from the script, so both ends agree until a case changes one of
    // them.
    std::memset(Session.get(), 0, sizeof(*Session));
    SessionInit(Session.get(), FALSE);
    ISCSI_SESSION_SETTINGS &Settings = Session->SessionSettings;
    Settings.IscsiEnabled = 1;
    Settings.InitiatorAddress = InitiatorAddress;
    Settings.InitiatorSubnetMask = {{255, 0, 0, 0}};
    Settings.TargetIpAddress = TargetAddress;
    Settings.TargetPort = 3260;
    std::strcpy(Settings.TargetName, Target.TargetName.c_str());
    std::memcpy(Settings.Isid, ConfiguredIsid, sizeof(ConfiguredIsid));
    std::strcpy(Session->InitiatorName, "iqn.2024-01.org.example:initiator");
    SetAuth(Auth);
  }

  // Both ends agree on the accounts; cases change one side afterwards.
  void SetAuth(AUTH Auth) {
    Target.Auth = Auth;
    ISCSI_CHAP_SETTINGS &Chap = Session->AuthData.Config;
    // The names and secrets below are copied for None as well, so ChapType alone tells the driver
    // whether to use CHAP. The script's strings have to fit the session's arrays, since strcpy
    // checks no length.
    Chap.ChapType = Auth == AUTH::None     ? ISCSI_CHAP_NONE
                    : Auth == AUTH::OneWay ? ISCSI_CHAP_UNI
                                           : ISCSI_CHAP_MUTUAL;
    std::strcpy(Chap.ChapName, Target.ChapName.c_str());
    std::strcpy(Chap.ChapSecret, Target.ChapSecret.c_str());
    std::strcpy(Chap.ReverseChapName, Target.MutualName.c_str());
    std::strcpy(Chap.ReverseChapSecret, Target.MutualSecret.c_str());
  }
  // Changes both ends together. A login that then fails does so because of the secret itself, such
  // as its length, and not because the two ends differ.
  void SetSecret(const std::string &Secret) {
    Target.ChapSecret = Secret;
    std::strcpy(Session->AuthData.Config.ChapSecret, Secret.c_str());
  }
};

// Holds what outlives a single run: the adapter, the random numbers and three handles. The handles
// start as null, so that each installation makes a new one. Login, Reinstate and
// LoginFollowingRedirection pass the same handles to three entry points of the driver, which lets
// a test mix them on one session.
class LoginTest : public PlatformFixture {
 protected:
  LoginTest() : Nic(Fw, NoTcpService()), Rng(Fw, Seeded()) {
    EXPECT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&Image, HANDLE_MARK, Mark));
    EXPECT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&PassThruChild, HANDLE_MARK, Mark));
    EXPECT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&TcpChild, EFI_TCP4_PROTOCOL_GUID, &DummyTcp4));
  }

  // Switches off the adapter's own TCP4 service, so TcpChild is the handle that stands for a TCP
  // connection in these tests.
  static platform::NicOptions NoTcpService() {
    platform::NicOptions Options;
    Options.Tcp4 = false;
    return Options;
  }
  static platform::RngOptions Seeded() {
    platform::RngOptions Options;
    // A fixed seed makes the random numbers repeat from run to run, so a failing CHAP login can be
    // reproduced.
    Options.Seed = 42;
    return Options;
  }

  EFI_STATUS Login(LOGIN_RUN &Run) {
    return LoginSession(Image, Nic.Handle(), PassThruChild, Run.Session.get());
  }
  EFI_STATUS Reinstate(LOGIN_RUN &Run) {
    return ReinstateSession(Image, Nic.Handle(), PassThruChild, Run.Session.get());
  }
  EFI_STATUS LoginFollowingRedirection(LOGIN_RUN &Run) {
    return LoginSessionFollowingRedirection(Image, Nic.Handle(), PassThruChild, Run.Session.get());
  }

  // The opens of the TCP4 child made for the pass-thru child.
  size_t ChildOpens() const {
    // Adds up OpenCount rather than entries, because UEFI merges equal opens into one entry with a
    // count. An open made twice and closed once would still show. Opens with other attributes or
    // for another controller, such as the driver's own on the adapter, are left out.
    size_t Count = 0;
    for (const auto &Open : Fw.OpenInfo(TcpChild, EFI_TCP4_PROTOCOL_GUID)) {
      if (Open.AgentHandle == Image && Open.ControllerHandle == PassThruChild &&
          Open.Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) {
        Count += Open.OpenCount;
      }
    }
    return Count;
  }

  // What a failed login must leave: no connection, the state it found, the
  // channel reset and gone, no allocation.
  void ExpectNothingLeft(LOGIN_RUN &Run, UINT8 State, const std::string &Case) {
    // Must be called while Run is alive and after the session has been aborted or the login has
    // failed. Case ends up in the failure message, which is how a failure inside a table loop is
    // traced to its row.
    SCOPED_TRACE(Case);
    EXPECT_EQ(Run.Session->ConnectionCount, 0u);
    EXPECT_TRUE(ListIsEmpty(&Run.Session->Connections));
    EXPECT_EQ(Run.Session->State, State);
    EXPECT_EQ(Run.Transport.LiveChannels(), 0u);
    // Each channel made must have been reset once. A login that was redirected and then made again
    // has created 2 channels, so 2 aborts are expected; a login stopped before its channel existed
    // expects 0.
    EXPECT_EQ(Run.Transport.Aborts, Run.Transport.Created.size() - (State == 1 ? 1 : 0));
    EXPECT_EQ(ChildOpens(), 0u);
    EXPECT_EQ(NewAllocations(), "");
  }

  platform::Nic Nic;
  platform::Rng Rng;
  EFI_HANDLE Image = nullptr;
  EFI_HANDLE PassThruChild = nullptr;
  EFI_HANDLE TcpChild = nullptr;
};

// ---------------------------------------------------------------------------
// Logins that succeed
// ---------------------------------------------------------------------------

TEST_F(LoginTest, WithoutChapTwoExchangesReachFullFeaturePhase) {
  LOGIN_RUN Run(TcpChild, AUTH::None);
  UINT64 ConnectLimit = 0;
  Run.Transport.OnConnect = [&](EFI_EVENT) {
    // Called as the connect begins, when the driver must already have armed its limit, because an
    // empty NextTimer cannot be dereferenced. The due time less the present time is the limit in
    // nanoseconds: 16000000000 for 16 seconds.
    ConnectLimit = *Fw.Clock().NextTimer() - Fw.Clock().Now();
  };
  ASSERT_STATUS(EFI_SUCCESS, Login(Run));

  const std::vector<LOGIN_REQUEST> &Requests = Run.Target.Requests;
  ASSERT_EQ(Requests.size(), 2u);
  for (const LOGIN_REQUEST &Request : Requests) {
    // Opcode 0x03, Login Request, with the immediate bit 0x40. Immediate requests do not use up a
    // command number, which is why CmdSN stays 1 in both, and one login keeps one task tag
    // throughout.
    EXPECT_EQ(Request.Opcode, 0x43);
    EXPECT_EQ(std::vector<UINT8>(Request.Isid.begin(), Request.Isid.end()),
              std::vector<UINT8>(ConfiguredIsid, ConfiguredIsid + 6));
    EXPECT_EQ(Request.Tsih, 0);
    EXPECT_EQ(Request.Itt, 1u);
    EXPECT_EQ(Request.Cid, 1);
    EXPECT_EQ(Request.CmdSN, 1u);
  }
  for (const std::vector<uint8_t> &Sent : Run.Transport.Sent) {
    EXPECT_EQ(Sent.size() % 4, 0u) << "data segments are padded";
  }
  // Security: T with NSG 1 at once; the names and the method.
  EXPECT_EQ(Requests[0].Flags, 0x81);
  EXPECT_EQ(Requests[0].ExpStatSN, 0u);
  EXPECT_EQ(Requests[0].Text,
            KeyText({"InitiatorName=iqn.2024-01.org.example:initiator", "SessionType=Normal",
                     "TargetName=iqn.2024-01.org.example:disk", "AuthMethod=None"}));
  // Operational: T with NSG 3, the keys in their order.
  EXPECT_EQ(Requests[1].Flags, 0x87);
  // The first request has seen no status and carries 0. From then on the field is one more than
  // the last StatSN received, so it is FirstStatSN + 1 here and FirstStatSN + 2 on the connection
  // once the second response is in.
  EXPECT_EQ(Requests[1].ExpStatSN, Run.Target.FirstStatSN + 1);
  EXPECT_EQ(Requests[1].KeyNames(), OperationalKeyOrder());

  ISCSI_SESSION_CONTEXT &Session = *Run.Session;
  EXPECT_EQ(Session.State, ISCSI_SESSION_LOGGED_IN);
  EXPECT_EQ(Session.Tsih, 0x1234);
  EXPECT_EQ(Session.TargetPortalGroupTag, 1);
  EXPECT_EQ(Session.ExpCmdSN, 1u);
  EXPECT_EQ(Session.MaxCmdSN, 32u);
  // The session offered No, so this value comes from the target's answer: Yes from either side
  // wins for this key.
  EXPECT_TRUE(Session.InitialR2T);
  ASSERT_EQ(Session.ConnectionCount, 1u);
  auto *Connection = LIST_VIEW<&ISCSI_CONNECTION_CONTEXT::Link>(&Session.Connections).First();
  EXPECT_EQ(Connection->CurrentStage, ISCSI_STAGE_FULL_FEATURE);
  EXPECT_EQ(Connection->ExpStatSN, Run.Target.FirstStatSN + 2);
  // What the target declared it can receive, which bounds what the driver sends. It is not the
  // driver's own receive limit, which is offered separately and is 65536 by default.
  EXPECT_EQ(Connection->MaxRecvDataSegmentLength, 262144u);
  EXPECT_EQ(Connection->Session, &Session);

  // The channel is made for the configured ends, connected within 16 seconds,
  // and every response is awaited with a limit.
  ASSERT_EQ(Run.Transport.Created.size(), 1u);
  const TCP_CHANNEL_CONFIG &Channel = Run.Transport.Created[0];
  EXPECT_EQ(std::memcmp(&Channel.LocalAddress, &InitiatorAddress, 4), 0);
  EXPECT_EQ(std::memcmp(&Channel.RemoteAddress, &TargetAddress, 4), 0);
  EXPECT_EQ(Channel.RemotePort, 3260);
  EXPECT_EQ(ConnectLimit, 16000000000ull);
  // Equal counts mean that no receive was started without a time limit; a single untimed one would
  // make Receives the larger.
  EXPECT_EQ(Run.Transport.TimedReceives, Run.Transport.Receives);
  EXPECT_EQ(Fw.Clock().NextTimer(), std::nullopt) << "no timer left armed";
  EXPECT_EQ(ChildOpens(), 1u);

  // The abort resets the connection, lets go of the child and forgets the
  // connection; a second one finds nothing to do.
  AbortSession(&Session);
  EXPECT_EQ(Session.State, ISCSI_SESSION_TORN_DOWN);
  EXPECT_EQ(Run.Transport.Aborts, 1u);
  ExpectNothingLeft(Run, ISCSI_SESSION_TORN_DOWN, "after the abort");
  // Both the state and the abort count have to stay as they were. The count would become 2 if the
  // second call still found a connection.
  AbortSession(&Session);
  EXPECT_EQ(Run.Transport.Aborts, 1u);
}

TEST_F(LoginTest, ChapOneWayAndMutualTakeTheirStepsInTheSecurityStage) {
  for (AUTH Auth : {AUTH::OneWay, AUTH::Mutual}) {
    const char *Case = Auth == AUTH::OneWay ? "one-way" : "mutual";
    SCOPED_TRACE(Case);
    LOGIN_RUN Run(TcpChild, Auth);
    ASSERT_STATUS(EFI_SUCCESS, Login(Run)) << Run.Target.Failure;
    const std::vector<LOGIN_REQUEST> &Requests = Run.Target.Requests;
    // Four requests: the method, the algorithm, the CHAP response and the operational keys. Mutual
    // CHAP needs no further one, because the initiator's own challenge travels in the third
    // together with its response.
    ASSERT_EQ(Requests.size(), 4u);
    // The method, then the algorithm, both without T; then the response with T.
    EXPECT_EQ(Requests[0].Flags, 0x01);
    EXPECT_EQ(Requests[0].Value("AuthMethod"), "CHAP");
    EXPECT_EQ(Requests[1].Flags, 0x01);
    EXPECT_EQ(Requests[1].Text, KeyText({"CHAP_A=5"}));
    EXPECT_EQ(Requests[2].Flags, 0x81);
    // The target checked CHAP_N and CHAP_R with its own MD5 before moving on.
    if (Auth == AUTH::OneWay) {
      EXPECT_EQ(Requests[2].KeyNames(), (std::vector<std::string>{"CHAP_N", "CHAP_R"}));
    } else {
      EXPECT_EQ(Requests[2].KeyNames(),
                (std::vector<std::string>{"CHAP_N", "CHAP_R", "CHAP_I", "CHAP_C"}));
      // "0x" and two hex digits for each of 16 challenge bytes: 2 + 32 = 34 characters.
      EXPECT_EQ(Requests[2].Value("CHAP_C").size(), 2u + 32u);
    }
    EXPECT_EQ(Requests[3].Flags, 0x87);
    EXPECT_EQ(Run.Session->State, ISCSI_SESSION_LOGGED_IN);
    AbortSession(Run.Session.get());
    ExpectNothingLeft(Run, ISCSI_SESSION_TORN_DOWN, Case);
  }
  EXPECT_GT(Rng.Requests(), 0u) << "mutual challenges come from the platform's RNG";
}

// ---------------------------------------------------------------------------
// Responses that end the login
// ---------------------------------------------------------------------------

struct REFUSAL_CASE {
  // One response altered in one way, and the status the login must return. Failures of the
  // exchange give EFI_PROTOCOL_ERROR, a target that fails the initiator's own CHAP check gives
  // EFI_SECURITY_VIOLATION, and a redirection that names no usable address gives EFI_NOT_FOUND.
  const char *Name;
  AUTH Auth;
  size_t Response;  // which response is edited (0: the first)
  std::function<void(LOGIN_RESPONSE &)> Edit;
  EFI_STATUS Status;
  // 0 sends an answer whole. With 8, the parts count as responses of their own, so Response 1 is
  // then the second part of the first answer and not the answer to the second request.
  size_t SplitAt = 0;
};

TEST_F(LoginTest, ResponsesThatBreakTheRulesEndTheLogin) {
  // Makes an Edit that replaces the whole text, so a key not listed is absent from the answer.
  // Entries is captured by value because the edit runs long after this call has returned.
  auto Keys = [](std::vector<std::string> Entries) {
    return [Entries](LOGIN_RESPONSE &R) { R.Text = KeyText(Entries); };
  };
  // The flag values combine T 0x80, C 0x40, the current stage times 4 and the next stage: 0x83 is
  // T from stage 0 to 3, and 0x85 is T from stage 1 to 1. In the oversized challenge, 2050 hex
  // digits make 1025 bytes, one more than the 1024 allowed. A repeated StatSN has a status of its
  // own, EFI_NOT_READY, while a gap is a protocol error.
  const REFUSAL_CASE Cases[] = {
      // Header.
      {"not a Login Response", AUTH::None, 0, [](LOGIN_RESPONSE &R) { R.Opcode = 0x21; },
       EFI_PROTOCOL_ERROR},
      {"ISID of another session", AUTH::None, 0, [](LOGIN_RESPONSE &R) { R.Isid[5] ^= 1; },
       EFI_PROTOCOL_ERROR},
      {"ITT of another task", AUTH::None, 1, [](LOGIN_RESPONSE &R) { R.Itt = 2; },
       EFI_PROTOCOL_ERROR},
      // Status.
      {"authentication failure", AUTH::None, 0, [](LOGIN_RESPONSE &R) { R.StatusClass = 2; },
       EFI_PROTOCOL_ERROR},
      {"target error", AUTH::None, 1, [](LOGIN_RESPONSE &R) { R.StatusClass = 3; },
       EFI_PROTOCOL_ERROR},
      {"redirection without an address", AUTH::None, 0,
       [](LOGIN_RESPONSE &R) {
         // Class 1 is a redirection. With the text cleared there is no TargetAddress at all, which
         // is reported differently from the next case, where addresses are given but none can be
         // used.
         R.StatusClass = 1;
         R.Text.clear();
       },
       EFI_PROTOCOL_ERROR},
      {"redirection to host names only", AUTH::None, 0,
       [](LOGIN_RESPONSE &R) {
         R.StatusClass = 1;
         // A host name and an IPv6 address: the driver connects to IPv4 addresses and does not
         // resolve names here, so neither leads anywhere.
         R.Text = KeyText({"TargetAddress=disk.example:3260,1", "TargetAddress=[::1]:3260"});
       },
       EFI_NOT_FOUND},
      // Flags.
      {"T and C together", AUTH::None, 0, [](LOGIN_RESPONSE &R) { R.Flags |= 0x40; },
       EFI_PROTOCOL_ERROR},
      {"another current stage", AUTH::None, 0, [](LOGIN_RESPONSE &R) { R.Flags |= 1 << 2; },
       EFI_PROTOCOL_ERROR},
      {"T with NSG 3 out of the security stage", AUTH::None, 0,
       [](LOGIN_RESPONSE &R) { R.Flags = 0x83; }, EFI_PROTOCOL_ERROR},
      {"T with NSG 1 out of the operational stage", AUTH::None, 1,
       [](LOGIN_RESPONSE &R) { R.Flags = 0x85; }, EFI_PROTOCOL_ERROR},
      {"T before CHAP has been done", AUTH::OneWay, 0, [](LOGIN_RESPONSE &R) { R.Flags = 0x81; },
       EFI_PROTOCOL_ERROR},
      {"T before the initiator asked, on the algorithm", AUTH::Mutual, 1,
       [](LOGIN_RESPONSE &R) { R.Flags = 0x81; }, EFI_PROTOCOL_ERROR},
      // Sequence numbers.
      {"first ExpCmdSN past the initiator's CmdSN", AUTH::None, 0,
       [](LOGIN_RESPONSE &R) { R.ExpCmdSN = 2; }, EFI_PROTOCOL_ERROR},
      {"StatSN gap", AUTH::None, 1, [](LOGIN_RESPONSE &R) { R.StatSN += 1; }, EFI_PROTOCOL_ERROR},
      {"StatSN repeated", AUTH::None, 1, [](LOGIN_RESPONSE &R) { R.StatSN -= 1; }, EFI_NOT_READY},
      {"StatSN gap in the rest of a continued first answer", AUTH::None, 1,
       [](LOGIN_RESPONSE &R) { R.StatSN += 5; }, EFI_PROTOCOL_ERROR, 8},
      // Security keys.
      {"no portal group tag", AUTH::None, 0, Keys({"AuthMethod=None"}), EFI_PROTOCOL_ERROR},
      {"CHAP asked for although none is configured", AUTH::None, 0,
       Keys({"TargetPortalGroupTag=1", "AuthMethod=CHAP"}), EFI_PROTOCOL_ERROR},
      {"no CHAP although it is configured", AUTH::OneWay, 0,
       Keys({"TargetPortalGroupTag=1", "AuthMethod=None"}), EFI_PROTOCOL_ERROR},
      {"CHAP_A 7", AUTH::OneWay, 1, Keys({"CHAP_A=7", "CHAP_I=1", "CHAP_C=0x0102030405"}),
       EFI_PROTOCOL_ERROR},
      {"no challenge", AUTH::OneWay, 1, Keys({"CHAP_A=5", "CHAP_I=1"}), EFI_PROTOCOL_ERROR},
      {"challenge past 1024 bytes", AUTH::OneWay, 1,
       Keys({"CHAP_A=5", "CHAP_I=1", "CHAP_C=0x" + std::string(2050, 'A')}), EFI_PROTOCOL_ERROR},
      {"mutual answer without CHAP_R", AUTH::Mutual, 2, Keys({"CHAP_N=target-user"}),
       EFI_PROTOCOL_ERROR},
      {"mutual answer skipped altogether", AUTH::Mutual, 2, Keys({}), EFI_PROTOCOL_ERROR},
      {"mutual CHAP_R of another secret", AUTH::Mutual, 2,
       Keys({"CHAP_N=target-user", "CHAP_R=0x000102030405060708090A0B0C0D0E0F"}),
       EFI_SECURITY_VIOLATION},
      // Operational keys.
      {"vendor key", AUTH::None, 1,
       [](LOGIN_RESPONSE &R) { R.Text += KeyText({"X-com.example.Feature=Yes"}); },
       EFI_PROTOCOL_ERROR},
      {"answer that is not key=value text", AUTH::None, 1,
       [](LOGIN_RESPONSE &R) { R.Text += std::string("NoEquals\0", 9); }, EFI_PROTOCOL_ERROR},
  };
  for (const REFUSAL_CASE &Case : Cases) {
    LOGIN_RUN Run(TcpChild, Case.Auth);
    Run.Target.SplitAt = Case.SplitAt;
    // Runs for each response before it is sent, and changes the one the case names. Case is held
    // by reference, which works because the table outlives the run.
    Run.Target.Edit = [&Case](size_t Index, const LOGIN_REQUEST &, LOGIN_RESPONSE &Response) {
      if (Index == Case.Response) {
        Case.Edit(Response);
      }
    };
    EXPECT_STATUS(Case.Status, Login(Run)) << Case.Name;
    // Each request gets one response, so this count shows that no request followed the bad one.
    // With Response 2, exactly 3 responses have gone out.
    EXPECT_EQ(Run.Target.ResponsesSent, Case.Response + 1) << Case.Name << ": ends at once";
    EXPECT_EQ(std::memcmp(&Run.Session->SessionSettings.TargetIpAddress, &TargetAddress, 4), 0)
        << Case.Name << ": nothing redirected";
    ExpectNothingLeft(Run, ISCSI_SESSION_NEVER_LOGGED_IN, Case.Name);
  }
}

// The target's word on the method offered: only that very method goes on.
// Anything else (a refusal, another method, a list, other case, nothing) ends
// the login with the first answer as a refused login, without or with CHAP
// configured; a method taken back later in the security stage does the same.
TEST_F(LoginTest, AuthMethodAnswersOtherThanTheMethodOfferedRefuseTheLogin) {
  struct CASE {
    AUTH Auth;
    const char *Answer;  // null: the key is left out
    size_t Response = 0;
  };
  // The last three rows put the key into the answer to the algorithm request, where the script
  // does not send it by itself. "Reject" and "None" there end the login, while repeating "CHAP" is
  // harmless.
  const CASE Cases[] = {
      {AUTH::None, "None"},          {AUTH::None, "Reject"},      {AUTH::None, "Irrelevant"},
      {AUTH::None, "NotUnderstood"}, {AUTH::None, "CHAP"},        {AUTH::None, "KRB5"},
      {AUTH::None, "None,CHAP"},     {AUTH::None, "none"},        {AUTH::None, ""},
      {AUTH::None, nullptr},         {AUTH::OneWay, "CHAP"},      {AUTH::OneWay, "Reject"},
      {AUTH::OneWay, "None"},        {AUTH::OneWay, "SRP"},       {AUTH::OneWay, "CHAP,None"},
      {AUTH::OneWay, "chap"},        {AUTH::Mutual, "CHAP"},      {AUTH::Mutual, "Reject"},
      {AUTH::Mutual, "Irrelevant"},  {AUTH::OneWay, "Reject", 1}, {AUTH::Mutual, "None", 1},
      {AUTH::OneWay, "CHAP", 1},
  };
  for (const CASE &Case : Cases) {
    const char *Offered = Case.Auth == AUTH::None ? "None" : "CHAP";
    // An exact, case-sensitive comparison: "chap" and "CHAP,None" both count as refusals of CHAP.
    // The expectation is derived here, so a new row needs no status of its own.
    bool Accepted = Case.Answer != nullptr && std::strcmp(Case.Answer, Offered) == 0;
    std::string Name = std::string(Case.Auth == AUTH::None     ? "no CHAP"
                                   : Case.Auth == AUTH::OneWay ? "one-way CHAP"
                                                               : "mutual CHAP") +
                       ", answer " + std::to_string(Case.Response) +
                       " AuthMethod=" + (Case.Answer == nullptr ? "(absent)" : Case.Answer);
    LOGIN_RUN Run(TcpChild, Case.Auth);
    Run.Target.Edit = [&Case](size_t Index, const LOGIN_REQUEST &, LOGIN_RESPONSE &Response) {
      if (Index == Case.Response) {
        // Null removes the key, while "" leaves "AuthMethod=" with an empty value; both are tested
        // because they reach the driver as different texts. In a later answer that lacks the key,
        // WithKey appends it.
        Response.Text = Case.Answer == nullptr ? WithoutKey(Response.Text, "AuthMethod")
                                               : WithKey(Response.Text, "AuthMethod", Case.Answer);
      }
    };
    if (Accepted) {
      EXPECT_STATUS(EFI_SUCCESS, Login(Run)) << Name;
      AbortSession(Run.Session.get());
      continue;
    }
    EXPECT_STATUS(EFI_PROTOCOL_ERROR, Login(Run)) << Name;
    EXPECT_EQ(Run.Target.ResponsesSent, Case.Response + 1) << Name << ": ends at once";
    ExpectNothingLeft(Run, ISCSI_SESSION_NEVER_LOGGED_IN, Name);
  }
}

// A wrong secret on either side, and secrets too short to use.
TEST_F(LoginTest, ChapSecretsTheTargetOrTheInitiatorRefuses) {
  struct CASE {
    const char *Name;
    AUTH Auth;
    // Runs after the constructor has given both ends the same accounts, so what it changes is the
    // one difference the login meets.
    std::function<void(LOGIN_RUN &)> Change;
    EFI_STATUS Status;
  };
  // The two statuses tell who refused. When the target rejects the initiator's response the login
  // ends with EFI_PROTOCOL_ERROR; when the target's own response fails the initiator's check it is
  // EFI_SECURITY_VIOLATION. The 10 and 11 byte rows sit on either side of the least length
  // accepted.
  const CASE Cases[] = {
      {"target knows another secret", AUTH::OneWay,
       [](LOGIN_RUN &Run) { Run.Target.ChapSecret = "another-secret"; }, EFI_PROTOCOL_ERROR},
      {"target answers with another secret", AUTH::Mutual,
       [](LOGIN_RUN &Run) { Run.Target.MutualSecret = "not-the-reverse"; }, EFI_SECURITY_VIOLATION},
      {"10-byte secret", AUTH::OneWay, [](LOGIN_RUN &Run) { Run.SetSecret("0123456789"); },
       EFI_PROTOCOL_ERROR},
      {"11-byte secret", AUTH::OneWay, [](LOGIN_RUN &Run) { Run.SetSecret("0123456789A"); },
       EFI_SUCCESS},
      {"10-byte reverse secret", AUTH::Mutual,
       [](LOGIN_RUN &Run) {
         // Both ends get the same short secret, so the target's response would be right and the
         // length alone is left as the reason to refuse.
         Run.Target.MutualSecret = "0123456789";
         std::strcpy(Run.Session->AuthData.Config.ReverseChapSecret, "0123456789");
       },
       EFI_SECURITY_VIOLATION},
  };
  for (const CASE &Case : Cases) {
    LOGIN_RUN Run(TcpChild, Case.Auth);
    Case.Change(Run);
    EXPECT_STATUS(Case.Status, Login(Run)) << Case.Name;
    AbortSession(Run.Session.get());
    // 2 is the state after a successful login has been aborted, 0 that of a session that never
    // logged in. After a failed login the abort above must change nothing.
    ExpectNothingLeft(Run, Case.Status == EFI_SUCCESS ? 2 : 0, Case.Name);
  }
}

// ---------------------------------------------------------------------------
// Continued answers
// ---------------------------------------------------------------------------

// Every answer goes out in 8-byte parts (keys cut in the middle, the CHAP
// challenge too). Each part is fetched with a bare request, and only the whole
// answer is checked; TSIHs in the parts before the last are not taken.
TEST_F(LoginTest, ContinuedAnswersAreFetchedWithBareRequestsAndCheckedWhole) {
  for (AUTH Auth : {AUTH::None, AUTH::Mutual}) {
    SCOPED_TRACE(Auth == AUTH::None ? "without CHAP" : "mutual CHAP");
    LOGIN_RUN Run(TcpChild, Auth);
    Run.Target.SplitAt = 8;
    // Differs from the final 0x1234 so that a TSIH taken too early would show, either in the
    // session or in the requests that follow, which must all carry 0.
    Run.Target.IntermediateTsih = 0x7777;
    ASSERT_STATUS(EFI_SUCCESS, Login(Run)) << Run.Target.Failure;
    EXPECT_EQ(Run.Session->Tsih, 0x1234);

    size_t Bare = 0;
    const std::vector<LOGIN_REQUEST> &Requests = Run.Target.Requests;
    // Starts at 1 because the first request has no predecessor to compare with and carries
    // ExpStatSN 0.
    for (size_t Index = 1; Index < Requests.size(); Index++) {
      const LOGIN_REQUEST &Request = Requests[Index];
      EXPECT_EQ(Request.Tsih, 0) << "request " << Index;
      // Each part is a response with its own StatSN, so the number goes up by one with each
      // request, whether the request is bare or not.
      EXPECT_EQ(Request.ExpStatSN, Run.Target.FirstStatSN + Index) << "request " << Index;
      if (Request.DataSegmentLength == 0) {
        Bare++;
        // T clear, the stage unchanged.
        EXPECT_EQ(Request.Flags & 0x80, 0) << "request " << Index;
        EXPECT_EQ(Request.CurrentStage, Requests[Index - 1].CurrentStage) << "request " << Index;
      }
    }
    // Proves that the answers really were split. Without it, the checks on bare requests would
    // pass even if none had been sent.
    EXPECT_GT(Bare, 10u);
    EXPECT_EQ(Requests.size(), Run.Target.ResponsesSent);
    AbortSession(Run.Session.get());
    ExpectNothingLeft(Run, ISCSI_SESSION_TORN_DOWN, "continued");
  }
}

// ---------------------------------------------------------------------------
// The operational rules, as a target answers them
// ---------------------------------------------------------------------------

TEST_F(LoginTest, OperationalAnswersAreCheckedAndAdoptedRuleByRule) {
  // Answer turns the script's default operational text into the one to send, so a row names just
  // what differs. Holds looks at the values adopted; rows that expect a refusal, or that have
  // nothing to look at, leave it null.
  struct CASE {
    const char *Name;
    std::function<std::string(std::string)> Answer;
    EFI_STATUS Status;
    std::function<bool(const ISCSI_SESSION_CONTEXT &, const ISCSI_CONNECTION_CONTEXT &)> Holds =
        nullptr;
  };
  // The pointers are captured by copy and refer to string literals, so they stay valid after Set
  // has returned.
  auto Set = [](const char *Key, const char *Value) {
    return [=](std::string A) { return WithKey(A, Key, Value); };
  };
  auto Drop = [](const char *Key) { return [=](std::string A) { return WithoutKey(A, Key); }; };
  using S = const ISCSI_SESSION_CONTEXT &;
  using C = const ISCSI_CONNECTION_CONTEXT &;
  // The results follow from what the session offers. Against DefaultTime2Wait 2, an answer of 5
  // gives 5 and 0 gives 0; against DefaultTime2Retain 20, an answer of 10 gives 10; against
  // ErrorRecoveryLevel 0, an answer of 1 leaves 0. The range is checked apart from the choice:
  // MaxBurstLength 511 is refused although it would be the smaller value.
  const CASE Cases[] = {
      {"1 HeaderDigest CRC32 is never agreed", Set("HeaderDigest", "CRC32"), EFI_PROTOCOL_ERROR},
      {"1 DataDigest required", Drop("DataDigest"), EFI_PROTOCOL_ERROR},
      {"2 ErrorRecoveryLevel 1 leaves 0", Set("ErrorRecoveryLevel", "1"), EFI_SUCCESS,
       [](S Session, C) { return Session.ErrorRecoveryLevel == 0; }},
      {"2 ErrorRecoveryLevel 3 is out of range", Set("ErrorRecoveryLevel", "3"),
       EFI_PROTOCOL_ERROR},
      {"3 InitialR2T required while No is offered", Drop("InitialR2T"), EFI_PROTOCOL_ERROR},
      {"3 InitialR2T No stands", Set("InitialR2T", "No"), EFI_SUCCESS,
       [](S Session, C) { return !Session.InitialR2T; }},
      {"4 ImmediateData No wins", Set("ImmediateData", "No"), EFI_SUCCESS,
       [](S Session, C) { return !Session.ImmediateData; }},
      {"5 MaxRecvDataSegmentLength may be left out", Drop("MaxRecvDataSegmentLength"), EFI_SUCCESS,
       [](S, C Connection) { return Connection.MaxRecvDataSegmentLength == 8192; }},
      {"5 MaxRecvDataSegmentLength 0 is refused", Set("MaxRecvDataSegmentLength", "0"),
       EFI_PROTOCOL_ERROR},
      {"6 MaxBurstLength the smaller", Set("MaxBurstLength", "16384"), EFI_SUCCESS,
       [](S Session, C) { return Session.MaxBurstLength == 16384; }},
      // Both burst lengths are 512 to 2^24 - 1 bytes.
      {"6 MaxBurstLength 0 is out of range", Set("MaxBurstLength", "0"), EFI_PROTOCOL_ERROR},
      {"6 MaxBurstLength 511 is out of range", Set("MaxBurstLength", "511"), EFI_PROTOCOL_ERROR},
      {"6 MaxBurstLength 512 is the least", Set("MaxBurstLength", "512"), EFI_SUCCESS,
       [](S Session, C) { return Session.MaxBurstLength == 512; }},
      {"6 MaxBurstLength 2^24 is out of range", Set("MaxBurstLength", "16777216"),
       EFI_PROTOCOL_ERROR},
      {"7 FirstBurstLength 0 is out of range", Set("FirstBurstLength", "0"), EFI_PROTOCOL_ERROR},
      {"7 FirstBurstLength 2^24 is out of range", Set("FirstBurstLength", "16777216"),
       EFI_PROTOCOL_ERROR},
      // No burst may exceed MaxBurstLength, the first one included.
      {"7 FirstBurstLength beyond MaxBurstLength is cut to it",
       [](std::string A) {
         // MaxBurstLength becomes min(262144, 16384) = 16384. FirstBurstLength would be min(65536,
         // 65536) = 65536 and is then cut to 16384.
         return WithKey(WithKey(A, "MaxBurstLength", "16384"), "FirstBurstLength", "65536");
       },
       EFI_SUCCESS,
       [](S Session, C) {
         return Session.MaxBurstLength == 16384 && Session.FirstBurstLength == 16384;
       }},
      {"7 FirstBurstLength required for immediate data", Drop("FirstBurstLength"),
       EFI_PROTOCOL_ERROR},
      {"7 FirstBurstLength not needed without unsolicited data",
       [](std::string A) {
         // With ImmediateData No, and InitialR2T Yes in the default answer, no data is sent
         // unasked. FirstBurstLength has no use then, so its absence is accepted and the session
         // keeps the 65536 it offered.
         return WithoutKey(WithKey(A, "ImmediateData", "No"), "FirstBurstLength");
       },
       EFI_SUCCESS, [](S Session, C) { return Session.FirstBurstLength == 65536; }},
      {"8 MaxConnections 0 is out of range", Set("MaxConnections", "0"), EFI_PROTOCOL_ERROR},
      {"9 DataPDUInOrder is not read while Yes is offered", Set("DataPDUInOrder", "No"),
       EFI_SUCCESS, [](S Session, C) { return Session.DataPDUInOrder == TRUE; }},
      {"10 DefaultTime2Wait 0 overrides", Set("DefaultTime2Wait", "0"), EFI_SUCCESS,
       [](S Session, C) { return Session.DefaultTime2Wait == 0; }},
      {"10 DefaultTime2Wait the longer", Set("DefaultTime2Wait", "5"), EFI_SUCCESS,
       [](S Session, C) { return Session.DefaultTime2Wait == 5; }},
      {"10 DefaultTime2Wait 3601 is out of range", Set("DefaultTime2Wait", "3601"),
       EFI_PROTOCOL_ERROR},
      {"11 DefaultTime2Retain the shorter", Set("DefaultTime2Retain", "10"), EFI_SUCCESS,
       [](S Session, C) { return Session.DefaultTime2Retain == 10; }},
      {"12 MaxOutstandingR2T 65536 is out of range", Set("MaxOutstandingR2T", "65536"),
       EFI_PROTOCOL_ERROR},
      {"13 declarations are let through", Set("TargetAlias", "boot-disk"), EFI_SUCCESS},
      {"14 a vendor key is not", Set("X-com.example.Cache", "On"), EFI_PROTOCOL_ERROR},
  };
  for (const CASE &Case : Cases) {
    LOGIN_RUN Run(TcpChild, AUTH::None);
    Run.Target.OperationalAnswer = Case.Answer(ScriptedTarget::DefaultOperationalAnswer());
    ASSERT_STATUS(Case.Status, Login(Run)) << Case.Name;
    if (Case.Holds) {
      // The connection has to be looked at before AbortSession, which takes it off the list and
      // ends it.
      auto *Connection =
          LIST_VIEW<&ISCSI_CONNECTION_CONTEXT::Link>(&Run.Session->Connections).First();
      ASSERT_NE(Connection, nullptr) << Case.Name;
      EXPECT_TRUE(Case.Holds(*Run.Session, *Connection)) << Case.Name;
    }
    AbortSession(Run.Session.get());
    ExpectNothingLeft(Run, Case.Status == EFI_SUCCESS ? 2 : 0, Case.Name);
  }
}

// A target that answers the operational keys without T (it is not ready to
// move on yet) is asked again with T and no keys: each key is negotiated once
// in a login, and a target refuses one offered twice. An answer to the keyless
// request that names a negotiated key again is refused in turn.
TEST_F(LoginTest, OperationalKeysAreOfferedOnceAndAnsweredOnce) {
  struct CASE {
    const char *Name;
    std::string Again;  // what the target says to the second operational request
    EFI_STATUS Status;
  };
  const CASE Cases[] = {
      {"nothing more", "", EFI_SUCCESS},
      {"a declaration", KeyText({"TargetAlias=boot-disk"}), EFI_SUCCESS},
      {"a key answered again", KeyText({"MaxBurstLength=16384"}), EFI_PROTOCOL_ERROR},
  };
  for (const CASE &Case : Cases) {
    LOGIN_RUN Run(TcpChild, AUTH::None);
    Run.Target.Edit = [&Case](size_t Index, const LOGIN_REQUEST &, LOGIN_RESPONSE &Response) {
      if (Index == 1) {
        // Response 0 closed the security stage, so 1 answers the operational keys. 1 << 2 | 3 is
        // 0x07, stage 1 with next stage 3 and T clear, which keeps the login in the operational
        // stage for one more exchange.
        Response.Flags = 1 << 2 | 3;  // the keys answered, T clear
      }
      if (Index == 2) {
        // Replaces whatever the script would say to a request without keys. The flags are left
        // alone, so the script may grant T and the login can finish here.
        Response.Text = Case.Again;
      }
    };
    EXPECT_STATUS(Case.Status, Login(Run)) << Case.Name << ": " << Run.Target.Failure;
    const std::vector<LOGIN_REQUEST> &Requests = Run.Target.Requests;
    // Security, the keys, and the request without keys. The refused case sends three as well,
    // because it fails on the answer to the third.
    ASSERT_EQ(Requests.size(), 3u) << Case.Name;
    EXPECT_EQ(Requests[1].KeyNames(), OperationalKeyOrder()) << Case.Name;
    EXPECT_EQ(Requests[2].Flags, 0x87) << Case.Name;
    EXPECT_EQ(Requests[2].DataSegmentLength, 0u) << Case.Name << ": no key offered twice";
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(Run.Session->MaxBurstLength, 262144u) << Case.Name;
    }
    AbortSession(Run.Session.get());
    ExpectNothingLeft(Run, Case.Status == EFI_SUCCESS ? 2 : 0, Case.Name);
  }
}

// ---------------------------------------------------------------------------
// Redirection
// ---------------------------------------------------------------------------

// A redirection ends the login with EFI_MEDIA_CHANGED and leads the next one
// to the portal it names. Only a permanent one (Status-Detail 2) changes the
// session's target, which the boot firmware table publishes; a temporary one
// is for that next login alone.
TEST_F(LoginTest, RedirectionIsFollowedByTheNextLogin) {
  const EFI_IPv4_ADDRESS NewAddress = {{10, 1, 1, 1}};
  for (UINT8 Detail : {1, 2}) {
    SCOPED_TRACE(Detail == 1 ? "moved temporarily" : "moved permanently");
    LOGIN_RUN Run(TcpChild, AUTH::OneWay);
    Run.Target.RedirectTo = "host.example:3260,1";
    Run.Target.Edit = [Detail](size_t Index, const LOGIN_REQUEST &, LOGIN_RESPONSE &Response) {
      if (Index == 0) {
        // The first usable one of several; and no ISID, as tgtd redirects.
        Response.Text += KeyText({"TargetAddress=10.1.1.1:3261,1"});
        // An ordinary response with another ISID ends the login, as the refusal table shows, but a
        // redirection is accepted with a zeroed one.
        Response.Isid = {};
        Response.StatusDetail = Detail;
      }
    };
    EXPECT_STATUS(EFI_MEDIA_CHANGED, Login(Run));
    ExpectNothingLeft(Run, ISCSI_SESSION_NEVER_LOGGED_IN, "redirected");
    const ISCSI_SESSION_SETTINGS &Settings = Run.Session->SessionSettings;
    const EFI_IPv4_ADDRESS &Kept = Detail == 2 ? NewAddress : TargetAddress;
    EXPECT_EQ(std::memcmp(&Settings.TargetIpAddress, &Kept, 4), 0);
    EXPECT_EQ(UINT16{Settings.TargetPort}, Detail == 2 ? 3261 : 3260);

    // The script has to stop redirecting before the second login. Edit stays in place but does no
    // harm: responses are counted on across Reset, so index 0 does not come again.
    Run.Target.RedirectTo.clear();
    Run.Target.Reset();
    EXPECT_STATUS(EFI_SUCCESS, Login(Run));
    ASSERT_EQ(Run.Transport.Created.size(), 2u);
    EXPECT_EQ(std::memcmp(&Run.Transport.Created[1].RemoteAddress, &NewAddress, 4), 0);
    EXPECT_EQ(Run.Transport.Created[1].RemotePort, 3261);
    EXPECT_EQ(Run.Session->State, ISCSI_SESSION_LOGGED_IN);
    AbortSession(Run.Session.get());
    ExpectNothingLeft(Run, ISCSI_SESSION_TORN_DOWN, "after the second login");
  }
}

// Start and the reinstatement both follow one redirection: the login that
// ends in one is made once more, to the portal it names; a temporary portal is
// forgotten after that, so the login after it starts at the configured target
// again.
TEST_F(LoginTest, BothLoginsFollowOneRedirection) {
  struct CASE {
    const char *Name;
    bool Reinstate;
    size_t Redirections;  // answered with a temporary redirection, in a row
    EFI_STATUS Status;
  };
  const CASE Cases[] = {
      {"first login, redirected", false, 1, EFI_SUCCESS},
      {"reinstatement, redirected", true, 1, EFI_SUCCESS},
      {"reinstatement, not redirected", true, 0, EFI_SUCCESS},
      {"reinstatement, redirected twice", true, 2, EFI_MEDIA_CHANGED},
  };
  const EFI_IPv4_ADDRESS Portal = {{10, 1, 1, 1}};
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    LOGIN_RUN Run(TcpChild, AUTH::None);
    // Channels made by the first login, which is not redirected because OnConnect is not set yet.
    // They are cut off below so that Made holds the channels of the call under test.
    size_t Before = 0;
    if (Case.Reinstate) {
      ASSERT_STATUS(EFI_SUCCESS, LoginFollowingRedirection(Run));
      Before = Run.Transport.Created.size();
    }
    size_t Left = Case.Redirections;
    // Decides per connection whether it is redirected. With Redirections 2, the first connect
    // leaves Left at 1 and the second at 0, and both are redirected.
    Run.Transport.OnConnect = [&](EFI_EVENT) {
      Run.Target.Reset();
      Run.Target.RedirectTo = Left > 0 ? "10.1.1.1:3262" : "";
      Left -= Left > 0 ? 1 : 0;
    };
    EXPECT_STATUS(Case.Status, Case.Reinstate ? Reinstate(Run) : LoginFollowingRedirection(Run));
    std::vector<TCP_CHANNEL_CONFIG> Made(Run.Transport.Created.begin() + Before,
                                         Run.Transport.Created.end());
    // At most one redirection is followed: 0 redirections make 1 channel, 1 makes 2, and 2 still
    // make 2, after which EFI_MEDIA_CHANGED is returned to the caller.
    ASSERT_EQ(Made.size(), std::min<size_t>(Case.Redirections, 1) + 1);
    EXPECT_EQ(std::memcmp(&Made[0].RemoteAddress, &TargetAddress, 4), 0)
        << "each login starts at the configured target";
    if (Made.size() > 1) {
      EXPECT_EQ(std::memcmp(&Made[1].RemoteAddress, &Portal, 4), 0);
      EXPECT_EQ(Made[1].RemotePort, 3262);
    }
    EXPECT_EQ(std::memcmp(&Run.Session->SessionSettings.TargetIpAddress, &TargetAddress, 4), 0)
        << "a temporary portal is never the session's target";
    EXPECT_FALSE(Run.Session->Redirected) << "nor kept for the login after";
    AbortSession(Run.Session.get());
    // A reinstatement that fails leaves the session torn down, state 2, because the old login was
    // ended before the new one was tried. A first login that fails would leave 0.
    ExpectNothingLeft(Run, Case.Status == EFI_SUCCESS ? 2 : (Case.Reinstate ? 2 : 0), Case.Name);
  }
}

// ---------------------------------------------------------------------------
// Reinstatement
// ---------------------------------------------------------------------------

// The new login starts from scratch (TSIH 0, the same ISID, the initial
// offers) on a new connection, and a target that carries the command window on
// from the old session is accepted now.
TEST_F(LoginTest, ReinstatementLogsInAfreshOverANewConnection) {
  LOGIN_RUN Run(TcpChild, AUTH::None);
  // Brings the session's burst lengths down to 512. The second login has to offer 262144 again,
  // which shows that agreed values are not carried over as offers.
  Run.Target.OperationalAnswer =
      WithKey(WithKey(ScriptedTarget::DefaultOperationalAnswer(), "MaxBurstLength", "512"),
              "FirstBurstLength", "512");
  ASSERT_STATUS(EFI_SUCCESS, Login(Run));
  EXPECT_EQ(Run.Session->MaxBurstLength, 512u);
  // Refused before any channel is made, so the running connection is not disturbed and the count
  // below stays 1.
  EXPECT_STATUS(EFI_ALREADY_STARTED, Login(Run)) << "one connection per session";
  EXPECT_EQ(Run.Transport.Created.size(), 1u);

  Run.Target.Reset();
  Run.Target.Tsih = 0x2345;
  Run.Target.Edit = [](size_t Index, const LOGIN_REQUEST &, LOGIN_RESPONSE &Response) {
    // Reset keeps the recorded requests and the response count, so index 2 is the first answer of
    // the new login, and Requests[2] and [3] are its requests. ExpCmdSN 2 in a first login is
    // refused as lying past CmdSN 1; in a reinstatement it is adopted.
    if (Index == 2) {
      Response.ExpCmdSN = 2;
      Response.MaxCmdSN = 40;
    }
  };
  ASSERT_STATUS(EFI_SUCCESS, Reinstate(Run));
  const std::vector<LOGIN_REQUEST> &Requests = Run.Target.Requests;
  ASSERT_EQ(Requests.size(), 4u);
  EXPECT_EQ(Requests[2].Tsih, 0);
  EXPECT_EQ(Requests[2].Isid, Requests[0].Isid);
  EXPECT_EQ(Requests[2].Cid, 1) << "a new session numbers its connections from 1 again";
  EXPECT_EQ(Requests[3].Value("MaxBurstLength"), "262144");
  EXPECT_EQ(Run.Session->State, ISCSI_SESSION_LOGGED_IN);
  EXPECT_EQ(Run.Session->Tsih, 0x2345);
  EXPECT_EQ(Run.Session->ExpCmdSN, 2u);
  EXPECT_EQ(Run.Session->MaxCmdSN, 40u);
  // One abort for the old connection and one live channel for the new: the old one is let go, and
  // the single child open below belongs to the new one.
  EXPECT_EQ(Run.Transport.Aborts, 1u);
  EXPECT_EQ(Run.Transport.LiveChannels(), 1u);
  EXPECT_EQ(ChildOpens(), 1u);
  AbortSession(Run.Session.get());
  ExpectNothingLeft(Run, ISCSI_SESSION_TORN_DOWN, "after the reinstatement");
}

// The state must not become torn down, or a later check could take the session for one that had
// once been logged in.
TEST_F(LoginTest, AbortOfASessionThatNeverLoggedInDoesNothing) {
  LOGIN_RUN Run(TcpChild, AUTH::None);
  AbortSession(Run.Session.get());
  EXPECT_EQ(Run.Session->State, ISCSI_SESSION_NEVER_LOGGED_IN);
  EXPECT_EQ(Run.Transport.Aborts, 0u);
}

// ---------------------------------------------------------------------------
// The receive limit the platform configures
// ---------------------------------------------------------------------------

// A configuration database with one token, Brannock's receive limit, of
// TokenSize bytes (0: none).
UINTN TokenSize = 0;
// Global, like TokenSize, because the protocol's functions receive no context pointer that could
// lead them to the running case.
UINT32 TokenValue = 0;
UINTN EFIAPI FakeGetSpaceTokenSize(const EFI_GUID *Guid, UINTN Number) {
  return std::memcmp(Guid, &BRANNOCK_CONFIG_TOKEN_SPACE_GUID, sizeof(EFI_GUID)) == 0 &&
                 Number == BRANNOCK_RECEIVE_LIMIT_TOKEN
             ? TokenSize
             : 0;
}
// Gives the value just when the token is 4 bytes long. A driver that read a 2-byte token without
// asking for its size would get 0 here.
UINT32 EFIAPI FakeGetSpaceToken32(const EFI_GUID *Guid, UINTN Number) {
  return FakeGetSpaceTokenSize(Guid, Number) == 4 ? TokenValue : 0;
}

TEST_F(LoginTest, TheReceiveLimitOfferedIsThePlatformsWhenItConfiguresOne) {
  CONFIG_VALUE_PROTOCOL ConfigValues{};
  ConfigValues.GetSpaceTokenSize = FakeGetSpaceTokenSize;
  ConfigValues.GetSpaceToken32 = FakeGetSpaceToken32;
  struct CASE {
    const char *Name;
    bool Database;
    UINTN Size;
    UINT32 Value;
    UINT32 Offered;
  };
  // The key allows 512 to 16777215. Both limits are offered as configured, while 511 and 16777216
  // are not clamped but dropped in favour of the default 65536.
  const CASE Cases[] = {
      {"no configuration database", false, 0, 0, 65536},
      {"no such token", true, 0, 0, 65536},
      {"raised", true, 4, 262144, 262144},
      {"lowered to the key's least", true, 4, 512, 512},
      {"the key's largest", true, 4, 16777215, 16777215},
      {"below the key's range", true, 4, 511, 65536},
      {"above the key's range", true, 4, 16777216, 65536},
      {"a token of another size", true, 2, 262144, 65536},
  };
  EFI_HANDLE Database = nullptr;
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Installed once, by the first case that needs it, and kept for those after it. The case
    // without a database therefore has to come first in the table.
    if (Case.Database && Database == nullptr) {
      ASSERT_STATUS(EFI_SUCCESS,
                    Fw.InstallProtocol(&Database, CONFIG_VALUE_PROTOCOL_GUID, &ConfigValues));
    }
    TokenSize = Case.Size;
    TokenValue = Case.Value;
    LOGIN_RUN Run(TcpChild, AUTH::None);
    ASSERT_STATUS(EFI_SUCCESS, Login(Run));
    ASSERT_EQ(Run.Target.Requests.size(), 2u);
    EXPECT_EQ(Run.Target.Requests[1].Value("MaxRecvDataSegmentLength"),
              std::to_string(Case.Offered));
    EXPECT_EQ(InitiatorReceiveLimit(Run.Session.get()), Case.Offered);
    AbortSession(Run.Session.get());
  }
  // ConfigValues is a local variable, so its interface has to leave the handle database before the
  // test returns, or the database would point to dead stack memory.
  ASSERT_STATUS(EFI_SUCCESS, gBS->UninstallProtocolInterface(Database, &CONFIG_VALUE_PROTOCOL_GUID,
                                                             &ConfigValues));
}

// ---------------------------------------------------------------------------
// Logout
// ---------------------------------------------------------------------------

uint32_t Load32(const uint8_t *At) {
  return (uint32_t)At[0] << 24 | (uint32_t)At[1] << 16 | (uint32_t)At[2] << 8 | At[3];
}

// A Logout Response by its RFC 7143 offsets.
std::vector<uint8_t> LogoutResponse(uint32_t Itt, uint8_t Response, uint32_t StatSN) {
  std::vector<uint8_t> Pdu(48, 0);
  Pdu[0] = 0x26;
  Pdu[1] = 0x80;
  Pdu[2] = Response;
  // Writes both numbers with the high byte first: Byte 0 shifts by 24, Byte 3 by 0. The other
  // fields stay zero, including the length of the data segment, so the PDU is a header alone.
  for (int Byte = 0; Byte < 4; Byte++) {
    Pdu[16 + Byte] = (uint8_t)(Itt >> (24 - 8 * Byte));
    Pdu[24 + Byte] = (uint8_t)(StatSN >> (24 - 8 * Byte));
  }
  return Pdu;
}

// The PDU with its header digest behind it.
std::vector<uint8_t> WithHeaderDigest(std::vector<uint8_t> Pdu) {
  // Taken over the 48 header bytes before anything is inserted. The digest goes in at offset 48
  // with its low byte first, and data that followed the header moves behind it.
  uint32_t Crc = Crc32cReference(Pdu.data(), 48);
  for (int Byte = 0; Byte < 4; Byte++) {
    Pdu.insert(Pdu.begin() + 48 + Byte, (uint8_t)(Crc >> (8 * Byte)));
  }
  return Pdu;
}

TEST_F(LoginTest, LogoutClosesTheSessionBeforeTheConnectionGoes) {
  constexpr uint64_t SECOND = 1000000000;
  struct CASE {
    const char *Name;
    // What the target sends once the Logout Request has come; the number of
    // the Logout Response it gives.
    std::function<void(ScriptedTransport &, uint32_t StatSN)> Answer;
    bool Closed;                // a graceful close follows
    bool HeaderDigest = false;  // the login agreed on header digests
  };
  const CASE Cases[] = {
      {"closed",
       [](ScriptedTransport &Peer, uint32_t StatSN) { Peer.Push(LogoutResponse(1, 0, StatSN)); },
       true},
      {"closed after a NOP-In",
       [](ScriptedTransport &Peer, uint32_t StatSN) {
         // A NOP-In with the reserved task tag does not use up a StatSN, so the Logout Response
         // after it carries the same number. The driver has to skip the first PDU and go on
         // waiting.
         std::vector<uint8_t> Nop = LogoutResponse(0xFFFFFFFF, 0, StatSN);
         Nop[0] = 0x20;
         Peer.Push(Nop);
         Peer.Push(LogoutResponse(1, 0, StatSN));
       },
       true},
      {"refused",
       [](ScriptedTransport &Peer, uint32_t StatSN) { Peer.Push(LogoutResponse(1, 2, StatSN)); },
       false},
      {"another task's tag",
       [](ScriptedTransport &Peer, uint32_t StatSN) { Peer.Push(LogoutResponse(9, 0, StatSN)); },
       false},
      {"the connection ends", [](ScriptedTransport &, uint32_t) {}, false},
      {"closed, with header digests",
       [](ScriptedTransport &Peer, uint32_t StatSN) {
         Peer.Push(WithHeaderDigest(LogoutResponse(1, 0, StatSN)));
       },
       true, true},
      {"a header digest that does not match",
       [](ScriptedTransport &Peer, uint32_t StatSN) {
         std::vector<uint8_t> Pdu = WithHeaderDigest(LogoutResponse(1, 0, StatSN));
         // Offset 50 lies in the digest, which takes up bytes 48 to 51. The header stays intact,
         // so the mismatch alone makes the driver distrust a response that would otherwise close
         // the session.
         Pdu[50] ^= 0x10;
         Peer.Push(Pdu);
       },
       false, true},
      {"no answer in time",
       [](ScriptedTransport &Peer, uint32_t StatSN) {
         // Moves the virtual clock three seconds on through OnPause before the response can be
         // received. The logout's limit has run out by then, so the late response no longer
         // counts.
         Peer.Pause(3 * SECOND);
         Peer.Push(LogoutResponse(1, 0, StatSN));
       },
       false},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    LOGIN_RUN Run(TcpChild, AUTH::None);
    if (Case.HeaderDigest) {
      Run.Target.OperationalAnswer =
          WithKey(Run.Target.OperationalAnswer, "HeaderDigest", "CRC32C");
    }
    ASSERT_STATUS(EFI_SUCCESS, Login(Run));
    ISCSI_SESSION_CONTEXT &Session = *Run.Session;
    // A value the login cannot have left behind, so the request shows whether the session's
    // current CmdSN was used and whether it was advanced.
    Session.CmdSN = 0x51;
    // Copied now because the logout ends the connection. The same number serves as the StatSN of
    // the target's answers and as the value expected in the request.
    uint32_t ExpStatSN =
        ContainerOf<&ISCSI_CONNECTION_CONTEXT::Link>(Session.Connections.Next)->ExpStatSN;
    // Forgets the login's requests, so Sent[0] is the Logout Request. OnSend is replaced as well,
    // since the script set by LOGIN_RUN answers logins.
    Run.Transport.Sent.clear();
    Run.Transport.OnSend = [&](const std::vector<uint8_t> &) {
      Case.Answer(Run.Transport, ExpStatSN);
    };
    Run.Transport.OnPause = [this](UINT64 Nanoseconds) { Fw.Clock().Advance(Nanoseconds); };
    UINT64 Start = Fw.Clock().Now();

    LogoutSession(&Session);

    ASSERT_EQ(Run.Transport.Sent.size(), 1u);
    const std::vector<uint8_t> &Request = Run.Transport.Sent[0];
    ASSERT_EQ(Request.size(), Case.HeaderDigest ? 52u : 48u) << "a header alone";
    if (Case.HeaderDigest) {
      EXPECT_EQ(Request, WithHeaderDigest({Request.begin(), Request.begin() + 48}));
    }
    // Opcode 0x06 with the immediate bit 0x40. Being immediate is what lets the request carry
    // CmdSN 0x51 and leave the session's CmdSN at 0x51.
    EXPECT_EQ(Request[0], 0x46) << "Logout Request, immediate";
    EXPECT_EQ(Request[1], 0x80) << "final, close the session";
    EXPECT_EQ(Load32(&Request[16]), 1u) << "the next task tag";
    EXPECT_EQ(Load32(&Request[24]), 0x51u) << "CmdSN carried, not taken";
    EXPECT_EQ(Load32(&Request[28]), ExpStatSN);
    EXPECT_EQ(Session.CmdSN, 0x51u);
    // A graceful close is asked for just when the target has confirmed the logout. In both
    // outcomes the channel is still reset afterwards, since ExpectNothingLeft expects one abort
    // for it.
    EXPECT_EQ(Run.Transport.Closes, Case.Closed ? 1u : 0u);
    EXPECT_LE(Fw.Clock().Now() - Start, 3 * SECOND) << "the wait is bounded";
    EXPECT_EQ(Fw.Clock().NextTimer(), std::nullopt) << "no timer left armed";
    ExpectNothingLeft(Run, ISCSI_SESSION_TORN_DOWN, Case.Name);
  }
  // A session that is not logged in sends nothing.
  LOGIN_RUN Run(TcpChild, AUTH::None);
  LogoutSession(Run.Session.get());
  EXPECT_TRUE(Run.Transport.Sent.empty());
  EXPECT_EQ(Run.Session->State, ISCSI_SESSION_NEVER_LOGGED_IN);
}

// ---------------------------------------------------------------------------
// Failures around the exchanges
// ---------------------------------------------------------------------------

TEST_F(LoginTest, FailuresBeforeAndBetweenTheExchanges) {
  struct CASE {
    const char *Name;
    // Gets the adapter as well as the run, because the link state belongs to the fixture and not
    // to the run.
    std::function<void(LOGIN_RUN &, platform::Nic &)> Arrange;
    EFI_STATUS Status;
    size_t Channels;  // channels made
  };
  const CASE Cases[] = {
      {"no link", [](LOGIN_RUN &, platform::Nic &Nic) { Nic.SetMediaPresent(false); }, EFI_NO_MEDIA,
       0},
      {"adapter that cannot tell",
       [](LOGIN_RUN &, platform::Nic &Nic) {
         Nic.SetMediaPresent(false);
         // With this off the adapter cannot report its link, so the absent medium set above must
         // not stop the login. The row before it, where the report is available, ends with
         // EFI_NO_MEDIA before a channel is made.
         Nic.SetMediaPresentSupported(false);
       },
       EFI_SUCCESS, 1},
      {"no channel",
       [](LOGIN_RUN &Run, platform::Nic &) { Run.Transport.CreateStatus = EFI_NO_MAPPING; },
       EFI_NO_MAPPING, 0},
      {"connect refused",
       [](LOGIN_RUN &Run, platform::Nic &) {
         Run.Transport.ConnectStatus = EFI_CONNECTION_REFUSED;
       },
       EFI_CONNECTION_REFUSED, 1},
      {"connect timed out",
       [](LOGIN_RUN &Run, platform::Nic &) { Run.Transport.ConnectStatus = EFI_TIMEOUT; },
       EFI_TIMEOUT, 1},
      {"send fails",
       [](LOGIN_RUN &Run, platform::Nic &) { Run.Transport.SendStatus = EFI_CONNECTION_RESET; },
       EFI_CONNECTION_RESET, 1},
      {"target says nothing in time",
       [](LOGIN_RUN &Run, platform::Nic &) {
         // Without OnSend nothing is ever queued, and EndStatus is what a receive then returns.
         // This stands for the time limit without moving the clock.
         Run.Transport.OnSend = nullptr;
         Run.Transport.EndStatus = EFI_TIMEOUT;
       },
       EFI_TIMEOUT, 1},
      {"target closes after its first answer",
       [](LOGIN_RUN &Run, platform::Nic &) {
         Run.Target.Edit = [&Run](size_t, const LOGIN_REQUEST &, LOGIN_RESPONSE &) {
           Run.Transport.OnSend = nullptr;
         };
       },
       EFI_CONNECTION_FIN, 1},
  };
  for (const CASE &Case : Cases) {
    LOGIN_RUN Run(TcpChild, AUTH::None);
    Case.Arrange(Run, Nic);
    EXPECT_STATUS(Case.Status, Login(Run)) << Case.Name;
    EXPECT_EQ(Run.Transport.Created.size(), Case.Channels) << Case.Name;
    AbortSession(Run.Session.get());
    ExpectNothingLeft(Run, Case.Status == EFI_SUCCESS ? 2 : 0, Case.Name);
    // The adapter is shared by all the rows, so a link taken away by one of them would make the
    // next logins fail with EFI_NO_MEDIA.
    Nic.SetMediaPresentSupported(true);
    Nic.SetMediaPresent(true);
  }
}

// A target may keep a login going only so long: answers that never move on,
// that are continued for ever, or that grow past what one PDU may carry.
TEST_F(LoginTest, TargetsThatWouldNeverLetTheLoginEnd) {
  // More than 65536 by itself, so the limit is passed whatever the length of the other keys in the
  // answer.
  const std::string LongAlias = std::string(70000, 'a');
  struct CASE {
    const char *Name;
    std::function<void(LOGIN_RUN &)> Arrange;
    size_t Requests;
  };
  const CASE Cases[] = {
      {"never moves on",
       [](LOGIN_RUN &Run) {
         Run.Target.Edit = [](size_t, const LOGIN_REQUEST &, LOGIN_RESPONSE &R) {
           // Clears T, 0x80, in each response, so the initiator's wish to move on is never granted
           // and the login stays in its first stage until the exchange limit ends it.
           R.Flags &= 0x7F;
         };
       },
       ISCSI_LOGIN_EXCHANGE_LIMIT},
      {"continues for ever",
       [](LOGIN_RUN &Run) {
         Run.Target.Edit = [](size_t, const LOGIN_REQUEST &, LOGIN_RESPONSE &R) {
           // Keeps the current stage, 0x0C, and sets C, 0x40. T has to go, because T and C
           // together would end the login at the first response instead of at the limit.
           R.Flags = (UINT8)((R.Flags & 0x0C) | 0x40);
         };
       },
       ISCSI_LOGIN_EXCHANGE_LIMIT},
      {"one answer past 64 KiB",
       [&](LOGIN_RUN &Run) {
         Run.Target.OperationalAnswer += KeyText({"TargetAlias=" + LongAlias});
       },
       2},
      {"continued answer past 64 KiB",
       [&](LOGIN_RUN &Run) {
         Run.Target.OperationalAnswer += KeyText({"TargetAlias=" + LongAlias});
         // One security request, then eight parts of 8192 bytes fill 65536 exactly and are still
         // accepted; the ninth passes the limit. That makes 1 + 8 + 1 = 10 requests.
         Run.Target.SplitAt = 8192;
       },
       1 + 65536 / 8192 + 1},
  };
  for (const CASE &Case : Cases) {
    LOGIN_RUN Run(TcpChild, AUTH::None);
    Case.Arrange(Run);
    EXPECT_STATUS(EFI_PROTOCOL_ERROR, Login(Run)) << Case.Name;
    EXPECT_EQ(Run.Target.Requests.size(), Case.Requests) << Case.Name;
    ExpectNothingLeft(Run, ISCSI_SESSION_NEVER_LOGGED_IN, Case.Name);
  }
}

// Every allocation of a mutual-CHAP login with continued answers fails in
// turn: the login reports it and leaves nothing behind.
TEST_F(LoginTest, OutOfMemoryAnywhereInTheLoginLeavesNothing) {
  size_t Injected = 0;
  // There is no upper bound: N grows until a login makes fewer than N allocations. That login must
  // succeed, and it ends the loop.
  for (UINT64 N = 1;; N++) {
    LOGIN_RUN Run(TcpChild, AUTH::Mutual);
    Run.Target.SplitAt = 24;
    // Armed after the run has been built, so N counts from the start of the login. A new run for
    // each N keeps one failure from affecting the next.
    Fw.Memory().FailAllocation(N);
    EFI_STATUS Status = Login(Run);
    // Read before the cancellation, which must come before AbortSession so that a failure still
    // pending cannot strike during the clean-up.
    bool Failed = Fw.Memory().FailureInjected();
    Fw.Memory().CancelFailure();
    if (!Failed) {
      EXPECT_STATUS(EFI_SUCCESS, Status);
      AbortSession(Run.Session.get());
      ExpectNothingLeft(Run, ISCSI_SESSION_TORN_DOWN, "no failure");
      break;
    }
    Injected++;
    EXPECT_STATUS(EFI_OUT_OF_RESOURCES, Status) << "allocation " << N;
    ExpectNothingLeft(Run, ISCSI_SESSION_NEVER_LOGGED_IN, "allocation " + std::to_string(N));
  }
  // Guards the loop itself: if failures were no longer injected, the first login would succeed and
  // the test would pass without having tried anything.
  EXPECT_GT(Injected, 20u);
}

}  // namespace
