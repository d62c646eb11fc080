// The probe image: runs the support library's firmware-facing helpers against
// the firmware it is loaded into and prints one line per check on ConOut,
// "probe: <check> ok" or "probe: <check> FAILED: <what> (<status>)", then
// "probe: done". It returns EFI_SUCCESS when every check passed, else
// EFI_ABORTED. Everything it allocates or sets is given back before it returns.
#include <stdarg.h>

#include "support/crc32c.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"
#include "support/print.h"
#include "uefi/protocol/device_path_text.h"
#include "uefi/protocol/fdt_installer.h"
#include "uefi/protocol/ip4_config.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/simple_file_system.h"

extern "C" {
// Runs a table of independent checks in order; each returns a CHECK_RESULT, which ProbeEntry
// prints and folds into the image's exit status. The pool and device-path checks are split in two:
// a steps function returns at its first failure and parks its buffers in Held, and its wrapper
// frees whatever is parked there. The variable check uses the same split, so that its variable is
// deleted on either outcome. The image frame at the end names the constructors and the entry
// routine that bring all this to life.
void *memcpy(void *Destination, const void *Source, size_t Length);
void *memmove(void *Destination, const void *Source, size_t Length);
void *memset(void *Buffer, int Value, size_t Length);
int memcmp(const void *A, const void *B, size_t Length);
// FrameUnits counts 16-byte units. Dump needs 34 entries: CheckStack reads x0 to x29 at their own
// numbers, the condition flags at 30, the two values of sp at 31 and 33, and the second value of
// x18 at 32.
UINT64 StackProbeClobbers(UINT64 FrameUnits, UINT64 *Dump);
}

namespace {

// {6F1A2C3E-58B4-4D0B-9E27-0A5C3B1D7E42}: the probe's own vendor GUID, for its
// test variable and its constructed device-path node.
constexpr EFI_GUID PROBE_GUID = {
    0x6F1A2C3E, 0x58B4, 0x4D0B, {0x9E, 0x27, 0x0A, 0x5C, 0x3B, 0x1D, 0x7E, 0x42}};

// Failure alone decides the outcome. Status is only printed beside it and may be EFI_SUCCESS in a
// failed check, when the calls succeeded but their results were wrong.
struct CHECK_RESULT {
  const CHAR8 *Failure;  // null when the check passed
  EFI_STATUS Status;
};

constexpr CHECK_RESULT Pass() {
  return {nullptr, EFI_SUCCESS};
}

constexpr CHECK_RESULT Fail(const CHAR8 *What, EFI_STATUS Status = EFI_SUCCESS) {
  return {What, Status};
}

// Arguments must match the format: the callers pass CHAR16 strings for %s, CHAR8 strings for %a
// and an EFI_STATUS for %r.
VOID Say(const CHAR16 *Format, ...) {
  CHAR16 Line[200];
  va_list Arguments;
  va_start(Arguments, Format);
  // The size is given in bytes: 400 for these 200 characters.
  Ucs2FormatV(Line, sizeof(Line), Format, Arguments);
  va_end(Arguments);
  gST->ConOut->OutputString(gST->ConOut, Line);
}

// An empty range counts as a match.
BOOLEAN AllBytesAre(const VOID *Buffer, UINTN Length, UINT8 Value) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Bytes[Index] != Value) {
      return FALSE;
    }
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Pool: the firmware's own pool behind the wrappers' null and size rules
// ---------------------------------------------------------------------------
CHECK_RESULT CheckPoolSteps(UINT8 **Held) {
  // Held[0..2] are freed by the caller whatever happens here.
  UINT8 *Plain = static_cast<UINT8 *>(PoolAllocate(64));
  // Parked before it is tested, so that each return below leaves the buffer to CheckPool.
  Held[0] = Plain;
  if (Plain == nullptr) {
    return Fail("PoolAllocate(64) gave null");
  }
  // UEFI promises 8-byte alignment for pool memory.
  if (((UINTN)Plain & 7) != 0) {
    return Fail("pool buffer not 8-byte aligned");
  }
  // The pattern lets the reallocations below be checked for lost bytes.
  MemFill(Plain, 64, 0xA5);

  // Dirty the pool first, so that a zero fill is not the firmware's luck.
  UINT8 *Dirty = static_cast<UINT8 *>(PoolAllocate(300));
  if (Dirty == nullptr) {
    return Fail("PoolAllocate(300) gave null");
  }
  MemFill(Dirty, 300, 0x5A);
  // Freed just before a request of the same size, which makes it likely that the pool hands the
  // dirty memory out again.
  PoolFree(Dirty);
  UINT8 *Zeroed = static_cast<UINT8 *>(PoolAllocateZero(300));
  Held[1] = Zeroed;
  if (Zeroed == nullptr || !AllBytesAre(Zeroed, 300, 0)) {
    return Fail("PoolAllocateZero(300) not zero-filled");
  }

  // The arguments are old size, new size and buffer. Growing from 64 to 200 must carry 64 bytes
  // over and zero the other 136.
  UINT8 *Grown = static_cast<UINT8 *>(PoolReallocate(64, 200, Plain));
  if (Grown == nullptr) {
    return Fail("PoolReallocate(64 -> 200) gave null");
  }
  // On failure Held[0] still names Plain, which is then still allocated; on success it must follow
  // the move, or CheckPool would free the old buffer a second time.
  Held[0] = Grown;  // the old buffer is gone
  if (!AllBytesAre(Grown, 64, 0xA5) || !AllBytesAre(Grown + 64, 136, 0)) {
    return Fail("PoolReallocate(64 -> 200) lost data or left the tail unzeroed");
  }

  // A request the firmware cannot meet gives null and leaves the old buffer.
  VOID *Huge = PoolReallocate(200, (UINTN)1 << 62, Grown);
  if (Huge != nullptr) {
    Held[2] = static_cast<UINT8 *>(Huge);
    return Fail("PoolReallocate to 2^62 bytes succeeded");
  }
  // The first 64 bytes still hold the pattern only if the refused request neither freed nor
  // overwrote the buffer.
  if (!AllBytesAre(Grown, 64, 0xA5)) {
    return Fail("failed PoolReallocate touched the old buffer");
  }
  if (PoolAllocate((UINTN)1 << 62) != nullptr) {
    return Fail("PoolAllocate of 2^62 bytes succeeded");
  }

  // Shrinking must copy the smaller of the two sizes, 16 bytes; copying the old 200 would run past
  // the new buffer.
  UINT8 *Shrunk = static_cast<UINT8 *>(PoolReallocate(200, 16, Grown));
  if (Shrunk == nullptr) {
    return Fail("PoolReallocate(200 -> 16) gave null");
  }
  Held[0] = Shrunk;
  if (!AllBytesAre(Shrunk, 16, 0xA5)) {
    return Fail("PoolReallocate(200 -> 16) lost data");
  }
  return Pass();
}

