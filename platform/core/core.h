// The firmware's state and the operations behind the service tables. Private to the
// platform: images see only the tables, tests and other layers see platform/firmware.h.
#pragma once

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/firmware.h"
#include "platform/guarded.h"
#include "uefi/device_path.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/simple_text.h"
#include "uefi/system_table.h"

namespace platform {

// Handles, events and registration keys are opaque values that point nowhere (the high
// half is not canonical on x86_64), so an image that dereferences one faults at once and a
// stale one can never alias a newer object.
inline constexpr uintptr_t HANDLE_TAG = 0x4844000000000000ULL;        // "HD"
inline constexpr uintptr_t EVENT_TAG = 0x4556000000000000ULL;         // "EV"
inline constexpr uintptr_t REGISTRATION_TAG = 0x5247000000000000ULL;  // "RG"

// Where such values come from: fresh ones count up; when the firmware recycles values,
// the one given back last is handed out first, as a pool allocator reuses a freed block.
struct VALUE_SOURCE {
  uintptr_t Tag;
  UINT64 Next = 1;
  std::vector<uintptr_t> Returned;

  uintptr_t Take() {
    if (!Returned.empty()) {
      uintptr_t Value = Returned.back();
      Returned.pop_back();
      return Value;
    }
    return Tag | (Next++ << 4);
  }
  void Give(uintptr_t Value, bool Recycle) {
    if (Recycle) {
      Returned.push_back(Value);
    }
  }
};

// ---------------------------------------------------------------------------
// Handle database
// ---------------------------------------------------------------------------
struct OPEN_RECORD {
  EFI_HANDLE Agent = nullptr;
  EFI_HANDLE Controller = nullptr;
  UINT32 Attributes = 0;
  UINT32 OpenCount = 0;
};

struct PROTOCOL_ENTRY {
  EFI_GUID Guid{};
  void *Interface = nullptr;
  std::vector<OPEN_RECORD> Opens;
  UINT64 Installed = 0;  // installation order across all handles
};

struct HANDLE_ENTRY {
  EFI_HANDLE Handle = nullptr;
  std::vector<PROTOCOL_ENTRY> Protocols;  // installation order
};

struct NOTIFY_REGISTRATION {
  void *Key = nullptr;
  EFI_GUID Guid{};
  EFI_EVENT Event = nullptr;
  std::deque<EFI_HANDLE> Pending;  // handles that got the protocol since the last look
};

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------
struct EVENT_ENTRY {
  EFI_EVENT Event = nullptr;
  UINT32 Type = 0;
  EFI_TPL Tpl = 0;
  EFI_EVENT_NOTIFY Notify = nullptr;
  void *Context = nullptr;
  std::optional<EFI_GUID> Group;
  bool Signaled = false;
  bool Queued = false;
  bool TimerArmed = false;
  UINT64 Due = 0;     // ns on the firmware clock
  UINT64 Period = 0;  // ns, 0 for a one-shot timer
  UINT64 ArmOrder = 0;
  UINT64 Created = 0;     // creation order, whatever value the event has
  bool Internal = false;  // the platform's own (the pollers' timer): not shown to tests
};

struct PREEMPTION {
  bool Armed = false;
  bool Fired = false;
  UINT64 Remaining = 0;  // calls still to return before it
  std::function<void()> Also;
};

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------
struct POOL_HEADER {
  UINT64 Signature;
  UINT64 Size;
  UINT64 Serial;
  UINT32 Type;
  UINT32 Reserved;
};
static_assert(sizeof(POOL_HEADER) == 32);
inline constexpr UINT64 POOL_SIGNATURE = 0x4C4F4F5048545348ULL;  // "HSTHPOOL"
inline constexpr UINT64 POOL_FREED_SIGNATURE = 0x4545524644454546ULL;

struct ALLOCATION_ENTRY {
  Allocation Info;
  void *Raw = nullptr;  // what malloc or mmap returned
  bool Mapped = false;  // mmap'd (page allocations at or below an address)
  UINTN PageCount = 0;
  bool Poisoned = false;  // boot-services memory after ExitBootServices: off limits
};

// Freed pool waits here, filled, before it goes back to the host's allocator: a write
// into it after FreePool shows when it leaves.
struct QUARANTINED_POOL {
  void *Raw = nullptr;
  UINT8 *User = nullptr;
  UINTN Size = 0;
  std::string Owner;
  UINT64 Serial = 0;
};

struct FAILURE_INJECTION {
  bool Armed = false;
  bool Fired = false;
  UINT64 Remaining = 0;
  bool ForImage = false;
  EFI_HANDLE Image = nullptr;
};

// ---------------------------------------------------------------------------
// Variables
// ---------------------------------------------------------------------------
struct VARIABLE_KEY {
  std::u16string Name;
  EFI_GUID Guid{};
  bool operator<(const VARIABLE_KEY &Other) const;
};

// ---------------------------------------------------------------------------
// Consoles
// ---------------------------------------------------------------------------
struct TEXT_OUTPUT_DEVICE {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol{};
  SIMPLE_TEXT_OUTPUT_MODE Mode{};
  EFI_HANDLE Handle = nullptr;
  std::string Text;
  std::vector<ConsoleEvent> Events;
  bool Echo = false;
  int Which = 0;
  // The screen: the modes' sizes (mode 0 first) and Rows x Columns cells of the
  // current mode, row after row.
  std::vector<ConsoleMode> Modes = {{80, 25}, {80, 50}};
  UINTN Columns = 80, Rows = 25;
  std::vector<ScreenCell> Cells;

