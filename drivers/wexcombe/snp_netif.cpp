// A Simple Network adapter as an lwIP interface: bringing the adapter up, frames
// out through Transmit with buffers the adapter hands back through GetStatus, and
// frames in through Receive, polled.
//
// Written for the adapters firmware really has, U-Boot's among them: the receive
// filters, station address and statistics may be unsupported, the permanent and
// broadcast addresses may read zero and media-present may read 0 on a live link,
// so none of them decides anything here.
#include "drivers/wexcombe/stack.h"
#include "lwip/etharp.h"
#include "lwip/ip4_frag.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "netif/ethernet.h"
#include "support/pool_device_path.h"

static STACK_CONTROLLER *StackOf(struct netif *Netif) {
  return static_cast<STACK_CONTROLLER *>(Netif->state);
}

// ---------------------------------------------------------------------------
// Transmit
// ---------------------------------------------------------------------------

// Takes back every buffer the adapter has finished sending.
static VOID TransmitRecycle(STACK_CONTROLLER *Stack) {
  for (UINTN Round = 0; Round < STACK_TRANSMIT_BUFFERS; Round++) {
    VOID *Done = nullptr;
    if (EFI_ERROR(Stack->Snp->GetStatus(Stack->Snp, nullptr, &Done)) || Done == nullptr) {
      return;
    }
    for (UINTN Index = 0; Index < STACK_TRANSMIT_BUFFERS; Index++) {
      if (Stack->TransmitBuffers[Index] == Done) {
        Stack->TransmitBusy[Index] = FALSE;
      }
    }
  }
}

static err_t NetifLinkOutput(struct netif *Netif, struct pbuf *Frame) {
  STACK_CONTROLLER *Stack = StackOf(Netif);
  if (Frame->tot_len > STACK_FRAME_BYTES) {
    return ERR_VAL;
  }
  TransmitRecycle(Stack);
  UINTN Free = STACK_TRANSMIT_BUFFERS;
  for (UINTN Index = 0; Index < STACK_TRANSMIT_BUFFERS && Free == STACK_TRANSMIT_BUFFERS; Index++) {
    if (!Stack->TransmitBusy[Index]) {
      Free = Index;
    }
  }
  if (Free == STACK_TRANSMIT_BUFFERS) {
    return ERR_MEM;
  }
  UINT8 *Buffer = Stack->TransmitBuffers[Free];
  UINT16 Length = pbuf_copy_partial(Frame, Buffer, Frame->tot_len, 0);
  // The frame goes complete with its Ethernet header (HeaderSize 0): lwIP built it.
  EFI_STATUS Status =
      Stack->Snp->Transmit(Stack->Snp, 0, Length, Buffer, nullptr, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    return Status == EFI_NOT_READY ? ERR_MEM : ERR_IF;
  }
  Stack->TransmitBusy[Free] = TRUE;
  return ERR_OK;
}

// ---------------------------------------------------------------------------
// Receive
// ---------------------------------------------------------------------------

// A frame larger than any the stack takes stays at the head of the adapter's queue
// until someone receives it: it is read into a buffer of its size and dropped, so
// that the frames behind it still come in. FALSE when it cannot be.
static BOOLEAN OversizedDrop(STACK_CONTROLLER *Stack, UINTN Size) {
  if (Size > STACK_OVERSIZED_FRAME_BYTES) {
    return FALSE;
  }
  VOID *Buffer = PoolAllocate(Size);
  if (Buffer == nullptr) {
    return FALSE;
  }
  EFI_STATUS Status =
      Stack->Snp->Receive(Stack->Snp, nullptr, &Size, Buffer, nullptr, nullptr, nullptr);
  PoolFree(Buffer);
  return EFI_ERROR(Status) ? FALSE : TRUE;
}

VOID SnpNetifPoll(STACK_CONTROLLER *Stack) {
  // Bounded: an adapter that never runs dry must not keep the firmware here.
  for (UINTN Round = 0; Round < 64; Round++) {
    UINTN Size = STACK_FRAME_BYTES;
    EFI_STATUS Status = Stack->Snp->Receive(Stack->Snp, nullptr, &Size, Stack->ReceiveFrame,
                                            nullptr, nullptr, nullptr);
    if (Status == EFI_BUFFER_TOO_SMALL && Size > STACK_FRAME_BYTES && OversizedDrop(Stack, Size)) {
      continue;
    }
    if (EFI_ERROR(Status) || Size > STACK_FRAME_BYTES) {
      break;
    }
    struct pbuf *Frame = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(Size), PBUF_POOL);
    if (Frame == nullptr) {
      continue;  // dropped, as a full adapter would
    }
    if (pbuf_take(Frame, Stack->ReceiveFrame, static_cast<u16_t>(Size)) != ERR_OK ||
        Stack->Netif.input(Frame, &Stack->Netif) != ERR_OK) {
      pbuf_free(Frame);
    }
  }
  TransmitRecycle(Stack);
}

// ---------------------------------------------------------------------------
// Bringing the adapter up and down
// ---------------------------------------------------------------------------

