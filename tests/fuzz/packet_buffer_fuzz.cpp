// Differential fuzz target for packet buffers. Random sequences of allocate /
// reserve / trim / copy / get-byte / to-fragments / from-fragments / from-list
// / reference / queue operations, with allocation failures injected into the
// constructors, run on the real buffers and on a model that keeps every block
// as a plain byte vector and every view as offsets into one. After each step
// the structure, the bytes, the reference counts, the release callbacks run
// and the live pool allocations must agree; at the end of every input nothing
// may be left in the pool. Sanitizers catch any access outside a block.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "support/packet_buffer.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/unit/support/fake_pool.h"

namespace {

// ---------------------------------------------------------------------------
// The model
// ---------------------------------------------------------------------------

// A piece of memory: pool blocks the buffers own and the caller's arenas.
// Base is the real address of byte 0, so that offsets turn into the pointers
// the real buffers must hold.
struct MBLOCK {
  std::vector<uint8_t> Bytes;
  uint8_t *Base;
};

struct MVIEW {
  std::shared_ptr<MBLOCK> Block;  // null only for the empty view of an empty packet
  size_t BlockHead, Head, Tail, BlockTail;
  size_t Size() const { return Tail - Head; }
};

uint8_t *Address(const MVIEW &View, size_t Offset) {
  return View.Block ? View.Block->Base + Offset : nullptr;
}

struct MBUFFER;

// One release callback's context: what a join keeps alive, or nothing.
struct RELEASE {
  bool Called = false;
  bool Expected = false;
  LIST_LINK Sources;
  std::vector<std::shared_ptr<MBUFFER>> ModelSources;
};

struct MBUFFER {
  PACKET_BUFFER *Real = nullptr;
  std::vector<MVIEW> Views;
  size_t VectorLength = 0;
  size_t OwnedBlocks = 0;      // pool blocks besides the record and the vector
  bool OverFragments = false;  // made from fragments or a list, not allocated whole
  int Refs = 1;
  bool Linked = false;  // its Link is in a queue or in a join's list
  bool Queued = false;  // its size must hold while it is queued
  RELEASE *Release = nullptr;

  size_t Total() const {
    size_t Sum = 0;
    for (const MVIEW &View : Views) {
      Sum += View.Size();
    }
    return Sum;
  }
  std::vector<uint8_t> Content() const {
    std::vector<uint8_t> Out;
    for (const MVIEW &View : Views) {
      if (View.Size() != 0) {
        Out.insert(Out.end(), View.Block->Bytes.begin() + View.Head,
                   View.Block->Bytes.begin() + View.Tail);
      }
    }
    return Out;
  }
};

// A caller's fragment: a range of some block.
struct MFRAGMENT {
  std::shared_ptr<MBLOCK> Block;
  size_t Offset, Length;
};

void ReleaseCallback(VOID *Context) {
  auto *Release = static_cast<RELEASE *>(Context);
  CHECK(!Release->Called);
  Release->Called = true;
  PacketBufferFreeList(&Release->Sources);
}

struct FUZZ {
  FakePool Pool;
  std::vector<std::shared_ptr<MBUFFER>> All;      // every buffer made, live or not
  std::vector<std::shared_ptr<MBUFFER>> Handles;  // one reference each
  std::vector<std::unique_ptr<RELEASE>> Releases;
  std::shared_ptr<MBLOCK> Arenas[2];
  std::vector<std::unique_ptr<uint8_t[]>> ArenaMemory;
  PACKET_QUEUE Queue;
  std::vector<std::shared_ptr<MBUFFER>> QueueItems;
  uint8_t Fill = 1;

  // Drops one reference in the model, with what the real code must do when it
  // is the last: run the release callback, which lets the join's sources go.
  void Drop(const std::shared_ptr<MBUFFER> &M) {
    CHECK(M->Refs > 0);
    if (--M->Refs > 0) {
      return;
    }
    if (M->Release != nullptr) {
      M->Release->Expected = true;
      for (const std::shared_ptr<MBUFFER> &Source : M->Release->ModelSources) {
        Source->Linked = false;
        Drop(Source);
      }
    }
  }

