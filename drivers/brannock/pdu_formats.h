// The iSCSI PDUs the initiator sends (Login Request, SCSI Command, SCSI
// Data-Out) and accepts (Login Response, SCSI Response, SCSI Data-In, R2T,
// NOP-In), RFC 3720. No digests, no parsed AHS, one connection per session.
// Every PDU is one PACKET_BUFFER: a header view followed by data views, so
// that caller data travels in place.
#pragma once

#include "support/packet_buffer.h"
#include "support/primitives.h"
#include "uefi/types.h"

struct ISCSI_SESSION_CONTEXT;
struct ISCSI_CONNECTION_CONTEXT;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "wire fields are swapped to host order");

// Network order, for the multi-byte fields of the headers below.
inline UINT16 NetToHost16(UINT16 Value) {
  return ByteSwap16(Value);
}
inline UINT16 HostToNet16(UINT16 Value) {
  return ByteSwap16(Value);
}
inline UINT32 NetToHost32(UINT32 Value) {
  return ByteSwap32(Value);
}
inline UINT32 HostToNet32(UINT32 Value) {
  return ByteSwap32(Value);
}

// ---------------------------------------------------------------------------
// Opcodes, flags and stages
// ---------------------------------------------------------------------------

inline constexpr UINT8 ISCSI_OPCODE_MASK = 0x3F;
inline constexpr UINT8 ISCSI_IMMEDIATE = 0x40;

inline constexpr UINT8 ISCSI_OPCODE_NOP_OUT = 0x00;
inline constexpr UINT8 ISCSI_OPCODE_SCSI_COMMAND = 0x01;
inline constexpr UINT8 ISCSI_OPCODE_LOGIN_REQUEST = 0x03;
inline constexpr UINT8 ISCSI_OPCODE_SCSI_DATA_OUT = 0x05;
inline constexpr UINT8 ISCSI_OPCODE_LOGOUT_REQUEST = 0x06;
inline constexpr UINT8 ISCSI_OPCODE_NOP_IN = 0x20;
inline constexpr UINT8 ISCSI_OPCODE_SCSI_RESPONSE = 0x21;
inline constexpr UINT8 ISCSI_OPCODE_TASK_MANAGEMENT_RESPONSE = 0x22;
inline constexpr UINT8 ISCSI_OPCODE_LOGIN_RESPONSE = 0x23;
inline constexpr UINT8 ISCSI_OPCODE_TEXT_RESPONSE = 0x24;
inline constexpr UINT8 ISCSI_OPCODE_SCSI_DATA_IN = 0x25;
inline constexpr UINT8 ISCSI_OPCODE_LOGOUT_RESPONSE = 0x26;
inline constexpr UINT8 ISCSI_OPCODE_R2T = 0x31;
inline constexpr UINT8 ISCSI_OPCODE_ASYNC_MESSAGE = 0x32;
inline constexpr UINT8 ISCSI_OPCODE_VENDOR_FIRST = 0x3C;
inline constexpr UINT8 ISCSI_OPCODE_VENDOR_LAST = 0x3E;
inline constexpr UINT8 ISCSI_OPCODE_REJECT = 0x3F;
// Opcodes from 0x20 up are the target's.
inline constexpr UINT8 ISCSI_OPCODE_TARGET_FIRST = 0x20;

// Login Request and Response, byte 1.
inline constexpr UINT8 ISCSI_LOGIN_TRANSIT = 0x80;
inline constexpr UINT8 ISCSI_LOGIN_CONTINUE = 0x40;
inline constexpr UINT8 ISCSI_LOGIN_CSG_MASK = 0x0C;
inline constexpr UINT8 ISCSI_LOGIN_CSG_SHIFT = 2;
inline constexpr UINT8 ISCSI_LOGIN_NSG_MASK = 0x03;

inline constexpr UINT8 ISCSI_STAGE_SECURITY = 0;
inline constexpr UINT8 ISCSI_STAGE_OPERATIONAL = 1;
inline constexpr UINT8 ISCSI_STAGE_FULL_FEATURE = 3;

