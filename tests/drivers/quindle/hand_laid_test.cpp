// Per-SKU tokens of databases laid out by hand, byte by byte at offsets chosen
// here from the stored format, as another producer would write them (not by the
// database tool): the default stored after a SKU list that names neither the SKU
// in force nor SKU 0, buffer variants one value size apart, and writes that try
// to grow a variant into its neighbour's place.
#include <cstring>
#include <string>
#include <vector>

#include "tests/drivers/quindle/quindle_fixture.h"

namespace quindle_test {
namespace {

// A database image written at explicit offsets.
struct HAND_IMAGE {
  explicit HAND_IMAGE(size_t DataLength) : Bytes(DataLength, 0) { U32(20, uint32_t(DataLength)); }
  void U8(size_t At, uint8_t Value) { Bytes.at(At) = Value; }
  void U16(size_t At, uint16_t Value) {
    U8(At, uint8_t(Value));
    U8(At + 1, uint8_t(Value >> 8));
  }
  void U32(size_t At, uint32_t Value) {
    U16(At, uint16_t(Value));
    U16(At + 2, uint16_t(Value >> 16));
  }
  void Put(size_t At, const std::vector<uint8_t> &Data) {
    for (size_t I = 0; I < Data.size(); I++)
      U8(At + I, Data[I]);
  }
  // Header: token table, size list and string pool offsets, the counts, the SKU.
  void Header(uint32_t TokenTable, uint16_t Tokens, uint32_t SizeList, uint8_t ActiveSku) {
    U32(28, TokenTable);
    U32(32, TokenTable);  // no extended map
    U32(36, TokenTable);  // no GUID list
    U32(40, TokenTable);  // nothing in the string pool
    U32(44, SizeList);
    U16(56, Tokens);
    U8(62, ActiveSku);
  }
  // A per-SKU record at At: first variant, SKU-ID list.
  void SkuRecord(size_t At, uint32_t First, uint32_t List) {
    U32(At, First);
    U32(At + 4, List);
  }
  void SkuList(size_t At, const std::vector<uint8_t> &Ids) {
    U8(At, uint8_t(Ids.size()));
    Put(At + 1, Ids);
  }
  std::vector<uint8_t> Bytes;
};

constexpr uint32_t PerSku32 = 0x24000000;  // per-SKU, 4 bytes
constexpr uint32_t PerSku16 = 0x22000000;
constexpr uint32_t PerSkuBuffer = 0x20000000;
constexpr uint32_t Plain32 = 0x04000000;
constexpr uint32_t Plain8 = 0x01000000;

// The DXE database, token by token (DXE token numbers, without a PEI database):
//  1 Unlisted32   uint32, SKUs (5, 7): 0x55555555, 0x77777777, then the default 0xDDDDDDDD
//  2 Listed16     uint16, SKUs (0, 5, 7): 0x0000, 0x0505, 0x0707
//  3 PastEnd32    uint32, SKUs (5, 7), whose default would lie just past the database
//  4 Even         buffer max 12, SKUs (0, 5, 7), 4 bytes each, 4 apart
//  5 EvenNext     uint32 0xCAFEBABE right after Even's variants
//  6 Uneven       buffer max 12, SKUs (0, 5), recorded sizes 2 and 6: 6 apart
//  7 UnevenNext   uint32 0x600DF00D right after Uneven's variants
//  8 UnlistedBuf  buffer max 8, SKUs (5, 7), 3 bytes each, then a 3-byte default
//  9 UnlistedNext uint8 0xEE right after UnlistedBuf's default
enum TOKEN : UINTN {
  Unlisted32 = 1,
  Listed16,
  PastEnd32,
  Even,
  EvenNext,
  Uneven,
  UnevenNext,
  UnlistedBuf,
  UnlistedNext
};

constexpr size_t DxeLength = 0x200;

std::vector<uint8_t> HandDxe(uint8_t ActiveSku) {
  HAND_IMAGE Db(DxeLength);
  Db.Header(0x40, 9, 0x1E0, ActiveSku);
  const uint32_t Words[] = {PerSku32 | 0x100,     PerSku16 | 0x108,     PerSku32 | 0x110,
                            PerSkuBuffer | 0x118, Plain32 | 0x18C,      PerSkuBuffer | 0x120,
                            Plain32 | 0x19C,      PerSkuBuffer | 0x128, Plain8 | 0x1A9};
  for (size_t I = 0; I < std::size(Words); I++)
    Db.U32(0x40 + 4 * I, Words[I]);

  Db.SkuList(0x160, {5, 7});
  Db.SkuList(0x164, {0, 5, 7});
  Db.SkuList(0x168, {0, 5});

  Db.SkuRecord(0x100, 0x1C0, 0x160);
  Db.U32(0x1C0, 0x55555555);
  Db.U32(0x1C4, 0x77777777);
  Db.U32(0x1C8, 0xDDDDDDDD);

  Db.SkuRecord(0x108, 0x1D0, 0x164);
  Db.U16(0x1D2, 0x0505);
  Db.U16(0x1D4, 0x0707);

  Db.SkuRecord(0x110, DxeLength - 8, 0x160);
  Db.U32(DxeLength - 8, 0x5A5A5A5A);
  Db.U32(DxeLength - 4, 0x7A7A7A7A);

  Db.SkuRecord(0x118, 0x180, 0x164);
  Db.Put(0x180, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  Db.U32(0x18C, 0xCAFEBABE);

  Db.SkuRecord(0x120, 0x190, 0x168);
  Db.Put(0x190, {0xA1, 0xA2});
  Db.Put(0x196, {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6});
  Db.U32(0x19C, 0x600DF00D);

  Db.SkuRecord(0x128, 0x1A0, 0x160);
  Db.Put(0x1A0, {0x51, 0x52, 0x53, 0x71, 0x72, 0x73, 0xD1, 0xD2, 0xD3});
  Db.U8(0x1A9, 0xEE);

  // Size list, buffers in token order: Even (max, 3 sizes), Uneven (max, 2 sizes),
  // UnlistedBuf (max, 2 sizes).
  const uint16_t Sizes[] = {12, 4, 4, 4, 12, 2, 6, 8, 3, 3};
  for (size_t I = 0; I < std::size(Sizes); I++)
    Db.U16(0x1E0 + 2 * I, Sizes[I]);
  return Db.Bytes;
}

using BYTES = std::vector<UINT8>;

class QuindleHandLaid : public QuindleTest {
 protected:
  void SetUp() override { ASSERT_EQ(StartImages({{}, HandDxe(0)}), EFI_SUCCESS); }

  BYTES Bytes(UINTN Token) {
    const UINT8 *Value = static_cast<const UINT8 *>(Cv->GetTokenPtr(Token));
    if (Value == nullptr) {
      return {};
    }
    return BYTES(Value, Value + Cv->GetTokenSize(Token));
  }
  // Every value, as SKUs 0, 5, 7 and 9 see it.
  std::vector<BYTES> Everything() {
    std::vector<BYTES> All;
    for (UINTN Sku : {0u, 5u, 7u, 9u}) {
      Cv->SetSku(Sku);
      for (UINTN Token = Unlisted32; Token <= UnlistedNext; Token++)
        All.push_back(Bytes(Token));
    }
    return All;
  }
};

TEST_F(QuindleHandLaid, EachSkuReadsItsVariantTheDefaultOrTheOneAfterTheList) {
  struct {
    UINTN Sku;
    UINT32 Unlisted32;
    UINT16 Listed16;
    UINT32 PastEnd32;  // 0: no storage
    BYTES Even, Uneven, UnlistedBuf;
  } Cases[] = {
      {0, 0xDDDDDDDD, 0x0000, 0, {1, 2, 3, 4}, {0xA1, 0xA2}, {0xD1, 0xD2, 0xD3}},
      {5,
       0x55555555,
       0x0505,
       0x5A5A5A5A,
       {5, 6, 7, 8},
       {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6},
       {0x51, 0x52, 0x53}},
      {7, 0x77777777, 0x0707, 0x7A7A7A7A, {9, 10, 11, 12}, {0xA1, 0xA2}, {0x71, 0x72, 0x73}},
      {9, 0xDDDDDDDD, 0x0000, 0, {1, 2, 3, 4}, {0xA1, 0xA2}, {0xD1, 0xD2, 0xD3}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE("SKU " + std::to_string(Case.Sku));
    Cv->SetSku(Case.Sku);
    EXPECT_EQ(Cv->GetToken32(Unlisted32), Case.Unlisted32);
    EXPECT_EQ(Cv->GetToken16(Listed16), Case.Listed16);
    EXPECT_EQ(Cv->GetToken32(PastEnd32), Case.PastEnd32);
    EXPECT_EQ(Cv->GetTokenPtr(PastEnd32) == nullptr, Case.PastEnd32 == 0);
    EXPECT_EQ(Bytes(Even), Case.Even);
    EXPECT_EQ(Bytes(Uneven), Case.Uneven);
    EXPECT_EQ(Bytes(UnlistedBuf), Case.UnlistedBuf);
    EXPECT_EQ(Cv->GetToken32(EvenNext), 0xCAFEBABEu);
    EXPECT_EQ(Cv->GetToken32(UnevenNext), 0x600DF00Du);
    EXPECT_EQ(Cv->GetToken8(UnlistedNext), 0xEEu);
  }
  // Only the variant outside the database has no storage.
  Cv->SetSku(9);
  EXPECT_EQ(Cv->SetToken32(PastEnd32, 1), EFI_NOT_FOUND);
  Cv->SetSku(5);
  EXPECT_EQ(Cv->SetToken32(PastEnd32, 0x12345678), EFI_SUCCESS);
  EXPECT_EQ(Cv->GetToken32(PastEnd32), 0x12345678u);
}

TEST_F(QuindleHandLaid, AWriteThatWouldGrowAVariantPastItsSlotIsRefused) {
  struct {
    UINTN Sku;
    UINTN Token;
    UINTN Offered;
    UINTN Slot;  // the size the refusal gives back
  } Cases[] = {
      {0, Even, 5, 4},   {5, Even, 12, 4},   {7, Even, 13, 4},       {9, Even, ~UINTN(0), 4},
      {0, Uneven, 7, 6}, {5, Uneven, 12, 6}, {9, UnlistedBuf, 4, 3}, {5, UnlistedBuf, 8, 3},
  };
  std::vector<BYTES> Before = Everything();
  UINT8 Data[16];
  std::memset(Data, 0x99, sizeof(Data));
  for (const auto &Case : Cases) {
    SCOPED_TRACE("token " + std::to_string(Case.Token) + " under SKU " + std::to_string(Case.Sku) +
                 ", " + std::to_string(Case.Offered) + " bytes");
    Cv->SetSku(Case.Sku);
    UINTN Size = Case.Offered;
    EXPECT_EQ(Cv->SetTokenPtr(Case.Token, &Size, Data), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Size, Case.Slot);
  }
  EXPECT_EQ(Everything(), Before) << "a refused write changed a value or a size";
}

TEST_F(QuindleHandLaid, WritesWithinTheSlotChangeOnlyTheirOwnVariant) {
  // Uneven's SKU 0 variant grows from its 2 bytes to the whole 6-byte slot.
  Cv->SetSku(0);
  BYTES Six = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6};
  UINTN Size = Six.size();
  ASSERT_EQ(Cv->SetTokenPtr(Uneven, &Size, Six.data()), EFI_SUCCESS);
  EXPECT_EQ(Bytes(Uneven), Six);
  // Even's SKU 7 variant shrinks and grows back, in place.
  Cv->SetSku(7);
  BYTES Two = {0xE1, 0xE2}, Four = {0xF1, 0xF2, 0xF3, 0xF4};
  Size = Two.size();
  ASSERT_EQ(Cv->SetTokenPtr(Even, &Size, Two.data()), EFI_SUCCESS);
  EXPECT_EQ(Bytes(Even), Two);
  Size = Four.size();
  ASSERT_EQ(Cv->SetTokenPtr(Even, &Size, Four.data()), EFI_SUCCESS);
  // The default after UnlistedBuf's list takes a size of its own: SKU 5's stays.
  Cv->SetSku(9);
  BYTES One = {0x11};
  Size = One.size();
  ASSERT_EQ(Cv->SetTokenPtr(UnlistedBuf, &Size, One.data()), EFI_SUCCESS);
  ASSERT_EQ(Cv->SetToken32(Unlisted32, 0x99999999), EFI_SUCCESS);

  struct {
    UINTN Sku;
    BYTES Even, Uneven, UnlistedBuf;
    UINT32 Unlisted32;
  } Cases[] = {
      {0, {1, 2, 3, 4}, Six, One, 0x99999999},
      {5, {5, 6, 7, 8}, {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6}, {0x51, 0x52, 0x53}, 0x55555555},
      {7, Four, Six, {0x71, 0x72, 0x73}, 0x77777777},
      {9, {1, 2, 3, 4}, Six, One, 0x99999999},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE("SKU " + std::to_string(Case.Sku));
    Cv->SetSku(Case.Sku);
    EXPECT_EQ(Bytes(Even), Case.Even);
    EXPECT_EQ(Bytes(Uneven), Case.Uneven);
    EXPECT_EQ(Bytes(UnlistedBuf), Case.UnlistedBuf);
    EXPECT_EQ(Cv->GetToken32(Unlisted32), Case.Unlisted32);
    EXPECT_EQ(Cv->GetToken32(EvenNext), 0xCAFEBABEu);
    EXPECT_EQ(Cv->GetToken32(UnevenNext), 0x600DF00Du);
    EXPECT_EQ(Cv->GetToken8(UnlistedNext), 0xEEu);
  }
}

// A PEI database with one per-SKU token, whose header names the SKU in force.
std::vector<uint8_t> HandPei(uint8_t ActiveSku) {
  HAND_IMAGE Db(0x80);
  Db.Header(0x40, 1, 0x44, ActiveSku);
  Db.U32(0x40, 0x21000000 | 0x48);  // per-SKU, 1 byte
  Db.SkuRecord(0x48, 0x60, 0x50);
  Db.SkuList(0x50, {7, 3});
  Db.Put(0x60, {0x07, 0x03, 0xDD});
  return Db.Bytes;
}

struct PEI_CASE {
  uint8_t PeiSku;
  UINT8 Pei;
  UINT32 Dxe;  // DXE token 1 is system token 2 now
};

class QuindleHandLaidPei : public QuindleTest, public ::testing::WithParamInterface<PEI_CASE> {};

TEST_P(QuindleHandLaidPei, TheSkuInForceComesFromThePeiHeader) {
  // The DXE header says 9; the PEI one decides.
  ASSERT_EQ(StartImages({HandPei(GetParam().PeiSku), HandDxe(9)}), EFI_SUCCESS);
  EXPECT_EQ(Info, nullptr);  // no name list
  EXPECT_EQ(Cv->GetToken8(1), GetParam().Pei);
  EXPECT_EQ(Cv->GetToken32(2), GetParam().Dxe);
}

INSTANTIATE_TEST_SUITE_P(
    Skus, QuindleHandLaidPei,
    ::testing::Values(PEI_CASE{7, 0x07, 0x77777777}, PEI_CASE{3, 0x03, 0xDDDDDDDD},
                      PEI_CASE{0, 0xDD, 0xDDDDDDDD}, PEI_CASE{5, 0xDD, 0x55555555}),
    [](const auto &Info) { return "Sku" + std::to_string(Info.param.PeiSku); });

// A variable-backed value whose variable name another producer put at an odd
// offset of the string pool: the name is still the token's.
TEST_F(QuindleTest, AVariableNameAtAnOddStringPoolOffsetIsUsed) {
  constexpr uint32_t Variable32 = 0x84000000;  // variable-backed, 4 bytes
  const EFI_GUID Vendor = {
      0x2A3B4C5D, 0x6E7F, 0x4081, {0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09}};
  HAND_IMAGE Db(0x100);
  Db.U32(28, 0x40);  // token table: one token
  Db.U32(32, 0x40);  // no extended map
  Db.U32(36, 0x70);  // GUID list: the vendor
  Db.U32(40, 0x80);  // string pool
  Db.U32(44, 0xF0);  // no buffers
  Db.U16(56, 1);
  Db.U16(60, 1);
  Db.U32(0x40, Variable32 | 0x50);
  Db.U32(0x50, 0x11);  // the name, at string pool + 0x11
  Db.U32(0x54, 0x60);  // the default
  Db.U16(0x58, 0);     // GUID index
  Db.U16(0x5A, 0);     // offset in the variable
  Db.U32(0x60, 0x11223344);
  Db.Put(0x70, BYTES(reinterpret_cast<const UINT8 *>(&Vendor),
                     reinterpret_cast<const UINT8 *>(&Vendor) + sizeof(Vendor)));
  Db.Put(0x91, {'V', 0, 'a', 0, 'r', 0, 0, 0});
  ASSERT_EQ(StartImages({{}, Db.Bytes}), EFI_SUCCESS);

  EXPECT_EQ(Cv->GetToken32(1), 0x11223344u);
  Fw.Variables().Set(u"Var", Vendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0xAA, 0xBB, 0xCC, 0xDD});
  EXPECT_EQ(Cv->GetToken32(1), 0xDDCCBBAAu);
  ASSERT_EQ(Cv->SetToken32(1, 0x01020304), EFI_SUCCESS);
  std::optional<platform::Variable> Stored = Fw.Variables().Get(u"Var", Vendor);
  ASSERT_TRUE(Stored.has_value());
  EXPECT_EQ(Stored->Data, (BYTES{4, 3, 2, 1}));
  EXPECT_EQ(Leaks().find("Var"), std::string::npos);
}

}  // namespace
}  // namespace quindle_test
