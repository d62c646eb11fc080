/*
 * Builds the records, offers and simulated devices that the Harrowen tests share. The free
 * functions produce exact bytes, so a test can store a record before the driver starts or compare
 * what the driver stored with a plain equality. The fixture methods create controllers, DHCP
 * services and consumers, keep ownership of them and hand out references. Record variables are
 * written and read under the same RecordName, so both directions agree on the key.
 */
#include "tests/drivers/harrowen/harrowen_fixture.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace harrowen_test {

// Two hex digits per address byte, then a backslash and four digits for a VLAN: 0x64 gives
// "\0064". VLAN 0 means untagged and adds nothing. The longest piece is five characters and a
// terminator, which fits Part.
std::u16string RecordName(const MAC &Mac, UINT16 VlanId) {
  std::string Text;
  char Part[8];
  for (UINT8 Byte : Mac) {
    std::snprintf(Part, sizeof(Part), "%02X", Byte);
    Text += Part;
  }
  if (VlanId != 0) {
    std::snprintf(Part, sizeof(Part), "\\%04X", VlanId);
    Text += Part;
  }
  return platform::Utf16(Text);
}

std::vector<UINT8> RecordBytes(const MAC &Mac, UINT32 Origin, bool Keep, const std::string &Station,
                               const std::string &Mask, const std::vector<Route> &Routes) {
  // Zero-filled so that padding and the unused tail of the hardware address have fixed values;
  // otherwise whole records could not be compared as bytes.
  std::vector<UINT8> Bytes(RecordSizeFor(Routes.size()), 0);
  auto *Record = reinterpret_cast<NIC_IP4_RECORD *>(Bytes.data());
  Record->Identity.IfType = 1;
  Record->Identity.AddressSize = Mac.size();
  std::memcpy(Record->Identity.Address, Mac.data(), Mac.size());
  Record->Origin = Origin;
  Record->Keep = Keep;
  Record->IpConfig.StationAddress = Ipv4(Station);
  Record->IpConfig.SubnetMask = Ipv4(Mask);
  Record->IpConfig.RouteTableSize = Routes.size();
  // The routes lie in the same buffer, which RecordSizeFor made large enough for them.
  EFI_IP4_ROUTE_TABLE *Table = RecordRoutes(Record);
  for (size_t Index = 0; Index < Routes.size(); Index++) {
    Table[Index] = {Ipv4(Routes[Index].Subnet), Ipv4(Routes[Index].Mask),
                    Ipv4(Routes[Index].Gateway)};
  }
  return Bytes;
}

std::vector<UINT8> StaticRecord(const MAC &Mac, const std::string &Station, const std::string &Mask,
                                const std::string &Gateway, bool Keep) {
  UINT32 Subnet = ntohl(inet_addr(Station.c_str())) & ntohl(inet_addr(Mask.c_str()));
  in_addr SubnetAddress{htonl(Subnet)};
  return RecordBytes(
      Mac, RECORD_ORIGIN_STATIC, Keep, Station, Mask,
      {{inet_ntoa(SubnetAddress), Mask, "0.0.0.0"}, {"0.0.0.0", "0.0.0.0", Gateway}});
}

platform::Dhcp4ScriptedOffer Offer(UINT8 Host, bool Router) {
  platform::Dhcp4Reply Reply;
  Reply.YourAddress = Ipv4("192.168.1." + std::to_string(Host));
  Reply.ServerAddress = Ipv4("192.168.1.2");
  // Option 1 is the subnet mask, 54 the server identifier and 3, added below, the router.
  Reply.Options = {platform::Dhcp4Option::Address(1, Ipv4("255.255.255.0")),
                   platform::Dhcp4Option::Address(54, Ipv4("192.168.1.2"))};
  if (Router) {
    Reply.Options.push_back(platform::Dhcp4Option::Address(3, Ipv4("192.168.1.1")));
  }
  platform::Dhcp4ScriptedOffer Scripted;
  Scripted.Offer = Reply;
  return Scripted;
}

// ---------------------------------------------------------------------------
// The firmware around the driver
// ---------------------------------------------------------------------------

