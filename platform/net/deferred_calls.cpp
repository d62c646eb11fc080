// The deferred-call service: a queue of calls by task priority level, run on demand.
#include "platform/net/deferred_calls.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/guarded.h"

namespace platform {

// Keeps calls that must wait for a suitable task priority level and runs them when someone
// dispatches. Calls come in through the protocol's QueueCall or the C++ Queue and land in one
// vector; Dispatch takes them off one at a time, highest level first, and runs each with the level
// raised to its own. The protocol's entries get no instance pointer, so they reach the state
// through gService, which the constructor sets and the destructor clears.
struct DeferredCalls::State {
  Firmware &Fw;
  DEFERRED_CALL_PROTOCOL Protocol{};
  EFI_HANDLE Handle = nullptr;
  struct ENTRY {
    EFI_TPL Tpl;
    std::function<void()> Work;
  };
  std::vector<ENTRY> Queue;  // in queueing order
  size_t Ran = 0;
  size_t Dispatches = 0;

  explicit State(Firmware &F) : Fw(F) {}

  // The first queued call of the highest level at or above Floor, taken off the queue.
  bool TakeNext(EFI_TPL Floor, ENTRY *Taken) {
    // The strict comparison keeps the earliest of equal levels. With levels 4, 16, 8, 16 queued
    // and Floor 8, the first 16 goes, then the second, then the 8; the 4 stays queued.
    auto Best = Queue.end();
    for (auto It = Queue.begin(); It != Queue.end(); ++It) {
      if (It->Tpl >= Floor && (Best == Queue.end() || It->Tpl > Best->Tpl)) {
        Best = It;
      }
    }
    if (Best == Queue.end()) {
      return false;
    }
    *Taken = std::move(*Best);
    Queue.erase(Best);
    return true;
  }

  EFI_STATUS Dispatch() {
    Dispatches++;
    // Floor is the caller's own level: a call below it has to wait, because RaiseTPL must not be
    // used to lower the level.
    EFI_TPL Floor = Fw.CurrentTpl();
    bool Any = false;
    ENTRY Entry;
    // An entry leaves the queue before its work runs, so work may queue more calls; those at or
    // above Floor run in this same loop.
    while (TakeNext(Floor, &Entry)) {
      EFI_TPL Old = Fw.BootServices()->RaiseTPL(Entry.Tpl);
      Ran++;
      Any = true;
      Entry.Work();
      Fw.BootServices()->RestoreTPL(Old);
    }
    return Any ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
};

namespace {

DeferredCalls::State *gService = nullptr;  // one service per firmware

EFI_STATUS EFIAPI QueueCall(EFI_TPL Tpl, DEFERRED_CALL_PROCEDURE Procedure, VOID *Context) {
  return Guarded("DeferredCall QueueCall", [&] {
    if (gService == nullptr) {
      return EFI_NOT_FOUND;
    }
    if (Procedure == nullptr || Tpl < TPL_APPLICATION || Tpl > TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
    gService->Queue.push_back({Tpl, [Procedure, Context] { Procedure(Context); }});
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI DispatchCalls() {
  return Guarded("DeferredCall DispatchCalls",
                 [&] { return gService == nullptr ? EFI_NOT_FOUND : gService->Dispatch(); });
}

}  // namespace

DeferredCalls::DeferredCalls(Firmware &Fw) : S_(std::make_unique<State>(Fw)) {
  if (gService != nullptr) {
    throw std::logic_error("DeferredCalls: the platform has one deferred-call service");
  }
  S_->Protocol.QueueCall = QueueCall;
  S_->Protocol.DispatchCalls = DispatchCalls;
  if (Fw.InstallProtocol(&S_->Handle, &S_->Protocol) != EFI_SUCCESS) {
    throw std::runtime_error("DeferredCalls: cannot install the protocol");
  }
  gService = S_.get();
}

DeferredCalls::~DeferredCalls() {
  gService = nullptr;
  if (Firmware::Current() == &S_->Fw) {
    (void)S_->Fw.UninstallProtocol(S_->Handle, DEFERRED_CALL_PROTOCOL_GUID, &S_->Protocol);
  }
}

EFI_HANDLE DeferredCalls::Handle() const {
  return S_->Handle;
}

DEFERRED_CALL_PROTOCOL *DeferredCalls::Protocol() {
  return &S_->Protocol;
}

void DeferredCalls::Queue(EFI_TPL Tpl, std::function<void()> Work) {
  S_->Queue.push_back({Tpl, std::move(Work)});
}

size_t DeferredCalls::Pending() const {
  return S_->Queue.size();
}

size_t DeferredCalls::Ran() const {
  return S_->Ran;
}

size_t DeferredCalls::Dispatches() const {
  return S_->Dispatches;
}

EFI_STATUS DeferredCalls::Dispatch() {
  return S_->Dispatch();
}

}  // namespace platform
