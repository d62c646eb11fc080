// Brannock's image frame: its library constructors, destructors and driver routines.
#include "drivers/brannock/driver.h"
#include "support/driver_model.h"
#include "support/image_frame.h"

// The component name protocols stay off in the delivered image, so that only
// the driver binding is installed; a build for proving the names turns them on.
#ifndef BRANNOCK_NAME_PROTOCOLS_OFF
#define BRANNOCK_NAME_PROTOCOLS_OFF 1
#endif
constinit const UINT8 NameProtocolOff = BRANNOCK_NAME_PROTOCOLS_OFF;
constinit const UINT8 Name2ProtocolOff = BRANNOCK_NAME_PROTOCOLS_OFF;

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
