// The pass-thru's one retry, against a scripted target behind the scripted
// transport, with the host platform's virtual clock: a command that fails on
// the session's connection (no answer in time, a closed connection, a PDU that
// breaks the rules) is run once more after the session has been reinstated -
// a new connection, a login with TSIH 0 and the same ISID - and only once; a
// command the target answered, even with a check condition, and a closed
// command window are not retried; a reinstatement the target refuses fails the
// call without sending the command again.
#include "drivers/brannock/pass_thru.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/brannock/connection.h"
#include "drivers/brannock/driver.h"
#include "drivers/brannock/session.h"
#include "platform/net/nic.h"
#include "platform/rng.h"
#include "tests/unit/brannock/scripted_target.h"
#include "tests/unit/brannock/scripted_transport.h"
#include "tests/unit/support/crc32c_reference.h"
#include "tests/unit/support/platform_fixture.h"
#include "uefi/protocol/tcp4.h"

const IMAGE_FRAME gImageFrame = {};

namespace {

constexpr EFI_GUID HANDLE_MARK = {
    0x2E7C4B19, 0x93A0, 0x4F6D, {0xB2, 0x58, 0x6A, 0x01, 0xC7, 0x3E, 0x95, 0xD4}};
UINT8 Mark[4];
EFI_TCP4_PROTOCOL DummyTcp4{};

constexpr UINT8 ConfiguredIsid[6] = {0x00, 0x02, 0x3D, 0x0A, 0x0B, 0x0C};
constexpr UINT64 SECOND = 1000000000;            // ns
constexpr UINT64 ONE_SECOND_TIMEOUT = 10000000;  // 100 ns units
// LUN 1 as the SCSI bus driver holds it.
constexpr UINT64 BootLun = 0x0100;
constexpr UINT8 OP_LOGIN_REQUEST = 0x03, OP_SCSI_COMMAND = 0x01;

uint32_t Load32(const uint8_t *At) {
  return (uint32_t)At[0] << 24 | (uint32_t)At[1] << 16 | (uint32_t)At[2] << 8 | At[3];
}
void Store32(uint8_t *At, uint32_t Value) {
  At[0] = (uint8_t)(Value >> 24);
  At[1] = (uint8_t)(Value >> 16);
  At[2] = (uint8_t)(Value >> 8);
  At[3] = (uint8_t)Value;
}

// How the target treats one SCSI command.
enum class ANSWER {
  Good,       // SCSI Response, GOOD
  Check,      // SCSI Response, CHECK CONDITION with sense data
  Silent,     // nothing for 3 s: past the 2 s limit of a 1 s packet timeout
  Closed,     // the connection ends
  BadOpcode,  // a PDU a command never gets
  Overflow,   // SCSI Response, GOOD, with more data than the buffer took
  BadDigest,  // SCSI Response, GOOD, its header digest spoilt (digests in use)
};

class PassThruTest : public PlatformFixture {
 protected:
  PassThruTest() : Nic(Fw, NoTcpService()), Rng(Fw, Seeded()) {
    EXPECT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&Image, HANDLE_MARK, Mark));
    EXPECT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&ChildHandle, HANDLE_MARK, Mark));
    EXPECT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&TcpChild, EFI_TCP4_PROTOCOL_GUID, &DummyTcp4));
    Transport.ChildHandle = TcpChild;
    Transport.OnPause = [this](UINT64 Nanoseconds) { Fw.Clock().Advance(Nanoseconds); };
    // Every connection starts with an empty wire and a target at its first step.
    Transport.OnConnect = [this](EFI_EVENT) {
      Transport.Incoming.clear();
      Transport.Pauses.clear();
      Target.Reset();
      Target.Edit = nullptr;
      if (Transport.Connects > 1 && RefuseRelogin) {
        Target.Edit = [](size_t, const LOGIN_REQUEST &, LOGIN_RESPONSE &Response) {
          Response.StatusClass = 2;  // initiator error: not found
          Response.StatusDetail = 3;
        };
      }
    };
    Transport.OnSend = [this](const std::vector<uint8_t> &Packet) { Answer(Packet); };

    std::memset(Context.get(), 0, sizeof(ISCSI_CONTROLLER_CONTEXT));
    Context->Signature = ISCSI_CONTROLLER_SIGNATURE;
    Context->Image = Image;
    Context->Controller = Nic.Handle();
    Context->PassThruHandle = ChildHandle;
    Context->PassThru = gIscsiPassThruTemplate;
    Context->PassThru.Mode = &Context->PassThruMode;
    ISCSI_SESSION_CONTEXT *Session = &Context->Session;
    SessionInit(Session, FALSE);
    ISCSI_SESSION_SETTINGS &Settings = Session->SessionSettings;
    Settings.IscsiEnabled = 1;
    Settings.InitiatorAddress = {{127, 0, 0, 2}};
    Settings.InitiatorSubnetMask = {{255, 0, 0, 0}};
    Settings.TargetIpAddress = {{127, 0, 0, 1}};
    Settings.TargetPort = 3260;
    Settings.BootLun[1] = 1;
    std::strcpy(Settings.TargetName, Target.TargetName.c_str());
    std::memcpy(Settings.Isid, ConfiguredIsid, sizeof(ConfiguredIsid));
    std::strcpy(Session->InitiatorName, "iqn.2024-01.org.example:initiator");
  }

  static platform::NicOptions NoTcpService() {
    platform::NicOptions Options;
    Options.Tcp4 = false;
    return Options;
  }
  static platform::RngOptions Seeded() {
    platform::RngOptions Options;
    Options.Seed = 7;
    return Options;
  }

  // The target: login requests go to the scripted target, each SCSI command
  // gets the next of Answers.
  void Answer(const std::vector<uint8_t> &Packet) {
    uint8_t Opcode = Packet[0] & 0x3F;
    if (Opcode == OP_LOGIN_REQUEST) {
      Transport.Push(Target.Answer(Packet));
      return;
    }
    if (Opcode != OP_SCSI_COMMAND) {
      return;
    }
    Commands.push_back({Packet.begin(), Packet.begin() + 48});
    ANSWER How = Commands.size() <= Answers.size() ? Answers[Commands.size() - 1] : ANSWER::Good;
    uint32_t Itt = Load32(&Packet[16]);
    uint32_t CmdSN = Load32(&Packet[24]);
    std::vector<uint8_t> Pdu(48, 0);
    std::string Sense;
    switch (How) {
      case ANSWER::Silent:
        Transport.Pause(3 * SECOND);
        return;
      case ANSWER::Closed:
        return;
      case ANSWER::BadOpcode:
        Pdu[0] = 0x24;  // a Text Response
        Pdu[1] = 0x80;
        break;
      case ANSWER::Check:
        Pdu[3] = 0x02;
        Sense = std::string("\0\x12", 2) + std::string("\x70\0\x06", 3) + std::string(15, '\0');
        Sense[2 + 12] = 0x29;
        [[fallthrough]];
      case ANSWER::Good:
      case ANSWER::BadDigest:
        Pdu[0] = 0x21;
        Pdu[1] = 0x80;
        break;
      case ANSWER::Overflow:
        Pdu[0] = 0x21;
        Pdu[1] = 0x84;  // final, residual overflow
        Store32(&Pdu[44], 512);
        break;
    }
    ISCSI_CONNECTION_CONTEXT *Connection =
        LIST_VIEW<&ISCSI_CONNECTION_CONTEXT::Link>(&Context->Session.Connections).First();
    Pdu[7] = (uint8_t)Sense.size();
    Store32(&Pdu[16], Itt);
    Store32(&Pdu[20], 0xFFFFFFFF);
    Store32(&Pdu[24], Connection->ExpStatSN);
    Store32(&Pdu[28], CmdSN + 1);
    Store32(&Pdu[32], CmdSN + 32);
    if (HeaderDigests) {
      uint32_t Digest = Crc32cReference(Pdu.data(), 48) ^ (How == ANSWER::BadDigest ? 1 : 0);
      for (int Byte = 0; Byte < 4; Byte++) {
        Pdu.push_back((uint8_t)(Digest >> (8 * Byte)));
      }
    }
    Pdu.insert(Pdu.end(), Sense.begin(), Sense.end());
    Pdu.insert(Pdu.end(), (4 - Sense.size() % 4) % 4, 0);
    Transport.Push(Pdu);
  }

  EFI_STATUS Login() { return LoginSession(Image, Nic.Handle(), ChildHandle, &Context->Session); }

  // A TEST UNIT READY through the pass-thru member, as the disk layer sends it.
  EFI_STATUS TestUnitReady(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet) {
    std::memset(Packet, 0, sizeof(*Packet));
    Packet->Timeout = ONE_SECOND_TIMEOUT;
    Packet->Cdb = Cdb;
    Packet->CdbLength = sizeof(Cdb);
    Packet->SenseData = Sense;
    Packet->SenseDataLength = sizeof(Sense);
    Packet->DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_READ;
    UINT8 TargetId[TARGET_MAX_BYTES] = {};
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL *P = &Context->PassThru;
    return P->PassThru(P, TargetId, BootLun, Packet, nullptr);
  }

  platform::Nic Nic;
  platform::Rng Rng;
  EFI_HANDLE Image = nullptr;
  EFI_HANDLE ChildHandle = nullptr;
  EFI_HANDLE TcpChild = nullptr;
  ScriptedTransport Transport;
  ScriptedTarget Target;
  bool RefuseRelogin = false;
  // The login agrees on header digests (the answers then carry them).
  bool HeaderDigests = false;
  std::vector<ANSWER> Answers;
  std::vector<std::vector<uint8_t>> Commands;  // the headers of the SCSI commands sent
  UINT8 Cdb[6] = {};
  UINT8 Sense[18] = {};
  std::unique_ptr<ISCSI_CONTROLLER_CONTEXT> Context = std::make_unique<ISCSI_CONTROLLER_CONTEXT>();
};

