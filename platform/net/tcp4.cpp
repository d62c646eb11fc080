// TCP4 children over non-blocking Linux sockets.
//
// Work is split in two halves. The protocol calls check their arguments and queue
// tokens; pumping (when the platform is entered) moves bytes between the tokens and the
// sockets and marks tokens complete; delivering then sets each completed token's status
// and signals its event, raised to TPL_NOTIFY, after all bookkeeping is done, so that a
// notify function may call back into the instance (or destroy it). A transmit, or a
// receive whose data may already be there, is also tried once as it is queued (unless a
// fault knob holds the connection), and what that completes is delivered before the call
// returns.
#include "platform/net/tcp4.h"
#include "platform/guarded.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/names.h"
#include "platform/net/paths.h"
#include "platform/net/spin_window.h"

namespace platform {

namespace {

// A transmit or receive names some data, in fragments whose lengths add up to
// it, each with a buffer when it has a length.
bool FragmentsValid(UINT32 DataLength, UINT32 FragmentCount, const EFI_TCP4_FRAGMENT_DATA *Table) {
  if (DataLength == 0 || FragmentCount == 0) {
    return false;
  }
  UINT64 Total = 0;
  for (UINT32 Index = 0; Index < FragmentCount; Index++) {
    if (Table[Index].FragmentBuffer == nullptr && Table[Index].FragmentLength != 0) {
      return false;
    }
    Total += Table[Index].FragmentLength;
  }
  return Total == DataLength;
}

// The iovec list of one send or receive: on the stack for the usual few fragments.
class IO_VECTORS {
 public:
  void Add(void *Base, size_t Length) {
    if (Count_ < INLINE) {
      Inline_[Count_] = {Base, Length};
    } else {
      if (Count_ == INLINE) {
        Spill_.assign(Inline_, Inline_ + INLINE);
      }
      Spill_.push_back({Base, Length});
    }
    ++Count_;
  }
  iovec *Data() { return Count_ <= INLINE ? Inline_ : Spill_.data(); }
  size_t Size() const { return Count_; }
  bool Empty() const { return Count_ == 0; }

