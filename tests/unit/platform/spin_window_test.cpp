// The TCP4 pump's spin window, driven with made-up times: it follows how long
// answers take, closes once spinning has not paid (an answer that came only
// after a sleep, or a spin that lost its processor), opens now and then to
// try again, and lets waits that were no waits (a token that completed at
// once) change nothing.
#include "platform/net/spin_window.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using platform::SpinWindow;

constexpr uint64_t US = 1000;

// One wait: idle pumps of 2 us each, spinning, until the answer at Answer
// after the last activity; with Sleep, the pumps past the window sleep
// instead (and one of them takes the rest of the time); with a Gap, the
// thread is away that long between two pumps.
void Wait(SpinWindow &Spin, uint64_t Answer, uint64_t Gap = 0) {
  uint64_t Now = 0;
  bool GapTaken = false;
  while (Now + 2 * US < Answer) {
    bool Spinning = Now < Spin.Window();
    if (!Spinning) {
      Spin.Idle(Now, Answer, true);
      Now = Answer;
      break;
    }
    if (Gap != 0 && !GapTaken && Now > 0) {
      Now += Gap;
      GapTaken = true;
    }
    Spin.Idle(Now, Now + 2 * US, false);
    Now += 2 * US;
  }
  Spin.Moved(Answer);
}

TEST(SpinWindow, FollowsTheAnswersAndClosesWhenSpinningDoesNotPay) {
  SpinWindow Spin;
  EXPECT_EQ(Spin.Window(), SpinWindow::MAX_NS / 2 + SpinWindow::MAX_NS / 4) << "a first guess";

  // Quick answers: the window shrinks to about one and a half of them.
  for (int Round = 0; Round < 40; Round++) {
    Wait(Spin, 60 * US);
  }
  EXPECT_GE(Spin.Window(), 60 * US);
  EXPECT_LE(Spin.Window(), 100 * US);

  // Tokens that complete at once are no waits: nothing changes.
  uint64_t Before = Spin.Window();
  for (int Round = 0; Round < 10; Round++) {
    Spin.Moved(1 * US);
  }
  EXPECT_EQ(Spin.Window(), Before);

  // Answers that come after the window, past a sleep: after two the window
  // closes, and the pump sleeps at once.
  Wait(Spin, 2000 * US);
  EXPECT_NE(Spin.Window(), 0u) << "one slow answer is not yet a pattern";
  Wait(Spin, 2000 * US);
  EXPECT_EQ(Spin.Window(), 0u);

  // Closed, it opens on every PROBE_EVERY-th wait; a probe that pays opens it.
  uint32_t Closed = 0;
  while (Spin.Window() == 0) {
    Wait(Spin, 2000 * US);
    Closed++;
    ASSERT_LE(Closed, SpinWindow::PROBE_EVERY);
  }
  EXPECT_EQ(Spin.Window(), SpinWindow::MAX_NS) << "the slow answers capped it";
  Wait(Spin, 100 * US);
  EXPECT_NE(Spin.Window(), 0u);
  Wait(Spin, 100 * US);
  EXPECT_NE(Spin.Window(), 0u);
}

TEST(SpinWindow, ASpinThatLosesItsProcessorHasNotPaid) {
  SpinWindow Spin;
  for (int Round = 0; Round < 10; Round++) {
    Wait(Spin, 100 * US);
  }
  ASSERT_NE(Spin.Window(), 0u);
  // The answer comes within the window, but the thread was away meanwhile.
  Wait(Spin, 100 * US, SpinWindow::PREEMPTED_NS + 10 * US);
  Wait(Spin, 100 * US, SpinWindow::PREEMPTED_NS + 10 * US);
  EXPECT_EQ(Spin.Window(), 0u);
}

}  // namespace
