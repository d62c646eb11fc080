// Memory, byte-order, arithmetic, string and list primitives. The bulk memory
// operations are checked against glibc over every small alignment, length and
// overlap, inside an arena whose every byte is compared afterwards, so a write
// outside the requested range shows up as a difference.
#include "support/primitives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every offset and length used below has to fit: the largest offset is 23 + 160 = 183 and the
// longest move 127 bytes, so the furthest end is 310. Raise this when adding larger ones.
constexpr size_t ARENA_SIZE = 320;

// The 16-byte alignment makes an offset into Bytes equal to the address modulo 16, so the offset
// loops really visit each alignment.
struct alignas(16) ARENA {
  uint8_t Bytes[ARENA_SIZE];

  // Distinct, non-zero, non-repeating-within-a-word contents, so a byte moved
  // to the wrong place or not moved at all differs from the reference.
  void Pattern() {
    for (size_t Index = 0; Index < ARENA_SIZE; Index++) {
      // Since 7 is odd, the values repeat after 256 positions and no sooner. Source and
      // destination are at most 183 bytes apart in these tests, so a byte left unmoved differs
      // from the one that belongs there.
      Bytes[Index] = (uint8_t)(Index * 7 + 13);
    }
  }
};

std::string Where(size_t To, size_t From, size_t Length) {
  return "destination +" + std::to_string(To) + ", source +" + std::to_string(From) + ", length " +
         std::to_string(Length);
}

// ---------------------------------------------------------------------------
// MemMove
// ---------------------------------------------------------------------------

TEST(MemMove, MatchesMemmoveForEveryAlignmentLengthAndOverlap) {
  std::vector<size_t> Lengths;
  for (size_t Length = 0; Length <= 40; Length++) {
    Lengths.push_back(Length);
  }
  // Longer moves, with 63, 64 and 65 stepping across a 64-byte boundary and 100 and 127 leaving
  // uneven tails.
  for (size_t Length : {63, 64, 65, 100, 127}) {
    Lengths.push_back(Length);
  }
  std::vector<size_t> Offsets;
  // Two near offsets, or two far ones, give overlapping ranges once the length exceeds their
  // distance. A near and a far one stay apart, because 23 + 127 = 150 ends before 160.
  for (size_t Offset = 0; Offset < 24; Offset++) {
    Offsets.push_back(Offset);
    Offsets.push_back(Offset + 160);  // far enough apart not to overlap
  }

  ARENA Actual;
  ARENA Expected;
  for (size_t Length : Lengths) {
    for (size_t To : Offsets) {
      for (size_t From : Offsets) {
        // With the present lists the largest end is 310, so nothing is skipped. The check keeps
        // added offsets or lengths from running out of the arena.
        if (To + Length > ARENA_SIZE || From + Length > ARENA_SIZE) {
          continue;
        }
        // Both arenas are refilled for each combination, since the previous move changed them and
        // its damage would otherwise carry over.
        Actual.Pattern();
        Expected.Pattern();
        // The reference has to be memmove, because memcpy is undefined for the overlapping ranges
        // that this loop produces.
        memmove(Expected.Bytes + To, Expected.Bytes + From, Length);
        VOID *Result = MemMove(Actual.Bytes + To, Actual.Bytes + From, Length);
        ASSERT_EQ(Result, Actual.Bytes + To) << Where(To, From, Length);
        ASSERT_EQ(0, memcmp(Actual.Bytes, Expected.Bytes, ARENA_SIZE)) << Where(To, From, Length);
      }
    }
  }
}

// Each case fixes one overlap distance, so a failure names the direction and word size at fault
// instead of one offset among thousands. The expected arena is built without memmove, which makes
// this check independent of the test above.
TEST(MemMove, OverlapsThatPickDifferentCopyDirections) {
  struct CASE {
    const char *Name;
    size_t To;
    size_t From;
    size_t Length;
  } Cases[] = {
      {"backward bytes", 1, 0, 9},           // destination = source + 1
      {"forward words plus one", 0, 8, 17},  // source = destination + 8
      {"backward words plus tail", 8, 0, 21},
      {"forward 4-byte words", 0, 4, 13},
      {"backward 4-byte words", 4, 0, 13},
      {"same address", 8, 8, 32},
  };
  for (const CASE &Case : Cases) {
    ARENA Actual;
    Actual.Pattern();
    // Must hold the longest case, which is 32 bytes.
    uint8_t Copy[64];
    // The source bytes are saved before anything is written. Copying them from here into Expected
    // involves two separate ranges, so plain memcpy gives the right answer even where source and
    // destination overlap.
    memcpy(Copy, Actual.Bytes + Case.From, Case.Length);
    ARENA Expected = Actual;
    memcpy(Expected.Bytes + Case.To, Copy, Case.Length);
    MemMove(Actual.Bytes + Case.To, Actual.Bytes + Case.From, Case.Length);
    EXPECT_EQ(0, memcmp(Actual.Bytes, Expected.Bytes, ARENA_SIZE)) << Case.Name;
  }
}

