// Events and task priority levels: when notifications run and in which order, what
// CheckEvent and WaitForEvent answer, event groups, and timers on the virtual clock.
#include <chrono>
#include <deque>
#include <functional>
#include <set>
#include <thread>

#include "tests/unit/platform/platform_test.h"

namespace {

// Checks when event notifications run, at which level and at what time, mostly on a clock that
// moves only when told to. Each notification passes through Notify, which appends a note to Notes
// and then runs OnNotify, so a test can act from inside a notification. The usual pattern is to
// raise the TPL, signal events so that they queue, restore the level and compare Names() with the
// expected order. Timer tests move time with Advance, Stall, WaitForEvent or plain polling; the
// last test uses the real clock instead.
constexpr UINT64 MS = 1'000'000;         // ns
// SetTimer counts in these units while the clock counts in ns, so a delay and its Advance use
// different constants: 1000 * TICKS_PER_MS and 1000 * MS are both one second.
constexpr UINT64 TICKS_PER_MS = 10'000;  // 100 ns units

class EventsTest : public PlatformTest {
 protected:
  struct NOTE {
    std::string Name;
    EFI_TPL Tpl;
    UINT64 Now;
  };
  // Each notifying event logs its name, the TPL it ran at and the clock.
  EFI_EVENT Make(UINT32 Type, EFI_TPL Tpl, std::string Name) {
    // The context is stored before the event is created because the event keeps its address. Make
    // passes Notify for every type, so events without a notify function are created directly in
    // the tests.
    Contexts.push_back({this, std::move(Name)});
    EFI_EVENT Event = nullptr;
    EXPECT_STATUS(EFI_SUCCESS, Bs->CreateEvent(Type, Tpl, Notify, &Contexts.back(), &Event));
    return Event;
  }
  // Static, as the firmware calls it through a plain function pointer; the context leads back to
  // the fixture.
  static VOID EFIAPI Notify(EFI_EVENT Event, VOID *Context) {
    auto *C = static_cast<CONTEXT *>(Context);
    // Recorded before OnNotify runs, so a notification nested inside this one appears after it in
    // Notes.
    C->Test->Notes.push_back({C->Name, C->Test->Fw.CurrentTpl(), C->Test->Fw.Clock().Now()});
    // Calling an empty std::function would throw, and many tests leave it unset.
    if (C->Test->OnNotify) {
      C->Test->OnNotify(C->Name, Event);
    }
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> Out;
    for (const auto &N : Notes) {
      Out.push_back(N.Name);
    }
    return Out;
  }
  struct CONTEXT {
    EventsTest *Test;
    std::string Name;
  };
  // A deque, because push_back leaves existing elements where they are. A vector could reallocate
  // and leave earlier events with dangling context pointers.
  std::deque<CONTEXT> Contexts;
  std::vector<NOTE> Notes;
  // Often holds a lambda that captures test locals by reference, so no notification may run after
  // those locals are gone.
  std::function<void(const std::string &, EFI_EVENT)> OnNotify;
};

using List = std::vector<std::string>;

std::string Pointer(const void *Value) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%p", Value);
  return Text;
}

TEST_F(EventsTest, RestoreRunsPendingNotifiesHighestLevelFirstInSignalOrder) {
  EFI_EVENT Cb1 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb1");
  EFI_EVENT N1 = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "n1");
  EFI_EVENT Cb2 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb2");
  EFI_EVENT N2 = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "n2");
  EFI_TPL Old = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(Old, TPL_APPLICATION);
  // Cb1 is signalled twice but runs once, since it is still pending at the second signal. It is
  // also the first signal of all, yet runs third, behind both events of the higher level.
  for (EFI_EVENT E : {Cb1, N1, Cb2, N2, Cb1}) {
    EXPECT_STATUS(EFI_SUCCESS, Bs->SignalEvent(E));
  }
  EXPECT_TRUE(Notes.empty());
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Names(), (List{"n1", "n2", "cb1", "cb2"}));
  EXPECT_EQ(Notes[0].Tpl, TPL_NOTIFY);
  EXPECT_EQ(Notes[2].Tpl, TPL_CALLBACK);
  EXPECT_EQ(Fw.CurrentTpl(), TPL_APPLICATION);
}

