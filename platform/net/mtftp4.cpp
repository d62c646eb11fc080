// MTFTP4 children over Linux UDP sockets: the service binding, the protocol's
// entries and the C++ side; the transfers themselves are in mtftp4_transfer.cpp.
#include "platform/net/mtftp4.h"
#include "platform/guarded.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/net/mtftp4_state.h"

namespace platform {

using mtftp4::Be16;
using mtftp4::ContiguousMask;
using mtftp4::HostAddress;
using mtftp4::Ip4Value;
using mtftp4::OackPairs;

namespace {

// Option names as the driver knows them, for GetModeData.
UINT8 OptionBlockSize[] = "blksize";
UINT8 OptionTimeout[] = "timeout";
UINT8 OptionTransferSize[] = "tsize";
UINT8 OptionMulticast[] = "multicast";
// GetModeData hands out pointers to these static tables, so they need no allocation and outlive
// every child. The counts it reports come from the arrays' sizes, so a name added here is reported
// without further change.
UINT8 *SupportedOptions[] = {OptionBlockSize, OptionTimeout, OptionTransferSize};
UINT8 *UnsupportedOptions[] = {OptionMulticast};

// Maps the protocol pointer a driver passes as This to the child's state. CreateChild adds the
// entry and DestroyChild or the service's destructor removes it; a pointer that is not in the map
// is refused without being dereferenced.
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
// The protocol's entries
// ---------------------------------------------------------------------------
template <class F>
EFI_STATUS ChildCall(EFI_MTFTP4_PROTOCOL *This, const char *Member, F &&Body) {
  // The common path of the child entries: find the child, then let a failure armed with FailCall
  // take the place of the call, then run Body. The armed failure comes before the argument checks
  // in Body, and a call with an unknown This does not use it up.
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
    // A transfer works with this configuration while it runs, so a call made from inside one, such
    // as from a driver's callback, can neither change nor reset it.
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
    // Stored only after every check has passed, so a refused call leaves the earlier configuration
    // in force.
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
    // Cleared before the request runs, so that a failure does not leave the caller with an old
    // packet pointer.
    if (Packet != nullptr) {
      *Packet = nullptr;
    }
    return mtftp4::RunGetInfo(C, This, OverrideData, Filename, ModeStr, OptionCount, OptionList,
                              PacketLength, Packet);
  });
}

EFI_STATUS EFIAPI Mtftp4ParseOptions(EFI_MTFTP4_PROTOCOL *This, UINT32 PacketLen,
                                     EFI_MTFTP4_PACKET *Packet, UINT32 *OptionCount,
                                     EFI_MTFTP4_OPTION **OptionList) {
  return ChildCall(This, "ParseOptions", [&](Mtftp4Child::State &C) {
    // The two bytes are the opcode, which Be16 reads next. OptionList may be null: the caller then
    // gets only the count.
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
      // The views hold const pointers into the packet; adding their offset to Bytes gives the same
      // place as a writable pointer. In a packet whose first option is "blksize", the name is at
      // offset 2 and its value at offset 10, after 7 letters and a zero. Only the array is
      // allocated, so its strings last no longer than the packet.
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
    // The whole transfer runs inside this call; an event in the token does not make it run in the
    // background.
    EFI_STATUS Status = mtftp4::RunReadFile(C, This, Token);
    // Written before the event is signaled, since a notification function may read it at once.
    // With an event the call returns EFI_SUCCESS even when the transfer failed, and the result is
    // only in the token. A bad token or an armed failure returns earlier, without a signal.
    Token->Status = Status;
    if (Token->Event != nullptr) {
      (void)C.Fw().BootServices()->SignalEvent(Token->Event);
      return EFI_SUCCESS;
    }
    return Status;
  });
}

EFI_STATUS EFIAPI Mtftp4WriteFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  // Still goes through ChildCall, so an unknown child or an armed failure is answered before
  // EFI_UNSUPPORTED.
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

