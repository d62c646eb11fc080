// The configuration database tool: reading descriptions (and saying where they
// are wrong), the images it lays out, and the round trip of a description through
// the images and back out of Quindle's protocols.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/drivers/quindle/quindle_fixture.h"
#include "tools/configdb/configdb.h"
#include "tools/configdb/decode.h"

namespace {

using configdb::Description;
using configdb::Images;

constexpr const char *SpaceLine = "space S 1F2E3D4C-5B6A-4978-8695-A4B3C2D1E0F0\n";

// Reads in the host's byte order and without a bounds check: At + 4 must not pass the end of the
// image. The copy allows an offset of any alignment.
uint32_t Load32(const std::vector<uint8_t> &Image, size_t At) {
  uint32_t Value;
  std::memcpy(&Value, Image.data() + At, 4);
  return Value;
}
uint16_t Load16(const std::vector<uint8_t> &Image, size_t At) {
  uint16_t Value;
  std::memcpy(&Value, Image.data() + At, 2);
  return Value;
}

// ---------------------------------------------------------------------------
// Reading descriptions
// ---------------------------------------------------------------------------

TEST(ConfigDbDescription, ErrorsNameTheLine) {
  struct {
    const char *Text;  // after the space line
    int Line;
    const char *Says;
  } Cases[] = {
      {"bogus S.A local uint8\n", 2, "unknown statement 'bogus'"},
      {"space T 1234\n", 2, "not a GUID"},
      {"space S 2F2E3D4C-5B6A-4978-8695-A4B3C2D1E0F0\n", 2, "declared twice"},
      {"dxe T.A local uint8\n", 2, "unknown token space 'T'"},
      {"dxe SA local uint8\n", 2, "<Space>.<Name>"},
      {"dxe S.A local uint8\n\ndxe S.A local uint16\n", 4, "token S.A is declared twice"},
      {"dxe S.A ext=5 uint8\npei S.B ext=5 uint8\n", 3, "already taken by S.A (line 2)"},
      {"dxe S.A remote uint8\n", 2, "expected local or ext=N"},
      {"dxe S.A ext=0 uint8\n", 2, "extended number 0 is reserved"},
      {"dxe S.A local int7\n", 2, "unknown type 'int7'"},
      {"dxe S.A local uint8 value=256\n", 2, "above 255"},
      {"dxe S.A local uint16 value=12x\n", 2, "not a number"},
      {"dxe S.A local bool value=yes\n", 2, "expected true or false"},
      {"dxe S.A local buffer value=12\n", 2, "expected \"text\""},
      {"dxe S.A local buffer max=2 value={1,2,3}\n", 2, "above max=2"},
      {"dxe S.A local buffer value={1,300}\n", 2, "above 255"},
      {"dxe S.A local uint8 max=4\n", 2, "max= is for buffer tokens only"},
      {"dxe S.A local uint32 storage=string\n", 2, "needs the buffer type"},
      {"dxe S.A local uint32 storage=flash\n", 2, "unknown storage 'flash'"},
      {"dxe S.A local uint32 storage=vpd\n", 2, "needs vpd=<offset>"},
      {"dxe S.A local uint32 vpd=4 value@5=1 vpd@5=x\n", 2, "not a number"},
      {"dxe S.A local uint32 variable=V\n", 2, "needs guid="},
      {"dxe S.A local uint32 variable=V guid=Nowhere\n", 2, "neither a token space nor a GUID"},
      {"dxe S.A local uint32 offset=2\n", 2, "need variable storage"},
      {"dxe S.A local uint32 colour=red\n", 2, "unknown attribute 'colour'"},
      {"dxe S.A local uint32 value=1 value=2\n", 2, "given twice"},
      {"dxe S.A local uint32 max@5=2\n", 2, "cannot be given per SKU"},
      {"dxe S.A local uint32 skus=5 value@7=1\n", 2, "SKU 7 has attributes but is not in skus="},
      {"dxe S.A local uint32 value@300=1\n", 2, "above 255"},
      {"dxe S.A local buffer value=\"open\n", 2, "unterminated string"},
      {"dxe S.A local buffer value={1,2\n", 2, "unterminated '{'"},
      {"sku 256\n", 2, "above 255"},
      {"sku cpu 3\n", 2, "expected: sku <id> or sku <pei|dxe> <id>"},
      {"names now\n", 2, "expected: names"},
      {"dxe S.A local bool value=256\n", 2, "above 255"},
      {"dxe S.A local buffer skus=5 value@5={1} value={1,2}\n", 2,
       "the default after the listed SKUs holds at most 1 bytes"},
      {"dxe S.A local uint32 skus=5 vpd@5=4\n", 2,
       "needs vpd=<offset> (the default after the listed SKUs)"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Text);
    try {
      configdb::Parse(std::string(SpaceLine) + Case.Text, "platform.cfg");
      // Reached only when Parse returns without throwing. The failure is recorded and the loop
      // goes on to the next case.
      ADD_FAILURE() << "accepted";
    } catch (const configdb::Error &Failure) {
      EXPECT_EQ(Failure.Line(), Case.Line);
      std::string Message = Failure.what();
      // Searching backwards from position 0 can match only at the start, so this checks that the
      // message begins with file and line.
      EXPECT_EQ(Message.rfind("platform.cfg:" + std::to_string(Case.Line) + ": ", 0), 0u)
          << Message;
      EXPECT_NE(Message.find(Case.Says), std::string::npos) << Message;
    }
  }
}

TEST(ConfigDbDescription, NumbersPeiLocalsThenPeiExtendedThenDxe) {
  // The declarations are mixed on purpose: numbers go by group first and by order within the group
  // second. P1 and P2 get 1 and 2 although they come after D1, and DE comes last although it is
  // declared before D2.
  Description D = configdb::Parse(std::string(SpaceLine) +
                                  "dxe S.D1 local uint8\n"
                                  "pei S.PE ext=9 uint8\n"
                                  "dxe S.DE ext=8 uint8   # a comment\n"
                                  "pei S.P1 local uint8\n"
                                  "dxe S.D2 local uint8\n"
                                  "pei S.P2 local buffer value=\"a # in quotes\"\n");
  struct {
    const char *Name;
    uint32_t Number;
  } Expected[] = {{"P1", 1}, {"P2", 2}, {"PE", 3}, {"D1", 4}, {"D2", 5}, {"DE", 6}};
  for (auto [Name, Number] : Expected) {
    EXPECT_EQ(D.FindToken("S", Name)->SystemNumber, Number) << Name;
  }
  // A '#' inside quotes is part of the text, not the start of a comment. The stored value is 13
  // characters and a terminator, 14 bytes.
  EXPECT_EQ(D.FindToken("S", "P2")->Variants[0].Value.size(), sizeof("a # in quotes"));
  EXPECT_NE(configdb::Listing(D).find("3\tpei\text=0x9\tS.PE\tuint8\tplain"), std::string::npos);
}

TEST(ConfigDbDescription, PerSkuVariantsTakeTheDefaultsTheyDoNotGive) {
  // No skus= list is given for S.V, so its SKUs come from the attributes: 0, then 5 and 7. SKU 5
  // gives a value and takes the name and offset of SKU 0; SKU 7 gives name and offset and takes
  // the value 1.
  Description D =
      configdb::Parse(std::string(SpaceLine) + "space Ven 0A0B0C0D-0E0F-4011-8213-141516171819\n" +
                      "dxe S.V local uint16 value=1 value@5=2 variable=L\"N\" "
                      "guid=Ven offset=4 variable@7=L\"M\" offset@7=6\n"
                      "dxe S.O local uint8 skus=9,0 value@9=3\n");
  const configdb::Token *V = D.FindToken("S", "V");
  ASSERT_EQ(V->Variants.size(), 3u);
  EXPECT_TRUE(V->PerSku);
  EXPECT_EQ(V->Kind, configdb::Storage::Variable);
  struct {
    uint8_t Sku;
    uint16_t Value;
    std::u16string Name;
    uint16_t Offset;
  } Expected[] = {{0, 1, u"N", 4}, {5, 2, u"N", 4}, {7, 1, u"M", 6}};
  for (size_t I = 0; I < 3; I++) {
    EXPECT_EQ(V->Variants[I].Sku, Expected[I].Sku);
    // A uint16 is held as two bytes, low byte first, so 2 becomes {2, 0}.
    EXPECT_EQ(V->Variants[I].Value, (std::vector<uint8_t>{uint8_t(Expected[I].Value), 0}));
    EXPECT_EQ(V->Variants[I].VariableName, Expected[I].Name);
    EXPECT_EQ(V->Variants[I].VariableOffset, Expected[I].Offset);
  }
  const configdb::Token *O = D.FindToken("S", "O");
  ASSERT_EQ(O->Variants.size(), 2u);
  // An explicit list keeps its own order, here 9 before 0.
  EXPECT_EQ(O->Variants[0].Sku, 9);
  EXPECT_EQ(O->Variants[1].Sku, 0);
  // S.O gives no value for SKU 0, which then is zero in the size of the type.
  EXPECT_EQ(O->Variants[1].Value, (std::vector<uint8_t>{0}));
}

TEST(ConfigDbDescription, AListWithoutSkuZeroGetsTheDefaultAfterIt) {
  Description D =
      configdb::Parse(std::string(SpaceLine) +
                      "sku pei 3\nsku dxe 4\nnames\n"
                      "dxe S.B local buffer max=8 value={7} value@3={3,3,3} value@4={4}\n"
                      "dxe S.E local uint8 skus= value=9\n"
                      "dxe S.F local bool value=2\n");
  EXPECT_EQ(D.PeiSku, 3);
  EXPECT_EQ(D.DxeSku, 4);
  EXPECT_TRUE(D.Names);
  const configdb::Token *B = D.FindToken("S", "B");
  ASSERT_EQ(B->Variants.size(), 3u);
  EXPECT_FALSE(B->UnlistedDefault);  // value= without @ is SKU 0's, listed first
  // The same values with skus=3,4. SKU 0 is now not in the list, so its value becomes the default
  // kept behind the listed ones: three variants, of which Listed() counts two.
  Description U = configdb::Parse(std::string(SpaceLine) +
                                  "dxe S.B local buffer max=8 skus=3,4 value={7} value@3={3,3,3} "
                                  "value@4={4}\n");
  B = U.FindToken("S", "B");
  ASSERT_EQ(B->Variants.size(), 3u);
  EXPECT_TRUE(B->UnlistedDefault);
  EXPECT_EQ(B->Listed(), 2u);
  // As large as the largest listed value, the slot of every variant.
  EXPECT_EQ(B->Variants[2].Value, (std::vector<uint8_t>{7, 0, 0}));
  // An empty skus= still makes the token per-SKU, with no listed SKU and the default as its one
  // variant.
  const configdb::Token *E = D.FindToken("S", "E");
  EXPECT_TRUE(E->PerSku && E->UnlistedDefault);
  EXPECT_EQ(E->Listed(), 0u);
  // A bool given as a number keeps that number; 2 is not turned into 1.
  EXPECT_EQ(D.FindToken("S", "F")->Variants[0].Value, (std::vector<uint8_t>{2}));
}

// ---------------------------------------------------------------------------
// The images
// ---------------------------------------------------------------------------

TEST(ConfigDbImages, HeadersAndTokenWordsFollowTheStoredFormat) {
  // One token for each form of token word: plain, boolean, zero default, string, per-SKU, VPD and
  // variable. The expected words below are in the order of these lines, PEI and DXE counted apart.
  Description D = configdb::Parse(std::string(SpaceLine) +
                                  "sku 3\n"
                                  "pei S.P local uint16 value=0x1234\n"
                                  "pei S.PE ext=0x20 bool value=true\n"
                                  "dxe S.Zero local uint64\n"
                                  "dxe S.Str local buffer storage=string value=L\"ab\" max=10\n"
                                  "dxe S.Sku local uint32 value=1 value@3=2\n"
                                  "dxe S.Vpd local uint8 vpd=0x100\n"
                                  "dxe S.Var ext=0x21 buffer storage=variable-string value=L\"x\" "
                                  "variable=L\"Name\" guid=S\n");
  // Names may add a list to the image but must not change a token word, so the same checks run
  // both ways.
  for (bool Names : {false, true}) {
    SCOPED_TRACE(Names ? "with names" : "without names");
    configdb::BuildOptions Options;
    Options.Names = Names;
    Images I = configdb::Build(D, Options);
    for (const std::vector<uint8_t> *Image : {&I.Pei, &I.Dxe}) {
      bool Dxe = Image == &I.Dxe;
      const configdb::Guid &Signature = Dxe ? configdb::DxeSignature : configdb::PeiSignature;
      // The GUID that tells a PEI from a DXE image fills the first 16 bytes.
      EXPECT_EQ(std::memcmp(Image->data(), Signature.Bytes.data(), 16), 0);
      EXPECT_EQ(Load32(*Image, 20), Image->size());  // DataLength: the whole stored part
      EXPECT_EQ(Load16(*Image, 56), Dxe ? 5 : 2);    // TokenCount
      EXPECT_EQ(Load16(*Image, 58), 1);              // ExtendedTokenCount
      EXPECT_EQ((*Image)[62], 3);                    // ActiveSku
      EXPECT_EQ(Load32(*Image, 52) != 0, Names);     // NameListOffset
      // Offsets of the header's tables. One equal to the image size is allowed, as for a table
      // with nothing in it.
      for (size_t Field : {28, 32, 36, 40, 44}) {
        EXPECT_LE(Load32(*Image, Field), Image->size()) << "field at " << Field;
      }
    }
    // Token words: offset, boolean bit, size, storage kind.
    auto Word = [&](const std::vector<uint8_t> &Image, size_t Index) {
      // Header field 28 holds the offset of the token table, whose entries are 4 bytes each. Index
      // counts from 0 within one image, not across both.
      return Load32(Image, Load32(Image, 28) + 4 * Index);
    };
    // Shifting by 20 keeps the boolean flag, bit 20, as the lowest bit. Above it come the value
    // size and then the storage kind, so 0x020 reads as kind 0, size 2, no boolean.
    EXPECT_EQ(Word(I.Pei, 0) >> 20, 0x020u);  // 2 bytes, plain
    EXPECT_EQ(Word(I.Pei, 1) >> 20, 0x011u);  // boolean, 1 byte
    EXPECT_EQ(Word(I.Dxe, 0) >> 24, 0x08u);
    // A zero default lives in the zero-filled part after the stored bytes.
    EXPECT_GE(Word(I.Dxe, 0) & 0x00EFFFFF, Load32(I.Dxe, 20));
    // S.Zero alone needs 8 bytes of that part.
    EXPECT_GE(Load32(I.Dxe, 24), 8u);
    // In the top byte the low digit is the value size, 0 for a buffer, and the high digit the
    // storage kind. Kinds combine: 0x90 further down is variable (0x80) with string (0x10).
    EXPECT_EQ(Word(I.Dxe, 1) >> 24, 0x10u);  // string, buffer
    EXPECT_EQ(Word(I.Dxe, 2) >> 24, 0x24u);  // per-SKU, 4 bytes
    EXPECT_EQ(Word(I.Dxe, 3) >> 24, 0x41u);  // VPD, 1 byte
    EXPECT_EQ(Word(I.Dxe, 4) >> 24, 0x90u);  // variable with a string default
    // The DXE extended map counts the PEI tokens in.
    size_t Map = Load32(I.Dxe, 32);
    EXPECT_EQ(Load32(I.Dxe, Map), 0x21u);
    // An entry holds the extended number, then the token number at +4. S.Var is the fifth DXE
    // token after two PEI tokens, so 7.
    EXPECT_EQ(Load16(I.Dxe, Map + 4), 7u);
  }
}

TEST(ConfigDbImages, VpdValuesAreLaidOutFromTheBase) {
  Description D = configdb::Parse(std::string(SpaceLine) +
                                  "dxe S.A local uint16 value=0x0201 vpd=0x1004\n"
                                  "dxe S.B local buffer max=3 value={7} vpd=0x1000\n");
  // Counted from base 0x1000, S.B fills bytes 0 to 2 with {7, 0, 0}, byte 3 is a gap filled with
  // zero, and S.A sits at 4 as 0x01 0x02.
  EXPECT_EQ(configdb::BuildVpdRegion(D, 0x1000), (std::vector<uint8_t>{7, 0, 0, 0, 1, 2}));
  // A base of 0x1002 lies above S.B's offset 0x1000, which would put the value before the start of
  // the region.
  EXPECT_THROW(configdb::BuildVpdRegion(D, 0x1002), configdb::Error);
  Description Overlap = configdb::Parse(std::string(SpaceLine) +
                                        "dxe S.A local uint32 vpd=0x10\n"
                                        "dxe S.B local uint32 vpd=0x12\n");
  // S.A takes 0x10 to 0x13, so S.B at 0x12 would share two bytes with it.
  EXPECT_THROW(configdb::BuildVpdRegion(Overlap, 0), configdb::Error);
}

TEST(ConfigDbImages, ADatabaseTooLargeForTheTokenWordsIsRefused) {
  // 240 values of 64 KiB: the records run past 0xEFFFFF, the last offset a word holds.
  std::string Text = SpaceLine;
  for (int I = 0; I < 240; I++) {
    Text += "dxe S.T" + std::to_string(I) + " local buffer max=65535 value={1}\n";
  }
  Description D = configdb::Parse(Text);
  try {
    configdb::BuildDatabase(D, configdb::Phase::Dxe);
    ADD_FAILURE() << "built";
  } catch (const configdb::Error &Failure) {
    EXPECT_NE(std::string(Failure.what()).find("past the last offset a token word holds"),
              std::string::npos)
        << Failure.what();
    EXPECT_GT(Failure.Line(), 2);
  }
}

class ConfigDbLargeImages : public quindle_test::QuindleTest {};

TEST_F(ConfigDbLargeImages, RecordsGoWhereverTheTokenWordCanPointThem) {
  // About 3.5 MiB of values: records past 1 MiB, where offsets with bit 20 set
  // (the boolean flag) must be skipped, and past 2 MiB, where bit 21 is set.
  std::string Text = SpaceLine;
  for (int I = 0; I < 56; I++) {
    std::string Name = "S.T" + std::to_string(I);
    // The first byte is I + 1, never 0, so a pointer into zero-filled space can't pass for the
    // right record.
    Text += "dxe " + Name + " local buffer max=65535 value={" + std::to_string(I + 1) + "}\n";
    // Booleans are placed between the large buffers because their words carry bit 20, while the
    // words of the other tokens must not.
    Text += "dxe " + Name + "Flag local bool value=true\n";
    Text += "dxe " + Name + "Sku local uint16 value=" + std::to_string(I) +
            " value@3=" + std::to_string(1000 + I) + "\n";
  }
  // Description is the fixture's member here, not the type of that name.
  Description = configdb::Parse(Text);
  Images Built = configdb::Build(Description);
  // Below 3 MiB the image might not reach the offsets this test is about.
  ASSERT_GT(Built.Dxe.size(), size_t(0x300000));
  size_t Table = Load32(Built.Dxe, 28);
  bool PastOneMiB = false, PastTwoMiB = false;
  for (size_t I = 0; I < Description.Tokens.size(); I++) {
    // The tokens are all local DXE ones, so their order in the description is also the order of
    // their words.
    uint32_t Word = Load32(Built.Dxe, Table + 4 * I);
    uint32_t Offset = Word & 0x00EFFFFF;
    // A plain record placed at an offset with bit 20 set would read back as a boolean, so the
    // builder has to pass over such offsets for anything that is not one.
    EXPECT_EQ((Word & 0x00100000) != 0, Description.Tokens[I].Type == configdb::ValueType::Bool)
        << "token " << I << " at " << Offset;
    PastOneMiB |= Offset > 0x100000;
    PastTwoMiB |= Offset > 0x200000;
  }
  EXPECT_TRUE(PastOneMiB && PastTwoMiB);

  ASSERT_EQ(StartImages(Built), EFI_SUCCESS);
  // Only the Sku tokens give a value for SKU 3. The buffers and flags must read the same under
  // both.
  for (uint8_t Sku : {0, 3}) {
    Cv->SetSku(Sku);
    for (int I = 0; I < 56; I++) {
      SCOPED_TRACE("T" + std::to_string(I) + " under SKU " + std::to_string(Sku));
      std::string Name = "T" + std::to_string(I);
      const UINT8 *Value = static_cast<const UINT8 *>(Cv->GetTokenPtr(Number("S", Name)));
      ASSERT_NE(Value, nullptr);
      EXPECT_EQ(Value[0], I + 1);
      EXPECT_EQ(Cv->GetTokenBool(Number("S", Name + "Flag")), TRUE);
      EXPECT_EQ(Cv->GetToken16(Number("S", Name + "Sku")), Sku == 3 ? 1000 + I : I);
    }
  }
}

// ---------------------------------------------------------------------------
// Round trip through Quindle
// ---------------------------------------------------------------------------

// Every kind of token the tool can describe.
std::string RoundTripText(uint32_t VpdBase) {
  // VPD values are given by absolute offset, and the base is known only to the caller. With
  // 0x1000, At(4) gives "4100". The offsets 0, 4 and 12 leave room for the 2-byte and 5-byte
  // values without overlap.
  auto At = [&](uint32_t Offset) { return std::to_string(VpdBase + Offset); };
  return std::string(R"DB(
space Plat 2B3C4D5E-6F70-4182-93A4-B5C6D7E8F9A0
space Net  3C4D5E6F-7081-4293-A4B5-C6D7E8F9A0B1
sku 0
pei Plat.Paths    local buffer storage=string max=64 value=L"Fv(1)/FvFile(2);Fv(3)"
pei Plat.Timeout  local uint16 value=5
pei Plat.Zero     local uint64
pei Net.Retries   ext=0x1 uint8 value=3 value@2=6
pei Net.Flag      ext=0x2 bool value=true
dxe Plat.Columns  local uint32 value=80 value@2=132 value@4=40
dxe Plat.Blob     local buffer max=12 value={1,2,3} value@4={4,5,6,7,8}
dxe Plat.Label    local buffer storage=string max=20 value="ascii" value@2="two"
dxe Plat.Wide     local uint64 value=0x0123456789ABCDEF
dxe Plat.Vpd16    local uint16 value=0xBEEF vpd=)DB") +
         At(0) + R"DB(
dxe Plat.VpdBuf   local buffer max=5 value={9,9} vpd=)DB" +
         At(4) + " vpd@2=" + At(12) + " value@2={2,2,2}" + R"DB(
dxe Net.Timeout   ext=0x10 uint32 value=4000 variable=L"NetTimeout" guid=Net offset=8
dxe Net.Host      ext=0x11 buffer storage=variable-string max=32 value=L"host" variable=L"Host" guid=Net
dxe Net.Mac       ext=0x12 buffer value={0,1,2,3,4,5}
dxe Plat.Board    local buffer max=16 skus=2,4 value={7,7} value@2={2} value@4={4,4,4}
dxe Plat.Uneven   local buffer max=12 value={1} value@2={2,2,2,2,2,2}
pei Net.Unlisted  ext=0x3 uint16 skus=4 value=11 value@4=44
)DB";
}

