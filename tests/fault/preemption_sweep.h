// The preemption sweep of the fault tests: one operation run again and again with
// the Nth call into the platform preempted, N = 1, 2, ... until a run makes fewer
// calls than that. A preempted call returns only after the clock has run past every
// timer armed then (what the network had due by then delivered with them), so that
// every notification that can run during the operation runs at every point it could.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/firmware.h"

namespace fault_test {

// Act runs with the Nth call preempted; Check(Status, Preempted) follows each run
// and Reset() prepares the next one. The sweep ends at the run that was not
// preempted (or at a fatal failure) and must have preempted more than AtLeast
// calls before it to mean anything. Also, when given, happens at the preempted
// call before the timers run (the cable pulled there).
template <class ACT, class CHECK, class RESET>
void SweepPreemptions(platform::Firmware &Fw, UINT64 AtLeast, ACT Act, CHECK Check, RESET Reset,
                      const std::function<void()> &Also = {}) {
  UINT64 Call = 1;
  for (;; Call++) {
    SCOPED_TRACE("call " + std::to_string(Call) + " preempted");
    Fw.Clock().PreemptAtCall(Call, Also);
    EFI_STATUS Status = Act();
    bool Preempted = Fw.Clock().Preempted();
    Fw.Clock().CancelPreemption();
    Check(Status, Preempted);
    if (!Preempted || ::testing::Test::HasFatalFailure()) {
      break;
    }
    Reset();
  }
  EXPECT_GT(Call, AtLeast) << "the sweep saw too few calls to mean anything";
}

}  // namespace fault_test
