// EFI_HII_STRING_PROTOCOL over the string packages held in the database: a string id
// is one meaning across the list's languages, each language a package of its own.
#include <cstring>

#include "platform/guarded.h"
#include "platform/hii/hii_state.h"

namespace platform::hii {

namespace {

// The protocol pointer a caller passes in is turned back into the state that owns it. The entry
// points below test the result for null before they use it.
HII_STATE *StateOf(const EFI_HII_STRING_PROTOCOL *This) {
  return HII_STATE::From(This);
}

// An ASCII language tag or list an image passed; none past a sane length.
std::optional<std::string_view> ImageAscii(const CHAR8 *Text) {
  if (Text == nullptr) {
    return std::nullopt;
  }
  // The scan stops after 4096 bytes, so a text of 4095 characters passes, while one with no
  // terminator in that range gives none.
  size_t Length = strnlen(Text, 4096);
  return Length == 4096 ? std::nullopt : std::optional(std::string_view(Text, Length));
}

// Where a language's package sits in the list, or none.
std::optional<size_t> PackageOf(std::vector<std::pair<size_t, STRING_PACKAGE>> &Packages,
                                std::string_view Language) {
  // The first package whose primary language matches wins; secondary languages are not looked at.
  // The result indexes Packages, not the package list: the list's index is the first half of the
  // pair found there.
  for (size_t I = 0; I < Packages.size(); ++I) {
    if (SameLanguage(Packages[I].second.Primary(), Language)) {
      return I;
    }
  }
  return std::nullopt;
}

// Writes a changed package back as a whole. An Index inside the list replaces that package; one at
// or past its end appends, which is how callers add a new language.
EFI_STATUS Store(HII_STATE &S, PACKAGE_LIST_ENTRY &Entry, size_t Index,
                 const STRING_PACKAGE &Package) {
  std::vector<UINT8> Bytes = SerializeStringPackage(Package);
  // The package header keeps its length in 24 bits. The test comes before the list is touched, so
  // a refused package leaves the entry as it was.
  if (Bytes.size() > EFI_HII_PACKAGE_LENGTH_MAX) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Index < Entry.Packages.size()) {
    Entry.Packages[Index] = std::move(Bytes);
  } else {
    Entry.Packages.push_back(std::move(Bytes));
  }
  S.Changed(Entry);
  return EFI_SUCCESS;
}

// Works on a copy of the language's package, or on a fresh one when the list lacks that language,
// and hands it to Store only once the ids are settled. A failure therefore leaves the list
// unchanged.
EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                            EFI_STRING_ID *StringId, const CHAR8 *Language,
                            const CHAR16 *LanguageName, const CHAR16 *String,
                            const EFI_FONT_INFO *StringFontInfo) {
  return Guarded("HiiString.NewString", [&]() -> EFI_STATUS {
    HII_STATE *S = StateOf(This);
    std::optional<std::string_view> Tag = ImageAscii(Language);
    std::optional<std::u16string_view> Text = ImageString(String);
    if (S == nullptr || StringId == nullptr || !Tag || Tag->empty() || !Text) {
      return EFI_INVALID_PARAMETER;
    }
    PACKAGE_LIST_ENTRY *Entry = S->Find(PackageList);
    if (Entry == nullptr) {
      return EFI_NOT_FOUND;
    }
    // The id is one past the highest in the whole list, not in this language. With English ending
    // at 5 and French at 3, a new French string gets 6, so it cannot take on the meaning of an
    // English one.
    UINT32 Next = S->NextStringId(*Entry);
    auto Packages = S->StringPackages(*Entry);
    std::optional<size_t> Found = PackageOf(Packages, *Tag);
    STRING_PACKAGE Package;
    size_t Index = Entry->Packages.size();
    if (Found) {
      Package = Packages[*Found].second;
      Index = Packages[*Found].first;
    } else {
      Package.Languages = {std::string(*Tag)};
      // A new language's printable name is a string of its own and takes an id first: with Next at
      // 6, the name becomes 6 and the text 7. Without a name, LanguageName stays 0.
      if (std::optional<std::u16string_view> Name = ImageString(LanguageName)) {
        Package.Strings[static_cast<EFI_STRING_ID>(Next)] = {std::u16string(*Name)};
        Package.LanguageName = static_cast<EFI_STRING_ID>(Next++);
      }
    }
    // Next is 32 bits wide so that running past the last 16-bit id shows here. If the name took
    // 0xFFFF, Next is 0x10000 and the call ends before anything is stored.
    if (Next > 0xFFFF) {
      return EFI_OUT_OF_RESOURCES;
    }
    Package.Strings[static_cast<EFI_STRING_ID>(Next)] = {std::u16string(*Text)};
    Package.LastId = std::max(Package.LastId, Next);
    EFI_STATUS Status = Store(*S, *Entry, Index, Package);
    // The caller's id is written only after the package is stored.
    if (!EFI_ERROR(Status)) {
      *StringId = static_cast<EFI_STRING_ID>(Next);
    }
    return Status;
  });
}

EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                            EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                            UINTN *StringSize, EFI_FONT_INFO **StringFontInfo) {
  // Taken outside the lambda, where the return address still lies in the calling image; inside, it
  // would point into the code that runs the lambda. It picks the image named in the pool
  // allocation below.
  const void *Caller = __builtin_return_address(0);
  return Guarded("HiiString.GetString", [&]() -> EFI_STATUS {
    HII_STATE *S = StateOf(This);
    std::optional<std::string_view> Tag = ImageAscii(Language);
    // A null String is accepted with a size of 0, which lets a caller ask for the size first.
    if (S == nullptr || !Tag || StringSize == nullptr || (*StringSize > 0 && String == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    PACKAGE_LIST_ENTRY *Entry = S->Find(PackageList);
    if (Entry == nullptr || StringId == 0) {
      return EFI_NOT_FOUND;
    }
    auto Packages = S->StringPackages(*Entry);
    std::optional<size_t> Found = PackageOf(Packages, *Tag);
    const STRING_ENTRY *Wanted = nullptr;
    if (Found) {
      auto &Strings = Packages[*Found].second.Strings;
      auto It = Strings.find(StringId);
      Wanted = It == Strings.end() ? nullptr : &It->second;
    }
    if (Wanted == nullptr) {
      // Tells a missing translation from an unknown id. If id 7 exists only in English, asking for
      // it in French gives EFI_INVALID_LANGUAGE, whether or not the list has a French package.
      bool Elsewhere = std::any_of(Packages.begin(), Packages.end(),
                                   [&](auto &P) { return P.second.Strings.count(StringId) != 0; });
      return Elsewhere ? EFI_INVALID_LANGUAGE : EFI_NOT_FOUND;
    }
    // Bytes, terminator included: "Yes" needs (3 + 1) * 2 = 8. The size is reported before the
    // room is tested, so a caller with too small a buffer learns what to allocate.
    UINTN Needed = (Wanted->Text.size() + 1) * sizeof(CHAR16);
    UINTN Room = *StringSize;
    *StringSize = Needed;
    if (Room < Needed) {
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(String, Wanted->Text.c_str(), Needed);
    if (StringFontInfo != nullptr) {
      *StringFontInfo = nullptr;
      const std::vector<FONT_ENTRY> &Fonts = Packages[*Found].second.Fonts;
      // Font ids belong to one package, so the search stays in the package the text came from. A
      // string without a font matches nothing and leaves the caller's pointer null.
      auto Font = std::find_if(Fonts.begin(), Fonts.end(), [&](auto &F) {
        return Wanted->HasFont && F.FontId == Wanted->FontId;
      });
      if (Font != Fonts.end()) {
        void *Info = nullptr;
        // Counted from the offset of FontName, because the structure already declares the first
        // character of the name. With that offset at 6, "Arial" takes 6 + (5 + 1) * 2 = 18 bytes.
        UINTN Size = offsetof(EFI_FONT_INFO, FontName) + (Font->FontName.size() + 1) * 2;
        if (EFI_ERROR(S->Fw.Memory().AllocatePool(EfiBootServicesData, Size, &Info,
                                                  S->Fw.ImageContaining(Caller)))) {
          return EFI_OUT_OF_RESOURCES;
        }
        auto *F = static_cast<EFI_FONT_INFO *>(Info);
        F->FontStyle = Font->FontStyle;
        F->FontSize = Font->FontSize;
        std::memcpy(F->FontName, Font->FontName.c_str(), (Font->FontName.size() + 1) * 2);
        *StringFontInfo = F;
      }
    }
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                            EFI_STRING_ID StringId, const CHAR8 *Language, const CHAR16 *String,
                            const EFI_FONT_INFO *StringFontInfo) {
  return Guarded("HiiString.SetString", [&]() -> EFI_STATUS {
    HII_STATE *S = StateOf(This);
    std::optional<std::string_view> Tag = ImageAscii(Language);
    std::optional<std::u16string_view> Text = ImageString(String);
    if (S == nullptr || !Tag || !Text) {
      return EFI_INVALID_PARAMETER;
    }
    PACKAGE_LIST_ENTRY *Entry = S->Find(PackageList);
    if (Entry == nullptr) {
      return EFI_NOT_FOUND;
    }
    // An id that NewString gave out in another language is reserved in this one too.
    UINT32 Next = S->NextStringId(*Entry);
    auto Packages = S->StringPackages(*Entry);
    std::optional<size_t> Found = PackageOf(Packages, *Tag);
    // Next is an exclusive bound: ids up to Next - 1 can be set, and new ones come from NewString.
    // A language without a package is not created here.
    if (!Found || StringId == 0 || StringId >= Next) {
      return EFI_NOT_FOUND;
    }
    STRING_PACKAGE Package = Packages[*Found].second;
    // Only the text is replaced, so an existing string keeps its font. For an id reserved by
    // another language, the lookup creates an entry without a font.
    STRING_ENTRY &Target = Package.Strings[StringId];
    Target.Text = std::u16string(*Text);
    // Filling in a reserved id may lengthen the package: with LastId at 3, setting id 6 raises it
    // to 6.
    Package.LastId = std::max<UINT32>(Package.LastId, StringId);
    return Store(*S, *Entry, Packages[*Found].first, Package);
  });
}

EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                               CHAR8 *Languages, UINTN *LanguagesSize) {
  return Guarded("HiiString.GetLanguages", [&]() -> EFI_STATUS {
    HII_STATE *S = StateOf(This);
    if (S == nullptr || LanguagesSize == nullptr || (*LanguagesSize > 0 && Languages == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    PACKAGE_LIST_ENTRY *Entry = S->Find(PackageList);
    if (Entry == nullptr) {
      return EFI_NOT_FOUND;
    }
    std::string List;
    for (auto &[Index, Package] : S->StringPackages(*Entry)) {
      // One primary language per package, in list order, such as "en-US;fr-FR", which needs 11 + 1
      // = 12 bytes. A list without string packages gives an empty text of size 1.
      List += (List.empty() ? "" : ";") + Package.Primary();
    }
    UINTN Room = *LanguagesSize;
    *LanguagesSize = List.size() + 1;
    if (Room < List.size() + 1) {
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Languages, List.c_str(), List.size() + 1);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *This,
                                        EFI_HII_HANDLE PackageList, const CHAR8 *PrimaryLanguage,
                                        CHAR8 *SecondaryLanguages, UINTN *SecondaryLanguagesSize) {
  return Guarded("HiiString.GetSecondaryLanguages", [&]() -> EFI_STATUS {
    HII_STATE *S = StateOf(This);
    std::optional<std::string_view> Tag = ImageAscii(PrimaryLanguage);
    if (S == nullptr || !Tag || SecondaryLanguagesSize == nullptr ||
        (*SecondaryLanguagesSize > 0 && SecondaryLanguages == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    PACKAGE_LIST_ENTRY *Entry = S->Find(PackageList);
    if (Entry == nullptr) {
      return EFI_NOT_FOUND;
    }
    auto Packages = S->StringPackages(*Entry);
    std::optional<size_t> Found = PackageOf(Packages, *Tag);
    if (!Found) {
      return EFI_INVALID_LANGUAGE;
    }
    std::string List;
    const auto &All = Packages[*Found].second.Languages;
    // Entry 0 is the primary language, so the list starts at 1. A package with no secondary
    // languages yields an empty text, which still needs one byte for its terminator.
    for (size_t I = 1; I < All.size(); ++I) {
      List += (List.empty() ? "" : ";") + All[I];
    }
    UINTN Room = *SecondaryLanguagesSize;
    *SecondaryLanguagesSize = List.size() + 1;
    if (Room < List.size() + 1) {
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(SecondaryLanguages, List.c_str(), List.size() + 1);
    return EFI_SUCCESS;
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// The state's string side
// ---------------------------------------------------------------------------
std::vector<std::pair<size_t, STRING_PACKAGE>> HII_STATE::StringPackages(
    const PACKAGE_LIST_ENTRY &Entry) {
  // Parses the packages anew on each call and returns copies, so a change counts only once Store
  // has written it back. Each copy carries its index in the entry: a forms package followed by two
  // string packages gives 1 and 2.
  std::vector<std::pair<size_t, STRING_PACKAGE>> All;
  for (size_t I = 0; I < Entry.Packages.size(); ++I) {
    const std::vector<UINT8> &Bytes = Entry.Packages[I];
    // The header is a 24-bit length followed by an 8-bit type, which makes the type the fourth
    // byte.
    if (Bytes[3] != EFI_HII_PACKAGE_STRINGS) {
      continue;
    }
    STRING_PACKAGE Package;
    std::string Why;
    if (ParseStringPackage(Bytes.data(), Bytes.size(), Package, Why)) {
      All.emplace_back(I, std::move(Package));
    }
  }
  return All;
}

// Uses LastId rather than the highest stored string, so ids that were skipped over are not handed
// out again. An entry without strings starts at 1, as 0 means no string; the wide result can reach
// 0x10000, which callers must refuse.
UINT32 HII_STATE::NextStringId(const PACKAGE_LIST_ENTRY &Entry) {
  UINT32 Last = 0;
  for (auto &[Index, Package] : StringPackages(Entry)) {
    Last = std::max(Last, Package.LastId);
  }
  return Last + 1;
}

// A given language is the only one tried. An empty one means the PlatformLang variable, then the
// configured language, then whichever package has the id.
std::optional<std::u16string> HII_STATE::Text(EFI_HII_HANDLE Handle, EFI_STRING_ID Id,
                                              std::string_view Language) {
  PACKAGE_LIST_ENTRY *Entry = Find(Handle);
  if (Entry == nullptr || Id == 0) {
    return std::nullopt;
  }
  std::vector<std::string> Wanted;
  if (!Language.empty()) {
    Wanted.emplace_back(Language);
  } else {
    if (std::optional<Variable> Platform =
            Fw.Variables().Get(u"PlatformLang", EFI_GLOBAL_VARIABLE)) {
      // The variable's data need not end in a terminator, so the scan is bounded by its size.
      Wanted.emplace_back(
          reinterpret_cast<const char *>(Platform->Data.data()),
          strnlen(reinterpret_cast<const char *>(Platform->Data.data()), Platform->Data.size()));
    }
    Wanted.push_back(Options.Language);
  }
  auto Packages = StringPackages(*Entry);
  for (const std::string &Tag : Wanted) {
    // A package that matches the language but lacks the id does not end the search; the next tag
    // is tried.
    if (std::optional<size_t> Found = PackageOf(Packages, Tag)) {
      auto It = Packages[*Found].second.Strings.find(Id);
      if (It != Packages[*Found].second.Strings.end()) {
        return It->second.Text;
      }
    }
  }
  if (!Language.empty()) {
    return std::nullopt;
  }
  for (auto &[Index, Package] : Packages) {
    auto It = Package.Strings.find(Id);
    if (It != Package.Strings.end()) {
      return It->second.Text;
    }
  }
  return std::nullopt;
}

// Puts one text under the same id in every language of the list. Id 0 asks for a new id; a result
// of 0 means failure.
EFI_STRING_ID HII_STATE::PutString(EFI_HII_HANDLE Handle, EFI_STRING_ID Id,
                                   std::u16string_view Text) {
  PACKAGE_LIST_ENTRY *Entry = Find(Handle);
  if (Entry == nullptr) {
    return 0;
  }
  UINT32 Target = Id != 0 ? Id : NextStringId(*Entry);
  auto Packages = StringPackages(*Entry);
  if (Target > 0xFFFF) {
    return 0;
  }
  // With no string package yet, one is made in the configured language. Its index equals the
  // package count, so Store appends it.
  if (Packages.empty()) {
    STRING_PACKAGE Package;
    Package.Languages = {Options.Language};
    Packages.emplace_back(Entry->Packages.size(), Package);
  }
  for (auto &[Index, Package] : Packages) {
    // The whole entry is replaced, so a font the string had is dropped, unlike in SetString.
    Package.Strings[static_cast<EFI_STRING_ID>(Target)] = {std::u16string(Text)};
    Package.LastId = std::max(Package.LastId, Target);
    if (EFI_ERROR(Store(*this, *Entry, Index, Package))) {
      return 0;
    }
  }
  return static_cast<EFI_STRING_ID>(Target);
}

// The functions are assigned by position, so their order must match the protocol's members.
void FillString(EFI_HII_STRING_PROTOCOL &P) {
  P = {NewString, GetString, SetString, GetLanguages, GetSecondaryLanguages};
}

}  // namespace platform::hii
