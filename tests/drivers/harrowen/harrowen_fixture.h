// Harrowen loaded as an image into the host platform, with network controllers, their
// DHCP services, the HII services and the deferred-call service around it, and the IPv4 stack's
// side of what it installs. Shared by the driver and fault tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/harrowen/ip4_config.h"
#include "platform/hii.h"
#include "platform/net/deferred_calls.h"
#include "platform/net/dhcp4.h"
#include "platform/net/ip4_consumer.h"
#include "platform/net/nic.h"
#include "tests/drivers/driver_fixture.h"

namespace harrowen_test {

using driver_test::Ipv4;
using driver_test::Ipv4Text;
using driver_test::kFirstMac;
using driver_test::kSecondMac;
using driver_test::MAC;

inline constexpr UINT64 kSecond = 1000000000ULL;

// The name of an interface's record: "0011223344AA", "\0064" after it on VLAN 100.
std::u16string RecordName(const MAC &Mac, UINT16 VlanId = 0);

struct Route {
  std::string Subnet, Mask, Gateway;
};

// A stored record of an Ethernet interface, byte for byte.
std::vector<UINT8> RecordBytes(const MAC &Mac, UINT32 Origin, bool Keep,
                               const std::string &Station = "0.0.0.0",
                               const std::string &Mask = "0.0.0.0",
                               const std::vector<Route> &Routes = {});
// A static record as the form saves it: Station/Mask, routes to the subnet and the gateway.
std::vector<UINT8> StaticRecord(const MAC &Mac, const std::string &Station, const std::string &Mask,
                                const std::string &Gateway, bool Keep = true);

// The server's offer: 192.168.1.<Host>/24, with router 192.168.1.1 when Router is set.
platform::Dhcp4ScriptedOffer Offer(UINT8 Host, bool Router = true);

class HarrowenTest : public driver_test::DriverTest {
 protected:
  explicit HarrowenTest(platform::FirmwareOptions Options = {});
  ~HarrowenTest() override;

  platform::Nic &AddNic(const MAC &Mac = kFirstMac);
  // A DHCP service on the port (or on a VLAN handle of it) offering Offer(20).
  platform::Dhcp4Service &AddDhcp(platform::Nic &Nic, EFI_HANDLE Handle = nullptr);

  void StoreRecordVariable(const MAC &Mac, const std::vector<UINT8> &Bytes, UINT16 VlanId = 0);
  std::optional<std::vector<UINT8>> RecordVariable(const MAC &Mac, UINT16 VlanId = 0) const;
  // The "Hostname" variable.
  void StoreHostName(const std::vector<UINT8> &Bytes);

  EFI_STATUS Connect(EFI_HANDLE Controller);
  EFI_STATUS Connect(platform::Nic &Nic) { return Connect(Nic.Handle()); }
  // DisconnectController on the managed network child the driver holds for Controller.
  EFI_STATUS Disconnect(EFI_HANDLE Controller);

  EFI_IP4_CONFIG_PROTOCOL *Ip4Config(EFI_HANDLE Controller) const;

  // The IPv4 stack on Controller (made on first use, destroyed with the fixture).
  platform::Ip4ConfigConsumer &Consumer(EFI_HANDLE Controller);

  platform::Hii Hii;
  platform::DeferredCalls Deferred;
  // Services on a controller go before the controller; consumers before both.
  std::vector<std::unique_ptr<platform::Nic>> Nics;
  std::vector<std::unique_ptr<platform::Dhcp4Service>> DhcpServices;
  std::vector<std::unique_ptr<platform::Ip4ConfigConsumer>> Consumers;
};

}  // namespace harrowen_test
