// An iSCSI connection: one TCP connection of a session and its login state.
#pragma once

#include "drivers/brannock/pdu_formats.h"
#include "drivers/brannock/session.h"
#include "drivers/brannock/tcp_channel.h"
#include "support/packet_buffer.h"
#include "support/primitives.h"
#include "uefi/types.h"

inline constexpr UINT32 ISCSI_CONNECTION_SIGNATURE = 0x4E435349;  // "ISCN"

// The target's receive limit until it names its own.
inline constexpr UINT32 ISCSI_DEFAULT_MAX_RECV_DATA_SEGMENT_LENGTH = 8192;

// HeaderDigest and DataDigest: what the login agreed.
inline constexpr UINT32 ISCSI_DIGEST_NONE = 0;
inline constexpr UINT32 ISCSI_DIGEST_CRC32C = 1;
inline constexpr UINT32 ISCSI_DIGEST_SIZE = 4;

struct ISCSI_CONNECTION_CONTEXT {
  UINT32 Signature;
  LIST_LINK Link;  // in the session's Connections
  // Connect and command time limits; a timer without a notify routine.
  EFI_EVENT TimeoutEvent;
  ISCSI_SESSION_CONTEXT *Session;  // null while not linked
  UINT8 CurrentStage;
  UINT8 NextStage;
  UINT8 AuthStep;                   // CHAP_STEP_...
  BOOLEAN PartialResponseReceived;  // the C bit of the last Login Response
  BOOLEAN TransitInitiated;         // the T bit of the last Login Request
  UINT16 Cid;
  UINT32 ExpStatSN;
  // Data segments of the Login Responses of one exchange.
  PACKET_QUEUE ResponseQueue;
  TCP_CHANNEL TcpChannel;
  UINT32 MaxRecvDataSegmentLength;  // the target's limit for what we send
  UINT32 HeaderDigest;
  UINT32 DataDigest;
  // Where the PDUs of one transmit are built (headers, digests, the fragment
  // table): kept from command to command and grown only for a transmit larger
  // than any before, so that steady traffic allocates nothing.
  UINT8 *TransmitArea;
  UINTN TransmitAreaSize;
  // A key is negotiated once in a login: the operational keys go out in the
  // stage's first request only, and once the target's answer to them has been
  // taken, later answers of the stage may only declare.
  BOOLEAN OperationalKeysOffered;
  BOOLEAN OperationalKeysAnswered;
  // The pass-thru child that the TCP4 protocol of the channel is opened for
  // (BY_CHILD_CONTROLLER) once the login has succeeded; null before. The
  // abort closes that open with the same handles.
  EFI_HANDLE OpenedForChild;
};

// Digests are agreed during login and used from the first PDU of full
// feature phase on; login PDUs never carry them.
inline BOOLEAN HeaderDigestInUse(const ISCSI_CONNECTION_CONTEXT *Connection) {
  return (Connection->CurrentStage == ISCSI_STAGE_FULL_FEATURE &&
          Connection->HeaderDigest == ISCSI_DIGEST_CRC32C)
             ? TRUE
             : FALSE;
}
inline BOOLEAN DataDigestInUse(const ISCSI_CONNECTION_CONTEXT *Connection) {
  return (Connection->CurrentStage == ISCSI_STAGE_FULL_FEATURE &&
          Connection->DataDigest == ISCSI_DIGEST_CRC32C)
             ? TRUE
             : FALSE;
}

// A connection to the session's target as SessionSettings name it, with the
// CID the session hands out next, in stage 0 with no CHAP step taken. Not yet
// linked into the session; null when memory, the timer event or the TCP
// channel cannot be had (*Status, when given, tells which status).
ISCSI_CONNECTION_CONTEXT *ConnectionCreate(EFI_HANDLE Image, EFI_HANDLE Controller,
                                           ISCSI_SESSION_CONTEXT *Session,
                                           EFI_STATUS *Status = nullptr);

// Destroys the TCP channel (an open connection is reset), drops the queued
// answers, closes the timer and frees the record. It must be unlinked.
VOID ConnectionDestroy(ISCSI_CONNECTION_CONTEXT *Connection);
