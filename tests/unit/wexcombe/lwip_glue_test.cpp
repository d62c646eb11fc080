// lwIP's memory on the firmware's pool: within the stack's limit, every byte given
// back on free, zeroed blocks zero, a count that overflows refused, and the core's
// own timers taken back on shutdown.
#include <gtest/gtest.h>

#include <vector>

#include "drivers/wexcombe/stack.h"
#include "tests/unit/support/fake_pool.h"

extern "C" {
void *WexcombeMemAllocate(size_t Size);
void *WexcombeMemAllocateZero(size_t Count, size_t Size);
void WexcombeMemFree(void *Buffer);
}

namespace {

// Blocks of 256 KiB are taken until the limit refuses one, then one is returned and taken again
// before all are freed.
TEST(LwipGlue, MemoryStaysWithinTheLimitAndComesBackWhole) {
  FakePool Pool;
  constexpr size_t Block = 256 * 1024;
  std::vector<void *> Blocks;
  // The loop ends at the first null. The assert inside ends the test if the limit never refuses a
  // block.
  while (void *Buffer = WexcombeMemAllocate(Block)) {
    Blocks.push_back(Buffer);
    ASSERT_LE(Blocks.size(), STACK_MEMORY_LIMIT / Block);
  }
  EXPECT_EQ(Blocks.size(), STACK_MEMORY_LIMIT / Block);
  // The count holds exactly the bytes asked for, with nothing added per block.
  EXPECT_EQ(StackMemoryInUse(), Blocks.size() * Block);
  EXPECT_EQ(WexcombeMemAllocate(STACK_MEMORY_LIMIT + 1), nullptr);

  WexcombeMemFree(Blocks.back());
  Blocks.pop_back();
  void *Again = WexcombeMemAllocate(Block);
  EXPECT_NE(Again, nullptr) << "a freed block's bytes count again";
  Blocks.push_back(Again);
  for (void *Buffer : Blocks) {
    WexcombeMemFree(Buffer);
  }
  // Freeing null must be accepted and leave the count at zero.
  WexcombeMemFree(nullptr);
  EXPECT_EQ(StackMemoryInUse(), 0u);
  EXPECT_TRUE(Pool.Live.empty());
}

TEST(LwipGlue, ZeroedBlocksAreZeroAndOverflowingCountsAreRefused) {
  FakePool Pool;
  struct CASE {
    size_t Count, Size;
    bool Given;
  } Cases[] = {
      {3, 40, true},
      {0, 40, true},
      {SIZE_MAX / 2, 4, false},
      {STACK_MEMORY_LIMIT / 8 + 1, 8, false},
  };
  // Zero times 40 must still give a block, though it has no bytes to check. SIZE_MAX / 2 times 4
  // wraps in size_t; the last case passes the limit without wrapping.
  for (const CASE &Case : Cases) {
    auto *Buffer = static_cast<unsigned char *>(WexcombeMemAllocateZero(Case.Count, Case.Size));
    EXPECT_EQ(Buffer != nullptr, Case.Given) << Case.Count << " x " << Case.Size;
    for (size_t Index = 0; Buffer != nullptr && Index < Case.Count * Case.Size; Index++) {
      ASSERT_EQ(Buffer[Index], 0) << "byte " << Index;
    }
    // The refused cases come here with null.
    WexcombeMemFree(Buffer);
  }
  // Now the pool itself refuses, far below the stack's limit, so the count must not have grown.
  Pool.FailAfter = 0;
  EXPECT_EQ(WexcombeMemAllocate(16), nullptr);
  EXPECT_EQ(StackMemoryInUse(), 0u) << "a refused block counts for nothing";
  EXPECT_TRUE(Pool.Live.empty());
}

// Init has to leave something in the pool, or the empty pool after shutdown would prove nothing.
TEST(LwipGlue, ShuttingTheCoreDownGivesBackItsTimers) {
  FakePool Pool;
  StackCoreInit();
  EXPECT_FALSE(Pool.Live.empty()) << "lwIP schedules its cyclic timers";
  StackCoreShutdown();
  EXPECT_EQ(StackMemoryInUse(), 0u);
  EXPECT_TRUE(Pool.Live.empty());
}

}  // namespace
