// Finding, copying and indexing the two configuration databases, and resolving a
// token number to the storage of its value.
#include "drivers/quindle/database.h"

#include "support/debug_print.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"
#include "uefi/protocol/firmware_volume2.h"

// Serves configuration tokens from two databases, a PEI one used in place and a DXE one copied to
// pool memory, through this one shared state. ConfigDatabaseBuild finds both images and hands them
// to ConfigDatabaseLoad, which checks them, sets the counts and builds the bookkeeping. Token
// numbers start at 1 and run through the PEI tokens, then the DXE ones; TokenDatabase turns a
// number into a database and an index, and from the entry there ResolveStorage works out where the
// value lies. Lookups need a completed load, and ConfigDatabaseRelease returns the state to zero.
constinit CONFIG_DATABASE_STATE gConfigDatabase = {};

// ---------------------------------------------------------------------------
// Checked access
// ---------------------------------------------------------------------------

UINT8 *DatabaseRange(const CONFIG_DATABASE *Db, UINT64 Offset, UINT64 Length) {
  // Both operands are below 2^32 + 2^16 wherever they come from, so the sum cannot wrap.
  if (Offset > Db->Size || Length > Db->Size - Offset) {
    return nullptr;
  }
  // An empty range at the very end is accepted and gives a pointer one past the last byte. With
  // Size 100, offset 96 and length 4 pass, while offset 98 and length 4 fail because only 2 bytes
  // remain.
  return Db->Base + Offset;
}

// Ranges are half open, so neighbours do not overlap: [0, 4) and [4, 8) fail the second
// comparison, 4 < 4. An empty range overlaps nothing, which lets callers pass absent tables with
// length 0.
static BOOLEAN Overlaps(UINT64 Start, UINT64 Length, UINT64 TableStart, UINT64 TableLength) {
  return (Length != 0 && TableLength != 0 && Start < TableStart + TableLength &&
          TableStart < Start + Length)
             ? TRUE
             : FALSE;
}

// Refuses a write that touches the header or one of the tables the lookups rely on. Those were
// checked once, at load, and are read without a new check afterwards, so a value written over them
// would undo that check.
BOOLEAN DatabaseWritable(const CONFIG_DATABASE *Db, const UINT8 *At, UINTN Length) {
  // The comparison with Base must come first: the subtraction is taken as unsigned, and an address
  // below Base would turn into a huge offset.
  if (At < Db->Base || (UINTN)(At - Db->Base) > Db->Size ||
      Length > Db->Size - (UINTN)(At - Db->Base)) {
    return FALSE;
  }
  const CONFIG_DATABASE_HEADER *H = DatabaseHeader(Db);
  UINT64 Start = (UINT64)(At - Db->Base);
  UINT64 Names = H->NameListOffset == 0 ? 0 : (UINT64)H->TokenCount * sizeof(CONFIG_NAME_ENTRY);
  if (Overlaps(Start, Length, 0, sizeof(CONFIG_DATABASE_HEADER)) ||
      Overlaps(Start, Length, H->TokenTableOffset, (UINT64)H->TokenCount * sizeof(UINT32)) ||
      Overlaps(Start, Length, H->ExtendedMapOffset,
               (UINT64)H->ExtendedTokenCount * sizeof(CONFIG_EXTENDED_ENTRY)) ||
      Overlaps(Start, Length, H->GuidListOffset, (UINT64)H->GuidCount * sizeof(EFI_GUID)) ||
      Overlaps(Start, Length, H->NameListOffset, Names)) {
    return FALSE;
  }
  return TRUE;
}

// Gives a pointer only when a terminator is found before the database ends, so a caller may
// measure or copy the string without a limit of its own. Offset counts from the start of the
// string pool, not of the database.
const CHAR8 *StringPoolAscii(const CONFIG_DATABASE *Db, UINT64 Offset) {
  UINT64 Start = (UINT64)DatabaseHeader(Db)->StringPoolOffset + Offset;
  if (Start >= Db->Size) {
    return nullptr;
  }
  for (UINT64 At = Start; At < Db->Size; At++) {
    if (Db->Base[At] == 0) {
      return reinterpret_cast<const CHAR8 *>(Db->Base + Start);
    }
  }
  return nullptr;
}

CHAR16 *StringPoolUcs2Copy(const CONFIG_DATABASE *Db, UINT64 Offset) {
  UINT64 Start = (UINT64)DatabaseHeader(Db)->StringPoolOffset + Offset;
  if (Start >= Db->Size) {
    return nullptr;
  }
  for (UINT64 At = Start; At + 2 <= Db->Size; At += 2) {
    if (Db->Base[At] == 0 && Db->Base[At + 1] == 0) {
      return static_cast<CHAR16 *>(PoolAllocateCopy((UINTN)(At + 2 - Start), Db->Base + Start));
    }
  }
  return nullptr;
}

// Index often comes from an extended map entry, whose contents are not checked at load, so callers
// have to handle null.
const EFI_GUID *GuidListEntry(const CONFIG_DATABASE *Db, UINTN Index) {
  const CONFIG_DATABASE_HEADER *Header = DatabaseHeader(Db);
  if (Index >= Header->GuidCount) {
    return nullptr;
  }
  // The list's place was checked at entry.
  return reinterpret_cast<const EFI_GUID *>(Db->Base + Header->GuidListOffset +
                                            Index * sizeof(EFI_GUID));
}

