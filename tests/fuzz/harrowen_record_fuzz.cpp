// Fuzz target for what Harrowen takes from outside as its IPv4 record: the bytes of an
// interface's stored variable. Each input is stored as the variable, then loaded, used
// by a Start of the IPv4 configuration protocol and read back through GetData into a
// buffer of exactly the size asked for. Sanitizers catch any read past the stored bytes
// or the caller's buffer; an invalid record must be gone after the load, and at the end
// of every input nothing may be left in the pool.
#include <cstring>
#include <memory>
#include <vector>

#include "drivers/harrowen/ip4_config.h"
#include "platform/firmware.h"
#include "support/image_frame.h"
#include "tests/fuzz/fuzz_check.h"

const IMAGE_FRAME gImageFrame = {};

namespace {

constexpr UINT8 kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA};
CHAR16 kName[] = u"0011223344AA";

platform::Firmware &TheFirmware() {
  static platform::Firmware *Fw = [] {
    auto *Made = new platform::Firmware();
    gImageHandle = Made->FirmwareImage();
    gST = Made->SystemTable();
    gBS = Made->BootServices();
    gRT = Made->RuntimeServices();
    return Made;
  }();
  return *Fw;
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
  auto Buffer = std::make_unique<UINT64[]>((Needed + 7) / 8);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Bytes, size_t Size) {
  platform::Firmware &Fw = TheFirmware();
  size_t Live = Fw.Memory().LiveAllocations().size();

  IP4_CONFIG_PORT Instance = IP4_CONFIG_PORT_TEMPLATE;
  Instance.Identity.IfType = 1;
  Instance.Identity.AddressSize = 6;
  std::memcpy(Instance.Identity.Address, kMac, 6);
  Instance.MacString = kName;
  Instance.Ip4Config = gIp4ConfigProtocolTemplate;
  Instance.State = CONFIG_IDLE;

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
  // interface (no controller) cannot run, so Start fails and the instance stays idle.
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
  Fw.Variables().Remove(kName, NIC_IP4_RECORD_GUID);
  CHECK(Fw.Memory().LiveAllocations().size() == Live);
  CHECK(Fw.Faults().empty());
  return 0;
}
