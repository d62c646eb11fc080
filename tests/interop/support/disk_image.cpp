/*
 * Builds a raw disk image by running sfdisk and mtools as child processes, and reads files back
 * out of it with mcopy. MakeDiskImage works in a fixed order: size the empty file, write the
 * partition table, read it back to learn the partition's place, then format and fill the file
 * system at that byte offset. Each tool run goes through Step, which turns a timeout or non-zero
 * exit into a PeerError with the tool's output. The DiskImage returned carries the path and
 * partition offset that ReadImageFile needs later.
 */
#include "disk_image.h"

#include <fstream>
#include <regex>
#include <vector>

#include "programs.h"

namespace interop {

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kPartitionStart = 2048;  // sectors: 1 MiB, where partitioning tools align
// The backup GPT at the end of the disk: 32 sectors of entries and its header.
constexpr uint64_t kBackupGptSectors = 33;
// 4 MiB is 8192 sectors. With a GPT, 8192 - 2048 - 33 leaves 6111 for the partition, so the
// unsigned subtraction in MakeDiskImage cannot wrap.
constexpr uint64_t kMinimumSize = 4 << 20;

// mtools refuses images it did not expect to find on a floppy drive unless told not to.
const RunOptions kMtools = {.Environment = {{"MTOOLS_SKIP_CHECK", "1"}}};

// Describe gets an empty list of secrets, so the command and its output appear in the message
// unredacted.
void Check(const std::vector<std::string> &Arguments, const ProgramResult &Result,
           const std::string &What) {
  if (!Result.Succeeded()) {
    throw PeerError(What + " failed: " + Describe(Arguments, Result, {}));
  }
}

ProgramResult Step(const std::vector<std::string> &Arguments, const std::string &What,
                   const RunOptions &Options = {}) {
  ProgramResult Result = RunProgram(Arguments, Options);
  Check(Arguments, Result, What);
  return Result;
}

// mtools addresses a partition inside an image as <image>@@<byte offset>.
std::string PartitionDrive(const DiskImage &Disk) {
  return Disk.Path.string() + "@@" + std::to_string(Disk.PartitionOffset);
}

}  // namespace

void RequireDiskTools() {
  RequireProgram("sfdisk", "fdisk");
  RequireProgram("mformat", "mtools");
  RequireProgram("mcopy", "mtools");
}

