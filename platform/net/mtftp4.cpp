// MTFTP4 children over Linux UDP sockets: a blocking TFTP client, one transfer at a
// time per child.
#include "platform/net/mtftp4.h"
#include "platform/guarded.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

namespace platform {

namespace {

constexpr UINT32 DEFAULT_BLOCK_SIZE = 512;
constexpr UINT32 MIN_BLOCK_SIZE = 8;
constexpr UINT32 MAX_BLOCK_SIZE = 65464;  // the largest that fits a UDP datagram
constexpr size_t MAX_REQUEST = 512;       // a request must fit one default packet
constexpr UINT64 NS_PER_SECOND = 1'000'000'000ULL;
constexpr UINT64 NS_PER_MS = 1'000'000ULL;
// A real-clock wait looks in on the platform's timers and pollers this often.
constexpr int REAL_SLICE_MS = 10;

// Option names as the driver knows them, for GetModeData.
UINT8 OptionBlockSize[] = "blksize";
UINT8 OptionTimeout[] = "timeout";
UINT8 OptionTransferSize[] = "tsize";
UINT8 OptionMulticast[] = "multicast";
UINT8 *SupportedOptions[] = {OptionBlockSize, OptionTimeout, OptionTransferSize};
UINT8 *UnsupportedOptions[] = {OptionMulticast};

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

UINT16 Be16(const UINT8 *Bytes) {
  return static_cast<UINT16>((Bytes[0] << 8) | Bytes[1]);
}

void PutBe16(std::vector<UINT8> &Packet, UINT16 Value) {
  Packet.push_back(static_cast<UINT8>(Value >> 8));
  Packet.push_back(static_cast<UINT8>(Value));
}

void PutString(std::vector<UINT8> &Packet, std::string_view Text) {
  Packet.insert(Packet.end(), Text.begin(), Text.end());
  Packet.push_back(0);
}

// A decimal option value with nothing else in it.
std::optional<UINT64> Decimal(std::string_view Text) {
  if (Text.empty() || Text.size() > 19) {
    return std::nullopt;
  }
  UINT64 Value = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') {
      return std::nullopt;
    }
    Value = Value * 10 + static_cast<UINT64>(C - '0');
  }
  return Value;
}

bool SameName(std::string_view A, const char *B) {
  return A.size() == std::strlen(B) && strncasecmp(A.data(), B, A.size()) == 0;
}

// The options a request carries, as the caller gave them and as the transfer uses them.
struct REQUEST_OPTIONS {
  std::vector<std::pair<std::string, std::string>> Pairs;
  std::optional<UINT32> BlockSize;
  std::optional<UINT32> Timeout;
  bool TransferSize = false;
};

EFI_STATUS ReadOptions(UINT32 Count, const EFI_MTFTP4_OPTION *List, REQUEST_OPTIONS *Out) {
  if (Count != 0 && List == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (List[Index].OptionStr == nullptr || List[Index].ValueStr == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::string Name(reinterpret_cast<const char *>(List[Index].OptionStr));
    std::string Value(reinterpret_cast<const char *>(List[Index].ValueStr));
    std::optional<UINT64> Number = Decimal(Value);
    if (SameName(Name, "blksize")) {
      if (!Number || *Number < MIN_BLOCK_SIZE || *Number > MAX_BLOCK_SIZE) {
        return EFI_INVALID_PARAMETER;
      }
      Out->BlockSize = static_cast<UINT32>(*Number);
    } else if (SameName(Name, "timeout")) {
      if (!Number || *Number < 1 || *Number > 255) {
        return EFI_INVALID_PARAMETER;
      }
      Out->Timeout = static_cast<UINT32>(*Number);
    } else if (SameName(Name, "tsize")) {
      if (!Number) {
        return EFI_INVALID_PARAMETER;
      }
      Out->TransferSize = true;
    } else {
      return EFI_UNSUPPORTED;  // multicast, and anything this client does not speak
    }
    Out->Pairs.emplace_back(std::move(Name), std::move(Value));
  }
  return EFI_SUCCESS;
}

// The option pairs of an OACK packet; none when the packet is malformed.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> OackPairs(
    const UINT8 *Packet, size_t Length) {
  std::vector<std::pair<std::string_view, std::string_view>> Pairs;
  const char *Text = reinterpret_cast<const char *>(Packet);
  size_t At = 2;
  while (At < Length) {
    const void *NameEnd = std::memchr(Text + At, 0, Length - At);
    if (NameEnd == nullptr) {
      return std::nullopt;
    }
    size_t NameLength = static_cast<const char *>(NameEnd) - (Text + At);
    size_t ValueAt = At + NameLength + 1;
    if (ValueAt >= Length) {
      return std::nullopt;
    }
    const void *ValueEnd = std::memchr(Text + ValueAt, 0, Length - ValueAt);
    if (ValueEnd == nullptr) {
      return std::nullopt;
    }
    size_t ValueLength = static_cast<const char *>(ValueEnd) - (Text + ValueAt);
    Pairs.emplace_back(std::string_view(Text + At, NameLength),
                       std::string_view(Text + ValueAt, ValueLength));
    At = ValueAt + ValueLength + 1;
  }
  return Pairs;
}

}  // namespace

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------
struct Mtftp4Service::State {
  Firmware &Fw;
  EFI_HANDLE Controller;
  Mtftp4ServiceOptions Options;
  EFI_MTFTP4_SERVICE_BINDING_PROTOCOL Binding{};
  std::vector<std::unique_ptr<Mtftp4Child>> Children;
  std::map<std::string, EFI_STATUS> Failures;
  UINT64 Created = 0;
  Mtftp4Stats Retired;  // of destroyed children
  std::optional<Mtftp4ErrorPacket> LastError;
  std::vector<UINT64> ReadBufferSizes;
  std::vector<std::vector<std::string>> RequestOptions;
  std::function<void(UINT16, UINT16)> Observer;

