// Reading database images back into a description.
#include "tools/configdb/decode.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "tools/configdb/configdb.h"
#include "tools/configdb/format.h"

namespace configdb {

namespace {

// The buffer holds "0x", sixteen digits and the terminator. The cast is there because uint64_t is
// not unsigned long long on every platform, and the format needs that exact type.
std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", (unsigned long long)Value);
  return Text;
}

}  // namespace

// The offset goes into the message in hexadecimal and is also kept on its own, so a caller can use
// it without taking the text apart.
DecodeError::DecodeError(const std::string &File, uint64_t Offset, const std::string &Message)
    : std::runtime_error(File + ": " + Hex(Offset) + ": " + Message), Offset_(Offset) {}

namespace {

using namespace format;

// One image as the driver sees it: the stored part, then ZeroDataLength zeros.
class Image {
 public:
  // The order of the checks matters. Stored32 and Stored16 index the bytes without a bounds check,
  // so the file must be known to hold a whole header before the first field is read.
  explicit Image(const ImageFile &File) : File_(File) {
    if (File.Bytes.size() < HeaderSize) {
      Fail(0, "shorter than the " + std::to_string(HeaderSize) + "-byte header (" +
                  std::to_string(File.Bytes.size()) + " bytes)");
    }
    DataLength_ = Stored32(DataLengthAt);
    if (DataLength_ < HeaderSize) {
      Fail(DataLengthAt,
           "DataLength " + std::to_string(DataLength_) + " leaves no room for the header");
    }
    if (DataLength_ > File.Bytes.size()) {
      Fail(DataLengthAt, "DataLength " + std::to_string(DataLength_) +
                             " is past the end of the file (" + std::to_string(File.Bytes.size()) +
                             " bytes)");
    }
    // The sum is done in 64 bits because two large 32-bit lengths would otherwise wrap to a small
    // size.
    Size_ = uint64_t(DataLength_) + Stored32(ZeroDataLengthAt);
    TokenCount_ = Stored16(TokenCountAt);
    ExtendedCount_ = Stored16(ExtendedCountAt);
    GuidCount_ = Stored16(GuidCountAt);
    // Reader::Read subtracts the extended count from the token count to find the locals. With
    // unsigned numbers, a larger extended count would wrap there.
    if (ExtendedCount_ > TokenCount_) {
      Fail(ExtendedCountAt, "more extended tokens (" + std::to_string(ExtendedCount_) +
                                ") than tokens (" + std::to_string(TokenCount_) + ")");
    }
    // The tables must lie in the stored bytes, not in the zero tail. The size list has no count in
    // the header to check here, so Reader bounds it entry by entry through U16.
    TableFits(TokenTableAt, TokenCount_, 4, "token table");
    TableFits(ExtendedMapAt, ExtendedCount_, 8, "extended-token map");
    TableFits(GuidListAt, GuidCount_, 16, "GUID list");
    // An offset of 0 means that the image has no name list. HasNames uses the same test.
    if (Stored32(NameListAt) != 0) {
      TableFits(NameListAt, TokenCount_, 8, "name list");
    }
  }

  // Marked noreturn so that callers can fail in the middle of a switch or a check and go on as if
  // the condition holds.
  [[noreturn]] void Fail(uint64_t At, const std::string &Message) const {
    throw DecodeError(File_.Name, At, Message);
  }

  // For header fields: At is not checked against the file. Offsets taken from the image itself go
  // through Range, U32, U16 or U8 instead.
  uint32_t Field32(uint64_t At) const { return Stored32(At); }
  uint16_t Field16(uint64_t At) const { return Stored16(At); }
  uint8_t ActiveSku() const { return File_.Bytes[ActiveSkuAt]; }
  unsigned TokenCount() const { return TokenCount_; }
  unsigned ExtendedCount() const { return ExtendedCount_; }
  unsigned GuidCount() const { return GuidCount_; }
  bool HasNames() const { return Stored32(NameListAt) != 0; }

