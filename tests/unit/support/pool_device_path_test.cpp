// Pool wrappers and device-path helpers against a small boot-services table
// that counts allocations and can refuse them.
#include "support/pool_device_path.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "tests/unit/support/fake_pool.h"

namespace {

// Exercises the pool wrappers and device-path helpers by building paths as raw bytes and comparing
// results with byte strings worked out by hand. PoolTest gives each test its own FakePool, whose
// Live record shows which buffers are outstanding and how large they are, and whose FailAfter
// makes allocations fail on demand. Tests free what they receive, because TearDown fails on leaks
// and bad frees. This pointer is the one piece of state outside the fixture: a test sets it, and
// FakeHandleProtocol hands it out.
EFI_DEVICE_PATH_PROTOCOL *gHandlePath;

// Answers only for handle value 1 combined with the device-path GUID. Any other pair gets
// EFI_UNSUPPORTED and leaves *Interface unwritten, so a caller must check the status before using
// the pointer.
EFI_STATUS EFIAPI FakeHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                     VOID **Interface) {
  if (Handle == reinterpret_cast<EFI_HANDLE>(1) &&
      std::memcmp(Protocol, &EFI_DEVICE_PATH_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0) {
    *Interface = gHandlePath;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pointer is global and may still refer to a vector local to an earlier test, so it is
    // cleared before each test.
    gHandlePath = nullptr;
    Fake.Bs.HandleProtocol = FakeHandleProtocol;
  }
  void TearDown() override {
    // Both checks must come before Reclaim, while the pool's records still show what the test left
    // behind.
    EXPECT_EQ(Fake.BadFrees, 0u) << "free of a buffer that is not live";
    EXPECT_TRUE(Fake.Live.empty()) << Fake.Live.size() << " buffers leaked";
    Fake.Reclaim();
  }
  FakePool Fake;
};

// A device path built from (type, subtype, length) triples; node bodies are
// filled with their index so copies can be told apart.
std::vector<UINT8> Path(std::initializer_list<std::array<UINTN, 3>> Nodes) {
  std::vector<UINT8> Bytes;
  UINT8 Fill = 1;
  for (auto &Node : Nodes) {
    Bytes.push_back(static_cast<UINT8>(Node[0]));
    Bytes.push_back(static_cast<UINT8>(Node[1]));
    // The length is stored low byte first: 37 becomes 0x25, 0x00.
    Bytes.push_back(static_cast<UINT8>(Node[2] & 0xFF));
    Bytes.push_back(static_cast<UINT8>(Node[2] >> 8));
    // The length counts the four header bytes, so a Pci node of 6 gets two body bytes. A declared
    // length below 4 still emits a whole header and no body, which is how the malformed paths are
    // made.
    for (UINTN Index = 4; Index < Node[2]; Index++) {
      Bytes.push_back(Fill);
    }
    Fill++;
  }
  return Bytes;
}

// The result points into the vector, so it is valid only while that vector lives and is not
// resized.
const EFI_DEVICE_PATH_PROTOCOL *Dp(const std::vector<UINT8> &Bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
}

constexpr std::array<UINTN, 3> End = {0x7F, 0xFF, 4};
constexpr std::array<UINTN, 3> EndInstance = {0x7F, 0x01, 4};
constexpr std::array<UINTN, 3> Pci = {0x01, 0x01, 6};
constexpr std::array<UINTN, 3> Mac = {0x03, 0x0B, 37};

TEST_F(PoolTest, AllocationsAreBootServicesDataAndZeroFilledWhereAsked) {
  UINT8 *Plain = static_cast<UINT8 *>(PoolAllocate(16));
  UINT8 *Zero = static_cast<UINT8 *>(PoolAllocateZero(16));
  const char Source[] = "copy me";
  char *Copy = static_cast<char *>(PoolAllocateCopy(sizeof(Source), Source));
  ASSERT_TRUE(Plain && Zero && Copy);
  EXPECT_EQ(std::vector<UINT8>(Zero, Zero + 16), std::vector<UINT8>(16, 0));
  EXPECT_STREQ(Copy, Source);
  for (EFI_MEMORY_TYPE Type : Fake.Types) {
    EXPECT_EQ(Type, EfiBootServicesData);
  }
  PoolFree(Plain);
  PoolFree(Zero);
  PoolFree(Copy);
}

TEST_F(PoolTest, FailedAllocationsReturnNull) {
  // Zero refuses the very next allocation; -1, used further down, lifts the refusal.
  Fake.FailAfter = 0;
  EXPECT_EQ(PoolAllocate(8), nullptr);
  EXPECT_EQ(PoolAllocateZero(8), nullptr);
  EXPECT_EQ(PoolAllocateCopy(4, "abc"), nullptr);
  EXPECT_EQ(PoolNew<EFI_GUID>(), nullptr);
}

TEST_F(PoolTest, ReallocateCopiesTheSmallerSizeAndZeroFillsTheTail) {
  struct Case {
    const char *Name;
    UINTN OldSize, NewSize;
  } Cases[] = {{"grow", 4, 10}, {"shrink", 10, 4}, {"same", 6, 6}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    UINT8 *Old = static_cast<UINT8 *>(PoolAllocate(C.OldSize));
    for (UINTN Index = 0; Index < C.OldSize; Index++) {
      // Values start at 1 so that copied bytes differ from the zero-filled tail: growing 4 to 10
      // must give 1, 2, 3, 4 and then six zeros.
      Old[Index] = static_cast<UINT8>(Index + 1);
    }
    UINT8 *New = static_cast<UINT8 *>(PoolReallocate(C.OldSize, C.NewSize, Old));
    ASSERT_NE(New, nullptr);
    // This holds for equal sizes too, so PoolReallocate has to move to a new buffer even when 6
    // stays 6.
    EXPECT_EQ(Fake.Live.count(Old), 0u) << "old buffer not freed";
    for (UINTN Index = 0; Index < C.NewSize; Index++) {
      EXPECT_EQ(New[Index], Index < C.OldSize ? Index + 1 : 0) << "at " << Index;
    }
    PoolFree(New);
  }
}

TEST_F(PoolTest, ReallocateFailureLeavesTheOldBuffer) {
  UINT8 *Old = static_cast<UINT8 *>(PoolAllocateCopy(3, "ab"));
  Fake.FailAfter = 0;
  EXPECT_EQ(PoolReallocate(3, 100, Old), nullptr);
  // After a failed reallocation the caller still owns the old buffer and must free it.
  ASSERT_EQ(Fake.Live.count(Old), 1u);
  EXPECT_STREQ(reinterpret_cast<char *>(Old), "ab");
  PoolFree(Old);

  Fake.FailAfter = -1;
  // With no old buffer, reallocation acts as a plain allocation.
  void *Fresh = PoolReallocate(0, 8, nullptr);
  ASSERT_NE(Fresh, nullptr);
  PoolFree(Fresh);
}

TEST_F(PoolTest, DevicePathSizeAndValidity) {
  struct Case {
    const char *Name;
    std::vector<UINT8> Bytes;
    UINTN Size;
  } Cases[] = {
      {"end node alone", Path({End}), 4},
      {"two nodes", Path({Pci, Mac, End}), 6 + 37 + 4},
      {"end of instance inside", Path({Pci, EndInstance, Mac, End}), 6 + 4 + 37 + 4},
      {"node of length 2", Path({Pci, {0x03, 0x0B, 2}, End}), 0},
      {"end node of length 5", Path({Pci, {0x7F, 0xFF, 5}}), 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(DevicePathSize(Dp(C.Bytes)), C.Size);
    // A maximum of 0 means no limit, and a size of 0 marks a malformed path. Node lengths below
    // the 4-byte header and end nodes of any length but 4 count as malformed.
    EXPECT_EQ(DevicePathIsValid(Dp(C.Bytes), 0), C.Size != 0);
  }
  EXPECT_EQ(DevicePathSize(nullptr), 0u);
}

TEST_F(PoolTest, DevicePathMaximumSizeBoundsTheWalk) {
  std::vector<UINT8> Bytes = Path({Pci, Mac, End});  // 47 bytes
  EXPECT_TRUE(DevicePathIsValid(Dp(Bytes), 47));
  EXPECT_FALSE(DevicePathIsValid(Dp(Bytes), 46));
  // The bound stops the walk at the node that crosses it, before reading past
  // the buffer: a path cut off after its first node is rejected, not walked.
  std::vector<UINT8> Cut(Bytes.begin(), Bytes.begin() + 10);
  // Ten bytes hold the Pci node and just the header of Mac. Its length takes the walk to 6 + 37 =
  // 43, past the limit of 10.
  EXPECT_FALSE(DevicePathIsValid(Dp(Cut), Cut.size()));
}

TEST_F(PoolTest, NodeAccessorsReadUnaligned) {
  // One leading byte shifts the node to offset 1, so its length field lies at Bytes[3] and
  // Bytes[4].
  std::vector<UINT8> Bytes(1, 0);
  std::vector<UINT8> Node = Path({Mac, End});
  Bytes.insert(Bytes.end(), Node.begin(), Node.end());
  auto *Odd = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data() + 1);
  EXPECT_EQ(NodeType(Odd), 0x03);
  EXPECT_EQ(NodeSubType(Odd), 0x0B);
  EXPECT_EQ(NodeLength(Odd), 37);
  // This must run before NodeSetLength, since NodeNext steps by the stored length.
  EXPECT_TRUE(NodeIsEnd(NodeNext(Odd)));
  NodeSetLength(Odd, 0x1234);
  EXPECT_EQ(Bytes[3], 0x34);
  EXPECT_EQ(Bytes[4], 0x12);
  EXPECT_FALSE(
      NodeIsEnd(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path({EndInstance}).data())));
}

