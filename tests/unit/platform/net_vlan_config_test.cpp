// The VLAN configuration of the platform's network controller: what Set, Find and
// Remove refuse, the VLAN children they make and take away (with the drivers on them),
// and the variable that brings the VLANs back after a restart.
#include "platform/net/vlan_config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "platform/names.h"
#include "platform/net/nic.h"
#include "platform/net/tcp4.h"
#include "tests/unit/platform/platform_test.h"
#include "uefi/protocol/managed_network.h"
#include "uefi/protocol/tcp4.h"

namespace {

using platform::Nic;
using platform::NicOptions;
using Bytes = std::vector<UINT8>;

// Returns the raw bytes of the handle's device path, up to and including the first node of the end
// type. The handle must carry a device path protocol, since the pointer is read without a null
// check.
std::vector<UINT8> PathOf(platform::Firmware &Fw, EFI_HANDLE Handle) {
  auto *Node = static_cast<const UINT8 *>(Fw.Protocol(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
  std::vector<UINT8> Path;
  for (;;) {
    // The node length is little endian in bytes 2 and 3 and counts the 4-byte header too: a VLAN
    // node with 6, 0 there moves the walk on by 6 bytes.
    UINTN Length = Node[2] | (Node[3] << 8);
    Path.insert(Path.end(), Node, Node + Length);
    if (Node[0] == END_DEVICE_PATH_TYPE) {
      return Path;
    }
    Node += Length;
  }
}

// {VLAN ID, priority} pairs in Find's order, or the failing status.
struct FOUND {
  // When this is a failure, Vlans stays empty, so a test that compares only Vlans with a non-empty
  // list also notices a failed Find.
  EFI_STATUS Status;
  std::vector<std::pair<UINT16, UINT8>> Vlans;
};

// Calls Find for one VLAN, or for the whole list when Id is null, copies the entries out and frees
// the list. On failure it checks that the caller was left with a zero count and no list, so each
// failing lookup made through it tests that rule as well.
FOUND FindAll(platform::Firmware &Fw, EFI_VLAN_CONFIG_PROTOCOL *Vlan, const UINT16 *Id = nullptr) {
  // Starts at a value other than zero, so that the zero expected after a failure must have been
  // written by Find itself.
  UINT16 Count = 77;
  EFI_VLAN_FIND_DATA *Entries = nullptr;
  FOUND Result{Vlan->Find(Vlan, Id, &Count, &Entries), {}};
  if (Result.Status == EFI_SUCCESS) {
    for (UINT16 Index = 0; Index < Count; Index++) {
      Result.Vlans.emplace_back(Entries[Index].VlanId, Entries[Index].Priority);
    }
    // The entries have to be a pool allocation because they are released with FreePool. Freeing
    // them here also keeps them out of the leak reports that tests compare with an empty string.
    EXPECT_TRUE(Fw.Memory().IsPool(Entries)) << "the caller frees the list";
    (void)Fw.Memory().FreePool(Entries);
  } else {
    EXPECT_EQ(Count, 0u);
    EXPECT_EQ(Entries, nullptr);
  }
  return Result;
}

class VlanConfigTest : public PlatformTest {
 protected:
  // Gives null when the controller's handle has no VLAN configuration protocol, which the last
  // test relies on.
  EFI_VLAN_CONFIG_PROTOCOL *VlanOf(Nic &Card) {
    return Fw.Protocol<EFI_VLAN_CONFIG_PROTOCOL>(Card.Handle());
  }
  // Reads the controller's VLAN variable as raw bytes and checks its attributes on the way. A
  // missing variable gives nullopt, which differs from one with no data. Card.Vlans() must not be
  // null. Each entry takes four bytes: the VLAN ID in little endian, the priority and a zero, so
  // VLAN 10 at priority 2 is 10, 0, 2, 0.
  std::optional<Bytes> Stored(Nic &Card) {
    auto V = Fw.Variables().Get(Card.Vlans()->VariableName(), platform::PLATFORM_VLAN_STORE_GUID);
    if (!V) {
      return std::nullopt;
    }
    EXPECT_EQ(V->Attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
    return V->Data;
  }
};

// One VLAN is configured first, so that every refused call has something to damage. After each
// call the handle count, Find's list and the stored bytes must be the same as before.
TEST_F(VlanConfigTest, RefusalsChangeNothing) {
  Nic Card(Fw);
  EFI_VLAN_CONFIG_PROTOCOL *Vlan = VlanOf(Card);
  ASSERT_NE(Vlan, nullptr);
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 10, 2));
  // Counted after VLAN 10 was made, so its child is included; a child left by a refused Set or one
  // lost by a refused Remove would change the number.
  size_t Handles = Fw.Handles().size();
  UINT16 Count = 0;
  EFI_VLAN_FIND_DATA *Entries = nullptr;
  // Find takes the ID by pointer, so these values need variables. 4095 is just above 4094, the
  // highest ID that Set accepts.
  const UINT16 TooHigh = 4095, Absent = 11;
  struct CASE {
    const char *What;
    EFI_STATUS Expected;
    std::function<EFI_STATUS()> Call;
  } Cases[] = {
      {"Set of VLAN 4095", EFI_INVALID_PARAMETER, [&] { return Vlan->Set(Vlan, 4095, 0); }},
      {"Set of priority 8", EFI_INVALID_PARAMETER, [&] { return Vlan->Set(Vlan, 20, 8); }},
      {"update to priority 8", EFI_INVALID_PARAMETER, [&] { return Vlan->Set(Vlan, 10, 8); }},
      {"Set without This", EFI_INVALID_PARAMETER, [&] { return Vlan->Set(nullptr, 20, 0); }},
      {"Find of VLAN 4095", EFI_INVALID_PARAMETER,
       [&] { return Vlan->Find(Vlan, &TooHigh, &Count, &Entries); }},
      {"Find without a count", EFI_INVALID_PARAMETER,
       [&] { return Vlan->Find(Vlan, nullptr, nullptr, &Entries); }},
      {"Find without a list", EFI_INVALID_PARAMETER,
       [&] { return Vlan->Find(Vlan, nullptr, &Count, nullptr); }},
      {"Find of an unknown VLAN", EFI_NOT_FOUND,
       [&] { return Vlan->Find(Vlan, &Absent, &Count, &Entries); }},
      {"Remove of VLAN 4095", EFI_INVALID_PARAMETER, [&] { return Vlan->Remove(Vlan, 4095); }},
      {"Remove of an unknown VLAN", EFI_NOT_FOUND, [&] { return Vlan->Remove(Vlan, 11); }},
      {"Remove without This", EFI_INVALID_PARAMETER, [&] { return Vlan->Remove(nullptr, 10); }},
  };
  for (const CASE &Case : Cases) {
    EXPECT_STATUS(Case.Expected, Case.Call()) << Case.What;
    EXPECT_EQ(Fw.Handles().size(), Handles) << Case.What;
    EXPECT_EQ(FindAll(Fw, Vlan).Vlans, (decltype(FOUND::Vlans){{10, 2}})) << Case.What;
    EXPECT_EQ(Stored(Card), (Bytes{10, 0, 2, 0})) << Case.What;
  }
  // The Find cases share this pointer, so it is still null only if none of the refused calls
  // handed out a list.
  EXPECT_EQ(Entries, nullptr);
  EXPECT_EQ(Fw.Memory().LeakReport(), "");
}

TEST_F(VlanConfigTest, EachVlanIsAChildControllerWithItsOwnServices) {
  NicOptions Options;
  Options.Mac = {0x02, 0x00, 0x00, 0xAB, 0xCD, 0xEF};
  Nic Card(Fw, Options);
  EFI_VLAN_CONFIG_PROTOCOL *Vlan = VlanOf(Card);
  // An empty configuration is reported as EFI_NOT_FOUND, not as success with a count of zero.
  EXPECT_STATUS(EFI_NOT_FOUND, FindAll(Fw, Vlan).Status);
  EXPECT_EQ(Stored(Card), std::nullopt);

  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 100, 3));
  // VLAN 0 and VLAN 4094, with priorities 0 and 7, are the ends of the accepted ranges. They are
  // set after 100 so that the order of insertion differs from the order of the IDs.
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 0, 0));
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 4094, 7));
  EFI_HANDLE Child = Card.Vlans()->Handle(100);
  ASSERT_NE(Child, nullptr);

  std::vector<UINT8> Port = PathOf(Fw, Card.Handle());
  std::vector<UINT8> Path = PathOf(Fw, Child);
  // The child's path is the port's path with a 6-byte VLAN node put in before the end node, hence
  // exactly 6 bytes longer.
  ASSERT_EQ(Path.size(), Port.size() + 6);
  // The port's last 4 bytes are its end node, which the VLAN node displaces, so they are left out
  // of the comparison.
  EXPECT_EQ(std::memcmp(Path.data(), Port.data(), Port.size() - 4), 0);
  // The last 10 bytes are the VLAN node and the 4-byte end node. The slice takes the first 6 of
  // them: type, subtype, length 6, 0 and the ID 100, 0.
  EXPECT_EQ(Bytes(Path.end() - 10, Path.end() - 4),
            (Bytes{MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, 100, 0}));

  EXPECT_NE(Fw.Protocol(Child, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID), nullptr);
  ASSERT_NE(Card.Vlans()->Tcp4(100), nullptr);
  // The installed interface must be the binding of this VLAN's own TCP4 service, not just any
  // non-null one.
  EXPECT_EQ(Fw.Protocol(Child, EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID),
            Card.Vlans()->Tcp4(100)->Binding());
  EXPECT_EQ(Fw.Protocol(Child, EFI_SIMPLE_NETWORK_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(Fw.Protocol(Child, EFI_VLAN_CONFIG_PROTOCOL_GUID), nullptr) << "no VLANs on a VLAN";
  // A child controller is known to the firmware by its BY_CHILD_CONTROLLER open of a protocol on
  // the parent. Recursive connects find the VLANs through this record.
  bool OpenedByChild = false;
  for (const auto &Open : Fw.OpenInfo(Card.Handle(), EFI_VLAN_CONFIG_PROTOCOL_GUID)) {
    OpenedByChild |= Open.ControllerHandle == Child &&
                     (Open.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0;
  }
  EXPECT_TRUE(OpenedByChild);

  // An update keeps the VLAN's place and its child.
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 100, 5));
  EXPECT_EQ(Card.Vlans()->Handle(100), Child);
  // Find lists the VLANs in the order they were first set: 100 stays in front with its new
  // priority, and 0 is not sorted ahead of it.
  EXPECT_EQ(FindAll(Fw, Vlan).Vlans, (decltype(FOUND::Vlans){{100, 5}, {0, 0}, {4094, 7}}));
  const UINT16 Top = 4094;
  EXPECT_EQ(FindAll(Fw, Vlan, &Top).Vlans, (decltype(FOUND::Vlans){{4094, 7}}));
  // The variable is named after the MAC address, as twelve upper-case hexadecimal digits without
  // separators.
  EXPECT_EQ(Card.Vlans()->VariableName(), u"020000ABCDEF");
  // Three entries of four bytes in Find's order. 4094 is 0x0FFE, stored low byte first as 0xFE,
  // 0x0F.
  EXPECT_EQ(Stored(Card), (Bytes{100, 0, 5, 0, 0, 0, 0, 0, 0xFE, 0x0F, 7, 0}));

  ASSERT_STATUS(EFI_SUCCESS, Vlan->Remove(Vlan, 0));
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Remove(Vlan, 100));
  EXPECT_FALSE(Fw.IsHandle(Child));
  EXPECT_EQ(Stored(Card), (Bytes{0xFE, 0x0F, 7, 0}));
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Remove(Vlan, 4094));
  EXPECT_EQ(Stored(Card), std::nullopt) << "no VLAN, no variable";
  EXPECT_EQ(Fw.Memory().LeakReport(), "");
}

