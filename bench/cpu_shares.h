// Where the benchmark thread's CPU time goes while Brannock runs commands,
// measured rather than guessed: the calls the driver makes into the host
// platform (the TCP4 child of its session and the boot services) and the
// driver's PassThru are wrapped in place, each wrapper reading the wall clock
// on the way in and out (a read costs tens of nanoseconds; the thread's CPU
// clock would cost a system call each, more than many of the calls measured).
// The thread only ever waits inside the platform's services, so PassThru's
// wall time outside them is the driver's own CPU time, the time outside
// PassThru is the benchmark's SCSI layer and loop, and the platform has the
// rest of the round's CPU time (getrusage).
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/protocol/ext_scsi_pass_thru.h"
#include "uefi/protocol/tcp4.h"
#include "uefi/uefi.h"

namespace bench {

struct CPU_SPLIT {
  double WallSeconds = 0;
  double TotalSeconds = 0;     // the thread's CPU time over the round
  double PlatformSeconds = 0;  // inside the platform's services, called from the driver
  double DriverSeconds = 0;    // inside PassThru, outside the platform's services
  uint64_t PlatformCalls = 0;
  uint64_t Commands = 0;  // set by the caller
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

// The thread's CPU time, user and system (getrusage), in seconds; and the
// system part alone (the kernel's, in the socket calls).
double ThreadCpuSeconds();
double ThreadSystemSeconds();

}  // namespace bench
