// Partitions: the GPT or MBR table of a disk read as hard-drive nodes, and the
// firmware's partition driver, which binds to every whole-disk block device
// with a device path (whoever made it: a disk image file, a SCSI disk driver)
// and makes one child handle per partition (the disk's path and the partition's
// hard-drive node, block I/O over the disk's) with a simple file system on each
// that holds a FAT file system.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/file_system.h"
#include "platform/firmware.h"
#include "uefi/device_path.h"

namespace platform {

struct DiskPartition {
  UINT32 Number = 0;  // from 1, as the hard-drive node carries it
  UINT64 StartLba = 0;
  UINT64 Blocks = 0;
  EFI_HANDLE Handle = nullptr;
  std::vector<UINT8> DevicePath;        // with its end node
  FatFileSystem *FileSystem = nullptr;  // null when the partition holds no FAT
};

// Reads Size bytes at Offset of the disk; false on an error.
using DISK_READER = std::function<bool(UINT64 Offset, size_t Size, void *Buffer)>;

// The partitions of the GPT (behind a protective MBR) or of the MBR in the first
// blocks of a disk of DiskBlocks blocks, as their hard-drive nodes; entries that
// reach past the disk, unused entries and extended partitions are left out.
// Nothing when the disk has no table.
std::vector<HARDDRIVE_DEVICE_PATH> ReadPartitionTable(const DISK_READER &Read, UINT32 BlockSize,
                                                      UINT64 DiskBlocks);

class PartitionDriver {
 public:
  // Installs the driver binding; ConnectController (or ConnectAll) brings it to
  // the disks.
  explicit PartitionDriver(Firmware &Fw);
  // Takes down the partitions it made and uninstalls the binding.
  ~PartitionDriver();
  PartitionDriver(const PartitionDriver &) = delete;
  PartitionDriver &operator=(const PartitionDriver &) = delete;

  EFI_HANDLE BindingHandle() const;
  // The partitions made on Disk's handle, in table order; empty when it is not
  // started on it.
  std::vector<DiskPartition> Partitions(EFI_HANDLE Disk) const;

  struct State;

 private:
  std::unique_ptr<State> S_;
};

}  // namespace platform
