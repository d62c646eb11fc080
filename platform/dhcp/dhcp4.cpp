// The DHCP4 service of a network controller and its scripted server. The client side
// follows the UEFI DHCP4 protocol; the messages follow RFC 2131 and RFC 2132.
#include "platform/net/dhcp4.h"
#include "platform/guarded.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <new>

namespace platform {

namespace {

// Stands between the fixed header and the options. WalkOptions takes a packet without it for
// something other than DHCP.
constexpr UINT8 MAGIC_COOKIE[4] = {99, 130, 83, 99};
// The least Length a packet can have; its options begin at this offset from the header.
constexpr UINT32 FIXED_PART = sizeof(EFI_DHCP4_HEADER) + sizeof(MAGIC_COOKIE);
constexpr UINT32 PACKET_PREFIX = 2 * sizeof(UINT32);  // Size and Length

constexpr UINT8 OPTION_PAD = 0;
constexpr UINT8 OPTION_SUBNET_MASK = 1;
constexpr UINT8 OPTION_ROUTER = 3;
constexpr UINT8 OPTION_REQUESTED_ADDRESS = 50;
constexpr UINT8 OPTION_LEASE_TIME = 51;
constexpr UINT8 OPTION_MESSAGE_TYPE = 53;
constexpr UINT8 OPTION_SERVER_ID = 54;
constexpr UINT8 OPTION_END = 255;

constexpr UINT8 DHCPDISCOVER = 1;
constexpr UINT8 DHCPOFFER = 2;
constexpr UINT8 DHCPREQUEST = 3;
constexpr UINT8 DHCPACK = 5;
constexpr UINT8 DHCPRELEASE = 7;

constexpr UINT8 BOOTREQUEST = 1;
constexpr UINT8 BOOTREPLY = 2;

constexpr UINT64 NS_PER_SECOND = 1000000000ULL;

// Swaps the bytes unconditionally, which gives network order on a little-endian host: 0x01020304
// is laid out in memory as 01 02 03 04.
UINT32 HostToNet32(UINT32 Value) {
  return __builtin_bswap32(Value);
}

// An all-zero address stands for "none given" in the configuration, which decides between
// Dhcp4Init and Dhcp4InitReboot.
bool IsZero(const EFI_IPv4_ADDRESS &Address) {
  return Address.Addr[0] == 0 && Address.Addr[1] == 0 && Address.Addr[2] == 0 &&
         Address.Addr[3] == 0;
}

EFI_IPv4_ADDRESS AddressAt(const UINT8 *Bytes) {
  EFI_IPv4_ADDRESS Address;
  std::memcpy(Address.Addr, Bytes, 4);
  return Address;
}

// Stands in when the options bring no SnpMode function: an initialized Ethernet interface with
// media present, so that Start does not end in EFI_NO_MEDIA.
EFI_SIMPLE_NETWORK_MODE DefaultSnpMode() {
  EFI_SIMPLE_NETWORK_MODE Mode{};
  Mode.State = EfiSimpleNetworkInitialized;
  Mode.HwAddressSize = 6;
  Mode.MediaHeaderSize = 14;
  Mode.MaxPacketSize = 1500;
  const UINT8 Mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA};
  std::memcpy(Mode.CurrentAddress.Addr, Mac, 6);
  std::memcpy(Mode.PermanentAddress.Addr, Mac, 6);
  std::memset(Mode.BroadcastAddress.Addr, 0xFF, 6);
  Mode.IfType = 1;
  Mode.MediaPresentSupported = TRUE;
  Mode.MediaPresent = TRUE;
  return Mode;
}

// ---------------------------------------------------------------------------
// Packets: an EFI_DHCP4_PACKET held in a byte vector
// ---------------------------------------------------------------------------
using PACKET = std::vector<UINT8>;

// The pointer leads into the vector's buffer and is good only until the vector grows, is
// reassigned or goes away.
EFI_DHCP4_PACKET *View(PACKET &Packet) {
  return reinterpret_cast<EFI_DHCP4_PACKET *>(Packet.data());
}
const EFI_DHCP4_PACKET *View(const PACKET &Packet) {
  return reinterpret_cast<const EFI_DHCP4_PACKET *>(Packet.data());
}

// Lays out Size, Length, header, cookie, options and end mark. Size counts the whole buffer and
// Length leaves out the 8 prefix bytes. With a 236-byte header and one option of 1 data byte,
// Length is 236 + 4 + 3 + 1 = 244 and Size is 252.
PACKET MakePacket(const EFI_DHCP4_HEADER &Header, const std::vector<Dhcp4Option> &Options) {
  PACKET Packet(PACKET_PREFIX + FIXED_PART);
  std::memcpy(Packet.data() + PACKET_PREFIX, &Header, sizeof(Header));
  std::memcpy(Packet.data() + PACKET_PREFIX + sizeof(Header), MAGIC_COOKIE, 4);
  for (const Dhcp4Option &Option : Options) {
    // An option's length is a single byte, so longer data is cut at 255 to keep the length and the
    // bytes in step.
    UINT8 Length = static_cast<UINT8>(std::min<size_t>(Option.Data.size(), 255));
    Packet.push_back(Option.Code);
    Packet.push_back(Length);
    Packet.insert(Packet.end(), Option.Data.begin(), Option.Data.begin() + Length);
  }
  Packet.push_back(OPTION_END);
  UINT32 Size = static_cast<UINT32>(Packet.size());
  UINT32 Length = Size - PACKET_PREFIX;
  std::memcpy(Packet.data(), &Size, 4);
  std::memcpy(Packet.data() + 4, &Length, 4);
  return Packet;
}

// The options of a packet, each pointing at its code byte; false for a packet that is not
// a DHCP message or whose options run past its length.
bool WalkOptions(const EFI_DHCP4_PACKET *Packet, std::vector<const UINT8 *> *Found) {
  UINT32 Length = Packet->Length;
  // The sum is done in 64 bits, so a Length close to the 32-bit maximum cannot wrap and pass as
  // fitting in Size.
  if (Length < FIXED_PART || static_cast<UINT64>(Packet->Size) < UINT64{Length} + PACKET_PREFIX) {
    return false;
  }
  const UINT8 *Base = reinterpret_cast<const UINT8 *>(&Packet->Dhcp4);
  if (std::memcmp(Base + sizeof(EFI_DHCP4_HEADER), MAGIC_COOKIE, 4) != 0) {
    return false;
  }
  const UINT8 *Options = Base + FIXED_PART;
  UINT32 Room = Length - FIXED_PART;
  UINT32 Offset = 0;
  while (Offset < Room) {
    UINT8 Code = Options[Offset];
    // Padding is a single byte with no length after it, unlike the options below.
    if (Code == OPTION_PAD) {
      Offset++;
      continue;
    }
    if (Code == OPTION_END) {
      break;
    }
    // The first test makes sure that the length byte exists before the second reads it. With Room
    // 5, Offset 3 and a length of 1, 3 + 2 + 1 = 6 is past the end and the packet is refused.
    if (Offset + 2 > Room || Offset + 2 + UINT32{Options[Offset + 1]} > Room) {
      return false;
    }
    Found->push_back(Options + Offset);
    Offset += 2 + Options[Offset + 1];
  }
  return true;
}

// Copies the options out, so the result outlives the packet. For a malformed packet it gives the
// options found before the fault, or none.
std::vector<Dhcp4Option> OptionsOf(const EFI_DHCP4_PACKET *Packet) {
  std::vector<const UINT8 *> Found;
  (void)WalkOptions(Packet, &Found);
  std::vector<Dhcp4Option> Options;
  for (const UINT8 *Option : Found) {
    Options.push_back({Option[0], std::vector<UINT8>(Option + 2, Option + 2 + Option[1])});
  }
  return Options;
}

// Returns the first option with the code, as a pointer into the caller's list that must not
// outlive it.
const Dhcp4Option *FindOption(const std::vector<Dhcp4Option> &Options, UINT8 Code) {
  for (const Dhcp4Option &Option : Options) {
    if (Option.Code == Code) {
      return &Option;
    }
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------
Dhcp4Option Dhcp4Option::Bytes(UINT8 Code, std::vector<UINT8> Data) {
  return {Code, std::move(Data)};
}

Dhcp4Option Dhcp4Option::Address(UINT8 Code, EFI_IPv4_ADDRESS Address) {
  return {Code, std::vector<UINT8>(Address.Addr, Address.Addr + 4)};
}

// Packs the addresses one after another into a single option: two routers make 8 data bytes.
Dhcp4Option Dhcp4Option::Addresses(UINT8 Code, const std::vector<EFI_IPv4_ADDRESS> &Addresses) {
  Dhcp4Option Option{Code, {}};
  for (const EFI_IPv4_ADDRESS &Address : Addresses) {
    Option.Data.insert(Option.Data.end(), Address.Addr, Address.Addr + 4);
  }
  return Option;
}

Dhcp4Option Dhcp4Option::Text(UINT8 Code, std::string_view Text) {
  return {Code, std::vector<UINT8>(Text.begin(), Text.end())};
}

// Most significant byte first, as DHCP sends numbers: 3600 becomes 00 00 0E 10.
Dhcp4Option Dhcp4Option::Number(UINT8 Code, UINT32 Value) {
  return {Code,
          {static_cast<UINT8>(Value >> 24), static_cast<UINT8>(Value >> 16),
           static_cast<UINT8>(Value >> 8), static_cast<UINT8>(Value)}};
}

const Dhcp4Option *Dhcp4SentPacket::Find(UINT8 Code) const {
  return FindOption(Options, Code);
}

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------
struct Dhcp4Child::State {
  // First, so that the protocol's This pointer is the state.
  EFI_DHCP4_PROTOCOL Protocol{};
  // The way from a protocol call back to the shared state; every child of a service works on the
  // same one.
  Dhcp4Service::State *Service = nullptr;
  EFI_HANDLE Handle = nullptr;
  // Lets Dhcp4Service::Holder turn the holding state back into the child object.
  Dhcp4Child *Owner = nullptr;
};

namespace {

// A configuration copied in: Data's pointers lead into the copies beside it.
struct CONFIG {
  EFI_DHCP4_CONFIG_DATA Data{};
  std::vector<UINT32> DiscoverTimeout;
  std::vector<UINT32> RequestTimeout;
  std::vector<std::vector<UINT8>> Options;  // code, length, data
  std::vector<EFI_DHCP4_PACKET_OPTION *> OptionList;

  // Reads every array by its count, so Configure must have refused null arrays with a nonzero
  // count and null option entries beforehand.
  explicit CONFIG(const EFI_DHCP4_CONFIG_DATA &From) : Data(From) {
    DiscoverTimeout.assign(From.DiscoverTimeout, From.DiscoverTimeout + From.DiscoverTryCount);
    RequestTimeout.assign(From.RequestTimeout, From.RequestTimeout + From.RequestTryCount);
    for (UINT32 Index = 0; Index < From.OptionCount; Index++) {
      const EFI_DHCP4_PACKET_OPTION *Option = From.OptionList[Index];
      const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Option);
      // An option is its code and length bytes followed by Length data bytes, hence the 2.
      Options.emplace_back(Bytes, Bytes + 2 + Option->Length);
    }
    for (auto &Option : Options) {
      OptionList.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Option.data()));
    }
    // Set after the vectors are filled, since growing them could move their buffers. Until here
    // Data still points at the caller's arrays.
    Data.DiscoverTimeout = DiscoverTimeout.empty() ? nullptr : DiscoverTimeout.data();
    Data.RequestTimeout = RequestTimeout.empty() ? nullptr : RequestTimeout.data();
    Data.OptionList = OptionList.empty() ? nullptr : OptionList.data();
  }
  // A copy's Data would point into the vectors of the object it was copied from.
  CONFIG(const CONFIG &) = delete;
  CONFIG &operator=(const CONFIG &) = delete;
};

// Built whole by LeaseFrom for each acknowledgement. Ack is kept because GetModeData and Reply
// hand out pointers to it.
struct LEASE {
  EFI_IPv4_ADDRESS ClientAddress{};
  EFI_IPv4_ADDRESS SubnetMask{};
  EFI_IPv4_ADDRESS RouterAddress{};
  EFI_IPv4_ADDRESS ServerAddress{};
  // Stays at this value when the acknowledgement carries no four-byte lease time.
  UINT32 LeaseTime = 0xFFFFFFFF;
  PACKET Ack;
  Dhcp4ScriptedOffer Script;  // what renewals are answered from
};

// A new lease runs Discover, Collect, Request, AwaitAck, Done; a renewal enters at Request.
// Collect can fall back to Discover and AwaitAck to Request for another try, and Finish can move
// any phase to Done.
enum class PHASE { Discover, Collect, Request, AwaitAck, Done };

// Keeps the offer together with its script. A callback may replace the packet, but the script
// still decides how the request is answered.
struct CANDIDATE {
  PACKET Offer;
  Dhcp4ScriptedOffer Script;
};

// One run of Start or RenewRebind. It is held by shared pointer so that it survives a step whose
// callback ends the run or starts another.
struct PROCESS {
  PHASE Phase = PHASE::Discover;
  // True when the caller gave no completion event. Run then works to the end before returning
  // instead of leaving the rest to the timer.
  bool Sync = true;
  bool Renewal = false;
  bool Rebind = false;
  EFI_EVENT CompletionEvent = nullptr;
  // The clock time, in nanoseconds, from which the next step may run.
  UINT64 Due = 0;
  // Counts discover tries, while RequestTry counts the requests for the offer selected; each
  // indexes its own list of timeouts.
  UINT32 Try = 0;
  UINT32 RequestTry = 0;
  UINT32 Xid = 0;
  // The current try.
  std::vector<Dhcp4ScriptedOffer> Offers;
  size_t NextOffer = 0;
  // The end of this try's time for offers. Only then are the offers that were put off looked at.
  UINT64 WindowEnd = 0;
  // Offers the callback answered with EFI_NOT_READY, in order of arrival.
  std::vector<CANDIDATE> Candidates;
  std::optional<CANDIDATE> Selected;
  // Settled when the request goes out: whether AwaitAck will find an acknowledgement or a timeout.
  bool Answered = false;
  // Holds the outcome once Phase is Done; Run returns it to a synchronous caller.
  EFI_STATUS Result = EFI_NOT_READY;
};

}  // namespace

