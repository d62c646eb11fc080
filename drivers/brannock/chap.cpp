// CHAP with MD5 in the security stage of a login.
#include "drivers/brannock/chap.h"

#include "drivers/brannock/connection.h"
#include "drivers/brannock/pdu_formats.h"
#include "drivers/brannock/text_keys.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"
#include "support/print.h"

// ---------------------------------------------------------------------------
// Responses
// ---------------------------------------------------------------------------

EFI_STATUS ChapComputeResponse(UINT8 Identifier, const UINT8 *Secret, UINTN SecretLength,
                               const UINT8 *Challenge, UINTN ChallengeLength, UINT8 *Response) {
  if (SecretLength <= CHAP_SECRET_SHORTEST_REFUSED) {
    return EFI_PROTOCOL_ERROR;
  }
  MD5_CONTEXT Context;
  Md5ContextInit(&Context);
  Md5ContextUpdate(&Context, &Identifier, 1);
  Md5ContextUpdate(&Context, Secret, SecretLength);
  Md5ContextUpdate(&Context, Challenge, ChallengeLength);
  return Md5ContextFinal(&Context, Response);
}

namespace {

// Whether two 16-byte responses are equal. Every byte is compared, so the time
// taken tells nothing about where a forged response first went wrong.
BOOLEAN ResponsesEqual(const UINT8 *First, const UINT8 *Second) {
  UINT8 Difference = 0;
  for (UINTN Index = 0; Index < CHAP_RESPONSE_SIZE; Index++) {
    Difference |= (UINT8)(First[Index] ^ Second[Index]);
  }
  return Difference == 0 ? TRUE : FALSE;
}

}  // namespace

