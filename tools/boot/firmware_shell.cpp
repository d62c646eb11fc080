// ./run shell: the demo firmware with the configuration database and the
// device-tree installer started, and the platform shell at a prompt on the
// terminal: map lists the file systems, help setfdt prints the command's
// help, setfdt and every other dynamic command run with their output on the
// terminal. "exit" or the end of the input leaves.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_path_text.h"
#include "platform/firmware.h"
#include "support/peer_stop.h"
#include "tools/boot/boot_arguments.h"
#include "tools/boot/tessaly_demo.h"
#include "tools/configdb/install.h"

int main(int argc, char **argv) {
  // Interrupted, the demo ends its tgtd and in.tftpd and removes their files.
  interop::StopPeersOnSignals();
  std::string Why;
  std::optional<boot::SHELL_ARGUMENTS> Arguments =
      boot::ParseShellArguments(std::vector<std::string>(argv + 1, argv + argc), &Why);
  if (!Arguments) {
    std::fprintf(stderr, "firmware-shell: %s\n", Why.c_str());
    return 2;
  }
  if (Arguments->Help) {
    std::fputs(boot::ShellUsage, stdout);
    return 0;
  }
  std::string Directory = Arguments->Images.empty() ? FIRMWARE_IMAGE_DIR : Arguments->Images;
  platform::FirmwareOptions Options;
  Options.RealTime = true;
  Options.EchoConsole = true;
  platform::Firmware Fw(Options);
  boot::TessalyDemo Demo(Fw,
                         Arguments->Output.empty() ? FIRMWARE_BOOT_OUTPUT_DIR : Arguments->Output);

  for (const char *File : {"libquindle.so", "libtessaly.so"}) {
    EFI_HANDLE Handle = nullptr;
    if (EFI_ERROR(Fw.LoadHostImage(Directory + "/" + File, &Handle))) {
      std::fprintf(stderr, "%s does not load: %s\n", File, Fw.LastLoadError().c_str());
      return 1;
    }
    if (std::string(File) == "libquindle.so") {
      (void)configdb::InstallConfigDatabases(Fw, configdb::HostPlatformDatabases(), Handle);
    }
    EFI_STATUS Status = Fw.StartImage(Handle);
    if (EFI_ERROR(Status)) {
      std::fprintf(stderr, "%s: the entry returned %s\n", File, platform::ToString(Status).c_str());
    }
  }
  Fw.ConnectAll();

  std::printf("Host platform shell. Type help, map, setfdt ... or exit.\n");
  for (;;) {
    std::printf("Shell> ");
    std::fflush(stdout);
    std::string Line;
    if (!std::getline(std::cin, Line) || Line == "exit") {
      break;
    }
    (void)Demo.Shell().Run(platform::Utf16(Line));
  }
  for (const std::string &Fault : Fw.Faults()) {
    std::printf("platform: %s\n", Fault.c_str());
  }
  return 0;
}
