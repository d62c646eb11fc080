// MD5 against RFC 1321's test suite and against OpenSSL's MD5.
#include "drivers/brannock/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Each byte gives two lowercase digits, high nibble first, so 0x0c becomes "0c" and the result
// compares directly with the RFC's digest strings.
std::string Hex(const UINT8 *Bytes, size_t Count) {
  static const char Digits[] = "0123456789abcdef";
  std::string Out;
  for (size_t Index = 0; Index < Count; Index++) {
    Out += Digits[Bytes[Index] >> 4];
    Out += Digits[Bytes[Index] & 0xF];
  }
  return Out;
}

// Ours, fed in pieces of the given sizes (the rest in one last piece).
std::string Ours(const std::vector<UINT8> &Data, const std::vector<size_t> &Pieces = {}) {
  MD5_CONTEXT Context;
  // The checks in this helper are EXPECT because gtest's ASSERT macros return without a value and
  // so cannot be used in a function that returns a string.
  EXPECT_EQ(Md5ContextInit(&Context), EFI_SUCCESS);
  size_t Offset = 0;
  for (size_t Piece : Pieces) {
    // A piece may ask for more than is left. With 10 bytes and pieces of 7 and 130, the updates
    // get 7, then 3, then 0 bytes, and Offset never passes the end.
    Piece = std::min(Piece, Data.size() - Offset);
    EXPECT_EQ(Md5ContextUpdate(&Context, Data.data() + Offset, Piece), EFI_SUCCESS);
    Offset += Piece;
  }
  // This update runs even when the pieces covered everything, so a zero-length update has to
  // succeed. For empty data the pointer may also be null.
  EXPECT_EQ(Md5ContextUpdate(&Context, Data.data() + Offset, Data.size() - Offset), EFI_SUCCESS);
  UINT8 Digest[MD5_DIGEST_SIZE];
  EXPECT_EQ(Md5ContextFinal(&Context, Digest), EFI_SUCCESS);
  return Hex(Digest, sizeof(Digest));
}

std::string OpenSsl(const std::vector<UINT8> &Data) {
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  // The buffer has room for OpenSSL's largest digest. Length receives the size really written, and
  // only that part is turned into hex.
  EXPECT_EQ(EVP_Digest(Data.data(), Data.size(), Digest, &Length, EVP_md5(), nullptr), 1);
  return Hex(Digest, Length);
}

std::vector<UINT8> Bytes(const std::string &Text) {
  return std::vector<UINT8>(Text.begin(), Text.end());
}

TEST(Md5, Rfc1321TestSuite) {
  struct CASE {
    const char *Input;
    const char *Digest;
  };
  const CASE Cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(Ours(Bytes(Case.Input)), Case.Digest) << "MD5(\"" << Case.Input << "\")";
  }
}

// 55 bytes leave room for the 0x80 byte and the length in the last block; 56
// push the length into a block of its own. Lengths around every block edge.
TEST(Md5, PaddingBoundariesAgreeWithOpenSsl) {
  // 119 and 120 are 64 + 55 and 64 + 56, so the same padding edge is also tried after one full
  // block.
  for (size_t Length : {54, 55, 56, 57, 63, 64, 65, 119, 120, 121, 127, 128, 129}) {
    std::vector<UINT8> Data(Length);
    for (size_t Index = 0; Index < Length; Index++) {
      // Multiplying by 7 gives a pattern that repeats only after 256 bytes, so a block that is
      // skipped, repeated or swapped changes the digest.
      Data[Index] = (UINT8)(Index * 7 + 3);
    }
    EXPECT_EQ(Ours(Data), OpenSsl(Data)) << Length << " bytes";
  }
}

TEST(Md5, RandomInputsInRandomPiecesAgreeWithOpenSsl) {
  // The fixed seed gives the same generator output in every run, so a failing round can be
  // repeated.
  std::mt19937 Random(1321);
  for (int Round = 0; Round < 500; Round++) {
    size_t Length = std::uniform_int_distribution<size_t>(0, Round < 400 ? 300 : 70000)(Random);
    std::vector<UINT8> Data(Length);
    for (UINT8 &Byte : Data) {
      Byte = (UINT8)Random();
    }
    std::vector<size_t> Pieces;
    for (size_t Left = Length; Left > 0;) {
      // Pieces range from empty to just over two 64-byte blocks, so updates can start and end
      // anywhere in a block.
      size_t Piece = std::uniform_int_distribution<size_t>(0, 130)(Random);
      Pieces.push_back(Piece);
      // Left is unsigned. Without the min, a last piece larger than the rest would wrap it round
      // and the loop would go on.
      Left -= std::min(Piece, Left);
    }
    EXPECT_EQ(Ours(Data, Pieces), OpenSsl(Data)) << "round " << Round << ", " << Length << " bytes";
  }
}

// No trace of what was hashed (a CHAP secret) stays in the context.
TEST(Md5, FinalLeavesNothingBehind) {
  MD5_CONTEXT Context;
  ASSERT_EQ(Md5ContextInit(&Context), EFI_SUCCESS);
  const char Secret[] = "a secret that must not stay";
  ASSERT_EQ(Md5ContextUpdate(&Context, Secret, sizeof(Secret) - 1), EFI_SUCCESS);
  UINT8 Digest[MD5_DIGEST_SIZE];
  ASSERT_EQ(Md5ContextFinal(&Context, Digest), EFI_SUCCESS);
  const UINT8 *Raw = (const UINT8 *)&Context;
  // The whole object is counted, Status included, so this holds only while EFI_SUCCESS is zero.
  // The cast matches the signed result of std::count.
  EXPECT_EQ(std::count(Raw, Raw + sizeof(Context), 0), (long)sizeof(Context));
}

// A context that is already padded absorbs nothing more.
TEST(Md5, UpdateAfterPaddingKeepsItsStatus) {
  MD5_CONTEXT Context;
  ASSERT_EQ(Md5ContextInit(&Context), EFI_SUCCESS);
  // The status is set by hand instead of by padding, so Length and Count still have their initial
  // values and any absorbed byte would show.
  Context.Status = EFI_ALREADY_STARTED;
  UINT64 Length = Context.Length;
  EXPECT_EQ(Md5ContextUpdate(&Context, "abc", 3), EFI_ALREADY_STARTED);
  EXPECT_EQ(Context.Length, Length);
  EXPECT_EQ(Context.Count, 0u);
}

}  // namespace
