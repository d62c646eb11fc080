// Looking for a UCS-2 text in raw bytes (package lists, varstore images), at either byte
// alignment: how the tests make sure that a secret was left nowhere.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/uefi.h"

inline bool BlocksHoldText(const std::vector<std::vector<UINT8>> &Blocks,
                           std::u16string_view Text) {
  for (const std::vector<UINT8> &Block : Blocks) {
    for (size_t Skew : {0, 1}) {
      std::u16string Units(Block.size() > Skew ? (Block.size() - Skew) / 2 : 0, u' ');
      std::memcpy(Units.data(), Block.data() + Skew, Units.size() * 2);
      if (Units.find(Text) != std::u16string::npos) {
        return true;
      }
    }
  }
  return false;
}
