/*
 * Builds a list of hand-off blocks (HOBs) in one fixed block of memory and publishes its address
 * as a configuration table. The hand-off HOB comes first and an end HOB closes the list; each
 * addition overwrites that end HOB and writes a new one behind itself, so a walk by lengths finds
 * its end. The block never grows or moves, which keeps the published address and the data pointers
 * handed out valid while the object lives. A full list is reported by null or false.
 */
#include "platform/hob_list.h"

#include <cstring>

#include "uefi/config_tables.h"

namespace platform {

namespace {

constexpr UINTN HobAlignment = 8;
constexpr UINTN HobMaximum = 0xFFF8;  // the largest 8-byte multiple a 16-bit length holds

// Rounds up to a multiple of 8: 29 becomes 32, and 32 stays. The mask works only because the
// alignment is a power of two.
UINTN RoundUp(UINTN Value) {
  return (Value + HobAlignment - 1) & ~(HobAlignment - 1);
}

}  // namespace

struct HobList::State {
  Firmware &Fw;
  std::unique_ptr<UINT64[]> Block;  // UINT64: HOBs are 8-byte aligned
  UINTN Capacity;
  UINTN End = 0;  // offset of the end-of-list HOB
  bool Published = false;

  // Capacity is rounded down to whole 8-byte units, so 4100 becomes 4096, and the block starts
  // zeroed.
  State(Firmware &F, UINTN C) : Fw(F), Block(new UINT64[C / 8]()), Capacity(C / 8 * 8) {}

  UINT8 *Bytes() const { return reinterpret_cast<UINT8 *>(Block.get()); }

  // The hand-off HOB records where the list ends and free memory begins, so both are updated
  // whenever the end HOB moves.
  void WriteEnd() {
    EFI_HOB_GENERIC_HEADER EndHob{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
    std::memcpy(Bytes() + End, &EndHob, sizeof(EndHob));
    auto *Handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Bytes());
    Handoff->EfiEndOfHobList = reinterpret_cast<uintptr_t>(Bytes() + End);
    Handoff->EfiFreeMemoryBottom = reinterpret_cast<uintptr_t>(Bytes() + End + sizeof(EndHob));
  }

  // Room for a HOB of Length bytes, end HOB moved behind it; null when full.
  UINT8 *Append(UINT16 Type, UINTN Length) {
    // The new HOB starts at End, over the old end HOB, and 8 bytes must remain for the next one.
    // With a capacity of 4096 and End at 4000, 88 bytes fit and 96 do not. The first test also
    // keeps the 16-bit length from being cut.
    if (Length > HobMaximum || End + Length + sizeof(EFI_HOB_GENERIC_HEADER) > Capacity) {
      return nullptr;
    }
    UINT8 *Hob = Bytes() + End;
    std::memset(Hob, 0, Length);
    EFI_HOB_GENERIC_HEADER Header{Type, static_cast<UINT16>(Length), 0};
    std::memcpy(Hob, &Header, sizeof(Header));
    End += Length;
    WriteEnd();
    return Hob;
  }
};

HobList::HobList(Firmware &Fw, UINTN Capacity)
    : S_(std::make_unique<State>(Fw, Capacity < 4096 ? 4096 : Capacity)) {
  auto *Handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(S_->Bytes());
  Handoff->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  Handoff->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Handoff->BootMode = BOOT_WITH_FULL_CONFIGURATION;
  Handoff->EfiMemoryBottom = reinterpret_cast<uintptr_t>(S_->Bytes());
  Handoff->EfiMemoryTop = reinterpret_cast<uintptr_t>(S_->Bytes() + S_->Capacity);
  Handoff->EfiFreeMemoryTop = Handoff->EfiMemoryTop;
  // End must be set before WriteEnd uses it, and publishing comes last, when the list can already
  // be walked.
  S_->End = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  S_->WriteEnd();
  Publish();
}

HobList::~HobList() {
  if (Firmware::Current() == &S_->Fw) {
    Withdraw();
  }
}

UINT8 *HobList::AddGuidHob(const EFI_GUID &Name, const void *Data, UINTN Size) {
  // Tested before the header size is added, since a huge Size could wrap to a small length and
  // pass Append.
  if (Size > HobMaximum) {
    return nullptr;
  }
  UINT8 *Hob = S_->Append(EFI_HOB_TYPE_GUID_EXTENSION, RoundUp(sizeof(EFI_HOB_GUID_TYPE) + Size));
  if (Hob == nullptr) {
    return nullptr;
  }
  std::memcpy(Hob + offsetof(EFI_HOB_GUID_TYPE, Name), &Name, sizeof(Name));
  // Data may be null when Size is 0, as with an empty vector.
  if (Size != 0) {
    std::memcpy(Hob + sizeof(EFI_HOB_GUID_TYPE), Data, Size);
  }
  return Hob + sizeof(EFI_HOB_GUID_TYPE);
}

UINT8 *HobList::AddGuidHob(const EFI_GUID &Name, const std::vector<UINT8> &Data) {
  return AddGuidHob(Name, Data.data(), Data.size());
}

bool HobList::AddHob(UINT16 Type, const void *Body, UINTN BodySize) {
  if (BodySize > HobMaximum) {
    return false;
  }
  UINT8 *Hob = S_->Append(Type, RoundUp(sizeof(EFI_HOB_GENERIC_HEADER) + BodySize));
  if (Hob == nullptr) {
    return false;
  }
  if (BodySize != 0) {
    std::memcpy(Hob + sizeof(EFI_HOB_GENERIC_HEADER), Body, BodySize);
  }
  return true;
}

UINT8 *HobList::GuidHobData(const EFI_GUID &Name, UINTN *Size) const {
  UINT8 *Hob = S_->Bytes();
  for (;;) {
    EFI_HOB_GENERIC_HEADER Header;
    std::memcpy(&Header, Hob, sizeof(Header));
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    if (Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        SameGuid(*reinterpret_cast<const EFI_GUID *>(Hob + offsetof(EFI_HOB_GUID_TYPE, Name)),
                 Name)) {
      // The size comes from the rounded HOB length, so padding counts: 5 bytes added read back as
      // 8. The first HOB with the name wins.
      if (Size != nullptr) {
        *Size = Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
      }
      return Hob + sizeof(EFI_HOB_GUID_TYPE);
    }
    Hob += Header.HobLength;
  }
}

// The table holds the address, not a copy, so HOBs added later are visible without publishing
// again.
void HobList::Publish() {
  (void)S_->Fw.BootServices()->InstallConfigurationTable(&EFI_HOB_LIST_GUID, S_->Bytes());
  S_->Published = true;
}

void HobList::Withdraw() {
  if (S_->Published) {
    (void)S_->Fw.BootServices()->InstallConfigurationTable(&EFI_HOB_LIST_GUID, nullptr);
    S_->Published = false;
  }
}

const void *HobList::Address() const {
  return S_->Bytes();
}

UINTN HobList::Size() const {
  // End is the offset of the end HOB, so its own header is added.
  return S_->End + sizeof(EFI_HOB_GENERIC_HEADER);
}

}  // namespace platform
