// Fuzz target for what Harrowen takes from outside as its IPv4 record. The first byte of
// an input picks what the rest is:
//   0  the bytes of the interface's stored variable: loaded, used by a Start of the IPv4
//      configuration protocol and read back through GetData into a buffer of exactly the
//      size asked for; an invalid record must be gone after the load;
//   1  a block of the record's varstore, as RouteConfig hands it on;
//   2  the form's answers, saved and shown again;
//   3  a configuration string (UCS-2) for RouteConfig and ExtractConfig of the form's
//      configuration access protocol, after the header of either varstore or none.
// Sanitizers catch any read past the input, the block or a caller's buffer; whatever is
// stored afterwards must be a valid record of the interface, and at the end of every
// input nothing may be left in the pool.
#include <cstring>
#include <memory>
#include <vector>

#include "drivers/harrowen/form.h"
#include "drivers/harrowen/ip4_config.h"
#include "platform/config_string.h"
#include "platform/firmware.h"
#include "platform/hii.h"
#include "platform/net/nic.h"
#include "support/image_frame.h"
#include "tests/fuzz/fuzz_check.h"

const IMAGE_FRAME gImageFrame = {};

namespace {

constexpr UINT8 kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA};
CHAR16 kName[] = u"0011223344AA";

// One firmware for the run, with the HII services and a network controller whose
// instance has its form up.
struct WORLD {
  platform::Firmware Fw;
  platform::Hii Hii{Fw};
  platform::Nic Nic{Fw};
  IP4_CONFIG_PORT Instance = IP4_CONFIG_PORT_TEMPLATE;
  std::u16string RecordHeader;
  std::u16string FormHeader;

  WORLD() {
    gImageHandle = Fw.FirmwareImage();
    gST = Fw.SystemTable();
    gBS = Fw.BootServices();
    gRT = Fw.RuntimeServices();
    HiiServicesConstructor(gImageHandle, gST);
    // Every pop-up waits for a key.
    Fw.Console().In().OnKeyWanted([this] { Fw.Console().In().PushKey(0, u'\r'); });
    Instance.Controller = Nic.Handle();
    Instance.Image = gImageHandle;
    Instance.ParentDevicePath = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Nic.DevicePath());
    Instance.Identity.IfType = 1;
    Instance.Identity.AddressSize = 6;
    std::memcpy(Instance.Identity.Address, kMac, 6);
    Instance.MacString = kName;
    Instance.Ip4Config = gIp4ConfigProtocolTemplate;
    Instance.State = CONFIG_IDLE;
    CHECK(FormPublish(&Instance) == EFI_SUCCESS);
    const auto *Path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        Fw.Protocol(Instance.HiiChildHandle, EFI_DEVICE_PATH_PROTOCOL_GUID));
    RecordHeader = platform::ConfigHeader(NIC_IP4_RECORD_GUID, IP4_VARSTORE_NAME, Path);
    FormHeader = platform::ConfigHeader(IP4_CONFIG_FORMSET_GUID, IP4_VARSTORE_NAME, Path);
  }
};

WORLD &TheWorld() {
  static WORLD *World = new WORLD();
  return *World;
}

bool RecordStored(platform::Firmware &Fw) {
  return Fw.Variables().Get(kName, NIC_IP4_RECORD_GUID).has_value();
}

// GetData into a buffer of exactly Size bytes, which the routes must not leave.
void ReadBack(EFI_IP4_CONFIG_PROTOCOL *Config) {
  UINTN Needed = 0;
  EFI_STATUS Status = Config->GetData(Config, &Needed, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return;
  }
  CHECK(Needed >= sizeof(EFI_IP4_IPCONFIG_DATA));
  CHECK((Needed - sizeof(EFI_IP4_IPCONFIG_DATA)) % sizeof(EFI_IP4_ROUTE_TABLE) == 0);
  CHECK(Needed <= sizeof(EFI_IP4_IPCONFIG_DATA) + RECORD_MAX_ROUTES * sizeof(EFI_IP4_ROUTE_TABLE));
  // The heap's alignment serves the record; its size is exactly what was asked for.
  auto Buffer = std::make_unique<UINT8[]>(Needed);
  auto *Data = reinterpret_cast<EFI_IP4_IPCONFIG_DATA *>(Buffer.get());
  UINTN Size = Needed - 1;
  CHECK(Config->GetData(Config, &Size, Data) == EFI_BUFFER_TOO_SMALL && Size == Needed);
  CHECK(Config->GetData(Config, &Size, Data) == EFI_SUCCESS);
  UINTN Routes = (Needed - sizeof(EFI_IP4_IPCONFIG_DATA)) / sizeof(EFI_IP4_ROUTE_TABLE);
  CHECK(Data->RouteTableSize == Routes);
  CHECK((Routes == 0) == (Data->RouteTable == nullptr));
  for (UINTN Index = 0; Index < Routes; Index++) {
    volatile UINT8 Touch = Data->RouteTable[Index].GatewayAddress.Addr[3];
    (void)Touch;
  }
}

// Whatever is stored now is a valid record of the interface.
void CheckStored(platform::Firmware &Fw) {
  auto Stored = Fw.Variables().Get(kName, NIC_IP4_RECORD_GUID);
  if (!Stored) {
    return;
  }
  auto Exact = std::make_unique<UINT8[]>(Stored->Data.size());
  std::memcpy(Exact.get(), Stored->Data.data(), Stored->Data.size());
  const auto *Record = reinterpret_cast<const NIC_IP4_RECORD *>(Exact.get());
  CHECK(RecordIsValid(Record, Stored->Data.size()));
  CHECK(std::memcmp(Record->Identity.Address, kMac, 6) == 0);
}

