/*
 * Key safes and user key rings: sealing for several keys, opening with any one of them, the
 * ring's text form, and the front end's key-file step.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cryptoDict.h"
#include "cryptoKey.h"
#include "cryptoKeyTestSupport.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "keySafeInt.h"
#include "keySafeTestSupport.h"
#include "log.h"

namespace {

// Seals data for the keys of a user ring, checks which rings open it again, and sends rings
// themselves through their text form. Safes usually travel as text from ExportSafe to OpenSafe,
// which imports a new, locked copy, so the unlocked original cannot help a test to pass. RingText
// and ImportRing do the same for rings, and EntryText builds ring texts with a chosen locator.
// LogCapture gathers log lines in one global list for the tests that check messages. The last
// tests turn an exported key into a ring, with single steps replaced to force failures.
RingPtr RingOfKey(CryptoKey *key) {
  RingPtr ring = NewRing();
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddRawKey(ring.get(), key));
  return ring;
}

std::string ExportSafe(const KeySafe *safe) {
  char *text = nullptr;
  size_t length = 0;
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_Export(safe, &text, &length));
  std::string result = text == nullptr ? "" : text;
  // The exported length counts the terminating null, so a 20-character text reports 21. Ring texts
  // are different: RingText expects the length without it.
  EXPECT_EQ(length, result.size() + 1);
  free(text);
  return result;
}

/* Imports text and unlocks it with ring: the error and the data. */
KeySafeError OpenSafe(const std::string &text, const KeySafeUserRing *ring, std::string *data,
                      KeyLocatorCache *cache = nullptr) {
  KeySafe *imported = nullptr;
  // The import has to succeed even when the unlock is meant to fail; tests of texts that do not
  // import call KeySafe_Import themselves.
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_Import(text.c_str(), text.size(), &imported));
  SafePtr safe(imported);
  KeySafeError error = KeySafe_Unlock(cache, imported, ring);
  const uint8_t *bytes = nullptr;
  size_t length = 0;
  KeySafeError dataError = KeySafe_GetData(imported, &bytes, &length);
  // The data must be available exactly when the unlock succeeded, so each use of this helper also
  // checks that a refused safe stays closed.
  EXPECT_EQ(dataError == KEYSAFE_ERROR_SUCCESS, error == KEYSAFE_ERROR_SUCCESS);
  // A refused unlock leaves bytes null, and an empty literal takes its place so that assign gets a
  // valid pointer; data then becomes "". On success the bytes are copied before SafePtr frees the
  // safe.
  data->assign(reinterpret_cast<const char *>(bytes == nullptr ? (const uint8_t *)"" : bytes),
               length);
  return error;
}

std::string RingText(const KeySafeUserRing *ring, bool includePassphrases) {
  char *text = nullptr;
  size_t length = 0;
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS,
            KeySafeUserRing_Export(ring, includePassphrases, &text, &length));
  std::string result = text == nullptr ? "" : text;
  EXPECT_EQ(length, result.size());
  if (text != nullptr) {
    // Ring texts carry key material, so they are wiped over their full length before the memory is
    // given back.
    Crypto_WipeAndFree(text, length);
  }
  return result;
}

RingPtr ImportRing(const std::string &text) {
  KeySafeUserRing *ring = nullptr;
  // For texts that should import; the malformed ones are tested by direct calls, since their error
  // code matters.
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Import(text.c_str(), text.size(), &ring));
  return RingPtr(ring);
}

TEST(KeySafeError, Texts) {
  EXPECT_STREQ(KeySafeError_ToMsgString(KEYSAFE_ERROR_NEED_KEY),
               "@&!*@*@(msg.keysafe.needKey)Required key was not supplied");
  EXPECT_STREQ(KeySafeError_ToString(KEYSAFE_ERROR_LOCKED),
               "This operation is not valid on locked key safe");
  // 11 and -3 test both sides of the known codes. Each must give the general text, and a lookup
  // that checked just the upper bound would go wrong on -3.
  EXPECT_STREQ(KeySafeError_ToMsgString(static_cast<KeySafeError>(11)),
               "@&!*@*@(msg.keysafe.inval)Unknown Key safe error");
  EXPECT_STREQ(KeySafeError_ToString(static_cast<KeySafeError>(-3)), "Unknown Key safe error");
}