TEST_F(VlanConfigTest, ConnectingTheControllerRecursivelyReachesItsVlans) {
  Nic Card(Fw);
  std::vector<std::string> Log;
  TestDriver Driver(Fw, "mnp", 0x10, &Log);
  Driver.ManageBy(EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID);
  // What runs on a port that carries VLANs: the VLAN configuration's own driver.
  TestDriver Form(Fw, "vlan", 0x10, &Log);
  // Gives the port a driver of its own to start. Under the UEFI rules a connect that starts no
  // driver on the controller reports EFI_NOT_FOUND, and the managed network binding is gone from
  // the port once it has a VLAN.
  Form.ManageBy(EFI_VLAN_CONFIG_PROTOCOL_GUID);
  EFI_VLAN_CONFIG_PROTOCOL *Vlan = VlanOf(Card);
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 7, 0));
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 8, 0));
  // Only the port is named here; the final TRUE asks for recursion, which is what brings the
  // driver to both children.
  ASSERT_STATUS(EFI_SUCCESS, Bs->ConnectController(Card.Handle(), nullptr, nullptr, TRUE));
  EXPECT_EQ(Driver.Opened.count(Card.Handle()), 0u) << "the port carries VLANs only";
  EXPECT_EQ(Driver.Opened.count(Card.Vlans()->Handle(7)), 1u);
  EXPECT_EQ(Driver.Opened.count(Card.Vlans()->Handle(8)), 1u);
  // The driver holds the child's own service: Remove takes it off first.
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Remove(Vlan, 7));
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Remove(Vlan, 8));
  EXPECT_TRUE(Driver.Opened.empty());
  // The last VLAN gave the port its services back.
  ASSERT_STATUS(EFI_SUCCESS, Bs->ConnectController(Card.Handle(), nullptr, nullptr, TRUE));
  EXPECT_EQ(Driver.Opened.count(Card.Handle()), 1u);
}

