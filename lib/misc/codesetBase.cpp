/*
 * UTF-8 decoding and UTF-32 strings of the codeset layer.
 */
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codeset.h"
#include "codesetInt.h"
#include "util.h"

// Decodes UTF-8 strictly and converts between zero-terminated UTF-8 and UTF-32 strings, with a
// second set of routines that checks and cleans raw byte buffers. The string side decodes one
// sequence at a time and reports 0 for bad or cut-off input or an empty range; counting runs
// first, so the UTF-32 conversion can size its array exactly. The buffer side classifies sequences
// by lead byte and also reports how many bad bytes to step over, which lets cleaning replace or
// drop them and go on. The decoder accepts encoded surrogates, while the buffer check rejects
// them.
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
  // 0x80 to 0xBF are trailing bytes, 0xC0 and 0xC1 could only start overlong forms, and leads
  // above 0xF4 lie past U+10FFFF.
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
    // Each trailing byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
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

// Returns -1 as soon as a sequence is malformed, so a result of 0 means an empty string.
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

// A null string converts to null and counts as success; on malformed input the output is null. The
// caller owns the new array.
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
    // Counting has already accepted every sequence, so the decoder cannot return 0 here and stall
    // the cursor.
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
  // Four bytes is the longest UTF-8 form, and the extra one holds the terminator.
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

// Returns the sequence length, or 0 with badLength set to the bytes to skip. text must be below
// end, as the lead is read unchecked.
int CodeSetWellFormedUtf8(const uint8_t *text, const uint8_t *end, size_t *badLength) {
  uint8_t lead = text[0];
  if (lead < 0x80) {
    return 1;
  }
  // Trailing bytes and the narrower range of the first one, which keeps out overlong forms,
  // surrogates and values past U+10FFFF.
  int trailing;
  uint8_t firstLow = 0x80;
  uint8_t firstHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead == 0xE0) {
    trailing = 2;
    firstLow = 0xA0;
  } else if (lead == 0xED) {
    trailing = 2;
    firstHigh = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    trailing = 2;
  } else if (lead == 0xF0) {
    trailing = 3;
    firstLow = 0x90;
  } else if (lead == 0xF4) {
    trailing = 3;
    firstHigh = 0x8F;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    trailing = 3;
  } else {
    *badLength = 1;
    return 0;
  }
  int index = 1;
  for (; index <= trailing && text + index < end; index++) {
    uint8_t byte = text[index];
    uint8_t low = index == 1 ? firstLow : 0x80;
    uint8_t high = index == 1 ? firstHigh : 0xBF;
    if (byte < low || byte > high) {
      break;
    }
  }
  if (index > trailing) {
    return trailing + 1;
  }
  *badLength = static_cast<size_t>(index);
  return 0;
}

// Appends the well-formed input to buffer. At a bad sequence STOP fails, SUBSTITUTE puts in U+FFFD
// and other flags drop the bytes. With SUBSTITUTE, 61 FF 62 becomes 61 EF BF BD 62.
bool CodeSetCleanUtf8(const char *bufIn, size_t sizeIn, unsigned int flags, GrowBuf *buffer) {
  static const uint8_t replacement[3] = {0xEF, 0xBF, 0xBD};
  const uint32_t startLength = buffer->length;
  if (sizeIn > UINT32_MAX) {
    return false;
  }
  const auto *cursor = reinterpret_cast<const uint8_t *>(bufIn);
  const uint8_t *end = cursor + sizeIn;
  const uint8_t *run = cursor;  // well-formed bytes not appended yet
  bool ok = true;
  while (ok && cursor < end) {
    size_t badLength = 0;
    int length = CodeSetWellFormedUtf8(cursor, end, &badLength);
    if (length > 0) {
      cursor += length;
      continue;
    }
    if (flags == CODESET_CONVERT_STOP) {
      ok = false;
      break;
    }
    // The pending run goes out before the replacement to keep the order of the text.
    ok = GrowBuf_Append(buffer, run, static_cast<uint32_t>(cursor - run)) &&
         (flags != CODESET_CONVERT_SUBSTITUTE ||
          GrowBuf_Append(buffer, replacement, sizeof replacement));
    cursor += badLength;
    run = cursor;
  }
  if (ok && run < end) {
    ok = GrowBuf_Append(buffer, run, static_cast<uint32_t>(end - run));
  }
  if (!ok) {
    // Takes back partial output, leaving what the buffer held before the call.
    buffer->length = startLength;
  }
  return ok;
}

// Ignores case and punctuation, so "UTF-8" and "utf_8" both match, while "UTF-16" leaves five
// characters and does not.
bool CodeSetIsUtf8Name(const char *name) {
  char letters[8];
  size_t count = 0;
  for (; *name != '\0'; name++) {
    if (isalnum(static_cast<unsigned char>(*name))) {
      // A ninth letter or digit would overrun the array, and such a name cannot match anyway.
      if (count == sizeof letters) {
        return false;
      }
      letters[count++] = static_cast<char>(tolower(static_cast<unsigned char>(*name)));
    }
  }
  return count == 4 && memcmp(letters, "utf8", 4) == 0;
}