  State(Firmware &F, EFI_HANDLE C, Mtftp4ServiceOptions O)
      : Fw(F), Controller(C), Options(std::move(O)) {}
  bool Alive() const { return Firmware::Current() == &Fw; }
  // True (with the status) when a failure was armed for Member.
  bool Injected(const char *Member, EFI_STATUS *Status) {
    auto Found = Failures.find(Member);
    if (Found == Failures.end()) {
      return false;
    }
    *Status = Found->second;
    Failures.erase(Found);
    return true;
  }
  EFI_STATUS CreateChild(EFI_HANDLE *ChildHandle);
  EFI_STATUS DestroyChild(EFI_HANDLE ChildHandle);
};

struct Mtftp4Child::State {
  Mtftp4Service::State &Service;
  EFI_HANDLE Handle = nullptr;
  EFI_MTFTP4_PROTOCOL *Protocol = nullptr;  // pool, so that creating a child can fail
  bool Configured = false;
  bool Busy = false;
  EFI_MTFTP4_CONFIG_DATA Config{};
  std::optional<Mtftp4ErrorPacket> LastError;
  Mtftp4Stats Stats;

  explicit State(Mtftp4Service::State &S) : Service(S) {}
  Firmware &Fw() const { return Service.Fw; }
};

namespace {

std::map<const void *, Mtftp4Child::State *> &ChildRegistry() {
  static std::map<const void *, Mtftp4Child::State *> Registry;
  return Registry;
}

std::map<const void *, Mtftp4Service::State *> &ServiceRegistry() {
  static std::map<const void *, Mtftp4Service::State *> Registry;
  return Registry;
}

Mtftp4Child::State *ChildOf(const EFI_MTFTP4_PROTOCOL *This) {
  auto Found = ChildRegistry().find(This);
  return Found == ChildRegistry().end() ? nullptr : Found->second;
}

// ---------------------------------------------------------------------------
// One exchange with a server: a socket of its own, the server's transfer
// identifier once it has answered, and the packet to send again on a timeout.
// ---------------------------------------------------------------------------
class EXCHANGE {
 public:
  EXCHANGE(Mtftp4Child::State &Child, EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token)
      : C_(Child), This_(This), Token_(Token), Received_(MAX_BLOCK_SIZE + 4) {}
  ~EXCHANGE() {
    if (Fd_ >= 0) {
      close(Fd_);
    }
  }
  EXCHANGE(const EXCHANGE &) = delete;
  EXCHANGE &operator=(const EXCHANGE &) = delete;

  // Opens the socket and points it at the server, with the override data when given.
  EFI_STATUS Open(const EFI_MTFTP4_OVERRIDE_DATA *Override) {
    const EFI_MTFTP4_CONFIG_DATA &Config = C_.Config;
    EFI_IPv4_ADDRESS ServerIp = Config.ServerIp;
    UINT16 Port = Config.InitialServerPort;
    TryCount_ = Config.TryCount;
    UINT16 Timeout = Config.TimeoutValue;
    if (Override != nullptr) {
      if (!HostAddress(Ip4Value(Override->ServerIp))) {
        return EFI_INVALID_PARAMETER;
      }
      ServerIp = Override->ServerIp;
      Port = Override->ServerPort;
      TryCount_ = Override->TryCount;
      Timeout = Override->TimeoutValue;
    }
    if (Port == 0) {
      Port = C_.Service.Options.DefaultServerPort;
    }
    TryCount_ = TryCount_ == 0 ? 3 : TryCount_;
    TimeoutNs_ = static_cast<UINT64>(Timeout == 0 ? 3 : Timeout) * NS_PER_SECOND;
    Server_ = {};
    Server_.sin_family = AF_INET;
    Server_.sin_port = htons(Port);
    std::memcpy(&Server_.sin_addr.s_addr, ServerIp.Addr, 4);

    Fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Fd_ < 0) {
      return errno == EMFILE || errno == ENFILE || errno == ENOMEM ? EFI_OUT_OF_RESOURCES
                                                                   : EFI_DEVICE_ERROR;
    }
    sockaddr_in Local{};
    Local.sin_family = AF_INET;
    Local.sin_port = htons(Config.LocalPort);
    if (!Config.UseDefaultSetting) {
      std::memcpy(&Local.sin_addr.s_addr, Config.StationIp.Addr, 4);
    }
    if (bind(Fd_, reinterpret_cast<sockaddr *>(&Local), sizeof(Local)) != 0) {
      // A station address the host does not have is left to the kernel's choice.
      Local.sin_addr.s_addr = htonl(INADDR_ANY);
      if (errno != EADDRNOTAVAIL ||
          bind(Fd_, reinterpret_cast<sockaddr *>(&Local), sizeof(Local)) != 0) {
        return errno == EADDRINUSE ? EFI_ACCESS_DENIED : EFI_DEVICE_ERROR;
      }
    }
    return EFI_SUCCESS;
  }

