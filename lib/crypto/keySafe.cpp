/*
 * Key safes: one secret sealed under every key of a ring, opened with any of them.
 */
#include "keySafe.h"

#include <cstdlib>
#include <cstring>

#include "crypto.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "keyLocator.h"
#include "keySafeInt.h"

namespace {

/* Adds one pair per ring entry at the front of the root list: the members end up in the reverse
 * order of the ring's entries. */
KeySafeError AddRingEntries(KeySafe *safe, const KeySafeUserRing *ring) {
  const KeySafeUserRingEntry *entry = ring->entries;
  // The walk is bounded by count, not by a null link, so the two must agree.
  for (uint32_t i = 0; i < ring->count; i++, entry = entry->next) {
    KeyLocator *pair = nullptr;
    // An entry without a locator can't be sealed to and fails the whole call.
    if (entry->locator == nullptr ||
        KeyLocator_CreatePair(entry->locator, entry->key, safe->data, safe->dataLength, &pair) !=
            KEYLOCATOR_SUCCESS ||
        !KeyLocator_PrependMember(safe->locator, pair)) {
      // This pair did not make it into the list, so it is destroyed here. Pairs added in earlier
      // turns stay: KeySafe_Create discards the whole safe, while KeySafe_AddUserRing leaves them
      // in place.
      KeyLocator_Destroy(pair);
      return KEYSAFE_ERROR_LOCATOR;
    }
  }
  return KEYSAFE_ERROR_SUCCESS;
}

/* Stores data unwrapped from member with key in safe; false when it does not open. */
bool UnwrapInto(KeyLocatorCache *cache, KeySafe *safe, const KeyLocator *member, CryptoKey *key) {
  uint8_t *data = nullptr;
  size_t length = 0;
  if (KeyLocator_UnwrapPair(cache, member, key, true, &data, &length) != KEYLOCATOR_SUCCESS) {
    return false;
  }
  // Overwrites the pointer without freeing an old value, so the safe must be locked.
  // KeySafe_Unlock ensures that by returning early when data is already set.
  safe->data = data;
  safe->dataLength = length;
  return true;
}

/* A member sealed under a pass phrase: the entry's own pass phrase, run through the member's
 * derivation parameters. */
KeySafeError UnlockWithPassphraseEntry(KeyLocatorCache *cache, KeySafe *safe,
                                       const KeyLocator *member,
                                       const KeySafeUserRingEntry *entry) {
  // Only an entry that carries its encrypted pass phrase and the key for it can be used here; its
  // ready-made key doesn't help, because the member has derivation parameters of its own.
  if (entry->passdata == nullptr || entry->passkey == nullptr) {
    return KEYSAFE_ERROR_NEED_KEY;
  }
  const CryptoKeyedHash *mac = nullptr;
  uint8_t *passPhrase = nullptr;
  size_t passPhraseLength = 0;
  if (CryptoKeyedHash_FromString("HMAC-SHA-1", &mac) != CRYPTO_ERROR_SUCCESS ||
      CryptoKey_DecryptWithMAC(entry->passkey, mac, entry->passdata, entry->passdataLength,
                               &passPhrase, &passPhraseLength) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_LOCATOR;
  }
  // The pass phrase was sealed with its NUL; make sure one ends it whatever the bytes say.
  auto *terminated = static_cast<char *>(malloc(passPhraseLength + 1));
  if (terminated == nullptr) {
    Crypto_WipeAndFree(passPhrase, passPhraseLength);
    return KEYSAFE_ERROR_MEM;
  }
  memcpy(terminated, passPhrase, passPhraseLength);
  terminated[passPhraseLength] = '\0';
  // The terminated copy is the one in use from here, so the first one is wiped at once.
  Crypto_WipeAndFree(passPhrase, passPhraseLength);
  CryptoKey *key = nullptr;
  KeySafeError error = KEYSAFE_ERROR_LOCATOR;
  // The pair data is used unchecked, which relies on KeySafe_Unlock having skipped members without
  // it. The callback receives terminated as its argument, so the buffer must outlive this call.
  if (KeyLocator_GetKey(nullptr, KeyLocator_GetPairData(member)->locator, false,
                        KeySafeStringCallback, terminated, &key) == KEYLOCATOR_SUCCESS) {
    if (UnwrapInto(cache, safe, member, key)) {
      error = KEYSAFE_ERROR_SUCCESS;
    }
    CryptoKey_Release(key);
  }
  // The length includes the added terminator, matching the allocation.
  Crypto_WipeAndFree(terminated, passPhraseLength + 1);
  return error;
}

// A null data pointer is how the other functions recognize a locked safe, so it has to be cleared
// together with the memory.
void WipeData(KeySafe *safe) {
  Crypto_WipeAndFree(safe->data, safe->dataLength);
  safe->data = nullptr;
  safe->dataLength = 0;
}

}  // namespace