// A driver on a VLAN as the IPv4 configuration and iSCSI drivers are: it makes an
// instance through the VLAN's service binding and holds it BY_DRIVER for the VLAN, so
// that the firmware stops it through that instance.
struct InstanceDriver {
  // The three callbacks capture this, so the object must stay where it was built. Both GUIDs are
  // kept by reference and have to outlive it.
  InstanceDriver(platform::Firmware &F, const EFI_GUID &ServiceBinding, const EFI_GUID &Protocol)
      : Fw(F), Driver(F, "user", 0x10, &Log), Binding(ServiceBinding), Instance(Protocol) {
    // Accepts a controller that has the service binding and on which this driver has no instance
    // yet. The check of Children keeps a repeated connect from making a second instance on the
    // same controller.
    Driver.Supported = [this](EFI_HANDLE C, EFI_DEVICE_PATH_PROTOCOL *) {
      // The port has the VLAN configuration protocol and its VLAN children do not, so its absence
      // marks a VLAN. OnPort lifts that restriction.
      bool Vlan = OnPort || Fw.Protocol(C, EFI_VLAN_CONFIG_PROTOCOL_GUID) == nullptr;
      return Vlan && Fw.Protocol(C, this->Binding) != nullptr && Children.count(C) == 0
                 ? EFI_SUCCESS
                 : EFI_UNSUPPORTED;
    };
    // Creates the instance, opens it and records it last, so Children holds only instances that
    // are fully held. If the open fails, the new instance is destroyed again and the open's status
    // is returned.
    Driver.Start = [this](EFI_HANDLE C, EFI_DEVICE_PATH_PROTOCOL *) {
      auto *Service = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Fw.Protocol(C, this->Binding));
      EFI_HANDLE Child = nullptr;
      EFI_STATUS Status = Service->CreateChild(Service, &Child);
      if (Status != EFI_SUCCESS) {
        return Status;
      }
      void *Interface = nullptr;
      // The open is on the instance's handle, with C as the controller. That is why Stop is later
      // given the instance and has to look up the controller.
      Status = Fw.BootServices()->OpenProtocol(Child, &this->Instance, &Interface, Driver.Handle(),
                                               C, EFI_OPEN_PROTOCOL_BY_DRIVER);
      if (Status != EFI_SUCCESS) {
        (void)Service->DestroyChild(Service, Child);
        return Status;
      }
      Children[C] = Child;
      return EFI_SUCCESS;
    };
    Driver.Stop = [this](EFI_HANDLE Stopped, UINTN Count, EFI_HANDLE *) {
      // A call with a child count asks only for those children to be released. There is nothing to
      // do for it; the instance is given up in the call with a count of zero.
      if (Count != 0) {
        return EFI_SUCCESS;
      }
      // Checked before anything is closed, so a refusal leaves the open, the instance and the
      // entry in Children intact.
      if (RefuseStop) {
        return EFI_DEVICE_ERROR;
      }
      // Stopped is the instance, which is the map's value and not its key, hence the search. The
      // protocol is closed before the instance is destroyed, because the driver would otherwise
      // still hold it BY_DRIVER.
      for (auto It = Children.begin(); It != Children.end(); ++It) {
        if (It->second == Stopped) {
          (void)Fw.BootServices()->CloseProtocol(Stopped, &this->Instance, Driver.Handle(),
                                                 It->first);
          auto *Service =
              static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Fw.Protocol(It->first, this->Binding));
          // Kept in a variable because the controller in It->first is needed up to here and erase
          // then invalidates It; the return right after it ends the loop before It is used again.
          EFI_STATUS Status = Service->DestroyChild(Service, Stopped);
          Children.erase(It);
          return Status;
        }
      }
      return EFI_DEVICE_ERROR;
    };
  }
  platform::Firmware &Fw;
  // Declared before Driver, whose constructor takes its address: members are initialised in the
  // order of declaration.
  std::vector<std::string> Log;
  TestDriver Driver;
  const EFI_GUID &Binding;
  const EFI_GUID &Instance;
  std::map<EFI_HANDLE, EFI_HANDLE> Children;  // VLAN -> instance
  // Makes Stop fail with EFI_DEVICE_ERROR, as a driver that will not let go of its instance.
  bool RefuseStop = false;
  bool OnPort = false;  // also on the port itself, not only on its VLANs
};

