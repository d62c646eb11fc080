// The HII database: package lists registered, listed by kind and GUID, exported with the
// device path package of their driver handle, updated kind by kind, removed; malformed
// lists refused without a trace; listeners told.
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/platform/hii_test.h"
#include "uefi/device_path.h"

namespace {

using BYTES = std::vector<UINT8>;

// The package's bytes are its 4-byte header followed by the opcodes as given, so one 7-byte
// subtitle makes a package of 11 bytes. Nothing checks the opcodes here, which lets the malformed
// cases pass broken ones.
BYTES Forms(BYTES Opcodes) {
  return platform::Package(EFI_HII_PACKAGE_FORMS, Opcodes);
}

// The GUID's 16 bytes are copied as they lie in memory and one data byte follows, so with the
// 4-byte header each such package is 21 bytes long. The listener test counts on that number.
BYTES GuidPackage(const EFI_GUID &Guid, UINT8 Data) {
  BYTES Body(reinterpret_cast<const UINT8 *>(&Guid), reinterpret_cast<const UINT8 *>(&Guid) + 16);
  Body.push_back(Data);
  return platform::Package(EFI_HII_PACKAGE_TYPE_GUID, Body);
}

// A subtitle opcode (7 bytes) with its prompt.
BYTES Subtitle(UINT16 Prompt) {
  // The prompt is stored low byte first: 2 becomes 02 00. The length byte 7 leaves its top bit
  // clear, so the subtitle opens no scope and needs no end opcode after it.
  return {EFI_IFR_SUBTITLE_OP, 7, UINT8(Prompt), UINT8(Prompt >> 8), 0, 0, 0};
}

class HiiDatabaseTest : public HiiTest {
 protected:
  // Asks twice, as UEFI sizing calls do: first with no room to learn the size in bytes, then with
  // a buffer of that size. When the first call gives anything but EFI_BUFFER_TOO_SMALL, that
  // status is the final answer and is compared with Expected, which is how the cases without a
  // match end.
  std::vector<EFI_HII_HANDLE> List(UINT8 Type, const EFI_GUID *Guid, EFI_STATUS Expected) {
    UINTN Size = 0;
    EFI_STATUS Status = Db->ListPackageLists(Db, Type, Guid, &Size, nullptr);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      EXPECT_STATUS(Expected, Status);
      return {};
    }
    std::vector<EFI_HII_HANDLE> Handles(Size / sizeof(EFI_HII_HANDLE));
    EXPECT_STATUS(Expected, Db->ListPackageLists(Db, Type, Guid, &Size, Handles.data()));
    return Handles;
  }
  // Uses the same two calls as List, but expects there to be something to export. A null Handle
  // asks for every list at once.
  BYTES Export(EFI_HII_HANDLE Handle) {
    UINTN Size = 0;
    EXPECT_STATUS(EFI_BUFFER_TOO_SMALL, Db->ExportPackageLists(Db, Handle, &Size, nullptr));
    BYTES Out(Size);
    EXPECT_STATUS(EFI_SUCCESS, Db->ExportPackageLists(
                                   Db, Handle, &Size,
                                   reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Out.data())));
    return Out;
  }
  // The interface installed is a pointer into Path's own bytes, so the caller keeps the vector
  // alive and unchanged while the handle is in use.
  EFI_HANDLE DriverWithPath(const BYTES &Path) {
    return NewHandle(EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<UINT8 *>(Path.data()));
  }
};