// An empty map may carry any offset, because TableFits accepts a count of 0. The pointer may
// therefore be followed only for entries below ExtendedTokenCount.
static const CONFIG_EXTENDED_ENTRY *ExtendedMap(const CONFIG_DATABASE *Db) {
  return reinterpret_cast<const CONFIG_EXTENDED_ENTRY *>(Db->Base +
                                                         DatabaseHeader(Db)->ExtendedMapOffset);
}

const CONFIG_EXTENDED_ENTRY *ExtendedEntry(const CONFIG_DATABASE *Db, UINTN Index) {
  if (Index >= DatabaseHeader(Db)->ExtendedTokenCount ||
      (Db->ExtendedSkipped != nullptr && Db->ExtendedSkipped[Index])) {
    return nullptr;
  }
  return ExtendedMap(Db) + Index;
}

// Index is not tested here; it must be below the database's token count, as it is when it comes
// from TokenDatabase with a valid token.
static UINT32 EntryAt(const CONFIG_DATABASE *Db, UINTN Index) {
  return LoadLe32(Db->Base + DatabaseHeader(Db)->TokenTableOffset + Index * sizeof(UINT32));
}

// ---------------------------------------------------------------------------
// Token numbers
// ---------------------------------------------------------------------------

BOOLEAN TokenIsValid(UINTN Token) {
  const CONFIG_DATABASE_STATE &S = gConfigDatabase;
  // Number 0 is never a token, which lets the resolving functions return it for "not found". With
  // 3 PEI and 5 DXE tokens the valid numbers are 1 to 8.
  return (Token >= 1 && Token <= S.PeiTokenCount + S.DxeTokenCount) ? TRUE : FALSE;
}

// Also TRUE for number 0, so the answer means something only after TokenIsValid.
BOOLEAN TokenIsPei(UINTN Token) {
  return Token <= gConfigDatabase.PeiTokenCount ? TRUE : FALSE;
}

// Local tokens, those without an extended number, come first within each database's range. With 10
// PEI tokens of which 4 are extended, 1 to 6 are local and 7 to 10 are not; if the DXE database
// has 8 local ones, they are 11 to 18.
BOOLEAN TokenIsLocal(UINTN Token) {
  const CONFIG_DATABASE_STATE &S = gConfigDatabase;
  if (Token >= 1 && Token <= S.PeiLocalCount) {
    return TRUE;
  }
  return (Token > S.PeiTokenCount && Token <= S.PeiTokenCount + S.DxeLocalCount) ? TRUE : FALSE;
}

// Token must be valid: 0 would wrap the index. With 10 PEI tokens, 10 gives PEI index 9 and 11
// gives DXE index 0.
CONFIG_DATABASE *TokenDatabase(UINTN Token, UINTN *Index) {
  CONFIG_DATABASE_STATE &S = gConfigDatabase;
  if (Token <= S.PeiTokenCount) {
    *Index = Token - 1;
    return &S.Pei;
  }
  *Index = Token - S.PeiTokenCount - 1;
  return &S.Dxe;
}

UINT32 TokenEntry(UINTN Token) {
  UINTN Index = 0;
  const CONFIG_DATABASE *Db = TokenDatabase(Token, &Index);
  return EntryAt(Db, Index);
}

// ---------------------------------------------------------------------------
// Per-SKU variants and buffer sizes
// ---------------------------------------------------------------------------

// The variants of a per-SKU token: where the first one is stored, how many there
// are, and which one the active SKU selects (Count when none does).
struct SKU_SELECTION {
  // Database offset of variant 0; ResolveStorage adds the stride times Index to reach the selected
  // one.
  UINT32 First;
  // Read from a single byte, so at most 255. The variant stored after the listed ones is not
  // counted.
  UINTN Count;
  // Runs from 0 to Count inclusive, so it must be compared with Count before it is used to index
  // the ID list or the size list.
  UINTN Index;
};

// The DXE copy holds the active SKU for both databases, so PEI tokens follow it too. It needs a
// loaded database, as Base is null otherwise.
UINT8 ConfigActiveSku() {
  return gConfigDatabase.Dxe.Base[offsetof(CONFIG_DATABASE_HEADER, ActiveSku)];
}

// Nothing has to be recomputed after a change: SkuSelect reads the byte on every call, and the
// size positions and strides do not depend on which SKU is active.
VOID ConfigSetActiveSku(UINT8 Sku) {
  gConfigDatabase.Dxe.Base[offsetof(CONFIG_DATABASE_HEADER, ActiveSku)] = Sku;
}

// Follows the token's SKU record to a count byte and that many IDs. With IDs 0, 2, 5 an active SKU
// 5 gives Index 2 and an active SKU 7 falls back to Index 0; with IDs 2, 5 an active SKU 7 gives
// Index 2, which equals Count. FALSE means that the record or its list lies outside the database,
// and Selection is then left as it was.
static BOOLEAN SkuSelect(const CONFIG_DATABASE *Db, UINT32 Entry, SKU_SELECTION *Selection) {
  const UINT8 *Record = DatabaseRange(Db, TokenOffset(Entry), sizeof(CONFIG_SKU_RECORD));
  if (Record == nullptr) {
    return FALSE;
  }
  UINT32 ListOffset = LoadLe32(Record + offsetof(CONFIG_SKU_RECORD, SkuListOffset));
  const UINT8 *Count = DatabaseRange(Db, ListOffset, 1);
  if (Count == nullptr) {
    return FALSE;
  }
  // Widened before adding 1, since a list offset of 0xFFFFFFFF would otherwise wrap to 0 and pass
  // the range check.
  const UINT8 *Ids = DatabaseRange(Db, (UINT64)ListOffset + 1, *Count);
  if (Ids == nullptr) {
    return FALSE;
  }
  Selection->First = LoadLe32(Record + offsetof(CONFIG_SKU_RECORD, FirstVariantOffset));
  Selection->Count = *Count;
  // The active SKU's own variant, else the default SKU's (ID 0), else the default
  // stored after the listed variants (Index = Count).
  UINT8 Active = ConfigActiveSku();
  UINTN Default = Selection->Count;
  for (UINTN Position = 0; Position < Selection->Count; Position++) {
    if (Ids[Position] == Active) {
      Selection->Index = Position;
      return TRUE;
    }
    if (Ids[Position] == 0 && Default == Selection->Count) {
      Default = Position;
    }
  }
  Selection->Index = Default;
  return TRUE;
}

