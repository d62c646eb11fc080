// Pool and page memory, charged to the image that asked for it, with a leak report and a
// fail-the-Nth-allocation injector.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/core/core.h"

namespace platform {

namespace {

// Fresh memory is never zero: an image that forgets to initialise shows it at once.
constexpr UINT8 FRESH_FILL = 0xAF;
// Written over a pool block when it is freed, and looked for again when the block leaves the
// quarantine. It differs from FRESH_FILL, so a dump tells memory that was never written from
// memory already given back.
constexpr UINT8 FREED_FILL = 0xDF;
// What lies behind every pool block, checked when it is freed.
constexpr UINT8 GUARD_FILL = 0xFD;
// Added to every pool request on top of the size the caller asked for; the recorded size leaves it
// out.
constexpr UINTN TAIL_GUARD = 16;
// Boot-services memory of the images once the operating system owns the machine.
constexpr UINT8 EXITED_FILL = 0xEB;
// How much freed pool waits before the host's allocator may hand it out again.
constexpr size_t QUARANTINE_COUNT = 256;
// Works together with QUARANTINE_COUNT: going over either limit pushes the oldest blocks out.
constexpr UINTN QUARANTINE_BYTES = 8 * 1024 * 1024;
// Tested before the block's total size is summed, so that sum cannot wrap. A request of exactly 1
// GiB still passes the test.
constexpr UINTN POOL_LIMIT = 1ULL << 30;
// This is 0x40000 pages, which keeps Count * EFI_PAGE_SIZE at 1 GiB or less.
constexpr UINTN PAGES_LIMIT = (1ULL << 30) / EFI_PAGE_SIZE;
constexpr UINTN DESCRIPTOR_SIZE = 48;  // larger than the struct, so callers must step by it
constexpr EFI_PHYSICAL_ADDRESS FREE_REGION = 0x40000000;
constexpr UINT64 FREE_REGION_PAGES = 0x40000;  // 1 GiB of conventional memory
constexpr UINT64 EFI_MEMORY_WB = 0x8;

// Page requests go through this check too. Values from EfiMaxMemoryType up to 0x6FFFFFFF are
// refused, as are the three types named below.
bool ValidPoolType(EFI_MEMORY_TYPE Type) {
  UINT32 Value = Type;
  if (Value >= 0x70000000) {
    return true;  // OEM and OS reserved ranges
  }
  return Value < EfiMaxMemoryType && Value != EfiConventionalMemory &&
         Value != EfiPersistentMemory && Value != EfiUnacceptedMemoryType;
}

// The offset of the first byte in [Bytes, Bytes + Size) that is not Fill; Size if none.
UINTN FirstNotFilled(const UINT8 *Bytes, UINTN Size, UINT8 Fill) {
  for (UINTN Offset = 0; Offset < Size; ++Offset) {
    if (Bytes[Offset] != Fill) {
      return Offset;
    }
  }
  return Size;
}

bool IsBootServicesType(EFI_MEMORY_TYPE Type) {
  return Type == EfiBootServicesData || Type == EfiBootServicesCode;
}

}  // namespace

// Falls back to the common name when the handle has no image entry or is the platform's own image.
// The allocators store the result with the allocation, so later reports need not look the handle
// up again.
std::string Core::OwnerName(EFI_HANDLE Image) const {
  if (const IMAGE_ENTRY *Entry = FindImage(Image)) {
    if (Image != PlatformImage) {
      return Entry->Record.Name;
    }
  }
  return "platform/test";
}

// Call this exactly once per request: it numbers the request, charges it to its owner and decides
// whether the injector refuses it. Refused requests keep their serial number, so the serials of
// live allocations can have gaps.
bool Core::ShouldFail(EFI_HANDLE Owner) {
  ++AllocationCounts[nullptr == Owner ? nullptr : Owner];
  ++AllocationSerial;
  // When the injector is tied to one image, requests from other owners leave the countdown alone.
  if (!Injection.Armed || (Injection.ForImage && Owner != Injection.Image)) {
    return false;
  }
  // With Remaining at 3, two matching requests pass (3 to 2, 2 to 1) and the third brings it to 0
  // and fails. Disarming here makes it a single failure, and Fired keeps the fact for the test to
  // read.
  if (--Injection.Remaining == 0) {
    Injection.Armed = false;
    Injection.Fired = true;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------
// A pool block: [shift][header][the caller's bytes][tail guard]. The shift (8 bytes in
// the mode that keeps addresses off 16) sits before the header, which stays right in front
// of the caller's bytes.
EFI_STATUS Core::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer, EFI_HANDLE Owner) {
  if (Buffer == nullptr || !ValidPoolType(Type)) {
    return EFI_INVALID_PARAMETER;
  }
  // ShouldFail stands on the left so that an oversized request is counted and moves the countdown
  // as well.
  if (ShouldFail(Owner) || Size > POOL_LIMIT) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Shift = Options.PoolAlignedTo8Only ? 8 : 0;
  void *Raw = std::malloc(Shift + sizeof(POOL_HEADER) + Size + TAIL_GUARD);
  if (Raw == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Header = reinterpret_cast<POOL_HEADER *>(static_cast<UINT8 *>(Raw) + Shift);
  *Header = {POOL_SIGNATURE, Size, AllocationSerial, static_cast<UINT32>(Type), 0};
  auto *User = reinterpret_cast<UINT8 *>(Header + 1);
  // The header is written first and the fills start behind it. With Size 0 the first fill does
  // nothing and the guard begins at User itself.
  std::memset(User, FRESH_FILL, Size);
  std::memset(User + Size, GUARD_FILL, TAIL_GUARD);
  // With AddressSanitizer, instrumented code that touches the guard is reported on the spot.
  // Without it the macro does nothing, and the guard bytes are left for FreePool to compare.
  ASAN_POISON_MEMORY_REGION(User + Size, TAIL_GUARD);
  ALLOCATION_ENTRY Entry;
  Entry.Info = {User, Size, Type, false, Owner, OwnerName(Owner), AllocationSerial};
  // The host's allocator must get back Raw, not User, which lies behind the shift and the header.
  Entry.Raw = Raw;
  // The key is the exact address the caller receives, so a pointer into the middle of a block does
  // not count as a live allocation.
  Pool[reinterpret_cast<uintptr_t>(User)] = std::move(Entry);
  // Each successful allocation or free moves the key, so one obtained from GetMemoryMap earlier no
  // longer matches.
  ++MapKeyValue;
  *Buffer = User;
  return EFI_SUCCESS;
}

// Looks the block up, checks the header and guard for damage, then fills it, poisons it and parks
// it in the quarantine instead of freeing it. The host's allocator gets it back later, through
// ReleaseQuarantine.
EFI_STATUS Core::FreePool(void *Buffer) {
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The table is asked before the memory is read, so an unknown pointer is never followed. A
  // second free of the same block ends up here too, because the first one erased its entry.
  auto Found = Pool.find(reinterpret_cast<uintptr_t>(Buffer));
  if (Found == Pool.end()) {
    char Text[96];
    std::snprintf(Text, sizeof(Text), "FreePool(%p): not a live pool allocation", Buffer);
    Fault(Text);
    return EFI_INVALID_PARAMETER;
  }
  ALLOCATION_ENTRY &Entry = Found->second;
  auto *User = static_cast<UINT8 *>(Buffer);
  // The size comes from the table and not from the header, which the caller may have overwritten.
  UINTN Size = Entry.Info.Size;
  // The caller's bytes are poisoned here only if PoisonBootServicesMemory has been over them; the
  // guard has been poisoned since allocation. Both must be opened before the checks and the fill
  // below touch them.
  if (Entry.Poisoned) {
    ASAN_UNPOISON_MEMORY_REGION(User, Size);
  }
  ASAN_UNPOISON_MEMORY_REGION(User + Size, TAIL_GUARD);
  auto *Header = reinterpret_cast<POOL_HEADER *>(User) - 1;
  if (Header->Signature != POOL_SIGNATURE || Header->Size != Size) {
    char Text[128];
    std::snprintf(Text, sizeof(Text),
                  "FreePool(%p): the pool header was overwritten (allocated by %s)", Buffer,
                  Entry.Info.Owner.c_str());
    Fault(Text);
  }
  // A guard that is intact yields TAIL_GUARD, 16. Writing 101 bytes into a block of 100 changes
  // the first guard byte, so the offset is 0 and the fault is raised.
  if (UINTN Offset = FirstNotFilled(User + Size, TAIL_GUARD, GUARD_FILL); Offset != TAIL_GUARD) {
    char Text[160];
    std::snprintf(Text, sizeof(Text),
                  "FreePool(%p): written past the end of its %llu bytes (allocated by %s, "
                  "allocation #%llu)",
                  Buffer, static_cast<unsigned long long>(Size), Entry.Info.Owner.c_str(),
                  static_cast<unsigned long long>(Entry.Info.Serial));
    Fault(Text);
  }
  Header->Signature = POOL_FREED_SIGNATURE;
  std::memset(User, FREED_FILL, Size);
  // Poisoning has to follow the fill, or the fill itself would be reported.
  ASAN_POISON_MEMORY_REGION(User, Size);
  Quarantine.push_back({Entry.Raw, User, Size, Entry.Info.Owner, Entry.Info.Serial});
  QuarantineBytes += Size;
  // Entry refers into the table, so everything needed from it has to be copied to the quarantine
  // before this erase.
  Pool.erase(Found);
  ++MapKeyValue;
  ReleaseQuarantine(QUARANTINE_COUNT, QUARANTINE_BYTES);
  return EFI_SUCCESS;
}

// Drops blocks from the oldest on until both limits hold. With the 8 MiB limit, freeing a single
// block of 9 MiB empties the quarantine, that block included, since the total stays above the
// limit until it goes.
void Core::ReleaseQuarantine(size_t Count, UINTN Bytes) {
  while (!Quarantine.empty() && (Quarantine.size() > Count || QuarantineBytes > Bytes)) {
    QUARANTINED_POOL Block = std::move(Quarantine.front());
    Quarantine.pop_front();
    QuarantineBytes -= Block.Size;
    // The scan reads the block, so the poison set by FreePool must come off first.
    ASAN_UNPOISON_MEMORY_REGION(Block.User, Block.Size);
    // Any byte that is no longer FREED_FILL was written after the free. The offset in the fault is
    // that of the first such byte.
    if (UINTN Offset = FirstNotFilled(Block.User, Block.Size, FREED_FILL); Offset != Block.Size) {
      char Text[160];
      std::snprintf(Text, sizeof(Text),
                    "pool of %llu bytes (allocated by %s, allocation #%llu) was written at "
                    "offset %llu after FreePool",
                    static_cast<unsigned long long>(Block.Size), Block.Owner.c_str(),
                    static_cast<unsigned long long>(Block.Serial),
                    static_cast<unsigned long long>(Offset));
      Fault(Text);
    }
    std::free(Block.Raw);
  }
}

// ---------------------------------------------------------------------------
// Pages
// ---------------------------------------------------------------------------
EFI_STATUS Core::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Count,
                               EFI_PHYSICAL_ADDRESS *Memory, EFI_HANDLE Owner) {
  // Refusing unknown values of Type here means the switch below covers every case that reaches it.
  if (Memory == nullptr || Type > AllocateAddress || !ValidPoolType(MemoryType) || Count == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (ShouldFail(Owner) || Count > PAGES_LIMIT) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Bytes = Count * EFI_PAGE_SIZE;
  void *Raw = nullptr;
  // Remembers where the pages came from, because mapped memory must go back through munmap and the
  // rest through free.
  bool Mapped = false;
  // An Address of 0 leaves the choice to the kernel. A failed mapping becomes nullptr, so callers
  // can test both sources of memory alike.
  auto MapAt = [&](uintptr_t Address, int ExtraFlags) -> void * {
    void *At = mmap(reinterpret_cast<void *>(Address), Bytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | ExtraFlags, -1, 0);
    return At == MAP_FAILED ? nullptr : At;
  };
  switch (Type) {
    case AllocateAnyPages:
      Raw = std::aligned_alloc(EFI_PAGE_SIZE, Bytes);
      break;
    case AllocateMaxAddress: {
      // Memory is input as well as output here: it carries the highest address the last byte may
      // have. Two pages at 0xFFFFE000 end at 0xFFFFFFFF and so just fit a limit of 0xFFFFFFFF.
      EFI_PHYSICAL_ADDRESS Limit = *Memory;
      Raw = std::aligned_alloc(EFI_PAGE_SIZE, Bytes);
      if (Raw != nullptr && reinterpret_cast<uintptr_t>(Raw) + Bytes - 1 > Limit) {
        std::free(Raw);
        Raw = nullptr;
      }
      Mapped = Raw == nullptr;  // what follows maps
      auto Fits = [&](void *At) {
        return At != nullptr && reinterpret_cast<uintptr_t>(At) + Bytes - 1 <= Limit;
      };
      if (Raw == nullptr && Limit >= 0x7FFFFFFF) {
        // Low memory on a host: the kernel's own pick below 2 GiB first...
        Raw = MapAt(0, MAP_32BIT);
        if (Raw != nullptr && !Fits(Raw)) {
          munmap(Raw, Bytes);
          Raw = nullptr;
        }
      }
      if (Raw == nullptr && Limit >= Bytes + 0x100000) {
        // ...then mappings of our own below the limit, stepping down to 1 MiB.
        uintptr_t Top = (static_cast<uintptr_t>(Limit) + 1 - Bytes) & ~(EFI_PAGE_SIZE - 1);
        // For one page and a limit of 0x3FFFFFF, Top starts at 0x3FFF000 and Step is 0xFB000, so
        // the 65 tries spread down to 0x13F000. Step is never smaller than the request, so the
        // ranges tried do not overlap.
        uintptr_t Step = std::max<uintptr_t>(Bytes, ((Top - 0x100000) / 64) & ~(EFI_PAGE_SIZE - 1));
        for (int Try = 0; Try <= 64 && Raw == nullptr && Top >= 0x100000; ++Try, Top -= Step) {
          Raw = MapAt(Top, MAP_FIXED_NOREPLACE);
          if (Raw != nullptr && reinterpret_cast<uintptr_t>(Raw) != Top) {
            munmap(Raw, Bytes);  // an old kernel took the address as a hint only
            Raw = nullptr;
          }
          // Top is unsigned: without this break, subtracting a larger Step would wrap it to a huge
          // address.
          if (Top < Step) {
            break;
          }
        }
      }
      break;
    }
    case AllocateAddress: {
      uintptr_t Address = static_cast<uintptr_t>(*Memory);
      if ((Address & (EFI_PAGE_SIZE - 1)) != 0) {
        return EFI_NOT_FOUND;
      }
      // MAP_FIXED_NOREPLACE makes the kernel refuse a range already in use instead of replacing
      // what is mapped there. That refusal is answered with EFI_NOT_FOUND below, not with
      // EFI_OUT_OF_RESOURCES.
      Raw = MapAt(Address, MAP_FIXED_NOREPLACE);
      if (Raw != nullptr && reinterpret_cast<uintptr_t>(Raw) != Address) {
        munmap(Raw, Bytes);
        Raw = nullptr;
      }
      if (Raw == nullptr) {
        return EFI_NOT_FOUND;
      }
      Mapped = true;
      break;
    }
  }
  if (Raw == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(Raw, FRESH_FILL, Bytes);
  ALLOCATION_ENTRY Entry;
  Entry.Info = {Raw, Bytes, MemoryType, true, Owner, OwnerName(Owner), AllocationSerial};
  Entry.Raw = Raw;
  Entry.Mapped = Mapped;
  Entry.PageCount = Count;
  Pages[reinterpret_cast<uintptr_t>(Raw)] = std::move(Entry);
  ++MapKeyValue;
  *Memory = reinterpret_cast<uintptr_t>(Raw);
  return EFI_SUCCESS;
}

// Takes back whole allocations only. After allocating 4 pages, freeing 2 of them raises a fault,
// returns EFI_NOT_FOUND and leaves all 4 live. Pages skip the quarantine and are released at once.
EFI_STATUS Core::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Count) {
  if ((Memory & (EFI_PAGE_SIZE - 1)) != 0 || Count == 0) {
    Fault("FreePages(" + std::to_string(Memory) + ", " + std::to_string(Count) +
          "): not a page-aligned range");
    return EFI_INVALID_PARAMETER;
  }
  auto Found = Pages.find(static_cast<uintptr_t>(Memory));
  if (Found == Pages.end() || Found->second.PageCount != Count) {
    char Text[128];
    std::snprintf(Text, sizeof(Text), "FreePages(0x%llX, %llu): not a live page allocation%s",
                  static_cast<unsigned long long>(Memory), static_cast<unsigned long long>(Count),
                  Found != Pages.end() ? " of that size (partial frees are not modelled)" : "");
    Fault(Text);
    return EFI_NOT_FOUND;
  }
  ALLOCATION_ENTRY &Entry = Found->second;
  std::memset(Entry.Raw, FREED_FILL, Entry.Info.Size);
  if (Entry.Mapped) {
    munmap(Entry.Raw, Entry.Info.Size);
  } else {
    std::free(Entry.Raw);
  }
  Pages.erase(Found);
  ++MapKeyValue;
  return EFI_SUCCESS;
}

// The operating system owns the machine now: what the images had of boot-services memory
// is garbage to it, and a driver that still touches it is caught (by AddressSanitizer in
// the pool, by the MMU in the pages).
void Core::PoisonBootServicesMemory() {
  for (auto *Table : {&Pool, &Pages}) {
    for (auto &[Address, Entry] : *Table) {
      // Memory charged to no image or to the platform stays usable, as does memory of runtime and
      // other types.
      if (Entry.Info.Image == nullptr || Entry.Info.Image == PlatformImage ||
          !IsBootServicesType(Entry.Info.Type)) {
        continue;
      }
      std::memset(const_cast<void *>(Entry.Info.Address), EXITED_FILL, Entry.Info.Size);
      if (Entry.Info.Pages) {
        (void)mprotect(Entry.Raw, Entry.Info.Size, PROT_NONE);
      } else {
        ASAN_POISON_MEMORY_REGION(Entry.Info.Address, Entry.Info.Size);
      }
      Entry.Poisoned = true;
    }
  }
}

// Emptying the quarantine first still runs its check for writes after a free. Live blocks are then
// released without checking their headers or guards.
void Core::FreeAllMemory() {
  ReleaseQuarantine(0, 0);
  for (auto &[Address, Entry] : Pool) {
    std::free(Entry.Raw);
  }
  Pool.clear();
  for (auto &[Address, Entry] : Pages) {
    // Access is restored first because the host's allocator may write into a block it takes back.
    if (Entry.Poisoned) {
      (void)mprotect(Entry.Raw, Entry.Info.Size, PROT_READ | PROT_WRITE);
    }
    if (Entry.Mapped) {
      munmap(Entry.Raw, Entry.Info.Size);
    } else {
      std::free(Entry.Raw);
    }
  }
  Pages.clear();
}

// A plausible map: the page allocations where they are, and one range of free memory.
EFI_STATUS Core::GetMemoryMap(UINTN *Size, EFI_MEMORY_DESCRIPTOR *Map, UINTN *Key,
                              UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  if (Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Pool blocks are not listed, although they do move the map key.
  std::vector<EFI_MEMORY_DESCRIPTOR> Descriptors;
  for (const auto &[Address, Entry] : Pages) {
    Descriptors.push_back({Entry.Info.Type, Address, 0, Entry.PageCount, EFI_MEMORY_WB});
  }
  Descriptors.push_back({EfiConventionalMemory, FREE_REGION, 0, FREE_REGION_PAGES, EFI_MEMORY_WB});
  std::sort(Descriptors.begin(), Descriptors.end(),
            [](const auto &A, const auto &B) { return A.PhysicalStart < B.PhysicalStart; });
  UINTN Needed = Descriptors.size() * DESCRIPTOR_SIZE;
  // The size is tested before the other pointers, so a caller can pass a size of 0 and a null Map
  // to learn the size. With three page allocations there are four descriptors, and Needed is 4 *
  // 48 = 192.
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Map == nullptr || Key == nullptr || DescriptorSize == nullptr ||
      DescriptorVersion == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Out = reinterpret_cast<UINT8 *>(Map);
  // Clears the padding between the end of each copied struct and the next 48-byte step as well.
  std::memset(Out, 0, Needed);
  for (size_t I = 0; I < Descriptors.size(); ++I) {
    std::memcpy(Out + I * DESCRIPTOR_SIZE, &Descriptors[I], sizeof(EFI_MEMORY_DESCRIPTOR));
  }
  *Size = Needed;
  *Key = MapKeyValue;
  *DescriptorSize = DESCRIPTOR_SIZE;
  *DescriptorVersion = 1;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// The boot services
// ---------------------------------------------------------------------------
namespace {

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory) {
  // The return address must be taken here, in the service itself; inside the lambda it would point
  // into the code that calls the lambda. ImageContaining turns it into the owner to charge.
  const void *Caller = __builtin_return_address(0);
  return BootService("AllocatePages", [&](Core &C) {
    return C.AllocatePages(Type, MemoryType, Pages, Memory, C.ImageContaining(Caller));
  });
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  return BootService("FreePages", [&](Core &C) { return C.FreePages(Memory, Pages); });
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                               UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  return BootService("GetMemoryMap", [&](Core &C) {
    return C.GetMemoryMap(MemoryMapSize, MemoryMap, MapKey, DescriptorSize, DescriptorVersion);
  });
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  const void *Caller = __builtin_return_address(0);
  return BootService("AllocatePool", [&](Core &C) {
    return C.AllocatePool(PoolType, Size, Buffer, C.ImageContaining(Caller));
  });
}

EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  return BootService("FreePool", [&](Core &C) { return C.FreePool(Buffer); });
}

}  // namespace

void FillMemoryServices(EFI_BOOT_SERVICES &Bs) {
  Bs.AllocatePages = AllocatePages;
  Bs.FreePages = FreePages;
  Bs.GetMemoryMap = GetMemoryMap;
  Bs.AllocatePool = AllocatePool;
  Bs.FreePool = FreePool;
}

// ---------------------------------------------------------------------------
// The C++ side
// ---------------------------------------------------------------------------
namespace {

std::vector<Allocation> Collect(const Core &C, bool All, EFI_HANDLE Image) {
  std::vector<Allocation> Out;
  for (const auto *Table : {&C.Pool, &C.Pages}) {
    for (const auto &[Address, Entry] : *Table) {
      if (All || Entry.Info.Image == Image) {
        Out.push_back(Entry.Info);
      }
    }
  }
  // Pool and pages draw on one serial counter, so this merges both tables into the order of the
  // requests.
  std::sort(Out.begin(), Out.end(),
            [](const Allocation &A, const Allocation &B) { return A.Serial < B.Serial; });
  return Out;
}

std::string Report(const std::vector<Allocation> &Live) {
  std::string Out;
  for (const Allocation &A : Live) {
    char Line[256];
    std::snprintf(Line, sizeof(Line), "%llu bytes %s %s by %s at %p (allocation #%llu)\n",
                  static_cast<unsigned long long>(A.Size), A.Pages ? "pages" : "pool",
                  ToString(A.Type).c_str(), A.Owner.c_str(), A.Address,
                  static_cast<unsigned long long>(A.Serial));
    Out += Line;
  }
  return Out;
}

}  // namespace

std::vector<Allocation> MemoryServices::LiveAllocations() const {
  return Collect(C_, true, nullptr);
}

// Passing nullptr selects allocations without an owner; it does not mean every image.
std::vector<Allocation> MemoryServices::LiveAllocations(EFI_HANDLE Image) const {
  return Collect(C_, false, Image);
}

std::string MemoryServices::LeakReport() const {
  return Report(LiveAllocations());
}

std::string MemoryServices::LeakReport(EFI_HANDLE Image) const {
  return Report(LiveAllocations(Image));
}

// N counts from the next request on, so 1 fails the very next one. 0 leaves the injector disarmed,
// and each call forgets whether an earlier failure fired.
void MemoryServices::FailAllocation(UINT64 N) {
  C_.Injection = {N != 0, false, N, false, nullptr};
}

void MemoryServices::FailAllocation(UINT64 N, EFI_HANDLE Image) {
  C_.Injection = {N != 0, false, N, true, Image};
}

void MemoryServices::CancelFailure() {
  C_.Injection = {};
}

// Stays true after the failure until FailAllocation or CancelFailure resets the injector.
bool MemoryServices::FailureInjected() const {
  return C_.Injection.Fired;
}

// Counts requests that passed the argument checks, including those that then failed, so it is not
// the number of live allocations.
UINT64 MemoryServices::AllocationCount() const {
  return C_.AllocationSerial;
}

UINT64 MemoryServices::AllocationCount(EFI_HANDLE Image) const {
  auto Found = C_.AllocationCounts.find(Image);
  return Found == C_.AllocationCounts.end() ? 0 : Found->second;
}

// The caller names the owner directly instead of having it found from a return address. The
// request is still counted and can still be failed by the injector.
EFI_STATUS MemoryServices::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer,
                                        EFI_HANDLE Owner) {
  return C_.AllocatePool(Type, Size, Buffer, Owner);
}

EFI_STATUS MemoryServices::FreePool(void *Buffer) {
  return C_.FreePool(Buffer);
}

// True only for the start address of a live block; it turns false at FreePool, even while the
// block waits in the quarantine.
bool MemoryServices::IsPool(const void *Buffer) const {
  return C_.Pool.count(reinterpret_cast<uintptr_t>(Buffer)) != 0;
}

UINTN MemoryServices::MapKey() const {
  return C_.MapKeyValue;
}

}  // namespace platform
