/*
 * Stands in for the firmware's random number service. The constructor hooks the pool's
 * LocateProtocol and the destructor clears it. Both callbacks reach the live FakeRng through one
 * file-wide pointer, so one instance at a time can be in use.
 */
#include "tests/unit/brannock/fake_rng.h"

#include <cstring>

namespace {

FakeRng *gRng;

EFI_STATUS EFIAPI FakeLocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                     VOID **Interface) {
  if (gRng == nullptr || !gRng->Installed ||
      std::memcmp(Protocol, &EFI_RNG_PROTOCOL_GUID, sizeof(EFI_GUID)) != 0) {
    *Interface = nullptr;
    return EFI_NOT_FOUND;
  }
  *Interface = &gRng->Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeGetRng(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *Algorithm,
                             UINTN Length, UINT8 *Value) {
  gRng->Requests.push_back(Length);
  gRng->AlgorithmNamed = gRng->AlgorithmNamed || Algorithm != nullptr;
  if (gRng->Status != EFI_SUCCESS) {
    return gRng->Status;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    // Starting at 0xA0, the sequence wraps to 0 after 96 bytes.
    Value[Index] = gRng->Next++;
  }
  return EFI_SUCCESS;
}

}  // namespace

FakeRng::FakeRng(FakePool &Pool) : Pool_(Pool) {
  Protocol.GetRNG = FakeGetRng;
  gRng = this;
  Pool_.Bs.LocateProtocol = FakeLocateProtocol;
}

FakeRng::~FakeRng() {
  Pool_.Bs.LocateProtocol = nullptr;
  gRng = nullptr;
}
