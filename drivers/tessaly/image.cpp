// Tessaly's image frame: its library constructors, destructors and driver routines.
#include "drivers/tessaly/fdt_install.h"
#include "support/image_frame.h"
#include "uefi/protocol/fdt_installer.h"

static EFI_STATUS EFIAPI InstallTree(FDT_INSTALLER_PROTOCOL *This) {
  return InstallTreeFromKnownPaths(nullptr);
}

static constinit FDT_INSTALLER_PROTOCOL FdtInstaller = {.InstallTree = InstallTree};

// Registers the installer; the installation itself runs only when asked for.
static EFI_STATUS EFIAPI FdtInstallerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_HANDLE Handle = ImageHandle;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &FDT_INSTALLER_PROTOCOL_GUID,
                                                &FdtInstaller, nullptr);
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