// The variant a SKU sees: its own, else SKU 0's (listed, or the default stored
// after a list without it).
const configdb::Variant *Selected(const configdb::Token &Token, uint8_t Sku) {
  // The SKU's own variant is looked for in the whole list first. Taking SKU 0 in the same pass
  // would pick the default whenever it comes earlier.
  for (const configdb::Variant &V : Token.Variants) {
    if (V.Sku == Sku)
      return &V;
  }
  // This finds an unlisted default too, because such a variant carries SKU number 0. SKU 99 ends
  // here for every token.
  for (const configdb::Variant &V : Token.Variants) {
    if (V.Sku == 0)
      return &V;
  }
  return nullptr;
}

class ConfigDbRoundTrip : public quindle_test::QuindleTest {};

TEST_F(ConfigDbRoundTrip, EveryTokenReadsBackAsDescribedUnderEverySku) {
  quindle_test::VpdRegion Region;
  // The region has to exist before the text is made, since its address goes into the description
  // as the vpd= offsets.
  ASSERT_NE(Region.Base(), 0u);
  Description = configdb::Parse(RoundTripText(Region.Base()), "round-trip.cfg");
  // Filled before the driver starts, so the values are in place for its first read.
  Region.Fill(configdb::BuildVpdRegion(Description, Region.Base()));
  configdb::BuildOptions Options;
  // Without names in the images, the name comparison further down would have nothing to read.
  Options.Names = true;
  ASSERT_EQ(StartImages(configdb::Build(Description, Options)), EFI_SUCCESS);
  ASSERT_NE(Info, nullptr);

  // 2 and 4 have values of their own in some tokens, and 99 in none, so it must behave like 0.
  for (uint8_t Sku : {0, 2, 4, 99}) {
    Cv->SetSku(Sku);
    for (const configdb::Token &Token : Description.Tokens) {
      std::string Name = Token.Space + "." + Token.Name;
      SCOPED_TRACE(Name + " under SKU " + std::to_string(Sku));
      const configdb::Variant *V = Selected(Token, Sku);
      ASSERT_NE(V, nullptr);
      // A buffer in VPD reports its maximum size, other buffers the size of the selected value,
      // and the remaining types a fixed size. Plat.VpdBuf under SKU 2 is therefore 5 bytes, not 3.
      UINTN Size = Token.Type == configdb::ValueType::Buffer
                       ? (Token.Kind == configdb::Storage::Vpd ? Token.MaxSize : V->Value.size())
                       : configdb::FixedSize(Token.Type);
      std::vector<uint8_t> Expected = V->Value;
      // Pads with zeros up to the reported size: {2,2,2} in VPD is expected to read 2, 2, 2, 0, 0.
      Expected.resize(Size, 0);

      EXPECT_EQ(Cv->GetTokenSize(Token.SystemNumber), Size);
      const uint8_t *Value = static_cast<const uint8_t *>(Cv->GetTokenPtr(Token.SystemNumber));
      ASSERT_NE(Value, nullptr);
      EXPECT_EQ(std::vector<uint8_t>(Value, Value + Size), Expected);
      if (Token.Type == configdb::ValueType::Uint32) {
        uint32_t Number;
        std::memcpy(&Number, Expected.data(), 4);
        EXPECT_EQ(Cv->GetToken32(Token.SystemNumber), Number);
      }

      // Extended tokens: the same value by token space and number.
      EFI_GUID Guid = Space(Token.Space);
      if (Token.Extended) {
        // The pointers are compared, not the bytes: both protocols must lead to the same stored
        // value.
        EXPECT_EQ(Pcd->GetPtr(&Guid, Token.ExtendedNumber), Value);
        EXPECT_EQ(Pcd->GetSize(&Guid, Token.ExtendedNumber), Size);
      }

      // The names and types written by the tool, read back by the info service.
      EFI_PCD_INFO Record{};
      // Extended tokens are asked for by space and number, local ones by token number, so both
      // info protocols are covered.
      EFI_STATUS Status = Token.Extended ? PcdInfo->GetInfo(&Guid, Token.ExtendedNumber, &Record)
                                         : Info->GetTokenInfo(Token.SystemNumber, &Record);
      ASSERT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(Record.PcdSize, Size);
      ASSERT_NE(Record.PcdName, nullptr);
      EXPECT_EQ(std::string(Record.PcdName), Name);
      // Released only after the comparison above has read it; the loop gets a new name for each
      // token and SKU.
      FreeName(Record.PcdName);
      // Indexed by the numeric value of configdb::ValueType, so the order must follow that enum
      // from Bool to Buffer. A type added in the middle would shift the rest.
      static const EFI_PCD_TYPE Types[] = {EFI_PCD_TYPE_BOOL, EFI_PCD_TYPE_8,  EFI_PCD_TYPE_16,
                                           EFI_PCD_TYPE_32,   EFI_PCD_TYPE_64, EFI_PCD_TYPE_PTR};
      EXPECT_EQ(Record.PcdType, Types[int(Token.Type)]);
    }
  }

  // The walks give back exactly the description's tokens and spaces.
  std::vector<UINTN> Locals;
  // Token 0 starts the walk, and the null space asks for local tokens. The limit of 100 ends the
  // loop if the walk never does.
  UINTN Token = 0;
  while (Cv->GetNextToken(nullptr, &Token) == EFI_SUCCESS && Locals.size() < 100) {
    Locals.push_back(Token);
  }
  std::vector<UINTN> DescribedLocals;
  // PEI tokens are numbered before DXE ones, so taking the phases in this order gives the
  // ascending numbers the walk should return.
  for (configdb::Phase Phase : {configdb::Phase::Pei, configdb::Phase::Dxe}) {
    for (const configdb::Token *T : Description.InTokenOrder(Phase)) {
      if (!T->Extended)
        DescribedLocals.push_back(T->SystemNumber);
    }
  }
  EXPECT_EQ(Locals, DescribedLocals);
  const EFI_GUID *Walked = nullptr;
  std::vector<std::string> Spaces;
  // A null GUID starts this walk. Net appears once although both databases have extended tokens in
  // it, and Plat is missing because its tokens are all local.
  while (Cv->GetNextTokenSpace(&Walked) == EFI_SUCCESS && Spaces.size() < 10) {
    Spaces.push_back(platform::ToString(*Walked));
  }
  EXPECT_EQ(Spaces,
            (std::vector<std::string>{configdb::ToString(Description.FindSpace("Net")->Id)}));
}

