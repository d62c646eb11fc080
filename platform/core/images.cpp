// Loaded images: host images (lib<name>.so exporting ImageEntryPoint) loaded with dlopen,
// started, exited and unloaded as the firmware does with PE images.
//
// LoadImage accepts either a SourceBuffer holding an ELF shared object (it is loaded
// from an in-memory file) or a device path whose file-path nodes name a host .so by its
// absolute path (a platform layer may install a resolver for other paths).
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/core/core.h"

namespace platform {

namespace {

// Carries one lookup through dl_iterate_phdr: Base and Name say which object is wanted, and
// FindRange fills Low, High and Found.
struct RANGE_QUERY {
  uintptr_t Base;
  const char *Name;
  uintptr_t Low, High;
  bool Found;
};

// Returning 0 lets dl_iterate_phdr go on to the next object; returning 1 stops it once the wanted
// object has been measured.
int FindRange(struct dl_phdr_info *Info, size_t, void *Data) {
  auto *Query = static_cast<RANGE_QUERY *>(Data);
  if (Info->dlpi_addr != Query->Base || Info->dlpi_name == nullptr ||
      std::strcmp(Info->dlpi_name, Query->Name) != 0) {
    return 0;
  }
  // Starts as an inverted range that the segments widen. With a load address of 0x7000 and
  // segments at 0x0 (size 0x1000) and 0x3000 (size 0x500), the result is 0x7000 to 0xA500, gaps
  // included.
  uintptr_t Low = UINTPTR_MAX, High = 0;
  for (int I = 0; I < Info->dlpi_phnum; ++I) {
    const auto &Segment = Info->dlpi_phdr[I];
    if (Segment.p_type == PT_LOAD) {
      Low = std::min<uintptr_t>(Low, Info->dlpi_addr + Segment.p_vaddr);
      High = std::max<uintptr_t>(High, Info->dlpi_addr + Segment.p_vaddr + Segment.p_memsz);
    }
  }
  Query->Low = Low;
  Query->High = High;
  // An object without a PT_LOAD segment keeps the inverted range and so counts as not found.
  Query->Found = High > Low;
  return 1;
}

// Turns a host path into a short name: "/opt/libdisk.so" gives "disk". Without a slash,
// find_last_of returns npos, npos + 1 wraps to 0, and the whole string is used.
std::string ImageName(const std::string &Path) {
  std::string Name = Path.substr(Path.find_last_of('/') + 1);
  if (Name.rfind("lib", 0) == 0) {
    Name = Name.substr(3);
  }
  // The size test keeps a name that is just ".so" from becoming empty, so "lib.so" ends up as
  // ".so".
  if (Name.size() > 3 && Name.compare(Name.size() - 3, 3, ".so") == 0) {
    Name.resize(Name.size() - 3);
  }
  return Name;
}

// An in-memory copy of an object, so that it loads as its own instance even when the same
// file is already loaded (dlopen would hand back the loaded one, globals and all).
int MemoryFileOf(const void *Bytes, size_t Size, const std::string &Name) {
  int Fd = memfd_create(Name.c_str(), MFD_CLOEXEC);
  if (Fd < 0) {
    return -1;
  }
  const char *At = static_cast<const char *>(Bytes);
  // write may take fewer bytes than offered, so the loop moves on by what was really written. A
  // result of zero or less gives up and closes the descriptor.
  while (Size > 0) {
    ssize_t Wrote = write(Fd, At, Size);
    if (Wrote <= 0) {
      close(Fd);
      return -1;
    }
    At += Wrote;
    Size -= static_cast<size_t>(Wrote);
  }
  // The caller owns the descriptor and has to close it, but not before dlopen has opened the file
  // through it.
  return Fd;
}

bool IsElf(const void *Bytes, size_t Size) {
  // The size is tested first so that a shorter buffer is not read. The literal is in two pieces
  // because the E would otherwise be taken as another hex digit of the \x escape.
  return Size >= 4 && std::memcmp(Bytes,
                                  "\x7F"
                                  "ELF",
                                  4) == 0;
}

// The default resolver: the file-path nodes of the path, joined, as an absolute host path.
std::optional<std::string> FilePathOf(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::u16string Joined;
  // A node is at least its 4-byte header. Stopping at a smaller length also keeps a zero-length
  // node from holding the walk in place for ever.
  for (const auto *Node = Path; !IsEndNode(Node) && NodeLength(Node) >= 4; Node = NextNode(Node)) {
    if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_FILEPATH_DP) {
      continue;
    }
    // The text is what follows the 4-byte header, in 16-bit units: a node of length 14 holds (14 -
    // 4) / 2 = 5 of them.
    UINTN Units = (NodeLength(Node) - 4) / sizeof(CHAR16);
    std::u16string Part(Units, u'\0');
    // Copied bytewise because device path nodes may lie at odd addresses, where reading CHAR16
    // directly would be misaligned.
    std::memcpy(Part.data(), reinterpret_cast<const UINT8 *>(Node) + 4, Units * sizeof(CHAR16));
    // Cuts the part at its first NUL, so terminators and padding do not end up in the middle of
    // the joined path. Text without a NUL keeps its full length.
    Part.resize(std::u16string(Part.c_str()).size());
    // A slash goes in only when neither side brings one: "/opt" and "a.so" become "/opt/a.so",
    // while "/opt/" and "a.so" are simply joined.
    if (!Joined.empty() && Joined.back() != u'/' && Joined.back() != u'\\' && !Part.empty() &&
        Part.front() != u'/' && Part.front() != u'\\') {
      Joined += u'/';
    }
    Joined += Part;
  }
  std::string Text = Utf8(Joined);
  for (char &Ch : Text) {
    if (Ch == '\\') {
      Ch = '/';
    }
  }
  // A relative path is turned down rather than resolved against the working directory; LoadImage
  // reports it as EFI_NOT_FOUND.
  if (Text.empty() || Text.front() != '/') {
    return std::nullopt;
  }
  return Text;
}

}  // namespace

