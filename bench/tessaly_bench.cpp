// An installation of a device tree from a file on a FAT partition through
// Tessaly's installer protocol (the path converted, the partition connected, the
// file read into pages, the runtime copy published), beside mtools' mcopy reading
// the same file out of the same image. Both report bytes per second; the ratio
// is what the firmware path costs over a host tool that only reads the file.
// Needs sfdisk (fdisk) and mtools.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "platform/device_path_text.h"
#include "platform/disk.h"
#include "platform/dxe_services.h"
#include "platform/firmware.h"
#include "platform/hii.h"
#include "platform/shell.h"
#include "support/disk_image.h"
#include "support/programs.h"
#include "uefi/config_tables.h"
#include "uefi/protocol/config_value.h"
#include "uefi/protocol/fdt_installer.h"

namespace {

std::u16string gDefaultPaths;

VOID *EFIAPI GetTokenPtr(UINTN TokenNumber) {
  return TokenNumber == 1 ? const_cast<char16_t *>(gDefaultPaths.c_str()) : nullptr;
}

struct WORLD {
  platform::Firmware Fw;
  platform::Hii Hii{Fw};
  platform::DevicePathTextProtocols Text{Fw};
  platform::DxeServices Dxe{Fw};
  CONFIG_VALUE_PROTOCOL ConfigValues{};
  FDT_INSTALLER_PROTOCOL *Installer = nullptr;
  std::filesystem::path Directory;
  std::map<size_t, std::unique_ptr<platform::Disk>> Disks;
  std::map<size_t, interop::DiskImage> Images;

  WORLD() {
    ConfigValues.GetTokenPtr = GetTokenPtr;
    EFI_HANDLE Handle = nullptr;
    (void)Fw.InstallProtocol(&Handle, &ConfigValues);
    EFI_HANDLE Image = nullptr;
    if (EFI_ERROR(Fw.LoadHostImage(FIRMWARE_IMAGE_DIR "/libtessaly.so", &Image)) ||
        EFI_ERROR(Fw.StartImage(Image))) {
      std::fprintf(stderr, "tessaly does not start: %s\n", Fw.LastLoadError().c_str());
      std::abort();
    }
    Installer = Fw.Protocol<FDT_INSTALLER_PROTOCOL>(Image);
    Directory = std::filesystem::temp_directory_path() / "tessaly-bench";
    std::filesystem::create_directories(Directory);
  }

  // A disk whose FAT partition holds FDT.DTB of Size bytes; the text of its path.
  std::u16string DiskFor(size_t Size) {
    if (Disks.count(Size) == 0) {
      interop::DiskImageOptions Options;
      Options.FileName = "FDT.DTB";
      Options.FileContent.resize(Size);
      for (size_t At = 0; At < Size; At++) {
        Options.FileContent[At] = char(At * 131 + 7);
      }
      Images[Size] = interop::MakeDiskImage(Directory / ("disk-" + std::to_string(Size) + ".img"),
                                            64 << 20, Options);
      Disks[Size] = std::make_unique<platform::Disk>(Fw, Images[Size].Path.string());
    }
    const std::vector<UINT8> &Path = Disks[Size]->Partitions().at(0).DevicePath;
    return platform::DevicePathToText(
               reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data())) +
           u"/\\FDT.DTB";
  }

  // The published copy goes again, so that runs do not pile up runtime pages.
  void Unpublish() {
    const UINT8 *Table = static_cast<const UINT8 *>(Fw.ConfigurationTable(EFI_DTB_TABLE_GUID));
    if (Table == nullptr) {
      return;
    }
    (void)Fw.BootServices()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr);
    for (const platform::Allocation &A : Fw.Memory().LiveAllocations()) {
      if (A.Address == Table) {
        (void)Fw.BootServices()->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Table),
                                           A.Size / 4096);
      }
    }
  }
};

WORLD &World() {
  static WORLD W;
  return W;
}

// The file sizes both readers are measured at, so their rows pair up.
void FileSizes(benchmark::internal::Benchmark *B) {
  B->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20);
  B->Unit(benchmark::kMicrosecond)->UseRealTime();
}

void BM_TessalyInstallsFromFat(benchmark::State &State) {
  WORLD &W = World();
  size_t Size = size_t(State.range(0));
  gDefaultPaths = W.DiskFor(Size);
  for (auto _ : State) {
    if (EFI_ERROR(W.Installer->InstallTree(W.Installer))) {
      State.SkipWithError("the installation failed");
      break;
    }
    State.PauseTiming();
    W.Unpublish();
    State.ResumeTiming();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Size));
}
BENCHMARK(BM_TessalyInstallsFromFat)->Apply(FileSizes);

void BM_McopyReadsTheFile(benchmark::State &State) {
  WORLD &W = World();
  size_t Size = size_t(State.range(0));
  (void)W.DiskFor(Size);
  const interop::DiskImage &Image = W.Images[Size];
  std::vector<std::string> Mcopy = {
      interop::RequireProgram("mcopy", "mtools"),
      "-n",
      "-i",
      Image.Path.string() + "@@" + std::to_string(Image.PartitionOffset),
      "::FDT.DTB",
      "/dev/null"};
  interop::RunOptions Options;
  Options.Environment = {{"MTOOLS_SKIP_CHECK", "1"}};
  for (auto _ : State) {
    if (!interop::RunProgram(Mcopy, Options).Succeeded()) {
      State.SkipWithError("mcopy failed");
      break;
    }
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Size));
}
BENCHMARK(BM_McopyReadsTheFile)->Apply(FileSizes);

}  // namespace

BENCHMARK_MAIN();
