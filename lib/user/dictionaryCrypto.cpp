/*
 * The encrypted part of dictionaries. Key safes and keyed encryption are not available in this
 * build, so an encrypted dictionary cannot be unlocked and none can be created; its entries stay
 * as they are in the file, and it is written back as read.
 */
#include "dictionaryInt.h"
#include "log.h"

bool DictionaryUnlockData(const char *, const char *, KeyLocatorCache *, KeySafeUserRing *,
                          KeySafe **keySafe, KeySafeUserRing **keyRing, std::string *) {
  *keySafe = nullptr;
  *keyRing = nullptr;
  Log("%s: no key safe support.\n", "Dictionary_Unlock");
  return false;
}

bool DictionaryEncryptData(KeySafe *, KeySafeUserRing *, const std::string &, std::string *,
                           std::string *) {
  Log("%s: error encrypting data: %s.\n", "DictionaryEncryptData", "no key safe support");
  return false;
}

bool DictionaryCreateKeys(KeySafeUserRing *, KeySafe **keySafe, KeySafeUserRing **keyRing) {
  *keySafe = nullptr;
  *keyRing = nullptr;
  return false;
}

bool DictionaryCopyKeys(KeySafe *, KeySafeUserRing *, KeySafe **keySafeCopy,
                        KeySafeUserRing **keyRingCopy) {
  *keySafeCopy = nullptr;
  *keyRingCopy = nullptr;
  return false;
}

void DictionaryFreeKeys(KeySafe *, KeySafeUserRing *) {}
