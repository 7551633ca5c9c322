/*
 * Base64 (RFC 4648, standard alphabet, "=" padding).
 */
#include "base64.h"

#include <array>
#include <cctype>
#include <cstdlib>

namespace {

// A character's position here is its digit value: the encoders index by six-bit value, and the
// decode table is built by inverting the same string.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding classes: 0..63 a digit value, kSkip white space, kEnd "=" or NUL, kBad anything else.
constexpr int kSkip = -1;
constexpr int kEnd = -2;
constexpr int kBad = -3;

constexpr std::array<int, 256> MakeDecodeTable() {
  std::array<int, 256> table{};
  for (int &entry : table) {
    entry = kBad;
  }
  // Stopping at 64 leaves out the literal's own terminator, so NUL gets no digit value.
  for (int value = 0; value < 64; value++) {
    table[static_cast<unsigned char>(kAlphabet[value])] = value;
  }
  for (unsigned char blank : {' ', '\t', '\n', '\v', '\f', '\r'}) {
    table[blank] = kSkip;
  }
  table['='] = kEnd;
  table['\0'] = kEnd;
  return table;
}

constexpr std::array<int, 256> kDecodeTable = MakeDecodeTable();

// Characters needed for length bytes, terminator excluded; SIZE_MAX when it cannot be counted.
size_t EncodedCharacters(size_t length) {
  size_t groups = length / 3 + (length % 3 != 0 ? 1 : 0);
  // The bound leaves room for one more character, so adding the terminator to an accepted count
  // cannot wrap.
  if (groups > (SIZE_MAX - 1) / 4) {
    return SIZE_MAX;
  }
  return groups * 4;
}

}  // namespace

size_t Base64_EncodedLength(const uint8_t *, size_t length) {
  return EncodedCharacters(length) + 1;
}

bool Base64_Encode(const uint8_t *data, size_t length, char *buffer, size_t size,
                   size_t *encodedLength) {
  size_t characters = EncodedCharacters(length);
  // Equality fails too, because the terminator needs a place: 3 bytes give 4 characters and need a
  // size of 5. A count of SIZE_MAX fails for every size, and the buffer is left untouched.
  if (characters >= size) {
    if (encodedLength != nullptr) {
      *encodedLength = 0;
    }
    return false;
  }
  char *out = buffer;
  size_t position = 0;
  for (; length - position >= 3; position += 3) {
    uint32_t group = static_cast<uint32_t>(data[position]) << 16 |
                     static_cast<uint32_t>(data[position + 1]) << 8 | data[position + 2];
    *out++ = kAlphabet[group >> 18];
    *out++ = kAlphabet[(group >> 12) & 0x3f];
    *out++ = kAlphabet[(group >> 6) & 0x3f];
    *out++ = kAlphabet[group & 0x3f];
  }
  size_t rest = length - position;
  // One or two leftover bytes are padded with zero bits to fill their last digit. The single byte
  // 0x41 gives digits 16 and 16, hence "QQ==".
  if (rest != 0) {
    uint32_t group = static_cast<uint32_t>(data[position]) << 16;
    if (rest == 2) {
      group |= static_cast<uint32_t>(data[position + 1]) << 8;
    }
    *out++ = kAlphabet[group >> 18];
    *out++ = kAlphabet[(group >> 12) & 0x3f];
    *out++ = rest == 2 ? kAlphabet[(group >> 6) & 0x3f] : '=';
    *out++ = '=';
  }
  *out = '\0';
  if (encodedLength != nullptr) {
    *encodedLength = static_cast<size_t>(out - buffer);
  }
  return true;
}

// On success the caller owns the text and releases it with free; on failure the pointer is set to
// null.
bool Base64_EncodeAlloc(const uint8_t *data, size_t length, char **text) {
  size_t size = EncodedCharacters(length);
  char *buffer = size == SIZE_MAX ? nullptr : static_cast<char *>(malloc(size + 1));
  if (buffer == nullptr) {
    *text = nullptr;
    return false;
  }
  // The result can be ignored, since size + 1 always exceeds the character count.
  Base64_Encode(data, length, buffer, size + 1, nullptr);
  *text = buffer;
  return true;
}

size_t Base64_DecodedLength(const char *text, size_t length) {
  size_t result = length / 4 * 3;
  // With at least four characters both look-backs stay inside the text and the result cannot drop
  // below 1. Eight characters ending in "==" give 6 - 2 = 4.
  if (length >= 4) {
    if (text[length - 1] == '=') {
      result--;
    }
    if (text[length - 2] == '=') {
      result--;
    }
  }
  return result;
}

// Stops at the first "=" or NUL and reads nothing after it. On failure the length stays 0, though
// the buffer may already hold some decoded bytes.
bool Base64_Decode(const char *text, uint8_t *buffer, size_t size, size_t *decodedLength) {
  uint32_t pending = 0;
  int pendingBits = 0;
  size_t written = 0;
  *decodedLength = 0;
  for (const unsigned char *cursor = reinterpret_cast<const unsigned char *>(text);; cursor++) {
    int value = kDecodeTable[*cursor];
    if (value == kEnd) {
      break;
    }
    if (value == kSkip) {
      continue;
    }
    if (value == kBad || written >= size) {
      return false;
    }
    pending = (pending << 6 | static_cast<uint32_t>(value)) & 0xffffff;
    pendingBits += 6;
    // At most 6 bits wait between digits, so one digit completes at most one byte. For "QUI=", 16
    // and 20 make 12 bits: 0x41 goes out and 4 bits stay, then 8 completes 0x42. The 2 bits left
    // at the end are dropped.
    if (pendingBits >= 8) {
      pendingBits -= 8;
      buffer[written++] = static_cast<uint8_t>(pending >> pendingBits);
    }
  }
  *decodedLength = written;
  return true;
}

// The text must end in NUL. On success the caller frees the buffer, which is non-null even when
// nothing was decoded.
bool Base64_DecodeAlloc(const char *text, uint8_t **buffer, size_t *decodedLength) {
  size_t length = 0;
  while (text[length] != '\0') {
    length++;
  }
  size_t size = Base64_DecodedLength(text, length);
  // White space counts in the length but yields nothing, so size is never short for valid text.
  uint8_t *data = static_cast<uint8_t *>(malloc(size != 0 ? size : 1));
  if (data == nullptr || !Base64_Decode(text, data, size, decodedLength)) {
    free(data);
    *buffer = nullptr;
    *decodedLength = 0;
    return false;
  }
  *buffer = data;
  return true;
}

// Checks characters only, not the count or where "=" stands. White space is refused here although
// the decoder skips it, and an empty range passes.
bool Base64_ValidEncoding(const char *text, size_t length) {
  for (size_t i = 0; i < length; i++) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if (!isalnum(byte) && byte != '+' && byte != '/' && byte != '=') {
      return false;
    }
  }
  return true;
}
