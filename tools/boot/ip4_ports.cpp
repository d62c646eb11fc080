/*
 * Gives the firmware two network ports whose IPv4 settings come from different places, a scripted
 * DHCP offer and a stored variable, and prints what arrives on each. The constructor puts the
 * ports, the DHCP service and the record in place; Report relies on the drivers having been
 * connected since then. Report starts one consumer for each port that has the configuration
 * protocol and keeps it in the shared State. The destructor ends those consumers before the DHCP
 * service, while the ports still exist.
 */
#include "tools/boot/ip4_ports.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/net/deferred_calls.h"
#include "platform/net/dhcp4.h"
#include "platform/net/ip4_consumer.h"
#include "platform/net/nic.h"
#include "uefi/protocol/ip4_config.h"

namespace boot {

namespace {

// The record's vendor and layout as the IPv4 configuration driver stores them: the
// interface's identity, origin and keep flag, then the address, mask and routes.
constexpr EFI_GUID kRecordGuid = {
    0xD8944553, 0xC4DD, 0x41F4, {0x9B, 0x30, 0xE1, 0x39, 0x7C, 0xFB, 0x26, 0x7B}};
// The routes start at this offset, 12 bytes each: subnet, mask, gateway.
constexpr size_t kRecordFixedPart = 72;
constexpr UINT32 kOriginStatic = 1;

constexpr std::array<UINT8, 6> kDhcpMac = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
constexpr std::array<UINT8, 6> kStaticMac = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x02};

EFI_IPv4_ADDRESS Ip(UINT8 A, UINT8 B, UINT8 C, UINT8 D) {
  return {{A, B, C, D}};
}

// The name of the port's variable: twelve uppercase digits without separators, such as
// 02005E100002.
std::u16string MacName(const std::array<UINT8, 6> &Mac) {
  std::u16string Name;
  const char *Hex = "0123456789ABCDEF";
  for (UINT8 Byte : Mac) {
    Name += char16_t(Hex[Byte >> 4]);
    Name += char16_t(Hex[Byte & 15]);
  }
  return Name;
}

// Stores Value in the host's byte order; the caller makes sure that At + 4 stays within Bytes.
void Put32(std::vector<UINT8> &Bytes, size_t At, UINT32 Value) {
  std::memcpy(&Bytes[At], &Value, 4);
}

// A static record as the form saves it: the address and mask, a route to the subnet and
// one to the gateway, kept across starts of the driver.
std::vector<UINT8> StaticRecord(const std::array<UINT8, 6> &Mac, EFI_IPv4_ADDRESS Station,
                                EFI_IPv4_ADDRESS Mask, EFI_IPv4_ADDRESS Gateway) {
  // 72 + 2 * 12 = 96 bytes. The zero fill matters: it leaves the first route without a gateway
  // (bytes 80 to 83) and gives the second a zero subnet and mask (84 to 91), which makes it the
  // default route.
  std::vector<UINT8> Bytes(kRecordFixedPart + 2 * 12, 0);
  Bytes[0] = 1;  // Ethernet
  // Length of the hardware address that follows.
  Bytes[2] = 6;
  std::memcpy(&Bytes[3], Mac.data(), 6);
  Put32(Bytes, 36, kOriginStatic);
  Bytes[40] = 1;  // keep
  std::memcpy(&Bytes[48], Station.Addr, 4);
  std::memcpy(&Bytes[52], Mask.Addr, 4);
  // The number of routes; it must agree with the two that the record has room for.
  Put32(Bytes, 56, 2);
  for (int Index = 0; Index < 4; Index++) {
    Bytes[72 + Index] = Station.Addr[Index] & Mask.Addr[Index];
  }
  std::memcpy(&Bytes[76], Mask.Addr, 4);
  std::memcpy(&Bytes[92], Gateway.Addr, 4);
  return Bytes;
}

}  // namespace

struct Ip4PortsDemo::State {
  // Held by reference, so the firmware must outlive the demo. Members are destroyed in reverse
  // order, which puts the ports after their users and Deferred last.
  platform::Firmware &Fw;
  platform::DeferredCalls Deferred;
  std::unique_ptr<platform::Nic> DhcpPort;
  std::unique_ptr<platform::Nic> StaticPort;
  std::unique_ptr<platform::Dhcp4Service> Dhcp;
  std::vector<std::unique_ptr<platform::Ip4ConfigConsumer>> Stacks;

  explicit State(platform::Firmware &F) : Fw(F), Deferred(F) {}
};

