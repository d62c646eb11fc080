// HII configuration routing: blocks to configuration strings and back (VALUE's byte
// order, the faults and where Progress points), and requests and responses passed to the
// driver their header names, as another firmware component would send them.
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/platform/hii_test.h"

namespace {

// Routing tells drivers apart by the PATH in a header, so each fake driver in a test gets a path
// GUID of its own. A store GUID may repeat: one test gives a driver with another path STORE_A as
// well.
constexpr EFI_GUID PATH_A = {0x1111, 0, 0, {1}}, PATH_B = {0x2222, 0, 0, {2}};
constexpr EFI_GUID STORE_A = {0xAAAA, 0, 0, {3}}, STORE_B = {0xBBBB, 0, 0, {4}};

// GUID=... (37 units) &NAME=0041 (10) &PATH=7fff0400 (14): 61 units.
const std::u16string H = u"GUID=000102030405060708090a0b0c0d0e0f&NAME=0041&PATH=7fff0400";

// Fixture for the routing tests. R is taken from Hii, a base class member, which is constructed
// before R is initialized.
class HiiRoutingTest : public HiiTest {
 protected:
  void TearDown() override {
    // Strings the protocol returns belong to the caller, so a test that does not free one fails
    // here. The check runs before the base class tears down, when the fake drivers local to the
    // test body are already destroyed.
    EXPECT_EQ(Fw.Memory().LeakReport(), "");
    HiiTest::TearDown();
  }
  EFI_HII_CONFIG_ROUTING_PROTOCOL *R = Hii.Routing();
};

TEST_F(HiiRoutingTest, BlocksBecomeConfigurationStringsLastByteFirst) {
  UINT8 Block[16];
  for (int I = 0; I < 16; ++I) {
    // Each byte's value gives away its offset: OFFSET=e&WIDTH=2 covers 0x1E and 0x1F, and the
    // higher byte is written first, as VALUE=1f1e.
    Block[I] = static_cast<UINT8>(0x10 + I);
  }
  struct CASE {
    std::u16string Request;
    EFI_STATUS Status;
    // Counted in CHAR16 units from the start of the request; a fault is placed at the "&" before
    // the element that fails. After the 61 units of H, "&OFFSET=0" takes 9 and "&WIDTH=1" takes 8,
    // hence 70 and 78.
    size_t Progress;  // npos: the end
    std::u16string Config;
  };
  const size_t END = std::u16string::npos;
  // Two cases look alike but differ. OFFSET=f&WIDTH=2 is well formed but needs byte 16 of a
  // 16-byte block, so it gives EFI_DEVICE_ERROR at the element's start. With
  // OFFSET=ffffffffffffffff the sum with the width wraps to 1 in 64 bits, which a plain end check
  // would accept; it must fail at the width, 61 + 24 = 85.
  const CASE Cases[] = {
      {H + u"&OFFSET=0&WIDTH=2", EFI_SUCCESS, END, H + u"&OFFSET=0&WIDTH=2&VALUE=1110"},
      {H + u"&OFFSET=e&WIDTH=2&OFFSET=0&WIDTH=1", EFI_SUCCESS, END,
       H + u"&OFFSET=e&WIDTH=2&VALUE=1f1e&OFFSET=0&WIDTH=1&VALUE=10"},
      {u"OFFSET=0A&WIDTH=0002", EFI_SUCCESS, END, u"OFFSET=0A&WIDTH=0002&VALUE=1b1a"},
      {H + u"&OFFSET=f&WIDTH=2", EFI_DEVICE_ERROR, 61, u""},
      {H + u"&OFFSET=ffffffffffffffff&WIDTH=2", EFI_INVALID_PARAMETER, 85, u""},
      {H + u"&OFFSET=0&WIDTH=0", EFI_INVALID_PARAMETER, 70, u""},
      {H + u"&OFFSET=0&WIDTH=1&VALUE=00", EFI_INVALID_PARAMETER, 78, u""},
      {H + u"&OFFSET=zz&WIDTH=1", EFI_INVALID_PARAMETER, 61, u""},
      {H + u"&OFFSET=0", EFI_INVALID_PARAMETER, 70, u""},
      {H + u"&FOO=1", EFI_INVALID_PARAMETER, 61, u""},
      {H, EFI_INVALID_PARAMETER, 61, u""},
      {H + u"&OFFSET=0&WIDTH=1&" + H, EFI_INVALID_PARAMETER, 78, u""},
      {u"GUID=0001&NAME=0041&PATH=00&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, 0, u""},
      {u"GUID=000102030405060708090a0b0c0d0e0f&NAME=041&PATH=00&OFFSET=0&WIDTH=1",
       EFI_INVALID_PARAMETER, 37, u""},
      {u"GUID=000102030405060708090a0b0c0d0e0f&NAME=0041&PATH=7ff&OFFSET=0&WIDTH=1",
       EFI_INVALID_PARAMETER, 47, u""},
      {u"GUID=000102030405060708090a0b0c0d0e0f&PATH=00&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, 37,
       u""},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(platform::Utf8(Case.Request));
    // A non-null start value, so that the null check below proves a failing call clears the
    // pointer.
    EFI_STRING Config = reinterpret_cast<EFI_STRING>(1);
    const CHAR16 *Progress = nullptr;
    EXPECT_STATUS(Case.Status, R->BlockToConfig(R, Case.Request.c_str(), Block, sizeof(Block),
                                                &Config, &Progress));
    // On success Progress points at the terminating null, whose index is the length of the
    // request.
    EXPECT_EQ(static_cast<size_t>(Progress - Case.Request.c_str()),
              Case.Progress == END ? Case.Request.size() : Case.Progress);
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(platform::Utf8(Config), platform::Utf8(Case.Config));
      EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(Config));
    } else {
      EXPECT_EQ(Config, nullptr);
    }
  }
  const CHAR16 *Progress = nullptr;
  EFI_STRING Config = nullptr;
  std::u16string Request = H + u"&OFFSET=0&WIDTH=1";
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                R->BlockToConfig(R, Request.c_str(), nullptr, 16, &Config, &Progress));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, R->BlockToConfig(R, nullptr, Block, 16, &Config, &Progress));
}

