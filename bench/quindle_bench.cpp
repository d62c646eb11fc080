// Reading configuration values through Quindle's protocols, as a driver does, beside
// a plain array read of the same kind of value. Compare each getter with
// BM_PlainArrayRead: the ratio is what the protocol call (token lookup, the lock's
// TPL raise and restore, checks) costs over reading memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/firmware.h"
#include "tools/configdb/configdb.h"
#include "tools/configdb/install.h"
#include "uefi/protocol/config_value.h"

namespace {

constexpr const char *Description = R"DB(
space Bench 7E8F90A1-B2C3-44D5-96E7-F8091A2B3C4D
pei Bench.P1     local uint8 value=1
pei Bench.P2     local uint16 value=2
dxe Bench.First  local uint32 value=3
dxe Bench.Buf    local buffer max=32 value={1,2,3,4,5,6,7,8}
dxe Bench.Str    local buffer storage=string max=64 value=L"Fv(1)/FvFile(2)"
dxe Bench.Value  local uint32 value=0x12345678
dxe Bench.Ext    ext=0x10 uint32 value=0x9ABCDEF0
)DB";

struct QUINDLE {
  platform::Firmware Fw;
  std::unique_ptr<configdb::PlatformDatabases> Databases;
  CONFIG_VALUE_PROTOCOL *Cv = nullptr;
  EFI_PCD_PROTOCOL *Pcd = nullptr;
  configdb::Description Source;
  EFI_GUID Space{};

  QUINDLE() {
    Source = configdb::Parse(Description);
    Databases = std::make_unique<configdb::PlatformDatabases>(Fw, configdb::Build(Source));
    EFI_HANDLE Image = nullptr;
    if (EFI_ERROR(Databases->Volume().LoadImage(FIRMWARE_IMAGE_DIR "/libquindle.so", &Image)) ||
        EFI_ERROR(Fw.StartImage(Image))) {
      std::fprintf(stderr, "quindle does not start: %s\n", Fw.LastLoadError().c_str());
      std::abort();
    }
    EFI_HANDLE Handle = Fw.HandlesWith(CONFIG_VALUE_PROTOCOL_GUID).at(0);
    Cv = Fw.Protocol<CONFIG_VALUE_PROTOCOL>(Handle);
    Pcd = Fw.Protocol<EFI_PCD_PROTOCOL>(Handle);
    std::memcpy(&Space, Source.FindSpace("Bench")->Id.Bytes.data(), sizeof(Space));
  }
  UINTN Number(const char *Name) const { return Source.FindToken("Bench", Name)->SystemNumber; }
};

QUINDLE &Quindle() {
  static QUINDLE Instance;
  return Instance;
}

void BM_GetToken32(benchmark::State &State) {
  QUINDLE &Q = Quindle();
  UINTN Token = Q.Number("Value");
  for (auto _ : State) {
    benchmark::DoNotOptimize(Q.Cv->GetToken32(Token));
  }
}
BENCHMARK(BM_GetToken32);

void BM_GetSpaceToken32(benchmark::State &State) {
  QUINDLE &Q = Quindle();
  for (auto _ : State) {
    benchmark::DoNotOptimize(Q.Pcd->Get32(&Q.Space, 0x10));
  }
}
BENCHMARK(BM_GetSpaceToken32);

void BM_GetTokenPtr(benchmark::State &State) {
  QUINDLE &Q = Quindle();
  UINTN Token = Q.Number(State.range(0) == 0 ? "Str" : "Buf");
  for (auto _ : State) {
    benchmark::DoNotOptimize(Q.Cv->GetTokenPtr(Token));
  }
  State.SetLabel(State.range(0) == 0 ? "string pool" : "plain buffer");
}
BENCHMARK(BM_GetTokenPtr)->Arg(0)->Arg(1);

// The size service takes no lock: beside GetToken32 it shows what the lock's TPL
// raise and restore (platform calls) cost.
void BM_GetTokenSize(benchmark::State &State) {
  QUINDLE &Q = Quindle();
  UINTN Token = Q.Number("Buf");
  for (auto _ : State) {
    benchmark::DoNotOptimize(Q.Cv->GetTokenSize(Token));
  }
}
BENCHMARK(BM_GetTokenSize);

// The same kind of read from memory the caller owns: an index that the compiler
// cannot fold, and a value it must load.
void BM_PlainArrayRead(benchmark::State &State) {
  static UINT32 Values[8] = {1, 2, 3, 0x12345678, 5, 6, 7, 8};
  UINTN Index = 3;
  for (auto _ : State) {
    benchmark::DoNotOptimize(Index);
    UINT32 Value = Values[Index];
    benchmark::DoNotOptimize(Value);
  }
}
BENCHMARK(BM_PlainArrayRead);

}  // namespace

BENCHMARK_MAIN();
