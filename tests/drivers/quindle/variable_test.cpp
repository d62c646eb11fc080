// Values backed by UEFI variables: read through when the variable holds the value,
// the database default otherwise; writes go through to the variable.
#include <cstring>
#include <string>
#include <vector>

#include "tests/drivers/quindle/quindle_fixture.h"

namespace quindle_test {
namespace {

// Each test starts the driver on this small database and then works from both sides: variables are
// seeded or inspected straight in the firmware's store, while the values tied to them are read and
// written through the driver's protocol. The offset given for a value decides which bytes of its
// variable belong to it, so the expected byte lists carry bytes in front of it that the driver has
// to leave alone. V.Plain has no variable and serves as a witness that a long copy does not spill
// into other values.
constexpr const char *Variables = R"(
space V 4D5E6F70-8192-4A34-B556-6778899AABBC
space Vendor 5E6F7081-92A3-4B45-8667-78899AABBCCD
dxe V.Var32  local uint32 value=0x11223344 variable=L"Var32" guid=Vendor offset=2
dxe V.VarBuf local buffer max=8 value={1,2} variable=L"VarBuf" guid=Vendor
dxe V.VarStr local buffer storage=variable-string max=16 value=L"dflt" variable=L"VarStr" guid=Vendor offset=4
dxe V.Plain  local uint32 value=0x99999999
)";

// A buffer backed by one variable per SKU (SKU 5's beside the default's).
constexpr const char *SkuVariables = R"(
space V 4D5E6F70-8192-4A34-B556-6778899AABBC
space Vendor 5E6F7081-92A3-4B45-8667-78899AABBCCD
dxe V.SkuVar local buffer max=8 skus=0,5 value={1,2} value@5={3,4,5} variable=L"SkuVar" guid=Vendor variable@5=L"SkuVar5" guid@5=Vendor
)";

// Used both as the attributes Seed gives by default and as those expected of a variable that a
// write creates.
constexpr UINT32 NvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class QuindleVariables : public QuindleTest {
 protected:
  void SetUp() override {
    // A failed start leaves SetUp here, before Vendor is looked up; Seed and Stored use Vendor as
    // the namespace of every name.
    ASSERT_EQ(Start(Variables), EFI_SUCCESS);
    Vendor = Space("Vendor");
  }
  void Seed(std::u16string_view Name, std::vector<UINT8> Data, UINT32 Attributes = NvBsRt) {
    Fw.Variables().Set(Name, Vendor, Attributes, Data);
  }
  std::optional<platform::Variable> Stored(std::u16string_view Name) {
    return Fw.Variables().Get(Name, Vendor);
  }
  std::vector<UINT8> Bytes(UINTN Token, UINTN Size) {
    // Size is the caller's claim and is not checked against the token's size. A null pointer
    // becomes an empty vector, so the comparison fails instead of the test crashing.
    const UINT8 *Value = static_cast<const UINT8 *>(Cv->GetTokenPtr(Token));
    return Value == nullptr ? std::vector<UINT8>{} : std::vector<UINT8>(Value, Value + Size);
  }

  EFI_GUID Vendor{};
};

TEST_F(QuindleVariables, WithoutTheVariableTheDefaultIsRead) {
  EXPECT_EQ(Cv->GetToken32(Number("V", "Var32")), 0x11223344u);
  EXPECT_EQ(Bytes(Number("V", "VarBuf"), 2), (std::vector<UINT8>{1, 2}));
  // The size is that of the current value, two bytes, not the max=8 reserved for it.
  EXPECT_EQ(Cv->GetTokenSize(Number("V", "VarBuf")), 2u);
  EXPECT_EQ(std::u16string(static_cast<const CHAR16 *>(Cv->GetTokenPtr(Number("V", "VarStr")))),
            u"dflt");
  // Reading creates nothing.
  EXPECT_FALSE(Stored(u"Var32").has_value());
}

TEST_F(QuindleVariables, AVariableThatHoldsTheValueIsReadThrough) {
  UINTN Token = Number("V", "Var32");
  // The value sits at offset 2 of the variable.
  Seed(u"Var32", {0xAA, 0xBB, 0x01, 0x02, 0x03, 0x04, 0xCC});
  // Bytes 2 to 5 are 01 02 03 04, which read little-endian as 0x04030201; AA BB before them and CC
  // after them do not count.
  EXPECT_EQ(Cv->GetToken32(Token), 0x04030201u);
  // What was read became the default: without the variable it stays.
  ASSERT_TRUE(Fw.Variables().Remove(u"Var32", Vendor));
  EXPECT_EQ(Cv->GetToken32(Token), 0x04030201u);
}