TEST_F(HiiRoutingTest, ResponsesFillBlocksOnlyWhenEveryElementFits) {
  struct CASE {
    std::u16string Response;
    EFI_STATUS Status;
    size_t Progress;
    std::vector<UINT8> Block;
    // The size is passed in as 4 and changed by the call. Success leaves the highest offset
    // written, not the last one: offsets 3 then 0 give 3. A syntax fault leaves 4, and a block
    // that is too small gives the size needed, 3 + 2 = 5.
    UINTN SizeAfter;
  };
  const size_t END = std::u16string::npos;
  const std::vector<UINT8> UNCHANGED = {0xEE, 0xEE, 0xEE, 0xEE};
  // A VALUE shorter than its width is padded with zeros at the high end, so VALUE=1 at width 2
  // stores 01 00. One with more digits than the width holds, such as 123 at width 1, is refused at
  // the "&" before VALUE.
  const CASE Cases[] = {
      {H + u"&OFFSET=0&WIDTH=4&VALUE=0a0b0c0d", EFI_SUCCESS, END, {0x0D, 0x0C, 0x0B, 0x0A}, 3},
      {u"OFFSET=1&WIDTH=2&VALUE=1", EFI_SUCCESS, END, {0xEE, 0x01, 0x00, 0xEE}, 2},
      {u"OFFSET=3&WIDTH=1&VALUE=FF&OFFSET=0&WIDTH=1&VALUE=aB",
       EFI_SUCCESS,
       END,
       {0xAB, 0xEE, 0xEE, 0xFF},
       3},
      {H + u"&OFFSET=0&WIDTH=1&VALUE=123", EFI_INVALID_PARAMETER, 78, UNCHANGED, 4},
      {H + u"&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, 78, UNCHANGED, 4},
      {H + u"&OFFSET=0&WIDTH=1&VALUE=", EFI_INVALID_PARAMETER, 78, UNCHANGED, 4},
      {H + u"&OFFSET=0&WIDTH=1&VALUE=0g", EFI_INVALID_PARAMETER, 78, UNCHANGED, 4},
      // The first element fits, the second does not: neither is written.
      {H + u"&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=3&WIDTH=2&VALUE=0202", EFI_BUFFER_TOO_SMALL, 87,
       UNCHANGED, 5},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(platform::Utf8(Case.Response));
    // The 0xEE filler shows any byte written outside the elements, and a new block for each case
    // keeps one case's writes out of the next.
    std::vector<UINT8> Block(4, 0xEE);
    UINTN Size = Block.size();
    const CHAR16 *Progress = nullptr;
    EXPECT_STATUS(Case.Status,
                  R->ConfigToBlock(R, Case.Response.c_str(), Block.data(), &Size, &Progress));
    EXPECT_EQ(static_cast<size_t>(Progress - Case.Response.c_str()),
              Case.Progress == END ? Case.Response.size() : Case.Progress);
    EXPECT_EQ(Block, Case.Block);
    EXPECT_EQ(Size, Case.SizeAfter);
  }
}

TEST_F(HiiRoutingTest, RequestsReachTheDriverTheirPathNames) {
  FakeDriver A(Fw, Hii, PATH_A, STORE_A, u"StoreA", 4), B(Fw, Hii, PATH_B, STORE_B, u"StoreB", 2);
  A.Block = {1, 2, 3, 4};
  B.Block = {0xB0, 0xB1};
  // B's part is a bare header with no elements, which asks for everything B holds; its answer then
  // names offset 0 and width 2 itself.
  std::u16string Request = A.Header + u"&OFFSET=0&WIDTH=2&" + B.Header;
  const CHAR16 *Progress = nullptr;
  EFI_STRING Results = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, R->ExtractConfig(R, Request.c_str(), &Progress, &Results));
  EXPECT_EQ(Progress, Request.c_str() + Request.size());
  EXPECT_EQ(platform::Utf8(Results), platform::Utf8(A.Header + u"&OFFSET=0&WIDTH=2&VALUE=0201&" +
                                                    B.Header + u"&OFFSET=0&WIDTH=2&VALUE=b1b0"));
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(Results));
  // A sees only its own part of the request, without the "&" that joins it to B's.
  EXPECT_EQ(A.Log,
            std::vector<std::string>{"Extract " + platform::Utf8(A.Header) + "&OFFSET=0&WIDTH=2"});

  // A header no driver answers to: Progress at the "&" before it.
  FakeDriver Stranger(Fw, Hii, TEST_OTHER_GUID, STORE_A, u"StoreA", 1);
  std::u16string Foreign = Stranger.Header;
  // The header was built while the driver was complete, so it stays well formed. Only the protocol
  // that would answer it is gone, which makes the result EFI_NOT_FOUND and not a syntax fault.
  ASSERT_STATUS(EFI_SUCCESS,
                Fw.UninstallProtocol(Stranger.Handle, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
                                     &Stranger.Protocol.Protocol));
  Request = A.Header + u"&OFFSET=0&WIDTH=1&" + Foreign + u"&OFFSET=0&WIDTH=1";
  Results = reinterpret_cast<EFI_STRING>(1);
  EXPECT_STATUS(EFI_NOT_FOUND, R->ExtractConfig(R, Request.c_str(), &Progress, &Results));
  // 17 is the length of "&OFFSET=0&WIDTH=1", so this index is the "&" that joins the two parts.
  EXPECT_EQ(static_cast<size_t>(Progress - Request.c_str()), A.Header.size() + 17);
  EXPECT_EQ(Results, nullptr);

  // A driver's own fault is reported where it stopped, inside the whole string.
  B.ExtractFailure = EFI_INVALID_PARAMETER;
  B.FailureAt = 5;
  Request = A.Header + u"&OFFSET=0&WIDTH=1&" + B.Header + u"&OFFSET=0&WIDTH=1";
  EXPECT_STATUS(EFI_INVALID_PARAMETER, R->ExtractConfig(R, Request.c_str(), &Progress, &Results));
  // B's string starts one unit after that "&", at 18, and B stopped 5 units into it. The driver's
  // position is thus moved into the caller's string.
  EXPECT_EQ(static_cast<size_t>(Progress - Request.c_str()), A.Header.size() + 18 + 5);
  EXPECT_TRUE(Fw.Faults().empty());
  // A Progress outside the driver's own string is the driver's fault, recorded; the
  // caller is pointed at the start of that driver's request.
  B.FailureAt = 1000;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, R->ExtractConfig(R, Request.c_str(), &Progress, &Results));
  EXPECT_EQ(static_cast<size_t>(Progress - Request.c_str()), A.Header.size() + 18);
  EXPECT_EQ(Fw.Faults(), std::vector<std::string>{"ExtractConfig of platform/test returned "
                                                  "EFI_INVALID_PARAMETER with Progress outside "
                                                  "the string it was given"});
  Fw.ClearFaults();
  B.ExtractFailure = EFI_SUCCESS;

  // Malformed: nothing reaches a driver.
  A.Log.clear();
  // The first part is valid and names A, yet A's log must stay empty: the whole string is checked
  // before the first driver is called.
  Request = A.Header + u"&OFFSET=0&WIDTH=1&GUID=12";
  EXPECT_STATUS(EFI_INVALID_PARAMETER, R->ExtractConfig(R, Request.c_str(), &Progress, &Results));
  EXPECT_EQ(static_cast<size_t>(Progress - Request.c_str()), A.Header.size() + 17);
  EXPECT_TRUE(A.Log.empty());
  EXPECT_STATUS(EFI_INVALID_PARAMETER, R->ExtractConfig(R, nullptr, &Progress, &Results));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, R->ExtractConfig(R, Request.c_str(), &Progress, nullptr));
}

