/*
 * Carries a driver image from load to unload. The entry point runs the frame's constructors, which
 * fill the image-wide globals, then hands over to the driver's entry routine. Destructors run if
 * that routine fails, or later once the driver agrees to unload. ServiceTablesConstructor has to
 * precede the HOB list and DXE services constructors, because their table lookup reads gST.
 */
#include "support/image_frame.h"

#include "support/primitives.h"

// All of these start out null and stay so when the constructor that fills them is not in the
// image's list.
EFI_HANDLE gImageHandle;
EFI_SYSTEM_TABLE *gST;
EFI_BOOT_SERVICES *gBS;
EFI_RUNTIME_SERVICES *gRT;
EFI_HII_STRING_PROTOCOL *gHiiString;
EFI_HII_DATABASE_PROTOCOL *gHiiDatabase;
EFI_HII_CONFIG_ROUTING_PROTOCOL *gHiiConfigRouting;
EFI_HII_FONT_PROTOCOL *gHiiFont;
EFI_HII_IMAGE_PROTOCOL *gHiiImage;
VOID *gHobList;
VOID *gDS;

// Runs the routines in array order, destructors too, so a destructor list must already be in
// teardown order.
static VOID RunRoutines(const IMAGE_ROUTINE *Routines, UINTN Count, EFI_HANDLE ImageHandle,
                        EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN Index = 0; Index < Count; Index++) {
    // Library constructors and destructors report nothing: a helper whose
    // service is missing leaves its global null and its users check for that.
    (VOID) Routines[Index](ImageHandle, SystemTable);
  }
}

extern "C" EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE ImageHandle,
                                             EFI_SYSTEM_TABLE *SystemTable) {
  const IMAGE_FRAME &Frame = gImageFrame;
  // Checked before any constructor runs, so refusing leaves nothing to undo. The major revision
  // sits in the upper 16 bits: a required 0x00020000 turns away 0x0001000A.
  if (Frame.RequiredRevision != 0 && SystemTable->Hdr.Revision < Frame.RequiredRevision) {
    return EFI_INCOMPATIBLE_VERSION;
  }

  RunRoutines(Frame.Constructors, Frame.ConstructorCount, ImageHandle, SystemTable);

  // Goes through SystemTable rather than gBS, so it does not depend on which constructors are
  // listed. If the lookup fails, the driver still starts, only without an unload handler.
  if (Frame.UnloadHandlerCount != 0) {
    EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
    EFI_STATUS Status = SystemTable->BootServices->HandleProtocol(
        ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&LoadedImage));
    if (!EFI_ERROR(Status) && LoadedImage != nullptr) {
      LoadedImage->Unload = ImageUnloadHandler;
    }
  }

  EFI_STATUS Status = Frame.EntryRoutine(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    // The firmware will unload a failed image; give back what the library took.
    RunRoutines(Frame.Destructors, Frame.DestructorCount, ImageHandle, SystemTable);
  }
  return Status;
}

// The driver goes first because its unload routine may still need the library; destructors follow
// only on success.
EFI_STATUS EFIAPI ImageUnloadHandler(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = gImageFrame.UnloadRoutine(ImageHandle);
  if (EFI_ERROR(Status)) {
    // The driver refused: it stays loaded and fully working, library included.
    return Status;
  }
  RunRoutines(gImageFrame.Destructors, gImageFrame.DestructorCount, ImageHandle, gST);
  return Status;
}

// The later unload passes gST to the destructors, so it relies on this having run.
EFI_STATUS EFIAPI ServiceTablesConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RuntimeTableConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gRT = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}

// The lookups are independent: one absent protocol does not keep the others from being found.
EFI_STATUS EFIAPI HiiServicesConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Each pointer is looked up once; an absent protocol leaves it null for good.
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  (VOID) Bs->LocateProtocol(&EFI_HII_STRING_PROTOCOL_GUID, nullptr,
                            reinterpret_cast<VOID **>(&gHiiString));
  (VOID) Bs->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr,
                            reinterpret_cast<VOID **>(&gHiiDatabase));
  (VOID) Bs->LocateProtocol(&EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, nullptr,
                            reinterpret_cast<VOID **>(&gHiiConfigRouting));
  (VOID) Bs->LocateProtocol(&EFI_HII_FONT_PROTOCOL_GUID, nullptr,
                            reinterpret_cast<VOID **>(&gHiiFont));
  (VOID) Bs->LocateProtocol(&EFI_HII_IMAGE_PROTOCOL_GUID, nullptr,
                            reinterpret_cast<VOID **>(&gHiiImage));
  return EFI_SUCCESS;
}

// Without a HOB list the lookup leaves gHobList null, and the constructor still reports success.
EFI_STATUS EFIAPI HobListConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ConfigTableLookup(&EFI_HOB_LIST_GUID, &gHobList);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeServicesConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ConfigTableLookup(&DXE_SERVICES_TABLE_GUID, &gDS);
  return EFI_SUCCESS;
}

// A linear search in which the first matching entry wins. It needs gST to be set.
EFI_STATUS ConfigTableLookup(const EFI_GUID *Guid, VOID **Table) {
  *Table = nullptr;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    const EFI_CONFIGURATION_TABLE &Entry = gST->ConfigurationTable[Index];
    if (GuidEqual(&Entry.VendorGuid, Guid)) {
      *Table = Entry.VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Success matters here: ImageUnloadHandler then goes on to the destructors.
EFI_STATUS EFIAPI UnloadNothing(EFI_HANDLE ImageHandle) {
  return EFI_SUCCESS;
}
