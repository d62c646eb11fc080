// The stored IPv4 record on its own: which bytes make a usable record (read from
// buffers of exactly the stored size, so that a read past the end is a finding), what
// StoreRecord writes and whom it tells, and the removal of records of cards that are gone.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/harrowen/ip4_config.h"
#include "platform/net/nic.h"
#include "tests/unit/support/platform_fixture.h"

// Works on the stored record without the form in between. Helpers build records as plain bytes,
// which a test hands to a function directly or puts into the variable store, and the store is
// inspected afterwards. Instance stands for the card with kMac; its identity, its MacString and
// the names from NameOf have to agree, or driver and test look at different variables. Reading has
// effects too: LoadRecord deletes what it finds unusable, while ReadRecordRaw hands it over as it
// is. Storing also acts on the events held in Instance.
const IMAGE_FRAME gImageFrame = {};

namespace {

using MAC = std::array<UINT8, 6>;
constexpr MAC kMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA};
// The three addresses differ only in their last byte, so comparing less than the whole address
// would mix the cards up.
constexpr MAC kOtherMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0xBB};
constexpr MAC kGoneMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0xCC};

EFI_IPv4_ADDRESS Ip(UINT8 A, UINT8 B, UINT8 C, UINT8 D) {
  return {{A, B, C, D}};
}

// Two upper-case digits for each byte, the high half first, so kMac becomes 0011223344AA. A record
// is found by this exact name.
std::u16string NameOf(const MAC &Mac) {
  std::u16string Name;
  const char *Hex = "0123456789ABCDEF";
  for (UINT8 Byte : Mac) {
    Name += char16_t(Hex[Byte >> 4]);
    Name += char16_t(Hex[Byte & 15]);
  }
  return Name;
}

// A record of Mac with Routes routes, all zero but what the case sets.
std::vector<UINT8> Record(const MAC &Mac, UINT32 Origin, UINT32 Routes = 0) {
  // The buffer size and RouteTableSize come from the same number, so the shape is right until a
  // case edits or resizes it.
  std::vector<UINT8> Bytes(RecordSizeFor(Routes), 0);
  auto *R = reinterpret_cast<NIC_IP4_RECORD *>(Bytes.data());
  R->Identity.IfType = 1;
  R->Identity.AddressSize = 6;
  std::memcpy(R->Identity.Address, Mac.data(), 6);
  R->Origin = Origin;
  R->IpConfig.RouteTableSize = Routes;
  return Bytes;
}

// Builds the pair of routes that static answers from the form produce: the own subnet first, then
// the default route with the gateway. An empty gateway leaves the second route all zero, but it
// still counts as a route.
std::vector<UINT8> Static(EFI_IPv4_ADDRESS Station, EFI_IPv4_ADDRESS Mask,
                          EFI_IPv4_ADDRESS Gateway) {
  std::vector<UINT8> Bytes = Record(kMac, RECORD_ORIGIN_STATIC, 2);
  auto *R = reinterpret_cast<NIC_IP4_RECORD *>(Bytes.data());
  R->IpConfig.StationAddress = Station;
  R->IpConfig.SubnetMask = Mask;
  RecordRoutes(R)[0] = {Ip4FromHost(Ip4ToHost(Station) & Ip4ToHost(Mask)), Mask, {}};
  RecordRoutes(R)[1] = {{}, {}, Gateway};
  return Bytes;
}

// A view into the vector, not a copy: writes change its bytes, and the pointer is good only until
// the vector is resized or goes away.
NIC_IP4_RECORD *As(std::vector<UINT8> &Bytes) {
  return reinterpret_cast<NIC_IP4_RECORD *>(Bytes.data());
}

