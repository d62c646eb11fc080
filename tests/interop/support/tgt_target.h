// A real Linux iSCSI target for interop tests: one private tgtd (Debian's tgt) per
// object, on a loopback portal, configured with tgtadm and killed with the object.
//
//   interop::TgtTarget Target;                       // 127.0.0.1, a free port
//   Target.CreateTarget(1, "iqn.2024-01.test.brannock:disk");
//   Target.AddLun(1, 1, 8 << 20, interop::LunFill::Pattern);
//   Target.BindInitiatorAddress(1);                  // ALL
//   Target.AddAccount("initiator", Secret);
//   Target.BindAccount(1, "initiator", interop::AccountDirection::Incoming);
//   ... log the initiator in from interop::kInitiatorAddress to Target.Port() ...
//   EXPECT_EQ(Target.ReadBacking(1, 1, 0, 512), ...);
//
// Several objects may live at once (a second portal to redirect to); tests may run in
// parallel: each instance has its own control socket and portal port. Every failure
// throws PeerError with tgtadm's or tgtd's own words, never with a CHAP secret in it.
//
// tgtd's behaviour that tests build on:
// - Redirection: with RedirectAddress/RedirectPort/RedirectReason set, a login of a
//   normal session is answered at once with status class 1 (detail 1 for Temporary,
//   2 for Permanent) and the key "TargetAddress=<address>:<port>" (no portal group
//   tag) - except for an initiator whose own address is the redirect address: that
//   one logs in to the first portal as if there were no redirection. Redirect to an
//   address other than the initiator's (the second portal on 127.0.0.1 with the
//   initiator on 127.0.0.2 works).
// - An unknown target name and an initiator address that is not bound both answer
//   the login with status class 2, detail 3 (not found); SendTargets leaves targets
//   the initiator may not see out.
// - A bound outgoing account does not force mutual CHAP: an initiator that does not
//   ask the target to authenticate itself still logs in with one-way CHAP.
// - The TSIH on the wire is tgtadm's session id in little-endian byte order
//   (session 14 arrives as the bytes 0e 00).
// - Deleting a connection closes its socket at once (the initiator reads end of
//   stream); with one connection per session the session goes with it. tgtadm has no
//   session mode: DeleteSession deletes the session's connections.
// - The first command of a new session on each LUN ends in CHECK CONDITION with
//   UNIT ATTENTION, 29h/00h (power on or reset). For a READ, tgtd sends a Data-In
//   with a full buffer first and the failing SCSI Response after it: data that came
//   before a failing status is not the data asked for.
// - The operational stage may be empty: tgtd answers it with no keys (its defaults,
//   MaxRecvDataSegmentLength 8192 among them).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "peer_stop.h"
#include "programs.h"

namespace interop {

// The portal address of every target unless a test asks for another.
inline constexpr const char *kTargetAddress = "127.0.0.1";
// Where an initiator under test binds: not the portal's address, so that tgtd's
// redirect rule (see above) and its per-address ACLs can be exercised.
inline constexpr const char *kInitiatorAddress = "127.0.0.2";
// A third loopback address for a second portal that initiators bound to 127.0.0.1
// (libiscsi's tools, which cannot choose their source) are redirected to.
inline constexpr const char *kSecondTargetAddress = "127.0.0.3";

enum class LunFill {
  Zero,     // a sparse file of zeros
  Pattern,  // PatternByte(offset) at every offset
};

enum class AccountDirection {
  Incoming,  // the initiator proves itself to the target (one-way CHAP)
  Outgoing,  // the target proves itself to the initiator (the mutual half)
};

enum class RedirectReason { Temporary, Permanent };

// The content of a patterned LUN: every 512-byte block differs from its neighbours
// and no byte repeats within 256, so a read of the wrong block or a shifted buffer
// shows in a comparison.
uint8_t PatternByte(uint64_t Offset);

struct TgtConnection {
  int Tid = 0;
  uint64_t Sid = 0;  // tgtadm's session id (see the TSIH note above)
  uint32_t Cid = 0;
  std::string Initiator;  // the initiator's iSCSI name
  std::string Address;    // the initiator's IP address
};

struct TgtOptions {
  std::string PortalAddress = kTargetAddress;
  // 0: a free port is found (and another one tried if someone takes it first).
  uint16_t Port = 0;
  // How long tgtd may take to answer tgtadm after it starts.
  std::chrono::milliseconds StartTimeout{15000};
};

// Throws PeerError unless tgtd and tgtadm are installed and the test runs as root.
void RequireTgt();

class TgtTarget {
 public:
  // Starts tgtd; throws PeerError when it cannot be run or does not come up.
  // tgtd is killed when the thread that made the object ends, so make it on the
  // test's own thread.
  explicit TgtTarget(TgtOptions Options = {});
  ~TgtTarget();
  TgtTarget(const TgtTarget &) = delete;
  TgtTarget &operator=(const TgtTarget &) = delete;

