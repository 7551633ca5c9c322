/*
 * Test support: bytes as lower-case hex, the way published test vectors are written.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string ToHex(const uint8_t *bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (size_t index = 0; index < length; index++) {
    hex += digits[bytes[index] >> 4];
    hex += digits[bytes[index] & 15];
  }
  return hex;
}
