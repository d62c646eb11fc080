// The UEFI shell's interfaces that commands living in driver images use: the
// shell protocol, the per-invocation shell parameters, the dynamic command
// protocol a driver installs to add a command, and Unicode collation.
#pragma once

#include "uefi/device_path.h"
#include "uefi/system_table.h"

// Describes the tables through which a driver adds a shell command and the shell runs it. The
// driver fills in a dynamic command table with a name and two functions; when the command is
// typed, the shell calls the handler with the system table, the parsed arguments and its own
// protocol, so the handler need not look these up. The handler works through those pointers and
// hands back a shell status, not an EFI status. The collation table stands apart and supplies
// language-aware string matching and case conversion.
inline constexpr EFI_GUID EFI_SHELL_PROTOCOL_GUID = {
    0x6302D008, 0x7F9B, 0x4F30, {0x87, 0xAC, 0x60, 0xC9, 0xFE, 0xF5, 0xDA, 0x4E}};
inline constexpr EFI_GUID EFI_SHELL_PARAMETERS_PROTOCOL_GUID = {
    0x752F3136, 0x4E16, 0x4FDC, {0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA}};
inline constexpr EFI_GUID EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL_GUID = {
    0x3C7200E9, 0x005F, 0x4EA4, {0x87, 0xDE, 0xA3, 0xDF, 0xAC, 0x8A, 0x27, 0xC3}};
inline constexpr EFI_GUID EFI_UNICODE_COLLATION_PROTOCOL2_GUID = {
    0xA4C751FC, 0x23AE, 0x4C3E, {0x92, 0xE9, 0x49, 0x64, 0xCF, 0x63, 0xF3, 0x49}};

// Opaque to commands: pass it back to the shell's file functions and do not dereference it. Being
// a VOID pointer, it accepts any object pointer without a compiler error.
typedef VOID *SHELL_FILE_HANDLE;

// Shell command results.
typedef UINTN SHELL_STATUS;
// The numbers equal the matching EFI error codes without their top bit: EFI_NOT_FOUND is
// 0x800000000000000E, SHELL_NOT_FOUND is 14. An EFI_STATUS error returned unconverted therefore
// equals none of these constants. The step from 15 to 18 skips the places of EFI_NO_RESPONSE and
// EFI_NO_MAPPING.
inline constexpr SHELL_STATUS SHELL_SUCCESS = 0;
inline constexpr SHELL_STATUS SHELL_LOAD_ERROR = 1;
inline constexpr SHELL_STATUS SHELL_INVALID_PARAMETER = 2;
inline constexpr SHELL_STATUS SHELL_UNSUPPORTED = 3;
inline constexpr SHELL_STATUS SHELL_BAD_BUFFER_SIZE = 4;
inline constexpr SHELL_STATUS SHELL_BUFFER_TOO_SMALL = 5;
inline constexpr SHELL_STATUS SHELL_NOT_READY = 6;
inline constexpr SHELL_STATUS SHELL_DEVICE_ERROR = 7;
inline constexpr SHELL_STATUS SHELL_WRITE_PROTECTED = 8;
inline constexpr SHELL_STATUS SHELL_OUT_OF_RESOURCES = 9;
inline constexpr SHELL_STATUS SHELL_VOLUME_CORRUPTED = 10;
inline constexpr SHELL_STATUS SHELL_VOLUME_FULL = 11;
inline constexpr SHELL_STATUS SHELL_NO_MEDIA = 12;
inline constexpr SHELL_STATUS SHELL_MEDIA_CHANGED = 13;
inline constexpr SHELL_STATUS SHELL_NOT_FOUND = 14;
inline constexpr SHELL_STATUS SHELL_ACCESS_DENIED = 15;
inline constexpr SHELL_STATUS SHELL_TIMEOUT = 18;
inline constexpr SHELL_STATUS SHELL_NOT_STARTED = 19;
inline constexpr SHELL_STATUS SHELL_ALREADY_STARTED = 20;
inline constexpr SHELL_STATUS SHELL_ABORTED = 21;

struct EFI_SHELL_PARAMETERS_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_SHELL_PARAMETERS_PROTOCOL_GUID;
  // Argv[0] is the command name, so the user's arguments start at index 1 and Argc is 1 when there
  // are none.
  CHAR16 **Argv;
  UINTN Argc;
  SHELL_FILE_HANDLE StdIn;
  SHELL_FILE_HANDLE StdOut;
  SHELL_FILE_HANDLE StdErr;
};
static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 40);

