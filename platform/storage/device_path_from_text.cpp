// Textual device paths parsed into nodes. Every rule that makes a text "not a
// device path" ends the parse with nothing, never with a partial path.
#include <cstring>
#include <functional>
#include <map>

#include "platform/device_path_text.h"
#include "platform/storage/nodes.h"

namespace platform {

namespace {

using ARGS = std::vector<std::u16string_view>;
using PATH = nodes::PATH;

// Splits at Separator outside parentheses and double quotes; nothing when they
// do not pair up.
std::optional<std::vector<std::u16string_view>> SplitTop(std::u16string_view Text,
                                                         char16_t Separator) {
  // N separators give N + 1 parts, empty ones included: "a,,b" gives three, and an empty text
  // gives one empty part. The parts are views into Text, so its characters must outlive them.
  std::vector<std::u16string_view> Parts;
  int Depth = 0;
  bool Quoted = false;
  size_t Start = 0;
  for (size_t At = 0; At < Text.size(); At++) {
    char16_t C = Text[At];
    // Quotes and parentheses stay in the parts. They only hide separators, so a "/" or "," within
    // a quoted serial number does not cut the node apart.
    if (C == u'"') {
      Quoted = !Quoted;
    } else if (!Quoted && C == u'(') {
      Depth++;
    } else if (!Quoted && C == u')') {
      // A ")" ahead of its "(" has to fail at once: ")(" would otherwise end with Depth back at 0
      // and pass the check below.
      if (--Depth < 0) {
        return std::nullopt;
      }
    } else if (!Quoted && Depth == 0 && C == Separator) {
      Parts.push_back(Text.substr(Start, At - Start));
      Start = At + 1;
    }
  }
  if (Depth != 0 || Quoted) {
    return std::nullopt;
  }
  Parts.push_back(Text.substr(Start));
  return Parts;
}

// Takes the whole text as decimal, or as hexadecimal after "0x", or gives nothing: a sign, blank
// or trailing character is refused. A value above Max is refused rather than cut, so callers can
// narrow the result to their field's width without losing bits.
std::optional<UINT64> Number(std::u16string_view Text, UINT64 Max = ~0ULL) {
  if (Text.empty()) {
    return std::nullopt;
  }
  unsigned Base = 10;
  // "0x" with no digit behind it is not taken as a prefix; it then fails at the "x", which is no
  // decimal digit.
  if (Text.size() > 2 && Text[0] == u'0' && (Text[1] == u'x' || Text[1] == u'X')) {
    Base = 16;
    Text.remove_prefix(2);
  }
  UINT64 Value = 0;
  for (char16_t C : Text) {
    unsigned Digit;
    if (C >= u'0' && C <= u'9') {
      Digit = C - u'0';
    } else if (Base == 16 && C >= u'a' && C <= u'f') {
      Digit = C - u'a' + 10;
    } else if (Base == 16 && C >= u'A' && C <= u'F') {
      Digit = C - u'A' + 10;
    } else {
      return std::nullopt;
    }
    // Tests Value * Base + Digit against Max without computing it, as the product could wrap at 64
    // bits. With Max 0xFF and "256", Value is 25 and Digit 6 at the last step: (255 - 6) / 10 is
    // 24, so it is refused. For "255" the bound is 25 and it passes. Digit > Max is tested first
    // to keep Max - Digit from wrapping.
    if (Digit > Max || Value > (Max - Digit) / Base) {
      return std::nullopt;
    }
    Value = Value * Base + Digit;
  }
  return Value;
}

// Two digits a byte, in text order and without a prefix: "0AFF" gives 0x0A, 0xFF. An empty text is
// valid and gives no bytes, which is how VenHw and Path can leave their data out; a caller that
// needs data must check for it.
std::optional<std::vector<UINT8>> HexData(std::u16string_view Text) {
  if (Text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<UINT8> Out;
  for (size_t At = 0; At < Text.size(); At += 2) {
    // The added "0x" makes Number read the pair as hexadecimal; "10" would otherwise be ten.
    std::u16string Pair = u"0x" + std::u16string(Text.substr(At, 2));
    std::optional<UINT64> Byte = Number(Pair, 0xFF);
    if (!Byte) {
      return std::nullopt;
    }
    Out.push_back(static_cast<UINT8>(*Byte));
  }
  return Out;
}

std::optional<EFI_GUID> Guid(std::u16string_view Text) {
  // 8-4-4-4-12 hexadecimal digits.
  static constexpr size_t Dashes[] = {8, 13, 18, 23};
  if (Text.size() != 36) {
    return std::nullopt;
  }
  std::u16string Digits;
  for (size_t At = 0; At < Text.size(); At++) {
    bool Dash = std::find(std::begin(Dashes), std::end(Dashes), At) != std::end(Dashes);
    // Dashes must stand at these four places and nowhere else, which leaves 32 characters for
    // HexData and so 16 bytes in B.
    if (Dash != (Text[At] == u'-')) {
      return std::nullopt;
    }
    if (!Dash) {
      Digits.push_back(Text[At]);
    }
  }
  std::optional<std::vector<UINT8>> Bytes = HexData(Digits);
  if (!Bytes) {
    return std::nullopt;
  }
  const std::vector<UINT8> &B = *Bytes;
  EFI_GUID G;
  // The first three fields are numbers written highest digit first, so they are put together by
  // value: "00112233-..." gives Data1 = 0x00112233 on any host. Data4 is a byte array and keeps
  // the order of the text.
  G.Data1 = (UINT32(B[0]) << 24) | (UINT32(B[1]) << 16) | (UINT32(B[2]) << 8) | B[3];
  G.Data2 = static_cast<UINT16>((B[4] << 8) | B[5]);
  G.Data3 = static_cast<UINT16>((B[6] << 8) | B[7]);
  std::memcpy(G.Data4, &B[8], 8);
  return G;
}

// "a.b.c.d", optionally followed by ":port" when Port is given.
bool Ipv4(std::u16string_view Text, UINT8 *Address, UINT16 *Port = nullptr) {
  // On failure Address and *Port may already be partly written, so the caller must drop them.
  // *Port is left alone when the text has no port; the caller sets its default beforehand.
  size_t Colon = Text.find(u':');
  if (Colon != std::u16string_view::npos) {
    if (Port == nullptr) {
      return false;
    }
    std::optional<UINT64> P = Number(Text.substr(Colon + 1), 0xFFFF);
    if (!P) {
      return false;
    }
    *Port = static_cast<UINT16>(*P);
    Text = Text.substr(0, Colon);
  }
  std::optional<std::vector<std::u16string_view>> Parts = SplitTop(Text, u'.');
  if (!Parts || Parts->size() != 4) {
    return false;
  }
  for (size_t Index = 0; Index < 4; Index++) {
    std::u16string_view Part = (*Parts)[Index];
    if (Part.empty() || Part.size() > 3 || Part.find(u'x') != std::u16string_view::npos) {
      return false;
    }
    std::optional<UINT64> Byte = Number(Part, 0xFF);
    if (!Byte) {
      return false;
    }
    Address[Index] = static_cast<UINT8>(*Byte);
  }
  return true;
}

// Copies bytes because the offsets written to in a node's body need not be aligned for T. The
// value goes in with the host's byte order.
template <class T>
void Store(void *At, T Value) {
  std::memcpy(At, &Value, sizeof(T));
}

// An argument that may be left out: the default then.
std::u16string_view Arg(const ARGS &Args, size_t Index) {
  return Index < Args.size() ? Args[Index] : std::u16string_view();
}

// Default stands in for an argument past the end and for an empty one between commas, as the start
// in "HD(1,MBR,0x1,,0x10)". An argument that is present but malformed still gives nothing, so
// callers can tell the two apart.
std::optional<UINT64> NumberOr(const ARGS &Args, size_t Index, UINT64 Default, UINT64 Max) {
  if (Arg(Args, Index).empty()) {
    return Default;
  }
  return Number(Args[Index], Max);
}

using NODE_PARSER = std::function<bool(const ARGS &, PATH &)>;

// UidIndex is the position of the UID and also of the last argument allowed: 0 for PciRoot and
// PcieRoot, whose Hid follows from the name, and 1 for Acpi, which has the Hid as argument 0. A
// UID left out is 0, so "PciRoot()" gives the same node as "PciRoot(0x0)".
bool AcpiNode(PATH &Out, UINT32 Hid, const ARGS &Args, size_t UidIndex) {
  std::optional<UINT64> Uid = NumberOr(Args, UidIndex, 0, 0xFFFFFFFF);
  if (!Uid || Args.size() > UidIndex + 1) {
    return false;
  }
  ACPI_HID_DEVICE_PATH Node{};
  Node.HID = Hid;
  Node.UID = static_cast<UINT32>(*Uid);
  nodes::AppendNode(Out, ACPI_DEVICE_PATH, ACPI_DP, Node);
  return true;
}

// The table is built on the first call and shared from then on; names are matched with their case.
// Each parser checks its arguments first and appends its one node last, so a false result leaves
// Out as it was. Keep that order when adding a parser.
const std::map<std::u16string, NODE_PARSER> &Parsers() {
  static const std::map<std::u16string, NODE_PARSER> Table = {
      {u"PciRoot",
       [](const ARGS &A, PATH &Out) { return AcpiNode(Out, EISA_PNP_ID(0x0A03), A, 0); }},
      {u"PcieRoot",
       [](const ARGS &A, PATH &Out) { return AcpiNode(Out, EISA_PNP_ID(0x0A08), A, 0); }},
      {u"Acpi",
       [](const ARGS &A, PATH &Out) {
         // A missing Hid arrives as an empty text, which Number refuses; unlike the UID it has no
         // default.
         std::optional<UINT64> Hid = Number(Arg(A, 0), 0xFFFFFFFF);
         return Hid && AcpiNode(Out, static_cast<UINT32>(*Hid), A, 1);
       }},
      {u"Pci",
       [](const ARGS &A, PATH &Out) {
         // PCI has 32 devices on a bus and 8 functions in a device. Arg lets both be read before
         // the count is checked: a missing one is an empty text and fails in Number.
         std::optional<UINT64> Device = Number(Arg(A, 0), 0x1F), Function = Number(Arg(A, 1), 7);
         if (A.size() != 2 || !Device || !Function) {
           return false;
         }
         PCI_DEVICE_PATH Node{};
         Node.Device = static_cast<UINT8>(*Device);
         Node.Function = static_cast<UINT8>(*Function);
         nodes::AppendNode(Out, HARDWARE_DEVICE_PATH, HW_PCI_DP, Node);
         return true;
       }},
      {u"MemoryMapped",
       [](const ARGS &A, PATH &Out) {
         // Start and End are given no Max, so they may use all 64 bits.
         std::optional<UINT64> Type = Number(Arg(A, 0), 0xFFFFFFFF), Start = Number(Arg(A, 1)),
                               End = Number(Arg(A, 2));
         if (A.size() != 3 || !Type || !Start || !End) {
           return false;
         }
         MEMMAP_DEVICE_PATH Node{};
         Node.MemoryType = static_cast<UINT32>(*Type);
         Node.StartingAddress = *Start;
         Node.EndingAddress = *End;
         nodes::AppendNode(Out, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Node);
         return true;
       }},
      {u"VenHw",
       [](const ARGS &A, PATH &Out) {
         std::optional<EFI_GUID> G = Guid(Arg(A, 0));
         std::optional<std::vector<UINT8>> Data = HexData(Arg(A, 1));
         // A node's length is a 16-bit field that also counts the 4-byte header and the 16-byte
         // GUID, hence the 20 taken off the limit for the data.
         if (!G || !Data || A.size() > 2 || Data->size() > 0xFFFF - 20) {
           return false;
         }
         std::vector<UINT8> Body(sizeof(EFI_GUID));
         std::memcpy(Body.data(), &*G, sizeof(EFI_GUID));
         Body.insert(Body.end(), Data->begin(), Data->end());
         nodes::Append(Out, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Body.data(), Body.size());
         return true;
       }},
      {u"MAC",
       [](const ARGS &A, PATH &Out) {
         std::optional<std::vector<UINT8>> Mac = HexData(Arg(A, 0));
         std::optional<UINT64> IfType = NumberOr(A, 1, 0, 0xFF);
         // HexData accepts an empty text, so an empty address has to be refused here. MacAddress
         // holds 32 bytes, which bounds the copy below; after a shorter address the rest stays
         // zero from Node{}.
         if (!Mac || Mac->empty() || Mac->size() > 32 || !IfType || A.size() > 2) {
           return false;
         }
         MAC_ADDR_DEVICE_PATH Node{};
         std::memcpy(&Node.MacAddress, Mac->data(), Mac->size());
         Node.IfType = static_cast<UINT8>(*IfType);
         nodes::AppendNode(Out, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Node);
         return true;
       }},
      {u"IPv4",
       [](const ARGS &A, PATH &Out) {
         IPv4_DEVICE_PATH Node{};
         UINT16 RemotePort = 0, LocalPort = 0;
         // Only the remote address is required. The count is tested before A[0] is used, and
         // RemotePort stays 0 when the address carries no port.
         if (A.empty() || A.size() > 6 ||
             !Ipv4(A[0], reinterpret_cast<UINT8 *>(&Node.RemoteIpAddress), &RemotePort)) {
           return false;
         }
         std::u16string_view Proto = Arg(A, 1), Kind = Arg(A, 2);
         // The two names stand for their IP protocol numbers. Another protocol is given as a
         // number up to 0xFFFF, and one left out is stored as 0.
         std::optional<UINT64> Number16 = Proto == u"TCP"   ? 6
                                          : Proto == u"UDP" ? 17
                                          : Proto.empty()   ? 0
                                                            : Number(Proto, 0xFFFF);
         if (!Number16 || (Kind != u"" && Kind != u"Static" && Kind != u"DHCP")) {
           return false;
         }
         Node.Protocol = static_cast<UINT16>(*Number16);
         // A kind left out is stored like DHCP, with the flag clear.
         Node.StaticIpAddress = Kind == u"Static";
         // The local address may carry a port. Gateway and mask are parsed without a Port pointer,
         // so a ":" in either refuses the node.
         if ((!Arg(A, 3).empty() &&
              !Ipv4(A[3], reinterpret_cast<UINT8 *>(&Node.LocalIpAddress), &LocalPort)) ||
             (!Arg(A, 4).empty() &&
              !Ipv4(A[4], reinterpret_cast<UINT8 *>(&Node.GatewayIpAddress))) ||
             (!Arg(A, 5).empty() && !Ipv4(A[5], reinterpret_cast<UINT8 *>(&Node.SubnetMask)))) {
           return false;
         }
         Node.RemotePort = RemotePort;
         Node.LocalPort = LocalPort;
         nodes::AppendNode(Out, MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Node);
         return true;
       }},
      {u"iSCSI",
       [](const ARGS &A, PATH &Out) {
         // The name runs to the end of the node; the LUN's 8 bytes are written in order.
         std::u16string_view Name = Arg(A, 0), Lun = Arg(A, 2), Auth = Arg(A, 5), Proto = Arg(A, 6);
         std::optional<UINT64> Group = NumberOr(A, 1, 0, 0xFFFF);
         // The LUN must be "0x" and 16 digits, 18 characters in all. It is kept as bytes and not
         // as a number, so "0x0001000000000000" is stored as 00 01 and six zero bytes whatever the
         // host's byte order.
         std::optional<std::vector<UINT8>> LunBytes =
             Lun.size() == 18 && Lun.substr(0, 2) == u"0x" ? HexData(Lun.substr(2)) : std::nullopt;
         // Gives Bit for CRC32C, 0 for None or an argument left out, and nothing for other text. A
         // misspelt digest thus refuses the node instead of silently turning the digest off.
         auto Digest = [&](size_t Index, UINT16 Bit) -> std::optional<UINT16> {
           std::u16string_view D = Arg(A, Index);
           return D == u"CRC32C"              ? std::optional<UINT16>(Bit)
                  : D.empty() || D == u"None" ? std::optional<UINT16>(0)
                                              : std::nullopt;
         };
         std::optional<UINT16> Header = Digest(3, 0x0002), Data = Digest(4, 0x0008);
         if (A.size() > 7 || Name.empty() || Name.size() > 223 || !Group || !LunBytes ||
             LunBytes->size() != 8 || !Header || !Data ||
             (Auth != u"" && Auth != u"None" && Auth != u"CHAP_BI" && Auth != u"CHAP_UNI") ||
             (Proto != u"" && Proto != u"TCP")) {
           return false;
         }
         // CHAP_BI and an argument left out add no authentication bit; IscsiText in
         // device_path_to_text.cpp shows a node with neither bit as CHAP_BI.
         UINT16 Options =
             *Header | *Data | (Auth == u"None" ? 0x0800 : 0) | (Auth == u"CHAP_UNI" ? 0x1000 : 0);
         // Offsets in Body are 4 less than in the node, whose header is not part of it: protocol
         // at 0, options at 2, LUN at 4, group tag at 12 and the name from 14 on, without a
         // terminator.
         std::vector<UINT8> Body(14 + Name.size());
         Store<UINT16>(&Body[0], 0);
         Store<UINT16>(&Body[2], Options);
         std::memcpy(&Body[4], LunBytes->data(), 8);
         Store<UINT16>(&Body[12], static_cast<UINT16>(*Group));
         for (size_t Index = 0; Index < Name.size(); Index++) {
           // Printable ASCII without the space; the cast below would cut a wider character down to
           // some other byte. Out is still untouched at this point, so the node can be refused
           // this late.
           if (Name[Index] < 0x21 || Name[Index] > 0x7E) {
             return false;
           }
           Body[14 + Index] = static_cast<UINT8>(Name[Index]);
         }
         nodes::Append(Out, MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, Body.data(), Body.size());
         return true;
       }},
      {u"Vlan",
       [](const ARGS &A, PATH &Out) {
         // A VLAN id has 12 bits, and 802.1Q reserves the highest value, 4095.
         std::optional<UINT64> Id = Number(Arg(A, 0), 4094);
         if (A.size() != 1 || !Id) {
           return false;
         }
         VLAN_DEVICE_PATH Node{};
         Node.VlanId = static_cast<UINT16>(*Id);
         nodes::AppendNode(Out, MESSAGING_DEVICE_PATH, MSG_VLAN_DP, Node);
         return true;
       }},
      {u"USB",
       [](const ARGS &A, PATH &Out) {
         // Both numbers are required: Number gives nothing for the empty text of a missing
         // argument, where NumberOr would fill in a default.
         std::optional<UINT64> Port = Number(Arg(A, 0), 0xFF), Interface = Number(Arg(A, 1), 0xFF);
         if (A.size() != 2 || !Port || !Interface) {
           return false;
         }
         USB_DEVICE_PATH Node{};
         Node.ParentPortNumber = static_cast<UINT8>(*Port);
         Node.InterfaceNumber = static_cast<UINT8>(*Interface);
         nodes::AppendNode(Out, MESSAGING_DEVICE_PATH, MSG_USB_DP, Node);
         return true;
       }},
      {u"UsbClass",
       [](const ARGS &A, PATH &Out) {
         // Fields left out are wildcards.
         std::optional<UINT64> Vid = NumberOr(A, 0, 0xFFFF, 0xFFFF),
                               Pid = NumberOr(A, 1, 0xFFFF, 0xFFFF),
                               Class = NumberOr(A, 2, 0xFF, 0xFF),
                               SubClass = NumberOr(A, 3, 0xFF, 0xFF),
                               Proto = NumberOr(A, 4, 0xFF, 0xFF);
         // NumberOr gives nothing only for a malformed or too large argument. "UsbClass(0x1234)"
         // is therefore valid and gets 0xFFFF as product and 0xFF in the three class fields.
         if (A.size() > 5 || !Vid || !Pid || !Class || !SubClass || !Proto) {
           return false;
         }
         USB_CLASS_DEVICE_PATH Node{};
         Node.VendorId = static_cast<UINT16>(*Vid);
         Node.ProductId = static_cast<UINT16>(*Pid);
         Node.DeviceClass = static_cast<UINT8>(*Class);
         Node.DeviceSubClass = static_cast<UINT8>(*SubClass);
         Node.DeviceProtocol = static_cast<UINT8>(*Proto);
         nodes::AppendNode(Out, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, Node);
         return true;
       }},
      {u"UsbWwid",
       [](const ARGS &A, PATH &Out) {
         std::optional<UINT64> Vid = Number(Arg(A, 0), 0xFFFF), Pid = Number(Arg(A, 1), 0xFFFF),
                               Interface = Number(Arg(A, 2), 0xFFFF);
         std::u16string_view Serial = Arg(A, 3);
         // The size is tested before front() and back(), which need a text that is not empty, and
         // the minimum of 2 keeps a lone quote from counting as both ends. The limit of 2000
         // includes the quotes.
         if (A.size() != 4 || !Vid || !Pid || !Interface || Serial.size() < 2 ||
             Serial.front() != u'"' || Serial.back() != u'"' || Serial.size() > 2000) {
           return false;
         }
         Serial = Serial.substr(1, Serial.size() - 2);
         std::vector<UINT8> Body(6 + Serial.size() * 2);
         // The body's order is not the text's: the interface, last of the three numbers in the
         // text, comes first here.
         Store<UINT16>(&Body[0], static_cast<UINT16>(*Interface));
         Store<UINT16>(&Body[2], static_cast<UINT16>(*Vid));
         Store<UINT16>(&Body[4], static_cast<UINT16>(*Pid));
         std::memcpy(&Body[6], Serial.data(), Serial.size() * 2);
         nodes::Append(Out, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, Body.data(), Body.size());
         return true;
       }},
      {u"HD",
       [](const ARGS &A, PATH &Out) {
         std::optional<UINT64> Partition = Number(Arg(A, 0), 0xFFFFFFFF),
                               Start = NumberOr(A, 3, 0, ~0ULL), Size = NumberOr(A, 4, 0, ~0ULL);
         // This count has to be checked before the branches below, which index A[1] and A[2]
         // directly. Start and size may be left out and are then 0.
         if (A.size() < 3 || A.size() > 5 || !Partition || !Start || !Size) {
           return false;
         }
         HARDDRIVE_DEVICE_PATH Node{};
         Node.PartitionNumber = static_cast<UINT32>(*Partition);
         Node.PartitionStart = *Start;
         Node.PartitionSize = *Size;
         if (A[1] == u"GPT") {
           std::optional<EFI_GUID> G = Guid(A[2]);
           if (!G) {
             return false;
           }
           std::memcpy(Node.Signature, &*G, sizeof(EFI_GUID));
           Node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
           Node.SignatureType = SIGNATURE_TYPE_GUID;
         } else if (A[1] == u"MBR") {
           std::optional<UINT64> Signature = Number(A[2], 0xFFFFFFFF);
           if (!Signature) {
             return false;
           }
           // Fills the first 4 of the 16 signature bytes; the others stay zero from Node{}.
           Store<UINT32>(Node.Signature, static_cast<UINT32>(*Signature));
           Node.MBRType = MBR_TYPE_PCAT;
           Node.SignatureType = SIGNATURE_TYPE_MBR;
         } else {
           // A partition format by number carries no signature (U-Boot writes
           // its partitions so).
           std::optional<UINT64> Format = Number(A[1], 0xFF);
           // With Max 0 the only value Number lets through is zero, so "HD(1,0x1,0)" is a
           // partition without signature and "HD(1,0x1,5)" is refused.
           if (!Format || Number(A[2], 0) != std::optional<UINT64>(0)) {
             return false;
           }
           Node.MBRType = static_cast<UINT8>(*Format);
           Node.SignatureType = NO_DISK_SIGNATURE;
         }
         nodes::AppendNode(Out, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, Node);
         return true;
       }},
      {u"Fv",
       [](const ARGS &A, PATH &Out) {
         std::optional<EFI_GUID> G = Guid(Arg(A, 0));
         if (A.size() != 1 || !G) {
           return false;
         }
         // The body is the GUID alone. FvFile below builds the same body and differs in the
         // subtype.
         nodes::Append(Out, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, &*G, sizeof(EFI_GUID));
         return true;
       }},
      {u"FvFile",
       [](const ARGS &A, PATH &Out) {
         std::optional<EFI_GUID> G = Guid(Arg(A, 0));
         if (A.size() != 1 || !G) {
           return false;
         }
         nodes::Append(Out, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, &*G, sizeof(EFI_GUID));
         return true;
       }},
      {u"Path",
       [](const ARGS &A, PATH &Out) {
         std::optional<UINT64> Type = Number(Arg(A, 0), 0xFF), SubType = Number(Arg(A, 1), 0xFF);
         std::optional<std::vector<UINT8>> Data = HexData(Arg(A, 2));
         // An end node in the middle would cut the path short for code that walks it, so that type
         // is refused. The data limit leaves room for the 4-byte header in the 16-bit length.
         if (A.size() < 2 || A.size() > 3 || !Type || !SubType || !Data ||
             Data->size() > 0xFFFF - 4 || *Type == END_DEVICE_PATH_TYPE) {
           return false;
         }
         nodes::Append(Out, static_cast<UINT8>(*Type), static_cast<UINT8>(*SubType), Data->data(),
                       Data->size());
         return true;
       }},
  };
  return Table;
}

bool IsNameCharacter(char16_t C) {
  return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z') || (C >= u'0' && C <= u'9');
}

// One node's text: Name(args) of a known name, or (when allowed) a file path.
bool ParseNode(std::u16string_view Text, bool FileAllowed, PATH &Out) {
  if (Text.empty()) {
    return false;
  }
  size_t Open = Text.find(u'(');
  // Both conditions are needed to tell a node from a file: "\boot(1)" has a backslash before the
  // "(" and "boot(1).efi" does not end in ")", so both go on to the file path case.
  if (Open != std::u16string_view::npos && Open > 0 && Text.back() == u')' &&
      std::all_of(Text.begin(), Text.begin() + Open, IsNameCharacter)) {
    auto Parser = Parsers().find(std::u16string(Text.substr(0, Open)));
    // An unknown name such as "Foo(1)" is refused even where a file path is allowed, so a mistyped
    // node does not turn into a file name.
    if (Parser == Parsers().end()) {
      return false;
    }
    // Drops the name, its "(" and the final ")". "Pci(0x1,0x0)" has 12 characters and Open is 3,
    // so 12 - 3 - 2 = 7 characters are taken from position 4: "0x1,0x0".
    std::u16string_view Inside = Text.substr(Open + 1, Text.size() - Open - 2);
    std::optional<ARGS> Args = SplitTop(Inside, u',');
    if (!Args) {
      return false;
    }
    // SplitTop gives one empty part for an empty text; clearing it makes "UsbClass()" a node with
    // no arguments.
    if (Inside.empty()) {
      Args->clear();
    }
    return Parser->second(*Args, Out);
  }
  // 0x7FF0 characters take 0xFFE0 bytes, which leaves room for the header and a terminator within
  // the 16-bit node length.
  if (!FileAllowed || Text.size() > 0x7FF0) {
    return false;
  }
  nodes::AppendFilePath(Out, Text);
  return true;
}

}  // namespace

// Cuts the text at each "/" outside parentheses and quotes, turns each part into one node and
// closes the path with an end node. ParseNode refuses an empty part, so an empty text, a doubled
// "/" and a trailing "/" all give nothing.
std::optional<std::vector<UINT8>> DevicePathFromText(std::u16string_view Text) {
  // Some firmware (U-Boot) begins its texts with a separator. A text ends at
  // its terminator: one inside is no text of a path.
  if (!Text.empty() && Text[0] == u'/') {
    Text.remove_prefix(1);
  }
  if (Text.find(u'\0') != std::u16string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::vector<std::u16string_view>> Parts = SplitTop(Text, u'/');
  if (!Parts) {
    return std::nullopt;
  }
  PATH Out;
  for (size_t Index = 0; Index < Parts->size(); Index++) {
    // The first part must be a named node; a file path is accepted only after one.
    if (!ParseNode((*Parts)[Index], Index != 0, Out)) {
      return std::nullopt;
    }
  }
  nodes::AppendEnd(Out);
  return Out;
}

// Gives a single node without an end node behind it, so the bytes are not a complete path by
// themselves. The text is not cut at "/": "a/b" becomes one file path node here, and a leading "/"
// is kept.
std::optional<std::vector<UINT8>> DeviceNodeFromText(std::u16string_view Text) {
  PATH Out;
  if (!ParseNode(Text, true, Out)) {
    return std::nullopt;
  }
  return Out;
}

}  // namespace platform
