// What each boot and runtime service may be called from: the highest TPL of UEFI's TPL
// restrictions, and whether an exit-boot-services notification or a loader between two
// ExitBootServices calls may use it. A call that breaks a rule is recorded as a fault and
// then served, so that one misuse does not cascade into others.
#include <cstring>

#include "platform/core/core.h"

namespace platform {

namespace {

using enum SERVICE_KIND;

constexpr SERVICE_RULE RULES[] = {
    // Memory allocation services.
    {"AllocatePages", Memory, TPL_NOTIFY},
    {"FreePages", Memory, TPL_NOTIFY},
    {"GetMemoryMap", Memory, TPL_NOTIFY},
    {"AllocatePool", Memory, TPL_NOTIFY},
    {"FreePool", Memory, TPL_NOTIFY},
    // Protocol handler services, the driver model among them.
    {"InstallProtocolInterface", ProtocolHandler, TPL_NOTIFY},
    {"ReinstallProtocolInterface", ProtocolHandler, TPL_NOTIFY},
    {"UninstallProtocolInterface", ProtocolHandler, TPL_NOTIFY},
    {"InstallMultipleProtocolInterfaces", ProtocolHandler, TPL_NOTIFY},
    {"UninstallMultipleProtocolInterfaces", ProtocolHandler, TPL_NOTIFY},
    {"HandleProtocol", ProtocolHandler, TPL_NOTIFY},
    {"RegisterProtocolNotify", ProtocolHandler, TPL_NOTIFY},
    {"LocateHandle", ProtocolHandler, TPL_NOTIFY},
    {"LocateHandleBuffer", ProtocolHandler, TPL_NOTIFY},
    {"LocateDevicePath", ProtocolHandler, TPL_NOTIFY},
    {"LocateProtocol", ProtocolHandler, TPL_NOTIFY},
    {"OpenProtocol", ProtocolHandler, TPL_NOTIFY},
    {"CloseProtocol", ProtocolHandler, TPL_NOTIFY},
    {"OpenProtocolInformation", ProtocolHandler, TPL_NOTIFY},
    {"ProtocolsPerHandle", ProtocolHandler, TPL_NOTIFY},
    {"ConnectController", ProtocolHandler, TPL_CALLBACK},
    {"DisconnectController", ProtocolHandler, TPL_CALLBACK},
    // Services that take or give back pool on firmware though they are not memory services.
    {"CreateEvent", Allocating, TPL_NOTIFY},
    {"CreateEventEx", Allocating, TPL_NOTIFY},
    {"CloseEvent", Allocating, TPL_NOTIFY},
    {"InstallConfigurationTable", Allocating, TPL_NOTIFY},
    {"LoadImage", Allocating, TPL_CALLBACK},
    {"StartImage", Allocating, TPL_CALLBACK},
    {"UnloadImage", Allocating, TPL_CALLBACK},
    {"Exit", Allocating, TPL_CALLBACK},
    // Services that need the timer interrupt, or block until an event.
    {"SetTimer", Timer, TPL_HIGH_LEVEL},
    {"WaitForEvent", Timer, TPL_APPLICATION},
    {"SetWatchdogTimer", Timer, TPL_CALLBACK},
    {"ExitBootServices", Exit, TPL_APPLICATION},
    // Runtime services: callable from a notification, not above TPL_CALLBACK.
    {"GetVariable", Runtime, TPL_CALLBACK},
    {"SetVariable", Runtime, TPL_CALLBACK},
    {"GetNextVariableName", Runtime, TPL_CALLBACK},
    {"QueryVariableInfo", Runtime, TPL_CALLBACK},
    {"GetTime", Runtime, TPL_CALLBACK},
    {"SetTime", Runtime, TPL_CALLBACK},
    {"GetWakeupTime", Runtime, TPL_CALLBACK},
    {"SetWakeupTime", Runtime, TPL_CALLBACK},
};

// RaiseTPL, RestoreTPL, SignalEvent, CheckEvent, Stall and the rest: any TPL, anywhere.
constexpr SERVICE_RULE ANYWHERE = {"", Other, TPL_HIGH_LEVEL};

const char *TplName(EFI_TPL Tpl) {
  switch (Tpl) {
    case TPL_APPLICATION:
      return "TPL_APPLICATION";
    case TPL_CALLBACK:
      return "TPL_CALLBACK";
    case TPL_NOTIFY:
      return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL:
      return "TPL_HIGH_LEVEL";
    default:
      return nullptr;
  }
}

}  // namespace

std::string TplText(EFI_TPL Tpl) {
  const char *Name = TplName(Tpl);
  return Name != nullptr ? Name : "TPL " + std::to_string(Tpl);
}

const SERVICE_RULE &ServiceRule(const char *Name) {
  for (const SERVICE_RULE &Rule : RULES) {
    if (std::strcmp(Rule.Name, Name) == 0) {
      return Rule;
    }
  }
  return ANYWHERE;
}

void Core::CheckServiceRule(const char *Name, const SERVICE_RULE &Rule) {
  if (Tpl > Rule.MaxTpl) {
    Fault(std::string(Name) + " called at " + TplText(Tpl) + " by " +
          OwnerName(ImageStack.empty() ? nullptr : ImageStack.back()) +
          (Rule.MaxTpl == TPL_APPLICATION
               ? ": it may only be called at TPL_APPLICATION"
               : ": it may be called at " + TplText(Rule.MaxTpl) + " at most"));
  }
  if (ExitNotifyDepth > 0 && Rule.Kind != Other && Rule.Kind != Runtime) {
    const char *Why = Rule.Kind == Memory            ? "it changes the memory map"
                      : Rule.Kind == ProtocolHandler ? "protocol handler services are off limits"
                      : Rule.Kind == Allocating      ? "firmware allocates or frees pool for it"
                      : Rule.Kind == Timer           ? "timers are stopped by then"
                                                     : "boot services are ending";
    Fault(std::string(Name) + " called by " +
          OwnerName(ImageStack.empty() ? nullptr : ImageStack.back()) +
          " in an exit-boot-services notification: " + Why);
  } else if (ExitStarted && ExitNotifyDepth == 0 && Rule.Kind != Memory && Rule.Kind != Exit &&
             Rule.Kind != Runtime) {
    // Firmware may already have taken boot services halfway down.
    Fault(std::string(Name) +
          " called after a failed ExitBootServices: only memory services and another "
          "ExitBootServices may follow it");
  }
}

}  // namespace platform
