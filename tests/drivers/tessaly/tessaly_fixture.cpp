/*
 * Runs an image inside a host firmware, feeds it device trees and default paths, and reads back
 * what it published or left allocated. SetUp puts the services in place, then StartTessaly fills
 * Image and Installer, which InstallTree and the allocation queries depend on. The default path
 * list sits in a file-level variable because the protocol's function gets no context; SetUp and
 * TearDown both clear it, so no list passes from one test to the next. Tree blobs come from dtc
 * through files in short-lived scratch directories, while MemoryPath keeps its copies alive as
 * long as the fixture.
 */
#include "tests/drivers/tessaly/tessaly_fixture.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "support/programs.h"
#include "uefi/config_tables.h"
#include "uefi/protocol/config_value.h"

namespace tessaly_test {

namespace {

std::optional<std::u16string> gDefaultPaths;

// The pointer leads into gDefaultPaths itself, so it can go stale at the next SetDefaultPaths or
// reset. An empty list still gives a non-null pointer to a terminator; null means no list at all.
VOID *EFIAPI GetTokenPtr(UINTN TokenNumber) {
  if (TokenNumber != 1 || !gDefaultPaths) {
    return nullptr;
  }
  return const_cast<char16_t *>(gDefaultPaths->c_str());
}

CONFIG_VALUE_PROTOCOL gConfigValues = [] {
  CONFIG_VALUE_PROTOCOL P{};
  P.GetTokenPtr = GetTokenPtr;
  return P;
}();

std::string Dtc() {
  return interop::RequireProgram("dtc", "device-tree-compiler");
}

std::string ReadFile(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

// Widening before the shift keeps a top byte such as 0xD0 out of the sign bit of int: D0 0D FE ED
// gives 0xD00DFEED.
UINT32 Be32(const UINT8 *B) {
  return (UINT32(B[0]) << 24) | (UINT32(B[1]) << 16) | (UINT32(B[2]) << 8) | B[3];
}

}  // namespace

ScratchDirectory::ScratchDirectory() {
  const ::testing::TestInfo *Info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string Name = Info != nullptr ? std::string(Info->test_suite_name()) + "." + Info->name()
                                     : std::string("scratch");
  // Parameterized tests have slashes in their names, which would otherwise turn into nested
  // directories.
  for (char &C : Name) {
    if (C == '/') {
      C = '_';
    }
  }
  // One test can hold several directories at once, its fixture's and CompileTree's, so the process
  // id and test name alone would collide.
  static unsigned Made = 0;
  Path_ = std::filesystem::temp_directory_path() /
          ("tessaly-" + std::to_string(getpid()) + "-" + std::to_string(Made++) + "-" + Name);
  std::filesystem::remove_all(Path_);
  std::filesystem::create_directories(Path_);
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code Ignored;
  std::filesystem::remove_all(Path_, Ignored);
}

std::vector<UINT8> CompileTree(const std::string &Source) {
  ScratchDirectory Dir;
  std::filesystem::path In = Dir.Path() / "tree.dts", Out = Dir.Path() / "tree.dtb";
  { std::ofstream(In) << Source; }
  // The braces above close the source file, so its text is written out before dtc reads it.
  std::vector<std::string> Args = {Dtc(), "-I", "dts",        "-O",
                                   "dtb", "-o", Out.string(), In.string()};
  interop::ProgramResult Result = interop::RunProgram(Args);
  if (!Result.Succeeded()) {
    ADD_FAILURE() << interop::Describe(Args, Result, {});
    return {};
  }
  std::string Bytes = ReadFile(Out);
  return std::vector<UINT8>(Bytes.begin(), Bytes.end());
}

std::string DecompileTree(const std::vector<UINT8> &Blob) {
  ScratchDirectory Dir;
  std::filesystem::path In = Dir.Path() / "tree.dtb";
  {
    std::ofstream Out(In, std::ios::binary);
    Out.write(reinterpret_cast<const char *>(Blob.data()), std::streamsize(Blob.size()));
  }
  std::vector<std::string> Args = {Dtc(), "-q", "-I", "dtb", "-O", "dts", In.string()};
  interop::ProgramResult Result = interop::RunProgram(Args);
  if (!Result.Succeeded()) {
    ADD_FAILURE() << interop::Describe(Args, Result, {});
    return {};
  }
  return Result.Out;
}

// Model goes into the source unescaped, so it must hold no quote or backslash. Two address cells
// and two size cells make reg four cells: base 0x40000000, length 0x8000000.
std::vector<UINT8> SampleTree(const std::string &Model) {
  return CompileTree("/dts-v1/;\n/ {\n  model = \"" + Model +
                     "\";\n  compatible = \"host,platform\";\n  #address-cells = <2>;\n"
                     "  #size-cells = <2>;\n  memory@40000000 {\n    device_type = \"memory\";\n"
                     "    reg = <0x0 0x40000000 0x0 0x8000000>;\n  };\n};\n");
}

void TessalyTest::SetUp() {
  gDefaultPaths.reset();
  Hii = std::make_unique<platform::Hii>(Fw);
  Shell = std::make_unique<platform::Shell>(Fw);
  Text = std::make_unique<platform::DevicePathTextProtocols>(Fw);
  Dxe = std::make_unique<platform::DxeServices>(Fw);
  EFI_HANDLE ConfigHandle = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&ConfigHandle, &gConfigValues));
}

