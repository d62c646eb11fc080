// The driver's display name, for the component name protocols. The image
// installs them with its driver binding only when its name switches are off
// (see DriverBindingInstall).
#pragma once

#include "uefi/protocol/driver_binding.h"

// Supported languages "eng" (ISO 639-2) and "en" (RFC 4646), both sharing the
// two routines. The driver is "IP4 CONFIG Network Service Driver"; controllers
// have no names of their own (EFI_UNSUPPORTED).
extern EFI_COMPONENT_NAME_PROTOCOL gIp4ConfigComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL gIp4ConfigComponentName2;
