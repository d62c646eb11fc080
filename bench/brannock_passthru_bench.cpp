// Sequential reads through Brannock's extended SCSI pass-thru, one command at a
// time as the firmware's disk driver sends them, beside libiscsi's iscsi-perf
// with one request in flight, against the same tgtd LUN in the same run. Also
// writes through the pass-thru, and the time from ConnectController to a
// pass-thru that is logged in, without CHAP and with mutual CHAP.
//
//   bench_brannock_passthru [--rounds N] [--seconds N] [--connects N] [--size BYTES]
//                           [--ours-only] [--verbose]
//
// Each size is measured in --rounds rounds (5) of --seconds (2) per side, ours
// and the peer's taking turns, so that both meet the same load on the machine;
// the figures are the means over the rounds. --size measures that size only;
// --ours-only leaves iscsi-perf, the writes and the connect times out (for
// profiling the read path); --verbose prints every round to stderr.
//
// Needs root (tgtd) and Debian's tgt and libiscsi-bin. Prints one line per size
// and direction:
//   read <bytes> ours <MB/s> peer <MB/s> ratio <ours/peer> iops ours <n> peer <n>
//   write <bytes> ours <MB/s> iops ours <n>
//   connect <none|mutual-chap> ms min <t> median <t> max <t>
// MB is 10^6 bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/firmware.h"
#include "platform/hii.h"
#include "platform/net/nic.h"
#include "support/programs.h"
#include "support/tgt_target.h"
#include "tools/boot/port_settings.h"
#include "tools/boot/scsi_disk.h"
#include "uefi/protocol/ext_scsi_pass_thru.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *DiskTarget = "iqn.2024-01.test.brannock:bench";
constexpr const char *ChapTarget = "iqn.2024-01.test.brannock:bench-chap";
constexpr const char *InitiatorName = "iqn.2024-01.test.brannock:initiator";
constexpr uint64_t LunSize = 64ull << 20;
constexpr uint32_t Sizes[] = {4096, 65536, 262144, 1048576};
constexpr std::array<uint8_t, 6> Mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA};

// Only the benchmark's own accounts; they never appear in its output.
const std::string InitiatorSecret = "bench-secret-in1";
const std::string TargetSecret = "bench-secret-out";

struct RATE {
  double MegabytesPerSecond = 0;
  double Iops = 0;
  uint64_t Commands = 0;
};

[[noreturn]] void Fail(const std::string &Why) {
  std::fprintf(stderr, "bench_brannock_passthru: %s\n", Why.c_str());
  std::exit(1);
}

boot::PortSettings Settings(const interop::TgtTarget &Target, const char *Name, bool Chap) {
  boot::PortSettings S;
  S.InitiatorAddress = {127, 0, 0, 2};  // interop::kInitiatorAddress
  S.SubnetMask = {255, 0, 0, 0};
  S.TargetName = Name;
  S.TargetAddress = {127, 0, 0, 1};
  S.TargetPort = Target.Port();
  S.Lun = {0, 1, 0, 0, 0, 0, 0, 0};
  S.Isid = boot::DefaultIsid(Mac);
  if (Chap) {
    S.ChapType = boot::Chap::Mutual;
    S.ChapName = "bench-initiator";
    S.ChapSecret = InitiatorSecret;
    S.ReverseChapName = "bench-target";
    S.ReverseChapSecret = TargetSecret;
  }
  return S;
}

// A host firmware with Brannock started and one NIC whose settings name the
// target. Connect() is what the benchmark times.
class FIRMWARE_PORT {
 public:
  explicit FIRMWARE_PORT(const boot::PortSettings &S) : Fw_(Options()) {
    Nic_ = std::make_unique<platform::Nic>(Fw_, NicOptions());
    boot::StoreInitiatorName(Fw_.Variables(), InitiatorName);
    boot::StorePortSettings(Fw_.Variables(), Mac, 0, S);
    std::string Path = std::string(FIRMWARE_IMAGE_DIR) + "/libbrannock.so";
    if (EFI_ERROR(Fw_.LoadHostImage(Path, &Image_))) {
      Fail("Brannock does not load: " + Fw_.LastLoadError());
    }
    EFI_STATUS Status = Fw_.StartImage(Image_);
    if (EFI_ERROR(Status)) {
      Fail("Brannock's entry returned " + platform::ToString(Status));
    }
  }
  // The driver lets its controllers go before the NIC goes away.
  ~FIRMWARE_PORT() {
    EFI_STATUS Status = Fw_.UnloadImage(Image_);
    if (EFI_ERROR(Status)) {
      Fail("Brannock does not unload: " + platform::ToString(Status));
    }
    Nic_.reset();
  }

  // ConnectController on the NIC; the pass-thru that came of it, or null.
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *Connect() {
    (void)Fw_.BootServices()->ConnectController(Nic_->Handle(), nullptr, nullptr, TRUE);
    return boot::ReadyPassThru(Fw_, Nic_->Handle());
  }

  platform::Firmware &Fw() { return Fw_; }

