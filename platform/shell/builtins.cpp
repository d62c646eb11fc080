// The shell's built-in commands: help (with every command's manual rendered), map,
// exit, cls/clear, echo, and ls/dir, cd, cat/type over the mapped file systems.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/device_path_text.h"
#include "platform/shell/shell_state.h"
#include "platform/text_case.h"
#include "uefi/protocol/simple_file_system.h"

namespace platform::shell {

namespace {

using ARGUMENTS = std::vector<std::u16string>;

// --- The file systems -------------------------------------------------------------

// A file or directory opened on a mapping, closed with the object.
class OPEN_FILE {
 public:
  OPEN_FILE(Firmware &Fw, Shell &Sh, const std::u16string &Map, const std::u16string &Path) {
    EFI_HANDLE Handle = nullptr;
    for (const auto &[Name, Mapped] : Sh.Mappings()) {
      if (SameIgnoringCase(Name, Map)) {
        Handle = Mapped;
      }
    }
    auto *FileSystem = Fw.Protocol<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Handle);
    Status_ = FileSystem == nullptr ? EFI_NOT_FOUND : FileSystem->OpenVolume(FileSystem, &Root_);
    if (EFI_ERROR(Status_)) {
      Root_ = nullptr;
      return;
    }
    if (Path.empty() || Path == u"\\") {
      File_ = Root_;  // the root is the volume's own directory
      return;
    }
    std::u16string Name = Path;
    Status_ = Root_->Open(Root_, &File_, Name.data(), EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR(Status_)) {
      File_ = nullptr;
    }
  }
  ~OPEN_FILE() {
    if (File_ != nullptr && File_ != Root_) {
      (void)File_->Close(File_);
    }
    if (Root_ != nullptr) {
      (void)Root_->Close(Root_);
    }
  }
  OPEN_FILE(const OPEN_FILE &) = delete;
  OPEN_FILE &operator=(const OPEN_FILE &) = delete;

  EFI_STATUS Status() const { return Status_; }
  // The file's information; none when it cannot be read.
  std::optional<std::vector<UINT8>> Info() {
    UINTN Size = 0;
    EFI_GUID Id = EFI_FILE_INFO_ID;
    if (File_->GetInfo(File_, &Id, &Size, nullptr) != EFI_BUFFER_TOO_SMALL ||
        Size < sizeof(EFI_FILE_INFO)) {
      return std::nullopt;
    }
    std::vector<UINT8> Buffer(Size);
    if (EFI_ERROR(File_->GetInfo(File_, &Id, &Size, Buffer.data()))) {
      return std::nullopt;
    }
    return Buffer;
  }
  bool IsDirectory() {
    if (File_ == Root_) {
      return true;
    }
    std::optional<std::vector<UINT8>> I = Info();
    return I && (reinterpret_cast<const EFI_FILE_INFO *>(I->data())->Attribute &
                 EFI_FILE_DIRECTORY) != 0;
  }
  // A directory's next entry (an EFI_FILE_INFO); none at its end or on an error.
  std::optional<std::vector<UINT8>> NextEntry() {
    std::vector<UINT8> Buffer(512);
    UINTN Size = Buffer.size();
    EFI_STATUS Read = File_->Read(File_, &Size, Buffer.data());
    if (Read == EFI_BUFFER_TOO_SMALL) {
      Buffer.resize(Size);
      Read = File_->Read(File_, &Size, Buffer.data());
    }
    if (EFI_ERROR(Read) || Size < sizeof(EFI_FILE_INFO)) {
      return std::nullopt;
    }
    Buffer.resize(Size);
    return Buffer;
  }
  // All of a file's bytes; none on an error.
  std::optional<std::string> Contents() {
    std::string All;
    for (;;) {
      char Chunk[4096];
      UINTN Size = sizeof(Chunk);
      if (EFI_ERROR(File_->Read(File_, &Size, Chunk))) {
        return std::nullopt;
      }
      if (Size == 0) {
        return All;
      }
      All.append(Chunk, Size);
    }
  }

