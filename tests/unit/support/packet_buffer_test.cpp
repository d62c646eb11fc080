// Packet buffers, block vectors and packet queues against a pool that counts
// live allocations: every test ends with nothing live and no stray free.
#include "support/packet_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/unit/support/fake_pool.h"

namespace {

// Checks packets made of views over memory blocks: how bytes are reserved, trimmed, read, combined
// and queued, and who frees what. A packet either has a block of its own or looks into fragments
// supplied by the caller, in which case a callback tells the caller that the memory is no longer
// used. The helpers build such packets, read them back as strings and check that the views agree
// with the total size. Allocations go through the fixture's counting pool, so each test must drop
// its last references before it ends.
std::string Bytes(PACKET_BUFFER *Buffer) {
  std::string Out(Buffer->TotalSize, '\0');
  UINT32 Copied = PacketBufferCopy(Buffer, 0, Buffer->TotalSize, (UINT8 *)Out.data());
  EXPECT_EQ(Copied, Buffer->TotalSize);
  return Out;
}

// The view invariants every operation must keep.
void CheckViews(const PACKET_BUFFER *Buffer, int Line) {
  // Names the calling line in a failure, since the checks themselves are reported at lines in this
  // function.
  SCOPED_TRACE(testing::Message() << "views checked at line " << Line);
  ASSERT_GE(Buffer->ViewCount, 1u);
  // Wider than the 32-bit sizes it adds, so a sum that wrapped could not pass as equal to
  // TotalSize.
  UINT64 Total = 0;
  for (UINT32 Index = 0; Index < Buffer->ViewCount; Index++) {
    const BUFFER_VIEW &View = Buffer->Views[Index];
    // The four pointers stay in the order BlockHead, Head, Tail, BlockTail. The gap before Head is
    // head room and the gap after Tail is tail room, so reserving and trimming move Head or Tail
    // within the block bounds.
    EXPECT_LE(View.BlockHead, View.Head) << "view " << Index;
    EXPECT_LE(View.Head, View.Tail) << "view " << Index;
    EXPECT_LE(View.Tail, View.BlockTail) << "view " << Index;
    EXPECT_EQ(View.Size, (UINT32)(View.Tail - View.Head)) << "view " << Index;
    Total += View.Size;
  }
  EXPECT_EQ(Total, Buffer->TotalSize);
}
// Has to be a macro so that __LINE__ is the line of the test and not that of a helper.
#define CHECK_VIEWS(Buffer) CheckViews(Buffer, __LINE__)

// Counts how often a packet gave the caller's memory back; the tests expect exactly one release
// per freed packet.
struct RELEASE_LOG {
  int Calls = 0;
};

void CountRelease(VOID *Context) {
  static_cast<RELEASE_LOG *>(Context)->Calls++;
}

// The usual release callback of a combined packet: the listed buffers go with it.
void FreeListedBuffers(VOID *Context) {
  PacketBufferFreeList(static_cast<LIST_LINK *>(Context));
}

// For a list head that lives on the heap. The buffers go first, because walking the list still
// needs the head.
void FreeListAndItsHead(VOID *Context) {
  FreeListedBuffers(Context);
  delete static_cast<LIST_LINK *>(Context);
}

class PacketBufferTest : public ::testing::Test {
 protected:
  // Runs after the test body, so a test that holds a reference at its end fails here even if its
  // own checks passed. Both checks read the pool's records before Reclaim is called.
  void TearDown() override {
    EXPECT_EQ(Fake.BadFrees, 0u) << "freed memory the pool never gave out";
    EXPECT_TRUE(Fake.Live.empty()) << Fake.Live.size() << " buffers leaked";
    Fake.Reclaim();
  }

  // Caller-owned fragments holding copies of Texts, each in an allocation of
  // exactly its size (so that a read past one is caught); they outlive the
  // test's buffers.
  std::vector<BUFFER_FRAGMENT> Fragments(const std::vector<std::string> &Texts) {
    std::vector<BUFFER_FRAGMENT> Out;
    for (const std::string &Text : Texts) {
      // An empty text still gets a non-null address from new, so an empty fragment can be told
      // apart from a missing one. Growing Storage moves the owning pointers but not the bytes, so
      // addresses already handed out stay good.
      Storage.emplace_back(new UINT8[Text.size()]);
      std::memcpy(Storage.back().get(), Text.data(), Text.size());
      Out.push_back({(UINT32)Text.size(), Storage.back().get()});
    }
    return Out;
  }

  PACKET_BUFFER *FromTexts(const std::vector<std::string> &Texts, RELEASE_LOG *Log) {
    // This array of fragments is gone when the function returns, so the packet must have taken
    // over what it needs from it; just the bytes behind it live on in Storage.
    std::vector<BUFFER_FRAGMENT> Frags = Fragments(Texts);
    return PacketBufferFromFragments(Frags.data(), (UINT32)Frags.size(), 0, 0, CountRelease, Log);
  }

  // A buffer of its own memory holding Text, with Room bytes left at its tail.
  PACKET_BUFFER *Filled(const std::string &Text, UINT32 Room = 0) {
    // Reserving the text at the tail of a fresh block puts it at the block's start, so the buffer
    // has no head room and exactly Room bytes behind the text.
    PACKET_BUFFER *Buffer = PacketBufferAllocate((UINT32)Text.size() + Room);
    EXPECT_NE(Buffer, nullptr);
    UINT8 *Space = PacketBufferAllocateSpace(Buffer, (UINT32)Text.size(), FALSE);
    EXPECT_NE(Space, nullptr);
    std::memcpy(Space, Text.data(), Text.size());
    return Buffer;
  }