  // Length bytes at At of the run-time database; Blame is the offset that led there.
  std::vector<uint8_t> Range(uint64_t At, uint64_t Length, uint64_t Blame,
                             const std::string &What) const {
    // Written as a subtraction, after At is known to be within Size_, so that a huge At or Length
    // cannot wrap the sum and pass.
    if (At > Size_ || Length > Size_ - At) {
      Fail(Blame, What + " at " + Hex(At) + " (" + std::to_string(Length) +
                      " bytes) lies outside the database (" + std::to_string(Size_) + " bytes)");
    }
    std::vector<uint8_t> Out(Length, 0);
    // Copying stops at the stored part and the rest keeps its zeros. With DataLength 100 and a
    // zero tail of 20, four bytes at 98 give two stored bytes and two zeros.
    for (uint64_t I = 0; I < Length && At + I < DataLength_; I++)
      Out[I] = File_.Bytes[At + I];
    return Out;
  }
  uint32_t U32(uint64_t At, uint64_t Blame, const std::string &What) const {
    std::vector<uint8_t> B = Range(At, 4, Blame, What);
    // The top byte is widened first because shifting a byte of 0x80 or more by 24 would reach the
    // sign bit of an int.
    return B[0] | B[1] << 8 | B[2] << 16 | uint32_t(B[3]) << 24;
  }
  uint16_t U16(uint64_t At, uint64_t Blame, const std::string &What) const {
    std::vector<uint8_t> B = Range(At, 2, Blame, What);
    return uint16_t(B[0] | B[1] << 8);
  }
  uint8_t U8(uint64_t At, uint64_t Blame, const std::string &What) const {
    return Range(At, 1, Blame, What)[0];
  }
  Guid GuidAt(unsigned Index, uint64_t Blame) const {
    // The constructor has already checked that GuidCount_ entries fit, so checking the index is
    // enough to keep the read inside the list.
    if (Index >= GuidCount_) {
      Fail(Blame, "GUID index " + std::to_string(Index) + " is past the GUID list (" +
                      std::to_string(GuidCount_) + " entries)");
    }
    Guid Id;
    std::vector<uint8_t> B = Range(Field32(GuidListAt) + 16ull * Index, 16, Blame, "GUID");
    std::copy(B.begin(), B.end(), Id.Bytes.begin());
    return Id;
  }
  // Offset counts from the start of the string pool. The loop ends at a zero byte or, when none
  // comes, in U8's failure at the end of the database, so it cannot run on. Zeros of the tail also
  // end a name.
  std::string PoolAscii(uint64_t Offset, uint64_t Blame) const {
    uint64_t At = uint64_t(Field32(StringPoolAt)) + Offset;
    std::string Text;
    for (;; At++) {
      uint8_t C = U8(At, Blame, "an unterminated name");
      if (C == 0) {
        return Text;
      }
      Text += char(C);
    }
  }
  // Like PoolAscii but in steps of two bytes. Units are kept as they are, surrogates included;
  // Quoted decides later whether a description can hold them.
  std::u16string PoolUcs2(uint64_t Offset, uint64_t Blame) const {
    uint64_t At = uint64_t(Field32(StringPoolAt)) + Offset;
    std::u16string Text;
    for (;; At += 2) {
      char16_t C = U16(At, Blame, "an unterminated variable name");
      if (C == 0) {
        return Text;
      }
      Text += C;
    }
  }

 private:
  uint32_t Stored32(uint64_t At) const {
    const auto &B = File_.Bytes;
    return B[At] | B[At + 1] << 8 | B[At + 2] << 16 | uint32_t(B[At + 3]) << 24;
  }
  uint16_t Stored16(uint64_t At) const {
    return uint16_t(File_.Bytes[At] | File_.Bytes[At + 1] << 8);
  }
  // A table with no entries passes whatever its offset is. The product and sum are 64-bit, so
  // large offsets do not wrap.
  void TableFits(uint64_t Field, uint64_t Count, uint64_t EntrySize,
                 const std::string &What) const {
    if (Count != 0 && uint64_t(Stored32(Field)) + Count * EntrySize > DataLength_) {
      Fail(Field, "the " + What + " (" + std::to_string(Count) + " entries at " +
                      Hex(Stored32(Field)) + ") runs past the stored part (" +
                      std::to_string(DataLength_) + " bytes)");
    }
  }