 private:
  EFI_STATUS Status_ = EFI_NOT_FOUND;
  EFI_FILE_PROTOCOL *Root_ = nullptr;
  EFI_FILE_PROTOCOL *File_ = nullptr;
};

// The words of a failure to open Path.
std::u16string CannotOpen(std::u16string_view Command, std::u16string_view Path,
                          EFI_STATUS Status) {
  std::u16string Why = Status == EFI_NOT_FOUND ? u"does not exist" : u"cannot be opened";
  return std::u16string(Command) + u": '" + std::u16string(Path) + u"' " + Why + u".\r\n";
}

// Whether a file's bytes are text: no NUL and valid UTF-8, or UTF-16 with its byte order mark.
bool IsText(const std::string &Bytes) {
  if (Bytes.size() >= 2 && static_cast<UINT8>(Bytes[0]) == 0xFF &&
      static_cast<UINT8>(Bytes[1]) == 0xFE) {
    return Bytes.size() % 2 == 0;
  }
  return Bytes.find('\0') == std::string::npos &&
         Utf16(Bytes).find(u'\uFFFD') == std::u16string::npos;
}

// Text as the console shows it: lines ending in CR LF, control characters but tabs as ".".
std::u16string ConsoleText(std::u16string Text) {
  std::u16string Out;
  for (size_t I = 0; I < Text.size(); ++I) {
    char16_t C = Text[I];
    if (C == u'\n' && (I == 0 || Text[I - 1] != u'\r')) {
      Out += u'\r';
    }
    Out += C < 0x20 && C != u'\t' && C != u'\n' && C != u'\r' ? u'.' : C;
  }
  if (!Out.empty() && Out.back() != u'\n') {
    Out += u"\r\n";
  }
  return Out;
}

// The bytes that are not text, as offset, hexadecimal and ASCII columns (the first 4 KiB).
std::u16string HexDump(const std::string &Bytes) {
  constexpr size_t Shown = 4096;
  static constexpr char Hex[] = "0123456789abcdef";
  std::string Out;
  for (size_t Line = 0; Line < Bytes.size() && Line < Shown; Line += 16) {
    char Offset[16];
    std::snprintf(Offset, sizeof(Offset), "%08zx: ", Line);
    std::string Ascii;
    Out += Offset;
    for (size_t I = Line; I < Line + 16; ++I) {
      if (I < Bytes.size()) {
        UINT8 B = static_cast<UINT8>(Bytes[I]);
        Out += {Hex[B >> 4], Hex[B & 15], ' '};
        Ascii += B >= 0x20 && B < 0x7F ? static_cast<char>(B) : '.';
      } else {
        Out += "   ";
      }
    }
    Out += " " + Ascii + "\r\n";
  }
  if (Bytes.size() > Shown) {
    Out += "... " + std::to_string(Bytes.size()) + " bytes in all\r\n";
  }
  return Utf16(Out);
}

// A file's bytes as a terminal may show them: text as it is, anything else as a dump.
std::u16string Printable(const std::string &Bytes) {
  if (!IsText(Bytes)) {
    return HexDump(Bytes);
  }
  if (Bytes.size() >= 2 && static_cast<UINT8>(Bytes[0]) == 0xFF) {
    std::u16string Text;
    for (size_t At = 2; At + 1 < Bytes.size(); At += 2) {
      Text.push_back(static_cast<char16_t>(static_cast<UINT8>(Bytes[At]) |
                                           (static_cast<UINT8>(Bytes[At + 1]) << 8)));
    }
    return ConsoleText(Text);
  }
  return ConsoleText(Utf16(Bytes));
}

// --- The commands -------------------------------------------------------------------

struct BUILTIN {
  const char16_t *Name;
  const char16_t *Alias;    // another name for it, or null
  const char16_t *Summary;  // for the list of commands
  const char16_t *Manual;   // in the markup help renders
  SHELL_STATUS (*Run)(Shell &Sh, Shell::State &S, const ARGUMENTS &A, ShellRun &R);
};

SHELL_STATUS Help(Shell &Sh, Shell::State &S, const ARGUMENTS &A, ShellRun &R);

SHELL_STATUS Map(Shell &Sh, Shell::State &S, const ARGUMENTS &, ShellRun &) {
  for (const auto &[Map, Handle] : Sh.Mappings()) {
    const auto *Path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        S.Fw.Protocol(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
    S.Write(Map + u" " + (Path != nullptr ? DevicePathToText(Path) : u"") + u"\r\n");
  }
  return SHELL_SUCCESS;
}

SHELL_STATUS Exit(Shell &, Shell::State &S, const ARGUMENTS &A, ShellRun &R) {
  UINT64 Code = 0;
  if (A.size() > 2 || (A.size() == 2 && A[1].empty())) {
    S.Write(u"usage: exit [code]\r\n");
    return SHELL_INVALID_PARAMETER;
  }
  if (A.size() == 2) {
    std::string Text = Utf8(A[1]);
    char *End = nullptr;
    Code = std::strtoull(Text.c_str(), &End, 0);
    if (*End != '\0' || Text[0] == '-') {
      S.Write(u"exit: '" + A[1] + u"' is not a number.\r\n");
      return SHELL_INVALID_PARAMETER;
    }
  }
  R.Exit = true;
  R.ExitCode = Code;
  return SHELL_SUCCESS;
}

SHELL_STATUS Clear(Shell &, Shell::State &S, const ARGUMENTS &, ShellRun &R) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = S.Fw.SystemTable()->ConOut;
  (void)Out->ClearScreen(Out);
  R.ClearedScreen = true;
  return SHELL_SUCCESS;
}

SHELL_STATUS Echo(Shell &, Shell::State &S, const ARGUMENTS &A, ShellRun &) {
  std::u16string Line;
  for (size_t I = 1; I < A.size(); ++I) {
    Line += (I > 1 ? u" " : u"") + A[I];
  }
  S.Write(Line + u"\r\n");
  return SHELL_SUCCESS;
}

SHELL_STATUS List(Shell &Sh, Shell::State &S, const ARGUMENTS &A, ShellRun &) {
  std::u16string Map, Path;
  std::u16string Asked = A.size() > 1 ? A[1] : u".";
  if (A.size() > 2 || !ResolvePath(S, Asked, &Map, &Path)) {
    S.Write(A.size() > 2 ? u"usage: ls [path]\r\n"
                         : u"ls: no current directory; give a path such as fs0:\\\r\n");
    return SHELL_INVALID_PARAMETER;
  }
  OPEN_FILE File(S.Fw, Sh, Map, Path);
  if (EFI_ERROR(File.Status())) {
    S.Write(CannotOpen(u"ls", Asked, File.Status()));
    return File.Status() == EFI_NOT_FOUND ? SHELL_NOT_FOUND : SHELL_DEVICE_ERROR;
  }
  S.Write(u"Directory of " + Map + (Path.empty() ? u"\\" : Path) + u"\r\n");
  if (!File.IsDirectory()) {
    if (std::optional<std::vector<UINT8>> Info = File.Info()) {
      const auto *I = reinterpret_cast<const EFI_FILE_INFO *>(Info->data());
      S.Write(Utf16(std::to_string(I->FileSize)) + u"  " + Path.substr(Path.rfind(u'\\') + 1) +
              u"\r\n");
    }
    return SHELL_SUCCESS;
  }
  while (std::optional<std::vector<UINT8>> Entry = File.NextEntry()) {
    const auto *I = reinterpret_cast<const EFI_FILE_INFO *>(Entry->data());
    std::u16string Name = TextAt(I->FileName);
    std::string Size =
        (I->Attribute & EFI_FILE_DIRECTORY) != 0 ? "<DIR>" : std::to_string(I->FileSize);
    S.Write(Utf16(std::string(std::max<size_t>(12, Size.size()) - Size.size(), ' ') + Size) +
            u"  " + Name + u"\r\n");
  }
  return SHELL_SUCCESS;
}

SHELL_STATUS ChangeDirectory(Shell &Sh, Shell::State &S, const ARGUMENTS &A, ShellRun &) {
  if (A.size() == 1) {
    S.Write((S.Cwd.empty() ? u"no current directory" : S.Cwd) + u"\r\n");
    return SHELL_SUCCESS;
  }
  std::u16string Map, Path;
  if (A.size() > 2 || !ResolvePath(S, A[1], &Map, &Path)) {
    S.Write(A.size() > 2 ? u"usage: cd [path]\r\n"
                         : u"cd: no current directory; give a path such as fs0:\\\r\n");
    return SHELL_INVALID_PARAMETER;
  }
  OPEN_FILE File(S.Fw, Sh, Map, Path);
  if (EFI_ERROR(File.Status())) {
    S.Write(CannotOpen(u"cd", A[1], File.Status()));
    return SHELL_NOT_FOUND;
  }
  if (!File.IsDirectory()) {
    S.Write(u"cd: '" + A[1] + u"' is not a directory.\r\n");
    return SHELL_INVALID_PARAMETER;
  }
  S.Cwd = Map + (Path.empty() ? u"\\" : Path);
  return SHELL_SUCCESS;
}

SHELL_STATUS Show(Shell &Sh, Shell::State &S, const ARGUMENTS &A, ShellRun &) {
  if (A.size() < 2) {
    S.Write(u"usage: " + A[0] + u" file...\r\n");
    return SHELL_INVALID_PARAMETER;
  }
  SHELL_STATUS Result = SHELL_SUCCESS;
  for (size_t I = 1; I < A.size(); ++I) {
    std::u16string Map, Path;
    if (!ResolvePath(S, A[I], &Map, &Path)) {
      S.Write(A[0] + u": no current directory; give a path such as fs0:\\" + A[I] + u"\r\n");
      Result = SHELL_INVALID_PARAMETER;
      continue;
    }
    OPEN_FILE File(S.Fw, Sh, Map, Path);
    if (EFI_ERROR(File.Status())) {
      S.Write(CannotOpen(A[0], A[I], File.Status()));
      Result = SHELL_NOT_FOUND;
      continue;
    }
    std::optional<std::string> Contents;
    if (File.IsDirectory() || !(Contents = File.Contents())) {
      S.Write(A[0] + u": '" + A[I] + u"' is a directory or cannot be read.\r\n");
      Result = SHELL_INVALID_PARAMETER;
      continue;
    }
    S.Write(Printable(*Contents));
  }
  return Result;
}

constexpr BUILTIN BUILTINS[] = {
    {u"help", nullptr, u"the commands, or one command's manual",
     u".TH help 0 \"Shows the commands and their manuals.\"\r\n.SH SYNOPSIS\r\nhelp "
     u"[command]\r\n.SH DESCRIPTION\r\nWithout a command, lists every command. With one, shows "
     u"its manual.\r\n",
     Help},
    {u"map", nullptr, u"the file systems (fs0:, fs1:, ...) and their device paths",
     u".TH map 0 \"Lists the mappings of the file systems.\"\r\n.SH SYNOPSIS\r\nmap\r\n.SH "
     u"DESCRIPTION\r\nOne line per file system: its name (fs0:, fs1:, ... in handle order) and "
     u"its device path.\r\n",
     Map},
    {u"ls", u"dir", u"what a directory holds",
     u".TH ls 0 \"Lists a directory.\"\r\n.SH SYNOPSIS\r\nls [path]\r\ndir [path]\r\n.SH "
     u"DESCRIPTION\r\nThe entries of the directory (the current one without a path): the size "
     u"of each file, <DIR> for a directory, and the name.\r\n.SH EXAMPLES\r\nls fs0:\\\r\n",
     List},
    {u"cd", nullptr, u"shows or changes the current directory",
     u".TH cd 0 \"Shows or changes the current directory.\"\r\n.SH SYNOPSIS\r\ncd "
     u"[path]\r\n.SH DESCRIPTION\r\nWithout a path, shows the current directory. A path "
     u"without a mapping (a.dtb, ..\\boot) is taken from the current directory, for cd, ls, "
     u"cat and commands such as setfdt alike.\r\n.SH EXAMPLES\r\ncd fs0:\\\r\ncd ..\r\n",
     ChangeDirectory},
    {u"cat", u"type", u"shows what files hold",
     u".TH cat 0 \"Shows the contents of files.\"\r\n.SH SYNOPSIS\r\ncat file...\r\ntype "
     u"file...\r\n.SH DESCRIPTION\r\nEach file's text; a file that is no text (a device tree, "
     u"say) as a dump of its bytes.\r\n",
     Show},
    {u"echo", nullptr, u"prints its arguments",
     u".TH echo 0 \"Prints its arguments.\"\r\n.SH SYNOPSIS\r\necho [text...]\r\n", Echo},
    {u"cls", u"clear", u"clears the screen",
     u".TH cls 0 \"Clears the screen.\"\r\n.SH SYNOPSIS\r\ncls\r\nclear\r\n", Clear},
    {u"exit", nullptr, u"leaves the shell, with a status",
     u".TH exit 0 \"Leaves the shell.\"\r\n.SH SYNOPSIS\r\nexit [code]\r\n.SH "
     u"DESCRIPTION\r\nThe shell ends; its program returns the code (0 without one; decimal, "
     u"or hexadecimal after 0x). Ctrl-D on an empty line leaves too.\r\n",
     Exit},
};

const BUILTIN *FindBuiltin(std::u16string_view Name) {
  for (const BUILTIN &B : BUILTINS) {
    if (SameIgnoringCase(B.Name, Name) || (B.Alias != nullptr && SameIgnoringCase(B.Alias, Name))) {
      return &B;
    }
  }
  return nullptr;
}

// What a manual's ".TH" line says the command does, for the list of commands.
std::u16string Summary(std::u16string_view Manual) {
  size_t Open = Manual.find(u'"');
  size_t Close = Open == std::u16string_view::npos ? Open : Manual.find(u'"', Open + 1);
  if (Manual.substr(0, 4) != u".TH " || Close == std::u16string_view::npos) {
    return u"";
  }
  return std::u16string(Manual.substr(Open + 1, Close - Open - 1));
}

SHELL_STATUS Help(Shell &, Shell::State &S, const ARGUMENTS &A, ShellRun &) {
  if (A.size() > 2) {
    S.Write(u"usage: help [command]\r\n");
    return SHELL_INVALID_PARAMETER;
  }
  if (A.size() == 1) {
    // Built-in and dynamic commands alike, each with what it does.
    std::vector<std::pair<std::u16string, std::u16string>> Lines;
    for (const BUILTIN &B : BUILTINS) {
      Lines.emplace_back(B.Alias != nullptr ? std::u16string(B.Name) + u", " + B.Alias : B.Name,
                         B.Summary);
    }
    for (EFI_HANDLE Handle : S.Fw.HandlesWith(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL_GUID)) {
      auto *Command = S.Fw.Protocol<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL>(Handle);
      CHAR16 *Manual = Command->GetHelp(Command, "en-US");
      Lines.emplace_back(TextAt(Command->CommandName),
                         Manual != nullptr ? Summary(TextAt(Manual)) : u"");
      if (Manual != nullptr) {
        (void)S.Fw.Memory().FreePool(Manual);
      }
    }
    S.Write(u"Commands (help <command> shows its manual):\r\n");
    for (const auto &[Name, What] : Lines) {
      S.Write(u"  " + Name + std::u16string(Name.size() < 12 ? 12 - Name.size() : 1, u' ') + What +
              u"\r\n");
    }
    return SHELL_SUCCESS;
  }
  if (const BUILTIN *B = FindBuiltin(A[1])) {
    S.Write(RenderManual(B->Manual));
    return SHELL_SUCCESS;
  }
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *Command = DynamicCommand(S.Fw, A[1]);
  CHAR16 *Manual = Command != nullptr ? Command->GetHelp(Command, "en-US") : nullptr;
  if (Manual == nullptr) {
    S.Write(u"No help for " + A[1] + u".\r\n");
    return SHELL_NOT_FOUND;
  }
  S.Write(RenderManual(TextAt(Manual)));
  (void)S.Fw.Memory().FreePool(Manual);
  return SHELL_SUCCESS;
}

}  // namespace

EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *DynamicCommand(Firmware &Fw, std::u16string_view Name) {
  for (EFI_HANDLE Handle : Fw.HandlesWith(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL_GUID)) {
    auto *Candidate = Fw.Protocol<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL>(Handle);
    if (Candidate != nullptr && SameIgnoringCase(TextAt(Candidate->CommandName), Name)) {
      return Candidate;
    }
  }
  return nullptr;
}

bool RunBuiltin(Shell &Sh, Shell::State &S, const std::vector<std::u16string> &Arguments,
                ShellRun &Result) {
  const BUILTIN *B = FindBuiltin(Arguments[0]);
  if (B == nullptr) {
    return false;
  }
  Result.Status = B->Run(Sh, S, Arguments, Result);
  return true;
}

std::u16string RenderManual(std::u16string_view Manual) {
  std::u16string Out;
  bool InSection = false;
  while (!Manual.empty()) {
    size_t End = Manual.find(u'\n');
    std::u16string_view Line = Manual.substr(0, End);
    Manual.remove_prefix(End == std::u16string_view::npos ? Manual.size() : End + 1);
    if (!Line.empty() && Line.back() == u'\r') {
      Line.remove_suffix(1);
    }
    if (Line.substr(0, 4) == u".TH ") {
      // ".TH name section "summary"": the name and what it does, as the first line.
      std::u16string_view Rest = Line.substr(4);
      std::u16string Name(Rest.substr(0, Rest.find(u' ')));
      std::u16string What = Summary(Line);
      Out += Name + (What.empty() ? u"" : u" - " + What) + u"\r\n";
    } else if (Line.substr(0, 4) == u".SH ") {
      Out += u"\r\n" + std::u16string(Line.substr(4)) + u"\r\n";
      InSection = true;
    } else if (!Line.empty() && Line[0] == u'.') {
      continue;  // other markup shows nothing
    } else {
      Out += (InSection && !Line.empty() ? u"  " : u"") + std::u16string(Line) + u"\r\n";
    }
  }
  return Out;
}

