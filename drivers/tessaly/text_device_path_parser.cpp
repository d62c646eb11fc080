// Textual device paths into nodes, for the forms the loaders read.
#include "drivers/tessaly/text_device_path_parser.h"

#include "support/pool_device_path.h"
#include "support/primitives.h"

namespace {

// A piece of the text: Length characters from Start.
struct TEXT_SPAN {
  const CHAR16 *Start;
  UINTN Length;
};

// The longest file name a file-path node takes.
constexpr UINTN MaxFileNameLength = 0x7FF0;
// Arguments of one node.
constexpr UINTN MaxArguments = 8;

// The lengths are compared first, so "Pci" does not match "PciRoot", and an empty span, whose
// Start may be null, is turned away before its characters are read.
BOOLEAN SpanIs(TEXT_SPAN Span, const CHAR16 *Word) {
  UINTN Length = Ucs2Length(Word);
  return Span.Length == Length && Ucs2CompareN(Span.Start, Word, Length) == 0;
}

// ---------------------------------------------------------------------------
// The path being built
// ---------------------------------------------------------------------------

struct PATH_BUILDER {
  // Pool memory owned by the builder, null until the first node is appended; ParseTextDevicePath
  // frees it on failure or hands it to its caller.
  UINT8 *Bytes;
  UINTN Size;
  UINTN Capacity;
  // Once set it stays set, and later appends do nothing, so a path with a node missing cannot pass
  // for a whole one.
  BOOLEAN Failed;
};

// Failure is recorded in Path->Failed and not returned, so a node function may return TRUE
// although its node was not stored. ParseTextDevicePath looks at the flag at the end.
VOID Append(PATH_BUILDER *Path, UINT8 Type, UINT8 SubType, const VOID *Body, UINTN BodySize) {
  UINTN Length = sizeof(EFI_DEVICE_PATH_PROTOCOL) + BodySize;
  // The length field of a node has 16 bits and counts the four header bytes as well as the body.
  if (Path->Failed || Length > 0xFFFF) {
    Path->Failed = TRUE;
    return;
  }
  if (Path->Size + Length > Path->Capacity) {
    // Twice what is needed now leaves room for later nodes: a first PciRoot node of 12 bytes gives
    // a capacity of 24, and the 6 bytes of a Pci node then fit without another allocation.
    UINTN Capacity = (Path->Size + Length) * 2;
    // The result goes through Bigger so that on failure Path->Bytes still holds the pointer that
    // ParseTextDevicePath frees.
    UINT8 *Bigger = static_cast<UINT8 *>(PoolReallocate(Path->Size, Capacity, Path->Bytes));
    if (Bigger == nullptr) {
      Path->Failed = TRUE;
      return;
    }
    Path->Bytes = Bigger;
    Path->Capacity = Capacity;
  }
  UINT8 *Node = Path->Bytes + Path->Size;
  Node[0] = Type;
  Node[1] = SubType;
  StoreLe16(Node + 2, static_cast<UINT16>(Length));
  MemMove(Node + 4, Body, BodySize);
  Path->Size += Length;
}

// ---------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------

// A decimal number, or hexadecimal after "0x"; FALSE past Max or for any other
// character.
BOOLEAN Number(TEXT_SPAN Text, UINT64 Max, UINT64 *Value) {
  if (Text.Length == 0) {
    return FALSE;
  }
  UINT64 Base = 10;
  // A bare "0x" is too short for the prefix; it is read as decimal and fails at the "x".
  if (Text.Length > 2 && Text.Start[0] == u'0' &&
      (Text.Start[1] == u'x' || Text.Start[1] == u'X')) {
    Base = 16;
    Text.Start += 2;
    Text.Length -= 2;
  }
  UINT64 Result = 0;
  for (UINTN Index = 0; Index < Text.Length; Index++) {
    CHAR16 C = Text.Start[Index];
    UINT64 Digit;
    if (C >= u'0' && C <= u'9') {
      Digit = C - u'0';
    } else if (Base == 16 && Ucs2IsHexDigit(C)) {
      Digit = Ucs2HexDigitValue(C);
    } else {
      return FALSE;
    }
    // The limit is tested before multiplying, so Result cannot wrap even when Max is the largest
    // UINT64. With Max 0xFF and Result 25, a digit 5 passes, as (255 - 5) / 10 is 25, but a 6
    // fails, as 249 / 10 is 24. The first test keeps Max - Digit from going below zero.
    if (Digit > Max || Result > (Max - Digit) / Base) {
      return FALSE;
    }
    Result = Result * Base + Digit;
  }
  *Value = Result;
  return TRUE;
}

// An argument left out takes the default.
BOOLEAN NumberOr(TEXT_SPAN Text, UINT64 Default, UINT64 Max, UINT64 *Value) {
  if (Text.Length == 0) {
    *Value = Default;
    return TRUE;
  }
  return Number(Text, Max, Value);
}

// Pairs of hexadecimal digits into at most Capacity bytes.
BOOLEAN HexBytes(TEXT_SPAN Text, UINT8 *Bytes, UINTN Capacity, UINTN *Count) {
  // Empty text passes with a count of 0: VendorNode accepts that as no data, while MacNode refuses
  // it.
  if (Text.Length % 2 != 0 || Text.Length / 2 > Capacity) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < Text.Length; Index += 2) {
    if (!Ucs2IsHexDigit(Text.Start[Index]) || !Ucs2IsHexDigit(Text.Start[Index + 1])) {
      return FALSE;
    }
    Bytes[Index / 2] = static_cast<UINT8>((Ucs2HexDigitValue(Text.Start[Index]) << 4) |
                                          Ucs2HexDigitValue(Text.Start[Index + 1]));
  }
  *Count = Text.Length / 2;
  return TRUE;
}

