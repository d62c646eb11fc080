// The interop harness against its peer, before any initiator of ours is in the
// picture: a tgtd target that the harness set up answers Debian's libiscsi tools and a
// bare login on a socket the way the harness says it was set up. What tgtd does that
// the initiator tests rely on (redirect rule, not-found answers, the connection
// deletion) is pinned here too, so that a tgtd that changes shows up as such.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/disk_image.h"
#include "support/programs.h"
#include "support/tgt_target.h"

namespace {

using interop::TgtTarget;

constexpr const char *kTargetName = "iqn.2024-01.test.brannock:harness";
constexpr const char *kInitiatorName = "iqn.2024-01.test.brannock:raw-initiator";
constexpr uint64_t kMiB = 1 << 20;

std::string Tool(const char *Name) {
  return interop::RequireProgram(Name, "libiscsi-bin");
}

std::string Url(const std::string &Portal, int Lun, const std::string &Credentials = "") {
  return "iscsi://" + (Credentials.empty() ? "" : Credentials + "@") + Portal + "/" + kTargetName +
         "/" + std::to_string(Lun);
}

// A libiscsi tool run, with its output in the failure message (secrets redacted).
struct ToolRun {
  interop::ProgramResult Result;
  std::string Description;
};

// Owner supplies the secrets that are blanked out of Description. Result keeps the tool's raw
// output, so failure messages should print Description instead.
ToolRun RunTool(const char *Name, const std::string &Target, const TgtTarget &Owner) {
  std::vector<std::string> Command = {Tool(Name), Target};
  interop::ProgramResult Result = interop::RunProgram(Command);
  return {Result, interop::Describe(Command, Result, Owner.Secrets())};
}

// ---------------------------------------------------------------------------
// A bare initiator on a socket: one login and one READ(10), no more.
// ---------------------------------------------------------------------------
struct LoginAnswer {
  // -1 means that no answer was parsed. A real class is one byte from the login response: 0 for
  // success, 1 for a redirection, 2 for an error on the initiator's side.
  int StatusClass = -1;
  int StatusDetail = -1;
  // Kept as the two bytes from the wire, not as a number, because the connection test checks their
  // order.
  std::array<uint8_t, 2> Tsih{};
  std::map<std::string, std::string> Keys;
};

// Log in once, then read. The login leaves CmdSn_ and ExpStatSn_ where the first command needs
// them, and each request waits for its answer before the next goes out. A broken or silent
// connection throws PeerError, while a login refusal is returned for the test to inspect.
class RawInitiator {
 public:
  // Binding to From decides which initiator address the target sees, and the access and redirect
  // tests depend on that. The local port stays 0, so the kernel picks a free one.
  RawInitiator(const std::string &From, const std::string &Address, uint16_t Port) {
    Socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Local{};
    Local.sin_family = AF_INET;
    inet_pton(AF_INET, From.c_str(), &Local.sin_addr);
    sockaddr_in Remote{};
    Remote.sin_family = AF_INET;
    Remote.sin_port = htons(Port);
    inet_pton(AF_INET, Address.c_str(), &Remote.sin_addr);
    // A receive that waits ten seconds fails, so a target that goes silent ends in a PeerError
    // from ReceiveExactly and not in a hung test.
    timeval Limit{10, 0};
    setsockopt(Socket_, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof(Limit));
    if (Socket_ < 0 || bind(Socket_, reinterpret_cast<sockaddr *>(&Local), sizeof(Local)) != 0 ||
        connect(Socket_, reinterpret_cast<sockaddr *>(&Remote), sizeof(Remote)) != 0) {
      throw interop::PeerError("raw initiator: cannot connect from " + From + " to " + Address +
                               ":" + std::to_string(Port) + ": " + strerror(errno));
    }
  }
  ~RawInitiator() { close(Socket_); }

