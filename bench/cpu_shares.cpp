#include "bench/cpu_shares.h"

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <vector>

namespace bench {

namespace {

// The wall clock: cheap to read (no system call), unlike the thread's CPU
// clock, which would cost more than many of the calls it measured.
int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct ACCOUNT {
  bool Running = false;
  int64_t StartNs = 0;
  double StartCpu = 0;
  int64_t PlatformNs = 0;  // wall time inside the platform's services
  int64_t PassThruNs = 0;  // wall time inside PassThru
  uint64_t PlatformCalls = 0;
  uint64_t PassThruCalls = 0;
  // Depth of platform calls under way: a service the platform reaches
  // through the same table is counted once, in the outermost call.
  int PlatformDepth = 0;
};
ACCOUNT Account;

// Restores every wrapped member.
std::vector<std::function<void()>> Restore;

// Times a platform call: only the outermost one while accounting runs.
struct PLATFORM_SCOPE {
  bool Timed = Account.Running && Account.PlatformDepth == 0;
  int64_t In = Timed ? WallNs() : 0;
  PLATFORM_SCOPE() { Account.PlatformDepth++; }
  ~PLATFORM_SCOPE() {
    Account.PlatformDepth--;
    if (Timed) {
      Account.PlatformNs += WallNs() - In;
      Account.PlatformCalls++;
    }
  }
};

struct PASS_THRU_SCOPE {
  bool Timed = Account.Running;
  int64_t In = Timed ? WallNs() : 0;
  ~PASS_THRU_SCOPE() {
    if (Timed) {
      Account.PassThruNs += WallNs() - In;
      Account.PassThruCalls++;
    }
  }
};

// One wrapper per member: Slot holds the member's original value.
template <typename SCOPE, typename F, F *Slot>
struct WRAPPED;
template <typename SCOPE, typename R, typename... A, R (**Slot)(A...)>
struct WRAPPED<SCOPE, R (*)(A...), Slot> {
  static R Call(A... Arguments) {
    SCOPE Scope;
    return (*Slot)(Arguments...);
  }
};
template <typename F, F *Slot>
using PLATFORM_CALL = WRAPPED<PLATFORM_SCOPE, F, Slot>;
template <typename F, F *Slot>
using DRIVER_CALL = WRAPPED<PASS_THRU_SCOPE, F, Slot>;

template <template <typename F, F *> class WRAPPER, typename F, F *Slot>
void Wrap(F *Member) {
  if (*Member == WRAPPER<F, Slot>::Call) {
    return;
  }
  *Slot = *Member;
  *Member = WRAPPER<F, Slot>::Call;
  Restore.push_back([Member] { *Member = *Slot; });
}

// Storage for the originals, one per member.
#define BENCH_SLOT(Type, Member) decltype(Type::Member) Original##Type##Member
BENCH_SLOT(EFI_BOOT_SERVICES, RaiseTPL);
BENCH_SLOT(EFI_BOOT_SERVICES, RestoreTPL);
BENCH_SLOT(EFI_BOOT_SERVICES, AllocatePool);
BENCH_SLOT(EFI_BOOT_SERVICES, FreePool);
BENCH_SLOT(EFI_BOOT_SERVICES, CreateEvent);
BENCH_SLOT(EFI_BOOT_SERVICES, SetTimer);
BENCH_SLOT(EFI_BOOT_SERVICES, SignalEvent);
BENCH_SLOT(EFI_BOOT_SERVICES, CloseEvent);
BENCH_SLOT(EFI_BOOT_SERVICES, CheckEvent);
BENCH_SLOT(EFI_TCP4_PROTOCOL, Transmit);
BENCH_SLOT(EFI_TCP4_PROTOCOL, Receive);
BENCH_SLOT(EFI_TCP4_PROTOCOL, Poll);
BENCH_SLOT(EFI_TCP4_PROTOCOL, Cancel);
BENCH_SLOT(EFI_TCP4_PROTOCOL, Close);
BENCH_SLOT(EFI_EXT_SCSI_PASS_THRU_PROTOCOL, PassThru);
#undef BENCH_SLOT

#define BENCH_WRAP(Wrapper, Table, Type, Member) \
  Wrap<Wrapper, decltype(Type::Member), &Original##Type##Member>(&(Table)->Member)

}  // namespace

void CpuSharesHook(EFI_BOOT_SERVICES *Bs, const std::vector<EFI_TCP4_PROTOCOL *> &Tcp4s,
                   EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru) {
  BENCH_WRAP(PLATFORM_CALL, Bs, EFI_BOOT_SERVICES, RaiseTPL);
  BENCH_WRAP(PLATFORM_CALL, Bs, EFI_BOOT_SERVICES, RestoreTPL);
  BENCH_WRAP(PLATFORM_CALL, Bs, EFI_BOOT_SERVICES, AllocatePool);
  BENCH_WRAP(PLATFORM_CALL, Bs, EFI_BOOT_SERVICES, FreePool);
  BENCH_WRAP(PLATFORM_CALL, Bs, EFI_BOOT_SERVICES, CreateEvent);
  BENCH_WRAP(PLATFORM_CALL, Bs, EFI_BOOT_SERVICES, SetTimer);
  BENCH_WRAP(PLATFORM_CALL, Bs, EFI_BOOT_SERVICES, SignalEvent);
  BENCH_WRAP(PLATFORM_CALL, Bs, EFI_BOOT_SERVICES, CloseEvent);
  BENCH_WRAP(PLATFORM_CALL, Bs, EFI_BOOT_SERVICES, CheckEvent);
  for (EFI_TCP4_PROTOCOL *Tcp4 : Tcp4s) {
    BENCH_WRAP(PLATFORM_CALL, Tcp4, EFI_TCP4_PROTOCOL, Transmit);
    BENCH_WRAP(PLATFORM_CALL, Tcp4, EFI_TCP4_PROTOCOL, Receive);
    BENCH_WRAP(PLATFORM_CALL, Tcp4, EFI_TCP4_PROTOCOL, Poll);
    BENCH_WRAP(PLATFORM_CALL, Tcp4, EFI_TCP4_PROTOCOL, Cancel);
    BENCH_WRAP(PLATFORM_CALL, Tcp4, EFI_TCP4_PROTOCOL, Close);
  }
  BENCH_WRAP(DRIVER_CALL, PassThru, EFI_EXT_SCSI_PASS_THRU_PROTOCOL, PassThru);
}

void CpuSharesUnhook() {
  for (auto It = Restore.rbegin(); It != Restore.rend(); ++It) {
    (*It)();
  }
  Restore.clear();
}

void CpuSharesStart() {
  Account = ACCOUNT{};
  Account.StartCpu = ThreadCpuSeconds();
  Account.StartNs = WallNs();
  Account.Running = true;
}

CPU_SPLIT CpuSharesStop() {
  Account.Running = false;
  double Wall = (WallNs() - Account.StartNs) / 1e9;
  CPU_SPLIT Split;
  Split.TotalSeconds = ThreadCpuSeconds() - Account.StartCpu;
  Split.WallSeconds = Wall;
  Split.PlatformCalls = Account.PlatformCalls;
  // The thread waits (sleeps in the kernel for the target's answer) only
  // inside the platform's services; elsewhere its wall time is CPU time. So
  // the driver's share is its wall time inside PassThru less the platform's
  // calls there, the rest is the time outside PassThru, and the platform has
  // what remains of the CPU time.
  Split.DriverSeconds = (Account.PassThruNs - Account.PlatformNs) / 1e9;
  double Rest = Wall - Account.PassThruNs / 1e9;
  Split.PlatformSeconds = Split.TotalSeconds - Split.DriverSeconds - Rest;
  return Split;
}

namespace {

double Seconds(const timeval &Time) {
  return Time.tv_sec + Time.tv_usec / 1e6;
}

rusage ThreadUsage() {
  rusage Usage;
  getrusage(RUSAGE_THREAD, &Usage);
  return Usage;
}

}  // namespace

double ThreadCpuSeconds() {
  rusage Usage = ThreadUsage();
  return Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime);
}

double ThreadSystemSeconds() {
  return Seconds(ThreadUsage().ru_stime);
}

}  // namespace bench