TEST_F(HiiDatabaseTest, ListsAreFoundByKindAndGuidAndExportedWithTheirDriversPath) {
  BYTES Path = VendorPath(TEST_LIST_GUID);
  EFI_HANDLE Driver = DriverWithPath(Path);
  BYTES Strings = platform::StringPackage("en-US", {u"English", u"Title"});
  BYTES Form = Forms(Subtitle(2));
  EFI_HII_HANDLE WithForms = nullptr, Plain = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Register(platform::PackageListBytes(TEST_LIST_GUID, {Strings, Form}),
                                      Driver, &WithForms));
  ASSERT_STATUS(EFI_SUCCESS,
                Register(platform::PackageListBytes(TEST_OTHER_GUID,
                                                    {GuidPackage(TEST_OTHER_GUID, 7), Strings}),
                         nullptr, &Plain));
  ASSERT_NE(WithForms, Plain);

  struct CASE {
    const char *Name;
    UINT8 Type;
    const EFI_GUID *Guid;
    std::vector<EFI_HII_HANDLE> Expected;
  };
  // The device path case finds WithForms although no such package was registered with it: it comes
  // from the driver's handle. Plain has no driver and is not found. TEST_LIST_GUID names a list
  // but no GUID package, so searching for it finds nothing: the package's own GUID is matched, not
  // the list's.
  const CASE Cases[] = {
      {"all", EFI_HII_PACKAGE_TYPE_ALL, nullptr, {WithForms, Plain}},
      {"forms", EFI_HII_PACKAGE_FORMS, nullptr, {WithForms}},
      {"strings", EFI_HII_PACKAGE_STRINGS, nullptr, {WithForms, Plain}},
      {"device path", EFI_HII_PACKAGE_DEVICE_PATH, nullptr, {WithForms}},
      {"GUID package", EFI_HII_PACKAGE_TYPE_GUID, &TEST_OTHER_GUID, {Plain}},
      {"GUID package of no list", EFI_HII_PACKAGE_TYPE_GUID, &TEST_LIST_GUID, {}},
      {"fonts", EFI_HII_PACKAGE_FONTS, nullptr, {}},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(List(Case.Type, Case.Guid, Case.Expected.empty() ? EFI_NOT_FOUND : EFI_SUCCESS),
              Case.Expected);
  }
  // Room for one handle where two are needed: the call must fail and put the full size needed into
  // Size, not the size it was given.
  UINTN Size = sizeof(EFI_HII_HANDLE);
  EFI_HII_HANDLE One[2] = {};
  EXPECT_STATUS(EFI_BUFFER_TOO_SMALL,
                Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, One));
  EXPECT_EQ(Size, 2 * sizeof(EFI_HII_HANDLE));

  // The export is the list as registered, with the driver's path as a package of its own.
  BYTES Expected = platform::PackageListBytes(
      TEST_LIST_GUID, {Strings, Form, platform::Package(EFI_HII_PACKAGE_DEVICE_PATH, Path)});
  EXPECT_EQ(Export(WithForms), Expected);
  BYTES Both = Expected;
  BYTES Second = Export(Plain);
  Both.insert(Both.end(), Second.begin(), Second.end());
  // Without a handle the lists come back to back in the order they were registered, each with its
  // own header and end package.
  EXPECT_EQ(Export(nullptr), Both);

  EFI_HANDLE Found = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Db->GetPackageListHandle(Db, WithForms, &Found));
  EXPECT_EQ(Found, Driver);
  // Found still holds Driver from the call before, so reading null here shows that the call wrote
  // it.
  ASSERT_STATUS(EFI_SUCCESS, Db->GetPackageListHandle(Db, Plain, &Found));
  EXPECT_EQ(Found, nullptr);

  // A removed handle is answered differently by each call: removing or exporting it gives
  // EFI_NOT_FOUND, while asking for its driver gives EFI_INVALID_PARAMETER. The other list must
  // survive.
  ASSERT_STATUS(EFI_SUCCESS, Db->RemovePackageList(Db, WithForms));
  EXPECT_STATUS(EFI_NOT_FOUND, Db->RemovePackageList(Db, WithForms));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Db->GetPackageListHandle(Db, WithForms, &Found));
  UINTN ExportSize = 0;
  EXPECT_STATUS(EFI_NOT_FOUND, Db->ExportPackageLists(Db, WithForms, &ExportSize, nullptr));
  EXPECT_EQ(List(EFI_HII_PACKAGE_TYPE_ALL, nullptr, EFI_SUCCESS),
            std::vector<EFI_HII_HANDLE>{Plain});
}

