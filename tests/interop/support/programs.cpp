/*
 * Finds programs, runs them with captured output under a deadline, and turns the outcome into text
 * for failure messages. RunProgram prepares arguments, environment and pipes before it forks, then
 * drains both pipes until they close or time runs out, and finally reaps the child. A program that
 * fails is reported in the ProgramResult, while PeerError is kept for failures to launch. Describe
 * builds on CommandLine and Redact, so callers that pass their secrets get messages with those
 * values hidden.
 */
#include "programs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

extern char **environ;

namespace interop {

// The first executable match wins, and the two sbin directories are appended, so the caller's own
// PATH takes precedence. Empty PATH entries, which shells read as the current directory, are
// skipped.
std::optional<std::string> FindProgram(std::string_view Program) {
  const char *Path = std::getenv("PATH");
  std::string Directories = Path == nullptr ? "/usr/bin:/bin" : Path;
  Directories += ":/usr/sbin:/sbin";
  std::stringstream Stream(Directories);
  std::string Directory;
  while (std::getline(Stream, Directory, ':')) {
    if (Directory.empty()) {
      continue;
    }
    std::filesystem::path Candidate = std::filesystem::path(Directory) / Program;
    if (access(Candidate.c_str(), X_OK) == 0) {
      return Candidate.string();
    }
  }
  return std::nullopt;
}

std::string RequireProgram(std::string_view Program, std::string_view Package) {
  std::optional<std::string> Found = FindProgram(Program);
  if (!Found) {
    throw PeerError(std::string(Program) + " is not installed: it comes with the Debian package " +
                    std::string(Package) + " (apt-get install -y " + std::string(Package) +
                    "); ./run installs it");
  }
  return *Found;
}

void RequireRoot(std::string_view Peer) {
  if (geteuid() != 0) {
    throw PeerError(std::string(Peer) +
                    " needs root (it takes its control socket under /run and binds a portal); "
                    "run the interop tests as root, as CI does");
  }
}

namespace {

void SetCloseOnExec(int Fd) {
  fcntl(Fd, F_SETFD, FD_CLOEXEC);
}

// The child's environment, built before fork: only async-signal-safe calls may run
// between fork and exec in a threaded test.
std::vector<std::string> BuildEnvironment(
    const std::vector<std::pair<std::string, std::string>> &Extra) {
  std::vector<std::string> Result;
  for (char **Entry = environ; Entry != nullptr && *Entry != nullptr; ++Entry) {
    std::string_view Text(*Entry);
    // The name is compared together with its "=". An override of TZ therefore drops "TZ=UTC" but
    // keeps "TZDIR=/x", whose first three characters are "TZD".
    bool Replaced = std::any_of(Extra.begin(), Extra.end(), [&](const auto &Pair) {
      return Text.substr(0, Pair.first.size() + 1) == Pair.first + "=";
    });
    if (!Replaced) {
      Result.emplace_back(Text);
    }
  }
  for (const auto &[Name, Value] : Extra) {
    Result.push_back(Name + "=" + Value);
  }
  return Result;
}

}  // namespace

// A non-zero exit or a timeout is not thrown but left for the caller to check with Succeeded. The
// same holds for a program that cannot be executed, which shows up as exit status 127.
ProgramResult RunProgram(const std::vector<std::string> &Arguments, const RunOptions &Options) {
  ProgramResult Result;
  if (Arguments.empty()) {
    throw PeerError("RunProgram: no program");
  }
  // These pointers borrow from Arguments, which outlives the fork. The const_cast only satisfies
  // the signature of execve, which does not write to the strings.
  std::vector<char *> Argv;
  for (const std::string &Argument : Arguments) {
    Argv.push_back(const_cast<char *>(Argument.c_str()));
  }
  Argv.push_back(nullptr);
  std::vector<std::string> Environment = BuildEnvironment(Options.Environment);
  // Filled after Environment is complete: adding strings to it later could move them and leave the
  // pointers dangling.
  std::vector<char *> Envp;
  for (std::string &Entry : Environment) {
    Envp.push_back(Entry.data());
  }
  Envp.push_back(nullptr);

  int OutPipe[2];
  int ErrPipe[2];
  if (pipe(OutPipe) != 0) {
    throw PeerError("RunProgram: pipe: " + std::string(strerror(errno)));
  }
  if (pipe(ErrPipe) != 0) {
    close(OutPipe[0]);
    close(OutPipe[1]);
    throw PeerError("RunProgram: pipe: " + std::string(strerror(errno)));
  }
  // The read ends belong to this process alone. The child reaches its write ends through
  // descriptors 1 and 2, which dup2 makes without the close-on-exec flag.
  SetCloseOnExec(OutPipe[0]);
  SetCloseOnExec(ErrPipe[0]);
  const char *InputPath = Options.Input.empty() ? "/dev/null" : Options.Input.c_str();
  pid_t Parent = getpid();
  pid_t Child = fork();
  if (Child < 0) {
    // Saved first, because close may change errno.
    int Error = errno;
    close(OutPipe[0]);
    close(OutPipe[1]);
    close(ErrPipe[0]);
    close(ErrPipe[1]);
    throw PeerError("RunProgram: fork: " + std::string(strerror(Error)));
  }
  if (Child == 0) {
    // The death signal covers only a parent that dies after this call. One that died between fork
    // and here has already been replaced as parent, which the getppid comparison detects.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != Parent) {
      _exit(125);
    }
    // The child can report only through its exit status: 125 for a lost parent, 126 for stdin that
    // cannot be opened, 127 for a failed execve.
    int In = open(InputPath, O_RDONLY);
    if (In < 0) {
      _exit(126);
    }
    dup2(In, 0);
    dup2(OutPipe[1], 1);
    dup2(ErrPipe[1], 2);
    execve(Argv[0], Argv.data(), Envp.data());
    _exit(127);
  }
  // While this process held a write end, read would never see the end of the output.
  close(OutPipe[1]);
  close(ErrPipe[1]);

