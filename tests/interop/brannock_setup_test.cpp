// ./run setup as a person at a terminal uses it: the program it runs is started
// on a pseudo-terminal with the demo's target (tgtd), keys are typed and the
// screen is read back. The form set list, the iSCSI main form with the demo's
// port, the port's form; an ISID typed in and saved; and after leaving, the
// port connected again and logged in to the target. What was saved is there at
// the next run, and --fresh forgets it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "terminal_screen.h"

namespace {

using interop::TerminalProgram;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;

// The output of each run (the disk image, the variable store) in a folder of its own,
// removed afterwards.
class SetupTerminal : public ::testing::Test {
 protected:
  SetupTerminal() {
    char Template[] = "/tmp/setup-terminal-XXXXXX";
    Output = mkdtemp(Template) != nullptr ? Template : "";
  }
  ~SetupTerminal() override {
    std::error_code Ignored;
    std::filesystem::remove_all(Output, Ignored);
  }
  std::vector<std::string> Arguments(bool Fresh = false) const {
    std::vector<std::string> All = {SETUP_PROGRAM, "--setup"};
    if (Fresh) {
      All.push_back("--fresh");
    }
    All.insert(All.end(), {"--images", FIRMWARE_IMAGE_DIR, "--output", Output});
    return All;
  }
  std::string Output;
};

// The end of what a program printed, for a failure's message.
std::string Tail(const std::string &Output) {
  return Output.substr(Output.size() > 4000 ? Output.size() - 4000 : 0);
}

// A lone Esc is told from the start of an arrow key's sequence by the pause after it.
void PressEscape(TerminalProgram &Program) {
  Program.Type(TerminalProgram::Escape);
  std::this_thread::sleep_for(300ms);
}

// From the list of form sets to the demo port's form, the mark on its ISID (the fifteenth
// statement that can be selected).
::testing::AssertionResult OpenPortIsid(TerminalProgram &Program) {
  if (!Program.WaitFor("iSCSI Configuration", kWait)) {
    return ::testing::AssertionFailure() << "no list\n" << Program.Screen().Text();
  }
  Program.Type(TerminalProgram::Enter);
  if (!Program.WaitFor("Port 00-11-22-33-44-AA", kWait)) {
    return ::testing::AssertionFailure() << "no main form\n" << Program.Screen().Text();
  }
  // The main form is titled as its form set: the title shows once.
  std::string Main = Program.Screen().Text();
  if (Main.find("iSCSI Configuration") != Main.rfind("iSCSI Configuration")) {
    return ::testing::AssertionFailure() << "the title twice\n" << Main;
  }
  Program.Type(TerminalProgram::Down);
  Program.Type(TerminalProgram::Enter);
  if (!Program.WaitFor("Enable iSCSI", kWait)) {
    return ::testing::AssertionFailure() << "no port form\n" << Program.Screen().Text();
  }
  for (int Step = 0; Step < 14; Step++) {
    Program.Type(TerminalProgram::Down);
  }
  if (!Program.WaitFor("|> ISID", kWait)) {
    return ::testing::AssertionFailure() << "no ISID\n" << Program.Screen().Text();
  }
  return ::testing::AssertionSuccess();
}

TEST_F(SetupTerminal, SavedPortIsConnectedAgainWithWhatWasSaved) {
  TerminalProgram Program(Arguments(), 80, 25);
  // Harrowen's form set of each port, told apart by the port.
  EXPECT_TRUE(Program.WaitFor("IPv4 Network Configuration (00:11:22:33:44:AA)", kWait))
      << Program.Screen().Text();
  ASSERT_TRUE(OpenPortIsid(Program));
  EXPECT_FALSE(Program.Screen().Shows("secret")) << Program.Screen().Text();
  ASSERT_TRUE(Program.WaitFor("[0011223344AA]", kWait)) << Program.Screen().Text();

  // Edit it, save, then leave: port form, main form, list.
  Program.Type(TerminalProgram::Enter);
  Program.Type(std::string(12, '\x7f') + "F07901");
  Program.Type(TerminalProgram::Enter);
  ASSERT_TRUE(Program.WaitFor("[001122F07901]", kWait)) << Program.Screen().Text();
  Program.Type("s");
  ASSERT_TRUE(Program.WaitFor("Saved.", kWait)) << Program.Screen().Text();
  PressEscape(Program);
  PressEscape(Program);
  PressEscape(Program);

  EXPECT_EQ(Program.WaitForExit(120s), 0) << Tail(Program.Output());
  const std::string &Output = Program.Output();
  EXPECT_NE(Output.find("setup: settings saved"), std::string::npos);
  EXPECT_NE(Output.find("tgtd has session"), std::string::npos) << "no login after the save";
  EXPECT_EQ(Output.find("FAILED"), std::string::npos);
}

// The port form's own "Save Changes" says it saved, and what it saved is what the port
// logs in with when it is connected again: the new boot LUN, which tgtd does not serve
// (and the demo says so).
TEST_F(SetupTerminal, SaveChangesOfThePortFormIsWhatTheReconnectUses) {
  TerminalProgram Program(Arguments(), 100, 30);
  ASSERT_TRUE(Program.WaitFor("iSCSI Configuration", kWait)) << Program.Screen().Text();
  Program.Type(TerminalProgram::Enter);
  ASSERT_TRUE(Program.WaitFor("Port 00-11-22-33-44-AA", kWait)) << Program.Screen().Text();
  Program.Type(TerminalProgram::Down);
  Program.Type(TerminalProgram::Enter);
  ASSERT_TRUE(Program.WaitFor("Enable iSCSI", kWait)) << Program.Screen().Text();
  // The Boot LUN, the ninth statement that can be selected: 1 becomes 2.
  for (int Step = 0; Step < 8; Step++) {
    Program.Type(TerminalProgram::Down);
  }
  ASSERT_TRUE(Program.WaitFor("|>   Boot LUN", kWait)) << Program.Screen().Text();
  Program.Type(TerminalProgram::Enter);
  Program.Type(
      "\x7f"
      "2");
  Program.Type(TerminalProgram::Enter);
  // "Save Changes": the last but one (End, then Up).
  Program.Type("\x1b[F");
  Program.Type(TerminalProgram::Up);
  ASSERT_TRUE(Program.WaitFor("|> Save Changes", kWait)) << Program.Screen().Text();
  Program.Type(TerminalProgram::Enter);
  ASSERT_TRUE(Program.WaitFor("Saved.", kWait)) << Program.Screen().Text();
  Program.Type("q");
  PressEscape(Program);

  Program.WaitForExit(120s);
  const std::string &Output = Program.Output();
  EXPECT_NE(Output.find("setup: settings saved"), std::string::npos) << Tail(Output);
  // Logged in again, and then asking for LUN 2, which tgtd answers as not there.
  EXPECT_NE(Output.find("tgtd has session"), std::string::npos) << Tail(Output);
  EXPECT_NE(Output.find("LUN      FAILED"), std::string::npos) << Tail(Output);
}

// The settings live in a variable store file in the output folder, for its owner alone;
// the next run shows and uses them, --fresh starts from the demo's own again.
TEST_F(SetupTerminal, WhatSetupSavedIsThereAtTheNextRunUntilFresh) {
  {
    TerminalProgram Program(Arguments(), 80, 24);
    ASSERT_TRUE(OpenPortIsid(Program));
    Program.Type(TerminalProgram::Enter);
    Program.Type(std::string(12, '\x7f') + "F07901");
    Program.Type(TerminalProgram::Enter);
    Program.Type("s");
    ASSERT_TRUE(Program.WaitFor("Saved.", kWait)) << Program.Screen().Text();
    Program.Type("q");
    EXPECT_EQ(Program.WaitForExit(120s), 0) << Tail(Program.Output());
  }
  struct stat Mode {};
  ASSERT_EQ(stat((Output + "/variables.bin").c_str(), &Mode), 0);
  EXPECT_EQ(Mode.st_mode & 0777, 0600u);
  {
    TerminalProgram Program(Arguments(), 80, 24);
    ASSERT_TRUE(OpenPortIsid(Program));
    EXPECT_TRUE(Program.WaitFor("[001122F07901]", kWait)) << Program.Screen().Text();
    Program.Type("q");
    EXPECT_EQ(Program.WaitForExit(120s), 0) << Tail(Program.Output());
    // The login used the kept settings with this run's target.
    EXPECT_NE(Program.Output().find("the settings saved in setup"), std::string::npos)
        << Tail(Program.Output());
    EXPECT_EQ(Program.Output().find("FAILED"), std::string::npos) << Tail(Program.Output());
  }
  {
    TerminalProgram Program(Arguments(true), 80, 24);
    ASSERT_TRUE(OpenPortIsid(Program));
    EXPECT_TRUE(Program.WaitFor("[0011223344AA]", kWait)) << Program.Screen().Text();
    Program.Type("q");
    EXPECT_EQ(Program.WaitForExit(120s), 0) << Tail(Program.Output());
  }
}

}  // namespace