TEST_F(QuindleVariables, AVariableTooShortForTheValueGivesTheDefault) {
  UINTN Token = Number("V", "Var32");
  // The value needs 2 + 4 = 6 bytes. Two bytes end just where it would start, and five hold only
  // three of its four bytes.
  for (std::vector<UINT8> Short :
       {std::vector<UINT8>{0x01, 0x02}, std::vector<UINT8>{0xAA, 0xBB, 0x01, 0x02, 0x03}}) {
    SCOPED_TRACE("variable of " + std::to_string(Short.size()) + " bytes");
    Seed(u"Var32", Short);
    // A partly present value is neither zero-filled nor mixed with the default.
    EXPECT_EQ(Cv->GetToken32(Token), 0x11223344u);
  }
}

TEST_F(QuindleVariables, ABufferTakesWhatTheVariableHoldsUpToItsMaximum) {
  UINTN Token = Number("V", "VarBuf");
  // Five bytes are more than the default's two but still fit the maximum of eight.
  Seed(u"VarBuf", {5, 6, 7, 8, 9});
  EXPECT_EQ(Bytes(Token, 5), (std::vector<UINT8>{5, 6, 7, 8, 9}));

  std::vector<UINT8> Long(12);
  // The bytes run from 0x40 to 0x4B, so the eight that fit are 0x40 to 0x47.
  for (UINTN I = 0; I < Long.size(); I++)
    Long[I] = UINT8(0x40 + I);
  Seed(u"VarBuf", Long);
  EXPECT_EQ(Bytes(Token, 8), std::vector<UINT8>(Long.begin(), Long.begin() + 8));
  // Nothing past the maximum was copied over the next values.
  EXPECT_EQ(std::u16string(static_cast<const CHAR16 *>(Cv->GetTokenPtr(Number("V", "VarStr")))),
            u"dflt");
  EXPECT_EQ(Cv->GetToken32(Number("V", "Plain")), 0x99999999u);

  // A string default is replaced the same way, from its offset in the variable.
  const char16_t Text[] = u"abc";
  // Four filler bytes bring the text to offset 4. sizeof counts the terminator, so 8 bytes of text
  // follow and the variable is 12 bytes long.
  std::vector<UINT8> Data = {0, 0, 0, 0};
  Data.insert(Data.end(), reinterpret_cast<const UINT8 *>(Text),
              reinterpret_cast<const UINT8 *>(Text) + sizeof(Text));
  Seed(u"VarStr", Data);
  EXPECT_EQ(std::u16string(static_cast<const CHAR16 *>(Cv->GetTokenPtr(Number("V", "VarStr")))),
            u"abc");
}

TEST_F(QuindleVariables, AWriteCreatesTheVariable) {
  UINTN Token = Number("V", "Var32");
  ASSERT_EQ(Cv->SetToken32(Token, 0xCAFEBABE), EFI_SUCCESS);
  auto Variable = Stored(u"Var32");
  ASSERT_TRUE(Variable.has_value());
  EXPECT_EQ(Variable->Attributes, NvBsRt);
  // The two bytes before the offset are filled with zeros, then 0xCAFEBABE follows in
  // little-endian order.
  EXPECT_EQ(Variable->Data, (std::vector<UINT8>{0, 0, 0xBE, 0xBA, 0xFE, 0xCA}));
  EXPECT_EQ(Cv->GetToken32(Token), 0xCAFEBABEu);

  const char16_t Text[] = u"xy";
  UINTN Size = sizeof(Text);
  ASSERT_EQ(Cv->SetTokenPtr(Number("V", "VarStr"), &Size, const_cast<char16_t *>(Text)),
            EFI_SUCCESS);
  auto Strings = Stored(u"VarStr");
  ASSERT_TRUE(Strings.has_value());
  EXPECT_EQ(Strings->Data.size(), 4 + sizeof(Text));
  EXPECT_EQ(std::memcmp(Strings->Data.data() + 4, Text, sizeof(Text)), 0);
  // The size follows the write: 6 bytes for "xy" with its terminator, where the default "dflt"
  // took 10.
  EXPECT_EQ(Cv->GetTokenSize(Number("V", "VarStr")), sizeof(Text));
}