// 8-4-4-4-12 hexadecimal digits, in the GUID's own byte order.
BOOLEAN Guid(TEXT_SPAN Text, EFI_GUID *Out) {
  if (Text.Length != 36) {
    return FALSE;
  }
  CHAR16 Digits[32];
  UINTN Count = 0;
  for (UINTN Index = 0; Index < 36; Index++) {
    BOOLEAN Dash = Index == 8 || Index == 13 || Index == 18 || Index == 23;
    // Dashes must stand at these four places and nowhere else, which leaves exactly 32 characters
    // for Digits.
    if (Dash != (Text.Start[Index] == u'-')) {
      return FALSE;
    }
    if (!Dash) {
      Digits[Count++] = Text.Start[Index];
    }
  }
  UINT8 B[16];
  UINTN Bytes = 0;
  if (!HexBytes({Digits, 32}, B, sizeof(B), &Bytes)) {
    return FALSE;
  }
  // The text has the most significant digits first, so the first three fields are assembled as
  // integers and the last eight bytes are copied as they stand. "12345678" gives Data1 0x12345678,
  // which lies in little-endian memory as 78 56 34 12.
  Out->Data1 = (static_cast<UINT32>(B[0]) << 24) | (static_cast<UINT32>(B[1]) << 16) |
               (static_cast<UINT32>(B[2]) << 8) | B[3];
  Out->Data2 = static_cast<UINT16>((B[4] << 8) | B[5]);
  Out->Data3 = static_cast<UINT16>((B[6] << 8) | B[7]);
  MemMove(Out->Data4, B + 8, 8);
  return TRUE;
}

// "a.b.c.d", and ":port" after it where Port is given.
BOOLEAN Ipv4(TEXT_SPAN Text, UINT8 *Address, UINT16 *Port) {
  // The port is taken off first and Text cut at the colon, so the loop below sees just the dotted
  // part. *Port keeps the caller's value when there is no colon.
  for (UINTN Index = 0; Index < Text.Length; Index++) {
    if (Text.Start[Index] == u':') {
      UINT64 Value = 0;
      if (Port == nullptr ||
          !Number({Text.Start + Index + 1, Text.Length - Index - 1}, 0xFFFF, &Value)) {
        return FALSE;
      }
      *Port = static_cast<UINT16>(Value);
      Text.Length = Index;
      break;
    }
  }
  UINTN Part = 0;
  UINTN From = 0;
  for (UINTN Index = 0; Index <= Text.Length; Index++) {
    if (Index < Text.Length && Text.Start[Index] != u'.') {
      continue;
    }
    TEXT_SPAN Piece = {Text.Start + From, Index - From};
    UINT64 Value = 0;
    // Testing Part before the store keeps a fifth part from being written past the four bytes of
    // Address.
    if (Part == 4 || Piece.Length == 0 || Piece.Length > 3 || !Number(Piece, 0xFF, &Value)) {
      return FALSE;
    }
    for (UINTN At = 0; At < Piece.Length; At++) {
      if (Piece.Start[At] == u'x') {
        return FALSE;
      }
    }
    Address[Part++] = static_cast<UINT8>(Value);
    From = Index + 1;
  }
  return Part == 4;
}