bool ResolvePath(const Shell::State &S, std::u16string_view Path, std::u16string *Map,
                 std::u16string *OnMap) {
  std::u16string Full;
  size_t Colon = Path.find(u':');
  if (Colon != std::u16string_view::npos) {
    *Map = std::u16string(Path.substr(0, Colon + 1));
    Full = std::u16string(Path.substr(Colon + 1));
    if (Full.empty() || Full[0] != u'\\') {
      Full = u"\\" + Full;
    }
  } else {
    size_t CwdColon = S.Cwd.find(u':');
    if (CwdColon == std::u16string::npos) {
      return false;
    }
    *Map = S.Cwd.substr(0, CwdColon + 1);
    Full = !Path.empty() && Path[0] == u'\\'
               ? std::u16string(Path)
               : S.Cwd.substr(CwdColon + 1) + u"\\" + std::u16string(Path);
  }
  // The path's parts without "." and "..", joined by single backslashes.
  std::vector<std::u16string> Parts;
  size_t At = 0;
  while (At <= Full.size()) {
    size_t Next = Full.find(u'\\', At);
    std::u16string Part = Full.substr(At, Next == std::u16string::npos ? Next : Next - At);
    if (Part == u"..") {
      if (!Parts.empty()) {
        Parts.pop_back();
      }
    } else if (!Part.empty() && Part != u".") {
      Parts.push_back(Part);
    }
    if (Next == std::u16string::npos) {
      break;
    }
    At = Next + 1;
  }
  OnMap->clear();
  for (const std::u16string &Part : Parts) {
    *OnMap += u"\\" + Part;
  }
  if (OnMap->empty()) {
    *OnMap = u"\\";
  }
  return true;
}

}  // namespace platform::shell
