// How long the TCP4 pump keeps trying its sockets without sleeping after a
// connection last moved. Spinning saves the sleep in poll() and the wake-up
// that an answer costs when it comes within the spin; when it does not come,
// or the spinning thread loses its processor to other work, the spin is
// wasted and the sleep is paid anyway. So the window follows how long answers
// have recently taken, and closes (sleep at once) while spinning has not
// paid, opening now and then to see whether it would pay again. Times are the
// host's monotonic nanoseconds; nothing here reads a clock, so the policy is
// tested with made-up times.
#pragma once

#include <cstdint>

namespace platform {

class SpinWindow {
 public:
  // The longest spin: past it, sleeping costs less than the processor time
  // spent.
  static constexpr uint64_t MAX_NS = 500'000;
  // A pump that spins returns within microseconds; a gap this long between
  // two, or one pump this long, means the thread lost its processor.
  static constexpr uint64_t PREEMPTED_NS = 50'000;
  // Waits in a row whose spin did not pay before the window closes, and how
  // often a closed window opens again to try.
  static constexpr uint32_t UNPAID_LIMIT = 2;
  static constexpr uint32_t PROBE_EVERY = 16;

  // How long after the last activity pumps still spin.
  uint64_t Window() const;

  // One pump of a wait that found nothing, from Start to End; Spun: it did
  // not sleep for the sockets, Slept: it did.
  void Idle(uint64_t Start, uint64_t End, bool Slept);

  // The connection moved, Elapsed after its last activity: the end of a wait.
  void Moved(uint64_t Elapsed);

 private:
  uint64_t AnswerNs_ = MAX_NS / 2;  // recent answer time, a running mean
  uint32_t Unpaid_ = 0;
  uint32_t Waits_ = 0;
  // The wait under way.
  uint32_t IdlePumps_ = 0;
  bool Slept_ = false;
  bool Preempted_ = false;
  uint64_t LastEnd_ = 0;
};

}  // namespace platform
