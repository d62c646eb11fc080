// The five driver images and the probe on a UEFI implementation that no one
// here wrote: Debian's U-Boot for qemu_arm64 under qemu-system-aarch64. The
// images go onto a FAT partition of a virtio disk together with a boot script
// that U-Boot's distro boot finds and runs: it starts each image with
// `bootefi`, marks where each one begins and ends on the serial console, and
// powers the machine off. The test then reads the serial log.
//
// U-Boot reports an image whose entry returned anything but EFI_SUCCESS as
//   ## Application failed, r = <decimal>
// where the number is the status with the error bit cleared (EFI_UNSUPPORTED
// is "r = 3", the warning 3 would be too), and prints nothing for success.
// It refuses an image it cannot load with "Loading image failed" (after, for
// instance, "Machine type 0x8664 is not supported") or, for a file that is not
// PE at all, "No UEFI binary known at <address>".
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "target_images.h"

namespace {

using STATUS = uint64_t;
constexpr STATUS kErrorBit = 0x8000000000000000ULL;
constexpr STATUS kSuccess = 0;
constexpr STATUS kNotFound = kErrorBit | 14;

struct DRIVER_CASE {
  const char *Name;
  // What the image's entry returns when U-Boot starts it: the status the host
  // platform's test of the same image gets in the same situation (no HII
  // database, no firmware volume, no HOB list, nothing to bind to yet).
  STATUS Expected;
};

// The one place to change as the drivers land. Quindle, which serves the
// others, starts first.
constexpr DRIVER_CASE kDrivers[] = {
    // Quindle finds no firmware volume holding its database and declines.
    {"Quindle", kNotFound},
    // Tessaly registers its installer, strings and shell command (U-Boot has
    // an HII database) and stays.
    {"Tessaly", kSuccess},
    // U-Boot offers an HII database but no configuration routing protocol:
    // Brannock runs without its setup form, on its stored variables (the host's
    // lifecycle test of the same situation).
    {"Brannock", kSuccess},
    {"Harrowen", kSuccess},
    {"Pellimore", kSuccess},
    // The network stack installs its binding and stays; the probe's "connect"
    // then offers it U-Boot's Simple Network.
    {"Wexcombe", kSuccess},
    // Marrick installs its binding and waits for a SCSI pass-thru controller.
    {"Marrick", kSuccess},
};

// The probe's checks, each reported as "probe: <name> ok".
// "connect" runs after the drivers: Harrowen, which stays loaded, binds to
// nothing (U-Boot has no managed network service), Wexcombe is offered the
// Simple Network, and connecting again leaves nothing more allocated.
// "fdt" has Tessaly install the tree file beside the probe.
// "crc32c" runs the support library's CRC32C on the AArch64 instructions.
constexpr const char *kProbeChecks[] = {"pool",    "devicepath", "variable", "configtable", "stack",
                                        "runtime", "connect",    "fdt",      "crc32c"};

constexpr const char *kUBoot = "/usr/lib/u-boot/qemu_arm64/u-boot.bin";
constexpr std::chrono::seconds kBootTimeout{150};

struct TOOL {
  const char *Program;
  const char *Package;
};
constexpr TOOL kTools[] = {
    {"qemu-system-aarch64", "qemu-system-arm"},
    {"mformat", "mtools"},
    {"mcopy", "mtools"},
    {"mkimage", "u-boot-tools"},
    {"dtc", "device-tree-compiler"},
};

std::optional<std::string> FindProgram(const std::string &Program) {
  const char *Path = std::getenv("PATH");
  std::stringstream Directories(Path == nullptr ? "/usr/bin:/bin" : Path);
  std::string Directory;
  while (std::getline(Directories, Directory, ':')) {
    std::filesystem::path Candidate = std::filesystem::path(Directory) / Program;
    if (access(Candidate.c_str(), X_OK) == 0) {
      return Candidate.string();
    }
  }
  return std::nullopt;
}

struct RUN_RESULT {
  bool Started = false;
  bool TimedOut = false;
  int ExitStatus = -1;
};

// Runs a program with stdin from /dev/null and stdout and stderr into OutputPath,
// killing it when it runs longer than Timeout.
RUN_RESULT Run(const std::vector<std::string> &Arguments, const std::filesystem::path &OutputPath,
               std::chrono::milliseconds Timeout) {
  RUN_RESULT Result;
  std::vector<char *> Argv;
  for (const std::string &Argument : Arguments) {
    Argv.push_back(const_cast<char *>(Argument.c_str()));
  }
  Argv.push_back(nullptr);
  pid_t Child = fork();
  if (Child < 0) {
    return Result;
  }
  if (Child == 0) {
    int In = open("/dev/null", O_RDONLY);
    int Out = open(OutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (In < 0 || Out < 0) {
      _exit(126);
    }
    dup2(In, 0);
    dup2(Out, 1);
    dup2(Out, 2);
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    execv(Argv[0], Argv.data());
    _exit(127);
  }
  Result.Started = true;
  auto Deadline = std::chrono::steady_clock::now() + Timeout;
  int Status = 0;
  for (;;) {
    pid_t Done = waitpid(Child, &Status, WNOHANG);
    if (Done == Child) {
      break;
    }
    if (std::chrono::steady_clock::now() > Deadline) {
      kill(Child, SIGKILL);
      waitpid(Child, &Status, 0);
      Result.TimedOut = true;
      return Result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Result.ExitStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  return Result;
}

std::string ReadText(const std::filesystem::path &Path) {
  std::ifstream File(Path, std::ios::binary);
  std::stringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

// A disk with an MBR and one FAT partition from 1 MiB to the end, the layout
// distro boot scans.
constexpr uint64_t kDiskBytes = 32 * 1024 * 1024;
constexpr uint64_t kPartitionStart = 2048;  // sectors of 512 bytes

bool WriteDiskWithPartitionTable(const std::filesystem::path &Path) {
  std::vector<uint8_t> Mbr(512, 0);
  uint8_t *Entry = &Mbr[446];
  uint32_t Start = kPartitionStart;
  uint32_t Count = uint32_t(kDiskBytes / 512 - kPartitionStart);
  Entry[0] = 0x80;                                    // active
  Entry[1] = 0xFE, Entry[2] = 0xFF, Entry[3] = 0xFF;  // CHS not used: LBA only
  Entry[4] = 0x0E;                                    // FAT16, LBA
  Entry[5] = 0xFE, Entry[6] = 0xFF, Entry[7] = 0xFF;
  for (int Byte = 0; Byte < 4; Byte++) {
    Entry[8 + Byte] = uint8_t(Start >> (8 * Byte));
    Entry[12 + Byte] = uint8_t(Count >> (8 * Byte));
  }
  Mbr[510] = 0x55;
  Mbr[511] = 0xAA;
  std::ofstream Disk(Path, std::ios::binary | std::ios::trunc);
  Disk.write(reinterpret_cast<const char *>(Mbr.data()), std::streamsize(Mbr.size()));
  Disk.close();
  std::error_code Error;
  std::filesystem::resize_file(Path, kDiskBytes, Error);
  return Disk.good() && !Error;
}

std::string BootScript() {
  std::string Script;
  auto Start = [&](const std::string &Name) {
    Script += "echo fwtest: start " + Name + "\n";
    Script += "load virtio 0:1 ${kernel_addr_r} " + Name + ".efi\n";
    Script += "bootefi ${kernel_addr_r}\n";
    Script += "echo fwtest: end " + Name + "\n";
  };
  for (const DRIVER_CASE &Driver : kDrivers) {
    Start(Driver.Name);
  }
  Start("Probe");
  Script += "poweroff\n";
  return Script;
}

// One boot of U-Boot with every image; the tests below read its log.
struct BOOT {
  std::string Error;  // why there is no log to read
  std::string Log;    // serial console, carriage returns removed
  std::filesystem::path LogPath;
  double Seconds = 0;
};

BOOT BootOnce() {
  BOOT Boot;
  std::vector<std::string> Missing;
  std::map<std::string, std::string> Programs;
  for (const TOOL &Tool : kTools) {
    if (auto Path = FindProgram(Tool.Program)) {
      Programs[Tool.Program] = *Path;
    } else {
      Missing.push_back(std::string(Tool.Program) + " (Debian package " + Tool.Package + ")");
    }
  }
  if (!std::filesystem::exists(kUBoot)) {
    Missing.push_back(std::string(kUBoot) + " (Debian package u-boot-qemu)");
  }
  if (!Missing.empty()) {
    Boot.Error = "the U-Boot firmware test cannot run; missing:";
    for (const std::string &What : Missing) {
      Boot.Error += "\n  " + What;
    }
    return Boot;
  }

  std::vector<std::string> Files;
  for (const DRIVER_CASE &Driver : kDrivers) {
    Files.push_back(Driver.Name);
  }
  Files.push_back("Probe");
  for (std::string &File : Files) {
    std::filesystem::path Path = firmware_test::TargetImageDir() / (File + ".efi");
    if (!std::filesystem::exists(Path)) {
      Boot.Error = firmware_test::MissingImageMessage(Path);
      return Boot;
    }
    File = Path.string();
  }

  std::filesystem::path Work = std::filesystem::path(FIRMWARE_TEST_WORK_DIR) / "uboot";
  std::filesystem::remove_all(Work);
  std::filesystem::create_directories(Work);
  std::filesystem::path Disk = Work / "disk.img";
  std::filesystem::path Tools = Work / "tools.log";
  std::string Partition = Disk.string() + "@@" + std::to_string(kPartitionStart * 512);
  {
    std::ofstream Script(Work / "boot.cmd");
    Script << BootScript();
  }
  auto Step = [&](const std::vector<std::string> &Arguments) {
    RUN_RESULT Result = Run(Arguments, Tools, std::chrono::seconds(30));
    if (Result.ExitStatus != 0) {
      std::string Command;
      for (const std::string &Argument : Arguments) {
        Command += " " + Argument;
      }
      Boot.Error = "preparing the boot disk failed:" + Command + "\n" + ReadText(Tools);
      return false;
    }
    return true;
  };
  if (!WriteDiskWithPartitionTable(Disk)) {
    Boot.Error = "cannot write " + Disk.string();
    return Boot;
  }
  // The tree the probe has Tessaly install from the disk.
  {
    std::ofstream Tree(Work / "fdt.dts");
    Tree << "/dts-v1/;\n/ {\n\tmodel = \"U-Boot firmware test\";\n\tcompatible = "
            "\"linux,dummy-virt\";\n};\n";
  }
  if (!Step({Programs["dtc"], "-I", "dts", "-O", "dtb", "-o", (Work / "fdt.dtb").string(),
             (Work / "fdt.dts").string()})) {
    return Boot;
  }
  std::vector<std::string> Copy = {Programs["mcopy"], "-i", Partition};
  Copy.insert(Copy.end(), Files.begin(), Files.end());
  Copy.push_back((Work / "fdt.dtb").string());
  Copy.push_back((Work / "boot.scr").string());
  Copy.push_back("::");
  if (!Step({Programs["mkimage"], "-A", "arm64", "-O", "linux", "-T", "script", "-C", "none", "-n",
             "firmware test", "-d", (Work / "boot.cmd").string(), (Work / "boot.scr").string()}) ||
      !Step({Programs["mformat"], "-i", Partition, "::"}) || !Step(Copy)) {
    return Boot;
  }

  Boot.LogPath = Work / "serial.log";
  auto Began = std::chrono::steady_clock::now();
  RUN_RESULT Qemu = Run({Programs["qemu-system-aarch64"],
                         "-machine",
                         "virt",
                         "-cpu",
                         "cortex-a57",
                         "-m",
                         "512M",
                         "-bios",
                         kUBoot,
                         "-display",
                         "none",
                         "-monitor",
                         "none",
                         "-serial",
                         "file:" + Boot.LogPath.string(),
                         "-nic",
                         "none",
                         "-no-reboot",
                         "-drive",
                         "if=none,format=raw,id=disk,file=" + Disk.string(),
                         "-device",
                         "virtio-blk-device,drive=disk"},
                        Work / "qemu.log", kBootTimeout);
  Boot.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Began).count();
  Boot.Log = ReadText(Boot.LogPath);
  std::erase(Boot.Log, '\r');
  if (!Qemu.Started) {
    Boot.Error = "cannot start qemu-system-aarch64";
  } else if (Qemu.TimedOut) {
    Boot.Error = "U-Boot did not power off within " + std::to_string(kBootTimeout.count()) +
                 " s; serial log " + Boot.LogPath.string() + ":\n" + Boot.Log;
  } else if (Qemu.ExitStatus != 0) {
    Boot.Error = "qemu-system-aarch64 exited with " + std::to_string(Qemu.ExitStatus) + ":\n" +
                 ReadText(Work / "qemu.log");
  }
  std::printf("U-Boot ran the images in %.1f s; serial log: %s\n", Boot.Seconds,
              Boot.LogPath.c_str());
  return Boot;
}

const BOOT &TheBoot() {
  static const BOOT Boot = BootOnce();
  return Boot;
}

struct SECTION {
  bool Started = false;   // the script reached the image
  bool Returned = false;  // and the image returned to U-Boot
  std::string Text;       // the console in between, or to the end of the log
};

// The console between "fwtest: start <Name>" and "fwtest: end <Name>". An image
// that crashes leaves U-Boot's exception report and a reset, which -no-reboot
// turns into the end of qemu: the section then runs to the end of the log.
SECTION Section(const std::string &Log, const std::string &Name) {
  SECTION Section;
  std::string Begin = "fwtest: start " + Name + "\n";
  std::string End = "fwtest: end " + Name + "\n";
  size_t From = Log.find(Begin);
  if (From == std::string::npos) {
    return Section;
  }
  Section.Started = true;
  From += Begin.size();
  size_t To = Log.find(End, From);
  Section.Returned = To != std::string::npos;
  Section.Text = Log.substr(From, Section.Returned ? To - From : std::string::npos);
  return Section;
}

// Fails the test when the image did not run to its end marker; true when it did.
bool ReachedEnd(const SECTION &Section, const std::string &Name, const BOOT &Boot) {
  if (!Section.Started) {
    ADD_FAILURE() << Name << ": the boot script never reached the image; serial log "
                  << Boot.LogPath.string() << ":\n"
                  << Boot.Log;
    return false;
  }
  if (!Section.Returned) {
    ADD_FAILURE() << Name << ": the image did not return to U-Boot:\n" << Section.Text;
    return false;
  }
  return true;
}

struct OUTCOME {
  std::string Refusal;            // U-Boot's words when it did not start the image
  std::optional<uint64_t> Shown;  // the "r = " number, absent for success
};

OUTCOME ReadOutcome(const std::string &Text, const std::string &Name) {
  OUTCOME Outcome;
  for (const char *Refusal : {"Loading image failed", "No UEFI binary known", "is not supported",
                              "Unable to read file"}) {
    if (size_t At = Text.find(Refusal); At != std::string::npos) {
      size_t LineStart = Text.rfind('\n', At);
      LineStart = LineStart == std::string::npos ? 0 : LineStart + 1;
      Outcome.Refusal = Text.substr(LineStart, Text.find('\n', At) - LineStart);
      return Outcome;
    }
  }
  if (Text.find("Booting /" + Name + ".efi") == std::string::npos) {
    Outcome.Refusal = "no \"Booting /" + Name + ".efi\" line";
    return Outcome;
  }
  static const std::regex kFailed(R"(## Application failed, r = ([0-9]+))");
  std::smatch Match;
  if (std::regex_search(Text, Match, kFailed)) {
    Outcome.Shown = std::stoull(Match[1].str());
  }
  return Outcome;
}

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", (unsigned long long)Value);
  return Text;
}

TEST(UBoot, AcceptsEveryDriverAndEachEntryReturnsItsHostStatus) {
  const BOOT &Boot = TheBoot();
  ASSERT_TRUE(Boot.Error.empty()) << Boot.Error;
  for (const DRIVER_CASE &Driver : kDrivers) {
    SECTION Run = Section(Boot.Log, Driver.Name);
    if (!ReachedEnd(Run, Driver.Name, Boot)) {
      continue;
    }
    const std::string *Text = &Run.Text;
    OUTCOME Outcome = ReadOutcome(*Text, Driver.Name);
    if (!Outcome.Refusal.empty()) {
      ADD_FAILURE() << Driver.Name << ": U-Boot did not start the image: " << Outcome.Refusal
                    << "\n"
                    << *Text;
      continue;
    }
    if (Driver.Expected == kSuccess) {
      EXPECT_FALSE(Outcome.Shown) << Driver.Name
                                  << ": expected EFI_SUCCESS, U-Boot reports r = " << *Outcome.Shown
                                  << "\n"
                                  << *Text;
    } else if (!Outcome.Shown) {
      ADD_FAILURE() << Driver.Name << ": expected " << Hex(Driver.Expected)
                    << ", the entry returned EFI_SUCCESS\n"
                    << *Text;
    } else {
      EXPECT_EQ(*Outcome.Shown, Driver.Expected & ~kErrorBit)
          << Driver.Name << ": expected " << Hex(Driver.Expected)
          << " (r = " << (Driver.Expected & ~kErrorBit)
          << "), U-Boot reports r = " << *Outcome.Shown << "\n"
          << *Text;
    }
  }
}

TEST(UBoot, ProbePassesEveryCheck) {
  const BOOT &Boot = TheBoot();
  ASSERT_TRUE(Boot.Error.empty()) << Boot.Error;
  SECTION Run = Section(Boot.Log, "Probe");
  if (!ReachedEnd(Run, "Probe", Boot)) {
    return;
  }
  const std::string *Text = &Run.Text;
  OUTCOME Outcome = ReadOutcome(*Text, "Probe");
  ASSERT_TRUE(Outcome.Refusal.empty()) << "U-Boot did not start the probe: " << Outcome.Refusal;
  for (const char *Check : kProbeChecks) {
    EXPECT_NE(Text->find(std::string("probe: ") + Check + " ok\n"), std::string::npos)
        << "probe check " << Check << " did not pass:\n"
        << *Text;
  }
  EXPECT_NE(Text->find("probe: done\n"), std::string::npos) << *Text;
  EXPECT_FALSE(Outcome.Shown) << "the probe returned r = " << *Outcome.Shown << "\n" << *Text;
}

}  // namespace