// Finds live images only. RemoveImage marks an entry as Unloaded but leaves it in Images, so the
// flag has to be tested along with the handle.
IMAGE_ENTRY *Core::FindImage(EFI_HANDLE Handle) {
  if (Handle == nullptr) {
    return nullptr;
  }
  for (auto &Image : Images) {
    if (Image->Record.Handle == Handle && !Image->Record.Unloaded) {
      return Image.get();
    }
  }
  return nullptr;
}

// The const_cast is sound because the other overload only reads the list.
const IMAGE_ENTRY *Core::FindImage(EFI_HANDLE Handle) const {
  return const_cast<Core *>(this)->FindImage(Handle);
}

// Maps a code or data address to the image whose mapping holds it, or null. The range is half
// open: Low belongs to the image, High does not.
EFI_HANDLE Core::ImageContaining(const void *Address) const {
  uintptr_t Value = reinterpret_cast<uintptr_t>(Address);
  auto Contains = [Value](const IMAGE_ENTRY &Image) {
    return !Image.Record.Unloaded && Image.Library != nullptr && Value >= Image.Low &&
           Value < Image.High;
  };
  // Calls come in runs from one image: the last one found is looked at first (the ranges
  // of live images do not overlap, so the answer is the same).
  if (LastContaining < Images.size() && Contains(*Images[LastContaining])) {
    return Images[LastContaining]->Record.Handle;
  }
  for (size_t Index = 0; Index < Images.size(); Index++) {
    if (Contains(*Images[Index])) {
      // Remembered for the next call. The index may go stale when an image is unloaded, which is
      // why the quick check above tests the bounds and the range again.
      LastContaining = Index;
      return Images[Index]->Record.Handle;
    }
  }
  return nullptr;
}

