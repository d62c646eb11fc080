// Names by language and the best-language choice, in both language modes.
#include <gtest/gtest.h>

#include <string>

#include "platform/names.h"
#include "support/driver_model.h"
#include "tests/unit/support/platform_fixture.h"

// Checks how driver names are looked up, added and chosen by language, in separated tag lists such
// as "en;fr" and in packed three-letter lists such as "engfra". The lookup tests read the constant
// Names table, while the add tests grow a table from null through a pointer that the add call may
// replace, then free it. The last tests pass candidate languages in order of preference and
// compare the returned copy, which the caller must free. Where memory matters, the fixture's
// firmware is told which allocation to fail, and the test then checks what was left behind.
const IMAGE_FRAME gImageFrame = {};

namespace {

// Arrays of exactly their length, so that a read past a terminator is seen by the
// sanitizer build.
const CHAR8 EngFr[] = "engfr";  // a partial code at the end
// Three-letter codes stand side by side without a separator, so "fra" is found by stepping three
// characters from the start.
const CHAR8 EngFra[] = "engfra";

// Each entry lists its three-letter and its two-letter code, so the same table answers "eng" in
// ISO mode and "en" in tag mode.
CHAR8 EngEn[] = "eng;en";
CHAR8 FraFr[] = "fra;fr";
// Kept as a mutable array because the entry's Name is a plain CHAR16 pointer, to which a string
// literal does not convert.
CHAR16 English[] = u"English";
CHAR16 French[] = u"French";
// The entry with a null language ends the table; a walk that finds no match has nothing else to
// stop it.
const LANGUAGE_NAME_ENTRY Names[] = {{EngEn, English}, {FraFr, French}, {nullptr, nullptr}};

class LanguageTest : public PlatformFixture {};

// Turns a missing name into "(none)", so found and refused lookups go through the same text
// comparison.
std::string Text(const CHAR16 *Name) {
  return Name == nullptr ? "(none)" : platform::Utf8(Name);
}

// A language has to pass two gates: it must be in the supported list, and the table must have a
// name for it. "de" in "en;de" passes the first and fails the second, which gives the same
// EFI_UNSUPPORTED as failing the first.
TEST_F(LanguageTest, LookupChecksTheSupportedListThenWalksTheCodes) {
  struct CASE {
    const CHAR8 *Language;
    const CHAR8 *Supported;
    BOOLEAN Iso;
    EFI_STATUS Expected;
    const CHAR16 *Name;
  } const Cases[] = {
      {"en", "en", FALSE, EFI_SUCCESS, English},
      {"en", ";;en;;fr", FALSE, EFI_SUCCESS, English},
      {"fr", "en;fr", FALSE, EFI_SUCCESS, French},
      // Lookup needs the whole language among the tags.
      {"en-US", "en", FALSE, EFI_UNSUPPORTED, nullptr},
      {"e", "en", FALSE, EFI_UNSUPPORTED, nullptr},
      {"de", "en;de", FALSE, EFI_UNSUPPORTED, nullptr},
      {"eng", EngFra, TRUE, EFI_SUCCESS, English},
      {"fra", EngFra, TRUE, EFI_SUCCESS, French},
      {"deu", EngFra, TRUE, EFI_UNSUPPORTED, nullptr},
      {"fr", EngFr, TRUE, EFI_UNSUPPORTED, nullptr},
      {"e", EngFr, TRUE, EFI_UNSUPPORTED, nullptr},
      {"", "en", FALSE, EFI_UNSUPPORTED, nullptr},
  };
  for (const CASE &Case : Cases) {
    // Starts as null for every case, so a refused lookup must leave it null and cannot pass on a
    // name found earlier.
    CHAR16 *Name = nullptr;
    EXPECT_STATUS(Case.Expected,
                  LanguageNameLookup(Case.Language, Case.Supported, Names, &Name, Case.Iso))
        << Case.Language << " in " << Case.Supported;
    EXPECT_EQ(Text(Name), Text(Case.Name)) << Case.Language << " in " << Case.Supported;
  }
}

// A missing language or result pointer is a caller error, while a missing supported list or table
// merely means that nothing is supported.
TEST_F(LanguageTest, LookupArguments) {
  CHAR16 *Name = nullptr;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, LanguageNameLookup(nullptr, "en", Names, &Name, FALSE));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, LanguageNameLookup("en", "en", Names, nullptr, FALSE));
  EXPECT_STATUS(EFI_UNSUPPORTED, LanguageNameLookup("en", nullptr, Names, &Name, FALSE));
  EXPECT_STATUS(EFI_UNSUPPORTED, LanguageNameLookup("en", "en", nullptr, &Name, FALSE));
  // The same variable went through the refused calls, so null here shows that none of them wrote a
  // result.
  EXPECT_EQ(Name, nullptr);
}

