// ACPI tables in memory below 4 GiB, so that the 32-bit RSDT entries hold real
// addresses as on a board; the XSDT carries the same tables with 64-bit ones.
#include "platform/acpi.h"
#include "platform/guarded.h"

#include <sys/mman.h>

#include <cstring>

namespace platform {

namespace {

// Keeps a set of ACPI tables and publishes them the way firmware does: a root pointer leads to an
// RSDT and an XSDT, and both list the same installed tables. Images add and remove tables through
// the protocol functions, which copy each table into low memory, update the entry list and let
// Publish rebuild both root tables from it. The entry list is the source of truth, while
// RsdtEntries and XsdtEntries read the published memory back from the root pointer. The
// constructor allocates the root tables at full capacity, so their addresses stay fixed until
// destruction.
constexpr UINTN MaxTables = 64;

// Low memory from the kernel, one mapping per block.
void *AllocateLow(size_t Size) {
  // MAP_32BIT keeps the address low enough for the UINT32 casts in Publish and the constructor to
  // lose nothing. Anonymous pages arrive zeroed, which the constructor's RSDP checksums rely on.
  void *Memory =
      mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not null, so it is translated for callers that
  // test for nullptr.
  return Memory == MAP_FAILED ? nullptr : Memory;
}

// Adds the bytes modulo 256. An ACPI table is valid when this is 0 over its whole length, checksum
// byte included; an empty range also gives 0.
UINT8 Sum(const void *Data, size_t Length) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  UINT8 Total = 0;
  for (size_t Index = 0; Index < Length; Index++) {
    Total = static_cast<UINT8>(Total + Bytes[Index]);
  }
  return Total;
}

void FixChecksum(EFI_ACPI_DESCRIPTION_HEADER *Header) {
  // The checksum byte lies inside the summed range, so an old value would distort the result. If
  // the other bytes sum to 0xF0, the byte becomes 0x10 and the total wraps to 0.
  Header->Checksum = 0;
  Header->Checksum = static_cast<UINT8>(0 - Sum(Header, Header->Length));
}

// Leaves the checksum unset: Publish computes it once the final length is known.
void FillHeader(EFI_ACPI_DESCRIPTION_HEADER *Header, UINT32 Signature, UINT32 Length) {
  Header->Signature = Signature;
  Header->Length = Length;
  Header->Revision = 1;
  std::memcpy(Header->OemId, "HOSTPF", 6);
  std::memcpy(&Header->OemTableId, "HOSTPLAT", 8);
  Header->OemRevision = 1;
  Header->CreatorId = AcpiSignature('H', 'O', 'S', 'T');
  Header->CreatorRevision = 1;
}

}  // namespace

// Holds everything behind the protocol. Install and Uninstall are static because the firmware
// table takes plain function pointers; they get back here through This.
struct AcpiTables::State {
  // First, so that the protocol's This pointer is the state.
  EFI_ACPI_TABLE_PROTOCOL Protocol;
  Firmware &Fw;
  EFI_HANDLE Handle = nullptr;
  EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *Rsdp = nullptr;
  EFI_ACPI_DESCRIPTION_HEADER *Rsdt = nullptr;
  EFI_ACPI_DESCRIPTION_HEADER *Xsdt = nullptr;
  struct ENTRY {
    UINTN Key;
    EFI_ACPI_DESCRIPTION_HEADER *Table;
    // The mapping's length, kept because munmap needs it.
    size_t Size;
    // Whether the caller's bytes summed to 0 on arrival; the stored copy cannot tell, since its
    // checksum is recomputed.
    bool SubmittedChecksumValid;
  };
  std::vector<ENTRY> Entries;
  // Only counts up, so the key of a removed table is not handed out again and a stale key finds
  // nothing.
  UINTN NextKey = 1;

  explicit State(Firmware &F) : Fw(F) {}

  // Rewrites the RSDT and XSDT from the entries and updates every checksum.
  void Publish() {
    UINT32 *RsdtSlots = reinterpret_cast<UINT32 *>(Rsdt + 1);
    UINT8 *XsdtSlots = reinterpret_cast<UINT8 *>(Xsdt + 1);
    for (size_t Index = 0; Index < Entries.size(); Index++) {
      RsdtSlots[Index] = static_cast<UINT32>(reinterpret_cast<uintptr_t>(Entries[Index].Table));
      UINT64 Address = reinterpret_cast<uintptr_t>(Entries[Index].Table);
      // The 36-byte header leaves the 8-byte slots misaligned, so the address is copied bytewise
      // instead of stored through a UINT64 pointer.
      std::memcpy(XsdtSlots + 8 * Index, &Address, 8);
    }
    // Length alone tells readers how many slots count: two tables give 36 + 2 * 4 = 44 here and 36
    // + 2 * 8 = 52 in the XSDT. Slots left over after a removal lie beyond it and are ignored.
    Rsdt->Length = static_cast<UINT32>(sizeof(EFI_ACPI_DESCRIPTION_HEADER) + 4 * Entries.size());
    Xsdt->Length = static_cast<UINT32>(sizeof(EFI_ACPI_DESCRIPTION_HEADER) + 8 * Entries.size());
    // Must follow the length updates, because Length is itself summed and also sets how far the
    // sum reaches.
    FixChecksum(Rsdt);
    FixChecksum(Xsdt);
  }