  void CheckBuffer(const MBUFFER &M) {
    const PACKET_BUFFER *R = M.Real;
    CHECK(R->Signature == PACKET_BUFFER_SIGNATURE);
    CHECK(R->RefCount == M.Refs);
    CHECK(R->ViewCount == M.Views.size());
    CHECK(R->TotalSize == M.Total());
    const BLOCK_VECTOR *V = R->Vector;
    CHECK(V != nullptr);
    CHECK(V->Signature == BLOCK_VECTOR_SIGNATURE);
    CHECK(V->RefCount == 1);
    CHECK(V->BlockCount == R->ViewCount);
    CHECK(V->Length == M.VectorLength);
    CHECK(((V->Flags & BLOCK_VECTOR::OwnsFirstBlock) != 0) == (M.OverFragments && M.OwnedBlocks));
    for (size_t Index = 0; Index < M.Views.size(); Index++) {
      const MVIEW &E = M.Views[Index];
      const BUFFER_VIEW &View = R->Views[Index];
      CHECK(View.BlockHead == Address(E, E.BlockHead));
      CHECK(View.Head == Address(E, E.Head));
      CHECK(View.Tail == Address(E, E.Tail));
      CHECK(View.BlockTail == Address(E, E.BlockTail));
      CHECK(View.Size == E.Size());
      CHECK(V->Blocks[Index].Bulk == View.BlockHead);
      CHECK(V->Blocks[Index].Length == E.BlockTail - E.BlockHead);
      if (E.Size() != 0) {
        CHECK(std::memcmp(View.Head, E.Block->Bytes.data() + E.Head, E.Size()) == 0);
      }
    }
  }

  void CheckAll() {
    size_t Expected = 0;
    for (const std::shared_ptr<MBUFFER> &M : All) {
      if (M->Refs > 0) {
        CheckBuffer(*M);
        Expected += 2 + M->OwnedBlocks;
      }
    }
    CHECK(Pool.Live.size() == Expected);
    CHECK(Pool.BadFrees == 0);
    for (const std::unique_ptr<RELEASE> &Release : Releases) {
      CHECK(Release->Called == Release->Expected);
    }
    size_t Bytes = 0;
    for (const std::shared_ptr<MBUFFER> &M : QueueItems) {
      Bytes += M->Total();
    }
    CHECK(Queue.TotalBytes == Bytes);
    CHECK(Queue.BufferCount == QueueItems.size());
    CHECK(PACKET_BUFFER_LIST(&Queue.Buffers).Count() == QueueItems.size());
  }

  std::shared_ptr<MBUFFER> Pick(FuzzedDataProvider &P) {
    if (Handles.empty()) {
      return nullptr;
    }
    return Handles[P.ConsumeIntegralInRange<size_t>(0, Handles.size() - 1)];
  }

  // Arms a failure of one of the next Allocations allocations, now and then.
  std::optional<int> MaybeFail(FuzzedDataProvider &P, int Allocations) {
    if (P.ConsumeIntegralInRange<int>(0, 7) != 0) {
      return std::nullopt;
    }
    int FailAt = P.ConsumeIntegralInRange<int>(0, Allocations - 1);
    Pool.FailAfter = FailAt;
    return FailAt;
  }

  // After a constructor: either it was refused as armed, having left nothing,
  // or it made its packet with exactly the allocations predicted.
  bool Constructed(void *Real, std::optional<int> FailAt, UINTN AttemptsBefore, size_t LiveBefore,
                   int Allocations) {
    Pool.FailAfter = -1;
    UINTN Made = Pool.Attempts() - AttemptsBefore;
    if (FailAt) {
      CHECK(Real == nullptr);
      CHECK(Made == (UINTN)*FailAt + 1);
      CHECK(Pool.Live.size() == LiveBefore);
      return false;
    }
    CHECK(Real != nullptr);
    CHECK(Made == (UINTN)Allocations);
    return true;
  }

  // -------------------------------------------------------------------------
  // Operations
  // -------------------------------------------------------------------------

  void Allocate(FuzzedDataProvider &P) {
    UINT32 Length = P.ConsumeIntegralInRange<UINT32>(0, 64);
    UINTN Attempts = Pool.Attempts();
    size_t Live = Pool.Live.size();
    std::optional<int> FailAt = MaybeFail(P, 3);
    PACKET_BUFFER *Real = PacketBufferAllocate(Length);
    if (!Constructed(Real, FailAt, Attempts, Live, 3)) {
      return;
    }
    auto Block = std::make_shared<MBLOCK>();
    Block->Bytes.resize(Length);
    Block->Base = Real->Vector->Blocks[0].Bulk;
    CHECK(Pool.Live.count(Block->Base) == 1 && Pool.Live[Block->Base] == Length);
    auto M = std::make_shared<MBUFFER>();
    M->Real = Real;
    M->Views.push_back({Block, 0, 0, 0, Length});
    M->VectorLength = Length;
    M->OwnedBlocks = 1;
    All.push_back(M);
    Handles.push_back(M);
  }

