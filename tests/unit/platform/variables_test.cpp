// Variables: the attribute rules of SetVariable, reading back, walking the store, what is
// left after ExitBootServices, and the file that keeps non-volatile ones.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tests/unit/platform/platform_test.h"

namespace {

constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 RT = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 APPEND = EFI_VARIABLE_APPEND_WRITE;
// Two vendors let a test store one name twice or ask for a name under the wrong GUID, since a
// variable is found by name and vendor together.
constexpr EFI_GUID VENDOR = TEST_PROTOCOL_A;
constexpr EFI_GUID OTHER_VENDOR = TEST_PROTOCOL_B;

using Bytes = std::vector<UINT8>;

class VariablesTest : public PlatformTest {
 protected:
  // Returns the status unchecked, so a caller can expect a refusal as easily as a success.
  EFI_STATUS Set(const CHAR16 *Name, UINT32 Attributes, const Bytes &Data,
                 const EFI_GUID &Guid = VENDOR) {
    // Empty data goes out as size 0 with a null pointer. That is the delete form of the call, or
    // an append of nothing when APPEND is set.
    return Rt->SetVariable(Name, &Guid, Attributes, Data.size(),
                           Data.empty() ? nullptr : Data.data());
  }
};

TEST_F(VariablesTest, SetVariableRules) {
  // Each row seeds at most one variable, makes one SetVariable call and states what the store must
  // hold afterwards. A refused call must leave the seeded "ab" and its attributes untouched.
  // AfterAttributes counts only when After has a value.
  struct {
    const char *Name;
    std::optional<UINT32> Existing;  // attributes of a variable holding "ab"
    bool ReadOnly;
    UINT32 Attributes;
    Bytes Data;
    EFI_STATUS Status;
    std::optional<Bytes> After;  // nullopt: no such variable afterwards
    UINT32 AfterAttributes;
  } Cases[] = {
      {"new non-volatile", {}, false, NV | BS, {1}, EFI_SUCCESS, Bytes{1}, NV | BS},
      {"new volatile with runtime access", {}, false, BS | RT, {1}, EFI_SUCCESS, Bytes{1}, BS | RT},
      {"runtime without boot-service access", {}, false, RT, {1}, EFI_INVALID_PARAMETER, {}, 0},
      {"non-volatile runtime without boot-service access",
       {},
       false,
       NV | RT,
       {1},
       EFI_INVALID_PARAMETER,
       {},
       0},
      {"non-volatile alone", {}, false, NV, {1}, EFI_INVALID_PARAMETER, {}, 0},
      {"append alone", {}, false, APPEND, {1}, EFI_INVALID_PARAMETER, {}, 0},
      {"unknown attribute bit", {}, false, BS | 0x1000, {1}, EFI_INVALID_PARAMETER, {}, 0},
      {"authenticated write",
       {},
       false,
       NV | BS | RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
       {1},
       EFI_UNSUPPORTED,
       {},
       0},
      {"attributes change",
       NV | BS,
       false,
       NV | BS | RT,
       {1},
       EFI_INVALID_PARAMETER,
       Bytes{'a', 'b'},
       NV | BS},
      {"non-volatile becomes volatile",
       NV | BS,
       false,
       BS,
       {1},
       EFI_INVALID_PARAMETER,
       Bytes{'a', 'b'},
       NV | BS},
      {"overwrite", NV | BS, false, NV | BS, {7}, EFI_SUCCESS, Bytes{7}, NV | BS},
      {"delete by size 0", NV | BS, false, NV | BS, {}, EFI_SUCCESS, {}, 0},
      {"delete by attributes 0", NV | BS, false, 0, {9}, EFI_SUCCESS, {}, 0},
      {"delete with other attributes", NV | BS, false, BS | RT, {}, EFI_SUCCESS, {}, 0},
      {"delete what is not there", {}, false, NV | BS, {}, EFI_NOT_FOUND, {}, 0},
      {"append",
       NV | BS,
       false,
       NV | BS | APPEND,
       {'c', 'd'},
       EFI_SUCCESS,
       Bytes{'a', 'b', 'c', 'd'},
       NV | BS},
      {"append creates", {}, false, NV | BS | APPEND, {'c'}, EFI_SUCCESS, Bytes{'c'}, NV | BS},
      {"append nothing",
       NV | BS,
       false,
       NV | BS | APPEND,
       {},
       EFI_SUCCESS,
       Bytes{'a', 'b'},
       NV | BS},
      {"append with other attributes",
       NV | BS,
       false,
       BS | APPEND,
       {'c'},
       EFI_INVALID_PARAMETER,
       Bytes{'a', 'b'},
       NV | BS},
      {"write a read-only one",
       NV | BS,
       true,
       NV | BS,
       {1},
       EFI_WRITE_PROTECTED,
       Bytes{'a', 'b'},
       NV | BS},
      {"delete a read-only one",
       NV | BS,
       true,
       NV | BS,
       {},
       EFI_WRITE_PROTECTED,
       Bytes{'a', 'b'},
       NV | BS},
      {"create a read-only name", {}, true, NV | BS, {1}, EFI_WRITE_PROTECTED, {}, 0},
  };
  // In the "append" row, "ab" is seeded with NV | BS and "cd" is written with APPEND added. The
  // result is "abcd" with plain NV | BS, because APPEND describes the call and is not stored.
  // Attributes that differ from the stored ones are refused when data is written or appended, but
  // a delete by size 0 goes through with them.
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Fw.Variables().Clear();
    // The mark belongs to the name and vendor, not to a stored variable, so it can be set before
    // anything exists; the "create a read-only name" row depends on this.
    Fw.Variables().SetReadOnly(u"Var", VENDOR, Case.ReadOnly);
    if (Case.Existing) {
      // Seeds the store directly instead of through the runtime service, so the read-only rows
      // still get their "ab" although the name is already marked.
      Fw.Variables().Set(u"Var", VENDOR, *Case.Existing, Bytes{'a', 'b'});
    }
    EXPECT_STATUS(Case.Status, Set(u"Var", Case.Attributes, Case.Data));
    auto After = Fw.Variables().Get(u"Var", VENDOR);
    // Must be an ASSERT: the lines below dereference Case.After whenever a variable was found.
    ASSERT_EQ(After.has_value(), Case.After.has_value());
    if (After) {
      EXPECT_EQ(After->Data, *Case.After);
      EXPECT_EQ(After->Attributes, Case.AfterAttributes);
    }
    // The last row marks the name read-only, and the calls after the loop use "Var" again. They
    // expect EFI_INVALID_PARAMETER for their own arguments, not a write-protect error.
    Fw.Variables().SetReadOnly(u"Var", VENDOR, false);
  }
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Set(u"", NV | BS, {1}));
  // Four bytes are announced but no data pointer is given. The next call gives no vendor.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Rt->SetVariable(u"Var", &VENDOR, NV | BS, 4, nullptr));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Rt->SetVariable(u"Var", nullptr, NV | BS, 0, nullptr));
}