// Prepares a safe sealed for three unlike keys: two raw keys of different sizes and a pass phrase.
// text_ is its exported form, which tests can import again and again while safe_ itself stays
// unlocked.
class ThreeKeySafe : public testing::Test {
 protected:
  void SetUp() override {
    first_ = GenerateKey("AES-128");
    second_ = GenerateKey("AES-256");
    ring_ = NewRing();
    ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddRawKey(ring_.get(), first_.get()));
    ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddRawKey(ring_.get(), second_.get()));
    ASSERT_EQ(KEYSAFE_ERROR_SUCCESS,
              KeySafeUserRing_AddPassphrase(ring_.get(), "open sesame", "AES-256"));
    ASSERT_EQ(3u, KeySafeUserRing_GetCount(ring_.get()));
    KeySafe *safe = nullptr;
    ASSERT_EQ(KEYSAFE_ERROR_SUCCESS,
              KeySafe_Create(ring_.get(), reinterpret_cast<const uint8_t *>(secret_.data()),
                             secret_.size(), &safe));
    safe_.reset(safe);
    text_ = ExportSafe(safe);
  }

  // The length is given because the data holds a null byte: 8 characters, the null and 5 more make
  // 14. Built from the literal alone, the string would stop at "data key", and code treating the
  // data as a C string would go unnoticed.
  const std::string secret_ = std::string("data key\0bytes", 14);
  KeyPtr first_, second_;
  RingPtr ring_;
  SafePtr safe_;
  std::string text_;
};

TEST_F(ThreeKeySafe, MembersStandInReverseRingOrder) {
  // The phrase was added to the ring last and stands first in the safe.
  EXPECT_EQ(text_.rfind("ostrel:key/list/(pair/(phrase/", 0), 0u) << text_;
  const KeyLocator *root = KeySafe_GetLocator(safe_.get());
  std::vector<KeyLocatorType> innerTypes;
  // The next member is found from the list and the current member together. Each member is a pair,
  // and the pair's inner locator says what kind of key opens it.
  for (KeyLocator *member = KeyLocator_FirstMember(root); member != nullptr;
       member = KeyLocator_NextMember(root, member)) {
    innerTypes.push_back(KeyLocator_GetType(KeyLocator_GetPairData(member)->locator));
  }
  // Raw keys are kept in the ring as null locators: the safe never carries a key.
  EXPECT_EQ(innerTypes, (std::vector<KeyLocatorType>{KEYLOCATOR_TYPE_PHRASE, KEYLOCATOR_TYPE_NULL,
                                                     KEYLOCATOR_TYPE_NULL}));
  EXPECT_EQ(text_.find("rawkey"), std::string::npos);
  // The space is searched for in its percent-escaped form, as it would appear if the data were
  // written into the text unencrypted.
  EXPECT_EQ(text_.find("data%20key"), std::string::npos);
}

