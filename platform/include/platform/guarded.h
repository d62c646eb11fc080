// Every platform service that image code calls runs its C++ body inside
// Guarded: no exception may unwind into an image. Exhausted host memory is the
// firmware running out of resources; anything else is a platform fault, recorded
// and answered with EFI_DEVICE_ERROR.
#pragma once

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/firmware.h"

namespace platform {

template <class F>
EFI_STATUS Guarded(std::string_view Service, F &&Body) {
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