 private:
  static platform::FirmwareOptions Options() {
    platform::FirmwareOptions O;
    O.RealTime = true;
    return O;
  }
  static platform::NicOptions NicOptions() {
    platform::NicOptions O;
    O.Mac = Mac;
    return O;
  }
  platform::Firmware Fw_;
  // Brannock registers its setup form at entry.
  platform::Hii Hii_{Fw_};
  std::unique_ptr<platform::Nic> Nic_;
  EFI_HANDLE Image_ = nullptr;
};

// Sequential commands of Size bytes from LBA 0, wrapping at the end of the
// LUN, for Seconds.
RATE Sequential(boot::ScsiDisk &Disk, bool Write, uint32_t Size, uint32_t BlockSize,
                uint64_t Blocks, double Seconds) {
  std::vector<uint8_t> Buffer(Size, 0xA5);
  uint32_t Count = Size / BlockSize;
  uint64_t Lba = 0;
  uint64_t Commands = 0;
  Clock::time_point Start = Clock::now();
  Clock::time_point End =
      Start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(Seconds));
  Clock::time_point Now = Start;
  while (Now < End) {
    if (Lba + Count > Blocks) {
      Lba = 0;
    }
    boot::SCSI_RESULT Result = Write ? Disk.Write(Lba, Count, BlockSize, Buffer.data())
                                     : Disk.Read(Lba, Count, BlockSize, Buffer.data());
    if (!Result.Good() || Result.Transferred != Size) {
      Fail(std::string(Write ? "WRITE" : "READ") + " of " + std::to_string(Size) +
           " bytes at LBA " + std::to_string(Lba) + ": " + Result.Describe());
    }
    if (!Write && Commands == 0) {
      for (uint32_t Offset = 0; Offset < Size; Offset++) {
        if (Buffer[Offset] != interop::PatternByte(Lba * BlockSize + Offset)) {
          Fail("the first READ of " + std::to_string(Size) + " bytes returned other data");
        }
      }
    }
    Lba += Count;
    Commands++;
    Now = Clock::now();
  }
  double Elapsed = std::chrono::duration<double>(Now - Start).count();
  return {static_cast<double>(Commands) * Size / Elapsed / 1e6, Commands / Elapsed, Commands};
}

// iscsi-perf, sequential reads with one request in flight, for Seconds.
RATE Peer(const std::string &IscsiPerf, const interop::TgtTarget &Target, uint32_t Size,
          uint32_t BlockSize, int Seconds) {
  std::vector<std::string> Command = {IscsiPerf,
                                      "-i",
                                      std::string(InitiatorName) + "-peer",
                                      "-m",
                                      "1",
                                      "-b",
                                      std::to_string(Size / BlockSize),
                                      "-t",
                                      std::to_string(Seconds),
                                      "iscsi://" + Target.Portal() + "/" + DiskTarget + "/1"};
  interop::RunOptions Options;
  Options.Timeout = std::chrono::seconds(Seconds + 30);
  interop::ProgramResult Result = interop::RunProgram(Command, Options);
  // Its last report: "iops average <n> (<m> MB/s)".
  std::smatch Match;
  std::string Out = Result.Out + Result.Err;
  std::regex Average("iops average ([0-9]+) \\(");
  std::optional<double> Iops;
  for (auto It = std::sregex_iterator(Out.begin(), Out.end(), Average);
       It != std::sregex_iterator(); ++It) {
    Iops = std::stod((*It)[1]);
  }
  if (!Result.Succeeded() || !Iops) {
    Fail("iscsi-perf gave no result:\n" + interop::Describe(Command, Result, Target.Secrets()));
  }
  return {*Iops * Size / 1e6, *Iops};
}

int Argument(int argc, char **argv, const char *Name, int Default) {
  for (int Index = 1; Index + 1 < argc; Index++) {
    if (std::strcmp(argv[Index], Name) == 0) {
      return std::atoi(argv[Index + 1]);
    }
  }
  return Default;
}

