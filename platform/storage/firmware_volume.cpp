/*
 * Serves a list of files held in memory through the firmware volume protocol, and lets the host
 * side change that list or make reads fail. Protocol calls arrive with a pointer to the first
 * member of the state, which is cast back to reach the files. The two read calls first pass a
 * shared gate that counts them and may refuse, then look the file up by GUID and hand over its
 * bytes through a common delivery step. Whole files are laid out from their sections on demand, so
 * nothing encoded is stored. Host-side changes therefore show at the next call.
 */
#include "platform/firmware_volume.h"
#include "platform/guarded.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// Stores the low 24 bits, lowest byte first: 0x012345 becomes 45 23 01. Anything above them is
// dropped, so the caller has to check the range.
void PutSize24(UINT8 *Size, UINT32 Value) {
  Size[0] = static_cast<UINT8>(Value);
  Size[1] = static_cast<UINT8>(Value >> 8);
  Size[2] = static_cast<UINT8>(Value >> 16);
}

// A section as it sits in a file: the short header, or the long one for sections
// of 16 MiB and more.
void AppendSection(std::vector<UINT8> &Out, const FfsSection &Section) {
  // Each section starts on a 4-byte boundary of the file. The padding goes in front and belongs to
  // no section's size: after a 9-byte section three zeros follow and the next starts at 12. The
  // last section gets none after it.
  while (Out.size() % 4 != 0) {
    Out.push_back(0);
  }
  size_t Total = sizeof(EFI_COMMON_SECTION_HEADER) + Section.Data.size();
  // 0xFFFFFF in the size field announces the long header, so a section of exactly that total has
  // to use the long form too.
  if (Total < 0xFFFFFF) {
    EFI_COMMON_SECTION_HEADER Header{};
    PutSize24(Header.Size, static_cast<UINT32>(Total));
    Header.Type = Section.Type;
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&Header);
    Out.insert(Out.end(), Bytes, Bytes + sizeof(Header));
  } else {
    EFI_COMMON_SECTION_HEADER2 Header{};
    PutSize24(Header.Size, 0xFFFFFF);
    Header.Type = Section.Type;
    // Counts the long header instead of the short one, which makes it 4 more than Total.
    Header.ExtendedSize =
        static_cast<UINT32>(sizeof(EFI_COMMON_SECTION_HEADER2) + Section.Data.size());
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&Header);
    Out.insert(Out.end(), Bytes, Bytes + sizeof(Header));
  }
  Out.insert(Out.end(), Section.Data.begin(), Section.Data.end());
}

}  // namespace

// Raw files are returned as they are and their Sections ignored; for other types Raw is ignored
// and the sections are laid out one after another.
std::vector<UINT8> FfsFileData(const FfsFile &File) {
  if (File.Type == EFI_FV_FILETYPE_RAW) {
    return File.Raw;
  }
  std::vector<UINT8> Out;
  for (const FfsSection &Section : File.Sections) {
    AppendSection(Out, Section);
  }
  return Out;
}

// Kept on the heap at a fixed address, since the firmware holds pointers to both Protocol and
// Path.
struct FirmwareVolume::State {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;  // first: the protocol pointer is the state's
  Firmware &Fw;
  EFI_GUID Name;
  EFI_HANDLE Handle = nullptr;
  // The volume node and the end node lie back to back, so the struct as a whole is a complete
  // device path.
  struct {
    MEDIA_FW_VOL_DEVICE_PATH Volume;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Path{};
  std::vector<FfsFile> Files;
  // Switched both by SetVolumeAttributes and from the host through SetReadable.
  bool Readable = true;
  // When set, reads return this status and Readable is not consulted.
  std::optional<EFI_STATUS> Failure;
  UINTN Reads = 0;

  State(Firmware &F, const EFI_GUID &N) : Protocol{}, Fw(F), Name(N) {}

  static State *From(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This) {
    return reinterpret_cast<State *>(const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(This));
  }

  // AddFile keeps names unique, so the first match is the only one. The pointer is good only until
  // the file list changes.
  const FfsFile *Find(const EFI_GUID &FileName) const {
    for (const FfsFile &File : Files) {
      if (SameGuid(File.Name, FileName)) {
        return &File;
      }
    }
    return nullptr;
  }

