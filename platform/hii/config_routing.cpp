// EFI_HII_CONFIG_ROUTING_PROTOCOL: configuration strings checked, cut into their requests
// or responses, and each passed to the configuration access protocol of the driver it
// names; blocks turned into configuration strings and back.
#include <cstring>

#include "platform/guarded.h"
#include "platform/hii/config_string.h"
#include "platform/hii/hii_state.h"
#include "platform/hii/ifr_walk.h"

namespace platform::hii {

namespace {

// Turns the protocol pointer back into the state that owns it. The members that use it test the
// result for null and answer EFI_INVALID_PARAMETER before they touch any list.
HII_STATE *StateOf(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This) {
  return HII_STATE::From(This);
}

// Whether the list's forms declare a buffer or variable varstore of that GUID and name.
bool DeclaresVarstore(const PACKAGE_LIST_ENTRY &Entry, const EFI_GUID &Guid,
                      std::u16string_view Name) {
  // Set inside the opcode walk and read after it, since the walk's own result is not used here. It
  // goes from false to true at most once, because the walk is told to stop on the first match.
  bool Found = false;
  for (const auto &Package : Entry.Packages) {
    // Byte 3 of a package is its type: the header packs a 24-bit length into bytes 0 to 2 and the
    // type into the byte after them.
    if (Package[3] != EFI_HII_PACKAGE_FORMS) {
      continue;
    }
    (void)ForEachOpcode(Package, [&](const UINT8 *Op, size_t Length) {
      EFI_GUID StoreGuid{};
      size_t NameAt = 0;
      // The name is the opcode's variable-length tail, so the length is checked only up to where
      // Name begins. An opcode cut shorter than that falls through to the last branch and is
      // passed over.
      if (Op[0] == EFI_IFR_VARSTORE_OP && Length >= offsetof(EFI_IFR_VARSTORE, Name)) {
        StoreGuid = Record<EFI_IFR_VARSTORE>(Op, Length).Guid;
        NameAt = offsetof(EFI_IFR_VARSTORE, Name);
      } else if (Op[0] == EFI_IFR_VARSTORE_EFI_OP &&
                 Length >= offsetof(EFI_IFR_VARSTORE_EFI, Name)) {
        StoreGuid = Record<EFI_IFR_VARSTORE_EFI>(Op, Length).Guid;
        NameAt = offsetof(EFI_IFR_VARSTORE_EFI, Name);
      } else {
        // Any other opcode: true asks for the next one, so varstores further on in the package are
        // still seen.
        return true;
      }
      std::u16string StoreName;
      // The name is stored as single bytes ending in NUL and is widened to 16-bit units here,
      // because the header's name is UCS-2. The test against Length ends the loop even when the
      // opcode holds no NUL.
      for (size_t I = NameAt; I < Length && Op[I] != 0; ++I) {
        StoreName += static_cast<CHAR16>(Op[I]);
      }
      // Both must agree: one driver may declare several varstores under one GUID, told apart only
      // by name, and the comparison is case-sensitive.
      Found = SameGuid(StoreGuid, Guid) && StoreName == Name;
      // False ends the walk on a match. Going on would let the next varstore opcode overwrite
      // Found with false.
      return !Found;
    });
    if (Found) {
      return true;
    }
  }
  return false;
}

// The configuration access protocol a header names: on the handle whose device path is
// the header's PATH, or, with no PATH, on the driver handle of the forms that declare the
// varstore.
const EFI_HII_CONFIG_ACCESS_PROTOCOL *AccessFor(HII_STATE &S, const CONFIG_HEADER &Header) {
  // A PATH decides alone. If no handle carries exactly these bytes the answer is null, with no
  // second try by GUID and name, so a request for one controller cannot land on another that
  // shares the varstore.
  if (!Header.Path.empty()) {
    for (EFI_HANDLE Handle : S.Fw.HandlesWith(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID)) {
      // Whole paths are compared byte for byte, end node included, so a parent device or a longer
      // path does not match. A handle without a device path gives an empty vector, which cannot
      // equal the non-empty PATH.
      if (S.DevicePathOf(Handle) == Header.Path) {
        return S.Fw.Protocol<EFI_HII_CONFIG_ACCESS_PROTOCOL>(Handle);
      }
    }
    return nullptr;
  }
  for (const auto &Entry : S.Lists) {
    // Lists registered without a driver handle are passed over, as there is no handle to look for
    // the protocol on.
    if (Entry.DriverHandle != nullptr && DeclaresVarstore(Entry, Header.Guid, Header.Name)) {
      // A list that declares the varstore but whose driver handle lacks the protocol does not end
      // the search. A later list may declare the same varstore and have it.
      if (auto *Access = S.Fw.Protocol<EFI_HII_CONFIG_ACCESS_PROTOCOL>(Entry.DriverHandle)) {
        return Access;
      }
    }
  }
  return nullptr;
}

// Passes each request (Values false) or response of a multi string to its driver, once
// the whole string has been read: a fault anywhere reaches no driver.
template <class CALL>
EFI_STATUS Dispatch(HII_STATE &S, std::u16string_view Text, bool Values, size_t &Progress,
                    CALL &&Call) {
  Progress = 0;
  if (Text.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<std::pair<size_t, PARSED_CONFIG>> All;
  for (size_t Start : ConfigStarts(Text)) {
    PARSED_CONFIG Parsed;
    SYNTAX_ERROR Error;
    if (!ParseConfig(Text, Start, Values, false, Parsed, Error)) {
      Progress = Error.At == Start && Start > 0 ? Start - 1 : Error.At;
      return EFI_INVALID_PARAMETER;
    }
    All.emplace_back(Start, std::move(Parsed));
  }
  for (const auto &[Start, Parsed] : All) {
    const EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = AccessFor(S, *Parsed.Header);
    if (Access == nullptr) {
      Progress = Start == 0 ? 0 : Start - 1;
      return EFI_NOT_FOUND;
    }
    std::u16string One(Text.substr(Start, Parsed.End - Start));
    const CHAR16 *Stopped = nullptr;
    EFI_STATUS Status = Call(Access, One.c_str(), &Stopped);
    bool Inside = Stopped >= One.c_str() && Stopped <= One.c_str() + One.size();
    if (!Inside) {
      // Progress names where in its own string the driver stopped: anything else is a
      // pointer the caller would follow into memory that is not the string.
      const void *Member = Values ? reinterpret_cast<const void *>(Access->RouteConfig)
                                  : reinterpret_cast<const void *>(Access->ExtractConfig);
      const ImageRecord *Image = S.Fw.Image(S.Fw.ImageContaining(Member));
      S.Fw.RecordFault(std::string(Values ? "RouteConfig" : "ExtractConfig") + " of " +
                       (Image != nullptr ? Image->Name : std::string("platform/test")) +
                       " returned " + ToString(Status) +
                       " with Progress outside the string it was given");
    }
    if (EFI_ERROR(Status)) {
      Progress = Start + (Inside ? static_cast<size_t>(Stopped - One.c_str()) : 0);
      return Status;
    }
  }
  Progress = Text.size();
  return EFI_SUCCESS;
}

// Reports where a member stopped as a pointer into the caller's string.
void Point(const CHAR16 **Progress, const CHAR16 *Text, size_t At) {
  // Callers use this on their invalid-parameter path as well, before Progress is known to be
  // non-null.
  if (Progress != nullptr) {
    *Progress = Text + At;
  }
}

// Checks the caller's pointers, lets HII_STATE::Extract gather the answers as one string, and
// copies that into pool memory which the caller then owns. Results is nulled before the drivers
// run, so after a failure it holds no stale pointer, while Progress is set either way.
EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *Request,
                                const CHAR16 **Progress, EFI_STRING *Results) {
  // Taken here and not in the lambda: inside the lambda the return address would lie in Guarded's
  // call chain instead of in the image that called this member.
  const void *Caller = __builtin_return_address(0);
  return Guarded("HiiConfigRouting.ExtractConfig", [&]() -> EFI_STATUS {
    HII_STATE *S = StateOf(This);
    std::optional<std::u16string_view> Text = ImageString(Request);
    if (S == nullptr || !Text || Progress == nullptr || Results == nullptr) {
      Point(Progress, Request, 0);
      return EFI_INVALID_PARAMETER;
    }
    *Results = nullptr;
    // Built up in full first, so no pool memory is taken for Results until all drivers have
    // answered.
    std::u16string All;
    size_t At = 0;
    EFI_STATUS Status = S->Extract(*Text, At, All);
    Point(Progress, Request, At);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    *Results = PoolString(S->Fw, All, S->Fw.ImageContaining(Caller));
    return *Results == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  });
}

// Asks the driver behind each package list for its whole configuration by passing a null request,
// and joins the answers with "&". A driver that has no access protocol, fails or gives no string
// is left out and does not fail the export.
EFI_STATUS EFIAPI ExportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, EFI_STRING *Results) {
  const void *Caller = __builtin_return_address(0);
  return Guarded("HiiConfigRouting.ExportConfig", [&]() -> EFI_STATUS {
    HII_STATE *S = StateOf(This);
    if (S == nullptr || Results == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::u16string All;
    for (const auto &Entry : S->Lists) {
      // A list may have been registered without a driver handle, which leaves nothing to ask.
      auto *Access = Entry.DriverHandle == nullptr
                         ? nullptr
                         : S->Fw.Protocol<EFI_HII_CONFIG_ACCESS_PROTOCOL>(Entry.DriverHandle);
      const CHAR16 *Stopped = nullptr;
      CHAR16 *One = nullptr;
      if (Access == nullptr || EFI_ERROR(Access->ExtractConfig(Access, nullptr, &Stopped, &One)) ||
          One == nullptr) {
        continue;
      }
      // The answer is copied into All before its pool buffer is freed just below. The separator is
      // added only once All holds something, so the result does not begin with "&".
      if (std::optional<std::u16string_view> Text = ImageString(One)) {
        All += (All.empty() ? u"" : u"&") + std::u16string(*Text);
      }
      (void)S->Fw.Memory().FreePool(One);
    }
    *Results = PoolString(S->Fw, All, S->Fw.ImageContaining(Caller));
    return *Results == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  });
}

// The writing counterpart of ExtractConfig: it returns no string, only a status and the place
// where routing stopped. The work is done by HII_STATE::Route.
EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                              const CHAR16 *Configuration, const CHAR16 **Progress) {
  return Guarded("HiiConfigRouting.RouteConfig", [&]() -> EFI_STATUS {
    HII_STATE *S = StateOf(This);
    std::optional<std::u16string_view> Text = ImageString(Configuration);
    if (S == nullptr || !Text || Progress == nullptr) {
      Point(Progress, Configuration, 0);
      return EFI_INVALID_PARAMETER;
    }
    size_t At = 0;
    EFI_STATUS Status = S->Route(*Text, At);
    Point(Progress, Configuration, At);
    return Status;
  });
}

// Wraps HII_STATE::BlockToConfig for firmware callers. Block is not checked here, because the
// state's method tests it after the request has been parsed, so a syntax fault is reported ahead
// of a null block.
EFI_STATUS EFIAPI BlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                const CHAR16 *ConfigRequest, const UINT8 *Block, UINTN BlockSize,
                                EFI_STRING *Config, const CHAR16 **Progress) {
  const void *Caller = __builtin_return_address(0);
  return Guarded("HiiConfigRouting.BlockToConfig", [&]() -> EFI_STATUS {
    HII_STATE *S = StateOf(This);
    std::optional<std::u16string_view> Text = ImageString(ConfigRequest);
    if (S == nullptr || !Text || Config == nullptr || Progress == nullptr) {
      Point(Progress, ConfigRequest, 0);
      return EFI_INVALID_PARAMETER;
    }
    *Config = nullptr;
    // Out stays separate from the caller's Config until the conversion has succeeded, so a failure
    // leaves Config null.
    std::u16string Out;
    size_t At = 0;
    EFI_STATUS Status = S->BlockToConfig(*Text, Block, BlockSize, Out, At);
    Point(Progress, ConfigRequest, At);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    *Config = PoolString(S->Fw, Out, S->Fw.ImageContaining(Caller));
    return *Config == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  });
}

