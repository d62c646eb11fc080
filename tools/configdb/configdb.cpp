// Reading a database description and laying out the database images.
#include "tools/configdb/configdb.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tools/configdb/format.h"

namespace configdb {

namespace {

// Turns the text description of tokens into two binary database images, one for PEI and one for
// DXE, plus a VPD region and a printed listing. Reader goes through the text line by line, checks
// it and fills a Description, numbering the tokens once the last line is in. Layout then lays out
// one phase of that Description at a time and relies on the checks Reader made. Both take their
// token order from InTokenOrder, so numbers, table positions and map entries agree. Trouble is
// reported by throwing Error.
Guid MakeGuid(uint32_t D1, uint16_t D2, uint16_t D3, std::array<uint8_t, 8> D4) {
  Guid Id;
  for (int I = 0; I < 4; I++)
    Id.Bytes[I] = uint8_t(D1 >> (8 * I));
  for (int I = 0; I < 2; I++)
    Id.Bytes[4 + I] = uint8_t(D2 >> (8 * I));
  for (int I = 0; I < 2; I++)
    Id.Bytes[6 + I] = uint8_t(D3 >> (8 * I));
  for (int I = 0; I < 8; I++)
    Id.Bytes[8 + I] = D4[I];
  return Id;
}

}  // namespace

// These constants are filled by a function call at start-up, in the order written here.
// PeiSignature copies PeiHobGuid and must therefore stay below it.
const Guid DxeSignature =
    MakeGuid(0x3C7D193C, 0x682C, 0x4C14, {0xA6, 0x8F, 0x55, 0x2D, 0xEA, 0x4F, 0x43, 0x7E});
const Guid PeiHobGuid =
    MakeGuid(0xEA296D92, 0x0B69, 0x423C, {0x8C, 0x28, 0x33, 0xB4, 0xE0, 0xA9, 0x12, 0x68});
const Guid PeiSignature = PeiHobGuid;
const Guid DatabaseFileGuid =
    MakeGuid(0x80CF7257, 0x87AB, 0x47F9, {0xA3, 0xFE, 0xD5, 0x0B, 0x76, 0xD8, 0x95, 0x41});

// ---------------------------------------------------------------------------
// Small things
// ---------------------------------------------------------------------------

std::optional<Guid> ParseGuid(std::string_view Text) {
  // 8-4-4-4-12 hexadecimal digits.
  static constexpr int Groups[] = {8, 4, 4, 4, 12};
  // 32 digits and 4 hyphens make 36 characters. With the length settled here, the loops below can
  // index Text without further bounds checks.
  if (Text.size() != 36) {
    return std::nullopt;
  }
  std::string Digits;
  size_t At = 0;
  for (int G = 0; G < 5; G++) {
    for (int I = 0; I < Groups[G]; I++, At++) {
      if (!std::isxdigit((unsigned char)Text[At])) {
        return std::nullopt;
      }
      Digits += Text[At];
    }
    if (G < 4) {
      if (Text[At] != '-') {
        return std::nullopt;
      }
      // At steps over the hyphen here, since the inner loop only advances over digits. Digits ends
      // up with exactly 32 characters and no hyphens.
      At++;
    }
  }
  auto Hex = [&](size_t From, size_t Count) {
    return std::stoull(Digits.substr(From, Count), nullptr, 16);
  };
  std::array<uint8_t, 8> Tail{};
  for (int I = 0; I < 8; I++)
    Tail[I] = uint8_t(Hex(16 + 2 * I, 2));
  // The text shows the first three groups as numbers, and MakeGuid stores those low byte first;
  // the last eight bytes keep their written order. A text starting 3C7D193C-682C is stored as 3C
  // 19 7D 3C 2C 68.
  return MakeGuid(uint32_t(Hex(0, 8)), uint16_t(Hex(8, 4)), uint16_t(Hex(12, 4)), Tail);
}

std::string ToString(const Guid &Id) {
  const auto &B = Id.Bytes;
  char Text[40];
  // The first three groups are printed from their highest byte down, undoing the order MakeGuid
  // stored them in, so ParseGuid reads the result back to the same bytes. The 36 characters and
  // the terminator fit in Text.
  std::snprintf(Text, sizeof(Text),
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", B[3], B[2],
                B[1], B[0], B[5], B[4], B[7], B[6], B[8], B[9], B[10], B[11], B[12], B[13], B[14],
                B[15]);
  return Text;
}

// The result goes into bits 24 and up of the token word in LayToken. Bool and uint8 both give 1
// and are told apart there by BooleanBit; a buffer gives 0, and its size comes from MaxSize and
// the size list instead.
unsigned FixedSize(ValueType Type) {
  switch (Type) {
    case ValueType::Bool:
    case ValueType::Uint8:
      return 1;
    case ValueType::Uint16:
      return 2;
    case ValueType::Uint32:
      return 4;
    case ValueType::Uint64:
      return 8;
    case ValueType::Buffer:
      return 0;
  }
  return 0;
}

// The words are the same ones ReadToken accepts as types, so a listing uses the vocabulary of the
// description. The Storage overload below does the same for storage=.
const char *ToString(ValueType Type) {
  switch (Type) {
    case ValueType::Bool:
      return "bool";
    case ValueType::Uint8:
      return "uint8";
    case ValueType::Uint16:
      return "uint16";
    case ValueType::Uint32:
      return "uint32";
    case ValueType::Uint64:
      return "uint64";
    case ValueType::Buffer:
      return "buffer";
  }
  return "?";
}

const char *ToString(Storage Kind) {
  switch (Kind) {
    case Storage::Plain:
      return "plain";
    case Storage::String:
      return "string";
    case Storage::Vpd:
      return "vpd";
    case Storage::Variable:
      return "variable";
    case Storage::VariableString:
      return "variable-string";
  }
  return "?";
}

Error::Error(std::string Source, int Line, const std::string &Message)
    : std::runtime_error(Line > 0 ? Source + ":" + std::to_string(Line) + ": " + Message
                                  : Source + ": " + Message),
      Line_(Line) {}

// Only the first Listed() variants count. A default stored behind them is left out, because its
// size is made to follow this result and not the other way round.
size_t Token::LargestListedValue() const {
  size_t Largest = 0;
  for (size_t I = 0; I < Listed(); I++)
    Largest = std::max(Largest, Variants[I].Value.size());
  return Largest;
}

// Returns null for an unknown name. ReadToken refuses tokens of undeclared spaces, which is why
// Layout can use the result for a token's space without testing it.
const TokenSpace *Description::FindSpace(std::string_view Name) const {
  for (const TokenSpace &Space : Spaces) {
    if (Space.Name == Name) {
      return &Space;
    }
  }
  return nullptr;
}

// Useful only once Reader::Number has run, as it gives out the numbers after the last line has
// been read. Numbering starts at 1.
const Token *Description::FindToken(uint32_t SystemNumber) const {
  for (const Token &T : Tokens) {
    if (T.SystemNumber == SystemNumber) {
      return &T;
    }
  }
  return nullptr;
}

const Token *Description::FindToken(std::string_view Space, std::string_view Name) const {
  for (const Token &T : Tokens) {
    if (T.Space == Space && T.Name == Name) {
      return &T;
    }
  }
  return nullptr;
}

// Two passes over the tokens, locals first and then extended ones, each in the order of the
// description. Extended A, local B, extended C come out as B, A, C. Number and Layout both depend
// on this order; changing it moves system numbers and token table entries together. The pointers
// refer into Tokens and last only as long as it is left alone.
std::vector<const Token *> Description::InTokenOrder(Phase Database) const {
  std::vector<const Token *> Order;
  for (bool Extended : {false, true}) {
    for (const Token &T : Tokens) {
      if (T.Database == Database && T.Extended == Extended) {
        Order.push_back(&T);
      }
    }
  }
  return Order;
}

// ---------------------------------------------------------------------------
// Reading the description
// ---------------------------------------------------------------------------

namespace {

// Good for one Read call: the result is moved out at the end. Line_ follows the line being read so
// that Fail can name it from any depth, and Result_ is searched while it grows, so a space has to
// be declared above the tokens that use it.
class Reader {
 public:
  explicit Reader(std::string_view SourceName) : Source_(SourceName) {}

