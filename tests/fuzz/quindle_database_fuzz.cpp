// Fuzz target for the configuration databases Quindle takes from outside: the DXE
// image from its firmware file and the PEI image from the HOB list. Each input is
// either two raw images or a list of byte patches to a valid pair made by the tool;
// the patched pair is loaded directly or, as at entry, found by the build: the DXE
// image read from the image's firmware volume and the PEI image in its HOB, among
// other HOBs of any type and length in a HOB list with or without its hand-off HOB.
// Then every service runs over every token. Sanitizers catch any access outside the
// images, the HOB list and the driver's allocations; at the end of every input
// nothing may be left in the pool.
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
#include "uefi/pi_hob.h"
#include "uefi/protocol/firmware_volume2.h"
#include "uefi/protocol/loaded_image.h"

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
// The image's firmware volume: its raw section is the DXE database
// ---------------------------------------------------------------------------

std::vector<UINT8> gSection;
bool gSectionFound = true;
int gVolumeMark;

EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                              EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                              UINTN *BufferSize, UINT32 *AuthenticationStatus) {
  CHECK(*Buffer == nullptr);
  if (!gSectionFound || SectionType != EFI_SECTION_RAW || SectionInstance != 0 ||
      std::memcmp(NameGuid, &CONFIG_DATABASE_FILE_GUID, sizeof(EFI_GUID)) != 0) {
    return EFI_NOT_FOUND;
  }
  // The caller frees the section: it comes from the pool.
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, gSection.size() + 1, Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  std::memcpy(*Buffer, gSection.data(), gSection.size());
  *BufferSize = gSection.size();
  *AuthenticationStatus = 0;
  return EFI_SUCCESS;
}

EFI_FIRMWARE_VOLUME2_PROTOCOL gVolume = [] {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Volume{};
  Volume.ReadSection = ReadSection;
  return Volume;
}();
EFI_LOADED_IMAGE_PROTOCOL gLoadedImage = [] {
  EFI_LOADED_IMAGE_PROTOCOL Image{};
  Image.DeviceHandle = &gVolumeMark;
  return Image;
}();

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  if (Handle == gImageHandle &&
      std::memcmp(Protocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0) {
    *Interface = &gLoadedImage;
    return EFI_SUCCESS;
  }
  if (Handle == &gVolumeMark &&
      std::memcmp(Protocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0) {
    *Interface = &gVolume;
    return EFI_SUCCESS;
  }
  *Interface = nullptr;
  return EFI_UNSUPPORTED;
}

// ---------------------------------------------------------------------------
// The HOB list
// ---------------------------------------------------------------------------

void AppendHob(std::vector<UINT8> &List, UINT16 Type, UINT16 Length, const void *Body,
               size_t BodySize) {
  size_t At = List.size();
  List.resize(At +
              (Length < sizeof(EFI_HOB_GENERIC_HEADER) ? sizeof(EFI_HOB_GENERIC_HEADER) : Length));
  std::memcpy(&List[At], &Type, 2);
  std::memcpy(&List[At + 2], &Length, 2);
  size_t Room = List.size() - At - sizeof(EFI_HOB_GENERIC_HEADER);
  if (BodySize != 0 && Room != 0) {
    std::memcpy(&List[At + 8], Body, BodySize < Room ? BodySize : Room);
  }
}

// A HOB list as the PEI phase hands it over: the hand-off HOB (which says where
// the list ends) or none, HOBs of any kind, the PEI database's GUID HOB (which
// PEI pads to 8 bytes) or none, and the end. Only a list with a hand-off HOB may
// hold HOBs whose lengths lie: without one, nothing bounds the walk.
std::vector<UINT8> MakeHobList(FuzzedDataProvider &Input, const std::vector<UINT8> &Pei) {
  std::vector<UINT8> List;
  bool Handoff = Input.ConsumeBool();
  if (Handoff) {
    EFI_HOB_HANDOFF_INFO_TABLE Table{};
    Table.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
    AppendHob(List, EFI_HOB_TYPE_HANDOFF, sizeof(Table), &Table.Version,
              sizeof(Table) - sizeof(Table.Header));
  }
  int Others = Input.ConsumeIntegralInRange<int>(0, 4);
  int PeiAt = Input.ConsumeBool() ? Input.ConsumeIntegralInRange<int>(0, Others) : -1;
  for (int Index = 0; Index <= Others; Index++) {
    if (Index == PeiAt && Pei.size() + sizeof(EFI_HOB_GUID_TYPE) <= 0xFFF8) {
      std::vector<UINT8> Body(sizeof(EFI_GUID));
      std::memcpy(Body.data(), &CONFIG_DATABASE_PEI_HOB_GUID, sizeof(EFI_GUID));
      Body.insert(Body.end(), Pei.begin(), Pei.end());
      UINT16 Length = (UINT16)((sizeof(EFI_HOB_GENERIC_HEADER) + Body.size() + 7) & ~7u);
      if (Handoff && Input.ConsumeBool()) {
        Length = Input.ConsumeIntegral<UINT16>();
      }
      AppendHob(List, EFI_HOB_TYPE_GUID_EXTENSION, Length, Body.data(), Body.size());
    }
    if (Index == Others) {
      break;
    }
    const UINT16 Types[] = {EFI_HOB_TYPE_MEMORY_ALLOCATION,
                            EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
                            EFI_HOB_TYPE_GUID_EXTENSION,
                            EFI_HOB_TYPE_FV,
                            EFI_HOB_TYPE_CPU,
                            EFI_HOB_TYPE_UNUSED};
    UINT16 Type = Types[Input.ConsumeIntegralInRange<size_t>(0, std::size(Types) - 1)];
    std::vector<UINT8> Body = Input.ConsumeBytes<UINT8>(Input.ConsumeIntegralInRange(0, 64));
    UINT16 Length = (UINT16)((sizeof(EFI_HOB_GENERIC_HEADER) + Body.size() + 7) & ~7u);
    if (Handoff && Input.ConsumeBool()) {
      Length = Input.ConsumeIntegral<UINT16>();
    }
    AppendHob(List, Type, Length, Body.data(), Body.size());
  }
  AppendHob(List, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), nullptr, 0);
  return List;
}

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
  bool Built = false;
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
    Built = Input.ConsumeBool();
  }
  if (Built) {
    Pool.Bs.HandleProtocol = HandleProtocol;
    gImageHandle = &gLoadedImage;
    gSection = Dxe;
    gSectionFound = Input.ConsumeBool() || Input.remaining_bytes() == 0;
    // The list in a buffer of exactly its size, 8-byte aligned as PEI leaves it.
    std::vector<UINT8> List = MakeHobList(Input, Pei);
    UINT64 *Hobs = static_cast<UINT64 *>(std::malloc(List.size()));
    std::memcpy(Hobs, List.data(), List.size());
    auto *Handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Hobs);
    if (Handoff->Header.HobType == EFI_HOB_TYPE_HANDOFF) {
      Handoff->EfiEndOfHobList = (UINTN)Hobs + List.size() - sizeof(EFI_HOB_GENERIC_HEADER);
    }
    gHobList = Hobs;
    EFI_STATUS Status = ConfigDatabaseBuild();
    if (!EFI_ERROR(Status)) {
      Exercise(Input);
    }
    CHECK(!EFI_ERROR(Status) || Pool.Live.empty());
    ConfigDatabaseRelease();
    CHECK(Pool.Live.empty());
    CHECK(Pool.BadFrees == 0);
    gHobList = nullptr;
    gImageHandle = nullptr;
    std::free(Hobs);
    gRT = nullptr;
    return 0;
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