  // The pool whose live blocks, attempts and stray frees the tests read.
  FakePool Fake;
  // Owns the fragments' bytes until the fixture is destroyed, which is after the leak checks.
  std::vector<std::unique_ptr<UINT8[]>> Storage;
};

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

TEST_F(PacketBufferTest, AllocateStructGivesZeroedRecords) {
  // Asks for 3 blocks and 2 views, different numbers so that a mix-up of the two arguments shows.
  PACKET_BUFFER *Buffer = PacketBufferAllocateStruct(3, 2);
  ASSERT_NE(Buffer, nullptr);
  // The constant holds the letters "nbuf" from its lowest byte up, 0x6E being 'n', so in
  // little-endian memory they read in order.
  EXPECT_EQ(Buffer->Signature, 0x6675626Eu);
  EXPECT_EQ(std::memcmp(&Buffer->Signature, "nbuf", 4), 0);
  EXPECT_EQ(Buffer->RefCount, 1);
  EXPECT_TRUE(ListIsEmpty(&Buffer->Link));
  EXPECT_EQ(Buffer->ViewCount, 2u);
  EXPECT_EQ(Buffer->TotalSize, 0u);
  for (UINT32 Index = 0; Index < 2; Index++) {
    EXPECT_EQ(Buffer->Views[Index].Head, nullptr);
    EXPECT_EQ(Buffer->Views[Index].BlockTail, nullptr);
    EXPECT_EQ(Buffer->Views[Index].Size, 0u);
  }
  BLOCK_VECTOR *Vector = Buffer->Vector;
  // Stops the test if no vector came along, since everything below reads through it.
  ASSERT_NE(Vector, nullptr);
  EXPECT_EQ(std::memcmp(&Vector->Signature, "nvec", 4), 0);
  EXPECT_EQ(Vector->RefCount, 1);
  EXPECT_EQ(Vector->BlockCount, 3u);
  EXPECT_EQ(Vector->FreeCallback, nullptr);
  EXPECT_EQ(Vector->Flags, 0u);
  for (UINT32 Index = 0; Index < 3; Index++) {
    EXPECT_EQ(Vector->Blocks[Index].Bulk, nullptr);
    EXPECT_EQ(Vector->Blocks[Index].Length, 0u);
  }
  // Each record is one allocation.
  EXPECT_EQ(Fake.Live.size(), 2u);
  PacketBufferFree(Buffer);
}

TEST_F(PacketBufferTest, AllocateStructWithoutBlocksIsAShellThatFreesCleanly) {
  PACKET_BUFFER *Shell = PacketBufferAllocateStruct(0, 1);
  ASSERT_NE(Shell, nullptr);
  // With no blocks to describe there is no vector either, which leaves the packet record as the
  // single allocation.
  EXPECT_EQ(Shell->Vector, nullptr);
  EXPECT_EQ(Fake.Live.size(), 1u);
  PacketBufferFree(Shell);

  // A buffer without a view would break every operation on it; it is refused
  // before anything is allocated.
  EXPECT_EQ(PacketBufferAllocateStruct(1, 0), nullptr);
  // The one attempt belongs to the shell above; the refused call added none.
  EXPECT_EQ(Fake.Attempts(), 1u);
}

TEST_F(PacketBufferTest, AllocateGivesOneEmptyViewAtTheStartOfItsBlock) {
  PACKET_BUFFER *Buffer = PacketBufferAllocate(48);
  ASSERT_NE(Buffer, nullptr);
  // Three allocations, so a plain packet shows up as three live blocks in the counts of later
  // tests.
  EXPECT_EQ(Fake.Attempts(), 3u);  // record, vector, block
  BLOCK_VECTOR *Vector = Buffer->Vector;
  UINT8 *Block = Vector->Blocks[0].Bulk;
  ASSERT_NE(Block, nullptr);
  EXPECT_EQ(Fake.Live[Block], 48u);
  EXPECT_EQ(Vector->Length, 48u);
  EXPECT_EQ(Vector->Blocks[0].Length, 48u);
  EXPECT_EQ(Vector->BlockCount, 1u);
  EXPECT_EQ(Vector->FreeCallback, nullptr);
  EXPECT_EQ(Buffer->ViewCount, 1u);
  EXPECT_EQ(Buffer->TotalSize, 0u);
  const BUFFER_VIEW &View = Buffer->Views[0];
  // Head and Tail both start at the block's first byte, which makes the view empty and leaves all
  // 48 bytes as tail room and none as head room.
  EXPECT_EQ(View.BlockHead, Block);
  EXPECT_EQ(View.Head, Block);
  EXPECT_EQ(View.Tail, Block);
  EXPECT_EQ(View.BlockTail, Block + 48);

  // All of it is tail room: the whole block once, then nothing more at either end.
  EXPECT_EQ(PacketBufferAllocateSpace(Buffer, 48, FALSE), Block);
  EXPECT_EQ(Buffer->TotalSize, 48u);
  EXPECT_EQ(PacketBufferAllocateSpace(Buffer, 1, FALSE), nullptr);
  // The data now fills the block from its first to its last byte, so a single byte is refused at
  // the head as well.
  EXPECT_EQ(PacketBufferAllocateSpace(Buffer, 1, TRUE), nullptr);
  EXPECT_EQ(Buffer->TotalSize, 48u);
  CHECK_VIEWS(Buffer);
  PacketBufferFree(Buffer);
}

TEST_F(PacketBufferTest, FreeReleasesOnlyWithTheLastReference) {
  PACKET_BUFFER *Buffer = Filled("kept");
  // Takes a second reference by hand; the first free then has to lower the count and leave record,
  // vector and block alone.
  Buffer->RefCount++;
  PacketBufferFree(Buffer);
  EXPECT_EQ(Buffer->RefCount, 1);
  EXPECT_EQ(Bytes(Buffer), "kept");
  EXPECT_EQ(Fake.Live.size(), 3u);
  PacketBufferFree(Buffer);
  EXPECT_TRUE(Fake.Live.empty());
  // Freeing null is allowed and does nothing, which cleanup code can rely on.
  PacketBufferFree(nullptr);
}

TEST_F(PacketBufferTest, FreeListDropsOneReferencePerListedBuffer) {
  LIST_LINK List;
  ListInit(&List);
  PACKET_BUFFER *A = Filled("a");
  PACKET_BUFFER *B = Filled("b");
  PACKET_BUFFER *C = Filled("c");
  B->RefCount++;  // someone else still holds B
  // The list is threaded through the buffers' own Link fields, so a buffer can be in one list at a
  // time through it.
  for (PACKET_BUFFER *Buffer : {A, B, C}) {
    ListAppend(&List, &Buffer->Link);
  }
  PacketBufferFreeList(&List);
  EXPECT_TRUE(ListIsEmpty(&List));
  // B has left the list and lost the list's reference, but its other holder can still read it.
  EXPECT_EQ(B->RefCount, 1);
  EXPECT_EQ(Bytes(B), "b");
  EXPECT_EQ(Fake.Live.size(), 3u);  // B's record, vector and block
  PacketBufferFree(B);
}

// ---------------------------------------------------------------------------
// Reserving and trimming
// ---------------------------------------------------------------------------

TEST_F(PacketBufferTest, ReserveAndTrimAtBothEndsOfOneBlock) {
  // One 16-byte block; each step names the block offset it must return (-1:
  // none) or the count it must trim, and the packet afterwards.
  enum OP { RESERVE, TRIM };
  // Offsets can be followed through the steps: 8 bytes from 0, then 3 trimmed, puts Head at 3, so
  // reserving 2 at the head returns offset 1 and leaves one byte. Later "zxyDEF" fills offsets 0
  // to 5, so 11 more bytes are refused and 10 fit exactly, starting at 6.
  struct Step {
    OP Op;
    UINT32 Length;
    BOOLEAN FromHead;
    const char *Write;  // what goes into reserved space
    // For a reservation this is a block offset or -1, for a trim the number of bytes removed. A
    // reservation of 0 bytes still returns a place, offset 16 in the full block, and not null.
    int Result;
    const char *After;
  } Steps[] = {
      {RESERVE, 8, FALSE, "ABCDEFGH", 0, "ABCDEFGH"},
      {TRIM, 3, TRUE, nullptr, 3, "DEFGH"},
      {RESERVE, 2, TRUE, "xy", 1, "xyDEFGH"},
      {RESERVE, 2, TRUE, nullptr, -1, "xyDEFGH"},  // one byte of head room left
      {RESERVE, 1, TRUE, "z", 0, "zxyDEFGH"},
      {TRIM, 2, FALSE, nullptr, 2, "zxyDEF"},
      {RESERVE, 11, FALSE, nullptr, -1, "zxyDEF"},
      {RESERVE, 10, FALSE, "0123456789", 6, "zxyDEF0123456789"},
      {RESERVE, 0, FALSE, "", 16, "zxyDEF0123456789"},
      {TRIM, 0, TRUE, nullptr, 0, "zxyDEF0123456789"},
      {TRIM, 100, FALSE, nullptr, 16, ""},
      {TRIM, 1, TRUE, nullptr, 0, ""},
  };
  PACKET_BUFFER *Buffer = PacketBufferAllocate(16);
  ASSERT_NE(Buffer, nullptr);
  UINT8 *Block = Buffer->Vector->Blocks[0].Bulk;
  int StepNumber = 0;
  for (const Step &S : Steps) {
    SCOPED_TRACE(testing::Message() << "step " << StepNumber++);
    if (S.Op == RESERVE) {
      UINT8 *Space = PacketBufferAllocateSpace(Buffer, S.Length, S.FromHead);
      if (S.Result < 0) {
        EXPECT_EQ(Space, nullptr);
      } else {
        ASSERT_EQ(Space, Block + S.Result);
        // Reserved bytes already count as part of the packet, so they have to be filled before the
        // contents are compared.
        std::memcpy(Space, S.Write, S.Length);
      }
    } else {
      EXPECT_EQ(PacketBufferTrim(Buffer, S.Length, S.FromHead), (UINT32)S.Result);
    }
    // Checked after refused steps too, which must leave the packet as it was.
    EXPECT_EQ(Bytes(Buffer), S.After);
    CHECK_VIEWS(Buffer);
  }
  PacketBufferFree(Buffer);
}

TEST_F(PacketBufferTest, TrimAcrossViewsEmptiesThemTowardsTheRemainingData) {
  // The packet is "abc", an empty view, "defg" and "h". Trimming 6 from the tail takes "h", all of
  // "defg" and one byte of "abc", leaving "ab". Asking for more than the 8 bytes removes what
  // there is and returns that count.
  struct Case {
    const char *Name;
    UINT32 Length;
    BOOLEAN FromHead;
    UINT32 Removed;
    const char *After;
  } Cases[] = {
      {"nothing", 0, TRUE, 0, "abcdefgh"},
      {"first view exactly", 3, TRUE, 3, "defgh"},
      {"past an empty view", 4, TRUE, 4, "efgh"},
      {"all but one at the head", 7, TRUE, 7, "h"},
      {"last view exactly", 1, FALSE, 1, "abcdefg"},
      {"into the first view", 6, FALSE, 6, "ab"},
      {"more than there is, head", 100, TRUE, 8, ""},
      {"more than there is, tail", 9, FALSE, 8, ""},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    RELEASE_LOG Log;
    PACKET_BUFFER *Buffer = FromTexts({"abc", "", "defg", "h"}, &Log);
    ASSERT_NE(Buffer, nullptr);
    // Copies the views, so that the ends which must not move can be compared afterwards.
    std::vector<BUFFER_VIEW> Before(Buffer->Views, Buffer->Views + Buffer->ViewCount);
    EXPECT_EQ(PacketBufferTrim(Buffer, C.Length, C.FromHead), C.Removed);
    EXPECT_EQ(Buffer->TotalSize, 8 - C.Removed);
    EXPECT_EQ(Bytes(Buffer), C.After);
    CHECK_VIEWS(Buffer);
    for (UINT32 Index = 0; Index < Buffer->ViewCount; Index++) {
      const BUFFER_VIEW &View = Buffer->Views[Index];
      // Trimming moves only the end it trims and never the block bounds.
      EXPECT_EQ(View.BlockHead, Before[Index].BlockHead);
      EXPECT_EQ(View.BlockTail, Before[Index].BlockTail);
      EXPECT_EQ(C.FromHead ? View.Tail : View.Head,
                C.FromHead ? Before[Index].Tail : Before[Index].Head);
    }
    PacketBufferFree(Buffer);
    // Trimming, even down to nothing, does not release the caller's memory; that happens once,
    // with the packet.
    EXPECT_EQ(Log.Calls, 1);
  }
}

TEST_F(PacketBufferTest, ReserveUsesAnEmptyNeighbourViewAfterATrim) {
  RELEASE_LOG Log;
  PACKET_BUFFER *Buffer = FromTexts({"ab", "cd", "ef"}, &Log);
  ASSERT_NE(Buffer, nullptr);
  // Each fragment is a block of its own, and these addresses show which of them a reservation came
  // from.
  UINT8 *Ab = Buffer->Views[0].Head;
  UINT8 *Cd = Buffer->Views[1].Head;
  UINT8 *Ef = Buffer->Views[2].Head;

  // Trimmed at the tail, views 1 and 2 are empty with their blocks as room;
  // each reservation steps one view on from the view of the last byte.
  EXPECT_EQ(PacketBufferTrim(Buffer, 4, FALSE), 4u);
  // Reserved space has to be contiguous. View 1 offers 2 bytes and view 2 another 2, but they are
  // not joined to make 3.
  EXPECT_EQ(PacketBufferAllocateSpace(Buffer, 3, FALSE), nullptr);
  UINT8 *Space = PacketBufferAllocateSpace(Buffer, 2, FALSE);
  ASSERT_EQ(Space, Cd);
  std::memcpy(Space, "CD", 2);
  // The last byte is now in view 1, which is full, so the next view in line supplies the space.
  ASSERT_EQ(PacketBufferAllocateSpace(Buffer, 1, FALSE), Ef);
  *Ef = 'E';
  EXPECT_EQ(Bytes(Buffer), "abCDE");
  CHECK_VIEWS(Buffer);

  // The same at the head: byte 0 is in view 2, view 1 has its whole block.
  EXPECT_EQ(PacketBufferTrim(Buffer, 4, TRUE), 4u);
  EXPECT_EQ(Bytes(Buffer), "E");
  // View 1 is empty again with 2 bytes of room, one too few; the call does not go on to view 0.
  EXPECT_EQ(PacketBufferAllocateSpace(Buffer, 3, TRUE), nullptr);
  Space = PacketBufferAllocateSpace(Buffer, 2, TRUE);
  ASSERT_EQ(Space, Cd);
  std::memcpy(Space, "cd", 2);
  EXPECT_EQ(Bytes(Buffer), "cdE");
  // Byte 0 is in view 1 now, which has no head room left: view 0 has, but
  // only 2 bytes; once it holds byte 0 itself there is no view before it.
  EXPECT_EQ(PacketBufferAllocateSpace(Buffer, 3, TRUE), nullptr);
  // View 0 was emptied from the head, so its Head stands at the end of its block. The byte handed
  // out is therefore the block's last one, directly before the data in packet order, and one more
  // remains in front of it.
  Space = PacketBufferAllocateSpace(Buffer, 1, TRUE);
  ASSERT_EQ(Space, Ab + 1);
  *Space = 'b';
  EXPECT_EQ(PacketBufferAllocateSpace(Buffer, 2, TRUE), nullptr);
  EXPECT_EQ(Bytes(Buffer), "bcdE");
  CHECK_VIEWS(Buffer);
  PacketBufferFree(Buffer);
  EXPECT_EQ(Log.Calls, 1);
}

// ---------------------------------------------------------------------------
// Reading bytes
// ---------------------------------------------------------------------------

TEST_F(PacketBufferTest, GetByteSkipsEmptyViews) {
  RELEASE_LOG Log;
  // Empty fragments come first and in the middle, so both finding the first byte and crossing
  // between views have to pass over one.
  std::vector<BUFFER_FRAGMENT> Frags = Fragments({"", "ab", "", "cde"});
  PACKET_BUFFER *Buffer = PacketBufferFromFragments(Frags.data(), 4, 0, 0, CountRelease, &Log);
  ASSERT_NE(Buffer, nullptr);
  // Offset 2 goes past the two bytes of "ab" and the empty view after it, which makes it byte 0 of
  // view 3. Offset 5 is the first one past the end.
  struct Case {
    UINT32 Offset;
    UINT8 *Byte;
    UINT32 View;
  } Cases[] = {
      {0, Frags[1].Bulk, 1},     {1, Frags[1].Bulk + 1, 1}, {2, Frags[3].Bulk, 3},
      {4, Frags[3].Bulk + 2, 3}, {5, nullptr, 0},           {0xFFFFFFFF, nullptr, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "offset " << C.Offset);
    // A value that is no view index here, so an output written for a missing byte would be
    // noticed.
    UINT32 View = 99;
    EXPECT_EQ(PacketBufferGetByte(Buffer, C.Offset, &View), C.Byte);
    if (C.Byte != nullptr) {
      EXPECT_EQ(View, C.View);
    } else {
      EXPECT_EQ(View, 99u) << "no view index for a byte that is not there";
    }
    // The view index is optional and its absence must not change the byte found.
    EXPECT_EQ(PacketBufferGetByte(Buffer, C.Offset, nullptr), C.Byte);
  }
  PacketBufferFree(Buffer);
}

TEST_F(PacketBufferTest, CopyCrossesViewsAndStopsAtTheEnd) {
  // Lengths are cut to what is left after the offset. For offset 6 and length 0xFFFFFFFF a 32-bit
  // sum would wrap to 5 and look like a range that ends before it starts; the expected result is
  // the two bytes "gh".
  struct Case {
    UINT32 Offset, Length;
    const char *Expected;
  } Cases[] = {
      {0, 8, "abcdefgh"}, {2, 3, "cde"},       {3, 4, "defg"},
      {7, 10, "h"},       {1, 100, "bcdefgh"}, {6, 0xFFFFFFFF, "gh"},
      {8, 1, ""},         {0, 0, ""},          {0xFFFFFFFF, 2, ""},
  };
  RELEASE_LOG Log;
  PACKET_BUFFER *Buffer = FromTexts({"abc", "", "defg", "h"}, &Log);
  ASSERT_NE(Buffer, nullptr);
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "offset " << C.Offset << " length " << C.Length);
    // The output is longer than the packet and filled with a marker, so bytes written past the
    // returned count can be seen.
    std::string Out(16, '#');
    UINT32 Copied = PacketBufferCopy(Buffer, C.Offset, C.Length, (UINT8 *)Out.data());
    EXPECT_EQ(Copied, std::strlen(C.Expected));
    EXPECT_EQ(Out.substr(0, Copied), C.Expected);
    EXPECT_EQ(Out.substr(Copied), std::string(16 - Copied, '#')) << "wrote past the count";
  }
  PacketBufferFree(Buffer);
}

