// A FAT volume served as a simple file system with the file protocol, read-only:
// opening files and directories by path, reading them, their information
// records and the volume's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/firmware.h"

namespace platform {

class FatFileSystem {
 public:
  // Reads Size bytes at Offset from the start of the volume; false on an error.
  using READER = std::function<bool(uint64_t Offset, size_t Size, void *Buffer)>;

  // Installs the simple file system protocol on Handle when Read reaches a FAT
  // file system; null (and nothing installed) otherwise.
  static std::unique_ptr<FatFileSystem> Install(Firmware &Fw, EFI_HANDLE Handle, READER Read);
  // Uninstalls it; files still open are closed, and recorded as a fault.
  ~FatFileSystem();
  FatFileSystem(const FatFileSystem &) = delete;
  FatFileSystem &operator=(const FatFileSystem &) = delete;

  EFI_HANDLE Handle() const;
  // File protocol instances opened and not closed yet.
  size_t OpenFiles() const;
  // 12, 16 or 32.
  int FatBits() const;

  struct State;

 private:
  explicit FatFileSystem(std::unique_ptr<State> S);
  std::unique_ptr<State> S_;
};

}  // namespace platform