struct Dhcp4Service::State {
  // First, so that the binding's This pointer is the state.
  EFI_SERVICE_BINDING_PROTOCOL Binding{};
  Firmware &Fw;
  EFI_HANDLE Controller = nullptr;
  Dhcp4ServiceOptions Options;
  std::vector<std::unique_ptr<Dhcp4Child>> Children;

  // The script for discovers still to come; each discover takes its own copy.
  std::vector<Dhcp4ScriptedOffer> Offers;
  UINT32 DiscoversToDrop = 0;
  bool RenewalsAnswered = true;

  std::vector<Dhcp4SentPacket> Sent;
  std::vector<Dhcp4CallbackRecord> Callbacks;
  std::vector<Dhcp4Call> Calls;
  std::map<std::string, EFI_STATUS> Failures;

  // One state for the whole service, not one for each child, so GetModeData shows it through every
  // child.
  EFI_DHCP4_STATE Machine = Dhcp4Stopped;
  // The child whose configuration is in force, or null. Configure sets it and LetGo clears it.
  Dhcp4Child::State *Holder = nullptr;
  std::unique_ptr<CONFIG> Config;
  std::optional<LEASE> Lease;
  // Stays set after the run has ended, so code that uses it has to check for Phase Done.
  std::shared_ptr<PROCESS> Process;
  UINT32 NextXid = 0x4D2B0001;

  EFI_EVENT Timer = nullptr;  // the next step of an asynchronous process

  State(Firmware &F, EFI_HANDLE C, Dhcp4ServiceOptions O)
      : Fw(F), Controller(C), Options(std::move(O)) {}

  // Asked again for each use, so that a change in media or address is seen by the next packet or
  // Start.
  EFI_SIMPLE_NETWORK_MODE SnpMode() const {
    return Options.SnpMode ? Options.SnpMode() : DefaultSnpMode();
  }

  // Valid only while Binding is the first member of State; ChildFrom relies on the same layout in
  // Dhcp4Child::State.
  static State *From(EFI_SERVICE_BINDING_PROTOCOL *This) { return reinterpret_cast<State *>(This); }
  static Dhcp4Child::State *ChildFrom(EFI_DHCP4_PROTOCOL *This) {
    return reinterpret_cast<Dhcp4Child::State *>(This);
  }

  // Hands the status back so that a member can record and return it in one statement.
  EFI_STATUS Log(EFI_HANDLE Child, const std::string &Member, EFI_STATUS Status) {
    Calls.push_back({Child, Member, Status});
    return Status;
  }

