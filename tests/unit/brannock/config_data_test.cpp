// The text conversions of the stored settings: MAC names, IPv4 and LUN texts,
// hexadecimal texts, and the stored record layouts they fill.
#include "drivers/brannock/config_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The loop ends at the terminator and nowhere else, so Text must have one. A unit of 0x80 or more
// becomes '?', which makes a stray 0xBEEF guard or a sign-extended character show up as a mismatch
// instead of being cut to its low byte.
std::string Narrow(const CHAR16 *Text) {
  std::string Out;
  for (; *Text != 0; Text++) {
    Out += *Text < 0x80 ? (char)*Text : '?';
  }
  return Out;
}

// Gives both sides of a comparison the same printable form, so a failure shows the bytes: {0x00,
// 0x0A} becomes "00 0A". A Count of zero gives an empty string, which the HexToBin cases without
// digits compare against.
std::string HexBytes(const UINT8 *Bytes, size_t Count) {
  std::string Out;
  // A space, two digits and the terminator fill the four characters exactly.
  char Pair[4];
  for (size_t Index = 0; Index < Count; Index++) {
    std::snprintf(Pair, sizeof(Pair), Index ? " %02X" : "%02X", Bytes[Index]);
    Out += Pair;
  }
  return Out;
}

// VLAN 0 leaves the suffix out. Any other identifier adds a backslash and four hexadecimal digits,
// so 100, which is 0x64, gives \0064. The 0xFAB row is the one that tells lower-case suffix digits
// from the upper-case pairs of the address.
TEST(MacToText, PairsJoinedByDashAndLowerCaseVlanSuffix) {
  const UINT8 Mac[] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
  struct CASE {
    UINTN Length;
    UINT16 Vlan;
    const char *Text;
  };
  const CASE Cases[] = {
      {6, 0, "00-11-22-AA-BB-CC"},
      {6, 100, "00-11-22-AA-BB-CC\\0064"},
      {6, 5, "00-11-22-AA-BB-CC\\0005"},
      {6, 0xFAB, "00-11-22-AA-BB-CC\\0fab"},
      {1, 0, "00"},
      {0, 0, ""},
  };
  for (const CASE &Case : Cases) {
    // Exactly the documented room, with a guard unit after it.
    std::vector<CHAR16> Text(MacTextLength(Case.Length) + 1, 0xBEEF);
    MacToText(Mac, Case.Length, Case.Vlan, Text.data());
    EXPECT_EQ(Narrow(Text.data()), Case.Text) << Case.Length << " bytes, VLAN " << Case.Vlan;
    // The buffer has one unit more than MacTextLength asks for, so the last unit still holds the
    // fill if the text and its terminator kept to their room. With a length of zero the terminator
    // must still be written, or Narrow would run on into the fill.
    EXPECT_EQ(Text.back(), 0xBEEF) << "wrote past the room for " << Case.Text;
  }
}

