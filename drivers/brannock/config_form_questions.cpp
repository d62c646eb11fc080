// The iSCSI form's questions: the port entry shown as the varstore, and the
// check and conversion of each question the user changes, up to storing the
// port's settings at "Save Changes".
#include "drivers/brannock/config_form_questions.h"

#include "drivers/brannock/initiator_name.h"
#include "drivers/brannock/text_keys.h"
#include "support/image_frame.h"
#include "support/network.h"
#include "support/primitives.h"

namespace {

constexpr CHAR16 HexDigits[] = u"0123456789ABCDEF";

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------

// A text field of the browser's copy narrowed to ASCII, zeros after its
// terminator (the text may go to a stored record whole). The record comes
// from outside: a field without its terminator, or with more characters than
// its question allows, is EFI_INVALID_PARAMETER and Text is not written.
template <UINTN Units>
[[nodiscard]] EFI_STATUS FieldText(const CHAR16 (&Field)[Units], UINTN Max, CHAR8 (&Text)[Units]) {
  UINTN Length = 0;
  while (Length < Units && Field[Length] != 0) {
    Length++;
  }
  if (Length == Units || Length > Max) {
    return EFI_INVALID_PARAMETER;
  }
  MemZero(Text, Units);
  Ucs2ToAscii(Field, Text);
  return EFI_SUCCESS;
}

// A stored text widened into its field. Stored records come from a variable
// anyone may have written: a text is taken up to its terminator or to the end
// of its field, whichever comes first.
template <UINTN Size>
VOID FieldFromStored(const CHAR8 (&Stored)[Size], CHAR16 (&Field)[Size]) {
  CHAR8 Text[Size];
  MemMove(Text, Stored, Size - 1);
  Text[Size - 1] = 0;
  AsciiToUcs2(Text, Field);
}

UINT32 AddressValue(const EFI_IPv4_ADDRESS &Address) {
  return ((UINT32)Address.Addr[0] << 24) | ((UINT32)Address.Addr[1] << 16) |
         ((UINT32)Address.Addr[2] << 8) | Address.Addr[3];
}

BOOLEAN IsUnicast(const EFI_IPv4_ADDRESS &Address) {
  return NetIsUnicastAddress(AddressValue(Address), 0);
}

// How an address question's text must look beyond being an address.
enum class ADDRESS_RULE { Unicast, UnicastOrNone, Mask };

// An address question: parsed, checked by its rule, stored into Address.
[[nodiscard]] EFI_STATUS AddressChanged(const CHAR16 (&Field)[ISCSI_FORM_IP_UNITS],
                                        ADDRESS_RULE Rule, const CHAR16 *Message,
                                        EFI_IPv4_ADDRESS *Address,
                                        ISCSI_QUESTION_OUTCOME *Outcome) {
  CHAR8 Text[ISCSI_FORM_IP_UNITS];
  if (EFI_ERROR(FieldText(Field, ISCSI_FORM_IP_MAX, Text))) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_IPv4_ADDRESS Parsed;
  BOOLEAN Valid = !EFI_ERROR(Ipv4FromText(Text, &Parsed));
  if (Valid) {
    BOOLEAN None = AddressValue(Parsed) == 0;
    switch (Rule) {
      case ADDRESS_RULE::Unicast:
        Valid = IsUnicast(Parsed);
        break;
      case ADDRESS_RULE::UnicastOrNone:
        Valid = None || IsUnicast(Parsed);
        break;
      case ADDRESS_RULE::Mask:
        Valid = None || SubnetPrefixLength(&Parsed) != 0;
        break;
    }
  }
  if (!Valid) {
    Outcome->Rejection = Message;
    return EFI_INVALID_PARAMETER;
  }
  *Address = Parsed;
  return EFI_SUCCESS;
}

// What the varstore shows of a stored secret: the mark when one is set.
template <UINTN Size>
VOID SecretShown(const CHAR8 (&Stored)[Size], CHAR16 (&Field)[Size]) {
  MemZero(Field, sizeof(Field));
  if (Stored[0] != 0) {
    Ucs2Copy(Field, ISCSI_SECRET_SET_MARK);
  }
}
static_assert(sizeof(ISCSI_SECRET_SET_MARK) <= ISCSI_FORM_CHAP_SECRET_UNITS * sizeof(CHAR16));

// A CHAP name: copied as typed.
template <UINTN Units>
[[nodiscard]] EFI_STATUS ChapTextChanged(const CHAR16 (&Field)[Units], UINTN Max,
                                         CHAR8 (&Stored)[Units]) {
  CHAR8 Text[Units];
  if (EFI_ERROR(FieldText(Field, Max, Text))) {
    return EFI_INVALID_PARAMETER;
  }
  MemMove(Stored, Text, Units);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Questions that need no port
// ---------------------------------------------------------------------------

// The name takes effect at once, through the service every other reader uses.
[[nodiscard]] EFI_STATUS InitiatorNameChanged(ISCSI_CONFIG_IFR_NVDATA *Data,
                                              ISCSI_QUESTION_OUTCOME *Outcome) {
  Outcome->Apply = TRUE;
  CHAR8 Name[ISCSI_FORM_NAME_UNITS];
  EFI_STATUS Status = FieldText(Data->InitiatorName, ISCSI_FORM_NAME_MAX, Name);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Size = AsciiSize(Name);
  Status = gIscsiInitiatorName.Set(&gIscsiInitiatorName, &Size, Name);
  if (EFI_ERROR(Status)) {
    Outcome->Rejection = ISCSI_MESSAGE_INVALID_NAME;
  }
  return Status;
}

// ---------------------------------------------------------------------------
// Save Changes
// ---------------------------------------------------------------------------

// Why the entry's settings may not be stored, or null. Only an enabled port is
// checked: a disabled one may be stored half done.
const CHAR16 *SaveRejection(const ISCSI_PORT_FORM_ENTRY *Entry,
                            const ISCSI_CONFIG_IFR_NVDATA *Data) {
  const ISCSI_SESSION_SETTINGS &Settings = Entry->Settings;
  if (Settings.IscsiEnabled == 0) {
    return nullptr;
  }
  UINT32 Gateway = AddressValue(Settings.InitiatorGateway);
  if (Settings.DhcpEnabled == 0 && Gateway != 0) {
    UINT32 Mask = AddressValue(Settings.InitiatorSubnetMask);
    if (Mask == 0) {
      return ISCSI_MESSAGE_MASK_ZERO;
    }
    if (((Gateway ^ AddressValue(Settings.InitiatorAddress)) & Mask) != 0) {
      return ISCSI_MESSAGE_GATEWAY_SUBNET;
    }
  }
  if (Settings.TargetFromDhcp == 0) {
    if (!IsUnicast(Settings.TargetIpAddress)) {
      return ISCSI_MESSAGE_TARGET_IP;
    }
    if (Settings.TargetName[0] == 0) {
      return ISCSI_MESSAGE_TARGET_NAME;
    }
  }
  // The secrets are only in the entry: the browser's copy never holds them.
  const ISCSI_CHAP_SETTINGS &Chap = Entry->ChapSettings;
  if (Data->ChapType != ISCSI_CHAP_NONE && (Data->ChapName[0] == 0 || Chap.ChapSecret[0] == 0)) {
    return ISCSI_MESSAGE_CHAP;
  }
  if (Data->ChapType == ISCSI_CHAP_MUTUAL &&
      (Data->ReverseChapName[0] == 0 || Chap.ReverseChapSecret[0] == 0)) {
    return ISCSI_MESSAGE_REVERSE_CHAP;
  }
  UINTN SecretLength = ChapSecretLength(Chap.ChapSecret);
  if (Data->ChapType == ISCSI_CHAP_MUTUAL &&
      SecretLength == ChapSecretLength(Chap.ReverseChapSecret) &&
      MemCompare(Chap.ChapSecret, Chap.ReverseChapSecret, SecretLength) == 0) {
    return ISCSI_MESSAGE_SAME_CHAP_SECRETS;
  }
  return nullptr;
}

// The plain values are taken from the browser's copy (texts were taken as
// they were changed), checked, and both records stored. A rejection stores
// nothing but keeps the plain values in the entry.
[[nodiscard]] EFI_STATUS SaveChanges(ISCSI_PORT_FORM_ENTRY *Entry, ISCSI_CONFIG_IFR_NVDATA *Data,
                                     ISCSI_QUESTION_OUTCOME *Outcome) {
  // The one-of allows no other value; a copy with one did not come from it.
  if (Data->ChapType > ISCSI_CHAP_MUTUAL) {
    return EFI_INVALID_PARAMETER;
  }
  ISCSI_SESSION_SETTINGS &Settings = Entry->Settings;
  Settings.IscsiEnabled = Data->Enabled;
  Settings.DhcpEnabled = Data->InitiatorInfoFromDhcp;
  Settings.TargetPort = Data->TargetPort == 0 ? ISCSI_DEFAULT_TARGET_PORT : Data->TargetPort;
  Settings.TargetFromDhcp = Data->TargetInfoFromDhcp;
  Entry->ChapSettings.ChapType = Data->ChapType;
  Outcome->Rejection = SaveRejection(Entry, Data);
  if (Outcome->Rejection != nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A store that fails leaves the earlier settings in place; the form has no
  // way to say more than the next login will.
  (VOID) gRT->SetVariable(Entry->MacText, &ISCSI_SESSION_SETTINGS_GUID, ISCSI_VARIABLE_ATTRIBUTES,
                          sizeof(Entry->Settings), &Entry->Settings);
  (VOID) gRT->SetVariable(Entry->MacText, &ISCSI_CHAP_STORE_GUID, ISCSI_VARIABLE_ATTRIBUTES,
                          sizeof(Entry->ChapSettings), &Entry->ChapSettings);
  Outcome->Apply = TRUE;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Questions about the selected port
// ---------------------------------------------------------------------------

[[nodiscard]] EFI_STATUS PortQuestionChanged(ISCSI_PORT_FORM_ENTRY *Entry, EFI_QUESTION_ID Question,
                                             ISCSI_CONFIG_IFR_NVDATA *Data,
                                             ISCSI_QUESTION_OUTCOME *Outcome) {
  ISCSI_SESSION_SETTINGS &Settings = Entry->Settings;
  ISCSI_CHAP_SETTINGS &Chap = Entry->ChapSettings;
  switch (Question) {
    case ISCSI_QUESTION_LOCAL_IP:
      return AddressChanged(Data->LocalIp, ADDRESS_RULE::Unicast, ISCSI_MESSAGE_INVALID_IP,
                            &Settings.InitiatorAddress, Outcome);
    case ISCSI_QUESTION_SUBNET_MASK:
      return AddressChanged(Data->SubnetMask, ADDRESS_RULE::Mask, ISCSI_MESSAGE_INVALID_MASK,
                            &Settings.InitiatorSubnetMask, Outcome);
    case ISCSI_QUESTION_GATEWAY:
      return AddressChanged(Data->Gateway, ADDRESS_RULE::UnicastOrNone,
                            ISCSI_MESSAGE_INVALID_GATEWAY, &Settings.InitiatorGateway, Outcome);
    case ISCSI_QUESTION_TARGET_IP:
      return AddressChanged(Data->TargetIp, ADDRESS_RULE::Unicast, ISCSI_MESSAGE_INVALID_IP,
                            &Settings.TargetIpAddress, Outcome);
    case ISCSI_QUESTION_CHAP_NAME:
      return ChapTextChanged(Data->ChapName, ISCSI_FORM_CHAP_NAME_MAX, Chap.ChapName);
    case ISCSI_QUESTION_REVERSE_CHAP_NAME:
      return ChapTextChanged(Data->ReverseChapName, ISCSI_FORM_CHAP_NAME_MAX, Chap.ReverseChapName);
    case ISCSI_QUESTION_TARGET_NAME: {
      CHAR8 Name[ISCSI_FORM_NAME_UNITS];
      if (EFI_ERROR(FieldText(Data->TargetName, ISCSI_FORM_NAME_MAX, Name))) {
        return EFI_INVALID_PARAMETER;
      }
      if (EFI_ERROR(IqnNameNormalize(Name, AsciiLength(Name)))) {
        Outcome->Rejection = ISCSI_MESSAGE_INVALID_NAME;
        return EFI_INVALID_PARAMETER;
      }
      MemMove(Settings.TargetName, Name, sizeof(Name));
      return EFI_SUCCESS;
    }
    case ISCSI_QUESTION_BOOT_LUN: {
      CHAR8 Text[ISCSI_FORM_LUN_UNITS];
      if (EFI_ERROR(FieldText(Data->BootLun, ISCSI_FORM_LUN_MAX, Text))) {
        return EFI_INVALID_PARAMETER;
      }
      if (EFI_ERROR(LunFromText(Text, Settings.BootLun))) {
        Outcome->Rejection = ISCSI_MESSAGE_INVALID_LUN;
        return EFI_INVALID_PARAMETER;
      }
      return EFI_SUCCESS;
    }
    case ISCSI_QUESTION_ISID: {
      // Bad input keeps the ISID; either way the field shows the entry's
      // ISID again, so the change itself always goes through.
      UINTN Length = 0;
      while (Length < ISCSI_FORM_ISID_UNITS && Data->IsId[Length] != 0) {
        Length++;
      }
      if (Length == ISCSI_FORM_ISID_UNITS || EFI_ERROR(IsidFromText(Data->IsId, Settings.Isid))) {
        Outcome->Rejection = ISCSI_MESSAGE_INVALID_ISID;
      }
      (VOID) IsidToText(Data->IsId, Settings.Isid);
      return EFI_SUCCESS;
    }
    case ISCSI_QUESTION_SAVE:
      return SaveChanges(Entry, Data, Outcome);
    default:
      return EFI_SUCCESS;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// ISID text
// ---------------------------------------------------------------------------

EFI_STATUS IsidFromText(const CHAR16 *Text, UINT8 *Isid) {
  if (Text == nullptr || Isid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Six digits exactly: a text that only starts like a number is not one.
  for (UINTN Index = 0; Index < 6; Index++) {
    if (!Ucs2IsHexDigit(Text[Index])) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (Text[6] != 0) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < 3; Index++) {
    Isid[3 + Index] =
        (UINT8)(Ucs2HexDigitValue(Text[2 * Index]) * 16 + Ucs2HexDigitValue(Text[2 * Index + 1]));
  }
  return EFI_SUCCESS;
}

EFI_STATUS IsidToText(CHAR16 *Text, const UINT8 *Isid) {
  if (Text == nullptr || Isid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < ISCSI_ISID_SIZE; Index++) {
    Text[2 * Index] = HexDigits[Isid[Index] >> 4];
    Text[2 * Index + 1] = HexDigits[Isid[Index] & 0xF];
  }
  Text[2 * ISCSI_ISID_SIZE] = 0;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// The entry as the varstore
// ---------------------------------------------------------------------------

VOID PortEntryToForm(const ISCSI_PORT_FORM_ENTRY *Entry, ISCSI_CONFIG_IFR_NVDATA *Data) {
  const ISCSI_SESSION_SETTINGS &Settings = Entry->Settings;
  const ISCSI_CHAP_SETTINGS &Chap = Entry->ChapSettings;
  Data->Enabled = Settings.IscsiEnabled;
  Data->InitiatorInfoFromDhcp = Settings.DhcpEnabled;
  Data->TargetInfoFromDhcp = Settings.TargetFromDhcp;
  Data->TargetPort = Settings.TargetPort;
  Ipv4ToText(&Settings.InitiatorAddress, Data->LocalIp);
  Ipv4ToText(&Settings.InitiatorSubnetMask, Data->SubnetMask);
  Ipv4ToText(&Settings.InitiatorGateway, Data->Gateway);
  Ipv4ToText(&Settings.TargetIpAddress, Data->TargetIp);
  FieldFromStored(Settings.TargetName, Data->TargetName);
  LunToText(Settings.BootLun, Data->BootLun);
  (VOID) IsidToText(Data->IsId, Settings.Isid);
  Data->ChapType = Chap.ChapType;
  FieldFromStored(Chap.ChapName, Data->ChapName);
  SecretShown(Chap.ChapSecret, Data->ChapSecret);
  FieldFromStored(Chap.ReverseChapName, Data->ReverseChapName);
  SecretShown(Chap.ReverseChapSecret, Data->ReverseChapSecret);
}

// ---------------------------------------------------------------------------
// Secrets
// ---------------------------------------------------------------------------

EFI_STATUS SecretTyped(ISCSI_PORT_FORM_ENTRY *Current, EFI_QUESTION_ID Question, const CHAR16 *Text,
                       ISCSI_CONFIG_IFR_NVDATA *Data, ISCSI_QUESTION_OUTCOME *Outcome) {
  Outcome->Rejection = nullptr;
  Outcome->Apply = FALSE;
  if (Current == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Another browser may not check the declared length: it is checked here.
  UINTN Length = Ucs2Length(Text);
  if (Length != 0 && (Length < ISCSI_FORM_CHAP_SECRET_MIN || Length > ISCSI_FORM_CHAP_SECRET_MAX)) {
    Outcome->Rejection = ISCSI_MESSAGE_SECRET_LENGTH;
    return EFI_INVALID_PARAMETER;
  }
  BOOLEAN Reverse = Question == ISCSI_QUESTION_REVERSE_CHAP_SECRET;
  ISCSI_CHAP_SETTINGS &Chap = Current->ChapSettings;
  CHAR8(&Stored)[ISCSI_CHAP_SECRET_SIZE] = Reverse ? Chap.ReverseChapSecret : Chap.ChapSecret;
  MemZero(Stored, sizeof(Stored));
  Ucs2ToAscii(Text, Stored);
  SecretShown(Stored, Reverse ? Data->ReverseChapSecret : Data->ChapSecret);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Changed questions
// ---------------------------------------------------------------------------

EFI_STATUS QuestionChanged(ISCSI_PORT_FORM_ENTRY *Current, EFI_QUESTION_ID Question,
                           ISCSI_CONFIG_IFR_NVDATA *Data, ISCSI_QUESTION_OUTCOME *Outcome) {
  Outcome->Rejection = nullptr;
  Outcome->Apply = FALSE;
  switch (Question) {
    case ISCSI_QUESTION_INITIATOR_NAME:
      return InitiatorNameChanged(Data, Outcome);
    case ISCSI_QUESTION_INITIATOR_FROM_DHCP:
      // The target can only come from DHCP when the initiator's address does.
      if (Data->InitiatorInfoFromDhcp == 0) {
        Data->TargetInfoFromDhcp = 0;
      }
      return EFI_SUCCESS;
    default:
      break;
  }
  // Every other question with a callback is about the selected port.
  if (Question < ISCSI_QUESTION_LOCAL_IP || Question > ISCSI_QUESTION_ISID) {
    return EFI_SUCCESS;
  }
  if (Current == nullptr) {
    return EFI_NOT_FOUND;
  }
  return PortQuestionChanged(Current, Question, Data, Outcome);
}
