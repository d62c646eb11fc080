// The firmware's IPv4 stack as a consumer of EFI_IP4_CONFIG_PROTOCOL on one network
// interface: Begin calls Start with its two events; when the first (done) event is
// signalled it asks GetData for the size, then for the data, and keeps what it got; when
// the second (reconfiguration) event is signalled it calls Stop and Start again, as an
// IPv4 driver does to take up a new configuration. Both events notify at TPL_CALLBACK.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/firmware.h"
#include "uefi/protocol/ip4_config.h"

namespace platform {

// What one GetData gave.
struct Ip4Configuration {
  EFI_STATUS Status = EFI_NOT_READY;  // of the second GetData (or of the size query)
  UINTN SizeAsked = 0;                // what the size query answered
  EFI_IPv4_ADDRESS StationAddress{};
  EFI_IPv4_ADDRESS SubnetMask{};
  std::vector<EFI_IP4_ROUTE_TABLE> Routes;
  // "192.168.1.20/255.255.255.0 via 192.168.1.1", or the status's name.
  std::string Describe() const;
};

class Ip4ConfigConsumer {
 public:
  // Creates the two events. Destroy it before the firmware.
  Ip4ConfigConsumer(Firmware &Fw, EFI_HANDLE Interface);
  ~Ip4ConfigConsumer();
  Ip4ConfigConsumer(const Ip4ConfigConsumer &) = delete;
  Ip4ConfigConsumer &operator=(const Ip4ConfigConsumer &) = delete;

  // Start with the two events; its status (EFI_NOT_FOUND without the protocol).
  EFI_STATUS Begin();
  // Stop, as the IPv4 driver does when it stops on the interface; its status.
  EFI_STATUS End();
  // Moves the clock in steps of StepNs until the done event of the latest Start has
  // come (true, also when it came within Start) or TimeoutNs has passed.
  bool WaitConfigured(UINT64 TimeoutNs, UINT64 StepNs = 10000000);

  EFI_HANDLE Interface() const;
  // Done events seen, reconfiguration events seen, Start calls and their last status.
  size_t DoneCount() const;
  size_t ReconfigCount() const;
  size_t StartCount() const;
  EFI_STATUS LastStartStatus() const;
  // The configuration of the latest done event, absent before the first.
  const std::optional<Ip4Configuration> &Current() const;
  // Every configuration taken, in order.
  const std::vector<Ip4Configuration> &History() const;

  struct State;

 private:
  std::unique_ptr<State> S_;
};

}  // namespace platform
