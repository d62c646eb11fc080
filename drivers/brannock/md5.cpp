/*
 * Computes an MD5 digest over input that arrives in pieces of any size. Md5ContextInit must run
 * first, Md5ContextUpdate then feeds each full 64-byte block to Transform and keeps the remainder
 * in the context, and Md5ContextFinal pads that remainder and writes out the state. The four state
 * words carry the result from block to block, so pieces must be added in message order. How the
 * input is split does not change the digest.
 */
#include "drivers/brannock/md5.h"

#include "support/primitives.h"

namespace {

// T[i] = floor(2^32 * |sin(i + 1)|).
constexpr UINT32 SineTable[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391,
};

// One 0x80 byte, then zeros. The longest padding is 64 bytes (when 56 are held), so a single
// block's worth is enough.
constexpr UINT8 Padding[MD5_BLOCK_SIZE] = {0x80};

// Count must be 1 to 31: at 0 the right shift would be by 32, which is undefined for a 32-bit
// value. The shifts used here run from 4 to 23.
inline UINT32 RotateLeft(UINT32 Value, UINT32 Count) {
  return (Value << Count) | (Value >> (32 - Count));
}

// The four round functions.
inline UINT32 F(UINT32 X, UINT32 Y, UINT32 Z) {
  // A bitwise choice: where X has a 1 the bit comes from Y, elsewhere from Z.
  return (X & Y) | (~X & Z);
}
inline UINT32 G(UINT32 X, UINT32 Y, UINT32 Z) {
  // The same choice with Z as the selector, between X and Y.
  return (X & Z) | (Y & ~Z);
}
inline UINT32 H(UINT32 X, UINT32 Y, UINT32 Z) {
  return X ^ Y ^ Z;
}
inline UINT32 I(UINT32 X, UINT32 Y, UINT32 Z) {
  return Y ^ (X | ~Z);
}

// a = b + ((a + Round(b, c, d) + X[k] + T[i]) <<< s)
template <UINT32 (*Round)(UINT32, UINT32, UINT32)>
inline void Step(UINT32 &A, UINT32 B, UINT32 C, UINT32 D, UINT32 Word, UINT32 Shift, UINT32 Sine) {
  // Only A is written. The sums are meant to wrap modulo 2^32, which UINT32 arithmetic guarantees.
  A = B + RotateLeft(A + Round(B, C, D) + Word + Sine, Shift);
}

// One 64-byte block into the state; written out step by step so that the
// registers rotate by name rather than by moves.
void Transform(UINT32 State[4], const UINT8 *Block) {
  UINT32 X[16];
  for (UINTN Index = 0; Index < 16; Index++) {
    // Words are little-endian whatever the machine: bytes 80 00 00 00 give 0x00000080.
    X[Index] = LoadLe32(Block + 4 * Index);
  }
  UINT32 A = State[0];
  UINT32 B = State[1];
  UINT32 C = State[2];
  UINT32 D = State[3];
  // Round 1 takes the words in order. The written register goes A, D, C, B, so each group of four
  // steps updates every register once.
  Step<F>(A, B, C, D, X[0], 7, SineTable[0]);
  Step<F>(D, A, B, C, X[1], 12, SineTable[1]);
  Step<F>(C, D, A, B, X[2], 17, SineTable[2]);
  Step<F>(B, C, D, A, X[3], 22, SineTable[3]);
  Step<F>(A, B, C, D, X[4], 7, SineTable[4]);
  Step<F>(D, A, B, C, X[5], 12, SineTable[5]);
  Step<F>(C, D, A, B, X[6], 17, SineTable[6]);
  Step<F>(B, C, D, A, X[7], 22, SineTable[7]);
  Step<F>(A, B, C, D, X[8], 7, SineTable[8]);
  Step<F>(D, A, B, C, X[9], 12, SineTable[9]);
  Step<F>(C, D, A, B, X[10], 17, SineTable[10]);
  Step<F>(B, C, D, A, X[11], 22, SineTable[11]);
  Step<F>(A, B, C, D, X[12], 7, SineTable[12]);
  Step<F>(D, A, B, C, X[13], 12, SineTable[13]);
  Step<F>(C, D, A, B, X[14], 17, SineTable[14]);
  Step<F>(B, C, D, A, X[15], 22, SineTable[15]);
  // Round 2 takes word (5i + 1) mod 16, i being the SineTable index: 16 gives 1, 17 gives 6.
  Step<G>(A, B, C, D, X[1], 5, SineTable[16]);
  Step<G>(D, A, B, C, X[6], 9, SineTable[17]);
  Step<G>(C, D, A, B, X[11], 14, SineTable[18]);
  Step<G>(B, C, D, A, X[0], 20, SineTable[19]);
  Step<G>(A, B, C, D, X[5], 5, SineTable[20]);
  Step<G>(D, A, B, C, X[10], 9, SineTable[21]);
  Step<G>(C, D, A, B, X[15], 14, SineTable[22]);
  Step<G>(B, C, D, A, X[4], 20, SineTable[23]);
  Step<G>(A, B, C, D, X[9], 5, SineTable[24]);
  Step<G>(D, A, B, C, X[14], 9, SineTable[25]);
  Step<G>(C, D, A, B, X[3], 14, SineTable[26]);
  Step<G>(B, C, D, A, X[8], 20, SineTable[27]);
  Step<G>(A, B, C, D, X[13], 5, SineTable[28]);
  Step<G>(D, A, B, C, X[2], 9, SineTable[29]);
  Step<G>(C, D, A, B, X[7], 14, SineTable[30]);
  Step<G>(B, C, D, A, X[12], 20, SineTable[31]);
  // Round 3 takes word (3i + 5) mod 16: 32 gives 5, 33 gives 8.
  Step<H>(A, B, C, D, X[5], 4, SineTable[32]);
  Step<H>(D, A, B, C, X[8], 11, SineTable[33]);
  Step<H>(C, D, A, B, X[11], 16, SineTable[34]);
  Step<H>(B, C, D, A, X[14], 23, SineTable[35]);
  Step<H>(A, B, C, D, X[1], 4, SineTable[36]);
  Step<H>(D, A, B, C, X[4], 11, SineTable[37]);
  Step<H>(C, D, A, B, X[7], 16, SineTable[38]);
  Step<H>(B, C, D, A, X[10], 23, SineTable[39]);
  Step<H>(A, B, C, D, X[13], 4, SineTable[40]);
  Step<H>(D, A, B, C, X[0], 11, SineTable[41]);
  Step<H>(C, D, A, B, X[3], 16, SineTable[42]);
  Step<H>(B, C, D, A, X[6], 23, SineTable[43]);
  Step<H>(A, B, C, D, X[9], 4, SineTable[44]);
  Step<H>(D, A, B, C, X[12], 11, SineTable[45]);
  Step<H>(C, D, A, B, X[15], 16, SineTable[46]);
  Step<H>(B, C, D, A, X[2], 23, SineTable[47]);
  // Round 4 takes word 7i mod 16: 48 gives 0, 49 gives 7.
  Step<I>(A, B, C, D, X[0], 6, SineTable[48]);
  Step<I>(D, A, B, C, X[7], 10, SineTable[49]);
  Step<I>(C, D, A, B, X[14], 15, SineTable[50]);
  Step<I>(B, C, D, A, X[5], 21, SineTable[51]);
  Step<I>(A, B, C, D, X[12], 6, SineTable[52]);
  Step<I>(D, A, B, C, X[3], 10, SineTable[53]);
  Step<I>(C, D, A, B, X[10], 15, SineTable[54]);
  Step<I>(B, C, D, A, X[1], 21, SineTable[55]);
  Step<I>(A, B, C, D, X[8], 6, SineTable[56]);
  Step<I>(D, A, B, C, X[15], 10, SineTable[57]);
  Step<I>(C, D, A, B, X[6], 15, SineTable[58]);
  Step<I>(B, C, D, A, X[13], 21, SineTable[59]);
  Step<I>(A, B, C, D, X[4], 6, SineTable[60]);
  Step<I>(D, A, B, C, X[11], 10, SineTable[61]);
  Step<I>(C, D, A, B, X[2], 15, SineTable[62]);
  Step<I>(B, C, D, A, X[9], 21, SineTable[63]);
  // Added to the old state, not stored over it: this chains each block to those before it.
  State[0] += A;
  State[1] += B;
  State[2] += C;
  State[3] += D;
}

}  // namespace

