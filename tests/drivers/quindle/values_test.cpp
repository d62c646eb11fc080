// Reading and writing values of every width, buffers and strings, through both
// protocol families, as another driver would.
#include <cstring>
#include <string>
#include <vector>

#include "tests/drivers/quindle/quindle_fixture.h"

namespace quindle_test {
namespace {

// Several tests lean on details of this text. Beta's extended numbers run from 1 to 6 without a
// gap, so 0 and 7 lie just outside, and 0x100 exists under Alpha alone. The limits max=16, max=32
// and max=8 decide which buffer writes fit. A change here has to be carried into FixedCases and
// into those tests.
constexpr const char *Values = R"(
space Alpha 0B3C1A2D-4E5F-4071-8293-A4B5C6D7E8F9
space Beta  1C2D3E4F-5061-4728-93A4-B5C6D7E8F901
pei Alpha.P8     local uint8  value=0x11
pei Alpha.P16    local uint16 value=0x2222
pei Alpha.PExt32 ext=0x100 uint32 value=0x33333333
dxe Alpha.D32    local uint32 value=0x44444444
dxe Alpha.D64    local uint64 value=0x5555555566666666
dxe Alpha.DBool  local bool   value=true
dxe Alpha.DZero  local uint32
dxe Alpha.DBuf   local buffer max=16 value={1,2,3,4}
dxe Alpha.DStr   local buffer storage=string max=32 value=L"hello"
dxe Beta.X8      ext=0x1 uint8  value=0x81
dxe Beta.X16     ext=0x2 uint16 value=0x8282
dxe Beta.X32     ext=0x3 uint32 value=0x83838383
dxe Beta.X64     ext=0x4 uint64 value=0x8484848485858585
dxe Beta.XBool   ext=0x5 bool   value=false
dxe Beta.XBuf    ext=0x6 buffer max=8 value={9,8,7}
)";

// BOOL stands apart from W8 although both take one byte, because booleans have getters and setters
// of their own in both protocol families.
enum class WIDTH { W8, W16, W32, W64, BOOL };
constexpr WIDTH Widths[] = {WIDTH::W8, WIDTH::W16, WIDTH::W32, WIDTH::W64, WIDTH::BOOL};

// One fixed-width token and what it should read as. Default is held in the widest type so that one
// table serves all widths. Zero can mark a local token in Extended because 0 is not a valid
// extended number.
struct FIXED_CASE {
  const char *Space;
  const char *Name;
  WIDTH Width;
  UINT64 Default;
  UINTN Extended;  // 0: local
};

// These rows repeat the fixed-width tokens of Values by hand. The buffers DBuf, DStr and XBuf are
// left out, since they have no single width and get tests of their own. DZero has no value in the
// description and is expected to read 0.
constexpr FIXED_CASE FixedCases[] = {
    {"Alpha", "P8", WIDTH::W8, 0x11, 0},
    {"Alpha", "P16", WIDTH::W16, 0x2222, 0},
    {"Alpha", "PExt32", WIDTH::W32, 0x33333333, 0x100},
    {"Alpha", "D32", WIDTH::W32, 0x44444444, 0},
    {"Alpha", "D64", WIDTH::W64, 0x5555555566666666, 0},
    {"Alpha", "DBool", WIDTH::BOOL, 1, 0},
    {"Alpha", "DZero", WIDTH::W32, 0, 0},
    {"Beta", "X8", WIDTH::W8, 0x81, 1},
    {"Beta", "X16", WIDTH::W16, 0x8282, 2},
    {"Beta", "X32", WIDTH::W32, 0x83838383, 3},
    {"Beta", "X64", WIDTH::W64, 0x8484848485858585, 4},
    {"Beta", "XBool", WIDTH::BOOL, 0, 5},
};

UINTN SizeOf(WIDTH Width) {
  switch (Width) {
    case WIDTH::W8:
    case WIDTH::BOOL:
      return 1;
    case WIDTH::W16:
      return 2;
    case WIDTH::W32:
      return 4;
    case WIDTH::W64:
      return 8;
  }
  return 0;
}

// A value of the width that differs from Value in every byte.
UINT64 Other(WIDTH Width, UINT64 Value) {
  // Flipping bits would not leave a boolean: 1 ^ 0xA5 is 0xA4. The other truth value is returned
  // instead.
  if (Width == WIDTH::BOOL) {
    return Value ? 0 : 1;
  }
  // Shifting a 64-bit one by 64 is undefined in C++, so the 8-byte mask is written out. For two
  // bytes the mask is (1 << 16) - 1 = 0xFFFF.
  UINT64 Mask = SizeOf(Width) == 8 ? ~0ULL : (1ULL << (8 * SizeOf(Width))) - 1;
  // The pattern has no zero byte, which is why no byte of the value survives. P16's 0x2222 becomes
  // 0x2222 ^ 0x5AA5 = 0x7887.
  return (Value ^ 0x5AA55AA55AA55AA5ULL) & Mask;
}

class QuindleValues : public QuindleTest {
 protected:
  // Runs before each test on a fresh fixture, so what one test writes is not seen by the next. A
  // fatal failure here keeps the test body from running with protocol pointers that were not
  // found.
  void SetUp() override { ASSERT_EQ(Start(Values), EFI_SUCCESS); }

