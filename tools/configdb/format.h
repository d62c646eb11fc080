// The stored database format as the tool writes and reads it: where the header's
// fields are and what the bits of a token table word mean.
#pragma once

#include <cstddef>
#include <cstdint>

namespace configdb::format {

// Where things sit in the stored header (little-endian).
enum HEADER_OFFSET : size_t {
  SignatureAt = 0,
  FormatVersionAt = 16,
  DataLengthAt = 20,
  ZeroDataLengthAt = 24,
  TokenTableAt = 28,
  ExtendedMapAt = 32,
  GuidListAt = 36,
  StringPoolAt = 40,
  SizeListAt = 44,
  SkuListAt = 48,
  NameListAt = 52,
  TokenCountAt = 56,
  ExtendedCountAt = 58,
  GuidCountAt = 60,
  ActiveSkuAt = 62,
  HeaderSize = 64,
};

constexpr uint32_t FormatVersion = 1;
// Record offsets share their token table word with the flags: bits 0-19 and 21-23
// hold the offset, bit 20 is the boolean flag, so a record can start at any offset
// up to 0xEFFFFF whose bit 20 is clear.
constexpr uint32_t RecordOffsetMask = 0x00EFFFFF;
constexpr uint32_t BooleanBit = 0x00100000;

}  // namespace configdb::format
