// A network controller: its PCI function, the managed network service and its
// children, and VLAN child controllers. Its simple network protocol is in
// simple_network.cpp.
#include "platform/net/nic.h"

#include <cstring>
#include <stdexcept>

#include "platform/guarded.h"
#include "platform/names.h"
#include "platform/net/nic_state.h"

namespace platform {

namespace {

// EISA IDs pack the product number into the high 16 bits, here 0x0A03, and the compressed letters
// PNP, 0x41D0, into the low 16.
constexpr UINT32 PNP0A03 = 0x0A0341D0;  // EISA ID of a PCI root bridge

// Who stands behind an interface pointer. Exactly one of Service and Child is set: Service for a
// service binding, Child for a managed network protocol. The pointers are borrowed, so an entry
// has to leave the registry before its object is freed.
struct MNP_OWNER {
  Nic::State *Nic;
  Nic::State::MNP_SERVICE *Service;
  Nic::State::MNP_CHILD *Child;
};

// Service bindings and children by interface.
std::map<const void *, MNP_OWNER> &MnpRegistry() {
  // One map for the whole process, shared by all controllers and built on first use, because the
  // protocol callbacks receive nothing but their interface pointer.
  static std::map<const void *, MNP_OWNER> Registry;
  return Registry;
}

// This serves only as a key and is not dereferenced, so an unregistered pointer gives nullptr.
const MNP_OWNER *MnpOf(const void *This) {
  auto Found = MnpRegistry().find(This);
  return Found == MnpRegistry().end() ? nullptr : &Found->second;
}

// ---------------------------------------------------------------------------
// PCI I/O: only the location is real
// ---------------------------------------------------------------------------
EFI_STATUS EFIAPI PciPollIoMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64,
                               UINT64, UINT64, UINT64, UINT64 *) {
  ServiceCall Call("PCI I/O PollMem");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciIoMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN,
                           VOID *) {
  ServiceCall Call("PCI I/O Mem");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciConfig(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN,
                            VOID *) {
  ServiceCall Call("PCI I/O Pci");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciCopyMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8,
                             UINT64, UINTN) {
  ServiceCall Call("PCI I/O CopyMem");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciMap(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_OPERATION, VOID *, UINTN *,
                         EFI_PHYSICAL_ADDRESS *, VOID **) {
  ServiceCall Call("PCI I/O Map");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciUnmap(EFI_PCI_IO_PROTOCOL *, VOID *) {
  ServiceCall Call("PCI I/O Unmap");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciAllocateBuffer(EFI_PCI_IO_PROTOCOL *, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE,
                                    UINTN, VOID **, UINT64) {
  ServiceCall Call("PCI I/O AllocateBuffer");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciFreeBuffer(EFI_PCI_IO_PROTOCOL *, UINTN, VOID *) {
  ServiceCall Call("PCI I/O FreeBuffer");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciFlush(EFI_PCI_IO_PROTOCOL *) {
  ServiceCall Call("PCI I/O Flush");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PciGetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus,
                                 UINTN *Device, UINTN *Function) {
  return Guarded("PCI I/O GetLocation", [&] {
    Nic::State *S = Nic::State::Of(This);
    if (S == nullptr || Segment == nullptr || Bus == nullptr || Device == nullptr ||
        Function == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Segment = S->Options.PciSegment;
    *Bus = S->Options.PciBus;
    *Device = S->Options.PciDevice;
    *Function = S->Options.PciFunction;
    return EFI_SUCCESS;
  });
}
EFI_STATUS EFIAPI PciAttributes(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION,
                                UINT64, UINT64 *) {
  ServiceCall Call("PCI I/O Attributes");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciGetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT8, UINT64 *, VOID **) {
  ServiceCall Call("PCI I/O GetBarAttributes");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciSetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT64, UINT8, UINT64 *, UINT64 *) {
  ServiceCall Call("PCI I/O SetBarAttributes");
  return EFI_UNSUPPORTED;
}

// ---------------------------------------------------------------------------
// Managed network service binding and children
// ---------------------------------------------------------------------------
template <class F>
EFI_STATUS MnpChildCall(EFI_MANAGED_NETWORK_PROTOCOL *This, const char *Name, F &&Body) {
  // Common entry of the child protocol functions. It turns This into the controller state and the
  // child and passes both to Body by reference. An unregistered pointer and a service binding,
  // whose Child is null, are both refused with EFI_INVALID_PARAMETER before Body runs.
  return Guarded(Name, [&] {
    const MNP_OWNER *Owner = MnpOf(This);
    if (Owner == nullptr || Owner->Child == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return Body(*Owner->Nic, *Owner->Child);
  });
}

EFI_STATUS EFIAPI MnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                 EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                 EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  // The mode data is filled in even for an unconfigured child, which still gets EFI_NOT_STARTED. A
  // caller may therefore use SnpModeData after that status, while MnpConfigData stays unwritten.
  return MnpChildCall(This, "MNP GetModeData", [&](Nic::State &S, Nic::State::MNP_CHILD &Child) {
    if (SnpModeData != nullptr) {
      // The managed network keeps watching the link of a running adapter.
      if (S.Mode.State == EfiSimpleNetworkInitialized && S.Options.GetStatusRefreshesMedia) {
        // This has to come before the copy below, or the caller would get the link state of the
        // previous sensing.
        S.SenseLink();
      }
      *SnpModeData = S.Mode;
    }
    if (MnpConfigData != nullptr && Child.Configured) {
      *MnpConfigData = Child.Config;
    }
    return Child.Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
  });
}

EFI_STATUS EFIAPI MnpConfigure(EFI_MANAGED_NETWORK_PROTOCOL *This,
                               const EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData) {
  return MnpChildCall(This, "MNP Configure", [&](Nic::State &, Nic::State::MNP_CHILD &Child) {
    // A null configuration resets the child: Configured turns false and the old settings are
    // zeroed. Any other configuration is stored as it is, replacing the one before.
    Child.Configured = MnpConfigData != nullptr;
    Child.Config = MnpConfigData != nullptr ? *MnpConfigData : EFI_MANAGED_NETWORK_CONFIG_DATA{};
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI MnpMcastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Ipv6Flag,
                                  const EFI_IP_ADDRESS *IpAddress, EFI_MAC_ADDRESS *MacAddress) {
  return MnpChildCall(This, "MNP McastIpToMac", [&](Nic::State &, Nic::State::MNP_CHILD &Child) {
    // Arguments are checked before the configured state, so a null pointer on an unconfigured
    // child gives EFI_INVALID_PARAMETER, not EFI_NOT_STARTED.
    if (IpAddress == nullptr || MacAddress == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Child.Configured) {
      return EFI_NOT_STARTED;
    }
    *MacAddress = Nic::State::MulticastMacOf(Ipv6Flag, IpAddress);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI MnpGroups(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN JoinFlag,
                            const EFI_MAC_ADDRESS *MacAddress) {
  return MnpChildCall(This, "MNP Groups", [](Nic::State &, Nic::State::MNP_CHILD &Child) {
    // The configured state decides first, here and in the functions below: an unconfigured child
    // reports EFI_NOT_STARTED whatever the arguments are.
    return Child.Configured ? EFI_UNSUPPORTED : EFI_NOT_STARTED;
  });
}

EFI_STATUS EFIAPI MnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL *This,
                              EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  return MnpChildCall(This, "MNP Transmit", [](Nic::State &, Nic::State::MNP_CHILD &Child) {
    return Child.Configured ? EFI_UNSUPPORTED : EFI_NOT_STARTED;
  });
}

EFI_STATUS EFIAPI MnpReceive(EFI_MANAGED_NETWORK_PROTOCOL *This,
                             EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  return MnpChildCall(This, "MNP Receive", [](Nic::State &, Nic::State::MNP_CHILD &Child) {
    return Child.Configured ? EFI_UNSUPPORTED : EFI_NOT_STARTED;
  });
}

EFI_STATUS EFIAPI MnpCancel(EFI_MANAGED_NETWORK_PROTOCOL *This,
                            EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  return MnpChildCall(This, "MNP Cancel", [](Nic::State &, Nic::State::MNP_CHILD &Child) {
    // Transmit and Receive refuse every token, so there is never a pending one to cancel.
    return Child.Configured ? EFI_NOT_FOUND : EFI_NOT_STARTED;
  });
}

EFI_STATUS EFIAPI MnpPoll(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  return MnpChildCall(This, "MNP Poll", [](Nic::State &, Nic::State::MNP_CHILD &Child) {
    // No traffic passes through a child, so a poll finds nothing to do.
    return Child.Configured ? EFI_NOT_READY : EFI_NOT_STARTED;
  });
}

// Copied into a separate allocation for each child. The copies need addresses of their own because
// the address is what MnpOf looks up.
constexpr EFI_MANAGED_NETWORK_PROTOCOL MnpTemplate = {
    MnpGetModeData, MnpConfigure, MnpMcastIpToMac, MnpGroups,
    MnpTransmit,    MnpReceive,   MnpCancel,       MnpPoll,
};

EFI_STATUS EFIAPI MnpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  return Guarded("MNP CreateChild", [&] {
    // Both the controller's own binding and those of its VLANs arrive here. The registry entry
    // tells which service was called, and the new child is tied to that one.
    const MNP_OWNER *Owner = MnpOf(This);
    if (Owner == nullptr || Owner->Service == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return Owner->Nic->CreateMnpChild(Owner->Service, ChildHandle);
  });
}

EFI_STATUS EFIAPI MnpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  return Guarded("MNP DestroyChild", [&] {
    const MNP_OWNER *Owner = MnpOf(This);
    if (Owner == nullptr || Owner->Service == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return Owner->Nic->DestroyMnpChild(Owner->Service, ChildHandle);
  });
}

}  // namespace

// Builds a child in three steps: pool memory for the interface, its installation, then the
// bookkeeping. A failure in either of the first two leaves no record of the child and *ChildHandle
// unchanged.
EFI_STATUS Nic::State::CreateMnpChild(MNP_SERVICE *Service, EFI_HANDLE *ChildHandle) {
  if (ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  void *Memory = nullptr;
  EFI_STATUS Status = Fw.Memory().AllocatePool(
      EfiBootServicesData, sizeof(EFI_MANAGED_NETWORK_PROTOCOL), &Memory, Fw.CurrentImage());
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  auto *Protocol = static_cast<EFI_MANAGED_NETWORK_PROTOCOL *>(Memory);
  *Protocol = MnpTemplate;
  // Works on a copy, so that the caller's handle is written only once everything has succeeded.
  EFI_HANDLE Handle = *ChildHandle;
  Status = Fw.InstallProtocol(&Handle, Protocol);
  if (Status != EFI_SUCCESS) {
    (void)Fw.Memory().FreePool(Protocol);
    return Status;
  }
  auto Child = std::make_unique<MNP_CHILD>();
  Child->Protocol = Protocol;
  Child->Handle = Handle;
  Child->Service = Service;
  // The registry keeps a raw pointer to the child. Moving the unique_ptr into the vector, or a
  // later growth of the vector, moves only the owner and not the child, so the pointer stays good.
  MnpRegistry()[Protocol] = {this, nullptr, Child.get()};
  MnpChildren.push_back(std::move(Child));
  *ChildHandle = Handle;
  return EFI_SUCCESS;
}

// The handle and the service must both match. A child made through a VLAN's binding is therefore
// not found through the controller's own binding, and the call ends in EFI_UNSUPPORTED.
EFI_STATUS Nic::State::DestroyMnpChild(MNP_SERVICE *Service, EFI_HANDLE ChildHandle) {
  if (ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto It = MnpChildren.begin(); It != MnpChildren.end(); ++It) {
    MNP_CHILD &Child = **It;
    if (Child.Handle != ChildHandle || Child.Service != Service) {
      continue;
    }
    // Boot services may refuse this while the interface is in use. The child then stays
    // registered, allocated and listed, so the caller can try again.
    EFI_STATUS Status = Fw.BootServices()->UninstallProtocolInterface(
        ChildHandle, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, Child.Protocol);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    // The key is the protocol's address, so the entry goes before the memory: a later allocation
    // could get the same address.
    MnpRegistry().erase(Child.Protocol);
    (void)Fw.Memory().FreePool(Child.Protocol);
    // This frees the child and ends the validity of It and Child, so the loop must not go on.
    MnpChildren.erase(It);
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

void Nic::State::StartTcp4() {
  if (Options.Tcp4) {
    Tcp4ServiceOptions TcpOptions;
    TcpOptions.SnpMode = [this] { return Mode; };
    TcpOptions.DefaultAddress = Options.DefaultAddress;
    TcpOptions.DefaultSubnetMask = Options.DefaultSubnetMask;
    Tcp4 = std::make_unique<Tcp4Service>(Fw, Handle, std::move(TcpOptions));
  }
}

// ---------------------------------------------------------------------------
// The C++ side
// ---------------------------------------------------------------------------
Nic::Nic(Firmware &Fw, NicOptions Options) : S_(std::make_unique<State>(Fw, std::move(Options))) {
  State &S = *S_;
  const NicOptions &O = S.Options;
  S.Link = O.MediaPresent;

  EFI_SIMPLE_NETWORK_MODE &Mode = S.Mode;
  Mode.State = O.SnpState;
  Mode.HwAddressSize = 6;
  Mode.MediaHeaderSize = 14;
  Mode.MaxPacketSize = O.MaxPacketSize;
  Mode.ReceiveFilterMask = O.ReceiveFilterMask;
  Mode.MaxMCastFilterCount = std::min<UINT32>(O.MaxMCastFilterCount, MAX_MCAST_FILTER_CNT);
  std::memcpy(Mode.CurrentAddress.Addr, O.Mac.data(), O.Mac.size());
  Mode.PermanentAddress = Mode.CurrentAddress;
  std::memset(Mode.BroadcastAddress.Addr, 0xFF, 6);
  Mode.IfType = O.IfType;
  Mode.MacAddressChangeable = TRUE;
  Mode.MultipleTxSupported = TRUE;
  Mode.MediaPresentSupported = O.MediaPresentSupported ? TRUE : FALSE;
  if (Mode.State == EfiSimpleNetworkInitialized) {
    // As the network stack leaves a running port: its own traffic and broadcasts.
    Mode.ReceiveFilterSetting =
        (EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST) &
        Mode.ReceiveFilterMask;
    S.SenseLink();
  }

  S.FillSnp();
  S.PciIo = {PciPollIoMem,
             PciPollIoMem,
             {PciIoMem, PciIoMem},
             {PciIoMem, PciIoMem},
             {PciConfig, PciConfig},
             PciCopyMem,
             PciMap,
             PciUnmap,
             PciAllocateBuffer,
             PciFreeBuffer,
             PciFlush,
             PciGetLocation,
             PciAttributes,
             PciGetBarAttributes,
             PciSetBarAttributes,
             0,
             nullptr};
  State::Registry()[&S.Snp] = &S;
  State::Registry()[&S.PciIo] = &S;

  ACPI_HID_DEVICE_PATH Root{};
  Root.HID = PNP0A03;
  Root.UID = 0;
  PCI_DEVICE_PATH Pci{};
  Pci.Function = static_cast<UINT8>(O.PciFunction);
  Pci.Device = static_cast<UINT8>(O.PciDevice);
  netpath::AppendNode(S.PciPath, ACPI_DEVICE_PATH, ACPI_DP, Root);
  netpath::AppendNode(S.PciPath, HARDWARE_DEVICE_PATH, HW_PCI_DP, Pci);
  S.Path = S.PciPath;
  netpath::AppendEnd(S.PciPath);
  MAC_ADDR_DEVICE_PATH Mac{};
  Mac.MacAddress = Mode.CurrentAddress;
  Mac.IfType = O.IfType;
  netpath::AppendNode(S.Path, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Mac);
  netpath::AppendEnd(S.Path);

  auto Install = [&](EFI_HANDLE *Handle, const EFI_GUID &Guid, void *Interface) {
    if (Fw.InstallProtocol(Handle, Guid, Interface) != EFI_SUCCESS) {
      throw std::runtime_error("NIC: cannot install " + GuidName(Guid));
    }
  };
  Install(&S.PciHandle, EFI_DEVICE_PATH_PROTOCOL_GUID, S.PciPath.data());
  Install(&S.PciHandle, EFI_PCI_IO_PROTOCOL_GUID, &S.PciIo);
  Install(&S.Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, S.Path.data());
  if (O.InstallSnp) {
    Install(&S.Handle, EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &S.Snp);
  }
  if (O.Mnp) {
    auto Service = std::make_unique<State::MNP_SERVICE>();
    Service->Binding.CreateChild = MnpCreateChild;
    Service->Binding.DestroyChild = MnpDestroyChild;
    Service->Handle = S.Handle;
    MnpRegistry()[static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(&Service->Binding)] = {
        &S, Service.get(), nullptr};
    Install(&S.Handle, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &Service->Binding);
    S.Port = Service.get();
    S.MnpServices.push_back(std::move(Service));
  }

  S.StartTcp4();
  if (O.Mtftp4) {
    S.Mtftp4 = std::make_unique<Mtftp4Service>(Fw, S.Handle);
  }
  if (O.VlanConfig) {
    S.Vlans = std::make_unique<VlanConfig>(*this);
  }
}

Nic::~Nic() {
  State &S = *S_;
  S.Vlans.reset();
  S.Tcp4.reset();
  S.Mtftp4.reset();
  bool Alive = S.Alive();
  // The children leave the list first: a driver stopped by an uninstall below asks for
  // its child to be destroyed (which then finds nothing), and this walk must not see
  // the list change under it.
  auto Doomed = std::move(S.MnpChildren);
  S.MnpChildren.clear();
  for (auto &Child : Doomed) {
    MnpRegistry().erase(Child->Protocol);
    if (!Alive) {
      continue;
    }
    if (S.Fw.UninstallProtocol(Child->Handle, EFI_MANAGED_NETWORK_PROTOCOL_GUID, Child->Protocol) ==
        EFI_SUCCESS) {
      (void)S.Fw.Memory().FreePool(Child->Protocol);
    } else {
      // Still held: its calls now find no child and fail, so the memory stays until
      // the firmware goes.
      S.Fw.RecordFault("MNP: a child's protocol could not be taken away from its holder");
    }
  }
  for (auto &Service : S.MnpServices) {
    MnpRegistry().erase(static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(&Service->Binding));
    if (Alive && Service->Installed) {
      (void)S.Fw.UninstallProtocol(
          Service->Handle, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &Service->Binding);
      if (!Service->Path.empty()) {
        (void)S.Fw.UninstallProtocol(Service->Handle, EFI_DEVICE_PATH_PROTOCOL_GUID,
                                     Service->Path.data());
      }
    }
  }
  if (Alive) {
    if (S.Options.InstallSnp) {
      (void)S.Fw.UninstallProtocol(S.Handle, EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &S.Snp);
    }
    (void)S.Fw.UninstallProtocol(S.Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, S.Path.data());
    (void)S.Fw.UninstallProtocol(S.PciHandle, EFI_PCI_IO_PROTOCOL_GUID, &S.PciIo);
    (void)S.Fw.UninstallProtocol(S.PciHandle, EFI_DEVICE_PATH_PROTOCOL_GUID, S.PciPath.data());
  }
  State::Registry().erase(&S.Snp);
  State::Registry().erase(&S.PciIo);
}

EFI_HANDLE Nic::Handle() const {
  return S_->Handle;
}

EFI_HANDLE Nic::PciHandle() const {
  return S_->PciHandle;
}

const EFI_DEVICE_PATH_PROTOCOL *Nic::DevicePath() const {
  // This is the path ending in the MAC node, not the PCI one. The pointer is into the state's
  // buffer and lives no longer than the controller.
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(S_->Path.data());
}

EFI_SIMPLE_NETWORK_PROTOCOL *Nic::Snp() {
  return &S_->Snp;
}

EFI_SIMPLE_NETWORK_MODE &Nic::Mode() {
  return S_->Mode;
}

void Nic::SetMediaPresent(bool Present) {
  // Changes the cable only. Mode keeps its old view until the link is next sensed, for instance by
  // GetModeData on an initialized adapter with GetStatusRefreshesMedia set.
  S_->Link = Present;
}

void Nic::SetMediaPresentSupported(bool Supported) {
  S_->Mode.MediaPresentSupported = Supported ? TRUE : FALSE;
}

void Nic::SetSnpState(UINT32 State) {
  // Sets the state directly, with no check of the transition. Only a move to initialized senses
  // the link at once.
  S_->Mode.State = State;
  if (State == EfiSimpleNetworkInitialized) {
    S_->SenseLink();
  }
}

const std::vector<std::string> &Nic::SnpCalls() const {
  return S_->Calls;
}

void Nic::ClearSnpCalls() {
  S_->Calls.clear();
}

void Nic::FailSnpCall(const std::string &Member, EFI_STATUS Status) {
  // One status is kept per member name, so a second call for the same name replaces the first.
  S_->Failures[Member] = Status;
}

NicOptions SimpleNetworkOnly() {
  NicOptions Options;
  Options.Mnp = false;
  Options.Tcp4 = false;
  Options.Mtftp4 = false;
  Options.VlanConfig = false;
  return Options;
}

std::vector<std::vector<UINT8>> Nic::TakeSentFrames() {
  std::vector<std::vector<UINT8>> Frames = std::move(S_->Sent);
  S_->Sent.clear();
  return Frames;
}

bool Nic::DeliverFrame(std::vector<UINT8> Frame) {
  if (S_->Inbound.size() >= S_->Options.ReceiveBuffers) {
    return false;
  }
  S_->Inbound.push_back(std::move(Frame));
  return true;
}

size_t Nic::PendingFrames() const {
  return S_->Inbound.size();
}

size_t Nic::MnpChildCount() const {
  // Counts the children of all services, those of VLANs included.
  return S_->MnpChildren.size();
}

Tcp4Service *Nic::Tcp4() const {
  // Null unless the Tcp4 option was set. Mtftp4 and Vlans below follow their options in the same
  // way.
  return S_->Tcp4.get();
}

Mtftp4Service *Nic::Mtftp4() const {
  return S_->Mtftp4.get();
}

VlanConfig *Nic::Vlans() const {
  return S_->Vlans.get();
}

const NicOptions &Nic::Options() const {
  return S_->Options;
}

EFI_HANDLE Nic::AddVlan(UINT16 VlanId) {
  State &S = *S_;
  auto Service = std::make_unique<State::MNP_SERVICE>();
  Service->Binding.CreateChild = MnpCreateChild;
  Service->Binding.DestroyChild = MnpDestroyChild;
  // Extends the controller's path: its end node is dropped, then a VLAN node and a new end are
  // added. The path being non-empty is what later tells this service from the controller's own.
  Service->Path = netpath::WithoutEnd(DevicePath());
  VLAN_DEVICE_PATH Vlan{};
  Vlan.VlanId = VlanId;
  netpath::AppendNode(Service->Path, MESSAGING_DEVICE_PATH, MSG_VLAN_DP, Vlan);
  netpath::AppendEnd(Service->Path);
  // The path goes on first, so the handle already has it when the binding appears.
  if (S.Fw.InstallProtocol(&Service->Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, Service->Path.data()) !=
          EFI_SUCCESS ||
      S.Fw.InstallProtocol(&Service->Handle, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                           &Service->Binding) != EFI_SUCCESS) {
    throw std::runtime_error("NIC: cannot install the VLAN child");
  }
  MnpRegistry()[static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(&Service->Binding)] = {
      &S, Service.get(), nullptr};
  // Read before the move below, which leaves Service null.
  EFI_HANDLE Handle = Service->Handle;
  S.MnpServices.push_back(std::move(Service));
  return Handle;
}

EFI_STATUS Nic::RemoveVlan(EFI_HANDLE Child) {
  State &S = *S_;
  // The test for a path keeps the controller's own service from being removed through its handle.
  auto Found = std::find_if(S.MnpServices.begin(), S.MnpServices.end(), [&](const auto &Service) {
    return Service->Handle == Child && !Service->Path.empty();
  });
  if (Found == S.MnpServices.end()) {
    return EFI_NOT_FOUND;
  }
  State::MNP_SERVICE *Service = Found->get();
  // Children hold a pointer to their service, so they must be destroyed before it can go.
  for (const auto &MnpChild : S.MnpChildren) {
    if (MnpChild->Service == Service) {
      return EFI_ACCESS_DENIED;
    }
  }
  // The binding comes off first, and a refusal leaves the VLAN complete and still listed.
  EFI_STATUS Status = S.Fw.UninstallProtocol(
      Child, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &Service->Binding);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  MnpRegistry().erase(static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(&Service->Binding));
  (void)S.Fw.UninstallProtocol(Child, EFI_DEVICE_PATH_PROTOCOL_GUID, Service->Path.data());
  // Comes last because it frees the service, and with it the binding and the path buffer used by
  // the calls above.
  S.MnpServices.erase(Found);
  return EFI_SUCCESS;
}

EFI_STATUS Nic::WithdrawUntagged() {
  State &S = *S_;
  if (!S.Untagged) {
    return EFI_SUCCESS;
  }
  // The drivers are stopped as the network stack's uninstall of the children would
  // stop them: each through the child it holds.
  auto Children = [&] {
    std::vector<EFI_HANDLE> Found;
    for (const auto &Child : S.MnpChildren) {
      if (S.Port != nullptr && Child->Service == S.Port) {
        Found.push_back(Child->Handle);
      }
    }
    if (S.Tcp4 != nullptr) {
      for (const Tcp4Child *Child : S.Tcp4->Children()) {
        Found.push_back(Child->Handle());
      }
    }
    return Found;
  };
  for (EFI_HANDLE Child : Children()) {
    if (S.Fw.IsHandle(Child)) {
      (void)S.Fw.BootServices()->DisconnectController(Child, nullptr, nullptr);
    }
  }
  if (!Children().empty()) {
    return EFI_ACCESS_DENIED;
  }
  if (S.Port != nullptr) {
    EFI_STATUS Status = S.Fw.UninstallProtocol(
        S.Handle, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &S.Port->Binding);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    MnpRegistry().erase(static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(&S.Port->Binding));
    S.Port->Installed = false;
  }
  S.Tcp4.reset();
  S.Untagged = false;
  return EFI_SUCCESS;
}

void Nic::RestoreUntagged() {
  State &S = *S_;
  if (S.Untagged) {
    return;
  }
  if (S.Port != nullptr) {
    if (S.Fw.InstallProtocol(&S.Handle, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                             &S.Port->Binding) != EFI_SUCCESS) {
      throw std::runtime_error("NIC: cannot install the managed network service again");
    }
    MnpRegistry()[static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(&S.Port->Binding)] = {&S, S.Port,
                                                                                    nullptr};
    S.Port->Installed = true;
  }
  S.StartTcp4();
  S.Untagged = true;
}

bool Nic::CarriesUntagged() const {
  return S_->Untagged;
}

}  // namespace platform
