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

/* Copies length bytes into a new buffer; NULL for memory. */
uint8_t *CryptoCopyBytes(const void *bytes, size_t length);

/* The registered ciphers in list order, ending with NULL. */
const CryptoCipher *const *CryptoCipherList(void);
