// Fuzz target for what reaches Brannock's configuration form from outside,
// with the form registered in the host platform's HII:
// - a configuration request read through the form's access protocol and the
//   routing protocol, and a configuration routed to it (any text, often behind
//   the form's own header so that it gets past the header match), which stores
//   the shown port when it reads and passes the port's checks;
// - the browser's results (any text) handed to the form's callback for any
//   question, after the user selected a port or not, through a scripted browser;
// - the browser's copy of the varstore (any bytes) for any question the browser
//   may report changed, over a port entry whose stored settings are any bytes.
// Each call answers with one of its statuses and leaves nothing allocated; a
// refused change changes nothing; stored records keep their sizes; a port is
// shown only as terminated texts within their fields.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/brannock/config_form.h"
#include "drivers/brannock/config_form_questions.h"
#include "platform/firmware.h"
#include "platform/hii.h"
#include "platform/net/nic.h"
#include "support/hii.h"
#include "support/image_frame.h"
#include "tests/fuzz/fuzz_check.h"

// The code under test is linked in, not loaded as an image.
const IMAGE_FRAME gImageFrame = {};

namespace {

// The browser as the callback meets it: what it retrieves is the fuzzer's text,
// what it is sent is taken.
std::u16string gBrowserResults;
bool gBrowserAnswers = true;

EFI_STATUS EFIAPI ScriptedBrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *This,
                                          UINTN *ResultsDataSize, EFI_STRING ResultsData,
                                          BOOLEAN RetrieveData, const EFI_GUID *VariableGuid,
                                          const CHAR16 *VariableName) {
  if (!gBrowserAnswers) {
    return EFI_NOT_FOUND;
  }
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

struct WORLD {
  platform::Firmware Fw;
  platform::Hii Hii{Fw};
  platform::Nic Port{Fw};
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
  std::u16string Header;

  WORLD() {
    gImageHandle = Fw.FirmwareImage();
    gST = Fw.SystemTable();
    gBS = Fw.BootServices();
    gRT = Fw.RuntimeServices();
    (VOID) HiiServicesConstructor(gImageHandle, gST);
    CHECK(ConfigFormInit() == EFI_SUCCESS);
    for (const platform::HiiPackageList &List : Hii.PackageLists()) {
      Access = Fw.Protocol<EFI_HII_CONFIG_ACCESS_PROTOCOL>(List.DriverHandle);
      CHAR16 *Built =
          ConfigHeaderBuild(&ISCSI_SETUP_GUID, ISCSI_CONFIG_VARSTORE_NAME, List.DriverHandle);
      CHECK(Built != nullptr);
      Header = Built;
      gBS->FreePool(Built);
    }
    CHECK(Access != nullptr);
    CHECK(ConfigFormUpdate(nullptr, Port.Handle(), TRUE) == EFI_SUCCESS);
    gFormBrowser = &gScriptedBrowser;
    // A pop-up waits for a key: the user answers at once.
    Fw.Console().In().OnKeyWanted([this] { Fw.Console().In().PushKey(0, u'\r'); });
  }
};

WORLD &World() {
  static WORLD *W = new WORLD();
  return *W;
}

std::u16string TextOf(const std::vector<UINT8> &Bytes) {
  std::u16string Text;
  for (size_t Index = 0; Index + 1 < Bytes.size(); Index += 2) {
    CHAR16 Unit = CHAR16(Bytes[Index] | (Bytes[Index + 1] << 8));
    if (Unit == 0) {
      break;
    }
    Text += Unit;
  }
  return Text;
}

template <size_t Units>
bool Terminated(const CHAR16 (&Field)[Units]) {
  for (CHAR16 Unit : Field) {
    if (Unit == 0) {
      return true;
    }
  }
  return false;
}

bool EveryTextTerminated(const ISCSI_CONFIG_IFR_NVDATA &Data) {
  return Terminated(Data.LocalIp) && Terminated(Data.SubnetMask) && Terminated(Data.Gateway) &&
         Terminated(Data.TargetName) && Terminated(Data.TargetIp) && Terminated(Data.BootLun) &&
         Terminated(Data.ChapName) && Terminated(Data.ChapSecret) &&
         Terminated(Data.ReverseChapName) && Terminated(Data.ReverseChapSecret) &&
         Terminated(Data.IsId);
}

constexpr EFI_QUESTION_ID kQuestions[] = {
    ISCSI_QUESTION_ENABLED,
    ISCSI_QUESTION_TARGET_FROM_DHCP,
    ISCSI_QUESTION_TARGET_PORT,
    ISCSI_QUESTION_CHAP_TYPE,
    ISCSI_QUESTION_BACK,
    ISCSI_QUESTION_INITIATOR_NAME,
    ISCSI_QUESTION_INITIATOR_FROM_DHCP,
    ISCSI_QUESTION_LOCAL_IP,
    ISCSI_QUESTION_SUBNET_MASK,
    ISCSI_QUESTION_GATEWAY,
    ISCSI_QUESTION_TARGET_IP,
    ISCSI_QUESTION_CHAP_NAME,
    ISCSI_QUESTION_CHAP_SECRET,
    ISCSI_QUESTION_REVERSE_CHAP_NAME,
    ISCSI_QUESTION_REVERSE_CHAP_SECRET,
    ISCSI_QUESTION_SAVE,
    ISCSI_QUESTION_TARGET_NAME,
    ISCSI_QUESTION_BOOT_LUN,
    ISCSI_QUESTION_ISID,
    ISCSI_QUESTION_PORT_FIRST,
};

// ---------------------------------------------------------------------------
// Configuration strings
// ---------------------------------------------------------------------------

// The port listed afresh from its stored settings, and selected in the form or
// not, so that what an input finds does not hang on the inputs before it.
void SelectPort(WORLD &W, bool Selected) {
  CHECK(ConfigFormUpdate(nullptr, W.Port.Handle(), FALSE) == EFI_SUCCESS);
  CHECK(ConfigFormUpdate(nullptr, W.Port.Handle(), TRUE) == EFI_SUCCESS);
  if (Selected) {
    gBrowserResults = u"OFFSET=0&WIDTH=0001&VALUE=00";
    EFI_IFR_TYPE_VALUE Value{};
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    CHECK(W.Access->Callback(W.Access, EFI_BROWSER_ACTION_CHANGING, ISCSI_QUESTION_PORT_FIRST,
                             EFI_IFR_TYPE_REF, &Value, &Request) == EFI_SUCCESS);
  }
}

void Configuration(WORLD &W, FuzzedDataProvider &Input) {
  SelectPort(W, Input.ConsumeBool());
  bool Extract = Input.ConsumeBool();
  bool OwnHeader = Input.ConsumeBool();
  std::u16string Text = TextOf(Input.ConsumeRemainingBytes<UINT8>());
  if (OwnHeader) {
    Text = W.Header + Text;
  }
  std::unique_ptr<CHAR16[]> Exact(new CHAR16[Text.size() + 1]);
  std::memcpy(Exact.get(), Text.data(), Text.size() * sizeof(CHAR16));
  Exact[Text.size()] = 0;
  const CHAR16 *Start = Exact.get();
  const CHAR16 *Progress = nullptr;
  if (Extract) {
    CHAR16 *Results = nullptr;
    EFI_STATUS Status = W.Access->ExtractConfig(W.Access, Start, &Progress, &Results);
    CHECK(Status == EFI_SUCCESS || Status == EFI_NOT_FOUND || Status == EFI_INVALID_PARAMETER ||
          Status == EFI_OUT_OF_RESOURCES || Status == EFI_DEVICE_ERROR);
    CHECK(Progress >= Start && Progress <= Start + Text.size());
    CHECK(EFI_ERROR(Status) == (Results == nullptr));
    if (Results != nullptr) {
      gBS->FreePool(Results);
    }
  } else {
    // Taken as "Save Changes" takes the port: refused when it does not read or the port's
    // checks refuse it.
    EFI_STATUS Status = W.Access->RouteConfig(W.Access, Start, &Progress);
    CHECK(Status == EFI_SUCCESS || Status == EFI_NOT_FOUND || Status == EFI_INVALID_PARAMETER ||
          Status == EFI_OUT_OF_RESOURCES);
    CHECK(Progress >= Start && Progress <= Start + Text.size());
    CHECK(Status != EFI_SUCCESS || Progress == Start + Text.size());
    CHECK(Status != EFI_NOT_FOUND || Progress == Start);
    // Routed through the platform as another component would.
    size_t Where = 0;
    (VOID) W.Hii.RouteConfig(Text, &Where);
    CHECK(Where <= Text.size());
  }
}

// ---------------------------------------------------------------------------
// The browser's results through the callback
// ---------------------------------------------------------------------------

void BrowserResults(WORLD &W, FuzzedDataProvider &Input) {
  gBrowserAnswers = Input.ConsumeBool();
  EFI_BROWSER_ACTION Action =
      Input.ConsumeBool() ? EFI_BROWSER_ACTION_CHANGING : EFI_BROWSER_ACTION_CHANGED;
  if (Input.ConsumeBool()) {
    Action = Input.ConsumeIntegral<EFI_BROWSER_ACTION>();
  }
  EFI_QUESTION_ID Id = Input.ConsumeBool() ? Input.PickValueInArray(kQuestions)
                                           : Input.ConsumeIntegral<EFI_QUESTION_ID>();
  if (Input.ConsumeBool()) {
    // Well-formed results over any record, so that the questions see them:
    // the value's digits from the last byte to the first.
    std::vector<UINT8> Record = Input.ConsumeBytes<UINT8>(sizeof(ISCSI_CONFIG_IFR_NVDATA));
    Record.resize(sizeof(ISCSI_CONFIG_IFR_NVDATA), 0);
    static constexpr char16_t Digits[] = u"0123456789abcdef";
    gBrowserResults = u"OFFSET=0&WIDTH=068a&VALUE=";
    for (size_t Index = Record.size(); Index > 0; Index--) {
      gBrowserResults += Digits[Record[Index - 1] >> 4];
      gBrowserResults += Digits[Record[Index - 1] & 0xF];
    }
  } else {
    gBrowserResults = TextOf(Input.ConsumeRemainingBytes<UINT8>());
  }
  EFI_IFR_TYPE_VALUE Value{};
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_STATUS Status =
      W.Access->Callback(W.Access, Action, Id, EFI_IFR_TYPE_STRING, &Value, &Request);
  if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED) {
    CHECK(Status == EFI_UNSUPPORTED);
  }
  CHECK(Request == EFI_BROWSER_ACTION_REQUEST_NONE ||
        Request == EFI_BROWSER_ACTION_REQUEST_FORM_APPLY);
  if (!gBrowserAnswers &&
      (Action == EFI_BROWSER_ACTION_CHANGING || Action == EFI_BROWSER_ACTION_CHANGED)) {
    CHECK(Status == EFI_NOT_FOUND);
  }
  gBrowserAnswers = true;
}

