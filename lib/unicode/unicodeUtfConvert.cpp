/*
 * Conversion between the UTF-8, UTF-16 and UTF-32 encoding forms.
 */
#include "unicodeUtfConvert.h"

#include <cstdint>

namespace {

// Converts arrays of UTF-8, UTF-16 and UTF-32 one character at a time between caller-owned
// buffers. Each converter reads a character, checks that the target has room for it whole, writes
// it and then moves its local cursors; on return it stores both through the pointers given. When
// it stops at a character, the source pointer is left on that character, so a caller can supply
// more input or space and go on from there. ReadUtf16 and ReadUtf8 decode and check the narrower
// forms, while the small helpers above them do the bit arithmetic.
constexpr uint32_t kReplacementCharacter = 0xFFFD;
constexpr uint32_t kMaximumCodePoint = 0x10FFFF;
constexpr uint32_t kHighSurrogateStart = 0xD800;
constexpr uint32_t kHighSurrogateEnd = 0xDBFF;
constexpr uint32_t kLowSurrogateStart = 0xDC00;
constexpr uint32_t kLowSurrogateEnd = 0xDFFF;
// Code points above U+FFFF have this base subtracted, which leaves 20 bits: ten for the high
// surrogate and ten for the low one.
constexpr uint32_t kHalfBase = 0x10000;
constexpr int kHalfShift = 10;
constexpr uint32_t kHalfMask = 0x3FF;

bool IsSurrogate(uint32_t value) {
  return value >= kHighSurrogateStart && value <= kLowSurrogateEnd;
}
bool IsHighSurrogate(uint32_t value) {
  return value >= kHighSurrogateStart && value <= kHighSurrogateEnd;
}
bool IsLowSurrogate(uint32_t value) {
  return value >= kLowSurrogateStart && value <= kLowSurrogateEnd;
}

// Trailing bytes announced by each lead byte; 4 and 5 belong to forms that are never legal.
int TrailingBytes(uint8_t lead) {
  // Continuation bytes 80 to BF also give 0 here; UtfConvert_IsLegalUTF8 is what rejects them as
  // lead bytes.
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 1;
  if (lead < 0xF0) return 2;
  if (lead < 0xF8) return 3;
  if (lead < 0xFC) return 4;
  return 5;
}

// Subtracted after summing a sequence's bytes shifted by 6 bits each, indexed by trailing bytes.
constexpr uint32_t kOffsetsFromUtf8[6] = {0x00000000u, 0x00003080u, 0x000E2080u,
                                          0x03C82080u, 0xFA082080u, 0x82082080u};

// First-byte marks of 1- to 4-byte sequences.
constexpr uint8_t kFirstByteMark[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};

// The limits are the payload of each form: 7, 11 and 16 bits. Values above U+10FFFF would also get
// 4, so the callers replace them beforehand.
int Utf8Length(uint32_t value) {
  if (value < 0x80) return 1;
  if (value < 0x800) return 2;
  if (value < 0x10000) return 3;
  return 4;
}

void WriteUtf8(uint32_t value, int length, uint8_t *target) {
  // Fills from the last byte backwards, six bits at a time. U+20AC gives AC, then 82, and the
  // remaining 2 joins the mark E0 to make E2. A length of 1 skips the loop and stores the value as
  // it is.
  for (int index = length - 1; index > 0; index--) {
    target[index] = static_cast<uint8_t>((value & 0x3F) | 0x80);
    value >>= 6;
  }
  target[0] = static_cast<uint8_t>(value | kFirstByteMark[length]);
}

uint32_t DecodeUtf8(const uint8_t *source, int trailing) {
  uint32_t value = 0;
  for (int index = 0; index <= trailing; index++) {
    // Marker bits are added in along with the payload and removed in one subtraction afterwards.
    // C3 A9 sums to 0x30C0 + 0xA9 = 0x3169, and less 0x3080 that is 0xE9.
    value = (value << 6) + source[index];
  }
  return value - kOffsetsFromUtf8[trailing];
}

// Writes a supplementary-plane value as a high and a low surrogate.
void WriteSurrogatePair(uint32_t value, uint16_t *target) {
  // Expects 0x10000 to 0x10FFFF. The largest value leaves 0xFFFFF and gives DBFF DFFF, so both
  // halves stay inside their ranges.
  value -= kHalfBase;
  target[0] = static_cast<uint16_t>((value >> kHalfShift) + kHighSurrogateStart);
  target[1] = static_cast<uint16_t>((value & kHalfMask) + kLowSurrogateStart);
}

}  // namespace

