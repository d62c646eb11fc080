// Reading and writing configuration strings (see config_string.h for the grammar).
#include "platform/hii/config_string.h"

#include <algorithm>
#include <cstring>

namespace platform::hii {

namespace {

// Gives -1 for anything that is not a hex digit, which HexRun uses to find the end of a run.
// HexBytes and HexNumber do not test for -1, so they may be given only digits that have been
// through HexRun.
int HexValue(CHAR16 C) {
  if (C >= u'0' && C <= u'9') {
    return C - u'0';
  }
  if (C >= u'a' && C <= u'f') {
    return C - u'a' + 10;
  }
  if (C >= u'A' && C <= u'F') {
    return C - u'A' + 10;
  }
  return -1;
}

// Pos may equal the text's length, which compares an empty piece and gives false for a non-empty
// prefix. A larger Pos would make substr throw, so callers advance only past what has already
// matched.
bool StartsWith(std::u16string_view Text, size_t Pos, std::u16string_view Prefix) {
  return Text.substr(Pos, Prefix.size()) == Prefix;
}

// The run of hex digits at Pos; its end is where a pair may end: the string's end or "&".
bool HexRun(std::u16string_view Text, size_t Pos, size_t &End) {
  // An empty run is accepted when the text or the pair ends right there, which is what lets
  // "NAME=" and "PATH=" stand without digits. Callers that need digits test for them.
  End = Pos;
  while (End < Text.size() && HexValue(Text[End]) >= 0) {
    ++End;
  }
  return End == Text.size() || Text[End] == u'&';
}

// Pairs of digits into bytes, in the order written.
std::vector<UINT8> HexBytes(std::u16string_view Digits) {
  // Callers pass an even number of digits; half of an odd count rounds down and would drop the
  // last digit. "0Aff" gives the bytes 0A FF.
  std::vector<UINT8> Bytes(Digits.size() / 2);
  for (size_t I = 0; I < Bytes.size(); ++I) {
    Bytes[I] = static_cast<UINT8>(HexValue(Digits[2 * I]) << 4 | HexValue(Digits[2 * I + 1]));
  }
  return Bytes;
}

// Reads a number of up to 64 bits, most significant digit first. An empty run is refused, so
// "OFFSET=" without digits is a syntax fault.
bool HexNumber(std::u16string_view Digits, UINT64 &Value) {
  Value = 0;
  if (Digits.empty()) {
    return false;
  }
  for (CHAR16 C : Digits) {
    // Tested before the shift: if the top four bits are in use, another digit would push them out.
    // This limits the value and not the digit count, so leading zeros beyond 16 digits are still
    // accepted.
    if ((Value >> 60) != 0) {
      return false;
    }
    Value = Value << 4 | static_cast<UINT64>(HexValue(C));
  }
  return true;
}

// "&KEY=<hex>" at Pos (Pos at the '&', or at KEY when Bare); the digits and the end.
bool Pair(std::u16string_view Text, size_t Pos, std::u16string_view Key, bool Bare,
          std::u16string_view &Digits, size_t &End) {
  // End is written by HexRun only after the key has matched, while Digits is set only on success
  // and is a view into Text.
  size_t At = Pos;
  if (!Bare) {
    if (!StartsWith(Text, At, u"&")) {
      return false;
    }
    ++At;
  }
  // The "=" is checked separately, so a longer name that merely begins with Key is not taken for
  // it.
  if (!StartsWith(Text, At, Key) || !StartsWith(Text, At + Key.size(), u"=")) {
    return false;
  }
  At += Key.size() + 1;
  if (!HexRun(Text, At, End)) {
    return false;
  }
  Digits = Text.substr(At, End - At);
  return true;
}

}  // namespace

// Reads GUID, NAME and PATH in that fixed order. A fault in the GUID is reported at Pos, and a
// fault in the others at the "&" that opens their pair. Out may be partly filled when false is
// returned.
bool ParseHeader(std::u16string_view Text, size_t Pos, CONFIG_HEADER &Out, size_t &End,
                 SYNTAX_ERROR &Error) {
  std::u16string_view Digits;
  size_t At = Pos;
  // Exactly 32 digits, as the 16 bytes they give are copied straight over the GUID in memory
  // order.
  if (!Pair(Text, At, u"GUID", true, Digits, End) || Digits.size() != 32) {
    Error.At = Pos;
    return false;
  }
  std::vector<UINT8> Guid = HexBytes(Digits);
  std::memcpy(&Out.Guid, Guid.data(), sizeof(EFI_GUID));
  At = End;
  if (!Pair(Text, At, u"NAME", false, Digits, End) || Digits.size() % 4 != 0) {
    Error.At = At;
    return false;
  }
  Out.Name.clear();
  // Each group of four digits is one UCS-2 unit, high byte first: "00530065" becomes "Se". The
  // check that the count divides by 4 keeps the last group whole.
  for (size_t I = 0; I < Digits.size(); I += 4) {
    UINT64 Unit = 0;
    (void)HexNumber(Digits.substr(I, 4), Unit);
    Out.Name += static_cast<CHAR16>(Unit);
  }
  At = End;
  if (!Pair(Text, At, u"PATH", false, Digits, End) || Digits.size() % 2 != 0) {
    Error.At = At;
    return false;
  }
  Out.Path = HexBytes(Digits);
  return true;
}

bool ParseConfig(std::u16string_view Text, size_t Pos, bool Values, bool HeaderOptional,
                 PARSED_CONFIG &Out, SYNTAX_ERROR &Error) {
  Out = {};
  size_t At = Pos;
  if (StartsWith(Text, At, u"GUID=")) {
    CONFIG_HEADER Header;
    // At is passed both as the start, by value, and as the end, by reference, so after success it
    // stands just past the header.
    if (!ParseHeader(Text, At, Header, At, Error)) {
      return false;
    }
    Out.Header = std::move(Header);
  } else if (!HeaderOptional) {
    Error.At = Pos;
    return false;
  }
  // Without a header the first element may stand bare ("OFFSET=0&WIDTH=..").
  bool Bare = !Out.Header && StartsWith(Text, At, u"OFFSET=");
  // Each pass reads one element and moves At past it, until the text ends or another header
  // begins. Bare can be true only for the first element; after that a leading "&" is required.
  while (At < Text.size() || Bare) {
    if (!Bare && StartsWith(Text, At, u"&GUID=")) {
      break;
    }
    BLOCK_ELEMENT Element;
    Element.Start = At;
    std::u16string_view Digits;
    size_t End = 0;
    if (!Pair(Text, At, u"OFFSET", Bare, Digits, End) || !HexNumber(Digits, Element.Offset)) {
      Error.At = At;
      return false;
    }
    Bare = false;
    At = End;
    // Zero widths are refused, and so are ranges that wrap: offset FFFFFFFFFFFFFFFF with width 1
    // sums to 0, which is less than the offset. Later range checks rely on this when they add the
    // two.
    if (!Pair(Text, At, u"WIDTH", false, Digits, End) || !HexNumber(Digits, Element.Width) ||
        Element.Width == 0 || Element.Offset + Element.Width < Element.Offset) {
      Error.At = At;
      return false;
    }
    // A view into Text and not a copy, so the parsed result must not outlive the string it was
    // read from.
    Element.Request = Text.substr(Element.Start, End - Element.Start);
    At = End;
    if (StartsWith(Text, At, u"&VALUE=")) {
      // More digits than the width holds are refused, fewer are accepted. In a request, where
      // Values is false, the mere presence of VALUE is the fault.
      if (!Values || !Pair(Text, At, u"VALUE", false, Digits, End) || Digits.empty() ||
          Digits.size() > 2 * Element.Width) {
        Error.At = At;
        return false;
      }
      // The number is written most significant digit first; the block holds it
      // least significant byte first.
      std::u16string Padded(2 * Element.Width - Digits.size(), u'0');
      Padded += Digits;
      Element.Value = HexBytes(Padded);
      std::reverse(Element.Value.begin(), Element.Value.end());
      Element.HasValue = true;
      At = End;
    } else if (Values) {
      Error.At = At;
      return false;
    }
    Out.Elements.push_back(std::move(Element));
  }
  Out.End = At;
  return true;
}

// Walks the nodes by their own lengths and copies everything up to and including the end node.
std::vector<UINT8> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) {
    return {};
  }
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Path);
  size_t Size = 0;
  for (;;) {
    // The node length is a little-endian 16-bit field at bytes 2 and 3, put together from single
    // bytes because nodes need not be aligned. It counts the four-byte node header, so a smaller
    // value is broken and would keep the walk from advancing.
    size_t Length = Bytes[Size + 2] | (Bytes[Size + 3] << 8);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return {};  // a broken node: no path to record
    }
    // Only the end of the entire path stops the walk. A node that ends one instance of a
    // multi-instance path has another subtype and is copied like the rest.
    bool End =
        Bytes[Size] == END_DEVICE_PATH_TYPE && Bytes[Size + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    Size += Length;
    if (End) {
      return std::vector<UINT8>(Bytes, Bytes + Size);
    }
  }
}

