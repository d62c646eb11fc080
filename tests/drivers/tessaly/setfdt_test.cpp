// The setfdt command through the platform shell: every command line of its
// table with the exact output and shell status, the flag rules, the stored
// texts, the help in a language the strings lack, and its allocations failed
// in turn.
#include "platform/disk.h"
#include "platform/load_file.h"
#include "platform/storage/nodes.h"
#include "support/disk_image.h"
#include "tests/drivers/tessaly/tessaly_fixture.h"

namespace tessaly_test {
namespace {

using platform::Utf16;
using platform::Utf8;

// Sets up the state that setfdt is run against: the driver is started and one disk holding a
// sample tree becomes the shell's fs0. A test sets the "Fdt" variable and the default paths, runs
// a line through Shell, then compares the output and status, the variable as Variable() reads it
// back, and the published table. Leaks() and lookups on the image handle show what a run leaves
// behind. All of this lives in Fw and outlasts a single run, so the loops over several runs set
// the variable anew before each one.
class SetfdtTest : public TessalyTest {
 protected:
  void SetUp() override {
    TessalyTest::SetUp();
    ASSERT_STATUS(EFI_SUCCESS, StartTessaly());
    Tree = SampleTree("setfdt");
    interop::DiskImageOptions Options;
    Options.FileName = "FDT.DTB";
    Options.FileContent = std::string(Tree.begin(), Tree.end());
    DiskImage = interop::MakeDiskImage(Scratch.Path() / "disk.img", 8 << 20, Options);
    Disk = std::make_unique<platform::Disk>(Fw, DiskImage.Path.string());
    // The expected texts name fs0, so the disk must give exactly one mapping.
    ASSERT_EQ(Shell->Mappings().size(), 1u);
  }
  // The disk was built on Fw, so it goes while the base fixture is still up.
  void TearDown() override {
    Disk.reset();
    TessalyTest::TearDown();
  }

  // Reads the variable straight from the store, not through the command, so that the stored form
  // is checked too. No variable gives nullopt, which differs from an empty text.
  std::optional<std::string> Variable() {
    std::optional<platform::Variable> V = Fw.Variables().Get(u"Fdt", FDT_PATH_VARIABLE_GUID);
    if (!V) {
      return std::nullopt;
    }
    // 7 is non-volatile (1), boot-service access (2) and runtime access (4) together.
    EXPECT_EQ(V->Attributes, 7u);
    // Sizes are in bytes and characters take two: "old" with its terminator is 8 bytes, so 4
    // characters. The division would drop an odd last byte.
    std::u16string Text(V->Data.size() / 2, u'\0');
    std::memcpy(Text.data(), V->Data.data(), Text.size() * 2);
    EXPECT_TRUE(!Text.empty() && Text.back() == u'\0') << "stored without its terminator";
    if (!Text.empty()) {
      // A u16string counts the stored terminator as a character of its own; left in, it would make
      // every comparison with a plain text fail.
      Text.pop_back();
    }
    return Utf8(Text);
  }

  // The text form of fs0:\<Name> as the shell and the conversion give it.
  std::string Fs0File(const std::string &Name = "fdt.dtb") {
    // The name is only appended, never looked up, so this serves for files that do not exist, and
    // its case stays as typed although the image holds FDT.DTB.
    return Utf8(platform::DevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
               Disk->Partitions()[0].DevicePath.data()))) +
           "/\\" + Name;
  }

  // Both the content of the file on fs0 and what a published table must equal.
  std::vector<UINT8> Tree;
  interop::DiskImage DiskImage;
  // A pointer, so that TearDown can end the disk before the base fixture.
  std::unique_ptr<platform::Disk> Disk;
};

// Printed before the path is examined, so a refused path still shows this line first. Lines
// refused for their flags or their number of paths show neither this nor the next text.
constexpr const char *kUpdating = "Updating the FDT device path ...\r\n";
constexpr const char *kInstalling = "Installing the FDT ...\r\n";

