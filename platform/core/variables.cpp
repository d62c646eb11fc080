// UEFI variables: the runtime services, their attribute rules, and an optional file that
// keeps the non-volatile ones between runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/core/core.h"

namespace platform {

// Orders by the raw GUID bytes and then by name. The order only serves map lookups; listings
// follow VariableOrder instead.
bool VARIABLE_KEY::operator<(const VARIABLE_KEY &Other) const {
  int Order = std::memcmp(&Guid, &Other.Guid, sizeof(EFI_GUID));
  if (Order != 0) {
    return Order < 0;
  }
  return Name < Other.Name;
}

namespace {

constexpr UINT32 KNOWN_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
    EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;

// The attributes a variable keeps (APPEND_WRITE only says how to write).
constexpr UINT32 STORED_ATTRIBUTES = KNOWN_ATTRIBUTES & ~EFI_VARIABLE_APPEND_WRITE;

// Eight characters without a terminator, compared and written by sizeof. LoadVariables refuses a
// file that does not begin with them.
constexpr char STORE_MAGIC[8] = {'H', 'P', 'V', 'A', 'R', 'S', '0', '1'};

// What a variable counts against the storage limit: its name with the terminator, in bytes, plus
// its data. A five-letter name with 4 data bytes counts 6 * 2 + 4 = 16.
UINT64 RecordSize(const Variable &V) {
  return (V.Name.size() + 1) * sizeof(CHAR16) + V.Data.size();
}

}  // namespace

// Once Exited is set, variables without runtime access stay in the map but the services act as if
// they were not there.
bool Core::VariableVisible(const Variable &V) const {
  return !Exited || (V.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

// Volatile and non-volatile variables are summed separately, and each sum is held against the full
// MaximumStorage. Variables hidden after exit still count.
UINT64 Core::StorageUsed(bool NonVolatile) const {
  UINT64 Used = 0;
  for (const auto &[Key, V] : Variables) {
    if (((V.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) == NonVolatile) {
      Used += RecordSize(V);
    }
  }
  return Used;
}

// Stores without checking limits, read-only marks or attribute changes; SetVariable makes those
// checks first. A new key goes to the end of VariableOrder, while a replaced variable keeps its
// place. Variables and VariableOrder must hold the same keys, since the walks look up each ordered
// key with at(), which throws on a missing one.
void Core::StoreVariable(const VARIABLE_KEY &Key, UINT32 Attributes, std::vector<UINT8> Data) {
  auto Found = Variables.find(Key);
  if (Found == Variables.end()) {
    VariableOrder.push_back(Key);
    Found = Variables.emplace(Key, Variable{Key.Name, Key.Guid, 0, {}, false}).first;
  }
  Found->second.Attributes = Attributes & STORED_ATTRIBUTES;
  Found->second.Data = std::move(Data);
}

bool Core::EraseVariable(const VARIABLE_KEY &Key) {
  if (Variables.erase(Key) == 0) {
    return false;
  }
  // VARIABLE_KEY is compared here through its ordering alone: two keys are equal when neither is
  // less than the other.
  std::erase_if(VariableOrder, [&](const VARIABLE_KEY &K) { return !(K < Key) && !(Key < K); });
  return true;
}

// Does nothing when no file is configured. A failed write is recorded as a fault and not returned,
// so the change in memory stands.
void Core::PersistVariables() {
  if (!Options.VariableFile.empty() && !SaveVariables(Options.VariableFile)) {
    Fault("could not write the variable store " + Options.VariableFile);
  }
}

// ---------------------------------------------------------------------------
// The runtime services
// ---------------------------------------------------------------------------
EFI_STATUS Core::GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                             UINTN *DataSize, void *Data) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A variable hidden after exit gives the same answer as one that does not exist.
  auto Found = Variables.find({Name, *Guid});
  if (Found == Variables.end() || !VariableVisible(Found->second)) {
    return EFI_NOT_FOUND;
  }
  const Variable &V = Found->second;
  // The size is checked before the Data pointer, so a caller may ask with size 0 and a null buffer
  // and learn the size it needs, along with the attributes.
  if (*DataSize < V.Data.size()) {
    *DataSize = V.Data.size();
    if (Attributes != nullptr) {
      *Attributes = V.Attributes;
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  // The size given would have been enough, so a null buffer here is an error. Only an empty
  // variable can be read without a buffer.
  if (Data == nullptr && !V.Data.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  if (!V.Data.empty()) {
    std::memcpy(Data, V.Data.data(), V.Data.size());
  }
  *DataSize = V.Data.size();
  if (Attributes != nullptr) {
    *Attributes = V.Attributes;
  }
  return EFI_SUCCESS;
}

// Checks run from the arguments through the attributes and the read-only mark to the existing
// variable, and nothing changes until all have passed. One call can create, replace, append or
// delete, depending on the attributes, the size and whether the variable is visible.
EFI_STATUS Core::SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                             UINTN DataSize, const void *Data) {
  if (Name == nullptr || Name[0] == 0 || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataSize != 0 && Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & ~KNOWN_ATTRIBUTES) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Authenticated variables need signed payloads that this store does not check.
  if ((Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                     EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != 0) {
    return EFI_UNSUPPORTED;
  }
  UINT32 Stored = Attributes & STORED_ATTRIBUTES;
  bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // Zero stored attributes are let through because they ask for deletion further down.
  if (Stored != 0 && (Stored & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;  // covers RUNTIME_ACCESS without BOOTSERVICE_ACCESS
  }
  // Append with no other attribute would otherwise pass as a request with zero stored attributes,
  // which names no variable kind to append to.
  if (Attributes == EFI_VARIABLE_APPEND_WRITE) {
    return EFI_INVALID_PARAMETER;
  }
  // Hardware error records must be both non-volatile and runtime accessible; boot service access
  // was already required above.
  if ((Stored & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0 &&
      (Stored & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS)) !=
          (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Exited && Stored != 0 && (Stored & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  VARIABLE_KEY Key{Name, *Guid};
  // Comes before the lookup, so a protected key can be neither deleted nor created, even while no
  // such variable exists.
  if (ReadOnlyVariables.count(Key) != 0) {
    return EFI_WRITE_PROTECTED;
  }
  auto Found = Variables.find(Key);
  if (Found != Variables.end() && !VariableVisible(Found->second)) {
    Found = Variables.end();
  }
  // Without the append flag, either empty data or zero attributes deletes. With the flag, empty
  // data is a no-op handled further down.
  bool Delete = !Append && (DataSize == 0 || Stored == 0);
  if (Delete) {
    if (Found == Variables.end()) {
      return EFI_NOT_FOUND;
    }
    // Strict firmware deletes by the stored attributes or by none at all.
    if (Options.StrictVariableDelete && Stored != 0 && Stored != Found->second.Attributes) {
      return EFI_INVALID_PARAMETER;
    }
    // Has to be read before the erase, which leaves Found dangling. A volatile variable needs no
    // rewrite of the file.
    bool NonVolatile = (Found->second.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    EraseVariable(Key);
    if (NonVolatile) {
      PersistVariables();
    }
    return EFI_SUCCESS;
  }
  // An existing variable cannot change its attributes by being written; it has to be deleted and
  // created again.
  if (Found != Variables.end() && Found->second.Attributes != Stored) {
    return EFI_INVALID_PARAMETER;
  }
  if (Append && DataSize == 0) {
    return EFI_SUCCESS;  // appending nothing changes nothing, even for a missing variable
  }
  // An append to a variable that does not exist starts from nothing and so simply creates it.
  std::vector<UINT8> NewData;
  if (Append && Found != Variables.end()) {
    NewData = Found->second.Data;
  }
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  NewData.insert(NewData.end(), Bytes, Bytes + DataSize);

  UINT64 NameBytes = (Key.Name.size() + 1) * sizeof(CHAR16);
  UINT64 Size = NameBytes + NewData.size();
  // The limit for one variable covers its name as well as the data, and for an append the old data
  // together with the new.
  if (Size > MaximumVariableSize) {
    return EFI_INVALID_PARAMETER;
  }
  bool NonVolatile = (Stored & EFI_VARIABLE_NON_VOLATILE) != 0;
  UINT64 Used = StorageUsed(NonVolatile);
  // The old record is about to be replaced, so it is taken out of the sum. With a limit of 100 and
  // 90 used, 30 of them by the old record, a new size of 40 gives 60 + 40 = 100 and still fits.
  if (Found != Variables.end()) {
    Used -= RecordSize(Found->second);
  }
  if (Used + Size > MaximumStorage) {
    return EFI_OUT_OF_RESOURCES;
  }
  StoreVariable(Key, Stored, std::move(NewData));
  if (NonVolatile) {
    PersistVariables();
  }
  return EFI_SUCCESS;
}

// Walks the visible variables in VariableOrder. An empty name starts the walk, and after that the
// caller hands back the name and GUID it got last.
EFI_STATUS Core::GetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) {
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The name given must end within the buffer the caller says it has.
  UINTN Units = *NameSize / sizeof(CHAR16);
  UINTN Length = 0;
  while (Length < Units && Name[Length] != 0) {
    ++Length;
  }
  // No terminator was found within the buffer. A size of 0 or 1 byte gives zero units and is
  // refused here too.
  if (Length == Units) {
    return EFI_INVALID_PARAMETER;
  }
  // The pointers lead into the map and stay good because nothing is stored or erased during the
  // call.
  std::vector<const Variable *> Walk;
  for (const VARIABLE_KEY &Key : VariableOrder) {
    const Variable &V = Variables.at(Key);
    if (VariableVisible(V)) {
      Walk.push_back(&V);
    }
  }
  size_t Next = 0;
  if (Length != 0) {
    std::u16string Current(Name, Length);
    size_t I = 0;
    for (; I < Walk.size(); ++I) {
      if (Walk[I]->Name == Current && SameGuid(Walk[I]->Guid, *Guid)) {
        break;
      }
    }
    // The variable named is gone or hidden, so there is no place to continue from. A caller that
    // deletes variables while walking has to start again with an empty name.
    if (I == Walk.size()) {
      return EFI_INVALID_PARAMETER;
    }
    Next = I + 1;
  }
  if (Next >= Walk.size()) {
    return EFI_NOT_FOUND;
  }
  const Variable &V = *Walk[Next];
  UINTN Needed = (V.Name.size() + 1) * sizeof(CHAR16);
  // Name and Guid are left as they were, so the caller can repeat the call with a larger buffer
  // that starts with the same name.
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Name, V.Name.c_str(), Needed);
  *NameSize = Needed;
  *Guid = V.Guid;
  return EFI_SUCCESS;
}

// Reports on the pool that the attributes select: the non-volatile one or the volatile one. Bits
// such as runtime access are checked but do not change the numbers.
EFI_STATUS Core::QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumStorageSize,
                                   UINT64 *RemainingStorageSize, UINT64 *MaximumSize) {
  if (MaximumStorageSize == nullptr || RemainingStorageSize == nullptr || MaximumSize == nullptr ||
      Attributes == 0 || (Attributes & ~KNOWN_ATTRIBUTES) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                     EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != 0) {
    return EFI_UNSUPPORTED;
  }
  if (Exited && (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Use can exceed the limit, since VariableStore::Set and LoadVariables do not check it and
  // SetLimits may lower it. The remaining size is then given as 0 instead of wrapping round.
  UINT64 Used = StorageUsed((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0);
  *MaximumStorageSize = MaximumStorage;
  *RemainingStorageSize = Used >= MaximumStorage ? 0 : MaximumStorage - Used;
  *MaximumSize = MaximumVariableSize;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// The store file: magic, then per variable the GUID, attributes, name bytes (with the
// terminator), data bytes (all little-endian 32-bit sizes), name, data.
// ---------------------------------------------------------------------------
bool Core::LoadVariables(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    return false;
  }
  std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  if (Bytes.size() < sizeof(STORE_MAGIC) ||
      std::memcmp(Bytes.data(), STORE_MAGIC, sizeof(STORE_MAGIC)) != 0) {
    return false;
  }
  // The whole file is parsed into this list first, so a broken record makes the load fail with the
  // current variables untouched.
  std::vector<Variable> Loaded;
  size_t At = sizeof(STORE_MAGIC);
  // At never passes the end of Bytes, so the subtraction cannot wrap, whatever size a record
  // claims.
  auto Take = [&](void *Out, size_t Size) {
    if (Bytes.size() - At < Size) {
      return false;
    }
    std::memcpy(Out, Bytes.data() + At, Size);
    At += Size;
    return true;
  };
  while (At < Bytes.size()) {
    Variable V;
    UINT32 NameBytes = 0, DataBytes = 0;
    // The name length counts bytes with the terminator, so 4 is the least: one character and the
    // zero. A name of two letters is stored as 6, and an odd count cannot be UTF-16.
    if (!Take(&V.Guid, sizeof(EFI_GUID)) || !Take(&V.Attributes, 4) || !Take(&NameBytes, 4) ||
        !Take(&DataBytes, 4) || NameBytes < 4 || NameBytes % 2 != 0) {
      return false;
    }
    std::u16string Name(NameBytes / 2, u'\0');
    V.Data.resize(DataBytes);
    if (!Take(Name.data(), NameBytes) || !Take(V.Data.data(), DataBytes) || Name.back() != 0) {
      return false;
    }
    Name.pop_back();
    V.Name = Name;
    Loaded.push_back(std::move(V));
  }
  // Keys are gathered before anything is erased, because erasing inside the loop would invalidate
  // the map iterator.
  std::vector<VARIABLE_KEY> Replaced;
  for (const auto &[Key, V] : Variables) {
    if ((V.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
      Replaced.push_back(Key);
    }
  }
  for (const auto &Key : Replaced) {
    EraseVariable(Key);
  }
  // Loaded variables are made non-volatile whatever the file says. Volatile ones already in memory
  // stay unless a record has the same key, and when a key occurs twice in the file the later
  // record wins.
  for (auto &V : Loaded) {
    StoreVariable({V.Name, V.Guid}, V.Attributes | EFI_VARIABLE_NON_VOLATILE, std::move(V.Data));
  }
  return true;
}

// Writes a complete new file beside the store and renames it into place, so a failure on the way
// leaves the old store as it was.
bool Core::SaveVariables(const std::string &Path) const {
  std::string Temporary = Path + ".new";
  // The store holds secrets (CHAP's among them): for its owner alone, from its first byte.
  int Fd = ::open(Temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The mode passed to open counts only when the file is created. A temporary file left from
  // earlier keeps its old mode until fchmod narrows it.
  if (Fd < 0 || ::fchmod(Fd, 0600) != 0) {
    if (Fd >= 0) {
      ::close(Fd);
    }
    return false;
  }
  ::close(Fd);
  {
    // Opening by name again truncates the same file and keeps its mode. The enclosing block closes
    // the stream before the rename.
    std::ofstream Out(Temporary, std::ios::binary | std::ios::trunc);
    if (!Out) {
      return false;
    }
    Out.write(STORE_MAGIC, sizeof(STORE_MAGIC));
    // Written in creation order, so that a load brings back the same order for
    // GetNextVariableName.
    for (const VARIABLE_KEY &Key : VariableOrder) {
      const Variable &V = Variables.at(Key);
      if ((V.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
        continue;
      }
      UINT32 NameBytes = static_cast<UINT32>((V.Name.size() + 1) * sizeof(CHAR16));
      UINT32 DataBytes = static_cast<UINT32>(V.Data.size());
      Out.write(reinterpret_cast<const char *>(&V.Guid), sizeof(EFI_GUID));
      Out.write(reinterpret_cast<const char *>(&V.Attributes), 4);
      Out.write(reinterpret_cast<const char *>(&NameBytes), 4);
      Out.write(reinterpret_cast<const char *>(&DataBytes), 4);
      Out.write(reinterpret_cast<const char *>(V.Name.c_str()), NameBytes);
      Out.write(reinterpret_cast<const char *>(V.Data.data()), DataBytes);
    }
    // Stream errors stick, so this one test also catches a write that failed earlier in the loop.
    if (!Out.flush()) {
      return false;
    }
  }
  return std::rename(Temporary.c_str(), Path.c_str()) == 0;
}

namespace {

// The functions from here on give the services their EFIAPI form. Each forwards to the Core method
// of the same name inside RuntimeService, which supplies the Core.
EFI_STATUS EFIAPI GetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                              UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  return RuntimeService("GetVariable", [&](Core &C) {
    return C.GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  });
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName,
                                      EFI_GUID *VendorGuid) {
  return RuntimeService("GetNextVariableName", [&](Core &C) {
    return C.GetNextVariableName(VariableNameSize, VariableName, VendorGuid);
  });
}

EFI_STATUS EFIAPI SetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                              UINT32 Attributes, UINTN DataSize, const VOID *Data) {
  return RuntimeService("SetVariable", [&](Core &C) {
    return C.SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  });
}

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                    UINT64 *RemainingVariableStorageSize,
                                    UINT64 *MaximumVariableSize) {
  return RuntimeService("QueryVariableInfo", [&](Core &C) {
    return C.QueryVariableInfo(Attributes, MaximumVariableStorageSize, RemainingVariableStorageSize,
                               MaximumVariableSize);
  });
}

}  // namespace

// Sets only the four variable entries; the rest of the table is left alone.
void FillVariableServices(EFI_RUNTIME_SERVICES &Rt) {
  Rt.GetVariable = GetVariable;
  Rt.GetNextVariableName = GetNextVariableName;
  Rt.SetVariable = SetVariable;
  Rt.QueryVariableInfo = QueryVariableInfo;
}

// ---------------------------------------------------------------------------
// The C++ side
// ---------------------------------------------------------------------------
std::optional<Variable> VariableStore::Get(std::u16string_view Name, const EFI_GUID &Guid) const {
  // Looks past the visibility rule, so variables hidden from the services after exit are still
  // found here.
  auto Found = C_.Variables.find({std::u16string(Name), Guid});
  if (Found == C_.Variables.end()) {
    return std::nullopt;
  }
  Variable V = Found->second;
  // The mark lives in a separate set, and the stored ReadOnly field is false. It is therefore
  // filled in on the copy handed out.
  V.ReadOnly = C_.ReadOnlyVariables.count(Found->first) != 0;
  return V;
}

// Writes straight to the store, past the limits, read-only marks and attribute rules of
// SetVariable. A size of 0 stores an empty variable instead of deleting one.
void VariableStore::Set(std::u16string_view Name, const EFI_GUID &Guid, UINT32 Attributes,
                        const void *Data, UINTN Size) {
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  C_.StoreVariable({std::u16string(Name), Guid}, Attributes,
                   std::vector<UINT8>(Bytes, Bytes + Size));
  if ((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
    C_.PersistVariables();
  }
}

void VariableStore::Set(std::u16string_view Name, const EFI_GUID &Guid, UINT32 Attributes,
                        const std::vector<UINT8> &Data) {
  Set(Name, Guid, Attributes, Data.data(), Data.size());
}

// Also removes variables marked read-only; the mark itself stays and guards the name against
// SetVariable.
bool VariableStore::Remove(std::u16string_view Name, const EFI_GUID &Guid) {
  bool Removed = C_.EraseVariable({std::u16string(Name), Guid});
  if (Removed) {
    C_.PersistVariables();
  }
  return Removed;
}

// The variable need not exist: a marked key also stops SetVariable from creating it. Marks are not
// written to the store file.
void VariableStore::SetReadOnly(std::u16string_view Name, const EFI_GUID &Guid, bool ReadOnly) {
  VARIABLE_KEY Key{std::u16string(Name), Guid};
  if (ReadOnly) {
    C_.ReadOnlyVariables.insert(Key);
  } else {
    C_.ReadOnlyVariables.erase(Key);
  }
}

// Lists copies in creation order, including variables that the services hide after exit.
std::vector<Variable> VariableStore::All() const {
  std::vector<Variable> Out;
  for (const VARIABLE_KEY &Key : C_.VariableOrder) {
    Variable V = C_.Variables.at(Key);
    V.ReadOnly = C_.ReadOnlyVariables.count(Key) != 0;
    Out.push_back(std::move(V));
  }
  return Out;
}

// Read-only marks and limits stay. With a store file configured, it is rewritten with no records
// in it.
void VariableStore::Clear() {
  C_.Variables.clear();
  C_.VariableOrder.clear();
  C_.PersistVariables();
}

// Replaces the non-volatile variables in memory; the configured store file is not rewritten until
// the next change that persists.
bool VariableStore::Load(const std::string &Path) {
  return C_.LoadVariables(Path);
}

bool VariableStore::Save(const std::string &Path) const {
  return C_.SaveVariables(Path);
}

// Variables already stored are not trimmed to the new limits; the limits apply to later
// SetVariable calls.
void VariableStore::SetLimits(UINT64 MaximumStorage, UINT64 MaximumVariableSize) {
  C_.MaximumStorage = MaximumStorage;
  C_.MaximumVariableSize = MaximumVariableSize;
}

}  // namespace platform
