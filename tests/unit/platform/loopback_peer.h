// A TCP peer on the loopback interface for tests of TCP consumers. It listens on
// 127.0.0.1 (an ephemeral port), accepts one connection and then runs the commands the
// test queues, in order, in its own thread: the platform stays on the test's thread.
// Every wait is bounded, so a test that goes wrong fails instead of hanging.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "uefi/types.h"

class LoopbackPeer {
 public:
  static constexpr int WaitLimitMs = 10000;
  static constexpr int SliceMs = 20;

  LoopbackPeer() {
    Listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof(Address);
    if (Listener_ < 0 || bind(Listener_, reinterpret_cast<sockaddr *>(&Address), Length) != 0 ||
        listen(Listener_, 4) != 0 ||
        getsockname(Listener_, reinterpret_cast<sockaddr *>(&Address), &Length) != 0) {
      throw std::runtime_error("loopback peer: cannot listen");
    }
    Port_ = ntohs(Address.sin_port);
    Thread_ = std::thread([this] { Serve(); });
  }

  ~LoopbackPeer() {
    {
      std::lock_guard<std::mutex> Lock(Mutex_);
      Stopping_ = true;
    }
    // Commands still queued run at once: their waits end with the peer.
    Wake_.notify_all();
    Thread_.join();
    if (Connection_ >= 0) {
      close(Connection_);
    }
    close(Listener_);
  }

  LoopbackPeer(const LoopbackPeer &) = delete;
  LoopbackPeer &operator=(const LoopbackPeer &) = delete;

  UINT16 Port() const { return Port_; }
  static EFI_IPv4_ADDRESS Address() { return {{127, 0, 0, 1}}; }

  // The connecting side's address, once accepted.
  std::future<std::string> PeerName() {
    auto Promise = std::make_shared<std::promise<std::string>>();
    Queue([this, Promise] {
      sockaddr_in Address{};
      socklen_t Length = sizeof(Address);
      getpeername(Connection_, reinterpret_cast<sockaddr *>(&Address), &Length);
      char Text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &Address.sin_addr, Text, sizeof(Text));
      Promise->set_value(Text);
    });
    return Promise->get_future();
  }

  void Send(std::vector<UINT8> Bytes) {
    Queue([this, Bytes = std::move(Bytes)] {
      size_t Done = 0;
      while (Done < Bytes.size()) {
        ssize_t Count = send(Connection_, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
        if (Count <= 0) {
          return;
        }
        Done += static_cast<size_t>(Count);
      }
    });
  }

  void Pause(std::chrono::milliseconds Delay) {
    Queue([Delay] { std::this_thread::sleep_for(Delay); });
  }

  // Exactly Count bytes, or what came before the connection ended or the wait ran out.
  std::future<std::vector<UINT8>> Receive(size_t Count) {
    auto Promise = std::make_shared<std::promise<std::vector<UINT8>>>();
    Queue([this, Count, Promise] {
      std::vector<UINT8> Bytes(Count);
      size_t Done = 0;
      while (Done < Count && Readable()) {
        ssize_t Got = recv(Connection_, Bytes.data() + Done, Count - Done, 0);
        if (Got <= 0) {
          break;
        }
        Done += static_cast<size_t>(Got);
      }
      Bytes.resize(Done);
      Promise->set_value(std::move(Bytes));
    });
    return Promise->get_future();
  }

  // How the connection ends, reading (and dropping) whatever comes first: "fin",
  // "reset", or "open" when it is still up after the wait.
  std::future<std::string> End() {
    auto Promise = std::make_shared<std::promise<std::string>>();
    Queue([this, Promise] {
      UINT8 Scratch[4096];
      for (;;) {
        if (!Readable()) {
          Promise->set_value("open");
          return;
        }
        ssize_t Got = recv(Connection_, Scratch, sizeof(Scratch), 0);
        if (Got == 0) {
          Promise->set_value("fin");
          return;
        }
        if (Got < 0) {
          Promise->set_value(errno == ECONNRESET ? "reset"
                                                 : std::string("error ") + strerror(errno));
          return;
        }
      }
    });
    return Promise->get_future();
  }

  // A graceful close (FIN) or a reset (RST).
  void Close() {
    Queue([this] { shutdown(Connection_, SHUT_WR); });
  }
  void Reset() {
    Queue([this] {
      linger Linger{1, 0};
      setsockopt(Connection_, SOL_SOCKET, SO_LINGER, &Linger, sizeof(Linger));
      close(Connection_);
      Connection_ = -1;
    });
  }

 private:
  void Queue(std::function<void()> Command) {
    {
      std::lock_guard<std::mutex> Lock(Mutex_);
      Commands_.push_back(std::move(Command));
    }
    Wake_.notify_all();
  }

  // Waits for Events on Socket, in short slices so that the end of the peer cuts it short.
  bool Ready(int Socket, short Events) {
    if (Socket < 0) {
      return false;
    }
    for (int Waited = 0; Waited < WaitLimitMs && !Stopping_; Waited += SliceMs) {
      pollfd Fd{Socket, Events, 0};
      if (poll(&Fd, 1, SliceMs) > 0) {
        return true;
      }
    }
    return false;
  }
  bool Readable() { return Ready(Connection_, POLLIN); }

  void Serve() {
    for (;;) {
      std::function<void()> Command;
      {
        std::unique_lock<std::mutex> Lock(Mutex_);
        Wake_.wait(Lock, [this] { return Stopping_ || !Commands_.empty(); });
        if (Commands_.empty()) {
          return;
        }
        Command = std::move(Commands_.front());
        Commands_.pop_front();
      }
      if (Connection_ < 0 && !Accepted_) {
        if (Ready(Listener_, POLLIN)) {
          Connection_ = accept4(Listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        Accepted_ = true;
      }
      Command();
    }
  }

  int Listener_ = -1;
  int Connection_ = -1;
  bool Accepted_ = false;
  UINT16 Port_ = 0;
  std::mutex Mutex_;
  std::condition_variable Wake_;
  std::deque<std::function<void()>> Commands_;
  std::atomic<bool> Stopping_ = false;
  std::thread Thread_;
};

// A loopback port that nobody listens on, for connects that are refused.
inline UINT16 UnusedLoopbackPort() {
  int Socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof(Address);
  bind(Socket, reinterpret_cast<sockaddr *>(&Address), Length);
  getsockname(Socket, reinterpret_cast<sockaddr *>(&Address), &Length);
  close(Socket);
  return ntohs(Address.sin_port);
}