  void Reserve(FuzzedDataProvider &P) {
    std::shared_ptr<MBUFFER> M = Pick(P);
    UINT32 Length = P.ConsumeIntegralInRange<UINT32>(0, 80);
    BOOLEAN FromHead = P.ConsumeBool();
    if (!M || M->Queued) {
      return;
    }
    // Where the space must come from: the view at the chosen end of the data,
    // or the (empty) one just beyond it when that one has the room.
    std::vector<MVIEW> &Views = M->Views;
    size_t Index = 0;
    auto Room = [&](size_t I) {
      return FromHead ? Views[I].Head - Views[I].BlockHead : Views[I].BlockTail - Views[I].Tail;
    };
    if (M->Total() > 0) {
      if (FromHead) {
        while (Views[Index].Size() == 0) {
          Index++;
        }
        if (Room(Index) < Length && Index > 0) {
          Index--;
        }
      } else {
        Index = Views.size() - 1;
        while (Views[Index].Size() == 0) {
          Index--;
        }
        if (Room(Index) < Length && Index + 1 < Views.size()) {
          Index++;
        }
      }
    }
    UINT8 *Space = PacketBufferAllocateSpace(M->Real, Length, FromHead);
    if (Room(Index) < Length) {
      CHECK(Space == nullptr);
      return;
    }
    MVIEW &View = Views[Index];
    size_t Offset = FromHead ? View.Head - Length : View.Tail;
    CHECK(Space == Address(View, Offset));
    if (FromHead) {
      View.Head -= Length;
    } else {
      View.Tail += Length;
    }
    for (UINT32 Byte = 0; Byte < Length; Byte++) {
      Space[Byte] = Fill;
      View.Block->Bytes[Offset + Byte] = Fill;
      Fill++;
    }
  }

  void Trim(FuzzedDataProvider &P) {
    std::shared_ptr<MBUFFER> M = Pick(P);
    UINT32 Length = P.ConsumeIntegralInRange<UINT32>(0, 100);
    BOOLEAN FromHead = P.ConsumeBool();
    if (!M || M->Queued) {
      return;
    }
    size_t Removed = std::min<size_t>(Length, M->Total());
    size_t Left = Removed;
    for (size_t Step = 0; Step < M->Views.size() && Left > 0; Step++) {
      MVIEW &View = M->Views[FromHead ? Step : M->Views.size() - 1 - Step];
      size_t Take = std::min(Left, View.Size());
      if (FromHead) {
        View.Head += Take;
      } else {
        View.Tail -= Take;
      }
      Left -= Take;
    }
    CHECK(PacketBufferTrim(M->Real, Length, FromHead) == Removed);
  }

  void Copy(FuzzedDataProvider &P) {
    std::shared_ptr<MBUFFER> M = Pick(P);
    if (!M) {
      return;
    }
    std::vector<uint8_t> Content = M->Content();
    UINT32 Offset = P.ConsumeIntegralInRange<UINT32>(0, (UINT32)Content.size() + 4);
    UINT32 Length = P.ConsumeIntegralInRange<UINT32>(0, (UINT32)Content.size() + 4);
    size_t Expected =
        Offset >= Content.size() ? 0 : std::min<size_t>(Length, Content.size() - Offset);
    // Exactly as large as asked for, so that a write past it is caught.
    std::unique_ptr<uint8_t[]> Out(new uint8_t[Length]);
    CHECK(PacketBufferCopy(M->Real, Offset, Length, Out.get()) == Expected);
    CHECK(Expected == 0 || std::memcmp(Out.get(), Content.data() + Offset, Expected) == 0);
  }

  void GetByte(FuzzedDataProvider &P) {
    std::shared_ptr<MBUFFER> M = Pick(P);
    if (!M) {
      return;
    }
    UINT32 Offset = P.ConsumeIntegralInRange<UINT32>(0, (UINT32)M->Total() + 2);
    UINT32 Index = 0xFFFF;
    UINT8 *Byte = PacketBufferGetByte(M->Real, Offset, &Index);
    size_t Start = 0;
    for (size_t I = 0; I < M->Views.size(); I++) {
      const MVIEW &View = M->Views[I];
      if (Offset < Start + View.Size()) {
        CHECK(Byte == Address(View, View.Head + (Offset - Start)));
        CHECK(Index == I);
        return;
      }
      Start += View.Size();
    }
    CHECK(Byte == nullptr);
  }