CHECK_RESULT CheckPool() {
  // Zeroed at the start, so that a null entry means a step that was never reached or gave nothing.
  UINT8 *Held[3] = {};
  CHECK_RESULT Result = CheckPoolSteps(Held);
  for (UINT8 *Buffer : Held) {
    if (Buffer != nullptr) {
      PoolFree(Buffer);
    }
  }
  return Result;
}

// ---------------------------------------------------------------------------
// Device paths: the firmware's path of this very image, and one of our own
// ---------------------------------------------------------------------------
#pragma pack(push, 1)
struct VENDOR_PATH {
  // The nodes must follow each other without padding, because a path is walked by adding each
  // node's length to its address: 4 bytes of header and 16 of GUID, then the 4-byte end node.
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(VENDOR_PATH) == 24);

CHECK_RESULT CheckDevicePathSteps(const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                  EFI_DEVICE_PATH_PROTOCOL **Held) {
  UINTN FileSize = DevicePathSize(FilePath);
  // A path of just the end node has exactly this length, and would leave nothing to compare in the
  // steps below.
  if (FileSize <= END_DEVICE_PATH_LENGTH) {
    return Fail("the loaded image's file path is empty or malformed");
  }

  EFI_DEVICE_PATH_PROTOCOL *Copy = DevicePathDuplicate(FilePath);
  Held[0] = Copy;
  // The duplicate must be memory of its own and hold the same bytes, end node included.
  if (Copy == nullptr || Copy == FilePath || DevicePathSize(Copy) != FileSize ||
      MemCompare(Copy, FilePath, FileSize) != 0) {
    return Fail("DevicePathDuplicate of the file path differs");
  }

  VENDOR_PATH Own = {};
  Own.Vendor.Header.Type = HARDWARE_DEVICE_PATH;
  Own.Vendor.Header.SubType = HW_VENDOR_DP;
  // The length covers this node alone, 20 bytes; a length of 24 would swallow the end node and
  // send a walker past the structure.
  NodeSetLength(&Own.Vendor.Header, sizeof(VENDOR_DEVICE_PATH));
  GuidCopy(&Own.Vendor.Guid, &PROBE_GUID);
  Own.End.Type = END_DEVICE_PATH_TYPE;
  Own.End.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  NodeSetLength(&Own.End, END_DEVICE_PATH_LENGTH);
  const auto *OwnPath = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(&Own);
  if (DevicePathSize(OwnPath) != sizeof(Own)) {
    return Fail("DevicePathSize of a vendor node path is not 24");
  }

  EFI_DEVICE_PATH_PROTOCOL *Joined = DevicePathAppend(FilePath, OwnPath);
  Held[1] = Joined;
  // Appending drops the first path's end node and keeps the second's. With a file path of 44
  // bytes, Prefix is 40 and the joined path is 40 + 24 = 64 bytes.
  UINTN Prefix = FileSize - END_DEVICE_PATH_LENGTH;
  if (Joined == nullptr || DevicePathSize(Joined) != Prefix + sizeof(Own)) {
    return Fail("DevicePathAppend gave a path of the wrong size");
  }
  const UINT8 *JoinedBytes = reinterpret_cast<const UINT8 *>(Joined);
  if (MemCompare(JoinedBytes, FilePath, Prefix) != 0 ||
      MemCompare(JoinedBytes + Prefix, &Own, sizeof(Own)) != 0) {
    return Fail("DevicePathAppend did not join the file path and the vendor node");
  }

  // Two null paths must still give a valid path, a single end node in a buffer that the caller
  // frees.
  EFI_DEVICE_PATH_PROTOCOL *EndOnly = DevicePathAppend(nullptr, nullptr);
  Held[2] = EndOnly;
  if (EndOnly == nullptr || DevicePathSize(EndOnly) != END_DEVICE_PATH_LENGTH ||
      !NodeIsEnd(EndOnly)) {
    return Fail("DevicePathAppend of nothing is not the end node alone");
  }
  return Pass();
}