// How many size-list entries a buffer token owns.
static UINTN SizeEntriesOf(const CONFIG_DATABASE *Db, UINT32 Entry) {
  // These two entries are the maximum size and then the current size. A per-SKU token has the
  // maximum and one current size per listed variant, so three SKUs take four entries.
  if (!TokenIsPerSku(Entry) || TokenIsVpd(Entry)) {
    return 2;
  }
  SKU_SELECTION Selection = {};
  if (!SkuSelect(Db, Entry, &Selection)) {
    return 1;
  }
  return 1 + Selection.Count;
}

// Entry Position of the size list, or null when it lies outside the database.
static UINT8 *SizeListEntry(const CONFIG_DATABASE *Db, UINT64 Position) {
  // CheckHeader does not test where the size list lies, so the range is checked at each access
  // instead.
  return DatabaseRange(Db, DatabaseHeader(Db)->SizeListOffset + Position * sizeof(UINT16),
                       sizeof(UINT16));
}

// Where the current size of a buffer token is kept: the size-list entry of the
// same variant as the value itself, so that size and contents always belong to
// one SKU.
static BOOLEAN CurrentSizePlace(const CONFIG_DATABASE *Db, UINTN Index, UINT32 Entry,
                                BUFFER_SIZE_SLOT *Place) {
  Place->Listed = nullptr;
  Place->Unlisted = nullptr;
  UINTN Slot = 1;
  if (TokenIsPerSku(Entry)) {
    SKU_SELECTION Selection = {};
    if (!SkuSelect(Db, Entry, &Selection)) {
      return FALSE;
    }
    if (Selection.Index == Selection.Count) {
      Place->Unlisted = &Db->Buffers[Index].UnlistedSize;
      return TRUE;
    }
    Slot += Selection.Index;
  }
  Place->Listed = SizeListEntry(Db, (UINT64)Db->Buffers[Index].SizeIndex + Slot);
  return Place->Listed != nullptr ? TRUE : FALSE;
}

// Only this kind keeps the variants' bytes themselves one stride apart. ResolveStorage steps
// through the other kinds by the size of an offset or a variable record, so the stride does not
// bound their values.
static BOOLEAN IsPerSkuPlainBuffer(UINT32 Entry) {
  return (TokenIsPerSku(Entry) && TokenSize(Entry) == 0 &&
          (TokenKind(Entry) & ~TOKEN_KIND_PER_SKU) == TOKEN_KIND_PLAIN)
             ? TRUE
             : FALSE;
}

static UINTN MaximumSize(const CONFIG_DATABASE *Db, UINTN Index) {
  const UINT8 *Maximum = SizeListEntry(Db, Db->Buffers[Index].SizeIndex);
  // An unreadable maximum counts as 0, which leaves the token no capacity unless it is a per-SKU
  // plain buffer, and FixStrides holds that stride to the same maximum.
  return Maximum == nullptr ? 0 : LoadLe16(Maximum);
}

// The capacity of a buffer token whose entry and maximum are at hand.
static UINTN CapacityOf(const CONFIG_DATABASE *Db, UINTN Index, UINT32 Entry, UINTN Maximum) {
  // The stride can be below the maximum. With a stride of 16 and a maximum of 32, a 20-byte value
  // would run 4 bytes into the next variant.
  return IsPerSkuPlainBuffer(Entry) ? Db->Buffers[Index].Stride : Maximum;
}

UINTN BufferCapacity(const CONFIG_DATABASE *Db, UINTN Index) {
  return CapacityOf(Db, Index, EntryAt(Db, Index), MaximumSize(Db, Index));
}

UINTN BufferSizeGet(const CONFIG_DATABASE *Db, UINTN Index, UINTN *MaxSize) {
  UINT32 Entry = EntryAt(Db, Index);
  *MaxSize = MaximumSize(Db, Index);
  if (TokenIsVpd(Entry)) {
    return *MaxSize;
  }
  BUFFER_SIZE_SLOT Place = {};
  if (!CurrentSizePlace(Db, Index, Entry, &Place)) {
    return 0;
  }
  // Storage is checked for the capacity: a larger current size can only come from
  // a damaged size list, and would lead a caller past the value.
  UINTN Size = Place.Listed != nullptr ? LoadLe16(Place.Listed) : *Place.Unlisted;
  UINTN Capacity = CapacityOf(Db, Index, Entry, *MaxSize);
  return Size > Capacity ? Capacity : Size;
}