// Reversed changes the order of the bytes, not of the two digits within one: 34 12 becomes "1234",
// not "2143".
std::u16string HexText(const UINT8 *Bytes, size_t Size, bool Reversed) {
  static constexpr char16_t DIGITS[] = u"0123456789abcdef";
  std::u16string Text;
  Text.reserve(2 * Size);
  for (size_t I = 0; I < Size; ++I) {
    UINT8 Byte = Bytes[Reversed ? Size - 1 - I : I];
    Text += DIGITS[Byte >> 4];
    Text += DIGITS[Byte & 0xF];
  }
  return Text;
}

std::u16string HeaderText(const EFI_GUID &Guid, std::u16string_view Name,
                          const std::vector<UINT8> &Path) {
  std::u16string Text = u"GUID=";
  Text += HexText(reinterpret_cast<const UINT8 *>(&Guid), sizeof(Guid), false);
  Text += u"&NAME=";
  for (CHAR16 Unit : Name) {
    // The high byte is written first whatever the machine's byte order, as ParseHeader reads it:
    // "S" becomes "0053".
    UINT8 Big[2] = {static_cast<UINT8>(Unit >> 8), static_cast<UINT8>(Unit)};
    Text += HexText(Big, 2, false);
  }
  Text += u"&PATH=";
  Text += HexText(Path.data(), Path.size(), false);
  return Text;
}

