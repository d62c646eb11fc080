// Fuzz target for what Harrowen takes from outside as its IPv4 record. The first byte of
// an input picks what the rest is:
//   0  the bytes of the interface's stored variable: loaded, used by a Start of the IPv4
//      configuration protocol and read back through GetData into a buffer of exactly the
//      size asked for; an invalid record must be gone after the load;
//   1  a block of the record's varstore, as RouteConfig hands it on;
//   2  the form's answers, saved and shown again;
//   3  a configuration string (UCS-2) for RouteConfig and ExtractConfig of the form's
//      configuration access protocol, after the header of either varstore or none;
//   4  a DHCP exchange on a second interface, whose DHCP server offers what the input
//      says (addresses, masks, routers, options of any length, requests answered or
//      not, a lease held before the driver asks), with any "Hostname" variable, Stop
//      at any moment of the exchange or after it;
//   5  the browser's copy of the form (any bytes, or any text as its results) handed
//      to the form's Callback for any question and action.
// Sanitizers catch any read past the input, the block or a caller's buffer; whatever is
// stored afterwards must be a valid record of the interface, and at the end of every
// input nothing may be left in the pool.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/harrowen/form.h"
#include "drivers/harrowen/ip4_config.h"
#include "platform/config_string.h"
#include "platform/firmware.h"
#include "platform/hii.h"
#include "platform/net/dhcp4.h"
#include "platform/net/nic.h"
#include "support/hii.h"
#include "support/image_frame.h"
#include "tests/fuzz/fuzz_check.h"

const IMAGE_FRAME gImageFrame = {};

namespace {

constexpr UINT8 kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA};
CHAR16 kName[] = u"0011223344AA";
// The interface with a DHCP service.
constexpr UINT8 kDhcpMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xBB};
CHAR16 kDhcpName[] = u"0011223344BB";
constexpr UINT64 kSecond = 1000000000ULL;

// The browser as the form's Callback meets it: its copy of the varstore is the
// fuzzer's.
std::u16string gBrowserResults;

EFI_STATUS EFIAPI ScriptedBrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *This,
                                          UINTN *ResultsDataSize, EFI_STRING ResultsData,
                                          BOOLEAN RetrieveData, const EFI_GUID *VariableGuid,
                                          const CHAR16 *VariableName) {
  if (!RetrieveData) {
    return EFI_SUCCESS;
  }
  UINTN Needed = (gBrowserResults.size() + 1) * sizeof(CHAR16);
  if (*ResultsDataSize < Needed) {
    *ResultsDataSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(ResultsData, gBrowserResults.c_str(), Needed);
  *ResultsDataSize = Needed;
  return EFI_SUCCESS;
}

EFI_FORM_BROWSER2_PROTOCOL gScriptedBrowser = {nullptr, ScriptedBrowserCallback};

void InitInstance(IP4_CONFIG_PORT &Instance, platform::Nic &Nic, const UINT8 *Mac, CHAR16 *Name) {
  Instance = IP4_CONFIG_PORT_TEMPLATE;
  Instance.Controller = Nic.Handle();
  Instance.Image = gImageHandle;
  Instance.ParentDevicePath = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Nic.DevicePath());
  Instance.Identity.IfType = 1;
  Instance.Identity.AddressSize = 6;
  std::memcpy(Instance.Identity.Address, Mac, 6);
  Instance.MacString = Name;
  Instance.Ip4Config = gIp4ConfigProtocolTemplate;
  Instance.State = CONFIG_IDLE;
}

