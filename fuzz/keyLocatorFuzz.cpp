/*
 * Key locators: the "ostrel:key/..." URL of every kind (nested lists and pairs too), followed to
 * its key through a callback, pairs unwrapped, and the exported text of a locator cache.
 *
 * Input: up to three parts separated by NUL bytes: the locator's URL, the URL the callback
 * hands back for directory, script and role locators, and an exported cache.
 */
#include <cstring>
#include <string>
#include <vector>

#include "cryptoKey.h"
#include "fuzzKeys.h"
#include "fuzzTarget.h"
#include "keyLocator.h"

namespace {

// Parses a locator URL, checks that it survives printing, parsing and cloning, then walks from it
// towards the keys it leads to. Run splits the input, and its second part travels in a Follow to
// FollowCallback, which the library calls when a locator needs an outside answer. FollowLocator
// recurses through lists, pairs and unwrapped data with the same cache and callback. The cache
// that this walk may have filled is then used for the import and export checks. Seeds builds its
// URLs so that the callback's answer is the key that opens the role pair.
constexpr char kPassPhrase[] = "fuzz pass phrase";

struct Follow {
  std::string nextUrl;
};

// Answers a pass phrase request with the fixed phrase and others with the input's second part. The
// malloc'd copy has a closing NUL that the length leaves out: the 16 characters of the phrase take
// 17 bytes and report 16.
bool FollowCallback(KeyLocatorCache *, void *callbackData, KeyLocatorClassData *classData,
                    uint8_t **buffer, size_t *length) {
  const Follow *follow = static_cast<const Follow *>(callbackData);
  std::string answer =
      classData->type == KEYLOCATOR_TYPE_PHRASE ? std::string(kPassPhrase) : follow->nextUrl;
  *buffer = static_cast<uint8_t *>(malloc(answer.size() + 1));
  if (*buffer == nullptr) {
    return false;
  }
  memcpy(*buffer, answer.c_str(), answer.size() + 1);
  *length = answer.size();
  return true;
}

std::string ToUrl(const KeyLocator *locator) {
  char *url = nullptr;
  FUZZ_CHECK(KeyLocator_ToUrl(locator, &url) == KEYLOCATOR_SUCCESS);
  std::string text = url;
  free(url);
  return text;
}

/* Follows the locator to every key it can reach and unwraps its pairs. */
void FollowLocator(KeyLocatorCache *cache, Follow *follow, const KeyLocator *locator, int depth) {
  // Unwrapped data can name another pair, so the input sets how deep the walk would go; depths 0
  // to 8 are followed and 9 returns.
  if (depth > 8) {
    return;
  }
  switch (KeyLocator_GetType(locator)) {
    case KEYLOCATOR_TYPE_LIST:
      for (KeyLocator *member = KeyLocator_FirstMember(locator); member != nullptr;
           member = KeyLocator_NextMember(locator, member)) {
        FollowLocator(cache, follow, member, depth + 1);
      }
      break;
    case KEYLOCATOR_TYPE_PAIR: {
      const KeyLocatorPair *pair = KeyLocator_GetPairData(locator);
      FUZZ_CHECK(pair != nullptr);
      // A pair is tried with both fixed keys and, where its own locator leads to one, that key.
      // All are references held here, and the loop releases each after its try.
      std::vector<CryptoKey *> keys = {fuzz::FixedKey("AES-128"), fuzz::FixedKey("AES-256")};
      CryptoKey *inner = nullptr;
      if (pair->locator != nullptr && KeyLocator_GetKey(cache, pair->locator, true, FollowCallback,
                                                        follow, &inner) == KEYLOCATOR_SUCCESS) {
        FUZZ_CHECK(inner != nullptr);
        keys.push_back(inner);
      }
      for (CryptoKey *key : keys) {
        uint8_t *data = nullptr;
        size_t length = 0;
        if (KeyLocator_UnwrapPair(cache, locator, key, true, &data, &length) ==
            KEYLOCATOR_SUCCESS) {
          // The NUL just past the reported length is what lets the bytes be parsed as a C string
          // below.
          FUZZ_CHECK(data != nullptr && data[length] == 0);
          // Unwrapped data is a locator URL in a key safe: follow it too.
          KeyLocator *unwrapped = nullptr;
          if (KeyLocator_FromUrl(reinterpret_cast<const char *>(data), &unwrapped) ==
              KEYLOCATOR_SUCCESS) {
            FollowLocator(cache, follow, unwrapped, depth + 1);
            KeyLocator_Destroy(unwrapped);
          }
          Crypto_WipeAndFree(data, length + 1);
        }
        CryptoKey_Release(key);
      }
      if (pair->locator != nullptr) {
        // GetKey gave at most one key for the inner locator; walking it as well reaches the
        // members and pairs nested in it.
        FollowLocator(cache, follow, pair->locator, depth + 1);
      }
      break;
    }
    case KEYLOCATOR_TYPE_NULL:
    case KEYLOCATOR_TYPE_INVALID:
      break;
    default: {
      CryptoKey *key = nullptr;
      if (KeyLocator_GetKey(cache, locator, true, FollowCallback, follow, &key) ==
          KEYLOCATOR_SUCCESS) {
        FUZZ_CHECK(key != nullptr);
        CryptoKey_Release(key);
      } else {
        FUZZ_CHECK(key == nullptr);
      }
      break;
    }
  }
}

void SetUp() {
  fuzz::SetUpKeys();
}

bool Run(const uint8_t *data, size_t size) {
  // With at most three parts the last keeps its NUL bytes, which an exported cache needs since its
  // text ends in one.
  std::vector<std::string> parts = fuzz::SplitInput(data, size, std::string(1, '\0'), 3);
  // Parts that the input lacks become empty strings, so the indexes 1 and 2 are valid below.
  parts.resize(3);
  Follow follow{parts[1]};

  KeyLocatorCache *cache = nullptr;
  // The cache gets the address of follow, so it is destroyed before Run returns and follow goes
  // out of scope.
  FUZZ_CHECK(KeyLocatorCache_Create(FollowCallback, &follow, &cache));
  KeyLocatorCache_Enable(cache);

  bool accepted = false;
  KeyLocator *locator = nullptr;
  if (KeyLocator_FromUrl(parts[0].c_str(), &locator) == KEYLOCATOR_SUCCESS) {
    accepted = true;
    FUZZ_CHECK(locator != nullptr);
    FUZZ_CHECK(KeyLocator_IsValidType(KeyLocator_GetType(locator)));
    // What parsed prints and parses again; raw keys print under a fresh salt, the rest
    // identically.
    const std::string printed = ToUrl(locator);
    KeyLocator *again = nullptr;
    FUZZ_CHECK(KeyLocator_FromUrl(printed.c_str(), &again) == KEYLOCATOR_SUCCESS);
    // Searches the whole text and not just the outer type, because a list or a pair can carry a
    // raw key inside.
    const bool hasRawKey = printed.find("rawkey/") != std::string::npos;
    if (!hasRawKey) {
      FUZZ_CHECK(ToUrl(again) == printed);
    }
    KeyLocator_Destroy(again);
    KeyLocator *copy = nullptr;
    FUZZ_CHECK(KeyLocator_Clone(locator, &copy) == KEYLOCATOR_SUCCESS);
    if (!hasRawKey) {
      FUZZ_CHECK(ToUrl(copy) == printed);
    }
    KeyLocator_Destroy(copy);
    FollowLocator(cache, &follow, locator, 0);
    KeyLocator_Destroy(locator);
  } else {
    FUZZ_CHECK(locator == nullptr);
  }

  if (!parts[2].empty()) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(parts[2].data());
    if (KeyLocatorCache_Import(cache, bytes, parts[2].size()) == KEYLOCATOR_SUCCESS) {
      accepted = true;
    }
    // Whatever the cache holds exports, and the export imports again.
    uint8_t *exported = nullptr;
    size_t exportedLength = 0;
    // Runs even when the import above was refused, because the walk may have put keys in the
    // cache.
    FUZZ_CHECK(KeyLocatorCache_Export(cache, &exported, &exportedLength) == KEYLOCATOR_SUCCESS);
    FUZZ_CHECK(exportedLength > 0 && exported[exportedLength - 1] == 0);
    FUZZ_CHECK(KeyLocatorCache_Import(cache, exported, exportedLength) == KEYLOCATOR_SUCCESS);
    Crypto_WipeAndFree(exported, exportedLength);
  }
  KeyLocatorCache_Destroy(cache);
  return accepted;
}

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  CryptoKey *key128 = fuzz::FixedKey("AES-128");
  CryptoKey *key256 = fuzz::FixedKey("AES-256");
  const uint8_t data[] = {0, 1, 2, '%', ':', '/', '='};

  std::vector<KeyLocator *> locators;
  KeyLocator *locator = nullptr;
  KeyLocator_CreateNull(&locator);
  locators.push_back(locator);
  KeyLocator_CreateRawKey(key128, &locator);
  // The vector owns the locators; raw, phrase and role are second pointers to its entries, usable
  // until the loop that destroys them.
  KeyLocator *raw = locator;
  locators.push_back(locator);
  KeyLocator_CreatePhrase("AES-256", &locator);
  KeyLocator *phrase = locator;
  locators.push_back(locator);
  KeyLocator_CreateLdap("server", "dc=x", 636, true, "q=(a:b)", &locator);
  locators.push_back(locator);
  KeyLocator_CreateScript("/bin/s", data, sizeof data, &locator);
  locators.push_back(locator);
  KeyLocator_CreateRole(KEYLOCATOR_ROLE_SERVER, &locator);
  KeyLocator *role = locator;
  locators.push_back(locator);

  // Pairs whose inner locator leads to the key that opens them.
  Follow follow{""};
  CryptoKey *phraseKey = nullptr;
  // The empty Follow does not matter here: for a phrase the callback answers with the fixed pass
  // phrase, as it does in Run, so the pair sealed with this key can be opened there.
  KeyLocator_GetKey(nullptr, phrase, false, FollowCallback, &follow, &phraseKey);
  KeyLocator_CreatePair(phrase, phraseKey, data, sizeof data, &locator);
  locators.push_back(locator);
  KeyLocator_CreatePair(role, key256, data, sizeof data, &locator);
  KeyLocator *rolePair = locator;
  locators.push_back(locator);
  KeyLocator_CreatePair(raw, key128, data, sizeof data, &locator);
  locators.push_back(locator);
  KeyLocator *list = nullptr;
  KeyLocator_CreateList(&list);
  // The list gets clones, since the originals stay in the vector and would otherwise be destroyed
  // twice.
  for (KeyLocator *member : {raw, rolePair, phrase}) {
    KeyLocator *copy = nullptr;
    KeyLocator_Clone(member, &copy);
    KeyLocator_AppendMember(list, copy);
  }
  locators.push_back(list);

  // The role's key, as the callback hands it back.
  KeyLocator *raw256 = nullptr;
  KeyLocator_CreateRawKey(key256, &raw256);
  const std::string roleAnswer = ToUrl(raw256);
  KeyLocator_Destroy(raw256);

  for (KeyLocator *each : locators) {
    std::string seed = ToUrl(each);
    // A raw key holds its own key and asks the callback nothing, so its seed has one part.
    if (KeyLocator_GetType(each) != KEYLOCATOR_TYPE_RAWKEY) {
      seed += std::string(1, '\0') + roleAnswer;
    }
    seeds.push_back(seed);
    KeyLocator_Destroy(each);
  }

  // An exported cache holding the role's key.
  KeyLocatorCache *cache = nullptr;
  KeyLocatorCache_Create(nullptr, nullptr, &cache);
  KeyLocatorCache_Enable(cache);
  Follow roleFollow{roleAnswer};
  KeyLocator_CreateRole(KEYLOCATOR_ROLE_ADMIN_RECOVERY, &locator);
  CryptoKey *found = nullptr;
  // The key found here goes into the cache, which gives the export below something to hold; the
  // reference returned is released separately.
  KeyLocator_GetKey(cache, locator, true, FollowCallback, &roleFollow, &found);
  CryptoKey_Release(found);
  uint8_t *exported = nullptr;
  size_t exportedLength = 0;
  KeyLocatorCache_Export(cache, &exported, &exportedLength);
  seeds.push_back(ToUrl(locator) + std::string(1, '\0') + roleAnswer + std::string(1, '\0') +
                  std::string(reinterpret_cast<char *>(exported), exportedLength));
  Crypto_WipeAndFree(exported, exportedLength);
  KeyLocator_Destroy(locator);
  KeyLocatorCache_Destroy(cache);

  CryptoKey_Release(phraseKey);
  CryptoKey_Release(key128);
  CryptoKey_Release(key256);
  return seeds;
}

}  // namespace

OSTREL_FUZZ_TARGET("keyLocator", SetUp, Run, Seeds)
