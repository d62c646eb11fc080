// A disk image file as a block device: block I/O and disk I/O on the disk's
// handle, one child handle per partition of its GPT or MBR table (with a
// hard-drive node ending its device path, block I/O and disk I/O), and a simple
// file system on every partition that holds a FAT file system. The image is
// only read. The disk holds its own block I/O as the driver of its partitions,
// so that the firmware's partition driver leaves it alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/firmware.h"
#include "platform/partitions.h"
#include "uefi/device_path.h"

namespace platform {

class Disk {
 public:
  // DevicePath: the disk's own nodes without an end node; empty gives
  // VenHw(<fixed disk GUID>,<Index>). Throws std::runtime_error when the image
  // cannot be opened or is not whole blocks.
  Disk(Firmware &Fw, const std::string &ImagePath, std::vector<UINT8> DevicePath = {},
       UINT32 BlockSize = 512);
  ~Disk();
  Disk(const Disk &) = delete;
  Disk &operator=(const Disk &) = delete;

  EFI_HANDLE Handle() const;
  const std::vector<UINT8> &DevicePath() const;
  const std::vector<DiskPartition> &Partitions() const;
  // Reads through the disk I/O and block I/O protocols so far.
  UINTN ReadCount() const;

  struct State;

 private:
  std::unique_ptr<State> S_;
};

}  // namespace platform