  ScreenCell &Cell(UINTN Column, UINTN Row) { return Cells[Row * Columns + Column]; }
  void ClearCells();
  void NewLine();
  void Put(CHAR16 Char);
};

struct TEXT_INPUT_DEVICE {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL Protocol{};
  EFI_HANDLE Handle = nullptr;
  std::deque<EFI_INPUT_KEY> Keys;
  std::function<void()> KeyWanted;
  bool InKeyWanted = false;
  // Asks the test (or a terminal) for keys when none is queued.
  void Want();
};

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------
struct IMAGE_ENTRY {
  ImageRecord Record;
  void *Library = nullptr;  // dlopen handle, null once closed (or for the platform's own)
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL Loaded{};
  std::vector<UINT8> FilePath;         // the image's file path device path
  std::vector<UINT8> LoadedImagePath;  // the loaded-image device path
  uintptr_t Low = 0, High = 0;         // mapped range of the shared object
  int MemoryFile = -1;                 // memfd of an image loaded from a buffer
  // Exit() while the entry runs jumps back to StartImage.
  std::jmp_buf *ExitJump = nullptr;
  int ExitDepth = 0;
  EFI_STATUS ExitStatus = EFI_SUCCESS;
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  bool Running = false;  // the entry is on the stack
};

// ---------------------------------------------------------------------------
// Service rules (service_rules.cpp)
// ---------------------------------------------------------------------------
// What a service does, for the rules that depend on it.
enum class SERVICE_KIND {
  Memory,           // allocates, frees or reads the memory map
  ProtocolHandler,  // the handle database and the driver model
  Allocating,       // takes or gives back pool on firmware (events, images, tables)
  Timer,            // needs the timer interrupt or blocks until an event
  Exit,             // ExitBootServices itself
  Runtime,          // a runtime service
  Other,
};

struct SERVICE_RULE {
  const char *Name;
  SERVICE_KIND Kind;
  EFI_TPL MaxTpl;  // the highest TPL it may be called at
};

// The rule of a service by its name; one without a rule may be called anywhere.
const SERVICE_RULE &ServiceRule(const char *Name);
// "TPL_CALLBACK", or "TPL 9" for a level without a name.
std::string TplText(EFI_TPL Tpl);

// ---------------------------------------------------------------------------
// The state
// ---------------------------------------------------------------------------
struct Core {
  Core(Firmware &Fw, FirmwareOptions Options);
  ~Core();