// There is no status, so failure shows only as a null result; test it before walking the path.
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_SHELL_GET_DEVICE_PATH_FROM_FILE_PATH)(
    const CHAR16 *Path);
// *BufferSize is the byte count to write on entry and the count written on return, so reload it
// before each call in a loop.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_WRITE_FILE)(SHELL_FILE_HANDLE FileHandle, UINTN *BufferSize,
                                                 VOID *Buffer);
typedef VOID(EFIAPI *EFI_SHELL_ENABLE_PAGE_BREAK)(VOID);
typedef VOID(EFIAPI *EFI_SHELL_DISABLE_PAGE_BREAK)(VOID);
// Lets a command note the current setting before changing it and put it back when it ends.
typedef BOOLEAN(EFIAPI *EFI_SHELL_GET_PAGE_BREAK)(VOID);
// The members this system does not call are laid out as the shell defines them
// and carry no parameter lists here.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_UNUSED_MEMBER)(VOID);

struct EFI_SHELL_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_SHELL_PROTOCOL_GUID;
  // The placeholder type takes one pointer slot, which keeps the members after it at their true
  // offsets. Before calling such a member, give it its real signature; a call through this type
  // would pass no arguments.
  EFI_SHELL_UNUSED_MEMBER Execute;
  EFI_SHELL_UNUSED_MEMBER GetEnv;
  EFI_SHELL_UNUSED_MEMBER SetEnv;
  EFI_SHELL_UNUSED_MEMBER GetAlias;
  EFI_SHELL_UNUSED_MEMBER SetAlias;
  EFI_SHELL_UNUSED_MEMBER GetHelpText;
  EFI_SHELL_UNUSED_MEMBER GetDevicePathFromMap;
  EFI_SHELL_UNUSED_MEMBER GetMapFromDevicePath;
  EFI_SHELL_GET_DEVICE_PATH_FROM_FILE_PATH GetDevicePathFromFilePath;
  EFI_SHELL_UNUSED_MEMBER GetFilePathFromDevicePath;
  EFI_SHELL_UNUSED_MEMBER SetMap;
  EFI_SHELL_UNUSED_MEMBER GetCurDir;
  EFI_SHELL_UNUSED_MEMBER SetCurDir;
  EFI_SHELL_UNUSED_MEMBER OpenFileList;
  EFI_SHELL_UNUSED_MEMBER FreeFileList;
  EFI_SHELL_UNUSED_MEMBER RemoveDupInFileList;
  EFI_SHELL_UNUSED_MEMBER BatchIsActive;
  EFI_SHELL_UNUSED_MEMBER IsRootShell;
  EFI_SHELL_ENABLE_PAGE_BREAK EnablePageBreak;
  EFI_SHELL_DISABLE_PAGE_BREAK DisablePageBreak;
  EFI_SHELL_GET_PAGE_BREAK GetPageBreak;
  EFI_SHELL_UNUSED_MEMBER GetDeviceName;
  EFI_SHELL_UNUSED_MEMBER GetFileInfo;
  EFI_SHELL_UNUSED_MEMBER SetFileInfo;
  EFI_SHELL_UNUSED_MEMBER OpenFileByName;
  EFI_SHELL_UNUSED_MEMBER CloseFile;
  EFI_SHELL_UNUSED_MEMBER CreateFile;
  EFI_SHELL_UNUSED_MEMBER ReadFile;
  EFI_SHELL_WRITE_FILE WriteFile;
  EFI_SHELL_UNUSED_MEMBER DeleteFile;
  EFI_SHELL_UNUSED_MEMBER DeleteFileByName;
  EFI_SHELL_UNUSED_MEMBER GetFilePosition;
  EFI_SHELL_UNUSED_MEMBER SetFilePosition;
  EFI_SHELL_UNUSED_MEMBER FlushFile;
  EFI_SHELL_UNUSED_MEMBER FindFiles;
  EFI_SHELL_UNUSED_MEMBER FindFilesInDir;
  EFI_SHELL_UNUSED_MEMBER GetFileSize;
  EFI_SHELL_UNUSED_MEMBER OpenRoot;
  EFI_SHELL_UNUSED_MEMBER OpenRootByHandle;
  // An event, not a function: the shell signals it when the user asks to stop, and a long-running
  // command can poll it with CheckEvent.
  EFI_EVENT ExecutionBreak;
  // The two 4-byte versions share one 8-byte slot, so RegisterGuidName lands in slot 41, not 42.
  UINT32 MajorVersion;
  UINT32 MinorVersion;
  EFI_SHELL_UNUSED_MEMBER RegisterGuidName;
  EFI_SHELL_UNUSED_MEMBER GetGuidName;
  EFI_SHELL_UNUSED_MEMBER GetGuidFromName;
  EFI_SHELL_UNUSED_MEMBER GetEnvEx;
};
static_assert(offsetof(EFI_SHELL_PROTOCOL, GetDevicePathFromFilePath) == 8 * 8);
static_assert(offsetof(EFI_SHELL_PROTOCOL, EnablePageBreak) == 18 * 8);
static_assert(offsetof(EFI_SHELL_PROTOCOL, WriteFile) == 28 * 8);
static_assert(offsetof(EFI_SHELL_PROTOCOL, ExecutionBreak) == 39 * 8);
static_assert(offsetof(EFI_SHELL_PROTOCOL, RegisterGuidName) == 41 * 8);
static_assert(sizeof(EFI_SHELL_PROTOCOL) == 45 * 8);

