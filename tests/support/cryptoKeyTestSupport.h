/*
 * Test support: keys owned by the test, their bytes, and buffers taken from the crypto module.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cryptoDict.h"
#include "cryptoKey.h"

using Bytes = std::vector<uint8_t>;

/* Each pair of digits becomes one byte, so "0aff" gives 0x0a, 0xff; an odd last digit is dropped,
   and empty text gives no bytes. */
inline Bytes FromHex(const std::string &hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

inline const CryptoCipher *Cipher(const char *name) {
  const CryptoCipher *cipher = nullptr;
  /* EXPECT_EQ does not stop the test: after a failed lookup the caller still gets the pointer,
     null unless the call set it. */
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString(name, &cipher)) << name;
  return cipher;
}

/* unique_ptr skips its deleter for a null pointer, so a key that was never made is not released. */
struct KeyReleaser {
  void operator()(CryptoKey *key) const { CryptoKey_Release(key); }
};
using KeyPtr = std::unique_ptr<CryptoKey, KeyReleaser>;

inline KeyPtr MakeKey(const char *cipherName, const Bytes &bytes) {
  CryptoKey *key = nullptr;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoKey_Create(Cipher(cipherName), bytes.data(), bytes.size(), &key));
  return KeyPtr(key);
}

inline KeyPtr GenerateKey(const char *cipherName) {
  CryptoKey *key = nullptr;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Generate(Cipher(cipherName), &key)) << cipherName;
  return KeyPtr(key);
}

/* The key's bytes as a string, for comparing keys. */
inline std::string KeyBytes(const CryptoKey *key) {
  const uint8_t *bytes = nullptr;
  size_t length = 0;
  CryptoKey_GetKeyData(key, &bytes, &length);
  /* The explicit length keeps zero bytes inside the key, and the copy stays valid after the key is
     released. */
  return std::string(reinterpret_cast<const char *>(bytes), length);
}

/* Takes a buffer the crypto module allocated. */
inline Bytes Take(uint8_t *bytes, size_t length) {
  Bytes result(bytes, bytes + length);
  /* The copy has to come first, since this call ends the buffer's life; the caller must not use or
     free it again. */
  Crypto_WipeAndFree(bytes, length);
  return result;
}

inline std::string TakeText(char *text, size_t length) {
  std::string result(text, length);
  Crypto_WipeAndFree(text, length);
  return result;
}
