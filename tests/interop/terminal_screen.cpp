/*
 * Runs a program on a pseudo-terminal and keeps a character grid of what it displays. Bytes read
 * from the master side go both into a raw log and into the screen, whose parser turns them into
 * printed cells, cursor moves and erasures. Waiting for text, waiting for exit and typing all read
 * through the same pump, so the child's output is drained while the caller waits. The child's
 * status is collected once and cached, and the destructor relies on that to know whether a process
 * is still to be ended.
 */
#include "terminal_screen.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace interop {

// ---------------------------------------------------------------------------
// Screen
// ---------------------------------------------------------------------------

TerminalScreen::TerminalScreen(size_t Columns, size_t Rows)
    : Columns_(Columns), Rows_(Rows), Cells_(Rows, std::u32string(Columns, U' ')) {}

// The wrap is deferred: filling the last column leaves Column_ equal to Columns_, and the next
// character moves down. On 80 columns the 80th character stays on its row and the 81st starts the
// next one. Code that indexes by Column_ must allow for that one-past-the-end value.
void TerminalScreen::Put(char32_t C) {
  if (Column_ >= Columns_) {
    Column_ = 0;
    Row_++;
  }
  // Past the bottom, the top row is dropped and a blank one added, so Cells_ keeps exactly Rows_
  // rows.
  if (Row_ >= Rows_) {
    Cells_.erase(Cells_.begin());
    Cells_.push_back(std::u32string(Columns_, U' '));
    Row_ = Rows_ - 1;
  }
  Cells_[Row_][Column_++] = C;
}

void TerminalScreen::Control(char Final, const std::string &Parameters) {
  std::vector<long> Numbers;
  bool Private = !Parameters.empty() && Parameters[0] == '?';
  std::string Rest = Private ? Parameters.substr(1) : Parameters;
  size_t At = 0;
  // An empty parameter is stored as 0, so positions are kept: ";10" gives {0, 10}. The <= lets a
  // trailing semicolon yield its empty last parameter too.
  while (At <= Rest.size() && !Rest.empty()) {
    size_t End = Rest.find(';', At);
    std::string Part = Rest.substr(At, End == std::string::npos ? std::string::npos : End - At);
    Numbers.push_back(Part.empty() ? 0 : std::strtol(Part.c_str(), nullptr, 10));
    if (End == std::string::npos) {
      break;
    }
    At = End + 1;
  }
  // A missing or zero parameter takes the default, so a bare "H" goes to the top left corner.
  auto Number = [&](size_t Index, long Default) {
    return Index < Numbers.size() && Numbers[Index] != 0 ? Numbers[Index] : Default;
  };
  if (Private) {
    return;  // cursor visibility, alternate screen: nothing the screen shows
  }
  switch (Final) {
    case 'H':
    case 'f':
      // Parameters count from 1 and cells from 0, with the far edge as limit: on 24 rows "30;10"
      // gives row 23, column 9.
      Row_ = std::min<size_t>(Number(0, 1) - 1, Rows_ - 1);
      Column_ = std::min<size_t>(Number(1, 1) - 1, Columns_ - 1);
      break;
    case 'A':
      // The step is capped at the current row because the subtraction is unsigned and would wrap
      // below zero.
      Row_ -= std::min<size_t>(Number(0, 1), Row_);
      break;
    case 'B':
      Row_ = std::min<size_t>(Row_ + Number(0, 1), Rows_ - 1);
      break;
    case 'C':
      Column_ = std::min<size_t>(Column_ + Number(0, 1), Columns_ - 1);
      break;
    case 'D':
      Column_ -= std::min<size_t>(Number(0, 1), Column_);
      break;
    case 'G':
      Column_ = std::min<size_t>(Number(0, 1) - 1, Columns_ - 1);
      break;
    // Mode 0 erases from the cursor to the end, mode 1 from the start through the cursor's cell,
    // other modes the whole screen. The cursor stays put.
    case 'J': {
      long Mode = Numbers.empty() ? 0 : Numbers[0];
      size_t First = Mode == 0 ? Row_ : 0;
      size_t Last = Mode == 1 ? Row_ : Rows_ - 1;
      for (size_t R = First; R <= Last && R < Rows_; R++) {
        size_t From = (Mode == 0 && R == Row_) ? Column_ : 0;
        size_t To = (Mode == 1 && R == Row_) ? Column_ + 1 : Columns_;
        for (size_t Col = From; Col < To && Col < Columns_; Col++) {
          Cells_[R][Col] = U' ';
        }
      }
      break;
    }
    case 'K': {
      long Mode = Numbers.empty() ? 0 : Numbers[0];
      size_t From = Mode == 0 ? Column_ : 0;
      size_t To = Mode == 1 ? Column_ + 1 : Columns_;
      for (size_t Col = From; Col < To && Col < Columns_; Col++) {
        Cells_[Row_][Col] = U' ';
      }
      break;
    }
    default:
      break;  // colours and the rest change nothing that is read back
  }
}

