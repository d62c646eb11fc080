/*
 * Builds packets as arrays of views onto memory blocks, so that data is reserved, trimmed and
 * joined mostly by moving pointers. A packet holds one reference on its block vector; when the
 * packet's last reference goes, the vector's is dropped, and the vector then either frees its
 * blocks or calls the owner's release callback. Reserving, trimming and copying all walk the views
 * in order and rely on TotalSize being the sum of the view sizes. Lists and queues chain packets
 * through their Link, and a queue also keeps a byte total that its copy uses as a limit.
 */
#include "support/packet_buffer.h"

#include "support/pool_device_path.h"

static constexpr UINT64 MaxPacketLength = 0xFFFFFFFFu;

static UINT32 Min32(UINT32 A, UINT32 B) {
  return A < B ? A : B;
}

// Stands in for a missing release callback, so that a vector over fragments
// that belong to someone else never frees them.
static VOID ReleaseNothing(VOID *Context) {}

// ---------------------------------------------------------------------------
// Records and their lifetime
// ---------------------------------------------------------------------------

PACKET_BUFFER *PacketBufferAllocateStruct(UINT32 BlockCount, UINT32 ViewCount) {
  // Every operation reads at least one view.
  if (ViewCount == 0) {
    return nullptr;
  }
  // The views lie behind the record in one allocation. Widening the count first makes the
  // multiplication 64-bit, so that a large count cannot wrap to a small size.
  auto *Buffer = static_cast<PACKET_BUFFER *>(
      PoolAllocateZero(sizeof(PACKET_BUFFER) + (UINTN)ViewCount * sizeof(BUFFER_VIEW)));
  if (Buffer == nullptr) {
    return nullptr;
  }
  Buffer->Signature = PACKET_BUFFER_SIGNATURE;
  Buffer->RefCount = 1;
  ListInit(&Buffer->Link);
  Buffer->ViewCount = ViewCount;
  if (BlockCount != 0) {
    auto *Vector = static_cast<BLOCK_VECTOR *>(
        PoolAllocateZero(sizeof(BLOCK_VECTOR) + (UINTN)BlockCount * sizeof(BUFFER_FRAGMENT)));
    if (Vector == nullptr) {
      // The caller sees either both records or none.
      PoolFree(Buffer);
      return nullptr;
    }
    Vector->Signature = BLOCK_VECTOR_SIGNATURE;
    Vector->RefCount = 1;
    Vector->BlockCount = BlockCount;
    Buffer->Vector = Vector;
  }
  return Buffer;
}

PACKET_BUFFER *PacketBufferAllocate(UINT32 Length) {
  PACKET_BUFFER *Buffer = PacketBufferAllocateStruct(1, 1);
  if (Buffer == nullptr) {
    return nullptr;
  }
  auto *Block = static_cast<UINT8 *>(PoolAllocate(Length));
  if (Block == nullptr) {
    // This works on the half-built packet: the vector has no callback and its only block is still
    // null, so just the two records are freed.
    PacketBufferFree(Buffer);
    return nullptr;
  }
  BLOCK_VECTOR *Vector = Buffer->Vector;
  Vector->Length = Length;
  Vector->Blocks[0].Length = Length;
  Vector->Blocks[0].Bulk = Block;
  BUFFER_VIEW *View = &Buffer->Views[0];
  // Size and TotalSize are already 0 from the zeroed allocation. As Head equals BlockHead there is
  // no head room yet: reserving at the tail and then trimming the same amount from the head
  // creates some.
  View->BlockHead = View->Head = View->Tail = Block;
  View->BlockTail = Block + Length;
  return Buffer;
}

// Drops the reference of one packet buffer; the last one gives the blocks back.
static VOID BlockVectorRelease(BLOCK_VECTOR *Vector) {
  if (--Vector->RefCount > 0) {
    return;
  }
  // Null blocks are those a failed constructor never filled in.
  if (Vector->FreeCallback != nullptr) {
    // A callback means that the blocks belong to someone else, except a first block marked as
    // allocated here. That one is freed separately, because the owner behind the callback does not
    // know of it.
    if ((Vector->Flags & BLOCK_VECTOR::OwnsFirstBlock) != 0 && Vector->Blocks[0].Bulk != nullptr) {
      PoolFree(Vector->Blocks[0].Bulk);
    }
    Vector->FreeCallback(Vector->FreeContext);
  } else {
    // Without a callback each block is a pool allocation of its own and is freed one by one.
    for (UINT32 Index = 0; Index < Vector->BlockCount; Index++) {
      if (Vector->Blocks[Index].Bulk != nullptr) {
        PoolFree(Vector->Blocks[Index].Bulk);
      }
    }
  }
  PoolFree(Vector);
}

