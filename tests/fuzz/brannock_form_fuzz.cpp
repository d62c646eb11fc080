// Fuzz target for what reaches Brannock's configuration form from outside:
// the browser's copy of the varstore (any bytes) for any question the browser
// may report changed, over a port entry whose stored settings are any bytes
// too. Whatever the record holds, the question's handling keeps to its
// fields, answers with one of its statuses, changes nothing when it refuses,
// stores records of their exact sizes, and shows the entry again only as
// terminated texts within their fields.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "drivers/brannock/config_form_questions.h"
#include "drivers/brannock/initiator_name.h"
#include "support/image_frame.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/unit/support/fake_pool.h"

namespace {

// ---------------------------------------------------------------------------
// Variables
// ---------------------------------------------------------------------------

std::map<std::u16string, std::vector<UINT8>> gVariables;

std::u16string KeyOf(const CHAR16 *Name, const EFI_GUID *Guid) {
  std::u16string Key(Name);
  Key += u'|';
  for (size_t Index = 0; Index < sizeof(EFI_GUID); Index++) {
    Key += CHAR16(reinterpret_cast<const UINT8 *>(Guid)[Index]);
  }
  return Key;
}

EFI_STATUS EFIAPI FakeGetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                  UINTN *DataSize, VOID *Data) {
  auto Found = gVariables.find(KeyOf(Name, Guid));
  if (Found == gVariables.end()) {
    return EFI_NOT_FOUND;
  }
  if (*DataSize < Found->second.size()) {
    *DataSize = Found->second.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = Found->second.size();
  std::memcpy(Data, Found->second.data(), Found->second.size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                  UINTN DataSize, const VOID *Data) {
  CHECK(Attributes == ISCSI_VARIABLE_ATTRIBUTES);
  std::u16string Key = KeyOf(Name, Guid);
  if (DataSize == 0) {
    gVariables.erase(Key);
  } else {
    const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
    gVariables[Key].assign(Bytes, Bytes + DataSize);
  }
  return EFI_SUCCESS;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Bytes, size_t Size) {
  FakePool Pool;
  gBS = &Pool.Bs;
  EFI_RUNTIME_SERVICES Rt{};
  Rt.GetVariable = FakeGetVariable;
  Rt.SetVariable = FakeSetVariable;
  gRT = &Rt;
  gVariables.clear();

  FuzzedDataProvider Input(Bytes, Size);
  ISCSI_PORT_FORM_ENTRY Entry;
  std::memset(&Entry, 0, sizeof(Entry));
  std::memcpy(Entry.MacText, u"00-11-22-33-44-AA", sizeof(u"00-11-22-33-44-AA"));
  Input.ConsumeData(&Entry.Settings, sizeof(Entry.Settings));
  Input.ConsumeData(&Entry.ChapSettings, sizeof(Entry.ChapSettings));
  bool Selected = Input.ConsumeBool();
  EFI_QUESTION_ID Question = Input.ConsumeBool() ? Input.PickValueInArray(kQuestions)
                                                 : Input.ConsumeIntegral<EFI_QUESTION_ID>();

  // The entry as the browser first sees it: texts end inside their fields.
  ISCSI_CONFIG_IFR_NVDATA Shown;
  std::memset(&Shown, 0xA5, sizeof(Shown));
  PortEntryToForm(&Entry, &Shown);
  CHECK(EveryTextTerminated(Shown));

  // Whatever the browser sends back, in a buffer of exactly the record's size.
  std::vector<UINT8> Record = Input.ConsumeBytes<UINT8>(sizeof(ISCSI_CONFIG_IFR_NVDATA));
  Record.resize(sizeof(ISCSI_CONFIG_IFR_NVDATA), 0);
  auto *Data = reinterpret_cast<ISCSI_CONFIG_IFR_NVDATA *>(Record.data());
  ISCSI_PORT_FORM_ENTRY Before = Entry;
  ISCSI_QUESTION_OUTCOME Outcome;
  EFI_STATUS Status = QuestionChanged(Selected ? &Entry : nullptr, Question, Data, &Outcome);

  CHECK(Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER || Status == EFI_NOT_FOUND ||
        Status == EFI_PROTOCOL_ERROR);
  CHECK(Status != EFI_NOT_FOUND || !Selected);
  if (EFI_ERROR(Status) && Question != ISCSI_QUESTION_SAVE) {
    CHECK(std::memcmp(&Before, &Entry, sizeof(Entry)) == 0);
  }
  if (Question == ISCSI_QUESTION_ISID && Selected) {
    CHECK(Status == EFI_SUCCESS && Terminated(Data->IsId));
  }
  // Names the entry took from the browser are terminated where the stored
  // record needs them to be.
  if (!EFI_ERROR(Status) && Selected) {
    CHECK(std::memchr(Entry.Settings.TargetName, 0, sizeof(Entry.Settings.TargetName)) ||
          std::memcmp(Entry.Settings.TargetName, Before.Settings.TargetName,
                      sizeof(Entry.Settings.TargetName)) == 0);
  }
  for (const auto &[Key, Value] : gVariables) {
    CHECK(Value.size() == sizeof(ISCSI_SESSION_SETTINGS) ||
          Value.size() == sizeof(ISCSI_CHAP_SETTINGS) || Value.size() <= ISCSI_NAME_SIZE);
  }
  if (!gVariables.empty() && Question == ISCSI_QUESTION_SAVE) {
    CHECK(Status == EFI_SUCCESS);
  }
  CHECK(Pool.Live.empty());
  gBS = nullptr;
  gRT = nullptr;
  return 0;
}