// Two drivers hold instances on one VLAN. Remove must fail as a whole while one of them refuses,
// and succeed once it gives way.
TEST_F(VlanConfigTest, RemoveStopsTheDriversOnTheVlanFirst) {
  Nic Card(Fw);
  InstanceDriver Mnp(Fw, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                     EFI_MANAGED_NETWORK_PROTOCOL_GUID);
  InstanceDriver Tcp(Fw, EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, EFI_TCP4_PROTOCOL_GUID);
  EFI_VLAN_CONFIG_PROTOCOL *Vlan = VlanOf(Card);
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 100, 3));
  EFI_HANDLE Child = Card.Vlans()->Handle(100);
  ASSERT_STATUS(EFI_SUCCESS, Bs->ConnectController(Child, nullptr, nullptr, TRUE));
  ASSERT_EQ(Mnp.Children.count(Child), 1u);
  ASSERT_EQ(Tcp.Children.count(Child), 1u);
  // The same instance seen from the service's side: the VLAN's TCP4 binding counts one child.
  EXPECT_EQ(Card.Vlans()->Tcp4(100)->Children().size(), 1u);

  // A driver that does not let go keeps the VLAN configured.
  Tcp.RefuseStop = true;
  // The status is the one the driver's Stop returned. A refusal met by Set on the port gives
  // EFI_ACCESS_DENIED instead, as the next test shows.
  EXPECT_STATUS(EFI_DEVICE_ERROR, Vlan->Remove(Vlan, 100));
  EXPECT_TRUE(Fw.IsHandle(Child));
  EXPECT_EQ(FindAll(Fw, Vlan).Vlans, (decltype(FOUND::Vlans){{100, 3}}));
  EXPECT_EQ(Stored(Card), (Bytes{100, 0, 3, 0}));

  Tcp.RefuseStop = false;
  EXPECT_STATUS(EFI_SUCCESS, Vlan->Remove(Vlan, 100));
  EXPECT_TRUE(Mnp.Children.empty());
  EXPECT_TRUE(Tcp.Children.empty());
  EXPECT_FALSE(Fw.IsHandle(Child));
  EXPECT_EQ(Card.MnpChildCount(), 0u);
  EXPECT_STATUS(EFI_NOT_FOUND, FindAll(Fw, Vlan).Status);
  EXPECT_EQ(Fw.Memory().LeakReport(), "");
}

