/*
 * User key rings: the exported text of a ring (raw keys, locators with their keys, sealed pass
 * phrases) imported, its keys and pass phrase taken, copied, merged, exported and imported
 * again, and used to open a safe sealed for the fixed keys.
 *
 * Input: the ring's text.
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

// Puts a ring that imports through its operations and ends by trying it on one known safe. SetUp
// seals kSecret once with the fixed ring plus a pass phrase and keeps the exported text in
// safeText. Run checks entry counts across export, import and clone, merges the reimported ring
// into the clone, and tries the clone on a newly imported copy of that safe. Seeds draws on the
// same fixed keys and phrase.
const std::string kSecret("ring secret");
constexpr char kPassPhrase[] = "fuzz pass phrase";

std::string safeText;

void SetUp() {
  // The text doubles as the mark that set-up is done, since Seeds calls SetUp as well.
  if (!safeText.empty()) {
    return;
  }
  fuzz::SetUpKeys();
  KeySafeUserRing *ring = fuzz::FixedRing();
  FUZZ_CHECK(KeySafeUserRing_AddPassphrase(ring, kPassPhrase, "AES-256") == KEYSAFE_ERROR_SUCCESS);
  KeySafe *safe = nullptr;
  FUZZ_CHECK(KeySafe_Create(ring, reinterpret_cast<const uint8_t *>(kSecret.data()), kSecret.size(),
                            &safe) == KEYSAFE_ERROR_SUCCESS);
  char *text = nullptr;
  size_t length = 0;
  FUZZ_CHECK(KeySafe_Export(safe, &text, &length) == KEYSAFE_ERROR_SUCCESS);
  safeText = fuzz::TakeText(text, length);
  KeySafe_Destroy(safe);
  KeySafeUserRing_Destroy(ring);
}

std::string Export(const KeySafeUserRing *ring, bool includePassphrases) {
  char *text = nullptr;
  size_t length = 0;
  FUZZ_CHECK(KeySafeUserRing_Export(ring, includePassphrases, &text, &length) ==
             KEYSAFE_ERROR_SUCCESS);
  return fuzz::TakeText(text, length);
}

bool Run(const uint8_t *data, size_t size) {
  KeySafeUserRing *ring = nullptr;
  if (KeySafeUserRing_Import(reinterpret_cast<const char *>(data), size, &ring) !=
      KEYSAFE_ERROR_SUCCESS) {
    FUZZ_CHECK(ring == nullptr);
    return false;
  }
  FUZZ_CHECK(ring != nullptr);
  const uint32_t count = KeySafeUserRing_GetCount(ring);
  FUZZ_CHECK(KeySafeUserRing_IsEmpty(ring) == (count == 0));
  for (uint32_t index = 0; index < count; index++) {
    CryptoKey *key = nullptr;
    if (KeySafeUserRing_GetKey(ring, static_cast<int>(index), &key) == KEYSAFE_ERROR_SUCCESS) {
      FUZZ_CHECK(key != nullptr);
      CryptoKey_Release(key);
    }
  }
  char *passPhrase = nullptr;
  // Success alone is not taken to promise a phrase, so the pointer is tested before it is wiped
  // and freed.
  if (KeySafeUserRing_GetPassphrase(ring, &passPhrase) == KEYSAFE_ERROR_SUCCESS &&
      passPhrase != nullptr) {
    Crypto_WipeAndFreeString(passPhrase);
  }
  const CryptoCipher *cipher = nullptr;
  (void)KeySafeUserRing_GetAppropriateCipher(ring, &cipher);

  // The ring exports with its pass phrases and imports again to as many entries.
  const std::string text = Export(ring, true);
  KeySafeUserRing *again = nullptr;
  FUZZ_CHECK(KeySafeUserRing_Import(text.data(), text.size(), &again) == KEYSAFE_ERROR_SUCCESS);
  // A ring of three entries has to come back as three: one lost or doubled on the way out or in
  // ends the process.
  FUZZ_CHECK(KeySafeUserRing_GetCount(again) == count);
  (void)Export(again, false);

  KeySafeUserRing *copy = nullptr;
  FUZZ_CHECK(KeySafeUserRing_Clone(ring, &copy) == KEYSAFE_ERROR_SUCCESS);
  FUZZ_CHECK(KeySafeUserRing_GetCount(copy) == count);
  // Merging comes after the count check, as it may change how many entries the copy holds.
  FUZZ_CHECK(KeySafeUserRing_Merge(copy, again) == KEYSAFE_ERROR_SUCCESS);

  // A safe sealed for the fixed keys opens with the ring only to what it sealed.
  KeySafe *safe = nullptr;
  // Imported anew for each input, so that a safe opened by one ring is not still open for the
  // next.
  FUZZ_CHECK(KeySafe_Import(safeText.data(), safeText.size(), &safe) == KEYSAFE_ERROR_SUCCESS);
  // Failing to open is an accepted outcome, as the ring may hold other keys; opening to different
  // bytes is not.
  if (KeySafe_Unlock(nullptr, safe, copy) == KEYSAFE_ERROR_SUCCESS) {
    const uint8_t *opened = nullptr;
    size_t openedLength = 0;
    FUZZ_CHECK(KeySafe_GetData(safe, &opened, &openedLength) == KEYSAFE_ERROR_SUCCESS);
    FUZZ_CHECK(std::string(reinterpret_cast<const char *>(opened), openedLength) == kSecret);
  }
  KeySafe_Destroy(safe);
  KeySafeUserRing_Destroy(copy);
  KeySafeUserRing_Destroy(again);
  KeySafeUserRing_Destroy(ring);
  return true;
}

std::vector<std::string> Seeds() {
  SetUp();
  std::vector<std::string> seeds;
  KeySafeUserRing *ring = fuzz::FixedRing();
  // One ring grows between exports: first without the phrase, then with it, then with a role
  // locator and its key.
  seeds.push_back(Export(ring, false));
  KeySafeUserRing_AddPassphrase(ring, kPassPhrase, "AES-256");
  seeds.push_back(Export(ring, true));
  KeyLocator *role = nullptr;
  KeyLocator_CreateRole(KEYLOCATOR_ROLE_SERVER, &role);
  CryptoKey *key = fuzz::FixedKey("AES-192");
  KeySafeUserRing_AddLocator(ring, role, key);
  CryptoKey_Release(key);
  KeyLocator_Destroy(role);
  seeds.push_back(Export(ring, true));
  KeySafeUserRing_Destroy(ring);
  KeySafeUserRing_Create(&ring);
  KeySafeUserRing_AddPassphrase(ring, kPassPhrase, "AES-128");
  seeds.push_back(Export(ring, true));
  KeySafeUserRing_Destroy(ring);
  return seeds;
}

}  // namespace

OSTREL_FUZZ_TARGET("keyRing", SetUp, Run, Seeds)