// ---------------------------------------------------------------------------
// The browser's copy
// ---------------------------------------------------------------------------

void Question(FuzzedDataProvider &Input) {
  ISCSI_PORT_FORM_ENTRY Entry;
  std::memset(&Entry, 0, sizeof(Entry));
  std::memcpy(Entry.MacText, u"00-11-22-33-44-AA", sizeof(u"00-11-22-33-44-AA"));
  Input.ConsumeData(&Entry.Settings, sizeof(Entry.Settings));
  Input.ConsumeData(&Entry.ChapSettings, sizeof(Entry.ChapSettings));
  bool Selected = Input.ConsumeBool();
  EFI_QUESTION_ID Id = Input.ConsumeBool() ? Input.PickValueInArray(kQuestions)
                                           : Input.ConsumeIntegral<EFI_QUESTION_ID>();

  ISCSI_CONFIG_IFR_NVDATA Shown;
  std::memset(&Shown, 0xA5, sizeof(Shown));
  PortEntryToForm(&Entry, &Shown);
  CHECK(EveryTextTerminated(Shown));

  // Whatever the browser hands back, in a buffer of exactly the record's size.
  std::vector<UINT8> Record = Input.ConsumeBytes<UINT8>(sizeof(ISCSI_CONFIG_IFR_NVDATA));
  Record.resize(sizeof(ISCSI_CONFIG_IFR_NVDATA), 0);
  auto *Data = reinterpret_cast<ISCSI_CONFIG_IFR_NVDATA *>(Record.data());
  ISCSI_PORT_FORM_ENTRY Before = Entry;
  ISCSI_QUESTION_OUTCOME Outcome;
  EFI_STATUS Status = QuestionChanged(Selected ? &Entry : nullptr, Id, Data, &Outcome);

  CHECK(Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER || Status == EFI_NOT_FOUND ||
        Status == EFI_PROTOCOL_ERROR);
  CHECK(Status != EFI_NOT_FOUND || !Selected);
  if (EFI_ERROR(Status) && Id != ISCSI_QUESTION_SAVE) {
    CHECK(std::memcmp(&Before, &Entry, sizeof(Entry)) == 0);
  }
  if (Id == ISCSI_QUESTION_ISID && Selected) {
    CHECK(Status == EFI_SUCCESS && Terminated(Data->IsId));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Bytes, size_t Size) {
  WORLD &W = World();
  size_t LiveBefore = W.Fw.Memory().LiveAllocations().size();
  FuzzedDataProvider Input(Bytes, Size);
  switch (Input.ConsumeIntegralInRange(0, 2)) {
    case 0:
      Configuration(W, Input);
      break;
    case 1:
      BrowserResults(W, Input);
      break;
    default:
      Question(Input);
      break;
  }
  // Stored records keep their sizes.
  for (const char16_t *Name : {u"00-11-22-33-44-AA"}) {
    if (auto V = W.Fw.Variables().Get(Name, ISCSI_SESSION_SETTINGS_GUID)) {
      CHECK(V->Data.size() == sizeof(ISCSI_SESSION_SETTINGS));
    }
    if (auto V = W.Fw.Variables().Get(Name, ISCSI_CHAP_STORE_GUID)) {
      CHECK(V->Data.size() == sizeof(ISCSI_CHAP_SETTINGS));
    }
  }
  CHECK(W.Fw.Memory().LiveAllocations().size() == LiveBefore);
  CHECK(W.Fw.Faults().empty());
  // The pop-ups' text is captured by the console: a long run must not keep it all.
  W.Fw.Console().Out().Clear();
  return 0;
}