// Judges one sequence whose length the caller took from its lead byte. All length bytes are read,
// so the caller must have made sure that they exist.
bool UtfConvert_IsLegalUTF8(const uint8_t *source, int length) {
  if (length < 1 || length > 4) {
    return false;
  }
  // Bytes after the first must lie between 80 and BF.
  for (int index = length - 1; index >= 1; index--) {
    uint8_t byte = source[index];
    if (byte < 0x80 || byte > 0xBF) {
      return false;
    }
  }
  if (length >= 2) {
    uint8_t second = source[1];
    // Some lead bytes narrow the second byte further. E0 and F0 have a lower bound that bars
    // overlong forms of values below U+0800 and U+10000; ED stops at 9F to bar surrogates; F4
    // stops at 8F, the end of U+10FFFF.
    switch (source[0]) {
      case 0xE0:
        if (second < 0xA0) return false;
        break;
      case 0xED:
        if (second > 0x9F) return false;
        break;
      case 0xF0:
        if (second < 0x90) return false;
        break;
      case 0xF4:
        if (second > 0x8F) return false;
        break;
      default:
        break;
    }
  }
  // 80 to BF cannot begin a sequence, and C0 and C1 could only encode ASCII in two bytes.
  if (source[0] >= 0x80 && source[0] < 0xC2) {
    return false;
  }
  // Leads from F5 up would go past U+10FFFF.
  return source[0] <= 0xF4;
}

bool UtfConvert_IsLegalUTF8Sequence(const uint8_t *source, const uint8_t *sourceEnd) {
  if (source >= sourceEnd) {
    return false;
  }
  int length = TrailingBytes(*source) + 1;
  // Tested before the bytes are looked at, as the legality check reads the full length.
  if (length > sourceEnd - source) {
    return false;
  }
  return UtfConvert_IsLegalUTF8(source, length);
}

UtfConvertResult UtfConvert_32To16(const uint32_t **source, const uint32_t *sourceEnd,
                                   uint16_t **target, uint16_t *targetEnd, UtfConvertFlags flags) {
  UtfConvertResult result = UTFCONVERT_OK;
  const uint32_t *in = *source;
  uint16_t *out = *target;
  while (in < sourceEnd) {
    if (out >= targetEnd) {
      result = UTFCONVERT_TARGET_EXHAUSTED;
      break;
    }
    uint32_t value = *in;
    if (value <= 0xFFFF) {
      // A surrogate is no character by itself in UTF-32. Strict mode stops on it with the cursor
      // unmoved; otherwise U+FFFD takes its place.
      if (IsSurrogate(value)) {
        if (flags == UTFCONVERT_STRICT) {
          result = UTFCONVERT_SOURCE_ILLEGAL;
          break;
        }
        value = kReplacementCharacter;
      }
      *out++ = static_cast<uint16_t>(value);
      in++;
    } else if (value > kMaximumCodePoint) {
      // Unlike a surrogate, a value that is too large does not end the loop: strict mode records
      // the error, writes nothing for it and goes on to the next value.
      if (flags == UTFCONVERT_STRICT) {
        result = UTFCONVERT_SOURCE_ILLEGAL;
      } else {
        *out++ = kReplacementCharacter;
      }
      in++;
    } else {
      // A pair is written whole or not at all. The test at the top of the loop found one free
      // slot; this one asks for the second.
      if (out + 1 >= targetEnd) {
        result = UTFCONVERT_TARGET_EXHAUSTED;
        break;
      }
      WriteSurrogatePair(value, out);
      out += 2;
      in++;
    }
  }
  *source = in;
  *target = out;
  return result;
}

