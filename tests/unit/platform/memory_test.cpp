// Memory: pool accounting and the leak report, bad frees, tail guards and the quarantine,
// the failure injector, pages and the memory map.
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/platform/platform_test.h"

namespace {

using MemoryTest = PlatformTest;

// Follows two blocks of different types from allocation to free: while held, both show up in the
// live list and in the leak report, and freeing them empties both.
TEST_F(MemoryTest, PoolIsChargedAndReportedUntilFreed) {
  void *A = nullptr, *B = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Bs->AllocatePool(EfiBootServicesData, 100, &A));
  ASSERT_STATUS(EFI_SUCCESS, Bs->AllocatePool(EfiRuntimeServicesData, 7, &B));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(A) % 8, 0u);
  // Only the first byte is sampled, so the fill must not begin with a zero byte.
  EXPECT_NE(static_cast<UINT8 *>(A)[0], 0) << "fresh pool is filled, not zeroed";
  auto Live = Fw.Memory().LiveAllocations(nullptr);
  // The indexed checks below need exactly two entries, in the order the blocks were allocated: A
  // with 100 bytes, then B with 7.
  ASSERT_EQ(Live.size(), 2u);
  EXPECT_EQ(Live[0].Address, A);
  EXPECT_EQ(Live[0].Size, 100u);
  EXPECT_EQ(Live[0].Owner, "platform/test");
  EXPECT_EQ(Live[1].Type, EfiRuntimeServicesData);
  std::string Report = Fw.Memory().LeakReport();
  EXPECT_NE(Report.find("100 bytes pool EfiBootServicesData by platform/test"), std::string::npos)
      << Report;
  EXPECT_NE(Report.find("7 bytes pool EfiRuntimeServicesData"), std::string::npos) << Report;
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(A));
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(B));
  EXPECT_TRUE(Fw.Memory().LiveAllocations().empty());
  EXPECT_EQ(Fw.Memory().LeakReport(), "");
}

TEST_F(MemoryTest, BadFreesAreRefusedAndRecorded) {
  void *A = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Bs->AllocatePool(EfiBootServicesData, 16, &A));
  int Stack;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->FreePool(&Stack));
  // A + 8 is still aligned to 8 and lies inside a live block, so it has to be refused for not
  // being the start of an allocation. The refusal must leave A intact, as the next free succeeds.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->FreePool(static_cast<UINT8 *>(A) + 8));
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(A));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->FreePool(A)) << "a second free";
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->FreePool(nullptr));
  // Four frees were refused but three faults are expected, so one of the refusals goes unrecorded.
  EXPECT_EQ(Fw.Faults().size(), 3u);
  Fw.ClearFaults();

  // Writing in front of the buffer is found when it is freed.
  ASSERT_STATUS(EFI_SUCCESS, Bs->AllocatePool(EfiBootServicesData, 16, &A));
  // Clears the bytes from A - 32 to A - 25, which belong to the firmware's own data in front of
  // the buffer. The offset depends on that layout. FreePool still succeeds, and the damage shows
  // only in the fault list.
  std::memset(static_cast<UINT8 *>(A) - 32, 0, 8);
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(A));
  ASSERT_EQ(Fw.Faults().size(), 1u);
  EXPECT_NE(Fw.Faults()[0].find("overwritten"), std::string::npos);
  Fw.ClearFaults();
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The checks are nested because a preprocessor without __has_feature cannot parse the call, even
// behind a defined() in the same condition.
#define UNDER_ASAN 1
#endif
#endif

// A write past the end lands in the block's tail guard, found when the block is freed
// (and at once under AddressSanitizer).
TEST_F(MemoryTest, WritingPastTheEndIsFoundAtFreePool) {
  // Sizes 1 and 5 are not multiples of 8, so the guard has to start right after the requested
  // bytes and not after a rounded size.
  for (UINTN Size : {1u, 5u, 16u, 100u}) {
    SCOPED_TRACE(Size);
    void *A = nullptr;
    ASSERT_STATUS(EFI_SUCCESS, Bs->AllocatePool(EfiBootServicesData, Size, &A));
    // Volatile keeps the compiler from dropping a store that nothing reads back.
    auto *Bytes = static_cast<volatile UINT8 *>(A);
#ifdef UNDER_ASAN
    // The death test makes the write in a child process, so the block here stays undamaged and can
    // be freed normally.
    EXPECT_DEATH(Bytes[Size] = 0, "use-after-poison");
    EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(A));
#else
    // For size 1 this writes offset 4, still within the first 8 bytes; for size 5 it writes offset
    // 8.
    Bytes[Size + 3] = 0;
    EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(A));
    ASSERT_EQ(Fw.Faults().size(), 1u);
    EXPECT_NE(Fw.Faults()[0].find("written past the end of its " + std::to_string(Size) +
                                  " bytes (allocated by platform/test"),
              std::string::npos)
        << Fw.Faults()[0];
    Fw.ClearFaults();
