/*
 * Key locators as owned trees: creation, copies, destruction, inspection and list members.
 */
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "base64.h"
#include "config.h"
#include "crypto.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "keyLocator.h"
#include "keyLocatorInt.h"
#include "panic.h"

namespace {

// Builds, copies, takes apart and frees locator trees in which a node owns what hangs below it: a
// counted key reference, a class data record, a ring of list members, or a pair with its inner
// locator and encrypted bytes. Creation starts from a zeroed node that is filled step by step, so
// KeyLocator_Destroy can undo a half-built one. The output pointer is NULL until the whole node is
// ready. Cloning and destruction recurse through lists and pairs, and the member functions keep
// the ring closed. The wiping, password and role helpers outside the anonymous namespaces also
// serve the text form.
constexpr const char *kDefaultExportPassword = "{3D8B6F21-C47E-4915-A06D-E2F95B17C380}";
// Eight random bytes give 64 bits. Ids are kept apart by that width alone, since MakeUniqueId
// compares with no earlier id.
constexpr size_t kUniqueIdBytes = 8;
constexpr size_t kSaltBytes = 16;
// Written into the parameters of a new phrase locator. Clones and parsed locators keep the value
// in their own parameters, so a change here affects only locators created afterwards.
constexpr int kPhraseRounds = 1000;
// Must be a name that CryptoPass2Key_FromString knows, or creating a phrase locator fails.
constexpr const char *kPass2KeyName = "PBKDF2-HMAC-SHA-1";
// Used for newly created pairs. A cloned pair takes the MAC of its source, and a parsed pair the
// one named in its text.
constexpr const char *kPairMacName = "HMAC-SHA-1";

constexpr const char *roleNames[] = {"obfuscation", "adminIdent", "adminRecovery", "server"};

/* A copy of length bytes; an empty source gives an empty (non-NULL) buffer. */
bool CopyBytes(const void *source, size_t length, uint8_t **copy) {
  *copy = static_cast<uint8_t *>(malloc(length == 0 ? 1 : length));
  // The one-byte request for an empty source matters here: malloc(0) may return NULL, which this
  // test would report as lack of memory.
  if (*copy == nullptr) {
    return false;
  }
  // memcpy requires valid pointers even for zero bytes, so an empty source skips it.
  if (length != 0) {
    memcpy(*copy, source, length);
  }
  return true;
}

/* NULL copies as NULL. */
bool CopyText(const char *source, char **copy) {
  // A NULL source counts as success. Callers therefore test the return value, because a NULL copy
  // alone does not mean that memory ran out.
  if (source == nullptr) {
    *copy = nullptr;
    return true;
  }
  *copy = strdup(source);
  return *copy != nullptr;
}

void WipeText(char *text) {
  if (text != nullptr) {
    KeyLocatorWipeAndFree(text, strlen(text));
  }
}

// Accepts a partly filled record: fields not yet reached are still NULL from calloc, and the
// helpers skip those. The type has to be set beforehand, as it decides which fields are freed, and
// an unknown type ends in NOT_REACHED.
void FreeClassData(KeyLocatorClassData *classData) {
  if (classData == nullptr) {
    return;
  }
  free(classData->uniqueId);
  switch (classData->type) {
    case KEYLOCATOR_TYPE_PHRASE:
      // paramsLength leaves out the terminator, so the wipe covers the text but not its final NUL.
      KeyLocatorWipeAndFree(classData->phrase.params, classData->phrase.paramsLength);
      break;
    case KEYLOCATOR_TYPE_LDAP:
      WipeText(classData->ldap.server);
      WipeText(classData->ldap.domain);
      WipeText(classData->ldap.query);
      break;
    case KEYLOCATOR_TYPE_SCRIPT:
      WipeText(classData->script.script);
      KeyLocatorWipeAndFree(classData->script.data, classData->script.dataLength);
      break;
    case KEYLOCATOR_TYPE_ROLE:
      break;
    default:
      NOT_REACHED();
  }
  free(classData);
}

// pair may be NULL when its allocation failed during a clone. The MAC is not freed, because clones
// share that pointer and no locator owns it.
void FreePair(KeyLocatorPair *pair) {
  if (pair == nullptr) {
    return;
  }
  KeyLocator_Destroy(pair->locator);
  KeyLocatorWipeAndFree(pair->data, pair->dataLength);
  free(pair);
}

// Returns base64 text that the caller has to free. The base64 alphabet includes '/' and '+', which
// the text form escapes, so an id cannot be split there. Clearing the output first lets
// CreateClassData destroy the node when no random bytes were delivered.
KeyLocatorError MakeUniqueId(char **uniqueId) {
  uint8_t bytes[kUniqueIdBytes];
  *uniqueId = nullptr;
  KeyLocatorError error = KeyLocatorFromCrypto(CryptoRandom_GetBytes(bytes, sizeof bytes));
  if (error != KEYLOCATOR_SUCCESS) {
    return error;
  }
  if (!Base64_EncodeAlloc(bytes, sizeof bytes, uniqueId)) {
    return KEYLOCATOR_ERROR_NOMEM;
  }
  return KEYLOCATOR_SUCCESS;
}

// Copies field by field and carries one flag through. Once a copy fails, the later ones are
// skipped, their fields stay NULL, and the shared exit frees what was made so far.
KeyLocatorError CloneClassData(const KeyLocatorClassData *source, KeyLocatorClassData **copy) {
  auto *classData = static_cast<KeyLocatorClassData *>(calloc(1, sizeof *source));
  *copy = nullptr;
  if (classData == nullptr) {
    return KEYLOCATOR_ERROR_NOMEM;
  }
  // Set before anything can fail, because FreeClassData chooses its branch by this type.
  classData->type = source->type;
  bool copied = CopyText(source->uniqueId, &classData->uniqueId);
  switch (source->type) {
    case KEYLOCATOR_TYPE_PHRASE:
      if (copied && source->phrase.params != nullptr) {
        // The extra byte is the terminator, which paramsLength does not count: for parameters of 5
        // characters, 6 bytes are copied and the length stays 5. The source buffer must therefore
        // hold one byte beyond its length.
        copied = CopyBytes(source->phrase.params, source->phrase.paramsLength + 1,
                           reinterpret_cast<uint8_t **>(&classData->phrase.params));
        classData->phrase.paramsLength = copied ? source->phrase.paramsLength : 0;
      }
      break;
    case KEYLOCATOR_TYPE_LDAP:
      copied = copied && CopyText(source->ldap.server, &classData->ldap.server) &&
               CopyText(source->ldap.domain, &classData->ldap.domain) &&
               CopyText(source->ldap.query, &classData->ldap.query);
      classData->ldap.port = source->ldap.port;
      classData->ldap.useSSL = source->ldap.useSSL;
      break;
    case KEYLOCATOR_TYPE_SCRIPT:
      copied = copied && CopyText(source->script.script, &classData->script.script);
      // Missing data stays NULL, while present but empty data becomes a non-NULL buffer of length
      // 0. The text form writes the two differently.
      if (copied && source->script.data != nullptr) {
        copied = CopyBytes(source->script.data, source->script.dataLength, &classData->script.data);
        if (copied) {
          classData->script.dataLength = source->script.dataLength;
        }
      }
      break;
    case KEYLOCATOR_TYPE_ROLE:
      classData->role.role = source->role.role;
      break;
    default:
      NOT_REACHED();
  }
  if (!copied) {
    FreeClassData(classData);
    return KEYLOCATOR_ERROR_NOMEM;
  }
  *copy = classData;
  return KEYLOCATOR_SUCCESS;
}

/* A phrase locator's parameters: the derivation and cipher by name, the rounds, a fresh salt. */
KeyLocatorError MakePhraseParams(const char *cipherName, char **params, size_t *paramsLength) {
  const CryptoCipher *cipher = nullptr;
  const CryptoPass2Key *pass2Key = nullptr;
  *params = nullptr;
  *paramsLength = 0;
  uint8_t salt[kSaltBytes];
  CryptoDict *dict = nullptr;
  CryptoSteps step;
  // The conditions run from left to right and stop at the first failure. The dictionary is created
  // last, so the early return has nothing to free. A NULL cipher name records no crypto failure
  // and gives code 10.
  if (cipherName == nullptr || !step(CryptoCipher_FromString(cipherName, &cipher)) ||
      !step(CryptoPass2Key_FromString(kPass2KeyName, &pass2Key)) ||
      !step(CryptoRandom_GetBytes(salt, sizeof salt)) || !step(CryptoDict_Create(&dict))) {
    return step.Error();
  }
  // The names stored are the ones reported by the resolved objects, not the spelling the caller
  // passed in.
  CryptoDict_Set(dict, "pass2key", CryptoPass2Key_GetName(pass2Key));
  CryptoDict_Set(dict, "cipher", CryptoCipher_GetName(cipher));
  CryptoDict_SetUint(dict, "rounds", kPhraseRounds);
  CryptoDict_SetBase64(dict, "salt", salt, sizeof salt);
  KeyLocatorError result = KEYLOCATOR_SUCCESS;
  // The four setters above are not checked one by one; this asks once for all of them. If one
  // failed, step holds no failure and Error() returns 10, whereas a failed export is recorded and
  // converted. Both paths reach the free below.
  if (CryptoDict_HasFailed(dict) || !step(CryptoDict_Export(dict, false, params, paramsLength))) {
    result = step.Error();
  }
  CryptoDict_Free(dict);
  return result;
}

bool IsList(const KeyLocator *locator) {
  return locator != nullptr && locator->type == KEYLOCATOR_TYPE_LIST;
}

/* Links member in front of position in list's circular chain (position NULL: the empty list). */
void LinkBefore(KeyLocator *list, KeyLocator *member, KeyLocator *position) {
  // A lone member points to itself in both directions. That keeps the ring closed, so the other
  // functions need no NULL tests on next and prev.
  if (position == nullptr) {
    member->next = member;
    member->prev = member;
    list->u.members = member;
    return;
  }
  member->next = position;
  member->prev = position->prev;
  // The old predecessor has to be redirected before position->prev is overwritten, or it could no
  // longer be reached. With ring A, B and C linked before A, B.next becomes C and A.prev becomes
  // C, giving A, B, C while the head stays A.
  position->prev->next = member;
  position->prev = member;
}

}  // namespace