HarrowenTest::HarrowenTest(platform::FirmwareOptions Options)
    : DriverTest("harrowen", std::move(Options)), Hii(Fw), Deferred(Fw) {}

// Users go before what they use: a DHCP service keeps a raw pointer to its Nic for reading the
// mode, so Nics must be cleared last.
HarrowenTest::~HarrowenTest() {
  Consumers.clear();
  DhcpServices.clear();
  Nics.clear();
}

platform::Nic &HarrowenTest::AddNic(const MAC &Mac) {
  platform::NicOptions Options;
  Options.Mac = Mac;
  Options.Tcp4 = false;
  // Gives each controller a device number of its own: 2 for the first, 3 for the second.
  Options.PciDevice = 2 + Nics.size();
  Nics.push_back(std::make_unique<platform::Nic>(Fw, Options));
  return *Nics.back();
}

platform::Dhcp4Service &HarrowenTest::AddDhcp(platform::Nic &Nic, EFI_HANDLE Handle) {
  platform::Dhcp4ServiceOptions Options;
  platform::Nic *Port = &Nic;
  // Captures the pointer by value, since the callback outlives this call; the Nic must outlive the
  // service.
  Options.SnpMode = [Port] { return Port->Mode(); };
  DhcpServices.push_back(std::make_unique<platform::Dhcp4Service>(
      Fw, Handle != nullptr ? Handle : Nic.Handle(), Options));
  // A default that tests replace through SetOffers.
  DhcpServices.back()->SetOffers({Offer(20)});
  return *DhcpServices.back();
}

void HarrowenTest::StoreRecordVariable(const MAC &Mac, const std::vector<UINT8> &Bytes,
                                       UINT16 VlanId) {
  Fw.Variables().Set(RecordName(Mac, VlanId), NIC_IP4_RECORD_GUID,
                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Bytes);
}

std::optional<std::vector<UINT8>> HarrowenTest::RecordVariable(const MAC &Mac,
                                                               UINT16 VlanId) const {
  // The cast is needed because Variables() is called from a const method; the lookup is only a
  // read.
  auto Found = const_cast<platform::Firmware &>(Fw).Variables().Get(RecordName(Mac, VlanId),
                                                                    NIC_IP4_RECORD_GUID);
  if (!Found) {
    // An absent variable is kept distinct from one that holds no bytes.
    return std::nullopt;
  }
  return Found->Data;
}

void HarrowenTest::StoreHostName(const std::vector<UINT8> &Bytes) {
  Fw.Variables().Set(u"Hostname", HOST_NAME_VENDOR_GUID,
                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Bytes);
}

EFI_STATUS HarrowenTest::Connect(EFI_HANDLE Controller) {
  return Bs()->ConnectController(Controller, nullptr, nullptr, FALSE);
}

EFI_STATUS HarrowenTest::Disconnect(EFI_HANDLE Controller) {
  EFI_HANDLE Child = DriverChild(Controller, EFI_MANAGED_NETWORK_PROTOCOL_GUID);
  // A missing child is recorded as a failure and returned as an error, so DisconnectController is
  // not called with a null handle.
  EXPECT_NE(Child, nullptr) << "the driver holds no managed network child of the port";
  if (Child == nullptr) {
    return EFI_NOT_FOUND;
  }
  return Bs()->DisconnectController(Child, nullptr, nullptr);
}

EFI_IP4_CONFIG_PROTOCOL *HarrowenTest::Ip4Config(EFI_HANDLE Controller) const {
  return Fw.Protocol<EFI_IP4_CONFIG_PROTOCOL>(Controller);
}

platform::Ip4ConfigConsumer &HarrowenTest::Consumer(EFI_HANDLE Controller) {
  // The same controller gives the same consumer, so its counters carry on across calls within a
  // test.
  for (auto &Existing : Consumers) {
    if (Existing->Interface() == Controller) {
      return *Existing;
    }
  }
  Consumers.push_back(std::make_unique<platform::Ip4ConfigConsumer>(Fw, Controller));
  return *Consumers.back();
}

}  // namespace harrowen_test
