// Fuzz target for the shell prompt of ./run shell: a terminal's bytes (cut anywhere)
// decoded into keys for the line editor (moves, deletes, history, Ctrl-C), each line
// entered split into arguments with the shell's quoting ("..." and ^) and run by the
// platform shell, whose built-ins (echo, map, ls, cd, cat, help, cls, exit) see a disk
// with a FAT file system. The editor's cursor stays inside its line and the history
// holds no empty line and no line twice in a row; a line that splits reads back the
// same when its arguments are quoted again; echo prints exactly what was split;
// nothing is left allocated.
#include <fuzzer/FuzzedDataProvider.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/disk.h"
#include "platform/firmware.h"
#include "platform/line_editor.h"
#include "platform/names.h"
#include "platform/shell.h"
#include "platform/terminal.h"
#include "support/disk_image.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

struct WORLD {
  platform::Firmware Fw;
  std::unique_ptr<platform::Disk> Disk;
  std::unique_ptr<platform::Shell> Shell;

  WORLD() {
    std::filesystem::path Image = std::filesystem::temp_directory_path() / "shell-line-fuzz.img";
    interop::DiskImageOptions Options;
    Options.FileName = "FDT.DTB";
    Options.FileContent = "tree";
    Disk =
        std::make_unique<platform::Disk>(Fw, interop::MakeDiskImage(Image, 4 << 20, Options).Path);
    std::filesystem::remove(Image);
    Fw.ConnectAll();
    Shell = std::make_unique<platform::Shell>(Fw);
  }
};

WORLD &World() {
  static WORLD *W = new WORLD();
  return *W;
}

// An argument as the shell's quoting writes it: in quotes, with ^ before a quote or a ^.
std::u16string Quoted(const std::u16string &Argument) {
  std::u16string Text = u"\"";
  for (char16_t C : Argument) {
    if (C == u'"' || C == u'^') {
      Text += u'^';
    }
    Text += C;
  }
  return Text + u"\"";
}

void Entered(WORLD &W, const std::u16string &Line) {
  std::optional<std::vector<std::u16string>> Arguments = platform::Shell::SplitArguments(Line);
  if (Arguments) {
    std::u16string Again;
    for (const std::u16string &Argument : *Arguments) {
      Again += (Again.empty() ? u"" : u" ") + Quoted(Argument);
    }
    CHECK(platform::Shell::SplitArguments(Again) == Arguments);
  }
  size_t Live = W.Fw.Memory().LiveAllocations().size();
  platform::ShellRun Run = W.Shell->Run(Line);
  CHECK(W.Fw.Memory().LiveAllocations().size() == Live);
  if (Arguments && !Arguments->empty() && (*Arguments)[0] == u"echo") {
    std::u16string Expected;
    for (size_t Index = 1; Index < Arguments->size(); Index++) {
      Expected += (Index > 1 ? u" " : u"") + (*Arguments)[Index];
    }
    CHECK(Run.Found && Run.Output == platform::Utf8(Expected + u"\r\n"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  WORLD &W = World();
  FuzzedDataProvider Input(Data, Size);
  platform::LineEditor Editor;
  std::string Held;
  int Lines = 0;
  while (Input.remaining_bytes() > 0 && Lines < 16) {
    Held += Input.ConsumeRandomLengthString(24);
    bool Ended = Input.remaining_bytes() == 0;
    for (;;) {
      EFI_INPUT_KEY Key;
      size_t Taken = platform::DecodeTerminalKey(Held, Ended, &Key);
      CHECK(Taken <= Held.size());
      if (Taken == 0) {
        break;
      }
      Held.erase(0, Taken);
      if (Key.ScanCode == SCAN_NULL && Key.UnicodeChar == 0) {
        continue;  // a sequence that is no key
      }
      platform::LineEditor::OUTCOME Outcome = Editor.Key(Key);
      CHECK(Editor.Cursor() <= Editor.Text().size());
      CHECK(!Editor.Redraw("Shell> ").empty());
      if (Outcome == platform::LineEditor::OUTCOME::Line) {
        std::u16string Line = Editor.TakeLine();
        CHECK(Editor.Text().empty() && Editor.Cursor() == 0);
        Entered(W, Line);
        Lines++;
      }
    }
  }
  const std::vector<std::u16string> &History = Editor.History();
  for (size_t Index = 0; Index < History.size(); Index++) {
    CHECK(!History[Index].empty());
    CHECK(Index == 0 || History[Index] != History[Index - 1]);
  }
  W.Fw.Console().Out().Clear();
  return 0;
}