  // A reference, not a copy: the ImageFile must outlive this object.
  const ImageFile &File_;
  uint32_t DataLength_ = 0;
  // The run-time size, stored part plus zero tail, which is the limit that Range enforces.
  uint64_t Size_ = 0;
  unsigned TokenCount_ = 0, ExtendedCount_ = 0, GuidCount_ = 0;
};

// ---------------------------------------------------------------------------
// Tokens as read
// ---------------------------------------------------------------------------

struct READ_VARIANT {
  int Sku = -1;  // -1: the default stored after the listed variants
  std::vector<uint8_t> Value;
  bool HasValue = true;  // VPD values are not in the database
  uint32_t Vpd = 0;
  std::u16string VariableName;
  Guid VariableGuid;
  uint16_t VariableOffset = 0;
};

// A token as Reader finds it and Writer prints it. Variants follow the order of Skus, with one
// more entry at the end (Sku -1) when a per-SKU list lacks SKU 0. A token that is not per-SKU has
// exactly one variant and no Skus.
struct READ_TOKEN {
  Phase Database = Phase::Dxe;
  uint32_t System = 0;
  bool Extended = false;
  uint32_t ExtendedNumber = 0;
  // Set from the extended map, so it stays empty for local tokens. Writer uses that to tell which
  // spaces have a known GUID.
  std::optional<Guid> SpaceGuid;
  std::string SpaceName, Name;
  ValueType Type = ValueType::Uint8;
  Storage Kind = Storage::Plain;
  uint16_t MaxSize = 0;
  bool PerSku = false;
  std::vector<uint8_t> Skus;  // the listed SKUs
  std::vector<READ_VARIANT> Variants;
};

// The default case stands for 8 bytes: ReadToken rejects other sizes, and a boolean flag on
// anything but one byte, before it calls this.
ValueType TypeOf(unsigned Size, bool Boolean) {
  switch (Size) {
    case 0:
      return ValueType::Buffer;
    case 1:
      return Boolean ? ValueType::Bool : ValueType::Uint8;
    case 2:
      return ValueType::Uint16;
    case 4:
      return ValueType::Uint32;
    default:
      return ValueType::Uint64;
  }
}

// Turns one image into tokens. FirstSystem is the system number of the image's first token, so
// index and system number convert by adding or subtracting it. The Image is held by reference and
// must outlive the reader.
class Reader {
 public:
  Reader(const Image &Db, Phase Database, uint32_t FirstSystem)
      : Db_(Db), Database_(Database), First_(FirstSystem) {}

  std::vector<READ_TOKEN> Read() {
    std::vector<READ_TOKEN> Tokens;
    // The size list has no per-token index: a buffer's entries start where those of the earlier
    // buffers end. This position is therefore carried through the loop, and tokens must be read in
    // table order without skipping one.
    uint64_t SizeIndex = 0;
    unsigned Locals = Db_.TokenCount() - Db_.ExtendedCount();
    for (unsigned I = 0; I < Db_.TokenCount(); I++) {
      READ_TOKEN T;
      T.Database = Database_;
      T.System = First_ + I;
      T.Extended = I >= Locals;
      ReadToken(I, SizeIndex, T);
      Tokens.push_back(std::move(T));
    }
    ReadExtendedMap(Tokens);
    ReadNames(Tokens);
    return Tokens;
  }

