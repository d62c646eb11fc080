#include "peer_stop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

namespace interop {

namespace {

struct REGISTRY {
  std::mutex Lock;
  std::map<int, std::function<void()>> Peers;
  int Next = 1;
};

REGISTRY &Registry() {
  static REGISTRY *Peers = new REGISTRY;  // never destroyed: the signal thread may outlive main
  return *Peers;
}

sigset_t Interruptions() {
  sigset_t Set;
  sigemptyset(&Set);
  sigaddset(&Set, SIGINT);
  sigaddset(&Set, SIGTERM);
  sigaddset(&Set, SIGHUP);
  return Set;
}

}  // namespace

void PeerRegistration::Register(std::function<void()> Stop) {
  Release();
  REGISTRY &R = Registry();
  std::lock_guard<std::mutex> Held(R.Lock);
  Id_ = R.Next++;
  R.Peers.emplace(Id_, std::move(Stop));
}

void PeerRegistration::Release() {
  if (Id_ == 0) {
    return;
  }
  REGISTRY &R = Registry();
  std::lock_guard<std::mutex> Held(R.Lock);
  R.Peers.erase(Id_);
  Id_ = 0;
}

void StopPeersOnSignals() {
  sigset_t Set = Interruptions();
  pthread_sigmask(SIG_BLOCK, &Set, nullptr);
  std::thread([Set] {
    int Signal = 0;
    while (sigwait(&Set, &Signal) != 0) {
    }
    REGISTRY &R = Registry();
    // Held to the end: no owner stops its peer at the same time, nor after.
    R.Lock.lock();
    for (auto &[Id, Stop] : R.Peers) {
      Stop();
    }
    // End as the signal would have ended the program.
    signal(Signal, SIG_DFL);
    sigset_t Only;
    sigemptyset(&Only);
    sigaddset(&Only, Signal);
    pthread_sigmask(SIG_UNBLOCK, &Only, nullptr);
    raise(Signal);
    _exit(128 + Signal);
  }).detach();
}

}  // namespace interop
