// The host platform's MTFTP4 against Debian's tftpd-hpa: option negotiation
// (blksize, tsize, timeout), the option query, size queries and buffers too
// small, the server's error packets, and what the service refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/firmware.h"
#include "platform/names.h"
#include "platform/net/mtftp4.h"
#include "platform/net/nic.h"
#include "support/tftpd.h"

namespace {

// Reads one file through a single MTFTP4 child from two local servers that differ only in whether
// they accept the tsize option. Use selects the server and configures the child, so it has to come
// before any transfer. Read then runs a transfer with Record as its packet callback, and Record
// logs into Seen through the token's Context. Tests thus check the packets on the wire as well as
// status, size and contents. Seen accumulates, so a test that counts packets over several
// transfers clears it in between.
#define EXPECT_STATUS(Expected, Actual) \
  EXPECT_EQ(platform::ToString(Actual), platform::ToString(Expected))
// Both macros compare the status names, so a failure prints those instead of raw numbers. This one
// returns from the enclosing function, which must therefore return void.
#define ASSERT_STATUS(Expected, Actual) \
  ASSERT_EQ(platform::ToString(Actual), platform::ToString(Expected))

// Not a multiple of any block size used here, so each full transfer ends in a short block. With
// the default 512 bytes, 100000 = 195 * 512 + 160, which makes 196 DATA packets.
constexpr size_t FileSize = 100000;

platform::FirmwareOptions RealClock() {
  platform::FirmwareOptions Options;
  Options.RealTime = true;
  return Options;
}

// What CheckPacket saw: opcode and length of every packet.
struct SEEN {
  // The length covers the whole packet, 4-byte header included: a full default block is logged as
  // 516.
  std::vector<std::pair<UINT16, UINT16>> Packets;
  EFI_STATUS Answer = EFI_SUCCESS;  // what it answers from the second DATA packet on
};

// A plain function because the protocol takes a C callback; the fixture's Seen arrives through the
// token's Context.
EFI_STATUS EFIAPI Record(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *Token, UINT16 Length,
                         EFI_MTFTP4_PACKET *Packet) {
  SEEN *Seen = static_cast<SEEN *>(Token->Context);
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Packet);
  // The opcode is big-endian on the wire, so bytes 00 03 give 3 (DATA) whatever the host's byte
  // order.
  UINT16 OpCode = UINT16((Bytes[0] << 8) | Bytes[1]);
  Seen->Packets.emplace_back(OpCode, Length);
  size_t Data = 0;
  // Counts over the whole log, current packet included, so the first DATA packet still returns
  // success and the second is the first to return Answer. An OACK does not count.
  for (const auto &[Code, Size] : Seen->Packets) {
    Data += Code == EFI_MTFTP4_OPCODE_DATA ? 1 : 0;
  }
  return Data > 1 ? Seen->Answer : EFI_SUCCESS;
}

class Mtftp4Test : public ::testing::Test {
 protected:
  Mtftp4Test() : Fw(RealClock()) {}

  void SetUp() override {
    Port = std::make_unique<platform::Nic>(Fw);
    Content = interop::NumberedBytes(FileSize);
    // The order matters: Servers[0] announces sizes and Servers[1] refuses to, and Use picks by
    // that index.
    for (bool Refuse : {false, true}) {
      interop::TftpServerOptions Options;
      Options.RefuseTransferSize = Refuse;
      Servers.push_back(std::make_unique<interop::TftpServer>(Options));
      Servers.back()->AddFile("file.bin", Content);
    }
    EFI_SERVICE_BINDING_PROTOCOL *Binding = Port->Mtftp4()->Binding();
    ASSERT_STATUS(EFI_SUCCESS, Binding->CreateChild(Binding, &Child));
    Mtftp4 = Fw.Protocol<EFI_MTFTP4_PROTOCOL>(Child);
    ASSERT_NE(Mtftp4, nullptr);
    Config.StationIp = {{127, 0, 0, 1}};
    Config.SubnetMask = {{255, 0, 0, 0}};
    Config.ServerIp = {{127, 0, 0, 1}};
    Config.TryCount = 3;
    Config.TimeoutValue = 2;
  }
  void TearDown() override {
    EFI_SERVICE_BINDING_PROTOCOL *Binding = Port->Mtftp4()->Binding();
    // The child goes first, so that the leak report covers what it should have released. Port is
    // still alive at this point.
    EXPECT_STATUS(EFI_SUCCESS, Binding->DestroyChild(Binding, Child));
    EXPECT_EQ(Fw.Memory().LeakReport(), "");
    EXPECT_TRUE(Fw.Faults().empty());
  }