TEST_F(PassThruTest, AFailedCommandRunsOnceMoreAfterTheSessionIsReinstated) {
  struct CASE {
    const char *Name;
    std::vector<ANSWER> Answers;
    bool RefuseRelogin;
    EFI_STATUS Expected;
    size_t Logins;    // connections the call ends up having made
    size_t Commands;  // SCSI commands sent
    UINT8 TargetStatus;
    bool HeaderDigests = false;
  };
  const CASE Cases[] = {
      {"answered", {ANSWER::Good}, false, EFI_SUCCESS, 1, 1, 0},
      {"a check condition is an answer", {ANSWER::Check}, false, EFI_SUCCESS, 1, 1, 2},
      {"no answer in time, then answered",
       {ANSWER::Silent, ANSWER::Good},
       false,
       EFI_SUCCESS,
       2,
       2,
       0},
      {"the connection closed, then answered",
       {ANSWER::Closed, ANSWER::Good},
       false,
       EFI_SUCCESS,
       2,
       2,
       0},
      {"a rule broken, then a check condition",
       {ANSWER::BadOpcode, ANSWER::Check},
       false,
       EFI_SUCCESS,
       2,
       2,
       2},
      {"a rule broken twice",
       {ANSWER::BadOpcode, ANSWER::BadOpcode},
       false,
       EFI_PROTOCOL_ERROR,
       2,
       2,
       0},
      {"no answer in time twice", {ANSWER::Silent, ANSWER::Silent}, false, EFI_TIMEOUT, 2, 2, 0},
      {"the target refuses the new login", {ANSWER::Silent}, true, EFI_DEVICE_ERROR, 2, 1, 0},
      {"digests agreed and kept", {ANSWER::Good}, false, EFI_SUCCESS, 1, 1, 0, true},
      {"a digest that does not match, then answered",
       {ANSWER::BadDigest, ANSWER::Good},
       false,
       EFI_SUCCESS,
       2,
       2,
       0,
       true},
      {"a digest that does not match twice",
       {ANSWER::BadDigest, ANSWER::BadDigest},
       false,
       EFI_CRC_ERROR,
       2,
       2,
       0,
       true},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    AbortSession(&Context->Session);
    SessionInit(&Context->Session, TRUE);
    Transport.Created.clear();
    Transport.Destroyed = 0;
    Transport.Connects = 0;
    Transport.Aborts = 0;
    Transport.EndStatus = EFI_CONNECTION_FIN;
    RefuseRelogin = Case.RefuseRelogin;
    HeaderDigests = Case.HeaderDigests;
    Target.OperationalAnswer = ScriptedTarget::DefaultOperationalAnswer();
    if (HeaderDigests) {
      size_t At = Target.OperationalAnswer.find("HeaderDigest=None");
      Target.OperationalAnswer.replace(At, 17, "HeaderDigest=CRC32C");
    }
    ASSERT_STATUS(EFI_SUCCESS, Login());
    Commands.clear();
    Answers = Case.Answers;
    Target.Requests.clear();

    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Packet;
    EXPECT_STATUS(Case.Expected, TestUnitReady(&Packet));
    EXPECT_EQ(Transport.Connects, Case.Logins);
    ASSERT_EQ(Commands.size(), Case.Commands);
    if (!EFI_ERROR(Case.Expected)) {
      EXPECT_EQ(Packet.TargetStatus, Case.TargetStatus);
      EXPECT_EQ(Packet.SenseDataLength, Case.TargetStatus == 2 ? 18 : 0);
    }
    if (Case.Logins > 1) {
      // The reinstatement: the target replaces the session it knew (TSIH 0,
      // the same ISID), and the command is the same one, numbered afresh.
      ASSERT_FALSE(Target.Requests.empty());
      EXPECT_EQ(Target.Requests[0].Tsih, 0);
      EXPECT_EQ(0, std::memcmp(Target.Requests[0].Isid.data(), ConfiguredIsid, 6));
      if (Commands.size() == 2) {
        EXPECT_EQ(std::vector<uint8_t>(Commands[0].begin() + 32, Commands[0].end()),
                  std::vector<uint8_t>(Commands[1].begin() + 32, Commands[1].end()))
            << "another CDB";
        EXPECT_EQ(Load32(&Commands[1][24]), 1u) << "the new session's first CmdSN";
      }
    }
    EXPECT_EQ(Context->Session.State, Case.Expected == EFI_DEVICE_ERROR ? ISCSI_SESSION_TORN_DOWN
                                                                        : ISCSI_SESSION_LOGGED_IN);
    AbortSession(&Context->Session);
    EXPECT_EQ(Transport.LiveChannels(), 0u);
    EXPECT_EQ(NewAllocations(), "");
  }
}

