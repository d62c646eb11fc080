// The started controllers and the ways back from what the firmware hands over
// (a controller, an interface found on it) to the controller's context.
#include "drivers/brannock/driver.h"
#include "support/image_frame.h"

constinit LIST_LINK gIscsiControllers = {&gIscsiControllers, &gIscsiControllers};

// Only an interface that is one of the listed contexts' identifiers is taken:
// the interface may come from a handle that any image could have installed it
// on, and stepping back from a foreign one would read memory not ours.
ISCSI_CONTROLLER_CONTEXT *ControllerContextFromIdentifier(VOID *Interface) {
  if (Interface == nullptr) {
    return nullptr;
  }
  for (ISCSI_CONTROLLER_CONTEXT *Context : ISCSI_CONTROLLER_LIST(&gIscsiControllers)) {
    if (&Context->Identifier == Interface) {
      return Context;
    }
  }
  return nullptr;
}

EFI_STATUS ControllerContextOfController(EFI_HANDLE Controller,
                                         ISCSI_CONTROLLER_CONTEXT **Context) {
  *Context = nullptr;
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &ISCSI_DRIVER_ID_GUID, &Interface, gImageHandle,
                                        Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Context = ControllerContextFromIdentifier(Interface);
  return *Context != nullptr ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