DiskImage MakeDiskImage(const std::filesystem::path &Path, uint64_t Size,
                        const DiskImageOptions &Options) {
  RequireDiskTools();
  // Must come before the sector arithmetic below, which relies on the minimum size and on a
  // division without remainder.
  if (Size < kMinimumSize || Size % kSector != 0) {
    throw PeerError("MakeDiskImage: " + std::to_string(Size) +
                    " bytes is not a disk of at least 4 MiB in whole sectors");
  }
  // FAT stores a volume label in a field of 11 bytes.
  if (Options.VolumeLabel.size() > 11) {
    throw PeerError("MakeDiskImage: the FAT volume label " + Options.VolumeLabel +
                    " is longer than 11 characters");
  }
  std::string Sfdisk = RequireProgram("sfdisk", "fdisk");
  std::string Mformat = RequireProgram("mformat", "mtools");
  std::string Mcopy = RequireProgram("mcopy", "mtools");

  DiskImage Disk;
  Disk.Path = std::filesystem::absolute(Path);
  Disk.Size = Size;
  Disk.Table = Options.Table;
  Disk.FileName = Options.FileName;
  Disk.FileContent = Options.FileContent;
  std::error_code Ignored;
  // A missing file is no error here. Starting from an empty file and then growing it makes every
  // byte read as zero, so no earlier table or file system shows through.
  std::filesystem::remove(Disk.Path, Ignored);
  { std::ofstream Create(Disk.Path, std::ios::binary); }
  std::filesystem::resize_file(Disk.Path, Size);

  // A 16 MiB image has 32768 sectors: the partition gets 30687 of them with a GPT, and 30720 with
  // an MBR, which keeps no backup at the end.
  uint64_t Sectors = Size / kSector;
  uint64_t PartitionSectors =
      Sectors - kPartitionStart - (Options.Table == PartitionTable::Gpt ? kBackupGptSectors : 0);
  // Fixed identifiers: the same call makes the same table.
  std::string Script =
      Options.Table == PartitionTable::Gpt
          ? "label: gpt\nlabel-id: 4252414E-4E4F-434B-8000-000000000001\n"
            "start=" +
                std::to_string(kPartitionStart) + ", size=" + std::to_string(PartitionSectors) +
                ", type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, "
                "uuid=4252414E-4E4F-434B-8000-000000000002, name=\"EFI system\"\n"
          : "label: dos\nlabel-id: 0x4252414e\nstart=" + std::to_string(kPartitionStart) +
                ", size=" + std::to_string(PartitionSectors) + ", type=ef, bootable\n";
  // Both scratch files sit beside the image, under its name plus a suffix. Files already there
  // under those names are overwritten, then removed.
  std::filesystem::path ScriptPath = Disk.Path.string() + ".sfdisk";
  std::filesystem::path ContentPath = Disk.Path.string() + ".content";
  // Removes the scratch files on every way out of the function, also when a Step throws. Errors
  // are ignored because a destructor must not throw during unwinding.
  struct Cleanup {
    std::vector<std::filesystem::path> Files;
    ~Cleanup() {
      for (const std::filesystem::path &File : Files) {
        std::error_code Ignored;
        std::filesystem::remove(File, Ignored);
      }
    }
  } Scratch{{ScriptPath, ContentPath}};
  { std::ofstream(ScriptPath) << Script; }
  { std::ofstream(ContentPath, std::ios::binary) << Options.FileContent; }

  // Input is a path, not the script's text: RunProgram opens it as the child's stdin. The two --no
  // options suit a plain file, which the kernel does not hold as a partitioned device.
  Step({Sfdisk, "--no-reread", "--no-tell-kernel", "--quiet", Disk.Path.string()},
       "writing the partition table", {.Input = ScriptPath.string()});
  // The table as written, not as asked for: sfdisk may align what it is given.
  ProgramResult Dump = Step({Sfdisk, "--dump", Disk.Path.string()}, "reading the partition table");
  // A dump line with "start= 2048, size= 30687" yields the captures 2048 and 30687, both in
  // sectors; they become bytes below, so the offset is 2048 * 512 = 1048576.
  std::smatch Match;
  if (!std::regex_search(Dump.Out, Match, std::regex(R"(start=\s*(\d+),\s*size=\s*(\d+))"))) {
    throw PeerError("sfdisk --dump shows no partition:\n" + Dump.Out);
  }
  Disk.PartitionOffset = std::stoull(Match[1].str()) * kSector;
  Disk.PartitionSize = std::stoull(Match[2].str()) * kSector;
  // From here on the asked and the actual layout are the same, which lets mformat take
  // PartitionSectors and kPartitionStart directly.
  if (Disk.PartitionOffset != kPartitionStart * kSector ||
      Disk.PartitionSize != PartitionSectors * kSector) {
    throw PeerError("sfdisk placed the partition elsewhere than asked:\n" + Dump.Out);
  }

  // The file system is told its size and place: left to itself, mformat would run
  // to the end of the image, over the backup GPT.
  std::string Drive = PartitionDrive(Disk);
  // -T is the total number of sectors and -H the number of hidden sectors before the partition.
  // The heads, sectors per track and serial number are fixed too, so they do not depend on what
  // mformat would choose.
  std::vector<std::string> Format = {Mformat,
                                     "-i",
                                     Drive,
                                     "-T",
                                     std::to_string(PartitionSectors),
                                     "-h",
                                     "16",
                                     "-s",
                                     "63",
                                     "-H",
                                     std::to_string(kPartitionStart),
                                     "-N",
                                     "4252414E",
                                     "-v",
                                     Options.VolumeLabel};
  if (Options.Fat32) {
    Format.push_back("-F");
  }
  // With -i, "::" stands for the drive inside the image. It is the operand, so it follows the
  // options.
  Format.push_back("::");
  Step(Format, "formatting the FAT partition", kMtools);
  Step({Mcopy, "-i", Drive, ContentPath.string(), "::" + Options.FileName},
       "copying " + Options.FileName + " onto the image", kMtools);
  return Disk;
}

// Name is looked up from the root of the FAT partition. The whole file comes back as captured
// stdout, and only after mcopy has exited with 0, so a partial copy is never returned.
std::string ReadImageFile(const DiskImage &Disk, const std::string &Name) {
  std::string Mcopy = RequireProgram("mcopy", "mtools");
  // "-" is stdout; -n keeps mtools from asking about anything.
  return Step({Mcopy, "-n", "-i", PartitionDrive(Disk), "::" + Name, "-"},
              "reading " + Name + " from " + Disk.Path.string(), kMtools)
      .Out;
}

}  // namespace interop
