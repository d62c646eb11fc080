// TCP4 over real Linux sockets: the TCP4 service binding of a network controller and
// its children. Each configured child owns one non-blocking socket; a configured
// station address that is local to the host (127.0.0.x always is) is bound, others are
// left to the kernel. Tokens complete when the platform is entered (a child's Poll,
// which waits up to a millisecond on the sockets, or any waiting boot service through the
// platform's poller), and a transmit, or a receive whose data may already be there, also
// as it is queued (not while Stall holds the connection); their events are signalled at
// TPL_NOTIFY, before the call that completed them returns.
//
// What is modelled: Configure (NULL resets and aborts), Routes (kept, checked, and
// reported by GetModeData; the host's routing does the rest), active Connect, Transmit,
// Receive, Close (graceful, or a reset with AbortOnClose), Cancel, Poll. Passive opens
// (Accept) are not: Configure answers EFI_UNSUPPORTED for them.
//
// Configure installs the child's device path (the controller's path and an IPv4 node);
// GetModeData hands out a route table in pool memory charged to the caller, which frees it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/firmware.h"
#include "uefi/protocol/tcp4.h"

namespace platform {

struct Tcp4Stats {
  UINT64 Connects = 0;
  UINT64 Transmits = 0;
  UINT64 Receives = 0;
  UINT64 Closes = 0;
  UINT64 Cancels = 0;
  UINT64 Polls = 0;
  UINT32 LastTransmitFragments = 0;  // FragmentCount of the last Transmit
  UINT32 LastReceiveLength = 0;      // DataLength of the last Receive
};

class Tcp4Child {
 public:
  EFI_HANDLE Handle() const;
  EFI_TCP4_PROTOCOL *Protocol() const;
  bool Configured() const;
  EFI_TCP4_CONNECTION_STATE ConnectionState() const;
  // The configuration as given (ControlOption cleared) and its options.
  std::optional<EFI_TCP4_CONFIG_DATA> Config() const;
  EFI_TCP4_OPTION Options() const;
  std::vector<EFI_IP4_ROUTE_TABLE> Routes() const;
  // The socket's address, once it has one.
  std::optional<std::pair<EFI_IPv4_ADDRESS, UINT16>> LocalEndpoint() const;
  // Connect, transmit, receive and close tokens the child holds, signalled or not.
  size_t PendingTokens() const;
  const Tcp4Stats &Stats() const;

  // --- Faults -------------------------------------------------------------------
  // Each completed receive takes at most the next of these sizes (a size left over from
  // a shorter read stays first); afterwards as much as is there.
  void DeliverInSegments(std::vector<UINT32> Sizes);
  // No data moves in either direction until released (connects still complete).
  void Stall(bool Stalled);
  // Resets the connection now (the peer sees a reset); pending tokens complete with
  // EFI_CONNECTION_RESET, and later transmits and receives are refused with it, as after
  // a reset by the peer.
  void ResetConnection();
  // Connects from now on are accepted but never reach the peer, so they can only time
  // out (through the caller's timer, or ConnectionTimeout).
  void DropConnectAttempts(bool Drop);
  // Cancel answers EFI_UNSUPPORTED from now on, as TCP4 services that cannot cancel do.
  void RefuseCancel(bool Refuse);
  // When a transmit token completes: once the host kernel has taken all of its bytes
  // (the default, and the quickest), once the peer has acknowledged them all (as
  // firmware's TCP does: later), or never (as with a peer that stops reading and holds
  // its window shut). A token held back stays the child's until then, or until Cancel,
  // a reset or a close gives it back.
  enum class TRANSMIT_COMPLETION { WhenTaken, OnAcknowledgement, Never };
  void CompleteTransmits(TRANSMIT_COMPLETION When);

  // The platform's own side of the child.
  struct State;
  explicit Tcp4Child(std::unique_ptr<State> S);
  ~Tcp4Child();
  State &Internal() const { return *S_; }

 private:
  std::unique_ptr<State> S_;
};

struct Tcp4ServiceOptions {
  // The controller's SNP mode, reported by GetModeData.
  std::function<EFI_SIMPLE_NETWORK_MODE()> SnpMode;
  std::optional<EFI_IPv4_ADDRESS> DefaultAddress;
  EFI_IPv4_ADDRESS DefaultSubnetMask = {{255, 0, 0, 0}};
};

class Tcp4Service {
 public:
  // Installs EFI_TCP4_SERVICE_BINDING_PROTOCOL on Controller, whose device path the
  // children's paths start with. Destroy it before the firmware; children still alive
  // then are reset and removed, and a fault is recorded (a driver that still holds one
  // is disconnected from it by the uninstall).
  Tcp4Service(Firmware &Fw, EFI_HANDLE Controller, Tcp4ServiceOptions Options = {});
  ~Tcp4Service();
  Tcp4Service(const Tcp4Service &) = delete;
  Tcp4Service &operator=(const Tcp4Service &) = delete;

  EFI_HANDLE Controller() const;
  EFI_SERVICE_BINDING_PROTOCOL *Binding();
  // In creation order.
  std::vector<Tcp4Child *> Children() const;
  // What each connection made through the service received, its first
  // ReceivedKept bytes, in the order the connections were made; kept after
  // the child is destroyed, for saying what a peer answered a driver.
  static constexpr size_t ReceivedKept = 64 << 10;
  const std::vector<std::vector<UINT8>> &Received() const;
  Tcp4Child *Child(EFI_HANDLE Handle) const;

  struct State;

 private:
  std::unique_ptr<State> S_;
};

}  // namespace platform
