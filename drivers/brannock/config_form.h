// The iSCSI configuration form in the setup browser: registered at entry, one
// reference per started port in its main form, and the configuration access
// protocol through which the browser reads the selected port and reports each
// change.
#pragma once

#include "uefi/types.h"

// Registers the form: a new handle with the form's device path and its
// configuration access protocol, and the form and string packages tied to it.
// The HII database's or routing protocol's absence is returned as
// LocateProtocol reports it; EFI_OUT_OF_RESOURCES when the record cannot be
// allocated or the packages cannot be registered. Nothing is left on failure.
[[nodiscard]] EFI_STATUS ConfigFormInit();

// Lists (Add) or unlists a started port in the main form. A port listed
// already is left as it is; the port's stored settings become its entry's
// staging copy (a zero configuration with the ISID of its MAC address when it
// has none). EFI_OUT_OF_RESOURCES when the entry cannot be allocated; the
// rebuild of the list in the registered form is best effort.
EFI_STATUS ConfigFormUpdate(EFI_HANDLE DriverBindingHandle, EFI_HANDLE Controller, BOOLEAN Add);

// Takes the form away again: the handle's protocols, the packages and every
// port entry. When the protocols cannot be uninstalled (someone holds them),
// their status is returned and the form stays as it was.
[[nodiscard]] EFI_STATUS ConfigFormUnload(EFI_HANDLE DriverBindingHandle);
