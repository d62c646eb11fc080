// The text keys of a login (RFC 3720 sections 5 and 12): the key=value codec,
// the keys the initiator offers, the rules that check and adopt the target's
// answers, a redirection's "TargetAddress", and iSCSI name checks.
#pragma once

#include "drivers/brannock/session.h"
#include "support/packet_buffer.h"
#include "support/primitives.h"
#include "uefi/types.h"

struct ISCSI_SESSION_CONTEXT;
struct ISCSI_CONNECTION_CONTEXT;

// ---------------------------------------------------------------------------
// Key=value lists
// ---------------------------------------------------------------------------

// One entry; Key and Value point into the parsed text.
struct KEY_VALUE_PAIR {
  LIST_LINK Link;
  CHAR8 *Key;
  CHAR8 *Value;
};

// The head and every pair are separate pool allocations.
struct KEY_VALUE_LIST {
  LIST_LINK Pairs;
};

// Splits Length bytes of "key=value\0" entries in place (each "=" becomes a
// NUL). Null when an entry has no "=" before its NUL, the last entry lacks its
// NUL, or memory runs out.
KEY_VALUE_LIST *KeyValueListParse(CHAR8 *Text, UINT32 Length);

// The same, telling the two failures apart: EFI_PROTOCOL_ERROR for a text that
// is not a key=value list, EFI_OUT_OF_RESOURCES. *List is null on failure.
[[nodiscard]] EFI_STATUS KeyValueListBuild(CHAR8 *Text, UINT32 Length, KEY_VALUE_LIST **List);

// The value of the first pair whose key is Key (exact, case-sensitive), which
// leaves the list; the value stays valid, it lives in the text. Null when
// there is none.
CHAR8 *KeyValueListTake(KEY_VALUE_LIST *List, const CHAR8 *Key);

BOOLEAN KeyValueListIsEmpty(const KEY_VALUE_LIST *List);

// Frees the pairs and the head; null is ignored.
VOID KeyValueListFree(KEY_VALUE_LIST *List);

// The keys of all Login Responses queued on the connection, parsed from one
// copy. *Text is that copy, for the caller to free with the list.
// EFI_OUT_OF_RESOURCES, or EFI_PROTOCOL_ERROR when the text does not parse.
[[nodiscard]] EFI_STATUS LoginResponseKeys(ISCSI_CONNECTION_CONTEXT *Connection, CHAR8 **Text,
                                           KEY_VALUE_LIST **List);

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

// Room for one formatted operational or CHAP number.
inline constexpr UINTN KEY_VALUE_TEXT_SIZE = 256;

// A decimal value: digits only, at least one, at most Maximum.
[[nodiscard]] BOOLEAN KeyNumberRead(const CHAR8 *Value, UINT64 Maximum, UINT64 *Number);

// ---------------------------------------------------------------------------
// Security stage
// ---------------------------------------------------------------------------

// "InitiatorName", "SessionType", "TargetName" and "AuthMethod" for the first
// request of a login. EFI_PROTOCOL_ERROR for a stored name that is not
// terminated in its field; EFI_OUT_OF_RESOURCES.
[[nodiscard]] EFI_STATUS SecurityKeysAppend(ISCSI_SESSION_CONTEXT *Session, PACKET_BUFFER *Pdu);

// The target's answer to it: "TargetPortalGroupTag" (adopted) and an
// "AuthMethod" that fits the configuration. EFI_PROTOCOL_ERROR otherwise.
[[nodiscard]] EFI_STATUS SecurityKeysCheck(ISCSI_SESSION_CONTEXT *Session, KEY_VALUE_LIST *List);

// An "AuthMethod" answer: success only for exactly the method offered;
// EFI_PROTOCOL_ERROR (the login is refused) for any other value or none.
[[nodiscard]] EFI_STATUS AuthMethodCheck(const ISCSI_SESSION_CONTEXT *Session, const CHAR8 *Method);

// ---------------------------------------------------------------------------
// Operational stage
// ---------------------------------------------------------------------------

