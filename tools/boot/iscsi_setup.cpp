#include "tools/boot/iscsi_setup.h"

#include <cstdio>

#include "platform/browser.h"
#include "platform/setup_screen.h"
#include "uefi/protocol/tcp4.h"

namespace boot {

bool RunSetup(platform::Firmware &Fw, platform::Hii &Hii, EFI_HANDLE Controller) {
  bool Saved = false;
  {
    platform::Browser B(Hii);
    Saved = platform::RunSetupTerminal(B);
  }
  if (!Saved) {
    std::printf("\nsetup: nothing was saved\n");
    return false;
  }
  // A driver that started on the port holds one of its TCP4 children for
  // itself: disconnecting that child stops the driver on the port.
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  for (EFI_HANDLE Child : Fw.HandlesWith(EFI_TCP4_PROTOCOL_GUID)) {
    for (const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &Open :
         Fw.OpenInfo(Child, EFI_TCP4_PROTOCOL_GUID)) {
      if (Open.ControllerHandle == Controller &&
          (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
        (void)Bs->DisconnectController(Child, nullptr, nullptr);
        break;
      }
    }
  }
  std::printf("\nsetup: settings saved; the port is connected again\n");
  (void)Bs->ConnectController(Controller, nullptr, nullptr, TRUE);
  // The new login's pass-thru is no child of the port: as a boot manager does after
  // setup, connect everything, so that the disk driver comes to it too.
  Fw.ConnectAll();
  return true;
}

}  // namespace boot
