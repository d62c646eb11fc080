// The support library's bulk memory operations and print engine beside glibc.
// Compare each pair by its time per iteration (ours / glibc).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "support/primitives.h"
#include "support/print.h"

namespace {

// Page-aligned buffers, so both sides get their word paths.
struct BUFFERS {
  explicit BUFFERS(size_t Size)
      : Source((uint8_t *)aligned_alloc(4096, Size)),
        Destination((uint8_t *)aligned_alloc(4096, Size)) {
    for (size_t Index = 0; Index < Size; Index++) {
      Source[Index] = (uint8_t)(Index * 7);
      Destination[Index] = 0;
    }
  }
  ~BUFFERS() {
    free(Source);
    free(Destination);
  }
  uint8_t *Source;
  uint8_t *Destination;
};

const int64_t SIZES[] = {64, 4096, 1 << 20};

void Sizes(benchmark::internal::Benchmark *Bench) {
  for (int64_t Size : SIZES) {
    Bench->Arg(Size);
  }
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

void BM_MemMove(benchmark::State &State) {
  size_t Size = (size_t)State.range(0);
  BUFFERS Buffers(Size);
  for (auto _ : State) {
    benchmark::DoNotOptimize(MemMove(Buffers.Destination, Buffers.Source, Size));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)Size);
}
BENCHMARK(BM_MemMove)->Apply(Sizes);

void BM_glibc_memmove(benchmark::State &State) {
  size_t Size = (size_t)State.range(0);
  BUFFERS Buffers(Size);
  for (auto _ : State) {
    benchmark::DoNotOptimize(memmove(Buffers.Destination, Buffers.Source, Size));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)Size);
}
BENCHMARK(BM_glibc_memmove)->Apply(Sizes);

void BM_MemFill(benchmark::State &State) {
  size_t Size = (size_t)State.range(0);
  BUFFERS Buffers(Size);
  for (auto _ : State) {
    benchmark::DoNotOptimize(MemFill(Buffers.Destination, Size, 0xA5));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)Size);
}
BENCHMARK(BM_MemFill)->Apply(Sizes);

void BM_glibc_memset(benchmark::State &State) {
  size_t Size = (size_t)State.range(0);
  BUFFERS Buffers(Size);
  for (auto _ : State) {
    benchmark::DoNotOptimize(memset(Buffers.Destination, 0xA5, Size));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)Size);
}
BENCHMARK(BM_glibc_memset)->Apply(Sizes);

// ---------------------------------------------------------------------------
// A typical message: two strings, a decimal, a 64-bit hexadecimal, a GUID and
// a status. glibc has no GUID or status conversion, so its format spells the
// GUID out field by field and takes the status text as a string, which is the
// least work a C library caller would do for the same line.
// ---------------------------------------------------------------------------

const EFI_GUID TARGET_GUID = {
    0x4B47D616, 0xA8D6, 0x4552, {0x9D, 0x44, 0xCC, 0xAD, 0x2E, 0x0F, 0x4C, 0xF9}};
const uint8_t *G = (const uint8_t *)&TARGET_GUID;

void BM_Ucs2Format(benchmark::State &State) {
  CHAR16 Buffer[160];
  for (auto _ : State) {
    UINTN Written = Ucs2Format(Buffer, sizeof(Buffer),
                               u"Login to %s at %s port %d, session %lx, target %g: %r\n",
                               u"iqn.2024-01.org.example:disk1", u"192.168.10.20", 3260,
                               (UINT64)0x400001370000ull, &TARGET_GUID, EFI_NOT_FOUND);
    benchmark::DoNotOptimize(Written);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Ucs2Format);

void BM_glibc_swprintf(benchmark::State &State) {
  wchar_t Buffer[160];
  for (auto _ : State) {
    int Written = swprintf(Buffer, sizeof(Buffer) / sizeof(Buffer[0]),
                           L"Login to %ls at %ls port %d, session %lX, target "
                           L"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X: %ls\r\n",
                           L"iqn.2024-01.org.example:disk1", L"192.168.10.20", 3260,
                           (unsigned long)0x400001370000ull, TARGET_GUID.Data1, TARGET_GUID.Data2,
                           TARGET_GUID.Data3, G[8], G[9], G[10], G[11], G[12], G[13], G[14], G[15],
                           L"Not Found");
    benchmark::DoNotOptimize(Written);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_glibc_swprintf);

void BM_AsciiFormat(benchmark::State &State) {
  CHAR8 Buffer[160];
  for (auto _ : State) {
    UINTN Written = AsciiFormat(Buffer, sizeof(Buffer),
                                "Login to %a at %a port %d, session %lx, target %g: %r\n",
                                "iqn.2024-01.org.example:disk1", "192.168.10.20", 3260,
                                (UINT64)0x400001370000ull, &TARGET_GUID, EFI_NOT_FOUND);
    benchmark::DoNotOptimize(Written);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AsciiFormat);

void BM_glibc_snprintf(benchmark::State &State) {
  char Buffer[160];
  for (auto _ : State) {
    int Written = snprintf(Buffer, sizeof(Buffer),
                           "Login to %s at %s port %d, session %lX, target "
                           "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X: %s\r\n",
                           "iqn.2024-01.org.example:disk1", "192.168.10.20", 3260,
                           (unsigned long)0x400001370000ull, TARGET_GUID.Data1, TARGET_GUID.Data2,
                           TARGET_GUID.Data3, G[8], G[9], G[10], G[11], G[12], G[13], G[14], G[15],
                           "Not Found");
    benchmark::DoNotOptimize(Written);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_glibc_snprintf);

}  // namespace

BENCHMARK_MAIN();
