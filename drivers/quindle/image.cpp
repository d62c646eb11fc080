// Quindle's image frame: its library constructors, destructors and driver routines.
#include "drivers/quindle/services.h"
#include "support/image_frame.h"

// Ties the image to its frame as constant data: three constructors, no destructors and
// ConfigDatabaseEntry as the entry routine, with the count taken from the array so that both stay
// in step.
static constexpr IMAGE_ROUTINE Constructors[] = {ServiceTablesConstructor, RuntimeTableConstructor,
                                                 HobListConstructor};

constinit const IMAGE_FRAME gImageFrame = {
    .RequiredRevision = 0,
    .UnloadHandlerCount = 0,
    .Constructors = Constructors,
    .ConstructorCount = RoutineCount(Constructors),
    .Destructors = nullptr,
    .DestructorCount = 0,
    .EntryRoutine = ConfigDatabaseEntry,
    .UnloadRoutine = UnloadNothing,
};
