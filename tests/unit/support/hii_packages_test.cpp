// Package lists registered from package arrays, and strings set and read in
// the languages of a package list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/names.h"
#include "support/hii.h"
#include "support/hii_declare.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"
#include "tests/unit/support/fake_hii.h"
#include "tests/unit/support/platform_fixture.h"
#include "tests/unit/support/pool_text.h"

// Drives the package and string helpers against FakeHii, whose lists and strings are plain
// containers that a test can fill before a call and compare afterwards. Failures come from two
// sides: fields of the fake, such as NewListStatus and FailLanguage, and Fw.Memory(), which makes
// a chosen allocation fail. Both outlast a single call, so a test resets them before its next
// step. Tables of cases name the row in each failure message.
const IMAGE_FRAME gImageFrame = {};

namespace {

constexpr EFI_GUID kListGuid = {
    0x8AFA7610, 0x62B1, 0x46AA, {0xB5, 0x34, 0xC3, 0xDE, 0xFF, 0x39, 0x77, 0x8C}};

// The language's own name takes id 1, so "Hello" is string 2.
constexpr auto kStrings = Hii::StringPackage("en-US", u"English", u"Hello");
// clang-format off
constexpr auto kForms = Hii::FormSetPackage(
    Hii::FormSet(kListGuid, 2, 2, EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
      Hii::Form(1, 2),
      Hii::End(),
    Hii::End());
// clang-format on
// A package array without packages.
const UINT8 kNoPackages[] = {0x04, 0x00, 0x00, 0x00};
// The length field counts its own four bytes, so 4 means nothing follows it, while 3 cannot even
// cover the field.
const UINT8 kBadArray[] = {0x03, 0x00, 0x00, 0x00};

// Gives the packages without the four-byte length that starts a declared array, because a package
// list holds the packages alone.
template <class T>
Bytes PackagesOf(const T &Array) {
  return Bytes(Array.Bytes + 4, Array.Bytes + sizeof(Array.Bytes));
}

class HiiPackagesTest : public PlatformFixture {
 protected:
  FakeHii Hii;
  // An arbitrary value that serves as the key into Hii.Strings.
  const EFI_HII_HANDLE Handle = reinterpret_cast<EFI_HII_HANDLE>(0x77);
  // Replaces the language list and leaves the texts alone. The entry for Handle is created if
  // absent, so a test that clears Hii.Strings has to call this again.
  void Languages(std::vector<std::string> List) { Hii.Strings[Handle].Languages = List; }
};

// ---------------------------------------------------------------------------
// Package lists
// ---------------------------------------------------------------------------
TEST_F(HiiPackagesTest, AddJoinsTheArraysIntoOneListWithItsEndPackage) {
  EFI_HANDLE Device = reinterpret_cast<EFI_HANDLE>(0x55);
  // The array without packages stands between the two others to show that it adds no bytes and
  // does not end the list early. The null pointer ends the arguments.
  EFI_HII_HANDLE Added =
      HiiPackagesAdd(&kListGuid, Device, kForms.Bytes, kNoPackages, kStrings.Bytes, nullptr);
  ASSERT_NE(Added, nullptr);
  Bytes Expected(reinterpret_cast<const uint8_t *>(&kListGuid),
                 reinterpret_cast<const uint8_t *>(&kListGuid) + 16);
  // The list header takes 20 bytes, 16 for the GUID and 4 for the length. Each array gives up its
  // own four-byte length field, and the last 4 are the end package.
  UINT32 Length = 20 + (sizeof(kForms.Bytes) - 4) + (sizeof(kStrings.Bytes) - 4) + 4;
  // Only the two low bytes of the length are written out, which is enough while the list stays
  // below 65536 bytes.
  Expected.insert(Expected.end(), {UINT8(Length), UINT8(Length >> 8), 0, 0});
  Bytes Forms = PackagesOf(kForms);
  Bytes Strings = PackagesOf(kStrings);
  Expected.insert(Expected.end(), Forms.begin(), Forms.end());
  Expected.insert(Expected.end(), Strings.begin(), Strings.end());
  // The end package is a bare header: a 24-bit length of 4 followed by the type 0xDF.
  Expected.insert(Expected.end(), {0x04, 0x00, 0x00, 0xDF});
  EXPECT_EQ(Hii.Lists[Added].Data, Expected);
  EXPECT_EQ(Hii.Lists[Added].DriverHandle, Device);

  HiiPackagesRemove(Added);
  EXPECT_EQ(Hii.Lists.count(Added), 0u);
}

// Each refusal must return null and also leave the database without a list, so a half-made
// registration would show.
TEST_F(HiiPackagesTest, AddRefusesWhatGivesNoListAndLosesNothing) {
  struct CASE {
    const char *Name;
    const UINT8 *First;
    const UINT8 *Second;
    EFI_STATUS Database;
  } const Cases[] = {
      {"no packages", kNoPackages, nullptr, EFI_SUCCESS},
      {"no arrays", nullptr, nullptr, EFI_SUCCESS},
      {"array shorter than its length field", kStrings.Bytes, kBadArray, EFI_SUCCESS},
      {"database refuses", kStrings.Bytes, nullptr, EFI_OUT_OF_RESOURCES},
  };
  for (const CASE &Case : Cases) {
    Hii.NewListStatus = Case.Database;
    // In the "no arrays" row the first null already ends the arguments, and the two after it are
    // surplus.
    EXPECT_EQ(HiiPackagesAdd(&kListGuid, nullptr, Case.First, Case.Second, nullptr), nullptr)
        << Case.Name;
    EXPECT_TRUE(Hii.Lists.empty()) << Case.Name;
  }
  // The last row left the database refusing. Without this reset the null below could come from the
  // database and not from the failed allocation.
  Hii.NewListStatus = EFI_SUCCESS;
  Fw.Memory().FailAllocation(1);
  EXPECT_EQ(HiiPackagesAdd(&kListGuid, nullptr, kStrings.Bytes, nullptr), nullptr);
  // Shows that the helper did reach the allocation meant to fail, so the null result has the
  // intended cause.
  EXPECT_TRUE(Fw.Memory().FailureInjected());
  EXPECT_TRUE(Hii.Lists.empty());
}

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------
TEST_F(HiiPackagesTest, StringSetWritesEveryLanguageAndStopsAtTheFirstFailure) {
  struct CASE {
    const char *Name;
    EFI_STRING_ID Id;
    const CHAR8 *Languages;
    std::string Failing;
    EFI_STRING_ID Expected;
    std::vector<std::string> Written;  // languages that hold the text afterwards
  } const Cases[] = {
      {"new string in every language", 0, nullptr, "", 4, {"en-US", "fr-FR"}},
      {"existing string", 2, nullptr, "", 2, {"en-US", "fr-FR"}},
      {"given languages only", 0, "fr-FR", "", 4, {"fr-FR"}},
      {"empty entries skipped", 2, ";en-US;;", "", 2, {"en-US"}},
      {"second language fails", 0, nullptr, "fr-FR", 0, {"en-US"}},
      {"first language fails", 2, nullptr, "en-US", 0, {}},
      {"no language", 2, "", "", 0, {}},
      {"only separators", 2, ";;", "", 0, {}},
  };
  for (const CASE &Case : Cases) {
    Hii.Strings.clear();
    Languages({"en-US", "fr-FR"});
    for (const char *Language : {"en-US", "fr-FR"}) {
      // Ids 1 to 3 are taken in both languages, which is why the table expects a new string to get
      // id 4.
      for (EFI_STRING_ID Id = 1; Id <= 3; Id++) {
        Hii.Strings[Handle].Text[Language][Id] = u"old";
      }
    }
    Hii.FailLanguage = Case.Failing;
    EXPECT_EQ(HiiStringSet(Handle, Case.Id, u"Port 1", Case.Languages), Case.Expected) << Case.Name;
    // A new string that failed halfway returns 0, so its partial text has to be looked for under
    // 4, the id it would have had.
    EFI_STRING_ID Id = Case.Id != 0 ? Case.Id : 4;
    for (const char *Language : {"en-US", "fr-FR"}) {
      auto &Texts = Hii.Strings[Handle].Text[Language];
      // The count comes first because indexing a missing id would create it.
      bool Written = Texts.count(Id) != 0 && Texts[Id] == u"Port 1";
      bool Wanted =
          std::find(Case.Written.begin(), Case.Written.end(), Language) != Case.Written.end();
      EXPECT_EQ(Written, Wanted) << Case.Name << " in " << Language;
    }
  }
}

TEST_F(HiiPackagesTest, SupportedLanguagesStayTerminated) {
  Languages({"en-US", "fr-FR"});
  EXPECT_EQ(Take(HiiSupportedLanguages(Handle)), "en-US;fr-FR");
  // The text must come out the same when the service's answer lacks its terminator, so the helper
  // cannot rely on the service for it.
  Hii.Unterminated = true;
  EXPECT_EQ(Take(HiiSupportedLanguages(Handle)), "en-US;fr-FR");
  Hii.Unterminated = false;
  Hii.LanguagesProbe = EFI_SUCCESS;
  EXPECT_EQ(Take(HiiSupportedLanguages(Handle)), "(null)");
  // Drops the override, so that the next null result is due to the unknown handle alone.
  Hii.LanguagesProbe.reset();
  EXPECT_EQ(Take(HiiSupportedLanguages(reinterpret_cast<EFI_HII_HANDLE>(0x99))), "(null)");
  Fw.Memory().FailAllocation(1);
  EXPECT_EQ(Take(HiiSupportedLanguages(Handle)), "(null)");
}

TEST_F(HiiPackagesTest, StringGetPicksTheRequestedThenThePlatformThenTheFirstLanguage) {
  Languages({"en-US", "fr-FR"});
  Hii.Strings[Handle].Text["en-US"][5] = u"Hello";
  Hii.Strings[Handle].Text["fr-FR"][5] = u"Bonjour";
  struct CASE {
    const char *Name;
    const CHAR8 *Requested;
    // The explicit lengths matter: "fr-FR" with length 6 includes the terminator, with length 5 it
    // does not. No value means that the variable does not exist.
    std::optional<std::string> Platform;  // PlatformLang's bytes
    EFI_STRING_ID Id;
    bool Unterminated;
    std::string Expected;
  } const Cases[] = {
      {"requested", "fr-FR", std::string("en-US", 6), 5, false, "Bonjour"},
      {"requested by its prefix", "fr", std::nullopt, 5, false, "Bonjour"},
      {"platform language", nullptr, std::string("fr-FR", 6), 5, false, "Bonjour"},
      {"platform language without terminator", nullptr, std::string("fr-FR", 5), 5, false,
       "Bonjour"},
      {"unsupported request, then platform", "de-DE", std::string("fr-FR", 6), 5, false, "Bonjour"},
      {"first supported", "de-DE", std::nullopt, 5, false, "Hello"},
      {"string without terminator", nullptr, std::nullopt, 5, true, "Hello"},
      {"no such string", nullptr, std::nullopt, 6, false, "(null)"},
  };
  for (const CASE &Case : Cases) {
    // Removed in each round, or a row without a platform language would still see the one set by
    // an earlier row.
    Fw.Variables().Remove(u"PlatformLang", EFI_GLOBAL_VARIABLE);
    if (Case.Platform) {
      Fw.Variables().Set(u"PlatformLang", EFI_GLOBAL_VARIABLE, 6, Case.Platform->data(),
                         Case.Platform->size());
    }
    Hii.Unterminated = Case.Unterminated;
    EXPECT_EQ(Take(HiiStringGet(Handle, Case.Id, Case.Requested)), Case.Expected) << Case.Name;
  }
}

// Fails the first allocation, then the second, and so on, until a round ends without reaching the
// chosen one. One countdown spans both calls, so it passes through the allocations of the get and
// then those of the set.
TEST_F(HiiPackagesTest, StringGetAndSetLoseNothingWhenAllocationsFail) {
  Languages({"en-US", "fr-FR"});
  Hii.Strings[Handle].Text["en-US"][5] = u"Hello";
  Fw.Variables().Set(u"PlatformLang", EFI_GLOBAL_VARIABLE, 6, "en-US", 5);
  for (UINT64 N = 1;; N++) {
    // The set at the end of the previous round may have replaced these texts with "Hi".
    Hii.Strings[Handle].Text["en-US"][5] = u"Hello";
    Hii.Strings[Handle].Text["fr-FR"][5] = u"Bonjour";
    Fw.Memory().FailAllocation(N);
    std::string Got = Take(HiiStringGet(Handle, 5, "fr"));
    EFI_STRING_ID Set = HiiStringSet(Handle, 5, u"Hi", nullptr);
    bool Injected = Fw.Memory().FailureInjected();
    Fw.Memory().CancelFailure();
    EXPECT_EQ(NewAllocations(), "") << "failing allocation " << N;
    // No failure was reached, so both calls ran undisturbed and must give their full results. This
    // is also the only way out of the loop.
    if (!Injected) {
      EXPECT_EQ(Got, "Bonjour");
      EXPECT_EQ(Set, 5);
      break;
    }
    // The failure may have hit the get or only the set after it, so both results are allowed.
    // "Hello" is not: running out of memory must not turn into an answer in another language.
    EXPECT_TRUE(Got == "(null)" || Got == "Bonjour") << "failing allocation " << N;
  }
}

}  // namespace
