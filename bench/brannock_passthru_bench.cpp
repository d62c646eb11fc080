// Sequential reads and writes through Brannock's extended SCSI pass-thru, one
// command at a time as the firmware's disk driver sends them, beside two
// peers against the same tgtd LUN in the same run: an initiator on libiscsi's
// synchronous API (reads and writes) and libiscsi's iscsi-perf (reads), each
// with one command in flight. Also the time from ConnectController to a
// pass-thru that is logged in, without CHAP and with mutual CHAP.
//
//   bench_brannock_passthru [--rounds N] [--seconds N] [--connects N] [--size BYTES]
//                           [--load N] [--receive-limit BYTES] [--ours-only] [--verbose]
//
// Each size is measured in --rounds rounds (5) of --seconds (2) per side, the
// sides taking turns, so that all meet the same load on the machine; the
// figures are the means over the rounds. --size measures that size only;
// --ours-only leaves the peers and the connect times out (for profiling);
// --verbose prints every round to stderr. --load N measures each size twice:
// quiet (load 0), then with N threads spinning on the machine's processors
// throughout its rounds, both sides under the same load. --receive-limit
// BYTES starts Quindle with a database that sets Brannock's receive limit
// (the MaxRecvDataSegmentLength it offers) to BYTES, as a platform would.
//
// CPU time per command is the benchmark thread's user + system time
// (getrusage) over a round divided by its commands, for ours and the libiscsi
// peer (tgtd runs in a process of its own), and beside it the times per
// command the thread gave up its processor (voluntary and involuntary context
// switches, from the same getrusage): each sleep in a socket wait costs a
// switch out and back, which is most of the kernel's time. One further round of ours per
// size and direction runs with the driver's calls into the host platform and
// its PassThru wrapped (bench/cpu_shares.h): of that round's CPU time, the
// share inside the platform's services, the driver's own share inside
// PassThru, and the rest (the benchmark's SCSI layer and loop).
//
// Needs root (tgtd) and Debian's tgt and libiscsi-bin. Prints the receive limit
// offered ("receive-limit <bytes>"), then one line per size, direction and load:
//   read <bytes> load <n> ours <MB/s> peer <MB/s> ratio <ours/peer> iscsi-perf <MB/s>
//        ratio <ours/it> cpu-us/cmd ours <t> (sys <t>) peer <t> (sys <t>)
//        switches/cmd ours <s> peer <s> peer-user-us/cmd <u>
//        ours-split platform <p>% driver <d>% rest <r>% driver-us/cmd <u>
//        platform-calls/cmd <n> allocs/cmd <a>
//   write <bytes> load <n> ours <MB/s> peer <MB/s> ratio <ours/peer> ... (the same, no
//        iscsi-perf)
// allocs/cmd counts the pool allocations of our commands (the firmware's
// accounting, every allocation of the driver and the platform alike).
//   connect <none|mutual-chap> ms min <t> median <t> max <t>
// MB is 10^6 bytes; each figure line is one line.
//
// Where a command's time goes: tgtd answers over loopback after 50 to 300 us
// here, and an initiator that sleeps in poll() for the answer pays a switch
// out and back and a wake-up (on this virtual machine an idle processor halts
// at once: every wake-up leaves to the host). Both initiators send the same
// segments (ss -ti: one each way per 4 KiB command, the acknowledgements
// carried by the next command), make four or five system calls and sleep once
// per command; the sleep and the loopback delivery to tgtd inside the sending
// call are most of the kernel's time (perf, by phase: sending 13.4 us a 4 KiB
// command for ours, 9.6 for the peer; switching back in 6.7 and 4.8; ours'
// user time 6.7 and 2.2). Giving up the driver's 2 MiB socket buffers did not
// help (0.74..0.96 on reads in that run). So the platform's TCP4 kept trying
// the socket without sleeping for 500 us after the connection last moved, as
// firmware polls its network: in one run (load 3..10) that took ours from
// 0.96, 0.89, 0.98, 0.95 of the libiscsi peer on reads of 4 KiB..1 MiB to
// 1.42, 1.45, 1.24, 1.12 and writes from 0.90, 1.15, 1.64, 1.35 to 1.47,
// 1.81, 2.16, 1.46 with no sleep a command, and the polling shows in the CPU
// time per command (110 us instead of 43 for a 4 KiB read; platform-calls/cmd
// counts the polls). On a busy machine that spin loses its processor and
// sleeps anyway, so the spin window now follows the recent answer times and
// closes while spinning does not pay (platform/net/spin_window.h). On this
// shared machine (load 30..90 from other work, 15 cores) neither the fixed nor
// the adaptive window brought reads to the peer's rate: ours were 0.49..0.80
// of it at load 0 and 8 (writes 0.74..3.15), the gap being the platform's CPU
// time per command (24..31 us against the peer's 8..10 at 4 KiB, most of it
// system time: a receive per PDU part where the peer reads its socket once).
//
// The driver's own share (driver-us/cmd) was 1.1..1.3 us a command at 4 and
// 64 KiB, 5 at 256 KiB and 12 at 1 MiB, beside the peer's user time of 0.8,
// 1.5, 2.5 and 29 us; steady commands allocate nothing (allocs/cmd 0.00, was
// about 8 a read and 2 a write). The only copy of read data is the kernel's,
// from the socket into the caller's buffer (the platform's TCP4 receives into
// the token's fragments, the driver's fragments are the caller's buffer);
// what is still copied is sense data (into the caller's SenseData, at most 255
// bytes) and login answers (joined into one buffer to be parsed).
//
// What holds large reads back is the receive limit we offer at login
// (MaxRecvDataSegmentLength 65536 by default): tgtd sends a 1 MiB read as 16
// Data-In PDUs, to libiscsi (which offers 262144) as 4, and each PDU costs
// two receives and their polls. A platform may raise it (--receive-limit
// starts Quindle with such a database): 262144 took 1 MiB reads from 0.61 and
// 0.69 of the peer to 0.85 in one run. Writes are bound by the target's limit,
// the same for both.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_shares.h"
#include "bench/libiscsi_peer.h"
#include "platform/firmware.h"
#include "platform/hii.h"
#include "platform/net/nic.h"
#include "platform/net/tcp4.h"
#include "support/programs.h"
#include "support/tgt_target.h"
#include "tools/boot/port_settings.h"
#include "tools/boot/scsi_disk.h"
#include "tools/configdb/configdb.h"
#include "tools/configdb/install.h"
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
  double CpuSecondsPerCommand = 0;
  double SystemSecondsPerCommand = 0;  // of which in the kernel
  double SwitchesPerCommand = 0;       // times the thread gave up its processor
  double AllocationsPerCommand = 0;    // pool allocations (ours only)
};

