// The host platform: our own model of the UEFI firmware around the driver images.
//
// One Firmware object is live at a time (tests create one per test). It owns a real
// EFI_SYSTEM_TABLE with boot and runtime services whose function pointers reach it,
// the handle database, events and timers, memory, variables, configuration tables,
// consoles and the loaded images. Driver images only see the tables and protocols;
// tests and the other platform layers (net, hii, storage, ...) use this C++ API as well.
//
// The model is single-threaded, as the boot processor is: every call into it, from an
// image or from C++, comes from the thread that created it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/names.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/system_table.h"

namespace platform {

struct Core;  // the firmware's state, private to platform/core

struct FirmwareOptions {
  // Timers, Stall and GetTime follow the wall clock (for real peers) instead of a
  // virtual clock that only the test moves.
  bool RealTime = false;
  // Copy everything written to ConOut and StdErr to the process's stdout.
  bool EchoConsole = false;
  // Non-volatile variables are loaded from this file at start and written back on
  // every change of one; empty keeps them in memory only.
  std::string VariableFile;
  // Virtual clock only: a CheckEvent that finds its event not signalled moves time on by
  // this many nanoseconds, so that a driver loop polling for a timeout ends without the
  // test stepping in. 0 leaves all moving of time to the test.
  UINT64 IdleStepNs = 0;
  std::u16string FirmwareVendor = u"Host Platform";
  UINT32 FirmwareRevision = 0x00010000;

  // --- Where firmware may be harder than the rules say it must ------------------------
  // Handles, events and registration keys take the value of the last one freed, as
  // firmware hands out the pool a freed one had: a stale value then names a newer object.
  bool RecycleValues = false;
  // The order in which the notifications of one event group at one TPL run: UEFI fixes
  // none. Shuffled follows GroupShuffleSeed.
  enum class GROUP_ORDER { Creation, Reverse, Shuffled };
  GROUP_ORDER GroupOrder = GROUP_ORDER::Creation;
  UINT32 GroupShuffleSeed = 1;
  // Pool addresses are aligned to 8 but never to 16: UEFI promises 8.
  bool PoolAlignedTo8Only = false;
  // SetVariable deleting a variable (no data) with attributes other than the stored ones
  // is refused with EFI_INVALID_PARAMETER, as some firmware does.
  bool StrictVariableDelete = false;
};

// The options with every one of the modes above that makes firmware harder turned on, for
// running drivers on the least forgiving model (GroupOrder Reverse, unless Shuffled was
// asked for).
FirmwareOptions Strictest(FirmwareOptions Options = {});

// ---------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------
class SystemClock {
 public:
  bool IsReal() const;
  // Nanoseconds since the firmware was created.
  UINT64 Now() const;
  // Virtual clock: moves time forward, signalling every timer that falls due on the way,
  // in due order, at its due time. Real clock: waits that long while serving timers.
  void Advance(UINT64 Nanoseconds);
  // "The platform is entered": signals due timers (the pollers' among them) and runs the
  // notifications they bring.
  void Poll();
  // Due time of the earliest armed timer, the platform's own left out.
  std::optional<UINT64> NextTimer() const;

  // Preemption: the Nth call into the platform from now on (every boot service, runtime
  // service and protocol member counts, nested ones too) does not return before the clock
  // has run past every timer armed then, and on past the one-shot timers those arm in turn
  // (a few rounds: the steps of an exchange), so that each notification due by then runs
  // right there, as far as the caller's TPL lets it. Also, when given, runs first: what
  // else would have happened by then (a cable pulled). The real clock cannot jump: there
  // the armed timers fall due at once instead.
  void PreemptAtCall(UINT64 N, std::function<void()> Also = {});
  // Whether the armed preemption has happened.
  bool Preempted() const;
  void CancelPreemption();

