// Device path nodes as text.
#include <cstdio>
#include <cstring>

#include "platform/device_path_text.h"
#include "platform/names.h"
#include "platform/storage/nodes.h"

namespace platform {

namespace {

// Upper-case digits without padding: 0 gives "0x0". The longest result, 18 characters and the
// terminator, fits the buffer.
std::string Hex(UINT64 Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

std::string Decimal(UINT64 Value) {
  return std::to_string(Value);
}

std::string HexBytes(const UINT8 *Bytes, size_t Size, bool Lower = false) {
  std::string Out;
  char Pair[4];
  for (size_t Index = 0; Index < Size; Index++) {
    std::snprintf(Pair, sizeof(Pair), Lower ? "%02x" : "%02X", Bytes[Index]);
    Out += Pair;
  }
  return Out;
}

// The GUID is copied out first because it need not be aligned within a node. Data1 to Data3 print
// as numbers and Data4 byte by byte, matching how the parser puts them together.
std::string Guid(const void *Bytes) {
  EFI_GUID G;
  std::memcpy(&G, Bytes, sizeof(G));
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1,
                G.Data2, G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4],
                G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

std::string Ipv4(const UINT8 *A) {
  return std::to_string(A[0]) + "." + std::to_string(A[1]) + "." + std::to_string(A[2]) + "." +
         std::to_string(A[3]);
}

// Reads a field at any alignment, in the host's byte order. The caller must know that the node has
// sizeof(T) bytes there.
template <class T>
T Load(const UINT8 *Bytes) {
  T Value;
  std::memcpy(&Value, Bytes, sizeof(T));
  return Value;
}

// Type and subtype in decimal, then the bytes behind the 4-byte header: type 1, subtype 5 and one
// data byte 0xAB give "Path(1,5,AB)".
std::string Generic(const UINT8 *Node, size_t Length) {
  std::string Out = "Path(" + Decimal(Node[0]) + "," + Decimal(Node[1]);
  if (Length > sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    Out += "," + HexBytes(Node + 4, Length - 4);
  }
  return Out + ")";
}

std::string Protocol(UINT16 Number) {
  return Number == 6 ? "TCP" : Number == 17 ? "UDP" : Decimal(Number);
}

// Leaving out port 0 loses nothing: the IPv4 parser stores 0 for an address without a port.
std::string WithPort(const std::string &Address, UINT16 Port) {
  return Port == 0 ? Address : Address + ":" + Decimal(Port);
}

// The iSCSI node: protocol (16 bits), login options (16), LUN (8 bytes), target
// portal group tag (16), then the target's name to the end of the node.
constexpr size_t kIscsiNameOffset = 18;
// These option bits are written as plain numbers in the iSCSI parser of device_path_from_text.cpp;
// the two must agree.
constexpr UINT16 kIscsiHeaderDigest = 0x0002;
constexpr UINT16 kIscsiDataDigest = 0x0008;
constexpr UINT16 kIscsiAuthNone = 0x0800;
constexpr UINT16 kIscsiChapUni = 0x1000;

// Length must be at least kIscsiNameOffset, which Named checks: below it, the subtraction for the
// name's length would wrap to a huge size.
std::string IscsiText(const UINT8 *N, size_t Length) {
  UINT16 Options = Load<UINT16>(N + 6);
  std::string Name(reinterpret_cast<const char *>(N + kIscsiNameOffset), Length - kIscsiNameOffset);
  // A name stored with its terminator shows without it.
  Name = Name.substr(0, Name.find('\0'));
  // None is tested first and wins when both bits are set.
  std::string Authentication = (Options & kIscsiAuthNone) != 0  ? "None"
                               : (Options & kIscsiChapUni) != 0 ? "CHAP_UNI"
                                                                : "CHAP_BI";
  UINT16 Proto = Load<UINT16>(N + 4);
  return "iSCSI(" + Name + "," + Hex(Load<UINT16>(N + 16)) + ",0x" + HexBytes(N + 8, 8) + "," +
         ((Options & kIscsiHeaderDigest) != 0 ? "CRC32C" : "None") + "," +
         ((Options & kIscsiDataDigest) != 0 ? "CRC32C" : "None") + "," + Authentication + "," +
         (Proto == 0 ? "TCP" : Decimal(Proto)) + ")";
}

// The node's text, or nothing for the generic form.
std::optional<std::string> Named(const UINT8 *N, size_t Length, bool DisplayOnly) {
  // Lengths are tested before fields are read: an exact size for fixed nodes, a minimum for those
  // with a variable tail. A known node of another size falls through to the end and is shown in
  // the generic form, which keeps its bytes visible.
  UINT8 Type = N[0], SubType = N[1];
  auto Fits = [&](size_t Size) { return Length >= Size; };
  if (Type == ACPI_DEVICE_PATH && SubType == ACPI_DP && Length == sizeof(ACPI_HID_DEVICE_PATH)) {
    UINT32 Hid = Load<UINT32>(N + 4), Uid = Load<UINT32>(N + 8);
    if (Hid == EISA_PNP_ID(0x0A03)) {
      return "PciRoot(" + Hex(Uid) + ")";
    }
    if (Hid == EISA_PNP_ID(0x0A08)) {
      return "PcieRoot(" + Hex(Uid) + ")";
    }
    return "Acpi(" + Hex(Hid) + "," + Hex(Uid) + ")";
  }
  if (Type == HARDWARE_DEVICE_PATH) {
    if (SubType == HW_PCI_DP && Length == sizeof(PCI_DEVICE_PATH)) {
      // The node stores the function before the device, while the text names the device first.
      return "Pci(" + Hex(N[5]) + "," + Hex(N[4]) + ")";
    }
    if (SubType == HW_MEMMAP_DP && Length == sizeof(MEMMAP_DEVICE_PATH)) {
      return "MemoryMapped(" + Hex(Load<UINT32>(N + 4)) + "," + Hex(Load<UINT64>(N + 8)) + "," +
             Hex(Load<UINT64>(N + 16)) + ")";
    }
    if (SubType == HW_VENDOR_DP && Fits(sizeof(VENDOR_DEVICE_PATH))) {
      std::string Out = "VenHw(" + Guid(N + 4);
      if (Length > sizeof(VENDOR_DEVICE_PATH)) {
        Out += "," + HexBytes(N + 20, Length - 20);
      }
      return Out + ")";
    }
  }
  if (Type == MESSAGING_DEVICE_PATH) {
    if (SubType == MSG_MAC_ADDR_DP && Length == sizeof(MAC_ADDR_DEVICE_PATH)) {
      UINT8 IfType = N[36];
      // The address field has 32 bytes, of which interface types 0 and 1 show 6. The node does not
      // record a length, so other types show the whole field.
      size_t Size = IfType == 0 || IfType == 1 ? 6 : 32;
      return "MAC(" + HexBytes(N + 4, Size, true) + "," + Hex(IfType) + ")";
    }
    if (SubType == MSG_IPv4_DP && Length == sizeof(IPv4_DEVICE_PATH)) {
      std::string Remote = WithPort(Ipv4(N + 8), Load<UINT16>(N + 14));
      // The one place where DisplayOnly changes the text: protocol, local address, gateway and
      // mask are dropped.
      if (DisplayOnly) {
        return "IPv4(" + Remote + ")";
      }
      // The text's order differs from the node's, which has the local address at 4, the remote at
      // 8, their ports at 12 and 14, protocol at 16, static flag at 18, gateway at 19 and mask at
      // 23.
      return "IPv4(" + Remote + "," + Protocol(Load<UINT16>(N + 16)) + "," +
             (N[18] != 0 ? "Static" : "DHCP") + "," + WithPort(Ipv4(N + 4), Load<UINT16>(N + 12)) +
             "," + Ipv4(N + 19) + "," + Ipv4(N + 23) + ")";
    }
    if (SubType == MSG_ISCSI_DP && Fits(kIscsiNameOffset)) {
      return IscsiText(N, Length);
    }
    if (SubType == MSG_VLAN_DP && Length == sizeof(VLAN_DEVICE_PATH)) {
      return "Vlan(" + Decimal(Load<UINT16>(N + 4)) + ")";
    }
    if (SubType == MSG_USB_DP && Length == sizeof(USB_DEVICE_PATH)) {
      return "USB(" + Hex(N[4]) + "," + Hex(N[5]) + ")";
    }
    if (SubType == MSG_USB_CLASS_DP && Length == sizeof(USB_CLASS_DEVICE_PATH)) {
      return "UsbClass(" + Hex(Load<UINT16>(N + 4)) + "," + Hex(Load<UINT16>(N + 6)) + "," +
             Hex(N[8]) + "," + Hex(N[9]) + "," + Hex(N[10]) + ")";
    }
    if (SubType == MSG_USB_WWID_DP && Fits(sizeof(USB_WWID_DEVICE_PATH)) && Length % 2 == 0) {
      std::u16string Serial;
      for (size_t At = 10; At + 1 < Length; At += 2) {
        Serial.push_back(Load<char16_t>(N + At));
      }
      // The interface comes first in the node, at 4, but third in the text.
      return "UsbWwid(" + Hex(Load<UINT16>(N + 6)) + "," + Hex(Load<UINT16>(N + 8)) + "," +
             Hex(Load<UINT16>(N + 4)) + ",\"" + Utf8(Serial) + "\")";
    }
  }
  if (Type == MEDIA_DEVICE_PATH) {
    if (SubType == MEDIA_HARDDRIVE_DP && Length == sizeof(HARDDRIVE_DEVICE_PATH)) {
      UINT8 Kind = N[41];
      // The signature type at 41 picks the form. With neither a GUID nor an MBR signature, the
      // partition format at 40 is written with a 0 behind it, which the HD parser accepts as a
      // partition without signature.
      std::string Signature = Kind == SIGNATURE_TYPE_GUID  ? "GPT," + Guid(N + 24)
                              : Kind == SIGNATURE_TYPE_MBR ? "MBR," + Hex(Load<UINT32>(N + 24))
                                                           : Hex(N[40]) + ",0";
      return "HD(" + Decimal(Load<UINT32>(N + 4)) + "," + Signature + "," +
             Hex(Load<UINT64>(N + 8)) + "," + Hex(Load<UINT64>(N + 16)) + ")";
    }
    if (SubType == MEDIA_FILEPATH_DP && Length % 2 == 0) {
      std::u16string Name;
      bool Terminated = false;
      for (size_t At = 4; At + 1 < Length; At += 2) {
        char16_t C = Load<char16_t>(N + At);
        if (C == 0) {
          // Holds only if the first zero is also the node's last character. "ab" makes a node of 4
          // + 4 + 2 = 10 bytes with its zero at 8, and 8 + 2 == 10; with more bytes behind the
          // zero it is false.
          Terminated = At + 2 == Length;
          break;
        }
        Name.push_back(C);
      }
      // A name that is empty, or not the node's whole text, would not read back as
      // this node: such a node is shown in the generic form.
      if (!Name.empty() && Terminated) {
        return Utf8(Name);
      }
    }
    if (SubType == MEDIA_PIWG_FW_FILE_DP && Length == sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
      return "FvFile(" + Guid(N + 4) + ")";
    }
    if (SubType == MEDIA_PIWG_FW_VOL_DP && Length == sizeof(MEDIA_FW_VOL_DEVICE_PATH)) {
      return "Fv(" + Guid(N + 4) + ")";
    }
  }
  return std::nullopt;
}

}  // namespace

// Node must have as many readable bytes as its length field says, since that length bounds the
// reads in Named and Generic.
std::u16string DeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *Node, bool DisplayOnly) {
  const UINT8 *N = reinterpret_cast<const UINT8 *>(Node);
  size_t Length = nodes::Length(Node);
  std::optional<std::string> Text = Named(N, Length, DisplayOnly);
  return Utf16(Text ? *Text : Generic(N, Length));
}

// The walk has no size limit of its own: Path must be closed by an end node.
std::u16string DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, bool DisplayOnly) {
  std::u16string Out;
  bool First = true;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path;; Node = nodes::Next(Node)) {
    // A length below the 4-byte header is malformed and cannot lead to a next node; with 0 the
    // walk would stay in place. The text gathered so far is returned.
    if (nodes::Length(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      break;
    }
    // Other end nodes only close one instance of the path: a "," is written and First is set
    // again, so the next instance does not begin with "/".
    if (nodes::IsEnd(Node)) {
      if (Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
        break;
      }
      Out += u",";
      First = true;
      continue;
    }
    if (!First) {
      Out += u"/";
    }
    Out += DeviceNodeToText(Node, DisplayOnly);
    First = false;
  }
  return Out;
}

}  // namespace platform
