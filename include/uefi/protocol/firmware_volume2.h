// Firmware volumes: the firmware file system's file and section formats and the
// firmware volume protocol through which files and their sections are read.
#pragma once

#include "uefi/system_table.h"

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------
typedef UINT8 EFI_FV_FILETYPE;
// A wildcard for searches, not a type that a stored file carries: GetNextFile takes it to mean
// files of every type.
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_ALL = 0x00;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FREEFORM = 0x02;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_SECURITY_CORE = 0x03;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEI_CORE = 0x04;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DXE_CORE = 0x05;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEIM = 0x06;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DRIVER = 0x07;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_APPLICATION = 0x09;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
// Marks filler that occupies space between files, not content to be read.
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_PAD = 0xF0;

typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
// These five bits hold an exponent of two, not a byte count: a value of 4 asks for 16-byte
// alignment and 0 for none.
inline constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_ALIGNMENT = 0x0000001F;
// The file must stay at its place in the volume, so code that rearranges files may not move it.
inline constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_FIXED = 0x00000100;
inline constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_MEMORY_MAPPED = 0x00000200;

// The header of a file in the volume; the file's data follows it.
struct EFI_FFS_FILE_HEADER {
  // Files have no textual name at this level; this GUID is what callers pass as NameGuid to
  // ReadFile and ReadSection.
  EFI_GUID Name;
  // Chosen so that the header's bytes add up to 0 modulo 256, with State and FileChecksum counted
  // as 0. Those two can therefore change without a new header checksum.
  UINT8 HeaderChecksum;  // IntegrityCheck.Checksum.Header
  // Covers the file's data only if Attributes asks for a checksum; otherwise it holds a fixed
  // value and proves nothing about the data.
  UINT8 FileChecksum;    // IntegrityCheck.Checksum.File
  EFI_FV_FILETYPE Type;
  UINT8 Attributes;
  // A 24-bit little-endian number kept as bytes, since no integer type has that width. Bytes 34 12
  // 00 give 0x1234 = 4660, of which 24 are this header and 4636 are data.
  UINT8 Size[3];  // header included; 0xFFFFFF in large files
  // Bits change one after another as a file is written or deleted, so an interrupted update can be
  // recognised. Whether a set bit reads as 1 or 0 depends on the erase polarity of the volume.
  UINT8 State;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum) == 16 &&
              offsetof(EFI_FFS_FILE_HEADER, Type) == 18 &&
              offsetof(EFI_FFS_FILE_HEADER, Attributes) == 19 &&
              offsetof(EFI_FFS_FILE_HEADER, Size) == 20 &&
              offsetof(EFI_FFS_FILE_HEADER, State) == 23);

// ---------------------------------------------------------------------------
// Sections
// ---------------------------------------------------------------------------
typedef UINT8 EFI_SECTION_TYPE;
// A pseudo type for requests; no section header carries it.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_ALL = 0x00;
// This type and the next two encapsulate: their data holds further sections, which a reader must
// unpack before it can find the leaf sections inside.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_COMPRESSION = 0x01;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_GUID_DEFINED = 0x02;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_DISPOSABLE = 0x03;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PIC = 0x11;
// An executable like PE32, but with its headers cut down to save space, so a PE loader cannot take
// it as it is.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_TE = 0x12;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_DXE_DEPEX = 0x13;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_VERSION = 0x14;
// The file's readable name as null-terminated UTF-16 text.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_USER_INTERFACE = 0x15;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_COMPATIBILITY16 = 0x16;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PEI_DEPEX = 0x1B;

// Sections follow one another inside a file, each starting on a 4-byte boundary.
struct EFI_COMMON_SECTION_HEADER {
  // Padding before the next section is not counted, so a walk must round up: after a section of 21
  // bytes the next one starts 24 bytes on, not 21.
  UINT8 Size[3];  // header included; 0xFFFFFF when ExtendedSize of the long form holds it
  EFI_SECTION_TYPE Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
static_assert(offsetof(EFI_COMMON_SECTION_HEADER, Type) == 3);

// The first four bytes match the short form, so a reader can examine Size through the short header
// and switch to this one only on 0xFFFFFF. The data then starts at offset 8 instead of 4.
struct EFI_COMMON_SECTION_HEADER2 {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
  // Counts these 8 header bytes too, so the data length is ExtendedSize - 8.
  UINT32 ExtendedSize;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);
static_assert(offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize) == 4);

// ---------------------------------------------------------------------------
// The firmware volume protocol
// ---------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

