/*
 * Following key locators to their keys, unwrapping pairs, and the cache of keys already found.
 */
#include "keyLocator.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <new>
#include <string>

#include "crypto.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "dictionary.h"
#include "errTable.h"
#include "keyLocatorInt.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "userlock.h"

namespace {

// Resolves a key locator to the key it stands for by following it step by step through a callback,
// decrypts locator pairs, and keeps found keys in a bounded cache that can be exported and
// imported. KeyLocator_GetKey asks the cache first, then loops over FollowOneStep until it holds a
// raw key, which it stores under the starting locator's id. The cache's lock guards its state:
// functions ending in Locked expect it to be held, the others take it through CacheGuard. Crypto
// failures collapse into one error code, with the cause kept per thread.
constexpr ErrTableEntry errorTable[] = {
    ERRTABLE_ENTRY(KEYLOCATOR_SUCCESS, "The operation completed successfully."),
    ERRTABLE_ENTRY(KEYLOCATOR_ERROR_NOMEM, "Memory exhausted."),
    ERRTABLE_ENTRY(KEYLOCATOR_ERROR_UNKNOWN, "Unknown error."),
    ERRTABLE_ENTRY(KEYLOCATOR_ERROR_CACHE_NOT_ENABLED, "Key locator cache not enabled."),
    ERRTABLE_ENTRY(KEYLOCATOR_ERROR_CACHE_COLLISION, "Collision in key locator cache."),
    ERRTABLE_ENTRY(KEYLOCATOR_ERROR_BAD_EXPORTED_CACHE, "Exported cache is bad."),
    ERRTABLE_ENTRY(KEYLOCATOR_ERROR_WRONG_TYPE, "Key locator is of the wrong type."),
    ERRTABLE_ENTRY(KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR, "Exported key locator is invalid."),
    ERRTABLE_ENTRY(KEYLOCATOR_ERROR_ILLEGAL_TYPE, "Illegal locator type."),
    ERRTABLE_ENTRY(KEYLOCATOR_ERROR_BAD_URL_ELEMENT, "Invalid element building URL."),
    ERRTABLE_ENTRY(KEYLOCATOR_ERROR_CRYPTO_FAILED, "Crypto operation failed."),
    ERRTABLE_ENTRY(KEYLOCATOR_ERROR_NOT_INITIALIZED, "KeyLocator module not initialized."),
    ERRTABLE_ENTRY(KEYLOCATOR_ERROR_NULL_CALLBACK, "NULL callback prevents locator follow."),
};

// Per thread, so that a failure on one thread does not replace the cause another thread is about
// to read.
thread_local CryptoError lastCryptoError = CRYPTO_ERROR_SUCCESS;

constexpr MX_Rank kCacheLockRank = 0xf0007080;
// Also the largest entry count that an import accepts.
constexpr size_t kCacheMaxEntries = 50;
/* Callbacks that keep handing back locators to follow would otherwise loop for ever. */
constexpr int kMaxFollowSteps = 16;
// Pass-phrase parameters come from files: a round count beyond this would stall the caller for
// hours. The bound is the one password unwrapping applies.
constexpr uint32_t kMaxPhraseRounds = 10000000;

// The entry owns one reference to key, which has to be released wherever an entry is dropped.
struct CacheEntry {
  std::string uniqueId;
  CryptoKey *key;
};

}  // namespace

// The lock covers the other fields. The callback and its data are set at creation and not changed
// afterwards. The locked flag is written by CacheGuard alone, while the lock is held.
struct KeyLocatorCache {
  MXUserExclLock *lock;
  bool locked;
  KeyLocatorFollowCallback callback;
  void *callbackData;
  bool enabled;
  std::deque<CacheEntry> entries;  // newest at the front
};