// What "HeaderDigest" and "DataDigest" offer, in order of preference.
inline constexpr const CHAR8 *ISCSI_DIGEST_OFFER = "None,CRC32C";

// The initiator's receive limit, offered as "MaxRecvDataSegmentLength",
// unless the platform configures another (InitiatorReceiveLimit).
inline constexpr UINT32 ISCSI_INITIATOR_MAX_RECV_DATA_SEGMENT_LENGTH = 65536;

// The platform's configuration database may raise (or lower) the receive limit
// through this token: a UINT32 in RFC 3720's range for the key (512 to
// 16777215); any other value, a token of another size or none at all leaves
// the default. Larger data segments cut the PDUs, and so the receives, of a
// large read.
inline constexpr EFI_GUID BRANNOCK_CONFIG_TOKEN_SPACE_GUID = {
    0x3C4E8A21, 0x7F0B, 0x4D6E, {0x9B, 0x53, 0x2A, 0xC8, 0x61, 0x0E, 0xF4, 0x97}};
inline constexpr UINTN BRANNOCK_RECEIVE_LIMIT_TOKEN = 1;

// The limit the session offers: what the platform configured when the session
// last logged in, or the default.
inline UINT32 InitiatorReceiveLimit(const ISCSI_SESSION_CONTEXT *Session) {
  return Session->ConfiguredReceiveLimit != 0 ? Session->ConfiguredReceiveLimit
                                              : ISCSI_INITIATOR_MAX_RECV_DATA_SEGMENT_LENGTH;
}

// RFC 3720's range for "MaxRecvDataSegmentLength".
inline constexpr UINT32 ISCSI_MIN_RECV_DATA_SEGMENT_LENGTH = 512;
inline constexpr UINT32 ISCSI_MAX_RECV_DATA_SEGMENT_LENGTH = 0x00FFFFFF;
// What MaxBurstLength and FirstBurstLength may be.
inline constexpr UINT32 ISCSI_MIN_BURST_LENGTH = 512;
inline constexpr UINT32 ISCSI_MAX_BURST_LENGTH = 0x00FFFFFF;

// Offers the session's operational parameters.
[[nodiscard]] EFI_STATUS OperationalKeysAppend(ISCSI_CONNECTION_CONTEXT *Connection,
                                               PACKET_BUFFER *Pdu);

// Checks the target's operational answers and adopts the agreed values.
// EFI_PROTOCOL_ERROR for a missing required key, a value out of range, or a key
// left over; values adopted before a failure stay. EFI_OUT_OF_RESOURCES.
[[nodiscard]] EFI_STATUS OperationalKeysCheck(ISCSI_CONNECTION_CONTEXT *Connection);

// ---------------------------------------------------------------------------
// Redirection and names
// ---------------------------------------------------------------------------

// Takes the first usable "TargetAddress" of a redirection (dotted IPv4 address,
// optional ":port", optional ",tag") as the portal of the session's next login
// (Redirected, RedirectAddress, RedirectPort; the settings are left alone).
// The text is parsed in place. EFI_PROTOCOL_ERROR when it does not parse,
// EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND when no value is usable.
[[nodiscard]] EFI_STATUS TargetAddressAdopt(ISCSI_SESSION_CONTEXT *Session, CHAR8 *Text,
                                            UINT32 Length);

// Lower-cases Length bytes of Name in place and checks that they form an
// "iqn." name of digits, lower-case letters, ":", "." and "-".
// EFI_PROTOCOL_ERROR otherwise (the bytes checked so far stay lower-cased).
[[nodiscard]] EFI_STATUS IqnNameNormalize(CHAR8 *Name, UINTN Length);

// Length of a NUL-terminated text stored in a field of Size bytes, or Size when
// the field holds no terminator.
UINTN FieldTextLength(const CHAR8 *Field, UINTN Size);

// The length of a stored CHAP secret (either direction): up to its NUL, or its
// whole field when a record not written through the form fills it. The login
// and the boot firmware table both take a secret by this, so that the
// operating system logs in with the secret the firmware used.
UINTN ChapSecretLength(const CHAR8 *Secret);
