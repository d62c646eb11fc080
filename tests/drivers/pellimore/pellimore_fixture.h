// Pellimore loaded as an image into the host platform, with the platform's HII
// services and network controllers (each with its VLAN configuration) around it,
// and the firmware's side of what the driver installs: its instance on a port,
// the form's child handle, configuration access and registered packages. Shared
// by the driver, fault and interop tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/pellimore/driver.h"
#include "platform/browser.h"
#include "platform/hii.h"
#include "platform/net/nic.h"
#include "platform/net/vlan_config.h"
#include "tests/drivers/driver_fixture.h"

namespace pellimore_test {

using driver_test::MAC;
inline constexpr MAC kPortMac = driver_test::kFirstMac;

// {VLAN ID, priority} in the order the VLAN protocol lists them.
using VLANS = std::vector<std::pair<UINT16, UINT8>>;
VLANS ConfiguredVlans(platform::Nic &Port);

// The VLAN form of one port in the platform's browser, used as a user uses it: the
// form set is opened and "Enter Configuration Menu" taken to the form with the list.
class VlanForm {
 public:
  VlanForm(platform::Hii &Hii, platform::Browser &Browser, EFI_HANDLE Port);
  // EFI_SUCCESS once the list's form is shown.
  EFI_STATUS Opened() const { return Opened_; }

  // Enters the VLAN ID and the priority and presses "Add VLAN"; the first refusal.
  EFI_STATUS Add(UINT64 VlanId, UINT64 Priority);
  // Marks the list lines (0 first) and presses "Remove VLAN"; the first refusal.
  EFI_STATUS Remove(const std::vector<size_t> &Lines);
  // The lines of the list, as shown.
  std::vector<std::string> ListLines() const;
  // Every statement of the form shown, one a line, for failure messages.
  std::string Screen() const;

  platform::Browser &Browser;

 private:
  EFI_STATUS Opened_ = EFI_NOT_STARTED;
};

// The package list of the form Pellimore publishes for Port, or null.
EFI_HII_HANDLE VlanFormHandle(platform::Firmware &Fw, platform::Hii &Hii, EFI_HANDLE Port);

class PellimoreTest : public driver_test::DriverTest {
 protected:
  explicit PellimoreTest(platform::FirmwareOptions Options = {});
  ~PellimoreTest() override;

  platform::Nic &AddNic(const MAC &Mac = kPortMac, platform::NicOptions Options = {});
  // ConnectController on the port, recursively, as the boot manager does.
  EFI_STATUS Connect(platform::Nic &Port);

  // The driver's record of the port, or null when it is not started there.
  VLAN_CONFIG_INSTANCE *Instance(platform::Nic &Port);
  // The form's child handle and its configuration access, or null.
  EFI_HANDLE HiiChild(platform::Nic &Port);
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access(platform::Nic &Port);
  // The form's package list, or null.
  EFI_HII_HANDLE HiiHandle(platform::Nic &Port);
  // A string of the port's form ("" when there is none).
  std::string FormString(platform::Nic &Port, EFI_STRING_ID Id);

  platform::Hii Hii;
  platform::Browser Browser;
  std::vector<std::unique_ptr<platform::Nic>> Nics;
};

}  // namespace pellimore_test