  Firmware &Fw;
  FirmwareOptions Options;

  EFI_SYSTEM_TABLE St{};
  EFI_BOOT_SERVICES Bs{};
  EFI_RUNTIME_SERVICES Rt{};
  std::u16string Vendor;
  std::vector<EFI_CONFIGURATION_TABLE> Tables;

  std::vector<std::string> Faults;
  std::vector<std::function<void()>> ShutdownCallbacks;
  int ServiceDepth = 0;  // platform service frames on the stack
  // ExitBootServices was called with the current map key: timers are stopped and the
  // exit-boot-services notifications have run (once). Exited: it succeeded.
  bool ExitStarted = false;
  bool Exited = false;
  int ExitNotifyDepth = 0;  // exit-boot-services notifications on the stack

  // Records a fault when the caller may not use the service where it is.
  void CheckServiceRule(const char *Name, const SERVICE_RULE &Rule);

  // --- handles (handles.cpp, open_protocol.cpp) ---
  VALUE_SOURCE HandleValues{HANDLE_TAG, 1, {}};
  UINT64 NextInstall = 1;
  std::map<uintptr_t, HANDLE_ENTRY> Handles;
  VALUE_SOURCE RegistrationValues{REGISTRATION_TAG, 1, {}};
  std::vector<NOTIFY_REGISTRATION> Registrations;
  EFI_HANDLE PlatformImage = nullptr;
  // ProtocolsPerHandle hands out GUID pointers that must outlive any one interface.
  std::set<EFI_GUID, GuidLess> GuidStore;