  // An armed failure for this member, consumed.
  std::optional<EFI_STATUS> TakeFailure(const std::string &Member) {
    auto Found = Failures.find(Member);
    // A null Configure is looked up as "Configure(null)" and falls back to a failure armed for
    // plain "Configure". An exact match is taken first.
    if (Found == Failures.end() && Member.rfind("Configure", 0) == 0) {
      Found = Failures.find("Configure");
    }
    if (Found == Failures.end()) {
      return std::nullopt;
    }
    EFI_STATUS Status = Found->second;
    Failures.erase(Found);
    return Status;
  }

  // --- Packets of the client and the server -----------------------------------------
  EFI_DHCP4_HEADER ClientHeader(UINT32 Xid, EFI_IPv4_ADDRESS ClientAddress) const {
    EFI_SIMPLE_NETWORK_MODE Mode = SnpMode();
    EFI_DHCP4_HEADER Header{};
    Header.OpCode = BOOTREQUEST;
    Header.HwType = Mode.IfType;
    // The cap of 16 is the size of the hardware address field, which keeps the copy below inside
    // it.
    Header.HwAddrLen = static_cast<UINT8>(std::min<UINT32>(Mode.HwAddressSize, 16));
    Header.Xid = HostToNet32(Xid);
    Header.ClientAddr = ClientAddress;
    std::memcpy(Header.ClientHwAddr, Mode.CurrentAddress.Addr, Header.HwAddrLen);
    return Header;
  }

  // Option 53, the message's own options, then every configured option in order.
  PACKET ClientPacket(UINT8 Type, UINT32 Xid, EFI_IPv4_ADDRESS ClientAddress,
                      std::vector<Dhcp4Option> Own) const {
    std::vector<Dhcp4Option> Options{{OPTION_MESSAGE_TYPE, {Type}}};
    Options.insert(Options.end(), Own.begin(), Own.end());
    if (Config) {
      for (const auto &Option : Config->Options) {
        // Skips the stored code and length bytes, because MakePacket writes them again.
        Options.push_back({Option[0], std::vector<UINT8>(Option.begin() + 2, Option.end())});
      }
    }
    return MakePacket(ClientHeader(Xid, ClientAddress), Options);
  }

  // Starts from the client's own header, so the transaction ID and hardware address match the
  // request, then turns it into a reply.
  PACKET ServerPacket(UINT8 Type, UINT32 Xid, const Dhcp4Reply &Reply) const {
    EFI_DHCP4_HEADER Header = ClientHeader(Xid, {});
    Header.OpCode = BOOTREPLY;
    Header.YourAddr = Reply.YourAddress;
    Header.ServerAddr = Reply.ServerAddress;
    Header.GatewayAddr = Reply.GatewayAddress;
    // Copies at most one byte less than the field. The header starts zeroed, so the name keeps a
    // terminating zero.
    std::memcpy(Header.ServerName, Reply.ServerName.data(),
                std::min<size_t>(Reply.ServerName.size(), sizeof(Header.ServerName) - 1));
    std::memcpy(Header.BootFileName, Reply.BootFile.data(),
                std::min<size_t>(Reply.BootFile.size(), sizeof(Header.BootFileName) - 1));
    std::vector<Dhcp4Option> Options;
    // A script that brings its own message type option keeps it and gets no second one.
    if (FindOption(Reply.Options, OPTION_MESSAGE_TYPE) == nullptr) {
      Options.push_back({OPTION_MESSAGE_TYPE, {Type}});
    }
    Options.insert(Options.end(), Reply.Options.begin(), Reply.Options.end());
    return MakePacket(Header, Options);
  }

  // Notes the packet in the form it has after the callback, so a replacement appears here and not
  // the packet first built. A message without a type option is recorded as type 0.
  void RecordSent(const PACKET &Packet) {
    Dhcp4SentPacket Entry;
    Entry.Child = Holder != nullptr ? Holder->Handle : nullptr;
    std::memcpy(&Entry.Header, &View(Packet)->Dhcp4.Header, sizeof(Entry.Header));
    Entry.Options = OptionsOf(View(Packet));
    const Dhcp4Option *Type = Entry.Find(OPTION_MESSAGE_TYPE);
    Entry.MessageType = Type != nullptr && !Type->Data.empty() ? Type->Data[0] : 0;
    Sent.push_back(std::move(Entry));
  }

