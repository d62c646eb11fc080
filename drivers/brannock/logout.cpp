// Ending a session the way targets expect: a Logout Request ("close the
// session"), its Logout Response, then a graceful TCP close. Each wait is
// bounded, so a target that does not answer costs a driver stop a few
// seconds at most, and then the connection is reset as before.
#include "drivers/brannock/connection.h"
#include "drivers/brannock/pdu_formats.h"
#include "drivers/brannock/session.h"
#include "support/image_frame.h"

namespace {

using CONNECTION_LIST = LIST_VIEW<&ISCSI_CONNECTION_CONTEXT::Link>;

// Logout Request out: immediate, so CmdSN is carried and not used up; the
// task tag is one no command has.
[[nodiscard]] EFI_STATUS LogoutRequestSend(ISCSI_CONNECTION_CONTEXT *Connection, UINT32 *Itt) {
  ISCSI_SESSION_CONTEXT *Session = Connection->Session;
  PDU_BATCH Batch;
  EFI_STATUS Status = PduBatchStart(Connection, 1, ISCSI_BHS_SIZE, &Batch);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Itt = Session->InitiatorTaskTag == ISCSI_RESERVED_TAG ? 0 : Session->InitiatorTaskTag;
  Session->InitiatorTaskTag = *Itt + 1 == ISCSI_RESERVED_TAG ? 0 : *Itt + 1;
  auto *Header = (ISCSI_LOGOUT_REQUEST *)PduBatchAdd(&Batch, nullptr, 0);
  Header->OpCode = ISCSI_OPCODE_LOGOUT_REQUEST | ISCSI_IMMEDIATE;
  Header->Flags = ISCSI_LOGOUT_FINAL | ISCSI_LOGOUT_REASON_CLOSE_SESSION;
  Header->InitiatorTaskTag = HostToNet32(*Itt);
  Header->CmdSN = HostToNet32(Session->CmdSN);
  Header->ExpStatSN = HostToNet32(Connection->ExpStatSN);
  return PduBatchSend(&Batch);
}

// The Logout Response to our request; what else the target sends meanwhile
// (a NOP-In, an asynchronous message) is passed over. EFI_SUCCESS once the
// target has closed the session, EFI_PROTOCOL_ERROR when it refuses or
// answers out of turn, the receive's status (EFI_TIMEOUT) otherwise.
[[nodiscard]] EFI_STATUS LogoutResponseReceive(ISCSI_CONNECTION_CONTEXT *Connection, UINT32 Itt) {
  for (;;) {
    PACKET_BUFFER *Pdu;
    EFI_STATUS Status = PduReceive(Connection, &Pdu, nullptr, 0, Connection->TimeoutEvent);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    ISCSI_LOGOUT_RESPONSE Header;
    PacketBufferCopy(Pdu, 0, sizeof(Header), (UINT8 *)&Header);
    PacketBufferFree(Pdu);
    UINT8 Opcode = Header.OpCode & ISCSI_OPCODE_MASK;
    if (Opcode == ISCSI_OPCODE_LOGOUT_RESPONSE) {
      return (NetToHost32(Header.InitiatorTaskTag) == Itt &&
              Header.Response == ISCSI_LOGOUT_RESPONSE_CLOSED)
                 ? EFI_SUCCESS
                 : EFI_PROTOCOL_ERROR;
    }
    if (Opcode != ISCSI_OPCODE_NOP_IN && Opcode != ISCSI_OPCODE_ASYNC_MESSAGE &&
        (Opcode < ISCSI_OPCODE_VENDOR_FIRST || Opcode > ISCSI_OPCODE_VENDOR_LAST)) {
      return EFI_PROTOCOL_ERROR;
    }
  }
}

// Logout and graceful close of one connection, each within its limit.
[[nodiscard]] EFI_STATUS LogoutConnection(ISCSI_CONNECTION_CONTEXT *Connection) {
  UINT32 Itt;
  Connection->TcpChannel.SendLimit = ISCSI_LOGOUT_TIMEOUT;
  EFI_STATUS Status = LogoutRequestSend(Connection, &Itt);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->SetTimer(Connection->TimeoutEvent, TimerRelative, ISCSI_LOGOUT_TIMEOUT);
  if (!EFI_ERROR(Status)) {
    Status = LogoutResponseReceive(Connection, Itt);
    (VOID) gBS->SetTimer(Connection->TimeoutEvent, TimerCancel, 0);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->SetTimer(Connection->TimeoutEvent, TimerRelative, ISCSI_LOGOUT_TIMEOUT);
  if (!EFI_ERROR(Status)) {
    Status = TcpChannelClose(&Connection->TcpChannel, Connection->TimeoutEvent);
    (VOID) gBS->SetTimer(Connection->TimeoutEvent, TimerCancel, 0);
  }
  return Status;
}

}  // namespace

VOID LogoutSession(ISCSI_SESSION_CONTEXT *Session) {
  // A session that ended with boot services has nothing to say to the target any more,
  // but still holds its connections.
  if (Session->State == ISCSI_SESSION_LOGGED_IN) {
    for (ISCSI_CONNECTION_CONTEXT *Connection : CONNECTION_LIST(&Session->Connections)) {
      // Whatever the target made of it, the teardown below ends the connection.
      (VOID) LogoutConnection(Connection);
    }
  }
  AbortSession(Session);
}