// The variable is the first candidate and the defaults follow in order. With -i and a path, the
// path is stored first and installed from there; if storing fails, no installation is tried, even
// where the default would have worked.
TEST_F(SetfdtTest, EveryCommandLineOfTheTable) {
  std::string Mem = Utf8(MemoryPath(Tree));
  // A device that hands out an empty file.
  platform::nodes::PATH EmptyPath;
  PCI_DEVICE_PATH Pci{};
  Pci.Device = 9;
  platform::nodes::AppendNode(EmptyPath, HARDWARE_DEVICE_PATH, HW_PCI_DP, Pci);
  // The empty content makes the device's path valid and its file useless, which has a message and
  // a status of its own.
  platform::LoadFileDevice EmptyFile(Fw, EmptyPath, {});
  std::string Empty = Utf8(platform::DevicePathToText(
      reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(EmptyFile.DevicePath().data())));
  // A well-formed path that matches no device, so it fails with Not Found, where "bad" fails as no
  // path at all. The last candidate decides the report: this one then "bad" gives Invalid device
  // path, "bad" then this one gives Not Found.
  std::string Nowhere = "HD(1,GPT,11111111-2222-3333-4444-555555555555,0x800,0x800)/\\x.dtb";
  struct Case {
    const char *Name;
    std::optional<std::string> Before;  // the "Fdt" variable
    // Separated by semicolons. An empty entry between two others is listed, a trailing one is not:
    // "A;;B" shows 'A', '' and 'B', while "A;" shows only 'A'.
    std::string Defaults;
    std::string Line;
    std::string Output;
    SHELL_STATUS Status;
    // nullopt here demands that no variable exists after the run.
    std::optional<std::string> After;
    bool Installed;
  } Cases[] = {
      {"listing", "V", "A;;B", "setfdt", "FDT device paths :\r\n'V'\r\n'A'\r\n''\r\n'B'\r\n",
       SHELL_SUCCESS, "V", false},
      {"listing without a variable", std::nullopt, "A;", "setfdt", "FDT device paths :\r\n'A'\r\n",
       SHELL_SUCCESS, std::nullopt, false},
      {"page-break flag", std::nullopt, "A", "setfdt -b", "FDT device paths :\r\n'A'\r\n",
       SHELL_SUCCESS, std::nullopt, false},
      {"installation", std::nullopt, Mem, "setfdt -i",
       std::string(kInstalling) + "Installation of\r\n'" + Mem + "'\r\ncompleted.\r\n",
       SHELL_SUCCESS, std::nullopt, true},
      {"installation, capital flag", std::nullopt, Mem, "setfdt -I",
       std::string(kInstalling) + "Installation of\r\n'" + Mem + "'\r\ncompleted.\r\n",
       SHELL_SUCCESS, std::nullopt, true},
      {"installation, last candidate not a path", std::nullopt, Nowhere + ";bad", "setfdt -i",
       std::string(kInstalling) + "Invalid device path.\r\nFDT device paths :\r\n'" + Nowhere +
           "'\r\n'bad'\r\n",
       SHELL_INVALID_PARAMETER, std::nullopt, false},
      {"installation, an empty file", std::nullopt, Empty, "setfdt -i",
       std::string(kInstalling) + "The FDT file is empty: it holds no device tree.\r\n" +
           "FDT device paths :\r\n'" + Empty + "'\r\n",
       SHELL_ABORTED, std::nullopt, false},
      {"installation, other failure", "bad", Nowhere, "setfdt -i",
       std::string(kInstalling) + "Error - Not Found.\r\nFDT device paths :\r\n'bad'\r\n'" +
           Nowhere + "'\r\n",
       SHELL_NOT_FOUND, "bad", false},
      {"shell file path", std::nullopt, "", "setfdt fs0:\\fdt.dtb",
       std::string(kUpdating) + "Update of the FDT device path '" + Fs0File() + "' completed.\r\n",
       SHELL_SUCCESS, Fs0File(), false},
      {"device-path text as typed", "old", "", "setfdt MemoryMapped(0xb,0x1000,0x2000)",
       std::string(kUpdating) +
           "Update of the FDT device path 'MemoryMapped(0xb,0x1000,0x2000)' completed.\r\n",
       SHELL_SUCCESS, "MemoryMapped(0xb,0x1000,0x2000)", false},
      {"neither", "old", "", "setfdt neither",
       std::string(kUpdating) + "The EFI Shell or device file path 'neither' is invalid.\r\n",
       SHELL_INVALID_PARAMETER, "old", false},
      {"caret before a dash", "old", "", "setfdt ^-x",
       std::string(kUpdating) + "The EFI Shell or device file path '-x' is invalid.\r\n",
       SHELL_INVALID_PARAMETER, "old", false},
      {"deletion", "old", "", "setfdt \"\"",
       std::string(kUpdating) + "The UEFI variable \"Fdt\" was deleted.\r\n", SHELL_SUCCESS,
       std::nullopt, false},
      {"deletion without a variable", std::nullopt, "", "setfdt \"\"",
       std::string(kUpdating) + "Error - Not Found.\r\n", SHELL_NOT_FOUND, std::nullopt, false},
      {"-i with a path that fails", "old", Mem, "setfdt -i neither",
       std::string(kUpdating) + "The EFI Shell or device file path 'neither' is invalid.\r\n",
       SHELL_INVALID_PARAMETER, "old", false},
      {"-i with a path", std::nullopt, "bad", "setfdt -i fs0:\\fdt.dtb",
       std::string(kUpdating) + "Update of the FDT device path '" + Fs0File() + "' completed.\r\n" +
           kInstalling + "Installation of\r\n'" + Fs0File() + "'\r\ncompleted.\r\n",
       SHELL_SUCCESS, Fs0File(), true},
      {"two paths", "old", "", "setfdt a b", "Error - Invalid Parameter.\r\n",
       SHELL_INVALID_PARAMETER, "old", false},
      {"unknown flag", "old", "", "setfdt -x",
       "setfdt: unknown flag '-x'.\r\nusage: setfdt [-i] [fdt_path]\r\n", SHELL_INVALID_PARAMETER,
       "old", false},
      {"unknown flag after a known one", "old", "", "setfdt -i -Q",
       "setfdt: unknown flag '-Q'.\r\nusage: setfdt [-i] [fdt_path]\r\n", SHELL_INVALID_PARAMETER,
       "old", false},
      // A shell file path is stored whether or not the file is there yet, with a warning.
      {"shell file that is not there", "old", "", "setfdt fs0:\\nothere.dtb",
       std::string(kUpdating) + "Update of the FDT device path '" + Fs0File("nothere.dtb") +
           "' completed.\r\nWarning: the file 'fs0:\\nothere.dtb' does not exist.\r\n",
       SHELL_SUCCESS, Fs0File("nothere.dtb"), false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Without this, a case whose Before is nullopt would see the variable stored by the case
    // before it.
    Fw.Variables().Remove(u"Fdt", FDT_PATH_VARIABLE_GUID);
    if (C.Before) {
      SetFdtVariable(Utf16(*C.Before));
    }
    SetDefaultPaths(Utf16(C.Defaults));
    (void)Fw.BootServices()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr);
    platform::ShellRun Run = Shell->Run(Utf16(C.Line));
    EXPECT_TRUE(Run.Found);
    EXPECT_EQ(Run.Output, C.Output);
    EXPECT_EQ(Run.Status, C.Status);
    EXPECT_EQ(Variable(), C.After);
    // The table entry was removed just before the run, so a table found here was published by this
    // run and not by an earlier case.
    EXPECT_EQ(PublishedTable() != nullptr, C.Installed);
    if (C.Installed) {
      EXPECT_EQ(*PublishedTree(), Tree);
    }
    EXPECT_EQ(Run.PageBreak, C.Line == "setfdt -b");
    EXPECT_EQ(Leaks(), "");
    // The invocation's interfaces are gone from the image handle again.
    EXPECT_EQ(Fw.Protocol(Image, EFI_SHELL_PROTOCOL_GUID), nullptr);
    EXPECT_EQ(Fw.Protocol(Image, EFI_SHELL_PARAMETERS_PROTOCOL_GUID), nullptr);
  }
}

