// The image frame: the fixed code around every driver. It records the service
// tables in image-wide globals, runs the library constructors, registers the
// unload handler and calls the driver's own entry routine.
#pragma once

#include "uefi/uefi.h"

// Image-wide globals, written only by the constructors below.
extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;
extern EFI_HII_STRING_PROTOCOL *gHiiString;
extern EFI_HII_DATABASE_PROTOCOL *gHiiDatabase;
extern EFI_HII_CONFIG_ROUTING_PROTOCOL *gHiiConfigRouting;
extern EFI_HII_FONT_PROTOCOL *gHiiFont;
extern EFI_HII_IMAGE_PROTOCOL *gHiiImage;
extern VOID *gHobList;
// The PI DXE services table; typed where its members are first used.
extern VOID *gDS;

typedef EFI_STATUS(EFIAPI *IMAGE_ROUTINE)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
typedef EFI_STATUS(EFIAPI *IMAGE_UNLOAD_ROUTINE)(EFI_HANDLE ImageHandle);

// What differs between the images; each image defines its own `gImageFrame`.
struct IMAGE_FRAME {
  UINT32 RequiredRevision;  // 0: no check
  UINT8 UnloadHandlerCount;
  const IMAGE_ROUTINE *Constructors;
  UINTN ConstructorCount;
  const IMAGE_ROUTINE *Destructors;
  UINTN DestructorCount;
  IMAGE_ROUTINE EntryRoutine;
  IMAGE_UNLOAD_ROUTINE UnloadRoutine;
};

extern const IMAGE_FRAME gImageFrame;

template <UINTN N>
constexpr UINTN RoutineCount(const IMAGE_ROUTINE (&)[N]) {
  return N;
}

// The PE32+ entry point. In the host build it is the one symbol a shared-object
// image exports; the target build names it to the linker as the entry.
#if defined(_WIN32)
#define IMAGE_EXPORT
#else
#define IMAGE_EXPORT __attribute__((visibility("default")))
#endif
extern "C" IMAGE_EXPORT EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE ImageHandle,
                                                          EFI_SYSTEM_TABLE *SystemTable);

// Stored into the loaded image's `Unload` member when the image registers one.
EFI_STATUS EFIAPI ImageUnloadHandler(EFI_HANDLE ImageHandle);

// Library constructors, in the order images list them.
EFI_STATUS EFIAPI ServiceTablesConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI RuntimeTableConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI HiiServicesConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI HobListConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DxeServicesConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Finds the system configuration table registered under Guid. Table is null and
// the result EFI_NOT_FOUND when there is none.
EFI_STATUS ConfigTableLookup(const EFI_GUID *Guid, VOID **Table);

// A driver unload routine for images that have nothing to undo.
EFI_STATUS EFIAPI UnloadNothing(EFI_HANDLE ImageHandle);
