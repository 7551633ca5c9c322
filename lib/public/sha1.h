/*
 * SHA-1 (FIPS 180-1) over byte streams. A context is single-use: Init, any number of Updates,
 * one Final, which leaves the context zeroed.
 */
#pragma once

#include <cstdint>

constexpr unsigned SHA1_HASH_LEN = 20;

struct SHA1Context {
  uint32_t state[5];   // chaining value
  uint32_t count[2];   // message length in bits: low word, then high word
  uint8_t buffer[64];  // partial block not yet transformed
};

void SHA1Init(SHA1Context *context);
void SHA1Update(SHA1Context *context, const uint8_t *data, uint32_t length);
/* Pads, writes the 20-byte digest and wipes the context. */
void SHA1Final(uint8_t digest[SHA1_HASH_LEN], SHA1Context *context);
/* The compression function over one 64-byte block; the block needs no alignment. */
void SHA1Transform(uint32_t state[5], const uint8_t buffer[64]);