// ---------------------------------------------------------------------------
// MemFill, MemZero, MemFill16
// ---------------------------------------------------------------------------

TEST(MemFill, MatchesMemsetForEveryAlignmentAndLength) {
  ARENA Actual;
  ARENA Expected;
  // Zero is among the values because its expected arena also serves the MemZero check below.
  for (uint8_t Value : {0x00, 0xA5, 0xFF, 0x01}) {
    for (size_t Offset = 0; Offset < 24; Offset++) {
      for (size_t Length = 0; Length <= 90; Length++) {
        Actual.Pattern();
        Expected.Pattern();
        memset(Expected.Bytes + Offset, Value, Length);
        // MemFill takes the length before the value, the reverse of memset. Both are integers, so
        // swapped arguments would still compile.
        ASSERT_EQ(MemFill(Actual.Bytes + Offset, Length, Value), Actual.Bytes + Offset);
        ASSERT_EQ(0, memcmp(Actual.Bytes, Expected.Bytes, ARENA_SIZE))
            << "value " << (int)Value << ", offset " << Offset << ", length " << Length;

        if (Value == 0) {
          // The pattern has to be restored first. MemFill has just zeroed the range, so without
          // this a MemZero that wrote nothing would still match Expected.
          Actual.Pattern();
          ASSERT_EQ(MemZero(Actual.Bytes + Offset, Length), Actual.Bytes + Offset);
          ASSERT_EQ(0, memcmp(Actual.Bytes, Expected.Bytes, ARENA_SIZE))
              << "zero, offset " << Offset << ", length " << Length;
        }
      }
    }
  }
}

// The length is in bytes although the value is a 16-bit unit. Odd offsets are included, so units
// also have to be stored across their natural alignment.
TEST(MemFill16, WritesWholeUnitsOnlyAndLeavesAnOddLastByte) {
  ARENA Actual;
  ARENA Expected;
  for (size_t Offset = 0; Offset < 6; Offset++) {
    for (size_t Length = 0; Length <= 21; Length++) {
      Actual.Pattern();
      Expected.Pattern();
      // Integer division drops an odd last byte: length 21 gives ten units, and byte 20 keeps the
      // pattern.
      for (size_t Unit = 0; Unit < Length / 2; Unit++) {
        Expected.Bytes[Offset + 2 * Unit] = 0x34;  // little-endian 0x1234
        Expected.Bytes[Offset + 2 * Unit + 1] = 0x12;
      }
      ASSERT_EQ(MemFill16(Actual.Bytes + Offset, Length, 0x1234), Actual.Bytes + Offset);
      ASSERT_EQ(0, memcmp(Actual.Bytes, Expected.Bytes, ARENA_SIZE))
          << "offset " << Offset << ", length " << Length;
    }
  }

  // Length 5: two units, and the fifth byte keeps its value.
  uint8_t Five[6] = {9, 9, 9, 9, 9, 9};
  MemFill16(Five, 5, 0xABCD);
  // 0xABCD is stored low byte first, as CD AB. The last 9 lies outside the five-byte range and
  // shows that no third unit was written.
  const uint8_t Want[6] = {0xCD, 0xAB, 0xCD, 0xAB, 9, 9};
  EXPECT_EQ(0, memcmp(Five, Want, sizeof(Want)));
}

// ---------------------------------------------------------------------------
// MemCompare, GUIDs, sums
// ---------------------------------------------------------------------------

