/*
 * The key record, shared by the cipher implementations of the crypto module.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cryptoKey.h"

struct CryptoKey {
  std::atomic<int32_t> refCount;
  const CryptoCipher *cipher;
  uint8_t *keyBytes;
  uint32_t keyLength;
  void *privateData; /* the cipher's own: AES contexts, or the EVP_PKEY of RSA and DSA */
  bool hasPrivateKey;
};

/* The cipher records, by family. */
extern const CryptoCipher CryptoCipher_AES_128;
extern const CryptoCipher CryptoCipher_AES_192;
extern const CryptoCipher CryptoCipher_AES_256;
extern const CryptoCipher CryptoCipher_RSA_512;
extern const CryptoCipher CryptoCipher_RSA_1024;
extern const CryptoCipher CryptoCipher_RSA_2048;
extern const CryptoCipher CryptoCipher_RSA_4096;
extern const CryptoCipher CryptoCipher_DSA_1024;

/* The sector rule of an AES key in one step: CBC encryption (or decryption) of length bytes, a
 * whole number of blocks, under the IV E(storedIV XOR the sector number, big-endian, in its first
 * 8 bytes); in and out may be the same buffer. False, doing nothing, when the key is not an AES
 * key. */
bool CryptoAesCryptSector(CryptoKey *key, bool encrypt, const uint8_t *storedIV, uint64_t sector,
                          const uint8_t *in, uint8_t *out, size_t length);
/* Decrypts count consecutive sectors of sectorLength bytes each, the first being number sector,
 * as CryptoAesCryptSector would one by one; in and out may be the same buffer. False, doing
 * nothing, when the key is not an AES key. */
bool CryptoAesDecryptSectors(CryptoKey *key, const uint8_t *storedIV, uint64_t sector,
                             const uint8_t *in, uint8_t *out, size_t sectorLength, size_t count);

/* Copies length bytes into a new buffer; NULL for memory. */
uint8_t *CryptoCopyBytes(const void *bytes, size_t length);

/* The registered ciphers in list order, ending with NULL. */
const CryptoCipher *const *CryptoCipherList(void);
