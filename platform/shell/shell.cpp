// The shell protocol, the invocation of commands and the built-in commands.
#include "platform/shell.h"

#include "platform/shell/shell_state.h"

#include <cstring>

#include "platform/device_path_text.h"
#include "platform/guarded.h"
#include "platform/names.h"
#include "platform/shell/unicode_collation.h"
#include "platform/storage/nodes.h"
#include "platform/text_case.h"
#include "uefi/protocol/simple_file_system.h"
#include "uefi/protocol/simple_text.h"

namespace platform {

namespace {

// Standard input, output and error of an invocation: handles only the shell's
// own members know.
UINT8 gStdIn, gStdOut, gStdErr;

// The shell that the protocol functions act on, since they receive no This pointer. An installing
// constructor sets it, Run swaps it around a handler, and the destructor clears it if it is still
// its own.
Shell::State *gLive = nullptr;

EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetDevicePathFromFilePath(const CHAR16 *Path) {
  const void *ReturnAddress = __builtin_return_address(0);
  EFI_DEVICE_PATH_PROTOCOL *Result = nullptr;
  (void)Guarded("EFI_SHELL_PROTOCOL.GetDevicePathFromFilePath", [&]() -> EFI_STATUS {
    Shell::State *S = gLive;
    if (S == nullptr || Path == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::u16string Map, File;
    if (!shell::ResolvePath(*S, shell::TextAt(Path), &Map, &File)) {
      return EFI_NOT_FOUND;
    }
    EFI_HANDLE Handle = nullptr;
    for (const auto &[Name, Mapped] : Shell(S->Fw, false).Mappings()) {
      if (SameIgnoringCase(Name, Map)) {
        Handle = Mapped;
      }
    }
    const auto *Base = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        S->Fw.Protocol(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
    if (Handle == nullptr || Base == nullptr) {
      return EFI_NOT_FOUND;
    }
    nodes::PATH Full = nodes::WithoutEnd(Base);
    nodes::AppendFilePath(Full, File);
    nodes::AppendEnd(Full);
    EFI_HANDLE Owner = S->Fw.ImageContaining(ReturnAddress);
    void *Buffer = nullptr;
    EFI_STATUS Status = S->Fw.Memory().AllocatePool(
        EfiBootServicesData, Full.size(), &Buffer, Owner != nullptr ? Owner : S->Fw.CurrentImage());
    if (EFI_ERROR(Status)) {
      return Status;
    }
    std::memcpy(Buffer, Full.data(), Full.size());
    Result = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
    return EFI_SUCCESS;
  });
  return Result;
}

EFI_STATUS EFIAPI WriteFile(SHELL_FILE_HANDLE FileHandle, UINTN *BufferSize, VOID *Buffer) {
  return Guarded("EFI_SHELL_PROTOCOL.WriteFile", [&]() -> EFI_STATUS {
    Shell::State *S = gLive;
    if (S == nullptr || BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) {
      return EFI_INVALID_PARAMETER;
    }
    // The standard handles are known by address alone; nothing is read from the bytes behind them.
    if (FileHandle != &gStdOut && FileHandle != &gStdErr) {
      return EFI_UNSUPPORTED;  // no files are opened through this shell
    }
    // The size is in bytes and an odd last one is dropped: 5 bytes give two characters.
    std::u16string Text(*BufferSize / 2, u'\0');
    std::memcpy(Text.data(), Buffer, Text.size() * 2);
    S->Write(Text);
    return EFI_SUCCESS;
  });
}

VOID EFIAPI EnablePageBreak() {
  ServiceCall Call("EFI_SHELL_PROTOCOL.EnablePageBreak");
  if (gLive != nullptr) {
    gLive->PageBreak = true;
  }
}

VOID EFIAPI DisablePageBreak() {
  ServiceCall Call("EFI_SHELL_PROTOCOL.DisablePageBreak");
  if (gLive != nullptr) {
    gLive->PageBreak = false;
  }
}

BOOLEAN EFIAPI GetPageBreak() {
  ServiceCall Call("EFI_SHELL_PROTOCOL.GetPageBreak");
  return gLive != nullptr && gLive->PageBreak;
}

EFI_STATUS EFIAPI Unused() {
  ServiceCall Call("EFI_SHELL_PROTOCOL");
  return EFI_UNSUPPORTED;
}

}  // namespace

Shell::Shell(Firmware &Fw, bool InstallCollation) : S_(std::make_unique<State>(Fw)) {
  if (!InstallCollation) {
    return;  // a view of the mappings only
  }
  EFI_SHELL_PROTOCOL &P = S_->Protocol;
  EFI_SHELL_UNUSED_MEMBER *Members = reinterpret_cast<EFI_SHELL_UNUSED_MEMBER *>(&P);
  // Fills every pointer-sized slot first, so that members without an implementation return
  // EFI_UNSUPPORTED. The assignments below must follow, because the loop also overwrites the data
  // members ExecutionBreak, MajorVersion and MinorVersion.
  for (size_t Index = 0; Index < sizeof(P) / sizeof(void *); Index++) {
    Members[Index] = Unused;
  }
  P.GetDevicePathFromFilePath = GetDevicePathFromFilePath;
  P.EnablePageBreak = EnablePageBreak;
  P.DisablePageBreak = DisablePageBreak;
  P.GetPageBreak = GetPageBreak;
  P.WriteFile = WriteFile;
  P.ExecutionBreak = nullptr;
  P.MajorVersion = 2;
  P.MinorVersion = 2;
  S_->Collation = shell::MakeCollation();
  (void)Fw.InstallProtocol(&S_->CollationHandle, &S_->Collation);
  gLive = S_.get();
}

Shell::~Shell() {
  // Another shell may have become the live one since, and it must stay so.
  if (gLive == S_.get()) {
    gLive = nullptr;
  }
  // The firmware comparison comes before IsHandle because S_->Fw may only be used while that
  // firmware is the current one.
  if (S_->CollationHandle != nullptr && Firmware::Current() == &S_->Fw &&
      S_->Fw.IsHandle(S_->CollationHandle)) {
    (void)S_->Fw.UninstallProtocol(S_->CollationHandle, EFI_UNICODE_COLLATION_PROTOCOL2_GUID,
                                   &S_->Collation);
  }
}

std::vector<std::pair<std::u16string, EFI_HANDLE>> Shell::Mappings() const {
  std::vector<std::pair<std::u16string, EFI_HANDLE>> Out;
  for (EFI_HANDLE Handle : S_->Fw.HandlesWith(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)) {
    // The number is the count of mappings so far, giving fs0:, fs1: and so on in handle order, so
    // a name can move to another volume when volumes come or go.
    Out.emplace_back(Utf16("fs" + std::to_string(Out.size()) + ":"), Handle);
  }
  return Out;
}

bool Shell::PageBreak() const {
  return S_->PageBreak;
}

EFI_SHELL_PROTOCOL *Shell::Protocol() {
  return &S_->Protocol;
}

EFI_SHELL_PARAMETERS_PROTOCOL *Shell::Parameters() {
  return S_->Running;
}

ShellRun Shell::Run(std::u16string_view Line) {
  ShellRun Result;
  S_->Output.clear();
  std::optional<std::vector<std::u16string>> Arguments = SplitArguments(Line);
  if (!Arguments) {
    S_->Write(u"A quoted argument is not closed.\r\n");
    Result.Found = true;
    Result.Status = SHELL_INVALID_PARAMETER;
    Result.Output = S_->Output;
    return Result;
  }
  if (Arguments->empty()) {
    Result.Found = true;
    return Result;
  }
  const std::u16string &Name = (*Arguments)[0];
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *Command = nullptr;
  if (shell::RunBuiltin(*this, *S_, *Arguments, Result)) {
    Result.Found = true;
  } else if ((Command = shell::DynamicCommand(S_->Fw, Name)) != nullptr) {
    Result.Found = true;
    std::vector<CHAR16 *> Argv;
    for (std::u16string &Argument : *Arguments) {
      Argv.push_back(Argument.data());
    }
    Argv.push_back(nullptr);
    EFI_SHELL_PARAMETERS_PROTOCOL Parameters{Argv.data(), Arguments->size(), &gStdIn, &gStdOut,
                                             &gStdErr};
    S_->Running = &Parameters;
    State *Previous = gLive;
    gLive = S_.get();
    Result.Status = Command->Handler(Command, S_->Fw.SystemTable(), &Parameters, &S_->Protocol);
    gLive = Previous;
    S_->Running = nullptr;
    Result.PageBreak = S_->PageBreak;
    S_->PageBreak = false;
  } else {
    S_->Write(u"'" + Name + u"' is not recognized as an internal or external command.\r\n");
    Result.Status = SHELL_NOT_FOUND;
  }
  Result.Output = S_->Output;
  return Result;
}

}  // namespace platform