  // Security stage without authentication, then the operational stage with no keys;
  // stops at the first answer that is not a success.
  LoginAnswer Login(const std::string &TargetName) {
    // Every key=value pair ends in a NUL that counts towards the data length. The NULs are added
    // as one-character strings because a "\0" inside a literal would end the text there.
    std::string Keys = "InitiatorName=" + std::string(kInitiatorName) + std::string(1, '\0') +
                       "SessionType=Normal" + std::string(1, '\0') + "TargetName=" + TargetName +
                       std::string(1, '\0') + "AuthMethod=None" + std::string(1, '\0');
    LoginAnswer Answer = LoginStep(0x81, Keys);  // T, CSG security, NSG operational
    // A redirection or refusal in the first step is returned with its own status and keys. After a
    // success the second step's answer replaces the first, so the keys of the security stage are
    // not kept.
    if (Answer.StatusClass == 0) {
      Answer = LoginStep(0x87, "");  // T, CSG operational, NSG full feature
    }
    return Answer;
  }

  // One block. tgtd answers the first command of a new session on each LUN with a
  // unit attention (power on or reset), which is taken and the command sent again.
  std::vector<uint8_t> Read10(int Lun, uint32_t Lba) {
    // At most two rounds: only attempt 0 may be repeated, so a second unit attention in a row is
    // reported as a failure.
    for (int Attempt = 0;; ++Attempt) {
      ScsiAnswer Answer = SendRead10(Lun, Lba);
      if (Answer.Status == 0) {
        return Answer.Data;
      }
      // Status 2 is CHECK CONDITION, and the low four bits of sense byte 2 are the sense key,
      // where 6 is UNIT ATTENTION. The size check comes first because a response may carry no
      // sense data.
      bool UnitAttention =
          Answer.Status == 2 && Answer.Sense.size() > 2 && (Answer.Sense[2] & 0x0F) == 6;
      if (!UnitAttention || Attempt > 0) {
        // This marks the test as failed but lets it run on, so callers get an empty vector and
        // must allow for it before indexing.
        ADD_FAILURE() << "READ(10) of LUN " << Lun << " block " << Lba << ": SCSI status "
                      << Answer.Status;
        return {};
      }
    }
  }

  // Whether the target closed the connection within Timeout.
  bool ClosedByPeer(std::chrono::milliseconds Timeout) {
    pollfd Fd{Socket_, POLLIN, 0};
    // Zero is a timeout and a negative value a poll error. Both count as "not closed".
    if (poll(&Fd, 1, static_cast<int>(Timeout.count())) <= 0) {
      return false;
    }
    char Byte;
    // A readable socket has either data or the end of the stream. recv gives 0 for an orderly
    // close and -1 for a reset; a real byte means the connection is still open, but that byte is
    // then lost to Receive, so call this only when no more answers are to be read.
    return recv(Socket_, &Byte, 1, 0) <= 0;
  }

 private:
  // Header fields are big-endian: 512 (0x00000200) is stored as 00 00 02 00.
  static void Put32(std::array<uint8_t, 48> &Header, size_t At, uint32_t Value) {
    for (int Index = 0; Index < 4; ++Index) {
      Header[At + Index] = static_cast<uint8_t>(Value >> (24 - 8 * Index));
    }
  }
  // The first byte is widened before its shift, since a value of 0x80 or more moved up 24 bits
  // would not fit a signed int.
  static uint32_t Get32(const std::array<uint8_t, 48> &Header, size_t At) {
    return static_cast<uint32_t>(Header[At]) << 24 | Header[At + 1] << 16 | Header[At + 2] << 8 |
           Header[At + 3];
  }

  struct ScsiAnswer {
    int Status = -1;
    std::vector<uint8_t> Data;
    std::vector<uint8_t> Sense;
  };