// ---------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------

struct NODE_ARGUMENTS {
  TEXT_SPAN Items[MaxArguments];
  UINTN Count;
};

// An argument past the end of the list reads as an empty span, the same as one left empty between
// commas, so callers treat both as left out.
TEXT_SPAN Arg(const NODE_ARGUMENTS &Args, UINTN Index) {
  return Index < Args.Count ? Args.Items[Index] : TEXT_SPAN{nullptr, 0};
}

BOOLEAN AcpiNode(PATH_BUILDER *Path, UINT32 Hid, const NODE_ARGUMENTS &Args) {
  UINT64 Uid = 0;
  if (Args.Count > 1 || !NumberOr(Arg(Args, 0), 0, 0xFFFFFFFF, &Uid)) {
    return FALSE;
  }
  ACPI_HID_DEVICE_PATH Node;
  StoreLe32(&Node.HID, Hid);
  StoreLe32(&Node.UID, static_cast<UINT32>(Uid));
  // The body starts at the first field after the header. Append writes the four header bytes
  // itself, which is why Node's own header is left unset here and in the other node functions.
  Append(Path, ACPI_DEVICE_PATH, ACPI_DP, &Node.HID, sizeof(Node) - 4);
  return TRUE;
}

BOOLEAN PciNode(PATH_BUILDER *Path, const NODE_ARGUMENTS &Args) {
  UINT64 Device = 0, Function = 0;
  if (Args.Count != 2 || !Number(Args.Items[0], 0x1F, &Device) ||
      !Number(Args.Items[1], 7, &Function)) {
    return FALSE;
  }
  // The text names the device first but the node stores the function first: Pci(0x1F,2) becomes
  // the bytes 02 1F.
  UINT8 Body[2] = {static_cast<UINT8>(Function), static_cast<UINT8>(Device)};
  Append(Path, HARDWARE_DEVICE_PATH, HW_PCI_DP, Body, sizeof(Body));
  return TRUE;
}

BOOLEAN MemoryMappedNode(PATH_BUILDER *Path, const NODE_ARGUMENTS &Args) {
  UINT64 Type = 0, Start = 0, End = 0;
  if (Args.Count != 3 || !Number(Args.Items[0], 0xFFFFFFFF, &Type) ||
      !Number(Args.Items[1], ~0ULL, &Start) || !Number(Args.Items[2], ~0ULL, &End)) {
    return FALSE;
  }
  UINT8 Body[20];
  StoreLe32(Body, static_cast<UINT32>(Type));
  StoreLe64(Body + 4, Start);
  StoreLe64(Body + 12, End);
  Append(Path, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Body, sizeof(Body));
  return TRUE;
}

BOOLEAN VendorNode(PATH_BUILDER *Path, const NODE_ARGUMENTS &Args) {
  if (Args.Count < 1 || Args.Count > 2) {
    return FALSE;
  }
  TEXT_SPAN Data = Arg(Args, 1);
  // Data.Length / 2 is the number of bytes the digits make; HexBytes refuses an odd number of
  // digits before writing. Without a second argument the node holds the GUID alone.
  UINT8 *Body = static_cast<UINT8 *>(PoolAllocate(sizeof(EFI_GUID) + Data.Length / 2 + 1));
  if (Body == nullptr) {
    Path->Failed = TRUE;
    return FALSE;
  }
  EFI_GUID Id;
  UINTN Count = 0;
  BOOLEAN Good = Guid(Args.Items[0], &Id) &&
                 HexBytes(Data, Body + sizeof(EFI_GUID), Data.Length / 2, &Count) &&
                 Count <= 0xFFFF - 20;
  if (Good) {
    GuidCopy(Body, &Id);
    Append(Path, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Body, sizeof(EFI_GUID) + Count);
  }
  // Append has copied the body, so it is freed on success and failure alike.
  PoolFree(Body);
  return Good;
}

