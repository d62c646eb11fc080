// Packet buffers: a packet is a sequence of views onto one or more memory
// blocks, so that a PDU header, data in the caller's memory and padding travel
// as one packet without being copied, and bytes can be reserved or trimmed at
// either end cheaply. The blocks belong to a reference-counted block vector
// that either frees them or hands them back to their owner through a release
// callback. A packet queue strings packet buffers together.
//
// No locks: a buffer is used from one context at a time. Constructors return
// null when an allocation fails and leave nothing allocated; callers report
// EFI_OUT_OF_RESOURCES. Signatures identify the records in a memory dump and
// are not checked here.
#pragma once

#include "support/primitives.h"
#include "uefi/types.h"

// A length-and-pointer pair: a block of a vector, and the fragment arrays that
// callers and the TCP transport exchange.
struct BUFFER_FRAGMENT {
  UINT32 Length;
  UINT8 *Bulk;
};
static_assert(sizeof(BUFFER_FRAGMENT) == 16);
static_assert(offsetof(BUFFER_FRAGMENT, Length) == 0 && offsetof(BUFFER_FRAGMENT, Bulk) == 8);

// Hands a vector's blocks back to their owner once no packet buffer uses them.
typedef VOID (*PACKET_RELEASE_CALLBACK)(VOID *Context);

inline constexpr UINT32 BLOCK_VECTOR_SIGNATURE = 0x6365766E;   // "nvec"
inline constexpr UINT32 PACKET_BUFFER_SIGNATURE = 0x6675626E;  // "nbuf"
inline constexpr UINT32 PACKET_QUEUE_SIGNATURE = 0x7571626E;   // "nbqu"

struct BLOCK_VECTOR {
  // Block 0 was allocated here even though the other blocks belong to the
  // owner behind FreeCallback.
  static constexpr UINT32 OwnsFirstBlock = 0x00000001;

  UINT32 Signature;
  INTN RefCount;  // one per packet buffer that uses the vector
  PACKET_RELEASE_CALLBACK FreeCallback;
  VOID *FreeContext;
  UINT32 Flags;
  UINT32 Length;  // bytes of all blocks, reserved head space included
  UINT32 BlockCount;
  BUFFER_FRAGMENT Blocks[];  // carried in the same allocation
};

// One window of a packet onto one block:
// BlockHead <= Head <= Tail <= BlockTail, Size == Tail - Head.
struct BUFFER_VIEW {
  UINT8 *BlockHead;
  UINT8 *BlockTail;
  UINT8 *Head;
  UINT8 *Tail;
  UINT32 Size;
};

// Views are in packet order and may be empty; byte 0 of the packet is the first
// byte of the first non-empty view.
struct PACKET_BUFFER {
  UINT32 Signature;
  INTN RefCount;   // one per handle; adding a reference is incrementing it
  LIST_LINK Link;  // what lists and packet queues chain
  BLOCK_VECTOR *Vector;
  UINT32 ViewCount;
  UINT32 TotalSize;     // the packet's length: the sum of the views' sizes
  BUFFER_VIEW Views[];  // carried in the same allocation
};

struct PACKET_QUEUE {
  UINT32 Signature;
  INTN RefCount;
  LIST_LINK Link;
  LIST_LINK Buffers;  // PACKET_BUFFER records, chained through their Link
  UINT32 TotalBytes;
  UINT32 BufferCount;
};

// The packet buffers of a list or queue.
using PACKET_BUFFER_LIST = LIST_VIEW<&PACKET_BUFFER::Link>;

// ---------------------------------------------------------------------------
// Packet buffers
// ---------------------------------------------------------------------------

// A zeroed packet buffer with ViewCount views, reference count 1 and an empty
// link, and (unless BlockCount is 0) a zeroed vector of BlockCount blocks
// attached to it. A buffer made without a vector is a shell that the caller
// gives one before use. Null when an allocation fails or ViewCount is 0.
PACKET_BUFFER *PacketBufferAllocateStruct(UINT32 BlockCount, UINT32 ViewCount);

