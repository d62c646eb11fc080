// The IPv4 part of ./run boot: two network ports in the host firmware for Harrowen, one
// whose address comes from the platform's DHCP server and one with a static address
// stored for it, and, once the firmware has connected its drivers, what the IPv4 stack
// received on each through the IPv4 configuration protocol, and each port's
// "IPv4 Network Configuration" form.
#pragma once

#include <memory>

#include "platform/firmware.h"
#include "tools/boot/setup_forms.h"

namespace boot {

class Ip4PortsDemo {
 public:
  // Sets the ports, the DHCP server and the stored record up before the images run.
  explicit Ip4PortsDemo(platform::Firmware &Fw);
  ~Ip4PortsDemo();
  Ip4PortsDemo(const Ip4PortsDemo &) = delete;
  Ip4PortsDemo &operator=(const Ip4PortsDemo &) = delete;

  // After ConnectAll: starts the IPv4 stack on each port, waits for its configuration
  // and prints it with the port's form. Returns false when a port has none.
  bool Report(SetupForms &Forms);

  struct State;

 private:
  std::unique_ptr<State> S_;
};

}  // namespace boot
