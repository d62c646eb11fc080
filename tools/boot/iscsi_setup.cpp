#include "tools/boot/iscsi_setup.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/browser.h"
#include "platform/setup_screen.h"
#include "uefi/protocol/tcp4.h"

namespace boot {

namespace {

constexpr const char *FormSetTitle = "iSCSI Configuration";
constexpr size_t Columns = 80;

// The current form, as tall as its statements need.
void PrintForm(const platform::Browser &B) {
  size_t Rows = B.Statements().size() + 9;
  for (const std::string &Line : platform::RenderSetup(B, {}, Columns, Rows < 12 ? 12 : Rows)) {
    std::printf("%s\n", Line.c_str());
  }
}

}  // namespace

void PrintIscsiForms(platform::Hii &Hii) {
  std::printf("\nSetup form \"%s\"\n", FormSetTitle);
  platform::Browser B(Hii);
  if (EFI_ERROR(B.Open(FormSetTitle))) {
    std::printf("  not registered: %s\n", B.LastError().c_str());
    return;
  }
  PrintForm(B);
  std::vector<std::string> Ports;
  for (const platform::BrowserStatement &S : B.Statements()) {
    if (S.Kind == platform::StatementKind::Reference) {
      Ports.push_back(S.Prompt);
    }
  }
  // Selecting a port's reference is what shows that port in the port form.
  for (const std::string &Port : Ports) {
    if (EFI_ERROR(B.Select(Port))) {
      std::printf("  %s cannot be opened: %s\n", Port.c_str(), B.LastError().c_str());
      continue;
    }
    PrintForm(B);
    (void)B.Back();
  }
  B.Close();
}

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
  return true;
}

}  // namespace boot
