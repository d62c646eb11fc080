// Partition tables, and the firmware's partition driver over any block device.
#include "platform/partitions.h"

#include <algorithm>
#include <cstring>

#include "platform/guarded.h"
#include "platform/storage/nodes.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/driver_binding.h"

namespace platform {

namespace {

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

UINT32 Le32(const UINT8 *B) {
  return UINT32(B[0]) | (UINT32(B[1]) << 8) | (UINT32(B[2]) << 16) | (UINT32(B[3]) << 24);
}

UINT64 Le64(const UINT8 *B) {
  return UINT64(Le32(B)) | (UINT64(Le32(B + 4)) << 32);
}

}  // namespace

std::vector<HARDDRIVE_DEVICE_PATH> ReadPartitionTable(const DISK_READER &Read, UINT32 BlockSize,
                                                      UINT64 DiskBlocks) {
  std::vector<HARDDRIVE_DEVICE_PATH> Out;
  std::vector<UINT8> Mbr(BlockSize);
  if (!Read(0, Mbr.size(), Mbr.data()) || Mbr[510] != 0x55 || Mbr[511] != 0xAA) {
    return Out;
  }
  bool Protective = false;
  for (int Index = 0; Index < 4; Index++) {
    Protective = Protective || Mbr[446 + Index * 16 + 4] == 0xEE;
  }
  if (Protective) {
    std::vector<UINT8> Header(BlockSize);
    if (!Read(BlockSize, Header.size(), Header.data()) ||
        std::memcmp(Header.data(), "EFI PART", 8) != 0) {
      return Out;
    }
    UINT64 EntriesLba = Le64(&Header[72]);
    UINT32 Count = Le32(&Header[80]);
    UINT32 EntrySize = Le32(&Header[84]);
    if (EntrySize < 128 || Count > 1024) {
      return Out;
    }
    std::vector<UINT8> Entries(size_t(Count) * EntrySize);
    if (!Read(EntriesLba * BlockSize, Entries.size(), Entries.data())) {
      return Out;
    }
    for (UINT32 Index = 0; Index < Count; Index++) {
      const UINT8 *E = &Entries[size_t(Index) * EntrySize];
      static const UINT8 Unused[16] = {};
      UINT64 First = Le64(E + 32), Last = Le64(E + 40);
      if (std::memcmp(E, Unused, 16) == 0 || Last < First || Last >= DiskBlocks) {
        continue;
      }
      HARDDRIVE_DEVICE_PATH Node{};
      Node.PartitionNumber = Index + 1;
      Node.PartitionStart = First;
      Node.PartitionSize = Last - First + 1;
      std::memcpy(Node.Signature, E + 16, 16);
      Node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
      Node.SignatureType = SIGNATURE_TYPE_GUID;
      Out.push_back(Node);
    }
    return Out;
  }
  for (int Index = 0; Index < 4; Index++) {
    const UINT8 *E = &Mbr[446 + Index * 16];
    UINT8 Type = E[4];
    UINT64 First = Le32(E + 8), Count = Le32(E + 12);
    // Extended partitions hold further tables, not file systems.
    if (Type == 0 || Type == 0x05 || Type == 0x0F || Count == 0 || First + Count > DiskBlocks) {
      continue;
    }
    HARDDRIVE_DEVICE_PATH Node{};
    Node.PartitionNumber = static_cast<UINT32>(Index + 1);
    Node.PartitionStart = First;
    Node.PartitionSize = Count;
    std::memcpy(Node.Signature, &Mbr[440], 4);
    Node.MBRType = MBR_TYPE_PCAT;
    Node.SignatureType = SIGNATURE_TYPE_MBR;
    Out.push_back(Node);
  }
  return Out;
}

// ---------------------------------------------------------------------------
// The driver
// ---------------------------------------------------------------------------

namespace {

// One partition: a window of its disk's blocks on a handle of its own.
struct PARTITION {
  EFI_BLOCK_IO_PROTOCOL BlockIo{};  // first: the protocol pointer steps back to the partition
  EFI_BLOCK_IO_MEDIA Media{};
  EFI_BLOCK_IO_PROTOCOL *Disk = nullptr;
  DiskPartition Info;
  std::unique_ptr<FatFileSystem> FileSystem;
};

// One disk the driver manages.
struct MANAGED_DISK {
  EFI_HANDLE Handle = nullptr;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  std::vector<std::unique_ptr<PARTITION>> Partitions;
};

PARTITION *FromBlockIo(EFI_BLOCK_IO_PROTOCOL *This) {
  return reinterpret_cast<PARTITION *>(This);
}

// A transfer's arguments against the partition's media; EFI_SUCCESS when it may go
// to the disk.
EFI_STATUS CheckTransfer(const PARTITION &P, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                         const VOID *Buffer) {
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!P.Disk->Media->MediaPresent) {
    return EFI_NO_MEDIA;
  }
  if (MediaId != P.Media.MediaId || P.Disk->Media->MediaId != P.Media.MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  if (BufferSize % P.Media.BlockSize != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT64 Blocks = BufferSize / P.Media.BlockSize;
  if (Lba > P.Media.LastBlock || Blocks > P.Media.LastBlock + 1 - Lba) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PartitionReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return Guarded("EFI_BLOCK_IO_PROTOCOL.Reset", [&]() -> EFI_STATUS {
    if (This == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_BLOCK_IO_PROTOCOL *Disk = FromBlockIo(This)->Disk;
    return Disk->Reset(Disk, ExtendedVerification);
  });
}

EFI_STATUS EFIAPI PartitionRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                UINTN BufferSize, VOID *Buffer) {
  return Guarded("EFI_BLOCK_IO_PROTOCOL.ReadBlocks", [&]() -> EFI_STATUS {
    if (This == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    PARTITION &P = *FromBlockIo(This);
    EFI_STATUS Status = CheckTransfer(P, MediaId, Lba, BufferSize, Buffer);
    if (Status != EFI_SUCCESS || BufferSize == 0) {
      return Status;
    }
    return P.Disk->ReadBlocks(P.Disk, MediaId, P.Info.StartLba + Lba, BufferSize, Buffer);
  });
}

EFI_STATUS EFIAPI PartitionWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                 UINTN BufferSize, VOID *Buffer) {
  return Guarded("EFI_BLOCK_IO_PROTOCOL.WriteBlocks", [&]() -> EFI_STATUS {
    if (This == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    PARTITION &P = *FromBlockIo(This);
    EFI_STATUS Status = CheckTransfer(P, MediaId, Lba, BufferSize, Buffer);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    if (P.Media.ReadOnly) {
      return EFI_WRITE_PROTECTED;
    }
    if (BufferSize == 0) {
      return EFI_SUCCESS;
    }
    return P.Disk->WriteBlocks(P.Disk, MediaId, P.Info.StartLba + Lba, BufferSize, Buffer);
  });
}

EFI_STATUS EFIAPI PartitionFlush(EFI_BLOCK_IO_PROTOCOL *This) {
  return Guarded("EFI_BLOCK_IO_PROTOCOL.FlushBlocks", [&]() -> EFI_STATUS {
    if (This == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_BLOCK_IO_PROTOCOL *Disk = FromBlockIo(This)->Disk;
    return Disk->FlushBlocks(Disk);
  });
}

// Bytes of a block device read through its block I/O, whole blocks at a time.
bool ReadBytes(EFI_BLOCK_IO_PROTOCOL *Io, UINT64 Offset, size_t Size, void *Buffer) {
  const UINT32 Block = Io->Media->BlockSize;
  UINT64 Limit = (Io->Media->LastBlock + 1) * Block;
  if (Offset > Limit || Size > Limit - Offset) {
    return false;
  }
  if (Size == 0) {
    return true;
  }
  UINT64 First = Offset / Block;
  UINT64 End = (Offset + Size + Block - 1) / Block;
  std::vector<UINT8> Blocks((End - First) * Block);
  if (Io->ReadBlocks(Io, Io->Media->MediaId, First, Blocks.size(), Blocks.data()) != EFI_SUCCESS) {
    return false;
  }
  std::memcpy(Buffer, Blocks.data() + (Offset - First * Block), Size);
  return true;
}

}  // namespace

struct PartitionDriver::State {
  EFI_DRIVER_BINDING_PROTOCOL Binding{};  // first: the binding steps back to the driver
  Firmware &Fw;
  std::vector<std::unique_ptr<MANAGED_DISK>> Disks;

  explicit State(Firmware &F) : Fw(F) {}

  static State *From(EFI_DRIVER_BINDING_PROTOCOL *This) { return reinterpret_cast<State *>(This); }
  MANAGED_DISK *Find(EFI_HANDLE Handle) {
    for (auto &Disk : Disks) {
      if (Disk->Handle == Handle) {
        return Disk.get();
      }
    }
    return nullptr;
  }
  EFI_BOOT_SERVICES *Bs() const { return Fw.BootServices(); }
  EFI_HANDLE Agent() const { return Binding.DriverBindingHandle; }

  void MakePartition(MANAGED_DISK &Disk, const std::vector<UINT8> &DiskPath,
                     const HARDDRIVE_DEVICE_PATH &Node);
  // FALSE when another driver still holds the partition.
  bool RemovePartition(MANAGED_DISK &Disk, PARTITION &P);
};

namespace {

EFI_STATUS EFIAPI BindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *) {
  PartitionDriver::State *S = PartitionDriver::State::From(This);
  void *Interface = nullptr;
  EFI_STATUS Status = S->Bs()->OpenProtocol(Controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &Interface,
                                            S->Agent(), Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  auto *Io = static_cast<EFI_BLOCK_IO_PROTOCOL *>(Interface);
  // A partition holds no table of its own that firmware would look for.
  bool Whole = Io->Media != nullptr && !Io->Media->LogicalPartition && Io->Media->MediaPresent;
  (void)S->Bs()->CloseProtocol(Controller, &EFI_BLOCK_IO_PROTOCOL_GUID, S->Agent(), Controller);
  if (!Whole) {
    return EFI_UNSUPPORTED;
  }
  return S->Bs()->OpenProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, nullptr, S->Agent(),
                               Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS EFIAPI BindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL *) {
  PartitionDriver::State *S = PartitionDriver::State::From(This);
  void *Interface = nullptr;
  EFI_STATUS Status = S->Bs()->OpenProtocol(Controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &Interface,
                                            S->Agent(), Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  void *Path = nullptr;
  Status = S->Bs()->OpenProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path, S->Agent(),
                                 Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  auto *Io = static_cast<EFI_BLOCK_IO_PROTOCOL *>(Interface);
  std::vector<HARDDRIVE_DEVICE_PATH> Table;
  if (Status == EFI_SUCCESS) {
    Table = ReadPartitionTable([Io](UINT64 Offset, size_t Size,
                                    void *Buffer) { return ReadBytes(Io, Offset, Size, Buffer); },
                               Io->Media->BlockSize, Io->Media->LastBlock + 1);
  }
  // A disk without partitions is left to whoever reads it whole.
  if (Table.empty()) {
    (void)S->Bs()->CloseProtocol(Controller, &EFI_BLOCK_IO_PROTOCOL_GUID, S->Agent(), Controller);
    return Status == EFI_SUCCESS ? EFI_NOT_FOUND : Status;
  }
  auto Disk = std::make_unique<MANAGED_DISK>();
  Disk->Handle = Controller;
  Disk->BlockIo = Io;
  std::vector<UINT8> DiskPath = nodes::WithoutEnd(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path));
  for (const HARDDRIVE_DEVICE_PATH &Node : Table) {
    S->MakePartition(*Disk, DiskPath, Node);
  }
  S->Disks.push_back(std::move(Disk));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                              UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  PartitionDriver::State *S = PartitionDriver::State::From(This);
  MANAGED_DISK *Disk = S->Find(Controller);
  if (Disk == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  bool AllDown = true;
  for (size_t Index = Disk->Partitions.size(); Index-- > 0;) {
    PARTITION &P = *Disk->Partitions[Index];
    bool Asked =
        NumberOfChildren == 0 || std::find(ChildHandleBuffer, ChildHandleBuffer + NumberOfChildren,
                                           P.Info.Handle) != ChildHandleBuffer + NumberOfChildren;
    if (!Asked) {
      continue;
    }
    if (!S->RemovePartition(*Disk, P)) {
      AllDown = false;
      continue;
    }
    Disk->Partitions.erase(Disk->Partitions.begin() + static_cast<std::ptrdiff_t>(Index));
  }
  if (!AllDown) {
    return EFI_DEVICE_ERROR;
  }
  if (NumberOfChildren != 0) {
    return EFI_SUCCESS;
  }
  if (!Disk->Partitions.empty()) {
    return EFI_DEVICE_ERROR;
  }
  (void)S->Bs()->CloseProtocol(Controller, &EFI_BLOCK_IO_PROTOCOL_GUID, S->Agent(), Controller);
  S->Disks.erase(std::find_if(S->Disks.begin(), S->Disks.end(),
                              [&](const auto &Entry) { return Entry.get() == Disk; }));
  return EFI_SUCCESS;
}

}  // namespace

void PartitionDriver::State::MakePartition(MANAGED_DISK &Disk, const std::vector<UINT8> &DiskPath,
                                           const HARDDRIVE_DEVICE_PATH &Node) {
  auto P = std::make_unique<PARTITION>();
  P->Disk = Disk.BlockIo;
  P->Media = *Disk.BlockIo->Media;
  P->Media.LogicalPartition = TRUE;
  P->Media.LastBlock = Node.PartitionSize - 1;
  P->Media.LowestAlignedLba = 0;
  P->BlockIo = {Disk.BlockIo->Revision, &P->Media,      PartitionReset,
                PartitionRead,          PartitionWrite, PartitionFlush};
  P->Info.Number = Node.PartitionNumber;
  P->Info.StartLba = Node.PartitionStart;
  P->Info.Blocks = Node.PartitionSize;
  P->Info.DevicePath = DiskPath;
  nodes::AppendNode(P->Info.DevicePath, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, Node);
  nodes::AppendEnd(P->Info.DevicePath);
  EFI_HANDLE Handle = nullptr;
  if (Fw.InstallProtocol(&Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, P->Info.DevicePath.data()) !=
      EFI_SUCCESS) {
    return;
  }
  P->Info.Handle = Handle;
  if (Fw.InstallProtocol(&Handle, &P->BlockIo) != EFI_SUCCESS) {
    (void)Fw.UninstallProtocol(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, P->Info.DevicePath.data());
    return;
  }
  void *Interface = nullptr;
  (void)Bs()->OpenProtocol(Disk.Handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &Interface, Agent(), Handle,
                           EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  EFI_BLOCK_IO_PROTOCOL *Own = &P->BlockIo;
  P->FileSystem =
      FatFileSystem::Install(Fw, Handle, [Own](UINT64 Offset, size_t Size, void *Buffer) {
        return ReadBytes(Own, Offset, Size, Buffer);
      });
  P->Info.FileSystem = P->FileSystem.get();
  Disk.Partitions.push_back(std::move(P));
}

bool PartitionDriver::State::RemovePartition(MANAGED_DISK &Disk, PARTITION &P) {
  EFI_HANDLE Handle = P.Info.Handle;
  if (P.FileSystem != nullptr && P.FileSystem->OpenFiles() != 0) {
    return false;
  }
  P.FileSystem.reset();
  (void)Bs()->CloseProtocol(Disk.Handle, &EFI_BLOCK_IO_PROTOCOL_GUID, Agent(), Handle);
  if (Bs()->UninstallMultipleProtocolInterfaces(Handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &P.BlockIo,
                                                &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                P.Info.DevicePath.data(), nullptr) != EFI_SUCCESS) {
    void *Interface = nullptr;
    (void)Bs()->OpenProtocol(Disk.Handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &Interface, Agent(), Handle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    EFI_BLOCK_IO_PROTOCOL *Own = &P.BlockIo;
    P.FileSystem =
        FatFileSystem::Install(Fw, Handle, [Own](UINT64 Offset, size_t Size, void *Buffer) {
          return ReadBytes(Own, Offset, Size, Buffer);
        });
    P.Info.FileSystem = P.FileSystem.get();
    return false;
  }
  return true;
}

PartitionDriver::PartitionDriver(Firmware &Fw) : S_(std::make_unique<State>(Fw)) {
  S_->Binding = {BindingSupported, BindingStart, BindingStop, 0x10, Fw.FirmwareImage(), nullptr};
  EFI_HANDLE Handle = nullptr;
  (void)Fw.InstallProtocol(&Handle, EFI_DRIVER_BINDING_PROTOCOL_GUID, &S_->Binding);
  S_->Binding.DriverBindingHandle = Handle;
}

PartitionDriver::~PartitionDriver() {
  if (Firmware::Current() != &S_->Fw) {
    return;
  }
  while (!S_->Disks.empty()) {
    size_t Before = S_->Disks.size();
    (void)S_->Fw.BootServices()->DisconnectController(S_->Disks.back()->Handle,
                                                      S_->Binding.DriverBindingHandle, nullptr);
    if (S_->Disks.size() == Before) {
      break;  // still held: the firmware records the fault when it goes
    }
  }
  (void)S_->Fw.UninstallProtocol(S_->Binding.DriverBindingHandle, EFI_DRIVER_BINDING_PROTOCOL_GUID,
                                 &S_->Binding);
}

EFI_HANDLE PartitionDriver::BindingHandle() const {
  return S_->Binding.DriverBindingHandle;
}

std::vector<DiskPartition> PartitionDriver::Partitions(EFI_HANDLE Disk) const {
  std::vector<DiskPartition> Out;
  if (MANAGED_DISK *Managed = S_->Find(Disk)) {
    for (const auto &P : Managed->Partitions) {
      Out.push_back(P->Info);
    }
  }
  return Out;
}

}  // namespace platform