BOOLEAN MacNode(PATH_BUILDER *Path, const NODE_ARGUMENTS &Args) {
  MAC_ADDR_DEVICE_PATH Node;
  // The whole address field goes into the node, so the bytes after a shorter address, such as one
  // of six bytes, must be zero.
  MemZero(&Node, sizeof(Node));
  UINTN Count = 0;
  UINT64 IfType = 0;
  if (Args.Count < 1 || Args.Count > 2 ||
      !HexBytes(Args.Items[0], Node.MacAddress.Addr, sizeof(Node.MacAddress), &Count) ||
      Count == 0 || !NumberOr(Arg(Args, 1), 0, 0xFF, &IfType)) {
    return FALSE;
  }
  Node.IfType = static_cast<UINT8>(IfType);
  Append(Path, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, &Node.MacAddress, sizeof(Node) - 4);
  return TRUE;
}

BOOLEAN Ipv4Node(PATH_BUILDER *Path, const NODE_ARGUMENTS &Args) {
  IPv4_DEVICE_PATH Node;
  MemZero(&Node, sizeof(Node));
  UINT16 RemotePort = 0, LocalPort = 0;
  if (Args.Count < 1 || Args.Count > 6 ||
      !Ipv4(Args.Items[0], Node.RemoteIpAddress.Addr, &RemotePort)) {
    return FALSE;
  }
  TEXT_SPAN Protocol = Arg(Args, 1), Kind = Arg(Args, 2);
  UINT64 ProtocolNumber = 0;
  if (SpanIs(Protocol, u"TCP")) {
    // The IP protocol numbers of TCP and UDP; an empty protocol stays 0.
    ProtocolNumber = 6;
  } else if (SpanIs(Protocol, u"UDP")) {
    ProtocolNumber = 17;
  } else if (Protocol.Length != 0 && !Number(Protocol, 0xFFFF, &ProtocolNumber)) {
    return FALSE;
  }
  if (Kind.Length != 0 && !SpanIs(Kind, u"Static") && !SpanIs(Kind, u"DHCP")) {
    return FALSE;
  }
  // The local address may carry a port. Gateway and mask pass a null Port, which makes Ipv4 refuse
  // a colon. Those left out stay zero from MemZero.
  if ((Arg(Args, 3).Length != 0 && !Ipv4(Args.Items[3], Node.LocalIpAddress.Addr, &LocalPort)) ||
      (Arg(Args, 4).Length != 0 && !Ipv4(Args.Items[4], Node.GatewayIpAddress.Addr, nullptr)) ||
      (Arg(Args, 5).Length != 0 && !Ipv4(Args.Items[5], Node.SubnetMask.Addr, nullptr))) {
    return FALSE;
  }
  StoreLe16(&Node.Protocol, static_cast<UINT16>(ProtocolNumber));
  StoreLe16(&Node.RemotePort, RemotePort);
  StoreLe16(&Node.LocalPort, LocalPort);
  // An empty kind is stored as 0 just like "DHCP", and TftpLoaderLoad then asks DHCP for the
  // addresses.
  Node.StaticIpAddress = SpanIs(Kind, u"Static") ? 1 : 0;
  Append(Path, MESSAGING_DEVICE_PATH, MSG_IPv4_DP, &Node.LocalIpAddress, sizeof(Node) - 4);
  return TRUE;
}

