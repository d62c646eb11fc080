// The extended SCSI pass-thru members of a controller's session.
#include "drivers/brannock/pass_thru.h"

#include "drivers/brannock/driver.h"
#include "drivers/brannock/scsi_command.h"
#include "drivers/brannock/session.h"
#include "drivers/brannock/text_keys.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"

namespace {

// ---------------------------------------------------------------------------
// Targets and logical units
// ---------------------------------------------------------------------------

// The channel's only target: byte 0 is 0, the rest is not looked at.
BOOLEAN IsTargetZero(const UINT8 *Target) {
  return Target[0] == 0;
}

BOOLEAN IsWalkStart(const UINT8 *Target) {
  for (UINTN Index = 0; Index < TARGET_MAX_BYTES; Index++) {
    if (Target[Index] != 0xFF) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN IsBootLun(const ISCSI_CONTROLLER_CONTEXT *Context, const UINT64 *Lun) {
  return MemCompare(Lun, Context->Session.SessionSettings.BootLun, ISCSI_LUN_SIZE) == 0;
}

VOID BootLunCopy(const ISCSI_CONTROLLER_CONTEXT *Context, UINT64 *Lun) {
  MemMove(Lun, Context->Session.SessionSettings.BootLun, ISCSI_LUN_SIZE);
}

UINT16 LoginOption(UINT8 ChapType) {
  switch (ChapType) {
    case ISCSI_CHAP_UNI:
      return ISCSI_LOGIN_OPTION_CHAP_UNI;
    case ISCSI_CHAP_MUTUAL:
      return ISCSI_LOGIN_OPTION_CHAP_MUTUAL;
    default:
      return ISCSI_LOGIN_OPTION_AUTH_NONE;
  }
}

// ---------------------------------------------------------------------------
// Members
// ---------------------------------------------------------------------------

EFI_STATUS EFIAPI PassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 *Target, UINT64 Lun,
                           EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet, EFI_EVENT Event) {
  ISCSI_CONTROLLER_CONTEXT *Context = ControllerContextFromPassThru(This);
  if (Context == nullptr || Target == nullptr || !IsTargetZero(Target) ||
      !IsBootLun(Context, &Lun) || Packet == nullptr || Packet->Cdb == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ISCSI_SESSION_CONTEXT *Session = &Context->Session;
  EFI_STATUS Status = RunScsiCommand(Session, Target, Lun, Packet);
  // Only a command the session failed is worth a new login. An overflow is a
  // completed command whose packet now holds the size it needed: run again, it
  // would take that size for the caller's buffer. A malformed packet stays so.
  if (Status == EFI_SUCCESS || Status == EFI_NOT_READY || Status == EFI_BAD_BUFFER_SIZE ||
      Status == EFI_INVALID_PARAMETER) {
    return Status;
  }
  // A session that never logged in has no target to go back to: its settings
  // were never usable, so a login now would only wait for the time limit. One
  // that ended with boot services must not log in again.
  if (Session->State == ISCSI_SESSION_NEVER_LOGGED_IN || Session->State == ISCSI_SESSION_ENDED) {
    return Status;
  }
  if (EFI_ERROR(ReinstateSession(Context->Image, Context->Controller, Context->PassThruHandle,
                                 Session))) {
    return EFI_DEVICE_ERROR;
  }
  return RunScsiCommand(Session, Target, Lun, Packet);
}

EFI_STATUS EFIAPI GetNextTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 **Target,
                                   UINT64 *Lun) {
  ISCSI_CONTROLLER_CONTEXT *Context = ControllerContextFromPassThru(This);
  if (Context == nullptr || Target == nullptr || *Target == nullptr || Lun == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (IsTargetZero(*Target) && IsBootLun(Context, Lun)) {
    return EFI_NOT_FOUND;
  }
  if (!IsWalkStart(*Target)) {
    return EFI_INVALID_PARAMETER;
  }
  (*Target)[0] = 0;
  BootLunCopy(Context, Lun);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BuildDevicePath(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 *Target, UINT64 Lun,
                                  EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  ISCSI_CONTROLLER_CONTEXT *Context = ControllerContextFromPassThru(This);
  if (Context == nullptr || DevicePath == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Target == nullptr || !IsTargetZero(Target) || !IsBootLun(Context, &Lun)) {
    return EFI_NOT_FOUND;
  }
  const ISCSI_SESSION_CONTEXT *Session = &Context->Session;
  // Only a logged-in session is known to hold a terminated name; the node
  // always carries one.
  const CHAR8 *TargetName = Session->SessionSettings.TargetName;
  UINTN NameLength = FieldTextLength(TargetName, ISCSI_NAME_SIZE - 1);
  UINTN NameSize = NameLength + 1;
  UINT16 Length = (UINT16)(sizeof(ISCSI_DEVICE_PATH) + NameSize);
  auto *Node = static_cast<ISCSI_DEVICE_PATH *>(PoolAllocateZero(Length));
  if (Node == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Node->Header.Type = MESSAGING_DEVICE_PATH;
  Node->Header.SubType = MSG_ISCSI_DP;
  NodeSetLength(&Node->Header, Length);
  Node->NetworkProtocol = ISCSI_DEVICE_PATH_PROTOCOL_TCP;
  Node->LoginOption = LoginOption(Session->AuthData.Config.ChapType);
  MemMove(Node->Lun, Session->SessionSettings.BootLun, ISCSI_LUN_SIZE);
  Node->TargetPortalGroupTag = Session->TargetPortalGroupTag;
  MemMove(reinterpret_cast<UINT8 *>(Node) + sizeof(ISCSI_DEVICE_PATH), TargetName, NameLength);
  *DevicePath = &Node->Header;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This,
                               EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINT8 **Target, UINT64 *Lun) {
  ISCSI_CONTROLLER_CONTEXT *Context = ControllerContextFromPassThru(This);
  if (Context == nullptr || DevicePath == nullptr || Target == nullptr || *Target == nullptr ||
      Lun == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT16 Length = NodeLength(DevicePath);
  if (NodeType(DevicePath) != MESSAGING_DEVICE_PATH || NodeSubType(DevicePath) != MSG_ISCSI_DP ||
      Length <= sizeof(ISCSI_DEVICE_PATH)) {
    return EFI_UNSUPPORTED;
  }
  MemFill(*Target, TARGET_MAX_BYTES, 0xFF);
  (*Target)[0] = 0;

  // The name fills the rest of the node; a NUL at its end is not part of it.
  // Nothing past the node's length is read.
  const CHAR8 *NodeName = reinterpret_cast<const CHAR8 *>(DevicePath) + sizeof(ISCSI_DEVICE_PATH);
  UINTN NodeNameLength = Length - sizeof(ISCSI_DEVICE_PATH);
  if (NodeName[NodeNameLength - 1] == '\0') {
    NodeNameLength--;
  }
  const CHAR8 *TargetName = Context->Session.SessionSettings.TargetName;
  if (NodeNameLength != FieldTextLength(TargetName, ISCSI_NAME_SIZE) ||
      MemCompare(NodeName, TargetName, NodeNameLength) != 0) {
    return EFI_UNSUPPORTED;
  }
  BootLunCopy(Context, Lun);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ResetChannel(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ResetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 *Target, UINT64 Lun) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetNextTarget(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 **Target) {
  if (Target == nullptr || *Target == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (IsWalkStart(*Target)) {
    (*Target)[0] = 0;
    return EFI_SUCCESS;
  }
  return IsTargetZero(*Target) ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
}

}  // namespace

constinit const EFI_EXT_SCSI_PASS_THRU_PROTOCOL gIscsiPassThruTemplate = {
    .Mode = nullptr,
    .PassThru = PassThru,
    .GetNextTargetLun = GetNextTargetLun,
    .BuildDevicePath = BuildDevicePath,
    .GetTargetLun = GetTargetLun,
    .ResetChannel = ResetChannel,
    .ResetTargetLun = ResetTargetLun,
    .GetNextTarget = GetNextTarget,
};

// ---------------------------------------------------------------------------
// From the instance back to its controller
// ---------------------------------------------------------------------------

ISCSI_CONTROLLER_CONTEXT *ControllerContextFromPassThru(
    const EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  auto *Context = const_cast<ISCSI_CONTROLLER_CONTEXT *>(
      ContainerOf<&ISCSI_CONTROLLER_CONTEXT::PassThru>(This));
  return Context->Signature == ISCSI_CONTROLLER_SIGNATURE ? Context : nullptr;
}