TEST_F(ThreeKeySafe, OpensWithEachKeyAndNotWithAFourth) {
  std::string data;
  // Each ring here holds a single key, so success means that this key opens the safe through a
  // member of its own, without help from the other two.
  RingPtr firstRing = RingOfKey(first_.get());
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, OpenSafe(text_, firstRing.get(), &data));
  EXPECT_EQ(data, secret_);
  RingPtr secondRing = RingOfKey(second_.get());
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, OpenSafe(text_, secondRing.get(), &data));
  EXPECT_EQ(data, secret_);
  // Built anew from the words, not taken from ring_: knowing the phrase is enough to open the
  // safe.
  RingPtr phraseRing = RingOfPassphrase("open sesame");
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, OpenSafe(text_, phraseRing.get(), &data));
  EXPECT_EQ(data, secret_);

  KeyPtr fourth = GenerateKey("AES-128");
  RingPtr fourthRing = RingOfKey(fourth.get());
  EXPECT_EQ(KEYSAFE_ERROR_NEED_KEY, OpenSafe(text_, fourthRing.get(), &data));
  RingPtr wrongPhrase = RingOfPassphrase("open sesame!");
  EXPECT_EQ(KEYSAFE_ERROR_NEED_KEY, OpenSafe(text_, wrongPhrase.get(), &data));
  EXPECT_EQ(KEYSAFE_ERROR_NEED_KEY, OpenSafe(text_, nullptr, &data));
  // data held the secret after the successful calls, so an empty string shows that a refusal
  // replaces old contents.
  EXPECT_EQ(data, "");
}

TEST_F(ThreeKeySafe, LockCloneAndAddRing) {
  // A newly created safe still holds its data unlocked, so unlocking succeeds with neither a cache
  // nor a ring.
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_Unlock(nullptr, safe_.get(), nullptr));
  KeySafe *copy = nullptr;
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_Clone(safe_.get(), &copy));
  SafePtr copyHolder(copy);
  // Lock returns the size of the data it locked away, here 14.
  EXPECT_EQ(secret_.size(), KeySafe_Lock(safe_.get()));
  const uint8_t *bytes = nullptr;
  // Starts at 1 so that the zero checked below must have been written by the refused call.
  size_t length = 1;
  EXPECT_EQ(KEYSAFE_ERROR_LOCKED, KeySafe_GetData(safe_.get(), &bytes, &length));
  EXPECT_EQ(length, 0u);
  KeyPtr fourth = GenerateKey("AES-128");
  RingPtr fourthRing = RingOfKey(fourth.get());
  EXPECT_EQ(KEYSAFE_ERROR_LOCKED, KeySafe_AddUserRing(safe_.get(), fourthRing.get()));
  // The clone kept its data and can take a further key.
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_AddUserRing(copy, fourthRing.get()));
  std::string data;
  // The ring has just the fourth key, so this opens through the member added to the clone and not
  // through one copied from the original.
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, OpenSafe(ExportSafe(copy), fourthRing.get(), &data));
  EXPECT_EQ(data, secret_);
}

TEST(KeySafe, ImportFailures) {
  std::string data;
  // A list with no members is valid text and imports; the EMPTY error comes from the unlock, and
  // differs from the NEED_KEY given when members exist but none fits.
  EXPECT_EQ(KEYSAFE_ERROR_EMPTY, OpenSafe("ostrel:key/list/()", nullptr, &data));
  // A non-null start value, so that the null check proves a failed import clears its result.
  KeySafe *safe = reinterpret_cast<KeySafe *>(1);
  const char *bad = "ostrel:key/list/(pair/(";
  EXPECT_EQ(KEYSAFE_ERROR_LOCATOR, KeySafe_Import(bad, strlen(bad), &safe));
  EXPECT_EQ(safe, nullptr);
  // The length bounds the text, whatever follows it.
  const char *longer = "ostrel:key/list/()garbage";
  // "ostrel:key/list/()" is 18 characters long, so the import must stop right before "garbage".
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_Import(longer, 18, &safe));
  KeySafe_Destroy(safe);
}

