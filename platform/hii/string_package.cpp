// Reading and writing string packages block by block.
#include "platform/hii/string_package.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace platform::hii {

namespace {

// Copies the bytes because fields in a package may lie at any alignment. It checks no bounds, so
// the caller must have made sure that sizeof(T) bytes are there.
template <class T>
T Load(const UINT8 *P) {
  T Value;
  std::memcpy(&Value, P, sizeof(T));
  return Value;
}

// The template argument fixes how many bytes are appended, which is why callers spell it out:
// Store<CHAR16>(Out, 0) writes two.
template <class T>
void Store(std::vector<UINT8> &Out, T Value) {
  const UINT8 *P = reinterpret_cast<const UINT8 *>(&Value);
  Out.insert(Out.end(), P, P + sizeof(T));
}

// Reads the blocks of one package; Cursor walks, End is the package end.
class BLOCK_READER {
 public:
  BLOCK_READER(const UINT8 *Begin, const UINT8 *End, STRING_PACKAGE &Out, std::string &Why)
      : P_(Begin), End_(End), Out_(Out), Why_(Why) {}

  // At the top of each pass P_ stands on a block's type byte, and each case must leave it just
  // behind its block. Only an end block gives success; on failure Out_ keeps what was read so far.
  bool Run() {
    for (;;) {
      if (!Need(1)) {
        return Fail("no end block");
      }
      UINT8 Type = *P_;
      bool Ok = true;
      switch (Type) {
        case EFI_HII_SIBT_END:
          return true;
        case EFI_HII_SIBT_STRING_UCS2:
          // Needs no check of its own, since the type byte being skipped was covered by the one at
          // the top of the loop.
          Ok = Skip(1) && Ucs2(false);
          break;
        case EFI_HII_SIBT_STRING_UCS2_FONT:
          // The font id has to be read before Skip moves P_ past it; Ucs2 then picks it up from
          // FontId_.
          Ok = Need(2) && Font(P_[1]) && Skip(2) && Ucs2(true);
          break;
        case EFI_HII_SIBT_STRINGS_UCS2:
          Ok = Several(false, &BLOCK_READER::Ucs2);
          break;
        case EFI_HII_SIBT_STRINGS_UCS2_FONT:
          Ok = Several(true, &BLOCK_READER::Ucs2);
          break;
        case EFI_HII_SIBT_STRING_SCSU:
          Ok = Skip(1) && Scsu(false);
          break;
        case EFI_HII_SIBT_STRING_SCSU_FONT:
          Ok = Need(2) && Font(P_[1]) && Skip(2) && Scsu(true);
          break;
        case EFI_HII_SIBT_STRINGS_SCSU:
          Ok = Several(false, &BLOCK_READER::Scsu);
          break;
        case EFI_HII_SIBT_STRINGS_SCSU_FONT:
          Ok = Several(true, &BLOCK_READER::Scsu);
          break;
        case EFI_HII_SIBT_DUPLICATE: {
          Ok = Need(3);
          if (Ok) {
            auto Found = Out_.Strings.find(Load<EFI_STRING_ID>(P_ + 1));
            if (Found == Out_.Strings.end()) {
              return Fail("a duplicate of a string not defined before it");
            }
            // The entry is copied, font included, and defined under the next free id, so the
            // original stays as it is. Only strings earlier in the package can be found.
            STRING_ENTRY Copy = Found->second;
            Ok = Skip(3) && Define(std::move(Copy));
          }
          break;
        }
        case EFI_HII_SIBT_SKIP1:
          // Skipped ids get no entry. With LastId at 5, a skip of 3 moves it to 8 and the next
          // string becomes 9.
          Ok = Need(2) && Advance(P_[1]) && Skip(2);
          break;
        case EFI_HII_SIBT_SKIP2:
          Ok = Need(3) && Advance(Load<UINT16>(P_ + 1)) && Skip(3);
          break;
        case EFI_HII_SIBT_EXT1:
          // The three extended forms differ in the width of their length field, one, two or four
          // bytes, which gives heads of 3, 4 and 6 bytes.
          Ok = Need(3) && Extended(P_[1], P_[2], 3);
          break;
        case EFI_HII_SIBT_EXT2:
          Ok = Need(4) && Extended(P_[1], Load<UINT16>(P_ + 2), 4);
          break;
        case EFI_HII_SIBT_EXT4:
          Ok = Need(6) && Extended(P_[1], Load<UINT32>(P_ + 2), 6);
          break;
        default:
          return Fail("unknown string block type " + std::to_string(Type));
      }
      if (!Ok) {
        return false;
      }
    }
  }

