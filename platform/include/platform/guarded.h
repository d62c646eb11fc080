// Every entry from image code into the platform (a boot or runtime service, a
// protocol member) is one ServiceCall, and those that answer a status run their
// C++ body inside Guarded.
#pragma once

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/firmware.h"

namespace platform {

// One call into the platform, from its start to its return. While it lives the
// call counts as inside the platform. When it ends, the timers that fell due and
// the notifications signalled meanwhile run above the caller's TPL, as firmware's
// timer interrupt delivers them the moment the caller is back below their level:
// an image cannot rely on anything staying still across a call to the firmware.
class ServiceCall {
 public:
  explicit ServiceCall(std::string_view Service);
  ~ServiceCall();
  ServiceCall(const ServiceCall &) = delete;
  ServiceCall &operator=(const ServiceCall &) = delete;
};

// No exception may unwind into an image. Exhausted host memory is the firmware
// running out of resources; anything else is a platform fault, recorded and
// answered with EFI_DEVICE_ERROR.
template <class F>
EFI_STATUS Guarded(std::string_view Service, F &&Body) {
  ServiceCall Call(Service);
  try {
    return Body();
  } catch (const std::bad_alloc &) {
    return EFI_OUT_OF_RESOURCES;
  } catch (const std::exception &Error) {
    if (Firmware *Fw = Firmware::Current()) {
      Fw->RecordFault(std::string(Service) + ": " + Error.what());
    }
    return EFI_DEVICE_ERROR;
  }
}

}  // namespace platform
