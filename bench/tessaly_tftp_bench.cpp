// A 16 MiB download from tftpd-hpa through Tessaly's device-path file loader
// (its TFTP row, over the platform's MTFTP4 on real UDP sockets), beside Debian's
// tftp-hpa client fetching the same file from the same server in the same run,
// both at TFTP's default 512-byte blocks.
//
//   bench_tessaly_tftp [--rounds N] [--size BYTES]
//
// The two take turns for --rounds rounds (5), each going first every other
// round, so that both meet the same load on the machine; the figures are the medians over the
// rounds (the ratio the median of the rounds' ratios). Prints:
//   tftp <bytes> blksize 512 ours <MB/s> peer <MB/s> ratio <ours/peer>
// MB is 10^6 bytes. Needs Debian's tftpd-hpa and tftp-hpa.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "drivers/tessaly/file_loader.h"
#include "platform/firmware.h"
#include "platform/net/mtftp4.h"
#include "platform/net/nic.h"
#include "support/image_frame.h"
#include "support/programs.h"
#include "support/tftpd.h"

// The loader runs linked into the benchmark, outside any image frame.
constinit const IMAGE_FRAME gImageFrame = {};

namespace {

using Clock = std::chrono::steady_clock;

// The controller's path, then IPv4 (static, loopback both ends) and the file.
std::vector<UINT8> TftpPath(const platform::Nic &Port, const std::string &Name) {
  std::vector<UINT8> Path;
  const UINT8 *Nodes = reinterpret_cast<const UINT8 *>(Port.DevicePath());
  size_t Size = 0;
  while (Nodes[Size] != END_DEVICE_PATH_TYPE) {
    Size += Nodes[Size + 2] | (Nodes[Size + 3] << 8);
  }
  Path.assign(Nodes, Nodes + Size);
  IPv4_DEVICE_PATH Ipv4{};
  Ipv4.Header = {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, {sizeof(Ipv4), 0}};
  Ipv4.LocalIpAddress = {{127, 0, 0, 1}};
  Ipv4.RemoteIpAddress = {{127, 0, 0, 1}};
  Ipv4.Protocol = 17;
  Ipv4.StaticIpAddress = TRUE;
  Ipv4.SubnetMask = {{255, 0, 0, 0}};
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&Ipv4);
  Path.insert(Path.end(), Bytes, Bytes + sizeof(Ipv4));
  size_t Length = 4 + 2 * (Name.size() + 1);
  Path.insert(Path.end(),
              {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, UINT8(Length), UINT8(Length >> 8)});
  for (char C : Name) {
    Path.insert(Path.end(), {UINT8(C), 0});
  }
  Path.insert(Path.end(), {0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  size_t Middle = Values.size() / 2;
  return Values.size() % 2 != 0 ? Values[Middle] : (Values[Middle - 1] + Values[Middle]) / 2;
}

[[noreturn]] void Fail(const std::string &Why) {
  std::fprintf(stderr, "bench_tessaly_tftp: %s\n", Why.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  int Rounds = 5;
  size_t Size = 16u << 20;
  for (int Index = 1; Index + 1 < argc; Index += 2) {
    if (std::strcmp(argv[Index], "--rounds") == 0) {
      Rounds = std::atoi(argv[Index + 1]);
    } else if (std::strcmp(argv[Index], "--size") == 0) {
      Size = std::strtoull(argv[Index + 1], nullptr, 0);
    }
  }
  try {
    std::string Client = interop::RequireProgram("tftp", "tftp-hpa");
    interop::TftpServer Server;
    std::vector<uint8_t> Content = interop::NumberedBytes(Size);
    Server.AddFile("bench.bin", Content);

    platform::FirmwareOptions Options;
    Options.RealTime = true;
    platform::Firmware Fw(Options);
    gImageHandle = Fw.FirmwareImage();
    (void)ServiceTablesConstructor(Fw.FirmwareImage(), Fw.SystemTable());
    platform::Nic Port(Fw);
    Port.Mtftp4()->SetDefaultServerPort(Server.Port());
    std::vector<UINT8> Path = TftpPath(Port, "bench.bin");
    std::filesystem::path Copy =
        Server.Directory().parent_path() / ("tftp-bench-" + std::to_string(Server.Port()) + ".bin");

    std::vector<double> Ours, Peer, Ratios;
    auto MeasureOurs = [&] {
      Fw.Console().Out().Clear();
      EFI_PHYSICAL_ADDRESS Image = 0;
      UINTN Loaded = 0;
      auto Start = Clock::now();
      EFI_STATUS Status =
          LoadDevicePathFile(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()),
                             AllocateAnyPages, &Image, &Loaded);
      double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
      if (EFI_ERROR(Status) || Loaded != Size ||
          std::memcmp(reinterpret_cast<const void *>(Image), Content.data(), Size) != 0) {
        Fail("the loader's download failed: " + platform::ToString(Status));
      }
      (void)Fw.BootServices()->FreePages(Image, PagesForSize(Loaded));
      Ours.push_back(Size / Seconds / 1e6);
    };
    auto MeasurePeer = [&] {
      std::vector<std::string> Arguments = {
          Client, "-m",  "binary",    "127.0.0.1",  std::to_string(Server.Port()),
          "-c",   "get", "bench.bin", Copy.string()};
      auto Start = Clock::now();
      interop::ProgramResult Result = interop::RunProgram(Arguments);
      double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
      std::error_code Error;
      if (!Result.Succeeded() || std::filesystem::file_size(Copy, Error) != Size) {
        Fail(interop::Describe(Arguments, Result, {}));
      }
      std::filesystem::remove(Copy);
      Peer.push_back(Size / Seconds / 1e6);
    };
    for (int Round = 0; Round < Rounds; Round++) {
      // Each side goes first every other round.
      if (Round % 2 == 0) {
        MeasureOurs();
        MeasurePeer();
      } else {
        MeasurePeer();
        MeasureOurs();
      }
      Ratios.push_back(Ours.back() / Peer.back());
    }
    std::printf("tftp %zu blksize 512 ours %.2f peer %.2f ratio %.2f\n", Size, Median(Ours),
                Median(Peer), Median(Ratios));
  } catch (const std::exception &Error) {
    Fail(Error.what());
  }
  return 0;
}
