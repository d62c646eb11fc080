// The login over the platform's TCP4 (real sockets on loopback) against the
// scripted target served from a socket: the connection is made from the
// configured ends and tied to the pass-thru child, a failed or aborted login
// resets it, a silent target times out, and a redirection leads the next login
// to the other portal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drivers/brannock/login.h"
#include "drivers/brannock/session.h"
#include "platform/net/nic.h"
#include "platform/net/tcp4.h"
#include "platform/rng.h"
#include "tests/unit/brannock/scripted_target.h"
#include "tests/unit/support/platform_fixture.h"

const IMAGE_FRAME gImageFrame = {};

namespace {

using namespace std::chrono_literals;
using AUTH = ScriptedTarget::AUTH;

constexpr EFI_GUID HANDLE_MARK = {
    0x2D7F4E19, 0x8A3C, 0x4B62, {0xB5, 0x0E, 0x93, 0x41, 0x7C, 0x28, 0xD6, 0x5A}};
UINT8 Mark[4];

// The scripted target behind a listening socket on 127.0.0.1. Its own thread
// serves one connection after another: whole Login Requests in, the script's
// answers out (none at all when Silent), until the initiator goes. Every wait
// is bounded, so a test that goes wrong fails instead of hanging.
class LoopbackTarget {
 public:
  explicit LoopbackTarget(bool Silent = false) : Silent_(Silent) {
    Listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof(Address);
    if (Listener_ < 0 || bind(Listener_, (sockaddr *)&Address, Length) != 0 ||
        listen(Listener_, 4) != 0 || getsockname(Listener_, (sockaddr *)&Address, &Length) != 0) {
      throw std::runtime_error("loopback target: cannot listen");
    }
    Port_ = ntohs(Address.sin_port);
    Thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackTarget() {
    Stopping_ = true;
    Thread_.join();
    close(Listener_);
  }

  UINT16 Port() const { return Port_; }

  // How the last connection ended ("reset", "fin"), once it has; "open" when it
  // is still up after the wait.
  std::string Ending() {
    std::unique_lock<std::mutex> Lock(Mutex_);
    Changed_.wait_for(Lock, 10s, [this] { return !Ending_.empty(); });
    return Ending_.empty() ? "open" : Ending_;
  }
  std::string PeerAddress() {
    std::lock_guard<std::mutex> Lock(Mutex_);
    return Peer_;
  }
  // The script, for the test to set before the login and read after.
  ScriptedTarget &Script() { return Script_; }
  std::vector<LOGIN_REQUEST> Requests() {
    std::lock_guard<std::mutex> Lock(Mutex_);
    return Script_.Requests;
  }

 private:
  bool Wait(int Socket) {
    for (int Waited = 0; Waited < 20000 && !Stopping_; Waited += 20) {
      pollfd Fd{Socket, POLLIN, 0};
      if (poll(&Fd, 1, 20) > 0) {
        return true;
      }
    }
    return false;
  }

  // Exactly Count bytes; false (with the reason in Ending_) when the connection
  // ends first.
  bool Read(int Socket, uint8_t *Bytes, size_t Count, std::string &Ending) {
    size_t Done = 0;
    while (Done < Count) {
      if (!Wait(Socket)) {
        Ending = "open";
        return false;
      }
      ssize_t Got = recv(Socket, Bytes + Done, Count - Done, 0);
      if (Got <= 0) {
        Ending = Got == 0 ? "fin" : errno == ECONNRESET ? "reset" : strerror(errno);
        return false;
      }
      Done += (size_t)Got;
    }
    return true;
  }

  void ServeConnection(int Socket) {
    std::string Ending;
    for (;;) {
      std::vector<uint8_t> Pdu(48);
      if (!Read(Socket, Pdu.data(), 48, Ending)) {
        break;
      }
      size_t Rest = (PduDataLength(Pdu.data()) + 3) & ~size_t{3};
      Pdu.resize(48 + Rest);
      if (!Read(Socket, Pdu.data() + 48, Rest, Ending)) {
        break;
      }
      std::vector<uint8_t> Reply;
      {
        std::lock_guard<std::mutex> Lock(Mutex_);
        Reply = Script_.Answer(Pdu);
      }
      if (!Silent_ && send(Socket, Reply.data(), Reply.size(), MSG_NOSIGNAL) < 0) {
        Ending = "reset";
        break;
      }
    }
    std::lock_guard<std::mutex> Lock(Mutex_);
    Ending_ = Ending;
    Changed_.notify_all();
  }

  void Serve() {
    while (!Stopping_) {
      if (!Wait(Listener_)) {
        continue;
      }
      sockaddr_in Address{};
      socklen_t Length = sizeof(Address);
      int Socket = accept4(Listener_, (sockaddr *)&Address, &Length, SOCK_CLOEXEC);
      if (Socket < 0) {
        continue;
      }
      {
        std::lock_guard<std::mutex> Lock(Mutex_);
        char Text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &Address.sin_addr, Text, sizeof(Text));
        Peer_ = Text;
        Ending_.clear();
        Script_.Reset();
      }
      ServeConnection(Socket);
      close(Socket);
    }
  }