EFI_STATUS Md5ContextInit(MD5_CONTEXT *Context) {
  MemZero(Context, sizeof(*Context));
  Context->Status = EFI_SUCCESS;
  Context->State[0] = 0x67452301;
  Context->State[1] = 0xEFCDAB89;
  Context->State[2] = 0x98BADCFE;
  Context->State[3] = 0x10325476;
  return EFI_SUCCESS;
}

EFI_STATUS Md5ContextUpdate(MD5_CONTEXT *Context, const VOID *Data, UINTN Length) {
  // Stops data from being added behind the padding, which would change a finished state.
  if (EFI_ERROR(Context->Status)) {
    return Context->Status;
  }
  const UINT8 *Bytes = (const UINT8 *)Data;
  Context->Length += Length;
  // Held bytes come first in the message, so their block is completed before new data is hashed
  // directly. With 60 held and 10 added, 4 complete the block and 6 are left for the buffer.
  if (Context->Count != 0) {
    UINTN Take = MD5_BLOCK_SIZE - Context->Count;
    if (Take > Length) {
      Take = Length;
    }
    MemMove(Context->Buffer + Context->Count, Bytes, Take);
    Context->Count += Take;
    Bytes += Take;
    Length -= Take;
    // Still short of a block. Going on would set Count to the remaining Length, 0, and lose the
    // held bytes.
    if (Context->Count < MD5_BLOCK_SIZE) {
      return EFI_SUCCESS;
    }
    Transform(Context->State, Context->Buffer);
    Context->Count = 0;
  }
  // Whole blocks straight from the caller's memory.
  while (Length >= MD5_BLOCK_SIZE) {
    Transform(Context->State, Bytes);
    Bytes += MD5_BLOCK_SIZE;
    Length -= MD5_BLOCK_SIZE;
  }
  // Fewer than 64 bytes remain and the buffer is empty here, so they go to its start and Count
  // stays below a full block between calls.
  MemMove(Context->Buffer, Bytes, Length);
  Context->Count = Length;
  return EFI_SUCCESS;
}