inline constexpr UINT8 ISCSI_LOGIN_STATUS_SUCCESS = 0;
inline constexpr UINT8 ISCSI_LOGIN_STATUS_REDIRECTION = 1;
// Status-Detail of a redirection that is for good (anything else is for now).
inline constexpr UINT8 ISCSI_LOGIN_DETAIL_MOVED_PERMANENTLY = 2;

// SCSI Command, byte 1.
inline constexpr UINT8 ISCSI_COMMAND_FINAL = 0x80;
inline constexpr UINT8 ISCSI_COMMAND_READ = 0x40;
inline constexpr UINT8 ISCSI_COMMAND_WRITE = 0x20;
inline constexpr UINT8 ISCSI_TASK_ATTRIBUTE_SIMPLE = 0x01;

// SCSI Data-Out, byte 1.
inline constexpr UINT8 ISCSI_DATA_FINAL = 0x80;

// SCSI Data-In, byte 1.
inline constexpr UINT8 ISCSI_DATA_IN_FINAL = 0x80;
inline constexpr UINT8 ISCSI_DATA_IN_OVERFLOW = 0x04;
inline constexpr UINT8 ISCSI_DATA_IN_UNDERFLOW = 0x02;
inline constexpr UINT8 ISCSI_DATA_IN_STATUS = 0x01;

// SCSI Response, byte 1.
inline constexpr UINT8 ISCSI_RESPONSE_BIDI_OVERFLOW = 0x10;
inline constexpr UINT8 ISCSI_RESPONSE_BIDI_UNDERFLOW = 0x08;
inline constexpr UINT8 ISCSI_RESPONSE_OVERFLOW = 0x04;
inline constexpr UINT8 ISCSI_RESPONSE_UNDERFLOW = 0x02;
inline constexpr UINT8 ISCSI_RESPONSE_COMPLETED = 0x00;

// Logout Request, byte 1: F and the reason. Logout Response, byte 2.
inline constexpr UINT8 ISCSI_LOGOUT_FINAL = 0x80;
inline constexpr UINT8 ISCSI_LOGOUT_REASON_CLOSE_SESSION = 0x00;
inline constexpr UINT8 ISCSI_LOGOUT_RESPONSE_CLOSED = 0x00;

// The Target Transfer Tag of unsolicited data, and the ITT of an unsolicited
// NOP-In.
inline constexpr UINT32 ISCSI_RESERVED_TAG = 0xFFFFFFFF;

inline constexpr UINT8 ISCSI_AHS_EXTENDED_CDB = 1;
inline constexpr UINT8 ISCSI_AHS_BIDI_READ_LENGTH = 2;

inline constexpr UINT32 ISCSI_CDB_FIELD_SIZE = 16;

// ---------------------------------------------------------------------------
// Headers: 48 bytes each, multi-byte fields in network order
// ---------------------------------------------------------------------------

#pragma pack(push, 1)

struct ISCSI_BASIC_HEADER {
  UINT8 OpCode;  // bit 6: immediate delivery; bits 0-5: opcode
  UINT8 Flags;
  UINT8 OpcodeSpecific1[2];
  UINT8 TotalAhsLength;        // 4-byte words
  UINT8 DataSegmentLength[3];  // bytes, padding not counted
  UINT8 Lun[8];
  UINT32 InitiatorTaskTag;
  UINT8 OpcodeSpecific2[28];
};
static_assert(sizeof(ISCSI_BASIC_HEADER) == 48);
static_assert(offsetof(ISCSI_BASIC_HEADER, TotalAhsLength) == 4 &&
              offsetof(ISCSI_BASIC_HEADER, DataSegmentLength) == 5 &&
              offsetof(ISCSI_BASIC_HEADER, Lun) == 8 &&
              offsetof(ISCSI_BASIC_HEADER, InitiatorTaskTag) == 16 &&
              offsetof(ISCSI_BASIC_HEADER, OpcodeSpecific2) == 20);
