// The iSCSI configuration form: its registration, the port entries and their
// references in the main form, and the configuration access members the
// browser and the routing service call.
#include "drivers/brannock/config_form.h"

#include "drivers/brannock/config_data.h"
#include "drivers/brannock/config_form_package.h"
#include "drivers/brannock/config_form_questions.h"
#include "drivers/brannock/initiator_name.h"
#include "support/hii.h"
#include "support/image_frame.h"
#include "support/network.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"
#include "support/print.h"
#include "uefi/device_path.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/hii_config_access.h"

namespace {

inline constexpr UINTN ISCSI_FORM_SIGNATURE = 0x69636649;  // "Ifci"

// The attribute of every message box: light grey on blue.
inline constexpr UINTN ISCSI_POPUP_ATTRIBUTE = 0x17;

// Room for a port's title and help texts.
inline constexpr UINTN ISCSI_PORT_TEXT_SIZE = 256;

// One for the image, from ConfigFormInit to ConfigFormUnload.
struct ISCSI_FORM_STATE {
  UINTN Signature;
  EFI_HANDLE DriverHandle;
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  EFI_HII_DATABASE_PROTOCOL *HiiDatabase;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *ConfigRouting;
  EFI_HII_HANDLE RegisteredHandle;
  ISCSI_PORT_FORM_ENTRY *Current;  // the port shown in the port form
};

// The form's driver handle is named by a vendor node of the form set's GUID.
struct ISCSI_FORM_DEVICE_PATH {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
static_assert(sizeof(ISCSI_FORM_DEVICE_PATH) == 24);

constinit ISCSI_FORM_DEVICE_PATH gIscsiFormDevicePath = {
    .Vendor = {.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
               .Guid = ISCSI_SETUP_GUID},
    .End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}},
};

constinit ISCSI_FORM_STATE *gIscsiForm = nullptr;
constinit LIST_LINK gIscsiPortEntries = {&gIscsiPortEntries, &gIscsiPortEntries};
constinit UINTN gIscsiPortEntryCount = 0;
// The port list is brought up to date once per boot, at the form's first use.
constinit BOOLEAN gIscsiPortListRefreshed = FALSE;

ISCSI_FORM_STATE *FormStateOf(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  ISCSI_FORM_STATE *State = ContainerOf<&ISCSI_FORM_STATE::ConfigAccess>(
      const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(This));
  return State == gIscsiForm && State->Signature == ISCSI_FORM_SIGNATURE ? State : nullptr;
}

ISCSI_PORT_FORM_ENTRY *EntryOfController(EFI_HANDLE Controller) {
  for (ISCSI_PORT_FORM_ENTRY *Entry : ISCSI_PORT_FORM_LIST(&gIscsiPortEntries)) {
    if (Entry->Controller == Controller) {
      return Entry;
    }
  }
  return nullptr;
}

ISCSI_PORT_FORM_ENTRY *EntryAt(UINTN Index) {
  for (ISCSI_PORT_FORM_ENTRY *Entry : ISCSI_PORT_FORM_LIST(&gIscsiPortEntries)) {
    if (Index-- == 0) {
      return Entry;
    }
  }
  return nullptr;
}

// A string of the form's package in every language it has: Format with the
// port's MAC text. 0 when it cannot be set.
EFI_STRING_ID PortStringSet(EFI_STRING_ID Id, const CHAR16 *Format, const CHAR16 *MacText) {
  CHAR16 Text[ISCSI_PORT_TEXT_SIZE / sizeof(CHAR16)];
  Ucs2Format(Text, sizeof(Text), Format, MacText);
  return HiiStringSet(gIscsiForm->RegisteredHandle, Id, Text, nullptr);
}

// ---------------------------------------------------------------------------
// Port entries
// ---------------------------------------------------------------------------

