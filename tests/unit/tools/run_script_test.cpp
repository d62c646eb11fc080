// ./run as a person meets it: the list of commands on request (stdout, exit 0)
// or after a mistake (stderr, exit 2), each command's own usage without a
// build, and arguments it does not take refused before anything is built.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/programs.h"

namespace {

const std::string RunScript = std::string(FIRMWARE_SOURCE_DIR) + "/run";

TEST(RunScriptTest, UsageOnRequestAndOnMistakes) {
  struct CASE {
    std::vector<std::string> Arguments;
    int ExitStatus;
    const char *Out;  // a part of stdout; empty: stdout is empty
    const char *Err;  // a part of stderr; empty: stderr is empty
  };
  const CASE Cases[] = {
      {{}, 0, "usage: ./run <command>", ""},
      {{"help"}, 0, "usage: ./run <command>", ""},
      {{"--help"}, 0, "usage: ./run <command>", ""},
      {{"-h"}, 0, "usage: ./run <command>", ""},
      {{"bot"}, 2, "", "usage: ./run <command>"},
      {{"--bogus"}, 2, "", "usage: ./run <command>"},
      {{"boot", "--help"}, 0, "usage: ./run boot", ""},
      {{"boot", "-h"}, 0, "usage: ./run boot", ""},
      {{"setup", "--help"}, 0, "usage: ./run setup", ""},
      {{"shell", "-h"}, 0, "usage: ./run shell", ""},
      {{"test", "--help"}, 0, "usage: ./run test", ""},
      {{"test", "extra"}, 2, "", "test takes no arguments"},
  };
  for (const CASE &Case : Cases) {
    std::vector<std::string> Command = {RunScript};
    Command.insert(Command.end(), Case.Arguments.begin(), Case.Arguments.end());
    std::string Name = Case.Arguments.empty() ? "(none)" : Case.Arguments[0];
    for (size_t Index = 1; Index < Case.Arguments.size(); Index++) {
      Name += " " + Case.Arguments[Index];
    }
    SCOPED_TRACE(Name);
    interop::ProgramResult Result = interop::RunProgram(Command);
    EXPECT_EQ(Result.ExitStatus, Case.ExitStatus) << Result.Out << Result.Err;
    for (auto [Stream, Expected] : {std::pair{&Result.Out, Case.Out}, {&Result.Err, Case.Err}}) {
      if (*Expected == '\0') {
        EXPECT_EQ(*Stream, "");
      } else {
        EXPECT_NE(Stream->find(Expected), std::string::npos) << *Stream;
      }
    }
  }
  // One line per command in the list, each command in it.
  interop::ProgramResult Listed = interop::RunProgram({RunScript});
  for (const char *Command : {"\n  boot ", "\n  setup ", "\n  shell ", "\n  test ", "\n  help "}) {
    EXPECT_NE(Listed.Out.find(Command), std::string::npos) << Command << "\n" << Listed.Out;
  }
}

}  // namespace