// Gives the platform itself an image handle, with no library or entry point behind it. It has to
// exist before LoadHostImage is used without a parent, since LoadImageFile insists on a parent
// that FindImage knows.
void Core::CreatePlatformImage() {
  auto Image = std::make_unique<IMAGE_ENTRY>();
  Image->Record.Name = "platform";
  Image->Record.Started = true;
  Image->FilePath = FilePathNode(u"platform");
  Image->Loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Image->Loaded.SystemTable = &St;
  // Points into the entry's own vector, so FilePath must not be resized from here on. Moving the
  // unique_ptr into Images does not move the entry itself.
  Image->Loaded.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Image->FilePath.data());
  Image->Loaded.ImageCodeType = EfiBootServicesCode;
  Image->Loaded.ImageDataType = EfiBootServicesData;
  EFI_HANDLE Handle = nullptr;
  (void)InstallProtocol(&Handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Image->Loaded, nullptr);
  Image->Record.Handle = Handle;
  PlatformImage = Handle;
  Images.push_back(std::move(Image));
}

EFI_STATUS Core::LoadImageFile(const std::string &Path, const std::string &Name, EFI_HANDLE Parent,
                               EFI_HANDLE Device, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                               EFI_HANDLE *Handle) {
  // Cleared first, so that a text found after this call belongs to this load.
  LastLoadError.clear();
  if (Handle == nullptr || FindImage(Parent) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::string OpenPath = Path;
  int MemoryFile = -1;
  // A second load of a file already loaded must still get its own globals.
  if (Path.rfind("/proc/self/fd/", 0) != 0) {
    // RTLD_NOLOAD loads nothing: it yields a handle only if the file is already loaded. That
    // handle still counts as a reference, hence the dlclose.
    void *Loaded = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (Loaded != nullptr) {
      dlclose(Loaded);
      std::ifstream In(Path, std::ios::binary);
      std::vector<char> Bytes((std::istreambuf_iterator<char>(In)),
                              std::istreambuf_iterator<char>());
      MemoryFile = MemoryFileOf(Bytes.data(), Bytes.size(), Name);
      if (MemoryFile < 0) {
        LastLoadError = "could not copy " + Path + " for a second instance";
        return EFI_LOAD_ERROR;
      }
      OpenPath = "/proc/self/fd/" + std::to_string(MemoryFile);
    }
  }
  void *Library = dlopen(OpenPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The mapping does not depend on the descriptor, so it can be closed whether or not dlopen
  // succeeded.
  if (MemoryFile >= 0) {
    close(MemoryFile);
  }
  if (Library == nullptr) {
    const char *Why = dlerror();
    LastLoadError = Why != nullptr ? Why : ("cannot load " + Path);
    return EFI_LOAD_ERROR;
  }
  auto Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(Library, "ImageEntryPoint"));
  struct link_map *Map = nullptr;
  RANGE_QUERY Query{0, nullptr, 0, 0, false};
  // The link map supplies the load address and name under which dl_iterate_phdr lists the same
  // object; FindRange needs both to pick it out.
  if (Entry != nullptr && dlinfo(Library, RTLD_DI_LINKMAP, &Map) == 0 && Map != nullptr) {
    Query.Base = Map->l_addr;
    Query.Name = Map->l_name;
    dl_iterate_phdr(FindRange, &Query);
  }
  // An image is no use without its range: ImageContaining and the checks in RemoveImage both rest
  // on Low and High.
  if (Entry == nullptr || !Query.Found) {
    LastLoadError =
        Path + (Entry == nullptr ? ": no ImageEntryPoint" : ": cannot find its mapping");
    dlclose(Library);
    return EFI_LOAD_ERROR;
  }

  // Allocated on its own because the installed protocols point at Loaded and LoadedImagePath
  // inside the entry, and those addresses must survive growth of Images.
  auto Image = std::make_unique<IMAGE_ENTRY>();
  Image->Record.Path = Path;
  Image->Record.Name = Name;
  Image->Record.Base = reinterpret_cast<const void *>(Query.Low);
  Image->Record.Size = Query.High - Query.Low;
  Image->Library = Library;
  Image->Entry = Entry;
  Image->Low = Query.Low;
  Image->High = Query.High;
  // The caller's path is copied, so it need only live until this call returns. Without one, a
  // file-path node is built from the host path.
  if (FilePath != nullptr) {
    const auto *Bytes = reinterpret_cast<const UINT8 *>(FilePath);
    Image->FilePath.assign(Bytes, Bytes + DevicePathSize(FilePath));
  } else {
    Image->FilePath = FilePathNode(Utf16(Path));
  }
  // The loaded-image device path is the device's own path followed by the file's.
  if (PROTOCOL_ENTRY *DevicePath =
          Device != nullptr ? FindProtocol(Device, EFI_DEVICE_PATH_PROTOCOL_GUID) : nullptr;
      DevicePath != nullptr && DevicePath->Interface != nullptr) {
    const auto *Bytes = static_cast<const UINT8 *>(DevicePath->Interface);
    Image->LoadedImagePath.assign(
        Bytes,
        Bytes + InstanceSize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath->Interface)));
  }
  // With no device, or a device without a path, this leaves just the file's part.
  Image->LoadedImagePath.insert(Image->LoadedImagePath.end(), Image->FilePath.begin(),
                                Image->FilePath.end());

  EFI_LOADED_IMAGE_PROTOCOL &Loaded = Image->Loaded;
  Loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Loaded.ParentHandle = Parent;
  Loaded.SystemTable = &St;
  Loaded.DeviceHandle = Device;
  Loaded.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Image->FilePath.data());
  Loaded.ImageBase = const_cast<void *>(Image->Record.Base);
  Loaded.ImageSize = Image->Record.Size;
  Loaded.ImageCodeType = EfiBootServicesCode;
  Loaded.ImageDataType = EfiBootServicesData;
  // Left for the image to fill in while it runs. As long as it is null, UnloadImage refuses an
  // image that started successfully.
  Loaded.Unload = nullptr;

  // A null handle asks the first InstallProtocol for a new handle; the second call then adds to
  // that same handle.
  EFI_HANDLE New = nullptr;
  EFI_STATUS Status =
      InstallProtocol(&New, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Image->Loaded, nullptr);
  if (!EFI_ERROR(Status)) {
    Status = InstallProtocol(&New, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID,
                             Image->LoadedImagePath.data(), nullptr);
  }
  if (EFI_ERROR(Status)) {
    // The entry is destroyed on return, so a handle left with the first protocol on it would point
    // at freed memory.
    if (New != nullptr) {
      Handles.erase(reinterpret_cast<uintptr_t>(New));
    }
    dlclose(Library);
    return Status;
  }
  Image->Record.Handle = New;
  // From here on FindImage knows the handle; until this point every failure path has to close the
  // library itself.
  Images.push_back(std::move(Image));
  *Handle = New;
  return EFI_SUCCESS;
}