// Copies the secret and seals it once per ring entry. Without a ring the safe is valid but has no
// members, so once locked it can't be opened again. The new safe starts out unlocked.
KeySafeError KeySafe_Create(const KeySafeUserRing *ring, const uint8_t *data, size_t length,
                            KeySafe **safe) {
  *safe = nullptr;
  if (data == nullptr && length != 0) {
    return KEYSAFE_ERROR_PARAM;
  }
  auto *created = static_cast<KeySafe *>(calloc(1, sizeof(KeySafe)));
  if (created == nullptr) {
    return KEYSAFE_ERROR_MEM;
  }
  // An empty secret still gets one byte: malloc(0) may return null, and null data would make the
  // safe look locked.
  created->data = static_cast<uint8_t *>(malloc(length == 0 ? 1 : length));
  if (created->data == nullptr) {
    free(created);
    return KEYSAFE_ERROR_MEM;
  }
  if (length != 0) {
    memcpy(created->data, data, length);
  }
  created->dataLength = length;
  KeySafeError error = KEYSAFE_ERROR_SUCCESS;
  if (KeyLocator_CreateList(&created->locator) != KEYLOCATOR_SUCCESS) {
    error = KEYSAFE_ERROR_LOCATOR;
  } else if (ring != nullptr) {
    error = AddRingEntries(created, ring);
  }
  if (error != KEYSAFE_ERROR_SUCCESS) {
    // Takes down the partly built safe, including the pairs sealed so far, and wipes the copied
    // secret.
    KeySafe_Destroy(created);
    return error;
  }
  *safe = created;
  return KEYSAFE_ERROR_SUCCESS;
}

