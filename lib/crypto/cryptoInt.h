/*
 * Helpers shared by the files of the crypto module.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto.h"

/* Overwrites memory that held secrets; the compiler may not drop it. */
void CryptoWipe(void *bytes, size_t length);
/* Compares in time independent of where the first difference lies. */
bool CryptoSameBytes(const uint8_t *a, const uint8_t *b, size_t length);

/* TRUE when the processor has the SHA instructions (and SSE4.1 and SSSE3). */
bool CryptoHaveShaInstructions(void);

/* SHA-1 compression over whole 64-byte blocks, with the processor's SHA instructions when present
 * unless portableOnly is set (tests compare the two paths). */
void CryptoSHA1Blocks(uint32_t state[5], const uint8_t *data, size_t blockCount);
void CryptoSHA1SetPortableOnly(bool portableOnly);

/* The most rounds a pass-phrase derivation performs; a derivation asking for more fails as one
 * asking for none does. Unlimited by default (callers bound what they read); the fuzz targets
 * lower it so that every input stays quick. */
void CryptoPass2KeySetRoundLimit(uint32_t limit);

/* SHA-256 compression over whole 64-byte blocks. The processor's SHA instructions are used when
 * present unless portableOnly is set (tests compare the two paths). */
void CryptoSHA256Blocks(uint32_t state[8], const uint8_t *data, size_t blockCount);
void CryptoSHA256SetPortableOnly(bool portableOnly);

/* The record of a registry that bears name, for the *_FromString lookups; a NULL name matches
 * none. */
template <typename Record, size_t N>
CryptoError CryptoFindByName(const Record *const (&registry)[N], const char *name,
                             const Record **found) {
  for (const Record *candidate : registry) {
    if (name != nullptr && strcmp(candidate->name, name) == 0) {
      *found = candidate;
      return CRYPTO_ERROR_SUCCESS;
    }
  }
  *found = nullptr;
  return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}
