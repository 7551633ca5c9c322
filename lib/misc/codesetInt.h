/*
 * Helpers shared by the files of the codeset layer.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "growBuf.h"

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

/* The length (1 to 4) of the well-formed UTF-8 sequence at text, or 0 when it is ill-formed, with
 * *badLength the bytes to replace: the longest start of a well-formed sequence, at least one.
 * Well-formed is CodeSet_GetUtf8's rule with surrogates refused as well, in both engines. */
int CodeSetWellFormedUtf8(const uint8_t *text, const uint8_t *end, size_t *badLength);

/* Appends UTF-8 input to buffer made well-formed by the flags: STOP fails (buffer unchanged) at
 * the first ill-formed sequence, SUBSTITUTE writes U+FFFD for each and goes on, SKIP drops it. */
bool CodeSetCleanUtf8(const char *bufIn, size_t sizeIn, unsigned int flags, GrowBuf *buffer);

/* Whether a code set name stands for UTF-8 ("UTF-8", "utf8", ...). */
bool CodeSetIsUtf8Name(const char *name);
