// Building PDUs and the sequence-number rules.
#include "drivers/brannock/pdu_formats.h"

#include "drivers/brannock/session.h"
#include "support/pool_device_path.h"

namespace {

// Release callback for packets that view memory they do not own: it does nothing, so the caller's
// bytes outlive the packet.
VOID KeepCallerData(VOID *Context) {}

// A joined PDU owns the list of its parts: releasing it releases them.
VOID ReleaseParts(VOID *Context) {
  LIST_LINK *Parts = (LIST_LINK *)Context;
  // The parts go first, because the list head freed on the next line is what leads to them.
  PacketBufferFreeList(Parts);
  PoolFree(Parts);
}

}  // namespace

// ---------------------------------------------------------------------------
// Building PDUs
// ---------------------------------------------------------------------------

PACKET_BUFFER *PduCreate(UINT32 HeaderSize, UINT32 DataRoom) {
  // Written as a subtraction because the sum itself could wrap: with a 48-byte header, DataRoom
  // may be at most 0xFFFFFFCF.
  if (DataRoom > 0xFFFFFFFFu - HeaderSize) {
    return nullptr;
  }
  PACKET_BUFFER *Pdu = PacketBufferAllocate(HeaderSize + DataRoom);
  if (Pdu == nullptr) {
    return nullptr;
  }
  UINT8 *Header = PacketBufferAllocateSpace(Pdu, HeaderSize, FALSE);
  if (Header == nullptr) {
    PacketBufferFree(Pdu);
    return nullptr;
  }
  MemZero(Header, HeaderSize);
  return Pdu;
}

ISCSI_BASIC_HEADER *PduHeader(PACKET_BUFFER *Pdu) {
  UINT32 View = 0;
  UINT8 *Header = PacketBufferGetByte(Pdu, 0, &View);
  // The caller reads the header through one pointer, so all 48 bytes must lie in the view that
  // holds byte 0.
  if (Header == nullptr || Pdu->Views[View].Tail - Header < (INTN)ISCSI_BHS_SIZE) {
    return nullptr;
  }
  return (ISCSI_BASIC_HEADER *)Header;
}

EFI_STATUS PduAppendKeyValue(PACKET_BUFFER *Pdu, const CHAR8 *Key, const CHAR8 *Value) {
  ISCSI_BASIC_HEADER *Header = PduHeader(Pdu);
  if (Header == nullptr) {
    return EFI_PROTOCOL_ERROR;
  }
  UINTN KeyLength = AsciiLength(Key);
  UINTN ValueLength = AsciiLength(Value);
  // The 2 counts '=' and the NUL: a 10-byte key with a 4-byte value takes 16 bytes.
  UINT64 Length = (UINT64)KeyLength + ValueLength + 2;
  UINT32 Segment = DataSegmentLengthOf(Header);
  // Segment comes from a 24-bit field, so the subtraction cannot wrap. Passing this check also
  // makes the casts of Length to UINT32 lossless.
  if (Length > ISCSI_MAX_DATA_SEGMENT_LENGTH - Segment) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Entry = PacketBufferAllocateSpace(Pdu, (UINT32)Length, FALSE);
  if (Entry == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  MemMove(Entry, Key, KeyLength);
  Entry[KeyLength] = '=';
  MemMove(Entry + KeyLength + 1, Value, ValueLength);
  Entry[Length - 1] = 0;
  DataSegmentLengthSet(Header, Segment + (UINT32)Length);
  return EFI_SUCCESS;
}

EFI_STATUS PduAppendPad(PACKET_BUFFER *Pdu, UINT32 Length) {
  // A Length of 5 gives 3 pad bytes. They are not added to DataSegmentLength.
  UINT32 Pad = PadLength(Length);
  if (Pad == 0) {
    return EFI_SUCCESS;
  }
  UINT8 *Bytes = PacketBufferAllocateSpace(Pdu, Pad, FALSE);
  if (Bytes == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  MemZero(Bytes, Pad);
  return EFI_SUCCESS;
}

PACKET_BUFFER *PduDataFromBuffer(const VOID *Data, UINT32 Length) {
  BUFFER_FRAGMENT Fragments[2] = {{Length, (UINT8 *)Data},
                                  {PadLength(Length), (UINT8 *)ISCSI_ZERO_PAD}};
  // An empty pad fragment is left out: 512 bytes make one fragment, 510 make two, the second 2
  // bytes long.
  UINT32 Count = Fragments[1].Length == 0 ? 1 : 2;
  return PacketBufferFromFragments(Fragments, Count, 0, 0, KeepCallerData, nullptr);
}

PACKET_BUFFER *PduJoin(PACKET_BUFFER *First, PACKET_BUFFER *Second) {
  // The list head lives in the pool because the joined PDU needs it until ReleaseParts runs, long
  // after this call returns.
  LIST_LINK *Parts = PoolNew<LIST_LINK>();
  if (Parts == nullptr) {
    PacketBufferFree(First);
    PacketBufferFree(Second);
    return nullptr;
  }
  ListInit(Parts);
  ListAppend(Parts, &First->Link);
  ListAppend(Parts, &Second->Link);
  PACKET_BUFFER *Joined = PacketBufferFromList(Parts, 0, 0, ReleaseParts, Parts);
  if (Joined == nullptr) {
    // No joined PDU exists to run the callback, so both parts and the list head are released here.
    ReleaseParts(Parts);
  }
  return Joined;
}

// ---------------------------------------------------------------------------
// Sequence numbers
// ---------------------------------------------------------------------------

EFI_STATUS SequenceCheck(UINT32 *Expected, UINT32 Received) {
  if (Received == *Expected) {
    *Expected = Received + 1;
    return EFI_SUCCESS;
  }
  // With 5 expected, 3 is a repeat and 7 a gap; *Expected stays 5 in both cases.
  if (SequenceGreater(*Expected, Received)) {
    return EFI_NOT_READY;
  }
  return EFI_PROTOCOL_ERROR;
}

VOID SequenceUpdateWindow(ISCSI_SESSION_CONTEXT *Session, UINT32 MaxCmdSN, UINT32 ExpCmdSN) {
  // An initiator ignores a window that ends below ExpCmdSN - 1 (RFC 3720):
  // such numbers are stale.
  if (SequenceGreater(ExpCmdSN - 1, MaxCmdSN)) {
    return;
  }
  // Serial comparison keeps this working across the wrap: 2 counts as later than 0xFFFFFFFE.
  if (SequenceGreater(MaxCmdSN, Session->MaxCmdSN)) {
    Session->MaxCmdSN = MaxCmdSN;
  }
  if (SequenceGreater(ExpCmdSN, Session->ExpCmdSN)) {
    Session->ExpCmdSN = ExpCmdSN;
  }
}