BOOLEAN HardDriveNode(PATH_BUILDER *Path, const NODE_ARGUMENTS &Args) {
  HARDDRIVE_DEVICE_PATH Node;
  MemZero(&Node, sizeof(Node));
  UINT64 Number32 = 0, Start = 0, Size = 0;
  // The arguments are partition number, format, signature, start and size; the last two may be
  // left out and become 0.
  if (Args.Count < 3 || Args.Count > 5 || !Number(Args.Items[0], 0xFFFFFFFF, &Number32) ||
      !NumberOr(Arg(Args, 3), 0, ~0ULL, &Start) || !NumberOr(Arg(Args, 4), 0, ~0ULL, &Size)) {
    return FALSE;
  }
  if (SpanIs(Args.Items[1], u"GPT")) {
    EFI_GUID Id;
    if (!Guid(Args.Items[2], &Id)) {
      return FALSE;
    }
    GuidCopy(Node.Signature, &Id);
    Node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    Node.SignatureType = SIGNATURE_TYPE_GUID;
  } else if (SpanIs(Args.Items[1], u"MBR")) {
    UINT64 Signature = 0;
    if (!Number(Args.Items[2], 0xFFFFFFFF, &Signature)) {
      return FALSE;
    }
    // An MBR signature takes the first four bytes of the field; the others stay zero.
    StoreLe32(Node.Signature, static_cast<UINT32>(Signature));
    Node.MBRType = MBR_TYPE_PCAT;
    Node.SignatureType = SIGNATURE_TYPE_MBR;
  } else {
    // A partition format by number carries no signature (U-Boot writes its
    // partitions so).
    UINT64 Format = 0, Signature = 0;
    // A Max of 0 lets through zero alone, so HD(1,0x01,0,0x800,0x1000) is read, while a nonzero or
    // empty signature is refused.
    if (!Number(Args.Items[1], 0xFF, &Format) || !Number(Args.Items[2], 0, &Signature)) {
      return FALSE;
    }
    Node.MBRType = static_cast<UINT8>(Format);
    Node.SignatureType = NO_DISK_SIGNATURE;
  }
  StoreLe32(&Node.PartitionNumber, static_cast<UINT32>(Number32));
  StoreLe64(&Node.PartitionStart, Start);
  StoreLe64(&Node.PartitionSize, Size);
  Append(Path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, &Node.PartitionNumber, sizeof(Node) - 4);
  return TRUE;
}

BOOLEAN GuidNode(PATH_BUILDER *Path, UINT8 SubType, const NODE_ARGUMENTS &Args) {
  EFI_GUID Id;
  if (Args.Count != 1 || !Guid(Args.Items[0], &Id)) {
    return FALSE;
  }
  // Volume and file nodes share this layout, a bare GUID, and differ in SubType.
  Append(Path, MEDIA_DEVICE_PATH, SubType, &Id, sizeof(Id));
  return TRUE;
}

BOOLEAN NamedNode(PATH_BUILDER *Path, TEXT_SPAN Name, const NODE_ARGUMENTS &Args) {
  if (SpanIs(Name, u"PciRoot")) {
    // PNP0A03 is the ACPI identifier of a PCI host bridge, and the argument becomes its UID.
    return AcpiNode(Path, EISA_PNP_ID(0x0A03), Args);
  }
  if (SpanIs(Name, u"Pci")) {
    return PciNode(Path, Args);
  }
  if (SpanIs(Name, u"MemoryMapped")) {
    return MemoryMappedNode(Path, Args);
  }
  if (SpanIs(Name, u"VenHw")) {
    return VendorNode(Path, Args);
  }
  if (SpanIs(Name, u"MAC")) {
    return MacNode(Path, Args);
  }
  if (SpanIs(Name, u"IPv4")) {
    return Ipv4Node(Path, Args);
  }
  if (SpanIs(Name, u"HD")) {
    return HardDriveNode(Path, Args);
  }
  if (SpanIs(Name, u"Fv")) {
    return GuidNode(Path, MEDIA_PIWG_FW_VOL_DP, Args);
  }
  if (SpanIs(Name, u"FvFile")) {
    return GuidNode(Path, MEDIA_PIWG_FW_FILE_DP, Args);
  }
  // ParseNode returns this as its own answer, so an unknown name with arguments is not tried again
  // as a file name.
  return FALSE;
}

BOOLEAN IsNameCharacter(CHAR16 C) {
  return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z') || (C >= u'0' && C <= u'9');
}

