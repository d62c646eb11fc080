// The shell support of Tessaly's command: the command-line parser's flag rules
// over argument vectors, and the message printer's escapes as the console sees
// them.
#include <cstring>

#include "drivers/tessaly/shell_support.h"
#include "platform/hii.h"
#include "platform/shell.h"
#include "support/hii.h"
#include "support/hii_declare.h"
#include "support/pool_device_path.h"
#include "tests/unit/support/platform_fixture.h"

// Runs ParseArguments over option tables and argument vectors, then compares the status, the
// problem word and the parsed list rendered as text by Describe. The message tests replace the
// shell with a fake whose WriteFile records each write and passes it on to the console, so both
// the split into writes and the colour of single cells can be checked. Fixtures build in layers:
// platform, shell, then HII services and strings, and they are taken down the other way round.
// Parsed lines and problem strings belong to the caller, which frees them with FreeParsedLine and
// PoolFree.
const IMAGE_FRAME gImageFrame = {};

namespace {

using platform::Utf16;
using platform::Utf8;

class ShellSupportTest : public PlatformFixture {
 protected:
  void SetUp() override {
    PlatformFixture::SetUp();
    Shell = std::make_unique<platform::Shell>(Fw);
    (void)ShellAccessConstructor(gImageHandle, gST);
  }
  // Shell was built over Fw, so it goes before the base fixture is torn down.
  void TearDown() override {
    Shell.reset();
    PlatformFixture::TearDown();
  }
  std::unique_ptr<platform::Shell> Shell;
};

// The parsed line in list order (newest first): "name", "name=value" or
// "#position=value".
std::string Describe(const LIST_LINK *Line) {
  if (Line == nullptr) {
    return "(none)";
  }
  std::string Out;
  // The cast only satisfies LIST_VIEW, which is given a mutable link here; the loop changes
  // nothing.
  for (const PARSED_ARGUMENT *Entry :
       LIST_VIEW<&PARSED_ARGUMENT::Link>(const_cast<LIST_LINK *>(Line))) {
    if (!Out.empty()) {
      Out += " ";
    }
    // A null Name marks a positional. Position 0 is the command itself, so the first real argument
    // prints as "#1=".
    if (Entry->Name == nullptr) {
      Out += "#" + std::to_string(Entry->Position) + "=" + Utf8(Entry->Value);
    } else {
      Out += Utf8(Entry->Name) + (Entry->Value != nullptr ? "=" + Utf8(Entry->Value) : "");
    }
  }
  return Out;
}

TEST_F(ShellSupportTest, FlagRules) {
  // Table flags match in any case, so "-I" is taken for "-i", while "-b" and "-?" pass without an
  // entry and "-B" is refused. Values use up no position: "-v a b" gives -v=a and then #1=b. A
  // double value joins two words with a space, and a rest value takes all that remain. A value is
  // optional, so "-v -i" leaves -v without one. The null OPTION_END entry closes the table.
  static constexpr OPTION_SPEC Table[] = {{u"-i", OPTION_FLAG},         {u"-v", OPTION_VALUE},
                                          {u"-d", OPTION_DOUBLE_VALUE}, {u"-r", OPTION_REST_VALUE},
                                          {u"-t", OPTION_TIME_VALUE},   {u"-p", OPTION_PREFIX},
                                          {nullptr, OPTION_END}};
  // Numbers lets words such as "-5" count as positionals instead of unknown flags, and lets "-t"
  // take "-1:30". A caret is dropped before "-", "/" or "+" but kept before "x". A null Problem
  // means that no word may be reported.
  struct Case {
    std::vector<std::u16string> Argv;
    bool Numbers;
    EFI_STATUS Status;
    const char *Parsed;
    const char *Problem;
  } Cases[] = {
      {{}, false, EFI_SUCCESS, "(none)", nullptr},
      {{u"cmd"}, false, EFI_SUCCESS, "#0=cmd", nullptr},
      {{u"cmd", u"-I"}, false, EFI_SUCCESS, "-I #0=cmd", nullptr},
      {{u"cmd", u"-?", u"-b"}, false, EFI_SUCCESS, "-b -? #0=cmd", nullptr},
      {{u"cmd", u"-B"}, false, EFI_VOLUME_CORRUPTED, "(none)", "-B"},
      {{u"cmd", u"-x"}, false, EFI_VOLUME_CORRUPTED, "(none)", "-x"},
      {{u"cmd", u"^-x"}, false, EFI_SUCCESS, "#1=-x #0=cmd", nullptr},
      {{u"cmd", u"^/x", u"^+x", u"^x"}, false, EFI_SUCCESS, "#3=^x #2=+x #1=/x #0=cmd", nullptr},
      {{u"cmd", u"-5"}, false, EFI_VOLUME_CORRUPTED, "(none)", "-5"},
      {{u"cmd", u"-5", u"+0x00fF"}, true, EFI_SUCCESS, "#2=+0x00fF #1=-5 #0=cmd", nullptr},
      {{u"cmd", u"-0x"}, true, EFI_SUCCESS, "#1=-0x #0=cmd", nullptr},
      {{u"cmd", u"-5x"}, true, EFI_VOLUME_CORRUPTED, "(none)", "-5x"},
      {{u"cmd", u""}, false, EFI_SUCCESS, "#1= #0=cmd", nullptr},
      {{u"cmd", u"-v", u"a", u"b"}, false, EFI_SUCCESS, "#1=b -v=a #0=cmd", nullptr},
      {{u"cmd", u"-v", u"-i"}, false, EFI_SUCCESS, "-i -v #0=cmd", nullptr},
      {{u"cmd", u"-v"}, false, EFI_SUCCESS, "-v #0=cmd", nullptr},
      {{u"cmd", u"-d", u"a", u"b", u"c"}, false, EFI_SUCCESS, "#1=c -d=a b #0=cmd", nullptr},
      {{u"cmd", u"-r", u"a", u"b", u"c"}, false, EFI_SUCCESS, "-r=a b c #0=cmd", nullptr},
      {{u"cmd", u"-t", u"-1:30"}, true, EFI_SUCCESS, "-t=-1:30 #0=cmd", nullptr},
      {{u"cmd", u"-t", u"-1:30"}, false, EFI_VOLUME_CORRUPTED, "(none)", "-1:30"},
      {{u"cmd", u"-pvalue", u"-Pother"}, false, EFI_SUCCESS, "-Pother -pvalue #0=cmd", nullptr},
  };
  for (const Case &C : Cases) {
    std::string Name;
    for (const std::u16string &A : C.Argv) {
      Name += "[" + Utf8(A) + "]";
    }
    SCOPED_TRACE(Name + (C.Numbers ? " with numbers" : ""));
    std::vector<CHAR16 *> Argv;
    // ParseArguments takes writable strings, so it gets copies and the case table stays as it was.
    // Argv points into Copies, which must therefore stay alive and unresized until the parse is
    // over.
    std::vector<std::u16string> Copies = C.Argv;
    for (std::u16string &A : Copies) {
      Argv.push_back(A.data());
    }
    LIST_LINK *Line = nullptr;
    CHAR16 *Problem = nullptr;
    EFI_STATUS Status =
        ParseArguments(Table, Argv.data(), Argv.size(), &Line, &Problem, FALSE, C.Numbers);
    EXPECT_STATUS(C.Status, Status);
    EXPECT_EQ(Describe(Line), C.Parsed);
    // Null is mapped to "(none)" on both sides, because a string cannot be built from a null
    // pointer.
    EXPECT_EQ(Problem == nullptr ? std::string("(none)") : Utf8(Problem),
              C.Problem == nullptr ? "(none)" : C.Problem);
    if (Problem != nullptr) {
      PoolFree(Problem);
    }
    FreeParsedLine(Line);
  }
}

TEST_F(ShellSupportTest, LookupsOverAParsedLine) {
  static constexpr OPTION_SPEC Table[] = {
      {u"-i", OPTION_FLAG}, {u"-p", OPTION_PREFIX}, {nullptr, OPTION_END}};
  std::u16string A = u"setfdt", B = u"-I", C = u"path", D = u"-pX";
  // The null in the middle is counted in the length of 5 but skipped by the parser without using a
  // position, so "path" is positional 1, not 2.
  CHAR16 *Argv[] = {A.data(), B.data(), nullptr, C.data(), D.data()};
  LIST_LINK *Line = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, ParseArguments(Table, Argv, 5, &Line, nullptr, FALSE, FALSE));
  EXPECT_TRUE(HasFlag(Line, u"-i"));
  // The stored name is the whole word "-pX"; a prefix option is still found by its prefix alone.
  EXPECT_TRUE(HasFlag(Line, u"-p"));
  EXPECT_FALSE(HasFlag(Line, u"-b"));
  // A null line counts as an empty one here, in CountPositionals and in FreeParsedLine.
  EXPECT_FALSE(HasFlag(nullptr, u"-i"));
  EXPECT_EQ(CountPositionals(Line), 2u);
  EXPECT_EQ(CountPositionals(nullptr), 0u);
  EXPECT_EQ(Utf8(GetPositionalValue(Line, 1)), "path");
  EXPECT_EQ(GetPositionalValue(Line, 2), nullptr);
  FreeParsedLine(Line);
  FreeParsedLine(nullptr);
}

