// The support library's CRC32C (the host's table; the target build uses the
// AArch64 instructions) beside Google's crcutil (Debian's libcrcutil, the
// SSE4.2 crc32 instruction) at a 4 KiB block and a 1 MiB read, the sizes an
// iSCSI data digest covers. Compare each pair by its bytes per second; both
// are checked to agree before anything is measured. The kernel's CRC32C
// through AF_ALG would be the other candidate peer; this machine's kernel
// offers no AF_ALG.
#include <benchmark/benchmark.h>
#include <crcutil/crc32c_sse4.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/crc32c.h"

namespace {

const int64_t SIZES[] = {4096, 1 << 20};

void Sizes(benchmark::internal::Benchmark *Bench) {
  for (int64_t Size : SIZES) {
    Bench->Arg(Size);
  }
}

std::vector<UINT8> Input(size_t Size) {
  std::vector<UINT8> Data(Size);
  for (size_t Index = 0; Index < Size; Index++) {
    Data[Index] = (UINT8)(Index * 7 + 1 + (Index >> 9));
  }
  return Data;
}

const crcutil::Crc32cSSE4 &Peer() {
  static const crcutil::Crc32cSSE4 Instance(true);
  return Instance;
}

void BM_Crc32c(benchmark::State &State) {
  std::vector<UINT8> Data = Input((size_t)State.range(0));
  for (auto _ : State) {
    benchmark::DoNotOptimize(Crc32c(Data.data(), Data.size()));
  }
  State.SetBytesProcessed((int64_t)State.iterations() * State.range(0));
}
BENCHMARK(BM_Crc32c)->Apply(Sizes);

void BM_crcutil_crc32c(benchmark::State &State) {
  std::vector<UINT8> Data = Input((size_t)State.range(0));
  for (auto _ : State) {
    benchmark::DoNotOptimize(Peer().CrcDefault(Data.data(), Data.size(), 0));
  }
  State.SetBytesProcessed((int64_t)State.iterations() * State.range(0));
}
BENCHMARK(BM_crcutil_crc32c)->Apply(Sizes);

}  // namespace

int main(int argc, char **argv) {
  for (int64_t Size : SIZES) {
    std::vector<UINT8> Data = Input((size_t)Size);
    if (Crc32c(Data.data(), Data.size()) !=
        (UINT32)Peer().CrcDefault(Data.data(), Data.size(), 0)) {
      std::fprintf(stderr, "bench_crc32c: ours and crcutil disagree at %lld bytes\n",
                   (long long)Size);
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
