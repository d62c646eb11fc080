// The configuration-string language the routing service, the browser and the drivers'
// configuration access protocols speak:
//
//   <ConfigHdr>    GUID=<32 hex: the GUID's bytes in memory order>
//                  &NAME=<4 hex per UCS-2 unit of the varstore name>
//                  &PATH=<2 hex per byte of the driver handle's device path>
//   <BlockName>    &OFFSET=<hex number>&WIDTH=<hex number>
//   <BlockConfig>  <BlockName>&VALUE=<hex: the block's bytes, the last one first>
//
// A request or a response is a header followed by elements; several of them are joined
// with "&" ("...&GUID=..." starts the next). Hex digits are read in either case. A fault
// is reported at the "&" that opens the failing name=value pair, or at the start of the
// string when the first pair fails: the place the protocols' Progress points at.
//
// Block names, blocks with their VALUE and the starts of the requests of a string are
// in platform/config_string.h, with what other firmware components need of the rest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config_string.h"
#include "uefi/device_path.h"
#include "uefi/types.h"

namespace platform::hii {

struct CONFIG_HEADER {
  EFI_GUID Guid{};
  std::u16string Name;
  std::vector<UINT8> Path;  // device path bytes, end node included; may be empty
};

struct BLOCK_ELEMENT {
  size_t Start = 0;  // index of its "&OFFSET=" (the '&')
  UINT64 Offset = 0;
  UINT64 Width = 0;
  std::u16string_view Request;  // "&OFFSET=..&WIDTH=.." as written
  bool HasValue = false;
  std::vector<UINT8> Value;  // Width bytes in block order
};

// Where parsing stopped: at the end of the string, or at the "&" of a following
// "&GUID=" (the next request or response).
struct PARSED_CONFIG {
  std::optional<CONFIG_HEADER> Header;  // none when the text starts with an element
  std::vector<BLOCK_ELEMENT> Elements;
  size_t End = 0;
};

// A syntax fault and where it lies.
struct SYNTAX_ERROR {
  size_t At = 0;
};

// Parses one request (Values false: VALUE not allowed) or response (Values true: every
// element carries VALUE of exactly its width), from Pos. The header is optional when
// HeaderOptional, else required. An element's WIDTH must not be 0.
bool ParseConfig(std::u16string_view Text, size_t Pos, bool Values, bool HeaderOptional,
                 PARSED_CONFIG &Out, SYNTAX_ERROR &Error);

// Just the header at Pos; End is set past it.
bool ParseHeader(std::u16string_view Text, size_t Pos, CONFIG_HEADER &Out, size_t &End,
                 SYNTAX_ERROR &Error);

// The header text for a varstore (lower-case digits, as the drivers build theirs).
std::u16string HeaderText(const EFI_GUID &Guid, std::u16string_view Name,
                          const std::vector<UINT8> &Path);

// The bytes of a whole device path, end node included; none for a null or broken path.
std::vector<UINT8> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path);

// Lower-case hex of Bytes; Reversed writes the last byte first (a VALUE).
std::u16string HexText(const UINT8 *Bytes, size_t Size, bool Reversed);

bool SameHeader(const CONFIG_HEADER &A, const CONFIG_HEADER &B);

}  // namespace platform::hii