bool Flag(int argc, char **argv, const char *Name) {
  for (int Index = 1; Index < argc; Index++) {
    if (std::strcmp(argv[Index], Name) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  int Rounds = std::max(1, Argument(argc, argv, "--rounds", 5));
  int Seconds = std::max(1, Argument(argc, argv, "--seconds", 2));
  bool Verbose = Flag(argc, argv, "--verbose");
  int Connects = Argument(argc, argv, "--connects", 5);
  uint32_t OnlySize = static_cast<uint32_t>(Argument(argc, argv, "--size", 0));
  bool OursOnly = Flag(argc, argv, "--ours-only");
  std::vector<uint32_t> Measured;
  for (uint32_t Size : Sizes) {
    if (OnlySize == 0 || OnlySize == Size) {
      Measured.push_back(Size);
    }
  }
  if (Measured.empty()) {
    Fail("--size must be one of 4096, 65536, 262144, 1048576");
  }
  try {
    interop::RequireTgt();
    std::string IscsiPerf = interop::RequireProgram("iscsi-perf", "libiscsi-bin");

    interop::TgtTarget Target;
    Target.CreateTarget(1, DiskTarget);
    Target.AddLun(1, 1, LunSize, interop::LunFill::Pattern);
    Target.BindInitiatorAddress(1);
    Target.CreateTarget(2, ChapTarget);
    Target.AddLun(2, 1, 4 << 20);
    Target.BindInitiatorAddress(2);
    Target.AddAccount("bench-initiator", InitiatorSecret);
    Target.BindAccount(2, "bench-initiator", interop::AccountDirection::Incoming);
    Target.AddAccount("bench-target", TargetSecret);
    Target.BindAccount(2, "bench-target", interop::AccountDirection::Outgoing);

    // Throughput: one firmware, one session, reads then writes.
    {
      FIRMWARE_PORT Port(Settings(Target, DiskTarget, false));
      EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru = Port.Connect();
      if (PassThru == nullptr) {
        Fail("Brannock did not log in to " + Target.Portal() + ":\n" + Target.Log());
      }
      boot::ScsiDisk Disk(PassThru);
      if (EFI_ERROR(Disk.FindStatus())) {
        Fail("no target and LUN behind the pass-thru");
      }
      boot::SCSI_RESULT Ready = Disk.WaitReady();
      uint64_t Blocks = 0;
      uint32_t BlockSize = 0;
      boot::SCSI_RESULT Capacity = Disk.ReadCapacity(&Blocks, &BlockSize);
      if (!Ready.Good() || !Capacity.Good() || BlockSize == 0) {
        Fail("the LUN is not ready: " + Ready.Describe() + "; " + Capacity.Describe());
      }
      auto Mean = [](const std::vector<RATE> &Rates) {
        RATE Sum;
        for (const RATE &R : Rates) {
          Sum.MegabytesPerSecond += R.MegabytesPerSecond / Rates.size();
          Sum.Iops += R.Iops / Rates.size();
        }
        return Sum;
      };
      for (uint32_t Size : Measured) {
        std::vector<RATE> Ours, Theirs;
        for (int Round = 0; Round < Rounds; Round++) {
          UINT64 Allocations = Port.Fw().Memory().AllocationCount();
          Ours.push_back(Sequential(Disk, false, Size, BlockSize, Blocks, Seconds));
          Allocations = Port.Fw().Memory().AllocationCount() - Allocations;
          if (!OursOnly) {
            Theirs.push_back(Peer(IscsiPerf, Target, Size, BlockSize, Seconds));
          }
          if (Verbose) {
            std::fprintf(stderr,
                         "  read %u round %d: ours %.0f iops (%.1f pool allocations a command), "
                         "peer %.0f iops\n",
                         Size, Round, Ours.back().Iops,
                         static_cast<double>(Allocations) / Ours.back().Commands,
                         OursOnly ? 0.0 : Theirs.back().Iops);
          }
        }
        RATE A = Mean(Ours);
        if (OursOnly) {
          std::printf("read %u ours %.2f iops ours %.0f\n", Size, A.MegabytesPerSecond, A.Iops);
          continue;
        }
        RATE B = Mean(Theirs);
        std::printf("read %u ours %.2f peer %.2f ratio %.2f iops ours %.0f peer %.0f\n", Size,
                    A.MegabytesPerSecond, B.MegabytesPerSecond,
                    A.MegabytesPerSecond / B.MegabytesPerSecond, A.Iops, B.Iops);
        std::fflush(stdout);
      }
      for (uint32_t Size : OursOnly ? std::vector<uint32_t>{} : Measured) {
        std::vector<RATE> Ours;
        for (int Round = 0; Round < Rounds; Round++) {
          Ours.push_back(Sequential(Disk, true, Size, BlockSize, Blocks, Seconds));
        }
        RATE A = Mean(Ours);
        std::printf("write %u ours %.2f iops ours %.0f\n", Size, A.MegabytesPerSecond, A.Iops);
        std::fflush(stdout);
      }
    }

    // Connect times: a fresh firmware each time, so that every login is a
    // first one.
    for (bool Chap : OursOnly ? std::vector<bool>{} : std::vector<bool>{false, true}) {
      std::vector<double> Times;
      for (int Round = 0; Round < Connects; Round++) {
        FIRMWARE_PORT Port(Settings(Target, Chap ? ChapTarget : DiskTarget, Chap));
        Clock::time_point Start = Clock::now();
        EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru = Port.Connect();
        double Ms = std::chrono::duration<double, std::milli>(Clock::now() - Start).count();
        if (PassThru == nullptr) {
          Fail(std::string("no pass-thru after ConnectController") +
               (Chap ? " with mutual CHAP" : "") + ":\n" + Target.Log());
        }
        Times.push_back(Ms);
      }
      std::sort(Times.begin(), Times.end());
      std::printf("connect %s ms min %.2f median %.2f max %.2f\n", Chap ? "mutual-chap" : "none",
                  Times.front(), Times[Times.size() / 2], Times.back());
      std::fflush(stdout);
    }
  } catch (const interop::PeerError &Error) {
    Fail(Error.what());
  }
  return 0;
}
