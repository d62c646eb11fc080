// Raw mode, key decoding and the size of a person's terminal.
#include "platform/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// CSI and SS3 sequences by their text after "ESC [" or "ESC O".
constexpr std::pair<std::string_view, UINT16> SEQUENCES[] = {
    {"A", SCAN_UP},       {"B", SCAN_DOWN},       {"C", SCAN_RIGHT},   {"D", SCAN_LEFT},
    {"H", SCAN_HOME},     {"F", SCAN_END},        {"1~", SCAN_HOME},   {"7~", SCAN_HOME},
    {"4~", SCAN_END},     {"8~", SCAN_END},       {"2~", SCAN_INSERT}, {"3~", SCAN_DELETE},
    {"5~", SCAN_PAGE_UP}, {"6~", SCAN_PAGE_DOWN}, {"P", SCAN_F1},      {"Q", SCAN_F2},
    {"R", SCAN_F3},       {"S", SCAN_F4},         {"11~", SCAN_F1},    {"12~", SCAN_F2},
    {"13~", SCAN_F3},     {"14~", SCAN_F4},       {"15~", SCAN_F5},    {"17~", SCAN_F6},
    {"18~", SCAN_F7},     {"19~", SCAN_F8},       {"20~", SCAN_F9},    {"21~", SCAN_F10},
    {"23~", SCAN_F11},    {"24~", SCAN_F12},      {"[A", SCAN_F1},     {"[B", SCAN_F2},
    {"[C", SCAN_F3},      {"[D", SCAN_F4},        {"[E", SCAN_F5},
};

// Returns how many bytes the key used, or 0 when the bytes could still grow into a longer
// sequence. With Complete set the result is never 0, so TerminalKeys::Next is sure to make
// progress.
size_t DecodeEscape(std::string_view Bytes, bool Complete, EFI_INPUT_KEY *Key) {
  *Key = {SCAN_ESC, 0};
  if (Bytes.size() == 1) {
    return Complete ? 1 : 0;
  }
  if (Bytes[1] != '[' && Bytes[1] != 'O') {
    return 1;  // Esc, then a key of its own
  }
  // Parameters and intermediates (0x20-0x3F) up to the final byte (0x40-0x7E); the
  // Linux console's "ESC [ [ A" function keys carry one more "[".
  size_t End = 2;
  if (Bytes[1] == '[' && End < Bytes.size() && Bytes[End] == '[') {
    End++;
  }
  while (End < Bytes.size() && static_cast<UINT8>(Bytes[End]) >= 0x20 &&
         static_cast<UINT8>(Bytes[End]) <= 0x3F) {
    End++;
  }
  if (End >= Bytes.size()) {
    if (!Complete) {
      return 0;
    }
    *Key = {SCAN_NULL, 0};  // cut short: nothing of it is a key
    return Bytes.size();
  }
  UINT8 Final = static_cast<UINT8>(Bytes[End]);
  // In "ESC [ ESC" the second Esc lands here with End at 2: the first two bytes go without a key
  // and the second Esc is decoded afresh.
  if (Final < 0x40 || Final > 0x7E) {
    *Key = {SCAN_NULL, 0};
    return End;  // not a sequence; what broke it is a key of its own
  }
  // End is the index of the final byte, so a count of End - 1 includes it: for "ESC [ 3 ~" End is
  // 3 and Body is "3~".
  std::string_view Body = Bytes.substr(2, End - 1);
  // A modifier ("1;5A" for Ctrl-Up) does not change which key it is.
  std::string Plain(Body);
  if (size_t Semicolon = Plain.find(';'); Semicolon != std::string::npos) {
    // Joins the first parameter to the final byte, so "3;5~" becomes "3~". "1;5A" becomes "1A" and
    // then loses its 1, because the table lists arrows as bare letters.
    Plain = Plain.substr(0, Semicolon) + Plain.substr(Plain.size() - 1);
    if (Plain.size() == 2 && Plain[0] == '1' && Plain[1] != '~') {
      Plain.erase(0, 1);
    }
  }
  *Key = {SCAN_NULL, 0};
  for (const auto &[Text, Scan] : SEQUENCES) {
    if (Plain == Text) {
      *Key = {Scan, 0};
      break;
    }
  }
  return End + 1;
}

// Expects a lead byte of 0x80 or more. Malformed input, and characters beyond 0xFFFF that do not
// fit one CHAR16, come out as U+FFFD.
size_t DecodeUtf8(std::string_view Bytes, bool Complete, EFI_INPUT_KEY *Key) {
  UINT8 Lead = static_cast<UINT8>(Bytes[0]);
  size_t More = Lead >= 0xF0 ? 3 : Lead >= 0xE0 ? 2 : Lead >= 0xC0 ? 1 : 0;
  *Key = {SCAN_NULL, u'\uFFFD'};
  if (Lead >= 0x80 && Lead < 0xC0) {
    return 1;  // a continuation byte without its lead
  }
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for one, two or three further
  // bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
  UINT32 Code = Lead & (0x3F >> More);
  for (size_t I = 1; I <= More; ++I) {
    if (I >= Bytes.size()) {
      return Complete ? Bytes.size() : 0;
    }
    UINT8 B = static_cast<UINT8>(Bytes[I]);
    if ((B & 0xC0) != 0x80) {
      return I;  // broken off: the byte that broke it starts the next key
    }
    Code = (Code << 6) | (B & 0x3F);
  }
  if (Code <= 0xFFFF && !(Code >= 0xD800 && Code <= 0xDFFF)) {
    Key->UnicodeChar = static_cast<CHAR16>(Code);
  }
  return More + 1;
}

}  // namespace

