// The VLANs of a network controller, as the managed network layer keeps them:
// EFI_VLAN_CONFIG_PROTOCOL on the controller's handle, one child controller per VLAN,
// and a non-volatile variable that lists them, so that they come back when the
// firmware (and its variable store) starts again.
//
// A VLAN child carries the controller's device path with a VLAN node, a managed
// network service binding of its own and, when the controller offers TCP4, a TCP4
// service binding of its own: drivers bind to it as to any port. It opens the
// controller's VLAN configuration protocol BY_CHILD_CONTROLLER, so that connecting the
// controller recursively reaches it.
//
// While any VLAN is configured the controller itself carries no untagged traffic: the
// first VLAN takes its managed network and TCP4 service bindings away (the drivers
// holding their children are stopped first; when one does not let go, Set fails with
// EFI_ACCESS_DENIED and nothing changes), and removing the last one puts them back, for
// ConnectController to start drivers on them again.
//
// Set of a new VLAN ID creates the child (connecting it is the caller's business);
// Remove first disconnects every driver that holds one of the child's own children
// BY_DRIVER (a TCP4 or managed network instance made for the VLAN) or the child
// itself, then destroys it. A VLAN whose drivers do not let go stays configured
// (EFI_ACCESS_DENIED or the disconnect's failure).
//
// The variable: named by the controller's MAC address (two upper-case hexadecimal
// digits per byte, "001122334455"), vendor PLATFORM_VLAN_STORE_GUID, non-volatile and
// boot-service access; four bytes per VLAN in the order the VLANs were created (VLAN ID
// little-endian, priority, 0). No VLAN: no variable. Entries that are not a valid VLAN,
// or repeat an earlier ID, are skipped when the controller comes up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/firmware.h"
#include "uefi/protocol/vlan_config.h"

namespace platform {

class Nic;
class Tcp4Service;

inline constexpr EFI_GUID PLATFORM_VLAN_STORE_GUID = {
    0x3B5C2F1E, 0x8D47, 0x4A61, {0x9E, 0x20, 0x6C, 0x1D, 0x7B, 0x84, 0x52, 0xA9}};

struct VlanRecord {
  UINT16 VlanId = 0;
  UINT8 Priority = 0;
  EFI_HANDLE Handle = nullptr;
};

class VlanConfig {
 public:
  // Installs the protocol on the controller and recreates the stored VLANs. Made and
  // destroyed by the Nic (NicOptions::VlanConfig); destroying it takes the children
  // away but keeps the variable.
  explicit VlanConfig(Nic &Card);
  ~VlanConfig();
  VlanConfig(const VlanConfig &) = delete;
  VlanConfig &operator=(const VlanConfig &) = delete;

  EFI_VLAN_CONFIG_PROTOCOL *Protocol();
  // The configured VLANs, in the order Find lists them.
  std::vector<VlanRecord> Vlans() const;
  // The child of a configured VLAN, or null.
  EFI_HANDLE Handle(UINT16 VlanId) const;
  // The TCP4 service on a VLAN's child, or null.
  Tcp4Service *Tcp4(UINT16 VlanId) const;

  // The name of the controller's variable.
  std::u16string VariableName() const;

  struct State;

 private:
  std::unique_ptr<State> S_;
};

}  // namespace platform