TEST_F(PacketBufferTest, ToFragmentsListsNonEmptyViewsAndChecksRoom) {
  RELEASE_LOG Log;
  std::vector<BUFFER_FRAGMENT> Frags = Fragments({"abc", "", "de", "f"});
  PACKET_BUFFER *Buffer = PacketBufferFromFragments(Frags.data(), 4, 0, 0, CountRelease, &Log);
  ASSERT_NE(Buffer, nullptr);
  // Moves the first view one byte into its fragment, to show that the list follows the views and
  // not the fragments the packet was made from.
  ASSERT_EQ(PacketBufferTrim(Buffer, 1, TRUE), 1u);

  BUFFER_FRAGMENT Out[5] = {};
  // Goes in as the room in Out and comes back as the number of entries written. Three views have
  // bytes, so 2 is one too few.
  UINT32 Count = 2;
  EXPECT_EQ(PacketBufferToFragments(Buffer, Out, &Count), EFI_BUFFER_TOO_SMALL);
  // The count is left as it was; the caller does not learn from it how many entries would be
  // needed.
  EXPECT_EQ(Count, 2u);
  EXPECT_EQ(Out[0].Bulk, nullptr) << "nothing filled in without room";

  // Tries an exact fit and one with room to spare; both must report 3 entries and leave out the
  // empty view.
  for (UINT32 Room : {3u, 5u}) {
    SCOPED_TRACE(testing::Message() << "room " << Room);
    Count = Room;
    ASSERT_EQ(PacketBufferToFragments(Buffer, Out, &Count), EFI_SUCCESS);
    ASSERT_EQ(Count, 3u);
    EXPECT_EQ(Out[0].Bulk, Frags[0].Bulk + 1);
    EXPECT_EQ(Out[0].Length, 2u);
    EXPECT_EQ(Out[1].Bulk, Frags[2].Bulk);
    EXPECT_EQ(Out[1].Length, 2u);
    EXPECT_EQ(Out[2].Bulk, Frags[3].Bulk);
    EXPECT_EQ(Out[2].Length, 1u);
  }
  PacketBufferFree(Buffer);
}

