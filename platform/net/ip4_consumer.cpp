// A consumer of the IPv4 configuration protocol, as the firmware's IPv4 driver is.
#include "platform/net/ip4_consumer.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/names.h"

namespace platform {

namespace {

// Drives an interface's IPv4 configuration protocol and records what it delivers. Begin starts the
// protocol with two events: when the first is signaled, OnDone reads the data with TakeData into
// Current and History; when the second is, OnReconfig stops the protocol and starts it again.
// WaitConfigured advances the firmware's clock until the first event has fired since the latest
// start. The protocol is looked up by handle at each use, so its absence gives EFI_NOT_FOUND or no
// action, not a stale pointer.
std::string Dotted(const EFI_IPv4_ADDRESS &A) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%u.%u.%u.%u", A.Addr[0], A.Addr[1], A.Addr[2], A.Addr[3]);
  return Text;
}

bool IsZero(const EFI_IPv4_ADDRESS &A) {
  return A.Addr[0] == 0 && A.Addr[1] == 0 && A.Addr[2] == 0 && A.Addr[3] == 0;
}

}  // namespace

std::string Ip4Configuration::Describe() const {
  if (Status != EFI_SUCCESS) {
    return ToString(Status);
  }
  std::string Text = Dotted(StationAddress) + "/" + Dotted(SubnetMask);
  for (const EFI_IP4_ROUTE_TABLE &Route : Routes) {
    if (IsZero(Route.SubnetAddress) && IsZero(Route.SubnetMask) && !IsZero(Route.GatewayAddress)) {
      Text += " via " + Dotted(Route.GatewayAddress);
    }
  }
  return Text;
}

struct Ip4ConfigConsumer::State {
  Firmware &Fw;
  EFI_HANDLE Interface;
  EFI_EVENT Done = nullptr;
  EFI_EVENT Reconfig = nullptr;
  size_t DoneCount = 0;
  size_t ReconfigCount = 0;
  size_t StartCount = 0;
  bool DoneSinceStart = false;
  EFI_STATUS LastStart = EFI_NOT_STARTED;
  std::optional<Ip4Configuration> Current;
  std::vector<Ip4Configuration> History;

  State(Firmware &F, EFI_HANDLE I) : Fw(F), Interface(I) {}

  EFI_IP4_CONFIG_PROTOCOL *Protocol() const {
    return Fw.Protocol<EFI_IP4_CONFIG_PROTOCOL>(Interface);
  }

  EFI_STATUS Start() {
    EFI_IP4_CONFIG_PROTOCOL *Config = Protocol();
    if (Config == nullptr) {
      return LastStart = EFI_NOT_FOUND;
    }
    StartCount++;
    // Cleared before the driver's Start, since Done may be signaled inside that call and must
    // count for this start.
    DoneSinceStart = false;
    return LastStart = Config->Start(Config, Done, Reconfig);
  }

  void TakeData() {
    EFI_IP4_CONFIG_PROTOCOL *Config = Protocol();
    if (Config == nullptr) {
      return;
    }
    Ip4Configuration Taken;
    UINTN Size = 0;
    // Without a buffer this asks for the size. A status other than EFI_BUFFER_TOO_SMALL, or a size
    // below the fixed part, skips the read, and that status is what gets recorded.
    EFI_STATUS Status = Config->GetData(Config, &Size, nullptr);
    Taken.SizeAsked = Size;
    if (Status == EFI_BUFFER_TOO_SMALL && Size >= sizeof(EFI_IP4_IPCONFIG_DATA)) {
      // Whole UINT64 words keep the pointer inside the data aligned; the size is rounded up, so 36
      // bytes take 5 words.
      std::vector<UINT64> Buffer((Size + 7) / 8);
      auto *Data = reinterpret_cast<EFI_IP4_IPCONFIG_DATA *>(Buffer.data());
      Status = Config->GetData(Config, &Size, Data);
      if (Status == EFI_SUCCESS) {
        Taken.StationAddress = Data->StationAddress;
        Taken.SubnetMask = Data->SubnetMask;
        // The routes are read where the table says they are, within what was given.
        const auto *Begin = reinterpret_cast<const UINT8 *>(Data);
        const auto *Routes = reinterpret_cast<const UINT8 *>(Data->RouteTable);
        for (UINT32 Index = 0; Routes != nullptr && Index < Data->RouteTableSize; Index++) {
          const UINT8 *Entry = Routes + Index * sizeof(EFI_IP4_ROUTE_TABLE);
          if (Entry < Begin || Entry + sizeof(EFI_IP4_ROUTE_TABLE) > Begin + Size) {
            Fw.RecordFault("IPv4 configuration: a route outside the data GetData returned");
            break;
          }
          EFI_IP4_ROUTE_TABLE Route;
          // Copied bytewise because the entry may lie at an unaligned address, and by value
          // because Buffer ends with this block.
          std::memcpy(&Route, Entry, sizeof(Route));
          Taken.Routes.push_back(Route);
        }
      }
    }
    Taken.Status = Status;
    // A failed read replaces Current and joins History too, so Status has to be looked at before
    // the addresses.
    Current = Taken;
    History.push_back(std::move(Taken));
  }

