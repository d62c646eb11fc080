// A network controller as the firmware's network stack presents it: a PCI function
// (EFI_PCI_IO_PROTOCOL, for its location) and, below it, the controller handle with a
// MAC device path, the simple network protocol, the managed network service binding,
// the VLAN configuration protocol (platform/net/vlan_config.h) and, optionally, the TCP4
// and MTFTP4 service bindings (platform/net/tcp4.h, platform/net/mtftp4.h). Bare VLAN
// child controllers for tests are made with AddVlan.
//
// The link state is the test's: SetMediaPresent plugs or pulls the cable, and the SNP
// learns of it as real adapters do (on GetStatus, or only on Initialize).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/firmware.h"
#include "uefi/protocol/managed_network.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/simple_network.h"

namespace platform {

class Tcp4Service;
class Mtftp4Service;
class VlanConfig;

struct NicOptions {
  std::array<UINT8, 6> Mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA};
  UINT8 IfType = 1;  // Ethernet
  UINT32 MaxPacketSize = 1500;
  UINT32 ReceiveFilterMask =
      EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
      EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS |
      EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
  UINT32 MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
  // EfiSimpleNetworkStopped, Started or Initialized, as the network stack left it.
  UINT32 SnpState = EfiSimpleNetworkInitialized;
  bool MediaPresent = true;  // the cable
  bool MediaPresentSupported = true;
  // Whether GetStatus refreshes Mode->MediaPresent; adapters that only learn the link
  // state while initializing leave it as the last Initialize found it.
  bool GetStatusRefreshesMedia = true;
  // False: the controller offers its SNP to nobody, only the managed network service
  // binding (whose children still report the SNP mode).
  bool InstallSnp = true;
  // False: no managed network service binding either, only the SNP, as on firmware
  // whose network support ends there (U-Boot's).
  bool Mnp = true;
  // Frames the adapter holds for Receive before it drops what comes (U-Boot posts
  // 32 receive buffers), and frames sent but not yet handed back through GetStatus
  // before Transmit answers EFI_NOT_READY.
  size_t ReceiveBuffers = 32;
  size_t TransmitBuffers = 32;
  bool Tcp4 = true;    // install the TCP4 service binding on the controller
  bool Mtftp4 = true;  // and the MTFTP4 one (platform/net/mtftp4.h)
  // Install the VLAN configuration protocol and bring up the VLANs stored for the MAC.
  bool VlanConfig = true;
  // The address a TCP4 instance configured with UseDefaultAddress gets; none gives
  // EFI_NO_MAPPING, as before DHCP has run.
  std::optional<EFI_IPv4_ADDRESS> DefaultAddress;
  EFI_IPv4_ADDRESS DefaultSubnetMask = {{255, 0, 0, 0}};
  UINTN PciSegment = 0, PciBus = 0, PciDevice = 2, PciFunction = 0;
};

// A controller as firmware with no network stack presents one (U-Boot's): Simple
// Network and nothing above it.
NicOptions SimpleNetworkOnly();

class Nic {
 public:
  // Installs the PCI and controller handles. Destroy it before the firmware.
  explicit Nic(Firmware &Fw, NicOptions Options = {});
  ~Nic();
  Nic(const Nic &) = delete;
  Nic &operator=(const Nic &) = delete;

  // The controller: MAC device path, SNP, managed network service binding, TCP4 service
  // binding.
  EFI_HANDLE Handle() const;
  // The PCI function the controller sits on: PCI device path and PCI I/O.
  EFI_HANDLE PciHandle() const;
  const EFI_DEVICE_PATH_PROTOCOL *DevicePath() const;

  EFI_SIMPLE_NETWORK_PROTOCOL *Snp();
  EFI_SIMPLE_NETWORK_MODE &Mode();

  // The cable, and whether the adapter can tell.
  void SetMediaPresent(bool Present);
  void SetMediaPresentSupported(bool Supported);
  // Puts the SNP into a state directly, as another driver could have left it.
  void SetSnpState(UINT32 State);

  // Every SNP call, by member name ("Start", "Initialize", "ReceiveFilters", ...).
  const std::vector<std::string> &SnpCalls() const;
  void ClearSnpCalls();
  // The next call of that member fails with Status and changes nothing.
  void FailSnpCall(const std::string &Member, EFI_STATUS Status);

  // The wire as the test sees it: frames the adapter sent (complete, with their
  // Ethernet header), taken in order, and a frame arriving for Receive; false when
  // the adapter had no receive buffer left and dropped it.
  std::vector<std::vector<UINT8>> TakeSentFrames();
  bool DeliverFrame(std::vector<UINT8> Frame);
  // Frames delivered and not yet received.
  size_t PendingFrames() const;

  // Live managed network children, on the controller and its VLANs.
  size_t MnpChildCount() const;
  // Null when the controller has no TCP4 service, or none while it carries VLANs.
  Tcp4Service *Tcp4() const;
  // Null when the controller has no MTFTP4 service.
  Mtftp4Service *Mtftp4() const;
  // Null when the controller has no VLAN configuration.
  VlanConfig *Vlans() const;
  const NicOptions &Options() const;

  // A VLAN child controller: the controller's path with a VLAN node, and a managed
  // network service binding of its own. No SNP of its own: it is found along the path.
  // The controller keeps its own services (the VLAN configuration takes them away).
  EFI_HANDLE AddVlan(UINT16 VlanId);
  // Takes such a child away again: EFI_ACCESS_DENIED (and nothing changed) while its
  // managed network service has children, EFI_NOT_FOUND for any other handle.
  EFI_STATUS RemoveVlan(EFI_HANDLE Child);

  // While VLANs are configured the controller carries no untagged traffic: its own
  // managed network and TCP4 service bindings go, the drivers holding their children
  // stopped first. EFI_ACCESS_DENIED (and nothing changed) when a driver keeps a child.
  EFI_STATUS WithdrawUntagged();
  // Puts them back, as after the last VLAN; drivers start on them on ConnectController.
  void RestoreUntagged();
  bool CarriesUntagged() const;

  struct State;

 private:
  std::unique_ptr<State> S_;
};

}  // namespace platform
