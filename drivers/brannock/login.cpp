// The login exchanges of one connection. The connection's CurrentStage,
// NextStage and AuthStep are the state; each exchange builds one Login Request
// for the current stage, sends it, and takes one Login Response apart in the
// order below: opcode, status, header, flags, sequence numbers, keys, next
// stage.
#include "drivers/brannock/login.h"

#include "drivers/brannock/chap.h"
#include "drivers/brannock/pdu_formats.h"
#include "drivers/brannock/session.h"
#include "drivers/brannock/text_keys.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"

namespace {

// ---------------------------------------------------------------------------
// What each stage sends and how its answers are checked
// ---------------------------------------------------------------------------

// Appends the stage's keys to a Login Request and sets T when the request asks
// to leave the stage.
typedef EFI_STATUS (*STAGE_REQUEST_ROUTINE)(ISCSI_CONNECTION_CONTEXT *Connection,
                                            PACKET_BUFFER *Pdu);
// Checks the answer queued on the connection and adopts what it says.
typedef EFI_STATUS (*STAGE_ANSWER_ROUTINE)(ISCSI_CONNECTION_CONTEXT *Connection);

struct LOGIN_STAGE {
  UINT8 Stage;
  STAGE_REQUEST_ROUTINE RequestKeys;
  STAGE_ANSWER_ROUTINE AnswerCheck;
};

// The operational stage always asks for full feature phase: everything it has
// to say fits in one request. A target that does not move on yet is asked
// again without keys: offering them twice would negotiate them twice, which a
// target refuses.
EFI_STATUS OperationalRequestKeys(ISCSI_CONNECTION_CONTEXT *Connection, PACKET_BUFFER *Pdu) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (!Connection->OperationalKeysOffered) {
    Status = OperationalKeysAppend(Connection, Pdu);
  }
  if (!EFI_ERROR(Status)) {
    Connection->OperationalKeysOffered = TRUE;
    PduHeader(Pdu)->Flags |= ISCSI_LOGIN_TRANSIT;
  }
  return Status;
}

constexpr LOGIN_STAGE LoginStages[] = {
    {ISCSI_STAGE_SECURITY, ChapAppendRequestKeys, ChapCheckAnswer},
    {ISCSI_STAGE_OPERATIONAL, OperationalRequestKeys, OperationalKeysCheck},
};

