// The little of the C library that lwIP's text helpers call: there is none under
// the firmware. Compiled with -fno-builtin, so that these loops stay loops.
#include <stddef.h>
extern "C" {

size_t strlen(const char *Text) {
  size_t Length = 0;
  while (Text[Length] != '\0') {
    Length++;
  }
  return Length;
}

int strncmp(const char *A, const char *B, size_t Length) {
  for (size_t Index = 0; Index < Length; Index++) {
    auto Left = static_cast<unsigned char>(A[Index]);
    auto Right = static_cast<unsigned char>(B[Index]);
    if (Left != Right || Left == '\0') {
      return Left - Right;
    }
  }
  return 0;
}

// Decimal digits only: lwIP parses interface numbers with it.
int atoi(const char *Text) {
  int Value = 0;
  for (; *Text >= '0' && *Text <= '9'; Text++) {
    Value = Value * 10 + (*Text - '0');
  }
  return Value;
}
}
