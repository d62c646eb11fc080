// The configuration value services: reading and writing values, callbacks on
// writes, walks over tokens and token spaces, and the info services.
#include "drivers/quindle/services.h"

#include "drivers/quindle/database.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"

// ---------------------------------------------------------------------------
// Storage locations
// ---------------------------------------------------------------------------

// The value of a string-stored token: the record holds its string-pool offset.
static UINT8 *StringValue(const CONFIG_DATABASE *Db, UINT64 RecordOffset, UINTN Length) {
  // Two steps: the four bytes at RecordOffset give an offset into the string pool, and the pool's
  // start is added. With the pool at 0x200 and 0x10 in the record, the value lies at 0x210. Record
  // and value are range-checked separately, as either can point outside the database.
  const UINT8 *Record = DatabaseRange(Db, RecordOffset, sizeof(UINT32));
  if (Record == nullptr) {
    return nullptr;
  }
  // Widened before adding: two large 32-bit offsets would otherwise wrap and could land back
  // inside the database.
  return DatabaseRange(Db, (UINT64)DatabaseHeader(Db)->StringPoolOffset + LoadLe32(Record), Length);
}

// VPD values live in the platform's VPD region, outside the database: only the
// record that points there can be checked.
static UINT8 *VpdValue(const CONFIG_DATABASE *Db, UINT64 RecordOffset) {
  const UINT8 *Record = DatabaseRange(Db, RecordOffset, sizeof(UINT32));
  if (Record == nullptr) {
    return nullptr;
  }
  // With CONFIG_VPD_BASE at 0 the stored number is itself the address of the value.
  return reinterpret_cast<UINT8 *>((UINTN)((UINT64)CONFIG_VPD_BASE + LoadLe32(Record)));
}

// Where a variable-backed value comes from and where its default is kept. Name is
// the caller's to free (VariableRelease), and may be null when no copy could be made.
struct VARIABLE_ACCESS {
  const CONFIG_DATABASE *Db;
  CHAR16 *Name;
  EFI_GUID Guid;  // copied out: the GUID list need not be aligned
  // Points into the database, not to a copy: reads hand this address out and writes may store to
  // it.
  UINT8 *Default;
  UINTN ValueOffset;
};

static BOOLEAN VariableLocate(const CONFIG_DATABASE *Db, const CONFIG_STORAGE *Storage,
                              UINTN Length, VARIABLE_ACCESS *Access) {
  const UINT8 *Record = DatabaseRange(Db, Storage->Offset, sizeof(CONFIG_VARIABLE_RECORD));
  if (Record == nullptr) {
    return FALSE;
  }
  Access->Db = Db;
  const EFI_GUID *Guid =
      GuidListEntry(Db, LoadLe16(Record + offsetof(CONFIG_VARIABLE_RECORD, GuidIndex)));
  if (Guid == nullptr) {
    return FALSE;
  }
  GuidCopy(&Access->Guid, Guid);
  UINT32 DefaultOffset = LoadLe32(Record + offsetof(CONFIG_VARIABLE_RECORD, DefaultOffset));
  Access->Default = TokenKind(Storage->Word) == TOKEN_KIND_VARIABLE_STRING
                        ? StringValue(Db, DefaultOffset, Length)
                        : DatabaseRange(Db, DefaultOffset, Length);
  Access->ValueOffset = LoadLe16(Record + offsetof(CONFIG_VARIABLE_RECORD, ValueOffset));
  if (Access->Default == nullptr) {
    return FALSE;
  }
  Access->Name =
      StringPoolUcs2Copy(Db, LoadLe32(Record + offsetof(CONFIG_VARIABLE_RECORD, NameOffset)));
  return TRUE;
}

