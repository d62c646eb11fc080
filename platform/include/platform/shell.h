// The platform's UEFI shell, as a runner: the shell protocol (the members
// commands in driver images use: the device path of a shell file path over the
// fsN: mappings and the current directory, writing to standard output, page
// break), one shell-parameters interface per invocation, the shell's splitting
// of a command line into arguments, the built-in commands (help, map, exit,
// cls/clear, echo, ls/dir, cd, cat/type), every dynamic command a driver
// installed, and Unicode collation. Output goes to the console and is kept for
// the caller.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/firmware.h"
#include "uefi/protocol/shell.h"

namespace platform {

struct ShellRun {
  bool Found = false;  // a built-in or a dynamic command of that name ran
  SHELL_STATUS Status = SHELL_SUCCESS;
  std::string Output;      // what the command wrote to standard output, UTF-8
  bool PageBreak = false;  // the command switched page break on
  // "exit [code]": the shell is to end, its program returning ExitCode.
  bool Exit = false;
  UINT64 ExitCode = 0;
  bool ClearedScreen = false;  // "cls" or "clear" blanked the console
};

class Shell {
 public:
  // Installs the Unicode collation protocol (when InstallCollation) on a handle of
  // its own. Destroy it before the firmware.
  explicit Shell(Firmware &Fw, bool InstallCollation = true);
  ~Shell();
  Shell(const Shell &) = delete;
  Shell &operator=(const Shell &) = delete;

  // The shell's rules: arguments are separated by spaces or tabs; a double quote
  // opens and closes a quoted run (its spaces belong to the argument, the quotes
  // do not, "" is an empty argument); a caret takes the next character literally
  // when that is a double quote, a caret, a space or a tab, and is kept before
  // anything else. Nothing for an unclosed quote.
  static std::optional<std::vector<std::u16string>> SplitArguments(std::u16string_view Line);

  // Runs one command line. An empty line runs nothing and is found.
  ShellRun Run(std::u16string_view Line);

  // The fsN: names of the handles with a simple file system, in handle order.
  std::vector<std::pair<std::u16string, EFI_HANDLE>> Mappings() const;
  bool PageBreak() const;
  EFI_SHELL_PROTOCOL *Protocol();
  // The interfaces of the invocation that is running, null between runs.
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters();

  struct State;

 private:
  std::unique_ptr<State> S_;
};

}  // namespace platform
