// Comparing names without regard to the case of their ASCII letters, as FAT
// names and shell mappings and command names compare.
#pragma once

#include <string_view>

namespace platform {

inline char16_t FoldAscii(char16_t C) {
  return C >= u'a' && C <= u'z' ? static_cast<char16_t>(C - u'a' + u'A') : C;
}

inline bool SameIgnoringCase(std::u16string_view A, std::u16string_view B) {
  if (A.size() != B.size()) {
    return false;
  }
  for (size_t At = 0; At < A.size(); At++) {
    if (FoldAscii(A[At]) != FoldAscii(B[At])) {
      return false;
    }
  }
  return true;
}

}  // namespace platform
