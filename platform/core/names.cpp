// Status, GUID and memory-type names for readable test output, and UTF-16 conversions.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/names.h"
#include "uefi/protocol/acpi_table.h"
#include "uefi/protocol/config_value.h"
#include "uefi/protocol/fdt_installer.h"
#include "uefi/protocol/firmware_volume2.h"
#include "uefi/protocol/iscsi_initiator_name.h"
#include "uefi/protocol/managed_network.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/rng.h"
#include "uefi/protocol/simple_network.h"
#include "uefi/protocol/tcp4.h"
#include "uefi/uefi.h"

namespace platform {

// A byte comparison is enough because the GUID's 16 bytes are packed without padding.
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0;
}

// Orders by bytes in memory, not by field value: on a little-endian host a Data1 of 0x100 sorts
// before 0x1, since their first bytes are 00 and 01. The map needs just a consistent order, and
// two GUIDs tie here exactly when SameGuid holds.
bool GuidLess::operator()(const EFI_GUID &A, const EFI_GUID &B) const {
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) < 0;
}

// Searches the table from the top and falls back to the raw value in hex, so an unlisted status
// still gives readable output.
std::string ToString(EFI_STATUS Status) {
  static const struct {
    EFI_STATUS Status;
    const char *Name;
  } Names[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_READY, "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
      {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
      {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
      {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
      {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
      {EFI_TIMEOUT, "EFI_TIMEOUT"},
      {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
      {EFI_ABORTED, "EFI_ABORTED"},
      {EFI_ICMP_ERROR, "EFI_ICMP_ERROR"},
      {EFI_TFTP_ERROR, "EFI_TFTP_ERROR"},
      {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
      {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
      {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
      {EFI_END_OF_MEDIA, "EFI_END_OF_MEDIA"},
      {EFI_END_OF_FILE, "EFI_END_OF_FILE"},
      {EFI_INVALID_LANGUAGE, "EFI_INVALID_LANGUAGE"},
      {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA"},
      {EFI_IP_ADDRESS_CONFLICT, "EFI_IP_ADDRESS_CONFLICT"},
      {EFI_HTTP_ERROR, "EFI_HTTP_ERROR"},
      {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
      {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
      {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
      {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
      {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
      {EFI_WARN_FILE_SYSTEM, "EFI_WARN_FILE_SYSTEM"},
      {EFI_WARN_RESET_REQUIRED, "EFI_WARN_RESET_REQUIRED"},
  };
  for (const auto &Entry : Names) {
    if (Entry.Status == Status) {
      return Entry.Name;
    }
  }
  // The longest text is 30 characters, with 16 hex digits, so it fits with its terminator.
  char Text[40];
  std::snprintf(Text, sizeof(Text), "EFI_STATUS(0x%llX)", static_cast<unsigned long long>(Status));
  return Text;
}

// Prints the usual registry form. The first two bytes of Data4 make up the fourth group and the
// other six the last one, as in 964E5B22-6459-11D2-8E39-00A0C969723B. That is 36 characters plus
// the terminator.
std::string ToString(const EFI_GUID &Guid) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

namespace {

// Names by GUID together with the lock that guards them. GuidName and RegisterGuidName take the
// lock around their access; the constructor does not need it, because GuidNames builds the table
// as a local static and other threads wait until that is done.
struct NAME_TABLE {
  std::mutex Lock;
  std::map<EFI_GUID, std::string, GuidLess> Names;
  NAME_TABLE() {
    // These entries refer to the constants from the protocol headers. The array is needed just
    // while the constructor runs, since the map copies both the GUID and the name.
    const struct {
      const EFI_GUID &Guid;
      const char *Name;
    } Known[] = {
        {EFI_DEVICE_PATH_PROTOCOL_GUID, "EFI_DEVICE_PATH_PROTOCOL"},
        {EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, "EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL"},
        {EFI_LOADED_IMAGE_PROTOCOL_GUID, "EFI_LOADED_IMAGE_PROTOCOL"},
        {EFI_DRIVER_BINDING_PROTOCOL_GUID, "EFI_DRIVER_BINDING_PROTOCOL"},
        {EFI_COMPONENT_NAME_PROTOCOL_GUID, "EFI_COMPONENT_NAME_PROTOCOL"},
        {EFI_COMPONENT_NAME2_PROTOCOL_GUID, "EFI_COMPONENT_NAME2_PROTOCOL"},
        {EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, "EFI_SIMPLE_TEXT_INPUT_PROTOCOL"},
        {EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, "EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL"},
        {EFI_HII_STRING_PROTOCOL_GUID, "EFI_HII_STRING_PROTOCOL"},
        {EFI_HII_DATABASE_PROTOCOL_GUID, "EFI_HII_DATABASE_PROTOCOL"},
        {EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, "EFI_HII_CONFIG_ROUTING_PROTOCOL"},
        {EFI_HII_FONT_PROTOCOL_GUID, "EFI_HII_FONT_PROTOCOL"},
        {EFI_HII_IMAGE_PROTOCOL_GUID, "EFI_HII_IMAGE_PROTOCOL"},
        {EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, "EFI_EVENT_GROUP_EXIT_BOOT_SERVICES"},
        {EFI_EVENT_GROUP_READY_TO_BOOT, "EFI_EVENT_GROUP_READY_TO_BOOT"},
        {EFI_GLOBAL_VARIABLE, "EFI_GLOBAL_VARIABLE"},
        {EFI_HOB_LIST_GUID, "EFI_HOB_LIST"},
        {DXE_SERVICES_TABLE_GUID, "DXE_SERVICES_TABLE"},
        {EFI_ACPI_20_TABLE_GUID, "EFI_ACPI_20_TABLE"},
        {EFI_DTB_TABLE_GUID, "EFI_DTB_TABLE"},
        {EFI_ACPI_TABLE_PROTOCOL_GUID, "EFI_ACPI_TABLE_PROTOCOL"},
        {CONFIG_VALUE_PROTOCOL_GUID, "CONFIG_VALUE_PROTOCOL"},
        {CONFIG_VALUE_INFO_PROTOCOL_GUID, "CONFIG_VALUE_INFO_PROTOCOL"},
        {EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, "EFI_FIRMWARE_VOLUME2_PROTOCOL"},
        {EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, "EFI_ISCSI_INITIATOR_NAME_PROTOCOL"},
        {EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
         "EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL"},
        {EFI_MANAGED_NETWORK_PROTOCOL_GUID, "EFI_MANAGED_NETWORK_PROTOCOL"},
        {EFI_PCD_PROTOCOL_GUID, "EFI_PCD_PROTOCOL"},
        {EFI_GET_PCD_INFO_PROTOCOL_GUID, "EFI_GET_PCD_INFO_PROTOCOL"},
        {EFI_PCI_IO_PROTOCOL_GUID, "EFI_PCI_IO_PROTOCOL"},
        {FDT_INSTALLER_PROTOCOL_GUID, "FDT_INSTALLER_PROTOCOL"},
        {FDT_PATH_VARIABLE_GUID, "FDT_PATH_VARIABLE"},
        {EFI_RNG_PROTOCOL_GUID, "EFI_RNG_PROTOCOL"},
        {EFI_SIMPLE_NETWORK_PROTOCOL_GUID, "EFI_SIMPLE_NETWORK_PROTOCOL"},
        {EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, "EFI_TCP4_SERVICE_BINDING_PROTOCOL"},
        {EFI_TCP4_PROTOCOL_GUID, "EFI_TCP4_PROTOCOL"},
    };
    // Protocols of the platform that no header here defines yet.
    const struct {
      // Held by value, as these GUIDs are spelled out here and have no named constant to refer to.
      EFI_GUID Guid;
      const char *Name;
    } Others[] = {
        {{0x8A219718, 0x4EF5, 0x4761, {0x91, 0xC8, 0xC0, 0xF0, 0x4B, 0xDA, 0x9E, 0x56}},
         "EFI_DHCP4_PROTOCOL"},
        {{0x9D9A39D8, 0xBD42, 0x4A73, {0xA4, 0xD5, 0x8E, 0xE9, 0x4B, 0xE1, 0x13, 0x80}},
         "EFI_DHCP4_SERVICE_BINDING_PROTOCOL"},
        {{0x78247C57, 0x63DB, 0x4708, {0x99, 0xC2, 0xA8, 0xB4, 0xA9, 0xA6, 0x1F, 0x6B}},
         "EFI_MTFTP4_PROTOCOL"},
        {{0x2FE800BE, 0x8F01, 0x4AA6, {0x94, 0x6B, 0xD7, 0x13, 0x88, 0xE1, 0x83, 0x3F}},
         "EFI_MTFTP4_SERVICE_BINDING_PROTOCOL"},
        {{0x3B95AA31, 0x3793, 0x434B, {0x86, 0x67, 0xC8, 0x07, 0x08, 0x92, 0xE0, 0x5E}},
         "EFI_IP4_CONFIG_PROTOCOL"},
        {{0x9E23D768, 0xD2F3, 0x4366, {0x9F, 0xC3, 0x3A, 0x7A, 0xBA, 0x86, 0x43, 0x74}},
         "EFI_VLAN_CONFIG_PROTOCOL"},
        {{0x143B7632, 0xB81B, 0x4CB7, {0xAB, 0xD3, 0xB6, 0x25, 0xA5, 0xB9, 0xBF, 0xFE}},
         "EFI_EXT_SCSI_PASS_THRU_PROTOCOL"},
        {{0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}},
         "EFI_SIMPLE_FILE_SYSTEM_PROTOCOL"},
        {{0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}},
         "EFI_BLOCK_IO_PROTOCOL"},
        {{0xCE345171, 0xBA0B, 0x11D2, {0x8E, 0x4F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}},
         "EFI_DISK_IO_PROTOCOL"},
        {{0x56EC3091, 0x954C, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}},
         "EFI_LOAD_FILE_PROTOCOL"},
        {{0x03C4E603, 0xAC28, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
         "EFI_PXE_BASE_CODE_PROTOCOL"},
        {{0x2B2F68D6, 0x0CD2, 0x44CF, {0x8E, 0x8B, 0xBB, 0xA2, 0x0B, 0x1B, 0x5B, 0x75}},
         "EFI_USB_IO_PROTOCOL"},
        {{0x8B843E20, 0x8132, 0x4852, {0x90, 0xCC, 0x55, 0x1A, 0x4E, 0x4A, 0x7F, 0x1C}},
         "EFI_DEVICE_PATH_TO_TEXT_PROTOCOL"},
        {{0x05C99A21, 0xC70F, 0x4AD2, {0x8A, 0x5F, 0x35, 0xDF, 0x33, 0x43, 0xF5, 0x1E}},
         "EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL"},
        {{0xB9D4C360, 0xBCFB, 0x4F9B, {0x92, 0x98, 0x53, 0xC1, 0x36, 0x98, 0x22, 0x58}},
         "EFI_FORM_BROWSER2_PROTOCOL"},
        {{0x6302D008, 0x7F9B, 0x4F30, {0x87, 0xAC, 0x60, 0xC9, 0xFE, 0xF5, 0xDA, 0x4E}},
         "EFI_SHELL_PROTOCOL"},
        {{0x752F3136, 0x4E16, 0x4FDC, {0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA}},
         "EFI_SHELL_PARAMETERS_PROTOCOL"},
        {{0x3C7200E9, 0x005F, 0x4EA4, {0x87, 0xDE, 0xA3, 0xDF, 0xAC, 0x8A, 0x27, 0xC3}},
         "EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL"},
        {{0xA4C751FC, 0x23AE, 0x4C3E, {0x92, 0xE9, 0x49, 0x64, 0xCF, 0x63, 0xF3, 0x49}},
         "EFI_UNICODE_COLLATION2_PROTOCOL"},
        {{0x480F8AE9, 0x0C46, 0x4AA9, {0xBC, 0x89, 0xDB, 0x9F, 0xBA, 0x61, 0x98, 0x06}},
         "DEFERRED_CALL_SERVICE"},
    };
    // Loaded before Known, so if a GUID is ever in both lists, the name tied to the header's
    // constant replaces this one.
    for (const auto &Entry : Others) {
      Names[Entry.Guid] = Entry.Name;
    }
    for (const auto &Entry : Known) {
      Names[Entry.Guid] = Entry.Name;
    }
  }
};

// Built on first use, so a call made during another file's static initialisation still finds a
// filled table.
NAME_TABLE &GuidNames() {
  static NAME_TABLE Table;
  return Table;
}

}  // namespace

// A GUID without a name comes back in its hex form. The string is copied out while the lock is
// held, so a later RegisterGuidName for the same GUID cannot change what the caller has.
std::string GuidName(const EFI_GUID &Guid) {
  NAME_TABLE &Table = GuidNames();
  std::lock_guard<std::mutex> Hold(Table.Lock);
  auto Found = Table.Names.find(Guid);
  return Found != Table.Names.end() ? Found->second : ToString(Guid);
}

// Adds a name or replaces the present one, built-in names included. The view is copied into a
// string, so the caller's text need not outlive the call.
void RegisterGuidName(const EFI_GUID &Guid, std::string_view Name) {
  NAME_TABLE &Table = GuidNames();
  std::lock_guard<std::mutex> Hold(Table.Lock);
  Table.Names[Guid] = std::string(Name);
}

// The type is used as the index, so the names must stay in the order of the enum's values, without
// gaps: EfiConventionalMemory is 7 and so sits eighth.
std::string ToString(EFI_MEMORY_TYPE Type) {
  static const char *const Names[] = {
      "EfiReservedMemoryType",
      "EfiLoaderCode",
      "EfiLoaderData",
      "EfiBootServicesCode",
      "EfiBootServicesData",
      "EfiRuntimeServicesCode",
      "EfiRuntimeServicesData",
      "EfiConventionalMemory",
      "EfiUnusableMemory",
      "EfiACPIReclaimMemory",
      "EfiACPIMemoryNVS",
      "EfiMemoryMappedIO",
      "EfiMemoryMappedIOPortSpace",
      "EfiPalCode",
      "EfiPersistentMemory",
      "EfiUnacceptedMemoryType",
  };
  // The comparison is unsigned, so OEM and OS types from 0x70000000 up miss the table and print in
  // hex, for instance MemoryType(0x80000001).
  if (Type < sizeof(Names) / sizeof(Names[0])) {
    return Names[Type];
  }
  char Text[32];
  std::snprintf(Text, sizeof(Text), "MemoryType(0x%X)", static_cast<unsigned>(Type));
  return Text;
}

// Joins surrogate pairs into one code point, then writes it in one to four bytes by its range.
// Malformed input does not stop it: a surrogate without its partner becomes U+FFFD and the loop
// goes on with the next unit.
std::string Utf8(std::u16string_view Text) {
  std::string Out;
  // Exact for plain ASCII; other text may need more bytes than units and lets the string grow.
  Out.reserve(Text.size());
  for (size_t I = 0; I < Text.size(); ++I) {
    char32_t Code = Text[I];
    // The length test comes before the look at the next unit, so a high surrogate at the very end
    // is not paired and falls to the branch below.
    if (Code >= 0xD800 && Code <= 0xDBFF && I + 1 < Text.size() && Text[I + 1] >= 0xDC00 &&
        Text[I + 1] <= 0xDFFF) {
      // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      Code = 0x10000 + ((Code - 0xD800) << 10) + (Text[I + 1] - 0xDC00);
      // Steps over the low half, which would otherwise be met again and taken for a lone
      // surrogate.
      ++I;
    } else if (Code >= 0xD800 && Code <= 0xDFFF) {
      Code = 0xFFFD;  // a lone surrogate
    }
    if (Code < 0x80) {
      Out += static_cast<char>(Code);
    } else if (Code < 0x800) {
      // The lead byte carries the top bits and the second the low six: U+00E9 becomes C3 A9.
      Out += static_cast<char>(0xC0 | (Code >> 6));
      Out += static_cast<char>(0x80 | (Code & 0x3F));
    } else if (Code < 0x10000) {
      // Sixteen bits split as 4, 6 and 6: U+20AC becomes E2 82 AC. The replacement character also
      // takes this path, as EF BF BD.
      Out += static_cast<char>(0xE0 | (Code >> 12));
      Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (Code & 0x3F));
    } else {
      // What came from a surrogate pair ends here, split as 3, 6, 6 and 6 bits: U+1F600 becomes F0
      // 9F 98 80.
      Out += static_cast<char>(0xF0 | (Code >> 18));
      Out += static_cast<char>(0x80 | ((Code >> 12) & 0x3F));
      Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (Code & 0x3F));
    }
  }
  return Out;
}

// A null pointer gives an empty string. Otherwise the text must end in a zero unit, because the
// view finds its length by searching for it.
std::string Utf8(const CHAR16 *Text) {
  if (Text == nullptr) {
    return {};
  }
  return Utf8(std::u16string_view(Text));
}

// Reads the lead byte to learn how many continuation bytes follow, gathers their bits, and writes
// one unit or a surrogate pair. Bytes that do not form a sequence become U+FFFD, after which
// decoding resumes one byte further on; a sequence cut off by the end of the text finishes the
// loop.
std::u16string Utf16(std::string_view Text) {
  std::u16string Out;
  // An upper bound: one to three bytes yield one unit, four bytes yield two, and a replacement
  // stands for at least one byte.
  Out.reserve(Text.size());
  for (size_t I = 0; I < Text.size();) {
    // Plain char may be signed, and a byte of 0x80 or more would then be negative and pass for
    // ASCII in the test below.
    unsigned char Lead = static_cast<unsigned char>(Text[I]);
    char32_t Code;
    size_t More;
    if (Lead < 0x80) {
      Code = Lead;
      More = 0;
    } else if ((Lead & 0xE0) == 0xC0) {
      // The mask drops the length marker and keeps the lead's payload: five bits here, then four
      // and three in the longer forms.
      Code = Lead & 0x1F;
      More = 1;
    } else if ((Lead & 0xF0) == 0xE0) {
      Code = Lead & 0x0F;
      More = 2;
    } else if ((Lead & 0xF8) == 0xF0) {
      Code = Lead & 0x07;
      More = 3;
    } else {
      // Reached by a continuation byte with no lead before it, 0x80 to 0xBF, and by 0xF8 to 0xFF,
      // which match no lead pattern.
      Out += u'\uFFFD';
      ++I;
      continue;
    }
    // I + More is the index of the last byte needed. With E2 82 as the final two bytes that index
    // is one past the end, so a single U+FFFD stands for the tail.
    if (I + More >= Text.size()) {  // cut short
      Out += u'\uFFFD';
      break;
    }
    bool Good = true;
    for (size_t K = 1; K <= More; ++K) {
      unsigned char Next = static_cast<unsigned char>(Text[I + K]);
      // A continuation byte has the form 10xxxxxx; anything else breaks the sequence.
      if ((Next & 0xC0) != 0x80) {
        Good = false;
        break;
      }
      // For E2 82 AC, Code goes from 0x2 to 0x82 and then to 0x20AC.
      Code = (Code << 6) | (Next & 0x3F);
    }
    if (!Good) {
      Out += u'\uFFFD';
      // Skips just the lead, so the byte that broke the sequence gets its own turn: E2 41 42 gives
      // U+FFFD, A, B.
      ++I;
      continue;
    }
    I += More + 1;
    if (Code >= 0x10000) {
      // After the offset is removed, twenty bits remain, ten for each half. 0x1F600 leaves 0xF600,
      // which splits into D83D and DE00, the reverse of what Utf8 does.
      Code -= 0x10000;
      Out += static_cast<char16_t>(0xD800 + (Code >> 10));
      Out += static_cast<char16_t>(0xDC00 + (Code & 0x3FF));
    } else {
      Out += static_cast<char16_t>(Code);
    }
  }
  return Out;
}

}  // namespace platform
