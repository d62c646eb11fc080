/*
 * Runs in.tftpd as a child process on a free loopback port, serving a temporary directory of its
 * own. The constructor returns only once the port is seen to be taken, so a client can send at
 * once. The process leads its own group, and pausing, resuming and killing are signals to that
 * group. Stop is shared by the destructor and the signal thread's registration, and the
 * registration must be released before the destructor calls it.
 */
#include "tftpd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "programs.h"

namespace interop {

namespace {

sockaddr_in Loopback(uint16_t Port) {
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(Port);
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return Address;
}

// A UDP port on loopback that nobody holds right now.
uint16_t FreeUdpPort() {
  int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) {
    throw PeerError("tftpd: socket: " + std::string(strerror(errno)));
  }
  // Port 0 lets the kernel choose a free port, and getsockname reads back which one it was.
  sockaddr_in Address = Loopback(0);
  socklen_t Length = sizeof(Address);
  if (bind(Fd, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) != 0 ||
      getsockname(Fd, reinterpret_cast<sockaddr *>(&Address), &Length) != 0) {
    // Saved first, because close may overwrite errno.
    int Error = errno;
    close(Fd);
    throw PeerError("tftpd: no free UDP port: " + std::string(strerror(Error)));
  }
  close(Fd);
  return ntohs(Address.sin_port);
}

// Whether something has bound the port (our own bind is refused).
bool PortTaken(uint16_t Port) {
  int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) {
    return false;
  }
  sockaddr_in Address = Loopback(Port);
  // UDP has no connection to try, so a refused bind is the probe. Only EADDRINUSE counts as taken.
  bool Taken =
      bind(Fd, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) != 0 && errno == EADDRINUSE;
  close(Fd);
  return Taken;
}

}  // namespace

TftpServer::TftpServer(TftpServerOptions Options) {
  std::string Program = RequireProgram("in.tftpd", "tftpd-hpa");
  if (geteuid() != 0) {
    throw PeerError(
        "tftpd-hpa needs root (--secure makes it chroot into its directory and drop "
        "to its own user); run the interop tests as root, as CI does");
  }
  // The process ID keeps names apart between processes and the counter within one, as in
  // tftpd-4321-0 and tftpd-4321-1.
  static unsigned Made = 0;
  Directory_ = std::filesystem::temp_directory_path() /
               ("tftpd-" + std::to_string(getpid()) + "-" + std::to_string(Made++));
  std::filesystem::remove_all(Directory_);
  std::filesystem::create_directories(Directory_);
  // The server drops to its own user: it must be able to enter the directory.
  chmod(Directory_.c_str(), 0755);

  Port_ = FreeUdpPort();
  std::vector<std::string> Arguments = {Program, "--foreground", "--listen", "--address",
                                        "127.0.0.1:" + std::to_string(Port_)};
  if (Options.RefuseTransferSize) {
    Arguments.insert(Arguments.end(), {"--refuse", "tsize"});
  }
  Arguments.insert(Arguments.end(), {"--secure", Directory_.string()});
  // These pointers lead into the strings of Arguments, which must stay unchanged until execv. The
  // list must end with a null pointer.
  std::vector<char *> Argv;
  for (std::string &Argument : Arguments) {
    Argv.push_back(Argument.data());
  }
  Argv.push_back(nullptr);

  // Read before the fork: the death signal covers only a parent that dies after prctl, so the
  // child compares getppid with this value to catch an earlier death.
  pid_t Parent = getpid();
  Pid_ = fork();
  if (Pid_ < 0) {
    throw PeerError("tftpd: fork: " + std::string(strerror(errno)));
  }
  if (Pid_ == 0) {
    // A group of its own, so that Pause and the end reach the transfers it forks.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != Parent) {
      _exit(125);
    }
    execv(Argv[0], Argv.data());
    _exit(127);
  }
  // Set in parent and child alike, so the group exists before either goes on, whichever runs
  // first.
  setpgid(Pid_, Pid_);
  Registration_.Register([this] { Stop(); });
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!PortTaken(Port_)) {
    int Status = 0;
    // Catches a server that exits early without waiting for the deadline. The status is the raw
    // wait value, so a failed execv (exit code 127) is reported as 32512.
    if (waitpid(Pid_, &Status, WNOHANG) == Pid_) {
      Pid_ = -1;
      std::filesystem::remove_all(Directory_);
      throw PeerError(CommandLine(Arguments, {}) + " ended at once (status " +
                      std::to_string(Status) + ")");
    }
    if (std::chrono::steady_clock::now() > Deadline) {
      kill(-Pid_, SIGKILL);
      waitpid(Pid_, nullptr, 0);
      Pid_ = -1;
      std::filesystem::remove_all(Directory_);
      throw PeerError(CommandLine(Arguments, {}) + " did not start listening");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TftpServer::~TftpServer() {
  // Waits for a stop under way on the signal thread, so the two calls never overlap.
  Registration_.Release();
  Stop();
}

void TftpServer::Stop() {
  // After the child is reaped Pid_ is -1, which kill would take as every process, so this guard
  // also makes a second call harmless.
  if (Pid_ > 0) {
    kill(-Pid_, SIGKILL);
    kill(Pid_, SIGKILL);
    while (waitpid(Pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    Pid_ = -1;
  }
  // The error_code overload reports failure without throwing, as the destructor runs this.
  std::error_code Ignored;
  std::filesystem::remove_all(Directory_, Ignored);
}

void TftpServer::AddFile(const std::string &Name, const std::vector<uint8_t> &Content) {
  std::filesystem::path Path = Directory_ / Name;
  {
    // The inner block closes the stream, so the content is written out before the mode is changed.
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char *>(Content.data()),
              static_cast<std::streamsize>(Content.size()));
    if (!Out) {
      throw PeerError("tftpd: cannot write " + Path.string());
    }
  }
  // tftpd-hpa serves only files that everyone may read.
  chmod(Path.c_str(), 0644);
}

void TftpServer::Pause() {
  // The stopped server keeps its socket bound, so requests go unanswered instead of being refused.
  kill(-Pid_, SIGSTOP);
}

void TftpServer::Resume() {
  kill(-Pid_, SIGCONT);
}

// Each four-byte word holds its own index, low byte first, so misplaced data shows. Bytes 1024 to
// 1027 are word 256: 0, 1, 0, 0.
std::vector<uint8_t> NumberedBytes(size_t Size) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t At = 0; At < Size; At++) {
    uint32_t Word = static_cast<uint32_t>(At / 4);
    Bytes[At] = static_cast<uint8_t>(Word >> (8 * (At % 4)));
  }
  return Bytes;
}

}  // namespace interop