  Description Read(std::string_view Text) {
    std::istringstream Lines{std::string(Text)};
    std::string LineText;
    while (std::getline(Lines, LineText)) {
      // Counted before anything can be skipped, so blank and comment lines keep the reported
      // numbers in step with the text.
      Line_++;
      std::vector<std::string> Words = Split(LineText);
      if (Words.empty()) {
        continue;
      }
      if (Words[0] == "space") {
        ReadSpace(Words);
      } else if (Words[0] == "sku") {
        ReadSku(Words);
      } else if (Words[0] == "names") {
        if (Words.size() != 1) {
          Fail("expected: names");
        }
        Result_.Names = true;
      } else if (Words[0] == "pei" || Words[0] == "dxe") {
        ReadToken(Words);
      } else {
        Fail("unknown statement '" + Words[0] + "' (expected space, sku, names, pei or dxe)");
      }
    }
    // Number looks at the whole description, so its errors should not name whatever line came
    // last.
    Line_ = 0;
    Number();
    // Result_ is a member and would be copied without the move.
    return std::move(Result_);
  }

 private:
  [[noreturn]] void Fail(const std::string &Message) { throw Error(Source_, Line_, Message); }

  // Words separated by blanks; quotes and braces hold blanks; '#' outside them ends the line.
  std::vector<std::string> Split(const std::string &Text) {
    // Quotes, escapes and braces stay in the words, because ReadValue needs them to tell "12" from
    // 12. The line value="a b" # note gives the single word value="a b".
    std::vector<std::string> Words;
    std::string Word;
    bool Quoted = false;
    int Braces = 0;
    bool Have = false;
    for (size_t I = 0; I < Text.size(); I++) {
      char C = Text[I];
      if (Quoted) {
        Word += C;
        // The character after a backslash is taken along with it, so an escaped quote does not end
        // the string. The escape itself is decoded later by Unquote.
        if (C == '\\' && I + 1 < Text.size()) {
          Word += Text[++I];
        } else if (C == '"') {
          Quoted = false;
        }
        continue;
      }
      // Inside braces '#' is ordinary text, and so it is inside quotes, which the branch above has
      // dealt with. Elsewhere it ends the line even in the middle of a word.
      if (C == '#' && Braces == 0) {
        break;
      }
      // At brace depth 0 a blank ends the word. Within braces it is kept, so {1, 2} reaches
      // ReadValue whole.
      if (std::isspace((unsigned char)C) && Braces == 0) {
        if (Have) {
          Words.push_back(Word);
          Word.clear();
          Have = false;
        }
        continue;
      }
      if (C == '"') {
        Quoted = true;
      } else if (C == '{') {
        Braces++;
      } else if (C == '}') {
        if (--Braces < 0) {
          Fail("'}' without '{'");
        }
      }
      Word += C;
      Have = true;
    }
    // A string or brace list cannot go on to the next line, since each line is split by itself.
    if (Quoted) {
      Fail("unterminated string");
    }
    if (Braces != 0) {
      Fail("unterminated '{'");
    }
    if (Have) {
      Words.push_back(Word);
    }
    return Words;
  }

  uint64_t ReadNumber(const std::string &Text, uint64_t Limit, const std::string &What) {
    if (Text.empty()) {
      Fail(What + ": number expected");
    }
    int Base = 10;
    size_t From = 0;
    // The prefix counts only when a digit can follow it. A bare 0x is read as decimal and fails at
    // the x. Leading zeros do not mean octal: 010 is ten.
    if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
      Base = 16;
      From = 2;
    }
    uint64_t Value = 0;
    for (size_t I = From; I < Text.size(); I++) {
      int Digit;
      char C = Text[I];
      if (C >= '0' && C <= '9') {
        Digit = C - '0';
      } else if (Base == 16 && std::isxdigit((unsigned char)C)) {
        Digit = std::tolower((unsigned char)C) - 'a' + 10;
      } else {
        Fail(What + ": '" + Text + "' is not a number");
      }
      // Tests before multiplying whether Value * Base + Digit would still fit. For
      // 18446744073709551615 the last step compares 1844674407370955161 with (UINT64_MAX - 5) /
      // 10, which is the same number, and passes. With a final 6 the bound drops to
      // 1844674407370955160 and the number is refused.
      if (Value > (UINT64_MAX - Digit) / Base) {
        Fail(What + ": '" + Text + "' is too large");
      }
      Value = Value * Base + Digit;
    }
    // Limit is inclusive. Callers rely on it when they narrow the result, for example to uint8_t
    // after a limit of 0xFF.
    if (Value > Limit) {
      Fail(What + ": " + Text + " is above " + std::to_string(Limit));
    }
    return Value;
  }

  // The text between the quotes, with \\ \" \n \t \r \0 taken as escapes.
  std::string Unquote(const std::string &Text, size_t From) {
    // From is the position of the opening quote, 0 or 1 after an L. The loop stops before the last
    // character, the closing quote, which IsQuoted has confirmed.
    std::string Out;
    for (size_t I = From + 1; I + 1 < Text.size(); I++) {
      char C = Text[I];
      if (C != '\\') {
        Out += C;
        continue;
      }
      char E = Text[++I];
      switch (E) {
        case 'n':
          Out += '\n';
          break;
        case 't':
          Out += '\t';
          break;
        case 'r':
          Out += '\r';
          break;
        // This puts a real zero byte in the middle of the string. It survives because std::string
        // and the byte vectors go by length, not by a terminator.
        case '0':
          Out += '\0';
          break;
        case '\\':
        case '"':
          Out += E;
          break;
        default:
          Fail(std::string("unknown escape \\") + E);
      }
    }
    return Out;
  }

  // UTF-8 to UTF-16 (the basic plane: UCS-2).
  std::u16string Ucs2(const std::string &Text) {
    // The lead byte gives the length, and each following byte adds six bits. For C3 A9, 0xC3 &
    // 0x1F is 3, and 3 << 6 | 0x29 gives 0xE9. Four-byte sequences need more than one UTF-16 unit
    // and are refused in the last branch, as is a continuation byte without a lead.
    std::u16string Out;
    for (size_t I = 0; I < Text.size();) {
      unsigned char C = Text[I];
      uint32_t Code;
      size_t Length;
      if (C < 0x80) {
        Code = C;
        Length = 1;
      } else if ((C & 0xE0) == 0xC0) {
        Code = C & 0x1F;
        Length = 2;
      } else if ((C & 0xF0) == 0xE0) {
        Code = C & 0x0F;
        Length = 3;
      } else {
        Fail("text outside the basic multilingual plane cannot be stored as UCS-2");
      }
      // Must come before the loop below, which reads Length - 1 bytes past I.
      if (I + Length > Text.size()) {
        Fail("bad UTF-8 text");
      }
      for (size_t K = 1; K < Length; K++) {
        unsigned char Next = Text[I + K];
        if ((Next & 0xC0) != 0x80) {
          Fail("bad UTF-8 text");
        }
        Code = (Code << 6) | (Next & 0x3F);
      }
      Out += char16_t(Code);
      I += Length;
    }
    return Out;
  }

