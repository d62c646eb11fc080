// Receiving one whole PDU from a connection's TCP channel.
#include "drivers/brannock/connection.h"
#include "drivers/brannock/login.h"
#include "drivers/brannock/pdu_formats.h"
#include "drivers/brannock/text_keys.h"
#include "support/crc32c.h"
#include "support/pool_device_path.h"

namespace {

// The pad after Data-In data lands here and is trimmed at once; nothing reads
// it.
constinit UINT8 PadScratch[4];

VOID KeepCallerData(VOID *Context) {}

// Opcodes whose data segment is received into a buffer of its own.
BOOLEAN DataInOwnBuffer(UINT8 Opcode) {
  switch (Opcode) {
    case ISCSI_OPCODE_NOP_IN:
    case ISCSI_OPCODE_SCSI_RESPONSE:
    case ISCSI_OPCODE_LOGIN_RESPONSE:
    case ISCSI_OPCODE_TEXT_RESPONSE:
    case ISCSI_OPCODE_ASYNC_MESSAGE:
    case ISCSI_OPCODE_REJECT:
      return TRUE;
    default:
      return (Opcode >= ISCSI_OPCODE_VENDOR_FIRST && Opcode <= ISCSI_OPCODE_VENDOR_LAST) ? TRUE
                                                                                         : FALSE;
  }
}

// The most one data segment may bring in the phase the connection is in:
// during login what is left of the answer limit (the segment joins the parts
// of the answer queued so far), afterwards the receive limit we declared.
// Checked before a buffer is allocated for it, so that a length field alone
// never costs up to 16 MiB of pool.
UINT32 DataSegmentLimit(const ISCSI_CONNECTION_CONTEXT *Connection) {
  if (Connection->CurrentStage == ISCSI_STAGE_FULL_FEATURE) {
    return InitiatorReceiveLimit(Connection->Session);
  }
  UINT32 Queued = Connection->ResponseQueue.TotalBytes;
  return Queued >= ISCSI_LOGIN_ANSWER_LIMIT ? 0 : ISCSI_LOGIN_ANSWER_LIMIT - Queued;
}

// Where the data segment goes, with room for its pad after it; null with
// *Status set when it cannot be received.
PACKET_BUFFER *DataSegmentBuffer(const ISCSI_CONNECTION_CONTEXT *Connection,
                                 const ISCSI_BASIC_HEADER *Header, UINT32 Length, UINT8 *DataBuffer,
                                 UINT32 DataBufferLength, EFI_STATUS *Status) {
  UINT8 Opcode = Header->OpCode & ISCSI_OPCODE_MASK;
  UINT32 Pad = PadLength(Length);
  *Status = EFI_OUT_OF_RESOURCES;
  if (DataInOwnBuffer(Opcode)) {
    if (Length > DataSegmentLimit(Connection)) {
      *Status = EFI_PROTOCOL_ERROR;
      return nullptr;
    }
    PACKET_BUFFER *Data = PacketBufferAllocate(Length + Pad);
    if (Data != nullptr && PacketBufferAllocateSpace(Data, Length + Pad, FALSE) == nullptr) {
      PacketBufferFree(Data);
      Data = nullptr;
    }
    return Data;
  }
  if (Opcode == ISCSI_OPCODE_SCSI_DATA_IN) {
    UINT32 Offset = NetToHost32(((const ISCSI_SCSI_DATA_IN *)Header)->BufferOffset);
    // Checked before the data is received, so a Data-In outside the read
    // buffer never touches the caller's memory.
    if (DataBuffer == nullptr || (UINT64)Offset + Length > DataBufferLength) {
      *Status = EFI_PROTOCOL_ERROR;
      return nullptr;
    }
    BUFFER_FRAGMENT Fragments[2] = {{Length, DataBuffer + Offset}, {Pad, PadScratch}};
    return PacketBufferFromFragments(Fragments, Pad == 0 ? 1 : 2, 0, 0, KeepCallerData, nullptr);
  }
  // Initiator opcodes, and target PDUs that never carry data to us (R2T,
  // Logout Response, Task Management Response, ...).
  *Status = EFI_PROTOCOL_ERROR;
  return nullptr;
}

// Receives the digest that follows Length bytes of a PDU (viewed by Packet
// from offset 0) and checks it: EFI_CRC_ERROR when it does not match.
[[nodiscard]] EFI_STATUS DigestReceive(ISCSI_CONNECTION_CONTEXT *Connection, PACKET_BUFFER *Packet,
                                       UINT32 Length, EFI_EVENT TimeoutEvent) {
  UINT8 Digest[ISCSI_DIGEST_SIZE];
  BUFFER_FRAGMENT Fragment = {ISCSI_DIGEST_SIZE, Digest};
  EFI_STATUS Status =
      TcpChannelReceiveFragments(&Connection->TcpChannel, &Fragment, 1, TimeoutEvent);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Running = CRC32C_START;
  for (UINT32 Index = 0; Index < Packet->ViewCount && Length != 0; Index++) {
    const BUFFER_VIEW &View = Packet->Views[Index];
    UINT32 Part =
        (UINT32)(View.Tail - View.Head) < Length ? (UINT32)(View.Tail - View.Head) : Length;
    Running = Crc32cUpdate(Running, View.Head, Part);
    Length -= Part;
  }
  return Crc32cFinish(Running) == LoadLe32(Digest) ? EFI_SUCCESS : EFI_CRC_ERROR;
}

}  // namespace

