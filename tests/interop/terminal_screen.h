// A program on a pseudo-terminal as a person at a terminal meets it: it is
// started with its output going to a screen of rows and columns kept here from
// the bytes it writes (text, carriage return, line feed, backspace and the
// ANSI/VT100 controls a full-screen program uses: cursor position and moves,
// erase in display and line; colours and modes are read and ignored), and keys
// are typed into it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace interop {

class TerminalScreen {
 public:
  TerminalScreen(size_t Columns, size_t Rows);

  // The bytes a program wrote, in order.
  void Feed(const std::string &Bytes);

  // One row, trailing blanks removed.
  std::string Row(size_t Row) const;
  // Every row joined with "\n".
  std::string Text() const;
  bool Shows(const std::string &Text) const;

 private:
  void Put(char32_t C);
  void Control(char Final, const std::string &Parameters);

  size_t Columns_, Rows_;
  std::vector<std::u32string> Cells_;
  size_t Column_ = 0, Row_ = 0;
  std::string Pending_;  // an escape sequence or a UTF-8 character not complete yet
};

// A program started on a new pseudo-terminal of the given size.
class TerminalProgram {
 public:
  TerminalProgram(const std::vector<std::string> &Arguments, size_t Columns, size_t Rows);
  ~TerminalProgram();
  TerminalProgram(const TerminalProgram &) = delete;
  TerminalProgram &operator=(const TerminalProgram &) = delete;

  // Typed at the keyboard.
  void Type(const std::string &Keys);
  // Reads what the program writes until the screen shows Text or Timeout has
  // passed; whether it does.
  bool WaitFor(const std::string &Text, std::chrono::milliseconds Timeout);
  // Reads until the program ends or Timeout has passed; its exit status, or -1.
  int WaitForExit(std::chrono::milliseconds Timeout);

  const TerminalScreen &Screen() const { return Screen_; }
  // Everything written so far, as bytes.
  const std::string &Output() const { return Output_; }

  static constexpr const char *Up = "\x1b[A";
  static constexpr const char *Down = "\x1b[B";
  static constexpr const char *Right = "\x1b[C";
  static constexpr const char *Left = "\x1b[D";
  static constexpr const char *Enter = "\r";
  static constexpr const char *Escape = "\x1b";

 private:
  // Reads what is there within Wait; false at end of output.
  bool Pump(std::chrono::milliseconds Wait);

  int Master_ = -1;
  pid_t Child_ = -1;
  int Status_ = -1;
  TerminalScreen Screen_;
  std::string Output_;
};

}  // namespace interop
