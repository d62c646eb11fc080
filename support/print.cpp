// The print engine. Every write stops at End, the unit kept for the
// terminator (FillChars for single and repeated characters, Copy for texts):
// that one bound limits all output, however large a width or precision the
// caller gives.
#include "support/print.h"

#include "support/primitives.h"

namespace {

constexpr CHAR8 DIGIT_TABLE[] = "0123456789ABCDEF";

// Holds a number's digits, a GUID (36 characters), a time or an unnamed status
// code, each with its terminator.
constexpr UINTN WORK_BUFFER_CHARACTERS = 38;

constexpr const CHAR8 *STATUS_TEXT_TABLE[] = {
    "Success",                   //  0
    "Warning Unknown Glyph",     //  1
    "Warning Delete Failure",    //  2
    "Warning Write Failure",     //  3
    "Warning Buffer Too Small",  //  4
    "Warning Stale Data",        //  5
    "Load Error",                //  6
    "Invalid Parameter",         //  7
    "Unsupported",               //  8
    "Bad Buffer Size",           //  9
    "Buffer Too Small",          // 10
    "Not Ready",                 // 11
    "Device Error",              // 12
    "Write Protected",           // 13
    "Out of Resources",          // 14
    "Volume Corrupt",            // 15
    "Volume Full",               // 16
    "No Media",                  // 17
    "Media changed",             // 18
    "Not Found",                 // 19
    "Access Denied",             // 20
    "No Response",               // 21
    "No mapping",                // 22
    "Time out",                  // 23
    "Not started",               // 24
    "Already started",           // 25
    "Aborted",                   // 26
    "ICMP Error",                // 27
    "TFTP Error",                // 28
    "Protocol Error",            // 29
    "Incompatible Version",      // 30
    "Security Violation",        // 31
    "CRC Error",                 // 32
    "End of Media",              // 33
    "Reserved (29)",             // 34
    "Reserved (30)",             // 35
    "End of File",               // 36
    "Invalid Language",          // 37
    "Compromised Data",          // 38
};
static_assert(sizeof(STATUS_TEXT_TABLE) / sizeof(STATUS_TEXT_TABLE[0]) == 39);

// Warnings 0..5 have names; errors 1..33 follow them in the table.
constexpr UINTN LAST_NAMED_WARNING = 5;
constexpr UINTN LAST_NAMED_ERROR = 33;

constexpr UINTN UNBOUNDED = ~(UINTN)0;

inline UINTN Excess(UINTN Larger, UINTN Smaller) {
  return Larger > Smaller ? Larger - Smaller : 0;
}

inline UINTN Maximum(UINTN A, UINTN B) {
  return A > B ? A : B;
}

// Writes Character Count times while Position is below End; returns the new
// position. In ASCII output only the low 8 bits of a character are kept.
UINT8 *FillChars(UINT8 *Position, UINT8 *End, UINTN Count, UINT32 Character, UINTN UnitSize) {
  for (; Count != 0 && Position < End; Count--) {
    if (UnitSize == 2) {
      StoreLe16(Position, (UINT16)Character);
    } else {
      *Position = (UINT8)Character;
    }
    Position += UnitSize;
  }
  return Position;
}

// Writes 0 into Buffer[0] and the digits of Value from the least significant
// into Buffer[1], Buffer[2], ...; returns the address of the most significant.
CHAR8 *DigitsReversed(CHAR8 *Buffer, UINT64 Value, UINT32 Radix) {
  *Buffer = 0;
  do {
    UINT32 Digit;
    // Constant divisors let the compiler divide by multiplication, which is
    // most of the cost of printing a number.
    Value = Radix == 16 ? Div64By32(Value, 16, &Digit) : Div64By32(Value, 10, &Digit);
    *++Buffer = DIGIT_TABLE[Digit];
  } while (Value != 0);
  return Buffer;
}

// A text to print: UCS-2 or ASCII units, ended by 0.
struct TEXT {
  const VOID *Characters;
  bool Ucs2;

