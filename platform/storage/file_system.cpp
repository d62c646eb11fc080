// The simple file system and file protocols over the FAT reader.
#include <cstring>
#include <set>

#include "platform/file_system.h"
#include "platform/guarded.h"
#include "platform/storage/fat.h"
#include "uefi/protocol/simple_file_system.h"

namespace platform {

namespace {

// Declared ahead because the volume's state holds pointers to records while each record points
// back to the state.
struct FILE_RECORD;

// Unpacks the packed FAT fields. The top seven bits of Date count years from 1980, and seconds are
// stored in steps of two: Time 0x6C30 gives hour 13, minute 33 and second 16 * 2 = 32.
EFI_TIME FatTime(uint16_t Date, uint16_t Time) {
  EFI_TIME T{};
  T.Year = static_cast<UINT16>(1980 + (Date >> 9));
  T.Month = static_cast<UINT8>((Date >> 5) & 0x0F);
  T.Day = static_cast<UINT8>(Date & 0x1F);
  T.Hour = static_cast<UINT8>(Time >> 11);
  T.Minute = static_cast<UINT8>((Time >> 5) & 0x3F);
  T.Second = static_cast<UINT8>((Time & 0x1F) * 2);
  T.TimeZone = 0x07FF;  // unspecified
  return T;
}

}  // namespace

// What one mounted volume needs for as long as it is installed. It must not move, since the
// firmware holds a pointer to its first member and open files point back to it.
struct FatFileSystem::State {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol{};  // first: the protocol pointer is the state's
  Firmware &Fw;
  EFI_HANDLE Handle;
  std::unique_ptr<fat::Volume> Volume;
  // Owns the records NewFile made. FileClose takes one out and frees it; the destructor frees
  // those that remain.
  std::set<FILE_RECORD *> Open;

  State(Firmware &F, EFI_HANDLE H, std::unique_ptr<fat::Volume> V)
      : Fw(F), Handle(H), Volume(std::move(V)) {}
};

namespace {

// One open file or directory. Each open makes a record of its own, so two opens of the same file
// have separate positions.
struct FILE_RECORD {
  EFI_FILE_PROTOCOL Protocol;  // first: the protocol pointer is the record's
  FatFileSystem::State *Fs;
  fat::Entry Entry;
  std::vector<fat::Entry> Parents;  // from the root down, without the entry itself
  // A byte offset for a file, but an index into the listing for a directory.
  uint64_t Position = 0;

