/*
 * Key locators: where a key is to be found. A locator is the key itself, a pass phrase with its
 * derivation parameters, a directory entry, a script, a role, a list of alternatives, or data
 * wrapped under another locator's key. Locators nest, print as "ostrel:key/..." URLs and are
 * followed step by step, through a caller's callback, until a key results.
 *
 * Every operation returns a KeyLocatorError unless another result is named; out-parameters are
 * NULL on failure; the caller owns every locator, key, text and cache it receives.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto.h"

enum KeyLocatorError : int {
  KEYLOCATOR_SUCCESS = 0,
  KEYLOCATOR_ERROR_NOMEM = 1,
  KEYLOCATOR_ERROR_UNKNOWN = 2,
  KEYLOCATOR_ERROR_CACHE_NOT_ENABLED = 3,
  KEYLOCATOR_ERROR_CACHE_COLLISION = 4,
  KEYLOCATOR_ERROR_BAD_EXPORTED_CACHE = 5,
  KEYLOCATOR_ERROR_WRONG_TYPE = 6,
  KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR = 7,
  KEYLOCATOR_ERROR_ILLEGAL_TYPE = 8,
  KEYLOCATOR_ERROR_BAD_URL_ELEMENT = 9,
  KEYLOCATOR_ERROR_CRYPTO_FAILED = 10,
  KEYLOCATOR_ERROR_NOT_INITIALIZED = 11,
  KEYLOCATOR_ERROR_NULL_CALLBACK = 12,
};

/* The code's text; "Unknown KeyLocator error." for any other code. */
const char *KeyLocatorError_ToString(KeyLocatorError error);
/* The crypto-layer code behind the calling thread's last KEYLOCATOR_ERROR_CRYPTO_FAILED that came
 * from the crypto layer; CRYPTO_ERROR_SUCCESS when there was none. */
CryptoError KeyLocator_GetLastCryptoError(void);

enum KeyLocatorType : int {
  KEYLOCATOR_TYPE_INVALID = 0,
  KEYLOCATOR_TYPE_NULL = 1,
  KEYLOCATOR_TYPE_RAWKEY = 2,
  KEYLOCATOR_TYPE_PHRASE = 3,
  KEYLOCATOR_TYPE_LDAP = 4,
  KEYLOCATOR_TYPE_SCRIPT = 5,
  KEYLOCATOR_TYPE_ROLE = 6,
  KEYLOCATOR_TYPE_LIST = 7,
  KEYLOCATOR_TYPE_PAIR = 8,
};

enum KeyLocatorTypeClass : int {
  KEYLOCATOR_CLASS_INVALID = 0,
  KEYLOCATOR_CLASS_SIMPLE = 1,     // null, rawkey
  KEYLOCATOR_CLASS_DATA = 2,       // phrase, ldap, script, role
  KEYLOCATOR_CLASS_CONTAINER = 3,  // list, pair
};

enum KeyLocatorRole : int {
  KEYLOCATOR_ROLE_OBFUSCATION = 0,
  KEYLOCATOR_ROLE_ADMIN_IDENT = 1,
  KEYLOCATOR_ROLE_ADMIN_RECOVERY = 2,
  KEYLOCATOR_ROLE_SERVER = 3,
};

/* The payload of the class-data kinds (phrase, ldap, script, role). Only the member of the
 * record's type is used. Texts are NUL-terminated; "absent" texts are NULL. */
struct KeyLocatorClassData {
  KeyLocatorType type;
  char *uniqueId;  // Base64 of 8 random bytes; names the locator in a cache
  struct {
    char *params;  // "pass2key=...:cipher=...:rounds=...:salt=..."
    size_t paramsLength;
  } phrase;
  struct {
    char *server;  // may be absent
    char *domain;  // may be absent
    int32_t port;
    bool useSSL;
    char *query;
  } ldap;
  struct {
    char *script;
    uint8_t *data;  // may be absent
    size_t dataLength;
  } script;
  struct {
    KeyLocatorRole role;
  } role;
};

struct KeyLocator;

/* The payload of a pair: data wrapped under the key the inner locator leads to. */
struct KeyLocatorPair {
  KeyLocator *locator;
  const CryptoKeyedHash *mac;
  uint8_t *data;
  size_t dataLength;
};

struct KeyLocator {
  KeyLocator *next;  // list links, used while the locator is a list member
  KeyLocator *prev;
  KeyLocatorType type;
  union {
    CryptoKey *key;                  // rawkey
    KeyLocatorClassData *classData;  // phrase, ldap, script, role
    KeyLocator *members;             // list: the first member (circular), or NULL
    KeyLocatorPair *pair;            // pair
  } u;
};

struct KeyLocatorCache;

/* Turns a class-data locator into a pass phrase (phrase) or into the URL text of the next
 * locator, NUL-terminated with a length that excludes the NUL (ldap, script, role). *buffer is a
 * new malloc'ed buffer that the module wipes and frees. True on success. */
typedef bool (*KeyLocatorFollowCallback)(KeyLocatorCache *cache, void *callbackData,
                                         KeyLocatorClassData *classData, uint8_t **buffer,
                                         size_t *length);