  // --- The callback -----------------------------------------------------------------------
  // The configured callback's answer (EFI_SUCCESS without one). A replacement packet is
  // taken over into *Packet when the event allows one.
  EFI_STATUS Notify(EFI_DHCP4_EVENT Event, PACKET *Packet, bool MayReplace) {
    if (!Config || Config->Data.Dhcp4Callback == nullptr || Holder == nullptr) {
      return EFI_SUCCESS;
    }
    // Taken into locals because the callback may call back into the service, and destroying the
    // child there drops both Config and Holder.
    EFI_DHCP4_CALLBACK Callback = Config->Data.Dhcp4Callback;
    VOID *Context = Config->Data.CallbackContext;
    EFI_DHCP4_STATE Current = Machine;
    EFI_DHCP4_PACKET *Replacement = nullptr;
    EFI_STATUS Status =
        Callback(&Holder->Protocol, Context, Current, Event,
                 Packet != nullptr ? View(*Packet) : nullptr, MayReplace ? &Replacement : nullptr);
    Callbacks.push_back({Current, Event, Packet != nullptr, Status});
    if (Replacement != nullptr && Packet != nullptr) {
      std::vector<const UINT8 *> Ignored;
      if (WalkOptions(Replacement, &Ignored)) {
        const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Replacement);
        // Copies only the prefix and Length bytes. The replacement's Size may count a larger
        // buffer, so it is rewritten to match the copy.
        Packet->assign(Bytes, Bytes + PACKET_PREFIX + Replacement->Length);
        UINT32 Size = static_cast<UINT32>(Packet->size());
        std::memcpy(Packet->data(), &Size, 4);
      } else {
        Fw.RecordFault("DHCP4 callback handed back a packet that is not a DHCP message");
      }
      // A replacement belongs to the service once it is handed back, and its pool buffer is freed
      // whether or not its content was accepted.
      if (Fw.Memory().IsPool(Replacement)) {
        (void)Fw.Memory().FreePool(Replacement);
      } else {
        Fw.RecordFault("DHCP4 callback handed back a packet that is not a pool buffer");
      }
    }
    return Status;
  }

  // --- The process --------------------------------------------------------------------------
  UINT32 DiscoverTries() const {
    // A configured count of 0 means the service's defaults. DiscoverTimeoutNs tests the same
    // condition, so that the count and the list of timeouts come from one source.
    return Config && Config->Data.DiscoverTryCount != 0
               ? Config->Data.DiscoverTryCount
               : static_cast<UINT32>(Options.DefaultDiscoverTimeouts.size());
  }
  UINT32 RequestTries() const {
    return Config && Config->Data.RequestTryCount != 0
               ? Config->Data.RequestTryCount
               : static_cast<UINT32>(Options.DefaultRequestTimeouts.size());
  }
  static UINT64 TimeoutNs(const std::vector<UINT32> &Seconds, UINT32 Try) {
    // Past the end of the list the wait is 0. With timeouts of 1 and 2 seconds, try 1 gives
    // 2,000,000,000 ns; the multiplication is done in 64 bits.
    return Try < Seconds.size() ? Seconds[Try] * NS_PER_SECOND : 0;
  }
  UINT64 DiscoverTimeoutNs(UINT32 Try) const {
    return TimeoutNs(Config && Config->Data.DiscoverTryCount != 0 ? Config->DiscoverTimeout
                                                                  : Options.DefaultDiscoverTimeouts,
                     Try);
  }
  UINT64 RequestTimeoutNs(UINT32 Try) const {
    return TimeoutNs(Config && Config->Data.RequestTryCount != 0 ? Config->RequestTimeout
                                                                 : Options.DefaultRequestTimeouts,
                     Try);
  }
  UINT64 Now() const { return Fw.Clock().Now(); }

  // The single way for a process to end. The first result stands, so a step that goes on after a
  // callback has stopped the process cannot overwrite EFI_ABORTED.
  void Finish(PROCESS &P, EFI_STATUS Status) {
    if (P.Phase == PHASE::Done) {
      return;
    }
    P.Phase = PHASE::Done;
    P.Result = Status;
    if (Status != EFI_SUCCESS) {
      // Only a renewal that timed out goes back to Dhcp4Bound. Every other failure drops the lease
      // and returns to Dhcp4Init.
      if (P.Renewal && Status == EFI_TIMEOUT && Lease) {
        Machine = Dhcp4Bound;  // the lease still holds until it runs out
      } else {
        Machine = Dhcp4Init;
        Lease.reset();
      }
    }
    // Signalled last, when the phase, result and machine state are already final for whoever is
    // notified.
    if (P.CompletionEvent != nullptr) {
      (void)Fw.BootServices()->SignalEvent(P.CompletionEvent);
    }
  }

  // Ends a running process from outside (Stop, reconfiguration, a destroyed child).
  void Abort() {
    // Finish leaves the machine in Dhcp4Init and the lease gone, so callers that want another
    // state set it after this call.
    if (Process && Process->Phase != PHASE::Done) {
      Finish(*Process, EFI_ABORTED);
    }
  }

  // With two timeouts, tries 0 and 1 are made and the step to 2 ends in EFI_TIMEOUT. Setting Due
  // to now makes the next step send at once.
  void NextTry(PROCESS &P) {
    P.Try++;
    if (P.Try >= DiscoverTries()) {
      Finish(P, EFI_TIMEOUT);
      return;
    }
    P.Phase = PHASE::Discover;
    P.Due = Now();
  }

  void SendDiscover(PROCESS &P) {
    // Each try gets a new transaction ID, which its offers, request and acknowledgement then
    // share.
    P.Xid = NextXid++;
    std::vector<Dhcp4Option> Own;
    if (Config && !IsZero(Config->Data.ClientAddress)) {
      Own.push_back(Dhcp4Option::Address(OPTION_REQUESTED_ADDRESS, Config->Data.ClientAddress));
    }
    PACKET Discover = ClientPacket(DHCPDISCOVER, P.Xid, {}, Own);
    EFI_STATUS Status = Notify(Dhcp4SendDiscover, &Discover, true);
    // The callback may have called Stop or destroyed the child. A finished process must send
    // nothing more, which is why this test follows the callbacks that have steps after them.
    if (P.Phase == PHASE::Done) {
      return;
    }
    // EFI_NOT_READY lets the discover go out like success; any other error ends the process.
    if (EFI_ERROR(Status) && Status != EFI_NOT_READY) {
      Finish(P, EFI_ABORTED);
      return;
    }
    RecordSent(Discover);
    P.Offers.clear();
    // A dropped discover is still recorded as sent. It gets no offers, so the try waits out its
    // window.
    if (DiscoversToDrop > 0) {
      DiscoversToDrop--;
    } else {
      // A copy, so that a SetOffers call made during this try takes effect only with the next
      // discover.
      P.Offers = Offers;
    }
    P.NextOffer = 0;
    P.Candidates.clear();
    P.WindowEnd = Now() + DiscoverTimeoutNs(P.Try);
    P.Due = P.Offers.empty() ? P.WindowEnd : Now() + Options.ResponseDelayNs;
    P.Phase = PHASE::Collect;
  }

  // When the next thing can happen in this try: the next offer's arrival, else the
  // window's end.
  void CollectLater(PROCESS &P) {
    // Offers come one after another, each ResponseDelayNs after the last was handled. The maximum
    // keeps Due from lying in the past once the window has closed.
    P.Due = P.NextOffer < P.Offers.size() ? Now() + Options.ResponseDelayNs
                                          : std::max(P.WindowEnd, Now());
  }

  void Collect(PROCESS &P) {
    // Handles one offer for each step, so that time passes and other code can run between
    // arrivals.
    if (P.NextOffer < P.Offers.size()) {
      Dhcp4ScriptedOffer Script = P.Offers[P.NextOffer++];
      PACKET Offer = ServerPacket(DHCPOFFER, P.Xid, Script.Offer);
      EFI_STATUS Status = Notify(Dhcp4RcvdOffer, &Offer, false);
      if (P.Phase == PHASE::Done) {
        return;
      }
      // Success takes this offer at once, without waiting for the others. It is also the answer
      // when no callback is configured, so the first offer then wins.
      if (Status == EFI_SUCCESS) {
        Select(P, {std::move(Offer), std::move(Script)});
      } else if (Status == EFI_ABORTED) {
        Finish(P, EFI_ABORTED);
      } else {
        // Another error says nothing more than that this offer will not do.
        if (Status == EFI_NOT_READY) {
          P.Candidates.push_back({std::move(Offer), std::move(Script)});
        }
        CollectLater(P);
      }
      return;
    }
    // The offers are used up but the window is still open, so the process sleeps until it ends.
    if (Now() < P.WindowEnd) {
      P.Due = P.WindowEnd;
      return;
    }
    // Nothing was chosen outright, so the earliest offer put off is tried. If Select turns it
    // down, the next step comes back here for the one after it.
    if (!P.Candidates.empty()) {
      CANDIDATE First = std::move(P.Candidates.front());
      P.Candidates.erase(P.Candidates.begin());
      Select(P, std::move(First));
      return;
    }
    NextTry(P);
  }

  // Leads to a request unless the callback objects. The callback may replace the packet, and the
  // request is then built from the replacement.
  void Select(PROCESS &P, CANDIDATE Chosen) {
    EFI_STATUS Status = Notify(Dhcp4SelectOffer, &Chosen.Offer, true);
    if (P.Phase == PHASE::Done) {
      return;
    }
    if (Status == EFI_ABORTED) {
      Finish(P, EFI_ABORTED);
      return;
    }
    // Here EFI_NOT_READY counts as a refusal too, unlike in the steps that send packets.
    if (EFI_ERROR(Status)) {
      CollectLater(P);  // this one is out; the others still have their chance
      return;
    }
    P.Selected = std::move(Chosen);
    Machine = Dhcp4Requesting;
    P.Phase = PHASE::Request;
    P.RequestTry = 0;
    // The request goes out in the next step and not from here, so each step sends or receives at
    // most one packet.
    P.Due = Now();
  }

  void SendRequest(PROCESS &P) {
    std::vector<Dhcp4Option> Own;
    EFI_IPv4_ADDRESS ClientAddress{};
    if (P.Renewal) {
      if (!Lease) {
        Finish(P, EFI_ABORTED);
        return;
      }
      ClientAddress = Lease->ClientAddress;  // renewals name no server and ask for no address
    } else {
      const EFI_DHCP4_PACKET *Offer = View(P.Selected->Offer);
      // The address asked for is the one in the offer's header, taken from the selected packet
      // after any replacement.
      Own.push_back(Dhcp4Option::Address(OPTION_REQUESTED_ADDRESS, Offer->Dhcp4.Header.YourAddr));
      std::vector<Dhcp4Option> Offered = OptionsOf(Offer);
      const Dhcp4Option *Server = FindOption(Offered, OPTION_SERVER_ID);
      // Copied from the offer when it has one; without it the request names no server.
      if (Server != nullptr) {
        Own.push_back(*Server);
      }
    }
    PACKET Request = ClientPacket(DHCPREQUEST, P.Xid, ClientAddress, Own);
    EFI_STATUS Status = Notify(Dhcp4SendRequest, &Request, true);
    if (P.Phase == PHASE::Done) {
      return;
    }
    if (EFI_ERROR(Status) && Status != EFI_NOT_READY) {
      Finish(P, EFI_ABORTED);
      return;
    }
    RecordSent(Request);
    // A renewal follows the service-wide switch, a first request the selected offer's script.
    P.Answered = P.Renewal ? RenewalsAnswered : P.Selected->Script.AnswerRequest;
    P.Phase = PHASE::AwaitAck;
    // An answer is due after the response delay. Without one the step comes when this try's
    // timeout has run out.
    P.Due = Now() + (P.Answered ? Options.ResponseDelayNs : RequestTimeoutNs(P.RequestTry));
  }

  void AwaitAck(PROCESS &P) {
    // Nobody answered, so reaching this step means the timeout is over. With timeouts of 4 and 8
    // seconds the request is sent twice and EFI_TIMEOUT follows after 12 seconds.
    if (!P.Answered) {
      P.RequestTry++;
      if (P.RequestTry >= RequestTries()) {
        Finish(P, EFI_TIMEOUT);
      } else {
        P.Phase = PHASE::Request;
        P.Due = Now();
      }
      return;
    }
    const Dhcp4ScriptedOffer &Script = P.Selected->Script;
    // A script without its own acknowledgement repeats the content of the offer.
    PACKET Ack = ServerPacket(DHCPACK, P.Xid, Script.Ack ? *Script.Ack : Script.Offer);
    EFI_STATUS Status = Notify(Dhcp4RcvdAck, &Ack, false);
    if (P.Phase == PHASE::Done) {
      return;
    }
    if (EFI_ERROR(Status) && Status != EFI_NOT_READY) {
      Finish(P, EFI_ABORTED);
      return;
    }
    Lease = LeaseFrom(std::move(Ack), Script);
    // Set together with the lease before the last callback, so that GetModeData called from there
    // already shows the bound state.
    Machine = Dhcp4Bound;
    // Reported for a new lease only. The callback's answer is ignored, as the lease is already in
    // place, but a Stop made there still wins over the success below.
    if (!P.Renewal) {
      (void)Notify(Dhcp4BoundCompleted, nullptr, false);
    }
    Finish(P, EFI_SUCCESS);
  }

  static LEASE LeaseFrom(PACKET Ack, const Dhcp4ScriptedOffer &Script) {
    LEASE Lease;
    const EFI_DHCP4_PACKET *Packet = View(Ack);
    Lease.ClientAddress = Packet->Dhcp4.Header.YourAddr;
    // A default that a server identifier option in the loop below overrides.
    Lease.ServerAddress = Packet->Dhcp4.Header.ServerAddr;
    for (const Dhcp4Option &Option : OptionsOf(Packet)) {
      if (Option.Code == OPTION_SUBNET_MASK && Option.Data.size() >= 4) {
        Lease.SubnetMask = AddressAt(Option.Data.data());
      } else if (Option.Code == OPTION_ROUTER && Option.Data.size() >= 4) {
        // The option may list several routers, and the first four bytes are the first of them.
        Lease.RouterAddress = AddressAt(Option.Data.data());
      } else if (Option.Code == OPTION_SERVER_ID && Option.Data.size() == 4) {
        Lease.ServerAddress = AddressAt(Option.Data.data());
      } else if (Option.Code == OPTION_LEASE_TIME && Option.Data.size() == 4) {
        // Joins the bytes most significant first: 00 00 0E 10 gives 3600 seconds.
        Lease.LeaseTime = (UINT32{Option.Data[0]} << 24) | (UINT32{Option.Data[1]} << 16) |
                          (UINT32{Option.Data[2]} << 8) | Option.Data[3];
      }
    }
    Lease.Ack = std::move(Ack);
    Lease.Script = Script;
    return Lease;
  }

  // One step of the process, at TPL_CALLBACK as network notifications run.
  void Step(const std::shared_ptr<PROCESS> &P) {
    EFI_TPL Old = Fw.CurrentTpl();
    // RaiseTPL must not be used to go down, so a caller already at this level or above stays where
    // it is and nothing is restored.
    bool Raise = Old < TPL_CALLBACK;
    if (Raise) {
      (void)Fw.BootServices()->RaiseTPL(TPL_CALLBACK);
    }
    switch (P->Phase) {
      case PHASE::Discover:
        SendDiscover(*P);
        break;
      case PHASE::Collect:
        Collect(*P);
        break;
      case PHASE::Request:
        SendRequest(*P);
        break;
      case PHASE::AwaitAck:
        AwaitAck(*P);
        break;
      case PHASE::Done:
        break;
    }
    if (Raise) {
      Fw.BootServices()->RestoreTPL(Old);
    }
  }

  // Runs a process to its end (synchronous calls) or to its first wait.
  EFI_STATUS Run(const std::shared_ptr<PROCESS> &P) {
    // Set before the first step, so that a Stop called from its callback finds the process to
    // abort.
    Process = P;
    // The first packet goes out before Start or RenewRebind returns, in asynchronous calls too.
    Step(P);
    if (!P->Sync) {
      // Even a process that ended at once has been started: its event tells the rest.
      ArmTimer(*P);
      return EFI_SUCCESS;
    }
    // Moves the firmware's clock forward to the next due time instead of sleeping. After each
    // advance the phase and the time are tested again before a step is taken.
    while (P->Phase != PHASE::Done) {
      UINT64 Current = Now();
      if (P->Due > Current) {
        Fw.Clock().Advance(P->Due - Current);
        continue;
      }
      Step(P);
    }
    return P->Result;
  }

  // Asynchronous processes move on in a timer notification at TPL_CALLBACK, as a network
  // stack's receive and retry notifications run: never while a caller holds that level.
  static VOID EFIAPI TimerNotify(EFI_EVENT Event, VOID *Context) {
    State *S = static_cast<State *>(Context);
    // Keeps a C++ exception from leaving through the EFI notification; it is recorded as a fault
    // instead.
    try {
      S->Pump();
    } catch (const std::exception &E) {
      S->Fw.RecordFault(std::string("DHCP4 process: ") + E.what());
    }
  }

  void Pump() {
    // A reference of its own keeps the process alive while a callback replaces the member.
    std::shared_ptr<PROCESS> P = Process;
    if (!P || P->Sync || P->Phase == PHASE::Done) {
      return;
    }
    // Runs every step that is due by now, since several may share one moment, such as a request
    // directly after a selection.
    while (P->Phase != PHASE::Done && Now() >= P->Due) {
      Step(P);
    }
    ArmTimer(*P);
  }

  void ArmTimer(const PROCESS &P) {
    // Nothing is armed for a finished process, so Pump can call this after its loop without a
    // check.
    if (Timer == nullptr || P.Phase == PHASE::Done) {
      return;
    }
    UINT64 Current = Now();
    // Timers count units of 100 ns, and rounding up keeps the notification from coming before Due:
    // a wait of 150 ns becomes 2 units.
    UINT64 Wait = P.Due > Current ? P.Due - Current : 0;
    (void)Fw.BootServices()->SetTimer(Timer, TimerRelative, (Wait + 99) / 100);
  }

  std::shared_ptr<PROCESS> NewProcess(EFI_EVENT CompletionEvent) {
    auto P = std::make_shared<PROCESS>();
    P->Sync = CompletionEvent == nullptr;
    P->CompletionEvent = CompletionEvent;
    return P;
  }

  // --- Service binding ------------------------------------------------------------------------
  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);

  // Drops the configuration and lease that a child held.
  void LetGo(Dhcp4Child::State *Child) {
    // A child that holds nothing can be let go without touching another child's lease.
    if (Holder != Child) {
      return;
    }
    // Has to come first, because it leaves the machine in Dhcp4Init; the assignment at the end
    // then makes it Dhcp4Stopped.
    Abort();
    Config.reset();
    Lease.reset();
    Holder = nullptr;
    Machine = Dhcp4Stopped;
  }

  // --- Protocol members -----------------------------------------------------------------------
  static EFI_STATUS EFIAPI GetModeData(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Mode);
  static EFI_STATUS EFIAPI Configure(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_CONFIG_DATA *Data);
  static EFI_STATUS EFIAPI Start(EFI_DHCP4_PROTOCOL *This, EFI_EVENT CompletionEvent);
  static EFI_STATUS EFIAPI RenewRebind(EFI_DHCP4_PROTOCOL *This, BOOLEAN RebindRequest,
                                       EFI_EVENT CompletionEvent);
  static EFI_STATUS EFIAPI Release(EFI_DHCP4_PROTOCOL *This);
  static EFI_STATUS EFIAPI Stop(EFI_DHCP4_PROTOCOL *This);
  static EFI_STATUS EFIAPI Build(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *SeedPacket,
                                 UINT32 DeleteCount, UINT8 *DeleteList, UINT32 AppendCount,
                                 EFI_DHCP4_PACKET_OPTION *AppendList[],
                                 EFI_DHCP4_PACKET **NewPacket);
  static EFI_STATUS EFIAPI TransmitReceive(EFI_DHCP4_PROTOCOL *This,
                                           EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token);
  static EFI_STATUS EFIAPI Parse(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet,
                                 UINT32 *OptionCount, EFI_DHCP4_PACKET_OPTION *PacketOptionList[]);
};