  // Configured toward the server that announces sizes, or the one that refuses to.
  void Use(bool RefusesTransferSize) {
    // Config leaves the server port at zero, so the default set here decides which server is
    // asked. Tests call Use repeatedly, so Configure has to accept a child that is already
    // configured.
    Port->Mtftp4()->SetDefaultServerPort(Servers[RefusesTransferSize ? 1 : 0]->Port());
    ASSERT_STATUS(EFI_SUCCESS, Mtftp4->Configure(Mtftp4, &Config));
  }

  EFI_STATUS Read(const char *Name, std::vector<EFI_MTFTP4_OPTION> Options, VOID *Buffer,
                  UINT64 *Size) {
    // The token's Event stays null, which makes ReadFile block until the transfer ends. The token
    // can therefore live on the stack and its Status is final on return.
    EFI_MTFTP4_TOKEN Token{};
    Token.Filename = reinterpret_cast<UINT8 *>(const_cast<char *>(Name));
    Token.OptionCount = UINT32(Options.size());
    Token.OptionList = Options.empty() ? nullptr : Options.data();
    // In and out: the room in the buffer before the call, the size the service reports after it.
    // Callers must set Size again before each Read.
    Token.BufferSize = *Size;
    Token.Buffer = Buffer;
    Token.Context = &Seen;
    Token.CheckPacket = Record;
    EFI_STATUS Status = Mtftp4->ReadFile(Mtftp4, &Token);
    EXPECT_EQ(Token.Status, Status);
    *Size = Token.BufferSize;
    return Status;
  }

  // Stores the pointers without copying the text, so the strings must outlive the transfer; the
  // tests pass literals.
  static EFI_MTFTP4_OPTION Option(const char *Name, const char *Value) {
    return {reinterpret_cast<UINT8 *>(const_cast<char *>(Name)),
            reinterpret_cast<UINT8 *>(const_cast<char *>(Value))};
  }

  platform::Firmware Fw;
  std::unique_ptr<platform::Nic> Port;
  std::vector<std::unique_ptr<interop::TftpServer>> Servers;
  std::vector<uint8_t> Content;
  EFI_HANDLE Child = nullptr;
  EFI_MTFTP4_PROTOCOL *Mtftp4 = nullptr;
  EFI_MTFTP4_CONFIG_DATA Config{};
  SEEN Seen;
};

// LargestPacket is the block size plus 4: 512 gives 516, 1428 gives 1432, 8192 gives 8196. The
// upper-case BLKSIZE checks that option names are matched without regard to case. A refused tsize
// as the only option brings no OACK, and the transfer runs with default blocks.
TEST_F(Mtftp4Test, ReadsWithTheirOptions) {
  struct Case {
    const char *Name;
    bool Refuses;
    std::vector<EFI_MTFTP4_OPTION> Options;
    bool Acknowledged;     // an OACK came first
    UINT16 LargestPacket;  // the block size plus the header
  } Cases[] = {
      {"no options", false, {}, false, 516},
      {"blksize 1428", false, {Option("blksize", "1428")}, true, 1432},
      {"all three",
       false,
       {Option("BLKSIZE", "8192"), Option("tsize", "0"), Option("timeout", "3")},
       true,
       8196},
      {"tsize to a server that refuses it", true, {Option("tsize", "0")}, false, 516},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Use(C.Refuses);
    Seen = {};
    // Ten spare bytes filled with 0xEE reveal a write past the end, and Size must come back as
    // 100000 instead of the 100010 passed in.
    std::vector<uint8_t> Buffer(FileSize + 10, 0xEE);
    UINT64 Size = Buffer.size();
    ASSERT_STATUS(EFI_SUCCESS, Read("file.bin", C.Options, Buffer.data(), &Size));
    EXPECT_EQ(Size, FileSize);
    EXPECT_TRUE(std::memcmp(Buffer.data(), Content.data(), FileSize) == 0);
    EXPECT_EQ(Buffer[FileSize], 0xEE) << "written past the file";
    ASSERT_FALSE(Seen.Packets.empty());
    EXPECT_EQ(Seen.Packets.front().first == EFI_MTFTP4_OPCODE_OACK, C.Acknowledged);
    UINT16 Largest = 0;
    for (const auto &[Code, Length] : Seen.Packets) {
      // The largest DATA packet shows the block size in use; the last one is short and an OACK's
      // length says nothing about it.
      Largest = Code == EFI_MTFTP4_OPCODE_DATA ? std::max(Largest, Length) : Largest;
    }
    EXPECT_EQ(Largest, C.LargestPacket);
  }
}