// A command the target completed, or one the caller got wrong, is not run
// again: a rerun of an overflow would take the enlarged length for the size of
// the caller's buffer and write past it.
// The new login is redirected, as the one of Start may be: it is followed to
// the portal named, and the command runs there.
TEST_F(PassThruTest, AReinstatementThatIsRedirectedIsFollowed) {
  ASSERT_STATUS(EFI_SUCCESS, Login());
  Answers = {ANSWER::Silent, ANSWER::Good};
  std::function<void(EFI_EVENT)> Fresh = Transport.OnConnect;
  Transport.OnConnect = [&](EFI_EVENT Event) {
    Fresh(Event);
    Target.RedirectTo = Transport.Connects == 2 ? "127.0.0.9:3262" : "";
  };
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Packet;
  EXPECT_STATUS(EFI_SUCCESS, TestUnitReady(&Packet));
  ASSERT_EQ(Transport.Created.size(), 3u);
  const EFI_IPv4_ADDRESS Portal = {{127, 0, 0, 9}};
  EXPECT_EQ(std::memcmp(&Transport.Created[2].RemoteAddress, &Portal, 4), 0);
  EXPECT_EQ(Transport.Created[2].RemotePort, 3262);
  EXPECT_EQ(Commands.size(), 2u);
  const EFI_IPv4_ADDRESS Configured = {{127, 0, 0, 1}};
  EXPECT_EQ(std::memcmp(&Context->Session.SessionSettings.TargetIpAddress, &Configured, 4), 0)
      << "moved for now only";
  AbortSession(&Context->Session);
  EXPECT_EQ(NewAllocations(), "");
}

