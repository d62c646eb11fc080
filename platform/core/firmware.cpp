// The firmware object: building the system table, the one live instance, faults, teardown.
#include <chrono>
#include <stdexcept>

#include "platform/core/core.h"

namespace platform {

namespace {
// Set at the start of Core's constructor and cleared at the end of its destructor, so LiveCore
// answers during both.
Core *gLive = nullptr;
// Set once all members of Firmware are built, so it is still null while Core is being constructed.
Firmware *gLiveFirmware = nullptr;
}  // namespace

Core *LiveCore() {
  return gLive;
}

Core::Core(Firmware &Owner, FirmwareOptions Opts) : Fw(Owner), Options(std::move(Opts)) {
  gLive = this;
  RealStart = static_cast<UINT64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
  Vendor = Options.FirmwareVendor;
  GroupShuffle.seed(Options.GroupShuffleSeed);
  FillTables();
  CreatePlatformImage();
  CreateConsoles();
  TimeBase = CurrentTime();  // the wall clock, until a test sets it
  TimeBaseAt = Now();
  if (!Options.VariableFile.empty()) {
    LoadVariables(Options.VariableFile);
  }
  UpdateCrc(St.Hdr, sizeof(St));
}

// Images are closed first, while events, handles and memory still exist for any code that runs on
// the way.
Core::~Core() {
  CloseAllImages();
  Events.clear();
  for (auto &Queue : NotifyQueues) {
    Queue.clear();
  }
  Registrations.clear();
  Handles.clear();
  FreeAllMemory();
  gLive = nullptr;
}

void Core::Fault(std::string Text) {
  Faults.push_back(std::move(Text));
}

// The reflected CRC-32 with polynomial 0xEDB88320, read from a table built on the first call. The
// text 123456789 gives 0xCBF43926, and an empty range gives 0.
UINT32 Crc32(const void *Data, UINTN Size) {
  static const auto Table = [] {
    std::array<UINT32, 256> T{};
    for (UINT32 I = 0; I < 256; ++I) {
      UINT32 C = I;
      for (int K = 0; K < 8; ++K) {
        C = (C & 1) ? (0xEDB88320u ^ (C >> 1)) : (C >> 1);
      }
      T[I] = C;
    }
    return T;
  }();
  UINT32 Crc = 0xFFFFFFFFu;
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  for (UINTN I = 0; I < Size; ++I) {
    Crc = Table[(Crc ^ Bytes[I]) & 0xFF] ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFFu;
}

void Core::UpdateCrc(EFI_TABLE_HEADER &Header, UINTN Size) {
  // The field lies inside the summed range and must count as zero. Any later change to the table
  // calls for a new checksum.
  Header.CRC32 = 0;
  Header.CRC32 = Crc32(&Header, Size);
}

void Core::FillTables() {
  Bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  Bs.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  Bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  FillHandleServices(Bs);
  FillDriverModelServices(Bs);
  FillEventServices(Bs);
  FillMemoryServices(Bs);
  FillImageServices(Bs);
  FillMiscServices(Bs);
  FillConfigurationTableServices(Bs);
  FillExitServices(Bs);
  // The checksum covers the service pointers, so it has to follow the Fill calls.
  UpdateCrc(Bs.Hdr, sizeof(Bs));

  Rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  Rt.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  Rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  FillVariableServices(Rt);
  FillTimeServices(Rt);
  UpdateCrc(Rt.Hdr, sizeof(Rt));

  St.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  St.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  St.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  St.FirmwareVendor = Vendor.data();
  St.FirmwareRevision = Options.FirmwareRevision;
  St.BootServices = &Bs;
  St.RuntimeServices = &Rt;
  St.NumberOfTableEntries = 0;
  St.ConfigurationTable = nullptr;
}

// ---------------------------------------------------------------------------
// Firmware
// ---------------------------------------------------------------------------
FirmwareOptions Strictest(FirmwareOptions Options) {
  Options.RecycleValues = true;
  // A shuffled order asked for is as hard as the reverse one, and stays.
  if (Options.GroupOrder == FirmwareOptions::GROUP_ORDER::Creation) {
    Options.GroupOrder = FirmwareOptions::GROUP_ORDER::Reverse;
  }
  Options.PoolAlignedTo8Only = true;
  Options.StrictVariableDelete = true;
  return Options;
}

// ---------------------------------------------------------------------------
// Firmware
// ---------------------------------------------------------------------------
static Core *MakeCore(Firmware &Fw, FirmwareOptions &Options) {
  if (gLive != nullptr) {
    throw std::logic_error("platform: a second Firmware while one is live");
  }
  // Core's constructor sets gLive early, and its destructor does not run if construction throws.
  // Without the reset, no further Firmware could be created.
  try {
    return new Core(Fw, std::move(Options));
  } catch (...) {
    gLive = nullptr;
    throw;
  }
}

Firmware::Firmware(FirmwareOptions Options)
    : Core_(MakeCore(*this, Options)),
      Clock_(*Core_),
      Memory_(*Core_),
      Variables_(*Core_),
      Console_(*Core_) {
  gLiveFirmware = this;
}

Firmware::~Firmware() {
  // Callbacks run in reverse order of registration while the core is still alive. The list is
  // moved out first, so one registered during shutdown does not disturb the loop and is not run.
  auto Callbacks = std::move(Core_->ShutdownCallbacks);
  for (auto It = Callbacks.rbegin(); It != Callbacks.rend(); ++It) {
    (*It)();
  }
  Core_.reset();
  gLiveFirmware = nullptr;
}

Firmware *Firmware::Current() {
  return gLiveFirmware;
}

EFI_SYSTEM_TABLE *Firmware::SystemTable() {
  return &Core_->St;
}

EFI_BOOT_SERVICES *Firmware::BootServices() {
  return &Core_->Bs;
}

EFI_RUNTIME_SERVICES *Firmware::RuntimeServices() {
  return &Core_->Rt;
}

const std::vector<std::string> &Firmware::Faults() const {
  return Core_->Faults;
}

void Firmware::ClearFaults() {
  Core_->Faults.clear();
}

void Firmware::RecordFault(std::string Text) {
  Core_->Fault(std::move(Text));
}

void Firmware::OnShutdown(std::function<void()> Callback) {
  Core_->ShutdownCallbacks.push_back(std::move(Callback));
}

}  // namespace platform
