// Every allocation of the TCP channel's work failed in turn, against the platform's TCP4
// and a loopback peer: creation, and a whole connection (create, connect, send, receive,
// abort, destroy). Each failure ends the operation with EFI_OUT_OF_RESOURCES and leaves
// nothing allocated and no child behind; the peer sees nothing half-sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/brannock/tcp_channel.h"
#include "platform/net/nic.h"
#include "platform/net/tcp4.h"
#include "support/packet_buffer.h"
#include "tests/unit/platform/loopback_peer.h"
#include "tests/unit/support/platform_fixture.h"

const IMAGE_FRAME gImageFrame = {};

namespace {

constexpr EFI_GUID IMAGE_MARK = {
    0x1F2E3D4C, 0x5B6A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0x02}};
UINT8 Dummy[4];

platform::FirmwareOptions RealTime() {
  platform::FirmwareOptions Options;
  Options.RealTime = true;
  return Options;
}

class TcpChannelFaultTest : public PlatformFixture {
 protected:
  TcpChannelFaultTest() : PlatformFixture(RealTime()), Nic(Fw) {
    EXPECT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&Image, IMAGE_MARK, Dummy));
  }
  TCP_CHANNEL_CONFIG Config(UINT16 Port) {
    return {{{127, 0, 0, 2}}, {{255, 0, 0, 0}}, {{127, 0, 0, 1}}, {{127, 0, 0, 1}}, Port};
  }
  // Nothing of the channel is left: no allocation, no TCP4 child (and with it no open).
  void ExpectNothingLeft(const std::string &What) {
    EXPECT_EQ(NewAllocations(), "") << What;
    EXPECT_TRUE(Nic.Tcp4()->Children().empty()) << What;
  }

  platform::Nic Nic;
  EFI_HANDLE Image = nullptr;
};

TEST_F(TcpChannelFaultTest, CreateFailsCleanlyAtEveryAllocation) {
  TCP_CHANNEL_CONFIG Settings = Config(3260);
  UINT64 Failing = 1;
  for (;; Failing++) {
    std::string What = "allocation " + std::to_string(Failing);
    TCP_CHANNEL Channel;
    Fw.Memory().FailAllocation(Failing);
    EFI_STATUS Status = TcpChannelCreate(Image, Nic.Handle(), &Settings, &Channel);
    if (!Fw.Memory().FailureInjected()) {
      Fw.Memory().CancelFailure();
      ASSERT_STATUS(EFI_SUCCESS, Status) << What;
      ASSERT_EQ(Nic.Tcp4()->Children().size(), 1u);
      TcpChannelDestroy(&Channel);
      ExpectNothingLeft("after the run that succeeded");
      break;
    }
    EXPECT_STATUS(EFI_OUT_OF_RESOURCES, Status) << What;
    EXPECT_EQ(Channel.ChildHandle, nullptr) << What;
    ExpectNothingLeft(What);
  }
  // The child and its configuration cost the platform memory: the sweep covered them.
  EXPECT_GE(Failing, 3u);
}

TEST_F(TcpChannelFaultTest, AConnectionFailsCleanlyAtEveryAllocation) {
  std::vector<UINT8> Request(48, 0x43);
  std::vector<UINT8> Answer(56);
  for (size_t Index = 0; Index < Answer.size(); Index++) {
    Answer[Index] = static_cast<UINT8>(Index);
  }
  for (UINT64 Failing = 1;; Failing++) {
    std::string What = "allocation " + std::to_string(Failing);
    LoopbackPeer Peer;
    TCP_CHANNEL_CONFIG Settings = Config(Peer.Port());
    auto Received = Peer.Receive(Request.size());
    Peer.Send(Answer);
    EFI_EVENT Timer = nullptr;
    ASSERT_STATUS(EFI_SUCCESS, gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer));
    ASSERT_STATUS(EFI_SUCCESS, gBS->SetTimer(Timer, TimerRelative, 5000 * 10000ULL));
    PACKET_BUFFER *Header = PacketBufferAllocate(48);
    ASSERT_NE(PacketBufferAllocateSpace(Header, 48, FALSE), nullptr);
    PACKET_BUFFER *Data = PacketBufferAllocate(8);
    ASSERT_NE(PacketBufferAllocateSpace(Data, 8, FALSE), nullptr);
    PACKET_BUFFER *Out = PacketBufferAllocate(48);
    UINT8 *Bytes = PacketBufferAllocateSpace(Out, 48, FALSE);
    std::copy(Request.begin(), Request.end(), Bytes);

    // Each step runs only after the ones before it succeeded; the first failure ends the
    // connection as the session would end it.
    Fw.Memory().FailAllocation(Failing);
    TCP_CHANNEL Channel;
    EFI_STATUS Status = TcpChannelCreate(Image, Nic.Handle(), &Settings, &Channel);
    bool Created = !EFI_ERROR(Status);
    bool Connected = false;
    if (Created) {
      Status = TcpChannelConnect(&Channel, Timer);
      Connected = !EFI_ERROR(Status);
    }
    if (!EFI_ERROR(Status)) {
      Status = TcpChannelSend(&Channel, Out);
    }
    if (!EFI_ERROR(Status)) {
      Status = TcpChannelReceive(&Channel, Header, Timer);
    }
    if (!EFI_ERROR(Status)) {
      Status = TcpChannelReceive(&Channel, Data, Timer);
    }
    bool Injected = Fw.Memory().FailureInjected();
    Fw.Memory().CancelFailure();
    if (Injected) {
      EXPECT_STATUS(EFI_OUT_OF_RESOURCES, Status) << What;
    } else {
      EXPECT_STATUS(EFI_SUCCESS, Status) << What;
      std::vector<UINT8> Got(56);
      PacketBufferCopy(Header, 0, 48, Got.data());
      PacketBufferCopy(Data, 0, 8, Got.data() + 48);
      EXPECT_EQ(Got, Answer) << What;
    }
    if (Created) {
      TcpChannelAbort(&Channel);
      TcpChannelDestroy(&Channel);
    }
    if (Connected) {
      // The request goes out whole or not at all.
      std::vector<UINT8> Seen = Received.get();
      EXPECT_TRUE(Seen.empty() || Seen == Request) << What << ": " << Seen.size() << " bytes";
    }
    PacketBufferFree(Out);
    PacketBufferFree(Data);
    PacketBufferFree(Header);
    gBS->CloseEvent(Timer);
    ExpectNothingLeft(What);
    if (!Injected) {
      break;
    }
  }
}

}  // namespace