TEST_F(VariablesTest, GetVariableReportsTheSizeItNeeds) {
  ASSERT_STATUS(EFI_SUCCESS, Set(u"Data", NV | BS, {1, 2, 3, 4, 5}));
  UINT8 Buffer[8] = {};
  UINTN Size = 2;
  UINT32 Attributes = 0;
  EXPECT_STATUS(EFI_BUFFER_TOO_SMALL,
                Rt->GetVariable(u"Data", &VENDOR, &Attributes, &Size, Buffer));
  EXPECT_EQ(Size, 5u);
  EXPECT_EQ(Buffer[0], 0) << "nothing copied into a short buffer";
  // Size is both input and output: the failed call left 5 in it, so the buffer's real capacity has
  // to be put back.
  Size = sizeof(Buffer);
  EXPECT_STATUS(EFI_SUCCESS, Rt->GetVariable(u"Data", &VENDOR, &Attributes, &Size, Buffer));
  EXPECT_EQ(Size, 5u);
  EXPECT_EQ(Attributes, NV | BS);
  EXPECT_EQ(Buffer[4], 5);
  // The attributes pointer is optional. Size is still 5 from the call before, so this also covers
  // a buffer that fits exactly.
  EXPECT_STATUS(EFI_SUCCESS, Rt->GetVariable(u"Data", &VENDOR, nullptr, &Size, Buffer));
  EXPECT_STATUS(EFI_NOT_FOUND, Rt->GetVariable(u"Data", &OTHER_VENDOR, nullptr, &Size, Buffer));
  // Names are compared with case.
  EXPECT_STATUS(EFI_NOT_FOUND, Rt->GetVariable(u"data", &VENDOR, nullptr, &Size, Buffer));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Rt->GetVariable(u"Data", &VENDOR, nullptr, nullptr, Buffer));
  // With room for the data claimed, a null buffer is an error. A probe with size 0 would get
  // EFI_BUFFER_TOO_SMALL instead.
  Size = sizeof(Buffer);
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Rt->GetVariable(u"Data", &VENDOR, nullptr, &Size, nullptr));
}