class RecordTest : public PlatformFixture {
 protected:
  // Firmware at its strictest: among others, it deletes a variable only by the
  // attributes it was stored with, or by none.
  RecordTest() : PlatformFixture(platform::Strictest()) {}
  void SetUp() override {
    PlatformFixture::SetUp();
    Instance.Identity.IfType = 1;
    Instance.Identity.AddressSize = 6;
    std::memcpy(Instance.Identity.Address, kMac.data(), 6);
    Instance.MacString = Name;
  }
  void TearDown() override {
    // The events are closed before the base class takes the firmware down, as closing them needs
    // the boot services.
    for (EFI_EVENT Event : Events) {
      (void)gBS->CloseEvent(Event);
    }
    PlatformFixture::TearDown();
  }
  // The event is remembered for TearDown to close. It has no notify function, so tests poll it
  // with CheckEvent, which also clears the signal: a second success needs a second signal.
  EFI_EVENT NewEvent(UINT32 Type = 0) {
    EFI_EVENT Event = nullptr;
    EXPECT_STATUS(EFI_SUCCESS, gBS->CreateEvent(Type, 0, nullptr, nullptr, &Event));
    Events.push_back(Event);
    return Event;
  }
  // Writes past StoreRecord, so that bytes it would refuse can still be put in place for the
  // readers.
  void Store(const MAC &Mac, const std::vector<UINT8> &Bytes,
             const EFI_GUID &Guid = NIC_IP4_RECORD_GUID) {
    Fw.Variables().Set(NameOf(Mac), Guid,
                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Bytes);
  }
  bool Stored(const MAC &Mac) const {
    return const_cast<platform::Firmware &>(Fw)
        .Variables()
        .Get(NameOf(Mac), NIC_IP4_RECORD_GUID)
        .has_value();
  }

  CHAR16 Name[13] = u"0011223344AA";
  IP4_CONFIG_PORT Instance = IP4_CONFIG_PORT_TEMPLATE;
  std::vector<EFI_EVENT> Events;
};

// ---------------------------------------------------------------------------
// Validity
// ---------------------------------------------------------------------------

TEST_F(RecordTest, ARecordIsUsableOnlyWithItsExactShapeAndAFittingAddress) {
  // Takes the bytes by value, so editing them leaves Good as it was for the cases that follow.
  auto Edited = [](std::vector<UINT8> Bytes, auto Edit) {
    Edit(As(Bytes));
    return Bytes;
  };
  // Changes the length but not RouteTableSize, so the claim and the bytes no longer agree. Added
  // bytes are zeros.
  auto Sized = [](std::vector<UINT8> Bytes, size_t Size) {
    Bytes.resize(Size);
    return Bytes;
  };
  std::vector<UINT8> Good = Static(Ip(192, 168, 1, 10), Ip(255, 255, 255, 0), Ip(192, 168, 1, 1));
  struct CASE {
    const char *Name;
    // The size must be exactly 72 + 12 * routes. Good has two routes and 96 bytes, so 97, 95 and
    // 72 are all refused. Seventeen routes are refused even with the right size. A claim of
    // 0xFFFFFFFF over 72 bytes must fail without the product wrapping in 32 bits.
    std::vector<UINT8> Bytes;
    bool Valid;
  } Cases[] = {
      {"static with gateway", Good, true},
      {"gateway 0.0.0.0", Static(Ip(192, 168, 1, 10), Ip(255, 255, 255, 0), {}), true},
      {"host mask /32", Static(Ip(10, 1, 1, 1), Ip(255, 255, 255, 255), {}), false},
      {"/30 network", Static(Ip(10, 1, 1, 1), Ip(255, 255, 255, 252), Ip(10, 1, 1, 2)), true},
      {"DHCP with anything in it",
       Edited(Record(kMac, RECORD_ORIGIN_DHCP, 1),
              [](NIC_IP4_RECORD *R) { R->IpConfig.SubnetMask = Ip(1, 2, 3, 4); }),
       true},
      {"origin 2", Edited(Good, [](NIC_IP4_RECORD *R) { R->Origin = 2; }), false},
      {"origin 0xFFFFFFFF", Edited(Good, [](NIC_IP4_RECORD *R) { R->Origin = 0xFFFFFFFF; }), false},
      {"mask 255.255.0.255", Static(Ip(192, 168, 1, 10), Ip(255, 255, 0, 255), {}), false},
      {"mask 0", Static(Ip(192, 168, 1, 10), {}, {}), false},
      {"station 0", Static({}, Ip(255, 0, 0, 0), {}), false},
      {"host part 0", Static(Ip(192, 168, 1, 0), Ip(255, 255, 255, 0), {}), false},
      {"host part all ones", Static(Ip(192, 168, 1, 255), Ip(255, 255, 255, 0), {}), false},
      {"class E station", Static(Ip(240, 0, 0, 1), Ip(255, 0, 0, 0), {}), false},
      {"gateway elsewhere", Static(Ip(192, 168, 1, 10), Ip(255, 255, 255, 0), Ip(10, 0, 0, 1)),
       false},
      {"gateway is the subnet",
       Static(Ip(192, 168, 1, 10), Ip(255, 255, 255, 0), Ip(192, 168, 1, 0)), false},
      {"address size 32",
       Edited(Record(kMac, RECORD_ORIGIN_DHCP),
              [](NIC_IP4_RECORD *R) { R->Identity.AddressSize = 32; }),
       true},
      {"address size 33",
       Edited(Record(kMac, RECORD_ORIGIN_DHCP),
              [](NIC_IP4_RECORD *R) { R->Identity.AddressSize = 33; }),
       false},
      {"address size 255",
       Edited(Record(kMac, RECORD_ORIGIN_DHCP),
              [](NIC_IP4_RECORD *R) { R->Identity.AddressSize = 255; }),
       false},
      {"sixteen routes", Record(kMac, RECORD_ORIGIN_DHCP, 16), true},
      {"seventeen routes", Record(kMac, RECORD_ORIGIN_DHCP, 17), false},
      {"a byte too many", Sized(Good, Good.size() + 1), false},
      {"a byte short", Sized(Good, Good.size() - 1), false},
      {"routes claimed, none there", Sized(Good, 72), false},
      {"four billion routes claimed",
       Edited(Record(kMac, RECORD_ORIGIN_DHCP),
              [](NIC_IP4_RECORD *R) { R->IpConfig.RouteTableSize = 0xFFFFFFFF; }),
       false},
      {"fixed part only, no routes", Record(kMac, RECORD_ORIGIN_DHCP), true},
      {"71 bytes", Sized(Record(kMac, RECORD_ORIGIN_DHCP), 71), false},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Exactly the stored bytes, in a buffer of their own.
    auto Copy = std::make_unique<UINT8[]>(Case.Bytes.size());
    std::memcpy(Copy.get(), Case.Bytes.data(), Case.Bytes.size());
    EXPECT_EQ(RecordIsValid(reinterpret_cast<NIC_IP4_RECORD *>(Copy.get()), Case.Bytes.size()) != 0,
              Case.Valid);

    // Stored, the same bytes are kept or deleted by the next load.
    Store(kMac, Case.Bytes);
    // LoadRecord applies the same rules as RecordIsValid, but it also deletes a variable that
    // fails them. What it returns is a pool buffer that the caller frees.
    NIC_IP4_RECORD *Loaded = LoadRecord(&Instance);
    EXPECT_EQ(Loaded != nullptr, Case.Valid);
    EXPECT_EQ(Stored(kMac), Case.Valid);
    if (Loaded != nullptr) {
      UINT32 Routes = Loaded->IpConfig.RouteTableSize;
      // A pointer from an earlier boot means nothing, so the load sets RouteTable anew: to the
      // routes behind the fixed part of this buffer, or to null when there are none.
      EXPECT_EQ(Loaded->IpConfig.RouteTable, Routes == 0 ? nullptr : RecordRoutes(Loaded));
      gBS->FreePool(Loaded);
    }
  }
}

