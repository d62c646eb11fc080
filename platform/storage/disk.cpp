// Disk image files as block devices, and their partitions.
#include "platform/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "platform/guarded.h"
#include "platform/names.h"
#include "platform/storage/nodes.h"
#include "uefi/protocol/block_io.h"

namespace platform {

namespace {

// VenHw GUID of disks given no device path of their own.
constexpr EFI_GUID HostDiskGuid = {
    0x7C3F0D1E, 0x52A4, 0x4B8E, {0x9E, 0x61, 0x3D, 0x0C, 0x8A, 0x4F, 0x21, 0xB7}};

struct BLOCK_DEVICE;

// One block device: the whole disk or one partition of it.
struct BLOCK_DEVICE {
  EFI_BLOCK_IO_PROTOCOL BlockIo{};  // first: the protocol pointers step back to the device
  EFI_DISK_IO_PROTOCOL DiskIo{};
  // BlockIo.Media points at this member, so a device has to stay at one address; that is why
  // devices are held by unique_ptr and not by value.
  EFI_BLOCK_IO_MEDIA Media{};
  Disk::State *Owner = nullptr;
  UINT64 FirstByte = 0;  // in the image
  // In bytes. ReadRange checks requests against it before FirstByte is added, which keeps a
  // partition's reads inside the partition.
  UINT64 Size = 0;
  EFI_HANDLE Handle = nullptr;
  // Ends with an end node. Its data() pointer is installed as the device path protocol, so the
  // vector must not be changed while the device is installed.
  std::vector<UINT8> Path;
};

}  // namespace

struct Disk::State {
  Firmware &Fw;
  int Fd = -1;
  UINT32 BlockSize;
  // Counts ReadImage calls, not bytes or pread calls; the constructor's own reads of the partition
  // table count too.
  UINTN Reads = 0;
  std::vector<UINT8> OwnPath;  // without the end node
  std::unique_ptr<BLOCK_DEVICE> Whole;
  // Unique pointers keep each device at its address while this vector grows; the protocols and the
  // file system readers hold that address.
  std::vector<std::unique_ptr<BLOCK_DEVICE>> Children;
  std::vector<std::unique_ptr<FatFileSystem>> FileSystems;
  std::vector<DiskPartition> Partitions;

  State(Firmware &F, UINT32 B) : Fw(F), BlockSize(B) {}

