/*
 * Formats a message into a temporary pool buffer and writes it straight to the firmware's console
 * output, then releases the buffer before returning.
 */
#include "drivers/tessaly/print_to_console.h"

#include <stdarg.h>

#include "support/image_frame.h"
#include "support/pool_device_path.h"
#include "support/print.h"

static constexpr UINTN ConsolePrintCharacters = 320;

UINTN PrintToConsole(const CHAR16 *Format, ...) {
  UINTN Size = (ConsolePrintCharacters + 1) * sizeof(CHAR16);
  CHAR16 *Buffer = static_cast<CHAR16 *>(PoolAllocate(Size));
  if (Buffer == nullptr) {
    return 0;
  }
  va_list Arguments;
  va_start(Arguments, Format);
  UINTN Count = Ucs2FormatV(Buffer, Size, Format, Arguments);
  va_end(Arguments);
  // An empty result skips the write, and without a console the formatted count is still returned.
  if (Count != 0 && gST->ConOut != nullptr &&
      EFI_ERROR(gST->ConOut->OutputString(gST->ConOut, Buffer))) {
    Count = 0;
  }
  PoolFree(Buffer);
  return Count;
}