// The port's own services while it carries VLANs: the drivers holding instances of them
// are stopped by the first VLAN (and one that does not let go keeps the VLAN from being
// made), and they start on the port again after the last VLAN is gone.
TEST_F(VlanConfigTest, TheFirstVlanTakesThePortsUntaggedServicesAndTheLastGivesThemBack) {
  Nic Card(Fw);
  InstanceDriver Mnp(Fw, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                     EFI_MANAGED_NETWORK_PROTOCOL_GUID);
  InstanceDriver Tcp(Fw, EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, EFI_TCP4_PROTOCOL_GUID);
  // Needed because the port has the VLAN configuration protocol, which would otherwise make
  // Supported turn it down.
  Mnp.OnPort = Tcp.OnPort = true;
  std::vector<std::string> Log;
  TestDriver Form(Fw, "vlan", 0x10, &Log);
  Form.ManageBy(EFI_VLAN_CONFIG_PROTOCOL_GUID);
  EFI_HANDLE Port = Card.Handle();
  ASSERT_STATUS(EFI_SUCCESS, Bs->ConnectController(Port, nullptr, nullptr, TRUE));
  ASSERT_EQ(Mnp.Children.count(Port), 1u);
  ASSERT_EQ(Tcp.Children.count(Port), 1u);
  EFI_VLAN_CONFIG_PROTOCOL *Vlan = VlanOf(Card);
  // Taken with both instances alive on the port and no VLAN. The count must be the same again
  // after the failed Set and reconnect, and after the last Remove and reconnect, so neither round
  // may leave a handle behind.
  size_t Handles = Fw.Handles().size();

  Tcp.RefuseStop = true;
  // The Set is given up because one driver keeps its instance. No child, no variable and no loss
  // of the port's bindings may remain from the attempt.
  EXPECT_STATUS(EFI_ACCESS_DENIED, Vlan->Set(Vlan, 100, 3));
  EXPECT_EQ(Card.Vlans()->Handle(100), nullptr);
  EXPECT_EQ(Stored(Card), std::nullopt);
  EXPECT_TRUE(Card.CarriesUntagged());
  EXPECT_NE(Fw.Protocol(Port, EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID), nullptr);
  EXPECT_NE(Fw.Protocol(Port, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID), nullptr);
  EXPECT_TRUE(Mnp.Children.empty()) << "a driver that let go stays stopped";
  ASSERT_EQ(Tcp.Children.count(Port), 1u);
  // Starts the managed network driver again. The TCP4 driver still has its instance on the port,
  // so its Supported declines and no second one is made.
  ASSERT_STATUS(EFI_SUCCESS, Bs->ConnectController(Port, nullptr, nullptr, TRUE));
  ASSERT_EQ(Mnp.Children.count(Port), 1u);
  EXPECT_EQ(Fw.Handles().size(), Handles);

  Tcp.RefuseStop = false;
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 100, 3));
  // A second VLAN, made when the port's own services are already gone, so that removing the first
  // one later is not yet removing the last.
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 200, 0));
  EXPECT_TRUE(Mnp.Children.empty());
  EXPECT_TRUE(Tcp.Children.empty());
  EXPECT_FALSE(Card.CarriesUntagged());
  EXPECT_EQ(Card.Tcp4(), nullptr);
  EXPECT_EQ(Fw.Protocol(Port, EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(Fw.Protocol(Port, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID), nullptr);
  // The configuration protocol stays on the port while the other services leave; the VLANs are
  // managed through it.
  EXPECT_NE(Fw.Protocol(Port, EFI_VLAN_CONFIG_PROTOCOL_GUID), nullptr);
  for (UINT16 Id : {100, 200}) {
    ASSERT_STATUS(EFI_SUCCESS,
                  Bs->ConnectController(Card.Vlans()->Handle(Id), nullptr, nullptr, TRUE));
  }
  EXPECT_EQ(Mnp.Children.count(Port), 0u);
  EXPECT_EQ(Mnp.Children.count(Card.Vlans()->Handle(100)), 1u);
  EXPECT_EQ(Tcp.Children.count(Card.Vlans()->Handle(200)), 1u);

  ASSERT_STATUS(EFI_SUCCESS, Vlan->Remove(Vlan, 100));
  EXPECT_FALSE(Card.CarriesUntagged()) << "a VLAN is left";
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Remove(Vlan, 200));
  EXPECT_TRUE(Card.CarriesUntagged());
  ASSERT_NE(Card.Tcp4(), nullptr);
  // Tcp4() was null while VLANs existed, so the pointer is fetched afresh here and compared with
  // what is installed on the port.
  EXPECT_EQ(Fw.Protocol(Port, EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID), Card.Tcp4()->Binding());
  EXPECT_NE(Fw.Protocol(Port, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID), nullptr);
  ASSERT_STATUS(EFI_SUCCESS, Bs->ConnectController(Port, nullptr, nullptr, TRUE));
  EXPECT_EQ(Mnp.Children.count(Port), 1u);
  EXPECT_EQ(Tcp.Children.count(Port), 1u);
  EXPECT_EQ(Card.Tcp4()->Children().size(), 1u);
  EXPECT_EQ(Fw.Handles().size(), Handles);
  // Each driver is disconnected through its instance's handle, since that is where its BY_DRIVER
  // open is. This happens while the controller still exists, with the instances made on its port.
  for (InstanceDriver *Driver : {&Mnp, &Tcp}) {
    EXPECT_STATUS(EFI_SUCCESS,
                  Bs->DisconnectController(Driver->Children.at(Port), nullptr, nullptr));
  }
}

