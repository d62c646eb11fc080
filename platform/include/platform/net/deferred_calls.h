// The deferred-call service of the platform's network stack: DEFERRED_CALL_PROTOCOL on a
// handle of its own. Drivers queue calls through the protocol; the platform's own network
// pieces may queue C++ work through Queue. Nothing runs until someone calls DispatchCalls
// (through the protocol or here): every queued call whose level is at or above the
// caller's current level runs then, highest level first, with the level raised to its
// own; a call queued while dispatching runs in the same dispatch when its level allows.
#pragma once

#include <functional>
#include <memory>

#include "platform/firmware.h"
#include "uefi/protocol/deferred_call.h"

namespace platform {

class DeferredCalls {
 public:
  // Installs the protocol on a new handle. Destroy it before the firmware.
  explicit DeferredCalls(Firmware &Fw);
  ~DeferredCalls();
  DeferredCalls(const DeferredCalls &) = delete;
  DeferredCalls &operator=(const DeferredCalls &) = delete;

  EFI_HANDLE Handle() const;
  DEFERRED_CALL_PROTOCOL *Protocol();

  // Work of the platform, run by a dispatch like a driver's call.
  void Queue(EFI_TPL Tpl, std::function<void()> Work);
  size_t Pending() const;
  // Calls run so far, and DispatchCalls calls (through the protocol or here).
  size_t Ran() const;
  size_t Dispatches() const;
  EFI_STATUS Dispatch();

  struct State;

 private:
  std::unique_ptr<State> S_;
};

}  // namespace platform