TEST_F(HiiRoutingTest, ResponsesReachTheirDriverAndAnEmptyPathFindsTheVarstoresForms) {
  FakeDriver A(Fw, Hii, PATH_A, STORE_A, u"StoreA", 4), B(Fw, Hii, PATH_B, STORE_B, u"StoreB", 2);
  std::u16string Config = A.Header + u"&OFFSET=1&WIDTH=1&VALUE=aa";
  const CHAR16 *Progress = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, R->RouteConfig(R, Config.c_str(), &Progress));
  EXPECT_EQ(A.Block, (std::vector<UINT8>{0, 0xAA, 0, 0}));
  EXPECT_EQ(platform::Utf8(A.Routed), platform::Utf8(Config));
  EXPECT_TRUE(B.Log.empty());

  Config = A.Header + u"&OFFSET=1&WIDTH=1";  // a request is no response
  EXPECT_STATUS(EFI_INVALID_PARAMETER, R->RouteConfig(R, Config.c_str(), &Progress));
  // The missing VALUE is noticed only where the string ends, so Progress is at the terminating
  // null.
  EXPECT_EQ(static_cast<size_t>(Progress - Config.c_str()), Config.size());

  // No PATH: the driver whose registered forms declare the varstore.
  std::u16string NoPath = B.Header.substr(0, B.Header.find(u"&PATH=") + 6);
  Config = NoPath + u"&OFFSET=0&WIDTH=2&VALUE=0102";
  // B is installed but has no forms registered yet, so nothing links the varstore to it.
  EXPECT_STATUS(EFI_NOT_FOUND, R->RouteConfig(R, Config.c_str(), &Progress));
  EXPECT_EQ(Progress, Config.c_str());
  // A varstore opcode made by hand: opcode, length, GUID, id 1, size 2 and the name with its null.
  // The length starts as 0 and is filled in once the bytes are there, 2 + 16 + 11 = 29.
  std::vector<UINT8> Varstore = {EFI_IFR_VARSTORE_OP, 0};
  const UINT8 *G = reinterpret_cast<const UINT8 *>(&STORE_B);
  Varstore.insert(Varstore.end(), G, G + 16);
  Varstore.insert(Varstore.end(), {1, 0, 2, 0, 'S', 't', 'o', 'r', 'e', 'B', 0});
  Varstore[1] = static_cast<UINT8>(Varstore.size());
  // Registering with B.Handle ties the declared varstore to B, so the same string that was just
  // refused now finds its driver.
  ASSERT_NE(
      Hii.Register(TEST_LIST_GUID, {platform::Package(EFI_HII_PACKAGE_FORMS, Varstore)}, B.Handle),
      nullptr);
  B.Header = NoPath;  // the fake checks the header it is given
  ASSERT_STATUS(EFI_SUCCESS, R->RouteConfig(R, Config.c_str(), &Progress));
  EXPECT_EQ(B.Block, (std::vector<UINT8>{0x02, 0x01}));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, R->RouteConfig(R, nullptr, &Progress));
}