TEST_F(EventsTest, NestedRestoreRunsOnlyWhatIsAboveTheLevelRestored) {
  EFI_EVENT Cb = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb");
  EFI_EVENT N = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "n");
  EFI_TPL Outer = Bs->RaiseTPL(TPL_CALLBACK);
  EFI_TPL Inner = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(Inner, TPL_CALLBACK);
  Bs->SignalEvent(Cb);
  Bs->SignalEvent(N);
  // Restoring to TPL_CALLBACK releases only levels above it: n runs, while cb stays queued
  // although it was signalled first.
  Bs->RestoreTPL(Inner);
  EXPECT_EQ(Names(), (List{"n"}));
  // Signalled at the level it notifies at: it waits until the level drops below.
  EFI_EVENT Cb2 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb2");
  Bs->SignalEvent(Cb2);
  EXPECT_EQ(Names(), (List{"n"}));
  // Dropping to the application level releases both callbacks, in the order they were signalled.
  Bs->RestoreTPL(Outer);
  EXPECT_EQ(Names(), (List{"n", "cb", "cb2"}));
}

TEST_F(EventsTest, SignalBelowTheNotifyLevelRunsAtOnceAndNestsHigherOnes) {
  EFI_EVENT N = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "n");
  EFI_EVENT Cb = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb");
  OnNotify = [&](const std::string &Name, EFI_EVENT) {
    if (Name == "cb") {
      Bs->SignalEvent(N);  // higher: runs inside
      // Written by hand once SignalEvent has returned. That n stands between cb and cb-end shows
      // it ran inside the callback, and the level noted here shows it was back at TPL_CALLBACK
      // afterwards.
      Notes.push_back({"cb-end", Fw.CurrentTpl(), 0});
    }
  };
  Bs->SignalEvent(Cb);
  EXPECT_EQ(Names(), (List{"cb", "n", "cb-end"}));
  EXPECT_EQ(Notes[2].Tpl, TPL_CALLBACK);
}

TEST_F(EventsTest, CheckEventRules) {
  EFI_EVENT Plain = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Bs->CreateEvent(0, 0, nullptr, nullptr, &Plain));
  EXPECT_STATUS(EFI_NOT_READY, Bs->CheckEvent(Plain));
  Bs->SignalEvent(Plain);
  EXPECT_STATUS(EFI_SUCCESS, Bs->CheckEvent(Plain));
  EXPECT_STATUS(EFI_NOT_READY, Bs->CheckEvent(Plain)) << "a check clears the signal";

  // A wait event learns through its notify function whether it is ready.
  bool Ready = false;
  EFI_EVENT Wait = Make(EVT_NOTIFY_WAIT, TPL_NOTIFY, "wait");
  OnNotify = [&](const std::string &, EFI_EVENT E) {
    if (Ready) {
      Bs->SignalEvent(E);
    }
  };
  EXPECT_STATUS(EFI_NOT_READY, Bs->CheckEvent(Wait));
  Ready = true;
  EXPECT_STATUS(EFI_SUCCESS, Bs->CheckEvent(Wait));
  EXPECT_EQ(Names(), (List{"wait", "wait"}));
  // Signalling a wait event does not call its notify function.
  Notes.clear();
  Bs->SignalEvent(Wait);
  EXPECT_TRUE(Notes.empty());
  EXPECT_STATUS(EFI_SUCCESS, Bs->CheckEvent(Wait));
}

