// A network controller: its PCI function, the simple network protocol with its state
// machine, the managed network service and its children, and VLAN child controllers.
#include "platform/net/nic.h"
#include "platform/guarded.h"

#include <cstring>
#include <map>
#include <stdexcept>

#include "platform/names.h"
#include "platform/net/paths.h"
#include "platform/net/tcp4.h"
#include "platform/net/vlan_config.h"

namespace platform {

namespace {

constexpr UINT32 PNP0A03 = 0x0A0341D0;  // EISA ID of a PCI root bridge

EFI_MAC_ADDRESS MulticastMacOf(BOOLEAN Ipv6, const EFI_IP_ADDRESS *Ip) {
  EFI_MAC_ADDRESS Mac{};
  if (Ipv6) {
    // 33:33 and the low 32 bits of the group.
    Mac.Addr[0] = 0x33;
    Mac.Addr[1] = 0x33;
    std::memcpy(&Mac.Addr[2], &Ip->v6.Addr[12], 4);
  } else {
    // 01:00:5E and the low 23 bits of the group.
    Mac.Addr[0] = 0x01;
    Mac.Addr[1] = 0x00;
    Mac.Addr[2] = 0x5E;
    Mac.Addr[3] = Ip->v4.Addr[1] & 0x7F;
    Mac.Addr[4] = Ip->v4.Addr[2];
    Mac.Addr[5] = Ip->v4.Addr[3];
  }
  return Mac;
}

}  // namespace

struct Nic::State {
  Firmware &Fw;
  NicOptions Options;
  EFI_SIMPLE_NETWORK_PROTOCOL Snp{};
  EFI_SIMPLE_NETWORK_MODE Mode{};
  EFI_PCI_IO_PROTOCOL PciIo{};
  netpath::PATH PciPath;
  netpath::PATH Path;
  EFI_HANDLE PciHandle = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Link = true;
  std::vector<std::string> Calls;
  std::map<std::string, EFI_STATUS> Failures;

  struct MNP_SERVICE {
    EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL Binding{};
    EFI_HANDLE Handle = nullptr;
    netpath::PATH Path;  // VLAN children only
  };
  struct MNP_CHILD {
    EFI_MANAGED_NETWORK_PROTOCOL *Protocol = nullptr;  // pool
    EFI_HANDLE Handle = nullptr;
    MNP_SERVICE *Service = nullptr;
    bool Configured = false;
    EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
  };
  std::vector<std::unique_ptr<MNP_SERVICE>> MnpServices;
  std::vector<std::unique_ptr<MNP_CHILD>> MnpChildren;
  std::unique_ptr<Tcp4Service> Tcp4;
  std::unique_ptr<VlanConfig> Vlans;

  State(Firmware &F, NicOptions O) : Fw(F), Options(std::move(O)) {}
  bool Alive() const { return Firmware::Current() == &Fw; }