namespace {

// Reads one UTF-16 character at *in: its value and how many units it took, or a result that
// stops the conversion (the cursor is not moved).
UtfConvertResult ReadUtf16(const uint16_t *in, const uint16_t *sourceEnd, UtfConvertFlags flags,
                           uint32_t *value, int *units) {
  uint32_t first = in[0];
  *value = first;
  *units = 1;
  if (IsHighSurrogate(first)) {
    // A high surrogate at the very end counts as unfinished input in both modes, since its partner
    // may come with the next buffer.
    if (in + 1 >= sourceEnd) {
      return UTFCONVERT_SOURCE_EXHAUSTED;
    }
    uint32_t second = in[1];
    if (IsLowSurrogate(second)) {
      *value =
          ((first - kHighSurrogateStart) << kHalfShift) + (second - kLowSurrogateStart) + kHalfBase;
      *units = 2;
    } else if (flags == UTFCONVERT_STRICT) {
      return UTFCONVERT_SOURCE_ILLEGAL;
    }
  } else if (IsLowSurrogate(first) && flags == UTFCONVERT_STRICT) {
    return UTFCONVERT_SOURCE_ILLEGAL;
  }
  // In lenient mode an unpaired surrogate gets here as a one-unit character with its own value;
  // the converters pass that value on.
  return UTFCONVERT_OK;
}

// Reads one UTF-8 sequence at *in: its value and how many bytes it took, or a result that
// stops the conversion (the cursor is not moved).
UtfConvertResult ReadUtf8(const uint8_t *in, const uint8_t *sourceEnd, uint32_t *value,
                          int *length) {
  // Reads the lead byte at once, so the caller must have checked that the source is not empty.
  int trailing = TrailingBytes(*in);
  // Equality also means too short, because the lead byte itself takes one of the remaining bytes.
  // This comes before the legality check, which would otherwise read past the end.
  if (trailing >= sourceEnd - in) {
    return UTFCONVERT_SOURCE_EXHAUSTED;
  }
  // There is no lenient form of this test: malformed bytes stop the conversion whatever flags the
  // converter was given.
  if (!UtfConvert_IsLegalUTF8(in, trailing + 1)) {
    return UTFCONVERT_SOURCE_ILLEGAL;
  }
  *value = DecodeUtf8(in, trailing);
  *length = trailing + 1;
  return UTFCONVERT_OK;
}

}  // namespace

UtfConvertResult UtfConvert_16To32(const uint16_t **source, const uint16_t *sourceEnd,
                                   uint32_t **target, uint32_t *targetEnd, UtfConvertFlags flags) {
  UtfConvertResult result = UTFCONVERT_OK;
  const uint16_t *in = *source;
  uint32_t *out = *target;
  while (in < sourceEnd) {
    uint32_t value;
    int units;
    result = ReadUtf16(in, sourceEnd, flags, &value, &units);
    if (result != UTFCONVERT_OK) {
      break;
    }
    // The character is read before space is checked, so with a full target a malformed or
    // unfinished character is reported in preference to the lack of room.
    if (out >= targetEnd) {
      result = UTFCONVERT_TARGET_EXHAUSTED;
      break;
    }
    *out++ = value;
    in += units;
  }
  *source = in;
  *target = out;
  return result;
}

UtfConvertResult UtfConvert_16To8(const uint16_t **source, const uint16_t *sourceEnd,
                                  uint8_t **target, uint8_t *targetEnd, UtfConvertFlags flags) {
  UtfConvertResult result = UTFCONVERT_OK;
  const uint16_t *in = *source;
  uint8_t *out = *target;
  while (in < sourceEnd) {
    uint32_t value;
    int units;
    result = ReadUtf16(in, sourceEnd, flags, &value, &units);
    if (result != UTFCONVERT_OK) {
      break;
    }
    if (value > kMaximumCodePoint) {
      value = kReplacementCharacter;
    }
    int length = Utf8Length(value);
    // Comparing counts avoids forming a pointer beyond the target. A three-byte character with 2
    // bytes left is not begun.
    if (length > targetEnd - out) {
      result = UTFCONVERT_TARGET_EXHAUSTED;
      break;
    }
    WriteUtf8(value, length, out);
    out += length;
    in += units;
  }
  *source = in;
  *target = out;
  return result;
}