TEST_F(Mtftp4Test, TheOptionQueryAndItsParse) {
  Use(false);
  EFI_MTFTP4_OPTION Asked[] = {Option("tsize", "0"), Option("blksize", "1024")};
  UINT32 Length = 0;
  EFI_MTFTP4_PACKET *Packet = nullptr;
  // The null arguments mean no override of the configuration and the default transfer mode. The
  // reply is allocated by the service and is the caller's to free.
  ASSERT_STATUS(EFI_SUCCESS, Mtftp4->GetInfo(Mtftp4, nullptr, (UINT8 *)"file.bin", nullptr, 2,
                                             Asked, &Length, &Packet));
  ASSERT_NE(Packet, nullptr);
  UINT32 Count = 0;
  EFI_MTFTP4_OPTION *Options = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Mtftp4->ParseOptions(Mtftp4, Length, Packet, &Count, &Options));
  std::vector<std::string> Pairs;
  for (UINT32 Index = 0; Index < Count; Index++) {
    // Copied into strings, because Options and Packet are freed before the test ends.
    Pairs.push_back(std::string((char *)Options[Index].OptionStr) + "=" +
                    (char *)Options[Index].ValueStr);
  }
  EXPECT_EQ(Pairs, (std::vector<std::string>{"tsize=100000", "blksize=1024"}));
  (void)Fw.BootServices()->FreePool(Options);
  (void)Fw.BootServices()->FreePool(Packet);

  // A server that ignores the option answers with data: not an acknowledgement.
  Use(true);
  // A count of 1 leaves blksize out, so the refused tsize is the only option asked for.
  EXPECT_STATUS(EFI_PROTOCOL_ERROR, Mtftp4->GetInfo(Mtftp4, nullptr, (UINT8 *)"file.bin", nullptr,
                                                    1, Asked, &Length, &Packet));
  // The packet is handed back although the call failed, so it has to be freed on this path too.
  ASSERT_NE(Packet, nullptr);
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                Mtftp4->ParseOptions(Mtftp4, Length, Packet, &Count, &Options));
  (void)Fw.BootServices()->FreePool(Packet);

  // A missing file is the server's error packet.
  EXPECT_STATUS(EFI_TFTP_ERROR, Mtftp4->GetInfo(Mtftp4, nullptr, (UINT8 *)"missing", nullptr, 1,
                                                Asked, &Length, &Packet));
  ASSERT_NE(Packet, nullptr);
  // The second byte is the low half of the big-endian opcode.
  EXPECT_EQ(((UINT8 *)Packet)[1], EFI_MTFTP4_OPCODE_ERROR);
  (void)Fw.BootServices()->FreePool(Packet);
}

// An announced size settles the matter before any DATA packet. Without one and without a buffer,
// the whole file is received to count it: 196 packets. Without one but with 4096 bytes, eight
// 512-byte blocks fit and the ninth overflows; the file's size is still unknown then, so
// BufferSize stays 4096.
TEST_F(Mtftp4Test, SizeQueriesAndBuffersTooSmall) {
  struct Case {
    const char *Name;
    bool Refuses;
    std::vector<EFI_MTFTP4_OPTION> Options;
    UINT64 BufferSize;   // 0: no buffer at all
    UINT64 SizeAfter;    // the token's BufferSize at the end
    size_t DataPackets;  // DATA packets CheckPacket saw
  } Cases[] = {
      {"announced size, no buffer", false, {Option("tsize", "0")}, 0, FileSize, 0},
      {"no announcement, no buffer: counted", true, {Option("tsize", "0")}, 0, FileSize, 196},
      {"announced size, a buffer too small", false, {Option("tsize", "0")}, 4096, FileSize, 0},
      {"no announcement, a buffer too small", false, {}, 4096, 4096, 9},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Use(C.Refuses);
    Seen = {};
    std::vector<uint8_t> Buffer(C.BufferSize);
    UINT64 Size = C.BufferSize;
    // Null is passed explicitly for the no-buffer cases, since data() of an empty vector need not
    // be null.
    EXPECT_STATUS(EFI_BUFFER_TOO_SMALL,
                  Read("file.bin", C.Options, C.BufferSize ? Buffer.data() : nullptr, &Size));
    EXPECT_EQ(Size, C.SizeAfter);
    size_t Data = 0;
    for (const auto &[Code, Length] : Seen.Packets) {
      Data += Code == EFI_MTFTP4_OPCODE_DATA ? 1 : 0;
    }
    EXPECT_EQ(Data, C.DataPackets);
  }
}