  // Sends Packet to the server and keeps it for retransmission.
  EFI_STATUS Send(std::vector<UINT8> Packet) {
    LastSent_ = std::move(Packet);
    Sends_ = 1;
    MayRead_ = false;
    Deadline_ = Fw().Clock().Now() + TimeoutNs_;
    return SendTo(Server_, LastSent_);
  }

  // The next packet of the server's transfer, at least 4 bytes long, in Packet();
  // the kept packet is sent again on every timeout, EFI_TIMEOUT once TryCount sends
  // have gone unanswered.
  EFI_STATUS Receive(size_t *Length) {
    for (;;) {
      // Right after a send the answer cannot be there yet: wait for it first.
      if (!MayRead_) {
        MayRead_ = Wait();
        if (!MayRead_ && Fw().Clock().Now() < Deadline_) {
          continue;
        }
      }
      sockaddr_in From{};
      socklen_t FromLength = sizeof(From);
      ssize_t Got = recvfrom(Fd_, Received_.data(), Received_.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&From), &FromLength);
      if (Got >= 0) {
        if (From.sin_addr.s_addr != Server_.sin_addr.s_addr) {
          continue;  // not from the server at all
        }
        if (!ServerTidKnown_) {
          // The server answers from a port of its own for the transfer.
          Server_.sin_port = From.sin_port;
          ServerTidKnown_ = true;
        } else if (From.sin_port != Server_.sin_port) {
          (void)SendTo(
              From, ErrorPacket(EFI_MTFTP4_ERRORCODE_UNKNOWN_TRANSFER_ID, "Unknown transfer ID"));
          continue;
        }
        if (Got < 4) {
          continue;  // too short for any answer
        }
        *Length = static_cast<size_t>(Got);
        if (C_.Service.Observer) {
          C_.Service.Observer(Be16(Received_.data()), Be16(Received_.data() + 2));
        }
        return EFI_SUCCESS;
      }
      MayRead_ = false;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // An unreachable server, reported by ICMP.
        return errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH
                   ? EFI_ICMP_ERROR
                   : EFI_DEVICE_ERROR;
      }
      if (Fw().Clock().Now() >= Deadline_) {
        if (Sends_ >= TryCount_) {
          return EFI_TIMEOUT;
        }
        if (Token_ != nullptr && Token_->TimeoutCallback != nullptr) {
          EFI_STATUS Status = Token_->TimeoutCallback(This_, Token_);
          if (EFI_ERROR(Status)) {
            return Status;
          }
        }
        Sends_++;
        C_.Stats.Retransmissions++;
        Deadline_ = Fw().Clock().Now() + TimeoutNs_;
        EFI_STATUS Status = SendTo(Server_, LastSent_);
        if (EFI_ERROR(Status)) {
          return Status;
        }
        continue;
      }
    }
  }

  // Tells the server the transfer is over (nothing when it has not answered yet).
  void Abort(UINT16 Code, const char *Message) {
    if (ServerTidKnown_) {
      (void)SendTo(Server_, ErrorPacket(Code, Message));
    }
  }

  UINT8 *Packet() { return Received_.data(); }

  static std::vector<UINT8> ErrorPacket(UINT16 Code, std::string_view Message) {
    std::vector<UINT8> Packet;
    PutBe16(Packet, EFI_MTFTP4_OPCODE_ERROR);
    PutBe16(Packet, Code);
    PutString(Packet, Message);
    return Packet;
  }

 private:
  Firmware &Fw() const { return C_.Fw(); }

  EFI_STATUS SendTo(const sockaddr_in &To, const std::vector<UINT8> &Packet) {
    ssize_t Sent = sendto(Fd_, Packet.data(), Packet.size(), 0,
                          reinterpret_cast<const sockaddr *>(&To), sizeof(To));
    if (Sent == static_cast<ssize_t>(Packet.size())) {
      return EFI_SUCCESS;
    }
    return errno == ENETUNREACH || errno == EHOSTUNREACH ? EFI_ICMP_ERROR : EFI_DEVICE_ERROR;
  }

  // Waits for a datagram (true) or for a while up to the deadline, letting the
  // platform's timers run.
  bool Wait() {
    SystemClock &Clock = Fw().Clock();
    pollfd Fd = {Fd_, POLLIN, 0};
    if (Clock.IsReal()) {
      UINT64 Left = Deadline_ > Clock.Now() ? Deadline_ - Clock.Now() : 0;
      int Slice = static_cast<int>(std::min<UINT64>(Left / NS_PER_MS + 1, REAL_SLICE_MS));
      if (poll(&Fd, 1, Slice) > 0) {
        return true;
      }
      Clock.Poll();
      return false;
    }
    if (poll(&Fd, 1, static_cast<int>(C_.Service.Options.RealWaitMs)) > 0) {
      return true;
    }
    // Nothing came in the real time given: on the virtual clock the wait has lasted
    // until the deadline.
    UINT64 Now = Clock.Now();
    if (Now < Deadline_) {
      Clock.Advance(Deadline_ - Now);
    } else {
      Clock.Poll();
    }
    return false;
  }

  Mtftp4Child::State &C_;
  EFI_MTFTP4_PROTOCOL *This_;
  EFI_MTFTP4_TOKEN *Token_;
  int Fd_ = -1;
  sockaddr_in Server_{};
  bool ServerTidKnown_ = false;
  bool MayRead_ = false;  // a datagram may be waiting: try the socket before waiting
  UINT16 TryCount_ = 0;
  UINT16 Sends_ = 0;
  UINT64 TimeoutNs_ = 0;
  UINT64 Deadline_ = 0;
  std::vector<UINT8> LastSent_;
  std::vector<UINT8> Received_;
};