// Asks the configuration on each call and falls back to the default when it returns NULL. The
// configuration's buffer is wiped once copied. The returned string is the caller's to wipe, as the
// raw key writer and parser do with KeyLocatorWipeString.
std::string KeyLocatorExportPassword() {
  char *password = Config_GetString(kDefaultExportPassword, "keyLocator.exportPassword");
  if (password == nullptr) {
    return kDefaultExportPassword;
  }
  std::string result(password);
  KeyLocatorWipeAndFree(password, strlen(password));
  return result;
}

// Relies on phrase, ldap, script and role being neighbours in the enum. KeyLocator_Create uses the
// same test to decide which types get a class data record, so widening the range changes both.
bool KeyLocatorIsCacheable(KeyLocatorType type) {
  return type >= KEYLOCATOR_TYPE_PHRASE && type <= KEYLOCATOR_TYPE_ROLE;
}

// explicit_bzero is used because a plain memset just before free may be optimized away. length
// must not exceed the allocation; with 0 the buffer is merely freed.
void KeyLocatorWipeAndFree(void *buffer, size_t length) {
  if (buffer != nullptr) {
    explicit_bzero(buffer, length);
    free(buffer);
  }
}

// The bytes are zeroed before clear(), since clear() sets the size to 0 and the wipe would then
// cover nothing. The string can be used again afterwards.
void KeyLocatorWipeString(std::string *text) {
  if (!text->empty()) {
    explicit_bzero(text->data(), text->size());
  }
  text->clear();
}