CHECK_RESULT CheckDevicePath() {
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(gImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                          reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status) || LoadedImage == nullptr) {
    return Fail("no loaded image protocol on the image handle", Status);
  }
  EFI_DEVICE_PATH_PROTOCOL *Held[3] = {};
  // FilePath belongs to the loaded image protocol and is only read; the buffers made from it are
  // freed below.
  CHECK_RESULT Result = CheckDevicePathSteps(LoadedImage->FilePath, Held);
  for (EFI_DEVICE_PATH_PROTOCOL *Path : Held) {
    if (Path != nullptr) {
      PoolFree(Path);
    }
  }
  return Result;
}

// ---------------------------------------------------------------------------
// Variables: a volatile variable written, read back and deleted
// ---------------------------------------------------------------------------
constexpr CHAR16 PROBE_VARIABLE[] = u"ProbeVariable";
// The non-volatile attribute is left out, so the variable would not survive a reset even if the
// deletion failed.
constexpr UINT32 PROBE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

CHECK_RESULT CheckVariableSteps() {
  static constexpr UINT8 Data[] = "probe-data-1234";  // 16 bytes with the terminator
  EFI_STATUS Status =
      gRT->SetVariable(PROBE_VARIABLE, &PROBE_GUID, PROBE_ATTRIBUTES, sizeof(Data), Data);
  if (EFI_ERROR(Status)) {
    return Fail("SetVariable failed", Status);
  }

  // A size of zero with a null buffer asks for the size alone: the firmware answers
  // EFI_BUFFER_TOO_SMALL and stores the needed 16 in Size.
  UINTN Size = 0;
  UINT32 Attributes = 0;
  Status = gRT->GetVariable(PROBE_VARIABLE, &PROBE_GUID, &Attributes, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Size != sizeof(Data)) {
    return Fail("GetVariable with no buffer did not ask for 16 bytes", Status);
  }

  UINT8 Back[32];
  // The fill keeps leftover stack bytes from passing for the variable's data.
  MemFill(Back, sizeof(Back), 0xEE);
  // Size still holds the 16 from the query. Offering all 32 bytes makes the call prove that it
  // reports the true length.
  Size = sizeof(Back);
  Status = gRT->GetVariable(PROBE_VARIABLE, &PROBE_GUID, &Attributes, &Size, Back);
  if (EFI_ERROR(Status)) {
    return Fail("GetVariable failed", Status);
  }
  if (Size != sizeof(Data) || MemCompare(Back, Data, sizeof(Data)) != 0 ||
      Attributes != PROBE_ATTRIBUTES) {
    return Fail("GetVariable gave back other data or attributes");
  }
  return Pass();
}

