// CRC32C: RFC 3720's test vectors (as the digest bytes go on the wire, least
// significant first), and every length, alignment and split of a message
// against a bit-at-a-time reference from the polynomial, for the
// host's table and the fallback table alike. The target's instructions meet
// the same vectors in the firmware probe.
#include "support/crc32c.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/unit/support/crc32c_reference.h"

namespace {

std::array<uint8_t, 4> WireBytes(uint32_t Crc) {
  return {(uint8_t)Crc, (uint8_t)(Crc >> 8), (uint8_t)(Crc >> 16), (uint8_t)(Crc >> 24)};
}

using UPDATE = UINT32 (*)(UINT32, const VOID *, UINTN);
struct VARIANT {
  const char *Name;
  UPDATE Update;
};
constexpr VARIANT Variants[] = {{"best", Crc32cUpdate}, {"table", Crc32cUpdateTable}};

TEST(Crc32c, Rfc3720TestVectors) {
  std::vector<uint8_t> Increasing, Decreasing;
  for (int Index = 0; Index < 32; Index++) {
    Increasing.push_back((uint8_t)Index);
    Decreasing.push_back((uint8_t)(31 - Index));
  }
  // An iSCSI SCSI Read (10) command PDU.
  const std::vector<uint8_t> ReadPdu = {0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00,
                                        0x00, 0x18, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  struct CASE {
    const char *Name;
    std::vector<uint8_t> Data;
    std::array<uint8_t, 4> Digest;
  };
  const CASE Cases[] = {
      {"32 bytes of zeros", std::vector<uint8_t>(32, 0x00), {0xaa, 0x36, 0x91, 0x8a}},
      {"32 bytes of ones", std::vector<uint8_t>(32, 0xff), {0x43, 0xab, 0xa8, 0x62}},
      {"32 increasing bytes", Increasing, {0x4e, 0x79, 0xdd, 0x46}},
      {"32 decreasing bytes", Decreasing, {0x5c, 0xdb, 0x3f, 0x11}},
      {"a SCSI Read command PDU", ReadPdu, {0x56, 0x3a, 0x96, 0xd9}},
      {"the check string", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, WireBytes(0xE3069283)},
      {"nothing", {}, {0, 0, 0, 0}},
  };
  for (const VARIANT &Variant : Variants) {
    for (const CASE &Case : Cases) {
      SCOPED_TRACE(std::string(Variant.Name) + ": " + Case.Name);
      EXPECT_EQ(
          WireBytes(Crc32cFinish(Variant.Update(CRC32C_START, Case.Data.data(), Case.Data.size()))),
          Case.Digest);
    }
  }
  EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u);
}

// Lengths across the eight-byte steps, starts at every alignment, and a
// message fed in two pieces split anywhere give the reference's value.
TEST(Crc32c, AnyLengthAlignmentAndSplitAgreeWithTheReference) {
  std::vector<uint8_t> Buffer(600);
  for (size_t Index = 0; Index < Buffer.size(); Index++) {
    Buffer[Index] = (uint8_t)(Index * 151 + 89 + (Index >> 5));
  }
  for (const VARIANT &Variant : Variants) {
    SCOPED_TRACE(Variant.Name);
    for (size_t Start = 0; Start < 8; Start++) {
      for (size_t Length = 0; Length <= 80; Length++) {
        const uint8_t *Data = Buffer.data() + Start;
        ASSERT_EQ(Crc32cFinish(Variant.Update(CRC32C_START, Data, Length)),
                  Crc32cReference(Data, Length))
            << "start " << Start << ", length " << Length;
      }
    }
    const size_t Length = 517;
    uint32_t Whole = Crc32cReference(Buffer.data() + 3, Length);
    for (size_t Split = 0; Split <= Length; Split++) {
      UINT32 Running = Variant.Update(CRC32C_START, Buffer.data() + 3, Split);
      Running = Variant.Update(Running, Buffer.data() + 3 + Split, Length - Split);
      ASSERT_EQ(Crc32cFinish(Running), Whole) << "split at " << Split;
    }
  }
}

}  // namespace
