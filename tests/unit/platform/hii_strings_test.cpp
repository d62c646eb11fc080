// HII strings: every kind of string block read, the sizes and statuses GetString
// reports, one id across languages for NewString and SetString, and packages that
// still read after they were written back.
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/platform/hii_test.h"

namespace {

using BYTES = std::vector<UINT8>;

// A string package with hand-made blocks after its header.
class BLOCKS {
 public:
  BLOCKS &Byte(UINT8 B) {
    Bytes_.push_back(B);
    return *this;
  }
  // Low byte first, as the package format stores its numbers: Word(0x100) appends 00 and then 01.
  // Dword follows the same order, low word first.
  BLOCKS &Word(UINT16 W) { return Byte(UINT8(W)).Byte(UINT8(W >> 8)); }
  BLOCKS &Dword(UINT32 D) { return Word(UINT16(D)).Word(UINT16(D >> 16)); }
  // The terminator is written even for an empty text, so u"" still takes two bytes and counts as a
  // string. A test that needs unterminated text appends the units with Word or Byte instead.
  BLOCKS &Ucs2(std::u16string_view Text) {
    for (CHAR16 C : Text) {
      Word(C);
    }
    return Word(0);
  }
  BLOCKS &Ascii(std::string_view Text) {
    for (char C : Text) {
      Byte(UINT8(C));
    }
    return Byte(0);
  }
  // Builds the header afresh in front of the blocks and leaves Bytes_ as it was. No end block is
  // added: the caller appends EFI_HII_SIBT_END, which lets a malformed case leave it out.
  BYTES Package(const char *Language = "en-US") const {
    BYTES Header(46, 0);
    // The language follows 46 fixed bytes and counts with its terminator, so "en-US" gives 46 + 5
    // + 1 = 52. The value goes in twice, as the header size at offset 4 and as the offset of the
    // blocks at 8, because the blocks start right after the language.
    UINT32 HdrSize = static_cast<UINT32>(46 + std::strlen(Language) + 1);
    std::memcpy(Header.data() + 4, &HdrSize, 4);
    std::memcpy(Header.data() + 8, &HdrSize, 4);
    Header.insert(Header.end(), Language, Language + std::strlen(Language) + 1);
    Header.insert(Header.end(), Bytes_.begin(), Bytes_.end());
    // Taken only now, when language and blocks are both in. The length fills the low 24 bits of
    // the first four bytes and the package type the top 8.
    UINT32 Length = static_cast<UINT32>(Header.size());
    Header[0] = UINT8(Length);
    Header[1] = UINT8(Length >> 8);
    Header[2] = UINT8(Length >> 16);
    Header[3] = EFI_HII_PACKAGE_STRINGS;
    return Header;
  }