TEST_F(Mtftp4Test, ErrorsAndRefusals) {
  Use(false);
  std::vector<uint8_t> Buffer(FileSize);
  UINT64 Size = Buffer.size();

  // The server's error reaches CheckPacket and the caller.
  EXPECT_STATUS(EFI_TFTP_ERROR, Read("missing", {}, Buffer.data(), &Size));
  ASSERT_EQ(Seen.Packets.size(), 1u);
  EXPECT_EQ(Seen.Packets[0].first, EFI_MTFTP4_OPCODE_ERROR);
  ASSERT_TRUE(Port->Mtftp4()->LastError().has_value());
  EXPECT_EQ(Port->Mtftp4()->LastError()->Code, EFI_MTFTP4_ERRORCODE_FILE_NOT_FOUND);

  // CheckPacket's error ends the transfer with it.
  Seen = {};
  // Set after the reset, which puts Answer back to EFI_SUCCESS.
  Seen.Answer = EFI_ABORTED;
  Size = Buffer.size();
  EXPECT_STATUS(EFI_ABORTED, Read("file.bin", {}, Buffer.data(), &Size));
  // No options means no OACK, so these are two DATA packets: the first accepted, the second
  // answered with EFI_ABORTED.
  EXPECT_EQ(Seen.Packets.size(), 2u);

  // Options the service does not carry out give EFI_UNSUPPORTED; known options with bad values
  // give EFI_INVALID_PARAMETER. The smallest legal blksize is 8 and the smallest timeout 1, so 7
  // and 0 sit just below the limits.
  struct Refusal {
    const char *Name;
    std::vector<EFI_MTFTP4_OPTION> Options;
    EFI_STATUS Expected;
  } Refusals[] = {
      {"multicast", {Option("multicast", ",,")}, EFI_UNSUPPORTED},
      {"an option of no one's", {Option("windowsize", "4")}, EFI_UNSUPPORTED},
      {"blksize too small", {Option("blksize", "7")}, EFI_INVALID_PARAMETER},
      {"blksize not a number", {Option("blksize", "12x")}, EFI_INVALID_PARAMETER},
      {"timeout 0", {Option("timeout", "0")}, EFI_INVALID_PARAMETER},
  };
  for (const Refusal &R : Refusals) {
    SCOPED_TRACE(R.Name);
    Size = Buffer.size();
    EXPECT_STATUS(R.Expected, Read("file.bin", R.Options, Buffer.data(), &Size));
  }

  EFI_MTFTP4_CONFIG_DATA Bad = Config;
  // The mask has a gap in its one bits, so it describes no subnet.
  Bad.SubnetMask = {{255, 0, 255, 0}};
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Mtftp4->Configure(Mtftp4, &Bad));
  Bad = Config;
  // A multicast address, which cannot name a single server.
  Bad.ServerIp = {{224, 0, 0, 1}};
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Mtftp4->Configure(Mtftp4, &Bad));
  // Configuring with null resets the child, after which reads and mode queries must answer
  // EFI_NOT_STARTED until it is configured again.
  ASSERT_STATUS(EFI_SUCCESS, Mtftp4->Configure(Mtftp4, nullptr));
  Size = Buffer.size();
  EXPECT_STATUS(EFI_NOT_STARTED, Read("file.bin", {}, Buffer.data(), &Size));
  EFI_MTFTP4_MODE_DATA Mode;
  EXPECT_STATUS(EFI_NOT_STARTED, Mtftp4->GetModeData(Mtftp4, &Mode));
}

}  // namespace