TEST_F(RecordTest, ARawReadPadsWhatTheVariableLacksWithZeros) {
  // The sizes go from a single byte, through one short of the fixed part and exactly the fixed
  // part, to 80 bytes, which hold 8 of a route's 12.
  for (size_t Size : {size_t(1), size_t(40), size_t(71), size_t(72), size_t(80)}) {
    SCOPED_TRACE(Size);
    // Filled with 0xFF, so that the zeros added by the read can be told from stored bytes.
    std::vector<UINT8> Bytes(Size, 0xFF);
    Store(kMac, Bytes);
    UINTN Got = 0;
    NIC_IP4_RECORD *Raw = ReadRecordRaw(&Instance, &Got);
    ASSERT_NE(Raw, nullptr);
    // The size reported is that of the variable, not of the padded buffer, so a caller can tell
    // how much was really there.
    EXPECT_EQ(Got, Size);
    // Keep is 0xFF if the stored bytes reach it and 0 if it lies in the padding.
    EXPECT_EQ(Raw->Keep, Size > offsetof(NIC_IP4_RECORD, Keep) ? 0xFF : 0);
    EXPECT_EQ(Raw->IpConfig.RouteTable, nullptr) << "its routes are not all there";
    gBS->FreePool(Raw);
  }
  Fw.Variables().Remove(NameOf(kMac), NIC_IP4_RECORD_GUID);
  // Starts at 1 to show that a missing variable sets the size to 0 as well as returning null.
  UINTN Got = 1;
  EXPECT_EQ(ReadRecordRaw(&Instance, &Got), nullptr);
  EXPECT_EQ(Got, 0u);
}