inline constexpr UINT32 ISCSI_BHS_SIZE = sizeof(ISCSI_BASIC_HEADER);

struct ISCSI_LOGIN_REQUEST {
  UINT8 OpCode;
  UINT8 Flags;  // T, C, CSG, NSG
  UINT8 VersionMax;
  UINT8 VersionMin;
  UINT8 TotalAhsLength;
  UINT8 DataSegmentLength[3];
  UINT8 Isid[6];
  UINT16 Tsih;
  UINT32 InitiatorTaskTag;
  UINT16 Cid;
  UINT16 Reserved1;
  UINT32 CmdSN;
  UINT32 ExpStatSN;
  UINT8 Reserved2[16];
};
static_assert(sizeof(ISCSI_LOGIN_REQUEST) == 48);
static_assert(offsetof(ISCSI_LOGIN_REQUEST, VersionMax) == 2 &&
              offsetof(ISCSI_LOGIN_REQUEST, DataSegmentLength) == 5 &&
              offsetof(ISCSI_LOGIN_REQUEST, Isid) == 8 &&
              offsetof(ISCSI_LOGIN_REQUEST, Tsih) == 14 &&
              offsetof(ISCSI_LOGIN_REQUEST, InitiatorTaskTag) == 16 &&
              offsetof(ISCSI_LOGIN_REQUEST, Cid) == 20 &&
              offsetof(ISCSI_LOGIN_REQUEST, CmdSN) == 24 &&
              offsetof(ISCSI_LOGIN_REQUEST, ExpStatSN) == 28 &&
              offsetof(ISCSI_LOGIN_REQUEST, Reserved2) == 32);

struct ISCSI_LOGIN_RESPONSE {
  UINT8 OpCode;
  UINT8 Flags;  // T, C, CSG, NSG
  UINT8 VersionMax;
  UINT8 VersionActive;
  UINT8 TotalAhsLength;
  UINT8 DataSegmentLength[3];
  UINT8 Isid[6];
  UINT16 Tsih;
  UINT32 InitiatorTaskTag;
  UINT32 Reserved1;
  UINT32 StatSN;
  UINT32 ExpCmdSN;
  UINT32 MaxCmdSN;
  UINT8 StatusClass;  // 0 success, 1 redirection, else failure
  UINT8 StatusDetail;
  UINT8 Reserved2[10];
};
static_assert(sizeof(ISCSI_LOGIN_RESPONSE) == 48);
static_assert(offsetof(ISCSI_LOGIN_RESPONSE, Isid) == 8 &&
              offsetof(ISCSI_LOGIN_RESPONSE, Tsih) == 14 &&
              offsetof(ISCSI_LOGIN_RESPONSE, InitiatorTaskTag) == 16 &&
              offsetof(ISCSI_LOGIN_RESPONSE, StatSN) == 24 &&
              offsetof(ISCSI_LOGIN_RESPONSE, ExpCmdSN) == 28 &&
              offsetof(ISCSI_LOGIN_RESPONSE, MaxCmdSN) == 32 &&
              offsetof(ISCSI_LOGIN_RESPONSE, StatusClass) == 36 &&
              offsetof(ISCSI_LOGIN_RESPONSE, StatusDetail) == 37);

struct ISCSI_SCSI_COMMAND {
  UINT8 OpCode;
  UINT8 Flags;  // F, R, W, task attribute
  UINT8 Reserved[2];
  UINT8 TotalAhsLength;
  UINT8 DataSegmentLength[3];  // immediate data
  UINT8 Lun[8];
  UINT32 InitiatorTaskTag;
  UINT32 ExpectedDataTransferLength;
  UINT32 CmdSN;
  UINT32 ExpStatSN;
  UINT8 Cdb[ISCSI_CDB_FIELD_SIZE];
};
static_assert(sizeof(ISCSI_SCSI_COMMAND) == 48);
static_assert(offsetof(ISCSI_SCSI_COMMAND, TotalAhsLength) == 4 &&
              offsetof(ISCSI_SCSI_COMMAND, Lun) == 8 &&
              offsetof(ISCSI_SCSI_COMMAND, InitiatorTaskTag) == 16 &&
              offsetof(ISCSI_SCSI_COMMAND, ExpectedDataTransferLength) == 20 &&
              offsetof(ISCSI_SCSI_COMMAND, CmdSN) == 24 &&
              offsetof(ISCSI_SCSI_COMMAND, ExpStatSN) == 28 &&
              offsetof(ISCSI_SCSI_COMMAND, Cdb) == 32);

