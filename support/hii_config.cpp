// Configuration header strings, and moving a varstore block to and from the
// form browser through the configuration routing service.
#include "support/hii.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"
#include "support/print.h"

EFI_FORM_BROWSER2_PROTOCOL *gFormBrowser;

namespace {

// ---------------------------------------------------------------------------
// Headers
// ---------------------------------------------------------------------------
constexpr CHAR16 GUID_FIELD[] = u"GUID=";
constexpr CHAR16 NAME_FIELD[] = u"&NAME=";
constexpr CHAR16 PATH_FIELD[] = u"&PATH=";
constexpr UINTN FieldLength(const CHAR16 *Field) {
  UINTN Length = 0;
  while (Field[Length] != 0) {
    Length++;
  }
  return Length;
}

// Appends Count bytes as hexadecimal pairs; gives the new end.
CHAR16 *PutHexBytes(CHAR16 *At, const VOID *Bytes, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    At += Ucs2FromValue(At, PF_HEX | PF_ZERO_FILL, static_cast<const UINT8 *>(Bytes)[Index], 2);
  }
  return At;
}

CHAR16 *PutText(CHAR16 *At, const CHAR16 *Text) {
  Ucs2Copy(At, Text);
  return At + Ucs2Length(Text);
}

// Turns the digits A-F of every value (after a "=", before the next "&") into lower case.
VOID LowerValueDigits(CHAR16 *Text) {
  BOOLEAN InValue = FALSE;
  for (; *Text != 0; Text++) {
    if (*Text == u'=') {
      InValue = TRUE;
    } else if (*Text == u'&') {
      InValue = FALSE;
    } else if (InValue && *Text >= u'A' && *Text <= u'F') {
      *Text = CHAR16(*Text - u'A' + u'a');
    }
  }
}

// The part of Text from the first Start up to the End that follows it; FALSE
// when either is missing.
BOOLEAN FindSegment(const CHAR16 *Text, const CHAR16 *Start, const CHAR16 *End,
                    const CHAR16 **Segment, UINTN *Length) {
  const CHAR16 *From = Ucs2Find(Text, Start);
  if (From == nullptr) {
    return FALSE;
  }
  const CHAR16 *To = Ucs2Find(From, End);
  if (To == nullptr) {
    return FALSE;
  }
  *Segment = From;
  *Length = UINTN(To - From);
  return TRUE;
}

BOOLEAN SegmentsEqual(const CHAR16 *A, const CHAR16 *B, const CHAR16 *Start, const CHAR16 *End) {
  const CHAR16 *SegmentA;
  const CHAR16 *SegmentB;
  UINTN LengthA;
  UINTN LengthB;
  return FindSegment(A, Start, End, &SegmentA, &LengthA) &&
         FindSegment(B, Start, End, &SegmentB, &LengthB) && LengthA == LengthB &&
         Ucs2CompareN(SegmentA, SegmentB, LengthA) == 0;
}

// ---------------------------------------------------------------------------
// Form browser
// ---------------------------------------------------------------------------
EFI_FORM_BROWSER2_PROTOCOL *FormBrowser() {
  if (gFormBrowser == nullptr) {
    (VOID) gBS->LocateProtocol(&EFI_FORM_BROWSER2_PROTOCOL_GUID, nullptr,
                               reinterpret_cast<VOID **>(&gFormBrowser));
  }
  return gFormBrowser;
}

// The browser's current values of the varstore as a new configuration string
// without header (empty when it has none), or null.
CHAR16 *BrowserResultsGet(const EFI_GUID *Guid, const CHAR16 *Name) {
  EFI_FORM_BROWSER2_PROTOCOL *Browser = FormBrowser();
  if (Browser == nullptr) {
    return nullptr;
  }
  CHAR16 Probe[1] = {0};
  UINTN Size = 0;
  EFI_STATUS Status = Browser->BrowserCallback(Browser, &Size, Probe, TRUE, Guid, Name);
  if (Status == EFI_SUCCESS) {
    return static_cast<CHAR16 *>(PoolAllocateZero(sizeof(CHAR16)));
  }
  if (Status != EFI_BUFFER_TOO_SMALL || Size > ~UINTN(0) - 2 * sizeof(CHAR16)) {
    return nullptr;
  }
  // One unit more than asked for, left zero: what the browser wrote stays terminated.
  UINTN Units = (Size + sizeof(CHAR16) - 1) / sizeof(CHAR16) + 1;
  auto *Results = static_cast<CHAR16 *>(PoolAllocateZero(Units * sizeof(CHAR16)));
  if (Results == nullptr) {
    return nullptr;
  }
  if (Browser->BrowserCallback(Browser, &Size, Results, TRUE, Guid, Name) != EFI_SUCCESS) {
    PoolFree(Results);
    return nullptr;
  }
  return Results;
}