const char *KeyLocatorRoleName(int role) {
  // Accepts 0 to 3; 4 or -1 gives NULL. The role parser passes each result straight to strcasecmp,
  // so every role number it tries must have a word here.
  if (role < 0 || static_cast<size_t>(role) >= std::size(roleNames)) {
    return nullptr;
  }
  return roleNames[role];
}

// Returns a bare node: an empty list, a raw key locator without a key, or a record whose fields
// are still zero. The more specific create functions fill it, and the parser does so directly from
// its text.
KeyLocatorError KeyLocator_Create(KeyLocatorType type, KeyLocator **locator) {
  *locator = nullptr;
  if (!KeyLocator_IsValidType(type)) {
    return KEYLOCATOR_ERROR_ILLEGAL_TYPE;
  }
  auto *created = static_cast<KeyLocator *>(calloc(1, sizeof(KeyLocator)));
  if (created == nullptr) {
    return KEYLOCATOR_ERROR_NOMEM;
  }
  created->type = type;
  if (KeyLocatorIsCacheable(type)) {
    auto *classData = static_cast<KeyLocatorClassData *>(calloc(1, sizeof(KeyLocatorClassData)));
    if (classData == nullptr) {
      free(created);
      return KEYLOCATOR_ERROR_NOMEM;
    }
    // The type is held twice, in the node and in the record. The record's copy has to be set
    // because FreeClassData and WriteClassData see only the record.
    classData->type = type;
    created->u.classData = classData;
  } else if (type == KEYLOCATOR_TYPE_PAIR) {
    created->u.pair = static_cast<KeyLocatorPair *>(calloc(1, sizeof(KeyLocatorPair)));
    if (created->u.pair == nullptr) {
      free(created);
      return KEYLOCATOR_ERROR_NOMEM;
    }
  }
  *locator = created;
  return KEYLOCATOR_SUCCESS;
}