 private:
  void ReadToken(unsigned I, uint64_t &SizeIndex, READ_TOKEN &T) {
    uint64_t WordAt = Db_.Field32(TokenTableAt) + 4ull * I;
    uint32_t Word = Db_.U32(WordAt, WordAt, "token word");
    // Bits 24 to 27 are the value size and bits 28 to 31 the storage kind. A top byte of 0x24
    // gives size 4 and kind 2, a per-SKU plain uint32.
    unsigned Size = (Word >> 24) & 0xF;
    unsigned Kind = Word >> 28;
    bool Boolean = (Word & BooleanBit) != 0;
    uint32_t Offset = Word & RecordOffsetMask;
    std::string Which = "token " + std::to_string(I) + " (" + Hex(Word) + ")";
    if (Size != 0 && Size != 1 && Size != 2 && Size != 4 && Size != 8) {
      Db_.Fail(WordAt, Which + ": value size " + std::to_string(Size) + " is not 0, 1, 2, 4 or 8");
    }
    if (Boolean && Size != 1) {
      Db_.Fail(WordAt,
               Which + ": the boolean flag on a value of " + std::to_string(Size) + " bytes");
    }
    T.Type = TypeOf(Size, Boolean);
    T.PerSku = (Kind & 2) != 0;
    // Bit 1 of the kind says per-SKU and is masked off, so each case covers both forms. Kind 0xA
    // is 0x8 with that bit: a per-SKU variable.
    switch (Kind & ~2u) {
      case 0x0:
        T.Kind = Storage::Plain;
        break;
      case 0x1:
        T.Kind = Storage::String;
        break;
      case 0x4:
        T.Kind = Storage::Vpd;
        break;
      case 0x8:
        T.Kind = Storage::Variable;
        break;
      case 0x9:
        T.Kind = Storage::VariableString;
        break;
      default:
        Db_.Fail(WordAt, Which + ": unknown storage kind " + Hex(Kind));
    }
    if ((T.Kind == Storage::String || T.Kind == Storage::VariableString) && Size != 0) {
      Db_.Fail(WordAt, Which + ": string storage of a value of " + std::to_string(Size) + " bytes");
    }

    // Where the variants are, and which SKUs they belong to.
    uint64_t First = Offset;
    // A per-SKU token's offset leads to a record of two 32-bit offsets, first the variants and
    // then the SKU-ID list. The list is a count byte followed by that many one-byte IDs.
    if (T.PerSku) {
      First = Db_.U32(Offset, WordAt, Which + ": per-SKU record");
      uint32_t List = Db_.U32(uint64_t(Offset) + 4, WordAt, Which + ": per-SKU record");
      uint64_t ListBlame = uint64_t(Offset) + 4;
      uint8_t Count = Db_.U8(List, ListBlame, Which + ": SKU-ID list");
      T.Skus = Db_.Range(uint64_t(List) + 1, Count, ListBlame, Which + ": SKU-ID list");
      std::set<uint8_t> Seen;
      for (uint8_t Sku : T.Skus) {
        // A SKU listed twice would give two variants the same "@S" suffix in the description, so
        // it cannot be written back.
        if (!Seen.insert(Sku).second) {
          Db_.Fail(ListBlame, Which + ": SKU " + std::to_string(Sku) + " is listed twice");
        }
      }
    }
    size_t Listed = T.PerSku ? T.Skus.size() : 1;
    // A list without SKU 0 is followed by one unlisted default. An empty list counts too: Listed
    // is then 0 and that default is the sole variant.
    bool Unlisted = T.PerSku && std::find(T.Skus.begin(), T.Skus.end(), 0) == T.Skus.end();

    // Sizes: the maximum, then the current size of each listed variant.
    std::vector<uint16_t> Sizes(Listed, uint16_t(Size));
    if (Size == 0) {
      uint64_t ListAt = Db_.Field32(SizeListAt);
      auto Entry = [&](uint64_t Index) {
        return Db_.U16(ListAt + 2 * Index, WordAt,
                       Which + ": size-list entry " + std::to_string(Index));
      };
      T.MaxSize = Entry(SizeIndex);
      // Single tokens and all VPD tokens take two entries, the maximum and one current size. Other
      // per-SKU buffers take the maximum and one entry for each listed SKU: with three SKUs and
      // SizeIndex 5, the entries are 5 to 8 and the next buffer starts at 9.
      bool Pair = !T.PerSku || T.Kind == Storage::Vpd;
      for (size_t V = 0; V < Listed; V++) {
        // A VPD value is not in the image, so the maximum stands in for its size and the
        // current-size entry is passed over unread.
        Sizes[V] = T.Kind == Storage::Vpd ? T.MaxSize : Entry(SizeIndex + 1 + (Pair ? 0 : V));
        if (Sizes[V] > T.MaxSize) {
          Db_.Fail(ListAt + 2 * (SizeIndex + 1 + (Pair ? 0 : V)),
                   Which + ": current size " + std::to_string(Sizes[V]) + " is above the maximum " +
                       std::to_string(T.MaxSize));
        }
      }
      SizeIndex += Pair ? 2 : 1 + Listed;
    }
    // The default after the list has no size entry: it is as large as the largest
    // listed value, the stride of plain variants.
    uint16_t Largest = 0;
    // Inside this loop Listed is one size and hides the count of the same name, which applies
    // again after it.
    for (uint16_t Listed : Sizes)
      Largest = std::max(Largest, Listed);
    // Listed buffer sizes 3 and 5 give the default 5 bytes. With an empty list Largest is 0, so a
    // default that is not VPD-stored is read as zero bytes. Fixed types keep their own size.
    if (Unlisted) {
      Sizes.push_back(Size == 0 && T.Kind != Storage::Vpd ? Largest
                                                          : uint16_t(Size == 0 ? T.MaxSize : Size));
    }

    uint64_t Stride = 0;
    switch (T.Kind) {
      case Storage::Plain:
        // Per-SKU buffers are spaced by the largest listed value, not by the maximum. Sizes 3 and
        // 5 with a maximum of 16 put the slots at First, First + 5 and, for an unlisted default,
        // First + 10. A single token has just slot 0, so its stride has no effect.
        Stride = Size != 0 ? Size : T.PerSku ? Largest : T.MaxSize;
        break;
      case Storage::String:
      case Storage::Vpd:
        // String and VPD variants are 32-bit offsets, so their records lie 4 bytes apart whatever
        // the value size is; variable records below take 12.
        Stride = 4;
        break;
      default:
        Stride = 12;
        break;
    }
    for (size_t V = 0; V < Sizes.size(); V++) {
      READ_VARIANT Variant;
      Variant.Sku = V < Listed ? (T.PerSku ? T.Skus[V] : 0) : -1;
      std::string Label =
          Which + (T.PerSku ? (Variant.Sku < 0 ? ", the default after its SKU list"
                                               : ", SKU " + std::to_string(Variant.Sku))
                            : "");
      // A bad variant address is blamed on what supplied it: the per-SKU record, or the token word
      // when there is no such record.
      ReadVariant(First + Stride * V, Sizes[V], T, Label, T.PerSku ? uint64_t(Offset) : WordAt,
                  Variant);
      T.Variants.push_back(std::move(Variant));
    }
  }