// Directly after the header of a bidirectional command.
struct ISCSI_BIDI_READ_LENGTH_AHS {
  UINT16 AhsLength;  // 5
  UINT8 AhsType;     // ISCSI_AHS_BIDI_READ_LENGTH
  UINT8 Reserved;
  UINT32 ReadExpectedDataTransferLength;
};
static_assert(sizeof(ISCSI_BIDI_READ_LENGTH_AHS) == 8);
static_assert(offsetof(ISCSI_BIDI_READ_LENGTH_AHS, AhsType) == 2 &&
              offsetof(ISCSI_BIDI_READ_LENGTH_AHS, ReadExpectedDataTransferLength) == 4);

// Carries CDB bytes 16 and on of a longer CDB, zero-padded to 4 bytes.
struct ISCSI_EXTENDED_CDB_AHS {
  UINT16 AhsLength;  // CDB length - 15
  UINT8 AhsType;     // ISCSI_AHS_EXTENDED_CDB
  UINT8 Reserved;
  UINT8 ExtendedCdb[];
};
static_assert(sizeof(ISCSI_EXTENDED_CDB_AHS) == 4);
static_assert(offsetof(ISCSI_EXTENDED_CDB_AHS, ExtendedCdb) == 4);

struct ISCSI_SCSI_DATA_OUT {
  UINT8 OpCode;
  UINT8 Flags;  // F on the last PDU of a sequence
  UINT8 Reserved1[2];
  UINT8 TotalAhsLength;
  UINT8 DataSegmentLength[3];
  UINT8 Lun[8];  // zero for unsolicited data
  UINT32 InitiatorTaskTag;
  UINT32 TargetTransferTag;
  UINT32 Reserved2;
  UINT32 ExpStatSN;
  UINT32 Reserved3;
  UINT32 DataSN;
  UINT32 BufferOffset;
  UINT32 Reserved4;
};
static_assert(sizeof(ISCSI_SCSI_DATA_OUT) == 48);
static_assert(offsetof(ISCSI_SCSI_DATA_OUT, Lun) == 8 &&
              offsetof(ISCSI_SCSI_DATA_OUT, InitiatorTaskTag) == 16 &&
              offsetof(ISCSI_SCSI_DATA_OUT, TargetTransferTag) == 20 &&
              offsetof(ISCSI_SCSI_DATA_OUT, ExpStatSN) == 28 &&
              offsetof(ISCSI_SCSI_DATA_OUT, DataSN) == 36 &&
              offsetof(ISCSI_SCSI_DATA_OUT, BufferOffset) == 40 &&
              offsetof(ISCSI_SCSI_DATA_OUT, Reserved4) == 44);

struct ISCSI_SCSI_DATA_IN {
  UINT8 OpCode;
  UINT8 Flags;  // F, O, U, S
  UINT8 Reserved1;
  UINT8 Status;  // valid with S
  UINT8 TotalAhsLength;
  UINT8 DataSegmentLength[3];
  UINT8 Lun[8];
  UINT32 InitiatorTaskTag;
  UINT32 TargetTransferTag;
  UINT32 StatSN;  // valid with S
  UINT32 ExpCmdSN;
  UINT32 MaxCmdSN;
  UINT32 DataSN;
  UINT32 BufferOffset;
  UINT32 ResidualCount;
};
static_assert(sizeof(ISCSI_SCSI_DATA_IN) == 48);
static_assert(offsetof(ISCSI_SCSI_DATA_IN, Status) == 3 &&
              offsetof(ISCSI_SCSI_DATA_IN, InitiatorTaskTag) == 16 &&
              offsetof(ISCSI_SCSI_DATA_IN, StatSN) == 24 &&
              offsetof(ISCSI_SCSI_DATA_IN, ExpCmdSN) == 28 &&
              offsetof(ISCSI_SCSI_DATA_IN, MaxCmdSN) == 32 &&
              offsetof(ISCSI_SCSI_DATA_IN, DataSN) == 36 &&
              offsetof(ISCSI_SCSI_DATA_IN, BufferOffset) == 40 &&
              offsetof(ISCSI_SCSI_DATA_IN, ResidualCount) == 44);

