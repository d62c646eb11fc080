// Running one SCSI command over a logged-in session: the SCSI Command PDU with
// its immediate data, unsolicited and solicited Data-Out, Data-In placed
// straight into the caller's read buffer, and the status, residuals and sense
// data turned into the request packet's output fields. Commands run one at a
// time on the session's only connection, and the caller waits until the
// command has ended.
#pragma once

#include "drivers/brannock/connection.h"
#include "drivers/brannock/session.h"
#include "support/packet_buffer.h"
#include "support/primitives.h"
#include "uefi/protocol/ext_scsi_pass_thru.h"
#include "uefi/types.h"

// One command from its creation to its end; zero-filled at creation.
struct SCSI_TASK {
  LIST_LINK Link;  // in the session's Tasks
  // The next DataSN of Data-In and R2TSN of R2T: the target numbers both in
  // one sequence.
  UINT32 ExpDataSN;
  // Where the next Data-In must start while PDUs come in order: the read
  // data so far covers the buffer up to here.
  UINT32 DataInOffset;
  BOOLEAN StatusArrived;
  UINT32 Itt;
  UINT32 CmdSN;
  // The Data-Out sequence being sent.
  UINT32 TargetTransferTag;
  UINT32 BufferOffset;       // write-data offset of its next PDU
  UINT32 TransferRemaining;  // bytes still to send in it
  ISCSI_CONNECTION_CONTEXT *Connection;
};

using SCSI_TASK_LIST = LIST_VIEW<&SCSI_TASK::Link>;

// Makes *Task (the caller's record: a command's task needs no pool memory)
// the task of the next command on Connection: it takes the session's ITT and
// CmdSN, both of which then advance (an ITT never takes the reserved value
// 0xFFFFFFFF), and joins the session's Tasks. EFI_NOT_READY while the
// target's command window is closed (CmdSN beyond MaxCmdSN); the counters
// only advance on success.
[[nodiscard]] EFI_STATUS TaskCreate(ISCSI_CONNECTION_CONTEXT *Connection, SCSI_TASK *Task);

// Takes the task out of the session's Tasks.
VOID TaskDestroy(SCSI_TASK *Task);

// Starts *Batch with the SCSI Command PDU of Packet for Task: header, AHS,
// and as much of the write data as the session sends immediately, viewed in
// place (the packet must outlive the send), whose length goes to
// *ImmediateLength. EFI_OUT_OF_RESOURCES when the connection's transmit area
// cannot grow.
[[nodiscard]] EFI_STATUS ScsiCommandPduBuild(
    PDU_BATCH *Batch, const EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet, UINT64 Lun,
    SCSI_TASK *Task, UINT32 *ImmediateLength);

// Sends the task's current Data-Out sequence: TransferRemaining bytes from
// Data, cut to the target's MaxRecvDataSegmentLength, with the task's
// TargetTransferTag, from BufferOffset on; DataSN starts at 0 and F marks the
// last PDU. The task's offset and remaining count advance past what was built.
// An empty sequence sends nothing. EFI_OUT_OF_RESOURCES, the first send's
// failure, or EFI_PROTOCOL_ERROR when the target's limit is 0 (the data could
// never be cut).
[[nodiscard]] EFI_STATUS DataOutSequenceSend(const UINT8 *Data, UINT64 Lun, SCSI_TASK *Task);

// Runs Packet's command to completion on the session's connection, for the
// logical unit whose 8 bytes are Lun as held in memory (Target names the
// session's only target and is not looked at). Each PDU awaited has a limit of
// twice Packet->Timeout (none for 0).
//
// EFI_SUCCESS: the status arrived; HostAdapterStatus holds the iSCSI response
// (non-zero: the target failed the command, TargetStatus left alone), else
// TargetStatus the SCSI status, the transfer lengths less any underflow
// residual (the read length no more than the in-order Data-In covered), and
// SenseDataLength the sense bytes copied to SenseData (0 for none).
// EFI_BAD_BUFFER_SIZE: the same with an overflow residual added to the length
// that overflowed. A PDU that repeats a DataSN, R2TSN or StatSN already taken
// is read past and dropped.
//
// Failures, which leave every output field of Packet as the caller gave it, so
// that the same packet can be run again: EFI_INVALID_PARAMETER (no command
// sent) for a data direction beyond bidirectional or a missing buffer whose
// length is not 0; EFI_DEVICE_ERROR when the session is not logged in;
// EFI_NOT_READY when the command window is closed; EFI_PROTOCOL_ERROR for an
// unexpected opcode, tag, sequence gap, Data-In out of order, inconsistent
// flags or residual, a malformed sense segment, an empty R2T, or an R2T or
// Data-In outside the caller's buffers; EFI_TIMEOUT; EFI_OUT_OF_RESOURCES; a
// TCP or timer status. The session's CmdSN and ITT advance once per command
// that got a task, whatever its outcome.
[[nodiscard]] EFI_STATUS RunScsiCommand(ISCSI_SESSION_CONTEXT *Session, const UINT8 *Target,
                                        UINT64 Lun,
                                        EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet);