// A buffer over one new block of Length bytes (contents undefined) with one
// empty view at the block's start: all of it is tail room.
PACKET_BUFFER *PacketBufferAllocate(UINT32 Length);

// Drops one reference; the last one releases the vector (freeing its blocks or
// handing them to the release callback) and frees the record. Null is ignored.
VOID PacketBufferFree(PACKET_BUFFER *Buffer);

// Takes every buffer off the list and drops one reference to each; the head
// itself stays with the caller.
VOID PacketBufferFreeList(LIST_LINK *Head);

// The byte at Offset and, when ViewIndex is not null, the view that holds it.
// Null when Offset is not inside the packet.
UINT8 *PacketBufferGetByte(PACKET_BUFFER *Buffer, UINT32 Offset, UINT32 *ViewIndex);

// Reserves Length contiguous bytes at the head or the tail of the packet and
// returns their start (contents undefined). Null, with the buffer unchanged,
// when the view at that end has not that much room; space is never split
// across views.
UINT8 *PacketBufferAllocateSpace(PACKET_BUFFER *Buffer, UINT32 Length, BOOLEAN FromHead);

// Removes up to Length bytes at the head or the tail; returns how many went.
UINT32 PacketBufferTrim(PACKET_BUFFER *Buffer, UINT32 Length, BOOLEAN FromHead);

// Copies up to Length bytes from Offset into Destination; returns how many.
UINT32 PacketBufferCopy(PACKET_BUFFER *Buffer, UINT32 Offset, UINT32 Length, UINT8 *Destination);

// A packet viewing the caller's fragments in place. When the first fragment is
// shorter than HeaderLength and there are several, the first HeaderLength
// bytes are copied into a block of their own so that the header is contiguous
// (a header longer than the fragments copies all of them); HeadSpace bytes of
// room come before it. Release(Context) is called once the packet is gone and
// the fragments are the caller's again; without a Release the fragments are
// simply never touched after that. Fragments of no bytes at all give one empty
// view. Null when an allocation fails or the packet would exceed 4 GiB; the
// caller's array is never modified.
PACKET_BUFFER *PacketBufferFromFragments(const BUFFER_FRAGMENT *Fragments, UINT32 FragmentCount,
                                         UINT32 HeadSpace, UINT32 HeaderLength,
                                         PACKET_RELEASE_CALLBACK Release, VOID *Context);

// One fragment per non-empty view, in packet order; *FragmentCount is the room
// in Fragments on entry and the number filled on return. EFI_BUFFER_TOO_SMALL,
// with the count unchanged, when there are more non-empty views than room.
[[nodiscard]] EFI_STATUS PacketBufferToFragments(PACKET_BUFFER *Buffer, BUFFER_FRAGMENT *Fragments,
                                                 UINT32 *FragmentCount);

// One packet viewing the non-empty views of all listed buffers in order, as
// PacketBufferFromFragments does. The listed buffers stay where they are; the
// release callback is what lets them go, so the combined packet keeps them
// alive for as long as it lives.
PACKET_BUFFER *PacketBufferFromList(LIST_LINK *Head, UINT32 HeadSpace, UINT32 HeaderLength,
                                    PACKET_RELEASE_CALLBACK Release, VOID *Context);

// ---------------------------------------------------------------------------
// Packet queues
// ---------------------------------------------------------------------------

VOID PacketQueueInit(PACKET_QUEUE *Queue);

// Queues Buffer at the tail. The queue takes over one reference: a caller that
// keeps using its own handle adds a reference first. A queued buffer keeps its
// size until the queue is flushed.
VOID PacketQueueAppend(PACKET_QUEUE *Queue, PACKET_BUFFER *Buffer);

// Copies up to Length bytes from Offset of the queued buffers' concatenation
// into Destination; returns how many.
UINT32 PacketQueueCopy(PACKET_QUEUE *Queue, UINT32 Offset, UINT32 Length, UINT8 *Destination);

// Drops every queued buffer.
VOID PacketQueueFlush(PACKET_QUEUE *Queue);
