/*
 * Key locator URLs, user key rings, key safes and locator caches read back from damaged texts.
 * Each must import or fail with an error code; what imports must export again, and a damaged
 * safe must never open to different data.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cryptoDict.h"
#include "cryptoKey.h"
#include "cryptoKeyTestSupport.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "keySafeTestSupport.h"
#include "robustnessUtil.h"

namespace {

using robustness::Rng;

// Lets the tests compare locators through their printed form. A failed conversion is recorded and
// yields an empty string; EXPECT is used because gtest's fatal ASSERT macros need a function
// returning void. The text is copied before its buffer is freed.
std::string ToUrl(const KeyLocator *locator) {
  char *url = nullptr;
  EXPECT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_ToUrl(locator, &url));
  std::string text = url == nullptr ? "" : url;
  free(url);
  return text;
}

/* URLs of every kind of locator, nested ones too. */
const std::vector<std::string> &LocatorUrls() {
  // The lambda runs once, on the first call, and later calls share the vector it built. Its
  // locators are released when it returns, so what stays behind is plain text.
  static const std::vector<std::string> urls = [] {
    std::vector<std::string> result;
    KeyPtr key = GenerateKey("AES-128");
    // One variable receives the new locators in turn, and an owning LocatorPtr takes over each
    // result before the next call overwrites it.
    KeyLocator *locator = nullptr;
    EXPECT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreateNull(&locator));
    LocatorPtr null(locator);
    EXPECT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreateRawKey(key.get(), &locator));
    LocatorPtr raw(locator);
    EXPECT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreatePhrase("AES-256", &locator));
    LocatorPtr phrase(locator);
    EXPECT_EQ(KEYLOCATOR_SUCCESS,
              KeyLocator_CreateLdap("server", "dc=x", 636, true, "q=(a:b)", &locator));
    LocatorPtr ldap(locator);
    // The zero byte makes the explicit length matter, and '%', ':' and '/' have a meaning of their
    // own in URLs, so this data exercises the escaping.
    const uint8_t data[] = {0, 1, 2, '%', ':', '/'};
    EXPECT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreateScript("/bin/s", data, sizeof data, &locator));
    LocatorPtr script(locator);
    EXPECT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreateRole(KEYLOCATOR_ROLE_SERVER, &locator));
    LocatorPtr role(locator);
    EXPECT_EQ(KEYLOCATOR_SUCCESS,
              KeyLocator_CreatePair(phrase.get(), key.get(), data, sizeof data, &locator));
    LocatorPtr pair(locator);
    EXPECT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreateList(&locator));
    LocatorPtr list(locator);
    for (const KeyLocator *member : {null.get(), raw.get(), pair.get(), role.get()}) {
      // The list gets clones because the originals stay owned by their LocatorPtr. Nothing here
      // releases a clone after the append, so it belongs to the list from then on.
      KeyLocator *copy = nullptr;
      EXPECT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_Clone(member, &copy));
      KeyLocator_AppendMember(list.get(), copy);
    }
    // Nesting now runs pair, list, pair, phrase, which gives damaged texts several levels at which
    // the structure can break.
    EXPECT_EQ(KEYLOCATOR_SUCCESS,
              KeyLocator_CreatePair(list.get(), key.get(), data, sizeof data, &locator));
    LocatorPtr nested(locator);
    for (const KeyLocator *each : {null.get(), raw.get(), phrase.get(), ldap.get(), script.get(),
                                   role.get(), pair.get(), list.get(), nested.get()}) {
      result.push_back(ToUrl(each));
    }
    return result;
  }();
  return urls;
}

