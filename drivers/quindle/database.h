// The configuration database: the stored layout shared by the early-boot (PEI)
// and the DXE database, how both are found and indexed at entry, and how a token
// number leads to the storage of its current value.
//
// Both databases are outside input (a firmware file and a HOB). At entry only the
// places of the fixed tables are checked; everything read from the tables at run
// time (record offsets, string-pool offsets, SKU lists, size entries) is checked
// against the database's bounds where it is used, so a damaged database yields
// "no storage" and never a read or write outside it.
#pragma once

#include "support/primitives.h"
#include "uefi/pi_hob.h"
#include "uefi/protocol/pcd.h"
#include "uefi/uefi.h"

// The DXE database's signature, the firmware file that carries it as a raw
// section, and the GUID-extension HOB that hands over the PEI database.
inline constexpr EFI_GUID CONFIG_DATABASE_DXE_SIGNATURE = {
    0x3C7D193C, 0x682C, 0x4C14, {0xA6, 0x8F, 0x55, 0x2D, 0xEA, 0x4F, 0x43, 0x7E}};
inline constexpr EFI_GUID CONFIG_DATABASE_FILE_GUID = {
    0x80CF7257, 0x87AB, 0x47F9, {0xA3, 0xFE, 0xD5, 0x0B, 0x76, 0xD8, 0x95, 0x41}};
inline constexpr EFI_GUID CONFIG_DATABASE_PEI_HOB_GUID = {
    0xEA296D92, 0x0B69, 0x423C, {0x8C, 0x28, 0x33, 0xB4, 0xE0, 0xA9, 0x12, 0x68}};

// Where VPD offsets count from: fixed when the image is built.
inline constexpr UINT32 CONFIG_VPD_BASE = 0;

// Neither database may need more than this at run time: record offsets end below
// 16 MiB, so a larger database can only be a damaged one.
inline constexpr UINT64 CONFIG_DATABASE_SIZE_LIMIT = 0x01000000;

// ---------------------------------------------------------------------------
// Stored layout (little-endian, offsets from the start of the database)
// ---------------------------------------------------------------------------
#pragma pack(push, 1)
struct CONFIG_DATABASE_HEADER {
  EFI_GUID Signature;
  UINT32 FormatVersion;
  UINT32 DataLength;      // stored bytes, header included
  UINT32 ZeroDataLength;  // zero-filled value storage after the stored bytes
  UINT32 TokenTableOffset;
  UINT32 ExtendedMapOffset;
  UINT32 GuidListOffset;
  UINT32 StringPoolOffset;
  UINT32 SizeListOffset;
  UINT32 SkuListOffset;
  UINT32 NameListOffset;  // 0: no names
  UINT16 TokenCount;
  UINT16 ExtendedTokenCount;
  UINT16 GuidCount;
  UINT8 ActiveSku;
  UINT8 Reserved;
};
static_assert(sizeof(CONFIG_DATABASE_HEADER) == 64);
static_assert(offsetof(CONFIG_DATABASE_HEADER, FormatVersion) == 16 &&
              offsetof(CONFIG_DATABASE_HEADER, DataLength) == 20 &&
              offsetof(CONFIG_DATABASE_HEADER, ZeroDataLength) == 24 &&
              offsetof(CONFIG_DATABASE_HEADER, TokenTableOffset) == 28 &&
              offsetof(CONFIG_DATABASE_HEADER, ExtendedMapOffset) == 32 &&
              offsetof(CONFIG_DATABASE_HEADER, GuidListOffset) == 36 &&
              offsetof(CONFIG_DATABASE_HEADER, StringPoolOffset) == 40 &&
              offsetof(CONFIG_DATABASE_HEADER, SizeListOffset) == 44 &&
              offsetof(CONFIG_DATABASE_HEADER, SkuListOffset) == 48 &&
              offsetof(CONFIG_DATABASE_HEADER, NameListOffset) == 52 &&
              offsetof(CONFIG_DATABASE_HEADER, TokenCount) == 56 &&
              offsetof(CONFIG_DATABASE_HEADER, ExtendedTokenCount) == 58 &&
              offsetof(CONFIG_DATABASE_HEADER, GuidCount) == 60 &&
              offsetof(CONFIG_DATABASE_HEADER, ActiveSku) == 62 &&
              offsetof(CONFIG_DATABASE_HEADER, Reserved) == 63);