TEST_F(ShellSupportTest, AnAllocationFailureWhileParsingLeavesNothing) {
  static constexpr OPTION_SPEC Table[] = {{u"-v", OPTION_VALUE}, {nullptr, OPTION_END}};
  // "-x" is not in the table, so the parse fails even when no allocation does. By then the earlier
  // words have been accepted, which leaves entries to clean up.
  std::u16string A = u"cmd", B = u"-v", C = u"one", D = u"two", E = u"-x";
  CHAR16 *Argv[] = {A.data(), B.data(), C.data(), D.data(), E.data()};
  // Moves the failing allocation one step further on each pass, so the parse is interrupted at
  // different stages.
  for (UINT64 N = 1; N <= 12; N++) {
    SCOPED_TRACE(N);
    Fw.Memory().FailAllocation(N);
    LIST_LINK *Line = nullptr;
    CHAR16 *Problem = nullptr;
    EFI_STATUS Status = ParseArguments(Table, Argv, 5, &Line, &Problem, FALSE, FALSE);
    bool Failed = Fw.Memory().FailureInjected();
    Fw.Memory().CancelFailure();
    EXPECT_EQ(Line, nullptr);
    // The other branch also takes a pass where the failure fired but the parse still ended as
    // corrupted; Problem may then be null or set.
    if (Failed && Status == EFI_OUT_OF_RESOURCES) {
      EXPECT_EQ(Problem, nullptr);
    } else {
      EXPECT_STATUS(EFI_VOLUME_CORRUPTED, Status);
    }
    if (Problem != nullptr) {
      PoolFree(Problem);
    }
    // Has to come after Problem is freed, or the test's own string would count as a leak.
    EXPECT_EQ(NewAllocations(), "");
  }
}

