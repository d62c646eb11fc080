// The C memory functions that the compiler calls on its own in the target
// build: for aggregate copies and zeroing, and for large initialisers. The
// images link no C library, so they carry these themselves, built on the
// support primitives so that the images share one implementation of each and
// import nothing.
//
// The target build compiles with -fno-builtin, so the compiler neither turns
// the primitives' loops nor these bodies back into calls to the functions
// being defined.
#include "support/primitives.h"

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Length) {
  return MemMove(Destination, Source, Length);
}

void *memmove(void *Destination, const void *Source, size_t Length) {
  return MemMove(Destination, Source, Length);
}

void *memset(void *Buffer, int Value, size_t Length) {
  // C passes the byte as an int and stores its low eight bits.
  return MemFill(Buffer, Length, (UINT8)Value);
}

int memcmp(const void *A, const void *B, size_t Length) {
  // MemCompare returns the difference of the first differing unsigned bytes
  // (-255..255), which carries exactly the sign C asks for.
  return (int)MemCompare(A, B, Length);
}

}  // extern "C"
