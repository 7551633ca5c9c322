/*
 * User key rings: the keys (and how each is found) that a user presents to open key safes, and
 * their text form.
 */
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "crypto.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "keySafeInt.h"
#include "log.h"

namespace {

constexpr const char *kDefaultRingPassword = "{5A1C9E07-B2D4-4e61-9F3A-7C08D2E6B41A}";
constexpr const char *kPassdataMacName = "HMAC-SHA-1";

/* The password that wraps the keys of exported rings. A setting, so that a site can change it;
 * its default keeps stored rings readable. */
std::string RingExportPassword() {
  // The setting comes back as an allocated string that this function owns, so it is copied into
  // result and then wiped before it is freed.
  char *password = Config_GetString(kDefaultRingPassword, "keySafe.ringExportPassword");
  if (password == nullptr) {
    return kDefaultRingPassword;
  }
  std::string result(password);
  Crypto_WipeAndFreeString(password);
  return result;
}

// Overwrites the characters before clearing, because clear() alone only resets the length and
// leaves the old bytes in memory. explicit_bzero is used since a plain memset of a buffer that is
// not read again may be optimized away.
void WipeString(std::string *text) {
  if (!text->empty()) {
    explicit_bzero(text->data(), text->size());
  }
  text->clear();
}

/* Frees a CryptoDict and the export text made from it on every path out. */
struct DictHolder {
  CryptoDict *dict = nullptr;
  ~DictHolder() { CryptoDict_Free(dict); }
};

// Makes an entry that can outlive its source: the locator and passdata are duplicated, while key
// and passkey are shared by taking another reference. The links stay null from calloc until
// KeySafeUserRingAppend sets them, and *copy stays null on every failure.
KeySafeError CloneEntry(const KeySafeUserRingEntry *source, KeySafeUserRingEntry **copy) {
  *copy = nullptr;
  auto *entry = static_cast<KeySafeUserRingEntry *>(calloc(1, sizeof(KeySafeUserRingEntry)));
  if (entry == nullptr) {
    return KEYSAFE_ERROR_MEM;
  }
  if (source->locator != nullptr &&
      KeyLocator_Clone(source->locator, &entry->locator) != KEYLOCATOR_SUCCESS) {
    // Nothing but the zeroed entry itself has been acquired at this point, so a plain free is
    // enough. Later failures go through KeySafeUserRingEntryFree, which also gives back the
    // locator and the key references.
    free(entry);
    return KEYSAFE_ERROR_LOCATOR;
  }
  if (source->key != nullptr) {
    entry->key = CryptoKey_Ref(source->key);
  }
  if (source->passkey != nullptr) {
    entry->passkey = CryptoKey_Ref(source->passkey);
  }
  if (source->passdata != nullptr) {
    // The extra byte keeps the request above zero, since malloc(0) may return null and would then
    // look like exhausted memory. It is not counted in passdataLength.
    entry->passdata = static_cast<uint8_t *>(malloc(source->passdataLength + 1));
    if (entry->passdata == nullptr) {
      KeySafeUserRingEntryFree(entry);
      return KEYSAFE_ERROR_MEM;
    }
    memcpy(entry->passdata, source->passdata, source->passdataLength);
    entry->passdataLength = source->passdataLength;
  }
  *copy = entry;
  return KEYSAFE_ERROR_SUCCESS;
}

// Builds an entry in two parts: the key reached by following a pass phrase locator, and an
// encrypted copy of the phrase itself that KeySafeUserRing_GetPassphrase can later decrypt. The
// entry joins the ring only when both are complete, so a failure leaves the ring as it was. The
// cache may be null, as KeySafeUserRing_AddPassphrase passes it.
KeySafeError AddPassphrase(KeySafeUserRing *ring, const char *passPhrase, const char *cipherName,
                           KeyLocatorCache *cache) {
  if (ring == nullptr || passPhrase == nullptr || cipherName == nullptr) {
    return KEYSAFE_ERROR_PARAM;
  }
  auto *entry = static_cast<KeySafeUserRingEntry *>(calloc(1, sizeof(KeySafeUserRingEntry)));
  if (entry == nullptr) {
    return KEYSAFE_ERROR_MEM;
  }
  // The phrase reaches the locator code through KeySafeStringCallback, which takes it as
  // callbackData. The const_cast is needed only for the void pointer; the callback reads the
  // phrase and does not change it.
  if (KeyLocator_CreatePhrase(cipherName, &entry->locator) != KEYLOCATOR_SUCCESS ||
      KeyLocator_GetKey(cache, entry->locator, true, KeySafeStringCallback,
                        const_cast<char *>(passPhrase), &entry->key) != KEYLOCATOR_SUCCESS) {
    KeySafeUserRingEntryFree(entry);
    return KEYSAFE_ERROR_LOCATOR;
  }
  const CryptoCipher *cipher = nullptr;
  const CryptoKeyedHash *mac = nullptr;
  // The phrase is encrypted under a newly generated passkey, not under the key derived from it.
  // The terminator is included, so "abc" is encrypted as 4 bytes. The MAC name must match the one
  // KeySafeUserRing_GetPassphrase uses, which is why both take kPassdataMacName.
  if (CryptoCipher_FromString(cipherName, &cipher) != CRYPTO_ERROR_SUCCESS ||
      CryptoKeyedHash_FromString(kPassdataMacName, &mac) != CRYPTO_ERROR_SUCCESS ||
      CryptoKey_Generate(cipher, &entry->passkey) != CRYPTO_ERROR_SUCCESS ||
      CryptoKey_EncryptWithMAC(entry->passkey, mac, reinterpret_cast<const uint8_t *>(passPhrase),
                               strlen(passPhrase) + 1, &entry->passdata,
                               &entry->passdataLength) != CRYPTO_ERROR_SUCCESS) {
    // Both fields are reset so that KeySafeUserRingEntryFree does not act on whatever a failed
    // step may have left in them.
    entry->passdata = nullptr;
    entry->passdataLength = 0;
    KeySafeUserRingEntryFree(entry);
    return KEYSAFE_ERROR_FAILED;
  }
  KeySafeUserRingAppend(ring, entry);
  return KEYSAFE_ERROR_SUCCESS;
}

/* Hands back the rawkey URL of the key in callbackData, so that following a locator through it
 * caches that key under the locator's id. */
bool RawKeyCallback(KeyLocatorCache *, void *callbackData, KeyLocatorClassData *, uint8_t **buffer,
                    size_t *length) {
  *buffer = nullptr;
  *length = 0;
  KeyLocator *rawKey = nullptr;
  if (KeyLocator_CreateRawKey(static_cast<CryptoKey *>(callbackData), &rawKey) !=
      KEYLOCATOR_SUCCESS) {
    return false;
  }
  char *url = nullptr;
  // The URL is a separate string, so the temporary locator can be destroyed before the result is
  // checked. On success the URL goes to the caller through *buffer, with a length that leaves out
  // the terminator.
  KeyLocatorError error = KeyLocator_ToUrl(rawKey, &url);
  KeyLocator_Destroy(rawKey);
  if (error != KEYLOCATOR_SUCCESS) {
    return false;
  }
  *buffer = reinterpret_cast<uint8_t *>(url);
  *length = strlen(url);
  return true;
}

/* The nested text of one entry. */
KeySafeError ExportEntry(const KeySafeUserRingEntry *entry, bool includePassphrases,
                         const std::string &password, char **text, size_t *length) {
  *text = nullptr;
  *length = 0;
  DictHolder holder;
  if (CryptoDict_Create(&holder.dict) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_FAILED;
  }
  char *url = nullptr;
  if (entry->locator == nullptr || KeyLocator_ToUrl(entry->locator, &url) != KEYLOCATOR_SUCCESS) {
    return KEYSAFE_ERROR_LOCATOR;
  }
  // The terminator is stored along with the URL, because ImportEntry rejects a locator whose last
  // byte is not zero.
  CryptoError error = CryptoDict_SetBase64(holder.dict, "locator",
                                           reinterpret_cast<const uint8_t *>(url), strlen(url) + 1);
  Crypto_WipeAndFreeString(url);
  // The URL has already been wiped and freed here, so this return has nothing of its own to give
  // back. An entry without a key can't be exported.
  if (error != CRYPTO_ERROR_SUCCESS || entry->key == nullptr) {
    return KEYSAFE_ERROR_FAILED;
  }
  char *exported = nullptr;
  size_t exportedLength = 0;
  // The key is wrapped with the ring export password before it enters the dictionary, and the
  // wrapped text is then encoded as Base64. The same password must be in force when the ring is
  // imported.
  if (CryptoKey_Export(entry->key, password.c_str(), &exported, &exportedLength) !=
      CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_FAILED;
  }
  error = CryptoDict_SetBase64(holder.dict, "key", reinterpret_cast<const uint8_t *>(exported),
                               exportedLength);
  Crypto_WipeAndFree(exported, exportedLength);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_FAILED;
  }
  // passdata is ciphertext that only passkey opens, so the two are written together or not at all.
  // An entry without passdata, such as one made by KeySafeUserRing_AddLocator, is exported without
  // either name even when pass phrases are asked for.
  if (includePassphrases && entry->passdata != nullptr) {
    if (entry->passkey == nullptr ||
        CryptoDict_SetBase64(holder.dict, "passdata", entry->passdata, entry->passdataLength) !=
            CRYPTO_ERROR_SUCCESS ||
        CryptoKey_Export(entry->passkey, password.c_str(), &exported, &exportedLength) !=
            CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_FAILED;
    }
    error = CryptoDict_SetBase64(holder.dict, "passkey",
                                 reinterpret_cast<const uint8_t *>(exported), exportedLength);
    Crypto_WipeAndFree(exported, exportedLength);
    if (error != CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_FAILED;
    }
  }
  // Checks the dictionary's own failure state as well as the results of the single calls, so that
  // an incomplete dictionary is not exported.
  if (CryptoDict_HasFailed(holder.dict) ||
      CryptoDict_Export(holder.dict, false, text, length) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_FAILED;
  }
  return KEYSAFE_ERROR_SUCCESS;
}

