// The operational stage of a login: the keys the initiator offers and the rules
// by which the target's answers are checked and adopted.
#include "drivers/brannock/connection.h"
#include "drivers/brannock/pdu_formats.h"
#include "drivers/brannock/text_keys.h"
#include "support/pool_device_path.h"
#include "support/print.h"

// ---------------------------------------------------------------------------
// Reading the answer
// ---------------------------------------------------------------------------

EFI_STATUS LoginResponseKeys(ISCSI_CONNECTION_CONTEXT *Connection, CHAR8 **Text,
                             KEY_VALUE_LIST **List) {
  *Text = nullptr;
  *List = nullptr;
  PACKET_QUEUE *Queue = &Connection->ResponseQueue;
  // One byte more, so that an empty answer still has a buffer of its own.
  CHAR8 *Copy = (CHAR8 *)PoolAllocate((UINTN)Queue->TotalBytes + 1);
  if (Copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 Length = PacketQueueCopy(Queue, 0, Queue->TotalBytes, (UINT8 *)Copy);
  KEY_VALUE_LIST *Keys;
  EFI_STATUS Status = KeyValueListBuild(Copy, Length, &Keys);
  if (EFI_ERROR(Status)) {
    PoolFree(Copy);
    return Status;
  }
  *Text = Copy;
  *List = Keys;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Offering
// ---------------------------------------------------------------------------

namespace {

const CHAR8 *YesNo(BOOLEAN Value) {
  return Value ? "Yes" : "No";
}

EFI_STATUS AppendNumber(PACKET_BUFFER *Pdu, const CHAR8 *Key, UINT64 Value) {
  CHAR8 Text[KEY_VALUE_TEXT_SIZE];
  AsciiFormat(Text, sizeof(Text), "%ld", (INT64)Value);
  return PduAppendKeyValue(Pdu, Key, Text);
}

}  // namespace

EFI_STATUS OperationalKeysAppend(ISCSI_CONNECTION_CONTEXT *Connection, PACKET_BUFFER *Pdu) {
  const ISCSI_SESSION_CONTEXT *Session = Connection->Session;
  // None first: a target that allows no digests keeps none, and one that
  // requires CRC32C still lets us in.
  EFI_STATUS Status = PduAppendKeyValue(Pdu, "HeaderDigest", ISCSI_DIGEST_OFFER);
  if (!EFI_ERROR(Status)) {
    Status = PduAppendKeyValue(Pdu, "DataDigest", ISCSI_DIGEST_OFFER);
  }
  if (!EFI_ERROR(Status)) {
    Status = AppendNumber(Pdu, "ErrorRecoveryLevel", Session->ErrorRecoveryLevel);
  }
  if (!EFI_ERROR(Status)) {
    Status = PduAppendKeyValue(Pdu, "InitialR2T", YesNo(Session->InitialR2T));
  }
  if (!EFI_ERROR(Status)) {
    Status = PduAppendKeyValue(Pdu, "ImmediateData", YesNo(Session->ImmediateData));
  }
  if (!EFI_ERROR(Status)) {
    Status = AppendNumber(Pdu, "MaxRecvDataSegmentLength", InitiatorReceiveLimit(Session));
  }
  if (!EFI_ERROR(Status)) {
    Status = AppendNumber(Pdu, "MaxBurstLength", Session->MaxBurstLength);
  }
  if (!EFI_ERROR(Status)) {
    Status = AppendNumber(Pdu, "FirstBurstLength", Session->FirstBurstLength);
  }
  if (!EFI_ERROR(Status)) {
    Status = AppendNumber(Pdu, "MaxConnections", Session->MaxConnections);
  }
  if (!EFI_ERROR(Status)) {
    Status = PduAppendKeyValue(Pdu, "DataPDUInOrder", YesNo(Session->DataPDUInOrder));
  }
  if (!EFI_ERROR(Status)) {
    Status = PduAppendKeyValue(Pdu, "DataSequenceInOrder", YesNo(Session->DataSequenceInOrder));
  }
  if (!EFI_ERROR(Status)) {
    Status = AppendNumber(Pdu, "DefaultTime2Wait", Session->DefaultTime2Wait);
  }
  if (!EFI_ERROR(Status)) {
    Status = AppendNumber(Pdu, "DefaultTime2Retain", Session->DefaultTime2Retain);
  }
  if (!EFI_ERROR(Status)) {
    Status = AppendNumber(Pdu, "MaxOutstandingR2T", Session->MaxOutstandingR2T);
  }
  return Status;
}

// ---------------------------------------------------------------------------
// Checking the answer
// ---------------------------------------------------------------------------

namespace {

// Whether a rule's key must be in the answer, may be, or is not looked at;
// decided from what the earlier rules adopted.
enum class KEY_NEED : UINT8 { Required, Optional, NotRead };

typedef KEY_NEED (*KEY_NEED_ROUTINE)(const ISCSI_CONNECTION_CONTEXT *Connection);
// Checks one answered value and adopts it; FALSE when it is out of range.
typedef BOOLEAN (*KEY_ADOPT_ROUTINE)(ISCSI_CONNECTION_CONTEXT *Connection, const CHAR8 *Value);

struct OPERATIONAL_KEY_RULE {
  const CHAR8 *Key;
  KEY_NEED_ROUTINE Need;
  KEY_ADOPT_ROUTINE Adopt;
};

KEY_NEED Always(const ISCSI_CONNECTION_CONTEXT *) {
  return KEY_NEED::Required;
}

KEY_NEED IfOffered(const ISCSI_CONNECTION_CONTEXT *) {
  return KEY_NEED::Optional;
}

// Booleans the session holds as true cannot be changed by the answer (the
// result functions are OR and AND with the initiator's value), so they are
// only read while the session holds false.
KEY_NEED WhileNoInitialR2T(const ISCSI_CONNECTION_CONTEXT *Connection) {
  return Connection->Session->InitialR2T ? KEY_NEED::NotRead : KEY_NEED::Required;
}

KEY_NEED WhilePduOutOfOrder(const ISCSI_CONNECTION_CONTEXT *Connection) {
  return Connection->Session->DataPDUInOrder ? KEY_NEED::NotRead : KEY_NEED::Required;
}

KEY_NEED WhileSequenceOutOfOrder(const ISCSI_CONNECTION_CONTEXT *Connection) {
  return Connection->Session->DataSequenceInOrder ? KEY_NEED::NotRead : KEY_NEED::Required;
}

// FirstBurstLength only matters when unsolicited or immediate data is sent.
KEY_NEED WhenUnsolicitedData(const ISCSI_CONNECTION_CONTEXT *Connection) {
  const ISCSI_SESSION_CONTEXT *Session = Connection->Session;
  return (!Session->InitialR2T || Session->ImmediateData) ? KEY_NEED::Required : KEY_NEED::NotRead;
}

// "Yes" or "No"; anything else is out of range.
BOOLEAN BooleanRead(const CHAR8 *Value, BOOLEAN *Result) {
  if (AsciiCompare(Value, "Yes") == 0) {
    *Result = TRUE;
    return TRUE;
  }
  if (AsciiCompare(Value, "No") == 0) {
    *Result = FALSE;
    return TRUE;
  }
  return FALSE;
}

BOOLEAN RangeRead(const CHAR8 *Value, UINT64 Minimum, UINT64 Maximum, UINT64 *Number) {
  return (KeyNumberRead(Value, Maximum, Number) && *Number >= Minimum) ? TRUE : FALSE;
}

template <class T>
T Smaller(T Ours, UINT64 Theirs) {
  return Theirs < Ours ? (T)Theirs : Ours;
}

// One of the values offered, as the target chose it; anything else (a list,
// "CRC32") was not offered.
BOOLEAN DigestAdopt(UINT32 *Digest, const CHAR8 *Value) {
  if (AsciiCompare(Value, "None") == 0) {
    *Digest = ISCSI_DIGEST_NONE;
    return TRUE;
  }
  if (AsciiCompare(Value, "CRC32C") == 0) {
    *Digest = ISCSI_DIGEST_CRC32C;
    return TRUE;
  }
  return FALSE;
}

BOOLEAN HeaderDigestAdopt(ISCSI_CONNECTION_CONTEXT *Connection, const CHAR8 *Value) {
  return DigestAdopt(&Connection->HeaderDigest, Value);
}

BOOLEAN DataDigestAdopt(ISCSI_CONNECTION_CONTEXT *Connection, const CHAR8 *Value) {
  return DigestAdopt(&Connection->DataDigest, Value);
}

BOOLEAN ErrorRecoveryLevelAdopt(ISCSI_CONNECTION_CONTEXT *Connection, const CHAR8 *Value) {
  UINT64 Level;
  if (!RangeRead(Value, 0, 2, &Level)) {
    return FALSE;
  }
  Connection->Session->ErrorRecoveryLevel = Smaller(Connection->Session->ErrorRecoveryLevel, Level);
  return TRUE;
}

BOOLEAN InitialR2TAdopt(ISCSI_CONNECTION_CONTEXT *Connection, const CHAR8 *Value) {
  return BooleanRead(Value, &Connection->Session->InitialR2T);
}

BOOLEAN ImmediateDataAdopt(ISCSI_CONNECTION_CONTEXT *Connection, const CHAR8 *Value) {
  BOOLEAN Theirs;
  if (!BooleanRead(Value, &Theirs)) {
    return FALSE;
  }
  Connection->Session->ImmediateData =
      (Connection->Session->ImmediateData && Theirs) ? TRUE : FALSE;
  return TRUE;
}

// Data-Out PDUs are cut to this length; outside RFC 3720's range (0 above all)
// they could not be cut at all.
BOOLEAN MaxRecvDataSegmentLengthAdopt(ISCSI_CONNECTION_CONTEXT *Connection, const CHAR8 *Value) {
  UINT64 Length;
  if (!RangeRead(Value, ISCSI_MIN_RECV_DATA_SEGMENT_LENGTH, ISCSI_MAX_RECV_DATA_SEGMENT_LENGTH,
                 &Length)) {
    return FALSE;
  }
  Connection->MaxRecvDataSegmentLength = (UINT32)Length;
  return TRUE;
}

BOOLEAN MaxBurstLengthAdopt(ISCSI_CONNECTION_CONTEXT *Connection, const CHAR8 *Value) {
  UINT64 Length;
  if (!RangeRead(Value, ISCSI_MIN_BURST_LENGTH, ISCSI_MAX_BURST_LENGTH, &Length)) {
    return FALSE;
  }
  Connection->Session->MaxBurstLength = Smaller(Connection->Session->MaxBurstLength, Length);
  return TRUE;
}

BOOLEAN FirstBurstLengthAdopt(ISCSI_CONNECTION_CONTEXT *Connection, const CHAR8 *Value) {
  UINT64 Length;
  if (!RangeRead(Value, ISCSI_MIN_BURST_LENGTH, ISCSI_MAX_BURST_LENGTH, &Length)) {
    return FALSE;
  }
  Connection->Session->FirstBurstLength = Smaller(Connection->Session->FirstBurstLength, Length);
  return TRUE;
}

BOOLEAN MaxConnectionsAdopt(ISCSI_CONNECTION_CONTEXT *Connection, const CHAR8 *Value) {
  UINT64 Count;
  if (!RangeRead(Value, 1, 65535, &Count)) {
    return FALSE;
  }
  Connection->Session->MaxConnections = Smaller(Connection->Session->MaxConnections, Count);
  return TRUE;
}

BOOLEAN DataPduInOrderAdopt(ISCSI_CONNECTION_CONTEXT *Connection, const CHAR8 *Value) {
  return BooleanRead(Value, &Connection->Session->DataPDUInOrder);
}

BOOLEAN DataSequenceInOrderAdopt(ISCSI_CONNECTION_CONTEXT *Connection, const CHAR8 *Value) {
  return BooleanRead(Value, &Connection->Session->DataSequenceInOrder);
}

// 0 means "no wait" and overrides; otherwise the longer wait wins.
BOOLEAN DefaultTime2WaitAdopt(ISCSI_CONNECTION_CONTEXT *Connection, const CHAR8 *Value) {
  UINT64 Seconds;
  if (!RangeRead(Value, 0, 3600, &Seconds)) {
    return FALSE;
  }
  UINT32 &Ours = Connection->Session->DefaultTime2Wait;
  Ours = (Seconds == 0) ? 0 : (Seconds > Ours ? (UINT32)Seconds : Ours);
  return TRUE;
}

// 0 means "nothing retained" and overrides; otherwise the shorter time wins.
BOOLEAN DefaultTime2RetainAdopt(ISCSI_CONNECTION_CONTEXT *Connection, const CHAR8 *Value) {
  UINT64 Seconds;
  if (!RangeRead(Value, 0, 3600, &Seconds)) {
    return FALSE;
  }
  UINT32 &Ours = Connection->Session->DefaultTime2Retain;
  Ours = (Seconds == 0) ? 0 : Smaller(Ours, Seconds);
  return TRUE;
}

BOOLEAN MaxOutstandingR2TAdopt(ISCSI_CONNECTION_CONTEXT *Connection, const CHAR8 *Value) {
  UINT64 Count;
  if (!RangeRead(Value, 1, 65535, &Count)) {
    return FALSE;
  }
  Connection->Session->MaxOutstandingR2T = Smaller(Connection->Session->MaxOutstandingR2T, Count);
  return TRUE;
}

// In the order the checks run: the needs of InitialR2T-dependent keys see what
// the earlier rows adopted.
constexpr OPERATIONAL_KEY_RULE OperationalKeyRules[] = {
    {"HeaderDigest", Always, HeaderDigestAdopt},
    {"DataDigest", Always, DataDigestAdopt},
    {"ErrorRecoveryLevel", Always, ErrorRecoveryLevelAdopt},
    {"InitialR2T", WhileNoInitialR2T, InitialR2TAdopt},
    {"ImmediateData", Always, ImmediateDataAdopt},
    {"MaxRecvDataSegmentLength", IfOffered, MaxRecvDataSegmentLengthAdopt},
    {"MaxBurstLength", Always, MaxBurstLengthAdopt},
    {"FirstBurstLength", WhenUnsolicitedData, FirstBurstLengthAdopt},
    {"MaxConnections", Always, MaxConnectionsAdopt},
    {"DataPDUInOrder", WhilePduOutOfOrder, DataPduInOrderAdopt},
    {"DataSequenceInOrder", WhileSequenceOutOfOrder, DataSequenceInOrderAdopt},
    {"DefaultTime2Wait", Always, DefaultTime2WaitAdopt},
    {"DefaultTime2Retain", Always, DefaultTime2RetainAdopt},
    {"MaxOutstandingR2T", Always, MaxOutstandingR2TAdopt},
};

// Keys a target may add that need nothing from us: declarations, and answers
// to keys whose value could not change.
constexpr const CHAR8 *IgnoredKeys[] = {
    "SessionType", "TargetAlias",    "TargetPortalGroupTag",
    "InitialR2T",  "DataPDUInOrder", "DataSequenceInOrder",
};

EFI_STATUS OperationalKeysApply(ISCSI_CONNECTION_CONTEXT *Connection, KEY_VALUE_LIST *List) {
  for (const OPERATIONAL_KEY_RULE &Rule : OperationalKeyRules) {
    if (Connection->OperationalKeysAnswered) {
      // Answered already: the target would negotiate it a second time.
      if (KeyValueListTake(List, Rule.Key) != nullptr) {
        return EFI_PROTOCOL_ERROR;
      }
      continue;
    }
    KEY_NEED Need = Rule.Need(Connection);
    if (Need == KEY_NEED::NotRead) {
      continue;
    }
    const CHAR8 *Value = KeyValueListTake(List, Rule.Key);
    if (Value == nullptr) {
      if (Need == KEY_NEED::Required) {
        return EFI_PROTOCOL_ERROR;
      }
      continue;
    }
    if (!Rule.Adopt(Connection, Value)) {
      return EFI_PROTOCOL_ERROR;
    }
  }
  for (const CHAR8 *Key : IgnoredKeys) {
    KeyValueListTake(List, Key);
  }
  if (WhenUnsolicitedData(Connection) == KEY_NEED::NotRead) {
    KeyValueListTake(List, "FirstBurstLength");
  }
  // Anything else is a key we never offered (a vendor key, say).
  if (!KeyValueListIsEmpty(List)) {
    return EFI_PROTOCOL_ERROR;
  }
  // No burst may be longer than MaxBurstLength, the first one included: a
  // target that answers a longer FirstBurstLength gets no more than that.
  ISCSI_SESSION_CONTEXT *Session = Connection->Session;
  if (Session->FirstBurstLength > Session->MaxBurstLength) {
    Session->FirstBurstLength = Session->MaxBurstLength;
  }
  Connection->OperationalKeysAnswered = TRUE;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS OperationalKeysCheck(ISCSI_CONNECTION_CONTEXT *Connection) {
  CHAR8 *Text;
  KEY_VALUE_LIST *List;
  EFI_STATUS Status = LoginResponseKeys(Connection, &Text, &List);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = OperationalKeysApply(Connection, List);
  KeyValueListFree(List);
  PoolFree(Text);
  return Status;
}
