#include "tests/unit/support/fake_pool.h"

#include <cstdlib>
#include <cstring>

#include "support/image_frame.h"

// The support library's image frame refers to the image's own frame; a test
// executable is no image and has none of its own.
const IMAGE_FRAME gImageFrame = {};

namespace {

FakePool *gFake;

EFI_STATUS EFIAPI FakeAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  gFake->Types.push_back(Type);
  if (gFake->FailAfter == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (gFake->FailAfter > 0) {
    gFake->FailAfter--;
  }
  // Filled with a pattern so that a missing zero-fill shows.
  *Buffer = std::malloc(Size ? Size : 1);
  std::memset(*Buffer, 0xA5, Size);
  gFake->Live[*Buffer] = Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFreePool(VOID *Buffer) {
  if (gFake->Live.erase(Buffer) == 0) {
    gFake->BadFrees++;
    return EFI_INVALID_PARAMETER;
  }
  std::free(Buffer);
  return EFI_SUCCESS;
}

}  // namespace

FakePool::FakePool() {
  Bs.AllocatePool = FakeAllocatePool;
  Bs.FreePool = FakeFreePool;
  gFake = this;
  gBS = &Bs;
}

FakePool::~FakePool() {
  Reclaim();
  gBS = nullptr;
  gFake = nullptr;
}

void FakePool::Reclaim() {
  for (auto &[Buffer, Size] : Live) {
    std::free(Buffer);
  }
  Live.clear();
}
