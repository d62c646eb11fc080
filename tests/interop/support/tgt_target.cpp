/*
 * Runs a private tgtd as a child process and drives it by running tgtadm once for each change or
 * query. The constructor makes a scratch directory and tries StartOnce until tgtd answers tgtadm,
 * holds its control lock and listens on the portal. From then on the members for targets, LUNs,
 * accounts and connections build argument lists for Tgtadm, which picks the instance by
 * ControlPort_ and turns a failure into PeerError. Backing_ mirrors which file stands behind which
 * LUN, so that a test can compare the disk's bytes directly. Stop undoes it all: process first,
 * then control files, then the directory.
 */
#include "tgt_target.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace interop {

namespace {

// tgtd's -C number names a Unix socket and its lock file here; it is not a TCP port.
constexpr const char *kControlDirectory = "/var/run/tgtd";
// Limits the retries after lost races. Each attempt draws a new control number and, unless the
// caller fixed the port, a new portal port.
constexpr int kStartAttempts = 8;
// Applies to the commands sent through Tgtadm; the start-up poll sets a shorter limit of its own.
constexpr std::chrono::milliseconds kTgtadmTimeout{10000};
constexpr std::chrono::milliseconds kPollSlice{20};

// tgtd's own words for the two ways a start loses a race with another instance.
constexpr const char *kControlTaken = "another tgtd is using";
constexpr const char *kPortalTaken = "failed to create/bind to portal";

// A file that is missing or cannot be opened gives an empty string, not an error, so Log can be
// called when no log exists.
std::string ReadWholeFile(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// Binding with port 0 lets the kernel choose a free port, and getsockname reads back which one.
// The socket is closed before tgtd starts, so another process can take the port in between;
// StartOnce answers that case with Retry.
uint16_t FreePort(const std::string &Address) {
  int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Socket{};
  Socket.sin_family = AF_INET;
  socklen_t Length = sizeof(Socket);
  if (Fd < 0 || inet_pton(AF_INET, Address.c_str(), &Socket.sin_addr) != 1 ||
      bind(Fd, reinterpret_cast<sockaddr *>(&Socket), Length) != 0 ||
      getsockname(Fd, reinterpret_cast<sockaddr *>(&Socket), &Length) != 0) {
    // Saved before close, which may overwrite errno.
    int Error = errno;
    if (Fd >= 0) {
      close(Fd);
    }
    throw PeerError("no free TCP port on " + Address + ": " + strerror(Error));
  }
  close(Fd);
  return ntohs(Socket.sin_port);
}

// The generator is seeded once per process, with the pid mixed in so that test processes running
// in parallel draw different numbers. Both ends of the range can occur. A clash is still possible
// and ends in another attempt.
int RandomControlPort() {
  static std::mt19937 Generator(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  // tgtd takes the number as a signed 16-bit value.
  return std::uniform_int_distribution<int>(10000, 32767)(Generator);
}

// Control number 12345 gives /var/run/tgtd/socket.12345, and ControlLock adds ".lock" to that.
std::filesystem::path ControlSocket(int ControlPort) {
  return std::filesystem::path(kControlDirectory) / ("socket." + std::to_string(ControlPort));
}

std::filesystem::path ControlLock(int ControlPort) {
  return ControlSocket(ControlPort).string() + ".lock";
}

// Identifies the file now behind a path, so that callers can tell it from a later file of the same
// name. Any stat failure, not just a missing file, gives nullopt.
std::optional<ino_t> Inode(const std::filesystem::path &Path) {
  struct stat Info;
  if (stat(Path.c_str(), &Info) != 0) {
    return std::nullopt;
  }
  return Info.st_ino;
}

// Whether Pid holds the lock on the control socket's lock file: tgtadm reaches
// whichever tgtd holds it, which must be ours and not another test's.
bool HoldsControlLock(pid_t Pid, int ControlPort) {
  std::optional<ino_t> Lock = Inode(ControlLock(ControlPort));
  if (!Lock) {
    return false;
  }
  std::ifstream Locks("/proc/locks");
  std::string Line;
  while (std::getline(Locks, Line)) {
    // "1: POSIX  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>"; waiters
    // carry "->" and hold nothing.
    std::istringstream Fields(Line);
    std::vector<std::string> Field;
    for (std::string Word; Fields >> Word;) {
      Field.push_back(Word);
    }
    // In "1: POSIX ADVISORY WRITE 4242 00:19:1234 0 EOF" the pid is field 4 and the device with
    // the inode is field 5. The size test comes first, because the indexing after it needs those
    // fields to exist.
    if (Field.size() < 6 || Field[1] == "->" || Field[4] != std::to_string(Pid)) {
      continue;
    }
    // Just the part after the last colon is compared: "00:19:1234" yields "1234", the inode in
    // decimal. The view points into Field, which lives until the end of this round.
    std::string_view Device = Field[5];
    size_t Colon = Device.rfind(':');
    if (Colon != std::string_view::npos &&
        Device.substr(Colon + 1) == std::to_string(static_cast<unsigned long long>(*Lock))) {
      return true;
    }
  }
  return false;
}

// Whether Pid has a socket listening on Address:Port. tgtd keeps running when its
// portal cannot be bound, so a live tgtd that answers tgtadm proves nothing.
bool ListensOn(pid_t Pid, const std::string &Address, uint16_t Port) {
  in_addr Wanted{};
  if (inet_pton(AF_INET, Address.c_str(), &Wanted) != 1) {
    return false;
  }
  // Two tables have to be joined: /proc/net/tcp gives the inodes of sockets listening on the
  // address but not their owner, and the links in /proc/<pid>/fd show which inodes Pid holds.
  std::set<std::string> Inodes;
  std::ifstream Table("/proc/net/tcp");
  std::string Line;
  std::getline(Table, Line);  // the column names
  while (std::getline(Table, Line)) {
    std::istringstream Fields(Line);
    std::string Slot, Local, Remote, State, Queues, Timer, Retransmits, Uid, Timeout, Number;
    Fields >> Slot >> Local >> Remote >> State >> Queues >> Timer >> Retransmits >> Uid >>
        Timeout >> Number;
    size_t Colon = Local.find(':');
    if (State != "0A" || Colon == std::string::npos) {
      continue;
    }
    // The address is the in_addr's bytes printed as one host-order word.
    uint32_t Host = static_cast<uint32_t>(std::stoul(Local.substr(0, Colon), nullptr, 16));
    // The port is printed as an ordinary host-order number, 0CBC being 3260, so it is compared
    // with Port without ntohs.
    unsigned long LocalPort = std::stoul(Local.substr(Colon + 1), nullptr, 16);
    if (Host == Wanted.s_addr && LocalPort == Port) {
      Inodes.insert(Number);
    }
  }
  if (Inodes.empty()) {
    return false;
  }
  std::error_code Error;
  std::filesystem::path Fds = "/proc/" + std::to_string(Pid) + "/fd";
  // If the process has already gone, opening the directory sets Error, the loop has no rounds and
  // the answer is false.
  for (const auto &Entry : std::filesystem::directory_iterator(Fds, Error)) {
    std::filesystem::path Target = std::filesystem::read_symlink(Entry.path(), Error);
    // A descriptor can be closed between listing and reading its link; that entry is skipped and
    // the scan goes on.
    if (Error) {
      continue;
    }
    std::string Text = Target.string();
    // The prefix "socket:[" has 8 characters and the closing bracket is one more, hence the 9:
    // "socket:[1234]" is 13 long, and substr(8, 4) leaves "1234".
    if (Text.rfind("socket:[", 0) == 0 && Inodes.count(Text.substr(8, Text.size() - 9)) != 0) {
      return true;
    }
  }
  return false;
}

// Text made up of blanks alone, or empty, gives an empty string; the early return keeps npos out
// of the length calculation.
std::string Trim(std::string_view Text) {
  size_t First = Text.find_first_not_of(" \t\r\n");
  if (First == std::string_view::npos) {
    return {};
  }
  size_t Last = Text.find_last_not_of(" \t\r\n");
  return std::string(Text.substr(First, Last - First + 1));
}

}  // namespace

// Since 7 is odd, 256 consecutive offsets in a block give 256 different bytes. A step of 512 adds
// a multiple of 256 through the first term, so the block term has to tell blocks apart: offset 0
// gives 0x5A and offset 512 gives 0xDD. That term repeats after 256 blocks (128 KiB), where the
// last shift adds 17 to break the cycle.
uint8_t PatternByte(uint64_t Offset) {
  uint64_t Block = Offset >> 9;
  return static_cast<uint8_t>(Offset * 7 + Block * 131 + (Block >> 8) * 17 + 0x5A);
}

void RequireTgt() {
  RequireProgram("tgtd", "tgt");
  RequireProgram("tgtadm", "tgt");
  RequireRoot("tgtd");
}

TgtTarget::TgtTarget(TgtOptions Options) : Options_(std::move(Options)) {
  // Checked before anything is created, so a missing program or a run without root leaves nothing
  // to clean up.
  RequireTgt();
  Tgtd_ = RequireProgram("tgtd", "tgt");
  TgtadmPath_ = RequireProgram("tgtadm", "tgt");
  Address_ = Options_.PortalAddress;

  // mkdtemp replaces the X characters in place, so it needs a writable string, which afterwards
  // holds the real path.
  std::string Template = (std::filesystem::temp_directory_path() / "tgt-XXXXXX").string();
  if (mkdtemp(Template.data()) == nullptr) {
    throw PeerError("cannot make a directory for tgtd under " + Template + ": " + strerror(errno));
  }
  Directory_ = Template;
  // Registered before the first fork, so that an interruption during start-up also reaches Stop.
  Registration_.Register([this] { Stop(); });

  std::string Why;
  for (int Attempt = 0; Attempt < kStartAttempts; ++Attempt) {
    try {
      if (StartOnce(Why) == StartOutcome::Ready) {
        return;
      }
    } catch (...) {
      // The destructor does not run for an object whose constructor throws, so the process and the
      // directory have to be cleaned up here.
      Stop();
      throw;
    }
  }
  Stop();
  throw PeerError("tgtd did not start in " + std::to_string(kStartAttempts) +
                  " attempts; the last one: " + Why);
}

TgtTarget::~TgtTarget() {
  // The registered callback captures this, so it is given up before the object is taken apart.
  Registration_.Release();
  try {
    Stop();
  } catch (...) {
    // A destructor has nowhere to report to; Stop has killed tgtd before it can throw.
  }
}

// Makes one attempt with fresh ports and a fresh log. Retry means that a number picked here was
// already in use, with the reason in Why; failures that another attempt would not cure are thrown.
// Whichever way it ends, Pid_ is either the running tgtd or -1, except when a helper throws
// midway, and then the constructor calls Stop.
TgtTarget::StartOutcome TgtTarget::StartOnce(std::string &Why) {
  Port_ = Options_.Port != 0 ? Options_.Port : FreePort(Address_);
  ControlPort_ = RandomControlPort();
  LogPath_ = Directory_ / ("tgtd-" + std::to_string(ControlPort_) + ".log");

  std::vector<std::string> Arguments = {
      Tgtd_, "-f", "-C", std::to_string(ControlPort_), "--iscsi", "portal=" + Portal()};
  std::vector<char *> Argv;
  for (std::string &Argument : Arguments) {
    Argv.push_back(Argument.data());
  }
  Argv.push_back(nullptr);
  // The argument pointers and the log path are prepared before the fork, because a child forked
  // from a process with several threads should not allocate memory before exec. Argv points into
  // Arguments, which must stay unchanged until then.
  std::string LogPath = LogPath_.string();

  pid_t Parent = getpid();
  pid_t Child = fork();
  if (Child < 0) {
    throw PeerError("cannot fork for tgtd: " + std::string(strerror(errno)));
  }
  if (Child == 0) {
    // Its own process group, so that Stop kills whatever it starts too; and it dies
    // with us when the test process is killed before a destructor runs.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers a parent that dies after prctl. If it died earlier, the child
    // already has another parent and has to leave by itself.
    if (getppid() != Parent) {
      _exit(125);
    }
    int In = open("/dev/null", O_RDONLY);
    int Out = open(LogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (In < 0 || Out < 0) {
      _exit(126);
    }
    dup2(In, 0);
    dup2(Out, 1);
    dup2(Out, 2);
    // execv returns only on failure. StartOnce prints the raw wait status, so exit code 127
    // appears there as 32512 (127 times 256) and 126 as 32256.
    execv(Argv[0], Argv.data());
    _exit(127);
  }
  // Done in the parent as well as in the child, so the group exists whichever runs first. If the
  // child has already reached exec, this call fails harmlessly, since the child made the group
  // itself.
  setpgid(Child, Child);
  Pid_ = Child;

  auto Deadline = std::chrono::steady_clock::now() + Options_.StartTimeout;
  while (std::chrono::steady_clock::now() < Deadline) {
    int Status = 0;
    if (waitpid(Pid_, &Status, WNOHANG) == Pid_) {
      // waitpid has reaped the child, so its pid may be reused; clearing it keeps KillChild from
      // signalling a stranger.
      Pid_ = -1;
      std::string Printed = Log();
      if (Printed.find(kControlTaken) != std::string::npos) {
        Why = "control socket " + std::to_string(ControlPort_) + " taken: " + Printed;
        return StartOutcome::Retry;
      }
      throw PeerError(CommandLine(Arguments, Secrets_) + " exited (status " +
                      std::to_string(Status) + ") before it answered tgtadm:\n" + Printed);
    }
    ProgramResult Answer = RunProgram(
        {TgtadmPath_, "-C", std::to_string(ControlPort_), "--op", "show", "--mode", "sys"},
        {.Timeout = std::chrono::milliseconds(2000)});
    if (Answer.Succeeded() && HoldsControlLock(Pid_, ControlPort_)) {
      // The control files are ours from here on, also when this attempt is given up.
      if (ControlFiles_.empty() || ControlFiles_.back().first != ControlLock(ControlPort_)) {
        // The lock goes in last, because the test above compares back() with the lock's path. That
        // way later polls of the same attempt add no duplicates.
        for (const std::filesystem::path &File :
             {ControlSocket(ControlPort_), ControlLock(ControlPort_)}) {
          if (std::optional<ino_t> Number = Inode(File)) {
            ControlFiles_.emplace_back(File, *Number);
          }
        }
      }
      if (ListensOn(Pid_, Address_, Port_)) {
        return StartOutcome::Ready;
      }
      std::string Printed = Log();
      if (Printed.find(kPortalTaken) != std::string::npos) {
        // tgtd is still running at this point. Without the kill, the next attempt would overwrite
        // Pid_ and lose track of the process.
        KillChild();
        // A port fixed by the caller would be the same in the next attempt, so this is final.
        if (Options_.Port != 0) {
          throw PeerError("tgtd cannot listen on " + Portal() + ":\n" + Printed);
        }
        Why = "portal " + Portal() + " taken: " + Printed;
        return StartOutcome::Retry;
      }
    }
    std::this_thread::sleep_for(kPollSlice);
  }
  // The message below still reads the log, which is there until the constructor's handler calls
  // Stop.
  KillChild();
  throw PeerError(CommandLine(Arguments, Secrets_) + " did not answer tgtadm within " +
                  std::to_string(Options_.StartTimeout.count()) + " ms:\n" + Log());
}

void TgtTarget::KillChild() {
  // This guard matters beyond making a second call harmless: with Pid_ at -1, the calls below
  // would signal process 1 and then every process that root may signal.
  if (Pid_ <= 0) {
    return;
  }
  // tgtd in the foreground ignores SIGTERM; nothing it holds needs a clean end (the
  // backing files are written through before each command completes).
  kill(-Pid_, SIGKILL);
  kill(Pid_, SIGKILL);
  // Waits until the child is really gone, going back to waiting when a signal interrupts, so no
  // zombie stays and no file is removed under a live tgtd.
  while (waitpid(Pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  Pid_ = -1;
}

// May run more than once, as after an explicit call followed by the destructor: each part resets
// its own state and then finds nothing to do. Files given to AddLunFile from outside Directory_
// are not touched.
void TgtTarget::Stop() {
  KillChild();
  for (const auto &[File, Number] : ControlFiles_) {
    // A file that has vanished gives nullopt, which is unequal to any number, so it is skipped
    // like one that was replaced.
    if (Inode(File) == Number) {
      std::error_code Ignored;
      std::filesystem::remove(File, Ignored);
    }
  }
  ControlFiles_.clear();
  if (!Directory_.empty()) {
    std::error_code Ignored;
    std::filesystem::remove_all(Directory_, Ignored);
    Directory_.clear();
  }
}

std::string TgtTarget::Log() const {
  return LogPath_.empty() ? std::string() : Redact(ReadWholeFile(LogPath_), Secrets_);
}

std::string TgtTarget::Tgtadm(const std::vector<std::string> &Arguments) {
  // Catches use after Stop. A tgtd that died by itself still has its pid here, and shows up as a
  // failing tgtadm below.
  if (Pid_ <= 0) {
    throw PeerError("tgtadm: tgtd on " + Portal() + " is not running");
  }
  std::vector<std::string> Command = {TgtadmPath_, "-C", std::to_string(ControlPort_), "--lld",
                                      "iscsi"};
  Command.insert(Command.end(), Arguments.begin(), Arguments.end());
  ProgramResult Result = RunProgram(Command, {.Timeout = kTgtadmTimeout});
  if (!Result.Succeeded()) {
    // Command can contain a CHAP password, so the secrets go along to Describe.
    throw PeerError("tgtadm failed: " + Describe(Command, Result, Secrets_));
  }
  return Result.Out;
}

// ---------------------------------------------------------------------------
// Targets and LUNs
// ---------------------------------------------------------------------------
void TgtTarget::CreateTarget(int Tid, const std::string &Name) {
  Tgtadm({"--op", "new", "--mode", "target", "--tid", std::to_string(Tid), "--targetname", Name});
}

void TgtTarget::DeleteTarget(int Tid) {
  Tgtadm({"--op", "delete", "--mode", "target", "--tid", std::to_string(Tid), "--force"});
  // Reached after tgtadm succeeded; a failed delete throws first and leaves the map as it was. The
  // image files stay on disk until Stop.
  std::erase_if(Backing_, [&](const auto &Entry) { return Entry.first.first == Tid; });
}

std::filesystem::path TgtTarget::AddLun(int Tid, int Lun, uint64_t Size, LunFill Fill) {
  std::filesystem::path File =
      Directory_ / ("tid" + std::to_string(Tid) + "-lun" + std::to_string(Lun) + ".img");
  {
    // The inner block closes the stream, and so flushes it, before the file is resized or handed
    // to tgtd. Using the same Tid and Lun again truncates the earlier image.
    std::ofstream Out(File, std::ios::binary | std::ios::trunc);
    if (Fill == LunFill::Pattern) {
      std::vector<char> Chunk(1 << 20);
      for (uint64_t Offset = 0; Offset < Size; Offset += Chunk.size()) {
        // The last chunk may be shorter: a Size of 1.5 MiB is written as 1048576 and then 524288
        // bytes.
        size_t Length = static_cast<size_t>(std::min<uint64_t>(Chunk.size(), Size - Offset));
        for (size_t Index = 0; Index < Length; ++Index) {
          Chunk[Index] = static_cast<char>(PatternByte(Offset + Index));
        }
        Out.write(Chunk.data(), static_cast<std::streamsize>(Length));
      }
    }
    if (!Out) {
      throw PeerError("cannot write the backing file " + File.string());
    }
  }
  if (Fill == LunFill::Zero) {
    std::filesystem::resize_file(File, Size);
  }
  AddLunFile(Tid, Lun, File);
  return File;
}

void TgtTarget::AddLunFile(int Tid, int Lun, const std::filesystem::path &File) {
  Tgtadm({"--op", "new", "--mode", "logicalunit", "--tid", std::to_string(Tid), "--lun",
          std::to_string(Lun), "--backing-store", std::filesystem::absolute(File).string()});
  // Stored as an absolute path, so BackingPath stays right if the test changes its working
  // directory, and recorded only once tgtd has accepted the LUN.
  Backing_[{Tid, Lun}] = std::filesystem::absolute(File);
}

void TgtTarget::DeleteLun(int Tid, int Lun) {
  Tgtadm({"--op", "delete", "--mode", "logicalunit", "--tid", std::to_string(Tid), "--lun",
          std::to_string(Lun)});
  // Forgets the path but leaves the file, so a caller that kept the path can still read it until
  // Stop.
  Backing_.erase({Tid, Lun});
}

std::filesystem::path TgtTarget::BackingPath(int Tid, int Lun) const {
  auto Found = Backing_.find({Tid, Lun});
  if (Found == Backing_.end()) {
    throw PeerError("no LUN " + std::to_string(Lun) + " on target " + std::to_string(Tid));
  }
  return Found->second;
}

std::vector<uint8_t> TgtTarget::ReadBacking(int Tid, int Lun) const {
  std::filesystem::path File = BackingPath(Tid, Lun);
  return ReadBacking(Tid, Lun, 0, static_cast<size_t>(std::filesystem::file_size(File)));
}

std::vector<uint8_t> TgtTarget::ReadBacking(int Tid, int Lun, uint64_t Offset,
                                            size_t Length) const {
  std::filesystem::path File = BackingPath(Tid, Lun);
  std::ifstream In(File, std::ios::binary);
  In.seekg(static_cast<std::streamoff>(Offset));
  std::vector<uint8_t> Bytes(Length);
  In.read(reinterpret_cast<char *>(Bytes.data()), static_cast<std::streamsize>(Length));
  // A short read is an error, not a shorter result: on a 1 MiB file, 512 bytes at offset 1048320
  // find just 256 and throw. A file that cannot be opened ends here too, for any Length above 0.
  if (static_cast<size_t>(In.gcount()) != Length) {
    throw PeerError("backing file " + File.string() + " has no " + std::to_string(Length) +
                    " bytes at " + std::to_string(Offset));
  }
  return Bytes;
}

// ---------------------------------------------------------------------------
// Who may log in
// ---------------------------------------------------------------------------
void TgtTarget::BindInitiatorAddress(int Tid, const std::string &Address) {
  Tgtadm({"--op", "bind", "--mode", "target", "--tid", std::to_string(Tid), "--initiator-address",
          Address});
}

void TgtTarget::UnbindInitiatorAddress(int Tid, const std::string &Address) {
  Tgtadm({"--op", "unbind", "--mode", "target", "--tid", std::to_string(Tid), "--initiator-address",
          Address});
}

void TgtTarget::BindInitiatorName(int Tid, const std::string &Name) {
  Tgtadm(
      {"--op", "bind", "--mode", "target", "--tid", std::to_string(Tid), "--initiator-name", Name});
}

// ---------------------------------------------------------------------------
// CHAP
// ---------------------------------------------------------------------------
void TgtTarget::AddAccount(const std::string &User, const std::string &Secret) {
  // Known before the command runs, so that its failure message is redacted too.
  Secrets_.push_back(Secret);
  Tgtadm({"--op", "new", "--mode", "account", "--user", User, "--password", Secret});
}

void TgtTarget::DeleteAccount(const std::string &User) {
  // Secrets_ keeps the deleted account's secret, because Log rereads the whole log and earlier
  // output must still be redacted.
  Tgtadm({"--op", "delete", "--mode", "account", "--user", User});
}

void TgtTarget::BindAccount(int Tid, const std::string &User, AccountDirection Direction) {
  std::vector<std::string> Arguments = {
      "--op", "bind", "--mode", "account", "--tid", std::to_string(Tid), "--user", User};
  if (Direction == AccountDirection::Outgoing) {
    Arguments.push_back("--outgoing");
  }
  Tgtadm(Arguments);
}

void TgtTarget::UnbindAccount(int Tid, const std::string &User, AccountDirection Direction) {
  std::vector<std::string> Arguments = {
      "--op", "unbind", "--mode", "account", "--tid", std::to_string(Tid), "--user", User};
  // The direction has to match the one used in BindAccount; Incoming is the form without a flag.
  if (Direction == AccountDirection::Outgoing) {
    Arguments.push_back("--outgoing");
  }
  Tgtadm(Arguments);
}

// ---------------------------------------------------------------------------
// Target parameters
// ---------------------------------------------------------------------------
void TgtTarget::UpdateTarget(int Tid, const std::string &Name, const std::string &Value) {
  Tgtadm({"--op", "update", "--mode", "target", "--tid", std::to_string(Tid), "--name", Name,
          "--value", Value});
}

void TgtTarget::SetRedirect(int Tid, const std::string &Address, uint16_t Port,
                            RedirectReason Reason) {
  // These are three separate commands, so a failure partway throws with the earlier values already
  // set. Finish the call before an initiator logs in.
  UpdateTarget(Tid, "RedirectAddress", Address);
  UpdateTarget(Tid, "RedirectPort", std::to_string(Port));
  UpdateTarget(Tid, "RedirectReason",
               Reason == RedirectReason::Temporary ? "Temporary" : "Permanent");
}

void TgtTarget::ClearRedirect(int Tid) {
  // An empty address is how tgtd forgets the redirection.
  UpdateTarget(Tid, "RedirectAddress", "");
}

// ---------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------
std::vector<TgtConnection> TgtTarget::Connections(int Tid) {
  // Session: <sid>
  //     Connection: <cid>
  //         Initiator: <name>
  //         IP Address: <address>
  std::istringstream Lines(
      Tgtadm({"--op", "show", "--mode", "conn", "--tid", std::to_string(Tid)}));
  std::vector<TgtConnection> Result;
  // Carried from a Session line to the Connection lines below it: a session with two connections
  // gives two entries with the same Sid, and one without connections gives none.
  uint64_t Sid = 0;
  for (std::string Line; std::getline(Lines, Line);) {
    std::string Text = Trim(Line);
    // Splitting at the first colon keeps later ones in the value, as in "Initiator:
    // iqn.2024-01.test:host".
    size_t Colon = Text.find(':');
    if (Colon == std::string::npos) {
      continue;
    }
    std::string Key = Text.substr(0, Colon);
    std::string Value = Trim(std::string_view(Text).substr(Colon + 1));
    if (Key == "Session") {
      Sid = std::stoull(Value);
    } else if (Key == "Connection") {
      // Name and address start empty and are filled in by the lines that follow. Those branches
      // check that Result is not empty, since back() on an empty vector is undefined.
      Result.push_back({Tid, Sid, static_cast<uint32_t>(std::stoul(Value)), {}, {}});
    } else if (Key == "Initiator" && !Result.empty()) {
      Result.back().Initiator = Value;
    } else if (Key == "IP Address" && !Result.empty()) {
      Result.back().Address = Value;
    }
  }
  return Result;
}

void TgtTarget::DeleteConnection(int Tid, uint64_t Sid, uint32_t Cid) {
  Tgtadm({"--op", "delete", "--mode", "conn", "--tid", std::to_string(Tid), "--sid",
          std::to_string(Sid), "--cid", std::to_string(Cid)});
}

void TgtTarget::DeleteSession(int Tid, uint64_t Sid) {
  bool Found = false;
  // The loop runs over a list fetched once, so deleting connections does not disturb it.
  for (const TgtConnection &Connection : Connections(Tid)) {
    if (Connection.Sid == Sid) {
      DeleteConnection(Tid, Sid, Connection.Cid);
      Found = true;
    }
  }
  if (!Found) {
    throw PeerError("target " + std::to_string(Tid) + " has no session " + std::to_string(Sid));
  }
}

bool TgtTarget::WaitForConnectionCount(int Tid, size_t Count, std::chrono::milliseconds Timeout) {
  auto Deadline = std::chrono::steady_clock::now() + Timeout;
  for (;;) {
    // Looks before checking the deadline, so a Timeout of zero still gets one look. The count must
    // match exactly, and a value that comes and goes between two polls is missed.
    if (Connections(Tid).size() == Count) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= Deadline) {
      return false;
    }
    std::this_thread::sleep_for(kPollSlice);
  }
}

std::unique_ptr<TgtTarget> StartTargetWithDisk(const std::string &Name, uint64_t Size,
                                               LunFill Fill) {
  RequireTgt();
  // Held by unique_ptr because the object cannot be copied or moved; if a later step throws, this
  // also destroys it and kills tgtd.
  auto Target = std::make_unique<TgtTarget>();
  Target->CreateTarget(1, Name);
  Target->AddLun(1, 1, Size, Fill);
  // Comes last, so that the target is opened to initiators once its disk is in place.
  Target->BindInitiatorAddress(1);
  return Target;
}

}  // namespace interop
