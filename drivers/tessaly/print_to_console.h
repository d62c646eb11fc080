// The plain console print routine of the TFTP progress display.
#pragma once

#include "uefi/uefi.h"

// Formats into a buffer of 320 characters and writes it to the console output.
// The characters formatted, or 0 when nothing was or the console refused them.
UINTN PrintToConsole(const CHAR16 *Format, ...);
