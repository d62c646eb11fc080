// The mark of a controller this driver has started: an interface installed
// under ISCSI_DRIVER_ID_GUID on the controller (the handle with the TCP4
// service binding). The interface is a field of the controller's context, so
// whoever finds it on a controller steps back from it to the context. Its
// content is never read.
#pragma once

#include "uefi/types.h"

inline constexpr EFI_GUID ISCSI_DRIVER_ID_GUID = {
    0x4579B72D, 0x7EC4, 0x4DD4, {0x84, 0x86, 0x08, 0x3C, 0x86, 0xB1, 0x82, 0xA7}};