  bool IsQuoted(const std::string &Text, size_t From) {
    // The length test keeps a lone quote from serving as both the opening and the closing one.
    return Text.size() >= From + 2 && Text[From] == '"' && Text.back() == '"';
  }

  // Yields the bytes as they will lie in the image, numbers low byte first: uint16 0x1234 becomes
  // 34 12. Buffers keep their written length here; padding to a slot is done later by ReadToken
  // and Layout.
  std::vector<uint8_t> ReadValue(const std::string &Text, ValueType Type) {
    std::vector<uint8_t> Bytes;
    if (Type == ValueType::Bool) {
      if (Text == "true" || Text == "TRUE" || Text == "1") {
        return {1};
      }
      if (Text == "false" || Text == "FALSE" || Text == "0") {
        return {0};
      }
      // Any other byte, as a database made elsewhere may hold one.
      if (!Text.empty() && std::isdigit((unsigned char)Text[0])) {
        return {uint8_t(ReadNumber(Text, 0xFF, "bool value"))};
      }
      Fail("bool value '" + Text + "': expected true or false");
    }
    if (Type != ValueType::Buffer) {
      unsigned Size = FixedSize(Type);
      // Shifting a 64-bit one by 64 bits is undefined, so the eight-byte case is set apart. For
      // uint16 the limit comes to (1 << 16) - 1 = 65535.
      uint64_t Limit = Size == 8 ? UINT64_MAX : (uint64_t(1) << (8 * Size)) - 1;
      uint64_t Value = ReadNumber(Text, Limit, std::string(ToString(Type)) + " value");
      for (unsigned I = 0; I < Size; I++)
        Bytes.push_back(uint8_t(Value >> (8 * I)));
      return Bytes;
    }
    if (IsQuoted(Text, 0)) {
      std::string Chars = Unquote(Text, 0);
      Bytes.assign(Chars.begin(), Chars.end());
      // The terminator is part of the value and counts towards max= and the stored sizes: "ab"
      // takes 3 bytes, L"ab" takes 6.
      Bytes.push_back(0);
      return Bytes;
    }
    if (Text.size() >= 1 && Text[0] == 'L' && IsQuoted(Text, 1)) {
      for (char16_t Unit : Ucs2(Unquote(Text, 1))) {
        Bytes.push_back(uint8_t(Unit));
        Bytes.push_back(uint8_t(Unit >> 8));
      }
      Bytes.push_back(0);
      Bytes.push_back(0);
      return Bytes;
    }
    if (Text.size() >= 2 && Text.front() == '{' && Text.back() == '}') {
      std::string Inner = Text.substr(1, Text.size() - 2);
      std::stringstream Items(Inner);
      std::string Item;
      while (std::getline(Items, Item, ',')) {
        // An item of blanks only is emptied here. The next line then finds nothing, gets npos, and
        // npos + 1 wraps to 0, which erases nothing from the empty text.
        Item.erase(0, Item.find_first_not_of(" \t"));
        Item.erase(Item.find_last_not_of(" \t") + 1);
        // Reached for {1,2, }, where a blank follows the last comma. For {1,2,} getline finds
        // nothing more and ends the loop itself. An empty item in the middle, as in {1,,2}, goes
        // on to ReadNumber and fails there.
        if (Item.empty() && Items.eof() && !Bytes.empty()) {
          break;  // a trailing comma
        }
        // Handles braces holding only blanks. With nothing at all between them the loop does not
        // start. Both give an empty value.
        if (Item.empty() && Inner.find_first_not_of(" \t") == std::string::npos) {
          break;  // {}
        }
        Bytes.push_back(uint8_t(ReadNumber(Item, 0xFF, "buffer byte")));
      }
      return Bytes;
    }
    Fail("buffer value '" + Text + "': expected \"text\", L\"text\" or {bytes}");
  }

  // Boot, "Boot" and L"Boot" all give the same name. The result has no terminator; PoolUcs2 adds
  // it when the name is stored.
  std::u16string ReadVariableName(const std::string &Text) {
    std::string Name = Text;
    if (Text.size() >= 1 && Text[0] == 'L' && IsQuoted(Text, 1)) {
      Name = Unquote(Text, 1);
    } else if (IsQuoted(Text, 0)) {
      Name = Unquote(Text, 0);
    }
    if (Name.empty()) {
      Fail("variable name is empty");
    }
    return Ucs2(Name);
  }

  Guid ReadGuidOrSpace(const std::string &Text) {
    // Names are tried first, and this cannot hide a GUID: a GUID contains hyphens, which ValidName
    // does not allow in a space name.
    if (const TokenSpace *Space = Result_.FindSpace(Text)) {
      return Space->Id;
    }
    std::optional<Guid> Id = ParseGuid(Text);
    if (!Id) {
      Fail("'" + Text + "' is neither a token space nor a GUID");
    }
    return *Id;
  }

  // Leaving out '.' keeps <Space>.<Name> unambiguous, and leaving out '-' keeps space names apart
  // from GUIDs in guid=.
  static bool ValidName(const std::string &Name) {
    if (Name.empty()) {
      return false;
    }
    for (char C : Name) {
      if (!std::isalnum((unsigned char)C) && C != '_') {
        return false;
      }
    }
    return true;
  }

