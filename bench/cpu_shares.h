// Where the benchmark thread's CPU time goes while Brannock runs commands,
// measured rather than guessed: the calls the driver makes into the host
// platform (the TCP4 child of its session and the boot services) and the
// driver's PassThru are wrapped in place, each wrapper reading the thread's
// CPU clock on the way in and out. What PassThru spends outside the
// platform's calls is the driver's own; what the round spends outside
// PassThru is the benchmark's SCSI layer and loop. The cost of the clock
// reads themselves is measured once and taken off.
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/protocol/ext_scsi_pass_thru.h"
#include "uefi/protocol/tcp4.h"
#include "uefi/uefi.h"

namespace bench {

struct CPU_SPLIT {
  double TotalSeconds = 0;     // the thread's CPU time over the round
  double PlatformSeconds = 0;  // inside the platform's services, called from the driver
  double DriverSeconds = 0;    // inside PassThru, outside the platform's services
  uint64_t PlatformCalls = 0;
  double RestSeconds() const { return TotalSeconds - PlatformSeconds - DriverSeconds; }
};

// Wraps the members of the tables the data path calls: the boot services,
// the TCP4 children's (copies of one table, so that one original serves them
// all) and the pass-thru. Undone by CpuSharesUnhook, which must come before
// the tables go away.
void CpuSharesHook(EFI_BOOT_SERVICES *BootServices, const std::vector<EFI_TCP4_PROTOCOL *> &Tcp4,
                   EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru);
void CpuSharesUnhook();

// Accounting between Start and Stop.
void CpuSharesStart();
CPU_SPLIT CpuSharesStop();

// The thread's CPU time, user and system (getrusage), in seconds.
double ThreadCpuSeconds();

}  // namespace bench