EFI_STATUS Core::LoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path,
                           void *Source, UINTN SourceSize, EFI_HANDLE *Handle) {
  if (Handle == nullptr || FindImage(Parent) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE Device = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *FilePath = Path;
  if (Path != nullptr) {
    // On success LocateDevicePath moves Remaining past the part that matched a device, leaving the
    // file's nodes. On failure the whole path stands as the file path.
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
    if (!EFI_ERROR(LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &Remaining, &Device))) {
      FilePath = Remaining;
    }
  }
  if (Source != nullptr) {
    if (!IsElf(Source, SourceSize)) {
      LastLoadError = "the buffer does not hold a host image";
      return EFI_UNSUPPORTED;
    }
    // The count includes the platform image and unloaded ones, so with only the platform image
    // present the first unnamed buffer becomes "image1".
    std::string Name = "image" + std::to_string(Images.size());
    if (Path != nullptr) {
      // The path serves only to name the image here; the code comes from the buffer, and the file
      // need not exist.
      if (auto File = FilePathOf(Path)) {
        Name = ImageName(*File);
      }
    }
    int Fd = MemoryFileOf(Source, SourceSize, Name);
    if (Fd < 0) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::string OpenPath = "/proc/self/fd/" + std::to_string(Fd);
    // Declared outside the branch because FilePath may point into it until LoadImageFile has
    // copied the bytes.
    std::vector<UINT8> Node;
    if (FilePath == nullptr) {
      Node = FilePathNode(Utf16(Name));
      FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node.data());
    }
    EFI_STATUS Status = LoadImageFile(OpenPath, Name, Parent, Device, FilePath, Handle);
    // Must wait until LoadImageFile has returned, as that opens the image by the number of this
    // descriptor.
    close(Fd);
    return Status;
  }
  if (Path == nullptr) {
    return EFI_NOT_FOUND;
  }
  // An installed resolver replaces the default entirely: if it finds nothing, FilePathOf is not
  // tried.
  std::optional<std::string> File = Resolver ? Resolver(Path) : FilePathOf(Path);
  if (!File) {
    LastLoadError = "no host file for the device path";
    return EFI_NOT_FOUND;
  }
  // Tested ahead of dlopen so that an unreadable file gives EFI_NOT_FOUND and not EFI_LOAD_ERROR.
  if (access(File->c_str(), R_OK) != 0) {
    LastLoadError = *File + ": not found";
    return EFI_NOT_FOUND;
  }
  return LoadImageFile(*File, ImageName(*File), Parent, Device, FilePath, Handle);
}

