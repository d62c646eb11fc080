// The key=value codec, the security-stage keys, redirection and names.
#include "drivers/brannock/text_keys.h"

#include "drivers/brannock/config_data.h"
#include "drivers/brannock/pdu_formats.h"
#include "drivers/brannock/session.h"
#include "support/pool_device_path.h"

// ---------------------------------------------------------------------------
// Key=value lists
// ---------------------------------------------------------------------------

namespace {

using PAIR_LIST = LIST_VIEW<&KEY_VALUE_PAIR::Link>;

}  // namespace

EFI_STATUS KeyValueListBuild(CHAR8 *Text, UINT32 Length, KEY_VALUE_LIST **Result) {
  *Result = nullptr;
  KEY_VALUE_LIST *List = PoolNew<KEY_VALUE_LIST>();
  if (List == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ListInit(&List->Pairs);
  CHAR8 *Cursor = Text;
  UINT32 Remaining = Length;
  while (Remaining > 0) {
    KEY_VALUE_PAIR *Pair = PoolNew<KEY_VALUE_PAIR>();
    if (Pair == nullptr) {
      KeyValueListFree(List);
      return EFI_OUT_OF_RESOURCES;
    }
    PAIR_LIST(&List->Pairs).Append(Pair);
    Pair->Key = Cursor;
    // A NUL before the "=" ends an entry that has none.
    while (Remaining > 0 && *Cursor != '=' && *Cursor != 0) {
      Cursor++;
      Remaining--;
    }
    if (Remaining == 0 || *Cursor != '=') {
      KeyValueListFree(List);
      return EFI_PROTOCOL_ERROR;
    }
    *Cursor++ = 0;
    Remaining--;
    Pair->Value = Cursor;
    while (Remaining > 0 && *Cursor != 0) {
      Cursor++;
      Remaining--;
    }
    // The value must end in its own NUL inside the text.
    if (Remaining == 0) {
      KeyValueListFree(List);
      return EFI_PROTOCOL_ERROR;
    }
    Cursor++;
    Remaining--;
  }
  *Result = List;
  return EFI_SUCCESS;
}

KEY_VALUE_LIST *KeyValueListParse(CHAR8 *Text, UINT32 Length) {
  KEY_VALUE_LIST *List;
  return KeyValueListBuild(Text, Length, &List) == EFI_SUCCESS ? List : nullptr;
}

CHAR8 *KeyValueListTake(KEY_VALUE_LIST *List, const CHAR8 *Key) {
  for (KEY_VALUE_PAIR *Pair : PAIR_LIST(&List->Pairs)) {
    if (AsciiCompare(Pair->Key, Key) == 0) {
      CHAR8 *Value = Pair->Value;
      PAIR_LIST::Unlink(Pair);
      PoolFree(Pair);
      return Value;
    }
  }
  return nullptr;
}

BOOLEAN KeyValueListIsEmpty(const KEY_VALUE_LIST *List) {
  return ListIsEmpty(&List->Pairs);
}

VOID KeyValueListFree(KEY_VALUE_LIST *List) {
  if (List == nullptr) {
    return;
  }
  for (KEY_VALUE_PAIR *Pair : PAIR_LIST(&List->Pairs)) {
    PoolFree(Pair);
  }
  PoolFree(List);
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

BOOLEAN KeyNumberRead(const CHAR8 *Value, UINT64 Maximum, UINT64 *Number) {
  if (*Value == 0) {
    return FALSE;
  }
  UINT64 Result = 0;
  for (const CHAR8 *Cursor = Value; *Cursor != 0; Cursor++) {
    if (*Cursor < '0' || *Cursor > '9') {
      return FALSE;
    }
    Result = Result * 10 + (UINT64)(*Cursor - '0');
    // Checked at every digit, so no text wraps around into range.
    if (Result > Maximum) {
      return FALSE;
    }
  }
  *Number = Result;
  return TRUE;
}

UINTN FieldTextLength(const CHAR8 *Field, UINTN Size) {
  UINTN Length = 0;
  while (Length < Size && Field[Length] != 0) {
    Length++;
  }
  return Length;
}

UINTN ChapSecretLength(const CHAR8 *Secret) {
  return FieldTextLength(Secret, ISCSI_CHAP_SECRET_SIZE);
}

// ---------------------------------------------------------------------------
// Security stage
// ---------------------------------------------------------------------------

namespace {

BOOLEAN ChapConfigured(const ISCSI_SESSION_CONTEXT *Session) {
  UINT8 Type = Session->AuthData.Config.ChapType;
  return (Type == ISCSI_CHAP_UNI || Type == ISCSI_CHAP_MUTUAL) ? TRUE : FALSE;
}

// We offer one method, never a list, so the only acceptable answer is that
// method itself.
const CHAR8 *OfferedAuthMethod(const ISCSI_SESSION_CONTEXT *Session) {
  return ChapConfigured(Session) ? "CHAP" : "None";
}

}  // namespace

EFI_STATUS SecurityKeysAppend(ISCSI_SESSION_CONTEXT *Session, PACKET_BUFFER *Pdu) {
  // Names are read from stored records as they are; one that fills its whole
  // field would run on into the next field.
  if (FieldTextLength(Session->InitiatorName, sizeof(Session->InitiatorName)) ==
          sizeof(Session->InitiatorName) ||
      FieldTextLength(Session->SessionSettings.TargetName,
                      sizeof(Session->SessionSettings.TargetName)) ==
          sizeof(Session->SessionSettings.TargetName)) {
    return EFI_PROTOCOL_ERROR;
  }
  EFI_STATUS Status = PduAppendKeyValue(Pdu, "InitiatorName", Session->InitiatorName);
  if (!EFI_ERROR(Status)) {
    Status = PduAppendKeyValue(Pdu, "SessionType", "Normal");
  }
  if (!EFI_ERROR(Status)) {
    Status = PduAppendKeyValue(Pdu, "TargetName", Session->SessionSettings.TargetName);
  }
  if (!EFI_ERROR(Status)) {
    Status = PduAppendKeyValue(Pdu, "AuthMethod", OfferedAuthMethod(Session));
  }
  return Status;
}

EFI_STATUS SecurityKeysCheck(ISCSI_SESSION_CONTEXT *Session, KEY_VALUE_LIST *List) {
  const CHAR8 *Tag = KeyValueListTake(List, "TargetPortalGroupTag");
  UINT64 TagValue;
  if (Tag == nullptr || !KeyNumberRead(Tag, 0xFFFF, &TagValue)) {
    return EFI_PROTOCOL_ERROR;
  }
  Session->TargetPortalGroupTag = (UINT16)TagValue;
  return AuthMethodCheck(Session, KeyValueListTake(List, "AuthMethod"));
}

EFI_STATUS AuthMethodCheck(const ISCSI_SESSION_CONTEXT *Session, const CHAR8 *Method) {
  // "Reject", "Irrelevant", another method or none at all: the target will
  // not authenticate the way we asked, and going on would only end in its
  // refusal later.
  if (Method == nullptr || AsciiCompare(Method, OfferedAuthMethod(Session)) != 0) {
    return EFI_PROTOCOL_ERROR;
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Redirection
// ---------------------------------------------------------------------------

namespace {

// One "TargetAddress" value; FALSE when it is not usable.
BOOLEAN TargetAddressRead(CHAR8 *Value, EFI_IPv4_ADDRESS *Address, UINT16 *Port) {
  // Host names and bracketed addresses are not used.
  if (*Value < '0' || *Value > '9') {
    return FALSE;
  }
  UINT32 PortValue = ISCSI_DEFAULT_TARGET_PORT;
  for (CHAR8 *Cursor = Value; *Cursor != 0; Cursor++) {
    if (*Cursor == ',') {
      // A portal group tag without a port.
      return FALSE;
    }
    if (*Cursor == ':') {
      *Cursor++ = 0;
      PortValue = 0;
      // The port runs to the first non-digit, so ",tag" after it is ignored.
      for (; *Cursor >= '0' && *Cursor <= '9'; Cursor++) {
        PortValue = PortValue * 10 + (UINT32)(*Cursor - '0');
        if (PortValue > 0xFFFF) {
          return FALSE;
        }
      }
      break;
    }
  }
  // Port 0 cannot be connected to.
  if (PortValue == 0) {
    return FALSE;
  }
  if (EFI_ERROR(Ipv4FromText(Value, Address))) {
    return FALSE;
  }
  *Port = (UINT16)PortValue;
  return TRUE;
}

}  // namespace

EFI_STATUS TargetAddressAdopt(ISCSI_SESSION_CONTEXT *Session, CHAR8 *Text, UINT32 Length) {
  KEY_VALUE_LIST *List;
  EFI_STATUS Status = KeyValueListBuild(Text, Length, &List);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = EFI_NOT_FOUND;
  for (CHAR8 *Value = KeyValueListTake(List, "TargetAddress"); Value != nullptr;
       Value = KeyValueListTake(List, "TargetAddress")) {
    EFI_IPv4_ADDRESS Address;
    UINT16 Port;
    if (TargetAddressRead(Value, &Address, &Port)) {
      Session->Redirected = TRUE;
      Session->RedirectAddress = Address;
      Session->RedirectPort = Port;
      Status = EFI_SUCCESS;
      break;
    }
  }
  KeyValueListFree(List);
  return Status;
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

EFI_STATUS IqnNameNormalize(CHAR8 *Name, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    CHAR8 C = Name[Index];
    if (C >= 'A' && C <= 'Z') {
      C = (CHAR8)(C - 'A' + 'a');
      Name[Index] = C;
    }
    if (!((C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || C == ':' || C == '.' || C == '-')) {
      return EFI_PROTOCOL_ERROR;
    }
  }
  if (Length <= 3 || AsciiCompareN(Name, "iqn.", 4) != 0) {
    return EFI_PROTOCOL_ERROR;
  }
  return EFI_SUCCESS;
}