 private:
  friend class Firmware;
  explicit SystemClock(Core &C) : C_(C) {}
  Core &C_;
};

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------
struct Allocation {
  const void *Address = nullptr;
  UINTN Size = 0;  // bytes asked for; pages * 4096 for page allocations
  EFI_MEMORY_TYPE Type = EfiBootServicesData;
  bool Pages = false;
  EFI_HANDLE Image = nullptr;  // owning image, null for the platform or the test
  std::string Owner;           // image name, or "platform/test"
  UINT64 Serial = 0;           // allocation number, from 1 at firmware start
};

class MemoryServices {
 public:
  // Live pool and page allocations, all of them or those of one image (null: platform/test).
  std::vector<Allocation> LiveAllocations() const;
  std::vector<Allocation> LiveAllocations(EFI_HANDLE Image) const;
  // One line per live allocation: size, pool or pages, memory type, owner, address.
  // Empty when nothing is live.
  std::string LeakReport() const;
  std::string LeakReport(EFI_HANDLE Image) const;

  // Fail the Nth pool or page allocation from now (N = 1: the next one) with
  // EFI_OUT_OF_RESOURCES; optionally count only allocations made by one image.
  // One-shot; a new call replaces the armed failure.
  void FailAllocation(UINT64 N);
  void FailAllocation(UINT64 N, EFI_HANDLE Image);
  void CancelFailure();
  // The armed failure has fired.
  bool FailureInjected() const;
  // Allocation attempts since the firmware started (all, or of one image): sweeps use it
  // to know how many allocations a scenario makes.
  UINT64 AllocationCount() const;
  UINT64 AllocationCount(EFI_HANDLE Image) const;

  // Pool services for platform layers that allocate on a caller's behalf (buffers the
  // caller frees with FreePool); Owner null charges the platform/test.
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer,
                          EFI_HANDLE Owner = nullptr);
  EFI_STATUS FreePool(void *Buffer);
  bool IsPool(const void *Buffer) const;
  // Changes with every allocation and free, as GetMemoryMap reports it.
  UINTN MapKey() const;

 private:
  friend class Firmware;
  explicit MemoryServices(Core &C) : C_(C) {}
  Core &C_;
};

// ---------------------------------------------------------------------------
// Variables
// ---------------------------------------------------------------------------
struct Variable {
  std::u16string Name;
  EFI_GUID Guid{};
  UINT32 Attributes = 0;
  std::vector<UINT8> Data;
  bool ReadOnly = false;
};

class VariableStore {
 public:
  std::optional<Variable> Get(std::u16string_view Name, const EFI_GUID &Guid) const;
  // Seeds a variable directly, without the attribute rules of SetVariable.
  void Set(std::u16string_view Name, const EFI_GUID &Guid, UINT32 Attributes, const void *Data,
           UINTN Size);
  void Set(std::u16string_view Name, const EFI_GUID &Guid, UINT32 Attributes,
           const std::vector<UINT8> &Data);
  bool Remove(std::u16string_view Name, const EFI_GUID &Guid);
  // SetVariable on a read-only name answers EFI_WRITE_PROTECTED (whether or not the
  // variable exists yet).
  void SetReadOnly(std::u16string_view Name, const EFI_GUID &Guid, bool ReadOnly = true);
  // In GetNextVariableName order.
  std::vector<Variable> All() const;
  void Clear();
  // The non-volatile store file: Load replaces the non-volatile variables with the
  // file's; both return false (and change nothing) on an unreadable or bad file.
  bool Load(const std::string &Path);
  bool Save(const std::string &Path) const;
  // Storage limits that SetVariable and QueryVariableInfo apply (bytes of name and data).
  void SetLimits(UINT64 MaximumStorage, UINT64 MaximumVariableSize);

 private:
  friend class Firmware;
  explicit VariableStore(Core &C) : C_(C) {}
  Core &C_;
};