  const std::string &PortalAddress() const { return Address_; }
  uint16_t Port() const { return Port_; }
  std::string Portal() const { return Address_ + ":" + std::to_string(Port_); }
  int ControlPort() const { return ControlPort_; }
  pid_t Pid() const { return Pid_; }
  // Where backing files and logs live; gone after Stop.
  const std::filesystem::path &Directory() const { return Directory_; }

  // --- targets and LUNs ---------------------------------------------------------
  void CreateTarget(int Tid, const std::string &Name);
  // Deletes it even with sessions on it.
  void DeleteTarget(int Tid);
  // Makes a backing file of Size bytes and offers it as Lun (1 and up: tgtd keeps
  // LUN 0 for its controller). Returns the file's path.
  std::filesystem::path AddLun(int Tid, int Lun, uint64_t Size, LunFill Fill = LunFill::Zero);
  // Offers an existing file (a disk image) as Lun; the file stays the caller's.
  void AddLunFile(int Tid, int Lun, const std::filesystem::path &File);
  void DeleteLun(int Tid, int Lun);
  std::filesystem::path BackingPath(int Tid, int Lun) const;
  // The backing file's bytes, as the target has written them.
  std::vector<uint8_t> ReadBacking(int Tid, int Lun) const;
  std::vector<uint8_t> ReadBacking(int Tid, int Lun, uint64_t Offset, size_t Length) const;

  // --- who may log in -----------------------------------------------------------
  // "ALL", or one IPv4 address such as kInitiatorAddress.
  void BindInitiatorAddress(int Tid, const std::string &Address = "ALL");
  void UnbindInitiatorAddress(int Tid, const std::string &Address = "ALL");
  void BindInitiatorName(int Tid, const std::string &Name);

  // --- CHAP ---------------------------------------------------------------------
  // The secret is remembered only to be redacted from every message.
  void AddAccount(const std::string &User, const std::string &Secret);
  // Also unbinds it from every target.
  void DeleteAccount(const std::string &User);
  void BindAccount(int Tid, const std::string &User, AccountDirection Direction);
  void UnbindAccount(int Tid, const std::string &User, AccountDirection Direction);

  // --- target parameters --------------------------------------------------------
  void UpdateTarget(int Tid, const std::string &Name, const std::string &Value);
  void SetRedirect(int Tid, const std::string &Address, uint16_t Port,
                   RedirectReason Reason = RedirectReason::Temporary);
  void ClearRedirect(int Tid);

  // --- connections --------------------------------------------------------------
  std::vector<TgtConnection> Connections(int Tid);
  void DeleteConnection(int Tid, uint64_t Sid, uint32_t Cid);
  // Deletes every connection of the session, which ends it.
  void DeleteSession(int Tid, uint64_t Sid);
  // Polls until the target has Count connections on Tid; false if it still has not
  // after Timeout. For "the target sees the connection go".
  bool WaitForConnectionCount(int Tid, size_t Count,
                              std::chrono::milliseconds Timeout = std::chrono::seconds(10));

  // Runs tgtadm against this instance with Arguments after "--lld iscsi"; returns
  // its stdout, throws PeerError with its output when it fails.
  std::string Tgtadm(const std::vector<std::string> &Arguments);
  // What tgtd printed so far, redacted.
  std::string Log() const;
  // Every secret given to this instance, for redacting a test's own messages.
  const std::vector<std::string> &Secrets() const { return Secrets_; }

  // Kills tgtd and removes its files; the destructor does it too.
  void Stop();

 private:
  enum class StartOutcome { Ready, Retry };
  StartOutcome StartOnce(std::string &Why);
  void KillChild();

  TgtOptions Options_;
  std::string Tgtd_;
  std::string TgtadmPath_;
  std::string Address_;
  uint16_t Port_ = 0;
  int ControlPort_ = 0;
  pid_t Pid_ = -1;
  std::filesystem::path Directory_;
  std::filesystem::path LogPath_;
  // The control socket files tgtd made, with their inodes, so that Stop removes
  // only ours and never those of a later tgtd that took the same number.
  std::vector<std::pair<std::filesystem::path, ino_t>> ControlFiles_;
  std::map<std::pair<int, int>, std::filesystem::path> Backing_;
  std::vector<std::string> Secrets_;
  // Stop, when the program is interrupted while tgtd runs.
  PeerRegistration Registration_;
};

// The set-up most tests start from: tgtd serving one target (tid 1) named Name,
// whose LUN 1 holds Size bytes filled as Fill, open to every initiator address.
// Throws PeerError as the steps do.
std::unique_ptr<TgtTarget> StartTargetWithDisk(const std::string &Name, uint64_t Size,
                                               LunFill Fill = LunFill::Pattern);

}  // namespace interop
