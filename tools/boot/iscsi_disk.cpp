/*
 * Offers the firmware an iSCSI boot disk, then reads that disk back through the pass-thru and
 * saves the boot firmware table. The constructor stores the port's settings as firmware variables,
 * either for a target named by URL or for a tgtd that it starts. Report, which relies on the
 * drivers having connected since, finds the pass-thru, checks a given LUN, and walks the partition
 * table, the first file system and the firmware's own disk stack before it writes iBFT.bin. The
 * steps share State: the first failure recorded there is the one Failure() returns, and its
 * Secrets are used to redact output.
 */
#include "tools/boot/iscsi_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "platform/acpi.h"
#include "platform/net/nic.h"
#include "platform/net/tcp4.h"
#include "support/disk_image.h"
#include "support/programs.h"
#include "support/tgt_target.h"
#include "tools/boot/disk_stack.h"
#include "tools/boot/given_target.h"
#include "tools/boot/ibft_decode.h"
#include "tools/boot/port_settings.h"
#include "tools/boot/scsi_disk.h"

namespace boot {

namespace {

constexpr const char *TargetName = "iqn.2024-01.test.brannock:boot-disk";
constexpr const char *DemoInitiatorName = "iqn.2024-01.test.brannock:host-firmware";
// Not the portal's own address, so that the target's rule for who may log in
// names the port alone (interop::kInitiatorAddress).
constexpr std::array<uint8_t, 4> DemoInitiatorAddress = {127, 0, 0, 2};
constexpr const char *InitiatorUser = "host-firmware";
constexpr const char *TargetUser = "boot-disk";
constexpr std::array<uint8_t, 6> Mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA};
constexpr uint64_t DiskSize = 16 << 20;

// A fresh secret per run, 16 characters as the form allows at most.
std::string NewSecret() {
  // Leaves out l, I, O, 0 and 1, which are easily mistaken for one another.
  static constexpr char Alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device Random;
  std::string Secret;
  for (int Index = 0; Index < 16; Index++) {
    // The - 1 keeps the string's terminating NUL out of the choice.
    Secret += Alphabet[Random() % (sizeof(Alphabet) - 1)];
  }
  return Secret;
}

// The attribute lets the compiler check the arguments against Pattern.
std::string Format(const char *Pattern, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *Pattern, ...) {
  // Longer text is cut to 511 characters.
  char Line[512];
  va_list Arguments;
  va_start(Arguments, Pattern);
  std::vsnprintf(Line, sizeof(Line), Pattern, Arguments);
  va_end(Arguments);
  return Line;
}

// Reads a little-endian number whatever the host's byte order or the alignment of Bytes: 34 12
// with Count 2 gives 0x1234. Count may be at most 8, as further bytes would push the high ones out
// of Value.
uint64_t Le(const uint8_t *Bytes, size_t Count) {
  uint64_t Value = 0;
  for (size_t Index = Count; Index > 0; Index--) {
    Value = (Value << 8) | Bytes[Index - 1];
  }
  return Value;
}

// The CRC-32 that GPT uses for its header and its entry array: bits reflected, a start value of
// all ones and a final inversion. 0 - (Crc & 1) is all ones when the low bit is set and zero
// otherwise, so the polynomial is applied without a branch.
uint32_t Crc32(const uint8_t *Bytes, size_t Length) {
  uint32_t Crc = 0xFFFFFFFF;
  for (size_t Index = 0; Index < Length; Index++) {
    Crc ^= Bytes[Index];
    for (int Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc >> 1) ^ (0xEDB88320 & (0 - (Crc & 1)));
    }
  }
  return ~Crc;
}

// A GUID as stored on disk: the first three fields little-endian.
std::string Guid(const uint8_t *G) {
  // Bytes 78 56 34 12 at the start print as 12345678, while the last eight are printed in the
  // order they are stored.
  return Format("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned>(Le(G, 4)),
                static_cast<unsigned>(Le(G + 4, 2)), static_cast<unsigned>(Le(G + 6, 2)), G[8],
                G[9], G[10], G[11], G[12], G[13], G[14], G[15]);
}

// Whole MiB are tested first, so that they print without a fraction: 16777216 gives "16 MiB",
// 1572864 "1.5 MiB", 1536 "1.5 KiB" and 512 "512 bytes".
std::string Size(uint64_t Bytes) {
  if (Bytes >= (1 << 20) && Bytes % (1 << 20) == 0) {
    return Format("%llu MiB", static_cast<unsigned long long>(Bytes >> 20));
  }
  if (Bytes >= (1 << 20)) {
    return Format("%.1f MiB", Bytes / 1048576.0);
  }
  if (Bytes >= (1 << 10)) {
    return Format("%.1f KiB", Bytes / 1024.0);
  }
  return Format("%llu bytes", static_cast<unsigned long long>(Bytes));
}

