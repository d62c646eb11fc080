// The main job on its built-in defaults: a host firmware, the six driver images
// loaded and started in dispatch order, and for each what its entry returned
// and which protocols it left installed. The firmware has a network port whose
// stored iSCSI settings name a disk on a real target (tgtd); once the drivers
// are connected, what Brannock made of it is shown. Given a target's URL
// (libiscsi's form), the port boots from that target instead.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/firmware.h"
#include "platform/hii.h"
#include "platform/partitions.h"
#include "platform/rng.h"
#include "support/peer_stop.h"
#include "tools/boot/boot_arguments.h"
#include "tools/boot/ip4_ports.h"
#include "tools/boot/iscsi_disk.h"
#include "tools/boot/iscsi_setup.h"
#include "tools/boot/setup_forms.h"
#include "tools/boot/tessaly_demo.h"
#include "tools/boot/vlan_form.h"
#include "tools/configdb/install.h"

namespace {

struct IMAGE {
  const char *Name;  // as shipped
  const char *File;  // host build
  bool ServesConfiguration;
};

// The configuration database comes first: the others may read their settings from it.
constexpr IMAGE DispatchOrder[] = {
    {"Quindle", "libquindle.so", true},    {"Tessaly", "libtessaly.so", false},
    {"Harrowen", "libharrowen.so", false}, {"Pellimore", "libpellimore.so", false},
    {"Brannock", "libbrannock.so", false}, {"Marrick", "libmarrick.so", false},
};

void Report(platform::Firmware &Fw, const IMAGE &Image, EFI_HANDLE Handle) {
  const platform::ImageRecord *Record = Fw.Image(Handle);
  std::string Status =
      Record && Record->EntryStatus ? platform::ToString(*Record->EntryStatus) : "not started";
  std::printf("%-9s entry returned %s\n", Image.Name, Status.c_str());
  // One line per handle, its protocols in the order the image installed them.
  std::vector<std::pair<EFI_HANDLE, std::string>> Handles;
  if (Record != nullptr) {
    for (const platform::InstalledProtocol &P : Record->Installed) {
      if (P.Removed) {
        continue;
      }
      auto Line = std::find_if(Handles.begin(), Handles.end(),
                               [&](const auto &Entry) { return Entry.first == P.Handle; });
      if (Line == Handles.end()) {
        Handles.push_back({P.Handle, platform::GuidName(P.Guid)});
      } else {
        Line->second += ", " + platform::GuidName(P.Guid);
      }
    }
  }
  for (const auto &[Handle, Names] : Handles) {
    std::string Name = Fw.Describe(Handle);
    Name = Name.substr(0, Name.find(" ["));
    std::printf("          installed on %s: %s\n", Name.c_str(), Names.c_str());
  }
  if (Handles.empty()) {
    std::printf("          installed nothing\n");
  }
  std::string Leaks = Fw.Memory().LeakReport(Handle);
  if (Record && Record->EntryStatus && EFI_ERROR(*Record->EntryStatus) && !Leaks.empty()) {
    std::printf("          left allocated after its failed entry:\n%s", Leaks.c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Interrupted, the demo ends its tgtd and in.tftpd and removes their files.
  interop::StopPeersOnSignals();
  std::string Why;
  std::optional<boot::BOOT_ARGUMENTS> Arguments = boot::ParseBootArguments(
      std::vector<std::string>(argv + 1, argv + argc), std::getenv("LIBISCSI_CHAP_PASSWORD"), &Why);
  if (!Arguments) {
    std::fprintf(stderr, "firmware-boot: %s\n", Why.c_str());
    return 2;
  }
  if (Arguments->Help) {
    std::fputs(boot::BootUsage, stdout);
    return 0;
  }
  const bool Setup = Arguments->Setup;
  if (geteuid() != 0) {
    std::printf(
        "Not root: the demo's iSCSI target (tgtd) and TFTP server (tftpd-hpa) need root, "
        "so %sthe TFTP entry of the device-tree list are left out; the rest is shown.\n\n",
        Arguments->Given ? "" : "the iSCSI boot disk and ");
  }
  std::string Directory = Arguments->Images.empty() ? FIRMWARE_IMAGE_DIR : Arguments->Images;
  std::string Output = Arguments->Output.empty() ? FIRMWARE_BOOT_OUTPUT_DIR : Arguments->Output;
  platform::FirmwareOptions Options;
  Options.RealTime = true;
  // The setup browser paints the terminal itself.
  Options.EchoConsole = !Setup;
  if (Setup) {
    // As a board keeps its NVRAM: what setup saves is there at the next run.
    std::filesystem::create_directories(Output);
    Options.VariableFile = Output + "/variables.bin";
    if (Arguments->Fresh) {
      std::filesystem::remove(Options.VariableFile);
    }
  }
  platform::Firmware Fw(Options);
  // Challenges and nonces come from the kernel's random source, as from a board's.
  platform::Rng Random(Fw);
  // The HII database, strings, routing and browser, for the drivers' forms.
  platform::Hii Hii(Fw);
  // The ACPI tables, a network port and the iSCSI target it boots from.
  boot::IscsiDiskDemo IscsiDisk(Fw, Output, *Arguments);
  // Two ports for the IPv4 configuration driver: one on DHCP, one with a stored address.
  boot::Ip4PortsDemo Ip4Ports(Fw);
  // The device-tree sources and the shell.
  boot::TessalyDemo DeviceTree(Fw, Output);
  // The firmware's own partition driver and FAT file system, for every disk a
  // driver makes.
  platform::PartitionDriver Partitions(Fw);

  // What did not work, one line each; the run ends with them.
  std::vector<std::string> Failures;
  std::vector<EFI_HANDLE> Loaded;
  for (const IMAGE &Image : DispatchOrder) {
    EFI_HANDLE Handle = nullptr;
    std::string Path = Directory + "/" + Image.File;
    if (EFI_ERROR(Fw.LoadHostImage(Path, &Handle))) {
      std::printf("%-9s does not load: %s\n", Image.Name, Fw.LastLoadError().c_str());
      Failures.push_back(std::string(Image.Name) + " FAILED: does not load: " + Fw.LastLoadError());
      continue;
    }
    if (Image.ServesConfiguration) {
      // The platform's configuration values, as the database tool made them
      // from tools/configdb/host_platform.cfg.
      EFI_STATUS Status =
          configdb::InstallConfigDatabases(Fw, configdb::HostPlatformDatabases(), Handle);
      if (EFI_ERROR(Status)) {
        std::printf("%-9s has no databases: %s\n", Image.Name, platform::ToString(Status).c_str());
      }
    }
    (void)Fw.StartImage(Handle);
    Report(Fw, Image, Handle);
    Loaded.push_back(Handle);
  }

  // What a boot manager does next: connect every controller to its drivers.
  Fw.ConnectAll();
  if (Setup) {
    (void)boot::RunSetup(Fw, Hii, IscsiDisk.Controller());
  }
  // Each section prints the setup forms of what it shows, each form set once.
  boot::SetupForms Forms(Fw, Hii, !Setup);
  if (!IscsiDisk.Report(Partitions)) {
    Failures.push_back("iSCSI boot disk: " + IscsiDisk.Failure());
  }
  // Brannock's: the main form and each port's.
  (void)Forms.Print("iSCSI Configuration");
  if (!Ip4Ports.Report(Forms)) {
    Failures.push_back("IPv4 ports FAILED: not configured as stored (see above)");
  }
  if (!boot::ShowVlanForm(Fw, Hii, Forms, IscsiDisk.Controller())) {
    Failures.push_back("VLAN FAILED: the VLAN form did not add VLAN 100 (see above)");
  }
  if (!DeviceTree.Report()) {
    Failures.push_back("device tree FAILED: not installed as expected (see above)");
  }
  Forms.PrintRest();

  // The drivers let the port go before it is taken away.
  for (auto Handle = Loaded.rbegin(); Handle != Loaded.rend(); ++Handle) {
    const platform::ImageRecord *Record = Fw.Image(*Handle);
    if (Record != nullptr && Record->Started && !Record->Unloaded) {
      (void)Fw.UnloadImage(*Handle);
    }
  }
  (void)Fw.BootServices()->DisconnectController(IscsiDisk.Controller(), nullptr, nullptr);
  for (const std::string &Fault : Fw.Faults()) {
    std::printf("platform: %s\n", Fault.c_str());
    Failures.push_back("platform FAILED: " + Fault);
  }
  // Whatever came before, the end of the output says how the run went.
  if (!Failures.empty()) {
    std::printf("\n");
    for (const std::string &Failure : Failures) {
      std::printf("firmware-boot: %s\n", Failure.c_str());
    }
    return 1;
  }
  return 0;
}