struct CONFIG_EXTENDED_ENTRY {
  UINT32 ExtendedToken;
  UINT16 SystemToken;  // PEI tokens already counted in
  UINT16 GuidIndex;    // the token space, in the GUID list
};
static_assert(sizeof(CONFIG_EXTENDED_ENTRY) == 8);
static_assert(offsetof(CONFIG_EXTENDED_ENTRY, SystemToken) == 4 &&
              offsetof(CONFIG_EXTENDED_ENTRY, GuidIndex) == 6);

struct CONFIG_VARIABLE_RECORD {
  UINT32 NameOffset;     // string pool: UCS-2 name
  UINT32 DefaultOffset;  // database: the default (string default: its string-pool offset)
  UINT16 GuidIndex;      // vendor GUID, in the GUID list
  UINT16 ValueOffset;    // byte offset of the value inside the variable
};
static_assert(sizeof(CONFIG_VARIABLE_RECORD) == 12);
static_assert(offsetof(CONFIG_VARIABLE_RECORD, DefaultOffset) == 4 &&
              offsetof(CONFIG_VARIABLE_RECORD, GuidIndex) == 8 &&
              offsetof(CONFIG_VARIABLE_RECORD, ValueOffset) == 10);

struct CONFIG_SKU_RECORD {
  UINT32 FirstVariantOffset;
  UINT32 SkuListOffset;  // count byte, then that many SKU IDs
};
static_assert(sizeof(CONFIG_SKU_RECORD) == 8);
static_assert(offsetof(CONFIG_SKU_RECORD, SkuListOffset) == 4);

struct CONFIG_NAME_ENTRY {
  UINT32 SpaceNameOffset;  // string pool: ASCII
  UINT32 TokenNameOffset;  // string pool: ASCII
};
static_assert(sizeof(CONFIG_NAME_ENTRY) == 8);
static_assert(offsetof(CONFIG_NAME_ENTRY, TokenNameOffset) == 4);
#pragma pack(pop)

// Token table entries and the storage words made from them.
inline constexpr UINT32 TOKEN_OFFSET_MASK = 0x00EFFFFF;
inline constexpr UINT32 TOKEN_BOOLEAN = 0x00100000;
inline constexpr UINT32 TOKEN_SIZE_MASK = 0x0F000000;
inline constexpr UINT32 TOKEN_SIZE_SHIFT = 24;
inline constexpr UINT32 TOKEN_KIND_SHIFT = 28;
inline constexpr UINT32 TOKEN_KIND_PLAIN = 0x0;
inline constexpr UINT32 TOKEN_KIND_STRING = 0x1;
inline constexpr UINT32 TOKEN_KIND_PER_SKU = 0x2;
inline constexpr UINT32 TOKEN_KIND_VPD = 0x4;
inline constexpr UINT32 TOKEN_KIND_VARIABLE = 0x8;
inline constexpr UINT32 TOKEN_KIND_VARIABLE_STRING = 0x9;

