// An iSCSI connection: one TCP connection of a session and its login state.
#pragma once

#include "drivers/brannock/session.h"
#include "drivers/brannock/tcp_channel.h"
#include "support/packet_buffer.h"
#include "support/primitives.h"
#include "uefi/types.h"

inline constexpr UINT32 ISCSI_CONNECTION_SIGNATURE = 0x4E435349;  // "ISCN"

// The target's receive limit until it names its own.
inline constexpr UINT32 ISCSI_DEFAULT_MAX_RECV_DATA_SEGMENT_LENGTH = 8192;

inline constexpr UINT32 ISCSI_DIGEST_NONE = 0;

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
};