TEST_F(HiiDatabaseTest, MalformedListsAreRefusedAndLeaveNothing) {
  BYTES Good = platform::PackageListBytes(TEST_LIST_GUID, {Forms(Subtitle(1))});
  // Takes the list by value, so Good stays intact for the other cases. The length field follows
  // the 16-byte GUID, at bytes 16 to 19.
  auto WithLength = [](BYTES List, UINT32 Length) {
    std::memcpy(List.data() + 16, &Length, 4);
    return List;
  };
  BYTES NoEnd = Good;
  NoEnd.resize(NoEnd.size() - 4);  // the end package cut off, the length still counting it
  // The length is set to the bytes that are left, 35 - 4 = 31, so the list ends right behind its
  // forms package and the absent end package is the only thing wrong.
  NoEnd = WithLength(NoEnd, static_cast<UINT32>(NoEnd.size()));
  BYTES PackagePastList = Good;
  // Byte 20 is the low byte of the first package's length, right after the 20-byte list header.
  // Only 15 bytes follow that header.
  PackagePastList[20] = 0x40;  // forms package claims 64 bytes
  BYTES EmptyPackage = Good;
  // A length of 0 does not even cover the package header, and a walk that steps by it would never
  // move on.
  EmptyPackage[20] = 0;
  // An opcode header alone takes 2 bytes, so a length of 1 cannot be right.
  BYTES ShortOpcode = platform::PackageListBytes(TEST_LIST_GUID, {Forms({EFI_IFR_END_OP, 1})});
  // The opcode claims 7 bytes but the package holds only 3 of them.
  BYTES OpcodePastPackage =
      platform::PackageListBytes(TEST_LIST_GUID, {Forms({EFI_IFR_SUBTITLE_OP, 7, 0})});
  BYTES BadStrings = platform::StringPackage("en-US", {u"A"});
  BadStrings.pop_back();  // no end block
  // The package's length is brought down to match, so the list around it still adds up and the
  // fault shows only when the string blocks are walked. Writing the low byte is enough because the
  // package is shorter than 256 bytes.
  BadStrings[0] = static_cast<UINT8>(BadStrings.size());
  BYTES ShortGuid = platform::PackageListBytes(
      TEST_LIST_GUID, {platform::Package(EFI_HII_PACKAGE_TYPE_GUID, {1, 2, 3})});

  struct CASE {
    const char *Name;
    BYTES List;
  };
  // The two bad lengths sit just off the limits: 19 is one byte short of the list header, and 33
  // of the 35 bytes stops halfway through the 4-byte end package.
  const CASE Cases[] = {
      {"length shorter than a header", WithLength(Good, 19)},
      {"length ending inside the end package",
       WithLength(Good, static_cast<UINT32>(Good.size() - 2))},
      {"no end package", NoEnd},
      {"a package past the list", PackagePastList},
      {"a package of length 0", EmptyPackage},
      {"an opcode shorter than its header", ShortOpcode},
      {"an opcode past its package", OpcodePastPackage},
      {"a string package without its end block",
       platform::PackageListBytes(TEST_LIST_GUID, {BadStrings})},
      {"a GUID package without its GUID", ShortGuid},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A marker value rather than null, so that a refused call which still wrote to the handle
    // would be noticed.
    EFI_HII_HANDLE Handle = reinterpret_cast<EFI_HII_HANDLE>(1);
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Register(Case.List, nullptr, &Handle));
    EXPECT_EQ(Handle, reinterpret_cast<EFI_HII_HANDLE>(1));
  }
  EXPECT_TRUE(Hii.PackageLists().empty());

  EFI_HII_HANDLE Handle = nullptr;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Register(Good, nullptr, nullptr));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Db->NewPackageList(Db, nullptr, nullptr, &Handle));
  // A driver handle that was never created is refused even though the list itself is good.
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                Register(Good, reinterpret_cast<EFI_HANDLE>(0x4844000000000999ULL), &Handle));
  // The same GUID again is another list only for another driver.
  ASSERT_STATUS(EFI_SUCCESS, Register(Good, nullptr, &Handle));
  EFI_HII_HANDLE Again = nullptr;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Register(Good, nullptr, &Again));
  EFI_HANDLE Driver = NewHandle(TEST_PROTOCOL_A, nullptr);
  EXPECT_STATUS(EFI_SUCCESS, Register(Good, Driver, &Again));
  // One list without a driver and one with; the refused repeat added none.
  EXPECT_EQ(Hii.PackageLists().size(), 2u);
}

