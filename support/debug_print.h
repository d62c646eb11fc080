// Debug lines: what a driver tells the platform's integrator about input it had to
// work around (a damaged table entry skipped, a service the firmware lacks), on the
// standard error console, which firmware routes to its debug or serial output.
#pragma once

#include "uefi/types.h"

// Formats one line (the print engine's conversions) and writes it to StdErr with a
// line end. Nothing is written when the firmware has no StdErr; never fails.
VOID DebugPrint(const CHAR16 *Format, ...);
