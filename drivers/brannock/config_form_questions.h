// The iSCSI form's varstore and what each of its questions does: the record
// the browser edits, the port entry it is built from and stored back into, and
// the check and conversion that runs when the user changes a question.
#pragma once

#include "drivers/brannock/config_data.h"
#include "support/primitives.h"
#include "uefi/hii_ifr.h"
#include "uefi/types.h"

// ---------------------------------------------------------------------------
// Varstore
// ---------------------------------------------------------------------------

inline constexpr CHAR16 ISCSI_CONFIG_VARSTORE_NAME[] = u"ISCSI_CONFIG_IFR_NVDATA";
inline constexpr EFI_VARSTORE_ID ISCSI_CONFIG_VARSTORE_ID = 1;

// Units of the text fields, terminator included.
inline constexpr UINTN ISCSI_FORM_NAME_UNITS = ISCSI_NAME_SIZE;                // 223 characters
inline constexpr UINTN ISCSI_FORM_IP_UNITS = IPV4_TEXT_LENGTH;                 // 15 characters
inline constexpr UINTN ISCSI_FORM_LUN_UNITS = 21;                              // 20 characters
inline constexpr UINTN ISCSI_FORM_CHAP_NAME_UNITS = ISCSI_CHAP_NAME_SIZE;      // 126
inline constexpr UINTN ISCSI_FORM_CHAP_SECRET_UNITS = ISCSI_CHAP_SECRET_SIZE;  // 16
inline constexpr UINTN ISCSI_FORM_ISID_UNITS = 13;                             // 12 characters

// The most characters each text question takes (its declared maximum).
inline constexpr UINTN ISCSI_FORM_NAME_MAX = ISCSI_FORM_NAME_UNITS - 1;
inline constexpr UINTN ISCSI_FORM_IP_MAX = ISCSI_FORM_IP_UNITS - 1;
inline constexpr UINTN ISCSI_FORM_LUN_MAX = ISCSI_FORM_LUN_UNITS - 1;
inline constexpr UINTN ISCSI_FORM_CHAP_NAME_MAX = ISCSI_FORM_CHAP_NAME_UNITS - 1;
inline constexpr UINTN ISCSI_FORM_CHAP_SECRET_MIN = 12;
inline constexpr UINTN ISCSI_FORM_CHAP_SECRET_MAX = ISCSI_FORM_CHAP_SECRET_UNITS - 1;
inline constexpr UINTN ISCSI_FORM_ISID_MAX = ISCSI_FORM_ISID_UNITS - 1;

// What the browser reads and edits: the initiator name and the settings of the
// port shown in the port form, texts as UCS-2 with their terminator. Every
// field sits at its natural alignment, so the record needs no packing.
struct ISCSI_CONFIG_IFR_NVDATA {
  CHAR16 InitiatorName[ISCSI_FORM_NAME_UNITS];
  UINT8 Enabled;
  UINT8 InitiatorInfoFromDhcp;
  CHAR16 LocalIp[ISCSI_FORM_IP_UNITS];
  CHAR16 SubnetMask[ISCSI_FORM_IP_UNITS];
  CHAR16 Gateway[ISCSI_FORM_IP_UNITS];
  CHAR16 TargetName[ISCSI_FORM_NAME_UNITS];
  CHAR16 TargetIp[ISCSI_FORM_IP_UNITS];
  UINT16 TargetPort;
  CHAR16 BootLun[ISCSI_FORM_LUN_UNITS];
  UINT8 TargetInfoFromDhcp;
  UINT8 ChapType;
  CHAR16 ChapName[ISCSI_FORM_CHAP_NAME_UNITS];
  CHAR16 ChapSecret[ISCSI_FORM_CHAP_SECRET_UNITS];
  CHAR16 ReverseChapName[ISCSI_FORM_CHAP_NAME_UNITS];
  CHAR16 ReverseChapSecret[ISCSI_FORM_CHAP_SECRET_UNITS];
  CHAR16 IsId[ISCSI_FORM_ISID_UNITS];
};
static_assert(sizeof(ISCSI_CONFIG_IFR_NVDATA) == 1674);
static_assert(offsetof(ISCSI_CONFIG_IFR_NVDATA, Enabled) == 448 &&
              offsetof(ISCSI_CONFIG_IFR_NVDATA, InitiatorInfoFromDhcp) == 449 &&
              offsetof(ISCSI_CONFIG_IFR_NVDATA, LocalIp) == 450 &&
              offsetof(ISCSI_CONFIG_IFR_NVDATA, SubnetMask) == 482 &&
              offsetof(ISCSI_CONFIG_IFR_NVDATA, Gateway) == 514 &&
              offsetof(ISCSI_CONFIG_IFR_NVDATA, TargetName) == 546 &&
              offsetof(ISCSI_CONFIG_IFR_NVDATA, TargetIp) == 994 &&
              offsetof(ISCSI_CONFIG_IFR_NVDATA, TargetPort) == 1026 &&
              offsetof(ISCSI_CONFIG_IFR_NVDATA, BootLun) == 1028 &&
              offsetof(ISCSI_CONFIG_IFR_NVDATA, TargetInfoFromDhcp) == 1070 &&
              offsetof(ISCSI_CONFIG_IFR_NVDATA, ChapType) == 1071 &&
              offsetof(ISCSI_CONFIG_IFR_NVDATA, ChapName) == 1072 &&
              offsetof(ISCSI_CONFIG_IFR_NVDATA, ChapSecret) == 1326 &&
              offsetof(ISCSI_CONFIG_IFR_NVDATA, ReverseChapName) == 1360 &&
              offsetof(ISCSI_CONFIG_IFR_NVDATA, ReverseChapSecret) == 1614 &&
              offsetof(ISCSI_CONFIG_IFR_NVDATA, IsId) == 1648);