  void ReadVariant(uint64_t At, uint16_t Size, const READ_TOKEN &T, const std::string &Label,
                   uint64_t Blame, READ_VARIANT &V) {
    uint64_t Pool = Db_.Field32(StringPoolAt);
    switch (T.Kind) {
      case Storage::Plain:
        V.Value = Db_.Range(At, Size, Blame, Label + ": value");
        break;
      case Storage::String:
        // The record holds an offset into the string pool, not into the database, so the pool's
        // start is added.
        V.Value = Db_.Range(Pool + Db_.U32(At, Blame, Label + ": string record"), Size, At,
                            Label + ": string value");
        break;
      case Storage::Vpd:
        V.Vpd = Db_.U32(At, Blame, Label + ": VPD record");
        // Keeps Writer from printing a value attribute, since the empty Value here means unknown,
        // not zero bytes.
        V.HasValue = false;
        break;
      case Storage::Variable:
      case Storage::VariableString: {
        // Checks the whole record at once, which is why the reads of its fields below can pass an
        // empty label. It holds the name's pool offset at 0, the default's offset at 4, the GUID
        // index at 8 and the offset inside the variable at 10.
        Db_.Range(At, 12, Blame, Label + ": variable record");
        V.VariableName = Db_.PoolUcs2(Db_.U32(At, At, ""), At);
        if (V.VariableName.empty()) {
          Db_.Fail(At, Label + ": the variable has no name");
        }
        uint64_t Default = Db_.U32(At + 4, At, "");
        // Here the default takes one more step: offset 4 leads to a string record, and that record
        // holds the pool offset of the bytes.
        if (T.Kind == Storage::VariableString) {
          Default = Pool + Db_.U32(Default, At + 4, Label + ": default's string record");
        }
        V.Value = Db_.Range(Default, Size, At + 4, Label + ": default value");
        V.VariableGuid = Db_.GuidAt(Db_.U16(At + 8, At, ""), At + 8);
        V.VariableOffset = Db_.U16(At + 10, At, "");
        break;
      }
    }
  }

  // Adds number and space GUID to the extended tokens. An entry is 8 bytes: the 32-bit extended
  // number, the 16-bit system number and the 16-bit GUID index. It indexes Tokens by system
  // number, so it must run after all tokens are read.
  void ReadExtendedMap(std::vector<READ_TOKEN> &Tokens) {
    uint64_t Map = Db_.Field32(ExtendedMapAt);
    std::set<uint32_t> Mapped;
    for (unsigned E = 0; E < Db_.ExtendedCount(); E++) {
      uint64_t At = Map + 8ull * E;
      uint32_t Number = Db_.U32(At, At, "extended entry");
      uint16_t System = Db_.U16(At + 4, At, "extended entry");
      Guid Space = Db_.GuidAt(Db_.U16(At + 6, At, "extended entry"), At + 6);
      // The lower bound is tested first so that the subtraction cannot wrap. With First_ 11,
      // system number 13 is Tokens[2].
      if (System < First_ || System >= First_ + Tokens.size() ||
          !Tokens[System - First_].Extended) {
        Db_.Fail(At + 4, "extended entry " + std::to_string(E) + " names token " +
                             std::to_string(System) +
                             ", which is not an extended token of this database");
      }
      // The number alone may repeat: it is the pair of number and space GUID that must be unique,
      // so both are compared with each earlier entry.
      for (unsigned Earlier = 0; Earlier < E; Earlier++) {
        uint64_t Other = Map + 8ull * Earlier;
        if (Db_.U32(Other, Other, "") == Number &&
            Db_.GuidAt(Db_.U16(Other + 6, Other, ""), Other + 6) == Space) {
          Db_.Fail(At,
                   "extended number " + Hex(Number) + " of " + ToString(Space) + " is given twice");
        }
      }
      if (!Mapped.insert(System).second) {
        Db_.Fail(At + 4, "token " + std::to_string(System) + " has two extended entries");
      }
      if (Number == 0) {
        Db_.Fail(At, "extended number 0 is reserved");
      }
      READ_TOKEN &T = Tokens[System - First_];
      T.ExtendedNumber = Number;
      T.SpaceGuid = Space;
    }
    for (const READ_TOKEN &T : Tokens) {
      if (T.Extended && !T.SpaceGuid) {
        Db_.Fail(ExtendedMapAt,
                 "extended token " + std::to_string(T.System) + " has no entry in the map");
      }
    }
  }

