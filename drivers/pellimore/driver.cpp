// The VLAN configuration driver's binding: one instance with its form per
// controller that offers the VLAN configuration protocol.
#include "drivers/pellimore/driver.h"

#include "support/driver_model.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"
#include "uefi/protocol/driver_binding.h"

namespace {

// Binds to controllers in three steps: a probe, a start that builds an instance and publishes its
// form, and a stop that undoes both. The instance is installed on the controller under a private
// GUID, which is how a repeated start is noticed and how stop finds the instance again. The VLAN
// protocol is held open BY_DRIVER from start to stop. Stop can be called twice, first for the
// form's child handle and then for the controller itself, and the instance lives until the second
// call.
constexpr UINT32 VLAN_CONFIG_DRIVER_VERSION = 0x0A;

// Every instance starts as this copy; only the signature and the form's
// operations are not zero.
constexpr VLAN_CONFIG_INSTANCE InstanceTemplate = {
    .Signature = VLAN_CONFIG_INSTANCE_SIGNATURE,
    .ConfigAccess = {VlanExtractConfig, VlanRouteConfig, VlanCallback},
    .HiiHandle = nullptr,
    .HiiChildHandle = nullptr,
    .HiiDevicePath = nullptr,
    .Controller = nullptr,
    .Image = nullptr,
    .ParentDevicePath = nullptr,
    .Vlan = nullptr,
    .MacString = nullptr,
    .VlanCount = 0,
    .ListedIds = {},
};

// The instance installed on Controller; null when the controller is not
// started by this driver.
VLAN_CONFIG_INSTANCE *InstanceOf(EFI_HANDLE Controller, EFI_HANDLE Image, EFI_STATUS *Status) {
  VOID *Interface = nullptr;
  *Status = gBS->OpenProtocol(Controller, &VLAN_FORM_INSTANCE_GUID, &Interface, Image, Controller,
                              EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(*Status)) {
    return nullptr;
  }
  auto *Instance = static_cast<VLAN_CONFIG_INSTANCE *>(Interface);
  // The open itself succeeded here, so the status must be turned into an error: the stop routine
  // returns it as it is when it gets null.
  if (Instance == nullptr || Instance->Signature != VLAN_CONFIG_INSTANCE_SIGNATURE) {
    *Status = EFI_DEVICE_ERROR;
    return nullptr;
  }
  return Instance;
}

EFI_STATUS EFIAPI VlanConfigSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                      EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  VOID *Vlan = nullptr;
  // Opening BY_DRIVER is the whole test: it fails when the protocol is absent and also when a
  // driver already holds it. A successful open is closed again at once, because a probe must leave
  // the controller as it was; start opens it anew.
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, &EFI_VLAN_CONFIG_PROTOCOL_GUID, &Vlan,
                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(Status)) {
    (VOID) gBS->CloseProtocol(Controller, &EFI_VLAN_CONFIG_PROTOCOL_GUID, This->DriverBindingHandle,
                              Controller);
  }
  return Status;
}

EFI_STATUS EFIAPI VlanConfigStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_HANDLE Image = This->DriverBindingHandle;
  VOID *Existing = nullptr;
  // GET_PROTOCOL only looks the interface up, so this check leaves nothing to close.
  if (!EFI_ERROR(gBS->OpenProtocol(Controller, &VLAN_FORM_INSTANCE_GUID, &Existing, Image,
                                   Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_ALREADY_STARTED;
  }
  EFI_VLAN_CONFIG_PROTOCOL *Vlan = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &EFI_VLAN_CONFIG_PROTOCOL_GUID,
                                        reinterpret_cast<VOID **>(&Vlan), Image, Controller,
                                        EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath = nullptr;
  Status = gBS->OpenProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                             reinterpret_cast<VOID **>(&ParentDevicePath), Image, Controller,
                             EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // Stays null until the allocation succeeds, which tells the cleanup below whether there is a
  // form to withdraw.
  VLAN_CONFIG_INSTANCE *Instance = nullptr;
  if (!EFI_ERROR(Status)) {
    Instance = static_cast<VLAN_CONFIG_INSTANCE *>(
        PoolAllocateCopy(sizeof(InstanceTemplate), &InstanceTemplate));
    Status = Instance == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
  if (!EFI_ERROR(Status)) {
    // These must be set before publishing, which works from the instance's controller.
    Instance->Controller = Controller;
    Instance->Image = Image;
    Instance->Vlan = Vlan;
    Instance->ParentDevicePath = ParentDevicePath;
    Status = VlanFormPublish(Instance);
    if (!EFI_ERROR(Status)) {
      // Installed last, so the GUID is found on a controller only after its form is up. A failure
      // here falls through to the cleanup, which takes the form down again.
      Status = gBS->InstallProtocolInterface(&Controller, &VLAN_FORM_INSTANCE_GUID,
                                             EFI_NATIVE_INTERFACE, Instance);
      if (!EFI_ERROR(Status)) {
        return EFI_SUCCESS;
      }
    }
  }
  (VOID) gBS->CloseProtocol(Controller, &EFI_VLAN_CONFIG_PROTOCOL_GUID, Image, Controller);
  (VOID) gBS->CloseProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, Image, Controller);
  // An instance whose form cannot be taken down is still reachable through
  // the form's handle, so it must stay.
  if (Instance != nullptr && !EFI_ERROR(VlanFormWithdraw(Instance))) {
    PoolFree(Instance);
  }
  return Status;
}

EFI_STATUS EFIAPI VlanConfigStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  EFI_HANDLE Image = This->DriverBindingHandle;
  EFI_STATUS Status;
  VLAN_CONFIG_INSTANCE *Instance = InstanceOf(Controller, Image, &Status);
  if (Instance == nullptr) {
    return Status;
  }
  // With children given, only the form goes; the instance and the open VLAN protocol stay for the
  // later call with a count of 0. The one child accepted is the form's own handle, so a count of 2
  // or a foreign handle changes nothing.
  if (NumberOfChildren != 0) {
    if (NumberOfChildren != 1 || ChildHandleBuffer == nullptr ||
        ChildHandleBuffer[0] != Instance->HiiChildHandle) {
      return EFI_DEVICE_ERROR;
    }
    return VlanFormWithdraw(Instance);
  }
  // A form still up (its child was not stopped first) goes now: its handle
  // reaches the instance, which is freed below.
  Status = VlanFormWithdraw(Instance);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Removed before the memory is freed, so no lookup can return a dangling instance. If this
  // fails, the instance stays allocated and a later stop can still find it.
  Status = gBS->UninstallProtocolInterface(Controller, &VLAN_FORM_INSTANCE_GUID, Instance);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->CloseProtocol(Controller, &EFI_VLAN_CONFIG_PROTOCOL_GUID, Image, Controller);
  // Freed whatever the close returned, since the instance can no longer be found on the
  // controller.
  PoolFree(Instance);
  return Status;
}

// Both handles start null and must be filled in before the routines run, as they pass
// DriverBindingHandle as the agent of every open and close.
constinit EFI_DRIVER_BINDING_PROTOCOL gVlanConfigDriverBinding = {
    .Supported = VlanConfigSupported,
    .Start = VlanConfigStart,
    .Stop = VlanConfigStop,
    .Version = VLAN_CONFIG_DRIVER_VERSION,
    .ImageHandle = nullptr,
    .DriverBindingHandle = nullptr,
};

}  // namespace

EFI_STATUS EFIAPI VlanConfigDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return DriverBindingInstall(ImageHandle, SystemTable, &gVlanConfigDriverBinding, ImageHandle,
                              &gVlanConfigComponentName, &gVlanConfigComponentName2);
}
