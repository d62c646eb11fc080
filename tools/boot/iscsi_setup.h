// Brannock's setup form in ./run boot and ./run setup: its forms printed once as
// a setup screen shows them (the main form, then the port form of every listed
// port), and the setup browser run on this terminal, after which a port whose
// settings were saved is connected again so that its login shows what was saved.
#pragma once

#include "platform/firmware.h"
#include "platform/hii.h"

namespace boot {

// Prints "iSCSI Configuration": the main form and each port's form. Says so
// when the form set is not registered.
void PrintIscsiForms(platform::Hii &Hii);

// Runs the setup browser on the terminal (stdin, stdout) until the user leaves
// it; when something was saved, the drivers of Controller's TCP4 children are
// disconnected and the controller connected again. Returns whether anything
// was saved.
bool RunSetup(platform::Firmware &Fw, platform::Hii &Hii, EFI_HANDLE Controller);

}  // namespace boot
