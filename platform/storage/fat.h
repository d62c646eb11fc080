// A read-only FAT12/16/32 reader over any byte source: the boot sector's
// geometry, cluster chains, directories with long names, and file data.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::fat {

// Reads Size bytes at Offset from the start of the volume; false on an error.
using READER = std::function<bool(uint64_t Offset, size_t Size, void *Buffer)>;

struct Entry {
  std::u16string Name;  // the long name when there is one, else NAME.EXT
  uint8_t Attributes = 0;
  uint32_t FirstCluster = 0;  // 0 for the root directory of FAT12/16
  uint32_t Size = 0;
  bool IsRoot = false;
  uint16_t Date = 0, Time = 0;  // last write
  bool IsDirectory() const { return IsRoot || (Attributes & 0x10) != 0; }
};

inline constexpr uint8_t ATTR_READ_ONLY = 0x01;
inline constexpr uint8_t ATTR_VOLUME_ID = 0x08;
inline constexpr uint8_t ATTR_DIRECTORY = 0x10;

class Volume {
 public:
  // Nothing when the source holds no FAT file system this reader understands.
  static std::unique_ptr<Volume> Open(READER Read);

  int Bits() const { return Bits_; }  // 12, 16 or 32
  uint32_t ClusterSize() const { return ClusterSize_; }
  uint64_t Size() const { return uint64_t(Clusters_) * ClusterSize_; }
  uint64_t FreeBytes() const;
  const std::u16string &Label() const { return Label_; }
  Entry Root() const;

  // The entries of a directory in on-disk order (no "." and "..", no labels);
  // nothing when the directory cannot be read.
  std::optional<std::vector<Entry>> List(const Entry &Directory) const;
  // The entry Name names in Directory, compared without regard to ASCII case.
  std::optional<Entry> Find(const Entry &Directory, std::u16string_view Name) const;
  // Up to Size bytes of the file from Offset; the count read, or nothing on an error.
  std::optional<size_t> Read(const Entry &File, uint64_t Offset, size_t Size, void *Buffer) const;

 private:
  explicit Volume(READER Read) : Read_(std::move(Read)) {}
  bool Mount();
  std::optional<uint32_t> NextCluster(uint32_t Cluster) const;
  // The clusters of a chain in order; nothing for a broken or looping chain.
  std::optional<std::vector<uint32_t>> Chain(uint32_t First) const;
  uint64_t ClusterOffset(uint32_t Cluster) const;
  std::optional<std::vector<uint8_t>> DirectoryBytes(const Entry &Directory) const;

  READER Read_;
  int Bits_ = 0;
  uint32_t BytesPerSector_ = 0;
  uint32_t ClusterSize_ = 0;
  uint64_t FatOffset_ = 0;
  uint32_t FatSize_ = 0;  // bytes of one FAT
  uint64_t RootOffset_ = 0;
  uint32_t RootEntries_ = 0;
  uint32_t RootCluster_ = 0;
  uint64_t DataOffset_ = 0;
  uint32_t Clusters_ = 0;
  std::u16string Label_;
};

}  // namespace platform::fat