  UINT32 At(UINTN Index) const {
    return Ucs2 ? (UINT32)LoadLe16((const UINT8 *)Characters + 2 * Index)
                : (UINT32)((const UINT8 *)Characters)[Index];
  }
  // Characters before the terminator, but no more than Limit (a precision may
  // cut a string that is not terminated within it).
  UINTN Length(UINTN Limit) const {
    UINTN Count = 0;
    while (Count < Limit && At(Count) != 0) {
      Count++;
    }
    return Count;
  }
};

inline TEXT AsciiText(const CHAR8 *Characters) {
  return TEXT{Characters, false};
}

// What a '%' specification has read before its conversion character.
struct SPECIFICATION {
  bool LeftAlign = false;
  bool Plus = false;
  bool Space = false;
  bool Commas = false;
  bool Long = false;
  bool ZeroFill = false;
  bool WidthGiven = false;
  bool PrecisionGiven = false;
  UINTN Width = 0;
  UINTN Precision = 1;
};

class ENGINE {
 public:
  ENGINE(VOID *Buffer, UINTN BufferSize, UINTN Mode, const VOID *Format)
      : Start_((UINT8 *)Buffer),
        Position_((UINT8 *)Buffer),
        OutUnit_((Mode & PF_OUT_UCS2) != 0 ? 2 : 1),
        Format_((const UINT8 *)Format),
        FmtUnit_((Mode & PF_FMT_UCS2) != 0 ? 2 : 1) {
    End_ = Start_ + OutUnit_ * (BufferSize - 1);
  }

  UINTN Run(va_list *Arguments);

 private:
  UINT32 Peek() const { return FmtUnit_ == 2 ? (UINT32)LoadLe16(Format_) : (UINT32)*Format_; }
  UINT32 Take() {
    UINT32 Character = Peek();
    Format_ += FmtUnit_;
    return Character;
  }
  void Fill(UINTN Count, UINT32 Character) {
    Position_ = FillChars(Position_, End_, Count, Character, OutUnit_);
  }

  void Copy(TEXT Text, UINTN Count);
  void LineEnd(UINT32 Character, const SPECIFICATION &Spec);
  void Specification(va_list *Arguments);
  void Number(UINT32 Conversion, SPECIFICATION Spec, va_list *Arguments);
  void Text(TEXT Text, UINTN DefaultPrecision, const SPECIFICATION &Spec);
  const CHAR8 *GuidText(const UINT8 *Guid);
  const CHAR8 *TimeText(const UINT8 *Time);
  const CHAR8 *StatusText(EFI_STATUS Status);