TEST(KeySafe, CreateForKeyAndImportAndUnlock) {
  RingPtr ring = RingOfPassphrase("pw");
  CryptoKey *dataKey = nullptr;
  char *text = nullptr;
  size_t textLength = 0;
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS,
            KeySafe_CreateForKey(ring.get(), &dataKey, nullptr, &text, &textLength));
  KeyPtr dataKeyHolder(dataKey);
  ASSERT_NE(dataKey, nullptr);
  // Ciphers are compared by pointer, which works because looking up the same name gives the same
  // object.
  EXPECT_EQ(CryptoKey_GetCipher(dataKey), Cipher("AES-256"));
  EXPECT_EQ(textLength, strlen(text) + 1);

  RingPtr other = RingOfPassphrase("pw");
  CryptoKey *opened = nullptr;
  KeySafe *safe = nullptr;
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS,
            KeySafe_ImportAndUnlock(nullptr, text, textLength, other.get(), &safe, &opened));
  // The holders own the safe and the key from here on, so the refused call below can reuse the
  // plain variables and set them to null without losing anything.
  SafePtr safeHolder(safe);
  KeyPtr openedHolder(opened);
  // The opened key is an object of its own, so the bytes are compared and not the pointers.
  EXPECT_EQ(KeyBytes(opened), KeyBytes(dataKey));
  RingPtr wrong = RingOfPassphrase("wp");
  EXPECT_EQ(KEYSAFE_ERROR_NEED_KEY,
            KeySafe_ImportAndUnlock(nullptr, text, textLength, wrong.get(), &safe, &opened));
  EXPECT_EQ(safe, nullptr);
  EXPECT_EQ(opened, nullptr);
  free(text);
}

TEST(KeySafe, ServerRoleKeyOpensThroughTheCache) {
  KeyLocatorCache *created = nullptr;
  ASSERT_TRUE(KeyLocatorCache_Create(nullptr, nullptr, &created));
  CachePtr cache(created);
  KeyLocatorCache_Enable(created);
  KeyPtr serverKey = GenerateKey("AES-128");
  RingPtr ring = NewRing();
  // Adding the key also gives the cache what it needs to open the safe later: the unlock below
  // passes no ring at all.
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS,
            KeySafeUserRing_AddServerRoleKey(ring.get(), serverKey.get(), created));
  KeySafe *safe = nullptr;
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS,
            KeySafe_Create(ring.get(), reinterpret_cast<const uint8_t *>("abc"), 3, &safe));
  std::string text = ExportSafe(safe);
  KeySafe_Destroy(safe);
  std::string data;
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, OpenSafe(text, nullptr, &data, created));
  EXPECT_EQ(data, "abc");

  KeySafe *imported = nullptr;
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_Import(text.c_str(), text.size(), &imported));
  SafePtr importedHolder(imported);
  KeySafeUserRing *built = nullptr;
  // Turns what the cache can supply for this safe into a ring; the key that comes out has the same
  // bytes as the server key put in.
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_BuildUserRing(imported, created, &built));
  RingPtr builtHolder(built);
  ASSERT_EQ(1u, KeySafeUserRing_GetCount(built));
  CryptoKey *key = nullptr;
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_GetKey(built, 0, &key));
  KeyPtr keyHolder(key);
  EXPECT_EQ(KeyBytes(key), KeyBytes(serverKey.get()));
  // Valid indexes run from 0 to the count less one, so with one key both 1 and -1 are parameter
  // errors. keyHolder already owns the first key, so key is free for reuse.
  EXPECT_EQ(KEYSAFE_ERROR_PARAM, KeySafeUserRing_GetKey(built, 1, &key));
  EXPECT_EQ(KEYSAFE_ERROR_PARAM, KeySafeUserRing_GetKey(built, -1, &key));

  // With the cache cleared the same text asks for a key again, which shows that the earlier
  // success came from the cache and not from the text.
  KeyLocatorCache_Clear(created);
  EXPECT_EQ(KEYSAFE_ERROR_NEED_KEY, OpenSafe(text, nullptr, &data, created));
}

/*
 * Rings.
 */

std::vector<std::string> logLines;

void CollectLine(int, const char *text) {
  logLines.emplace_back(text);
}

