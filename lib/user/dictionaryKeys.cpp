/*
 * The dictionary's side of its encrypted part: the key-safe work is done by the table the crypto
 * module installs (dictionaryCrypto.h). Without one, encrypted dictionaries stay locked.
 */
#include <atomic>

#include "dictionaryCrypto.h"
#include "dictionaryInt.h"
#include "log.h"

namespace {

// Forwards each key operation to a table of functions installed at run time. One atomic pointer
// holds that table, and an operation loads it at most once, so a swap in the middle of a call
// cannot mix two tables. Output parameters are reset before the table is consulted, so they are
// null or empty when none is installed.
std::atomic<const DictionaryCryptoOps *> installedOps{nullptr};

// The name passed in serves only the log line. The acquire load pairs with the exchange in
// Dictionary_SetCryptoOps, so a table's contents are visible once its pointer is.
const DictionaryCryptoOps *CryptoOps(const char *function) {
  const DictionaryCryptoOps *ops = installedOps.load(std::memory_order_acquire);
  if (ops == nullptr) {
    Log("%s: dictionary encryption is not available in this program.\n", function);
  }
  return ops;
}

}  // namespace

// Returns the previous table, so a caller can put it back. Only the pointer is kept: the table
// must outlive its use here.
const DictionaryCryptoOps *Dictionary_SetCryptoOps(const DictionaryCryptoOps *ops) {
  return installedOps.exchange(ops, std::memory_order_acq_rel);
}

bool DictionaryUnlockData(const char *keySafeText, const char *encryptedData,
                          KeyLocatorCache *cache, KeySafeUserRing *userRing, KeySafe **keySafe,
                          KeySafeUserRing **keyRing, std::string *secretLines) {
  *keySafe = nullptr;
  *keyRing = nullptr;
  secretLines->clear();
  const DictionaryCryptoOps *ops = CryptoOps("Dictionary_Unlock");
  return ops != nullptr && ops->unlockData(keySafeText, encryptedData, cache, userRing, keySafe,
                                           keyRing, secretLines);
}

bool DictionaryEncryptData(KeySafe *keySafe, KeySafeUserRing *keyRing, const std::string &secret,
                           std::string *keySafeText, std::string *encryptedData) {
  keySafeText->clear();
  encryptedData->clear();
  const DictionaryCryptoOps *ops = CryptoOps("DictionaryEncryptData");
  return ops != nullptr && ops->encryptData(keySafe, keyRing, secret, keySafeText, encryptedData);
}

bool DictionaryCreateKeys(KeySafeUserRing *userRing, KeySafe **keySafe, KeySafeUserRing **keyRing) {
  *keySafe = nullptr;
  *keyRing = nullptr;
  const DictionaryCryptoOps *ops = CryptoOps("Dictionary_Rekey");
  return ops != nullptr && ops->createKeys(userRing, keySafe, keyRing);
}

bool DictionaryCopyKeys(KeySafe *keySafe, KeySafeUserRing *userRing, KeySafe **keySafeCopy,
                        KeySafeUserRing **keyRingCopy) {
  *keySafeCopy = nullptr;
  *keyRingCopy = nullptr;
  // Having no keys to copy counts as success, even without a table.
  if (keySafe == nullptr && userRing == nullptr) {
    return true;
  }
  const DictionaryCryptoOps *ops = CryptoOps("Dictionary_SetEncryptionKeys");
  return ops != nullptr && ops->copyKeys(keySafe, userRing, keySafeCopy, keyRingCopy);
}

void DictionaryFreeKeys(KeySafe *keySafe, KeySafeUserRing *keyRing) {
  // Keys exist only where a table made them.
  if (keySafe == nullptr && keyRing == nullptr) {
    return;
  }
  // Loaded directly, not through CryptoOps, so a missing table is not logged here.
  const DictionaryCryptoOps *ops = installedOps.load(std::memory_order_acquire);
  if (ops != nullptr) {
    ops->freeKeys(keySafe, keyRing);
  }
}