// Pending_ outlives the call, so a sequence split between two reads is completed by the next one.
void TerminalScreen::Feed(const std::string &Bytes) {
  for (char Byte : Bytes) {
    if (!Pending_.empty() && Pending_[0] == '\x1b') {
      Pending_ += Byte;
      if (Pending_.size() == 2 && Byte != '[') {
        Pending_.clear();  // a two-character escape: nothing the screen shows
        continue;
      }
      // The size test keeps '[' itself, which lies in the final-byte range, from ending the
      // sequence. For ESC [ 2 ; 5 H, Control gets 'H' and "2;5".
      if (Pending_.size() > 2 && Byte >= 0x40 && Byte <= 0x7E) {
        Control(Byte, Pending_.substr(2, Pending_.size() - 3));
        Pending_.clear();
      }
      continue;
    }
    unsigned char U = static_cast<unsigned char>(Byte);
    if (!Pending_.empty()) {
      Pending_ += Byte;
      unsigned char Lead = static_cast<unsigned char>(Pending_[0]);
      size_t Length = Lead >= 0xF0 ? 4 : Lead >= 0xE0 ? 3 : 2;
      if (Pending_.size() == Length) {
        // The lead byte's length bits are masked off, then each following byte adds six bits: C3
        // A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
        char32_t C = Lead & (Length == 2 ? 0x1F : Length == 3 ? 0x0F : 0x07);
        for (size_t Index = 1; Index < Length; Index++) {
          C = (C << 6) | (static_cast<unsigned char>(Pending_[Index]) & 0x3F);
        }
        Pending_.clear();
        Put(C);
      }
      continue;
    }
    if (Byte == '\x1b' || U >= 0xC0) {
      Pending_ = Byte;
    } else if (Byte == '\r') {
      Column_ = 0;
    } else if (Byte == '\n') {
      // A line feed keeps the column; returning to column 0 takes a carriage return.
      if (++Row_ >= Rows_) {
        Cells_.erase(Cells_.begin());
        Cells_.push_back(std::u32string(Columns_, U' '));
        Row_ = Rows_ - 1;
      }
    } else if (Byte == '\b') {
      Column_ -= Column_ > 0 ? 1 : 0;
    } else if (U >= 0x20 && U < 0x80) {
      Put(U);
    }
  }
}

std::string TerminalScreen::Row(size_t Row) const {
  if (Row >= Rows_) {
    return "";
  }
  std::u32string Cells = Cells_[Row];
  while (!Cells.empty() && Cells.back() == U' ') {
    Cells.pop_back();
  }
  std::string Out;
  for (char32_t C : Cells) {
    if (C < 0x80) {
      Out += char(C);
    } else if (C < 0x800) {
      Out += char(0xC0 | (C >> 6));
      Out += char(0x80 | (C & 0x3F));
    } else {
      Out += char(0xE0 | (C >> 12));
      Out += char(0x80 | ((C >> 6) & 0x3F));
      Out += char(0x80 | (C & 0x3F));
    }
  }
  return Out;
}

std::string TerminalScreen::Text() const {
  std::string Out;
  for (size_t R = 0; R < Rows_; R++) {
    Out += Row(R) + "\n";
  }
  return Out;
}

