// The fuzz targets' own assertion: a broken rule aborts the run with the
// condition and its line, which libFuzzer reports as a finding with the input.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void FuzzFail(const char *What, const char *File, int Line) {
  std::fprintf(stderr, "%s:%d: rule broken: %s\n", File, Line, What);
  std::abort();
}

#define CHECK(Condition)                        \
  do {                                          \
    if (!(Condition)) {                         \
      FuzzFail(#Condition, __FILE__, __LINE__); \
    }                                           \
  } while (0)