BOOLEAN BufferSizeSlotSet(const CONFIG_DATABASE *Db, UINTN Index, UINTN *Size,
                          BUFFER_SIZE_SLOT *Slot, UINTN *OldSize) {
  UINT32 Entry = EntryAt(Db, Index);
  if (TokenIsVpd(Entry)) {
    return FALSE;
  }
  // All-ones ("as much as fits") is above every capacity and is answered the same way.
  UINTN Capacity = BufferCapacity(Db, Index);
  if (*Size > Capacity) {
    *Size = Capacity;
    return FALSE;
  }
  if (!CurrentSizePlace(Db, Index, Entry, Slot)) {
    return FALSE;
  }
  if (Slot->Unlisted != nullptr) {
    *OldSize = *Slot->Unlisted;
    *Slot->Unlisted = (UINT16)*Size;
    return TRUE;
  }
  if (!DatabaseWritable(Db, Slot->Listed, sizeof(UINT16))) {
    return FALSE;
  }
  *OldSize = LoadLe16(Slot->Listed);
  StoreLe16(Slot->Listed, (UINT16)*Size);
  return TRUE;
}

BOOLEAN BufferSizeSet(const CONFIG_DATABASE *Db, UINTN Index, UINTN *Size) {
  BUFFER_SIZE_SLOT Slot = {};
  UINTN OldSize = 0;
  return BufferSizeSlotSet(Db, Index, Size, &Slot, &OldSize);
}

VOID BufferSizeSlotRestore(const BUFFER_SIZE_SLOT *Slot, UINTN Size) {
  if (Slot->Unlisted != nullptr) {
    *Slot->Unlisted = (UINT16)Size;
  } else if (Slot->Listed != nullptr) {
    StoreLe16(Slot->Listed, (UINT16)Size);
  }
}

// ---------------------------------------------------------------------------
// Storage
// ---------------------------------------------------------------------------

BOOLEAN ResolveStorage(UINTN Token, CONFIG_STORAGE *Storage) {
  UINTN Index = 0;
  const CONFIG_DATABASE *Db = TokenDatabase(Token, &Index);
  UINT32 Entry = EntryAt(Db, Index);
  if (!TokenIsPerSku(Entry)) {
    Storage->Word = Entry;
    Storage->Offset = TokenOffset(Entry);
    return TRUE;
  }

  SKU_SELECTION Selection = {};
  if (!SkuSelect(Db, Entry, &Selection)) {
    return FALSE;
  }
  UINT32 Kind = TokenKind(Entry) & ~TOKEN_KIND_PER_SKU;
  UINT64 Stride = 0;
  switch (Kind) {
    case TOKEN_KIND_PLAIN:
      Stride = TokenSize(Entry);
      if (Stride == 0) {
        // An entry size of 0 marks a buffer, whose variants are spaced by the stride that
        // FixStrides set at load.
        Stride = Db->Buffers[Index].Stride;
      }
      break;
    case TOKEN_KIND_STRING:
    case TOKEN_KIND_VPD:
      Stride = sizeof(UINT32);
      break;
    case TOKEN_KIND_VARIABLE:
    case TOKEN_KIND_VARIABLE_STRING:
      Stride = sizeof(CONFIG_VARIABLE_RECORD);
      break;
    default:
      return FALSE;
  }
  // The result reads like the entry of a token that is not per-SKU, so callers need no second code
  // path. The old offset bits are left out, since they led to the SKU record and Storage->Offset
  // now gives the place.
  Storage->Word = (Entry & (TOKEN_BOOLEAN | TOKEN_SIZE_MASK)) | (Kind << TOKEN_KIND_SHIFT);
  // For example, First 0x1000, stride 8 and Index 2 give 0x1010. When no SKU matched, Index equals
  // Count and the same sum reaches the variant after the listed ones.
  Storage->Offset = (UINT64)Selection.First + Stride * Selection.Index;
  return TRUE;
}

// Returns 0 for an invalid token, but also for a buffer that is currently empty, so 0 alone does
// not prove that the token is missing.
UINTN ValueSize(UINTN Token) {
  if (!TokenIsValid(Token)) {
    return 0;
  }
  UINTN Index = 0;
  const CONFIG_DATABASE *Db = TokenDatabase(Token, &Index);
  UINT32 Size = TokenSize(EntryAt(Db, Index));
  if (Size != 0) {
    return Size;
  }
  UINTN Maximum = 0;
  return BufferSizeGet(Db, Index, &Maximum);
}

const EFI_GUID *GuidListFind(const UINT8 *List, UINTN ByteSize, const EFI_GUID *Guid) {
  for (UINTN At = 0; At + sizeof(EFI_GUID) <= ByteSize; At += sizeof(EFI_GUID)) {
    if (GuidEqual(List + At, Guid)) {
      return reinterpret_cast<const EFI_GUID *>(List + At);
    }
  }
  return nullptr;
}

static UINTN ResolveIn(const CONFIG_DATABASE *Db, UINTN GuidListSize, const EFI_GUID *Guid,
                       UINTN ExtendedToken) {
  const CONFIG_DATABASE_HEADER *Header = DatabaseHeader(Db);
  const EFI_GUID *Match = GuidListFind(Db->Base + Header->GuidListOffset, GuidListSize, Guid);
  if (Match == nullptr) {
    return 0;
  }
  UINTN GuidIndex =
      (UINTN)(reinterpret_cast<const UINT8 *>(Match) - (Db->Base + Header->GuidListOffset)) /
      sizeof(EFI_GUID);
  for (UINTN Index = 0; Index < Header->ExtendedTokenCount; Index++) {
    const CONFIG_EXTENDED_ENTRY *Entry = ExtendedEntry(Db, Index);
    if (Entry != nullptr && LoadLe32(&Entry->ExtendedToken) == ExtendedToken &&
        LoadLe16(&Entry->GuidIndex) == GuidIndex) {
      UINTN Token = LoadLe16(&Entry->SystemToken);
      return TokenIsValid(Token) ? Token : 0;
    }
  }
  return 0;
}