 private:
  BYTES Bytes_;
};

// Every block kind, in one package: ids and what they should read.
BLOCKS EveryKind() {
  // Ids are not stored in the blocks; a reader counts them from 1 as it goes. Adding or removing a
  // string or skip here shifts every id after it, and EVERY_KIND has to follow.
  BLOCKS B;
  B.Byte(EFI_HII_SIBT_STRING_UCS2).Ucs2(u"one");                       // 1
  B.Byte(EFI_HII_SIBT_SKIP1).Byte(2);                                  // 2, 3
  // Names font 1, which is defined only further down by the EXT2 block, so the font cannot be
  // resolved at the moment this string is met.
  B.Byte(EFI_HII_SIBT_STRING_UCS2_FONT).Byte(1).Ucs2(u"four");         // 4
  B.Byte(EFI_HII_SIBT_STRINGS_UCS2).Word(2).Ucs2(u"five").Ucs2(u"");   // 5, 6
  B.Byte(EFI_HII_SIBT_DUPLICATE).Word(1);                              // 7
  // 0x100 is 256 ids, from 8 to 8 + 256 - 1 = 263, so the next string gets 264.
  B.Byte(EFI_HII_SIBT_SKIP2).Word(0x100);                              // 8 .. 263
  // The length of an extended block counts its own header: two type bytes and one length byte,
  // plus two bytes of data, make 5. A reader that does not know the second type steps over the
  // block by this length.
  B.Byte(EFI_HII_SIBT_EXT1).Byte(0x77).Byte(5).Byte(0xAA).Byte(0xBB);  // no id
  // 11 bytes of fixed fields (types 2, length 2, font id 1, size 2, style 4) and 8 for u"Sys" with
  // its terminator. The 19 on the next line is the font size, a separate value that happens to
  // equal this length.
  B.Byte(EFI_HII_SIBT_EXT2).Byte(EFI_HII_SIBT_FONT).Word(11 + 8);      // font 1, no id
  B.Byte(1).Word(19).Dword(EFI_HII_FONT_STYLE_BOLD).Ucs2(u"Sys");
  B.Byte(EFI_HII_SIBT_EXT4).Byte(0x78).Dword(7).Byte(0);                      // no id
  B.Byte(EFI_HII_SIBT_STRING_SCSU).Ascii("Caf\xE9");                          // 264
  B.Byte(EFI_HII_SIBT_STRING_SCSU_FONT).Byte(1).Ascii("font");                // 265
  B.Byte(EFI_HII_SIBT_STRINGS_SCSU).Word(2).Ascii("a").Ascii("b\x01");        // 266, 267
  B.Byte(EFI_HII_SIBT_STRINGS_SCSU_FONT).Byte(1).Word(1).Ascii("c");          // 268
  B.Byte(EFI_HII_SIBT_STRINGS_UCS2_FONT).Byte(1).Word(1).Ucs2(u"\u00FCber");  // 269
  B.Byte(EFI_HII_SIBT_END);
  return B;
}

struct EXPECTED {
  EFI_STRING_ID Id;
  EFI_STATUS Status;
  std::u16string Text;
};
// Skips are probed at both ends (2 and 3, 8 and 263), and 270 and 0 lie just outside the ids in
// use. Id 6 keeps an empty string apart from a missing one: it succeeds. In the SCSU texts the
// byte 0xE9 reads as U+00E9, while the control byte 0x01 reads as U+FFFD.
const EXPECTED EVERY_KIND[] = {
    {1, EFI_SUCCESS, u"one"},         {2, EFI_NOT_FOUND, u""},     {3, EFI_NOT_FOUND, u""},
    {4, EFI_SUCCESS, u"four"},        {5, EFI_SUCCESS, u"five"},   {6, EFI_SUCCESS, u""},
    {7, EFI_SUCCESS, u"one"},         {8, EFI_NOT_FOUND, u""},     {263, EFI_NOT_FOUND, u""},
    {264, EFI_SUCCESS, u"Caf\u00E9"}, {265, EFI_SUCCESS, u"font"}, {266, EFI_SUCCESS, u"a"},
    {267, EFI_SUCCESS, u"b\uFFFD"},   {268, EFI_SUCCESS, u"c"},    {269, EFI_SUCCESS, u"\u00FCber"},
    {270, EFI_NOT_FOUND, u""},        {0, EFI_NOT_FOUND, u""},
};

class HiiStringsTest : public HiiTest {
 protected:
  void ExpectAll(EFI_HII_HANDLE Handle, const char *Language) {
    for (const EXPECTED &E : EVERY_KIND) {
      std::u16string Text;
      EXPECT_STATUS(E.Status, Read(Handle, E.Id, Language, Text)) << "id " << E.Id;
      if (E.Status == EFI_SUCCESS) {
        EXPECT_EQ(platform::Utf8(Text), platform::Utf8(E.Text)) << "id " << E.Id;
      }
    }
  }
};

TEST_F(HiiStringsTest, EveryBlockKindReadsAndStillReadsAfterTheListIsRewritten) {
  EFI_HII_HANDLE Handle = nullptr;
  ASSERT_STATUS(EFI_SUCCESS,
                Register(platform::PackageListBytes(TEST_LIST_GUID, {EveryKind().Package()}),
                         nullptr, &Handle));
  ExpectAll(Handle, "en-US");
  ExpectAll(Handle, "EN-us");  // language tags compare without case

  // The font of a string comes with it.
  CHAR16 Buffer[8];
  UINTN Size = sizeof(Buffer);
  EFI_FONT_INFO *Font = nullptr;
  // "four" takes 10 bytes with its terminator, so the 16 of Buffer are enough without asking for
  // the size first. The font comes back in a pool buffer that the caller frees.
  ASSERT_STATUS(EFI_SUCCESS, Str->GetString(Str, "en-US", Handle, 4, Buffer, &Size, &Font));
  ASSERT_NE(Font, nullptr);
  EXPECT_EQ(Font->FontSize, 19);
  EXPECT_EQ(Font->FontStyle, EFI_HII_FONT_STYLE_BOLD);
  EXPECT_EQ(platform::Utf8(Font->FontName), "Sys");
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(Font));
  Size = sizeof(Buffer);
  ASSERT_STATUS(EFI_SUCCESS, Str->GetString(Str, "en-US", Handle, 1, Buffer, &Size, &Font));
  // Font still held the freed pointer before this call, so null shows that GetString clears it for
  // a string without a font.
  EXPECT_EQ(Font, nullptr);

