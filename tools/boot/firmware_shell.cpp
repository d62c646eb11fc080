// ./run shell: the demo firmware with the configuration database and the
// device-tree installer started, and the platform shell at a prompt on the
// terminal, with line editing and a history: help lists the commands, map the
// file systems, ls, cd and cat look at them, setfdt and every other dynamic
// command run with their output on the terminal. "exit [code]", Ctrl-D on an
// empty line or the end of the input leaves.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_path_text.h"
#include "platform/firmware.h"
#include "platform/line_editor.h"
#include "platform/terminal.h"
#include "support/peer_stop.h"
#include "tools/boot/boot_arguments.h"
#include "tools/boot/tessaly_demo.h"
#include "tools/configdb/install.h"

int main(int argc, char **argv) {
  // Interrupted, the demo ends its tgtd and in.tftpd and removes their files.
  interop::StopPeersOnSignals();
  std::string Why;
  std::optional<boot::SHELL_ARGUMENTS> Arguments =
      boot::ParseShellArguments(std::vector<std::string>(argv + 1, argv + argc), &Why);
  if (!Arguments) {
    std::fprintf(stderr, "firmware-shell: %s\n", Why.c_str());
    return 2;
  }
  if (Arguments->Help) {
    std::fputs(boot::ShellUsage, stdout);
    return 0;
  }
  std::string Directory = Arguments->Images.empty() ? FIRMWARE_IMAGE_DIR : Arguments->Images;
  platform::FirmwareOptions Options;
  Options.RealTime = true;
  Options.EchoConsole = true;
  platform::Firmware Fw(Options);
  boot::TessalyDemo Demo(Fw,
                         Arguments->Output.empty() ? FIRMWARE_BOOT_OUTPUT_DIR : Arguments->Output);

  for (const char *File : {"libquindle.so", "libtessaly.so"}) {
    EFI_HANDLE Handle = nullptr;
    if (EFI_ERROR(Fw.LoadHostImage(Directory + "/" + File, &Handle))) {
      std::fprintf(stderr, "%s does not load: %s\n", File, Fw.LastLoadError().c_str());
      return 1;
    }
    if (std::string(File) == "libquindle.so") {
      (void)configdb::InstallConfigDatabases(Fw, configdb::HostPlatformDatabases(), Handle);
    }
    EFI_STATUS Status = Fw.StartImage(Handle);
    if (EFI_ERROR(Status)) {
      std::fprintf(stderr, "%s: the entry returned %s\n", File, platform::ToString(Status).c_str());
    }
  }
  Fw.ConnectAll();

  std::printf("Host platform shell. Type help, map, setfdt ... or exit.\n");
  std::fflush(stdout);
  constexpr const char *Prompt = "Shell> ";
  // A person at a terminal sees the line as it is edited; typed input that is piped in
  // is not echoed, as a terminal would not have.
  const bool Interactive = isatty(0) && isatty(1);
  int Status = 0;
  {
    platform::TerminalRawMode Raw(0);
    platform::TerminalKeys Keys(0);
    platform::LineEditor Editor;
    platform::WriteAll(1, Prompt);
    for (bool Ended = false; !Ended;) {
      std::optional<EFI_INPUT_KEY> Key = Keys.Next();
      platform::LineEditor::OUTCOME Outcome = Key ? Editor.Key(*Key)
                                              : Editor.Text().empty()
                                                  ? platform::LineEditor::OUTCOME::EndOfInput
                                                  : platform::LineEditor::OUTCOME::Line;
      switch (Outcome) {
        case platform::LineEditor::OUTCOME::Editing:
          if (Interactive) {
            platform::WriteAll(1, Editor.Redraw(Prompt));
          }
          break;
        case platform::LineEditor::OUTCOME::Cancelled:
          if (Interactive) {
            platform::WriteAll(1, "^C\r\n");
          }
          platform::WriteAll(1, Prompt);
          break;
        case platform::LineEditor::OUTCOME::EndOfInput:
          if (Interactive) {
            platform::WriteAll(1, "\r\n");
          }
          Ended = true;
          break;
        case platform::LineEditor::OUTCOME::Line: {
          if (Interactive) {
            platform::WriteAll(1, Editor.Redraw(Prompt) + "\r\n");
          }
          platform::ShellRun Run = Demo.Shell().Run(Editor.TakeLine());
          std::fflush(stdout);
          if (Run.Exit) {
            Status = static_cast<int>(Run.ExitCode & 0xFF);
            Ended = true;
            break;
          }
          if (Run.ClearedScreen && Interactive) {
            platform::WriteAll(1, "\x1b[2J\x1b[H");
          }
          platform::WriteAll(1, Prompt);
          break;
        }
      }
    }
  }
  for (const std::string &Fault : Fw.Faults()) {
    std::printf("platform: %s\n", Fault.c_str());
  }
  return Status;
}