  HANDLE_ENTRY *FindHandle(EFI_HANDLE Handle);
  const HANDLE_ENTRY *FindHandle(EFI_HANDLE Handle) const;
  static PROTOCOL_ENTRY *FindProtocol(HANDLE_ENTRY &Entry, const EFI_GUID &Guid);
  PROTOCOL_ENTRY *FindProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid);
  EFI_STATUS InstallProtocol(EFI_HANDLE *Handle, const EFI_GUID *Guid, void *Interface,
                             const void *Caller);
  // KeepEmptyHandle: the handle stays while a multiple-uninstall may still roll back.
  EFI_STATUS UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, void *Interface,
                               bool KeepEmptyHandle = false);
  EFI_STATUS ReinstallProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, void *Old, void *New);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, void **Interface,
                            EFI_HANDLE Agent);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID *Guid, EFI_EVENT Event, void **Registration);
  EFI_STATUS LocateHandles(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, void *Key,
                           std::vector<EFI_HANDLE> &Out, bool Consume);
  EFI_STATUS LocateDevicePath(const EFI_GUID *Guid, EFI_DEVICE_PATH_PROTOCOL **Path,
                              EFI_HANDLE *Device);
  EFI_STATUS LocateProtocol(const EFI_GUID *Guid, void *Registration, void **Interface);
  void NotifyInstall(const EFI_GUID &Guid, EFI_HANDLE Handle);
  void ForgetPendingNotify(const EFI_GUID &Guid, EFI_HANDLE Handle);
  void DropRegistrationsOf(EFI_EVENT Event);
  // Disconnects every BY_DRIVER agent of the interface and drops GET/BY_HANDLE/TEST opens;
  // EFI_ACCESS_DENIED (after reconnecting) when opens remain.
  EFI_STATUS ReleaseInterface(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface);
  void RemoveHandleIfEmpty(EFI_HANDLE Handle);
  void RecordInstall(const void *Caller, EFI_HANDLE Handle, const EFI_GUID &Guid);
  void RecordUninstall(EFI_HANDLE Handle, const EFI_GUID &Guid);

  EFI_STATUS OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, void **Interface,
                          EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, EFI_HANDLE Agent,
                           EFI_HANDLE Controller);
  // Removes every open record held by Agent, on every handle; Who names it in the fault
  // recorded for a driver's hold.
  void CloseAllOpensBy(EFI_HANDLE Agent, const std::string &Who);

  // --- driver model (driver_model.cpp) ---
  EFI_STATUS ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImages,
                               EFI_DEVICE_PATH_PROTOCOL *Remaining, bool Recursive);
  EFI_STATUS DisconnectController(EFI_HANDLE Controller, EFI_HANDLE Driver, EFI_HANDLE Child);

  // --- events (events.cpp) ---
  EFI_TPL Tpl = TPL_APPLICATION;
  VALUE_SOURCE EventValues{EVENT_TAG, 1, {}};
  UINT64 EventsCreated = 0;
  // Seeded from the options. Not minstd: its first draws for small seeds are nearly alike,
  // so that every small seed put a short group in the same order.
  std::mt19937 GroupShuffle;
  UINT64 NextArm = 1;
  // No armed timer is due before this instant (a lower bound, refreshed whenever the
  // timers are checked), so that a call's return need not look at every event.
  UINT64 EarliestDue = UINT64_MAX;
  std::map<uintptr_t, EVENT_ENTRY> Events;
  std::array<std::deque<EFI_EVENT>, TPL_HIGH_LEVEL + 1> NotifyQueues;
  UINT64 QueuedLevels = 0;  // bit L set while NotifyQueues[L] holds an event
  UINT64 VirtualNow = 0;
  UINT64 RealStart = 0;  // steady clock at start, ns
  bool InPoll = false;
  UINT64 NextPoller = 1;
  std::map<UINT64, std::function<void()>> Pollers;
  // The periodic TPL_CALLBACK timer whose notification runs the pollers, while any exist.
  EFI_EVENT PollTimer = nullptr;

  EVENT_ENTRY *FindEvent(EFI_EVENT Event);
  EFI_STATUS CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, void *Context,
                         const EFI_GUID *Group, EFI_EVENT *Event);
  EFI_STATUS SignalEvent(EFI_EVENT Event);
  EFI_STATUS CheckEvent(EFI_EVENT Event);
  EFI_STATUS WaitForEvent(UINTN Count, EFI_EVENT *Events, UINTN *Index);
  EFI_STATUS CloseEvent(EFI_EVENT Event);
  EFI_STATUS SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  EFI_TPL RaiseTpl(EFI_TPL New);
  void RestoreTpl(EFI_TPL Old);
  void SignalGroup(const EFI_GUID &Group);
  // Marks one event signalled and queues its notification; no dispatch.
  void MarkSignaled(EVENT_ENTRY &Entry);
  void QueueNotify(EVENT_ENTRY &Entry);
  // Runs queued notifications above Level, highest level first, FIFO within one.
  void DispatchAbove(EFI_TPL Level);
  UINT64 Now() const;
  // Signals every armed timer due at or before the current time, in due order.
  void FireDueTimers();
  // Due time of the earliest armed timer; WithInternal false leaves the platform's own out.
  std::optional<UINT64> NextTimer(bool WithInternal = true) const;
  void Advance(UINT64 Nanoseconds);
  void Poll();  // the platform is entered: due timers, and the notifications they bring
  // One round of the pollers, in the notification of their timer.
  void RunPollers();
  void StartPollTimer();
  // What a timer interrupt would have delivered by the time a call into the platform
  // returns: due timers signalled, then every queued notification above the current TPL.
  void DeliverDue();
  PREEMPTION Preemption;
  // A call into the platform returns: the armed preemption counts it, then what is due runs.
  void ReturnFromService();
  // Runs the clock past every armed timer (or makes them due, on the real clock).
  void Preempt();
  void Stall(UINT64 Nanoseconds);

  // --- memory (memory.cpp) ---
  UINT64 AllocationSerial = 0;
  UINTN MapKeyValue = 1;
  std::map<uintptr_t, ALLOCATION_ENTRY> Pool;   // by the caller's address
  std::map<uintptr_t, ALLOCATION_ENTRY> Pages;  // by the first page
  FAILURE_INJECTION Injection;
  std::map<EFI_HANDLE, UINT64> AllocationCounts;
  std::deque<QUARANTINED_POOL> Quarantine;
  UINTN QuarantineBytes = 0;

  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer, EFI_HANDLE Owner);
  EFI_STATUS FreePool(void *Buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Count,
                           EFI_PHYSICAL_ADDRESS *Memory, EFI_HANDLE Owner);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Count);
  EFI_STATUS GetMemoryMap(UINTN *Size, EFI_MEMORY_DESCRIPTOR *Map, UINTN *Key,
                          UINTN *DescriptorSize, UINT32 *DescriptorVersion);
  bool ShouldFail(EFI_HANDLE Owner);
  std::string OwnerName(EFI_HANDLE Image) const;
  // Hands the oldest quarantined pool back while the quarantine holds more than Count
  // blocks or Bytes bytes, each checked for writes after its free.
  void ReleaseQuarantine(size_t Count, UINTN Bytes);
  void PoisonBootServicesMemory();
  void FreeAllMemory();

  // --- variables (variables.cpp) ---
  std::map<VARIABLE_KEY, Variable> Variables;
  std::vector<VARIABLE_KEY> VariableOrder;  // creation order, the walk order
  std::set<VARIABLE_KEY> ReadOnlyVariables;
  UINT64 MaximumStorage = 256 * 1024;
  UINT64 MaximumVariableSize = 64 * 1024;

  EFI_STATUS GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                         UINTN *DataSize, void *Data);
  EFI_STATUS SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                         UINTN DataSize, const void *Data);
  EFI_STATUS GetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid);
  EFI_STATUS QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumStorageSize,
                               UINT64 *RemainingStorageSize, UINT64 *MaximumSize);
  bool VariableVisible(const Variable &V) const;
  UINT64 StorageUsed(bool NonVolatile) const;
  void StoreVariable(const VARIABLE_KEY &Key, UINT32 Attributes, std::vector<UINT8> Data);
  bool EraseVariable(const VARIABLE_KEY &Key);
  void PersistVariables();
  bool LoadVariables(const std::string &Path);
  bool SaveVariables(const std::string &Path) const;

  // --- configuration tables, time (config_tables.cpp, time.cpp) ---
  EFI_STATUS InstallConfigurationTable(const EFI_GUID *Guid, void *Table);
  void PublishTables();
  EFI_TIME TimeBase{};
  UINT64 TimeBaseAt = 0;  // Now() when TimeBase was set
  UINT64 MonotonicCount = 0;
  UINT32 HighMonotonicCount = 0;
  EFI_TIME CurrentTime() const;

  // --- consoles (console.cpp) ---
  std::array<TEXT_OUTPUT_DEVICE, 2> Outputs;  // ConOut, StdErr
  TEXT_INPUT_DEVICE Input;
  void CreateConsoles();

  // --- images (images.cpp) ---
  std::vector<std::unique_ptr<IMAGE_ENTRY>> Images;
  std::vector<EFI_HANDLE> ImageStack;  // images whose code is running, innermost last
  mutable size_t LastContaining = 0;   // index of the image ImageContaining found last
  std::vector<IMAGE_ENTRY *> StartStack;
  std::string LastLoadError;
  Firmware::IMAGE_RESOLVER Resolver;

  IMAGE_ENTRY *FindImage(EFI_HANDLE Handle);
  const IMAGE_ENTRY *FindImage(EFI_HANDLE Handle) const;
  EFI_HANDLE ImageContaining(const void *Address) const;
  void CreatePlatformImage();
  EFI_STATUS LoadImageFile(const std::string &Path, const std::string &Name, EFI_HANDLE Parent,
                           EFI_HANDLE Device, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                           EFI_HANDLE *Handle);
  EFI_STATUS LoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path,
                       void *Source, UINTN SourceSize, EFI_HANDLE *Handle);
  EFI_STATUS StartImage(EFI_HANDLE Handle, UINTN *ExitDataSize, CHAR16 **ExitData);
  EFI_STATUS UnloadImage(EFI_HANDLE Handle);
  EFI_STATUS RunEntry(IMAGE_ENTRY &Image);
  // Exit: where to jump back to, or null with *Status set when there is no jump to make.
  std::jmp_buf *PrepareExit(EFI_HANDLE Handle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                            CHAR16 *ExitData, EFI_STATUS *Status);
  void RemoveImage(IMAGE_ENTRY &Image);
  void CloseAllImages();

  // --- exit boot services (exit_boot_services.cpp) ---
  EFI_STATUS ExitBootServices(EFI_HANDLE Image, UINTN MapKey);

  // --- helpers (firmware.cpp) ---
  void Fault(std::string Text);
  void UpdateCrc(EFI_TABLE_HEADER &Header, UINTN Size);
  void FillTables();
  std::string Describe(EFI_HANDLE Handle) const;
};