// The order of the two searches does not affect which token is found, because a load fails when
// both maps give one extended number in the same token space.
UINTN ExtendedTokenResolve(const EFI_GUID *Guid, UINTN ExtendedToken) {
  const CONFIG_DATABASE_STATE &S = gConfigDatabase;
  if (Guid == nullptr) {
    return 0;
  }
  if (!S.PeiDatabaseEmpty) {
    UINTN Token = ResolveIn(&S.Pei, S.PeiGuidListSize, Guid, ExtendedToken);
    if (Token != 0) {
      return Token;
    }
  }
  return ResolveIn(&S.Dxe, S.DxeGuidListSize, Guid, ExtendedToken);
}

// The caller owns the returned string and frees it with PoolFree. Null covers an invalid token, a
// database without names, an unterminated name and a failed allocation.
CHAR8 *TokenName(BOOLEAN SpaceOnly, UINTN Token) {
  if (!TokenIsValid(Token)) {
    return nullptr;
  }
  UINTN Index = 0;
  const CONFIG_DATABASE *Db = TokenDatabase(Token, &Index);
  const CONFIG_DATABASE_HEADER *Header = DatabaseHeader(Db);
  if (Header->NameListOffset == 0) {
    return nullptr;
  }
  const UINT8 *Entry = Db->Base + Header->NameListOffset + Index * sizeof(CONFIG_NAME_ENTRY);
  const CHAR8 *Space =
      StringPoolAscii(Db, LoadLe32(Entry + offsetof(CONFIG_NAME_ENTRY, SpaceNameOffset)));
  if (Space == nullptr) {
    return nullptr;
  }
  if (SpaceOnly) {
    return static_cast<CHAR8 *>(PoolAllocateCopy(AsciiSize(Space), Space));
  }
  const CHAR8 *Name =
      StringPoolAscii(Db, LoadLe32(Entry + offsetof(CONFIG_NAME_ENTRY, TokenNameOffset)));
  if (Name == nullptr) {
    return nullptr;
  }
  UINTN SpaceLength = AsciiLength(Space);
  // The 1 is for the dot, and AsciiSize already includes the terminator: a space name of 6
  // characters and a token name of 5 need 6 + 1 + 6 = 13 bytes.
  CHAR8 *Full = static_cast<CHAR8 *>(PoolAllocateZero(SpaceLength + 1 + AsciiSize(Name)));
  if (Full == nullptr) {
    return nullptr;
  }
  MemMove(Full, Space, SpaceLength);
  Full[SpaceLength] = '.';
  AsciiCopy(Full + SpaceLength + 1, Name);
  return Full;
}

EFI_PCD_TYPE TokenType(UINT32 Word) {
  switch (TokenSize(Word)) {
    case 0:
      return EFI_PCD_TYPE_PTR;
    case 1:
      return (Word & TOKEN_BOOLEAN) != 0 ? EFI_PCD_TYPE_BOOL : EFI_PCD_TYPE_8;
    case 2:
      return EFI_PCD_TYPE_16;
    case 4:
      return EFI_PCD_TYPE_32;
    case 8:
      return EFI_PCD_TYPE_64;
    // A width not listed above is reported as 8-bit rather than as an error.
    default:
      return EFI_PCD_TYPE_8;
  }
}

// ---------------------------------------------------------------------------
// The lock
// ---------------------------------------------------------------------------

VOID ConfigLockAcquire() {
  // The previous level is stored only after the raise, so a notification cannot come between and
  // overwrite it. The lock does not nest: a second acquire would store TPL_NOTIFY as the level to
  // return to.
  EFI_TPL Previous = gBS->RaiseTPL(TPL_NOTIFY);
  gConfigDatabase.Lock.OwnerTpl = Previous;
  gConfigDatabase.Lock.Held = TRUE;
}

VOID ConfigLockRelease() {
  // Read before the restore, because lowering the level can run pending notifications, and one
  // that takes the lock overwrites OwnerTpl.
  EFI_TPL Previous = gConfigDatabase.Lock.OwnerTpl;
  gConfigDatabase.Lock.Held = FALSE;
  gBS->RestoreTPL(Previous);
}

// ---------------------------------------------------------------------------
// Building
// ---------------------------------------------------------------------------

// A table of Count entries of EntrySize bytes at Offset lies inside the stored part.
static BOOLEAN TableFits(UINT32 DataLength, UINT32 Offset, UINT64 Count, UINT64 EntrySize) {
  if (Count == 0) {
    return TRUE;
  }
  // Computed in 64 bits, so a large 32-bit offset or count cannot wrap into range. With DataLength
  // 256 and offset 240, four 4-byte entries end at 256 and fit, while five do not.
  return (UINT64)Offset + Count * EntrySize <= DataLength ? TRUE : FALSE;
}

