// The device-tree installation and the candidate order.
#include "drivers/tessaly/fdt_install.h"

#include "drivers/tessaly/file_loader.h"
#include "drivers/tessaly/text_to_device_path.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"
#include "uefi/config_tables.h"
#include "uefi/protocol/config_value.h"
#include "uefi/protocol/fdt_installer.h"

// Walks candidate path texts until one yields a device tree that can be published.
// InstallTreeFromKnownPaths takes the "Fdt" variable first and then the entries of the
// semicolon-separated default list, and hands each text to InstallTreeFromTextPath. That turns the
// text into a device path, loads the file into temporary pages and lets PublishTree copy it into
// pages of its own. The walk owns each path text it copies; the one that worked goes to the caller
// or is freed.
const CHAR16 *FdtDefaultPaths() {
  CONFIG_VALUE_PROTOCOL *ConfigValues = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&CONFIG_VALUE_PROTOCOL_GUID, nullptr,
                                    reinterpret_cast<VOID **>(&ConfigValues)))) {
    return nullptr;
  }
  return static_cast<const CHAR16 *>(ConfigValues->GetTokenPtr(FdtDefaultPathsToken));
}

// A runtime copy of the blob, published under the devicetree GUID.
static EFI_STATUS PublishTree(EFI_PHYSICAL_ADDRESS Blob, UINTN Size) {
  EFI_PHYSICAL_ADDRESS Copy = 0;
  UINTN Pages = PagesForSize(Size);
  EFI_STATUS Status = gBS->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, Pages, &Copy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Table = reinterpret_cast<VOID *>(static_cast<UINTN>(Copy));
  MemMove(Table, reinterpret_cast<const VOID *>(static_cast<UINTN>(Blob)), Size);
  Status = gBS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, Table);
  // Once installed, the table refers to this copy, so the pages are given back only when the
  // installation failed.
  if (EFI_ERROR(Status)) {
    (VOID) gBS->FreePages(Copy, Pages);
  }
  return Status;
}

EFI_STATUS InstallTreeFromTextPath(const CHAR16 *PathText) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_STATUS Status = TextToDevicePath(PathText, &Path);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_PHYSICAL_ADDRESS Blob = 0;
  UINTN Size = 0;
  Status = LoadDevicePathFile(Path, AllocateAnyPages, &Blob, &Size);
  if (!EFI_ERROR(Status)) {
    // PublishTree works on its own copy, so the loader's pages are freed whether or not publishing
    // succeeded.
    Status = PublishTree(Blob, Size);
    (VOID) gBS->FreePages(Blob, PagesForSize(Size));
  }
  PoolFree(Path);
  return Status;
}

// A pool copy of Length characters of Text, terminated.
static CHAR16 *CopyEntry(const CHAR16 *Text, UINTN Length) {
  CHAR16 *Copy = static_cast<CHAR16 *>(PoolAllocate((Length + 1) * sizeof(CHAR16)));
  if (Copy != nullptr) {
    MemMove(Copy, Text, Length * sizeof(CHAR16));
    Copy[Length] = 0;
  }
  return Copy;
}

EFI_STATUS FdtVariableRead(CHAR16 **Text) {
  *Text = nullptr;
  UINTN Size = 0;
  if (gRT->GetVariable(const_cast<CHAR16 *>(u"Fdt"), &FDT_PATH_VARIABLE_GUID, nullptr, &Size,
                       nullptr) != EFI_BUFFER_TOO_SMALL) {
    return EFI_NOT_FOUND;
  }
  // Whole characters, and one more for a terminator the value may lack, so
  // that nothing past the allocation is ever read as text.
  UINTN Room = ((Size + 1) / sizeof(CHAR16) + 1) * sizeof(CHAR16);
  auto *Read = static_cast<CHAR16 *>(PoolAllocateZero(Room));
  if (Read == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status =
      gRT->GetVariable(const_cast<CHAR16 *>(u"Fdt"), &FDT_PATH_VARIABLE_GUID, nullptr, &Size, Read);
  if (EFI_ERROR(Status)) {
    PoolFree(Read);
    return Status;
  }
  *Text = Read;
  return EFI_SUCCESS;
}

// The "Fdt" variable's path. EFI_NOT_FOUND sends the walk on to the defaults;
// a failing read or a lack of memory ends it.
static EFI_STATUS TryFdtVariable(CHAR16 **Installed, BOOLEAN *Stop) {
  CHAR16 *Text = nullptr;
  EFI_STATUS Status = FdtVariableRead(&Text);
  *Stop = EFI_ERROR(Status) && Status != EFI_NOT_FOUND;
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = InstallTreeFromTextPath(Text);
  if (EFI_ERROR(Status)) {
    PoolFree(Text);
    return Status;
  }
  *Installed = Text;
  return EFI_SUCCESS;
}

EFI_STATUS InstallTreeFromKnownPaths(CHAR16 **SuccessfulPath) {
  CHAR16 *Installed = nullptr;
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (FdtVariableAndCommandEnabled) {
    BOOLEAN Stop = FALSE;
    EFI_STATUS VariableStatus = TryFdtVariable(&Installed, &Stop);
    if (Stop) {
      return VariableStatus;
    }
  }
  if (Installed == nullptr) {
    const CHAR16 *Entry = FdtDefaultPaths();
    // For "A;B" the first pass copies one character, "A", and moves Entry to "B". A trailing
    // semicolon leaves Entry on the terminator, which ends the loop; an empty entry in the middle
    // is tried as an empty text.
    while (Entry != nullptr && *Entry != 0) {
      const CHAR16 *End = Entry;
      while (*End != 0 && *End != u';') {
        End++;
      }
      CHAR16 *Copy = CopyEntry(Entry, static_cast<UINTN>(End - Entry));
      if (Copy == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      Status = InstallTreeFromTextPath(Copy);
      if (!EFI_ERROR(Status)) {
        Installed = Copy;
        break;
      }
      PoolFree(Copy);
      // End stands on the list's terminator after the last entry, and stepping beyond it would
      // read outside the string.
      if (*End == 0) {
        break;
      }
      Entry = End + 1;
    }
  }
  if (Installed == nullptr) {
    return Status;
  }
  if (SuccessfulPath != nullptr) {
    *SuccessfulPath = Installed;
  } else {
    PoolFree(Installed);
  }
  return EFI_SUCCESS;
}
