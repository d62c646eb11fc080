// The info services: type, size and name of a value, with and without a name list.
#include <string>
#include <vector>

#include "tests/drivers/quindle/quindle_fixture.h"

namespace quindle_test {
namespace {

// Six tokens over two token spaces: P8 and PExt go into the PEI database and the rest into the DXE
// one. PExt and Ext32 carry an extended number and are looked up by GUID, the others by their
// local number alone.
constexpr const char *Named = R"(
space Info  A3B4C5D6-E7F8-4091-ABBC-CDDEEFF00112
space Other B4C5D6E7-F809-41A2-BCCD-DEEFF0011223
pei Info.P8    local uint8 value=1
pei Info.PExt  ext=0x5 uint16 value=2
dxe Info.Flag  local bool value=true
dxe Info.Wide  local uint64 value=3
dxe Info.Buf   local buffer max=9 value={1,2,3}
dxe Other.Ext32 ext=0x6 uint32 value=4
)";

class QuindleInfo : public QuindleTest {
 protected:
  // Holds a copy of the name, so a test can still compare it after the allocation has been freed.
  struct SEEN {
    EFI_STATUS Status;
    EFI_PCD_TYPE Type;
    UINTN Size;
    std::string Name;  // "<none>" for no name
  };
  // Takes the info and gives its name back to the pool.
  SEEN Take(EFI_STATUS Status, EFI_PCD_INFO &Record) {
    // The name has to be copied into the string before FreeName runs, because the pointer dangles
    // afterwards.
    SEEN Seen{Status, Record.PcdType, Record.PcdSize,
              Record.PcdName == nullptr ? "<none>" : Record.PcdName};
    FreeName(Record.PcdName);
    return Seen;
  }
  SEEN Local(UINTN Token) {
    // Size 77 is expected by no case, so a service that reports success without filling the record
    // is caught. The null name keeps FreeName from freeing garbage when the service sets none.
    EFI_PCD_INFO Record{EFI_PCD_TYPE_PTR, 77, nullptr};
    return Take(Info->GetTokenInfo(Token, &Record), Record);
  }
  SEEN Spaced(bool Pi, const EFI_GUID *Guid, UINTN Number) {
    EFI_PCD_INFO Record{EFI_PCD_TYPE_PTR, 77, nullptr};
    EFI_STATUS Status = Pi ? PcdInfo->GetInfo(Guid, Number, &Record)
                           : Info->GetSpaceTokenInfo(Guid, Number, &Record);
    return Take(Status, Record);
  }
};

// Takes Seen as auto because SEEN is a protected member type that a free function can't name. When
// the expected status is an error, only the status is compared, so the type, size and name in
// those calls are mere fillers.
void Expect(const char *Case, const auto &Seen, EFI_STATUS Status, EFI_PCD_TYPE Type, UINTN Size,
            const char *Name) {
  SCOPED_TRACE(Case);
  EXPECT_EQ(Seen.Status, Status);
  if (Status == EFI_SUCCESS) {
    EXPECT_EQ(Seen.Type, Type);
    EXPECT_EQ(Seen.Size, Size);
    EXPECT_EQ(Seen.Name, Name);
  }
}

TEST_F(QuindleInfo, LocalTokensByNumber) {
  ASSERT_EQ(Start(Named), EFI_SUCCESS);
  // Counted after the start, so what the driver allocates for itself is part of the baseline and
  // only names left unfreed can raise the final count.
  size_t LiveBefore = Fw.Memory().LiveAllocations(Image).size();
  Expect("token 0", Local(0), EFI_SUCCESS, EFI_PCD_TYPE_8, 0, "<none>");
  Expect("P8", Local(Number("Info", "P8")), EFI_SUCCESS, EFI_PCD_TYPE_8, 1, "Info.P8");
  Expect("Flag", Local(Number("Info", "Flag")), EFI_SUCCESS, EFI_PCD_TYPE_BOOL, 1, "Info.Flag");
  Expect("Wide", Local(Number("Info", "Wide")), EFI_SUCCESS, EFI_PCD_TYPE_64, 8, "Info.Wide");
  // The size is the 3 bytes of the current value, not the declared maximum of 9.
  Expect("Buf", Local(Number("Info", "Buf")), EFI_SUCCESS, EFI_PCD_TYPE_PTR, 3, "Info.Buf");
  // Extended tokens are named by their token space, and past the end there is nothing.
  Expect("PExt", Local(Number("Info", "PExt")), EFI_NOT_FOUND, EFI_PCD_TYPE_8, 0, "");
  // System numbers start at 1, so with six tokens the first number past the end is 7.
  Expect("past the end", Local(Description.Tokens.size() + 1), EFI_NOT_FOUND, EFI_PCD_TYPE_8, 0,
         "");
  EXPECT_EQ(Info->GetTokenInfo(1, nullptr), EFI_INVALID_PARAMETER);

  // The size is the current one.
  UINT8 Data[7] = {};
  UINTN Size = sizeof(Data);
  // Seven bytes still fit the maximum of 9, so the write succeeds and the reported size must go
  // from 3 to 7.
  ASSERT_EQ(Cv->SetTokenPtr(Number("Info", "Buf"), &Size, Data), EFI_SUCCESS);
  Expect("Buf after a write", Local(Number("Info", "Buf")), EFI_SUCCESS, EFI_PCD_TYPE_PTR, 7,
         "Info.Buf");
  // Every name handed out was the caller's to free.
  EXPECT_EQ(Fw.Memory().LiveAllocations(Image).size(), LiveBefore);
}

TEST_F(QuindleInfo, ExtendedTokensByTokenSpaceThroughBothProtocols) {
  ASSERT_EQ(Start(Named), EFI_SUCCESS);
  EFI_GUID InfoSpace = Space("Info"), OtherSpace = Space("Other");
  EFI_GUID Unknown = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  for (bool Pi : {true, false}) {
    SCOPED_TRACE(Pi ? "EFI_GET_PCD_INFO_PROTOCOL" : "CONFIG_VALUE_INFO_PROTOCOL");
    Expect("PExt", Spaced(Pi, &InfoSpace, 5), EFI_SUCCESS, EFI_PCD_TYPE_16, 2, "Info.PExt");
    Expect("Ext32", Spaced(Pi, &OtherSpace, 6), EFI_SUCCESS, EFI_PCD_TYPE_32, 4, "Other.Ext32");
    // Token 0 names the token space alone.
    Expect("Info, 0", Spaced(Pi, &InfoSpace, 0), EFI_SUCCESS, EFI_PCD_TYPE_8, 0, "Info");
    Expect("Other, 0", Spaced(Pi, &OtherSpace, 0), EFI_SUCCESS, EFI_PCD_TYPE_8, 0, "Other");
    // Number 6 exists, but only in Other, so the lookup must match the GUID and the number
    // together.
    Expect("wrong space", Spaced(Pi, &InfoSpace, 6), EFI_NOT_FOUND, EFI_PCD_TYPE_8, 0, "");
    Expect("unknown space", Spaced(Pi, &Unknown, 5), EFI_NOT_FOUND, EFI_PCD_TYPE_8, 0, "");
    // Without a GUID the number is a local token's.
    Expect("no GUID", Spaced(Pi, nullptr, Number("Info", "Wide")), EFI_SUCCESS, EFI_PCD_TYPE_64, 8,
           "Info.Wide");
  }
}

TEST_F(QuindleInfo, WithoutANameListTheInfoProtocolsAreNotInstalled) {
  ASSERT_EQ(Start(Named, /*Names=*/false), EFI_SUCCESS);
  EXPECT_NE(Cv, nullptr);
  EXPECT_NE(Pcd, nullptr);
  EXPECT_EQ(Info, nullptr);
  EXPECT_EQ(PcdInfo, nullptr);
  // Searches every handle, since the fixture's pointers only tell what is on the handle that
  // carries CONFIG_VALUE_PROTOCOL.
  EXPECT_TRUE(Fw.HandlesWith(CONFIG_VALUE_INFO_PROTOCOL_GUID).empty());
  EXPECT_TRUE(Fw.HandlesWith(EFI_GET_PCD_INFO_PROTOCOL_GUID).empty());
}

TEST_F(QuindleInfo, APeiDatabaseWithoutNamesGivesNoNames) {
  configdb::Description Source = configdb::Parse(Named);
  configdb::BuildOptions Names;
  Names.Names = true;
  // Only the DXE image is built with names, so the two databases disagree and each token's answer
  // shows which one it came from.
  configdb::Images Images{configdb::BuildDatabase(Source, configdb::Phase::Pei),
                          configdb::BuildDatabase(Source, configdb::Phase::Dxe, Names)};
  // StartImages doesn't set Description, and Number and Space look tokens up in it.
  Description = Source;
  ASSERT_EQ(StartImages(Images), EFI_SUCCESS);
  ASSERT_NE(Info, nullptr);
  Expect("P8", Local(Number("Info", "P8")), EFI_SUCCESS, EFI_PCD_TYPE_8, 1, "<none>");
  Expect("Wide", Local(Number("Info", "Wide")), EFI_SUCCESS, EFI_PCD_TYPE_64, 8, "Info.Wide");
  EFI_GUID InfoSpace = Space("Info");
  // The space name is missing too, although the DXE image has names: Info's only extended token,
  // PExt, is in the PEI database.
  Expect("Info, 0", Spaced(true, &InfoSpace, 0), EFI_SUCCESS, EFI_PCD_TYPE_8, 0, "<none>");
}

}  // namespace
}  // namespace quindle_test
