// The platform's random number generator: EFI_RNG_PROTOCOL backed by the host kernel's
// getrandom(2), or by a seeded generator so that a test sees the same bytes every run.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/firmware.h"
#include "uefi/protocol/rng.h"

namespace platform {

struct RngOptions {
  // Deterministic bytes from this seed instead of the kernel's.
  std::optional<UINT64> Seed;
  // What GetInfo reports, in order; the first serves a null algorithm.
  std::vector<EFI_GUID> Algorithms = {EFI_RNG_ALGORITHM_RAW};
  // Install on this handle; null: a handle of its own.
  EFI_HANDLE Handle = nullptr;
};

class Rng {
 public:
  // Installs the protocol. Destroy it before the firmware.
  explicit Rng(Firmware &Fw, RngOptions Options = {});
  ~Rng();
  Rng(const Rng &) = delete;
  Rng &operator=(const Rng &) = delete;

  EFI_HANDLE Handle() const;
  EFI_RNG_PROTOCOL *Protocol();

  // GetRNG fails with Status (EFI_DEVICE_ERROR, EFI_NOT_READY, ...) and writes nothing:
  // for the next Count calls, or for every call until Fail(EFI_SUCCESS).
  void Fail(EFI_STATUS Status, std::optional<UINT64> Count = std::nullopt);

  // GetRNG calls, failed ones included, and the bytes handed out.
  UINT64 Requests() const;
  UINT64 BytesServed() const;

  struct State;

 private:
  std::unique_ptr<State> S_;
};

}  // namespace platform
