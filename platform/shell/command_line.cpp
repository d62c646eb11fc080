// The shell's splitting of a command line into arguments.
#include "platform/shell.h"

namespace platform {

// Splits a line at unquoted spaces and tabs in one pass, with a caret escaping quotes, carets and
// blanks, and gives nullopt when a quote stays open.
std::optional<std::vector<std::u16string>> Shell::SplitArguments(std::u16string_view Line) {
  std::vector<std::u16string> Arguments;
  std::u16string Current;
  bool InArgument = false;
  bool Quoted = false;
  for (size_t At = 0; At < Line.size(); At++) {
    char16_t C = Line[At];
    if (C == u'^' && At + 1 < Line.size()) {
      char16_t Next = Line[At + 1];
      if (Next == u'"' || Next == u'^' || Next == u' ' || Next == u'\t') {
        Current.push_back(Next);
        InArgument = true;
        At++;
        continue;
      }
    }
    if (C == u'"') {
      Quoted = !Quoted;
      // Lets an empty pair of quotes count as an argument: a "" b gives three.
      InArgument = true;
      continue;
    }
    if (!Quoted && (C == u' ' || C == u'\t')) {
      if (InArgument) {
        Arguments.push_back(std::move(Current));
        // A moved-from string has an unspecified value, so it is cleared before reuse.
        Current.clear();
        InArgument = false;
      }
      continue;
    }
    Current.push_back(C);
    InArgument = true;
  }
  if (Quoted) {
    return std::nullopt;
  }
  if (InArgument) {
    Arguments.push_back(std::move(Current));
  }
  return Arguments;
}

}  // namespace platform