  bool Silent_;
  int Listener_ = -1;
  UINT16 Port_ = 0;
  ScriptedTarget Script_;
  std::mutex Mutex_;
  std::condition_variable Changed_;
  std::string Ending_;
  std::string Peer_;
  std::atomic<bool> Stopping_ = false;
  std::thread Thread_;
};

platform::FirmwareOptions Clock(bool RealTime) {
  platform::FirmwareOptions Options;
  Options.RealTime = RealTime;
  // On the virtual clock a driver that waits for a timer moves time on itself.
  Options.IdleStepNs = RealTime ? 0 : 50000000;
  return Options;
}

platform::RngOptions Seeded() {
  platform::RngOptions Options;
  Options.Seed = 7;
  return Options;
}

class LoginTcpTest : public PlatformFixture {
 protected:
  explicit LoginTcpTest(bool RealTime = true)
      : PlatformFixture(Clock(RealTime)), Nic(Fw), Rng(Fw, Seeded()) {
    EXPECT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&Image, HANDLE_MARK, Mark));
    EXPECT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&PassThruChild, HANDLE_MARK, Mark));
    std::memset(Session.get(), 0, sizeof(*Session));
    SessionInit(Session.get(), FALSE);
    ISCSI_SESSION_SETTINGS &Settings = Session->SessionSettings;
    Settings.IscsiEnabled = 1;
    Settings.InitiatorAddress = {{127, 0, 0, 2}};
    Settings.InitiatorSubnetMask = {{255, 0, 0, 0}};
    Settings.TargetIpAddress = {{127, 0, 0, 1}};
    std::strcpy(Settings.TargetName, "iqn.2024-01.org.example:disk");
    Settings.Isid[5] = 9;
    std::strcpy(Session->InitiatorName, "iqn.2024-01.org.example:initiator");
  }

  void TearDown() override {
    AbortSession(Session.get());
    EXPECT_TRUE(Nic.Tcp4()->Children().empty()) << "TCP4 children left";
    PlatformFixture::TearDown();
  }

  void UseChap(ScriptedTarget &Target, AUTH Auth) {
    Target.Auth = Auth;
    ISCSI_CHAP_SETTINGS &Chap = Session->AuthData.Config;
    Chap.ChapType = Auth == AUTH::None     ? ISCSI_CHAP_NONE
                    : Auth == AUTH::OneWay ? ISCSI_CHAP_UNI
                                           : ISCSI_CHAP_MUTUAL;
    std::strcpy(Chap.ChapName, Target.ChapName.c_str());
    std::strcpy(Chap.ChapSecret, Target.ChapSecret.c_str());
    std::strcpy(Chap.ReverseChapName, Target.MutualName.c_str());
    std::strcpy(Chap.ReverseChapSecret, Target.MutualSecret.c_str());
  }

  EFI_STATUS Login(UINT16 Port) {
    if (Port != 0) {
      Session->SessionSettings.TargetPort = Port;
    }
    return LoginSession(Image, Nic.Handle(), PassThruChild, Session.get());
  }

  platform::Nic Nic;
  platform::Rng Rng;
  EFI_HANDLE Image = nullptr;
  EFI_HANDLE PassThruChild = nullptr;
  std::unique_ptr<ISCSI_SESSION_CONTEXT> Session = std::make_unique<ISCSI_SESSION_CONTEXT>();
};

