// configdb: makes the two configuration database images (PEI and DXE) that the
// configuration value driver serves, from a small text description.
//
// The description, one statement a line ('#' starts a comment outside quotes):
//
//   space <Name> <GUID>              a token space: its name and registry-form GUID
//   sku <id>                         the active SKU written into both headers (default 0)
//   sku <pei|dxe> <id>               the active SKU of one header only
//   names                            add the name list to both databases (as --names)
//   <pei|dxe> <Space>.<Name> <local|ext=N> <type> [attribute ...]
//                                    a token of the PEI or DXE database; extended
//                                    numbers start at 1 (0 starts a walk)
//
// Types: bool, uint8, uint16, uint32, uint64, buffer. Attributes, key=value:
//   value=V        the default (SKU 0) value: a number, true/false, "ASCII" or L"UCS-2"
//                  text (terminator included) or {0x01,0x02,...} bytes; a bool may
//                  also be given as a byte (0 to 255)
//   value@S=V      the value for SKU S; any @S makes the token per-SKU
//   skus=S,S,...   the order of a per-SKU token's SKU list (default: 0 first if present,
//                  then the others as they appear); may be empty
//   max=N          buffers: the maximum size (default: the largest value)
//   storage=K      plain (default), string (buffers: held in the string pool), vpd,
//                  variable, or variable-string (a buffer whose default is pool-held)
//   vpd=O          VPD: offset of the value from the VPD base (also vpd@S=O)
//   variable=NAME  the UEFI variable that holds the value (also variable@S=)
//   guid=G         the variable's vendor GUID: a token space's name or a GUID (also guid@S=)
//   offset=N       byte offset of the value inside the variable (also offset@S=)
//
// Local tokens are numbered in the order they appear: PEI locals from 1, then the
// PEI extended tokens, then the DXE locals and the DXE extended tokens.
//
// Per-SKU tokens. The variants are stored one after another in SKU-list order. When
// the list holds no SKU 0, a default is stored after the listed variants for every
// SKU the list does not name: it takes the attributes given without @ (zeros for a
// value not given). Per-SKU plain buffers lie at a stride of their value size: each
// variant's slot is as large as the largest listed value, which is also as far as a
// variant can grow at run time; the size list records each listed variant's own size,
// and the default after them (which has no size of its own there) is as large as the
// slot, its value padded with zeros.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace configdb {

// A GUID in its stored (little-endian fields) form.
struct Guid {
  std::array<uint8_t, 16> Bytes{};
  bool operator==(const Guid &) const = default;
};
std::optional<Guid> ParseGuid(std::string_view Text);
std::string ToString(const Guid &Id);

// The GUIDs that bind the images to the firmware around the driver.
extern const Guid DxeSignature;      // the DXE database's signature
extern const Guid PeiSignature;      // the PEI database's (the HOB's name)
extern const Guid PeiHobGuid;        // the GUID-extension HOB that carries the PEI database
extern const Guid DatabaseFileGuid;  // the driver's firmware file, whose raw section is the DXE one

enum class Phase { Pei, Dxe };
enum class ValueType { Bool, Uint8, Uint16, Uint32, Uint64, Buffer };
enum class Storage { Plain, String, Vpd, Variable, VariableString };

// 1, 2, 4, 8, or 0 for buffers.
unsigned FixedSize(ValueType Type);
const char *ToString(ValueType Type);
const char *ToString(Storage Kind);

// One SKU's value of a token.
struct Variant {
  uint8_t Sku = 0;
  std::vector<uint8_t> Value;  // the value (plain, string) or the variable's default
  uint32_t VpdOffset = 0;
  std::u16string VariableName;
  Guid VariableGuid;
  uint16_t VariableOffset = 0;
};

struct Token {
  int Line = 0;
  Phase Database = Phase::Dxe;
  std::string Space;
  std::string Name;
  bool Extended = false;
  uint32_t ExtendedNumber = 0;
  ValueType Type = ValueType::Uint8;
  Storage Kind = Storage::Plain;
  uint16_t MaxSize = 0;  // buffers
  bool PerSku = false;
  // In SKU-list order; exactly one unless PerSku. With UnlistedDefault the last one
  // is the default stored after the listed variants (its Sku is not listed).
  std::vector<Variant> Variants;
  bool UnlistedDefault = false;
  uint32_t SystemNumber = 0;  // assigned when the description is read

  // The variants named by the SKU list.
  size_t Listed() const { return Variants.size() - (UnlistedDefault ? 1 : 0); }
  // The size of the largest listed value: a per-SKU plain buffer's slot.
  size_t LargestListedValue() const;
};

struct TokenSpace {
  std::string Name;
  Guid Id;
  int Line = 0;
};

struct Description {
  std::vector<TokenSpace> Spaces;
  std::vector<Token> Tokens;  // as written
  uint8_t PeiSku = 0;         // the active SKU of each header
  uint8_t DxeSku = 0;
  bool Names = false;  // the names statement

  const TokenSpace *FindSpace(std::string_view Name) const;
  // The token of a system number, or null.
  const Token *FindToken(uint32_t SystemNumber) const;
  const Token *FindToken(std::string_view Space, std::string_view Name) const;
  // Tokens of one database in token order: locals first, then extended ones.
  std::vector<const Token *> InTokenOrder(Phase Database) const;
};

// A bad description: Line is 0 for problems of the whole database.
class Error : public std::runtime_error {
 public:
  Error(std::string Source, int Line, const std::string &Message);
  int Line() const { return Line_; }

 private:
  int Line_;
};

Description Parse(std::string_view Text, std::string_view SourceName = "<description>");
Description ParseFile(const std::string &Path);

struct BuildOptions {
  bool Names = false;  // add the name list to both databases (also the names statement)
};

struct Images {
  std::vector<uint8_t> Pei;
  std::vector<uint8_t> Dxe;
};

std::vector<uint8_t> BuildDatabase(const Description &Source, Phase Database,
                                   const BuildOptions &Options = {});
Images Build(const Description &Source, const BuildOptions &Options = {});
// The bytes of the VPD values, laid out from Base: what the platform places at the
// VPD base in its flash. Empty when no token is VPD-stored.
std::vector<uint8_t> BuildVpdRegion(const Description &Source, uint32_t Base);

// One line per token: system number, database, local/extended, name, type, storage.
std::string Listing(const Description &Source);

}  // namespace configdb
