/*
 * Works out how a port reaches a target named by URL, and puts each way the login or the LUN can
 * fail into words. SourceAddressFor picks the local address, SubnetMaskOf adds its mask, and
 * SettingsForUrl joins both with the URL into the port's settings. After a failed login,
 * PortalUnreachable tries a plain TCP connection, and LoginRefusal explains the answers the target
 * gave. After a good one, LunMissing and NotADisk question the logical unit with commands that
 * only read. Nothing is kept between calls, and an empty result from the three probing functions
 * means that they found no problem.
 */
#include "tools/boot/given_target.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace boot {

namespace {

// Address already has its first octet first, which is network order, so it is copied as it stands;
// Port is a host number and needs htons.
sockaddr_in SocketAddress(const std::array<uint8_t, 4> &Address, uint16_t Port) {
  sockaddr_in Socket{};
  Socket.sin_family = AF_INET;
  Socket.sin_port = htons(Port);
  std::memcpy(&Socket.sin_addr, Address.data(), 4);
  return Socket;
}

// Closes the descriptor on every way out.
struct SOCKET {
  // Negative when socket() failed; callers test it before use, and the destructor then has nothing
  // to close.
  int Fd;
  // Callers may add flags to Type, as PortalUnreachable does with SOCK_NONBLOCK. SOCK_CLOEXEC
  // keeps the descriptor out of programs this process starts.
  explicit SOCKET(int Type) : Fd(socket(AF_INET, Type | SOCK_CLOEXEC, 0)) {}
  ~SOCKET() {
    if (Fd >= 0) {
      close(Fd);
    }
  }
};

// Sense key and additional sense code of a failed command, when it has them.
bool SenseIs(const SCSI_RESULT &Result, uint8_t Key, uint8_t Asc) {
  // The size test comes first because the key is in byte 2 and the additional code in byte 12. The
  // mask on byte 0 drops the valid bit, so 0xF0 counts as 0x70. A result without sense data gives
  // false.
  return Result.Sense.size() >= 14 && (Result.Sense[0] & 0x7F) >= 0x70 &&
         (Result.Sense[2] & 0x0F) == Key && Result.Sense[12] == Asc;
}

constexpr uint8_t IllegalRequest = 0x05;
constexpr uint8_t LogicalUnitNotSupported = 0x25;

}  // namespace