TEST_F(EventsTest, CreateEventRefusesWhatCannotWork) {
  EFI_EVENT Event;
  // Each row breaks one rule: a notify type without a function, both notify types at once, a level
  // at or outside the limits for notifications, an unknown type, and the exit type combined with a
  // group.
  struct {
    UINT32 Type;
    EFI_TPL Tpl;
    bool WithNotify;
    const EFI_GUID *Group;
  } Bad[] = {
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, nullptr},
      {EVT_NOTIFY_WAIT, TPL_CALLBACK, false, nullptr},
      {EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, nullptr},
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, nullptr},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, nullptr},
      {0x12345678, TPL_CALLBACK, true, nullptr},
      {EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, true, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES},
  };
  for (const auto &Case : Bad) {
    SCOPED_TRACE(Case.Type);
    EXPECT_STATUS(EFI_INVALID_PARAMETER,
                  Bs->CreateEventEx(Case.Type, Case.Tpl, Case.WithNotify ? Notify : nullptr,
                                    nullptr, Case.Group, &Event));
  }
  // A timer needs no notify function, so the missing place for the result is the only thing wrong
  // here.
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                Bs->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, nullptr));
}

TEST_F(EventsTest, SignallingOneMemberSignalsTheGroup) {
  // Any GUID can name a group; this one is borrowed from the test protocols.
  constexpr EFI_GUID Group = TEST_PROTOCOL_C;
  // Made by hand because Make has no group parameter. Both contexts exist before either event is
  // created.
  Contexts.push_back({this, "g1"});
  Contexts.push_back({this, "g2"});
  EFI_EVENT G1, G2;
  ASSERT_STATUS(EFI_SUCCESS, Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify,
                                               &Contexts[0], &Group, &G1));
  ASSERT_STATUS(EFI_SUCCESS, Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Notify, &Contexts[1],
                                               &Group, &G2));
  Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "outsider");
  // Only G1 is signalled, but G2 runs first because its level is higher. The outsider shares that
  // level, not the group, and stays silent.
  Bs->SignalEvent(G1);
  EXPECT_EQ(Names(), (List{"g2", "g1"}));
}

TEST_F(EventsTest, CloseEventInsideItsOwnNotifyAndDropsAPendingOne) {
  EFI_EVENT Self = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "self");
  OnNotify = [&](const std::string &, EFI_EVENT E) { EXPECT_EQ(Bs->CloseEvent(E), EFI_SUCCESS); };
  Bs->SignalEvent(Self);
  EXPECT_FALSE(Fw.IsEvent(Self));
  OnNotify = nullptr;
  EFI_EVENT Pending = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "pending");
  EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  Bs->SignalEvent(Pending);
  Bs->CloseEvent(Pending);
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Names(), (List{"self"}));
}

// What firmware does not promise to survive: the call is refused as UEFI says and the
// misuse recorded.
TEST_F(EventsTest, MisusedEventsAreRefusedAndRecorded) {
  EFI_EVENT Plain = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Bs->CreateEvent(0, 0, nullptr, nullptr, &Plain));
  EFI_EVENT Signal = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "signal");
  EFI_EVENT Closed = Make(EVT_TIMER, 0, "closed");
  ASSERT_STATUS(EFI_SUCCESS, Bs->CloseEvent(Closed));
  UINTN Index = 99;
  struct CASE {
    const char *Name;
    std::function<EFI_STATUS()> Call;
    std::string Fault;
  } const Cases[] = {
      {"check a notify-signal event", [&] { return Bs->CheckEvent(Signal); },
       "CheckEvent of an EVT_NOTIFY_SIGNAL event"},
      {"wait for a notify-signal event",
       [&] {
         EFI_EVENT List[] = {Plain, Signal};
         EFI_STATUS Status = Bs->WaitForEvent(2, List, &Index);
         EXPECT_EQ(Index, 1u);
         return Status;
       },
       "WaitForEvent of an EVT_NOTIFY_SIGNAL event"},
      {"set a timer on a plain event", [&] { return Bs->SetTimer(Plain, TimerRelative, 1); },
       "SetTimer of an event created without EVT_TIMER"},
      {"signal a closed event", [&] { return Bs->SignalEvent(Closed); },
       "SignalEvent of " + Pointer(Closed) + ", which is not an open event"},
      {"check a closed event", [&] { return Bs->CheckEvent(Closed); },
       "CheckEvent of " + Pointer(Closed) + ", which is not an open event"},
      {"set a closed timer", [&] { return Bs->SetTimer(Closed, TimerCancel, 0); },
       "SetTimer of " + Pointer(Closed) + ", which is not an open event"},
      {"close a closed event", [&] { return Bs->CloseEvent(Closed); },
       "CloseEvent of " + Pointer(Closed) + ", which is not an open event"},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Case.Call());
    EXPECT_EQ(Fw.Faults(), std::vector<std::string>{Case.Fault});
    Fw.ClearFaults();
  }
  EXPECT_TRUE(Notes.empty()) << "nothing was signalled";
  Bs->CloseEvent(Plain);
}