// ---------------------------------------------------------------------------
// Consoles
// ---------------------------------------------------------------------------
struct ConsoleEvent {
  enum class KIND { Text, Attribute, ClearScreen, Cursor, Mode, EnableCursor, Reset };
  KIND Kind = KIND::Text;
  std::string Text;           // Kind == Text: UTF-8
  UINTN Value = 0;            // Attribute, Mode, EnableCursor (0/1)
  UINTN Column = 0, Row = 0;  // Cursor
};

// One character cell of a console's screen.
struct ScreenCell {
  CHAR16 Char = u' ';
  UINT8 Attribute = 0x07;
};

// A text mode: its size in character cells.
struct ConsoleMode {
  UINTN Columns = 80;
  UINTN Rows = 25;
};

class ConsoleOutput {
 public:
  // Everything written since the start or the last Clear, as UTF-8 (CR and LF kept).
  const std::string &Text() const;
  const std::vector<ConsoleEvent> &Events() const;
  // Forgets the captured text and events; the screen stays as it is.
  void Clear();
  void SetEcho(bool Echo);
  INT32 Attribute() const;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Protocol();
  EFI_HANDLE Handle() const;

  // --- The screen ---------------------------------------------------------------
  // What OutputString drew, where: every character lands in the cell under the cursor
  // with the attribute of the moment; CR returns to column 0, LF moves down a row (the
  // screen scrolls up at the bottom), backspace moves left, a full row wraps. ClearScreen,
  // SetMode and Reset blank it with the current attribute. U+FFF0/U+FFF1 (the narrow and
  // wide glyph switches) take no cell.
  UINTN Columns() const;
  UINTN Rows() const;
  ScreenCell Cell(UINTN Column, UINTN Row) const;
  // One row as UTF-8, trailing blanks removed; an empty string past the last row.
  std::string Row(UINTN Row) const;
  // UTF-8 of columns [Column, Column + Width) of a row, blanks kept.
  std::string Span(UINTN Column, UINTN Row, UINTN Width) const;
  // Every row, joined with "\n", trailing blanks of each removed.
  std::string Screen() const;
  // The first cell (column, row), row by row, where Utf8 starts; none when not shown.
  std::optional<std::pair<UINTN, UINTN>> Find(std::string_view Utf8) const;
  // The modes QueryMode reports, mode 0 first (80 x 25 and 80 x 50 unless set);
  // the console goes to mode 0, cleared.
  void SetModes(std::vector<ConsoleMode> Modes);

 private:
  friend class ConsoleServices;
  ConsoleOutput(Core &C, int Which) : C_(C), Which_(Which) {}
  Core &C_;
  int Which_;
};

class ConsoleInput {
 public:
  void PushKey(EFI_INPUT_KEY Key);
  void PushKey(UINT16 ScanCode, CHAR16 UnicodeChar);
  // One key per character (ScanCode 0); "\n" is sent as CHAR_CARRIAGE_RETURN.
  void PushText(std::u16string_view Text);
  size_t Pending() const;
  // Called whenever ReadKeyStroke or a check of WaitForKey finds no key queued: a test
  // looks at the screen the waiting image drew and answers with PushKey; a terminal
  // front-end reads its keyboard there. Not called again from inside itself. Null: none.
  void OnKeyWanted(std::function<void()> Source);
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Protocol();
  EFI_HANDLE Handle() const;

 private:
  friend class ConsoleServices;
  explicit ConsoleInput(Core &C) : C_(C) {}
  Core &C_;
};

class ConsoleServices {
 public:
  ConsoleOutput &Out() { return Out_; }
  ConsoleOutput &Err() { return Err_; }
  ConsoleInput &In() { return In_; }

 private:
  friend class Firmware;
  explicit ConsoleServices(Core &C) : Out_(C, 0), Err_(C, 1), In_(C) {}
  ConsoleOutput Out_;
  ConsoleOutput Err_;
  ConsoleInput In_;
};

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------
struct InstalledProtocol {
  EFI_HANDLE Handle = nullptr;
  EFI_GUID Guid{};
  bool Removed = false;  // uninstalled again since
};