  void ReadSpace(const std::vector<std::string> &Words) {
    if (Words.size() != 3) {
      Fail("expected: space <Name> <GUID>");
    }
    if (!ValidName(Words[1])) {
      Fail("token space name '" + Words[1] + "' must be letters, digits and '_'");
    }
    if (Result_.FindSpace(Words[1]) != nullptr) {
      Fail("token space '" + Words[1] + "' is declared twice");
    }
    std::optional<Guid> Id = ParseGuid(Words[2]);
    if (!Id) {
      Fail("'" + Words[2] + "' is not a GUID (expected XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
    }
    Result_.Spaces.push_back({Words[1], *Id, Line_});
  }

  void ReadSku(const std::vector<std::string> &Words) {
    if (Words.size() == 2) {
      // The short form sets both databases. A later sku statement overwrites an earlier one, so
      // "sku 1" followed by "sku dxe 2" leaves PEI at 1 and DXE at 2. Layout writes the ID into
      // the header of each image.
      Result_.PeiSku = Result_.DxeSku = uint8_t(ReadNumber(Words[1], 0xFF, "SKU ID"));
    } else if (Words.size() == 3 && (Words[1] == "pei" || Words[1] == "dxe")) {
      (Words[1] == "pei" ? Result_.PeiSku : Result_.DxeSku) =
          uint8_t(ReadNumber(Words[2], 0xFF, "SKU ID"));
    } else {
      Fail("expected: sku <id> or sku <pei|dxe> <id>");
    }
  }

  // What one SKU's attributes say, before the others are filled in from SKU 0's.
  struct PARTIAL {
    // Kept as text, because the type and storage that decide how to read them may be settled only
    // after all attributes are seen. An unset optional means not given, which is different from
    // given but empty.
    std::optional<std::string> Value, Vpd, Variable, GuidText, Offset;
  };

  void ReadToken(const std::vector<std::string> &Words) {
    if (Words.size() < 4) {
      Fail("expected: " + Words[0] + " <Space>.<Name> <local|ext=N> <type> [attribute ...]");
    }
    Token T;
    T.Line = Line_;
    T.Database = Words[0] == "pei" ? Phase::Pei : Phase::Dxe;

    // Splits at the first dot. A further dot would end up in the name and be refused by ValidName.
    size_t Dot = Words[1].find('.');
    if (Dot == std::string::npos) {
      Fail("token '" + Words[1] + "' must be written <Space>.<Name>");
    }
    T.Space = Words[1].substr(0, Dot);
    T.Name = Words[1].substr(Dot + 1);
    if (Result_.FindSpace(T.Space) == nullptr) {
      Fail("unknown token space '" + T.Space + "' (declare it with a space statement first)");
    }
    if (!ValidName(T.Name)) {
      Fail("token name '" + T.Name + "' must be letters, digits and '_'");
    }
    if (Result_.FindToken(T.Space, T.Name) != nullptr) {
      Fail("token " + Words[1] + " is declared twice");
    }

    if (Words[2] == "local") {
      T.Extended = false;
    } else if (Words[2].rfind("ext=", 0) == 0) {
      T.Extended = true;
      T.ExtendedNumber = uint32_t(ReadNumber(Words[2].substr(4), 0xFFFFFFFF, "extended number"));
      if (T.ExtendedNumber == 0) {
        Fail("extended number 0 is reserved: it starts a walk over a token space");
      }
      // Result_.Tokens holds the tokens of both phases, so an extended number is unique within its
      // space across PEI and DXE together. T itself is not yet in the list.
      for (const Token &Other : Result_.Tokens) {
        if (Other.Extended && Other.Space == T.Space && Other.ExtendedNumber == T.ExtendedNumber) {
          Fail("extended number " + Words[2].substr(4) + " of space " + T.Space +
               " is already taken by " + Other.Space + "." + Other.Name + " (line " +
               std::to_string(Other.Line) + ")");
        }
      }
    } else {
      Fail("'" + Words[2] + "': expected local or ext=N");
    }

    static const std::map<std::string, ValueType> Types = {
        {"bool", ValueType::Bool},     {"uint8", ValueType::Uint8},
        {"uint16", ValueType::Uint16}, {"uint32", ValueType::Uint32},
        {"uint64", ValueType::Uint64}, {"buffer", ValueType::Buffer}};
    auto Type = Types.find(Words[3]);
    if (Type == Types.end()) {
      Fail("unknown type '" + Words[3] + "' (bool, uint8, uint16, uint32, uint64 or buffer)");
    }
    T.Type = Type->second;

    std::map<int, PARTIAL> Skus;  // -1: no @: SKU 0 and the defaults of the others
    std::vector<int> Appearance;
    std::optional<std::string> StorageText, MaxText, SkuOrder;
    for (size_t I = 4; I < Words.size(); I++) {
      const std::string &Word = Words[I];
      // The first '=' separates key and value, so the value may contain more of them, as in
      // value="a=b".
      size_t Equals = Word.find('=');
      if (Equals == std::string::npos || Equals == 0) {
        Fail("'" + Word + "': expected attribute=value");
      }
      std::string Key = Word.substr(0, Equals);
      std::string Value = Word.substr(Equals + 1);
      int Sku = -1;
      size_t At = Key.find('@');
      if (At != std::string::npos) {
        Sku = int(ReadNumber(Key.substr(At + 1), 0xFF, "SKU ID in '" + Key + "'"));
        Key = Key.substr(0, At);
        // Appearance records each SKU once, in the order of first mention. That becomes the order
        // of the variants when skus= is absent.
        if (std::find(Appearance.begin(), Appearance.end(), Sku) == Appearance.end()) {
          Appearance.push_back(Sku);
        }
      }
      // Refuses a second value for the same slot. The slots are per SKU, so value= and value@1=
      // can stand together, while two value@1= cannot.
      auto Once = [&](std::optional<std::string> &Slot) {
        if (Slot) {
          Fail("attribute '" + Word.substr(0, Equals) + "' is given twice");
        }
        Slot = Value;
      };
      if (Key == "value") {
        // Using Skus[Sku] creates the entry. An entry for -1 therefore shows that a per-SKU
        // attribute was given without @, which the SKU list below asks for. The attributes
        // storage, max and skus have their own slots and leave no such trace.
        Once(Skus[Sku].Value);
      } else if (Key == "vpd") {
        Once(Skus[Sku].Vpd);
      } else if (Key == "variable") {
        Once(Skus[Sku].Variable);
      } else if (Key == "guid") {
        Once(Skus[Sku].GuidText);
      } else if (Key == "offset") {
        Once(Skus[Sku].Offset);
      } else if (Sku != -1) {
        Fail("attribute '" + Key + "' cannot be given per SKU");
      } else if (Key == "storage") {
        Once(StorageText);
      } else if (Key == "max") {
        Once(MaxText);
      } else if (Key == "skus") {
        Once(SkuOrder);
      } else {
        Fail("unknown attribute '" + Key + "'");
      }
    }
    const PARTIAL Base = Skus.count(-1) ? Skus[-1] : PARTIAL{};

    // Storage: given, or implied by the attributes.
    if (StorageText) {
      static const std::map<std::string, Storage> Kinds = {
          {"plain", Storage::Plain},
          {"string", Storage::String},
          {"vpd", Storage::Vpd},
          {"variable", Storage::Variable},
          {"variable-string", Storage::VariableString}};
      auto Kind = Kinds.find(*StorageText);
      if (Kind == Kinds.end()) {
        Fail("unknown storage '" + *StorageText +
             "' (plain, string, vpd, variable or variable-string)");
      }
      T.Kind = Kind->second;
    } else {
      // Any vpd= implies vpd storage, otherwise any variable= implies variable storage. The two
      // string kinds are not implied and have to be named. A token with both vpd= and variable=
      // becomes vpd here and is refused by the check on variable= below.
      bool AnyVpd = false, AnyVariable = false;
      for (auto &[Sku, P] : Skus) {
        AnyVpd |= P.Vpd.has_value();
        AnyVariable |= P.Variable.has_value();
      }
      T.Kind = AnyVpd ? Storage::Vpd : AnyVariable ? Storage::Variable : Storage::Plain;
    }
    bool IsVpd = T.Kind == Storage::Vpd;
    bool IsVariable = T.Kind == Storage::Variable || T.Kind == Storage::VariableString;
    if ((T.Kind == Storage::String || T.Kind == Storage::VariableString) &&
        T.Type != ValueType::Buffer) {
      Fail(std::string("storage ") + ToString(T.Kind) + " needs the buffer type");
    }
    for (auto &[Sku, P] : Skus) {
      if (P.Vpd && !IsVpd) {
        Fail("vpd= needs storage=vpd");
      }
      if ((P.Variable || P.GuidText || P.Offset) && !IsVariable) {
        Fail("variable=, guid= and offset= need variable storage");
      }
    }

    // The SKU list.
    std::vector<int> Order;
    // An explicit list fixes the order of the variants and may name SKUs without attributes of
    // their own, which then take the defaults. It makes the token per-SKU even with a single
    // entry.
    if (SkuOrder) {
      std::stringstream Items(*SkuOrder);
      std::string Item;
      while (std::getline(Items, Item, ',')) {
        int Sku = int(ReadNumber(Item, 0xFF, "SKU ID in skus="));
        if (std::find(Order.begin(), Order.end(), Sku) != Order.end()) {
          Fail("SKU " + Item + " is listed twice in skus=");
        }
        Order.push_back(Sku);
      }
      // Without this check the attributes of an unlisted SKU would be dropped silently.
      for (int Sku : Appearance) {
        if (std::find(Order.begin(), Order.end(), Sku) == Order.end()) {
          Fail("SKU " + std::to_string(Sku) + " has attributes but is not in skus=");
        }
      }
      T.PerSku = true;
    } else {
      T.PerSku = !Appearance.empty();
      // SKU 0 is present when defaults were given or when no SKU was named at all. If only
      // value@2= is given there is no SKU 0, and a default is added behind the list further down.
      bool HasDefault = Skus.count(-1) != 0 || Appearance.empty();
      if (HasDefault && std::find(Appearance.begin(), Appearance.end(), 0) == Appearance.end()) {
        Order.push_back(0);
      }
      for (int Sku : Appearance) {
        if (Sku == 0) {
          // SKU 0 goes to the front wherever it was mentioned. For value=1 value@2=5 value@0=7,
          // Appearance is 2, 0 and the order becomes 0, 2; SKU 0 then holds 7, as its own value
          // goes before the default 1.
          Order.insert(Order.begin(), 0);
        } else {
          Order.push_back(Sku);
        }
      }
    }

    // Each variant: its own attributes, the others from the defaults.
    auto MakeVariant = [&](int Sku, const PARTIAL &Own, const std::string &Label) {
      // Each attribute is chosen separately: a SKU may set only its value and still take the
      // variable name and GUID from the defaults.
      auto Pick = [&](const std::optional<std::string> &Mine,
                      const std::optional<std::string> &Default) { return Mine ? Mine : Default; };
      Variant V;
      V.Sku = uint8_t(Sku);
      std::optional<std::string> Value = Pick(Own.Value, Base.Value);
      if (Value) {
        V.Value = ReadValue(*Value, T.Type);
      } else {
        // Without a value the variant is zero: as many bytes as a fixed type has, none for a
        // buffer, whose FixedSize is 0.
        V.Value.assign(FixedSize(T.Type), 0);
      }
      if (IsVpd) {
        std::optional<std::string> Offset = Pick(Own.Vpd, Base.Vpd);
        if (!Offset) {
          Fail("VPD token needs vpd=<offset>" + Label);
        }
        V.VpdOffset = uint32_t(ReadNumber(*Offset, 0xFFFFFFFF, "VPD offset"));
      }
      if (IsVariable) {
        std::optional<std::string> Name = Pick(Own.Variable, Base.Variable);
        std::optional<std::string> GuidText = Pick(Own.GuidText, Base.GuidText);
        if (!Name) {
          Fail("variable-backed token needs variable=<name>" + Label);
        }
        if (!GuidText) {
          Fail("variable-backed token needs guid=<space or GUID>" + Label);
        }
        V.VariableName = ReadVariableName(*Name);
        V.VariableGuid = ReadGuidOrSpace(*GuidText);
        std::optional<std::string> Offset = Pick(Own.Offset, Base.Offset);
        // Missing vpd=, variable= or guid= is an error, but a missing offset= simply means 0.
        V.VariableOffset = Offset ? uint16_t(ReadNumber(*Offset, 0xFFFF, "variable offset")) : 0;
      }
      return V;
    };
    for (int Sku : Order) {
      T.Variants.push_back(MakeVariant(Sku, Skus.count(Sku) ? Skus[Sku] : PARTIAL{},
                                       T.PerSku ? " (SKU " + std::to_string(Sku) + ")" : ""));
    }
    // Without SKU 0 in the list, the SKUs it does not name read the default stored
    // after the listed variants.
    if (T.PerSku && std::find(Order.begin(), Order.end(), 0) == Order.end()) {
      // An empty PARTIAL makes this variant from the defaults alone. For VPD or variable storage
      // those must therefore include the location, or MakeVariant fails.
      T.Variants.push_back(MakeVariant(0, PARTIAL{}, " (the default after the listed SKUs)"));
      T.UnlistedDefault = true;
    }

    // Buffer sizes.
    size_t Largest = 0;
    // Takes in the default behind the list as well, so max= is checked against all stored values.
    for (const Variant &V : T.Variants)
      Largest = std::max(Largest, V.Value.size());
    if (MaxText) {
      if (T.Type != ValueType::Buffer) {
        Fail("max= is for buffer tokens only");
      }
      T.MaxSize = uint16_t(ReadNumber(*MaxText, 0xFFFF, "max"));
      if (Largest > T.MaxSize) {
        Fail("a value of " + std::to_string(Largest) + " bytes is above max=" + *MaxText);
      }
    } else if (T.Type == ValueType::Buffer) {
      if (Largest > 0xFFFF) {
        Fail("a buffer value may hold at most 65535 bytes");
      }
      // Without max= the largest value sets the maximum, so the token has no room to grow beyond
      // it.
      T.MaxSize = uint16_t(Largest);
    }
    // The size list has no entry for the default after the listed variants: it is
    // as large as the largest listed value, the slot of every variant.
    if (T.UnlistedDefault && T.Type == ValueType::Buffer && !IsVpd) {
      // The default is padded with zeros to the common slot size. With skus=1 value="a"
      // value@1="abcd" the slot is 5 bytes and the 2-byte default is extended to 5. VPD tokens are
      // left out because their values are not stored in the database.
      size_t Slot = T.LargestListedValue();
      std::vector<uint8_t> &Default = T.Variants.back().Value;
      if (Default.size() > Slot) {
        Fail("the default after the listed SKUs holds at most " + std::to_string(Slot) +
             " bytes, the size of the largest listed value");
      }
      Default.resize(Slot, 0);
    }
    // Added only after all checks have passed, so the duplicate searches above do not meet the
    // token being read.
    Result_.Tokens.push_back(std::move(T));
  }

  // System numbers: PEI locals, PEI extended, DXE locals, DXE extended.
  void Number() {
    // Next is not reset between the databases: after two PEI tokens the first DXE token is number
    // 3. The total has to fit in 16 bits because the extended map stores the number in that width.
    uint32_t Next = 1;
    for (Phase Database : {Phase::Pei, Phase::Dxe}) {
      size_t Count = 0;
      for (const Token *T : Result_.InTokenOrder(Database)) {
        // InTokenOrder hands out const pointers, but they refer to Result_'s own tokens, which are
        // not const, so writing through them is allowed.
        const_cast<Token *>(T)->SystemNumber = Next++;
        Count++;
      }
      if (Count > 0xFFFF) {
        Fail(std::string(Database == Phase::Pei ? "PEI" : "DXE") +
             " database: more than 65535 tokens");
      }
    }
    if (Next - 1 > 0xFFFF) {
      Fail("more than 65535 tokens in the two databases together");
    }
  }

  std::string Source_;
  int Line_ = 0;
  Description Result_;
};

}  // namespace

Description Parse(std::string_view Text, std::string_view SourceName) {
  return Reader(SourceName).Read(Text);
}

Description ParseFile(const std::string &Path) {
  // Binary mode keeps the bytes as they are. A carriage return at the end of a line counts as a
  // blank in Split.
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    throw Error(Path, 0, "cannot be read");
  }
  std::stringstream Text;
  Text << File.rdbuf();
  return Parse(Text.str(), Path);
}