// Takes the mask as a host-order number. 33 marks a mask with a hole, so it differs from the 0 of
// an empty mask, which MaskPrefixLength does not tell apart. Counting ones is not enough:
// 0xFFFF00FF has 24 of them and is no /24.
TEST_F(RecordTest, MasksGiveTheirPrefixAndOthersThirtyThree) {
  struct CASE {
    UINT32 Mask;
    UINTN Prefix;
  } Cases[] = {{0, 0},           {0x80000000, 1},  {0xFF000000, 8},  {0xFFFFFF00, 24},
               {0xFFFFFFFF, 32}, {0xFFFF00FF, 33}, {0x00FFFFFF, 33}, {1, 33}};
  for (const CASE &Case : Cases) {
    EXPECT_EQ(MaskToPrefix(Case.Mask), Case.Prefix) << std::hex << Case.Mask;
  }
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

TEST_F(RecordTest, OnlyAValidRecordOfThisInterfaceIsStoredAndNotWhileDhcpRuns) {
  std::vector<UINT8> Good = Static(Ip(192, 168, 1, 10), Ip(255, 255, 255, 0), Ip(192, 168, 1, 1));
  std::vector<UINT8> Other = Good;
  // This makes the address that of kOtherMac. The next copy keeps the address and changes only the
  // interface type, as both have to match.
  As(Other)->Identity.Address[5] = 0xBB;
  std::vector<UINT8> OtherType = Good;
  As(OtherType)->Identity.IfType = 6;
  std::vector<UINT8> Invalid = Static(Ip(192, 168, 1, 10), Ip(255, 255, 0, 255), {});
  EXPECT_STATUS(EFI_INVALID_PARAMETER, StoreRecord(nullptr, As(Good), FALSE));
  for (std::vector<UINT8> *Refused : {&Other, &OtherType, &Invalid}) {
    EXPECT_STATUS(EFI_INVALID_PARAMETER, StoreRecord(&Instance, As(*Refused), FALSE));
    EXPECT_FALSE(Stored(kMac));
  }
  // While DHCP is running, neither a new record nor a deletion is accepted, although both would
  // otherwise be valid calls.
  Instance.State = CONFIG_ACQUIRING;
  EXPECT_STATUS(EFI_ALREADY_STARTED, StoreRecord(&Instance, As(Good), FALSE));
  EXPECT_STATUS(EFI_ALREADY_STARTED, StoreRecord(&Instance, nullptr, FALSE));
  EXPECT_FALSE(Stored(kMac));
  Instance.State = CONFIG_FINISHED;

  // Stored byte for byte, the route table pointer as null.
  As(Good)->IpConfig.RouteTable = RecordRoutes(As(Good));
  ASSERT_STATUS(EFI_SUCCESS, StoreRecord(&Instance, As(Good), FALSE));
  // The pointer has to be null in the variable, yet the record belongs to the caller, who gets it
  // back with its pointer unchanged.
  EXPECT_EQ(As(Good)->IpConfig.RouteTable, RecordRoutes(As(Good))) << "the caller's is kept";
  auto Variable = Fw.Variables().Get(NameOf(kMac), NIC_IP4_RECORD_GUID);
  ASSERT_TRUE(Variable);
  EXPECT_EQ(Variable->Attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  // Cleared because the variable holds null there; after that all 96 bytes must match.
  As(Good)->IpConfig.RouteTable = nullptr;
  EXPECT_EQ(Variable->Data, Good);
}

TEST_F(RecordTest, StoringTellsTheConsumerAndWatchesTheLinkOfDhcpRecords) {
  EFI_EVENT Reconfig = NewEvent();
  // A timer event that the test creates but does not start, so a signal on it means that
  // StoreRecord armed it.
  Instance.MediaTimer = NewEvent(EVT_TIMER);
  std::vector<UINT8> Dhcp = Record(kMac, RECORD_ORIGIN_DHCP);
  std::vector<UINT8> Fixed = Static(Ip(10, 0, 0, 5), Ip(255, 0, 0, 0), Ip(10, 0, 0, 1));

  // Without a consumer, nobody is told.
  ASSERT_STATUS(EFI_SUCCESS, StoreRecord(&Instance, As(Dhcp), TRUE));
  // The clock counts in nanoseconds, so this is one second. The check below also clears the
  // signal, so a later one would mean that the timer is still running.
  Fw.Clock().Advance(1000000000);
  EXPECT_STATUS(EFI_SUCCESS, gBS->CheckEvent(Instance.MediaTimer)) << "polled after a second";

  Instance.ReconfigEvent = Reconfig;
  ASSERT_STATUS(EFI_SUCCESS, StoreRecord(&Instance, As(Fixed), FALSE));
  EXPECT_STATUS(EFI_NOT_READY, gBS->CheckEvent(Reconfig)) << "not asked to tell";
  // Three seconds are three of the periods a DHCP record is polled in. Silence shows that storing
  // the static record stopped the timer the DHCP record had started.
  Fw.Clock().Advance(3000000000);
  EXPECT_STATUS(EFI_NOT_READY, gBS->CheckEvent(Instance.MediaTimer))
      << "a static record is not watched";

  ASSERT_STATUS(EFI_SUCCESS, StoreRecord(&Instance, As(Fixed), TRUE));
  // This clears the signal again, so the success after the deletion below is a new one.
  EXPECT_STATUS(EFI_SUCCESS, gBS->CheckEvent(Reconfig));
  EXPECT_FALSE(Instance.SkipNextStart);

  ASSERT_STATUS(EFI_SUCCESS, StoreRecord(&Instance, nullptr, TRUE));
  EXPECT_FALSE(Stored(kMac));
  EXPECT_STATUS(EFI_SUCCESS, gBS->CheckEvent(Reconfig));
  // Set by a deletion that tells the consumer; storing a record left it FALSE above.
  EXPECT_TRUE(Instance.SkipNextStart);
  // The record is gone already, and deleting it once more is reported instead of passing as
  // success.
  EXPECT_STATUS(EFI_NOT_FOUND, StoreRecord(&Instance, nullptr, FALSE));
}

// ---------------------------------------------------------------------------
// Records of cards that are gone
// ---------------------------------------------------------------------------

TEST_F(RecordTest, PurgingDeletesTheRecordsOfRemovedCardsOnceAnImage) {
  platform::NicOptions First, Second, Gone;
  First.Mac = kMac;
  Second.Mac = kOtherMac;
  // Different PCI devices keep the cards apart as separate pieces of hardware; the first stays at
  // the default.
  Second.PciDevice = 3;
  Gone.Mac = kGoneMac;
  Gone.PciDevice = 4;
  auto A = std::make_unique<platform::Nic>(Fw, First);
  auto B = std::make_unique<platform::Nic>(Fw, Second);
  auto C = std::make_unique<platform::Nic>(Fw, Gone);
  EFI_HANDLE Vlan = B->AddVlan(5);
  (void)Vlan;
  Store(kMac, Record(kMac, RECORD_ORIGIN_DHCP));
  Store(kOtherMac, Record(kOtherMac, RECORD_ORIGIN_DHCP));
  // The record of the VLAN interface has its own name: the card's address, a backslash and the
  // VLAN id 5 as four digits. It must survive because its card is still there, although its name
  // is not just an address.
  Fw.Variables().Set(NameOf(kOtherMac) + u"\\0005", NIC_IP4_RECORD_GUID, 3,
                     Record(kOtherMac, RECORD_ORIGIN_DHCP));
  // Written by something else than this driver, with other attributes.
  Fw.Variables().Set(
      NameOf(kGoneMac), NIC_IP4_RECORD_GUID,
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
      Record(kGoneMac, RECORD_ORIGIN_DHCP));
  // Three bytes cannot hold an interface identity, so no card can be matched to it, and it is
  // deleted along with the orphans.
  Fw.Variables().Set(u"Stub", NIC_IP4_RECORD_GUID, 3, std::vector<UINT8>{1, 2, 3});
  // Another vendor's variable of the same name is none of this driver's business.
  constexpr EFI_GUID Foreign = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  Store(kGoneMac, Record(kGoneMac, RECORD_ORIGIN_DHCP), Foreign);
  C.reset();  // the card is taken out

  PurgeOrphanRecords();
  EXPECT_TRUE(Stored(kMac));
  EXPECT_TRUE(Stored(kOtherMac));
  EXPECT_TRUE(Fw.Variables().Get(NameOf(kOtherMac) + u"\\0005", NIC_IP4_RECORD_GUID));
  // Its attributes differ from those the driver writes, and this firmware refuses a deletion that
  // names the wrong ones, so assuming the usual pair would leave the record in place.
  EXPECT_FALSE(Stored(kGoneMac));
  EXPECT_FALSE(Fw.Variables().Get(u"Stub", NIC_IP4_RECORD_GUID));
  EXPECT_TRUE(Fw.Variables().Get(NameOf(kGoneMac), Foreign));

  // The walk runs once per image.
  B.reset();
  PurgeOrphanRecords();
  EXPECT_TRUE(Stored(kOtherMac));
}

}  // namespace