EFI_STATUS Md5ContextFinal(MD5_CONTEXT *Context, UINT8 *Digest) {
  if (Context->Status == EFI_SUCCESS) {
    UINT8 LengthBits[8];
    // Taken before padding, because the updates below also advance Length. The bit count wraps
    // modulo 2^64, as MD5 defines it.
    StoreLe64(LengthBits, Context->Length * 8);
    // Pads to 56 bytes modulo 64, leaving 8 for the length, and always by at least one byte: 3
    // held gives 53, 55 gives 1, and 56 gives 64, which spills into another block.
    UINTN PadLength = Context->Count < 56 ? 56 - Context->Count : 120 - Context->Count;
    Md5ContextUpdate(Context, Padding, PadLength);
    // These 8 bytes complete the last block, so this call runs the final Transform.
    Md5ContextUpdate(Context, LengthBits, sizeof(LengthBits));
    MemZero(Context->Buffer, sizeof(Context->Buffer));
    // Set only now, since Md5ContextUpdate would have refused the padding under this status.
    Context->Status = EFI_ALREADY_STARTED;
  }
  for (UINTN Index = 0; Index < 4; Index++) {
    StoreLe32(Digest + 4 * Index, Context->State[Index]);
  }
  // Must follow the digest output, which reads State. The context needs Md5ContextInit before
  // another message, as its initial state words are gone.
  MemZero(Context, sizeof(*Context));
  return EFI_SUCCESS;
}
