// Fuzz target for what Brannock takes from DHCP. The first byte of an input picks
// what the rest is:
//   0  the data of a root-path option (any bytes, mostly after "iscsi:"), read into
//      the target's settings as an offer's check reads it;
//   1  a whole DHCP exchange on a network controller whose DHCP server offers and
//      acks what the input says: addresses, subnet masks, routers, DNS servers and
//      server identifiers of any length, root paths of any text, requests answered
//      or not, with the target asked of DHCP or not.
// Whatever the server says, the settings hold only what the conversions accept (a
// terminated iSCSI name, a port above 0), the exchange leaves no DHCP child and
// nothing allocated, and the status is one the caller knows.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/brannock/dhcp.h"
#include "drivers/brannock/session.h"
#include "platform/firmware.h"
#include "platform/net/dhcp4.h"
#include "platform/net/nic.h"
#include "support/image_frame.h"
#include "tests/fuzz/fuzz_check.h"

// The code under test is linked in, not loaded as an image.
const IMAGE_FRAME gImageFrame = {};

namespace {

struct WORLD {
  platform::Firmware Fw;
  platform::Nic Port{Fw};

  WORLD() {
    gImageHandle = Fw.FirmwareImage();
    gST = Fw.SystemTable();
    gBS = Fw.BootServices();
    gRT = Fw.RuntimeServices();
  }
};

WORLD &World() {
  static WORLD *W = new WORLD();
  return *W;
}

// What a target field may hold after the settings took a root path.
void CheckTarget(const ISCSI_SESSION_SETTINGS &Settings) {
  CHECK(std::memchr(Settings.TargetName, 0, sizeof(Settings.TargetName)) != nullptr);
  for (const CHAR8 *C = Settings.TargetName; *C != 0; C++) {
    CHECK(*C < 'A' || *C > 'Z');  // iSCSI names compare in lower case
  }
  CHECK(Settings.TargetPort != 0);
}

std::string RootPath(FuzzedDataProvider &Input) {
  std::string Text = Input.ConsumeBool() ? "iscsi:" : "";
  Text += Input.ConsumeRandomLengthString(300);
  return Text.substr(0, 255);
}

// An option of the server: mostly the length its kind has, now and then any.
platform::Dhcp4Option Option(FuzzedDataProvider &Input, UINT8 Code) {
  if (Code == DHCP_OPTION_ROOT_PATH) {
    return platform::Dhcp4Option::Text(Code, RootPath(Input));
  }
  size_t Length =
      Input.ConsumeIntegralInRange(0, 7) != 0
          ? (Code == DHCP_OPTION_DNS_SERVERS ? 4 * Input.ConsumeIntegralInRange(1, 3) : 4)
          : Input.ConsumeIntegralInRange<size_t>(0, 20);
  return platform::Dhcp4Option::Bytes(Code, Input.ConsumeBytes<UINT8>(Length));
}

platform::Dhcp4Reply Reply(FuzzedDataProvider &Input) {
  platform::Dhcp4Reply Reply;
  for (UINT8 &Byte : Reply.YourAddress.Addr) {
    Byte = Input.ConsumeIntegral<UINT8>();
  }
  Reply.ServerAddress = {{192, 168, 1, 2}};
  for (UINT8 Code : {DHCP_OPTION_SUBNET_MASK, DHCP_OPTION_ROUTER, DHCP_OPTION_DNS_SERVERS,
                     DHCP_OPTION_ROOT_PATH, DHCP_OPTION_SERVER_ID}) {
    if (Input.ConsumeIntegralInRange(0, 3) != 0) {
      Reply.Options.push_back(Option(Input, Code));
    }
  }
  return Reply;
}

void Exchange(WORLD &W, FuzzedDataProvider &Input) {
  platform::Dhcp4ServiceOptions Options;
  platform::Nic *Port = &W.Port;
  Options.SnpMode = [Port] { return Port->Mode(); };
  // A new server for every input: a lease one input left must not meet the next.
  auto Dhcp = std::make_unique<platform::Dhcp4Service>(W.Fw, W.Port.Handle(), Options);
  std::vector<platform::Dhcp4ScriptedOffer> Offers(Input.ConsumeIntegralInRange(0, 3));
  for (platform::Dhcp4ScriptedOffer &Offer : Offers) {
    Offer.Offer = Reply(Input);
    if (Input.ConsumeBool()) {
      Offer.Ack = Reply(Input);
    }
    Offer.AnswerRequest = Input.ConsumeIntegralInRange(0, 7) != 0;
  }
  Dhcp->SetOffers(Offers);

  auto Session = std::make_unique<ISCSI_SESSION_CONTEXT>();
  ISCSI_SESSION_SETTINGS &Settings = Session->SessionSettings;
  Settings.IscsiEnabled = 1;
  Settings.DhcpEnabled = 1;
  Settings.TargetFromDhcp = Input.ConsumeBool();
  Settings.TargetPort = 3260;
  EFI_STATUS Status = DhcpAcquire(W.Fw.FirmwareImage(), W.Port.Handle(), Session.get());
  CHECK(Status == EFI_SUCCESS || Status == EFI_NO_MAPPING || Status == EFI_TIMEOUT ||
        Status == EFI_INVALID_PARAMETER || Status == EFI_DEVICE_ERROR ||
        Status == EFI_OUT_OF_RESOURCES || Status == EFI_ABORTED);
  if (Status == EFI_SUCCESS && Settings.TargetFromDhcp) {
    CheckTarget(Settings);
  }
  CHECK(Dhcp->Children().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  WORLD &W = World();
  if (Size == 0) {
    return 0;
  }
  size_t Live = W.Fw.Memory().LiveAllocations().size();
  FuzzedDataProvider Input(Data + 1, Size - 1);
  if (Data[0] % 2 == 0) {
    // The option's bytes, in a buffer of exactly their size.
    std::string Text = RootPath(Input);
    std::unique_ptr<UINT8[]> Bytes(new UINT8[Text.size() + 1]);
    std::memcpy(Bytes.get(), Text.data(), Text.size());
    auto Settings = std::make_unique<ISCSI_SESSION_SETTINGS>();
    Settings->TargetPort = 3260;
    EFI_STATUS Status = RootPathParse(Bytes.get(), UINT8(Text.size()), Settings.get());
    CHECK(Status == EFI_SUCCESS || Status == EFI_NOT_FOUND || Status == EFI_INVALID_PARAMETER ||
          Status == EFI_PROTOCOL_ERROR);
    if (Status == EFI_SUCCESS) {
      CheckTarget(*Settings);
    }
  } else {
    Exchange(W, Input);
  }
  CHECK(W.Fw.Memory().LiveAllocations().size() == Live);
  CHECK(W.Fw.Faults().empty());
  return 0;
}
