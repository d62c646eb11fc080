// An EFI_RNG_PROTOCOL for tests, found through the fake pool's LocateProtocol:
// it hands out a known byte sequence, or fails as a platform without entropy
// would.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/unit/support/fake_pool.h"
#include "uefi/protocol/rng.h"

class FakeRng {
 public:
  explicit FakeRng(FakePool &Pool);
  ~FakeRng();
  FakeRng(const FakeRng &) = delete;
  FakeRng &operator=(const FakeRng &) = delete;

  // Whether LocateProtocol finds the protocol at all.
  bool Installed = true;
  // What GetRNG answers; its bytes come from Next, counting up.
  EFI_STATUS Status = EFI_SUCCESS;
  uint8_t Next = 0xA0;
  // Every GetRNG call: the length asked for and whether an algorithm was named.
  std::vector<UINTN> Requests;
  bool AlgorithmNamed = false;

  EFI_RNG_PROTOCOL Protocol{};

 private:
  FakePool &Pool_;
};
