// OpenProtocol's attribute rules: for each state of the open list and each request, the
// status, whether the interface comes back, who had to be disconnected and what the open
// list holds afterwards.
#include <set>
#include <utility>

#include "tests/unit/platform/platform_test.h"

namespace {

// Plays a table of opens against a fresh firmware for each row. The loop installs a handle and a
// child, makes the opens listed in Before, sends Request, then compares the status, the returned
// pointer, the drivers' Stop calls and the open records by position. Rows name agents and
// controllers by symbol, because real handles exist only once that row's firmware and drivers do;
// AgentOf and ControllerOf translate them. A second test covers which pointer arguments may be
// null.
constexpr UINT32 BY_DRIVER = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32 EXCLUSIVE = EFI_OPEN_PROTOCOL_EXCLUSIVE;
// The one combination of attributes the table accepts; BY_DRIVER | GET is expected to fail as an
// invalid parameter.
constexpr UINT32 BY_DRIVER_EXCLUSIVE = BY_DRIVER | EXCLUSIVE;
constexpr UINT32 GET = EFI_OPEN_PROTOCOL_GET_PROTOCOL;
constexpr UINT32 BY_HANDLE = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL;
constexpr UINT32 TEST = EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
constexpr UINT32 CHILD = EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;

// Agents: A and B let go when disconnected, R refuses; NONE is a null agent handle.
enum AGENT { A, B, R, NONE };
// Which controller handle an open names.
enum CONTROLLER { SELF, CHILD_HANDLE, NO_CONTROLLER };

// Serves as an earlier open, as the request and as an expected record. {A, BY_DRIVER} leaves
// Controller at SELF, so agent A manages the very handle that carries the protocol.
struct OPEN {
  AGENT Agent;
  UINT32 Attributes;
  CONTROLLER Controller = SELF;
};

// Before is replayed in order and each of its opens must succeed, so a row can only start from a
// state that OpenProtocol itself can build.
struct CASE {
  const char *Name;
  std::vector<OPEN> Before;
  OPEN Request;
  EFI_STATUS Status;
  // False demands a null pointer, not merely an unchanged one; requests with TEST are exempt.
  bool InterfaceBack;
  // Compared as whole strings and in order. A driver that refuses is listed too, since it was
  // asked: "R.Stop(0)" goes with EFI_ACCESS_DENIED.
  std::vector<std::string> Stops;  // drivers asked to let go
  // Records in the order the firmware reports them, a new one last. They belong to TEST_PROTOCOL_A
  // even when the request asks for another protocol.
  std::vector<OPEN> After;
  bool OtherProtocol = false;  // ask for a protocol the handle does not carry
};

// EFI_ALREADY_STARTED still hands back the interface, unlike the other errors here. In "EXCLUSIVE
// takes it from a BY_DRIVER holder" the list starts as A's BY_DRIVER and B's GET; A is stopped and
// its record goes, B's GET stays because casual opens do not stand in the way, and the new
// EXCLUSIVE record is added behind it. A plain EXCLUSIVE record has no driver to stop, so a later
// exclusive request fails without a Stop call.
const CASE CASES[] = {
    {"first BY_DRIVER", {}, {A, BY_DRIVER}, EFI_SUCCESS, true, {}, {{A, BY_DRIVER}}},
    {"BY_DRIVER again by its holder",
     {{A, BY_DRIVER}},
     {A, BY_DRIVER},
     EFI_ALREADY_STARTED,
     true,
     {},
     {{A, BY_DRIVER}}},
    {"BY_DRIVER held by another",
     {{A, BY_DRIVER}},
     {B, BY_DRIVER},
     EFI_ACCESS_DENIED,
     false,
     {},
     {{A, BY_DRIVER}}},
    {"BY_DRIVER over own BY_DRIVER|EXCLUSIVE",
     {{A, BY_DRIVER_EXCLUSIVE}},
     {A, BY_DRIVER},
     EFI_ALREADY_STARTED,
     true,
     {},
     {{A, BY_DRIVER_EXCLUSIVE}}},
    {"BY_DRIVER over another's BY_DRIVER|EXCLUSIVE",
     {{A, BY_DRIVER_EXCLUSIVE}},
     {B, BY_DRIVER},
     EFI_ACCESS_DENIED,
     false,
     {},
     {{A, BY_DRIVER_EXCLUSIVE}}},
    {"BY_DRIVER over EXCLUSIVE",
     {{A, EXCLUSIVE}},
     {B, BY_DRIVER},
     EFI_ACCESS_DENIED,
     false,
     {},
     {{A, EXCLUSIVE}}},
    {"BY_DRIVER beside casual opens",
     {{A, GET}, {A, BY_HANDLE}},
     {B, BY_DRIVER},
     EFI_SUCCESS,
     true,
     {},
     {{A, GET}, {A, BY_HANDLE}, {B, BY_DRIVER}}},
    {"BY_DRIVER beside a child's open",
     {{A, CHILD, CHILD_HANDLE}},
     {B, BY_DRIVER},
     EFI_SUCCESS,
     true,
     {},
     {{A, CHILD, CHILD_HANDLE}, {B, BY_DRIVER}}},
    {"BY_DRIVER|EXCLUSIVE again by its holder",
     {{A, BY_DRIVER_EXCLUSIVE}},
     {A, BY_DRIVER_EXCLUSIVE},
     EFI_ALREADY_STARTED,
     true,
     {},
     {{A, BY_DRIVER_EXCLUSIVE}}},
    {"BY_DRIVER|EXCLUSIVE held by another",
     {{A, BY_DRIVER_EXCLUSIVE}},
     {B, BY_DRIVER_EXCLUSIVE},
     EFI_ACCESS_DENIED,
     false,
     {},
     {{A, BY_DRIVER_EXCLUSIVE}}},
    {"BY_DRIVER|EXCLUSIVE takes it from a BY_DRIVER holder",
     {{A, BY_DRIVER}},
     {B, BY_DRIVER_EXCLUSIVE},
     EFI_SUCCESS,
     true,
     {"A.Stop(0)"},
     {{B, BY_DRIVER_EXCLUSIVE}}},
    {"BY_DRIVER|EXCLUSIVE against a holder that refuses",
     {{R, BY_DRIVER}},
     {B, BY_DRIVER_EXCLUSIVE},
     EFI_ACCESS_DENIED,
     false,
     {"R.Stop(0)"},
     {{R, BY_DRIVER}}},
    {"BY_DRIVER|EXCLUSIVE over EXCLUSIVE",
     {{A, EXCLUSIVE}},
     {B, BY_DRIVER_EXCLUSIVE},
     EFI_ACCESS_DENIED,
     false,
     {},
     {{A, EXCLUSIVE}}},
    {"EXCLUSIVE takes it from a BY_DRIVER holder",
     {{A, BY_DRIVER}, {B, GET}},
     {B, EXCLUSIVE, NO_CONTROLLER},
     EFI_SUCCESS,
     true,
     {"A.Stop(0)"},
     {{B, GET}, {B, EXCLUSIVE, NO_CONTROLLER}}},
    {"EXCLUSIVE against a holder that refuses",
     {{R, BY_DRIVER}},
     {B, EXCLUSIVE, NO_CONTROLLER},
     EFI_ACCESS_DENIED,
     false,
     {"R.Stop(0)"},
     {{R, BY_DRIVER}}},
    {"EXCLUSIVE over EXCLUSIVE",
     {{A, EXCLUSIVE}},
     {B, EXCLUSIVE},
     EFI_ACCESS_DENIED,
     false,
     {},
     {{A, EXCLUSIVE}}},
    {"EXCLUSIVE again by its holder",
     {{A, EXCLUSIVE}},
     {A, EXCLUSIVE},
     EFI_ACCESS_DENIED,
     false,
     {},
     {{A, EXCLUSIVE}}},
    {"EXCLUSIVE over BY_DRIVER|EXCLUSIVE",
     {{A, BY_DRIVER_EXCLUSIVE}},
     {B, EXCLUSIVE},
     EFI_ACCESS_DENIED,
     false,
     {},
     {{A, BY_DRIVER_EXCLUSIVE}}},
    {"GET_PROTOCOL beside EXCLUSIVE",
     {{A, EXCLUSIVE}},
     {B, GET},
     EFI_SUCCESS,
     true,
     {},
     {{A, EXCLUSIVE}, {B, GET}}},
    {"GET_PROTOCOL twice counts one record",
     {{B, GET}},
     {B, GET},
     EFI_SUCCESS,
     true,
     {},
     {{B, GET}}},
    {"BY_HANDLE_PROTOCOL beside BY_DRIVER|EXCLUSIVE",
     {{A, BY_DRIVER_EXCLUSIVE}},
     {B, BY_HANDLE, NO_CONTROLLER},
     EFI_SUCCESS,
     true,
     {},
     {{A, BY_DRIVER_EXCLUSIVE}, {B, BY_HANDLE, NO_CONTROLLER}}},
    {"TEST_PROTOCOL leaves no record",
     {{A, EXCLUSIVE}},
     {NONE, TEST, NO_CONTROLLER},
     EFI_SUCCESS,
     false,
     {},
     {{A, EXCLUSIVE}}},
    {"BY_CHILD_CONTROLLER beside another's EXCLUSIVE",
     {{A, BY_DRIVER_EXCLUSIVE}},
     {B, CHILD, CHILD_HANDLE},
     EFI_ACCESS_DENIED,
     false,
     {},
     {{A, BY_DRIVER_EXCLUSIVE}}},
    {"BY_CHILD_CONTROLLER beside its own EXCLUSIVE",
     {{A, BY_DRIVER_EXCLUSIVE}},
     {A, CHILD, CHILD_HANDLE},
     EFI_SUCCESS,
     true,
     {},
     {{A, BY_DRIVER_EXCLUSIVE}, {A, CHILD, CHILD_HANDLE}}},
    {"BY_CHILD_CONTROLLER for the handle itself",
     {},
     {A, CHILD, SELF},
     EFI_INVALID_PARAMETER,
     false,
     {},
     {}},
    {"BY_CHILD_CONTROLLER without a controller",
     {},
     {A, CHILD, NO_CONTROLLER},
     EFI_INVALID_PARAMETER,
     false,
     {},
     {}},
    {"BY_DRIVER without a controller",
     {},
     {A, BY_DRIVER, NO_CONTROLLER},
     EFI_INVALID_PARAMETER,
     false,
     {},
     {}},
    {"BY_DRIVER without an agent", {}, {NONE, BY_DRIVER}, EFI_INVALID_PARAMETER, false, {}, {}},
    {"EXCLUSIVE without an agent", {}, {NONE, EXCLUSIVE}, EFI_INVALID_PARAMETER, false, {}, {}},
    {"no attributes", {}, {A, 0}, EFI_INVALID_PARAMETER, false, {}, {}},
    {"two attributes", {}, {A, BY_DRIVER | GET}, EFI_INVALID_PARAMETER, false, {}, {}},
    {"a protocol the handle lacks", {}, {A, GET}, EFI_UNSUPPORTED, false, {}, {}, true},
    {"a protocol the handle lacks, exclusively",
     {{A, BY_DRIVER}},
     {B, EXCLUSIVE},
     EFI_UNSUPPORTED,
     false,
     {},
     {{A, BY_DRIVER}},
     true},
};

// Only the addresses of these two matter. They differ, so a pointer that comes back shows which
// one it is.
int gInterface;
int gOther;

TEST(OpenProtocolRules, Table) {
  for (const CASE &Case : CASES) {
    SCOPED_TRACE(Case.Name);
    // Made anew for each row, so no handle or open record carries over from the row before.
    platform::Firmware Fw;
    EFI_BOOT_SERVICES *Bs = Fw.BootServices();
    std::vector<std::string> Log;
    EFI_HANDLE Handle = nullptr, Child = nullptr;
    ASSERT_EQ(Fw.InstallProtocol(&Handle, TEST_PROTOCOL_A, &gInterface), EFI_SUCCESS);
    // The child carries a different protocol, which makes it a real controller handle distinct
    // from Handle.
    ASSERT_EQ(Fw.InstallProtocol(&Child, TEST_PROTOCOL_B, &gOther), EFI_SUCCESS);
    // The three drivers share one log, which keeps the order of Stop calls across them.
    TestDriver DriverA(Fw, "A", 1, &Log), DriverB(Fw, "B", 1, &Log), DriverR(Fw, "R", 1, &Log);
    // Gives a driver a Stop that closes its own open, with the driver as agent and Handle as
    // controller. That matches a {A, BY_DRIVER} record, so the record disappears and the exclusive
    // request can go ahead. The driver is captured by reference and must outlive the callback.
    auto LetGo = [&](TestDriver &D) {
      D.Stop = [&Fw, &D, Handle](EFI_HANDLE C, UINTN, EFI_HANDLE *) {
        return Fw.BootServices()->CloseProtocol(C, &TEST_PROTOCOL_A, D.Handle(), Handle);
      };
    };
    LetGo(DriverA);
    LetGo(DriverB);
    // Fails without closing anything, so R's record stays and the exclusive request has to be
    // denied.
    DriverR.Stop = [](EFI_HANDLE, UINTN, EFI_HANDLE *) { return EFI_DEVICE_ERROR; };
    // NONE falls through to the default and becomes a null agent handle.
    auto AgentOf = [&](AGENT Agent) -> EFI_HANDLE {
      switch (Agent) {
        case A:
          return DriverA.Handle();
        case B:
          return DriverB.Handle();
        case R:
          return DriverR.Handle();
        default:
          return nullptr;
      }
    };
    auto ControllerOf = [&](CONTROLLER Controller) -> EFI_HANDLE {
      return Controller == SELF ? Handle : Controller == CHILD_HANDLE ? Child : nullptr;
    };
    // The starting state is built with the call under test. A failure here leaves the whole test,
    // so the rows after it do not run.
    for (const OPEN &Open : Case.Before) {
      void *Interface;
      ASSERT_EQ(Bs->OpenProtocol(Handle, &TEST_PROTOCOL_A, &Interface, AgentOf(Open.Agent),
                                 ControllerOf(Open.Controller), Open.Attributes),
                EFI_SUCCESS);
    }

    void *Interface = &gOther;  // must be overwritten one way or the other
    // TEST_PROTOCOL_C is installed on neither handle, which is what the EFI_UNSUPPORTED rows need.
    const EFI_GUID *Asked = Case.OtherProtocol ? &TEST_PROTOCOL_C : &TEST_PROTOCOL_A;
    // A wrong status does not end the row, so the pointer and the open list are still compared and
    // help to explain it.
    EXPECT_STATUS(Case.Status,
                  Bs->OpenProtocol(Handle, Asked, &Interface, AgentOf(Case.Request.Agent),
                                   ControllerOf(Case.Request.Controller), Case.Request.Attributes));
    // The interface argument is optional for a TEST_PROTOCOL open, so what it holds afterwards is
    // not compared.
    if (Case.Request.Attributes != TEST) {
      EXPECT_EQ(Interface, Case.InterfaceBack ? &gInterface : nullptr);
    }
    std::vector<std::string> Stops;
    for (const auto &Entry : Log) {
      if (Entry.find(".Stop") != std::string::npos) {
        Stops.push_back(Entry);
      }
    }
    EXPECT_EQ(Stops, Case.Stops);
    // Asks about TEST_PROTOCOL_A in every row. For a request that named TEST_PROTOCOL_C this shows
    // that the failure left the existing records alone.
    auto After = Fw.OpenInfo(Handle, TEST_PROTOCOL_A);
    // Must stop on a mismatch, since the loop below indexes both lists with the same I.
    ASSERT_EQ(After.size(), Case.After.size());
    for (size_t I = 0; I < After.size(); ++I) {
      EXPECT_EQ(After[I].AgentHandle, AgentOf(Case.After[I].Agent)) << "record " << I;
      EXPECT_EQ(After[I].ControllerHandle, ControllerOf(Case.After[I].Controller))
          << "record " << I;
      EXPECT_EQ(After[I].Attributes, Case.After[I].Attributes) << "record " << I;
    }
    // Chosen by the row's name, so renaming that row in CASES silently drops this check. The count
    // is 2 because Before and Request each open once and share a record.
    if (std::string(Case.Name) == "GET_PROTOCOL twice counts one record") {
      EXPECT_EQ(After[0].OpenCount, 2u);
    }
    // One close takes every record of an agent and controller pair.
    std::set<std::pair<EFI_HANDLE, EFI_HANDLE>> Pairs;
    // With {A, GET}, {A, BY_HANDLE} and {B, BY_DRIVER} this makes two closes: the second record
    // repeats A's pair, insert reports it as already present, and no close is tried for a record
    // that is gone.
    for (const auto &Open : After) {
      if (Pairs.insert({Open.AgentHandle, Open.ControllerHandle}).second) {
        (void)Bs->CloseProtocol(Handle, &TEST_PROTOCOL_A, Open.AgentHandle, Open.ControllerHandle);
      }
    }
    // Comes after the closes, so a fault noted during them fails the row as well.
    EXPECT_TRUE(Fw.Faults().empty());
  }
}

TEST(OpenProtocolRules, InterfacePointerRules) {
  platform::Firmware Fw;
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Fw.InstallProtocol(&Handle, TEST_PROTOCOL_A, &gInterface), EFI_SUCCESS);
  // The agent is a real image handle, which leaves the null interface pointer as the reason for
  // the refusal.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->OpenProtocol(Handle, &TEST_PROTOCOL_A, nullptr,
                                                        Fw.FirmwareImage(), nullptr, GET));
  // A TEST_PROTOCOL open needs no interface, agent or controller.
  EXPECT_STATUS(EFI_SUCCESS,
                Bs->OpenProtocol(Handle, &TEST_PROTOCOL_A, nullptr, nullptr, nullptr, TEST));
  // The handle lacks this protocol, and that is what gets reported; the null pointers are still no
  // error.
  EXPECT_STATUS(EFI_UNSUPPORTED,
                Bs->OpenProtocol(Handle, &TEST_PROTOCOL_B, nullptr, nullptr, nullptr, TEST));
  // The protocol GUID is required even for TEST_PROTOCOL.
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                Bs->OpenProtocol(Handle, nullptr, nullptr, nullptr, nullptr, TEST));
}

}  // namespace