VOID PacketBufferFree(PACKET_BUFFER *Buffer) {
  // The count drops even when the packet lives on, so the caller's handle is used up by this call
  // in either case.
  if (Buffer == nullptr || --Buffer->RefCount > 0) {
    return;
  }
  // A shell made without a vector may be dropped before it was given one.
  if (Buffer->Vector != nullptr) {
    BlockVectorRelease(Buffer->Vector);
  }
  PoolFree(Buffer);
}

VOID PacketBufferFreeList(LIST_LINK *Head) {
  for (PACKET_BUFFER *Buffer : PACKET_BUFFER_LIST(Head)) {
    // Unlinked before the reference is dropped: the free may destroy the record, and a packet that
    // others still hold must not stay chained to this list.
    PACKET_BUFFER_LIST::Unlink(Buffer);
    PacketBufferFree(Buffer);
  }
}

// ---------------------------------------------------------------------------
// Bytes of one packet
// ---------------------------------------------------------------------------

UINT8 *PacketBufferGetByte(PACKET_BUFFER *Buffer, UINT32 Offset, UINT32 *ViewIndex) {
  if (Offset >= Buffer->TotalSize) {
    return nullptr;
  }
  UINT32 Start = 0;
  // Start is the packet offset of the current view and never passes Offset, so the unsigned
  // difference cannot wrap. With view sizes 0, 14 and 100, offset 20 gives Start 14 and byte 6 of
  // view 2.
  for (UINT32 Index = 0; Index < Buffer->ViewCount; Index++) {
    BUFFER_VIEW *View = &Buffer->Views[Index];
    // Empty views hold no offset and fall through here.
    if (Offset - Start < View->Size) {
      if (ViewIndex != nullptr) {
        *ViewIndex = Index;
      }
      return View->Head + (Offset - Start);
    }
    Start += View->Size;
  }
  // Reached only if the views hold fewer bytes than TotalSize claims.
  return nullptr;
}

UINT8 *PacketBufferAllocateSpace(PACKET_BUFFER *Buffer, UINT32 Length, BOOLEAN FromHead) {
  // An empty packet uses view 0 for either end.
  UINT32 Index = 0;
  if (FromHead) {
    if (Buffer->TotalSize > 0) {
      (VOID) PacketBufferGetByte(Buffer, 0, &Index);
      // An empty view just before the data may still have room at its head.
      if ((UINTN)(Buffer->Views[Index].Head - Buffer->Views[Index].BlockHead) < Length &&
          Index > 0) {
        // The view found holds byte 0, so the one before it is empty and bytes placed there still
        // come first. Only this one neighbour is tried.
        Index--;
      }
    }
    BUFFER_VIEW *View = &Buffer->Views[Index];
    if ((UINTN)(View->Head - View->BlockHead) < Length) {
      return nullptr;
    }
    View->Head -= Length;
    View->Size += Length;
    Buffer->TotalSize += Length;
    return View->Head;
  }

  if (Buffer->TotalSize > 0) {
    (VOID) PacketBufferGetByte(Buffer, Buffer->TotalSize - 1, &Index);
    // Likewise an empty view just after the data.
    if ((UINTN)(Buffer->Views[Index].BlockTail - Buffer->Views[Index].Tail) < Length &&
        Index < Buffer->ViewCount - 1) {
      // The views after the one with the last byte are empty, so bytes placed here still follow
      // the data directly.
      Index++;
    }
  }
  BUFFER_VIEW *View = &Buffer->Views[Index];
  // Nothing has been changed up to this point, so a refusal leaves the packet as it was.
  if ((UINTN)(View->BlockTail - View->Tail) < Length) {
    return nullptr;
  }
  UINT8 *Space = View->Tail;
  View->Tail += Length;
  View->Size += Length;
  Buffer->TotalSize += Length;
  return Space;
}

