#include "tools/boot/vlan_form.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/brannock/driver_id.h"
#include "platform/browser.h"
#include "platform/names.h"
#include "platform/net/ip4_consumer.h"
#include "uefi/device_path.h"
#include "uefi/protocol/ip4_config.h"
#include "uefi/protocol/simple_network.h"

namespace boot {

namespace {

constexpr UINT16 kVlanId = 100;
constexpr UINT8 kPriority = 3;
// The VLAN interface's static configuration.
constexpr UINT8 kStation[4] = {192, 168, 100, 20};
constexpr UINT8 kMask[4] = {255, 255, 255, 0};
constexpr UINT8 kSubnet[4] = {192, 168, 100, 0};
constexpr UINT8 kGateway[4] = {192, 168, 100, 1};

constexpr const char *kVlanForm = "VLAN Configuration";
constexpr const char *kIp4Form = "IPv4 Network Configuration";
// The vendor of the IPv4 records, as the IPv4 configuration driver stores them.
constexpr EFI_GUID kIp4RecordVendor = {
    0xD8944553, 0xC4DD, 0x41F4, {0x9B, 0x30, 0xE1, 0x39, 0x7C, 0xFB, 0x26, 0x7B}};

std::string Hex(const UINT8 *Bytes, size_t Count) {
  std::string Text;
  char Pair[4];
  for (size_t Index = 0; Index < Count; Index++) {
    std::snprintf(Pair, sizeof(Pair), "%02X", Bytes[Index]);
    Text += Pair;
  }
  return Text;
}

// Where the fields of a stored IPv4 record lie: the interface's identity (IfType,
// address size, address), origin and keep flag, then the configuration; the
// routes (subnet, mask, gateway) follow the 72-byte record.
namespace record {
constexpr size_t IfType = 0, AddressSize = 2, Address = 3, Origin = 36, Keep = 40, Station = 48,
                 Mask = 52, RouteCount = 56, Routes = 72, RouteSize = 12;
constexpr size_t RouteMask = 4, RouteGateway = 8;
}  // namespace record

// A static IPv4 record of an Ethernet interface as the IPv4 form stores it, kept
// across starts of the driver: the address and mask, a route to its subnet and one
// to the gateway.
std::vector<UINT8> StaticRecord(const EFI_MAC_ADDRESS &Mac) {
  std::vector<UINT8> Record(record::Routes + 2 * record::RouteSize, 0);
  Record[record::IfType] = 1;  // Ethernet
  Record[record::AddressSize] = 6;
  std::memcpy(&Record[record::Address], Mac.Addr, 6);
  Record[record::Origin] = 1;  // static
  Record[record::Keep] = 1;
  std::memcpy(&Record[record::Station], kStation, 4);
  std::memcpy(&Record[record::Mask], kMask, 4);
  Record[record::RouteCount] = 2;
  UINT8 *Subnet = &Record[record::Routes];
  std::memcpy(Subnet, kSubnet, 4);
  std::memcpy(Subnet + record::RouteMask, kMask, 4);
  UINT8 *Default = Subnet + record::RouteSize;
  std::memcpy(Default + record::RouteGateway, kGateway, 4);
  return Record;
}

// The child controller whose path is the port's with a VLAN node for the ID.
EFI_HANDLE VlanChild(platform::Firmware &Fw, EFI_HANDLE Port, UINT16 VlanId) {
  std::vector<UINT8> Wanted = DevicePathBytes(Fw, Port);
  Wanted.insert(Wanted.end(),
                {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, UINT8(VlanId), UINT8(VlanId >> 8)});
  for (EFI_HANDLE Handle : Fw.Handles()) {
    if (DevicePathBytes(Fw, Handle) == Wanted) {
      return Handle;
    }
  }
  return nullptr;
}

// Whether the IPv4 configuration and the iSCSI initiator both run on the controller.
bool DriversOn(platform::Firmware &Fw, EFI_HANDLE Controller) {
  return Fw.Protocol(Controller, EFI_IP4_CONFIG_PROTOCOL_GUID) != nullptr &&
         Fw.Protocol(Controller, ISCSI_DRIVER_ID_GUID) != nullptr;
}

}  // namespace

bool ShowVlanForm(platform::Firmware &Fw, platform::Hii &Hii, SetupForms &Forms, EFI_HANDLE Port) {
  std::printf("\nVLAN on the demo port\n");
  auto *Snp = Port == nullptr ? nullptr : Fw.Protocol<EFI_SIMPLE_NETWORK_PROTOCOL>(Port);
  EFI_HII_HANDLE Form = Port == nullptr ? nullptr : Forms.Find(kVlanForm, Port);
  if (Snp == nullptr || Form == nullptr) {
    std::printf("  not shown: %s\n",
                Snp == nullptr ? "there is no demo port" : "Pellimore did not publish its form");
    return Snp == nullptr;
  }
  std::string Mac = Hex(Snp->Mode->CurrentAddress.Addr, 6);
  std::u16string RecordName = platform::Utf16(Mac + "\\0064");
  std::vector<UINT8> Record = StaticRecord(Snp->Mode->CurrentAddress);
  Fw.Variables().Set(RecordName, kIp4RecordVendor,
                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Record);

  platform::Browser Browser(Hii);
  EFI_STATUS Status = Browser.Open(Form);
  std::string Help;
  for (const platform::BrowserFormSet &Set : Browser.FormSets()) {
    Help = Set.Handle == Form ? Set.Help : Help;
  }
  std::printf("  user opens \"%s\" (%s)\n", Browser.FormSetTitle().c_str(), Help.c_str());
  for (auto Step : {+[](platform::Browser &B) { return B.Select("Enter Configuration Menu"); },
                    +[](platform::Browser &B) { return B.SetNumber("VLAN ID", kVlanId); },
                    +[](platform::Browser &B) { return B.SetNumber("Priority", kPriority); },
                    +[](platform::Browser &B) { return B.Select("Add VLAN"); }}) {
    if (!EFI_ERROR(Status)) {
      Status = Step(Browser);
    }
  }
  if (EFI_ERROR(Status)) {
    std::printf("  the browser refused: %s (%s)\n", platform::ToString(Status).c_str(),
                Browser.LastError().c_str());
    return false;
  }
  std::printf("  user enters VLAN ID %u, priority %u and selects \"Add VLAN\"\n", kVlanId,
              kPriority);

  EFI_HANDLE Child = VlanChild(Fw, Port, kVlanId);
  if (Child == nullptr) {
    std::printf("  no controller for VLAN %u\n", kVlanId);
    return false;
  }
  platform::Ip4ConfigConsumer Consumer(Fw, Child);
  Status = Consumer.Begin();
  bool Configured = !EFI_ERROR(Status) && Consumer.WaitConfigured(5000000000ULL);
  std::printf("  VLAN %u interface %s: %s\n", kVlanId, platform::Utf8(RecordName).c_str(),
              Configured ? ("Harrowen configured " + Consumer.Current()->Describe()).c_str()
                         : ("not configured: " + platform::ToString(Status)).c_str());
  (void)Consumer.End();
  // A port that carries VLANs has no untagged traffic, so nothing runs on it for that.
  bool Stopped = !DriversOn(Fw, Port);
  std::printf("  the port itself: %s\n",
              Stopped ? "no untagged services now, Harrowen and Brannock stopped on it"
                      : "FAILED: Harrowen or Brannock still run on it");
  Browser.Close();
  // The interface's own IPv4 form, then the VLAN form with the VLAN listed.
  (void)Forms.Print(kIp4Form, Child);
  (void)Forms.Print(kVlanForm, Port);

  // The demo leaves the port as it found it (the VLAN is stored): the user removes the
  // VLAN in the form again, and the drivers start on the port itself.
  platform::Browser Again(Hii);
  std::string Line;
  Status = Again.Open(Form);
  if (!EFI_ERROR(Status)) {
    Status = Again.Select("Enter Configuration Menu");
  }
  for (const platform::BrowserStatement &Statement : Again.Statements()) {
    Line = Line.empty() && Statement.Kind == platform::StatementKind::Checkbox ? Statement.Prompt
                                                                               : Line;
  }
  if (!EFI_ERROR(Status)) {
    Status = Line.empty() ? EFI_NOT_FOUND : Again.Toggle(Line);
  }
  if (!EFI_ERROR(Status)) {
    Status = Again.Select("Remove VLAN");
  }
  bool Removed = !EFI_ERROR(Status) && VlanChild(Fw, Port, kVlanId) == nullptr;
  bool Served = Removed && DriversOn(Fw, Port);
  std::printf("  user marks \"%s\" and selects \"Remove VLAN\": %s\n",
              Line.substr(std::min(Line.find_first_not_of(' '), Line.size())).c_str(),
              Served ? "Harrowen and Brannock run on the port itself again"
              : Removed
                  ? "FAILED: the drivers did not start on the port again"
                  : ("FAILED: " + platform::ToString(Status) + " " + Again.LastError()).c_str());
  Again.Close();
  return Configured && Stopped && Served;
}

}  // namespace boot
