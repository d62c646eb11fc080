// The allocation-failure sweep of the fault tests: one operation run again and
// again with the Nth allocation of an image failing, N = 1, 2, ... until a run
// sees no injected failure, so that every allocation it makes fails once.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/firmware.h"

namespace fault_test {

// Act runs with the Nth allocation of Image failing; Check(Status, Injected)
// follows each run and Reset() prepares the next one. The sweep ends at the run
// without an injected failure (or at a fatal failure) and must have failed more
// than AtLeast allocations before it to mean anything.
template <class ACT, class CHECK, class RESET>
void SweepAllocations(platform::Firmware &Fw, EFI_HANDLE Image, UINT64 AtLeast, ACT Act,
                      CHECK Check, RESET Reset) {
  UINT64 Failing = 1;
  for (;; Failing++) {
    SCOPED_TRACE("allocation " + std::to_string(Failing) + " failed");
    Fw.Memory().FailAllocation(Failing, Image);
    EFI_STATUS Status = Act();
    bool Injected = Fw.Memory().FailureInjected();
    Fw.Memory().CancelFailure();
    Check(Status, Injected);
    if (!Injected || ::testing::Test::HasFatalFailure()) {
      break;
    }
    Reset();
  }
  EXPECT_GT(Failing, AtLeast) << "the sweep saw too few allocations to mean anything";
}

// The sweep of an operation that leaves nothing to reset between runs.
template <class ACT, class CHECK>
void SweepAllocations(platform::Firmware &Fw, EFI_HANDLE Image, UINT64 AtLeast, ACT Act,
                      CHECK Check) {
  SweepAllocations(Fw, Image, AtLeast, Act, Check, [] {});
}

}  // namespace fault_test