// Keeps its locals trivial: Exit() longjmps back into it over the image's frames.
EFI_STATUS Core::RunEntry(IMAGE_ENTRY &Image) {
  // The jump buffer lives in this frame, so ExitJump is good only while this call is active and is
  // cleared before returning.
  std::jmp_buf Jump;
  // Both depths are taken before the pushes and not changed after setjmp, so they still hold their
  // values after a longjmp.
  const size_t ImageDepth = ImageStack.size();
  const size_t StartDepth = StartStack.size();
  const int Depth = ServiceDepth;
  Image.ExitJump = &Jump;
  Image.ExitDepth = ServiceDepth;
  Image.Running = true;
  ImageStack.push_back(Image.Record.Handle);
  StartStack.push_back(&Image);
  volatile EFI_STATUS Status = EFI_SUCCESS;
  // setjmp returns 0 the first time and the entry point runs. If the image calls Exit, control
  // comes back here with 1 and the status is the one PrepareExit stored.
  if (setjmp(Jump) == 0) {
    Status = Image.Entry(Image.Record.Handle, &St);
  } else {
    Status = Image.ExitStatus;
    ServiceDepth = Depth;
  }
  // Cut back to the saved depth rather than popped once, since a jump skips the pops of the frames
  // it leaves. If the depth was 1 on entry, it is 1 again whatever lay above.
  ImageStack.resize(ImageDepth);
  StartStack.resize(StartDepth);
  Image.Running = false;
  Image.ExitJump = nullptr;
  return Status;
}

EFI_STATUS Core::StartImage(EFI_HANDLE Handle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  IMAGE_ENTRY *Image = FindImage(Handle);
  if (Image == nullptr || Handle == PlatformImage || Image->Record.Started) {
    return EFI_INVALID_PARAMETER;
  }
  // Set before the entry runs, so a nested StartImage on the same handle is refused. Nothing here
  // resets it, so an image starts at most once.
  Image->Record.Started = true;
  Image->ExitData = nullptr;
  Image->ExitDataSize = 0;
  EFI_STATUS Status = RunEntry(*Image);
  // Looked up afresh because image code ran in between, and the old pointer says nothing about
  // whether the image is still live.
  Image = FindImage(Handle);
  if (Image == nullptr) {
    return Status;  // the image took itself away
  }
  // UnloadImage reads this later to tell a driver that is in service from one whose entry failed.
  Image->Record.EntryStatus = Status;
  if (ExitDataSize != nullptr) {
    *ExitDataSize = 0;
  }
  if (ExitData != nullptr) {
    *ExitData = nullptr;
  }
  if (Image->ExitData != nullptr) {
    // ExitDataSize is in bytes. A size of 10 gives at most 5 units, and the recorded text ends
    // earlier at the first zero unit.
    UINTN Units = Image->ExitDataSize / sizeof(CHAR16);
    UINTN Length = 0;
    while (Length < Units && Image->ExitData[Length] != 0) {
      ++Length;
    }
    Image->Record.ExitData.assign(Image->ExitData, Length);
    // Ownership passes to the caller only if it can receive both size and pointer; otherwise the
    // buffer is freed here, after its text has been recorded.
    if (ExitDataSize != nullptr && ExitData != nullptr) {
      *ExitDataSize = Image->ExitDataSize;
      *ExitData = Image->ExitData;  // the caller's to free
    } else {
      (void)FreePool(Image->ExitData);
    }
    Image->ExitData = nullptr;
  }
  return Status;
}