static VOID VariableRelease(VARIABLE_ACCESS *Access) {
  if (Access->Name != nullptr) {
    PoolFree(Access->Name);
    Access->Name = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Value reader
// ---------------------------------------------------------------------------

// A variable that holds the value replaces the default with its contents, so
// that the default location always shows the value last read.
static VOID RefreshFromVariable(const VARIABLE_ACCESS *Access, BOOLEAN Buffer, UINTN Length) {
  if (Access->Name == nullptr) {
    return;
  }
  UINTN VariableSize = 0;
  EFI_STATUS Status =
      gRT->GetVariable(Access->Name, &Access->Guid, nullptr, &VariableSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || VariableSize == 0) {
    return;
  }
  UINT8 *Contents = static_cast<UINT8 *>(PoolAllocate(VariableSize));
  if (Contents == nullptr) {
    return;
  }
  Status = gRT->GetVariable(Access->Name, &Access->Guid, nullptr, &VariableSize, Contents);
  UINTN Needed = Access->ValueOffset + (Buffer ? 0 : Length);
  if (!EFI_ERROR(Status) && VariableSize >= Needed) {
    UINTN Copy = Length;
    if (Buffer && VariableSize - Access->ValueOffset < Copy) {
      Copy = VariableSize - Access->ValueOffset;
    }
    ConfigLockAcquire();
    if (DatabaseWritable(Access->Db, Access->Default, Copy)) {
      MemMove(Access->Default, Contents + Access->ValueOffset, Copy);
    }
    ConfigLockRelease();
  }
  PoolFree(Contents);
}

// The storage of a token's current value, or null when it has none. Width is the
// getter's value size (0 for the pointer getters): the reader reads that many
// bytes, so a narrower getter gets the low-order part of a wider value. A getter
// wider than the value has no value of that width (its upper bytes would be
// whatever is stored next).
static UINT8 *ReadValue(UINTN Token, UINTN Width) {
  if (!TokenIsValid(Token)) {
    return nullptr;
  }
  UINTN Index = 0;
  CONFIG_DATABASE *Db = TokenDatabase(Token, &Index);
  UINTN Size = TokenSize(TokenEntry(Token));
  BOOLEAN Buffer = Size == 0 ? TRUE : FALSE;
  UINTN Length = Buffer ? BufferCapacity(Db, Index) : Size;
  if (Width != 0) {
    if (Width > Length) {
      return nullptr;
    }
    Length = Width;
    Buffer = FALSE;
  }

  UINT8 *Value = nullptr;
  BOOLEAN Variable = FALSE;
  VARIABLE_ACCESS Access = {};
  ConfigLockAcquire();
  CONFIG_STORAGE Storage = {};
  if (ResolveStorage(Token, &Storage)) {
    switch (TokenKind(Storage.Word)) {
      case TOKEN_KIND_PLAIN:
        Value = DatabaseRange(Db, Storage.Offset, Length);
        break;
      case TOKEN_KIND_STRING:
        Value = StringValue(Db, Storage.Offset, Length);
        break;
      case TOKEN_KIND_VPD:
        Value = VpdValue(Db, Storage.Offset);
        break;
      case TOKEN_KIND_VARIABLE:
      case TOKEN_KIND_VARIABLE_STRING:
        Variable = VariableLocate(Db, &Storage, Length, &Access);
        Value = Variable ? Access.Default : nullptr;
        break;
      default:
        break;
    }
  }
  ConfigLockRelease();

  // The variable services are not called at the lock's TPL: the firmware allows
  // them only up to TPL_CALLBACK.
  if (Variable) {
    RefreshFromVariable(&Access, Buffer, Length);
    VariableRelease(&Access);
  }
  return Value;
}

// ---------------------------------------------------------------------------
// Callbacks
// ---------------------------------------------------------------------------

// Frees the nodes cancelled during a run. Under the lock: a notification that
// registers or cancels a callback (firmware runs pending ones whenever a service
// restores the TPL, FreePool's included) must not change a list while it is swept.
static VOID SweepCancelledCallbacks() {
  CONFIG_DATABASE_STATE &S = gConfigDatabase;
  ConfigLockAcquire();
  for (UINTN Token = 0; Token < S.PeiTokenCount + S.DxeTokenCount; Token++) {
    for (CONFIG_CALLBACK_NODE *Node :
         LIST_VIEW<&CONFIG_CALLBACK_NODE::Link>(&S.CallbackLists[Token])) {
      if (Node->Callback == nullptr) {
        ListUnlink(&Node->Link);
        PoolFree(Node);
      }
    }
  }
  S.CancelledNodes = 0;
  ConfigLockRelease();
}

// Calls the token's callbacks in registration order. A callback may read and write
// values, and register or cancel callbacks, this token's included; one registered
// during the run (a callback that cancels and registers itself again among them)
// is called from the next write on, so that each write calls each callback once.
static VOID InvokeCallbacks(UINTN Token, const EFI_GUID *Guid, UINTN Number, VOID *Data,
                            UINTN Size) {
  CONFIG_DATABASE_STATE &S = gConfigDatabase;
  if (!TokenIsValid(Token)) {
    return;
  }
  LIST_LINK *Head = &S.CallbackLists[Token - 1];
  ConfigLockAcquire();
  S.CallbackDepth++;
  LIST_LINK *Last = Head->Prev;
  ConfigLockRelease();
  // Nodes stay linked while a run is in progress, so the live Next is always
  // valid, and Last stays in the list until the run is over.
  if (Last != Head) {
    for (LIST_LINK *Link = Head->Next;; Link = Link->Next) {
      CONFIG_CALLBACK_NODE *Node = ContainerOf<&CONFIG_CALLBACK_NODE::Link>(Link);
      if (Node->Callback != nullptr) {
        Node->Callback(Guid, Number, Data, Size);
      }
      if (Link == Last) {
        break;
      }
    }
  }
  ConfigLockAcquire();
  S.CallbackDepth--;
  BOOLEAN Sweep = (S.CallbackDepth == 0 && S.CancelledNodes != 0) ? TRUE : FALSE;
  ConfigLockRelease();
  if (Sweep) {
    SweepCancelledCallbacks();
  }
}

// Expects a valid token and a non-null Callback. A null one would match a node that is merely
// marked as cancelled, which is why both callers refuse null first.
static CONFIG_CALLBACK_NODE *FindCallback(UINTN Token, EFI_PCD_PROTOCOL_CALLBACK Callback) {
  for (CONFIG_CALLBACK_NODE *Node :
       LIST_VIEW<&CONFIG_CALLBACK_NODE::Link>(&gConfigDatabase.CallbackLists[Token - 1])) {
    if (Node->Callback == Callback) {
      return Node;
    }
  }
  return nullptr;
}

// Registers a callback once per token: registering the same function again succeeds without adding
// a node, so it is not called twice. With a null Guid, Token is already a system token number. A
// callback cancelled during a run no longer matches, so registering it again adds a fresh node.
static EFI_STATUS EFIAPI CallbackOnSet(const EFI_GUID *Guid, UINTN Token,
                                       EFI_PCD_PROTOCOL_CALLBACK Callback) {
  if (Callback == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  ConfigLockAcquire();
  if (Guid != nullptr) {
    // Gives 0 for an unknown pair, which TokenIsValid then rejects.
    Token = ExtendedTokenResolve(Guid, Token);
  }
  if (!TokenIsValid(Token)) {
    Status = EFI_NOT_FOUND;
  } else if (FindCallback(Token, Callback) == nullptr) {
    CONFIG_CALLBACK_NODE *Node = PoolNew<CONFIG_CALLBACK_NODE>();
    if (Node == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      Node->Callback = Callback;
      ListAppend(&gConfigDatabase.CallbackLists[Token - 1], &Node->Link);
    }
  }
  ConfigLockRelease();
  return Status;
}

// Removes one registration. EFI_NOT_FOUND means that the token does not exist,
// EFI_INVALID_PARAMETER that the callback is null or not registered on it.
static EFI_STATUS EFIAPI CancelCallback(const EFI_GUID *Guid, UINTN Token,
                                        EFI_PCD_PROTOCOL_CALLBACK Callback) {
  if (Callback == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CONFIG_DATABASE_STATE &S = gConfigDatabase;
  EFI_STATUS Status = EFI_SUCCESS;
  ConfigLockAcquire();
  if (Guid != nullptr) {
    Token = ExtendedTokenResolve(Guid, Token);
  }
  CONFIG_CALLBACK_NODE *Node = TokenIsValid(Token) ? FindCallback(Token, Callback) : nullptr;
  if (!TokenIsValid(Token)) {
    Status = EFI_NOT_FOUND;
  } else if (Node == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (S.CallbackDepth != 0) {
    // The depth counts runs over all tokens together, so the node is only marked even when another
    // token's list is the one being walked.
    Node->Callback = nullptr;
    S.CancelledNodes++;
  } else {
    ListUnlink(&Node->Link);
    PoolFree(Node);
  }
  ConfigLockRelease();
  return Status;
}

// ---------------------------------------------------------------------------
// Value writer
// ---------------------------------------------------------------------------

// Writes Size bytes at Offset of a variable, creating it (non-volatile, boot and
// run-time access) when it does not exist. Returns the variable services' status.
[[nodiscard]] static EFI_STATUS WriteVariable(const CHAR16 *Name, const EFI_GUID *Guid,
                                              const VOID *Data, UINTN Size, UINTN Offset) {
  // The same size query as in RefreshFromVariable: EFI_BUFFER_TOO_SMALL stands for an existing
  // variable, EFI_NOT_FOUND for one to be created. Other answers go back to the caller before
  // anything is written.
  UINTN ExistingSize = 0;
  EFI_STATUS Status = gRT->GetVariable(Name, Guid, nullptr, &ExistingSize, nullptr);
  UINT32 Attributes =
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  // An existing variable does not shrink, and its bytes outside the value survive. Writing 2 bytes
  // at offset 4 of a 16-byte variable keeps its size and the other 14 bytes; with no variable yet,
  // 6 bytes are written, the first 4 of them zero.
  UINTN NewSize = Offset + Size;
  if (Status == EFI_BUFFER_TOO_SMALL) {
    if (ExistingSize > NewSize) {
      NewSize = ExistingSize;
    }
  } else if (Status != EFI_NOT_FOUND) {
    return Status;
  }
  // A zero-sized write still needs a buffer to hand over.
  UINT8 *Contents = static_cast<UINT8 *>(PoolAllocateZero(NewSize == 0 ? 1 : NewSize));
  if (Contents == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Status == EFI_BUFFER_TOO_SMALL) {
    // Also fetches the existing attributes in place of the ones set above, because SetVariable
    // refuses to rewrite a variable with different attributes.
    Status = gRT->GetVariable(Name, Guid, &Attributes, &ExistingSize, Contents);
    if (EFI_ERROR(Status)) {
      PoolFree(Contents);
      return Status;
    }
  }
  MemMove(Contents + Offset, Data, Size);
  Status = gRT->SetVariable(Name, Guid, Attributes, NewSize, Contents);
  PoolFree(Contents);
  return Status;
}

// Stores a new value: size checks, callbacks of local tokens, then the write by
// storage kind. Size is in/out for buffer tokens (the maximum comes back when the
// offered size is larger).
[[nodiscard]] static EFI_STATUS WriteValue(UINTN Token, const VOID *Data, UINTN *Size) {
  if (Size == nullptr || (Data == nullptr && *Size != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!TokenIsValid(Token)) {
    return EFI_NOT_FOUND;
  }
  UINTN Index = 0;
  CONFIG_DATABASE *Db = TokenDatabase(Token, &Index);
  UINTN FixedSize = TokenSize(TokenEntry(Token));
  BOOLEAN Buffer = FixedSize == 0 ? TRUE : FALSE;
  UINTN Length = FixedSize;
  if (Buffer) {
    // Above the capacity: above the maximum, or past a per-SKU variant's slot.
    Length = BufferCapacity(Db, Index);
    // Handing back the capacity lets the caller try again: offering 40 bytes for a 32-byte slot
    // fails with *Size set to 32.
    if (*Size > Length) {
      *Size = Length;
      return EFI_INVALID_PARAMETER;
    }
  } else if (*Size != FixedSize) {
    return EFI_INVALID_PARAMETER;
  }

  // Comes before the lock and before the storage is resolved, so callbacks can use the services
  // themselves, and a SKU change made by one decides which variant is written. Other tokens get no
  // callbacks here: WriteSpaceValue has already called theirs, and a write by system token number
  // calls none.
  if (TokenIsLocal(Token)) {
    InvokeCallbacks(Token, nullptr, Token, const_cast<VOID *>(Data), *Size);
  }

  EFI_STATUS Status = EFI_NOT_FOUND;
  ConfigLockAcquire();
  CONFIG_STORAGE Storage = {};
  if (!ResolveStorage(Token, &Storage)) {
    ConfigLockRelease();
    return EFI_NOT_FOUND;
  }
  switch (TokenKind(Storage.Word)) {
    case TOKEN_KIND_PLAIN:
    case TOKEN_KIND_STRING: {
      UINT8 *Target = TokenKind(Storage.Word) == TOKEN_KIND_PLAIN
                          ? DatabaseRange(Db, Storage.Offset, Length)
                          : StringValue(Db, Storage.Offset, Length);
      if (Target == nullptr || !DatabaseWritable(Db, Target, Length) ||
          (!Buffer && FixedSize != 1 && FixedSize != 2 && FixedSize != 4 && FixedSize != 8)) {
        Status = EFI_NOT_FOUND;
      } else if (Buffer && !BufferSizeSet(Db, Index, Size)) {
        Status = EFI_INVALID_PARAMETER;
      } else {
        MemMove(Target, Data, *Size);
        Status = EFI_SUCCESS;
      }
      break;
    }
    case TOKEN_KIND_VPD:
      // VPD values are read-only.
      Status = EFI_INVALID_PARAMETER;
      break;
    case TOKEN_KIND_VARIABLE:
    case TOKEN_KIND_VARIABLE_STRING: {
      VARIABLE_ACCESS Access = {};
      if (!VariableLocate(Db, &Storage, Length, &Access) ||
          !DatabaseWritable(Db, Access.Default, Length)) {
        VariableRelease(&Access);
        Status = EFI_NOT_FOUND;
        break;
      }
      if (Access.Name == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      // The size is set where the value goes: the slot of the SKU in force now. The
      // lock is released around the variable services, and a SKU switched
      // meanwhile must not have its slot changed by this write's outcome.
      BUFFER_SIZE_SLOT Slot = {};
      UINTN OldSize = 0;
      if (Buffer && !BufferSizeSlotSet(Db, Index, Size, &Slot, &OldSize)) {
        VariableRelease(&Access);
        Status = EFI_INVALID_PARAMETER;
        break;
      }
      ConfigLockRelease();
      Status = WriteVariable(Access.Name, &Access.Guid, Data, *Size, Access.ValueOffset);
      ConfigLockAcquire();
      VariableRelease(&Access);
      if (Status == EFI_NOT_FOUND) {
        // No variable store to write through to: the value lives in the database.
        MemMove(Access.Default, Data, *Size);
        Status = EFI_SUCCESS;
      } else if (EFI_ERROR(Status) && Buffer) {
        // The value did not change, so neither does its size.
        BufferSizeSlotRestore(&Slot, OldSize);
      }
      break;
    }
    default:
      Status = EFI_NOT_FOUND;
      break;
  }
  ConfigLockRelease();
  return Status;
}

// The token-space setters tell the token's callbacks before the value's size is
// checked, but never of a write no value could come from (no size, or a size with
// no data behind it): a callback would read the missing data.
[[nodiscard]] static EFI_STATUS WriteSpaceValue(const EFI_GUID *Guid, UINTN Number, VOID *Data,
                                                UINTN *Size) {
  if (Size == nullptr || (Data == nullptr && *Size != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Token = ExtendedTokenResolve(Guid, Number);
  if (TokenIsValid(Token)) {
    InvokeCallbacks(Token, Guid, Number, Data, *Size);
  }
  return WriteValue(Token, Data, Size);
}

// ---------------------------------------------------------------------------
// The getters and setters
// ---------------------------------------------------------------------------

static VOID EFIAPI SetSku(UINTN SkuId) {
  // Held so that the SKU cannot change between the steps of resolving a token's storage.
  ConfigLockAcquire();
  ConfigSetActiveSku((UINT8)SkuId);
  ConfigLockRelease();
}

static UINTN EFIAPI GetSku() {
  return ConfigActiveSku();
}

static UINT8 EFIAPI GetToken8(UINTN Token) {
  // A token that is invalid, has another size or has no storage reads as 0, which the caller
  // cannot tell from a stored 0. The 16, 32 and 64-bit getters behave alike.
  const UINT8 *Value = ReadValue(Token, 1);
  return Value == nullptr ? 0 : Value[0];
}

static UINT16 EFIAPI GetToken16(UINTN Token) {
  const UINT8 *Value = ReadValue(Token, 2);
  return Value == nullptr ? 0 : LoadLe16(Value);
}

static UINT32 EFIAPI GetToken32(UINTN Token) {
  const UINT8 *Value = ReadValue(Token, 4);
  return Value == nullptr ? 0 : LoadLe32(Value);
}

static UINT64 EFIAPI GetToken64(UINTN Token) {
  const UINT8 *Value = ReadValue(Token, 8);
  return Value == nullptr ? 0 : LoadLe64(Value);
}

static VOID *EFIAPI GetTokenPtr(UINTN Token) {
  // Width 0 switches the width test off, so this works on fixed-size tokens too. The result points
  // at the storage itself, not at a copy, so values stored there later show through it.
  return ReadValue(Token, 0);
}

static BOOLEAN EFIAPI GetTokenBool(UINTN Token) {
  const UINT8 *Value = ReadValue(Token, 1);
  // Booleans share the 1-byte width with GetToken8, and the token's boolean bit is not looked at.
  // The stored byte comes back unchanged, not reduced to 0 or 1.
  return Value == nullptr ? FALSE : Value[0];
}

static UINTN EFIAPI GetTokenSize(UINTN Token) {
  return ValueSize(Token);
}

static UINT8 EFIAPI GetSpaceToken8(const EFI_GUID *Guid, UINTN Number) {
  // This getter and those that follow first turn the pair of token space and number into a system
  // token. An unknown pair becomes token 0, which reads as 0, FALSE or null and has size 0.
  return GetToken8(ExtendedTokenResolve(Guid, Number));
}

static UINT16 EFIAPI GetSpaceToken16(const EFI_GUID *Guid, UINTN Number) {
  return GetToken16(ExtendedTokenResolve(Guid, Number));
}

static UINT32 EFIAPI GetSpaceToken32(const EFI_GUID *Guid, UINTN Number) {
  return GetToken32(ExtendedTokenResolve(Guid, Number));
}

static UINT64 EFIAPI GetSpaceToken64(const EFI_GUID *Guid, UINTN Number) {
  return GetToken64(ExtendedTokenResolve(Guid, Number));
}

static VOID *EFIAPI GetSpaceTokenPtr(const EFI_GUID *Guid, UINTN Number) {
  return GetTokenPtr(ExtendedTokenResolve(Guid, Number));
}

static BOOLEAN EFIAPI GetSpaceTokenBool(const EFI_GUID *Guid, UINTN Number) {
  return GetTokenBool(ExtendedTokenResolve(Guid, Number));
}

static UINTN EFIAPI GetSpaceTokenSize(const EFI_GUID *Guid, UINTN Number) {
  return ValueSize(ExtendedTokenResolve(Guid, Number));
}

static EFI_STATUS EFIAPI SetToken8(UINTN Token, UINT8 Value) {
  // For a fixed-size token WriteValue demands exactly this size: SetToken8 on a 4-byte token gives
  // EFI_INVALID_PARAMETER instead of changing one of its bytes. WriteValue takes the size by
  // pointer, hence the local variable.
  UINTN Size = sizeof(Value);
  return WriteValue(Token, &Value, &Size);
}

static EFI_STATUS EFIAPI SetToken16(UINTN Token, UINT16 Value) {
  UINTN Size = sizeof(Value);
  return WriteValue(Token, &Value, &Size);
}

static EFI_STATUS EFIAPI SetToken32(UINTN Token, UINT32 Value) {
  UINTN Size = sizeof(Value);
  return WriteValue(Token, &Value, &Size);
}

static EFI_STATUS EFIAPI SetToken64(UINTN Token, UINT64 Value) {
  UINTN Size = sizeof(Value);
  return WriteValue(Token, &Value, &Size);
}

static EFI_STATUS EFIAPI SetTokenPtr(UINTN Token, UINTN *SizeOfBuffer, VOID *Buffer) {
  // The two arguments change places on the way. *SizeOfBuffer is written back when the offered
  // size is too large, so it must be a variable of the caller.
  return WriteValue(Token, Buffer, SizeOfBuffer);
}

static EFI_STATUS EFIAPI SetTokenBool(UINTN Token, BOOLEAN Value) {
  UINTN Size = sizeof(Value);
  return WriteValue(Token, &Value, &Size);
}

static EFI_STATUS EFIAPI SetSpaceToken8(const EFI_GUID *Guid, UINTN Number, UINT8 Value) {
  UINTN Size = sizeof(Value);
  return WriteSpaceValue(Guid, Number, &Value, &Size);
}

static EFI_STATUS EFIAPI SetSpaceToken16(const EFI_GUID *Guid, UINTN Number, UINT16 Value) {
  UINTN Size = sizeof(Value);
  return WriteSpaceValue(Guid, Number, &Value, &Size);
}

static EFI_STATUS EFIAPI SetSpaceToken32(const EFI_GUID *Guid, UINTN Number, UINT32 Value) {
  UINTN Size = sizeof(Value);
  return WriteSpaceValue(Guid, Number, &Value, &Size);
}

static EFI_STATUS EFIAPI SetSpaceToken64(const EFI_GUID *Guid, UINTN Number, UINT64 Value) {
  UINTN Size = sizeof(Value);
  return WriteSpaceValue(Guid, Number, &Value, &Size);
}

static EFI_STATUS EFIAPI SetSpaceTokenPtr(const EFI_GUID *Guid, UINTN Number, UINTN *SizeOfBuffer,
                                          VOID *Buffer) {
  // A null SizeOfBuffer skips the callbacks and is then refused by WriteValue.
  return WriteSpaceValue(Guid, Number, Buffer, SizeOfBuffer);
}

static EFI_STATUS EFIAPI SetSpaceTokenBool(const EFI_GUID *Guid, UINTN Number, BOOLEAN Value) {
  UINTN Size = sizeof(Value);
  return WriteSpaceValue(Guid, Number, &Value, &Size);
}

// ---------------------------------------------------------------------------
// Walks
// ---------------------------------------------------------------------------

// The index of Guid in the database's GUID list, or FALSE.
static BOOLEAN GuidIndexOf(const CONFIG_DATABASE *Db, UINTN GuidListSize, const EFI_GUID *Guid,
                           UINTN *GuidIndex) {
  // The index is the distance from the list's start divided by the 16-byte entry size: a match 32
  // bytes in gives 2. Map entries name their token space by this index, so the walks compare small
  // numbers instead of whole GUIDs.
  const UINT8 *List = Db->Base + DatabaseHeader(Db)->GuidListOffset;
  const EFI_GUID *Match = GuidListFind(List, GuidListSize, Guid);
  if (Match == nullptr) {
    return FALSE;
  }
  *GuidIndex = (UINTN)(reinterpret_cast<const UINT8 *>(Match) - List) / sizeof(EFI_GUID);
  return TRUE;
}

// Where a token-space walk over one database's map stands after it.
enum MAP_STEP {
  MAP_STEP_NEXT,    // *Number is the next token of the space
  MAP_STEP_END,     // *Number was the space's last token here: 0, go on in the next database
  MAP_STEP_ABSENT,  // *Number is not a token of the space here: unchanged
};

// The walk over one database's extended tokens of one token space; entries that
// are not served are passed over.
static MAP_STEP NextInMap(const CONFIG_DATABASE *Db, UINTN GuidListSize, const EFI_GUID *Guid,
                          UINTN *Number) {
  UINTN GuidIndex = 0;
  if (!GuidIndexOf(Db, GuidListSize, Guid, &GuidIndex)) {
    return MAP_STEP_ABSENT;
  }
  UINTN Count = DatabaseHeader(Db)->ExtendedTokenCount;
  // Whether entry Index is of this token space.
  auto InSpace = [&](UINTN Index) -> const CONFIG_EXTENDED_ENTRY * {
    const CONFIG_EXTENDED_ENTRY *Entry = ExtendedEntry(Db, Index);
    return (Entry != nullptr && LoadLe16(&Entry->GuidIndex) == GuidIndex) ? Entry : nullptr;
  };
  UINTN Index = 0;
  if (*Number != 0) {
    // The token space is compared too: the same number in another space is not
    // where this walk stands.
    while (Index < Count &&
           !(InSpace(Index) != nullptr && LoadLe32(&InSpace(Index)->ExtendedToken) == *Number)) {
      Index++;
    }
    if (Index == Count) {
      return MAP_STEP_ABSENT;
    }
    Index++;
  }
  for (; Index < Count; Index++) {
    if (const CONFIG_EXTENDED_ENTRY *Entry = InSpace(Index)) {
      *Number = LoadLe32(&Entry->ExtendedToken);
      return MAP_STEP_NEXT;
    }
  }
  if (*Number == 0) {
    return MAP_STEP_ABSENT;
  }
  *Number = 0;
  return MAP_STEP_END;
}

static EFI_STATUS EFIAPI GetNextToken(const EFI_GUID *Guid, UINTN *TokenNumber) {
  const CONFIG_DATABASE_STATE &S = gConfigDatabase;
  if (TokenNumber == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Guid == nullptr) {
    UINTN Token = *TokenNumber;
    UINTN P = S.PeiTokenCount;
    if ((Token > S.PeiLocalCount && Token <= P) || Token > P + S.DxeLocalCount) {
      return EFI_NOT_FOUND;
    }
    UINTN Next = Token + 1;
    if (Next <= S.PeiLocalCount || (Next > P && Next <= P + S.DxeLocalCount)) {
      *TokenNumber = Next;
      return EFI_SUCCESS;
    }
    if (Next <= P && S.DxeLocalCount != 0) {
      // Past the PEI local tokens the walk goes on with the DXE ones.
      *TokenNumber = P + 1;
      return EFI_SUCCESS;
    }
    *TokenNumber = 0;
    return EFI_NOT_FOUND;
  }

  if (S.PeiExtendedEmpty && S.DxeExtendedEmpty) {
    return EFI_NOT_FOUND;
  }
  // A walk that runs off the PEI tokens of the space goes on with its DXE tokens;
  // one that ends, or starts at a number that is no token of the space, gives 0.
  const CONFIG_DATABASE *Databases[] = {&S.Pei, &S.Dxe};
  const BOOLEAN Empty[] = {S.PeiExtendedEmpty, S.DxeExtendedEmpty};
  const UINTN GuidListSizes[] = {S.PeiGuidListSize, S.DxeGuidListSize};
  for (UINTN Which = 0; Which < 2; Which++) {
    if (!Empty[Which] &&
        NextInMap(Databases[Which], GuidListSizes[Which], Guid, TokenNumber) == MAP_STEP_NEXT) {
      return EFI_SUCCESS;
    }
  }
  *TokenNumber = 0;
  return EFI_NOT_FOUND;
}

static VOID CollectTokenSpaces(const CONFIG_DATABASE *Db) {
  CONFIG_DATABASE_STATE &S = gConfigDatabase;
  for (UINTN Index = 0; Index < DatabaseHeader(Db)->ExtendedTokenCount; Index++) {
    const CONFIG_EXTENDED_ENTRY *Entry = ExtendedEntry(Db, Index);
    const EFI_GUID *Space =
        Entry == nullptr ? nullptr : GuidListEntry(Db, LoadLe16(&Entry->GuidIndex));
    if (Space == nullptr) {
      continue;
    }
    // Distinct by contents, so that the walk below cannot come back to an entry.
    BOOLEAN Known = FALSE;
    for (UINTN Index = 0; Index < S.TokenSpaceCount && !Known; Index++) {
      Known = GuidEqual(S.TokenSpaces[Index], Space);
    }
    if (!Known) {
      S.TokenSpaces[S.TokenSpaceCount++] = Space;
    }
  }
}

static EFI_STATUS EFIAPI GetNextTokenSpace(const EFI_GUID **Guid) {
  CONFIG_DATABASE_STATE &S = gConfigDatabase;
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (S.PeiExtendedEmpty && S.DxeExtendedEmpty) {
    return EFI_NOT_FOUND;
  }
  if (S.TokenSpaceCount == 0) {
    CollectTokenSpaces(&S.Pei);
    CollectTokenSpaces(&S.Dxe);
    if (S.TokenSpaceCount == 0) {
      return EFI_NOT_FOUND;
    }
  }
  if (*Guid == nullptr) {
    *Guid = S.TokenSpaces[0];
    return EFI_SUCCESS;
  }
  for (UINTN Index = 0; Index < S.TokenSpaceCount; Index++) {
    // Compared by contents, so the caller may pass a copy of the GUID it was given. An unknown
    // GUID is left in place, while the end of the walk sets *Guid to null, from which the next
    // call starts over.
    if (GuidEqual(S.TokenSpaces[Index], *Guid)) {
      if (Index + 1 == S.TokenSpaceCount) {
        *Guid = nullptr;
        return EFI_NOT_FOUND;
      }
      *Guid = S.TokenSpaces[Index + 1];
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// Info
// ---------------------------------------------------------------------------

static VOID FillInfo(UINTN Token, EFI_PCD_INFO *Info) {
  // Type bits are the same in the raw entry and in every resolved storage.
  Info->PcdSize = ValueSize(Token);
  Info->PcdType = TokenType(TokenEntry(Token));
  // Pool memory that passes to whoever asked for the information. It can be null when the names
  // are damaged, and the query still succeeds.
  Info->PcdName = TokenName(FALSE, Token);
}

static VOID FillEmptyInfo(EFI_PCD_INFO *Info, CHAR8 *Name) {
  Info->PcdType = EFI_PCD_TYPE_8;
  Info->PcdSize = 0;
  Info->PcdName = Name;
}

static EFI_STATUS EFIAPI GetTokenInfo(UINTN Token, EFI_PCD_INFO *Info) {
  if (Info == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Token 0 stands for the tokens without a token space as a group, so it succeeds with an empty,
  // nameless description.
  if (Token == 0) {
    FillEmptyInfo(Info, nullptr);
    return EFI_SUCCESS;
  }
  // Tokens that belong to a token space are refused here and have to be asked for through
  // GetSpaceTokenInfo with their GUID.
  if (!TokenIsLocal(Token)) {
    return EFI_NOT_FOUND;
  }
  FillInfo(Token, Info);
  return EFI_SUCCESS;
}

[[nodiscard]] static EFI_STATUS InfoInMap(const CONFIG_DATABASE *Db, UINTN GuidListSize,
                                          const EFI_GUID *Guid, UINTN Number, EFI_PCD_INFO *Info) {
  UINTN GuidIndex = 0;
  if (!GuidIndexOf(Db, GuidListSize, Guid, &GuidIndex)) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < DatabaseHeader(Db)->ExtendedTokenCount; Index++) {
    const CONFIG_EXTENDED_ENTRY *Entry = ExtendedEntry(Db, Index);
    if (Entry == nullptr || LoadLe16(&Entry->GuidIndex) != GuidIndex) {
      continue;
    }
    UINTN Token = LoadLe16(&Entry->SystemToken);
    if (Number == 0) {
      FillEmptyInfo(Info, TokenName(TRUE, Token));
      return EFI_SUCCESS;
    }
    if (LoadLe32(&Entry->ExtendedToken) == Number && TokenIsValid(Token)) {
      FillInfo(Token, Info);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

static EFI_STATUS EFIAPI GetSpaceTokenInfo(const EFI_GUID *Guid, UINTN Number, EFI_PCD_INFO *Info) {
  const CONFIG_DATABASE_STATE &S = gConfigDatabase;
  if (Guid == nullptr) {
    // GetTokenInfo makes its own null check on Info, so delegating before the check below is fine.
    return GetTokenInfo(Number, Info);
  }
  if (Info == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (S.PeiExtendedEmpty && S.DxeExtendedEmpty) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (!S.PeiExtendedEmpty) {
    Status = InfoInMap(&S.Pei, S.PeiGuidListSize, Guid, Number, Info);
  }
  // The DXE map is asked when the PEI map has no answer, so a pair present in both is described by
  // its PEI token.
  if (Status != EFI_SUCCESS && !S.DxeExtendedEmpty) {
    Status = InfoInMap(&S.Dxe, S.DxeGuidListSize, Guid, Number, Info);
  }
  return Status;
}

// ---------------------------------------------------------------------------
// The protocols and the entry
// ---------------------------------------------------------------------------

constinit CONFIG_VALUE_PROTOCOL gConfigValueProtocol = {
    SetSku,           GetToken8,         GetToken16,        GetToken32,
    GetToken64,       GetTokenPtr,       GetTokenBool,      GetTokenSize,
    GetSpaceToken8,   GetSpaceToken16,   GetSpaceToken32,   GetSpaceToken64,
    GetSpaceTokenPtr, GetSpaceTokenBool, GetSpaceTokenSize, SetToken8,
    SetToken16,       SetToken32,        SetToken64,        SetTokenPtr,
    SetTokenBool,     SetSpaceToken8,    SetSpaceToken16,   SetSpaceToken32,
    SetSpaceToken64,  SetSpaceTokenPtr,  SetSpaceTokenBool, CallbackOnSet,
    CancelCallback,   GetNextToken,      GetNextTokenSpace,
};

// Filled by position, so the order must match the protocol's declaration. It shares its functions
// with gConfigValueProtocol but leaves out the getters and setters that take a bare system token
// number.
constinit EFI_PCD_PROTOCOL gPcdProtocol = {
    SetSku,           GetSpaceToken8,    GetSpaceToken16,   GetSpaceToken32,   GetSpaceToken64,
    GetSpaceTokenPtr, GetSpaceTokenBool, GetSpaceTokenSize, SetSpaceToken8,    SetSpaceToken16,
    SetSpaceToken32,  SetSpaceToken64,   SetSpaceTokenPtr,  SetSpaceTokenBool, CallbackOnSet,
    CancelCallback,   GetNextToken,      GetNextTokenSpace,
};

constinit CONFIG_VALUE_INFO_PROTOCOL gConfigValueInfoProtocol = {GetTokenInfo, GetSpaceTokenInfo,
                                                                 GetSku};

// Takes a GUID with each query; a null one reaches the local tokens, so GetTokenInfo needs no slot
// of its own.
constinit EFI_GET_PCD_INFO_PROTOCOL gGetPcdInfoProtocol = {GetSpaceTokenInfo, GetSku};

// Builds the database first, because the services can be called as soon as their protocols are
// installed. On failure nothing stays allocated, and the error is returned to whoever started the
// image.
EFI_STATUS EFIAPI ConfigDatabaseEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = ConfigDatabaseBuild();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A null handle makes the firmware create a new one. The information protocols are later added
  // to that same handle.
  EFI_HANDLE Handle = nullptr;
  Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &CONFIG_VALUE_PROTOCOL_GUID,
                                                  &gConfigValueProtocol, &EFI_PCD_PROTOCOL_GUID,
                                                  &gPcdProtocol, nullptr);
  if (EFI_ERROR(Status)) {
    ConfigDatabaseRelease();
    return Status;
  }
  // The information services need names to report, so they are published only with a DXE name
  // list. Without one the driver still succeeds, offering the value protocols alone.
  if (DatabaseHeader(&gConfigDatabase.Dxe)->NameListOffset != 0) {
    Status = gBS->InstallMultipleProtocolInterfaces(
        &Handle, &CONFIG_VALUE_INFO_PROTOCOL_GUID, &gConfigValueInfoProtocol,
        &EFI_GET_PCD_INFO_PROTOCOL_GUID, &gGetPcdInfoProtocol, nullptr);
    if (EFI_ERROR(Status)) {
      (VOID) gBS->UninstallMultipleProtocolInterfaces(Handle, &CONFIG_VALUE_PROTOCOL_GUID,
                                                      &gConfigValueProtocol, &EFI_PCD_PROTOCOL_GUID,
                                                      &gPcdProtocol, nullptr);
      // Comes after the value protocols are uninstalled, since their functions work on the tables
      // given back here.
      ConfigDatabaseRelease();
      return Status;
    }
  }
  return EFI_SUCCESS;
}