KeyLocatorError KeyLocator_CreateNull(KeyLocator **locator) {
  return KeyLocator_Create(KEYLOCATOR_TYPE_NULL, locator);
}

// Takes a reference of its own, so the caller keeps the one it passed in and still has to release
// it.
KeyLocatorError KeyLocator_CreateRawKey(CryptoKey *key, KeyLocator **locator) {
  *locator = nullptr;
  if (key == nullptr) {
    return KEYLOCATOR_ERROR_WRONG_TYPE;
  }
  KeyLocator *created = nullptr;
  KeyLocatorError error = KeyLocator_Create(KEYLOCATOR_TYPE_RAWKEY, &created);
  if (error != KEYLOCATOR_SUCCESS) {
    return error;
  }
  created->u.key = CryptoKey_Ref(key);
  *locator = created;
  return KEYLOCATOR_SUCCESS;
}

namespace {

/* A class-data locator of type with a fresh unique id. */
KeyLocatorError CreateClassData(KeyLocatorType type, KeyLocator **locator) {
  KeyLocator *created = nullptr;
  *locator = nullptr;
  KeyLocatorError error = KeyLocator_Create(type, &created);
  if (error != KEYLOCATOR_SUCCESS) {
    return error;
  }
  error = MakeUniqueId(&created->u.classData->uniqueId);
  if (error != KEYLOCATOR_SUCCESS) {
    // The id is still NULL here, which the destruction code accepts.
    KeyLocator_Destroy(created);
    return error;
  }
  *locator = created;
  return KEYLOCATOR_SUCCESS;
}

}  // namespace

