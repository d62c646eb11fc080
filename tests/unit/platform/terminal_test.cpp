// Keys from a terminal's bytes: each sequence a terminal sends for a key, a lone Esc told
// from the start of a sequence only by whether more may come, UTF-8, and bytes that are
// no key taken whole so that none of them becomes text.
#include "platform/terminal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct KEY {
  UINT16 Scan;
  CHAR16 Char;
};

TEST(TerminalKeys, EachSequenceIsTheKeyItStandsFor) {
  struct CASE {
    const char *Bytes;
    bool Complete;
    size_t Taken;
    KEY Key;
  };
  const CASE Cases[] = {
      {"\x1b[A", true, 3, {SCAN_UP, 0}},
      {"\x1b[B", true, 3, {SCAN_DOWN, 0}},
      {"\x1b[C", true, 3, {SCAN_RIGHT, 0}},
      {"\x1bOD", true, 3, {SCAN_LEFT, 0}},
      {"\x1b[H", true, 3, {SCAN_HOME, 0}},
      {"\x1b[4~", true, 4, {SCAN_END, 0}},
      {"\x1b[1~", true, 4, {SCAN_HOME, 0}},
      {"\x1b[3~", true, 4, {SCAN_DELETE, 0}},
      {"\x1b[5~", true, 4, {SCAN_PAGE_UP, 0}},
      {"\x1b[6~", true, 4, {SCAN_PAGE_DOWN, 0}},
      {"\x1b[20~", true, 5, {SCAN_F9, 0}},
      {"\x1b[21~", true, 5, {SCAN_F10, 0}},
      {"\x1b[1;5A", true, 6, {SCAN_UP, 0}},      // Ctrl-Up is still Up
      {"\x1b[3;2~", true, 6, {SCAN_DELETE, 0}},  // Shift-Delete
      {"\x1b[[A", true, 4, {SCAN_F1, 0}},        // the Linux console's F1
      {"\x1b[99~x", true, 5, {SCAN_NULL, 0}},    // unknown: taken whole, no key
      {"\x1b[?1;2c", true, 7, {SCAN_NULL, 0}},   // a terminal's report: no key
      {"\x1b", true, 1, {SCAN_ESC, 0}},          // a lone Esc
      {"\x1b", false, 0, {SCAN_ESC, 0}},         // maybe the start of a sequence
      {"\x1b[", false, 0, {SCAN_NULL, 0}},
      {"\x1b[1;5", false, 0, {SCAN_NULL, 0}},
      {"\x1b[1;5", true, 5, {SCAN_NULL, 0}},  // cut short: nothing of it is a key
      {"\x1bq", true, 1, {SCAN_ESC, 0}},      // Esc, then q of its own
      {"\r", true, 1, {SCAN_NULL, CHAR_CARRIAGE_RETURN}},
      {"\n", true, 1, {SCAN_NULL, CHAR_CARRIAGE_RETURN}},
      {"\x7f", true, 1, {SCAN_NULL, CHAR_BACKSPACE}},
      {"\x03", true, 1, {SCAN_NULL, 3}},
      {"a", true, 1, {SCAN_NULL, u'a'}},
      {"\xc3\xa9", true, 2, {SCAN_NULL, u'\u00e9'}},
      {"\xe2\x82\xac", true, 3, {SCAN_NULL, u'\u20ac'}},
      {"\xe2\x82", false, 0, {SCAN_NULL, 0}},
      {"\xe2\x82", true, 2, {SCAN_NULL, u'\uFFFD'}},
      {"\xf0\x9f\x98\x80", true, 4, {SCAN_NULL, u'\uFFFD'}},  // beyond UCS-2
      {"\x80", true, 1, {SCAN_NULL, u'\uFFFD'}},
      {"\xc3"
       "a",
       true,
       1,
       {SCAN_NULL, u'\uFFFD'}},  // broken off; "a" is a key of its own
  };
  for (const CASE &Case : Cases) {
    std::string Bytes = Case.Bytes;
    SCOPED_TRACE(testing::PrintToString(Bytes) + (Case.Complete ? " complete" : " more may come"));
    EFI_INPUT_KEY Key{};
    size_t Taken = platform::DecodeTerminalKey(Bytes, Case.Complete, &Key);
    EXPECT_EQ(Taken, Case.Taken);
    if (Taken != 0) {
      EXPECT_EQ(Key.ScanCode, Case.Key.Scan);
      EXPECT_EQ(Key.UnicodeChar, Case.Key.Char);
    }
  }
  EFI_INPUT_KEY Key{};
  EXPECT_EQ(platform::DecodeTerminalKey("", true, &Key), 0u);
}

}  // namespace
