// The firmware's partition driver over a block device some other driver made:
// GPT and MBR disks become partition children with hard-drive nodes, block I/O
// that stays inside the partition and a FAT file system; disks without a table,
// partitions and a disk image that makes its own partitions are left alone; a
// partition in use keeps its disk, a changed medium is reported.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_path_text.h"
#include "platform/disk.h"
#include "platform/partitions.h"
#include "support/disk_image.h"
#include "support/programs.h"
#include "tests/unit/platform/platform_test.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/simple_file_system.h"

namespace {

using BYTES = std::vector<UINT8>;

// A writable disk in memory with a vendor device path, as a disk driver makes one.
struct MEMORY_DISK {
  EFI_BLOCK_IO_PROTOCOL Io{};  // first: the protocol pointer steps back to the disk
  // Io points here, so a test that changes MediaId changes what the firmware sees at once. It also
  // means a disk must not be moved once built.
  EFI_BLOCK_IO_MEDIA Media{};
  BYTES Bytes;
  BYTES Path;
  EFI_HANDLE Handle = nullptr;

  // The callbacks are static because the protocol holds plain function pointers; this gets the
  // disk back from the This argument.
  static MEMORY_DISK *From(EFI_BLOCK_IO_PROTOCOL *This) {
    return reinterpret_cast<MEMORY_DISK *>(This);
  }
  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
  // The media id is checked before the range, so a stale id is reported as EFI_MEDIA_CHANGED even
  // when the blocks are out of range too.
  static EFI_STATUS EFIAPI Read(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                UINTN Size, VOID *Buffer) {
    MEMORY_DISK &D = *From(This);
    if (MediaId != D.Media.MediaId) {
      return EFI_MEDIA_CHANGED;
    }
    // A transfer may end exactly at the last byte. On a 4 MiB disk, block 8191 with 512 bytes ends
    // at 4194304 and passes; with 1024 bytes it is refused.
    if (Lba * 512 + Size > D.Bytes.size()) {
      return EFI_INVALID_PARAMETER;
    }
    std::memcpy(Buffer, D.Bytes.data() + Lba * 512, Size);
    return EFI_SUCCESS;
  }
  // Makes the same checks as Read and changes Bytes directly, so a test can look there for what a
  // partition wrote. Flush therefore has nothing to do.
  static EFI_STATUS EFIAPI Write(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                 UINTN Size, VOID *Buffer) {
    MEMORY_DISK &D = *From(This);
    if (MediaId != D.Media.MediaId) {
      return EFI_MEDIA_CHANGED;
    }
    if (Lba * 512 + Size > D.Bytes.size()) {
      return EFI_INVALID_PARAMETER;
    }
    std::memcpy(D.Bytes.data() + Lba * 512, Buffer, Size);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Flush(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }

  // Content must hold at least one 512-byte block, otherwise LastBlock wraps around below zero.
  MEMORY_DISK(platform::Firmware &Fw, BYTES Content, bool Partition = false)
      : Bytes(std::move(Content)) {
    Media.MediaId = 1;
    Media.MediaPresent = TRUE;
    // Marks the disk as being a partition itself, which is the sign the partition driver has to
    // respect.
    Media.LogicalPartition = Partition;
    Media.BlockSize = 512;
    // The last block's number, not the count: 4 MiB gives 8192 blocks and a LastBlock of 8191.
    Media.LastBlock = Bytes.size() / 512 - 1;
    Io = {EFI_BLOCK_IO_PROTOCOL_REVISION3, &Media, Reset, Read, Write, Flush};
    // VenHw(<some GUID>) and the end node.
    Path = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
    // Sixteen GUID bytes, 0x40 to 0x4F, after the four header bytes make up the node's stated
    // length of 20.
    for (int I = 0; I < 16; I++) {
      Path.push_back(UINT8(0x40 + I));
    }
    // The path has to be complete before its data pointer is handed out below, since growing the
    // vector can move its storage.
    Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    EXPECT_STATUS(EFI_SUCCESS,
                  Fw.InstallProtocol(&Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, Path.data()));
    // Handle was filled in by the install above, so block I/O joins the device path on the same
    // handle.
    EXPECT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&Handle, &Io));
  }
};

