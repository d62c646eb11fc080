/*
 * Turns the raw bytes of an iSCSI boot firmware table into indented text lines. DecodeIbft prints
 * the header, then follows the offsets in the control structure at byte 48 to the initiator and to
 * each NIC and target pair. Those structures are read through one READER, which bounds each
 * access, and StructureHeader vets a structure before its fields are printed. A bad initiator, NIC
 * or target costs only its own fields, while a short table or a bad control structure ends the
 * decoding. Lines gathered up to that point are still returned.
 */
#include "tools/boot/ibft_decode.h"

#include <cstdarg>
#include <cstdio>

namespace boot {

namespace {

// Structure ids and their fixed lengths.
constexpr uint8_t ControlId = 1, InitiatorId = 2, NicId = 3, TargetId = 4;
// These must match the length field of a structure exactly, and they also bound the fixed offsets
// read from it.
constexpr uint16_t InitiatorLength = 74, NicLength = 102, TargetLength = 54;

std::string Format(const char *Pattern, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *Pattern, ...) {
  // Longer results are cut to 511 characters, which also applies to a whole line built by Field.
  char Line[512];
  va_list Arguments;
  va_start(Arguments, Pattern);
  std::vsnprintf(Line, sizeof(Line), Pattern, Arguments);
  va_end(Arguments);
  return Line;
}

// Bounds-checked little-endian access to the table. It keeps a reference, so the vector must
// outlive the reader.
class READER {
 public:
  explicit READER(const std::vector<uint8_t> &Table) : T_(Table) {}

  bool Has(size_t Offset, size_t Length) const { return Offset + Length <= Size(); }
  // Bytes from 2048 on count as absent even when the vector holds more, so an offset pointing
  // there is reported as outside the table.
  size_t Size() const { return T_.size() < 2048 ? T_.size() : 2048; }
  // An out-of-range byte reads as 0, so the wider reads built on this one need no checks of their
  // own.
  uint8_t U8(size_t Offset) const { return Has(Offset, 1) ? T_[Offset] : 0; }
  uint16_t U16(size_t Offset) const { return U8(Offset) | (U8(Offset + 1) << 8); }
  uint32_t U32(size_t Offset) const { return U16(Offset) | (uint32_t{U16(Offset + 2)} << 16); }

  // Bytes outside printable ASCII become dots, so a damaged name cannot send control characters to
  // the terminal.
  std::string Text(size_t Offset, size_t Length) const {
    std::string Result;
    for (size_t Index = 0; Index < Length; Index++) {
      uint8_t C = U8(Offset + Index);
      Result += C >= 0x20 && C < 0x7F ? static_cast<char>(C) : '.';
    }
    return Result;
  }

  // An address of 16 bytes: IPv4-mapped ones in dotted form.
  std::string Address(size_t Offset) const {
    // Mapped means ten zero bytes, then FF FF, then the four IPv4 bytes. Anything else prints as
    // eight hex groups without shortening, so an unset address shows as 0:0:0:0:0:0:0:0.
    bool Mapped = U8(Offset + 10) == 0xFF && U8(Offset + 11) == 0xFF;
    for (size_t Index = 0; Index < 10; Index++) {
      Mapped = Mapped && U8(Offset + Index) == 0;
    }
    if (Mapped) {
      return Format("%u.%u.%u.%u", U8(Offset + 12), U8(Offset + 13), U8(Offset + 14),
                    U8(Offset + 15));
    }
    std::string Result;
    for (size_t Index = 0; Index < 16; Index += 2) {
      Result +=
          Format(Index == 0 ? "%x" : ":%x", (U8(Offset + Index) << 8) | U8(Offset + Index + 1));
    }
    return Result;
  }

  // The heap string whose length and offset are at Field, quoted, or what is
  // wrong with it.
  std::string String(size_t Field, bool Secret = false) const {
    uint16_t Length = U16(Field), Offset = U16(Field + 2);
    // Both must be zero for an absent string; a zero length with an offset is still checked and
    // shown as empty.
    if (Length == 0 && Offset == 0) {
      return "(none)";
    }
    // The extra byte is the NUL, which Length does not count. In a 2048-byte table, 5 bytes at
    // 2043 are rejected because 2043 + 6 is 2049.
    if (!Has(Offset, size_t{Length} + 1)) {
      return Format("(%u bytes at %u: outside the table)", Length, Offset);
    }
    std::string Where = Format("%u bytes at %u", Length, Offset);
    if (U8(Offset + Length) != 0) {
      Where += ", no NUL after it";
    }
    // This comes before the text is read, so a secret's characters never enter the result.
    if (Secret) {
      return "<secret> (" + Where + ")";
    }
    return "\"" + Text(Offset, Length) + "\" (" + Where + ")";
  }