// A value of an odd number of bytes ends in half a character: it is read in whole
// characters, the missing byte as zero, and nothing past the value is read.
TEST_F(SetfdtTest, AVariableOfAnOddSizeIsReadInWholeCharacters) {
  std::string Mem = Utf8(MemoryPath(Tree));
  // None of these values has a terminator, so Variable(), which expects one, is of no use here.
  // The five bytes a, 0, b, 0, c make two whole characters and a lone 'c' whose high byte is taken
  // as zero: "abc".
  struct CASE {
    std::vector<UINT8> Bytes;
    const char *Shown;
  } Cases[] = {
      {{'x'}, "x"},
      {{'a', 0, 'b'}, "ab"},
      {{'a', 0, 'b', 0, 'c'}, "abc"},
  };
  SetDefaultPaths(Utf16(Mem));
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Shown);
    // Written directly to the store, since the command itself stores whole characters with a
    // terminator.
    Fw.Variables().Set(u"Fdt", FDT_PATH_VARIABLE_GUID, 7, Case.Bytes.data(), Case.Bytes.size());
    platform::ShellRun Run = Shell->Run(u"setfdt");
    EXPECT_EQ(Run.Output,
              "FDT device paths :\r\n'" + std::string(Case.Shown) + "'\r\n'" + Mem + "'\r\n");
    // Not a path: the installation goes on to the default.
    (void)Fw.BootServices()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr);
    EXPECT_STATUS(EFI_SUCCESS, InstallTree());
    EXPECT_EQ(PublishedTree(), Tree);
    EXPECT_EQ(Leaks(), "");
  }
}

