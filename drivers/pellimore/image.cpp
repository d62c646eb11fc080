// Pellimore's image frame: its library constructors, destructors and driver routines.
#include "drivers/pellimore/driver.h"
#include "support/driver_model.h"
#include "support/image_frame.h"

// Only the driver binding is installed, no component-name protocols.
constinit const UINT8 NameProtocolOff = 1;
constinit const UINT8 Name2ProtocolOff = 1;

static constexpr IMAGE_ROUTINE Constructors[] = {ServiceTablesConstructor, RuntimeTableConstructor,
                                                 HiiServicesConstructor};

constinit const IMAGE_FRAME gImageFrame = {
    .RequiredRevision = 0,
    .UnloadHandlerCount = 1,
    .Constructors = Constructors,
    .ConstructorCount = RoutineCount(Constructors),
    .Destructors = nullptr,
    .DestructorCount = 0,
    .EntryRoutine = VlanConfigDriverEntry,
    .UnloadRoutine = UnloadAllBindings,
};