std::array<uint8_t, 4> SubnetMaskOf(const std::array<uint8_t, 4> &Address) {
  std::array<uint8_t, 4> Mask = {255, 255, 255, 255};
  ifaddrs *Interfaces = nullptr;
  // On failure there is no list to free, and the mask that matches a single host is returned.
  if (getifaddrs(&Interfaces) != 0) {
    return Mask;
  }
  // The interface whose subnet holds the address (127.0.0.2 is on lo's 127/8).
  uint32_t Wanted = 0;
  std::memcpy(&Wanted, Address.data(), 4);
  for (ifaddrs *I = Interfaces; I != nullptr; I = I->ifa_next) {
    // An interface can lack an address or a mask, and one of another family must not be read
    // through the sockaddr_in casts below.
    if (I->ifa_addr == nullptr || I->ifa_netmask == nullptr || I->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    uint32_t Own = reinterpret_cast<sockaddr_in *>(I->ifa_addr)->sin_addr.s_addr;
    uint32_t Net = reinterpret_cast<sockaddr_in *>(I->ifa_netmask)->sin_addr.s_addr;
    if ((Own & Net) == (Wanted & Net)) {
      std::memcpy(Mask.data(), &Net, 4);
      break;
    }
  }
  // Reached after a match too, since the loop is left with break and not with a return.
  freeifaddrs(Interfaces);
  return Mask;
}

std::string DottedQuad(const std::array<uint8_t, 4> &Address) {
  return std::to_string(Address[0]) + "." + std::to_string(Address[1]) + "." +
         std::to_string(Address[2]) + "." + std::to_string(Address[3]);
}

std::optional<SOURCE_ADDRESS> SourceAddressFor(const ISCSI_URL &Url,
                                               const std::optional<std::array<uint8_t, 4>> &From,
                                               std::string *Why) {
  SOURCE_ADDRESS Source;
  if (From) {
    // A given address is not looked up here; when no interface's subnet holds it, its mask becomes
    // 255.255.255.255.
    Source.Address = *From;
  } else {
    // A connected datagram socket is given the source the kernel would route
    // from; nothing goes on the wire.
    SOCKET Probe(SOCK_DGRAM);
    sockaddr_in Remote = SocketAddress(Url.Address, Url.Port);
    sockaddr_in Local{};
    socklen_t Length = sizeof(Local);
    // connect must come before getsockname, as it is what makes the kernel choose the source. The
    // chain stops at the first call that fails, so errno still belongs to that call when it is
    // read.
    if (Probe.Fd < 0 ||
        connect(Probe.Fd, reinterpret_cast<sockaddr *>(&Remote), sizeof(Remote)) != 0 ||
        getsockname(Probe.Fd, reinterpret_cast<sockaddr *>(&Local), &Length) != 0) {
      *Why = std::strerror(errno);
      return std::nullopt;
    }
    std::memcpy(Source.Address.data(), &Local.sin_addr, 4);
  }
  Source.SubnetMask = SubnetMaskOf(Source.Address);
  return Source;
}

PortSettings SettingsForUrl(const ISCSI_URL &Url, const SOURCE_ADDRESS &Source,
                            const std::array<uint8_t, 6> &Mac) {
  PortSettings Settings;
  Settings.InitiatorAddress = Source.Address;
  Settings.SubnetMask = Source.SubnetMask;
  Settings.TargetName = Url.TargetName;
  Settings.TargetAddress = Url.Address;
  Settings.TargetPort = Url.Port;
  Settings.Lun = Url.LunBytes();
  Settings.Isid = DefaultIsid(Mac);
  // Without a user the CHAP fields keep their defaults. A user alone gives one-way CHAP, and a
  // target user beside it gives mutual CHAP.
  if (!Url.User.empty()) {
    Settings.ChapType = Url.TargetUser.empty() ? Chap::OneWay : Chap::Mutual;
    Settings.ChapName = Url.User;
    Settings.ChapSecret = Url.Password;
    Settings.ReverseChapName = Url.TargetUser;
    Settings.ReverseChapSecret = Url.TargetPassword;
  }
  return Settings;
}

std::optional<std::string> PortalUnreachable(const ISCSI_URL &Url, const SOURCE_ADDRESS &Source,
                                             int TimeoutMs) {
  // Non-blocking, so that connect returns at once and poll below sets the limit on the wait.
  SOCKET Probe(SOCK_STREAM | SOCK_NONBLOCK);
  if (Probe.Fd < 0) {
    return std::string(std::strerror(errno));
  }
  // Port 0 lets the kernel choose the port. Binding makes the probe leave from the address the
  // login uses; if it fails, the probe goes on from the address the kernel picks.
  sockaddr_in Local = SocketAddress(Source.Address, 0);
  (void)bind(Probe.Fd, reinterpret_cast<sockaddr *>(&Local), sizeof(Local));
  sockaddr_in Remote = SocketAddress(Url.Address, Url.Port);
  if (connect(Probe.Fd, reinterpret_cast<sockaddr *>(&Remote), sizeof(Remote)) == 0) {
    return std::nullopt;
  }
  if (errno != EINPROGRESS) {
    return std::string(std::strerror(errno));
  }
  pollfd Wait = {Probe.Fd, POLLOUT, 0};
  // The default of 3000 ms reads "no answer within 3 s"; the division drops parts of a second.
  if (poll(&Wait, 1, TimeoutMs) != 1) {
    return "no answer within " + std::to_string(TimeoutMs / 1000) + " s";
  }
  // A socket becomes writable when the connect has failed as well as when it has worked. SO_ERROR
  // tells them apart: 0 for an open connection, ECONNREFUSED for a refused one.
  int Error = 0;
  socklen_t Length = sizeof(Error);
  (void)getsockopt(Probe.Fd, SOL_SOCKET, SO_ERROR, &Error, &Length);
  if (Error != 0) {
    return std::string(std::strerror(Error));
  }
  return std::nullopt;
}

namespace {

// The fields of an iSCSI Login Response that say how the login went.
constexpr size_t BasicHeaderSegment = 48;
constexpr uint8_t LoginResponseOpcode = 0x23;
constexpr uint8_t StatusSuccess = 0, StatusInitiatorError = 2, StatusTargetError = 3;

struct LOGIN_ANSWER {
  uint8_t Class = 0, Detail = 0;
  std::string Keys;  // the text of its data segment
};

// Every Login Response among the PDUs of Received, in order.
std::vector<LOGIN_ANSWER> LoginAnswers(const std::vector<uint8_t> &Received) {
  std::vector<LOGIN_ANSWER> Answers;
  size_t At = 0;
  // The subtraction is unsigned, so At must never pass the end; the break at the bottom of the
  // loop keeps that true.
  while (Received.size() - At >= BasicHeaderSegment) {
    const uint8_t *H = Received.data() + At;
    // H[4] counts additional header in four-byte words, and H[5] to H[7] are the data length, high
    // byte first: 00 01 02 is 258 bytes.
    size_t Ahs = static_cast<size_t>(H[4]) * 4;
    size_t Data = (static_cast<size_t>(H[5]) << 16) | (H[6] << 8) | H[7];
    size_t DataAt = At + BasicHeaderSegment + Ahs;
    if ((H[0] & 0x3F) == LoginResponseOpcode) {
      LOGIN_ANSWER Answer;
      Answer.Class = H[36];
      Answer.Detail = H[37];
      // The connection may have ended inside a PDU. Whatever part of the data arrived is kept; if
      // none did, the answer still has its status.
      if (DataAt <= Received.size()) {
        size_t Have = std::min(Data, Received.size() - DataAt);
        Answer.Keys.assign(reinterpret_cast<const char *>(Received.data() + DataAt), Have);
      }
      Answers.push_back(Answer);
    }
    // Data is padded to a multiple of four, so 258 bytes take up 260.
    At = DataAt + ((Data + 3) & ~size_t(3));
    if (At > Received.size()) {
      break;
    }
  }
  return Answers;
}

// The meaning of a status class 2 detail (the initiator's error) and class 3
// (the target's), as the iSCSI standard names them.
struct STATUS_NAME {
  uint8_t Class, Detail;
  const char *Name;
};
constexpr STATUS_NAME StatusNames[] = {
    {2, 0x00, "initiator error"},
    {2, 0x01, "authentication failure"},
    {2, 0x02, "authorization failure"},
    {2, 0x03, "not found"},
    {2, 0x04, "target removed"},
    {2, 0x05, "unsupported version"},
    {2, 0x06, "too many connections"},
    {2, 0x07, "missing parameter"},
    {2, 0x08, "can't include in session"},
    {2, 0x09, "session type not supported"},
    {2, 0x0A, "session does not exist"},
    {2, 0x0B, "invalid during login"},
    {3, 0x00, "target error"},
    {3, 0x01, "service unavailable"},
    {3, 0x02, "out of resources"},
};

// Class 2 with detail 3 gives "not found, login status 02/03"; a pair that is not in the table,
// such as 00/00, gives the numbers alone.
std::string StatusText(const LOGIN_ANSWER &Answer) {
  char Code[8];
  std::snprintf(Code, sizeof(Code), "%02X/%02X", Answer.Class, Answer.Detail);
  for (const STATUS_NAME &Name : StatusNames) {
    if (Name.Class == Answer.Class && Name.Detail == Answer.Detail) {
      return std::string(Name.Name) + ", login status " + Code;
    }
  }
  return std::string("login status ") + Code;
}

}  // namespace

std::string LoginRefusal(const std::vector<uint8_t> &Received, const LOGIN_PARTIES &Parties) {
  std::vector<LOGIN_ANSWER> Answers = LoginAnswers(Received);
  const std::string Target = "the target at " + Parties.Portal;
  const std::string Initiator =
      "initiator " + Parties.InitiatorName + " from " + Parties.InitiatorAddress;
  if (Answers.empty()) {
    return Target + " closed the connection without answering the login";
  }
  // A login can take several exchanges, and the earlier answers then report success; the last one
  // carries the outcome.
  const LOGIN_ANSWER &Last = Answers.back();
  if (Last.Class == StatusInitiatorError) {
    std::string Status = " (" + StatusText(Last) + ")";
    switch (Last.Detail) {
      case 0x01:
        // The same detail needs different advice depending on whether the port offered CHAP at
        // all.
        if (Parties.ChapUser.empty()) {
          return Target + " refused the login without CHAP: it wants a CHAP user and password" +
                 Status;
        }
        return Target + " refused the CHAP login of user " + Parties.ChapUser +
               ": the password is wrong or the target has no such account" + Status;
      case 0x02:
        return Target + " does not let " + Initiator + " log in to " + Parties.TargetName + Status;
      case 0x03:
        // tgtd answers an initiator address it does not allow with this too.
        return Target + " has no target " + Parties.TargetName + " that " + Initiator + " may see" +
               Status;
      default:
        return Target + " refused the login to " + Parties.TargetName + Status;
    }
  }
  if (Last.Class == StatusTargetError) {
    return Target + " could not take the login to " + Parties.TargetName + " (" + StatusText(Last) +
           ")";
  }
  // The target's last status was success, so it was the initiator that stopped. CHAP_N= shows that
  // the target did send its proof and the proof was not accepted. This must be tested before the
  // wider case below, where no such proof came.
  if (Last.Class == StatusSuccess && !Parties.TargetChapUser.empty() &&
      Last.Keys.find("CHAP_N=") != std::string::npos) {
    return "the initiator refused the target: " + Parties.TargetName +
           " did not prove itself with the secret of " + Parties.TargetChapUser +
           " (mutual CHAP; check target_password)";
  }
  if (Last.Class == StatusSuccess && !Parties.TargetChapUser.empty()) {
    return "the initiator refused the target: " + Parties.TargetName +
           " did not authenticate itself as " + Parties.TargetChapUser + " (mutual CHAP)";
  }
  return "the initiator ended the login to " + Parties.TargetName + " after the target's " +
         StatusText(Last);
}

std::optional<std::string> NotADisk(ScsiDisk &Disk) {
  struct DEVICE_TYPE {
    uint8_t Type;
    bool Disk;
    const char *Name;
  };
  // The peripheral device types of INQUIRY; the block devices are the ones read as disks.
  static constexpr DEVICE_TYPE Types[] = {
      {0x00, true, "a disk"},
      {0x01, false, "a tape drive"},
      {0x02, false, "a printer"},
      {0x03, false, "a processor device"},
      {0x04, false, "a write-once device"},
      {0x05, true, "a CD or DVD drive"},
      {0x07, true, "an optical memory device"},
      {0x08, false, "a medium changer"},
      {0x0C, false, "a storage array controller"},
      {0x0D, false, "an enclosure services device"},
      {0x0E, true, "a simplified direct-access disk"},
      {0x11, false, "an object storage device"},
      {0x1F, false, "an unknown device"},
  };
  std::vector<uint8_t> Data(36, 0);
  // INQUIRY with an allocation length of 36, which must agree with the size of Data.
  SCSI_RESULT Inquiry = Disk.Command({0x12, 0, 0, 0, 36, 0}, Data.data(), 36, nullptr, 0);
  if (!Inquiry.Good() || Inquiry.Transferred < 1) {
    return std::nullopt;
  }
  // The low five bits are the device type; the top three are the qualifier that LunMissing reads.
  uint8_t Type = Data[0] & 0x1F;
  char Code[8];
  std::snprintf(Code, sizeof(Code), "0x%02X", Type);
  for (const DEVICE_TYPE &Known : Types) {
    if (Known.Type == Type) {
      if (Known.Disk) {
        return std::nullopt;
      }
      return std::string(Known.Name) + " (SCSI device type " + Code + ")";
    }
  }
  // A type that is not in the table, such as 0x06, is reported by number and counts as not a disk.
  return std::string("SCSI device type ") + Code;
}

std::optional<std::string> LunMissing(ScsiDisk &Disk) {
  std::vector<uint8_t> Data(36, 0);
  SCSI_RESULT Inquiry = Disk.Command({0x12, 0, 0, 0, 36, 0}, Data.data(), 36, nullptr, 0);
  // INQUIRY can succeed even for an absent LUN: a first byte of 0x7F gives 0x7F >> 5 = 3.
  if (Inquiry.Good() && Inquiry.Transferred >= 1 && (Data[0] >> 5) == 3) {
    return "INQUIRY reports no logical unit there (peripheral qualifier 3)";
  }
  if (SenseIs(Inquiry, IllegalRequest, LogicalUnitNotSupported)) {
    return "INQUIRY: " + Inquiry.Describe();
  }
  // A target may answer INQUIRY and still reject other commands for this LUN. Any other failure
  // here, such as a unit that is not ready yet, does not count as a missing LUN.
  SCSI_RESULT Ready = Disk.TestUnitReady();
  if (SenseIs(Ready, IllegalRequest, LogicalUnitNotSupported)) {
    return "TEST UNIT READY: " + Ready.Describe();
  }
  return std::nullopt;
}

}  // namespace boot