// A stale value that names a newer object is misuse the recycling firmware cannot catch
// by the value alone: the newer object answers. The recycled value is what shows it.
TEST(EventValuesTest, ARecyclingFirmwareHandsTheLastFreedValueOutAgain) {
  for (bool Recycle : {false, true}) {
    SCOPED_TRACE(Recycle ? "recycling" : "fresh values");
    platform::FirmwareOptions Options;
    Options.RecycleValues = Recycle;
    platform::Firmware Fw(Options);
    EFI_BOOT_SERVICES *Bs = Fw.BootServices();
    EFI_EVENT First = nullptr, Second = nullptr;
    ASSERT_STATUS(EFI_SUCCESS, Bs->CreateEvent(0, 0, nullptr, nullptr, &First));
    ASSERT_STATUS(EFI_SUCCESS, Bs->CloseEvent(First));
    ASSERT_STATUS(EFI_SUCCESS, Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Second));
    EXPECT_EQ(First == Second, Recycle);
    // A stale SetTimer through the first value now arms the second event.
    EXPECT_STATUS(Recycle ? EFI_SUCCESS : EFI_INVALID_PARAMETER,
                  Bs->SetTimer(First, TimerRelative, 0));
    int Interface = 0;
    EFI_HANDLE A = nullptr, B = nullptr;
    ASSERT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&A, TEST_PROTOCOL_A, &Interface));
    ASSERT_STATUS(EFI_SUCCESS, Fw.UninstallProtocol(A, TEST_PROTOCOL_A, &Interface));
    ASSERT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&B, TEST_PROTOCOL_B, &Interface));
    EXPECT_EQ(A == B, Recycle);
    ASSERT_STATUS(EFI_SUCCESS, Fw.UninstallProtocol(B, TEST_PROTOCOL_B, &Interface));
    Bs->CloseEvent(Second);
    Fw.ClearFaults();
  }
}

// UEFI fixes no order among a group's notifications of one TPL: each order the firmware
// may choose runs all of them, once.
TEST(EventGroupOrderTest, TheOptionsChooseTheOrderOfAGroupsNotifications) {
  using ORDER = platform::FirmwareOptions::GROUP_ORDER;
  struct CASE {
    ORDER Order;
    UINT32 Seed;
    List Expected;
  } const Cases[] = {
      {ORDER::Creation, 1, {"a", "b", "c", "d"}},
      {ORDER::Reverse, 1, {"d", "c", "b", "a"}},
  };
  static std::vector<std::string> Heard;
  auto Run = [](ORDER Order, UINT32 Seed, int Count = 4) {
    platform::FirmwareOptions Options;
    Options.GroupOrder = Order;
    Options.GroupShuffleSeed = Seed;
    platform::Firmware Fw(Options);
    static const char *const Names[] = {"a", "b", "c", "d"};
    EFI_EVENT Events[4] = {};
    for (int I = 0; I < Count; ++I) {
      EXPECT_STATUS(EFI_SUCCESS, Fw.BootServices()->CreateEventEx(
                                     EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                     [](EFI_EVENT, VOID *Name) {
                                       Heard.push_back(static_cast<const char *>(Name));
                                     },
                                     Names[I], &TEST_PROTOCOL_C, &Events[I]));
    }
    Heard.clear();
    Fw.BootServices()->SignalEvent(Events[Count - 1]);
    for (int I = 0; I < Count; ++I) {
      Fw.BootServices()->CloseEvent(Events[I]);
    }
    return Heard;
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(Run(Case.Order, Case.Seed), Case.Expected);
  }
  List Shuffled = Run(ORDER::Shuffled, 1);
  EXPECT_EQ(Run(ORDER::Shuffled, 1), Shuffled) << "one seed, one order";
  std::set<List> Seen;
  for (UINT32 Seed = 1; Seed <= 8; ++Seed) {
    List Order = Run(ORDER::Shuffled, Seed);
    EXPECT_EQ(std::set<std::string>(Order.begin(), Order.end()),
              (std::set<std::string>{"a", "b", "c", "d"}));
    Seen.insert(Order);
  }
  EXPECT_GT(Seen.size(), 1u) << "the seeds give more than one order";
  // Also for a group of two and the small seeds a test picks.
  std::set<List> Pairs;
  for (UINT32 Seed = 1; Seed <= 8; ++Seed) {
    Pairs.insert(Run(ORDER::Shuffled, Seed, 2));
  }
  EXPECT_EQ(Pairs.size(), 2u) << "every seed runs a group of two in the same order";
}

