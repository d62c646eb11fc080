// The print engine: conversions, flags, widths and precisions, line ends,
// status texts, truncation at every buffer size, and Ucs2FromValue. Numbers are
// cross-checked against glibc's snprintf wherever the two languages agree.
#include "support/print.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/primitives.h"

namespace {

// Counted in characters for both kinds of buffer. It has to exceed each full text plus terminator,
// so that the helpers below see uncut output.
constexpr size_t LARGE = 512;

std::u16string Widen(const std::string &Text) {
  std::u16string Wide;
  for (char C : Text) {
    Wide.push_back((unsigned char)C);
  }
  return Wide;
}

// The arguments travel on through a C variable argument list, where nothing converts them to the
// type that the conversion reads. Callers must therefore cast to the exact width, such as INT64
// for %ld and UINTN for a '*' width.
template <typename... ARGUMENTS>
std::string Ascii(const char *Format, ARGUMENTS... Arguments) {
  char Buffer[LARGE];
  // The filler contains no zero byte, so strlen below finds the terminator that AsciiFormat wrote
  // and not a leftover one.
  memset(Buffer, '#', sizeof(Buffer));
  UINTN Written = AsciiFormat(Buffer, sizeof(Buffer), Format, Arguments...);
  // The returned count leaves out the terminator.
  EXPECT_EQ(strlen(Buffer), Written) << Format;
  return std::string(Buffer);
}

template <typename... ARGUMENTS>
std::u16string Ucs2(const CHAR16 *Format, ARGUMENTS... Arguments) {
  CHAR16 Buffer[LARGE];
  std::fill(std::begin(Buffer), std::end(Buffer), u'#');
  // The size is passed in bytes, while the returned count is in characters.
  UINTN Written = Ucs2Format(Buffer, sizeof(Buffer), Format, Arguments...);
  std::u16string Text(Buffer);
  EXPECT_EQ(Text.size(), Written);
  return Text;
}

// One ASCII format through both entry points; both must give the same text.
template <typename... ARGUMENTS>
std::string Both(const char *Format, ARGUMENTS... Arguments) {
  // The arguments are used twice, so any text or structure they point to must stay unchanged
  // between the two calls.
  std::string Narrow = Ascii(Format, Arguments...);
  std::u16string Wide = Ucs2(Widen(Format).c_str(), Arguments...);
  EXPECT_EQ(Widen(Narrow), Wide) << "UCS-2 output differs for " << Format;
  return Narrow;
}

// Got is filled while the table is being built, so all the formatting calls of a table have run
// before Check compares its first row.
struct CASE {
  const char *Name;
  std::string Got;
  std::string Want;
};

void Check(const std::vector<CASE> &Cases) {
  for (const CASE &Case : Cases) {
    EXPECT_EQ(Case.Want, Case.Got) << Case.Name;
  }
}

// Its magnitude, 2^63, does not fit in an INT64, so an engine that simply negated negative numbers
// would overflow here.
const INT64 INT64_LOWEST = INT64_MIN;

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

TEST(PrintNumbers, WidthPrecisionAndSigns) {
  // Zero fill counts the sign as part of the width, so -42 in five places is "-0042". A precision
  // counts digits alone, so %.5d gives "-00042". A zero with precision 0 has no digits, and a '.'
  // without a number means 1, not 0 as in C.
  Check({
      {"%5d", Both("%5d", 42), "   42"},
      {"%-5d|", Both("%-5d|", 42), "42   |"},
      {"%05d", Both("%05d", 42), "00042"},
      {"%05d negative", Both("%05d", -42), "-0042"},
      {"%.5d negative", Both("%.5d", -42), "-00042"},
      {"%5.3d", Both("%5.3d", 42), "  042"},
      {"%+d", Both("%+d", 5), "+5"},
      {"% d", Both("% d", 5), " 5"},
      {"%.0d of 0", Both("%.0d", 0), ""},
      {"%3.0d of 0", Both("%3.0d", 0), "   "},
      {"%.d takes precision 1", Both("%.d", 0), "0"},
      {"%ld lowest", Both("%ld", INT64_LOWEST), "-9223372036854775808"},
      {"%Ld", Both("%Ld", (INT64)1234567890123), "1234567890123"},
      {"%d reads 32 bits", Both("%d", (INT32)-1), "-1"},
      {"%-05d ignores zero fill", Both("%-05d|", 42), "42   |"},
      {"%05.1d ignores zero fill", Both("%05.1d", 42), "   42"},
      {"later width replaces", Both("%3*d", (UINTN)6, 42), "    42"},
  });
}

TEST(PrintNumbers, Grouping) {
  // Commas count towards the width: 1,234,567 takes nine places, so a width of 10 adds one blank.
  // Grouping switches off both zero fill and precision, which is why %,.8d of 12 stays "12" and
  // %,.0d of 0 still prints its digit.
  Check({
      {"%,d", Both("%,d", 1234567), "1,234,567"},
      {"%,010d", Both("%,010d", 1234567), " 1,234,567"},
      {"%,d negative", Both("%,d", -1234), "-1,234"},
      {"%,d three digits", Both("%,d", 999), "999"},
      {"%,d four digits", Both("%,d", 1000), "1,000"},
      {"%,d zero", Both("%,d", 0), "0"},
      {"%,.0d still shows 0", Both("%,.0d", 0), "0"},
      {"%,.8d precision forced", Both("%,.8d", 12), "12"},
      {"%,ld lowest", Both("%,ld", INT64_LOWEST), "-9,223,372,036,854,775,808"},
      {"%-,8d|", Both("%-,8d|", 12345), "12,345  |"},
      {"hexadecimal is never grouped", Both("%,x", 0x123456), "123456"},
  });
}

TEST(PrintNumbers, Hexadecimal) {
  // Digits are upper case for both letters; what 'X' adds is zero fill, so 255 is "  FF" with %4x
  // and "00FF" with %4X. A '-' cancels the fill. %p is 64 bits wide, fills with zeros and drops
  // sign flags.
  Check({
      {"%x", Both("%x", 255), "FF"},
      {"%4x", Both("%4x", 255), "  FF"},
      {"%4X", Both("%4X", 255), "00FF"},
      {"%-4X|", Both("%-4X|", 255), "FF  |"},
      {"%.4X", Both("%.4X", 255), "00FF"},
      {"%x of -1", Both("%x", -1), "FFFFFFFF"},
      {"%lx of -1", Both("%lx", (INT64)-1), "FFFFFFFFFFFFFFFF"},
      {"%x lower case digits never", Both("%x", 0xabcdef), "ABCDEF"},
      {"%+x signs act", Both("%+x", 10), "+A"},
      {"% x", Both("% x", 10), " A"},
      {"%p", Both("%p", (UINTN)0x1000), "1000"},
      {"%8p", Both("%8p", (UINTN)0x1000), "00001000"},
      {"%+p has no sign", Both("%+ p", (UINTN)0xFFFFFFFFFFFFFFFFull), "FFFFFFFFFFFFFFFF"},
      {"%.0x of 0", Both("%.0x", 0), ""},
  });
}

// Where this language and C agree: decimal with every mix of flags, width and
// precision; hexadecimal ('x' is upper case here) with '-' and '0'.
TEST(PrintNumbers, DecimalAndHexadecimalMatchSnprintf) {
  // Contradictory pairs are included on purpose: '-' has to win over '0', and '+' over a blank, as
  // in C.
  const char *Flags[] = {"", "-", "+", " ", "0", "-0", "+0", " 0", "+-", "- ", "+ ", "-+0"};
  const char *Widths[] = {"", "1", "5", "12", "25"};
  // Together with the value 0, ".0" covers the number without digits, which leaves just the sign
  // and the padding.
  const char *Precisions[] = {"", ".0", ".1", ".3", ".15"};
  const INT32 Values32[] = {0, 1, -1, 42, -42, 12345, 2147483647, INT32_MIN};
  const INT64 Values64[] = {0, -1, 1000000000000000000, INT64_MAX, INT64_LOWEST};
  char Want[LARGE];
  for (const char *Flag : Flags) {
    for (const char *Width : Widths) {
      for (const char *Precision : Precisions) {
        std::string Spec = std::string("%") + Flag + Width + Precision;
        for (INT32 Value : Values32) {
          // snprintf runs with the very same flags, width and precision, so the expected text
          // needs no hand-written rules.
          snprintf(Want, sizeof(Want), (Spec + "d").c_str(), Value);
          ASSERT_EQ(Want, Both((Spec + "d").c_str(), Value)) << Spec << "d of " << Value;
        }
        for (INT64 Value : Values64) {
          // C gets "lld" and a long long, while this engine reads a full INT64 for "ld".
          snprintf(Want, sizeof(Want), (Spec + "lld").c_str(), (long long)Value);
          ASSERT_EQ(Want, Both((Spec + "ld").c_str(), Value)) << Spec << "ld of " << Value;
        }
        // This engine does print a sign for hexadecimal, "+A" for %+x of 10, so such flags have no
        // C counterpart. The decimal checks must stay above this line, or they would be skipped as
        // well.
        if (strchr(Flag, '+') != nullptr || strchr(Flag, ' ') != nullptr) {
          continue;  // C ignores sign flags on unsigned conversions
        }
        for (INT32 Value : Values32) {
          // C needs 'X' for upper case digits. The engine is asked for 'x', because its 'X' would
          // add zero fill that the flags did not request.
          snprintf(Want, sizeof(Want), (Spec + "X").c_str(), (unsigned)Value);
          // The value goes in signed and has to come out as its 32-bit pattern, without the sign
          // extended: -1 is FFFFFFFF, not sixteen digits.
          ASSERT_EQ(Want, Both((Spec + "x").c_str(), Value)) << Spec << "x of " << Value;
        }
        for (INT64 Value : Values64) {
          snprintf(Want, sizeof(Want), (Spec + "llX").c_str(), (unsigned long long)Value);
          ASSERT_EQ(Want, Both((Spec + "lx").c_str(), Value)) << Spec << "lx of " << Value;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Strings and characters
// ---------------------------------------------------------------------------

TEST(PrintStrings, WidthAndPrecision) {
  // There is no terminator, so %.3s must stop counting at three characters instead of first
  // measuring the whole string.
  const CHAR16 NotTerminated[] = {u'a', u'b', u'c', u'd'};
  // A precision above the length pads on the left, unlike in C. For %-6.4a of "ab" the text first
  // grows to "  ab" for the precision, and '-' then puts the two blanks for the width behind it.
  // The text shown for a null pointer obeys precision like any other.
  Check({
      {"%s", Both("%s", u"hello"), "hello"},
      {"%S", Both("%S", u"hello"), "hello"},
      {"%a", Both("%a", "hello"), "hello"},
      {"%5s", Both("%5s", u"ab"), "   ab"},
      {"%-5s|", Both("%-5s|", u"ab"), "ab   |"},
      {"%.1s", Both("%.1s", u"ab"), "a"},
      {"%.5s right-aligns", Both("%.5s", u"ab"), "   ab"},
      {"%5.2s", Both("%5.2s", u"abcdef"), "   ab"},
      {"%-6.4a|", Both("%-6.4a|", "ab"), "  ab  |"},
      {"%.s takes precision 1", Both("%.s", u"abc"), "a"},
      {"%.0s", Both("%.0s|", u"abc"), "|"},
      {"%s empty", Both("[%s]", u""), "[]"},
      {"%3s empty", Both("[%3s]", u""), "[   ]"},
      {"%*.*s", Both("%*.*s|", (UINTN)6, (UINTN)2, u"xyz"), "    xy|"},
      {"%.3s reads no further", Both("%.3s", NotTerminated), "abc"},
      {"%ls", Both("%ls", u"wide"), "wide"},
      {"%s null", Both("%s", (const CHAR16 *)nullptr), "<null string>"},
      {"%a null", Both("%a", (const CHAR8 *)nullptr), "<null string>"},
      {"%.4s null is cut", Both("%.4s", (const CHAR16 *)nullptr), "<nul"},
  });
}

TEST(PrintStrings, Characters) {
  // A zero character is printed as a blank; stored as it is, it would end the text early. Only 16
  // bits of the argument count, so 0x10042 becomes 0x42, 'B'.
  Check({
      {"%c", Both("%c", (int)u'A'), "A"},
      {"%c of 0 is a blank", Both("[%c]", 0), "[ ]"},
      {"%3c", Both("%3c", (int)u'A'), "  A"},
      {"%-3c|", Both("%-3c|", (int)u'A'), "A  |"},
      {"%.0c", Both("[%.0c]", (int)u'A'), "[]"},
      {"%c uses the low 16 bits", Both("%c", 0x10042), "B"},
  });
}

TEST(PrintStrings, UnknownConversionsPrintThemselves) {
  // An unknown letter is printed like a %c and takes no argument, which is why these calls pass
  // none. Width applies to it, so %5% gives four blanks and '%'. When the format ends inside a
  // conversion, a width still yields its blanks, but a precision yields nothing.
  Check({
      {"%u", Both("%u"), "u"},
      {"%i", Both("%i"), "i"},
      {"%o %e %f %#", Both("%o %e %f %#"), "o e f #"},
      {"%%", Both("100%%"), "100%"},
      {"%5%", Both("%5%"), "    %"},
      {"%-3%|", Both("%-3%|"), "%  |"},
      {"format ends in %", Both("ab%"), "ab"},
      {"format ends in %4", Both("ab%4"), "ab    "},
      {"format ends in %-4", Both("ab%-4"), "ab    "},
      {"format ends in %.3", Both("ab%.3"), "ab"},
      {"format ends in %l", Both("ab%l"), "ab"},
  });
}

TEST(PrintStrings, ArgumentsAreTakenLeftToRightWithTheirOwnTypes) {
  // Narrow, wide and pointer arguments are mixed, so a conversion that reads the wrong type spoils
  // its own text or those after it. The '*' takes its width, 3, before the value 9.
  EXPECT_EQ("-7 ascii 123456789012 Z 1F wide 2000 Not Found |  9|",
            Both("%d %a %ld %c %x %s %p %r |%*d|", -7, "ascii", (INT64)123456789012, (int)u'Z',
                 0x1F, u"wide", (UINTN)0x2000, EFI_NOT_FOUND, (UINTN)3, 9));
}

// ---------------------------------------------------------------------------
// Line ends
// ---------------------------------------------------------------------------

TEST(PrintLineEnds, LineFeedBecomesCarriageReturnLineFeed) {
  // LF, LF CR and CR LF all come out as one CR LF, and a CR elsewhere stays. In LF CR CR the first
  // CR belongs to the LF and the second is kept. Under a width the pair counts as two characters,
  // so %4 before LF adds two blanks.
  Check({
      {"lone LF", Both("a\nb"), "a\r\nb"},
      {"LF CR", Both("a\n\rb"), "a\r\nb"},
      {"CR LF", Both("a\r\nb"), "a\r\nb"},
      {"lone CR", Both("a\rb"), "a\rb"},
      {"LF LF", Both("\n\n"), "\r\n\r\n"},
      {"LF CR CR", Both("\n\r\r"), "\r\n\r"},
      {"CR CR LF", Both("\r\r\n"), "\r\r\n"},
      {"at the end", Both("a\n"), "a\r\n"},
      {"% LF", Both("a%\nb"), "a\r\nb"},
      {"% LF CR", Both("a%\n\rb"), "a\r\nb"},
      {"%4 LF", Both("a%4\nb"), "a  \r\nb"},
      {"%-3 CR|", Both("%-3\r|"), "\r  |"},
  });
}

// ---------------------------------------------------------------------------
// GUIDs, times, status codes
// ---------------------------------------------------------------------------

TEST(PrintTexts, GuidMatchesItsFieldsAtAnyAlignment) {
  const EFI_GUID Guid = {
      0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
  EXPECT_EQ("12345678-9ABC-DEF0-0123-456789ABCDEF", Both("%g", &Guid));
  // Small field values show that each group keeps its leading zeros.
  const EFI_GUID Small = {0x1, 0x2, 0x3, {0, 0, 0, 0, 0, 0, 0, 0x4}};
  EXPECT_EQ("00000001-0002-0003-0000-000000000004", Both("%g", &Small));

  uint8_t Area[32];
  for (size_t Offset = 0; Offset < 8; Offset++) {
    for (size_t Index = 0; Index < 16; Index++) {
      // The 16 bytes all differ, so exchanged bytes show up, and many have the top bit set, so a
      // sign-extended one would print too many digits.
      Area[Offset + Index] = (uint8_t)(0xF7 - Index * 17 + Offset);
    }
    const uint8_t *G = Area + Offset;
    char Want[64];
    // The expected text is assembled from single bytes and unaligned loads, as most offsets do not
    // allow reading an EFI_GUID directly. The first three fields are little-endian numbers; the
    // last eight bytes are printed in memory order.
    snprintf(Want, sizeof(Want), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", LoadLe32(G),
             LoadLe16(G + 4), LoadLe16(G + 6), G[8], G[9], G[10], G[11], G[12], G[13], G[14],
             G[15]);
    EXPECT_EQ(Want, Both("%g", G)) << "offset " << Offset;
  }

  // The text is 36 characters long, so a width of 40 adds four blanks.
  Check({
      {"%g null", Both("%g", (const EFI_GUID *)nullptr), "<null guid>"},
      {"%40g", Both("%40g|", &Guid), "    12345678-9ABC-DEF0-0123-456789ABCDEF|"},
      {"%.8g", Both("%.8g", &Guid), "12345678"},
  });
}

TEST(PrintTexts, Time) {
  EFI_TIME Time = {};
  Time.Year = 2024;
  Time.Month = 3;
  Time.Day = 7;
  Time.Hour = 9;
  Time.Minute = 5;
  // Seconds are set to show that they do not appear in the output.
  Time.Second = 59;
  Check({
      {"%t", Both("%t", &Time), "03/07/2024  09:05"},
      {"%19t", Both("%19t", &Time), "  03/07/2024  09:05"},
      {"%.5t", Both("%.5t", &Time), "03/07"},
      {"%t null", Both("%t", (const EFI_TIME *)nullptr), "<null time>"},
  });
  // The year is filled to four digits, so 12 becomes 0012.
  Time.Year = 12;
  Time.Month = 12;
  Time.Day = 31;
  Time.Hour = 23;
  Time.Minute = 59;
  EXPECT_EQ("12/31/0012  23:59", Both("%t", &Time));
}

TEST(PrintTexts, StatusCodes) {
  // The whole 64-bit value selects the text. With extra bits set, a code ending in 5 has no name
  // even though error 5 does, and is printed as the low 32 bits in eight hexadecimal digits.
  struct STATUS_CASE {
    EFI_STATUS Status;
    const char *Want;
  } Cases[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
      {EFI_WARN_STALE_DATA, "Warning Stale Data"},
      {EFI_WARN_FILE_SYSTEM, "00000006"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
      {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
      {EFI_MEDIA_CHANGED, "Media changed"},
      {EFI_NO_MAPPING, "No mapping"},
      {EFI_TIMEOUT, "Time out"},
      {EFI_NOT_STARTED, "Not started"},
      {EFI_END_OF_MEDIA, "End of Media"},
      {EfiEncodeError(29), "Reserved (29)"},
      {EfiEncodeError(30), "Reserved (30)"},
      {EFI_END_OF_FILE, "End of File"},
      {EFI_INVALID_LANGUAGE, "Invalid Language"},
      {EFI_COMPROMISED_DATA, "Compromised Data"},
      {EFI_IP_ADDRESS_CONFLICT, "00000022"},
      {EFI_ERROR_BIT, "00000000"},
      {EFI_ERROR_BIT | 0x1234ABCD00000005ull, "00000005"},  // no name: low 32 bits
      {0xCAFEF00Dull, "CAFEF00D"},
  };
  for (const STATUS_CASE &Case : Cases) {
    EXPECT_EQ(Case.Want, Both("%r", Case.Status)) << std::hex << Case.Status;
  }
  // The text is padded and cut like a string: "Success" has seven characters, so a width of 11
  // adds four blanks.
  EXPECT_EQ("    Success|", Both("%11r|", EFI_SUCCESS));
  EXPECT_EQ("Not|", Both("%.3r|", EFI_NOT_FOUND));
}

// ---------------------------------------------------------------------------
// Buffers
// ---------------------------------------------------------------------------

// Every conversion kind, so that truncation is exercised inside each of them.
#define EVERYTHING "%a|%5d|%-4s|%g|%r|%08X|%c\n%,d%%%t"
// Must follow EVERYTHING in number, order and type. It also names Guid and Time, so a function
// using it has to declare both.
#define EVERYTHING_ARGUMENTS \
  "txt", 42, u"ab", &Guid, EFI_NOT_FOUND, 0xBEEF, (int)u'Q', 1234567, &Time

TEST(PrintBuffers, OutputIsCutToEveryBufferSizeAndAlwaysTerminated) {
  const EFI_GUID Guid = {
      0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EFI_TIME Time = {};
  Time.Year = 1999;
  Time.Month = 12;
  Time.Day = 31;
  const std::string Full = Ascii(EVERYTHING, EVERYTHING_ARGUMENTS);
  // The full text is checked against a literal first, because all expectations below are prefixes
  // of Full and would share its mistakes.
  ASSERT_EQ(
      "txt|   42|ab  |12345678-9ABC-DEF0-0123-456789ABCDEF|Not Found|0000BEEF|Q\r\n"
      "1,234,567%12/31/1999  00:00",
      Full);
  const std::u16string Format = Widen(EVERYTHING);

  // The range runs past the full length on purpose: length + 1 is the exact fit with terminator,
  // and length + 2 leaves one unit over, which must stay untouched.
  for (size_t Size = 1; Size <= Full.size() + 2; Size++) {
    // One character of the size is reserved for the terminator, so size 1 yields an empty text.
    const size_t Expected = std::min(Full.size(), Size - 1);

    char Narrow[LARGE];
    memset(Narrow, '#', sizeof(Narrow));
    // The result is the number of characters stored, unlike that of snprintf, which reports the
    // length the uncut text would have had.
    ASSERT_EQ(Expected, AsciiFormat(Narrow, Size, EVERYTHING, EVERYTHING_ARGUMENTS)) << Size;
    EXPECT_EQ(Full.substr(0, Expected), std::string(Narrow, Expected)) << Size;
    EXPECT_EQ(0, Narrow[Expected]) << Size;
    for (size_t Index = Expected + 1; Index < sizeof(Narrow); Index++) {
      ASSERT_EQ('#', Narrow[Index]) << "size " << Size << " touched " << Index;
    }

    // Ucs2Format takes bytes; an odd byte count leaves the last half unit unused.
    for (size_t Bytes : {2 * Size, 2 * Size + 1}) {
      CHAR16 Wide[LARGE];
      std::fill(std::begin(Wide), std::end(Wide), u'#');
      // For size 5, both 10 and 11 bytes hold five units, that is four characters and the
      // terminator.
      ASSERT_EQ(Expected, Ucs2Format(Wide, Bytes, Format.c_str(), EVERYTHING_ARGUMENTS)) << Bytes;
      EXPECT_EQ(Widen(Full.substr(0, Expected)), std::u16string(Wide, Expected)) << Bytes;
      EXPECT_EQ(0, Wide[Expected]) << Bytes;
      for (size_t Index = Expected + 1; Index < LARGE; Index++) {
        ASSERT_EQ(u'#', Wide[Index]) << "bytes " << Bytes << " touched " << Index;
      }
    }
  }

  // Nothing at all for a size of 0 (a single byte is still no UCS-2 character).
  EXPECT_EQ(0u, AsciiFormat(nullptr, 0, EVERYTHING, EVERYTHING_ARGUMENTS));
  // A null buffer is accepted here because there is no room even for a terminator, so nothing may
  // be written.
  EXPECT_EQ(0u, Ucs2Format(nullptr, 0, Format.c_str(), EVERYTHING_ARGUMENTS));
  EXPECT_EQ(0u, Ucs2Format(nullptr, 1, Format.c_str(), EVERYTHING_ARGUMENTS));
  CHAR16 One[2] = {u'#', u'#'};
  // Two bytes are a single unit, which goes to the terminator: no character is stored, and the
  // second unit keeps its filler.
  EXPECT_EQ(0u, Ucs2Format(One, 2, u"abc"));
  EXPECT_EQ(0, One[0]);
  EXPECT_EQ(u'#', One[1]);
}

TEST(PrintBuffers, HugeWidthsAndPrecisionsStopAtTheBuffer) {
  // The largest UINTN. Adding 1 to it, or a sign or prefix length, would wrap round to a small
  // number and lose the padding.
  const UINTN Huge = ~(UINTN)0;
  char Buffer[16];
  // Written is the result of the format call, which has therefore finished before the body reads
  // Buffer. A full 16-byte buffer holds 15 characters and the terminator.
  auto Text = [&](UINTN Written) {
    EXPECT_EQ(15u, Written);
    return std::string(Buffer);
  };
  // The field is far wider than the buffer, so the blanks in front use it up and the 5 is not
  // reached.
  EXPECT_EQ(std::string(15, ' '), Text(AsciiFormat(Buffer, sizeof(Buffer), "%*d", Huge, 5)));
  EXPECT_EQ(std::string(15, ' '), Text(AsciiFormat(Buffer, sizeof(Buffer), "%.*s", Huge, u"ab")));
  // The sign precedes the zeros, so it is stored and one zero fewer fits.
  EXPECT_EQ("+" + std::string(14, '0'),
            Text(AsciiFormat(Buffer, sizeof(Buffer), "%+.*d", Huge, 5)));
  EXPECT_EQ("5" + std::string(14, ' '), Text(AsciiFormat(Buffer, sizeof(Buffer), "%-*d", Huge, 5)));
  // Twenty nines do not fit in 64 bits, yet the width must still be large enough to fill the
  // buffer.
  EXPECT_EQ(std::string(15, ' '),
            Text(AsciiFormat(Buffer, sizeof(Buffer), "%99999999999999999999d", 5)));
}

TEST(PrintBuffers, MixedModesAndUnitLayout) {
  // ASCII format, UCS-2 output: format bytes are zero-extended, never
  // sign-extended.
  CHAR16 Wide[16];
  // FormatWithFlags counts its size in characters, not bytes: the 16 here is the number of units
  // in Wide.
  EXPECT_EQ(4u, FormatWithFlags(Wide, 16, PF_OUT_UCS2, "a%sb\xE9", u"\u0141"));
  EXPECT_EQ(std::u16string(u"a\u0141b\u00E9"), std::u16string(Wide));

  // UCS-2 format, ASCII output: the low 8 bits of each character.
  char Narrow[16];
  // U+0141 becomes 0x41, 'A', and U+0263 becomes 0x63, 'c'. This holds for characters of the
  // format as well as for those from %s.
  EXPECT_EQ(3u, FormatWithFlags(Narrow, 16, PF_FMT_UCS2, u"\u0141%a%s", "x", u"\u0263"));
  EXPECT_STREQ("Axc", Narrow);
  EXPECT_EQ("Ac", Ascii("%s%c", u"\u0141", (int)u'\u0263'));

  // UCS-2 output at an odd address, stored little-endian.
  uint8_t Area[16];
  memset(Area, 0xEE, sizeof(Area));
  // A size of 4 characters may use bytes 1 to 8. Two characters and a two-byte terminator end at
  // byte 6, so byte 7 must still be 0xEE.
  EXPECT_EQ(2u, FormatWithFlags(Area + 1, 4, PF_OUT_UCS2 | PF_FMT_UCS2, u"\u1234%c", 0xABCD));
  const uint8_t Want[] = {0xEE, 0x34, 0x12, 0xCD, 0xAB, 0, 0, 0xEE};
  EXPECT_EQ(0, memcmp(Area, Want, sizeof(Want)));
}

// Turns a plain call into one with a va_list, so that the test can reach AsciiFormatV. The result
// is held in Written because va_end has to run in this function before it returns.
UINTN AsciiThroughList(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ...) {
  va_list Arguments;
  va_start(Arguments, Format);
  UINTN Written = AsciiFormatV(Buffer, Size, Format, Arguments);
  va_end(Arguments);
  return Written;
}

// Size is in bytes here, as for Ucs2Format.
UINTN Ucs2ThroughList(CHAR16 *Buffer, UINTN Size, const CHAR16 *Format, ...) {
  va_list Arguments;
  va_start(Arguments, Format);
  UINTN Written = Ucs2FormatV(Buffer, Size, Format, Arguments);
  va_end(Arguments);
  return Written;
}

// Size is in characters here, whatever the mode. Format is untyped, so Mode has to state its
// character type as well as that of the buffer.
UINTN EngineThroughList(VOID *Buffer, UINTN Size, UINTN Mode, const VOID *Format, ...) {
  va_list Arguments;
  va_start(Arguments, Format);
  UINTN Written = FormatToBuffer(Buffer, Size, Mode, Format, Arguments);
  va_end(Arguments);
  return Written;
}

TEST(PrintBuffers, ArgumentListEntryPoints) {
  char Narrow[32];
  EXPECT_EQ(14u, AsciiThroughList(Narrow, sizeof(Narrow), "%a=%04X %r", "k", 0xAB, EFI_ABORTED));
  EXPECT_STREQ("k=00AB Aborted", Narrow);
  CHAR16 Wide[32];
  EXPECT_EQ(6u, Ucs2ThroughList(Wide, sizeof(Wide), u"%s:%d", u"ab", -12));
  EXPECT_EQ(std::u16string(u"ab:-12"), std::u16string(Wide));
  // Four characters leave room for three digits. Read as a byte count, 4 would leave room for one.
  EXPECT_EQ(3u, EngineThroughList(Wide, 4, PF_OUT_UCS2, "%d", 123456));
  EXPECT_EQ(std::u16string(u"123"), std::u16string(Wide));
}

// ---------------------------------------------------------------------------
// Ucs2FromValue
// ---------------------------------------------------------------------------

TEST(Ucs2FromValue, FixedWidthFields) {
  struct VALUE_CASE {
    const char *Name;
    UINTN Flags;
    INT64 Value;
    // An upper limit, not a minimum: longer text loses its end, so 12345 in four places is "1234".
    // Shorter text is filled up only under PF_ZERO_FILL. Zero stands for a free width.
    UINTN Width;
    const char16_t *Want;
  } Cases[] = {
      {"hexadecimal byte", PF_ZERO_FILL | PF_HEX, 10, 2, u"0A"},
      {"hexadecimal word", PF_ZERO_FILL | PF_HEX, 0xBEEF, 4, u"BEEF"},
      {"hexadecimal word padded", PF_ZERO_FILL | PF_HEX, 0x1F, 4, u"001F"},
      {"too many digits keep the most significant", 0, 12345, 4, u"1234"},
      {"too many hexadecimal digits", PF_ZERO_FILL | PF_HEX, 0x1234, 2, u"12"},
      {"short decimal", 0, 42, 5, u"42"},
      {"negative, free width", 0, -5, 0, u"-5"},
      {"negative, zero fill counts the sign", PF_ZERO_FILL, -42, 5, u"-0042"},
      {"negative, cut", 0, -12345, 4, u"-123"},
      {"negative hexadecimal is the 64-bit pattern", PF_HEX, -1, 0, u"FFFFFFFFFFFFFFFF"},
      {"lowest", 0, INT64_LOWEST, 0, u"-9223372036854775808"},
      {"zero", 0, 0, 3, u"0"},
      {"zero fill needs a width", PF_ZERO_FILL, 5, 0, u"5"},
      {"grouping", PF_COMMAS, 1234567, 0, u"1,234,567"},
      {"grouping ignores zero fill", PF_COMMAS | PF_ZERO_FILL, 1234, 12, u"1,234"},
      {"grouping is cut too", PF_COMMAS, 12345, 4, u"12,3"},
      {"grouped negative", PF_COMMAS, -1000, 0, u"-1,000"},
  };
  for (const VALUE_CASE &Case : Cases) {
    // There is no size argument, so the buffer must be large enough for the width plus terminator.
    // A free width needs 38 units, and the rest are guards.
    CHAR16 Buffer[48];
    std::fill(std::begin(Buffer), std::end(Buffer), u'#');
    UINTN Written = Ucs2FromValue(Buffer, Case.Flags, Case.Value, Case.Width);
    std::u16string Got(Buffer);
    EXPECT_EQ(std::u16string(Case.Want), Got) << Case.Name;
    // As with the format functions, the count leaves out the terminator.
    EXPECT_EQ(Got.size(), Written) << Case.Name;
    // Width + 1 characters at most (a free width is 37).
    UINTN Field = Case.Width == 0 ? 37 : Case.Width;
    // Unit Field is skipped because the terminator of a completely filled field belongs there.
    for (size_t Index = Field + 1; Index < 48; Index++) {
      ASSERT_EQ(u'#', Buffer[Index]) << Case.Name << " touched " << Index;
    }
  }
}

}  // namespace