struct ImageRecord {
  EFI_HANDLE Handle = nullptr;
  std::string Path;  // host file
  std::string Name;  // "brannock" for libbrannock.so
  const void *Base = nullptr;
  UINT64 Size = 0;
  bool Started = false;   // StartImage has run the entry
  bool Unloaded = false;  // the handle is gone; the record stays for reports
  std::optional<EFI_STATUS> EntryStatus;
  std::u16string ExitData;  // text part of the exit data, if any
  // Every protocol installed by code of this image, in order.
  std::vector<InstalledProtocol> Installed;
};

// ---------------------------------------------------------------------------
// The firmware
// ---------------------------------------------------------------------------
class Firmware {
 public:
  explicit Firmware(FirmwareOptions Options = {});
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  // The live firmware, or null.
  static Firmware *Current();

  EFI_SYSTEM_TABLE *SystemTable();
  EFI_BOOT_SERVICES *BootServices();
  EFI_RUNTIME_SERVICES *RuntimeServices();

  SystemClock &Clock() { return Clock_; }
  MemoryServices &Memory() { return Memory_; }
  VariableStore &Variables() { return Variables_; }
  ConsoleServices &Console() { return Console_; }

  // --- Handles and protocols -------------------------------------------------
  // As InstallProtocolInterface: a null *Handle creates a handle.
  EFI_STATUS InstallProtocol(EFI_HANDLE *Handle, const EFI_GUID &Guid, void *Interface);
  template <class P>
  EFI_STATUS InstallProtocol(EFI_HANDLE *Handle, P *Interface) {
    return InstallProtocol(Handle, P::GUID, Interface);
  }
  EFI_STATUS UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface);
  // The interface on Handle, or null (also for an invalid handle).
  void *Protocol(EFI_HANDLE Handle, const EFI_GUID &Guid) const;
  template <class P>
  P *Protocol(EFI_HANDLE Handle) const {
    return static_cast<P *>(Protocol(Handle, P::GUID));
  }
  bool IsHandle(EFI_HANDLE Handle) const;
  // In creation order.
  std::vector<EFI_HANDLE> Handles() const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Guid) const;
  // In installation order.
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE Handle) const;
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> OpenInfo(EFI_HANDLE Handle,
                                                            const EFI_GUID &Guid) const;
  // "handle 7 [EFI_LOADED_IMAGE_PROTOCOL, EFI_DEVICE_PATH_PROTOCOL]".
  std::string Describe(EFI_HANDLE Handle) const;

  // --- Driver model ------------------------------------------------------------
  // Connects every handle recursively, as a boot manager does before booting.
  void ConnectAll();

  // --- Events and TPL ------------------------------------------------------------
  EFI_TPL CurrentTpl() const;
  bool IsEvent(EFI_EVENT Event) const;
  // Pollers run in the notification of a periodic timer (every 10 ms) at TPL_CALLBACK,
  // as a firmware network stack's background work does: only where the caller's TPL is
  // below TPL_CALLBACK, and not once ExitBootServices has stopped the timers. The network
  // layers pump their sockets there; a protocol's own Poll pumps at any TPL.
  using POLLER_ID = UINT64;
  POLLER_ID AddPoller(std::function<void()> Poller);
  void RemovePoller(POLLER_ID Id);

  // --- Configuration tables --------------------------------------------------------
  void *ConfigurationTable(const EFI_GUID &Guid) const;
  std::vector<EFI_CONFIGURATION_TABLE> ConfigurationTables() const;

  // --- Runtime time ------------------------------------------------------------------
  // GetTime answers this time plus the clock's time since the call.
  void SetTime(const EFI_TIME &Time);
  EFI_TIME Time() const;

  // --- Images ------------------------------------------------------------------------
  // Loads lib<name>.so (dlopen, RTLD_NOW | RTLD_LOCAL) and creates its image handle with
  // the loaded image protocol and its device path; EFI_LOAD_ERROR (LastLoadError tells
  // why) when the file does not load or has no ImageEntryPoint.
  EFI_STATUS LoadHostImage(const std::string &Path, EFI_HANDLE *ImageHandle,
                           EFI_HANDLE Parent = nullptr);
  // The boot service LoadImage takes either a SourceBuffer holding such a .so (it is
  // loaded from an in-memory file) or a device path whose file-path nodes give its
  // absolute host path (see SetImageResolver). A second load of one file gets its own
  // instance and globals.
  //
  // As the boot services StartImage and UnloadImage. StartImage keeps an image whose entry
  // failed, for the test to look at and unload; UnloadImage then takes it away without
  // calling its Unload, while a started image is asked through Unload (EFI_UNSUPPORTED
  // without one) and stays when that fails.
  EFI_STATUS StartImage(EFI_HANDLE ImageHandle);
  EFI_STATUS UnloadImage(EFI_HANDLE ImageHandle);
  const std::string &LastLoadError() const;
  // The record of an image (also after unloading), or null.
  const ImageRecord *Image(EFI_HANDLE ImageHandle) const;
  // In load order.
  std::vector<const ImageRecord *> Images() const;
  // The image's loaded image protocol (for the test to set DeviceHandle, LoadOptions...).
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage(EFI_HANDLE ImageHandle);
  // The loaded image whose code or data holds Address, or null.
  EFI_HANDLE ImageContaining(const void *Address) const;
  // The image whose code is running: inside StartImage, an Unload call, or a driver
  // binding call made by ConnectController/DisconnectController; else null.
  EFI_HANDLE CurrentImage() const;
  // The platform's own image handle: parent of loaded images, agent of C++ opens.
  EFI_HANDLE FirmwareImage() const;
  // Maps a device path given to LoadImage to a host file; the default understands a
  // path made of file-path nodes holding an absolute host path.
  using IMAGE_RESOLVER =
      std::function<std::optional<std::string>(const EFI_DEVICE_PATH_PROTOCOL *)>;
  void SetImageResolver(IMAGE_RESOLVER Resolver);

  // --- Exit boot services --------------------------------------------------------------
  // The boot service checks the map key first. Its first call with the current key stops
  // the timers and signals the exit-boot-services group (EVT_SIGNAL_EXIT_BOOT_SERVICES
  // events included), once; a notification that changed the memory map makes that call
  // fail with EFI_INVALID_PARAMETER. A notification that uses memory, protocol handler or
  // timer services, and a boot service other than a memory service between a failed call
  // and the next, are faults. Once it succeeds every boot service answers EFI_UNSUPPORTED
  // and records a fault, no notification runs any more, the images' boot-services pool and
  // pages are poisoned, and the variables without RUNTIME_ACCESS are out of sight.
  //
  // This one: GetMemoryMap then ExitBootServices, once more with a fresh map key when a
  // notify function changed the map, as an OS loader does.
  EFI_STATUS ExitBootServices();
  bool BootServicesExited() const;
  // An exit-boot-services notification is running: protocols of the platform layers
  // record what such a notification may not do.
  bool InExitBootServicesNotification() const;

  // --- Faults ---------------------------------------------------------------------------
  // Misuse the platform noticed and survived: invalid frees, TPL misuse, boot services
  // after ExitBootServices, an unloaded image leaving protocols behind, ...
  const std::vector<std::string> &Faults() const;
  void ClearFaults();
  void RecordFault(std::string Text);

  // Called (last registered first) when the firmware is destroyed, before its state goes.
  void OnShutdown(std::function<void()> Callback);

  // The state, for the platform layers built on the core.
  Core &State() { return *Core_; }

 private:
  std::unique_ptr<Core> Core_;
  SystemClock Clock_;
  MemoryServices Memory_;
  VariableStore Variables_;
  ConsoleServices Console_;
};

}  // namespace platform