/* One entry from its nested text. */
KeySafeError ImportEntry(const uint8_t *bytes, size_t length, const std::string &password,
                         KeySafeUserRingEntry **imported) {
  *imported = nullptr;
  DictHolder holder;
  if (CryptoDict_Import(reinterpret_cast<const char *>(bytes), length, &holder.dict) !=
      CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_FAILED;
  }
  uint8_t *url = nullptr;
  size_t urlLength = 0;
  if (CryptoDict_GetBase64(holder.dict, "locator", &url, &urlLength) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_FAILED;
  }
  // The decoded bytes are about to be read as a C string, so they must end in a zero byte. The
  // length is tested first because url[urlLength - 1] would otherwise index out of bounds for an
  // empty value.
  if (urlLength == 0 || url[urlLength - 1] != '\0') {
    Crypto_WipeAndFree(url, urlLength);
    return KEYSAFE_ERROR_BAD_FORMAT;
  }
  auto *entry = static_cast<KeySafeUserRingEntry *>(calloc(1, sizeof(KeySafeUserRingEntry)));
  if (entry == nullptr) {
    Crypto_WipeAndFree(url, urlLength);
    return KEYSAFE_ERROR_MEM;
  }
  KeyLocatorError locatorError =
      KeyLocator_FromUrl(reinterpret_cast<const char *>(url), &entry->locator);
  Crypto_WipeAndFree(url, urlLength);
  if (locatorError != KEYLOCATOR_SUCCESS) {
    KeySafeUserRingEntryFree(entry);
    return KEYSAFE_ERROR_LOCATOR;
  }
  // Reverses the export of one key: decodes the Base64 value, then imports the text with the
  // password. It returns false when the name is missing as well as when the import fails.
  auto importKey = [&](const char *name, CryptoKey **key) {
    uint8_t *exported = nullptr;
    size_t exportedLength = 0;
    if (CryptoDict_GetBase64(holder.dict, name, &exported, &exportedLength) !=
        CRYPTO_ERROR_SUCCESS) {
      return false;
    }
    bool imported = CryptoKey_Import(reinterpret_cast<const char *>(exported), exportedLength,
                                     password.c_str(), key) == CRYPTO_ERROR_SUCCESS;
    Crypto_WipeAndFree(exported, exportedLength);
    // The entry is freed after a failed import, and KeySafeUserRingEntryFree releases every key
    // field that is not null, so the field must be null here.
    if (!imported) {
      *key = nullptr;
    }
    return imported;
  };
  if (!importKey("key", &entry->key)) {
    KeySafeUserRingEntryFree(entry);
    return KEYSAFE_ERROR_FAILED;
  }
  // Pass phrase data is optional, because an export may leave it out, and its absence is no error.
  // Once passdata is present, passkey must be there too and must import. The comparison is by
  // address, as CryptoDict_NotFound is a marker and not a text to compare.
  if (CryptoDict_Get(holder.dict, "passdata") != CryptoDict_NotFound) {
    if (CryptoDict_GetBase64(holder.dict, "passdata", &entry->passdata, &entry->passdataLength) !=
            CRYPTO_ERROR_SUCCESS ||
        !importKey("passkey", &entry->passkey)) {
      KeySafeUserRingEntryFree(entry);
      return KEYSAFE_ERROR_FAILED;
    }
  }
  *imported = entry;
  return KEYSAFE_ERROR_SUCCESS;
}

}  // namespace

