// The driver's display name, for the component name protocols. The image
// installs them with its driver binding only when its name switches are off
// (see DriverBindingInstall).
#pragma once

#include "support/driver_model.h"

// Supported languages "eng" (ISO 639-2) and "en" (RFC 4646). The driver is
// "IP4 CONFIG Network Service Driver"; controllers have no names of their own
// (EFI_UNSUPPORTED).
extern SINGLE_NAME_COMPONENT_NAME gIp4ConfigComponentName;
extern SINGLE_NAME_COMPONENT_NAME2 gIp4ConfigComponentName2;