  UINT8 *Start_;
  UINT8 *Position_;
  UINT8 *End_;
  UINTN OutUnit_;
  const UINT8 *Format_;
  UINTN FmtUnit_;
  CHAR8 Work_[WORK_BUFFER_CHARACTERS];
};

UINTN ENGINE::Run(va_list *Arguments) {
  while (Position_ < End_ && Peek() != 0) {
    UINT32 Character = Take();
    if (Character == '%') {
      Specification(Arguments);
    } else if (Character == '\r' || Character == '\n') {
      LineEnd(Character, SPECIFICATION());
    } else {
      Fill(1, Character);
    }
  }
  // Position never passes End, and End is the unit kept for the terminator.
  FillChars(Position_, End_ + OutUnit_, 1, 0, OutUnit_);
  return (UINTN)(Position_ - Start_) / OutUnit_;
}

// "\r\n" for a line feed, for a carriage return followed by a line feed, and
// for a line feed followed by a carriage return; a lone carriage return stays.
void ENGINE::LineEnd(UINT32 Character, const SPECIFICATION &Spec) {
  const CHAR8 *Chars = "\r\n";
  if (Character == '\r') {
    if (Peek() == '\n') {
      Take();
    } else {
      Chars = "\r";
    }
  } else if (Peek() == '\r') {
    Take();
  }
  Text(AsciiText(Chars), 1, Spec);
}

void ENGINE::Specification(va_list *Arguments) {
  SPECIFICATION Spec;
  bool AfterDot = false;
  for (;;) {
    UINT32 Character = Peek();
    if (Character == 0) {
      // A format cut inside a specification: only its width shows.
      if (Spec.WidthGiven) {
        Fill(Spec.Width, ' ');
      }
      return;
    }
    Take();
    switch (Character) {
      case '-':
        Spec.LeftAlign = true;
        continue;
      case '+':
        Spec.Plus = true;
        continue;
      case ' ':
        Spec.Space = true;
        continue;
      case ',':
        Spec.Commas = true;
        continue;
      case 'l':
      case 'L':
        Spec.Long = true;
        continue;
      case '.':
        AfterDot = true;
        Spec.PrecisionGiven = true;
        continue;
      case '*': {
        UINTN Value = va_arg(*Arguments, UINTN);
        if (AfterDot) {
          Spec.Precision = Value;
        } else {
          Spec.Width = Value;
          Spec.WidthGiven = true;
        }
        continue;
      }
      default:
        break;
    }
    if (Character >= '0' && Character <= '9') {
      UINTN Value = Character - '0';
      while (Peek() >= '0' && Peek() <= '9') {
        Value = Value * 10 + (Take() - '0');
      }
      if (AfterDot) {
        Spec.Precision = Value;
      } else {
        Spec.Width = Value;
        Spec.WidthGiven = true;
        if (Character == '0') {
          Spec.ZeroFill = true;
        }
      }
      continue;
    }

    switch (Character) {
      case 'd':
      case 'x':
      case 'X':
      case 'p':
        Number(Character, Spec, Arguments);
        return;
      case 's':
      case 'S': {
        const CHAR16 *String = va_arg(*Arguments, const CHAR16 *);
        Text(String == nullptr ? AsciiText("<null string>") : TEXT{String, true}, 0, Spec);
        return;
      }
      case 'a': {
        const CHAR8 *String = va_arg(*Arguments, const CHAR8 *);
        Text(AsciiText(String == nullptr ? "<null string>" : String), 0, Spec);
        return;
      }
      case 'c': {
        // A 0 character has no length, so it prints as the one blank of the
        // default precision.
        CHAR16 One[2] = {(CHAR16)va_arg(*Arguments, int), 0};
        Text(TEXT{One, true}, 1, Spec);
        return;
      }
      case 'g': {
        const UINT8 *Guid = va_arg(*Arguments, const UINT8 *);
        Text(AsciiText(Guid == nullptr ? "<null guid>" : GuidText(Guid)), 1, Spec);
        return;
      }
      case 't': {
        const UINT8 *Time = va_arg(*Arguments, const UINT8 *);
        Text(AsciiText(Time == nullptr ? "<null time>" : TimeText(Time)), 1, Spec);
        return;
      }
      case 'r':
        Text(AsciiText(StatusText(va_arg(*Arguments, EFI_STATUS))), 1, Spec);
        return;
      case '\r':
      case '\n':
        LineEnd(Character, Spec);
        return;
      default: {
        // Anything else, '%' included, prints as itself.
        CHAR16 One[2] = {(CHAR16)Character, 0};
        Text(TEXT{One, true}, 1, Spec);
        return;
      }
    }
  }
}

void ENGINE::Number(UINT32 Conversion, SPECIFICATION Spec, va_list *Arguments) {
  UINT64 Value;
  UINT32 Radix = 16;
  CHAR8 Sign = 0;
  if (Conversion == 'd') {
    Radix = 10;
    INT64 Signed = Spec.Long ? va_arg(*Arguments, INT64) : (INT64)va_arg(*Arguments, INT32);
    Value = (UINT64)Signed;
    if (Signed < 0) {
      Value = 0 - Value;
      Sign = '-';
    }
  } else if (Conversion == 'p') {
    Value = va_arg(*Arguments, UINTN);
    Spec.ZeroFill = true;
    Spec.Plus = false;
    Spec.Space = false;
  } else {
    Value = Spec.Long ? va_arg(*Arguments, UINT64) : (UINT64)(UINT32)va_arg(*Arguments, INT32);
    if (Conversion == 'X') {
      Spec.ZeroFill = true;
    }
  }
  if (Sign == 0) {
    Sign = Spec.Plus ? '+' : Spec.Space ? ' ' : 0;
  }
  bool Grouping = Spec.Commas && Radix == 10;
  if (Grouping) {
    Spec.ZeroFill = false;
    Spec.Precision = 1;
  }

  UINTN Digits = 0;
  CHAR8 *MostSignificant = Work_;
  if (Spec.Precision != 0 || Value != 0) {
    MostSignificant = DigitsReversed(Work_, Value, Radix);
    Digits = (UINTN)(MostSignificant - Work_);
  }
  UINTN Count = Digits;
  if (Grouping && Digits != 0) {
    Count += (Digits - 1) / 3;
  }
  if (Sign != 0) {
    Count++;
    if (Spec.Precision != UNBOUNDED) {
      Spec.Precision++;
    }
  }
  if (Spec.ZeroFill && Spec.WidthGiven && !Spec.LeftAlign && !Spec.PrecisionGiven) {
    Spec.Precision = Spec.Width;
  }
  UINTN Length = Maximum(Count, Spec.Precision);

  if (Spec.WidthGiven && !Spec.LeftAlign) {
    Fill(Excess(Spec.Width, Length), ' ');
  }
  if (Sign != 0) {
    Fill(1, Sign);
  }
  Fill(Length - Count, '0');
  for (UINTN Left = Digits; Left != 0 && Position_ < End_; Left--) {
    Fill(1, (UINT8)*MostSignificant--);
    if (Grouping && Left != 1 && (Left - 1) % 3 == 0) {
      Fill(1, ',');
    }
  }
  if (Spec.WidthGiven && Spec.LeftAlign) {
    Fill(Excess(Spec.Width, Length), ' ');
  }
}

// Copies the first Count characters of Text, as many as fit before End. The
// same bound as FillChars, taken once per text instead of once per character,
// since strings are most of what the engine prints.
template <typename FROM, typename TO>
inline UINT8 *CopyUnits(UINT8 *Position, const FROM *From, UINTN Count) {
  for (; Count != 0; Count--) {
    if (sizeof(TO) == 2) {
      StoreLe16(Position, (UINT16)*From++);
    } else {
      *Position = (UINT8)*From++;
    }
    Position += sizeof(TO);
  }
  return Position;
}

void ENGINE::Copy(TEXT Text, UINTN Count) {
  UINTN Room = (UINTN)(End_ - Position_) / OutUnit_;
  if (Count > Room) {
    Count = Room;
  }
  if (Text.Ucs2) {
    const CHAR16 *From = (const CHAR16 *)Text.Characters;
    Position_ = OutUnit_ == 2 ? CopyUnits<CHAR16, UINT16>(Position_, From, Count)
                              : CopyUnits<CHAR16, UINT8>(Position_, From, Count);
  } else {
    const UINT8 *From = (const UINT8 *)Text.Characters;
    Position_ = OutUnit_ == 2 ? CopyUnits<UINT8, UINT16>(Position_, From, Count)
                              : CopyUnits<UINT8, UINT8>(Position_, From, Count);
  }
}

// A precision both cuts a longer text and right-aligns a shorter one in as
// many positions.
void ENGINE::Text(TEXT Text, UINTN DefaultPrecision, const SPECIFICATION &Spec) {
  UINTN Precision = Spec.PrecisionGiven ? Spec.Precision : DefaultPrecision;
  UINTN Count = Text.Length(Spec.PrecisionGiven ? Spec.Precision : UNBOUNDED);
  UINTN Length = Maximum(Count, Precision);
  if (Spec.WidthGiven && !Spec.LeftAlign) {
    Fill(Excess(Spec.Width, Length), ' ');
  }
  Fill(Length - Count, ' ');
  Copy(Text, Count);
  if (Spec.WidthGiven && Spec.LeftAlign) {
    Fill(Excess(Spec.Width, Length), ' ');
  }
}

// The nested texts are built in the work buffer by a second run of the engine
// (ASCII in and out), which itself never needs a nested text.
const CHAR8 *ENGINE::GuidText(const UINT8 *Guid) {
  // Signed arguments because the engine reads 'x' as a 32-bit int.
  FormatWithFlags(Work_, sizeof(Work_), 0, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  (INT32)LoadLe32(Guid), (INT32)LoadLe16(Guid + 4), (INT32)LoadLe16(Guid + 6),
                  (INT32)Guid[8], (INT32)Guid[9], (INT32)Guid[10], (INT32)Guid[11], (INT32)Guid[12],
                  (INT32)Guid[13], (INT32)Guid[14], (INT32)Guid[15]);
  return Work_;
}

const CHAR8 *ENGINE::TimeText(const UINT8 *Time) {
  FormatWithFlags(Work_, sizeof(Work_), 0, "%02d/%02d/%04d  %02d:%02d",
                  (INT32)Time[offsetof(EFI_TIME, Month)], (INT32)Time[offsetof(EFI_TIME, Day)],
                  (INT32)LoadLe16(Time + offsetof(EFI_TIME, Year)),
                  (INT32)Time[offsetof(EFI_TIME, Hour)], (INT32)Time[offsetof(EFI_TIME, Minute)]);
  return Work_;
}

const CHAR8 *ENGINE::StatusText(EFI_STATUS Status) {
  if ((Status & EFI_ERROR_BIT) == 0) {
    if (Status <= LAST_NAMED_WARNING) {
      return STATUS_TEXT_TABLE[Status];
    }
  } else {
    UINTN Code = Status & ~EFI_ERROR_BIT;
    if (Code >= 1 && Code <= LAST_NAMED_ERROR) {
      return STATUS_TEXT_TABLE[Code + LAST_NAMED_WARNING];
    }
  }
  FormatWithFlags(Work_, sizeof(Work_), 0, "%08X", (INT32)(UINT32)Status);
  return Work_;
}

}  // namespace

