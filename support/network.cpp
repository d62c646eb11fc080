// Address classes, the clock seed, lists and service-binding children.
#include "support/network.h"

#include "support/image_frame.h"
#include "support/primitives.h"

UINTN NetAddressClass(UINT32 Address) {
  if ((Address & 0x80000000) == 0) {
    return 1;
  }
  if ((Address & 0xC0000000) == 0x80000000) {
    return 2;
  }
  if ((Address & 0xE0000000) == 0xC0000000) {
    return 3;
  }
  if ((Address & 0xF0000000) == 0xE0000000) {
    return 4;
  }
  return 5;
}

BOOLEAN NetIsUnicastAddress(UINT32 Address, UINT32 SubnetMask) {
  UINTN Class = NetAddressClass(Address);
  if (Class == 4 || Class == 5 || Address == 0) {
    return FALSE;
  }
  if (SubnetMask == 0) {
    // Only classes 1 to 3 get this far, so the index is 8, 16 or 24; class 2 picks 0xFFFF0000.
    SubnetMask = NetIp4Masks[Class * 8];
  }
  UINT32 Host = Address & ~SubnetMask;
  // A 31-bit or 32-bit mask leaves no host value that passes, so the result is then FALSE for
  // every address.
  return Host != 0 && Host != ~SubnetMask;
}

UINT32 NetClockSeed() {
  EFI_TIME Time;
  // A clock that cannot be read still gives a seed, if a poor one.
  MemZero(&Time, sizeof(Time));
  (VOID) gRT->GetTime(&Time, nullptr);
  UINT32 Seed = Time.Nanosecond;
  Seed ^= (UINT32)Time.Year << 7;
  // The shift keeps only the low byte of the inverted hour. A time of all zeros therefore gives
  // 0xFF000000, not 0.
  Seed ^= ((~(UINT32)Time.Hour) << 24) | ((UINT32)Time.Day << 16) | ((UINT32)Time.Minute << 8) |
          (UINT32)Time.Second;
  return Seed;
}

LIST_LINK *ListTakeFirst(LIST_LINK *Head) {
  if (ListIsEmpty(Head)) {
    return nullptr;
  }
  LIST_LINK *First = Head->Next;
  (VOID) ListUnlink(First);
  return First;
}

EFI_STATUS NetServiceChildCreate(EFI_HANDLE Controller, EFI_HANDLE Image,
                                 const EFI_GUID *ServiceBindingGuid, EFI_HANDLE *ChildHandle) {
  if (ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SERVICE_BINDING_PROTOCOL *Service = nullptr;
  // GET_PROTOCOL leaves no open that must be closed again, so no path calls CloseProtocol.
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, ServiceBindingGuid, reinterpret_cast<VOID **>(&Service), Image,
                        Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Service->CreateChild(Service, ChildHandle);
}

VOID NetServiceChildDestroy(EFI_HANDLE Controller, EFI_HANDLE Image,
                            const EFI_GUID *ServiceBindingGuid, EFI_HANDLE ChildHandle) {
  EFI_SERVICE_BINDING_PROTOCOL *Service = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, ServiceBindingGuid, reinterpret_cast<VOID **>(&Service), Image,
                        Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // A failed open is dropped silently: the child then still exists and the caller is not told.
  if (!EFI_ERROR(Status)) {
    (VOID) Service->DestroyChild(Service, ChildHandle);
  }
}