  // A change writes the package back in blocks of its own; every old string survives.
  EFI_STRING_ID Added = 0;
  ASSERT_STATUS(EFI_SUCCESS,
                Str->NewString(Str, Handle, &Added, "en-US", nullptr, u"new", nullptr));
  EXPECT_EQ(Added, 270);
  std::u16string Text;
  ASSERT_STATUS(EFI_SUCCESS, Read(Handle, 270, "en-US", Text));
  EXPECT_EQ(platform::Utf8(Text), "new");
  for (const EXPECTED &E : EVERY_KIND) {
    // 270 is in the table as not found, which held only until NewString gave it out. The skipped
    // ids must still be not found, so the rewrite may not close the gaps.
    if (E.Id != 270) {
      EXPECT_STATUS(E.Status, Read(Handle, E.Id, "en-US", Text)) << "id " << E.Id;
    }
  }
}

TEST_F(HiiStringsTest, MalformedStringPackagesAreRefused) {
  struct CASE {
    const char *Name;
    BYTES Package;
  };
  // The package is really 53 bytes, 52 of header and one end block, but will claim a header of
  // 4096. The block offset at 8 stays 52, so only the header size is wrong.
  BYTES Lying = BLOCKS().Byte(EFI_HII_SIBT_END).Package();
  UINT32 Huge = 0x1000;
  std::memcpy(Lying.data() + 4, &Huge, 4);
  // The EXT1 block states a length of 1 though its header alone takes 3 bytes, so stepping by it
  // would land inside the block. A SKIP2 of 0xFFFF moves the next id from 1 to 0x10000, which no
  // longer fits 16 bits, so the string after it cannot be numbered.
  const CASE Cases[] = {
      {"no end block", BLOCKS().Byte(EFI_HII_SIBT_STRING_UCS2).Ucs2(u"x").Package()},
      {"UCS-2 text without its terminator",
       BLOCKS().Byte(EFI_HII_SIBT_STRING_UCS2).Word('x').Package()},
      {"SCSU text without its terminator",
       BLOCKS().Byte(EFI_HII_SIBT_STRING_SCSU).Byte('x').Package()},
      {"unknown block type", BLOCKS().Byte(0x55).Byte(EFI_HII_SIBT_END).Package()},
      {"duplicate of an undefined id",
       BLOCKS().Byte(EFI_HII_SIBT_DUPLICATE).Word(3).Byte(EFI_HII_SIBT_END).Package()},
      {"extended block past the package",
       BLOCKS().Byte(EFI_HII_SIBT_EXT2).Byte(1).Word(200).Byte(EFI_HII_SIBT_END).Package()},
      {"extended block shorter than its header",
       BLOCKS().Byte(EFI_HII_SIBT_EXT1).Byte(1).Byte(1).Byte(EFI_HII_SIBT_END).Package()},
      {"count of strings past the package", BLOCKS()
                                                .Byte(EFI_HII_SIBT_STRINGS_UCS2)
                                                .Word(3)
                                                .Ucs2(u"a")
                                                .Byte(EFI_HII_SIBT_END)
                                                .Package()},
      {"ids past 0xFFFF", BLOCKS()
                              .Byte(EFI_HII_SIBT_SKIP2)
                              .Word(0xFFFF)
                              .Byte(EFI_HII_SIBT_STRING_UCS2)
                              .Ucs2(u"x")
                              .Byte(EFI_HII_SIBT_END)
                              .Package()},
      {"header size past the package", Lying},
      {"no language", BLOCKS().Byte(EFI_HII_SIBT_END).Package("")},
  };
  for (const CASE &Case : Cases) {
    EFI_HII_HANDLE Handle = nullptr;
    EXPECT_STATUS(
        EFI_INVALID_PARAMETER,
        Register(platform::PackageListBytes(TEST_LIST_GUID, {Case.Package}), nullptr, &Handle))
        << Case.Name;
  }
  // A refused package may not leave a list behind, not even a partly read one.
  EXPECT_TRUE(Hii.PackageLists().empty());
}

