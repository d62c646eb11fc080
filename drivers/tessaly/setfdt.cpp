// The setfdt command.
#include "drivers/tessaly/setfdt.h"

#include "drivers/tessaly/fdt_install.h"
#include "drivers/tessaly/setfdt_strings.h"
#include "drivers/tessaly/shell_support.h"
#include "drivers/tessaly/text_to_device_path.h"
#include "support/hii.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"
#include "uefi/protocol/device_path_text.h"
#include "uefi/protocol/fdt_installer.h"
#include "uefi/protocol/simple_file_system.h"

// The print helpers and the help callback look their strings up through this handle, so it must be
// set before the command can run.
EFI_HII_HANDLE gSetfdtHiiHandle;

// Non-volatile keeps the path across resets, and UEFI allows runtime access only together with
// boot-service access. The same set is passed for writing and deleting, because SetVariable
// rejects an existing variable whose attributes differ.
static constexpr UINT32 FdtVariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// As a plain flag "-i" takes no value, so in "setfdt -i path" the path stays a positional
// argument.
static constexpr OPTION_SPEC SetfdtOptions[] = {{u"-i", OPTION_FLAG}, {nullptr, OPTION_END}};

// Statuses without a case of their own end as SHELL_ABORTED. An unknown flag is one of them: the
// parser reports it as EFI_VOLUME_CORRUPTED.
SHELL_STATUS MapStatusToShellStatus(EFI_STATUS Status) {
  switch (Status) {
    case EFI_SUCCESS:
      return SHELL_SUCCESS;
    case EFI_INVALID_PARAMETER:
      return SHELL_INVALID_PARAMETER;
    case EFI_UNSUPPORTED:
      return SHELL_UNSUPPORTED;
    case EFI_DEVICE_ERROR:
      return SHELL_DEVICE_ERROR;
    case EFI_WRITE_PROTECTED:
    case EFI_SECURITY_VIOLATION:
      return SHELL_ACCESS_DENIED;
    case EFI_OUT_OF_RESOURCES:
      return SHELL_OUT_OF_RESOURCES;
    case EFI_NOT_FOUND:
      return SHELL_NOT_FOUND;
    default:
      return SHELL_ABORTED;
  }
}

static VOID Print(EFI_STRING_ID Id) {
  (VOID) PrintHiiMessage(-1, -1, nullptr, Id, gSetfdtHiiHandle);
}

// For strings with exactly one "%s"; nothing checks the argument against the message text.
static VOID PrintText(EFI_STRING_ID Id, const CHAR16 *Text) {
  (VOID) PrintHiiMessage(-1, -1, nullptr, Id, gSetfdtHiiHandle, Text);
}

static VOID PrintStatus(EFI_STATUS Status) {
  (VOID) PrintHiiMessage(-1, -1, nullptr, STR_SETFDT_ERROR, gSetfdtHiiHandle, Status);
}

// The paths from the highest priority to the lowest.
static VOID ListTreePaths() {
  Print(STR_SETFDT_PATHS);
  if (FdtVariableAndCommandEnabled) {
    CHAR16 *Text = nullptr;
    EFI_STATUS Status = FdtVariableRead(&Text);
    if (Status == EFI_OUT_OF_RESOURCES) {
      return;
    }
    if (!EFI_ERROR(Status)) {
      PrintText(STR_SETFDT_PATH, Text);
      PoolFree(Text);
    }
  }
  const CHAR16 *Defaults = FdtDefaultPaths();
  if (Defaults == nullptr) {
    return;
  }
  CHAR16 *List = static_cast<CHAR16 *>(PoolAllocateCopy(Ucs2Size(Defaults), Defaults));
  if (List == nullptr) {
    return;
  }
  for (CHAR16 *Entry = List; *Entry != 0;) {
    CHAR16 *End = Entry;
    while (*End != 0 && *End != u';') {
      End++;
    }
    BOOLEAN Last = *End == 0;
    *End = 0;
    PrintText(STR_SETFDT_PATH, Entry);
    if (Last) {
      break;
    }
    Entry = End + 1;
  }
  PoolFree(List);
}