// Every pool allocation an extraction makes (the driver's answer, the caller's results)
// failed in turn: a clean status, no results, nothing left behind.
TEST_F(HiiRoutingTest, AllocationFailuresGiveOutOfResourcesAndLeaveNothing) {
  FakeDriver A(Fw, Hii, PATH_A, STORE_A, u"StoreA", 4), B(Fw, Hii, PATH_B, STORE_B, u"StoreB", 2);
  std::u16string Request = A.Header + u"&OFFSET=0&WIDTH=2&" + B.Header;
  bool Failed = true;
  // N moves the failure one allocation further each round. The loop ends when the call finishes
  // before reaching the Nth allocation, which is also the one round that must succeed.
  for (UINT64 N = 1; Failed; ++N) {
    SCOPED_TRACE("allocation " + std::to_string(N));
    Fw.Memory().FailAllocation(N);
    const CHAR16 *Progress = nullptr;
    EFI_STRING Results = reinterpret_cast<EFI_STRING>(1);
    EFI_STATUS Status = R->ExtractConfig(R, Request.c_str(), &Progress, &Results);
    Failed = Fw.Memory().FailureInjected();
    // Cancelled after the flag is read and before anything else runs, so that a failure still
    // pending cannot hit a later allocation.
    Fw.Memory().CancelFailure();
    if (Failed) {
      EXPECT_STATUS(EFI_OUT_OF_RESOURCES, Status);
      EXPECT_EQ(Results, nullptr);
    } else {
      ASSERT_STATUS(EFI_SUCCESS, Status);
      EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(Results));
    }
    EXPECT_EQ(Fw.Memory().LeakReport(), "");
    // Bounds the loop, which would otherwise not end if every round had its failure.
    ASSERT_LT(N, 10u);
  }
}

