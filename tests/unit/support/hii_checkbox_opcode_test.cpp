// Checkbox questions built at run time: the record's bytes, defaults inside its
// scope, the place returned after the buffer moved, and a failed growth leaving
// no half-built question behind.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/hii.h"
#include "tests/unit/support/fake_pool.h"

namespace {

using Bytes = std::vector<UINT8>;

Bytes Used(const OPCODE_BUFFER *Buffer) {
  return Bytes(Buffer->Buffer, Buffer->Buffer + Buffer->Position);
}

// The 14 bytes of the record: prompt, help, question, varstore, offset, flags.
const Bytes kLineFive = {0x06, 14,   0x11, 0x00, 0x0E, 0x00, 0x08,
                         0x00, 0x01, 0x00, 0x08, 0x00, 0x04, 0x01};

TEST(CheckboxOpCode, WithoutDefaultsOneRecordWithoutScope) {
  FakePool Pool;
  OPCODE_BUFFER *Buffer = OpCodeBufferCreate();
  ASSERT_NE(Buffer, nullptr);
  UINT8 *Place = CheckboxOpCodeAppend(Buffer, 8, 1, 8, 0x11, 14, EFI_IFR_FLAG_CALLBACK,
                                      EFI_IFR_CHECKBOX_DEFAULT, nullptr);
  ASSERT_EQ(Place, Buffer->Buffer);
  EXPECT_EQ(Used(Buffer), kLineFive);
  OpCodeBufferFree(Buffer);
  EXPECT_TRUE(Pool.Live.empty());
}

TEST(CheckboxOpCode, DefaultsGoInsideItsScopeAndAnEndClosesIt) {
  FakePool Pool;
  OPCODE_BUFFER *Defaults = OpCodeBufferCreate();
  OPCODE_BUFFER *Buffer = OpCodeBufferCreate();
  ASSERT_NE(Defaults, nullptr);
  ASSERT_NE(Buffer, nullptr);
  // A default opcode (standard class, boolean TRUE) and one with a scope of its own.
  const Bytes Default = {0x5B, 0x06, 0x00, 0x00, 0x04, 0x01};
  const Bytes Scoped = {0x0A, 0x82, 0x29, 0x02};  // suppress-if {end}
  ASSERT_NE(OpCodeAppend(Defaults, Default.data(), 0x5B, Default.size(), 0, 0), nullptr);
  ASSERT_NE(OpCodeAppend(Defaults, Scoped.data(), 0x0A, 2, 0, 1), nullptr);
  ASSERT_NE(OpCodeAppend(Defaults, Scoped.data() + 2, 0x29, 2, 0, 0), nullptr);
  // Fill the buffer almost to its end, so that the question makes it move.
  std::vector<UINT8> Filler(OPCODE_BUFFER_INCREMENT - 8, 0);
  Buffer->Position = Filler.size();
  UINT8 *Before = Buffer->Buffer;
  UINT8 *Place = CheckboxOpCodeAppend(Buffer, 8, 1, 8, 0x11, 14, EFI_IFR_FLAG_CALLBACK,
                                      EFI_IFR_CHECKBOX_DEFAULT, Defaults);
  ASSERT_NE(Place, nullptr);
  EXPECT_NE(Buffer->Buffer, Before) << "the buffer was meant to grow";
  EXPECT_EQ(Place, Buffer->Buffer + Filler.size()) << "the place is in the moved buffer";
  Bytes Expected = kLineFive;
  Expected[1] |= EFI_IFR_OP_SCOPE_BIT;
  Expected.insert(Expected.end(), Default.begin(), Default.end());
  Expected.insert(Expected.end(), Scoped.begin(), Scoped.end());
  Expected.insert(Expected.end(), {0x29, 0x02});
  EXPECT_EQ(Bytes(Place, Buffer->Buffer + Buffer->Position), Expected);
  OpCodeBufferFree(Buffer);
  OpCodeBufferFree(Defaults);
  EXPECT_TRUE(Pool.Live.empty());
}

TEST(CheckboxOpCode, AFailedGrowthLeavesTheBufferAsItWas) {
  FakePool Pool;
  OPCODE_BUFFER *Defaults = OpCodeBufferCreate();
  OPCODE_BUFFER *Buffer = OpCodeBufferCreate();
  ASSERT_NE(Buffer, nullptr);
  const Bytes Default = {0x5B, 0x06, 0x00, 0x00, 0x04, 0x01};
  ASSERT_NE(OpCodeAppend(Defaults, Default.data(), 0x5B, Default.size(), 0, 0), nullptr);
  // The question fits, its default does not and the buffer cannot grow.
  Buffer->Position = OPCODE_BUFFER_INCREMENT - 16;
  Pool.FailAfter = 0;
  EXPECT_EQ(CheckboxOpCodeAppend(Buffer, 8, 1, 8, 0x11, 14, 0, 0, Defaults), nullptr);
  EXPECT_EQ(Buffer->Position, OPCODE_BUFFER_INCREMENT - 16);
  Buffer->Position = OPCODE_BUFFER_INCREMENT - 8;
  EXPECT_EQ(CheckboxOpCodeAppend(Buffer, 8, 1, 8, 0x11, 14, 0, 0, nullptr), nullptr)
      << "a question without room of its own";
  EXPECT_EQ(Buffer->Position, OPCODE_BUFFER_INCREMENT - 8);
  Pool.FailAfter = -1;
  OpCodeBufferFree(Buffer);
  OpCodeBufferFree(Defaults);
  EXPECT_TRUE(Pool.Live.empty());
}

}  // namespace
