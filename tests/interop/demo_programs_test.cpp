// The demo programs as a user runs them. As root: every section shown, the
// port's initiator name and address said, the table written for its owner
// only. Without root: the parts that need root said plainly, the rest shown,
// a success. Interrupted while their peers run (the shell at its prompt with
// in.tftpd serving the tree; the setup browser waiting with tgtd and in.tftpd
// up): each signal ends the program by that signal, its peers are ended and
// reaped by it (none is left for this process, a subreaper, to reap), and
// their folders and tgtd's control files are gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/programs.h"
#include "support/tgt_target.h"

namespace {

using namespace std::chrono_literals;

std::string FileText(const std::filesystem::path &Path) {
  std::ifstream File(Path);
  std::stringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

// The children of Pid with their command lines.
std::vector<std::pair<pid_t, std::string>> Children(pid_t Pid) {
  std::vector<std::pair<pid_t, std::string>> Found;
  std::string Task = "/proc/" + std::to_string(Pid) + "/task";
  std::error_code Ignored;
  for (const auto &Thread : std::filesystem::directory_iterator(Task, Ignored)) {
    std::istringstream Pids(FileText(Thread.path() / "children"));
    pid_t Child = 0;
    while (Pids >> Child) {
      std::string Line = FileText("/proc/" + std::to_string(Child) + "/cmdline");
      for (char &C : Line) {
        C = C == '\0' ? ' ' : C;
      }
      Found.emplace_back(Child, Line);
    }
  }
  return Found;
}

class DemoProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      interop::RequireTgt();
    } catch (const interop::PeerError &Error) {
      FAIL() << Error.what();
    }
    // Orphans of the program come to this process, so that one it did not
    // reap shows.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    char Template[] = "/tmp/demo-interrupt-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Scratch = Template;
  }
  void TearDown() override {
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    std::error_code Ignored;
    std::filesystem::remove_all(Scratch, Ignored);
  }

  // Starts Arguments with stdin a pipe that stays open, its temporary files
  // under Scratch/tmp, its output in Scratch/output.
  pid_t Start(const std::vector<std::string> &Arguments) {
    std::filesystem::create_directories(Scratch / "tmp");
    int Pipe[2];
    EXPECT_EQ(pipe(Pipe), 0);
    pid_t Child = fork();
    if (Child == 0) {
      dup2(Pipe[0], 0);
      close(Pipe[1]);
      FILE *Out = std::fopen((Scratch / "output").c_str(), "w");
      dup2(fileno(Out), 1);
      dup2(fileno(Out), 2);
      setenv("TMPDIR", (Scratch / "tmp").c_str(), 1);
      std::vector<char *> Argv;
      for (const std::string &Argument : Arguments) {
        Argv.push_back(const_cast<char *>(Argument.c_str()));
      }
      Argv.push_back(nullptr);
      execv(Argv[0], Argv.data());
      _exit(127);
    }
    close(Pipe[0]);
    Input = Pipe[1];
    return Child;
  }

  std::filesystem::path Scratch;
  int Input = -1;
};

TEST_F(DemoProgramsTest, AsRootEverySectionIsShown) {
  std::vector<std::string> Command = {FIRMWARE_BOOT, "--images", FIRMWARE_IMAGE_DIR, "--output",
                                      (Scratch / "out").string()};
  interop::RunOptions Options;
  Options.Timeout = 120s;
  interop::ProgramResult Result = interop::RunProgram(Command, Options);
  ASSERT_TRUE(Result.Succeeded()) << interop::Describe(Command, Result, {});
  for (const char *Expected :
       {"port     00-11-22-33-44-AA: initiator iqn.2024-01.test.brannock:host-firmware from "
        "127.0.0.2 mask 255.0.0.0, mutual CHAP as host-firmware with boot-disk",
        "from 127.0.0.2 as iqn.2024-01.test.brannock:host-firmware", "iSCSI Boot Firmware Table (",
        "The devicetree table, decompiled by dtc",
        // The firmware's own disk stack on Marrick's block device.
        "partition 1: LBA 2048, 30687 blocks, simple file system (FAT)",
        "/iSCSI(iqn.2024-01.test.brannock:boot-disk,0x1,0x0001000000000000,None,None,CHAP_BI,TCP)/"
        "HD(1,GPT,",
        "HELLO.TXT read through the simple file system, 37 bytes: \"Brannock reads this file over "
        "iSCSI.\\n\""}) {
    EXPECT_NE(Result.Out.find(Expected), std::string::npos) << Expected << "\n" << Result.Out;
  }
  EXPECT_EQ(Result.Out.find("FAILED"), std::string::npos) << Result.Out;
  struct stat Table {};
  ASSERT_EQ(stat((Scratch / "out" / "iBFT.bin").c_str(), &Table), 0);
  EXPECT_EQ(Table.st_mode & 07777, 0600u);
}

