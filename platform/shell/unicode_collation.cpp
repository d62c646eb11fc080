// Unicode collation for the shell: case-insensitive comparison and matching
// (ASCII and Latin-1 letters fold), and FAT 8.3 name conversion.
#include "platform/shell/unicode_collation.h"
#include "platform/guarded.h"

namespace platform::shell {

namespace {

// Folds by subtracting 0x20, the distance between the cases in ASCII and Latin-1: 0xE9 becomes
// 0xC9. The division sign 0xF7 lies inside the letter range and is left out.
char16_t Upper(char16_t C) {
  if ((C >= u'a' && C <= u'z') || (C >= 0xE0 && C <= 0xFE && C != 0xF7)) {
    return static_cast<char16_t>(C - 0x20);
  }
  return C;
}

// The reverse of Upper; here the multiplication sign 0xD7 is the one to leave out.
char16_t Lower(char16_t C) {
  if ((C >= u'A' && C <= u'Z') || (C >= 0xC0 && C <= 0xDE && C != 0xD7)) {
    return static_cast<char16_t>(C + 0x20);
  }
  return C;
}

INTN EFIAPI StriColl(EFI_UNICODE_COLLATION_PROTOCOL *This, const CHAR16 *A, const CHAR16 *B) {
  ServiceCall Call("EFI_UNICODE_COLLATION_PROTOCOL.StriColl");
  // Only A needs the end test: if B ends first, its zero differs from A's character and stops the
  // loop.
  while (*A != 0 && Upper(*A) == Upper(*B)) {
    A++;
    B++;
  }
  // Zero when both ended together. Otherwise the sign orders the folded characters: "ab" against
  // "ABC" gives 0 - 0x43, a negative number.
  return static_cast<INTN>(Upper(*A)) - static_cast<INTN>(Upper(*B));
}

// "*" any run, "?" one character, "[a-z]" one of a set.
bool Match(const CHAR16 *S, const CHAR16 *P) {
  for (; *P != 0; P++) {
    if (*P == u'*') {
      // Tries the rest of the pattern at each position from S on, the terminator included, so a
      // trailing "*" also matches an empty rest.
      for (const CHAR16 *From = S;; From++) {
        if (Match(From, P + 1)) {
          return true;
        }
        if (*From == 0) {
          return false;
        }
      }
    }
    if (*S == 0) {
      return false;
    }
    if (*P == u'[') {
      bool Hit = false;
      const CHAR16 *Q = P + 1;
      for (; *Q != 0 && *Q != u']'; Q++) {
        // A "-" makes a range only with a character other than "]" after it; in "[a-]" it is an
        // ordinary member.
        if (Q[1] == u'-' && Q[2] != 0 && Q[2] != u']') {
          Hit = Hit || (Upper(*S) >= Upper(Q[0]) && Upper(*S) <= Upper(Q[2]));
          Q += 2;
        } else {
          Hit = Hit || Upper(*S) == Upper(*Q);
        }
      }
      // A set without its closing "]" fails the match, even after a hit.
      if (!Hit || *Q == 0) {
        return false;
      }
      // P rests on the "]", and the loop's P++ steps past it.
      P = Q;
    } else if (*P != u'?' && Upper(*P) != Upper(*S)) {
      return false;
    }
    S++;
  }
  return *S == 0;
}

BOOLEAN EFIAPI MetaiMatch(EFI_UNICODE_COLLATION_PROTOCOL *This, const CHAR16 *String,
                          const CHAR16 *Pattern) {
  ServiceCall Call("EFI_UNICODE_COLLATION_PROTOCOL.MetaiMatch");
  return Match(String, Pattern);
}

VOID EFIAPI StrLwr(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *S) {
  ServiceCall Call("EFI_UNICODE_COLLATION_PROTOCOL.StrLwr");
  for (; *S != 0; S++) {
    *S = Lower(*S);
  }
}

VOID EFIAPI StrUpr(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *S) {
  ServiceCall Call("EFI_UNICODE_COLLATION_PROTOCOL.StrUpr");
  for (; *S != 0; S++) {
    *S = Upper(*S);
  }
}

// String needs room for FatSize + 1 characters, since a terminator follows the last one copied.
VOID EFIAPI FatToStr(EFI_UNICODE_COLLATION_PROTOCOL *This, UINTN FatSize, const CHAR8 *Fat,
                     CHAR16 *String) {
  ServiceCall Call("EFI_UNICODE_COLLATION_PROTOCOL.FatToStr");
  UINTN At = 0;
  for (; At < FatSize && Fat[At] != 0; At++) {
    String[At] = static_cast<UINT8>(Fat[At]);
  }
  String[At] = 0;
}

// FAT names hold upper-case characters of the OEM set; anything else becomes
// "_" and makes the result FALSE (the name was changed).
BOOLEAN EFIAPI StrToFat(EFI_UNICODE_COLLATION_PROTOCOL *This, const CHAR16 *String, UINTN FatSize,
                        CHAR8 *Fat) {
  ServiceCall Call("EFI_UNICODE_COLLATION_PROTOCOL.StrToFat");
  BOOLEAN Changed = FALSE;
  UINTN At = 0;
  for (; At < FatSize && String[At] != 0; At++) {
    char16_t C = Upper(String[At]);
    if (C == u'.' || C == u' ') {
      Fat[At] = static_cast<CHAR8>(C);
      continue;
    }
    bool Allowed = C > 0x20 && C < 0x7F &&
                   std::u16string_view(u"\"*+,/:;<=>?[\\]|").find(C) == std::u16string_view::npos;
    Fat[At] = Allowed ? static_cast<CHAR8>(C) : '_';
    Changed = Changed || !Allowed;
  }
  // Fat gets exactly FatSize bytes, padded with spaces and without a terminator: "a+b" in 5 bytes
  // gives "A_B" and two spaces.
  for (; At < FatSize; At++) {
    Fat[At] = ' ';
  }
  // TRUE when at least one character was replaced by "_"; text cut off at FatSize does not count.
  return Changed;
}

CHAR8 gLanguages[] = "en";

}  // namespace

EFI_UNICODE_COLLATION_PROTOCOL MakeCollation() {
  return {StriColl, MetaiMatch, StrLwr, StrUpr, FatToStr, StrToFat, gLanguages};
}

}  // namespace platform::shell