// Wraps HII_STATE::ConfigToBlock. BlockSize is both input and output: the room in Block on entry,
// and a value written back by the state's method on success or when the block is too small.
EFI_STATUS EFIAPI ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                const CHAR16 *ConfigResp, UINT8 *Block, UINTN *BlockSize,
                                const CHAR16 **Progress) {
  return Guarded("HiiConfigRouting.ConfigToBlock", [&]() -> EFI_STATUS {
    HII_STATE *S = StateOf(This);
    std::optional<std::u16string_view> Text = ImageString(ConfigResp);
    if (S == nullptr || !Text || BlockSize == nullptr || Progress == nullptr) {
      Point(Progress, ConfigResp, 0);
      return EFI_INVALID_PARAMETER;
    }
    size_t At = 0;
    EFI_STATUS Status = S->ConfigToBlock(*Text, Block, *BlockSize, At);
    Point(Progress, ConfigResp, At);
    return Status;
  });
}

// No alternative configurations (defaults) are kept by this platform's drivers' routing.
EFI_STATUS EFIAPI GetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                               const CHAR16 *ConfigResp, const EFI_GUID *Guid, const CHAR16 *Name,
                               const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const UINT16 *AltCfgId,
                               EFI_STRING *AltCfgResp) {
  ServiceCall Call("HiiConfigRouting.GetAltConfig");
  if (This == nullptr || ConfigResp == nullptr || AltCfgResp == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *AltCfgResp = nullptr;
  return EFI_NOT_FOUND;
}

}  // namespace

