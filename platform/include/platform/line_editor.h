// The shell prompt's line editing, a key at a time (keys as DecodeTerminalKey gives them):
// Left/Right, Home/End (and Ctrl-A/Ctrl-E) move the cursor, Backspace and Delete erase on
// either side of it, typing inserts at it, Up/Down walk the lines entered before, Ctrl-C
// drops the line, Ctrl-U erases it, Ctrl-D on an empty line ends the input (elsewhere it
// deletes at the cursor). Escape sequences and other control keys never become text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/protocol/simple_text.h"

namespace platform {

class LineEditor {
 public:
  enum class OUTCOME { Editing, Line, Cancelled, EndOfInput };

  OUTCOME Key(const EFI_INPUT_KEY &Key);
  const std::u16string &Text() const { return Text_; }
  size_t Cursor() const { return Cursor_; }
  // After OUTCOME::Line: the line entered, kept in the history (unless empty or the same as
  // the last), and the editor empty again.
  std::u16string TakeLine();
  const std::vector<std::u16string> &History() const { return History_; }
  // What redraws the line on an ANSI terminal after Prompt, the cursor left where it is.
  std::string Redraw(std::string_view Prompt) const;

 private:
  std::u16string Text_;
  size_t Cursor_ = 0;
  std::vector<std::u16string> History_;
  size_t Recalled_ = 0;   // index into History_; History_.size() is the line being typed
  std::u16string Typed_;  // the line being typed while the history is walked
};

}  // namespace platform
