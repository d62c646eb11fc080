// The formatted print engine: '%' conversions and a variadic argument list
// into a caller's bounded buffer, UCS-2 or ASCII in and out. The output is
// always terminated and cut to the buffer; the engine never fails.
//
// Conversions: d x X p c s S a g t r, with flags - + ' ' , l L 0, a width and
// a '.' precision, each a number or '*'. Hexadecimal is upper case. A line
// feed in the format comes out as carriage return and line feed.
#pragma once

#include <stdarg.h>

#include "uefi/types.h"

// Engine modes (chosen by the entry points).
inline constexpr UINTN PF_OUT_UCS2 = 0x40;   // output units are UCS-2, else ASCII
inline constexpr UINTN PF_FMT_UCS2 = 0x100;  // the format string is UCS-2, else ASCII

// Flags of Ucs2FromValue.
inline constexpr UINTN PF_COMMAS = 0x08;
inline constexpr UINTN PF_ZERO_FILL = 0x20;
inline constexpr UINTN PF_HEX = 0x80;

// Each returns the characters written, terminator excluded.

// BufferSize in bytes.
UINTN Ucs2Format(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...);
UINTN Ucs2FormatV(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, va_list Arguments);
// BufferSize in bytes, which are characters here.
UINTN AsciiFormat(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...);
UINTN AsciiFormatV(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, va_list Arguments);
// BufferSize in characters; Mode is PF_OUT_UCS2 and PF_FMT_UCS2 in any mix.
UINTN FormatWithFlags(VOID *Buffer, UINTN BufferSize, UINTN Mode, const VOID *Format, ...);
UINTN FormatToBuffer(VOID *Buffer, UINTN BufferSize, UINTN Mode, const VOID *Format,
                     va_list Arguments);

// One integer as UCS-2 text in a field of Width characters (0: up to 37).
// Buffer holds Width + 1 characters. Digits that do not fit are cut from the
// least significant end.
UINTN Ucs2FromValue(CHAR16 *Buffer, UINTN Flags, INT64 Value, UINTN Width);
