// Debug lines on the standard error console.
#include "support/debug_print.h"

#include "support/image_frame.h"
#include "support/print.h"

VOID DebugPrint(const CHAR16 *Format, ...) {
  if (gST == nullptr || gST->StdErr == nullptr) {
    return;
  }
  // A debug line is short; a longer one is cut rather than allocated for, so that
  // the line can be written wherever a driver is, even with the pool exhausted.
  CHAR16 Line[160];
  va_list Arguments;
  va_start(Arguments, Format);
  UINTN Length = Ucs2FormatV(Line, sizeof(Line) - 2 * sizeof(CHAR16), Format, Arguments);
  va_end(Arguments);
  Line[Length] = u'\r';
  Line[Length + 1] = u'\n';
  Line[Length + 2] = 0;
  (VOID) gST->StdErr->OutputString(gST->StdErr, Line);
}