TEST_F(HiiStringsTest, GetStringReportsSizesLanguagesAndWhatIsMissing) {
  EFI_HII_HANDLE Handle = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Register(platform::PackageListBytes(
                                          TEST_LIST_GUID,
                                          {platform::StringPackage("en-US", {u"English", u"Hello"}),
                                           platform::StringPackage("fr-FR", {u"Fran\u00E7ais"})}),
                                      nullptr, &Handle));
  CHAR16 Buffer[16];
  struct CASE {
    const char *Name;
    const char *Language;
    EFI_HII_HANDLE Handle;
    EFI_STRING_ID Id;
    UINTN Size;
    CHAR16 *Buffer;
    EFI_STATUS Status;
    UINTN SizeAfter;
  };
  // "Hello" is id 2 and needs (5 + 1) * 2 = 12 bytes; a short buffer gets that size back, while
  // the other failures leave Size as it was passed. An id that only another language has gives
  // EFI_INVALID_LANGUAGE, and one that no language has gives EFI_NOT_FOUND.
  const CASE Cases[] = {
      {"fits", "en-US", Handle, 2, 12, Buffer, EFI_SUCCESS, 12},
      {"one unit short", "en-US", Handle, 2, 10, Buffer, EFI_BUFFER_TOO_SMALL, 12},
      {"size 0 asks for the size", "en-US", Handle, 2, 0, nullptr, EFI_BUFFER_TOO_SMALL, 12},
      {"in another language only", "fr-FR", Handle, 2, 32, Buffer, EFI_INVALID_LANGUAGE, 32},
      {"a language the list lacks", "de-DE", Handle, 1, 32, Buffer, EFI_INVALID_LANGUAGE, 32},
      {"an id no language has", "en-US", Handle, 9, 32, Buffer, EFI_NOT_FOUND, 32},
      {"a list not registered", "en-US", reinterpret_cast<EFI_HII_HANDLE>(3), 1, 32, Buffer,
       EFI_NOT_FOUND, 32},
      {"no language", nullptr, Handle, 1, 32, Buffer, EFI_INVALID_PARAMETER, 32},
      {"room but no buffer", "en-US", Handle, 1, 32, nullptr, EFI_INVALID_PARAMETER, 32},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    UINTN Size = Case.Size;
    EXPECT_STATUS(Case.Status, Str->GetString(Str, Case.Language, Case.Handle, Case.Id, Case.Buffer,
                                              &Size, nullptr));
    EXPECT_EQ(Size, Case.SizeAfter);
  }
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                Str->GetString(Str, "en-US", Handle, 1, Buffer, nullptr, nullptr));
  EXPECT_EQ(Languages(Handle), "en-US;fr-FR");
  // The expected literal is split because a hex escape takes in every hex digit after it: unsplit,
  // the "a" of "ais" would become part of \xA7.
  EXPECT_EQ(platform::Utf8(*Hii.String(Handle, 1, "fr-FR")),
            "Fran\xC3\xA7"
            "ais");
}