// ---------------------------------------------------------------------------
// Service binding
// ---------------------------------------------------------------------------
EFI_STATUS EFIAPI Dhcp4Service::State::CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                   EFI_HANDLE *ChildHandle) {
  // Tested outside Guarded because without This there is no state to log the call in.
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  State *S = From(This);
  return Guarded("DHCP4 CreateChild", [&]() -> EFI_STATUS {
    if (ChildHandle == nullptr) {
      return S->Log(nullptr, "CreateChild", EFI_INVALID_PARAMETER);
    }
    if (auto Failure = S->TakeFailure("CreateChild")) {
      return S->Log(nullptr, "CreateChild", *Failure);
    }
    auto CS = std::make_unique<Dhcp4Child::State>();
    CS->Protocol.GetModeData = GetModeData;
    CS->Protocol.Configure = Configure;
    CS->Protocol.Start = Start;
    CS->Protocol.RenewRebind = RenewRebind;
    CS->Protocol.Release = Release;
    CS->Protocol.Stop = Stop;
    CS->Protocol.Build = Build;
    CS->Protocol.TransmitReceive = TransmitReceive;
    CS->Protocol.Parse = Parse;
    CS->Service = S;
    // The state moves into the child object below, but its address stays the same, and that
    // address is what gets installed.
    Dhcp4Child::State *Raw = CS.get();
    auto Child = std::make_unique<Dhcp4Child>(std::move(CS));
    Raw->Owner = Child.get();
    EFI_HANDLE Handle = *ChildHandle;
    // ChildHandle is both input and output. It is written only after the install has succeeded,
    // and on failure the new child is freed on return.
    EFI_STATUS Status = S->Fw.InstallProtocol(&Handle, EFI_DHCP4_PROTOCOL_GUID, &Raw->Protocol);
    if (EFI_ERROR(Status)) {
      return S->Log(nullptr, "CreateChild", Status);
    }
    Raw->Handle = Handle;
    *ChildHandle = Handle;
    S->Children.push_back(std::move(Child));
    return S->Log(nullptr, "CreateChild", EFI_SUCCESS);
  });
}