// The message printer through a shell whose standard output is the console.
class MessageTest : public ShellSupportTest {
 protected:
  // Identifier 1 goes to the language name, so the messages are numbered from 2: "plain" is 2,
  // "caret" 3, "white" 4 and "blue" 5.
  static constexpr auto Strings =
      Hii::StringPackage("en-US", u"English", u"plain %s\r\n", u"caret ^%% and %%Q and 100%%",
                         u"%Hwhite%N then %Eyellow", u"%Bblue %Vgreen %Nback");
  static constexpr EFI_GUID ListGuid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};

  void SetUp() override {
    ShellSupportTest::SetUp();
    HiiServices = std::make_unique<platform::Hii>(Fw);
    (void)HiiServicesConstructor(gImageHandle, gST);
    Handle = HiiPackagesAdd(&ListGuid, nullptr, Strings.Bytes, nullptr);
    ASSERT_NE(Handle, nullptr);
    Argv.push_back(Command.data());
    // StdOut serves only as a non-null handle: Write never looks at the file it is given.
    Parameters = {Argv.data(), 1, nullptr, &StdOut, nullptr};
    gShell = &Fake;
    gShellParameters = &Parameters;
    Fake.WriteFile = Write;
    Written.clear();
  }
  // The packages are removed while the HII services still exist. The globals are cleared because
  // they point at members of this fixture.
  void TearDown() override {
    HiiPackagesRemove(Handle);
    gShell = nullptr;
    gShellParameters = nullptr;
    HiiServices.reset();
    ShellSupportTest::TearDown();
  }

  // Writes go to the console, as the shell's standard output does.
  static EFI_STATUS EFIAPI Write(SHELL_FILE_HANDLE File, UINTN *Size, VOID *Buffer) {
    // Size counts bytes, two for each character. The string adds the terminator that OutputString
    // needs and the buffer may lack.
    std::u16string Text(*Size / 2, u'\0');
    std::memcpy(Text.data(), Buffer, Text.size() * 2);
    Written.push_back(Utf8(Text));
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
    return Out->OutputString(Out, Text.data());
  }

  std::unique_ptr<platform::Hii> HiiServices;
  EFI_HII_HANDLE Handle = nullptr;
  std::u16string Command = u"cmd";
  std::vector<CHAR16 *> Argv;
  UINT8 StdOut = 0;
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
  EFI_SHELL_PROTOCOL Fake{};
  // Static because Write is a plain callback with no fixture to reach. It outlives each test, so
  // SetUp empties it.
  static inline std::vector<std::string> Written;
};

