// The VLAN configuration form set and its strings, as constant data.
#include "drivers/pellimore/driver.h"
#include "support/hii_declare.h"

namespace {

// clang-format off
constexpr auto Strings = Hii::StringPackage(
    "en-US",
    u"English",                                                          // 1
    u"VLAN Configuration",                                               // 2
    u"VLAN configuration for this network device",                       // 3
    u"VLAN Configuration",                                               // 4
    u"VLAN Configuration Help",                                          // 5
    u"Create new VLAN",                                                  // 6
    u"  VLAN ID",                                                        // 7
    u"VLAN ID of new VLAN or existing VLAN, valid value is 0~4094",      // 8
    u"  Priority",                                                       // 9
    u"802.1Q Priority, valid value is 0~7",                              // 10
    u"Add VLAN",                                                         // 11
    u"Create a new VLAN or update existing VLAN",                        // 12
    u"Configured VLAN List",                                             // 13
    u"Select for remove",                                                // 14
    u"Remove VLAN",                                                      // 15
    u"Remove selected VLANs",                                            // 16
    u"",                                                                 // 17
    u"Enter Configuration Menu",                                         // 18
    u"Press ENTER to enter configuration menu for VLAN configuration.",  // 19
    u"Standard Defaults",                                                // 20
    u"Manufacturing Defaults");                                          // 21

// Form 2 comes first: the browser opens it, and its one line leads to form 1.
constexpr auto Forms = Hii::FormSetPackage(
    Hii::FormSet(VLAN_CONFIG_FORMSET_GUID, 2, VLAN_STR_FORMSET_HELP,
                 EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
      Hii::DefaultStore(20, EFI_HII_DEFAULT_CLASS_STANDARD),
      Hii::DefaultStore(21, EFI_HII_DEFAULT_CLASS_MANUFACTURING),
      Hii::VarStore(VLAN_CONFIG_FORMSET_GUID, VLAN_VARSTORE_ID, sizeof(VLAN_FORM_DATA), "VlanNvData"),
      Hii::Form(VLAN_FORM_ENTRY, 4),
        Hii::Goto(VLAN_FORM_MAIN, VLAN_QUESTION_ENTER, 18, 19, EFI_IFR_FLAG_CALLBACK),
      Hii::End(),
      Hii::Form(VLAN_FORM_MAIN, 4),
        Hii::Subtitle(6),
        Hii::Numeric<UINT16>(VLAN_QUESTION_NEW_ID, VLAN_VARSTORE_ID,
                             offsetof(VLAN_FORM_DATA, NewId), 7, 8, 0, EFI_IFR_DISPLAY_UINT_DEC, 0,
                             EFI_VLAN_ID_MAX),
        Hii::Numeric<UINT8>(VLAN_QUESTION_NEW_PRIORITY, VLAN_VARSTORE_ID,
                            offsetof(VLAN_FORM_DATA, NewPriority), 9, 10, 0,
                            EFI_IFR_DISPLAY_UINT_DEC, 0, EFI_VLAN_PRIORITY_MAX),
        Hii::Action(VLAN_QUESTION_ADD, 11, 12, EFI_IFR_FLAG_CALLBACK),
        Hii::Subtitle(17),
        Hii::Subtitle(13),
        Hii::Label(VLAN_LABEL_LIST_START),
        Hii::Label(VLAN_LABEL_LIST_END),
        Hii::Action(VLAN_QUESTION_REMOVE, 15, 16, EFI_IFR_FLAG_CALLBACK),
      Hii::End(),
    Hii::End());
// clang-format on

}  // namespace

// String numbers are positions: the first text in Strings is string 1, the next one 2, and so on.
// Forms names most of its texts by bare number, for instance 7 and 8 as prompt and help of the
// VLAN ID field, so a text inserted in the middle shifts those after it and the form shows wrong
// ones without a build error. New texts belong at the end. TitleSet replaces string 5 and the form
// set's help at run time, so their wording here lasts only until VlanFormPublish gets that far.
constinit const UINT8 *const VlanConfigStrings = Strings.Bytes;
// VlanFormPublish registers these bytes together with the strings. The two list labels stand side
// by side because the VLAN lines are made at run time: VlanListRefresh builds its checkboxes under
// the same two label numbers and passes them to FormUpdate for VLAN_FORM_MAIN, so both labels must
// stay in that form, start before end. The callback flag on the Goto lets VlanCallback refresh the
// list as the user enters. VlanAdd tests the two numeric limits again.
constinit const UINT8 *const VlanConfigForms = Forms.Bytes;
