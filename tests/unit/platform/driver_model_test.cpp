// The driver model: which bindings ConnectController asks in which order, recursion into
// children, and DisconnectController taking children down before their parent.
#include "tests/unit/platform/platform_test.h"

namespace {

// Runs ConnectController and DisconnectController against scripted drivers and checks the exact
// sequence of calls those drivers receive. TestDriver objects write entries such as "v3.Start" or
// "bus.Stop(2)" into one Log, so comparing the whole vector proves both the order and that nothing
// extra was called. BusDriver adds a driver that creates child handles, which a leaf driver then
// manages; this gives connect something to recurse into and disconnect something to unwind. Tests
// with several phases clear the Log in between. The globals serve as interface pointers and only
// their addresses matter.
int gA, gB[8];

class DriverModelTest : public PlatformTest {
 protected:
  // The drivers of a test keep the address of this vector. As a fixture member it outlives them,
  // since they are locals of the test body.
  std::vector<std::string> Log;
};

TEST_F(DriverModelTest, BindingsAreAskedByVersionHighestFirst) {
  EFI_HANDLE Controller = NewHandle(TEST_PROTOCOL_A, &gA);
  // Created as low, high, mid, so neither creation order nor its reverse gives the expected high,
  // mid, low; only sorting by version does.
  TestDriver Low(Fw, "low", 0x10, &Log), High(Fw, "high", 0x30, &Log), Mid(Fw, "mid", 0x20, &Log);
  EXPECT_STATUS(EFI_NOT_FOUND, Bs->ConnectController(Controller, nullptr, nullptr, FALSE));
  EXPECT_EQ(Log, (std::vector<std::string>{"high.Supported", "mid.Supported", "low.Supported"}));
}

TEST_F(DriverModelTest, AfterEachStartTheSearchBeginsAgainWithoutTheStartedOnes) {
  EFI_HANDLE Controller = NewHandle(TEST_PROTOCOL_A, &gA);
  TestDriver V1(Fw, "v1", 1, &Log), V2(Fw, "v2", 2, &Log), V3(Fw, "v3", 3, &Log);
  auto Yes = [](EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) { return EFI_SUCCESS; };
  V3.Supported = Yes;
  V2.Supported = Yes;
  // A failing Start does not end the search: v1 is still asked afterwards, and v2 is not asked a
  // second time. The one successful Start, v3's, is enough for the whole connect to return
  // EFI_SUCCESS.
  V2.Start = [](EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) { return EFI_DEVICE_ERROR; };
  EXPECT_STATUS(EFI_SUCCESS, Bs->ConnectController(Controller, nullptr, nullptr, FALSE));
  EXPECT_EQ(Log, (std::vector<std::string>{"v3.Supported", "v3.Start", "v2.Supported", "v2.Start",
                                           "v1.Supported"}));

  // Only a failing Start: nothing was connected.
  Log.clear();
  // v3 has to decline now, because its earlier Yes ignores whether it has already started and
  // another success would hide v2's failure in the result.
  V3.Supported = [](EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) { return EFI_UNSUPPORTED; };
  EXPECT_STATUS(EFI_NOT_FOUND, Bs->ConnectController(Controller, nullptr, nullptr, FALSE));
}

TEST_F(DriverModelTest, CallersDriverListComesFirstInItsOwnOrder) {
  EFI_HANDLE Controller = NewHandle(TEST_PROTOCOL_A, &gA);
  TestDriver V1(Fw, "v1", 1, &Log), V2(Fw, "v2", 2, &Log), V3(Fw, "v3", 3, &Log),
      V4(Fw, "v4", 4, &Log);
  // The list ends with a null handle. It puts v1 before v3 against their versions; the unlisted v4
  // and v2 follow, highest version first, and the listed ones are not asked again.
  EFI_HANDLE List[] = {V1.Handle(), V3.Handle(), nullptr};
  EXPECT_STATUS(EFI_NOT_FOUND, Bs->ConnectController(Controller, List, nullptr, FALSE));
  EXPECT_EQ(Log, (std::vector<std::string>{"v1.Supported", "v3.Supported", "v4.Supported",
                                           "v2.Supported"}));
}

TEST_F(DriverModelTest, RemainingPathReachesTheDriverAndAnEndNodeIsSuccess) {
  EFI_HANDLE Controller = NewHandle(TEST_PROTOCOL_A, &gA);
  TestDriver Driver(Fw, "d", 1, &Log);
  EFI_DEVICE_PATH_PROTOCOL *Seen = nullptr;
  // The driver records the path and declines, so the EFI_SUCCESS below can only come from the end
  // node.
  Driver.Supported = [&](EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *Remaining) {
    Seen = Remaining;
    return EFI_UNSUPPORTED;
  };
  // A complete device path node: type, subtype, then the length 4 as two bytes, low byte first.
  UINT8 End[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  auto *EndNode = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(End);
  EXPECT_STATUS(EFI_SUCCESS, Bs->ConnectController(Controller, nullptr, EndNode, FALSE));
  EXPECT_EQ(Seen, EndNode);
}

TEST_F(DriverModelTest, BindingInstalledByAStartIsAskedInTheSameConnect) {
  EFI_HANDLE Controller = NewHandle(TEST_PROTOCOL_A, &gA);
  // Empty until the loader starts, and the loader's Supported uses that as its state: it accepts
  // only while Late is null.
  std::unique_ptr<TestDriver> Late;
  TestDriver Loader(Fw, "loader", 5, &Log);
  Loader.Supported = [&](EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
    return Late ? EFI_UNSUPPORTED : EFI_SUCCESS;
  };
  Loader.Start = [&](EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
    Late = std::make_unique<TestDriver>(Fw, "late", 9, &Log);
    return EFI_SUCCESS;
  };
  EXPECT_STATUS(EFI_SUCCESS, Bs->ConnectController(Controller, nullptr, nullptr, FALSE));
  // Version 9 would rank ahead of the loader's 5, but this binding exists only once Start has run,
  // so it can appear only in the search that follows.
  EXPECT_EQ(Log, (std::vector<std::string>{"loader.Supported", "loader.Start", "late.Supported"}));
}

// A bus driver: on a controller with A it creates Count children, each with B and a hold
// on the parent's A as a child controller.
struct BusDriver {
  // The callbacks capture this, so the object must stay at its address: a copied or moved
  // BusDriver would carry callbacks that still act on the old one.
  BusDriver(platform::Firmware &Fw, std::vector<std::string> *Log, int Count)
      : Bus(Fw, "bus", 0x10, Log) {
    EFI_BOOT_SERVICES *Bs = Fw.BootServices();
    // The conditional operator applies to the whole && expression. Once Started is set the answer
    // is EFI_UNSUPPORTED without opening anything; otherwise a test open only asks whether A is
    // present, which is why no interface pointer is needed.
    Bus.Supported = [this, Bs](EFI_HANDLE C, EFI_DEVICE_PATH_PROTOCOL *) {
      return !Started && Bs->OpenProtocol(C, &TEST_PROTOCOL_A, nullptr, Bus.Handle(), C,
                                          EFI_OPEN_PROTOCOL_TEST_PROTOCOL) == EFI_SUCCESS
                 ? EFI_SUCCESS
                 : EFI_UNSUPPORTED;
    };
    // Claims the parent's A for itself before touching any state, so a refused open returns with
    // Started false and no children created.
    Bus.Start = [this, Bs, Count](EFI_HANDLE C, EFI_DEVICE_PATH_PROTOCOL *) {
      void *Interface;
      EFI_STATUS Status = Bs->OpenProtocol(C, &TEST_PROTOCOL_A, &Interface, Bus.Handle(), C,
                                           EFI_OPEN_PROTOCOL_BY_DRIVER);
      if (Status != EFI_SUCCESS) {
        return Status;
      }
      Started = true;
      // Count may be at most 8, the size of gB, since each child gets its own element as
      // interface.
      for (int I = 0; I < Count; ++I) {
        // A null handle asks InstallProtocolInterface for a new one; without the reset, the second
        // B would go onto the first child.
        EFI_HANDLE Child = nullptr;
        EXPECT_EQ(
            Bs->InstallProtocolInterface(&Child, &TEST_PROTOCOL_B, EFI_NATIVE_INTERFACE, &gB[I]),
            EFI_SUCCESS);
        // This open records the child as a user of the parent's A. It is the link through which
        // recursion and disconnect find the children, and it needs the child handle to exist
        // already.
        EXPECT_EQ(Bs->OpenProtocol(C, &TEST_PROTOCOL_A, &Interface, Bus.Handle(), Child,
                                   EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
                  EFI_SUCCESS);
        Children.push_back(Child);
      }
      return EFI_SUCCESS;
    };
    // Serves two kinds of call: with N above zero it destroys the listed children and keeps the
    // parent, with N zero it releases the parent itself.
    Bus.Stop = [this, Bs](EFI_HANDLE C, UINTN N, EFI_HANDLE *List) {
      for (UINTN I = 0; I < N; ++I) {
        EXPECT_EQ(Bs->CloseProtocol(C, &TEST_PROTOCOL_A, Bus.Handle(), List[I]), EFI_SUCCESS);
        void *Interface;
        // Uninstalling must name the very pointer that was installed, and Stop does not know which
        // gB element the child got, so it asks the handle.
        EXPECT_EQ(Bs->HandleProtocol(List[I], &TEST_PROTOCOL_B, &Interface), EFI_SUCCESS);
        // If a leaf driver holds B, the firmware has to disconnect it first, which puts
        // leaf.Stop(0) inside this call. B is the child's only protocol, so the handle disappears
        // with it.
        EFI_STATUS Status = Bs->UninstallProtocolInterface(List[I], &TEST_PROTOCOL_B, Interface);
        if (Status != EFI_SUCCESS) {
          return Status;
        }
        std::erase(Children, List[I]);
      }
      // Closing with C as both handle and controller matches the open made BY_DRIVER in Start, and
      // clearing Started lets the bus accept a controller again.
      if (N == 0) {
        Started = false;
        return Bs->CloseProtocol(C, &TEST_PROTOCOL_A, Bus.Handle(), C);
      }
      return EFI_SUCCESS;
    };
  }
  TestDriver Bus;
  bool Started = false;
  std::vector<EFI_HANDLE> Children;
};

TEST_F(DriverModelTest, RecursiveConnectReachesTheChildren) {
  EFI_HANDLE Parent = NewHandle(TEST_PROTOCOL_A, &gA);
  BusDriver Bus(Fw, &Log, 2);
  TestDriver Leaf(Fw, "leaf", 0x10, &Log);
  // The parent carries only A, so a leaf bound to B can manage nothing but the children.
  Leaf.ManageBy(TEST_PROTOCOL_B);
  ASSERT_STATUS(EFI_SUCCESS, Bs->ConnectController(Parent, nullptr, nullptr, FALSE));
  ASSERT_EQ(Bus.Children.size(), 2u);
  EXPECT_TRUE(Leaf.Opened.empty()) << "a plain connect stays on the controller";

  // Connecting the parent again starts nothing new on it, but recursion still reaches the
  // children it already has.
  EXPECT_STATUS(EFI_NOT_FOUND, Bs->ConnectController(Parent, nullptr, nullptr, TRUE));
  EXPECT_EQ(Leaf.Opened.size(), 2u);
  for (EFI_HANDLE Child : Bus.Children) {
    EXPECT_EQ(Leaf.Opened.count(Child), 1u);
  }
  // Done while both drivers are still alive, because their Stop callbacks are what releases the
  // opens and removes the children.
  ASSERT_STATUS(EFI_SUCCESS, Bs->DisconnectController(Parent, nullptr, nullptr));
}

TEST_F(DriverModelTest, DisconnectStopsChildrenFirst) {
  EFI_HANDLE Parent = NewHandle(TEST_PROTOCOL_A, &gA);
  BusDriver Bus(Fw, &Log, 2);
  TestDriver Leaf(Fw, "leaf", 0x10, &Log);
  Leaf.ManageBy(TEST_PROTOCOL_B);
  ASSERT_STATUS(EFI_SUCCESS, Bs->ConnectController(Parent, nullptr, nullptr, TRUE));
  ASSERT_EQ(Leaf.Opened.size(), 2u);
  // A copy, because Stop erases from Bus.Children while the disconnect runs.
  std::vector<EFI_HANDLE> Children = Bus.Children;
  Log.clear();
  EXPECT_STATUS(EFI_SUCCESS, Bs->DisconnectController(Parent, nullptr, nullptr));
  // The bus is told about both children at once; destroying each takes the leaf driver off
  // it; only then is the bus stopped on the parent.
  EXPECT_EQ(Log, (std::vector<std::string>{"bus.Stop(2)", "leaf.Stop(0)", "leaf.Stop(0)",
                                           "bus.Stop(0)"}));
  for (EFI_HANDLE Child : Children) {
    EXPECT_FALSE(Fw.IsHandle(Child));
  }
  // Neither the bus's own open nor the ones made for the children may remain.
  EXPECT_TRUE(Fw.OpenInfo(Parent, TEST_PROTOCOL_A).empty());
}

TEST_F(DriverModelTest, DisconnectOfOneChildLeavesTheRest) {
  EFI_HANDLE Parent = NewHandle(TEST_PROTOCOL_A, &gA);
  BusDriver Bus(Fw, &Log, 2);
  TestDriver Leaf(Fw, "leaf", 0x10, &Log);
  Leaf.ManageBy(TEST_PROTOCOL_B);
  ASSERT_STATUS(EFI_SUCCESS, Bs->ConnectController(Parent, nullptr, nullptr, TRUE));
  EFI_HANDLE First = Bus.Children[0], Second = Bus.Children[1];
  Log.clear();
  // Naming a driver and a child narrows the disconnect: the bus gets Stop(1) but no Stop(0),
  // because the second child still depends on it.
  EXPECT_STATUS(EFI_SUCCESS, Bs->DisconnectController(Parent, Bus.Bus.Handle(), First));
  EXPECT_EQ(Log, (std::vector<std::string>{"bus.Stop(1)", "leaf.Stop(0)"}));
  EXPECT_FALSE(Fw.IsHandle(First));
  EXPECT_TRUE(Fw.IsHandle(Second));
  EXPECT_TRUE(Bus.Started);

  // A driver that does not manage the controller has nothing to let go of.
  Log.clear();
  // The leaf holds B on the remaining child but nothing on the parent, so this succeeds without a
  // call.
  EXPECT_STATUS(EFI_SUCCESS, Bs->DisconnectController(Parent, Leaf.Handle(), nullptr));
  EXPECT_TRUE(Log.empty());
  ASSERT_STATUS(EFI_SUCCESS, Bs->DisconnectController(Parent, nullptr, nullptr));
}

TEST_F(DriverModelTest, StopThatFailsIsADeviceError) {
  EFI_HANDLE Controller = NewHandle(TEST_PROTOCOL_A, &gA);
  TestDriver Driver(Fw, "d", 1, &Log);
  Driver.ManageBy(TEST_PROTOCOL_A);
  // Keeps the Stop that ManageBy installed, so that the driver can really let go once the failure
  // has been seen.
  auto LetGo = Driver.Stop;
  Driver.Stop = [](EFI_HANDLE, UINTN, EFI_HANDLE *) { return EFI_ACCESS_DENIED; };
  ASSERT_STATUS(EFI_SUCCESS, Bs->ConnectController(Controller, nullptr, nullptr, FALSE));
  // The caller gets EFI_DEVICE_ERROR, not the driver's own EFI_ACCESS_DENIED. The driver stays
  // connected, which is why the second disconnect finds it again.
  EXPECT_STATUS(EFI_DEVICE_ERROR, Bs->DisconnectController(Controller, nullptr, nullptr));
  Driver.Stop = LetGo;
  EXPECT_STATUS(EFI_SUCCESS, Bs->DisconnectController(Controller, nullptr, nullptr));
  EXPECT_TRUE(Driver.Opened.empty());
}

}  // namespace