 private:
  // Keeps the first text, so a caller that fails in turn doesn't replace the reason found deeper
  // down. This relies on Why being empty when parsing starts.
  bool Fail(std::string Text) {
    if (Why_.empty()) {
      Why_ = std::move(Text);
    }
    return false;
  }
  bool Need(size_t N) {
    return static_cast<size_t>(End_ - P_) >= N || Fail("a block runs past the package");
  }
  // Makes no check itself; Need must have covered these bytes before.
  bool Skip(size_t N) {
    P_ += N;
    return true;
  }
  // LastId is the id given out or skipped last. 0xFFFF is still accepted, one more fails, so the
  // cast to EFI_STRING_ID in Define loses nothing.
  bool Advance(UINT32 Count) {
    Out_.LastId += Count;
    return Out_.LastId <= 0xFFFF || Fail("string ids past 0xFFFF");
  }
  // A block of Count strings: type, font id when WithFont, the 16-bit count, the texts.
  bool Several(bool WithFont, bool (BLOCK_READER::*Text)(bool)) {
    size_t Head = WithFont ? 4 : 3;
    if (!Need(Head) || (WithFont && !Font(P_[1]))) {
      return false;
    }
    // The count is the last field of the head, at offset 1 without a font id and 2 with one. Each
    // text read then defines one id, and a count of zero defines none.
    UINT16 Count = Load<UINT16>(P_ + Head - 2);
    P_ += Head;
    for (UINT16 I = 0; I < Count; ++I) {
      if (!(this->*Text)(WithFont)) {
        return false;
      }
    }
    return true;
  }
  bool Font(UINT8 Id) {
    FontId_ = Id;
    return true;
  }
  bool Define(STRING_ENTRY Entry) {
    if (!Advance(1)) {
      return false;
    }
    Out_.Strings[static_cast<EFI_STRING_ID>(Out_.LastId)] = std::move(Entry);
    return true;
  }
  bool Ucs2(bool WithFont) {
    STRING_ENTRY Entry{u"", WithFont, WithFont ? FontId_ : UINT8{0}};
    for (;;) {
      // Checked for each unit, because a string has no length field and only its zero unit ends
      // it.
      if (static_cast<size_t>(End_ - P_) < 2) {
        return Fail("a UCS-2 string without its terminator");
      }
      CHAR16 Unit = Load<CHAR16>(P_);
      P_ += 2;
      if (Unit == 0) {
        return Define(std::move(Entry));
      }
      Entry.Text += Unit;
    }
  }
  // SCSU in its initial state reads single bytes as Latin-1; the tag bytes that switch
  // windows or modes are not followed, their characters read as U+FFFD.
  bool Scsu(bool WithFont) {
    STRING_ENTRY Entry{u"", WithFont, WithFont ? FontId_ : UINT8{0}};
    for (;;) {
      if (P_ == End_) {
        return Fail("an SCSU string without its terminator");
      }
      UINT8 Byte = *P_++;
      if (Byte == 0) {
        return Define(std::move(Entry));
      }
      // Tab, line feed and carriage return pass through as text: 0x41 gives "A", 0xE9 gives
      // U+00E9, while 0x12 gives U+FFFD.
      bool Tag = Byte < 0x20 && Byte != 0x09 && Byte != 0x0A && Byte != 0x0D;
      Entry.Text += Tag ? u'\uFFFD' : static_cast<CHAR16>(Byte);
    }
  }
  bool Extended(UINT8 Type2, UINT32 Length, size_t Head) {
    // Length counts the whole block, head included. A smaller one is refused, as a length of zero
    // would leave P_ in place and Run would read the same block forever.
    if (Length < Head || !Need(Length)) {
      return Fail("an extended block with a bad length");
    }
    // The fixed part of a font block is 11 bytes: the head of 4, the id, a 2-byte size and a
    // 4-byte style. Other extended blocks are stepped over by their length.
    if (Type2 == EFI_HII_SIBT_FONT && Head == 4 && Length >= 11) {
      FONT_ENTRY Font;
      Font.FontId = P_[4];
      Font.FontSize = Load<UINT16>(P_ + 5);
      Font.FontStyle = Load<UINT32>(P_ + 7);
      // Ends at a zero unit or at the end of the block. A Length of 17 has units at 11, 13 and 15,
      // room for two letters and the terminator.
      for (size_t At = 11; At + 2 <= Length; At += 2) {
        CHAR16 Unit = Load<CHAR16>(P_ + At);
        if (Unit == 0) {
          break;
        }
        Font.FontName += Unit;
      }
      Out_.Fonts.push_back(std::move(Font));
    }
    P_ += Length;
    return true;
  }