TEST_F(EventsTest, TplMisuseIsRecorded) {
  EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  // The request is recorded and otherwise ignored: the level stays at TPL_NOTIFY. The same holds
  // for the restore to a higher level below, giving two faults in all.
  Bs->RaiseTPL(TPL_CALLBACK);  // lower than current
  EXPECT_EQ(Fw.CurrentTpl(), TPL_NOTIFY);
  Bs->RestoreTPL(Old);
  Bs->RestoreTPL(TPL_NOTIFY);  // higher than current
  EXPECT_EQ(Fw.CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(Fw.Faults().size(), 2u);
  Fw.ClearFaults();
}

// UEFI's TPL restrictions: each service up to its level, and a fault (the call still
// served) above it.
TEST_F(EventsTest, ServicesCalledAboveTheirTplAreRecorded) {
  EFI_EVENT Event = nullptr;
  void *Buffer = nullptr;
  UINTN Size = 0;
  int Interface = 0;
  EFI_HANDLE Handle = nullptr;
  struct CASE {
    const char *Service;
    EFI_TPL Allowed;  // the highest TPL it may run at
    std::function<void()> Call;
  } const Cases[] = {
      {"AllocatePool", TPL_NOTIFY,
       [&] {
         if (Bs->AllocatePool(EfiBootServicesData, 8, &Buffer) == EFI_SUCCESS) {
           Bs->FreePool(Buffer);
         }
       }},
      {"InstallProtocolInterface", TPL_NOTIFY,
       [&] {
         Handle = nullptr;
         if (Bs->InstallProtocolInterface(&Handle, &TEST_PROTOCOL_A, EFI_NATIVE_INTERFACE,
                                          &Interface) == EFI_SUCCESS) {
           Bs->UninstallProtocolInterface(Handle, &TEST_PROTOCOL_A, &Interface);
         }
       }},
      {"CreateEvent", TPL_NOTIFY,
       [&] {
         if (Bs->CreateEvent(0, 0, nullptr, nullptr, &Event) == EFI_SUCCESS) {
           Bs->CloseEvent(Event);
         }
       }},
      {"ConnectController", TPL_CALLBACK,
       [&] { Bs->ConnectController(Fw.FirmwareImage(), nullptr, nullptr, FALSE); }},
      {"DisconnectController", TPL_CALLBACK,
       [&] { Bs->DisconnectController(Fw.FirmwareImage(), nullptr, nullptr); }},
      {"GetVariable", TPL_CALLBACK,
       [&] { Rt->GetVariable(u"None", &TEST_PROTOCOL_A, nullptr, &Size, nullptr); }},
      {"SetVariable", TPL_CALLBACK,
       [&] { Rt->SetVariable(u"None", &TEST_PROTOCOL_A, 0, 0, nullptr); }},
      {"ExitBootServices", TPL_APPLICATION,
       [&] { Bs->ExitBootServices(Fw.FirmwareImage(), Fw.Memory().MapKey() + 1); }},
      {"SignalEvent", TPL_HIGH_LEVEL, [&] { Bs->SignalEvent(Event); }},
  };
  ASSERT_STATUS(EFI_SUCCESS, Bs->CreateEvent(0, 0, nullptr, nullptr, &Event));
  EFI_EVENT Plain = Event;
  for (const CASE &Case : Cases) {
    for (EFI_TPL Level : {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL}) {
      SCOPED_TRACE(std::string(Case.Service) + " at " + std::to_string(Level));
      Event = Plain;
      EFI_TPL Old = Bs->RaiseTPL(Level);
      Case.Call();
      Bs->RestoreTPL(Old);
      std::vector<std::string> Faults = Fw.Faults();
      Fw.ClearFaults();
      if (Level <= Case.Allowed) {
        EXPECT_TRUE(Faults.empty()) << Faults.front();
      } else {
        ASSERT_FALSE(Faults.empty());
        EXPECT_EQ(Faults.front().rfind(std::string(Case.Service) + " called at ", 0), 0u)
            << Faults.front();
      }
    }
  }
  Bs->CloseEvent(Plain);
}

// ---------------------------------------------------------------------------
// Timers on the virtual clock
// ---------------------------------------------------------------------------
TEST_F(EventsTest, RelativeTimerFiresWhenTheClockReachesIt) {
  EFI_EVENT Timer = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer));
  ASSERT_STATUS(EFI_SUCCESS, Bs->SetTimer(Timer, TimerRelative, 1000 * TICKS_PER_MS));
  Fw.Clock().Advance(999 * MS);
  EXPECT_STATUS(EFI_NOT_READY, Bs->CheckEvent(Timer));
  Fw.Clock().Advance(1 * MS);
  EXPECT_STATUS(EFI_SUCCESS, Bs->CheckEvent(Timer));
  Fw.Clock().Advance(5000 * MS);
  EXPECT_STATUS(EFI_NOT_READY, Bs->CheckEvent(Timer)) << "a relative timer fires once";
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->SetTimer(Timer, static_cast<EFI_TIMER_DELAY>(7), 1));
}

