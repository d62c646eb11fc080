// The main job on its built-in defaults: a host firmware, the five driver images
// loaded and started in dispatch order, and for each what its entry returned
// and which protocols it left installed.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/firmware.h"

namespace {

struct IMAGE {
  const char *Name;  // as shipped
  const char *File;  // host build
};

// The configuration database comes first: the others may read their settings from it.
constexpr IMAGE DispatchOrder[] = {
    {"Quindle", "libquindle.so"},   {"Tessaly", "libtessaly.so"},
    {"Harrowen", "libharrowen.so"}, {"Pellimore", "libpellimore.so"},
    {"Brannock", "libbrannock.so"},
};

void Report(platform::Firmware &Fw, const IMAGE &Image, EFI_HANDLE Handle) {
  const platform::ImageRecord *Record = Fw.Image(Handle);
  std::string Status = Record && Record->EntryStatus ? platform::ToString(*Record->EntryStatus)
                                                     : "not started";
  std::printf("%-9s entry returned %s\n", Image.Name, Status.c_str());
  bool Any = false;
  if (Record != nullptr) {
    for (const platform::InstalledProtocol &P : Record->Installed) {
      if (P.Removed) {
        continue;
      }
      std::printf("          installed %s on %s\n", platform::GuidName(P.Guid).c_str(),
                  Fw.Describe(P.Handle).c_str());
      Any = true;
    }
  }
  if (!Any) {
    std::printf("          installed nothing\n");
  }
  std::string Leaks = Fw.Memory().LeakReport(Handle);
  if (Record && Record->EntryStatus && EFI_ERROR(*Record->EntryStatus) && !Leaks.empty()) {
    std::printf("          left allocated after its failed entry:\n%s", Leaks.c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::string Directory = argc > 1 ? argv[1] : FIRMWARE_IMAGE_DIR;
  platform::FirmwareOptions Options;
  Options.RealTime = true;
  Options.EchoConsole = true;
  platform::Firmware Fw(Options);

  int Failures = 0;
  for (const IMAGE &Image : DispatchOrder) {
    EFI_HANDLE Handle = nullptr;
    std::string Path = Directory + "/" + Image.File;
    if (EFI_ERROR(Fw.LoadHostImage(Path, &Handle))) {
      std::printf("%-9s does not load: %s\n", Image.Name, Fw.LastLoadError().c_str());
      Failures++;
      continue;
    }
    (void)Fw.StartImage(Handle);
    Report(Fw, Image, Handle);
  }

  // What a boot manager does next: connect every controller to its drivers.
  Fw.ConnectAll();
  for (const std::string &Fault : Fw.Faults()) {
    std::printf("platform: %s\n", Fault.c_str());
  }
  return Failures == 0 ? 0 : 1;
}