// Every driver with registered forms answers for all of its varstores.
TEST_F(HiiRoutingTest, ExportConfigGathersEveryRegisteredDriversAnswer) {
  FakeDriver A(Fw, Hii, PATH_A, STORE_A, u"StoreA", 1), B(Fw, Hii, PATH_B, STORE_B, u"StoreB", 1);
  // Has a driver handle like the others but no package list, so the export must pass it by.
  FakeDriver Unregistered(Fw, Hii, TEST_OTHER_GUID, STORE_A, u"StoreC", 1);
  A.Block = {0xA1};
  B.Block = {0xB2};
  // A string package is enough here: ExportConfig finds the driver through the handle its package
  // list was registered with.
  ASSERT_NE(Hii.Register(TEST_LIST_GUID, {platform::StringPackage("en-US", {u"A"})}, A.Handle),
            nullptr);
  ASSERT_NE(Hii.Register(TEST_LIST_GUID, {platform::StringPackage("en-US", {u"B"})}, B.Handle),
            nullptr);
  EFI_STRING Results = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, R->ExportConfig(R, &Results));
  // The answers are joined with "&" in the order of registration, each covering its driver's whole
  // one-byte block.
  EXPECT_EQ(platform::Utf8(Results), platform::Utf8(A.Header + u"&OFFSET=0&WIDTH=1&VALUE=a1&" +
                                                    B.Header + u"&OFFSET=0&WIDTH=1&VALUE=b2"));
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(Results));
  EXPECT_TRUE(Unregistered.Log.empty());
  EXPECT_STATUS(EFI_INVALID_PARAMETER, R->ExportConfig(R, nullptr));
  EFI_STRING Alt = reinterpret_cast<EFI_STRING>(1);
  EXPECT_STATUS(EFI_NOT_FOUND,
                R->GetAltConfig(R, Results, &STORE_A, u"StoreA", nullptr, nullptr, &Alt));
  EXPECT_EQ(Alt, nullptr);
}

}  // namespace