// VLANs that come back from the store find the port without its untagged services.
TEST_F(VlanConfigTest, StoredVlansComeUpOnAPortWithoutUntaggedServices) {
  {
    // The inner scope ends this controller before the next one is made. Both use the default
    // options and the same firmware, so the second finds the variable the first one wrote.
    Nic Card(Fw);
    ASSERT_STATUS(EFI_SUCCESS, VlanOf(Card)->Set(VlanOf(Card), 9, 0));
  }
  Nic Again(Fw);
  ASSERT_NE(Again.Vlans()->Handle(9), nullptr);
  EXPECT_FALSE(Again.CarriesUntagged());
  EXPECT_EQ(Fw.Protocol(Again.Handle(), EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID),
            nullptr);
  EXPECT_EQ(Again.Tcp4(), nullptr);
  EXPECT_NE(Again.Vlans()->Tcp4(9), nullptr);
}

TEST_F(VlanConfigTest, AStoreThatCannotBeWrittenLeavesTheVlansAsTheyWere) {
  Nic Card(Fw);
  EFI_VLAN_CONFIG_PROTOCOL *Vlan = VlanOf(Card);
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 5, 1));
  EFI_HANDLE Child = Card.Vlans()->Handle(5);
  size_t Handles = Fw.Handles().size();
  // Made read-only only after VLAN 5 was stored, so the next calls cover adding, updating and
  // removing against a variable that can no longer change.
  Fw.Variables().SetReadOnly(Card.Vlans()->VariableName(), platform::PLATFORM_VLAN_STORE_GUID);

  EXPECT_STATUS(EFI_WRITE_PROTECTED, Vlan->Set(Vlan, 6, 0));
  EXPECT_EQ(Fw.Handles().size(), Handles) << "no child for a VLAN that was not stored";
  EXPECT_STATUS(EFI_WRITE_PROTECTED, Vlan->Set(Vlan, 5, 2));
  EXPECT_STATUS(EFI_WRITE_PROTECTED, Vlan->Remove(Vlan, 5));
  EXPECT_TRUE(Fw.IsHandle(Child));
  // Priority 1 shows that the refused update to 2 did not stay in memory either; the list and the
  // variable still agree.
  EXPECT_EQ(FindAll(Fw, Vlan).Vlans, (decltype(FOUND::Vlans){{5, 1}}));
  EXPECT_EQ(Stored(Card), (Bytes{5, 0, 1, 0}));

  // Find's list is the caller's memory: without it, nothing.
  Fw.Memory().FailAllocation(1);
  EXPECT_STATUS(EFI_OUT_OF_RESOURCES, FindAll(Fw, Vlan).Status);
  EXPECT_EQ(Fw.Memory().LeakReport(), "");
}

