// The iSCSI part of ./run boot: a real target (tgtd) offering a small disk image,
// a network controller in the host firmware whose stored settings name it, and,
// once the firmware has connected its drivers, what Brannock made of it: the
// login, the disk read through the pass-thru and the boot firmware table.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/firmware.h"
#include "platform/partitions.h"
#include "tools/boot/boot_arguments.h"

namespace boot {

class IscsiDiskDemo {
 public:
  // Sets everything up before the images run. Without root, tgt or the disk
  // tools it says why on stdout and does nothing else (Report then only says
  // that there is no disk). Given a target's URL, the port boots from that
  // target instead and no tgtd is started; nothing is written to its disk.
  // The port logs in with the initiator name and address of Arguments when
  // they are set.
  IscsiDiskDemo(platform::Firmware &Fw, const std::filesystem::path &OutputDirectory,
                const BOOT_ARGUMENTS &Arguments);
  ~IscsiDiskDemo();
  IscsiDiskDemo(const IscsiDiskDemo &) = delete;
  IscsiDiskDemo &operator=(const IscsiDiskDemo &) = delete;

  // After ConnectAll: prints the login, the capacity, the partition table and
  // the file on the disk read through the pass-thru, then the block device
  // Marrick made on it with the partitions Partitions found there and the file
  // read through their file system, and the table decoded; writes the table's
  // bytes to <OutputDirectory>/iBFT.bin. Returns false when something expected
  // is missing; for a given target also when its portal cannot be reached, it
  // refuses the login or has no such LUN, each said in one line.
  bool Report(const platform::PartitionDriver &Partitions);
  // After a Report that returned false: the line that says why, without its
  // indentation.
  const std::string &Failure() const;

  // The network controller, for releasing the drivers before it goes.
  EFI_HANDLE Controller() const;

  struct State;

 private:
  std::unique_ptr<State> S_;
};

}  // namespace boot