EFI_STATUS ChapVerifyTargetResponse(const ISCSI_AUTH_DATA *AuthData, const UINT8 *Received) {
  const CHAP_EXCHANGE_STATE *Exchange = &AuthData->Exchange;
  const ISCSI_CHAP_SETTINGS *Config = &AuthData->Config;
  UINT8 Expected[CHAP_RESPONSE_SIZE];
  EFI_STATUS Status =
      ChapComputeResponse((UINT8)Exchange->OutIdentifier, (const UINT8 *)Config->ReverseChapSecret,
                          ChapSecretLength(Config->ReverseChapSecret), Exchange->OutChallenge,
                          Exchange->OutChallengeLength, Expected);
  if (EFI_ERROR(Status)) {
    return EFI_SECURITY_VIOLATION;
  }
  BOOLEAN Proven = ResponsesEqual(Expected, Received);
  // The response our own secret gives to our challenge proves nothing of the
  // target: it may be ours, reflected by whoever sits between. A response
  // equal to it fails, and so every response while both secrets are the same.
  UINT8 Own[CHAP_RESPONSE_SIZE];
  if (!EFI_ERROR(ChapComputeResponse((UINT8)Exchange->OutIdentifier,
                                     (const UINT8 *)Config->ChapSecret,
                                     ChapSecretLength(Config->ChapSecret), Exchange->OutChallenge,
                                     Exchange->OutChallengeLength, Own)) &&
      ResponsesEqual(Own, Received)) {
    Proven = FALSE;
  }
  MemZero(Expected, sizeof(Expected));
  MemZero(Own, sizeof(Own));
  return Proven ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

// ---------------------------------------------------------------------------
// Request side
// ---------------------------------------------------------------------------

namespace {

BOOLEAN ChapConfigured(const ISCSI_AUTH_DATA *AuthData) {
  UINT8 Type = AuthData->Config.ChapType;
  return (Type == ISCSI_CHAP_UNI || Type == ISCSI_CHAP_MUTUAL) ? TRUE : FALSE;
}

BOOLEAN MutualChap(const ISCSI_AUTH_DATA *AuthData) {
  return AuthData->Config.ChapType == ISCSI_CHAP_MUTUAL ? TRUE : FALSE;
}

VOID TransitSet(PACKET_BUFFER *Pdu) {
  ISCSI_BASIC_HEADER *Header = PduHeader(Pdu);
  if (Header != nullptr) {
    Header->Flags |= ISCSI_LOGIN_TRANSIT;
  }
}

EFI_STATUS AppendNumber(PACKET_BUFFER *Pdu, const CHAR8 *Key, UINT32 Value) {
  CHAR8 Text[KEY_VALUE_TEXT_SIZE];
  AsciiFormat(Text, sizeof(Text), "%ld", (INT64)Value);
  return PduAppendKeyValue(Pdu, Key, Text);
}

// Bytes as "0x..." text, in a buffer of their own.
EFI_STATUS AppendHex(PACKET_BUFFER *Pdu, const CHAR8 *Key, const UINT8 *Bytes, UINT32 Count) {
  UINT32 Size = (UINT32)HexTextSize(Count);
  CHAR8 *Hex = (CHAR8 *)PoolAllocate(Size);
  if (Hex == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = BinToHex(Bytes, Count, Hex, &Size);
  if (!EFI_ERROR(Status)) {
    Status = PduAppendKeyValue(Pdu, Key, Hex);
  }
  PoolFree(Hex);
  return Status;
}

// "CHAP_N", "CHAP_R" and, for mutual CHAP, our own identifier and challenge.
EFI_STATUS ResponseKeysAppend(ISCSI_AUTH_DATA *AuthData, PACKET_BUFFER *Pdu) {
  const CHAR8 *Name = AuthData->Config.ChapName;
  if (FieldTextLength(Name, sizeof(AuthData->Config.ChapName)) ==
      sizeof(AuthData->Config.ChapName)) {
    return EFI_PROTOCOL_ERROR;
  }
  CHAP_EXCHANGE_STATE *Exchange = &AuthData->Exchange;
  EFI_STATUS Status = PduAppendKeyValue(Pdu, "CHAP_N", Name);
  if (!EFI_ERROR(Status)) {
    Status = AppendHex(Pdu, "CHAP_R", Exchange->Response, CHAP_RESPONSE_SIZE);
  }
  if (EFI_ERROR(Status) || !MutualChap(AuthData)) {
    return Status;
  }
  UINT8 Identifier;
  RandomFill(&Identifier, 1);
  Exchange->OutIdentifier = Identifier;
  RandomFill(Exchange->OutChallenge, CHAP_OUT_CHALLENGE_LENGTH);
  Exchange->OutChallengeLength = CHAP_OUT_CHALLENGE_LENGTH;
  Status = AppendNumber(Pdu, "CHAP_I", Exchange->OutIdentifier);
  if (!EFI_ERROR(Status)) {
    Status = AppendHex(Pdu, "CHAP_C", Exchange->OutChallenge, Exchange->OutChallengeLength);
  }
  return Status;
}

}  // namespace

EFI_STATUS ChapAppendRequestKeys(ISCSI_CONNECTION_CONTEXT *Connection, PACKET_BUFFER *Pdu) {
  ISCSI_SESSION_CONTEXT *Session = Connection->Session;
  ISCSI_AUTH_DATA *AuthData = &Session->AuthData;
  EFI_STATUS Status;
  switch (Connection->AuthStep) {
    case CHAP_STEP_INITIAL:
      // A new login starts from the configured inputs alone.
      MemZero(&AuthData->Exchange, sizeof(AuthData->Exchange));
      Status = SecurityKeysAppend(Session, Pdu);
      if (!EFI_ERROR(Status) && !ChapConfigured(AuthData)) {
        TransitSet(Pdu);
      }
      return Status;

    case CHAP_STEP_ALGORITHM:
      if (!ChapConfigured(AuthData)) {
        // Without CHAP everything was said in the first request; a target
        // that did not move on yet is asked again, without keys.
        TransitSet(Pdu);
        return EFI_SUCCESS;
      }
      Status = AppendNumber(Pdu, "CHAP_A", CHAP_ALGORITHM_MD5);
      if (!EFI_ERROR(Status)) {
        Connection->AuthStep = CHAP_STEP_CHALLENGE;
      }
      return Status;

    case CHAP_STEP_RESPONSE:
      if (!ChapConfigured(AuthData)) {
        return EFI_PROTOCOL_ERROR;
      }
      Status = ResponseKeysAppend(AuthData, Pdu);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      TransitSet(Pdu);
      if (MutualChap(AuthData)) {
        Connection->AuthStep = CHAP_STEP_VERIFY;
      }
      return EFI_SUCCESS;

    default:
      // Steps that wait for the target's answer have nothing to send.
      return EFI_PROTOCOL_ERROR;
  }
}

// ---------------------------------------------------------------------------
// Answer side
// ---------------------------------------------------------------------------

namespace {

// "CHAP_A", "CHAP_I" and "CHAP_C", and our response to them.
EFI_STATUS ChallengeAdopt(ISCSI_AUTH_DATA *AuthData, KEY_VALUE_LIST *List) {
  const CHAR8 *Algorithm = KeyValueListTake(List, "CHAP_A");
  const CHAR8 *Identifier = KeyValueListTake(List, "CHAP_I");
  const CHAR8 *Challenge = KeyValueListTake(List, "CHAP_C");
  UINT64 Number;
  if (Algorithm == nullptr || Identifier == nullptr || Challenge == nullptr ||
      !KeyNumberRead(Algorithm, 0xFFFFFFFF, &Number) || Number != CHAP_ALGORITHM_MD5) {
    return EFI_PROTOCOL_ERROR;
  }
  CHAP_EXCHANGE_STATE *Exchange = &AuthData->Exchange;
  if (!KeyNumberRead(Identifier, 0xFFFFFFFF, &Number)) {
    return EFI_PROTOCOL_ERROR;
  }
  Exchange->InIdentifier = (UINT32)Number;
  UINT32 Length = sizeof(Exchange->InChallenge);
  if (HexToBin(Exchange->InChallenge, &Length, Challenge) != EFI_SUCCESS) {
    // Longer than the challenge buffer.
    return EFI_PROTOCOL_ERROR;
  }
  Exchange->InChallengeLength = Length;
  const CHAR8 *Secret = AuthData->Config.ChapSecret;
  return ChapComputeResponse((UINT8)Exchange->InIdentifier, (const UINT8 *)Secret,
                             ChapSecretLength(Secret), Exchange->InChallenge,
                             Exchange->InChallengeLength, Exchange->Response);
}

// The target's "CHAP_N" (present) and "CHAP_R" (right).
EFI_STATUS TargetResponseCheck(const ISCSI_AUTH_DATA *AuthData, KEY_VALUE_LIST *List) {
  const CHAR8 *Name = KeyValueListTake(List, "CHAP_N");
  const CHAR8 *Response = KeyValueListTake(List, "CHAP_R");
  if (Name == nullptr || Response == nullptr) {
    return EFI_PROTOCOL_ERROR;
  }
  UINT8 Received[CHAP_RESPONSE_SIZE];
  UINT32 Length = sizeof(Received);
  if (HexToBin(Received, &Length, Response) != EFI_SUCCESS || Length != sizeof(Received)) {
    return EFI_PROTOCOL_ERROR;
  }
  return ChapVerifyTargetResponse(AuthData, Received);
}

EFI_STATUS ChapAnswerApply(ISCSI_CONNECTION_CONTEXT *Connection, KEY_VALUE_LIST *List) {
  ISCSI_SESSION_CONTEXT *Session = Connection->Session;
  ISCSI_AUTH_DATA *AuthData = &Session->AuthData;
  EFI_STATUS Status;
  switch (Connection->AuthStep) {
    case CHAP_STEP_INITIAL:
      Status = SecurityKeysCheck(Session, List);
      if (!EFI_ERROR(Status)) {
        Connection->AuthStep = CHAP_STEP_ALGORITHM;
      }
      return Status;

    case CHAP_STEP_ALGORITHM:
      // Only without CHAP can an answer arrive here (to a keyless request).
      return ChapConfigured(AuthData) ? EFI_PROTOCOL_ERROR : EFI_SUCCESS;

    case CHAP_STEP_CHALLENGE:
      Status = ChallengeAdopt(AuthData, List);
      if (!EFI_ERROR(Status)) {
        Connection->AuthStep = CHAP_STEP_RESPONSE;
      }
      return Status;

    case CHAP_STEP_RESPONSE:
      // One-way CHAP: the target only has to move on.
      return (ChapConfigured(AuthData) && !MutualChap(AuthData)) ? EFI_SUCCESS : EFI_PROTOCOL_ERROR;

    case CHAP_STEP_VERIFY:
      if (!MutualChap(AuthData)) {
        return EFI_PROTOCOL_ERROR;
      }
      return TargetResponseCheck(AuthData, List);

    default:
      return EFI_PROTOCOL_ERROR;
  }
}

}  // namespace

EFI_STATUS ChapCheckAnswer(ISCSI_CONNECTION_CONTEXT *Connection) {
  CHAR8 *Text;
  KEY_VALUE_LIST *List;
  EFI_STATUS Status = LoginResponseKeys(Connection, &Text, &List);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The method is answered first, but a target that takes it back later in
  // the stage has refused it just the same.
  const CHAR8 *Method =
      Connection->AuthStep == CHAP_STEP_INITIAL ? nullptr : KeyValueListTake(List, "AuthMethod");
  Status = Method == nullptr ? EFI_SUCCESS : AuthMethodCheck(Connection->Session, Method);
  if (!EFI_ERROR(Status)) {
    Status = ChapAnswerApply(Connection, List);
  }
  KeyValueListFree(List);
  PoolFree(Text);
  return Status;
}