// Captures log lines for as long as it lives. Captures must not be nested: they share one list and
// one callback, so an inner one would empty the outer one's list and, on ending, switch its
// capture off.
class LogCapture {
 public:
  LogCapture() {
    logLines.clear();
    Log_SetCallback(CollectLine);
  }
  ~LogCapture() { Log_SetCallback(nullptr); }
  bool Saw(const std::string &line) const {
    for (const std::string &seen : logLines) {
      // Compares whole lines, newline included; a message with extra text around it does not count
      // as seen.
      if (seen == line) {
        return true;
      }
    }
    return false;
  }
};

TEST(KeySafeUserRing, AppropriateCipher) {
  const CryptoCipher *cipher = nullptr;
  // With no ring to go by, the answer is AES-128.
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_GetAppropriateCipher(nullptr, &cipher));
  EXPECT_EQ(cipher, Cipher("AES-128"));
  KeyPtr aes256 = GenerateKey("AES-256");
  RingPtr ring = RingOfKey(aes256.get());
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_GetAppropriateCipher(ring.get(), &cipher));
  EXPECT_EQ(cipher, Cipher("AES-256"));
  KeyPtr aes128 = GenerateKey("AES-128");
  // The ring now holds an AES-256 and an AES-128 key. Neither wins: the call fails and clears the
  // cipher it reported before.
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddRawKey(ring.get(), aes128.get()));
  LogCapture capture;
  EXPECT_EQ(KEYSAFE_ERROR_FAILED, KeySafeUserRing_GetAppropriateCipher(ring.get(), &cipher));
  EXPECT_EQ(cipher, nullptr);
  EXPECT_TRUE(capture.Saw(
      "KeySafeUserRing_GetAppropriateCipher: mixed symmetric ciphers in input ring.\n"));
  EXPECT_EQ(KEYSAFE_ERROR_PARAM, KeySafeUserRing_GetAppropriateCipher(ring.get(), nullptr));
  EXPECT_TRUE(capture.Saw("KeySafeUserRing_GetAppropriateCipher: invalid parameter.\n"));

  // Asymmetric keys have no say; a ring of them alone gets the default.
  KeyPtr rsa = GenerateKey("RSA-1024");
  RingPtr rsaRing = RingOfKey(rsa.get());
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_GetAppropriateCipher(rsaRing.get(), &cipher));
  EXPECT_EQ(cipher, Cipher("AES-128"));
  // One symmetric key next to the RSA key is enough to decide the cipher, and the pair does not
  // count as mixed.
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddRawKey(rsaRing.get(), aes256.get()));
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_GetAppropriateCipher(rsaRing.get(), &cipher));
  EXPECT_EQ(cipher, Cipher("AES-256"));
}

TEST(KeySafe, SealedForAnAsymmetricKey) {
  KeyPtr rsa = GenerateKey("RSA-1024");
  RingPtr ring = RingOfKey(rsa.get());
  KeySafe *safe = nullptr;
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS,
            KeySafe_Create(ring.get(), reinterpret_cast<const uint8_t *>("rsa"), 3, &safe));
  std::string text = ExportSafe(safe);
  KeySafe_Destroy(safe);
  std::string data;
  // The ring that sealed the safe also opens it, since the generated RSA key it holds can do both
  // halves of the work.
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, OpenSafe(text, ring.get(), &data));
  EXPECT_EQ(data, "rsa");
}

