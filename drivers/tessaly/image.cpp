// Tessaly's image frame: its library constructors, destructors and driver routines.
#include "support/image_frame.h"

// The driver is not built yet: its entry declines to run, so the firmware
// unloads the image again.
static EFI_STATUS EFIAPI FdtInstallerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return EFI_UNSUPPORTED;
}

static constexpr IMAGE_ROUTINE Constructors[] = {ServiceTablesConstructor, RuntimeTableConstructor,
                                                 HiiServicesConstructor, HobListConstructor,
                                                 DxeServicesConstructor};

constinit const IMAGE_FRAME gImageFrame = {
    .RequiredRevision = 0,
    .UnloadHandlerCount = 0,
    .Constructors = Constructors,
    .ConstructorCount = RoutineCount(Constructors),
    .Destructors = nullptr,
    .DestructorCount = 0,
    .EntryRoutine = FdtInstallerEntry,
    .UnloadRoutine = UnloadNothing,
};
