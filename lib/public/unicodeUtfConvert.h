/*
 * Conversion between the UTF-8, UTF-16 and UTF-32 encoding forms over caller buffers.
 *
 * Each routine converts from *source up to sourceEnd into *target up to targetEnd and advances
 * both cursors past what it converted. On UTFCONVERT_TARGET_EXHAUSTED and (where it stops)
 * UTFCONVERT_SOURCE_ILLEGAL the source cursor is left on the character concerned.
 */
#pragma once

#include <cstdint>

enum UtfConvertResult {
  UTFCONVERT_OK = 0,
  UTFCONVERT_SOURCE_EXHAUSTED = 1,  // the source ends inside a character
  UTFCONVERT_TARGET_EXHAUSTED = 2,  // the next character does not fit
  UTFCONVERT_SOURCE_ILLEGAL = 3,
};

enum UtfConvertFlags {
  UTFCONVERT_STRICT = 0,
  UTFCONVERT_LENIENT = 1,
};

UtfConvertResult UtfConvert_32To16(const uint32_t **source, const uint32_t *sourceEnd,
                                   uint16_t **target, uint16_t *targetEnd, UtfConvertFlags flags);
UtfConvertResult UtfConvert_16To32(const uint16_t **source, const uint16_t *sourceEnd,
                                   uint32_t **target, uint32_t *targetEnd, UtfConvertFlags flags);
UtfConvertResult UtfConvert_16To8(const uint16_t **source, const uint16_t *sourceEnd,
                                  uint8_t **target, uint8_t *targetEnd, UtfConvertFlags flags);
UtfConvertResult UtfConvert_8To16(const uint8_t **source, const uint8_t *sourceEnd,
                                  uint16_t **target, uint16_t *targetEnd, UtfConvertFlags flags);
UtfConvertResult UtfConvert_32To8(const uint32_t **source, const uint32_t *sourceEnd,
                                  uint8_t **target, uint8_t *targetEnd, UtfConvertFlags flags);
UtfConvertResult UtfConvert_8To32(const uint8_t **source, const uint8_t *sourceEnd,
                                  uint32_t **target, uint32_t *targetEnd, UtfConvertFlags flags);

/* Whether the length bytes at source form one legal UTF-8 sequence (length 1 to 4). */
bool UtfConvert_IsLegalUTF8(const uint8_t *source, int length);
/* Whether one legal UTF-8 sequence starts at source and ends by sourceEnd. */
bool UtfConvert_IsLegalUTF8Sequence(const uint8_t *source, const uint8_t *sourceEnd);