  const UINT8 *P_;
  const UINT8 *End_;
  STRING_PACKAGE &Out_;
  std::string &Why_;
  UINT8 FontId_ = 0;
};

}  // namespace

bool SameLanguage(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) {
    return false;
  }
  for (size_t I = 0; I < A.size(); ++I) {
    // Folds ASCII letters only and doesn't depend on the locale, so "en-US" equals "EN-us" on any
    // system.
    auto Lower = [](char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C + 32) : C; };
    if (Lower(A[I]) != Lower(B[I])) {
      return false;
    }
  }
  return true;
}

// Out is emptied first, so nothing from an earlier package remains, and a failed call may leave it
// partly filled. Data must have Size readable bytes.
bool ParseStringPackage(const UINT8 *Data, size_t Size, STRING_PACKAGE &Out, std::string &Why) {
  Out = {};
  constexpr size_t FIXED = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);
  if (Size < FIXED + 1) {
    Why = "a string package shorter than its header";
    return false;
  }
  UINT32 HdrSize = Load<UINT32>(Data + offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize));
  UINT32 InfoOffset = Load<UINT32>(Data + offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset));
  // Puts the language list inside the header and the blocks behind it, all within Size; the
  // pointer arithmetic further down relies on this.
  if (HdrSize < FIXED + 1 || HdrSize > Size || InfoOffset < HdrSize || InfoOffset > Size) {
    Why = "a string package header whose sizes lie";
    return false;
  }
  const char *Language = reinterpret_cast<const char *>(Data + FIXED);
  size_t LanguageLength = strnlen(Language, HdrSize - FIXED);
  // A length equal to the space searched means strnlen met no terminator inside the header.
  if (LanguageLength == HdrSize - FIXED || LanguageLength == 0) {
    Why = "a string package without a language";
    return false;
  }
  std::string_view List(Language, LanguageLength);
  // Empty pieces are dropped: "en-US;;fr-FR" gives two languages. Start ends up one past the
  // list's size, which stops the loop, and a list of semicolons alone leaves Languages empty.
  for (size_t Start = 0; Start <= List.size();) {
    size_t End = List.find(';', Start);
    End = End == std::string_view::npos ? List.size() : End;
    if (End > Start) {
      Out.Languages.emplace_back(List.substr(Start, End - Start));
    }
    Start = End + 1;
  }
  if (Out.Languages.empty()) {
    Why = "a string package without a language";
    return false;
  }
  std::memcpy(Out.LanguageWindow.data(),
              Data + offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow),
              sizeof(Out.LanguageWindow));
  Out.LanguageName = Load<EFI_STRING_ID>(Data + offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName));
  return BLOCK_READER(Data + InfoOffset, Data + Size, Out, Why).Run();
}