// The live firmware's state; null when none is live.
Core *LiveCore();

// Each concern fills its own members of the service tables.
void FillHandleServices(EFI_BOOT_SERVICES &Bs);
void FillDriverModelServices(EFI_BOOT_SERVICES &Bs);
void FillDriverModelOpenServices(EFI_BOOT_SERVICES &Bs);
void FillEventServices(EFI_BOOT_SERVICES &Bs);
void FillMemoryServices(EFI_BOOT_SERVICES &Bs);
void FillImageServices(EFI_BOOT_SERVICES &Bs);
void FillMiscServices(EFI_BOOT_SERVICES &Bs);
void FillConfigurationTableServices(EFI_BOOT_SERVICES &Bs);
void FillExitServices(EFI_BOOT_SERVICES &Bs);
void FillVariableServices(EFI_RUNTIME_SERVICES &Rt);
void FillTimeServices(EFI_RUNTIME_SERVICES &Rt);
UINT32 Crc32(const void *Data, UINTN Size);

// The firmware a service call reaches; there is always one while images run.
inline Core &ServiceCore(const char *Name) {
  Core *C = LiveCore();
  if (C == nullptr) {
    std::fprintf(stderr, "platform: %s called with no live firmware\n", Name);
    std::abort();
  }
  return *C;
}

