// The installation's candidate order, one attempt's outcome, the published
// copy and its pages, and the entry.
#include "tests/drivers/tessaly/tessaly_fixture.h"

namespace tessaly_test {
namespace {

using platform::Utf8;

class InstallTest : public TessalyTest {};

TEST_F(InstallTest, EntryInstallsOnlyTheInstallerAndTouchesNoTable) {
  ASSERT_STATUS(EFI_SUCCESS, StartTessaly());
  EXPECT_NE(Installer, nullptr);
  EXPECT_EQ(PublishedTable(), nullptr);
  EXPECT_EQ(Leaks(), "");
}

// Every allocation of the entry failed in turn: the image starts, or fails
// with nothing of it left behind, so that the firmware can unload it.
TEST_F(InstallTest, AnAllocationFailureDuringTheEntryLeavesNothing) {
  ASSERT_STATUS(EFI_SUCCESS, StartTessaly());
  UINT64 Count = Fw.Memory().AllocationCount(Image);
  ASSERT_GT(Count, 0u);
  for (UINT64 N = 1; N <= Count; N++) {
    SCOPED_TRACE(N);
    EFI_HANDLE Other = nullptr;
    ASSERT_STATUS(EFI_SUCCESS, Fw.LoadHostImage(FIRMWARE_IMAGE_DIR "/libtessaly.so", &Other));
    Fw.Memory().FailAllocation(N, Other);
    EFI_STATUS Status = Fw.StartImage(Other);
    EXPECT_TRUE(Fw.Memory().FailureInjected());
    Fw.Memory().CancelFailure();
    EXPECT_STATUS(EFI_LOAD_ERROR, Status);
    EXPECT_EQ(Fw.Memory().LeakReport(Other), "");
    EXPECT_EQ(Fw.Protocol(Other, FDT_INSTALLER_PROTOCOL_GUID), nullptr);
    EXPECT_EQ(Fw.Protocol(Other, EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL_GUID), nullptr);
    EXPECT_STATUS(EFI_SUCCESS, Fw.UnloadImage(Other));
  }
}

// A command that cannot be installed takes the strings and the installer with it.
TEST_F(InstallTest, AnEntryThatCannotOfferTheCommandTakesEverythingBack) {
  ASSERT_STATUS(EFI_SUCCESS, Fw.LoadHostImage(FIRMWARE_IMAGE_DIR "/libtessaly.so", &Image));
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL Taken{};
  ASSERT_STATUS(EFI_SUCCESS,
                Fw.InstallProtocol(&Image, EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL_GUID, &Taken));
  EXPECT_TRUE(EFI_ERROR(Fw.StartImage(Image)));
  EXPECT_EQ(Fw.Protocol(Image, FDT_INSTALLER_PROTOCOL_GUID), nullptr);
  for (const platform::HiiPackageList &List : Hii->PackageLists()) {
    EXPECT_FALSE(platform::SameGuid(
        List.Guid, {0x8AFA7610, 0x62B1, 0x46AA, {0xB5, 0x34, 0xC3, 0xDE, 0xFF, 0x39, 0x77, 0x8C}}))
        << "the setfdt strings stayed registered";
  }
  EXPECT_EQ(Fw.Memory().LeakReport(Image), "");
  EXPECT_STATUS(EFI_SUCCESS,
                Fw.UninstallProtocol(Image, EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL_GUID, &Taken));
  EXPECT_STATUS(EFI_SUCCESS, Fw.UnloadImage(Image));
  Image = nullptr;
}

// Candidates: "A", "B" stand for memory ranges holding trees that name them;
// "bad" is text that is not a device path; "missing" a partition that is nowhere.
TEST_F(InstallTest, CandidatesAreTriedInOrderUntilOneInstalls) {
  ASSERT_STATUS(EFI_SUCCESS, StartTessaly());
  std::u16string A = MemoryPath(SampleTree("A")), B = MemoryPath(SampleTree("B"));
  std::u16string Missing = u"HD(1,GPT,11111111-2222-3333-4444-555555555555,0x800,0x800)/\\x.dtb";
  std::u16string Bad = u"not a device path";
  struct Case {
    const char *Name;
    std::optional<std::u16string> Variable;
    std::optional<std::u16string> Defaults;
    EFI_STATUS Expected;
    const char *Model;  // the tree published, or null for none
  } Cases[] = {
      {"no variable, no list", std::nullopt, std::nullopt, EFI_NOT_FOUND, nullptr},
      {"no variable, empty list", std::nullopt, u"", EFI_NOT_FOUND, nullptr},
      {"failing first entry, second installs", std::nullopt, Bad + u";" + B, EFI_SUCCESS, "B"},
      {"first entry wins", std::nullopt, A + u";" + B, EFI_SUCCESS, "A"},
      {"variable wins over the list", B, A, EFI_SUCCESS, "B"},
      {"failing variable, list next", Bad, A, EFI_SUCCESS, "A"},
      {"failing variable, empty list", Bad, u"", EFI_NOT_FOUND, nullptr},
      {"leading empty entry is tried, then A", std::nullopt, u";" + A, EFI_SUCCESS, "A"},
      {"trailing separator tries nothing more", std::nullopt, Bad + u";", EFI_INVALID_PARAMETER,
       nullptr},
      {"last attempt's status", std::nullopt, Bad + u";" + Missing, EFI_NOT_FOUND, nullptr},
      {"not a device path", std::nullopt, Bad, EFI_INVALID_PARAMETER, nullptr},
      {"empty entry alone", std::nullopt, u";", EFI_INVALID_PARAMETER, nullptr},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Fw.Variables().Remove(u"Fdt", FDT_PATH_VARIABLE_GUID);
    if (C.Variable) {
      SetFdtVariable(*C.Variable);
    }
    SetDefaultPaths(C.Defaults);
    EXPECT_STATUS(C.Expected, InstallTree());
    if (C.Model != nullptr) {
      std::optional<std::vector<UINT8>> Tree = PublishedTree();
      ASSERT_TRUE(Tree.has_value());
      EXPECT_EQ(*Tree, SampleTree(C.Model));
      // The copy is not the source: the range stays as it was.
      EXPECT_NE(PublishedTable(), nullptr);
    }
    // A failed run leaves the table of an earlier one alone; start clean.
    (void)Fw.BootServices()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr);
    EXPECT_EQ(Leaks(), "");
  }
}

TEST_F(InstallTest, TheCopyTakesWholePagesAndAnyBlobIsPublishedUnchanged) {
  ASSERT_STATUS(EFI_SUCCESS, StartTessaly());
  struct Case {
    size_t Size;
    UINTN Pages;
  } Cases[] = {{1, 1}, {4095, 1}, {4096, 1}, {4097, 2}, {3 * 4096 + 1, 4}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Size);
    std::vector<UINT8> Blob(C.Size);
    for (size_t At = 0; At < Blob.size(); At++) {
      Blob[At] = UINT8(At * 7 + 1);  // no device tree at all
    }
    SetDefaultPaths(MemoryPath(Blob));
    ASSERT_STATUS(EFI_SUCCESS, InstallTree());
    EXPECT_EQ(PublishedPages(), C.Pages);
    const UINT8 *Table = static_cast<const UINT8 *>(PublishedTable());
    EXPECT_EQ(std::vector<UINT8>(Table, Table + C.Size), Blob);
  }
  EXPECT_EQ(Leaks(), "");
}