// Question ids.
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_ENABLED = 0x0001;
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_TARGET_FROM_DHCP = 0x0002;
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_TARGET_PORT = 0x0003;
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_CHAP_TYPE = 0x0004;
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_BACK = 0x0005;
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_INITIATOR_NAME = 0x0101;
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_INITIATOR_FROM_DHCP = 0x0102;
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_LOCAL_IP = 0x0103;
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_SUBNET_MASK = 0x0104;
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_GATEWAY = 0x0105;
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_TARGET_IP = 0x0106;
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_CHAP_NAME = 0x0107;
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_CHAP_SECRET = 0x0108;
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_REVERSE_CHAP_NAME = 0x0109;
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_REVERSE_CHAP_SECRET = 0x010A;
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_SAVE = 0x010B;
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_TARGET_NAME = 0x010C;
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_BOOT_LUN = 0x010D;
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_ISID = 0x010E;
// The i-th port entry of the main form is question ISCSI_QUESTION_PORT_FIRST + i.
inline constexpr EFI_QUESTION_ID ISCSI_QUESTION_PORT_FIRST = 0x1000;

// ---------------------------------------------------------------------------
// Port entries
// ---------------------------------------------------------------------------

// One per started port, from its first Start until Stop or unload. Settings
// and ChapSettings are the staging copies that the questions change and
// "Save Changes" stores.
struct ISCSI_PORT_FORM_ENTRY {
  LIST_LINK Link;
  EFI_HANDLE Controller;
  // Room for the longest address a port may report, and a VLAN.
  CHAR16 MacText[MacTextLength(sizeof(EFI_MAC_ADDRESS))];
  EFI_STRING_ID PortTitle;  // the entry's reference in the main form
  EFI_STRING_ID PortHelp;
  ISCSI_SESSION_SETTINGS Settings;
  ISCSI_CHAP_SETTINGS ChapSettings;
};
using ISCSI_PORT_FORM_LIST = LIST_VIEW<&ISCSI_PORT_FORM_ENTRY::Link>;

// The entry's values in the varstore's form (the initiator name is left as it
// was). Stored texts are taken up to their terminator or the end of their
// field, whichever comes first.
VOID PortEntryToForm(const ISCSI_PORT_FORM_ENTRY *Entry, ISCSI_CONFIG_IFR_NVDATA *Data);

// The last three bytes of Isid from six hexadecimal digits ("F07901" turns
// 0ABBCCDDEEFF into 0ABBCCF07901). EFI_INVALID_PARAMETER, with Isid unchanged,
// for a null pointer or any other text.
[[nodiscard]] EFI_STATUS IsidFromText(const CHAR16 *Text, UINT8 *Isid);

// The six bytes as twelve upper-case hexadecimal digits into
// ISCSI_FORM_ISID_UNITS units. EFI_INVALID_PARAMETER for a null pointer.
[[nodiscard]] EFI_STATUS IsidToText(CHAR16 *Text, const UINT8 *Isid);

// ---------------------------------------------------------------------------
// Changed questions
// ---------------------------------------------------------------------------

