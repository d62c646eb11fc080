#include "tools/boot/tessaly_demo.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/device_path_text.h"
#include "platform/disk.h"
#include "platform/dxe_services.h"
#include "platform/hii.h"
#include "platform/net/mtftp4.h"
#include "platform/net/nic.h"
#include "support/disk_image.h"
#include "support/programs.h"
#include "support/tftpd.h"
#include "uefi/config_tables.h"
#include "uefi/protocol/hii.h"

namespace boot {

namespace {

// With two cells each for address and size, reg holds two 64-bit numbers: a base of 0x40000000 and
// a size of 0x8000000, which is 128 MiB.
constexpr const char *kTreeSource =
    "/dts-v1/;\n"
    "/ {\n"
    "\tmodel = \"Host platform (demo)\";\n"
    "\tcompatible = \"host,platform\";\n"
    "\t#address-cells = <2>;\n"
    "\t#size-cells = <2>;\n"
    "\tchosen {\n\t\tstdout-path = \"serial0:115200n8\";\n\t};\n"
    "\tmemory@40000000 {\n\t\tdevice_type = \"memory\";\n"
    "\t\treg = <0x0 0x40000000 0x0 0x8000000>;\n\t};\n"
    "};\n";

// A file that cannot be opened reads as an empty string. The blob is read only after dtc has
// reported success.
std::string ReadFile(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

// Device tree headers are big-endian. Putting the number together from bytes works on any host
// byte order and at any alignment.
uint32_t Be32(const uint8_t *B) {
  return (uint32_t(B[0]) << 24) | (uint32_t(B[1]) << 16) | (uint32_t(B[2]) << 8) | B[3];
}

}  // namespace

struct TessalyDemo::State {
  platform::Firmware &Fw;
  std::filesystem::path Directory;
  std::unique_ptr<platform::Hii> Hii;
  std::unique_ptr<platform::DevicePathTextProtocols> Text;
  std::unique_ptr<platform::DxeServices> Dxe;
  std::unique_ptr<platform::Disk> Disk;
  std::unique_ptr<interop::TftpServer> Server;
  std::unique_ptr<platform::Nic> Port;
  std::unique_ptr<platform::Shell> Shell;
  std::string Problem;
  // A source of the default list that this run cannot offer, and why.
  std::string LeftOut;
  explicit State(platform::Firmware &F) : Fw(F) {}
};

TessalyDemo::TessalyDemo(platform::Firmware &Fw, const std::filesystem::path &OutputDirectory)
    : S_(std::make_unique<State>(Fw)) {
  S_->Directory = OutputDirectory;
  std::filesystem::create_directories(OutputDirectory);
  // One HII database per firmware: made here unless the firmware has one.
  if (Fw.HandlesWith(EFI_HII_DATABASE_PROTOCOL_GUID).empty()) {
    S_->Hii = std::make_unique<platform::Hii>(Fw);
  }
  S_->Text = std::make_unique<platform::DevicePathTextProtocols>(Fw);
  S_->Dxe = std::make_unique<platform::DxeServices>(Fw);
  S_->Shell = std::make_unique<platform::Shell>(Fw);
  try {
    std::filesystem::path Source = OutputDirectory / "fdt.dts";
    std::filesystem::path Blob = OutputDirectory / "fdt.dtb";
    { std::ofstream(Source) << kTreeSource; }
    std::vector<std::string> Dtc = {interop::RequireProgram("dtc", "device-tree-compiler"),
                                    "-I",
                                    "dts",
                                    "-O",
                                    "dtb",
                                    "-o",
                                    Blob.string(),
                                    Source.string()};
    interop::ProgramResult Compiled = interop::RunProgram(Dtc);
    if (!Compiled.Succeeded()) {
      throw interop::PeerError(interop::Describe(Dtc, Compiled, {}));
    }
    // The disk the default list's second entry names by its partition's GPT identity.
    interop::DiskImageOptions Options;
    Options.VolumeLabel = "FDT";
    Options.FileName = "FDT.DTB";
    Options.FileContent = ReadFile(Blob);
    interop::DiskImage Image =
        interop::MakeDiskImage(OutputDirectory / "fdt-disk.img", 16 << 20, Options);
    S_->Disk = std::make_unique<platform::Disk>(Fw, Image.Path.string());
    // The default list's first entry: the tree on a TFTP server, over a port of
    // its own that the other drivers' demos leave alone. tftpd-hpa runs as
    // root only; without it the list falls through to the disk.
    if (geteuid() != 0) {
      S_->LeftOut = "the TFTP entry needs root (tftpd-hpa chroots into its folder)";
      return;
    }
    S_->Server = std::make_unique<interop::TftpServer>();
    std::string Tree = ReadFile(Blob);
    S_->Server->AddFile("fdt.dtb", std::vector<uint8_t>(Tree.begin(), Tree.end()));
    platform::NicOptions Port;
    Port.Mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    Port.PciDevice = 0x10;
    Port.Tcp4 = false;
    Port.VlanConfig = false;
    S_->Port = std::make_unique<platform::Nic>(Fw, Port);
    S_->Port->Mtftp4()->SetDefaultServerPort(S_->Server->Port());
  } catch (const std::exception &Error) {
    S_->Problem = Error.what();
  }
}

// Defaulted here and not in the class, because deleting State needs its complete type.
TessalyDemo::~TessalyDemo() = default;

platform::Shell &TessalyDemo::Shell() {
  return *S_->Shell;
}

bool TessalyDemo::Report() {
  std::printf("\nDevice tree (Tessaly):\n");
  if (!S_->Problem.empty()) {
    std::printf("  no demo disk: %s\n", S_->Problem.c_str());
    return false;
  }
  if (!S_->LeftOut.empty()) {
    std::printf("  left out: %s\n", S_->LeftOut.c_str());
  }
  // The installation from the default list, as a user starts it; setfdt names
  // the candidate that won.
  std::printf("Shell> setfdt -i\n");
  platform::ShellRun Install = S_->Shell->Run(u"setfdt -i");
  bool Good = Install.Found && Install.Status == SHELL_SUCCESS;
  const uint8_t *Table =
      static_cast<const uint8_t *>(S_->Fw.ConfigurationTable(EFI_DTB_TABLE_GUID));
  if (Table != nullptr && Be32(Table) == 0xD00DFEED) {
    std::filesystem::path Published = S_->Directory / "published.dtb";
    {
      std::ofstream Out(Published, std::ios::binary);
      Out.write(reinterpret_cast<const char *>(Table), std::streamsize(Be32(Table + 4)));
    }
    std::vector<std::string> Dtc = {interop::RequireProgram("dtc", "device-tree-compiler"),
                                    "-q",
                                    "-I",
                                    "dtb",
                                    "-O",
                                    "dts",
                                    Published.string()};
    interop::ProgramResult Decompiled = interop::RunProgram(Dtc);
    std::printf("\nThe devicetree table, decompiled by dtc (first lines):\n");
    std::istringstream Lines(Decompiled.Out);
    std::string Line;
    for (int Count = 0; Count < 8 && std::getline(Lines, Line); Count++) {
      std::printf("  %s\n", Line.c_str());
    }
  } else {
    std::printf("  no devicetree table was published\n");
    Good = false;
  }
  std::printf("\n");
  for (const char16_t *Line : {u"setfdt", u"setfdt fs0:\\fdt.dtb", u"setfdt -i", u"setfdt \"\""}) {
    std::printf("Shell> %s\n", platform::Utf8(Line).c_str());
    platform::ShellRun Run = S_->Shell->Run(Line);
    std::printf("  (shell status %zu)\n", static_cast<size_t>(Run.Status));
    Good = Good && Run.Found && Run.Status == SHELL_SUCCESS;
  }
  return Good;
}

}  // namespace boot
