// The benchmark's second peer: an initiator built on libiscsi's synchronous
// API (libiscsi-dev), one command in flight, reading into and writing from
// the caller's buffer as our pass-thru does. It runs in the benchmark's own
// thread, so that its CPU time is measured the same way as ours.
#pragma once

#include <cstdint>
#include <string>

struct iscsi_context;
struct scsi_task;

namespace bench {

class LibiscsiPeer {
 public:
  // Logs in to Target at Portal ("address:port") and readies Lun; throws
  // std::runtime_error with libiscsi's words when it cannot.
  LibiscsiPeer(const std::string &InitiatorName, const std::string &Portal,
               const std::string &Target, int Lun);
  ~LibiscsiPeer();
  LibiscsiPeer(const LibiscsiPeer &) = delete;
  LibiscsiPeer &operator=(const LibiscsiPeer &) = delete;

  // READ (10) / WRITE (10) of Length bytes at Lba; false (with Error()) when
  // the command does not complete with GOOD status.
  bool Read(uint32_t Lba, uint32_t Length, uint32_t BlockSize, uint8_t *Buffer);
  bool Write(uint32_t Lba, uint32_t Length, uint32_t BlockSize, uint8_t *Buffer);
  const std::string &Error() const { return Error_; }

 private:
  // Whether Task came back with GOOD status; frees it.
  bool Completed(scsi_task *Task);

  iscsi_context *Context_ = nullptr;
  int Lun_;
  std::string Error_;
};

}  // namespace bench