// A result of 0 asks for more bytes. A key with neither scan code nor character means the bytes
// were used up without a key.
size_t DecodeTerminalKey(std::string_view Bytes, bool Complete, EFI_INPUT_KEY *Key) {
  *Key = {SCAN_NULL, 0};
  if (Bytes.empty()) {
    return 0;
  }
  UINT8 First = static_cast<UINT8>(Bytes[0]);
  switch (First) {
    case 0x1B:
      return DecodeEscape(Bytes, Complete, Key);
    case '\r':
    case '\n':
      *Key = {SCAN_NULL, CHAR_CARRIAGE_RETURN};
      return 1;
    case 0x7F:
    case 0x08:
      *Key = {SCAN_NULL, CHAR_BACKSPACE};
      return 1;
    default:
      if (First < 0x80) {
        *Key = {SCAN_NULL, static_cast<CHAR16>(First)};
        return 1;
      }
      return DecodeUtf8(Bytes, Complete, Key);
  }
}

TerminalRawMode::TerminalRawMode(int Fd) : Fd_(Fd) {
  if (isatty(Fd) && tcgetattr(Fd, &Saved_) == 0) {
    termios Raw = Saved_;
    // Without ISIG and ICANON, Ctrl-C and single keystrokes arrive as plain bytes at once; without
    // IXON so do Ctrl-S and Ctrl-Q.
    Raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    Raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    Raw.c_cc[VMIN] = 1;
    Raw.c_cc[VTIME] = 0;
    Active_ = tcsetattr(Fd, TCSANOW, &Raw) == 0;
  }
}

TerminalRawMode::~TerminalRawMode() {
  if (Active_) {
    (void)tcsetattr(Fd_, TCSANOW, &Saved_);
  }
}

// Appends whatever has arrived to Held_; a negative timeout blocks. A timeout returns false but
// leaves Ended_ clear, while end of input or a read error sets it for good.
bool TerminalKeys::Read(int TimeoutMs) {
  if (Ended_) {
    return false;
  }
  if (TimeoutMs >= 0) {
    pollfd P{Fd_, POLLIN, 0};
    int Ready;
    do {
      Ready = poll(&P, 1, TimeoutMs);
    } while (Ready < 0 && errno == EINTR);
    if (Ready <= 0) {
      return false;
    }
  }
  char Buffer[256];
  for (;;) {
    ssize_t Got = read(Fd_, Buffer, sizeof(Buffer));
    if (Got > 0) {
      Held_.append(Buffer, static_cast<size_t>(Got));
      return true;
    }
    if (Got < 0 && errno == EINTR) {
      continue;
    }
    Ended_ = true;
    return false;
  }
}

std::optional<EFI_INPUT_KEY> TerminalKeys::Next() {
  for (;;) {
    if (Held_.empty() && !Read(-1)) {
      return std::nullopt;
    }
    EFI_INPUT_KEY Key;
    size_t Taken = DecodeTerminalKey(Held_, Ended_, &Key);
    // A lone Esc looks like the start of an arrow key, so up to 50 ms is allowed for each further
    // piece. After that the held bytes are decoded as complete.
    while (Taken == 0 && Read(50)) {
      Taken = DecodeTerminalKey(Held_, Ended_, &Key);
    }
    if (Taken == 0) {
      Taken = DecodeTerminalKey(Held_, true, &Key);
    }
    Held_.erase(0, Taken);
    // Unknown sequences and NUL bytes decode to an empty key; they are dropped and the loop goes
    // on to the next one.
    if (Key.ScanCode != SCAN_NULL || Key.UnicodeChar != 0) {
      return Key;
    }
  }
}

// Gives columns first, then rows. A terminal that reports zero for either counts as having no
// known size.
std::optional<std::pair<size_t, size_t>> TerminalSize(int Fd) {
  winsize Size{};
  if (ioctl(Fd, TIOCGWINSZ, &Size) != 0 || Size.ws_col == 0 || Size.ws_row == 0) {
    return std::nullopt;
  }
  return std::pair<size_t, size_t>{Size.ws_col, Size.ws_row};
}

// Continues after short writes and interruptions. Any other failure ends it quietly with the rest
// of the text unwritten.
void WriteAll(int Fd, std::string_view Text) {
  size_t Done = 0;
  while (Done < Text.size()) {
    ssize_t Wrote = write(Fd, Text.data() + Done, Text.size() - Done);
    if (Wrote < 0 && errno == EINTR) {
      continue;
    }
    if (Wrote <= 0) {
      return;
    }
    Done += static_cast<size_t>(Wrote);
  }
}

}  // namespace platform
