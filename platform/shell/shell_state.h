// What the shell keeps between and during runs, shared by the runner (shell.cpp) and
// the built-in commands (builtins.cpp).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/names.h"
#include "platform/shell.h"
#include "uefi/protocol/simple_text.h"

namespace platform {

struct Shell::State {
  EFI_SHELL_PROTOCOL Protocol{};
  EFI_UNICODE_COLLATION_PROTOCOL Collation{};
  Firmware &Fw;
  EFI_HANDLE CollationHandle = nullptr;
  bool PageBreak = false;
  std::string Output;
  EFI_SHELL_PARAMETERS_PROTOCOL *Running = nullptr;
  // The current directory ("fs0:\\boot"), empty until cd sets one: a path without a
  // mapping is then taken from it.
  std::u16string Cwd;
  explicit State(Firmware &F) : Fw(F) {}

  // Text written to standard output: kept for the caller and shown.
  void Write(const std::u16string &Text) {
    Output += Utf8(Text);
    std::u16string Terminated = Text;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Fw.SystemTable()->ConOut;
    (void)Out->OutputString(Out, Terminated.data());
  }
};

namespace shell {

// A text the firmware handed over (it may be unaligned), up to its terminator.
inline std::u16string TextAt(const CHAR16 *Text) {
  std::u16string Out;
  for (const UINT8 *At = reinterpret_cast<const UINT8 *>(Text);; At += 2) {
    char16_t C;
    std::memcpy(&C, At, sizeof(C));
    if (C == 0) {
      return Out;
    }
    Out.push_back(C);
  }
}

// The dynamic command of that name (case ignored), or null.
EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *DynamicCommand(Firmware &Fw, std::u16string_view Name);

// Runs Arguments[0] when it is a built-in command (help, map, exit, cls, clear, echo,
// ls, dir, cd, cat, type): true, with its outcome in Result.
bool RunBuiltin(Shell &Sh, Shell::State &S, const std::vector<std::u16string> &Arguments,
                ShellRun &Result);

// A command's manual as the help command shows it: the markup of a UEFI shell manual
// (".TH name section "summary"", ".SH SECTION") rendered as text, sections as headings
// with their lines indented under them.
std::u16string RenderManual(std::u16string_view Manual);

// A path the shell is given as a mapping and an absolute path on it ("fs0:",
// "\\boot\\a.dtb"): with a mapping as given, else from the current directory; "." and
// ".." taken out. False when there is no mapping to take it from.
bool ResolvePath(const Shell::State &S, std::u16string_view Path, std::u16string *Map,
                 std::u16string *OnMap);

}  // namespace shell

}  // namespace platform
