// The PI DXE services table, published as a configuration table. Of its
// members only Dispatch does anything: it starts the drivers queued for the
// next dispatcher pass (loaded from a firmware volume, say), answering
// EFI_NOT_FOUND when none is queued.
#pragma once

#include <functional>
#include <memory>

#include "platform/firmware.h"

namespace platform {

class DxeServices {
 public:
  explicit DxeServices(Firmware &Fw);
  // Takes the table out of the configuration tables again.
  ~DxeServices();
  DxeServices(const DxeServices &) = delete;
  DxeServices &operator=(const DxeServices &) = delete;

  // Run by the next Dispatch (all queued ones, in order).
  void QueueDriver(std::function<void()> Start);
  UINTN DispatchCalls() const;

  struct State;

 private:
  std::unique_ptr<State> S_;
};

}  // namespace platform
