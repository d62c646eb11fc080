// ./run shell as a person at a terminal uses it: the program is started on a
// pseudo-terminal, keys are typed and the screen is read back. A line edited in
// its middle runs as it shows, Up brings it back, Ctrl-C drops a line unrun,
// Ctrl-D on an empty line leaves with status 0.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "terminal_screen.h"

namespace {

using interop::TerminalProgram;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;

TEST(ShellTerminal, TheLineIsEditedAsItShowsAndCtrlDLeaves) {
  char Template[] = "/tmp/shell-terminal-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  std::string Output = Template;
  {
    TerminalProgram Program({SHELL_PROGRAM, "--images", FIRMWARE_IMAGE_DIR, "--output", Output}, 80,
                            24);
    ASSERT_TRUE(Program.WaitFor("Shell>", kWait)) << Program.Screen().Text();
    // "echo ^ b", then "a" put in before the caret; the line runs as it shows ("^ " is a
    // blank the shell keeps, so the output differs from the line typed).
    Program.Type("echo ^ b");
    for (int Step = 0; Step < 3; Step++) {
      Program.Type(TerminalProgram::Left);
    }
    Program.Type("a");
    ASSERT_TRUE(Program.WaitFor("Shell> echo a^ b", kWait)) << Program.Screen().Text();
    Program.Type(TerminalProgram::Enter);
    ASSERT_TRUE(Program.WaitFor("a b", kWait)) << Program.Screen().Text();
    // Up brings it back; Ctrl-C drops it unrun.
    Program.Type(TerminalProgram::Up);
    Program.Type("d");
    ASSERT_TRUE(Program.WaitFor("Shell> echo a^ bd", kWait)) << Program.Screen().Text();
    Program.Type("\x03");
    ASSERT_TRUE(Program.WaitFor("echo a^ bd^C", kWait)) << Program.Screen().Text();
    EXPECT_FALSE(Program.Screen().Shows("a bd")) << Program.Screen().Text();
    Program.Type("\x04");
    EXPECT_EQ(Program.WaitForExit(60s), 0) << Program.Output();
  }
  std::filesystem::remove_all(Output);
}

}  // namespace
