// The device-tree part of the demo firmware: what Tessaly reads from (device
// paths as text, the DXE dispatcher, a tftpd-hpa server and a disk whose FAT
// partition both hold a tree made by dtc) and the shell it adds setfdt to; after dispatch, the
// installation from the default list and the setfdt command lines, shown as a
// user would see them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/firmware.h"
#include "platform/shell.h"

namespace boot {

class TessalyDemo {
 public:
  // Files (the disk image, the tree) go to OutputDirectory.
  TessalyDemo(platform::Firmware &Fw, const std::filesystem::path &OutputDirectory);
  ~TessalyDemo();
  TessalyDemo(const TessalyDemo &) = delete;
  TessalyDemo &operator=(const TessalyDemo &) = delete;

  // Runs the installation and the command lines, printing what happened;
  // false when something did not go as the demo expects.
  bool Report();
  platform::Shell &Shell();

  struct State;

 private:
  std::unique_ptr<State> S_;
};

}  // namespace boot
