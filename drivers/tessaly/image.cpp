// Tessaly's image frame: its library constructors, destructors and driver routines.
#include "drivers/tessaly/fdt_install.h"
#include "drivers/tessaly/setfdt.h"
#include "drivers/tessaly/setfdt_strings.h"
#include "drivers/tessaly/shell_support.h"
#include "support/hii.h"
#include "support/image_frame.h"
#include "uefi/protocol/fdt_installer.h"

static EFI_STATUS EFIAPI InstallTree(FDT_INSTALLER_PROTOCOL *This) {
  return InstallTreeFromKnownPaths(nullptr);
}

static constinit FDT_INSTALLER_PROTOCOL FdtInstaller = {.InstallTree = InstallTree};

// Registers the installer and the setfdt command; the installation itself runs
// only when asked for. A failed entry withdraws the installer again: the
// firmware unloads an image whose entry failed, and the interface would point
// into its code.
static EFI_STATUS EFIAPI FdtInstallerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &FDT_INSTALLER_PROTOCOL_GUID,
                                                             &FdtInstaller, nullptr);
  if (EFI_ERROR(Status) || !FdtVariableAndCommandEnabled) {
    return Status;
  }
  gSetfdtHiiHandle =
      HiiPackagesAdd(&SETFDT_STRINGS_PACKAGE_LIST_GUID, ImageHandle, SetfdtStrings.Bytes, nullptr);
  if (gSetfdtHiiHandle == nullptr) {
    Status = EFI_LOAD_ERROR;
  } else {
    Status = gBS->InstallMultipleProtocolInterfaces(
        &Handle, &EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL_GUID, &gSetfdtCommand, nullptr);
    if (EFI_ERROR(Status)) {
      HiiPackagesRemove(gSetfdtHiiHandle);
      gSetfdtHiiHandle = nullptr;
    }
  }
  if (EFI_ERROR(Status)) {
    (VOID) gBS->UninstallMultipleProtocolInterfaces(ImageHandle, &FDT_INSTALLER_PROTOCOL_GUID,
                                                    &FdtInstaller, nullptr);
  }
  return Status;
}

static constexpr IMAGE_ROUTINE Constructors[] = {ServiceTablesConstructor, RuntimeTableConstructor,
                                                 HiiServicesConstructor,   HobListConstructor,
                                                 DxeServicesConstructor,   ShellAccessConstructor};
static constexpr IMAGE_ROUTINE Destructors[] = {ShellAccessDestructor};

constinit const IMAGE_FRAME gImageFrame = {
    .RequiredRevision = 0,
    .UnloadHandlerCount = 0,
    .Constructors = Constructors,
    .ConstructorCount = RoutineCount(Constructors),
    .Destructors = Destructors,
    .DestructorCount = RoutineCount(Destructors),
    .EntryRoutine = FdtInstallerEntry,
    .UnloadRoutine = UnloadNothing,
};