  void ToFragments(FuzzedDataProvider &P) {
    std::shared_ptr<MBUFFER> M = Pick(P);
    if (!M) {
      return;
    }
    std::vector<BUFFER_FRAGMENT> Expected;
    for (const MVIEW &View : M->Views) {
      if (View.Size() != 0) {
        Expected.push_back({(UINT32)View.Size(), Address(View, View.Head)});
      }
    }
    UINT32 Room = P.ConsumeIntegralInRange<UINT32>(0, (UINT32)Expected.size() + 1);
    std::unique_ptr<BUFFER_FRAGMENT[]> Out(new BUFFER_FRAGMENT[Room]);
    UINT32 Count = Room;
    EFI_STATUS Status = PacketBufferToFragments(M->Real, Out.get(), &Count);
    if (Room < Expected.size()) {
      CHECK(Status == EFI_BUFFER_TOO_SMALL);
      CHECK(Count == Room);
      return;
    }
    CHECK(Status == EFI_SUCCESS);
    CHECK(Count == Expected.size());
    for (size_t I = 0; I < Expected.size(); I++) {
      CHECK(Out[I].Length == Expected[I].Length && Out[I].Bulk == Expected[I].Bulk);
    }
  }

  // The model of a packet over fragments: the header copied into a block of
  // its own behind the head space when it does not sit in the first
  // fragment, the rest viewed in place.
  std::shared_ptr<MBUFFER> ModelFromFragments(const std::vector<MFRAGMENT> &Frags, size_t HeadSpace,
                                              size_t HeaderLength) {
    auto M = std::make_shared<MBUFFER>();
    size_t Data = 0;
    for (const MFRAGMENT &F : Frags) {
      Data += F.Length;
    }
    if (Frags.size() <= 1 || Frags[0].Length >= HeaderLength) {
      HeaderLength = 0;
    }
    HeaderLength = std::min(HeaderLength, Data);
    std::vector<uint8_t> Header;
    size_t Next = 0, Skip = 0;
    while (Header.size() < HeaderLength) {
      const MFRAGMENT &F = Frags[Next];
      size_t Chunk = std::min(F.Length, HeaderLength - Header.size());
      Header.insert(Header.end(), F.Block->Bytes.begin() + F.Offset,
                    F.Block->Bytes.begin() + F.Offset + Chunk);
      if (Chunk == F.Length) {
        Next++;
      } else {
        Skip = Chunk;
      }
    }
    if (HeadSpace + HeaderLength != 0) {
      auto Block = std::make_shared<MBLOCK>();
      Block->Bytes.resize(HeadSpace + HeaderLength);
      std::copy(Header.begin(), Header.end(), Block->Bytes.begin() + HeadSpace);
      M->Views.push_back({Block, 0, HeadSpace, HeadSpace + HeaderLength, HeadSpace + HeaderLength});
      M->OwnedBlocks = 1;
    }
    for (size_t I = Next; I < Frags.size(); I++) {
      size_t From = Frags[I].Offset + (I == Next ? Skip : 0);
      size_t To = Frags[I].Offset + Frags[I].Length;
      M->Views.push_back({Frags[I].Block, From, From, To, To});
    }
    if (M->Views.empty()) {
      M->Views.push_back({nullptr, 0, 0, 0, 0});
    }
    M->VectorLength = HeadSpace + Data;
    M->OverFragments = true;
    return M;
  }

  // Completes the model of a new packet from the real one: the address of
  // its own block is the one thing only the real code knows.
  void Adopt(const std::shared_ptr<MBUFFER> &M, PACKET_BUFFER *Real) {
    M->Real = Real;
    if (M->OwnedBlocks != 0) {
      MBLOCK &Block = *M->Views[0].Block;
      Block.Base = Real->Vector->Blocks[0].Bulk;
      CHECK(Pool.Live.count(Block.Base) == 1 && Pool.Live[Block.Base] == Block.Bytes.size());
    }
    All.push_back(M);
    Handles.push_back(M);
  }