struct ISCSI_SCSI_RESPONSE {
  UINT8 OpCode;
  UINT8 Flags;  // o, u, O, U
  UINT8 Response;
  UINT8 Status;
  UINT8 TotalAhsLength;
  UINT8 DataSegmentLength[3];  // SenseLength (2 bytes) and sense data
  UINT8 Reserved[8];
  UINT32 InitiatorTaskTag;
  UINT32 SnackTag;
  UINT32 StatSN;
  UINT32 ExpCmdSN;
  UINT32 MaxCmdSN;
  UINT32 ExpDataSN;
  UINT32 BidiReadResidualCount;
  UINT32 ResidualCount;
};
static_assert(sizeof(ISCSI_SCSI_RESPONSE) == 48);
static_assert(offsetof(ISCSI_SCSI_RESPONSE, Response) == 2 &&
              offsetof(ISCSI_SCSI_RESPONSE, Status) == 3 &&
              offsetof(ISCSI_SCSI_RESPONSE, InitiatorTaskTag) == 16 &&
              offsetof(ISCSI_SCSI_RESPONSE, StatSN) == 24 &&
              offsetof(ISCSI_SCSI_RESPONSE, ExpCmdSN) == 28 &&
              offsetof(ISCSI_SCSI_RESPONSE, MaxCmdSN) == 32 &&
              offsetof(ISCSI_SCSI_RESPONSE, BidiReadResidualCount) == 40 &&
              offsetof(ISCSI_SCSI_RESPONSE, ResidualCount) == 44);

struct ISCSI_READY_TO_TRANSFER {
  UINT8 OpCode;
  UINT8 Flags;
  UINT8 Reserved1[2];
  UINT8 TotalAhsLength;
  UINT8 DataSegmentLength[3];
  UINT8 Lun[8];
  UINT32 InitiatorTaskTag;
  UINT32 TargetTransferTag;
  UINT32 StatSN;
  UINT32 ExpCmdSN;
  UINT32 MaxCmdSN;
  UINT32 R2TSN;
  UINT32 BufferOffset;
  UINT32 DesiredDataTransferLength;
};
static_assert(sizeof(ISCSI_READY_TO_TRANSFER) == 48);
static_assert(offsetof(ISCSI_READY_TO_TRANSFER, InitiatorTaskTag) == 16 &&
              offsetof(ISCSI_READY_TO_TRANSFER, TargetTransferTag) == 20 &&
              offsetof(ISCSI_READY_TO_TRANSFER, StatSN) == 24 &&
              offsetof(ISCSI_READY_TO_TRANSFER, R2TSN) == 36 &&
              offsetof(ISCSI_READY_TO_TRANSFER, BufferOffset) == 40 &&
              offsetof(ISCSI_READY_TO_TRANSFER, DesiredDataTransferLength) == 44);

struct ISCSI_NOP_IN {
  UINT8 OpCode;
  UINT8 Flags;
  UINT8 Reserved1[2];
  UINT8 TotalAhsLength;
  UINT8 DataSegmentLength[3];
  UINT8 Lun[8];
  UINT32 InitiatorTaskTag;  // ISCSI_RESERVED_TAG when unsolicited
  UINT32 TargetTransferTag;
  UINT32 StatSN;
  UINT32 ExpCmdSN;
  UINT32 MaxCmdSN;
  UINT8 Reserved2[12];
};
static_assert(sizeof(ISCSI_NOP_IN) == 48);
static_assert(offsetof(ISCSI_NOP_IN, Lun) == 8 && offsetof(ISCSI_NOP_IN, InitiatorTaskTag) == 16 &&
              offsetof(ISCSI_NOP_IN, TargetTransferTag) == 20 &&
              offsetof(ISCSI_NOP_IN, StatSN) == 24 && offsetof(ISCSI_NOP_IN, ExpCmdSN) == 28 &&
              offsetof(ISCSI_NOP_IN, MaxCmdSN) == 32);