// Whether the file a shell file path names is on its file system. A path that
// names no file system, or one that cannot be asked, counts as there: only a
// file system that answers "not found" says it is missing.
static BOOLEAN ShellFileMissing(EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = FilePath;
  EFI_HANDLE Device = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(
          gBS->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Remaining, &Device)) ||
      NodeType(Remaining) != MEDIA_DEVICE_PATH || NodeSubType(Remaining) != MEDIA_FILEPATH_DP ||
      NodeLength(Remaining) < sizeof(EFI_DEVICE_PATH_PROTOCOL) ||
      EFI_ERROR(gBS->HandleProtocol(Device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                    reinterpret_cast<VOID **>(&FileSystem))) ||
      EFI_ERROR(FileSystem->OpenVolume(FileSystem, &Root))) {
    return FALSE;
  }
  // The node's text may not be aligned for CHAR16: a copy is.
  UINTN Size = NodeLength(Remaining) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  auto *Name = static_cast<CHAR16 *>(PoolAllocateZero(Size + sizeof(CHAR16)));
  BOOLEAN Missing = FALSE;
  if (Name != nullptr) {
    MemMove(Name, reinterpret_cast<const UINT8 *>(Remaining) + sizeof(EFI_DEVICE_PATH_PROTOCOL),
            Size);
    EFI_FILE_PROTOCOL *File = nullptr;
    EFI_STATUS Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
    Missing = Status == EFI_NOT_FOUND;
    if (!EFI_ERROR(Status)) {
      (VOID) File->Close(File);
    }
    PoolFree(Name);
  }
  (VOID) Root->Close(Root);
  return Missing;
}

// The text to store for Value: a shell file path in its full device-path
// text (*Missing set when its file system says the file is not there), or a
// device-path text as typed.
static EFI_STATUS TextToStore(const CHAR16 *Value, CHAR16 **Converted, BOOLEAN *Missing) {
  EFI_DEVICE_PATH_PROTOCOL *FilePath = gShell->GetDevicePathFromFilePath(Value);
  if (FilePath != nullptr) {
    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
    EFI_STATUS Status = gBS->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr,
                                            reinterpret_cast<VOID **>(&ToText));
    if (!EFI_ERROR(Status)) {
      *Converted = ToText->ConvertDevicePathToText(FilePath, FALSE, FALSE);
      Status = *Converted == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    }
    *Missing = !EFI_ERROR(Status) && ShellFileMissing(FilePath);
    PoolFree(FilePath);
    return Status;
  }
  // Only tested: the text is stored exactly as typed.
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_STATUS Status = TextToDevicePath(Value, &Path);
  if (!EFI_ERROR(Status)) {
    PoolFree(Path);
  }
  return Status;
}

static SHELL_STATUS UpdateFdtVariable(const CHAR16 *Value) {
  Print(STR_SETFDT_UPDATING);
  CHAR16 *Converted = nullptr;
  const CHAR16 *Stored = Value;
  BOOLEAN Missing = FALSE;
  EFI_STATUS Status;
  if (*Value == 0) {
    Status = gRT->SetVariable(const_cast<CHAR16 *>(u"Fdt"), &FDT_PATH_VARIABLE_GUID,
                              FdtVariableAttributes, 0, nullptr);
  } else {
    Status = TextToStore(Value, &Converted, &Missing);
    if (Converted != nullptr) {
      Stored = Converted;
    }
    if (!EFI_ERROR(Status)) {
      Status =
          gRT->SetVariable(const_cast<CHAR16 *>(u"Fdt"), &FDT_PATH_VARIABLE_GUID,
                           FdtVariableAttributes, Ucs2Size(Stored), const_cast<CHAR16 *>(Stored));
    }
  }
  if (!EFI_ERROR(Status)) {
    if (*Value == 0) {
      Print(STR_SETFDT_DELETED);
    } else {
      PrintText(STR_SETFDT_UPDATED, Stored);
      // Stored all the same: the file may be put there before the next installation.
      if (Missing) {
        PrintText(STR_SETFDT_NO_FILE, Value);
      }
    }
  } else if (Status == EFI_INVALID_PARAMETER) {
    PrintText(STR_SETFDT_INVALID_PATH, Value);
  } else {
    PrintStatus(Status);
  }
  PoolFree(Converted);
  return MapStatusToShellStatus(Status);
}