class LoginTcpVirtualClockTest : public LoginTcpTest {
 protected:
  LoginTcpVirtualClockTest() : LoginTcpTest(false) {}
};

TEST_F(LoginTcpTest, LogsInFromTheConfiguredAddressAndTheAbortResetsTheConnection) {
  for (AUTH Auth : {AUTH::None, AUTH::Mutual}) {
    SCOPED_TRACE(Auth == AUTH::None ? "without CHAP" : "mutual CHAP");
    LoopbackTarget Target;
    UseChap(Target.Script(), Auth);
    ASSERT_STATUS(EFI_SUCCESS, Login(Target.Port()));
    EXPECT_EQ(Target.PeerAddress(), "127.0.0.2");
    EXPECT_EQ(Session->Tsih, Target.Script().Tsih);

    // The connection's TCP4 child is held by the driver for the controller and,
    // once logged in, for the pass-thru child as well.
    std::vector<platform::Tcp4Child *> Children = Nic.Tcp4()->Children();
    ASSERT_EQ(Children.size(), 1u);
    std::vector<std::pair<EFI_HANDLE, UINT32>> Opens;
    for (const auto &Open : Fw.OpenInfo(Children[0]->Handle(), EFI_TCP4_PROTOCOL_GUID)) {
      if (Open.AgentHandle == Image) {
        Opens.emplace_back(Open.ControllerHandle, Open.Attributes);
      }
    }
    EXPECT_EQ(Opens, (std::vector<std::pair<EFI_HANDLE, UINT32>>{
                         {Nic.Handle(), EFI_OPEN_PROTOCOL_BY_DRIVER},
                         {PassThruChild, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER}}));

    AbortSession(Session.get());
    EXPECT_EQ(Target.Ending(), "reset");
    EXPECT_TRUE(Nic.Tcp4()->Children().empty());
    EXPECT_EQ(NewAllocations(), "");
    SessionInit(Session.get(), TRUE);
  }
}

TEST_F(LoginTcpTest, RefusedLoginResetsTheConnectionAndLeavesNothing) {
  LoopbackTarget Target;
  Target.Script().TargetName = "iqn.2024-01.org.example:another-disk";
  EXPECT_STATUS(EFI_PROTOCOL_ERROR, Login(Target.Port()));
  EXPECT_EQ(Target.Ending(), "reset");
  EXPECT_EQ(Session->State, ISCSI_SESSION_NEVER_LOGGED_IN);
  EXPECT_EQ(Session->ConnectionCount, 0u);
  EXPECT_TRUE(Nic.Tcp4()->Children().empty());
}

TEST_F(LoginTcpTest, RedirectionLeadsTheNextLoginToTheOtherPortal) {
  LoopbackTarget Second;
  LoopbackTarget First;
  First.Script().RedirectTo = "127.0.0.1:" + std::to_string(Second.Port());
  EXPECT_STATUS(EFI_MEDIA_CHANGED, Login(First.Port()));
  EXPECT_EQ(First.Ending(), "reset");
  EXPECT_EQ(UINT16{Session->SessionSettings.TargetPort}, First.Port()) << "moved for now only";
  EXPECT_EQ(Session->RedirectPort, Second.Port());
  ASSERT_STATUS(EFI_SUCCESS, Login(0));
  EXPECT_EQ(First.Requests().size(), 1u);
  EXPECT_EQ(Second.Requests().size(), 2u);
  EXPECT_EQ(Session->State, ISCSI_SESSION_LOGGED_IN);
}

// The target takes the connection and the request, and says nothing: the
// login gives up when the response's time is up.
TEST_F(LoginTcpVirtualClockTest, TargetThatNeverAnswersTimesOut) {
  LoopbackTarget Target(/*Silent=*/true);
  UINT64 Start = Fw.Clock().Now();
  EXPECT_STATUS(EFI_TIMEOUT, Login(Target.Port()));
  EXPECT_GE(Fw.Clock().Now() - Start, ISCSI_LOGIN_RESPONSE_TIMEOUT * 100);
  EXPECT_EQ(Target.Requests().size(), 1u);
  EXPECT_EQ(Target.Ending(), "reset");
  EXPECT_EQ(Session->ConnectionCount, 0u);
  EXPECT_TRUE(Nic.Tcp4()->Children().empty());
}

}  // namespace