  // The name list runs parallel to the token table, with two pool offsets an entry: the space's
  // name, then the token's. Without a list the names stay empty and Writer::NameSpaces makes them
  // up.
  void ReadNames(std::vector<READ_TOKEN> &Tokens) {
    if (!Db_.HasNames()) {
      return;
    }
    uint64_t List = Db_.Field32(NameListAt);
    for (size_t I = 0; I < Tokens.size(); I++) {
      uint64_t At = List + 8 * I;
      Tokens[I].SpaceName = Db_.PoolAscii(Db_.U32(At, At, "name entry"), At);
      Tokens[I].Name = Db_.PoolAscii(Db_.U32(At + 4, At, "name entry"), At + 4);
      for (uint64_t Which : {At, At + 4}) {
        const std::string &Text = Which == At ? Tokens[I].SpaceName : Tokens[I].Name;
        // The description writes these names unquoted and joined by a dot, so a space, dot or
        // quote in one would change how the line is read. The cast keeps bytes above 0x7F from
        // reaching isalnum as negative numbers.
        bool Valid = !Text.empty() && std::all_of(Text.begin(), Text.end(), [](char C) {
          return std::isalnum((unsigned char)C) || C == '_';
        });
        if (!Valid) {
          Db_.Fail(Which, "name '" + Text + "' is not letters, digits and '_'");
        }
      }
    }
  }

  const Image &Db_;
  Phase Database_;
  uint32_t First_;
};

// ---------------------------------------------------------------------------
// Writing the description
// ---------------------------------------------------------------------------

// Text the description reads back to the same bytes, or nothing.
std::optional<std::string> Quoted(const std::u16string &Units) {
  std::string Out;
  for (char16_t C : Units) {
    // A quote or backslash needs a backslash before it, or it would end the text or start an
    // escape.
    if (C == '\\' || C == '"') {
      Out += '\\';
      Out += char(C);
    } else if (C >= 0x20 && C < 0x7F) {
      Out += char(C);
    } else if (C == '\n' || C == '\t' || C == '\r') {
      Out += C == '\n' ? "\\n" : C == '\t' ? "\\t" : "\\r";
    } else if (C >= 0xA0 && (C < 0xD800 || C > 0xDFFF)) {
      // UTF-8, as the description is read.
      if (C < 0x800) {
        Out += char(0xC0 | (C >> 6));
      } else {
        // Units from 0x800 take three bytes, smaller ones two: 0x20AC becomes E2 82 AC, while 0xE9
        // becomes C3 A9.
        Out += char(0xE0 | (C >> 12));
        Out += char(0x80 | ((C >> 6) & 0x3F));
      }
      Out += char(0x80 | (C & 0x3F));
    } else {
      // Other control characters and surrogates have no form here. The caller must handle the
      // empty result.
      return std::nullopt;
    }
  }
  return "\"" + Out + "\"";
}

// Picks the most readable form that keeps every byte, trying ASCII, then UCS-2, then a byte list.
// {0x41,0x00} gives "A", {0x41,0x00,0x00,0x00} gives L"A", and a value without a terminator gives
// bytes. An empty value gives {}.
std::string BufferText(const std::vector<uint8_t> &Value) {
  size_t N = Value.size();
  // ASCII text: printable bytes, then the one terminator.
  if (N >= 1 && Value[N - 1] == 0 && std::all_of(Value.begin(), Value.end() - 1, [](uint8_t B) {
        return B >= 0x20 && B < 0x7F;
      })) {
    // Quoted cannot come back empty here, because the test above lets through printable characters
    // alone. The terminator is dropped since quoted text implies it.
    return *Quoted(std::u16string(Value.begin(), Value.end() - 1));
  }
  // UCS-2 text: units of the same kind, then the one terminator.
  if (N >= 2 && N % 2 == 0 && Value[N - 1] == 0 && Value[N - 2] == 0) {
    std::u16string Units;
    bool Text = true;
    // The bound leaves out the last unit, the terminator. Two zero bytes alone therefore give
    // empty L"" text.
    for (size_t I = 0; I + 2 < N; I += 2) {
      char16_t C = char16_t(Value[I] | Value[I + 1] << 8);
      Text &= C >= 0x20 && C < 0x7F;
      Units += C;
    }
    if (Text) {
      return "L" + *Quoted(Units);
    }
  }
  std::string Out = "{";
  for (size_t I = 0; I < N; I++) {
    char Byte[8];
    std::snprintf(Byte, sizeof(Byte), "%s0x%02X", I ? "," : "", Value[I]);
    Out += Byte;
  }
  return Out + "}";
}

std::string ValueText(ValueType Type, const std::vector<uint8_t> &Value) {
  if (Type == ValueType::Buffer) {
    return BufferText(Value);
  }
  uint64_t Number = 0;
  // Values are little-endian, so the bytes are taken from the last to the first: {0x34,0x12} gives
  // 0x1234, printed as 4660.
  for (size_t I = Value.size(); I-- > 0;)
    Number = Number << 8 | Value[I];
  if (Type == ValueType::Bool) {
    // A boolean stored as a byte other than 0 or 1 is printed as its number, so that it is not
    // lost by becoming true.
    return Number == 0 ? "false" : Number == 1 ? "true" : std::to_string(Number);
  }
  // Counts and small settings read best in decimal, masks and patterns in hexadecimal.
  return Number < 0x10000 ? std::to_string(Number) : Hex(Number);
}

// Turns the tokens of both images into description text. It keeps its own copy of the tokens
// because NameSpaces fills in missing names; the images are held by reference for their headers
// and for error offsets.
class Writer {
 public:
  Writer(const Image &Pei, const Image &Dxe, std::vector<READ_TOKEN> Tokens)
      : Pei_(Pei), Dxe_(Dxe), Tokens_(std::move(Tokens)) {}