// ---------------------------------------------------------------------------
// Laying out a database
// ---------------------------------------------------------------------------

namespace {

using namespace format;

// The first offset at or after At that a token word can hold (bit 20 clear).
size_t Addressable(size_t At) {
  // A token word uses bit 20 for BooleanBit, so an offset with that bit set cannot be written into
  // it. Such an offset moves to the end of its 1 MiB block: 0x100004 becomes 0x1FFFFF + 1 =
  // 0x200000. Offsets with the bit clear are returned unchanged.
  return (At & BooleanBit) != 0 ? (At | (BooleanBit - 1)) + 1 : At;
}

// What the driver accepts as the run-time size of one database.
constexpr size_t DatabaseSizeLimit = 0x01000000;

// Builds one image and is spent after Make. Positions are kept as offsets into Bytes_ and not as
// pointers, because the vector moves as it grows. Source is held by reference and must outlive the
// object.
class Layout {
 public:
  Layout(const Description &Source, Phase Database, const BuildOptions &Options)
      : Source_(Source), Database_(Database), Options_(Options) {}

  std::vector<uint8_t> Make() {
    Tokens_ = Source_.InTokenOrder(Database_);
    // Must run before the GUID list is reserved and before LayToken, which both need the final
    // list.
    CollectGuids();

    Bytes_.assign(HeaderSize, 0);
    // Only reserved for now. Tokens stored in the zero part get their offsets after everything
    // else is laid, so the words are written near the end.
    TokenTable_ = Reserve(4 * Tokens_.size(), 4);
    size_t Extended = 0;
    for (const Token *T : Tokens_)
      Extended += T->Extended;
    ExtendedMap_ = Reserve(8 * Extended, 4);
    GuidList_ = Reserve(16 * Guids_.size(), 8);
    for (size_t I = 0; I < Guids_.size(); I++) {
      std::copy(Guids_[I].Bytes.begin(), Guids_[I].Bytes.end(),
                Bytes_.begin() + GuidList_ + 16 * I);
    }
    LaySizeList();
    LaySkuList();

    std::vector<uint32_t> Entries(Tokens_.size());
    for (size_t I = 0; I < Tokens_.size(); I++) {
      Entries[I] = LayToken(*Tokens_[I], I);
    }

    // The string pool (names included), the name list, then what is left zero.
    bool WithNames = Options_.Names || Source_.Names;
    std::vector<std::pair<uint32_t, uint32_t>> Names;
    if (WithNames) {
      for (const Token *T : Tokens_)
        Names.push_back({PoolAscii(T->Space), PoolAscii(T->Name)});
    }
    // The pool starts on an 8-byte boundary, so the 2-byte alignment of strings inside it still
    // holds in the image. Pool offsets count from here, not from the start of the database.
    StringPool_ = Align(8);
    Bytes_.insert(Bytes_.end(), Pool_.begin(), Pool_.end());
    uint32_t NameList = 0;
    if (WithNames) {
      NameList = uint32_t(Reserve(8 * Names.size(), 4));
      for (size_t I = 0; I < Names.size(); I++) {
        Put32(NameList + 8 * I, Names[I].first);
        Put32(NameList + 8 * I + 4, Names[I].second);
      }
    }
    size_t DataLength = Bytes_.size();
    // The zero part follows the stored bytes but is not written to Bytes_. With 1001 stored bytes
    // it starts at 1008: a uint32 slot takes 1008 to 1011 and a uint8 slot 1016. ZeroEnd is then
    // 1017, and the header records 1017 - 1001 = 16 bytes to be added.
    size_t ZeroStart = (DataLength + 7) & ~size_t(7);
    size_t ZeroEnd = ZeroStart;
    for (auto &[Index, Size] : ZeroSlots_) {
      size_t At = Addressable((ZeroEnd + 7) & ~size_t(7));
      // LayToken returned these words with the offset bits clear, so the offset can be merged in
      // with |=.
      Entries[Index] |= CheckedOffset(At, *Tokens_[Index]);
      ZeroEnd = At + Size;
    }
    // Measured with the zero part included, since that is the size at run time, not the length of
    // the image.
    if (ZeroEnd > DatabaseSizeLimit) {
      throw Error(Name(), 0, "the database needs more than 16 MiB");
    }
    for (size_t I = 0; I < Entries.size(); I++)
      Put32(TokenTable_ + 4 * I, Entries[I]);

    // The extended map, in token order.
    size_t Slot = 0;
    for (const Token *T : Tokens_) {
      if (!T->Extended) {
        continue;
      }
      // Slot counts only extended tokens, while Tokens_ has the local ones as well. Each entry has
      // 8 bytes: the extended number, the system number and the index of the space's GUID.
      size_t At = ExtendedMap_ + 8 * Slot++;
      Put32(At, T->ExtendedNumber);
      Put16(At + 4, uint16_t(T->SystemNumber));
      Put16(At + 6, GuidIndex(Source_.FindSpace(T->Space)->Id));
    }

    const Guid &Signature = Database_ == Phase::Dxe ? DxeSignature : PeiSignature;
    std::copy(Signature.Bytes.begin(), Signature.Bytes.end(), Bytes_.begin() + SignatureAt);
    Put32(FormatVersionAt, FormatVersion);
    Put32(DataLengthAt, uint32_t(DataLength));
    Put32(ZeroDataLengthAt, uint32_t(ZeroEnd - DataLength));
    Put32(TokenTableAt, uint32_t(TokenTable_));
    Put32(ExtendedMapAt, uint32_t(ExtendedMap_));
    Put32(GuidListAt, uint32_t(GuidList_));
    Put32(StringPoolAt, uint32_t(StringPool_));
    Put32(SizeListAt, uint32_t(SizeList_));
    Put32(SkuListAt, uint32_t(SkuList_));
    Put32(NameListAt, NameList);
    Put16(TokenCountAt, uint16_t(Tokens_.size()));
    Put16(ExtendedCountAt, uint16_t(Extended));
    Put16(GuidCountAt, uint16_t(Guids_.size()));
    Bytes_[ActiveSkuAt] = Database_ == Phase::Dxe ? Source_.DxeSku : Source_.PeiSku;
    // The returned image is DataLength bytes long; the zero part exists only as a length in the
    // header.
    return std::move(Bytes_);
  }