EFI_STATUS EFIAPI Dhcp4Service::State::DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                    EFI_HANDLE ChildHandle) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  State *S = From(This);
  return Guarded("DHCP4 DestroyChild", [&]() -> EFI_STATUS {
    if (ChildHandle == nullptr) {
      return S->Log(nullptr, "DestroyChild", EFI_INVALID_PARAMETER);
    }
    auto Found = std::find_if(S->Children.begin(), S->Children.end(),
                              [&](const auto &C) { return C->S_->Handle == ChildHandle; });
    if (Found == S->Children.end()) {
      return S->Log(ChildHandle, "DestroyChild", EFI_UNSUPPORTED);
    }
    if (auto Failure = S->TakeFailure("DestroyChild")) {
      return S->Log(ChildHandle, "DestroyChild", *Failure);
    }
    Dhcp4Child::State *CS = (*Found)->S_.get();
    // Drivers that still have the child open are asked to let go, as for any uninstall.
    EFI_STATUS Status = S->Fw.BootServices()->UninstallProtocolInterface(
        ChildHandle, &EFI_DHCP4_PROTOCOL_GUID, &CS->Protocol);
    // When the protocol cannot be removed, the child stays fully alive with its configuration and
    // lease.
    if (EFI_ERROR(Status)) {
      return S->Log(ChildHandle, "DestroyChild", Status);
    }
    // Comes after the uninstall, so that a refused uninstall costs the child nothing. For a child
    // that is not the holder only the pointer is compared.
    S->LetGo(CS);
    // The vector may have changed while drivers were disconnected.
    Found = std::find_if(S->Children.begin(), S->Children.end(),
                         [&](const auto &C) { return C->S_.get() == CS; });
    if (Found != S->Children.end()) {
      S->Children.erase(Found);
    }
    return S->Log(ChildHandle, "DestroyChild", EFI_SUCCESS);
  });
}

// ---------------------------------------------------------------------------
// Protocol members
// ---------------------------------------------------------------------------
EFI_STATUS EFIAPI Dhcp4Service::State::GetModeData(EFI_DHCP4_PROTOCOL *This,
                                                   EFI_DHCP4_MODE_DATA *Mode) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Dhcp4Child::State *C = ChildFrom(This);
  State *S = C->Service;
  return Guarded("DHCP4 GetModeData", [&]() -> EFI_STATUS {
    const char *Member = "GetModeData";
    if (Mode == nullptr) {
      return S->Log(C->Handle, Member, EFI_INVALID_PARAMETER);
    }
    if (auto Failure = S->TakeFailure(Member)) {
      return S->Log(C->Handle, Member, *Failure);
    }
    *Mode = {};
    Mode->State = S->Machine;
    if (S->Config) {
      // The pointers inside lead to the service's own copy. They are good until the next Configure
      // or until the holder lets go, and the caller must not free them.
      Mode->ConfigData = S->Config->Data;
    }
    EFI_SIMPLE_NETWORK_MODE Snp = S->SnpMode();
    Mode->ClientMacAddress = Snp.CurrentAddress;
    if (S->Lease) {
      Mode->ClientAddress = S->Lease->ClientAddress;
      Mode->ServerAddress = S->Lease->ServerAddress;
      Mode->RouterAddress = S->Lease->RouterAddress;
      Mode->SubnetMask = S->Lease->SubnetMask;
      Mode->LeaseTime = S->Lease->LeaseTime;
      // Points into the lease and not to a copy, so it is good only until the lease is replaced or
      // dropped.
      Mode->ReplyPacket = View(S->Lease->Ack);
    }
    return S->Log(C->Handle, Member, EFI_SUCCESS);
  });
}

EFI_STATUS EFIAPI Dhcp4Service::State::Configure(EFI_DHCP4_PROTOCOL *This,
                                                 EFI_DHCP4_CONFIG_DATA *Data) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Dhcp4Child::State *C = ChildFrom(This);
  State *S = C->Service;
  return Guarded("DHCP4 Configure", [&]() -> EFI_STATUS {
    // The null form has a name of its own, so that logs and armed failures can tell releasing from
    // configuring.
    std::string Member = Data != nullptr ? "Configure" : "Configure(null)";
    if (auto Failure = S->TakeFailure(Member)) {
      return S->Log(C->Handle, Member, *Failure);
    }
    if (Data != nullptr) {
      // These tests must come before CONFIG is built, which reads the arrays by their counts
      // without looking for null.
      bool Bad = (Data->DiscoverTryCount > 0 && Data->DiscoverTimeout == nullptr) ||
                 (Data->RequestTryCount > 0 && Data->RequestTimeout == nullptr) ||
                 (Data->OptionCount > 0 && Data->OptionList == nullptr);
      for (UINT32 Index = 0; !Bad && Index < Data->OptionCount; Index++) {
        Bad = Data->OptionList[Index] == nullptr;
      }
      // A client address to reuse must be one a host can have.
      const UINT8 *A = Data->ClientAddress.Addr;
      Bad = Bad || (!IsZero(Data->ClientAddress) &&
                    (A[0] >= 224 || (A[0] == 255 && A[1] == 255 && A[2] == 255 && A[3] == 255)));
      if (Bad) {
        return S->Log(C->Handle, Member, EFI_INVALID_PARAMETER);
      }
    }
    // One child at a time: others are refused until the holder configures with null or is
    // destroyed.
    if (S->Holder != nullptr && S->Holder != C) {
      return S->Log(C->Handle, Member, EFI_ACCESS_DENIED);
    }
    // Only states without a running process are accepted. During discovery, a request or a renewal
    // the configuration must not change, because the process reads it at each step.
    switch (S->Machine) {
      case Dhcp4Stopped:
      case Dhcp4Init:
      case Dhcp4InitReboot:
      case Dhcp4Bound:
        break;
      default:
        return S->Log(C->Handle, Member, EFI_ACCESS_DENIED);
    }
    if (Data == nullptr) {
      S->LetGo(C);
      return S->Log(C->Handle, Member, EFI_SUCCESS);
    }
    // Copied before the old copy goes: the caller may hand back what GetModeData gave.
    auto Config = std::make_unique<CONFIG>(*Data);
    S->Config = std::move(Config);
    S->Holder = C;
    // A new configuration gives up any lease at once, without sending a release.
    S->Lease.reset();
    // A client address in the configuration leads to Dhcp4InitReboot, but Start runs the same
    // process from either state. The address then goes into the discover as the requested one.
    S->Machine = IsZero(Data->ClientAddress) ? Dhcp4Init : Dhcp4InitReboot;
    return S->Log(C->Handle, Member, EFI_SUCCESS);
  });
}

