// Events, timers and task priority levels, and the clock they run on.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "platform/core/core.h"

namespace platform {

namespace {

// One timer tick: what a periodic timer of period 0 waits between signals.
constexpr UINT64 TICK_NS = 1'000'000;
// How often the pollers' timer runs them, as a firmware network stack polls its card.
constexpr UINT64 POLL_PERIOD_NS = 10'000'000;
// How many times a preemption runs the clock on past the timers armed by the last run.
constexpr int PREEMPTION_ROUNDS = 8;
// How long WaitForEvent lets virtual time run with no timer armed before it gives up.
constexpr UINT64 IDLE_WAIT_LIMIT_NS = 600ULL * 1'000'000'000ULL;

// CreateEvent puts events of type EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE into this group.
constexpr EFI_GUID VIRTUAL_ADDRESS_CHANGE_GROUP = {
    0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};

// The steady clock cannot jump backwards when the system time is set. Its zero point is arbitrary,
// so Core::Now subtracts RealStart from it.
UINT64 SteadyNs() {
  return static_cast<UINT64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

// Compares the whole value instead of testing bits, so a mix such as EVT_NOTIFY_WAIT with
// EVT_NOTIFY_SIGNAL is refused. CheckEvent and MarkSignaled rely on an event being at most one of
// the two.
bool ValidType(UINT32 Type) {
  switch (Type) {
    case 0:
    case EVT_TIMER:
    case EVT_NOTIFY_WAIT:
    case EVT_NOTIFY_SIGNAL:
    case EVT_TIMER | EVT_NOTIFY_WAIT:
    case EVT_TIMER | EVT_NOTIFY_SIGNAL:
    case EVT_SIGNAL_EXIT_BOOT_SERVICES:
    case EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE:
    case EVT_RUNTIME | EVT_NOTIFY_SIGNAL:
    case EVT_RUNTIME | EVT_TIMER | EVT_NOTIFY_SIGNAL:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The event value serves as a lookup key and is not dereferenced, so a closed or invented event
// gives null. Code that has run notify functions or pollers must look the event up again, because
// they may have closed it.
EVENT_ENTRY *Core::FindEvent(EFI_EVENT Event) {
  auto Found = Events.find(reinterpret_cast<uintptr_t>(Event));
  return Found == Events.end() ? nullptr : &Found->second;
}

// ---------------------------------------------------------------------------
// Creating, signalling, checking
// ---------------------------------------------------------------------------
EFI_STATUS Core::CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, void *Context,
                             const EFI_GUID *Group, EFI_EVENT *Event) {
  if (Event == nullptr || !ValidType(Type)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
    if (Notify == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
  }
  std::optional<EFI_GUID> JoinGroup;
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (Group != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    JoinGroup = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? EFI_EVENT_GROUP_EXIT_BOOT_SERVICES
                                                      : VIRTUAL_ADDRESS_CHANGE_GROUP;
  } else if (Group != nullptr) {
    JoinGroup = *Group;
  }
  uintptr_t Value = EventValues.Take();
  EVENT_ENTRY &Entry = Events[Value];
  Entry.Event = reinterpret_cast<EFI_EVENT>(Value);
  Entry.Type = Type;
  Entry.Tpl = NotifyTpl;
  Entry.Notify = (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0 ? Notify : nullptr;
  Entry.Context = Context;
  Entry.Group = JoinGroup;
  Entry.Created = ++EventsCreated;
  *Event = Entry.Event;
  return EFI_SUCCESS;
}

void Core::QueueNotify(EVENT_ENTRY &Entry) {
  if (!Entry.Queued && Entry.Notify != nullptr) {
    Entry.Queued = true;
    NotifyQueues[Entry.Tpl].push_back(Entry.Event);
    QueuedLevels |= UINT64{1} << Entry.Tpl;
  }
}

// Only the change from unsignalled to signalled has an effect. Running notify functions is left to
// the caller, which can therefore mark several events first. For a wait event just the state
// changes here.
void Core::MarkSignaled(EVENT_ENTRY &Entry) {
  if (!Entry.Signaled) {
    Entry.Signaled = true;
    if ((Entry.Type & EVT_NOTIFY_SIGNAL) != 0) {
      QueueNotify(Entry);
    }
  }
}

// The members are queued in the order the options choose; notifications of one TPL then run
// in that order.
void Core::SignalGroup(const EFI_GUID &Group) {
  std::vector<EVENT_ENTRY *> Members;
  for (auto &[Value, Entry] : Events) {
    if (Entry.Group && SameGuid(*Entry.Group, Group)) {
      Members.push_back(&Entry);
    }
  }
  std::sort(Members.begin(), Members.end(),
            [](const EVENT_ENTRY *A, const EVENT_ENTRY *B) { return A->Created < B->Created; });
  switch (Options.GroupOrder) {
    case FirmwareOptions::GROUP_ORDER::Creation:
      break;
    case FirmwareOptions::GROUP_ORDER::Reverse:
      std::reverse(Members.begin(), Members.end());
      break;
    case FirmwareOptions::GROUP_ORDER::Shuffled:
      std::shuffle(Members.begin(), Members.end(), GroupShuffle);
      break;
  }
  for (EVENT_ENTRY *Entry : Members) {
    MarkSignaled(*Entry);
  }
  DispatchAbove(Tpl);
}

EFI_STATUS Core::SignalEvent(EFI_EVENT Event) {
  EVENT_ENTRY *Entry = FindEvent(Event);
  if (Entry == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Signalling one member signals the whole group, the member itself included.
  if (Entry->Group) {
    EFI_GUID Group = *Entry->Group;
    SignalGroup(Group);
  } else {
    MarkSignaled(*Entry);
    DispatchAbove(Tpl);
  }
  return EFI_SUCCESS;
}

void Core::DispatchAbove(EFI_TPL Level) {
  if (Exited) {
    return;  // the operating system owns the machine: no driver code runs any more
  }
  for (;;) {
    UINT64 Above = Level >= TPL_HIGH_LEVEL ? 0 : QueuedLevels & ~((UINT64{2} << Level) - 1);
    if (Above == 0) {
      return;
    }
    EFI_TPL Top = 63 - std::countl_zero(Above);
    EFI_TPL Saved = Tpl;
    Tpl = Top;
    while (!NotifyQueues[Top].empty()) {
      EFI_EVENT Event = NotifyQueues[Top].front();
      NotifyQueues[Top].pop_front();
      if (NotifyQueues[Top].empty()) {
        QueuedLevels &= ~(UINT64{1} << Top);
      }
      EVENT_ENTRY *Entry = FindEvent(Event);
      if (Entry == nullptr) {
        continue;
      }
      Entry->Queued = false;
      if ((Entry->Type & EVT_NOTIFY_SIGNAL) != 0) {
        Entry->Signaled = false;
      }
      EFI_EVENT_NOTIFY Notify = Entry->Notify;
      void *Context = Entry->Context;
      bool EndingBootServices =
          Entry->Group && SameGuid(*Entry->Group, EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
      ExitNotifyDepth += EndingBootServices ? 1 : 0;
      ImageStack.push_back(ImageContaining(reinterpret_cast<const void *>(Notify)));
      Notify(Event, Context);
      ImageStack.pop_back();
      ExitNotifyDepth -= EndingBootServices ? 1 : 0;
      if (Tpl != Top) {
        Fault("a notify function returned at TPL " + std::to_string(Tpl) + " instead of " +
              std::to_string(Top));
        Tpl = Top;
      }
    }
    Tpl = Saved;
  }
}

// An event with a signal notify cannot be checked, since DispatchAbove clears its signalled state
// before calling the function.
EFI_STATUS Core::CheckEvent(EFI_EVENT Event) {
  EVENT_ENTRY *Entry = FindEvent(Event);
  if (Entry == nullptr || (Entry->Type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Timers that came due and pollers get their turn first, so their signals count in this check.
  // They may also close the event, hence the second lookup.
  Poll();
  Entry = FindEvent(Event);
  if (Entry == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Entry->Signaled && (Entry->Type & EVT_NOTIFY_WAIT) != 0) {
    // A wait event's notify function is its way of finding out whether it should be signalled.
    QueueNotify(*Entry);
    // The function runs now only if its level is above the current one. Otherwise it stays queued
    // and the answer is EFI_NOT_READY.
    DispatchAbove(Tpl);
    Entry = FindEvent(Event);
    if (Entry == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // A successful check uses up the signal, so the next one needs a new signal.
  if (Entry->Signaled) {
    Entry->Signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS Core::WaitForEvent(UINTN Count, EFI_EVENT *List, UINTN *Index) {
  if (Count == 0 || List == nullptr || Index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Tpl != TPL_APPLICATION) {
    return EFI_UNSUPPORTED;
  }
  UINT64 IdleWaited = 0;
  for (;;) {
    for (UINTN I = 0; I < Count; ++I) {
      EFI_STATUS Status = CheckEvent(List[I]);
      if (Status != EFI_NOT_READY) {
        *Index = I;
        return Status;
      }
    }
    // The pollers' timer keeps ticking, but cannot signal what the caller waits for.
    std::optional<UINT64> Next = NextTimer(false);
    UINT64 Current = Now();
    if (Options.RealTime) {
      UINT64 Sleep = TICK_NS;
      if (Next && *Next > Current && *Next - Current < Sleep) {
        Sleep = *Next - Current;
      }
      std::this_thread::sleep_for(std::chrono::nanoseconds(Sleep));
    } else if (Next) {
      Advance(*Next > Current ? *Next - Current : 1);
    } else {
      // Nothing armed: let time pass in ticks so that pollers can make progress, but do
      // not spin forever on events nobody can signal.
      Advance(TICK_NS);
      IdleWaited += TICK_NS;
      if (IdleWaited >= IDLE_WAIT_LIMIT_NS) {
        Fault("WaitForEvent: none of the events can ever be signalled");
        *Index = 0;
        return EFI_TIMEOUT;
      }
    }
  }
}

EFI_STATUS Core::CloseEvent(EFI_EVENT Event) {
  EVENT_ENTRY *Entry = FindEvent(Event);
  if (Entry == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Entry->Queued) {
    std::erase(NotifyQueues[Entry->Tpl], Event);
    if (NotifyQueues[Entry->Tpl].empty()) {
      QueuedLevels &= ~(UINT64{1} << Entry->Tpl);
    }
  }
  Events.erase(reinterpret_cast<uintptr_t>(Event));
  EventValues.Give(reinterpret_cast<uintptr_t>(Event), Options.RecycleValues);
  DropRegistrationsOf(Event);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Timers and the clock
// ---------------------------------------------------------------------------
UINT64 Core::Now() const {
  // Real time counts from the construction of the core, when RealStart was taken.
  return Options.RealTime ? SteadyNs() - RealStart : VirtualNow;
}

EFI_STATUS Core::SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  EVENT_ENTRY *Entry = FindEvent(Event);
  if (Entry == nullptr || (Entry->Type & EVT_TIMER) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Delay = TriggerTime > UINT64_MAX / 100 ? UINT64_MAX / 2 : TriggerTime * 100;
  switch (Type) {
    case TimerCancel:
      Entry->TimerArmed = false;
      return EFI_SUCCESS;
    case TimerRelative:
      Entry->Period = 0;
      Entry->Due = Now() + Delay;
      break;
    case TimerPeriodic:
      Entry->Period = Delay == 0 ? TICK_NS : Delay;
      Entry->Due = Now() + Entry->Period;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  Entry->TimerArmed = true;
  Entry->ArmOrder = NextArm++;
  EarliestDue = std::min(EarliestDue, Entry->Due);
  return EFI_SUCCESS;
}

std::optional<UINT64> Core::NextTimer(bool WithInternal) const {
  std::optional<UINT64> Next;
  if (ExitStarted) {
    return Next;
  }
  for (const auto &[Value, Entry] : Events) {
    if (Entry.TimerArmed && (WithInternal || !Entry.Internal) && (!Next || Entry.Due < *Next)) {
      Next = Entry.Due;
    }
  }
  return Next;
}

void Core::FireDueTimers() {
  if (ExitStarted) {
    return;  // the timer interrupt is off from the first ExitBootServices on
  }
  for (int Guard = 0; Guard < 100000; ++Guard) {
    UINT64 Current = Now();
    EVENT_ENTRY *Due = nullptr;
    for (auto &[Value, Entry] : Events) {
      if (Entry.TimerArmed && Entry.Due <= Current &&
          (Due == nullptr || Entry.Due < Due->Due ||
           (Entry.Due == Due->Due && Entry.ArmOrder < Due->ArmOrder))) {
        Due = &Entry;
      }
    }
    if (Due == nullptr) {
      EarliestDue = NextTimer().value_or(UINT64_MAX);
      return;
    }
    if (Due->Period != 0) {
      Due->Due += Due->Period;
      if (Due->Due <= Current) {
        Due->Due = Current + Due->Period;  // a real clock that fell behind skips missed ticks
      }
    } else {
      Due->TimerArmed = false;
    }
    MarkSignaled(*Due);
    DispatchAbove(Tpl);
  }
  Fault("timers kept re-arming themselves at the same instant");
}

void Core::Poll() {
  if (InPoll) {
    return;
  }
  struct POLL_GUARD {
    bool &Flag;
    ~POLL_GUARD() { Flag = false; }
  } Guard{InPoll};
  InPoll = true;
  FireDueTimers();
}

void Core::RunPollers() {
  // The pollers there when the round starts, in order: one added on the way has a newer
  // id and waits for the next round, one removed on the way is skipped.
  UINT64 Limit = NextPoller;
  for (auto It = Pollers.begin(); It != Pollers.end() && It->first < Limit;) {
    UINT64 Id = It->first;
    auto Poller = It->second;  // it may remove itself
    Poller();
    It = Pollers.upper_bound(Id);
  }
}

void Core::DeliverDue() {
  if (Exited || Tpl >= TPL_HIGH_LEVEL) {
    return;
  }
  if (Now() >= EarliestDue) {
    FireDueTimers();
  }
  DispatchAbove(Tpl);
}

// Lets time pass. A real clock is polled and slept on in slices of at most one tick. A virtual
// clock stops at each timer on the way, so notify functions see the time their timer was due:
// advancing from 0 to 10 with timers at 3 and 7 stops at 3, 7 and 10.
void Core::Advance(UINT64 Nanoseconds) {
  if (Options.RealTime) {
    UINT64 Target = Now() + Nanoseconds;
    for (;;) {
      Poll();
      UINT64 Current = Now();
      if (Current >= Target) {
        return;
      }
      UINT64 Sleep = std::min<UINT64>(Target - Current, TICK_NS);
      std::this_thread::sleep_for(std::chrono::nanoseconds(Sleep));
    }
  }
  UINT64 Target = VirtualNow + Nanoseconds;
  int SameInstant = 0;
  for (;;) {
    std::optional<UINT64> Next = NextTimer();
    if (!Next || *Next > Target) {
      break;
    }
    // A timer that is already overdue does not move the clock back. It counts towards the limit on
    // rounds without progress instead.
    if (*Next > VirtualNow) {
      VirtualNow = *Next;
      SameInstant = 0;
    } else if (++SameInstant > 1000) {
      Fault("timers kept re-arming themselves at the same instant");
      break;
    }
    Poll();
    if (InPoll) {
      FireDueTimers();  // called from a poller: Poll would not run again
    }
  }
  // A notify function may itself have advanced the clock beyond Target, and time must not run
  // backwards.
  if (VirtualNow < Target) {
    VirtualNow = Target;
  }
  // Gives pollers a round at the final time, even when no timer lay on the way.
  Poll();
}

void Core::Stall(UINT64 Nanoseconds) {
  Advance(Nanoseconds);
}

// ---------------------------------------------------------------------------
// Task priority levels
// ---------------------------------------------------------------------------
EFI_TPL Core::RaiseTpl(EFI_TPL New) {
  EFI_TPL Old = Tpl;
  if (New > TPL_HIGH_LEVEL) {
    Fault("RaiseTPL to " + std::to_string(New) + ", above TPL_HIGH_LEVEL");
    New = TPL_HIGH_LEVEL;
  }
  // The level stays as it is and the current one is returned, so a matching RestoreTPL has nothing
  // to undo.
  if (New < Old) {
    Fault("RaiseTPL to " + std::to_string(New) + " from the higher " + std::to_string(Old));
    return Old;
  }
  Tpl = New;
  return Old;
}

void Core::RestoreTpl(EFI_TPL Old) {
  if (Old > Tpl) {
    Fault("RestoreTPL to " + std::to_string(Old) + " from the lower " + std::to_string(Tpl));
    return;
  }
  // The level is still raised here, so notify functions at or below it are only queued.
  if (Old < TPL_HIGH_LEVEL) {
    Poll();  // time that passed while raised: timers fire now, their notifies below
  }
  // Whatever was held back above Old runs before the level drops: restoring from 16 to 4 runs
  // entries at 16, then at 8.
  DispatchAbove(Old);
  Tpl = Old;
}

// ---------------------------------------------------------------------------
// Calls into the platform
// ---------------------------------------------------------------------------
ServiceCall::ServiceCall(std::string_view) {
  if (Core *C = LiveCore()) {
    ++C->ServiceDepth;
  }
}

ServiceCall::~ServiceCall() {
  if (Core *C = LiveCore()) {
    C->ReturnFromService();
  }
}

void Core::ReturnFromService() {
  --ServiceDepth;
  if (Preemption.Armed && --Preemption.Remaining == 0) {
    Preempt();
  }
  DeliverDue();
}

void Core::Preempt() {
  Preemption.Armed = false;
  Preemption.Fired = true;
  if (auto Also = std::move(Preemption.Also)) {
    Also();
  }
  // Past every timer armed now, then on past the one-shot timers that those arm in
  // turn (the steps of an exchange, a retry's timeout), a few rounds at most.
  for (int Round = 0; Round < PREEMPTION_ROUNDS && !Exited; ++Round) {
    UINT64 Current = Now();
    std::optional<UINT64> Last;
    for (auto &[Value, Entry] : Events) {
      if (Entry.TimerArmed && (Round == 0 || Entry.Period == 0)) {
        Last = std::max(Last.value_or(0), Entry.Due);
        if (Options.RealTime && Entry.Due > Current) {
          Entry.Due = Current;  // the wall clock cannot jump: the timer falls due at once
        }
      }
    }
    if (!Last) {
      return;
    }
    if (Options.RealTime) {
      EarliestDue = Current;
      Poll();
    } else {
      Advance(*Last > Current ? *Last - Current : 0);
    }
  }
}

// ---------------------------------------------------------------------------
// The boot services
// ---------------------------------------------------------------------------
namespace {

EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
  // Remains the answer if the call is refused and the lambda does not run.
  EFI_TPL Old = TPL_APPLICATION;
  (void)BootService("RaiseTPL", [&](Core &C) {
    Old = C.RaiseTpl(NewTpl);
    return EFI_SUCCESS;
  });
  return Old;
}

VOID EFIAPI RestoreTPL(EFI_TPL OldTpl) {
  (void)BootService("RestoreTPL", [&](Core &C) {
    C.RestoreTpl(OldTpl);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                              VOID *NotifyContext, EFI_EVENT *Event) {
  return BootService("CreateEvent", [&](Core &C) {
    return C.CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
  });
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const VOID *NotifyContext, const EFI_GUID *EventGroup,
                                EFI_EVENT *Event) {
  return BootService("CreateEventEx", [&](Core &C) {
    return C.CreateEvent(Type, NotifyTpl, NotifyFunction, const_cast<VOID *>(NotifyContext),
                         EventGroup, Event);
  });
}

// An image that names a closed event (or none) holds a stale value: on firmware that
// is pool someone else may own by now. What the service answers is kept, the misuse is
// recorded.
bool IsOpenEvent(Core &C, const char *Service, EFI_EVENT Event) {
  if (C.FindEvent(Event) != nullptr) {
    return true;
  }
  char Text[96];
  std::snprintf(Text, sizeof(Text), "%s of %p, which is not an open event", Service, Event);
  C.Fault(Text);
  return false;
}

// CheckEvent and WaitForEvent are for events without a notify function or with a wait
// one; a notify-signal event's notification is its only news.
bool IsWaitable(Core &C, const char *Service, EFI_EVENT Event) {
  if (!IsOpenEvent(C, Service, Event)) {
    return false;
  }
  if ((C.FindEvent(Event)->Type & EVT_NOTIFY_SIGNAL) != 0) {
    C.Fault(std::string(Service) + " of an EVT_NOTIFY_SIGNAL event");
    return false;
  }
  return true;
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  return BootService("SetTimer", [&](Core &C) {
    if (!IsOpenEvent(C, "SetTimer", Event)) {
      return EFI_INVALID_PARAMETER;
    }
    if ((C.FindEvent(Event)->Type & EVT_TIMER) == 0) {
      C.Fault("SetTimer of an event created without EVT_TIMER");
      return EFI_INVALID_PARAMETER;
    }
    return C.SetTimer(Event, Type, TriggerTime);
  });
}

EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index) {
  return BootService("WaitForEvent", [&](Core &C) {
    for (UINTN I = 0; Event != nullptr && I < NumberOfEvents; ++I) {
      if (!IsWaitable(C, "WaitForEvent", Event[I])) {
        if (Index != nullptr) {
          *Index = I;
        }
        return EFI_INVALID_PARAMETER;
      }
    }
    return C.WaitForEvent(NumberOfEvents, Event, Index);
  });
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  return BootService("SignalEvent", [&](Core &C) {
    return IsOpenEvent(C, "SignalEvent", Event) ? C.SignalEvent(Event) : EFI_INVALID_PARAMETER;
  });
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
  return BootService("CloseEvent", [&](Core &C) {
    return IsOpenEvent(C, "CloseEvent", Event) ? C.CloseEvent(Event) : EFI_INVALID_PARAMETER;
  });
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
  return BootService("CheckEvent", [&](Core &C) {
    if (!IsWaitable(C, "CheckEvent", Event)) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_STATUS Status = C.CheckEvent(Event);
    if (Status == EFI_NOT_READY && !C.Options.RealTime && C.Options.IdleStepNs != 0) {
      C.Advance(C.Options.IdleStepNs);
    }
    return Status;
  });
}

EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  return BootService("Stall", [&](Core &C) {
    // Microseconds to nanoseconds, with values that would overflow replaced by half the range.
    C.Stall(Microseconds > UINT64_MAX / 1000 ? UINT64_MAX / 2 : Microseconds * 1000);
    return EFI_SUCCESS;
  });
}

}  // namespace

void FillEventServices(EFI_BOOT_SERVICES &Bs) {
  Bs.RaiseTPL = RaiseTPL;
  Bs.RestoreTPL = RestoreTPL;
  Bs.CreateEvent = CreateEvent;
  Bs.CreateEventEx = CreateEventEx;
  Bs.SetTimer = SetTimer;
  Bs.WaitForEvent = WaitForEvent;
  Bs.SignalEvent = SignalEvent;
  Bs.CloseEvent = CloseEvent;
  Bs.CheckEvent = CheckEvent;
  Bs.Stall = Stall;
}

// ---------------------------------------------------------------------------
// The C++ side
// ---------------------------------------------------------------------------
bool SystemClock::IsReal() const {
  return C_.Options.RealTime;
}

UINT64 SystemClock::Now() const {
  return C_.Now();
}

void SystemClock::Advance(UINT64 Nanoseconds) {
  C_.Advance(Nanoseconds);
}

void SystemClock::Poll() {
  C_.Poll();
}

std::optional<UINT64> SystemClock::NextTimer() const {
  return C_.NextTimer(false);
}

void SystemClock::PreemptAtCall(UINT64 N, std::function<void()> Also) {
  C_.Preemption = {N != 0, false, N, std::move(Also)};
}

bool SystemClock::Preempted() const {
  return C_.Preemption.Fired;
}

void SystemClock::CancelPreemption() {
  C_.Preemption = {};
}

EFI_TPL Firmware::CurrentTpl() const {
  return Core_->Tpl;
}

bool Firmware::IsEvent(EFI_EVENT Event) const {
  return Core_->FindEvent(Event) != nullptr;
}

// Background work of the network happens where firmware does it: in a periodic timer's
// notification at TPL_CALLBACK, so never while the caller holds TPL_CALLBACK or above,
// and not at all once the timers stop.
namespace {

VOID EFIAPI RunPollersNotify(EFI_EVENT, VOID *Context) {
  static_cast<Core *>(Context)->RunPollers();
}

}  // namespace

void Core::StartPollTimer() {
  if (CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RunPollersNotify, this, nullptr,
                  &PollTimer) != EFI_SUCCESS) {
    throw std::runtime_error("platform: cannot create the pollers' timer");
  }
  FindEvent(PollTimer)->Internal = true;
  (void)SetTimer(PollTimer, TimerPeriodic, POLL_PERIOD_NS / 100);
}

Firmware::POLLER_ID Firmware::AddPoller(std::function<void()> Poller) {
  if (Core_->PollTimer == nullptr) {
    Core_->StartPollTimer();
  }
  POLLER_ID Id = Core_->NextPoller++;
  Core_->Pollers[Id] = std::move(Poller);
  return Id;
}

void Firmware::RemovePoller(POLLER_ID Id) {
  Core_->Pollers.erase(Id);
  if (Core_->Pollers.empty() && Core_->PollTimer != nullptr) {
    (void)Core_->CloseEvent(Core_->PollTimer);
    Core_->PollTimer = nullptr;
  }
}

}  // namespace platform
