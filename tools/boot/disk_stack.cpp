/*
 * Prints what the firmware made of one pass-thru handle and returns the failure that ended it, if
 * any. ShowDiskStack goes from the pass-thru to its child with block I/O, from there to the
 * partitions, and through the first file system to a file whose bytes it compares. Nothing is
 * connected here, so the drivers must have been connected before the call. A missing block device
 * is always a failure; a missing file system is one only when a file is asked for.
 */
#include "tools/boot/disk_stack.h"

#include <cstdio>
#include <vector>

#include "platform/device_path_text.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/ext_scsi_pass_thru.h"
#include "uefi/protocol/simple_file_system.h"

namespace boot {

namespace {

// Each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair gives two.
std::string Narrow(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    Out += C < 0x80 ? static_cast<char>(C) : '?';
  }
  return Out;
}

std::string PathText(platform::Firmware &Fw, EFI_HANDLE Handle) {
  auto *Path =
      static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Fw.Protocol(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
  return Path == nullptr ? "(no device path)" : Narrow(platform::DevicePathToText(Path));
}

// The file's bytes read through the file system, or the failure.
std::optional<std::string> ReadFile(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs, const std::string &Name,
                                    std::string *Failure) {
  // Root and File are closed on every path that opened them, the file first.
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = Fs->OpenVolume(Fs, &Root);
  if (Status != EFI_SUCCESS) {
    *Failure = "OpenVolume returned " + platform::ToString(Status);
    return std::nullopt;
  }
  // Each char is widened to one UTF-16 unit, which suits ASCII names such as HELLO.TXT.
  std::u16string Wide(Name.begin(), Name.end());
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, reinterpret_cast<const CHAR16 *>(Wide.c_str()),
                      EFI_FILE_MODE_READ, 0);
  // Stays empty until the read has worked, so a failed open or read still passes the closing calls
  // below.
  std::optional<std::string> Content;
  if (Status != EFI_SUCCESS) {
    *Failure = "Open of " + Name + " returned " + platform::ToString(Status);
  } else {
    std::string Bytes(4096, '\0');
    // Size goes in as the room in the buffer and comes back as the bytes read. There is one read,
    // so the expected content must fit in 4096 bytes.
    UINTN Size = Bytes.size();
    Status = File->Read(File, &Size, Bytes.data());
    if (Status != EFI_SUCCESS) {
      *Failure = "Read of " + Name + " returned " + platform::ToString(Status);
    } else {
      // Without this cut the unused zero bytes would stay in the text and the comparison would
      // fail.
      Bytes.resize(Size);
      Content = Bytes;
    }
    (void)File->Close(File);
  }
  (void)Root->Close(Root);
  return Content;
}

std::string Shown(const std::string &Text) {
  std::string Out;
  for (char C : Text.substr(0, 200)) {
    // At most 200 bytes are shown, on one line: a newline as \n, other bytes outside printable
    // ASCII as a dot.
    Out += C == '\n' ? std::string("\\n") : (C >= 0x20 && C < 0x7F ? std::string(1, C) : ".");
  }
  return Out;
}

}  // namespace

std::optional<std::string> ShowDiskStack(platform::Firmware &Fw,
                                         const platform::PartitionDriver &Partitions,
                                         EFI_HANDLE PassThruHandle,
                                         const std::optional<DISK_STACK_FILE> &File) {
  std::printf("  block device, made by Marrick on the pass-thru:\n");
  EFI_HANDLE Disk = nullptr;
  // A driver that makes a child handle opens the parent's protocol for it, and that open names the
  // child as ControllerHandle. The first such child with block I/O is taken as the disk.
  for (const auto &Open : Fw.OpenInfo(PassThruHandle, EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID)) {
    if (Open.Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER &&
        Fw.Protocol(Open.ControllerHandle, EFI_BLOCK_IO_PROTOCOL_GUID) != nullptr) {
      Disk = Open.ControllerHandle;
      break;
    }
  }
  if (Disk == nullptr) {
    std::printf("    FAILED: no block I/O on the LUN\n");
    return "block device FAILED: Marrick made no block I/O on the pass-thru";
  }
  auto *Io = static_cast<EFI_BLOCK_IO_PROTOCOL *>(Fw.Protocol(Disk, EFI_BLOCK_IO_PROTOCOL_GUID));
  std::printf("    %s\n", PathText(Fw, Disk).c_str());
  // LastBlock is the highest block address, not a count: 2047 means 2048 blocks.
  std::printf("    media %u: %llu blocks of %u bytes, %s, %s\n", Io->Media->MediaId,
              static_cast<unsigned long long>(Io->Media->LastBlock + 1), Io->Media->BlockSize,
              Io->Media->ReadOnly ? "read-only" : "writable",
              Io->Media->RemovableMedia ? "removable" : "fixed");

  std::vector<platform::DiskPartition> Found = Partitions.Partitions(Disk);
  std::printf("  partitions, found by the firmware's partition driver on that block device:\n");
  if (Found.empty()) {
    std::printf("    none\n");
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  for (const platform::DiskPartition &P : Found) {
    auto *Own = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
        Fw.Protocol(P.Handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
    std::printf("    partition %u: LBA %llu, %llu blocks, %s\n      %s\n", P.Number,
                static_cast<unsigned long long>(P.StartLba),
                static_cast<unsigned long long>(P.Blocks),
                Own != nullptr ? "simple file system (FAT)" : "no file system",
                PathText(Fw, P.Handle).c_str());
    // Only the first file system is kept, but the loop goes on so that every partition is printed.
    if (Fs == nullptr) {
      Fs = Own;
    }
  }
  // With no file to read, the listing is enough, even if it shows no partitions.
  if (!File) {
    return std::nullopt;
  }
  if (Fs == nullptr) {
    return "file system FAILED: no partition of the iSCSI disk has a simple file system";
  }
  std::string Why;
  std::optional<std::string> Content = ReadFile(Fs, File->Name, &Why);
  if (!Content) {
    std::printf("  file     FAILED: %s\n", Why.c_str());
    return "file system FAILED: " + Why;
  }
  // The comparison covers length and bytes. Its line is printed before a mismatch is returned, so
  // what was read can be seen.
  bool Same = *Content == File->Content;
  std::printf("  file     %s read through the simple file system, %zu bytes: \"%s\"%s\n",
              File->Name.c_str(), Content->size(), Shown(*Content).c_str(),
              Same ? "" : " (NOT what the demo wrote)");
  if (!Same) {
    return "file system FAILED: " + File->Name + " is not what the demo wrote";
  }
  return std::nullopt;
}

}  // namespace boot