 private:
  std::string Name() const { return Database_ == Phase::Pei ? "PEI database" : "DXE database"; }

  size_t Align(size_t Alignment) {
    while (Bytes_.size() % Alignment != 0)
      Bytes_.push_back(0);
    return Bytes_.size();
  }
  // Pads, then appends Size zero bytes and returns where they start. References into Bytes_ taken
  // before the call may no longer be valid afterwards.
  size_t Reserve(size_t Size, size_t Alignment) {
    size_t At = Align(Alignment);
    Bytes_.resize(At + Size, 0);
    return At;
  }
  // A record that a token word points to: it starts where the word can say.
  size_t ReserveAddressed(size_t Size, size_t Alignment) {
    // When Addressable moves the offset, it lands on a multiple of 1 MiB, so the alignment made
    // just before still holds and Reserve adds no padding.
    Bytes_.resize(Addressable(Align(Alignment)), 0);
    return Reserve(Size, Alignment);
  }
  // Data shorter than Size is followed by zeros, and longer data is cut to Size, so the slot has
  // the requested size either way.
  size_t Put(const std::vector<uint8_t> &Data, size_t Size, size_t Alignment) {
    size_t At = Reserve(Size, Alignment);
    std::copy(Data.begin(), Data.begin() + std::min(Data.size(), Size), Bytes_.begin() + At);
    return At;
  }
  void Put16(size_t At, uint16_t Value) {
    Bytes_[At] = uint8_t(Value);
    Bytes_[At + 1] = uint8_t(Value >> 8);
  }
  void Put32(size_t At, uint32_t Value) {
    for (int I = 0; I < 4; I++)
      Bytes_[At + I] = uint8_t(Value >> (8 * I));
  }

