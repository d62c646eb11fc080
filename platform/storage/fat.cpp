/*
 * Mounting checks the boot sector and derives from it the FAT width and the byte offsets that
 * later calls rely on. A lookup or read starts from an Entry, follows its cluster chain through
 * the first FAT, and turns cluster numbers into offsets for the reader callback. Directories are
 * loaded whole and decoded into entries, whose first cluster and size then drive file reads.
 * Nothing is cached between calls, so the table is read again each time. Damaged chains and failed
 * reads come back as an empty optional.
 */
#include "platform/storage/fat.h"

#include <algorithm>
#include <cstring>

#include "platform/text_case.h"

namespace platform::fat {

namespace {

uint16_t Le16(const uint8_t *B) {
  return uint16_t(B[0] | (B[1] << 8));
}

uint32_t Le32(const uint8_t *B) {
  return uint32_t(B[0]) | (uint32_t(B[1]) << 8) | (uint32_t(B[2]) << 16) | (uint32_t(B[3]) << 24);
}

// NAME.EXT from the 11 bytes of a short entry, with the lower-case flags that
// some writers set in byte 12.
std::u16string ShortName(const uint8_t *E) {
  auto Part = [&](size_t From, size_t Count, bool Lower) {
    std::u16string Out;
    for (size_t At = From; At < From + Count; At++) {
      // A first byte of 0xE5 means a deleted entry, so a name that really starts with that byte is
      // stored with 0x05 instead.
      char16_t C = E[At] == 0x05 && At == 0 ? 0xE5 : E[At];
      if (Lower && C >= u'A' && C <= u'Z') {
        C = char16_t(C - u'A' + u'a');
      }
      Out.push_back(C);
    }
    while (!Out.empty() && Out.back() == u' ') {
      Out.pop_back();
    }
    return Out;
  };
  std::u16string Name = Part(0, 8, (E[12] & 0x08) != 0);
  std::u16string Extension = Part(8, 3, (E[12] & 0x10) != 0);
  return Extension.empty() ? Name : Name + u"." + Extension;
}

uint8_t ShortNameChecksum(const uint8_t *E) {
  uint8_t Sum = 0;
  for (int At = 0; At < 11; At++) {
    // Rotates the sum right by one bit and adds the next byte, modulo 256. Long-name pieces carry
    // this value to show which short entry they belong to.
    Sum = uint8_t(((Sum & 1) << 7) + (Sum >> 1) + E[At]);
  }
  return Sum;
}

}  // namespace

std::unique_ptr<Volume> Volume::Open(READER Read) {
  std::unique_ptr<Volume> V(new Volume(std::move(Read)));
  if (!V->Mount()) {
    return nullptr;
  }
  return V;
}

bool Volume::Mount() {
  uint8_t Boot[512];
  if (!Read_(0, sizeof(Boot), Boot) || Boot[510] != 0x55 || Boot[511] != 0xAA) {
    return false;
  }
  BytesPerSector_ = Le16(Boot + 11);
  uint32_t SectorsPerCluster = Boot[13];
  uint32_t Reserved = Le16(Boot + 14);
  uint32_t Fats = Boot[16];
  RootEntries_ = Le16(Boot + 17);
  // The 16-bit counts are zero when the value needs the 32-bit field, here and for the FAT size.
  uint32_t TotalSectors = Le16(Boot + 19) != 0 ? Le16(Boot + 19) : Le32(Boot + 32);
  uint32_t FatSectors = Le16(Boot + 22) != 0 ? Le16(Boot + 22) : Le32(Boot + 36);
  bool PowerOfTwo = BytesPerSector_ != 0 && (BytesPerSector_ & (BytesPerSector_ - 1)) == 0;
  if (!PowerOfTwo || BytesPerSector_ < 512 || BytesPerSector_ > 4096 || SectorsPerCluster == 0 ||
      (SectorsPerCluster & (SectorsPerCluster - 1)) != 0 || Reserved == 0 || Fats == 0 ||
      FatSectors == 0 || TotalSectors == 0) {
    return false;
  }
  ClusterSize_ = BytesPerSector_ * SectorsPerCluster;
  uint32_t RootSectors = (RootEntries_ * 32 + BytesPerSector_ - 1) / BytesPerSector_;
  // A 1.44 MB floppy has 1 reserved sector, two FATs of 9 and 224 root entries filling 14 sectors,
  // so data starts at sector 33.
  uint64_t DataStart = uint64_t(Reserved) + uint64_t(Fats) * FatSectors + RootSectors;
  if (DataStart >= TotalSectors) {
    return false;
  }
  Clusters_ = uint32_t((TotalSectors - DataStart) / SectorsPerCluster);
  // The cluster count alone decides the width. The floppy's 2880 - 33 = 2847 one-sector clusters
  // make it FAT12.
  Bits_ = Clusters_ < 4085 ? 12 : Clusters_ < 65525 ? 16 : 32;
  FatOffset_ = uint64_t(Reserved) * BytesPerSector_;
  FatSize_ = FatSectors * BytesPerSector_;
  RootOffset_ = FatOffset_ + uint64_t(Fats) * FatSize_;
  DataOffset_ = DataStart * BytesPerSector_;
  // The table must hold an entry for every cluster.
  uint64_t Needed = (uint64_t(Clusters_) + 2) * Bits_ / 8;
  if (Needed > FatSize_) {
    return false;
  }
  const uint8_t *LabelField = Boot + 43;
  if (Bits_ == 32) {
    if (RootEntries_ != 0) {
      return false;
    }
    RootCluster_ = Le32(Boot + 44);
    LabelField = Boot + 71;
  }
  // The label field is meaningful only when the extended boot signature is present; FAT32 keeps
  // both further along in the sector. Without it the label stays empty.
  if (Boot[Bits_ == 32 ? 66 : 38] == 0x29) {
    for (int At = 0; At < 11; At++) {
      Label_.push_back(LabelField[At]);
    }
    while (!Label_.empty() && Label_.back() == u' ') {
      Label_.pop_back();
    }
  }
  return true;
}

Entry Volume::Root() const {
  Entry Root;
  Root.IsRoot = true;
  Root.Attributes = ATTR_DIRECTORY;
  Root.FirstCluster = Bits_ == 32 ? RootCluster_ : 0;
  return Root;
}

std::optional<uint32_t> Volume::NextCluster(uint32_t Cluster) const {
  // FAT12 packs two entries into 3 bytes. Cluster 5 starts at byte 7 and, being odd, takes the
  // upper 12 bits of the two bytes there; an even cluster takes the lower 12.
  uint64_t Offset = Bits_ == 12 ? Cluster + Cluster / 2 : uint64_t(Cluster) * (Bits_ / 8);
  uint8_t Bytes[4] = {};
  if (Offset + (Bits_ == 32 ? 4 : 2) > FatSize_ ||
      !Read_(FatOffset_ + Offset, Bits_ == 32 ? 4 : 2, Bytes)) {
    return std::nullopt;
  }
  if (Bits_ == 12) {
    uint16_t Value = Le16(Bytes);
    return (Cluster & 1) != 0 ? Value >> 4 : Value & 0xFFF;
  }
  // The top 4 bits of a FAT32 entry are reserved and not part of the cluster number.
  return Bits_ == 16 ? Le16(Bytes) : Le32(Bytes) & 0x0FFFFFFF;
}

std::optional<std::vector<uint32_t>> Volume::Chain(uint32_t First) const {
  std::vector<uint32_t> Out;
  // Values from here up end a chain. Zero, which marks a free cluster, is below 2 and so makes the
  // chain broken.
  uint32_t EndMark = Bits_ == 12 ? 0xFF8 : Bits_ == 16 ? 0xFFF8 : 0x0FFFFFF8;
  for (uint32_t Cluster = First; Cluster < EndMark;) {
    // A chain longer than the volume has clusters loops.
    if (Cluster < 2 || Cluster >= Clusters_ + 2 || Out.size() > Clusters_) {
      return std::nullopt;
    }
    Out.push_back(Cluster);
    std::optional<uint32_t> Next = NextCluster(Cluster);
    if (!Next) {
      return std::nullopt;
    }
    Cluster = *Next;
  }
  return Out;
}

uint64_t Volume::ClusterOffset(uint32_t Cluster) const {
  // Data clusters are numbered from 2, so cluster 2 sits at the start of the data area. Smaller
  // numbers must not reach this; Chain rejects them.
  return DataOffset_ + uint64_t(Cluster - 2) * ClusterSize_;
}

uint64_t Volume::FreeBytes() const {
  uint64_t Free = 0;
  for (uint32_t Cluster = 2; Cluster < Clusters_ + 2; Cluster++) {
    std::optional<uint32_t> Next = NextCluster(Cluster);
    // An entry that cannot be read counts as used. The table is read once per cluster, so this is
    // slow on large volumes.
    Free += Next && *Next == 0 ? ClusterSize_ : 0;
  }
  return Free;
}

std::optional<std::vector<uint8_t>> Volume::DirectoryBytes(const Entry &Directory) const {
  std::vector<uint8_t> Bytes;
  // FAT12 and FAT16 keep the root in a fixed area outside the clusters, so it has no chain to
  // follow.
  if (Directory.IsRoot && Bits_ != 32) {
    Bytes.resize(size_t(RootEntries_) * 32);
    if (!Read_(RootOffset_, Bytes.size(), Bytes.data())) {
      return std::nullopt;
    }
    return Bytes;
  }
  std::optional<std::vector<uint32_t>> Clusters = Chain(Directory.FirstCluster);
  if (!Clusters) {
    return std::nullopt;
  }
  Bytes.resize(Clusters->size() * size_t(ClusterSize_));
  for (size_t Index = 0; Index < Clusters->size(); Index++) {
    if (!Read_(ClusterOffset((*Clusters)[Index]), ClusterSize_,
               Bytes.data() + Index * ClusterSize_)) {
      return std::nullopt;
    }
  }
  return Bytes;
}

std::optional<std::vector<Entry>> Volume::List(const Entry &Directory) const {
  std::optional<std::vector<uint8_t>> Bytes = DirectoryBytes(Directory);
  if (!Bytes) {
    return std::nullopt;
  }
  std::vector<Entry> Out;
  std::u16string LongName;
  uint8_t LongChecksum = 0;
  for (size_t At = 0; At + 32 <= Bytes->size(); At += 32) {
    const uint8_t *E = Bytes->data() + At;
    // A zero first byte ends the directory; whatever follows is not an entry.
    if (E[0] == 0x00) {
      break;
    }
    if (E[0] == 0xE5) {
      LongName.clear();
      continue;
    }
    if ((E[11] & 0x3F) == 0x0F) {
      // Long-name pieces come last piece first; each holds 13 characters.
      static constexpr int Offsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      std::u16string Piece;
      for (int Offset : Offsets) {
        char16_t C = Le16(E + Offset);
        if (C == 0 || C == 0xFFFF) {
          break;
        }
        Piece.push_back(C);
      }
      // This bit marks the piece stored first, which holds the end of the name, so leftovers of an
      // earlier name are dropped. Later pieces go in front: a 20-character name arrives as 7
      // characters, then 13.
      if ((E[0] & 0x40) != 0) {
        LongName.clear();
      }
      LongName = Piece + LongName;
      LongChecksum = E[13];
      continue;
    }
    Entry Item;
    Item.Attributes = E[11];
    bool Dot = E[0] == '.';
    // Must come after the long-name test, because those pieces have the volume label bit set too.
    if ((Item.Attributes & ATTR_VOLUME_ID) != 0 || Dot) {
      LongName.clear();
      continue;
    }
    // A checksum mismatch means the pieces belong to some other entry, for instance after a tool
    // unaware of long names rewrote the short one. The short name is used then.
    Item.Name = !LongName.empty() && LongChecksum == ShortNameChecksum(E) ? LongName : ShortName(E);
    LongName.clear();
    Item.FirstCluster = (Bits_ == 32 ? uint32_t(Le16(E + 20)) << 16 : 0) | Le16(E + 26);
    Item.Size = Le32(E + 28);
    Item.Time = Le16(E + 22);
    Item.Date = Le16(E + 24);
    Out.push_back(std::move(Item));
  }
  return Out;
}

std::optional<Entry> Volume::Find(const Entry &Directory, std::u16string_view Name) const {
  std::optional<std::vector<Entry>> Entries = List(Directory);
  if (!Entries) {
    return std::nullopt;
  }
  for (Entry &Item : *Entries) {
    if (SameIgnoringCase(Item.Name, Name)) {
      return Item;
    }
  }
  return std::nullopt;
}

std::optional<size_t> Volume::Read(const Entry &File, uint64_t Offset, size_t Size,
                                   void *Buffer) const {
  // Returns before the chain is looked at, because an empty file has no first cluster.
  if (Offset >= File.Size || Size == 0) {
    return size_t(0);
  }
  Size = size_t(std::min<uint64_t>(Size, File.Size - Offset));
  std::optional<std::vector<uint32_t>> Clusters = Chain(File.FirstCluster);
  // A chain too short for the recorded size is an error. This also keeps the index in the loop
  // below within Clusters.
  if (!Clusters || uint64_t(Clusters->size()) * ClusterSize_ < File.Size) {
    return std::nullopt;
  }
  uint8_t *Out = static_cast<uint8_t *>(Buffer);
  size_t Done = 0;
  while (Done < Size) {
    uint64_t At = Offset + Done;
    uint32_t Cluster = (*Clusters)[At / ClusterSize_];
    uint32_t Within = uint32_t(At % ClusterSize_);
    // Stops at the cluster's end. With 4096-byte clusters, 4000 bytes from offset 5000 are read as
    // 3192 from the second cluster and 808 from the third.
    size_t Count = std::min<size_t>(Size - Done, ClusterSize_ - Within);
    if (!Read_(ClusterOffset(Cluster) + Within, Count, Out + Done)) {
      return std::nullopt;
    }
    Done += Count;
  }
  return Done;
}

}  // namespace platform::fat
