// Fuzz target for what enters the HII helpers from the HII services:
// configuration strings compared with a header, the browser's results (any
// size, with or without terminator) turned into a block by a routing service
// that may write part of it and fail, routing responses sent back to the
// browser, and exported package lists (any bytes) spliced by FormUpdate with
// arbitrary label buffers. Whatever comes in, nothing is read or written
// outside its buffers, a failed call leaves the caller's block and the
// registered list as they were, a spliced list chains exactly to its length,
// and nothing leaks.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/hii.h"
#include "support/primitives.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/unit/support/fake_hii.h"
#include "tests/unit/support/fake_pool.h"

namespace {

constexpr EFI_GUID kGuid = {
    0x6456ED61, 0x3579, 0x41C9, {0x8A, 0x26, 0x0A, 0x0B, 0xD6, 0x2B, 0x78, 0xFC}};
constexpr char16_t kHeader[] = u"GUID=61ed56647935c9418a260a0bd62b78fc&NAME=004e0056&PATH=";
constexpr char16_t kPlaceholder[] = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";

std::u16string Text(FuzzedDataProvider &Data, size_t Max) {
  std::u16string Out;
  size_t Length = Data.ConsumeIntegralInRange<size_t>(0, Max);
  for (size_t Index = 0; Index < Length && Data.remaining_bytes() > 0; Index++) {
    // Mostly the characters configuration strings are made of.
    static constexpr char16_t Alphabet[] = u"GUIDNAMEPATHOFFSETWIDTHVALUE=&0123456789abcdefABCDEF";
    Out += Data.ConsumeBool() ? Alphabet[Data.ConsumeIntegralInRange<size_t>(0, 51)]
                              : Data.ConsumeIntegral<char16_t>();
  }
  return Out;
}

std::u16string HeaderOrNot(FuzzedDataProvider &Data, const std::u16string &Header) {
  return Data.ConsumeBool() ? Header + Text(Data, 40) : Text(Data, 120);
}

void HeaderMatch(FuzzedDataProvider &Data) {
  std::u16string Config = HeaderOrNot(Data, kHeader);
  std::replace(Config.begin(), Config.end(), u'\0', u'0');
  const CHAR16 *Name = Data.ConsumeBool() ? u"NV" : nullptr;
  BOOLEAN Match = ConfigHeaderMatch(Config.c_str(), &kGuid, Name);
  // A match names this GUID right after the first "GUID=", and this name after
  // the first "&NAME=" when one is asked.
  if (Match) {
    size_t Guid = Config.find(u"GUID=");
    CHECK(Guid != std::u16string::npos);
    CHECK(Config.compare(Guid, 43, std::u16string(kHeader).substr(0, 43)) == 0);
    if (Name != nullptr) {
      size_t At = Config.find(u"&NAME=");
      CHECK(Config.compare(At, 20, std::u16string(kHeader).substr(37, 20)) == 0);
    }
  }
}

void DataGet(FuzzedDataProvider &Data, FakeHii &Hii) {
  Bytes Block(Data.ConsumeIntegralInRange<size_t>(1, 64));
  for (UINT8 &Byte : Block) {
    Byte = Data.ConsumeIntegral<UINT8>();
  }
  const Bytes Before = Block;
  if (Data.ConsumeBool()) {
    Hii.BrowserResults = Text(Data, 200);
  }
  Hii.ResultsUnterminated = Data.ConsumeBool();
  // The routing service writes inside the block it is given, then answers.
  size_t Writes = Data.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t Index = 0; Index < Writes; Index++) {
    UINTN Offset = Data.ConsumeIntegralInRange<UINTN>(0, Block.size() - 1);
    Bytes Written(Data.ConsumeIntegralInRange<size_t>(0, Block.size() - Offset));
    for (UINT8 &Byte : Written) {
      Byte = Data.ConsumeIntegral<UINT8>();
    }
    Hii.Writes.push_back({Offset, Written});
  }
  Hii.ConfigToBlockStatus = Data.ConsumeBool() ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  if (Data.ConsumeBool()) {
    Hii.FilledSize = Data.ConsumeIntegralInRange<UINTN>(0, 2 * Block.size());
  }
  BOOLEAN Done = BrowserDataGet(&kGuid, u"NV", Block.size(), Block.data());
  if (!Done) {
    CHECK(Block == Before);
  } else {
    CHECK(Hii.BrowserResults.has_value());
    CHECK(Hii.LastConfig.rfind(kPlaceholder, 0) == 0);
  }
}

void DataSet(FuzzedDataProvider &Data, FakeHii &Hii) {
  Bytes Block(Data.ConsumeIntegralInRange<size_t>(1, 64), 0x5A);
  Hii.Response = HeaderOrNot(Data, std::u16string(kPlaceholder) + u"&");
  std::replace(Hii.Response.begin(), Hii.Response.end(), u'\0', u'0');
  Hii.BlockToConfigStatus = Data.ConsumeBool() ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  Hii.BrowserSendStatus = Data.ConsumeBool() ? EFI_SUCCESS : EFI_NOT_FOUND;
  std::u16string Element = Text(Data, 40);
  std::replace(Element.begin(), Element.end(), u'\0', u'0');
  BOOLEAN Sent = BrowserDataSet(&kGuid, u"NV", Block.size(), Block.data(),
                                Data.ConsumeBool() ? Element.c_str() : nullptr);
  if (Hii.BrowserSends != 0) {
    // Only what follows the placeholder header and its "&" goes to the browser.
    const std::u16string Prefix = std::u16string(kPlaceholder) + u"&";
    CHECK(Hii.Response.rfind(Prefix, 0) == 0);
    CHECK(Hii.BrowserReceived == Hii.Response.substr(Prefix.size()));
  }
  CHECK(!Sent || Hii.BrowserSends == 1);
}

