// The TFTP progress display fed packets by hand: what reaches the console for
// data packets, other packets and a server that sends more than it announced.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/tessaly/tftp_loader.h"
#include "platform/firmware.h"
#include "support/image_frame.h"

// The display runs linked into the test, outside any image frame.
constinit const IMAGE_FRAME gImageFrame = {};

namespace {

// A packet of that opcode with Data bytes behind the 4-byte header.
std::vector<UINT8> Packet(UINT16 OpCode, size_t Data) {
  std::vector<UINT8> Bytes(4 + Data, 0);
  Bytes[0] = UINT8(OpCode >> 8);
  Bytes[1] = UINT8(OpCode);
  return Bytes;
}

std::string Bar(size_t Filled, unsigned Kilobytes) {
  std::string Line = "[" + std::string(40, ' ') + "]";
  for (size_t Cell = 1; Cell < Filled; Cell++) {
    Line[Cell] = '=';
  }
  Line[Filled] = '>';
  char Figure[16];
  std::snprintf(Figure, sizeof(Figure), " %7u Kb", Kilobytes);
  return std::string(53, '\b') + Line + Figure;
}

class TftpProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)ServiceTablesConstructor(Fw.FirmwareImage(), Fw.SystemTable());
    Token.Context = &Progress;
  }
  // Feeds one packet; what it printed.
  std::string Feed(std::vector<UINT8> Bytes) {
    Fw.Console().Out().Clear();
    EXPECT_EQ(TftpProgressCheck(nullptr, &Token, UINT16(Bytes.size()),
                                reinterpret_cast<EFI_MTFTP4_PACKET *>(Bytes.data())),
              EFI_SUCCESS);
    return Fw.Console().Out().Text();
  }

  platform::Firmware Fw;
  TFTP_PROGRESS_CONTEXT Progress{};
  EFI_MTFTP4_TOKEN Token{};
};

TEST_F(TftpProgressTest, OnlyDataPacketsMoveTheDisplay) {
  Progress.ExpectedSize = 1024;
  struct Step {
    const char *Name;
    std::vector<UINT8> Packet;
    std::string Printed;
  } Steps[] = {
      {"an option acknowledgement", Packet(EFI_MTFTP4_OPCODE_OACK, 10), ""},
      {"an error", Packet(EFI_MTFTP4_OPCODE_ERROR, 10), ""},
      {"a header too short for a data packet", {0, 3, 0}, ""},
      {"the first block: the empty bar, then a quarter", Packet(EFI_MTFTP4_OPCODE_DATA, 256),
       "[" + std::string(40, ' ') + "]       0 Kb" + Bar(10, 0)},
      {"less than a cell more", Packet(EFI_MTFTP4_OPCODE_DATA, 20), ""},
      {"the rest", Packet(EFI_MTFTP4_OPCODE_DATA, 768), Bar(40, 1)},
      // A server that sends past its announcement: the bar stays full, the
      // figure goes on.
      {"twice the announced size", Packet(EFI_MTFTP4_OPCODE_DATA, 1024), Bar(40, 2)},
      {"ten times", Packet(EFI_MTFTP4_OPCODE_DATA, 8192), Bar(40, 10)},
  };
  for (Step &S : Steps) {
    SCOPED_TRACE(S.Name);
    EXPECT_EQ(Feed(S.Packet), S.Printed);
  }
}

TEST_F(TftpProgressTest, WithoutASizeTheCounterMovesEvery50KiB) {
  std::string Erase(10, '\b');
  struct Step {
    size_t Data;
    std::string Printed;
  } Steps[] = {
      {512, "    0 Kb"},
      {51200 - 1024, ""},
      {511, ""},  // 51199 bytes: one short of the step
      {1, Erase + "     50 Kb"},
      {51199, ""},
      {1, Erase + "    100 Kb"},
      {60000, Erase + "    158 Kb"},  // more than a step at once: one redraw
  };
  for (Step &S : Steps) {
    SCOPED_TRACE(S.Data);
    EXPECT_EQ(Feed(Packet(EFI_MTFTP4_OPCODE_DATA, S.Data)), S.Printed);
  }
}

}  // namespace