CHECK_RESULT CheckVariable() {
  CHECK_RESULT Result = CheckVariableSteps();
  // Deleting is part of the check and also the clean-up of a failed one.
  EFI_STATUS Status = gRT->SetVariable(PROBE_VARIABLE, &PROBE_GUID, PROBE_ATTRIBUTES, 0, nullptr);
  // The first failure is the one worth reporting, so it takes precedence over the result of the
  // deletion.
  if (Result.Failure != nullptr) {
    return Result;
  }
  if (EFI_ERROR(Status)) {
    return Fail("deleting the variable failed", Status);
  }
  UINT8 Back[32];
  UINTN Size = sizeof(Back);
  Status = gRT->GetVariable(PROBE_VARIABLE, &PROBE_GUID, nullptr, &Size, Back);
  // Only EFI_NOT_FOUND will do: another error would not prove that the variable is gone.
  if (Status != EFI_NOT_FOUND) {
    return Fail("the deleted variable is still found", Status);
  }
  return Pass();
}

// ---------------------------------------------------------------------------
// Configuration tables: the devicetree that this firmware publishes
// ---------------------------------------------------------------------------
CHECK_RESULT CheckConfigTable() {
  VOID *Table = nullptr;
  EFI_STATUS Status = ConfigTableLookup(&EFI_DTB_TABLE_GUID, &Table);
  if (EFI_ERROR(Status) || Table == nullptr) {
    return Fail("no devicetree table", Status);
  }
  // A flattened devicetree starts with the big-endian magic D00DFEED.
  if (ByteSwap32(LoadLe32(Table)) != 0xD00DFEED) {
    return Fail("the devicetree table does not start with the FDT magic");
  }
  // Starts out non-null, so that the test below can tell whether the lookup cleared it.
  VOID *Missing = &Table;
  Status = ConfigTableLookup(&PROBE_GUID, &Missing);
  if (Status != EFI_NOT_FOUND || Missing != nullptr) {
    return Fail("an absent table was not reported as EFI_NOT_FOUND with a null pointer", Status);
  }
  return Pass();
}

// ---------------------------------------------------------------------------
// The device-tree installer: the "Fdt" variable names the tree file beside the
// probe on the boot disk, the installation replaces the firmware's table, and
// the published copy is the file
// ---------------------------------------------------------------------------

// The whole file \fdt.dtb of the volume on Device, in a pool buffer.
EFI_STATUS ReadTreeFile(EFI_HANDLE Device, VOID **Data, UINTN *Size) {
  // On success the caller owns *Data and releases it with PoolFree. A failure after the allocation
  // frees the buffer here and sets *Data back to null.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                          reinterpret_cast<VOID **>(&Volume));
  EFI_FILE_PROTOCOL *Root = nullptr;
  // The second half runs only when the first succeeded, so Volume is valid by then, and Status
  // holds the error of whichever call failed.
  if (EFI_ERROR(Status) || EFI_ERROR(Status = Volume->OpenVolume(Volume, &Root))) {
    return Status;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, u"\\fdt.dtb", EFI_FILE_MODE_READ, 0);
  if (!EFI_ERROR(Status)) {
    // The file information ends with the file's name, so its size varies: 80 fixed bytes leave 176
    // of the 256 for the name and its terminator.
    UINT8 Info[256];
    UINTN InfoSize = sizeof(Info);
    Status = File->GetInfo(File, &EFI_FILE_INFO_ID, &InfoSize, Info);
    if (!EFI_ERROR(Status)) {
      *Size = (UINTN) reinterpret_cast<EFI_FILE_INFO *>(Info)->FileSize;
      *Data = PoolAllocate(*Size);
      // Size goes into Read as the buffer's capacity and comes back as the number of bytes read. A
      // null buffer never reaches Read.
      Status = *Data == nullptr ? EFI_OUT_OF_RESOURCES : File->Read(File, Size, *Data);
      if (EFI_ERROR(Status) && *Data != nullptr) {
        PoolFree(*Data);
        *Data = nullptr;
      }
    }
    // Reached whether or not the read succeeded; the file is closed before the volume's root.
    File->Close(File);
  }
  Root->Close(Root);
  return Status;
}