// Uses no fixture because it needs two firmware objects one after the other, with only the
// variable file passing between them.
TEST(VlanStore, VlansComeBackWhenTheFirmwareStartsAgain) {
  char File[] = "/tmp/platform-vlans-XXXXXX";
  int Fd = mkstemp(File);
  ASSERT_GE(Fd, 0);
  close(Fd);
  // mkstemp is used just to get a unique name. The file is removed again so that the first
  // firmware starts without stored variables.
  std::remove(File);
  platform::FirmwareOptions Options;
  Options.VariableFile = File;
  NicOptions Other;
  Other.Mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  {
    platform::Firmware Fw(Options);
    Nic Card(Fw);
    auto *Vlan = Fw.Protocol<EFI_VLAN_CONFIG_PROTOCOL>(Card.Handle());
    ASSERT_EQ(Vlan->Set(Vlan, 300, 1), EFI_SUCCESS);
    ASSERT_EQ(Vlan->Set(Vlan, 100, 3), EFI_SUCCESS);
    // VLAN 200 is set and removed before the restart, so it must not come back. The order 300
    // before 100 shows that the list is restored as it was set, not sorted by ID.
    ASSERT_EQ(Vlan->Set(Vlan, 200, 0), EFI_SUCCESS);
    ASSERT_EQ(Vlan->Remove(Vlan, 200), EFI_SUCCESS);
  }
  {
    platform::Firmware Fw(Options);
    Nic Card(Fw);
    // A second controller with another MAC address, so its variable name differs and it must start
    // without VLANs.
    Nic Elsewhere(Fw, Other);
    auto *Vlan = Fw.Protocol<EFI_VLAN_CONFIG_PROTOCOL>(Card.Handle());
    EXPECT_EQ(FindAll(Fw, Vlan).Vlans, (decltype(FOUND::Vlans){{300, 1}, {100, 3}}));
    EFI_HANDLE Child = Card.Vlans()->Handle(100);
    ASSERT_NE(Child, nullptr);
    EXPECT_NE(Fw.Protocol(Child, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID), nullptr);
    EXPECT_TRUE(Elsewhere.Vlans()->Vlans().empty()) << "the list is the MAC's";
    EXPECT_TRUE(Fw.Faults().empty());
  }
  std::remove(File);
}