TEST_F(LanguageTest, AddBuildsATableThatOwnsItsCopies) {
  LANGUAGE_NAME_ENTRY *Table = nullptr;
  CHAR16 Name[] = u"Pilote";
  ASSERT_STATUS(EFI_SUCCESS, LanguageNameAdd("fr", "en;fr", &Table, Name, FALSE));
  // The second add has to make room for another entry, which is why the table is passed by
  // address.
  ASSERT_STATUS(EFI_SUCCESS, LanguageNameAdd("en", "en;fr", &Table, u"Driver", FALSE));
  Name[0] = u'X';  // the table keeps its own copy

  CHAR16 *Found = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, LanguageNameLookup("fr", "en;fr", Table, &Found, FALSE));
  EXPECT_EQ(Text(Found), "Pilote");
  ASSERT_STATUS(EFI_SUCCESS, LanguageNameLookup("en", "en;fr", Table, &Found, FALSE));
  EXPECT_EQ(Text(Found), "Driver");
  // Two adds fill entries 0 and 1, so the terminator has moved to entry 2.
  EXPECT_EQ(Table[2].Language, nullptr);
  EXPECT_TRUE(Fw.Memory().IsPool(Table[0].Language));
  EXPECT_STATUS(EFI_SUCCESS, LanguageNameTableFree(Table));
}

TEST_F(LanguageTest, AddAcceptsALanguageThatASupportedTagBegins) {
  LANGUAGE_NAME_ENTRY *Table = nullptr;
  // Lookup would refuse "en-US" against "en"; adding takes it.
  ASSERT_STATUS(EFI_SUCCESS, LanguageNameAdd("en-US", "en", &Table, u"Driver", FALSE));
  // The entry keeps the language as the caller gave it, not the shorter tag "en" that let it in.
  EXPECT_EQ(std::string(Table[0].Language), "en-US");
  EXPECT_STATUS(EFI_SUCCESS, LanguageNameTableFree(Table));
}

TEST_F(LanguageTest, AddRefusesBadArgumentsAndLeavesTheTableAsItWas) {
  LANGUAGE_NAME_ENTRY *Table = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, LanguageNameAdd("eng", EngFra, &Table, u"Driver", TRUE));
  // Both pointers are remembered, so a table or name that was replaced by an equal copy at another
  // address also counts as a change.
  LANGUAGE_NAME_ENTRY *Before = Table;
  CHAR16 *BeforeName = Table[0].Name;

  struct CASE {
    const char *What;
    const CHAR8 *Language;
    const CHAR8 *Supported;
    // A pointer to the table pointer, so that one case can leave it out altogether.
    LANGUAGE_NAME_ENTRY **Table;
    const CHAR16 *Name;
    EFI_STATUS Expected;
  } const Cases[] = {
      {"a second name for the language", "eng", EngFra, &Table, u"Other", EFI_ALREADY_STARTED},
      {"an empty name", "fra", EngFra, &Table, u"", EFI_INVALID_PARAMETER},
      {"no language", nullptr, EngFra, &Table, u"Other", EFI_INVALID_PARAMETER},
      {"no table pointer", "fra", EngFra, nullptr, u"Other", EFI_INVALID_PARAMETER},
      {"no name", "fra", EngFra, &Table, nullptr, EFI_INVALID_PARAMETER},
      {"no supported list", "fra", nullptr, &Table, u"Other", EFI_UNSUPPORTED},
      {"a language not supported", "deu", EngFra, &Table, u"Other", EFI_UNSUPPORTED},
  };
  // The cases share one table with a single entry; as each must be refused, none depends on the
  // ones before it.
  for (const CASE &Case : Cases) {
    EXPECT_STATUS(Case.Expected,
                  LanguageNameAdd(Case.Language, Case.Supported, Case.Table, Case.Name, TRUE))
        << Case.What;
    EXPECT_EQ(Table, Before) << Case.What;
    EXPECT_EQ(Table[0].Name, BeforeName) << Case.What;
    // Entry 1 must still be the terminator, or a later walk would run into a half-added entry.
    EXPECT_EQ(Table[1].Language, nullptr) << Case.What;
  }
  EXPECT_STATUS(EFI_SUCCESS, LanguageNameTableFree(Table));
  EXPECT_STATUS(EFI_SUCCESS, LanguageNameTableFree(nullptr));
}