EFI_STATUS EFIAPI Dhcp4Service::State::Start(EFI_DHCP4_PROTOCOL *This, EFI_EVENT CompletionEvent) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Dhcp4Child::State *C = ChildFrom(This);
  State *S = C->Service;
  return Guarded("DHCP4 Start", [&]() -> EFI_STATUS {
    const char *Member = "Start";
    if (auto Failure = S->TakeFailure(Member)) {
      return S->Log(C->Handle, Member, *Failure);
    }
    if (CompletionEvent != nullptr && !S->Fw.IsEvent(CompletionEvent)) {
      return S->Log(C->Handle, Member, EFI_INVALID_PARAMETER);
    }
    if (S->Machine == Dhcp4Stopped) {
      return S->Log(C->Handle, Member, EFI_NOT_STARTED);
    }
    // Covers a lease already held, a process under way and a child that does not hold the
    // configuration.
    if (S->Holder != C || (S->Machine != Dhcp4Init && S->Machine != Dhcp4InitReboot)) {
      return S->Log(C->Handle, Member, EFI_ALREADY_STARTED);
    }
    EFI_SIMPLE_NETWORK_MODE Snp = S->SnpMode();
    if (Snp.MediaPresentSupported && !Snp.MediaPresent) {
      return S->Log(C->Handle, Member, EFI_NO_MEDIA);
    }
    // Set before the run, because callbacks are told this state, and a second Start or Configure
    // from one of them is refused by it.
    S->Machine = Dhcp4Selecting;
    // Logged before it runs, so that calls made from the callback follow it.
    size_t Entry = S->Calls.size();
    // Holds the place until the result is known. It is found again by index, because calls logged
    // in the meantime may move the vector.
    S->Log(C->Handle, Member, EFI_NOT_READY);
    EFI_STATUS Status = S->Run(S->NewProcess(CompletionEvent));
    S->Calls[Entry].Status = Status;
    // For an asynchronous call this only says that the process has started; the machine state
    // tells the outcome once the event is signalled.
    return Status;
  });
}

EFI_STATUS EFIAPI Dhcp4Service::State::RenewRebind(EFI_DHCP4_PROTOCOL *This, BOOLEAN RebindRequest,
                                                   EFI_EVENT CompletionEvent) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Dhcp4Child::State *C = ChildFrom(This);
  State *S = C->Service;
  return Guarded("DHCP4 RenewRebind", [&]() -> EFI_STATUS {
    const char *Member = "RenewRebind";
    if (auto Failure = S->TakeFailure(Member)) {
      return S->Log(C->Handle, Member, *Failure);
    }
    if (CompletionEvent != nullptr && !S->Fw.IsEvent(CompletionEvent)) {
      return S->Log(C->Handle, Member, EFI_INVALID_PARAMETER);
    }
    if (S->Machine == Dhcp4Stopped) {
      return S->Log(C->Handle, Member, EFI_NOT_STARTED);
    }
    if (S->Holder != C || S->Machine != Dhcp4Bound || !S->Lease) {
      return S->Log(C->Handle, Member, EFI_ACCESS_DENIED);
    }
    auto P = S->NewProcess(CompletionEvent);
    P->Renewal = true;
    P->Rebind = RebindRequest != FALSE;
    P->Xid = S->NextXid++;
    // The current lease plays the part of the selected offer, so AwaitAck can build the new
    // acknowledgement from the script that granted it.
    P->Selected = CANDIDATE{S->Lease->Ack, S->Lease->Script};
    P->Phase = PHASE::Request;
    // The difference between renewing and rebinding shows only in this state; the packets and the
    // timeouts are the same.
    S->Machine = P->Rebind ? Dhcp4Rebinding : Dhcp4Renewing;
    size_t Entry = S->Calls.size();
    S->Log(C->Handle, Member, EFI_NOT_READY);
    EFI_STATUS Status = S->Run(P);
    S->Calls[Entry].Status = Status;
    return Status;
  });
}

EFI_STATUS EFIAPI Dhcp4Service::State::Release(EFI_DHCP4_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Dhcp4Child::State *C = ChildFrom(This);
  State *S = C->Service;
  return Guarded("DHCP4 Release", [&]() -> EFI_STATUS {
    const char *Member = "Release";
    if (auto Failure = S->TakeFailure(Member)) {
      return S->Log(C->Handle, Member, *Failure);
    }
    if (S->Holder != C) {
      return S->Log(C->Handle, Member, EFI_ACCESS_DENIED);
    }
    switch (S->Machine) {
      case Dhcp4Bound:
      case Dhcp4Renewing:
      case Dhcp4Rebinding: {
        // Copied because ending a renewal drops the lease, while the release still needs its
        // addresses.
        LEASE Given = *S->Lease;
        S->Abort();  // a renewal under way
        std::vector<Dhcp4Option> Own;
        Own.push_back(Dhcp4Option::Address(OPTION_SERVER_ID, Given.ServerAddress));
        // Recorded directly: the callback is not consulted and no answer is awaited.
        S->RecordSent(S->ClientPacket(DHCPRELEASE, S->NextXid++, Given.ClientAddress, Own));
        break;
      }
      // No lease was obtained yet, so there is nothing to tell a server.
      case Dhcp4InitReboot:
        break;
      default:
        return S->Log(C->Handle, Member, EFI_ACCESS_DENIED);
    }
    S->Lease.reset();
    // The configuration and its holder remain, so Start may follow without another Configure.
    S->Machine = Dhcp4Init;
    return S->Log(C->Handle, Member, EFI_SUCCESS);
  });
}

EFI_STATUS EFIAPI Dhcp4Service::State::Stop(EFI_DHCP4_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Dhcp4Child::State *C = ChildFrom(This);
  State *S = C->Service;
  return Guarded("DHCP4 Stop", [&]() -> EFI_STATUS {
    const char *Member = "Stop";
    if (auto Failure = S->TakeFailure(Member)) {
      return S->Log(C->Handle, Member, *Failure);
    }
    S->Abort();
    S->Lease.reset();
    // Comes after Abort, which leaves Dhcp4Init behind. Configuration and holder are kept, but
    // Start answers EFI_NOT_STARTED until Configure is called again.
    S->Machine = Dhcp4Stopped;
    return S->Log(C->Handle, Member, EFI_SUCCESS);
  });
}

EFI_STATUS EFIAPI Dhcp4Service::State::Build(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *SeedPacket,
                                             UINT32 DeleteCount, UINT8 *DeleteList,
                                             UINT32 AppendCount,
                                             EFI_DHCP4_PACKET_OPTION *AppendList[],
                                             EFI_DHCP4_PACKET **NewPacket) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Dhcp4Child::State *C = ChildFrom(This);
  State *S = C->Service;
  return Guarded("DHCP4 Build", [&]() -> EFI_STATUS {
    const char *Member = "Build";
    std::vector<const UINT8 *> Seed;
    bool Bad = SeedPacket == nullptr || NewPacket == nullptr ||
               (DeleteCount > 0 && DeleteList == nullptr) ||
               (AppendCount > 0 && AppendList == nullptr);
    for (UINT32 Index = 0; !Bad && Index < AppendCount; Index++) {
      Bad = AppendList[Index] == nullptr;
    }
    // The seed is walked only when the pointers are good. An armed failure is taken after this, so
    // a call with bad arguments does not use it up.
    if (Bad || !WalkOptions(SeedPacket, &Seed)) {
      return S->Log(C->Handle, Member, EFI_INVALID_PARAMETER);
    }
    if (auto Failure = S->TakeFailure(Member)) {
      return S->Log(C->Handle, Member, *Failure);
    }
    // An option leaves the seed when it is listed for deletion or when an appended one has the
    // same code. From a seed of 53, 55 and 60, deleting 60 and appending 55 gives 53 and the new
    // 55.
    auto Dropped = [&](UINT8 Code) {
      for (UINT32 Index = 0; Index < DeleteCount; Index++) {
        if (DeleteList[Index] == Code) {
          return true;
        }
      }
      for (UINT32 Index = 0; Index < AppendCount; Index++) {
        if (AppendList[Index]->OpCode == Code) {
          return true;  // replaced by the appended one
        }
      }
      return false;
    };
    std::vector<Dhcp4Option> Options;
    for (const UINT8 *Option : Seed) {
      if (!Dropped(Option[0])) {
        Options.push_back({Option[0], std::vector<UINT8>(Option + 2, Option + 2 + Option[1])});
      }
    }
    // Appended options follow those kept from the seed, in the caller's order.
    for (UINT32 Index = 0; Index < AppendCount; Index++) {
      const EFI_DHCP4_PACKET_OPTION *Option = AppendList[Index];
      Options.push_back(
          {Option->OpCode, std::vector<UINT8>(Option->Data, Option->Data + Option->Length)});
    }
    PACKET Built = MakePacket(SeedPacket->Dhcp4.Header, Options);
    void *Buffer = nullptr;
    // The new packet is a pool buffer that belongs to the caller. NewPacket is written only on
    // success.
    EFI_STATUS Status = S->Fw.Memory().AllocatePool(EfiBootServicesData, Built.size(), &Buffer,
                                                    S->Fw.CurrentImage());
    if (EFI_ERROR(Status)) {
      return S->Log(C->Handle, Member, EFI_OUT_OF_RESOURCES);
    }
    std::memcpy(Buffer, Built.data(), Built.size());
    *NewPacket = static_cast<EFI_DHCP4_PACKET *>(Buffer);
    return S->Log(C->Handle, Member, EFI_SUCCESS);
  });
}