// Gives an empty vector when the file cannot be opened.
BYTES FileBytes(const std::filesystem::path &Path) {
  FILE *F = std::fopen(Path.c_str(), "rb");
  BYTES Out;
  if (F != nullptr) {
    Out.resize(std::filesystem::file_size(Path));
    // Trims the buffer to what was really read, in case the read came up short.
    Out.resize(std::fread(Out.data(), 1, Out.size(), F));
    std::fclose(F);
  }
  return Out;
}

class PartitionsTest : public PlatformTest {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    Folder =
        std::filesystem::temp_directory_path() / ("partitions-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(Folder);
  }
  // The driver goes first, while the disks it was connected to still exist. Left to the
  // destructor, the members would go in reverse order of declaration, disks before driver.
  void TearDown() override {
    Driver.reset();
    Disks.clear();
    std::filesystem::remove_all(Folder);
    PlatformTest::TearDown();
  }

  // A 4 MiB disk with a FAT partition holding HELLO.TXT, made with sfdisk and mtools.
  interop::DiskImage Image(interop::PartitionTable Table) {
    interop::DiskImageOptions Options;
    Options.Table = Table;
    // A failure to make the image becomes a test failure and an empty DiskImage, so callers check
    // Path before they go on.
    try {
      // Each call uses the same file name, so a test reads the bytes it wants before asking for
      // another image.
      return interop::MakeDiskImage(Folder / "disk.img", 4 << 20, Options);
    } catch (const interop::PeerError &Error) {
      ADD_FAILURE() << "the disk image could not be made: " << Error.what();
      return {};
    }
  }
  // The reference stays good when more disks are added, because the vector holds pointers and the
  // disks themselves do not move.
  MEMORY_DISK &AddDisk(BYTES Content, bool Partition = false) {
    Disks.push_back(std::make_unique<MEMORY_DISK>(Fw, std::move(Content), Partition));
    return *Disks.back();
  }
  // Narrows each UTF-16 unit to one char, which is right only for ASCII text such as the node
  // names compared here.
  std::string Text(const BYTES &Path) {
    std::u16string Wide =
        platform::DevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()));
    return std::string(Wide.begin(), Wide.end());
  }
  // A missing file system gives a marker text instead of a failure, so the caller's comparison
  // with the expected content shows it.
  std::string ReadFile(EFI_HANDLE Partition, const char16_t *Name) {
    auto *Fs = Fw.Protocol<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Partition);
    if (Fs == nullptr) {
      return "(no file system)";
    }
    EFI_FILE_PROTOCOL *Root = nullptr;
    EFI_FILE_PROTOCOL *File = nullptr;
    EXPECT_STATUS(EFI_SUCCESS, Fs->OpenVolume(Fs, &Root));
    EXPECT_STATUS(EFI_SUCCESS, Root->Open(Root, &File, reinterpret_cast<const CHAR16 *>(Name),
                                          EFI_FILE_MODE_READ, 0));
    std::string Content(256, '\0');
    // Goes in as the room in the buffer and comes back as the number of bytes read. A file longer
    // than 256 bytes would come back cut.
    UINTN Size = Content.size();
    EXPECT_STATUS(EFI_SUCCESS, File->Read(File, &Size, Content.data()));
    Content.resize(Size);
    // Both handles must be closed, because an open one keeps the partition in use and a later
    // disconnect of the disk would fail.
    EXPECT_STATUS(EFI_SUCCESS, File->Close(File));
    EXPECT_STATUS(EFI_SUCCESS, Root->Close(Root));
    return Content;
  }

  std::filesystem::path Folder;
  std::unique_ptr<platform::PartitionDriver> Driver =
      std::make_unique<platform::PartitionDriver>(Fw);
  std::vector<std::unique_ptr<MEMORY_DISK>> Disks;
};