// What the browser is to be told besides the status.
struct ISCSI_QUESTION_OUTCOME {
  // The line of the pop-up to show the user, or null.
  const CHAR16 *Rejection;
  // The browser is to apply the form (the change took effect at once).
  BOOLEAN Apply;
};

// The user changed Question to the value in Data (the browser's copy). On
// success the change is in Current (and for some questions in Data, which the
// browser is then to take back). A value the user may correct gives
// EFI_INVALID_PARAMETER and a Rejection; a record no browser should send (a
// text without its terminator or longer than its question allows, a value out
// of its question's range) gives EFI_INVALID_PARAMETER without one. A question
// about the port while no port is selected gives EFI_NOT_FOUND. Nothing is
// changed on failure, except that "Save Changes" keeps the plain values it
// took before its checks.
[[nodiscard]] EFI_STATUS QuestionChanged(ISCSI_PORT_FORM_ENTRY *Current, EFI_QUESTION_ID Question,
                                         ISCSI_CONFIG_IFR_NVDATA *Data,
                                         ISCSI_QUESTION_OUTCOME *Outcome);

// The two CHAP secrets are password questions: the browser hands what the user
// typed to the callback alone, never through the varstore, and the varstore
// never holds a secret either, only this mark where one is set.
inline constexpr CHAR16 ISCSI_SECRET_SET_MARK[] = u"************";

inline constexpr BOOLEAN IsSecretQuestion(EFI_QUESTION_ID Question) {
  return Question == ISCSI_QUESTION_CHAP_SECRET || Question == ISCSI_QUESTION_REVERSE_CHAP_SECRET;
}

// The user typed Text for secret question Question: it becomes the selected
// port's secret (an empty text clears it) and the question's field in Data
// shows the mark (or nothing). A text of 1 to 11 or more than 16 characters
// gives EFI_INVALID_PARAMETER with the length message as Rejection; no port
// selected gives EFI_NOT_FOUND. Nothing is changed on failure.
[[nodiscard]] EFI_STATUS SecretTyped(ISCSI_PORT_FORM_ENTRY *Current, EFI_QUESTION_ID Question,
                                     const CHAR16 *Text, ISCSI_CONFIG_IFR_NVDATA *Data,
                                     ISCSI_QUESTION_OUTCOME *Outcome);

// The messages the user may see.
inline constexpr CHAR16 ISCSI_MESSAGE_INVALID_NAME[] = u"Invalid iSCSI Name!";
inline constexpr CHAR16 ISCSI_MESSAGE_INVALID_IP[] = u"Invalid IP address!";
inline constexpr CHAR16 ISCSI_MESSAGE_INVALID_MASK[] = u"Invalid Subnet Mask!";
inline constexpr CHAR16 ISCSI_MESSAGE_INVALID_GATEWAY[] = u"Invalid Gateway!";
inline constexpr CHAR16 ISCSI_MESSAGE_INVALID_LUN[] = u"Invalid LUN string!";
inline constexpr CHAR16 ISCSI_MESSAGE_INVALID_ISID[] =
    u"Error! Input is incorrect, please input 6 hex numbers!\n";
inline constexpr CHAR16 ISCSI_MESSAGE_MASK_ZERO[] =
    u"Gateway address is set but subnet mask is zero.";
inline constexpr CHAR16 ISCSI_MESSAGE_GATEWAY_SUBNET[] =
    u"Local IP and Gateway are not in the same subnet.";
inline constexpr CHAR16 ISCSI_MESSAGE_TARGET_IP[] = u"Target IP is invalid!";
inline constexpr CHAR16 ISCSI_MESSAGE_TARGET_NAME[] = u"iSCSI target name is NULL!";
inline constexpr CHAR16 ISCSI_MESSAGE_CHAP[] = u"CHAP Name or CHAP Secret is invalid!";
inline constexpr CHAR16 ISCSI_MESSAGE_REVERSE_CHAP[] =
    u"Reverse CHAP Name or Reverse CHAP Secret is invalid!";
// One secret both ways would let a reflection of our own response pass for
// the target's.
inline constexpr CHAR16 ISCSI_MESSAGE_SAME_CHAP_SECRETS[] =
    u"Reverse CHAP Secret must differ from CHAP Secret!";
inline constexpr CHAR16 ISCSI_MESSAGE_SECRET_LENGTH[] =
    u"The minimum length is 12 bytes and the maximum length is 16 bytes.";
