// The form of an interface in the HII database and the configuration access
// protocol behind it: publishing and withdrawing, the two varstores through
// configuration strings, and the browser's callbacks as the user answers.
#include "drivers/harrowen/form.h"

#include "drivers/harrowen/form_package.h"
#include "support/hii.h"
#include "support/image_frame.h"
#include "support/network.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"
#include "support/print.h"
#include "uefi/protocol/simple_text.h"

namespace {

// The node that makes the form's device path from the controller's.
struct FORM_PATH_TAIL {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
// Each length is two bytes, low byte first, and must equal the node's real size, because code that
// walks the path steps by it from Vendor to End. The vendor node has a 4-byte header and a 16-byte
// GUID, so its length is {20, 0}; the end node's is {4, 0}.
constexpr FORM_PATH_TAIL FormPathTail = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, NIC_IP4_RECORD_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

// Room for each formatted string of the form, in bytes.
constexpr UINTN FORM_STRING_SIZE = 128;

// Declared ahead because the two depend on each other: ExtractConfig finds its instance through
// this function, which recognises a protocol by its ExtractConfig pointer.
IP4_CONFIG_PORT *InstanceOfConfigAccess(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This);

// Both varstores go by the same name, IP4_VARSTORE_NAME, so the GUID alone separates this test
// from NamesFormVarstore.
BOOLEAN NamesRecordVarstore(const CHAR16 *Request) {
  return ConfigHeaderMatch(Request, &NIC_IP4_RECORD_GUID, IP4_VARSTORE_NAME);
}

BOOLEAN NamesFormVarstore(const CHAR16 *Request) {
  return ConfigHeaderMatch(Request, &IP4_CONFIG_FORMSET_GUID, IP4_VARSTORE_NAME);
}

// ---------------------------------------------------------------------------
// Configuration strings
// ---------------------------------------------------------------------------

// Block as a configuration string for Request (or, when Request asks for no
// offset, for the whole block under the varstore's header of the form's
// handle).
[[nodiscard]] EFI_STATUS BlockToResult(IP4_CONFIG_PORT *Instance, const CHAR16 *Request,
                                       const EFI_GUID *Guid, const UINT8 *Block, UINTN Size,
                                       CHAR16 **Result) {
  *Result = nullptr;
  CHAR16 *Built = nullptr;
  if (Request == nullptr || Ucs2Find(Request, u"OFFSET") == nullptr) {
    Built = ConfigRequestForBlock(Guid, IP4_VARSTORE_NAME, Instance->HiiChildHandle, Size);
    if (Built == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Request = Built;
  }
  const CHAR16 *Progress = nullptr;
  EFI_STATUS Status =
      gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, Request, Block, Size, Result, &Progress);
  if (Built != nullptr) {
    PoolFree(Built);
  }
  if (EFI_ERROR(Status)) {
    *Result = nullptr;
  }
  return Status;
}

[[nodiscard]] EFI_STATUS RecordResult(IP4_CONFIG_PORT *Instance, const CHAR16 *Request,
                                      CHAR16 **Result) {
  NIC_IP4_RECORD *Record = LoadRecord(Instance);
  // For a null request this fails ExtractConfig as a whole, before the form's part is built.
  if (Record == nullptr) {
    *Result = nullptr;
    return EFI_NOT_FOUND;
  }
  // A loaded record is valid, so it fits the block.
  UINT8 Block[RECORD_BLOCK_SIZE] = {};
  MemMove(Block, Record, RecordSize(Record));
  PoolFree(Record);
  // RouteTable is a pointer, whose value means nothing in a text, so the block carries null in its
  // place.
  reinterpret_cast<NIC_IP4_RECORD *>(Block)->IpConfig.RouteTable = nullptr;
  return BlockToResult(Instance, Request, &NIC_IP4_RECORD_GUID, Block, sizeof(Block), Result);
}

[[nodiscard]] EFI_STATUS FormResult(IP4_CONFIG_PORT *Instance, const CHAR16 *Request,
                                    CHAR16 **Result) {
  IP4_FORM_DATA Form = {};
  FillFormData(Instance, &Form);
  return BlockToResult(Instance, Request, &IP4_CONFIG_FORMSET_GUID,
                       reinterpret_cast<const UINT8 *>(&Form), sizeof(Form), Result);
}

EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request,
                                const CHAR16 **Progress, CHAR16 **Results) {
  if (Progress == nullptr || Results == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Request;
  IP4_CONFIG_PORT *Instance = InstanceOfConfigAccess(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status;
  if (Request == nullptr) {
    CHAR16 *Record = nullptr;
    CHAR16 *Form = nullptr;
    Status = RecordResult(Instance, nullptr, &Record);
    if (!EFI_ERROR(Status)) {
      Status = FormResult(Instance, nullptr, &Form);
    }
    if (!EFI_ERROR(Status)) {
      // The sum relies on Ucs2Size counting the terminator of each string: one of the two pays for
      // the joining "&", the other for the final NUL.
      UINTN Room = Ucs2Size(Record) + Ucs2Size(Form);
      *Results = static_cast<CHAR16 *>(PoolAllocate(Room));
      if (*Results == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
      } else {
        Ucs2Format(*Results, Room, u"%s&%s", Record, Form);
      }
    }
    if (Record != nullptr) {
      PoolFree(Record);
    }
    if (Form != nullptr) {
      PoolFree(Form);
    }
    *Progress = nullptr;
    return Status;
  }
  if (NamesRecordVarstore(Request)) {
    Status = RecordResult(Instance, Request, Results);
  } else if (NamesFormVarstore(Request)) {
    Status = FormResult(Instance, Request, Results);
  } else {
    return EFI_NOT_FOUND;
  }
  // A request composed by BlockToResult has been freed by now, so progress is set here, to the
  // terminator of the caller's own string.
  if (Ucs2Find(Request, u"OFFSET") == nullptr) {
    *Progress = Request + Ucs2Length(Request);
  }
  return Status;
}

EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                              const CHAR16 *Configuration, const CHAR16 **Progress) {
  if (Configuration == nullptr || Progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_CONFIG_PORT *Instance = InstanceOfConfigAccess(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PurgeOrphanRecords();
  *Progress = Configuration;
  if (NamesFormVarstore(Configuration)) {
    IP4_FORM_DATA Form = {};
    UINTN Size = sizeof(Form);
    EFI_STATUS Status = gHiiConfigRouting->ConfigToBlock(
        gHiiConfigRouting, Configuration, reinterpret_cast<UINT8 *>(&Form), &Size, Progress);
    // Routed in by another component, with no one at the screen: a refusal is
    // its status alone, and no pop-up waits for a key.
    const CHAR16 *Rejection = nullptr;
    return EFI_ERROR(Status) ? Status : ApplyFormData(&Form, Instance, &Rejection);
  }
  if (NamesRecordVarstore(Configuration)) {
    UINT8 Block[RECORD_BLOCK_SIZE] = {};
    UINTN Size = sizeof(Block);
    EFI_STATUS Status =
        gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Configuration, Block, &Size, Progress);
    return EFI_ERROR(Status) ? Status : ApplyRecordBlock(Block, Instance);
  }
  return EFI_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// The browser's callbacks
// ---------------------------------------------------------------------------

EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                           EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action != EFI_BROWSER_ACTION_CHANGED) {
    return EFI_UNSUPPORTED;
  }
  IP4_CONFIG_PORT *Instance = InstanceOfConfigAccess(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_FORM_DATA Form = {};
  if (!BrowserDataGet(&IP4_CONFIG_FORMSET_GUID, IP4_VARSTORE_NAME, sizeof(Form),
                      reinterpret_cast<UINT8 *>(&Form))) {
    return EFI_NOT_FOUND;
  }
  IP4_FORM_CACHE &Cache = Instance->FormCache;
  EFI_IPv4_ADDRESS Address = {};
  switch (QuestionId) {
    case IP4_QUESTION_ADDRESS:
      if (EFI_ERROR(ParseDottedQuad(Form.AddressText, IP4_ADDRESS_TEXT_LENGTH, &Address)) ||
          !NetIsUnicastAddress(Ip4ToHost(Address), 0)) {
        FormMessage(u"Invalid IP address!");
        return EFI_INVALID_PARAMETER;
      }
      Cache.Address = Address;
      return EFI_SUCCESS;
    case IP4_QUESTION_MASK:
      if (EFI_ERROR(ParseDottedQuad(Form.MaskText, IP4_ADDRESS_TEXT_LENGTH, &Address)) ||
          (Ip4ToHost(Address) != 0 && MaskPrefixLength(Address) == 0)) {
        FormMessage(u"Invalid Subnet Mask!");
        return EFI_INVALID_PARAMETER;
      }
      Cache.Mask = Address;
      return EFI_SUCCESS;
    case IP4_QUESTION_GATEWAY:
      if (EFI_ERROR(ParseDottedQuad(Form.GatewayText, IP4_ADDRESS_TEXT_LENGTH, &Address)) ||
          (Ip4ToHost(Address) != 0 && !NetIsUnicastAddress(Ip4ToHost(Address), 0))) {
        FormMessage(u"Invalid Gateway!");
        return EFI_INVALID_PARAMETER;
      }
      Cache.Gateway = Address;
      return EFI_SUCCESS;
    case IP4_QUESTION_SAVE: {
      const CHAR16 *Rejection = nullptr;
      EFI_STATUS Status = ApplyFormData(&Form, Instance, &Rejection);
      if (Rejection != nullptr) {
        FormMessage(Rejection);
      }
      if (ActionRequest != nullptr) {
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_SUBMIT;
      }
      return Status;
    }
    default:
      return EFI_SUCCESS;
  }
}

// FormPublish copies this into each instance, because a caller's This must point inside the
// instance for InstanceOfConfigAccess to step back to it.
constexpr EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccessTemplate = {ExtractConfig, RouteConfig,
                                                                 Callback};

IP4_CONFIG_PORT *InstanceOfConfigAccess(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  // The function pointer is compared before stepping back to the container. For a protocol that is
  // not ours, the signature read below would touch memory in front of an unrelated structure.
  if (This == nullptr || This->ExtractConfig != ExtractConfig) {
    return nullptr;
  }
  auto *Instance = const_cast<IP4_CONFIG_PORT *>(ContainerOf<&IP4_CONFIG_PORT::ConfigAccess>(This));
  return Instance->Signature == IP4_CONFIG_PORT_SIGNATURE ? Instance : nullptr;
}

// Sets string Id to Format filled with the MAC text (and, for "%s (MAC:%s)",
// the string's own text first).
VOID FormStringSet(EFI_HII_HANDLE Handle, EFI_STRING_ID Id, const CHAR16 *Format,
                   const CHAR16 *First, const CHAR16 *Second) {
  // FORM_STRING_SIZE counts bytes, so this holds 64 characters including the terminator, and
  // Ucs2Format is likewise given its room in bytes.
  CHAR16 Text[FORM_STRING_SIZE / sizeof(CHAR16)];
  Ucs2Format(Text, sizeof(Text), Format, First, Second);
  (VOID) HiiStringSet(Handle, Id, Text, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Publishing
// ---------------------------------------------------------------------------

EFI_STATUS FormPublish(IP4_CONFIG_PORT *Instance) {
  // A firmware without HII services gets no form; nothing is made then.
  if (gHiiDatabase == nullptr || gHiiString == nullptr || gHiiConfigRouting == nullptr) {
    return EFI_UNSUPPORTED;
  }
  Instance->ConfigAccess = ConfigAccessTemplate;
  // The joined path is a pool allocation owned by the instance. It must outlive its installation
  // on the form's handle, so FormWithdraw frees it after uninstalling.
  Instance->HiiDevicePath =
      DevicePathAppend(Instance->ParentDevicePath,
                       reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(&FormPathTail));
  if (Instance->HiiDevicePath == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HANDLE Handle = nullptr;
  // The null handle makes the firmware create a new one. Both protocols go on together or not at
  // all, so a failure here leaves HiiChildHandle null and just the path to free.
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, Instance->HiiDevicePath,
      &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &Instance->ConfigAccess, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Instance->HiiChildHandle = Handle;
  // The open is made for its side effect, recording the form's handle as a child of the
  // controller; Service is not used. FormWithdraw closes it with the same image and child handle.
  VOID *Service = nullptr;
  (VOID)
      gBS->OpenProtocol(Instance->Controller, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                        &Service, Instance->Image, Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);

  Instance->HiiHandle = HiiPackagesAdd(&IP4_CONFIG_FORMSET_GUID, Handle, Ip4FormPackage.Bytes,
                                       Ip4StringPackage.Bytes, nullptr);
  // Failures from here on undo nothing. What exists is recorded in HiiDevicePath, HiiChildHandle
  // and HiiHandle, and FormWithdraw takes it down from those fields. InstanceSetUp ignores the
  // status, so a partly made form stays until then.
  if (Instance->HiiHandle == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CHAR16 *Mac = nullptr;
  // This is a separate copy from Instance->MacString, freed below once the strings are set. If it
  // cannot be made, the form is already in the database and keeps its strings without the MAC
  // text.
  Status = MakeMacString(Instance->Controller, Instance->Image, &Mac);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The help text is read back and extended, so this must run once per package list; a second pass
  // would add another "(MAC:...)" to the end.
  CHAR16 *Help = HiiStringGet(Instance->HiiHandle, IP4_STRING_HELP, nullptr);
  if (Help != nullptr) {
    FormStringSet(Instance->HiiHandle, IP4_STRING_HELP, u"%s (MAC:%s)", Help, Mac);
    PoolFree(Help);
  }
  FormStringSet(Instance->HiiHandle, IP4_STRING_MAC, u"MAC:%s", Mac, nullptr);
  PoolFree(Mac);
  return EFI_SUCCESS;
}

EFI_STATUS FormWithdraw(IP4_CONFIG_PORT *Instance) {
  if (Instance->HiiChildHandle != nullptr) {
    (VOID)
        gBS->CloseProtocol(Instance->Controller, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                           Instance->Image, Instance->HiiChildHandle);
    EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
        Instance->HiiChildHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, Instance->HiiDevicePath,
        &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &Instance->ConfigAccess, nullptr);
    if (EFI_ERROR(Status)) {
      // Someone still uses the form: it stays whole, as it was published.
      VOID *Service = nullptr;
      (VOID) gBS->OpenProtocol(
          Instance->Controller, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &Service,
          Instance->Image, Instance->HiiChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      return Status;
    }
    Instance->HiiChildHandle = nullptr;
  }
  if (Instance->HiiDevicePath != nullptr) {
    PoolFree(Instance->HiiDevicePath);
    Instance->HiiDevicePath = nullptr;
  }
  if (Instance->HiiHandle != nullptr) {
    HiiPackagesRemove(Instance->HiiHandle);
    Instance->HiiHandle = nullptr;
  }
  return EFI_SUCCESS;
}
