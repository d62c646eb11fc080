// What a network controller keeps, shared by the files that serve its protocols:
// nic.cpp (the controller, its PCI I/O and its managed network) and simple_network.cpp.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/mtftp4.h"
#include "platform/net/nic.h"
#include "platform/net/paths.h"
#include "platform/net/tcp4.h"
#include "platform/net/vlan_config.h"

namespace platform {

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
  // The wire: frames waiting for Receive, frames sent, and the sent buffers the
  // adapter has not yet handed back through GetStatus.
  std::deque<std::vector<UINT8>> Inbound;
  std::vector<std::vector<UINT8>> Sent;
  std::deque<VOID *> SentBuffers;

  struct MNP_SERVICE {
    EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL Binding{};
    EFI_HANDLE Handle = nullptr;
    netpath::PATH Path;  // VLAN children only
    bool Installed = true;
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
  MNP_SERVICE *Port = nullptr;  // the controller's own, if it has one
  bool Untagged = true;         // false while VLANs take the controller's services
  std::unique_ptr<Tcp4Service> Tcp4;
  std::unique_ptr<Mtftp4Service> Mtftp4;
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
  void StartTcp4();

  // The simple network protocol (simple_network.cpp): its members and mode into Snp.
  void FillSnp();
  // Adapters by the interfaces they installed (their SNP and PCI I/O); null for others.
  static std::map<const void *, State *> &Registry();
  static State *Of(const void *This);
  // The multicast MAC address of an IPv4 or IPv6 group.
  static EFI_MAC_ADDRESS MulticastMacOf(BOOLEAN Ipv6, const EFI_IP_ADDRESS *Ip);
};

}  // namespace platform
