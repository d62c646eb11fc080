// Per-SKU variants and the SKU in force, and values kept in the platform's VPD.
#include <cstring>
#include <string>
#include <vector>

#include "tests/drivers/quindle/quindle_fixture.h"

namespace quindle_test {
namespace {

// The lists differ on purpose. SkuBuf names 5 before 0, Unlisted names 5 and 7 but not 0, and
// SkuExt has a variant for 7 only, so SKU 5 must fall back to its default.
constexpr const char *Skus = R"(
space S 2A3B4C5D-6E7F-4801-9223-344556677889
dxe S.Sku32     local uint32 value=10 value@5=50 value@7=70
dxe S.SkuBuf    local buffer max=8 skus=5,0 value={1,2,3,4} value@5={9,10}
dxe S.Unlisted  local uint16 skus=5,7 value=0xA0A value@5=0x505 value@7=0x707
dxe S.SkuStr    local buffer storage=string max=16 value=L"zero" value@5=L"five"
dxe S.SkuExt    ext=0x40 uint8 value=1 value@7=7
)";

class QuindleSkus : public QuindleTest {
 protected:
  // Pointer and size are two separate calls that both depend on the SKU in force, so it must not
  // change between them. An empty result stands for a missing value as well as for one of length
  // 0.
  std::vector<UINT8> Bytes(UINTN Token) {
    const UINT8 *Value = static_cast<const UINT8 *>(Cv->GetTokenPtr(Token));
    if (Value == nullptr) {
      return {};
    }
    return std::vector<UINT8>(Value, Value + Cv->GetTokenSize(Token));
  }
  std::u16string Text(UINTN Token) {
    const CHAR16 *Value = static_cast<const CHAR16 *>(Cv->GetTokenPtr(Token));
    return Value == nullptr ? u"<none>" : std::u16string(Value);
  }
};

TEST_F(QuindleSkus, TheActiveSkuSelectsItsVariantElseTheDefault) {
  ASSERT_EQ(Start(Skus), EFI_SUCCESS);
  // Each row gives what all five tokens must read under one SKU. In row 7, for instance, SkuBuf
  // and SkuStr have no variant for 7 and show their defaults, while Sku32, Unlisted and SkuExt
  // show their own.
  struct {
    UINTN Sku;
    UINT32 Sku32;
    std::vector<UINT8> SkuBuf;
    UINT16 Unlisted;
    std::u16string SkuStr;
    UINT8 SkuExt;
  } Cases[] = {
      {0, 10, {1, 2, 3, 4}, 0xA0A, u"zero", 1},
      {5, 50, {9, 10}, 0x505, u"five", 1},
      {7, 70, {1, 2, 3, 4}, 0x707, u"zero", 7},
      // Not listed: the default's value, and its size too (SKU 0 is not first in
      // SkuBuf's list, so the size must follow the variant, not the list's head).
      {9, 10, {1, 2, 3, 4}, 0xA0A, u"zero", 1},
  };
  EFI_GUID Guid = Space("S");
  for (const auto &Case : Cases) {
    SCOPED_TRACE("SKU " + std::to_string(Case.Sku));
    Cv->SetSku(Case.Sku);
    EXPECT_EQ(Info->GetSku(), Case.Sku);
    EXPECT_EQ(PcdInfo->GetSku(), Case.Sku);
    EXPECT_EQ(Cv->GetToken32(Number("S", "Sku32")), Case.Sku32);
    EXPECT_EQ(Bytes(Number("S", "SkuBuf")), Case.SkuBuf);
    EXPECT_EQ(Cv->GetToken16(Number("S", "Unlisted")), Case.Unlisted);
    EXPECT_EQ(Text(Number("S", "SkuStr")), Case.SkuStr);
    // The extended token is read through the PI protocol, although the SKU was set through the
    // other one: both share a single SKU in force.
    EXPECT_EQ(Pcd->Get8(&Guid, 0x40), Case.SkuExt);
  }
}

TEST_F(QuindleSkus, SkusTheListDoesNotNameShareTheDefaultAfterTheList) {
  ASSERT_EQ(Start(Skus), EFI_SUCCESS);
  UINTN Token = Number("S", "Unlisted");
  // SKU 9 is not in Unlisted's list of 5 and 7, so this write lands in the default that 0, 9 and
  // 200 all read.
  Cv->SetSku(9);
  ASSERT_EQ(Cv->SetToken16(Token, 0x1234), EFI_SUCCESS);
  for (UINTN Sku : {0u, 9u, 200u}) {
    Cv->SetSku(Sku);
    EXPECT_EQ(Cv->GetToken16(Token), 0x1234u) << "SKU " << Sku;
  }
  // The listed variants have storage of their own and must keep their values after the write to
  // the default.
  Cv->SetSku(5);
  EXPECT_EQ(Cv->GetToken16(Token), 0x505u);
  Cv->SetSku(7);
  EXPECT_EQ(Cv->GetToken16(Token), 0x707u);
}

TEST_F(QuindleSkus, WritesChangeOnlyTheActiveVariant) {
  ASSERT_EQ(Start(Skus), EFI_SUCCESS);
  UINTN Sku32 = Number("S", "Sku32");
  UINTN SkuBuf = Number("S", "SkuBuf");
  UINTN SkuStr = Number("S", "SkuStr");

  Cv->SetSku(5);
  ASSERT_EQ(Cv->SetToken32(Sku32, 55), EFI_SUCCESS);
  // SKU 5's variant may grow to its slot (the largest listed value, 4 bytes), not
  // to the maximum: that would reach into SKU 0's.
  UINT8 Full[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  // 5 is one byte over the slot and 8 is exactly the declared maximum. Both must be refused, with
  // the slot size of 4 handed back and the old two bytes kept.
  for (UINTN Offered : {5u, 8u}) {
    UINTN Size = Offered;
    EXPECT_EQ(Cv->SetTokenPtr(SkuBuf, &Size, Full), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Size, 4u);
    EXPECT_EQ(Bytes(SkuBuf), (std::vector<UINT8>{9, 10}));
  }
  UINTN Size = 4;
  ASSERT_EQ(Cv->SetTokenPtr(SkuBuf, &Size, Full), EFI_SUCCESS);
  const char16_t Four[] = u"FOUR";
  // The size counts the terminator: five units of two bytes make 10, as many as L"five" takes, so
  // the new text fits where the old one was.
  Size = sizeof(Four);
  ASSERT_EQ(Cv->SetTokenPtr(SkuStr, &Size, const_cast<char16_t *>(Four)), EFI_SUCCESS);

  // Reading SKU 0 now shows whether a write under SKU 5 spilled into the neighbouring variant.
  Cv->SetSku(0);
  EXPECT_EQ(Cv->GetToken32(Sku32), 10u);
  EXPECT_EQ(Bytes(SkuBuf), (std::vector<UINT8>{1, 2, 3, 4}));
  EXPECT_EQ(Text(SkuStr), u"zero");

  Cv->SetSku(5);
  EXPECT_EQ(Cv->GetToken32(Sku32), 55u);
  EXPECT_EQ(Bytes(SkuBuf), std::vector<UINT8>(Full, Full + 4));
  EXPECT_EQ(Text(SkuStr), u"FOUR");
}

TEST_F(QuindleSkus, TheSkuInForceComesFromThePeiDatabase) {
  configdb::Description Source = configdb::Parse(std::string("sku 5\n") + Skus);
  configdb::BuildOptions Options;
  Options.Names = true;
  configdb::Images Images = configdb::Build(Source, Options);
  Description = Source;
  // The DXE image says SKU 0; the PEI database handed over says 5.
  Images.Dxe[62] = 0;
  // Guards the patch: if the SKU were not at this byte, the test would stop here instead of
  // failing later for an unclear reason.
  ASSERT_EQ(Images.Pei[62], 5);
  ASSERT_EQ(StartImages(Images), EFI_SUCCESS);
  EXPECT_EQ(Info->GetSku(), 5u);
  // Sku32 belongs to the DXE database, so the SKU handed over from PEI governs the values there as
  // well.
  EXPECT_EQ(Cv->GetToken32(Number("S", "Sku32")), 50u);
}

TEST_F(QuindleSkus, WithoutAPeiDatabaseTheDxeSkuHolds) {
  configdb::Description Source = configdb::Parse(std::string("sku 7\n") + Skus);
  configdb::BuildOptions Options;
  Options.Names = true;
  configdb::Images Images = configdb::Build(Source, Options);
  Description = Source;
  Images.Pei.clear();  // no GUID HOB
  ASSERT_EQ(StartImages(Images), EFI_SUCCESS);
  EXPECT_EQ(Info->GetSku(), 7u);
  EXPECT_EQ(Cv->GetToken32(Number("S", "Sku32")), 70u);
}

// ---------------------------------------------------------------------------
// VPD
// ---------------------------------------------------------------------------

class QuindleVpd : public QuindleTest {
 protected:
  // The region's address is known only at run time, so the description is put together here with
  // absolute addresses. The values don't overlap: Vpd32 takes bytes 0 to 3, VpdBuf 8 to 13, and
  // the two variants of VpdSku 16 and 18.
  void SetUp() override {
    ASSERT_NE(Region.Base(), 0u);
    auto At = [&](uint32_t Offset) { return std::to_string(Region.Base() + Offset); };
    std::string Text =
        "space V 3C4D5E6F-7081-4923-A445-566778899AAB\n"
        "dxe V.Vpd32  local uint32 value=0xA1B2C3D4 vpd=" +
        At(0) + "\n" + "dxe V.VpdBuf local buffer max=6 value={1,2,3} vpd=" + At(8) + "\n" +
        "dxe V.VpdSku ext=0x9 uint16 value=0x1111 value@5=0x5555 vpd=" + At(16) +
        " vpd@5=" + At(18) + "\n";
    Description = configdb::Parse(Text);
    // The VPD values are the platform's flash, laid out by the tool from the same text.
    Region.Fill(configdb::BuildVpdRegion(Description, Region.Base()));
    ASSERT_EQ(StartImages(configdb::Build(Description)), EFI_SUCCESS);
  }

  // Every test gets a new fixture object and so a newly mapped region, filled before the driver
  // starts.
  VpdRegion Region;
};

TEST_F(QuindleVpd, ValuesAreReadFromTheVpdRegion) {
  UINTN Vpd32 = Number("V", "Vpd32");
  EXPECT_EQ(Cv->GetToken32(Vpd32), 0xA1B2C3D4u);
  // Vpd32 is at offset 0, so its pointer must equal the region's start: the driver hands out the
  // VPD itself and not a copy.
  EXPECT_EQ(Cv->GetTokenPtr(Vpd32), Region.Bytes());

  // A VPD buffer is always as large as its maximum.
  UINTN VpdBuf = Number("V", "VpdBuf");
  EXPECT_EQ(Cv->GetTokenSize(VpdBuf), 6u);
  EXPECT_EQ(std::memcmp(Cv->GetTokenPtr(VpdBuf), "\x01\x02\x03\x00\x00\x00", 6), 0);

  EFI_GUID Guid = Space("V");
  EXPECT_EQ(Pcd->Get16(&Guid, 9), 0x1111u);
  Cv->SetSku(5);
  EXPECT_EQ(Pcd->Get16(&Guid, 9), 0x5555u);
}

TEST_F(QuindleVpd, ValuesAreReadOnly) {
  // 32 bytes cover all the values, the last of which ends at offset 20.
  std::vector<UINT8> Before(Region.Bytes(), Region.Bytes() + 32);
  // Each write here has the right width or a size within the maximum, so the refusal can only come
  // from the value being in VPD.
  EXPECT_EQ(Cv->SetToken32(Number("V", "Vpd32"), 1), EFI_INVALID_PARAMETER);
  UINT8 Data[6] = {9, 9, 9, 9, 9, 9};
  UINTN Size = sizeof(Data);
  EXPECT_EQ(Cv->SetTokenPtr(Number("V", "VpdBuf"), &Size, Data), EFI_INVALID_PARAMETER);
  EFI_GUID Guid = Space("V");
  EXPECT_EQ(Pcd->Set16(&Guid, 9, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(std::vector<UINT8>(Region.Bytes(), Region.Bytes() + 32), Before);
}

}  // namespace
}  // namespace quindle_test