  // Offset is from the start of the image, not of a partition. On failure the front of Buffer may
  // already be overwritten.
  bool ReadImage(UINT64 Offset, size_t Size, void *Buffer) {
    Reads++;
    UINT8 *Out = static_cast<UINT8 *>(Buffer);
    // pread may return fewer bytes than asked, so the loop goes on from where the last call
    // stopped. A Size of 0 succeeds without touching the file.
    while (Size > 0) {
      ssize_t Got = pread(Fd, Out, Size, static_cast<off_t>(Offset));
      // Zero means the end of the image was reached with bytes still wanted, which counts as a
      // failure just like -1.
      if (Got <= 0) {
        return false;
      }
      Out += Got;
      Offset += static_cast<UINT64>(Got);
      Size -= static_cast<size_t>(Got);
    }
    return true;
  }
};

namespace {

BLOCK_DEVICE *FromBlockIo(EFI_BLOCK_IO_PROTOCOL *This) {
  return reinterpret_cast<BLOCK_DEVICE *>(This);
}

// DiskIo is not the first member, so its offset is taken off to get back to the start of the
// device.
BLOCK_DEVICE *FromDiskIo(EFI_DISK_IO_PROTOCOL *This) {
  return reinterpret_cast<BLOCK_DEVICE *>(reinterpret_cast<UINT8 *>(This) -
                                          offsetof(BLOCK_DEVICE, DiskIo));
}

EFI_STATUS ReadRange(BLOCK_DEVICE &D, UINT64 Offset, UINTN Size, VOID *Buffer) {
  // Compared by subtraction so that Offset + Size cannot wrap. With D.Size 4096, an Offset of 4000
  // leaves 96 bytes and a Size of 200 is refused; an Offset of 4096 passes only with a Size of 0.
  if (Offset > D.Size || Size > D.Size - Offset) {
    return EFI_INVALID_PARAMETER;
  }
  return D.Owner->ReadImage(D.FirstByte + Offset, Size, Buffer) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI BlockReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  ServiceCall Call("EFI_BLOCK_IO_PROTOCOL.Reset");
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// Turns a block number into a byte offset and leaves the check of the far end to ReadRange. Unlike
// DiskRead, it refuses a null Buffer even for a zero size.
EFI_STATUS EFIAPI BlockRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                            UINTN BufferSize, VOID *Buffer) {
  return Guarded("EFI_BLOCK_IO_PROTOCOL.ReadBlocks", [&]() -> EFI_STATUS {
    if (This == nullptr || Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    BLOCK_DEVICE &D = *FromBlockIo(This);
    if (MediaId != D.Media.MediaId) {
      return EFI_MEDIA_CHANGED;
    }
    // Only whole blocks are read: 700 bytes on a disk of 512-byte blocks leave a remainder of 188
    // and are refused.
    if (BufferSize % D.Media.BlockSize != 0) {
      return EFI_BAD_BUFFER_SIZE;
    }
    if (Lba > D.Media.LastBlock) {
      return EFI_INVALID_PARAMETER;
    }
    return ReadRange(D, Lba * D.Media.BlockSize, BufferSize, Buffer);
  });
}

// Refuses without looking at its arguments, in line with Media.ReadOnly and the image being opened
// read-only.
EFI_STATUS EFIAPI BlockWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                             UINTN BufferSize, VOID *Buffer) {
  ServiceCall Call("EFI_BLOCK_IO_PROTOCOL.WriteBlocks");
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI BlockFlush(EFI_BLOCK_IO_PROTOCOL *This) {
  ServiceCall Call("EFI_BLOCK_IO_PROTOCOL.FlushBlocks");
  return EFI_SUCCESS;
}

// Offset and BufferSize are in bytes and need no block alignment. A null Buffer is accepted when
// nothing is to be read.
EFI_STATUS EFIAPI DiskRead(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset,
                           UINTN BufferSize, VOID *Buffer) {
  return Guarded("EFI_DISK_IO_PROTOCOL.ReadDisk", [&]() -> EFI_STATUS {
    if (This == nullptr || (Buffer == nullptr && BufferSize != 0)) {
      return EFI_INVALID_PARAMETER;
    }
    BLOCK_DEVICE &D = *FromDiskIo(This);
    if (MediaId != D.Media.MediaId) {
      return EFI_MEDIA_CHANGED;
    }
    return ReadRange(D, Offset, BufferSize, Buffer);
  });
}

EFI_STATUS EFIAPI DiskWrite(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset,
                            UINTN BufferSize, VOID *Buffer) {
  ServiceCall Call("EFI_DISK_IO_PROTOCOL.WriteDisk");
  return EFI_WRITE_PROTECTED;
}

// Builds a device on the heap, fills in its media and then installs its three protocols on one new
// handle. The protocols point into the device, so the caller must keep it alive until RemoveDevice
// has run.
std::unique_ptr<BLOCK_DEVICE> MakeDevice(Disk::State &S, UINT64 FirstByte, UINT64 Size,
                                         std::vector<UINT8> Path, bool Partition) {
  auto D = std::make_unique<BLOCK_DEVICE>();
  D->Owner = &S;
  D->FirstByte = FirstByte;
  D->Size = Size;
  D->Path = std::move(Path);
  // The media never changes, so the id is fixed; BlockRead and DiskRead answer EFI_MEDIA_CHANGED
  // to a call with another id.
  D->Media.MediaId = 1;
  D->Media.MediaPresent = TRUE;
  D->Media.LogicalPartition = Partition;
  D->Media.ReadOnly = TRUE;
  D->Media.BlockSize = S.BlockSize;
  // Zero means that callers' buffers need no special alignment.
  D->Media.IoAlign = 0;
  // The number of the last block, not the count: 1 MiB in 512-byte blocks is 2048 blocks and gives
  // 2047.
  D->Media.LastBlock = Size / S.BlockSize - 1;
  D->Media.LogicalBlocksPerPhysicalBlock = 1;
  D->BlockIo = {
      EFI_BLOCK_IO_PROTOCOL_REVISION3, &D->Media, BlockReset, BlockRead, BlockWrite, BlockFlush};
  D->DiskIo = {EFI_DISK_IO_PROTOCOL_REVISION, DiskRead, DiskWrite};
  (void)S.Fw.InstallProtocol(&D->Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, D->Path.data());
  (void)S.Fw.InstallProtocol(&D->Handle, &D->BlockIo);
  (void)S.Fw.InstallProtocol(&D->Handle, &D->DiskIo);
  return D;
}

// Takes off what MakeDevice installed, in reverse order. A handle the firmware no longer knows is
// left alone.
void RemoveDevice(Firmware &Fw, BLOCK_DEVICE &D) {
  if (!Fw.IsHandle(D.Handle)) {
    return;
  }
  (void)Fw.UninstallProtocol(D.Handle, EFI_DISK_IO_PROTOCOL_GUID, &D.DiskIo);
  (void)Fw.UninstallProtocol(D.Handle, EFI_BLOCK_IO_PROTOCOL_GUID, &D.BlockIo);
  (void)Fw.UninstallProtocol(D.Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, D.Path.data());
}

}  // namespace

Disk::Disk(Firmware &Fw, const std::string &ImagePath, std::vector<UINT8> DevicePath,
           UINT32 BlockSize)
    : S_(std::make_unique<State>(Fw, BlockSize)) {
  S_->Fd = open(ImagePath.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat Info {};
  // The block size check lets LastBlock cover the whole image with no partial block at its end.
  if (S_->Fd < 0 || fstat(S_->Fd, &Info) != 0 || Info.st_size == 0 ||
      Info.st_size % BlockSize != 0) {
    // A constructor that throws never reaches ~Disk, so the descriptor has to be closed here.
    if (S_->Fd >= 0) {
      close(S_->Fd);
    }
    throw std::runtime_error("Disk: " + ImagePath + " is not a readable image of whole blocks");
  }
  UINT64 Size = static_cast<UINT64>(Info.st_size);
  if (DevicePath.empty()) {
    // Shared by all disks of the process and never reset, so two disks without a path of their own
    // get different vendor nodes.
    static UINT32 Disks = 0;
    UINT32 Index = Disks++;
    std::vector<UINT8> Body(sizeof(EFI_GUID) + sizeof(Index));
    std::memcpy(Body.data(), &HostDiskGuid, sizeof(EFI_GUID));
    std::memcpy(Body.data() + sizeof(EFI_GUID), &Index, sizeof(Index));
    nodes::Append(DevicePath, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Body.data(), Body.size());
  }
  // Kept without an end node so that further nodes can be appended; WholePath below is the
  // finished copy.
  S_->OwnPath = DevicePath;
  nodes::PATH WholePath = DevicePath;
  nodes::AppendEnd(WholePath);
  S_->Whole = MakeDevice(*S_, 0, Size, WholePath, false);
  // The disk's partitions are made here, so the disk is held as their driver would hold it.
  void *Interface = nullptr;
  (void)Fw.BootServices()->OpenProtocol(S_->Whole->Handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &Interface,
                                        Fw.FirmwareImage(), S_->Whole->Handle,
                                        EFI_OPEN_PROTOCOL_BY_DRIVER);

  State *Owner = S_.get();
  // Captures the state rather than this Disk, as the state stays put on the heap.
  DISK_READER ReadDisk = [Owner](UINT64 Offset, size_t Count, void *Buffer) {
    return Owner->ReadImage(Offset, Count, Buffer);
  };
  for (const HARDDRIVE_DEVICE_PATH &Node :
       ReadPartitionTable(ReadDisk, BlockSize, Size / BlockSize)) {
    nodes::PATH Path = DevicePath;
    nodes::AppendNode(Path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, Node);
    nodes::AppendEnd(Path);
    // The table counts in blocks, the device in bytes: a start of 2048 with 512-byte blocks
    // becomes byte 1048576.
    S_->Children.push_back(MakeDevice(*S_, Node.PartitionStart * BlockSize,
                                      Node.PartitionSize * BlockSize, Path, true));
    BLOCK_DEVICE *Device = S_->Children.back().get();
    DiskPartition Partition{Node.PartitionNumber, Node.PartitionStart, Node.PartitionSize,
                            Device->Handle,       Device->Path,        nullptr};
    // The reader gets offsets within the partition, applies the same bounds as ReadRange and goes
    // straight to the image without a protocol call.
    std::unique_ptr<FatFileSystem> Fs = FatFileSystem::Install(
        Fw, Device->Handle, [Owner, Device](uint64_t Offset, size_t Count, void *Buffer) {
          return Offset <= Device->Size && Count <= Device->Size - Offset &&
                 Owner->ReadImage(Device->FirstByte + Offset, Count, Buffer);
        });
    // Taken before Fs is moved away below. It stays null for a partition on which no file system
    // was installed, and the partition is listed all the same.
    Partition.FileSystem = Fs.get();
    if (Fs != nullptr) {
      S_->FileSystems.push_back(std::move(Fs));
    }
    S_->Partitions.push_back(std::move(Partition));
  }
}

Disk::~Disk() {
  // File systems go first: their readers point to the child devices and their protocols sit on the
  // children's handles.
  S_->FileSystems.clear();
  // Handles are touched only while their firmware is the current one; the descriptor is closed in
  // either case.
  if (Firmware::Current() == &S_->Fw) {
    for (auto &Child : S_->Children) {
      RemoveDevice(S_->Fw, *Child);
    }
    (void)S_->Fw.BootServices()->CloseProtocol(S_->Whole->Handle, &EFI_BLOCK_IO_PROTOCOL_GUID,
                                               S_->Fw.FirmwareImage(), S_->Whole->Handle);
    // The whole disk goes last, after its partitions are gone and the driver's open from the
    // constructor is closed.
    RemoveDevice(S_->Fw, *S_->Whole);
  }
  close(S_->Fd);
}

EFI_HANDLE Disk::Handle() const {
  return S_->Whole->Handle;
}

const std::vector<UINT8> &Disk::DevicePath() const {
  return S_->Whole->Path;
}

const std::vector<DiskPartition> &Disk::Partitions() const {
  return S_->Partitions;
}

UINTN Disk::ReadCount() const {
  return S_->Reads;
}

}  // namespace platform
