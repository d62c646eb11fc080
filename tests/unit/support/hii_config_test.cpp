// Configuration headers and their matching, and the browser's copy of a
// varstore moved through the routing service: what goes out, what comes back,
// replies that are malformed or do not fit, and allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "platform/names.h"
#include "support/hii.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"
#include "tests/unit/support/fake_hii.h"
#include "tests/unit/support/platform_fixture.h"
#include "tests/unit/support/pool_text.h"

// Checks the configuration-string helpers and the browser data helpers against a scripted double
// of the HII protocols. The tests fill in the fixture's Hii member with the answers it shall give,
// call a helper, then compare the result, the caller's block and what the double recorded. The
// double keeps its fields from one case to the next, so the loops set its answers anew before each
// call.
const IMAGE_FRAME gImageFrame = {};

namespace {

constexpr EFI_GUID kSetupGuid = {
    0x6456ED61, 0x3579, 0x41C9, {0x8A, 0x26, 0x0A, 0x0B, 0xD6, 0x2B, 0x78, 0xFC}};
// The bytes of kSetupGuid in memory order, two digits each. The first three fields are
// little-endian, so 0x6456ED61 gives 61ed5664 and 0x3579 gives 7935; the last eight bytes keep
// their order.
constexpr char16_t kSetupDigits[] = u"61ed56647935c9418a260a0bd62b78fc";
// The header expected around the browser's own text: put before the results when reading, taken
// off the response when sending. It does not name the varstore; that goes to the browser
// separately, as CallbackGuidAndName shows.
constexpr char16_t kPlaceholder[] = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";

std::string U8(const std::u16string &Text) {
  return platform::Utf8(Text.c_str());
}

class HiiConfigTest : public PlatformFixture {
 protected:
  void SetUp() override {
    PlatformFixture::SetUp();
    ASSERT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&BrowserHandle, &Hii.Browser));
  }

  // A handle carrying a vendor hardware node of Vendor, then the end node.
  EFI_HANDLE HandleWithPath(const EFI_GUID &Vendor) {
    // Type 1, subtype 4, then the node length 0x0014 with its low byte first: 4 bytes of node
    // header and 16 of GUID.
    Path.assign({0x01, 0x04, 0x14, 0x00});
    const uint8_t *Guid = reinterpret_cast<const uint8_t *>(&Vendor);
    Path.insert(Path.end(), Guid, Guid + sizeof(EFI_GUID));
    Path.insert(Path.end(), {0x7F, 0xFF, 0x04, 0x00});
    EFI_HANDLE Handle = nullptr;
    EXPECT_STATUS(EFI_SUCCESS,
                  Fw.InstallProtocol(&Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, Path.data()));
    return Handle;
  }

  FakeHii Hii;
  EFI_HANDLE BrowserHandle = nullptr;
  // The device path protocol points at these bytes, so they must outlive HandleWithPath, and a
  // second call in the same test would change the path of the first handle.
  Bytes Path;
};

// ---------------------------------------------------------------------------
// Headers
// ---------------------------------------------------------------------------
TEST_F(HiiConfigTest, HeaderCarriesLowerCaseDigitsOfGuidNameAndPath) {
  EFI_HANDLE Driver = HandleWithPath(kSetupGuid);
  EFI_HANDLE NoPath = nullptr;
  // The handle is valid but carries only an unrelated protocol, so looking up a device path on it
  // fails.
  ASSERT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&NoPath, kSetupGuid, &Path));
  const std::u16string Setup = kSetupDigits;
  struct CASE {
    const char *Name;
    const EFI_GUID *Guid;
    const CHAR16 *VarName;
    EFI_HANDLE Handle;
    // Each name character becomes four digits of its value, highest first: "V" is 0x56 and gives
    // 0056. GUID and path are written byte by byte instead, so the GUID inside the vendor node
    // shows the same digits as the GUID field. A null handle leaves PATH empty, while a handle
    // without a path gives no header at all.
    std::u16string Expected;
  } const Cases[] = {
      {"guid and name", &kSetupGuid, u"ISCSI_CONFIG_IFR_NVDATA", nullptr,
       u"GUID=" + Setup +
           u"&NAME=00490053004300530049005f0043004f004e004600490047005f004900460052005f004e00"
           u"560044004100540041&PATH="},
      {"device path with its end node", &kSetupGuid, u"V", Driver,
       u"GUID=" + Setup + u"&NAME=0056&PATH=01041400" + Setup + u"7fff0400"},
      {"characters past Latin-1", nullptr, u"\u00E9\u4E2D", nullptr, u"GUID=&NAME=00e94e2d&PATH="},
      {"nothing given", nullptr, nullptr, nullptr, u"GUID=&NAME=&PATH="},
      {"handle without a device path", &kSetupGuid, u"V", NoPath, u"(null)"},
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(Take(ConfigHeaderBuild(Case.Guid, Case.VarName, Case.Handle)), U8(Case.Expected))
        << Case.Name;
  }
}

