// The handle database: installing all or nothing, notifications, device-path lookup, open
// information, and taking an interface away from the drivers that use it.
#include <cstring>

#include "tests/unit/platform/platform_test.h"

namespace {

using HandlesTest = PlatformTest;

// Only the addresses of these are used, as interface pointers; nothing reads their values, so one
// variable can serve several handles at once.
int gA, gB, gC;

TEST_F(HandlesTest, InstallCreatesHandlesAndRefusesDuplicatesAndStrangers) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_STATUS(EFI_SUCCESS,
                Bs->InstallProtocolInterface(&Handle, &TEST_PROTOCOL_A, EFI_NATIVE_INTERFACE, &gA));
  ASSERT_NE(Handle, nullptr);
  // A handle holds one interface for each GUID, so a second one is refused even though its pointer
  // differs.
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                Bs->InstallProtocolInterface(&Handle, &TEST_PROTOCOL_A, EFI_NATIVE_INTERFACE, &gB));
  // A null interface is a tag protocol, not an error.
  EXPECT_STATUS(EFI_SUCCESS, Bs->InstallProtocolInterface(&Handle, &TEST_PROTOCOL_B,
                                                          EFI_NATIVE_INTERFACE, nullptr));
  // Null asks for a new handle; any other value must already be in the database, and a made-up one
  // is refused rather than adopted.
  EFI_HANDLE Stranger = reinterpret_cast<EFI_HANDLE>(0x1000);
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->InstallProtocolInterface(&Stranger, &TEST_PROTOCOL_A,
                                                                    EFI_NATIVE_INTERFACE, &gA));
  void *Interface = nullptr;
  EXPECT_STATUS(EFI_SUCCESS, Bs->HandleProtocol(Handle, &TEST_PROTOCOL_A, &Interface));
  EXPECT_EQ(Interface, &gA);
  EXPECT_STATUS(EFI_UNSUPPORTED, Bs->HandleProtocol(Handle, &TEST_PROTOCOL_C, &Interface));
  // The failed lookup has to clear the output: it held &gA from the call before, and a caller that
  // ignored the status would go on with the wrong interface.
  EXPECT_EQ(Interface, nullptr);

  // The last protocol taken away takes the handle with it.
  EXPECT_STATUS(EFI_SUCCESS, Bs->UninstallProtocolInterface(Handle, &TEST_PROTOCOL_A, &gA));
  // The pointer must match as well as the GUID: TEST_PROTOCOL_B was installed with null, so &gB
  // finds nothing and null, on the next line, removes it.
  EXPECT_STATUS(EFI_NOT_FOUND, Bs->UninstallProtocolInterface(Handle, &TEST_PROTOCOL_B, &gB));
  EXPECT_STATUS(EFI_SUCCESS, Bs->UninstallProtocolInterface(Handle, &TEST_PROTOCOL_B, nullptr));
  EXPECT_FALSE(Fw.IsHandle(Handle));
}

