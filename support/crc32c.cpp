#include "support/crc32c.h"

namespace {

constexpr UINT32 POLYNOMIAL = 0x82F63B78;

// The host reads eight bytes a step, the target's fallback one: its table is
// 1 KiB of the image instead of 8.
#if defined(__aarch64__)
constexpr UINTN SLICES = 1;
#else
constexpr UINTN SLICES = 8;
#endif

struct CRC_TABLE {
  UINT32 Entry[SLICES][256];
};

// Row 0 is the classic byte table; row k advances a byte's CRC through k
// more zero bytes, so that eight bytes are taken with eight lookups.
constexpr CRC_TABLE MakeTable() {
  CRC_TABLE Table{};
  for (UINT32 Byte = 0; Byte < 256; Byte++) {
    UINT32 Crc = Byte;
    for (int Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc & 1) != 0 ? (Crc >> 1) ^ POLYNOMIAL : Crc >> 1;
    }
    Table.Entry[0][Byte] = Crc;
  }
  for (UINTN Slice = 1; Slice < SLICES; Slice++) {
    for (UINT32 Byte = 0; Byte < 256; Byte++) {
      UINT32 Previous = Table.Entry[Slice - 1][Byte];
      Table.Entry[Slice][Byte] = (Previous >> 8) ^ Table.Entry[0][Previous & 0xFF];
    }
  }
  return Table;
}

constexpr CRC_TABLE Table = MakeTable();

UINT32 ByteStep(UINT32 Crc, UINT8 Byte) {
  return (Crc >> 8) ^ Table.Entry[0][(Crc ^ Byte) & 0xFF];
}

#if defined(__aarch64__)

// ID_AA64ISAR0_EL1.CRC32, bits 19:16: the CRC32 and CRC32C instructions. The
// register is readable from EL1 up, where boot-service drivers run.
BOOLEAN ProcessorHasCrc32() {
  UINT64 Features;
  __asm__ volatile("mrs %0, ID_AA64ISAR0_EL1" : "=r"(Features));
  return ((Features >> 16) & 0xF) != 0 ? TRUE : FALSE;
}

__attribute__((target("crc"))) UINT32 InstructionUpdate(UINT32 Crc, const UINT8 *Bytes,
                                                        UINTN Length) {
  while (Length != 0 && ((UINTN)Bytes & 7) != 0) {
    Crc = __builtin_arm_crc32cb(Crc, *Bytes++);
    Length--;
  }
  for (; Length >= 8; Bytes += 8, Length -= 8) {
    Crc = __builtin_arm_crc32cd(Crc, *(const UINT64 *)Bytes);
  }
  while (Length-- != 0) {
    Crc = __builtin_arm_crc32cb(Crc, *Bytes++);
  }
  return Crc;
}

#endif

}  // namespace

UINT32 Crc32cUpdateTable(UINT32 Crc, const VOID *Data, UINTN Length) {
  const UINT8 *Bytes = (const UINT8 *)Data;
  if constexpr (SLICES == 8) {
    for (; Length >= 8; Bytes += 8, Length -= 8) {
      // Byte-wise loads: any alignment, and little-endian on every host.
      UINT32 Low = Crc ^ ((UINT32)Bytes[0] | (UINT32)Bytes[1] << 8 | (UINT32)Bytes[2] << 16 |
                          (UINT32)Bytes[3] << 24);
      Crc = Table.Entry[SLICES - 1][Low & 0xFF] ^ Table.Entry[SLICES - 2][(Low >> 8) & 0xFF] ^
            Table.Entry[SLICES - 3][(Low >> 16) & 0xFF] ^ Table.Entry[SLICES - 4][Low >> 24] ^
            Table.Entry[SLICES - 5][Bytes[4]] ^ Table.Entry[SLICES - 6][Bytes[5]] ^
            Table.Entry[SLICES - 7][Bytes[6]] ^ Table.Entry[0][Bytes[7]];
    }
  }
  while (Length-- != 0) {
    Crc = ByteStep(Crc, *Bytes++);
  }
  return Crc;
}

UINT32 Crc32cUpdate(UINT32 Crc, const VOID *Data, UINTN Length) {
#if defined(__aarch64__)
  // Asked once: the answer cannot change while the image runs.
  static constinit INT8 HasInstructions = -1;
  if (HasInstructions < 0) {
    HasInstructions = ProcessorHasCrc32() ? 1 : 0;
  }
  if (HasInstructions != 0) {
    return InstructionUpdate(Crc, (const UINT8 *)Data, Length);
  }
#endif
  return Crc32cUpdateTable(Crc, Data, Length);
}
