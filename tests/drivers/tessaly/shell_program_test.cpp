// ./run shell's program with command lines on its standard input, as a user
// types them: map lists the demo disk, help setfdt prints the help, setfdt
// lists the paths, an unknown command is named, exit ends the program; help
// lists every command and renders their manuals, ls, cd and cat look at the
// demo disk, echo prints, exit N is the program's status, and an escape
// sequence typed reaches no command.
#include <gtest/gtest.h>

#include <fstream>

#include "support/programs.h"
#include "tests/drivers/tessaly/tessaly_fixture.h"

namespace tessaly_test {
namespace {

TEST(ShellProgram, RunsWhatIsTypedAtItsPrompt) {
  ScratchDirectory Scratch;
  std::filesystem::path Input = Scratch.Path() / "typed.txt";
  { std::ofstream(Input) << "map\nhelp setfdt\nsetfdt\nnothing\nexit\nsetfdt\n"; }
  interop::RunOptions Options;
  Options.Input = Input.string();
  Options.Timeout = std::chrono::seconds(60);
  std::vector<std::string> Command = {FIRMWARE_SHELL_PROGRAM, "--images", FIRMWARE_IMAGE_DIR,
                                      "--output", (Scratch.Path() / "boot").string()};
  interop::ProgramResult Result = interop::RunProgram(Command, Options);
  ASSERT_TRUE(Result.Succeeded()) << interop::Describe(Command, Result, {});
  const std::string &Out = Result.Out;
  EXPECT_NE(Out.find("Shell> fs0: VenHw("), std::string::npos) << Out;
  EXPECT_NE(Out.find("setfdt [-i] [fdt_path]\r\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("FDT device paths :\r\n'PciRoot(0x0)/Pci(0x10,0x0)/MAC("), std::string::npos)
      << Out;
  EXPECT_NE(Out.find("'nothing' is not recognized"), std::string::npos) << Out;
  // Nothing runs after exit: the listing shows once.
  EXPECT_EQ(Out.find("FDT device paths :"), Out.rfind("FDT device paths :")) << Out;
  EXPECT_EQ(Out.find("platform: "), std::string::npos) << Out;
}

// The built-in commands on the demo disk, each line's output checked in turn.
TEST(ShellProgram, BuiltInCommandsLookAtTheMappedFileSystems) {
  ScratchDirectory Scratch;
  std::filesystem::path Input = Scratch.Path() / "typed.txt";
  struct STEP {
    const char *Typed;
    std::vector<const char *> Shown;  // each somewhere in what the line printed
  };
  const STEP Steps[] = {
      {"help",
       {"  help ", "  map ", "  ls, dir ", "  cd ", "  cat, type ", "  echo ", "  cls, clear ",
        "  exit ", "  setfdt      Define and/or install"}},
      {"help setfdt", {"setfdt - Define and/or install", "\r\nSYNOPSIS\r\n  setfdt [-i]"}},
      {"help map", {"map - Lists the mappings", "SYNOPSIS\r\n  map\r\n"}},
      {"ls", {"ls: no current directory"}},
      {"cd fs0:\\", {}},
      {"cd", {"fs0:\\\r\n"}},
      {"ls", {"Directory of fs0:\\", "FDT.DTB"}},
      {"dir fs0:\\fdt.dtb", {"fdt.dtb"}},
      {"cat fdt.dtb", {"00000000: d0 0d fe ed "}},
      {"type nothere.dtb", {"type: 'nothere.dtb' does not exist."}},
      {"cd nothere", {"cd: 'nothere' does not exist."}},
      {"cd ..", {}},
      {"echo one  \"two  three\"", {"one two  three\r\n"}},
      {"exit x", {"exit: 'x' is not a number."}},
      {"\x1b[1;5C\x1b[2~echo after keys", {"after keys\r\n"}},  // Ctrl-Right, Insert
      {"\x1b[A", {"after keys\r\n"}},                           // the line before, again
      {"exit 7", {}},
      {"echo not run", {}},
  };
  {
    std::ofstream Typed(Input);
    for (const STEP &Step : Steps) {
      Typed << Step.Typed << "\n";
    }
  }
  interop::RunOptions Options;
  Options.Input = Input.string();
  Options.Timeout = std::chrono::seconds(60);
  std::vector<std::string> Command = {FIRMWARE_SHELL_PROGRAM, "--images", FIRMWARE_IMAGE_DIR,
                                      "--output", (Scratch.Path() / "boot").string()};
  interop::ProgramResult Result = interop::RunProgram(Command, Options);
  EXPECT_EQ(Result.ExitStatus, 7) << interop::Describe(Command, Result, {});
  // What each line printed: from its prompt to the next; a prompt starts a line or follows
  // a prompt (the help's examples show "Shell> " indented).
  const std::string Prompt = "Shell> ";
  std::vector<size_t> Prompts;
  for (size_t At = Result.Out.find(Prompt); At != std::string::npos;
       At = Result.Out.find(Prompt, At + 1)) {
    if (At == 0 || Result.Out[At - 1] == '\n' ||
        (!Prompts.empty() && Prompts.back() + Prompt.size() == At)) {
      Prompts.push_back(At);
    }
  }
  std::vector<std::string> Printed;
  for (size_t I = 0; I < Prompts.size(); ++I) {
    size_t From = Prompts[I] + Prompt.size();
    size_t To = I + 1 < Prompts.size() ? Prompts[I + 1] : Result.Out.size();
    Printed.push_back(Result.Out.substr(From, To - From));
  }
  ASSERT_EQ(Printed.size(), std::size(Steps) - 1) << Result.Out;  // nothing after exit 7
  for (size_t I = 0; I + 1 < std::size(Steps); ++I) {
    SCOPED_TRACE(Steps[I].Typed);
    for (const char *Shown : Steps[I].Shown) {
      EXPECT_NE(Printed[I].find(Shown), std::string::npos) << Shown << "\n" << Printed[I];
    }
    EXPECT_EQ(Printed[I].find(".TH"), std::string::npos) << Printed[I];
    EXPECT_EQ(Printed[I].find("\x1b"), std::string::npos) << Printed[I];
  }
}

}  // namespace
}  // namespace tessaly_test