TEST_F(HandlesTest, InvalidHandlesAreRejectedEverywhere) {
  EFI_HANDLE Gone = NewHandle(TEST_PROTOCOL_A, &gA);
  ASSERT_STATUS(EFI_SUCCESS, Fw.UninstallProtocol(Gone, TEST_PROTOCOL_A, &gA));
  // Made after Gone was destroyed, which also shows that the old handle value is not handed out
  // again: if Live got the value of Gone, HandleProtocol with Gone below would succeed.
  EFI_HANDLE Live = NewHandle(TEST_PROTOCOL_A, &gA);
  // Three kinds of bad handle: one that used to be valid, a plain number and the address of real
  // data. The check has to look the value up, since reading through the number could crash.
  for (EFI_HANDLE Bad :
       {Gone, reinterpret_cast<EFI_HANDLE>(0x1234), static_cast<EFI_HANDLE>(&gA)}) {
    SCOPED_TRACE(Fw.Describe(Bad));
    void *Interface;
    EFI_GUID **Guids;
    UINTN Count;
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info;
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->HandleProtocol(Bad, &TEST_PROTOCOL_A, &Interface));
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->OpenProtocol(Bad, &TEST_PROTOCOL_A, &Interface, Live,
                                                          nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL));
    // Here the handle is good and the agent is not; the CloseProtocol and DisconnectController
    // calls below likewise move the bad value from one argument to the next.
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->OpenProtocol(Live, &TEST_PROTOCOL_A, &Interface, Bad,
                                                          Live, EFI_OPEN_PROTOCOL_BY_DRIVER));
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->CloseProtocol(Bad, &TEST_PROTOCOL_A, Live, nullptr));
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->CloseProtocol(Live, &TEST_PROTOCOL_A, Bad, nullptr));
    EXPECT_STATUS(EFI_INVALID_PARAMETER,
                  Bs->UninstallProtocolInterface(Bad, &TEST_PROTOCOL_A, &gA));
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->ProtocolsPerHandle(Bad, &Guids, &Count));
    EXPECT_STATUS(EFI_INVALID_PARAMETER,
                  Bs->OpenProtocolInformation(Bad, &TEST_PROTOCOL_A, &Info, &Count));
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->ConnectController(Bad, nullptr, nullptr, FALSE));
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->DisconnectController(Bad, nullptr, nullptr));
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->DisconnectController(Live, Bad, nullptr));
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->DisconnectController(Live, nullptr, Bad));
  }
}

TEST_F(HandlesTest, MultipleInstallIsAllOrNothing) {
  EFI_HANDLE Handle = NewHandle(TEST_PROTOCOL_A, &gA);
  auto Before = Fw.Handles().size();
  // The duplicate at the end undoes the two installed before it.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->InstallMultipleProtocolInterfaces(
                                           &Handle, &TEST_PROTOCOL_B, &gB, &TEST_PROTOCOL_C, &gC,
                                           &TEST_PROTOCOL_A, &gA, nullptr));
  EXPECT_EQ(Fw.ProtocolsOn(Handle).size(), 1u);

  // With a null handle the first pair creates one and the repeated GUID then fails, so undoing the
  // install must also destroy that new handle and leave Fresh null for the caller.
  EFI_HANDLE Fresh = nullptr;
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                Bs->InstallMultipleProtocolInterfaces(&Fresh, &TEST_PROTOCOL_B, &gB,
                                                      &TEST_PROTOCOL_B, &gB, nullptr));
  EXPECT_EQ(Fresh, nullptr);
  EXPECT_EQ(Fw.Handles().size(), Before);

  ASSERT_STATUS(EFI_SUCCESS, Bs->InstallMultipleProtocolInterfaces(&Fresh, &TEST_PROTOCOL_B, &gB,
                                                                   &TEST_PROTOCOL_C, &gC, nullptr));
  // One pair that is not there leaves the others in place.
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                Bs->UninstallMultipleProtocolInterfaces(Fresh, &TEST_PROTOCOL_B, &gB,
                                                        &TEST_PROTOCOL_C, &gA, nullptr));
  // TEST_PROTOCOL_C is installed with &gC, so the pair with &gA matched nothing; TEST_PROTOCOL_B,
  // which did match, still has to be there.
  EXPECT_EQ(Fw.ProtocolsOn(Fresh).size(), 2u);
  EXPECT_STATUS(EFI_SUCCESS, Bs->UninstallMultipleProtocolInterfaces(
                                 Fresh, &TEST_PROTOCOL_C, &gC, &TEST_PROTOCOL_B, &gB, nullptr));
  EXPECT_FALSE(Fw.IsHandle(Fresh));
}