// The entry's staging copies as the port's variables hold them, or a zero
// configuration with the ISID of its MAC address when there are none it can
// read.
VOID PortEntryLoad(ISCSI_PORT_FORM_ENTRY *Entry, const EFI_MAC_ADDRESS &Mac, UINTN MacSize) {
  UINTN Size = sizeof(Entry->Settings);
  if (EFI_ERROR(gRT->GetVariable(Entry->MacText, &ISCSI_SESSION_SETTINGS_GUID, nullptr, &Size,
                                 &Entry->Settings))) {
    MemZero(&Entry->Settings, sizeof(Entry->Settings));
    IsidFromMac(Mac.Addr, MacSize, Entry->Settings.Isid);
  }
  Size = sizeof(Entry->ChapSettings);
  if (EFI_ERROR(gRT->GetVariable(Entry->MacText, &ISCSI_CHAP_STORE_GUID, nullptr, &Size,
                                 &Entry->ChapSettings))) {
    MemZero(&Entry->ChapSettings, sizeof(Entry->ChapSettings));
  }
}

// The browser reads the varstore when it opens the form set and when the user
// discards: what was staged and not stored is forgotten then, so that the form
// shows what is stored and a later save stores nothing the user discarded. A
// port whose address cannot be read keeps its staging copies.
VOID PortEntryReload(ISCSI_PORT_FORM_ENTRY *Entry) {
  EFI_MAC_ADDRESS Mac;
  UINTN MacSize = 0;
  if (!EFI_ERROR(NetMacAddressOf(Entry->Controller, &Mac, &MacSize))) {
    PortEntryLoad(Entry, Mac, MacSize);
  }
}

