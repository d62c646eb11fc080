// A tiny host image for the platform's image tests. It reaches the firmware only through
// the system table, like a driver, and its behaviour is chosen by the variable
// "TestImageMode" (one character):
//   k  keep: allocate pool and pages, keep the buffer of a LocateHandleBuffer, install
//      TEST_IMAGE_PROTOCOL on the image handle and a new handle, register Unload (which
//      undoes all of it)
//   f  fail: register Unload, then return EFI_DEVICE_ERROR having released everything
//   x  exit: leave through Exit(EFI_ABORTED) with the exit data "bye"
//   n  no unload: install the protocol on the image handle, register no Unload
//   l  leak: like k, but Unload forgets one pool buffer of 24 bytes
// Unload refuses with EFI_ACCESS_DENIED while the variable "TestImageRefuse" exists, and
// sets "TestImageUnloaded" when it runs.
#include "uefi/uefi.h"

namespace {

constexpr EFI_GUID VENDOR = {
    0x6B0C1D9E, 0x11A2, 0x4F0B, {0x90, 0x01, 0x3C, 0x7A, 0x55, 0x10, 0x00, 0x01}};
constexpr EFI_GUID TEST_IMAGE_PROTOCOL = {
    0x6B0C1D9E, 0x11A2, 0x4F0B, {0x90, 0x01, 0x3C, 0x7A, 0x55, 0x10, 0x00, 0x10}};

struct TEST_IMAGE_INTERFACE {
  UINT32 *Counter;
};

EFI_SYSTEM_TABLE *gSt;
EFI_BOOT_SERVICES *gBs;
EFI_HANDLE gImage;
EFI_HANDLE gOther;
UINT32 gCounter;
TEST_IMAGE_INTERFACE gInterface;
void *gPool;
void *gLeak;
EFI_PHYSICAL_ADDRESS gPages;
EFI_HANDLE *gHandles;
CHAR8 gMode;

bool Exists(const CHAR16 *Name) {
  UINTN Size = 0;
  return gSt->RuntimeServices->GetVariable(Name, &VENDOR, nullptr, &Size, nullptr) ==
         EFI_BUFFER_TOO_SMALL;
}

EFI_STATUS EFIAPI Unload(EFI_HANDLE Image) {
  if (Exists(u"TestImageRefuse")) {
    return EFI_ACCESS_DENIED;
  }
  UINT8 One = 1;
  gSt->RuntimeServices->SetVariable(u"TestImageUnloaded", &VENDOR, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                    1, &One);
  if (gOther != nullptr) {
    gBs->UninstallProtocolInterface(gOther, &TEST_IMAGE_PROTOCOL, &gInterface);
    gOther = nullptr;
  }
  gBs->UninstallProtocolInterface(gImage, &TEST_IMAGE_PROTOCOL, &gInterface);
  if (gPool != nullptr) {
    gBs->FreePool(gPool);
    gPool = nullptr;
  }
  if (gPages != 0) {
    gBs->FreePages(gPages, 1);
    gPages = 0;
  }
  if (gHandles != nullptr) {
    gBs->FreePool(gHandles);
    gHandles = nullptr;
  }
  return EFI_SUCCESS;
}

void RegisterUnload() {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (gBs->HandleProtocol(gImage, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                          reinterpret_cast<void **>(&Loaded)) == EFI_SUCCESS) {
    Loaded->Unload = Unload;
  }
}

EFI_STATUS Keep() {
  EFI_STATUS Status = gBs->AllocatePool(EfiBootServicesData, 48, &gPool);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &gPages);
  if (EFI_ERROR(Status)) {
    gBs->FreePool(gPool);
    gPool = nullptr;
    return Status;
  }
  UINTN Count = 0;
  Status = gBs->LocateHandleBuffer(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &Count,
                                   &gHandles);
  if (EFI_ERROR(Status)) {
    gBs->FreePages(gPages, 1);
    gBs->FreePool(gPool);
    gPages = 0;
    gPool = nullptr;
    return Status;
  }
  if (gMode == 'l') {
    Status = gBs->AllocatePool(EfiBootServicesData, 24, &gLeak);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  ++gCounter;
  gInterface.Counter = &gCounter;
  gBs->InstallProtocolInterface(&gImage, &TEST_IMAGE_PROTOCOL, EFI_NATIVE_INTERFACE, &gInterface);
  gBs->InstallMultipleProtocolInterfaces(&gOther, &TEST_IMAGE_PROTOCOL, &gInterface, nullptr);
  RegisterUnload();
  return EFI_SUCCESS;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
ImageEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gSt = SystemTable;
  gBs = SystemTable->BootServices;
  gImage = ImageHandle;
  UINTN Size = 1;
  gMode = 'k';
  SystemTable->RuntimeServices->GetVariable(u"TestImageMode", &VENDOR, nullptr, &Size, &gMode);
  switch (gMode) {
    case 'f': {
      RegisterUnload();
      void *Scratch = nullptr;
      if (gBs->AllocatePool(EfiBootServicesData, 16, &Scratch) == EFI_SUCCESS) {
        gBs->FreePool(Scratch);
      }
      return EFI_DEVICE_ERROR;
    }
    case 'x': {
      CHAR16 *Data = nullptr;
      if (gBs->AllocatePool(EfiBootServicesData, 8, reinterpret_cast<void **>(&Data)) ==
          EFI_SUCCESS) {
        Data[0] = u'b';
        Data[1] = u'y';
        Data[2] = u'e';
        Data[3] = 0;
      }
      gBs->Exit(ImageHandle, EFI_ABORTED, Data != nullptr ? 8 : 0, Data);
      return EFI_LOAD_ERROR;  // Exit does not return
    }
    case 'n':
      gBs->InstallProtocolInterface(&gImage, &TEST_IMAGE_PROTOCOL, EFI_NATIVE_INTERFACE,
                                    &gInterface);
      return EFI_SUCCESS;
    default:
      return Keep();
  }
}
