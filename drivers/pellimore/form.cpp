// The VLAN configuration form of one controller: its HII child handle and
// packages, the configuration access members, and what the user's add and
// remove actions do through the VLAN configuration protocol.
#include "drivers/pellimore/driver.h"

#include "support/hii.h"
#include "support/image_frame.h"
#include "support/network.h"
#include "support/pool_device_path.h"
#include "support/print.h"
#include "uefi/device_path.h"

namespace {

// Characters of the MAC text that go into the form's title.
constexpr UINTN TITLE_MAC_LENGTH = 64;

// The routing service, looked up when first needed (the form may come up
// before it).
EFI_HII_CONFIG_ROUTING_PROTOCOL *ConfigRouting() {
  if (gHiiConfigRouting == nullptr) {
    (VOID) gBS->LocateProtocol(&EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, nullptr,
                               reinterpret_cast<VOID **>(&gHiiConfigRouting));
  }
  return gHiiConfigRouting;
}

VLAN_CONFIG_INSTANCE *InstanceOfAccess(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  return const_cast<VLAN_CONFIG_INSTANCE *>(ContainerOf<&VLAN_CONFIG_INSTANCE::ConfigAccess>(This));
}

// The child's path: the controller's, then a vendor node naming the form set.
[[nodiscard]] EFI_STATUS HiiDevicePathBuild(VLAN_CONFIG_INSTANCE *Instance) {
  struct {
    VENDOR_DEVICE_PATH Vendor;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Node = {{{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
             VLAN_CONFIG_FORMSET_GUID},
            {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  static_assert(sizeof(Node) == 24);
  Instance->HiiDevicePath = DevicePathAppend(Instance->ParentDevicePath,
                                             reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&Node));
  return Instance->HiiDevicePath == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// The child handle with the path and the configuration access, holding the
// VLAN protocol BY_CHILD_CONTROLLER. HiiChildHandle is set only once all of
// that is done, so Withdraw knows from it what to undo.
[[nodiscard]] EFI_STATUS HiiChildCreate(VLAN_CONFIG_INSTANCE *Instance) {
  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &Child, &EFI_DEVICE_PATH_PROTOCOL_GUID, Instance->HiiDevicePath,
      &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &Instance->ConfigAccess, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Vlan = nullptr;
  Status = gBS->OpenProtocol(Instance->Controller, &EFI_VLAN_CONFIG_PROTOCOL_GUID, &Vlan,
                             Instance->Image, Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    (VOID) gBS->UninstallMultipleProtocolInterfaces(
        Child, &EFI_DEVICE_PATH_PROTOCOL_GUID, Instance->HiiDevicePath,
        &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &Instance->ConfigAccess, nullptr);
    return Status;
  }
  Instance->HiiChildHandle = Child;
  return EFI_SUCCESS;
}

// "VLAN Configuration (MAC:<MAC text>)" as the form set's help and as string 5.
[[nodiscard]] EFI_STATUS TitleSet(VLAN_CONFIG_INSTANCE *Instance) {
  CHAR16 Mac[TITLE_MAC_LENGTH + 1] = {};
  Ucs2CopyN(Mac, Instance->MacString, TITLE_MAC_LENGTH);
  CHAR16 Title[sizeof("VLAN Configuration (MAC:)") + TITLE_MAC_LENGTH];
  Ucs2Format(Title, sizeof(Title), u"VLAN Configuration (MAC:%s)", Mac);
  if (HiiStringSet(Instance->HiiHandle, VLAN_STR_FORMSET_HELP, Title, nullptr) == 0 ||
      HiiStringSet(Instance->HiiHandle, VLAN_STR_FORM_HELP, Title, nullptr) == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS VlanFormPublish(VLAN_CONFIG_INSTANCE *Instance) {
  EFI_STATUS Status = HiiDevicePathBuild(Instance);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = HiiChildCreate(Instance);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Instance->HiiHandle = HiiPackagesAdd(&VLAN_CONFIG_FORMSET_GUID, Instance->HiiChildHandle,
                                       VlanConfigStrings, VlanConfigForms, nullptr);
  if (Instance->HiiHandle == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = MakeMacString(Instance->Controller, Instance->Image, &Instance->MacString);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return TitleSet(Instance);
}

EFI_STATUS VlanFormWithdraw(VLAN_CONFIG_INSTANCE *Instance) {
  if (Instance->HiiChildHandle != nullptr) {
    EFI_STATUS Status = gBS->CloseProtocol(Instance->Controller, &EFI_VLAN_CONFIG_PROTOCOL_GUID,
                                           Instance->Image, Instance->HiiChildHandle);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = gBS->UninstallMultipleProtocolInterfaces(
        Instance->HiiChildHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, Instance->HiiDevicePath,
        &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &Instance->ConfigAccess, nullptr);
    if (EFI_ERROR(Status)) {
      VOID *Vlan = nullptr;
      (VOID) gBS->OpenProtocol(Instance->Controller, &EFI_VLAN_CONFIG_PROTOCOL_GUID, &Vlan,
                               Instance->Image, Instance->HiiChildHandle,
                               EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      return Status;
    }
    Instance->HiiChildHandle = nullptr;
  }
  if (Instance->HiiDevicePath != nullptr) {
    PoolFree(Instance->HiiDevicePath);
    Instance->HiiDevicePath = nullptr;
  }
  if (Instance->MacString != nullptr) {
    PoolFree(Instance->MacString);
    Instance->MacString = nullptr;
  }
  if (Instance->HiiHandle != nullptr) {
    HiiPackagesRemove(Instance->HiiHandle);
    Instance->HiiHandle = nullptr;
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Configuration access
// ---------------------------------------------------------------------------

EFI_STATUS EFIAPI VlanExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                    const CHAR16 *Request, const CHAR16 **Progress,
                                    CHAR16 **Results) {
  if (Progress == nullptr || Results == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Request;
  if (Request != nullptr &&
      !ConfigHeaderMatch(Request, &VLAN_CONFIG_FORMSET_GUID, VLAN_VARSTORE_NAME)) {
    return EFI_NOT_FOUND;
  }
  VLAN_CONFIG_INSTANCE *Instance = InstanceOfAccess(This);
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = ConfigRouting();
  if (Routing == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Nothing is stored: the form always opens empty.
  VLAN_FORM_DATA Data = {};
  CHAR16 *Built = nullptr;
  const CHAR16 *Whole = Request;
  if (Request == nullptr || Ucs2Find(Request, u"OFFSET") == nullptr) {
    Built = ConfigRequestForBlock(&VLAN_CONFIG_FORMSET_GUID, VLAN_VARSTORE_NAME,
                                  Instance->HiiChildHandle, sizeof(Data));
    if (Built == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Whole = Built;
  }
  const CHAR16 *Reached = nullptr;
  EFI_STATUS Status = Routing->BlockToConfig(Routing, Whole, reinterpret_cast<UINT8 *>(&Data),
                                             sizeof(Data), Results, &Reached);
  if (Built != nullptr) {
    PoolFree(Built);
    // Progress is reported against the caller's request.
    *Progress = Request == nullptr ? nullptr : Request + Ucs2Length(Request);
  } else {
    *Progress = Reached;
  }
  return Status;
}

EFI_STATUS EFIAPI VlanRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                  const CHAR16 *Configuration, const CHAR16 **Progress) {
  if (Configuration == nullptr || Progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Configuration;
  if (!ConfigHeaderMatch(Configuration, &VLAN_CONFIG_FORMSET_GUID, VLAN_VARSTORE_NAME)) {
    return EFI_NOT_FOUND;
  }
  // Changes go to the VLAN protocol as the user makes them; nothing is stored here.
  *Progress = Configuration + Ucs2Length(Configuration);
  return EFI_SUCCESS;
}

namespace {

// "Add VLAN": the entered VLAN is created or updated and its handle connected.
// The browser's image is outside input: values out of range are refused here
// whatever the form's own checks let through.
[[nodiscard]] EFI_STATUS VlanAdd(VLAN_CONFIG_INSTANCE *Instance, VLAN_FORM_DATA *Data,
                                 EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Data->NewId > EFI_VLAN_ID_MAX || Data->NewPriority > EFI_VLAN_PRIORITY_MAX) {
    return EFI_INVALID_PARAMETER;
  }
  // The refreshed list shows whether it worked.
  (VOID) Instance->Vlan->Set(Instance->Vlan, Data->NewId, Data->NewPriority);
  (VOID) VlanListRefresh(Instance);
  EFI_HANDLE Child = FindVlanChildHandle(Instance->Controller, Data->NewId);
  (VOID) gBS->ConnectController(Child != nullptr ? Child : Instance->Controller, nullptr, nullptr,
                                TRUE);
  if (ActionRequest != nullptr) {
    *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
  }
  Data->NewId = 0;
  Data->NewPriority = 0;
  return EFI_SUCCESS;
}

// Whether the VLAN protocol knows no VLAN on the port; FALSE when it cannot tell.
BOOLEAN NoVlanLeft(VLAN_CONFIG_INSTANCE *Instance) {
  UINT16 Count = 0;
  EFI_VLAN_FIND_DATA *Found = nullptr;
  EFI_STATUS Status = Instance->Vlan->Find(Instance->Vlan, nullptr, &Count, &Found);
  if (Found != nullptr) {
    PoolFree(Found);
  }
  return Status == EFI_NOT_FOUND || (!EFI_ERROR(Status) && Count == 0);
}

// "Remove VLAN": the VLANs whose lines are marked. Only the lines listed now
// have marks that mean anything.
VOID VlanRemoveMarked(VLAN_CONFIG_INSTANCE *Instance, VLAN_FORM_DATA *Data,
                      EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  UINT16 Listed = Instance->VlanCount < VLAN_LIST_MAX ? Instance->VlanCount : VLAN_LIST_MAX;
  for (UINT16 Index = 0; Index < Listed; Index++) {
    if (Data->RemoveMarks[Index] != 0) {
      (VOID) Instance->Vlan->Remove(Instance->Vlan, Instance->ListedIds[Index]);
    }
  }
  (VOID) VlanListRefresh(Instance);
  // With no VLAN left the network stack serves the port itself again. The
  // protocol says what is left: the list may not have been rebuilt.
  if (NoVlanLeft(Instance)) {
    (VOID) gBS->ConnectController(Instance->Controller, nullptr, nullptr, TRUE);
  }
  if (ActionRequest != nullptr) {
    *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
  }
  MemZero(Data->RemoveMarks, sizeof(Data->RemoveMarks));
}

}  // namespace

EFI_STATUS EFIAPI VlanCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                               EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId, UINT8 Type,
                               EFI_IFR_TYPE_VALUE *Value,
                               EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action == EFI_BROWSER_ACTION_FORM_OPEN || Action == EFI_BROWSER_ACTION_FORM_CLOSE) {
    return EFI_SUCCESS;
  }
  if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED) {
    return EFI_UNSUPPORTED;
  }
  VLAN_CONFIG_INSTANCE *Instance = InstanceOfAccess(This);
  auto *Data = static_cast<VLAN_FORM_DATA *>(PoolAllocateZero(sizeof(VLAN_FORM_DATA)));
  if (Data == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Without the browser's image the buffer stays zero; zeros are no request
  // of the user's, so add and remove then do nothing, and the browser's values
  // are not overwritten with them.
  BOOLEAN Read = BrowserDataGet(&VLAN_CONFIG_FORMSET_GUID, VLAN_VARSTORE_NAME, sizeof(*Data),
                                reinterpret_cast<UINT8 *>(Data));
  EFI_STATUS Status = EFI_SUCCESS;
  if (Action == EFI_BROWSER_ACTION_CHANGED &&
      (QuestionId == VLAN_QUESTION_ADD || QuestionId == VLAN_QUESTION_REMOVE)) {
    if (!Read) {
      Status = EFI_NOT_READY;
    } else if (QuestionId == VLAN_QUESTION_ADD) {
      Status = VlanAdd(Instance, Data, ActionRequest);
    } else {
      VlanRemoveMarked(Instance, Data, ActionRequest);
    }
  } else if (Action == EFI_BROWSER_ACTION_CHANGING && QuestionId == VLAN_QUESTION_ENTER) {
    (VOID) VlanListRefresh(Instance);
  }
  if (!EFI_ERROR(Status) && Read) {
    (VOID) BrowserDataSet(&VLAN_CONFIG_FORMSET_GUID, VLAN_VARSTORE_NAME, sizeof(*Data),
                          reinterpret_cast<UINT8 *>(Data), nullptr);
  }
  PoolFree(Data);
  return Status;
}
