// Fuzz target for frames from the wire into the network stack: a Simple Network
// adapter that Wexcombe's interface layer drives receives what the input says, as
// records of
//   2 bytes  the frame's length, big-endian (any: short frames, jumbo frames)
//   n bytes  the frame (cut short where the input ends)
//   1 byte   milliseconds to pass before the stack polls again (0: no poll yet)
// so that frames queue up on the adapter, lwIP's timers run between them, and
// whatever lwIP answers goes out through Transmit. Sanitizers catch any read past a
// frame; lwIP's own assertions abort; at the end of every input the interface comes
// down and the pool must be as it was.
#include <cstring>
#include <vector>

#include "drivers/wexcombe/stack.h"
#include "lwip/timeouts.h"
#include "platform/firmware.h"
#include "platform/net/nic.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"
#include "tests/fuzz/fuzz_check.h"

const IMAGE_FRAME gImageFrame = {};

namespace {

// One firmware for the run, with an adapter that has only Simple Network.
struct WORLD {
  platform::Firmware Fw;
  platform::Nic Nic{Fw, platform::SimpleNetworkOnly()};

  WORLD() {
    gImageHandle = Fw.FirmwareImage();
    gST = Fw.SystemTable();
    gBS = Fw.BootServices();
    gRT = Fw.RuntimeServices();
    StackCoreInit();
  }
};

WORLD &TheWorld() {
  static WORLD *World = new WORLD();
  return *World;
}

void Pass(STACK_CONTROLLER *Stack, UINT32 Milliseconds) {
  StackClockAdvance(Milliseconds);
  SnpNetifPoll(Stack);
  sys_check_timeouts();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  WORLD &World = TheWorld();
  size_t Live = World.Fw.Memory().LiveAllocations().size();
  UINTN Held = StackMemoryInUse();

  STACK_CONTROLLER *Stack = PoolNew<STACK_CONTROLLER>();
  CHECK(Stack != nullptr);
  Stack->Signature = STACK_CONTROLLER_SIGNATURE;
  Stack->Controller = World.Nic.Handle();
  Stack->Snp = World.Nic.Snp();
  CHECK(SnpNetifStart(Stack) == EFI_SUCCESS);

  size_t At = 0;
  while (At + 2 <= Size) {
    size_t Length = static_cast<size_t>(Data[At] << 8 | Data[At + 1]);
    At += 2;
    Length = Length < Size - At ? Length : Size - At;
    (void)World.Nic.DeliverFrame(std::vector<UINT8>(Data + At, Data + At + Length));
    At += Length;
    if (At < Size) {
      UINT8 Milliseconds = Data[At++];
      if (Milliseconds != 0) {
        Pass(Stack, Milliseconds);
      }
    }
  }
  // Everything that is left, and long enough for every timer to have run.
  for (int Round = 0; Round < 4; Round++) {
    Pass(Stack, 1000);
  }
  CHECK(World.Nic.PendingFrames() == 0);
  (void)World.Nic.TakeSentFrames();

  SnpNetifStop(Stack);
  PoolFree(Stack);
  // What lwIP still holds is only its timers, as before the input.
  CHECK(StackMemoryInUse() == Held);
  CHECK(World.Fw.Memory().LiveAllocations().size() == Live);
  CHECK(World.Fw.Faults().empty());
  return 0;
}
