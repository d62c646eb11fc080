// ./run shell: the demo firmware with the configuration database and the
// device-tree installer started, and the platform shell at a prompt on the
// terminal: map lists the file systems, help setfdt prints the command's
// help, setfdt and every other dynamic command run with their output on the
// terminal. "exit" or the end of the input leaves.
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/device_path_text.h"
#include "platform/firmware.h"
#include "tools/boot/tessaly_demo.h"
#include "tools/configdb/install.h"

int main(int argc, char **argv) {
  std::string Directory = argc > 1 ? argv[1] : FIRMWARE_IMAGE_DIR;
  platform::FirmwareOptions Options;
  Options.RealTime = true;
  Options.EchoConsole = true;
  platform::Firmware Fw(Options);
  boot::TessalyDemo Demo(Fw, argc > 2 ? argv[2] : FIRMWARE_BOOT_OUTPUT_DIR);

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