TEST_F(HiiConfigTest, AWholeBlockRequestCarriesItsWidthInSixteenDigits) {
  EFI_HANDLE Driver = HandleWithPath(kSetupGuid);
  const std::u16string Setup = kSetupDigits;
  const std::u16string Header =
      u"GUID=" + Setup + u"&NAME=0056&PATH=01041400" + Setup + u"7fff0400";
  struct CASE {
    // Only the number goes into the request, so no block of that size is needed. The last value
    // fills all 64 bits and would show a digit lost; unlike the header, the width has upper-case
    // digits.
    UINTN Size;
    std::u16string Width;
  } const Cases[] = {
      {0x68A, u"000000000000068A"},
      {1, u"0000000000000001"},
      {0xFEDCBA9876543210, u"FEDCBA9876543210"},
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(Take(ConfigRequestForBlock(&kSetupGuid, u"V", Driver, Case.Size)),
              U8(Header + u"&OFFSET=0&WIDTH=" + Case.Width))
        << Case.Size;
  }
  EFI_HANDLE NoPath = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&NoPath, kSetupGuid, &Path));
  // When the header cannot be made the whole request fails, rather than starting at OFFSET without
  // one.
  EXPECT_EQ(Take(ConfigRequestForBlock(&kSetupGuid, u"V", NoPath, 2)), "(null)");
}

TEST_F(HiiConfigTest, HeaderMatchComparesGuidThenNameCaseSensitively) {
  const std::u16string Setup = kSetupDigits;
  // The longer-name case appends a second 0049. Its digits begin with those of "I", so a
  // comparison that stopped at the end of the wanted name would accept it.
  const std::u16string Name = u"&NAME=0049";  // "I"
  std::u16string Upper = Setup;
  for (char16_t &C : Upper) {
    C = (C >= u'a' && C <= u'f') ? char16_t(C - u'a' + u'A') : C;
  }
  struct CASE {
    const char *Name;
    std::u16string Config;
    // Null leaves the name open, so 004a matches as well, but the NAME field itself must still be
    // there.
    const CHAR16 *VarName;
    BOOLEAN Expected;
  } const Cases[] = {
      {"own header", u"GUID=" + Setup + Name + u"&PATH=0104", u"I", TRUE},
      {"request after the header", u"GUID=" + Setup + Name + u"&PATH=00&OFFSET=0&WIDTH=2", u"I",
       TRUE},
      {"upper-case guid digits", u"GUID=" + Upper + Name + u"&PATH=00", u"I", FALSE},
      {"other name", u"GUID=" + Setup + u"&NAME=004a&PATH=00", u"I", FALSE},
      {"other name, none asked", u"GUID=" + Setup + u"&NAME=004a&PATH=00", nullptr, TRUE},
      {"longer name", u"GUID=" + Setup + Name + u"0049&PATH=00", u"I", FALSE},
      {"guid one digit short", u"GUID=" + Setup.substr(1) + Name + u"&PATH=00", u"I", FALSE},
      {"no name field", u"GUID=" + Setup + u"&PATH=00", nullptr, FALSE},
      {"no path field", u"GUID=" + Setup + Name, u"I", FALSE},
      {"no guid field", Name + u"&PATH=00", u"I", FALSE},
      {"empty", u"", nullptr, FALSE},
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(ConfigHeaderMatch(reinterpret_cast<const CHAR16 *>(Case.Config.c_str()), &kSetupGuid,
                                Case.VarName),
              Case.Expected)
        << Case.Name;
  }
  // Null is a permitted argument and counts as no match, like the empty string.
  EXPECT_FALSE(ConfigHeaderMatch(nullptr, &kSetupGuid, u"I"));
}