// Rows are searched one at a time with trailing blanks cut, so text wrapped over two rows, or
// ending in blanks at a row's end, is not found.
bool TerminalScreen::Shows(const std::string &Wanted) const {
  for (size_t R = 0; R < Rows_; R++) {
    if (Row(R).find(Wanted) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Program
// ---------------------------------------------------------------------------

TerminalProgram::TerminalProgram(const std::vector<std::string> &Arguments, size_t Columns,
                                 size_t Rows)
    : Screen_(Columns, Rows) {
  struct winsize Size = {};
  Size.ws_col = static_cast<unsigned short>(Columns);
  Size.ws_row = static_cast<unsigned short>(Rows);
  // The pointers borrow from Arguments, which outlives the execv call. That call does not search
  // PATH, so the first argument must be a path.
  std::vector<char *> Argv;
  for (const std::string &Argument : Arguments) {
    Argv.push_back(const_cast<char *>(Argument.c_str()));
  }
  Argv.push_back(nullptr);
  Child_ = forkpty(&Master_, nullptr, nullptr, &Size);
  if (Child_ < 0) {
    throw std::runtime_error("forkpty failed");
  }
  if (Child_ == 0) {
    setenv("TERM", "xterm", 1);
    execv(Argv[0], Argv.data());
    // A failed execv shows up as exit status 127. _exit skips the exit handlers and stdio buffers
    // copied from the parent.
    _exit(127);
  }
  // Non-blocking, so that a full terminal buffer makes write return and lets Type drain output.
  fcntl(Master_, F_SETFL, fcntl(Master_, F_GETFL) | O_NONBLOCK);
}

TerminalProgram::~TerminalProgram() {
  // A negative Status_ means the child has not been reaped. It gets ten seconds after SIGTERM,
  // then SIGKILL and a blocking wait so no zombie remains.
  if (Child_ > 0 && Status_ < 0) {
    kill(Child_, SIGTERM);
    if (WaitForExit(std::chrono::seconds(10)) < 0) {
      kill(Child_, SIGKILL);
      waitpid(Child_, nullptr, 0);
    }
  }
  if (Master_ >= 0) {
    close(Master_);
  }
}

void TerminalProgram::Type(const std::string &Keys) {
  size_t Done = 0;
  while (Done < Keys.size()) {
    ssize_t Written = write(Master_, Keys.data() + Done, Keys.size() - Done);
    if (Written <= 0) {
      // Reading the output here lets a child that is blocked on writing get back to its input.
      Pump(std::chrono::milliseconds(10));
      continue;
    }
    Done += size_t(Written);
  }
}

bool TerminalProgram::Pump(std::chrono::milliseconds Wait) {
  struct pollfd Poll = {Master_, POLLIN, 0};
  if (poll(&Poll, 1, int(Wait.count())) <= 0) {
    return true;
  }
  char Buffer[4096];
  ssize_t Read = read(Master_, Buffer, sizeof(Buffer));
  if (Read <= 0) {
    // Nothing to read yet is not the end. On Linux, reading the master fails with EIO once the
    // slave side is closed, which gives false.
    return Read < 0 && errno == EAGAIN;
  }
  std::string Bytes(Buffer, size_t(Read));
  Output_ += Bytes;
  Screen_.Feed(Bytes);
  return true;
}

bool TerminalProgram::WaitFor(const std::string &Text, std::chrono::milliseconds Timeout) {
  auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (!Screen_.Shows(Text)) {
    // The screen is checked before reading, so text already shown returns at once; text that has
    // scrolled off does not count.
    if (std::chrono::steady_clock::now() > Deadline || !Pump(std::chrono::milliseconds(50))) {
      return Screen_.Shows(Text);
    }
  }
  return true;
}

int TerminalProgram::WaitForExit(std::chrono::milliseconds Timeout) {
  auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (Status_ < 0) {
    int Status = 0;
    if (waitpid(Child_, &Status, WNOHANG) == Child_) {
      // Death by signal is reported shell-style, for example 128 + 15 = 143 for SIGTERM. Storing
      // it keeps later calls from waiting on a reaped pid.
      Status_ = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
      // What it wrote last is still to be read.
      while (Pump(std::chrono::milliseconds(20)) && Output_.size() < (64u << 20)) {
        // Draining stops when nothing is ready at once, at end of output, or when the log reaches
        // 64 MiB, so a surviving descendant that keeps writing cannot hold it forever.
        struct pollfd Poll = {Master_, POLLIN, 0};
        if (poll(&Poll, 1, 0) <= 0) {
          break;
        }
      }
      break;
    }
    if (std::chrono::steady_clock::now() > Deadline) {
      return -1;
    }
    // Keeps reading while waiting, since a child stuck on a full terminal buffer could not exit.
    Pump(std::chrono::milliseconds(50));
  }
  return Status_;
}

}  // namespace interop