TEST_F(SetfdtTest, AVariableTheFirmwareRefusesToWrite) {
  // The path itself converts well, so the write is the only step that can fail; the update line is
  // already out by then.
  Fw.Variables().SetReadOnly(u"Fdt", FDT_PATH_VARIABLE_GUID);
  platform::ShellRun Run = Shell->Run(u"setfdt fs0:\\fdt.dtb");
  EXPECT_EQ(Run.Output, std::string(kUpdating) + "Error - Write Protected.\r\n");
  EXPECT_EQ(Run.Status, SHELL_ACCESS_DENIED);
  EXPECT_EQ(Variable(), std::nullopt);
}

// A run that finds the shell interfaces of another run on the image handle
// stops before it does anything.
TEST_F(SetfdtTest, ARunWhileAnotherHoldsTheImageHandleIsAborted) {
  // Zeroed, with no function to call: its presence on the image handle is what must stop the run.
  EFI_SHELL_PROTOCOL Other{};
  ASSERT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&Image, EFI_SHELL_PROTOCOL_GUID, &Other));
  SetFdtVariable(u"kept");
  // A deletion, because a run that went ahead would show by the loss of "kept".
  platform::ShellRun Run = Shell->Run(u"setfdt \"\"");
  EXPECT_EQ(Run.Status, SHELL_ABORTED);
  EXPECT_EQ(Run.Output, "");
  EXPECT_EQ(Variable(), "kept");
  EXPECT_EQ(Fw.Protocol(Image, EFI_SHELL_PARAMETERS_PROTOCOL_GUID), nullptr);
  // Succeeds only if the aborted run left the other's interface in place. It also has to go before
  // Other leaves scope.
  EXPECT_STATUS(EFI_SUCCESS, Fw.UninstallProtocol(Image, EFI_SHELL_PROTOCOL_GUID, &Other));
}

