// String packages read into ids and texts, and written back: every block a package may
// carry is understood (single and multiple UCS-2 and SCSU strings, with and without a
// font, duplicates, skips, font definitions, and extended blocks of any kind, which are
// stepped over by their length).
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "uefi/hii_package.h"

namespace platform::hii {

struct STRING_ENTRY {
  std::u16string Text;
  bool HasFont = false;
  UINT8 FontId = 0;
};

struct FONT_ENTRY {
  UINT8 FontId = 0;
  UINT16 FontSize = 0;
  EFI_HII_FONT_STYLE FontStyle = 0;
  std::u16string FontName;
};

struct STRING_PACKAGE {
  // The header's language list: the primary language, then any secondary ones.
  std::vector<std::string> Languages;
  EFI_STRING_ID LanguageName = 0;
  std::array<CHAR16, 16> LanguageWindow{};
  std::map<EFI_STRING_ID, STRING_ENTRY> Strings;
  // The highest id the blocks gave a meaning or skipped over.
  UINT32 LastId = 0;
  std::vector<FONT_ENTRY> Fonts;

  const std::string &Primary() const { return Languages.front(); }
};

// Reads a whole string package (header included) of Size bytes; false with the reason
// when it is malformed: a block or a text running past the package, an unknown block
// type, a duplicate of an id not yet defined, no end block, a header that lies.
bool ParseStringPackage(const UINT8 *Data, size_t Size, STRING_PACKAGE &Out, std::string &Why);

// The package as UCS-2 blocks (fonts first, skips over the gaps, the end block).
std::vector<UINT8> SerializeStringPackage(const STRING_PACKAGE &Package);

// RFC 4646 tags compare without regard to case.
bool SameLanguage(std::string_view A, std::string_view B);

}  // namespace platform::hii