UINT32 PacketBufferTrim(PACKET_BUFFER *Buffer, UINT32 Length, BOOLEAN FromHead) {
  Length = Min32(Length, Buffer->TotalSize);
  Buffer->TotalSize -= Length;
  UINT32 Left = Length;
  // The walk goes inwards from the chosen end. Trimming 15 bytes from the head of views of 10 and
  // 20 takes 10 from the first and 5 from the second. The bytes stay in their blocks and become
  // room that PacketBufferAllocateSpace can hand out again.
  for (UINT32 Step = 0; Step < Buffer->ViewCount && Left > 0; Step++) {
    BUFFER_VIEW *View = &Buffer->Views[FromHead ? Step : Buffer->ViewCount - 1 - Step];
    UINT32 Take = Min32(Left, View->Size);
    if (FromHead) {
      View->Head += Take;
    } else {
      View->Tail -= Take;
    }
    View->Size -= Take;
    Left -= Take;
  }
  return Length;
}

UINT32 PacketBufferCopy(PACKET_BUFFER *Buffer, UINT32 Offset, UINT32 Length, UINT8 *Destination) {
  if (Length == 0 || Offset >= Buffer->TotalSize) {
    return 0;
  }
  // Cut to what the packet holds from Offset on, so the result can be shorter than asked for.
  Length = Min32(Length, Buffer->TotalSize - Offset);
  UINT32 Index = 0;
  UINT8 *Byte = PacketBufferGetByte(Buffer, Offset, &Index);
  if (Byte == nullptr) {
    return 0;
  }
  // Only the first view is entered in the middle; later ones are copied from their Head. With
  // views of 10 and 20, copying 10 bytes from offset 6 takes 4 and then 6.
  UINT32 Copied = Min32((UINT32)(Buffer->Views[Index].Tail - Byte), Length);
  MemMove(Destination, Byte, Copied);
  for (Index++; Index < Buffer->ViewCount && Copied < Length; Index++) {
    BUFFER_VIEW *View = &Buffer->Views[Index];
    UINT32 Chunk = Min32(View->Size, Length - Copied);
    MemMove(Destination + Copied, View->Head, Chunk);
    Copied += Chunk;
  }
  return Copied;
}

// ---------------------------------------------------------------------------
// Packets over other memory
// ---------------------------------------------------------------------------