// Also used on half-built entries, which is why the key fields are tested before release. Keys are
// only released, since clones and callers may hold references to the same key. The entry must not
// be linked in a ring any more, or the ring must be going away with it, as no links are repaired
// here.
void KeySafeUserRingEntryFree(KeySafeUserRingEntry *entry) {
  if (entry == nullptr) {
    return;
  }
  KeyLocator_Destroy(entry->locator);
  if (entry->key != nullptr) {
    CryptoKey_Release(entry->key);
  }
  if (entry->passkey != nullptr) {
    CryptoKey_Release(entry->passkey);
  }
  Crypto_WipeAndFree(entry->passdata, entry->passdataLength);
  free(entry);
}

// The entries form a circular doubly linked list: ring->entries is the first, and its prev is the
// last, so appending needs no walk. The ring takes ownership of entry, which
// KeySafeUserRing_Destroy later frees.
void KeySafeUserRingAppend(KeySafeUserRing *ring, KeySafeUserRingEntry *entry) {
  KeySafeUserRingEntry *first = ring->entries;
  if (first == nullptr) {
    // A single entry is its own neighbour on both sides, which lets the other branch work without
    // a special case for a ring of one.
    entry->next = entry;
    entry->prev = entry;
    ring->entries = entry;
  } else {
    entry->next = first;
    // The old last entry is read from first->prev here and on the next line, so first->prev may
    // change only after both. Adding C to A, B sets C.prev to B, then B.next to C, then A.prev to
    // C.
    entry->prev = first->prev;
    first->prev->next = entry;
    first->prev = entry;
  }
  ring->count++;
}