// Checks what entry relies on: the header fits, the stored part fits the image,
// and every fixed table lies inside the stored part. Gives the bytes the database
// needs at run time.
static EFI_STATUS CheckHeader(const UINT8 *Image, UINTN ImageSize, UINT64 *RunTimeSize) {
  if (Image == nullptr || ImageSize < sizeof(CONFIG_DATABASE_HEADER)) {
    return EFI_VOLUME_CORRUPTED;
  }
  const CONFIG_DATABASE_HEADER *Header = reinterpret_cast<const CONFIG_DATABASE_HEADER *>(Image);
  UINT32 DataLength = Header->DataLength;
  // The zero part is not stored in the image, so only DataLength is compared with ImageSize, and
  // the sum only with the overall limit.
  UINT64 Total = (UINT64)DataLength + Header->ZeroDataLength;
  if (DataLength < sizeof(CONFIG_DATABASE_HEADER) || DataLength > ImageSize ||
      Total > CONFIG_DATABASE_SIZE_LIMIT) {
    return EFI_VOLUME_CORRUPTED;
  }
  // The first comparison also protects the local counts, which ConfigDatabaseLoad gets by
  // subtracting the extended count from the token count.
  if (Header->ExtendedTokenCount > Header->TokenCount ||
      !TableFits(DataLength, Header->TokenTableOffset, Header->TokenCount, sizeof(UINT32)) ||
      !TableFits(DataLength, Header->ExtendedMapOffset, Header->ExtendedTokenCount,
                 sizeof(CONFIG_EXTENDED_ENTRY)) ||
      !TableFits(DataLength, Header->GuidListOffset, Header->GuidCount, sizeof(EFI_GUID))) {
    return EFI_VOLUME_CORRUPTED;
  }
  if (Header->NameListOffset != 0 && !TableFits(DataLength, Header->NameListOffset,
                                                Header->TokenCount, sizeof(CONFIG_NAME_ENTRY))) {
    return EFI_VOLUME_CORRUPTED;
  }
  *RunTimeSize = Total;
  return EFI_SUCCESS;
}

// The list carries no token numbers, so a token's place is the running total of the entries owned
// by buffer tokens before it. A plain buffer, a 4-byte value and a per-SKU buffer with three
// variants get SizeIndex 0, 2 and 2, and the total then stands at 6; the value's own index is not
// used.
static VOID IndexSizeList(CONFIG_DATABASE *Db, UINTN TokenCount) {
  UINT64 Next = 0;
  for (UINTN Index = 0; Index < TokenCount; Index++) {
    // Entries past 2^32 are out of every database; they fail the range check later.
    Db->Buffers[Index].SizeIndex = Next > 0xFFFFFFFFULL ? 0xFFFFFFFFU : (UINT32)Next;
    UINT32 Entry = EntryAt(Db, Index);
    if (TokenSize(Entry) == 0) {
      Next += SizeEntriesOf(Db, Entry);
    }
  }
}

// The stride of each per-SKU buffer, from the sizes the database records for its
// listed variants (held to the maximum, as every current size is).
static VOID FixStrides(CONFIG_DATABASE *Db, UINTN TokenCount) {
  // This must run after IndexSizeList, and only once per load, before sizes can be changed: the
  // variants lie where the recorded sizes put them, so a stride taken from later sizes would move
  // them.
  for (UINTN Index = 0; Index < TokenCount; Index++) {
    UINT32 Entry = EntryAt(Db, Index);
    SKU_SELECTION Selection = {};
    if (TokenSize(Entry) != 0 || !TokenIsPerSku(Entry) || TokenIsVpd(Entry) ||
        !SkuSelect(Db, Entry, &Selection)) {
      continue;
    }
    UINTN Maximum = MaximumSize(Db, Index);
    UINTN Largest = 0;
    for (UINTN Variant = 0; Variant < Selection.Count; Variant++) {
      const UINT8 *Size = SizeListEntry(Db, (UINT64)Db->Buffers[Index].SizeIndex + 1 + Variant);
      if (Size != nullptr && LoadLe16(Size) > Largest) {
        Largest = LoadLe16(Size);
      }
    }
    // With a maximum of 32 and recorded sizes 10, 24 and 16 the stride is 24. The unlisted variant
    // has no recorded size and starts with the full stride.
    Db->Buffers[Index].Stride = (UINT16)(Largest > Maximum ? Maximum : Largest);
    Db->Buffers[Index].UnlistedSize = Db->Buffers[Index].Stride;
  }
}

// Each (token space, extended number) may name one token only, across both
// databases, and never with number 0: a token-space walk over a map that
// repeats one, or hands out 0, would never end. Whether an entry before Before
// in Db (all of them: ~0) already names the pair.
static BOOLEAN ExtendedPairIsServed(const CONFIG_DATABASE *Db, UINTN Before, const EFI_GUID *Space,
                                    UINT32 Number) {
  UINTN Count = DatabaseHeader(Db)->ExtendedTokenCount;
  for (UINTN Index = 0; Index < Count && Index < Before; Index++) {
    const CONFIG_EXTENDED_ENTRY *Entry = ExtendedEntry(Db, Index);
    const EFI_GUID *Other =
        Entry == nullptr ? nullptr : GuidListEntry(Db, LoadLe16(&Entry->GuidIndex));
    if (Other != nullptr && LoadLe32(&Entry->ExtendedToken) == Number && GuidEqual(Other, Space)) {
      return TRUE;
    }
  }
  return FALSE;
}

// Marks the entries that are not served: number 0 (it starts a walk and names a
// token space, so no token can have it), and a pair already named by an earlier
// entry of the same database or by any PEI entry. The rest are served, and the
// integrator is told which entries were left out.
static VOID SkipDamagedExtendedEntries() {
  CONFIG_DATABASE_STATE &S = gConfigDatabase;
  CONFIG_DATABASE *Databases[] = {&S.Pei, &S.Dxe};
  for (UINTN Which = 0; Which < 2; Which++) {
    CONFIG_DATABASE *Db = Databases[Which];
    const CONFIG_EXTENDED_ENTRY *Map = ExtendedMap(Db);
    for (UINTN Index = 0; Index < DatabaseHeader(Db)->ExtendedTokenCount; Index++) {
      const EFI_GUID *Space = GuidListEntry(Db, LoadLe16(&Map[Index].GuidIndex));
      if (Space == nullptr) {
        continue;
      }
      UINT32 Number = LoadLe32(&Map[Index].ExtendedToken);
      BOOLEAN Repeated = ExtendedPairIsServed(Db, Index, Space, Number) ||
                         (Which == 1 && ExtendedPairIsServed(&S.Pei, ~(UINTN)0, Space, Number));
      if (Number == 0 || Repeated) {
        Db->ExtendedSkipped[Index] = TRUE;
        DebugPrint(
            u"Quindle: %s database, extended map entry %d (token space %g, number 0x%x) "
            u"skipped: %s",
            Which == 0 ? u"PEI" : u"DXE", (UINT32)Index, Space, Number,
            Number == 0 ? u"number 0 names no token" : u"the pair is already named");
      }
    }
  }
}