typedef UINT64 EFI_FV_ATTRIBUTES;
// Among these bits, the CAP ones tell which settings the volume can change, while the STATUS ones
// tell what is in force now. A caller should check the capability before it asks for the matching
// state.
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_DISABLE_CAP = 0x0000000000000001ULL;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_ENABLE_CAP = 0x0000000000000002ULL;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_STATUS = 0x0000000000000004ULL;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_WRITE_DISABLE_CAP = 0x0000000000000008ULL;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_WRITE_ENABLE_CAP = 0x0000000000000010ULL;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_WRITE_STATUS = 0x0000000000000020ULL;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_LOCK_CAP = 0x0000000000000040ULL;
// While this is set, the volume's attributes cannot be changed.
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_LOCK_STATUS = 0x0000000000000080ULL;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_WRITE_POLICY_RELIABLE = 0x0000000000000100ULL;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_LOCK_CAP = 0x0000000000001000ULL;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_LOCK_STATUS = 0x0000000000002000ULL;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_WRITE_LOCK_CAP = 0x0000000000004000ULL;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_WRITE_LOCK_STATUS = 0x0000000000008000ULL;
// An exponent of two in bits 16 to 20: 0x00040000 shifted right by 16 is 4, which means 16-byte
// alignment.
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_ALIGNMENT = 0x00000000001F0000ULL;

typedef UINT32 EFI_FV_WRITE_POLICY;
inline constexpr EFI_FV_WRITE_POLICY EFI_FV_UNRELIABLE_WRITE = 0x00000000;
// Asks that a power failure during the write lose no existing file; it needs a volume that reports
// EFI_FV2_WRITE_POLICY_RELIABLE.
inline constexpr EFI_FV_WRITE_POLICY EFI_FV_RELIABLE_WRITE = 0x00000001;

// One element of the array given to WriteFile. Buffer holds the file's contents without the file
// header, which the volume builds from the other fields.
struct EFI_FV_WRITE_FILE_DATA {
  EFI_GUID *NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  // A size of 0 requests deletion of the named file. Four bytes of padding follow, so that the
  // pointers of the next array element stay 8-byte aligned.
  UINT32 BufferSize;
};
static_assert(sizeof(EFI_FV_WRITE_FILE_DATA) == 32);
static_assert(offsetof(EFI_FV_WRITE_FILE_DATA, Type) == 8 &&
              offsetof(EFI_FV_WRITE_FILE_DATA, FileAttributes) == 12 &&
              offsetof(EFI_FV_WRITE_FILE_DATA, Buffer) == 16 &&
              offsetof(EFI_FV_WRITE_FILE_DATA, BufferSize) == 24);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_FV_GET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                  EFI_FV_ATTRIBUTES *FvAttributes);
// FvAttributes works both ways: it brings the wanted settings in and carries the resulting ones
// out, so the caller's value may be overwritten.
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                  EFI_FV_ATTRIBUTES *FvAttributes);
// *Buffer null: the volume allocates the buffer from pool and the caller frees it.
// Buffer itself null: only the size, type and attributes are returned.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                             const EFI_GUID *NameGuid, VOID **Buffer,
                                             UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                             EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                                             UINT32 *AuthenticationStatus);
// Returns the section's data, without its header; buffers as for ReadFile.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                const EFI_GUID *NameGuid,
                                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
                                                VOID **Buffer, UINTN *BufferSize,
                                                UINT32 *AuthenticationStatus);
// FileData points to NumberOfFiles consecutive elements, and WritePolicy applies to the whole
// call.
typedef EFI_STATUS(EFIAPI *EFI_FV_WRITE_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                              UINT32 NumberOfFiles, EFI_FV_WRITE_POLICY WritePolicy,
                                              EFI_FV_WRITE_FILE_DATA *FileData);
// Key is KeySize bytes, all zero to start the walk.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_NEXT_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                 VOID *Key, EFI_FV_FILETYPE *FileType,
                                                 EFI_GUID *NameGuid,
                                                 EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);
// BufferSize is the room in Buffer on entry and the size of the information on return, which lets
// a caller retry with a larger buffer.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_INFO)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                            const EFI_GUID *InformationType, UINTN *BufferSize,
                                            VOID *Buffer);
// Here BufferSize is passed by value, since nothing comes back to the caller.
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_INFO)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                            const EFI_GUID *InformationType, UINTN BufferSize,
                                            const VOID *Buffer);

// The order of the members is the binary contract with firmware built separately: moving one would
// make callers jump through the wrong pointer.
struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_WRITE_FILE WriteFile;
  EFI_FV_GET_NEXT_FILE GetNextFile;
  // Differs between volumes, so read it before allocating the Key for GetNextFile. Between calls
  // the key must be passed back unmodified, because it holds the volume's position in the walk.
  UINT32 KeySize;
  // The handle of the volume that contains this one, or null if there is none.
  EFI_HANDLE ParentHandle;
  EFI_FV_GET_INFO GetInfo;
  EFI_FV_SET_INFO SetInfo;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80);
// KeySize ends at 52, but a handle needs 8-byte alignment, so ParentHandle lies at 56; the
// pointers after it follow without gaps up to 80.
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetVolumeAttributes) == 8 &&
              offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadFile) == 16 &&
              offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24 &&
              offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, WriteFile) == 32 &&
              offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetNextFile) == 40 &&
              offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48 &&
              offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56 &&
              offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetInfo) == 64 &&
              offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetInfo) == 72);
