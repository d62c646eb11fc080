// A person's terminal for the platform's interactive faces (the setup browser and the
// shell prompt): raw mode for a run, keys decoded from the terminal's bytes, the
// terminal's size. The decoder is a plain function of bytes, so that anything may feed
// it (a file descriptor, a test, a fuzzer).
#pragma once

#include <termios.h>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "uefi/protocol/simple_text.h"

namespace platform {

// The first key of Bytes as a firmware console key, and the bytes it took: arrows, Home,
// End, PgUp, PgDn, Delete, Insert and F1-F12 from their VT100/xterm sequences, a lone
// escape as Esc, CR or LF as Enter, DEL or BS as Backspace, other control characters as
// themselves, UTF-8 as characters (anything beyond UCS-2, or malformed, as U+FFFD). An
// escape sequence that is not known is taken whole and gives no key (ScanCode and
// UnicodeChar 0), so that none of it reaches a command as text. 0 bytes taken when Bytes
// may be the start of a longer key and more may come (Complete false); with Complete set,
// what is there is decoded as it stands. Never more than Bytes.size().
size_t DecodeTerminalKey(std::string_view Bytes, bool Complete, EFI_INPUT_KEY *Key);

// The terminal behind a file descriptor in raw mode (no echo, no line discipline, no
// signals from Ctrl-C) for the object's life; nothing when it is no terminal.
class TerminalRawMode {
 public:
  explicit TerminalRawMode(int Fd);
  ~TerminalRawMode();
  TerminalRawMode(const TerminalRawMode &) = delete;
  TerminalRawMode &operator=(const TerminalRawMode &) = delete;

 private:
  int Fd_;
  termios Saved_{};
  bool Active_ = false;
};

// Keys read from a file descriptor. A lone Esc is told from the start of a sequence by a
// pause of 50 ms after it.
class TerminalKeys {
 public:
  explicit TerminalKeys(int Fd) : Fd_(Fd) {}
  // None at the end of the input.
  std::optional<EFI_INPUT_KEY> Next();

 private:
  bool Read(int TimeoutMs);  // one read into Held_; false at the end or on a timeout
  int Fd_;
  std::string Held_;
  bool Ended_ = false;
};

// Columns and rows of the terminal behind Fd; none when it is no terminal.
std::optional<std::pair<size_t, size_t>> TerminalSize(int Fd);

// Writes all of Text (retrying after signals); stops at an error.
void WriteAll(int Fd, std::string_view Text);

}  // namespace platform