/* Creation. Class-data kinds get a fresh unique id. */
KeyLocatorError KeyLocator_Create(KeyLocatorType type, KeyLocator **locator);
KeyLocatorError KeyLocator_CreateNull(KeyLocator **locator);
/* Takes a new reference to key. */
KeyLocatorError KeyLocator_CreateRawKey(CryptoKey *key, KeyLocator **locator);
/* PBKDF2-HMAC-SHA-1, 1000 rounds and a fresh 16-byte salt, for keys of the named cipher. */
KeyLocatorError KeyLocator_CreatePhrase(const char *cipherName, KeyLocator **locator);
KeyLocatorError KeyLocator_CreateLdap(const char *server, const char *domain, int32_t port,
                                      bool useSSL, const char *query, KeyLocator **locator);
KeyLocatorError KeyLocator_CreateScript(const char *script, const uint8_t *data, size_t length,
                                        KeyLocator **locator);
KeyLocatorError KeyLocator_CreateRole(KeyLocatorRole role, KeyLocator **locator);
KeyLocatorError KeyLocator_CreateList(KeyLocator **locator);
/* A pair of a clone of locator and data encrypted (with HMAC-SHA-1) under key. */
KeyLocatorError KeyLocator_CreatePair(const KeyLocator *locator, CryptoKey *key,
                                      const uint8_t *data, size_t length, KeyLocator **pair);

/* Deep copy: texts and bytes copied, keys referenced, members cloned in order. */
KeyLocatorError KeyLocator_Clone(const KeyLocator *locator, KeyLocator **copy);
/* Frees the locator and everything below it. NULL allowed. */
void KeyLocator_Destroy(KeyLocator *locator);

KeyLocatorType KeyLocator_GetType(const KeyLocator *locator);
bool KeyLocator_IsValidType(KeyLocatorType type);
KeyLocatorTypeClass KeyLocator_GetTypeClass(const KeyLocator *locator);
/* The class-data record, or NULL for other kinds. */
KeyLocatorClassData *KeyLocator_GetClassData(const KeyLocator *locator);
/* A new reference to a rawkey locator's key; 6 for other kinds. */
KeyLocatorError KeyLocator_GetRawKey(const KeyLocator *locator, CryptoKey **key);
/* The pair record, or NULL for other kinds. */
KeyLocatorPair *KeyLocator_GetPairData(const KeyLocator *locator);

/* List members. Each gives NULL or false when list is not a list locator. The list takes
 * ownership of an inserted member and gives it back on removal. */
bool KeyLocator_IsEmptyList(const KeyLocator *list);
KeyLocator *KeyLocator_FirstMember(const KeyLocator *list);
KeyLocator *KeyLocator_LastMember(const KeyLocator *list);
KeyLocator *KeyLocator_NextMember(const KeyLocator *list, const KeyLocator *member);
KeyLocator *KeyLocator_PreviousMember(const KeyLocator *list, const KeyLocator *member);
bool KeyLocator_AppendMember(KeyLocator *list, KeyLocator *member);
bool KeyLocator_PrependMember(KeyLocator *list, KeyLocator *member);
bool KeyLocator_InsertMemberAfter(KeyLocator *list, KeyLocator *member, KeyLocator *position);
bool KeyLocator_InsertMemberBefore(KeyLocator *list, KeyLocator *member, KeyLocator *position);
/* Unlinks member (which must be in list) and returns it; NULL when list is not a list. */
KeyLocator *KeyLocator_RemoveMember(KeyLocator *list, KeyLocator *member);

/* The "ostrel:key/..." text of a locator (a new NUL-terminated text). */
KeyLocatorError KeyLocator_ToUrl(const KeyLocator *locator, char **url);
/* Parses such a text; 7 for a malformed one. */
KeyLocatorError KeyLocator_FromUrl(const char *url, KeyLocator **locator);

/* Follows locator to its key. With a cache and useCache, a cacheable locator already cached
 * gives the cached key, and a key found is cached. Without a callback, the cache's is used. */
KeyLocatorError KeyLocator_GetKey(KeyLocatorCache *cache, const KeyLocator *locator, bool useCache,
                                  KeyLocatorFollowCallback callback, void *callbackData,
                                  CryptoKey **key);
/* Decrypts a pair's data with key into a new buffer with one extra zero byte (not counted);
 * 10 when decryption or the MAC check fails. */
KeyLocatorError KeyLocator_UnwrapPair(KeyLocatorCache *cache, const KeyLocator *pair,
                                      CryptoKey *key, bool useCache, uint8_t **data,
                                      size_t *length);

/* The cache of keys already found, at most 50 entries; created disabled. */
bool KeyLocatorCache_Create(KeyLocatorFollowCallback callback, void *callbackData,
                            KeyLocatorCache **cache);
void KeyLocatorCache_Destroy(KeyLocatorCache *cache);
void KeyLocatorCache_Enable(KeyLocatorCache *cache);
/* Stops lookups and additions; the entries are kept. */
void KeyLocatorCache_Disable(KeyLocatorCache *cache);
void KeyLocatorCache_Clear(KeyLocatorCache *cache);
/* The entries with their keys as text (a new buffer; its length counts the NUL). The keys are
 * secrets: wipe the text before freeing it. */
KeyLocatorError KeyLocatorCache_Export(KeyLocatorCache *cache, uint8_t **bytes, size_t *length);
/* Replaces the entries with those of an exported text. */
KeyLocatorError KeyLocatorCache_Import(KeyLocatorCache *cache, const uint8_t *bytes, size_t length);

/* The cipher that the pass-phrase locators of an encrypted configuration file use: a new text,
 * or NULL with 0 when the file holds none. */
KeyLocatorError KeyLocator_ExtractCipherFromConfigFile(const char *path, char **cipherName);