PACKET_BUFFER *PacketBufferFromFragments(const BUFFER_FRAGMENT *Fragments, UINT32 FragmentCount,
                                         UINT32 HeadSpace, UINT32 HeaderLength,
                                         PACKET_RELEASE_CALLBACK Release, VOID *Context) {
  // Summed in 64 bits so that an oversized packet is noticed and not wrapped to a small length.
  UINT64 DataBytes = 0;
  for (UINT32 Index = 0; Index < FragmentCount; Index++) {
    DataBytes += Fragments[Index].Length;
  }
  // The vector's length counts the head space too, in 32 bits.
  if (HeadSpace + DataBytes > MaxPacketLength) {
    return nullptr;
  }
  // A header that already sits in the first fragment is left there; one
  // longer than the packet has only the packet's bytes to copy.
  if (FragmentCount <= 1 || Fragments[0].Length >= HeaderLength) {
    HeaderLength = 0;
  }
  // This limit also ends the copy loop below: it cannot ask for more bytes than the fragments
  // have.
  if (HeaderLength > DataBytes) {
    HeaderLength = (UINT32)DataBytes;
  }

  // The sum fits in 32 bits because of the length check above. Head space alone is enough to need
  // a block.
  UINT32 FirstLength = HeadSpace + HeaderLength;
  UINT8 *First = nullptr;
  if (FirstLength != 0) {
    First = static_cast<UINT8 *>(PoolAllocate(FirstLength));
    if (First == nullptr) {
      return nullptr;
    }
  }
  // Next is the first fragment not wholly copied, Skip the part of it that was.
  UINT32 Next = 0;
  UINT32 Skip = 0;
  UINT8 *Header = First + HeadSpace;
  // With fragments of 8, 20 and 100 bytes and a 20-byte header, this copies 8 and then 12 bytes
  // and ends with Next 1 and Skip 12. An empty fragment is stepped over with a chunk of 0.
  for (UINT32 Left = HeaderLength; Left > 0;) {
    UINT32 Chunk = Min32(Fragments[Next].Length, Left);
    MemMove(Header, Fragments[Next].Bulk, Chunk);
    Header += Chunk;
    Left -= Chunk;
    if (Chunk == Fragments[Next].Length) {
      Next++;
    } else {
      Skip = Chunk;
    }
  }

  // Nothing at all still makes a packet: one empty view over no memory.
  UINT32 ViewCount = (FragmentCount - Next) + (First != nullptr ? 1 : 0);
  if (ViewCount == 0) {
    ViewCount = 1;
  }
  // Blocks and views are equal in number, so one Slot index serves both arrays below.
  PACKET_BUFFER *Buffer = PacketBufferAllocateStruct(ViewCount, ViewCount);
  if (Buffer == nullptr) {
    // Release is not called on failure: the fragments simply remain the caller's.
    if (First != nullptr) {
      PoolFree(First);
    }
    return nullptr;
  }
  BLOCK_VECTOR *Vector = Buffer->Vector;
  Vector->FreeCallback = Release != nullptr ? Release : ReleaseNothing;
  Vector->FreeContext = Context;
  // Tells BlockVectorRelease to free block 0 itself before it calls the owner back.
  Vector->Flags = First != nullptr ? BLOCK_VECTOR::OwnsFirstBlock : 0;

  UINT32 Slot = 0;
  if (First != nullptr) {
    // The head space stays in front of view 0 as room for a header added later.
    Vector->Blocks[0].Length = FirstLength;
    Vector->Blocks[0].Bulk = First;
    BUFFER_VIEW *View = &Buffer->Views[0];
    // With HeadSpace 32 and a 20-byte header the block has 52 bytes and Head lies 32 bytes in.
    // Without a copied header the view is empty, with Head and Tail at the block's end;
    // PacketBufferAllocateSpace finds its room by stepping back from the first view with data.
    View->BlockHead = First;
    View->BlockTail = View->Tail = First + FirstLength;
    View->Head = First + HeadSpace;
    View->Size = HeaderLength;
    Slot = 1;
  }
  for (UINT32 Index = Next; Index < FragmentCount; Index++, Slot++) {
    // Only the fragment in which the header ended starts late; its copied bytes are already in
    // view 0.
    UINT32 Offset = Index == Next ? Skip : 0;
    UINT8 *Bulk = Fragments[Index].Bulk + Offset;
    UINT32 Length = Fragments[Index].Length - Offset;
    Vector->Blocks[Slot].Length = Length;
    Vector->Blocks[Slot].Bulk = Bulk;
    BUFFER_VIEW *View = &Buffer->Views[Slot];
    // The view fills its block, so a fragment offers no spare room until it is trimmed, and
    // reservations cannot reach memory outside it.
    View->BlockHead = View->Head = Bulk;
    View->BlockTail = View->Tail = Bulk + Length;
    View->Size = Length;
  }
  // The two lengths differ by the head space, which belongs to the block but not to the packet.
  Vector->Length = HeadSpace + (UINT32)DataBytes;
  Buffer->TotalSize = (UINT32)DataBytes;
  return Buffer;
}