// Busy threads on the machine's processors while they run: the load the
// benchmark measures under with --load.
class LOAD {
 public:
  explicit LOAD(int Threads) {
    for (int Index = 0; Index < Threads; Index++) {
      Threads_.emplace_back([this] {
        volatile uint64_t Spin = 0;
        while (!Stop_.load(std::memory_order_relaxed)) {
          Spin = Spin + 1;
        }
      });
    }
  }
  ~LOAD() {
    Stop_ = true;
    for (std::thread &Thread : Threads_) {
      Thread.join();
    }
  }
  LOAD(const LOAD &) = delete;
  LOAD &operator=(const LOAD &) = delete;

 private:
  std::atomic<bool> Stop_{false};
  std::vector<std::thread> Threads_;
};

// One command of an initiator under test: Blocks blocks at Lba from or into
// Buffer; an empty text when it completed with GOOD status and all the data,
// else what went wrong.
using COMMAND =
    std::function<std::string(bool Write, uint64_t Lba, uint32_t Blocks, uint8_t *Buffer)>;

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
  // ReceiveLimit, when not 0, is served to Brannock by Quindle as the
  // platform's receive limit, from a database made for it.
  explicit FIRMWARE_PORT(const boot::PortSettings &S, uint32_t ReceiveLimit = 0) : Fw_(Options()) {
    if (ReceiveLimit != 0) {
      StartQuindle(ReceiveLimit);
    }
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
    Databases_.reset();
  }

  // ConnectController on the NIC; the pass-thru that came of it, or null.
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *Connect() {
    (void)Fw_.BootServices()->ConnectController(Nic_->Handle(), nullptr, nullptr, TRUE);
    return boot::ReadyPassThru(Fw_, Nic_->Handle());
  }

  platform::Firmware &Fw() { return Fw_; }
  platform::Nic &Nic() { return *Nic_; }

 private:
  void StartQuindle(uint32_t ReceiveLimit) {
    std::string Description =
        "space Brannock 3C4E8A21-7F0B-4D6E-9B53-2AC8610EF497\n"
        "dxe Brannock.MaxRecvDataSegmentLength ext=0x0001 uint32 value=" +
        std::to_string(ReceiveLimit) + "\n";
    Databases_ = std::make_unique<configdb::PlatformDatabases>(
        Fw_, configdb::Build(configdb::Parse(Description)));
    EFI_HANDLE Quindle = nullptr;
    if (EFI_ERROR(Databases_->Volume().LoadImage(FIRMWARE_IMAGE_DIR "/libquindle.so", &Quindle)) ||
        EFI_ERROR(Fw_.StartImage(Quindle))) {
      Fail("Quindle does not start: " + Fw_.LastLoadError());
    }
  }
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
  std::unique_ptr<configdb::PlatformDatabases> Databases_;
  // Brannock registers its setup form at entry.
  platform::Hii Hii_{Fw_};
  std::unique_ptr<platform::Nic> Nic_;
  EFI_HANDLE Image_ = nullptr;
};

