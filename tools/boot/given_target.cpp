#include "tools/boot/given_target.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace boot {

namespace {

sockaddr_in SocketAddress(const std::array<uint8_t, 4> &Address, uint16_t Port) {
  sockaddr_in Socket{};
  Socket.sin_family = AF_INET;
  Socket.sin_port = htons(Port);
  std::memcpy(&Socket.sin_addr, Address.data(), 4);
  return Socket;
}

// Closes the descriptor on every way out.
struct SOCKET {
  int Fd;
  explicit SOCKET(int Type) : Fd(socket(AF_INET, Type | SOCK_CLOEXEC, 0)) {}
  ~SOCKET() {
    if (Fd >= 0) {
      close(Fd);
    }
  }
};

// Sense key and additional sense code of a failed command, when it has them.
bool SenseIs(const SCSI_RESULT &Result, uint8_t Key, uint8_t Asc) {
  return Result.Sense.size() >= 14 && (Result.Sense[0] & 0x7F) >= 0x70 &&
         (Result.Sense[2] & 0x0F) == Key && Result.Sense[12] == Asc;
}

constexpr uint8_t IllegalRequest = 0x05;
constexpr uint8_t LogicalUnitNotSupported = 0x25;

}  // namespace

std::array<uint8_t, 4> SubnetMaskOf(const std::array<uint8_t, 4> &Address) {
  std::array<uint8_t, 4> Mask = {255, 255, 255, 255};
  ifaddrs *Interfaces = nullptr;
  if (getifaddrs(&Interfaces) != 0) {
    return Mask;
  }
  for (ifaddrs *I = Interfaces; I != nullptr; I = I->ifa_next) {
    if (I->ifa_addr == nullptr || I->ifa_netmask == nullptr || I->ifa_addr->sa_family != AF_INET ||
        std::memcmp(&reinterpret_cast<sockaddr_in *>(I->ifa_addr)->sin_addr, Address.data(), 4) !=
            0) {
      continue;
    }
    std::memcpy(Mask.data(), &reinterpret_cast<sockaddr_in *>(I->ifa_netmask)->sin_addr, 4);
    break;
  }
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
    Source.Address = *From;
  } else {
    // A connected datagram socket is given the source the kernel would route
    // from; nothing goes on the wire.
    SOCKET Probe(SOCK_DGRAM);
    sockaddr_in Remote = SocketAddress(Url.Address, Url.Port);
    sockaddr_in Local{};
    socklen_t Length = sizeof(Local);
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
  SOCKET Probe(SOCK_STREAM | SOCK_NONBLOCK);
  if (Probe.Fd < 0) {
    return std::string(std::strerror(errno));
  }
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
  if (poll(&Wait, 1, TimeoutMs) != 1) {
    return "no answer within " + std::to_string(TimeoutMs / 1000) + " s";
  }
  int Error = 0;
  socklen_t Length = sizeof(Error);
  (void)getsockopt(Probe.Fd, SOL_SOCKET, SO_ERROR, &Error, &Length);
  if (Error != 0) {
    return std::string(std::strerror(Error));
  }
  return std::nullopt;
}

std::optional<std::string> LunMissing(ScsiDisk &Disk) {
  std::vector<uint8_t> Data(36, 0);
  SCSI_RESULT Inquiry = Disk.Command({0x12, 0, 0, 0, 36, 0}, Data.data(), 36, nullptr, 0);
  if (Inquiry.Good() && Inquiry.Transferred >= 1 && (Data[0] >> 5) == 3) {
    return "INQUIRY reports no logical unit there (peripheral qualifier 3)";
  }
  if (SenseIs(Inquiry, IllegalRequest, LogicalUnitNotSupported)) {
    return "INQUIRY: " + Inquiry.Describe();
  }
  SCSI_RESULT Ready = Disk.TestUnitReady();
  if (SenseIs(Ready, IllegalRequest, LogicalUnitNotSupported)) {
    return "TEST UNIT READY: " + Ready.Describe();
  }
  return std::nullopt;
}

}  // namespace boot