// Listener calls, recorded as "<notify type>:<package type>".
std::vector<std::string> *Heard = nullptr;
// Each entry also ends with the package's length, which tells an old package from its replacement.
// The callback is a plain function with no context argument, so it reaches the running test's log
// through Heard, which must be set before any notification can arrive.
EFI_STATUS EFIAPI Listen(UINT8 PackageType, const EFI_GUID *PackageGuid,
                         const EFI_HII_PACKAGE_HEADER *Package, EFI_HII_HANDLE Handle,
                         EFI_HII_DATABASE_NOTIFY_TYPE NotifyType) {
  Heard->push_back(std::to_string(NotifyType) + ":" + std::to_string(PackageType) + ":" +
                   std::to_string(Package->Length()));
  return EFI_SUCCESS;
}

// Each registration covers one kind of package and one kind of event, so the log shows both that
// the right events are told and that the others are filtered out.
TEST_F(HiiDatabaseTest, UpdatesReplaceTheKindsTheyCarryAndListenersAreTold) {
  std::vector<std::string> Log;
  Heard = &Log;
  EFI_HANDLE NewKey = nullptr, AddKey = nullptr, RemoveKey = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_FORMS, nullptr, Listen,
                                                       EFI_HII_DATABASE_NOTIFY_NEW_PACK, &NewKey));
  ASSERT_STATUS(EFI_SUCCESS, Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_FORMS, nullptr, Listen,
                                                       EFI_HII_DATABASE_NOTIFY_ADD_PACK, &AddKey));
  ASSERT_STATUS(EFI_SUCCESS,
                Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_TYPE_GUID, &TEST_LIST_GUID, Listen,
                                          EFI_HII_DATABASE_NOTIFY_REMOVE_PACK, &RemoveKey));
  BYTES Strings = platform::StringPackage("en-US", {u"One"});
  BYTES OldForm = Forms(Subtitle(1));
  BYTES GuidA = GuidPackage(TEST_LIST_GUID, 1), GuidB = GuidPackage(TEST_OTHER_GUID, 2);
  EFI_HII_HANDLE Handle = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Register(platform::PackageListBytes(TEST_LIST_GUID,
                                                                 {Strings, OldForm, GuidA, GuidB}),
                                      nullptr, &Handle));
  // Four packages were registered but only the forms package has a listener for new ones: event 1,
  // type 2, 4 + 7 = 11 bytes.
  EXPECT_EQ(Log, std::vector<std::string>{"1:2:11"});

  BYTES NewForm = Forms(Subtitle(1));
  NewForm.insert(NewForm.end(), {EFI_IFR_SUBTITLE_OP, 7, 1, 0, 0, 0, 0});
  // With a second subtitle the package is 4 + 7 + 7 = 18 bytes, and its length byte has to follow
  // by hand.
  NewForm[0] = static_cast<UINT8>(NewForm.size());
  BYTES NewGuidA = GuidPackage(TEST_LIST_GUID, 9);
  BYTES Update = platform::PackageListBytes(TEST_LIST_GUID, {NewForm, NewGuidA});
  ASSERT_STATUS(
      EFI_SUCCESS,
      Db->UpdatePackageList(Db, Handle,
                            reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(Update.data())));
  // Strings and the other GUID's package stay; forms and GUID A's package are replaced.
  EXPECT_EQ(Hii.PackageList(Handle)->Packages,
            (std::vector<BYTES>{Strings, GuidB, NewForm, NewGuidA}));
  // The old GUID package goes (event 2, type 1, 21 bytes) before the new forms arrive (event 8,
  // type 2, 18 bytes). The removal of the old forms and the arrival of the new GUID package have
  // no listener, so they leave no entry.
  EXPECT_EQ(Log, (std::vector<std::string>{"1:2:11", "2:1:21", "8:2:18"}));

  EXPECT_STATUS(
      EFI_NOT_FOUND,
      Db->UpdatePackageList(Db, reinterpret_cast<EFI_HII_HANDLE>(5),
                            reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(Update.data())));
  BYTES Broken = Update;
  // The first package now claims 127 bytes in a list of 63.
  Broken[20] = 0x7F;
  EXPECT_STATUS(
      EFI_INVALID_PARAMETER,
      Db->UpdatePackageList(Db, Handle,
                            reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(Broken.data())));
  // A refused update leaves all four packages in place.
  EXPECT_EQ(Hii.PackageList(Handle)->Packages.size(), 4u);

  ASSERT_STATUS(EFI_SUCCESS, Db->UnregisterPackageNotify(Db, AddKey));
  EXPECT_STATUS(EFI_NOT_FOUND, Db->UnregisterPackageNotify(Db, AddKey));
  ASSERT_STATUS(EFI_SUCCESS, Db->RemovePackageList(Db, Handle));
  // The entry before this was the added forms package, so this one is new: removing the list tells
  // of its GUID package too.
  EXPECT_EQ(Log.back(), "2:1:21");
  (void)Db->UnregisterPackageNotify(Db, NewKey);
  (void)Db->UnregisterPackageNotify(Db, RemoveKey);
  // Log ends with this test, so the global must not keep pointing at it.
  Heard = nullptr;
}