TEST_F(PassThruTest, CompletedOrMalformedCommandsAreNotRetried) {
  ASSERT_STATUS(EFI_SUCCESS, Login());
  Answers = {ANSWER::Overflow, ANSWER::Good};
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Packet;
  EXPECT_STATUS(EFI_BAD_BUFFER_SIZE, TestUnitReady(&Packet));
  EXPECT_EQ(Packet.InTransferLength, 512u) << "the size the command needed";
  EXPECT_EQ(Commands.size(), 1u);
  EXPECT_EQ(Transport.Connects, 1u);

  Commands.clear();
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Bad;
  (void)TestUnitReady(&Bad);  // fills a valid packet
  Bad.DataDirection = 3;
  UINT8 TargetId[TARGET_MAX_BYTES] = {};
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *P = &Context->PassThru;
  Commands.clear();
  EXPECT_STATUS(EFI_INVALID_PARAMETER, P->PassThru(P, TargetId, BootLun, &Bad, nullptr));
  EXPECT_TRUE(Commands.empty());
  EXPECT_EQ(Transport.Connects, 1u) << "a healthy session was reinstated";
  EXPECT_EQ(Context->Session.State, ISCSI_SESSION_LOGGED_IN);
  AbortSession(&Context->Session);
  EXPECT_EQ(NewAllocations(), "");
}