TEST_F(PartitionsTest, GptAndMbrDisksBecomePartitionsWithTheirFileSystems) {
  struct {
    interop::PartitionTable Table;
    const char *Node;  // the hard-drive node's text up to its start and size
  } Cases[] = {
      {interop::PartitionTable::Gpt, "HD(1,GPT,"},
      {interop::PartitionTable::Mbr, "HD(1,MBR,"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Node);
    interop::DiskImage Made = Image(Case.Table);
    ASSERT_FALSE(Made.Path.empty());
    MEMORY_DISK &Disk = AddDisk(FileBytes(Made.Path));
    ASSERT_STATUS(EFI_SUCCESS, Bs->ConnectController(Disk.Handle, nullptr, nullptr, FALSE));
    std::vector<platform::DiskPartition> Found = Driver->Partitions(Disk.Handle);
    // Found[0] is used next, so any other count has to end the test here.
    ASSERT_EQ(Found.size(), 1u);
    const platform::DiskPartition &P = Found[0];
    EXPECT_EQ(P.StartLba * 512, Made.PartitionOffset);
    EXPECT_EQ(P.Blocks * 512, Made.PartitionSize);
    std::string Path = Text(P.DevicePath);
    // rfind with position 0 is a starts-with test: the partition's path must be the disk's own
    // path followed by the hard-drive node.
    EXPECT_EQ(Path.rfind(Text(Disk.Path) + "/" + Case.Node, 0), 0u) << Path;
    ASSERT_NE(P.FileSystem, nullptr);
    // The file is HELLO.TXT on the disk; asking in lower case also checks that names match
    // regardless of case.
    EXPECT_EQ(ReadFile(P.Handle, u"hello.txt"), Made.FileContent);

    // The partition's blocks are the disk's from its start, and stop at its end.
    auto *Io = Fw.Protocol<EFI_BLOCK_IO_PROTOCOL>(P.Handle);
    ASSERT_NE(Io, nullptr);
    EXPECT_TRUE(Io->Media->LogicalPartition);
    EXPECT_EQ(Io->Media->LastBlock + 1, P.Blocks);
    BYTES Two(1024);
    ASSERT_STATUS(EFI_SUCCESS, Io->ReadBlocks(Io, Io->Media->MediaId, 0, Two.size(), Two.data()));
    // Block 0 of the partition must be block StartLba of the disk.
    EXPECT_TRUE(std::equal(Two.begin(), Two.end(), Disk.Bytes.begin() + P.StartLba * 512));
    BYTES Written(512, 0x5A);
    ASSERT_STATUS(EFI_SUCCESS, Io->WriteBlocks(Io, Io->Media->MediaId, Io->Media->LastBlock, 512,
                                               Written.data()));
    // With a StartLba of 2048 and 4096 blocks, the partition's last block, 4095, would be disk
    // block 6143.
    EXPECT_EQ(Disk.Bytes[(P.StartLba + P.Blocks - 1) * 512], 0x5A);
    // Starts inside and runs one block past the end. The partition's own limit has to refuse it,
    // whether or not the disk has blocks there.
    EXPECT_STATUS(EFI_INVALID_PARAMETER,
                  Io->ReadBlocks(Io, Io->Media->MediaId, Io->Media->LastBlock, 1024, Two.data()));
    // P.Blocks is the first block number past the end.
    EXPECT_STATUS(EFI_INVALID_PARAMETER,
                  Io->WriteBlocks(Io, Io->Media->MediaId, P.Blocks, 512, Written.data()));
    // A size that is no multiple of the block size has a status of its own.
    EXPECT_STATUS(EFI_BAD_BUFFER_SIZE, Io->ReadBlocks(Io, Io->Media->MediaId, 0, 100, Two.data()));
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Io->ReadBlocks(Io, Io->Media->MediaId, 0, 512, nullptr));
    EXPECT_STATUS(EFI_MEDIA_CHANGED,
                  Io->ReadBlocks(Io, Io->Media->MediaId + 1, 0, 512, Two.data()));

    // Disconnecting the disk takes its partitions away.
    EXPECT_STATUS(EFI_SUCCESS, Bs->DisconnectController(Disk.Handle, nullptr, nullptr));
    // P belongs to the local Found vector, so its handle value can still be read after the
    // partition is gone.
    EXPECT_FALSE(Fw.IsHandle(P.Handle));
    EXPECT_TRUE(Driver->Partitions(Disk.Handle).empty());
  }
}

