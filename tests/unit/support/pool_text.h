// Pool strings that support code hands to its caller, read into test strings
// and freed, "(null)" standing for none.
#pragma once

#include <string>

#include "platform/names.h"
#include "support/pool_device_path.h"

inline std::string Take(CHAR16 *Text) {
  if (Text == nullptr) {
    return "(null)";
  }
  std::string Copy = platform::Utf8(Text);
  PoolFree(Text);
  return Copy;
}

inline std::string Take(CHAR8 *Text) {
  if (Text == nullptr) {
    return "(null)";
  }
  std::string Copy = Text;
  PoolFree(Text);
  return Copy;
}
