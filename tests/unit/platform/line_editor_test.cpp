// The shell prompt's line editing: each key's effect on the line and its cursor, the
// history walked with Up and Down, Ctrl-C, Ctrl-D, and what redraws the line.
#include "platform/line_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/names.h"
#include "platform/terminal.h"

namespace {

// Feeds a terminal's bytes to the editor; the outcome of the last key.
platform::LineEditor::OUTCOME Type(platform::LineEditor &Editor, std::string_view Bytes) {
  platform::LineEditor::OUTCOME Outcome = platform::LineEditor::OUTCOME::Editing;
  while (!Bytes.empty()) {
    EFI_INPUT_KEY Key{};
    size_t Taken = platform::DecodeTerminalKey(Bytes, true, &Key);
    Bytes.remove_prefix(Taken);
    Outcome = Editor.Key(Key);
  }
  return Outcome;
}

TEST(LineEditor, KeysEditTheLineAtItsCursor) {
  using O = platform::LineEditor::OUTCOME;
  struct CASE {
    const char *Keys;
    const char *Line;
    size_t Cursor;
    O Outcome;
  };
  const CASE Cases[] = {
      {"abc", "abc", 3, O::Editing},
      {"abc\x1b[D\x1b[Dx", "axbc", 2, O::Editing},
      {"abc\x1b[Hx", "xabc", 1, O::Editing},
      {"abc\x01x\x05y", "xabcy", 5, O::Editing},  // Ctrl-A, Ctrl-E
      {"abc\x1b[H\x1b[3~", "bc", 0, O::Editing},
      {"abc\x1b[D\x7f", "ac", 1, O::Editing},
      {"abc\x1b[C\x1b[C", "abc", 3, O::Editing},  // Right stops at the end
      {"\x7f\x1b[3~\x1b[D", "", 0, O::Editing},   // nothing to erase or pass
      {"abc\x15", "", 0, O::Editing},             // Ctrl-U
      {"ab\x1b[D\x04", "a", 1, O::Editing},       // Ctrl-D deletes inside a line
      {"a\tb", "a b", 3, O::Editing},
      {"a\x1b[15~\x1b[2~\x1b\x07"
       "b",
       "ab", 2, O::Editing},  // F5, Insert, Esc, Ctrl-G
      {"abc\x03", "", 0, O::Cancelled},
      {"\x04", "", 0, O::EndOfInput},
      {"ls\r", "ls", 2, O::Line},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(Case.Keys)));
    platform::LineEditor Editor;
    EXPECT_EQ(Type(Editor, Case.Keys), Case.Outcome);
    EXPECT_EQ(platform::Utf8(Editor.Text()), Case.Line);
    EXPECT_EQ(Editor.Cursor(), Case.Cursor);
  }
}

TEST(LineEditor, UpAndDownWalkTheLinesEnteredBefore) {
  platform::LineEditor Editor;
  for (const char *Line : {"map", "help", "help", "", "ls"}) {
    (void)Type(Editor, std::string(Line) + "\r");
    (void)Editor.TakeLine();
  }
  // Empty lines and a repeat are not kept.
  EXPECT_EQ(Editor.History(), (std::vector<std::u16string>{u"map", u"help", u"ls"}));
  (void)Type(Editor, "cd");
  (void)Type(Editor, "\x1b[A");
  EXPECT_EQ(Editor.Text(), u"ls");
  (void)Type(Editor, "\x1b[A\x1b[A\x1b[A");  // not past the first
  EXPECT_EQ(Editor.Text(), u"map");
  EXPECT_EQ(Editor.Cursor(), 3u);
  (void)Type(Editor, "\x1b[B");
  EXPECT_EQ(Editor.Text(), u"help");
  (void)Type(Editor, "\x1b[B\x1b[B");  // back to what was being typed
  EXPECT_EQ(Editor.Text(), u"cd");
  (void)Type(Editor, "\x1b[A!\r");  // a recalled line edited is a new one
  EXPECT_EQ(Editor.TakeLine(), u"ls!");
  EXPECT_EQ(Editor.History().back(), u"ls!");
  EXPECT_EQ(Editor.Text(), u"");
}

TEST(LineEditor, TheLineIsRedrawnWithTheCursorWhereItIs) {
  platform::LineEditor Editor;
  (void)Type(Editor, "echo\x1b[D\x1b[D");
  EXPECT_EQ(Editor.Redraw("Shell> "), "\rShell> echo\x1b[K\x1b[2D");
  (void)Type(Editor, "\x05");
  EXPECT_EQ(Editor.Redraw("> "), "\r> echo\x1b[K");
}

}  // namespace