struct EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL;
typedef SHELL_STATUS(EFIAPI *SHELL_COMMAND_HANDLER)(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This,
                                                    EFI_SYSTEM_TABLE *SystemTable,
                                                    EFI_SHELL_PARAMETERS_PROTOCOL *ShellParameters,
                                                    EFI_SHELL_PROTOCOL *Shell);
// The command's help in Language (ASCII, may be null) as a pool string the
// shell frees, or null.
typedef CHAR16 *(EFIAPI *SHELL_COMMAND_GETHELP)(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This,
                                                const CHAR8 *Language);

struct EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL_GUID;
  const CHAR16 *CommandName;
  SHELL_COMMAND_HANDLER Handler;
  SHELL_COMMAND_GETHELP GetHelp;
};
static_assert(sizeof(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL) == 24);

struct EFI_UNICODE_COLLATION_PROTOCOL;
// Ignores case; the result is negative, zero or positive, as Str1 sorts before, equal to or after
// Str2.
typedef INTN(EFIAPI *EFI_UNICODE_COLLATION_STRICOLL)(EFI_UNICODE_COLLATION_PROTOCOL *This,
                                                     const CHAR16 *Str1, const CHAR16 *Str2);
// Pattern may hold *, ? and [ ] sets, and case is ignored.
typedef BOOLEAN(EFIAPI *EFI_UNICODE_COLLATION_METAIMATCH)(EFI_UNICODE_COLLATION_PROTOCOL *This,
                                                          const CHAR16 *String,
                                                          const CHAR16 *Pattern);
typedef VOID(EFIAPI *EFI_UNICODE_COLLATION_STRLWR)(EFI_UNICODE_COLLATION_PROTOCOL *This,
                                                   CHAR16 *Str);
typedef VOID(EFIAPI *EFI_UNICODE_COLLATION_STRUPR)(EFI_UNICODE_COLLATION_PROTOCOL *This,
                                                   CHAR16 *Str);
// String needs room for FatSize characters and a terminator, so 9 for an 8-byte name.
typedef VOID(EFIAPI *EFI_UNICODE_COLLATION_FATTOSTR)(EFI_UNICODE_COLLATION_PROTOCOL *This,
                                                     UINTN FatSize, const CHAR8 *Fat,
                                                     CHAR16 *String);
// TRUE does not mean success: it says that at least one character could not be converted and was
// replaced by an underscore.
typedef BOOLEAN(EFIAPI *EFI_UNICODE_COLLATION_STRTOFAT)(EFI_UNICODE_COLLATION_PROTOCOL *This,
                                                        const CHAR16 *String, UINTN FatSize,
                                                        CHAR8 *Fat);

struct EFI_UNICODE_COLLATION_PROTOCOL {
  // The GUID is that of the second collation protocol, though the struct name has no 2; the member
  // layout is the same for both.
  static constexpr const EFI_GUID &GUID = EFI_UNICODE_COLLATION_PROTOCOL2_GUID;
  EFI_UNICODE_COLLATION_STRICOLL StriColl;
  EFI_UNICODE_COLLATION_METAIMATCH MetaiMatch;
  EFI_UNICODE_COLLATION_STRLWR StrLwr;
  EFI_UNICODE_COLLATION_STRUPR StrUpr;
  EFI_UNICODE_COLLATION_FATTOSTR FatToStr;
  EFI_UNICODE_COLLATION_STRTOFAT StrToFat;
  // With this GUID, a semicolon-separated list of RFC 4646 codes such as "en-US;fr".
  CHAR8 *SupportedLanguages;
};
static_assert(sizeof(EFI_UNICODE_COLLATION_PROTOCOL) == 56);
