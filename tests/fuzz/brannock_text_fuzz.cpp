// Fuzz target for the text conversions that read outside input: IPv4 and LUN
// texts, hexadecimal texts, iSCSI names and redirection addresses. Each text
// sits in a buffer of exactly its size; what a conversion accepts must read
// back the same way.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/brannock/config_data.h"
#include "drivers/brannock/session.h"
#include "drivers/brannock/text_keys.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/unit/support/fake_pool.h"

namespace {

// A NUL-terminated copy in an allocation of exactly its size.
std::unique_ptr<char[]> Exact(const std::string &Text) {
  // One byte more than the text holds the terminator, so a read beyond it leaves the allocation.
  // The text may itself contain zero bytes: they are copied too, and a reader of C strings stops
  // at the first.
  std::unique_ptr<char[]> Copy(new char[Text.size() + 1]);
  std::memcpy(Copy.get(), Text.data(), Text.size());
  Copy[Text.size()] = 0;
  return Copy;
}

// Keeps the low byte of each character, so that what a conversion wrote as CHAR16 text can go back
// into its char counterpart.
std::string Narrow(const CHAR16 *Text) {
  std::string Out;
  for (; *Text != 0; Text++) {
    Out += (char)*Text;
  }
  return Out;
}

// Round trip through both IPv4 conversions: the bytes read from the text, written out and read
// again must be the same four.
void Ipv4(const std::string &Text) {
  auto Copy = Exact(Text);
  EFI_IPv4_ADDRESS Address = {{1, 2, 3, 4}};
  EFI_STATUS Status = Ipv4FromText(Copy.get(), &Address);
  CHECK(Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER);
  if (Status != EFI_SUCCESS) {
    // A refused text must leave the output alone. Had 10 been stored from "10.x" before the
    // refusal, the first byte would no longer be 1.
    CHECK(Address.Addr[0] == 1 && Address.Addr[1] == 2 && Address.Addr[2] == 3 &&
          Address.Addr[3] == 4);
    return;
  }
  CHAR16 Back[IPV4_TEXT_LENGTH];
  Ipv4ToText(&Address, Back);
  EFI_IPv4_ADDRESS Again;
  CHECK(Ipv4FromText(Narrow(Back).c_str(), &Again) == EFI_SUCCESS);
  CHECK(std::memcmp(&Again, &Address, 4) == 0);
}

void Lun(const std::string &Text) {
  auto Copy = Exact(Text);
  UINT8 Bytes[8];
  // A filler pattern, so that a refusal after some bytes were already written shows up below.
  std::memset(Bytes, 0xEE, sizeof(Bytes));
  EFI_STATUS Status = LunFromText(Copy.get(), Bytes);
  CHECK(Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER);
  if (Status != EFI_SUCCESS) {
    for (UINT8 Byte : Bytes) {
      CHECK(Byte == 0xEE);
    }
    return;
  }
  CHAR16 Back[LUN_TEXT_LENGTH];
  LunToText(Bytes, Back);
  UINT8 Again[8];
  CHECK(LunFromText(Narrow(Back).c_str(), Again) == EFI_SUCCESS);
  CHECK(std::memcmp(Again, Bytes, 8) == 0);
}

// Room is the capacity in bytes offered to HexToBin; with 0 it gets a null buffer and a count of
// 0.
void Hex(const std::string &Text, UINT32 Room) {
  auto Copy = Exact(Text);
  std::unique_ptr<UINT8[]> Bin(new UINT8[Room ? Room : 1]);
  UINT32 Count = Room;
  EFI_STATUS Status = HexToBin(Room ? Bin.get() : nullptr, &Count, Copy.get());
  CHECK(Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    // The count comes back as the size needed, which has to exceed what was offered.
    CHECK(Count > Room);
    return;
  }
  CHECK(Count <= Room);
  if (Count == 0) {
    return;
  }
  // What was read writes back as the same digits, give or take case and a
  // last single digit.
  std::vector<char> Out(HexTextSize(Count));
  UINT32 Size = (UINT32)Out.size();
  CHECK(BinToHex(Bin.get(), Count, Out.data(), &Size) == EFI_SUCCESS);
  // Large enough for any accepted count: the entry point draws Room up to 1100, and Count is at
  // most Room.
  UINT8 Again[4096];
  UINT32 AgainCount = sizeof(Again);
  CHECK(Count <= sizeof(Again));
  CHECK(HexToBin(Again, &AgainCount, Out.data()) == EFI_SUCCESS);
  // Bytes are compared, not digits, so the letter case of the input does not matter.
  CHECK(AgainCount == Count && std::memcmp(Again, Bin.get(), Count) == 0);
}

// The name is rewritten in place and has no terminator; its length alone bounds the reads.
void Iqn(const std::string &Text) {
  std::unique_ptr<char[]> Name(new char[Text.size() ? Text.size() : 1]);
  std::memcpy(Name.get(), Text.data(), Text.size());
  EFI_STATUS Status = IqnNameNormalize(Name.get(), Text.size());
  CHECK(Status == EFI_SUCCESS || Status == EFI_PROTOCOL_ERROR);
  if (Status == EFI_SUCCESS) {
    // The size is tested first, since comparing four bytes of a shorter name would leave the
    // allocation.
    CHECK(Text.size() >= 4 && std::memcmp(Name.get(), "iqn.", 4) == 0);
    for (size_t Index = 0; Index < Text.size(); Index++) {
      char C = Name[Index];
      // Capital letters must have been lowered or refused by now.
      CHECK((C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || C == ':' || C == '.' || C == '-');
    }
  }
}

void Redirection(const std::string &Text, FakePool &Pool, int FailAfter) {
  std::vector<CHAR8> Copy(Text.begin(), Text.end());
  ISCSI_SESSION_CONTEXT Session = {};
  Session.SessionSettings.TargetIpAddress = {{192, 0, 2, 1}};
  Session.SessionSettings.TargetPort = 3260;
  Pool.FailAfter = FailAfter;
  EFI_STATUS Status = TargetAddressAdopt(&Session, Copy.data(), (UINT32)Copy.size());
  // Back to -1, the value passed when no failure count is drawn.
  Pool.FailAfter = -1;
  CHECK(Status == EFI_SUCCESS || Status == EFI_NOT_FOUND || Status == EFI_PROTOCOL_ERROR ||
        Status == EFI_OUT_OF_RESOURCES);
  UINT16 Port = Session.SessionSettings.TargetPort;
  if (Status == EFI_SUCCESS) {
    CHECK(Port != 0);
  } else {
    CHECK(Port == 3260 && Session.SessionSettings.TargetIpAddress.Addr[0] == 192);
  }
  // Holds on every outcome, a failed allocation included.
  CHECK(Pool.Live.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider Input(Data, Size);
  FakePool Pool;
  int Which = Input.ConsumeIntegralInRange<int>(0, 4);
  UINT32 Room = Input.ConsumeIntegralInRange<UINT32>(0, 1100);
  int FailAfter = Input.ConsumeBool() ? Input.ConsumeIntegralInRange<int>(0, 20) : -1;
  // The provider takes the numbers above from the end of the input, so the text is its leading
  // bytes. All are drawn whichever conversion runs.
  std::string Text = Input.ConsumeRemainingBytesAsString();
  switch (Which) {
    case 0:
      Ipv4(Text);
      break;
    case 1:
      Lun(Text);
      break;
    case 2:
      Hex(Text, Room);
      break;
    case 3:
      Iqn(Text);
      break;
    default:
      Redirection(Text, Pool, FailAfter);
      break;
  }
  CHECK(Pool.BadFrees == 0);
  return 0;
}
