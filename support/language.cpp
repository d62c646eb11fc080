// Names by language and the choice of the best language.
#include <stdarg.h>

#include "support/driver_model.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"

// The next ";"-separated code at or after S (runs of ";" skipped) and its
// length; null at the end of the list.
static const CHAR8 *NextCode(const CHAR8 *S, UINTN *Length) {
  while (*S == ';') {
    S++;
  }
  if (*S == '\0') {
    return nullptr;
  }
  UINTN Count = 0;
  while (S[Count] != '\0' && S[Count] != ';') {
    Count++;
  }
  *Length = Count;
  return S;
}

// Language begins with the Length bytes at Code, none of which is NUL. A
// shorter Language stops at its own NUL, which differs from every code byte,
// so nothing past its end is read.
static BOOLEAN StartsWith(const CHAR8 *Language, const CHAR8 *Code, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Language[Index] != Code[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// ISO 639-2 lists are packed three-byte codes. A list whose length is not a
// multiple of three has a partial code at its end; it is never a step, so the
// walk never runs past the terminator.
static BOOLEAN IsoStepAt(const CHAR8 *Supported, UINTN Offset) {
  return Supported[Offset] != '\0' && Supported[Offset + 1] != '\0' &&
         Supported[Offset + 2] != '\0';
}

static BOOLEAN IsoSupported(const CHAR8 *Language, const CHAR8 *Supported) {
  for (UINTN Offset = 0; IsoStepAt(Supported, Offset); Offset += 3) {
    if (StartsWith(Language, Supported + Offset, 3)) {
      return TRUE;
    }
  }
  return FALSE;
}

// RFC 4646 lists: a lookup needs the whole language to be one of the tags; an
// addition accepts a tag that the language begins with ("en" covers "en-US").
static BOOLEAN RfcSupported(const CHAR8 *Language, const CHAR8 *Supported, BOOLEAN WholeLanguage) {
  UINTN LanguageLength = AsciiLength(Language);
  UINTN Length = 0;
  for (const CHAR8 *Tag = NextCode(Supported, &Length); Tag != nullptr;
       Tag = NextCode(Tag + Length, &Length)) {
    if (WholeLanguage ? (Length == LanguageLength && StartsWith(Language, Tag, Length))
                      : (Length <= LanguageLength && StartsWith(Language, Tag, Length))) {
      return TRUE;
    }
  }
  return FALSE;
}

static BOOLEAN LanguageSupported(const CHAR8 *Language, const CHAR8 *Supported, BOOLEAN Iso,
                                 BOOLEAN WholeLanguage) {
  return Iso ? IsoSupported(Language, Supported) : RfcSupported(Language, Supported, WholeLanguage);
}

// The first entry with a code that Language begins with. Both modes walk the
// entry's ";"-separated codes, so "eng;en" serves "eng" and "en" alike.
static const LANGUAGE_NAME_ENTRY *FindEntry(const CHAR8 *Language,
                                            const LANGUAGE_NAME_ENTRY *Table) {
  for (const LANGUAGE_NAME_ENTRY *Entry = Table; Entry->Language != nullptr; Entry++) {
    UINTN Length = 0;
    for (const CHAR8 *Code = NextCode(Entry->Language, &Length); Code != nullptr;
         Code = NextCode(Code + Length, &Length)) {
      if (StartsWith(Language, Code, Length)) {
        return Entry;
      }
    }
  }
  return nullptr;
}

EFI_STATUS LanguageNameLookup(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                              const LANGUAGE_NAME_ENTRY *Table, CHAR16 **Name,
                              BOOLEAN Iso639Language) {
  if (Language == nullptr || Name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (SupportedLanguages == nullptr || Table == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (!LanguageSupported(Language, SupportedLanguages, Iso639Language, TRUE)) {
    return EFI_UNSUPPORTED;
  }
  const LANGUAGE_NAME_ENTRY *Entry = FindEntry(Language, Table);
  if (Entry == nullptr) {
    return EFI_UNSUPPORTED;
  }
  *Name = Entry->Name;
  return EFI_SUCCESS;
}

EFI_STATUS LanguageNameAdd(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                           LANGUAGE_NAME_ENTRY **Table, const CHAR16 *Name,
                           BOOLEAN Iso639Language) {
  if (Language == nullptr || Table == nullptr || Name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (SupportedLanguages == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (Name[0] == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!LanguageSupported(Language, SupportedLanguages, Iso639Language, FALSE)) {
    return EFI_UNSUPPORTED;
  }

  UINTN Count = 0;
  if (*Table != nullptr) {
    if (FindEntry(Language, *Table) != nullptr) {
      return EFI_ALREADY_STARTED;
    }
    while ((*Table)[Count].Language != nullptr) {
      Count++;
    }
  }

  // The old entries, the new one and the terminating null entry.
  auto *NewTable = static_cast<LANGUAGE_NAME_ENTRY *>(
      PoolAllocateZero((Count + 2) * sizeof(LANGUAGE_NAME_ENTRY)));
  CHAR8 *LanguageCopy = static_cast<CHAR8 *>(PoolAllocateCopy(AsciiSize(Language), Language));
  CHAR16 *NameCopy = static_cast<CHAR16 *>(PoolAllocateCopy(Ucs2Size(Name), Name));
  if (NewTable == nullptr || LanguageCopy == nullptr || NameCopy == nullptr) {
    if (NewTable != nullptr) {
      PoolFree(NewTable);
    }
    if (LanguageCopy != nullptr) {
      PoolFree(LanguageCopy);
    }
    if (NameCopy != nullptr) {
      PoolFree(NameCopy);
    }
    return EFI_OUT_OF_RESOURCES;
  }

  if (Count != 0) {
    MemMove(NewTable, *Table, Count * sizeof(LANGUAGE_NAME_ENTRY));
  }
  NewTable[Count].Language = LanguageCopy;
  NewTable[Count].Name = NameCopy;
  // The strings of the old entries now belong to the new array.
  if (*Table != nullptr) {
    PoolFree(*Table);
  }
  *Table = NewTable;
  return EFI_SUCCESS;
}

EFI_STATUS LanguageNameTableFree(LANGUAGE_NAME_ENTRY *Table) {
  if (Table == nullptr) {
    return EFI_SUCCESS;
  }
  for (LANGUAGE_NAME_ENTRY *Entry = Table; Entry->Language != nullptr; Entry++) {
    PoolFree(Entry->Language);
    if (Entry->Name != nullptr) {
      PoolFree(Entry->Name);
    }
  }
  PoolFree(Table);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Best language
// ---------------------------------------------------------------------------

// ISO 639-2: the first three-byte step that begins with the candidate's first
// (at most three) bytes.
static const CHAR8 *BestIsoMatch(const CHAR8 *Supported, const CHAR8 *Candidate,
                                 UINTN *MatchLength) {
  UINTN Length = AsciiLength(Candidate);
  if (Length > 3) {
    Length = 3;
  }
  if (Length == 0) {
    return nullptr;
  }
  for (UINTN Offset = 0; IsoStepAt(Supported, Offset); Offset += 3) {
    if (StartsWith(Candidate, Supported + Offset, Length)) {
      *MatchLength = 3;
      return Supported + Offset;
    }
  }
  return nullptr;
}

// RFC 4646: the first supported tag that begins with the candidate's first
// tag; failing that, with the candidate cut at its last "-", and so on.
static const CHAR8 *BestRfcMatch(const CHAR8 *Supported, const CHAR8 *Candidate,
                                 UINTN *MatchLength) {
  UINTN Length = 0;
  while (Candidate[Length] != '\0' && Candidate[Length] != ';') {
    Length++;
  }
  while (Length != 0) {
    UINTN TagLength = 0;
    for (const CHAR8 *Tag = NextCode(Supported, &TagLength); Tag != nullptr;
         Tag = NextCode(Tag + TagLength, &TagLength)) {
      if (Length <= TagLength && StartsWith(Tag, Candidate, Length)) {
        *MatchLength = TagLength;
        return Tag;
      }
    }
    UINTN Dash = Length;
    while (Dash != 0 && Candidate[Dash - 1] != '-') {
      Dash--;
    }
    // Dash is one past the last "-", or 0 when there is none.
    Length = Dash == 0 ? 0 : Dash - 1;
  }
  return nullptr;
}

CHAR8 *BestLanguage(const CHAR8 *SupportedLanguages, UINTN Iso639Language, ...) {
  if (SupportedLanguages == nullptr) {
    return nullptr;
  }
  va_list Candidates;
  va_start(Candidates, Iso639Language);
  CHAR8 *Result = nullptr;
  for (;;) {
    const CHAR8 *Candidate = va_arg(Candidates, const CHAR8 *);
    if (Candidate == nullptr) {
      break;
    }
    UINTN MatchLength = 0;
    const CHAR8 *Match = Iso639Language ? BestIsoMatch(SupportedLanguages, Candidate, &MatchLength)
                                        : BestRfcMatch(SupportedLanguages, Candidate, &MatchLength);
    if (Match == nullptr) {
      continue;
    }
    Result = static_cast<CHAR8 *>(PoolAllocate(MatchLength + 1));
    if (Result != nullptr) {
      MemMove(Result, Match, MatchLength);
      Result[MatchLength] = '\0';
    }
    break;
  }
  va_end(Candidates);
  return Result;
}
