// Small disk images for the iSCSI data tests and for ./run boot: a partition table
// (sfdisk, from Debian's fdisk) with one FAT partition (mtools) holding one known
// file. The partition starts at 1 MiB and is typed as an EFI system partition, so
// that firmware finds the file system on it.
//
//   interop::DiskImage Disk = interop::MakeDiskImage(Directory / "disk.img", 16 << 20);
//   Target.AddLunFile(1, 1, Disk.Path);
//   ... the initiator writes ...
//   EXPECT_EQ(interop::ReadImageFile(Disk, Disk.FileName), Disk.FileContent);
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace interop {

enum class PartitionTable { Mbr, Gpt };

struct DiskImageOptions {
  PartitionTable Table = PartitionTable::Gpt;
  std::string VolumeLabel = "BRANNOCK";  // at most 11 characters
  std::string FileName = "HELLO.TXT";    // 8.3, in the root directory
  std::string FileContent = "Brannock reads this file over iSCSI.\n";
  // FAT32 whatever the size (mformat picks FAT12 or FAT16 for small partitions).
  bool Fat32 = false;
};

struct DiskImage {
  std::filesystem::path Path;
  uint64_t Size = 0;
  uint64_t PartitionOffset = 0;  // bytes from the start of the image
  uint64_t PartitionSize = 0;    // bytes
  PartitionTable Table = PartitionTable::Gpt;
  std::string FileName;
  std::string FileContent;
};

// Throws PeerError naming the Debian package of a missing tool.
void RequireDiskTools();

// Writes a Size-byte image (at least 4 MiB, whole 512-byte sectors) at Path, replacing
// any file there. Throws PeerError with the failing tool's output.
DiskImage MakeDiskImage(const std::filesystem::path &Path, uint64_t Size,
                        const DiskImageOptions &Options = {});

// A file of the image's FAT partition, read with mtools. Throws PeerError when the
// file system or the file cannot be read.
std::string ReadImageFile(const DiskImage &Disk, const std::string &Name);

}  // namespace interop
