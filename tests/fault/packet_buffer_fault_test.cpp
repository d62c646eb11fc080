// Every allocation of each packet-buffer construction failed in turn: the
// constructor answers null, nothing stays allocated, the caller's memory and
// buffers are left as they were and their release callbacks are not run.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/packet_buffer.h"
#include "support/pool_device_path.h"
#include "tests/unit/support/fake_pool.h"

namespace {

int gReleases;

void CountRelease(VOID *Context) {
  gReleases++;
}

void FreeListedBuffers(VOID *Context) {
  PacketBufferFreeList(static_cast<LIST_LINK *>(Context));
}

std::string Bytes(PACKET_BUFFER *Buffer) {
  std::string Out(Buffer->TotalSize, '\0');
  EXPECT_EQ(PacketBufferCopy(Buffer, 0, Buffer->TotalSize, (UINT8 *)Out.data()), Buffer->TotalSize);
  return Out;
}

// The caller's data, as a PDU's data segment would be.
struct CALLER_DATA {
  std::string Payload = "0123456789abcdefghij";
  std::vector<BUFFER_FRAGMENT> Frags;
  CALLER_DATA() {
    UINT8 *Base = (UINT8 *)Payload.data();
    Frags = {{3, Base}, {0, Base + 3}, {9, Base + 3}, {8, Base + 12}};
  }
  bool Unchanged() const {
    const UINT8 *Base = (const UINT8 *)Payload.data();
    return Payload == "0123456789abcdefghij" && Frags[0].Bulk == Base && Frags[0].Length == 3 &&
           Frags[1].Bulk == Base + 3 && Frags[1].Length == 0 && Frags[2].Bulk == Base + 3 &&
           Frags[2].Length == 9 && Frags[3].Bulk == Base + 12 && Frags[3].Length == 8;
  }
};

// One run of a scenario under a pool that fails its allocations from the
// FailAt-th one on, counted from Arm(): what a scenario sets up before it
// arms is not under test.
struct RUN {
  FakePool Pool;
  int FailAt = -1;
  UINTN ArmedAt = 0;
  void Arm() {
    ArmedAt = Pool.Attempts();
    Pool.FailAfter = FailAt;
  }
  void Disarm() { Pool.FailAfter = -1; }
  UINTN Counted() const { return Pool.Attempts() - ArmedAt; }
};

// A scenario builds, checks what it built, releases it all, and says whether
// it got its packet (EFI_SUCCESS) or was refused (EFI_OUT_OF_RESOURCES).
using SCENARIO = std::function<EFI_STATUS(RUN &Run)>;

// A constructor call that either makes a packet holding Expected or leaves
// the pool exactly as it found it and runs no release callback.
EFI_STATUS Construct(RUN &Run, const std::function<PACKET_BUFFER *()> &Make,
                     const std::string &Expected) {
  size_t LiveBefore = Run.Pool.Live.size();
  int ReleasesBefore = gReleases;
  PACKET_BUFFER *Buffer = Make();
  if (Buffer == nullptr) {
    EXPECT_EQ(Run.Pool.Live.size(), LiveBefore) << "a refused construction left memory behind";
    EXPECT_EQ(gReleases, ReleasesBefore) << "a refused construction ran the release callback";
    return EFI_OUT_OF_RESOURCES;
  }
  EXPECT_EQ(Bytes(Buffer), Expected);
  PacketBufferFree(Buffer);
  return EFI_SUCCESS;
}

void ReleaseOwnedList(VOID *Context) {
  PacketBufferFreeList(static_cast<LIST_LINK *>(Context));
  PoolFree(Context);
}

// As a PDU goes out: a header of its own, the caller's data in place, both
// joined, handed to the transport as fragments in a temporary array, then
// queued and read back as a receiver would.
EFI_STATUS SendAndQueue(RUN &Run) {
  CALLER_DATA Data;
  Run.Arm();
  PACKET_BUFFER *Header = PacketBufferAllocate(48);
  if (Header == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Bhs = PacketBufferAllocateSpace(Header, 48, FALSE);
  EXPECT_NE(Bhs, nullptr);
  std::memset(Bhs, 'H', 48);
  PACKET_BUFFER *Segment = PacketBufferFromFragments(Data.Frags.data(), (UINT32)Data.Frags.size(),
                                                     0, 0, CountRelease, nullptr);
  if (Segment == nullptr) {
    PacketBufferFree(Header);
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Parts = static_cast<LIST_LINK *>(PoolAllocate(sizeof(LIST_LINK)));
  if (Parts == nullptr) {
    PacketBufferFree(Segment);
    PacketBufferFree(Header);
    return EFI_OUT_OF_RESOURCES;
  }
  ListInit(Parts);
  ListAppend(Parts, &Header->Link);
  ListAppend(Parts, &Segment->Link);
  PACKET_BUFFER *Pdu = PacketBufferFromList(Parts, 0, 0, ReleaseOwnedList, Parts);
  if (Pdu == nullptr) {
    ReleaseOwnedList(Parts);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  auto *Frags =
      static_cast<BUFFER_FRAGMENT *>(PoolAllocate(Pdu->ViewCount * sizeof(BUFFER_FRAGMENT)));
  if (Frags == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    UINT32 Count = Pdu->ViewCount;
    EXPECT_EQ(PacketBufferToFragments(Pdu, Frags, &Count), EFI_SUCCESS);
    EXPECT_EQ(Count, 4u);
    PoolFree(Frags);
  }
  PACKET_QUEUE Queue;
  PacketQueueInit(&Queue);
  PacketQueueAppend(&Queue, Pdu);
  std::string Out(68, '\0');
  EXPECT_EQ(PacketQueueCopy(&Queue, 0, 100, (UINT8 *)Out.data()), 68u);
  EXPECT_EQ(Out, std::string(48, 'H') + Data.Payload);
  PacketQueueFlush(&Queue);
  EXPECT_EQ(gReleases, 1) << "the caller's data was not handed back";
  EXPECT_TRUE(Data.Unchanged());
  return Status;
}

// Two joins of the same caller-owned list; the listed buffers are the
// caller's before, during and after a refused join.
EFI_STATUS JoinList(RUN &Run) {
  CALLER_DATA Data;
  LIST_LINK List;
  ListInit(&List);
  PACKET_BUFFER *A = PacketBufferAllocate(8);
  std::memcpy(PacketBufferAllocateSpace(A, 5, FALSE), "head:", 5);
  PACKET_BUFFER *B = PacketBufferFromFragments(Data.Frags.data(), 4, 0, 0, CountRelease, nullptr);
  ListAppend(&List, &A->Link);
  ListAppend(&List, &B->Link);
  Run.Arm();
  EFI_STATUS Status = EFI_SUCCESS;
  struct Join {
    UINT32 HeadSpace, HeaderLength;
  } Joins[] = {{0, 0}, {4, 9}};
  for (const Join &J : Joins) {
    Status = Construct(
        Run,
        [&] { return PacketBufferFromList(&List, J.HeadSpace, J.HeaderLength, nullptr, nullptr); },
        "head:" + Data.Payload);
    if (Status != EFI_SUCCESS) {
      break;
    }
  }
  Run.Disarm();
  EXPECT_EQ(PACKET_BUFFER_LIST(&List).Count(), 2u);
  EXPECT_EQ(PACKET_BUFFER_LIST(&List).First(), A);
  EXPECT_EQ(A->RefCount, 1);
  EXPECT_EQ(B->RefCount, 1);
  EXPECT_EQ(Bytes(A), "head:");
  EXPECT_EQ(Bytes(B), Data.Payload);
  EXPECT_EQ(gReleases, 0);
  FreeListedBuffers(&List);
  EXPECT_TRUE(Data.Unchanged());
  return Status;
}

// A constructor alone, armed from its first allocation.
SCENARIO Alone(std::function<PACKET_BUFFER *(CALLER_DATA &)> Make, std::string Expected) {
  return [Make, Expected](RUN &Run) {
    CALLER_DATA Data;
    Run.Arm();
    EFI_STATUS Status = Construct(
        Run, [&] { return Make(Data); }, Expected);
    EXPECT_TRUE(Data.Unchanged());
    return Status;
  };
}

struct Case {
  const char *Name;
  SCENARIO Run;
  UINTN Allocations;  // what the scenario takes when nothing fails
};

TEST(PacketBufferFaultTest, EveryAllocationFailedInTurn) {
  const std::string Payload = CALLER_DATA().Payload;
  const Case Cases[] = {
      {"allocate",
       Alone(
           [](CALLER_DATA &) {
             PACKET_BUFFER *Buffer = PacketBufferAllocate(48);
             if (Buffer != nullptr) {
               std::memset(PacketBufferAllocateSpace(Buffer, 4, FALSE), 'x', 4);
             }
             return Buffer;
           },
           "xxxx"),
       3},
      {"allocate an empty block", Alone([](CALLER_DATA &) { return PacketBufferAllocate(0); }, ""),
       3},
      {"structure with blocks",
       Alone([](CALLER_DATA &) { return PacketBufferAllocateStruct(2, 3); }, ""), 2},
      {"structure alone", Alone([](CALLER_DATA &) { return PacketBufferAllocateStruct(0, 1); }, ""),
       1},
      {"fragments in place",
       Alone(
           [](CALLER_DATA &Data) {
             return PacketBufferFromFragments(Data.Frags.data(), 4, 0, 0, CountRelease, nullptr);
           },
           Payload),
       2},
      {"fragments with head space and a copied header",
       Alone(
           [](CALLER_DATA &Data) {
             return PacketBufferFromFragments(Data.Frags.data(), 4, 8, 7, CountRelease, nullptr);
           },
           Payload),
       3},
      {"no fragments",
       Alone(
           [](CALLER_DATA &) {
             return PacketBufferFromFragments(nullptr, 0, 0, 0, CountRelease, nullptr);
           },
           ""),
       2},
      {"list joined twice", JoinList, 3 + 4},
      {"send and queue", SendAndQueue, 3 + 2 + 1 + 3 + 1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    UINTN Allocations;
    {
      RUN Clean;
      gReleases = 0;
      ASSERT_EQ(C.Run(Clean), EFI_SUCCESS);
      EXPECT_TRUE(Clean.Pool.Live.empty()) << Clean.Pool.Live.size() << " buffers leaked";
      EXPECT_EQ(Clean.Pool.BadFrees, 0u);
      Allocations = Clean.Counted();
    }
    // Records carry their arrays: one allocation per record, one per owned block.
    EXPECT_EQ(Allocations, C.Allocations);
    for (UINTN Fail = 0; Fail < Allocations; Fail++) {
      SCOPED_TRACE(testing::Message()
                   << "allocation " << Fail << " of " << Allocations << " fails");
      RUN Run;
      Run.FailAt = (int)Fail;
      gReleases = 0;
      EXPECT_EQ(C.Run(Run), EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(Run.Counted(), Fail + 1) << "allocated again after a refusal";
      EXPECT_TRUE(Run.Pool.Live.empty()) << Run.Pool.Live.size() << " buffers leaked";
      EXPECT_EQ(Run.Pool.BadFrees, 0u) << "freed memory the pool never gave out";
    }
  }
}

}  // namespace