  std::string Write() {
    // Must come first: it fills Spaces_ and the token names that everything below prints.
    NameSpaces();
    std::ostringstream Out;
    Out << "# Read back by configdb --decode.\n";
    for (const auto &[Name, Id] : Spaces_) {
      Out << "space " << Name << ' ' << ToString(Id) << '\n';
    }
    if (Pei_.ActiveSku() == Dxe_.ActiveSku()) {
      Out << "sku " << int(Pei_.ActiveSku()) << '\n';
    } else {
      Out << "sku pei " << int(Pei_.ActiveSku()) << "\nsku dxe " << int(Dxe_.ActiveSku()) << '\n';
    }
    // One list is enough for the statement, which has no form for a single database.
    if (Pei_.HasNames() || Dxe_.HasNames()) {
      Out << "names\n";
    }
    for (const READ_TOKEN &T : Tokens_) {
      Out << TokenLine(T) << '\n';
    }
    return Out.str();
  }

 private:
  const Image &Of(const READ_TOKEN &T) const { return T.Database == Phase::Pei ? Pei_ : Dxe_; }

  // Token spaces: their names from the name lists (or made up), their GUIDs from
  // the extended maps (the nil GUID for spaces of local tokens only, which the
  // database does not store).
  void NameSpaces() {
    // One map serves both images, so a space used by PEI and DXE tokens gets the same made-up name
    // in each. Names count up as new GUIDs appear: Space1, Space2 and so on.
    std::map<Guid, std::string, GuidLess> Made;
    for (READ_TOKEN &T : Tokens_) {
      const Image &Db = Of(T);
      if (!Db.HasNames()) {
        if (T.SpaceGuid) {
          if (Made.count(*T.SpaceGuid) == 0) {
            std::string Name = "Space" + std::to_string(Made.size() + 1);
            Made[*T.SpaceGuid] = Name;
          }
          T.SpaceName = Made[*T.SpaceGuid];
        } else {
          T.SpaceName = "Local";
        }
        // System numbers do not repeat across the two images, so these names do not clash with
        // each other even though all local tokens share one space.
        T.Name = "Token" + std::to_string(T.System);
      }
    }
    // Spaces with a known GUID are declared before those of local tokens. In a single pass, a
    // local token could declare its space with the nil GUID first, and an extended token of that
    // space would then fail as a second GUID.
    for (const READ_TOKEN &T : Tokens_) {
      if (T.SpaceGuid) {
        Declare(T, *T.SpaceGuid);
      }
    }
    for (const READ_TOKEN &T : Tokens_) {
      if (!T.SpaceGuid && Find(T.SpaceName) == nullptr) {
        Declare(T, Guid{});
      }
    }
    std::set<std::pair<std::string, std::string>> Names;
    for (const READ_TOKEN &T : Tokens_) {
      if (!Names.insert({T.SpaceName, T.Name}).second) {
        Of(T).Fail(Of(T).Field32(NameListAt),
                   "token " + T.SpaceName + "." + T.Name + " is named twice");
      }
    }
  }
  struct GuidLess {
    bool operator()(const Guid &A, const Guid &B) const { return A.Bytes < B.Bytes; }
  };
  // The pointer leads into Spaces_, so it is valid until the next space is added.
  const Guid *Find(const std::string &Name) const {
    for (const auto &[Known, Id] : Spaces_) {
      if (Known == Name)
        return &Id;
    }
    return nullptr;
  }
  // Repeating a name with the same GUID does nothing; with another GUID it fails, because a
  // description can give a name one GUID.
  void Declare(const READ_TOKEN &T, const Guid &Id) {
    const Guid *Known = Find(T.SpaceName);
    if (Known == nullptr) {
      Spaces_.push_back({T.SpaceName, Id});
    } else if (!(*Known == Id)) {
      Of(T).Fail(Of(T).Field32(NameListAt), "token space " + T.SpaceName +
                                                " is named for two GUIDs, " + ToString(*Known) +
                                                " and " + ToString(Id));
    }
  }
  // Prefers a declared space's name, the first one if several share the GUID, and falls back to
  // the registry form.
  std::string GuidText(const Guid &Id) const {
    for (const auto &[Name, Known] : Spaces_) {
      if (Known == Id)
        return Name;
    }
    return ToString(Id);
  }

