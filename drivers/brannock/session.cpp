// The session of a controller: its initial values, its connection, the login,
// the abort and the reinstatement.
#include "drivers/brannock/session.h"

#include "drivers/brannock/connection.h"
#include "drivers/brannock/login.h"
#include "drivers/brannock/text_keys.h"
#include "support/image_frame.h"
#include "support/network.h"
#include "uefi/protocol/config_value.h"
#include "uefi/protocol/tcp4.h"

namespace {

using CONNECTION_LIST = LIST_VIEW<&ISCSI_CONNECTION_CONTEXT::Link>;

}  // namespace

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

VOID SessionInit(ISCSI_SESSION_CONTEXT *Session, BOOLEAN Recovery) {
  // Re-initialising the list heads on reinstatement would cut loose any record still linked, and a
  // later unlink of that record would write through stale neighbours.
  if (!Recovery) {
    Session->State = ISCSI_SESSION_NEVER_LOGGED_IN;
    Session->Signature = ISCSI_SESSION_SIGNATURE;
    ListInit(&Session->Connections);
    ListInit(&Session->Tasks);
  }
  // ExpCmdSN and MaxCmdSN come from the first Login Response.
  Session->MaxBurstLength = 262144;
  // Has to stay at or below MaxBurstLength, as iSCSI requires: 65536 against 262144 here. On
  // reinstatement these fields still hold what the previous login agreed, so each goes back to its
  // offer before the next negotiation.
  Session->FirstBurstLength = 65536;
  Session->DefaultTime2Wait = 2;
  Session->Tsih = 0;
  Session->CmdSN = 1;
  Session->InitiatorTaskTag = 1;
  Session->NextCid = 1;
  Session->TargetPortalGroupTag = 0;
  Session->MaxConnections = 1;
  Session->InitialR2T = FALSE;
  Session->ImmediateData = TRUE;
  Session->DefaultTime2Retain = 20;
  Session->MaxOutstandingR2T = 1;
  Session->DataPDUInOrder = TRUE;
  Session->DataSequenceInOrder = TRUE;
  Session->ErrorRecoveryLevel = 0;
}

VOID SessionAddConnection(ISCSI_SESSION_CONTEXT *Session, ISCSI_CONNECTION_CONTEXT *Connection) {
  CONNECTION_LIST(&Session->Connections).Append(Connection);
  Session->ConnectionCount++;
  Connection->Session = Session;
}

VOID SessionRemoveConnection(ISCSI_SESSION_CONTEXT *Session, ISCSI_CONNECTION_CONTEXT *Connection) {
  CONNECTION_LIST::Unlink(Connection);
  Session->ConnectionCount--;
  Connection->Session = nullptr;
}

// ---------------------------------------------------------------------------
// Login
// ---------------------------------------------------------------------------

namespace {

// The platform's receive limit (its configuration database's token), or 0
// when it configures none that fits the key's range.
UINT32 ConfiguredReceiveLimit() {
  CONFIG_VALUE_PROTOCOL *ConfigValues = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&CONFIG_VALUE_PROTOCOL_GUID, nullptr,
                                    reinterpret_cast<VOID **>(&ConfigValues))) ||
      ConfigValues->GetSpaceTokenSize(&BRANNOCK_CONFIG_TOKEN_SPACE_GUID,
                                      BRANNOCK_RECEIVE_LIMIT_TOKEN) != sizeof(UINT32)) {
    return 0;
  }
  UINT32 Limit = ConfigValues->GetSpaceToken32(&BRANNOCK_CONFIG_TOKEN_SPACE_GUID,
                                               BRANNOCK_RECEIVE_LIMIT_TOKEN);
  return (Limit >= ISCSI_MIN_RECV_DATA_SEGMENT_LENGTH &&
          Limit <= ISCSI_MAX_RECV_DATA_SEGMENT_LENGTH)
             ? Limit
             : 0;
}

}  // namespace