TEST_F(HandlesTest, MultipleUninstallPutsBackWhatItTookWhenOneIsHeld) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Bs->InstallMultipleProtocolInterfaces(&Handle, &TEST_PROTOCOL_A, &gA,
                                                                   &TEST_PROTOCOL_B, &gB, nullptr));
  EFI_HANDLE App = NewHandle(TEST_PROTOCOL_C, &gC);
  void *Interface;
  // An exclusive open by an agent that is no driver cannot be ended by a disconnect, so
  // TEST_PROTOCOL_B stays held while TEST_PROTOCOL_A, named first, is free to go.
  ASSERT_STATUS(EFI_SUCCESS, Bs->OpenProtocol(Handle, &TEST_PROTOCOL_B, &Interface, App, nullptr,
                                              EFI_OPEN_PROTOCOL_EXCLUSIVE));
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                Bs->UninstallMultipleProtocolInterfaces(Handle, &TEST_PROTOCOL_A, &gA,
                                                        &TEST_PROTOCOL_B, &gB, nullptr));
  ASSERT_TRUE(Fw.IsHandle(Handle));
  // The failure comes at the second pair, so the first has to be installed again on the same
  // handle with the same pointer.
  EXPECT_EQ(Fw.Protocol(Handle, TEST_PROTOCOL_A), &gA);
  EXPECT_EQ(Fw.Protocol(Handle, TEST_PROTOCOL_B), &gB);
  EXPECT_STATUS(EFI_SUCCESS, Bs->CloseProtocol(Handle, &TEST_PROTOCOL_B, App, nullptr));
}

// Builds a device path of 6-byte nodes, each a type, subtype 1, the length as a little-endian 6
// and two bytes holding its position, closed by the 4-byte end node. Two node types give 6 + 6 + 4
// = 16 bytes. Equal leading types give equal leading bytes, which is what makes one path a prefix
// of another in the tests below.
std::vector<UINT8> Path(std::initializer_list<UINT8> NodeTypes) {
  std::vector<UINT8> Bytes;
  UINT8 Fill = 0;
  for (UINT8 Type : NodeTypes) {
    Bytes.insert(Bytes.end(), {Type, 1, 6, 0, Fill, Fill});
    ++Fill;
  }
  Bytes.insert(Bytes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Bytes;
}

TEST_F(HandlesTest, DevicePathAlreadyOnAHandleIsAlreadyStarted) {
  std::vector<UINT8> Pci = Path({HARDWARE_DEVICE_PATH});
  // The same bytes at another address: the match has to be made on the contents of the path, not
  // on the pointer.
  std::vector<UINT8> Copy = Pci;
  NewHandle(EFI_DEVICE_PATH_PROTOCOL_GUID, Pci.data());
  EFI_HANDLE Second = nullptr;
  EXPECT_STATUS(EFI_ALREADY_STARTED, Bs->InstallMultipleProtocolInterfaces(
                                         &Second, &TEST_PROTOCOL_A, &gA,
                                         &EFI_DEVICE_PATH_PROTOCOL_GUID, Copy.data(), nullptr));
  EXPECT_EQ(Second, nullptr);
}

TEST_F(HandlesTest, LocateDevicePathTakesTheLongestPrefix) {
  std::vector<UINT8> Root = Path({ACPI_DEVICE_PATH});
  std::vector<UINT8> Nic = Path({ACPI_DEVICE_PATH, HARDWARE_DEVICE_PATH});
  std::vector<UINT8> Wanted = Path({ACPI_DEVICE_PATH, HARDWARE_DEVICE_PATH, MESSAGING_DEVICE_PATH});
  EFI_HANDLE RootHandle = nullptr, NicHandle = nullptr;
  ASSERT_STATUS(EFI_SUCCESS,
                Bs->InstallMultipleProtocolInterfaces(&RootHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                      Root.data(), &TEST_PROTOCOL_A, &gA, nullptr));
  ASSERT_STATUS(EFI_SUCCESS,
                Bs->InstallMultipleProtocolInterfaces(&NicHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                      Nic.data(), &TEST_PROTOCOL_B, &gB, nullptr));
  // Consumed counts the bytes matched, 6 for each node. The path alone or TEST_PROTOCOL_B matches
  // two nodes on NicHandle, 12 bytes; TEST_PROTOCOL_A is only on RootHandle, so the shorter match
  // of 6 wins; TEST_PROTOCOL_C is on neither, and the pointer stays where it was.
  struct {
    const EFI_GUID *Protocol;
    EFI_STATUS Status;
    EFI_HANDLE Device;
    size_t Consumed;
  } Cases[] = {
      {&EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_SUCCESS, NicHandle, 12},
      {&TEST_PROTOCOL_A, EFI_SUCCESS, RootHandle, 6},
      {&TEST_PROTOCOL_B, EFI_SUCCESS, NicHandle, 12},
      {&TEST_PROTOCOL_C, EFI_NOT_FOUND, nullptr, 0},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(platform::GuidName(*Case.Protocol));
    // The call moves this pointer past the part it matched, so it starts from the front of Wanted
    // again for each row.
    auto *Remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Wanted.data());
    EFI_HANDLE Device = nullptr;
    EXPECT_STATUS(Case.Status, Bs->LocateDevicePath(Case.Protocol, &Remaining, &Device));
    EXPECT_EQ(Device, Case.Device);
    EXPECT_EQ(reinterpret_cast<UINT8 *>(Remaining) - Wanted.data(),
              static_cast<ptrdiff_t>(Case.Consumed));
  }
}