  static VOID EFIAPI OnDone(EFI_EVENT, VOID *Context) {
    auto *S = static_cast<State *>(Context);
    S->DoneCount++;
    S->DoneSinceStart = true;
    S->TakeData();
  }

  static VOID EFIAPI OnReconfig(EFI_EVENT, VOID *Context) {
    auto *S = static_cast<State *>(Context);
    S->ReconfigCount++;
    if (EFI_IP4_CONFIG_PROTOCOL *Config = S->Protocol()) {
      (void)Config->Stop(Config);
    }
    (void)S->Start();
  }
};

Ip4ConfigConsumer::Ip4ConfigConsumer(Firmware &Fw, EFI_HANDLE Interface)
    : S_(std::make_unique<State>(Fw, Interface)) {
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  if (Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, State::OnDone, S_.get(), &S_->Done) !=
          EFI_SUCCESS ||
      Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, State::OnReconfig, S_.get(),
                      &S_->Reconfig) != EFI_SUCCESS) {
    throw std::runtime_error("IPv4 consumer: cannot create its events");
  }
}

Ip4ConfigConsumer::~Ip4ConfigConsumer() {
  if (Firmware::Current() == &S_->Fw) {
    // An IPv4 driver stops the configuration before its events go, so that none is
    // signalled once closed.
    if (EFI_IP4_CONFIG_PROTOCOL *Config = S_->Protocol()) {
      (void)Config->Stop(Config);
    }
    (void)S_->Fw.BootServices()->CloseEvent(S_->Done);
    (void)S_->Fw.BootServices()->CloseEvent(S_->Reconfig);
  }
}

EFI_STATUS Ip4ConfigConsumer::Begin() {
  return S_->Start();
}

EFI_STATUS Ip4ConfigConsumer::End() {
  EFI_IP4_CONFIG_PROTOCOL *Config = S_->Protocol();
  return Config == nullptr ? EFI_NOT_FOUND : Config->Stop(Config);
}

// True means the done event fired, even if reading the data then failed. Time moves in whole
// steps: a timeout of 10 with a step of 4 advances up to three times, 12 in all.
bool Ip4ConfigConsumer::WaitConfigured(UINT64 TimeoutNs, UINT64 StepNs) {
  for (UINT64 Waited = 0; !S_->DoneSinceStart && Waited < TimeoutNs; Waited += StepNs) {
    S_->Fw.Clock().Advance(StepNs);
  }
  return S_->DoneSinceStart;
}

EFI_HANDLE Ip4ConfigConsumer::Interface() const {
  return S_->Interface;
}

size_t Ip4ConfigConsumer::DoneCount() const {
  return S_->DoneCount;
}

size_t Ip4ConfigConsumer::ReconfigCount() const {
  return S_->ReconfigCount;
}

size_t Ip4ConfigConsumer::StartCount() const {
  return S_->StartCount;
}

EFI_STATUS Ip4ConfigConsumer::LastStartStatus() const {
  return S_->LastStart;
}

const std::optional<Ip4Configuration> &Ip4ConfigConsumer::Current() const {
  return S_->Current;
}

const std::vector<Ip4Configuration> &Ip4ConfigConsumer::History() const {
  return S_->History;
}

}  // namespace platform
