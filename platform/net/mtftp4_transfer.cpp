// The wire side of MTFTP4: requests and their options, one exchange with a
// server over a socket of its own with its retransmissions, and the read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/net/mtftp4_state.h"

namespace platform::mtftp4 {

namespace {

constexpr UINT32 DEFAULT_BLOCK_SIZE = 512;
constexpr UINT32 MIN_BLOCK_SIZE = 8;
constexpr UINT32 MAX_BLOCK_SIZE = 65464;  // the largest that fits a UDP datagram
constexpr size_t MAX_REQUEST = 512;       // a request must fit one default packet
constexpr UINT64 NS_PER_SECOND = 1'000'000'000ULL;
// A real-clock wait looks in on the platform's timers and pollers this often.
constexpr UINT64 REAL_SLICE_MS = 10;
// How long a receive looks for an answer before it sleeps on the socket.
constexpr int SPIN_US = 200;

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

}  // namespace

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

namespace {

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

    Fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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
    // A receive waits one slice at most: on the real clock a short one, so that
    // the platform's timers keep running; on the virtual one the real time a
    // datagram is given before the clock moves to the deadline.
    UINT64 SliceMs = Fw().Clock().IsReal() ? REAL_SLICE_MS : C_.Service.Options.RealWaitMs;
    timeval Slice = {static_cast<time_t>(SliceMs / 1000),
                     static_cast<suseconds_t>(SliceMs % 1000 * 1000)};
    if (setsockopt(Fd_, SOL_SOCKET, SO_RCVTIMEO, &Slice, sizeof(Slice)) != 0) {
      return EFI_DEVICE_ERROR;
    }
    return EFI_SUCCESS;
  }

  // Sends Packet to the server and keeps it for retransmission.
  EFI_STATUS Send(std::vector<UINT8> Packet) {
    LastSent_ = std::move(Packet);
    Sends_ = 1;
    Deadline_ = Fw().Clock().Now() + TimeoutNs_;
    return SendTo(Server_, LastSent_);
  }

  // The next packet of the server's transfer, at least 4 bytes long, in Packet();
  // the kept packet is sent again on every timeout, EFI_TIMEOUT once TryCount sends
  // have gone unanswered.
  EFI_STATUS Receive(size_t *Length) {
    for (;;) {
      sockaddr_in From{};
      socklen_t FromLength = sizeof(From);
      ssize_t Got = ReceiveSoon(&From, &FromLength);
      if (Got >= 0 && Accept(From, Got)) {
        *Length = static_cast<size_t>(Got);
        if (C_.Service.Observer) {
          C_.Service.Observer(Be16(Received_.data()), Be16(Received_.data() + 2));
        }
        return EFI_SUCCESS;
      }
      if (Got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // An unreachable server, reported by ICMP.
        return errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH
                   ? EFI_ICMP_ERROR
                   : EFI_DEVICE_ERROR;
      }
      if (Got < 0) {
        Idle();  // a slice without a datagram
      }
      if (Fw().Clock().Now() < Deadline_) {
        continue;
      }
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

  // The next datagram: looked for without sleeping for a short while first, as a
  // firmware polls its adapter (a server on the same host answers within that
  // time, and a sleep and wake-up per packet would cost more than the answer),
  // then waited for a receive slice.
  ssize_t ReceiveSoon(sockaddr_in *From, socklen_t *FromLength) {
    auto Until = std::chrono::steady_clock::now() + std::chrono::microseconds(SPIN_US);
    do {
      *FromLength = sizeof(*From);
      ssize_t Got = recvfrom(Fd_, Received_.data(), Received_.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(From), FromLength);
      if (Got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        return Got;
      }
    } while (std::chrono::steady_clock::now() < Until);
    *FromLength = sizeof(*From);
    return recvfrom(Fd_, Received_.data(), Received_.size(), 0, reinterpret_cast<sockaddr *>(From),
                    FromLength);
  }

  // Whether a datagram belongs to the transfer: it comes from the server (its
  // first answer fixing the server's port) and is long enough for any answer. One
  // from another port of the server is told it has the wrong transfer.
  bool Accept(const sockaddr_in &From, ssize_t Length) {
    if (From.sin_addr.s_addr != Server_.sin_addr.s_addr) {
      return false;
    }
    if (!ServerTidKnown_) {
      Server_.sin_port = From.sin_port;
      ServerTidKnown_ = true;
    } else if (From.sin_port != Server_.sin_port) {
      (void)SendTo(From,
                   ErrorPacket(EFI_MTFTP4_ERRORCODE_UNKNOWN_TRANSFER_ID, "Unknown transfer ID"));
      return false;
    }
    return Length >= 4;
  }

  // A receive slice passed with nothing: the platform's timers and pollers run, and
  // on the virtual clock the wait has lasted until the deadline.
  void Idle() {
    SystemClock &Clock = Fw().Clock();
    UINT64 Now = Clock.Now();
    if (!Clock.IsReal() && Now < Deadline_) {
      Clock.Advance(Deadline_ - Now);
    } else {
      Clock.Poll();
    }
  }

  Mtftp4Child::State &C_;
  EFI_MTFTP4_PROTOCOL *This_;
  EFI_MTFTP4_TOKEN *Token_;
  int Fd_ = -1;
  sockaddr_in Server_{};
  bool ServerTidKnown_ = false;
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

}  // namespace

EFI_STATUS RunReadFile(Mtftp4Child::State &C, EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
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
  return Status;
}

EFI_STATUS RunGetInfo(Mtftp4Child::State &C, EFI_MTFTP4_PROTOCOL *This,
                      const EFI_MTFTP4_OVERRIDE_DATA *OverrideData, const UINT8 *Filename,
                      const UINT8 *ModeStr, UINT8 OptionCount, const EFI_MTFTP4_OPTION *OptionList,
                      UINT32 *PacketLength, EFI_MTFTP4_PACKET **Packet) {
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
}

}  // namespace platform::mtftp4