TEST(MemCompare, DifferenceOfUnsignedBytesAtFirstMismatch) {
  // The result is the exact difference A - B of the first unequal pair, not just its sign. Taken
  // as unsigned, 0x80 against 0x01 gives 128 - 1 = 127; as signed bytes it would be -129.
  struct CASE {
    const char *Name;
    std::vector<uint8_t> A;
    std::vector<uint8_t> B;
    INTN Want;
  } Cases[] = {
      {"equal", {1, 2, 3, 4}, {1, 2, 3, 4}, 0},
      {"high byte is large, not negative", {0x41, 0x80}, {0x41, 0x01}, 127},
      {"low byte first", {0x41, 0x01}, {0x41, 0x80}, -127},
      {"extremes", {0xFF}, {0x00}, 255},
      {"extremes reversed", {0x00}, {0xFF}, -255},
      {"first difference wins", {5, 1, 9}, {3, 9, 1}, 2},
      {"difference at the last byte",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 7},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
       5},
      {"length 0", {}, {}, 0},
  };
  for (const CASE &Case : Cases) {
    // A's size is the length for both sides, so A and B of a case must be equally long. In the
    // empty case data() may be null, and a length of 0 must then read nothing.
    EXPECT_EQ(Case.Want, MemCompare(Case.A.data(), Case.B.data(), Case.A.size())) << Case.Name;
  }
  uint8_t Same[3] = {1, 2, 3};
  EXPECT_EQ(0, MemCompare(Same, Same, sizeof(Same)));
  // Only Length bytes take part.
  uint8_t Left[4] = {1, 2, 3, 4};
  uint8_t Right[4] = {1, 2, 3, 5};
  // The arrays differ in their fourth byte, 4 against 5, which a length of 3 leaves out.
  EXPECT_EQ(0, MemCompare(Left, Right, 3));
}

