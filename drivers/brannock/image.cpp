// Brannock's image frame: its library constructors, destructors and driver routines.
#include "support/image_frame.h"

// The driver is not built yet: its entry declines to run, so the firmware
// unloads the image again.
static EFI_STATUS EFIAPI InitiatorDriverEntry(EFI_HANDLE ImageHandle,
                                              EFI_SYSTEM_TABLE *SystemTable) {
  return EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI InitiatorDriverUnload(EFI_HANDLE ImageHandle) {
  return EFI_SUCCESS;
}

static constexpr IMAGE_ROUTINE Constructors[] = {ServiceTablesConstructor, RuntimeTableConstructor,
                                                 HiiServicesConstructor};

constinit const IMAGE_FRAME gImageFrame = {
    .RequiredRevision = 0,
    .UnloadHandlerCount = 1,
    .Constructors = Constructors,
    .ConstructorCount = RoutineCount(Constructors),
    .Destructors = nullptr,
    .DestructorCount = 0,
    .EntryRoutine = InitiatorDriverEntry,
    .UnloadRoutine = InitiatorDriverUnload,
};