// Sent only as the answer to a target's ping: immediate, with the ping's tag,
// LUN and data.
struct ISCSI_NOP_OUT {
  UINT8 OpCode;  // with ISCSI_IMMEDIATE
  UINT8 Flags;   // F
  UINT8 Reserved1[2];
  UINT8 TotalAhsLength;
  UINT8 DataSegmentLength[3];
  UINT8 Lun[8];
  UINT32 InitiatorTaskTag;  // ISCSI_RESERVED_TAG: no NOP-In is asked for
  UINT32 TargetTransferTag;
  UINT32 CmdSN;
  UINT32 ExpStatSN;
  UINT8 Reserved2[16];
};
static_assert(sizeof(ISCSI_NOP_OUT) == 48);
static_assert(offsetof(ISCSI_NOP_OUT, Lun) == 8 &&
              offsetof(ISCSI_NOP_OUT, InitiatorTaskTag) == 16 &&
              offsetof(ISCSI_NOP_OUT, TargetTransferTag) == 20 &&
              offsetof(ISCSI_NOP_OUT, CmdSN) == 24 && offsetof(ISCSI_NOP_OUT, ExpStatSN) == 28);

// Ends the session (reason "close the session"): immediate, so that it goes
// even when the command window is shut; the CID is not used for that reason.
struct ISCSI_LOGOUT_REQUEST {
  UINT8 OpCode;  // with ISCSI_IMMEDIATE
  UINT8 Flags;   // F and the reason code
  UINT8 Reserved1[2];
  UINT8 TotalAhsLength;
  UINT8 DataSegmentLength[3];
  UINT8 Reserved2[8];
  UINT32 InitiatorTaskTag;
  UINT16 Cid;
  UINT16 Reserved3;
  UINT32 CmdSN;
  UINT32 ExpStatSN;
  UINT8 Reserved4[16];
};
static_assert(sizeof(ISCSI_LOGOUT_REQUEST) == 48);
static_assert(offsetof(ISCSI_LOGOUT_REQUEST, InitiatorTaskTag) == 16 &&
              offsetof(ISCSI_LOGOUT_REQUEST, Cid) == 20 &&
              offsetof(ISCSI_LOGOUT_REQUEST, CmdSN) == 24 &&
              offsetof(ISCSI_LOGOUT_REQUEST, ExpStatSN) == 28);

struct ISCSI_LOGOUT_RESPONSE {
  UINT8 OpCode;
  UINT8 Flags;
  UINT8 Response;  // 0: closed
  UINT8 Reserved1;
  UINT8 TotalAhsLength;
  UINT8 DataSegmentLength[3];
  UINT8 Reserved2[8];
  UINT32 InitiatorTaskTag;
  UINT32 Reserved3;
  UINT32 StatSN;
  UINT32 ExpCmdSN;
  UINT32 MaxCmdSN;
  UINT32 Reserved4;
  UINT16 Time2Wait;
  UINT16 Time2Retain;
  UINT32 Reserved5;
};
static_assert(sizeof(ISCSI_LOGOUT_RESPONSE) == 48);
static_assert(offsetof(ISCSI_LOGOUT_RESPONSE, Response) == 2 &&
              offsetof(ISCSI_LOGOUT_RESPONSE, InitiatorTaskTag) == 16 &&
              offsetof(ISCSI_LOGOUT_RESPONSE, StatSN) == 24 &&
              offsetof(ISCSI_LOGOUT_RESPONSE, ExpCmdSN) == 28 &&
              offsetof(ISCSI_LOGOUT_RESPONSE, MaxCmdSN) == 32 &&
              offsetof(ISCSI_LOGOUT_RESPONSE, Time2Wait) == 40);

