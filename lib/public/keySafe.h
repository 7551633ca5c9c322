/*
 * Key safes and user key rings. A key safe seals one secret (in practice an exported data key)
 * so that any key of a ring opens it; its persistent form is the URL text of its root locator, a
 * list of pair locators. A user key ring is the set of keys a user presents to open safes.
 *
 * Every operation returns a KeySafeError unless another result is named; out-parameters are set
 * to NULL or 0 on failure. Callers own what they receive and wipe texts that hold key material
 * before freeing them.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto.h"
#include "keyLocator.h"

enum KeySafeError : int {
  KEYSAFE_ERROR_SUCCESS = 0,
  KEYSAFE_ERROR_MEM = 1,
  KEYSAFE_ERROR_FAILED = 2,
  KEYSAFE_ERROR_NEED_KEY = 3,
  KEYSAFE_ERROR_BAD_FORMAT = 4,
  KEYSAFE_ERROR_UNKNOWN = 5,
  KEYSAFE_ERROR_LOCKED = 6,
  KEYSAFE_ERROR_EMPTY = 7,
  KEYSAFE_ERROR_IO = 8,
  KEYSAFE_ERROR_LOCATOR = 9,
  KEYSAFE_ERROR_PARAM = 10,
};

/* "@&!*@*@(msg.keysafe.<name>)<text>". */
const char *KeySafeError_ToMsgString(KeySafeError error);
/* The text alone. */
const char *KeySafeError_ToString(KeySafeError error);

struct KeySafeUserRingEntry {
  KeySafeUserRingEntry *next;  // circular list
  KeySafeUserRingEntry *prev;
  KeyLocator *locator;  // how the key is found; a null locator for raw keys
  CryptoKey *key;
  uint8_t *passdata;  // the pass phrase with its NUL, encrypted under passkey, or NULL
  size_t passdataLength;
  CryptoKey *passkey;  // exists only to protect passdata
};

struct KeySafeUserRing {
  uint32_t count;
  KeySafeUserRingEntry *entries;  // the first entry, or NULL
};

struct KeySafe {
  KeyLocator *locator;  // a list of pair locators
  uint8_t *data;        // NULL while locked
  size_t dataLength;
};

/* User rings. */
KeySafeError KeySafeUserRing_Create(KeySafeUserRing **ring);
void KeySafeUserRing_Destroy(KeySafeUserRing *ring);
bool KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring);
uint32_t KeySafeUserRing_GetCount(const KeySafeUserRing *ring);
KeySafeError KeySafeUserRing_AddRawKey(KeySafeUserRing *ring, CryptoKey *key);
/* Appends {clone of locator, new reference to key}; a rawkey locator is stored as a null
 * locator so that a ring never carries its key twice. */
KeySafeError KeySafeUserRing_AddLocator(KeySafeUserRing *ring, const KeyLocator *locator,
                                        CryptoKey *key);
KeySafeError KeySafeUserRing_AddPassphrase(KeySafeUserRing *ring, const char *passPhrase,
                                           const char *cipherName);
KeySafeError KeySafeUserRing_AddPassphraseWithCache(KeySafeUserRing *ring, const char *passPhrase,
                                                    const char *cipherName, KeyLocatorCache *cache);
KeySafeError KeySafeUserRing_AddServerRoleKey(KeySafeUserRing *ring, CryptoKey *key,
                                              KeyLocatorCache *cache);
/* For a ring of exactly one entry: its pass phrase (a new text), or NULL with 0 when it has
 * none. */
KeySafeError KeySafeUserRing_GetPassphrase(const KeySafeUserRing *ring, char **passPhrase);
KeySafeError KeySafeUserRing_GetKey(const KeySafeUserRing *ring, int index, CryptoKey **key);
/* The symmetric cipher of the ring's keys (AES-128 when there is none); 2 when they differ. */
KeySafeError KeySafeUserRing_GetAppropriateCipher(const KeySafeUserRing *ring,
                                                  const CryptoCipher **cipher);
KeySafeError KeySafeUserRing_Clone(const KeySafeUserRing *ring, KeySafeUserRing **copy);
KeySafeError KeySafeUserRing_Merge(KeySafeUserRing *ring, const KeySafeUserRing *other);
/* The ring as text (a new NUL-terminated text; the length excludes the NUL). Pass phrases are
 * included only when asked for. The text holds keys: wipe it before freeing it. */
KeySafeError KeySafeUserRing_Export(const KeySafeUserRing *ring, bool includePassphrases,
                                    char **text, size_t *length);
KeySafeError KeySafeUserRing_Import(const char *text, size_t length, KeySafeUserRing **ring);

/* Key safes. */
KeySafeError KeySafe_Create(const KeySafeUserRing *ring, const uint8_t *data, size_t length,
                            KeySafe **safe);
/* Seals a data key (generated here and returned when *key is NULL) for ring; the safe and its
 * text are returned when asked for (safe, text may be NULL). */
KeySafeError KeySafe_CreateForKey(const KeySafeUserRing *ring, CryptoKey **key, KeySafe **safe,
                                  char **text, size_t *textLength);
KeySafeError KeySafe_AddUserRing(KeySafe *safe, const KeySafeUserRing *ring);
/* The text of the safe; the length counts the NUL. */
KeySafeError KeySafe_Export(const KeySafe *safe, char **text, size_t *length);
/* A new locked safe from its text. */
KeySafeError KeySafe_Import(const char *text, size_t length, KeySafe **safe);
KeySafeError KeySafe_Unlock(KeyLocatorCache *cache, KeySafe *safe, const KeySafeUserRing *ring);
/* Import and unlock; the safe (when asked for) and the sealed key (when asked for). */
KeySafeError KeySafe_ImportAndUnlock(KeyLocatorCache *cache, const char *text, size_t length,
                                     const KeySafeUserRing *ring, KeySafe **safe, CryptoKey **key);
/* The unlocked bytes (not a copy). */
KeySafeError KeySafe_GetData(const KeySafe *safe, const uint8_t **data, size_t *length);
/* Wipes the data; returns its former length. */
size_t KeySafe_Lock(KeySafe *safe);
KeyLocator *KeySafe_GetLocator(const KeySafe *safe);
KeySafeError KeySafe_Clone(const KeySafe *safe, KeySafe **copy);
void KeySafe_Destroy(KeySafe *safe);
/* A ring of the members whose locators the cache can follow without a callback; *ring stays
 * NULL for a safe without members. */
KeySafeError KeySafe_BuildUserRing(const KeySafe *safe, KeyLocatorCache *cache,
                                   KeySafeUserRing **ring);

/* The front end's key-file step: imports an exported key text (no password) into a new ring.
 * Logs which step failed; false and *ring NULL on failure. */
bool LoadExportedKey(const char *keyText, size_t length, KeySafeUserRing **ring);
