// Random bytes: from the platform's RNG when it has one that answers, from the
// clock otherwise.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drivers/brannock/config_data.h"
#include "support/image_frame.h"
#include "tests/unit/brannock/fake_rng.h"
#include "tests/unit/support/fake_pool.h"

namespace {

// A clock whose nanoseconds move by Step at every reading.
struct FAKE_CLOCK {
  EFI_TIME Time = {2024, 5, 17, 13, 45, 30, 0, 0, 0, 0, 0};
  UINT32 Step = 0;
  int Readings = 0;
};
// FakeGetTime is called through a bare function pointer with no context argument, so it reaches
// the running test's clock here; the fixture sets and clears it.
FAKE_CLOCK *gClock;

EFI_STATUS EFIAPI FakeGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  gClock->Readings++;
  *Time = gClock->Time;
  // Advancing after the copy means the first reading still returns the starting nanoseconds, which
  // the expected values count from.
  gClock->Time.Nanosecond += gClock->Step;
  return EFI_SUCCESS;
}

// The clock generator, written out from its definition.
UINT8 ClockByte(const EFI_TIME &T) {
  // With the fixture's time, 13:45:30 on day 17 packs to 0xF2112D1E (the hour is inverted), the
  // year contributes 0x0003F400, and at nanosecond 0 the seed is 0xF212D91E.
  UINT32 Seed = T.Nanosecond ^ ((UINT32)T.Year << 7) ^
                (((~(UINT32)T.Hour) << 24) | ((UINT32)T.Day << 16) | ((UINT32)T.Minute << 8) |
                 (UINT32)T.Second);
  UINT32 X = Seed * 1103515245u + 12345u;
  // The modulus is 2^32 - 1, so it alters only X = 0xFFFFFFFF, which yields 0 instead of 0xFF.
  return (UINT8)(X % 4294967295u);
}

class RandomFillTest : public ::testing::Test {
 protected:
  RandomFillTest() {
    Runtime.GetTime = FakeGetTime;
    gRT = &Runtime;
    gClock = &Clock;
  }
  ~RandomFillTest() override {
    gRT = nullptr;
    gClock = nullptr;
  }

  FakePool Fake;
  // Built from Fake, so it must stay declared after it.
  FakeRng Rng{Fake};
  EFI_RUNTIME_SERVICES Runtime{};
  FAKE_CLOCK Clock;
};

TEST_F(RandomFillTest, BytesComeFromTheRngWhenThereIsOne) {
  UINT8 Bytes[16];
  RandomFill(Bytes, sizeof(Bytes));
  for (int Index = 0; Index < 16; Index++) {
    EXPECT_EQ(Bytes[Index], 0xA0 + Index) << Index;
  }
  EXPECT_EQ(Rng.Requests, std::vector<UINTN>{16}) << "one request for all the bytes";
  EXPECT_FALSE(Rng.AlgorithmNamed) << "the platform's default algorithm";
  EXPECT_EQ(Clock.Readings, 0);
}

TEST_F(RandomFillTest, WithoutAnRngEveryByteTakesAFreshClockSeed) {
  Rng.Installed = false;
  Clock.Step = 7919;
  UINT8 Bytes[16];
  RandomFill(Bytes, sizeof(Bytes));
  EXPECT_EQ(Clock.Readings, 16);
  EFI_TIME T = {2024, 5, 17, 13, 45, 30, 0, 0, 0, 0, 0};
  for (int Index = 0; Index < 16; Index++) {
    EXPECT_EQ(Bytes[Index], ClockByte(T)) << Index;
    // Follows the fake clock in step: byte 2, for example, is seeded at nanosecond 15838.
    T.Nanosecond += 7919;
  }
}

// Why the clock is only the fallback: a clock without sub-second resolution
// gives sixteen equal bytes.
TEST_F(RandomFillTest, ACoarseClockRepeatsItself) {
  Rng.Installed = false;
  UINT8 Bytes[16];
  RandomFill(Bytes, sizeof(Bytes));
  for (UINT8 Byte : Bytes) {
    EXPECT_EQ(Byte, Bytes[0]);
  }
}

TEST_F(RandomFillTest, AnRngThatFailsFallsBackToTheClock) {
  for (EFI_STATUS Failure : {EFI_NOT_READY, EFI_UNSUPPORTED, EFI_DEVICE_ERROR}) {
    Rng.Status = Failure;
    // One clock serves all three failures, so the count starts again; with Step at 0 its time does
    // not move, and Clock.Time is still what seeded the first byte.
    Clock.Readings = 0;
    UINT8 Bytes[4];
    RandomFill(Bytes, sizeof(Bytes));
    EXPECT_EQ(Clock.Readings, 4);
    EXPECT_EQ(Bytes[0], ClockByte(Clock.Time));
  }
}

TEST_F(RandomFillTest, NothingAskedNothingTaken) {
  UINT8 Byte = 0x55;
  RandomFill(&Byte, 0);
  EXPECT_EQ(Byte, 0x55);
  EXPECT_TRUE(Rng.Requests.empty());
  EXPECT_EQ(Clock.Readings, 0);
}

}  // namespace