// Stores only how a key is to be derived, namely derivation, cipher, rounds and salt. The phrase
// itself is neither asked for nor kept.
KeyLocatorError KeyLocator_CreatePhrase(const char *cipherName, KeyLocator **locator) {
  KeyLocator *created = nullptr;
  *locator = nullptr;
  KeyLocatorError error = CreateClassData(KEYLOCATOR_TYPE_PHRASE, &created);
  if (error != KEYLOCATOR_SUCCESS) {
    return error;
  }
  KeyLocatorClassData *classData = created->u.classData;
  // Writes straight into the node's fields. On failure they are NULL and 0, so the node can be
  // destroyed as it is.
  error = MakePhraseParams(cipherName, &classData->phrase.params, &classData->phrase.paramsLength);
  if (error != KEYLOCATOR_SUCCESS) {
    KeyLocator_Destroy(created);
    return error;
  }
  *locator = created;
  return KEYLOCATOR_SUCCESS;
}

KeyLocatorError KeyLocator_CreateLdap(const char *server, const char *domain, int32_t port,
                                      bool useSSL, const char *query, KeyLocator **locator) {
  KeyLocator *created = nullptr;
  *locator = nullptr;
  KeyLocatorError error = CreateClassData(KEYLOCATOR_TYPE_LDAP, &created);
  if (error != KEYLOCATOR_SUCCESS) {
    return error;
  }
  KeyLocatorClassData *classData = created->u.classData;
  classData->ldap.port = port;
  classData->ldap.useSSL = useSSL;
  // Server and domain may stay NULL, because the parser accepts the null marker for them. It
  // refuses it for the query, so a missing query becomes an empty string.
  if (!CopyText(server, &classData->ldap.server) || !CopyText(domain, &classData->ldap.domain) ||
      !CopyText(query == nullptr ? "" : query, &classData->ldap.query)) {
    KeyLocator_Destroy(created);
    return KEYLOCATOR_ERROR_NOMEM;
  }
  *locator = created;
  return KEYLOCATOR_SUCCESS;
}

KeyLocatorError KeyLocator_CreateScript(const char *script, const uint8_t *data, size_t length,
                                        KeyLocator **locator) {
  KeyLocator *created = nullptr;
  *locator = nullptr;
  KeyLocatorError error = CreateClassData(KEYLOCATOR_TYPE_SCRIPT, &created);
  if (error != KEYLOCATOR_SUCCESS) {
    return error;
  }
  KeyLocatorClassData *classData = created->u.classData;
  // A missing script becomes an empty string, since the parser refuses the null marker in this
  // field.
  bool copied = CopyText(script == nullptr ? "" : script, &classData->script.script);
  // Exactly length bytes are copied and no terminator is added. Parsed script data differs: its
  // length counts one appended NUL.
  if (copied && data != nullptr) {
    copied = CopyBytes(data, length, &classData->script.data);
    classData->script.dataLength = copied ? length : 0;
  }
  if (!copied) {
    KeyLocator_Destroy(created);
    return KEYLOCATOR_ERROR_NOMEM;
  }
  *locator = created;
  return KEYLOCATOR_SUCCESS;
}

KeyLocatorError KeyLocator_CreateRole(KeyLocatorRole role, KeyLocator **locator) {
  KeyLocator *created = nullptr;
  *locator = nullptr;
  KeyLocatorError error = CreateClassData(KEYLOCATOR_TYPE_ROLE, &created);
  if (error != KEYLOCATOR_SUCCESS) {
    return error;
  }
  created->u.classData->role.role = role;
  *locator = created;
  return KEYLOCATOR_SUCCESS;
}

KeyLocatorError KeyLocator_CreateList(KeyLocator **locator) {
  return KeyLocator_Create(KEYLOCATOR_TYPE_LIST, locator);
}