// A new string of the three texts one after the other, or null.
CHAR16 *Concatenate(const CHAR16 *First, const CHAR16 *Second, const CHAR16 *Third) {
  UINTN Size = Ucs2Size(First) + (Ucs2Length(Second) + Ucs2Length(Third)) * sizeof(CHAR16);
  auto *Text = static_cast<CHAR16 *>(PoolAllocate(Size));
  if (Text != nullptr) {
    Ucs2Append(Ucs2Append(Ucs2Copy(Text, First), Second), Third);
  }
  return Text;
}

}  // namespace

CHAR16 *ConfigHeaderBuild(const EFI_GUID *Guid, const CHAR16 *Name, EFI_HANDLE DriverHandle) {
  const EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  UINTN PathSize = 0;
  if (DriverHandle != nullptr) {
    Path = DevicePathOfHandle(DriverHandle);
    PathSize = DevicePathSize(Path);
    if (PathSize == 0) {
      return nullptr;
    }
  }
  UINTN NameLength = Name != nullptr ? Ucs2Length(Name) : 0;
  // Each field name, 2 digits per GUID and path byte, 4 per name character, the terminator.
  UINTN Units = FieldLength(GUID_FIELD) + 2 * sizeof(EFI_GUID) + FieldLength(NAME_FIELD) +
                4 * NameLength + FieldLength(PATH_FIELD) + 2 * PathSize + 1;
  auto *Header = static_cast<CHAR16 *>(PoolAllocateZero(Units * sizeof(CHAR16)));
  if (Header == nullptr) {
    return nullptr;
  }
  CHAR16 *At = PutText(Header, GUID_FIELD);
  if (Guid != nullptr) {
    At = PutHexBytes(At, Guid, sizeof(EFI_GUID));
  }
  At = PutText(At, NAME_FIELD);
  for (UINTN Index = 0; Index < NameLength; Index++) {
    At += Ucs2FromValue(At, PF_HEX | PF_ZERO_FILL, Name[Index], 4);
  }
  At = PutText(At, PATH_FIELD);
  PutHexBytes(At, Path, PathSize);
  LowerValueDigits(Header);
  return Header;
}

CHAR16 *ConfigRequestForBlock(const EFI_GUID *Guid, const CHAR16 *Name, EFI_HANDLE DriverHandle,
                              UINTN BlockSize) {
  CHAR16 *Header = ConfigHeaderBuild(Guid, Name, DriverHandle);
  if (Header == nullptr) {
    return nullptr;
  }
  // The header, the fields, 16 digits and the terminator.
  UINTN Size = (Ucs2Length(Header) + FieldLength(u"&OFFSET=0&WIDTH=") + 16 + 1) * sizeof(CHAR16);
  auto *Request = static_cast<CHAR16 *>(PoolAllocate(Size));
  if (Request != nullptr) {
    Ucs2Format(Request, Size, u"%s&OFFSET=0&WIDTH=%016LX", Header, (UINT64)BlockSize);
  }
  PoolFree(Header);
  return Request;
}

BOOLEAN ConfigHeaderMatch(const CHAR16 *ConfigString, const EFI_GUID *Guid, const CHAR16 *Name) {
  if (ConfigString == nullptr) {
    return FALSE;
  }
  CHAR16 *Header = ConfigHeaderBuild(Guid, Name, nullptr);
  if (Header == nullptr) {
    return FALSE;
  }
  BOOLEAN Match = SegmentsEqual(ConfigString, Header, GUID_FIELD, NAME_FIELD) &&
                  (Name == nullptr || SegmentsEqual(ConfigString, Header, NAME_FIELD, PATH_FIELD));
  PoolFree(Header);
  return Match;
}