// ---------------------------------------------------------------------------
// Browser data
// ---------------------------------------------------------------------------
TEST_F(HiiConfigTest, BrowserDataGetFillsTheBlockOnlyWhenTheWholeConfigurationFits) {
  // Four different bytes, so that a write at a wrong offset shows in the comparison.
  const Bytes Before = {0xAA, 0xBB, 0xCC, 0xDD};
  struct CASE {
    const char *Name;
    std::optional<std::u16string> Results;
    bool Unterminated;
    // What the double's conversion writes, set apart from the text in Results. VALUE is one number
    // with its highest byte first, so 0201 at offset 1 puts 01 at 1 and 02 at 2, giving AA 01 02
    // DD.
    std::vector<FakeHii::WRITE> Writes;
    EFI_STATUS Status;
    // The size the conversion reports. For offset 3 and width 4 that is 7, past the 4-byte block.
    // The last case reports 5 together with EFI_SUCCESS, so the status alone does not decide the
    // result.
    std::optional<UINTN> Filled;
    BOOLEAN Expected;
    Bytes After;
  } const Cases[] = {
      {"values",
       u"OFFSET=1&WIDTH=2&VALUE=0201",
       false,
       {{1, {0x01, 0x02}}},
       EFI_SUCCESS,
       {},
       TRUE,
       {0xAA, 0x01, 0x02, 0xDD}},
      {"values without their terminator",
       u"OFFSET=0&WIDTH=1&VALUE=07",
       true,
       {{0, {0x07}}},
       EFI_SUCCESS,
       {},
       TRUE,
       {0x07, 0xBB, 0xCC, 0xDD}},
      {"browser has no values", std::nullopt, false, {}, EFI_SUCCESS, {}, FALSE, Before},
      {"conversion breaks off half-way",
       u"OFFSET=0&WIDTH=4&VALUE=01020304",
       false,
       {{0, {0x04, 0x03}}},
       EFI_INVALID_PARAMETER,
       {},
       FALSE,
       Before},
      {"offsets past the varstore",
       u"OFFSET=3&WIDTH=4&VALUE=01020304",
       false,
       {{3, {0x04}}},
       EFI_DEVICE_ERROR,
       UINTN(7),
       FALSE,
       Before},
      {"more written than the block",
       u"OFFSET=0&WIDTH=1&VALUE=01",
       false,
       {{0, {0x01}}},
       EFI_SUCCESS,
       UINTN(5),
       FALSE,
       Before},
  };
  for (const CASE &Case : Cases) {
    Hii.BrowserResults = Case.Results;
    Hii.ResultsUnterminated = Case.Unterminated;
    Hii.Writes = Case.Writes;
    Hii.ConfigToBlockStatus = Case.Status;
    Hii.FilledSize = Case.Filled;
    // Cleared so that the text of the previous case cannot satisfy the check below.
    Hii.LastConfig.clear();
    Bytes Block = Before;
    EXPECT_EQ(BrowserDataGet(&kSetupGuid, u"NV", Block.size(), Block.data()), Case.Expected)
        << Case.Name;
    // In the FALSE cases After equals Before even where the double has written something: after 04
    // 03 and an error the caller still sees AA BB CC DD. The conversion therefore must not run
    // straight into the caller's block.
    EXPECT_EQ(Block, Case.After) << Case.Name;
    // The text handed to routing must end properly even when the browser's results came without a
    // terminator.
    if (Case.Results) {
      EXPECT_EQ(U8(Hii.LastConfig), U8(std::u16string(kPlaceholder) + u"&" + *Case.Results))
          << Case.Name;
    }
    EXPECT_EQ(U8(Hii.CallbackGuidAndName), "6456ED61/NV") << Case.Name;
  }
}