// Compares decoded values, so headers that differ only in the case of their hex digits are the
// same.
bool SameHeader(const CONFIG_HEADER &A, const CONFIG_HEADER &B) {
  return std::memcmp(&A.Guid, &B.Guid, sizeof(EFI_GUID)) == 0 && A.Name == B.Name &&
         A.Path == B.Path;
}

}  // namespace platform::hii

// ---------------------------------------------------------------------------
// What other firmware components write and read (platform/config_string.h)
// ---------------------------------------------------------------------------

namespace platform {

std::u16string ConfigHeader(const EFI_GUID &Guid, std::u16string_view Name,
                            const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return hii::HeaderText(Guid, Name, hii::DevicePathBytes(Path));
}

std::u16string ConfigBlockName(UINT64 Offset, UINT64 Width) {
  // Writes the value as 16 digits, most significant first, and strips the leading zeros: 0x1A0
  // gives "1a0". Zero would lose all its digits, so it is written as "0", since the parser refuses
  // an empty number.
  auto Number = [](UINT64 Value) {
    UINT8 Big[8];
    for (int I = 0; I < 8; ++I) {
      Big[I] = static_cast<UINT8>(Value >> (56 - 8 * I));
    }
    std::u16string Digits = hii::HexText(Big, 8, false);
    size_t First = Digits.find_first_not_of(u'0');
    return First == std::u16string::npos ? std::u16string(u"0") : Digits.substr(First);
  };
  return u"&OFFSET=" + Number(Offset) + u"&WIDTH=" + Number(Width);
}

// The width is taken from the byte count. Bytes 34 12 at offset 16 give
// "&OFFSET=10&WIDTH=2&VALUE=1234". Empty Bytes would give WIDTH=0, which ParseConfig refuses.
std::u16string ConfigBlock(UINT64 Offset, const std::vector<UINT8> &Bytes) {
  return ConfigBlockName(Offset, Bytes.size()) + u"&VALUE=" +
         hii::HexText(Bytes.data(), Bytes.size(), true);
}

// Index 0 is returned whatever the text holds; checking that a header stands there is left to the
// parser. Later starts point at the "G" after the joining "&", so "GUID=A&GUID=B" gives 0 and 7.
std::vector<size_t> ConfigStarts(std::u16string_view Text) {
  std::vector<size_t> Starts = {0};
  for (size_t At = Text.find(u"&GUID="); At != std::u16string_view::npos;
       At = Text.find(u"&GUID=", At + 1)) {
    Starts.push_back(At + 1);
  }
  return Starts;
}

// Requires a header and reads only the first response in the text. The values come back in the
// order written, each in block order; their offsets and widths are not returned, so the caller has
// to know the layout it asked for.
std::optional<std::vector<std::vector<UINT8>>> ConfigResponseValues(std::u16string_view Text,
                                                                    size_t *FaultAt) {
  hii::PARSED_CONFIG Parsed;
  hii::SYNTAX_ERROR Error;
  if (!hii::ParseConfig(Text, 0, true, false, Parsed, Error)) {
    if (FaultAt != nullptr) {
      *FaultAt = Error.At;
    }
    return std::nullopt;
  }
  std::vector<std::vector<UINT8>> Values;
  for (hii::BLOCK_ELEMENT &Element : Parsed.Elements) {
    Values.push_back(std::move(Element.Value));
  }
  return Values;
}

}  // namespace platform