TEST_F(QuindleVariables, AWriteKeepsTheVariablesAttributesAndLength) {
  const UINT32 NvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  // These attributes lack runtime access, so they differ from the ones a new variable gets, and
  // ten bytes leave a tail of four behind the value.
  Seed(u"Var32", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, NvBs);
  ASSERT_EQ(Cv->SetToken32(Number("V", "Var32"), 0x0D0C0B0A), EFI_SUCCESS);
  auto Variable = Stored(u"Var32");
  ASSERT_TRUE(Variable.has_value());
  EXPECT_EQ(Variable->Attributes, NvBs);
  // Only bytes 2 to 5 change; 1, 2 in front and 7 to 10 behind stay.
  EXPECT_EQ(Variable->Data, (std::vector<UINT8>{1, 2, 0x0A, 0x0B, 0x0C, 0x0D, 7, 8, 9, 10}));

  // A value past the end of a shorter variable grows it, zeros between.
  Seed(u"VarStr", {0xEE});
  const char16_t Text[] = u"q";
  UINTN Size = sizeof(Text);
  ASSERT_EQ(Cv->SetTokenPtr(Number("V", "VarStr"), &Size, const_cast<char16_t *>(Text)),
            EFI_SUCCESS);
  // The old byte stays, three zeros fill up to offset 4, and "q" with its terminator takes four
  // bytes: eight in all.
  EXPECT_EQ(Stored(u"VarStr")->Data, (std::vector<UINT8>{0xEE, 0, 0, 0, 'q', 0, 0, 0}));
}

TEST_F(QuindleVariables, AFailedWriteIsReportedAndChangesNothing) {
  UINTN Token = Number("V", "VarBuf");
  Fw.Variables().SetReadOnly(u"VarBuf", Vendor);
  // Four bytes fit the maximum of eight, so the refusal comes from the variable and not from the
  // size.
  UINT8 Data[4] = {7, 7, 7, 7};
  UINTN Size = sizeof(Data);
  EXPECT_EQ(Cv->SetTokenPtr(Token, &Size, Data), EFI_WRITE_PROTECTED);
  // The size must stay at two as well; a size updated before the failed write would show here as
  // four.
  EXPECT_EQ(Cv->GetTokenSize(Token), 2u);
  EXPECT_EQ(Bytes(Token, 2), (std::vector<UINT8>{1, 2}));
  EXPECT_FALSE(Stored(u"VarBuf").has_value());
}

// The write fails after the SKU in force changed while the variable services had
// the value: the size goes back into the slot the write had changed, and the other
// SKU's size is left alone.
CONFIG_VALUE_PROTOCOL *gSwitchingCv;
EFI_SET_VARIABLE gRealSetVariable;

EFI_STATUS EFIAPI SwitchSkuThenFail(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *) {
  gSwitchingCv->SetSku(5);
  return EFI_DEVICE_ERROR;
}

class QuindleSkuVariables : public QuindleVariables {
 protected:
  void SetUp() override {
    ASSERT_EQ(Start(SkuVariables), EFI_SUCCESS);
    Vendor = Space("Vendor");
  }
};

TEST_F(QuindleSkuVariables, AFailedWriteRestoresTheSizeOfItsOwnSku) {
  UINTN Token = Number("V", "SkuVar");
  Cv->SetSku(0);
  ASSERT_EQ(Cv->GetTokenSize(Token), 2u);
  EFI_RUNTIME_SERVICES *Rt = Fw.RuntimeServices();
  gSwitchingCv = Cv;
  gRealSetVariable = Rt->SetVariable;
  Rt->SetVariable = SwitchSkuThenFail;
  UINT8 Data[6] = {9, 9, 9, 9, 9, 9};
  UINTN Size = sizeof(Data);
  EXPECT_EQ(Cv->SetTokenPtr(Token, &Size, Data), EFI_DEVICE_ERROR);
  Rt->SetVariable = gRealSetVariable;
  EXPECT_EQ(Info->GetSku(), 5u);
  EXPECT_EQ(Cv->GetTokenSize(Token), 3u);
  EXPECT_EQ(Bytes(Token, 3), (std::vector<UINT8>{3, 4, 5}));
  Cv->SetSku(0);
  EXPECT_EQ(Cv->GetTokenSize(Token), 2u);
  EXPECT_EQ(Bytes(Token, 2), (std::vector<UINT8>{1, 2}));
}

}  // namespace
}  // namespace quindle_test