TEST_F(PartitionsTest, DisksWithoutATablePartitionsAndDiskImagesAreLeftAlone) {
  // All zeros, so there is no table to find.
  MEMORY_DISK &Blank = AddDisk(BYTES(1 << 20));
  interop::DiskImage Made = Image(interop::PartitionTable::Gpt);
  ASSERT_FALSE(Made.Path.empty());
  // Holds a valid GPT, so only the LogicalPartition flag can be what keeps the driver away.
  MEMORY_DISK &Partition = AddDisk(FileBytes(Made.Path), true);
  // The disk image model makes its own partitions, as their driver.
  platform::Disk File(Fw, Made.Path.string());
  for (EFI_HANDLE Handle : {Blank.Handle, Partition.Handle, File.Handle()}) {
    (void)Bs->ConnectController(Handle, nullptr, nullptr, FALSE);
    EXPECT_TRUE(Driver->Partitions(Handle).empty()) << Fw.Describe(Handle);
  }
  // The table in the file is readable and its partition exists, but it belongs to the disk image
  // model.
  EXPECT_EQ(File.Partitions().size(), 1u);
}

TEST_F(PartitionsTest, APartitionWithAnOpenFileKeepsItsDiskAndAChangedMediumIsSaid) {
  interop::DiskImage Made = Image(interop::PartitionTable::Gpt);
  ASSERT_FALSE(Made.Path.empty());
  MEMORY_DISK &Disk = AddDisk(FileBytes(Made.Path));
  ASSERT_STATUS(EFI_SUCCESS, Bs->ConnectController(Disk.Handle, nullptr, nullptr, FALSE));
  // A copy, so the handle is still at hand after the disconnect; at() throws if no partition was
  // made.
  platform::DiskPartition P = Driver->Partitions(Disk.Handle).at(0);
  auto *Fs = Fw.Protocol<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(P.Handle);
  ASSERT_NE(Fs, nullptr);
  EFI_FILE_PROTOCOL *Root = nullptr;
  // The open root directory alone is enough to put the partition in use.
  ASSERT_STATUS(EFI_SUCCESS, Fs->OpenVolume(Fs, &Root));
  EXPECT_NE(Bs->DisconnectController(Disk.Handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Fw.IsHandle(P.Handle));
  // The same pointer means the file system survived the refused disconnect and was not torn down
  // and built again.
  EXPECT_EQ(Fw.Protocol<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(P.Handle), Fs);

  // The disk's medium changes under the partition.
  Disk.Media.MediaId++;
  auto *Io = Fw.Protocol<EFI_BLOCK_IO_PROTOCOL>(P.Handle);
  BYTES One(512);
  // The id passed is the one the partition itself reports, so the change has to be noticed on the
  // disk below it.
  EXPECT_STATUS(EFI_MEDIA_CHANGED, Io->ReadBlocks(Io, Io->Media->MediaId, 0, 512, One.data()));
  // Put back so that the close and the disconnect below meet the medium they started with.
  Disk.Media.MediaId--;

  ASSERT_STATUS(EFI_SUCCESS, Root->Close(Root));
  // The same call that failed above succeeds now that the root is closed.
  EXPECT_STATUS(EFI_SUCCESS, Bs->DisconnectController(Disk.Handle, nullptr, nullptr));
  EXPECT_FALSE(Fw.IsHandle(P.Handle));
}

}  // namespace