// The notify function gets a null context and can only report through a global, so the test has to
// set it to 0 before it registers.
int gNotified;
VOID EFIAPI CountNotify(EFI_EVENT, VOID *) {
  ++gNotified;
}

TEST_F(HandlesTest, RegisterNotifyReportsEachNewHandleOnce) {
  NewHandle(TEST_PROTOCOL_A, &gA);  // there before the registration: never reported
  EFI_EVENT Event;
  void *Key = nullptr;
  gNotified = 0;
  ASSERT_STATUS(EFI_SUCCESS,
                Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &Event));
  ASSERT_STATUS(EFI_SUCCESS, Bs->RegisterProtocolNotify(&TEST_PROTOCOL_A, Event, &Key));

  UINTN Count = 0;
  EFI_HANDLE *Buffer = nullptr;
  // The key keeps its own place in the news; with nothing new, the search fails rather than giving
  // an empty buffer.
  EXPECT_STATUS(EFI_NOT_FOUND,
                Bs->LocateHandleBuffer(ByRegisterNotify, nullptr, Key, &Count, &Buffer));
  EFI_HANDLE First = NewHandle(TEST_PROTOCOL_A, &gB);
  EFI_HANDLE Second = NewHandle(TEST_PROTOCOL_A, &gC);
  EXPECT_EQ(gNotified, 2);

  // Each search by key hands out one handle, oldest first, and moves on, so two arrivals take two
  // calls and a third finds nothing. Every buffer is pool memory the caller frees.
  for (EFI_HANDLE Expected : {First, Second}) {
    ASSERT_STATUS(EFI_SUCCESS,
                  Bs->LocateHandleBuffer(ByRegisterNotify, nullptr, Key, &Count, &Buffer));
    ASSERT_EQ(Count, 1u);
    EXPECT_EQ(Buffer[0], Expected);
    EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(Buffer));
  }
  EXPECT_STATUS(EFI_NOT_FOUND,
                Bs->LocateHandleBuffer(ByRegisterNotify, nullptr, Key, &Count, &Buffer));
  // LocateProtocol with the key walks the same news.
  NewHandle(TEST_PROTOCOL_A, &gA + 1);
  void *Interface = nullptr;
  EXPECT_STATUS(EFI_SUCCESS, Bs->LocateProtocol(&TEST_PROTOCOL_A, Key, &Interface));
  EXPECT_EQ(Interface, &gA + 1);
  EXPECT_STATUS(EFI_NOT_FOUND, Bs->LocateProtocol(&TEST_PROTOCOL_A, Key, &Interface));
  EXPECT_STATUS(EFI_SUCCESS, Bs->CloseEvent(Event));
}