// One node's text: Name(arguments), or a file path where one may stand.
BOOLEAN ParseNode(PATH_BUILDER *Path, TEXT_SPAN Text, BOOLEAN FileAllowed) {
  // Empty text comes from an empty path, a doubled separator or one at the end, and each makes the
  // whole path fail.
  if (Text.Length == 0) {
    return FALSE;
  }
  UINTN Open = 0;
  while (Open < Text.Length && Text.Start[Open] != u'(') {
    Open++;
  }
  BOOLEAN Named = Open > 0 && Open < Text.Length && Text.Start[Text.Length - 1] == u')';
  // A character outside ASCII letters and digits before the parenthesis makes the text a file
  // name: "my-file(1)" is one, while "file(1)" is taken as a node and refused as unknown.
  for (UINTN Index = 0; Named && Index < Open; Index++) {
    Named = IsNameCharacter(Text.Start[Index]);
  }
  if (Named) {
    NODE_ARGUMENTS Args;
    Args.Count = 0;
    // The opening and closing parentheses are two separate characters here, so the length cannot
    // go below zero.
    TEXT_SPAN Inside = {Text.Start + Open + 1, Text.Length - Open - 2};
    UINTN From = 0;
    // Nothing between the parentheses means no arguments, so PciRoot() has a count of 0 and not
    // one empty argument. Otherwise the pass at Index == Inside.Length closes the last argument.
    for (UINTN Index = 0; Index <= Inside.Length && Inside.Length != 0; Index++) {
      if (Index < Inside.Length && Inside.Start[Index] != u',') {
        // No form read here has parentheses inside its arguments.
        if (Inside.Start[Index] == u'(' || Inside.Start[Index] == u')') {
          return FALSE;
        }
        continue;
      }
      // Checked before the store, so a ninth argument cannot be written past Items.
      if (Args.Count == MaxArguments) {
        return FALSE;
      }
      Args.Items[Args.Count++] = {Inside.Start + From, Index - From};
      From = Index + 1;
    }
    return NamedNode(Path, {Text.Start, Open}, Args);
  }
  // The longest name with its terminator takes 0x7FF1 * 2 = 0xFFE2 bytes, and 0xFFE6 with the
  // header, which still fits the 16-bit node length.
  if (!FileAllowed || Text.Length > MaxFileNameLength) {
    return FALSE;
  }
  CHAR16 *Name = static_cast<CHAR16 *>(PoolAllocate((Text.Length + 1) * sizeof(CHAR16)));
  if (Name == nullptr) {
    Path->Failed = TRUE;
    return FALSE;
  }
  MemMove(Name, Text.Start, Text.Length * sizeof(CHAR16));
  // The span ends at a separator or the end of the text, so the terminator is added here. It is
  // part of the node, and TftpPathNodesOf refuses a name without one.
  Name[Text.Length] = 0;
  Append(Path, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Name, (Text.Length + 1) * sizeof(CHAR16));
  PoolFree(Name);
  return TRUE;
}

}  // namespace

// Works in two passes: the first measures the text and checks its parentheses, the second cuts it
// at separators and has ParseNode append each piece to Path. A piece that fails ends the loop and
// the whole path is given up.
EFI_DEVICE_PATH_PROTOCOL *ParseTextDevicePath(const CHAR16 *Text) {
  if (Text == nullptr) {
    return nullptr;
  }
  // U-Boot begins its texts with a separator.
  if (*Text == u'/') {
    Text++;
  }
  // Parentheses pair up; quotes belong to no form read here.
  INTN Depth = 0;
  UINTN Length = 0;
  for (; Text[Length] != 0; Length++) {
    CHAR16 C = Text[Length];
    Depth += C == u'(' ? 1 : C == u')' ? -1 : 0;
    // Testing inside the loop catches a closing parenthesis that comes too early, as in ")(",
    // whose final depth would be 0.
    if (Depth < 0 || C == u'"') {
      return nullptr;
    }
  }
  if (Depth != 0) {
    return nullptr;
  }
  PATH_BUILDER Path = {nullptr, 0, 0, FALSE};
  BOOLEAN Good = TRUE;
  UINTN From = 0;
  BOOLEAN First = TRUE;
  Depth = 0;
  for (UINTN Index = 0; Index <= Length && Good; Index++) {
    CHAR16 C = Index < Length ? Text[Index] : 0;
    Depth += C == u'(' ? 1 : C == u')' ? -1 : 0;
    // A separator inside parentheses belongs to an argument and does not cut. The zero at Index ==
    // Length closes the last node, so "PciRoot(0)/Pci(1,0)" is cut at 10 and at its end.
    if (C != 0 && (C != u'/' || Depth != 0)) {
      continue;
    }
    // The first piece may not be a file name, so plain text such as "kernel.efi" gives null.
    Good = ParseNode(&Path, {Text + From, Index - From}, !First);
    First = FALSE;
    From = Index + 1;
  }
  if (Good) {
    Append(&Path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0);
  }
  // Failed is read after the end node is appended, because that append can run out of memory too.
  if (!Good || Path.Failed) {
    if (Path.Bytes != nullptr) {
      PoolFree(Path.Bytes);
    }
    return nullptr;
  }
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.Bytes);
}
