// The iSCSI form set and its strings, declared in display order.
#include "drivers/brannock/config_form_package.h"

#include "drivers/brannock/config_data.h"
#include "drivers/brannock/config_form_questions.h"
#include "support/hii_declare.h"

namespace {

using namespace Hii;

// Builds two constant byte packages at compile time, one holding the forms and one their English
// texts, and exposes them through plain pointers. Each question ties an id to a field of the
// browser's ISCSI_CONFIG_IFR_NVDATA copy, and refers to its prompt and help by string number.
// QuestionChanged receives the ids and reads the same fields, so ids, field offsets and string
// numbers must stay in step across both packages and the handlers.
constexpr EFI_VARSTORE_ID V = ISCSI_CONFIG_VARSTORE_ID;
// Marks the questions whose change is reported at once. Texts need it: SaveChanges copies just the
// plain values, so a text question without this flag would never reach the port's entry. The
// initiator DHCP checkbox needs it too: clearing it hides the target DHCP checkbox, and
// QuestionChanged then zeroes that value so the target fields reappear.
constexpr UINT8 CB = EFI_IFR_FLAG_CALLBACK;
// Display format of the numeric target port and the CHAP type. The port's range admits 0, which
// SaveChanges turns into ISCSI_DEFAULT_TARGET_PORT.
constexpr UINT8 DEC = EFI_IFR_DISPLAY_UINT_DEC;

// Byte offset of a field in the varstore, narrowed to the 16 bits an IFR question holds.
// Reordering the structure moves the offsets along with it.
#define AT(Field) UINT16(offsetof(ISCSI_CONFIG_IFR_NVDATA, Field))

// Named objects, so that the form and the exported pointers use identical bytes. The two labels
// are adjacent in the main form, which leaves the port list empty until references are spliced in.
constexpr auto PortListStart = Label(ISCSI_LABEL_PORT_LIST_START);
constexpr auto PortListEnd = Label(ISCSI_LABEL_PORT_LIST_END);

// clang-format off
constexpr auto Forms = FormSetPackage(
  FormSet(ISCSI_SETUP_GUID, 2, 3, EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
  Class(IFR_CLASS_NETWORK_DEVICE),
  Subclass(IFR_SUBCLASS_SINGLE_USE),
  DefaultStore(35, EFI_HII_DEFAULT_CLASS_STANDARD),
  DefaultStore(36, EFI_HII_DEFAULT_CLASS_MANUFACTURING),
  VarStore(ISCSI_SETUP_GUID, V, sizeof(ISCSI_CONFIG_IFR_NVDATA), "ISCSI_CONFIG_IFR_NVDATA"),

  Form(ISCSI_FORM_MAIN, 4),
    String(ISCSI_QUESTION_INITIATOR_NAME, V, AT(InitiatorName), 5, 6, CB, 4, ISCSI_FORM_NAME_MAX),
    PortListStart,
    PortListEnd,
  End(),

  Form(ISCSI_FORM_PORT, ISCSI_STRING_PORT_FORM_TITLE),
    Checkbox(ISCSI_QUESTION_ENABLED, V, AT(Enabled), 8, 34, 0),
    Checkbox(ISCSI_QUESTION_INITIATOR_FROM_DHCP, V, AT(InitiatorInfoFromDhcp), 18, 18, CB),
    SuppressIf(QuestionEquals(ISCSI_QUESTION_INITIATOR_FROM_DHCP, 1)),
      String(ISCSI_QUESTION_LOCAL_IP, V, AT(LocalIp), 9, 12, CB, 7, ISCSI_FORM_IP_MAX),
      String(ISCSI_QUESTION_SUBNET_MASK, V, AT(SubnetMask), 10, 12, CB, 7, ISCSI_FORM_IP_MAX),
      String(ISCSI_QUESTION_GATEWAY, V, AT(Gateway), 11, 12, CB, 7, ISCSI_FORM_IP_MAX),
    End(),
    Subtitle(34),
    SuppressIf(QuestionEquals(ISCSI_QUESTION_INITIATOR_FROM_DHCP, 0)),
      Checkbox(ISCSI_QUESTION_TARGET_FROM_DHCP, V, AT(TargetInfoFromDhcp), 19, 19, 0),
    End(),
    SuppressIf(QuestionEquals(ISCSI_QUESTION_TARGET_FROM_DHCP, 1)),
      String(ISCSI_QUESTION_TARGET_NAME, V, AT(TargetName), 13, 13, CB, 4, ISCSI_FORM_NAME_MAX),
      String(ISCSI_QUESTION_TARGET_IP, V, AT(TargetIp), 14, 12, CB, 7, ISCSI_FORM_IP_MAX),
      Numeric<UINT16>(ISCSI_QUESTION_TARGET_PORT, V, AT(TargetPort), 15, 15, 0, DEC, 0, 65535),
      String(ISCSI_QUESTION_BOOT_LUN, V, AT(BootLun), 16, 17, CB, 1, ISCSI_FORM_LUN_MAX),
    End(),
    Subtitle(34),
    OneOf<UINT8>(ISCSI_QUESTION_CHAP_TYPE, V, AT(ChapType), 20, 21, 0, DEC, 0, 2),
      OneOfOption<UINT8>(22, ISCSI_CHAP_NONE, EFI_IFR_OPTION_DEFAULT),
      OneOfOption<UINT8>(23, ISCSI_CHAP_UNI),
      OneOfOption<UINT8>(24, ISCSI_CHAP_MUTUAL),
    End(),
    // The secrets are password questions: the browser never shows them.
    SuppressIf(QuestionEquals(ISCSI_QUESTION_CHAP_TYPE, ISCSI_CHAP_NONE)),
      String(ISCSI_QUESTION_CHAP_NAME, V, AT(ChapName), 25, 25, CB, 0, ISCSI_FORM_CHAP_NAME_MAX),
      Password(ISCSI_QUESTION_CHAP_SECRET, V, AT(ChapSecret), 26, 27, CB,
               ISCSI_FORM_CHAP_SECRET_MIN, ISCSI_FORM_CHAP_SECRET_MAX),
    End(),
    SuppressIf(Not(QuestionEquals(ISCSI_QUESTION_CHAP_TYPE, ISCSI_CHAP_MUTUAL))),
      String(ISCSI_QUESTION_REVERSE_CHAP_NAME, V, AT(ReverseChapName), 28, 28, CB, 0,
             ISCSI_FORM_CHAP_NAME_MAX),
      Password(ISCSI_QUESTION_REVERSE_CHAP_SECRET, V, AT(ReverseChapSecret), 29, 27, CB,
               ISCSI_FORM_CHAP_SECRET_MIN, ISCSI_FORM_CHAP_SECRET_MAX),
    End(),
    Subtitle(34),
    String(ISCSI_QUESTION_ISID, V, AT(IsId), 30, 31, CB, 6, ISCSI_FORM_ISID_MAX),
    Subtitle(34),
    Action(ISCSI_QUESTION_SAVE, 33, 33, CB),
    Goto(ISCSI_FORM_MAIN, ISCSI_QUESTION_BACK, 32, 32, 0),
  End(),
End());

constexpr auto Strings = StringPackage("en-US",
  /*  1 */ u"English",
  /*  2 */ u"iSCSI Configuration",
  /*  3 */ u"Configure the iSCSI parameters.",
  /*  4 */ u"iSCSI Configuration",
  /*  5 */ u"iSCSI Initiator Name",
  /*  6 */ u"The worldwide unique name of the initiator. Only iqn. format is accepted.",
  /*  7 */ u"",
  /*  8 */ u"Enable iSCSI",
  /*  9 */ u"  Initiator IP Address",
  /* 10 */ u"  Initiator Subnet Mask",
  /* 11 */ u"  Gateway",
  /* 12 */ u"Enter IP address in dotted-decimal notation.",
  /* 13 */ u"  Target Name",
  /* 14 */ u"  Target IP Address",
  /* 15 */ u"  Target Port",
  /* 16 */ u"  Boot LUN",
  /* 17 */ u"Hexadecimal representation of the LU number. Examples are: 4752-3A4F-6b7e-2F99, "
           u"6734-9-156f-127, 4186-9",
  /* 18 */ u"Enable DHCP",
  /* 19 */ u"Get target info via DHCP",
  /* 20 */ u"CHAP Type",
  /* 21 */ u"None, One way CHAP or mutual CHAP",
  /* 22 */ u"None",
  /* 23 */ u"One way",
  /* 24 */ u"Mutual",
  /* 25 */ u"  CHAP Name",
  /* 26 */ u"  CHAP Secret",
  /* 27 */ u"The minimum length is 12 bytes and the maximum length is 16 bytes.",
  /* 28 */ u"  Reverse CHAP Name",
  /* 29 */ u"  Reverse CHAP Secret",
  /* 30 */ u"ISID",
  /* 31 */ u"OUI-format ISID in 6 bytes, default value are derived from MAC address. Only last 3 "
           u"bytes are configurable. Example: update 0ABBCCDDEEFF to 0ABBCCF07901 by input F07901.",
  /* 32 */ u"Back to Previous Page",
  /* 33 */ u"Save Changes",
  /* 34 */ u"",
  /* 35 */ u"Standard Defaults",
  /* 36 */ u"Manufacturing Defaults");
// clang-format on

#undef AT

}  // namespace

// Constant initialization makes these pointers usable before any code runs. They refer to static
// arrays that nobody may free.
constinit const UINT8 *const ISCSI_FORMS_PACKAGE = Forms.Bytes;
constinit const UINT8 *const ISCSI_STRINGS_PACKAGE = Strings.Bytes;

// The label records are the opcodes' bytes themselves.
static_assert(sizeof(PortListStart.Bytes) == sizeof(IFR_EXTENSION_LABEL));
// Points to the label's own object, not into the form package, so a search must compare contents,
// not addresses.
constinit const UINT8 *const ISCSI_LABEL_PORT_LIST_START_OPCODE = PortListStart.Bytes;
constinit const UINT8 *const ISCSI_LABEL_PORT_LIST_END_OPCODE = PortListEnd.Bytes;