EFI_STATUS ConfigDatabaseLoad(const VOID *DxeImage, UINTN DxeImageSize, VOID *PeiImage,
                              UINTN PeiImageSize) {
  CONFIG_DATABASE_STATE &S = gConfigDatabase;
  ConfigDatabaseRelease();

  UINT64 DxeSize = 0;
  EFI_STATUS Status = CheckHeader(static_cast<const UINT8 *>(DxeImage), DxeImageSize, &DxeSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 PeiSize = sizeof(S.EmptyPei);
  if (PeiImage != nullptr) {
    Status = CheckHeader(static_cast<const UINT8 *>(PeiImage), PeiImageSize, &PeiSize);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // The PEI database lives in its HOB: only what the HOB holds can be addressed.
    if (PeiSize > PeiImageSize) {
      PeiSize = PeiImageSize;
    }
  }

  UINT8 *Copy = static_cast<UINT8 *>(PoolAllocateZero(DxeSize));
  if (Copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  MemMove(Copy, DxeImage, reinterpret_cast<const CONFIG_DATABASE_HEADER *>(DxeImage)->DataLength);
  S.Dxe.Base = Copy;
  S.Dxe.Size = DxeSize;
  if (PeiImage != nullptr) {
    S.Pei.Base = static_cast<UINT8 *>(PeiImage);
  } else {
    MemZero(S.EmptyPei, sizeof(S.EmptyPei));
    S.Pei.Base = S.EmptyPei;
  }
  S.Pei.Size = PeiSize;
  MemMove(&S.Dxe.Header, S.Dxe.Base, sizeof(CONFIG_DATABASE_HEADER));
  MemMove(&S.Pei.Header, S.Pei.Base, sizeof(CONFIG_DATABASE_HEADER));
  if (PeiImage != nullptr) {
    ConfigSetActiveSku(S.Pei.Base[offsetof(CONFIG_DATABASE_HEADER, ActiveSku)]);
  }

  const CONFIG_DATABASE_HEADER *Pei = DatabaseHeader(&S.Pei);
  const CONFIG_DATABASE_HEADER *Dxe = DatabaseHeader(&S.Dxe);
  S.PeiTokenCount = Pei->TokenCount;
  S.DxeTokenCount = Dxe->TokenCount;
  S.PeiLocalCount = (UINTN)Pei->TokenCount - Pei->ExtendedTokenCount;
  S.DxeLocalCount = (UINTN)Dxe->TokenCount - Dxe->ExtendedTokenCount;
  S.PeiExtendedMapSize = (UINTN)Pei->ExtendedTokenCount * sizeof(CONFIG_EXTENDED_ENTRY);
  S.DxeExtendedMapSize = (UINTN)Dxe->ExtendedTokenCount * sizeof(CONFIG_EXTENDED_ENTRY);
  S.PeiGuidListSize = (UINTN)Pei->GuidCount * sizeof(EFI_GUID);
  S.DxeGuidListSize = (UINTN)Dxe->GuidCount * sizeof(EFI_GUID);
  S.PeiExtendedEmpty = Pei->ExtendedTokenCount == 0 ? TRUE : FALSE;
  S.DxeExtendedEmpty = Dxe->ExtendedTokenCount == 0 ? TRUE : FALSE;
  S.PeiDatabaseEmpty = S.PeiTokenCount == 0 ? TRUE : FALSE;

  UINTN Tokens = S.PeiTokenCount + S.DxeTokenCount;
  UINTN Spaces = (UINTN)Pei->ExtendedTokenCount + Dxe->ExtendedTokenCount;
  UINTN HeadBytes = Tokens * sizeof(LIST_LINK);
  UINTN SpaceBytes = Spaces * sizeof(const EFI_GUID *);
  UINTN IndexBytes = Tokens * sizeof(CONFIG_BUFFER_SIZES);
  UINTN SkipBytes = Spaces * sizeof(BOOLEAN);
  if (HeadBytes + SpaceBytes + IndexBytes + SkipBytes != 0) {
    UINT8 *Block =
        static_cast<UINT8 *>(PoolAllocateZero(HeadBytes + SpaceBytes + IndexBytes + SkipBytes));
    if (Block == nullptr) {
      ConfigDatabaseRelease();
      return EFI_OUT_OF_RESOURCES;
    }
    S.Bookkeeping = Block;
    S.CallbackLists = reinterpret_cast<LIST_LINK *>(Block);
    S.TokenSpaces = reinterpret_cast<const EFI_GUID **>(Block + HeadBytes);
    S.Pei.Buffers = reinterpret_cast<CONFIG_BUFFER_SIZES *>(Block + HeadBytes + SpaceBytes);
    S.Dxe.Buffers = S.Pei.Buffers + S.PeiTokenCount;
    S.Pei.ExtendedSkipped =
        reinterpret_cast<BOOLEAN *>(Block + HeadBytes + SpaceBytes + IndexBytes);
    S.Dxe.ExtendedSkipped = S.Pei.ExtendedSkipped + Pei->ExtendedTokenCount;
    SkipDamagedExtendedEntries();
    for (UINTN Token = 0; Token < Tokens; Token++) {
      ListInit(&S.CallbackLists[Token]);
    }
    IndexSizeList(&S.Pei, S.PeiTokenCount);
    IndexSizeList(&S.Dxe, S.DxeTokenCount);
    FixStrides(&S.Pei, S.PeiTokenCount);
    FixStrides(&S.Dxe, S.DxeTokenCount);
  }
  S.TokenSpaceCount = 0;
  S.Lock.Held = FALSE;
  return EFI_SUCCESS;
}

// The callback nodes go first, since their list heads lie in the bookkeeping block. The PEI base
// is not freed: it is either the caller's image or the EmptyPei array in the state. Zeroing the
// state at the end makes a second call harmless.
VOID ConfigDatabaseRelease() {
  CONFIG_DATABASE_STATE &S = gConfigDatabase;
  if (S.CallbackLists != nullptr) {
    for (UINTN Token = 0; Token < S.PeiTokenCount + S.DxeTokenCount; Token++) {
      for (CONFIG_CALLBACK_NODE *Node :
           LIST_VIEW<&CONFIG_CALLBACK_NODE::Link>(&S.CallbackLists[Token])) {
        PoolFree(Node);
      }
    }
  }
  if (S.Bookkeeping != nullptr) {
    PoolFree(S.Bookkeeping);
  }
  if (S.Dxe.Base != nullptr) {
    PoolFree(S.Dxe.Base);
  }
  MemZero(&S, sizeof(S));
}

// Returns the first match as a pointer into the HOB itself, so the caller must not free it.
// EFI_NOT_FOUND means the end marker was reached, while a malformed list gives
// EFI_VOLUME_CORRUPTED; ConfigDatabaseBuild treats the two differently.
EFI_STATUS HobFindGuidData(const VOID *HobList, const EFI_GUID *Guid, VOID **Data,
                           UINTN *DataSize) {
  const UINT8 *Hob = static_cast<const UINT8 *>(HobList);
  // The hand-off HOB says where the list ends; without one only the lengths guide the walk.
  const UINT8 *Limit = nullptr;
  if (LoadLe16(Hob) == EFI_HOB_TYPE_HANDOFF &&
      LoadLe16(Hob + 2) >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    UINT64 End = LoadLe64(Hob + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList));
    if (End >= (UINTN)Hob) {
      // One header is added so that an end marker starting at the stated address still lies within
      // the limit.
      Limit = reinterpret_cast<const UINT8 *>((UINTN)End) + sizeof(EFI_HOB_GENERIC_HEADER);
    }
  }
  for (;;) {
    if (Limit != nullptr && (UINTN)(Limit - Hob) < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return EFI_VOLUME_CORRUPTED;
    }
    UINT16 Type = LoadLe16(Hob + offsetof(EFI_HOB_GENERIC_HEADER, HobType));
    UINT16 Length = LoadLe16(Hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return EFI_NOT_FOUND;
    }
    // A length below the header size must stop the walk: with length 0, Hob would stay on the same
    // entry forever. The limit test also keeps Hob from passing Limit, so the subtraction at the
    // top of the loop cannot go negative.
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER) ||
        (Limit != nullptr && (UINTN)(Limit - Hob) < Length)) {
      return EFI_VOLUME_CORRUPTED;
    }
    if (Type == EFI_HOB_TYPE_GUID_EXTENSION) {
      if (Length < sizeof(EFI_HOB_GUID_TYPE)) {
        return EFI_VOLUME_CORRUPTED;
      }
      if (GuidEqual(Hob + offsetof(EFI_HOB_GUID_TYPE, Name), Guid)) {
        *Data = const_cast<UINT8 *>(Hob + sizeof(EFI_HOB_GUID_TYPE));
        *DataSize = Length - sizeof(EFI_HOB_GUID_TYPE);
        return EFI_SUCCESS;
      }
    }
    Hob += Length;
  }
}