// Decides whether Exit may jump. It returns the jump buffer, or null with *Status set for Exit to
// return. The jump is left to the caller so that the locals here are destroyed normally.
std::jmp_buf *Core::PrepareExit(EFI_HANDLE Handle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                CHAR16 *ExitData, EFI_STATUS *Status) {
  IMAGE_ENTRY *Image = FindImage(Handle);
  if (Image == nullptr || Handle == PlatformImage) {
    *Status = EFI_INVALID_PARAMETER;
    return nullptr;
  }
  if (!Image->Record.Started) {
    RemoveImage(*Image);  // an image that never ran just goes away
    *Status = EFI_SUCCESS;
    return nullptr;
  }
  // Only the innermost started image may exit. If A has started B, an Exit for A while B runs is
  // refused, as the jump would cut through B's frames and leave B marked as running.
  if (!Image->Running || StartStack.empty() || StartStack.back() != Image) {
    *Status = EFI_INVALID_PARAMETER;  // not the image that is executing
    return nullptr;
  }
  // A different depth means a service call lies between the image's entry and this Exit, and
  // jumping would abandon it halfway.
  if (ServiceDepth != Image->ExitDepth) {
    Fault(Image->Record.Name + " called Exit from inside a platform service call");
    *Status = EFI_INVALID_PARAMETER;
    return nullptr;
  }
  Image->ExitStatus = ExitStatus;
  Image->ExitDataSize = 0;
  Image->ExitData = nullptr;
  if (ExitData != nullptr && ExitDataSize != 0) {
    // StartImage either frees this buffer with FreePool or leaves that to its caller, so it has to
    // be the start of a pool allocation. Other data is reported and dropped, yet the exit goes
    // ahead.
    if (Pool.count(reinterpret_cast<uintptr_t>(ExitData)) != 0) {
      Image->ExitData = ExitData;
      Image->ExitDataSize = ExitDataSize;
    } else {
      Fault(Image->Record.Name + " passed Exit data that is not pool memory");
    }
  }
  return Image->ExitJump;
}

EFI_STATUS Core::UnloadImage(EFI_HANDLE Handle) {
  IMAGE_ENTRY *Image = FindImage(Handle);
  // A running image still has frames on the stack, so its code cannot be unmapped.
  if (Image == nullptr || Handle == PlatformImage || Image->Running) {
    return EFI_INVALID_PARAMETER;
  }
  // A started driver decides itself whether it can go; one that never ran, or whose entry
  // failed (and so cleaned up after itself), is simply taken away.
  const auto &Entry = Image->Record.EntryStatus;
  if (Image->Record.Started && Entry && !EFI_ERROR(*Entry)) {
    EFI_IMAGE_UNLOAD Unload = Image->Loaded.Unload;
    if (Unload == nullptr) {
      return EFI_UNSUPPORTED;
    }
    // While the handler runs, CurrentImage reports the driver being unloaded.
    ImageStack.push_back(Handle);
    EFI_STATUS Status = Unload(Handle);
    ImageStack.pop_back();
    // The driver declined, so it stays loaded with everything as it was.
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Image = FindImage(Handle);
    if (Image == nullptr) {
      return EFI_SUCCESS;
    }
  }
  RemoveImage(*Image);
  return EFI_SUCCESS;
}