TEST_F(VariablesTest, WalkVisitsEveryVariableOnce) {
  ASSERT_STATUS(EFI_SUCCESS, Set(u"First", NV | BS, {1}));
  ASSERT_STATUS(EFI_SUCCESS, Set(u"A-much-longer-name", BS, {2}, OTHER_VENDOR));
  ASSERT_STATUS(EFI_SUCCESS, Set(u"First", BS | RT, {3}, OTHER_VENDOR));

  std::vector<std::pair<std::u16string, bool>> Seen;  // name, under VENDOR
  // An empty name starts the walk; afterwards Name and Guid carry the position from one call to
  // the next, so the loop must not alter them.
  CHAR16 Name[64] = {0};
  EFI_GUID Guid{};
  for (;;) {
    // Reset on each turn, because the call replaces it with the size of the name it returned.
    UINTN Size = sizeof(Name);
    EFI_STATUS Status = Rt->GetNextVariableName(&Size, Name, &Guid);
    if (Status == EFI_NOT_FOUND) {
      break;
    }
    ASSERT_STATUS(EFI_SUCCESS, Status);
    // The size is in bytes and includes the terminator: "First" gives (5 + 1) * 2 = 12.
    EXPECT_EQ(Size, (std::u16string(Name).size() + 1) * 2);
    Seen.push_back({Name, platform::SameGuid(Guid, VENDOR)});
    // Stops a walk that never reaches its end; only three variables exist.
    ASSERT_LT(Seen.size(), 10u);
  }
  // The order is that of creation, and "First" appears once for each vendor.
  EXPECT_EQ(Seen, (std::vector<std::pair<std::u16string, bool>>{
                      {u"First", true}, {u"A-much-longer-name", false}, {u"First", false}}));
}

TEST_F(VariablesTest, WalkRefusesWhatItCannotContinueFrom) {
  ASSERT_STATUS(EFI_SUCCESS, Set(u"First", NV | BS, {1}));
  ASSERT_STATUS(EFI_SUCCESS, Set(u"A-much-longer-name", BS, {2}));
  CHAR16 Name[64] = u"First";
  EFI_GUID Guid = VENDOR;
  // 12 bytes, while the next name needs 19 units, or 38 bytes.
  UINTN Size = sizeof(u"First");  // holds this name, too short for the next
  EXPECT_STATUS(EFI_BUFFER_TOO_SMALL, Rt->GetNextVariableName(&Size, Name, &Guid));
  EXPECT_EQ(Size, sizeof(u"A-much-longer-name"));
  EXPECT_EQ(std::u16string(Name), u"First") << "the name is left for the retry";

  Size = sizeof(Name);
  Guid = OTHER_VENDOR;  // right name, wrong vendor
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Rt->GetNextVariableName(&Size, Name, &Guid));
  CHAR16 Unknown[64] = u"Nobody";
  Guid = VENDOR;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Rt->GetNextVariableName(&Size, Unknown, &Guid));
  // The name must end within the size given.
  Size = 4;
  // Four bytes cover only "Fi", with no terminator among them. Name and vendor are right again, so
  // the size alone causes the refusal.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Rt->GetNextVariableName(&Size, Name, &Guid));

  CHAR16 Last[64] = u"A-much-longer-name";
  Size = sizeof(Last);
  EXPECT_STATUS(EFI_NOT_FOUND, Rt->GetNextVariableName(&Size, Last, &Guid));
}

TEST_F(VariablesTest, AfterExitBootServicesOnlyRuntimeVariablesRemain) {
  ASSERT_STATUS(EFI_SUCCESS, Set(u"BootOnly", NV | BS, {1}));
  ASSERT_STATUS(EFI_SUCCESS, Set(u"Runtime", NV | BS | RT, {2}));
  ASSERT_STATUS(EFI_SUCCESS, Fw.ExitBootServices());
  UINT8 Buffer[4];
  UINTN Size = sizeof(Buffer);
  EXPECT_STATUS(EFI_NOT_FOUND, Rt->GetVariable(u"BootOnly", &VENDOR, nullptr, &Size, Buffer));
  EXPECT_STATUS(EFI_SUCCESS, Rt->GetVariable(u"Runtime", &VENDOR, nullptr, &Size, Buffer));
  // A variable without runtime access can no longer be created at this stage.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Set(u"New", NV | BS, {1}));
  CHAR16 Name[32] = {0};
  EFI_GUID Guid;
  Size = sizeof(Name);
  ASSERT_STATUS(EFI_SUCCESS, Rt->GetNextVariableName(&Size, Name, &Guid));
  EXPECT_EQ(std::u16string(Name), u"Runtime");
  Size = sizeof(Name);
  // "BootOnly" was stored first, yet the walk passes over it and ends after "Runtime".
  EXPECT_STATUS(EFI_NOT_FOUND, Rt->GetNextVariableName(&Size, Name, &Guid));
}