TEST_F(HiiConfigTest, BrowserDataSetSendsTheResponseAfterItsHeader) {
  const std::u16string Header = kPlaceholder;
  const Bytes Block = {0x01, 0x02, 0x03};
  struct CASE {
    const char *Name;
    // Null asks for the whole block. Otherwise the text goes straight behind the header, so it has
    // to bring its own leading "&".
    const CHAR16 *Element;
    std::u16string Response;
    // Success here is not enough to send: the response must also begin with the header of the
    // request. "GUID=" is shorter than that header, and skipping the header's length in it would
    // run past its end.
    EFI_STATUS RoutingStatus;
    EFI_STATUS BrowserStatus;
    BOOLEAN Expected;
    std::u16string Request;
    std::u16string Sent;  // empty: the browser is not called
  } const Cases[] = {
      {"whole block", nullptr, Header + u"&OFFSET=0&WIDTH=3&VALUE=030201", EFI_SUCCESS, EFI_SUCCESS,
       TRUE, Header + u"&OFFSET=0&WIDTH=0000000000000003", u"OFFSET=0&WIDTH=3&VALUE=030201"},
      {"one element", u"&OFFSET=1&WIDTH=1", Header + u"&OFFSET=1&WIDTH=1&VALUE=02", EFI_SUCCESS,
       EFI_SUCCESS, TRUE, Header + u"&OFFSET=1&WIDTH=1", u"OFFSET=1&WIDTH=1&VALUE=02"},
      {"browser refuses", nullptr, Header + u"&OFFSET=0&WIDTH=3&VALUE=030201", EFI_SUCCESS,
       EFI_INVALID_PARAMETER, FALSE, Header + u"&OFFSET=0&WIDTH=0000000000000003",
       u"OFFSET=0&WIDTH=3&VALUE=030201"},
      {"routing fails", nullptr, u"", EFI_INVALID_PARAMETER, EFI_SUCCESS, FALSE,
       Header + u"&OFFSET=0&WIDTH=0000000000000003", u""},
      {"response with another header", nullptr,
       u"GUID=11111111111111111111111111111111&NAME=0000&PATH=00&OFFSET=0", EFI_SUCCESS,
       EFI_SUCCESS, FALSE, Header + u"&OFFSET=0&WIDTH=0000000000000003", u""},
      {"response shorter than the header", nullptr, u"GUID=", EFI_SUCCESS, EFI_SUCCESS, FALSE,
       Header + u"&OFFSET=0&WIDTH=0000000000000003", u""},
  };
  for (const CASE &Case : Cases) {
    Hii.Response = Case.Response;
    Hii.BlockToConfigStatus = Case.RoutingStatus;
    Hii.BrowserSendStatus = Case.BrowserStatus;
    Hii.BrowserReceived.clear();
    // Counted afresh, so that a case expecting no call sees 0.
    Hii.BrowserSends = 0;
    EXPECT_EQ(BrowserDataSet(&kSetupGuid, u"NV", Block.size(), Block.data(), Case.Element),
              Case.Expected)
        << Case.Name;
    EXPECT_EQ(U8(Hii.LastRequest), U8(Case.Request)) << Case.Name;
    EXPECT_EQ(Hii.LastBlock, Block) << Case.Name;
    EXPECT_EQ(Hii.BrowserSends, Case.Sent.empty() ? 0 : 1) << Case.Name;
    EXPECT_EQ(U8(Hii.BrowserReceived), U8(Case.Sent)) << Case.Name;
    if (!Case.Sent.empty()) {
      // The size is in bytes and includes the terminator: "OFFSET=1&WIDTH=1&VALUE=02" has 25
      // characters, so 52 bytes.
      EXPECT_EQ(Hii.BrowserReceivedSize, (Case.Sent.size() + 1) * sizeof(CHAR16)) << Case.Name;
      EXPECT_EQ(U8(Hii.CallbackGuidAndName), "6456ED61/NV") << Case.Name;
    }
  }
}

