// The driver's record of a controller it has started, and the ways to reach it:
// from the controller (through the identifier interface), from the pass-thru
// instance the firmware calls, and as the image-wide list of every controller
// that carries the identifier now.
#pragma once

#include "drivers/brannock/driver_id.h"
#include "drivers/brannock/session.h"
#include "support/primitives.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/ext_scsi_pass_thru.h"
#include "uefi/types.h"

inline constexpr UINT32 ISCSI_CONTROLLER_SIGNATURE = 0x41445349;  // "ISDA"

inline constexpr UINT32 ISCSI_DRIVER_BINDING_VERSION = 0x0A;

// The interface under ISCSI_DRIVER_ID_GUID. Only its address matters: it is a
// field of the context, so whoever finds it steps back to the context.
struct ISCSI_DRIVER_IDENTIFIER {
  UINTN Reserved;
};

// One per started controller, zero-filled at creation, owned by the driver from
// the binding's Start to its Stop.
struct ISCSI_CONTROLLER_CONTEXT {
  UINT32 Signature;
  EFI_HANDLE Image;       // the driver binding handle
  EFI_HANDLE Controller;  // the handle with the TCP4 service binding
  ISCSI_DRIVER_IDENTIFIER Identifier;
  // The TCP4 child created for the driver's own use; the firmware routes a
  // disconnect of it to the binding's Stop.
  EFI_HANDLE TcpChildHandle;
  EFI_EVENT ExitBootServicesEvent;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL PassThru;  // Mode points at PassThruMode
  EFI_EXT_SCSI_PASS_THRU_MODE PassThruMode;
  EFI_HANDLE PassThruHandle;             // carries PassThru, and DevicePath once logged in
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // owned
  ISCSI_SESSION_CONTEXT Session;
  // The size of the initiator name read into the session, terminator
  // included; 0 until it has been read.
  UINTN InitiatorNameLength;
  // Start found enabled settings and tried to log in: the boot firmware table
  // describes this controller, as boot selected while the session is logged
  // in.
  BOOLEAN LoginAttempted;
  // In gIscsiControllers while Identifier is installed on Controller.
  LIST_LINK Link;
};

// The driver binding, statically initialised; entry fills its handles.
extern EFI_DRIVER_BINDING_PROTOCOL gIscsiDriverBinding;

// Every context whose Identifier is installed, in the order they were
// installed (the order in which a search by ISCSI_DRIVER_ID_GUID returns their
// controllers).
extern LIST_LINK gIscsiControllers;
using ISCSI_CONTROLLER_LIST = LIST_VIEW<&ISCSI_CONTROLLER_CONTEXT::Link>;

// The context whose Identifier is at Interface; null when Interface is null or
// not one of this driver's contexts.
ISCSI_CONTROLLER_CONTEXT *ControllerContextFromIdentifier(VOID *Interface);

// The context of a controller this driver has started: ISCSI_DRIVER_ID_GUID is
// opened on Controller (GET_PROTOCOL, agent the image). The open's failure is
// returned; EFI_DEVICE_ERROR when the interface is not one of this driver's.
[[nodiscard]] EFI_STATUS ControllerContextOfController(EFI_HANDLE Controller,
                                                       ISCSI_CONTROLLER_CONTEXT **Context);

// The context that holds this pass-thru instance; null when This is null or
// not one of this driver's.
ISCSI_CONTROLLER_CONTEXT *ControllerContextFromPassThru(
    const EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This);

// The path of the logged-in connection's TCP4 child, its first IPv4 node
// turned from this connection's into the port's: no local port, and the
// address origin, gateway and mask of the settings; every other node as it
// was. A new pool copy; null with *Status EFI_DEVICE_ERROR when the session
// has no logged-in connection with a well-formed path, EFI_OUT_OF_RESOURCES
// when the copy cannot be made.
EFI_DEVICE_PATH_PROTOCOL *SessionDevicePathBuild(ISCSI_CONTROLLER_CONTEXT *Context,
                                                 EFI_STATUS *Status);

// The image's entry and unload routines (see the image frame).
//
// Entry: EFI_ACCESS_DENIED, with nothing installed, when an initiator name
// service exists already (only one initiator may run); otherwise installs the
// driver binding (with the name protocols the build switches on) and the
// initiator name service on the image handle, then registers the
// configuration form; a failing step undoes the ones before it.
//
// Unload: disconnects every controller the binding manages, then takes the
// form, the name protocols, the binding and the initiator name service away.
// The first failure is returned and leaves the driver loaded.
EFI_STATUS EFIAPI InitiatorDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI InitiatorDriverUnload(EFI_HANDLE ImageHandle);