  // One deadline for the whole run, not for each read, so a program that keeps printing is stopped
  // as well.
  auto Deadline = std::chrono::steady_clock::now() + Options.Timeout;
  pollfd Fds[2] = {{OutPipe[0], POLLIN, 0}, {ErrPipe[0], POLLIN, 0}};
  std::string *Sinks[2] = {&Result.Out, &Result.Err};
  int Open = 2;
  while (Open > 0) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) {
      Result.TimedOut = true;
      break;
    }
    // Watching both pipes at once keeps the child from blocking on a full stderr pipe while this
    // side waits for stdout, or the reverse.
    int Ready = poll(Fds, 2, static_cast<int>(Left.count()));
    if (Ready < 0 && errno != EINTR) {
      break;
    }
    for (int Index = 0; Index < 2; ++Index) {
      if (Fds[Index].fd < 0 || Fds[Index].revents == 0) {
        continue;
      }
      char Buffer[4096];
      ssize_t Got = read(Fds[Index].fd, Buffer, sizeof(Buffer));
      if (Got > 0) {
        Sinks[Index]->append(Buffer, static_cast<size_t>(Got));
      } else if (Got == 0 || errno != EINTR) {
        close(Fds[Index].fd);
        // poll skips negative descriptors, and the cleanup after the loop uses the same mark to
        // avoid closing twice.
        Fds[Index].fd = -1;
        --Open;
      }
    }
  }
  if (Result.TimedOut) {
    kill(Child, SIGKILL);
  }
  for (pollfd &Fd : Fds) {
    if (Fd.fd >= 0) {
      close(Fd.fd);
    }
  }
  int Status = 0;
  while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL, signal 9, reports 137.
  Result.ExitStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  return Result;
}

std::string Redact(std::string Text, const std::vector<std::string> &Secrets) {
  // Longest first, so that a secret that contains another is hidden whole.
  std::vector<std::string> Order(Secrets.begin(), Secrets.end());
  std::sort(Order.begin(), Order.end(),
            [](const std::string &A, const std::string &B) { return A.size() > B.size(); });
  for (const std::string &Secret : Order) {
    if (Secret.empty()) {
      continue;
    }
    // The search resumes behind the 8 characters just inserted. Otherwise a secret such as
    // "secret" would be found again inside its own marker and the loop would never end.
    for (size_t At = Text.find(Secret); At != std::string::npos;
         At = Text.find(Secret, At + sizeof("<secret>") - 1)) {
      Text.replace(At, Secret.size(), "<secret>");
    }
  }
  return Text;
}

std::string CommandLine(const std::vector<std::string> &Arguments,
                        const std::vector<std::string> &Secrets) {
  std::string Line;
  for (const std::string &Argument : Arguments) {
    if (!Line.empty()) {
      Line += ' ';
    }
    // An empty argument is shown as '' so that it stays visible in the line.
    bool Plain = !Argument.empty() && Argument.find_first_of(" \t'\"&?;*") == std::string::npos;
    Line += Plain ? Argument : "'" + Argument + "'";
  }
  return Redact(Line, Secrets);
}

std::string Describe(const std::vector<std::string> &Arguments, const ProgramResult &Result,
                     const std::vector<std::string> &Secrets) {
  std::string Text = CommandLine(Arguments, Secrets);
  // A timed-out run ends by our own SIGKILL, so its status of 137 would tell the reader nothing.
  Text += Result.TimedOut ? " (timed out)" : " (exit " + std::to_string(Result.ExitStatus) + ")";
  if (!Result.Out.empty()) {
    Text += "\n  stdout: " + Redact(Result.Out, Secrets);
  }
  if (!Result.Err.empty()) {
    Text += "\n  stderr: " + Redact(Result.Err, Secrets);
  }
  return Text;
}

}  // namespace interop
