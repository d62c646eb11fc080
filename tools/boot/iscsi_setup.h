// ./run setup: the setup browser run on this terminal, after which a port whose
// settings were saved is connected again so that its login shows what was saved.
#pragma once

#include "platform/firmware.h"
#include "platform/hii.h"

namespace boot {

// Runs the setup browser on the terminal (stdin, stdout) until the user leaves
// it; when something was saved, the drivers of Controller's TCP4 children are
// disconnected and the controller connected again. Returns whether anything
// was saved.
bool RunSetup(platform::Firmware &Fw, platform::Hii &Hii, EFI_HANDLE Controller);

}  // namespace boot