// A null phrase is answered with an allocated empty string, not with a failure; only a failed
// allocation returns false. The length leaves out the terminator, so "abc" gives length 3 in a
// buffer of 4 bytes. The buffer passes to the caller.
bool KeySafeStringCallback(KeyLocatorCache *, void *callbackData, KeyLocatorClassData *,
                           uint8_t **buffer, size_t *length) {
  const char *passPhrase = static_cast<const char *>(callbackData);
  *length = passPhrase == nullptr ? 0 : strlen(passPhrase);
  *buffer = static_cast<uint8_t *>(malloc(*length + 1));
  if (*buffer == nullptr) {
    *length = 0;
    return false;
  }
  if (*length != 0) {
    memcpy(*buffer, passPhrase, *length);
  }
  (*buffer)[*length] = '\0';
  return true;
}

KeySafeError KeySafeUserRing_Create(KeySafeUserRing **ring) {
  *ring = static_cast<KeySafeUserRing *>(calloc(1, sizeof(KeySafeUserRing)));
  return *ring == nullptr ? KEYSAFE_ERROR_MEM : KEYSAFE_ERROR_SUCCESS;
}

void KeySafeUserRing_Destroy(KeySafeUserRing *ring) {
  if (ring == nullptr) {
    return;
  }
  KeySafeUserRingEntry *entry = ring->entries;
  // The list is circular, so next does not become null at the end and the count is what stops the
  // walk. The null test covers an empty ring.
  for (uint32_t i = 0; entry != nullptr && i < ring->count; i++) {
    // The link must be read before the entry that holds it is freed.
    KeySafeUserRingEntry *next = entry->next;
    KeySafeUserRingEntryFree(entry);
    entry = next;
  }
  free(ring);
}

// A null ring counts as empty, in line with KeySafeUserRing_GetCount, which gives 0 for it.
bool KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring) {
  return ring == nullptr || ring->count == 0;
}

uint32_t KeySafeUserRing_GetCount(const KeySafeUserRing *ring) {
  return ring == nullptr ? 0 : ring->count;
}