TEST_F(EventsTest, PeriodicTimerSignalsAtEachPeriodUntilCancelled) {
  EFI_EVENT Timer = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "tick");
  ASSERT_STATUS(EFI_SUCCESS, Bs->SetTimer(Timer, TimerPeriodic, 100 * TICKS_PER_MS));
  // 350 ms covers the periods ending at 100, 200 and 300 ms; the fourth would be due at 400.
  Fw.Clock().Advance(350 * MS);
  ASSERT_EQ(Notes.size(), 3u);
  for (size_t I = 0; I < 3; ++I) {
    // The clock shows each due time and not the final 350 ms, so Advance has to stop at every
    // timer on its way.
    EXPECT_EQ(Notes[I].Now, (I + 1) * 100 * MS) << "tick " << I;
    EXPECT_EQ(Notes[I].Tpl, TPL_CALLBACK);
  }
  ASSERT_STATUS(EFI_SUCCESS, Bs->SetTimer(Timer, TimerCancel, 0));
  Fw.Clock().Advance(1000 * MS);
  EXPECT_EQ(Notes.size(), 3u);
}

TEST_F(EventsTest, TimersFireInDueOrderAndWaitForARaisedLevel) {
  EFI_EVENT Late = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "late");
  EFI_EVENT Early = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "early");
  // The later timer is created and set first, so only sorting by due time gives early before late.
  ASSERT_STATUS(EFI_SUCCESS, Bs->SetTimer(Late, TimerRelative, 50 * TICKS_PER_MS));
  ASSERT_STATUS(EFI_SUCCESS, Bs->SetTimer(Early, TimerRelative, 30 * TICKS_PER_MS));
  Fw.Clock().Advance(100 * MS);
  EXPECT_EQ(Names(), (List{"early", "late"}));
  EXPECT_EQ(Notes[0].Now, 30 * MS);

  Notes.clear();
  // Relative to the present 100 ms, so it is due at 110. The Advance to 120 passes that point
  // while TPL_NOTIFY holds the callback back.
  ASSERT_STATUS(EFI_SUCCESS, Bs->SetTimer(Late, TimerRelative, 10 * TICKS_PER_MS));
  EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  Fw.Clock().Advance(20 * MS);
  EXPECT_TRUE(Notes.empty()) << "the notify waits while the level is raised";
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Names(), (List{"late"}));
}