// Takes an image out of service: its opens are closed, its handle emptied, leftover pointers into
// its range looked for, and only then is the library closed. The entry stays in Images so that its
// record can still be read.
void Core::RemoveImage(IMAGE_ENTRY &Image) {
  EFI_HANDLE Handle = Image.Record.Handle;
  const std::string &Name = Image.Record.Name;
  CloseAllOpensBy(Handle, Name);
  if (HANDLE_ENTRY *Entry = FindHandle(Handle)) {
    // The GUIDs are copied out because the bookkeeping below needs them after the protocol list
    // has been cleared.
    std::vector<EFI_GUID> Guids;
    for (const auto &Protocol : Entry->Protocols) {
      Guids.push_back(Protocol.Guid);
      // The two protocols LoadImageFile installed are expected here; anything else was left behind
      // by the image and is reported.
      if (!SameGuid(Protocol.Guid, EFI_LOADED_IMAGE_PROTOCOL_GUID) &&
          !SameGuid(Protocol.Guid, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID)) {
        Fault(Name + " was unloaded with " + GuidName(Protocol.Guid) +
              " still installed on its image handle");
      }
    }
    Entry->Protocols.clear();
    for (const auto &Guid : Guids) {
      ForgetPendingNotify(Guid, Handle);
      RecordUninstall(Handle, Guid);
    }
    RemoveHandleIfEmpty(Handle);
  }
  // Whatever still points into the image would call unmapped code.
  bool Dangling = false;
  for (const auto &[Value, Entry] : Handles) {
    for (const auto &Protocol : Entry.Protocols) {
      uintptr_t At = reinterpret_cast<uintptr_t>(Protocol.Interface);
      if (At >= Image.Low && At < Image.High) {
        Fault(Name + " was unloaded with " + GuidName(Protocol.Guid) + " still installed on " +
              Describe(Entry.Handle) + "; the image stays mapped");
        Dangling = true;
      }
    }
  }
  // Gathered first and closed afterwards, so that CloseEvent cannot change Events while the loop
  // is walking it.
  std::vector<EFI_EVENT> Stale;
  for (const auto &[Value, Event] : Events) {
    uintptr_t At = reinterpret_cast<uintptr_t>(Event.Notify);
    if (Event.Notify != nullptr && At >= Image.Low && At < Image.High) {
      Stale.push_back(Event.Event);
    }
  }
  for (EFI_EVENT Event : Stale) {
    Fault(Name + " was unloaded with an event still open; the platform closed it");
    (void)CloseEvent(Event);
  }
  Image.Record.Unloaded = true;
  if (Image.Library != nullptr && !Dangling) {
    dlclose(Image.Library);
  }
  // Cleared even if the library was kept mapped. CloseAllImages then passes it over, and the
  // mapping lasts as long as the process.
  Image.Library = nullptr;
}

// Only drops the libraries, without the protocol and event clean-up of RemoveImage. With Library
// null, ImageContaining stops matching these images although they are not marked as Unloaded.
void Core::CloseAllImages() {
  for (auto &Image : Images) {
    if (Image->Library != nullptr) {
      dlclose(Image->Library);
      Image->Library = nullptr;
    }
  }
}

// ---------------------------------------------------------------------------
// The boot services
// ---------------------------------------------------------------------------
namespace {

EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                            EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                            UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  return BootService("LoadImage", [&](Core &C) {
    return C.LoadImage(BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize,
                       ImageHandle);
  });
}

EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  return BootService("StartImage",
                     [&](Core &C) { return C.StartImage(ImageHandle, ExitDataSize, ExitData); });
}

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle) {
  return BootService("UnloadImage", [&](Core &C) { return C.UnloadImage(ImageHandle); });
}

