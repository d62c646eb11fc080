// ./run boot's VLAN section: on the demo port, a user opens "VLAN Configuration" in
// the setup browser and adds VLAN 100 with priority 3. The VLAN's IPv4 record is the
// static one the IPv4 form would have stored for it, so the IPv4 configuration driver
// brings the new VLAN interface up with it; the interface's configuration is shown with
// its IPv4 form, then the VLAN form with the VLAN listed. While the VLAN is there the
// port itself carries no untagged services, so the IPv4 and iSCSI drivers are stopped
// on it; the user then removes the VLAN in the form and they start on the port again.
#pragma once

#include "platform/firmware.h"
#include "platform/hii.h"
#include "tools/boot/setup_forms.h"

namespace boot {

// After the drivers are connected. Port null: the section says it has no port. False
// when the VLAN did not come up as shown.
bool ShowVlanForm(platform::Firmware &Fw, platform::Hii &Hii, SetupForms &Forms, EFI_HANDLE Port);

}  // namespace boot