EFI_STATUS LoginSession(EFI_HANDLE Image, EFI_HANDLE Controller, EFI_HANDLE ChildHandle,
                        ISCSI_SESSION_CONTEXT *Session) {
  // One connection per session: a second login would run beside the first.
  if (Session->ConnectionCount != 0) {
    return EFI_ALREADY_STARTED;
  }
  // An adapter that cannot tell leaves this TRUE, and the login is tried.
  BOOLEAN MediaPresent = TRUE;
  (VOID) NetMediaPresent(Controller, &MediaPresent);
  if (!MediaPresent) {
    return EFI_NO_MEDIA;
  }
  MemMove(Session->Isid, Session->SessionSettings.Isid, sizeof(Session->Isid));
  Session->ConfiguredReceiveLimit = ConfiguredReceiveLimit();

  EFI_STATUS Status;
  ISCSI_CONNECTION_CONTEXT *Connection = ConnectionCreate(Image, Controller, Session, &Status);
  if (Connection == nullptr) {
    return Status;
  }
  SessionAddConnection(Session, Connection);
  Status = LoginConnection(Connection);
  if (EFI_ERROR(Status)) {
    TcpChannelAbort(&Connection->TcpChannel);
    SessionRemoveConnection(Session, Connection);
    ConnectionDestroy(Connection);
    return Status;
  }
  Session->State = ISCSI_SESSION_LOGGED_IN;
  // Ties the TCP4 child to the pass-thru child, so that the firmware knows who
  // uses it. Nothing depends on the open succeeding.
  EFI_TCP4_PROTOCOL *Tcp4;
  if (gBS->OpenProtocol(Connection->TcpChannel.ChildHandle, &EFI_TCP4_PROTOCOL_GUID, (VOID **)&Tcp4,
                        Image, ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == EFI_SUCCESS) {
    Connection->OpenedForChild = ChildHandle;
  }
  return EFI_SUCCESS;
}

EFI_STATUS LoginSessionFollowingRedirection(EFI_HANDLE Image, EFI_HANDLE Controller,
                                            EFI_HANDLE ChildHandle,
                                            ISCSI_SESSION_CONTEXT *Session) {
  EFI_STATUS Status = LoginSession(Image, Controller, ChildHandle, Session);
  if (Status == EFI_MEDIA_CHANGED) {
    Status = LoginSession(Image, Controller, ChildHandle, Session);
  }
  // A target that moved for now is asked again where it was configured.
  Session->Redirected = FALSE;
  return Status;
}

// ---------------------------------------------------------------------------
// Teardown and reinstatement
// ---------------------------------------------------------------------------

VOID AbortSession(ISCSI_SESSION_CONTEXT *Session) {
  if (Session->State != ISCSI_SESSION_LOGGED_IN && Session->State != ISCSI_SESSION_ENDED) {
    return;
  }
  for (ISCSI_CONNECTION_CONTEXT *Connection : CONNECTION_LIST(&Session->Connections)) {
    if (Connection->OpenedForChild != nullptr) {
      (VOID) gBS->CloseProtocol(Connection->TcpChannel.ChildHandle, &EFI_TCP4_PROTOCOL_GUID,
                                Connection->TcpChannel.Image, Connection->OpenedForChild);
      Connection->OpenedForChild = nullptr;
    }
    TcpChannelAbort(&Connection->TcpChannel);
    SessionRemoveConnection(Session, Connection);
    ConnectionDestroy(Connection);
  }
  Session->State = ISCSI_SESSION_TORN_DOWN;
}

VOID EndSession(ISCSI_SESSION_CONTEXT *Session) {
  if (Session->State != ISCSI_SESSION_LOGGED_IN) {
    return;
  }
  for (ISCSI_CONNECTION_CONTEXT *Connection : CONNECTION_LIST(&Session->Connections)) {
    TcpChannelReset(&Connection->TcpChannel);
  }
  Session->State = ISCSI_SESSION_ENDED;
}

EFI_STATUS ReinstateSession(EFI_HANDLE Image, EFI_HANDLE Controller, EFI_HANDLE ChildHandle,
                            ISCSI_SESSION_CONTEXT *Session) {
  AbortSession(Session);
  SessionInit(Session, TRUE);
  return LoginSessionFollowingRedirection(Image, Controller, ChildHandle, Session);
}