TEST_F(HandlesTest, OpenInformationIsAPoolBufferTheCallerFrees) {
  EFI_HANDLE Controller = NewHandle(TEST_PROTOCOL_A, &gA);
  EFI_HANDLE Agent = NewHandle(TEST_PROTOCOL_B, &gB);
  void *Interface;
  // Two identical opens share one record whose OpenCount goes to 2, while the open by the driver
  // gets its own, so three opens give the two records expected below, in the order they were first
  // made.
  for (int I = 0; I < 2; ++I) {
    ASSERT_STATUS(EFI_SUCCESS, Bs->OpenProtocol(Controller, &TEST_PROTOCOL_A, &Interface, Agent,
                                                nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL));
  }
  ASSERT_STATUS(EFI_SUCCESS, Bs->OpenProtocol(Controller, &TEST_PROTOCOL_A, &Interface, Agent,
                                              Controller, EFI_OPEN_PROTOCOL_BY_DRIVER));
  auto Live = Fw.Memory().LiveAllocations().size();
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
  UINTN Count = 0;
  ASSERT_STATUS(EFI_SUCCESS,
                Bs->OpenProtocolInformation(Controller, &TEST_PROTOCOL_A, &Info, &Count));
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Info[0].AgentHandle, Agent);
  EXPECT_EQ(Info[0].Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EXPECT_EQ(Info[0].OpenCount, 2u);
  EXPECT_EQ(Info[1].ControllerHandle, Controller);
  EXPECT_EQ(Info[1].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EXPECT_EQ(Fw.Memory().LiveAllocations().size(), Live + 1);
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(Info));

  // Closing drops every record of the agent and controller pair, whatever its attributes.
  EXPECT_STATUS(EFI_SUCCESS, Bs->CloseProtocol(Controller, &TEST_PROTOCOL_A, Agent, nullptr));
  EXPECT_TRUE(Fw.Faults().empty());
  // A close that matches no open: the driver that makes it still holds what it meant to
  // let go, and seldom looks at the answer, so it is recorded.
  EXPECT_STATUS(EFI_NOT_FOUND, Bs->CloseProtocol(Controller, &TEST_PROTOCOL_A, Agent, nullptr));
  ASSERT_EQ(Fw.Faults().size(), 1u);
  EXPECT_NE(Fw.Faults()[0].find("CloseProtocol of "), std::string::npos);
  EXPECT_NE(Fw.Faults()[0].find(" for no controller: no such open"), std::string::npos)
      << Fw.Faults()[0];
  Fw.ClearFaults();
  EXPECT_STATUS(EFI_SUCCESS, Bs->CloseProtocol(Controller, &TEST_PROTOCOL_A, Agent, Controller));
  EXPECT_TRUE(Fw.OpenInfo(Controller, TEST_PROTOCOL_A).empty());
  EXPECT_STATUS(EFI_NOT_FOUND, Bs->CloseProtocol(Controller, &TEST_PROTOCOL_C, Agent, nullptr));
}

TEST_F(HandlesTest, ProtocolsPerHandleListsInInstallOrder) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Bs->InstallMultipleProtocolInterfaces(&Handle, &TEST_PROTOCOL_C, &gC,
                                                                   &TEST_PROTOCOL_A, &gA, nullptr));
  EFI_GUID **Guids = nullptr;
  UINTN Count = 0;
  ASSERT_STATUS(EFI_SUCCESS, Bs->ProtocolsPerHandle(Handle, &Guids, &Count));
  ASSERT_EQ(Count, 2u);
  // The order is the one the pairs were given in. The array holds pointers to GUIDs, and one
  // FreePool of the array is all the caller owes.
  EXPECT_TRUE(platform::SameGuid(*Guids[0], TEST_PROTOCOL_C));
  EXPECT_TRUE(platform::SameGuid(*Guids[1], TEST_PROTOCOL_A));
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(Guids));
}

// ---------------------------------------------------------------------------
// Taking an interface away from its users
// ---------------------------------------------------------------------------
class UninstallTest : public PlatformTest {
 protected:
  // Each TestDriver writes its calls here, as name.Call, through the pointer it is given. It
  // belongs to the fixture so that it outlives the drivers, which are locals of the tests.
  std::vector<std::string> Log;
};