  static State *From(EFI_ACPI_TABLE_PROTOCOL *This) { return reinterpret_cast<State *>(This); }

  static EFI_STATUS EFIAPI Install(EFI_ACPI_TABLE_PROTOCOL *This, const VOID *Buffer,
                                   UINTN BufferSize, UINTN *TableKey) {
    ServiceCall Call("EFI_ACPI_TABLE_PROTOCOL.InstallAcpiTable");
    State *S = From(This);
    if (Buffer == nullptr || TableKey == nullptr ||
        BufferSize < sizeof(EFI_ACPI_DESCRIPTION_HEADER)) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_ACPI_DESCRIPTION_HEADER Header;
    // Copied to a local first, as the caller's buffer need not be aligned for the header type.
    std::memcpy(&Header, Buffer, sizeof(Header));
    if (Header.Length != BufferSize) {
      return EFI_INVALID_PARAMETER;
    }
    // The root tables were allocated with MaxTables slots; one more entry would make Publish write
    // past them.
    if (S->Entries.size() == MaxTables) {
      return EFI_OUT_OF_RESOURCES;
    }
    auto *Copy = static_cast<EFI_ACPI_DESCRIPTION_HEADER *>(AllocateLow(BufferSize));
    if (Copy == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(Copy, Buffer, BufferSize);
    // Judged on the caller's bytes, before the copy is corrected. A wrong checksum is recorded,
    // not refused.
    bool Valid = Sum(Buffer, BufferSize) == 0;
    FixChecksum(Copy);
    S->Entries.push_back({S->NextKey++, Copy, BufferSize, Valid});
    S->Publish();
    *TableKey = S->Entries.back().Key;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Uninstall(EFI_ACPI_TABLE_PROTOCOL *This, UINTN TableKey) {
    ServiceCall Call("EFI_ACPI_TABLE_PROTOCOL.UninstallAcpiTable");
    State *S = From(This);
    for (auto It = S->Entries.begin(); It != S->Entries.end(); ++It) {
      if (It->Key == TableKey) {
        munmap(It->Table, It->Size);
        S->Entries.erase(It);
        // Rewrites the slots so that neither root table still names the block just unmapped; later
        // tables move down one slot.
        S->Publish();
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
};

AcpiTables::AcpiTables(Firmware &Fw) : S_(std::make_unique<State>(Fw)) {
  S_->Protocol.InstallAcpiTable = State::Install;
  S_->Protocol.UninstallAcpiTable = State::Uninstall;
  constexpr size_t HeaderSize = sizeof(EFI_ACPI_DESCRIPTION_HEADER);
  S_->Rsdp = static_cast<EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *>(AllocateLow(4096));
  S_->Rsdt = static_cast<EFI_ACPI_DESCRIPTION_HEADER *>(AllocateLow(HeaderSize + 4 * MaxTables));
  S_->Xsdt = static_cast<EFI_ACPI_DESCRIPTION_HEADER *>(AllocateLow(HeaderSize + 8 * MaxTables));
  FillHeader(S_->Rsdt, EFI_ACPI_RSDT_SIGNATURE, HeaderSize);
  FillHeader(S_->Xsdt, EFI_ACPI_XSDT_SIGNATURE, HeaderSize);
  // With no entries yet, this sets both lengths to the bare header and gives the empty tables
  // valid checksums.
  S_->Publish();

  EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER &Rsdp = *S_->Rsdp;
  std::memcpy(Rsdp.Signature, "RSD PTR ", 8);
  std::memcpy(Rsdp.OemId, "HOSTPF", 6);
  Rsdp.Revision = 2;
  Rsdp.RsdtAddress = static_cast<UINT32>(reinterpret_cast<uintptr_t>(S_->Rsdt));
  Rsdp.Length = sizeof(Rsdp);
  Rsdp.XsdtAddress = reinterpret_cast<uintptr_t>(S_->Xsdt);
  // Covers the first 20 bytes only, the part that ACPI 1.0 defined. It has to be set before the
  // extended checksum, whose range includes this byte.
  Rsdp.Checksum = static_cast<UINT8>(0 - Sum(&Rsdp, 20));
  Rsdp.ExtendedChecksum = static_cast<UINT8>(0 - Sum(&Rsdp, sizeof(Rsdp)));

  (void)Fw.InstallProtocol(&S_->Handle, EFI_ACPI_TABLE_PROTOCOL_GUID, &S_->Protocol);
  (void)Fw.BootServices()->InstallConfigurationTable(&EFI_ACPI_20_TABLE_GUID, S_->Rsdp);
}

AcpiTables::~AcpiTables() {
  // The protocol and the configuration table are withdrawn only while the same firmware is still
  // live, and before the memory they lead to is unmapped.
  if (Firmware::Current() == &S_->Fw) {
    (void)S_->Fw.UninstallProtocol(S_->Handle, EFI_ACPI_TABLE_PROTOCOL_GUID, &S_->Protocol);
    (void)S_->Fw.BootServices()->InstallConfigurationTable(&EFI_ACPI_20_TABLE_GUID, nullptr);
  }
  for (const State::ENTRY &Entry : S_->Entries) {
    munmap(Entry.Table, Entry.Size);
  }
  munmap(S_->Rsdp, 4096);
  // The sizes here and below repeat the constructor's allocations and have to change together with
  // them.
  munmap(S_->Rsdt, sizeof(EFI_ACPI_DESCRIPTION_HEADER) + 4 * MaxTables);
  munmap(S_->Xsdt, sizeof(EFI_ACPI_DESCRIPTION_HEADER) + 8 * MaxTables);
}

// Returns copies of the table bytes in installation order, along with the address of the live
// table, which is valid only until that table is uninstalled.
std::vector<AcpiTable> AcpiTables::Installed() const {
  std::vector<AcpiTable> Tables;
  for (const State::ENTRY &Entry : S_->Entries) {
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Entry.Table);
    Tables.push_back({Entry.Key, std::vector<UINT8>(Bytes, Bytes + Entry.Size),
                      Entry.SubmittedChecksumValid, Entry.Table});
  }
  return Tables;
}

// Returns a copy of the earliest installed match, so later ones with the same signature are seen
// only through Installed.
std::optional<AcpiTable> AcpiTables::Find(UINT32 Signature) const {
  for (AcpiTable &Table : Installed()) {
    if (Table.Bytes.size() >= 4 && std::memcmp(Table.Bytes.data(), &Signature, 4) == 0) {
      return Table;
    }
  }
  return std::nullopt;
}

const EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *AcpiTables::Rsdp() const {
  return S_->Rsdp;
}

// Starts from the address in the RSDP and not from the entry list, so the result shows what an
// image walking the tables would find.
std::vector<const EFI_ACPI_DESCRIPTION_HEADER *> AcpiTables::RsdtEntries() const {
  std::vector<const EFI_ACPI_DESCRIPTION_HEADER *> Tables;
  const auto *Rsdt =
      reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER *>(uintptr_t{S_->Rsdp->RsdtAddress});
  const UINT8 *Slots = reinterpret_cast<const UINT8 *>(Rsdt + 1);
  // Offset counts from the start of the table, header included, to compare directly with Length:
  // for Length 44 it takes 36 and 40, giving two entries.
  for (size_t Offset = sizeof(*Rsdt); Offset < Rsdt->Length; Offset += 4) {
    UINT32 Address;
    std::memcpy(&Address, Slots + Offset - sizeof(*Rsdt), 4);
    Tables.push_back(reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER *>(uintptr_t{Address}));
  }
  return Tables;
}

std::vector<const EFI_ACPI_DESCRIPTION_HEADER *> AcpiTables::XsdtEntries() const {
  std::vector<const EFI_ACPI_DESCRIPTION_HEADER *> Tables;
  const auto *Xsdt = reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER *>(S_->Rsdp->XsdtAddress);
  const UINT8 *Slots = reinterpret_cast<const UINT8 *>(Xsdt + 1);
  // Same walk with 8-byte slots, so Length 52 gives offsets 36 and 44; memcpy copes with their
  // misalignment.
  for (size_t Offset = sizeof(*Xsdt); Offset < Xsdt->Length; Offset += 8) {
    UINT64 Address;
    std::memcpy(&Address, Slots + Offset - sizeof(*Xsdt), 8);
    Tables.push_back(reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER *>(Address));
  }
  return Tables;
}

EFI_HANDLE AcpiTables::Handle() const {
  return S_->Handle;
}

// Length comes from the caller, so a part such as the RSDP's first 20 bytes can be checked alone.
bool AcpiChecksumValid(const void *Table, size_t Length) {
  return Sum(Table, Length) == 0;
}

}  // namespace platform