// Clones the locator and encrypts data under key, so the caller keeps ownership of everything it
// passes in. The key is not stored in the pair, and reading the data later requires it again. NULL
// data is allowed only with length 0.
KeyLocatorError KeyLocator_CreatePair(const KeyLocator *locator, CryptoKey *key,
                                      const uint8_t *data, size_t length, KeyLocator **pair) {
  *pair = nullptr;
  if (locator == nullptr || key == nullptr || (data == nullptr && length != 0)) {
    return KEYLOCATOR_ERROR_WRONG_TYPE;
  }
  KeyLocator *created = nullptr;
  KeyLocatorError error = KeyLocator_Create(KEYLOCATOR_TYPE_PAIR, &created);
  if (error != KEYLOCATOR_SUCCESS) {
    return error;
  }
  KeyLocatorPair *pairData = created->u.pair;
  error = KeyLocator_Clone(locator, &pairData->locator);
  if (error != KEYLOCATOR_SUCCESS) {
    KeyLocator_Destroy(created);
    return error;
  }
  // Gives the encryption call a valid pointer when there is no data.
  static const uint8_t empty[1] = {0};
  CryptoSteps step;
  if (!step(CryptoKeyedHash_FromString(kPairMacName, &pairData->mac)) ||
      !step(CryptoKey_EncryptWithMAC(key, pairData->mac, data == nullptr ? empty : data, length,
                                     &pairData->data, &pairData->dataLength))) {
    // Clears whatever the failed call may have left in these fields, so that FreePair neither
    // wipes nor frees it.
    pairData->data = nullptr;
    pairData->dataLength = 0;
    KeyLocator_Destroy(created);
    return step.Error();
  }
  *pair = created;
  return KEYLOCATOR_SUCCESS;
}

// Makes an independent tree, except that keys are shared by reference count and the MAC by
// pointer. A NULL locator is reported as an illegal type.
KeyLocatorError KeyLocator_Clone(const KeyLocator *locator, KeyLocator **copy) {
  *copy = nullptr;
  if (locator == nullptr || !KeyLocator_IsValidType(locator->type)) {
    return KEYLOCATOR_ERROR_ILLEGAL_TYPE;
  }
  auto *created = static_cast<KeyLocator *>(calloc(1, sizeof(KeyLocator)));
  if (created == nullptr) {
    return KEYLOCATOR_ERROR_NOMEM;
  }
  created->type = locator->type;
  KeyLocatorError error = KEYLOCATOR_SUCCESS;
  switch (locator->type) {
    case KEYLOCATOR_TYPE_NULL:
      break;
    case KEYLOCATOR_TYPE_RAWKEY:
      // Each tree releases its own reference, so either can be destroyed first.
      created->u.key = locator->u.key == nullptr ? nullptr : CryptoKey_Ref(locator->u.key);
      break;
    case KEYLOCATOR_TYPE_PHRASE:
    case KEYLOCATOR_TYPE_LDAP:
    case KEYLOCATOR_TYPE_SCRIPT:
    case KEYLOCATOR_TYPE_ROLE:
      error = CloneClassData(locator->u.classData, &created->u.classData);
      break;
    case KEYLOCATOR_TYPE_LIST:
      for (KeyLocator *member = KeyLocator_FirstMember(locator); member != nullptr;
           member = KeyLocator_NextMember(locator, member)) {
        KeyLocator *memberCopy = nullptr;
        error = KeyLocator_Clone(member, &memberCopy);
        if (error != KEYLOCATOR_SUCCESS) {
          // Leaves only the member loop. The error is handled after the switch, where destroying
          // the new list also frees the members copied so far.
          break;
        }
        // Appending keeps the source order and passes ownership of the copy to the new list.
        KeyLocator_AppendMember(created, memberCopy);
      }
      break;
    case KEYLOCATOR_TYPE_PAIR: {
      const KeyLocatorPair *source = locator->u.pair;
      auto *pair = static_cast<KeyLocatorPair *>(calloc(1, sizeof(KeyLocatorPair)));
      // Attached before the NULL test and before anything is copied into it, so the common cleanup
      // finds the pair in whatever state it has reached.
      created->u.pair = pair;
      if (pair == nullptr) {
        error = KEYLOCATOR_ERROR_NOMEM;
        break;
      }
      pair->mac = source->mac;
      if (source->locator != nullptr) {
        error = KeyLocator_Clone(source->locator, &pair->locator);
      }
      if (error == KEYLOCATOR_SUCCESS && source->data != nullptr) {
        if (CopyBytes(source->data, source->dataLength, &pair->data)) {
          // Set only once the buffer exists, so length and pointer agree if the pair has to be
          // destroyed.
          pair->dataLength = source->dataLength;
        } else {
          error = KEYLOCATOR_ERROR_NOMEM;
        }
      }
      break;
    }
    default:
      NOT_REACHED();
  }
  if (error != KEYLOCATOR_SUCCESS) {
    KeyLocator_Destroy(created);
    return error;
  }
  *copy = created;
  return KEYLOCATOR_SUCCESS;
}