TEST(KeyRobustness, LocatorUrls) {
  const std::vector<std::string> &urls = LocatorUrls();
  const std::string alphabet = "ostrel:key/%()=,0aF9";
  for (uint64_t seed = 0; seed < 500; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    std::string url = urls[rng.Below(urls.size())];
    // One seed in five puts random alphabet text behind a valid prefix, so that the parser gets
    // past the scheme. The others make one to three edits to a valid URL and so stay close to
    // correct syntax.
    if (rng.OneIn(5)) {
      url = "ostrel:key/" + rng.Text(rng.Below(60), alphabet);
    } else {
      rng.Mutate(&url, 3);
    }
    // Mutations can put a zero byte anywhere. Cutting the string there leaves exactly what the
    // parser sees through c_str().
    url = url.c_str();
    KeyLocator *locator = nullptr;
    KeyLocatorError error = KeyLocator_FromUrl(url.c_str(), &locator);
    if (error != KEYLOCATOR_SUCCESS) {
      // The loop goes on without releasing anything, which is correct only if a failed parse
      // leaves the pointer null.
      EXPECT_EQ(locator, nullptr);
      continue;
    }
    ASSERT_NE(locator, nullptr);
    EXPECT_TRUE(KeyLocator_IsValidType(KeyLocator_GetType(locator)));
    // What parsed prints and parses again.
    std::string printed = ToUrl(locator);
    // The comparison starts from the printed text and not from the damaged URL, since a text may
    // parse without being spelled the way ToUrl spells it.
    KeyLocator *again = nullptr;
    EXPECT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_FromUrl(printed.c_str(), &again));
    // Raw keys print under a fresh salt: every other kind prints identically.
    if (again != nullptr && printed.find("rawkey/") == std::string::npos) {
      EXPECT_EQ(ToUrl(again), printed);
    }
    KeyLocator_Destroy(again);
    // The clone is destroyed before its source, so memory wrongly shared between the two would be
    // released twice.
    KeyLocator *copy = nullptr;
    EXPECT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_Clone(locator, &copy));
    KeyLocator_Destroy(copy);
    KeyLocator_Destroy(locator);
  }
}

/* Refuses every step: following a damaged locator must stop without a key. */
bool RefuseCallback(KeyLocatorCache *, void *, KeyLocatorClassData *, uint8_t **, size_t *) {
  return false;
}

TEST(KeyRobustness, RingTexts) {
  KeyPtr key = GenerateKey("AES-256");
  RingPtr ring = NewRing();
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddRawKey(ring.get(), key.get()));
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddPassphrase(ring.get(), "secret", "AES-256"));
  std::string texts[2];
  // Entry 0 is exported with the flag false and entry 1 with it true; the seeds below pick between
  // them, so both forms get damaged.
  for (int i = 0; i < 2; i++) {
    char *text = nullptr;
    size_t length = 0;
    ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Export(ring.get(), i == 1, &text, &length));
    texts[i] = TakeText(text, length);
  }
  for (uint64_t seed = 0; seed < 100; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    std::string text = texts[rng.Below(2)];
    rng.Mutate(&text, 3);
    // A vector holds exactly the bytes of the text with no terminator behind them, unlike
    // std::string, so an import that relied on one would read past the buffer.
    std::vector<char> bytes(text.begin(), text.end());
    KeySafeUserRing *imported = nullptr;
    KeySafeError error = KeySafeUserRing_Import(bytes.data(), bytes.size(), &imported);
    if (error != KEYSAFE_ERROR_SUCCESS) {
      EXPECT_EQ(imported, nullptr);
      continue;
    }
    ASSERT_NE(imported, nullptr);
    uint32_t count = KeySafeUserRing_GetCount(imported);
    // A lookup may fail, because the ring was also given a passphrase and damage can spoil an
    // entry. A key that is returned has to be released here.
    for (uint32_t i = 0; i < count; i++) {
      CryptoKey *found = nullptr;
      if (KeySafeUserRing_GetKey(imported, static_cast<int>(i), &found) == KEYSAFE_ERROR_SUCCESS) {
        CryptoKey_Release(found);
      }
    }
    char *passPhrase = nullptr;
    if (KeySafeUserRing_GetPassphrase(imported, &passPhrase) == KEYSAFE_ERROR_SUCCESS) {
      free(passPhrase);
    }
    char *again = nullptr;
    size_t length = 0;
    if (KeySafeUserRing_Export(imported, true, &again, &length) == KEYSAFE_ERROR_SUCCESS) {
      Crypto_WipeAndFree(again, length);
    }
    KeySafeUserRing_Destroy(imported);
  }
}

