// A modal box of text lines drawn in the middle of the text console.
#include <stdarg.h>

#include "support/hii.h"
#include "support/image_frame.h"

namespace {

constexpr CHAR16 BOX_TOP_LEFT = 0x250C;
constexpr CHAR16 BOX_TOP_RIGHT = 0x2510;
constexpr CHAR16 BOX_BOTTOM_LEFT = 0x2514;
constexpr CHAR16 BOX_BOTTOM_RIGHT = 0x2518;
constexpr CHAR16 BOX_HORIZONTAL = 0x2500;
constexpr CHAR16 BOX_VERTICAL = 0x2502;

// Columns that Text takes; with Limit, stops before the character that would
// pass it and gives in *Fitting how many characters fit.
UINTN DisplayWidth(const CHAR16 *Text, UINTN Limit, UINTN *Fitting) {
  UINTN Width = 0;
  UINTN CharWidth = 1;
  UINTN Index = 0;
  for (; Text[Index] != 0; Index++) {
    if (Text[Index] == NARROW_CHAR || Text[Index] == WIDE_CHAR) {
      CharWidth = Text[Index] == WIDE_CHAR ? 2 : 1;
      continue;
    }
    if (Width + CharWidth > Limit) {
      break;
    }
    Width += CharWidth;
  }
  if (Fitting != nullptr) {
    *Fitting = Index;
  }
  return Width;
}

// Console output in short runs from a small stack buffer, so that drawing never
// allocates.
class Writer {
 public:
  explicit Writer(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out) : Out_(Out) {}
  void At(UINTN Column, UINTN Row) {
    Flush();
    (VOID) Out_->SetCursorPosition(Out_, Column, Row);
  }
  void Put(CHAR16 C, UINTN Count = 1) {
    for (UINTN Index = 0; Index < Count; Index++) {
      if (Used_ == RUN) {
        Flush();
      }
      Run_[Used_++] = C;
    }
  }
  void Put(const CHAR16 *Text, UINTN Count) {
    for (UINTN Index = 0; Index < Count; Index++) {
      Put(Text[Index]);
    }
  }
  void Flush() {
    if (Used_ != 0) {
      Run_[Used_] = 0;
      (VOID) Out_->OutputString(Out_, Run_);
      Used_ = 0;
    }
  }

 private:
  static constexpr UINTN RUN = 32;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out_;
  CHAR16 Run_[RUN + 1] = {};
  UINTN Used_ = 0;
};

// Reads that may fail in a row (an input error, or a key event that cannot be
// waited for, as above TPL_APPLICATION) before the wait is given up.
constexpr UINTN KEY_WAIT_FAILURES = 8;

// The key pressed; no key (all zero) once the input has failed
// KEY_WAIT_FAILURES times in a row, rather than spinning on it for ever.
VOID KeyWait(EFI_INPUT_KEY *Key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = gST->ConIn;
  // WaitForEvent may only be called at TPL_APPLICATION; raising to the top
  // tells what the caller runs at.
  EFI_TPL Caller = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Caller);
  BOOLEAN CanWait = Caller == TPL_APPLICATION;
  for (UINTN Failures = 0; Failures < KEY_WAIT_FAILURES;) {
    EFI_STATUS Status = In->ReadKeyStroke(In, Key);
    if (Status == EFI_SUCCESS) {
      return;
    }
    UINTN Index = 0;
    if (Status != EFI_NOT_READY || !CanWait ||
        EFI_ERROR(gBS->WaitForEvent(1, &In->WaitForKey, &Index))) {
      Failures++;
    } else {
      Failures = 0;
    }
  }
  Key->ScanCode = SCAN_NULL;
  Key->UnicodeChar = 0;
}

}  // namespace

VOID PopUpMessage(UINTN Attribute, EFI_INPUT_KEY *Key, ...) {
  va_list Lines;
  va_start(Lines, Key);
  UINTN Count = 0;
  UINTN Widest = 0;
  for (const CHAR16 *Line = va_arg(Lines, const CHAR16 *); Line != nullptr;
       Line = va_arg(Lines, const CHAR16 *)) {
    UINTN Width = DisplayWidth(Line, ~UINTN(0), nullptr);
    Widest = Width > Widest ? Width : Widest;
    Count++;
  }
  va_end(Lines);

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  const SIMPLE_TEXT_OUTPUT_MODE Saved = *Out->Mode;
  UINTN Columns = 0;
  UINTN Rows = 0;
  (VOID) Out->QueryMode(Out, UINTN(Saved.Mode), &Columns, &Rows);
  (VOID) Out->EnableCursor(Out, FALSE);
  (VOID) Out->SetAttribute(Out, Attribute);

  // A screen too small for the frame shows no box, but the caller still gets the key.
  if (Columns >= 2 && Rows >= 3) {
    UINTN Shown = Count < Rows - 3 ? Count : Rows - 3;
    UINTN Inner = Widest < Columns - 2 ? Widest : Columns - 2;
    UINTN Top = (Rows - 3 - Shown) / 2;
    UINTN Left = (Columns - 2 - Inner) / 2;
    Writer Draw(Out);
    Draw.At(Left, Top);
    Draw.Put(BOX_TOP_LEFT);
    Draw.Put(BOX_HORIZONTAL, Inner);
    Draw.Put(BOX_TOP_RIGHT);
    va_start(Lines, Key);
    for (UINTN Index = 0; Index < Shown; Index++) {
      const CHAR16 *Line = va_arg(Lines, const CHAR16 *);
      UINTN Row = Top + 1 + Index;
      Draw.At(Left, Row);
      Draw.Put(BOX_VERTICAL);
      Draw.Put(u' ', Inner);
      Draw.Put(BOX_VERTICAL);
      UINTN Characters = 0;
      UINTN Width = DisplayWidth(Line, ~UINTN(0), &Characters);
      // A line may leave the console drawing wide glyphs; what follows it
      // (the dots, the next frame) is narrow again.
      if (Width <= Inner) {
        Draw.At(Left + 1 + (Inner - Width) / 2, Row);
        Draw.Put(Line, Characters);
        Draw.Put(NARROW_CHAR);
      } else {
        UINTN Dots = Inner < 3 ? Inner : 3;
        DisplayWidth(Line, Inner - Dots, &Characters);
        Draw.At(Left + 1, Row);
        Draw.Put(Line, Characters);
        Draw.Put(NARROW_CHAR);
        Draw.Put(u'.', Dots);
      }
    }
    va_end(Lines);
    Draw.At(Left, Top + Shown + 1);
    Draw.Put(BOX_BOTTOM_LEFT);
    Draw.Put(BOX_HORIZONTAL, Inner);
    Draw.Put(BOX_BOTTOM_RIGHT);
    Draw.Flush();
  }

  (VOID) Out->EnableCursor(Out, Saved.CursorVisible);
  (VOID) Out->SetCursorPosition(Out, UINTN(Saved.CursorColumn), UINTN(Saved.CursorRow));
  (VOID) Out->SetAttribute(Out, UINTN(Saved.Attribute));
  if (Key != nullptr) {
    KeyWait(Key);
  }
}