TEST_F(PoolTest, DuplicateCopiesExactlyTheSize) {
  std::vector<UINT8> Bytes = Path({Pci, EndInstance, Mac, End});
  Bytes.push_back(0xEE);  // beyond the end node: not part of the path
  EFI_DEVICE_PATH_PROTOCOL *Copy = DevicePathDuplicate(Dp(Bytes));
  ASSERT_NE(Copy, nullptr);
  // The copy takes 6 + 4 + 37 + 4 = 51 bytes: it runs through the end-of-instance node and stops
  // after the final end node.
  EXPECT_EQ(Fake.Live[Copy], Bytes.size() - 1);
  EXPECT_EQ(std::memcmp(Copy, Bytes.data(), Bytes.size() - 1), 0);
  PoolFree(Copy);

  std::vector<UINT8> EndOnly = Path({End});
  Copy = DevicePathDuplicate(Dp(EndOnly));
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(Fake.Live[Copy], 4u);
  PoolFree(Copy);

  std::vector<UINT8> Bad = Path({{0x01, 0x01, 3}, End});
  EXPECT_EQ(DevicePathDuplicate(Dp(Bad)), nullptr);
  EXPECT_EQ(DevicePathDuplicate(nullptr), nullptr);
}

TEST_F(PoolTest, AppendJoinsPathsOverTheFirstEndNode) {
  std::vector<UINT8> First = Path({Pci, End});
  std::vector<UINT8> Second = Path({Mac, End});
  std::vector<UINT8> EndOnly = Path({End});
  std::vector<UINT8> Bad = Path({{0x01, 0x01, 1}, End});

  // Expected results as byte strings.
  std::vector<UINT8> Joined(First.begin(), First.end() - 4);
  // Dropping the first path's 4-byte end node leaves 6 bytes, and the second path adds 41, giving
  // 47.
  Joined.insert(Joined.end(), Second.begin(), Second.end());

  struct Case {
    const char *Name;
    const std::vector<UINT8> *A, *B;
    const std::vector<UINT8> *Expected;  // null: no path
  } Cases[] = {
      {"both", &First, &Second, &Joined},          {"end-only second", &First, &EndOnly, &First},
      {"no first", nullptr, &Second, &Second},     {"no second", &First, nullptr, &First},
      {"neither", nullptr, nullptr, &EndOnly},     {"malformed first", &Bad, &Second, nullptr},
      {"malformed second", &First, &Bad, nullptr},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EFI_DEVICE_PATH_PROTOCOL *Result =
        DevicePathAppend(C.A ? Dp(*C.A) : nullptr, C.B ? Dp(*C.B) : nullptr);
    if (C.Expected == nullptr) {
      EXPECT_EQ(Result, nullptr);
      continue;
    }
    ASSERT_NE(Result, nullptr);
    ASSERT_EQ(Fake.Live[Result], C.Expected->size());
    EXPECT_EQ(std::memcmp(Result, C.Expected->data(), C.Expected->size()), 0);
    PoolFree(Result);
  }

  Fake.FailAfter = 0;
  EXPECT_EQ(DevicePathAppend(Dp(First), Dp(Second)), nullptr);
}

TEST_F(PoolTest, DevicePathOfHandle) {
  std::vector<UINT8> Bytes = Path({Pci, End});
  gHandlePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
  // The helper returns the installed pointer itself, not a copy, so there is nothing to free.
  EXPECT_EQ(DevicePathOfHandle(reinterpret_cast<EFI_HANDLE>(1)), gHandlePath);
  EXPECT_EQ(DevicePathOfHandle(reinterpret_cast<EFI_HANDLE>(2)), nullptr);
}

}  // namespace