// The first byte loses its top two bits, so 0xFF becomes 0x3F. The next five bytes are taken as
// they are, and bytes seven and eight of a longer address are ignored.
TEST(IsidFromMac, OuiFormatFromTheFirstSixBytes) {
  const UINT8 Mac[8] = {0xFF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  // The extra byte is a guard: the first check prints seven bytes and expects the last one to be
  // the 0xEE fill.
  UINT8 Isid[ISCSI_ISID_SIZE + 1];
  std::memset(Isid, 0xEE, sizeof(Isid));
  IsidFromMac(Mac, 8, Isid);
  EXPECT_EQ(HexBytes(Isid, 7), "3F 11 22 33 44 55 EE") << "six bytes, type field 00";
  // The array still holds 44 55 from the call before, so the two zeros at the end show that
  // missing address bytes are cleared, not left alone.
  IsidFromMac(Mac, 4, Isid);
  EXPECT_EQ(HexBytes(Isid, 6), "3F 11 22 33 00 00") << "a short address";
  const UINT8 Plain[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
  IsidFromMac(Plain, 6, Isid);
  EXPECT_EQ(HexBytes(Isid, 6), "00 11 22 AA BB CC");
}

TEST(Ipv4FromText, ComponentsAndErrors) {
  struct CASE {
    const char *Text;
    EFI_STATUS Status;
    UINT8 Address[4];
  };
  const CASE Cases[] = {
      {"192.168.10.1", EFI_SUCCESS, {192, 168, 10, 1}},
      {"1..2.3", EFI_SUCCESS, {1, 0, 2, 3}},
      {"1.2.3.4.", EFI_SUCCESS, {1, 2, 3, 4}},
      {"...", EFI_SUCCESS, {0, 0, 0, 0}},
      {"001.002.003.255", EFI_SUCCESS, {1, 2, 3, 255}},
      {"1.2.3", EFI_INVALID_PARAMETER, {}},
      {"256.1.1.1", EFI_INVALID_PARAMETER, {}},
      {"1.2.3.4..", EFI_INVALID_PARAMETER, {}},
      {"1.2.3.4.5", EFI_INVALID_PARAMETER, {}},
      {"1.2.3.4 ", EFI_INVALID_PARAMETER, {}},
      {"1.2.3.x", EFI_INVALID_PARAMETER, {}},
      {"", EFI_INVALID_PARAMETER, {}},
      {"99999999999999999999.1.1.1", EFI_INVALID_PARAMETER, {}},
  };
  for (const CASE &Case : Cases) {
    // The fill makes a partial write visible: "1.2.3.x" has three good components before the bad
    // one, and none of them may reach the address.
    EFI_IPv4_ADDRESS Address = {{0xEE, 0xEE, 0xEE, 0xEE}};
    EXPECT_EQ(Ipv4FromText(Case.Text, &Address), Case.Status) << "\"" << Case.Text << "\"";
    EXPECT_EQ(HexBytes(Address.Addr, 4),
              Case.Status == EFI_SUCCESS ? HexBytes(Case.Address, 4) : "EE EE EE EE")
        << "\"" << Case.Text << "\" leaves the address as it was when it fails";
  }
}

TEST(Ipv4ToText, DottedDecimal) {
  EFI_IPv4_ADDRESS Address = {{255, 0, 10, 7}};
  CHAR16 Text[IPV4_TEXT_LENGTH];
  Ipv4ToText(&Address, Text);
  EXPECT_EQ(Narrow(Text), "255.0.10.7");
  // This is the longest dotted text, 15 characters and a terminator, so it also tries the room
  // that IPV4_TEXT_LENGTH gives.
  Address = {{255, 255, 255, 255}};
  Ipv4ToText(&Address, Text);
  EXPECT_EQ(Narrow(Text), "255.255.255.255");
}

TEST(SubnetPrefixLength, ContiguousMasksOnly) {
  struct CASE {
    UINT8 Mask[4];
    UINT8 Prefix;
  };
  const CASE Cases[] = {
      {{0, 0, 0, 0}, 0},   {{255, 255, 255, 0}, 24},   {{255, 255, 255, 255}, 32},
      {{128, 0, 0, 0}, 1}, {{255, 255, 240, 0}, 20},   {{255, 0, 255, 0}, 0},
      {{0, 0, 0, 255}, 0}, {{255, 255, 255, 254}, 31},
  };
  for (const CASE &Case : Cases) {
    EFI_IPv4_ADDRESS Mask;
    std::memcpy(Mask.Addr, Case.Mask, 4);
    EXPECT_EQ(SubnetPrefixLength(&Mask), Case.Prefix) << HexBytes(Case.Mask, 4);
  }
}

// Each group of one to four hexadecimal digits fills two bytes, high byte first and padded on the
// left: "6734-9-156f-127" has the groups 6734, 0009, 156F and 0127. Groups not given are zero. A
// closing dash is accepted after "1" but not after a fourth group, and an empty group at the front
// or in the middle fails.
TEST(LunFromText, GroupsAndErrors) {
  struct CASE {
    const char *Text;
    EFI_STATUS Status;
    // A null text marks a row that must fail and leave the 0xEE fill in all eight bytes.
    const char *Lun;
  };
  const CASE Cases[] = {
      {"4752-3A4F-6b7e-2F99", EFI_SUCCESS, "47 52 3A 4F 6B 7E 2F 99"},
      {"6734-9-156f-127", EFI_SUCCESS, "67 34 00 09 15 6F 01 27"},
      {"4186-9", EFI_SUCCESS, "41 86 00 09 00 00 00 00"},
      {"", EFI_SUCCESS, "00 00 00 00 00 00 00 00"},
      {"1-", EFI_SUCCESS, "00 01 00 00 00 00 00 00"},
      {"5", EFI_SUCCESS, "00 05 00 00 00 00 00 00"},
      {"12345", EFI_INVALID_PARAMETER, nullptr},
      {"1--2", EFI_INVALID_PARAMETER, nullptr},
      {"-1", EFI_INVALID_PARAMETER, nullptr},
      {"1-2-3-4-", EFI_INVALID_PARAMETER, nullptr},
      {"1-2-3-4-5", EFI_INVALID_PARAMETER, nullptr},
      {"12g4", EFI_INVALID_PARAMETER, nullptr},
      {"1 2", EFI_INVALID_PARAMETER, nullptr},
  };
  for (const CASE &Case : Cases) {
    UINT8 Lun[8];
    std::memset(Lun, 0xEE, sizeof(Lun));
    EXPECT_EQ(LunFromText(Case.Text, Lun), Case.Status) << "\"" << Case.Text << "\"";
    EXPECT_EQ(HexBytes(Lun, 8), Case.Lun ? Case.Lun : "EE EE EE EE EE EE EE EE")
        << "\"" << Case.Text << "\"";
  }
}

// Zero groups are dropped only from the end, because a group's position carries meaning: 0000 0005
// is "0-5", not "5". The first group stays even when everything is zero, and zeros inside a group
// stay too, as in "1000".
TEST(LunToText, LeadingZerosAndTrailingZeroGroupsDropped) {
  struct CASE {
    UINT8 Lun[8];
    const char *Text;
  };
  const CASE Cases[] = {
      {{0x47, 0x52, 0x3A, 0x4F, 0x6B, 0x7E, 0x2F, 0x99}, "4752-3A4F-6B7E-2F99"},
      {{0, 5, 0, 0, 0, 0, 0, 0}, "5"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
      {{0, 0, 0, 5, 0, 0, 0, 0}, "0-5"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "0-0-0-1"},
      {{0x10, 0, 0, 0, 0, 0, 0, 0}, "1000"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "FFFF-FFFF-FFFF-FFFF"},
  };
  for (const CASE &Case : Cases) {
    CHAR16 Text[LUN_TEXT_LENGTH];
    LunToText(Case.Lun, Text);
    EXPECT_EQ(Narrow(Text), Case.Text) << HexBytes(Case.Lun, 8);
  }
}

// Every LUN text LunToText writes reads back to the same bytes.
TEST(LunToText, RoundTripsThroughLunFromText) {
  const UINT8 Luns[][8] = {{0x47, 0x52, 0x3A, 0x4F, 0x6B, 0x7E, 0x2F, 0x99},
                           {0, 0, 0, 5, 0, 0, 0, 0},
                           {0, 1, 0, 0, 0, 0, 0x12, 0x34},
                           {0, 0, 0, 0, 0, 0, 0, 0}};
  for (const auto &Lun : Luns) {
    CHAR16 Text[LUN_TEXT_LENGTH];
    LunToText(Lun, Text);
    char Ascii[LUN_TEXT_LENGTH];
    // The writer produces CHAR16 and the parser reads char. Digits, letters and dashes are ASCII,
    // so narrowing loses nothing.
    Ucs2ToAscii(Text, Ascii);
    UINT8 Back[8];
    ASSERT_EQ(LunFromText(Ascii, Back), EFI_SUCCESS) << Ascii;
    EXPECT_EQ(HexBytes(Back, 8), HexBytes(Lun, 8)) << Ascii;
  }
}

// Widening treats the character as signed, so 0x80 becomes 0xFF80 and not 0x0080. Narrowing keeps
// the low byte, which is why the round trip still restores the source.
TEST(AsciiUcs2, HighBytesSignExtendAndLowBytesComeBack) {
  const char Source[] = {'a', (char)0x7F, (char)0x80, (char)0xFF, 0};
  CHAR16 Wide[5];
  std::memset(Wide, 0xEE, sizeof(Wide));
  AsciiToUcs2(Source, Wide);
  const CHAR16 Expected[] = {u'a', 0x007F, 0xFF80, 0xFFFF, 0};
  EXPECT_EQ(std::memcmp(Wide, Expected, sizeof(Expected)), 0);
  char Back[5];
  std::memset(Back, 0x55, sizeof(Back));
  Ucs2ToAscii(Wide, Back);
  EXPECT_EQ(std::memcmp(Back, Source, sizeof(Source)), 0);
}

TEST(BinToHex, TextAndSizeRules) {
  const UINT8 Bytes[] = {0x00, 0x0A, 0xB1, 0xFF};
  char Hex[16];
  // Two characters per byte, plus the "0x" prefix and the terminator: 2 * 4 + 3 = 11, the exact
  // room.
  UINT32 Size = 2 * 4 + 3;
  ASSERT_EQ(BinToHex(Bytes, 4, Hex, &Size), EFI_SUCCESS);
  EXPECT_STREQ(Hex, "0x000AB1FF");
  EXPECT_EQ(Size, 11u);

  std::memset(Hex, 0x55, sizeof(Hex));
  // Ten characters would hold the prefix and digits but not the terminator.
  Size = 10;
  EXPECT_EQ(BinToHex(Bytes, 4, Hex, &Size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 11u) << "the size needed is reported";
  EXPECT_EQ(Hex[0], 0x55) << "nothing written into a buffer too small";

  Size = 100;
  EXPECT_EQ(BinToHex(nullptr, 4, Hex, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BinToHex(Bytes, 0, Hex, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BinToHex(Bytes, 4, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Size, 11u) << "the size is written on every path";
  EXPECT_EQ(BinToHex(Bytes, 4, Hex, nullptr), EFI_INVALID_PARAMETER);
  // Twice 0x80000000 wraps to 0 in 32 bits, so a wrapped size would come out as 3 and seem to fit.
  // The count must be refused before any byte is read, since Bytes holds four.
  Size = 0xFFFFFFFF;
  EXPECT_EQ(BinToHex(Bytes, 0x80000000u, Hex, &Size), EFI_INVALID_PARAMETER)
      << "a count whose text passes 4 GiB";
}

// The prefix is optional and takes either case. Reading stops with success at the first character
// that is no digit, so "0x12zz34" gives one byte. A last digit without a partner becomes a byte of
// its own, so "0x123" gives 12 03, not 01 23.
TEST(HexToBin, DigitsPrefixesAndOddCounts) {
  struct CASE {
    const char *Text;
    const char *Bytes;
  };
  const CASE Cases[] = {
      {"0X0a1B", "0A 1B"},
      {"0x123", "12 03"},
      {"0xABCDEF0123456789", "AB CD EF 01 23 45 67 89"},
      {"abcd", "AB CD"},
      {"0x12zz34", "12"},
      {"0x", ""},
      {"", ""},
      {"0x0", "00"},
  };
  for (const CASE &Case : Cases) {
    UINT8 Bin[16];
    UINT32 Count = sizeof(Bin);
    ASSERT_EQ(HexToBin(Bin, &Count, Case.Text), EFI_SUCCESS) << Case.Text;
    EXPECT_EQ(HexBytes(Bin, Count), Case.Bytes) << Case.Text;
  }
}

// A text longer than the buffer (a CHAP_C of more than 2048 digits from a
// target, say) writes nothing at all.
TEST(HexToBin, TextLongerThanTheBufferWritesNothing) {
  // 2049 digits need 1025 bytes, the odd digit counting as a whole byte, which is one more than
  // Count allows. The vector is larger than Count so that an overrun lands in checked memory.
  std::string Text = "0x" + std::string(2 * 1024 + 1, 'A');
  std::vector<UINT8> Bin(1024 + 8, 0x55);
  UINT32 Count = 1024;
  EXPECT_EQ(HexToBin(Bin.data(), &Count, Text.c_str()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Count, 1025u) << "the room needed is reported";
  for (UINT8 Byte : Bin) {
    ASSERT_EQ(Byte, 0x55);
  }

  Text = "0x" + std::string(2 * 1024, 'A');
  Count = 1024;
  EXPECT_EQ(HexToBin(Bin.data(), &Count, Text.c_str()), EFI_SUCCESS);
  EXPECT_EQ(Count, 1024u);
  EXPECT_EQ(Bin[1023], 0xAA);
  EXPECT_EQ(Bin[1024], 0x55);

  // A null buffer is accepted while nothing has to be written. One digit needs one byte, so the
  // answer becomes too small, not an invalid parameter.
  Count = 0;
  EXPECT_EQ(HexToBin(nullptr, &Count, "0x"), EFI_SUCCESS);
  EXPECT_EQ(HexToBin(nullptr, &Count, "0x1"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(HexToBin(Bin.data(), nullptr, "0x1"), EFI_INVALID_PARAMETER);
  Count = 4;
  EXPECT_EQ(HexToBin(Bin.data(), &Count, nullptr), EFI_INVALID_PARAMETER);
}

TEST(HexToBin, ReadsBackWhatBinToHexWrites) {
  UINT8 Bytes[256];
  for (int Index = 0; Index < 256; Index++) {
    // Counting down from 255 makes each byte value occur once, so the round trip covers every pair
    // of digits.
    Bytes[Index] = (UINT8)(255 - Index);
  }
  std::vector<char> Hex(HexTextSize(sizeof(Bytes)));
  UINT32 Size = (UINT32)Hex.size();
  ASSERT_EQ(BinToHex(Bytes, sizeof(Bytes), Hex.data(), &Size), EFI_SUCCESS);
  UINT8 Back[256];
  UINT32 Count = sizeof(Back);
  ASSERT_EQ(HexToBin(Back, &Count, Hex.data()), EFI_SUCCESS);
  EXPECT_EQ(Count, sizeof(Bytes));
  EXPECT_EQ(std::memcmp(Back, Bytes, sizeof(Bytes)), 0);
}

}  // namespace
