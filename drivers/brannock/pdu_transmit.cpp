// The transmits of full feature phase: PDUs built in the connection's
// transmit area, with the digests the login agreed on, sent as one TCP
// transmit that views the caller's data in place.
#include "drivers/brannock/connection.h"
#include "drivers/brannock/pdu_formats.h"
#include "drivers/brannock/tcp_channel.h"
#include "support/crc32c.h"
#include "support/pool_device_path.h"

namespace {

// Per PDU: a header, a header digest, data, pad and a data digest at most.
constexpr UINT32 FRAGMENTS_PER_PDU = 5;

// Rounds up to a multiple of 8: 52 becomes 59 & ~7 = 56, and 48 stays 48.
UINTN Align8(UINTN Size) {
  return (Size + 7) & ~(UINTN)7;
}

}  // namespace

// Carves the connection's one transmit area into fragment table, digest slots and headers.
// Starting another batch on the connection reuses that memory, so the earlier one must have been
// sent by then.
EFI_STATUS PduBatchStart(ISCSI_CONNECTION_CONTEXT *Connection, UINT32 Capacity, UINT32 HeaderSize,
                         PDU_BATCH *Batch) {
  UINTN TableBytes = (UINTN)Capacity * FRAGMENTS_PER_PDU * sizeof(BUFFER_FRAGMENT);
  UINTN DigestBytes = (UINTN)Capacity * 2 * ISCSI_DIGEST_SIZE;
  UINTN HeaderBytes = Align8((UINTN)Capacity * HeaderSize);
  UINTN Size = TableBytes + DigestBytes + HeaderBytes;
  if (Size > Connection->TransmitAreaSize) {
    // The new area is allocated before the old is freed, so a failure leaves the connection with
    // the area it had. Old contents are not carried over.
    UINT8 *Grown = (UINT8 *)PoolAllocate(Size);
    if (Grown == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (Connection->TransmitArea != nullptr) {
      PoolFree(Connection->TransmitArea);
    }
    Connection->TransmitArea = Grown;
    Connection->TransmitAreaSize = Size;
  }
  UINT8 *Area = Connection->TransmitArea;
  Batch->Connection = Connection;
  Batch->HeaderSize = HeaderSize;
  Batch->Capacity = Capacity;
  Batch->Count = 0;
  Batch->Fragments = (BUFFER_FRAGMENT *)Area;
  Batch->Digests = Area + TableBytes;
  Batch->Headers = Area + TableBytes + DigestBytes;
  Batch->FragmentCount = 0;
  // Builders rely on zeroed headers for fields they skip, such as the LUN of unsolicited Data-Out.
  MemZero(Batch->Headers, (UINTN)Capacity * HeaderSize);
  return EFI_SUCCESS;
}

// Call at most Capacity times per batch. Data is viewed, not copied, so it must stay unchanged
// until the send. The caller fills in the returned header, whose data segment length must equal
// Length, since PduBatchSend finds its way by it.
VOID *PduBatchAdd(PDU_BATCH *Batch, const VOID *Data, UINT32 Length) {
  UINT8 *Header = Batch->Headers + (UINTN)Batch->Count * Batch->HeaderSize;
  UINT8 *Digests = Batch->Digests + (UINTN)Batch->Count * 2 * ISCSI_DIGEST_SIZE;
  Batch->Count++;
  BUFFER_FRAGMENT *Fragments = Batch->Fragments;
  Fragments[Batch->FragmentCount++] = {Batch->HeaderSize, Header};
  if (HeaderDigestInUse(Batch->Connection)) {
    Fragments[Batch->FragmentCount++] = {ISCSI_DIGEST_SIZE, Digests};
  }
  if (Length != 0) {
    Fragments[Batch->FragmentCount++] = {Length, (UINT8 *)Data};
    UINT32 Pad = PadLength(Length);
    if (Pad != 0) {
      Fragments[Batch->FragmentCount++] = {Pad, (UINT8 *)ISCSI_ZERO_PAD};
    }
    if (DataDigestInUse(Batch->Connection)) {
      Fragments[Batch->FragmentCount++] = {ISCSI_DIGEST_SIZE, Digests + ISCSI_DIGEST_SIZE};
    }
  }
  return Header;
}

// Digests are computed only here, because headers are filled in after PduBatchAdd returns.
EFI_STATUS PduBatchSend(PDU_BATCH *Batch) {
  ISCSI_CONNECTION_CONTEXT *Connection = Batch->Connection;
  BOOLEAN HeaderDigest = HeaderDigestInUse(Connection);
  BOOLEAN DataDigest = DataDigestInUse(Connection);
  if (HeaderDigest || DataDigest) {
    // The fragments of each PDU come in the order PduBatchAdd laid them.
    const BUFFER_FRAGMENT *Fragment = Batch->Fragments;
    for (UINT32 Index = 0; Index < Batch->Count; Index++) {
      UINT8 *Digests = Batch->Digests + (UINTN)Index * 2 * ISCSI_DIGEST_SIZE;
      UINT32 Length = DataSegmentLengthOf(Fragment->Bulk);
      if (HeaderDigest) {
        // HeaderSize includes any additional header segments, so the digest covers them too.
        StoreLe32(Digests, Crc32c(Fragment->Bulk, Batch->HeaderSize));
        Fragment++;
      }
      Fragment++;
      if (Length != 0) {
        if (DataDigest) {
          UINT32 Running = Crc32cUpdate(CRC32C_START, Fragment->Bulk, Length);
          Running = Crc32cUpdate(Running, ISCSI_ZERO_PAD, PadLength(Length));
          StoreLe32(Digests + ISCSI_DIGEST_SIZE, Crc32cFinish(Running));
        }
        // Steps over data, pad and digest to the next PDU's header: 5 bytes with a data digest
        // take 2 + 1 = 3 fragments, 8 bytes without one take 1.
        Fragment += (PadLength(Length) != 0 ? 2 : 1) + (DataDigest ? 1 : 0);
      }
    }
  }
  return TcpChannelSendFragments(&Connection->TcpChannel, Batch->Fragments, Batch->FragmentCount);
}
