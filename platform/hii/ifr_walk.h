// Stepping through the opcodes of a forms package.
#pragma once

#include <cstring>
#include <vector>

#include "uefi/hii_ifr.h"

namespace platform::hii {

// Calls Visit(Opcode, Length) for each opcode of a whole forms package (header
// included) until it returns false; false when an opcode is shorter than its header or
// runs past the package.
template <class F>
bool ForEachOpcode(const std::vector<UINT8> &Package, F &&Visit) {
  size_t At = sizeof(EFI_HII_PACKAGE_HEADER);
  while (At < Package.size()) {
    if (Package.size() - At < sizeof(EFI_IFR_OP_HEADER)) {
      return false;
    }
    size_t Length = Package[At + 1] & 0x7F;
    if (Length < sizeof(EFI_IFR_OP_HEADER) || Length > Package.size() - At) {
      return false;
    }
    if (!Visit(Package.data() + At, Length)) {
      return true;
    }
    At += Length;
  }
  return true;
}

// A packed record read from an opcode; bytes past the opcode's Length read as 0.
template <class T>
T Record(const UINT8 *Opcode, size_t Length) {
  T Value{};
  std::memcpy(&Value, Opcode, Length < sizeof(T) ? Length : sizeof(T));
  return Value;
}

}  // namespace platform::hii