 private:
  static constexpr size_t INLINE = 8;
  iovec Inline_[INLINE];
  size_t Count_ = 0;
  std::vector<iovec> Spill_;
};

// How long a child's Poll waits on the sockets when nothing is ready yet.
constexpr int POLL_WAIT_MS = 1;
// How long a graceful close waits for the peer's FIN when the options give no limit.
constexpr UINT64 DEFAULT_FIN_TIMEOUT_NS = 2'000'000'000ULL;
constexpr UINT64 NS_PER_SECOND = 1'000'000'000ULL;

// The host's monotonic clock, whichever clock the firmware runs on: the spin
// window is about the host's time.
UINT64 HostNs() {
  return static_cast<UINT64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

UINT32 Ip4Value(const EFI_IPv4_ADDRESS &Address) {
  return (static_cast<UINT32>(Address.Addr[0]) << 24) |
         (static_cast<UINT32>(Address.Addr[1]) << 16) |
         (static_cast<UINT32>(Address.Addr[2]) << 8) | Address.Addr[3];
}

bool ContiguousMask(UINT32 Mask) {
  UINT32 Host = ~Mask;
  return (Host & (Host + 1)) == 0;
}

// Not 0, not broadcast, not class D or E.
bool HostAddress(UINT32 Address) {
  return Address != 0 && Address != 0xFFFFFFFF && (Address >> 28) < 0xE;
}

sockaddr_in SocketAddress(const EFI_IPv4_ADDRESS &Address, UINT16 Port) {
  sockaddr_in Result{};
  Result.sin_family = AF_INET;
  Result.sin_port = htons(Port);
  std::memcpy(&Result.sin_addr.s_addr, Address.Addr, 4);
  return Result;
}

// What a failed socket operation means to a TCP4 consumer.
EFI_STATUS StatusOfErrno(int Error) {
  switch (Error) {
    case ECONNREFUSED:
      return EFI_CONNECTION_REFUSED;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
      return EFI_CONNECTION_RESET;
    case ETIMEDOUT:
      return EFI_TIMEOUT;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return EFI_ICMP_ERROR;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
      return EFI_OUT_OF_RESOURCES;
    default:
      return EFI_DEVICE_ERROR;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------
struct Tcp4Service::State {
  Firmware &Fw;
  EFI_HANDLE Controller;
  Tcp4ServiceOptions Options;
  EFI_TCP4_SERVICE_BINDING_PROTOCOL Binding{};
  std::vector<std::unique_ptr<Tcp4Child>> Children;
  // Completed tokens waiting to be signalled, with their status.
  std::vector<std::pair<EFI_TCP4_COMPLETION_TOKEN *, EFI_STATUS>> Ready;
  Firmware::POLLER_ID Poller = 0;
  bool Pumping = false;
  // When a connection last moved or was given a token (HostNs). For a while after
  // it, on the real clock, the pump keeps trying its sockets without sleeping:
  // an answer taken without a sleep in poll() saves the switch out and back and
  // the wake-up, which cost more than its bytes, as firmware polls its network.
  // How long is the spin window's to say.
  UINT64 LastActivity = 0;
  SpinWindow Spinning;
  // The pump's lists of sockets to wait on, kept between pumps (a pump never nests).
  std::vector<pollfd> PollFds;
  std::vector<Tcp4Child::State *> PollOwners;
  // The first bytes each connection received, kept after its child is gone.
  std::vector<std::vector<UINT8>> Received;

  State(Firmware &F, EFI_HANDLE C, Tcp4ServiceOptions O)
      : Fw(F), Controller(C), Options(std::move(O)) {}

  bool Alive() const { return Firmware::Current() == &Fw; }
  Tcp4Child::State *Find(EFI_HANDLE Handle) const;
  // Caller: the address CreateChild was called from; the child's memory is that image's.
  EFI_STATUS CreateChild(EFI_HANDLE *ChildHandle, const void *Caller);
  EFI_STATUS DestroyChild(EFI_HANDLE ChildHandle);
  bool Pump(bool Wait, Tcp4Child::State *Caller);
  void Deliver();
};

struct Tcp4Child::State {
  Tcp4Service::State &Service;
  EFI_HANDLE Handle = nullptr;
  EFI_TCP4_PROTOCOL *Protocol = nullptr;     // pool, so that creating a child can fail
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;  // pool, installed once configured
  bool Configured = false;
  EFI_TCP4_CONFIG_DATA Config{};
  EFI_TCP4_OPTION Option{};
  EFI_IPv4_ADDRESS Station{};  // as configured, or the default address
  EFI_IPv4_ADDRESS Mask{};
  std::vector<EFI_IP4_ROUTE_TABLE> Routes;
  EFI_TCP4_CONNECTION_STATE Tcp = Tcp4StateClosed;

  int Fd = -1;
  bool ConnectIssued = false;    // connect() is in progress on Fd
  bool ConnectedAtOnce = false;  // connect() succeeded before it could be waited for
  bool PeerClosed = false;       // the peer's FIN has been read
  // A receive may find data without waiting: the last one filled all it was offered, or
  // nothing has been read yet. A short read, an empty one or a transmit (whose answer is
  // still on its way) clears it, and the pump then waits on the socket first.
  bool MayRead = true;
  bool ShutDown = false;  // our FIN is out
  // Why the last connection ended, when it was not our doing: later transmits and
  // receives report it instead of a plain EFI_ACCESS_DENIED.
  EFI_STATUS Failure = EFI_SUCCESS;
  UINT64 ConnectStart = 0;
  // This connection's entry in the service's Received.
  size_t Transcript = SIZE_MAX;
  UINT64 CloseStart = 0;

  struct TRANSMIT {
    EFI_TCP4_IO_TOKEN *Token;
    UINT64 Sent;
  };
  EFI_TCP4_CONNECTION_TOKEN *ConnectToken = nullptr;
  std::deque<TRANSMIT> Transmits;
  // Sent whole, waiting for the acknowledgement of every byte up to End (of BytesWritten).
  struct UNACKNOWLEDGED {
    EFI_TCP4_IO_TOKEN *Token;
    UINT64 End;
  };
  std::deque<UNACKNOWLEDGED> Unacknowledged;
  UINT64 BytesWritten = 0;
  Tcp4Child::TRANSMIT_COMPLETION Completion = Tcp4Child::TRANSMIT_COMPLETION::WhenTaken;
  std::deque<EFI_TCP4_IO_TOKEN *> Receives;
  EFI_TCP4_CLOSE_TOKEN *CloseToken = nullptr;
  bool CloseAborted = false;  // the close was a reset: it completes at the next poll

  std::deque<UINT32> Segments;
  bool Stalled = false;
  bool DropConnects = false;
  bool CancelRefused = false;
  Tcp4Stats Stats;

  explicit State(Tcp4Service::State &S) : Service(S) {}

  void Record(const UINT8 *Bytes, UINT32 Length) {
    if (Transcript >= Service.Received.size()) {
      return;  // no connection was made
    }
    std::vector<UINT8> &Kept = Service.Received[Transcript];
    size_t Take = std::min<size_t>(Length, Tcp4Service::ReceivedKept - Kept.size());
    Kept.insert(Kept.end(), Bytes, Bytes + Take);
  }

  Firmware &Fw() const { return Service.Fw; }
  UINT64 Now() const { return Service.Fw.Clock().Now(); }
  void Complete(EFI_TCP4_COMPLETION_TOKEN *Token, EFI_STATUS Status) {
    Service.Ready.emplace_back(Token, Status);
  }
  // A transmit or receive just queued may be tried at once, outside the pump, when no
  // knob holds the connection back and nothing is queued before it.
  bool CanTryNow() const {
    return !Service.Pumping && Fd >= 0 && !Stalled &&
           (Tcp == Tcp4StateEstablished || Tcp == Tcp4StateCloseWait);
  }
  bool HasTokens() const {
    return ConnectToken != nullptr || !Transmits.empty() || !Unacknowledged.empty() ||
           !Receives.empty() || CloseToken != nullptr;
  }

  // --- sockets ---
  EFI_STATUS OpenSocket();
  void CloseSocket(bool Reset);
  void AbortTokens(EFI_STATUS Status);
  void PeerReset(EFI_STATUS Status);
  short Interest() const;
  bool Advance();
  bool Progress(short Events);
  bool SendSome();
  bool ReceiveSome();
  void FinishClose();

  // --- the protocol ---
  EFI_STATUS GetModeData(EFI_TCP4_CONNECTION_STATE *Tcp4State, EFI_TCP4_CONFIG_DATA *ConfigData,
                         EFI_IP4_MODE_DATA *Ip4ModeData,
                         EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                         EFI_SIMPLE_NETWORK_MODE *SnpModeData);
  EFI_STATUS Configure(const EFI_TCP4_CONFIG_DATA *ConfigData);
  EFI_STATUS Reset();
  EFI_STATUS ChangeRoute(bool Delete, const EFI_IPv4_ADDRESS *Subnet, const EFI_IPv4_ADDRESS *Mask,
                         const EFI_IPv4_ADDRESS *Gateway);
  EFI_STATUS Connect(EFI_TCP4_CONNECTION_TOKEN *Token);
  EFI_STATUS Transmit(EFI_TCP4_IO_TOKEN *Token);
  EFI_STATUS Receive(EFI_TCP4_IO_TOKEN *Token);
  EFI_STATUS Close(EFI_TCP4_CLOSE_TOKEN *Token);
  EFI_STATUS Cancel(EFI_TCP4_COMPLETION_TOKEN *Token);
  EFI_STATUS InstallPath();
};

namespace {

std::map<const void *, Tcp4Child::State *> &ChildRegistry() {
  static std::map<const void *, Tcp4Child::State *> Registry;
  return Registry;
}

std::map<const void *, Tcp4Service::State *> &ServiceRegistry() {
  static std::map<const void *, Tcp4Service::State *> Registry;
  return Registry;
}

Tcp4Child::State *ChildOf(const EFI_TCP4_PROTOCOL *This) {
  auto Found = ChildRegistry().find(This);
  return Found == ChildRegistry().end() ? nullptr : Found->second;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sockets
// ---------------------------------------------------------------------------
EFI_STATUS Tcp4Child::State::OpenSocket() {
  int Socket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Socket < 0) {
    return StatusOfErrno(errno);
  }
  int On = 1;
  int Tos = Config.TypeOfService;
  int Ttl = Config.TimeToLive == 0 ? 64 : Config.TimeToLive;
  (void)setsockopt(Socket, IPPROTO_IP, IP_TOS, &Tos, sizeof(Tos));
  (void)setsockopt(Socket, IPPROTO_IP, IP_TTL, &Ttl, sizeof(Ttl));
  if (!Option.EnableNagle) {
    (void)setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, &On, sizeof(On));
  }
  if (Option.ReceiveBufferSize != 0) {
    int Size = static_cast<int>(std::min<UINT32>(Option.ReceiveBufferSize, 1U << 30));
    (void)setsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &Size, sizeof(Size));
  }
  if (Option.SendBufferSize != 0) {
    int Size = static_cast<int>(std::min<UINT32>(Option.SendBufferSize, 1U << 30));
    (void)setsockopt(Socket, SOL_SOCKET, SO_SNDBUF, &Size, sizeof(Size));
  }
  if (Option.KeepAliveProbes != 0) {
    int Probes = static_cast<int>(Option.KeepAliveProbes);
    (void)setsockopt(Socket, SOL_SOCKET, SO_KEEPALIVE, &On, sizeof(On));
    (void)setsockopt(Socket, IPPROTO_TCP, TCP_KEEPCNT, &Probes, sizeof(Probes));
    if (Option.KeepAliveTime != 0) {
      int Idle = static_cast<int>(Option.KeepAliveTime);
      (void)setsockopt(Socket, IPPROTO_TCP, TCP_KEEPIDLE, &Idle, sizeof(Idle));
    }
    if (Option.KeepAliveInterval != 0) {
      int Interval = static_cast<int>(Option.KeepAliveInterval);
      (void)setsockopt(Socket, IPPROTO_TCP, TCP_KEEPINTVL, &Interval, sizeof(Interval));
    }
  }
  if (!Option.EnablePathMtuDiscovery) {
    int Discover = IP_PMTUDISC_DONT;
    (void)setsockopt(Socket, IPPROTO_IP, IP_MTU_DISCOVER, &Discover, sizeof(Discover));
  }

  // A station address of this host is bound, so that the peer sees it; any other
  // is left to the kernel (only its port is kept).
  UINT16 Port = Config.AccessPoint.StationPort;
  sockaddr_in Local = SocketAddress(Station, Port);
  if (bind(Socket, reinterpret_cast<sockaddr *>(&Local), sizeof(Local)) != 0) {
    int Error = errno;
    if (Error == EADDRNOTAVAIL && Port != 0) {
      Local.sin_addr.s_addr = htonl(INADDR_ANY);
      Error = bind(Socket, reinterpret_cast<sockaddr *>(&Local), sizeof(Local)) == 0 ? 0 : errno;
    } else if (Error == EADDRNOTAVAIL) {
      Error = 0;
    }
    if (Error != 0) {
      close(Socket);
      return Error == EADDRINUSE || Error == EACCES ? EFI_ACCESS_DENIED : StatusOfErrno(Error);
    }
  }
  Fd = Socket;
  ConnectIssued = false;
  ConnectedAtOnce = false;
  PeerClosed = false;
  ShutDown = false;
  return EFI_SUCCESS;
}

void Tcp4Child::State::CloseSocket(bool Reset) {
  if (Fd < 0) {
    return;
  }
  if (Reset) {
    linger Linger{1, 0};
    (void)setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Linger, sizeof(Linger));
  }
  close(Fd);
  Fd = -1;
  ConnectIssued = false;
  ConnectedAtOnce = false;
  ShutDown = false;
}

// Every pending connect, transmit and receive token ends with Status.
void Tcp4Child::State::AbortTokens(EFI_STATUS Status) {
  if (ConnectToken != nullptr) {
    Complete(&ConnectToken->CompletionToken, Status);
    ConnectToken = nullptr;
  }
  for (const TRANSMIT &Pending : Transmits) {
    Complete(&Pending.Token->CompletionToken, Status);
  }
  Transmits.clear();
  for (const UNACKNOWLEDGED &Pending : Unacknowledged) {
    Complete(&Pending.Token->CompletionToken, Status);
  }
  Unacknowledged.clear();
  for (EFI_TCP4_IO_TOKEN *Pending : Receives) {
    Complete(&Pending->CompletionToken, Status);
  }
  Receives.clear();
}

// The connection is gone under us (reset by the peer, or a send that failed).
void Tcp4Child::State::PeerReset(EFI_STATUS Status) {
  CloseSocket(false);
  Failure = Status;
  AbortTokens(Status);
  if (CloseToken != nullptr) {
    Complete(&CloseToken->CompletionToken, EFI_SUCCESS);
    CloseToken = nullptr;
    CloseAborted = false;
  }
  Tcp = Tcp4StateClosed;
  PeerClosed = false;
}

short Tcp4Child::State::Interest() const {
  if (Fd < 0) {
    return 0;
  }
  if (Tcp == Tcp4StateSynSent) {
    return ConnectIssued ? POLLOUT : 0;
  }
  if (Stalled) {
    return 0;
  }
  short Events = 0;
  if (!Transmits.empty()) {
    Events |= POLLOUT;
  }
  if (!PeerClosed && (!Receives.empty() || (CloseToken != nullptr && ShutDown))) {
    Events |= POLLIN;
  }
  return Events;
}

void Tcp4Child::State::FinishClose() {
  CloseSocket(false);
  AbortTokens(EFI_CONNECTION_FIN);
  Complete(&CloseToken->CompletionToken, EFI_SUCCESS);
  CloseToken = nullptr;
  CloseAborted = false;
  Tcp = Tcp4StateClosed;
  PeerClosed = false;
}

// Whatever moves on without the socket: time limits and the steps of a graceful close.
// The clock is read only for a limit that may have run out: the pump calls this on
// every entry into the platform, and most find an established connection.
bool Tcp4Child::State::Advance() {
  if (!Unacknowledged.empty() && Fd >= 0 &&
      Completion == Tcp4Child::TRANSMIT_COMPLETION::OnAcknowledgement) {
    // What the kernel still holds of what was written has not been acknowledged.
    int Held = 0;
    if (ioctl(Fd, SIOCOUTQ, &Held) == 0 && Held >= 0) {
      UINT64 Acknowledged = BytesWritten - std::min<UINT64>(BytesWritten, Held);
      bool Moved = false;
      while (!Unacknowledged.empty() && Unacknowledged.front().End <= Acknowledged) {
        Complete(&Unacknowledged.front().Token->CompletionToken, EFI_SUCCESS);
        Unacknowledged.pop_front();
        Moved = true;
      }
      if (Moved) {
        return true;
      }
    }
  }
  if (Tcp == Tcp4StateSynSent && ConnectToken != nullptr) {
    if (ConnectedAtOnce) {
      ConnectedAtOnce = false;
      Tcp = Tcp4StateEstablished;
      Complete(&ConnectToken->CompletionToken, EFI_SUCCESS);
      ConnectToken = nullptr;
      return true;
    }
    if (Option.ConnectionTimeout != 0 &&
        Now() - ConnectStart >= Option.ConnectionTimeout * NS_PER_SECOND) {
      CloseSocket(true);
      Tcp = Tcp4StateClosed;
      Complete(&ConnectToken->CompletionToken, EFI_TIMEOUT);
      ConnectToken = nullptr;
      return true;
    }
  }
  if (CloseToken == nullptr) {
    return false;
  }
  if (CloseAborted) {
    Complete(&CloseToken->CompletionToken, EFI_SUCCESS);
    CloseToken = nullptr;
    CloseAborted = false;
    return true;
  }
  if (!ShutDown && Transmits.empty() && Fd >= 0) {
    (void)shutdown(Fd, SHUT_WR);
    ShutDown = true;
    Tcp = Tcp == Tcp4StateLastAck ? Tcp4StateLastAck : Tcp4StateFinWait2;
  }
  if (ShutDown && PeerClosed) {
    FinishClose();
    return true;
  }
  UINT64 Limit =
      Option.FinTimeout != 0 ? Option.FinTimeout * NS_PER_SECOND : DEFAULT_FIN_TIMEOUT_NS;
  if (Now() - CloseStart >= Limit) {
    // The peer never closed its side: give up on it.
    CloseSocket(true);
    AbortTokens(EFI_ABORTED);
    Complete(&CloseToken->CompletionToken, EFI_SUCCESS);
    CloseToken = nullptr;
    CloseAborted = false;
    Tcp = Tcp4StateClosed;
    PeerClosed = false;
    return true;
  }
  return false;
}

bool Tcp4Child::State::SendSome() {
  bool Moved = false;
  while (!Transmits.empty()) {
    TRANSMIT &Front = Transmits.front();
    EFI_TCP4_TRANSMIT_DATA *Data = Front.Token->Packet.TxData;
    IO_VECTORS Vector;
    UINT64 Skip = Front.Sent;
    for (UINT32 Index = 0; Index < Data->FragmentCount; Index++) {
      const EFI_TCP4_FRAGMENT_DATA &Fragment = Data->FragmentTable[Index];
      if (Skip >= Fragment.FragmentLength) {
        Skip -= Fragment.FragmentLength;
        continue;
      }
      Vector.Add(static_cast<UINT8 *>(Fragment.FragmentBuffer) + Skip,
                 Fragment.FragmentLength - Skip);
      Skip = 0;
    }
    ssize_t Count = 0;
    if (!Vector.Empty()) {
      msghdr Message{};
      Message.msg_iov = Vector.Data();
      Message.msg_iovlen = Vector.Size();
      Count = sendmsg(Fd, &Message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (Count < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          return Moved;
        }
        PeerReset(StatusOfErrno(errno));
        return true;
      }
    }
    Front.Sent += static_cast<UINT64>(Count);
    BytesWritten += static_cast<UINT64>(Count);
    Moved = true;
    if (Front.Sent < Data->DataLength) {
      return Moved;
    }
    if (Completion == Tcp4Child::TRANSMIT_COMPLETION::WhenTaken) {
      Complete(&Front.Token->CompletionToken, EFI_SUCCESS);
    } else {
      Unacknowledged.push_back({Front.Token, BytesWritten});
    }
    Transmits.pop_front();
  }
  return Moved;
}

bool Tcp4Child::State::ReceiveSome() {
  bool Moved = false;
  while (!Receives.empty() || (CloseToken != nullptr && ShutDown && !PeerClosed)) {
    if (Receives.empty()) {
      // Closing: what still arrives has nobody to go to.
      UINT8 Scratch[4096];
      ssize_t Count = recv(Fd, Scratch, sizeof(Scratch), MSG_DONTWAIT);
      if (Count > 0) {
        Moved = true;
        continue;
      }
      if (Count == 0) {
        PeerClosed = true;
        return true;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        MayRead = false;
        return Moved;
      }
      PeerReset(StatusOfErrno(errno));
      return true;
    }
    EFI_TCP4_IO_TOKEN *Token = Receives.front();
    EFI_TCP4_RECEIVE_DATA *Data = Token->Packet.RxData;
    UINT32 Limit = Data->DataLength;
    if (!Segments.empty() && Segments.front() < Limit) {
      Limit = Segments.front();
    }
    IO_VECTORS Vector;
    UINT32 Room = Limit;
    for (UINT32 Index = 0; Index < Data->FragmentCount && Room != 0; Index++) {
      EFI_TCP4_FRAGMENT_DATA &Fragment = Data->FragmentTable[Index];
      UINT32 Take = std::min(Room, Fragment.FragmentLength);
      Vector.Add(Fragment.FragmentBuffer, Take);
      Room -= Take;
    }
    msghdr Message{};
    Message.msg_iov = Vector.Data();
    Message.msg_iovlen = Vector.Size();
    ssize_t Count = recvmsg(Fd, &Message, MSG_DONTWAIT);
    if (Count > 0) {
      MayRead = static_cast<UINT32>(Count) == Limit;
      UINT32 Left = static_cast<UINT32>(Count);
      Data->DataLength = Left;
      Data->UrgentFlag = FALSE;
      for (UINT32 Index = 0; Index < Data->FragmentCount; Index++) {
        EFI_TCP4_FRAGMENT_DATA &Fragment = Data->FragmentTable[Index];
        Fragment.FragmentLength = std::min(Left, Fragment.FragmentLength);
        Left -= Fragment.FragmentLength;
        Record(static_cast<const UINT8 *>(Fragment.FragmentBuffer), Fragment.FragmentLength);
      }
      if (!Segments.empty()) {
        Segments.front() -= std::min<UINT32>(Segments.front(), static_cast<UINT32>(Count));
        if (Segments.front() == 0) {
          Segments.pop_front();
        }
      }
      Complete(&Token->CompletionToken, EFI_SUCCESS);
      Receives.pop_front();
      Moved = true;
      continue;
    }
    if (Count == 0) {
      // The peer's FIN: nothing more will come.
      PeerClosed = true;
      for (EFI_TCP4_IO_TOKEN *Pending : Receives) {
        Complete(&Pending->CompletionToken, EFI_CONNECTION_FIN);
      }
      Receives.clear();
      if (Tcp == Tcp4StateEstablished) {
        Tcp = Tcp4StateCloseWait;
      }
      return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      MayRead = false;
      return Moved;
    }
    PeerReset(StatusOfErrno(errno));
    return true;
  }
  return Moved;
}

bool Tcp4Child::State::Progress(short Events) {
  if (Tcp == Tcp4StateSynSent) {
    if (!ConnectIssued || (Events & (POLLOUT | POLLERR | POLLHUP)) == 0) {
      return false;
    }
    int Error = 0;
    socklen_t Length = sizeof(Error);
    if (getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0) {
      Error = errno;
    }
    ConnectIssued = false;
    if (Error == 0) {
      Tcp = Tcp4StateEstablished;
      Complete(&ConnectToken->CompletionToken, EFI_SUCCESS);
    } else {
      CloseSocket(false);
      Tcp = Tcp4StateClosed;
      Complete(&ConnectToken->CompletionToken, StatusOfErrno(Error));
    }
    ConnectToken = nullptr;
    return true;
  }
  bool Moved = false;
  if (Fd >= 0 && !Transmits.empty() && (Events & (POLLOUT | POLLERR | POLLHUP)) != 0) {
    Moved |= SendSome();
  }
  if (Fd >= 0 && (Events & (POLLIN | POLLERR | POLLHUP)) != 0) {
    MayRead = true;
    Moved |= ReceiveSome();
  }
  return Moved;
}

// ---------------------------------------------------------------------------
// The service: pumping and delivering
// ---------------------------------------------------------------------------
Tcp4Child::State *Tcp4Service::State::Find(EFI_HANDLE Handle) const {
  for (const auto &Child : Children) {
    if (Child->Internal().Handle == Handle) {
      return &Child->Internal();
    }
  }
  return nullptr;
}

bool Tcp4Service::State::Pump(bool Wait, Tcp4Child::State *Caller) {
  if (Pumping) {
    return false;
  }
  Pumping = true;
  bool Moved = false;
  for (const auto &Child : Children) {
    Moved |= Child->Internal().Advance();
  }
  // Within the spin window every receive is tried at once (a non-blocking recv
  // answers whether data is there, with one call instead of a poll and a recv);
  // outside it only one that may find data is, before any wait on the socket.
  bool Timed = Wait && Fw.Clock().IsReal();
  UINT64 Start = Timed ? HostNs() : 0;
  bool Spin = Timed && Start - LastActivity < Spinning.Window();
  std::vector<pollfd> &Fds = PollFds;
  std::vector<Tcp4Child::State *> &Owners = PollOwners;
  Fds.clear();
  Owners.clear();
  for (const auto &Child : Children) {
    Tcp4Child::State &C = Child->Internal();
    bool Tried = false;
    if ((C.MayRead || Spin) && C.Tcp != Tcp4StateSynSent && (C.Interest() & POLLIN) != 0) {
      Moved |= C.ReceiveSome();
      Tried = true;
    }
    // What was just tried is not polled for again while spinning.
    short Events = C.Interest() & (Spin && Tried ? ~POLLIN : ~0);
    if (Events != 0) {
      Fds.push_back({C.Fd, Events, 0});
      Owners.push_back(&C);
    }
  }
  int Timeout = Wait && !Moved && Ready.empty() && !Fds.empty() && !Spin ? POLL_WAIT_MS : 0;
  if (Wait && Fds.empty() && !Moved && Ready.empty() && !Spin && Fw.Clock().IsReal() &&
      Caller != nullptr && Caller->HasTokens()) {
    // Nothing to wait on but time (a connect that goes nowhere, a stall): let it pass
    // instead of spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(POLL_WAIT_MS));
  }
  if (!Fds.empty() && poll(Fds.data(), Fds.size(), Timeout) > 0) {
    for (size_t Index = 0; Index < Fds.size(); Index++) {
      if (Fds[Index].revents != 0) {
        Moved |= Owners[Index]->Progress(Fds[Index].revents);
      }
    }
  }
  for (const auto &Child : Children) {
    Moved |= Child->Internal().Advance();
  }
  if (Timed) {
    UINT64 End = HostNs();
    if (Moved) {
      Spinning.Moved(End - LastActivity);
    } else {
      Spinning.Idle(Start, End, !Spin);
    }
  }
  if (Moved) {
    LastActivity = HostNs();
  }
  Pumping = false;
  return Moved;
}

void Tcp4Service::State::Deliver() {
  if (Ready.empty()) {
    return;
  }
  std::vector<std::pair<EFI_TCP4_COMPLETION_TOKEN *, EFI_STATUS>> Batch;
  Batch.swap(Ready);
  // Completions happen at TPL_NOTIFY; from above it (a poll while the caller holds a
  // higher TPL) the events are still signalled, and their notify functions wait until
  // the TPL drops, so code above TPL_NOTIFY is never interrupted by the network.
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  bool Raise = Fw.CurrentTpl() < TPL_NOTIFY;
  EFI_TPL Old = Raise ? Bs->RaiseTPL(TPL_NOTIFY) : 0;
  for (auto &[Token, Status] : Batch) {
    Token->Status = Status;
    if (Bs->SignalEvent(Token->Event) != EFI_SUCCESS) {
      Fw.RecordFault("TCP4: the event of a pending token was closed before it completed");
    }
  }
  if (Raise) {
    // Notify functions run here; they may call back into the children or destroy them.
    Bs->RestoreTPL(Old);
  }
  if (Ready.empty()) {
    Batch.clear();
    Ready.swap(Batch);  // its room serves the next completions
  }
}

// ---------------------------------------------------------------------------
// The protocol
// ---------------------------------------------------------------------------
EFI_STATUS Tcp4Child::State::GetModeData(EFI_TCP4_CONNECTION_STATE *Tcp4State,
                                         EFI_TCP4_CONFIG_DATA *ConfigData,
                                         EFI_IP4_MODE_DATA *Ip4ModeData,
                                         EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                         EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  EFI_SIMPLE_NETWORK_MODE Snp{};
  if (Service.Options.SnpMode) {
    Snp = Service.Options.SnpMode();
  } else {
    Snp.MaxPacketSize = 1500;
    Snp.HwAddressSize = 6;
  }
  if (Tcp4State != nullptr) {
    *Tcp4State = Tcp;
  }
  if (ConfigData != nullptr && Configured) {
    EFI_TCP4_OPTION *Options = ConfigData->ControlOption;
    *ConfigData = Config;
    ConfigData->ControlOption = Options;
    if (Options != nullptr) {
      *Options = Option;
    }
  }
  if (Ip4ModeData != nullptr) {
    *Ip4ModeData = {};
    Ip4ModeData->IsStarted = Configured;
    Ip4ModeData->MaxPacketSize = Snp.MaxPacketSize > 20 ? Snp.MaxPacketSize - 20 : 0;
    EFI_IP4_CONFIG_DATA &Ip = Ip4ModeData->ConfigData;
    Ip.DefaultProtocol = 6;
    Ip.AcceptIcmpErrors = TRUE;
    Ip.UseDefaultAddress = Config.AccessPoint.UseDefaultAddress;
    Ip.StationAddress = Station;
    Ip.SubnetMask = Mask;
    Ip.TypeOfService = Config.TypeOfService;
    Ip.TimeToLive = Config.TimeToLive;
    Ip.DoNotFragment = Option.EnablePathMtuDiscovery;
    Ip4ModeData->IsConfigured = Configured;
    if (Configured && !Routes.empty()) {
      void *Table = nullptr;
      EFI_STATUS Status = Fw().Memory().AllocatePool(
          EfiBootServicesData, Routes.size() * sizeof(Routes[0]), &Table, Fw().CurrentImage());
      if (Status != EFI_SUCCESS) {
        return Status;
      }
      std::memcpy(Table, Routes.data(), Routes.size() * sizeof(Routes[0]));
      Ip4ModeData->RouteCount = static_cast<UINT32>(Routes.size());
      Ip4ModeData->RouteTable = static_cast<EFI_IP4_ROUTE_TABLE *>(Table);
    }
  }
  if (MnpConfigData != nullptr) {
    *MnpConfigData = {};
    MnpConfigData->ProtocolTypeFilter = 0x0800;
    MnpConfigData->EnableUnicastReceive = TRUE;
    MnpConfigData->EnableBroadcastReceive = TRUE;
  }
  if (SnpModeData != nullptr) {
    *SnpModeData = Snp;
  }
  return Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS Tcp4Child::State::InstallPath() {
  netpath::PATH Bytes = netpath::WithoutEnd(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
      Fw().Protocol(Service.Controller, EFI_DEVICE_PATH_PROTOCOL_GUID)));
  IPv4_DEVICE_PATH Node{};
  Node.LocalIpAddress = Station;
  Node.RemoteIpAddress = Config.AccessPoint.RemoteAddress;
  Node.LocalPort = Config.AccessPoint.StationPort;
  Node.RemotePort = Config.AccessPoint.RemotePort;
  Node.Protocol = 6;
  Node.StaticIpAddress = Config.AccessPoint.UseDefaultAddress ? FALSE : TRUE;
  Node.SubnetMask = Mask;
  netpath::AppendNode(Bytes, MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Node);
  netpath::AppendEnd(Bytes);

  void *Memory = nullptr;
  EFI_STATUS Status =
      Fw().Memory().AllocatePool(EfiBootServicesData, Bytes.size(), &Memory, nullptr);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  std::memcpy(Memory, Bytes.data(), Bytes.size());
  auto *NewPath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Memory);
  if (Path == nullptr) {
    Status = Fw().InstallProtocol(&Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, NewPath);
  } else {
    Status = Fw().BootServices()->ReinstallProtocolInterface(Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                             Path, NewPath);
  }
  if (Status != EFI_SUCCESS) {
    (void)Fw().Memory().FreePool(NewPath);
    return Status;
  }
  if (Path != nullptr) {
    (void)Fw().Memory().FreePool(Path);
  }
  Path = NewPath;
  return EFI_SUCCESS;
}

// Back to unconfigured: the connection is reset and every token is aborted.
EFI_STATUS Tcp4Child::State::Reset() {
  if (!Configured) {
    return EFI_SUCCESS;
  }
  CloseSocket(true);
  AbortTokens(EFI_ABORTED);
  if (CloseToken != nullptr) {
    Complete(&CloseToken->CompletionToken, EFI_ABORTED);
    CloseToken = nullptr;
    CloseAborted = false;
  }
  Configured = false;
  Routes.clear();
  Tcp = Tcp4StateClosed;
  PeerClosed = false;
  Failure = EFI_SUCCESS;
  return EFI_SUCCESS;
}

EFI_STATUS Tcp4Child::State::Configure(const EFI_TCP4_CONFIG_DATA *ConfigData) {
  if (ConfigData == nullptr) {
    return Reset();
  }
  if (Configured) {
    return EFI_ACCESS_DENIED;
  }
  const EFI_TCP4_ACCESS_POINT &Point = ConfigData->AccessPoint;
  EFI_IPv4_ADDRESS NewStation = Point.StationAddress;
  EFI_IPv4_ADDRESS NewMask = Point.SubnetMask;
  if (Point.UseDefaultAddress) {
    if (!Service.Options.DefaultAddress) {
      return EFI_NO_MAPPING;
    }
    NewStation = *Service.Options.DefaultAddress;
    NewMask = Service.Options.DefaultSubnetMask;
  } else if (!HostAddress(Ip4Value(NewStation)) || !ContiguousMask(Ip4Value(NewMask))) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Point.ActiveFlag) {
    return EFI_UNSUPPORTED;  // passive opens are not modelled
  }
  if (!HostAddress(Ip4Value(Point.RemoteAddress)) || Point.RemotePort == 0) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_TCP4_CONFIG_DATA OldConfig = Config;
  EFI_TCP4_OPTION OldOption = Option;
  EFI_IPv4_ADDRESS OldStation = Station, OldMask = Mask;
  Config = *ConfigData;
  Config.ControlOption = nullptr;
  Option = ConfigData->ControlOption != nullptr ? *ConfigData->ControlOption : EFI_TCP4_OPTION{};
  Station = NewStation;
  Mask = NewMask;
  EFI_STATUS Status = OpenSocket();
  if (Status == EFI_SUCCESS) {
    Status = InstallPath();
    if (Status != EFI_SUCCESS) {
      CloseSocket(false);
    }
  }
  if (Status != EFI_SUCCESS) {
    Config = OldConfig;
    Option = OldOption;
    Station = OldStation;
    Mask = OldMask;
    return Status;
  }
  Configured = true;
  Tcp = Tcp4StateClosed;
  Routes.clear();
  return EFI_SUCCESS;
}

EFI_STATUS Tcp4Child::State::ChangeRoute(bool Delete, const EFI_IPv4_ADDRESS *Subnet,
                                         const EFI_IPv4_ADDRESS *RouteMask,
                                         const EFI_IPv4_ADDRESS *Gateway) {
  if (!Configured) {
    return EFI_NOT_STARTED;
  }
  if (Subnet == nullptr || RouteMask == nullptr || Gateway == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Net = Ip4Value(*Subnet), NetMask = Ip4Value(*RouteMask), Next = Ip4Value(*Gateway);
  if (!ContiguousMask(NetMask) || (Net & ~NetMask) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // A gateway is reached directly: it must be on the station's own subnet.
  UINT32 Own = Ip4Value(Mask);
  if (Next != 0 && (!HostAddress(Next) || (Next & Own) != (Ip4Value(Station) & Own))) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto It = Routes.begin(); It != Routes.end(); ++It) {
    bool SameNet = Ip4Value(It->SubnetAddress) == Net && Ip4Value(It->SubnetMask) == NetMask;
    if (Delete && SameNet && Ip4Value(It->GatewayAddress) == Next) {
      Routes.erase(It);
      return EFI_SUCCESS;
    }
    if (!Delete && SameNet) {
      return EFI_ACCESS_DENIED;
    }
  }
  if (Delete) {
    return EFI_NOT_FOUND;
  }
  Routes.push_back({*Subnet, *RouteMask, *Gateway});
  return EFI_SUCCESS;
}

EFI_STATUS Tcp4Child::State::Connect(EFI_TCP4_CONNECTION_TOKEN *Token) {
  if (Token == nullptr || Token->CompletionToken.Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Configured) {
    return EFI_NOT_STARTED;
  }
  if (Tcp != Tcp4StateClosed || ConnectToken != nullptr || CloseToken != nullptr) {
    return EFI_ACCESS_DENIED;
  }
  if (Fd < 0) {
    EFI_STATUS Status = OpenSocket();
    if (Status != EFI_SUCCESS) {
      return Status;
    }
  }
  Stats.Connects++;
  Failure = EFI_SUCCESS;
  Transcript = Service.Received.size();
  Service.Received.emplace_back();
  ConnectToken = Token;
  Tcp = Tcp4StateSynSent;
  ConnectStart = Now();
  PeerClosed = false;
  if (DropConnects) {
    return EFI_SUCCESS;
  }
  sockaddr_in Remote =
      SocketAddress(Config.AccessPoint.RemoteAddress, Config.AccessPoint.RemotePort);
  if (connect(Fd, reinterpret_cast<sockaddr *>(&Remote), sizeof(Remote)) == 0) {
    ConnectedAtOnce = true;
  } else if (errno == EINPROGRESS || errno == EINTR) {
    ConnectIssued = true;
  } else {
    // Refused at once (or no route): the token still completes from a poll.
    EFI_STATUS Status = StatusOfErrno(errno);
    CloseSocket(false);
    Tcp = Tcp4StateClosed;
    Complete(&Token->CompletionToken, Status);
    ConnectToken = nullptr;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Tcp4Child::State::Transmit(EFI_TCP4_IO_TOKEN *Token) {
  if (Token == nullptr || Token->CompletionToken.Event == nullptr ||
      Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_TCP4_TRANSMIT_DATA *Data = Token->Packet.TxData;
  if (!FragmentsValid(Data->DataLength, Data->FragmentCount, Data->FragmentTable)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Configured) {
    return EFI_NOT_STARTED;
  }
  if (CloseToken != nullptr) {
    return EFI_ACCESS_DENIED;
  }
  if (Tcp == Tcp4StateClosed) {
    return Failure != EFI_SUCCESS ? Failure : EFI_ACCESS_DENIED;
  }
  for (const TRANSMIT &Pending : Transmits) {
    if (Pending.Token->CompletionToken.Event == Token->CompletionToken.Event) {
      return EFI_ACCESS_DENIED;
    }
  }
  for (const UNACKNOWLEDGED &Pending : Unacknowledged) {
    if (Pending.Token->CompletionToken.Event == Token->CompletionToken.Event) {
      return EFI_ACCESS_DENIED;
    }
  }
  Stats.Transmits++;
  Stats.LastTransmitFragments = Data->FragmentCount;
  Transmits.push_back({Token, 0});
  MayRead = false;  // what answers this is not here yet
  Service.LastActivity = HostNs();
  if (Transmits.size() == 1 && CanTryNow()) {
    (void)SendSome();
  }
  return EFI_SUCCESS;
}

EFI_STATUS Tcp4Child::State::Receive(EFI_TCP4_IO_TOKEN *Token) {
  if (Token == nullptr || Token->CompletionToken.Event == nullptr ||
      Token->Packet.RxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_TCP4_RECEIVE_DATA *Data = Token->Packet.RxData;
  if (!FragmentsValid(Data->DataLength, Data->FragmentCount, Data->FragmentTable)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Configured) {
    return EFI_NOT_STARTED;
  }
  if (CloseToken != nullptr) {
    return EFI_ACCESS_DENIED;
  }
  if (PeerClosed) {
    return EFI_CONNECTION_FIN;
  }
  if (Tcp == Tcp4StateClosed) {
    return Failure != EFI_SUCCESS ? Failure : EFI_ACCESS_DENIED;
  }
  for (EFI_TCP4_IO_TOKEN *Pending : Receives) {
    if (Pending->CompletionToken.Event == Token->CompletionToken.Event) {
      return EFI_ACCESS_DENIED;
    }
  }
  Stats.Receives++;
  Stats.LastReceiveLength = Data->DataLength;
  Receives.push_back(Token);
  Service.LastActivity = HostNs();
  if (Receives.size() == 1 && MayRead && !PeerClosed && CanTryNow()) {
    (void)ReceiveSome();
  }
  return EFI_SUCCESS;
}

EFI_STATUS Tcp4Child::State::Close(EFI_TCP4_CLOSE_TOKEN *Token) {
  if (Token == nullptr || Token->CompletionToken.Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Configured) {
    return EFI_NOT_STARTED;
  }
  if (CloseToken != nullptr) {
    return EFI_ACCESS_DENIED;
  }
  Stats.Closes++;
  CloseToken = Token;
  if (Token->AbortOnClose || Fd < 0 || Tcp == Tcp4StateClosed || Tcp == Tcp4StateSynSent) {
    CloseSocket(true);
    AbortTokens(EFI_ABORTED);
    Tcp = Tcp4StateClosed;
    PeerClosed = false;
    CloseAborted = true;
    return EFI_SUCCESS;
  }
  CloseStart = Now();
  Tcp = Tcp == Tcp4StateCloseWait ? Tcp4StateLastAck : Tcp4StateFinWait1;
  return EFI_SUCCESS;
}

EFI_STATUS Tcp4Child::State::Cancel(EFI_TCP4_COMPLETION_TOKEN *Token) {
  if (!Configured) {
    return EFI_NOT_STARTED;
  }
  Stats.Cancels++;
  if (CancelRefused) {
    return EFI_UNSUPPORTED;
  }
  bool CancelConnect =
      ConnectToken != nullptr && (Token == nullptr || Token == &ConnectToken->CompletionToken);
  bool Found = CancelConnect;
  if (CancelConnect) {
    CloseSocket(true);
    Tcp = Tcp4StateClosed;
    Complete(&ConnectToken->CompletionToken, EFI_ABORTED);
    ConnectToken = nullptr;
  }
  for (auto It = Transmits.begin(); It != Transmits.end();) {
    if (Token == nullptr || Token == &It->Token->CompletionToken) {
      Complete(&It->Token->CompletionToken, EFI_ABORTED);
      It = Transmits.erase(It);
      Found = true;
    } else {
      ++It;
    }
  }
  for (auto It = Unacknowledged.begin(); It != Unacknowledged.end();) {
    if (Token == nullptr || Token == &It->Token->CompletionToken) {
      Complete(&It->Token->CompletionToken, EFI_ABORTED);
      It = Unacknowledged.erase(It);
      Found = true;
    } else {
      ++It;
    }
  }
  for (auto It = Receives.begin(); It != Receives.end();) {
    if (Token == nullptr || Token == &(*It)->CompletionToken) {
      Complete(&(*It)->CompletionToken, EFI_ABORTED);
      It = Receives.erase(It);
      Found = true;
    } else {
      ++It;
    }
  }
  return Found || Token == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// The protocol's entries
// ---------------------------------------------------------------------------
namespace {

// An exit-boot-services notification may reset an instance (Configure with nothing),
// close, cancel and look; whatever else it asks waits for a network that may be gone,
// on timers that are stopped, or takes or gives back memory.
void NotWhileBootServicesEnd(const char *Call) {
  Firmware *Fw = Firmware::Current();
  if (Fw != nullptr && Fw->InExitBootServicesNotification()) {
    Fw->RecordFault(std::string("TCP4 ") + Call +
                    " in an exit-boot-services notification: the network may be gone and "
                    "timers are stopped");
  }
}

EFI_STATUS EFIAPI Tcp4GetModeData(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CONNECTION_STATE *Tcp4State,
                                  EFI_TCP4_CONFIG_DATA *Tcp4ConfigData,
                                  EFI_IP4_MODE_DATA *Ip4ModeData,
                                  EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                  EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  return Guarded("TCP4 GetModeData", [&] {
    Tcp4Child::State *Child = ChildOf(This);
    return Child == nullptr ? EFI_INVALID_PARAMETER
                            : Child->GetModeData(Tcp4State, Tcp4ConfigData, Ip4ModeData,
                                                 MnpConfigData, SnpModeData);
  });
}

EFI_STATUS EFIAPI Tcp4Configure(EFI_TCP4_PROTOCOL *This, const EFI_TCP4_CONFIG_DATA *ConfigData) {
  return Guarded("TCP4 Configure", [&] {
    if (ConfigData != nullptr) {
      NotWhileBootServicesEnd("Configure");
    }
    Tcp4Child::State *Child = ChildOf(This);
    if (Child == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Tcp4Service::State &Service = Child->Service;
    EFI_STATUS Status = Child->Configure(ConfigData);
    // A reset signals the aborted tokens before it returns.
    Service.Deliver();
    return Status;
  });
}

EFI_STATUS EFIAPI Tcp4Routes(EFI_TCP4_PROTOCOL *This, BOOLEAN DeleteRoute,
                             const EFI_IPv4_ADDRESS *SubnetAddress,
                             const EFI_IPv4_ADDRESS *SubnetMask,
                             const EFI_IPv4_ADDRESS *GatewayAddress) {
  return Guarded("TCP4 Routes", [&] {
    NotWhileBootServicesEnd("Routes");
    Tcp4Child::State *Child = ChildOf(This);
    return Child == nullptr
               ? EFI_INVALID_PARAMETER
               : Child->ChangeRoute(DeleteRoute != 0, SubnetAddress, SubnetMask, GatewayAddress);
  });
}

EFI_STATUS EFIAPI Tcp4Connect(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CONNECTION_TOKEN *Token) {
  return Guarded("TCP4 Connect", [&] {
    NotWhileBootServicesEnd("Connect");
    Tcp4Child::State *Child = ChildOf(This);
    return Child == nullptr ? EFI_INVALID_PARAMETER : Child->Connect(Token);
  });
}

EFI_STATUS EFIAPI Tcp4Accept(EFI_TCP4_PROTOCOL *This, EFI_TCP4_LISTEN_TOKEN *Token) {
  return Guarded("TCP4 Accept", [&] {
    Tcp4Child::State *Child = ChildOf(This);
    if (Child == nullptr || Token == nullptr || Token->CompletionToken.Event == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Every configured instance is active.
    return Child->Configured ? EFI_ACCESS_DENIED : EFI_NOT_STARTED;
  });
}

EFI_STATUS EFIAPI Tcp4Transmit(EFI_TCP4_PROTOCOL *This, EFI_TCP4_IO_TOKEN *Token) {
  return Guarded("TCP4 Transmit", [&] {
    NotWhileBootServicesEnd("Transmit");
    Tcp4Child::State *Child = ChildOf(This);
    if (Child == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Tcp4Service::State &Service = Child->Service;
    EFI_STATUS Status = Child->Transmit(Token);
    // What went out at once is signalled before Transmit returns, as a poll would.
    Service.Deliver();
    return Status;
  });
}

EFI_STATUS EFIAPI Tcp4Receive(EFI_TCP4_PROTOCOL *This, EFI_TCP4_IO_TOKEN *Token) {
  return Guarded("TCP4 Receive", [&] {
    NotWhileBootServicesEnd("Receive");
    Tcp4Child::State *Child = ChildOf(This);
    if (Child == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Tcp4Service::State &Service = Child->Service;
    EFI_STATUS Status = Child->Receive(Token);
    // Data that was already there is signalled before Receive returns, as a poll would.
    Service.Deliver();
    return Status;
  });
}

EFI_STATUS EFIAPI Tcp4Close(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CLOSE_TOKEN *Token) {
  return Guarded("TCP4 Close", [&] {
    Tcp4Child::State *Child = ChildOf(This);
    return Child == nullptr ? EFI_INVALID_PARAMETER : Child->Close(Token);
  });
}

EFI_STATUS EFIAPI Tcp4Cancel(EFI_TCP4_PROTOCOL *This, EFI_TCP4_COMPLETION_TOKEN *Token) {
  return Guarded("TCP4 Cancel", [&] {
    Tcp4Child::State *Child = ChildOf(This);
    if (Child == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Tcp4Service::State &Service = Child->Service;
    EFI_STATUS Status = Child->Cancel(Token);
    // Whatever completed, cancelled or not, is signalled before Cancel returns: the
    // caller may reuse the token at once.
    Service.Deliver();
    return Status;
  });
}

EFI_STATUS EFIAPI Tcp4Poll(EFI_TCP4_PROTOCOL *This) {
  return Guarded("TCP4 Poll", [&] {
    NotWhileBootServicesEnd("Poll");
    Tcp4Child::State *Child = ChildOf(This);
    if (Child == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Child->Configured) {
      return EFI_NOT_STARTED;
    }
    Child->Stats.Polls++;
    Tcp4Service::State &Service = Child->Service;
    bool Moved = Service.Pump(true, Child);
    Moved |= !Service.Ready.empty();
    // The child may be gone once its tokens' notify functions have run.
    Service.Deliver();
    return Moved ? EFI_SUCCESS : EFI_NOT_READY;
  });
}

constexpr EFI_TCP4_PROTOCOL Tcp4Template = {
    Tcp4GetModeData, Tcp4Configure, Tcp4Routes, Tcp4Connect, Tcp4Accept,
    Tcp4Transmit,    Tcp4Receive,   Tcp4Close,  Tcp4Cancel,  Tcp4Poll,
};

Tcp4Service::State *ServiceOf(EFI_SERVICE_BINDING_PROTOCOL *This) {
  auto Found = ServiceRegistry().find(This);
  return Found == ServiceRegistry().end() ? nullptr : Found->second;
}

EFI_STATUS EFIAPI Tcp4CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  const void *Caller = __builtin_return_address(0);
  return Guarded("TCP4 CreateChild", [&] {
    NotWhileBootServicesEnd("CreateChild");
    Tcp4Service::State *Service = ServiceOf(This);
    return Service == nullptr ? EFI_INVALID_PARAMETER : Service->CreateChild(ChildHandle, Caller);
  });
}

EFI_STATUS EFIAPI Tcp4DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  return Guarded("TCP4 DestroyChild", [&] {
    NotWhileBootServicesEnd("DestroyChild");
    Tcp4Service::State *Service = ServiceOf(This);
    return Service == nullptr ? EFI_INVALID_PARAMETER : Service->DestroyChild(ChildHandle);
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Children
// ---------------------------------------------------------------------------
EFI_STATUS Tcp4Service::State::CreateChild(EFI_HANDLE *ChildHandle, const void *Caller) {
  if (ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A driver may create a child from inside another image's call into it (a
  // reconnect while a disk driver's command waits): the child is the creator's.
  EFI_HANDLE Owner = Fw.ImageContaining(Caller);
  void *Memory = nullptr;
  EFI_STATUS Status =
      Fw.Memory().AllocatePool(EfiBootServicesData, sizeof(EFI_TCP4_PROTOCOL), &Memory,
                               Owner != nullptr ? Owner : Fw.CurrentImage());
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  auto *Protocol = static_cast<EFI_TCP4_PROTOCOL *>(Memory);
  *Protocol = Tcp4Template;
  EFI_HANDLE Handle = *ChildHandle;
  Status = Fw.InstallProtocol(&Handle, EFI_TCP4_PROTOCOL_GUID, Protocol);
  if (Status != EFI_SUCCESS) {
    (void)Fw.Memory().FreePool(Protocol);
    return Status;
  }
  auto ChildState = std::make_unique<Tcp4Child::State>(*this);
  ChildState->Handle = Handle;
  ChildState->Protocol = Protocol;
  ChildRegistry()[Protocol] = ChildState.get();
  Children.push_back(std::make_unique<Tcp4Child>(std::move(ChildState)));
  *ChildHandle = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS Tcp4Service::State::DestroyChild(EFI_HANDLE ChildHandle) {
  if (ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Tcp4Child::State *Child = Find(ChildHandle);
  if (Child == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // A driver that still has the child open BY_DRIVER is asked to let go; if it does
  // not, the child stays.
  EFI_STATUS Status = Fw.BootServices()->UninstallProtocolInterface(
      ChildHandle, &EFI_TCP4_PROTOCOL_GUID, Child->Protocol);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if (Child->Path != nullptr) {
    (void)Fw.BootServices()->UninstallProtocolInterface(ChildHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                        Child->Path);
    (void)Fw.Memory().FreePool(Child->Path);
    Child->Path = nullptr;
  }
  Child->CloseSocket(true);
  Child->AbortTokens(EFI_ABORTED);
  if (Child->CloseToken != nullptr) {
    Child->Complete(&Child->CloseToken->CompletionToken, EFI_ABORTED);
    Child->CloseToken = nullptr;
  }
  ChildRegistry().erase(Child->Protocol);
  (void)Fw.Memory().FreePool(Child->Protocol);
  std::erase_if(Children, [Child](const auto &Entry) { return &Entry->Internal() == Child; });
  Deliver();
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// The C++ side
// ---------------------------------------------------------------------------
Tcp4Child::Tcp4Child(std::unique_ptr<State> S) : S_(std::move(S)) {}

Tcp4Child::~Tcp4Child() {
  if (S_->Fd >= 0) {
    S_->CloseSocket(true);
  }
}

EFI_HANDLE Tcp4Child::Handle() const {
  return S_->Handle;
}

EFI_TCP4_PROTOCOL *Tcp4Child::Protocol() const {
  return S_->Protocol;
}

bool Tcp4Child::Configured() const {
  return S_->Configured;
}

EFI_TCP4_CONNECTION_STATE Tcp4Child::ConnectionState() const {
  return S_->Tcp;
}

std::optional<EFI_TCP4_CONFIG_DATA> Tcp4Child::Config() const {
  if (!S_->Configured) {
    return std::nullopt;
  }
  return S_->Config;
}

EFI_TCP4_OPTION Tcp4Child::Options() const {
  return S_->Option;
}

std::vector<EFI_IP4_ROUTE_TABLE> Tcp4Child::Routes() const {
  return S_->Routes;
}

std::optional<std::pair<EFI_IPv4_ADDRESS, UINT16>> Tcp4Child::LocalEndpoint() const {
  if (S_->Fd < 0) {
    return std::nullopt;
  }
  sockaddr_in Local{};
  socklen_t Length = sizeof(Local);
  if (getsockname(S_->Fd, reinterpret_cast<sockaddr *>(&Local), &Length) != 0) {
    return std::nullopt;
  }
  EFI_IPv4_ADDRESS Address;
  std::memcpy(Address.Addr, &Local.sin_addr.s_addr, 4);
  return std::make_pair(Address, static_cast<UINT16>(ntohs(Local.sin_port)));
}

size_t Tcp4Child::PendingTokens() const {
  return (S_->ConnectToken != nullptr ? 1 : 0) + S_->Transmits.size() + S_->Unacknowledged.size() +
         S_->Receives.size() + (S_->CloseToken != nullptr ? 1 : 0);
}

const Tcp4Stats &Tcp4Child::Stats() const {
  return S_->Stats;
}

void Tcp4Child::DeliverInSegments(std::vector<UINT32> Sizes) {
  S_->Segments.assign(Sizes.begin(), Sizes.end());
  std::erase(S_->Segments, 0u);
}

void Tcp4Child::Stall(bool Stalled) {
  S_->Stalled = Stalled;
}

void Tcp4Child::ResetConnection() {
  if (S_->Fd < 0 && S_->Tcp == Tcp4StateClosed) {
    return;
  }
  S_->CloseSocket(true);
  S_->PeerReset(EFI_CONNECTION_RESET);
}

void Tcp4Child::DropConnectAttempts(bool Drop) {
  S_->DropConnects = Drop;
}

void Tcp4Child::RefuseCancel(bool Refuse) {
  S_->CancelRefused = Refuse;
}

void Tcp4Child::CompleteTransmits(TRANSMIT_COMPLETION When) {
  S_->Completion = When;
}

Tcp4Service::Tcp4Service(Firmware &Fw, EFI_HANDLE Controller, Tcp4ServiceOptions Options)
    : S_(std::make_unique<State>(Fw, Controller, std::move(Options))) {
  S_->Binding.CreateChild = Tcp4CreateChild;
  S_->Binding.DestroyChild = Tcp4DestroyChild;
  ServiceRegistry()[static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(&S_->Binding)] = S_.get();
  EFI_HANDLE Handle = Controller;
  if (Fw.InstallProtocol(&Handle, &S_->Binding) != EFI_SUCCESS) {
    throw std::runtime_error("TCP4: cannot install the service binding");
  }
  State *S = S_.get();
  S_->Poller = Fw.AddPoller([S] {
    S->Pump(false, nullptr);
    S->Deliver();
  });
}

Tcp4Service::~Tcp4Service() {
  bool Alive = S_->Alive();
  if (Alive) {
    S_->Fw.RemovePoller(S_->Poller);
  }
  if (Alive && !S_->Children.empty()) {
    S_->Fw.RecordFault("TCP4: the service went away with " + std::to_string(S_->Children.size()) +
                       " child(ren) not destroyed; a driver may still hold them");
  }
  // The children leave the service's list first: a driver that lets go of one while it
  // is uninstalled below may call back into it (Configure, Close) or ask for it to be
  // destroyed (which finds nothing), and this walk must not see the list change.
  auto Doomed = std::move(S_->Children);
  S_->Children.clear();
  for (auto &Child : Doomed) {
    Tcp4Child::State &C = Child->Internal();
    C.CloseSocket(true);
    if (!Alive) {
      ChildRegistry().erase(C.Protocol);
      continue;
    }
    bool Gone =
        S_->Fw.UninstallProtocol(C.Handle, EFI_TCP4_PROTOCOL_GUID, C.Protocol) == EFI_SUCCESS;
    ChildRegistry().erase(C.Protocol);
    C.CloseSocket(true);  // the driver's callbacks may have opened another
    if (C.Path != nullptr) {
      (void)S_->Fw.UninstallProtocol(C.Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, C.Path);
      (void)S_->Fw.Memory().FreePool(C.Path);
      C.Path = nullptr;
    }
    if (Gone) {
      (void)S_->Fw.Memory().FreePool(C.Protocol);
    } else {
      // Still installed and held: its calls now find no instance and fail, so the
      // memory stays until the firmware goes.
      S_->Fw.RecordFault("TCP4: a child's protocol could not be taken away from its holder");
    }
  }
  S_->Ready.clear();  // nobody is left to signal for
  Doomed.clear();
  if (Alive) {
    (void)S_->Fw.UninstallProtocol(S_->Controller, EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID,
                                   &S_->Binding);
  }
  ServiceRegistry().erase(static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(&S_->Binding));
}

EFI_HANDLE Tcp4Service::Controller() const {
  return S_->Controller;
}

EFI_SERVICE_BINDING_PROTOCOL *Tcp4Service::Binding() {
  return &S_->Binding;
}

const std::vector<std::vector<UINT8>> &Tcp4Service::Received() const {
  return S_->Received;
}

std::vector<Tcp4Child *> Tcp4Service::Children() const {
  std::vector<Tcp4Child *> All;
  for (const auto &Child : S_->Children) {
    All.push_back(Child.get());
  }
  return All;
}

Tcp4Child *Tcp4Service::Child(EFI_HANDLE Handle) const {
  for (const auto &Child : S_->Children) {
    if (Child->Handle() == Handle) {
      return Child.get();
    }
  }
  return nullptr;
}

}  // namespace platform
