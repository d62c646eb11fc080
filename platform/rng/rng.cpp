// EFI_RNG_PROTOCOL over getrandom(2), or over SplitMix64 when seeded: a generator whose
// output is fixed by its definition, so a seed gives the same bytes on every host.
#include "platform/rng.h"
#include "platform/guarded.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Moves State on by a fixed step, wrapping at 64 bits, and returns a scrambled copy. The
// scrambling never feeds back into State, so the sequence depends only on the starting value.
UINT64 SplitMix64(UINT64 &State) {
  UINT64 Z = (State += 0x9E3779B97F4A7C15ULL);
  Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBULL;
  return Z ^ (Z >> 31);
}

// The kernel's entropy, the whole length or nothing usable.
bool KernelBytes(UINT8 *Buffer, UINTN Length) {
  while (Length > 0) {
    // May deliver fewer bytes than asked or be interrupted by a signal, so the loop advances by
    // what came and retries on EINTR. Other errors fail the whole request.
    ssize_t Got = getrandom(Buffer, Length, 0);
    if (Got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    Buffer += Got;
    Length -= static_cast<UINTN>(Got);
  }
  return true;
}

}  // namespace

struct Rng::State {
  // First, so that the protocol's This pointer is the state.
  EFI_RNG_PROTOCOL Protocol{};
  Firmware &Fw;
  RngOptions Options;
  EFI_HANDLE Handle = nullptr;
  UINT64 Generator = 0;
  EFI_STATUS Failure = EFI_SUCCESS;
  // While set it is at least one: Fail turns a count of zero into no failure, which keeps the
  // decrement in GetRNG from wrapping.
  std::optional<UINT64> FailuresLeft;  // none: until cleared
  UINT64 Requests = 0;
  UINT64 Bytes = 0;

  State(Firmware &F, RngOptions O) : Fw(F), Options(std::move(O)) {}

  // Valid only while Protocol is the first member, and only for a This that was checked for null.
  static State *From(EFI_RNG_PROTOCOL *This) { return reinterpret_cast<State *>(This); }

  static EFI_STATUS EFIAPI GetInfo(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
                                   EFI_RNG_ALGORITHM *RNGAlgorithmList) {
    ServiceCall Call("EFI_RNG_PROTOCOL.GetInfo");
    if (This == nullptr || RNGAlgorithmListSize == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    State *S = From(This);
    UINTN Needed = S->Options.Algorithms.size() * sizeof(EFI_RNG_ALGORITHM);
    UINTN Room = *RNGAlgorithmListSize;
    *RNGAlgorithmListSize = Needed;
    // With one algorithm, a size of 0 returns EFI_BUFFER_TOO_SMALL and sets the size to 16, the
    // size of one GUID. A null list gets the same answer even if the size was enough.
    if (Room < Needed || (Needed != 0 && RNGAlgorithmList == nullptr)) {
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Needed != 0) {
      std::memcpy(RNGAlgorithmList, S->Options.Algorithms.data(), Needed);
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetRNG(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *RNGAlgorithm,
                                  UINTN RNGValueLength, UINT8 *RNGValue) {
    ServiceCall Call("EFI_RNG_PROTOCOL.GetRNG");
    if (This == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    State *S = From(This);
    // Counted before the other checks, so refused requests are included.
    S->Requests++;
    if (RNGValue == nullptr || RNGValueLength == 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (S->Options.Algorithms.empty()) {
      return EFI_UNSUPPORTED;
    }
    if (RNGAlgorithm != nullptr) {
      bool Known = false;
      for (const EFI_GUID &Algorithm : S->Options.Algorithms) {
        Known = Known || SameGuid(Algorithm, *RNGAlgorithm);
      }
      if (!Known) {
        return EFI_UNSUPPORTED;
      }
    }
    // Comes after the argument checks, so a refused call does not use up a planned failure.
    if (S->Failure != EFI_SUCCESS) {
      EFI_STATUS Status = S->Failure;
      if (S->FailuresLeft && --*S->FailuresLeft == 0) {
        S->Failure = EFI_SUCCESS;
        S->FailuresLeft.reset();
      }
      return Status;
    }
    if (S->Options.Seed) {
      // A length of 20 takes three words, using 8, 8 and 4 bytes. The rest of the last word is
      // dropped, and the next request starts with a new word.
      for (UINTN Offset = 0; Offset < RNGValueLength; Offset += 8) {
        UINT64 Word = SplitMix64(S->Generator);
        std::memcpy(RNGValue + Offset, &Word, std::min<UINTN>(8, RNGValueLength - Offset));
      }
    } else if (!KernelBytes(RNGValue, RNGValueLength)) {
      return EFI_DEVICE_ERROR;
    }
    S->Bytes += RNGValueLength;
    return EFI_SUCCESS;
  }
};

Rng::Rng(Firmware &Fw, RngOptions Options) : S_(std::make_unique<State>(Fw, std::move(Options))) {
  S_->Protocol.GetInfo = State::GetInfo;
  S_->Protocol.GetRNG = State::GetRNG;
  // A seed of 0 is still a seed: GetRNG tests whether Seed is present, not its value.
  S_->Generator = S_->Options.Seed.value_or(0);
  EFI_HANDLE Handle = S_->Options.Handle;
  // A failed installation is recorded rather than thrown, so the object still comes into being.
  if (EFI_ERROR(Fw.InstallProtocol(&Handle, &S_->Protocol))) {
    Fw.RecordFault("the RNG protocol could not be installed");
  }
  S_->Handle = Handle;
}

Rng::~Rng() {
  (void)S_->Fw.UninstallProtocol(S_->Handle, EFI_RNG_PROTOCOL_GUID, &S_->Protocol);
}

EFI_HANDLE Rng::Handle() const {
  return S_->Handle;
}

EFI_RNG_PROTOCOL *Rng::Protocol() {
  return &S_->Protocol;
}

void Rng::Fail(EFI_STATUS Status, std::optional<UINT64> Count) {
  // Fail with a count of 2 spoils the next two requests that pass the checks, then normal service
  // resumes. An absent count does not equal zero and lasts until Fail is called with EFI_SUCCESS
  // or a count of 0.
  bool None = Status == EFI_SUCCESS || Count == UINT64{0};
  S_->Failure = None ? EFI_SUCCESS : Status;
  S_->FailuresLeft = None ? std::nullopt : Count;
}

UINT64 Rng::Requests() const {
  return S_->Requests;
}

UINT64 Rng::BytesServed() const {
  return S_->Bytes;
}

}  // namespace platform
