// The setup forms of ./run boot: each registered form set printed once, every form of it
// as the platform's setup screen renders it, nothing selected. A section prints the form
// sets of what it shows next to its own lines; the ones no section showed come last.
#pragma once

#include <set>
#include <string_view>
#include <vector>

#include "platform/firmware.h"
#include "platform/hii.h"

namespace boot {

// The nodes of Handle's device path, its end node left off; empty without one.
std::vector<UINT8> DevicePathBytes(const platform::Firmware &Fw, EFI_HANDLE Handle);

class SetupForms {
 public:
  // Shown false: nothing is printed (./run setup had the forms on the terminal).
  SetupForms(platform::Firmware &Fw, platform::Hii &Hii, bool Shown = true);

  // The first registered form set with that title; given a controller, the first one
  // published for it (its driver handle's device path is the controller's and one node
  // more). Null when there is none.
  EFI_HII_HANDLE Find(std::string_view Title, EFI_HANDLE Controller = nullptr) const;

  // Prints that form set (as Find finds it): its first form, then the form each reference
  // there leads to, entered as a user enters it (a driver fills a port's form for the port
  // selected), then any form of the set not reached that way. A form set printed before
  // is not printed again. Returns false, saying so, when there is no such form set.
  bool Print(std::string_view Title, EFI_HANDLE Controller = nullptr);

  // Every registered form set not printed yet, after a heading; nothing when there is none.
  void PrintRest();

 private:
  void PrintFormSet(EFI_HII_HANDLE FormSet);

  platform::Firmware &Fw_;
  platform::Hii &Hii_;
  bool Shown_;
  std::set<EFI_HII_HANDLE> Printed_;
};

}  // namespace boot