  // The string pool is built apart and placed after the records; its offsets are its own.
  uint32_t PoolReserve(size_t Size, size_t Alignment) {
    // Works like Reserve but on the pool, and returns an offset within the pool. Code that stores
    // one must not mix it with offsets into Bytes_.
    while (Pool_.size() % Alignment != 0)
      Pool_.push_back(0);
    uint32_t At = uint32_t(Pool_.size());
    Pool_.resize(Pool_.size() + Size, 0);
    return At;
  }
  uint32_t PoolPut(const std::vector<uint8_t> &Data, size_t Size, size_t Alignment) {
    uint32_t At = PoolReserve(Size, Alignment);
    std::copy(Data.begin(), Data.begin() + std::min(Data.size(), Size), Pool_.begin() + At);
    return At;
  }
  uint32_t PoolUcs2(const std::u16string &Text) {
    std::vector<uint8_t> Data;
    for (char16_t Unit : Text) {
      Data.push_back(uint8_t(Unit));
      Data.push_back(uint8_t(Unit >> 8));
    }
    Data.push_back(0);
    Data.push_back(0);
    return PoolPut(Data, Data.size(), 2);
  }
  uint32_t PoolAscii(const std::string &Text) {
    // Each distinct text is stored once, which matters for space names, as they repeat with each
    // of their tokens. Equal offsets in the name list are therefore normal.
    auto Known = AsciiNames_.find(Text);
    if (Known != AsciiNames_.end()) {
      return Known->second;
    }
    std::vector<uint8_t> Data(Text.begin(), Text.end());
    Data.push_back(0);
    uint32_t At = PoolPut(Data, Data.size(), 1);
    AsciiNames_[Text] = At;
    return At;
  }

  // Token spaces of the extended tokens first, then the variables' vendor GUIDs.
  void CollectGuids() {
    for (const Token *T : Tokens_) {
      if (T->Extended) {
        AddGuid(Source_.FindSpace(T->Space)->Id);
      }
    }
    for (const Token *T : Tokens_) {
      for (const Variant &V : T->Variants) {
        // For other storage kinds VariableGuid means nothing and must not take up an entry in the
        // list.
        if (T->Kind == Storage::Variable || T->Kind == Storage::VariableString) {
          AddGuid(V.VariableGuid);
        }
      }
    }
    // GUIDs are referred to by 16-bit indexes in the extended map and the variable records.
    if (Guids_.size() > 0xFFFF) {
      throw Error(Name(), 0, "more than 65535 GUIDs");
    }
  }
  void AddGuid(const Guid &Id) {
    if (std::find(Guids_.begin(), Guids_.end(), Id) == Guids_.end()) {
      Guids_.push_back(Id);
    }
  }
  uint16_t GuidIndex(const Guid &Id) const {
    // The GUID must have been gathered by CollectGuids. For one that was not, the result would be
    // the list's length, an index past its end.
    return uint16_t(std::find(Guids_.begin(), Guids_.end(), Id) - Guids_.begin());
  }

  // Buffer tokens own (maximum, current) or, per SKU, (maximum, current of each
  // listed variant).
  void LaySizeList() {
    // Entries differ in length and no index to them is stored, so they follow token order
    // strictly. Listed values of 3 and 5 bytes without max= give 5, 3, 5.
    std::vector<uint16_t> Sizes;
    for (const Token *T : Tokens_) {
      if (T->Type != ValueType::Buffer) {
        continue;
      }
      Sizes.push_back(T->MaxSize);
      if (T->Kind == Storage::Vpd) {
        // The database does not hold a VPD value, so the maximum stands in as the current size.
        // There is one such pair even when the token is per-SKU.
        Sizes.push_back(T->MaxSize);
      } else {
        for (size_t I = 0; I < T->Listed(); I++)
          Sizes.push_back(uint16_t(T->Variants[I].Value.size()));
      }
    }
    SizeList_ = Reserve(2 * Sizes.size(), 2);
    for (size_t I = 0; I < Sizes.size(); I++)
      Put16(SizeList_ + 2 * I, Sizes[I]);
  }

  // Every SKU the database knows, as a count and the IDs.
  void LaySkuList() {
    // SKU 0 is included even if no token names it. The set removes repeats and puts the IDs in
    // ascending order.
    std::set<uint8_t> Skus = {0};
    for (const Token *T : Tokens_) {
      for (const Variant &V : T->Variants)
        Skus.insert(V.Sku);
    }
    std::vector<uint8_t> List = {uint8_t(Skus.size())};
    List.insert(List.end(), Skus.begin(), Skus.end());
    SkuList_ = Put(List, List.size(), 1);
  }

  uint32_t CheckedOffset(size_t At, const Token &T) const {
    // Applied to every offset that goes into a token word. It refuses values that are too large as
    // well as those with bit 20 set, which would otherwise read as the bool mark.
    if (At > RecordOffsetMask || (At & ~size_t(RecordOffsetMask)) != 0) {
      throw Error(Name(), T.Line,
                  "token " + T.Space + "." + T.Name +
                      " would be stored past the last offset a token word holds (0xEFFFFF)");
    }
    return uint32_t(At);
  }

