// Debian's tftpd-hpa as the TFTP server of a test: started in the foreground on a
// free loopback port with a directory of its own (it serves nothing else), and
// killed with everything it forked when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "peer_stop.h"

namespace interop {

struct TftpServerOptions {
  // Ignore the "tsize" option, as servers that cannot announce a size do.
  bool RefuseTransferSize = false;
};

class TftpServer {
 public:
  // Throws PeerError when in.tftpd is missing or does not start listening.
  explicit TftpServer(TftpServerOptions Options = {});
  ~TftpServer();
  TftpServer(const TftpServer &) = delete;
  TftpServer &operator=(const TftpServer &) = delete;

  uint16_t Port() const { return Port_; }
  const std::filesystem::path &Directory() const { return Directory_; }
  // A file the server offers, readable by the server's own user.
  void AddFile(const std::string &Name, const std::vector<uint8_t> &Content);
  // Stops the server and every transfer it runs (SIGSTOP), or lets them go on.
  void Pause();
  void Resume();

 private:
  // Kills the server and what it forked, reaps it and removes its folder.
  void Stop();

  std::filesystem::path Directory_;
  uint16_t Port_ = 0;
  pid_t Pid_ = -1;
  // Ends the server, when the program is interrupted while it runs.
  PeerRegistration Registration_;
};

// Content of a given size that shows where a byte went astray: each 4-byte word
// holds its own offset.
std::vector<uint8_t> NumberedBytes(size_t Size);

}  // namespace interop
