/*
 * Finds and drives the VLAN configuration form that a driver publishes for a network port, and
 * sets up the test fixture around it. The link from port to form is the child controller that
 * holds the port's VLAN configuration protocol open: its handle is also the one the form's package
 * list is registered under. VlanForm and the fixture's HiiHandle share that lookup. VlanForm then
 * works through browser statements, so the constructor must have succeeded before entries are
 * added or removed.
 */
#include "tests/drivers/pellimore/pellimore_fixture.h"

#include "uefi/protocol/driver_binding.h"

namespace pellimore_test {

VLANS ConfiguredVlans(platform::Nic &Port) {
  VLANS Vlans;
  for (const platform::VlanRecord &Vlan : Port.Vlans()->Vlans()) {
    Vlans.emplace_back(Vlan.VlanId, Vlan.Priority);
  }
  return Vlans;
}

EFI_HII_HANDLE VlanFormHandle(platform::Firmware &Fw, platform::Hii &Hii, EFI_HANDLE Port) {
  for (const auto &Open : Fw.OpenInfo(Port, EFI_VLAN_CONFIG_PROTOCOL_GUID)) {
    // The whole attribute value must match, so opens by a driver or combined with other flags are
    // passed over.
    if (Open.Attributes != EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) {
      continue;
    }
    for (const platform::HiiPackageList &List : Hii.PackageLists()) {
      // The handle ties the list to this port's child, and the GUID picks the VLAN form set among
      // that child's lists.
      if (List.DriverHandle == Open.ControllerHandle &&
          platform::SameGuid(List.Guid, VLAN_CONFIG_FORMSET_GUID)) {
        return List.Handle;
      }
    }
  }
  return nullptr;
}

VlanForm::VlanForm(platform::Hii &Hii, platform::Browser &B, EFI_HANDLE Port) : Browser(B) {
  EFI_HII_HANDLE Handle = VlanFormHandle(Hii.Fw(), Hii, Port);
  if (Handle == nullptr) {
    Opened_ = EFI_NOT_FOUND;
    return;
  }
  Opened_ = Browser.Open(Handle, &VLAN_CONFIG_FORMSET_GUID);
  // Opened_ keeps the first failure; the menu is selected only once the form set is open.
  if (!EFI_ERROR(Opened_)) {
    Opened_ = Browser.Select("Enter Configuration Menu");
  }
}

EFI_STATUS VlanForm::Add(UINT64 VlanId, UINT64 Priority) {
  EFI_STATUS Status = Browser.SetNumber("VLAN ID", VlanId);
  if (!EFI_ERROR(Status)) {
    Status = Browser.SetNumber("Priority", Priority);
  }
  return EFI_ERROR(Status) ? Status : Browser.Select("Add VLAN");
}

EFI_STATUS VlanForm::Remove(const std::vector<size_t> &Lines) {
  std::vector<std::string> Shown = ListLines();
  for (size_t Line : Lines) {
    if (Line >= Shown.size()) {
      return EFI_NOT_FOUND;
    }
    EFI_STATUS Status = Browser.Toggle(Shown[Line]);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return Browser.Select("Remove VLAN");
}

std::vector<std::string> VlanForm::ListLines() const {
  std::vector<std::string> Lines;
  for (const platform::BrowserStatement &Statement : Browser.Statements()) {
    // Only checkboxes count, so Remove's indices skip the form's other statements.
    if (Statement.Kind == platform::StatementKind::Checkbox) {
      Lines.push_back(Statement.Prompt);
    }
  }
  return Lines;
}

std::string VlanForm::Screen() const {
  std::string Text = Browser.Title() + " (" + Browser.LastError() + ")\n";
  for (const platform::BrowserStatement &Statement : Browser.Statements()) {
    Text += "  " + Statement.Prompt + " " + Statement.Value + "\n";
  }
  return Text;
}

PellimoreTest::PellimoreTest(platform::FirmwareOptions Options)
    : DriverTest("pellimore", std::move(Options)), Hii(Fw), Browser(Hii) {}

// Nics is declared last, so the controllers are destroyed before Browser, Hii and the base class.
PellimoreTest::~PellimoreTest() = default;

platform::Nic &PellimoreTest::AddNic(const MAC &Mac, platform::NicOptions Options) {
  Options.Mac = Mac;
  // Overrides the caller's value: the first controller gets device 2, the second 3.
  Options.PciDevice = 2 + Nics.size();
  Nics.push_back(std::make_unique<platform::Nic>(Fw, Options));
  // The reference stays valid when Nics grows, because the vector moves only the owning pointers.
  return *Nics.back();
}

EFI_STATUS PellimoreTest::Connect(platform::Nic &Port) {
  return Bs()->ConnectController(Port.Handle(), nullptr, nullptr, TRUE);
}

VLAN_CONFIG_INSTANCE *PellimoreTest::Instance(platform::Nic &Port) {
  return static_cast<VLAN_CONFIG_INSTANCE *>(Fw.Protocol(Port.Handle(), VLAN_FORM_INSTANCE_GUID));
}

EFI_HANDLE PellimoreTest::HiiChild(platform::Nic &Port) {
  return ChildController(Port.Handle(), EFI_VLAN_CONFIG_PROTOCOL_GUID);
}

EFI_HII_CONFIG_ACCESS_PROTOCOL *PellimoreTest::Access(platform::Nic &Port) {
  EFI_HANDLE Child = HiiChild(Port);
  return Child == nullptr ? nullptr : Fw.Protocol<EFI_HII_CONFIG_ACCESS_PROTOCOL>(Child);
}

EFI_HII_HANDLE PellimoreTest::HiiHandle(platform::Nic &Port) {
  return VlanFormHandle(Fw, Hii, Port.Handle());
}

std::string PellimoreTest::FormString(platform::Nic &Port, EFI_STRING_ID Id) {
  EFI_HII_HANDLE Handle = HiiHandle(Port);
  if (Handle == nullptr) {
    return "";
  }
  std::optional<std::u16string> Text = Hii.String(Handle, Id);
  // A missing string also gives "", just like a missing form.
  return Text ? platform::Utf8(*Text) : "";
}

}  // namespace pellimore_test