// ---------------------------------------------------------------------------
// Packets over the caller's memory
// ---------------------------------------------------------------------------

TEST_F(PacketBufferTest, FromFragmentsViewsInPlaceOrCopiesTheHeader) {
  // A view either lies in the caller's fragment Fragment at Offset, or (Fragment
  // -1) is the block the header was copied into.
  struct ViewExpect {
    // A third value, -2, is used for the packet without any fragments, whose single view has a
    // null block.
    int Fragment;
    UINT32 Offset;
    const char *Text;
  };
  // In "header across fragments" the 4 header bytes are "ab" and half of "cdef", so "abcd" is
  // copied behind 3 bytes of head space and the next view starts 2 bytes into fragment 1. No copy
  // is made when the first fragment already holds the whole header or when there is just one
  // fragment. A header length beyond the packet is cut to the packet.
  struct Case {
    const char *Name;
    std::vector<std::string> Texts;
    UINT32 HeadSpace, HeaderLength;
    std::vector<ViewExpect> Views;
  } Cases[] = {
      {"in place", {"ab", "", "cde"}, 0, 0, {{0, 0, "ab"}, {1, 0, ""}, {2, 0, "cde"}}},
      {"header across fragments",
       {"ab", "cdef", "gh"},
       3,
       4,
       {{-1, 0, "abcd"}, {1, 2, "ef"}, {2, 0, "gh"}}},
      {"header ends on a fragment boundary",
       {"ab", "cd", "", "ef"},
       0,
       4,
       {{-1, 0, "abcd"}, {2, 0, ""}, {3, 0, "ef"}}},
      {"header passes an empty fragment", {"a", "", "bc"}, 0, 2, {{-1, 0, "ab"}, {2, 1, "c"}}},
      {"header already in the first fragment", {"abc", "de"}, 0, 3, {{0, 0, "abc"}, {1, 0, "de"}}},
      {"one fragment is contiguous anyway", {"ab"}, 0, 10, {{0, 0, "ab"}}},
      {"header longer than the packet", {"ab", "c"}, 0, 10, {{-1, 0, "abc"}}},
      {"head space alone", {"ab", "cd"}, 5, 0, {{-1, 0, ""}, {0, 0, "ab"}, {1, 0, "cd"}}},
      {"nothing at all", {}, 0, 0, {{-2, 0, ""}}},
      {"empty fragments", {"", ""}, 0, 0, {{0, 0, ""}, {1, 0, ""}}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    RELEASE_LOG Log;
    std::vector<BUFFER_FRAGMENT> Frags = Fragments(C.Texts);
    // Kept for comparison, because leaving out header bytes must not be done by changing the
    // caller's array.
    std::vector<BUFFER_FRAGMENT> Original = Frags;
    UINTN AttemptsBefore = Fake.Attempts();
    PACKET_BUFFER *Buffer = PacketBufferFromFragments(
        Frags.data(), (UINT32)Frags.size(), C.HeadSpace, C.HeaderLength, CountRelease, &Log);
    ASSERT_NE(Buffer, nullptr);
    for (size_t Index = 0; Index < Frags.size(); Index++) {
      EXPECT_EQ(Frags[Index].Bulk, Original[Index].Bulk) << "caller's fragment " << Index;
      EXPECT_EQ(Frags[Index].Length, Original[Index].Length) << "caller's fragment " << Index;
    }
    bool Copied = C.Views[0].Fragment == -1;
    // In place, the packet needs its record and its vector; a copied header or reserved head space
    // adds one block.
    EXPECT_EQ(Fake.Attempts() - AttemptsBefore, Copied ? 3u : 2u);
    CHECK_VIEWS(Buffer);

    BLOCK_VECTOR *Vector = Buffer->Vector;
    ASSERT_EQ(Buffer->ViewCount, C.Views.size());
    ASSERT_EQ(Vector->BlockCount, C.Views.size());
    EXPECT_EQ(Vector->FreeContext, &Log);
    // The flag marks the first block as the vector's own to free, while the other blocks go back
    // through the release callback.
    EXPECT_EQ(Vector->Flags, Copied ? BLOCK_VECTOR::OwnsFirstBlock : 0u);
    std::string All;
    for (UINT32 Index = 0; Index < Buffer->ViewCount; Index++) {
      SCOPED_TRACE(testing::Message() << "view " << Index);
      const BUFFER_VIEW &View = Buffer->Views[Index];
      const ViewExpect &E = C.Views[Index];
      EXPECT_EQ(std::string((char *)View.Head, View.Size), E.Text);
      All += E.Text;
      // Views start at their block's start so no reservation reaches into
      // bytes the packet already holds or that belong to nobody.
      EXPECT_EQ(View.BlockHead, Vector->Blocks[Index].Bulk);
      EXPECT_EQ(View.BlockTail, View.BlockHead + Vector->Blocks[Index].Length);
      EXPECT_EQ(View.Tail, View.BlockTail);
      if (E.Fragment >= 0) {
        // Head and BlockHead are both at the first uncopied byte, so a view that starts inside a
        // fragment offers no head room over the bytes that were copied out.
        EXPECT_EQ(View.Head, Frags[E.Fragment].Bulk + E.Offset);
        EXPECT_EQ(View.BlockHead, View.Head);
      } else if (E.Fragment == -1) {
        EXPECT_EQ(Fake.Live.count(View.BlockHead), 1u) << "copied header is not in pool memory";
        // The header lies behind the reserved bytes, which is what leaves head room for a later
        // one.
        EXPECT_EQ(View.Head, View.BlockHead + C.HeadSpace);
      } else {
        EXPECT_EQ(View.BlockHead, nullptr);
      }
    }
    EXPECT_EQ(Buffer->TotalSize, All.size());
    // The vector counts its memory, head space included, while TotalSize counts packet bytes: with
    // 3 bytes of head space and 8 of data they are 11 and 8.
    EXPECT_EQ(Vector->Length, C.HeadSpace + All.size());
    EXPECT_EQ(Bytes(Buffer), All);

    PacketBufferFree(Buffer);
    EXPECT_EQ(Log.Calls, 1);
  }
}

TEST_F(PacketBufferTest, HeadSpaceTakesAHeaderAddedLater) {
  RELEASE_LOG Log;
  std::vector<BUFFER_FRAGMENT> Frags = Fragments({"data", "more"});
  PACKET_BUFFER *Buffer = PacketBufferFromFragments(Frags.data(), 2, 4, 0, CountRelease, &Log);
  ASSERT_NE(Buffer, nullptr);
  // One byte more than the head space is refused as a whole, so the next, exact request still
  // finds all 4 bytes.
  EXPECT_EQ(PacketBufferAllocateSpace(Buffer, 5, TRUE), nullptr);
  EXPECT_EQ(PacketBufferAllocateSpace(Buffer, 1, FALSE), nullptr) << "caller's memory is no room";
  UINT8 *Space = PacketBufferAllocateSpace(Buffer, 4, TRUE);
  ASSERT_NE(Space, nullptr);
  std::memcpy(Space, "HDR:", 4);
  EXPECT_EQ(Bytes(Buffer), "HDR:datamore");
  CHECK_VIEWS(Buffer);
  PacketBufferFree(Buffer);
  EXPECT_EQ(Log.Calls, 1);
}

TEST_F(PacketBufferTest, WithoutAReleaseTheCallersMemoryIsLeftAlone) {
  // The copied header block is this code's and goes; the fragments stay the
  // caller's (a free of them would count as a stray free in TearDown).
  std::vector<BUFFER_FRAGMENT> Frags = Fragments({"ab", "cdef"});
  // The first 3 bytes, "abc", are copied behind 2 bytes of head space, and the second view starts
  // at "def" in the caller's memory. Without a callback, freeing the packet has nobody to tell.
  PACKET_BUFFER *Buffer = PacketBufferFromFragments(Frags.data(), 2, 2, 3, nullptr, nullptr);
  ASSERT_NE(Buffer, nullptr);
  EXPECT_EQ(Bytes(Buffer), "abcdef");
  PacketBufferFree(Buffer);
  EXPECT_EQ(std::memcmp(Frags[1].Bulk, "cdef", 4), 0);
}

TEST_F(PacketBufferTest, FromFragmentsRefusesAPacketPastFourGigabytes) {
  RELEASE_LOG Log;
  UINT8 Byte = 0;
  // Lengths only; nothing is read when the packet is refused.
  BUFFER_FRAGMENT Frags[] = {{0x80000000u, &Byte}, {0x80000000u, &Byte}};
  EXPECT_EQ(PacketBufferFromFragments(Frags, 2, 0, 0, CountRelease, &Log), nullptr);
  BUFFER_FRAGMENT Big[] = {{0xFFFFFFF0u, &Byte}};
  // Head space counts towards the limit: 0xFFFFFFF0 + 0x10 again gives 0x100000000.
  EXPECT_EQ(PacketBufferFromFragments(Big, 1, 0x10, 0, CountRelease, &Log), nullptr);
  EXPECT_EQ(Fake.Attempts(), 0u);
  // A refused packet does not call the release, so the fragments remain the caller's to deal with.
  EXPECT_EQ(Log.Calls, 0);
}

// ---------------------------------------------------------------------------
// Combined packets
// ---------------------------------------------------------------------------

TEST_F(PacketBufferTest, FromListOutlivesTheCallersHandlesToTheListedBuffers) {
  // As a PDU is built: a header in a buffer of its own, data in the caller's
  // memory, the list owned by the combined packet's release callback.
  RELEASE_LOG DataLog;
  // On the heap because the list has to last as long as the combined packet, whose callback
  // deletes it.
  auto *List = new LIST_LINK;
  ListInit(List);
  PACKET_BUFFER *Header = Filled("HEADER", 4);
  PACKET_BUFFER *Empty = PacketBufferAllocate(8);
  PACKET_BUFFER *Data = FromTexts({"pay", "load"}, &DataLog);
  ASSERT_TRUE(Header && Empty && Data);
  for (PACKET_BUFFER *Buffer : {Header, Empty, Data}) {
    ListAppend(List, &Buffer->Link);
    // Each buffer now has two references, one that goes with the list and one for this test.
    Buffer->RefCount++;  // the caller's own handle
  }
  PACKET_BUFFER *Combined = PacketBufferFromList(List, 0, 0, FreeListAndItsHead, List);
  ASSERT_NE(Combined, nullptr);
  // Header gives one view and Data two, one for each of its fragments.
  EXPECT_EQ(Combined->ViewCount, 3u) << "the empty buffer adds no view";
  EXPECT_EQ(Combined->Views[0].Head, Header->Views[0].Head) << "views are shared, not copied";
  EXPECT_EQ(Combined->Views[2].Head, Data->Views[1].Head);
  // 3 + 3 + 2 for the listed buffers, 2 for the combined one: the temporary
  // fragment array is gone again.
  EXPECT_EQ(Fake.Live.size(), 10u);

  for (PACKET_BUFFER *Buffer : {Header, Empty, Data}) {
    PacketBufferFree(Buffer);
    // The buffer can still be read after the free because the list's reference is left.
    EXPECT_EQ(Buffer->RefCount, 1);
  }
  EXPECT_EQ(Bytes(Combined), "HEADERpayload");
  CHECK_VIEWS(Combined);
  // The combined packet has no room of its own: its blocks are its views.
  EXPECT_EQ(PacketBufferAllocateSpace(Combined, 1, FALSE), nullptr);

  // Freeing the combined packet runs the callback, which drops the last reference to each listed
  // buffer. Data's own release then runs in turn, which is the one call counted below.
  PacketBufferFree(Combined);
  EXPECT_EQ(DataLog.Calls, 1);
}

TEST_F(PacketBufferTest, FromListCopiesAContiguousHeaderWhenAsked) {
  LIST_LINK List;
  ListInit(&List);
  PACKET_BUFFER *A = Filled("0123");
  PACKET_BUFFER *B = Filled("456789");
  ListAppend(&List, &A->Link);
  ListAppend(&List, &B->Link);
  // A header of 6 bytes needs all of "0123" and two bytes of the second buffer, so those are
  // copied behind 2 bytes of head space and the remaining view starts at B's '6'.
  PACKET_BUFFER *Combined = PacketBufferFromList(&List, 2, 6, FreeListedBuffers, &List);
  ASSERT_NE(Combined, nullptr);
  ASSERT_EQ(Combined->ViewCount, 2u);
  EXPECT_EQ(std::string((char *)Combined->Views[0].Head, Combined->Views[0].Size), "012345");
  EXPECT_EQ(Combined->Views[1].Head, B->Views[0].Head + 2);
  EXPECT_EQ(Bytes(Combined), "0123456789");
  EXPECT_NE(PacketBufferAllocateSpace(Combined, 2, TRUE), nullptr);
  // The 10 bytes of data plus the 2 just reserved, which count although nothing was written to
  // them.
  EXPECT_EQ(Combined->TotalSize, 12u);
  PacketBufferFree(Combined);
  // The callback emptied the list but left its head, which belongs to this test.
  EXPECT_TRUE(ListIsEmpty(&List));
}

TEST_F(PacketBufferTest, FromAnEmptyListIsAnEmptyPacket) {
  LIST_LINK List;
  ListInit(&List);
  RELEASE_LOG Log;
  PACKET_BUFFER *Combined = PacketBufferFromList(&List, 0, 0, CountRelease, &Log);
  ASSERT_NE(Combined, nullptr);
  EXPECT_EQ(Combined->TotalSize, 0u);
  // There is one view even without data, because the operations below need a view to work on; its
  // block is empty and gives no room.
  EXPECT_EQ(Combined->ViewCount, 1u);
  EXPECT_EQ(PacketBufferAllocateSpace(Combined, 1, TRUE), nullptr);
  EXPECT_EQ(PacketBufferGetByte(Combined, 0, nullptr), nullptr);
  EXPECT_EQ(PacketBufferTrim(Combined, 1, FALSE), 0u);
  UINT32 Count = 0;
  // With no bytes to list, neither an array nor any room is required.
  EXPECT_EQ(PacketBufferToFragments(Combined, nullptr, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 0u);
  PacketBufferFree(Combined);
  EXPECT_EQ(Log.Calls, 1);
}

// ---------------------------------------------------------------------------
// Queues
// ---------------------------------------------------------------------------

class PacketQueueTest : public PacketBufferTest {
 protected:
  // Filled returns a buffer with one reference, and this passes it on to the queue. Flushing the
  // queue therefore frees these buffers, and every test that calls this has to end with a flush.
  void Queue(std::initializer_list<const char *> Texts) {
    for (const char *Text : Texts) {
      PacketQueueAppend(&Q, Filled(Text));
    }
  }
  // Part of the fixture and not set up by it, so each test calls PacketQueueInit before anything
  // else uses it.
  PACKET_QUEUE Q;
};

TEST_F(PacketQueueTest, InitAppendAndFlushKeepTheCounts) {
  // Fills the queue with a non-zero pattern, so a field that PacketQueueInit forgets does not pass
  // by happening to be zero.
  std::memset(&Q, 0xA5, sizeof(Q));
  PacketQueueInit(&Q);
  EXPECT_EQ(std::memcmp(&Q.Signature, "nbqu", 4), 0);
  EXPECT_EQ(Q.RefCount, 1);
  EXPECT_TRUE(ListIsEmpty(&Q.Link));
  EXPECT_TRUE(ListIsEmpty(&Q.Buffers));
  EXPECT_EQ(Q.TotalBytes, 0u);
  EXPECT_EQ(Q.BufferCount, 0u);

  // The empty buffer counts as a buffer but adds no bytes: with "defgh" appended there are 3
  // buffers and 3 + 0 + 5 = 8 bytes.
  Queue({"abc", ""});
  PACKET_BUFFER *Kept = Filled("defgh");
  Kept->RefCount++;  // the caller keeps its handle
  PacketQueueAppend(&Q, Kept);
  EXPECT_EQ(Q.TotalBytes, 8u);
  EXPECT_EQ(Q.BufferCount, 3u);
  // Appending adds at the end, so the last buffer in the list is the newest.
  EXPECT_EQ(PACKET_BUFFER_LIST(&Q.Buffers).Last(), Kept);

  PacketQueueFlush(&Q);
  EXPECT_EQ(Q.TotalBytes, 0u);
  EXPECT_EQ(Q.BufferCount, 0u);
  EXPECT_TRUE(ListIsEmpty(&Q.Buffers));
  // The flush dropped just the queue's own reference; the extra one taken above keeps the buffer
  // and its bytes.
  EXPECT_EQ(Kept->RefCount, 1);
  EXPECT_EQ(Bytes(Kept), "defgh");
  PacketBufferFree(Kept);
  // Flushing an empty queue is harmless; the queue is usable again.
  PacketQueueFlush(&Q);
  // Shows that the flush left a working list head, so no second init is needed.
  Queue({"x"});
  EXPECT_EQ(Q.TotalBytes, 1u);
  PacketQueueFlush(&Q);
}

TEST_F(PacketQueueTest, CopyReadsAcrossQueuedBuffers) {
  PacketQueueInit(&Q);
  Queue({"ab", "", "cde", "fghi"});
  // Offsets run through the queue as if it were one packet. Offset 4 goes past "ab", the empty
  // buffer and two bytes of "cde", so a request for 100 bytes returns "efghi", count 5. Offset 9
  // is just past the end and copies nothing.
  struct Case {
    UINT32 Offset, Length;
    const char *Expected;
  } Cases[] = {
      {0, 9, "abcdefghi"}, {0, 1, "a"},       {1, 2, "bc"},        {2, 3, "cde"},
      {3, 4, "defg"},      {4, 100, "efghi"}, {5, 2, "fg"},        {8, 5, "i"},
      {9, 1, ""},          {0, 0, ""},        {0xFFFFFFFF, 1, ""},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "offset " << C.Offset << " length " << C.Length);
    std::string Out(16, '#');
    UINT32 Copied = PacketQueueCopy(&Q, C.Offset, C.Length, (UINT8 *)Out.data());
    EXPECT_EQ(Copied, std::strlen(C.Expected));
    EXPECT_EQ(Out.substr(0, Copied), C.Expected);
    EXPECT_EQ(Out.substr(Copied), std::string(16 - Copied, '#')) << "wrote past the count";
  }
  PacketQueueFlush(&Q);
}

TEST_F(PacketQueueTest, CopyOfAnEmptyQueueCopiesNothing) {
  PacketQueueInit(&Q);
  // The marker must survive: with no buffer to read from, the call reports 0 and leaves the output
  // untouched.
  UINT8 Out = '#';
  EXPECT_EQ(PacketQueueCopy(&Q, 0, 1, &Out), 0u);
  EXPECT_EQ(Out, '#');
}

}  // namespace
