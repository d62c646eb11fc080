// Memory, string and list operations. This file is compiled without builtins
// so that the loops below stay loops instead of becoming calls to a C library
// that the images do not have.
#include "support/primitives.h"

namespace {

// Word access to caller memory of any type: may_alias keeps the compiler from
// assuming the words cannot overlap the caller's objects.
typedef UINT64 __attribute__((may_alias)) WORD64;
typedef UINT32 __attribute__((may_alias)) WORD32;
// Alignment 1 lets MemFill16 write units at odd addresses.
typedef UINT16 __attribute__((may_alias, aligned(1))) UNIT16;

// Unit must be a power of two, so that Unit - 1 masks the low bits: 0x1004 & 7 is 4, hence not a
// multiple of 8.
inline bool IsMultipleOf(UINTN Address, UINTN Unit) {
  return (Address & (Unit - 1)) == 0;
}

// ASCII operations compare and subtract bytes as signed values, whatever the
// signedness of char on the processor.
inline INTN SignedByte(CHAR8 C) {
  return (INTN)(INT8)C;
}

// Copies Count units of type UNIT upwards from the given addresses.
template <typename UNIT>
inline void CopyUp(UINTN To, UINTN From, UINTN Count) {
  UNIT *D = (UNIT *)To;
  const UNIT *S = (const UNIT *)From;
  for (; Count != 0; Count--) {
    *D++ = *S++;
  }
}

// Copies Count units of type UNIT downwards, ending just below the given
// addresses.
template <typename UNIT>
inline void CopyDown(UINTN ToEnd, UINTN FromEnd, UINTN Count) {
  UNIT *D = (UNIT *)ToEnd;
  const UNIT *S = (const UNIT *)FromEnd;
  for (; Count != 0; Count--) {
    *--D = *--S;
  }
}

// The shared body of the two hexadecimal parsers; UNIT is CHAR16 or CHAR8.
template <typename UNIT>
UINT64 ParseHex(const UNIT *S, BOOLEAN (*IsHexDigit)(UNIT), UINTN (*DigitValue)(UNIT)) {
  const UNIT *Start = S;
  while (*S == '\t' || *S == ' ') {
    S++;
  }
  // This loop also takes the 0 of "0x", which is why the prefix test below looks back at S[-1].
  // The comparison with Start there keeps that look back from reading before the string.
  while (*S == '0') {
    S++;
  }
  if (*S == 'x' || *S == 'X') {
    // Only "0x" introduces a number; an 'x' on its own (or after blanks) does not.
    if (S == Start || S[-1] != '0') {
      return 0;
    }
    S++;
  }
  UINT64 Value = 0;
  while (IsHexDigit(*S)) {
    // For "0x1F" Value goes from 0 to 1 and then to 1 * 16 + 15 = 31.
    Value = Value * 16 + DigitValue(*S);
    S++;
  }
  return Value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

VOID *MemFill(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  // Words are used only from an aligned start with at least one whole word to fill; otherwise the
  // 4-byte case is tried, and then single bytes.
  if (Length >= 8 && IsMultipleOf((UINTN)Bytes, 8)) {
    // The multiplication repeats the byte in all eight positions: 0x5A becomes 0x5A5A5A5A5A5A5A5A.
    UINT64 Pattern = Value * 0x0101010101010101ULL;
    WORD64 *Words = (WORD64 *)Bytes;
    for (UINTN Count = Length / 8; Count != 0; Count--) {
      *Words++ = Pattern;
    }
    Bytes = (UINT8 *)Words;
    Length %= 8;
  } else if (Length >= 4 && IsMultipleOf((UINTN)Bytes, 4)) {
    UINT32 Pattern = Value * 0x01010101U;
    WORD32 *Words = (WORD32 *)Bytes;
    for (UINTN Count = Length / 4; Count != 0; Count--) {
      *Words++ = Pattern;
    }
    Bytes = (UINT8 *)Words;
    Length %= 4;
  }
  // Writes what the word loops left over, or the whole range if neither ran. An aligned 29-byte
  // fill takes three 8-byte words and then 5 bytes here.
  while (Length-- != 0) {
    *Bytes++ = Value;
  }
  return Buffer;
}

VOID *MemZero(VOID *Buffer, UINTN Length) {
  return MemFill(Buffer, Length, 0);
}

VOID *MemFill16(VOID *Buffer, UINTN Length, UINT16 Value) {
  UNIT16 *Units = (UNIT16 *)Buffer;
  for (UINTN Index = Length / 2; Index != 0; Index--) {
    Units[Index - 1] = Value;
  }
  return Buffer;
}

VOID *MemMove(VOID *Destination, const VOID *Source, UINTN Length) {
  if (Length == 0 || Destination == Source) {
    return Destination;
  }
  UINTN To = (UINTN)Destination;
  UINTN From = (UINTN)Source;
  UINTN Unit = 1;
  // The OR has its low bits clear only if both addresses do, so one test covers source and
  // destination.
  if (Length >= 8 && IsMultipleOf(To | From, 8)) {
    Unit = 8;
  } else if (Length >= 4 && IsMultipleOf(To | From, 4)) {
    Unit = 4;
  }
  UINTN Words = Length / Unit;
  UINTN Tail = Length % Unit;
  // Split is the offset where whole units end and tail bytes begin. Length 29 with Unit 8 gives
  // Words 3, Tail 5 and Split 24; with Unit 1 the tail is empty.
  UINTN Split = Length - Tail;

  // The direction also fixes the place of the tail, which sits at the highest addresses: last when
  // copying up, first when copying down. Swapping that order could overwrite overlapping source
  // bytes before they are read.
  if (From > To) {
    // Forward: every write lands below the bytes still to be read.
    if (Unit == 8) {
      CopyUp<WORD64>(To, From, Words);
    } else if (Unit == 4) {
      CopyUp<WORD32>(To, From, Words);
    } else {
      CopyUp<UINT8>(To, From, Words);
    }
    CopyUp<UINT8>(To + Split, From + Split, Tail);
  } else {
    // Backward: every write lands above the bytes still to be read.
    CopyDown<UINT8>(To + Length, From + Length, Tail);
    if (Unit == 8) {
      CopyDown<WORD64>(To + Split, From + Split, Words);
    } else if (Unit == 4) {
      CopyDown<WORD32>(To + Split, From + Split, Words);
    } else {
      CopyDown<UINT8>(To + Split, From + Split, Words);
    }
  }
  return Destination;
}

INTN MemCompare(const VOID *A, const VOID *B, UINTN Length) {
  if (Length == 0 || A == B) {
    return 0;
  }
  const UINT8 *Left = (const UINT8 *)A;
  const UINT8 *Right = (const UINT8 *)B;
  UINTN Index = 0;
  // Stopping at Length - 1 leaves Index on a valid byte even for equal ranges, so the subtraction
  // below serves both outcomes. Length 0 has to return earlier because Length - 1 would wrap.
  while (Index < Length - 1 && Left[Index] == Right[Index]) {
    Index++;
  }
  return (INTN)Left[Index] - (INTN)Right[Index];
}

// Moves the 16 bytes as two halves through byte-wise loads and stores, so neither pointer needs
// any alignment.
VOID *GuidCopy(VOID *Destination, const VOID *Source) {
  UINT8 *D = (UINT8 *)Destination;
  const UINT8 *S = (const UINT8 *)Source;
  StoreLe64(D, LoadLe64(S));
  StoreLe64(D + 8, LoadLe64(S + 8));
  return Destination;
}

BOOLEAN GuidEqual(const VOID *A, const VOID *B) {
  return MemCompare(A, B, sizeof(EFI_GUID)) == 0 ? TRUE : FALSE;
}

UINT8 Sum8(const VOID *Buffer, UINTN Length) {
  const UINT8 *Bytes = (const UINT8 *)Buffer;
  UINT8 Sum = 0;
  for (UINTN Index = 0; Index < Length; Index++) {
    Sum = (UINT8)(Sum + Bytes[Index]);
  }
  return Sum;
}

UINT8 Checksum8(const VOID *Buffer, UINTN Length) {
  // A sum of 0xF0 gives 0x10, and a sum of 0 gives 0.
  return (UINT8)(0 - Sum8(Buffer, Length));
}

// ---------------------------------------------------------------------------
// UCS-2 strings
// ---------------------------------------------------------------------------

UINTN Ucs2Length(const CHAR16 *S) {
  UINTN Length = 0;
  while (S[Length] != 0) {
    Length++;
  }
  return Length;
}

UINTN Ucs2Size(const CHAR16 *S) {
  return (Ucs2Length(S) + 1) * sizeof(CHAR16);
}

CHAR16 *Ucs2Copy(CHAR16 *D, const CHAR16 *S) {
  UINTN Index = 0;
  // The test comes after the store, so the terminator is copied too, and an empty S still writes
  // one unit.
  do {
    D[Index] = S[Index];
  } while (S[Index++] != 0);
  return D;
}

CHAR16 *Ucs2CopyN(CHAR16 *D, const CHAR16 *S, UINTN N) {
  UINTN Index = 0;
  for (; Index < N && S[Index] != 0; Index++) {
    D[Index] = S[Index];
  }
  // Index carries on from the first loop: "AB" with N 5 gives two letters and three zeros.
  for (; Index < N; Index++) {
    D[Index] = 0;
  }
  return D;
}

CHAR16 *Ucs2Append(CHAR16 *D, const CHAR16 *S) {
  // The copy begins on D's terminator. S must not be D itself, because that terminator would be
  // overwritten before the copy reached it and the loop would not stop.
  Ucs2Copy(D + Ucs2Length(D), S);
  return D;
}

CHAR16 *Ucs2AppendN(CHAR16 *D, const CHAR16 *S, UINTN N) {
  UINTN Length = Ucs2Length(D);
  Ucs2CopyN(D + Length, S, N);
  // Needed when S has N or more units, since Ucs2CopyN then writes no terminator. For a shorter S
  // the zero padding has already ended the string.
  D[Length + N] = 0;
  return D;
}

INTN Ucs2CompareN(const CHAR16 *A, const CHAR16 *B, UINTN N) {
  if (N == 0) {
    return 0;
  }
  UINTN Index = 0;
  // Testing only A for the terminator is enough, because a B that ends earlier differs there. "AB"
  // against "ABC" gives 0 - 'C' for N 3, but 0 for N 2, where the walk stops on the equal 'B'.
  while (A[Index] != 0 && A[Index] == B[Index] && Index != N - 1) {
    Index++;
  }
  return (INTN)A[Index] - (INTN)B[Index];
}

const CHAR16 *Ucs2Find(const CHAR16 *Haystack, const CHAR16 *Needle) {
  if (*Needle == 0) {
    return Haystack;
  }
  // Each start position is compared afresh, so overlapping prefixes are not missed: "AAB" in
  // "AAAB" fails at position 0 and matches at 1.
  for (; *Haystack != 0; Haystack++) {
    // A haystack shorter than the needle ends the inner walk at its
    // terminator, which never equals a needle unit.
    UINTN Index = 0;
    while (Needle[Index] != 0 && Haystack[Index] == Needle[Index]) {
      Index++;
    }
    if (Needle[Index] == 0) {
      return Haystack;
    }
  }
  return nullptr;
}

CHAR16 Ucs2ToUpper(CHAR16 C) {
  return (C >= u'a' && C <= u'z') ? (CHAR16)(C - (u'a' - u'A')) : C;
}

BOOLEAN Ucs2IsHexDigit(CHAR16 C) {
  return ((C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F') || (C >= u'a' && C <= u'f')) ? TRUE
                                                                                            : FALSE;
}

UINTN Ucs2HexDigitValue(CHAR16 C) {
  if (C >= u'0' && C <= u'9') {
    return (UINTN)(C - u'0');
  }
  // Maps letters to 10 through 15: 'A' is 0x41, and 0x41 - 0x37 = 10; 'f' is raised to 'F' first
  // and gives 15.
  return (UINTN)Ucs2ToUpper(C) - 0x37;
}

UINT64 Ucs2ParseHex(const CHAR16 *S) {
  return ParseHex<CHAR16>(S, Ucs2IsHexDigit, Ucs2HexDigitValue);
}

// ---------------------------------------------------------------------------
// ASCII strings
// ---------------------------------------------------------------------------

UINTN AsciiLength(const CHAR8 *S) {
  UINTN Length = 0;
  while (S[Length] != 0) {
    Length++;
  }
  return Length;
}

UINTN AsciiSize(const CHAR8 *S) {
  return AsciiLength(S) + 1;
}

CHAR8 *AsciiCopy(CHAR8 *D, const CHAR8 *S) {
  UINTN Index = 0;
  do {
    D[Index] = S[Index];
  } while (S[Index++] != 0);
  return D;
}

INTN AsciiCompare(const CHAR8 *A, const CHAR8 *B) {
  UINTN Index = 0;
  while (A[Index] != 0 && A[Index] == B[Index]) {
    Index++;
  }
  // Signed bytes decide the order: 0x80 counts as -128 and so sorts below 'A', and even below the
  // terminator.
  return SignedByte(A[Index]) - SignedByte(B[Index]);
}

INTN AsciiCompareN(const CHAR8 *A, const CHAR8 *B, UINTN N) {
  if (N == 0) {
    return 0;
  }
  UINTN Index = 0;
  while (A[Index] != 0 && A[Index] == B[Index] && Index != N - 1) {
    Index++;
  }
  return SignedByte(A[Index]) - SignedByte(B[Index]);
}

CHAR8 AsciiToUpper(CHAR8 C) {
  return (C >= 'a' && C <= 'z') ? (CHAR8)(C - ('a' - 'A')) : C;
}

BOOLEAN AsciiIsHexDigit(CHAR8 C) {
  return ((C >= '0' && C <= '9') || (C >= 'A' && C <= 'F') || (C >= 'a' && C <= 'f')) ? TRUE
                                                                                      : FALSE;
}

UINTN AsciiHexDigitValue(CHAR8 C) {
  if (C >= '0' && C <= '9') {
    return (UINTN)(C - '0');
  }
  return (UINTN)(UINT8)AsciiToUpper(C) - 0x37;
}

UINT64 AsciiParseDecimal(const CHAR8 *S) {
  while (*S == '\t' || *S == ' ') {
    S++;
  }
  while (*S == '0') {
    S++;
  }
  UINT64 Value = 0;
  // A string with no digit here leaves Value at 0, so the result cannot tell "0" from text that is
  // not a number. " 0042x" gives 4, then 4 * 10 + 2 = 42, and stops at 'x'.
  while (*S >= '0' && *S <= '9') {
    Value = Value * 10 + (UINT64)(*S - '0');
    S++;
  }
  return Value;
}

// Follows the same rules as Ucs2ParseHex through the shared template: "0x10" gives 16, while "x10"
// gives 0.
UINT64 AsciiParseHex(const CHAR8 *S) {
  return ParseHex<CHAR8>(S, AsciiIsHexDigit, AsciiHexDigitValue);
}

// ---------------------------------------------------------------------------
// Lists
// ---------------------------------------------------------------------------

LIST_LINK *ListInit(LIST_LINK *Head) {
  // A head needs these self links before any other list call, since append and unlink follow links
  // without null checks. Running this on a filled list detaches the head from its elements.
  Head->Next = Head;
  Head->Prev = Head;
  return Head;
}

LIST_LINK *ListAppend(LIST_LINK *Head, LIST_LINK *Entry) {
  Entry->Next = Head;
  Entry->Prev = Head->Prev;
  // Has to come before Head->Prev changes, as that link still names the old tail. In an empty list
  // the old tail is Head itself, so this line sets Head->Next.
  Head->Prev->Next = Entry;
  Head->Prev = Entry;
  return Head;
}

BOOLEAN ListIsEmpty(const LIST_LINK *Head) {
  return Head->Next == Head ? TRUE : FALSE;
}

// Returns the head when Entry was the tail. Removing the sole element makes the head point to
// itself again. Entry must be in a list when this is called, because its links are used to rewrite
// both neighbours.
LIST_LINK *ListUnlink(LIST_LINK *Entry) {
  LIST_LINK *Next = Entry->Next;
  Next->Prev = Entry->Prev;
  Entry->Prev->Next = Next;
  return Next;
}