  // Logs the call; true (with the status) when a failure was armed for it.
  bool Enter(const std::string &Member, EFI_STATUS *Injected) {
    Calls.push_back(Member);
    auto Found = Failures.find(Member);
    if (Found == Failures.end()) {
      return false;
    }
    *Injected = Found->second;
    Failures.erase(Found);
    return true;
  }
  // What the adapter reports about the cable when it looks.
  void SenseLink() { Mode.MediaPresent = Link ? TRUE : FALSE; }
  // Running SNP calls need an initialized adapter.
  EFI_STATUS NeedInitialized() const {
    if (Mode.State == EfiSimpleNetworkStopped) {
      return EFI_NOT_STARTED;
    }
    return Mode.State == EfiSimpleNetworkInitialized ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }
  EFI_STATUS CreateMnpChild(MNP_SERVICE *Service, EFI_HANDLE *ChildHandle);
  EFI_STATUS DestroyMnpChild(MNP_SERVICE *Service, EFI_HANDLE ChildHandle);
};

namespace {

std::map<const void *, Nic::State *> &SnpRegistry() {
  static std::map<const void *, Nic::State *> Registry;
  return Registry;
}

struct MNP_OWNER {
  Nic::State *Nic;
  Nic::State::MNP_SERVICE *Service;
  Nic::State::MNP_CHILD *Child;
};

// Service bindings and children by interface.
std::map<const void *, MNP_OWNER> &MnpRegistry() {
  static std::map<const void *, MNP_OWNER> Registry;
  return Registry;
}

Nic::State *NicOf(const void *This) {
  auto Found = SnpRegistry().find(This);
  return Found == SnpRegistry().end() ? nullptr : Found->second;
}

const MNP_OWNER *MnpOf(const void *This) {
  auto Found = MnpRegistry().find(This);
  return Found == MnpRegistry().end() ? nullptr : &Found->second;
}

// ---------------------------------------------------------------------------
// Simple network protocol
// ---------------------------------------------------------------------------
// Each member: find the adapter, log the call, honour an armed failure.
template <class F>
EFI_STATUS SnpCall(EFI_SIMPLE_NETWORK_PROTOCOL *This, const char *Member, F &&Body) {
  return Guarded(Member, [&] {
    Nic::State *S = NicOf(This);
    if (S == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_STATUS Injected;
    if (S->Enter(Member, &Injected)) {
      return Injected;
    }
    return Body(*S);
  });
}

EFI_STATUS EFIAPI SnpStart(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return SnpCall(This, "Start", [](Nic::State &S) {
    if (S.Mode.State != EfiSimpleNetworkStopped) {
      return EFI_ALREADY_STARTED;
    }
    S.Mode.State = EfiSimpleNetworkStarted;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SnpStop(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return SnpCall(This, "Stop", [](Nic::State &S) {
    if (S.Mode.State == EfiSimpleNetworkStopped) {
      return EFI_NOT_STARTED;
    }
    if (S.Mode.State != EfiSimpleNetworkStarted) {
      return EFI_DEVICE_ERROR;  // still initialized: shut down first
    }
    S.Mode.State = EfiSimpleNetworkStopped;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SnpInitialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN ExtraRxBufferSize,
                                UINTN ExtraTxBufferSize) {
  return SnpCall(This, "Initialize", [](Nic::State &S) {
    if (S.Mode.State == EfiSimpleNetworkStopped) {
      return EFI_NOT_STARTED;
    }
    if (S.Mode.State != EfiSimpleNetworkStarted) {
      return EFI_DEVICE_ERROR;
    }
    // A fresh start: the receive filters are back to nothing.
    S.Mode.State = EfiSimpleNetworkInitialized;
    S.Mode.ReceiveFilterSetting = 0;
    S.Mode.MCastFilterCount = 0;
    std::memset(S.Mode.MCastFilter, 0, sizeof(S.Mode.MCastFilter));
    S.SenseLink();
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SnpReset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return SnpCall(This, "Reset", [](Nic::State &S) { return S.NeedInitialized(); });
}

EFI_STATUS EFIAPI SnpShutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return SnpCall(This, "Shutdown", [](Nic::State &S) {
    EFI_STATUS Status = S.NeedInitialized();
    if (Status == EFI_SUCCESS) {
      S.Mode.State = EfiSimpleNetworkStarted;
    }
    return Status;
  });
}

EFI_STATUS EFIAPI SnpReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable,
                                    UINT32 Disable, BOOLEAN ResetMCastFilter, UINTN MCastFilterCnt,
                                    const EFI_MAC_ADDRESS *MCastFilter) {
  return SnpCall(This, "ReceiveFilters", [&](Nic::State &S) {
    EFI_STATUS Status = S.NeedInitialized();
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    EFI_SIMPLE_NETWORK_MODE &Mode = S.Mode;
    if (((Enable | Disable) & ~Mode.ReceiveFilterMask) != 0) {
      return EFI_INVALID_PARAMETER;
    }
    bool MulticastOn = (Enable & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) != 0 &&
                       (Disable & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) == 0 && !ResetMCastFilter;
    if (MulticastOn && MCastFilterCnt == 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (!ResetMCastFilter && MCastFilterCnt != 0) {
      if (MCastFilterCnt > Mode.MaxMCastFilterCount || MCastFilter == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      for (UINTN Index = 0; Index < MCastFilterCnt; Index++) {
        if ((MCastFilter[Index].Addr[0] & 1) == 0) {
          return EFI_INVALID_PARAMETER;  // not a multicast address
        }
      }
    }
    Mode.ReceiveFilterSetting = (Mode.ReceiveFilterSetting | Enable) & ~Disable;
    if (ResetMCastFilter) {
      Mode.MCastFilterCount = 0;
      std::memset(Mode.MCastFilter, 0, sizeof(Mode.MCastFilter));
    } else if (MCastFilterCnt != 0) {
      Mode.MCastFilterCount = static_cast<UINT32>(MCastFilterCnt);
      std::memset(Mode.MCastFilter, 0, sizeof(Mode.MCastFilter));
      std::memcpy(Mode.MCastFilter, MCastFilter, MCastFilterCnt * sizeof(EFI_MAC_ADDRESS));
    }
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SnpStationAddress(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset,
                                    const EFI_MAC_ADDRESS *New) {
  return SnpCall(This, "StationAddress", [&](Nic::State &S) {
    EFI_STATUS Status = S.NeedInitialized();
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    if (Reset) {
      S.Mode.CurrentAddress = S.Mode.PermanentAddress;
      return EFI_SUCCESS;
    }
    if (New == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!S.Mode.MacAddressChangeable) {
      return EFI_UNSUPPORTED;
    }
    S.Mode.CurrentAddress = *New;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SnpStatistics(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset,
                                UINTN *StatisticsSize, EFI_NETWORK_STATISTICS *StatisticsTable) {
  return SnpCall(This, "Statistics", [](Nic::State &) { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI SnpMCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6,
                                  const EFI_IP_ADDRESS *IP, EFI_MAC_ADDRESS *MAC) {
  return SnpCall(This, "MCastIpToMac", [&](Nic::State &S) {
    if (IP == nullptr || MAC == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (S.Mode.State == EfiSimpleNetworkStopped) {
      return EFI_NOT_STARTED;
    }
    *MAC = MulticastMacOf(IPv6, IP);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SnpNvData(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ReadWrite, UINTN Offset,
                            UINTN BufferSize, VOID *Buffer) {
  return SnpCall(This, "NvData", [](Nic::State &) { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI SnpGetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *InterruptStatus,
                               VOID **TxBuf) {
  return SnpCall(This, "GetStatus", [&](Nic::State &S) {
    EFI_STATUS Status = S.NeedInitialized();
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    if (S.Options.GetStatusRefreshesMedia) {
      S.SenseLink();
    }
    if (InterruptStatus != nullptr) {
      *InterruptStatus = 0;
    }
    if (TxBuf != nullptr) {
      *TxBuf = nullptr;  // nothing is ever transmitted for real, so nothing to recycle
    }
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SnpTransmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize, UINTN BufferSize,
                              VOID *Buffer, const EFI_MAC_ADDRESS *SrcAddr,
                              const EFI_MAC_ADDRESS *DestAddr, const UINT16 *Protocol) {
  return SnpCall(This, "Transmit", [&](Nic::State &S) {
    EFI_STATUS Status = S.NeedInitialized();
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    return Buffer == nullptr || BufferSize == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SnpReceive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize,
                             UINTN *BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *SrcAddr,
                             EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol) {
  return SnpCall(This, "Receive", [](Nic::State &S) {
    EFI_STATUS Status = S.NeedInitialized();
    return Status != EFI_SUCCESS ? Status : EFI_NOT_READY;
  });
}

// ---------------------------------------------------------------------------
// PCI I/O: only the location is real
// ---------------------------------------------------------------------------
EFI_STATUS EFIAPI PciPollIoMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64,
                               UINT64, UINT64, UINT64, UINT64 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciIoMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN,
                           VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciConfig(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN,
                            VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciCopyMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8,
                             UINT64, UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciMap(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_OPERATION, VOID *, UINTN *,
                         EFI_PHYSICAL_ADDRESS *, VOID **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciUnmap(EFI_PCI_IO_PROTOCOL *, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciAllocateBuffer(EFI_PCI_IO_PROTOCOL *, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE,
                                    UINTN, VOID **, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciFreeBuffer(EFI_PCI_IO_PROTOCOL *, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciFlush(EFI_PCI_IO_PROTOCOL *) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PciGetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus,
                                 UINTN *Device, UINTN *Function) {
  return Guarded("PCI I/O GetLocation", [&] {
    Nic::State *S = NicOf(This);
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
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciGetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT8, UINT64 *, VOID **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciSetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT64, UINT8, UINT64 *, UINT64 *) {
  return EFI_UNSUPPORTED;
}

// ---------------------------------------------------------------------------
// Managed network service binding and children
// ---------------------------------------------------------------------------
template <class F>
EFI_STATUS MnpChildCall(EFI_MANAGED_NETWORK_PROTOCOL *This, const char *Name, F &&Body) {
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
  return MnpChildCall(This, "MNP GetModeData", [&](Nic::State &S, Nic::State::MNP_CHILD &Child) {
    if (SnpModeData != nullptr) {
      // The managed network keeps watching the link of a running adapter.
      if (S.Mode.State == EfiSimpleNetworkInitialized && S.Options.GetStatusRefreshesMedia) {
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
    Child.Configured = MnpConfigData != nullptr;
    Child.Config = MnpConfigData != nullptr ? *MnpConfigData : EFI_MANAGED_NETWORK_CONFIG_DATA{};
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI MnpMcastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Ipv6Flag,
                                  const EFI_IP_ADDRESS *IpAddress, EFI_MAC_ADDRESS *MacAddress) {
  return MnpChildCall(This, "MNP McastIpToMac", [&](Nic::State &, Nic::State::MNP_CHILD &Child) {
    if (IpAddress == nullptr || MacAddress == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Child.Configured) {
      return EFI_NOT_STARTED;
    }
    *MacAddress = MulticastMacOf(Ipv6Flag, IpAddress);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI MnpGroups(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN JoinFlag,
                            const EFI_MAC_ADDRESS *MacAddress) {
  return MnpChildCall(This, "MNP Groups", [](Nic::State &, Nic::State::MNP_CHILD &Child) {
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
    return Child.Configured ? EFI_NOT_FOUND : EFI_NOT_STARTED;
  });
}

EFI_STATUS EFIAPI MnpPoll(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  return MnpChildCall(This, "MNP Poll", [](Nic::State &, Nic::State::MNP_CHILD &Child) {
    return Child.Configured ? EFI_NOT_READY : EFI_NOT_STARTED;
  });
}

constexpr EFI_MANAGED_NETWORK_PROTOCOL MnpTemplate = {
    MnpGetModeData, MnpConfigure, MnpMcastIpToMac, MnpGroups,
    MnpTransmit,    MnpReceive,   MnpCancel,       MnpPoll,
};

EFI_STATUS EFIAPI MnpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  return Guarded("MNP CreateChild", [&] {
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
  MnpRegistry()[Protocol] = {this, nullptr, Child.get()};
  MnpChildren.push_back(std::move(Child));
  *ChildHandle = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS Nic::State::DestroyMnpChild(MNP_SERVICE *Service, EFI_HANDLE ChildHandle) {
  if (ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto It = MnpChildren.begin(); It != MnpChildren.end(); ++It) {
    MNP_CHILD &Child = **It;
    if (Child.Handle != ChildHandle || Child.Service != Service) {
      continue;
    }
    EFI_STATUS Status = Fw.BootServices()->UninstallProtocolInterface(
        ChildHandle, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, Child.Protocol);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    MnpRegistry().erase(Child.Protocol);
    (void)Fw.Memory().FreePool(Child.Protocol);
    MnpChildren.erase(It);
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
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

  S.Snp = {EFI_SIMPLE_NETWORK_PROTOCOL_REVISION,
           SnpStart,
           SnpStop,
           SnpInitialize,
           SnpReset,
           SnpShutdown,
           SnpReceiveFilters,
           SnpStationAddress,
           SnpStatistics,
           SnpMCastIpToMac,
           SnpNvData,
           SnpGetStatus,
           SnpTransmit,
           SnpReceive,
           nullptr,
           &S.Mode};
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
  SnpRegistry()[&S.Snp] = &S;
  SnpRegistry()[&S.PciIo] = &S;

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
  auto Service = std::make_unique<State::MNP_SERVICE>();
  Service->Binding.CreateChild = MnpCreateChild;
  Service->Binding.DestroyChild = MnpDestroyChild;
  Service->Handle = S.Handle;
  MnpRegistry()[static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(&Service->Binding)] = {
      &S, Service.get(), nullptr};
  Install(&S.Handle, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &Service->Binding);
  S.MnpServices.push_back(std::move(Service));

  if (O.Tcp4) {
    Tcp4ServiceOptions TcpOptions;
    TcpOptions.SnpMode = [&S] { return S.Mode; };
    TcpOptions.DefaultAddress = O.DefaultAddress;
    TcpOptions.DefaultSubnetMask = O.DefaultSubnetMask;
    S.Tcp4 = std::make_unique<Tcp4Service>(Fw, S.Handle, std::move(TcpOptions));
  }
  if (O.VlanConfig) {
    S.Vlans = std::make_unique<VlanConfig>(*this);
  }
}

Nic::~Nic() {
  State &S = *S_;
  S.Vlans.reset();
  S.Tcp4.reset();
  bool Alive = S.Alive();
  for (auto &Child : S.MnpChildren) {
    MnpRegistry().erase(Child->Protocol);
    if (Alive) {
      (void)S.Fw.UninstallProtocol(Child->Handle, EFI_MANAGED_NETWORK_PROTOCOL_GUID,
                                   Child->Protocol);
      (void)S.Fw.Memory().FreePool(Child->Protocol);
    }
  }
  S.MnpChildren.clear();
  for (auto &Service : S.MnpServices) {
    MnpRegistry().erase(static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(&Service->Binding));
    if (Alive) {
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
  SnpRegistry().erase(&S.Snp);
  SnpRegistry().erase(&S.PciIo);
}

EFI_HANDLE Nic::Handle() const {
  return S_->Handle;
}

EFI_HANDLE Nic::PciHandle() const {
  return S_->PciHandle;
}

const EFI_DEVICE_PATH_PROTOCOL *Nic::DevicePath() const {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(S_->Path.data());
}

EFI_SIMPLE_NETWORK_PROTOCOL *Nic::Snp() {
  return &S_->Snp;
}

EFI_SIMPLE_NETWORK_MODE &Nic::Mode() {
  return S_->Mode;
}

void Nic::SetMediaPresent(bool Present) {
  S_->Link = Present;
}

void Nic::SetMediaPresentSupported(bool Supported) {
  S_->Mode.MediaPresentSupported = Supported ? TRUE : FALSE;
}

void Nic::SetSnpState(UINT32 State) {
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
  S_->Failures[Member] = Status;
}

size_t Nic::MnpChildCount() const {
  return S_->MnpChildren.size();
}

Tcp4Service *Nic::Tcp4() const {
  return S_->Tcp4.get();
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
  Service->Path = netpath::WithoutEnd(DevicePath());
  VLAN_DEVICE_PATH Vlan{};
  Vlan.VlanId = VlanId;
  netpath::AppendNode(Service->Path, MESSAGING_DEVICE_PATH, MSG_VLAN_DP, Vlan);
  netpath::AppendEnd(Service->Path);
  if (S.Fw.InstallProtocol(&Service->Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, Service->Path.data()) !=
          EFI_SUCCESS ||
      S.Fw.InstallProtocol(&Service->Handle, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                           &Service->Binding) != EFI_SUCCESS) {
    throw std::runtime_error("NIC: cannot install the VLAN child");
  }
  MnpRegistry()[static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(&Service->Binding)] = {
      &S, Service.get(), nullptr};
  EFI_HANDLE Handle = Service->Handle;
  S.MnpServices.push_back(std::move(Service));
  return Handle;
}

EFI_STATUS Nic::RemoveVlan(EFI_HANDLE Child) {
  State &S = *S_;
  auto Found = std::find_if(S.MnpServices.begin(), S.MnpServices.end(), [&](const auto &Service) {
    return Service->Handle == Child && !Service->Path.empty();
  });
  if (Found == S.MnpServices.end()) {
    return EFI_NOT_FOUND;
  }
  State::MNP_SERVICE *Service = Found->get();
  for (const auto &MnpChild : S.MnpChildren) {
    if (MnpChild->Service == Service) {
      return EFI_ACCESS_DENIED;
    }
  }
  EFI_STATUS Status = S.Fw.UninstallProtocol(
      Child, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &Service->Binding);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  MnpRegistry().erase(static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(&Service->Binding));
  (void)S.Fw.UninstallProtocol(Child, EFI_DEVICE_PATH_PROTOCOL_GUID, Service->Path.data());
  S.MnpServices.erase(Found);
  return EFI_SUCCESS;
}

}  // namespace platform
