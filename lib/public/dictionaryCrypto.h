/*
 * How dictionaries reach the key safes that seal their encrypted part. Key safes belong to the
 * crypto module, which sits above the dictionary, so the dictionary calls them through this
 * table. The crypto module installs it in every program it is linked into; without it an
 * encrypted dictionary can neither be unlocked nor written encrypted.
 */
#pragma once

#include <string>

struct KeySafe;
struct KeySafeUserRing;
struct KeyLocatorCache;

struct DictionaryCryptoOps {
  /* Opens keySafeText with the keys (cache or userRing); on success the safe, a ring holding
   * its data key and the decrypted secret lines (encryptedData may be NULL: no secret lines). */
  bool (*unlockData)(const char *keySafeText, const char *encryptedData, KeyLocatorCache *cache,
                     KeySafeUserRing *userRing, KeySafe **keySafe, KeySafeUserRing **keyRing,
                     std::string *secretLines);
  /* Encrypts the secret lines with the ring's data key: the exported safe text and the Base64
   * of the encrypted data. */
  bool (*encryptData)(KeySafe *keySafe, KeySafeUserRing *keyRing, const std::string &secret,
                      std::string *keySafeText, std::string *encryptedData);
  /* A new data key sealed in a new safe for userRing, and a ring holding that key. */
  bool (*createKeys)(KeySafeUserRing *userRing, KeySafe **keySafe, KeySafeUserRing **keyRing);
  /* Copies of a safe and a ring, either of which may be NULL. */
  bool (*copyKeys)(KeySafe *keySafe, KeySafeUserRing *userRing, KeySafe **keySafeCopy,
                   KeySafeUserRing **keyRingCopy);
  /* Frees a safe and a ring; NULL allowed. */
  void (*freeKeys)(KeySafe *keySafe, KeySafeUserRing *keyRing);
};

/* Installs ops (NULL removes them) and returns the table installed before. */
const DictionaryCryptoOps *Dictionary_SetCryptoOps(const DictionaryCryptoOps *ops);