// The stored settings of the port, or a zero configuration with the ISID of
// its MAC address when there are none it can read.
[[nodiscard]] EFI_STATUS PortEntryCreate(EFI_HANDLE Controller, ISCSI_PORT_FORM_ENTRY **Created) {
  EFI_MAC_ADDRESS Mac;
  UINTN MacSize = 0;
  EFI_STATUS Status = NetMacAddressOf(Controller, &Mac, &MacSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *Entry = PoolNew<ISCSI_PORT_FORM_ENTRY>();
  if (Entry == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Entry->Controller = Controller;
  MacToText(Mac.Addr, MacSize, NetVlanIdOf(Controller), Entry->MacText);
  PortEntryLoad(Entry, Mac, MacSize);
  Entry->PortTitle = PortStringSet(0, u"Port %s", Entry->MacText);
  Entry->PortHelp = PortStringSet(0, u"Set the iSCSI parameters on port %s", Entry->MacText);
  *Created = Entry;
  return EFI_SUCCESS;
}

// The main form's references to the port form, one per entry in list order,
// between its two labels.
VOID PortListRebuild() {
  OPCODE_BUFFER *Start = OpCodeBufferCreate();
  OPCODE_BUFFER *End = OpCodeBufferCreate();
  if (Start != nullptr && End != nullptr &&
      GuidOpCodeAppend(Start, &IFR_EXTENSION_GUID, ISCSI_LABEL_PORT_LIST_START_OPCODE,
                       sizeof(IFR_EXTENSION_LABEL)) != nullptr &&
      GuidOpCodeAppend(End, &IFR_EXTENSION_GUID, ISCSI_LABEL_PORT_LIST_END_OPCODE,
                       sizeof(IFR_EXTENSION_LABEL)) != nullptr) {
    UINT16 Question = ISCSI_QUESTION_PORT_FIRST;
    BOOLEAN Complete = TRUE;
    for (ISCSI_PORT_FORM_ENTRY *Entry : ISCSI_PORT_FORM_LIST(&gIscsiPortEntries)) {
      if (GotoOpCodeAppend(Start, ISCSI_FORM_PORT, Entry->PortTitle, Entry->PortHelp,
                           EFI_IFR_FLAG_CALLBACK, Question++) == nullptr) {
        Complete = FALSE;
        break;
      }
    }
    if (Complete) {
      (VOID)
          FormUpdate(gIscsiForm->RegisteredHandle, &ISCSI_SETUP_GUID, ISCSI_FORM_MAIN, Start, End);
    }
  }
  if (Start != nullptr) {
    OpCodeBufferFree(Start);
  }
  if (End != nullptr) {
    OpCodeBufferFree(End);
  }
}

// ---------------------------------------------------------------------------
// Configuration access
// ---------------------------------------------------------------------------

EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request,
                                const CHAR16 **Progress, CHAR16 **Results) {
  if (Progress == nullptr || Results == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Request;
  ISCSI_FORM_STATE *State = FormStateOf(This);
  if (State == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Request != nullptr &&
      !ConfigHeaderMatch(Request, &ISCSI_SETUP_GUID, ISCSI_CONFIG_VARSTORE_NAME)) {
    return EFI_NOT_FOUND;
  }
  if (!gIscsiPortListRefreshed) {
    PortListRefresh();
    gIscsiPortListRefreshed = TRUE;
  }
  auto *Data = PoolNew<ISCSI_CONFIG_IFR_NVDATA>();
  if (Data == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (State->Current != nullptr) {
    PortEntryReload(State->Current);
    PortEntryToForm(State->Current, Data);
  }
  CHAR8 Name[ISCSI_NAME_SIZE];
  UINTN NameSize = sizeof(Name);
  if (!EFI_ERROR(gIscsiInitiatorName.Get(&gIscsiInitiatorName, &NameSize, Name))) {
    // Whoever wrote the variable may have left out the terminator.
    Name[sizeof(Name) - 1] = 0;
    AsciiToUcs2(Name, Data->InitiatorName);
  }

  // A request for the whole record when none or only a header was given.
  BOOLEAN Whole = Request == nullptr || Ucs2Find(Request, u"OFFSET") == nullptr;
  CHAR16 *Built = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  if (Whole) {
    Built = ConfigRequestForBlock(&ISCSI_SETUP_GUID, ISCSI_CONFIG_VARSTORE_NAME,
                                  State->DriverHandle, sizeof(*Data));
    if (Built == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    }
  }
  if (!EFI_ERROR(Status)) {
    Status = State->ConfigRouting->BlockToConfig(State->ConfigRouting, Whole ? Built : Request,
                                                 reinterpret_cast<UINT8 *>(Data), sizeof(*Data),
                                                 Results, Progress);
  }
  PoolFree(Data);
  if (Built != nullptr) {
    PoolFree(Built);
  }
  // Progress never points into the request made here.
  if (Request == nullptr) {
    *Progress = nullptr;
  } else if (Whole) {
    *Progress = Request + Ucs2Length(Request);
  }
  return Status;
}

// A configuration routed here (the browser's own save among them) is stored as
// "Save Changes" stores the shown port: its plain values taken, the port
// checked, both records written. The texts were taken by their own callbacks
// as they were typed. A port the checks refuse stores nothing and shows no
// pop-up (nobody may be at the screen): EFI_INVALID_PARAMETER. With no port
// shown, only the initiator name is in the form, and it was stored as typed.
EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                              const CHAR16 *Configuration, const CHAR16 **Progress) {
  if (Configuration == nullptr || Progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Configuration;
  ISCSI_FORM_STATE *State = FormStateOf(This);
  if (State == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!ConfigHeaderMatch(Configuration, &ISCSI_SETUP_GUID, ISCSI_CONFIG_VARSTORE_NAME)) {
    return EFI_NOT_FOUND;
  }
  if (State->Current == nullptr) {
    *Progress = Configuration + Ucs2Length(Configuration);
    return EFI_SUCCESS;
  }
  auto *Data = PoolNew<ISCSI_CONFIG_IFR_NVDATA>();
  if (Data == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // What the configuration leaves out stays as the port has it.
  PortEntryToForm(State->Current, Data);
  UINTN Size = sizeof(*Data);
  EFI_STATUS Status = State->ConfigRouting->ConfigToBlock(
      State->ConfigRouting, Configuration, reinterpret_cast<UINT8 *>(Data), &Size, Progress);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Status = EFI_INVALID_PARAMETER;  // a block past the varstore's end
  }
  if (!EFI_ERROR(Status)) {
    // Checked on a copy: a refused port keeps its staged values as they were.
    auto *Staged = PoolNew<ISCSI_PORT_FORM_ENTRY>();
    if (Staged == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      *Staged = *State->Current;
      ISCSI_QUESTION_OUTCOME Outcome;
      Status = QuestionChanged(Staged, ISCSI_QUESTION_SAVE, Data, &Outcome);
      if (!EFI_ERROR(Status)) {
        State->Current->Settings = Staged->Settings;
        State->Current->ChapSettings = Staged->ChapSettings;
        // Taken whole: the routing may have stopped at a configuration after ours.
        *Progress = Configuration + Ucs2Length(Configuration);
      } else {
        *Progress = Configuration;
      }
      PoolFree(Staged);
    }
  }
  PoolFree(Data);
  return Status;
}

// A secret question at CHANGING, as the browser hands a password: string 0
// asks whether the old secret must be given first (it need not: a CHAP secret
// is replaced, it guards nothing here); any other string holds what the user
// typed, which is taken from the string and wiped from memory at once.
[[nodiscard]] EFI_STATUS SecretChanging(ISCSI_FORM_STATE *State, EFI_QUESTION_ID Question,
                                        const EFI_IFR_TYPE_VALUE *Value,
                                        ISCSI_CONFIG_IFR_NVDATA *Data,
                                        ISCSI_QUESTION_OUTCOME *Outcome) {
  if (Value == nullptr || Value->string == 0) {
    return EFI_SUCCESS;
  }
  CHAR16 *Typed = HiiStringGet(State->RegisteredHandle, Value->string, nullptr);
  if (Typed == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = SecretTyped(State->Current, Question, Typed, Data, Outcome);
  MemZero(Typed, Ucs2Size(Typed));
  PoolFree(Typed);
  return Status;
}

EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                           EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED) {
    return EFI_UNSUPPORTED;
  }
  ISCSI_FORM_STATE *State = FormStateOf(This);
  if (State == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Data = PoolNew<ISCSI_CONFIG_IFR_NVDATA>();
  if (Data == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (!BrowserDataGet(&ISCSI_SETUP_GUID, ISCSI_CONFIG_VARSTORE_NAME, sizeof(*Data),
                      reinterpret_cast<UINT8 *>(Data))) {
    PoolFree(Data);
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  ISCSI_QUESTION_OUTCOME Outcome = {nullptr, FALSE};
  if (Action == EFI_BROWSER_ACTION_CHANGING) {
    if (IsSecretQuestion(QuestionId)) {
      Status = SecretChanging(State, QuestionId, Value, Data, &Outcome);
    } else if (QuestionId >= ISCSI_QUESTION_PORT_FIRST &&
               QuestionId - ISCSI_QUESTION_PORT_FIRST < gIscsiPortEntryCount) {
      // Selecting a port's reference: the port form shows that port from now on.
      ISCSI_PORT_FORM_ENTRY *Entry = EntryAt(QuestionId - ISCSI_QUESTION_PORT_FIRST);
      (VOID) PortStringSet(ISCSI_STRING_PORT_FORM_TITLE, u"Port %s", Entry->MacText);
      PortEntryToForm(Entry, Data);
      State->Current = Entry;
    }
  } else {
    Status = QuestionChanged(State->Current, QuestionId, Data, &Outcome);
  }
  if (Outcome.Rejection != nullptr) {
    EFI_INPUT_KEY Key;
    PopUpMessage(ISCSI_POPUP_ATTRIBUTE, &Key, Outcome.Rejection, nullptr);
  }
  if (Outcome.Apply && ActionRequest != nullptr) {
    *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
  }
  if (!EFI_ERROR(Status)) {
    (VOID) BrowserDataSet(&ISCSI_SETUP_GUID, ISCSI_CONFIG_VARSTORE_NAME, sizeof(*Data),
                          reinterpret_cast<UINT8 *>(Data), nullptr);
  }
  PoolFree(Data);
  return Status;
}

[[nodiscard]] EFI_STATUS FormProtocolsUninstall(ISCSI_FORM_STATE *State) {
  return gBS->UninstallMultipleProtocolInterfaces(
      State->DriverHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &gIscsiFormDevicePath,
      &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &State->ConfigAccess, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

EFI_STATUS ConfigFormInit() {
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr,
                                          reinterpret_cast<VOID **>(&Database));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *State = PoolNew<ISCSI_FORM_STATE>();
  if (State == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  State->Signature = ISCSI_FORM_SIGNATURE;
  State->HiiDatabase = Database;
  State->ConfigAccess = {ExtractConfig, RouteConfig, Callback};
  Status = gBS->LocateProtocol(&EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, nullptr,
                               reinterpret_cast<VOID **>(&State->ConfigRouting));
  if (EFI_ERROR(Status)) {
    PoolFree(State);
    return Status;
  }
  Status = gBS->InstallMultipleProtocolInterfaces(
      &State->DriverHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &gIscsiFormDevicePath,
      &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &State->ConfigAccess, nullptr);
  if (EFI_ERROR(Status)) {
    PoolFree(State);
    return Status;
  }
  // The members find the record through the image-wide pointer, so it is set
  // before anyone can call them through the packages.
  gIscsiForm = State;
  State->RegisteredHandle = HiiPackagesAdd(&ISCSI_SETUP_GUID, State->DriverHandle,
                                           ISCSI_FORMS_PACKAGE, ISCSI_STRINGS_PACKAGE, nullptr);
  if (State->RegisteredHandle == nullptr) {
    (VOID) FormProtocolsUninstall(State);
    gIscsiForm = nullptr;
    PoolFree(State);
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ConfigFormUpdate(EFI_HANDLE DriverBindingHandle, EFI_HANDLE Controller, BOOLEAN Add) {
  if (gIscsiForm == nullptr) {
    return EFI_NOT_STARTED;
  }
  ISCSI_PORT_FORM_ENTRY *Entry = EntryOfController(Controller);
  if (Add) {
    if (Entry != nullptr) {
      return EFI_SUCCESS;
    }
    EFI_STATUS Status = PortEntryCreate(Controller, &Entry);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    ISCSI_PORT_FORM_LIST(&gIscsiPortEntries).Append(Entry);
    gIscsiPortEntryCount++;
  } else if (Entry != nullptr) {
    ListUnlink(&Entry->Link);
    gIscsiPortEntryCount--;
    // The port form may be showing it; it shows no port from now on.
    if (gIscsiForm->Current == Entry) {
      gIscsiForm->Current = nullptr;
    }
    PoolFree(Entry);
  }
  PortListRebuild();
  return EFI_SUCCESS;
}

EFI_STATUS ConfigFormUnload(EFI_HANDLE DriverBindingHandle) {
  ISCSI_FORM_STATE *State = gIscsiForm;
  if (State == nullptr) {
    return EFI_SUCCESS;
  }
  // First what others may hold: while it cannot go, the form stays whole.
  EFI_STATUS Status = FormProtocolsUninstall(State);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  (VOID) State->HiiDatabase->RemovePackageList(State->HiiDatabase, State->RegisteredHandle);
  while (!ListIsEmpty(&gIscsiPortEntries)) {
    ISCSI_PORT_FORM_ENTRY *Entry = ISCSI_PORT_FORM_LIST(&gIscsiPortEntries).First();
    ListUnlink(&Entry->Link);
    PoolFree(Entry);
  }
  gIscsiPortEntryCount = 0;
  gIscsiForm = nullptr;
  PoolFree(State);
  return EFI_SUCCESS;
}