void StoredVariable(WORLD &W, const uint8_t *Bytes, size_t Size) {
  platform::Firmware &Fw = W.Fw;
  IP4_CONFIG_PORT &Instance = W.Instance;
  Fw.Variables().Set(kName, NIC_IP4_RECORD_GUID,
                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                     std::vector<UINT8>(Bytes, Bytes + Size));
  // Exactly the stored bytes, for the validity rules to read.
  auto Exact = std::make_unique<UINT8[]>(Size == 0 ? 1 : Size);
  std::memcpy(Exact.get(), Bytes, Size);
  BOOLEAN Valid = RecordIsValid(reinterpret_cast<NIC_IP4_RECORD *>(Exact.get()), Size);

  UINTN RawSize = 0;
  NIC_IP4_RECORD *Raw = ReadRecordRaw(&Instance, &RawSize);
  if (Raw != nullptr) {
    CHECK(RawSize == Size);
    volatile BOOLEAN Keep = Raw->Keep;  // what the driver's start reads of any record
    (void)Keep;
    gBS->FreePool(Raw);
  }

  // Start loads the record: an invalid one is deleted and asks DHCP, which this
  // interface (no DHCP service) cannot run, so Start fails and the instance stays idle.
  EFI_EVENT Done = nullptr;
  EFI_EVENT Reconfig = nullptr;
  CHECK(gBS->CreateEvent(0, 0, nullptr, nullptr, &Done) == EFI_SUCCESS);
  CHECK(gBS->CreateEvent(0, 0, nullptr, nullptr, &Reconfig) == EFI_SUCCESS);
  EFI_IP4_CONFIG_PROTOCOL *Config = &Instance.Ip4Config;
  EFI_STATUS Status = Config->Start(Config, Done, Reconfig);
  CHECK(RecordStored(Fw) == Valid);
  bool Static = Valid && reinterpret_cast<const NIC_IP4_RECORD *>(Exact.get())->Origin ==
                             RECORD_ORIGIN_STATIC;
  CHECK((Status == EFI_SUCCESS) == Static);
  if (Static) {
    CHECK(gBS->CheckEvent(Done) == EFI_SUCCESS);
    ReadBack(Config);
    CHECK(Config->Stop(Config) == EFI_SUCCESS);
  }
  CHECK(Config->Stop(Config) == EFI_NOT_STARTED);
  gBS->CloseEvent(Done);
  gBS->CloseEvent(Reconfig);
}

void ConfigString(WORLD &W, const uint8_t *Bytes, size_t Size) {
  if (Size == 0) {
    return;
  }
  std::u16string Text = Bytes[0] % 3 == 0   ? W.RecordHeader
                        : Bytes[0] % 3 == 1 ? W.FormHeader
                                            : std::u16string();
  for (size_t At = 1; At + 1 < Size; At += 2) {
    char16_t Unit = char16_t(Bytes[At] | (Bytes[At + 1] << 8));
    if (Unit == 0) {
      break;
    }
    Text += Unit;
  }
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = &W.Instance.ConfigAccess;
  const CHAR16 *Progress = nullptr;
  (void)Access->RouteConfig(Access, Text.c_str(), &Progress);
  CHECK(Progress == nullptr ||
        (Progress >= Text.c_str() && Progress <= Text.c_str() + Text.size()));
  CheckStored(W.Fw);
  CHAR16 *Results = nullptr;
  if (!EFI_ERROR(Access->ExtractConfig(Access, Text.c_str(), &Progress, &Results)) &&
      Results != nullptr) {
    gBS->FreePool(Results);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Bytes, size_t Size) {
  WORLD &W = TheWorld();
  platform::Firmware &Fw = W.Fw;
  size_t Live = Fw.Memory().LiveAllocations().size();
  if (Size == 0) {
    return 0;
  }
  const uint8_t *Rest = Bytes + 1;
  size_t RestSize = Size - 1;
  switch (Bytes[0] % 4) {
    case 0:
      StoredVariable(W, Rest, RestSize);
      break;
    case 1: {
      UINT8 Block[RECORD_BLOCK_SIZE] = {};
      std::memcpy(Block, Rest, RestSize < sizeof(Block) ? RestSize : sizeof(Block));
      (void)ApplyRecordBlock(Block, &W.Instance);
      CheckStored(Fw);
      break;
    }
    case 2: {
      IP4_FORM_DATA Form = {};
      std::memcpy(&Form, Rest, RestSize < sizeof(Form) ? RestSize : sizeof(Form));
      const CHAR16 *Rejection = nullptr;
      (void)ApplyFormData(&Form, &W.Instance, &Rejection);
      CheckStored(Fw);
      IP4_FORM_DATA Shown = {};
      FillFormData(&W.Instance, &Shown);
      break;
    }
    case 3:
      ConfigString(W, Rest, RestSize);
      break;
  }
  Fw.Variables().Remove(kName, NIC_IP4_RECORD_GUID);
  W.Instance.SkipNextStart = FALSE;
  CHECK(Fw.Memory().LiveAllocations().size() == Live);
  CHECK(Fw.Faults().empty());
  Fw.Console().Out().Clear();
  return 0;
}