  // The attributes of one variant: Suffix is "@S", or "" for the default.
  std::string Attributes(const READ_TOKEN &T, const READ_VARIANT &V, const std::string &Suffix) {
    std::string Out;
    if (V.HasValue) {
      Out += " value" + Suffix + "=" + ValueText(T.Type, V.Value);
    }
    if (T.Kind == Storage::Vpd) {
      Out += " vpd" + Suffix + "=" + Hex(V.Vpd);
    }
    if (T.Kind == Storage::Variable || T.Kind == Storage::VariableString) {
      std::optional<std::string> Name = Quoted(V.VariableName);
      if (!Name) {
        // Index of the token in its own table, times the 4-byte word size, to point the error at
        // its token word.
        Of(T).Fail(Of(T).Field32(TokenTableAt) + 4ull * (T.System - First(T)),
                   "token " + T.SpaceName + "." + T.Name +
                       ": its variable name holds a character a description cannot give");
      }
      Out +=
          " variable" + Suffix + "=L" + *Name + " guid" + Suffix + "=" + GuidText(V.VariableGuid);
      if (V.VariableOffset != 0) {
        Out += " offset" + Suffix + "=" + std::to_string(V.VariableOffset);
      }
    }
    return Out;
  }
  // Must agree with the first numbers Decode gives the two readers: with 10 PEI tokens, DXE
  // numbers start at 11.
  uint32_t First(const READ_TOKEN &T) const {
    return T.Database == Phase::Pei ? 1 : 1 + Pei_.TokenCount();
  }

  std::string TokenLine(const READ_TOKEN &T) {
    std::string Out = std::string(T.Database == Phase::Pei ? "pei " : "dxe ") + T.SpaceName + "." +
                      T.Name + (T.Extended ? " ext=" + Hex(T.ExtendedNumber) : " local") + " " +
                      ToString(T.Type);
    if (T.Kind != Storage::Plain) {
      Out += std::string(" storage=") + ToString(T.Kind);
    }
    if (T.Type == ValueType::Buffer) {
      // Written even when it equals the value's size. Left out, the maximum would become the
      // largest value, so a 5-byte value in a 16-byte buffer would shrink to 5.
      Out += " max=" + std::to_string(T.MaxSize);
    }
    if (!T.PerSku) {
      return Out + Attributes(T, T.Variants[0], "");
    }
    // The list is written in stored order, which is also the order of the variants. An empty list
    // still gives "skus=", which keeps the token per-SKU.
    Out += " skus=";
    for (size_t I = 0; I < T.Skus.size(); I++) {
      Out += (I ? "," : "") + std::to_string(T.Skus[I]);
    }
    for (const READ_VARIANT &V : T.Variants) {
      // The unlisted default gets its attributes without a suffix, the form the description uses
      // for SKUs outside the list.
      Out += Attributes(T, V, V.Sku < 0 ? "" : "@" + std::to_string(V.Sku));
    }
    return Out;
  }

  const Image &Pei_;
  const Image &Dxe_;
  std::vector<READ_TOKEN> Tokens_;
  // A vector rather than a map, so that the space lines come out in the order of declaration.
  std::vector<std::pair<std::string, Guid>> Spaces_;
};

}  // namespace

// Checks both headers, reads the PEI tokens and then the DXE ones, and hands the joined list to
// Writer. DXE numbering continues after the PEI tokens, so the two files must belong together and
// be given in this order. A problem in either throws DecodeError, and no partial text is returned.
std::string Decode(const ImageFile &Pei, const ImageFile &Dxe) {
  Image PeiImage(Pei), DxeImage(Dxe);
  std::vector<READ_TOKEN> Tokens = Reader(PeiImage, Phase::Pei, 1).Read();
  std::vector<READ_TOKEN> DxeTokens =
      Reader(DxeImage, Phase::Dxe, 1 + PeiImage.TokenCount()).Read();
  Tokens.insert(Tokens.end(), DxeTokens.begin(), DxeTokens.end());
  return Writer(PeiImage, DxeImage, std::move(Tokens)).Write();
}

}  // namespace configdb