// No objects with destructors may live in this frame: it may be left by longjmp.
EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                       CHAR16 *ExitData) {
  Core *C = LiveCore();
  if (C == nullptr) {
    std::fprintf(stderr, "platform: Exit called with no live firmware\n");
    std::abort();
  }
  EFI_STATUS Status = EFI_UNSUPPORTED;
  std::jmp_buf *Jump = nullptr;
  if (C->Exited) {
    C->Fault("Exit called after ExitBootServices");
  } else {
    C->CheckServiceRule("Exit", ServiceRule("Exit"));
    Jump = C->PrepareExit(ImageHandle, ExitStatus, ExitDataSize, ExitData, &Status);
  }
  if (Jump == nullptr) {
    return Status;
  }
  std::longjmp(*Jump, 1);
}

}  // namespace

void FillImageServices(EFI_BOOT_SERVICES &Bs) {
  Bs.LoadImage = LoadImage;
  Bs.StartImage = StartImage;
  Bs.UnloadImage = UnloadImage;
  Bs.Exit = Exit;
}

// ---------------------------------------------------------------------------
// The C++ side
// ---------------------------------------------------------------------------
EFI_STATUS Firmware::LoadHostImage(const std::string &Path, EFI_HANDLE *ImageHandle,
                                   EFI_HANDLE Parent) {
  // No device or file path is passed, so LoadImageFile builds the path node from the host path.
  return Core_->LoadImageFile(Path, ImageName(Path),
                              Parent != nullptr ? Parent : Core_->PlatformImage, nullptr, nullptr,
                              ImageHandle);
}

EFI_STATUS Firmware::StartImage(EFI_HANDLE ImageHandle) {
  // Goes through the service table, as an image's own call would. With null outputs any exit data
  // is freed, but its text remains in the image's record.
  return Core_->Bs.StartImage(ImageHandle, nullptr, nullptr);
}

EFI_STATUS Firmware::UnloadImage(EFI_HANDLE ImageHandle) {
  return Core_->Bs.UnloadImage(ImageHandle);
}

const std::string &Firmware::LastLoadError() const {
  return Core_->LastLoadError;
}

// Searches Images itself rather than calling FindImage, so the record of an unloaded image can
// still be read.
const ImageRecord *Firmware::Image(EFI_HANDLE ImageHandle) const {
  for (const auto &Image : Core_->Images) {
    if (Image->Record.Handle == ImageHandle && ImageHandle != Core_->PlatformImage) {
      return &Image->Record;
    }
  }
  return nullptr;
}

// Lists images in load order, unloaded ones included, without the platform's own.
std::vector<const ImageRecord *> Firmware::Images() const {
  std::vector<const ImageRecord *> Out;
  for (const auto &Image : Core_->Images) {
    if (Image->Record.Handle != Core_->PlatformImage) {
      Out.push_back(&Image->Record);
    }
  }
  return Out;
}

// Unlike Image(), this gives null for an unloaded image, and it does accept the platform image's
// handle.
EFI_LOADED_IMAGE_PROTOCOL *Firmware::LoadedImage(EFI_HANDLE ImageHandle) {
  IMAGE_ENTRY *Image = Core_->FindImage(ImageHandle);
  return Image == nullptr ? nullptr : &Image->Loaded;
}

EFI_HANDLE Firmware::ImageContaining(const void *Address) const {
  return Core_->ImageContaining(Address);
}

EFI_HANDLE Firmware::CurrentImage() const {
  // Searches from the top down and passes over null entries, so a stack of A then null reports A.
  for (auto It = Core_->ImageStack.rbegin(); It != Core_->ImageStack.rend(); ++It) {
    if (*It != nullptr) {
      return *It;
    }
  }
  return nullptr;
}

EFI_HANDLE Firmware::FirmwareImage() const {
  return Core_->PlatformImage;
}

void Firmware::SetImageResolver(IMAGE_RESOLVER Resolver) {
  // Setting an empty resolver brings back the default, because LoadImage tests it before use.
  Core_->Resolver = std::move(Resolver);
}

}  // namespace platform
