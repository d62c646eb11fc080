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

EFI_HII_HANDLE gSetfdtHiiHandle;

static constexpr UINT32 FdtVariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

static constexpr OPTION_SPEC SetfdtOptions[] = {{u"-i", OPTION_FLAG}, {nullptr, OPTION_END}};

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

// The text to store for Value: a shell file path in its full device-path
// text, or a device-path text as typed.
static EFI_STATUS TextToStore(const CHAR16 *Value, CHAR16 **Converted) {
  EFI_DEVICE_PATH_PROTOCOL *FilePath = gShell->GetDevicePathFromFilePath(Value);
  if (FilePath != nullptr) {
    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
    EFI_STATUS Status = gBS->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr,
                                            reinterpret_cast<VOID **>(&ToText));
    if (!EFI_ERROR(Status)) {
      *Converted = ToText->ConvertDevicePathToText(FilePath, FALSE, FALSE);
      Status = *Converted == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    }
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
  EFI_STATUS Status;
  if (*Value == 0) {
    Status = gRT->SetVariable(const_cast<CHAR16 *>(u"Fdt"), &FDT_PATH_VARIABLE_GUID,
                              FdtVariableAttributes, 0, nullptr);
  } else {
    Status = TextToStore(Value, &Converted);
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
  if (!EFI_ERROR(InitShellAccess())) {
    EFI_STATUS Status = ParseCommandLine(SetfdtOptions, &Line, nullptr, TRUE, FALSE);
    if (EFI_ERROR(Status)) {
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
  return Result;
}

static CHAR16 *EFIAPI SetfdtCommandGetHelp(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This,
                                           const CHAR8 *Language) {
  return HiiStringGet(gSetfdtHiiHandle, STR_SETFDT_HELP, Language);
}

EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL gSetfdtCommand = {u"setfdt", SetfdtCommandHandler,
                                                     SetfdtCommandGetHelp};