TEST(KeySafeUserRing, ExportImportRoundTrip) {
  KeyPtr raw = GenerateKey("AES-128");
  RingPtr ring = RingOfKey(raw.get());
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS,
            KeySafeUserRing_AddPassphrase(ring.get(), "ring phrase", "AES-128"));
  std::string text = RingText(ring.get(), true);
  EXPECT_EQ(text.rfind("userkey0=", 0), 0u) << text;
  EXPECT_NE(text.find(":userkey1="), std::string::npos);
  // ":numkeys=2" is 10 characters long. The count comes after the entries, and colons separate the
  // fields.
  EXPECT_EQ(text.substr(text.size() - 10), ":numkeys=2");
  // Asking for pass phrases puts them in the text, but not in readable form.
  EXPECT_EQ(text.find("ring phrase"), std::string::npos);

  RingPtr imported = ImportRing(text);
  ASSERT_EQ(2u, KeySafeUserRing_GetCount(imported.get()));
  for (int i = 0; i < 2; i++) {
    CryptoKey *before = nullptr;
    CryptoKey *after = nullptr;
    // GetKey gives the caller a reference to release. Comparing by index also checks that import
    // keeps the order of the entries.
    ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_GetKey(ring.get(), i, &before));
    ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_GetKey(imported.get(), i, &after));
    EXPECT_EQ(KeyBytes(before), KeyBytes(after)) << i;
    CryptoKey_Release(before);
    CryptoKey_Release(after);
  }
  // Looks straight into the ring's linked list: the raw key comes back as a null locator, the pass
  // phrase as a phrase locator.
  EXPECT_EQ(KeyLocator_GetType(imported->entries->locator), KEYLOCATOR_TYPE_NULL);
  EXPECT_EQ(KeyLocator_GetType(imported->entries->next->locator), KEYLOCATOR_TYPE_PHRASE);
  // The imported ring opens what the original sealed, pass phrase included.
  KeySafe *safe = nullptr;
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS,
            KeySafe_Create(ring.get(), reinterpret_cast<const uint8_t *>("s"), 1, &safe));
  std::string safeText = ExportSafe(safe);
  KeySafe_Destroy(safe);
  RingPtr phraseOnly = NewRing();
  // A ring made by hand that borrows the second entry of imported. That entry is the last in its
  // chain, so the count of 1 holds. It must not be destroyed as a ring, because the entry still
  // belongs to imported.
  KeySafeUserRing onlySecond = {1, imported->entries->next};
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Merge(phraseOnly.get(), &onlySecond));
  std::string data;
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, OpenSafe(safeText, phraseOnly.get(), &data));
  EXPECT_EQ(data, "s");
  char *passPhrase = nullptr;
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_GetPassphrase(phraseOnly.get(), &passPhrase));
  EXPECT_STREQ(passPhrase, "ring phrase");
  free(passPhrase);
  // The ring with two keys is refused, although one of them has a pass phrase; the ring reduced to
  // that one entry gave it up above.
  EXPECT_EQ(KEYSAFE_ERROR_PARAM, KeySafeUserRing_GetPassphrase(imported.get(), &passPhrase));
}

TEST(KeySafeUserRing, PassPhrasesStayOutUnlessAskedFor) {
  RingPtr ring = RingOfPassphrase("secret words");
  std::string text = RingText(ring.get(), false);
  RingPtr imported = ImportRing(text);
  char *passPhrase = reinterpret_cast<char *>(1);
  // A phrase left out of the export is not an error: the call succeeds and sets null, which the
  // odd start value makes visible. The original ring still has its phrase.
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_GetPassphrase(imported.get(), &passPhrase));
  EXPECT_EQ(passPhrase, nullptr);
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_GetPassphrase(ring.get(), &passPhrase));
  EXPECT_STREQ(passPhrase, "secret words");
  free(passPhrase);

  RingPtr empty = NewRing();
  // An empty ring still writes its count, and that text imports as an empty ring; a text without a
  // count is refused further down.
  EXPECT_EQ(RingText(empty.get(), true), "numkeys=0");
  RingPtr emptyImported = ImportRing("numkeys=0");
  EXPECT_TRUE(KeySafeUserRing_IsEmpty(emptyImported.get()));

  KeySafeUserRing *clone = nullptr;
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Clone(ring.get(), &clone));
  RingPtr cloneHolder(clone);
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Merge(clone, ring.get()));
  // Merging does not drop duplicates: the clone had one key and gains the same key again, which
  // makes 2.
  EXPECT_EQ(2u, KeySafeUserRing_GetCount(clone));
}