TEST_F(UninstallTest, DriverThatLetsGoIsDisconnected) {
  EFI_HANDLE Controller = NewHandle(TEST_PROTOCOL_A, &gA);
  TestDriver Driver(Fw, "net", 0x10, &Log);
  Driver.ManageBy(TEST_PROTOCOL_A);
  ASSERT_STATUS(EFI_SUCCESS, Bs->ConnectController(Controller, nullptr, nullptr, FALSE));
  void *Interface;
  EFI_HANDLE Tool = NewHandle(TEST_PROTOCOL_C, &gC);
  // A GET_PROTOCOL open is only a note of use: it must not stop the uninstall, and no close is
  // asked of the tool.
  ASSERT_STATUS(EFI_SUCCESS, Bs->OpenProtocol(Controller, &TEST_PROTOCOL_A, &Interface, Tool,
                                              nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL));
  Log.clear();
  // The driver has the interface open, so the uninstall first disconnects it, with 0 children, and
  // only then takes the interface; as it was the last one, the handle goes too.
  EXPECT_STATUS(EFI_SUCCESS, Bs->UninstallProtocolInterface(Controller, &TEST_PROTOCOL_A, &gA));
  EXPECT_EQ(Log, (std::vector<std::string>{"net.Stop(0)"}));
  EXPECT_FALSE(Fw.IsHandle(Controller));
}

TEST_F(UninstallTest, DriverThatRefusesKeepsTheInterface) {
  EFI_HANDLE Controller = NewHandle(TEST_PROTOCOL_A, &gA);
  TestDriver Driver(Fw, "stubborn", 0x10, &Log);
  Driver.ManageBy(TEST_PROTOCOL_A);
  // Kept so that the end of the test can put it back: the driver still holds the interface then,
  // and with the failing Stop it would refuse every attempt to detach it.
  auto LetGo = Driver.Stop;
  Driver.Stop = [](EFI_HANDLE, UINTN, EFI_HANDLE *) { return EFI_DEVICE_ERROR; };
  ASSERT_STATUS(EFI_SUCCESS, Bs->ConnectController(Controller, nullptr, nullptr, FALSE));
  Log.clear();
  EXPECT_STATUS(EFI_ACCESS_DENIED,
                Bs->UninstallProtocolInterface(Controller, &TEST_PROTOCOL_A, &gA));
  EXPECT_EQ(Fw.Protocol(Controller, TEST_PROTOCOL_A), &gA);
  ASSERT_FALSE(Log.empty());
  EXPECT_EQ(Log.front(), "stubborn.Stop(0)");
  EXPECT_EQ(Driver.Opened.size(), 1u);
  Driver.Stop = LetGo;
}

TEST_F(UninstallTest, DriversTakenOffComeBackWhenAnotherHoldRemains) {
  EFI_HANDLE Controller = NewHandle(TEST_PROTOCOL_A, &gA);
  TestDriver Driver(Fw, "net", 0x10, &Log);
  Driver.ManageBy(TEST_PROTOCOL_A);
  ASSERT_STATUS(EFI_SUCCESS, Bs->ConnectController(Controller, nullptr, nullptr, FALSE));
  // A bus driver's child also holds the interface, and no disconnect removes that.
  EFI_HANDLE Child = NewHandle(TEST_PROTOCOL_B, &gB);
  EFI_HANDLE Bus = NewHandle(TEST_PROTOCOL_C, &gC);
  void *Interface;
  ASSERT_STATUS(EFI_SUCCESS, Bs->OpenProtocol(Controller, &TEST_PROTOCOL_A, &Interface, Bus, Child,
                                              EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER));
  Log.clear();
  // The uninstall disconnects the driver first and only then finds the record of Bus still there,
  // so it gives up and has to connect the driver again, or the controller would be left without
  // one.
  EXPECT_STATUS(EFI_ACCESS_DENIED,
                Bs->UninstallProtocolInterface(Controller, &TEST_PROTOCOL_A, &gA));
  // (The reconnect is recursive, so the child is offered to the driver afterwards too.)
  ASSERT_GE(Log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(Log.begin(), Log.begin() + 3),
            (std::vector<std::string>{"net.Stop(0)", "net.Supported", "net.Start"}));
  EXPECT_EQ(Driver.Opened.count(Controller), 1u);
  EXPECT_STATUS(EFI_SUCCESS, Bs->CloseProtocol(Controller, &TEST_PROTOCOL_A, Bus, Child));
}