// ---------------------------------------------------------------------------
// The state's routing side
// ---------------------------------------------------------------------------
EFI_STATUS HII_STATE::Extract(std::u16string_view Request, size_t &Progress,
                              std::u16string &Results) {
  // Answers are appended below, so leftovers of the caller's string would end up in front of them.
  Results.clear();
  return Dispatch(
      *this, Request, false, Progress,
      [&](const EFI_HII_CONFIG_ACCESS_PROTOCOL *Access, const CHAR16 *One, const CHAR16 **Stopped) {
        CHAR16 *Answer = nullptr;
        EFI_STATUS Status = Access->ExtractConfig(Access, One, Stopped, &Answer);
        // The answer is read whatever the status was, so that text a failing driver still returned
        // is kept in Results for direct callers of this method. The protocol member ExtractConfig
        // drops Results on an error.
        std::optional<std::u16string_view> Text = ImageString(Answer);
        if (!EFI_ERROR(Status)) {
          // A driver that reports success without a readable string is treated as a device error,
          // which also stops Dispatch from going on to the next member.
          Status = Text ? EFI_SUCCESS : EFI_DEVICE_ERROR;
        }
        if (Text) {
          Results += (Results.empty() ? u"" : u"&") + std::u16string(*Text);
        }
        // The driver allocated the answer and ownership passes to this side, so it is freed on the
        // failing path too, and only after its text has been copied.
        if (Answer != nullptr) {
          (void)Fw.Memory().FreePool(Answer);
        }
        return Status;
      });
}