// One firmware for the run, with the HII services and a network controller whose
// instance has its form up.
struct WORLD {
  platform::Firmware Fw;
  platform::Hii Hii{Fw};
  platform::Nic Nic{Fw};
  platform::Nic DhcpNic{Fw, [] {
                          platform::NicOptions Options;
                          std::memcpy(Options.Mac.data(), kDhcpMac, 6);
                          return Options;
                        }()};
  IP4_CONFIG_PORT Instance;
  IP4_CONFIG_PORT DhcpInstance;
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
    gFormBrowser = &gScriptedBrowser;
    InitInstance(Instance, Nic, kMac, kName);
    InitInstance(DhcpInstance, DhcpNic, kDhcpMac, kDhcpName);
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
void CheckStored(platform::Firmware &Fw, const CHAR16 *Name = kName, const UINT8 *Mac = kMac) {
  auto Stored = Fw.Variables().Get(Name, NIC_IP4_RECORD_GUID);
  if (!Stored) {
    return;
  }
  auto Exact = std::make_unique<UINT8[]>(Stored->Data.size());
  std::memcpy(Exact.get(), Stored->Data.data(), Stored->Data.size());
  const auto *Record = reinterpret_cast<const NIC_IP4_RECORD *>(Exact.get());
  CHECK(RecordIsValid(Record, Stored->Data.size()));
  CHECK(std::memcmp(Record->Identity.Address, Mac, 6) == 0);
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

EFI_IPv4_ADDRESS Address(FuzzedDataProvider &Input) {
  EFI_IPv4_ADDRESS A;
  for (UINT8 &Byte : A.Addr) {
    Byte = Input.ConsumeIntegral<UINT8>();
  }
  return A;
}

// What the server answers: addresses and options mostly well formed, now and
// then of any length.
platform::Dhcp4Reply Reply(FuzzedDataProvider &Input) {
  platform::Dhcp4Reply Reply;
  Reply.YourAddress = Address(Input);
  Reply.ServerAddress = {{192, 168, 1, 2}};
  Reply.Options.push_back(platform::Dhcp4Option::Address(54, Reply.ServerAddress));
  int Options = Input.ConsumeIntegralInRange(0, 4);
  for (int Index = 0; Index < Options; Index++) {
    UINT8 Code = Input.ConsumeBool() ? Input.PickValueInArray<UINT8>({1, 3, 6, 12, 15, 51})
                                     : Input.ConsumeIntegral<UINT8>();
    if (Code == 0 || Code == 255 || Code == 53) {
      continue;  // pad, end and the message type are the server's own
    }
    std::vector<UINT8> Data = Input.ConsumeBool()
                                  ? Input.ConsumeBytes<UINT8>(4)
                                  : Input.ConsumeBytes<UINT8>(Input.ConsumeIntegralInRange(0, 24));
    Reply.Options.push_back(platform::Dhcp4Option::Bytes(Code, Data));
  }
  return Reply;
}

// A DHCP exchange on the second interface, as its consumer runs it.
void DhcpExchange(WORLD &W, FuzzedDataProvider &Input) {
  platform::Firmware &Fw = W.Fw;
  IP4_CONFIG_PORT &Instance = W.DhcpInstance;
  platform::Dhcp4ServiceOptions Options;
  platform::Nic *Port = &W.DhcpNic;
  Options.SnpMode = [Port] { return Port->Mode(); };
  // A new server for every input: a lease one input left must not meet the next.
  auto Dhcp = std::make_unique<platform::Dhcp4Service>(Fw, W.DhcpNic.Handle(), Options);
  std::vector<platform::Dhcp4ScriptedOffer> Offers(Input.ConsumeIntegralInRange(0, 3));
  for (platform::Dhcp4ScriptedOffer &Offer : Offers) {
    Offer.Offer = Reply(Input);
    if (Input.ConsumeBool()) {
      Offer.Ack = Reply(Input);
    }
    Offer.AnswerRequest = Input.ConsumeIntegralInRange(0, 7) != 0;
  }
  Dhcp->SetOffers(Offers);
  Dhcp->DropDiscovers(Input.ConsumeIntegralInRange(0, 2));
  bool Bound = Input.ConsumeBool() && Dhcp->BindOwnClient() == EFI_SUCCESS;
  if (Input.ConsumeBool()) {
    std::vector<UINT8> Name = Input.ConsumeBytes<UINT8>(Input.ConsumeIntegralInRange(0, 300));
    Fw.Variables().Set(u"Hostname", HOST_NAME_VENDOR_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, Name);
  }
  int StopAfter = Input.ConsumeBool() ? Input.ConsumeIntegralInRange(0, 40) : -1;

  EFI_EVENT Done = nullptr;
  EFI_EVENT Reconfig = nullptr;
  CHECK(gBS->CreateEvent(0, 0, nullptr, nullptr, &Done) == EFI_SUCCESS);
  CHECK(gBS->CreateEvent(0, 0, nullptr, nullptr, &Reconfig) == EFI_SUCCESS);
  EFI_IP4_CONFIG_PROTOCOL *Config = &Instance.Ip4Config;
  EFI_STATUS Status = Config->Start(Config, Done, Reconfig);
  CHECK(Status == EFI_SUCCESS || Status == EFI_OUT_OF_RESOURCES || Status == EFI_DEVICE_ERROR ||
        Status == EFI_NO_MEDIA || Status == EFI_ACCESS_DENIED);
  bool Stopped = false;
  if (Status == EFI_SUCCESS) {
    // Every try of the server's run has passed by 200 s.
    for (int Second = 0; Second < 200 && gBS->CheckEvent(Done) == EFI_NOT_READY; Second++) {
      if (Second == StopAfter) {
        CHECK(Config->Stop(Config) == EFI_SUCCESS);
        Stopped = true;
        break;
      }
      Fw.Clock().Advance(kSecond);
    }
    if (!Stopped) {
      CHECK(Instance.State == CONFIG_FINISHED);
      ReadBack(Config);
      if (Bound) {
        CHECK(Instance.Result == EFI_SUCCESS);
      }
      CHECK(Config->Stop(Config) == EFI_SUCCESS);
    }
  }
  CHECK(Config->Stop(Config) == EFI_NOT_STARTED);
  CheckStored(Fw, kDhcpName, kDhcpMac);
  gBS->CloseEvent(Done);
  gBS->CloseEvent(Reconfig);
  Dhcp.reset();
  Fw.Variables().Remove(u"Hostname", HOST_NAME_VENDOR_GUID);
  Fw.Variables().Remove(kDhcpName, NIC_IP4_RECORD_GUID);
  Instance.SkipNextStart = FALSE;
}

// The form's Callback, with the browser's copy of the form from the input.
void FormCallback(WORLD &W, FuzzedDataProvider &Input) {
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = &W.Instance.ConfigAccess;
  EFI_BROWSER_ACTION Action = Input.ConsumeIntegralInRange(0, 3) != 0
                                  ? EFI_BROWSER_ACTION_CHANGED
                                  : Input.ConsumeIntegralInRange<EFI_BROWSER_ACTION>(0, 0x2000);
  EFI_QUESTION_ID Question = Input.ConsumeBool() ? Input.ConsumeIntegralInRange<EFI_QUESTION_ID>(
                                                       IP4_QUESTION_ENABLED, IP4_QUESTION_SAVE)
                                                 : Input.ConsumeIntegral<EFI_QUESTION_ID>();
  EFI_IFR_TYPE_VALUE Value{};
  Value.u64 = Input.ConsumeIntegral<UINT64>();
  UINT8 Type = Input.ConsumeIntegralInRange<UINT8>(0, EFI_IFR_TYPE_BUFFER);
  if (Input.ConsumeIntegralInRange(0, 7) == 0) {
    std::string Text = Input.ConsumeRemainingBytesAsString();
    gBrowserResults.assign(Text.begin(), Text.end());
  } else {
    // The form as the browser holds it, as the routing writes it.
    IP4_FORM_DATA Form{};
    std::vector<UINT8> Bytes = Input.ConsumeRemainingBytes<UINT8>();
    if (!Bytes.empty()) {
      std::memcpy(&Form, Bytes.data(), Bytes.size() < sizeof(Form) ? Bytes.size() : sizeof(Form));
    }
    static_assert(sizeof(IP4_FORM_DATA) == 0x62);
    std::u16string Request = W.FormHeader + u"&OFFSET=0&WIDTH=0062";
    EFI_STRING Config = nullptr;
    const CHAR16 *Progress = nullptr;
    CHECK(gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, Request.c_str(),
                                           reinterpret_cast<const UINT8 *>(&Form), sizeof(Form),
                                           &Config, &Progress) == EFI_SUCCESS);
    std::u16string Results(Config);
    gBS->FreePool(Config);
    gBrowserResults = Results.substr(Results.find(u"&OFFSET=") + 1);
  }
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_STATUS Status = Access->Callback(Access, Action, Question, Type, &Value, &Request);
  CHECK(Status == EFI_SUCCESS || Status == EFI_UNSUPPORTED || Status == EFI_INVALID_PARAMETER ||
        Status == EFI_NOT_FOUND || Status == EFI_OUT_OF_RESOURCES || Status == EFI_DEVICE_ERROR);
  CHECK(Request == EFI_BROWSER_ACTION_REQUEST_NONE ||
        (Request == EFI_BROWSER_ACTION_REQUEST_SUBMIT && Question == IP4_QUESTION_SAVE));
  CheckStored(W.Fw);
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
  FuzzedDataProvider Input(Rest, RestSize);
  switch (Bytes[0] % 6) {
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
    case 4:
      DhcpExchange(W, Input);
      break;
    case 5:
      FormCallback(W, Input);
      break;
  }
  Fw.Variables().Remove(kName, NIC_IP4_RECORD_GUID);
  W.Instance.SkipNextStart = FALSE;
  CHECK(Fw.Memory().LiveAllocations().size() == Live);
  CHECK(Fw.Faults().empty());
  Fw.Console().Out().Clear();
  return 0;
}