namespace {

// Holds the cache lock for the length of a scope, so early returns release it too. Code inside
// such a scope calls the Locked helpers, because the public cache functions would take the lock a
// second time. Copying is disabled, since a copy would release the lock twice.
class CacheGuard {
 public:
  explicit CacheGuard(KeyLocatorCache *cache) : cache_(cache) {
    MXUser_AcquireExclLock(cache_->lock);
    cache_->locked = true;
  }
  ~CacheGuard() {
    // The flag is cleared before the release; afterwards another holder could already have set it.
    cache_->locked = false;
    MXUser_ReleaseExclLock(cache_->lock);
  }
  CacheGuard(const CacheGuard &) = delete;
  CacheGuard &operator=(const CacheGuard &) = delete;

 private:
  KeyLocatorCache *cache_;
};

/* Caller holds the lock. */
void CacheClearLocked(KeyLocatorCache *cache) {
  for (CacheEntry &entry : cache->entries) {
    // The id is wiped first because clear() frees the string memory without erasing it.
    KeyLocatorWipeString(&entry.uniqueId);
    CryptoKey_Release(entry.key);
  }
  cache->entries.clear();
}

// Compares ids without regard to case. A disabled cache finds nothing, even if it still has
// entries. The pointer leads into the deque, so it may be used only while the lock is held and the
// entries are unchanged.
CacheEntry *CacheFindLocked(KeyLocatorCache *cache, const char *uniqueId) {
  if (!cache->enabled || uniqueId == nullptr) {
    return nullptr;
  }
  for (CacheEntry &entry : cache->entries) {
    if (strcasecmp(entry.uniqueId.c_str(), uniqueId) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

// Takes its own reference to key, so the caller still has to release its own. An id that is
// already present is refused, not replaced.
KeyLocatorError CacheAddLocked(KeyLocatorCache *cache, const char *uniqueId, CryptoKey *key) {
  if (!cache->enabled) {
    return KEYLOCATOR_ERROR_CACHE_NOT_ENABLED;
  }
  if (uniqueId == nullptr || key == nullptr) {
    return KEYLOCATOR_ERROR_WRONG_TYPE;
  }
  if (CacheFindLocked(cache, uniqueId) != nullptr) {
    return KEYLOCATOR_ERROR_CACHE_COLLISION;
  }
  // Makes room by age of insertion: with 50 entries stored, the 51st pushes out the one at the
  // back. Lookups do not move entries, so frequent use does not protect a key from this.
  if (cache->entries.size() >= kCacheMaxEntries) {
    CacheEntry &oldest = cache->entries.back();
    KeyLocatorWipeString(&oldest.uniqueId);
    CryptoKey_Release(oldest.key);
    cache->entries.pop_back();
  }
  cache->entries.push_front({uniqueId, CryptoKey_Ref(key)});
  return KEYLOCATOR_SUCCESS;
}

/* Derives the key of a phrase locator from the pass phrase. */
KeyLocatorError DerivePhraseKey(const KeyLocatorClassData *classData, const uint8_t *passPhrase,
                                size_t passPhraseLength, CryptoKey **key) {
  *key = nullptr;
  if (classData->phrase.params == nullptr) {
    return KEYLOCATOR_ERROR_CRYPTO_FAILED;
  }
  CryptoDict *params = nullptr;
  KeyLocatorError result = KeyLocatorFromCrypto(
      CryptoDict_Import(classData->phrase.params, classData->phrase.paramsLength, &params));
  if (result != KEYLOCATOR_SUCCESS) {
    return result;
  }
  const CryptoPass2Key *pass2Key = nullptr;
  const CryptoCipher *cipher = nullptr;
  uint32_t rounds = 0;
  uint8_t *salt = nullptr;
  size_t saltLength = 0;
  CryptoSteps step;
  // The chain stops at the first failure, so the key derivation runs only with every parameter
  // read and checked. The round count is tested against both bounds before the cast to int, where
  // it then fits.
  if (step(CryptoPass2Key_FromString(CryptoDict_Get(params, "pass2key"), &pass2Key)) &&
      step(CryptoCipher_FromString(CryptoDict_Get(params, "cipher"), &cipher)) &&
      step(CryptoDict_GetUint(params, "rounds", &rounds)) && rounds > 0 &&
      rounds <= kMaxPhraseRounds &&
      step(CryptoDict_GetBase64(params, "salt", &salt, &saltLength)) && salt != nullptr &&
      step(CryptoPass2Key_MakeKey(pass2Key, cipher, static_cast<int>(rounds), passPhrase,
                                  passPhraseLength, &salt, &saltLength, key))) {
    result = KEYLOCATOR_SUCCESS;
  } else {
    result = step.Error();
    *key = nullptr;
  }
  // Success and failure both come through here, so salt and dictionary are released once.
  Crypto_WipeAndFree(salt, saltLength);
  CryptoDict_Free(params);
  return result;
}

/* One step along a class-data locator: the key it names, as a rawkey locator, or the next
 * locator. */
KeyLocatorError FollowOneStep(KeyLocatorCache *cache, const KeyLocator *locator,
                              KeyLocatorFollowCallback callback, void *callbackData,
                              KeyLocator **next) {
  *next = nullptr;
  KeyLocatorClassData *classData = KeyLocator_GetClassData(locator);
  if (classData == nullptr) {
    return KEYLOCATOR_ERROR_WRONG_TYPE;
  }
  // A callback passed by the caller wins and keeps its own data. Otherwise function and data both
  // come from the cache, so they always belong together.
  if (callback == nullptr && cache != nullptr) {
    KeyLocatorCacheGetCallback(cache, &callback, &callbackData);
  }
  if (callback == nullptr) {
    return KEYLOCATOR_ERROR_NULL_CALLBACK;
  }
  uint8_t *buffer = nullptr;
  size_t length = 0;
  // The cache lock is not held here, so the callback may use the cache itself. The buffer it fills
  // belongs to this function from then on, and is wiped and freed even when the callback fails.
  if (!callback(cache, callbackData, classData, &buffer, &length)) {
    KeyLocatorWipeAndFree(buffer, length);
    return KEYLOCATOR_ERROR_UNKNOWN;
  }
  KeyLocatorError error;
  // The type decides what the buffer means: the pass phrase for a phrase locator, otherwise the
  // URL text of the next locator.
  if (classData->type == KEYLOCATOR_TYPE_PHRASE) {
    CryptoKey *key = nullptr;
    // Gives the derivation a valid pointer when the callback returns no buffer.
    static const uint8_t emptyPhrase[1] = {0};
    error = DerivePhraseKey(classData, buffer == nullptr ? emptyPhrase : buffer, length, &key);
    if (error == KEYLOCATOR_SUCCESS) {
      error = KeyLocator_CreateRawKey(key, next);
      // The local reference is given up whether or not the raw-key locator was created.
      CryptoKey_Release(key);
    }
  } else if (buffer == nullptr || length == 0 || buffer[length - 1] == '\0') {
    error = KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
  } else {
    // The buffer has no terminator, but KeyLocator_FromUrl gets no length; the string supplies the
    // terminator and is wiped after use.
    std::string url(reinterpret_cast<const char *>(buffer), length);
    error = KeyLocator_FromUrl(url.c_str(), next);
    KeyLocatorWipeString(&url);
  }
  KeyLocatorWipeAndFree(buffer, length);
  return error;
}

}  // namespace

// Never returns null; codes without an entry get a fixed text. The result must not be freed.
const char *KeyLocatorError_ToString(KeyLocatorError error) {
  const ErrTableEntry *entry = ErrTable_Lookup(errorTable, error);
  return entry != nullptr ? entry->message : "Unknown KeyLocator error.";
}

// Keeps the detailed cause for KeyLocator_GetLastCryptoError before reducing it to the general
// code. Success leaves the stored cause as it is.
KeyLocatorError KeyLocatorFromCrypto(CryptoError error) {
  if (error == CRYPTO_ERROR_SUCCESS) {
    return KEYLOCATOR_SUCCESS;
  }
  lastCryptoError = error;
  return KEYLOCATOR_ERROR_CRYPTO_FAILED;
}

// Reports the latest Crypto failure recorded on this thread. Since success does not reset it, read
// it right after a failing call.
CryptoError KeyLocator_GetLastCryptoError(void) {
  return lastCryptoError;
}

// The extra reference is taken while the lock is held, so an eviction on another thread cannot
// release the key before the caller has it. The caller releases the result; null means not found
// or cache disabled.
CryptoKey *KeyLocatorCacheLookup(KeyLocatorCache *cache, const char *uniqueId) {
  CacheGuard guard(cache);
  CacheEntry *entry = CacheFindLocked(cache, uniqueId);
  return entry == nullptr ? nullptr : CryptoKey_Ref(entry->key);
}

KeyLocatorError KeyLocatorCacheAdd(KeyLocatorCache *cache, const char *uniqueId, CryptoKey *key) {
  CacheGuard guard(cache);
  return CacheAddLocked(cache, uniqueId, key);
}

// Copies the pair under the lock, so that the callback can then be run without it.
void KeyLocatorCacheGetCallback(KeyLocatorCache *cache, KeyLocatorFollowCallback *callback,
                                void **callbackData) {
  CacheGuard guard(cache);
  *callback = cache->callback;
  *callbackData = cache->callbackData;
}

// On success the caller owns a reference in *key. For example, a locator whose callback returns
// the URL of a phrase locator takes three rounds: step 0 yields the phrase locator, step 1 derives
// its key as a raw-key locator, and step 2 reads the key.
KeyLocatorError KeyLocator_GetKey(KeyLocatorCache *cache, const KeyLocator *locator, bool useCache,
                                  KeyLocatorFollowCallback callback, void *callbackData,
                                  CryptoKey **key) {
  *key = nullptr;
  if (locator == nullptr) {
    return KEYLOCATOR_ERROR_WRONG_TYPE;
  }
  // useCache governs both lookup and storing. Even when it is false, the cache can still supply
  // the callback.
  bool cacheable = cache != nullptr && useCache && KeyLocatorIsCacheable(locator->type);
  // Taken from the caller's locator, not from the clone, so it stays valid while the loop destroys
  // its working locators.
  const char *uniqueId = cacheable ? locator->u.classData->uniqueId : nullptr;
  if (cacheable) {
    *key = KeyLocatorCacheLookup(cache, uniqueId);
    if (*key != nullptr) {
      return KEYLOCATOR_SUCCESS;
    }
  }
  KeyLocator *current = nullptr;
  // The loop destroys each locator it leaves behind, so it works on a copy and the caller's
  // locator is untouched.
  KeyLocatorError error = KeyLocator_Clone(locator, &current);
  for (int step = 0; error == KEYLOCATOR_SUCCESS; step++) {
    if (current->type == KEYLOCATOR_TYPE_RAWKEY) {
      error = KeyLocator_GetRawKey(current, key);
      if (error == KEYLOCATOR_SUCCESS && cacheable) {
        // The result is ignored on purpose of the control flow: a disabled cache, or an id that
        // another thread added meanwhile, must not turn a found key into an error.
        KeyLocatorCacheAdd(cache, uniqueId, *key);
      }
      break;
    }
    // Steps 0 to 15 may follow a locator; if the 17th round still finds no raw key, the chain is
    // given up.
    if (step == kMaxFollowSteps) {
      error = KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
      break;
    }
    KeyLocator *next = nullptr;
    error = FollowOneStep(cache, current, callback, callbackData, &next);
    KeyLocator_Destroy(current);
    current = next;
  }
  KeyLocator_Destroy(current);
  return error;
}

// Decrypts the pair's data with a key the caller already has. The result is a malloc buffer owned
// by the caller, with a NUL after the data that length does not count.
KeyLocatorError KeyLocator_UnwrapPair(KeyLocatorCache *cache, const KeyLocator *pair,
                                      CryptoKey *key, bool useCache, uint8_t **data,
                                      size_t *length) {
  *data = nullptr;
  *length = 0;
  const KeyLocatorPair *pairData = KeyLocator_GetPairData(pair);
  if (pairData == nullptr || key == nullptr) {
    return KEYLOCATOR_ERROR_WRONG_TYPE;
  }
  if (pairData->mac == nullptr || pairData->data == nullptr) {
    return KEYLOCATOR_ERROR_CRYPTO_FAILED;
  }
  uint8_t *plaintext = nullptr;
  size_t plaintextLength = 0;
  KeyLocatorError error = KeyLocatorFromCrypto(CryptoKey_DecryptWithMAC(
      key, pairData->mac, pairData->data, pairData->dataLength, &plaintext, &plaintextLength));
  if (error != KEYLOCATOR_SUCCESS) {
    return error;
  }
  // The extra byte holds the terminator and keeps the request above zero when the plaintext is
  // empty.
  auto *copy = static_cast<uint8_t *>(malloc(plaintextLength + 1));
  if (copy == nullptr) {
    Crypto_WipeAndFree(plaintext, plaintextLength);
    return KEYLOCATOR_ERROR_NOMEM;
  }
  // An empty plaintext may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (plaintextLength != 0) {
    memcpy(copy, plaintext, plaintextLength);
  }
  copy[plaintextLength] = '\0';
  Crypto_WipeAndFree(plaintext, plaintextLength);
  // Reached only after the decryption with MAC succeeded, so a key that does not fit the pair is
  // never cached. The result is ignored, since the data is valid whether or not the key gets
  // stored.
  if (cache != nullptr && useCache && pairData->locator != nullptr &&
      KeyLocatorIsCacheable(pairData->locator->type)) {
    KeyLocatorCacheAdd(cache, pairData->locator->u.classData->uniqueId, key);
  }
  *data = copy;
  *length = plaintextLength;
  return KEYLOCATOR_SUCCESS;
}

// The new cache starts out disabled: until KeyLocatorCache_Enable is called, lookups find nothing
// and adding fails.
bool KeyLocatorCache_Create(KeyLocatorFollowCallback callback, void *callbackData,
                            KeyLocatorCache **cache) {
  *cache = nullptr;
  // The empty parentheses zero the plain fields, which is what makes enabled and locked start as
  // false.
  auto *created = new (std::nothrow) KeyLocatorCache();
  if (created == nullptr) {
    return false;
  }
  created->lock = MXUser_CreateExclLock("keyLocatorLock", kCacheLockRank);
  if (created->lock == nullptr) {
    delete created;
    return false;
  }
  created->callback = callback;
  created->callbackData = callbackData;
  *cache = created;
  return true;
}

// Accepts null. No other thread may still be using the cache, because the lock itself goes away.
void KeyLocatorCache_Destroy(KeyLocatorCache *cache) {
  if (cache == nullptr) {
    return;
  }
  {
    // The guard has its own block so that it releases the lock before the lock is destroyed and
    // the cache deleted.
    CacheGuard guard(cache);
    CacheClearLocked(cache);
  }
  MXUser_DestroyExclLock(cache->lock);
  delete cache;
}

void KeyLocatorCache_Enable(KeyLocatorCache *cache) {
  CacheGuard guard(cache);
  cache->enabled = true;
}

// Keeps the entries; they are hidden while the cache is disabled and can be found again after
// enabling. Use KeyLocatorCache_Clear to drop the keys.
void KeyLocatorCache_Disable(KeyLocatorCache *cache) {
  CacheGuard guard(cache);
  cache->enabled = false;
}

void KeyLocatorCache_Clear(KeyLocatorCache *cache) {
  CacheGuard guard(cache);
  CacheClearLocked(cache);
}

// Writes a dictionary with "size" and, per entry, "uniqueId0" and "expKey0", "uniqueId1" and
// "expKey1" and so on, newest first. The keys are exported under a password. The caller owns the
// malloc buffer, and its length includes the final NUL.
KeyLocatorError KeyLocatorCache_Export(KeyLocatorCache *cache, uint8_t **bytes, size_t *length) {
  *bytes = nullptr;
  *length = 0;
  // Held to the end of the function, so that "size" and the numbered entries describe the same
  // state.
  CacheGuard guard(cache);
  if (!cache->enabled) {
    return KEYLOCATOR_ERROR_CACHE_NOT_ENABLED;
  }
  CryptoDict *dict = nullptr;
  KeyLocatorError error = KeyLocatorFromCrypto(CryptoDict_Create(&dict));
  if (error != KEYLOCATOR_SUCCESS) {
    return error;
  }
  std::string password = KeyLocatorExportPassword();
  // The results of the plain setters are not tested one by one; CryptoDict_HasFailed is asked
  // before the dictionary is exported.
  CryptoDict_SetUint(dict, "size", cache->entries.size());
  int index = 0;
  for (const CacheEntry &entry : cache->entries) {
    char name[64];
    snprintf(name, sizeof name, "uniqueId%d", index);
    CryptoDict_Set(dict, name, entry.uniqueId.c_str());
    char *exported = nullptr;
    size_t exportedLength = 0;
    error = KeyLocatorFromCrypto(
        CryptoKey_Export(entry.key, password.c_str(), &exported, &exportedLength));
    if (error != KEYLOCATOR_SUCCESS) {
      break;
    }
    snprintf(name, sizeof name, "expKey%d", index);
    error = KeyLocatorFromCrypto(CryptoDict_SetBase64(
        dict, name, reinterpret_cast<const uint8_t *>(exported), exportedLength));
    // The exported key is wiped and freed before the result is examined, so both outcomes are
    // covered.
    Crypto_WipeAndFree(exported, exportedLength);
    if (error != KEYLOCATOR_SUCCESS) {
      break;
    }
    index++;
  }
  // Placed after the loop, where a normal end and a break meet, so the password is wiped either
  // way.
  KeyLocatorWipeString(&password);
  char *text = nullptr;
  size_t textLength = 0;
  if (error == KEYLOCATOR_SUCCESS) {
    CryptoSteps step;
    if (CryptoDict_HasFailed(dict) || !step(CryptoDict_Export(dict, false, &text, &textLength))) {
      error = step.Error();
    }
  }
  CryptoDict_Free(dict);
  if (error != KEYLOCATOR_SUCCESS) {
    return error;
  }
  auto *copy = static_cast<uint8_t *>(malloc(textLength + 1));
  if (copy == nullptr) {
    Crypto_WipeAndFree(text, textLength);
    return KEYLOCATOR_ERROR_NOMEM;
  }
  memcpy(copy, text, textLength);
  copy[textLength] = '\0';
  Crypto_WipeAndFree(text, textLength);
  *bytes = copy;
  *length = textLength + 1;
  return KEYLOCATOR_SUCCESS;
}

namespace {

// Reads back the names that KeyLocatorCache_Export writes. It may stop halfway with some entries
// already added; the caller clears them.
KeyLocatorError CacheImportLocked(KeyLocatorCache *cache, CryptoDict *dict) {
  uint32_t size = 0;
  KeyLocatorError error = KeyLocatorFromCrypto(CryptoDict_GetUint(dict, "size", &size));
  if (error != KEYLOCATOR_SUCCESS) {
    return error;
  }
  // The caller has emptied the cache, so up to 50 entries fit without one import evicting its own
  // keys.
  if (size > kCacheMaxEntries) {
    return KEYLOCATOR_ERROR_BAD_EXPORTED_CACHE;
  }
  std::string password = KeyLocatorExportPassword();
  for (uint32_t index = 0; index < size && error == KEYLOCATOR_SUCCESS; index++) {
    char name[64];
    snprintf(name, sizeof name, "uniqueId%u", index);
    const char *uniqueId = CryptoDict_Get(dict, name);
    // A missing name is reported by the special CryptoDict_NotFound pointer, so it is compared
    // with that and not with null.
    if (uniqueId == CryptoDict_NotFound) {
      error = KEYLOCATOR_ERROR_BAD_EXPORTED_CACHE;
      break;
    }
    snprintf(name, sizeof name, "expKey%u", index);
    uint8_t *exported = nullptr;
    size_t exportedLength = 0;
    CryptoKey *key = nullptr;
    CryptoSteps step;
    if (!step(CryptoDict_GetBase64(dict, name, &exported, &exportedLength)) ||
        !step(CryptoKey_Import(reinterpret_cast<const char *>(exported), exportedLength,
                               password.c_str(), &key))) {
      error = step.Error();
    } else {
      // An id that occurs twice in the export ends the import with a collision error.
      error = CacheAddLocked(cache, uniqueId, key);
      // The cache took its own reference if it stored the key, so the one from the import is
      // released in either case.
      CryptoKey_Release(key);
    }
    Crypto_WipeAndFree(exported, exportedLength);
  }
  KeyLocatorWipeString(&password);
  return error;
}

}  // namespace

// Replaces the contents, it does not merge: after a failure past the enabled check the cache is
// empty, never half filled. A disabled cache is left as it was.
KeyLocatorError KeyLocatorCache_Import(KeyLocatorCache *cache, const uint8_t *bytes,
                                       size_t length) {
  CacheGuard guard(cache);
  if (!cache->enabled) {
    return KEYLOCATOR_ERROR_CACHE_NOT_ENABLED;
  }
  // Old entries go before the input is even looked at, so a null bytes also empties the cache.
  CacheClearLocked(cache);
  if (bytes == nullptr) {
    return KEYLOCATOR_ERROR_CRYPTO_FAILED;
  }
  // The exported length counts the terminating NUL, which is not part of the text.
  size_t textLength = strnlen(reinterpret_cast<const char *>(bytes), length);
  CryptoDict *dict = nullptr;
  KeyLocatorError error = KeyLocatorFromCrypto(
      CryptoDict_Import(reinterpret_cast<const char *>(bytes), textLength, &dict));
  if (error != KEYLOCATOR_SUCCESS) {
    return error;
  }
  error = CacheImportLocked(cache, dict);
  CryptoDict_Free(dict);
  if (error != KEYLOCATOR_SUCCESS) {
    CacheClearLocked(cache);
  }
  return error;
}

namespace {

/* The "cipher" of a phrase locator's parameters (a new text). */
CryptoError CipherNameFromPassphrase(const KeyLocatorClassData *classData, char **cipherName) {
  *cipherName = nullptr;
  CryptoDict *params = nullptr;
  CryptoError error =
      CryptoDict_Import(classData->phrase.params == nullptr ? "" : classData->phrase.params,
                        classData->phrase.paramsLength, &params);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  const char *value = CryptoDict_Get(params, "cipher");
  if (value == CryptoDict_NotFound) {
    error = CRYPTO_ERROR_NAME_NOT_FOUND;
  } else if ((*cipherName = strdup(value)) == nullptr) {
    error = CRYPTO_ERROR_NOMEM;
  }
  CryptoDict_Free(params);
  return error;
}

}  // namespace

// Finds the cipher used by the pass-phrase locators of an encrypted configuration file. It reads
// just their parameters, so no pass phrase is needed. On success the caller frees *cipherName,
// which is null if the key safe holds no phrase locator; check for that as well as for the error.
KeyLocatorError KeyLocator_ExtractCipherFromConfigFile(const char *path, char **cipherName) {
  static const char *const function = "KeyLocator_ExtractCipherFromConfigFile";
  *cipherName = nullptr;
  Dictionary *dict = Dictionary_Create();
  if (!Dictionary_Load(dict, path)) {
    // Fetching the messages also resets them, so this load failure does not show up in a later
    // report.
    const char *messages = Msg_GetMessagesAndReset();
    Warning("%s: Can't load dictionary %s: %s\n", function, path,
            messages == nullptr ? "" : messages);
    Dictionary_Free(dict);
    return KEYLOCATOR_ERROR_UNKNOWN;
  }
  if (!Dictionary_IsEncrypted(dict)) {
    Warning("%s: Dictionary %s is not encrypted\n", function, path);
    Dictionary_Free(dict);
    return KEYLOCATOR_ERROR_UNKNOWN;
  }
  // The text is a separate allocation, so it can outlive the dictionary freed next and is freed
  // after the import.
  char *safeText = Dictionary_GetPlainStringFmt(dict, nullptr, "encryption.keySafe");
  Dictionary_Free(dict);
  if (safeText == nullptr) {
    Warning("%s: Can't find KeySafe\n", function);
    return KEYLOCATOR_ERROR_UNKNOWN;
  }
  KeySafe *safe = nullptr;
  KeySafeError safeError = KeySafe_Import(safeText, strlen(safeText), &safe);
  free(safeText);
  if (safeError != KEYSAFE_ERROR_SUCCESS) {
    Warning("%s: Failed to import the KeySafe: %s\n", function, KeySafeError_ToString(safeError));
    return KEYLOCATOR_ERROR_UNKNOWN;
  }
  KeyLocator *root = KeySafe_GetLocator(safe);
  KeyLocatorError result = KEYLOCATOR_SUCCESS;
  char *found = nullptr;
  for (KeyLocator *member = KeyLocator_FirstMember(root); member != nullptr;
       member = KeyLocator_NextMember(root, member)) {
    const KeyLocatorPair *pair = KeyLocator_GetPairData(member);
    // Incomplete members are reported and skipped, so they do not prevent an answer from the
    // others.
    if (pair == nullptr) {
      Warning("%s: Missing key locator pair.\n", function);
      continue;
    }
    if (pair->locator == nullptr) {
      Warning("%s: Missing locker.\n", function);
      continue;
    }
    if (KeyLocator_GetType(pair->locator) != KEYLOCATOR_TYPE_PHRASE) {
      continue;
    }
    char *name = nullptr;
    CryptoError cryptoError = CipherNameFromPassphrase(pair->locator->u.classData, &name);
    if (cryptoError != CRYPTO_ERROR_SUCCESS) {
      Warning("%s: Failed to get cipher name: %s\n", "KeyLocatorGetCipherNameFromPassphrase",
              CryptoError_ToString(cryptoError));
      // Unlike an incomplete member, a phrase locator whose cipher cannot be read ends the search
      // with an error.
      result = KeyLocatorFromCrypto(cryptoError);
      break;
    }
    // The first name becomes the reference and later ones must match it exactly, including case.
    // Two locators with "AES-256" succeed; adding one with "AES-128" fails the call, because no
    // single answer would be right.
    if (found == nullptr) {
      found = name;
    } else if (strcmp(found, name) != 0) {
      Warning("%s: Found passphrase key locators with different cipher types: %s %s\n", function,
              found, name);
      free(name);
      result = KEYLOCATOR_ERROR_CRYPTO_FAILED;
      break;
    } else {
      free(name);
    }
  }
  // The loop uses members and pairs that belong to the safe, so it is destroyed after the loop.
  // The found name is a separate copy and survives.
  KeySafe_Destroy(safe);
  if (result != KEYLOCATOR_SUCCESS) {
    free(found);
    return result;
  }
  *cipherName = found;
  return KEYLOCATOR_SUCCESS;
}