EFI_STATUS HII_STATE::Route(std::u16string_view Configuration, size_t &Progress) {
  // Values is true, so each element has to carry a VALUE, and a response with one missing is
  // refused before any driver is called.
  return Dispatch(*this, Configuration, true, Progress,
                  [](const EFI_HII_CONFIG_ACCESS_PROTOCOL *Access, const CHAR16 *One,
                     const CHAR16 **Stopped) { return Access->RouteConfig(Access, One, Stopped); });
}

EFI_STATUS HII_STATE::BlockToConfig(std::u16string_view Request, const UINT8 *Block,
                                    UINTN BlockSize, std::u16string &Config, size_t &Progress) {
  PARSED_CONFIG Parsed;
  SYNTAX_ERROR Error;
  Progress = 0;
  // Here the header may be missing, so a bare "OFFSET=0&WIDTH=2" is accepted. A VALUE in the
  // request is a syntax fault, as the values are to come from the block.
  if (!ParseConfig(Request, 0, false, true, Parsed, Error)) {
    Progress = Error.At;
    return EFI_INVALID_PARAMETER;
  }
  // Exactly one request with at least one element is converted. Parsing stops short of the end
  // only at a following "&GUID=", and Progress then points at that "&".
  if (Parsed.End != Request.size() || Parsed.Elements.empty()) {
    Progress = Parsed.End;
    return EFI_INVALID_PARAMETER;
  }
  if (Block == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Everything ahead of the first element is the header, copied as the caller wrote it. Start is 0
  // when there is no header, and then there is nothing to copy.
  Config = Parsed.Elements.front().Start == 0
               ? std::u16string()
               : std::u16string(Request.substr(0, Parsed.Elements.front().Start));
  for (const BLOCK_ELEMENT &Element : Parsed.Elements) {
    // The sum cannot wrap, because ParseConfig refuses elements whose offset plus width overflows.
    // An element may end exactly at BlockSize: offset 6 and width 2 fit a block of 8.
    if (Element.Offset + Element.Width > BlockSize) {
      Progress = Element.Start;
      Config.clear();
      return EFI_DEVICE_ERROR;
    }
    Config += Element.Request;
    Config += u"&VALUE=";
    // Written last byte first, so the text reads as a number: block bytes 34 12 at offset 0 with
    // width 2 give "&OFFSET=0&WIDTH=2&VALUE=1234".
    Config += HexText(Block + Element.Offset, Element.Width, true);
  }
  Progress = Request.size();
  return EFI_SUCCESS;
}

// Writes each element's value into the block, parsing and measuring all of them first. Only the
// first response is applied: parsing ends at a following "&GUID=", and Progress is left there.
EFI_STATUS HII_STATE::ConfigToBlock(std::u16string_view Response, UINT8 *Block, UINTN &BlockSize,
                                    size_t &Progress) {
  PARSED_CONFIG Parsed;
  SYNTAX_ERROR Error;
  Progress = 0;
  if (!ParseConfig(Response, 0, true, true, Parsed, Error)) {
    Progress = Error.At;
    return EFI_INVALID_PARAMETER;
  }
  if (Block == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Everything is checked before a byte is written: a response that does not fit
  // changes nothing.
  UINT64 Needed = 0;
  for (const BLOCK_ELEMENT &Element : Parsed.Elements) {
    if (Element.Offset + Element.Width > BlockSize) {
      Progress = Element.Start;
      BlockSize = Element.Offset + Element.Width;
      return EFI_BUFFER_TOO_SMALL;
    }
    // Tracks the furthest end over all elements, since they may come in any order: offset 8 width
    // 4 followed by offset 0 width 2 still gives 12.
    Needed = std::max(Needed, Element.Offset + Element.Width);
  }
  for (const BLOCK_ELEMENT &Element : Parsed.Elements) {
    // Value is already in block order, as ParseConfig reversed the digits. Where elements overlap,
    // the later one in the text wins.
    std::memcpy(Block + Element.Offset, Element.Value.data(), Element.Width);
  }
  // A response with a header and no elements writes nothing and leaves BlockSize as it was; the
  // test also keeps the subtraction from wrapping below 0. One element at offset 4 with width 2
  // gives 6, so BlockSize becomes 5.
  if (Needed > 0) {
    BlockSize = Needed - 1;  // the last byte written
  }
  Progress = Parsed.End;
  return EFI_SUCCESS;
}

void FillRouting(EFI_HII_CONFIG_ROUTING_PROTOCOL &P) {
  // Filled by position, so the order has to match the order in which the protocol structure
  // declares its members.
  P = {ExtractConfig, ExportConfig, RouteConfig, BlockToConfig, ConfigToBlock, GetAltConfig};
}

}  // namespace platform::hii
