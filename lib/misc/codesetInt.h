/*
 * Helpers shared by the files of the codeset layer.
 */
#pragma once

#include <cstdint>

/* Writes value (at most 0x10FFFF) as UTF-8 into bytes; gives the number of bytes, 1 to 4. */
inline int CodeSetEncodeUtf8(uint32_t value, uint8_t bytes[4]) {
  if (value < 0x80) {
    bytes[0] = static_cast<uint8_t>(value);
    return 1;
  }
  if (value < 0x800) {
    bytes[0] = static_cast<uint8_t>(0xC0 | (value >> 6));
    bytes[1] = static_cast<uint8_t>(0x80 | (value & 0x3F));
    return 2;
  }
  if (value < 0x10000) {
    bytes[0] = static_cast<uint8_t>(0xE0 | (value >> 12));
    bytes[1] = static_cast<uint8_t>(0x80 | ((value >> 6) & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | (value & 0x3F));
    return 3;
  }
  bytes[0] = static_cast<uint8_t>(0xF0 | (value >> 18));
  bytes[1] = static_cast<uint8_t>(0x80 | ((value >> 12) & 0x3F));
  bytes[2] = static_cast<uint8_t>(0x80 | ((value >> 6) & 0x3F));
  bytes[3] = static_cast<uint8_t>(0x80 | (value & 0x3F));
  return 4;
}
