/*
 * SHA-1 (FIPS 180-1). Words are read and written big-endian byte by byte, so neither the
 * caller's alignment nor the host's byte order matters.
 */
#include "sha1.h"

#include <bit>
#include <cstring>

#include "endianness.h"

// Hashes a message in 64-byte blocks, each mixed into five state words. SHA1Init must come first,
// then SHA1Update any number of times, then SHA1Final once. SHA1Update keeps a partial block in
// the context and passes full ones here; SHA1Final pads through SHA1Update, so the last block
// takes the same path.
void SHA1Transform(uint32_t state[5], const uint8_t buffer[64]) {
  uint32_t schedule[16];
  for (int index = 0; index < 16; index++) {
    schedule[index] = Endian_LoadBE32(buffer + 4 * index);
  }
  uint32_t a = state[0];
  uint32_t b = state[1];
  uint32_t c = state[2];
  uint32_t d = state[3];
  uint32_t e = state[4];
  for (int step = 0; step < 80; step++) {
    uint32_t word;
    if (step < 16) {
      word = schedule[step];
    } else {
      // Sixteen words serve as a ring: adding 13, 8 and 2 modulo 16 reaches 3, 8 and 14 steps
      // back, and the slot itself still holds the word from 16 steps back.
      word = std::rotl(schedule[(step + 13) & 15] ^ schedule[(step + 8) & 15] ^
                           schedule[(step + 2) & 15] ^ schedule[step & 15],
                       1);
      schedule[step & 15] = word;
    }
    uint32_t mix;
    uint32_t constant;
    if (step < 20) {
      mix = (b & c) | (~b & d);
      constant = 0x5A827999;
    } else if (step < 40) {
      mix = b ^ c ^ d;
      constant = 0x6ED9EBA1;
    } else if (step < 60) {
      mix = (b & c) | (b & d) | (c & d);
      constant = 0x8F1BBCDC;
    } else {
      mix = b ^ c ^ d;
      constant = 0xCA62C1D6;
    }
    uint32_t next = std::rotl(a, 5) + mix + e + word + constant;
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  // The schedule holds message data; explicit_bzero is not optimised away.
  explicit_bzero(schedule, sizeof schedule);
}

void SHA1Init(SHA1Context *context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xEFCDAB89;
  context->state[2] = 0x98BADCFE;
  context->state[3] = 0x10325476;
  context->state[4] = 0xC3D2E1F0;
  context->count[0] = 0;
  context->count[1] = 0;
}

void SHA1Update(SHA1Context *context, const uint8_t *data, uint32_t length) {
  uint32_t used = (context->count[0] >> 3) & 63;
  // The bit count spans two words. A wrapped sum is smaller than before and carries, while length
  // >> 29 supplies the bits the shift drops.
  uint32_t lowBits = context->count[0] + (length << 3);
  if (lowBits < context->count[0]) {
    context->count[1]++;
  }
  context->count[0] = lowBits;
  context->count[1] += length >> 29;

  uint32_t consumed = 0;
  // With 60 bytes held and 70 arriving, 4 complete the block, 64 are hashed straight from data and
  // 2 are kept.
  if (used + length > 63) {
    consumed = 64 - used;
    memcpy(context->buffer + used, data, consumed);
    SHA1Transform(context->state, context->buffer);
    for (; consumed + 63 < length; consumed += 64) {
      SHA1Transform(context->state, data + consumed);
    }
    used = 0;
  }
  if (length > consumed) {
    memcpy(context->buffer + used, data + consumed, length - consumed);
  }
}

void SHA1Final(uint8_t digest[SHA1_HASH_LEN], SHA1Context *context) {
  uint8_t lengthBytes[8];
  // Saved before padding, because each padding byte also raises the count.
  Endian_StoreBE32(lengthBytes, context->count[1]);
  Endian_StoreBE32(lengthBytes + 4, context->count[0]);
  static const uint8_t kMarker = 0x80;
  static const uint8_t kZero = 0x00;
  SHA1Update(context, &kMarker, 1);
  // Pads to 56 bytes modulo 64, leaving room for the length. A 3-byte message gets the marker and
  // 52 zeros.
  while ((context->count[0] & 504) != 448) {
    SHA1Update(context, &kZero, 1);
  }
  SHA1Update(context, lengthBytes, 8);
  for (unsigned index = 0; index < SHA1_HASH_LEN / 4; index++) {
    Endian_StoreBE32(digest + 4 * index, context->state[index]);
  }
  explicit_bzero(context, sizeof *context);
  explicit_bzero(lengthBytes, sizeof lengthBytes);
}
