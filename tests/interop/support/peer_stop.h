// Peers (tgtd, in.tftpd) that a program started must not outlive it: when the
// program is interrupted (Ctrl-C, SIGTERM, SIGHUP) each peer still running is
// ended and reaped and its folder and control files removed, then the program
// ends by that signal. Tests end their peers through the objects' destructors
// and do not call StopPeersOnSignals; the registration costs them nothing.
#pragma once

#include <functional>

namespace interop {

// A running peer, registered from Register until Release (or the
// destructor). Stop runs at most once, on the signal thread, while no Release
// can return.
class PeerRegistration {
 public:
  PeerRegistration() = default;
  ~PeerRegistration() { Release(); }
  void Register(std::function<void()> Stop);
  PeerRegistration(const PeerRegistration &) = delete;
  PeerRegistration &operator=(const PeerRegistration &) = delete;
  // Waits for a stop that is under way, so that the owner may stop the peer
  // itself afterwards without the two meeting.
  void Release();

 private:
  int Id_ = 0;
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every
// thread it starts afterwards) and waits for them on a thread of its own.
// Call it at the start of main, before any other thread exists.
void StopPeersOnSignals();

}  // namespace interop
