#include "platform/net/spin_window.h"

#include <algorithm>

namespace platform {

uint64_t SpinWindow::Window() const {
  if (Unpaid_ >= UNPAID_LIMIT && Waits_ % PROBE_EVERY != 0) {
    return 0;
  }
  // About as long as answers take, with a margin for the slower half.
  return std::min(MAX_NS, AnswerNs_ + AnswerNs_ / 2);
}

void SpinWindow::Idle(uint64_t Start, uint64_t End, bool Slept) {
  if (Slept) {
    Slept_ = true;
  } else if (End - Start > PREEMPTED_NS || (IdlePumps_ != 0 && Start - LastEnd_ > PREEMPTED_NS)) {
    Preempted_ = true;
  }
  IdlePumps_++;
  LastEnd_ = End;
}

void SpinWindow::Moved(uint64_t Elapsed) {
  // A token that completed at once was no wait.
  if (IdlePumps_ != 0) {
    Waits_++;
    AnswerNs_ = (3 * AnswerNs_ + std::min(Elapsed, 4 * MAX_NS)) / 4;
    Unpaid_ = (Slept_ || Preempted_) ? Unpaid_ + 1 : 0;
  }
  IdlePumps_ = 0;
  Slept_ = false;
  Preempted_ = false;
}

}  // namespace platform