#endif
  }
}

// Freed pool waits before it is handed out again; a write into it is found when it
// leaves the quarantine (and at once under AddressSanitizer).
TEST_F(MemoryTest, WritingIntoFreedPoolIsFound) {
  void *A = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Bs->AllocatePool(EfiBootServicesData, 40, &A));
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(A));
  auto *Bytes = static_cast<volatile UINT8 *>(A);
#ifdef UNDER_ASAN
  EXPECT_DEATH(Bytes[8] = 0, "use-after-poison");
#else
  Bytes[8] = 0;
  std::vector<void *> Later;
  // Each turn frees another block of the same size, pushing A towards the end of its quarantine,
  // where the write is noticed. The loop stops at the first fault; the limit of 1000 makes the
  // assertion below fail if none comes.
  for (int I = 0; I < 1000 && Fw.Faults().empty(); ++I) {
    void *B = nullptr;
    ASSERT_STATUS(EFI_SUCCESS, Bs->AllocatePool(EfiBootServicesData, 40, &B));
    EXPECT_NE(B, A) << "handed out again while in quarantine";
    EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(B));
  }
  ASSERT_EQ(Fw.Faults().size(), 1u);
  // The message names A as allocation #1, so a counted allocation made before it would change the
  // text. Offset 8 is the byte written above.
  EXPECT_NE(Fw.Faults()[0].find("pool of 40 bytes (allocated by platform/test, allocation #1) "
                                "was written at offset 8 after FreePool"),
            std::string::npos)
      << Fw.Faults()[0];
  Fw.ClearFaults();
#endif
}

// UEFI promises pool aligned to 8; a firmware that gives no more shows a driver that
// counts on 16.
TEST(PoolAlignmentTest, TheEightByteModeNeverAlignsToSixteen) {
  for (bool EightOnly : {false, true}) {
    SCOPED_TRACE(EightOnly ? "8 only" : "usual");
    platform::FirmwareOptions Options;
    Options.PoolAlignedTo8Only = EightOnly;
    platform::Firmware Fw(Options);
    std::vector<void *> Blocks;
    for (UINTN Size : {1u, 8u, 24u, 4096u}) {
      void *A = nullptr;
      ASSERT_STATUS(EFI_SUCCESS, Fw.BootServices()->AllocatePool(EfiBootServicesData, Size, &A));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(A) % 8, 0u);
      if (EightOnly) {
        // A remainder of 8 means a multiple of 8 that is never one of 16, such as an address
        // ending in 0x08 or 0x18. The usual mode may align further, so only 8 is checked there.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(A) % 16, 8u);
      }
      std::memset(A, 0, Size);
      // Blocks are held until all sizes are done, so no size can pass by reusing an earlier
      // block's address.
      Blocks.push_back(A);
    }
    for (void *A : Blocks) {
      EXPECT_STATUS(EFI_SUCCESS, Fw.BootServices()->FreePool(A));
    }
    // Overruns are found at free, so this check has to follow the frees. It shows that each block
    // could be filled to its full size.
    EXPECT_TRUE(Fw.Faults().empty());
  }
}

TEST_F(MemoryTest, InvalidTypesAndArguments) {
  void *A = nullptr;
  for (auto Type : {EfiConventionalMemory, EfiPersistentMemory, EfiMaxMemoryType,
                    static_cast<EFI_MEMORY_TYPE>(0x6FFFFFFF)}) {
    SCOPED_TRACE(platform::ToString(Type));
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->AllocatePool(Type, 8, &A));
  }
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->AllocatePool(EfiBootServicesData, 8, nullptr));
  // Types with the top bit set are left to OS loaders by UEFI, so this one is accepted although it
  // is far above EfiMaxMemoryType.
  EXPECT_STATUS(EFI_SUCCESS, Bs->AllocatePool(static_cast<EFI_MEMORY_TYPE>(0x80000001), 8, &A));
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(A));
}