TEST(KeyRobustness, SafeTexts) {
  KeyPtr key = GenerateKey("AES-128");
  RingPtr ring = NewRing();
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddRawKey(ring.get(), key.get()));
  const std::string secret = "the sealed data";
  KeySafe *created = nullptr;
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS,
            KeySafe_Create(ring.get(), reinterpret_cast<const uint8_t *>(secret.data()),
                           secret.size(), &created));
  SafePtr safe(created);
  char *text = nullptr;
  size_t length = 0;
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_Export(safe.get(), &text, &length));
  const std::string original(text);
  free(text);
  {
    // Proves first that the undamaged text imports and unlocks with this ring. Otherwise the loop
    // below could pass with every import failing and nothing ever compared with the secret. The
    // added 1 passes the terminator along.
    KeySafe *imported = nullptr;
    ASSERT_EQ(KEYSAFE_ERROR_SUCCESS,
              KeySafe_Import(original.c_str(), original.size() + 1, &imported));
    SafePtr holder(imported);
    ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_Unlock(nullptr, imported, ring.get()));
  }
  KeyLocatorCache *cache = nullptr;
  // The callback refuses, so a damaged safe whose locator turns to it gets no key that way.
  ASSERT_TRUE(KeyLocatorCache_Create(RefuseCallback, nullptr, &cache));
  CachePtr cachePtr(cache);
  KeyLocatorCache_Enable(cache);
  for (uint64_t seed = 0; seed < 1500; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    std::string mutated = original;
    rng.Mutate(&mutated, 3);
    mutated = mutated.c_str();
    KeySafe *imported = nullptr;
    KeySafeError error = KeySafe_Import(mutated.c_str(), mutated.size() + 1, &imported);
    if (error != KEYSAFE_ERROR_SUCCESS) {
      EXPECT_EQ(imported, nullptr);
      continue;
    }
    ASSERT_NE(imported, nullptr);
    // About half of the safes that import are unlocked with the cache and half without. A refused
    // unlock is an accepted outcome; opening to other data is the failure being looked for.
    if (KeySafe_Unlock(rng.OneIn(2) ? cache : nullptr, imported, ring.get()) ==
        KEYSAFE_ERROR_SUCCESS) {
      const uint8_t *data = nullptr;
      size_t dataLength = 0;
      ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_GetData(imported, &data, &dataLength));
      // The MAC holds: whatever opens is the sealed data.
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), dataLength), secret);
    }
    // Runs whether or not the unlock worked, so the locators of a safe that is still locked are
    // followed too.
    KeySafeUserRing *built = nullptr;
    if (KeySafe_BuildUserRing(imported, cache, &built) == KEYSAFE_ERROR_SUCCESS) {
      KeySafeUserRing_Destroy(built);
    }
    KeySafe_Destroy(imported);
  }
}

/* Hands back the URL text of a raw key for any class-data locator. */
bool RawKeyUrlCallback(KeyLocatorCache *, void *callbackData, KeyLocatorClassData *,
                       uint8_t **buffer, size_t *length) {
  // callbackData is the std::string whose address CacheTexts hands to KeyLocator_GetKey. The
  // result is a heap copy, and its length leaves out the terminator that strdup adds.
  const std::string *url = static_cast<const std::string *>(callbackData);
  *buffer = reinterpret_cast<uint8_t *>(strdup(url->c_str()));
  *length = url->size();
  return *buffer != nullptr;
}

TEST(KeyRobustness, CacheTexts) {
  KeyLocatorCache *cache = nullptr;
  ASSERT_TRUE(KeyLocatorCache_Create(nullptr, nullptr, &cache));
  CachePtr cachePtr(cache);
  KeyLocatorCache_Enable(cache);
  // Declared after cachePtr, so the role locators stay alive through the imports and exports below
  // and are destroyed before the cache.
  std::vector<LocatorPtr> roles;
  for (int i = 0; i < 2; i++) {
    KeyPtr key = GenerateKey(i == 0 ? "AES-128" : "AES-256");
    KeyLocator *raw = nullptr;
    ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreateRawKey(key.get(), &raw));
    std::string url = ToUrl(raw);
    KeyLocator_Destroy(raw);
    KeyLocator *role = nullptr;
    ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreateRole(KEYLOCATOR_ROLE_SERVER, &role));
    roles.emplace_back(role);
    // The role locator is resolved through the callback, which answers with the raw key's URL. The
    // lookup is made for its effect on the cache exported below, so the key itself is given back
    // at once.
    CryptoKey *found = nullptr;
    ASSERT_EQ(KEYLOCATOR_SUCCESS,
              KeyLocator_GetKey(cache, role, true, RawKeyUrlCallback, &url, &found));
    CryptoKey_Release(found);
  }
  uint8_t *exported = nullptr;
  size_t exportedLength = 0;
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocatorCache_Export(cache, &exported, &exportedLength));
  // The exported length counts a closing zero byte. It is taken off so that mutations work on the
  // text alone, while the wipe still needs the full length.
  const std::string original(reinterpret_cast<char *>(exported), exportedLength - 1);
  Crypto_WipeAndFree(exported, exportedLength);
  ASSERT_EQ(KEYLOCATOR_SUCCESS,
            KeyLocatorCache_Import(cache, reinterpret_cast<const uint8_t *>(original.c_str()),
                                   original.size() + 1));
  // One cache serves all the seeds, so each import works on whatever the earlier ones left behind.
  // A failing seed may therefore depend on the seeds before it.
  for (uint64_t seed = 0; seed < 100; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    std::string mutated = original;
    rng.Mutate(&mutated, 3);
    if (rng.OneIn(6)) {
      mutated = "size=" + std::to_string(rng.Interesting()) + mutated.substr(6);
    }
    // Both with and without the terminator the export counts.
    std::vector<uint8_t> bytes(mutated.begin(), mutated.end());
    if (rng.OneIn(2)) {
      bytes.push_back(0);
    }
    (void)KeyLocatorCache_Import(cache, bytes.data(), bytes.size());
    uint8_t *again = nullptr;
    size_t againLength = 0;
    if (KeyLocatorCache_Export(cache, &again, &againLength) == KEYLOCATOR_SUCCESS) {
      // This has to stop the test, because a length of 0 would make againLength - 1 wrap around in
      // the next check.
      ASSERT_GT(againLength, 0u);
      EXPECT_EQ(again[againLength - 1], 0);
      // An exported cache imports again.
      EXPECT_EQ(KEYLOCATOR_SUCCESS, KeyLocatorCache_Import(cache, again, againLength));
      Crypto_WipeAndFree(again, againLength);
    }
  }
}

