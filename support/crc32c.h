// CRC32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum of iSCSI
// header and data digests. The target build uses the AArch64 CRC32C
// instructions when the processor has them (every ARMv8.1 core does, and
// nearly every ARMv8.0 one) and a table otherwise; the host build uses a
// table eight bytes at a time.
#pragma once

#include "uefi/types.h"

// The running value a CRC starts from, and how the finished value is taken
// from it: Crc32cFinish(Crc32cUpdate(CRC32C_START, ...)) over all the pieces.
inline constexpr UINT32 CRC32C_START = 0xFFFFFFFF;
constexpr UINT32 Crc32cFinish(UINT32 Running) {
  return ~Running;
}

// Adds Length bytes to a running value; the pieces of one message may come
// in any sizes and at any alignment.
UINT32 Crc32cUpdate(UINT32 Running, const VOID *Data, UINTN Length);

// The same with the table alone, whatever the processor offers; the fallback
// of the target build, there for checks that compare the two.
UINT32 Crc32cUpdateTable(UINT32 Running, const VOID *Data, UINTN Length);

// The CRC32C of one buffer. iSCSI sends it least significant byte first
// (RFC 3720: 32 zero bytes give the bytes aa 36 91 8a).
inline UINT32 Crc32c(const VOID *Data, UINTN Length) {
  return Crc32cFinish(Crc32cUpdate(CRC32C_START, Data, Length));
}