TEST(ConfigDbHostPlatform, TheBuiltDatabasesServeTheHostPlatformsValues) {
  platform::Firmware Fw;
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(Fw.LoadHostImage(FIRMWARE_IMAGE_DIR "/libquindle.so", &Image), EFI_SUCCESS);
  // The files the program wrote at build time, as ./run boot uses them.
  configdb::Images Host = configdb::HostPlatformDatabases();
  ASSERT_FALSE(Host.Dxe.empty());
  // Installing needs the image handle, so it comes after the load, and it comes before the start
  // so that the driver finds the databases when it runs.
  ASSERT_EQ(configdb::InstallConfigDatabases(Fw, Host, Image), EFI_SUCCESS);
  ASSERT_EQ(Fw.StartImage(Image), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Handles = Fw.HandlesWith(CONFIG_VALUE_PROTOCOL_GUID);
  ASSERT_EQ(Handles.size(), 1u);
  auto *Cv = Fw.Protocol<CONFIG_VALUE_PROTOCOL>(Handles[0]);
  EXPECT_NE(Fw.Protocol<CONFIG_VALUE_INFO_PROTOCOL>(Handles[0]), nullptr);

  // Token 1 is the device-tree installer's default path list.
  Description D = configdb::ParseFile(FIRMWARE_SOURCE_DIR "/tools/configdb/host_platform.cfg");
  const configdb::Token *Paths = D.FindToken(1);
  ASSERT_NE(Paths, nullptr);
  EXPECT_EQ(Paths->Name, "FdtDefaultPaths");
  const UINT8 *Value = static_cast<const UINT8 *>(Cv->GetTokenPtr(1));
  ASSERT_NE(Value, nullptr);
  // The whole stored value is compared, with its length taken from the driver. A size that is too
  // small or too large fails as well.
  EXPECT_EQ(std::vector<uint8_t>(Value, Value + Cv->GetTokenSize(1)), Paths->Variants[0].Value);
  // Databases can't be installed without an image handle.
  EXPECT_EQ(configdb::InstallConfigDatabases(Fw, Host, nullptr), EFI_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Reading images back
// ---------------------------------------------------------------------------

std::string HostPlatformText() {
  std::ifstream File(FIRMWARE_SOURCE_DIR "/tools/configdb/host_platform.cfg");
  // A file that can't be opened gives an empty string here, not an error.
  return std::string(std::istreambuf_iterator<char>(File), {});
}

std::string Decoded(const Images &Built) {
  // These two names come back at the start of decode errors, and the damage test below compares
  // against them.
  return configdb::Decode({"pei.bin", Built.Pei}, {"dxe.bin", Built.Dxe});
}

TEST(ConfigDbDecode, DecodingThenBuildingGivesTheSameBytes) {
  // Large buffers, each with a SKU 2 value, so that the decoder also meets records at offsets
  // where bit 20 matters.
  std::string Large = SpaceLine;
  for (int I = 0; I < 20; I++) {
    Large += "dxe S.T" + std::to_string(I) + " local buffer max=65535 value={" + std::to_string(I) +
             ",1} value@2={2}\n";
  }
  const std::pair<const char *, std::string> Cases[] = {
      {"host_platform.cfg", HostPlatformText()},
      {"round trip", RoundTripText(0x1000)},
      {"header SKUs", std::string(SpaceLine) +
                          "sku pei 3\nsku dxe 250\npei S.A local uint8 skus=3 value@3=1 value=0\n"},
      {"texts and odd values",
       std::string(SpaceLine) +
           "space Other 5A6B7C8D-9EAF-40B1-82C3-D4E5F6071829\n"
           "pei S.Flag local bool value=2\n"
           "pei S.None local uint8 skus= value=4\n"
           "pei S.Empty local buffer max=4 value={}\n"
           "dxe S.Quote local buffer value=\"a \\\"b\\\" \\\\c\"\n"
           "dxe S.Wide local buffer storage=string max=40 value=L\"x # y\" value@7={1,0,0}\n"
           "dxe S.Var ext=4 uint64 value=0x1122334455667788 variable=L\"Gr\xC3\xB6\xC3\x9F"
           "e\" guid=0A0B0C0D-0E0F-4011-8213-141516171819 offset=3 variable@9=V guid@9=Other\n"
           "dxe S.Vpd ext=5 buffer max=6 vpd=0x10 vpd@2=0x20\n"},
      {"records past 1 MiB", Large},
  };
  for (const auto &[Name, Text] : Cases) {
    for (bool Names : {false, true}) {
      SCOPED_TRACE(std::string(Name) + (Names ? " with names" : " without names"));
      configdb::BuildOptions Options;
      Options.Names = Names;
      Images Built = configdb::Build(configdb::Parse(Text), Options);
      std::string Text1 = Decoded(Built);
      // No options are passed here, so the decoded text has to ask for the names itself. If it
      // left out that statement, the run with names would not give the same bytes.
      Images Rebuilt = configdb::Build(configdb::Parse(Text1, "decoded"));
      EXPECT_EQ(Rebuilt.Pei, Built.Pei) << Text1;
      EXPECT_EQ(Rebuilt.Dxe, Built.Dxe) << Text1;
      // Decoding once more must give the same text, so nothing drifts from one round to the next.
      EXPECT_EQ(Decoded(Rebuilt), Text1);
    }
  }
}

TEST(ConfigDbDecode, TheDescriptionSaysWhatTheDatabasesHold) {
  Images Built = configdb::Build(configdb::Parse(
      std::string(SpaceLine) +
      "sku dxe 4\n"
      "pei S.Count local uint16 value=80\n"
      "dxe S.Board local buffer max=8 skus=3,4 value={7} value@3={3,3,3} value@4={4}\n"
      "dxe S.Mask ext=0x20 uint32 value=0xFF00FF00 variable=L\"Mask\" guid=S offset=2\n"));
  // Without stored names, tokens are called by number and the space by a made-up name. Tokens of
  // no space go under Local. The value {7} comes back as three bytes because it was stored as
  // large as the largest listed one, {3,3,3}.
  EXPECT_EQ(Decoded(Built),
            "# Read back by configdb --decode.\n"
            "space Space1 1F2E3D4C-5B6A-4978-8695-A4B3C2D1E0F0\n"
            "space Local 00000000-0000-0000-0000-000000000000\n"
            "sku pei 0\n"
            "sku dxe 4\n"
            "pei Local.Token1 local uint16 value=80\n"
            "dxe Local.Token2 local buffer max=8 skus=3,4 value@3={0x03,0x03,0x03} value@4={0x04} "
            "value={0x07,0x00,0x00}\n"
            "dxe Space1.Token3 ext=0x20 uint32 storage=variable value=0xFF00FF00 "
            "variable=L\"Mask\" guid=Space1 offset=2\n");
}

// Writes in the host's byte order without a bounds check. The tests use it both to lay out images
// and to damage them.
void Put16(std::vector<uint8_t> &Image, size_t At, uint16_t Value) {
  std::memcpy(Image.data() + At, &Value, 2);
}
void Put32(std::vector<uint8_t> &Image, size_t At, uint32_t Value) {
  std::memcpy(Image.data() + At, &Value, 4);
}

TEST(ConfigDbDecode, AnotherProducersLayoutReadsAsTheDriverReadsIt) {
  // Laid out by hand: an empty PEI header, and a DXE database with one per-SKU
  // buffer whose variants were recorded with sizes 2 and 6 (6 apart), one per-SKU
  // uint16 whose list (5, 7) lacks SKU 0 (its default after them), tables in an
  // order the tool does not use, and no names.
  std::vector<uint8_t> Pei(64, 0), Dxe(0x100, 0);
  // The stored length is the header itself, and zero counts everywhere else mean no tokens.
  Put32(Pei, 20, 64);
  Put32(Dxe, 20, 0x100);
  Put32(Dxe, 28, 0xF0);  // token table at the end
  Put32(Dxe, 44, 0xE0);  // size list: max 12, then 2 and 6
  Put16(Dxe, 56, 2);
  // The active SKU, expected back as "sku dxe 5".
  Dxe[62] = 5;
  Put32(Dxe, 0xF0, 0x20000040);  // per-SKU buffer, record at 0x40
  Put32(Dxe, 0xF4, 0x22000048);  // per-SKU uint16, record at 0x48
  // A per-SKU record is two words, the offset of the variants and the offset of the SKU list. The
  // record at 0x48 has the same form.
  Put32(Dxe, 0x40, 0x80);        // variants
  Put32(Dxe, 0x44, 0x60);        // SKU list (0, 5)
  Put32(Dxe, 0x48, 0x90);
  Put32(Dxe, 0x4C, 0x64);  // SKU list (5, 7)
  // A list is a count followed by that many SKU numbers. The fourth byte is padding, which puts
  // the second list at 0x64.
  const uint8_t Lists[] = {2, 0, 5, 0, 2, 5, 7};
  std::memcpy(Dxe.data() + 0x60, Lists, sizeof(Lists));
  // Variants are as far apart as the largest current size, 6 bytes: the first is at 0x80 with four
  // unused bytes, the second at 0x86. Stepping by the maximum of 12 would miss it.
  const uint8_t Variants[] = {0xA1, 0xA2, 0, 0, 0, 0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6};
  std::memcpy(Dxe.data() + 0x80, Variants, sizeof(Variants));
  // Values for SKU 5, SKU 7 and then the default. In decimal, as the text shows them, they are
  // 1285, 1799 and 3549.
  Put16(Dxe, 0x90, 0x505);
  Put16(Dxe, 0x92, 0x707);
  Put16(Dxe, 0x94, 0xDDD);
  Put16(Dxe, 0xE0, 12);
  Put16(Dxe, 0xE2, 2);
  Put16(Dxe, 0xE4, 6);

  std::string Text = Decoded({Pei, Dxe});
  EXPECT_NE(Text.find("sku pei 0\nsku dxe 5\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("dxe Local.Token1 local buffer max=12 skus=0,5 value@0={0xA1,0xA2} "
                      "value@5={0xB1,0xB2,0xB3,0xB4,0xB5,0xB6}\n"),
            std::string::npos)
      << Text;
  EXPECT_NE(Text.find("dxe Local.Token2 local uint16 skus=5,7 value@5=1285 value@7=1799 "
                      "value=3549\n"),
            std::string::npos)
      << Text;
  // The tool lays the same values out its own way, which reads back alike.
  EXPECT_EQ(Decoded(configdb::Build(configdb::Parse(Text))), Text);
}

// A small valid pair, and where things are in its DXE image.
struct DAMAGE_FIXTURE {
  Images Built =
      configdb::Build(configdb::Parse(std::string(SpaceLine) +
                                      "names\n"
                                      "dxe S.A local uint32 value=1\n"
                                      "dxe S.B local buffer max=8 value@3={1,2} value={3}\n"
                                      "dxe S.C ext=5 uint8 value=2\n"));
  // Refers to this object's own Built. A copied fixture would still point at the original's image,
  // so every case makes a new one.
  std::vector<uint8_t> &Dxe = Built.Dxe;
  // Token counts from 0 in the DXE image: 0 is S.A, 1 is S.B and 2 is S.C, which comes last
  // because it is extended.
  size_t Word(size_t Token) const { return Load32(Dxe, 28) + 4 * Token; }
  // The mask drops storage kind, size and the boolean bit and leaves the record's offset.
  size_t Record(size_t Token) const { return Load32(Dxe, Word(Token)) & 0x00EFFFFF; }
  size_t Map() const { return Load32(Dxe, 32); }
  size_t Sizes() const { return Load32(Dxe, 44); }
  size_t Names() const { return Load32(Dxe, 52); }
  size_t PoolName(const char *Name) const {
    size_t Pool = Load32(Dxe, 40);
    std::string Bytes(Dxe.begin() + Pool, Dxe.end());
    // The terminators on both sides keep a short name such as "B" from matching the tail of a
    // longer one. The final + 1 steps over the leading terminator to the name's first letter.
    return Pool + Bytes.find(std::string(1, '\0') + Name + std::string(1, '\0')) + 1;
  }
};

TEST(ConfigDbDecode, ADamagedImageIsNamedWithTheOffsetOfTheFault) {
  struct {
    const char *Fault;
    // Works on the image in place. The result is where the decoder should report the fault, which
    // need not be the byte that was changed.
    std::function<size_t(DAMAGE_FIXTURE &)> Damage;  // gives the offset to be named
    const char *Says;
  } Cases[] = {
      {"a short header",
       [](DAMAGE_FIXTURE &F) {
         F.Dxe.resize(40);
         return 0;
       },
       "shorter than the 64-byte header"},
      {"a stored part past the file",
       [](DAMAGE_FIXTURE &F) {
         // One byte more than the file has, the smallest length that is wrong.
         Put32(F.Dxe, 20, uint32_t(F.Dxe.size() + 1));
         return 20;
       },
       "past the end of the file"},
      {"a token table past the stored part",
       [](DAMAGE_FIXTURE &F) {
         // The table would start two bytes before the end, where not even one 4-byte word fits.
         Put32(F.Dxe, 28, uint32_t(F.Dxe.size() - 2));
         return 28;
       },
       "the token table"},
      {"more extended tokens than tokens",
       [](DAMAGE_FIXTURE &F) {
         // The image has three tokens, so four extended ones are impossible.
         Put16(F.Dxe, 58, 4);
         return 58;
       },
       "more extended tokens"},
      {"a value size of 3",
       [](DAMAGE_FIXTURE &F) {
         // The size digit is cleared before 3 is put in; a plain OR would mix it with the 4
         // already there and give 7.
         Put32(F.Dxe, F.Word(0), (Load32(F.Dxe, F.Word(0)) & ~0x0F000000u) | 0x03000000);
         return F.Word(0);
       },
       "value size 3"},
      {"a storage kind of 5",
       [](DAMAGE_FIXTURE &F) {
         // S.A has plain storage, kind 0, so the OR leaves exactly 5.
         Put32(F.Dxe, F.Word(0), Load32(F.Dxe, F.Word(0)) | 0x50000000);
         return F.Word(0);
       },
       "unknown storage kind"},
      {"a value outside the database",
       [](DAMAGE_FIXTURE &F) {
         // Kind and size are kept, and 0xE00000 has bit 20 clear, so the offset is the one thing
         // wrong with the word.
         Put32(F.Dxe, F.Word(0), (Load32(F.Dxe, F.Word(0)) & 0xFF000000) | 0xE00000);
         return F.Word(0);
       },
       "lies outside the database"},
      {"a SKU-ID list outside the database",
       [](DAMAGE_FIXTURE &F) {
         // The second word of S.B's per-SKU record is the offset of its SKU list.
         Put32(F.Dxe, F.Record(1) + 4, 0x00FFFFFF);
         return F.Record(1) + 4;
       },
       "SKU-ID list"},
      {"a current size above the maximum",
       [](DAMAGE_FIXTURE &F) {
         // The maximum comes first in the size list, and the current size of the first variant
         // follows at +2. 9 is one above max=8.
         Put16(F.Dxe, F.Sizes() + 2, 9);
         return F.Sizes() + 2;
       },
       "above the maximum 8"},
      {"an extended entry for a local token",
       [](DAMAGE_FIXTURE &F) {
         // An entry's token number is at +4. Token 1 is S.A, which is local and must not appear in
         // this map.
         Put16(F.Dxe, F.Map() + 4, 1);
         return F.Map() + 4;
       },
       "not an extended token"},
      {"a GUID index past the list",
       [](DAMAGE_FIXTURE &F) {
         Put16(F.Dxe, F.Map() + 6, 7);
         return F.Map() + 6;
       },
       "past the GUID list"},
      {"a name that is not one",
       [](DAMAGE_FIXTURE &F) {
         // The damaged byte is in the name pool, but the fault is reported at the name-list word
         // that leads to it: entries are 8 bytes, and the second word of entry 1 points to S.B's
         // name.
         F.Dxe[F.PoolName("B")] = '-';
         return F.Names() + 8 + 4;
       },
       "name '-' is not letters"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Fault);
    DAMAGE_FIXTURE F;
    size_t Offset = Case.Damage(F);
    try {
      Decoded(F.Built);
      ADD_FAILURE() << "decoded";
    } catch (const configdb::DecodeError &Failure) {
      std::string Message = Failure.what();
      EXPECT_EQ(Failure.Offset(), Offset) << Message;
      char Prefix[32];
      std::snprintf(Prefix, sizeof(Prefix), "dxe.bin: 0x%zX: ", Offset);
      // The offset is in upper-case hexadecimal, so a fault at 28 begins "dxe.bin: 0x1C: ".
      EXPECT_EQ(Message.rfind(Prefix, 0), 0u) << Message;
      EXPECT_NE(Message.find(Case.Says), std::string::npos) << Message;
    }
  }
  // The PEI image is checked the same way, and named.
  DAMAGE_FIXTURE F;
  F.Built.Pei.resize(10);
  // The inner handler checks the message and throws again, because EXPECT_THROW must still see the
  // exception. If nothing is thrown, EXPECT_THROW fails.
  EXPECT_THROW(
      try { Decoded(F.Built); } catch (const configdb::DecodeError &Failure) {
        EXPECT_EQ(std::string(Failure.what()).rfind("pei.bin: 0x0: ", 0), 0u);
        throw;
      },
      configdb::DecodeError);
}

// ---------------------------------------------------------------------------
// The command-line program
// ---------------------------------------------------------------------------

struct RUN {
  // Stays at -1 if the tool could not be started or did not exit normally, so it can't be taken
  // for one of the tool's own exit codes.
  int Exit;
  std::string Output;
};

RUN RunTool(const std::string &Arguments) {
  // Error output is joined to standard output, so messages end up in Output too. The arguments are
  // split by the shell, so a path in them must hold no spaces.
  std::string Command = std::string(CONFIGDB_TOOL) + " " + Arguments + " 2>&1";
  RUN Result{-1, ""};
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr)
    return Result;
  char Chunk[256];
  size_t Got;
  // Read to the end before pclose; a tool with more output than the pipe holds would otherwise be
  // cut off.
  while ((Got = fread(Chunk, 1, sizeof(Chunk), Pipe)) > 0)
    Result.Output.append(Chunk, Got);
  int Status = pclose(Pipe);
  Result.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Result;
}

std::vector<uint8_t> ReadAll(const std::string &Path) {
  // A missing file gives an empty vector, the same as an empty one.
  std::ifstream File(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(File), {});
}

TEST(ConfigDbTool, WritesWhatTheLibraryBuildsAndReportsBadLines) {
  std::string Directory = ::testing::TempDir();
  std::string Good = Directory + "/good.cfg", Bad = Directory + "/bad.cfg";
  std::string Text = std::string(SpaceLine) + "pei S.A local uint32 value=1\ndxe S.B ext=2 uint8\n";
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // tool runs.
  std::ofstream(Good) << Text;
  std::ofstream(Bad) << SpaceLine << "dxe S.A local uint8\ndxe S.B local uint99\n";

  RUN Built =
      RunTool("--names --list --pei " + Directory + "/p.bin --dxe " + Directory + "/d.bin " + Good);
  EXPECT_EQ(Built.Exit, 0) << Built.Output;
  EXPECT_NE(Built.Output.find("1\tpei\tlocal\tS.A\tuint32\tplain"), std::string::npos)
      << Built.Output;
  configdb::BuildOptions Options;
  Options.Names = true;
  Images Expected = configdb::Build(configdb::Parse(Text), Options);
  // The files must equal what the library builds from the same text with the same option, byte for
  // byte.
  EXPECT_EQ(ReadAll(Directory + "/p.bin"), Expected.Pei);
  EXPECT_EQ(ReadAll(Directory + "/d.bin"), Expected.Dxe);

  RUN Refused = RunTool("--dxe " + Directory + "/never.bin " + Bad);
  EXPECT_EQ(Refused.Exit, 1);
  EXPECT_NE(Refused.Output.find(Bad + ":3: unknown type 'uint99'"), std::string::npos)
      << Refused.Output;
  // A refused description must leave no image behind, not even the part before the bad line.
  EXPECT_TRUE(ReadAll(Directory + "/never.bin").empty());

  // Exit code 2 is for a wrong command line, 1 for a file that can't be read or is refused.
  EXPECT_EQ(RunTool("").Exit, 2);
  EXPECT_EQ(RunTool("--frobnicate " + Good).Exit, 2);
  EXPECT_EQ(RunTool(Directory + "/missing.cfg").Exit, 1);
}

TEST(ConfigDbTool, DecodesAPairOfImagesAndNamesTheFaultOfADamagedOne) {
  std::string Directory = ::testing::TempDir();
  std::string Pei = Directory + "/decode_p.bin", Dxe = Directory + "/decode_d.bin";
  Images Built = configdb::Build(configdb::Parse(HostPlatformText()));
  auto Write = [](const std::string &Path, const std::vector<uint8_t> &Bytes) {
    std::ofstream(Path, std::ios::binary)
        .write(reinterpret_cast<const char *>(Bytes.data()), std::streamsize(Bytes.size()));
  };
  Write(Pei, Built.Pei);
  Write(Dxe, Built.Dxe);
  RUN Read = RunTool("--decode " + Pei + " " + Dxe);
  EXPECT_EQ(Read.Exit, 0) << Read.Output;
  // The complete output is compared, so a stray message from the tool would fail here too.
  EXPECT_EQ(Read.Output, Decoded(Built));

  std::vector<uint8_t> Damaged = Built.Dxe;
  // Field 28 is the offset of the token table, here set far past the end of the file. The error
  // names it as 0x1C.
  Put32(Damaged, 28, 0x7FFFFFF0);
  Write(Dxe, Damaged);
  RUN Refused = RunTool("--decode " + Pei + " " + Dxe);
  EXPECT_EQ(Refused.Exit, 1);
  // The message starts with the path as given on the command line, so it is clear which file of
  // the pair is damaged.
  EXPECT_EQ(Refused.Output.rfind(Dxe + ": 0x1C: the token table", 0), 0u) << Refused.Output;

  // Decoding needs both images. One alone is a wrong command line, while a second one that does
  // not exist is a failed read.
  EXPECT_EQ(RunTool("--decode " + Pei).Exit, 2);
  EXPECT_EQ(RunTool("--decode " + Pei + " " + Directory + "/missing.bin").Exit, 1);
}

}  // namespace