/* A nested entry text with the given locator bytes and a real key. */
std::string EntryText(const std::string &locatorBytes) {
  // A ring text is a dictionary whose userkey0 field holds a second dictionary in base64, and that
  // one holds the locator, again in base64. This unpacks both layers, replaces the locator and
  // packs them up again. The key fields are real, so a refusal can be put down to the locator.
  KeyPtr key = GenerateKey("AES-128");
  RingPtr ring = RingOfKey(key.get());
  CryptoDict *outer = nullptr;
  std::string exported = RingText(ring.get(), false);
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Import(exported.c_str(), exported.size(), &outer));
  uint8_t *entryBytes = nullptr;
  size_t entryLength = 0;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoDict_GetBase64(outer, "userkey0", &entryBytes, &entryLength));
  CryptoDict *entry = nullptr;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoDict_Import(reinterpret_cast<char *>(entryBytes), entryLength, &entry));
  // The bytes go in by length, so a null at the end of locatorBytes survives; some of the cases
  // turn on that null.
  CryptoDict_SetBase64(entry, "locator", reinterpret_cast<const uint8_t *>(locatorBytes.data()),
                       locatorBytes.size());
  char *entryText = nullptr;
  size_t entryTextLength = 0;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Export(entry, false, &entryText, &entryTextLength));
  CryptoDict_SetBase64(outer, "userkey0", reinterpret_cast<uint8_t *>(entryText), entryTextLength);
  char *text = nullptr;
  size_t textLength = 0;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Export(outer, false, &text, &textLength));
  std::string result(text, textLength);
  // These buffers hold the key in some layer of packing, so they are wiped, and only after result
  // has its copy.
  Crypto_WipeAndFree(text, textLength);
  Crypto_WipeAndFree(entryText, entryTextLength);
  Crypto_WipeAndFree(entryBytes, entryLength);
  CryptoDict_Free(entry);
  CryptoDict_Free(outer);
  return result;
}

TEST(KeySafeUserRing, MalformedTextsAreRefused) {
  const std::string nullUrl = "ostrel:key/null/%3cOSTREL%2dEMPTYSTRING%3e";
  // The well-formed text imports; the variants below break one thing each.
  RingPtr good = ImportRing(EntryText(nullUrl + std::string(1, '\0')));
  EXPECT_EQ(1u, KeySafeUserRing_GetCount(good.get()));
  // In order: a locator without its terminating null, a terminated one of unknown type, a count
  // that is not a number, no count, a count of 1 with no entry, an entry of "!!" that is not
  // base64, and a count above 2147483647, the largest signed 32-bit number. The first two have
  // codes of their own, the rest give the general failure.
  const struct {
    std::string text;
    KeySafeError error;
  } cases[] = {
      {EntryText(nullUrl), KEYSAFE_ERROR_BAD_FORMAT},
      {EntryText(std::string("ostrel:key/nothing") + '\0'), KEYSAFE_ERROR_LOCATOR},
      {"numkeys=x", KEYSAFE_ERROR_FAILED},
      {"userkey0=AAAA", KEYSAFE_ERROR_FAILED},
      {"numkeys=1", KEYSAFE_ERROR_FAILED},
      {"userkey0=%21%21:numkeys=1", KEYSAFE_ERROR_FAILED},
      {"numkeys=4000000000", KEYSAFE_ERROR_FAILED},
  };
  for (const auto &entry : cases) {
    // The odd start value shows that every refused text sets the result to null, so a caller never
    // holds a half-built ring.
    KeySafeUserRing *ring = reinterpret_cast<KeySafeUserRing *>(1);
    EXPECT_EQ(entry.error, KeySafeUserRing_Import(entry.text.c_str(), entry.text.size(), &ring))
        << entry.text;
    EXPECT_EQ(ring, nullptr);
  }
}