UtfConvertResult UtfConvert_8To16(const uint8_t **source, const uint8_t *sourceEnd,
                                  uint16_t **target, uint16_t *targetEnd, UtfConvertFlags flags) {
  UtfConvertResult result = UTFCONVERT_OK;
  const uint8_t *in = *source;
  uint16_t *out = *target;
  while (in < sourceEnd) {
    uint32_t value;
    int length;
    // The reader receives no flags; they matter to this converter only after a sequence has been
    // accepted.
    UtfConvertResult read = ReadUtf8(in, sourceEnd, &value, &length);
    if (read != UTFCONVERT_OK) {
      result = read;
      break;
    }
    if (out >= targetEnd) {
      result = UTFCONVERT_TARGET_EXHAUSTED;
      break;
    }
    if (IsSurrogate(value) || value > kMaximumCodePoint) {
      if (flags == UTFCONVERT_STRICT) {
        result = UTFCONVERT_SOURCE_ILLEGAL;
        break;
      }
      *out++ = kReplacementCharacter;
    } else if (value <= 0xFFFF) {
      *out++ = static_cast<uint16_t>(value);
    } else {
      // A four-byte sequence becomes two units. With one slot left nothing is written and in stays
      // on the lead byte, so a later call decodes the sequence again.
      if (out + 1 >= targetEnd) {
        result = UTFCONVERT_TARGET_EXHAUSTED;
        break;
      }
      WriteSurrogatePair(value, out);
      out += 2;
    }
    in += length;
  }
  *source = in;
  *target = out;
  return result;
}

UtfConvertResult UtfConvert_32To8(const uint32_t **source, const uint32_t *sourceEnd,
                                  uint8_t **target, uint8_t *targetEnd, UtfConvertFlags flags) {
  UtfConvertResult result = UTFCONVERT_OK;
  const uint32_t *in = *source;
  uint8_t *out = *target;
  while (in < sourceEnd) {
    uint32_t value = *in;
    // In lenient mode a surrogate is not replaced but written as a three-byte sequence.
    if (flags == UTFCONVERT_STRICT && IsSurrogate(value)) {
      result = UTFCONVERT_SOURCE_ILLEGAL;
      break;
    }
    // Remembered separately because the next step overwrites value with U+FFFD.
    bool tooLarge = value > kMaximumCodePoint;
    if (tooLarge) {
      value = kReplacementCharacter;
    }
    int length = Utf8Length(value);
    if (length > targetEnd - out) {
      result = UTFCONVERT_TARGET_EXHAUSTED;
      break;
    }
    // The error is recorded only once there is room, so a full target leaves the value to be met
    // again by the next call. The loop then goes on: 0x110000 produces EF BF BD, and the values
    // after it are still converted.
    if (tooLarge) {
      result = UTFCONVERT_SOURCE_ILLEGAL;
    }
    WriteUtf8(value, length, out);
    out += length;
    in++;
  }
  *source = in;
  *target = out;
  return result;
}

UtfConvertResult UtfConvert_8To32(const uint8_t **source, const uint8_t *sourceEnd,
                                  uint32_t **target, uint32_t *targetEnd, UtfConvertFlags flags) {
  UtfConvertResult result = UTFCONVERT_OK;
  const uint8_t *in = *source;
  uint32_t *out = *target;
  while (in < sourceEnd) {
    uint32_t value;
    int length;
    UtfConvertResult read = ReadUtf8(in, sourceEnd, &value, &length);
    if (read != UTFCONVERT_OK) {
      result = read;
      break;
    }
    // One slot is enough for a character of whatever length, as UTF-32 holds each in a single
    // unit.
    if (out >= targetEnd) {
      result = UTFCONVERT_TARGET_EXHAUSTED;
      break;
    }
    if (value > kMaximumCodePoint) {
      result = UTFCONVERT_SOURCE_ILLEGAL;
      *out++ = kReplacementCharacter;
    } else if (IsSurrogate(value)) {
      if (flags == UTFCONVERT_STRICT) {
        result = UTFCONVERT_SOURCE_ILLEGAL;
        break;
      }
      *out++ = kReplacementCharacter;
    } else {
      *out++ = value;
    }
    in += length;
  }
  *source = in;
  *target = out;
  return result;
}
