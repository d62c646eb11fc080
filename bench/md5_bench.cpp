// Brannock's MD5 beside OpenSSL's. Compare each pair by its time per iteration
// (ours / OpenSSL). The sizes are a CHAP response (1 + 16 + 16 bytes), one
// block and bulk data.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "drivers/brannock/md5.h"

namespace {

const int64_t SIZES[] = {33, 64, 4096, 1 << 20};

void Sizes(benchmark::internal::Benchmark *Bench) {
  for (int64_t Size : SIZES) {
    Bench->Arg(Size);
  }
}

std::vector<UINT8> Input(size_t Size) {
  std::vector<UINT8> Data(Size);
  for (size_t Index = 0; Index < Size; Index++) {
    Data[Index] = (UINT8)(Index * 7 + 1);
  }
  return Data;
}

void BM_Md5(benchmark::State &State) {
  std::vector<UINT8> Data = Input((size_t)State.range(0));
  UINT8 Digest[MD5_DIGEST_SIZE];
  for (auto _ : State) {
    MD5_CONTEXT Context;
    Md5ContextInit(&Context);
    Md5ContextUpdate(&Context, Data.data(), Data.size());
    Md5ContextFinal(&Context, Digest);
    benchmark::DoNotOptimize(Digest);
  }
  State.SetBytesProcessed((int64_t)State.iterations() * State.range(0));
}
BENCHMARK(BM_Md5)->Apply(Sizes);

// One digest context for the whole run, so that only hashing is measured.
void BM_openssl_md5(benchmark::State &State) {
  std::vector<UINT8> Data = Input((size_t)State.range(0));
  EVP_MD_CTX *Context = EVP_MD_CTX_new();
  const EVP_MD *Md5 = EVP_md5();
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Length;
  for (auto _ : State) {
    EVP_DigestInit_ex(Context, Md5, nullptr);
    EVP_DigestUpdate(Context, Data.data(), Data.size());
    EVP_DigestFinal_ex(Context, Digest, &Length);
    benchmark::DoNotOptimize(Digest);
  }
  EVP_MD_CTX_free(Context);
  State.SetBytesProcessed((int64_t)State.iterations() * State.range(0));
}
BENCHMARK(BM_openssl_md5)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