// The table holds the port's CHAP secrets in clear: only the owner may read
// it, and a reader never sees half of it (the bytes go to a temporary file of
// mode 0600 beside it, which is then renamed over the old one).
bool WritePrivately(const std::filesystem::path &Path, const std::vector<uint8_t> &Bytes) {
  // The temporary file has to be in the same directory, because rename can replace a file in one
  // step only within a file system.
  std::string Temporary = (Path.parent_path() / ("." + Path.filename().string() + ".XXXXXX"));
  // mkostemp writes the name it chose back into Temporary, which the rename and unlink below rely
  // on.
  int Fd = mkostemp(Temporary.data(), O_CLOEXEC);
  if (Fd < 0) {
    return false;
  }
  size_t Done = 0;
  while (Done < Bytes.size()) {
    // write may take only part of the bytes, so the loop goes on from where it stopped; an error
    // leaves Done short and is noticed below.
    ssize_t Count = write(Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (Count <= 0) {
      break;
    }
    Done += static_cast<size_t>(Count);
  }
  // The mode is set before the file gets its final name, so no reader finds it there with wider
  // rights.
  bool Written = Done == Bytes.size() && fchmod(Fd, 0600) == 0;
  // close stands on the left so that it runs even when writing failed; an error it reports counts
  // as a failed write.
  Written = close(Fd) == 0 && Written;
  // On failure the old file at Path is left as it was, and only the temporary one is removed.
  if (!Written || rename(Temporary.c_str(), Path.c_str()) != 0) {
    unlink(Temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

struct IscsiDiskDemo::State {
  platform::Firmware &Fw;
  std::filesystem::path Output;
  std::string Unavailable;  // why there is no disk
  bool Kept = false;        // the port's records are the ones an earlier run's setup saved
  std::unique_ptr<platform::AcpiTables> Acpi;
  std::unique_ptr<platform::Nic> Nic;
  // Null when the target was given by URL or when tgtd could not be set up; in the second case
  // Unavailable says why.
  std::unique_ptr<interop::TgtTarget> Target;
  interop::DiskImage Disk;
  // The secrets to hide from printed text. For tgtd, the first is the initiator's and the second
  // the target's.
  std::vector<std::string> Secrets;
  // A target named by URL, and where the port logs in from (none: no route
  // to the given target, SourceFailure says why).
  std::optional<ISCSI_URL> Given;
  std::optional<SOURCE_ADDRESS> Source;
  std::string SourceFailure;
  std::string InitiatorName = DemoInitiatorName;
  // Whether this run wrote the table it found; a table of an earlier run is
  // removed when this one publishes none.
  bool TableWritten = false;
  // Empty until something fails.
  std::string Failure;
  // The firmware's partition driver, and the pass-thru Brannock logged in with.
  const platform::PartitionDriver *Partitions = nullptr;
  EFI_HANDLE PassThruHandle = nullptr;

  State(platform::Firmware &F, std::filesystem::path O) : Fw(F), Output(std::move(O)) {}

  // Blocks of the disk read through the pass-thru, or nothing (with a line
  // saying why).
  std::optional<std::vector<uint8_t>> Read(ScsiDisk &Disk, uint64_t Lba, uint32_t Blocks,
                                           uint32_t BlockSize) {
    // The vector has the full size of the blocks asked for, so callers may index any byte of them.
    // The cast makes the product a size_t and not a 32-bit number.
    std::vector<uint8_t> Data(static_cast<size_t>(Blocks) * BlockSize);
    SCSI_RESULT Result = Disk.Read(Lba, Blocks, BlockSize, Data.data());
    if (!Result.Good()) {
      std::printf("    READ of %u blocks at LBA %llu failed: %s\n", Blocks,
                  static_cast<unsigned long long>(Lba), Result.Describe().c_str());
      return std::nullopt;
    }
    return Data;
  }

  bool Report();
  // Prints the line that says why the disk cannot be shown; the first such
  // line is also the one the run ends with.
  void Fail(const char *Pattern, ...) __attribute__((format(printf, 2, 3))) {
    char Line[1024];
    va_list Arguments;
    va_start(Arguments, Pattern);
    std::vsnprintf(Line, sizeof(Line), Pattern, Arguments);
    va_end(Arguments);
    std::printf("%s\n", Line);
    // The line as it ends the run: no indentation, no column padding.
    std::string Compact;
    // Leading blanks are dropped, and each run of spaces and newlines becomes one space: "  LUN
    // FAILED: x" is kept as "LUN FAILED: x".
    for (const char *C = Line; *C != '\0'; C++) {
      bool Space = *C == ' ' || *C == '\n';
      if (!Space || (!Compact.empty() && Compact.back() != ' ')) {
        Compact += Space ? ' ' : *C;
      }
    }
    // Later failures often follow from the first, so they are printed but do not replace it.
    if (Failure.empty()) {
      Failure = Compact;
    }
  }
  // Who the port logs in as and from where: what a target's rules for who
  // may log in name.
  void PrintPort(const std::string &Chap) const {
    // Source must hold a value here. GivenLogin returns before this call when it has none, and the
    // constructor always sets it for tgtd.
    std::u16string Port = PortVariableName(Mac, 0);
    std::printf("  port     %s: initiator %s from %s mask %s, %s\n",
                std::string(Port.begin(), Port.end()).c_str(), InitiatorName.c_str(),
                DottedQuad(Source->Address).c_str(), DottedQuad(Source->SubnetMask).c_str(),
                Chap.c_str());
  }
  // Why the port's last login failed, from what the target answered it.
  std::string Refusal(const std::string &Portal, const std::string &Target, const std::string &User,
                      const std::string &TargetUser) const;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *GivenLogin(EFI_HANDLE *PassThruHandle);
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *TgtdLogin(EFI_HANDLE *PassThruHandle);
  bool ShowDisk(ScsiDisk &Disk);
  bool PartitionTable(ScsiDisk &Disk, uint32_t BlockSize, uint64_t *FirstPartition);
  bool FileSystem(ScsiDisk &Disk, uint32_t BlockSize, uint64_t Start);
};

IscsiDiskDemo::IscsiDiskDemo(platform::Firmware &Fw, const std::filesystem::path &OutputDirectory,
                             const BOOT_ARGUMENTS &Arguments)
    : S_(std::make_unique<State>(Fw, OutputDirectory)) {
  // Made ahead of every early return, since Controller() needs the Nic even when there is no disk
  // to offer.
  S_->Acpi = std::make_unique<platform::AcpiTables>(Fw);
  platform::NicOptions Options;
  Options.Mac = Mac;
  S_->Nic = std::make_unique<platform::Nic>(Fw, Options);
  if (!Arguments.InitiatorName.empty()) {
    S_->InitiatorName = Arguments.InitiatorName;
  }
  if (Arguments.Given) {
    const ISCSI_URL &Given = *Arguments.Given;
    S_->Given = Given;
    // Recorded before anything can fail, so that later output can be redacted.
    S_->Secrets = Given.Secrets();
    std::error_code Ignored;  // a directory that cannot be made shows when the table is written
    std::filesystem::create_directories(S_->Output, Ignored);
    S_->Source = SourceAddressFor(Given, Arguments.InitiatorAddress, &S_->SourceFailure);
    // Without a source address no settings are stored for the port, and GivenLogin reports
    // SourceFailure later.
    if (S_->Source) {
      StoreInitiatorName(Fw.Variables(), S_->InitiatorName);
      StorePortSettings(Fw.Variables(), Mac, 0, SettingsForUrl(Given, *S_->Source, Mac));
    }
    return;
  }
  const std::array<uint8_t, 4> From = Arguments.InitiatorAddress.value_or(DemoInitiatorAddress);
  S_->Source = SOURCE_ADDRESS{From, SubnetMaskOf(From)};
  // A missing privilege is not a failure of the run: Report prints the reason and returns true.
  if (geteuid() != 0) {
    S_->Unavailable = "needs root (tgtd takes its control socket under /run and binds a portal)";
    return;
  }
  try {
    interop::RequireTgt();
    interop::RequireDiskTools();
    std::filesystem::create_directories(S_->Output);
    S_->Disk = interop::MakeDiskImage(S_->Output / "disk.img", DiskSize);
    S_->Target = std::make_unique<interop::TgtTarget>();
    interop::TgtTarget &Target = *S_->Target;
    // The order counts: the target exists before its LUN and its address rule, and each account
    // before it is bound. The incoming account is the one the initiator logs in with, the outgoing
    // one is what the target proves itself with.
    Target.CreateTarget(1, TargetName);
    Target.AddLunFile(1, 1, S_->Disk.Path);
    Target.BindInitiatorAddress(1, DottedQuad(From));
    S_->Secrets = {NewSecret(), NewSecret()};
    Target.AddAccount(InitiatorUser, S_->Secrets[0]);
    Target.BindAccount(1, InitiatorUser, interop::AccountDirection::Incoming);
    Target.AddAccount(TargetUser, S_->Secrets[1]);
    Target.BindAccount(1, TargetUser, interop::AccountDirection::Outgoing);
  } catch (const std::exception &Error) {
    // The message may quote a secret that was handed to tgtd, so it is redacted before it is kept.
    S_->Unavailable = interop::Redact(Error.what(), S_->Secrets);
    // Report takes a null Target to mean that there is no disk, so one that is only partly set up
    // has to go.
    S_->Target.reset();
    return;
  }

  // What the setup form would have stored for the port.
  PortSettings Settings;
  Settings.InitiatorAddress = S_->Source->Address;
  Settings.SubnetMask = S_->Source->SubnetMask;
  Settings.TargetName = TargetName;
  Settings.TargetAddress = {127, 0, 0, 1};  // interop::kTargetAddress
  Settings.TargetPort = S_->Target->Port();
  // LUN 1 in the eight-byte form, with the number in the second byte; it must match the LUN passed
  // to AddLunFile above.
  Settings.Lun = {0, 1, 0, 0, 0, 0, 0, 0};
  Settings.Isid = DefaultIsid(Mac);
  Settings.ChapType = Chap::Mutual;
  Settings.ChapName = InitiatorUser;
  Settings.ChapSecret = S_->Secrets[0];
  Settings.ReverseChapName = TargetUser;
  Settings.ReverseChapSecret = S_->Secrets[1];
  StoreInitiatorName(Fw.Variables(), S_->InitiatorName);
  // What the user saved in an earlier run's setup stays; tgtd is new each run.
  S_->Kept = RenewStoredPortTarget(Fw.Variables(), Mac, 0, Settings);
  // Storing everything here regardless would overwrite what the user saved in setup.
  if (!S_->Kept) {
    StorePortSettings(Fw.Variables(), Mac, 0, Settings);
  }
}

IscsiDiskDemo::~IscsiDiskDemo() = default;

const std::string &IscsiDiskDemo::Failure() const {
  return S_->Failure;
}

EFI_HANDLE IscsiDiskDemo::Controller() const {
  return S_->Nic->Handle();
}

// Prints the MBR and, when it has a protective entry, the GPT behind it. The caller passes
// *FirstPartition as 0, which means none found yet, and the first start found is kept. The result
// is true for a plain MBR with a partition, or for a GPT whose two checksums match and which has
// one. *FirstPartition can be set even when the result is false, so ShowDisk tests it separately.
bool IscsiDiskDemo::State::PartitionTable(ScsiDisk &Disk, uint32_t BlockSize,
                                          uint64_t *FirstPartition) {
  std::printf("  partition table, read through the pass-thru:\n");
  std::optional<std::vector<uint8_t>> Mbr = Read(Disk, 0, 1, BlockSize);
  if (!Mbr) {
    return false;
  }
  const uint8_t *M = Mbr->data();
  if (M[510] != 0x55 || M[511] != 0xAA) {
    std::printf("    LBA 0 has no MBR signature\n");
    return false;
  }
  bool Protective = false;
  for (int Entry = 0; Entry < 4; Entry++) {
    // Four entries of 16 bytes start at byte 446. Byte 4 is the type, 0 for an unused entry, byte
    // 8 starts the first LBA and byte 12 the sector count.
    const uint8_t *E = M + 446 + 16 * Entry;
    if (E[4] == 0) {
      continue;
    }
    uint64_t Start = Le(E + 8, 4), Count = Le(E + 12, 4);
    std::printf("    MBR entry %d: type 0x%02X%s, LBA %llu, %llu sectors%s\n", Entry + 1, E[4],
                E[4] == 0xEE ? " (GPT protective)" : "", static_cast<unsigned long long>(Start),
                static_cast<unsigned long long>(Count), E[0] == 0x80 ? ", active" : "");
    Protective = Protective || E[4] == 0xEE;
    // A protective entry only covers the space that the GPT manages, so its start must not be
    // taken for a file system.
    if (E[4] != 0xEE && *FirstPartition == 0) {
      *FirstPartition = Start;
    }
  }
  // With no protective entry the MBR is the whole partition table, and the GPT is not looked for.
  if (!Protective) {
    return *FirstPartition != 0;
  }

  std::optional<std::vector<uint8_t>> Header = Read(Disk, 1, 1, BlockSize);
  if (!Header) {
    return false;
  }
  const uint8_t *H = Header->data();
  if (std::memcmp(H, "EFI PART", 8) != 0) {
    std::printf("    LBA 1 has no GPT header\n");
    return false;
  }
  uint32_t HeaderSize = static_cast<uint32_t>(Le(H + 12, 4));
  uint32_t Stored = static_cast<uint32_t>(Le(H + 16, 4));
  // The header's checksum is computed with its own field, bytes 16 to 19, set to zero, hence the
  // copy. HeaderSize comes from the disk and is cut to the one block that was read.
  std::vector<uint8_t> Copy(H, H + std::min<size_t>(HeaderSize, BlockSize));
  std::memset(Copy.data() + 16, 0, 4);
  bool HeaderGood = Crc32(Copy.data(), Copy.size()) == Stored;
  uint64_t EntriesLba = Le(H + 72, 8);
  uint32_t EntryCount = static_cast<uint32_t>(Le(H + 80, 4));
  uint32_t EntrySize = static_cast<uint32_t>(Le(H + 84, 4));
  std::printf("    GPT header at LBA 1: revision %u.%u, CRC32 0x%08X (%s), disk %s\n",
              static_cast<unsigned>(Le(H + 10, 2)), static_cast<unsigned>(Le(H + 8, 2)), Stored,
              HeaderGood ? "matches" : "DOES NOT MATCH", Guid(H + 56).c_str());
  std::printf(
      "      usable LBAs %llu to %llu, backup header at LBA %llu, %u entries of %u bytes "
      "at LBA %llu\n",
      static_cast<unsigned long long>(Le(H + 40, 8)),
      static_cast<unsigned long long>(Le(H + 48, 8)),
      static_cast<unsigned long long>(Le(H + 32, 8)), EntryCount, EntrySize,
      static_cast<unsigned long long>(EntriesLba));
  // The name read from each entry below ends at byte 56 + 2 * 36 = 128, so a smaller entry cannot
  // be used.
  if (EntrySize < 128 || EntryCount == 0 || EntryCount > 1024) {
    return false;
  }
  uint64_t Bytes = static_cast<uint64_t>(EntryCount) * EntrySize;
  // Rounds up to whole blocks: 128 entries of 128 bytes are 16384 bytes, which is 32 blocks of 512
  // or 4 of 4096.
  uint32_t Blocks = static_cast<uint32_t>((Bytes + BlockSize - 1) / BlockSize);
  std::optional<std::vector<uint8_t>> Entries = Read(Disk, EntriesLba, Blocks, BlockSize);
  if (!Entries) {
    return false;
  }
  // Covers the entries alone and not the rest of the last block, which the checksum leaves out.
  bool EntriesGood = Crc32(Entries->data(), Bytes) == Le(H + 88, 4);
  std::printf("      entry array CRC32 %s\n", EntriesGood ? "matches" : "DOES NOT MATCH");
  static const uint8_t EfiSystem[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                        0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  static const uint8_t Unused[16] = {};
  for (uint32_t Index = 0; Index < EntryCount; Index++) {
    const uint8_t *E = Entries->data() + static_cast<size_t>(Index) * EntrySize;
    // A type of all zeros marks an unused entry. Used ones may follow it, so the scan goes on.
    if (std::memcmp(E, Unused, 16) == 0) {
      continue;
    }
    uint64_t First = Le(E + 32, 8), Last = Le(E + 40, 8);
    std::string Name;
    // The name is UTF-16 and ends at a zero unit or after 36 units, when no terminator fits. Units
    // outside ASCII print as a question mark.
    for (size_t Unit = 0; Unit < 36; Unit++) {
      uint16_t C = static_cast<uint16_t>(Le(E + 56 + 2 * Unit, 2));
      if (C == 0) {
        break;
      }
      Name += C < 0x80 ? static_cast<char>(C) : '?';
    }
    // Last is part of the partition, hence the + 1: LBA 2048 to 4095 with 512-byte blocks is 1
    // MiB.
    std::printf(
        "    partition %u: %s, LBA %llu to %llu (%s), \"%s\", %s\n", Index + 1,
        std::memcmp(E, EfiSystem, 16) == 0 ? "EFI system partition" : ("type " + Guid(E)).c_str(),
        static_cast<unsigned long long>(First), static_cast<unsigned long long>(Last),
        Size((Last - First + 1) * BlockSize).c_str(), Name.c_str(), Guid(E + 16).c_str());
    if (*FirstPartition == 0) {
      *FirstPartition = First;
    }
  }
  return HeaderGood && EntriesGood && *FirstPartition != 0;
}

// The FAT file system at Start: its boot sector, and the files of its root
// directory with the first bytes of each (FAT12 and FAT16 keep that directory
// at a fixed place).
bool IscsiDiskDemo::State::FileSystem(ScsiDisk &Disk, uint32_t BlockSize, uint64_t Start) {
  std::optional<std::vector<uint8_t>> Boot = Read(Disk, Start, 1, BlockSize);
  if (!Boot) {
    return false;
  }
  const uint8_t *B = Boot->data();
  uint32_t SectorSize = static_cast<uint32_t>(Le(B + 11, 2));
  uint32_t PerCluster = B[13];
  uint32_t Reserved = static_cast<uint32_t>(Le(B + 14, 2));
  uint32_t Fats = B[16];
  uint32_t RootEntries = static_cast<uint32_t>(Le(B + 17, 2));
  uint32_t FatSectors = static_cast<uint32_t>(Le(B + 22, 2));
  // The sums below use sectors and blocks as one unit, so the two sizes must agree. This also
  // turns away a sector that holds something other than a FAT file system.
  if ((*Boot)[510] != 0x55 || (*Boot)[511] != 0xAA || SectorSize != BlockSize || PerCluster == 0) {
    std::printf("  no FAT file system at LBA %llu\n", static_cast<unsigned long long>(Start));
    return false;
  }
  // FAT32 leaves this 16-bit FAT size at zero, and its label and type fields sit further back,
  // counted from byte 64 and not from 36.
  bool Fat32 = FatSectors == 0;
  const uint8_t *Extended = B + (Fat32 ? 64 : 36);
  std::string Label(reinterpret_cast<const char *>(Extended + 7), 11);
  std::string Type(reinterpret_cast<const char *>(Extended + 18), 8);
  // Label and type are padded with spaces to a fixed width.
  while (!Label.empty() && Label.back() == ' ') {
    Label.pop_back();
  }
  while (!Type.empty() && Type.back() == ' ') {
    Type.pop_back();
  }
  std::printf("  file system at LBA %llu: %s, label \"%s\", %u-byte sectors, %u a cluster\n",
              static_cast<unsigned long long>(Start), Type.c_str(), Label.c_str(), SectorSize,
              PerCluster);
  // On FAT32 the root directory is a cluster chain without a fixed place, so only the boot sector
  // is shown, and that counts as success.
  if (Fat32) {
    return true;
  }
  // The order on disk is reserved sectors, FATs, root directory, data. With 1 reserved sector, 2
  // FATs of 32 sectors, 512 root entries and 512-byte sectors, the root is at Start + 65 and takes
  // 32 sectors, so the data begins at Start + 97.
  uint64_t RootLba = Start + Reserved + Fats * FatSectors;
  uint32_t RootSectors = (RootEntries * 32 + SectorSize - 1) / SectorSize;
  uint64_t DataLba = RootLba + RootSectors;
  std::optional<std::vector<uint8_t>> Root = Read(Disk, RootLba, RootSectors, BlockSize);
  if (!Root) {
    return false;
  }
  bool Found = false;
  for (uint32_t Entry = 0; Entry < RootEntries; Entry++) {
    const uint8_t *D = Root->data() + 32 * Entry;
    // A first byte of zero means that this entry and all after it are unused.
    if (D[0] == 0) {
      break;
    }
    if (D[0] == 0xE5 || (D[11] & 0x08) != 0 || (D[11] & 0x0F) == 0x0F) {
      continue;  // deleted, the volume label, or a long-name part
    }
    // Name and extension are stored apart and padded with spaces: "HELLO   " and "TXT" become
    // HELLO.TXT.
    std::string Base(reinterpret_cast<const char *>(D), 8),
        Extension(reinterpret_cast<const char *>(D + 8), 3);
    while (!Base.empty() && Base.back() == ' ') {
      Base.pop_back();
    }
    while (!Extension.empty() && Extension.back() == ' ') {
      Extension.pop_back();
    }
    std::string Name = Extension.empty() ? Base : Base + "." + Extension;
    uint32_t Cluster = static_cast<uint32_t>(Le(D + 26, 2));
    uint32_t Length = static_cast<uint32_t>(Le(D + 28, 4));
    // Directories and files without a cluster, such as empty ones, are listed by name only and do
    // not set Found. Data clusters are numbered from 2, so a smaller number would make Cluster - 2
    // below wrap around.
    if ((D[11] & 0x10) != 0 || Cluster < 2) {
      std::printf("    %s%s\n", Name.c_str(), (D[11] & 0x10) != 0 ? "/" : "");
      continue;
    }
    // Only the file's first cluster is read, as the FAT chain is not followed; the loop below also
    // stops at 200 bytes.
    uint32_t Shown = std::min<uint32_t>(Length, PerCluster * SectorSize);
    std::optional<std::vector<uint8_t>> Data = Read(
        Disk, DataLba + static_cast<uint64_t>(Cluster - 2) * PerCluster, PerCluster, BlockSize);
    if (!Data) {
      return false;
    }
    std::string Text;
    for (uint32_t Index = 0; Index < Shown && Index < 200; Index++) {
      char C = static_cast<char>((*Data)[Index]);
      // A newline is shown as \n and other unprintable bytes as a dot, so that file content cannot
      // send control codes to the terminal.
      Text += C == '\n' ? std::string("\\n") : (C >= 0x20 && C < 0x7F ? std::string(1, C) : ".");
    }
    std::printf("    %s, %u bytes: \"%s\"\n", Name.c_str(), Length, Text.c_str());
    Found = true;
  }
  return Found;
}

// The target named by URL: where it is, how the port reaches it, and the
// pass-thru of the login, or one line saying why there is none.
EFI_EXT_SCSI_PASS_THRU_PROTOCOL *IscsiDiskDemo::State::GivenLogin(EFI_HANDLE *PassThruHandle) {
  const ISCSI_URL &Url = *Given;
  std::printf("  target   %s at %s, LUN %u (given; nothing is written to it)\n",
              Url.TargetName.c_str(), Url.Portal().c_str(), Url.Lun);
  if (!Source) {
    Fail("  login    FAILED: cannot reach the portal %s: %s", Url.Portal().c_str(),
         SourceFailure.c_str());
    return nullptr;
  }
  // The user names are shown, but a fixed placeholder stands in for the secrets.
  PrintPort(Url.User.empty() ? "no CHAP"
            : Url.TargetUser.empty()
                ? "one-way CHAP as " + Url.User + " (secret <secret>)"
                : "mutual CHAP as " + Url.User + " with " + Url.TargetUser + " (secrets <secret>)");
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru = ReadyPassThru(Fw, Nic->Handle(), PassThruHandle);
  if (PassThru != nullptr) {
    std::printf("  login    logged in to %s as %s\n", Url.TargetName.c_str(),
                InitiatorName.c_str());
    return PassThru;
  }
  // Probed only after the login has failed, so a good login costs the target no extra connection.
  // If the portal does open, the cause is in what the target answered.
  if (std::optional<std::string> Why = PortalUnreachable(Url, *Source)) {
    Fail("  login    FAILED: cannot reach the portal %s: %s", Url.Portal().c_str(), Why->c_str());
  } else {
    Fail("  login    FAILED: %s",
         Refusal(Url.Portal(), Url.TargetName, Url.User, Url.TargetUser).c_str());
  }
  return nullptr;
}

std::string IscsiDiskDemo::State::Refusal(const std::string &Portal, const std::string &Target,
                                          const std::string &User,
                                          const std::string &TargetUser) const {
  // The last stream received belongs to the latest attempt. When there is none, the empty bytes
  // make LoginRefusal say that the target did not answer the login.
  const std::vector<std::vector<uint8_t>> &Received = Nic->Tcp4()->Received();
  LOGIN_PARTIES Parties{Portal, Target,    InitiatorName, DottedQuad(Source->Address),
                        User,   TargetUser};
  return LoginRefusal(Received.empty() ? std::vector<uint8_t>() : Received.back(), Parties);
}

bool IscsiDiskDemo::Report(const platform::PartitionDriver &Partitions) {
  // Set before State::Report runs, because ShowDisk dereferences it.
  S_->Partitions = &Partitions;
  bool Good = S_->Report();
  // Makes sure that a false result comes with a reason, since the disk checks can fail without
  // calling Fail.
  if (!Good && S_->Failure.empty()) {
    S_->Failure =
        "FAILED: the disk read through the pass-thru is not what the demo made (see above)";
  }
  if (!S_->TableWritten) {
    std::error_code Ignored;  // there was none
    std::filesystem::remove(S_->Output / "iBFT.bin", Ignored);
  }
  return Good;
}

// Returns false as soon as a login or a LUN check fails. When tgtd could not be set up it prints
// why and returns true, so the rest of the run is not held to have failed.
bool IscsiDiskDemo::State::Report() {
  std::printf("\niSCSI boot disk\n");
  EFI_HANDLE PassThruHandle = nullptr;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru = nullptr;
  if (Given) {
    PassThru = GivenLogin(&PassThruHandle);
    if (PassThru == nullptr) {
      return false;
    }
  } else if (Target == nullptr) {
    std::printf("  not shown: %s\n", Unavailable.c_str());
    return true;
  } else {
    PassThru = TgtdLogin(&PassThruHandle);
    if (PassThru == nullptr) {
      return false;
    }
  }
  std::string Where = Fw.Describe(PassThruHandle);
  std::printf("           pass-thru on %s\n", Where.c_str());
  // The local variable hides the member of the same name, and ShowDisk reads the member, so it is
  // copied before that call.
  this->PassThruHandle = PassThruHandle;

  ScsiDisk Disk(PassThru);
  // A missing LUN is looked for first, because INQUIRY on one usually gives device type 0x1F,
  // which NotADisk would call an unknown device. If the disk could not be found at all, both
  // checks are skipped and ShowDisk reports it.
  if (Given && !EFI_ERROR(Disk.FindStatus())) {
    if (std::optional<std::string> Why = LunMissing(Disk)) {
      Fail("  LUN      FAILED: %s at %s has no LUN %u: %s", Given->TargetName.c_str(),
           Given->Portal().c_str(), Given->Lun, Why->c_str());
      return false;
    }
    if (std::optional<std::string> What = NotADisk(Disk)) {
      Fail("  LUN      FAILED: LUN %u of %s at %s is not a disk: it is %s", Given->Lun,
           Given->TargetName.c_str(), Given->Portal().c_str(), What->c_str());
      return false;
    }
  }
  return ShowDisk(Disk);
}

// The target tgtd serves: where it is, how the port logs in, and tgtd's own
// word on the session.
EFI_EXT_SCSI_PASS_THRU_PROTOCOL *IscsiDiskDemo::State::TgtdLogin(EFI_HANDLE *PassThruHandle) {
  interop::TgtTarget &Target = *this->Target;
  std::printf("  target   %s at %s (tgtd), LUN 1: %s, %s with GPT and FAT\n", TargetName,
              Target.Portal().c_str(), Disk.Path.c_str(), Size(Disk.Size).c_str());
  // Saved settings may differ from Source and InitiatorName, so those are not printed as the
  // port's.
  if (Kept) {
    std::u16string Port = PortVariableName(Mac, 0);
    std::printf("  port     %s: the settings saved in setup (tgtd's port and secrets renewed)\n",
                std::string(Port.begin(), Port.end()).c_str());
  } else {
    PrintPort(std::string("mutual CHAP as ") + InitiatorUser + " with " + TargetUser +
              " (secrets <secret>)");
  }

  std::vector<interop::TgtConnection> Connections;
  try {
    Connections = Target.Connections(1);
  } catch (const interop::PeerError &Error) {
    // The list then stays empty, and the test below ends this as a failed login.
    std::printf("  tgtd cannot list its connections: %s\n", Error.what());
  }
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru = ReadyPassThru(Fw, Nic->Handle(), PassThruHandle);
  // Both ends have to agree: tgtd must list a connection and the firmware must have a pass-thru.
  // tgtd's log is printed only when one of them is missing.
  if (Connections.empty() || PassThru == nullptr) {
    std::printf("  tgtd says:\n%s\n", Target.Log().c_str());
    Fail("  login    FAILED: %s",
         PassThru == nullptr
             ? Refusal(Target.Portal(), TargetName, InitiatorUser, TargetUser).c_str()
             : "tgtd has no session");
    return nullptr;
  }
  for (const interop::TgtConnection &C : Connections) {
    std::printf("  login    tgtd has session %llu, connection %u, from %s as %s\n",
                static_cast<unsigned long long>(C.Sid), C.Cid, C.Address.c_str(),
                C.Initiator.c_str());
  }
  return PassThru;
}

// What the disk behind the pass-thru holds, and the boot firmware table.
bool IscsiDiskDemo::State::ShowDisk(ScsiDisk &Disk) {
  bool Good = true;
  // Waits first, since a unit may answer the first commands after a login with an error that soon
  // passes.
  SCSI_RESULT Ready = Disk.WaitReady();
  uint64_t Blocks = 0;
  uint32_t BlockSize = 0;
  SCSI_RESULT Capacity = Disk.ReadCapacity(&Blocks, &BlockSize);
  // A block size of zero has to be stopped here, as PartitionTable divides by it.
  if (EFI_ERROR(Disk.FindStatus()) || !Ready.Good() || !Capacity.Good() || BlockSize == 0) {
    Fail("  LUN      FAILED: the LUN is not ready: %s; %s", Ready.Describe().c_str(),
         Capacity.Describe().c_str());
    return false;
  }
  std::printf("  capacity %llu blocks of %u bytes (%s)\n", static_cast<unsigned long long>(Blocks),
              BlockSize, Size(Blocks * BlockSize).c_str());
  // tgtd serves our own image, which has both; a given target's disk need
  // have neither.
  uint64_t Partition = 0;
  // The call stands on the left so that it always runs and prints its part. For a given target its
  // result is then ignored.
  Good = (PartitionTable(Disk, BlockSize, &Partition) || Given) && Good;
  if (Partition != 0) {
    Good = (FileSystem(Disk, BlockSize, Partition) || Given) && Good;
  }
  // The same disk as the firmware's own disk stack sees it; a given target's disk
  // need hold no file of ours.
  std::optional<DISK_STACK_FILE> File;
  if (!Given) {
    // The parameter Disk hides the member, which is the image this run made; its file name and
    // content are what the disk stack is expected to show.
    File = DISK_STACK_FILE{this->Disk.FileName, this->Disk.FileContent};
  }
  if (std::optional<std::string> Why = ShowDiskStack(Fw, *Partitions, PassThruHandle, File)) {
    // An earlier failure keeps its place as the one the run ends with.
    if (Failure.empty()) {
      Failure = *Why;
    }
    Good = false;
  }

  std::optional<platform::AcpiTable> Table = Acpi->Find(AcpiSignature('i', 'B', 'F', 'T'));
  std::filesystem::path Bin = Output / "iBFT.bin";
  if (!Table) {
    Fail("\niSCSI Boot Firmware Table: FAILED: none installed");
    return false;
  }
  // The file gets the table as installed, secrets included, which is why it is written privately;
  // the lines printed below are redacted.
  TableWritten = WritePrivately(Bin, Table->Bytes);
  if (!TableWritten) {
    Fail("  FAILED: cannot write %s: %s", Bin.c_str(), std::strerror(errno));
    // Not a reason to stop: the table is decoded from memory, so it can still be shown.
    Good = false;
  }
  std::printf("\niSCSI Boot Firmware Table (%zu bytes as installed%s, written to %s)\n",
              Table->Bytes.size(),
              Table->SubmittedChecksumValid ? ", checksum the driver's own" : ", CHECKSUM FIXED UP",
              Bin.c_str());
  for (const std::string &Line : DecodeIbft(Table->Bytes)) {
    std::printf("%s\n", interop::Redact(Line, Secrets).c_str());
  }
  // A table whose checksum had to be corrected counts as a failure, even when everything else was
  // good.
  return Good && Table->SubmittedChecksumValid;
}

}  // namespace boot
