/*
 * Keys the key and dictionary targets share: fixed keys (so that a seed sealed for them opens
 * in every run) and the round limit that keeps each input quick.
 */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cryptoDict.h"
#include "cryptoInt.h"
#include "cryptoKey.h"
#include "keySafe.h"

namespace fuzz {

/* Derivations read their round count from the input; 10 million rounds take minutes under the
 * sanitizers, so the targets refuse more than this. */
constexpr uint32_t kRoundLimit = 20000;

inline void SetUpKeys() {
  CryptoPass2KeySetRoundLimit(kRoundLimit);
}

/* An AES key ("AES-128", "AES-192" or "AES-256") made of fixed bytes (a new reference). */
inline CryptoKey *FixedKey(const char *cipherName) {
  const CryptoCipher *cipher = nullptr;
  if (CryptoCipher_FromString(cipherName, &cipher) != CRYPTO_ERROR_SUCCESS) {
    abort();
  }
  uint8_t bytes[32];
  for (size_t i = 0; i < sizeof bytes; i++) {
    bytes[i] = static_cast<uint8_t>(0x40 + i * 3);
  }
  const size_t length = static_cast<size_t>(atoi(cipherName + 4)) / 8;
  CryptoKey *key = nullptr;
  if (CryptoKey_Create(cipher, bytes, length, &key) != CRYPTO_ERROR_SUCCESS) {
    abort();
  }
  return key;
}

/* A ring of the fixed AES-128 and AES-256 keys (owned by the caller). */
inline KeySafeUserRing *FixedRing() {
  KeySafeUserRing *ring = nullptr;
  if (KeySafeUserRing_Create(&ring) != KEYSAFE_ERROR_SUCCESS) {
    abort();
  }
  for (const char *cipherName : {"AES-128", "AES-256"}) {
    CryptoKey *key = FixedKey(cipherName);
    if (KeySafeUserRing_AddRawKey(ring, key) != KEYSAFE_ERROR_SUCCESS) {
      abort();
    }
    CryptoKey_Release(key);
  }
  return ring;
}

/* The text of a buffer the crypto layer allocated, wiped and freed. */
inline std::string TakeText(char *text, size_t length) {
  std::string copy = text == nullptr ? std::string() : std::string(text, length);
  Crypto_WipeAndFree(text, length);
  return copy;
}

}  // namespace fuzz
