/*
 * The encrypted part of dictionaries: the secret lines travel encrypted (with a MAC) under a data
 * key, and the data key travels sealed in a key safe that the user's keys open. The dictionary
 * keeps the unlocked safe and a ring holding the data key; it reaches these functions through
 * the table installed below.
 */
#include "dictionaryCrypto.h"

#include <cstdlib>
#include <cstring>

#include "base64.h"
#include "crypto.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "keySafe.h"
#include "log.h"

namespace {

// Moves a dictionary's secret lines between plain text and base-64 ciphertext, and manages the
// keys for it. Unlocking opens the key safe with the user's ring, puts the data key in a ring of
// its own and decrypts the lines; encrypting takes the data key back out of that ring and exports
// the safe next to the new ciphertext. Other functions create, copy and free the safe and ring as
// a pair. The functions are reached through a table that a static object registers during
// start-up. Both directions must name the same MAC, hence the shared constant.
constexpr const char *kMacName = "HMAC-SHA-1";

/* A new ring holding only key. */
KeySafeUserRing *RingOfKey(CryptoKey *key) {
  KeySafeUserRing *ring = nullptr;
  if (KeySafeUserRing_Create(&ring) != KEYSAFE_ERROR_SUCCESS) {
    return nullptr;
  }
  // Both callers release their own reference to the key afterwards, whatever this function
  // returns.
  if (KeySafeUserRing_AddRawKey(ring, key) != KEYSAFE_ERROR_SUCCESS) {
    KeySafeUserRing_Destroy(ring);
    return nullptr;
  }
  return ring;
}

// Hands out the safe and the ring only when every step worked; on failure both outputs are null
// and secretLines is empty. The caller owns the two objects on success.
bool DictionaryUnlockData(const char *keySafeText, const char *encryptedData,
                          KeyLocatorCache *cache, KeySafeUserRing *userRing, KeySafe **keySafe,
                          KeySafeUserRing **keyRing, std::string *secretLines) {
  static const char *const function = "Dictionary_Unlock";
  *keySafe = nullptr;
  *keyRing = nullptr;
  secretLines->clear();
  if (keySafeText == nullptr) {
    return false;
  }
  KeySafe *safe = nullptr;
  CryptoKey *dataKey = nullptr;
  if (KeySafe_ImportAndUnlock(cache, keySafeText, strlen(keySafeText), userRing, &safe, &dataKey) !=
      KEYSAFE_ERROR_SUCCESS) {
    return false;
  }
  KeySafeUserRing *ring = RingOfKey(dataKey);
  if (ring == nullptr) {
    CryptoKey_Release(dataKey);
    KeySafe_Destroy(safe);
    return false;
  }
  // A key safe without encrypted data still counts as unlocked, with empty secret lines. Once
  // there is data, success has to be earned by the last branch below.
  bool unlocked = true;
  if (encryptedData != nullptr) {
    unlocked = false;
    uint8_t *encrypted = nullptr;
    size_t encryptedLength = 0;
    const CryptoKeyedHash *mac = nullptr;
    CryptoError error = CRYPTO_ERROR_SUCCESS;
    uint8_t *plaintext = nullptr;
    size_t plaintextLength = 0;
    // Each branch runs only if the steps before it succeeded, so the first failure is logged and
    // skips the rest, and the cleanup below serves them all.
    if (!Base64_DecodeAlloc(encryptedData, &encrypted, &encryptedLength)) {
      Log("%s: base-64 decoding failed", function);
    } else if ((error = CryptoKeyedHash_FromString(kMacName, &mac)) != CRYPTO_ERROR_SUCCESS) {
      Log("%s: CryptoKeyedHash_FromString failed: %s.\n", function, CryptoError_ToString(error));
    } else if ((error = CryptoKey_DecryptWithMAC(dataKey, mac, encrypted, encryptedLength,
                                                 &plaintext, &plaintextLength)) !=
               CRYPTO_ERROR_SUCCESS) {
      Log("%s: CryptoKey_DecryptWithMAC failed: %s.\n", function, CryptoError_ToString(error));
    } else {
      // The length is passed along because the decrypted bytes need not end in a NUL.
      secretLines->assign(reinterpret_cast<const char *>(plaintext), plaintextLength);
      Crypto_WipeAndFree(plaintext, plaintextLength);
      // Writing ends the secret lines with one newline more; without dropping it every save
      // would add a blank line.
      if (!secretLines->empty() && secretLines->back() == '\n') {
        // Just one newline goes: text ending in two keeps the first.
        secretLines->pop_back();
      }
      unlocked = true;
    }
    Crypto_WipeAndFree(encrypted, encryptedLength);
  }
  // The ring is what carries the data key from here on; the local reference is dropped on success
  // and failure alike.
  CryptoKey_Release(dataKey);
  if (!unlocked) {
    KeySafeUserRing_Destroy(ring);
    KeySafe_Destroy(safe);
    return false;
  }
  *keySafe = safe;
  *keyRing = ring;
  return true;
}

// Fills both texts or neither, so a caller never gets ciphertext without the safe that holds its
// key. The texts are cleared first, and encryptedData once more if the export fails.
bool DictionaryEncryptData(KeySafe *keySafe, KeySafeUserRing *keyRing, const std::string &secret,
                           std::string *keySafeText, std::string *encryptedData) {
  static const char *const function = "DictionaryEncryptData";
  keySafeText->clear();
  encryptedData->clear();
  CryptoKey *dataKey = nullptr;
  // Index 0 is the data key, since RingOfKey puts a single key in the ring.
  KeySafeError safeError = KeySafeUserRing_GetKey(keyRing, 0, &dataKey);
  if (safeError != KEYSAFE_ERROR_SUCCESS) {
    Log("%s: error encrypting data: %s.\n", function, KeySafeError_ToString(safeError));
    return false;
  }
  const CryptoKeyedHash *mac = nullptr;
  CryptoError error = CryptoKeyedHash_FromString(kMacName, &mac);
  if (error != CRYPTO_ERROR_SUCCESS) {
    Log("%s: CryptoKeyedHash_FromString failed: %s.\n", function, CryptoError_ToString(error));
    CryptoKey_Release(dataKey);
    return false;
  }
  uint8_t *encrypted = nullptr;
  size_t encryptedLength = 0;
  error = CryptoKey_EncryptWithMAC(dataKey, mac, reinterpret_cast<const uint8_t *>(secret.data()),
                                   secret.size(), &encrypted, &encryptedLength);
  // Released before the result is tested, so both outcomes are covered.
  CryptoKey_Release(dataKey);
  if (error != CRYPTO_ERROR_SUCCESS) {
    Log("%s: error encrypting data: %s.\n", function, CryptoError_ToString(error));
    return false;
  }
  char *encoded = nullptr;
  bool encodedOk = Base64_EncodeAlloc(encrypted, encryptedLength, &encoded);
  Crypto_WipeAndFree(encrypted, encryptedLength);
  if (!encodedOk) {
    Log("%s: error encrypting data: %s.\n", function, CryptoError_ToString(CRYPTO_ERROR_NOMEM));
    return false;
  }
  encryptedData->assign(encoded);
  free(encoded);
  char *text = nullptr;
  size_t length = 0;
  // Exporting reads only the safe's locator, so it would work on a locked safe too.
  safeError = KeySafe_Export(keySafe, &text, &length);
  if (safeError != KEYSAFE_ERROR_SUCCESS) {
    Log("%s: error exporting key safe: %s.\n", function, KeySafeError_ToString(safeError));
    // The ciphertext was already stored; take it back so that failure leaves both texts empty.
    encryptedData->clear();
    return false;
  }
  keySafeText->assign(text);
  free(text);
  return true;
}

// Makes a new data key sealed under every key of userRing, plus the ring that
// DictionaryEncryptData will read it from.
bool DictionaryCreateKeys(KeySafeUserRing *userRing, KeySafe **keySafe, KeySafeUserRing **keyRing) {
  *keySafe = nullptr;
  *keyRing = nullptr;
  // The null value matters: it makes KeySafe_CreateForKey generate a key instead of sealing a
  // given one.
  CryptoKey *dataKey = nullptr;
  KeySafe *safe = nullptr;
  if (KeySafe_CreateForKey(userRing, &dataKey, &safe, nullptr, nullptr) != KEYSAFE_ERROR_SUCCESS) {
    return false;
  }
  KeySafeUserRing *ring = RingOfKey(dataKey);
  // One release here serves both the failed and the successful ring.
  CryptoKey_Release(dataKey);
  if (ring == nullptr) {
    KeySafe_Destroy(safe);
    return false;
  }
  *keySafe = safe;
  *keyRing = ring;
  return true;
}

// Copies whichever of the two is present. A null input gives a null copy and still counts as
// success; a failed copy leaves both outputs null.
bool DictionaryCopyKeys(KeySafe *keySafe, KeySafeUserRing *userRing, KeySafe **keySafeCopy,
                        KeySafeUserRing **keyRingCopy) {
  *keySafeCopy = nullptr;
  *keyRingCopy = nullptr;
  if (keySafe != nullptr && KeySafe_Clone(keySafe, keySafeCopy) != KEYSAFE_ERROR_SUCCESS) {
    return false;
  }
  if (userRing != nullptr &&
      KeySafeUserRing_Clone(userRing, keyRingCopy) != KEYSAFE_ERROR_SUCCESS) {
    // Undoes the first copy. It is null if there was no safe to copy, which KeySafe_Destroy
    // accepts.
    KeySafe_Destroy(*keySafeCopy);
    *keySafeCopy = nullptr;
    return false;
  }
  return true;
}

void DictionaryFreeKeys(KeySafe *keySafe, KeySafeUserRing *keyRing) {
  KeySafe_Destroy(keySafe);
  KeySafeUserRing_Destroy(keyRing);
}

// Designated initializers in C++ must follow the order in which the struct declares its members,
// so a new entry can't go just anywhere.
const DictionaryCryptoOps dictionaryCryptoOps = {
    .unlockData = DictionaryUnlockData,
    .encryptData = DictionaryEncryptData,
    .createKeys = DictionaryCreateKeys,
    .copyKeys = DictionaryCopyKeys,
    .freeKeys = DictionaryFreeKeys,
};

/* Installed before main runs. Nothing in a program refers to this file, so the crypto target
 * asks the linker to keep it (see its CMakeLists.txt). */
struct DictionaryCryptoInstaller {
  // Only the address is passed on; the table has static storage, so the pointer stays valid until
  // the program ends.
  DictionaryCryptoInstaller() { Dictionary_SetCryptoOps(&dictionaryCryptoOps); }
} dictionaryCryptoInstaller;

}  // namespace

extern "C" {
/* The symbol the linker is told to keep. */
extern const char CryptoDictionaryServices;
// A const at namespace scope has internal linkage by default. The extern declaration before it
// makes the symbol visible to the linker, and the C linkage keeps its name unmangled.
const char CryptoDictionaryServices = 0;
}