EFI_STATUS ConfigDatabaseBuild() {
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(gImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                          reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status) || LoadedImage == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = nullptr;
  if (LoadedImage->DeviceHandle == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(LoadedImage->DeviceHandle, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID,
                                    reinterpret_cast<VOID **>(&Volume))) ||
      Volume == nullptr) {
    return EFI_NOT_FOUND;
  }

  VOID *Section = nullptr;
  UINTN SectionSize = 0;
  UINT32 Authentication = 0;
  Status = Volume->ReadSection(Volume, &CONFIG_DATABASE_FILE_GUID, EFI_SECTION_RAW, 0, &Section,
                               &SectionSize, &Authentication);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Section == nullptr) {
    return EFI_NOT_FOUND;
  }
  // A signature other than the DXE one is not refused: the checks of the tables
  // below are what guard the reads.

  // Without a HOB list (firmware that is not PI-based) no early-boot phase handed a
  // database over: as with a HOB list that carries none, the PEI database is empty.
  VOID *PeiImage = nullptr;
  UINTN PeiImageSize = 0;
  Status = gHobList == nullptr
               ? EFI_NOT_FOUND
               : HobFindGuidData(gHobList, &CONFIG_DATABASE_PEI_HOB_GUID, &PeiImage, &PeiImageSize);
  if (Status == EFI_NOT_FOUND) {
    PeiImage = nullptr;
    Status = EFI_SUCCESS;
  }
  if (!EFI_ERROR(Status)) {
    Status = ConfigDatabaseLoad(Section, SectionSize, PeiImage, PeiImageSize);
  }
  PoolFree(Section);
  return Status;
}