// The target allows no command beyond the one it has, and says nothing more
// within the command's limit: the caller may try again later on the same
// session.
TEST_F(PassThruTest, ACommandWindowThatStaysClosedIsNotRetried) {
  ASSERT_STATUS(EFI_SUCCESS, Login());
  Context->Session.MaxCmdSN = Context->Session.CmdSN - 1;
  Transport.Pause(3 * SECOND);
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Packet;
  EXPECT_STATUS(EFI_NOT_READY, TestUnitReady(&Packet));
  EXPECT_TRUE(Commands.empty());
  EXPECT_EQ(Transport.Connects, 1u);
  EXPECT_EQ(Context->Session.State, ISCSI_SESSION_LOGGED_IN);

  // Its NOP-In reopens the window for the next try.
  std::vector<uint8_t> Nop(48, 0);
  Nop[0] = 0x20;
  Nop[1] = 0x80;
  ISCSI_CONNECTION_CONTEXT *Connection =
      LIST_VIEW<&ISCSI_CONNECTION_CONTEXT::Link>(&Context->Session.Connections).First();
  Store32(&Nop[16], 0xFFFFFFFF);
  Store32(&Nop[20], 0xFFFFFFFF);
  Store32(&Nop[24], Connection->ExpStatSN);
  Store32(&Nop[28], Context->Session.CmdSN);
  Store32(&Nop[32], Context->Session.CmdSN + 8);
  Transport.Pauses.clear();
  Transport.Push(Nop);
  EXPECT_STATUS(EFI_SUCCESS, TestUnitReady(&Packet));
  EXPECT_EQ(Commands.size(), 1u);
  EXPECT_EQ(Transport.Connects, 1u);
  AbortSession(&Context->Session);
}

TEST_F(PassThruTest, ASessionThatNeverLoggedInIsNotLoggedInByACommand) {
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Packet;
  EXPECT_STATUS(EFI_DEVICE_ERROR, TestUnitReady(&Packet));
  EXPECT_EQ(Transport.Connects, 0u);
  EXPECT_TRUE(Commands.empty());
}

}  // namespace