TEST_F(HiiStringsTest, OneIdServesEveryLanguage) {
  EFI_HII_HANDLE Handle = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Register(platform::PackageListBytes(
                                          TEST_LIST_GUID,
                                          {platform::StringPackage("en-US", {u"English", u"A"}),
                                           platform::StringPackage("fr-FR", {u"Fran\u00E7ais"})}),
                                      nullptr, &Handle));
  // A new string takes the id after the highest of any language; the other languages
  // may then set it.
  EFI_STRING_ID Id = 0;
  // en-US has ids 1 and 2, fr-FR only 1. The new id is 3 and not 2, since 2 already belongs to "A"
  // in en-US.
  ASSERT_STATUS(EFI_SUCCESS, Str->NewString(Str, Handle, &Id, "fr-FR", nullptr, u"Port", nullptr));
  EXPECT_EQ(Id, 3);
  ASSERT_STATUS(EFI_SUCCESS, Str->SetString(Str, Handle, Id, "en-US", u"Port (en)", nullptr));
  ASSERT_STATUS(EFI_SUCCESS, Str->SetString(Str, Handle, 2, "en-US", u"B", nullptr));
  std::u16string Text;
  ASSERT_STATUS(EFI_SUCCESS, Read(Handle, 3, "en-US", Text));
  EXPECT_EQ(platform::Utf8(Text), "Port (en)");
  ASSERT_STATUS(EFI_SUCCESS, Read(Handle, 2, "en-US", Text));
  EXPECT_EQ(platform::Utf8(Text), "B");
  ASSERT_STATUS(EFI_SUCCESS, Read(Handle, 3, "fr-FR", Text));
  EXPECT_EQ(platform::Utf8(Text), "Port");

  struct CASE {
    const char *Name;
    EFI_STATUS Status;
  };
  // The calls run while the array is filled; the loop only compares the stored statuses. Id 4 is
  // the next free one, so SetString does not give out ids itself. A language the list lacks is
  // EFI_NOT_FOUND here, where GetString says EFI_INVALID_LANGUAGE.
  const CASE Cases[] = {
      {"set: an id not given out", Str->SetString(Str, Handle, 4, "en-US", u"x", nullptr)},
      {"set: id 0", Str->SetString(Str, Handle, 0, "en-US", u"x", nullptr)},
      {"set: a language the list lacks", Str->SetString(Str, Handle, 1, "de-DE", u"x", nullptr)},
      {"set: a list not registered",
       Str->SetString(Str, reinterpret_cast<EFI_HII_HANDLE>(3), 1, "en-US", u"x", nullptr)},
      {"new: a list not registered", Str->NewString(Str, reinterpret_cast<EFI_HII_HANDLE>(3), &Id,
                                                    "en-US", nullptr, u"x", nullptr)},
  };
  for (const CASE &Case : Cases) {
    EXPECT_STATUS(EFI_NOT_FOUND, Case.Status) << Case.Name;
  }
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Str->SetString(Str, Handle, 1, "en-US", nullptr, nullptr));
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                Str->NewString(Str, Handle, nullptr, "en-US", nullptr, u"x", nullptr));
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                Str->NewString(Str, Handle, &Id, nullptr, nullptr, u"x", nullptr));

  // A new language gets a package of its own, its name being a string of it.
  ASSERT_STATUS(EFI_SUCCESS,
                Str->NewString(Str, Handle, &Id, "de-DE", u"Deutsch", u"Tor", nullptr));
  // The language's name goes in first and takes 4, so the string itself gets 5. That 4 was still
  // free also shows that the failed NewString calls above used up no id.
  EXPECT_EQ(Id, 5);
  ASSERT_STATUS(EFI_SUCCESS, Read(Handle, 4, "de-DE", Text));
  EXPECT_EQ(platform::Utf8(Text), "Deutsch");
  EXPECT_EQ(Languages(Handle), "en-US;fr-FR;de-DE");
  UINTN Size = 5;
  CHAR8 Short[5];
  EXPECT_STATUS(EFI_BUFFER_TOO_SMALL, Str->GetLanguages(Str, Handle, Short, &Size));
  // Three tags of 5 characters, two semicolons and the terminator: 15 + 2 + 1 = 18.
  EXPECT_EQ(Size, 18u);
}

TEST_F(HiiStringsTest, SecondaryLanguagesFollowThePrimaryInTheHeader) {
  EFI_HII_HANDLE Handle = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Register(platform::PackageListBytes(
                                          TEST_LIST_GUID, {BLOCKS()
                                                               .Byte(EFI_HII_SIBT_STRING_UCS2)
                                                               .Ucs2(u"x")
                                                               .Byte(EFI_HII_SIBT_END)
                                                               .Package("en-US;en-GB;en-AU")}),
                                      nullptr, &Handle));
  // Only the first tag of the header counts as the package's language. The others are reported by
  // GetSecondaryLanguages, and only when asked with that first tag.
  EXPECT_EQ(Languages(Handle), "en-US");
  CHAR8 List[32];
  UINTN Size = sizeof(List);
  ASSERT_STATUS(EFI_SUCCESS, Str->GetSecondaryLanguages(Str, Handle, "en-US", List, &Size));
  EXPECT_STREQ(List, "en-GB;en-AU");
  Size = sizeof(List);
  EXPECT_STATUS(EFI_INVALID_LANGUAGE,
                Str->GetSecondaryLanguages(Str, Handle, "fr-FR", List, &Size));
}

}  // namespace