// Sequential commands of Size bytes from LBA 0, wrapping at the end of the
// LUN, for Seconds.
RATE Sequential(const COMMAND &Run, bool Write, uint32_t Size, uint32_t BlockSize, uint64_t Blocks,
                double Seconds) {
  std::vector<uint8_t> Buffer(Size, 0xA5);
  uint32_t Count = Size / BlockSize;
  uint64_t Lba = 0;
  uint64_t Commands = 0;
  double Cpu = bench::ThreadCpuSeconds();
  double System = bench::ThreadSystemSeconds();
  double Switches = bench::ThreadContextSwitches();
  Clock::time_point Start = Clock::now();
  Clock::time_point End =
      Start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(Seconds));
  Clock::time_point Now = Start;
  while (Now < End) {
    if (Lba + Count > Blocks) {
      Lba = 0;
    }
    std::string Failure = Run(Write, Lba, Count, Buffer.data());
    if (!Failure.empty()) {
      Fail(std::string(Write ? "WRITE" : "READ") + " of " + std::to_string(Size) +
           " bytes at LBA " + std::to_string(Lba) + ": " + Failure);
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
  Cpu = bench::ThreadCpuSeconds() - Cpu;
  System = bench::ThreadSystemSeconds() - System;
  Switches = bench::ThreadContextSwitches() - Switches;
  double Elapsed = std::chrono::duration<double>(Now - Start).count();
  return {static_cast<double>(Commands) * Size / Elapsed / 1e6,
          Commands / Elapsed,
          Commands,
          Cpu / static_cast<double>(Commands),
          System / static_cast<double>(Commands),
          Switches / static_cast<double>(Commands)};
}

COMMAND OursCommand(boot::ScsiDisk &Disk, uint32_t BlockSize) {
  return [&Disk, BlockSize](bool Write, uint64_t Lba, uint32_t Count, uint8_t *Buffer) {
    boot::SCSI_RESULT Result = Write ? Disk.Write(Lba, Count, BlockSize, Buffer)
                                     : Disk.Read(Lba, Count, BlockSize, Buffer);
    return Result.Good() && Result.Transferred == Count * BlockSize ? std::string()
                                                                    : Result.Describe();
  };
}

COMMAND PeerCommand(bench::LibiscsiPeer &Peer, uint32_t BlockSize) {
  return [&Peer, BlockSize](bool Write, uint64_t Lba, uint32_t Count, uint8_t *Buffer) {
    uint32_t Length = Count * BlockSize;
    bool Good = Write ? Peer.Write(static_cast<uint32_t>(Lba), Length, BlockSize, Buffer)
                      : Peer.Read(static_cast<uint32_t>(Lba), Length, BlockSize, Buffer);
    return Good ? std::string() : "libiscsi: " + Peer.Error();
  };
}

// One more round of ours with the driver's calls into the platform and its
// PassThru wrapped: the split of that round's CPU time.
bench::CPU_SPLIT OursSplit(FIRMWARE_PORT &Port, EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru,
                           const COMMAND &Ours, bool Write, uint32_t Size, uint32_t BlockSize,
                           uint64_t Blocks, double Seconds) {
  std::vector<platform::Tcp4Child *> Children = Port.Nic().Tcp4()->Children();
  if (Children.empty()) {
    Fail("the port has no TCP4 child to measure");
  }
  // The session's child is among them.
  std::vector<EFI_TCP4_PROTOCOL *> Tables;
  for (platform::Tcp4Child *Child : Children) {
    Tables.push_back(Child->Protocol());
  }
  bench::CpuSharesHook(Port.Fw().BootServices(), Tables, PassThru);
  bench::CpuSharesStart();
  RATE Round = Sequential(Ours, Write, Size, BlockSize, Blocks, Seconds);
  bench::CPU_SPLIT Split = bench::CpuSharesStop();
  Split.Commands = Round.Commands;
  bench::CpuSharesUnhook();
  return Split;
}

// iscsi-perf, sequential reads with one request in flight, for Seconds.
RATE IscsiPerfRead(const std::string &IscsiPerf, const interop::TgtTarget &Target, uint32_t Size,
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
  // Each size is measured quiet, and then again under the load when one is asked for.
  int LoadThreads = std::max(0, Argument(argc, argv, "--load", 0));
  uint32_t ReceiveLimit =
      static_cast<uint32_t>(std::max(0, Argument(argc, argv, "--receive-limit", 0)));
  std::vector<int> Loads = {0};
  if (LoadThreads > 0) {
    Loads.push_back(LoadThreads);
  }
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
    std::printf("receive-limit %u\n", ReceiveLimit != 0 ? ReceiveLimit : 65536u);
    {
      FIRMWARE_PORT Port(Settings(Target, DiskTarget, false), ReceiveLimit);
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
          Sum.CpuSecondsPerCommand += R.CpuSecondsPerCommand / Rates.size();
          Sum.SystemSecondsPerCommand += R.SystemSecondsPerCommand / Rates.size();
          Sum.SwitchesPerCommand += R.SwitchesPerCommand / Rates.size();
          Sum.AllocationsPerCommand += R.AllocationsPerCommand / Rates.size();
        }
        return Sum;
      };
      COMMAND Ours = OursCommand(Disk, BlockSize);
      // The peer's session on the same LUN, logged in beside ours.
      std::unique_ptr<bench::LibiscsiPeer> Sync;
      if (!OursOnly) {
        try {
          Sync = std::make_unique<bench::LibiscsiPeer>(std::string(InitiatorName) + "-sync",
                                                       Target.Portal(), DiskTarget, 1);
        } catch (const std::runtime_error &Error) {
          Fail(Error.what());
        }
      }
      COMMAND Peer = Sync ? PeerCommand(*Sync, BlockSize) : COMMAND();
      // All reads first: the first read of each size checks the LUN's
      // pattern, which the writes overwrite.
      for (bool Write : {false, true}) {
        const char *Direction = Write ? "write" : "read";
        for (uint32_t Size : Measured) {
          for (int Load : Loads) {
            std::vector<RATE> A, B, C;
            LOAD Busy(Load);
            for (int Round = 0; Round < Rounds; Round++) {
              UINT64 Allocations = Port.Fw().Memory().AllocationCount();
              A.push_back(Sequential(Ours, Write, Size, BlockSize, Blocks, Seconds));
              A.back().AllocationsPerCommand =
                  static_cast<double>(Port.Fw().Memory().AllocationCount() - Allocations) /
                  A.back().Commands;
              if (!OursOnly) {
                B.push_back(Sequential(Peer, Write, Size, BlockSize, Blocks, Seconds));
                if (!Write) {
                  C.push_back(IscsiPerfRead(IscsiPerf, Target, Size, BlockSize, Seconds));
                }
              }
              if (Verbose) {
                std::fprintf(stderr,
                             "  %s %u load %d round %d: ours %.0f iops, %.2f us CPU and %.2f pool "
                             "allocations a command; peer %.0f iops, %.2f us CPU a command\n",
                             Direction, Size, Load, Round, A.back().Iops,
                             A.back().CpuSecondsPerCommand * 1e6, A.back().AllocationsPerCommand,
                             OursOnly ? 0.0 : B.back().Iops,
                             OursOnly ? 0.0 : B.back().CpuSecondsPerCommand * 1e6);
              }
            }
            bench::CPU_SPLIT Split =
                OursSplit(Port, PassThru, Ours, Write, Size, BlockSize, Blocks, Seconds);
            RATE Mine = Mean(A);
            std::printf("%s %u load %d ours %.2f", Direction, Size, Load, Mine.MegabytesPerSecond);
            if (!OursOnly) {
              RATE Theirs = Mean(B);
              std::printf(" peer %.2f ratio %.2f", Theirs.MegabytesPerSecond,
                          Mine.MegabytesPerSecond / Theirs.MegabytesPerSecond);
              if (!Write) {
                RATE Perf = Mean(C);
                std::printf(" iscsi-perf %.2f ratio %.2f", Perf.MegabytesPerSecond,
                            Mine.MegabytesPerSecond / Perf.MegabytesPerSecond);
              }
              std::printf(
                  " cpu-us/cmd ours %.2f (sys %.2f) peer %.2f (sys %.2f)"
                  " switches/cmd ours %.2f peer %.2f peer-user-us/cmd %.2f",
                  Mine.CpuSecondsPerCommand * 1e6, Mine.SystemSecondsPerCommand * 1e6,
                  Theirs.CpuSecondsPerCommand * 1e6, Theirs.SystemSecondsPerCommand * 1e6,
                  Mine.SwitchesPerCommand, Theirs.SwitchesPerCommand,
                  (Theirs.CpuSecondsPerCommand - Theirs.SystemSecondsPerCommand) * 1e6);
            } else {
              std::printf(" cpu-us/cmd ours %.2f (sys %.2f) switches/cmd ours %.2f",
                          Mine.CpuSecondsPerCommand * 1e6, Mine.SystemSecondsPerCommand * 1e6,
                          Mine.SwitchesPerCommand);
            }
            std::printf(
                " ours-split platform %.0f%% driver %.0f%% rest %.0f%% driver-us/cmd %.2f"
                " platform-calls/cmd %.1f allocs/cmd %.2f\n",
                100 * Split.PlatformSeconds / Split.TotalSeconds,
                100 * Split.DriverSeconds / Split.TotalSeconds,
                100 * Split.RestSeconds() / Split.TotalSeconds,
                1e6 * Split.DriverSeconds / Split.Commands,
                static_cast<double>(Split.PlatformCalls) / Split.Commands,
                Mine.AllocationsPerCommand);
            std::fflush(stdout);
          }
        }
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