TEST_F(MemoryTest, FailureInjectorFailsExactlyTheNthAllocation) {
  // Counting starts at this call, and pool and page requests share the count: P[0] is first, Pages
  // second, P[1] third and refused, P[2] fourth.
  Fw.Memory().FailAllocation(3);
  UINT64 Before = Fw.Memory().AllocationCount();
  void *P[4] = {};
  EFI_PHYSICAL_ADDRESS Pages = 0;
  EXPECT_STATUS(EFI_SUCCESS, Bs->AllocatePool(EfiBootServicesData, 8, &P[0]));
  EXPECT_STATUS(EFI_SUCCESS, Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Pages));
  EXPECT_FALSE(Fw.Memory().FailureInjected());
  EXPECT_STATUS(EFI_OUT_OF_RESOURCES, Bs->AllocatePool(EfiBootServicesData, 8, &P[1]));
  EXPECT_TRUE(Fw.Memory().FailureInjected());
  EXPECT_STATUS(EFI_SUCCESS, Bs->AllocatePool(EfiBootServicesData, 8, &P[2]));
  // The refused request is counted as well, which makes four.
  EXPECT_EQ(Fw.Memory().AllocationCount() - Before, 4u);

  // Buffers that services allocate for their callers count too.
  Fw.Memory().FailAllocation(1);
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  EXPECT_STATUS(EFI_OUT_OF_RESOURCES,
                Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles));
  EXPECT_EQ(Handles, nullptr);

  // P[1] was never allocated, so only P[0], P[2] and the page are given back.
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(P[0]));
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(P[2]));
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePages(Pages, 1));
}

TEST_F(MemoryTest, PagesByTypeAndTheMapThatShowsThem) {
  EFI_PHYSICAL_ADDRESS Any = 0;
  ASSERT_STATUS(EFI_SUCCESS, Bs->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, 3, &Any));
  EXPECT_EQ(Any % EFI_PAGE_SIZE, 0u);
  std::memset(reinterpret_cast<void *>(Any), 0, 3 * EFI_PAGE_SIZE);

  // On input this is the highest address allowed; on return it holds the start of the pages.
  EFI_PHYSICAL_ADDRESS Low = 0xFFFFFFFF;
  ASSERT_STATUS(EFI_SUCCESS, Bs->AllocatePages(AllocateMaxAddress, EfiBootServicesCode, 2, &Low));
  // The last byte of the second page must be below 4 GiB too, not just the start.
  EXPECT_LE(Low + 2 * EFI_PAGE_SIZE - 1, 0xFFFFFFFFu);

  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  EXPECT_STATUS(EFI_BUFFER_TOO_SMALL,
                Bs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version));
  std::vector<UINT8> Map(Size);
  ASSERT_STATUS(EFI_SUCCESS,
                Bs->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key,
                                 &DescriptorSize, &Version));
  EXPECT_EQ(Key, Fw.Memory().MapKey());
  EXPECT_GE(DescriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
  bool SawAny = false, SawLow = false;
  // Steps by the reported DescriptorSize, which may be larger than the structure; stepping by
  // sizeof would then misread every entry after the first.
  for (UINTN At = 0; At < Size; At += DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR D;
    std::memcpy(&D, Map.data() + At, sizeof(D));
    SawAny |= D.PhysicalStart == Any && D.NumberOfPages == 3 && D.Type == EfiACPIReclaimMemory;
    SawLow |= D.PhysicalStart == Low && D.NumberOfPages == 2 && D.Type == EfiBootServicesCode;
  }
  EXPECT_TRUE(SawAny);
  EXPECT_TRUE(SawLow);

  // A page allocation is freed whole, with the count it was made with.
  EXPECT_STATUS(EFI_NOT_FOUND, Bs->FreePages(Any, 2));
  // The refused free is recorded as a fault and leaves all three pages allocated, so the full
  // count still works below.
  EXPECT_EQ(Fw.Faults().size(), 1u);
  Fw.ClearFaults();
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePages(Any, 3));
  // Key dates from before the free, so a changed map must no longer match it.
  EXPECT_NE(Key, Fw.Memory().MapKey());

  // Freed low pages can be asked for again at that exact address, once.
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePages(Low, 2));
  EFI_PHYSICAL_ADDRESS Exact = Low;
  ASSERT_STATUS(EFI_SUCCESS, Bs->AllocatePages(AllocateAddress, EfiBootServicesData, 2, &Exact));
  EXPECT_EQ(Exact, Low);
  EFI_PHYSICAL_ADDRESS Again = Low;
  // Even one page of the range is refused while the two-page allocation holds it.
  EXPECT_STATUS(EFI_NOT_FOUND, Bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Again));
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePages(Exact, 2));
}

}  // namespace