TEST_F(DemoProgramsTest, WithoutRootThePartsThatNeedItAreLeftOutPlainly) {
  std::filesystem::create_directories(Scratch / "out");
  std::filesystem::permissions(Scratch, std::filesystem::perms::all);
  std::filesystem::permissions(Scratch / "out", std::filesystem::perms::all);
  // nobody, as a user without root.
  std::vector<std::string> Command = {interop::RequireProgram("setpriv", "util-linux"),
                                      "--reuid=65534",
                                      "--regid=65534",
                                      "--clear-groups",
                                      FIRMWARE_BOOT,
                                      "--images",
                                      FIRMWARE_IMAGE_DIR,
                                      "--output",
                                      (Scratch / "out").string()};
  interop::RunOptions Options;
  Options.Timeout = 120s;
  interop::ProgramResult Result = interop::RunProgram(Command, Options);
  ASSERT_TRUE(Result.Succeeded()) << interop::Describe(Command, Result, {});
  const std::string &Out = Result.Out;
  EXPECT_EQ(Out.rfind("Not root: the demo's iSCSI target (tgtd) and TFTP server (tftpd-hpa) need "
                      "root, so the iSCSI boot disk and the TFTP entry of the device-tree list "
                      "are left out; the rest is shown.\n",
                      0),
            0u)
      << Out;
  for (const char *Expected : {"iSCSI Configuration", "IPv4 Network Configuration",
                               "VLAN Configuration", "Shell> setfdt -i"}) {
    EXPECT_NE(Out.find(Expected), std::string::npos) << Expected << "\n" << Out;
  }
  for (const char *Advice : {"test", "CI", "FAILED"}) {
    EXPECT_EQ((Out + Result.Err).find(Advice), std::string::npos) << Advice << "\n" << Out;
  }
}

TEST_F(DemoProgramsTest, EachSignalEndsThePeersAndRemovesTheirFiles) {
  struct CASE {
    const char *Name;
    std::vector<std::string> Arguments;
    std::vector<std::string> Peers;  // programs that must be running when the signal comes
    int Signal;
  };
  const CASE Cases[] = {
      {"shell, Ctrl-C",
       {FIRMWARE_SHELL, "--images", FIRMWARE_IMAGE_DIR, "--output", ""},
       {"in.tftpd"},
       SIGINT},
      {"setup, terminal closed",
       {FIRMWARE_BOOT, "--setup", "--images", FIRMWARE_IMAGE_DIR, "--output", ""},
       {"tgtd", "in.tftpd"},
       SIGHUP},
      {"setup, SIGTERM",
       {FIRMWARE_BOOT, "--setup", "--images", FIRMWARE_IMAGE_DIR, "--output", ""},
       {"tgtd", "in.tftpd"},
       SIGTERM},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<std::string> Arguments = Case.Arguments;
    Arguments.back() = (Scratch / "out").string();
    pid_t Program = Start(Arguments);

    // Wait (by time) until every peer runs.
    std::vector<std::pair<pid_t, std::string>> Peers;
    std::vector<std::filesystem::path> ControlFiles;
    auto Until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      Peers = Children(Program);
      size_t Running = 0;
      for (const std::string &Peer : Case.Peers) {
        for (const auto &[Pid, Line] : Peers) {
          Running += Line.find("/" + Peer + " ") != std::string::npos;
        }
      }
      if (Running == Case.Peers.size() || std::chrono::steady_clock::now() > Until) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    for (const auto &[Pid, Line] : Peers) {
      if (size_t At = Line.find(" -C ");
          Line.find("/tgtd ") != std::string::npos && At != Line.npos) {
        std::string Port = Line.substr(At + 4, Line.find(' ', At + 4) - At - 4);
        ControlFiles.push_back("/var/run/tgtd/socket." + Port);
        ControlFiles.push_back("/var/run/tgtd/socket." + Port + ".lock");
      }
    }
    ASSERT_FALSE(std::filesystem::is_empty(Scratch / "tmp")) << "no peer made its folder";
    // The peers are up once the program waits for its input.
    std::this_thread::sleep_for(500ms);

    ASSERT_EQ(kill(Program, Case.Signal), 0);
    int Status = 0;
    ASSERT_EQ(waitpid(Program, &Status, 0), Program);
    close(Input);
    EXPECT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == Case.Signal)
        << "status " << Status << "\n"
        << FileText(Scratch / "output");
    // Nothing left for this process to reap, nothing still running.
    pid_t Orphan = waitpid(-1, nullptr, WNOHANG);
    EXPECT_LE(Orphan, 0) << "pid " << Orphan << " was left behind";
    for (const auto &[Pid, Line] : Peers) {
      EXPECT_NE(kill(Pid, 0), 0) << Line << " still runs";
    }
    for (const auto &Entry : std::filesystem::directory_iterator(Scratch / "tmp")) {
      ADD_FAILURE() << Entry.path() << " left behind";
    }
    EXPECT_EQ(ControlFiles.size(), Case.Peers.size() == 2 ? 2u : 0u);
    for (const std::filesystem::path &File : ControlFiles) {
      EXPECT_FALSE(std::filesystem::exists(File)) << File << " left behind";
    }
  }
}

}  // namespace
