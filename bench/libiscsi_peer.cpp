/*
 * Holds one logged-in libiscsi session and sends blocking commands over it, so the calling thread
 * has a single command in flight. The constructor logs in and drains the pending unit attention
 * before any data command; reads and writes then pass their finished task through one shared check
 * that yields a bool, keeps the failure text and frees the task.
 */
#include "bench/libiscsi_peer.h"

#include <stdexcept>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

namespace bench {

LibiscsiPeer::LibiscsiPeer(const std::string &InitiatorName, const std::string &Portal,
                           const std::string &Target, int Lun)
    : Lun_(Lun) {
  Context_ = iscsi_create_context(InitiatorName.c_str());
  if (Context_ == nullptr) {
    throw std::runtime_error("libiscsi: no context");
  }
  if (iscsi_set_targetname(Context_, Target.c_str()) != 0 ||
      iscsi_set_session_type(Context_, ISCSI_SESSION_NORMAL) != 0 ||
      iscsi_set_header_digest(Context_, ISCSI_HEADER_DIGEST_NONE) != 0 ||
      iscsi_full_connect_sync(Context_, Portal.c_str(), Lun) != 0) {
    // Copied into a string before the context that owns the message is destroyed; the destructor
    // does not run when a constructor throws, so the context is released here.
    std::string Why = iscsi_get_error(Context_);
    iscsi_destroy_context(Context_);
    throw std::runtime_error("libiscsi does not log in to " + Portal + ": " + Why);
  }
  // A new session's first command reports its unit attention.
  for (int Try = 0; Try < 5; Try++) {
    scsi_task *Task = iscsi_testunitready_sync(Context_, Lun_);
    bool Good = Task != nullptr && Task->status == SCSI_STATUS_GOOD;
    if (Task != nullptr) {
      scsi_free_scsi_task(Task);
    }
    if (Good) {
      break;
    }
  }
}

LibiscsiPeer::~LibiscsiPeer() {
  (void)iscsi_logout_sync(Context_);
  iscsi_destroy_context(Context_);
}

// Takes ownership of Task, null included; success leaves Error_ untouched, so its text means
// something only after a false return.
bool LibiscsiPeer::Completed(scsi_task *Task) {
  bool Good = Task != nullptr && Task->status == SCSI_STATUS_GOOD;
  if (!Good) {
    Error_ = Task == nullptr ? iscsi_get_error(Context_) : "status " + std::to_string(Task->status);
  }
  if (Task != nullptr) {
    scsi_free_scsi_task(Task);
  }
  return Good;
}

bool LibiscsiPeer::Read(uint32_t Lba, uint32_t Length, uint32_t BlockSize, uint8_t *Buffer) {
  // The iovec lets libiscsi receive the data straight into Buffer, which must hold Length bytes.
  scsi_iovec Vector = {Buffer, Length};
  return Completed(iscsi_read10_iov_sync(Context_, Lun_, Lba, Length, static_cast<int>(BlockSize),
                                         0, 0, 0, 0, 0, &Vector, 1));
}

bool LibiscsiPeer::Write(uint32_t Lba, uint32_t Length, uint32_t BlockSize, uint8_t *Buffer) {
  return Completed(iscsi_write10_sync(Context_, Lun_, Lba, Buffer, Length,
                                      static_cast<int>(BlockSize), 0, 0, 0, 0, 0));
}

}  // namespace bench
