// Shell access for a command that lives in this image: finding the shell's
// interfaces of the running invocation, splitting the command's arguments into
// flags, flag values and positional values by an option table, and printing
// HII messages (with the shell's colour escapes) to the shell's standard output.
#pragma once

#include <stdarg.h>

#include "support/primitives.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/shell.h"

// The shell interfaces of the invocation that is running, set by InitShellAccess.
extern EFI_SHELL_PROTOCOL *gShell;
extern EFI_SHELL_PARAMETERS_PROTOCOL *gShellParameters;

// Kinds of an option-table row.
inline constexpr UINT32 OPTION_FLAG = 0;
inline constexpr UINT32 OPTION_VALUE = 1;     // the next argument is its value
inline constexpr UINT32 OPTION_POSITION = 2;  // kind of a positional argument
inline constexpr UINT32 OPTION_PREFIX = 3;    // the argument begins with the name
inline constexpr UINT32 OPTION_DOUBLE_VALUE = 4;
inline constexpr UINT32 OPTION_REST_VALUE = 5;  // all following arguments
inline constexpr UINT32 OPTION_TIME_VALUE = 6;  // a value that may contain ":"
inline constexpr UINT32 OPTION_END = 7;

// One row of an option table; the table ends with a row whose Name is null.
struct OPTION_SPEC {
  const CHAR16 *Name;
  UINT32 Kind;
};

// One entry of a parsed command line.
struct PARSED_ARGUMENT {
  LIST_LINK Link;
  CHAR16 *Name;  // the option as typed, null for a positional argument
  UINT32 Kind;
  CHAR16 *Value;    // null for a flag
  UINT64 Position;  // among the positional arguments (0: the command), all ones for options
};

// The library constructor and destructor of the shell-access state.
EFI_STATUS EFIAPI ShellAccessConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ShellAccessDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Finds the shell and shell-parameters interfaces on the image handle (the
// shell anywhere, failing that). EFI_NOT_FOUND when either is missing.
[[nodiscard]] EFI_STATUS InitShellAccess();
VOID ReleaseShellAccess();

// Parses the running invocation's arguments. *Line is null for no arguments.
// EFI_VOLUME_CORRUPTED for a flag the table does not know (*Problem, when
// asked for, gets a pool copy of it), EFI_OUT_OF_RESOURCES; nothing is left
// allocated on failure.
[[nodiscard]] EFI_STATUS ParseCommandLine(const OPTION_SPEC *Table, LIST_LINK **Line,
                                          CHAR16 **Problem, BOOLEAN AutoPageBreak,
                                          BOOLEAN AlwaysAllowNumbers);
// The same over an argument vector of the caller's.
[[nodiscard]] EFI_STATUS ParseArguments(const OPTION_SPEC *Table, CHAR16 *const *Argv, UINTN Argc,
                                        LIST_LINK **Line, CHAR16 **Problem, BOOLEAN AutoPageBreak,
                                        BOOLEAN AlwaysAllowNumbers);
BOOLEAN HasFlag(const LIST_LINK *Line, const CHAR16 *Name);
const CHAR16 *GetPositionalValue(const LIST_LINK *Line, UINT64 Position);
UINTN CountPositionals(const LIST_LINK *Line);
VOID FreeParsedLine(LIST_LINK *Line);

// Prints the string StringId of HiiHandle (in Language, or the best one there
// is) formatted with the arguments, at Column/Row (-1/-1: at the cursor).
// EFI_NOT_FOUND without the string, else the status of the last write.
EFI_STATUS PrintHiiMessage(INTN Column, INTN Row, const CHAR8 *Language, EFI_STRING_ID StringId,
                           EFI_HII_HANDLE HiiHandle, ...);

// Formats into a buffer of 320 characters and writes the text to the console.
// The characters formatted, or 0 when the console refused them (or memory ran
// out).
UINTN PrintToConsole(const CHAR16 *Format, ...);