UINTN FormatToBuffer(VOID *Buffer, UINTN BufferSize, UINTN Mode, const VOID *Format,
                     va_list Arguments) {
  if (BufferSize == 0) {
    return 0;
  }
  // A copy that can be handed on by address: a va_list parameter is not
  // itself a va_list object on every processor.
  va_list Local;
  va_copy(Local, Arguments);
  ENGINE Engine(Buffer, BufferSize, Mode, Format);
  UINTN Written = Engine.Run(&Local);
  va_end(Local);
  return Written;
}

UINTN FormatWithFlags(VOID *Buffer, UINTN BufferSize, UINTN Mode, const VOID *Format, ...) {
  va_list Arguments;
  va_start(Arguments, Format);
  UINTN Written = FormatToBuffer(Buffer, BufferSize, Mode, Format, Arguments);
  va_end(Arguments);
  return Written;
}

UINTN Ucs2FormatV(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, va_list Arguments) {
  return FormatToBuffer(Buffer, BufferSize / sizeof(CHAR16), PF_OUT_UCS2 | PF_FMT_UCS2, Format,
                        Arguments);
}

UINTN Ucs2Format(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  va_list Arguments;
  va_start(Arguments, Format);
  UINTN Written = Ucs2FormatV(Buffer, BufferSize, Format, Arguments);
  va_end(Arguments);
  return Written;
}

