// ExitBootServices as firmware does it: the map key is checked first; the first call with
// the current key stops the timers and runs the exit-boot-services notifications, once;
// whatever they change in the memory map makes that call fail, and the loader must fetch
// the map and call again. Once it succeeds every boot service is refused (each refused
// call answers EFI_UNSUPPORTED and is recorded as a fault), the boot-services memory of
// the images is poisoned, runtime services stay and variables without RUNTIME_ACCESS
// vanish.
#include "platform/core/core.h"

namespace platform {

EFI_STATUS Core::ExitBootServices(EFI_HANDLE Image, UINTN MapKey) {
  if (FindImage(Image) == nullptr || MapKey != MapKeyValue) {
    return EFI_INVALID_PARAMETER;
  }
  if (!ExitStarted) {
    ExitStarted = true;
    SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
    if (MapKey != MapKeyValue) {
      return EFI_INVALID_PARAMETER;
    }
  }
  Exited = true;
  PoisonBootServicesMemory();
  return EFI_SUCCESS;
}

namespace {

EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  return BootService("ExitBootServices",
                     [&](Core &C) { return C.ExitBootServices(ImageHandle, MapKey); });
}

}  // namespace

void FillExitServices(EFI_BOOT_SERVICES &Bs) {
  Bs.ExitBootServices = ExitBootServices;
}

EFI_STATUS Firmware::ExitBootServices() {
  Core &C = *Core_;
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  for (int Attempt = 0; Attempt < 2 && Status == EFI_INVALID_PARAMETER; ++Attempt) {
    UINTN Size = 0, Key = 0, DescriptorSize = 0;
    UINT32 Version = 0;
    (void)C.GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
    std::vector<UINT8> Map(Size + 512);
    Size = Map.size();
    Status = C.GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key,
                            &DescriptorSize, &Version);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = C.Bs.ExitBootServices(C.PlatformImage, Key);
  }
  return Status;
}

bool Firmware::BootServicesExited() const {
  return Core_->Exited;
}

bool Firmware::InExitBootServicesNotification() const {
  return Core_->ExitNotifyDepth > 0;
}

}  // namespace platform