  void FromFragments(FuzzedDataProvider &P) {
    std::vector<MFRAGMENT> Frags(P.ConsumeIntegralInRange<size_t>(0, 6));
    std::vector<BUFFER_FRAGMENT> Real;
    for (MFRAGMENT &F : Frags) {
      F.Block = Arenas[P.ConsumeIntegralInRange<int>(0, 1)];
      F.Offset = P.ConsumeIntegralInRange<size_t>(0, F.Block->Bytes.size());
      F.Length = P.ConsumeIntegralInRange<size_t>(0, F.Block->Bytes.size() - F.Offset);
      Real.push_back({(UINT32)F.Length, F.Block->Base + F.Offset});
    }
    UINT32 HeadSpace = P.ConsumeIntegralInRange<UINT32>(0, 16);
    UINT32 HeaderLength = P.ConsumeIntegralInRange<UINT32>(0, 24);
    bool WithRelease = P.ConsumeIntegralInRange<int>(0, 3) != 0;
    std::shared_ptr<MBUFFER> M = ModelFromFragments(Frags, HeadSpace, HeaderLength);
    RELEASE *Release = nullptr;
    if (WithRelease) {
      Releases.push_back(std::make_unique<RELEASE>());
      Release = Releases.back().get();
      ListInit(&Release->Sources);
    }
    int Allocations = 2 + (int)M->OwnedBlocks;
    std::vector<BUFFER_FRAGMENT> Before = Real;
    UINTN Attempts = Pool.Attempts();
    size_t Live = Pool.Live.size();
    std::optional<int> FailAt = MaybeFail(P, Allocations);
    PACKET_BUFFER *Buffer =
        PacketBufferFromFragments(Real.data(), (UINT32)Real.size(), HeadSpace, HeaderLength,
                                  WithRelease ? ReleaseCallback : nullptr, Release);
    for (size_t I = 0; I < Real.size(); I++) {
      CHECK(Real[I].Bulk == Before[I].Bulk && Real[I].Length == Before[I].Length);
    }
    if (!Constructed(Buffer, FailAt, Attempts, Live, Allocations)) {
      return;
    }
    M->Release = Release;
    Adopt(M, Buffer);
  }

  void FromList(FuzzedDataProvider &P) {
    Releases.push_back(std::make_unique<RELEASE>());
    RELEASE *Release = Releases.back().get();
    ListInit(&Release->Sources);
    size_t Wanted = P.ConsumeIntegralInRange<size_t>(0, 4);
    std::vector<MFRAGMENT> Frags;
    size_t ViewTotal = 0;
    for (size_t Tries = 0; Tries < Wanted && !Handles.empty(); Tries++) {
      std::shared_ptr<MBUFFER> Source = Pick(P);
      if (Source->Linked) {
        continue;
      }
      Source->Linked = true;
      Source->Refs++;
      Source->Real->RefCount++;
      ListAppend(&Release->Sources, &Source->Real->Link);
      Release->ModelSources.push_back(Source);
      ViewTotal += Source->Views.size();
      for (const MVIEW &View : Source->Views) {
        if (View.Size() != 0) {
          Frags.push_back({View.Block, View.Head, View.Size()});
        }
      }
    }
    UINT32 HeadSpace = P.ConsumeIntegralInRange<UINT32>(0, 16);
    UINT32 HeaderLength = P.ConsumeIntegralInRange<UINT32>(0, 48);
    std::shared_ptr<MBUFFER> M = ModelFromFragments(Frags, HeadSpace, HeaderLength);
    int Allocations = (ViewTotal != 0 ? 1 : 0) + 2 + (int)M->OwnedBlocks;
    UINTN Attempts = Pool.Attempts();
    size_t Live = Pool.Live.size();
    std::optional<int> FailAt = MaybeFail(P, Allocations);
    PACKET_BUFFER *Buffer =
        PacketBufferFromList(&Release->Sources, HeadSpace, HeaderLength, ReleaseCallback, Release);
    if (!Constructed(Buffer, FailAt, Attempts, Live, Allocations)) {
      // Refused: the sources are still the caller's, list and all.
      CheckAll();
      PacketBufferFreeList(&Release->Sources);
      for (const std::shared_ptr<MBUFFER> &Source : Release->ModelSources) {
        Source->Linked = false;
        Drop(Source);
      }
      Release->ModelSources.clear();
      return;
    }
    M->Release = Release;
    Adopt(M, Buffer);
  }