  // Sends one command and reads until a PDU brings its SCSI status. That is either the last
  // Data-In, with no separate response after it, or a SCSI Response. PDUs with other opcodes are
  // read and passed over.
  ScsiAnswer SendRead10(int Lun, uint32_t Lba) {
    std::array<uint8_t, 48> Header{};
    Header[0] = 0x01;
    Header[1] = 0x80 | 0x40 | 0x01;  // final, read, simple task
    // Byte 9 is the second byte of the eight-byte LUN field, which is enough for the small
    // single-level LUN numbers used here.
    Header[9] = static_cast<uint8_t>(Lun);
    Put32(Header, 16, ++Itt_);
    // The expected transfer length in bytes. It has to agree with the block count in byte 40: one
    // block of 512.
    Put32(Header, 20, 512);
    // Each command uses up a number, so the repeat after a unit attention goes out as a new
    // command with the next CmdSN and a new task tag.
    Put32(Header, 24, CmdSn_++);
    Put32(Header, 28, ExpStatSn_);
    // The CDB starts at header byte 32 with the READ(10) opcode. Its block address at CDB byte 2
    // therefore lands at 34, and the low byte of its length, CDB byte 8, at 40.
    Header[32] = 0x28;
    Put32(Header, 34, Lba);
    Header[40] = 1;  // one block
    Send(Header, "");
    ScsiAnswer Result;
    for (;;) {
      auto [Answer, Segment] = Receive();
      if (Answer[0] == 0x25) {  // Data-In
        // Segments are joined in the order they arrive; their buffer offset is not looked at.
        Result.Data.insert(Result.Data.end(), Segment.begin(), Segment.end());
        if ((Answer[1] & 0x01) != 0) {  // carries the status
          // The status number is only valid in a PDU that carries status, so a plain Data-In must
          // leave ExpStatSn_ alone.
          ExpStatSn_ = Get32(Answer, 24) + 1;
          Result.Status = Answer[3];
          return Result;
        }
      } else if (Answer[0] == 0x21) {  // SCSI Response: sense after its 2-byte length
        ExpStatSn_ = Get32(Answer, 24) + 1;
        Result.Status = Answer[3];
        if (Segment.size() > 2) {
          Result.Sense.assign(Segment.begin() + 2, Segment.end());
        }
        return Result;
      }
    }
  }

  // One request and its one answer. The answer also sets the counters for the next request, which
  // is why both login steps and later reads must go through the same object.
  LoginAnswer LoginStep(uint8_t Flags, const std::string &Keys) {
    std::array<uint8_t, 48> Header{};
    Header[0] = 0x43;  // immediate login request
    Header[1] = Flags;
    // Random-type ISID, one per object, so that two raw initiators never reinstate
    // each other's sessions.
    static uint32_t Made = 0;
    // Chosen once and kept, because both steps of a login must show the same ISID. Process 1000
    // gives its first object 1000 * 256 + 1 = 256001.
    if (Isid_ == 0) {
      Isid_ = (static_cast<uint32_t>(getpid()) << 8) + ++Made;
    }
    Header[8] = 0x80;
    Put32(Header, 10, Isid_);
    Put32(Header, 16, ++Itt_);
    // Not incremented here: an immediate request does not use up a command number.
    Put32(Header, 24, CmdSn_);
    Put32(Header, 28, ExpStatSn_);
    Send(Header, Keys);
    auto [Answer, Segment] = Receive();
    LoginAnswer Result;
    Result.StatusClass = Answer[36];
    Result.StatusDetail = Answer[37];
    Result.Tsih = {Answer[14], Answer[15]};
    ExpStatSn_ = Get32(Answer, 24) + 1;
    // Bytes 28 to 31 hold the command number the target expects next, so the first READ after the
    // login starts from the target's own count.
    CmdSn_ = Get32(Answer, 28);
    std::string Text(Segment.begin(), Segment.end());
    for (size_t At = 0; At < Text.size();) {
      size_t End = Text.find('\0', At);
      // Without a closing NUL, End is npos and the length is still large enough to take the rest
      // of the text. The break below is then needed, because npos + 1 wraps to 0 and the loop
      // would start over.
      std::string Pair = Text.substr(At, End - At);
      size_t Equals = Pair.find('=');
      if (Equals != std::string::npos) {
        // Split at the first "=", so a value may contain more of them. A repeated key keeps its
        // last value.
        Result.Keys[Pair.substr(0, Equals)] = Pair.substr(Equals + 1);
      }
      if (End == std::string::npos) {
        break;
      }
      At = End + 1;
    }
    return Result;
  }

  // The header is taken by value because the data length is written into it. That length leaves
  // out the padding: 10 bytes of data are announced as 10, while the PDU grows from 58 to 60
  // bytes.
  void Send(std::array<uint8_t, 48> Header, const std::string &Data) {
    size_t Length = Data.size();
    Header[5] = static_cast<uint8_t>(Length >> 16);
    Header[6] = static_cast<uint8_t>(Length >> 8);
    Header[7] = static_cast<uint8_t>(Length);
    std::string Pdu(reinterpret_cast<const char *>(Header.data()), Header.size());
    Pdu += Data;
    Pdu.resize((Pdu.size() + 3) & ~size_t{3}, '\0');
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test program. A partial send counts as a failure too.
    if (send(Socket_, Pdu.data(), Pdu.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Pdu.size())) {
      throw interop::PeerError("raw initiator: send failed");
    }
  }

