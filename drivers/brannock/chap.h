// CHAP with MD5 (RFC 1994 as iSCSI uses it, RFC 3720 section 11.1.4) in the
// security stage of a login: one-way, where the initiator proves its secret,
// and mutual, where the target must then prove the reverse secret.
#pragma once

#include "drivers/brannock/config_data.h"
#include "drivers/brannock/md5.h"
#include "support/packet_buffer.h"
#include "uefi/types.h"

struct ISCSI_CONNECTION_CONTEXT;

inline constexpr UINT32 CHAP_ALGORITHM_MD5 = 5;
inline constexpr UINTN CHAP_CHALLENGE_SIZE = 1024;
inline constexpr UINTN CHAP_RESPONSE_SIZE = MD5_DIGEST_SIZE;
// The challenge the initiator sends for mutual CHAP.
inline constexpr UINT32 CHAP_OUT_CHALLENGE_LENGTH = 16;
// Secrets of this many bytes or fewer are refused.
inline constexpr UINTN CHAP_SECRET_SHORTEST_REFUSED = 10;

// What one login's CHAP exchange has learnt and sent; nothing of it survives
// into the next login.
struct CHAP_EXCHANGE_STATE {
  UINT32 InIdentifier;  // the target's "CHAP_I"
  UINT8 InChallenge[CHAP_CHALLENGE_SIZE];
  UINT32 InChallengeLength;
  UINT8 Response[CHAP_RESPONSE_SIZE];  // sent as "CHAP_R"
  UINT32 OutIdentifier;                // mutual CHAP; only the low byte is ever set
  UINT8 OutChallenge[CHAP_CHALLENGE_SIZE];
  UINT32 OutChallengeLength;
};

// The session's CHAP material: the configured inputs, then the exchange.
struct ISCSI_AUTH_DATA {
  ISCSI_CHAP_SETTINGS Config;
  CHAP_EXCHANGE_STATE Exchange;
};

// Steps of the security stage (the connection's AuthStep).
inline constexpr UINT8 CHAP_STEP_INITIAL = 0;    // login keys and "AuthMethod"
inline constexpr UINT8 CHAP_STEP_ALGORITHM = 1;  // "CHAP_A" offered
inline constexpr UINT8 CHAP_STEP_CHALLENGE = 2;  // the target's challenge awaited
inline constexpr UINT8 CHAP_STEP_RESPONSE = 3;   // "CHAP_N", "CHAP_R" (and ours) sent
inline constexpr UINT8 CHAP_STEP_VERIFY = 4;     // the target's response awaited (mutual)

// MD5 over the identifier byte, the secret and the challenge, into 16 bytes.
// EFI_PROTOCOL_ERROR for a secret of 10 bytes or fewer.
[[nodiscard]] EFI_STATUS ChapComputeResponse(UINT8 Identifier, const UINT8 *Secret,
                                             UINTN SecretLength, const UINT8 *Challenge,
                                             UINTN ChallengeLength, UINT8 *Response);

// Checks the target's 16-byte response against our identifier, challenge and
// the reverse secret. EFI_SECURITY_VIOLATION when it differs, when the reverse
// secret is too short to compute with, or when it equals the response our own
// secret gives (a reflection; always so while both secrets are the same).
[[nodiscard]] EFI_STATUS ChapVerifyTargetResponse(const ISCSI_AUTH_DATA *AuthData,
                                                  const UINT8 *Received);

// The request half of a security-stage exchange: appends this step's keys to
// the Login Request and sets its T bit when the step asks to leave the stage.
// EFI_PROTOCOL_ERROR in a step that sends nothing or with unusable settings;
// EFI_OUT_OF_RESOURCES.
[[nodiscard]] EFI_STATUS ChapAppendRequestKeys(ISCSI_CONNECTION_CONTEXT *Connection,
                                               PACKET_BUFFER *Pdu);

// The answer half: checks the keys of the Login Responses queued on the
// connection for this step and moves to the next one. EFI_PROTOCOL_ERROR for a
// missing or wrong key or an answer out of step, EFI_SECURITY_VIOLATION when
// the target fails mutual CHAP, EFI_OUT_OF_RESOURCES.
[[nodiscard]] EFI_STATUS ChapCheckAnswer(ISCSI_CONNECTION_CONTEXT *Connection);
