/*
 * Key safes: the text of a safe imported, opened with a ring of raw keys and a pass phrase and
 * through a locator cache, exported and imported again, and the ring built from its members.
 *
 * Input: the safe's text.
 */
#include <cstring>
#include <string>
#include <vector>

#include "cryptoKey.h"
#include "fuzzKeys.h"
#include "fuzzTarget.h"
#include "keyLocator.h"
#include "keySafe.h"

namespace {

/* Every seed seals this: whatever a safe opens to must be it, since only the seeds' keys can
 * have made a MAC. */
const std::string kSecret("sealed data key\0bytes", 21);
constexpr char kPassPhrase[] = "fuzz pass phrase";

KeySafeUserRing *ring = nullptr;
std::string roleAnswer;

bool FollowCallback(KeyLocatorCache *, void *, KeyLocatorClassData *classData, uint8_t **buffer,
                    size_t *length) {
  std::string answer =
      classData->type == KEYLOCATOR_TYPE_PHRASE ? std::string(kPassPhrase) : roleAnswer;
  *buffer = static_cast<uint8_t *>(malloc(answer.size() + 1));
  if (*buffer == nullptr) {
    return false;
  }
  memcpy(*buffer, answer.c_str(), answer.size() + 1);
  *length = answer.size();
  return true;
}

void SetUp() {
  if (ring != nullptr) {
    return;
  }
  fuzz::SetUpKeys();
  ring = fuzz::FixedRing();
  FUZZ_CHECK(KeySafeUserRing_AddPassphrase(ring, kPassPhrase, "AES-256") == KEYSAFE_ERROR_SUCCESS);
  CryptoKey *key = fuzz::FixedKey("AES-192");
  KeyLocator *raw = nullptr;
  FUZZ_CHECK(KeyLocator_CreateRawKey(key, &raw) == KEYLOCATOR_SUCCESS);
  char *url = nullptr;
  FUZZ_CHECK(KeyLocator_ToUrl(raw, &url) == KEYLOCATOR_SUCCESS);
  roleAnswer = url;
  free(url);
  KeyLocator_Destroy(raw);
  CryptoKey_Release(key);
}

void CheckOpened(const KeySafe *safe) {
  const uint8_t *data = nullptr;
  size_t length = 0;
  FUZZ_CHECK(KeySafe_GetData(safe, &data, &length) == KEYSAFE_ERROR_SUCCESS);
  FUZZ_CHECK(std::string(reinterpret_cast<const char *>(data), length) == kSecret);
}

bool Run(const uint8_t *data, size_t size) {
  KeySafe *safe = nullptr;
  if (KeySafe_Import(reinterpret_cast<const char *>(data), size, &safe) != KEYSAFE_ERROR_SUCCESS) {
    FUZZ_CHECK(safe == nullptr);
    return false;
  }
  FUZZ_CHECK(safe != nullptr);
  KeyLocatorCache *cache = nullptr;
  FUZZ_CHECK(KeyLocatorCache_Create(FollowCallback, nullptr, &cache));
  KeyLocatorCache_Enable(cache);

  // What was imported exports and imports again.
  char *text = nullptr;
  size_t textLength = 0;
  FUZZ_CHECK(KeySafe_Export(safe, &text, &textLength) == KEYSAFE_ERROR_SUCCESS);
  KeySafe *again = nullptr;
  FUZZ_CHECK(KeySafe_Import(text, textLength, &again) == KEYSAFE_ERROR_SUCCESS);
  Crypto_WipeAndFree(text, textLength);

  bool opened = KeySafe_Unlock(nullptr, safe, ring) == KEYSAFE_ERROR_SUCCESS;
  if (opened) {
    CheckOpened(safe);
  }
  // Through the cache, the members the ring cannot open are followed too.
  if (KeySafe_Unlock(cache, again, nullptr) == KEYSAFE_ERROR_SUCCESS) {
    CheckOpened(again);
    opened = true;
  }
  KeySafeUserRing *built = nullptr;
  if (KeySafe_BuildUserRing(safe, cache, &built) == KEYSAFE_ERROR_SUCCESS && built != nullptr) {
    KeySafe *copy = nullptr;
    FUZZ_CHECK(KeySafe_Clone(safe, &copy) == KEYSAFE_ERROR_SUCCESS);
    KeySafe_Lock(copy);
    if (KeySafe_Unlock(nullptr, copy, built) == KEYSAFE_ERROR_SUCCESS) {
      CheckOpened(copy);
    }
    KeySafe_Destroy(copy);
    KeySafeUserRing_Destroy(built);
  }
  KeySafe_Destroy(again);
  KeySafe_Destroy(safe);
  KeyLocatorCache_Destroy(cache);
  return opened;
}

std::string SafeText(const KeySafeUserRing *sealers) {
  KeySafe *safe = nullptr;
  FUZZ_CHECK(KeySafe_Create(sealers, reinterpret_cast<const uint8_t *>(kSecret.data()),
                            kSecret.size(), &safe) == KEYSAFE_ERROR_SUCCESS);
  char *text = nullptr;
  size_t length = 0;
  FUZZ_CHECK(KeySafe_Export(safe, &text, &length) == KEYSAFE_ERROR_SUCCESS);
  KeySafe_Destroy(safe);
  return fuzz::TakeText(text, length);
}

std::vector<std::string> Seeds() {
  SetUp();
  std::vector<std::string> seeds;
  seeds.push_back(SafeText(ring));
  // One member each: a raw key, a pass phrase, a role the cache follows.
  KeySafeUserRing *single = fuzz::FixedRing();
  seeds.push_back(SafeText(single));
  KeySafeUserRing_Destroy(single);
  KeySafeUserRing_Create(&single);
  KeySafeUserRing_AddPassphrase(single, kPassPhrase, "AES-128");
  seeds.push_back(SafeText(single));
  KeySafeUserRing_Destroy(single);
  KeySafeUserRing_Create(&single);
  KeyLocator *role = nullptr;
  KeyLocator_CreateRole(KEYLOCATOR_ROLE_ADMIN_IDENT, &role);
  CryptoKey *key = fuzz::FixedKey("AES-192");
  KeySafeUserRing_AddLocator(single, role, key);
  CryptoKey_Release(key);
  KeyLocator_Destroy(role);
  seeds.push_back(SafeText(single));
  KeySafeUserRing_Destroy(single);
  return seeds;
}

}  // namespace

OSTREL_FUZZ_TARGET("keySafe", SetUp, Run, Seeds)