// Fonts come first, then the strings, each written as UCS-2 whatever block it was read from. Ids,
// texts and font ids survive a round trip through ParseStringPackage, though the bytes may differ.
std::vector<UINT8> SerializeStringPackage(const STRING_PACKAGE &Package) {
  std::string Languages;
  for (const std::string &Language : Package.Languages) {
    Languages += (Languages.empty() ? "" : ";") + Language;
  }
  constexpr size_t FIXED = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);
  UINT32 HdrSize = static_cast<UINT32>(FIXED + Languages.size() + 1);
  // Room for the package header, which is filled in at the end when the total length is known.
  std::vector<UINT8> Out(4);
  Store<UINT32>(Out, HdrSize);
  // The same value again as the string info offset, because the blocks follow the header directly.
  Store<UINT32>(Out, HdrSize);
  for (CHAR16 Unit : Package.LanguageWindow) {
    Store<CHAR16>(Out, Unit);
  }
  Store<EFI_STRING_ID>(Out, Package.LanguageName);
  Out.insert(Out.end(), Languages.begin(), Languages.end());
  Out.push_back(0);
  for (const FONT_ENTRY &Font : Package.Fonts) {
    Out.push_back(EFI_HII_SIBT_EXT2);
    Out.push_back(EFI_HII_SIBT_FONT);
    Store<UINT16>(Out, static_cast<UINT16>(11 + 2 * (Font.FontName.size() + 1)));
    Out.push_back(Font.FontId);
    Store<UINT16>(Out, Font.FontSize);
    Store<UINT32>(Out, Font.FontStyle);
    for (CHAR16 Unit : Font.FontName) {
      Store<CHAR16>(Out, Unit);
    }
    Store<CHAR16>(Out, 0);
  }
  // Writes the blocks that Run answers with Advance: a gap of 200 becomes one SKIP1, a gap of 300
  // one SKIP2, and a gap of zero writes nothing.
  auto Skip = [&Out](UINT32 Count) {
    while (Count > 0) {
      UINT16 Step = static_cast<UINT16>(std::min<UINT32>(Count, 0xFFFF));
      if (Step <= 0xFF) {
        Out.push_back(EFI_HII_SIBT_SKIP1);
        Out.push_back(static_cast<UINT8>(Step));
      } else {
        Out.push_back(EFI_HII_SIBT_SKIP2);
        Store<UINT16>(Out, Step);
      }
      Count -= Step;
    }
  };
  // Next is the id a reader would give to the next string. For ids 1, 2 and 5 it is 3 after the
  // second, so Skip(2) comes before the third. The ids must come in ascending order from 1, or the
  // subtraction wraps.
  UINT32 Next = 1;
  for (const auto &[Id, Entry] : Package.Strings) {
    Skip(Id - Next);
    if (Entry.HasFont) {
      Out.push_back(EFI_HII_SIBT_STRING_UCS2_FONT);
      Out.push_back(Entry.FontId);
    } else {
      Out.push_back(EFI_HII_SIBT_STRING_UCS2);
    }
    for (CHAR16 Unit : Entry.Text) {
      Store<CHAR16>(Out, Unit);
    }
    Store<CHAR16>(Out, 0);
    // The unsigned 1 keeps the sum wide, so that id 0xFFFF gives 0x10000 and not 0.
    Next = Id + 1u;
  }
  // Ids reserved after the last string are kept: with string 5 last and LastId 10, a skip of 5
  // brings the reader back to 10.
  if (Package.LastId >= Next) {
    Skip(Package.LastId + 1 - Next);
  }
  Out.push_back(EFI_HII_SIBT_END);
  EFI_HII_PACKAGE_HEADER Header{};
  Header.SetLength(static_cast<UINT32>(Out.size()));
  Header.SetType(EFI_HII_PACKAGE_STRINGS);
  std::memcpy(Out.data(), &Header, sizeof(Header));
  return Out;
}

}  // namespace platform::hii