  // A plain cast with no check; the protocol functions go through Checked instead.
  static FILE_RECORD *From(EFI_FILE_PROTOCOL *This) {
    return reinterpret_cast<FILE_RECORD *>(This);
  }
  // Only records this file system handed out and did not take back are used.
  static FILE_RECORD *Checked(EFI_FILE_PROTOCOL *This);
};

// The volumes now installed. Protocol calls bring only a raw pointer, and this set is what it is
// looked up in. A function-local static is built at first use.
std::set<FatFileSystem::State *> &LiveSystems() {
  static std::set<FatFileSystem::State *> Systems;
  return Systems;
}

// Looks This up by address in the open sets without reading through it, so a null, closed or
// foreign pointer gives null instead of a bad access.
FILE_RECORD *FILE_RECORD::Checked(EFI_FILE_PROTOCOL *This) {
  for (FatFileSystem::State *S : LiveSystems()) {
    if (S->Open.count(From(This)) != 0) {
      return From(This);
    }
  }
  return nullptr;
}

// Declared ahead because FileOpen makes new files while NewFile needs the address of FileOpen for
// the protocol table.
EFI_FILE_PROTOCOL *NewFile(FatFileSystem::State *Fs, fat::Entry Entry,
                           std::vector<fat::Entry> Parents);

// Counts from where FileName begins, plus the name and its terminating null. The fixed part is 80
// bytes, so an 11-character name takes 80 + 24 = 104.
size_t InfoSize(const std::u16string &Name) {
  return offsetof(EFI_FILE_INFO, FileName) + (Name.size() + 1) * sizeof(CHAR16);
}

// Fills Buffer with the entry's information record; EFI_BUFFER_TOO_SMALL with
// the size needed when it does not fit.
EFI_STATUS FileInfo(const FatFileSystem::State &Fs, const fat::Entry &E, UINTN *BufferSize,
                    VOID *Buffer) {
  // The root is reported with an empty name.
  std::u16string Name = E.IsRoot ? u"" : E.Name;
  size_t Size = InfoSize(Name);
  // A null Buffer is treated as too small, so a caller can ask for the size first and allocate
  // afterwards.
  if (*BufferSize < Size || Buffer == nullptr) {
    *BufferSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memset(Buffer, 0, Size);
  EFI_FILE_INFO *Info = static_cast<EFI_FILE_INFO *>(Buffer);
  Info->Size = Size;
  // Directories report a size of 0, whatever the entry on disk says.
  Info->FileSize = E.IsDirectory() ? 0 : E.Size;
  uint32_t Cluster = Fs.Volume->ClusterSize();
  // Rounds up to whole clusters: 5000 bytes with 4096-byte clusters give 9095 / 4096 = 2 clusters,
  // or 8192. An empty file stays at 0.
  Info->PhysicalSize = (Info->FileSize + Cluster - 1) / Cluster * Cluster;
  Info->CreateTime = Info->LastAccessTime = Info->ModificationTime = FatTime(E.Date, E.Time);
  // The FAT attribute bits are the file protocol's.
  Info->Attribute = (E.Attributes & 0x37) | (E.IsDirectory() ? EFI_FILE_DIRECTORY : 0);
  std::memcpy(Info->FileName, Name.c_str(), (Name.size() + 1) * sizeof(CHAR16));
  *BufferSize = Size;
  return EFI_SUCCESS;
}

// Answers for the whole volume, whichever of its files was asked. It follows the same size
// protocol as FileInfo, with the label in place of the name.
EFI_STATUS SystemInfo(const FatFileSystem::State &Fs, UINTN *BufferSize, VOID *Buffer) {
  const std::u16string &Label = Fs.Volume->Label();
  size_t Size = offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel) + (Label.size() + 1) * sizeof(CHAR16);
  if (*BufferSize < Size || Buffer == nullptr) {
    *BufferSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memset(Buffer, 0, Size);
  EFI_FILE_SYSTEM_INFO *Info = static_cast<EFI_FILE_SYSTEM_INFO *>(Buffer);
  Info->Size = Size;
  Info->ReadOnly = TRUE;
  Info->VolumeSize = Fs.Volume->Size();
  Info->FreeSpace = Fs.Volume->FreeBytes();
  // The cluster size is given as the block size, as space is allocated in clusters.
  Info->BlockSize = Fs.Volume->ClusterSize();
  std::memcpy(Info->VolumeLabel, Label.c_str(), (Label.size() + 1) * sizeof(CHAR16));
  *BufferSize = Size;
  return EFI_SUCCESS;
}

// Walks the path one component at a time from the directory This stands for, keeping the chain of
// parents so that ".." needs no disk read. This itself is neither changed nor closed.
EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                           const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes) {
  return Guarded("EFI_FILE_PROTOCOL.Open", [&]() -> EFI_STATUS {
    FILE_RECORD *File = FILE_RECORD::Checked(This);
    if (File == nullptr || NewHandle == nullptr || FileName == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Only these three combinations are valid modes. A valid mode that includes writing is then
    // refused as write-protected, so callers can tell a bad argument from a read-only volume.
    if (OpenMode != EFI_FILE_MODE_READ && OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
        OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE)) {
      return EFI_INVALID_PARAMETER;
    }
    if (OpenMode != EFI_FILE_MODE_READ) {
      return EFI_WRITE_PROTECTED;
    }
    if (!File->Entry.IsDirectory()) {
      // Names are resolved from a directory; a file has no names below it.
      return EFI_NOT_FOUND;
    }
    // Callers may hand in a name straight from a packed device-path node.
    std::u16string NameText;
    // Copied two bytes at a time because such a name may lie at an odd address, where reading a
    // CHAR16 directly is not allowed.
    for (const UINT8 *At = reinterpret_cast<const UINT8 *>(FileName);; At += 2) {
      char16_t C;
      std::memcpy(&C, At, sizeof(C));
      if (C == 0) {
        break;
      }
      NameText.push_back(C);
    }
    std::u16string_view Name(NameText);
    fat::Entry Current = File->Entry;
    std::vector<fat::Entry> Parents = File->Parents;
    // A leading backslash starts from the root, wherever This stands.
    if (!Name.empty() && Name[0] == u'\\') {
      Current = File->Fs->Volume->Root();
      Parents.clear();
    }
    size_t Start = 0;
    // For "\EFI\BOOT" the parts are "", "EFI" and "BOOT"; Start then becomes 10, past the length
    // of 9, and the loop ends. An empty name gives one empty part and so opens the directory
    // itself again.
    while (Start <= Name.size()) {
      size_t End = Name.find(u'\\', Start);
      if (End == std::u16string_view::npos) {
        End = Name.size();
      }
      std::u16string_view Part = Name.substr(Start, End - Start);
      Start = End + 1;
      // Skipping empty parts lets leading, doubled and trailing backslashes pass.
      if (Part.empty() || Part == u".") {
        continue;
      }
      if (Part == u"..") {
        // No parents means that Current is the root, and nothing lies above it.
        if (Parents.empty()) {
          return EFI_NOT_FOUND;
        }
        Current = Parents.back();
        Parents.pop_back();
        continue;
      }
      // Reached when a path goes on below a file, as in "A.TXT\B".
      if (!Current.IsDirectory()) {
        return EFI_NOT_FOUND;
      }
      std::optional<fat::Entry> Found = File->Fs->Volume->Find(Current, Part);
      if (!Found) {
        return EFI_NOT_FOUND;
      }
      // Current is saved as a parent before it is replaced, which keeps Parents running from the
      // root to just above Current.
      Parents.push_back(Current);
      Current = *Found;
    }
    *NewHandle = NewFile(File->Fs, Current, std::move(Parents));
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  return Guarded("EFI_FILE_PROTOCOL.Close", [&]() -> EFI_STATUS {
    FILE_RECORD *File = FILE_RECORD::Checked(This);
    if (File == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // The record leaves the set before it is freed, so a second close of the same pointer is not
    // found and gets EFI_INVALID_PARAMETER.
    File->Fs->Open.erase(File);
    delete File;
    return EFI_SUCCESS;
  });
}

// Nothing is deleted, but the handle is closed as the protocol demands of this call; the warning
// tells the caller that the file is still there. The caller must not use This afterwards.
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  ServiceCall Call("EFI_FILE_PROTOCOL.Delete");
  EFI_STATUS Status = FileClose(This);
  return EFI_ERROR(Status) ? Status : EFI_WARN_DELETE_FAILURE;
}

// Files are read from Position onwards, which then moves by the count actually read. For
// directories the listing is built anew on each call and Position picks the entry.
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  return Guarded("EFI_FILE_PROTOCOL.Read", [&]() -> EFI_STATUS {
    FILE_RECORD *File = FILE_RECORD::Checked(This);
    if (File == nullptr || BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    const fat::Volume &V = *File->Fs->Volume;
    if (File->Entry.IsDirectory()) {
      // A directory reads as its entries, one information record per call.
      std::optional<std::vector<fat::Entry>> Entries = V.List(File->Entry);
      if (!Entries) {
        return EFI_DEVICE_ERROR;
      }
      // A size of 0 with success marks the end of the listing.
      if (File->Position >= Entries->size()) {
        *BufferSize = 0;
        return EFI_SUCCESS;
      }
      EFI_STATUS Status = FileInfo(*File->Fs, (*Entries)[File->Position], BufferSize, Buffer);
      // The listing moves on only after a delivered record, so a caller whose buffer was too small
      // gets the same entry when it retries.
      if (!EFI_ERROR(Status)) {
        File->Position++;
      }
      return Status;
    }
    // FileSetPosition accepts a position past the end; the error comes here, at the next read.
    if (File->Position > File->Entry.Size) {
      return EFI_DEVICE_ERROR;
    }
    std::optional<size_t> Read = V.Read(File->Entry, File->Position, *BufferSize, Buffer);
    if (!Read) {
      return EFI_DEVICE_ERROR;
    }
    File->Position += *Read;
    *BufferSize = *Read;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  ServiceCall Call("EFI_FILE_PROTOCOL.Write");
  return FILE_RECORD::Checked(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  ServiceCall Call("EFI_FILE_PROTOCOL.GetPosition");
  FILE_RECORD *File = FILE_RECORD::Checked(This);
  if (File == nullptr || Position == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A directory's Position is a listing index, which means nothing as a byte offset.
  if (File->Entry.IsDirectory()) {
    return EFI_UNSUPPORTED;
  }
  *Position = File->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  ServiceCall Call("EFI_FILE_PROTOCOL.SetPosition");
  FILE_RECORD *File = FILE_RECORD::Checked(This);
  if (File == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (File->Entry.IsDirectory()) {
    // Only a restart of the listing.
    if (Position != 0) {
      return EFI_UNSUPPORTED;
    }
    File->Position = 0;
    return EFI_SUCCESS;
  }
  // All ones asks for the end of the file, as the protocol defines it.
  File->Position = Position == ~0ULL ? File->Entry.Size : Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                              UINTN *BufferSize, VOID *Buffer) {
  return Guarded("EFI_FILE_PROTOCOL.GetInfo", [&]() -> EFI_STATUS {
    FILE_RECORD *File = FILE_RECORD::Checked(This);
    if (File == nullptr || InformationType == nullptr || BufferSize == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (std::memcmp(InformationType, &EFI_FILE_INFO_ID, sizeof(EFI_GUID)) == 0) {
      return FileInfo(*File->Fs, File->Entry, BufferSize, Buffer);
    }
    if (std::memcmp(InformationType, &EFI_FILE_SYSTEM_INFO_ID, sizeof(EFI_GUID)) == 0) {
      return SystemInfo(*File->Fs, BufferSize, Buffer);
    }
    return EFI_UNSUPPORTED;
  });
}

EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                              UINTN BufferSize, VOID *Buffer) {
  ServiceCall Call("EFI_FILE_PROTOCOL.SetInfo");
  return FILE_RECORD::Checked(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This) {
  ServiceCall Call("EFI_FILE_PROTOCOL.Flush");
  return FILE_RECORD::Checked(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// Makes a record with its own protocol table and enters it in the open set, without which Checked
// would refuse it. The returned pointer is given back through FileClose.
EFI_FILE_PROTOCOL *NewFile(FatFileSystem::State *Fs, fat::Entry Entry,
                           std::vector<fat::Entry> Parents) {
  auto *File = new FILE_RECORD{
      {EFI_FILE_PROTOCOL_REVISION, FileOpen, FileClose, FileDelete, FileRead, FileWrite,
       FileGetPosition, FileSetPosition, FileGetInfo, FileSetInfo, FileFlush},
      Fs,
      std::move(Entry),
      std::move(Parents)};
  Fs->Open.insert(File);
  return &File->Protocol;
}

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  return Guarded("EFI_SIMPLE_FILE_SYSTEM_PROTOCOL.OpenVolume", [&]() -> EFI_STATUS {
    auto *S = reinterpret_cast<FatFileSystem::State *>(This);
    // Membership is checked before S is read through, so a volume already removed is refused. The
    // root below starts with no parents.
    if (This == nullptr || Root == nullptr || LiveSystems().count(S) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    *Root = NewFile(S, S->Volume->Root(), {});
    return EFI_SUCCESS;
  });
}

}  // namespace

// Returns null both when the source holds no readable FAT volume and when the protocol cannot be
// installed. The caller owns the result and keeps alive whatever Read refers to.
std::unique_ptr<FatFileSystem> FatFileSystem::Install(Firmware &Fw, EFI_HANDLE Handle,
                                                      READER Read) {
  std::unique_ptr<fat::Volume> Volume = fat::Volume::Open(std::move(Read));
  if (Volume == nullptr) {
    return nullptr;
  }
  auto S = std::make_unique<State>(Fw, Handle, std::move(Volume));
  S->Protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  S->Protocol.OpenVolume = OpenVolume;
  if (EFI_ERROR(Fw.InstallProtocol(&S->Handle, &S->Protocol))) {
    return nullptr;
  }
  // Entered only after the install succeeded; an earlier entry would be left dangling by the
  // return above.
  LiveSystems().insert(S.get());
  return std::unique_ptr<FatFileSystem>(new FatFileSystem(std::move(S)));
}

FatFileSystem::FatFileSystem(std::unique_ptr<State> S) : S_(std::move(S)) {}

FatFileSystem::~FatFileSystem() {
  // Files left open are reported as a fault only while the firmware they belong to is still
  // current.
  if (!S_->Open.empty() && Firmware::Current() == &S_->Fw) {
    S_->Fw.RecordFault(std::to_string(S_->Open.size()) + " file(s) of a FAT file system left open");
  }
  // The records are freed in any case, and the volume then leaves the live set, so late calls with
  // their pointers find nothing.
  for (FILE_RECORD *File : S_->Open) {
    delete File;
  }
  LiveSystems().erase(S_.get());
  if (Firmware::Current() == &S_->Fw && S_->Fw.IsHandle(S_->Handle)) {
    (void)S_->Fw.UninstallProtocol(S_->Handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &S_->Protocol);
  }
}

EFI_HANDLE FatFileSystem::Handle() const {
  return S_->Handle;
}

size_t FatFileSystem::OpenFiles() const {
  return S_->Open.size();
}

int FatFileSystem::FatBits() const {
  return S_->Volume->Bits();
}

}  // namespace platform
