/*
 * A key straight from a pass phrase. Kept apart from the derivation so that the derivation does
 * not pull the cipher code into every program that hashes.
 */
#include "crypto.h"
#include "cryptoDict.h"
#include "cryptoInt.h"

CryptoError CryptoPass2Key_MakeKey(const CryptoPass2Key *pass2Key, const CryptoCipher *cipher,
                                   int rounds, const uint8_t *passPhrase, size_t passPhraseLength,
                                   uint8_t **salt, size_t *saltLength, CryptoKey **key) {
  *key = nullptr;
  uint8_t *keyBytes;
  size_t keyLength;
  CryptoError error = CryptoPass2Key_Compute(pass2Key, cipher, rounds, passPhrase, passPhraseLength,
                                             salt, saltLength, &keyBytes, &keyLength);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  error = CryptoKey_Create(cipher, keyBytes, keyLength, key);
  Crypto_WipeAndFree(keyBytes, keyLength);
  return error;
}