// The order matters: the old table is noted before InstallTree, the new one after it, and the old
// one is put back before the verdict.
CHECK_RESULT CheckFdt() {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Device = nullptr;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  FDT_INSTALLER_PROTOCOL *Installer = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(gImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                          reinterpret_cast<VOID **>(&Loaded));
  // Loaded is dereferenced only once the first call has succeeded, because || stops at the first
  // error.
  if (EFI_ERROR(Status) ||
      EFI_ERROR(Status = gBS->HandleProtocol(Loaded->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                             reinterpret_cast<VOID **>(&Device)))) {
    return Fail("no device path of the probe's volume", Status);
  }
  if (EFI_ERROR(Status = gBS->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr,
                                             reinterpret_cast<VOID **>(&ToText)))) {
    return Fail("no device-path-to-text protocol", Status);
  }
  if (EFI_ERROR(Status = gBS->LocateProtocol(&FDT_INSTALLER_PROTOCOL_GUID, nullptr,
                                             reinterpret_cast<VOID **>(&Installer)))) {
    return Fail("no device-tree installer", Status);
  }
  CHAR16 *Volume = ToText->ConvertDevicePathToText(Device, FALSE, FALSE);
  if (Volume == nullptr) {
    return Fail("the volume's path has no text");
  }
  // Sixteen extra characters hold the nine of the appended file name and the terminator, with room
  // to spare. The multiplication turns characters into bytes.
  UINTN Size = (Ucs2Length(Volume) + 16) * sizeof(CHAR16);
  CHAR16 *Path = static_cast<CHAR16 *>(PoolAllocateZero(Size));
  if (Path == nullptr) {
    PoolFree(Volume);
    return Fail("out of memory", EFI_OUT_OF_RESOURCES);
  }
  Ucs2Copy(Path, Volume);
  Ucs2Append(Path, u"/\\fdt.dtb");
  // The protocol hands out the text in pool memory that its caller must free, and Path has its own
  // copy by now.
  PoolFree(Volume);
  Say(u"probe: fdt from %s\n", Path);
  // Without a non-volatile store the variable lives for this boot only.
  Status = gRT->SetVariable(const_cast<CHAR16 *>(u"Fdt"), &FDT_PATH_VARIABLE_GUID, 7,
                            Ucs2Size(Path), Path);
  // Firmware that refuses a non-volatile variable gets a second request without that attribute;
  // only when both fail does the check give up.
  if (EFI_ERROR(Status)) {
    Status = gRT->SetVariable(const_cast<CHAR16 *>(u"Fdt"), &FDT_PATH_VARIABLE_GUID, 6,
                              Ucs2Size(Path), Path);
  }
  // SetVariable has taken its copy of the data, so the path can go on success and on failure
  // alike.
  PoolFree(Path);
  if (EFI_ERROR(Status)) {
    return Fail("cannot set the Fdt variable", Status);
  }
  VOID *Before = nullptr;
  (VOID) ConfigTableLookup(&EFI_DTB_TABLE_GUID, &Before);
  // The variable is needed only during this call. It is deleted right after it, before Status is
  // looked at, so a failed installation leaves no variable either.
  Status = Installer->InstallTree(Installer);
  (VOID) gRT->SetVariable(const_cast<CHAR16 *>(u"Fdt"), &FDT_PATH_VARIABLE_GUID, 0, 0, nullptr);
  if (EFI_ERROR(Status)) {
    return Fail("InstallTree failed", Status);
  }
  VOID *After = nullptr;
  (VOID) ConfigTableLookup(&EFI_DTB_TABLE_GUID, &After);
  VOID *File = nullptr;
  UINTN FileSize = 0;
  Status = ReadTreeFile(Loaded->DeviceHandle, &File, &FileSize);
  if (EFI_ERROR(Status)) {
    return Fail("cannot read fdt.dtb", Status);
  }
  // A null table ends the test before MemCompare. Only the file's length is compared, so the
  // published tree may occupy more memory than the file.
  BOOLEAN Same = After != nullptr && MemCompare(After, File, FileSize) == 0;
  PoolFree(File);
  // The firmware's own tree goes back in place.
  if (Before != nullptr) {
    (VOID) gBS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, Before);
  }
  // Both pointers were taken before the old table was put back, so comparing them here still tells
  // whether InstallTree published a new one.
  if (After == Before) {
    return Fail("the devicetree table was not replaced");
  }
  return Same ? Pass() : Fail("the published table is not the file");
}

