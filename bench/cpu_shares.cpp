#include "bench/cpu_shares.h"

#include <sys/resource.h>
#include <time.h>

#include <functional>
#include <vector>

namespace bench {

namespace {

int64_t ThreadClockNs() {
  timespec Now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Now);
  return static_cast<int64_t>(Now.tv_sec) * 1000000000 + Now.tv_nsec;
}

struct ACCOUNT {
  bool Running = false;
  int64_t StartNs = 0;
  int64_t PlatformNs = 0;
  int64_t PassThruNs = 0;
  uint64_t PlatformCalls = 0;
  uint64_t PassThruCalls = 0;
  // Depth of platform calls under way: a service the platform reaches
  // through the same table is counted once, in the outermost call.
  int PlatformDepth = 0;
  int64_t ClockNs = 0;  // one clock read, measured
};
ACCOUNT Account;

// Restores every wrapped member.
std::vector<std::function<void()>> Restore;

// Times a platform call: only the outermost one while accounting runs.
struct PLATFORM_SCOPE {
  bool Timed = Account.Running && Account.PlatformDepth == 0;
  int64_t In = Timed ? ThreadClockNs() : 0;
  PLATFORM_SCOPE() { Account.PlatformDepth++; }
  ~PLATFORM_SCOPE() {
    Account.PlatformDepth--;
    if (Timed) {
      Account.PlatformNs += ThreadClockNs() - In;
      Account.PlatformCalls++;
    }
  }
};

struct PASS_THRU_SCOPE {
  bool Timed = Account.Running;
  int64_t In = Timed ? ThreadClockNs() : 0;
  ~PASS_THRU_SCOPE() {
    if (Timed) {
      Account.PassThruNs += ThreadClockNs() - In;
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
  // What one read of the clock costs, so that the wrappers' own reads can be
  // taken off what they measured.
  constexpr int Reads = 100000;
  int64_t Start = ThreadClockNs();
  for (int Index = 0; Index < Reads; Index++) {
    (void)ThreadClockNs();
  }
  Account.ClockNs = (ThreadClockNs() - Start) / (Reads + 1);
}

void CpuSharesUnhook() {
  for (auto It = Restore.rbegin(); It != Restore.rend(); ++It) {
    (*It)();
  }
  Restore.clear();
}

void CpuSharesStart() {
  int64_t ClockNs = Account.ClockNs;
  Account = ACCOUNT{};
  Account.ClockNs = ClockNs;
  Account.StartNs = ThreadClockNs();
  Account.Running = true;
}

CPU_SPLIT CpuSharesStop() {
  int64_t Total = ThreadClockNs() - Account.StartNs;
  Account.Running = false;
  // Each wrapped call reads the clock twice: about one read falls inside
  // what it measured, one outside.
  int64_t Clock = Account.ClockNs;
  uint64_t Wrapped = Account.PlatformCalls + Account.PassThruCalls;
  int64_t Platform = Account.PlatformNs - static_cast<int64_t>(Account.PlatformCalls) * Clock;
  // Inside PassThru lie the platform calls with both their reads.
  int64_t PassThru = Account.PassThruNs - static_cast<int64_t>(Account.PassThruCalls) * Clock -
                     static_cast<int64_t>(Account.PlatformCalls) * 2 * Clock;
  CPU_SPLIT Split;
  Split.TotalSeconds = (Total - static_cast<int64_t>(Wrapped) * 2 * Clock) / 1e9;
  Split.PlatformSeconds = Platform / 1e9;
  Split.DriverSeconds = (PassThru - Platform) / 1e9;
  Split.PlatformCalls = Account.PlatformCalls;
  return Split;
}

double ThreadCpuSeconds() {
  rusage Usage;
  getrusage(RUSAGE_THREAD, &Usage);
  return Usage.ru_utime.tv_sec + Usage.ru_utime.tv_usec / 1e6 + Usage.ru_stime.tv_sec +
         Usage.ru_stime.tv_usec / 1e6;
}

}  // namespace bench
