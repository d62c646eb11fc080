// Harrowen's image frame: its library constructors, destructors and driver routines.
#include "drivers/harrowen/driver.h"
#include "drivers/harrowen/ip4_config.h"
#include "support/driver_model.h"
#include "support/image_frame.h"

// The component name protocols stay off in the delivered image, so that only
// the driver binding is installed; a build for proving the names turns them on.
#ifndef HARROWEN_NAME_PROTOCOLS_OFF
#define HARROWEN_NAME_PROTOCOLS_OFF 1
#endif
constinit const UINT8 NameProtocolOff = HARROWEN_NAME_PROTOCOLS_OFF;
constinit const UINT8 Name2ProtocolOff = HARROWEN_NAME_PROTOCOLS_OFF;

static constexpr IMAGE_ROUTINE Constructors[] = {ServiceTablesConstructor, RuntimeTableConstructor,
                                                 HiiServicesConstructor, DeferredCallConstructor};

constinit const IMAGE_FRAME gImageFrame = {
    .RequiredRevision = 0,
    .UnloadHandlerCount = 1,
    .Constructors = Constructors,
    .ConstructorCount = RoutineCount(Constructors),
    .Destructors = nullptr,
    .DestructorCount = 0,
    .EntryRoutine = Ip4ConfigDriverEntry,
    .UnloadRoutine = UnloadAllBindings,
};