EFI_STATUS PacketBufferToFragments(PACKET_BUFFER *Buffer, BUFFER_FRAGMENT *Fragments,
                                   UINT32 *FragmentCount) {
  // Counted before anything is written, so that a refusal leaves the caller's array and count
  // untouched.
  UINT32 Needed = 0;
  for (UINT32 Index = 0; Index < Buffer->ViewCount; Index++) {
    if (Buffer->Views[Index].Size != 0) {
      Needed++;
    }
  }
  if (Needed > *FragmentCount) {
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT32 Filled = 0;
  for (UINT32 Index = 0; Index < Buffer->ViewCount; Index++) {
    BUFFER_VIEW *View = &Buffer->Views[Index];
    if (View->Size != 0) {
      Fragments[Filled].Length = View->Size;
      // Points into the packet's own memory and takes no reference: the fragments are good only
      // while the packet keeps its blocks.
      Fragments[Filled].Bulk = View->Head;
      Filled++;
    }
  }
  *FragmentCount = Filled;
  return EFI_SUCCESS;
}

PACKET_BUFFER *PacketBufferFromList(LIST_LINK *Head, UINT32 HeadSpace, UINT32 HeaderLength,
                                    PACKET_RELEASE_CALLBACK Release, VOID *Context) {
  UINT32 Count = 0;
  for (PACKET_BUFFER *Buffer : PACKET_BUFFER_LIST(Head)) {
    // Empty views are counted too, so this is an upper limit and the array may end up partly
    // unused.
    Count += Buffer->ViewCount;
  }
  BUFFER_FRAGMENT *Fragments = nullptr;
  if (Count != 0) {
    Fragments =
        static_cast<BUFFER_FRAGMENT *>(PoolAllocate((UINTN)Count * sizeof(BUFFER_FRAGMENT)));
    if (Fragments == nullptr) {
      return nullptr;
    }
  }
  UINT32 Filled = 0;
  for (PACKET_BUFFER *Buffer : PACKET_BUFFER_LIST(Head)) {
    // Room goes in as the free slots and comes back as the slots filled. It always suffices,
    // because every view was counted above.
    UINT32 Room = Count - Filled;
    if (PacketBufferToFragments(Buffer, Fragments + Filled, &Room) == EFI_SUCCESS) {
      Filled += Room;
    }
  }
  PACKET_BUFFER *Combined =
      PacketBufferFromFragments(Fragments, Filled, HeadSpace, HeaderLength, Release, Context);
  if (Fragments != nullptr) {
    // The combined packet has copied the lengths and pointers, so the array itself is no longer
    // needed, whether or not the packet was made.
    PoolFree(Fragments);
  }
  return Combined;
}

// ---------------------------------------------------------------------------
// Packet queues
// ---------------------------------------------------------------------------

VOID PacketQueueInit(PACKET_QUEUE *Queue) {
  Queue->Signature = PACKET_QUEUE_SIGNATURE;
  Queue->RefCount = 1;
  ListInit(&Queue->Link);
  ListInit(&Queue->Buffers);
  Queue->TotalBytes = 0;
  Queue->BufferCount = 0;
}

VOID PacketQueueAppend(PACKET_QUEUE *Queue, PACKET_BUFFER *Buffer) {
  // The chain runs through the packet's only Link, so a packet can be in one list or queue at a
  // time.
  ListAppend(&Queue->Buffers, &Buffer->Link);
  // The size is taken once, here; trimming a queued packet would leave the total out of step.
  Queue->TotalBytes += Buffer->TotalSize;
  Queue->BufferCount++;
}

UINT32 PacketQueueCopy(PACKET_QUEUE *Queue, UINT32 Offset, UINT32 Length, UINT8 *Destination) {
  if (Length == 0 || Offset >= Queue->TotalBytes) {
    return 0;
  }
  // Cannot underflow, as Offset was just found to be below TotalBytes.
  Length = Min32(Length, Queue->TotalBytes - Offset);
  PACKET_BUFFER_LIST Buffers(&Queue->Buffers);
  UINT32 Start = 0;
  BOOLEAN Found = FALSE;
  UINT32 Copied = 0;
  // The walk ends with the list as well, whatever TotalBytes says.
  for (PACKET_BUFFER *Buffer : Buffers) {
    if (!Found) {
      // With packets of 100, 50 and 50 bytes, 60 bytes from offset 120 pass over the first, take
      // 30 from offset 20 of the second and 30 from the third.
      if (Offset - Start >= Buffer->TotalSize) {
        Start += Buffer->TotalSize;
        continue;
      }
      Found = TRUE;
      Copied = PacketBufferCopy(Buffer, Offset - Start, Length, Destination);
    } else {
      Copied += PacketBufferCopy(Buffer, 0, Length - Copied, Destination + Copied);
    }
    if (Copied == Length) {
      break;
    }
  }
  return Copied;
}

VOID PacketQueueFlush(PACKET_QUEUE *Queue) {
  // Packets that someone else still references survive this. With both counters back at 0, the
  // queue can be filled again without another PacketQueueInit.
  PacketBufferFreeList(&Queue->Buffers);
  Queue->TotalBytes = 0;
  Queue->BufferCount = 0;
}
