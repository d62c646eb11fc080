// The list of configured VLANs in form 1, and the way from a VLAN ID to the
// child controller the network stack made for it.
#include "drivers/pellimore/driver.h"

#include "support/hii.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"
#include "support/print.h"
#include "uefi/device_path.h"

VOID VlanLineText(CHAR16 (&Line)[VLAN_LINE_LENGTH], UINT16 VlanId, UINT8 Priority) {
  Ucs2Format(Line, sizeof(Line), u"  VLAN ID:%4d, Priority:%d", (INT32)VlanId, (INT32)Priority);
}

namespace {

// A label opcode of the form's extension, the way FormUpdate finds its place.
[[nodiscard]] BOOLEAN LabelAppend(OPCODE_BUFFER *Buffer, UINT16 Number) {
  IFR_EXTENSION_LABEL Label = {};
  Label.ExtendOpCode = IFR_EXTENSION_OP_LABEL;
  Label.Number = Number;
  return GuidOpCodeAppend(Buffer, &IFR_EXTENSION_GUID, &Label, sizeof(Label)) != nullptr;
}

// The checkbox lines for the VLANs found, into Start; their IDs into Ids.
[[nodiscard]] EFI_STATUS LinesAppend(VLAN_CONFIG_INSTANCE *Instance, OPCODE_BUFFER *Start,
                                     const EFI_VLAN_FIND_DATA *Found, UINT16 Count,
                                     UINT16 (&Ids)[VLAN_LIST_MAX]) {
  for (UINT16 Index = 0; Index < Count; Index++) {
    CHAR16 Line[VLAN_LINE_LENGTH];
    VlanLineText(Line, Found[Index].VlanId, Found[Index].Priority);
    // Each refresh adds its strings; those of earlier lists stay registered.
    EFI_STRING_ID Prompt = HiiStringSet(Instance->HiiHandle, 0, Line, nullptr);
    if (Prompt == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
    UINT16 Place = static_cast<UINT16>(VLAN_QUESTION_FIRST_MARK + Index);
    if (CheckboxOpCodeAppend(Start, Place, VLAN_VARSTORE_ID, Place, Prompt, VLAN_STR_MARK_HELP, 0,
                             0, nullptr) == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Ids[Index] = Found[Index].VlanId;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS VlanListRefresh(VLAN_CONFIG_INSTANCE *Instance) {
  UINT16 Count = 0;
  EFI_VLAN_FIND_DATA *Found = nullptr;
  // A failed search lists nothing.
  if (EFI_ERROR(Instance->Vlan->Find(Instance->Vlan, nullptr, &Count, &Found)) ||
      Found == nullptr) {
    Count = 0;
    Found = nullptr;
  }
  if (Count > VLAN_LIST_MAX) {
    Count = VLAN_LIST_MAX;
  }
  UINT16 Ids[VLAN_LIST_MAX] = {};
  OPCODE_BUFFER *Start = OpCodeBufferCreate();
  OPCODE_BUFFER *End = OpCodeBufferCreate();
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (Start != nullptr && End != nullptr && LabelAppend(Start, VLAN_LABEL_LIST_START) &&
      LabelAppend(End, VLAN_LABEL_LIST_END)) {
    Status = LinesAppend(Instance, Start, Found, Count, Ids);
  }
  if (!EFI_ERROR(Status)) {
    Status = FormUpdate(Instance->HiiHandle, &VLAN_CONFIG_FORMSET_GUID, VLAN_FORM_MAIN, Start, End);
  }
  if (!EFI_ERROR(Status)) {
    Instance->VlanCount = Count;
    MemMove(Instance->ListedIds, Ids, sizeof(Ids));
  }
  if (Start != nullptr) {
    OpCodeBufferFree(Start);
  }
  if (End != nullptr) {
    OpCodeBufferFree(End);
  }
  if (Found != nullptr) {
    PoolFree(Found);
  }
  return Status;
}

EFI_HANDLE FindVlanChildHandle(EFI_HANDLE Controller, UINT16 VlanId) {
  EFI_DEVICE_PATH_PROTOCOL *Parent = DevicePathOfHandle(Controller);
  if (Parent == nullptr) {
    return nullptr;
  }
  struct {
    VLAN_DEVICE_PATH Vlan;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Node = {{{MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {sizeof(VLAN_DEVICE_PATH), 0}}, VlanId},
            {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  static_assert(sizeof(Node) == 10);
  EFI_DEVICE_PATH_PROTOCOL *Path =
      DevicePathAppend(Parent, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&Node));
  if (Path == nullptr) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &Remaining, &Handle)) ||
      !NodeIsEnd(Remaining)) {
    Handle = nullptr;  // only a part of the path matched: not the VLAN's own handle
  }
  PoolFree(Path);
  return Handle;
}