// ---------------------------------------------------------------------------
// Stack probe: compiled frames beyond a page, and __chkstk's register contract
// ---------------------------------------------------------------------------

// A frame of five pages: the compiler brackets it with a __chkstk call.
[[gnu::noinline]] UINT32 BigFrameSum(UINT32 Seed) {
  // 20000 bytes are a little under five pages of 4096. Volatile makes the compiler carry out each
  // store and load, so the frame cannot be optimised away.
  volatile UINT8 Frame[20000];
  for (UINTN Index = 0; Index < sizeof(Frame); Index++) {
    Frame[Index] = (UINT8)(Index * 7 + Seed);
  }
  UINT32 Sum = 0;
  // A step of 97 samples 207 bytes, from index 0 to 19982, and so reaches each page of the frame.
  for (UINTN Index = 0; Index < sizeof(Frame); Index += 97) {
    Sum += Frame[Index];
  }
  return Sum;
}

CHECK_RESULT CheckStack() {
  UINT32 Expected = 0;
  for (UINTN Index = 0; Index < 20000; Index += 97) {
    // The same bytes computed without the large frame. Index 97, for example, gives 97 * 7 + 3 =
    // 682, of which the cast keeps 170.
    Expected += (UINT8)(Index * 7 + 3);
  }
  if (BigFrameSum(3) != Expected) {
    return Fail("a five-page frame computed the wrong sum");
  }

  // Exactly one page, and three and a half pages.
  static constexpr UINT64 FrameUnits[] = {4096 / 16, (3 * 4096 + 2048) / 16};
  // The two sizes come to 256 and 896 units of 16 bytes, the form in which __chkstk takes its
  // argument in x15.
  for (UINT64 Units : FrameUnits) {
    UINT64 Dump[34] = {};
    StackProbeClobbers(Units, Dump);
    for (UINTN Register = 0; Register <= 29; Register++) {
      // The contract lets __chkstk use x16 and x17 as scratch; x18 is compared separately below.
      if (Register == 16 || Register == 17 || Register == 18) {
        continue;
      }
      // x15 must still hold the unit count, because the caller goes on to compute its frame from
      // it. The others must hold a marker made from their own number: x5 has to read
      // 0xC0DE00000005.
      UINT64 Expect = Register == 15 ? Units : (0xC0DE00000000ULL | Register);
      if (Dump[Register] != Expect) {
        return Fail("__chkstk changed a register other than x16 and x17");
      }
    }
    // x18 carries no marker, so its two recorded values are compared with each other.
    if (Dump[18] != Dump[32]) {
      return Fail("__chkstk changed x18");
    }
    if (Dump[30] != 0x60000000) {
      return Fail("__chkstk changed the condition flags");
    }
    // On AArch64 __chkstk only touches the pages; the caller lowers sp itself afterwards. A helper
    // that moved sp too would allocate the frame twice.
    if (Dump[31] != Dump[33]) {
      return Fail("__chkstk moved sp");
    }
  }
  return Pass();
}

// ---------------------------------------------------------------------------
// CRC32C: the processor's instructions and the fallback table
// ---------------------------------------------------------------------------

CHECK_RESULT CheckCrc32c() {
  // RFC 3720's vectors: 32 zeros, 32 ones, 32 increasing bytes; values as
  // the digest is read least significant byte first.
  struct VECTOR {
    UINT8 Kind;
    UINT32 Crc;
  };
  static constexpr VECTOR Vectors[] = {{0, 0x8A9136AA}, {1, 0x62A8AB43}, {2, 0x46DD794E}};
  UINT8 Buffer[40];
  for (const VECTOR &Vector : Vectors) {
    for (UINTN Index = 0; Index < 32; Index++) {
      // One byte in, so that the instructions' unaligned head is used too.
      Buffer[1 + Index] = Vector.Kind == 0 ? 0 : Vector.Kind == 1 ? 0xFF : (UINT8)Index;
    }
    if (Crc32c(Buffer + 1, 32) != Vector.Crc) {
      return Fail("the CRC32C instructions missed an RFC 3720 vector");
    }
    if (Crc32cFinish(Crc32cUpdateTable(CRC32C_START, Buffer + 1, 32)) != Vector.Crc) {
      return Fail("the CRC32C table missed an RFC 3720 vector");
    }
  }
  return Pass();
}

