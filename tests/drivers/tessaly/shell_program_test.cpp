// ./run shell's program with command lines on its standard input, as a user
// types them: map lists the demo disk, help setfdt prints the help, setfdt
// lists the paths, an unknown command is named, exit ends the program.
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

}  // namespace
}  // namespace tessaly_test