std::vector<UINT8> ReadRequest(const UINT8 *Filename, const UINT8 *ModeStr,
                               const REQUEST_OPTIONS &Options) {
  std::vector<UINT8> Packet;
  PutBe16(Packet, EFI_MTFTP4_OPCODE_RRQ);
  PutString(Packet, reinterpret_cast<const char *>(Filename));
  PutString(Packet, ModeStr != nullptr ? reinterpret_cast<const char *>(ModeStr) : "octet");
  for (const auto &[Name, Value] : Options.Pairs) {
    PutString(Packet, Name);
    PutString(Packet, Value);
  }
  return Packet;
}

std::vector<UINT8> AckPacket(UINT16 Block) {
  std::vector<UINT8> Packet;
  PutBe16(Packet, EFI_MTFTP4_OPCODE_ACK);
  PutBe16(Packet, Block);
  return Packet;
}

// The request checks shared by GetInfo and ReadFile; the RRQ in *Request.
EFI_STATUS PrepareRequest(Mtftp4Child::State &C, const UINT8 *Filename, const UINT8 *ModeStr,
                          UINT32 OptionCount, const EFI_MTFTP4_OPTION *OptionList,
                          REQUEST_OPTIONS *Options, std::vector<UINT8> *Request) {
  if (Filename == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = ReadOptions(OptionCount, OptionList, Options);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!C.Configured) {
    return EFI_NOT_STARTED;
  }
  if (C.Busy) {
    return EFI_ACCESS_DENIED;
  }
  *Request = ReadRequest(Filename, ModeStr, *Options);
  if (Request->size() > MAX_REQUEST) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<std::string> &Logged = C.Service.RequestOptions.emplace_back();
  for (const auto &[Name, Value] : Options->Pairs) {
    Logged.push_back(Name + "=" + Value);
  }
  return EFI_SUCCESS;
}

// An ERROR packet of the server: kept for the test, EFI_TFTP_ERROR for the caller.
EFI_STATUS ServerError(Mtftp4Child::State &C, const UINT8 *Packet, size_t Length) {
  Mtftp4ErrorPacket Error;
  Error.Code = Be16(Packet + 2);
  const char *Text = reinterpret_cast<const char *>(Packet + 4);
  Error.Message.assign(Text, strnlen(Text, Length - 4));
  C.LastError = Error;
  C.Service.LastError = Error;
  return EFI_TFTP_ERROR;
}

