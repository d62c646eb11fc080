// Fuzz target for the login's response path: a whole LoginSession against the
// scripted target, which answers correctly for a chosen number of exchanges
// (so that every stage and CHAP step is reached, answers continued or not) and
// then hands the initiator arbitrary bytes: either a raw stream of PDUs, or
// the target's own next response with fuzzed flags, status and key text.
// Whatever arrives, the login ends, nothing is read or written outside its
// buffers, and a failed login leaves no connection, channel, event or
// allocation behind.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "drivers/brannock/connection.h"
#include "drivers/brannock/session.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/unit/brannock/fake_rng.h"
#include "tests/unit/brannock/scripted_target.h"
#include "tests/unit/brannock/scripted_transport.h"
#include "tests/unit/support/fake_pool.h"

namespace {

// The boot services a login uses beyond the pool: timer events (never
// signalled: the scripted channel does not wait), and no handles at all.
std::set<EFI_EVENT> gEvents;
int gEventMark;

EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                              EFI_EVENT *Event) {
  *Event = new int(gEventMark);
  gEvents.insert(*Event);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
  if (gEvents.erase(Event) == 0) {
    FuzzFail("CloseEvent of an unknown event", __FILE__, __LINE__);
  }
  delete static_cast<int *>(Event);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 Time) {
  CHECK(gEvents.count(Event) == 1);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
  return EFI_NOT_READY;
}
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  *Interface = nullptr;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                               EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
  if (Interface != nullptr) {
    *Interface = nullptr;
  }
  return EFI_UNSUPPORTED;
}

void Configure(ISCSI_SESSION_CONTEXT &Session, const ScriptedTarget &Target, UINT8 ChapType) {
  SessionInit(&Session, FALSE);
  ISCSI_SESSION_SETTINGS &Settings = Session.SessionSettings;
  Settings.IscsiEnabled = 1;
  Settings.InitiatorAddress = {{127, 0, 0, 2}};
  Settings.InitiatorSubnetMask = {{255, 0, 0, 0}};
  Settings.TargetIpAddress = {{127, 0, 0, 1}};
  Settings.TargetPort = 3260;
  std::snprintf(Settings.TargetName, sizeof(Settings.TargetName), "%s", Target.TargetName.c_str());
  Settings.Isid[5] = 1;
  std::snprintf(Session.InitiatorName, sizeof(Session.InitiatorName), "%s",
                "iqn.2024-01.org.example:initiator");
  ISCSI_CHAP_SETTINGS &Chap = Session.AuthData.Config;
  Chap.ChapType = ChapType;
  std::snprintf(Chap.ChapName, sizeof(Chap.ChapName), "%s", Target.ChapName.c_str());
  std::snprintf(Chap.ChapSecret, sizeof(Chap.ChapSecret), "%s", Target.ChapSecret.c_str());
  std::snprintf(Chap.ReverseChapName, sizeof(Chap.ReverseChapName), "%s",
                Target.MutualName.c_str());
  std::snprintf(Chap.ReverseChapSecret, sizeof(Chap.ReverseChapSecret), "%s",
                Target.MutualSecret.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider Input(Data, Size);
  FakePool Fake;
  FakeRng Rng(Fake);
  Fake.Bs.CreateEvent = CreateEvent;
  Fake.Bs.CloseEvent = CloseEvent;
  Fake.Bs.SetTimer = SetTimer;
  Fake.Bs.CheckEvent = CheckEvent;
  Fake.Bs.HandleProtocol = HandleProtocol;
  Fake.Bs.OpenProtocol = OpenProtocol;

  // How the target is set up and where it stops following the script.
  UINT8 ChapType = Input.ConsumeIntegralInRange<UINT8>(0, 2);
  size_t Faithful = Input.ConsumeIntegralInRange<size_t>(0, 8);
  bool Split = Input.ConsumeBool();
  bool Reinstated = Input.ConsumeBool();
  bool RawStream = Input.ConsumeBool();
  UINT8 FlagBits = Input.ConsumeIntegral<UINT8>();
  UINT8 Status = Input.ConsumeIntegral<UINT8>();
  std::string Fuzzed = Input.ConsumeRemainingBytesAsString();

  ScriptedTransport Transport;
  ScriptedTarget Target;
  Target.Auth = ChapType == ISCSI_CHAP_NONE  ? ScriptedTarget::AUTH::None
                : ChapType == ISCSI_CHAP_UNI ? ScriptedTarget::AUTH::OneWay
                                             : ScriptedTarget::AUTH::Mutual;
  Target.SplitAt = Split ? 20 : 0;
  Target.Edit = [&](size_t Index, const LOGIN_REQUEST &, LOGIN_RESPONSE &Response) {
    if (Index == Faithful && !RawStream) {
      Response.Flags ^= FlagBits;
      // Mostly success, so that the keys are looked at.
      Response.StatusClass = Status < 192 ? 0 : (UINT8)(Status & 3);
      Response.Text = Fuzzed;
    }
  };
  Transport.OnSend = [&](const std::vector<uint8_t> &Packet) {
    if (RawStream && Target.ResponsesSent == Faithful) {
      Target.ResponsesSent++;
      Transport.Push(Fuzzed);
      return;
    }
    if (Target.ResponsesSent <= Faithful) {
      Transport.Push(Target.Answer(Packet));
    }
  };

  auto *Session = new ISCSI_SESSION_CONTEXT{};
  Configure(*Session, Target, ChapType);
  if (Reinstated) {
    Session->State = ISCSI_SESSION_TORN_DOWN;
  }
  UINT8 StateBefore = Session->State;
  EFI_HANDLE Image = &gEventMark, Controller = &gEventMark, Child = &gEventMark;
  EFI_STATUS Result = LoginSession(Image, Controller, Child, Session);

  if (Result == EFI_SUCCESS) {
    CHECK(Session->State == ISCSI_SESSION_LOGGED_IN);
    CHECK(Session->ConnectionCount == 1);
    CHECK(Transport.LiveChannels() == 1);
    AbortSession(Session);
  } else {
    CHECK(Session->State == StateBefore);
  }
  CHECK(Session->ConnectionCount == 0);
  CHECK(ListIsEmpty(&Session->Connections));
  CHECK(Transport.LiveChannels() == 0);
  CHECK(Transport.Sent.size() <= 64);
  CHECK(gEvents.empty());
  CHECK(Fake.Live.empty());
  CHECK(Fake.BadFrees == 0);
  delete Session;
  return 0;
}
