// A driver of the test's own that holds one protocol BY_DRIVER on the handles it is
// connected to and lets go only when allowed, so that uninstalling that protocol (a
// driver's form taken down, say) fails until then, as it does on firmware while another
// driver still uses the interface.
#pragma once

#include "tests/unit/platform/platform_test.h"

namespace driver_test {

struct InterfaceHolder {
  InterfaceHolder(platform::Firmware &Fw, const EFI_GUID &Protocol)
      : Driver(Fw, "holder", 0x10, nullptr) {
    Driver.ManageBy(Protocol);
    auto Stop = Driver.Stop;
    Driver.Stop = [this, Stop](EFI_HANDLE C, UINTN Count, EFI_HANDLE *Children) {
      return Holding ? EFI_DEVICE_ERROR : Stop(C, Count, Children);
    };
  }
  TestDriver Driver;
  bool Holding = true;
};

}  // namespace driver_test
