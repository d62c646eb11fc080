// A boot-services table whose pool services count live allocations and can
// refuse them, for tests of support code that allocates through gBS. It has no
// test-framework dependency, so fuzz targets use it as well.
#pragma once

#include <map>
#include <vector>

#include "uefi/uefi.h"

class FakePool {
 public:
  // Installs the table as gBS for the lifetime of the object.
  FakePool();
  ~FakePool();
  FakePool(const FakePool &) = delete;
  FakePool &operator=(const FakePool &) = delete;

  // Live buffers and their sizes.
  std::map<void *, UINTN> Live;
  // Allocations left before they fail; -1: never. At 0 every allocation fails.
  int FailAfter = -1;
  // Every allocation asked for, in order, whether it succeeded or not.
  std::vector<EFI_MEMORY_TYPE> Types;
  UINTN Attempts() const { return Types.size(); }
  // Frees of pointers that were not live (not freed, only counted).
  UINTN BadFrees = 0;
  // The table; tests may fill in further services.
  EFI_BOOT_SERVICES Bs{};

  // Frees what is still live, so that a failed test does not leak into the next.
  void Reclaim();
};