TEST_F(SetfdtTest, HelpComesInEnglishWhateverTheLanguageAskedFor) {
  auto *Command = Fw.Protocol<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL>(Image);
  ASSERT_NE(Command, nullptr);
  // The cast gives the null the same type as the literals; a bare nullptr would keep the list's
  // element type from being deduced.
  for (const char *Language : {"en-US", "fr-FR", "", static_cast<const char *>(nullptr)}) {
    SCOPED_TRACE(Language == nullptr ? "null" : Language);
    CHAR16 *Help = Command->GetHelp(Command, Language);
    ASSERT_NE(Help, nullptr);
    std::string Text = Utf8(Help);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(Text.rfind(".TH setfdt 0 \"Define and/or install a new Flat Device Tree (FDT) for "
                         "the platform.\"\r\n.SH NAME\r\n",
                         0),
              0u);
    EXPECT_NE(Text.find("   Shell> setfdt \"\"\r\n\r\n"), std::string::npos);
    size_t Lines = 0;
    for (size_t At = Text.find("\r\n"); At != std::string::npos; At = Text.find("\r\n", At + 2)) {
      Lines++;
    }
    // Counts line ends over the whole help text, so a change to the number of its lines must be
    // followed here.
    EXPECT_EQ(Lines, 54u);
    // The help text comes from pool and belongs to the caller.
    EXPECT_STATUS(EFI_SUCCESS, Fw.Memory().FreePool(Help));
  }
  platform::ShellRun Run = Shell->Run(u"help setfdt");
  EXPECT_EQ(Run.Status, SHELL_SUCCESS);
  EXPECT_NE(Run.Output.find("setfdt [-i] [fdt_path]\r\n"), std::string::npos);
}

// Every allocation of a run failed in turn: a clean status, nothing lost.
TEST_F(SetfdtTest, AnAllocationFailureAnywhereInARunLosesNothing) {
  // Not a path, so a tree can be installed only from the path that the run itself stores.
  SetDefaultPaths(u"bad");
  const char16_t *Line = u"setfdt -i fs0:\\fdt.dtb";
  // A first run without failures counts the allocations made for the image; the loop then fails
  // each of them once.
  UINT64 Before = Fw.Memory().AllocationCount(Image);
  ASSERT_EQ(Shell->Run(Line).Status, SHELL_SUCCESS);
  UINT64 Count = Fw.Memory().AllocationCount(Image) - Before;
  for (UINT64 N = 1; N <= Count; N++) {
    SCOPED_TRACE(N);
    // The counted run began without a variable. Starting each round the same way keeps the
    // allocations in the same order, so that N means the same one.
    Fw.Variables().Remove(u"Fdt", FDT_PATH_VARIABLE_GUID);
    Fw.Memory().FailAllocation(N, Image);
    platform::ShellRun Run = Shell->Run(Line);
    // Proves that the run got as far as allocation N; otherwise the round would have tested
    // nothing.
    EXPECT_TRUE(Fw.Memory().FailureInjected());
    Fw.Memory().CancelFailure();
    // Success is allowed, as a run may manage without the allocation. Other statuses depend on the
    // step that failed: when the stored path cannot be installed, for instance, the default "bad"
    // is tried last and reports an invalid parameter.
    EXPECT_TRUE(Run.Status == SHELL_SUCCESS || Run.Status == SHELL_OUT_OF_RESOURCES ||
                Run.Status == SHELL_INVALID_PARAMETER || Run.Status == SHELL_NOT_FOUND)
        << Run.Status << "\n"
        << Run.Output;
    EXPECT_EQ(Leaks(), "");
    EXPECT_EQ(Fw.Protocol(Image, EFI_SHELL_PROTOCOL_GUID), nullptr);
  }
}

}  // namespace
}  // namespace tessaly_test