  // The image whose code called the protocol owns what the volume allocates for it.
  EFI_HANDLE Caller(const void *ReturnAddress) const {
    // Falls back to the current image when the address lies in no known image.
    EFI_HANDLE Image = Fw.ImageContaining(ReturnAddress);
    return Image != nullptr ? Image : Fw.CurrentImage();
  }

  // Hands Data to the caller as both reads do: into a pool buffer made here when
  // *Buffer is null, else into the caller's, cut to its size.
  EFI_STATUS Deliver(const std::vector<UINT8> &Data, VOID **Buffer, UINTN *BufferSize,
                     EFI_HANDLE Owner) {
    // The two cases differ in who owns the memory: here the caller gets a pool buffer charged to
    // Owner and has to free it.
    if (*Buffer == nullptr) {
      void *Copy = nullptr;
      // Asks for at least one byte, so that empty data does not become a zero-size allocation.
      EFI_STATUS Status = Fw.Memory().AllocatePool(EfiBootServicesData,
                                                   Data.empty() ? 1 : Data.size(), &Copy, Owner);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      std::memcpy(Copy, Data.data(), Data.size());
      *Buffer = Copy;
      *BufferSize = Data.size();
      return EFI_SUCCESS;
    }
    // With 100 bytes of data and a buffer of 40, 40 bytes are copied, *BufferSize becomes 100 and
    // the result is a warning, not an error.
    size_t Copied = std::min<size_t>(*BufferSize, Data.size());
    std::memcpy(*Buffer, Data.data(), Copied);
    // The caller learns the full size either way, so that it can ask again.
    bool Cut = Copied < Data.size();
    *BufferSize = Data.size();
    return Cut ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
  }

  // The gate for ReadFile and ReadSection. It counts before it decides, so refused reads are
  // counted too; calls with null arguments return earlier and are not.
  EFI_STATUS CheckRead() {
    Reads++;
    if (Failure) {
      return *Failure;
    }
    return Readable ? EFI_SUCCESS : EFI_ACCESS_DENIED;
  }

