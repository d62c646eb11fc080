// Finding the shell, parsing a command line and printing messages.
#include "drivers/tessaly/shell_support.h"

#include "support/hii.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"
#include "support/print.h"

EFI_SHELL_PROTOCOL *gShell;
EFI_SHELL_PARAMETERS_PROTOCOL *gShellParameters;
// Looked up by the first comparison that needs it and then kept. While it is null, each comparison
// tries the lookup again.
static EFI_UNICODE_COLLATION_PROTOCOL *gCollation;

// The two scratch buffers of the message printer.
static constexpr UINTN MessageBufferSize = 16000;
// Characters of one console print.
static constexpr UINTN ConsoleBufferUnits = 320;

// Null means "not found" throughout: ParseCommandLine refuses to run without gShellParameters, and
// ReleaseShellAccess closes only what is set.
EFI_STATUS EFIAPI ShellAccessConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gShell = nullptr;
  gShellParameters = nullptr;
  gCollation = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ShellAccessDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ReleaseShellAccess();
  return EFI_SUCCESS;
}

// Must succeed before messages are printed, since WriteOut uses both pointers unchecked. Each call
// looks both interfaces up anew and overwrites the previous result.
EFI_STATUS InitShellAccess() {
  if (EFI_ERROR(gBS->OpenProtocol(gImageHandle, &EFI_SHELL_PROTOCOL_GUID,
                                  reinterpret_cast<VOID **>(&gShell), gImageHandle, nullptr,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL)) &&
      EFI_ERROR(gBS->LocateProtocol(&EFI_SHELL_PROTOCOL_GUID, nullptr,
                                    reinterpret_cast<VOID **>(&gShell)))) {
    gShell = nullptr;
  }
  // There is no search beyond the image handle here, because the arguments and the standard output
  // belong to one invocation and another handle's would be the wrong ones.
  if (EFI_ERROR(gBS->OpenProtocol(gImageHandle, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID,
                                  reinterpret_cast<VOID **>(&gShellParameters), gImageHandle,
                                  nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    gShellParameters = nullptr;
  }
  return gShell == nullptr || gShellParameters == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Clearing each pointer after closing makes a second call do nothing.
VOID ReleaseShellAccess() {
  if (gShell != nullptr) {
    (VOID) gBS->CloseProtocol(gImageHandle, &EFI_SHELL_PROTOCOL_GUID, gImageHandle, nullptr);
    gShell = nullptr;
  }
  if (gShellParameters != nullptr) {
    (VOID) gBS->CloseProtocol(gImageHandle, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, gImageHandle,
                              nullptr);
    gShellParameters = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Comparing option names
// ---------------------------------------------------------------------------

// Without the collation protocol names compare by their ASCII letters alone.
static INTN CompareWithoutCase(const CHAR16 *A, const CHAR16 *B) {
  if (gCollation == nullptr) {
    (VOID) gBS->LocateProtocol(&EFI_UNICODE_COLLATION_PROTOCOL2_GUID, nullptr,
                               reinterpret_cast<VOID **>(&gCollation));
  }
  if (gCollation != nullptr) {
    return gCollation->StriColl(gCollation, A, B);
  }
  // Stops at the first difference or at the end of A, so equal names leave both at their
  // terminators and give 0. "-i" against "-ib" ends with 0 minus 'B', a negative result.
  while (*A != 0 && Ucs2ToUpper(*A) == Ucs2ToUpper(*B)) {
    A++;
    B++;
  }
  return static_cast<INTN>(Ucs2ToUpper(*A)) - static_cast<INTN>(Ucs2ToUpper(*B));
}

static BOOLEAN StartsWith(const CHAR16 *Text, const CHAR16 *Prefix, BOOLEAN IgnoreCase) {
  // A Text shorter than Prefix fails at its own terminator, so nothing behind it is read. An empty
  // Prefix matches everything.
  for (; *Prefix != 0; Prefix++, Text++) {
    BOOLEAN Same = IgnoreCase ? Ucs2ToUpper(*Text) == Ucs2ToUpper(*Prefix) : *Text == *Prefix;
    if (!Same) {
      return FALSE;
    }
  }
  return TRUE;
}

static BOOLEAN MatchesPrefix(const CHAR16 *Text, const CHAR16 *Prefix) {
  return StartsWith(Text, Prefix, FALSE) || StartsWith(Text, Prefix, TRUE);
}

static BOOLEAN Equal(const CHAR16 *A, const CHAR16 *B) {
  // The largest possible count removes the length limit, so the whole strings are compared, case
  // included.
  return Ucs2CompareN(A, B, ~static_cast<UINTN>(0)) == 0;
}

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------

static BOOLEAN IsNumber(const CHAR16 *Text, BOOLEAN AllowColon) {
  // A bare "0x" passes as a number, whereas the empty string does not.
  if ((Text[0] == u'0') && (Text[1] == u'x' || Text[1] == u'X')) {
    Text += 2;
    while (*Text == u'0') {
      Text++;
    }
    for (; *Text != 0; Text++) {
      if (!Ucs2IsHexDigit(*Text) && !(AllowColon && *Text == u':')) {
        return FALSE;
      }
    }
    return TRUE;
  }
  if (*Text == 0) {
    return FALSE;
  }
  for (; *Text != 0; Text++) {
    if (!(*Text >= u'0' && *Text <= u'9') && !(AllowColon && *Text == u':')) {
      return FALSE;
    }
  }
  return TRUE;
}

// With AlwaysAllowNumbers, "-5" is a value and "-x" still a flag. With AllowColon as well, "-1:30"
// is a value too.
static BOOLEAN LooksLikeFlag(const CHAR16 *Text, BOOLEAN AlwaysAllowNumbers, BOOLEAN AllowColon) {
  if (Text[0] != u'-' && Text[0] != u'+' && Text[0] != u'/') {
    return FALSE;
  }
  return !(AlwaysAllowNumbers && IsNumber(Text + 1, AllowColon));
}

// The table row the argument names, or null.
static const OPTION_SPEC *OptionFor(const OPTION_SPEC *Table, const CHAR16 *Argument) {
  // These two are accepted whatever the table holds, but only in this exact spelling. The array is
  // static because a pointer to one of its rows is returned.
  static constexpr OPTION_SPEC Always[] = {{u"-?", OPTION_FLAG}, {u"-b", OPTION_FLAG}};
  for (const OPTION_SPEC &Row : Always) {
    if (Equal(Argument, Row.Name)) {
      return &Row;
    }
  }
  // The first matching row wins, so a prefix row hides later rows that begin with the same text.
  for (const OPTION_SPEC *Row = Table; Row != nullptr && Row->Name != nullptr; Row++) {
    if (Row->Kind == OPTION_PREFIX ? MatchesPrefix(Argument, Row->Name)
                                   : CompareWithoutCase(Argument, Row->Name) == 0) {
      return Row;
    }
  }
  return nullptr;
}

static CHAR16 *Copy(const CHAR16 *Text) {
  return static_cast<CHAR16 *>(PoolAllocateCopy(Ucs2Size(Text), Text));
}

static VOID FreeEntry(PARSED_ARGUMENT *Entry) {
  if (Entry != nullptr) {
    PoolFree(Entry->Name);
    PoolFree(Entry->Value);
    PoolFree(Entry);
  }
}

// New entries go to the front.
static VOID LinkFront(LIST_LINK *Line, PARSED_ARGUMENT *Entry) {
  // Appending relative to the first link places the entry between the head and that link. A walk
  // therefore meets later arguments first, which is why positional arguments carry their own
  // number.
  ListAppend(Line->Next, &Entry->Link);
}

// Value, then a space and Next.
static BOOLEAN AppendValue(PARSED_ARGUMENT *Entry, const CHAR16 *Next) {
  UINTN Old = Entry->Value == nullptr ? 0 : Ucs2Length(Entry->Value);
  // Room for the old text, a space if there was a value, the new text and the terminator. Adding
  // "cd" to "ab" takes 2 + 1 + 2 + 1 = 6 characters for "ab cd".
  UINTN Units = Old + (Old != 0 || Entry->Value != nullptr ? 1 : 0) + Ucs2Length(Next) + 1;
  CHAR16 *Joined = static_cast<CHAR16 *>(PoolAllocateZero(Units * sizeof(CHAR16)));
  if (Joined == nullptr) {
    return FALSE;
  }
  if (Entry->Value != nullptr) {
    Ucs2Copy(Joined, Entry->Value);
    Ucs2Append(Joined, u" ");
    PoolFree(Entry->Value);
  }
  Ucs2Append(Joined, Next);
  Entry->Value = Joined;
  return TRUE;
}

// Goes through the arguments once, with at most one option waiting for values. A known option ends
// the wait and starts its own entry, other text feeds the waiting option, and whatever is left
// becomes a positional argument. The waiting entry is in no list until it is complete, so error
// paths have to free it separately. The caller releases the result with FreeParsedLine.
EFI_STATUS ParseArguments(const OPTION_SPEC *Table, CHAR16 *const *Argv, UINTN Argc,
                          LIST_LINK **Line, CHAR16 **Problem, BOOLEAN AutoPageBreak,
                          BOOLEAN AlwaysAllowNumbers) {
  *Line = nullptr;
  if (Problem != nullptr) {
    *Problem = nullptr;
  }
  if (Argc == 0 || Argv == nullptr) {
    return EFI_SUCCESS;
  }
  LIST_LINK *Head = PoolNew<LIST_LINK>();
  if (Head == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ListInit(Head);
  PARSED_ARGUMENT *Waiting = nullptr;
  UINTN Wanted = 0;  // values the waiting option still takes; ~0 for all that follow
  UINT64 Position = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < Argc && Status == EFI_SUCCESS; Index++) {
    const CHAR16 *Argument = Argv[Index];
    // A null argument is passed over and uses up no position.
    if (Argument == nullptr) {
      continue;
    }
    const OPTION_SPEC *Option = OptionFor(Table, Argument);
    if (Option != nullptr) {
      // The previous option is closed with the values it has so far; too few values are not an
      // error.
      if (Waiting != nullptr) {
        LinkFront(Head, Waiting);
        Waiting = nullptr;
      }
      PARSED_ARGUMENT *Entry = PoolNew<PARSED_ARGUMENT>();
      if (Entry == nullptr || (Entry->Name = Copy(Argument)) == nullptr) {
        FreeEntry(Entry);
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      Entry->Kind = Option->Kind;
      Entry->Position = ~static_cast<UINT64>(0);
      // A flag or a prefix row takes no further argument and is linked at once. The all-ones count
      // for OPTION_REST_VALUE is never decremented, so such an option collects until another known
      // option or the end of the line.
      Wanted = Option->Kind == OPTION_VALUE || Option->Kind == OPTION_TIME_VALUE ? 1
               : Option->Kind == OPTION_DOUBLE_VALUE                             ? 2
               : Option->Kind == OPTION_REST_VALUE ? ~static_cast<UINTN>(0)
                                                   : 0;
      if (Wanted == 0) {
        LinkFront(Head, Entry);
      } else {
        Waiting = Entry;
      }
      continue;
    }
    BOOLEAN TimeValue = Waiting != nullptr && Waiting->Kind == OPTION_TIME_VALUE;
    if (Waiting != nullptr && !LooksLikeFlag(Argument, AlwaysAllowNumbers, TimeValue)) {
      if (!AppendValue(Waiting, Argument)) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      // A double value given as "a" and "b" goes from 2 to 1 to 0 and is then linked with the
      // single Value "a b".
      if (Wanted != ~static_cast<UINTN>(0) && --Wanted == 0) {
        LinkFront(Head, Waiting);
        Waiting = nullptr;
      }
      continue;
    }
    // Reached with an option still waiting only if the argument looks like a flag, so in that case
    // it always ends in this error.
    if (LooksLikeFlag(Argument, AlwaysAllowNumbers, FALSE)) {
      if (Problem != nullptr) {
        *Problem = Copy(Argument);
      }
      Status = EFI_VOLUME_CORRUPTED;
      break;
    }
    // A caret lets a value begin like a flag.
    if (Argument[0] == u'^' &&
        (Argument[1] == u'+' || Argument[1] == u'/' || Argument[1] == u'-')) {
      Argument++;
    }
    PARSED_ARGUMENT *Entry = PoolNew<PARSED_ARGUMENT>();
    if (Entry == nullptr || (Entry->Value = Copy(Argument)) == nullptr) {
      FreeEntry(Entry);
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    Entry->Kind = OPTION_POSITION;
    Entry->Position = Position++;
    LinkFront(Head, Entry);
  }
  // On success an option at the end of the line is kept even when its values never came, and Value
  // may then be null. On failure FreeParsedLine cannot reach the entry, so it is freed here.
  if (Waiting != nullptr) {
    if (Status == EFI_SUCCESS) {
      LinkFront(Head, Waiting);
    } else {
      FreeEntry(Waiting);
    }
  }
  if (EFI_ERROR(Status)) {
    FreeParsedLine(Head);
    return Status;
  }
  // Done only after the whole line has parsed, so a faulty command line does not change the
  // shell's paging.
  if (AutoPageBreak && HasFlag(Head, u"-b") && gShell != nullptr) {
    gShell->EnablePageBreak();
  }
  *Line = Head;
  return EFI_SUCCESS;
}

EFI_STATUS ParseCommandLine(const OPTION_SPEC *Table, LIST_LINK **Line, CHAR16 **Problem,
                            BOOLEAN AutoPageBreak, BOOLEAN AlwaysAllowNumbers) {
  if (gShellParameters == nullptr) {
    *Line = nullptr;
    return EFI_NOT_FOUND;
  }
  return ParseArguments(Table, gShellParameters->Argv, gShellParameters->Argc, Line, Problem,
                        AutoPageBreak, AlwaysAllowNumbers);
}

// Finds options as they were typed. For a prefix entry the typed text only has to begin with Name,
// while other kinds must match in full, ignoring case.
BOOLEAN HasFlag(const LIST_LINK *Line, const CHAR16 *Name) {
  if (Line == nullptr || Name == nullptr) {
    return FALSE;
  }
  for (const PARSED_ARGUMENT *Entry :
       LIST_VIEW<&PARSED_ARGUMENT::Link>(const_cast<LIST_LINK *>(Line))) {
    if (Entry->Name == nullptr) {
      continue;
    }
    if (Entry->Kind == OPTION_PREFIX ? MatchesPrefix(Entry->Name, Name)
                                     : CompareWithoutCase(Entry->Name, Name) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// The returned text still belongs to the parsed line and is gone after FreeParsedLine. Null means
// there is no such position.
const CHAR16 *GetPositionalValue(const LIST_LINK *Line, UINT64 Position) {
  if (Line == nullptr) {
    return nullptr;
  }
  for (const PARSED_ARGUMENT *Entry :
       LIST_VIEW<&PARSED_ARGUMENT::Link>(const_cast<LIST_LINK *>(Line))) {
    if (Entry->Name == nullptr && Entry->Position == Position) {
      return Entry->Value;
    }
  }
  return nullptr;
}

// Includes the command name when the argument vector starts with it, as the shell's does.
UINTN CountPositionals(const LIST_LINK *Line) {
  UINTN Count = 0;
  if (Line != nullptr) {
    for (const PARSED_ARGUMENT *Entry :
         LIST_VIEW<&PARSED_ARGUMENT::Link>(const_cast<LIST_LINK *>(Line))) {
      Count += Entry->Name == nullptr ? 1 : 0;
    }
  }
  return Count;
}

// Accepts null, which is what a failed or empty parse leaves in *Line. The head was allocated
// separately from the entries and goes last.
VOID FreeParsedLine(LIST_LINK *Line) {
  if (Line == nullptr) {
    return;
  }
  for (PARSED_ARGUMENT *Entry : LIST_VIEW<&PARSED_ARGUMENT::Link>(Line)) {
    ListUnlink(&Entry->Link);
    FreeEntry(Entry);
  }
  PoolFree(Line);
}

// ---------------------------------------------------------------------------
// Printing messages
// ---------------------------------------------------------------------------

// Writes Units characters to the shell's standard output.
static EFI_STATUS WriteOut(const CHAR16 *Text, UINTN Units) {
  // Empty runs are normal, for instance when a message starts with a colour escape or has two in a
  // row.
  if (Units == 0) {
    return EFI_SUCCESS;
  }
  UINTN Size = Units * sizeof(CHAR16);
  return gShell->WriteFile(gShellParameters->StdOut, &Size, const_cast<CHAR16 *>(Text));
}

// Copies From to To with every "%" followed by Letter doubled.
static VOID Protect(const CHAR16 *From, CHAR16 *To, UINTN ToUnits, CHAR16 Letter) {
  UINTN At = 0;
  // Each pass may write two characters and the terminator still has to fit, hence the margin of 2.
  // Text that does not fit is cut off.
  for (; *From != 0 && At + 2 < ToUnits; From++) {
    if (From[0] == u'%' && From[1] == Letter) {
      To[At++] = u'%';
    }
    To[At++] = *From;
  }
  To[At] = 0;
}

static EFI_STATUS PrintWorker(INTN Column, INTN Row, const CHAR16 *Format, va_list Arguments) {
  CHAR16 *First = static_cast<CHAR16 *>(PoolAllocateZero(MessageBufferSize));
  CHAR16 *Second = static_cast<CHAR16 *>(PoolAllocateZero(MessageBufferSize));
  // Either buffer may be the one that failed, so both are handed back.
  if (First == nullptr || Second == nullptr) {
    PoolFree(First);
    PoolFree(Second);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  // Kept so that "%N" and the end of the message can restore the colours found on entry.
  INT32 Remembered = Out->Mode->Attribute;
  UINTN Units = MessageBufferSize / sizeof(CHAR16);
  // The formatter would take the colour escapes for conversions, so "%N" becomes "%%N" here and
  // formatting turns it back into "%N" for the loop below. The five passes swap the buffers each
  // time and leave the result in First, which frees Second for the output.
  Protect(Format, First, Units, u'N');
  Protect(First, Second, Units, u'E');
  Protect(Second, First, Units, u'H');
  Protect(First, Second, Units, u'B');
  Protect(Second, First, Units, u'V');
  (VOID) Ucs2FormatV(Second, MessageBufferSize, First, Arguments);
  // The cursor moves only when both coordinates are given; a single -1 leaves it where it is.
  if (Column != -1 && Row != -1) {
    (VOID) Out->SetCursorPosition(Out, static_cast<UINTN>(Column), static_cast<UINTN>(Row));
  }
  // Bits 4 to 6 of a UEFI text attribute are the background. With 0x17, light grey on blue, this
  // gives 0x10, and "%E" then sets 0x1E, yellow on the same blue.
  UINTN Background = static_cast<UINTN>(Remembered) & 0x70;
  EFI_STATUS Status = EFI_SUCCESS;
  const CHAR16 *Run = Second;
  // Run marks the start of the text not yet written and At looks for the next "%" or the end.
  // "ab%Hcd" writes "ab", switches to white, then writes "cd".
  for (const CHAR16 *At = Second; !EFI_ERROR(Status);) {
    if (*At != 0 && *At != u'%') {
      At++;
      continue;
    }
    // The pending text has to go out before the attribute changes, or it would appear in the new
    // colour.
    Status = WriteOut(Run, static_cast<UINTN>(At - Run));
    if (EFI_ERROR(Status) || *At == 0) {
      break;
    }
    CHAR16 Next = At[1];
    Run = At + 2;
    // The test against Second keeps At[-1] from reading in front of the buffer. For "^%N" the
    // percent sign replaces the caret on the screen and "N" follows as ordinary text.
    if (At != Second && At[-1] == u'^') {
      // The caret is on the screen already: step back over it.
      (VOID) Out->SetCursorPosition(Out, Out->Mode->CursorColumn - 1, Out->Mode->CursorRow);
      Status = WriteOut(u"%", 1);
      Run = At + 1;
    } else if (Next == u'N') {
      (VOID) Out->SetAttribute(Out, static_cast<UINTN>(Remembered));
    } else if (Next == u'E') {
      (VOID) Out->SetAttribute(Out, Background | 0x0E);
    } else if (Next == u'H') {
      (VOID) Out->SetAttribute(Out, Background | 0x0F);
    } else if (Next == u'B') {
      (VOID) Out->SetAttribute(Out, Background | 0x01);
    } else if (Next == u'V') {
      (VOID) Out->SetAttribute(Out, Background | 0x02);
    } else {
      // A percent sign without a known letter is printed as it is, and only that one character is
      // skipped. This also covers one at the very end, where Run must not pass the terminator.
      Status = WriteOut(u"%", 1);
      Run = At + 1;
    }
    At = Run;
  }
  (VOID) Out->SetAttribute(Out, static_cast<UINTN>(Remembered));
  PoolFree(First);
  PoolFree(Second);
  return Status;
}

EFI_STATUS PrintHiiMessage(INTN Column, INTN Row, const CHAR8 *Language, EFI_STRING_ID StringId,
                           EFI_HII_HANDLE HiiHandle, ...) {
  // The lookup returns a pool string that belongs to this function, so it is freed once the
  // message is printed.
  CHAR16 *Format = HiiStringGet(HiiHandle, StringId, Language);
  if (Format == nullptr) {
    return EFI_NOT_FOUND;
  }
  va_list Arguments;
  va_start(Arguments, HiiHandle);
  EFI_STATUS Status = PrintWorker(Column, Row, Format, Arguments);
  va_end(Arguments);
  PoolFree(Format);
  return Status;
}

UINTN PrintToConsole(const CHAR16 *Format, ...) {
  // One character more than the limit for the terminator: 321 * 2 = 642 bytes.
  UINTN Size = (ConsoleBufferUnits + 1) * sizeof(CHAR16);
  CHAR16 *Buffer = static_cast<CHAR16 *>(PoolAllocate(Size));
  if (Buffer == nullptr) {
    return 0;
  }
  va_list Arguments;
  va_start(Arguments, Format);
  UINTN Count = Ucs2FormatV(Buffer, Size, Format, Arguments);
  va_end(Arguments);
  // Writes to the firmware console and not to the shell's standard output, so it needs no
  // InitShellAccess and ignores output redirection.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  if (Count != 0 && Out != nullptr && EFI_ERROR(Out->OutputString(Out, Buffer))) {
    Count = 0;
  }
  PoolFree(Buffer);
  return Count;
}
