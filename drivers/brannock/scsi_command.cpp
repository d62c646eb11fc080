// One SCSI command over a logged-in session, from the SCSI Command PDU to the
// status. The data path copies nothing: write data is sent from the caller's
// buffer and Data-In is received straight into the caller's read buffer. A
// command allocates nothing once the connection has carried one as large:
// transmits are built in the connection's transmit area, received headers
// land in the command's own record, the task lives beside it. Only a ping's
// data takes pool memory, for as long as it takes to echo it.
#include "drivers/brannock/scsi_command.h"

#include "drivers/brannock/pdu_formats.h"
#include "drivers/brannock/tcp_channel.h"
#include "drivers/brannock/text_keys.h"
#include "support/crc32c.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"

namespace {

using CONNECTION_LIST = LIST_VIEW<&ISCSI_CONNECTION_CONTEXT::Link>;

// Data-Out PDUs per transmit. Keeps the fragment table handed to TCP4 within
// what any implementation takes in one go (a sequence of the largest burst cut
// into the smallest segments would otherwise need 1536 fragments).
constexpr UINT32 DATA_OUT_BATCH = 64;

// What is kept of a SCSI Response's data segment: SenseLength and as much sense
// data as a request packet can take (its SenseDataLength is 8 bits).
constexpr UINT32 SEGMENT_KEPT = 2 + 255 + 3;

// Data segments that are only read past go through this much at a time.
constexpr UINT32 DISCARD_CHUNK = 512;

constexpr UINT64 NO_LIMIT = 0;

UINT32 Min32(UINT32 A, UINT32 B) {
  return A < B ? A : B;
}

BOOLEAN HasReadData(const EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet) {
  return (Packet->DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_READ ||
          Packet->DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL)
             ? TRUE
             : FALSE;
}

BOOLEAN HasWriteData(const EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet) {
  return (Packet->DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_WRITE ||
          Packet->DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL)
             ? TRUE
             : FALSE;
}

// The write data a command sends: none for a read, whatever OutTransferLength
// says.
UINT32 WriteLengthOf(const EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet) {
  return HasWriteData(Packet) ? Packet->OutTransferLength : 0;
}

// R and W of the SCSI Command mark data that flows (RFC 7143): a direction
// with no bytes sets neither, and targets fix up (and complain about) a flag
// set over an Expected Data Transfer Length of 0. A bidirectional request
// with one side empty therefore goes as the other direction alone.
BOOLEAN ReadsData(const EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet) {
  return (HasReadData(Packet) && Packet->InTransferLength != 0) ? TRUE : FALSE;
}

BOOLEAN WritesData(const EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet) {
  return (HasWriteData(Packet) && Packet->OutTransferLength != 0) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------
// The command while it runs
// ---------------------------------------------------------------------------

// What a running command needs beside its task, and its results, which reach
// the request packet only once the command has ended with its status.
struct SCSI_COMMAND {
  SCSI_TASK *Task;  // null until the command goes out
  SCSI_TASK TaskRecord;
  ISCSI_SESSION_CONTEXT *Session;
  ISCSI_CONNECTION_CONTEXT *Connection;
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet;
  UINT64 Lun;
  // Where Data-In may land (null: nowhere) and what R2Ts may ask for.
  UINT8 *ReadBuffer;
  UINT32 ReadLength;
  const UINT8 *WriteBuffer;
  UINT32 WriteLength;

  UINT32 InTransferLength;
  UINT32 OutTransferLength;
  UINT32 ReadCovered;  // read bytes that came, once the command has ended
  UINT8 HostAdapterStatus;
  UINT8 TargetStatus;
  BOOLEAN TargetStatusSet;
  UINT8 SenseDataLength;

  // Every received header lands here, its digest (when in use) after it.
  ISCSI_BASIC_HEADER Header;
  UINT8 HeaderDigest[ISCSI_DIGEST_SIZE];
  // The kept start of the current PDU's data segment, and its whole length.
  UINT8 Segment[SEGMENT_KEPT];
  UINT32 SegmentLength;
  // The segment's pad and digest, and the digest of what it brought so far.
  UINT8 PadScratch[4];
  UINT8 DataDigest[ISCSI_DIGEST_SIZE];
  UINT32 SegmentCrc;
  // The current PDU repeats one already taken: it was read past, and is
  // dropped.
  BOOLEAN Repeated;
  // The data of a target's ping, echoed in the answer; pool memory held from
  // the NOP-In's receipt until it has been handled.
  UINT8 *PingData;
  UINT32 PingLength;
};

// Receives the next Length bytes of the current PDU's data segment into
// Bytes. The segment's last piece (End) also brings its pad, into the scratch
// area, and with data digests in use the digest, which must match everything
// the segment brought: EFI_CRC_ERROR otherwise, a connection error like any
// other transport failure.
[[nodiscard]] EFI_STATUS SegmentReceive(SCSI_COMMAND *Command, UINT8 *Bytes, UINT32 Length,
                                        BOOLEAN End, EFI_EVENT Timeout) {
  ISCSI_CONNECTION_CONTEXT *Connection = Command->Connection;
  BOOLEAN Digest = DataDigestInUse(Connection);
  UINT32 Pad = End ? PadLength(Command->SegmentLength) : 0;
  BUFFER_FRAGMENT Fragments[3];
  UINT32 Count = 0;
  if (Length != 0) {
    Fragments[Count++] = {Length, Bytes};
  }
  if (Pad != 0) {
    Fragments[Count++] = {Pad, Command->PadScratch};
  }
  if (End && Digest) {
    Fragments[Count++] = {ISCSI_DIGEST_SIZE, Command->DataDigest};
  }
  EFI_STATUS Status =
      TcpChannelReceiveFragments(&Connection->TcpChannel, Fragments, Count, Timeout);
  if (EFI_ERROR(Status) || !Digest) {
    return Status;
  }
  // The digest covers the pad as it came.
  Command->SegmentCrc = Crc32cUpdate(Command->SegmentCrc, Bytes, Length);
  Command->SegmentCrc = Crc32cUpdate(Command->SegmentCrc, Command->PadScratch, Pad);
  if (End && Crc32cFinish(Command->SegmentCrc) != LoadLe32(Command->DataDigest)) {
    return EFI_CRC_ERROR;
  }
  return EFI_SUCCESS;
}

// Reads past the last Length bytes of a data segment nobody looks at, and
// its end, without holding them all at once.
[[nodiscard]] EFI_STATUS Discard(SCSI_COMMAND *Command, UINT32 Length, EFI_EVENT Timeout) {
  UINT8 Scratch[DISCARD_CHUNK];
  do {
    UINT32 Chunk = Min32(Length, DISCARD_CHUNK);
    EFI_STATUS Status = SegmentReceive(Command, Scratch, Chunk, Chunk == Length, Timeout);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Length -= Chunk;
  } while (Length > 0);
  return EFI_SUCCESS;
}

// A ping's data is kept to be echoed, as much of it as the target takes back
// in one PDU and no more than it may send us; the rest, and the data of any
// other NOP-In, is read past.
[[nodiscard]] EFI_STATUS NopInDataReceive(SCSI_COMMAND *Command, UINT32 Length, EFI_EVENT Timeout) {
  const ISCSI_NOP_IN *Header = (const ISCSI_NOP_IN *)&Command->Header;
  if (NetToHost32(Header->TargetTransferTag) == ISCSI_RESERVED_TAG) {
    return Discard(Command, Length, Timeout);
  }
  UINT32 Kept = Min32(Min32(Length, Command->Connection->MaxRecvDataSegmentLength),
                      InitiatorReceiveLimit(Command->Session));
  if (Kept == 0) {
    return Discard(Command, Length, Timeout);
  }
  Command->PingData = (UINT8 *)PoolAllocate(Kept);
  if (Command->PingData == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Command->PingLength = Kept;
  EFI_STATUS Status = SegmentReceive(Command, Command->PingData, Kept, Kept == Length, Timeout);
  if (!EFI_ERROR(Status) && Kept < Length) {
    Status = Discard(Command, Length - Kept, Timeout);
  }
  return Status;
}

// Whether a Data-In may land: it must be this task's, the next in its DataSN
// sequence (one already taken is marked Repeated and read past), start where
// the data so far ends while PDUs come in order, and lie inside the read
// buffer. Checked on the header alone, so that nothing of a PDU that is
// refused, or of another command's, is written into the caller's buffer.
[[nodiscard]] EFI_STATUS DataInPlacementCheck(SCSI_COMMAND *Command) {
  const ISCSI_SCSI_DATA_IN *Header = (const ISCSI_SCSI_DATA_IN *)&Command->Header;
  SCSI_TASK *Task = Command->Task;
  if (Task == nullptr || NetToHost32(Header->InitiatorTaskTag) != Task->Itt) {
    return EFI_PROTOCOL_ERROR;
  }
  EFI_STATUS Status = SequenceCheck(&Task->ExpDataSN, NetToHost32(Header->DataSN));
  if (Status == EFI_NOT_READY) {
    Command->Repeated = TRUE;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Offset = NetToHost32(Header->BufferOffset);
  UINT32 Length = DataSegmentLengthOf(&Command->Header);
  const ISCSI_SESSION_CONTEXT *Session = Command->Session;
  if (Session->DataPDUInOrder && Session->DataSequenceInOrder && Offset != Task->DataInOffset) {
    return EFI_PROTOCOL_ERROR;
  }
  if (Length != 0 &&
      (Command->ReadBuffer == nullptr || (UINT64)Offset + Length > Command->ReadLength)) {
    return EFI_PROTOCOL_ERROR;
  }
  return EFI_SUCCESS;
}

// Receives the next header into Command->Header, and its digest when header
// digests are in use (EFI_CRC_ERROR when it does not match). While no command
// is out (Task null) its first byte is awaited alone, so that a limit that
// passes before any PDU came is told apart (EFI_NOT_READY, the stream whole)
// from one that cuts a header (EFI_TIMEOUT).
[[nodiscard]] EFI_STATUS HeaderReceive(SCSI_COMMAND *Command, EFI_EVENT Timeout) {
  TCP_CHANNEL *Channel = &Command->Connection->TcpChannel;
  BOOLEAN Digest = HeaderDigestInUse(Command->Connection);
  UINT8 *Header = (UINT8 *)&Command->Header;
  UINT32 Skip = 0;
  if (Command->Task == nullptr) {
    BUFFER_FRAGMENT First = {1, Header};
    EFI_STATUS Status = TcpChannelReceiveFragments(Channel, &First, 1, Timeout);
    if (Status == EFI_TIMEOUT) {
      return EFI_NOT_READY;
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Skip = 1;
  }
  BUFFER_FRAGMENT Rest[2] = {{ISCSI_BHS_SIZE - Skip, Header + Skip},
                             {ISCSI_DIGEST_SIZE, Command->HeaderDigest}};
  EFI_STATUS Status = TcpChannelReceiveFragments(Channel, Rest, Digest ? 2 : 1, Timeout);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Digest && Crc32c(Header, ISCSI_BHS_SIZE) != LoadLe32(Command->HeaderDigest)) {
    return EFI_CRC_ERROR;
  }
  Command->SegmentCrc = CRC32C_START;
  return EFI_SUCCESS;
}

// Receives the next PDU of the command: its header into Command->Header, a
// Data-In's data straight into the read buffer at its Buffer Offset, the start
// of a SCSI Response's data segment into Command->Segment, a ping's data into
// Command->PingData; the data of other NOP-Ins, of vendor-specific PDUs and of
// a repeated Data-In is read past. EFI_PROTOCOL_ERROR for a data segment on
// any other opcode, and for a Data-In that may not land, which is refused
// before a byte of it is read.
[[nodiscard]] EFI_STATUS CommandPduReceive(SCSI_COMMAND *Command, EFI_EVENT Timeout) {
  Command->Repeated = FALSE;
  EFI_STATUS Status = HeaderReceive(Command, Timeout);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Length = DataSegmentLengthOf(&Command->Header);
  Command->SegmentLength = Length;
  UINT8 Opcode = Command->Header.OpCode & ISCSI_OPCODE_MASK;
  if (Opcode == ISCSI_OPCODE_SCSI_DATA_IN) {
    Status = DataInPlacementCheck(Command);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (Length == 0) {
    return EFI_SUCCESS;
  }
  switch (Opcode) {
    case ISCSI_OPCODE_SCSI_DATA_IN: {
      if (Command->Repeated) {
        return Discard(Command, Length, Timeout);
      }
      UINT32 Offset = NetToHost32(((const ISCSI_SCSI_DATA_IN *)&Command->Header)->BufferOffset);
      Status = SegmentReceive(Command, Command->ReadBuffer + Offset, Length, TRUE, Timeout);
      if (!EFI_ERROR(Status)) {
        Command->Task->DataInOffset = Offset + Length;
      }
      return Status;
    }
    case ISCSI_OPCODE_SCSI_RESPONSE: {
      UINT32 Kept = Min32(Length, SEGMENT_KEPT);
      Status = SegmentReceive(Command, Command->Segment, Kept, Kept == Length, Timeout);
      if (EFI_ERROR(Status) || Kept == Length) {
        return Status;
      }
      return Discard(Command, Length - Kept, Timeout);
    }
    case ISCSI_OPCODE_NOP_IN:
      return NopInDataReceive(Command, Length, Timeout);
    default:
      if (Opcode >= ISCSI_OPCODE_VENDOR_FIRST && Opcode <= ISCSI_OPCODE_VENDOR_LAST) {
        return Discard(Command, Length, Timeout);
      }
      // Initiator opcodes, PDUs that never carry data to an initiator (R2T,
      // Logout or Task Management Response) and those a command does not take.
      return EFI_PROTOCOL_ERROR;
  }
}

// ---------------------------------------------------------------------------
// Handling what the target sends
// ---------------------------------------------------------------------------

// An overflow adds what did not fit (the caller learns the size it needed, up
// to 4 GiB - 1) and gives EFI_BAD_BUFFER_SIZE; an underflow takes off what was
// not transferred. A residual beyond the length it reduces cannot come from a
// sound target: EFI_PROTOCOL_ERROR, rather than a length that wraps to
// nearly 4 GiB.
[[nodiscard]] EFI_STATUS ResidualApply(UINT32 *Length, BOOLEAN Overflow, BOOLEAN Underflow,
                                       UINT32 Residual) {
  if (Overflow) {
    *Length = (UINT64)*Length + Residual > 0xFFFFFFFFu ? 0xFFFFFFFFu : *Length + Residual;
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Underflow) {
    if (Residual > *Length) {
      return EFI_PROTOCOL_ERROR;
    }
    *Length -= Residual;
  }
  return EFI_SUCCESS;
}

// Data-In: its tag and DataSN were checked and its data placed as it came;
// with S it also carries the command's status.
[[nodiscard]] EFI_STATUS DataInHandle(SCSI_COMMAND *Command) {
  const ISCSI_SCSI_DATA_IN *Header = (const ISCSI_SCSI_DATA_IN *)&Command->Header;
  SCSI_TASK *Task = Command->Task;
  UINT8 Flags = Header->Flags;
  if ((Flags & ISCSI_DATA_IN_STATUS) != 0) {
    // A status already taken leaves this PDU's data as the only news.
    EFI_STATUS Status = SequenceCheck(&Command->Connection->ExpStatSN, NetToHost32(Header->StatSN));
    if (Status == EFI_NOT_READY) {
      Flags &= (UINT8)~ISCSI_DATA_IN_STATUS;
    } else if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  SequenceUpdateWindow(Command->Session, NetToHost32(Header->MaxCmdSN),
                       NetToHost32(Header->ExpCmdSN));
  if ((Flags & ISCSI_DATA_IN_STATUS) == 0) {
    return EFI_SUCCESS;
  }
  if ((Flags & ISCSI_DATA_IN_FINAL) == 0) {
    return EFI_PROTOCOL_ERROR;
  }
  Task->StatusArrived = TRUE;
  BOOLEAN Overflow = (Flags & ISCSI_DATA_IN_OVERFLOW) != 0 ? TRUE : FALSE;
  BOOLEAN Underflow = (Flags & ISCSI_DATA_IN_UNDERFLOW) != 0 ? TRUE : FALSE;
  if (Overflow && Underflow) {
    return EFI_PROTOCOL_ERROR;
  }
  Command->HostAdapterStatus = EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OK;
  Command->TargetStatus = Header->Status;
  Command->TargetStatusSet = TRUE;
  return ResidualApply(&Command->InTransferLength, Overflow, Underflow,
                       NetToHost32(Header->ResidualCount));
}

// R2T: the target asks for one Data-Out sequence, which must lie inside the
// caller's write data and within the burst agreed at login, and ask for
// something: after an empty one each end would wait for the other.
[[nodiscard]] EFI_STATUS R2THandle(SCSI_COMMAND *Command) {
  const ISCSI_READY_TO_TRANSFER *Header = (const ISCSI_READY_TO_TRANSFER *)&Command->Header;
  SCSI_TASK *Task = Command->Task;
  // An R2T carries the next StatSN without taking it.
  if (NetToHost32(Header->InitiatorTaskTag) != Task->Itt ||
      NetToHost32(Header->StatSN) != Command->Connection->ExpStatSN) {
    return EFI_PROTOCOL_ERROR;
  }
  EFI_STATUS Status = SequenceCheck(&Task->ExpDataSN, NetToHost32(Header->R2TSN));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Tag = NetToHost32(Header->TargetTransferTag);
  UINT32 Offset = NetToHost32(Header->BufferOffset);
  UINT32 Desired = NetToHost32(Header->DesiredDataTransferLength);
  // The reserved tag marks unsolicited data; no target may hand it out. The
  // sum is taken in 64 bits so that an offset near 4 GiB cannot wrap back
  // into the buffer.
  if (Tag == ISCSI_RESERVED_TAG || Desired == 0 ||
      (UINT64)Offset + Desired > Command->WriteLength ||
      Desired > Command->Session->MaxBurstLength) {
    return EFI_PROTOCOL_ERROR;
  }
  Task->TargetTransferTag = Tag;
  Task->BufferOffset = Offset;
  Task->TransferRemaining = Desired;
  return DataOutSequenceSend(Command->WriteBuffer + Offset, Command->Lun, Task);
}

// The sense data of a SCSI Response: SenseLength, then that many sense bytes,
// of which the caller gets as many as its buffer holds.
[[nodiscard]] EFI_STATUS SenseTake(SCSI_COMMAND *Command) {
  UINT32 Length = Command->SegmentLength;
  if (Length == 0) {
    Command->SenseDataLength = 0;
    return EFI_SUCCESS;
  }
  if (Length < 2) {
    return EFI_PROTOCOL_ERROR;
  }
  UINT32 SenseLength = ((UINT32)Command->Segment[0] << 8) | Command->Segment[1];
  // More sense than the segment holds would be read from beyond it.
  if (SenseLength > Length - 2) {
    return EFI_PROTOCOL_ERROR;
  }
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet = Command->Packet;
  UINT32 Room = Packet->SenseData == nullptr ? 0 : Packet->SenseDataLength;
  UINT32 Copy = Min32(SenseLength, Room);
  MemMove(Packet->SenseData, Command->Segment + 2, Copy);
  Command->SenseDataLength = (UINT8)Copy;
  return EFI_SUCCESS;
}

// SCSI Response: the command's status, residuals and sense data.
[[nodiscard]] EFI_STATUS ScsiResponseHandle(SCSI_COMMAND *Command) {
  const ISCSI_SCSI_RESPONSE *Header = (const ISCSI_SCSI_RESPONSE *)&Command->Header;
  SCSI_TASK *Task = Command->Task;
  if (NetToHost32(Header->InitiatorTaskTag) != Task->Itt) {
    return EFI_PROTOCOL_ERROR;
  }
  EFI_STATUS Status = SequenceCheck(&Command->Connection->ExpStatSN, NetToHost32(Header->StatSN));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  SequenceUpdateWindow(Command->Session, NetToHost32(Header->MaxCmdSN),
                       NetToHost32(Header->ExpCmdSN));
  Task->StatusArrived = TRUE;
  Command->HostAdapterStatus = Header->Response;
  // The target failed the command: no SCSI status to report. The caller sees
  // the iSCSI response in HostAdapterStatus.
  if (Header->Response != ISCSI_RESPONSE_COMPLETED) {
    return EFI_SUCCESS;
  }
  Command->TargetStatus = Header->Status;
  Command->TargetStatusSet = TRUE;
  UINT8 Flags = Header->Flags;
  BOOLEAN BidiOverflow = (Flags & ISCSI_RESPONSE_BIDI_OVERFLOW) != 0 ? TRUE : FALSE;
  BOOLEAN BidiUnderflow = (Flags & ISCSI_RESPONSE_BIDI_UNDERFLOW) != 0 ? TRUE : FALSE;
  BOOLEAN Overflow = (Flags & ISCSI_RESPONSE_OVERFLOW) != 0 ? TRUE : FALSE;
  BOOLEAN Underflow = (Flags & ISCSI_RESPONSE_UNDERFLOW) != 0 ? TRUE : FALSE;
  if ((BidiOverflow && BidiUnderflow) || (Overflow && Underflow)) {
    return EFI_PROTOCOL_ERROR;
  }
  EFI_STATUS Result = ResidualApply(&Command->InTransferLength, BidiOverflow, BidiUnderflow,
                                    NetToHost32(Header->BidiReadResidualCount));
  if (Result == EFI_PROTOCOL_ERROR) {
    return Result;
  }
  // The residual counts against the Expected Data Transfer Length: the write
  // length of a command that writes, the read length otherwise.
  UINT32 *Length =
      WritesData(Command->Packet) ? &Command->OutTransferLength : &Command->InTransferLength;
  Status = ResidualApply(Length, Overflow, Underflow, NetToHost32(Header->ResidualCount));
  if (Status == EFI_PROTOCOL_ERROR) {
    return Status;
  }
  if (EFI_ERROR(Status)) {
    Result = Status;
  }
  Status = SenseTake(Command);
  return EFI_ERROR(Status) ? Status : Result;
}

// The NOP-Out a ping asks for: immediate, so it takes no command number,
// with the ping's tag and LUN and its data echoed. No answer is asked for in
// turn (ITT reserved), so pings and answers never chase each other.
[[nodiscard]] EFI_STATUS PingAnswer(SCSI_COMMAND *Command, const ISCSI_NOP_IN *Ping) {
  ISCSI_CONNECTION_CONTEXT *Connection = Command->Connection;
  PDU_BATCH Batch;
  EFI_STATUS Status = PduBatchStart(Connection, 1, ISCSI_BHS_SIZE, &Batch);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ISCSI_NOP_OUT *Header =
      (ISCSI_NOP_OUT *)PduBatchAdd(&Batch, Command->PingData, Command->PingLength);
  Header->OpCode = ISCSI_OPCODE_NOP_OUT | ISCSI_IMMEDIATE;
  Header->Flags = ISCSI_DATA_FINAL;
  DataSegmentLengthSet(Header, Command->PingLength);
  MemMove(Header->Lun, Ping->Lun, sizeof(Header->Lun));
  Header->InitiatorTaskTag = HostToNet32(ISCSI_RESERVED_TAG);
  Header->TargetTransferTag = Ping->TargetTransferTag;
  Header->CmdSN = HostToNet32(Command->Session->CmdSN);
  Header->ExpStatSN = HostToNet32(Connection->ExpStatSN);
  return PduBatchSend(&Batch);
}

// NOP-In: its sequence numbers count, and a ping (a target transfer tag other
// than the reserved one) is answered, or a target that pings drops the
// session. An unsolicited one carries the next StatSN without taking it.
[[nodiscard]] EFI_STATUS NopInHandle(SCSI_COMMAND *Command) {
  const ISCSI_NOP_IN *Header = (const ISCSI_NOP_IN *)&Command->Header;
  UINT32 StatSN = NetToHost32(Header->StatSN);
  if (NetToHost32(Header->InitiatorTaskTag) == ISCSI_RESERVED_TAG) {
    if (StatSN != Command->Connection->ExpStatSN) {
      return EFI_PROTOCOL_ERROR;
    }
  } else {
    EFI_STATUS Status = SequenceCheck(&Command->Connection->ExpStatSN, StatSN);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  SequenceUpdateWindow(Command->Session, NetToHost32(Header->MaxCmdSN),
                       NetToHost32(Header->ExpCmdSN));
  if (NetToHost32(Header->TargetTransferTag) == ISCSI_RESERVED_TAG) {
    return EFI_SUCCESS;
  }
  return PingAnswer(Command, Header);
}

// Hands the PDU to its handler. A PDU that repeats a DataSN, R2TSN or StatSN
// already taken (the handlers check before they act) is dropped: it has been
// read whole, so the command goes on with the PDUs after it, and none of them
// is left for the next command to find. While no command is out only NOP-Ins
// and vendor-specific PDUs may come.
[[nodiscard]] EFI_STATUS PduDispatch(SCSI_COMMAND *Command) {
  if (Command->Repeated) {
    return EFI_SUCCESS;
  }
  UINT8 Opcode = Command->Header.OpCode & ISCSI_OPCODE_MASK;
  if (Command->Task == nullptr && Opcode != ISCSI_OPCODE_NOP_IN &&
      (Opcode < ISCSI_OPCODE_VENDOR_FIRST || Opcode > ISCSI_OPCODE_VENDOR_LAST)) {
    return EFI_PROTOCOL_ERROR;
  }
  EFI_STATUS Status;
  switch (Opcode) {
    case ISCSI_OPCODE_SCSI_DATA_IN:
      Status = DataInHandle(Command);
      break;
    case ISCSI_OPCODE_R2T:
      Status = R2THandle(Command);
      break;
    case ISCSI_OPCODE_SCSI_RESPONSE:
      Status = ScsiResponseHandle(Command);
      break;
    case ISCSI_OPCODE_NOP_IN:
      Status = NopInHandle(Command);
      break;
    default:
      Status = (Opcode >= ISCSI_OPCODE_VENDOR_FIRST && Opcode <= ISCSI_OPCODE_VENDOR_LAST)
                   ? EFI_SUCCESS
                   : EFI_PROTOCOL_ERROR;
      break;
  }
  return Status == EFI_NOT_READY ? EFI_SUCCESS : Status;
}

// ---------------------------------------------------------------------------
// Running the command
// ---------------------------------------------------------------------------

// Requests that cannot be run at all.
[[nodiscard]] EFI_STATUS PacketCheck(const EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet) {
  if (Packet->DataDirection > EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL ||
      (Packet->CdbLength != 0 && Packet->Cdb == nullptr) ||
      (HasReadData(Packet) && Packet->InTransferLength != 0 && Packet->InDataBuffer == nullptr) ||
      (HasWriteData(Packet) && Packet->OutTransferLength != 0 &&
       Packet->OutDataBuffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Receives one PDU and hands it on; a ping's data lives only as long as its
// PDU.
[[nodiscard]] EFI_STATUS PduTake(SCSI_COMMAND *Command, EFI_EVENT Timer) {
  EFI_STATUS Status = CommandPduReceive(Command, Timer);
  if (!EFI_ERROR(Status)) {
    Status = PduDispatch(Command);
  }
  if (Command->PingData != nullptr) {
    PoolFree(Command->PingData);
    Command->PingData = nullptr;
    Command->PingLength = 0;
  }
  return Status;
}

// Arms the connection's timer for Limit (not at all for NO_LIMIT); the timer
// to wait on, null for none. *Armed tells whether it needs cancelling.
[[nodiscard]] EFI_STATUS LimitArm(SCSI_COMMAND *Command, UINT64 Limit, EFI_EVENT *Timer,
                                  BOOLEAN *Armed) {
  *Timer = Limit != NO_LIMIT ? Command->Connection->TimeoutEvent : nullptr;
  if (*Timer == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = gBS->SetTimer(*Timer, TimerRelative, Limit);
  if (!EFI_ERROR(Status)) {
    *Armed = TRUE;
  }
  return Status;
}

// A closed command window (CmdSN beyond MaxCmdSN) reopens with the MaxCmdSN
// of a later PDU, a NOP-In as a rule, and nothing else may bring it: what the
// target sends is read, within Limit as a whole, until the window is open.
// EFI_NOT_READY when it is still closed at the limit, nothing of a PDU having
// been read; EFI_PROTOCOL_ERROR for a PDU that needs a command;
// EFI_TIMEOUT for a PDU the limit cut short; a receive, send or timer status.
[[nodiscard]] EFI_STATUS CommandWindowWait(SCSI_COMMAND *Command, UINT64 Limit) {
  ISCSI_SESSION_CONTEXT *Session = Command->Session;
  if (!SequenceGreater(Session->CmdSN, Session->MaxCmdSN)) {
    return EFI_SUCCESS;
  }
  EFI_EVENT Timer;
  BOOLEAN Armed = FALSE;
  EFI_STATUS Status = LimitArm(Command, Limit, &Timer, &Armed);
  while (!EFI_ERROR(Status) && SequenceGreater(Session->CmdSN, Session->MaxCmdSN)) {
    Status = PduTake(Command, Timer);
  }
  if (Armed) {
    (VOID) gBS->SetTimer(Timer, TimerCancel, 0);
  }
  return Status;
}

// Sends the command and its unsolicited data, then handles the target's PDUs
// until the status has arrived; Limit (100 ns units, NO_LIMIT for none)
// bounds the wait for each of them.
[[nodiscard]] EFI_STATUS CommandExchange(SCSI_COMMAND *Command, UINT64 Limit) {
  SCSI_TASK *Task = Command->Task;
  ISCSI_SESSION_CONTEXT *Session = Command->Session;

  PDU_BATCH Batch;
  UINT32 Immediate;
  EFI_STATUS Status = ScsiCommandPduBuild(&Batch, Command->Packet, Command->Lun, Task, &Immediate);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Task->BufferOffset = Immediate;
  Status = PduBatchSend(&Batch);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  if (!Session->InitialR2T && Immediate < Session->FirstBurstLength &&
      Immediate < Command->WriteLength) {
    Task->TargetTransferTag = ISCSI_RESERVED_TAG;
    Task->TransferRemaining = Min32(Command->WriteLength, Session->FirstBurstLength) - Immediate;
    Status = DataOutSequenceSend(Command->WriteBuffer + Immediate, Command->Lun, Task);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }

  EFI_EVENT Timer = nullptr;
  BOOLEAN Armed = FALSE;
  while (!Task->StatusArrived) {
    Status = LimitArm(Command, Limit, &Timer, &Armed);
    if (!EFI_ERROR(Status)) {
      Status = PduTake(Command, Timer);
    }
    if (EFI_ERROR(Status)) {
      break;
    }
  }
  if (Armed) {
    (VOID) gBS->SetTimer(Timer, TimerCancel, 0);
  }
  return Status;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tasks
// ---------------------------------------------------------------------------

EFI_STATUS TaskCreate(ISCSI_CONNECTION_CONTEXT *Connection, SCSI_TASK *New) {
  ISCSI_SESSION_CONTEXT *Session = Connection->Session;
  if (SequenceGreater(Session->CmdSN, Session->MaxCmdSN)) {
    return EFI_NOT_READY;
  }
  MemZero(New, sizeof(*New));
  // The reserved tag would make the command's PDUs look unsolicited.
  UINT32 Itt = Session->InitiatorTaskTag == ISCSI_RESERVED_TAG ? 0 : Session->InitiatorTaskTag;
  New->Itt = Itt;
  New->CmdSN = Session->CmdSN;
  New->Connection = Connection;
  Session->InitiatorTaskTag = Itt + 1 == ISCSI_RESERVED_TAG ? 0 : Itt + 1;
  Session->CmdSN++;
  SCSI_TASK_LIST(&Session->Tasks).Append(New);
  return EFI_SUCCESS;
}

VOID TaskDestroy(SCSI_TASK *Task) {
  SCSI_TASK_LIST::Unlink(Task);
}

// ---------------------------------------------------------------------------
// Building and sending
// ---------------------------------------------------------------------------

EFI_STATUS ScsiCommandPduBuild(PDU_BATCH *Batch,
                               const EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet, UINT64 Lun,
                               SCSI_TASK *Task, UINT32 *ImmediateLength) {
  ISCSI_CONNECTION_CONTEXT *Connection = Task->Connection;
  ISCSI_SESSION_CONTEXT *Session = Connection->Session;
  BOOLEAN Reads = ReadsData(Packet);
  BOOLEAN Writes = WritesData(Packet);
  BOOLEAN Bidirectional = (Reads && Writes) ? TRUE : FALSE;
  UINT32 CdbLength = Packet->CdbLength;
  UINT32 AhsSize = ScsiCommandAhsSize(CdbLength, Bidirectional);
  UINT32 WriteLength = WriteLengthOf(Packet);
  UINT32 Immediate = 0;
  if (Session->ImmediateData && WriteLength != 0) {
    Immediate =
        Min32(Min32(Session->FirstBurstLength, WriteLength), Connection->MaxRecvDataSegmentLength);
  }

  EFI_STATUS Status = PduBatchStart(Connection, 1, ISCSI_BHS_SIZE + AhsSize, Batch);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *ImmediateLength = Immediate;
  ISCSI_SCSI_COMMAND *Header =
      (ISCSI_SCSI_COMMAND *)PduBatchAdd(Batch, Packet->OutDataBuffer, Immediate);
  Header->OpCode = ISCSI_OPCODE_SCSI_COMMAND;
  UINT8 Flags = ISCSI_TASK_ATTRIBUTE_SIMPLE;
  if (Reads) {
    Flags |= ISCSI_COMMAND_READ;
  }
  if (Writes) {
    Flags |= ISCSI_COMMAND_WRITE;
  }
  // F: no unsolicited Data-Out follows.
  if (Session->InitialR2T || Immediate == Session->FirstBurstLength || Immediate == WriteLength) {
    Flags |= ISCSI_COMMAND_FINAL;
  }
  Header->Flags = Flags;
  Header->TotalAhsLength = (UINT8)(AhsSize / 4);
  DataSegmentLengthSet(Header, Immediate);
  MemMove(Header->Lun, &Lun, sizeof(Header->Lun));
  Header->InitiatorTaskTag = HostToNet32(Task->Itt);
  Header->ExpectedDataTransferLength =
      HostToNet32(Writes ? Packet->OutTransferLength : (Reads ? Packet->InTransferLength : 0));
  Header->CmdSN = HostToNet32(Task->CmdSN);
  Header->ExpStatSN = HostToNet32(Connection->ExpStatSN);
  const UINT8 *Cdb = (const UINT8 *)Packet->Cdb;
  MemMove(Header->Cdb, Cdb, Min32(CdbLength, ISCSI_CDB_FIELD_SIZE));

  UINT8 *Ahs = (UINT8 *)(Header + 1);
  if (Bidirectional) {
    ISCSI_BIDI_READ_LENGTH_AHS *ReadLength = (ISCSI_BIDI_READ_LENGTH_AHS *)Ahs;
    ReadLength->AhsLength = HostToNet16(sizeof(*ReadLength) - 3);
    ReadLength->AhsType = ISCSI_AHS_BIDI_READ_LENGTH;
    ReadLength->ReadExpectedDataTransferLength = HostToNet32(Packet->InTransferLength);
    Ahs += sizeof(*ReadLength);
  }
  if (CdbLength > ISCSI_CDB_FIELD_SIZE) {
    ISCSI_EXTENDED_CDB_AHS *Extended = (ISCSI_EXTENDED_CDB_AHS *)Ahs;
    // The CDB bytes carried here and the reserved byte before them.
    Extended->AhsLength = HostToNet16((UINT16)(CdbLength - ISCSI_CDB_FIELD_SIZE + 1));
    Extended->AhsType = ISCSI_AHS_EXTENDED_CDB;
    MemMove(Extended->ExtendedCdb, Cdb + ISCSI_CDB_FIELD_SIZE, CdbLength - ISCSI_CDB_FIELD_SIZE);
  }
  return EFI_SUCCESS;
}

EFI_STATUS DataOutSequenceSend(const UINT8 *Data, UINT64 Lun, SCSI_TASK *Task) {
  ISCSI_CONNECTION_CONTEXT *Connection = Task->Connection;
  UINT32 Limit = Connection->MaxRecvDataSegmentLength;
  if (Task->TransferRemaining == 0) {
    return EFI_SUCCESS;
  }
  // The login refuses such a limit; the check keeps this loop finite anyway.
  if (Limit == 0) {
    return EFI_PROTOCOL_ERROR;
  }
  UINT32 DataSN = 0;
  while (Task->TransferRemaining > 0) {
    UINT64 Left = ((UINT64)Task->TransferRemaining + Limit - 1) / Limit;
    UINT32 Count = Left < DATA_OUT_BATCH ? (UINT32)Left : DATA_OUT_BATCH;
    PDU_BATCH Batch;
    EFI_STATUS Status = PduBatchStart(Connection, Count, ISCSI_BHS_SIZE, &Batch);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    for (UINT32 Index = 0; Index < Count; Index++) {
      UINT32 Length = Min32(Limit, Task->TransferRemaining);
      ISCSI_SCSI_DATA_OUT *Header = (ISCSI_SCSI_DATA_OUT *)PduBatchAdd(&Batch, Data, Length);
      Header->OpCode = ISCSI_OPCODE_SCSI_DATA_OUT;
      Header->Flags = Length == Task->TransferRemaining ? ISCSI_DATA_FINAL : 0;
      DataSegmentLengthSet(Header, Length);
      // Unsolicited data goes with a zero LUN.
      if (Task->TargetTransferTag != ISCSI_RESERVED_TAG) {
        MemMove(Header->Lun, &Lun, sizeof(Header->Lun));
      }
      Header->InitiatorTaskTag = HostToNet32(Task->Itt);
      Header->TargetTransferTag = HostToNet32(Task->TargetTransferTag);
      Header->ExpStatSN = HostToNet32(Connection->ExpStatSN);
      Header->DataSN = HostToNet32(DataSN);
      Header->BufferOffset = HostToNet32(Task->BufferOffset);
      DataSN++;
      Data += Length;
      Task->BufferOffset += Length;
      Task->TransferRemaining -= Length;
    }
    Status = PduBatchSend(&Batch);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// The whole command
// ---------------------------------------------------------------------------

EFI_STATUS RunScsiCommand(ISCSI_SESSION_CONTEXT *Session, const UINT8 *Target, UINT64 Lun,
                          EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet) {
  if (Session->State != ISCSI_SESSION_LOGGED_IN) {
    return EFI_DEVICE_ERROR;
  }
  ISCSI_CONNECTION_CONTEXT *Connection = CONNECTION_LIST(&Session->Connections).First();
  if (Connection == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  EFI_STATUS Status = PacketCheck(Packet);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Twice the caller's limit, per PDU awaited.
  UINT64 Limit =
      Packet->Timeout > 0x7FFFFFFFFFFFFFFFull ? 0xFFFFFFFFFFFFFFFFull : Packet->Timeout * 2;

  // What the command sends is bounded as its answers are: a target that stops
  // reading (a zero window) must not hold the caller for ever.
  Connection->TcpChannel.SendLimit = Limit;

  SCSI_COMMAND Command;
  MemZero(&Command, sizeof(Command));
  Command.Session = Session;
  Command.Connection = Connection;
  Command.Packet = Packet;
  Command.Lun = Lun;
  if (HasReadData(Packet)) {
    Command.ReadBuffer = (UINT8 *)Packet->InDataBuffer;
    Command.ReadLength = Command.ReadBuffer == nullptr ? 0 : Packet->InTransferLength;
  }
  Command.WriteBuffer = (const UINT8 *)Packet->OutDataBuffer;
  Command.WriteLength = WriteLengthOf(Packet);
  Command.InTransferLength = Packet->InTransferLength;
  Command.OutTransferLength = Packet->OutTransferLength;

  Status = CommandWindowWait(&Command, Limit);
  if (!EFI_ERROR(Status)) {
    Status = TaskCreate(Connection, &Command.TaskRecord);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Command.Task = &Command.TaskRecord;
  Status = CommandExchange(&Command, Limit);
  Command.ReadCovered = Command.Task->DataInOffset;
  TaskDestroy(Command.Task);

  if (Status == EFI_SUCCESS || Status == EFI_BAD_BUFFER_SIZE) {
    // In-order Data-In covers the buffer from its start: a status that claims
    // more than came (GOOD without the underflow it owed) reports what came.
    if (Status == EFI_SUCCESS && HasReadData(Packet) && Session->DataPDUInOrder &&
        Session->DataSequenceInOrder && Command.InTransferLength > Command.ReadCovered) {
      Command.InTransferLength = Command.ReadCovered;
    }
    Packet->InTransferLength = Command.InTransferLength;
    Packet->OutTransferLength = Command.OutTransferLength;
    Packet->HostAdapterStatus = Command.HostAdapterStatus;
    if (Command.TargetStatusSet) {
      Packet->TargetStatus = Command.TargetStatus;
    }
    Packet->SenseDataLength = Command.SenseDataLength;
  }
  return Status;
}
