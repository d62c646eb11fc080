// ExitBootServices: tell the exit-boot-services group, check the caller's map key, and
// from then on refuse every boot service (each refused call answers EFI_UNSUPPORTED and
// is recorded as a fault). Runtime services stay; variables without RUNTIME_ACCESS vanish.
#include "platform/core/core.h"

namespace platform {

EFI_STATUS Core::ExitBootServices(EFI_HANDLE Image, UINTN MapKey) {
  if (FindImage(Image) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!ExitStarted) {
    // The notifications run once, on the first call, whatever the map key says: a loader
    // whose key went stale fetches the map again and calls once more.
    ExitStarted = true;
    for (auto &[Value, Entry] : Events) {
      if (Entry.Group && SameGuid(*Entry.Group, EFI_EVENT_GROUP_EXIT_BOOT_SERVICES)) {
        MarkSignaled(Entry);
      }
    }
    DispatchAbove(Tpl);
  }
  if (MapKey != MapKeyValue) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto &[Value, Entry] : Events) {
    Entry.TimerArmed = false;  // no timer interrupt once the OS owns the machine
  }
  Exited = true;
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

}  // namespace platform
