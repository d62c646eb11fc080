// A driver image that reports what its frame did. Its routines append their
// names to the volatile variable "FrameTrace"; its entry and unload routines
// return the status held in "FrameEntryStatus" and "FrameUnloadStatus"; the
// HII pointers and configuration tables its constructors found go to
// "FrameHii" and "FrameTables".
#include "support/image_frame.h"
#include "support/primitives.h"

static constexpr EFI_GUID ProbeGuid = {
    0x6F1C2D3A, 0x9B7E, 0x4C51, {0x8A, 0x0D, 0x3E, 0x5F, 0x71, 0x92, 0xB4, 0xC6}};
static constexpr UINT32 Volatile = EFI_VARIABLE_BOOTSERVICE_ACCESS;

static VOID Trace(EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *Step) {
  (VOID) SystemTable->RuntimeServices->SetVariable(
      u"FrameTrace", &ProbeGuid, Volatile | EFI_VARIABLE_APPEND_WRITE, AsciiLength(Step), Step);
}

static EFI_STATUS StatusFrom(const CHAR16 *Name) {
  EFI_STATUS Status = EFI_SUCCESS;
  UINTN Size = sizeof(Status);
  (VOID) gRT->GetVariable(Name, &ProbeGuid, nullptr, &Size, &Status);
  return Status;
}

static EFI_STATUS EFIAPI FirstConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Trace(SystemTable, "C1;");
  return EFI_SUCCESS;
}

// A failing constructor must not stop the ones after it.
static EFI_STATUS EFIAPI FailingConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Trace(SystemTable, "C2;");
  return EFI_DEVICE_ERROR;
}

static EFI_STATUS EFIAPI Destructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Trace(SystemTable, "D;");
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Trace(SystemTable, "E;");
  VOID *Hii[] = {gHiiString, gHiiDatabase, gHiiConfigRouting, gHiiFont, gHiiImage};
  (VOID) gRT->SetVariable(u"FrameHii", &ProbeGuid, Volatile, sizeof(Hii), Hii);
  VOID *Tables[] = {gHobList, gDS};
  (VOID) gRT->SetVariable(u"FrameTables", &ProbeGuid, Volatile, sizeof(Tables), Tables);
  return StatusFrom(u"FrameEntryStatus");
}

static EFI_STATUS EFIAPI ProbeUnload(EFI_HANDLE ImageHandle) {
  Trace(gST, "U;");
  return StatusFrom(u"FrameUnloadStatus");
}

static constexpr IMAGE_ROUTINE Constructors[] = {
    ServiceTablesConstructor, RuntimeTableConstructor, FirstConstructor,      FailingConstructor,
    HiiServicesConstructor,   HobListConstructor,      DxeServicesConstructor};
static constexpr IMAGE_ROUTINE Destructors[] = {Destructor};

#ifndef PROBE_REQUIRED_REVISION
#define PROBE_REQUIRED_REVISION 0
#endif
#ifndef PROBE_UNLOAD_HANDLERS
#define PROBE_UNLOAD_HANDLERS 1
#endif

constinit const IMAGE_FRAME gImageFrame = {
    .RequiredRevision = PROBE_REQUIRED_REVISION,
    .UnloadHandlerCount = PROBE_UNLOAD_HANDLERS,
    .Constructors = Constructors,
    .ConstructorCount = RoutineCount(Constructors),
    .Destructors = Destructors,
    .DestructorCount = RoutineCount(Destructors),
    .EntryRoutine = ProbeEntry,
    .UnloadRoutine = ProbeUnload,
};