TEST_F(HiiConfigTest, WithoutBrowserOrRoutingNothingMoves) {
  Bytes Block = {0x01};
  // The double stands ready to deliver 02, so a block still holding 01 shows that nothing was
  // fetched.
  Hii.BrowserResults = u"OFFSET=0&WIDTH=1&VALUE=02";
  Hii.Writes = {{0, {0x02}}};
  ASSERT_STATUS(EFI_SUCCESS, gBS->UninstallProtocolInterface(
                                 BrowserHandle, &EFI_FORM_BROWSER2_PROTOCOL_GUID, &Hii.Browser));
  EXPECT_FALSE(BrowserDataGet(&kSetupGuid, u"NV", Block.size(), Block.data()));
  EXPECT_FALSE(BrowserDataSet(&kSetupGuid, u"NV", Block.size(), Block.data(), nullptr));
  EXPECT_EQ(Block, Bytes{0x01});
  // With the service pointer null the helper must answer null instead of calling through it.
  gHiiConfigRouting = nullptr;
  EXPECT_EQ(BlockToConfigResponse(u"GUID=", Block.data(), Block.size()), nullptr);
}

// Every allocation of the helpers failed in turn: a clear failure, the block
// untouched, nothing left behind.
// Whether a string was made; it is freed.
BOOLEAN Made(CHAR16 *Text) {
  if (Text != nullptr) {
    PoolFree(Text);
  }
  return BOOLEAN(Text != nullptr);
}

TEST_F(HiiConfigTest, AllocationFailuresLoseNothing) {
  // Set up so that get and set succeed once no allocation fails; a stray 09 in the block would
  // betray a write made before a failure.
  Hii.BrowserResults = u"OFFSET=0&WIDTH=2&VALUE=0909";
  Hii.Writes = {{0, {0x09, 0x09}}};
  Hii.Response = std::u16string(kPlaceholder) + u"&OFFSET=0&WIDTH=2&VALUE=0909";
  struct CASE {
    const char *Name;
    std::function<BOOLEAN(Bytes &)> Run;
  } const Cases[] = {
      {"get", [](Bytes &B) { return BrowserDataGet(&kSetupGuid, u"NV", B.size(), B.data()); }},
      {"set",
       [](Bytes &B) { return BrowserDataSet(&kSetupGuid, u"NV", B.size(), B.data(), nullptr); }},
      {"header", [](Bytes &) { return Made(ConfigHeaderBuild(&kSetupGuid, u"NV", nullptr)); }},
      {"whole-block request",
       [](Bytes &) { return Made(ConfigRequestForBlock(&kSetupGuid, u"NV", nullptr, 2)); }},
      {"match",
       [](Bytes &) { return ConfigHeaderMatch(u"GUID=61ed&NAME=&PATH=", &kSetupGuid, nullptr); }},
  };
  for (const CASE &Case : Cases) {
    // The number of allocations need not be known: the loop ends with the first run in which no
    // failure struck. A helper making two allocations fails at N = 1 and 2 and completes at N = 3.
    for (UINT64 N = 1;; N++) {
      Fw.Memory().FailAllocation(N);
      Bytes Block = {0x00, 0x00};
      BOOLEAN Done = Case.Run(Block);
      // Read before the failure is cancelled, and cancelled before the checks, so that a pending
      // failure cannot strike outside the helper.
      bool Injected = Fw.Memory().FailureInjected();
      Fw.Memory().CancelFailure();
      EXPECT_EQ(NewAllocations(), "") << Case.Name << " failing allocation " << N;
      if (!Injected) {
        // The match case is FALSE even when undisturbed, since its GUID has only four digits. The
        // std::string makes this a comparison of text, not of pointers.
        EXPECT_EQ(Done, Case.Name != std::string("match")) << Case.Name;
        break;
      }
      EXPECT_FALSE(Done) << Case.Name << " failing allocation " << N;
      EXPECT_EQ(Block, (Bytes{0x00, 0x00})) << Case.Name << " failing allocation " << N;
    }
  }
}

}  // namespace
