// Text conversions of the stored settings: MAC, IPv4, LUN, hexadecimal.
#include "drivers/brannock/config_data.h"

#include "support/primitives.h"
#include "support/print.h"

namespace {

// Only the VLAN digits in MacToText use the lower-case table; MAC bytes, LUN groups and BinToHex
// use the upper-case one. MAC texts name stored variables and those names are case-sensitive, so a
// changed digit case would make existing settings unreachable.
constexpr CHAR8 UpperDigits[] = "0123456789ABCDEF";
constexpr CHAR8 LowerDigits[] = "0123456789abcdef";

BOOLEAN IsDecimalDigit(CHAR8 C) {
  return C >= '0' && C <= '9';
}

}  // namespace

// ---------------------------------------------------------------------------
// ISID
// ---------------------------------------------------------------------------

VOID IsidFromMac(const UINT8 *Mac, UINTN MacLength, UINT8 *Isid) {
  MemZero(Isid, ISCSI_ISID_SIZE);
  MemMove(Isid, Mac, MacLength < ISCSI_ISID_SIZE ? MacLength : ISCSI_ISID_SIZE);
  // Type field 00: OUI format.
  Isid[0] &= 0x3F;
}

// ---------------------------------------------------------------------------
// MAC text
// ---------------------------------------------------------------------------

VOID MacToText(const UINT8 *Mac, UINTN Length, UINT16 VlanId, CHAR16 *Text) {
  // Six address bytes take 17 units, a VLAN 5 more and the terminator 1: the 23 that
  // MacTextLength(6) gives.
  CHAR16 *Out = Text;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Index != 0) {
      *Out++ = u'-';
    }
    *Out++ = (CHAR16)UpperDigits[Mac[Index] >> 4];
    *Out++ = (CHAR16)UpperDigits[Mac[Index] & 0xF];
  }
  // Variables already stored under these names carry the VLAN in lower case.
  if (VlanId != 0) {
    *Out++ = u'\\';
    // Shift has to be signed, since the loop ends when it drops to -4. VLAN 100 is 0x0064, written
    // as 0, 0, 6, 4.
    for (INTN Shift = 12; Shift >= 0; Shift -= 4) {
      *Out++ = (CHAR16)LowerDigits[(VlanId >> Shift) & 0xF];
    }
  }
  *Out = 0;
}

// ---------------------------------------------------------------------------
// IPv4 text
// ---------------------------------------------------------------------------

EFI_STATUS Ipv4FromText(const CHAR8 *Text, EFI_IPv4_ADDRESS *Address) {
  // Parsed components stay in this local array until the whole text has passed, which is what
  // leaves Address untouched on failure.
  UINT8 Components[4];
  UINTN Index = 0;
  UINT32 Value = 0;
  for (const CHAR8 *Cursor = Text;; Cursor++) {
    CHAR8 C = *Cursor;
    if (IsDecimalDigit(C)) {
      Value = Value * 10 + (UINT32)(C - '0');
      // Testing after every digit also bounds the arithmetic: Value is at most 255 before the next
      // multiplication, so it cannot overflow however long the digit run is.
      if (Value > 255) {
        return EFI_INVALID_PARAMETER;
      }
      continue;
    }
    // Value is still 0 when no digit came before the ".", so "10..0.1" reads as 10.0.0.1. With
    // three components stored, a further "." falls through to the end test below.
    if (C == '.' && Index < 3) {
      Components[Index++] = (UINT8)Value;
      Value = 0;
      continue;
    }
    // The fourth component ends the text, or one "." and then the text.
    if (Index == 3 && (C == 0 || (C == '.' && Cursor[1] == 0))) {
      Components[3] = (UINT8)Value;
      break;
    }
    return EFI_INVALID_PARAMETER;
  }
  MemMove(Address->Addr, Components, sizeof(Components));
  return EFI_SUCCESS;
}

VOID Ipv4ToText(const EFI_IPv4_ADDRESS *Address, CHAR16 *Text) {
  Ucs2Format(Text, IPV4_TEXT_LENGTH * sizeof(CHAR16), u"%d.%d.%d.%d", Address->Addr[0],
             Address->Addr[1], Address->Addr[2], Address->Addr[3]);
}

UINT8 SubnetPrefixLength(const EFI_IPv4_ADDRESS *Mask) {
  UINT32 Inverse = ~(((UINT32)Mask->Addr[0] << 24) | ((UINT32)Mask->Addr[1] << 16) |
                     ((UINT32)Mask->Addr[2] << 8) | Mask->Addr[3]);
  if ((Inverse & (Inverse + 1)) != 0) {
    return 0;
  }
  UINT8 HostBits = 0;
  while (Inverse != 0) {
    HostBits++;
    Inverse >>= 1;
  }
  return (UINT8)(32 - HostBits);
}

// ---------------------------------------------------------------------------
// LUN text
// ---------------------------------------------------------------------------