static err_t NetifInit(struct netif *Netif) {
  STACK_CONTROLLER *Stack = StackOf(Netif);
  const EFI_SIMPLE_NETWORK_MODE *Mode = Stack->Snp->Mode;
  Netif->name[0] = 'e';
  Netif->name[1] = 'n';
  Netif->linkoutput = NetifLinkOutput;
  Netif->output = etharp_output;
  Netif->mtu = Mode->MaxPacketSize != 0 && Mode->MaxPacketSize < 1500
                   ? static_cast<u16_t>(Mode->MaxPacketSize)
                   : 1500;
  Netif->hwaddr_len = ETH_HWADDR_LEN;
  MemMove(Netif->hwaddr, &Mode->CurrentAddress, ETH_HWADDR_LEN);
  // Some adapters read their permanent address as zero; the current one is what
  // they send from, and a zero there is all the adapter gives.
  Netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET;
  return ERR_OK;
}

// Undoes what the stack did to the adapter, in reverse.
static VOID AdapterRelease(STACK_CONTROLLER *Stack) {
  if (Stack->Initialized) {
    (VOID) Stack->Snp->Shutdown(Stack->Snp);
    Stack->Initialized = FALSE;
  }
  if (Stack->Started) {
    (VOID) Stack->Snp->Stop(Stack->Snp);
    Stack->Started = FALSE;
  }
}

// The adapter initialized, whatever state another driver left it in.
static EFI_STATUS AdapterBringUp(STACK_CONTROLLER *Stack) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Stack->Snp;
  if (Snp->Mode == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (Snp->Mode->State == EfiSimpleNetworkStopped) {
    EFI_STATUS Status = Snp->Start(Snp);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Stack->Started = TRUE;
  }
  if (Snp->Mode->State == EfiSimpleNetworkStarted) {
    EFI_STATUS Status = Snp->Initialize(Snp, 0, 0);
    if (EFI_ERROR(Status)) {
      AdapterRelease(Stack);
      return Status;
    }
    Stack->Initialized = TRUE;
  }
  if (Snp->Mode->State != EfiSimpleNetworkInitialized) {
    AdapterRelease(Stack);
    return EFI_DEVICE_ERROR;
  }
  // Unicast and broadcast, as far as the adapter filters at all; one that cannot
  // (EFI_UNSUPPORTED) delivers everything, which lwIP sorts out itself.
  UINT32 Wanted = (EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST) &
                  Snp->Mode->ReceiveFilterMask;
  if (Wanted != 0) {
    (VOID) Snp->ReceiveFilters(Snp, Wanted, 0, FALSE, 0, nullptr);
  }
  return EFI_SUCCESS;
}

static VOID BuffersFree(STACK_CONTROLLER *Stack) {
  for (UINTN Index = 0; Index < STACK_TRANSMIT_BUFFERS; Index++) {
    if (Stack->TransmitBuffers[Index] != nullptr) {
      PoolFree(Stack->TransmitBuffers[Index]);
      Stack->TransmitBuffers[Index] = nullptr;
    }
  }
  if (Stack->ReceiveFrame != nullptr) {
    PoolFree(Stack->ReceiveFrame);
    Stack->ReceiveFrame = nullptr;
  }
}

EFI_STATUS SnpNetifStart(STACK_CONTROLLER *Stack) {
  Stack->ReceiveFrame = static_cast<UINT8 *>(PoolAllocate(STACK_FRAME_BYTES));
  BOOLEAN Allocated = Stack->ReceiveFrame != nullptr;
  for (UINTN Index = 0; Index < STACK_TRANSMIT_BUFFERS && Allocated; Index++) {
    Stack->TransmitBuffers[Index] = static_cast<UINT8 *>(PoolAllocate(STACK_FRAME_BYTES));
    Allocated = Stack->TransmitBuffers[Index] != nullptr;
  }
  if (!Allocated) {
    BuffersFree(Stack);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = AdapterBringUp(Stack);
  if (EFI_ERROR(Status)) {
    BuffersFree(Stack);
    return Status;
  }
  StackRandomMix(reinterpret_cast<const UINT8 *>(&Stack->Snp->Mode->CurrentAddress),
                 sizeof(EFI_MAC_ADDRESS));
  if (netif_add(&Stack->Netif, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4, Stack, NetifInit,
                ethernet_input) == nullptr) {
    AdapterRelease(Stack);
    BuffersFree(Stack);
    return EFI_OUT_OF_RESOURCES;
  }
  Stack->NetifAdded = TRUE;
  netif_set_up(&Stack->Netif);
  // The link is taken as up: media-present is not to be trusted on every adapter.
  netif_set_link_up(&Stack->Netif);
  return EFI_SUCCESS;
}

// Fragments of datagrams still being put together are lwIP's, not an interface's:
// they stay until they age out. With no interface left none can complete, so they
// are aged out at once and their memory comes back with the last Stop.
static VOID ReassemblyFlush() {
  if (netif_list != nullptr) {
    return;
  }
  for (UINTN Tick = 0; Tick <= IP_REASS_MAXAGE; Tick++) {
    ip_reass_tmr();
  }
}

VOID SnpNetifStop(STACK_CONTROLLER *Stack) {
  if (Stack->NetifAdded) {
    netif_set_down(&Stack->Netif);
    netif_remove(&Stack->Netif);
    Stack->NetifAdded = FALSE;
    ReassemblyFlush();
  }
  // Buffers the adapter still holds come back before their memory goes, unless the
  // adapter is shut down anyway.
  TransmitRecycle(Stack);
  AdapterRelease(Stack);
  BuffersFree(Stack);
}
