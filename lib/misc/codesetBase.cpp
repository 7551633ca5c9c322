/*
 * UTF-8 decoding and UTF-32 strings of the codeset layer.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codeset.h"
#include "codesetInt.h"
#include "util.h"

int CodeSet_GetUtf8(const char *string, const char *end, uint32_t *codePoint) {
  const auto *in = reinterpret_cast<const uint8_t *>(string);
  const auto *limit = reinterpret_cast<const uint8_t *>(end);
  if (in >= limit) {
    return 0;
  }
  uint32_t lead = *in;
  if (lead < 0x80) {
    if (codePoint != nullptr) {
      *codePoint = lead;
    }
    return 1;
  }
  if (lead < 0xC2 || lead > 0xF4) {
    return 0;
  }
  int length;
  uint32_t value;
  uint32_t minimum;
  if (lead < 0xE0) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead < 0xF0) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  }
  if (limit - in < length) {
    return 0;
  }
  for (int index = 1; index < length; index++) {
    uint32_t byte = in[index];
    if ((byte & 0xC0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (byte & 0x3F);
  }
  // A 0xF4 lead can still spell values past the last code point.
  if (value < minimum || value > 0x10FFFF) {
    return 0;
  }
  if (codePoint != nullptr) {
    *codePoint = value;
  }
  return length;
}

int CodeSet_LengthInCodePoints(const char *utf8) {
  const char *end = utf8 + strlen(utf8);
  int count = 0;
  for (const char *cursor = utf8; cursor < end; count++) {
    int length = CodeSet_GetUtf8(cursor, end, nullptr);
    if (length == 0) {
      return -1;
    }
    cursor += length;
  }
  return count;
}

bool CodeSet_Utf8ToUtf32(const char *utf8, uint32_t **utf32) {
  if (utf8 == nullptr) {
    *utf32 = nullptr;
    return true;
  }
  int count = CodeSet_LengthInCodePoints(utf8);
  if (count < 0) {
    *utf32 = nullptr;
    return false;
  }
  auto *codePoints =
      static_cast<uint32_t *>(Util_SafeMalloc((static_cast<size_t>(count) + 1) * sizeof(uint32_t)));
  const char *end = utf8 + strlen(utf8);
  const char *cursor = utf8;
  for (int index = 0; index < count; index++) {
    cursor += CodeSet_GetUtf8(cursor, end, &codePoints[index]);
  }
  codePoints[count] = 0;
  *utf32 = codePoints;
  return true;
}

bool CodeSet_Utf32ToUtf8(const uint32_t *utf32, char **utf8) {
  if (utf32 == nullptr) {
    *utf8 = nullptr;
    return true;
  }
  size_t count = 0;
  while (utf32[count] != 0) {
    count++;
  }
  auto *out = static_cast<uint8_t *>(Util_SafeMalloc(4 * count + 1));
  uint8_t *cursor = out;
  for (size_t index = 0; index < count; index++) {
    uint32_t value = utf32[index];
    if (value > 0x10FFFF) {
      free(out);
      *utf8 = nullptr;
      return false;
    }
    cursor += CodeSetEncodeUtf8(value, cursor);
  }
  *cursor = 0;
  *utf8 = reinterpret_cast<char *>(out);
  return true;
}
