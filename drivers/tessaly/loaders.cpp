// The loader table: reading the file behind a connected device path from a
// file system, a firmware volume, a memory range or a load-file device (the
// TFTP row lives in tftp_loader.cpp), and the loader's entry that picks the row.
#include "drivers/tessaly/device_path_nodes.h"
#include "drivers/tessaly/file_loader.h"
#include "drivers/tessaly/tftp_loader.h"
#include "support/image_frame.h"
#include "support/primitives.h"
#include "uefi/protocol/firmware_volume2.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/simple_file_system.h"

// A load-file device that keeps answering EFI_ALREADY_STARTED after its PXE
// base code was stopped is given up after this many attempts.
static constexpr UINTN MaxLoadFileAttempts = 4;

// Looks for the terminator only within the node's own length, then copies the name with its
// terminator. *Name is written only once a terminator was found, and it is null when the pool is
// exhausted.
EFI_STATUS FilePathNodeName(const EFI_DEVICE_PATH_PROTOCOL *Node, CHAR16 **Name) {
  if (!NodeIsFilePath(Node)) {
    return EFI_INVALID_PARAMETER;
  }
  // The node must be at least as long as its header, or the subtraction wraps. A 10-byte node with
  // its 4-byte header holds three characters; an odd byte at the end is ignored.
  UINTN Units = (NodeLength(Node) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16);
  const UINT8 *Text = reinterpret_cast<const UINT8 *>(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  for (UINTN Length = 0; Length < Units; Length++) {
    if (LoadLe16(Text + Length * sizeof(CHAR16)) == 0) {
      // Nodes are packed: the name may sit at an odd address.
      *Name = static_cast<CHAR16 *>(PoolAllocateCopy((Length + 1) * sizeof(CHAR16), Text));
      return *Name == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// Dividing first avoids the overflow that rounding up by addition would risk near the largest
// UINTN. 4096 bytes give one page, 4097 give two and 0 gives none.
UINTN PagesForSize(UINTN Size) {
  return Size / EFI_PAGE_SIZE + ((Size % EFI_PAGE_SIZE) != 0 ? 1 : 0);
}

EFI_STATUS AllocateFilePages(EFI_ALLOCATE_TYPE AllocationType, UINTN Size, BOOLEAN Fallback,
                             EFI_PHYSICAL_ADDRESS *Image) {
  // No pages hold an empty file, and no device tree is empty.
  if (Size == 0) {
    return EFI_END_OF_FILE;
  }
  EFI_PHYSICAL_ADDRESS Asked = *Image;
  EFI_STATUS Status =
      gBS->AllocatePages(AllocationType, EfiBootServicesCode, PagesForSize(Size), Image);
  if (Status == EFI_OUT_OF_RESOURCES && Fallback && AllocationType != AllocateAnyPages) {
    *Image = Asked;
    Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesCode, PagesForSize(Size), Image);
  }
  if (EFI_ERROR(Status)) {
    *Image = Asked;
  }
  return Status;
}

// The caller frees the pages of the size it is told, so a file that came in
// smaller than its buffer is moved into pages of its own size. A buffer at an
// address the caller chose gives back only its tail instead.
static EFI_STATUS FitPages(EFI_ALLOCATE_TYPE AllocationType, EFI_PHYSICAL_ADDRESS Asked,
                           UINTN BufferSize, UINTN Received, EFI_PHYSICAL_ADDRESS *Image) {
  UINTN Pages = PagesForSize(BufferSize);
  UINTN Needed = PagesForSize(Received);
  if (Needed == Pages) {
    return EFI_SUCCESS;
  }
  if (AllocationType == AllocateAddress && Received != 0) {
    return gBS->FreePages(*Image + Needed * EFI_PAGE_SIZE, Pages - Needed);
  }
  EFI_PHYSICAL_ADDRESS Fitted = Asked;
  EFI_STATUS Status = AllocateFilePages(AllocationType, Received, FALSE, &Fitted);
  if (!EFI_ERROR(Status)) {
    MemMove(reinterpret_cast<VOID *>(static_cast<UINTN>(Fitted)),
            reinterpret_cast<const VOID *>(static_cast<UINTN>(*Image)), Received);
  }
  (VOID) gBS->FreePages(*Image, Pages);
  *Image = Fitted;
  return Status;
}

EFI_STATUS FinishLoad(EFI_STATUS Status, EFI_ALLOCATE_TYPE AllocationType,
                      EFI_PHYSICAL_ADDRESS *Image, EFI_PHYSICAL_ADDRESS Asked, UINTN Size,
                      UINTN Loaded, UINTN *ImageSize) {
  // A source that claims more than its buffer held has not delivered the file.
  if (!EFI_ERROR(Status) && Loaded > Size) {
    Status = EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(Status)) {
    (VOID) gBS->FreePages(*Image, PagesForSize(Size));
    *Image = Asked;
    return Status;
  }
  Status = FitPages(AllocationType, Asked, Size, Loaded, Image);
  if (EFI_ERROR(Status)) {
    *Image = Asked;
    return Status;
  }
  if (ImageSize != nullptr) {
    *ImageSize = Loaded;
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Files of a simple file system
// ---------------------------------------------------------------------------

static BOOLEAN FileSystemIsSupported(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                     const EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  // The interface is only probed for here; FileSystemLoad opens it again for the actual read.
  VOID *Interface = nullptr;
  return Remaining != nullptr && NodeIsFilePath(Remaining) &&
         !EFI_ERROR(gBS->HandleProtocol(Handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Interface));
}

// The open file's size from its information record.
static EFI_STATUS FileSize(EFI_FILE_PROTOCOL *File, UINTN *Size) {
  // The information record ends in the file's name, so its length varies and has to be asked for
  // with an empty buffer first.
  UINTN InfoSize = 0;
  EFI_STATUS Status = File->GetInfo(File, &EFI_FILE_INFO_ID, &InfoSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    // Success without a buffer would leave no size to work with, so it is turned into an error as
    // well.
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  }
  EFI_FILE_INFO *Info = static_cast<EFI_FILE_INFO *>(PoolAllocate(InfoSize));
  if (Info == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = File->GetInfo(File, &EFI_FILE_INFO_ID, &InfoSize, Info);
  if (!EFI_ERROR(Status)) {
    *Size = static_cast<UINTN>(Info->FileSize);
  }
  PoolFree(Info);
  return Status;
}

static EFI_STATUS ReadOpenFile(EFI_FILE_PROTOCOL *File, EFI_ALLOCATE_TYPE AllocationType,
                               EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  UINTN Size = 0;
  EFI_STATUS Status = FileSize(File, &Size);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_PHYSICAL_ADDRESS Asked = *Image;
  Status = AllocateFilePages(AllocationType, Size, TRUE, Image);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Read = Size;
  Status = File->Read(File, &Read, reinterpret_cast<VOID *>(static_cast<UINTN>(*Image)));
  if (!EFI_ERROR(Status) && Read != Size) {
    Status = EFI_DEVICE_ERROR;  // the file shrank under the read
  }
  return FinishLoad(Status, AllocationType, Image, Asked, Size, Size, ImageSize);
}

// Each resource is released at the nesting level that acquired it, so a failure at any depth
// closes the file, the volume root and the protocol in reverse order and keeps the first failing
// status.
static EFI_STATUS FileSystemLoad(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                 const EFI_DEVICE_PATH_PROTOCOL *Remaining,
                                 EFI_ALLOCATE_TYPE AllocationType, EFI_PHYSICAL_ADDRESS *Image,
                                 UINTN *ImageSize) {
  CHAR16 *Name = nullptr;
  EFI_STATUS Status = FilePathNodeName(Remaining, &Name);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  // The CloseProtocol below must name the same agent and controller handles as this open, or the
  // open record would stay on the handle.
  Status = gBS->OpenProtocol(Handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                             reinterpret_cast<VOID **>(&FileSystem), gImageHandle, Handle,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(Status)) {
    EFI_FILE_PROTOCOL *Root = nullptr;
    Status = FileSystem->OpenVolume(FileSystem, &Root);
    if (!EFI_ERROR(Status)) {
      EFI_FILE_PROTOCOL *File = nullptr;
      Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
      if (!EFI_ERROR(Status)) {
        Status = ReadOpenFile(File, AllocationType, Image, ImageSize);
        (VOID) File->Close(File);
      }
      (VOID) Root->Close(Root);
    }
    (VOID) gBS->CloseProtocol(Handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, gImageHandle, Handle);
  }
  PoolFree(Name);
  return Status;
}

// ---------------------------------------------------------------------------
// Files of a firmware volume
// ---------------------------------------------------------------------------

static BOOLEAN FirmwareVolumeIsSupported(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                         EFI_HANDLE Handle,
                                         const EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  // Judges the node alone, not the handle. A handle without the firmware volume protocol is still
  // accepted here and fails in FirmwareVolumeLoad. The length check in NodeAs is what permits the
  // plain cast there.
  return Remaining != nullptr &&
         NodeAs<MEDIA_FW_VOL_FILEPATH_DEVICE_PATH>(Remaining, MEDIA_DEVICE_PATH,
                                                   MEDIA_PIWG_FW_FILE_DP) != nullptr;
}

static EFI_STATUS FirmwareVolumeLoad(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                     const EFI_DEVICE_PATH_PROTOCOL *Remaining,
                                     EFI_ALLOCATE_TYPE AllocationType, EFI_PHYSICAL_ADDRESS *Image,
                                     UINTN *ImageSize) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Handle, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID,
                                          reinterpret_cast<VOID **>(&Volume));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_GUID Name;
  GuidCopy(&Name,
           &reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *>(Remaining)->FvFileName);
  EFI_PHYSICAL_ADDRESS Asked = *Image;

  VOID *Section = nullptr;
  UINTN Size = 0;
  UINT32 Authentication = 0;
  Status =
      Volume->ReadSection(Volume, &Name, EFI_SECTION_PE32, 0, &Section, &Size, &Authentication);
  if (!EFI_ERROR(Status)) {
    // The volume's section buffer goes back on every path.
    Status = AllocateFilePages(AllocationType, Size, TRUE, Image);
    if (!EFI_ERROR(Status)) {
      MemMove(reinterpret_cast<VOID *>(static_cast<UINTN>(*Image)), Section, Size);
      if (ImageSize != nullptr) {
        *ImageSize = Size;
      }
    }
    PoolFree(Section);
    return Status;
  }

  // No PE32 section: the whole file.
  EFI_FV_FILETYPE Type = 0;
  EFI_FV_FILE_ATTRIBUTES Attributes = 0;
  Size = 0;
  Status = Volume->ReadFile(Volume, &Name, nullptr, &Size, &Type, &Attributes, &Authentication);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = AllocateFilePages(AllocationType, Size, TRUE, Image);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Pages = reinterpret_cast<VOID *>(static_cast<UINTN>(*Image));
  UINTN Read = Size;
  Status = Volume->ReadFile(Volume, &Name, &Pages, &Read, &Type, &Attributes, &Authentication);
  if (Status == EFI_WARN_BUFFER_TOO_SMALL) {
    Status = EFI_BUFFER_TOO_SMALL;  // the file grew between the two calls
  }
  return FinishLoad(Status, AllocationType, Image, Asked, Size, Size, ImageSize);
}

// ---------------------------------------------------------------------------
// Memory ranges
// ---------------------------------------------------------------------------

static const MEMMAP_DEVICE_PATH *MemoryRangeNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                 const EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  // The unconnected rest of the path has precedence; the start of the full path is used when the
  // rest is missing, is of another kind or is too short.
  const MEMMAP_DEVICE_PATH *Node = nullptr;
  if (Remaining != nullptr) {
    Node = NodeAs<MEMMAP_DEVICE_PATH>(Remaining, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP);
  }
  if (Node == nullptr) {
    Node = NodeAs<MEMMAP_DEVICE_PATH>(DevicePath, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP);
  }
  return Node;
}

// Checks type and sub-type but not the length. A node that is too short therefore still selects
// this row, and MemoryRangeLoad refuses it instead of a later row being asked.
static BOOLEAN MemoryRangeIsSupported(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                      const EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  return NodeIsMemoryMapped(DevicePath) || (Remaining != nullptr && NodeIsMemoryMapped(Remaining));
}

static EFI_STATUS MemoryRangeLoad(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                  const EFI_DEVICE_PATH_PROTOCOL *Remaining,
                                  EFI_ALLOCATE_TYPE AllocationType, EFI_PHYSICAL_ADDRESS *Image,
                                  UINTN *ImageSize) {
  const MEMMAP_DEVICE_PATH *Node = MemoryRangeNode(DevicePath, Remaining);
  if (Node == nullptr) {
    return EFI_INVALID_PARAMETER;  // a memory-mapped node too short for its addresses
  }
  // The addresses are read bytewise because the packed node may not be aligned for 64-bit access.
  UINT64 Start = LoadLe64(&Node->StartingAddress);
  UINT64 End = LoadLe64(&Node->EndingAddress);
  // An end below the start would wrap the size round to a huge copy.
  if (End <= Start) {
    return EFI_INVALID_PARAMETER;
  }
  // The end address itself is not counted: 0x1000 to 0x3000 gives 0x2000 bytes, which is two
  // pages.
  UINTN Size = static_cast<UINTN>(End - Start);
  EFI_STATUS Status = AllocateFilePages(AllocationType, Size, TRUE, Image);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Nothing after the allocation can report a failure, so FinishLoad's cleanup is not needed here.
  MemMove(reinterpret_cast<VOID *>(static_cast<UINTN>(*Image)),
          reinterpret_cast<const VOID *>(static_cast<UINTN>(Start)), Size);
  if (ImageSize != nullptr) {
    *ImageSize = Size;
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Load-file devices (PXE)
// ---------------------------------------------------------------------------

static BOOLEAN LoadFileIsSupported(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                   const EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  // An end node as the rest means that the connection used up the whole path, leaving no file
  // name; the device itself has to supply the file. The PXE base code protocol on the handle is
  // the sign of such a device.
  VOID *Interface = nullptr;
  return Remaining != nullptr && NodeIsEnd(Remaining) &&
         !EFI_ERROR(gBS->HandleProtocol(Handle, &EFI_PXE_BASE_CODE_PROTOCOL_GUID, &Interface));
}

static EFI_STATUS LoadFileOnce(EFI_LOAD_FILE_PROTOCOL *LoadFile,
                               const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                               EFI_ALLOCATE_TYPE AllocationType, EFI_PHYSICAL_ADDRESS *Image,
                               UINTN *ImageSize) {
  EFI_DEVICE_PATH_PROTOCOL *Path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath);
  UINTN Size = 0;
  EFI_STATUS Status = LoadFile->LoadFile(LoadFile, Path, TRUE, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    // Nothing can have been loaded without a buffer: a service that says it was
    // hands over no file.
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  }
  EFI_PHYSICAL_ADDRESS Asked = *Image;
  Status = AllocateFilePages(AllocationType, Size, FALSE, Image);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The file may come in shorter than announced.
  UINTN Loaded = Size;
  Status = LoadFile->LoadFile(LoadFile, Path, TRUE, &Loaded,
                              reinterpret_cast<VOID *>(static_cast<UINTN>(*Image)));
  return FinishLoad(Status, AllocationType, Image, Asked, Size, Loaded, ImageSize);
}

static EFI_STATUS LoadFileLoad(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                               const EFI_DEVICE_PATH_PROTOCOL *Remaining,
                               EFI_ALLOCATE_TYPE AllocationType, EFI_PHYSICAL_ADDRESS *Image,
                               UINTN *ImageSize) {
  EFI_STATUS Status = EFI_ALREADY_STARTED;
  for (UINTN Attempt = 0; Attempt < MaxLoadFileAttempts && Status == EFI_ALREADY_STARTED;
       Attempt++) {
    EFI_LOAD_FILE_PROTOCOL *LoadFile = nullptr;
    Status = gBS->HandleProtocol(Handle, &EFI_LOAD_FILE_PROTOCOL_GUID,
                                 reinterpret_cast<VOID **>(&LoadFile));
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = LoadFileOnce(LoadFile, DevicePath, AllocationType, Image, ImageSize);
    if (Status == EFI_ALREADY_STARTED) {
      // Someone left this controller's PXE base code running (another card's
      // is none of this load's business); stop it and ask again.
      EFI_PXE_BASE_CODE_PROTOCOL *Pxe = nullptr;
      if (!EFI_ERROR(gBS->HandleProtocol(Handle, &EFI_PXE_BASE_CODE_PROTOCOL_GUID,
                                         reinterpret_cast<VOID **>(&Pxe)))) {
        (VOID) Pxe->Stop(Pxe);
      }
    }
  }
  return Status;
}

// ---------------------------------------------------------------------------
// The table and the entry
// ---------------------------------------------------------------------------

constinit const FILE_LOADER_ENTRY gFileLoaders[] = {
    {FileSystemIsSupported, FileSystemLoad},
    {FirmwareVolumeIsSupported, FirmwareVolumeLoad},
    {MemoryRangeIsSupported, MemoryRangeLoad},
    {LoadFileIsSupported, LoadFileLoad},
    {TftpLoaderIsSupported, TftpLoaderLoad},  // TftpLoader, in tftp_loader.cpp
    {nullptr, nullptr},
};

// Connects the path first, because the rows judge the handle and the remaining path that the
// connection yields. Image is required, and malformed paths are refused before any controller is
// connected.
EFI_STATUS LoadDevicePathFile(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                              EFI_ALLOCATE_TYPE AllocationType, EFI_PHYSICAL_ADDRESS *Image,
                              UINTN *ImageSize) {
  if (DevicePath == nullptr || Image == nullptr || !DevicePathIsValid(DevicePath, 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // The cast only satisfies the parameter type of ConnectDevicePathChain, which may point Path at
  // an expanded copy. DevicePath keeps the original pointer for the comparison at the end.
  EFI_DEVICE_PATH_PROTOCOL *Path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath);
  EFI_HANDLE Handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_STATUS Status = ConnectDevicePathChain(&Path, &Handle, &Remaining);
  if (!EFI_ERROR(Status)) {
    // This status stands if no row accepts the path.
    Status = EFI_UNSUPPORTED;
    for (const FILE_LOADER_ENTRY *Row = gFileLoaders; Row->IsSupported != nullptr; Row++) {
      // The first row that accepts the path decides the result. If its load fails, later rows are
      // not tried, so the order of the table matters.
      if (Row->IsSupported(Path, Handle, Remaining)) {
        Status = Row->Load(Path, Handle, Remaining, AllocationType, Image, ImageSize);
        break;
      }
    }
  }
  // An expanded path is the connection's own.
  if (Path != DevicePath) {
    // This has to wait until the row has finished, since Path was passed to it and Remaining is a
    // part of the connected path.
    PoolFree(Path);
  }
  return Status;
}