TEST(Guid, CopyAndEqualAtAnyAlignment) {
  const EFI_GUID Original = {
      0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  for (size_t Offset = 0; Offset < 8; Offset++) {
    // The 16-byte GUID ends at byte 23 at the latest, which leaves guard bytes of 0xEE behind it,
    // and in front of it for every offset above 0.
    uint8_t Area[40];
    memset(Area, 0xEE, sizeof(Area));
    VOID *Copy = Area + Offset;
    EXPECT_EQ(GuidCopy(Copy, &Original), Copy);
    EXPECT_EQ(0, memcmp(Copy, &Original, sizeof(EFI_GUID))) << "offset " << Offset;
    for (size_t Index = 0; Index < sizeof(Area); Index++) {
      if (Index < Offset || Index >= Offset + sizeof(EFI_GUID)) {
        ASSERT_EQ(0xEE, Area[Index]) << "offset " << Offset << " touched byte " << Index;
      }
    }
    EXPECT_TRUE(GuidEqual(Copy, &Original));
    // The operands are swapped so that the unaligned GUID is read once as the first argument and
    // once as the second.
    EXPECT_TRUE(GuidEqual(&Original, Copy));
  }
  // One bit is flipped in each of the 16 bytes in turn, so a comparison that leaves out a byte
  // fails for exactly that index.
  for (size_t Index = 0; Index < sizeof(EFI_GUID); Index++) {
    EFI_GUID Changed = Original;
    ((uint8_t *)&Changed)[Index] ^= 0x80;
    EXPECT_FALSE(GuidEqual(&Changed, &Original)) << "byte " << Index;
  }
}

TEST(Checksum, SumAndChecksumModulo256) {
  // 0x1F5 in total.
  const uint8_t Bytes[] = {0xFF, 0xF0, 0x06};
  // 0xFF + 0xF0 + 0x06 is 0x1F5, of which the low byte 0xF5 remains. The checksum is what is
  // missing to 0x100: 0x100 - 0xF5 = 0x0B.
  EXPECT_EQ(0xF5, Sum8(Bytes, sizeof(Bytes)));
  EXPECT_EQ(0x0B, Checksum8(Bytes, sizeof(Bytes)));
  EXPECT_EQ(0, Sum8(Bytes, 0));
  // An empty range sums to 0, and its checksum is 0 as well, since 0x100 - 0 wraps to 0 in a byte.
  EXPECT_EQ(0, Checksum8(Bytes, 0));

  // The checksum byte completes any range to an 8-bit sum of 0.
  uint8_t Table[37];
  for (size_t Index = 0; Index < sizeof(Table) - 1; Index++) {
    Table[Index] = (uint8_t)(Index * 31 + 5);
  }
  // The sum has to leave out the last byte, which is still uninitialised here and receives the
  // result.
  Table[sizeof(Table) - 1] = Checksum8(Table, sizeof(Table) - 1);
  EXPECT_EQ(0, Sum8(Table, sizeof(Table)));
}

// ---------------------------------------------------------------------------
// Byte order and unaligned access
// ---------------------------------------------------------------------------

TEST(ByteOrder, SwapsAndLittleEndianAccessAtOddAddresses) {
  EXPECT_EQ(0x3412, ByteSwap16(0x1234));
  EXPECT_EQ(0x78563412u, ByteSwap32(0x12345678u));
  EXPECT_EQ(0x0100007Fu, ByteSwap32(0x7F000001u));

  uint8_t Area[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                      0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // All loads start at offset 1 and take the lowest address as the least significant byte: 11 22
  // reads as 0x2211.
  EXPECT_EQ(0x2211, LoadLe16(Area + 1));
  // Three bytes are taken and the top eight bits of the result stay clear; the following 0x44 must
  // not leak in.
  EXPECT_EQ(0x332211u, LoadLe24(Area + 1));
  EXPECT_EQ(0x44332211u, LoadLe32(Area + 1));
  EXPECT_EQ(0x8877665544332211ull, LoadLe64(Area + 1));

  uint8_t Out[12];
  memset(Out, 0, sizeof(Out));
  // A store returns the value it stored. The two stores are adjacent, bytes 1 to 2 and 3 to 6, so
  // one that wrote too much would spoil its neighbour or the zeros around them.
  EXPECT_EQ(0xBEEF, StoreLe16(Out + 1, 0xBEEF));
  EXPECT_EQ(0xCAFEF00Du, StoreLe32(Out + 3, 0xCAFEF00Du));
  const uint8_t Want1[] = {0, 0xEF, 0xBE, 0x0D, 0xF0, 0xFE, 0xCA, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(Out, Want1, sizeof(Out)));

  memset(Out, 0, sizeof(Out));
  EXPECT_EQ(0x0102030405060708ull, StoreLe64(Out + 3, 0x0102030405060708ull));
  const uint8_t Want2[] = {0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  EXPECT_EQ(0, memcmp(Out, Want2, sizeof(Out)));
}

// ---------------------------------------------------------------------------
// 64-bit arithmetic
// ---------------------------------------------------------------------------

TEST(Arithmetic, ShiftsMultiplyAndDivide) {
  EXPECT_EQ(0x8000000000000000ull, Shl64(1, 63));
  EXPECT_EQ(0xFFFFFFFF00000000ull, Shl64(0xFFFFFFFFull, 32));
  EXPECT_EQ(1ull, Shr64(0x8000000000000000ull, 63));
  EXPECT_EQ(0x00000000FFFFFFFFull, Shr64(0xFFFFFFFFFFFFFFFFull, 32));
  // Counts past the width shift everything out instead of wrapping.
  EXPECT_EQ(0ull, Shl64(1, 64));
  // A plain C++ shift by 64 is undefined for a 64-bit value, and x86-64 uses just the low six bits
  // of the count, which would return the value unshifted. The functions have to treat such counts
  // separately.
  EXPECT_EQ(0ull, Shr64(~0ull, 64));

  // The product (2^32 - 1)^2 = 2^64 - 2^33 + 1 needs all 64 bits, so a multiplication done in 32
  // bits would lose the upper half.
  EXPECT_EQ(0xFFFFFFFE00000001ull, Mul64By32(0xFFFFFFFFull, 0xFFFFFFFFu));
  EXPECT_EQ(0xFFFFFFFFFFFFFFFEull, Mul64By32(0xFFFFFFFFFFFFFFFFull, 2));  // low 64 bits

  // The starting value differs from both expected remainders, so a division that fails to store
  // one is noticed.
  UINT32 Remainder = 0xDEAD;
  EXPECT_EQ(1844674407370955161ull, Div64By32(0xFFFFFFFFFFFFFFFFull, 10, &Remainder));
  EXPECT_EQ(5u, Remainder);
  // 2^64 - 1 equals (2^32 - 1) * (2^32 + 1), so the division is exact and its quotient needs 33
  // bits. Dividing in one 32-bit step would overflow here.
  EXPECT_EQ(0x100000001ull, Div64By32(0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu, &Remainder));
  EXPECT_EQ(0u, Remainder);
  // The remainder is optional: a null pointer must be accepted and not written through.
  EXPECT_EQ(3ull, Div64By32(7, 2, nullptr));
}

// ---------------------------------------------------------------------------
// UCS-2 strings
// ---------------------------------------------------------------------------

TEST(Ucs2, LengthSizeCopyAppend) {
  EXPECT_EQ(0u, Ucs2Length(u""));
  EXPECT_EQ(5u, Ucs2Length(u"hello"));
  EXPECT_EQ(2u, Ucs2Size(u""));
  // The size is in bytes and counts the terminator: (5 + 1) * 2 = 12.
  EXPECT_EQ(12u, Ucs2Size(u"hello"));

  CHAR16 Buffer[16];
  std::fill(std::begin(Buffer), std::end(Buffer), u'#');
  EXPECT_EQ(Ucs2Copy(Buffer, u"ab\u00E9"), Buffer);
  EXPECT_EQ(std::u16string(u"ab\u00E9"), std::u16string(Buffer));
  // Three characters and the terminator fill units 0 to 3, so unit 4 must still hold the filler.
  EXPECT_EQ(u'#', Buffer[4]);
  EXPECT_EQ(Ucs2Append(Buffer, u"cd"), Buffer);
  EXPECT_EQ(std::u16string(u"ab\u00E9cd"), std::u16string(Buffer));
  EXPECT_EQ(u'#', Buffer[6]);
  Ucs2Append(Buffer, u"");
  EXPECT_EQ(std::u16string(u"ab\u00E9cd"), std::u16string(Buffer));
}

TEST(Ucs2, CopyNFillsExactlyNUnits) {
  struct CASE {
    const char *Name;
    const CHAR16 *Source;
    UINTN N;
    std::u16string Want;  // the N units, then the next one must be untouched
  } Cases[] = {
      {"short source is padded with zeros", u"abc", 5, std::u16string(u"abc\0\0", 5)},
      {"long source is cut, no terminator", u"abcdef", 3, u"abc"},
      {"exact fit, no terminator", u"abc", 3, u"abc"},
      {"empty source", u"", 2, std::u16string(2, u'\0')},
      {"N = 0 writes nothing", u"abc", 0, u""},
  };
  for (const CASE &Case : Cases) {
    CHAR16 Buffer[8];
    std::fill(std::begin(Buffer), std::end(Buffer), u'#');
    EXPECT_EQ(Ucs2CopyN(Buffer, Case.Source, Case.N), Buffer);
    // The string is built from N units instead of up to a terminator, because the cut and
    // exact-fit cases store none, and the padded ones hold zeros that must be compared too.
    EXPECT_EQ(Case.Want, std::u16string(Buffer, Case.N)) << Case.Name;
    EXPECT_EQ(u'#', Buffer[Case.N]) << Case.Name;
  }
}

TEST(Ucs2, AppendNAlwaysTerminates) {
  struct CASE {
    const char *Name;
    const CHAR16 *Source;
    UINTN N;
    std::u16string Want;
  } Cases[] = {
      {"long source is cut and terminated", u"abcdef", 3, u"xyabc"},
      {"short source", u"ab", 5, u"xyab"},
      {"N = 0", u"abc", 0, u"xy"},
  };
  for (const CASE &Case : Cases) {
    CHAR16 Buffer[12];
    std::fill(std::begin(Buffer), std::end(Buffer), u'#');
    // Appending needs a terminated string to start from; the buffer holds nothing but filler at
    // this point.
    Ucs2Copy(Buffer, u"xy");
    EXPECT_EQ(Ucs2AppendN(Buffer, Case.Source, Case.N), Buffer);
    // N limits the characters taken from the source, and the terminator comes on top. With N = 3,
    // "xyabc" and its terminator end at unit 5, and unit 6 is checked below.
    EXPECT_EQ(Case.Want, std::u16string(Buffer)) << Case.Name;
    // Exactly Ucs2Length(D) + N + 1 units are written.
    EXPECT_EQ(u'#', Buffer[2 + Case.N + 1]) << Case.Name;
  }
}

// The comparison stops at the first difference, at a shared terminator or after N units, and
// returns the difference of the units. For "ab" against "abc" that is 0 - 'c'.
TEST(Ucs2, CompareN) {
  struct CASE {
    const CHAR16 *A;
    const CHAR16 *B;
    UINTN N;
    INTN Want;
  } Cases[] = {
      {u"abc", u"abd", 2, 0},    {u"abc", u"abd", 3, -1},
      {u"abd", u"abc", 9, 1},    {u"abc", u"abc", 10, 0},
      {u"ab", u"abc", 3, -u'c'}, {u"abc", u"ab", 3, u'c'},
      {u"x", u"y", 0, 0},        {u"\uFFFF", u"a", 1, 0xFFFF - u'a'},  // units are unsigned
      {u"", u"", 1, 0},
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(Case.Want, Ucs2CompareN(Case.A, Case.B, Case.N))
        << "N " << Case.N << ", A length " << Ucs2Length(Case.A);
  }
}

TEST(Ucs2, Find) {
  const CHAR16 *Haystack = u"abcabd";
  // The search has to start again after the partial match at the front, where "ab" fits but 'c' is
  // not 'd'.
  EXPECT_EQ(Haystack + 3, Ucs2Find(Haystack, u"abd"));
  EXPECT_EQ(Haystack, Ucs2Find(Haystack, u"abc"));
  EXPECT_EQ(Haystack + 5, Ucs2Find(Haystack, u"d"));
  EXPECT_EQ(nullptr, Ucs2Find(u"ab", u"abc"));
  EXPECT_EQ(nullptr, Ucs2Find(Haystack, u"abe"));
  EXPECT_EQ(nullptr, Ucs2Find(u"", u"a"));
  // An empty needle is found at once, at the start of the text, even when the text is empty too.
  EXPECT_EQ(Haystack, Ucs2Find(Haystack, u""));
  const CHAR16 *Empty = u"";
  EXPECT_EQ(Empty, Ucs2Find(Empty, u""));
  // A partial match at the very end must not run past the terminator.
  CHAR16 Tail[] = {u'x', u'a', u'b', 0, u'c'};
  EXPECT_EQ(nullptr, Ucs2Find(Tail, u"abc"));
  CHAR16 *Mutable = Tail;
  // A match that ends directly before the terminator still counts.
  EXPECT_EQ(Tail + 1, Ucs2Find(Mutable, u"ab"));
}

TEST(Ucs2, CharacterClasses) {
  EXPECT_EQ(u'A', Ucs2ToUpper(u'a'));
  EXPECT_EQ(u'Z', Ucs2ToUpper(u'z'));
  // '@', '[', '`' and '{' sit just outside the two letter ranges and catch an off-by-one bound.
  // Letters outside ASCII stay as they are.
  for (CHAR16 C : {u'A', u'@', u'[', u'`', u'{', u'0', u'\u00E9', u'\uFF41'}) {
    EXPECT_EQ(C, Ucs2ToUpper(C)) << (unsigned)C;
  }
  for (CHAR16 C : std::u16string(u"0123456789abcdefABCDEF")) {
    EXPECT_TRUE(Ucs2IsHexDigit(C)) << (char)C;
  }
  // U+0130 and U+0141 have the low bytes 0x30 and 0x41, the codes of '0' and 'A', so a test that
  // narrowed the character to 8 bits would accept them.
  for (CHAR16 C : std::u16string(u"/:@G`g \uFF10\u0660\u0130\u0141")) {
    EXPECT_FALSE(Ucs2IsHexDigit(C)) << (unsigned)C;
  }
  const std::u16string Digits = u"0123456789ABCDEFabcdef";
  for (size_t Index = 0; Index < Digits.size(); Index++) {
    // The lower case letters start at index 16 and repeat the values 10 to 15, hence the 6 taken
    // off: 'a' is 16 - 6 = 10.
    EXPECT_EQ(Index < 16 ? Index : Index - 6, Ucs2HexDigitValue(Digits[Index]))
        << (char)Digits[Index];
  }
}

// The two hexadecimal parsers share one table.
struct PARSE_CASE {
  const char *Text;
  UINT64 Want;
};

// Leading blanks, tabs and zeros are skipped, then one 'x' is accepted, provided a zero came
// before it. Digits count up to the first other character: "000X7" gives 7, while "x1F" and "0xx7"
// give 0. A result of 0 therefore does not tell a zero from unusable text.
const PARSE_CASE HEX_CASES[] = {
    {"0x1F", 31},
    {"  001f", 31},
    {"1fz", 31},
    {"0X", 0},
    {"x1F", 0},
    {" x1F", 0},
    {"", 0},
    {"FFFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull},  // seventeen digits wrap
    {"10000000000000000", 0},                      // 2^64 wraps to 0
    {"\t \t0x00ABCdef", 0xABCDEF},
    {"000X7", 7},
    {"0xx7", 0},
    {"0 1", 0},
    {"deadBEEF", 0xDEADBEEF},
    {"g", 0},
};

std::u16string Widen(const char *Text) {
  std::u16string Wide;
  for (; *Text != 0; Text++) {
    // The cast keeps bytes from 0x80 up from being sign-extended to 0xFF80 and above where char is
    // signed.
    Wide.push_back((unsigned char)*Text);
  }
  return Wide;
}

TEST(Parse, HexadecimalUcs2AndAscii) {
  for (const PARSE_CASE &Case : HEX_CASES) {
    EXPECT_EQ(Case.Want, Ucs2ParseHex(Widen(Case.Text).c_str())) << '"' << Case.Text << '"';
    EXPECT_EQ(Case.Want, AsciiParseHex(Case.Text)) << '"' << Case.Text << '"';
  }
}

// Signs are not accepted, so "-5" stops at its first character and gives 0. The value is kept
// modulo 2^64, which turns 18446744073709551616 into 0.
TEST(Parse, Decimal) {
  const PARSE_CASE Cases[] = {
      {"\t 0042x", 42},
      {"-5", 0},
      {"+5", 0},
      {"", 0},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},  // wraps
      {"12 34", 12},
      {"0x10", 0},
  };
  for (const PARSE_CASE &Case : Cases) {
    EXPECT_EQ(Case.Want, AsciiParseDecimal(Case.Text)) << '"' << Case.Text << '"';
  }
}

// ---------------------------------------------------------------------------
// ASCII strings
// ---------------------------------------------------------------------------

TEST(Ascii, LengthSizeCopy) {
  EXPECT_EQ(0u, AsciiLength(""));
  EXPECT_EQ(3u, AsciiLength("abc"));
  EXPECT_EQ(4u, AsciiSize("abc"));
  char Buffer[8];
  memset(Buffer, '#', sizeof(Buffer));
  EXPECT_EQ(AsciiCopy(Buffer, "abc"), Buffer);
  EXPECT_STREQ("abc", Buffer);
  EXPECT_EQ('#', Buffer[4]);
}

// Here bytes count as signed, unlike in MemCompare: 0x80 is -128, and -128 - 1 = -129. The same
// bytes give 127 there, so the two cannot replace each other.
TEST(Ascii, ComparisonsTakeBytesAsSigned) {
  const char High[] = {0x41, (char)0x80, 0};
  const char Low[] = {0x41, 0x01, 0};
  struct CASE {
    const char *Name;
    const char *A;
    const char *B;
    INTN Want;
  } Cases[] = {
      {"0x80 is below 0x01", High, Low, -129},
      {"and the other way", Low, High, 129},
      {"equal", "abc", "abc", 0},
      {"prefix", "ab", "abc", -'c'},
      {"longer", "abc", "ab", 'c'},
      {"0xFF is -1", "\xFF", "", -1},
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(Case.Want, AsciiCompare(Case.A, Case.B)) << Case.Name;
    // The limit of 10 is beyond the end of each text, so the comparison has to stop at the
    // terminators by itself.
    EXPECT_EQ(Case.Want, AsciiCompareN(Case.A, Case.B, 10)) << Case.Name;
  }
  EXPECT_EQ(0, AsciiCompareN("abc", "abd", 2));
  EXPECT_EQ(-1, AsciiCompareN("abc", "abd", 3));
  EXPECT_EQ(0, AsciiCompareN("x", "y", 0));
  EXPECT_LT(AsciiCompareN(High, Low, 2), 0);
}

TEST(Ascii, CharacterClasses) {
  EXPECT_EQ('A', AsciiToUpper('a'));
  EXPECT_EQ('Z', AsciiToUpper('z'));
  for (char C : {'A', '@', '[', '`', '{', '0', (char)0xE1}) {
    EXPECT_EQ(C, AsciiToUpper(C)) << (int)(unsigned char)C;
  }
  for (char C : std::string("0123456789abcdefABCDEF")) {
    EXPECT_TRUE(AsciiIsHexDigit(C)) << C;
  }
  // 0xB0 and 0xE1 are '0' and 'a' with the top bit set; a lookup that masked that bit would take
  // them for digits.
  for (char C : std::string("/:@G`g \xB0\xE1")) {
    EXPECT_FALSE(AsciiIsHexDigit(C)) << (int)(unsigned char)C;
  }
  EXPECT_EQ(9u, AsciiHexDigitValue('9'));
  EXPECT_EQ(10u, AsciiHexDigitValue('a'));
  EXPECT_EQ(15u, AsciiHexDigitValue('F'));
}

// ---------------------------------------------------------------------------
// Lists
// ---------------------------------------------------------------------------

struct ITEM {
  UINT32 Signature;
  int Value;
  LIST_LINK Link;  // deliberately not the first member
  UINT64 After;
};

// The walk starts behind the head and ends on meeting it again. The head is a bare link outside
// any ITEM, so it must not be passed to ContainerOf.
std::vector<int> Forward(LIST_LINK *Head) {
  std::vector<int> Values;
  for (LIST_LINK *Node = Head->Next; Node != Head; Node = Node->Next) {
    Values.push_back(ContainerOf<&ITEM::Link>(Node)->Value);
  }
  return Values;
}

// Follows the Prev links. Tests compare both walks, because a wrong Prev leaves the forward order
// intact.
std::vector<int> Backward(LIST_LINK *Head) {
  std::vector<int> Values;
  for (LIST_LINK *Node = Head->Prev; Node != Head; Node = Node->Prev) {
    Values.push_back(ContainerOf<&ITEM::Link>(Node)->Value);
  }
  return Values;
}

TEST(List, AppendWalkAndUnlink) {
  LIST_LINK Head;
  EXPECT_EQ(ListInit(&Head), &Head);
  EXPECT_TRUE(ListIsEmpty(&Head));
  // An empty list is a head linked to itself in both directions, not null links; the walks above
  // rely on that to end at once.
  EXPECT_EQ(&Head, Head.Next);
  EXPECT_EQ(&Head, Head.Prev);

  ITEM Items[4] = {{0, 10, {}, 0}, {0, 20, {}, 0}, {0, 30, {}, 0}, {0, 40, {}, 0}};
  for (ITEM &Item : Items) {
    EXPECT_EQ(ListAppend(&Head, &Item.Link), &Head);
  }
  EXPECT_FALSE(ListIsEmpty(&Head));
  EXPECT_EQ((std::vector<int>{10, 20, 30, 40}), Forward(&Head));
  EXPECT_EQ((std::vector<int>{40, 30, 20, 10}), Backward(&Head));

  // Unlinking returns the successor and leaves the entry's own links alone.
  LIST_LINK *Next = ListUnlink(&Items[1].Link);
  EXPECT_EQ(&Items[2].Link, Next);
  // The removed entry still points at its old neighbours, though they no longer point at it.
  EXPECT_EQ(&Items[2].Link, Items[1].Link.Next);
  EXPECT_EQ(&Items[0].Link, Items[1].Link.Prev);
  EXPECT_EQ((std::vector<int>{10, 30, 40}), Forward(&Head));
  EXPECT_EQ((std::vector<int>{40, 30, 10}), Backward(&Head));

  EXPECT_EQ(&Head, ListUnlink(&Items[3].Link));  // the tail's successor is the head
  // Items[1] is already gone, so the successor of Items[0] is now Items[2].
  EXPECT_EQ(&Items[2].Link, ListUnlink(&Items[0].Link));
  EXPECT_EQ((std::vector<int>{30}), Forward(&Head));
  EXPECT_EQ(&Head, ListUnlink(&Items[2].Link));
  EXPECT_TRUE(ListIsEmpty(&Head));
  EXPECT_EQ(&Head, Head.Prev);
}

TEST(List, ContainerOfStepsBackToTheRecord) {
  ITEM Item = {0x4D455449, 7, {}, 0};
  EXPECT_EQ(&Item, ContainerOf<&ITEM::Link>(&Item.Link));
  EXPECT_EQ(&Item, ContainerOf<&ITEM::After>(&Item.After));
  EXPECT_EQ(&Item, ContainerOf<&ITEM::Signature>(&Item.Signature));
  const ITEM *Constant = &Item;
  // A pointer to a const member has to be accepted as well.
  EXPECT_EQ(Constant, ContainerOf<&ITEM::Value>(&Constant->Value));
}

TEST(List, TypedViewWalksAndSurvivesUnlinkingTheCurrentRecord) {
  LIST_LINK Head;
  ListInit(&Head);
  // The view works on a head that the caller has initialised. It shares that head with the plain
  // list functions, which is why Forward and Backward can check its work below.
  LIST_VIEW<&ITEM::Link> View(&Head);
  EXPECT_TRUE(View.IsEmpty());
  // Without records, First and Last give null rather than the head converted to a record.
  EXPECT_EQ(nullptr, View.First());
  EXPECT_EQ(nullptr, View.Last());
  EXPECT_EQ(0u, View.Count());
  for (ITEM *Record : View) {
    ADD_FAILURE() << "empty list yielded " << Record->Value;
  }

  ITEM Items[5];
  for (int Index = 0; Index < 5; Index++) {
    // The record is assigned before it is appended. Assigning afterwards would overwrite its Link
    // and break the chain.
    Items[Index] = {0, Index, {}, 0};
    View.Append(&Items[Index]);
  }
  EXPECT_EQ(5u, View.Count());
  EXPECT_EQ(&Items[0], View.First());
  EXPECT_EQ(&Items[4], View.Last());
  EXPECT_EQ(&Items[1], View.After(&Items[0]));
  EXPECT_EQ(nullptr, View.After(&Items[4]));

  // Take out the odd records while walking; poison each one after unlinking
  // it, as freeing it would.
  std::vector<int> Seen;
  // The iterator must have fetched the next record before the body runs, since the body clears the
  // links of the current one. Reading them afterwards would follow a null pointer.
  for (ITEM *Record : View) {
    Seen.push_back(Record->Value);
    if (Record->Value % 2 == 1) {
      View.Unlink(Record);
      Record->Link.Next = nullptr;
      Record->Link.Prev = nullptr;
    }
  }
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), Seen);
  EXPECT_EQ((std::vector<int>{0, 2, 4}), Forward(&Head));
  EXPECT_EQ((std::vector<int>{4, 2, 0}), Backward(&Head));
}

}  // namespace