// Copied into memory of its own for each child: the copy's address is what tells children apart in
// ChildRegistry.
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

// Used both when a child is retired and when the totals are read; a counter that is not added here
// would be missing from TotalStats.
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
  // Works on a copy, so the caller's handle is written only on success. A null handle asks for a
  // new one; otherwise the protocol joins the handle given.
  EFI_HANDLE Handle = *ChildHandle;
  Status = Fw.InstallProtocol(&Handle, EFI_MTFTP4_PROTOCOL_GUID, Protocol);
  if (Status != EFI_SUCCESS) {
    (void)Fw.Memory().FreePool(Protocol);
    return Status;
  }
  // The state is a heap object whose ownership moves into the Mtftp4Child below. Its address does
  // not change, so the pointer put in the registry stays good.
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
  // The handle is looked up among this service's own children only; one made by another service
  // gives EFI_UNSUPPORTED.
  auto It = std::find_if(Children.begin(), Children.end(),
                         [&](const auto &Child) { return Child->Handle() == ChildHandle; });
  if (It == Children.end()) {
    return EFI_UNSUPPORTED;
  }
  Mtftp4Child::State &Child = (*It)->Internal();
  // A busy child has a transfer further up the call stack that still uses its state, so it cannot
  // be freed now.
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
  // From here on the child cannot fail to go. It leaves the registry before its memory is freed,
  // because a later child's protocol may get the same address; its counters are added to Retired
  // before erase destroys them.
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
  // The key is the base-type pointer, the same one the entries receive as This. It is registered
  // before the install, so a call that arrives as soon as the binding is visible finds the
  // service.
  ServiceRegistry()[static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(&S_->Binding)] = S_.get();
  EFI_HANDLE Handle = Controller;
  if (Fw.InstallProtocol(&Handle, &S_->Binding) != EFI_SUCCESS) {
    throw std::runtime_error("MTFTP4: cannot install the service binding");
  }
}

Mtftp4Service::~Mtftp4Service() {
  // When this firmware is no longer the current one, its handles and pool are left alone and only
  // the process-wide registries are cleaned.
  bool Alive = S_->Alive();
  if (Alive && !S_->Children.empty()) {
    S_->Fw.RecordFault("MTFTP4: the service went away with " + std::to_string(S_->Children.size()) +
                       " child(ren) not destroyed; a driver may still hold them");
  }
  // Taken out of the service first: uninstalling can make a driver call DestroyChild, which then
  // finds no child and returns EFI_UNSUPPORTED instead of changing the vector being walked here.
  auto Doomed = std::move(S_->Children);
  S_->Children.clear();
  for (auto &Child : Doomed) {
    Mtftp4Child::State &C = Child->Internal();
    ChildRegistry().erase(C.Protocol);
    if (Alive) {
      // The memory is freed only once the protocol is off the handle. If a holder keeps it, the
      // block stays allocated, since the holder still has the pointer; its calls then get
      // EFI_INVALID_PARAMETER, as the child is no longer registered.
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

// The pointers are borrowed from the service and end with their child, so they should not be kept
// across a DestroyChild.
std::vector<Mtftp4Child *> Mtftp4Service::Children() const {
  std::vector<Mtftp4Child *> All;
  for (const auto &Child : S_->Children) {
    All.push_back(Child.get());
  }
  return All;
}

// Counts successful creations and does not go down when a child is destroyed.
UINT64 Mtftp4Service::ChildrenCreated() const {
  return S_->Created;
}

Mtftp4Stats Mtftp4Service::TotalStats() const {
  // Starting from the destroyed children's sum keeps the totals from falling when a child goes: 3
  // retired requests and live children with 2 and 1 give 6.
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
  // Arms one failure: Injected removes the entry when it reports it, so the next call runs
  // normally. Arming the same member again before that replaces the status. The key must match the
  // name the entry passes, such as "ReadFile" or "CreateChild".
  S_->Failures[Member] = Status;
}

}  // namespace platform