// What the transfer uses from an OACK: the block size and the announced size. An
// option the request did not carry, or a value outside what it asked for, is a
// protocol error.
EFI_STATUS ReadOack(const UINT8 *Packet, size_t Length, const REQUEST_OPTIONS &Asked,
                    UINT32 *BlockSize, std::optional<UINT64> *Announced) {
  auto Pairs = OackPairs(Packet, Length);
  if (!Pairs) {
    return EFI_PROTOCOL_ERROR;
  }
  for (const auto &[Name, Value] : *Pairs) {
    std::optional<UINT64> Number = Decimal(Value);
    if (SameName(Name, "blksize") && Asked.BlockSize) {
      if (!Number || *Number < MIN_BLOCK_SIZE || *Number > *Asked.BlockSize) {
        return EFI_PROTOCOL_ERROR;
      }
      *BlockSize = static_cast<UINT32>(*Number);
    } else if (SameName(Name, "timeout") && Asked.Timeout) {
      if (!Number || *Number != *Asked.Timeout) {
        return EFI_PROTOCOL_ERROR;
      }
    } else if (SameName(Name, "tsize") && Asked.TransferSize) {
      if (!Number) {
        return EFI_PROTOCOL_ERROR;
      }
      *Announced = *Number;
    } else {
      return EFI_PROTOCOL_ERROR;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS Check(Mtftp4Child::State &C, EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token,
                 UINT8 *Packet, size_t Length) {
  if (Token->CheckPacket == nullptr) {
    return EFI_SUCCESS;
  }
  C.Stats.CheckPacketCalls++;
  return Token->CheckPacket(This, Token, static_cast<UINT16>(Length),
                            reinterpret_cast<EFI_MTFTP4_PACKET *>(Packet));
}

// The whole read of a token, its status the result.
EFI_STATUS RunRead(Mtftp4Child::State &C, EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token,
                   const REQUEST_OPTIONS &Asked, std::vector<UINT8> Request) {
  EXCHANGE X(C, This, Token);
  EFI_STATUS Status = X.Open(Token->OverrideData);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  C.Stats.Requests++;
  Status = X.Send(std::move(Request));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const bool SizeQuery = Token->Buffer == nullptr && Token->BufferSize == 0;
  UINT8 *Buffer = static_cast<UINT8 *>(Token->Buffer);
  UINT32 BlockSize = DEFAULT_BLOCK_SIZE;
  std::optional<UINT64> Announced;
  UINT16 Expected = 1;
  UINT64 Stored = 0;
  bool Started = false;  // an OACK or the first block has come
  for (;;) {
    size_t Length = 0;
    Status = X.Receive(&Length);
    if (EFI_ERROR(Status)) {
      X.Abort(EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "Transfer given up");
      return Status;
    }
    UINT8 *Packet = X.Packet();
    UINT16 OpCode = Be16(Packet);
    if (OpCode == EFI_MTFTP4_OPCODE_ERROR) {
      (void)Check(C, This, Token, Packet, Length);
      return ServerError(C, Packet, Length);
    }
    if (OpCode == EFI_MTFTP4_OPCODE_OACK && !Started) {
      Status = ReadOack(Packet, Length, Asked, &BlockSize, &Announced);
      if (EFI_ERROR(Status)) {
        X.Abort(EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "Bad option acknowledgement");
        return Status;
      }
      Started = true;
      Status = Check(C, This, Token, Packet, Length);
      if (EFI_ERROR(Status)) {
        X.Abort(EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "Transfer aborted");
        return Status;
      }
      if (Announced && (SizeQuery || *Announced > Token->BufferSize)) {
        X.Abort(EFI_MTFTP4_ERRORCODE_DISK_FULL, "Buffer too small");
        Token->BufferSize = *Announced;
        return EFI_BUFFER_TOO_SMALL;
      }
      Status = X.Send(AckPacket(0));
      if (EFI_ERROR(Status)) {
        return Status;
      }
      continue;
    }
    if (OpCode == EFI_MTFTP4_OPCODE_OACK) {
      // Our ACK 0 was lost and the server asks again.
      if (Expected == 1) {
        Status = X.Send(AckPacket(0));
        if (EFI_ERROR(Status)) {
          return Status;
        }
      }
      continue;
    }
    if (OpCode != EFI_MTFTP4_OPCODE_DATA) {
      X.Abort(EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "Unexpected packet");
      return EFI_PROTOCOL_ERROR;
    }
    C.Stats.DataPackets++;
    UINT16 Block = Be16(Packet + 2);
    size_t DataLength = Length - 4;
    if (Block != Expected) {
      // A repeat of the block acknowledged last: that ACK was lost.
      if (Started && Block == static_cast<UINT16>(Expected - 1)) {
        Status = X.Send(AckPacket(Block));
        if (EFI_ERROR(Status)) {
          return Status;
        }
      }
      continue;
    }
    if (DataLength > BlockSize) {
      X.Abort(EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "Block too large");
      return EFI_PROTOCOL_ERROR;
    }
    Started = true;
    Status = Check(C, This, Token, Packet, Length);
    if (EFI_ERROR(Status)) {
      X.Abort(EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "Transfer aborted");
      return Status;
    }
    if (!SizeQuery) {
      if (DataLength > Token->BufferSize - Stored) {
        X.Abort(EFI_MTFTP4_ERRORCODE_DISK_FULL, "Buffer too small");
        if (Announced) {
          Token->BufferSize = *Announced;
        }
        return EFI_BUFFER_TOO_SMALL;
      }
      std::memcpy(Buffer + Stored, Packet + 4, DataLength);
    }
    Stored += DataLength;
    Status = X.Send(AckPacket(Block));
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (DataLength < BlockSize) {
      Token->BufferSize = Stored;
      return SizeQuery ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
    }
    Expected = static_cast<UINT16>(Expected + 1);
  }
}

// ---------------------------------------------------------------------------
// The protocol's entries
// ---------------------------------------------------------------------------
template <class F>
EFI_STATUS ChildCall(EFI_MTFTP4_PROTOCOL *This, const char *Member, F &&Body) {
  return Guarded(std::string("MTFTP4 ") + Member, [&] {
    Mtftp4Child::State *C = ChildOf(This);
    if (C == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_STATUS Injected;
    if (C->Service.Injected(Member, &Injected)) {
      return Injected;
    }
    return Body(*C);
  });
}

EFI_STATUS EFIAPI Mtftp4GetModeData(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_MODE_DATA *ModeData) {
  return ChildCall(This, "GetModeData", [&](Mtftp4Child::State &C) {
    if (ModeData == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!C.Configured) {
      return EFI_NOT_STARTED;
    }
    *ModeData = {};
    ModeData->ConfigData = C.Config;
    ModeData->SupportedOptionCount = static_cast<UINT8>(std::size(SupportedOptions));
    ModeData->SupportedOptoins = SupportedOptions;
    ModeData->UnsupportedOptionCount = static_cast<UINT8>(std::size(UnsupportedOptions));
    ModeData->UnsupportedOptoins = UnsupportedOptions;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Mtftp4Configure(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_CONFIG_DATA *Config) {
  return ChildCall(This, "Configure", [&](Mtftp4Child::State &C) {
    if (C.Busy) {
      return EFI_ACCESS_DENIED;
    }
    if (Config == nullptr) {
      C.Configured = false;
      C.Config = {};
      return EFI_SUCCESS;
    }
    UINT32 Server = Ip4Value(Config->ServerIp);
    if (!HostAddress(Server)) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Config->UseDefaultSetting) {
      UINT32 Station = Ip4Value(Config->StationIp);
      UINT32 Mask = Ip4Value(Config->SubnetMask);
      UINT32 Gateway = Ip4Value(Config->GatewayIp);
      if (!ContiguousMask(Mask) || !HostAddress(Station) ||
          (Mask != 0 && Mask != 0xFFFFFFFF &&
           ((Station & ~Mask) == 0 || (Station & ~Mask) == ~Mask))) {
        return EFI_INVALID_PARAMETER;
      }
      if (Gateway != 0 && (!HostAddress(Gateway) || (Gateway & Mask) != (Station & Mask))) {
        return EFI_INVALID_PARAMETER;
      }
    }
    C.Config = *Config;
    C.Configured = true;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Mtftp4GetInfo(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_OVERRIDE_DATA *OverrideData,
                                UINT8 *Filename, UINT8 *ModeStr, UINT8 OptionCount,
                                EFI_MTFTP4_OPTION *OptionList, UINT32 *PacketLength,
                                EFI_MTFTP4_PACKET **Packet) {
  return ChildCall(This, "GetInfo", [&](Mtftp4Child::State &C) {
    if (PacketLength == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (Packet != nullptr) {
      *Packet = nullptr;
    }
    REQUEST_OPTIONS Asked;
    std::vector<UINT8> Request;
    EFI_STATUS Status =
        PrepareRequest(C, Filename, ModeStr, OptionCount, OptionList, &Asked, &Request);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    C.Busy = true;
    EXCHANGE X(C, This, nullptr);
    Status = X.Open(OverrideData);
    size_t Length = 0;
    if (!EFI_ERROR(Status)) {
      C.Stats.Requests++;
      Status = X.Send(std::move(Request));
    }
    if (!EFI_ERROR(Status)) {
      Status = X.Receive(&Length);
    }
    C.Busy = false;
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINT8 *Answer = X.Packet();
    UINT16 OpCode = Be16(Answer);
    if (OpCode == EFI_MTFTP4_OPCODE_ERROR) {
      Status = ServerError(C, Answer, Length);
    } else {
      // Only the answer was wanted: the server's transfer ends here.
      X.Abort(EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "Information only");
      Status = OpCode == EFI_MTFTP4_OPCODE_OACK ? EFI_SUCCESS : EFI_PROTOCOL_ERROR;
    }
    *PacketLength = static_cast<UINT32>(Length);
    if (Packet != nullptr) {
      void *Copy = nullptr;
      EFI_STATUS Allocated =
          C.Fw().Memory().AllocatePool(EfiBootServicesData, Length, &Copy, C.Fw().CurrentImage());
      if (EFI_ERROR(Allocated)) {
        return Allocated;
      }
      std::memcpy(Copy, Answer, Length);
      *Packet = static_cast<EFI_MTFTP4_PACKET *>(Copy);
    }
    return Status;
  });
}

EFI_STATUS EFIAPI Mtftp4ParseOptions(EFI_MTFTP4_PROTOCOL *This, UINT32 PacketLen,
                                     EFI_MTFTP4_PACKET *Packet, UINT32 *OptionCount,
                                     EFI_MTFTP4_OPTION **OptionList) {
  return ChildCall(This, "ParseOptions", [&](Mtftp4Child::State &C) {
    if (PacketLen < 2 || Packet == nullptr || OptionCount == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    UINT8 *Bytes = reinterpret_cast<UINT8 *>(Packet);
    if (Be16(Bytes) != EFI_MTFTP4_OPCODE_OACK) {
      return EFI_INVALID_PARAMETER;
    }
    auto Pairs = OackPairs(Bytes, PacketLen);
    if (!Pairs) {
      return EFI_PROTOCOL_ERROR;
    }
    if (Pairs->empty()) {
      return EFI_NOT_FOUND;
    }
    *OptionCount = static_cast<UINT32>(Pairs->size());
    if (OptionList == nullptr) {
      return EFI_SUCCESS;
    }
    void *Memory = nullptr;
    EFI_STATUS Status =
        C.Fw().Memory().AllocatePool(EfiBootServicesData, Pairs->size() * sizeof(EFI_MTFTP4_OPTION),
                                     &Memory, C.Fw().CurrentImage());
    if (EFI_ERROR(Status)) {
      return Status;
    }
    auto *List = static_cast<EFI_MTFTP4_OPTION *>(Memory);
    for (size_t Index = 0; Index < Pairs->size(); Index++) {
      List[Index].OptionStr =
          Bytes + ((*Pairs)[Index].first.data() - reinterpret_cast<const char *>(Bytes));
      List[Index].ValueStr =
          Bytes + ((*Pairs)[Index].second.data() - reinterpret_cast<const char *>(Bytes));
    }
    *OptionList = List;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Mtftp4ReadFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  return ChildCall(This, "ReadFile", [&](Mtftp4Child::State &C) {
    if (Token == nullptr || (Token->Buffer == nullptr && Token->BufferSize != 0)) {
      return EFI_INVALID_PARAMETER;
    }
    REQUEST_OPTIONS Asked;
    std::vector<UINT8> Request;
    EFI_STATUS Status = PrepareRequest(C, Token->Filename, Token->ModeStr, Token->OptionCount,
                                       Token->OptionList, &Asked, &Request);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    C.Service.ReadBufferSizes.push_back(Token->BufferSize);
    C.Busy = true;
    Status = RunRead(C, This, Token, Asked, std::move(Request));
    C.Busy = false;
    Token->Status = Status;
    if (Token->Event != nullptr) {
      (void)C.Fw().BootServices()->SignalEvent(Token->Event);
      return EFI_SUCCESS;
    }
    return Status;
  });
}

EFI_STATUS EFIAPI Mtftp4WriteFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  return ChildCall(This, "WriteFile", [](Mtftp4Child::State &) { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI Mtftp4ReadDirectory(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  return ChildCall(This, "ReadDirectory", [](Mtftp4Child::State &) { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI Mtftp4Poll(EFI_MTFTP4_PROTOCOL *This) {
  return ChildCall(This, "Poll", [](Mtftp4Child::State &C) {
    // Every operation runs to its end inside its call: nothing is ever pending.
    return C.Configured ? EFI_NOT_READY : EFI_NOT_STARTED;
  });
}

constexpr EFI_MTFTP4_PROTOCOL Mtftp4Template = {
    Mtftp4GetModeData, Mtftp4Configure, Mtftp4GetInfo,       Mtftp4ParseOptions,
    Mtftp4ReadFile,    Mtftp4WriteFile, Mtftp4ReadDirectory, Mtftp4Poll,
};

Mtftp4Service::State *ServiceOf(EFI_SERVICE_BINDING_PROTOCOL *This) {
  auto Found = ServiceRegistry().find(This);
  return Found == ServiceRegistry().end() ? nullptr : Found->second;
}

EFI_STATUS EFIAPI Mtftp4CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  return Guarded("MTFTP4 CreateChild", [&] {
    Mtftp4Service::State *Service = ServiceOf(This);
    return Service == nullptr ? EFI_INVALID_PARAMETER : Service->CreateChild(ChildHandle);
  });
}

EFI_STATUS EFIAPI Mtftp4DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  return Guarded("MTFTP4 DestroyChild", [&] {
    Mtftp4Service::State *Service = ServiceOf(This);
    return Service == nullptr ? EFI_INVALID_PARAMETER : Service->DestroyChild(ChildHandle);
  });
}

void AddStats(Mtftp4Stats &Total, const Mtftp4Stats &Part) {
  Total.Requests += Part.Requests;
  Total.Retransmissions += Part.Retransmissions;
  Total.DataPackets += Part.DataPackets;
  Total.CheckPacketCalls += Part.CheckPacketCalls;
}

}  // namespace

// ---------------------------------------------------------------------------
// Children
// ---------------------------------------------------------------------------
EFI_STATUS Mtftp4Service::State::CreateChild(EFI_HANDLE *ChildHandle) {
  if (ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Injected;
  if (this->Injected("CreateChild", &Injected)) {
    return Injected;
  }
  void *Memory = nullptr;
  EFI_STATUS Status = Fw.Memory().AllocatePool(EfiBootServicesData, sizeof(EFI_MTFTP4_PROTOCOL),
                                               &Memory, Fw.CurrentImage());
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  auto *Protocol = static_cast<EFI_MTFTP4_PROTOCOL *>(Memory);
  *Protocol = Mtftp4Template;
  EFI_HANDLE Handle = *ChildHandle;
  Status = Fw.InstallProtocol(&Handle, EFI_MTFTP4_PROTOCOL_GUID, Protocol);
  if (Status != EFI_SUCCESS) {
    (void)Fw.Memory().FreePool(Protocol);
    return Status;
  }
  auto ChildState = std::make_unique<Mtftp4Child::State>(*this);
  ChildState->Handle = Handle;
  ChildState->Protocol = Protocol;
  ChildRegistry()[Protocol] = ChildState.get();
  Children.push_back(std::make_unique<Mtftp4Child>(std::move(ChildState)));
  Created++;
  *ChildHandle = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS Mtftp4Service::State::DestroyChild(EFI_HANDLE ChildHandle) {
  if (ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = std::find_if(Children.begin(), Children.end(),
                         [&](const auto &Child) { return Child->Handle() == ChildHandle; });
  if (It == Children.end()) {
    return EFI_UNSUPPORTED;
  }
  Mtftp4Child::State &Child = (*It)->Internal();
  if (Child.Busy) {
    return EFI_ACCESS_DENIED;
  }
  // A driver that still has the child open BY_DRIVER is asked to let go; if it does
  // not, the child stays.
  EFI_STATUS Status = Fw.BootServices()->UninstallProtocolInterface(
      ChildHandle, &EFI_MTFTP4_PROTOCOL_GUID, Child.Protocol);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  ChildRegistry().erase(Child.Protocol);
  (void)Fw.Memory().FreePool(Child.Protocol);
  AddStats(Retired, Child.Stats);
  Children.erase(It);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// The C++ side
// ---------------------------------------------------------------------------
Mtftp4Child::Mtftp4Child(std::unique_ptr<State> S) : S_(std::move(S)) {}
Mtftp4Child::~Mtftp4Child() = default;

EFI_HANDLE Mtftp4Child::Handle() const {
  return S_->Handle;
}

EFI_MTFTP4_PROTOCOL *Mtftp4Child::Protocol() const {
  return S_->Protocol;
}

std::optional<EFI_MTFTP4_CONFIG_DATA> Mtftp4Child::Config() const {
  if (!S_->Configured) {
    return std::nullopt;
  }
  return S_->Config;
}

std::optional<Mtftp4ErrorPacket> Mtftp4Child::LastError() const {
  return S_->LastError;
}

const Mtftp4Stats &Mtftp4Child::Stats() const {
  return S_->Stats;
}

Mtftp4Service::Mtftp4Service(Firmware &Fw, EFI_HANDLE Controller, Mtftp4ServiceOptions Options)
    : S_(std::make_unique<State>(Fw, Controller, std::move(Options))) {
  S_->Binding.CreateChild = Mtftp4CreateChild;
  S_->Binding.DestroyChild = Mtftp4DestroyChild;
  ServiceRegistry()[static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(&S_->Binding)] = S_.get();
  EFI_HANDLE Handle = Controller;
  if (Fw.InstallProtocol(&Handle, &S_->Binding) != EFI_SUCCESS) {
    throw std::runtime_error("MTFTP4: cannot install the service binding");
  }
}

Mtftp4Service::~Mtftp4Service() {
  bool Alive = S_->Alive();
  if (Alive && !S_->Children.empty()) {
    S_->Fw.RecordFault("MTFTP4: the service went away with " + std::to_string(S_->Children.size()) +
                       " child(ren) not destroyed; a driver may still hold them");
  }
  auto Doomed = std::move(S_->Children);
  S_->Children.clear();
  for (auto &Child : Doomed) {
    Mtftp4Child::State &C = Child->Internal();
    ChildRegistry().erase(C.Protocol);
    if (Alive) {
      if (S_->Fw.UninstallProtocol(C.Handle, EFI_MTFTP4_PROTOCOL_GUID, C.Protocol) == EFI_SUCCESS) {
        (void)S_->Fw.Memory().FreePool(C.Protocol);
      } else {
        S_->Fw.RecordFault("MTFTP4: a child's protocol could not be taken away from its holder");
      }
    }
  }
  if (Alive) {
    (void)S_->Fw.UninstallProtocol(S_->Controller, EFI_MTFTP4_SERVICE_BINDING_PROTOCOL_GUID,
                                   &S_->Binding);
  }
  ServiceRegistry().erase(static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(&S_->Binding));
}

EFI_HANDLE Mtftp4Service::Controller() const {
  return S_->Controller;
}

EFI_SERVICE_BINDING_PROTOCOL *Mtftp4Service::Binding() {
  return &S_->Binding;
}

void Mtftp4Service::SetDefaultServerPort(UINT16 Port) {
  S_->Options.DefaultServerPort = Port;
}

std::vector<Mtftp4Child *> Mtftp4Service::Children() const {
  std::vector<Mtftp4Child *> All;
  for (const auto &Child : S_->Children) {
    All.push_back(Child.get());
  }
  return All;
}

UINT64 Mtftp4Service::ChildrenCreated() const {
  return S_->Created;
}

Mtftp4Stats Mtftp4Service::TotalStats() const {
  Mtftp4Stats Total = S_->Retired;
  for (const auto &Child : S_->Children) {
    AddStats(Total, Child->Stats());
  }
  return Total;
}

std::optional<Mtftp4ErrorPacket> Mtftp4Service::LastError() const {
  return S_->LastError;
}

const std::vector<std::vector<std::string>> &Mtftp4Service::RequestOptions() const {
  return S_->RequestOptions;
}

const std::vector<UINT64> &Mtftp4Service::ReadBufferSizes() const {
  return S_->ReadBufferSizes;
}

void Mtftp4Service::OnPacket(std::function<void(UINT16 OpCode, UINT16 Block)> Observer) {
  S_->Observer = std::move(Observer);
}

void Mtftp4Service::FailCall(const std::string &Member, EFI_STATUS Status) {
  S_->Failures[Member] = Status;
}

}  // namespace platform
