// The driver's and its controllers' display names, for the component name
// protocols. The image installs them with its driver binding only when its
// name switches are off (see DriverBindingInstall); with the switches on they
// are built but not reachable.
#pragma once

#include "uefi/protocol/driver_binding.h"
#include "uefi/types.h"

// Supported languages "eng" (ISO 639-2) and "en" (RFC 4646); both share the
// same two routines. The driver is "iSCSI Driver". A controller, and the SCSI
// pass-thru child made on it, is "iSCSI IPv4 (MacString=<MAC text>)", with
// the port's MAC text (00-11-22-AA-BB-CC, and \0064 after it on VLAN 100).
//
// GetControllerName takes as ControllerHandle the TCP4 child that the driver
// opened on the controller. EFI_UNSUPPORTED for a null handle, a handle that
// is not such a child, a controller this driver has not started, a ChildHandle
// that is not a child of ControllerHandle, or a language not offered; the
// status of the MAC query or of the memory for the name otherwise.
//
// The name returned stays valid until a call names another controller or the
// image unloads.
extern EFI_COMPONENT_NAME_PROTOCOL gIscsiComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL gIscsiComponentName2;

// Frees the controller name kept for the last caller; for the unload.
VOID ControllerNameTableRelease();

// Provided by the driver's lifecycle: opens the extended SCSI pass-thru
// protocol on ChildHandle (GET_PROTOCOL), steps back from the instance to its
// controller context and gives the context's Controller. The open's failure
// is returned, EFI_UNSUPPORTED when the instance is not one of this driver's
// contexts.
[[nodiscard]] EFI_STATUS PassThruChildController(EFI_HANDLE ChildHandle, EFI_HANDLE *Controller);