 private:
  const std::vector<uint8_t> &T_;
};

// Names[0] belongs to bit 0, Names[1] to bit 1 and so on. With the names "block valid" and
// "firmware boot selected", 0x03 gives "0x03 (block valid, firmware boot selected)"; a set bit
// without a name shows only in the hex value.
std::string Flags(uint8_t Value, const std::vector<const char *> &Names) {
  std::string Result = Format("0x%02X", Value);
  std::string Set;
  for (size_t Bit = 0; Bit < Names.size(); Bit++) {
    if (Value & (1u << Bit)) {
      Set += (Set.empty() ? "" : ", ") + std::string(Names[Bit]);
    }
  }
  return Set.empty() ? Result : Result + " (" + Set + ")";
}

// The common 6 bytes; false (with a line saying why) when the structure is not
// the one expected there.
bool StructureHeader(const READER &R, size_t Offset, uint8_t Id, uint16_t Length, const char *What,
                     std::vector<std::string> &Lines) {
  // The range comes first: once the full length fits, the fixed offsets used by the caller lie
  // inside the table.
  if (!R.Has(Offset, Length)) {
    Lines.push_back(Format("  %s at %zu: outside the table", What, Offset));
    return false;
  }
  if (R.U8(Offset) != Id || R.U16(Offset + 2) != Length) {
    Lines.push_back(Format("  %s at %zu: structure id %u length %u, expected id %u length %u", What,
                           Offset, R.U8(Offset), R.U16(Offset + 2), Id, Length));
    return false;
  }
  return true;
}

// The name is padded to 24 columns so that the values line up.
void Field(std::vector<std::string> &Lines, const char *Name, const std::string &Value) {
  Lines.push_back(Format("      %-24s %s", Name, Value.c_str()));
}

void Initiator(const READER &R, size_t I, std::vector<std::string> &Lines) {
  if (!StructureHeader(R, I, InitiatorId, InitiatorLength, "initiator", Lines)) {
    return;
  }
  Lines.push_back(Format("    initiator at %zu: version %u, index %u, flags %s", I, R.U8(I + 1),
                         R.U8(I + 4),
                         Flags(R.U8(I + 5), {"block valid", "firmware boot selected"}).c_str()));
  Field(Lines, "iSNS server", R.Address(I + 6));
  Field(Lines, "SLP server", R.Address(I + 22));
  Field(Lines, "primary RADIUS", R.Address(I + 38));
  Field(Lines, "secondary RADIUS", R.Address(I + 54));
  Field(Lines, "name", R.String(I + 70));
}

void Nic(const READER &R, size_t N, size_t K, std::vector<std::string> &Lines) {
  if (!StructureHeader(R, N, NicId, NicLength, Format("NIC %zu", K).c_str(), Lines)) {
    return;
  }
  Lines.push_back(
      Format("    NIC %zu at %zu: version %u, index %u, flags %s", K, N, R.U8(N + 1), R.U8(N + 4),
             Flags(R.U8(N + 5), {"block valid", "firmware boot selected", "global"}).c_str()));
  Field(Lines, "IP address", R.Address(N + 6));
  Field(Lines, "subnet prefix", Format("/%u", R.U8(N + 22)));
  uint8_t Origin = R.U8(N + 23);
  const char *Origins[] = {"other", "manual", "well known", "DHCP", "router advertisement"};
  // The origin comes from the table, so it is checked before it indexes the names; an unknown one
  // prints as "?".
  Field(Lines, "origin", Format("%u (%s)", Origin, Origin < 5 ? Origins[Origin] : "?"));
  Field(Lines, "gateway", R.Address(N + 24));
  Field(Lines, "primary DNS", R.Address(N + 40));
  Field(Lines, "secondary DNS", R.Address(N + 56));
  Field(Lines, "DHCP server", R.Address(N + 72));
  Field(Lines, "VLAN", Format("%u", R.U16(N + 88)));
  Field(Lines, "MAC address",
        Format("%02X:%02X:%02X:%02X:%02X:%02X", R.U8(N + 90), R.U8(N + 91), R.U8(N + 92),
               R.U8(N + 93), R.U8(N + 94), R.U8(N + 95)));
  // Bus in the high byte, device in the next five bits, function in the low three: 0x0041 prints
  // as 00:08.1.
  uint16_t Pci = R.U16(N + 96);
  Field(Lines, "PCI bus:device.function",
        Format("%02x:%02x.%x (0x%04X)", Pci >> 8, (Pci >> 3) & 0x1F, Pci & 7, Pci));
  Field(Lines, "host name", R.String(N + 98));
}

void Target(const READER &R, size_t T, size_t K, std::vector<std::string> &Lines) {
  if (!StructureHeader(R, T, TargetId, TargetLength, Format("target %zu", K).c_str(), Lines)) {
    return;
  }
  Lines.push_back(Format("    target %zu at %zu: version %u, index %u, flags %s", K, T, R.U8(T + 1),
                         R.U8(T + 4),
                         Flags(R.U8(T + 5), {"block valid", "firmware boot selected"}).c_str()));
  Field(Lines, "IP address", R.Address(T + 6));
  Field(Lines, "port", Format("%u", R.U16(T + 22)));
  std::string Lun;
  // The LUN is shown as its eight bytes in table order, not as a number.
  for (size_t Index = 0; Index < 8; Index++) {
    Lun += Format(Index == 0 ? "%02X" : " %02X", R.U8(T + 24 + Index));
  }
  Field(Lines, "LUN", Lun);
  uint8_t Chap = R.U8(T + 32);
  const char *ChapTypes[] = {"none", "one-way", "mutual"};
  Field(Lines, "CHAP type", Format("%u (%s)", Chap, Chap < 3 ? ChapTypes[Chap] : "?"));
  Field(Lines, "NIC association", Format("%u", R.U8(T + 33)));
  Field(Lines, "target name", R.String(T + 34));
  Field(Lines, "CHAP name", R.String(T + 38));
  // The flag makes String show only the length and place of the secret; the reverse secret needs
  // it too.
  Field(Lines, "CHAP secret", R.String(T + 42, true));
  Field(Lines, "reverse CHAP name", R.String(T + 46));
  Field(Lines, "reverse CHAP secret", R.String(T + 50, true));
}

}  // namespace

std::vector<std::string> DecodeIbft(const std::vector<uint8_t> &Table) {
  std::vector<std::string> Lines;
  READER R(Table);
  // The header area takes 48 bytes and the control structure 10 more before its list of offsets.
  if (Table.size() < 48 + 10) {
    Lines.push_back(Format("  table of %zu bytes: too short for a header", Table.size()));
    return Lines;
  }
  uint32_t Length = R.U32(4);
  uint8_t Sum = 0;
  // Bounded by the real size as well as the stated length, since the length may be wrong. The sum
  // wraps at 8 bits, and a valid table comes to 0.
  for (size_t Index = 0; Index < Table.size() && Index < Length; Index++) {
    Sum = static_cast<uint8_t>(Sum + Table[Index]);
  }
  Lines.push_back(Format("  header: signature \"%s\", length %u, revision %u, checksum 0x%02X (%s)",
                         R.Text(0, 4).c_str(), Length, R.U8(8), R.U8(9),
                         Sum == 0 ? "bytes sum to 0" : "BYTES DO NOT SUM TO 0"));
  Lines.push_back(Format("          OEM id \"%s\", OEM table id \"%s\", OEM revision %u",
                         R.Text(10, 6).c_str(), R.Text(16, 8).c_str(), R.U32(24)));
  // A mismatch is only noted; the decoding goes on with the bytes that are there.
  if (Length != Table.size()) {
    Lines.push_back(Format("  the header says %u bytes, the table has %zu", Length, Table.size()));
  }

  constexpr size_t C = 48;
  uint16_t ControlLength = R.U16(C + 2);
  // The smallest accepted length, 18, is the 10 fixed bytes plus two pairs of 4.
  if (R.U8(C) != ControlId || ControlLength < 18 || !R.Has(C, ControlLength)) {
    Lines.push_back(Format("  control at 48: structure id %u length %u, not a control structure",
                           R.U8(C), ControlLength));
    return Lines;
  }
  // Each pair is two 16-bit offsets, so a length of 18 gives 2 pairs and 26 gives 4.
  size_t Pairs = (ControlLength - 10) / 4;
  Lines.push_back(
      Format("  control at 48: version %u, length %u (room for %zu NIC/target pairs), "
             "index %u, flags 0x%02X, extensions %u",
             R.U8(C + 1), ControlLength, Pairs, R.U8(C + 4), R.U8(C + 5), R.U16(C + 6)));
  // Offsets count from the start of the table, and 0 means the structure is absent.
  size_t InitiatorOffset = R.U16(C + 8);
  if (InitiatorOffset != 0) {
    Initiator(R, InitiatorOffset, Lines);
  }
  for (size_t K = 0; K < Pairs; K++) {
    // Pair 0 has its NIC offset at byte 58 and its target offset at 60, pair 1 at 62 and 64.
    // Either half may be present without the other.
    size_t NicOffset = R.U16(C + 10 + 4 * K), TargetOffset = R.U16(C + 12 + 4 * K);
    if (NicOffset == 0 && TargetOffset == 0) {
      continue;
    }
    if (NicOffset != 0) {
      Nic(R, NicOffset, K, Lines);
    }
    if (TargetOffset != 0) {
      Target(R, TargetOffset, K, Lines);
    }
  }
  return Lines;
}

}  // namespace boot
