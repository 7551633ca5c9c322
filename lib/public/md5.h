/*
 * MD5 message digest (RFC 1321).
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct MD5Context {
  uint32_t state[4];
  uint32_t bits[2];  // message length in bits, low word first
  uint8_t block[64];
};

void MD5Init(MD5Context *context);
void MD5Update(MD5Context *context, const void *bytes, size_t length);
/* Writes the 16-byte digest and wipes the context. */
void MD5Final(uint8_t digest[16], MD5Context *context);