  void Free(FuzzedDataProvider &P) {
    if (Handles.empty()) {
      return;
    }
    size_t Index = P.ConsumeIntegralInRange<size_t>(0, Handles.size() - 1);
    std::shared_ptr<MBUFFER> M = Handles[Index];
    Handles.erase(Handles.begin() + Index);
    PacketBufferFree(M->Real);
    Drop(M);
  }

  void AddReference(FuzzedDataProvider &P) {
    std::shared_ptr<MBUFFER> M = Pick(P);
    if (!M || Handles.size() >= 32) {
      return;
    }
    M->Real->RefCount++;
    M->Refs++;
    Handles.push_back(M);
  }

  void QueueAppend(FuzzedDataProvider &P) {
    std::shared_ptr<MBUFFER> M = Pick(P);
    if (!M || M->Linked) {
      return;
    }
    // The queue takes a reference of its own; the handle stays the fuzzer's.
    M->Real->RefCount++;
    M->Refs++;
    M->Linked = M->Queued = true;
    PacketQueueAppend(&Queue, M->Real);
    QueueItems.push_back(M);
  }

  void QueueCopy(FuzzedDataProvider &P) {
    std::vector<uint8_t> Content;
    for (const std::shared_ptr<MBUFFER> &M : QueueItems) {
      std::vector<uint8_t> Part = M->Content();
      Content.insert(Content.end(), Part.begin(), Part.end());
    }
    UINT32 Offset = P.ConsumeIntegralInRange<UINT32>(0, (UINT32)Content.size() + 4);
    UINT32 Length = P.ConsumeIntegralInRange<UINT32>(0, (UINT32)Content.size() + 4);
    size_t Expected =
        Offset >= Content.size() ? 0 : std::min<size_t>(Length, Content.size() - Offset);
    std::unique_ptr<uint8_t[]> Out(new uint8_t[Length]);
    CHECK(PacketQueueCopy(&Queue, Offset, Length, Out.get()) == Expected);
    CHECK(Expected == 0 || std::memcmp(Out.get(), Content.data() + Offset, Expected) == 0);
  }

  void QueueFlush() {
    PacketQueueFlush(&Queue);
    for (const std::shared_ptr<MBUFFER> &M : QueueItems) {
      M->Linked = M->Queued = false;
      Drop(M);
    }
    QueueItems.clear();
  }

  // -------------------------------------------------------------------------
  // One input
  // -------------------------------------------------------------------------

  void Run(FuzzedDataProvider &P) {
    for (std::shared_ptr<MBLOCK> &Arena : Arenas) {
      size_t Size = P.ConsumeIntegralInRange<size_t>(1, 64);
      ArenaMemory.emplace_back(new uint8_t[Size]);
      Arena = std::make_shared<MBLOCK>();
      Arena->Base = ArenaMemory.back().get();
      Arena->Bytes.resize(Size);
      for (size_t I = 0; I < Size; I++) {
        Arena->Base[I] = Arena->Bytes[I] = (uint8_t)(0x80 + I);
      }
    }
    PacketQueueInit(&Queue);
    for (int Step = 0; Step < 256 && P.remaining_bytes() > 0; Step++) {
      switch (P.ConsumeIntegralInRange<int>(0, 12)) {
        case 0:
          Allocate(P);
          break;
        case 1:
          Reserve(P);
          break;
        case 2:
          Trim(P);
          break;
        case 3:
          Copy(P);
          break;
        case 4:
          GetByte(P);
          break;
        case 5:
          ToFragments(P);
          break;
        case 6:
          FromFragments(P);
          break;
        case 7:
          FromList(P);
          break;
        case 8:
          Free(P);
          break;
        case 9:
          AddReference(P);
          break;
        case 10:
          QueueAppend(P);
          break;
        case 11:
          QueueCopy(P);
          break;
        case 12:
          QueueFlush();
          break;
      }
      CheckAll();
    }
    // Everything goes: the handles, then what the queue holds.
    while (!Handles.empty()) {
      std::shared_ptr<MBUFFER> M = Handles.back();
      Handles.pop_back();
      PacketBufferFree(M->Real);
      Drop(M);
    }
    CheckAll();
    QueueFlush();
    CheckAll();
    CHECK(Pool.Live.empty());
    for (const std::shared_ptr<MBUFFER> &M : All) {
      CHECK(M->Refs == 0);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider P(Data, Size);
  FUZZ Fuzz;
  Fuzz.Run(P);
  return 0;
}