Ip4PortsDemo::Ip4PortsDemo(platform::Firmware &Fw) : S_(std::make_unique<State>(Fw)) {
  platform::NicOptions Options;
  Options.Tcp4 = false;  // for Harrowen only
  Options.Mac = kDhcpMac;
  Options.PciDevice = 8;
  S_->DhcpPort = std::make_unique<platform::Nic>(Fw, Options);
  // Options is used again for the second port, so both the MAC and the device number have to
  // change.
  Options.Mac = kStaticMac;
  Options.PciDevice = 9;
  S_->StaticPort = std::make_unique<platform::Nic>(Fw, Options);

  platform::Dhcp4ServiceOptions DhcpOptions;
  platform::Nic *Port = S_->DhcpPort.get();
  // The lambda holds a plain pointer to the port, so the service must not outlive it.
  DhcpOptions.SnpMode = [Port] { return Port->Mode(); };
  S_->Dhcp = std::make_unique<platform::Dhcp4Service>(Fw, Port->Handle(), DhcpOptions);
  platform::Dhcp4Reply Reply;
  Reply.YourAddress = Ip(192, 168, 50, 20);
  Reply.ServerAddress = Ip(192, 168, 50, 2);
  // Options 1, 3 and 54 are the subnet mask, the router and the server identifier.
  Reply.Options = {platform::Dhcp4Option::Address(1, Ip(255, 255, 255, 0)),
                   platform::Dhcp4Option::Address(3, Ip(192, 168, 50, 1)),
                   platform::Dhcp4Option::Address(54, Ip(192, 168, 50, 2))};
  platform::Dhcp4ScriptedOffer Offer;
  Offer.Offer = Reply;
  S_->Dhcp->SetOffers({Offer});

  // A record saved in an earlier run's setup stays.
  if (!Fw.Variables().Get(MacName(kStaticMac), kRecordGuid)) {
    Fw.Variables().Set(
        MacName(kStaticMac), kRecordGuid,
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
        StaticRecord(kStaticMac, Ip(10, 0, 7, 5), Ip(255, 255, 255, 0), Ip(10, 0, 7, 1)));
  }
}

Ip4PortsDemo::~Ip4PortsDemo() {
  S_->Stacks.clear();
  S_->Dhcp.reset();
}

bool Ip4PortsDemo::Report(SetupForms &Forms) {
  std::printf("\nIPv4 configuration (Harrowen), as the IPv4 stack received it:\n");
  struct PORT {
    const char *Name;
    platform::Nic *Nic;
    const char *Source;
  } Ports[] = {
      {"port 1", S_->DhcpPort.get(), "from the platform's DHCP server"},
      {"port 2", S_->StaticPort.get(), "from its stored record"},
  };
  // A port that fails turns the result false, but the other one is still shown.
  bool Complete = true;
  for (const PORT &Port : Ports) {
    EFI_HANDLE Handle = Port.Nic->Handle();
    std::string Mac;
    for (UINT8 Index = 0; Index < 6; Index++) {
      char Pair[4];
      // Colons go before every byte but the first, as in 02:00:5E:10:00:01; a colon, two digits
      // and the terminator fill Pair exactly.
      std::snprintf(Pair, sizeof(Pair), Index == 0 ? "%02X" : ":%02X",
                    Port.Nic->Mode().CurrentAddress.Addr[Index]);
      Mac += Pair;
    }
    if (S_->Fw.Protocol<EFI_IP4_CONFIG_PROTOCOL>(Handle) == nullptr) {
      std::printf("  %s (MAC %s): no IPv4 configuration protocol\n", Port.Name, Mac.c_str());
      Complete = false;
      continue;
    }
    // Kept in State and not in a local, so that the consumer is still running when the form is
    // printed and after Report returns.
    S_->Stacks.push_back(std::make_unique<platform::Ip4ConfigConsumer>(S_->Fw, Handle));
    platform::Ip4ConfigConsumer &Stack = *S_->Stacks.back();
    EFI_STATUS Status = Stack.Begin();
    // The order of the tests matters: no wait when Begin failed, and Current() is tested before it
    // is dereferenced.
    if (EFI_ERROR(Status) || !Stack.WaitConfigured(20000000000ULL) || !Stack.Current() ||
        Stack.Current()->Status != EFI_SUCCESS) {
      // Describes the configuration when one was delivered, and falls back to the status of Begin
      // when none was.
      std::printf("  %s (MAC %s): not configured (%s)\n", Port.Name, Mac.c_str(),
                  Stack.Current() ? Stack.Current()->Describe().c_str()
                                  : platform::ToString(Status).c_str());
      Complete = false;
      continue;
    }
    const platform::Ip4Configuration &Got = *Stack.Current();
    std::printf("  %s (MAC %s), %s: %s\n", Port.Name, Mac.c_str(), Port.Source,
                Got.Describe().c_str());
    for (const EFI_IP4_ROUTE_TABLE &Route : Got.Routes) {
      auto Text = [](const EFI_IPv4_ADDRESS &A) {
        return std::to_string(A.Addr[0]) + "." + std::to_string(A.Addr[1]) + "." +
               std::to_string(A.Addr[2]) + "." + std::to_string(A.Addr[3]);
      };
      std::printf("      route %s/%s gateway %s\n", Text(Route.SubnetAddress).c_str(),
                  Text(Route.SubnetMask).c_str(), Text(Route.GatewayAddress).c_str());
    }
    (void)Forms.Print("IPv4 Network Configuration", Handle);
  }
  return Complete;
}

}  // namespace boot