TEST_F(EventsTest, ZeroDelayTimerFiresAtTheNextEntry) {
  EFI_EVENT Timer = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer));
  // A zero delay is due immediately: the next service call finds it fired although the clock never
  // left 0.
  ASSERT_STATUS(EFI_SUCCESS, Bs->SetTimer(Timer, TimerRelative, 0));
  EXPECT_STATUS(EFI_SUCCESS, Bs->CheckEvent(Timer));
  EXPECT_EQ(Fw.Clock().Now(), 0u);
}

TEST_F(EventsTest, WaitForEventMovesTheClockToTheTimer) {
  EFI_EVENT Timer = nullptr, Other = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer));
  ASSERT_STATUS(EFI_SUCCESS, Bs->CreateEvent(0, 0, nullptr, nullptr, &Other));
  ASSERT_STATUS(EFI_SUCCESS, Bs->SetTimer(Timer, TimerRelative, 5000 * TICKS_PER_MS));
  EFI_EVENT List[] = {Other, Timer};
  UINTN Index = 99;
  EXPECT_STATUS(EFI_SUCCESS, Bs->WaitForEvent(2, List, &Index));
  EXPECT_EQ(Index, 1u);
  EXPECT_EQ(Fw.Clock().Now(), 5000 * MS);

  EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->WaitForEvent(0, List, &Index));
  EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_STATUS(EFI_UNSUPPORTED, Bs->WaitForEvent(2, List, &Index));
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Fw.Faults(), std::vector<std::string>{"WaitForEvent called at TPL_CALLBACK by "
                                                  "platform/test: it may only be called at "
                                                  "TPL_APPLICATION"});
  Fw.ClearFaults();
}

TEST_F(EventsTest, StallMovesTheClockAndServesTimers) {
  EFI_EVENT Timer = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "t");
  ASSERT_STATUS(EFI_SUCCESS, Bs->SetTimer(Timer, TimerRelative, 2 * TICKS_PER_MS));
  // Stall counts microseconds: 3000 are 3 ms. The timer due at 2 ms fires on the way, with the
  // clock showing 2 ms and not the end of the stall.
  ASSERT_STATUS(EFI_SUCCESS, Bs->Stall(3000));
  EXPECT_EQ(Fw.Clock().Now(), 3 * MS);
  ASSERT_EQ(Notes.size(), 1u);
  EXPECT_EQ(Notes[0].Now, 2 * MS);
}

// A call that returns below a timer's level is where the timer interrupt delivers it.
TEST_F(EventsTest, APreemptedCallRunsEveryArmedTimerTheCallersLevelAllows) {
  EFI_EVENT Link = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "link");
  EFI_EVENT Done = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "done");
  ASSERT_STATUS(EFI_SUCCESS, Bs->SetTimer(Link, TimerPeriodic, 1000 * TICKS_PER_MS));
  ASSERT_STATUS(EFI_SUCCESS, Bs->SetTimer(Done, TimerRelative, 2500 * TICKS_PER_MS));
  Fw.Clock().PreemptAtCall(2, [this] { Notes.push_back({"also", Fw.CurrentTpl(), 0}); });
  EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_FALSE(Fw.Clock().Preempted());
  UINT32 Crc = 0;
  EXPECT_STATUS(EFI_SUCCESS, Bs->CalculateCrc32(&Crc, sizeof(Crc), &Crc));
  EXPECT_TRUE(Fw.Clock().Preempted());
  EXPECT_EQ(Fw.Clock().Now(), 2500 * MS) << "past the last armed timer";
  EXPECT_EQ(Names(), (List{"also", "done"})) << "a TPL_CALLBACK event waits at TPL_CALLBACK";
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Names(), (List{"also", "done", "link"})) << "ticks that fell due while it waited";

  // Once is once: later calls return as they are.
  Notes.clear();
  EXPECT_STATUS(EFI_SUCCESS, Bs->CalculateCrc32(&Crc, sizeof(Crc), &Crc));
  EXPECT_TRUE(Notes.empty());
  Fw.Clock().CancelPreemption();
  EXPECT_FALSE(Fw.Clock().Preempted());
}