TEST_F(HiiDatabaseTest, ArgumentsThatCannotBeServedAreRefused) {
  // A size above 0 promises a buffer, which makes a null buffer an error; with size 0 the same
  // call is a plain question about the size.
  UINTN Size = 8;
  EFI_HANDLE Key = nullptr;
  struct CASE {
    const char *Name;
    EFI_STATUS Status;
  };
  // The calls run while this table is being built, in order and sharing Size and Key; the loop
  // below only compares the statuses they gave.
  const CASE Cases[] = {
      {"list: no size", Db->ListPackageLists(Db, 0, nullptr, nullptr, nullptr)},
      {"list: room but no buffer", Db->ListPackageLists(Db, 0, nullptr, &Size, nullptr)},
      {"list: GUID kind without a GUID",
       Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_GUID, nullptr, &Size, nullptr)},
      {"list: a GUID for another kind",
       Db->ListPackageLists(Db, EFI_HII_PACKAGE_FORMS, &TEST_LIST_GUID, &Size, nullptr)},
      {"export: no size", Db->ExportPackageLists(Db, nullptr, nullptr, nullptr)},
      {"export: room but no buffer", Db->ExportPackageLists(Db, nullptr, &Size, nullptr)},
      {"notify: no function", Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_FORMS, nullptr, nullptr,
                                                        EFI_HII_DATABASE_NOTIFY_NEW_PACK, &Key)},
      {"notify: two kinds at once",
       Db->RegisterPackageNotify(
           Db, EFI_HII_PACKAGE_FORMS, nullptr, Listen,
           EFI_HII_DATABASE_NOTIFY_NEW_PACK | EFI_HII_DATABASE_NOTIFY_ADD_PACK, &Key)},
      {"notify: no handle out",
       Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_FORMS, nullptr, Listen,
                                 EFI_HII_DATABASE_NOTIFY_NEW_PACK, nullptr)},
      {"update: no list", Db->UpdatePackageList(Db, nullptr, nullptr)},
  };
  for (const CASE &Case : Cases) {
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Case.Status) << Case.Name;
  }
  // Now the arguments are valid, and the empty database answers EFI_NOT_FOUND rather than asking
  // for a buffer of no bytes.
  Size = 0;
  EXPECT_STATUS(EFI_NOT_FOUND, Db->ListPackageLists(Db, 0, nullptr, &Size, nullptr));
}

}  // namespace
