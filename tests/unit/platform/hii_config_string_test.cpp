// Configuration strings as another firmware component writes and reads them: the
// varstore header from a device path (an end-instance node is not its end), block names,
// blocks with their bytes last first, the starts of a multi-request string, and the
// values of a response with where its first fault lies.
#include "platform/config_string.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/names.h"

namespace {

using Bytes = std::vector<UINT8>;

constexpr EFI_GUID kGuid = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
const std::u16string kGuidText = u"GUID=0403020106050807090a0b0c0d0e0f10";

TEST(ConfigStringTest, HeadersNameTheGuidTheNameAndTheWholePath) {
  const Bytes EndOnly = {0x7F, 0xFF, 0x04, 0x00};
  const Bytes TwoInstances = {0x01, 0x04, 0x06, 0x00, 0xAA, 0xBB, 0x7F, 0x01, 0x04, 0x00,
                              0x01, 0x04, 0x05, 0x00, 0xCC, 0x7F, 0xFF, 0x04, 0x00};
  struct CASE {
    const char *What;
    const Bytes *Path;
    std::u16string Name;
    std::u16string Expected;
  } Cases[] = {
      {"no path", nullptr, u"Ab", kGuidText + u"&NAME=00410062&PATH="},
      {"just the end", &EndOnly, u"", kGuidText + u"&NAME=&PATH=7fff0400"},
      {"two instances", &TwoInstances, u"\u20ac",
       kGuidText + u"&NAME=20ac&PATH=01040600aabb7f01040001040500cc7fff0400"},
  };
  for (const CASE &Case : Cases) {
    const auto *Path = Case.Path == nullptr
                           ? nullptr
                           : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Case.Path->data());
    EXPECT_EQ(platform::Utf8(platform::ConfigHeader(kGuid, Case.Name, Path)),
              platform::Utf8(Case.Expected))
        << Case.What;
  }
}

TEST(ConfigStringTest, BlocksAreWrittenInLowerCaseWithTheirBytesLastFirst) {
  EXPECT_EQ(platform::ConfigBlockName(0, 1), u"&OFFSET=0&WIDTH=1");
  EXPECT_EQ(platform::ConfigBlockName(0x1234, 0x100), u"&OFFSET=1234&WIDTH=100");
  EXPECT_EQ(platform::ConfigBlockName(~0ULL, 0xAB), u"&OFFSET=ffffffffffffffff&WIDTH=ab");
  EXPECT_EQ(platform::ConfigBlock(2, {0x01, 0x02, 0xAB}), u"&OFFSET=2&WIDTH=3&VALUE=ab0201");
}

TEST(ConfigStringTest, EachRequestOfAStringStartsAtItsGuid) {
  std::u16string First = kGuidText + u"&NAME=&PATH=";
  std::u16string Text = First + u"&OFFSET=0&WIDTH=1&" + First;
  EXPECT_EQ(platform::ConfigStarts(Text), (std::vector<size_t>{0, First.size() + 18}));
  EXPECT_EQ(platform::ConfigStarts(First), (std::vector<size_t>{0}));
}

TEST(ConfigStringTest, AResponseGivesTheBytesOfEachBlockOrWhereItGoesWrong) {
  const std::u16string Header = kGuidText + u"&NAME=0041&PATH=7fff0400";
  const size_t H = Header.size();
  struct CASE {
    std::u16string Text;
    std::optional<std::vector<Bytes>> Values;
    size_t FaultAt;
  } Cases[] = {
      {Header + u"&OFFSET=0&WIDTH=2&VALUE=0102", std::vector<Bytes>{{0x02, 0x01}}, 0},
      {Header + u"&OFFSET=0&WIDTH=2&VALUE=0102&OFFSET=4&WIDTH=1&VALUE=FF",
       std::vector<Bytes>{{0x02, 0x01}, {0xFF}}, 0},
      // A short number stands for its value: the block is padded on the high side.
      {Header + u"&OFFSET=0&WIDTH=2&VALUE=1", std::vector<Bytes>{{0x01, 0x00}}, 0},
      // The next response is not this one's business.
      {Header + u"&OFFSET=0&WIDTH=1&VALUE=05&" + Header, std::vector<Bytes>{{0x05}}, 0},
      {Header, std::vector<Bytes>{}, 0},
      {u"OFFSET=0&WIDTH=1&VALUE=05", std::nullopt, 0},
      {u"GUID=zz&NAME=&PATH=", std::nullopt, 0},
      {Header + u"&OFFSET=0&WIDTH=1", std::nullopt, H + 17},
      {Header + u"&OFFSET=0&WIDTH=1&VALUE=123", std::nullopt, H + 17},
      {Header + u"&OFFSET=0&WIDTH=0&VALUE=00", std::nullopt, H + 9},
      {Header + u"&OFFSET=0&WIDTH=1&VALUE=05&OFFSET=x", std::nullopt, H + 26},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(platform::Utf8(Case.Text));
    size_t FaultAt = 12345;
    std::optional<std::vector<Bytes>> Values = platform::ConfigResponseValues(Case.Text, &FaultAt);
    EXPECT_EQ(Values, Case.Values);
    if (!Case.Values) {
      EXPECT_EQ(FaultAt, Case.FaultAt);
    }
  }
  EXPECT_FALSE(platform::ConfigResponseValues(u"GUID=", nullptr)) << "no place asked for";
}

}  // namespace
