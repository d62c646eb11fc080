// What the firmware's disk stack makes of an iSCSI LUN: the block device the
// SCSI disk driver (Marrick) made on Brannock's pass-thru, the partitions the
// firmware's partition driver found on it, and a file read through the simple
// file system of a partition, as a boot manager would read a loader.
#pragma once

#include <optional>
#include <string>

#include "platform/firmware.h"
#include "platform/partitions.h"

namespace boot {

struct DISK_STACK_FILE {
  std::string Name;     // in the root directory, e.g. "HELLO.TXT"
  std::string Content;  // what it must hold
};

// Prints the block device on PassThruHandle, its partitions and, when File is
// given, the file read through the first partition with a file system; the
// failure (one line) when there is no block device or the file is not what it
// should be.
std::optional<std::string> ShowDiskStack(platform::Firmware &Fw,
                                         const platform::PartitionDriver &Partitions,
                                         EFI_HANDLE PassThruHandle,
                                         const std::optional<DISK_STACK_FILE> &File);

}  // namespace boot