CHAR16 *BlockToConfigResponse(const CHAR16 *Request, const UINT8 *Block, UINTN BlockSize) {
  if (gHiiConfigRouting == nullptr) {
    return nullptr;
  }
  CHAR16 *Response = nullptr;
  const CHAR16 *Progress = nullptr;
  if (EFI_ERROR(gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, Request, Block, BlockSize,
                                                 &Response, &Progress))) {
    return nullptr;
  }
  return Response;
}

BOOLEAN BrowserDataGet(const EFI_GUID *VarStoreGuid, const CHAR16 *VarStoreName, UINTN BlockSize,
                       UINT8 *Block) {
  if (gHiiConfigRouting == nullptr || Block == nullptr || BlockSize == 0) {
    return FALSE;
  }
  CHAR16 *Results = BrowserResultsGet(VarStoreGuid, VarStoreName);
  if (Results == nullptr) {
    return FALSE;
  }
  CHAR16 *Config = Concatenate(CONFIG_PLACEHOLDER_HEADER, u"&", Results);
  PoolFree(Results);
  if (Config == nullptr) {
    return FALSE;
  }
  // The values are converted into a copy: a configuration that names bytes
  // past the block, or breaks off half-way, leaves the caller's block as it was.
  auto *Copy = static_cast<UINT8 *>(PoolAllocateCopy(BlockSize, Block));
  BOOLEAN Done = FALSE;
  if (Copy != nullptr) {
    UINTN Filled = BlockSize;
    const CHAR16 *Progress = nullptr;
    Done = !EFI_ERROR(gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Config, Copy, &Filled,
                                                       &Progress)) &&
           Filled <= BlockSize;
    if (Done) {
      MemMove(Block, Copy, BlockSize);
    }
    PoolFree(Copy);
  }
  PoolFree(Config);
  return Done;
}

BOOLEAN BrowserDataSet(const EFI_GUID *VarStoreGuid, const CHAR16 *VarStoreName, UINTN BlockSize,
                       const UINT8 *Block, const CHAR16 *RequestElement) {
  CHAR16 *Request;
  if (RequestElement == nullptr) {
    constexpr UINTN WIDTH_UNITS = sizeof(u"&OFFSET=0&WIDTH=0000000000000000") / sizeof(CHAR16);
    UINTN Size = sizeof(CONFIG_PLACEHOLDER_HEADER) + WIDTH_UNITS * sizeof(CHAR16);
    Request = static_cast<CHAR16 *>(PoolAllocate(Size));
    if (Request != nullptr) {
      Ucs2Format(Request, Size, u"%s&OFFSET=0&WIDTH=%016LX", CONFIG_PLACEHOLDER_HEADER,
                 UINT64(BlockSize));
    }
  } else {
    Request = Concatenate(CONFIG_PLACEHOLDER_HEADER, RequestElement, u"");
  }
  if (Request == nullptr) {
    return FALSE;
  }
  CHAR16 *Response = BlockToConfigResponse(Request, Block, BlockSize);
  PoolFree(Request);
  if (Response == nullptr) {
    return FALSE;
  }
  // What goes to the browser is the response after its header and "&"; a
  // response that does not start with the header it was asked for is refused.
  constexpr UINTN HEADER_UNITS = sizeof(CONFIG_PLACEHOLDER_HEADER) / sizeof(CHAR16) - 1;
  BOOLEAN Sent = FALSE;
  EFI_FORM_BROWSER2_PROTOCOL *Browser = FormBrowser();
  if (Browser != nullptr && Ucs2CompareN(Response, CONFIG_PLACEHOLDER_HEADER, HEADER_UNITS) == 0 &&
      Response[HEADER_UNITS] == u'&') {
    CHAR16 *Values = Response + HEADER_UNITS + 1;
    UINTN Size = Ucs2Size(Values);
    Sent = Browser->BrowserCallback(Browser, &Size, Values, FALSE, VarStoreGuid, VarStoreName) ==
           EFI_SUCCESS;
  }
  PoolFree(Response);
  return Sent;
}
