// The network stack's record of a Simple Network controller it drives: the
// adapter, the lwIP interface over it, and the transmit buffers the adapter holds
// until it hands them back.
#pragma once

#include "lwip/netif.h"
#include "support/primitives.h"
#include "uefi/protocol/simple_network.h"
#include "uefi/uefi.h"

// Installed on the controller while the stack drives it, so that Stop finds its
// record.
inline constexpr EFI_GUID STACK_CONTROLLER_GUID = {
    0xA1541FBE, 0x7995, 0x4768, {0x8E, 0x46, 0xA3, 0xED, 0x75, 0x64, 0xDD, 0x46}};

inline constexpr UINT32 STACK_CONTROLLER_SIGNATURE = 0x4B545357;  // "WSTK"

// Frames in flight at once; a full ring makes lwIP drop the frame, which TCP sends
// again.
inline constexpr UINTN STACK_TRANSMIT_BUFFERS = 16;
// Room for the largest Ethernet frame with a VLAN tag.
inline constexpr UINTN STACK_FRAME_BYTES = 1536;
// The largest frame read only to be dropped (a jumbo frame, or an adapter's error).
inline constexpr UINTN STACK_OVERSIZED_FRAME_BYTES = 65536;

struct STACK_CONTROLLER {
  UINT32 Signature;
  LIST_LINK Link;  // in the image's list of driven controllers
  EFI_HANDLE Controller;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp;
  // What the stack did to the adapter, so that teardown undoes only that.
  BOOLEAN Started;
  BOOLEAN Initialized;
  BOOLEAN NetifAdded;
  struct netif Netif;
  UINT8 *TransmitBuffers[STACK_TRANSMIT_BUFFERS];
  BOOLEAN TransmitBusy[STACK_TRANSMIT_BUFFERS];
  UINT8 *ReceiveFrame;  // STACK_FRAME_BYTES
};

// The adapter as an lwIP interface (snp_netif.cpp). Start brings the adapter up and
// adds the interface; on failure nothing of it stays. Stop undoes it all.
[[nodiscard]] EFI_STATUS SnpNetifStart(STACK_CONTROLLER *Stack);
VOID SnpNetifStop(STACK_CONTROLLER *Stack);
// Hands every frame the adapter has received to lwIP, and takes back the transmit
// buffers it is done with.
VOID SnpNetifPoll(STACK_CONTROLLER *Stack);

// The image's clock and the lwIP core (lwip_glue.cpp): lwIP's timers run from the
// periodic timer, whose period advances the clock.
inline constexpr UINT32 STACK_TICK_MILLISECONDS = 10;
VOID StackClockAdvance(UINT32 Milliseconds);
// All that lwIP may hold at once, pools and packets included: a peer that floods
// the stack runs into this, not into the firmware's memory. What it holds now.
inline constexpr UINTN STACK_MEMORY_LIMIT = 2 * 1024 * 1024;
UINTN StackMemoryInUse();
VOID StackRandomMix(const UINT8 *Bytes, UINTN Length);
VOID StackCoreInit();
VOID StackCoreShutdown();

EFI_STATUS EFIAPI StackDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI StackDriverUnload(EFI_HANDLE ImageHandle);