  uint32_t LayToken(const Token &T, size_t Index) {
    // The word holds the storage kind in the top four bits, the fixed size below it, and the
    // offset in the low bits. A per-SKU uint32 in a variable has kind 0x8 | 0x2 = 0xA and size 4,
    // so it starts as 0xA4000000.
    size_t ValueSize = T.Type == ValueType::Buffer ? T.MaxSize : FixedSize(T.Type);
    uint32_t Word = uint32_t(FixedSize(T.Type)) << 24;
    if (T.Type == ValueType::Bool) {
      Word |= BooleanBit;
    }
    uint32_t Kind = 0;
    switch (T.Kind) {
      case Storage::Plain:
        Kind = 0x0;
        break;
      case Storage::String:
        Kind = 0x1;
        break;
      case Storage::Vpd:
        Kind = 0x4;
        break;
      case Storage::Variable:
        Kind = 0x8;
        break;
      case Storage::VariableString:
        Kind = 0x9;
        break;
    }
    if (T.PerSku) {
      Kind |= 0x2;
    }
    Word |= Kind << 28;

    bool IsVariable = T.Kind == Storage::Variable || T.Kind == Storage::VariableString;
    if (!T.PerSku && T.Kind == Storage::Plain) {
      const std::vector<uint8_t> &Value = T.Variants[0].Value;
      // Also true for an empty value: a buffer with max=16 and no value gets 16 zero bytes at run
      // time and none in the image. Per-SKU tokens do not come here, because their variants must
      // lie together at one stride.
      if (std::all_of(Value.begin(), Value.end(), [](uint8_t B) { return B == 0; })) {
        // A zero default needs no stored bytes: the value lives in the zero-filled part.
        ZeroSlots_.push_back({Index, ValueSize});
        return Word;
      }
    }

    // The records of all variants, one after another at the stride the reader uses.
    size_t First = 0;
    if (IsVariable) {
      // Names and defaults are placed first and the records gathered here, because each Reserve
      // appends to Bytes_. Reserving records inside the loop would leave defaults between them and
      // break the 12-byte stride.
      std::vector<std::array<uint32_t, 4>> Records;  // name, default, guid, offset
      for (const Variant &V : T.Variants) {
        uint32_t NameAt = PoolUcs2(V.VariableName);
        size_t DefaultAt;
        if (T.Kind == Storage::VariableString) {
          // For a string the text goes into the pool, and the record's default points to a 4-byte
          // word holding the pool offset. Other variables point straight at the default's bytes.
          uint32_t Slot = PoolPut(V.Value, ValueSize, 2);
          DefaultAt = Reserve(4, 4);
          Put32(DefaultAt, Slot);
        } else {
          DefaultAt = Put(V.Value, ValueSize, 8);
        }
        Records.push_back(
            {NameAt, uint32_t(DefaultAt), GuidIndex(V.VariableGuid), V.VariableOffset});
      }
      // A per-SKU token reaches these records through a 32-bit offset, so they may lie anywhere.
      // Without SKUs the token word points to the record itself, which therefore needs an
      // addressable start.
      First = T.PerSku ? Reserve(12 * Records.size(), 4) : ReserveAddressed(12, 4);
      for (size_t I = 0; I < Records.size(); I++) {
        Put32(First + 12 * I, Records[I][0]);
        Put32(First + 12 * I + 4, Records[I][1]);
        Put16(First + 12 * I + 8, uint16_t(Records[I][2]));
        Put16(First + 12 * I + 10, uint16_t(Records[I][3]));
      }
    } else {
      // Per-variant records of one fixed stride: align the first, the rest follow.
      size_t Stride = T.Kind == Storage::Plain ? ValueSize : 4;
      if (T.PerSku && T.Kind == Storage::Plain && T.Type == ValueType::Buffer) {
        // The slots of per-SKU buffers follow the largest listed value and not max=. With max=64
        // and values of 3 and 5 bytes, the variants start 5 bytes apart.
        Stride = ValueSize = T.LargestListedValue();
      }
      size_t Alignment = T.Kind == Storage::Plain ? 8 : 4;
      std::vector<uint32_t> Slots;
      if (T.Kind == Storage::String) {
        for (const Variant &V : T.Variants)
          Slots.push_back(PoolPut(V.Value, ValueSize, 2));
      }
      First = T.PerSku ? Reserve(Stride * T.Variants.size(), Alignment)
                       : ReserveAddressed(Stride, Alignment);
      for (size_t I = 0; I < T.Variants.size(); I++) {
        const Variant &V = T.Variants[I];
        size_t At = First + Stride * I;
        switch (T.Kind) {
          case Storage::Plain:
            // Shorter values leave the rest of their slot at the zeros Reserve wrote.
            std::copy(V.Value.begin(), V.Value.begin() + std::min(V.Value.size(), ValueSize),
                      Bytes_.begin() + At);
            break;
          case Storage::String:
            Put32(At, Slots[I]);
            break;
          case Storage::Vpd:
            Put32(At, V.VpdOffset);
            break;
          default:
            break;
        }
      }
    }
    if (!T.PerSku) {
      return Word | CheckedOffset(First, T);
    }

    // The variants are reached through the record's 32-bit offset; only the
    // record itself is named by the token word.
    std::vector<uint8_t> Ids = {uint8_t(T.Listed())};
    for (size_t I = 0; I < T.Listed(); I++)
      Ids.push_back(T.Variants[I].Sku);
    size_t IdList = Put(Ids, Ids.size(), 1);
    // The word leads to this 8-byte record, which holds the offset of the variants and that of the
    // ID list. An entry's position in the ID list is also its position among the variants.
    size_t Record = ReserveAddressed(8, 4);
    Put32(Record, uint32_t(First));
    Put32(Record + 4, uint32_t(IdList));
    return Word | CheckedOffset(Record, T);
  }

  const Description &Source_;
  Phase Database_;
  BuildOptions Options_;
  std::vector<const Token *> Tokens_;
  std::vector<Guid> Guids_;
  // An index here is the offset in the finished image, so nothing may be inserted before bytes
  // already laid.
  std::vector<uint8_t> Bytes_;
  std::vector<uint8_t> Pool_;
  std::map<std::string, uint32_t> AsciiNames_;
  std::vector<std::pair<size_t, size_t>> ZeroSlots_;  // token index, bytes
  size_t TokenTable_ = 0, ExtendedMap_ = 0, GuidList_ = 0, SizeList_ = 0, SkuList_ = 0;
  size_t StringPool_ = 0;
};

}  // namespace

std::vector<uint8_t> BuildDatabase(const Description &Source, Phase Database,
                                   const BuildOptions &Options) {
  return Layout(Source, Database, Options).Make();
}

// The PEI image is built first. If either one throws, the caller gets neither.
Images Build(const Description &Source, const BuildOptions &Options) {
  return {BuildDatabase(Source, Phase::Pei, Options), BuildDatabase(Source, Phase::Dxe, Options)};
}

// Gathers the VPD values of both phases, each at its offset less Base. The region reaches to the
// end of the furthest value, and gaps are zero. It is empty when no token uses VPD.
std::vector<uint8_t> BuildVpdRegion(const Description &Source, uint32_t Base) {
  std::vector<uint8_t> Region;
  std::vector<std::pair<uint64_t, uint64_t>> Taken;  // [from, to) relative to Base
  for (const Token &T : Source.Tokens) {
    if (T.Kind != Storage::Vpd) {
      continue;
    }
    size_t Size = T.Type == ValueType::Buffer ? T.MaxSize : FixedSize(T.Type);
    // Includes the default behind the listed SKUs, which has a VPD offset of its own.
    for (const Variant &V : T.Variants) {
      if (V.VpdOffset < Base) {
        throw Error("VPD region", T.Line,
                    "token " + T.Space + "." + T.Name + " is stored below the VPD base");
      }
      // The check above keeps this unsigned subtraction from wrapping. With Base 0x1000, a uint32
      // at 0x1008 takes [8, 12).
      uint64_t From = V.VpdOffset - Base, To = From + Size;
      for (auto [A, B] : Taken) {
        // The ranges exclude their ends, so [8, 12) and [12, 16) may touch. Variants of one token
        // are compared too: two SKUs that take the same default vpd= are refused unless the value
        // has no bytes.
        if (From < B && A < To) {
          throw Error("VPD region", T.Line,
                      "token " + T.Space + "." + T.Name + " overlaps another VPD value");
        }
      }
      Taken.push_back({From, To});
      if (Region.size() < To) {
        Region.resize(To, 0);
      }
      // A buffer value shorter than max= leaves zeros up to its full size, and that whole size is
      // reserved against overlaps.
      std::copy(V.Value.begin(), V.Value.begin() + std::min(V.Value.size(), Size),
                Region.begin() + From);
    }
  }
  return Region;
}

std::string Listing(const Description &Source) {
  std::ostringstream Out;
  for (Phase Database : {Phase::Pei, Phase::Dxe}) {
    // This is the order in which Number counted, so the lines come out with ascending system
    // numbers, PEI before DXE.
    for (const Token *T : Source.InTokenOrder(Database)) {
      Out << T->SystemNumber << '\t' << (Database == Phase::Pei ? "pei" : "dxe") << '\t';
      if (T->Extended) {
        // std::hex stays in force on a stream, so std::dec is needed to keep the next system
        // number decimal.
        Out << "ext=0x" << std::hex << T->ExtendedNumber << std::dec;
      } else {
        Out << "local";
      }
      Out << '\t' << T->Space << '.' << T->Name << '\t' << ToString(T->Type) << '\t'
          << ToString(T->Kind) << (T->PerSku ? " per-sku" : "") << '\n';
    }
  }
  return Out.str();
}

}  // namespace configdb