EFI_STATUS PduReceive(ISCSI_CONNECTION_CONTEXT *Connection, PACKET_BUFFER **Pdu, UINT8 *DataBuffer,
                      UINT32 DataBufferLength, EFI_EVENT TimeoutEvent) {
  *Pdu = nullptr;
  PACKET_BUFFER *HeaderBuffer = PacketBufferAllocate(ISCSI_BHS_SIZE);
  if (HeaderBuffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ISCSI_BASIC_HEADER *Header =
      (ISCSI_BASIC_HEADER *)PacketBufferAllocateSpace(HeaderBuffer, ISCSI_BHS_SIZE, FALSE);
  EFI_STATUS Status = TcpChannelReceive(&Connection->TcpChannel, HeaderBuffer, TimeoutEvent);
  if (!EFI_ERROR(Status) && HeaderDigestInUse(Connection)) {
    Status = DigestReceive(Connection, HeaderBuffer, ISCSI_BHS_SIZE, TimeoutEvent);
  }
  if (EFI_ERROR(Status)) {
    PacketBufferFree(HeaderBuffer);
    return Status;
  }
  UINT32 Length = DataSegmentLengthOf(Header);
  if (Length == 0) {
    *Pdu = HeaderBuffer;
    return EFI_SUCCESS;
  }
  if ((Header->OpCode & ISCSI_OPCODE_MASK) < ISCSI_OPCODE_TARGET_FIRST) {
    PacketBufferFree(HeaderBuffer);
    return EFI_PROTOCOL_ERROR;
  }
  PACKET_BUFFER *Data =
      DataSegmentBuffer(Connection, Header, Length, DataBuffer, DataBufferLength, &Status);
  if (Data == nullptr) {
    PacketBufferFree(HeaderBuffer);
    return Status;
  }
  Status = TcpChannelReceive(&Connection->TcpChannel, Data, TimeoutEvent);
  if (!EFI_ERROR(Status) && DataDigestInUse(Connection)) {
    Status = DigestReceive(Connection, Data, Length + PadLength(Length), TimeoutEvent);
  }
  if (EFI_ERROR(Status)) {
    PacketBufferFree(Data);
    PacketBufferFree(HeaderBuffer);
    return Status;
  }
  PacketBufferTrim(Data, PadLength(Length), FALSE);
  *Pdu = PduJoin(HeaderBuffer, Data);
  return *Pdu == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}