  static EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                               EFI_FV_ATTRIBUTES *Attributes) {
    ServiceCall Call("EFI_FIRMWARE_VOLUME2_PROTOCOL.GetVolumeAttributes");
    if (This == nullptr || Attributes == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Attributes = EFI_FV2_READ_DISABLE_CAP | EFI_FV2_READ_ENABLE_CAP |
                  (From(This)->Readable ? EFI_FV2_READ_STATUS : 0);
    return EFI_SUCCESS;
  }

  // The capability bits are accepted but change nothing; only the status bit is taken over. On
  // return *Attributes holds the resulting state of the volume.
  static EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                               EFI_FV_ATTRIBUTES *Attributes) {
    ServiceCall Call("EFI_FIRMWARE_VOLUME2_PROTOCOL.SetVolumeAttributes");
    if (This == nullptr || Attributes == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Only reading can be switched; the volume is never writable.
    if ((*Attributes &
         ~(EFI_FV2_READ_STATUS | EFI_FV2_READ_DISABLE_CAP | EFI_FV2_READ_ENABLE_CAP)) != 0) {
      return EFI_INVALID_PARAMETER;
    }
    From(This)->Readable = (*Attributes & EFI_FV2_READ_STATUS) != 0;
    return GetVolumeAttributes(This, Attributes);
  }

  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                    const EFI_GUID *NameGuid, VOID **Buffer, UINTN *BufferSize,
                                    EFI_FV_FILETYPE *FoundType,
                                    EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                                    UINT32 *AuthenticationStatus) {
    ServiceCall Call("EFI_FIRMWARE_VOLUME2_PROTOCOL.ReadFile");
    // Has to be taken in this function: one level further down it would give an address in this
    // code instead of the caller's, and the buffer would get the wrong owner.
    const void *ReturnAddress = __builtin_return_address(0);
    if (This == nullptr || NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr ||
        FileAttributes == nullptr || AuthenticationStatus == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    State *S = From(This);
    EFI_STATUS Status = S->CheckRead();
    if (EFI_ERROR(Status)) {
      return Status;
    }
    const FfsFile *File = S->Find(*NameGuid);
    if (File == nullptr) {
      return EFI_NOT_FOUND;
    }
    std::vector<UINT8> Data = FfsFileData(*File);
    *FoundType = File->Type;
    *FileAttributes = File->Attributes;
    *AuthenticationStatus = 0;
    // A null Buffer asks for the size alone, while a null *Buffer asks Deliver to allocate.
    if (Buffer == nullptr) {
      *BufferSize = Data.size();
      return EFI_SUCCESS;
    }
    return S->Deliver(Data, Buffer, BufferSize, S->Caller(ReturnAddress));
  }

  // Delivers the section's data without its header, whereas ReadFile returns sections with headers
  // and padding. Only the file's own list is walked; sections packed inside another section's data
  // are not looked at.
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                       const EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType,
                                       UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                                       UINT32 *AuthenticationStatus) {
    ServiceCall Call("EFI_FIRMWARE_VOLUME2_PROTOCOL.ReadSection");
    const void *ReturnAddress = __builtin_return_address(0);
    if (This == nullptr || NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr ||
        AuthenticationStatus == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    State *S = From(This);
    EFI_STATUS Status = S->CheckRead();
    if (EFI_ERROR(Status)) {
      return Status;
    }
    const FfsFile *File = S->Find(*NameGuid);
    // A raw file has no sections, so this is answered like a missing file.
    if (File == nullptr || File->Type == EFI_FV_FILETYPE_RAW) {
      return EFI_NOT_FOUND;
    }
    UINTN Seen = 0;
    for (const FfsSection &Section : File->Sections) {
      if (SectionType != EFI_SECTION_ALL && Section.Type != SectionType) {
        continue;
      }
      // Instances count from 0 among the matching sections only. With types A, B, A, instance 1 of
      // A is the third section; with EFI_SECTION_ALL it is the second.
      if (Seen++ == SectionInstance) {
        *AuthenticationStatus = 0;
        return S->Deliver(Section.Data, Buffer, BufferSize, S->Caller(ReturnAddress));
      }
    }
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                     UINT32 NumberOfFiles, EFI_FV_WRITE_POLICY WritePolicy,
                                     EFI_FV_WRITE_FILE_DATA *FileData) {
    ServiceCall Call("EFI_FIRMWARE_VOLUME2_PROTOCOL.WriteFile");
    return EFI_WRITE_PROTECTED;
  }

  // Finds the next file of the wanted type. The caller starts with a zeroed key and passes it back
  // unchanged on each call.
  static EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                       EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                       EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
    ServiceCall Call("EFI_FIRMWARE_VOLUME2_PROTOCOL.GetNextFile");
    if (This == nullptr || Key == nullptr || FileType == nullptr || NameGuid == nullptr ||
        Attributes == nullptr || Size == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    State *S = From(This);
    // The key holds how many files the walk has passed.
    UINT64 Next = 0;
    // Copied because the key is the caller's plain byte buffer, which need not be aligned for a
    // UINT64.
    std::memcpy(&Next, Key, sizeof(Next));
    for (; Next < S->Files.size(); Next++) {
      const FfsFile &File = S->Files[Next];
      if (*FileType != EFI_FV_FILETYPE_ALL && File.Type != *FileType) {
        continue;
      }
      *NameGuid = File.Name;
      *Attributes = File.Attributes;
      *Size = FfsFileData(File).size();
      // FileType is both input and output. A caller walking all files has to set it to
      // EFI_FV_FILETYPE_ALL again before each call, or the walk narrows to the type found last.
      if (*FileType == EFI_FV_FILETYPE_ALL) {
        *FileType = File.Type;
      }
      // Steps past the file just reported; without this the next call would return it again.
      Next++;
      std::memcpy(Key, &Next, sizeof(Next));
      return EFI_SUCCESS;
    }
    std::memcpy(Key, &Next, sizeof(Next));
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                   const EFI_GUID *InformationType, UINTN *BufferSize,
                                   VOID *Buffer) {
    ServiceCall Call("EFI_FIRMWARE_VOLUME2_PROTOCOL.GetInfo");
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                   const EFI_GUID *InformationType, UINTN BufferSize,
                                   const VOID *Buffer) {
    ServiceCall Call("EFI_FIRMWARE_VOLUME2_PROTOCOL.SetInfo");
    return EFI_UNSUPPORTED;
  }
};

// Fills in the protocol table and the device path before installing them, as both can be used from
// the moment they are installed.
FirmwareVolume::FirmwareVolume(Firmware &Fw, const EFI_GUID &Name)
    : S_(std::make_unique<State>(Fw, Name)) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL &P = S_->Protocol;
  P.GetVolumeAttributes = State::GetVolumeAttributes;
  P.SetVolumeAttributes = State::SetVolumeAttributes;
  P.ReadFile = State::ReadFile;
  P.ReadSection = State::ReadSection;
  P.WriteFile = State::WriteFile;
  P.GetNextFile = State::GetNextFile;
  // The size of the key callers must provide; it has to match the UINT64 that GetNextFile copies
  // in and out.
  P.KeySize = sizeof(UINT64);
  P.ParentHandle = nullptr;
  P.GetInfo = State::GetInfo;
  P.SetInfo = State::SetInfo;

