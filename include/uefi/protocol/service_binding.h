// The service binding protocol: how a network service hands out and takes back
// its per-consumer child instances. Every network service has its own GUID for
// the same table of two operations.
#pragma once

#include "uefi/types.h"

struct EFI_SERVICE_BINDING_PROTOCOL;
// A null *ChildHandle creates a new handle; otherwise the child protocol is
// added to the handle given.
typedef EFI_STATUS(EFIAPI *EFI_SERVICE_BINDING_CREATE_CHILD)(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                             EFI_HANDLE *ChildHandle);
typedef EFI_STATUS(EFIAPI *EFI_SERVICE_BINDING_DESTROY_CHILD)(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                              EFI_HANDLE ChildHandle);

struct EFI_SERVICE_BINDING_PROTOCOL {
  EFI_SERVICE_BINDING_CREATE_CHILD CreateChild;
  EFI_SERVICE_BINDING_DESTROY_CHILD DestroyChild;
};
static_assert(sizeof(EFI_SERVICE_BINDING_PROTOCOL) == 16);
static_assert(offsetof(EFI_SERVICE_BINDING_PROTOCOL, CreateChild) == 0 &&
              offsetof(EFI_SERVICE_BINDING_PROTOCOL, DestroyChild) == 8);