UINTN AsciiFormatV(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, va_list Arguments) {
  return FormatToBuffer(Buffer, BufferSize, 0, Format, Arguments);
}

UINTN AsciiFormat(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...) {
  va_list Arguments;
  va_start(Arguments, Format);
  UINTN Written = AsciiFormatV(Buffer, BufferSize, Format, Arguments);
  va_end(Arguments);
  return Written;
}

UINTN Ucs2FromValue(CHAR16 *Buffer, UINTN Flags, INT64 Value, UINTN Width) {
  if (Width == 0 || (Flags & PF_COMMAS) != 0) {
    Flags &= ~PF_ZERO_FILL;
  }
  if (Width == 0) {
    Width = WORK_BUFFER_CHARACTERS - 1;
  }
  CHAR16 *Position = Buffer;
  CHAR16 *End = Buffer + Width;
  UINT64 Magnitude = (UINT64)Value;
  if ((Flags & PF_HEX) == 0 && Value < 0) {
    *Position++ = u'-';
    Magnitude = 0 - Magnitude;
    Width--;
  }
  CHAR8 Work[WORK_BUFFER_CHARACTERS];
  CHAR8 *MostSignificant = DigitsReversed(Work, Magnitude, (Flags & PF_HEX) != 0 ? 16 : 10);
  UINTN Digits = (UINTN)(MostSignificant - Work);
  if ((Flags & PF_ZERO_FILL) != 0) {
    for (UINTN Zeros = Excess(Width, Digits); Zeros != 0 && Position < End; Zeros--) {
      *Position++ = u'0';
    }
  }
  for (UINTN Left = Digits; Left != 0 && Position < End; Left--) {
    *Position++ = (CHAR16)(UINT8)*MostSignificant--;
    if ((Flags & PF_COMMAS) != 0 && Left != 1 && (Left - 1) % 3 == 0 && Position < End) {
      *Position++ = u',';
    }
  }
  *Position = 0;
  return (UINTN)(Position - Buffer);
}