TEST_F(EventsTest, ACallInsideACallbackNotifyIsPreemptedOnlyByHigherLevels) {
  EFI_EVENT Outer = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "outer");
  EFI_EVENT Tick = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "tick");
  EFI_EVENT Urgent = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "urgent");
  ASSERT_STATUS(EFI_SUCCESS, Bs->SetTimer(Tick, TimerRelative, 10 * TICKS_PER_MS));
  ASSERT_STATUS(EFI_SUCCESS, Bs->SetTimer(Urgent, TimerRelative, 20 * TICKS_PER_MS));
  OnNotify = [this](const std::string &Name, EFI_EVENT) {
    if (Name == "outer") {
      Fw.Clock().PreemptAtCall(1);
      UINT32 Crc = 0;
      (void)Bs->CalculateCrc32(&Crc, sizeof(Crc), &Crc);
      Notes.push_back({"outer returns", Fw.CurrentTpl(), 0});
    }
  };
  ASSERT_STATUS(EFI_SUCCESS, Bs->SignalEvent(Outer));
  EXPECT_EQ(Names(), (List{"outer", "urgent", "outer returns", "tick"}));
}

TEST(EventsIdleStep, PollingLoopEndsOnItsOwnTimeout) {
  // A driver that polls CheckEvent for its timeout timer needs the clock to move.
  platform::FirmwareOptions Options;
  // With steps of 1 ms the 16-second timeout is about 16,000 steps away, well under the limit of
  // the loop.
  Options.IdleStepNs = MS;
  platform::Firmware Fw(Options);
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  EFI_EVENT Timer = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(Timer, TimerRelative, 16000 * TICKS_PER_MS), EFI_SUCCESS);
  int Polls = 0;
  while (Bs->CheckEvent(Timer) == EFI_NOT_READY) {
    // Turns a clock that stands still into a failed test instead of an endless loop.
    ASSERT_LT(++Polls, 100000);
  }
  EXPECT_GE(Fw.Clock().Now(), 16000 * MS);
}

TEST(EventsRealClock, TimerFiresWithTheWallClock) {
  platform::FirmwareOptions Options;
  Options.RealTime = true;
  platform::Firmware Fw(Options);
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  EFI_EVENT Timer = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(Timer, TimerRelative, 20 * TICKS_PER_MS), EFI_SUCCESS);
  UINTN Index;
  EXPECT_EQ(Bs->WaitForEvent(1, &Timer, &Index), EFI_SUCCESS);
  // Only a lower bound, as a real wait may end later than asked.
  EXPECT_GE(Fw.Clock().Now(), 20 * MS);
}

VOID EFIAPI CountNotify(EFI_EVENT, VOID *Context) {
  ++*static_cast<int *>(Context);
}

TEST(EventsRealClock, ADueTimerRunsWhenAnyCallReturnsBelowItsLevel) {
  platform::FirmwareOptions Options;
  Options.RealTime = true;
  platform::Firmware Fw(Options);
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  int Ran = 0;
  EFI_EVENT Timer = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &Ran, &Timer),
            EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(Timer, TimerRelative, 1 * TICKS_PER_MS), EFI_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Ran, 0) << "nothing entered the firmware yet";
  void *Buffer = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 16, &Buffer), EFI_SUCCESS);
  EXPECT_EQ(Ran, 1) << "due on the way out of a service that does not wait";

  ASSERT_EQ(Bs->SetTimer(Timer, TimerRelative, 1 * TICKS_PER_MS), EFI_SUCCESS);
  EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EFI_TIME Time{};
  ASSERT_EQ(Fw.RuntimeServices()->GetTime(&Time, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Bs->FreePool(Buffer), EFI_SUCCESS);
  EXPECT_EQ(Ran, 1) << "code at TPL_CALLBACK is not interrupted by a TPL_CALLBACK event";
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Ran, 2);
  EXPECT_TRUE(Fw.Faults().empty());
}

}  // namespace
