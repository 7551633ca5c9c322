/*
 * Exported keys: the key file a user hands over ("type=key:cipher=...:key=..." for symmetric
 * keys, PEM for RSA and DSA keys), imported as a key and as the front end's one-key ring, then
 * exported and imported again.
 *
 * Input: the key text.
 */
#include <string>
#include <vector>

#include "cryptoKey.h"
#include "fuzzKeys.h"
#include "fuzzTarget.h"
#include "keySafe.h"

namespace {

std::string KeyBytes(const CryptoKey *key) {
  const uint8_t *bytes = nullptr;
  size_t length = 0;
  CryptoKey_GetKeyData(key, &bytes, &length);
  return std::string(reinterpret_cast<const char *>(bytes), length);
}

std::string Export(CryptoKey *key) {
  char *text = nullptr;
  size_t length = 0;
  FUZZ_CHECK(CryptoKey_Export(key, nullptr, &text, &length) == CRYPTO_ERROR_SUCCESS);
  return fuzz::TakeText(text, length);
}

void SetUp() {
  fuzz::SetUpKeys();
}

bool Run(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  CryptoKey *key = nullptr;
  if (CryptoKey_Import(text, size, nullptr, &key) != CRYPTO_ERROR_SUCCESS) {
    FUZZ_CHECK(key == nullptr);
    return false;
  }
  // The front end's key-file step takes exactly the keys the import takes.
  KeySafeUserRing *ring = nullptr;
  FUZZ_CHECK(LoadExportedKey(text, size, &ring));
  FUZZ_CHECK(ring != nullptr && KeySafeUserRing_GetCount(ring) == 1);
  KeySafeUserRing_Destroy(ring);
  FUZZ_CHECK(key != nullptr && CryptoKey_GetCipher(key) != nullptr);
  // What imports exports, and the export imports to the same key.
  const std::string exported = Export(key);
  CryptoKey *again = nullptr;
  FUZZ_CHECK(CryptoKey_Import(exported.data(), exported.size(), nullptr, &again) ==
             CRYPTO_ERROR_SUCCESS);
  FUZZ_CHECK(CryptoKey_GetCipher(again) == CryptoKey_GetCipher(key));
  FUZZ_CHECK(KeyBytes(again) == KeyBytes(key));
  CryptoKey *publicKey = nullptr;
  if (CryptoKey_GetPublicKey(key, &publicKey) == CRYPTO_ERROR_SUCCESS) {
    CryptoKey_Release(publicKey);
  }
  CryptoKey_Release(again);
  CryptoKey_Release(key);
  return true;
}

std::vector<std::string> Seeds() {
  SetUp();
  std::vector<std::string> seeds;
  for (const char *cipherName : {"AES-128", "AES-192", "AES-256"}) {
    CryptoKey *key = fuzz::FixedKey(cipherName);
    seeds.push_back(Export(key));
    CryptoKey_Release(key);
  }
  for (const char *cipherName : {"RSA-1024", "DSA-1024"}) {
    const CryptoCipher *cipher = nullptr;
    CryptoCipher_FromString(cipherName, &cipher);
    CryptoKey *key = nullptr;
    if (CryptoKey_Generate(cipher, &key) != CRYPTO_ERROR_SUCCESS) {
      continue;
    }
    seeds.push_back(Export(key));
    CryptoKey *publicKey = nullptr;
    if (CryptoKey_GetPublicKey(key, &publicKey) == CRYPTO_ERROR_SUCCESS) {
      seeds.push_back(Export(publicKey));
      CryptoKey_Release(publicKey);
    }
    CryptoKey_Release(key);
  }
  return seeds;
}

}  // namespace

OSTREL_FUZZ_TARGET("exportedKey", SetUp, Run, Seeds)
