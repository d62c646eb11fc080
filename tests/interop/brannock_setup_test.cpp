// ./run setup as a person at a terminal uses it: the program it runs is started
// on a pseudo-terminal with the demo's target (tgtd), keys are typed and the
// screen is read back. The form set list, the iSCSI main form with the demo's
// port, the port's form; an ISID typed in and saved; and after leaving, the
// port connected again and logged in to the target.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "terminal_screen.h"

namespace {

using interop::TerminalProgram;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;

// A lone Esc is told from the start of an arrow key's sequence by the pause after it.
void PressEscape(TerminalProgram &Program) {
  Program.Type(TerminalProgram::Escape);
  std::this_thread::sleep_for(300ms);
}

TEST(SetupTerminal, SavedPortIsConnectedAgainWithWhatWasSaved) {
  TerminalProgram Program({SETUP_PROGRAM, "--setup"}, 80, 25);
  ASSERT_TRUE(Program.WaitFor("iSCSI Configuration", kWait)) << Program.Screen().Text();

  // The list of form sets: open the iSCSI one.
  Program.Type(TerminalProgram::Enter);
  ASSERT_TRUE(Program.WaitFor("iSCSI Initiator Name", kWait)) << Program.Screen().Text();
  ASSERT_TRUE(Program.WaitFor("Port 00-11-22-33-44-AA", kWait)) << Program.Screen().Text();

  // The demo's port, from the main form.
  Program.Type(TerminalProgram::Down);
  Program.Type(TerminalProgram::Enter);
  ASSERT_TRUE(Program.WaitFor("Enable iSCSI", kWait)) << Program.Screen().Text();
  EXPECT_FALSE(Program.Screen().Shows("secret")) << Program.Screen().Text();

  // Down to the ISID (the fifteenth statement that can be selected), edit it.
  for (int Step = 0; Step < 14; Step++) {
    Program.Type(TerminalProgram::Down);
  }
  ASSERT_TRUE(Program.WaitFor("[0011223344AA]", kWait)) << Program.Screen().Text();
  Program.Type(TerminalProgram::Enter);
  Program.Type(std::string(12, '\x7f') + "F07901");
  Program.Type(TerminalProgram::Enter);
  ASSERT_TRUE(Program.WaitFor("[001122F07901]", kWait)) << Program.Screen().Text();

  // Save, then leave: port form, main form, list.
  Program.Type("s");
  std::this_thread::sleep_for(300ms);
  PressEscape(Program);
  PressEscape(Program);
  PressEscape(Program);

  EXPECT_EQ(Program.WaitForExit(120s), 0) << Program.Output().substr(
      Program.Output().size() > 4000 ? Program.Output().size() - 4000 : 0);
  const std::string &Output = Program.Output();
  EXPECT_NE(Output.find("setup: settings saved"), std::string::npos);
  EXPECT_NE(Output.find("tgtd has session"), std::string::npos) << "no login after the save";
  EXPECT_EQ(Output.find("FAILED"), std::string::npos);
}

}  // namespace
