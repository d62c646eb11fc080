// The device-path file loader: connects the controllers along a device path
// (expanding short-form USB and hard-drive paths), then reads the file the
// path names into new pages through the first loader row that accepts it.
#pragma once

#include "uefi/uefi.h"

// Reads the file behind DevicePath into pages of type EfiBootServicesCode
// allocated with AllocationType at *Image; *ImageSize gets the file's size.
// The caller owns the pages on success; on failure nothing stays allocated and
// *Image is as it was. DevicePath is not changed. EFI_INVALID_PARAMETER for a
// path that is not a well-formed node chain, EFI_UNSUPPORTED when no loader row
// accepts the connected path, else the failing step's status.
[[nodiscard]] EFI_STATUS LoadDevicePathFile(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                            EFI_ALLOCATE_TYPE AllocationType,
                                            EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);

// Connects the controllers along *DevicePath. *Handle gets the controller found
// last and *RemainingDevicePath (when given) the part of the path beyond it.
// *DevicePath may be replaced by an expanded full path, a new pool path that
// the caller frees when it differs from the one passed in.
[[nodiscard]] EFI_STATUS ConnectDevicePathChain(EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                EFI_HANDLE *Handle,
                                                EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath);

// Connects every controller recursively and runs the dispatcher, as long as the
// dispatcher starts new drivers. Always EFI_SUCCESS.
EFI_STATUS ConnectEveryController();

// One row of the loader table.
struct FILE_LOADER_ENTRY {
  BOOLEAN(*IsSupported)
  (const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
   const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
  EFI_STATUS(*Load)
  (const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
   const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE AllocationType,
   EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);
};

// The rows in the order they are asked, ended by a row of two nulls.
extern const FILE_LOADER_ENTRY gFileLoaders[];

// Pages for a file of Size bytes at *Image, of type EfiBootServicesCode. When
// the caller's type fails for lack of memory and Fallback is TRUE, any pages
// are taken instead. EFI_END_OF_FILE for an empty file, which no pages hold.
[[nodiscard]] EFI_STATUS AllocateFilePages(EFI_ALLOCATE_TYPE AllocationType, UINTN Size,
                                           BOOLEAN Fallback, EFI_PHYSICAL_ADDRESS *Image);
// The end of a read (whose status is Status) into pages allocated at *Image
// for Size bytes that delivered Loaded: a failed one, or one that claims more
// than Size, gives the pages back and leaves *Image as Asked; a good one keeps
// pages of the delivered size (the caller frees by the size it is told, in
// *ImageSize) and an empty one ends as EFI_END_OF_FILE.
[[nodiscard]] EFI_STATUS FinishLoad(EFI_STATUS Status, EFI_ALLOCATE_TYPE AllocationType,
                                    EFI_PHYSICAL_ADDRESS *Image, EFI_PHYSICAL_ADDRESS Asked,
                                    UINTN Size, UINTN Loaded, UINTN *ImageSize);
// Whole 4 KiB pages for Size bytes.
UINTN PagesForSize(UINTN Size);
