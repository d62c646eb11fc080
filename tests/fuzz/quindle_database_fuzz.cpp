// Fuzz target for the configuration databases Quindle takes from outside: the DXE
// image from its firmware file and the PEI image from the HOB list. Each input is
// either two raw images or a list of byte patches to a valid pair made by the tool;
// the databases are loaded, then every service runs over every token. Sanitizers
// catch any access outside the images and the driver's allocations; at the end of
// every input nothing may be left in the pool.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "drivers/quindle/database.h"
#include "drivers/quindle/services.h"
#include "support/image_frame.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/unit/support/fake_pool.h"
#include "tools/configdb/configdb.h"

namespace {

// ---------------------------------------------------------------------------
// The firmware around the driver: pool (the fake), TPL, and a variable store
// ---------------------------------------------------------------------------

std::map<std::u16string, std::vector<UINT8>> gVariables;

EFI_TPL EFIAPI RaiseTpl(EFI_TPL New) {
  return TPL_APPLICATION;
}
VOID EFIAPI RestoreTpl(EFI_TPL Old) {}

EFI_STATUS EFIAPI GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                              UINTN *Size, VOID *Data) {
  auto Found = gVariables.find(Name);
  if (Found == gVariables.end()) {
    return EFI_NOT_FOUND;
  }
  if (Attributes != nullptr) {
    *Attributes = 7;
  }
  if (*Size < Found->second.size()) {
    *Size = Found->second.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *Size = Found->second.size();
  std::memcpy(Data, Found->second.data(), Found->second.size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                              UINTN Size, const VOID *Data) {
  if (Size == 0) {
    return gVariables.erase(Name) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  gVariables[Name] = std::vector<UINT8>(Bytes, Bytes + Size);
  return EFI_SUCCESS;
}

EFI_RUNTIME_SERVICES gRuntime = [] {
  EFI_RUNTIME_SERVICES Rt{};
  Rt.GetVariable = GetVariable;
  Rt.SetVariable = SetVariable;
  return Rt;
}();

// ---------------------------------------------------------------------------
// A valid pair to patch
// ---------------------------------------------------------------------------

const char *Description = R"(
space A 0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0
space B 1F2E3D4C-5B6A-4978-8695-A4B3C2D1E0F0
pei A.P8   local uint8 value=1 value@2=3
pei A.PStr local buffer storage=string max=8 value=L"pei"
pei A.PE   ext=0x10 uint32 value=5
pei B.PE   ext=0x10 uint16 value=6
dxe A.D64  local uint64 value=7
dxe A.DBuf local buffer max=6 value={1,2} value@2={3,4,5} skus=2,0
dxe A.DStr local buffer storage=string max=16 value=L"dxe" value@2=L"two"
dxe A.DOdd local buffer max=8 skus=3,5 value={9} value@3={1} value@5={1,2,3}
dxe A.DUn  local uint16 skus=7 value=1 value@7=7
dxe A.Var  local uint32 value=8 variable=L"Var" guid=B offset=2
dxe A.VStr ext=0x20 buffer storage=variable-string max=8 value=L"v" variable=L"VStr" guid=A
dxe B.Zero ext=0x21 uint32
dxe B.Flag ext=0x22 bool value=true
)";

const configdb::Images &Valid() {
  static const configdb::Images Images = [] {
    configdb::BuildOptions Options;
    Options.Names = true;
    return configdb::Build(configdb::Parse(Description), Options);
  }();
  return Images;
}

// ---------------------------------------------------------------------------
// Running every service
// ---------------------------------------------------------------------------

VOID EFIAPI Callback(const EFI_GUID *, UINTN, VOID *, UINTN) {}

void FreeName(EFI_PCD_INFO &Info) {
  if (Info.PcdName != nullptr) {
    gBS->FreePool(Info.PcdName);
    Info.PcdName = nullptr;
  }
}

void Exercise(FuzzedDataProvider &Input) {
  CONFIG_VALUE_PROTOCOL &Cv = gConfigValueProtocol;
  CONFIG_VALUE_INFO_PROTOCOL &Info = gConfigValueInfoProtocol;
  UINTN Tokens = gConfigDatabase.PeiTokenCount + gConfigDatabase.DxeTokenCount;

  gVariables.clear();
  if (Input.ConsumeBool()) {
    // Variables are never empty: a write of no data deletes one.
    for (const char16_t *Name : {u"Var", u"VStr"}) {
      std::vector<UINT8> Data = Input.ConsumeBytes<UINT8>(Input.ConsumeIntegralInRange(1, 12));
      if (!Data.empty()) {
        gVariables[Name] = Data;
      }
    }
  }
  Cv.SetSku(Input.ConsumeIntegral<UINT8>());

  for (UINTN Token = 0; Token <= Tokens + 1; Token++) {
    // VPD values are in the platform's flash, which has no bounds the driver can know.
    bool Vpd = TokenIsValid(Token) && TokenIsVpd(TokenEntry(Token));
    if (!Vpd) {
      (VOID) Cv.GetToken8(Token);
      (VOID) Cv.GetToken16(Token);
      (VOID) Cv.GetToken32(Token);
      (VOID) Cv.GetToken64(Token);
      (VOID) Cv.GetTokenBool(Token);
      UINTN Size = Cv.GetTokenSize(Token);
      const UINT8 *Value = static_cast<const UINT8 *>(Cv.GetTokenPtr(Token));
      if (Value != nullptr && Size != 0) {
        // The pointer covers the value's size; the sanitizer checks the read.
        volatile UINT8 Last = Value[Size - 1];
        (VOID) Last;
      }
    }
    CHECK(Cv.CallbackOnSet(nullptr, Token, Callback) != EFI_SUCCESS || TokenIsValid(Token));
    (VOID) Cv.SetToken8(Token, 1);
    (VOID) Cv.SetToken16(Token, 2);
    (VOID) Cv.SetToken32(Token, 3);
    (VOID) Cv.SetToken64(Token, 4);
    (VOID) Cv.SetTokenBool(Token, TRUE);
    UINT8 Buffer[24] = {};
    UINTN Size = Input.ConsumeIntegralInRange<UINTN>(0, sizeof(Buffer));
    (VOID) Cv.SetTokenPtr(Token, &Size, Buffer);
    CHECK(Size <= sizeof(Buffer));
    (VOID) Cv.CancelCallback(nullptr, Token, Callback);

    EFI_PCD_INFO Record{};
    if (Info.GetTokenInfo(Token, &Record) == EFI_SUCCESS) {
      FreeName(Record);
    }
  }

  // The walks must end.
  UINTN Token = 0;
  UINTN Steps = 0;
  while (Cv.GetNextToken(nullptr, &Token) == EFI_SUCCESS) {
    CHECK(++Steps <= Tokens);
  }
  const EFI_GUID *Space = nullptr;
  UINTN Spaces = 0;
  while (Cv.GetNextTokenSpace(&Space) == EFI_SUCCESS) {
    CHECK(++Spaces <= Tokens);
    EFI_GUID Guid;
    std::memcpy(&Guid, Space, sizeof(Guid));
    UINTN Number = 0;
    Steps = 0;
    while (Cv.GetNextToken(&Guid, &Number) == EFI_SUCCESS) {
      CHECK(++Steps <= Tokens);
      (VOID) Cv.GetSpaceTokenSize(&Guid, Number);
      EFI_PCD_INFO Record{};
      if (Info.GetSpaceTokenInfo(&Guid, Number, &Record) == EFI_SUCCESS) {
        FreeName(Record);
      }
      (VOID) Cv.SetSpaceToken8(&Guid, Number, 9);
    }
    EFI_PCD_INFO Record{};
    if (Info.GetSpaceTokenInfo(&Guid, 0, &Record) == EFI_SUCCESS) {
      FreeName(Record);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FakePool Pool;
  Pool.Bs.RaiseTPL = RaiseTpl;
  Pool.Bs.RestoreTPL = RestoreTpl;
  gRT = &gRuntime;

  FuzzedDataProvider Input(Data, Size);
  std::vector<UINT8> Dxe, Pei;
  bool HasPei = true;
  if (Input.ConsumeBool()) {
    // Raw images, each in a buffer of exactly its size.
    Dxe = Input.ConsumeBytes<UINT8>(Input.ConsumeIntegralInRange<size_t>(0, 4096));
    HasPei = Input.ConsumeBool();
    Pei = Input.ConsumeBytes<UINT8>(Input.ConsumeIntegralInRange<size_t>(0, 4096));
  } else {
    Dxe = Valid().Dxe;
    Pei = Valid().Pei;
    // The zero-filled part of the PEI database travels in its HOB.
    UINT32 ZeroLength;
    std::memcpy(&ZeroLength, Pei.data() + 24, sizeof(ZeroLength));
    Pei.resize(Pei.size() + ZeroLength, 0);
    int Patches = Input.ConsumeIntegralInRange<int>(0, 8);
    for (int I = 0; I < Patches; I++) {
      std::vector<UINT8> &Image = Input.ConsumeBool() ? Dxe : Pei;
      size_t At = Input.ConsumeIntegralInRange<size_t>(0, Image.size() - 1);
      Image[At] = Input.ConsumeIntegral<UINT8>();
    }
    if (Input.ConsumeBool()) {
      Pei.resize(Input.ConsumeIntegralInRange<size_t>(0, Pei.size()));
    }
  }
  // Copies the sanitizer knows the bounds of.
  UINT8 *DxeCopy = static_cast<UINT8 *>(std::malloc(Dxe.size() + 1));
  UINT8 *PeiCopy = static_cast<UINT8 *>(std::malloc(Pei.size() + 1));
  if (!Dxe.empty())
    std::memcpy(DxeCopy, Dxe.data(), Dxe.size());
  if (!Pei.empty())
    std::memcpy(PeiCopy, Pei.data(), Pei.size());

  EFI_STATUS Status =
      ConfigDatabaseLoad(DxeCopy, Dxe.size(), HasPei ? PeiCopy : nullptr, Pei.size());
  if (!EFI_ERROR(Status)) {
    Exercise(Input);
  } else {
    CHECK(Pool.Live.empty());
  }
  ConfigDatabaseRelease();
  CHECK(Pool.Live.empty());
  CHECK(Pool.BadFrees == 0);
  std::free(DxeCopy);
  std::free(PeiCopy);
  gRT = nullptr;
  return 0;
}