TEST_F(LanguageTest, AddThatRunsOutOfMemoryKeepsTheOldTable) {
  LANGUAGE_NAME_ENTRY *Table = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, LanguageNameAdd("en", "en;fr", &Table, u"Driver", FALSE));
  LANGUAGE_NAME_ENTRY *Before = Table;
  std::string Live = NewAllocations();
  // Makes the first allocation of the add fail, then the second, and so on. The loop ends when an
  // add finishes before reaching the chosen number, so the test need not know how many allocations
  // an add makes.
  for (UINT64 Failing = 1;; Failing++) {
    Fw.Memory().FailAllocation(Failing);
    EFI_STATUS Status = LanguageNameAdd("fr", "en;fr", &Table, u"Pilote", FALSE);
    if (!Fw.Memory().FailureInjected()) {
      // The failure is still pending when the add succeeds, and has to be withdrawn before it hits
      // a later allocation.
      Fw.Memory().CancelFailure();
      ASSERT_STATUS(EFI_SUCCESS, Status);
      break;
    }
    EXPECT_STATUS(EFI_OUT_OF_RESOURCES, Status) << "allocation " << Failing;
    EXPECT_EQ(Table, Before) << "allocation " << Failing;
    // The listing taken after the first add must match exactly, so a copy made before the failing
    // allocation has to be given back.
    EXPECT_EQ(NewAllocations(), Live) << "allocation " << Failing;
  }
  CHAR16 *Found = nullptr;
  EXPECT_STATUS(EFI_SUCCESS, LanguageNameLookup("fr", "en;fr", Table, &Found, FALSE));
  EXPECT_STATUS(EFI_SUCCESS, LanguageNameTableFree(Table));
}

// ---------------------------------------------------------------------------
// BestLanguage
// ---------------------------------------------------------------------------
TEST_F(LanguageTest, BestLanguageServesTheFirstUsableCandidate) {
  // A candidate that does not match is cut back at its hyphens: "fr-CA" becomes "fr", which begins
  // "fr-FR". "-x" would be cut to nothing and must not then match everything. In ISO mode
  // "english" yields "eng", but the two letters at the end of "engfr" are no code to return.
  struct CASE {
    const CHAR8 *Supported;
    BOOLEAN Iso;
    const CHAR8 *First;
    const CHAR8 *Second;
    const char *Expected;  // null: none
  } const Cases[] = {
      {"en-US;fr-FR", FALSE, "en", nullptr, "en-US"},
      {"en-US;fr-FR", FALSE, "fr-CA", nullptr, "fr-FR"},
      {"en-US;fr-FR", FALSE, "de", "fr", "fr-FR"},
      {"en-US;fr-FR", FALSE, "", "en", "en-US"},
      {"en-US;fr-FR", FALSE, "en;fr", nullptr, "en-US"},
      {"en-US;fr-FR", FALSE, "de-DE", nullptr, nullptr},
      {";;en;fr", FALSE, "en-US", nullptr, "en"},
      {"zh-Hant;en", FALSE, "zh-Hant-TW", nullptr, "zh-Hant"},
      {"en;fr", FALSE, "-x", nullptr, nullptr},
      {"en;fr", FALSE, nullptr, "en", nullptr},  // a null candidate ends the list
      {EngFra, TRUE, "fra", nullptr, "fra"},
      {EngFra, TRUE, "fr", nullptr, "fra"},
      {EngFra, TRUE, "english", nullptr, "eng"},
      {EngFra, TRUE, "deu", "eng", "eng"},
      {EngFr, TRUE, "fr", nullptr, nullptr},
  };
  for (const CASE &Case : Cases) {
    // Candidates run up to the first null pointer, so a null Second ends the list before the
    // closing one. The cast gives that terminator the candidates' own type.
    CHAR8 *Best = BestLanguage(Case.Supported, Case.Iso, Case.First, Case.Second,
                               static_cast<const CHAR8 *>(nullptr));
    std::string What = std::string(Case.Supported) + " for " +
                       (Case.First ? Case.First : "(null)") + ", " +
                       (Case.Second ? Case.Second : "(null)");
    if (Case.Expected == nullptr) {
      EXPECT_EQ(Best, nullptr) << What;
    } else {
      // Has to stop the test on null, because the next line builds a string from the pointer.
      ASSERT_NE(Best, nullptr) << What;
      EXPECT_EQ(std::string(Best), Case.Expected) << What;
      EXPECT_TRUE(Fw.Memory().IsPool(Best));
    }
    if (Best != nullptr) {
      gBS->FreePool(Best);
    }
  }
}

TEST_F(LanguageTest, BestLanguageWithoutMemoryIsNone) {
  // "en" would find "en-US" here, so the null result comes from the failed allocation and not from
  // a missing match.
  Fw.Memory().FailAllocation(1);
  EXPECT_EQ(BestLanguage("en-US", FALSE, "en", static_cast<const CHAR8 *>(nullptr)), nullptr);
  EXPECT_TRUE(Fw.Memory().FailureInjected());
}

}  // namespace
