// Status, GUID and memory-type names for readable test output, and UTF-16 conversions.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/names.h"
#include "uefi/uefi.h"

namespace platform {

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0;
}

bool GuidLess::operator()(const EFI_GUID &A, const EFI_GUID &B) const {
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) < 0;
}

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
  char Text[40];
  std::snprintf(Text, sizeof(Text), "EFI_STATUS(0x%llX)", static_cast<unsigned long long>(Status));
  return Text;
}

std::string ToString(const EFI_GUID &Guid) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

namespace {

struct NAME_TABLE {
  std::mutex Lock;
  std::map<EFI_GUID, std::string, GuidLess> Names;
  NAME_TABLE() {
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
    };
    for (const auto &Entry : Known) {
      Names[Entry.Guid] = Entry.Name;
    }
  }
};

NAME_TABLE &GuidNames() {
  static NAME_TABLE Table;
  return Table;
}

}  // namespace

std::string GuidName(const EFI_GUID &Guid) {
  NAME_TABLE &Table = GuidNames();
  std::lock_guard<std::mutex> Hold(Table.Lock);
  auto Found = Table.Names.find(Guid);
  return Found != Table.Names.end() ? Found->second : ToString(Guid);
}

void RegisterGuidName(const EFI_GUID &Guid, std::string_view Name) {
  NAME_TABLE &Table = GuidNames();
  std::lock_guard<std::mutex> Hold(Table.Lock);
  Table.Names[Guid] = std::string(Name);
}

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
  if (Type < sizeof(Names) / sizeof(Names[0])) {
    return Names[Type];
  }
  char Text[32];
  std::snprintf(Text, sizeof(Text), "MemoryType(0x%X)", static_cast<unsigned>(Type));
  return Text;
}

std::string Utf8(std::u16string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (size_t I = 0; I < Text.size(); ++I) {
    char32_t Code = Text[I];
    if (Code >= 0xD800 && Code <= 0xDBFF && I + 1 < Text.size() && Text[I + 1] >= 0xDC00 &&
        Text[I + 1] <= 0xDFFF) {
      Code = 0x10000 + ((Code - 0xD800) << 10) + (Text[I + 1] - 0xDC00);
      ++I;
    } else if (Code >= 0xD800 && Code <= 0xDFFF) {
      Code = 0xFFFD;  // a lone surrogate
    }
    if (Code < 0x80) {
      Out += static_cast<char>(Code);
    } else if (Code < 0x800) {
      Out += static_cast<char>(0xC0 | (Code >> 6));
      Out += static_cast<char>(0x80 | (Code & 0x3F));
    } else if (Code < 0x10000) {
      Out += static_cast<char>(0xE0 | (Code >> 12));
      Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (Code & 0x3F));
    } else {
      Out += static_cast<char>(0xF0 | (Code >> 18));
      Out += static_cast<char>(0x80 | ((Code >> 12) & 0x3F));
      Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (Code & 0x3F));
    }
  }
  return Out;
}

std::string Utf8(const CHAR16 *Text) {
  if (Text == nullptr) {
    return {};
  }
  return Utf8(std::u16string_view(Text));
}

std::u16string Utf16(std::string_view Text) {
  std::u16string Out;
  Out.reserve(Text.size());
  for (size_t I = 0; I < Text.size();) {
    unsigned char Lead = static_cast<unsigned char>(Text[I]);
    char32_t Code;
    size_t More;
    if (Lead < 0x80) {
      Code = Lead;
      More = 0;
    } else if ((Lead & 0xE0) == 0xC0) {
      Code = Lead & 0x1F;
      More = 1;
    } else if ((Lead & 0xF0) == 0xE0) {
      Code = Lead & 0x0F;
      More = 2;
    } else if ((Lead & 0xF8) == 0xF0) {
      Code = Lead & 0x07;
      More = 3;
    } else {
      Out += u'\uFFFD';
      ++I;
      continue;
    }
    if (I + More >= Text.size()) {  // cut short
      Out += u'\uFFFD';
      break;
    }
    bool Good = true;
    for (size_t K = 1; K <= More; ++K) {
      unsigned char Next = static_cast<unsigned char>(Text[I + K]);
      if ((Next & 0xC0) != 0x80) {
        Good = false;
        break;
      }
      Code = (Code << 6) | (Next & 0x3F);
    }
    if (!Good) {
      Out += u'\uFFFD';
      ++I;
      continue;
    }
    I += More + 1;
    if (Code >= 0x10000) {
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
