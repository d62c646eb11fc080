// The hand-off block list that the pre-DXE phase leaves: a hand-off HOB, the HOBs
// added to it, and the end-of-list HOB, published as the EFI_HOB_LIST_GUID table.
#pragma once

#include <memory>
#include <vector>

#include "platform/firmware.h"
#include "uefi/pi_hob.h"

namespace platform {

class HobList {
 public:
  // The list lives in one fixed block, so that what a driver keeps pointing into
  // it (a database used in place) stays put as HOBs are added. Destroy it before
  // the firmware.
  explicit HobList(Firmware &Fw, UINTN Capacity = 256 * 1024);
  ~HobList();
  HobList(const HobList &) = delete;
  HobList &operator=(const HobList &) = delete;

  // Appends a GUID-extension HOB before the end HOB; gives its data inside the list,
  // or null when it does not fit (a HOB holds at most 65535 bytes, header included).
  UINT8 *AddGuidHob(const EFI_GUID &Name, const void *Data, UINTN Size);
  UINT8 *AddGuidHob(const EFI_GUID &Name, const std::vector<UINT8> &Data);
  // Appends a HOB of any type: Body follows the generic header; padded to 8 bytes.
  bool AddHob(UINT16 Type, const void *Body, UINTN BodySize);

  // The data of the first GUID-extension HOB named Name, and its size, or null.
  UINT8 *GuidHobData(const EFI_GUID &Name, UINTN *Size = nullptr) const;

  // The configuration table: installed by the constructor; Withdraw removes it.
  void Publish();
  void Withdraw();

  const void *Address() const;
  // Bytes in use, end HOB included.
  UINTN Size() const;

  struct State;

 private:
  std::unique_ptr<State> S_;
};

}  // namespace platform