  // TCP may hand over a PDU in pieces, so this loops until Length bytes are in. A length of zero
  // returns without touching the socket, as for a PDU with no data.
  void ReceiveExactly(uint8_t *Into, size_t Length) {
    for (size_t Done = 0; Done < Length;) {
      ssize_t Got = recv(Socket_, Into + Done, Length - Done, 0);
      if (Got <= 0) {
        throw interop::PeerError("raw initiator: the target closed the connection or went silent");
      }
      Done += static_cast<size_t>(Got);
    }
  }

  std::pair<std::array<uint8_t, 48>, std::vector<uint8_t>> Receive() {
    std::array<uint8_t, 48> Header{};
    ReceiveExactly(Header.data(), Header.size());
    size_t Length = static_cast<size_t>(Header[5]) << 16 | Header[6] << 8 | Header[7];
    // The padding must be read along with the data, or the next header would start in the wrong
    // place. A length of 5 reads 8 bytes, and the resize below keeps 5.
    std::vector<uint8_t> Segment((Length + 3) & ~size_t{3});
    ReceiveExactly(Segment.data(), Segment.size());
    Segment.resize(Length);
    return {Header, Segment};
  }

  int Socket_ = -1;
  uint32_t Isid_ = 0;
  uint32_t Itt_ = 0;
  // Only the login requests can use this starting value; each login answer replaces it.
  uint32_t CmdSn_ = 1;
  uint32_t ExpStatSn_ = 0;
};

// ---------------------------------------------------------------------------
// Tests
// ---------------------------------------------------------------------------
TEST(TgtHarness, LunsAnswerWithTheirCapacityAndBackingFile) {
  TgtTarget Target;
  Target.CreateTarget(1, kTargetName);
  Target.AddLun(1, 1, 8 * kMiB, interop::LunFill::Pattern);
  Target.AddLun(1, 2, 3 * kMiB);
  Target.BindInitiatorAddress(1);

  struct {
    int Lun;
    uint64_t Size;
  } const Cases[] = {{1, 8 * kMiB}, {2, 3 * kMiB}};
  // The sizes differ so that mixed-up LUNs would show.
  for (const auto &Case : Cases) {
    ToolRun Capacity = RunTool("iscsi-readcapacity16", Url(Target.Portal(), Case.Lun), Target);
    ASSERT_TRUE(Capacity.Result.Succeeded()) << Capacity.Description;
    // The line break in the search text stops 8388608 from matching a longer number that begins
    // the same way.
    EXPECT_NE(Capacity.Result.Out.find("Total size:" + std::to_string(Case.Size) + "\n"),
              std::string::npos)
        << Capacity.Description;
  }
  ToolRun Inquiry = RunTool("iscsi-inq", Url(Target.Portal(), 1), Target);
  ASSERT_TRUE(Inquiry.Result.Succeeded()) << Inquiry.Description;
  EXPECT_NE(Inquiry.Result.Out.find("Peripheral Device Type:DIRECT_ACCESS"), std::string::npos)
      << Inquiry.Description;

  // What the target serves is the harness's file, pattern and all, at the right LUN.
  RawInitiator Initiator(interop::kInitiatorAddress, Target.PortalAddress(), Target.Port());
  ASSERT_EQ(Initiator.Login(kTargetName).StatusClass, 0);
  // 8388608 / 512 - 1 = 16383, the last block that can be read. Together with blocks 0 and 1 it
  // covers both ends of the LUN.
  const uint32_t LastBlock = 8 * kMiB / 512 - 1;
  for (uint32_t Lba : {0u, 1u, LastBlock}) {
    std::vector<uint8_t> Served = Initiator.Read10(1, Lba);
    EXPECT_EQ(Served, Target.ReadBacking(1, 1, uint64_t{Lba} * 512, 512)) << "block " << Lba;
    // Comparing with the file alone would also pass if the file lacked the pattern, so one byte is
    // checked against the pattern function as well.
    EXPECT_EQ(Served.at(3), interop::PatternByte(uint64_t{Lba} * 512 + 3)) << "block " << Lba;
  }
  EXPECT_EQ(Initiator.Read10(2, 0), std::vector<uint8_t>(512, 0));
}

TEST(TgtHarness, ChapBoundTargetWantsTheRightCredentials) {
  TgtTarget Target;
  const std::string Secret = "harness-in-4711";
  const std::string TargetSecret = "harness-out-0815";
  Target.CreateTarget(1, kTargetName);
  Target.AddLun(1, 1, 1 * kMiB);
  Target.BindInitiatorAddress(1);
  Target.AddAccount("initiator", Secret);
  Target.AddAccount("target", TargetSecret);
  // Incoming is the account the initiator proves itself with, Outgoing the one the target answers
  // with when it is asked to prove itself.
  Target.BindAccount(1, "initiator", interop::AccountDirection::Incoming);
  Target.BindAccount(1, "target", interop::AccountDirection::Outgoing);

  struct {
    const char *Name;
    std::string Credentials;
    std::string Query;  // libiscsi's way to ask the target to prove itself
    const char *Refusal;
  } const Cases[] = {
      {"no credentials", "", "", "Authentication failure"},
      {"one-way CHAP", "initiator%" + Secret, "", nullptr},
      {"wrong secret", "initiator%wrong-secret-1", "", "Authentication failure"},
      {"mutual CHAP", "initiator%" + Secret, "?target_user=target&target_password=" + TargetSecret,
       nullptr},
      {"target answers with another secret", "initiator%" + Secret,
       "?target_user=target&target_password=another-secret", "Invalid CHAP_R"},
  };
  for (const auto &Case : Cases) {
    ToolRun Inquiry =
        RunTool("iscsi-inq", Url(Target.Portal(), 1, Case.Credentials) + Case.Query, Target);
    // The command line holds the credentials in its URL, so this checks the redaction in
    // successful runs as well as refused ones.
    EXPECT_EQ(Inquiry.Description.find(Secret), std::string::npos) << Case.Name;
    if (Case.Refusal == nullptr) {
      EXPECT_TRUE(Inquiry.Result.Succeeded()) << Case.Name << ": " << Inquiry.Description;
    } else {
      EXPECT_FALSE(Inquiry.Result.Succeeded()) << Case.Name << ": " << Inquiry.Description;
      EXPECT_NE(Inquiry.Result.Err.find(Case.Refusal), std::string::npos)
          << Case.Name << ": " << Inquiry.Description;
    }
  }

  // tgtadm's refusal reaches the test in its own words, the secret does not.
  try {
    Target.AddAccount("initiator", Secret);
    ADD_FAILURE() << "a second account of the same name was accepted";
  } catch (const interop::PeerError &Error) {
    std::string Text = Error.what();
    EXPECT_NE(Text.find("already exists"), std::string::npos) << Text;
    // The placeholder shows that the secret's place in the message was reached and replaced, not
    // that the message simply left the command out.
    EXPECT_NE(Text.find("<secret>"), std::string::npos) << Text;
    EXPECT_EQ(Text.find(Secret), std::string::npos) << "the secret leaked";
  }
  EXPECT_EQ(Target.Log().find(Secret), std::string::npos);
}

TEST(TgtHarness, RedirectedLoginNamesTheSecondPortal) {
  TgtTarget First;
  TgtTarget Second({.PortalAddress = interop::kSecondTargetAddress});
  // Each daemon is driven through its own control port. With a shared one, commands meant for
  // Second could reach First.
  ASSERT_NE(First.ControlPort(), Second.ControlPort());
  First.CreateTarget(1, kTargetName);
  First.AddLun(1, 1, 1 * kMiB);
  First.BindInitiatorAddress(1);
  Second.CreateTarget(1, kTargetName);
  // Twice the size of First's LUN, so the capacity alone tells which portal answered the tool.
  Second.AddLun(1, 1, 2 * kMiB);
  Second.BindInitiatorAddress(1);

  struct {
    const char *Name;
    interop::RedirectReason Reason;
    int Detail;
    // libiscsi follows a temporary move and reports a permanent one.
    const char *Refusal;
  } const Cases[] = {
      {"temporary", interop::RedirectReason::Temporary, 1, nullptr},
      {"permanent", interop::RedirectReason::Permanent, 2, "Target moved permanently"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    First.SetRedirect(1, Second.PortalAddress(), Second.Port(), Case.Reason);
    RawInitiator Initiator(interop::kInitiatorAddress, First.PortalAddress(), First.Port());
    LoginAnswer Answer = Initiator.Login(kTargetName);
    EXPECT_EQ(Answer.StatusClass, 1);
    EXPECT_EQ(Answer.StatusDetail, Case.Detail);
    // A missing key reads as an empty string here, so it shows up as a failed comparison and not
    // as an exception.
    EXPECT_EQ(Answer.Keys["TargetAddress"], Second.Portal());

    ToolRun Capacity = RunTool("iscsi-readcapacity16", Url(First.Portal(), 1), First);
    if (Case.Refusal == nullptr) {
      // The second portal's LUN, not the first's.
      EXPECT_NE(Capacity.Result.Out.find("Total size:2097152\n"), std::string::npos)
          << Capacity.Description;
    } else {
      EXPECT_FALSE(Capacity.Result.Succeeded()) << Capacity.Description;
      EXPECT_NE(Capacity.Result.Err.find(Case.Refusal), std::string::npos) << Capacity.Description;
    }
  }

  // tgtd's rule: the initiator at the redirect address itself is not redirected.
  {
    // The permanent redirect of the last case is still in force. Only the source address differs
    // from the logins above, so the success comes from the address rule.
    RawInitiator Initiator(Second.PortalAddress(), First.PortalAddress(), First.Port());
    EXPECT_EQ(Initiator.Login(kTargetName).StatusClass, 0);
  }
  First.ClearRedirect(1);
  RawInitiator Initiator(interop::kInitiatorAddress, First.PortalAddress(), First.Port());
  EXPECT_EQ(Initiator.Login(kTargetName).StatusClass, 0);
}

TEST(TgtHarness, DeletedConnectionIsSeenOnBothSides) {
  TgtTarget Target;
  Target.CreateTarget(1, kTargetName);
  Target.AddLun(1, 1, 1 * kMiB);
  Target.BindInitiatorAddress(1, interop::kInitiatorAddress);

  // Neither another address nor another name gets in: both are "not found".
  {
    // Connects from the target's own address with the right target name, so only the address can
    // be the reason for the refusal.
    RawInitiator Stranger(interop::kTargetAddress, Target.PortalAddress(), Target.Port());
    LoginAnswer Answer = Stranger.Login(kTargetName);
    EXPECT_EQ(Answer.StatusClass, 2);
    EXPECT_EQ(Answer.StatusDetail, 3);
  }
  {
    // The mirror case: the admitted address with an unknown target name.
    RawInitiator Lost(interop::kInitiatorAddress, Target.PortalAddress(), Target.Port());
    LoginAnswer Answer = Lost.Login("iqn.2024-01.test.brannock:nobody");
    EXPECT_EQ(Answer.StatusClass, 2);
    EXPECT_EQ(Answer.StatusDetail, 3);
  }

  RawInitiator Initiator(interop::kInitiatorAddress, Target.PortalAddress(), Target.Port());
  LoginAnswer Answer = Initiator.Login(kTargetName);
  ASSERT_EQ(Answer.StatusClass, 0);
  // Waits until tgtd lists exactly one connection, so that the list read next describes this login
  // and not the two refused ones.
  ASSERT_TRUE(Target.WaitForConnectionCount(1, 1));
  std::vector<interop::TgtConnection> Connections = Target.Connections(1);
  ASSERT_EQ(Connections.size(), 1u);
  const interop::TgtConnection &Connection = Connections[0];
  EXPECT_EQ(Connection.Address, interop::kInitiatorAddress);
  EXPECT_EQ(Connection.Initiator, kInitiatorName);
  EXPECT_EQ(Connection.Cid, 0u);
  // tgtd puts its session id on the wire in little-endian order.
  EXPECT_EQ(Answer.Tsih[0], static_cast<uint8_t>(Connection.Sid));
  EXPECT_EQ(Answer.Tsih[1], static_cast<uint8_t>(Connection.Sid >> 8));

  Target.DeleteConnection(1, Connection.Sid, Connection.Cid);
  // Nothing was sent since the login answer, so the socket becoming readable with no data behind
  // it means the target hung up.
  EXPECT_TRUE(Initiator.ClosedByPeer(std::chrono::seconds(10)));
  EXPECT_TRUE(Target.WaitForConnectionCount(1, 0));
}

TEST(TgtHarness, DiskImagesAreServedAsMade) {
  TgtTarget Target;
  Target.CreateTarget(1, kTargetName);
  Target.BindInitiatorAddress(1);
  struct {
    const char *Name;
    interop::PartitionTable Table;
  } const Cases[] = {{"GPT", interop::PartitionTable::Gpt}, {"MBR", interop::PartitionTable::Mbr}};
  int Lun = 0;
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    ++Lun;
    interop::DiskImage Disk = interop::MakeDiskImage(
        Target.Directory() / (std::string(Case.Name) + ".img"), 16 * kMiB, {.Table = Case.Table});
    // Checks the image before it is served, so that a bad image is told apart from a fault in
    // serving it.
    EXPECT_EQ(interop::ReadImageFile(Disk, Disk.FileName), Disk.FileContent);
    Target.AddLunFile(1, Lun, Disk.Path);

    RawInitiator Initiator(interop::kInitiatorAddress, Target.PortalAddress(), Target.Port());
    ASSERT_EQ(Initiator.Login(kTargetName).StatusClass, 0);
    std::vector<uint8_t> Mbr = Initiator.Read10(Lun, 0);
    ASSERT_EQ(Mbr.size(), 512u);
    EXPECT_EQ(Mbr, Target.ReadBacking(1, Lun, 0, 512));
    EXPECT_EQ(Mbr[510], 0x55);
    EXPECT_EQ(Mbr[511], 0xAA);
    // The first partition entry: its type (EF for the system partition, EE for the
    // GPT's protective entry) and its first sector.
    EXPECT_EQ(Mbr[446 + 4], Case.Table == interop::PartitionTable::Gpt ? 0xEE : 0xEF);
    if (Case.Table == interop::PartitionTable::Gpt) {
      // Block 1 holds the GPT header, which begins with this eight-byte signature. An MBR disk has
      // none, hence the condition.
      std::vector<uint8_t> Header = Initiator.Read10(Lun, 1);
      EXPECT_EQ(std::string(Header.begin(), Header.begin() + 8), "EFI PART");
    }
    std::vector<uint8_t> Boot = Initiator.Read10(Lun, Disk.PartitionOffset / 512);
    EXPECT_EQ(Boot, Target.ReadBacking(1, Lun, Disk.PartitionOffset, 512));
    // Bytes 43 to 53 of the boot sector are the FAT volume label, eleven characters padded with
    // blanks.
    EXPECT_EQ(std::string(Boot.begin() + 43, Boot.begin() + 54), "BRANNOCK   ");
  }
}

TEST(TgtHarness, StopLeavesNothingBehind) {
  pid_t Pid;
  std::filesystem::path Directory;
  std::filesystem::path Socket;
  {
    TgtTarget Target;
    Target.CreateTarget(1, kTargetName);
    Target.AddLun(1, 1, 1 * kMiB);
    // Copied out while the target lives, because the checks run after the closing brace has
    // destroyed it.
    Pid = Target.Pid();
    Directory = Target.Directory();
    Socket = "/var/run/tgtd/socket." + std::to_string(Target.ControlPort());
    // Proves that the path is the right one. Otherwise the check for its absence at the end would
    // pass on a misspelt name.
    ASSERT_TRUE(std::filesystem::exists(Socket));
  }
  // Signal 0 delivers nothing and only asks whether the process exists. An exited child that
  // nobody waited for would still be found, so ESRCH also shows that it was reaped. errno has to
  // be looked at before another call can change it.
  EXPECT_NE(kill(Pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(Directory));
  EXPECT_FALSE(std::filesystem::exists(Socket));
  EXPECT_FALSE(std::filesystem::exists(Socket.string() + ".lock"));
}

}  // namespace
