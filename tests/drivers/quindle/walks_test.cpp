// Walking the tokens and the token spaces across the PEI and DXE databases.
#include <string>
#include <vector>

#include "tests/drivers/quindle/quindle_fixture.h"

namespace quindle_test {
namespace {

// P = 3 with one extended token; two local DXE tokens; in the DXE map, space B's
// 0x21 comes between space A's 0x20 and 0x21.
constexpr const char *Spaces = R"(
space A 8192A3B4-C5D6-4E78-A99A-ABBCCDDEEFF0
space B 92A3B4C5-D6E7-4F89-BAAB-BCCDDEEFF001
pei A.L1  local    uint8 value=1
pei A.L2  local    uint8 value=2
pei A.E10 ext=0x10 uint8
dxe A.L4  local    uint8 value=4
dxe A.L5  local    uint8 value=5
dxe A.E20 ext=0x20 uint8
dxe B.E21 ext=0x21 uint8
dxe A.E21 ext=0x21 uint8
dxe B.E30 ext=0x30 uint8
)";

// Far above the longest walk expected here, which has four numbers, so reaching it means the walk
// is going round in circles.
constexpr size_t WalkLimit = 64;

// Walk goes through Pcd and SpaceWalk through Cv, while single tests call the other protocol
// directly, so both are exercised for each kind of walk.
class QuindleWalks : public QuindleTest {
 protected:
  // Every token the walk gives from 0, and the status and number that end it.
  std::vector<UINTN> Walk(const EFI_GUID *Guid, EFI_STATUS *EndStatus = nullptr,
                          UINTN *EndToken = nullptr) {
    std::vector<UINTN> Seen;
    UINTN Token = 0;
    EFI_STATUS Status;
    // Token is input and output at once: each number returned is where the next call starts, and 0
    // asks for the first.
    while ((Status = Pcd->GetNextToken(Guid, &Token)) == EFI_SUCCESS) {
      Seen.push_back(Token);
      if (Seen.size() == WalkLimit) {
        ADD_FAILURE() << "the walk does not end";
        // Status is still EFI_SUCCESS here, so a test that expects EFI_NOT_FOUND at the end fails
        // on that too.
        break;
      }
    }
    if (EndStatus != nullptr)
      *EndStatus = Status;
    if (EndToken != nullptr)
      *EndToken = Token;
    return Seen;
  }
  // Starts from a null GUID and hands each returned pointer back to get the next space. The GUIDs
  // are copied as they come. Unlike in Walk, both end arguments are written without a null check.
  std::vector<EFI_GUID> SpaceWalk(EFI_STATUS *EndStatus, const EFI_GUID **End) {
    std::vector<EFI_GUID> Seen;
    const EFI_GUID *Guid = nullptr;
    EFI_STATUS Status;
    while ((Status = Cv->GetNextTokenSpace(&Guid)) == EFI_SUCCESS) {
      Seen.push_back(*Guid);
      if (Seen.size() == WalkLimit) {
        ADD_FAILURE() << "the walk does not end";
        break;
      }
    }
    *EndStatus = Status;
    *End = Guid;
    return Seen;
  }
};

// Name becomes the last part of the test's name, so it has to be unique and made of letters,
// digits or underscores. Walk lists the expected numbers in order.
struct LOCAL_WALK_CASE {
  const char *Name;
  const char *Text;
  std::vector<UINTN> Walk;
};

// Numbers run through the PEI locals, the PEI extended tokens, the DXE locals and then the DXE
// extended ones. In Spaces, A.E10 takes 3, so the walk jumps from 2 to 4; in NoPeiLocals the
// extended token takes 1, so the first local is 2.
const LOCAL_WALK_CASE LocalWalkCases[] = {
    {"PeiAndDxeLocals", Spaces, {1, 2, 4, 5}},
    {"NoDxeLocals",
     "space A 8192A3B4-C5D6-4E78-A99A-ABBCCDDEEFF0\n"
     "pei A.L1 local uint8\npei A.L2 local uint8\npei A.E ext=1 uint8\ndxe A.X ext=2 uint8\n",
     {1, 2}},
    {"OnlyDxeTokens",
     "space A 8192A3B4-C5D6-4E78-A99A-ABBCCDDEEFF0\ndxe A.L1 local uint8\ndxe A.L2 local uint8\n",
     {1, 2}},
    {"NoPeiLocals",
     "space A 8192A3B4-C5D6-4E78-A99A-ABBCCDDEEFF0\npei A.E ext=1 uint8\ndxe A.L local uint8\n",
     {2}},
};

// Starts nothing by itself: the database text is the parameter, so the test body has to call
// Start.
class QuindleLocalWalk : public QuindleWalks,
                         public ::testing::WithParamInterface<LOCAL_WALK_CASE> {};

TEST_P(QuindleLocalWalk, SkipsExtendedTokensAndEnds) {
  ASSERT_EQ(Start(GetParam().Text), EFI_SUCCESS);
  EFI_STATUS End = EFI_SUCCESS;
  // Starting from 1 shows that the 0 checked below was written by the walk.
  UINTN Last = 1;
  EXPECT_EQ(Walk(nullptr, &End, &Last), GetParam().Walk);
  EXPECT_EQ(End, EFI_NOT_FOUND);
  EXPECT_EQ(Last, 0u);
  for (UINTN Token : GetParam().Walk) {
    // Checks the expected numbers against the parsed description, so a wrong entry in the table
    // cannot pass as a local token.
    const configdb::Token *Described = Description.FindToken(UINT32(Token));
    ASSERT_NE(Described, nullptr);
    EXPECT_FALSE(Described->Extended) << Token;
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, QuindleLocalWalk, ::testing::ValuesIn(LocalWalkCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(QuindleWalks, ALocalWalkFromOutsideTheLocalTokensStays) {
  ASSERT_EQ(Start(Spaces), EFI_SUCCESS);
  // 3 is the PEI extended token, 6 the first DXE extended one, 99 past everything.
  for (UINTN From : {3u, 6u, 99u}) {
    UINTN Token = From;
    EXPECT_EQ(Cv->GetNextToken(nullptr, &Token), EFI_NOT_FOUND);
    // A refused start leaves the number as it was, whereas reaching the end of a walk resets it to
    // 0.
    EXPECT_EQ(Token, From);
  }
  EXPECT_EQ(Cv->GetNextToken(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(QuindleWalks, WithoutThePeiHobDxeTokensCountFromOne) {
  configdb::Description Source = configdb::Parse(Spaces);
  configdb::Images Images = configdb::Build(Source);
  // Dropping the PEI image after the build takes its three tokens out of the count, so the DXE
  // locals move from 4 and 5 to 1 and 2. Their values, still 4 and 5, show that they are the same
  // tokens.
  Images.Pei.clear();
  ASSERT_EQ(StartImages(Images), EFI_SUCCESS);
  EXPECT_EQ(Walk(nullptr), (std::vector<UINTN>{1, 2}));
  EXPECT_EQ(Cv->GetToken8(1), 4u);
  EXPECT_EQ(Cv->GetToken8(2), 5u);
}

TEST_F(QuindleWalks, ATokenSpaceWalkRunsFromPeiIntoDxe) {
  ASSERT_EQ(Start(Spaces), EFI_SUCCESS);
  EFI_GUID A = Space("A"), B = Space("B");
  EFI_STATUS End = EFI_SUCCESS;
  UINTN Last = 1;
  EXPECT_EQ(Walk(&A, &End, &Last), (std::vector<UINTN>{0x10, 0x20, 0x21}));
  EXPECT_EQ(End, EFI_NOT_FOUND);
  EXPECT_EQ(Last, 0u);
  EXPECT_EQ(Walk(&B, &End, &Last), (std::vector<UINTN>{0x21, 0x30}));
  EXPECT_EQ(End, EFI_NOT_FOUND);

  EFI_GUID Unknown = {0xDEADBEEF, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  UINTN Token = 0;
  EXPECT_EQ(Pcd->GetNextToken(&Unknown, &Token), EFI_NOT_FOUND);
  // A number the space does not have (another space's among them) gives no
  // successor, and ends the walk as the last token does.
  for (UINTN Absent : {UINTN(0x22), UINTN(0x30), UINTN(0x10000)}) {
    SCOPED_TRACE("from " + std::to_string(Absent));
    Token = Absent;
    EXPECT_EQ(Pcd->GetNextToken(&A, &Token), EFI_NOT_FOUND);
    EXPECT_EQ(Token, 0u);
  }
}

TEST_F(QuindleWalks, TheTokenSpacesAreListedOnceEach) {
  ASSERT_EQ(Start(Spaces), EFI_SUCCESS);
  EFI_STATUS End = EFI_SUCCESS;
  const EFI_GUID *Last = nullptr;
  // The list is built on the first walk and served again on the next.
  for (int Round = 0; Round < 2; Round++) {
    std::vector<EFI_GUID> Seen = SpaceWalk(&End, &Last);
    // A has extended tokens in both databases but must appear once.
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_TRUE(platform::SameGuid(Seen[0], Space("A")));  // the PEI database's first
    EXPECT_TRUE(platform::SameGuid(Seen[1], Space("B")));
    EXPECT_EQ(End, EFI_NOT_FOUND);
    EXPECT_EQ(Last, nullptr);
  }
  EFI_GUID Unknown = {0xDEADBEEF, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  // A GUID that is not in the list has no successor; the walk does not start over from the first
  // space.
  const EFI_GUID *From = &Unknown;
  EXPECT_EQ(Pcd->GetNextTokenSpace(&From), EFI_NOT_FOUND);
  EXPECT_EQ(Pcd->GetNextTokenSpace(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(QuindleWalks, WithoutExtendedTokensThereIsNoTokenSpaceToWalk) {
  // The space is declared but has only a local token, and that is not enough to list it.
  ASSERT_EQ(Start("space A 8192A3B4-C5D6-4E78-A99A-ABBCCDDEEFF0\ndxe A.L local uint8\n"),
            EFI_SUCCESS);
  const EFI_GUID *Guid = nullptr;
  EXPECT_EQ(Cv->GetNextTokenSpace(&Guid), EFI_NOT_FOUND);
  EFI_GUID A = Space("A");
  UINTN Token = 0;
  EXPECT_EQ(Cv->GetNextToken(&A, &Token), EFI_NOT_FOUND);
  EXPECT_EQ(Walk(nullptr), (std::vector<UINTN>{1}));
}

}  // namespace
}  // namespace quindle_test