EFI_STATUS EFIAPI Dhcp4Service::State::TransmitReceive(EFI_DHCP4_PROTOCOL *This,
                                                       EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Dhcp4Child::State *C = ChildFrom(This);
  State *S = C->Service;
  // A call with a token is logged and refused as unsupported, and nothing is sent. Armed failures
  // are not looked at here.
  return S->Log(C->Handle, "TransmitReceive",
                Token == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI Dhcp4Service::State::Parse(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet,
                                             UINT32 *OptionCount,
                                             EFI_DHCP4_PACKET_OPTION *PacketOptionList[]) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Dhcp4Child::State *C = ChildFrom(This);
  State *S = C->Service;
  return Guarded("DHCP4 Parse", [&]() -> EFI_STATUS {
    const char *Member = "Parse";
    std::vector<const UINT8 *> Found;
    if (Packet == nullptr || OptionCount == nullptr || !WalkOptions(Packet, &Found)) {
      return S->Log(C->Handle, Member, EFI_INVALID_PARAMETER);
    }
    if (auto Failure = S->TakeFailure(Member)) {
      return S->Log(C->Handle, Member, *Failure);
    }
    // OptionCount brings the list's capacity in and takes the number found out. Room for 2 with 4
    // options found sets it to 4 and returns EFI_BUFFER_TOO_SMALL, with the list left unwritten.
    UINT32 Room = *OptionCount;
    *OptionCount = static_cast<UINT32>(Found.size());
    // A null list asks for the count alone and gets this answer even for a packet without options.
    if (PacketOptionList == nullptr || Room < Found.size()) {
      return S->Log(C->Handle, Member, EFI_BUFFER_TOO_SMALL);
    }
    for (size_t Index = 0; Index < Found.size(); Index++) {
      // The entries point into the caller's packet, so they last only as long as it does and are
      // not to be freed.
      PacketOptionList[Index] =
          reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(const_cast<UINT8 *>(Found[Index]));
    }
    return S->Log(C->Handle, Member, EFI_SUCCESS);
  });
}

// ---------------------------------------------------------------------------
// The C++ side
// ---------------------------------------------------------------------------
Dhcp4Child::Dhcp4Child(std::unique_ptr<State> S) : S_(std::move(S)) {}
Dhcp4Child::~Dhcp4Child() = default;

EFI_HANDLE Dhcp4Child::Handle() const {
  return S_->Handle;
}

EFI_DHCP4_PROTOCOL *Dhcp4Child::Protocol() {
  return &S_->Protocol;
}

Dhcp4Service::Dhcp4Service(Firmware &Fw, EFI_HANDLE Controller, Dhcp4ServiceOptions Options)
    : S_(std::make_unique<State>(Fw, Controller, std::move(Options))) {
  S_->Binding.CreateChild = State::CreateChild;
  S_->Binding.DestroyChild = State::DestroyChild;
  EFI_HANDLE Handle = Controller;
  EFI_STATUS Status =
      Fw.InstallProtocol(&Handle, EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &S_->Binding);
  if (EFI_ERROR(Status)) {
    Fw.RecordFault("DHCP4 service binding could not be installed on the controller");
  }
  S_->Controller = Handle;
  // Gets the state as its context. Without a timer ArmTimer does nothing, and an asynchronous
  // process then goes no further than its first step.
  if (EFI_ERROR(Fw.BootServices()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                               State::TimerNotify, S_.get(), &S_->Timer))) {
    Fw.RecordFault("DHCP4 service could not create its timer");
    S_->Timer = nullptr;
  }
}

Dhcp4Service::~Dhcp4Service() {
  Firmware &Fw = S_->Fw;
  // Closed before anything is taken down, so that no notification can reach a state that is going
  // away.
  if (S_->Timer != nullptr) {
    (void)Fw.BootServices()->CloseEvent(S_->Timer);
  }
  S_->Process.reset();
  // The children leave the list first: a driver stopped by an uninstall below asks for
  // its child to be destroyed (which then finds nothing), and this walk must not see
  // the list change under it.
  auto Doomed = std::move(S_->Children);
  // A moved-from vector may hold anything, so it is emptied to make a nested DestroyChild find no
  // child.
  S_->Children.clear();
  for (auto &Child : Doomed) {
    // The children are still owned by Doomed here, so their interfaces stay valid while drivers
    // let go of them.
    if (EFI_ERROR(Fw.UninstallProtocol(Child->S_->Handle, EFI_DHCP4_PROTOCOL_GUID,
                                       &Child->S_->Protocol))) {
      Fw.RecordFault("DHCP4 child still in use when its service went away");
    }
  }
  (void)Fw.UninstallProtocol(S_->Controller, EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &S_->Binding);
}

EFI_HANDLE Dhcp4Service::Controller() const {
  return S_->Controller;
}

EFI_SERVICE_BINDING_PROTOCOL *Dhcp4Service::Binding() {
  return &S_->Binding;
}

// Takes effect at the next discover; a try already collecting keeps the offers it copied.
void Dhcp4Service::SetOffers(std::vector<Dhcp4ScriptedOffer> Offers) {
  S_->Offers = std::move(Offers);
}

// Sets the count and does not add to it. With 2 the next two discovers get no offers and the third
// gets them.
void Dhcp4Service::DropDiscovers(UINT32 Count) {
  S_->DiscoversToDrop = Count;
}

// Read when a renewal request is sent, so a change during a wait applies to the next try.
void Dhcp4Service::AnswerRenewals(bool Answer) {
  S_->RenewalsAnswered = Answer;
}

const std::vector<Dhcp4SentPacket> &Dhcp4Service::Sent() const {
  return S_->Sent;
}

const std::vector<Dhcp4CallbackRecord> &Dhcp4Service::Callbacks() const {
  return S_->Callbacks;
}

const std::vector<Dhcp4Call> &Dhcp4Service::Calls() const {
  return S_->Calls;
}

// Clears the records only. Armed failures, the script, the configuration and the lease remain.
void Dhcp4Service::ClearLogs() {
  S_->Sent.clear();
  S_->Callbacks.clear();
  S_->Calls.clear();
}

// Holds one failure for each name, and a second call replaces the first. It is used up by the next
// call it matches, where "Configure" matches the null form as well.
void Dhcp4Service::FailCall(const std::string &Member, EFI_STATUS Status) {
  S_->Failures[Member] = Status;
}

EFI_DHCP4_STATE Dhcp4Service::Dhcp4State() const {
  return S_->Machine;
}

// Goes through the protocol members like any driver, so the calls are logged and armed failures
// apply. Start gets no event and therefore returns only with a lease or a failure; the child
// remains either way.
EFI_STATUS Dhcp4Service::BindOwnClient() {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = S_->Binding.CreateChild(&S_->Binding, &Handle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_DHCP4_PROTOCOL *Client = Child(Handle)->Protocol();
  EFI_DHCP4_CONFIG_DATA Defaults{};
  Status = Client->Configure(Client, &Defaults);
  return EFI_ERROR(Status) ? Status : Client->Start(Client, nullptr);
}

// Null without a lease. The pointer is good until the lease is renewed or dropped.
const EFI_DHCP4_PACKET *Dhcp4Service::Reply() const {
  return S_->Lease ? View(S_->Lease->Ack) : nullptr;
}

std::vector<Dhcp4Child *> Dhcp4Service::Children() const {
  std::vector<Dhcp4Child *> All;
  for (const auto &Child : S_->Children) {
    All.push_back(Child.get());
  }
  return All;
}

Dhcp4Child *Dhcp4Service::Child(EFI_HANDLE Handle) const {
  for (const auto &Child : S_->Children) {
    if (Child->S_->Handle == Handle) {
      return Child.get();
    }
  }
  return nullptr;
}

Dhcp4Child *Dhcp4Service::Holder() const {
  return S_->Holder != nullptr ? S_->Holder->Owner : nullptr;
}

}  // namespace platform
