// Wexcombe's image frame: its library constructors and driver routines.
#include "drivers/wexcombe/stack.h"
#include "support/driver_model.h"
#include "support/image_frame.h"

// Only the driver binding is installed, no component-name protocols.
constinit const UINT8 NameProtocolOff = 1;
constinit const UINT8 Name2ProtocolOff = 1;

static constexpr IMAGE_ROUTINE Constructors[] = {ServiceTablesConstructor};

constinit const IMAGE_FRAME gImageFrame = {
    .RequiredRevision = 0,
    .UnloadHandlerCount = 1,
    .Constructors = Constructors,
    .ConstructorCount = RoutineCount(Constructors),
    .Destructors = nullptr,
    .DestructorCount = 0,
    .EntryRoutine = StackDriverEntry,
    .UnloadRoutine = StackDriverUnload,
};