TEST(KeyRobustness, ExportedKeyFiles) {
  KeyPtr key = GenerateKey("AES-256");
  char *text = nullptr;
  size_t length = 0;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Export(key.get(), nullptr, &text, &length));
  const std::string original = TakeText(text, length);
  for (uint64_t seed = 0; seed < 250; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    std::string mutated = original;
    rng.Mutate(&mutated, 3);
    std::vector<char> bytes(mutated.begin(), mutated.end());
    KeySafeUserRing *ring = nullptr;
    // Success must deliver a ring with exactly one key, and failure must leave the pointer null so
    // that nothing needs releasing.
    if (LoadExportedKey(bytes.data(), bytes.size(), &ring)) {
      ASSERT_NE(ring, nullptr);
      EXPECT_EQ(KeySafeUserRing_GetCount(ring), 1u);
      KeySafeUserRing_Destroy(ring);
    } else {
      EXPECT_EQ(ring, nullptr);
    }
  }
}

}  // namespace

namespace {

// Answers any request with the same pass phrase. The length 6 covers "secret" without its
// terminator.
bool PhraseCallback(KeyLocatorCache *, void *, KeyLocatorClassData *, uint8_t **buffer,
                    size_t *length) {
  *buffer = reinterpret_cast<uint8_t *>(strdup("secret"));
  *length = 6;
  return *buffer != nullptr;
}

/* A pass-phrase locator read from a file names its own round count: an absurd one is refused
 * instead of deriving for hours. */
TEST(KeyRobustnessFound, PhraseLocatorWithAbsurdRoundCountIsRefused) {
  KeyLocator *created = nullptr;
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreatePhrase("AES-128", &created));
  std::string url = ToUrl(created);
  KeyLocator_Destroy(created);
  // %3d is the escaped form of '='. The position is reused for both replacements, and
  // std::string::replace would throw if it were npos.
  size_t at = url.find("rounds%3d1000");
  ASSERT_NE(at, std::string::npos) << url;
  // The second value lies just above ten million, so the test also fails if the limit is raised
  // past that, and not just for extreme counts.
  for (const char *rounds : {"rounds%3d2000000000", "rounds%3d10000001"}) {
    std::string changed = url;
    changed.replace(at, strlen("rounds%3d1000"), rounds);
    KeyLocator *locator = nullptr;
    // Parsing is expected to accept the count; the refusal has to come from KeyLocator_GetKey,
    // before any key is derived.
    ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_FromUrl(changed.c_str(), &locator));
    LocatorPtr holder(locator);
    CryptoKey *key = nullptr;
    EXPECT_NE(KEYLOCATOR_SUCCESS,
              KeyLocator_GetKey(nullptr, locator, false, PhraseCallback, nullptr, &key));
    EXPECT_EQ(key, nullptr);
  }
  // The usual count still derives.
  KeyLocator *locator = nullptr;
  // The unchanged URL goes through the same callback, which shows that the refusals above come
  // from the round count alone.
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_FromUrl(url.c_str(), &locator));
  LocatorPtr holder(locator);
  CryptoKey *key = nullptr;
  EXPECT_EQ(KEYLOCATOR_SUCCESS,
            KeyLocator_GetKey(nullptr, locator, false, PhraseCallback, nullptr, &key));
  CryptoKey_Release(key);
}

}  // namespace