TEST_F(VlanConfigTest, StoredEntriesThatAreNoVlanAreSkipped) {
  NicOptions Options;
  const std::u16string Name = u"00112233445A";
  Options.Mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x5A};
  // 4095, priority 8, a repeated 10, then half an entry.
  Bytes Data = {10, 0, 1, 0, 0xFF, 0x0F, 0, 0, 11, 0, 8, 0, 12, 0, 7, 0, 10, 0, 2, 0, 13, 0};
  // Written before the controller is made, under the name its MAC address yields, because the
  // stored list is taken up when the controller is constructed.
  Fw.Variables().Set(Name, platform::PLATFORM_VLAN_STORE_GUID,
                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Data);
  Nic Card(Fw, Options);
  // The 22 bytes are five whole entries and two bytes of a sixth. VLAN 10 keeps priority 1 from
  // its first entry, not 2 from the repeat, and 12 is accepted with the highest priority, 7;
  // reading goes on past the bad entries between them.
  EXPECT_EQ(FindAll(Fw, VlanOf(Card)).Vlans, (decltype(FOUND::Vlans){{10, 1}, {12, 7}}));
  // Loading does not write the filtered list back, so the skipped entries are still in the
  // variable.
  EXPECT_EQ(Stored(Card), Data) << "nothing is lost until the list changes";
}

// With the option off both the protocol and Vlans() are null, so code that handles such a
// controller has to check before using either.
TEST_F(VlanConfigTest, AControllerWithoutVlanConfiguration) {
  NicOptions Options;
  Options.VlanConfig = false;
  Nic Card(Fw, Options);
  EXPECT_EQ(VlanOf(Card), nullptr);
  EXPECT_EQ(Card.Vlans(), nullptr);
}

}  // namespace