// Frees the whole tree below locator. A locator that is still a list member has to be removed from
// its list first, because the neighbours' pointers are not touched here.
void KeyLocator_Destroy(KeyLocator *locator) {
  if (locator == nullptr) {
    return;
  }
  switch (locator->type) {
    case KEYLOCATOR_TYPE_NULL:
      break;
    case KEYLOCATOR_TYPE_RAWKEY:
      if (locator->u.key != nullptr) {
        CryptoKey_Release(locator->u.key);
      }
      break;
    case KEYLOCATOR_TYPE_PHRASE:
    case KEYLOCATOR_TYPE_LDAP:
    case KEYLOCATOR_TYPE_SCRIPT:
    case KEYLOCATOR_TYPE_ROLE:
      FreeClassData(locator->u.classData);
      break;
    case KEYLOCATOR_TYPE_LIST:
      while (locator->u.members != nullptr) {
        // Removing the head makes the next member the new head, so the loop ends when the ring is
        // empty. Unlinking before destroying means no remaining member points to freed memory.
        KeyLocator_Destroy(KeyLocator_RemoveMember(locator, locator->u.members));
      }
      break;
    case KEYLOCATOR_TYPE_PAIR:
      FreePair(locator->u.pair);
      break;
    default:
      NOT_REACHED();
  }
  free(locator);
}

// Turning NULL into the invalid type is what lets the type class, class data, raw key and pair
// getters accept a NULL locator.
KeyLocatorType KeyLocator_GetType(const KeyLocator *locator) {
  return locator == nullptr ? KEYLOCATOR_TYPE_INVALID : locator->type;
}

bool KeyLocator_IsValidType(KeyLocatorType type) {
  // Depends on NULL being the first valid type and PAIR the last. A type added outside these
  // bounds is refused by creation, cloning and writing.
  return type >= KEYLOCATOR_TYPE_NULL && type <= KEYLOCATOR_TYPE_PAIR;
}

KeyLocatorTypeClass KeyLocator_GetTypeClass(const KeyLocator *locator) {
  switch (KeyLocator_GetType(locator)) {
    case KEYLOCATOR_TYPE_NULL:
    case KEYLOCATOR_TYPE_RAWKEY:
      return KEYLOCATOR_CLASS_SIMPLE;
    case KEYLOCATOR_TYPE_PHRASE:
    case KEYLOCATOR_TYPE_LDAP:
    case KEYLOCATOR_TYPE_SCRIPT:
    case KEYLOCATOR_TYPE_ROLE:
      return KEYLOCATOR_CLASS_DATA;
    case KEYLOCATOR_TYPE_LIST:
    case KEYLOCATOR_TYPE_PAIR:
      return KEYLOCATOR_CLASS_CONTAINER;
    default:
      return KEYLOCATOR_CLASS_INVALID;
  }
}

// The record still belongs to the locator: the caller must not free it, and it is gone once the
// locator is destroyed.
KeyLocatorClassData *KeyLocator_GetClassData(const KeyLocator *locator) {
  return KeyLocator_GetTypeClass(locator) == KEYLOCATOR_CLASS_DATA ? locator->u.classData : nullptr;
}