TEST_F(MessageTest, EscapesAsTheScreenShowsThem) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  // The low four bits are the foreground and the bits above them the background, so 0x17 is light
  // grey on blue. The colour escapes below change only the low part: 0x1F, 0x1E, 0x11, 0x12.
  ASSERT_STATUS(EFI_SUCCESS, Out->SetAttribute(Out, 0x17));
  ASSERT_STATUS(EFI_SUCCESS, Out->ClearScreen(Out));

  // With -1 for both, printing goes on at the cursor. The per cent sign in the argument is printed
  // as text, in a write of its own. The line break moves to row 1, where the next message is
  // looked for.
  ASSERT_STATUS(EFI_SUCCESS, PrintHiiMessage(-1, -1, nullptr, 2, Handle, u"50% done"));
  EXPECT_EQ(Written, (std::vector<std::string>{"plain 50", "%", " done\r\n"}));
  Written.clear();
  ASSERT_STATUS(EFI_SUCCESS, PrintHiiMessage(-1, -1, nullptr, 3, Handle));
  EXPECT_EQ(Fw.Console().Out().Row(1), "caret % and %Q and 100%");
  Written.clear();
  ASSERT_STATUS(EFI_SUCCESS, PrintHiiMessage(0, 3, nullptr, 4, Handle));
  EXPECT_EQ(Written, (std::vector<std::string>{"white", " then ", "yellow"}));
  // "white" fills columns 0 to 4 and " then " 5 to 10, so "yellow" starts at 11. The blue and
  // green message below breaks at the same columns.
  EXPECT_EQ(Fw.Console().Out().Cell(0, 3).Attribute, 0x1F);
  EXPECT_EQ(Fw.Console().Out().Cell(5, 3).Attribute, 0x17);
  EXPECT_EQ(Fw.Console().Out().Cell(11, 3).Attribute, 0x1E);
  Written.clear();
  ASSERT_STATUS(EFI_SUCCESS, PrintHiiMessage(0, 4, nullptr, 5, Handle));
  EXPECT_EQ(Fw.Console().Out().Cell(0, 4).Attribute, 0x11);
  EXPECT_EQ(Fw.Console().Out().Cell(5, 4).Attribute, 0x12);
  EXPECT_EQ(Fw.Console().Out().Cell(11, 4).Attribute, 0x17);
  // The attribute in force before the message is in force after it.
  EXPECT_EQ(Out->Mode->Attribute, 0x17);
  EXPECT_STATUS(EFI_NOT_FOUND, PrintHiiMessage(-1, -1, nullptr, 99, Handle));
}

TEST_F(ShellSupportTest, PrintToConsoleCutsAt320Characters) {
  Fw.Console().Out().Clear();
  // 4 for "file", 1 space, 7 for the padded number and 3 for " Kb" make 15; the newline goes out
  // as two characters, giving 17.
  EXPECT_EQ(PrintToConsole(u"%s %7d Kb\n", u"file", 42), 17u);
  EXPECT_EQ(Fw.Console().Out().Text(), "file      42 Kb\r\n");
  std::u16string Long(400, u'x');
  Fw.Console().Out().Clear();
  EXPECT_EQ(PrintToConsole(u"%s", Long.c_str()), 320u);
  EXPECT_EQ(Fw.Console().Out().Text(), std::string(320, 'x'));
}

}  // namespace