TEST_F(VariablesTest, StorageLimitsAndQuery) {
  // 64 bytes in total, at most 32 for one variable; the name with its terminator counts towards
  // both.
  Fw.Variables().SetLimits(64, 32);
  UINT64 Maximum, Remaining, Largest;
  ASSERT_STATUS(EFI_SUCCESS, Rt->QueryVariableInfo(NV | BS, &Maximum, &Remaining, &Largest));
  EXPECT_EQ(Maximum, 64u);
  EXPECT_EQ(Remaining, 64u);
  EXPECT_EQ(Largest, 32u);
  ASSERT_STATUS(EFI_SUCCESS, Set(u"A", NV | BS, Bytes(20)));  // 4 + 20 bytes
  ASSERT_STATUS(EFI_SUCCESS, Rt->QueryVariableInfo(NV | BS, &Maximum, &Remaining, &Largest));
  EXPECT_EQ(Remaining, 40u);
  // 4 + 40 = 44 bytes exceed the 40 remaining as well as the limit of 32. The status shows that
  // the limit for one variable is checked first.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Set(u"B", NV | BS, Bytes(40)));  // above the largest
  ASSERT_STATUS(EFI_SUCCESS, Set(u"B", NV | BS, Bytes(20)));
  // "A" and "B" take 24 bytes each, which leaves 16 for a variable that needs 24.
  EXPECT_STATUS(EFI_OUT_OF_RESOURCES, Set(u"C", NV | BS, Bytes(20)));
  // Volatile variables have their own room.
  EXPECT_STATUS(EFI_SUCCESS, Set(u"C", BS, Bytes(20)));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Rt->QueryVariableInfo(0, &Maximum, &Remaining, &Largest));
}

// Uses no fixture, because it needs two firmware instances, one after the other, on the same file.
TEST(VariableFile, NonVolatileVariablesOutliveTheFirmware) {
  char Template[] = "/tmp/platform-variables-XXXXXX";
  int Fd = mkstemp(Template);
  ASSERT_GE(Fd, 0);
  close(Fd);
  // Only the unique name is wanted. The firmware has to create the file itself, or the mode
  // checked below would be the one mkstemp gave it.
  std::remove(Template);
  platform::FirmwareOptions Options;
  Options.VariableFile = Template;
  {
    // Destroyed at the end of this block, so the second instance can know the variables only from
    // the file.
    platform::Firmware Fw(Options);
    auto *Rt = Fw.RuntimeServices();
    UINT8 Data[] = {1, 2, 3};
    ASSERT_EQ(Rt->SetVariable(u"Kept", &VENDOR, NV | BS, 3, Data), EFI_SUCCESS);
    ASSERT_EQ(Rt->SetVariable(u"Gone", &VENDOR, BS, 3, Data), EFI_SUCCESS);
    ASSERT_EQ(Rt->SetVariable(u"Deleted", &VENDOR, NV | BS, 3, Data), EFI_SUCCESS);
    ASSERT_EQ(Rt->SetVariable(u"Deleted", &VENDOR, NV | BS, 0, nullptr), EFI_SUCCESS);
  }
  // It may hold secrets: for its owner alone.
  struct stat Mode {};
  ASSERT_EQ(stat(Template, &Mode), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(Mode.st_mode & 0777, 0600u);
  {
    platform::Firmware Fw(Options);
    auto All = Fw.Variables().All();
    // "Gone" was volatile and "Deleted" was removed before the end, so neither may come back. An
    // ASSERT, since All[0] is read next.
    ASSERT_EQ(All.size(), 1u);
    EXPECT_EQ(All[0].Name, u"Kept");
    EXPECT_EQ(All[0].Data, (Bytes{1, 2, 3}));
    EXPECT_EQ(All[0].Attributes, NV | BS);

    // A damaged file changes nothing.
    std::string Bad = std::string(Template) + ".bad";
    // The temporary stream closes at the end of this statement, so the text is on disk before Load
    // reads it.
    std::ofstream(Bad) << "not a store";
    EXPECT_FALSE(Fw.Variables().Load(Bad));
    EXPECT_EQ(Fw.Variables().All().size(), 1u);
    std::remove(Bad.c_str());
  }
  std::remove(Template);
}

}  // namespace