  MEDIA_FW_VOL_DEVICE_PATH &Volume = S_->Path.Volume;
  Volume.Header.Type = MEDIA_DEVICE_PATH;
  Volume.Header.SubType = MEDIA_PIWG_FW_VOL_DP;
  // Length is two bytes, low byte first. The node is only 20 bytes long, so the high byte stays at
  // the zero it was initialised with.
  Volume.Header.Length[0] = sizeof(MEDIA_FW_VOL_DEVICE_PATH);
  Volume.FvName = Name;
  S_->Path.End.Type = END_DEVICE_PATH_TYPE;
  S_->Path.End.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  S_->Path.End.Length[0] = END_DEVICE_PATH_LENGTH;

  (void)Fw.InstallProtocol(&S_->Handle, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &S_->Protocol);
  (void)Fw.InstallProtocol(&S_->Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, &S_->Path);
}

FirmwareVolume::~FirmwareVolume() {
  // Skipped when the firmware has been replaced or has already dropped the handle.
  if (Firmware::Current() == &S_->Fw && S_->Fw.IsHandle(S_->Handle)) {
    (void)S_->Fw.UninstallProtocol(S_->Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, &S_->Path);
    (void)S_->Fw.UninstallProtocol(S_->Handle, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &S_->Protocol);
  }
}

// A file with a known name is replaced in its old place, so the order GetNextFile reports does not
// change.
void FirmwareVolume::AddFile(FfsFile File) {
  for (FfsFile &Existing : S_->Files) {
    if (SameGuid(Existing.Name, File.Name)) {
      Existing = std::move(File);
      return;
    }
  }
  S_->Files.push_back(std::move(File));
}

bool FirmwareVolume::RemoveFile(const EFI_GUID &Name) {
  auto It = std::find_if(S_->Files.begin(), S_->Files.end(),
                         [&](const FfsFile &File) { return SameGuid(File.Name, Name); });
  if (It == S_->Files.end()) {
    return false;
  }
  // Later files move down one place, which the index in a GetNextFile key does not follow, so do
  // not remove files in the middle of a walk.
  S_->Files.erase(It);
  return true;
}

const FfsFile *FirmwareVolume::File(const EFI_GUID &Name) const {
  return S_->Find(Name);
}

// Makes the image appear to have been loaded from this volume, so code that looks at its
// DeviceHandle finds the volume's protocols. Without a loaded image protocol nothing happens.
void FirmwareVolume::Holds(EFI_HANDLE Image) {
  if (EFI_LOADED_IMAGE_PROTOCOL *Loaded = S_->Fw.LoadedImage(Image)) {
    Loaded->DeviceHandle = S_->Handle;
  }
}

// The image comes from a host file, not from the volume's own file list, and is tied to the volume
// only once loading has succeeded.
EFI_STATUS FirmwareVolume::LoadImage(const std::string &HostPath, EFI_HANDLE *Image) {
  EFI_STATUS Status = S_->Fw.LoadHostImage(HostPath, Image);
  if (!EFI_ERROR(Status)) {
    Holds(*Image);
  }
  return Status;
}

void FirmwareVolume::SetReadable(bool Readable) {
  S_->Readable = Readable;
}

// Stays in force for later reads until it is called again with an empty optional.
void FirmwareVolume::FailReads(std::optional<EFI_STATUS> Status) {
  S_->Failure = Status;
}

UINTN FirmwareVolume::ReadCount() const {
  return S_->Reads;
}

EFI_HANDLE FirmwareVolume::Handle() const {
  return S_->Handle;
}

const EFI_GUID &FirmwareVolume::Name() const {
  return S_->Name;
}

// Valid for as long as the volume lives. Calls through it are counted and refused just like those
// of a caller that located the protocol.
EFI_FIRMWARE_VOLUME2_PROTOCOL *FirmwareVolume::Protocol() {
  return &S_->Protocol;
}

}  // namespace platform