// Runs a service body as one call into the platform (platform/guarded.h).
template <class F>
EFI_STATUS RunService(Core &C, const char *Name, F &&Body) {
  return Guarded(Name, [&] { return Body(C); });
}

// Every boot service entry from an image goes through here: boot services are
// refused after ExitBootServices.
// Each call site's lambda is its own F, so the rule is looked up once per site.
template <class F>
EFI_STATUS BootService(const char *Name, F &&Body) {
  static const SERVICE_RULE &Rule = ServiceRule(Name);
  Core &C = ServiceCore(Name);
  if (C.Exited) {
    C.Fault(std::string(Name) + " called after ExitBootServices");
    return EFI_UNSUPPORTED;
  }
  C.CheckServiceRule(Name, Rule);
  return RunService(C, Name, Body);
}

// Runtime services stay available after ExitBootServices.
template <class F>
EFI_STATUS RuntimeService(const char *Name, F &&Body) {
  static const SERVICE_RULE &Rule = ServiceRule(Name);
  Core &C = ServiceCore(Name);
  C.CheckServiceRule(Name, Rule);
  return RunService(C, Name, Body);
}

// GET_PROTOCOL, BY_HANDLE_PROTOCOL and TEST_PROTOCOL opens: no close is owed for them.
bool IsCasualOpen(UINT32 Attributes);

// Device path walking.
UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node);
bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node);
bool IsEndEntire(const EFI_DEVICE_PATH_PROTOCOL *Node);
const EFI_DEVICE_PATH_PROTOCOL *NextNode(const EFI_DEVICE_PATH_PROTOCOL *Node);
// Bytes of the first instance without its end node; 0 for an empty path.
UINTN InstanceSize(const EFI_DEVICE_PATH_PROTOCOL *Path);
// Whole path with its end node.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);
std::vector<UINT8> FilePathNode(std::u16string_view Path);  // one file node and the end node

}  // namespace platform
