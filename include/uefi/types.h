// Base types, status codes, GUIDs and the common table header, laid out as the
// UEFI specification defines them for a 64-bit (LP64 / LLP64) processor.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The calling convention of every firmware-facing function. AArch64 UEFI uses
// the standard procedure call standard, and the host build uses its own native
// one on both sides of every call, so the annotation is empty in both builds.
#define EFIAPI

// Supplies the vocabulary on which the firmware interface is built: fixed-width integers, opaque
// handles, status values and records shared by tables and protocols. A status is one unsigned
// 64-bit number whose top bit separates errors from success and warnings, so failure is tested
// with EFI_ERROR and not by comparing with zero. Compile-time assertions on sizes and offsets stop
// the build when a changed type or field would no longer match what firmware reads and writes.
typedef uint8_t BOOLEAN;
typedef int64_t INTN;
typedef uint64_t UINTN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef char CHAR8;
// A distinct 16-bit character type, so u"..." literals can be used directly as firmware strings.
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
// Handles and events are both plain VOID pointers, so the compiler does not notice when one is
// passed in place of the other.
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// BOOLEAN is an 8-bit integer and not bool, so storing a wider value truncates it: a mask result
// of 0x100 becomes 0, which is FALSE. Compare with zero before storing.
#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

static_assert(sizeof(UINTN) == 8, "natural integers are 64 bits wide");
static_assert(sizeof(CHAR16) == 2, "UCS-2 units are 16 bits wide");

// The first three fields are integers in native byte order and the last is plain bytes. On a
// little-endian processor a Data1 of 0x00720665 lies in memory as 65 06 72 00. The fields leave no
// padding.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(offsetof(EFI_GUID, Data2) == 4 && offsetof(EFI_GUID, Data3) == 6 &&
              offsetof(EFI_GUID, Data4) == 8);

// ---------------------------------------------------------------------------
// Status codes
// ---------------------------------------------------------------------------
inline constexpr UINTN EFI_ERROR_BIT = 0x8000000000000000ULL;
// EfiEncodeError(14) gives 0x800000000000000E, the value of EFI_NOT_FOUND.
constexpr EFI_STATUS EfiEncodeError(UINTN Code) {
  return EFI_ERROR_BIT | Code;
}
// False for warnings as well as for success, since both leave the top bit clear.
constexpr bool EFI_ERROR(EFI_STATUS Status) {
  return (Status & EFI_ERROR_BIT) != 0;
}

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EfiEncodeError(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiEncodeError(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EfiEncodeError(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiEncodeError(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiEncodeError(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EfiEncodeError(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiEncodeError(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiEncodeError(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiEncodeError(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiEncodeError(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EfiEncodeError(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EfiEncodeError(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiEncodeError(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EfiEncodeError(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiEncodeError(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EfiEncodeError(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EfiEncodeError(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EfiEncodeError(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EfiEncodeError(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiEncodeError(20);
inline constexpr EFI_STATUS EFI_ABORTED = EfiEncodeError(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EfiEncodeError(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EfiEncodeError(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiEncodeError(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiEncodeError(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiEncodeError(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EfiEncodeError(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EfiEncodeError(28);
// The numbering jumps from 28 to 31 here, so codes cannot be derived by counting lines.
inline constexpr EFI_STATUS EFI_END_OF_FILE = EfiEncodeError(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EfiEncodeError(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EfiEncodeError(33);
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EfiEncodeError(34);
inline constexpr EFI_STATUS EFI_HTTP_ERROR = EfiEncodeError(35);
// Network errors, from the high end of the error range.
inline constexpr EFI_STATUS EFI_NETWORK_UNREACHABLE = EfiEncodeError(100);
inline constexpr EFI_STATUS EFI_HOST_UNREACHABLE = EfiEncodeError(101);
inline constexpr EFI_STATUS EFI_PROTOCOL_UNREACHABLE = EfiEncodeError(102);
inline constexpr EFI_STATUS EFI_PORT_UNREACHABLE = EfiEncodeError(103);
inline constexpr EFI_STATUS EFI_CONNECTION_FIN = EfiEncodeError(104);
inline constexpr EFI_STATUS EFI_CONNECTION_RESET = EfiEncodeError(105);
inline constexpr EFI_STATUS EFI_CONNECTION_REFUSED = EfiEncodeError(106);

// Warnings reuse the low numbers of the errors without the top bit: 4 is
// EFI_WARN_BUFFER_TOO_SMALL, while 0x8000000000000004 is EFI_BAD_BUFFER_SIZE. Stripping the error
// bit would confuse the two.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
inline constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
inline constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

// ---------------------------------------------------------------------------
// Common records
// ---------------------------------------------------------------------------
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  // The number of bytes the CRC covers, which is the whole table and not just this header.
  UINT32 HeaderSize;
  // Computed with this field itself set to zero, and due for recomputing after any change to the
  // table.
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8 &&
              offsetof(EFI_TABLE_HEADER, HeaderSize) == 12 &&
              offsetof(EFI_TABLE_HEADER, CRC32) == 16);

// The major number goes in the upper 16 bits: EfiRevision(2, 70) is 0x00020046. Minor must stay
// below 65536 or it spills into the major part.
constexpr UINT32 EfiRevision(UINT32 Major, UINT32 Minor) {
  return (Major << 16) | Minor;
}
inline constexpr UINT32 EFI_2_70_SYSTEM_TABLE_REVISION = EfiRevision(2, 70);

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Rounds the seven bytes before it up to eight, so that Nanosecond is aligned.
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Offset from UTC in minutes, from -1440 to 1440, or 2047 when unspecified.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8 && offsetof(EFI_TIME, TimeZone) == 12 &&
              offsetof(EFI_TIME, Daylight) == 14);

// Two 32-bit values and one flag take 9 bytes; tail padding makes 12.
struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};
static_assert(sizeof(EFI_TIME_CAPABILITIES) == 12);

// Large enough for any hardware address type; Ethernet uses only the first six bytes.
struct EFI_MAC_ADDRESS {
  UINT8 Addr[32];
};
static_assert(sizeof(EFI_MAC_ADDRESS) == 32);

// Bytes in network order, 192 first for 192.168.0.1. Being a byte array it has alignment 1, on
// which the packed-looking offsets of EFI_TCP4_ACCESS_POINT depend.
struct EFI_IPv4_ADDRESS {
  UINT8 Addr[4];
};
static_assert(sizeof(EFI_IPv4_ADDRESS) == 4);

struct EFI_IPv6_ADDRESS {
  UINT8 Addr[16];
};
static_assert(sizeof(EFI_IPv6_ADDRESS) == 16);

// The 32-bit view raises the alignment to 4. An IPv4 address fills only the first 4 of the 16
// bytes, so comparing whole unions also compares 12 bytes it never set.
union EFI_IP_ADDRESS {
  UINT32 Addr[4];
  EFI_IPv4_ADDRESS v4;
  EFI_IPv6_ADDRESS v6;
};
static_assert(sizeof(EFI_IP_ADDRESS) == 16);

// Task priority levels.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
// A higher level holds back the event notifications of equal and lower ones.
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;