// Seals a crypto key in a new safe. A null *key asks for a generated one, which the caller then
// owns; otherwise the given key is sealed and stays the caller's. The caller may want the safe,
// its exported text or both, so safe, text and textLength can each be null.
KeySafeError KeySafe_CreateForKey(const KeySafeUserRing *ring, CryptoKey **key, KeySafe **safe,
                                  char **text, size_t *textLength) {
  if (safe != nullptr) {
    *safe = nullptr;
  }
  if (text != nullptr) {
    *text = nullptr;
  }
  if (textLength != nullptr) {
    *textLength = 0;
  }
  if (key == nullptr) {
    return KEYSAFE_ERROR_PARAM;
  }
  bool generated = false;
  if (*key == nullptr) {
    const CryptoCipher *cipher = nullptr;
    // The ring decides which cipher the generated key is for.
    KeySafeError error = KeySafeUserRing_GetAppropriateCipher(ring, &cipher);
    if (error != KEYSAFE_ERROR_SUCCESS) {
      return error;
    }
    if (CryptoKey_Generate(cipher, key) != CRYPTO_ERROR_SUCCESS) {
      *key = nullptr;
      return KEYSAFE_ERROR_FAILED;
    }
    generated = true;
  }
  char *exported = nullptr;
  size_t exportedLength = 0;
  KeySafe *created = nullptr;
  KeySafeError error = KEYSAFE_ERROR_SUCCESS;
  // The secret is the key's exported form, without a password. KeySafe_ImportAndUnlock reads it
  // back with CryptoKey_Import, also without one.
  if (CryptoKey_Export(*key, nullptr, &exported, &exportedLength) != CRYPTO_ERROR_SUCCESS) {
    error = KEYSAFE_ERROR_FAILED;
  } else {
    error =
        KeySafe_Create(ring, reinterpret_cast<const uint8_t *>(exported), exportedLength, &created);
    // This buffer holds the key unencrypted, so it is wiped even if the safe could not be made.
    Crypto_WipeAndFree(exported, exportedLength);
  }
  if (error == KEYSAFE_ERROR_SUCCESS && text != nullptr) {
    size_t length = 0;
    error = KeySafe_Export(created, text, &length);
    if (textLength != nullptr) {
      *textLength = error == KEYSAFE_ERROR_SUCCESS ? length : 0;
    }
  }
  if (error != KEYSAFE_ERROR_SUCCESS) {
    KeySafe_Destroy(created);
    // Only a key made here is taken back; one passed in by the caller is left alone.
    if (generated) {
      CryptoKey_Release(*key);
      *key = nullptr;
    }
    return error;
  }
  if (safe != nullptr) {
    *safe = created;
  } else {
    // The caller asked for no safe, so it goes once its text has been written.
    KeySafe_Destroy(created);
  }
  return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError KeySafe_AddUserRing(KeySafe *safe, const KeySafeUserRing *ring) {
  if (safe == nullptr) {
    return KEYSAFE_ERROR_PARAM;
  }
  // Sealing for further keys needs the secret itself, so the safe must be unlocked. This is tested
  // before the ring, so a locked safe gives an error even with a null ring.
  if (safe->data == nullptr) {
    return KEYSAFE_ERROR_LOCKED;
  }
  return ring == nullptr ? KEYSAFE_ERROR_SUCCESS : AddRingEntries(safe, ring);
}

// Writes the sealed list as text, which works on a locked safe as well. The length counts the
// terminating NUL: a text of 40 characters gives 41. The caller frees the text.
KeySafeError KeySafe_Export(const KeySafe *safe, char **text, size_t *length) {
  *text = nullptr;
  *length = 0;
  if (safe == nullptr || KeyLocator_ToUrl(safe->locator, text) != KEYLOCATOR_SUCCESS) {
    return KEYSAFE_ERROR_LOCATOR;
  }
  *length = strlen(*text) + 1;
  return KEYSAFE_ERROR_SUCCESS;
}

// Parses a safe from text. The result is locked, because calloc leaves data null and only
// KeySafe_Unlock fills it.
KeySafeError KeySafe_Import(const char *text, size_t length, KeySafe **safe) {
  *safe = nullptr;
  if (text == nullptr) {
    return KEYSAFE_ERROR_PARAM;
  }
  auto *created = static_cast<KeySafe *>(calloc(1, sizeof(KeySafe)));
  // The input needn't end in a NUL, so the parser gets a terminated copy. A length that already
  // counts the NUL, as KeySafe_Export reports it, just leads to a second one.
  char *copy = static_cast<char *>(malloc(length + 1));
  if (created == nullptr || copy == nullptr) {
    free(created);
    free(copy);
    return KEYSAFE_ERROR_MEM;
  }
  memcpy(copy, text, length);
  copy[length] = '\0';
  KeyLocatorError error = KeyLocator_FromUrl(copy, &created->locator);
  Crypto_WipeAndFree(copy, length + 1);
  if (error != KEYLOCATOR_SUCCESS) {
    free(created);
    return KEYSAFE_ERROR_LOCATOR;
  }
  *safe = created;
  return KEYSAFE_ERROR_SUCCESS;
}

// Tries the keys of the ring first, then keys that the cache can find for the members. The first
// one that opens a member stores the secret in the safe; if none does, the safe stays locked.
KeySafeError KeySafe_Unlock(KeyLocatorCache *cache, KeySafe *safe, const KeySafeUserRing *ring) {
  if (safe == nullptr) {
    return KEYSAFE_ERROR_PARAM;
  }
  // An unlocked safe succeeds right away, without a look at the ring.
  if (safe->data != nullptr) {
    return KEYSAFE_ERROR_SUCCESS;
  }
  const KeyLocator *root = safe->locator;
  if (KeyLocator_IsEmptyList(root)) {
    return KEYSAFE_ERROR_EMPTY;
  }
  const KeySafeUserRingEntry *entry = ring == nullptr ? nullptr : ring->entries;
  // Every entry is tried on every usable member until one opens, so 2 entries and 3 members mean
  // at most 6 attempts.
  for (uint32_t i = 0; ring != nullptr && i < ring->count; i++, entry = entry->next) {
    for (KeyLocator *member = KeyLocator_FirstMember(root); member != nullptr;
         member = KeyLocator_NextMember(root, member)) {
      const KeyLocatorPair *pair = KeyLocator_GetPairData(member);
      if (pair == nullptr || pair->locator == nullptr) {
        continue;
      }
      // When both sides are pass phrases, the entry's phrase is derived anew for this member. Any
      // other pairing, a phrase entry with a different kind of member included, tries the entry's
      // key directly.
      if (KeyLocator_GetType(pair->locator) == KEYLOCATOR_TYPE_PHRASE &&
          KeyLocator_GetType(entry->locator) == KEYLOCATOR_TYPE_PHRASE) {
        if (UnlockWithPassphraseEntry(cache, safe, member, entry) == KEYSAFE_ERROR_SUCCESS) {
          return KEYSAFE_ERROR_SUCCESS;
        }
      } else if (entry->key != nullptr && UnwrapInto(cache, safe, member, entry->key)) {
        return KEYSAFE_ERROR_SUCCESS;
      }
    }
  }
  // The lookups below go through the cache; without one there is nothing left to try.
  if (cache == nullptr) {
    return KEYSAFE_ERROR_NEED_KEY;
  }
  // The order of preference: all role members are tried before the first script member, and so on.
  // Members of kinds not listed here are reachable only through the ring.
  static const KeyLocatorType kindOrder[] = {KEYLOCATOR_TYPE_ROLE, KEYLOCATOR_TYPE_SCRIPT,
                                             KEYLOCATOR_TYPE_LDAP, KEYLOCATOR_TYPE_PHRASE};
  for (KeyLocatorType kind : kindOrder) {
    for (KeyLocator *member = KeyLocator_FirstMember(root); member != nullptr;
         member = KeyLocator_NextMember(root, member)) {
      const KeyLocatorPair *pair = KeyLocator_GetPairData(member);
      if (pair == nullptr || KeyLocator_GetType(pair->locator) != kind) {
        continue;
      }
      CryptoKey *key = nullptr;
      // No callback is supplied here, unlike in the pass phrase case above. A key that can't be
      // found just moves the search to the next member.
      if (KeyLocator_GetKey(cache, pair->locator, true, nullptr, nullptr, &key) !=
          KEYLOCATOR_SUCCESS) {
        continue;
      }
      bool opened = UnwrapInto(cache, safe, member, key);
      // Released before the result is tested, so a key that doesn't fit isn't leaked as the loop
      // goes on.
      CryptoKey_Release(key);
      if (opened) {
        return KEYSAFE_ERROR_SUCCESS;
      }
    }
  }
  return KEYSAFE_ERROR_NEED_KEY;
}

// Both outputs are optional, and both end up null on failure. With a null safe the call only
// yields the key, and with a null key the secret needn't be a crypto key at all.
KeySafeError KeySafe_ImportAndUnlock(KeyLocatorCache *cache, const char *text, size_t length,
                                     const KeySafeUserRing *ring, KeySafe **safe, CryptoKey **key) {
  if (safe != nullptr) {
    *safe = nullptr;
  }
  if (key != nullptr) {
    *key = nullptr;
  }
  KeySafe *imported = nullptr;
  KeySafeError error = KeySafe_Import(text, length, &imported);
  if (error == KEYSAFE_ERROR_SUCCESS) {
    error = KeySafe_Unlock(cache, imported, ring);
  }
  if (error == KEYSAFE_ERROR_SUCCESS && key != nullptr &&
      CryptoKey_Import(reinterpret_cast<const char *>(imported->data), imported->dataLength,
                       nullptr, key) != CRYPTO_ERROR_SUCCESS) {
    *key = nullptr;
    // The safe opened but its secret is no usable key; the whole call fails and the safe is
    // destroyed below.
    error = KEYSAFE_ERROR_FAILED;
  }
  // After a failed import the pointer is still null, which KeySafe_Destroy accepts.
  if (error != KEYSAFE_ERROR_SUCCESS || safe == nullptr) {
    KeySafe_Destroy(imported);
  } else {
    *safe = imported;
  }
  return error;
}

// The returned pointer belongs to the safe and ends with KeySafe_Lock or KeySafe_Destroy. An empty
// secret gives a non-null pointer with length 0.
KeySafeError KeySafe_GetData(const KeySafe *safe, const uint8_t **data, size_t *length) {
  *data = nullptr;
  *length = 0;
  if (safe == nullptr) {
    return KEYSAFE_ERROR_PARAM;
  }
  if (safe->data == nullptr) {
    return KEYSAFE_ERROR_LOCKED;
  }
  *data = safe->data;
  *length = safe->dataLength;
  return KEYSAFE_ERROR_SUCCESS;
}

// Wipes the secret but keeps the sealed members, so KeySafe_Unlock can open the safe again.
// Returns the number of bytes wiped, 0 if it was locked already.
size_t KeySafe_Lock(KeySafe *safe) {
  if (safe == nullptr) {
    return 0;
  }
  // Read first, because WipeData sets it to 0.
  size_t length = safe->dataLength;
  WipeData(safe);
  return length;
}

// The locator stays the property of the safe; callers must not destroy it.
KeyLocator *KeySafe_GetLocator(const KeySafe *safe) {
  return safe == nullptr ? nullptr : safe->locator;
}

// Copies the members and, if the safe is unlocked, the secret too, so the copy is locked or
// unlocked like its source.
KeySafeError KeySafe_Clone(const KeySafe *safe, KeySafe **copy) {
  *copy = nullptr;
  if (safe == nullptr) {
    return KEYSAFE_ERROR_PARAM;
  }
  auto *created = static_cast<KeySafe *>(calloc(1, sizeof(KeySafe)));
  if (created == nullptr) {
    return KEYSAFE_ERROR_MEM;
  }
  if (KeyLocator_Clone(safe->locator, &created->locator) != KEYLOCATOR_SUCCESS) {
    free(created);
    return KEYSAFE_ERROR_LOCATOR;
  }
  if (safe->data != nullptr) {
    // At least one byte, as in KeySafe_Create, so that an unlocked safe with an empty secret
    // doesn't turn into a locked copy.
    created->data = static_cast<uint8_t *>(malloc(safe->dataLength == 0 ? 1 : safe->dataLength));
    if (created->data == nullptr) {
      KeySafe_Destroy(created);
      return KEYSAFE_ERROR_MEM;
    }
    memcpy(created->data, safe->data, safe->dataLength);
    created->dataLength = safe->dataLength;
  }
  *copy = created;
  return KEYSAFE_ERROR_SUCCESS;
}

// Accepts null, which the error paths here and in the dictionary code rely on. A secret still in
// the safe is wiped before the memory is freed.
void KeySafe_Destroy(KeySafe *safe) {
  if (safe == nullptr) {
    return;
  }
  KeyLocator_Destroy(safe->locator);
  WipeData(safe);
  free(safe);
}

// Collects the members whose keys can be found into a new ring. Members without an available key
// are skipped, so the ring may come out empty. A safe with no members at all gives success with a
// null ring, which callers must allow for.
KeySafeError KeySafe_BuildUserRing(const KeySafe *safe, KeyLocatorCache *cache,
                                   KeySafeUserRing **ring) {
  *ring = nullptr;
  if (safe == nullptr) {
    return KEYSAFE_ERROR_PARAM;
  }
  const KeyLocator *root = safe->locator;
  if (KeyLocator_FirstMember(root) == nullptr) {
    return KEYSAFE_ERROR_SUCCESS;
  }
  KeySafeUserRing *created = nullptr;
  KeySafeError error = KeySafeUserRing_Create(&created);
  if (error != KEYSAFE_ERROR_SUCCESS) {
    return error;
  }
  for (KeyLocator *member = KeyLocator_FirstMember(root); member != nullptr;
       member = KeyLocator_NextMember(root, member)) {
    const KeyLocatorPair *pair = KeyLocator_GetPairData(member);
    CryptoKey *key = nullptr;
    if (pair == nullptr || pair->locator == nullptr ||
        KeyLocator_GetKey(cache, pair->locator, true, nullptr, nullptr, &key) !=
            KEYLOCATOR_SUCCESS) {
      continue;
    }
    error = KeySafeUserRing_AddLocator(created, pair->locator, key);
    // The local reference goes whether or not the entry was added.
    CryptoKey_Release(key);
    if (error != KEYSAFE_ERROR_SUCCESS) {
      // Unlike a missing key, a failure to add an entry ends the call, and the ring built so far
      // is dropped.
      KeySafeUserRing_Destroy(created);
      return error;
    }
  }
  *ring = created;
  return KEYSAFE_ERROR_SUCCESS;
}