// ---------------------------------------------------------------------------
// The C memory functions the compiler calls on its own
// ---------------------------------------------------------------------------
struct BLOCK {
  UINT8 Bytes[200];
};

// Kept out of line, so that the compiler cannot see both blocks and replace the copy by something
// simpler.
[[gnu::noinline]] VOID CopyBlock(BLOCK *Destination, const BLOCK *Source) {
  *Destination = *Source;  // lowered to a memcpy call
}

CHECK_RESULT CheckRuntime() {
  // memcmp compares unsigned bytes: 0x80 sorts above 0x01.
  static constexpr UINT8 Low[] = {'a', 0x01};
  // A comparison of signed bytes would take 0x80 for -128 and turn the order round.
  static constexpr UINT8 High[] = {'a', 0x80};
  // With a length of 1 the comparison has to stop at the equal 'a', before the bytes that differ.
  if (memcmp(High, Low, 2) <= 0 || memcmp(Low, High, 2) >= 0 || memcmp(Low, Low + 0, 2) != 0 ||
      memcmp(Low, High, 1) != 0) {
    return Fail("memcmp has the wrong sign");
  }

  UINT8 Buffer[16];
  // Of 0x1A5 only the low byte 0xA5 may be stored, and the return value must be the destination.
  if (memset(Buffer, 0x1A5, sizeof(Buffer)) != Buffer || !AllBytesAre(Buffer, 16, 0xA5)) {
    return Fail("memset did not store the low byte of its value");
  }

  for (UINTN Index = 0; Index < sizeof(Buffer); Index++) {
    Buffer[Index] = (UINT8)Index;
  }
  // Bytes 0 to 9 land at 3 to 12, and 13 to 15 stay as they were. A plain forward copy would
  // overwrite byte 3 before reading it and repeat 0, 1, 2.
  memmove(Buffer + 3, Buffer, 10);  // overlapping, upwards
  static constexpr UINT8 Moved[] = {0, 1, 2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14, 15};
  if (MemCompare(Buffer, Moved, sizeof(Moved)) != 0) {
    return Fail("memmove of overlapping ranges lost data");
  }

  BLOCK Source;
  BLOCK Copy;
  for (UINTN Index = 0; Index < sizeof(Source.Bytes); Index++) {
    Source.Bytes[Index] = (UINT8)(Index ^ 0x3C);
  }
  // Cleared first, so that a copy that did nothing or stopped early shows up as a difference.
  MemZero(&Copy, sizeof(Copy));
  CopyBlock(&Copy, &Source);
  if (memcpy(Buffer, Source.Bytes, 16) != Buffer || MemCompare(&Copy, &Source, sizeof(Copy)) != 0 ||
      MemCompare(Buffer, Source.Bytes, 16) != 0) {
    return Fail("memcpy lost data");
  }
  return Pass();
}

// ---------------------------------------------------------------------------
// Connecting every controller: the drivers loaded before the probe (Harrowen
// among them) find nothing to manage here, and asking them again leaves
// nothing allocated
// ---------------------------------------------------------------------------
[[nodiscard]] EFI_STATUS ConnectEveryHandle() {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Results are ignored, because a handle that no driver wants reports an error and that is the
  // usual case. The last argument extends each connection to the child controllers.
  for (UINTN Index = 0; Index < Count; Index++) {
    (VOID) gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  }
  PoolFree(Handles);
  return EFI_SUCCESS;
}

// Pages of boot-services data in the memory map, read into Map (Room bytes).
[[nodiscard]] EFI_STATUS BootDataPages(UINT8 *Map, UINTN Room, UINT64 *Pages) {
  // Size goes in as the room available and comes back as the bytes used. A map larger than Room
  // makes the call fail, and that error is passed on.
  UINTN Size = Room;
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  EFI_STATUS Status = gBS->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &Key,
                                        &DescriptorSize, &Version);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Pages = 0;
  // The step is the size the firmware reports, since its descriptors may be longer than the
  // structure declared here. A reported size of zero ends the loop at once instead of repeating it
  // forever.
  for (UINTN At = 0; DescriptorSize != 0 && At + DescriptorSize <= Size; At += DescriptorSize) {
    const auto *Descriptor = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Map + At);
    // Pool memory that boot-service drivers allocate for themselves normally has this type, so a
    // leak that needs new pages raises the sum.
    if (Descriptor->Type == EfiBootServicesData) {
      *Pages += Descriptor->NumberOfPages;
    }
  }
  return EFI_SUCCESS;
}