KeySafeError KeySafeUserRing_AddRawKey(KeySafeUserRing *ring, CryptoKey *key) {
  KeyLocator *locator = nullptr;
  if (KeyLocator_CreateRawKey(key, &locator) != KEYLOCATOR_SUCCESS) {
    return KEYSAFE_ERROR_LOCATOR;
  }
  // KeySafeUserRing_AddLocator does not keep the locator it is given, so this temporary one is
  // destroyed whether or not the call succeeds.
  KeySafeError error = KeySafeUserRing_AddLocator(ring, locator, key);
  KeyLocator_Destroy(locator);
  return error;
}

// Adds an entry with its own locator and its own reference to key, so the caller still owns both
// arguments afterwards.
KeySafeError KeySafeUserRing_AddLocator(KeySafeUserRing *ring, const KeyLocator *locator,
                                        CryptoKey *key) {
  if (ring == nullptr || locator == nullptr || key == nullptr) {
    return KEYSAFE_ERROR_PARAM;
  }
  auto *entry = static_cast<KeySafeUserRingEntry *>(calloc(1, sizeof(KeySafeUserRingEntry)));
  if (entry == nullptr) {
    return KEYSAFE_ERROR_MEM;
  }
  // A raw key locator holds the key itself, as RawKeyCallback relies on. Replacing it with a null
  // locator keeps the key out of the locator URL, which ExportEntry writes as mere Base64 without
  // the password.
  KeyLocatorError error = KeyLocator_GetType(locator) == KEYLOCATOR_TYPE_RAWKEY
                              ? KeyLocator_CreateNull(&entry->locator)
                              : KeyLocator_Clone(locator, &entry->locator);
  if (error != KEYLOCATOR_SUCCESS) {
    free(entry);
    return KEYSAFE_ERROR_LOCATOR;
  }
  entry->key = CryptoKey_Ref(key);
  KeySafeUserRingAppend(ring, entry);
  return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError KeySafeUserRing_AddPassphrase(KeySafeUserRing *ring, const char *passPhrase,
                                           const char *cipherName) {
  return AddPassphrase(ring, passPhrase, cipherName, nullptr);
}

KeySafeError KeySafeUserRing_AddPassphraseWithCache(KeySafeUserRing *ring, const char *passPhrase,
                                                    const char *cipherName,
                                                    KeyLocatorCache *cache) {
  return AddPassphrase(ring, passPhrase, cipherName, cache);
}

// Adds the key under a server role locator. With a cache, it also follows that locator through
// RawKeyCallback, so that the cache can later resolve the role to this key; without one, only the
// ring changes.
KeySafeError KeySafeUserRing_AddServerRoleKey(KeySafeUserRing *ring, CryptoKey *key,
                                              KeyLocatorCache *cache) {
  if (ring == nullptr || key == nullptr) {
    return KEYSAFE_ERROR_PARAM;
  }
  KeyLocator *role = nullptr;
  if (KeyLocator_CreateRole(KEYLOCATOR_ROLE_SERVER, &role) != KEYLOCATOR_SUCCESS) {
    return KEYSAFE_ERROR_LOCATOR;
  }
  KeySafeError error = KeySafeUserRing_AddLocator(ring, role, key);
  if (error == KEYSAFE_ERROR_SUCCESS && cache != nullptr) {
    CryptoKey *found = nullptr;
    if (KeyLocator_GetKey(cache, role, true, RawKeyCallback, key, &found) != KEYLOCATOR_SUCCESS) {
      error = KEYSAFE_ERROR_LOCATOR;
    } else {
      // The look-up hands back a reference that is not needed here, as the ring entry already
      // holds its own.
      CryptoKey_Release(found);
    }
  }
  KeyLocator_Destroy(role);
  return error;
}

// Succeeds with *passPhrase null when the only entry has no pass phrase, so callers must check the
// pointer as well as the result. Otherwise the caller gets an allocated copy and has to free it.
KeySafeError KeySafeUserRing_GetPassphrase(const KeySafeUserRing *ring, char **passPhrase) {
  *passPhrase = nullptr;
  // The phrase is only well defined for a ring of exactly one entry, so an empty ring and one of
  // two entries are both parameter errors.
  if (ring == nullptr || ring->count != 1) {
    return KEYSAFE_ERROR_PARAM;
  }
  const KeySafeUserRingEntry *entry = ring->entries;
  if (entry->passdata == nullptr) {
    return KEYSAFE_ERROR_SUCCESS;
  }
  const CryptoKeyedHash *mac = nullptr;
  uint8_t *plaintext = nullptr;
  size_t plaintextLength = 0;
  if (entry->passkey == nullptr ||
      CryptoKeyedHash_FromString(kPassdataMacName, &mac) != CRYPTO_ERROR_SUCCESS ||
      CryptoKey_DecryptWithMAC(entry->passkey, mac, entry->passdata, entry->passdataLength,
                               &plaintext, &plaintextLength) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_FAILED;
  }
  // The terminator is added without relying on the decrypted bytes to contain one. For a phrase
  // stored by AddPassphrase there are then two: "abc" decrypts to 4 bytes and is copied into 5.
  char *text = static_cast<char *>(malloc(plaintextLength + 1));
  if (text == nullptr) {
    Crypto_WipeAndFree(plaintext, plaintextLength);
    return KEYSAFE_ERROR_MEM;
  }
  memcpy(text, plaintext, plaintextLength);
  text[plaintextLength] = '\0';
  Crypto_WipeAndFree(plaintext, plaintextLength);
  *passPhrase = text;
  return KEYSAFE_ERROR_SUCCESS;
}

// Indexes start at 0 and follow the order in which entries were added. The caller receives a new
// reference and must release it.
KeySafeError KeySafeUserRing_GetKey(const KeySafeUserRing *ring, int index, CryptoKey **key) {
  *key = nullptr;
  // The sign is tested before the cast, because a negative index would turn into a large unsigned
  // number. With 2 entries, 0 and 1 pass and 2 is refused.
  if (ring == nullptr || index < 0 || static_cast<uint32_t>(index) >= ring->count) {
    return KEYSAFE_ERROR_PARAM;
  }
  const KeySafeUserRingEntry *entry = ring->entries;
  for (int i = 0; i < index; i++) {
    entry = entry->next;
  }
  if (entry->key == nullptr) {
    return KEYSAFE_ERROR_FAILED;
  }
  *key = CryptoKey_Ref(entry->key);
  return KEYSAFE_ERROR_SUCCESS;
}

// Picks the cipher shared by the ring's symmetric keys. Entries without a key and keys of other
// cipher types are skipped, and AES-128 is the answer when no symmetric key is left, which
// includes a null or empty ring.
KeySafeError KeySafeUserRing_GetAppropriateCipher(const KeySafeUserRing *ring,
                                                  const CryptoCipher **cipher) {
  static const char *const function = "KeySafeUserRing_GetAppropriateCipher";
  if (cipher == nullptr) {
    Log("%s: invalid parameter.\n", function);
    return KEYSAFE_ERROR_PARAM;
  }
  *cipher = nullptr;
  const CryptoCipher *chosen = nullptr;
  const KeySafeUserRingEntry *entry = ring == nullptr ? nullptr : ring->entries;
  for (uint32_t i = 0; entry != nullptr && i < ring->count; i++, entry = entry->next) {
    if (entry->key == nullptr) {
      continue;
    }
    const CryptoCipher *keyCipher = CryptoKey_GetCipher(entry->key);
    if (CryptoCipher_GetType(keyCipher) != CRYPTO_CIPHER_TYPE_SYMMETRIC) {
      continue;
    }
    if (chosen == nullptr) {
      chosen = keyCipher;
    } else if (chosen != keyCipher) {
      // Ciphers are compared by record address, so all symmetric keys must report the same record.
      // One AES-128 key and one AES-256 key make the call fail, while an AES-128 key beside an RSA
      // key gives AES-128.
      Log("%s: mixed symmetric ciphers in input ring.\n", function);
      return KEYSAFE_ERROR_FAILED;
    }
  }
  if (chosen == nullptr) {
    CryptoError error = CryptoCipher_FromString("AES-128", &chosen);
    if (error != CRYPTO_ERROR_SUCCESS) {
      return static_cast<KeySafeError>(error);
    }
  }
  *cipher = chosen;
  return KEYSAFE_ERROR_SUCCESS;
}

// Merges the ring into a new empty one, so the copy keeps the order of entries and shares the keys
// by reference. A merge that fails midway leaves some entries in the new ring, which is therefore
// destroyed whole.
KeySafeError KeySafeUserRing_Clone(const KeySafeUserRing *ring, KeySafeUserRing **copy) {
  *copy = nullptr;
  if (ring == nullptr) {
    return KEYSAFE_ERROR_PARAM;
  }
  KeySafeUserRing *created = nullptr;
  KeySafeError error = KeySafeUserRing_Create(&created);
  if (error != KEYSAFE_ERROR_SUCCESS) {
    return error;
  }
  error = KeySafeUserRing_Merge(created, ring);
  if (error != KEYSAFE_ERROR_SUCCESS) {
    KeySafeUserRing_Destroy(created);
    return error;
  }
  *copy = created;
  return KEYSAFE_ERROR_SUCCESS;
}

// Appends clones of other's entries and leaves other unchanged; a null other adds nothing. Entries
// cloned before a failure stay in ring, so a caller that needs all or nothing must merge into a
// ring it can discard, as KeySafeUserRing_Clone does.
KeySafeError KeySafeUserRing_Merge(KeySafeUserRing *ring, const KeySafeUserRing *other) {
  if (ring == nullptr) {
    return KEYSAFE_ERROR_PARAM;
  }
  if (other == nullptr) {
    return KEYSAFE_ERROR_SUCCESS;
  }
  // Cloning a ring into itself must stop at its original end.
  uint32_t count = other->count;
  const KeySafeUserRingEntry *entry = other->entries;
  for (uint32_t i = 0; i < count; i++, entry = entry->next) {
    KeySafeUserRingEntry *copy = nullptr;
    KeySafeError error = CloneEntry(entry, &copy);
    if (error != KEYSAFE_ERROR_SUCCESS) {
      return error;
    }
    KeySafeUserRingAppend(ring, copy);
  }
  return KEYSAFE_ERROR_SUCCESS;
}

// Writes a dictionary with one nested text per entry, named by position, and the number of
// entries: a ring of two gives userkey0, userkey1 and numkeys 2. KeySafeUserRing_Import depends on
// these names and on numbering without gaps.
KeySafeError KeySafeUserRing_Export(const KeySafeUserRing *ring, bool includePassphrases,
                                    char **text, size_t *length) {
  *text = nullptr;
  *length = 0;
  if (ring == nullptr) {
    return KEYSAFE_ERROR_PARAM;
  }
  DictHolder holder;
  if (CryptoDict_Create(&holder.dict) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_FAILED;
  }
  std::string password = RingExportPassword();
  KeySafeError error = KEYSAFE_ERROR_SUCCESS;
  const KeySafeUserRingEntry *entry = ring->entries;
  for (uint32_t i = 0; i < ring->count && error == KEYSAFE_ERROR_SUCCESS;
       i++, entry = entry->next) {
    char *entryText = nullptr;
    size_t entryLength = 0;
    error = ExportEntry(entry, includePassphrases, password, &entryText, &entryLength);
    if (error != KEYSAFE_ERROR_SUCCESS) {
      // Leaves the loop instead of returning, so that the password is still wiped below.
      break;
    }
    char name[64];
    snprintf(name, sizeof name, "userkey%u", i);
    if (CryptoDict_SetBase64(holder.dict, name, reinterpret_cast<const uint8_t *>(entryText),
                             entryLength) != CRYPTO_ERROR_SUCCESS) {
      error = KEYSAFE_ERROR_FAILED;
    }
    Crypto_WipeAndFree(entryText, entryLength);
  }
  WipeString(&password);
  if (error != KEYSAFE_ERROR_SUCCESS) {
    return error;
  }
  char *exported = nullptr;
  size_t exportedLength = 0;
  if (CryptoDict_SetUint(holder.dict, "numkeys", ring->count) != CRYPTO_ERROR_SUCCESS ||
      CryptoDict_HasFailed(holder.dict) ||
      CryptoDict_Export(holder.dict, false, &exported, &exportedLength) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_FAILED;
  }
  // The result is copied to gain a terminator, which *length does not count. The dictionary's own
  // export buffer is wiped on both paths.
  char *copy = static_cast<char *>(malloc(exportedLength + 1));
  if (copy == nullptr) {
    Crypto_WipeAndFree(exported, exportedLength);
    return KEYSAFE_ERROR_MEM;
  }
  memcpy(copy, exported, exportedLength);
  copy[exportedLength] = '\0';
  Crypto_WipeAndFree(exported, exportedLength);
  *text = copy;
  *length = exportedLength;
  return KEYSAFE_ERROR_SUCCESS;
}

// Rebuilds the entries in their numbered order and hands out the ring only when all of them were
// read; on an error the partial ring is destroyed and *ring stays null. A numkeys of 0 gives an
// empty ring.
KeySafeError KeySafeUserRing_Import(const char *text, size_t length, KeySafeUserRing **ring) {
  *ring = nullptr;
  if (text == nullptr) {
    return KEYSAFE_ERROR_PARAM;
  }
  DictHolder holder;
  uint32_t count = 0;
  // strnlen ends the text at its first zero byte, so length may count a terminator, and it never
  // reads beyond length when there is none.
  if (CryptoDict_Import(text, strnlen(text, length), &holder.dict) != CRYPTO_ERROR_SUCCESS ||
      CryptoDict_GetUint(holder.dict, "numkeys", &count) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_FAILED;
  }
  KeySafeUserRing *created = nullptr;
  KeySafeError error = KeySafeUserRing_Create(&created);
  if (error != KEYSAFE_ERROR_SUCCESS) {
    return error;
  }
  std::string password = RingExportPassword();
  for (uint32_t i = 0; i < count && error == KEYSAFE_ERROR_SUCCESS; i++) {
    char name[64];
    snprintf(name, sizeof name, "userkey%u", i);
    uint8_t *entryText = nullptr;
    size_t entryLength = 0;
    if (CryptoDict_GetBase64(holder.dict, name, &entryText, &entryLength) != CRYPTO_ERROR_SUCCESS) {
      // The count comes from the text, so it may promise more entries than are there. The first
      // missing name ends the loop with an error.
      error = KEYSAFE_ERROR_FAILED;
      break;
    }
    KeySafeUserRingEntry *entry = nullptr;
    error = ImportEntry(entryText, entryLength, password, &entry);
    Crypto_WipeAndFree(entryText, entryLength);
    if (error == KEYSAFE_ERROR_SUCCESS) {
      KeySafeUserRingAppend(created, entry);
    }
  }
  WipeString(&password);
  if (error != KEYSAFE_ERROR_SUCCESS) {
    KeySafeUserRing_Destroy(created);
    return error;
  }
  *ring = created;
  return KEYSAFE_ERROR_SUCCESS;
}

// Imports a single key, without a password, and puts it in a new ring as a raw key. Each failure
// is logged, gives back what was acquired so far and leaves *ring null.
bool LoadExportedKeyWithSteps(const char *keyText, size_t length, const KeySafeLoadKeySteps *steps,
                              KeySafeUserRing **ring) {
  *ring = nullptr;
  CryptoKey *key = nullptr;
  CryptoError cryptoError = keyText == nullptr ? CRYPTO_ERROR_INVALID_OPERATION
                                               : CryptoKey_Import(keyText, length, nullptr, &key);
  if (cryptoError != CRYPTO_ERROR_SUCCESS) {
    Log("LoadExportedKey: failed to import key: %s.\n", CryptoError_ToString(cryptoError));
    return false;
  }
  KeySafeUserRing *created = nullptr;
  KeySafeError error = steps->createRing(&created);
  if (error != KEYSAFE_ERROR_SUCCESS) {
    Log("LoadExportedKey: failed to create ring: %s.\n", KeySafeError_ToString(error));
    CryptoKey_Release(key);
    return false;
  }
  error = steps->addRawKey(created, key);
  // A successful add holds its own reference, so the one from the import is dropped here in both
  // cases.
  CryptoKey_Release(key);
  if (error != KEYSAFE_ERROR_SUCCESS) {
    Log("LoadExportedKey: failed to add key to ring: %s.\n", KeySafeError_ToString(error));
    KeySafeUserRing_Destroy(created);
    return false;
  }
  *ring = created;
  return true;
}

bool LoadExportedKey(const char *keyText, size_t length, KeySafeUserRing **ring) {
  static const KeySafeLoadKeySteps steps = {
      .createRing = KeySafeUserRing_Create,
      .addRawKey = KeySafeUserRing_AddRawKey,
  };
  return LoadExportedKeyWithSteps(keyText, length, &steps, ring);
}