void TessalyTest::TearDown() {
  for (const std::string &Fault : Fw.Faults()) {
    ADD_FAILURE() << "platform fault: " << Fault;
  }
  gDefaultPaths.reset();
}

EFI_STATUS TessalyTest::StartTessaly() {
  EFI_STATUS Status = Fw.LoadHostImage(FIRMWARE_IMAGE_DIR "/libtessaly.so", &Image);
  if (EFI_ERROR(Status)) {
    ADD_FAILURE() << Fw.LastLoadError();
    return Status;
  }
  Status = Fw.StartImage(Image);
  Installer = Fw.Protocol<FDT_INSTALLER_PROTOCOL>(Image);
  return Status;
}

void TessalyTest::SetDefaultPaths(std::optional<std::u16string> List) {
  gDefaultPaths = std::move(List);
}

void TessalyTest::SetFdtVariable(const std::u16string &Text) {
  Fw.Variables().Set(u"Fdt", FDT_PATH_VARIABLE_GUID, 7, Text.c_str(), (Text.size() + 1) * 2);
}

EFI_STATUS TessalyTest::InstallTree() {
  if (Installer == nullptr) {
    ADD_FAILURE() << "no installer protocol on the image handle";
    return EFI_NOT_FOUND;
  }
  return Installer->InstallTree(Installer);
}

const void *TessalyTest::PublishedTable() const {
  return Fw.ConfigurationTable(EFI_DTB_TABLE_GUID);
}

std::optional<std::vector<UINT8>> TessalyTest::PublishedTree() const {
  // The size is the big-endian word at offset 4 when the first word matches, so 00 00 01 00 there
  // copies 256 bytes. Otherwise it is the whole page range, or zero bytes when the table is not in
  // runtime pages.
  const UINT8 *Table = static_cast<const UINT8 *>(PublishedTable());
  if (Table == nullptr) {
    return std::nullopt;
  }
  // A blob that is not a tree is published too: its size is then the pages'.
  UINT32 Size = Be32(Table) == 0xD00DFEED ? Be32(Table + 4) : UINT32(PublishedPages() * 4096);
  return std::vector<UINT8>(Table, Table + Size);
}

UINTN TessalyTest::PublishedPages() const {
  for (const platform::Allocation &A :
       const_cast<platform::Firmware &>(Fw).Memory().LiveAllocations(Image)) {
    if (A.Address == PublishedTable() && A.Pages && A.Type == EfiRuntimeServicesData) {
      return A.Size / 4096;
    }
  }
  return 0;
}

std::string TessalyTest::Leaks() const {
  std::string Out;
  for (const platform::Allocation &A :
       const_cast<platform::Firmware &>(Fw).Memory().LiveAllocations(Image)) {
    // Copies replaced by a later install are left out as well, since the test is on the type and
    // not on the table's address.
    if (A.Pages && A.Type == EfiRuntimeServicesData) {
      continue;  // published copies belong to the firmware
    }
    Out += std::to_string(A.Size) + (A.Pages ? " bytes of pages, type " : " bytes of pool, type ") +
           std::to_string(A.Type) + "\n";
  }
  return Out;
}

std::u16string TessalyTest::MemoryPath(const std::vector<UINT8> &Data) {
  // The copy is kept in Ranges_ so that its address outlives this call. The second number in the
  // text is one past the end: 0x100 bytes at 0x1000 give 0x1000,0x1100. Two full 64-bit addresses
  // need 56 characters with the terminator, which the buffer holds.
  Ranges_.push_back(std::make_unique<std::vector<UINT8>>(Data));
  uintptr_t Start = reinterpret_cast<uintptr_t>(Ranges_.back()->data());
  char Text[96];
  std::snprintf(Text, sizeof(Text), "MemoryMapped(0xB,0x%lX,0x%lX)", (unsigned long)Start,
                (unsigned long)(Start + Data.size()));
  return platform::Utf16(Text);
}

// A failed ASSERT ends this function but not its caller. The table is removed before every failing
// run, so what is found afterwards is that run's doing.
void TessalyTest::ExpectEveryAllocationFailureClean(const std::vector<UINT8> &Expected,
                                                    UINT64 AtLeast,
                                                    const std::function<void()> &AfterEach) {
  UINT64 Before = Fw.Memory().AllocationCount(Image);
  ASSERT_STATUS(EFI_SUCCESS, InstallTree());
  UINT64 Count = Fw.Memory().AllocationCount(Image) - Before;
  ASSERT_GT(Count, AtLeast);
  for (UINT64 N = 1; N <= Count; N++) {
    SCOPED_TRACE(N);
    (void)Fw.BootServices()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr);
    Fw.Memory().FailAllocation(N, Image);
    EFI_STATUS Status = InstallTree();
    EXPECT_TRUE(Fw.Memory().FailureInjected());
    Fw.Memory().CancelFailure();
    if (EFI_ERROR(Status)) {
      // The conversion protocol answers null both for text that is not a path
      // and when its own allocation fails.
      EXPECT_TRUE(Status == EFI_OUT_OF_RESOURCES || Status == EFI_INVALID_PARAMETER)
          << platform::ToString(Status);
      EXPECT_EQ(PublishedTable(), nullptr);
    } else {
      EXPECT_EQ(*PublishedTree(), Expected);
    }
    EXPECT_EQ(Leaks(), "");
    if (AfterEach) {
      AfterEach();
    }
  }
}

}  // namespace tessaly_test