// Unlike the record getters, this returns a new reference, which the caller has to release.
KeyLocatorError KeyLocator_GetRawKey(const KeyLocator *locator, CryptoKey **key) {
  *key = nullptr;
  if (KeyLocator_GetType(locator) != KEYLOCATOR_TYPE_RAWKEY || locator->u.key == nullptr) {
    return KEYLOCATOR_ERROR_WRONG_TYPE;
  }
  *key = CryptoKey_Ref(locator->u.key);
  return KEYLOCATOR_SUCCESS;
}

KeyLocatorPair *KeyLocator_GetPairData(const KeyLocator *locator) {
  return KeyLocator_GetType(locator) == KEYLOCATOR_TYPE_PAIR ? locator->u.pair : nullptr;
}

bool KeyLocator_IsEmptyList(const KeyLocator *list) {
  // NULL and other types also give false, so false does not prove that there are members.
  return IsList(list) && list->u.members == nullptr;
}

KeyLocator *KeyLocator_FirstMember(const KeyLocator *list) {
  return IsList(list) ? list->u.members : nullptr;
}

KeyLocator *KeyLocator_LastMember(const KeyLocator *list) {
  // The ring makes the last member the head's predecessor, found without a walk.
  return IsList(list) && list->u.members != nullptr ? list->u.members->prev : nullptr;
}

KeyLocator *KeyLocator_NextMember(const KeyLocator *list, const KeyLocator *member) {
  // The last member's next is the head again, which marks the end. In the ring A, B, C the step
  // after C leads to A and gives NULL. Whether member belongs to this list is not checked.
  if (!IsList(list) || member == nullptr || member->next == list->u.members) {
    return nullptr;
  }
  return member->next;
}

KeyLocator *KeyLocator_PreviousMember(const KeyLocator *list, const KeyLocator *member) {
  if (!IsList(list) || member == nullptr || member == list->u.members) {
    return nullptr;
  }
  return member->prev;
}

// On success the list owns member; on false the caller still does. member must not be in another
// list, as its links are overwritten. Linking in front of the head puts it at the end, because the
// head itself does not move.
bool KeyLocator_AppendMember(KeyLocator *list, KeyLocator *member) {
  if (!IsList(list) || member == nullptr) {
    return false;
  }
  LinkBefore(list, member, list->u.members);
  return true;
}

bool KeyLocator_PrependMember(KeyLocator *list, KeyLocator *member) {
  if (!KeyLocator_AppendMember(list, member)) {
    return false;
  }
  // First and last place are the same spot in a ring, so moving the head is enough: A, B with C
  // appended is A, B, C, and with C as head it reads C, A, B.
  list->u.members = member;
  return true;
}

bool KeyLocator_InsertMemberAfter(KeyLocator *list, KeyLocator *member, KeyLocator *position) {
  if (!IsList(list) || member == nullptr || position == nullptr) {
    return false;
  }
  // After the last member, position->next is the head, and linking in front of it appends. The
  // head must stay as it is, unlike when inserting before it.
  LinkBefore(list, member, position->next);
  return true;
}

bool KeyLocator_InsertMemberBefore(KeyLocator *list, KeyLocator *member, KeyLocator *position) {
  if (!IsList(list) || member == nullptr || position == nullptr) {
    return false;
  }
  LinkBefore(list, member, position);
  // Without this step a member inserted before the head would end up last instead of first.
  if (position == list->u.members) {
    list->u.members = member;
  }
  return true;
}

// Hands member back to the caller, who then owns it. member has to belong to list, which is not
// checked.
KeyLocator *KeyLocator_RemoveMember(KeyLocator *list, KeyLocator *member) {
  if (!IsList(list) || member == nullptr || list->u.members == nullptr) {
    return nullptr;
  }
  if (member->next == member) {
    list->u.members = nullptr;
  } else {
    member->prev->next = member->next;
    member->next->prev = member->prev;
    // Keeps the head on a member that is still in the ring; otherwise it would point to the one
    // just removed.
    if (list->u.members == member) {
      list->u.members = member->next;
    }
  }
  member->next = nullptr;
  member->prev = nullptr;
  return member;
}