  // Picks the getter by width and widens the result to 64 bits, so that callers can compare any
  // width with a FIXED_CASE default.
  UINT64 Get(WIDTH Width, UINTN Token) {
    switch (Width) {
      case WIDTH::W8:
        return Cv->GetToken8(Token);
      case WIDTH::W16:
        return Cv->GetToken16(Token);
      case WIDTH::W32:
        return Cv->GetToken32(Token);
      case WIDTH::W64:
        return Cv->GetToken64(Token);
      case WIDTH::BOOL:
        return Cv->GetTokenBool(Token);
    }
    return 0;
  }
  // Through the PI protocol, or the system's own GUID-taking members.
  UINT64 GetSpace(bool Pi, WIDTH Width, const EFI_GUID *Guid, UINTN Number) {
    switch (Width) {
      case WIDTH::W8:
        return Pi ? Pcd->Get8(Guid, Number) : Cv->GetSpaceToken8(Guid, Number);
      case WIDTH::W16:
        return Pi ? Pcd->Get16(Guid, Number) : Cv->GetSpaceToken16(Guid, Number);
      case WIDTH::W32:
        return Pi ? Pcd->Get32(Guid, Number) : Cv->GetSpaceToken32(Guid, Number);
      case WIDTH::W64:
        return Pi ? Pcd->Get64(Guid, Number) : Cv->GetSpaceToken64(Guid, Number);
      case WIDTH::BOOL:
        return Pi ? Pcd->GetBool(Guid, Number) : Cv->GetSpaceTokenBool(Guid, Number);
    }
    return 0;
  }
  // The casts drop high-order bits, so a caller must pass a value that fits the width. The tests
  // pass 1, a table default or the masked result of Other.
  EFI_STATUS Set(WIDTH Width, UINTN Token, UINT64 Value) {
    switch (Width) {
      case WIDTH::W8:
        return Cv->SetToken8(Token, UINT8(Value));
      case WIDTH::W16:
        return Cv->SetToken16(Token, UINT16(Value));
      case WIDTH::W32:
        return Cv->SetToken32(Token, UINT32(Value));
      case WIDTH::W64:
        return Cv->SetToken64(Token, Value);
      case WIDTH::BOOL:
        return Cv->SetTokenBool(Token, BOOLEAN(Value));
    }
    // None of the tests expects this status, so a width without a case above would show up as a
    // failure.
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS SetSpace(bool Pi, WIDTH Width, const EFI_GUID *Guid, UINTN Number, UINT64 Value) {
    switch (Width) {
      case WIDTH::W8:
        return Pi ? Pcd->Set8(Guid, Number, UINT8(Value))
                  : Cv->SetSpaceToken8(Guid, Number, UINT8(Value));
      case WIDTH::W16:
        return Pi ? Pcd->Set16(Guid, Number, UINT16(Value))
                  : Cv->SetSpaceToken16(Guid, Number, UINT16(Value));
      case WIDTH::W32:
        return Pi ? Pcd->Set32(Guid, Number, UINT32(Value))
                  : Cv->SetSpaceToken32(Guid, Number, UINT32(Value));
      case WIDTH::W64:
        return Pi ? Pcd->Set64(Guid, Number, Value) : Cv->SetSpaceToken64(Guid, Number, Value);
      case WIDTH::BOOL:
        return Pi ? Pcd->SetBool(Guid, Number, BOOLEAN(Value))
                  : Cv->SetSpaceTokenBool(Guid, Number, BOOLEAN(Value));
    }
    return EFI_UNSUPPORTED;
  }
  // Copies the current value out, so a result kept for comparison does not change with a later
  // write. A token without storage and a buffer of length 0 both give an empty vector; a test that
  // must tell them apart also has to check the size or the pointer.
  std::vector<UINT8> Bytes(UINTN Token) {
    const UINT8 *Value = static_cast<const UINT8 *>(Cv->GetTokenPtr(Token));
    if (Value == nullptr) {
      return {};
    }
    return std::vector<UINT8>(Value, Value + Cv->GetTokenSize(Token));
  }
};

TEST_F(QuindleValues, EveryWidthReadsItsDefaultThroughEveryMember) {
  for (const FIXED_CASE &Case : FixedCases) {
    SCOPED_TRACE(std::string(Case.Space) + "." + Case.Name);
    // The system number found by name. It is not the extended number: X8 is 1 within Beta, but its
    // system number follows from its place among all tokens.
    UINTN Token = Number(Case.Space, Case.Name);
    EXPECT_EQ(Get(Case.Width, Token), Case.Default);
    EXPECT_EQ(Cv->GetTokenSize(Token), SizeOf(Case.Width));
    // Local tokens have no GUID and extended number to be asked by, so they skip the space
    // members.
    if (Case.Extended != 0) {
      EFI_GUID Guid = Space(Case.Space);
      EXPECT_EQ(GetSpace(true, Case.Width, &Guid, Case.Extended), Case.Default);
      EXPECT_EQ(GetSpace(false, Case.Width, &Guid, Case.Extended), Case.Default);
      EXPECT_EQ(Pcd->GetSize(&Guid, Case.Extended), SizeOf(Case.Width));
      // The same address, not merely equal bytes: both ways of naming the token must lead to one
      // storage place.
      EXPECT_EQ(Cv->GetSpaceTokenPtr(&Guid, Case.Extended), Cv->GetTokenPtr(Token));
    }
  }
}

TEST_F(QuindleValues, EveryWidthWritesAndReadsBack) {
  for (const FIXED_CASE &Case : FixedCases) {
    SCOPED_TRACE(std::string(Case.Space) + "." + Case.Name);
    UINTN Token = Number(Case.Space, Case.Name);
    // The writes alternate between New and Default, so each one has to change what the previous
    // one left. X16 goes 0x8282, 0xD827, 0x8282, 0xD827. Each value is read back through a
    // different member family than wrote it, except for the first.
    UINT64 New = Other(Case.Width, Case.Default);
    ASSERT_EQ(Set(Case.Width, Token, New), EFI_SUCCESS);
    EXPECT_EQ(Get(Case.Width, Token), New);
    if (Case.Extended != 0) {
      EFI_GUID Guid = Space(Case.Space);
      ASSERT_EQ(SetSpace(true, Case.Width, &Guid, Case.Extended, Case.Default), EFI_SUCCESS);
      EXPECT_EQ(GetSpace(false, Case.Width, &Guid, Case.Extended), Case.Default);
      ASSERT_EQ(SetSpace(false, Case.Width, &Guid, Case.Extended, New), EFI_SUCCESS);
      EXPECT_EQ(Get(Case.Width, Token), New);
    }
  }
  // Numbers are stored little-endian in the database, whatever the reader's width.
  UINTN D64 = Number("Alpha", "D64");
  // All eight bytes differ, so the first and last stored bytes reveal the order.
  ASSERT_EQ(Cv->SetToken64(D64, 0x0102030405060708ULL), EFI_SUCCESS);
  const UINT8 *Stored = static_cast<const UINT8 *>(Cv->GetTokenPtr(D64));
  ASSERT_NE(Stored, nullptr);
  EXPECT_EQ(Stored[0], 0x08);
  EXPECT_EQ(Stored[7], 0x01);
}

TEST_F(QuindleValues, AnotherWidthIsRefusedAndChangesNothing) {
  for (const FIXED_CASE &Case : FixedCases) {
    UINTN Token = Number(Case.Space, Case.Name);
    for (WIDTH Width : Widths) {
      // Sizes are compared, not enumerators, so W8 and BOOL count as the same width and are not
      // tried on each other's tokens.
      if (SizeOf(Width) == SizeOf(Case.Width)) {
        continue;
      }
      SCOPED_TRACE(std::string(Case.Space) + "." + Case.Name + " as width " +
                   std::to_string(SizeOf(Width)));
      // The value 1 fits any width, so the refusal can only come from the size of the member used.
      EXPECT_EQ(Set(Width, Token, 1), EFI_INVALID_PARAMETER);
      // A narrower getter reads the low-order bytes of the value; a wider one has no
      // value to give (and reads nothing beside it).
      UINT64 Expected = SizeOf(Width) < SizeOf(Case.Width)
                            ? Case.Default & ((1ULL << (8 * SizeOf(Width))) - 1)
                            : 0;
      // D64 holds 0x5555555566666666, so 32 bits give 0x66666666 and 8 bits 0x66. The boolean
      // getter follows the same rule: on D32 it is expected to return 0x44, not 1.
      EXPECT_EQ(Get(Width, Token), Expected);
      if (Case.Extended != 0) {
        EFI_GUID Guid = Space(Case.Space);
        EXPECT_EQ(GetSpace(true, Width, &Guid, Case.Extended), Expected);
      }
    }
    EXPECT_EQ(Get(Case.Width, Token), Case.Default);
  }
}

TEST_F(QuindleValues, TokensOutsideTheDatabaseHaveNoValue) {
  const UINTN Total = Description.Tokens.size();
  // Numbers run from 1 to Total, here 15, so 0 and 16 are the nearest misses. The largest UINTN
  // would catch an index calculation that wraps round.
  const UINTN Outside[] = {0, Total + 1, 0xFFFF, ~UINTN(0)};
  UINT8 Buffer[4] = {};
  for (UINTN Token : Outside) {
    SCOPED_TRACE("token " + std::to_string(Token));
    EXPECT_EQ(Cv->GetToken8(Token), 0u);
    EXPECT_EQ(Cv->GetToken16(Token), 0u);
    EXPECT_EQ(Cv->GetToken32(Token), 0u);
    EXPECT_EQ(Cv->GetToken64(Token), 0u);
    EXPECT_EQ(Cv->GetTokenBool(Token), FALSE);
    EXPECT_EQ(Cv->GetTokenPtr(Token), nullptr);
    EXPECT_EQ(Cv->GetTokenSize(Token), 0u);
    EXPECT_EQ(Cv->SetToken8(Token, 1), EFI_NOT_FOUND);
    EXPECT_EQ(Cv->SetToken16(Token, 1), EFI_NOT_FOUND);
    EXPECT_EQ(Cv->SetToken32(Token, 1), EFI_NOT_FOUND);
    EXPECT_EQ(Cv->SetToken64(Token, 1), EFI_NOT_FOUND);
    EXPECT_EQ(Cv->SetTokenBool(Token, TRUE), EFI_NOT_FOUND);
    // Set anew in each round, because SetTokenPtr may write a size back through the pointer.
    UINTN Size = sizeof(Buffer);
    EXPECT_EQ(Cv->SetTokenPtr(Token, &Size, Buffer), EFI_NOT_FOUND);
  }

  // Unknown token spaces and numbers, and a local token's number under a GUID.
  EFI_GUID Beta = Space("Beta");
  EFI_GUID Unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  struct {
    const EFI_GUID *Guid;
    UINTN Number;
  } Pairs[] = {{&Unknown, 1}, {&Beta, 0}, {&Beta, 7}, {&Beta, 0x100}, {nullptr, 1}};
  // A lookup has to match GUID and number together: 0x100 names PExt32 under Alpha but nothing
  // under Beta. A null GUID is treated as an unknown space.
  for (auto [Guid, Extended] : Pairs) {
    SCOPED_TRACE("extended number " + std::to_string(Extended));
    EXPECT_EQ(Pcd->Get32(Guid, Extended), 0u);
    EXPECT_EQ(Pcd->GetPtr(Guid, Extended), nullptr);
    EXPECT_EQ(Pcd->GetSize(Guid, Extended), 0u);
    EXPECT_EQ(Pcd->Set8(Guid, Extended, 1), EFI_NOT_FOUND);
    UINTN Size = 1;
    EXPECT_EQ(Pcd->SetPtr(Guid, Extended, &Size, Buffer), EFI_NOT_FOUND);
  }
}

TEST_F(QuindleValues, BuffersKeepTheirSizeWithinTheMaximum) {
  UINTN Token = Number("Alpha", "DBuf");
  EXPECT_EQ(Bytes(Token), (std::vector<UINT8>{1, 2, 3, 4}));

  // Filled with a byte that the stored value does not contain, so even a partly copied refused
  // write would be noticed.
  UINT8 Large[20];
  std::memset(Large, 0xEE, sizeof(Large));
  struct {
    UINTN Offered;
    EFI_STATUS Status;
    UINTN SizeBack;
  } Cases[] = {
      {20, EFI_INVALID_PARAMETER, 16},  // too large: the maximum comes back
      {~UINTN(0), EFI_INVALID_PARAMETER, 16},
      {17, EFI_INVALID_PARAMETER, 16},
  };
  // For the largest UINTN the claimed size goes far beyond Large, so the refusal has to come
  // before any data is read.
  for (auto Case : Cases) {
    UINTN Size = Case.Offered;
    EXPECT_EQ(Cv->SetTokenPtr(Token, &Size, Large), Case.Status);
    EXPECT_EQ(Size, Case.SizeBack);
    EXPECT_EQ(Bytes(Token), (std::vector<UINT8>{1, 2, 3, 4})) << "a refused write changed it";
  }

  // The order matters: the buffer grows to its maximum of 16, shrinks to nothing and grows again
  // to 3, which shows that the limit is the maximum and not the current size. At length 0 the
  // vector's data() may be null, and the write must still succeed.
  for (UINTN Length : {10u, 16u, 0u, 3u}) {
    std::vector<UINT8> Value(Length);
    for (UINTN I = 0; I < Length; I++)
      Value[I] = UINT8(0x30 + I);
    UINTN Size = Length;
    ASSERT_EQ(Cv->SetTokenPtr(Token, &Size, Value.data()), EFI_SUCCESS);
    EXPECT_EQ(Size, Length);
    EXPECT_EQ(Cv->GetTokenSize(Token), Length);
    EXPECT_EQ(Bytes(Token), Value);
  }

  UINTN Size = 2;
  EXPECT_EQ(Cv->SetTokenPtr(Token, nullptr, Large), EFI_INVALID_PARAMETER);
  // Two bytes would fit, so the null data pointer is the sole reason to refuse.
  EXPECT_EQ(Cv->SetTokenPtr(Token, &Size, nullptr), EFI_INVALID_PARAMETER);

  // The same through the PI protocol on an extended buffer.
  EFI_GUID Beta = Space("Beta");
  Size = 9;
  // Nine is one more than XBuf's maximum of 8. The refusal reports 8, while the stored size stays
  // at 3.
  EXPECT_EQ(Pcd->SetPtr(&Beta, 6, &Size, Large), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Size, 8u);
  EXPECT_EQ(Pcd->GetSize(&Beta, 6), 3u);
  Size = 8;
  ASSERT_EQ(Pcd->SetPtr(&Beta, 6, &Size, Large), EFI_SUCCESS);
  EXPECT_EQ(Pcd->GetSize(&Beta, 6), 8u);
  EXPECT_EQ(std::memcmp(Pcd->GetPtr(&Beta, 6), Large, 8), 0);
}

TEST_F(QuindleValues, StringsLiveInTheStringPool) {
  UINTN Token = Number("Alpha", "DStr");
  const CHAR16 *Text = static_cast<const CHAR16 *>(Cv->GetTokenPtr(Token));
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(std::u16string(Text), u"hello");
  // The size is in bytes and counts the terminator: 6 units of 2 bytes make 12, not the maximum of
  // 32.
  EXPECT_EQ(Cv->GetTokenSize(Token), sizeof(u"hello"));

  const char16_t Longer[] = u"a longer text";
  // 13 characters and the terminator take 28 bytes, which still fits in 32. The terminator has to
  // be written too, as the comparison below reads up to it.
  UINTN Size = sizeof(Longer);
  ASSERT_EQ(Cv->SetTokenPtr(Token, &Size, const_cast<char16_t *>(Longer)), EFI_SUCCESS);
  EXPECT_EQ(Cv->GetTokenSize(Token), sizeof(Longer));
  EXPECT_EQ(std::u16string(static_cast<const CHAR16 *>(Cv->GetTokenPtr(Token))), Longer);
  // Its neighbours are untouched.
  EXPECT_EQ(Bytes(Number("Alpha", "DBuf")), (std::vector<UINT8>{1, 2, 3, 4}));
}

TEST_F(QuindleValues, PeiValuesAreWrittenInTheirHob) {
  ASSERT_NE(Databases->PeiDatabase(), nullptr);
  UINTN Size = 0;
  const UINT8 *Hob = Databases->Hobs().GuidHobData(ToEfiGuid(configdb::PeiHobGuid), &Size);
  // A copy taken before the write, since Hob points at the live bytes that the write changes.
  std::vector<UINT8> Before(Hob, Hob + Size);

  UINTN Token = Number("Alpha", "P16");
  ASSERT_EQ(Cv->SetToken16(Token, 0xBEEF), EFI_SUCCESS);
  // The value is used in place: its bytes in the HOB are the ones that changed.
  EXPECT_EQ(static_cast<const UINT8 *>(Cv->GetTokenPtr(Token)) >= Hob &&
                static_cast<const UINT8 *>(Cv->GetTokenPtr(Token)) < Hob + Size,
            true);
  std::vector<UINTN> Changed;
  for (UINTN I = 0; I < Size; I++) {
    if (Hob[I] != Before[I]) {
      Changed.push_back(I);
    }
  }
  // Exactly two bytes can differ because neither 0xBE nor 0xEF equals the old 0x22. A new value
  // sharing a byte with the default would give a smaller count. Indices were collected in
  // ascending order, so the low-order byte 0xEF comes first.
  ASSERT_EQ(Changed.size(), 2u);
  EXPECT_EQ(Hob[Changed[0]], 0xEF);
  EXPECT_EQ(Hob[Changed[1]], 0xBE);
}

}  // namespace
}  // namespace quindle_test