// A package list: mostly a well-formed header around packages of fuzzed bytes.
Bytes PackageList(FuzzedDataProvider &Data) {
  if (Data.ConsumeBool()) {
    return Data.ConsumeBytes<UINT8>(Data.ConsumeIntegralInRange<size_t>(0, 400));
  }
  Bytes List(20, 0);
  size_t Packages = Data.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t Index = 0; Index < Packages; Index++) {
    Bytes Body = Data.ConsumeBytes<UINT8>(Data.ConsumeIntegralInRange<size_t>(0, 200));
    UINT32 Length = UINT32(Body.size() + 4);
    if (Data.ConsumeBool()) {
      Length = Data.ConsumeIntegralInRange<UINT32>(0, 300);
    }
    List.insert(List.end(),
                {UINT8(Length), UINT8(Length >> 8), UINT8(Length >> 16),
                 Data.ConsumeBool() ? EFI_HII_PACKAGE_FORMS : Data.ConsumeIntegral<UINT8>()});
    List.insert(List.end(), Body.begin(), Body.end());
  }
  List.insert(List.end(), {0x04, 0x00, 0x00, EFI_HII_PACKAGE_END});
  UINT32 Length = Data.ConsumeBool() ? UINT32(List.size()) : Data.ConsumeIntegral<UINT32>();
  StoreLe32(List.data() + 16, Length);
  return List;
}

// Packages chain from the header exactly to the list's length.
bool Chains(const Bytes &List) {
  if (List.size() < 20 || LoadLe32(List.data() + 16) != List.size()) {
    return false;
  }
  for (size_t At = 20; At < List.size();) {
    if (List.size() - At < 4) {
      return false;
    }
    UINT32 Length = LoadLe24(List.data() + At);
    if (Length < 4 || Length > List.size() - At) {
      return false;
    }
    At += Length;
  }
  return true;
}

void Update(FuzzedDataProvider &Data, FakeHii &Hii) {
  const Bytes Registered = PackageList(Data);
  EFI_HII_HANDLE Handle = Hii.Register(Registered);
  OPCODE_BUFFER *Start = OpCodeBufferCreate();
  OPCODE_BUFFER *End = OpCodeBufferCreate();
  CHECK(Start != nullptr && End != nullptr);
  // Labels and form ids are often taken from the list itself, so that splices happen.
  for (OPCODE_BUFFER *Buffer : {Start, End}) {
    Bytes Opcodes;
    if (Data.ConsumeBool() && Registered.size() > 2) {
      size_t At = Data.ConsumeIntegralInRange<size_t>(0, Registered.size() - 2);
      size_t Length = std::min<size_t>(Registered[At + 1] & 0x7F, Registered.size() - At);
      Opcodes.assign(Registered.begin() + At, Registered.begin() + At + Length);
    }
    Bytes More = Data.ConsumeBytes<UINT8>(Data.ConsumeIntegralInRange<size_t>(0, 80));
    Opcodes.insert(Opcodes.end(), More.begin(), More.end());
    if (!Opcodes.empty()) {
      memcpy(Buffer->Buffer, Opcodes.data(), Opcodes.size());
    }
    Buffer->Position = Opcodes.size();
  }
  EFI_FORM_ID FormId = Data.ConsumeIntegral<EFI_FORM_ID>();
  if (Data.ConsumeBool() && Registered.size() > 3) {
    size_t At = Data.ConsumeIntegralInRange<size_t>(0, Registered.size() - 4);
    FormId = LoadLe16(Registered.data() + At + 2);
  }
  EFI_STATUS Status = FormUpdate(Handle, Data.ConsumeBool() ? &kGuid : nullptr, FormId, Start,
                                 Data.ConsumeBool() ? End : nullptr);
  if (Status == EFI_SUCCESS) {
    CHECK(Hii.Updates == 1);
    CHECK(Chains(Hii.Lists[Handle].Data));
  } else {
    CHECK(Hii.Updates == 0);
    CHECK(Hii.Lists[Handle].Data == Registered);
  }
  OpCodeBufferFree(Start);
  OpCodeBufferFree(End);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Bytes, size_t Size) {
  FuzzedDataProvider Data(Bytes, Size);
  FakePool Pool;
  {
    FakeHii Hii;
    gFormBrowser = &Hii.Browser;
    switch (Data.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        HeaderMatch(Data);
        break;
      case 1:
        DataGet(Data, Hii);
        break;
      case 2:
        DataSet(Data, Hii);
        break;
      default:
        Update(Data, Hii);
        break;
    }
  }
  CHECK(Pool.Live.empty());
  CHECK(Pool.BadFrees == 0);
  return 0;
}