static SHELL_STATUS RunInstallation() {
  Print(STR_SETFDT_INSTALLING);
  CHAR16 *Installed = nullptr;
  EFI_STATUS Status = InstallTreeFromKnownPaths(&Installed);
  if (!EFI_ERROR(Status)) {
    PrintText(STR_SETFDT_INSTALLED, Installed);
    PoolFree(Installed);
  } else {
    if (Status == EFI_INVALID_PARAMETER) {
      Print(STR_SETFDT_INVALID_DEVICE_PATH);
    } else if (Status == EFI_END_OF_FILE) {
      Print(STR_SETFDT_EMPTY_FILE);
    } else {
      PrintStatus(Status);
    }
    ListTreePaths();
  }
  return MapStatusToShellStatus(Status);
}

static SHELL_STATUS EFIAPI SetfdtCommandHandler(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This,
                                                EFI_SYSTEM_TABLE *SystemTable,
                                                EFI_SHELL_PARAMETERS_PROTOCOL *ShellParameters,
                                                EFI_SHELL_PROTOCOL *Shell) {
  EFI_HANDLE Handle = gImageHandle;
  if (EFI_ERROR(gBS->InstallMultipleProtocolInterfaces(&Handle, &EFI_SHELL_PROTOCOL_GUID, Shell,
                                                       &EFI_SHELL_PARAMETERS_PROTOCOL_GUID,
                                                       ShellParameters, nullptr))) {
    return SHELL_ABORTED;
  }
  SHELL_STATUS Result = SHELL_ABORTED;
  LIST_LINK *Line = nullptr;
  CHAR16 *Problem = nullptr;
  if (!EFI_ERROR(InitShellAccess())) {
    EFI_STATUS Status = ParseCommandLine(SetfdtOptions, &Line, &Problem, TRUE, FALSE);
    if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr) {
      // A flag the command does not take is a usage error, said as one.
      PrintText(STR_SETFDT_UNKNOWN_FLAG, Problem);
      Result = SHELL_INVALID_PARAMETER;
    } else if (EFI_ERROR(Status)) {
      PrintStatus(Status);
      Result = MapStatusToShellStatus(Status);
    } else {
      BOOLEAN Install = HasFlag(Line, u"-i");
      UINTN Positionals = CountPositionals(Line);
      Result = SHELL_SUCCESS;
      if (Positionals == 1) {
        if (!Install) {
          ListTreePaths();
        }
      } else if (Positionals == 2) {
        Result = UpdateFdtVariable(GetPositionalValue(Line, 1));
      } else {
        PrintStatus(EFI_INVALID_PARAMETER);
        Result = SHELL_INVALID_PARAMETER;
        Install = FALSE;
      }
      if (Install && Result == SHELL_SUCCESS) {
        Result = RunInstallation();
      }
    }
  }
  (VOID) gBS->UninstallMultipleProtocolInterfaces(gImageHandle, &EFI_SHELL_PROTOCOL_GUID, Shell,
                                                  &EFI_SHELL_PARAMETERS_PROTOCOL_GUID,
                                                  ShellParameters, nullptr);
  FreeParsedLine(Line);
  if (Problem != nullptr) {
    PoolFree(Problem);
  }
  return Result;
}

static CHAR16 *EFIAPI SetfdtCommandGetHelp(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This,
                                           const CHAR8 *Language) {
  return HiiStringGet(gSetfdtHiiHandle, STR_SETFDT_HELP, Language);
}

EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL gSetfdtCommand = {u"setfdt", SetfdtCommandHandler,
                                                     SetfdtCommandGetHelp};