#pragma pack(pop)

inline UINT32 DataSegmentLengthOf(const VOID *Header) {
  const UINT8 *Field = ((const ISCSI_BASIC_HEADER *)Header)->DataSegmentLength;
  return ((UINT32)Field[0] << 16) | ((UINT32)Field[1] << 8) | Field[2];
}

// Length must be below 2^24.
inline VOID DataSegmentLengthSet(VOID *Header, UINT32 Length) {
  UINT8 *Field = ((ISCSI_BASIC_HEADER *)Header)->DataSegmentLength;
  Field[0] = (UINT8)(Length >> 16);
  Field[1] = (UINT8)(Length >> 8);
  Field[2] = (UINT8)Length;
}

// The pad sent after caller data comes from here; senders only read it.
inline constexpr UINT8 ISCSI_ZERO_PAD[4] = {};

// Zero bytes that pad Length to a multiple of 4.
constexpr UINT32 PadLength(UINT32 Length) {
  return (0u - Length) & 3u;
}

inline constexpr UINT32 ISCSI_MAX_DATA_SEGMENT_LENGTH = 0x00FFFFFF;

// Bytes of the Extended CDB AHS that carries CDB bytes 16 and on: its 4-byte
// header and the rest of the CDB padded to 4. 0 for a CDB that fits the BHS.
constexpr UINT32 ExtendedCdbAhsSize(UINT32 CdbLength) {
  return CdbLength <= ISCSI_CDB_FIELD_SIZE
             ? 0
             : (UINT32)sizeof(ISCSI_EXTENDED_CDB_AHS) + CdbLength - ISCSI_CDB_FIELD_SIZE +
                   PadLength(CdbLength - ISCSI_CDB_FIELD_SIZE);
}

// All AHS bytes of a SCSI Command: the bidirectional read length first, then
// the extended CDB. TotalAHSLength is this divided by 4.
constexpr UINT32 ScsiCommandAhsSize(UINT32 CdbLength, BOOLEAN Bidirectional) {
  return (Bidirectional ? (UINT32)sizeof(ISCSI_BIDI_READ_LENGTH_AHS) : 0) +
         ExtendedCdbAhsSize(CdbLength);
}

// ---------------------------------------------------------------------------
// Building PDUs
// ---------------------------------------------------------------------------

// A new PDU whose first HeaderSize bytes (BHS and AHS) are reserved and zeroed,
// with DataRoom bytes of tail room for key text. Null when memory runs out.
PACKET_BUFFER *PduCreate(UINT32 HeaderSize, UINT32 DataRoom);

// The BHS at the start of a PDU, or null when the PDU is shorter than one or
// its first view does not hold all 48 bytes.
ISCSI_BASIC_HEADER *PduHeader(PACKET_BUFFER *Pdu);

// Appends "Key=Value" and a NUL to the PDU's data segment and counts them in
// DataSegmentLength. EFI_PROTOCOL_ERROR when the PDU has no BHS,
// EFI_OUT_OF_RESOURCES when its tail room is too small (nothing appended).
[[nodiscard]] EFI_STATUS PduAppendKeyValue(PACKET_BUFFER *Pdu, const CHAR8 *Key,
                                           const CHAR8 *Value);

// Appends the zero bytes that pad Length to a multiple of 4;
// EFI_OUT_OF_RESOURCES without room.
[[nodiscard]] EFI_STATUS PduAppendPad(PACKET_BUFFER *Pdu, UINT32 Length);

// A packet viewing Length of the caller's bytes in place, plus a view of a
// constant zero area for the pad; nothing is copied and releasing it leaves the
// caller's bytes alone. Null when memory runs out.
PACKET_BUFFER *PduDataFromBuffer(const VOID *Data, UINT32 Length);

