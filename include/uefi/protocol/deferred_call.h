// The deferred-call service: network drivers queue work that must not run in
// the notification that found it, and whoever next leaves such a context runs
// what was queued.
#pragma once

#include "uefi/types.h"

inline constexpr EFI_GUID DEFERRED_CALL_PROTOCOL_GUID = {
    0x480F8AE9, 0x0C46, 0x4AA9, {0xBC, 0x89, 0xDB, 0x9F, 0xBA, 0x61, 0x98, 0x06}};

typedef VOID(EFIAPI *DEFERRED_CALL_PROCEDURE)(VOID *Context);

// Queues Procedure to run at task priority level Tpl. EFI_INVALID_PARAMETER
// for a null Procedure or a level outside TPL_APPLICATION to TPL_HIGH_LEVEL,
// EFI_OUT_OF_RESOURCES when the entry cannot be kept.
typedef EFI_STATUS(EFIAPI *DEFERRED_CALL_QUEUE)(EFI_TPL Tpl, DEFERRED_CALL_PROCEDURE Procedure,
                                                VOID *Context);
// Runs every queued call whose level is at or above the caller's, highest
// level first, each with the level raised to its own; calls queued meanwhile
// run too. EFI_SUCCESS when at least one ran, EFI_NOT_FOUND otherwise.
typedef EFI_STATUS(EFIAPI *DEFERRED_CALL_DISPATCH)();

struct DEFERRED_CALL_PROTOCOL {
  static constexpr const EFI_GUID &GUID = DEFERRED_CALL_PROTOCOL_GUID;
  DEFERRED_CALL_QUEUE QueueCall;
  DEFERRED_CALL_DISPATCH DispatchCalls;
};
static_assert(sizeof(DEFERRED_CALL_PROTOCOL) == 16);
static_assert(offsetof(DEFERRED_CALL_PROTOCOL, DispatchCalls) == 8);