/*
 * The key-file step of the front end.
 */

KeySafeError FailCreate(KeySafeUserRing **ring) {
  *ring = nullptr;
  // The code is one the real steps are not expected to give here, so its text in the log shows
  // which step failed.
  return KEYSAFE_ERROR_MEM;
}

// Fails without touching the ring or the key, so the loader is left with a ring that exists and is
// empty.
KeySafeError FailAdd(KeySafeUserRing *, CryptoKey *) {
  return KEYSAFE_ERROR_LOCATOR;
}

std::string ExportedKeyText(CryptoKey *key) {
  char *text = nullptr;
  size_t length = 0;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Export(key, nullptr, &text, &length));
  // Takes the text by length, then wipes the exported buffer because it contains the key.
  std::string result(text, length);
  Crypto_WipeAndFree(text, length);
  return result;
}

TEST(LoadExportedKey, LoadsTheKeyIntoANewRing) {
  KeyPtr key = GenerateKey("AES-128");
  std::string text = ExportedKeyText(key.get());
  KeySafeUserRing *ring = nullptr;
  // On success the caller owns the new ring, which holds the imported key and nothing else.
  ASSERT_TRUE(LoadExportedKey(text.c_str(), text.size(), &ring));
  RingPtr ringHolder(ring);
  ASSERT_EQ(1u, KeySafeUserRing_GetCount(ring));
  CryptoKey *loaded = nullptr;
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_GetKey(ring, 0, &loaded));
  KeyPtr loadedHolder(loaded);
  EXPECT_EQ(KeyBytes(loaded), KeyBytes(key.get()));
}

TEST(LoadExportedKey, EachFailureIsLoggedWithItsStep) {
  KeyPtr key = GenerateKey("AES-128");
  std::string text = ExportedKeyText(key.get());
  // Each table replaces at most one step, so a failure can have one source. A bad text is paired
  // with the real steps and fails at the import; the valid text gets past the import and meets the
  // replaced step.
  const KeySafeLoadKeySteps realSteps = {KeySafeUserRing_Create, KeySafeUserRing_AddRawKey};
  const KeySafeLoadKeySteps failCreate = {FailCreate, KeySafeUserRing_AddRawKey};
  const KeySafeLoadKeySteps failAdd = {KeySafeUserRing_Create, FailAdd};
  CryptoKey *notAKey = nullptr;
  // The same bad text is imported directly first, so that the expected line can use the text of
  // whatever code comes back. 9 is the length of "not a key".
  CryptoError importError = CryptoKey_Import("not a key", 9, nullptr, &notAKey);
  ASSERT_NE(importError, CRYPTO_ERROR_SUCCESS);
  const struct {
    std::string text;
    const KeySafeLoadKeySteps *steps;
    std::string line;
  } cases[] = {
      {"not a key", &realSteps,
       std::string("LoadExportedKey: failed to import key: ") + CryptoError_ToString(importError) +
           ".\n"},
      {text, &failCreate, "LoadExportedKey: failed to create ring: Memory exhausted.\n"},
      {text, &failAdd, "LoadExportedKey: failed to add key to ring: Key locator error.\n"},
  };
  for (const auto &entry : cases) {
    // Made anew for each case, which empties the list, so a line from the case before cannot
    // satisfy this one.
    LogCapture capture;
    KeySafeUserRing *ring = reinterpret_cast<KeySafeUserRing *>(1);
    EXPECT_FALSE(
        LoadExportedKeyWithSteps(entry.text.c_str(), entry.text.size(), entry.steps, &ring));
    EXPECT_EQ(ring, nullptr);
    // If the expected line is missing, the report adds the first line that was logged, or nothing
    // when the list is empty.
    EXPECT_TRUE(capture.Saw(entry.line)) << entry.line << (logLines.empty() ? "" : logLines[0]);
  }
}

}  // namespace
