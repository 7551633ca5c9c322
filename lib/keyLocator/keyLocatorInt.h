/*
 * Private helpers shared by the key locator's files.
 */
#pragma once

#include <cstddef>
#include <string>

#include "keyLocator.h"

/* The password that wraps raw keys in locator texts and cache exports. A setting, so that a site
 * can change it; its default keeps stored texts readable. */
std::string KeyLocatorExportPassword();

bool KeyLocatorIsCacheable(KeyLocatorType type);

/* The one place where a result of the crypto layer becomes a key locator code: success stays 0,
 * every failure is 10 (KEYLOCATOR_ERROR_CRYPTO_FAILED), and the crypto code is kept for
 * KeyLocator_GetLastCryptoError. */
KeyLocatorError KeyLocatorFromCrypto(CryptoError error);

/* Follows a run of crypto-layer calls that must all succeed, keeping the first failure:
 *   CryptoSteps step;
 *   if (step(CryptoA(...)) && other condition && step(CryptoB(...))) ... else return step.Error();
 */
class CryptoSteps {
 public:
  bool operator()(CryptoError error) {
    if (firstFailure_ == CRYPTO_ERROR_SUCCESS) {
      firstFailure_ = error;
    }
    return error == CRYPTO_ERROR_SUCCESS;
  }
  /* The locator code of the run: the converted first failure, or 10 when the run stopped on a
   * condition of its own. */
  KeyLocatorError Error() const {
    return firstFailure_ != CRYPTO_ERROR_SUCCESS ? KeyLocatorFromCrypto(firstFailure_)
                                                 : KEYLOCATOR_ERROR_CRYPTO_FAILED;
  }

 private:
  CryptoError firstFailure_ = CRYPTO_ERROR_SUCCESS;
};

/* Zeroes and frees a buffer that held a secret; NULL allowed. */
void KeyLocatorWipeAndFree(void *buffer, size_t length);
/* Zeroes a string's bytes before it goes away. */
void KeyLocatorWipeString(std::string *text);

/* The cache's key for uniqueId (a new reference), or NULL when absent or disabled. */
CryptoKey *KeyLocatorCacheLookup(KeyLocatorCache *cache, const char *uniqueId);
/* Adds a new reference to key under uniqueId: 3 when disabled, 4 when already present. */
KeyLocatorError KeyLocatorCacheAdd(KeyLocatorCache *cache, const char *uniqueId, CryptoKey *key);
/* The cache's own follow callback. */
void KeyLocatorCacheGetCallback(KeyLocatorCache *cache, KeyLocatorFollowCallback *callback,
                                void **callbackData);

/* The URL word of a role, or NULL for an unknown role number. */
const char *KeyLocatorRoleName(int role);
