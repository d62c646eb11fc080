// The VLAN configuration driver's record per controller, the image of its form's
// varstore, and the operations its binding, form and list share.
#pragma once

#include "support/driver_model.h"
#include "support/primitives.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/hii_config_access.h"
#include "uefi/protocol/vlan_config.h"
#include "uefi/uefi.h"

// {E4F61863-FE2C-4B56-A8F4-08519BC439DF}: the instance on a started controller.
inline constexpr EFI_GUID VLAN_FORM_INSTANCE_GUID = {
    0xE4F61863, 0xFE2C, 0x4B56, {0xA8, 0xF4, 0x08, 0x51, 0x9B, 0xC4, 0x39, 0xDF}};
// {D79DF6B0-EF44-43BD-9797-43E93BCF5FA8}: the form set, its package list and varstore.
inline constexpr EFI_GUID VLAN_CONFIG_FORMSET_GUID = {
    0xD79DF6B0, 0xEF44, 0x43BD, {0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8}};

inline constexpr UINT32 VLAN_CONFIG_INSTANCE_SIGNATURE = 0x44504356;  // "VCPD"
// The form lists (and lets the user remove) at most this many VLANs.
inline constexpr UINT16 VLAN_LIST_MAX = 100;

struct VLAN_CONFIG_INSTANCE {
  UINTN Signature;
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  EFI_HII_HANDLE HiiHandle;
  EFI_HANDLE HiiChildHandle;
  EFI_DEVICE_PATH_PROTOCOL *HiiDevicePath;  // owned
  EFI_HANDLE Controller;
  EFI_HANDLE Image;
  EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath;  // the controller's, not owned
  EFI_VLAN_CONFIG_PROTOCOL *Vlan;              // opened BY_DRIVER on Controller
  CHAR16 *MacString;                           // owned
  UINT16 VlanCount;                            // VLANs listed in the form
  UINT16 ListedIds[VLAN_LIST_MAX];             // their IDs, in list order
};
static_assert(sizeof(VLAN_CONFIG_INSTANCE) == 304);
static_assert(offsetof(VLAN_CONFIG_INSTANCE, ConfigAccess) == 8 &&
              offsetof(VLAN_CONFIG_INSTANCE, HiiHandle) == 32 &&
              offsetof(VLAN_CONFIG_INSTANCE, Controller) == 56 &&
              offsetof(VLAN_CONFIG_INSTANCE, Vlan) == 80 &&
              offsetof(VLAN_CONFIG_INSTANCE, VlanCount) == 96 &&
              offsetof(VLAN_CONFIG_INSTANCE, ListedIds) == 98);

// The varstore "VlanNvData".
#pragma pack(push, 1)
struct VLAN_FORM_DATA {
  UINT16 NewId;
  UINT8 NewPriority;
  UINT8 RemoveMarks[VLAN_LIST_MAX];  // one checkbox per listed VLAN, in list order
  UINT8 Reserved;
};
#pragma pack(pop)
static_assert(sizeof(VLAN_FORM_DATA) == 104);
static_assert(offsetof(VLAN_FORM_DATA, NewPriority) == 2 &&
              offsetof(VLAN_FORM_DATA, RemoveMarks) == 3 &&
              offsetof(VLAN_FORM_DATA, Reserved) == 103);

inline constexpr const CHAR16 *VLAN_VARSTORE_NAME = u"VlanNvData";
inline constexpr EFI_VARSTORE_ID VLAN_VARSTORE_ID = 1;

// Forms and questions.
inline constexpr EFI_FORM_ID VLAN_FORM_MAIN = 1;
inline constexpr EFI_FORM_ID VLAN_FORM_ENTRY = 2;
inline constexpr EFI_QUESTION_ID VLAN_QUESTION_NEW_ID = 1;
inline constexpr EFI_QUESTION_ID VLAN_QUESTION_NEW_PRIORITY = 2;
inline constexpr EFI_QUESTION_ID VLAN_QUESTION_ADD = 0x1000;
inline constexpr EFI_QUESTION_ID VLAN_QUESTION_REMOVE = 0x2000;
inline constexpr EFI_QUESTION_ID VLAN_QUESTION_ENTER = 0x3000;
// The checkbox of list line i is question i + 3 at varstore offset i + 3.
inline constexpr EFI_QUESTION_ID VLAN_QUESTION_FIRST_MARK = 3;
// The list sits between these two labels of form 1.
inline constexpr UINT16 VLAN_LABEL_LIST_START = 0x0001;
inline constexpr UINT16 VLAN_LABEL_LIST_END = 0xFFFF;

// Strings of the package that the driver refers to.
inline constexpr EFI_STRING_ID VLAN_STR_FORMSET_HELP = 3;
inline constexpr EFI_STRING_ID VLAN_STR_FORM_HELP = 5;
inline constexpr EFI_STRING_ID VLAN_STR_MARK_HELP = 14;

// ---------------------------------------------------------------------------
// Entry and names (driver.cpp, component_name.cpp)
// ---------------------------------------------------------------------------
// Installs the driver binding (and the names, when the image has them on).
EFI_STATUS EFIAPI VlanConfigDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
extern SINGLE_NAME_COMPONENT_NAME gVlanConfigComponentName;
extern SINGLE_NAME_COMPONENT_NAME2 gVlanConfigComponentName2;

// ---------------------------------------------------------------------------
// The form (form.cpp)
// ---------------------------------------------------------------------------
// Registers the form for the instance's controller on a new HII child handle.
// A failure leaves what was done in the instance for VlanFormWithdraw.
[[nodiscard]] EFI_STATUS VlanFormPublish(VLAN_CONFIG_INSTANCE *Instance);
// Undoes whatever VlanFormPublish did, step by step. A step that fails ends it
// with its status and leaves the instance as it then is (every released field
// is cleared), so that a later call finishes the rest.
[[nodiscard]] EFI_STATUS VlanFormWithdraw(VLAN_CONFIG_INSTANCE *Instance);

EFI_STATUS EFIAPI VlanExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                    const CHAR16 *Request, const CHAR16 **Progress,
                                    CHAR16 **Results);
EFI_STATUS EFIAPI VlanRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                  const CHAR16 *Configuration, const CHAR16 **Progress);
EFI_STATUS EFIAPI VlanCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                               EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId, UINT8 Type,
                               EFI_IFR_TYPE_VALUE *Value,
                               EFI_BROWSER_ACTION_REQUEST *ActionRequest);

// ---------------------------------------------------------------------------
// The list of configured VLANs (vlan_list.cpp)
// ---------------------------------------------------------------------------
// Characters of a list line, terminator included.
inline constexpr UINTN VLAN_LINE_LENGTH = 32;
// "  VLAN ID:" the ID right-aligned in four places, ", Priority:" the priority.
VOID VlanLineText(CHAR16 (&Line)[VLAN_LINE_LENGTH], UINT16 VlanId, UINT8 Priority);
// Rebuilds the list in form 1 from the protocol's VLANs (at most VLAN_LIST_MAX).
// ListedIds and VlanCount change only with the form, so that checkbox i always
// names the VLAN shown on line i; a failure leaves both as they were.
[[nodiscard]] EFI_STATUS VlanListRefresh(VLAN_CONFIG_INSTANCE *Instance);
// The handle whose whole device path is the controller's with a VLAN node for
// VlanId; null when there is none.
EFI_HANDLE FindVlanChildHandle(EFI_HANDLE Controller, UINT16 VlanId);

// The package list of the form (form_package.cpp): the string and form package
// arrays for HiiPackagesAdd.
extern const UINT8 *const VlanConfigStrings;
extern const UINT8 *const VlanConfigForms;
