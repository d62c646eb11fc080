#include "support/driver_model.h"

#include "support/image_frame.h"
#include "support/pool_device_path.h"

EFI_STATUS DriverBindingInstall(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                EFI_DRIVER_BINDING_PROTOCOL *Binding, EFI_HANDLE BindingHandle,
                                EFI_COMPONENT_NAME_PROTOCOL *ComponentName,
                                EFI_COMPONENT_NAME2_PROTOCOL *ComponentName2) {
  Binding->ImageHandle = ImageHandle;
  Binding->DriverBindingHandle = BindingHandle;

  // One call installs all or nothing; a pair left out simply ends the list
  // early, so the optional protocols go last and are compacted forward.
  const EFI_GUID *Guids[3] = {&EFI_DRIVER_BINDING_PROTOCOL_GUID, nullptr, nullptr};
  VOID *Interfaces[3] = {Binding, nullptr, nullptr};
  UINTN Count = 1;
  if (ComponentName != nullptr && NameProtocolOff == 0) {
    Guids[Count] = &EFI_COMPONENT_NAME_PROTOCOL_GUID;
    Interfaces[Count++] = ComponentName;
  }
  if (ComponentName2 != nullptr && Name2ProtocolOff == 0) {
    Guids[Count] = &EFI_COMPONENT_NAME2_PROTOCOL_GUID;
    Interfaces[Count++] = ComponentName2;
  }

  EFI_HANDLE Handle = BindingHandle;
  EFI_STATUS Status = SystemTable->BootServices->InstallMultipleProtocolInterfaces(
      &Handle, Guids[0], Interfaces[0], Guids[1], Interfaces[1], Guids[2], Interfaces[2], nullptr);
  if (!EFI_ERROR(Status)) {
    // The firmware made the handle when none was given.
    Binding->DriverBindingHandle = Handle;
  }
  return Status;
}

EFI_STATUS ChildHandleTest(EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                           const EFI_GUID *Protocol) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(ControllerHandle, Protocol, &Entries, &Count))) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = EFI_UNSUPPORTED;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Entries[Index].ControllerHandle == ChildHandle &&
        (Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) {
      Status = EFI_SUCCESS;
      break;
    }
  }
  PoolFree(Entries);
  return Status;
}

// Takes one binding of the image off every controller and out of the handle
// database, names included. The first refusal is returned.
static EFI_STATUS UnloadBinding(EFI_HANDLE BindingProtocolHandle,
                                EFI_DRIVER_BINDING_PROTOCOL *Binding, const EFI_HANDLE *Handles,
                                UINTN HandleCount) {
  EFI_HANDLE DriverHandle = Binding->DriverBindingHandle;
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    EFI_STATUS Status = gBS->DisconnectController(Handles[Index], DriverHandle, nullptr);
    // A handle of the snapshot may be gone by now: stopping the driver on one
    // controller destroys the child handles it had made. Only a controller
    // that is still there and refuses to stop keeps the image loaded.
    if (EFI_ERROR(Status) && Status != EFI_INVALID_PARAMETER) {
      return Status;
    }
  }

  // The names are looked up first: once the binding is gone the handle itself
  // may be gone too.
  VOID *Name = nullptr;
  VOID *Name2 = nullptr;
  if (EFI_ERROR(
          gBS->HandleProtocol(BindingProtocolHandle, &EFI_COMPONENT_NAME_PROTOCOL_GUID, &Name))) {
    Name = nullptr;
  }
  if (EFI_ERROR(
          gBS->HandleProtocol(BindingProtocolHandle, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &Name2))) {
    Name2 = nullptr;
  }

  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(DriverHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, Binding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Name != nullptr) {
    Status = gBS->UninstallProtocolInterface(DriverHandle, &EFI_COMPONENT_NAME_PROTOCOL_GUID, Name);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (Name2 != nullptr) {
    Status =
        gBS->UninstallProtocolInterface(DriverHandle, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, Name2);
  }
  return Status;
}

EFI_STATUS EFIAPI UnloadAllBindings(EFI_HANDLE ImageHandle) {
  EFI_HANDLE *Handles = nullptr;
  UINTN HandleCount = 0;
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < HandleCount && !EFI_ERROR(Status); Index++) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &EFI_DRIVER_BINDING_PROTOCOL_GUID,
                                      reinterpret_cast<VOID **>(&Binding))) ||
        Binding == nullptr || Binding->ImageHandle != ImageHandle) {
      continue;
    }
    Status = UnloadBinding(Handles[Index], Binding, Handles, HandleCount);
  }

  PoolFree(Handles);
  return Status;
}