inline UINT32 TokenOffset(UINT32 Word) {
  return Word & TOKEN_OFFSET_MASK;
}
inline UINT32 TokenSize(UINT32 Word) {
  return (Word & TOKEN_SIZE_MASK) >> TOKEN_SIZE_SHIFT;
}
inline UINT32 TokenKind(UINT32 Word) {
  return Word >> TOKEN_KIND_SHIFT;
}
inline BOOLEAN TokenIsPerSku(UINT32 Word) {
  return (TokenKind(Word) & TOKEN_KIND_PER_SKU) != 0 ? TRUE : FALSE;
}
inline BOOLEAN TokenIsVpd(UINT32 Word) {
  return (TokenKind(Word) & TOKEN_KIND_VPD) != 0 ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------
// Run-time state
// ---------------------------------------------------------------------------

// What entry fixes about a buffer token's sizes.
struct CONFIG_BUFFER_SIZES {
  UINT32 SizeIndex;  // where its entries start in the size list
  // Per-SKU buffers: the largest current size recorded for the listed variants
  // when the database was taken over. Plain variants lie this far apart, and each
  // may hold at most this much: all recorded sizes agree in a database laid out
  // one stride per value size, and where they do not, the largest is the one
  // spacing under which no recorded variant reaches into the next. Fixed for the
  // boot, so that no write can move a variant or make two overlap.
  UINT16 Stride;
  // The current size of the variant stored after the listed ones, which has no
  // entry of its own in the size list: the stride until a write changes it.
  UINT16 UnlistedSize;
};

// One of the two databases.
struct CONFIG_DATABASE {
  UINT8 *Base;
  UINTN Size;  // bytes that may be addressed: stored part and zero-filled part
  // The header as checked at entry. Values may be stored anywhere a damaged
  // database points them, so the places and counts of the tables are never
  // read from the database again (its ActiveSku is live state: see ConfigActiveSku).
  CONFIG_DATABASE_HEADER Header;
  // Per token (buffer tokens only).
  CONFIG_BUFFER_SIZES *Buffers;
  // Per extended-map entry: TRUE for an entry that is not served (its number is 0,
  // or it repeats a pair an earlier entry already names), so that one damaged entry
  // costs that entry alone.
  BOOLEAN *ExtendedSkipped;
};

// Where a token's current value is kept, with the per-SKU indirection resolved.
// The offset is kept apart from the word: a variant may lie at any offset of the
// database, including those that a token table word cannot express.
struct CONFIG_STORAGE {
  UINT32 Word;    // size and boolean bits of the token; its kind without the per-SKU bit
  UINT64 Offset;  // of the value (plain) or its record, from the start of the database
};

// A callback registered on one token.
struct CONFIG_CALLBACK_NODE {
  LIST_LINK Link;
  EFI_PCD_PROTOCOL_CALLBACK Callback;
};

// Held while a value is resolved, read or written.
struct CONFIG_LOCK {
  EFI_TPL OwnerTpl;
  BOOLEAN Held;
};

struct CONFIG_DATABASE_STATE {
  CONFIG_DATABASE Pei;
  CONFIG_DATABASE Dxe;
  // The PEI database when the HOB list hands none over: a header without tokens.
  alignas(8) UINT8 EmptyPei[sizeof(CONFIG_DATABASE_HEADER)];

  UINTN PeiTokenCount;  // P
  UINTN DxeTokenCount;  // D
  UINTN PeiLocalCount;
  UINTN DxeLocalCount;
  UINTN PeiExtendedMapSize;  // bytes
  UINTN DxeExtendedMapSize;
  UINTN PeiGuidListSize;  // bytes
  UINTN DxeGuidListSize;
  BOOLEAN PeiExtendedEmpty;
  BOOLEAN DxeExtendedEmpty;
  BOOLEAN PeiDatabaseEmpty;

  // One list head per system token: the callbacks registered on it, in order.
  LIST_LINK *CallbackLists;
  // While callbacks run, a cancelled node is only marked (its Callback cleared)
  // and freed once the outermost run is over, so that no run steps onto freed memory.
  UINTN CallbackDepth;
  UINTN CancelledNodes;
  // Distinct token spaces, built on the first token-space walk.
  const EFI_GUID **TokenSpaces;
  UINTN TokenSpaceCount;
  // One pool block holds the callback heads, the token-space list and the size
  // indexes of both databases; the DXE copy is the other block.
  VOID *Bookkeeping;

  CONFIG_LOCK Lock;
};

extern CONFIG_DATABASE_STATE gConfigDatabase;

inline const CONFIG_DATABASE_HEADER *DatabaseHeader(const CONFIG_DATABASE *Db) {
  return &Db->Header;
}

// The SKU in force: the DXE database's ActiveSku, as SetSku leaves it.
UINT8 ConfigActiveSku();
VOID ConfigSetActiveSku(UINT8 Sku);

// ---------------------------------------------------------------------------
// Building
// ---------------------------------------------------------------------------

// Finds the DXE database in the image's own firmware file and the PEI database in
// the HOB list, and indexes both. EFI_NOT_FOUND when the HOB list, the firmware
// volume or the raw section is missing, EFI_VOLUME_CORRUPTED for a database whose
// tables do not fit it; nothing stays allocated on failure.
[[nodiscard]] EFI_STATUS ConfigDatabaseBuild();
// The part of the build that works on bytes already at hand: copies the DXE
// database out of DxeImage and uses the PEI database (or none) in place.
[[nodiscard]] EFI_STATUS ConfigDatabaseLoad(const VOID *DxeImage, UINTN DxeImageSize,
                                            VOID *PeiImage, UINTN PeiImageSize);
// Gives back everything the build allocated and forgets both databases.
VOID ConfigDatabaseRelease();

// Finds the data of the first GUID-extension HOB named Guid. EFI_NOT_FOUND when
// the list has none, EFI_VOLUME_CORRUPTED when the walk meets a malformed HOB.
[[nodiscard]] EFI_STATUS HobFindGuidData(const VOID *HobList, const EFI_GUID *Guid, VOID **Data,
                                         UINTN *DataSize);

// ---------------------------------------------------------------------------
// Lookup
// ---------------------------------------------------------------------------
VOID ConfigLockAcquire();
VOID ConfigLockRelease();

// 1 ... P + D.
BOOLEAN TokenIsValid(UINTN Token);
// Local tokens: the first tokens of each database, those without a token space.
BOOLEAN TokenIsLocal(UINTN Token);
BOOLEAN TokenIsPei(UINTN Token);
// The database of a valid token and the token's index in it.
CONFIG_DATABASE *TokenDatabase(UINTN Token, UINTN *Index);
// The raw token table entry of a valid token.
UINT32 TokenEntry(UINTN Token);

// Bytes [Offset, Offset + Length) of the database, or null when they are not all in it.
UINT8 *DatabaseRange(const CONFIG_DATABASE *Db, UINT64 Offset, UINT64 Length);
// Whether a value may be stored at [At, At + Length): inside the database and clear of
// the header and the tables that lookups and walks rely on.
BOOLEAN DatabaseWritable(const CONFIG_DATABASE *Db, const UINT8 *At, UINTN Length);
// The NUL-terminated string at Offset of the string pool, or null when it does not
// end inside the database.
const CHAR8 *StringPoolAscii(const CONFIG_DATABASE *Db, UINT64 Offset);
// A copy, in pool memory the caller frees, of the UCS-2 string at Offset of the
// string pool: a producer may place it at any byte offset, and the variable
// services take names only at an aligned address. Null when it does not end
// inside the database or no memory is left.
CHAR16 *StringPoolUcs2Copy(const CONFIG_DATABASE *Db, UINT64 Offset);
// Entry Index of the GUID list, or null.
const EFI_GUID *GuidListEntry(const CONFIG_DATABASE *Db, UINTN Index);
// Entry Index of the extended-token map, or null for an entry that is not served.
const CONFIG_EXTENDED_ENTRY *ExtendedEntry(const CONFIG_DATABASE *Db, UINTN Index);

// The token's storage with the per-SKU indirection resolved; FALSE when the token
// has no storage (a damaged record, or a kind that stores nothing). Whether the
// value itself lies inside the database is checked where it is used.
BOOLEAN ResolveStorage(UINTN Token, CONFIG_STORAGE *Storage);
// 1, 2, 4, 8, or the current size of a buffer; 0 for an invalid token.
UINTN ValueSize(UINTN Token);
// Current size of a buffer token (by index in its database) and its maximum.
UINTN BufferSizeGet(const CONFIG_DATABASE *Db, UINTN Index, UINTN *MaxSize);
// The most a buffer token's value may hold: its maximum, or for per-SKU plain
// values the stride, which is each variant's slot.
UINTN BufferCapacity(const CONFIG_DATABASE *Db, UINTN Index);
// Stores a new current size. FALSE for VPD tokens, and for a size above the
// capacity, which is then replaced by the capacity.
BOOLEAN BufferSizeSet(const CONFIG_DATABASE *Db, UINTN Index, UINTN *Size);
// Where a buffer token's current size is kept: the size-list entry of the variant
// its value is in, or the driver's own record for the variant after the listed ones.
struct BUFFER_SIZE_SLOT {
  UINT8 *Listed;
  UINT16 *Unlisted;
};
// BufferSizeSet that also gives the slot it wrote and the size that was there
// before, so that a write that fails later puts back that slot's size whichever
// SKU is in force by then.
BOOLEAN BufferSizeSlotSet(const CONFIG_DATABASE *Db, UINTN Index, UINTN *Size,
                          BUFFER_SIZE_SLOT *Slot, UINTN *OldSize);
VOID BufferSizeSlotRestore(const BUFFER_SIZE_SLOT *Slot, UINTN Size);
// The system token of (token space, extended number), or 0.
UINTN ExtendedTokenResolve(const EFI_GUID *Guid, UINTN ExtendedToken);
// The entry of a GUID list that equals Guid, or null.
const EFI_GUID *GuidListFind(const UINT8 *List, UINTN ByteSize, const EFI_GUID *Guid);
// "TokenSpace.Token" or, SpaceOnly, "TokenSpace", in pool memory the caller frees;
// null without a name list or when the names are damaged.
CHAR8 *TokenName(BOOLEAN SpaceOnly, UINTN Token);
EFI_PCD_TYPE TokenType(UINT32 Word);
