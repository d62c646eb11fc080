// Creating and destroying the connections of a session.
#include "drivers/brannock/connection.h"

#include "drivers/brannock/pdu_formats.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"

// Builds a connection from three things that can fail to be had, the record, its timer event and
// its TCP channel, and takes it down again. A failure releases what was obtained before it, so the
// caller gets either a complete connection or null with nothing to free. The session supplies the
// CID and the addresses; linking the connection into it is left to the caller.
ISCSI_CONNECTION_CONTEXT *ConnectionCreate(EFI_HANDLE Image, EFI_HANDLE Controller,
                                           ISCSI_SESSION_CONTEXT *Session, EFI_STATUS *Status) {
  EFI_STATUS Ignored;
  if (Status == nullptr) {
    Status = &Ignored;
  }
  ISCSI_CONNECTION_CONTEXT *Connection = PoolNew<ISCSI_CONNECTION_CONTEXT>();
  if (Connection == nullptr) {
    *Status = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }
  Connection->Signature = ISCSI_CONNECTION_SIGNATURE;
  Connection->CurrentStage = ISCSI_STAGE_SECURITY;
  Connection->NextStage = ISCSI_STAGE_OPERATIONAL;
  Connection->AuthStep = CHAP_STEP_INITIAL;
  Connection->PartialResponseReceived = FALSE;
  Connection->ExpStatSN = 0;
  // The number is used up even if a later step fails: with NextCid at 3 this attempt takes 3 and
  // the next one 4.
  Connection->Cid = Session->NextCid++;

  *Status = gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Connection->TimeoutEvent);
  if (EFI_ERROR(*Status)) {
    PoolFree(Connection);
    return nullptr;
  }
  PacketQueueInit(&Connection->ResponseQueue);
  Connection->MaxRecvDataSegmentLength = ISCSI_DEFAULT_MAX_RECV_DATA_SEGMENT_LENGTH;
  Connection->HeaderDigest = ISCSI_DIGEST_NONE;
  Connection->DataDigest = ISCSI_DIGEST_NONE;
  Connection->OperationalKeysOffered = FALSE;
  Connection->OperationalKeysAnswered = FALSE;

  const ISCSI_SESSION_SETTINGS *Settings = &Session->SessionSettings;
  TCP_CHANNEL_CONFIG Config;
  Config.LocalAddress = Settings->InitiatorAddress;
  Config.SubnetMask = Settings->InitiatorSubnetMask;
  Config.Gateway = Settings->InitiatorGateway;
  // After a redirect, address and port both come from the session's redirect fields; the stored
  // settings keep the original target.
  Config.RemoteAddress = Session->Redirected ? Session->RedirectAddress : Settings->TargetIpAddress;
  Config.RemotePort = Session->Redirected ? Session->RedirectPort : Settings->TargetPort;
  *Status = TcpChannelCreate(Image, Controller, &Config, &Connection->TcpChannel);
  if (EFI_ERROR(*Status)) {
    (VOID) gBS->CloseEvent(Connection->TimeoutEvent);
    PoolFree(Connection);
    return nullptr;
  }
  return Connection;
}

// The record is freed last, since the channel, the queue, the transmit area and the timer are all
// reached through it.
VOID ConnectionDestroy(ISCSI_CONNECTION_CONTEXT *Connection) {
  TcpChannelDestroy(&Connection->TcpChannel);
  PacketQueueFlush(&Connection->ResponseQueue);
  if (Connection->TransmitArea != nullptr) {
    PoolFree(Connection->TransmitArea);
  }
  (VOID) gBS->CloseEvent(Connection->TimeoutEvent);
  PoolFree(Connection);
}