CHECK_RESULT CheckConnect() {
  // This first round lets drivers make whatever allocations they need once; only the second round
  // is measured.
  EFI_STATUS Status = ConnectEveryHandle();
  if (EFI_ERROR(Status)) {
    return Fail("LocateHandleBuffer(AllHandles)", Status);
  }
  constexpr UINTN MapRoom = 64 * 1024;
  // Allocated before the first count and freed after the second, so that the buffer itself weighs
  // equally in both.
  auto *Map = static_cast<UINT8 *>(PoolAllocate(MapRoom));
  if (Map == nullptr) {
    return Fail("no memory for the memory map");
  }
  UINT64 Before = 0;
  UINT64 After = 0;
  Status = BootDataPages(Map, MapRoom, &Before);
  if (!EFI_ERROR(Status)) {
    Status = ConnectEveryHandle();
  }
  if (!EFI_ERROR(Status)) {
    Status = BootDataPages(Map, MapRoom, &After);
  }
  PoolFree(Map);
  if (EFI_ERROR(Status)) {
    return Fail("connecting or reading the memory map", Status);
  }
  // The count must match exactly; fewer pages are reported as a change just as more are.
  if (After != Before) {
    return Fail("connecting every controller again changed the boot-services data");
  }
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  Status =
      gBS->LocateHandleBuffer(ByProtocol, &EFI_IP4_CONFIG_PROTOCOL_GUID, nullptr, &Count, &Handles);
  // Here success is the failure: it means that at least one handle carries the protocol, and the
  // handle buffer then has to be freed.
  if (!EFI_ERROR(Status)) {
    PoolFree(Handles);
    return Fail("a controller carries the IPv4 configuration protocol");
  }
  return Pass();
}

// Run takes no arguments, and a check cleans up after itself, so entries do not depend on one
// another's results.
struct CHECK {
  const CHAR8 *Name;
  CHECK_RESULT (*Run)();
};

constexpr CHECK Checks[] = {
    {"pool", CheckPool},         {"devicepath", CheckDevicePath},
    {"variable", CheckVariable}, {"configtable", CheckConfigTable},
    {"stack", CheckStack},       {"runtime", CheckRuntime},
    {"connect", CheckConnect},   {"fdt", CheckFdt},
    {"crc32c", CheckCrc32c},
};

EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The UEFI revision keeps its major number in the upper 16 bits and its minor number in the
  // lower: 0x00020046 prints as 2.70.
  Say(u"probe: firmware %s revision %x, UEFI %d.%d\n",
      SystemTable->FirmwareVendor == nullptr ? u"(none)" : SystemTable->FirmwareVendor,
      SystemTable->FirmwareRevision, SystemTable->Hdr.Revision >> 16,
      SystemTable->Hdr.Revision & 0xFFFF);
  BOOLEAN AllPassed = TRUE;
  for (const CHECK &Check : Checks) {
    // A failed check does not stop the run, so the ones after it still print their lines.
    CHECK_RESULT Result = Check.Run();
    if (Result.Failure == nullptr) {
      Say(u"probe: %a ok\n", Check.Name);
    } else {
      AllPassed = FALSE;
      Say(u"probe: %a FAILED: %a (%r)\n", Check.Name, Result.Failure, Result.Status);
    }
  }
  Say(u"probe: done\n");
  return AllPassed ? EFI_SUCCESS : EFI_ABORTED;
}

constexpr IMAGE_ROUTINE Constructors[] = {ServiceTablesConstructor, RuntimeTableConstructor};

}  // namespace

// constinit makes the compiler reject a frame that would need code to run before it is filled in.
// RoutineCount takes the constructor count from the array, so the two cannot drift apart when a
// constructor is added.
constinit const IMAGE_FRAME gImageFrame = {
    .RequiredRevision = 0,
    .UnloadHandlerCount = 0,
    .Constructors = Constructors,
    .ConstructorCount = RoutineCount(Constructors),
    .Destructors = nullptr,
    .DestructorCount = 0,
    .EntryRoutine = ProbeEntry,
    .UnloadRoutine = UnloadNothing,
};
