// CRC32C bit by bit from the polynomial, as a peer computes it: the
// independent reference that the tests and fuzz targets check the support
// library's tables and instructions, and the driver's digests, against.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint32_t Crc32cReference(const uint8_t *Bytes, size_t Length) {
  uint32_t Crc = 0xFFFFFFFF;
  for (size_t Index = 0; Index < Length; Index++) {
    Crc ^= Bytes[Index];
    for (int Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc & 1) != 0 ? (Crc >> 1) ^ 0x82F63B78 : Crc >> 1;
    }
  }
  return ~Crc;
}