TEST_F(UninstallTest, ChildControllerRecordHoldsTheInterface) {
  EFI_HANDLE Parent = NewHandle(TEST_PROTOCOL_A, &gA);
  EFI_HANDLE Child = NewHandle(TEST_PROTOCOL_B, &gB);
  EFI_HANDLE Agent = NewHandle(TEST_PROTOCOL_C, &gC);
  void *Interface;
  // No driver is involved here: the record for the child alone refuses the uninstall until it is
  // closed with the same agent and child.
  ASSERT_STATUS(EFI_SUCCESS, Bs->OpenProtocol(Parent, &TEST_PROTOCOL_A, &Interface, Agent, Child,
                                              EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER));
  EXPECT_STATUS(EFI_ACCESS_DENIED, Bs->UninstallProtocolInterface(Parent, &TEST_PROTOCOL_A, &gA));
  EXPECT_STATUS(EFI_SUCCESS, Bs->CloseProtocol(Parent, &TEST_PROTOCOL_A, Agent, Child));
  EXPECT_STATUS(EFI_SUCCESS, Bs->UninstallProtocolInterface(Parent, &TEST_PROTOCOL_A, &gA));
}

TEST_F(UninstallTest, ChildDestroyedBeforeItsParentOpenIsClosedIsAFault) {
  EFI_HANDLE Parent = NewHandle(TEST_PROTOCOL_A, &gA);
  EFI_HANDLE Agent = NewHandle(TEST_PROTOCOL_C, &gC);
  EFI_HANDLE Child = NewHandle(TEST_PROTOCOL_B, &gB);
  void *Interface;
  ASSERT_STATUS(EFI_SUCCESS, Bs->OpenProtocol(Parent, &TEST_PROTOCOL_A, &Interface, Agent, Child,
                                              EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER));
  // The same agent and child again, but with GET_PROTOCOL, which needs no close: this record must
  // vanish without a fault of its own, so one fault is expected and not two.
  ASSERT_STATUS(EFI_SUCCESS, Bs->OpenProtocol(Parent, &TEST_PROTOCOL_A, &Interface, Agent, Child,
                                              EFI_OPEN_PROTOCOL_GET_PROTOCOL));
  ASSERT_STATUS(EFI_SUCCESS, Bs->UninstallProtocolInterface(Child, &TEST_PROTOCOL_B, &gB));
  // The stale record is gone (a later Stop must not be handed the dead child), and only
  // the hold that needed a close is reported.
  EXPECT_TRUE(Fw.OpenInfo(Parent, TEST_PROTOCOL_A).empty());
  ASSERT_EQ(Fw.Faults().size(), 1u);
  EXPECT_NE(Fw.Faults()[0].find("destroyed while still named"), std::string::npos);
  Fw.ClearFaults();
}

TEST_F(UninstallTest, ReinstallLetsTheDriverRebindToTheNewInterface) {
  EFI_HANDLE Controller = NewHandle(TEST_PROTOCOL_A, &gA);
  TestDriver Driver(Fw, "net", 0x10, &Log);
  Driver.ManageBy(TEST_PROTOCOL_A);
  ASSERT_STATUS(EFI_SUCCESS, Bs->ConnectController(Controller, nullptr, nullptr, FALSE));
  Log.clear();
  // The driver has to stop using the old interface before the swap and is offered the controller
  // again after it, so its Start finds &gB.
  EXPECT_STATUS(EFI_SUCCESS,
                Bs->ReinstallProtocolInterface(Controller, &TEST_PROTOCOL_A, &gA, &gB));
  EXPECT_EQ(Log, (std::vector<std::string>{"net.Stop(0)", "net.Supported", "net.Start"}));
  EXPECT_EQ(Fw.Protocol(Controller, TEST_PROTOCOL_A), &gB);
  EXPECT_STATUS(EFI_NOT_FOUND,
                Bs->ReinstallProtocolInterface(Controller, &TEST_PROTOCOL_A, &gA, &gC));
}

}  // namespace