TEST_F(InstallTest, RunningTwiceLeavesOneEntryPointingAtTheSecondCopy) {
  ASSERT_STATUS(EFI_SUCCESS, StartTessaly());
  SetDefaultPaths(MemoryPath(SampleTree("twice")));
  ASSERT_STATUS(EFI_SUCCESS, InstallTree());
  const void *First = PublishedTable();
  ASSERT_STATUS(EFI_SUCCESS, InstallTree());
  EXPECT_NE(PublishedTable(), First);
  size_t Entries = 0;
  for (const EFI_CONFIGURATION_TABLE &Entry : Fw.ConfigurationTables()) {
    Entries += platform::SameGuid(Entry.VendorGuid, EFI_DTB_TABLE_GUID) ? 1 : 0;
  }
  EXPECT_EQ(Entries, 1u);
}

TEST_F(InstallTest, AFailedRunKeepsTheTablePublishedBefore) {
  ASSERT_STATUS(EFI_SUCCESS, StartTessaly());
  SetDefaultPaths(MemoryPath(SampleTree("kept")));
  ASSERT_STATUS(EFI_SUCCESS, InstallTree());
  SetDefaultPaths(u"MemoryMapped(0xB,0x2000,0x1000)");
  EXPECT_STATUS(EFI_INVALID_PARAMETER, InstallTree());
  ASSERT_TRUE(PublishedTree().has_value());
  EXPECT_EQ(*PublishedTree(), SampleTree("kept"));
}

// Firmware without the conversion protocol (U-Boot): Tessaly reads the text itself.
TEST_F(InstallTest, WithoutTheFirmwaresConversionTheTextIsReadByTessaly) {
  Text.reset();
  ASSERT_STATUS(EFI_SUCCESS, StartTessaly());
  SetDefaultPaths(u"UsbClass(0x1,0x2,0x3,0x4,0x5);" + MemoryPath(SampleTree("own")));
  EXPECT_STATUS(EFI_SUCCESS, InstallTree());
  ASSERT_TRUE(PublishedTree().has_value());
  EXPECT_EQ(*PublishedTree(), SampleTree("own"));
  SetDefaultPaths(u"UsbClass(0x1,0x2,0x3,0x4,0x5)");
  EXPECT_STATUS(EFI_INVALID_PARAMETER, InstallTree());
  EXPECT_EQ(Leaks(), "");
}

// Every allocation of a run failed in turn: the run fails cleanly or installs,
// and nothing but a published copy stays.
TEST_F(InstallTest, AnAllocationFailureAnywhereLosesNothing) {
  ASSERT_STATUS(EFI_SUCCESS, StartTessaly());
  SetFdtVariable(u"not a device path");
  SetDefaultPaths(u"bad;" + MemoryPath(SampleTree("sweep")));
  ExpectEveryAllocationFailureClean(SampleTree("sweep"), 3);
}

}  // namespace
}  // namespace tessaly_test