// Null for a stage that has no exchanges (full feature phase) or none at all.
const LOGIN_STAGE *LoginStageOf(UINT8 Stage) {
  for (const LOGIN_STAGE &Entry : LoginStages) {
    if (Entry.Stage == Stage) {
      return &Entry;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Build and send the request
// ---------------------------------------------------------------------------

VOID LoginRequestHeaderFill(const ISCSI_CONNECTION_CONTEXT *Connection,
                            ISCSI_LOGIN_REQUEST *Header) {
  const ISCSI_SESSION_CONTEXT *Session = Connection->Session;
  Header->OpCode = ISCSI_OPCODE_LOGIN_REQUEST | ISCSI_IMMEDIATE;
  Header->Flags = (UINT8)((Connection->CurrentStage << ISCSI_LOGIN_CSG_SHIFT) |
                          (Connection->NextStage & ISCSI_LOGIN_NSG_MASK));
  MemMove(Header->Isid, Session->Isid, sizeof(Header->Isid));
  Header->Tsih = HostToNet16(Session->Tsih);
  // Login neither hands out a task tag nor uses up a command number: the
  // request is immediate.
  Header->InitiatorTaskTag = HostToNet32(Session->InitiatorTaskTag);
  Header->Cid = HostToNet16(Connection->Cid);
  Header->CmdSN = HostToNet32(Session->CmdSN);
  Header->ExpStatSN = HostToNet32(Connection->ExpStatSN);
}

// The next Login Request: the bare header while the target's answer is
// continued (it asks for the rest), else the current stage's keys.
// EFI_DEVICE_ERROR when the stage or its CHAP step has nothing to send,
// EFI_OUT_OF_RESOURCES.
EFI_STATUS LoginRequestBuild(ISCSI_CONNECTION_CONTEXT *Connection, PACKET_BUFFER **Request) {
  *Request = nullptr;
  PACKET_BUFFER *Pdu = PduCreate(ISCSI_BHS_SIZE, ISCSI_LOGIN_REQUEST_DATA_SIZE);
  if (Pdu == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ISCSI_BASIC_HEADER *Header = PduHeader(Pdu);
  LoginRequestHeaderFill(Connection, (ISCSI_LOGIN_REQUEST *)Header);
  if (Connection->PartialResponseReceived) {
    // T stays clear and TransitInitiated keeps what the request that started
    // this answer asked for.
    *Request = Pdu;
    return EFI_SUCCESS;
  }
  const LOGIN_STAGE *Stage = LoginStageOf(Connection->CurrentStage);
  EFI_STATUS Status = Stage == nullptr ? EFI_DEVICE_ERROR : Stage->RequestKeys(Connection, Pdu);
  if (!EFI_ERROR(Status)) {
    Status = PduAppendPad(Pdu, DataSegmentLengthOf(Header));
  }
  if (EFI_ERROR(Status)) {
    PacketBufferFree(Pdu);
    return Status == EFI_OUT_OF_RESOURCES ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR;
  }
  Connection->TransitInitiated = (Header->Flags & ISCSI_LOGIN_TRANSIT) != 0 ? TRUE : FALSE;
  *Request = Pdu;
  return EFI_SUCCESS;
}

EFI_STATUS LoginRequestSend(ISCSI_CONNECTION_CONTEXT *Connection) {
  PACKET_BUFFER *Request;
  EFI_STATUS Status = LoginRequestBuild(Connection, &Request);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = TcpChannelSend(&Connection->TcpChannel, Request);
  PacketBufferFree(Request);
  return Status;
}

// ---------------------------------------------------------------------------
// Receive the response
// ---------------------------------------------------------------------------

EFI_STATUS LoginResponseReceive(ISCSI_CONNECTION_CONTEXT *Connection, PACKET_BUFFER **Response) {
  *Response = nullptr;
  EFI_STATUS Status =
      gBS->SetTimer(Connection->TimeoutEvent, TimerRelative, ISCSI_LOGIN_RESPONSE_TIMEOUT);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = PduReceive(Connection, Response, nullptr, 0, Connection->TimeoutEvent);
  (VOID) gBS->SetTimer(Connection->TimeoutEvent, TimerCancel, 0);
  return Status;
}

// ---------------------------------------------------------------------------
// Check the response
// ---------------------------------------------------------------------------

// A Login Response at all. Checked before its status is acted upon.
EFI_STATUS LoginResponseOpcodeCheck(const ISCSI_LOGIN_RESPONSE *Header) {
  return (Header->OpCode & ISCSI_OPCODE_MASK) == ISCSI_OPCODE_LOGIN_RESPONSE ? EFI_SUCCESS
                                                                             : EFI_PROTOCOL_ERROR;
}

// What ties an accepted response to this login. Only after the status: a
// redirection is acted upon without them, as targets (tgtd among them) send
// redirections with a zero ISID.
EFI_STATUS LoginResponseHeaderCheck(const ISCSI_CONNECTION_CONTEXT *Connection,
                                    const ISCSI_LOGIN_RESPONSE *Header) {
  const ISCSI_SESSION_CONTEXT *Session = Connection->Session;
  if (MemCompare(Header->Isid, Session->Isid, sizeof(Header->Isid)) != 0 ||
      NetToHost32(Header->InitiatorTaskTag) != Session->InitiatorTaskTag) {
    return EFI_PROTOCOL_ERROR;
  }
  return EFI_SUCCESS;
}

// A redirection's "TargetAddress" is where the next login goes.
EFI_STATUS LoginRedirectionAdopt(ISCSI_CONNECTION_CONTEXT *Connection, PACKET_BUFFER *Response,
                                 UINT8 Detail) {
  UINT32 Length = Response->TotalSize - ISCSI_BHS_SIZE;
  // A copy of its own: the text is taken apart in place.
  CHAR8 *Text = (CHAR8 *)PoolAllocate(Length);
  if (Text == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  PacketBufferCopy(Response, ISCSI_BHS_SIZE, Length, (UINT8 *)Text);
  ISCSI_SESSION_CONTEXT *Session = Connection->Session;
  EFI_STATUS Status = TargetAddressAdopt(Session, Text, Length);
  PoolFree(Text);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A target that moved for good is the session's target from now on (the
  // boot firmware table hands it on); one that moved for now is not.
  if (Detail == ISCSI_LOGIN_DETAIL_MOVED_PERMANENTLY) {
    Session->SessionSettings.TargetIpAddress = Session->RedirectAddress;
    Session->SessionSettings.TargetPort = Session->RedirectPort;
    Session->Redirected = FALSE;
  }
  return EFI_MEDIA_CHANGED;
}

// Success, a redirection (EFI_MEDIA_CHANGED once adopted) or a refusal.
EFI_STATUS LoginResponseStatusCheck(ISCSI_CONNECTION_CONTEXT *Connection,
                                    const ISCSI_LOGIN_RESPONSE *Header, PACKET_BUFFER *Response) {
  if (Header->StatusClass == ISCSI_LOGIN_STATUS_SUCCESS) {
    return EFI_SUCCESS;
  }
  if (Header->StatusClass == ISCSI_LOGIN_STATUS_REDIRECTION && DataSegmentLengthOf(Header) != 0) {
    return LoginRedirectionAdopt(Connection, Response, Header->StatusDetail);
  }
  return EFI_PROTOCOL_ERROR;
}

EFI_STATUS LoginResponseFlagsCheck(const ISCSI_CONNECTION_CONTEXT *Connection,
                                   const ISCSI_LOGIN_RESPONSE *Header) {
  BOOLEAN Transit = (Header->Flags & ISCSI_LOGIN_TRANSIT) != 0 ? TRUE : FALSE;
  BOOLEAN Continue = (Header->Flags & ISCSI_LOGIN_CONTINUE) != 0 ? TRUE : FALSE;
  UINT8 CurrentStage = (UINT8)((Header->Flags & ISCSI_LOGIN_CSG_MASK) >> ISCSI_LOGIN_CSG_SHIFT);
  UINT8 NextStage = (UINT8)(Header->Flags & ISCSI_LOGIN_NSG_MASK);
  if ((Transit && Continue) || CurrentStage != Connection->CurrentStage) {
    return EFI_PROTOCOL_ERROR;
  }
  // The target may only move on where the initiator asked to, and only to the
  // stage it asked for.
  if (Transit && (!Connection->TransitInitiated || NextStage != Connection->NextStage)) {
    return EFI_PROTOCOL_ERROR;
  }
  return EFI_SUCCESS;
}

// The first response of a login starts the connection's status numbers and
// the session's command window; later ones must follow on.
EFI_STATUS LoginResponseSequenceCheck(ISCSI_CONNECTION_CONTEXT *Connection,
                                      const ISCSI_LOGIN_RESPONSE *Header) {
  ISCSI_SESSION_CONTEXT *Session = Connection->Session;
  UINT32 StatSN = NetToHost32(Header->StatSN);
  UINT32 ExpCmdSN = NetToHost32(Header->ExpCmdSN);
  UINT32 MaxCmdSN = NetToHost32(Header->MaxCmdSN);
  // The continued parts of the first answer are already later responses.
  BOOLEAN First =
      (Connection->CurrentStage == ISCSI_STAGE_SECURITY &&
       Connection->AuthStep == CHAP_STEP_INITIAL && !Connection->PartialResponseReceived)
          ? TRUE
          : FALSE;
  if (!First) {
    EFI_STATUS Status = SequenceCheck(&Connection->ExpStatSN, StatSN);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    SequenceUpdateWindow(Session, MaxCmdSN, ExpCmdSN);
    return EFI_SUCCESS;
  }
  // A new session starts its numbers where the initiator does; a target that
  // replaces an old one may carry on from it.
  if (Session->State == ISCSI_SESSION_NEVER_LOGGED_IN && ExpCmdSN != Session->CmdSN) {
    return EFI_PROTOCOL_ERROR;
  }
  Connection->ExpStatSN = StatSN + 1;
  Session->MaxCmdSN = MaxCmdSN;
  Session->ExpCmdSN = ExpCmdSN;
  return EFI_SUCCESS;
}

// The data segment joins what earlier parts of the same answer brought.
EFI_STATUS LoginAnswerQueue(ISCSI_CONNECTION_CONTEXT *Connection, PACKET_BUFFER *Response) {
  PACKET_QUEUE *Queue = &Connection->ResponseQueue;
  PacketBufferTrim(Response, ISCSI_BHS_SIZE, TRUE);
  if (Response->TotalSize > ISCSI_LOGIN_ANSWER_LIMIT - Queue->TotalBytes) {
    return EFI_PROTOCOL_ERROR;
  }
  // The queue holds a reference of its own; the caller still drops its one.
  Response->RefCount++;
  PacketQueueAppend(Queue, Response);
  return EFI_SUCCESS;
}

// A transit answer moves the connection on: to the operational stage, or into
// full feature phase with the session identifier the target assigned.
VOID LoginStageAdvance(ISCSI_CONNECTION_CONTEXT *Connection, const ISCSI_LOGIN_RESPONSE *Header) {
  Connection->CurrentStage = Connection->NextStage;
  if (Connection->CurrentStage == ISCSI_STAGE_OPERATIONAL) {
    Connection->NextStage = ISCSI_STAGE_FULL_FEATURE;
  } else {
    Connection->Session->Tsih = NetToHost16(Header->Tsih);
  }
}

// One Login Response, taken apart step by step. Success also for a part of a
// continued answer (the next request fetches the rest).
EFI_STATUS LoginResponseProcess(ISCSI_CONNECTION_CONTEXT *Connection, PACKET_BUFFER *Response) {
  ISCSI_LOGIN_RESPONSE Header;
  if (PacketBufferCopy(Response, 0, sizeof(Header), (UINT8 *)&Header) != sizeof(Header)) {
    return EFI_PROTOCOL_ERROR;
  }
  EFI_STATUS Status = LoginResponseOpcodeCheck(&Header);
  if (!EFI_ERROR(Status)) {
    Status = LoginResponseStatusCheck(Connection, &Header, Response);
  }
  if (!EFI_ERROR(Status)) {
    Status = LoginResponseHeaderCheck(Connection, &Header);
  }
  if (!EFI_ERROR(Status)) {
    Status = LoginResponseFlagsCheck(Connection, &Header);
  }
  if (!EFI_ERROR(Status)) {
    Status = LoginResponseSequenceCheck(Connection, &Header);
  }
  if (!EFI_ERROR(Status)) {
    Status = LoginAnswerQueue(Connection, Response);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Connection->PartialResponseReceived = (Header.Flags & ISCSI_LOGIN_CONTINUE) != 0 ? TRUE : FALSE;
  if (Connection->PartialResponseReceived) {
    return EFI_SUCCESS;
  }
  const LOGIN_STAGE *Stage = LoginStageOf(Connection->CurrentStage);
  Status = Stage == nullptr ? EFI_PROTOCOL_ERROR : Stage->AnswerCheck(Connection);
  if (!EFI_ERROR(Status) && (Header.Flags & ISCSI_LOGIN_TRANSIT) != 0) {
    LoginStageAdvance(Connection, &Header);
  }
  PacketQueueFlush(&Connection->ResponseQueue);
  return Status;
}

// ---------------------------------------------------------------------------
// One exchange
// ---------------------------------------------------------------------------

EFI_STATUS LoginExchange(ISCSI_CONNECTION_CONTEXT *Connection) {
  EFI_STATUS Status = LoginRequestSend(Connection);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  PACKET_BUFFER *Response;
  Status = LoginResponseReceive(Connection, &Response);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = LoginResponseProcess(Connection, Response);
  PacketBufferFree(Response);
  return Status;
}

}  // namespace

// ---------------------------------------------------------------------------
// The login of a connection
// ---------------------------------------------------------------------------

EFI_STATUS LoginConnection(ISCSI_CONNECTION_CONTEXT *Connection) {
  EFI_STATUS Status = gBS->SetTimer(Connection->TimeoutEvent, TimerRelative, ISCSI_CONNECT_TIMEOUT);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = TcpChannelConnect(&Connection->TcpChannel, Connection->TimeoutEvent);
  (VOID) gBS->SetTimer(Connection->TimeoutEvent, TimerCancel, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINT32 Exchanges = 0; Connection->CurrentStage != ISCSI_STAGE_FULL_FEATURE; Exchanges++) {
    if (Exchanges == ISCSI_LOGIN_EXCHANGE_LIMIT) {
      return EFI_PROTOCOL_ERROR;
    }
    Status = LoginExchange(Connection);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}
