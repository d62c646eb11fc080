// The shell prompt's line editing.
#include "platform/line_editor.h"

#include "platform/names.h"

namespace platform {

namespace {

constexpr CHAR16 CTRL_A = 0x01, CTRL_C = 0x03, CTRL_D = 0x04, CTRL_E = 0x05, CTRL_U = 0x15;

}  // namespace

LineEditor::OUTCOME LineEditor::Key(const EFI_INPUT_KEY &Key) {
  if (Recalled_ > History_.size()) {
    Recalled_ = History_.size();
  }
  auto Recall = [&](size_t Index) {
    if (Recalled_ == History_.size()) {
      Typed_ = Text_;
    }
    Recalled_ = Index;
    Text_ = Index == History_.size() ? Typed_ : History_[Index];
    Cursor_ = Text_.size();
  };
  switch (Key.ScanCode) {
    case SCAN_NULL:
      break;
    case SCAN_LEFT:
      Cursor_ = Cursor_ == 0 ? 0 : Cursor_ - 1;
      return OUTCOME::Editing;
    case SCAN_RIGHT:
      Cursor_ = Cursor_ < Text_.size() ? Cursor_ + 1 : Cursor_;
      return OUTCOME::Editing;
    case SCAN_HOME:
      Cursor_ = 0;
      return OUTCOME::Editing;
    case SCAN_END:
      Cursor_ = Text_.size();
      return OUTCOME::Editing;
    case SCAN_DELETE:
      if (Cursor_ < Text_.size()) {
        Text_.erase(Cursor_, 1);
      }
      return OUTCOME::Editing;
    case SCAN_UP:
      if (Recalled_ > 0) {
        Recall(Recalled_ - 1);
      }
      return OUTCOME::Editing;
    case SCAN_DOWN:
      if (Recalled_ < History_.size()) {
        Recall(Recalled_ + 1);
      }
      return OUTCOME::Editing;
    default:
      return OUTCOME::Editing;  // Esc, function keys: nothing for a command line
  }
  CHAR16 C = Key.UnicodeChar;
  switch (C) {
    case CHAR_CARRIAGE_RETURN:
    case CHAR_LINEFEED:
      return OUTCOME::Line;
    case CHAR_BACKSPACE:
      if (Cursor_ > 0) {
        Text_.erase(--Cursor_, 1);
      }
      return OUTCOME::Editing;
    case CTRL_A:
      Cursor_ = 0;
      return OUTCOME::Editing;
    case CTRL_E:
      Cursor_ = Text_.size();
      return OUTCOME::Editing;
    case CTRL_U:
      Text_.clear();
      Cursor_ = 0;
      return OUTCOME::Editing;
    case CTRL_C:
      Text_.clear();
      Cursor_ = 0;
      Recalled_ = History_.size();
      return OUTCOME::Cancelled;
    case CTRL_D:
      if (Text_.empty()) {
        return OUTCOME::EndOfInput;
      }
      if (Cursor_ < Text_.size()) {
        Text_.erase(Cursor_, 1);
      }
      return OUTCOME::Editing;
    default:
      break;
  }
  // Tabs count as blanks; other control characters are no text.
  if (C == u'\t') {
    C = u' ';
  }
  if (C >= 0x20 && C != 0x7F) {
    Text_.insert(Cursor_++, 1, C);
  }
  return OUTCOME::Editing;
}

std::u16string LineEditor::TakeLine() {
  std::u16string Line = std::move(Text_);
  Text_.clear();
  Cursor_ = 0;
  Typed_.clear();
  if (!Line.empty() && (History_.empty() || History_.back() != Line)) {
    History_.push_back(Line);
  }
  Recalled_ = History_.size();
  return Line;
}

std::string LineEditor::Redraw(std::string_view Prompt) const {
  std::string Out = "\r" + std::string(Prompt) + Utf8(Text_) + "\x1b[K";
  if (Cursor_ < Text_.size()) {
    Out += "\x1b[" + std::to_string(Text_.size() - Cursor_) + "D";
  }
  return Out;
}

}  // namespace platform
