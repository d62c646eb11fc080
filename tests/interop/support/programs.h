// Running the real peers' programs from interop tests: finding them (and naming the
// Debian package when one is missing), running them with a bound on time and with
// their output captured, and keeping CHAP secrets out of everything a test prints.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace interop {

// Every failure of the interop support (a missing program, a peer that would not
// start, a command that failed) is one of these; its text never holds a secret.
class PeerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProgramResult {
  int ExitStatus = -1;  // exit code, or 128 + signal
  bool TimedOut = false;
  std::string Out;
  std::string Err;
  bool Succeeded() const { return !TimedOut && ExitStatus == 0; }
};

struct RunOptions {
  std::chrono::milliseconds Timeout{30000};
  // Added to (or replacing in) the caller's environment.
  std::vector<std::pair<std::string, std::string>> Environment;
  // The program's stdin; /dev/null when empty.
  std::string Input;
};

// Full path of Program on PATH (with /usr/sbin and /sbin added: root's tools live
// there even when the test's PATH lacks them).
std::optional<std::string> FindProgram(std::string_view Program);

// Full path of Program; throws PeerError naming the Debian package to install.
std::string RequireProgram(std::string_view Program, std::string_view Package);

// Throws PeerError explaining that Peer needs root when the test does not run as root.
void RequireRoot(std::string_view Peer);

// Runs Arguments (Arguments[0] is a full path) with stdin from Options.Input, capturing
// stdout and stderr; a program still running after the timeout is killed. The child
// dies with the calling thread, so nothing outlives a test that is killed.
ProgramResult RunProgram(const std::vector<std::string> &Arguments, const RunOptions &Options = {});

// Text with every occurrence of every non-empty secret replaced by "<secret>".
std::string Redact(std::string Text, const std::vector<std::string> &Secrets);

// The command as a shell line, for messages, with the secrets redacted.
std::string CommandLine(const std::vector<std::string> &Arguments,
                        const std::vector<std::string> &Secrets);

// A one-paragraph report of a run for a failure message: the command, how it ended
// and what it printed, all redacted.
std::string Describe(const std::vector<std::string> &Arguments, const ProgramResult &Result,
                     const std::vector<std::string> &Secrets);

}  // namespace interop