EFI_STATUS LunFromText(const CHAR8 *Text, UINT8 *Lun) {
  UINT16 Groups[4] = {};
  UINTN Group = 0;
  UINTN Digits = 0;
  for (const CHAR8 *Cursor = Text; *Cursor != 0; Cursor++) {
    CHAR8 C = *Cursor;
    if (AsciiIsHexDigit(C)) {
      // Four digits fill the 16-bit group; a fifth would push the first one out. Leading zeros
      // count as digits too.
      if (Digits == 4) {
        return EFI_INVALID_PARAMETER;
      }
      Groups[Group] = (UINT16)(Groups[Group] * 16 + AsciiHexDigitValue(C));
      Digits++;
    } else if (C == '-' && Digits != 0 && Group < 3) {
      Group++;
      Digits = 0;
    } else {
      return EFI_INVALID_PARAMETER;
    }
  }
  for (UINTN Index = 0; Index < 4; Index++) {
    Lun[2 * Index] = (UINT8)(Groups[Index] >> 8);
    Lun[2 * Index + 1] = (UINT8)Groups[Index];
  }
  return EFI_SUCCESS;
}

VOID LunToText(const UINT8 *Lun, CHAR16 *Text) {
  CHAR16 *Out = Text;
  for (UINTN Index = 0; Index < 4; Index++) {
    if (Index != 0) {
      *Out++ = u'-';
    }
    UINT16 Value = (UINT16)((Lun[2 * Index] << 8) | Lun[2 * Index + 1]);
    INTN Shift = 12;
    // Stopping at shift 0 keeps the last digit, so a zero group still writes "0"; 0x0050 skips two
    // zeros and writes "50".
    while (Shift > 0 && ((Value >> Shift) & 0xF) == 0) {
      Shift -= 4;
    }
    for (; Shift >= 0; Shift -= 4) {
      *Out++ = (CHAR16)UpperDigits[(Value >> Shift) & 0xF];
    }
  }
  *Out = 0;
  UINTN Length = (UINTN)(Out - Text);
  // Requiring "-" right before the "0" drops whole zero groups only: "5-0-0-0" shrinks to "5",
  // while "5-10" stays. The length test keeps the first group, so LUN 0 ends as "0".
  while (Length > 2 && Text[Length - 2] == u'-' && Text[Length - 1] == u'0') {
    Length -= 2;
    Text[Length] = 0;
  }
}

// ---------------------------------------------------------------------------
// ASCII and UCS-2
// ---------------------------------------------------------------------------

VOID AsciiToUcs2(const CHAR8 *Source, CHAR16 *Destination) {
  do {
    *Destination++ = (CHAR16)(INT16)(INT8)*Source;
  } while (*Source++ != 0);
}

// The loop tests the full 16-bit unit, so a unit such as 0x0100 writes a zero byte without ending
// the copy.
VOID Ucs2ToAscii(const CHAR16 *Source, CHAR8 *Destination) {
  do {
    *Destination++ = (CHAR8)(UINT8)*Source;
  } while (*Source++ != 0);
}

// ---------------------------------------------------------------------------
// Hexadecimal text
// ---------------------------------------------------------------------------

EFI_STATUS BinToHex(const UINT8 *Bin, UINT32 Count, CHAR8 *Hex, UINT32 *HexSize) {
  // HexTextSize works in 64 bits, so the sum cannot wrap before the comparison; the largest Count
  // accepted is 0x7FFFFFFE.
  if (HexSize == nullptr || HexTextSize(Count) > 0xFFFFFFFFu) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Needed = (UINT32)HexTextSize(Count);
  // The caller's size is saved before *HexSize is overwritten with the size needed. The pointer
  // checks come after that, so a call with a null Hex still learns the size.
  UINT32 Given = *HexSize;
  *HexSize = Needed;
  if (Bin == nullptr || Count == 0 || Hex == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Given < Needed) {
    return EFI_BUFFER_TOO_SMALL;
  }
  CHAR8 *Out = Hex;
  *Out++ = '0';
  *Out++ = 'x';
  for (UINT32 Index = 0; Index < Count; Index++) {
    *Out++ = UpperDigits[Bin[Index] >> 4];
    *Out++ = UpperDigits[Bin[Index] & 0xF];
  }
  *Out = 0;
  return EFI_SUCCESS;
}

EFI_STATUS HexToBin(UINT8 *Bin, UINT32 *Count, const CHAR8 *Hex) {
  // A null Bin is allowed with *Count of 0, which lets a caller ask for the size: any digits then
  // lead to EFI_BUFFER_TOO_SMALL with the count needed.
  if (Count == nullptr || Hex == nullptr || (Bin == nullptr && *Count != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Hex[0] == '0' && (Hex[1] == 'x' || Hex[1] == 'X')) {
    Hex += 2;
  }
  UINT64 Digits = 0;
  while (AsciiIsHexDigit(Hex[Digits])) {
    Digits++;
  }
  // Measured before anything is written, so an over-long text from a peer
  // never reaches past the caller's buffer.
  UINT64 Needed = (Digits + 1) / 2;
  if (Needed > *Count) {
    *Count = Needed > 0xFFFFFFFFu ? 0xFFFFFFFFu : (UINT32)Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  for (UINT64 Index = 0; Index < Digits; Index++) {
    UINT8 Digit = (UINT8)AsciiHexDigitValue(Hex[Index]);
    // An even digit assigns rather than adds, so old contents of Bin do not matter; the odd digit
    // after it moves it to the high half.
    if (Index % 2 == 0) {
      Bin[Index / 2] = Digit;
    } else {
      Bin[Index / 2] = (UINT8)(Bin[Index / 2] * 16 + Digit);
    }
  }
  *Count = (UINT32)Needed;
  return EFI_SUCCESS;
}