// One PDU viewing First's bytes and then Second's. It takes over both
// references, on success and on failure alike (null: both are released).
PACKET_BUFFER *PduJoin(PACKET_BUFFER *First, PACKET_BUFFER *Second);

// ---------------------------------------------------------------------------
// Transmits of full feature phase
// ---------------------------------------------------------------------------

// The PDUs of one transmit, built in the connection's transmit area: their
// headers, zeroed, the digests that follow headers and data segments when the
// login agreed on them, and the fragment table that strings each header with
// its data (viewed in place, never copied), pad and digests.
struct PDU_BATCH {
  ISCSI_CONNECTION_CONTEXT *Connection;
  UINT32 HeaderSize;  // BHS and AHS, the same for every PDU of the batch
  UINT32 Capacity;
  UINT32 Count;
  UINT8 *Headers;
  UINT8 *Digests;  // header digest, then data digest, per PDU
  BUFFER_FRAGMENT *Fragments;
  UINT32 FragmentCount;
};

// Room for Capacity PDUs of HeaderSize header bytes each; the connection's
// area grows when it is too small (EFI_OUT_OF_RESOURCES when it cannot, the
// old area kept).
[[nodiscard]] EFI_STATUS PduBatchStart(ISCSI_CONNECTION_CONTEXT *Connection, UINT32 Capacity,
                                       UINT32 HeaderSize, PDU_BATCH *Batch);

// The next PDU's zeroed header; Length bytes of Data and their pad follow it
// on the wire. The caller fills the header, DataSegmentLength = Length.
VOID *PduBatchAdd(PDU_BATCH *Batch, const VOID *Data, UINT32 Length);

// Computes the digests in use over the filled headers and the data, and
// sends the whole batch as one transmit: the channel's status.
[[nodiscard]] EFI_STATUS PduBatchSend(PDU_BATCH *Batch);

// ---------------------------------------------------------------------------
// Receiving PDUs
// ---------------------------------------------------------------------------

// Receives one whole PDU from the connection's TCP channel: the 48-byte BHS
// (no AHS is read), then the data segment and its pad, of which only the data
// stays visible. A Data-In's data goes straight into DataBuffer at its Buffer
// Offset; it must fit in DataBufferLength, checked before any byte lands.
// EFI_PROTOCOL_ERROR for a data segment on an initiator opcode, on an opcode
// that never carries one here, on a Data-In without room, or one longer than
// the connection's phase allows (during login, what is left of the answer
// limit; afterwards our receive limit), refused before anything is allocated;
// EFI_OUT_OF_RESOURCES; the channel's status (EFI_TIMEOUT when TimeoutEvent,
// if given, fires first). Nothing stays allocated on failure.
[[nodiscard]] EFI_STATUS PduReceive(ISCSI_CONNECTION_CONTEXT *Connection, PACKET_BUFFER **Pdu,
                                    UINT8 *DataBuffer, UINT32 DataBufferLength,
                                    EFI_EVENT TimeoutEvent);

// ---------------------------------------------------------------------------
// Sequence numbers (RFC 1982 serial arithmetic on 32 bits)
// ---------------------------------------------------------------------------

// A is later than B. Values exactly 2^31 apart are neither.
constexpr BOOLEAN SequenceGreater(UINT32 A, UINT32 B) {
  return (A != B && ((A > B && A - B < 0x80000000u) || (A < B && B - A > 0x80000000u))) ? TRUE
                                                                                        : FALSE;
}

// Received is the one expected: *Expected moves past it. EFI_PROTOCOL_ERROR for
// a gap (a later number, or one that serial arithmetic cannot order),
// EFI_NOT_READY for a number already seen.
[[nodiscard]] EFI_STATUS SequenceCheck(UINT32 *Expected, UINT32 Received);

// Takes the target's command window: ignored when MaxCmdSN is below
// ExpCmdSN - 1; otherwise each of the session's values moves forward only.
VOID SequenceUpdateWindow(ISCSI_SESSION_CONTEXT *Session, UINT32 MaxCmdSN, UINT32 ExpCmdSN);
