/*
 * Key locators: the URL text of every kind, following locators through callbacks, pairs and the
 * cache.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cryptoKey.h"
#include "cryptoKeyTestSupport.h"
#include "keyLocator.h"
#include "keySafeTestSupport.h"

namespace {

// Copies the printed text into a std::string and frees the C string, so callers own nothing. A
// failed print is recorded without stopping the test; if url is still null the result is an empty
// string, which then fails the caller's comparison.
std::string ToUrl(const KeyLocator *locator) {
  char *url = nullptr;
  EXPECT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_ToUrl(locator, &url));
  std::string text = url == nullptr ? "" : url;
  free(url);
  return text;
}

// The returned holder owns the parsed locator. A failed parse is only recorded here, with the
// text, and the holder may then be null, so a caller that must not go on has to check it.
LocatorPtr FromUrl(const std::string &url) {
  KeyLocator *locator = nullptr;
  EXPECT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_FromUrl(url.c_str(), &locator)) << url;
  return LocatorPtr(locator);
}

// The part of a null locator's text after "ostrel:key/". It stands alone so that the cases below
// can also place it inside lists and pairs, where members carry no prefix.
const std::string kNullBody = "null/%3cOSTREL%2dEMPTYSTRING%3e";

/* Texts in the form the printer writes: each parses and prints back byte for byte. */
const char *const canonicalUrls[] = {
    "ostrel:key/null/%3cOSTREL%2dEMPTYSTRING%3e",
    "ostrel:key/role/ab%2bc%2fd%3d/server",
    "ostrel:key/role/id0/obfuscation",
    "ostrel:key/role/id1/adminIdent",
    "ostrel:key/role/id2/adminRecovery",
    "ostrel:key/ldap/id/<OSTREL-NULL>/<OSTREL-NULL>/%2d5/FALSE/q%20x",
    "ostrel:key/ldap/id/host%2eexample/dc%3dx/389/TRUE/<OSTREL-EMPTYSTRING>",
    "ostrel:key/phrase/xyz/pass2key%3dPBKDF2%2dHMAC%2dSHA%2d1%3acipher%3dAES%2d128%3arounds%3d1000"
    "%3asalt%3dAAAA",
    "ostrel:key/script/i/s/x",
    "ostrel:key/script/i/s/x%00",
    "ostrel:key/script/id/run%2esh/<OSTREL-EMPTYSTRING>",
    "ostrel:key/list/()",
    "ostrel:key/list/(null/%3cOSTREL%2dEMPTYSTRING%3e)",
    "ostrel:key/list/(list/(role/a/server,list/()),null/%3cOSTREL%2dEMPTYSTRING%3e,role/b/"
    "adminIdent)",
    "ostrel:key/pair/(role/a/server,HMAC%2dSHA%2d1,QUJD)",
    "ostrel:key/list/(pair/(list/(role/a/server),HMAC%2dSHA%2d1,QUJD),pair/(null/"
    "%3cOSTREL%2dEMPTYSTRING%3e,HMAC%2dSHA%2d1,QUJDRA%3d%3d))",
};

// Checks two paths per text: parse and print, then parse, clone and print. Printing the clone
// shows that copying loses no field that the text carries.
TEST(KeyLocatorUrl, CanonicalTextsRoundTrip) {
  for (const char *url : canonicalUrls) {
    LocatorPtr locator = FromUrl(url);
    ASSERT_NE(locator, nullptr) << url;
    EXPECT_EQ(ToUrl(locator.get()), url);
    KeyLocator *copy = nullptr;
    ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_Clone(locator.get(), &copy));
    // The clone has its own holder because it is destroyed separately from the locator it was made
    // from.
    LocatorPtr copyHolder(copy);
    EXPECT_EQ(ToUrl(copy), url);
  }
}

TEST(KeyLocatorUrl, ParsedFieldsOfEachKind) {
  // The bare <OSTREL-NULL> marker becomes a null pointer, %2d5 unescapes to -5, and lower-case
  // "true" is accepted although the printer writes TRUE. That is why this text is not among the
  // canonical ones.
  LocatorPtr ldap = FromUrl("ostrel:key/ldap/id/<OSTREL-NULL>/dc%3dx/%2d5/true/q%20x");
  KeyLocatorClassData *data = KeyLocator_GetClassData(ldap.get());
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->type, KEYLOCATOR_TYPE_LDAP);
  EXPECT_STREQ(data->uniqueId, "id");
  EXPECT_EQ(data->ldap.server, nullptr);
  EXPECT_STREQ(data->ldap.domain, "dc=x");
  EXPECT_EQ(data->ldap.port, -5);
  EXPECT_TRUE(data->ldap.useSSL);
  EXPECT_STREQ(data->ldap.query, "q x");

  // Scheme, kind and role name match in any letter case, and so do the hex digits of escapes:
  // %2B%2F gives "+/".
  LocatorPtr role = FromUrl("OSTREL:KEY/ROLE/%2B%2F/SERVER");
  data = KeyLocator_GetClassData(role.get());
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(data->uniqueId, "+/");
  EXPECT_EQ(data->role.role, KEYLOCATOR_ROLE_SERVER);

  // A script's data length counts the terminator the text does not show.
  LocatorPtr script = FromUrl("ostrel:key/script/s/run%2esh/abc");
  data = KeyLocator_GetClassData(script.get());
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(data->script.script, "run.sh");
  EXPECT_EQ(data->script.dataLength, 4u);
  // Compares four bytes, so the terminator after "abc" is checked as well as the three letters.
  EXPECT_EQ(0, memcmp(data->script.data, "abc", 4));

  // The empty-string marker between the parentheses, here in lower case, is another spelling of
  // the empty list that prints as ().
  LocatorPtr empty = FromUrl("ostrel:key/list/(<ostrel-emptystring>)");
  EXPECT_TRUE(KeyLocator_IsEmptyList(empty.get()));

  LocatorPtr pair = FromUrl("ostrel:key/pair/(role/a/server,HMAC%2dSHA%2d1,QUJD)");
  KeyLocatorPair *pairData = KeyLocator_GetPairData(pair.get());
  ASSERT_NE(pairData, nullptr);
  // QUJD is base64 for the three bytes "ABC". Unlike script data, the pair's length does not count
  // a terminator.
  EXPECT_EQ(KeyLocator_GetType(pairData->locator), KEYLOCATOR_TYPE_ROLE);
  EXPECT_EQ(pairData->mac, CryptoKeyedHash_HMAC_SHA_1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(pairData->data), pairData->dataLength), "ABC");
}

TEST(KeyLocatorUrl, ScriptDataKeepsItsLengthThroughPrintParseCycles) {
  // The parser counts a terminator after the data; printing must not make it part of the text.
  const uint8_t bytes[] = {'a', 0, 'b'};
  KeyLocator *created = nullptr;
  // The locator is created from exactly three bytes with no terminator, so the first text comes
  // from data of length 3 and the later ones from parsed data of length 4. Both must print alike.
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreateScript("s", bytes, sizeof bytes, &created));
  LocatorPtr locator(created);
  std::string url = ToUrl(locator.get());
  for (int cycle = 0; cycle < 3; cycle++) {
    SCOPED_TRACE(cycle);
    // Assigning the new holder destroys the previous locator. url is a separate string, so it
    // stays valid and serves as the fixed reference for the cycles.
    locator = FromUrl(url);
    KeyLocatorClassData *data = KeyLocator_GetClassData(locator.get());
    ASSERT_NE(data, nullptr);
    // Three bytes plus the parser's terminator make 4. If the printer wrote that terminator out,
    // the text would gain a %00 and the comparison with url would fail.
    ASSERT_EQ(data->script.dataLength, sizeof bytes + 1);
    EXPECT_EQ(0, memcmp(data->script.data, "a\0b\0", sizeof bytes + 1));
    EXPECT_EQ(ToUrl(locator.get()), url);
  }
}

// Member pointers are borrowed from the list that holds them, so only outer needs a holder here.
TEST(KeyLocatorUrl, NestedListsKeepTheirOrder) {
  LocatorPtr outer = FromUrl("ostrel:key/list/(list/(role/a/server,role/b/server),role/c/server)");
  KeyLocator *inner = KeyLocator_FirstMember(outer.get());
  ASSERT_EQ(KeyLocator_GetType(inner), KEYLOCATOR_TYPE_LIST);
  // Stepping on from the nested list reaches "c", not "b": a nested list counts as one member of
  // its parent and is not flattened into it.
  KeyLocator *last = KeyLocator_NextMember(outer.get(), inner);
  EXPECT_STREQ(KeyLocator_GetClassData(last)->uniqueId, "c");
  EXPECT_EQ(KeyLocator_NextMember(outer.get(), last), nullptr);
  EXPECT_STREQ(KeyLocator_GetClassData(KeyLocator_FirstMember(inner))->uniqueId, "a");
  EXPECT_STREQ(KeyLocator_GetClassData(KeyLocator_LastMember(inner))->uniqueId, "b");
}

// One refused text with the error it must give. The text is a std::string because some cases are
// put together at run time.
struct BadUrl {
  std::string url;
  KeyLocatorError error;
};

TEST(KeyLocatorUrl, MalformedTextsAreRefused) {
  // Builds 2000 nested lists with matching parentheses. The innermost part is list/(), which is
  // valid alone, so the syntax is sound and the nesting depth is what gets the text refused.
  std::string deep = "ostrel:key/";
  for (int i = 0; i < 2000; i++) {
    deep += "list/(";
  }
  deep += std::string(2000, ')');
  // Broken structure gives BAD_EXPORTED_LOCATOR, but failures further down keep other codes: an
  // unaccepted hash name and an unusable raw key give CRYPTO_FAILED, and pair data that is not
  // base64 (%21%21 is "!!") gives NOMEM. The port 99999999999 is all digits but does not fit in 32
  // bits.
  const BadUrl cases[] = {
      {"", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"http:key/" + kNullBody, KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/bogus/x", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/null/abc", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/null/", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/" + kNullBody + "/extra", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/role/id/%2", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/role/id/serve%", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/role/id/%zzserver", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/role/id/king", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/role/<OSTREL-NULL>/server", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/role/id", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/ldap/id/a/b/12x/TRUE/q", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/ldap/id/a/b/99999999999/TRUE/q", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/ldap/id/a/b/1/MAYBE/q", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/ldap/id/a/b/1/TRUE/<OSTREL-NULL>", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/script/id/s/<OSTREL-NULL>", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/list/(<OSTREL-NULL>)", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/list/(", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/list/" + kNullBody, KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/list/(" + kNullBody + "))", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/list/()x", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/list/(list/()x)", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/pair/(" + kNullBody + ")", KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
      {"ostrel:key/pair/(" + kNullBody + ",MD5,QUJD)", KEYLOCATOR_ERROR_CRYPTO_FAILED},
      {"ostrel:key/pair/(" + kNullBody + ",HMAC%2dSHA%2d1,%21%21)", KEYLOCATOR_ERROR_NOMEM},
      {"ostrel:key/rawkey/garbage", KEYLOCATOR_ERROR_CRYPTO_FAILED},
      {deep, KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR},
  };
  for (const BadUrl &bad : cases) {
    // Starts from a non-null dummy so that the null check below proves the parser cleared the
    // output on failure. The dummy must not be dereferenced or destroyed.
    KeyLocator *locator = reinterpret_cast<KeyLocator *>(1);
    EXPECT_EQ(bad.error, KeyLocator_FromUrl(bad.url.c_str(), &locator)) << bad.url;
    EXPECT_EQ(locator, nullptr) << bad.url;
  }
}

TEST(KeyLocatorUrl, RawKeyTravelsWrapped) {
  KeyPtr key = GenerateKey("AES-256");
  KeyLocator *created = nullptr;
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreateRawKey(key.get(), &created));
  LocatorPtr locator(created);
  std::string url = ToUrl(locator.get());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(url.rfind("ostrel:key/rawkey/", 0), 0u);
  // The key bytes never show in the clear.
  EXPECT_EQ(url.find("type%3dkey"), std::string::npos);
  LocatorPtr parsed = FromUrl(url);
  CryptoKey *parsedKey = nullptr;
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_GetRawKey(parsed.get(), &parsedKey));
  // The key handed out by KeyLocator_GetRawKey is released by the caller, apart from the locator
  // it came from.
  KeyPtr parsedHolder(parsedKey);
  EXPECT_EQ(KeyBytes(parsedKey), KeyBytes(key.get()));
  EXPECT_EQ(CryptoKey_GetCipher(parsedKey), CryptoKey_GetCipher(key.get()));
}

// Builds a list through the append, prepend and insert calls, then checks that order and ids
// survive the text form and that neighbours are right after a removal.
TEST(KeyLocatorUrl, CreatedLocatorsPrintAndParseBack) {
  KeyLocator *phrase = nullptr;
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreatePhrase("AES-128", &phrase));
  KeyLocator *ldap = nullptr;
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreateLdap(nullptr, "dc=a", 636, true, "(cn=*)", &ldap));
  KeyLocator *role = nullptr;
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreateRole(KEYLOCATOR_ROLE_ADMIN_RECOVERY, &role));
  KeyLocator *null = nullptr;
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreateNull(&null));
  KeyLocator *list = nullptr;
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreateList(&list));
  LocatorPtr listHolder(list);
  // From here on the list owns its members, so only the list has a holder. The order grows as
  // ldap; phrase, ldap; phrase, role, ldap; null, phrase, role, ldap.
  EXPECT_TRUE(KeyLocator_AppendMember(list, ldap));
  EXPECT_TRUE(KeyLocator_PrependMember(list, phrase));
  // The new member comes before the existing one in the argument list, in both insert calls.
  EXPECT_TRUE(KeyLocator_InsertMemberAfter(list, role, phrase));
  EXPECT_TRUE(KeyLocator_InsertMemberBefore(list, null, phrase));
  // Order: null, phrase, role, ldap.
  std::string url = ToUrl(list);
  LocatorPtr parsed = FromUrl(url);
  EXPECT_EQ(ToUrl(parsed.get()), url);
  std::vector<KeyLocatorType> types;
  for (KeyLocator *member = KeyLocator_FirstMember(parsed.get()); member != nullptr;
       member = KeyLocator_NextMember(parsed.get(), member)) {
    types.push_back(KeyLocator_GetType(member));
  }
  EXPECT_EQ(types, (std::vector<KeyLocatorType>{KEYLOCATOR_TYPE_NULL, KEYLOCATOR_TYPE_PHRASE,
                                                KEYLOCATOR_TYPE_ROLE, KEYLOCATOR_TYPE_LDAP}));
  // The ldap member went through the text, so equal ids show that the id is carried over and not
  // made anew by the parser.
  EXPECT_STREQ(KeyLocator_GetClassData(KeyLocator_LastMember(parsed.get()))->uniqueId,
               KeyLocator_GetClassData(ldap)->uniqueId);
  // Removal passes ownership back to the caller, which is why role is destroyed by hand on the
  // next line. The list's holder no longer reaches it.
  EXPECT_EQ(KeyLocator_RemoveMember(list, role), role);
  KeyLocator_Destroy(role);
  // With role gone, the member before ldap is phrase. The first member has no predecessor, which
  // gives null.
  EXPECT_EQ(KeyLocator_PreviousMember(list, ldap), phrase);
  EXPECT_EQ(KeyLocator_PreviousMember(list, null), nullptr);

  // Unique ids are fresh per locator and print escaped.
  KeyLocator *other = nullptr;
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreatePhrase("AES-128", &other));
  LocatorPtr otherHolder(other);
  EXPECT_STRNE(KeyLocator_GetClassData(other)->uniqueId, KeyLocator_GetClassData(phrase)->uniqueId);
  // Only the beginning is compared because the salt that follows differs between locators. The
  // stored parameters are unescaped; the escapes appear only in the URL text.
  EXPECT_EQ(std::string(KeyLocator_GetClassData(other)->phrase.params)
                .rfind("pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000:salt=", 0),
            0u)
      << KeyLocator_GetClassData(other)->phrase.params;

  // A non-null start value again, to show that a failed creation sets the output to null.
  KeyLocator *bad = reinterpret_cast<KeyLocator *>(1);
  EXPECT_EQ(KEYLOCATOR_ERROR_CRYPTO_FAILED, KeyLocator_CreatePhrase("ROT-13", &bad));
  EXPECT_EQ(bad, nullptr);
}

TEST(KeyLocator, EmptyPayloadsOfEveryKind) {
  // Locators made bare by KeyLocator_Create copy, print or refuse to print, and go away cleanly.
  const KeyLocatorError printed[] = {
      KEYLOCATOR_SUCCESS, KEYLOCATOR_SUCCESS, KEYLOCATOR_ERROR_CRYPTO_FAILED,
      KEYLOCATOR_SUCCESS, KEYLOCATOR_SUCCESS, KEYLOCATOR_SUCCESS,
      KEYLOCATOR_SUCCESS, KEYLOCATOR_SUCCESS, KEYLOCATOR_ERROR_BAD_URL_ELEMENT};
  // kind also indexes printed, so the table must keep the order of the enum from NULL to PAIR. A
  // new kind in that range needs its own entry in the same place.
  for (int kind = KEYLOCATOR_TYPE_NULL; kind <= KEYLOCATOR_TYPE_PAIR; kind++) {
    KeyLocator *created = nullptr;
    ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_Create(static_cast<KeyLocatorType>(kind), &created));
    LocatorPtr locator(created);
    KeyLocator *copy = nullptr;
    ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_Clone(created, &copy)) << kind;
    LocatorPtr copyHolder(copy);
    EXPECT_EQ(KeyLocator_GetType(copy), kind);
    // Starts as null so that the free below has nothing to do if a refused print leaves it
    // untouched.
    char *url = nullptr;
    EXPECT_EQ(printed[kind], KeyLocator_ToUrl(copy, &url)) << kind;
    free(url);
  }
  KeyLocator *none = reinterpret_cast<KeyLocator *>(1);
  EXPECT_EQ(KEYLOCATOR_ERROR_ILLEGAL_TYPE, KeyLocator_Create(KEYLOCATOR_TYPE_INVALID, &none));
  EXPECT_EQ(none, nullptr);
  // 9 is the first value past the table above, so it checks the upper bound of the type range,
  // while KEYLOCATOR_TYPE_INVALID checks the value reserved for no type.
  EXPECT_EQ(KEYLOCATOR_ERROR_ILLEGAL_TYPE,
            KeyLocator_Create(static_cast<KeyLocatorType>(9), &none));
  EXPECT_FALSE(KeyLocator_IsValidType(static_cast<KeyLocatorType>(9)));
  EXPECT_EQ(KeyLocator_GetTypeClass(nullptr), KEYLOCATOR_CLASS_INVALID);
}

TEST(KeyLocator, ErrorTexts) {
  EXPECT_STREQ(KeyLocatorError_ToString(KEYLOCATOR_SUCCESS),
               "The operation completed successfully.");
  EXPECT_STREQ(KeyLocatorError_ToString(KEYLOCATOR_ERROR_NULL_CALLBACK),
               "NULL callback prevents locator follow.");
  // 13 and -1 have no text of their own. Both must get the fallback text, one from above the known
  // codes and one from below.
  EXPECT_STREQ(KeyLocatorError_ToString(static_cast<KeyLocatorError>(13)),
               "Unknown KeyLocator error.");
  EXPECT_STREQ(KeyLocatorError_ToString(static_cast<KeyLocatorError>(-1)),
               "Unknown KeyLocator error.");
}

/*
 * Following.
 */

struct PhraseCallbackData {
  // Null makes the callback refuse. An empty string is a real answer.
  const char *passPhrase;
  // Counts the calls, so that a test can tell a callback that was asked once from one that was
  // skipped or repeated.
  int calls = 0;
};

// Answers only for phrase locators and returns false for other kinds. On success the buffer comes
// from malloc and belongs to the code that asked; the callback keeps no pointer to it.
bool PhraseCallback(KeyLocatorCache *, void *callbackData, KeyLocatorClassData *classData,
                    uint8_t **buffer, size_t *length) {
  auto *data = static_cast<PhraseCallbackData *>(callbackData);
  data->calls++;
  if (data->passPhrase == nullptr || classData->type != KEYLOCATOR_TYPE_PHRASE) {
    return false;
  }
  *length = strlen(data->passPhrase);
  *buffer = static_cast<uint8_t *>(malloc(*length + 1));
  // The terminator is copied but not counted: "x" gives length 1 in a two-byte buffer. The extra
  // byte also means that an empty phrase still allocates one byte.
  memcpy(*buffer, data->passPhrase, *length + 1);
  return true;
}

// Follows without a cache, so the key has to come from the callback, which must run exactly once.
// The returned holder is null if following failed, and callers check that where they need the key.
KeyPtr FollowPhrase(const KeyLocator *locator, const char *passPhrase) {
  PhraseCallbackData data{passPhrase};
  CryptoKey *key = nullptr;
  EXPECT_EQ(KEYLOCATOR_SUCCESS,
            KeyLocator_GetKey(nullptr, locator, false, PhraseCallback, &data, &key));
  EXPECT_EQ(data.calls, 1);
  return KeyPtr(key);
}

TEST(KeyLocatorFollow, PhraseLocatorDerivesTheSameKeyFromItsText) {
  KeyLocator *created = nullptr;
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreatePhrase("AES-256", &created));
  LocatorPtr phrase(created);
  KeyPtr first = FollowPhrase(phrase.get(), "correct horse");
  ASSERT_NE(first, nullptr);
  // AES-256 takes 256 bits, which is 32 bytes.
  EXPECT_EQ(KeyBytes(first.get()).size(), 32u);
  // The parsed locator is a temporary that lives until the whole expression ends, so the pointer
  // stays valid during the call. The equal key shows that the text carries all the derivation
  // parameters, salt included.
  KeyPtr again = FollowPhrase(FromUrl(ToUrl(phrase.get())).get(), "correct horse");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(KeyBytes(first.get()), KeyBytes(again.get()));
  KeyPtr other = FollowPhrase(phrase.get(), "correct horse!");
  EXPECT_NE(KeyBytes(first.get()), KeyBytes(other.get()));
  // An empty phrase is a valid input: it derives a key of its own and is not taken for a refusal.
  KeyPtr empty = FollowPhrase(phrase.get(), "");
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(KeyBytes(first.get()), KeyBytes(empty.get()));

  // Another locator of the same cipher has its own salt.
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreatePhrase("AES-256", &created));
  // created is reused as an output variable. The earlier locator is still held by phrase, so
  // nothing is lost.
  LocatorPtr otherPhrase(created);
  KeyPtr salted = FollowPhrase(otherPhrase.get(), "correct horse");
  // Phrase and cipher are the same as for first, so the differing key comes from the parameters
  // that the new locator was given.
  EXPECT_NE(KeyBytes(first.get()), KeyBytes(salted.get()));
}

TEST(KeyLocatorFollow, FailuresOfFollowing) {
  KeyLocator *created = nullptr;
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreatePhrase("AES-128", &created));
  LocatorPtr phrase(created);
  CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
  // A null phrase makes the callback return false, which is reported as KEYLOCATOR_ERROR_UNKNOWN.
  // A missing callback, tried next, has its own code.
  PhraseCallbackData refusing{nullptr};
  EXPECT_EQ(KEYLOCATOR_ERROR_UNKNOWN,
            KeyLocator_GetKey(nullptr, phrase.get(), false, PhraseCallback, &refusing, &key));
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(KEYLOCATOR_ERROR_NULL_CALLBACK,
            KeyLocator_GetKey(nullptr, phrase.get(), false, nullptr, nullptr, &key));

  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreateNull(&created));
  LocatorPtr null(created);
  // This callback is able to answer, so the WRONG_TYPE results for null and list locators come
  // from their kind and not from a refusal.
  PhraseCallbackData data{"x"};
  EXPECT_EQ(KEYLOCATOR_ERROR_WRONG_TYPE,
            KeyLocator_GetKey(nullptr, null.get(), false, PhraseCallback, &data, &key));
  LocatorPtr list = FromUrl("ostrel:key/list/()");
  EXPECT_EQ(KEYLOCATOR_ERROR_WRONG_TYPE,
            KeyLocator_GetKey(nullptr, list.get(), false, PhraseCallback, &data, &key));

  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreateRole(KEYLOCATOR_ROLE_SERVER, &created));
  LocatorPtr role(created);
  EXPECT_EQ(KEYLOCATOR_ERROR_NULL_CALLBACK,
            KeyLocator_GetKey(nullptr, role.get(), false, nullptr, nullptr, &key));

  // A phrase locator whose parameters name an unknown cipher.
  LocatorPtr badParams = FromUrl(
      "ostrel:key/phrase/i/pass2key%3dPBKDF2%2dHMAC%2dSHA%2d1%3acipher%3dROT%2d13%3arounds%3d1"
      "%3asalt%3dAAAA");
  // The locator parsed without error and the callback supplies a phrase, so the unknown cipher
  // ROT-13 is noticed only when the key is derived.
  EXPECT_EQ(KEYLOCATOR_ERROR_CRYPTO_FAILED,
            KeyLocator_GetKey(nullptr, badParams.get(), false, PhraseCallback, &data, &key));
  EXPECT_EQ(key, nullptr);
}

/* Hands back a fixed URL text for role, ldap and script locators. */
struct UrlCallbackData {
  std::string url;
  // Makes the reported length one larger than the text, so that it covers the terminator.
  bool countTerminator = false;
  int calls = 0;
};

// Answers whatever the kind of locator, with a strdup copy that the asking code frees. It does not
// refuse, so failures in the tests that use it come from the text or the length it reports.
bool UrlCallback(KeyLocatorCache *, void *callbackData, KeyLocatorClassData *, uint8_t **buffer,
                 size_t *length) {
  auto *data = static_cast<UrlCallbackData *>(callbackData);
  data->calls++;
  *buffer = reinterpret_cast<uint8_t *>(strdup(data->url.c_str()));
  *length = data->url.size() + (data->countTerminator ? 1 : 0);
  return true;
}

// The text of a raw key locator is the simplest answer for UrlCallback, since following it needs
// no second callback. The key stays with the caller.
std::string RawKeyUrl(CryptoKey *key) {
  KeyLocator *raw = nullptr;
  EXPECT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreateRawKey(key, &raw));
  LocatorPtr holder(raw);
  return ToUrl(raw);
}

TEST(KeyLocatorFollow, RoleLocatorFollowsTheUrlItsCallbackGives) {
  KeyPtr key = GenerateKey("AES-128");
  KeyLocator *created = nullptr;
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreateRole(KEYLOCATOR_ROLE_SERVER, &created));
  LocatorPtr role(created);
  UrlCallbackData data{RawKeyUrl(key.get())};
  CryptoKey *found = nullptr;
  // Two steps: the callback turns the role into a raw key URL, then that URL is parsed and yields
  // the key.
  ASSERT_EQ(KEYLOCATOR_SUCCESS,
            KeyLocator_GetKey(nullptr, role.get(), false, UrlCallback, &data, &found));
  KeyPtr foundHolder(found);
  EXPECT_EQ(KeyBytes(found), KeyBytes(key.get()));

  // The same URL was accepted just before, so the refusal is due only to the length counting the
  // terminator.
  data.countTerminator = true;
  EXPECT_EQ(KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR,
            KeyLocator_GetKey(nullptr, role.get(), false, UrlCallback, &data, &found));
  // Assigning a fresh struct also sets countTerminator back to false and calls to 0, so only the
  // empty URL is under test.
  data = UrlCallbackData{""};
  EXPECT_EQ(KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR,
            KeyLocator_GetKey(nullptr, role.get(), false, UrlCallback, &data, &found));
  // A callback that always points back at a role locator is not followed for ever.
  data = UrlCallbackData{ToUrl(role.get())};
  EXPECT_EQ(KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR,
            KeyLocator_GetKey(nullptr, role.get(), false, UrlCallback, &data, &found));
  // The fresh struct restarted the count, so this covers the looping case alone. 100 is just a
  // generous ceiling; the real limit lies in the library.
  EXPECT_LT(data.calls, 100);
  EXPECT_EQ(found, nullptr);
}

TEST(KeyLocatorPairs, UnwrapWithTheRightKeyOnly) {
  KeyPtr key = GenerateKey("AES-128");
  KeyPtr wrong = GenerateKey("AES-128");
  LocatorPtr inner = FromUrl("ostrel:key/role/abc/server");
  const std::string secret = "sealed bytes";
  KeyLocator *created = nullptr;
  ASSERT_EQ(KEYLOCATOR_SUCCESS,
            KeyLocator_CreatePair(inner.get(), key.get(),
                                  reinterpret_cast<const uint8_t *>(secret.data()), secret.size(),
                                  &created));
  LocatorPtr pair(created);
  // Unwraps a pair that has been through its text, so the printed form must carry the sealed data
  // and the check value intact.
  LocatorPtr parsed = FromUrl(ToUrl(pair.get()));
  uint8_t *data = nullptr;
  size_t length = 0;
  ASSERT_EQ(KEYLOCATOR_SUCCESS,
            KeyLocator_UnwrapPair(nullptr, parsed.get(), key.get(), false, &data, &length));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data), length), secret);
  // A zero byte follows the data without being counted: length is 12 for "sealed bytes" and
  // data[12] is 0.
  EXPECT_EQ(data[length], 0);
  free(data);
  // The wrong key has the same cipher and size, so only its bytes can cause the failure.
  EXPECT_EQ(KEYLOCATOR_ERROR_CRYPTO_FAILED,
            KeyLocator_UnwrapPair(nullptr, parsed.get(), wrong.get(), false, &data, &length));
  // data still held the address freed above. Failure must reset it, or a caller that frees on all
  // paths would free it twice.
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(KEYLOCATOR_ERROR_WRONG_TYPE,
            KeyLocator_UnwrapPair(nullptr, inner.get(), key.get(), false, &data, &length));
}

TEST(KeyLocatorPairs, CryptoFailuresKeepTheCryptoCode) {
  KeyPtr key = GenerateKey("AES-128");
  KeyPtr wrong = GenerateKey("AES-128");
  LocatorPtr inner = FromUrl("ostrel:key/role/abc/server");
  const uint8_t secret[] = {1, 2, 3};
  KeyLocator *created = nullptr;
  ASSERT_EQ(KEYLOCATOR_SUCCESS,
            KeyLocator_CreatePair(inner.get(), key.get(), secret, sizeof secret, &created));
  LocatorPtr pair(created);

  KeyLocator *bad = nullptr;
  // Causes a first crypto failure only to leave a known code behind. The unwrap below fails with
  // the same locator error but another crypto code, which shows that the stored code is replaced
  // and not stale.
  EXPECT_EQ(KEYLOCATOR_ERROR_CRYPTO_FAILED, KeyLocator_CreatePhrase("ROT-13", &bad));
  EXPECT_EQ(CRYPTO_ERROR_UNKNOWN_ALGORITHM, KeyLocator_GetLastCryptoError());
  uint8_t *data = nullptr;
  size_t length = 0;
  EXPECT_EQ(KEYLOCATOR_ERROR_CRYPTO_FAILED,
            KeyLocator_UnwrapPair(nullptr, pair.get(), wrong.get(), false, &data, &length));
  EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED, KeyLocator_GetLastCryptoError());
}

/*
 * The cache.
 */

bool RefusingCallback(KeyLocatorCache *, void *, KeyLocatorClassData *, uint8_t **, size_t *) {
  // A lookup that misses the cache then yields no key, so a key obtained without passing a
  // callback must have been cached.
  return false;
}

class KeyLocatorCacheTest : public testing::Test {
 protected:
  // The cache is put into its holder before it is enabled, so it is released after the test.
  // Enabling is explicit because a disabled cache finds nothing.
  void SetUp() override {
    KeyLocatorCache *cache = nullptr;
    ASSERT_TRUE(KeyLocatorCache_Create(RefusingCallback, nullptr, &cache));
    cache_.reset(cache);
    KeyLocatorCache_Enable(cache);
  }

  /* A new role locator whose key is found once through a callback and cached. */
  LocatorPtr CachedRole(CryptoKey *key) {
    KeyLocator *role = nullptr;
    EXPECT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreateRole(KEYLOCATOR_ROLE_SERVER, &role));
    UrlCallbackData data{RawKeyUrl(key)};
    CryptoKey *found = nullptr;
    EXPECT_EQ(KEYLOCATOR_SUCCESS,
              KeyLocator_GetKey(cache_.get(), role, true, UrlCallback, &data, &found));
    // Gives up only this function's reference. Later lookups still find the key, so the cache must
    // hold its own.
    CryptoKey_Release(found);
    return LocatorPtr(role);
  }

  /* The cached key of locator, or NULL; the cache's own callback refuses everything. */
  KeyPtr Cached(const KeyLocator *locator, KeyLocatorCache *cache = nullptr) {
    // The status is ignored on purpose: on a miss key stays null, and the returned null holder is
    // what the tests check.
    CryptoKey *key = nullptr;
    KeyLocator_GetKey(cache == nullptr ? cache_.get() : cache, locator, true, nullptr, nullptr,
                      &key);
    return KeyPtr(key);
  }

  CachePtr cache_;
};

TEST_F(KeyLocatorCacheTest, HoldsFiftyEntriesDroppingTheOldest) {
  std::vector<KeyPtr> keys;
  std::vector<LocatorPtr> roles;
  // keys and roles grow in step, so index i pairs a locator with the key it was cached under. 51
  // entries are one more than the cache holds.
  for (int i = 0; i < 51; i++) {
    keys.push_back(GenerateKey("AES-128"));
    roles.push_back(CachedRole(keys.back().get()));
  }
  EXPECT_EQ(Cached(roles[0].get()), nullptr);
  // Entries 1 to 50 must all remain, which shows that the overflow dropped one entry and not more.
  for (int i = 1; i < 51; i++) {
    KeyPtr cached = Cached(roles[i].get());
    ASSERT_NE(cached, nullptr) << i;
    EXPECT_EQ(KeyBytes(cached.get()), KeyBytes(keys[i].get()));
  }
}

TEST_F(KeyLocatorCacheTest, DisabledCacheFindsNothingAndKeepsItsEntries) {
  KeyPtr key = GenerateKey("AES-128");
  LocatorPtr role = CachedRole(key.get());
  // Disabling only hides the entries: the lookup misses now but succeeds again after enabling.
  // Clearing, at the end, really removes them.
  KeyLocatorCache_Disable(cache_.get());
  EXPECT_EQ(Cached(role.get()), nullptr);
  uint8_t *bytes = nullptr;
  size_t length = 0;
  EXPECT_EQ(KEYLOCATOR_ERROR_CACHE_NOT_ENABLED,
            KeyLocatorCache_Export(cache_.get(), &bytes, &length));
  // "size=0" has six characters; the length 7 counts the terminator, as exported texts do. The
  // text itself is fine, so the disabled state is the reason for the refusal.
  EXPECT_EQ(KEYLOCATOR_ERROR_CACHE_NOT_ENABLED,
            KeyLocatorCache_Import(cache_.get(), reinterpret_cast<const uint8_t *>("size=0"), 7));
  KeyLocatorCache_Enable(cache_.get());
  EXPECT_NE(Cached(role.get()), nullptr);
  KeyLocatorCache_Clear(cache_.get());
  EXPECT_EQ(Cached(role.get()), nullptr);
}

TEST_F(KeyLocatorCacheTest, ExportAndImportCarryTheKeys) {
  KeyPtr first = GenerateKey("AES-128");
  KeyPtr second = GenerateKey("AES-256");
  LocatorPtr firstRole = CachedRole(first.get());
  LocatorPtr secondRole = CachedRole(second.get());
  uint8_t *bytes = nullptr;
  size_t length = 0;
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocatorCache_Export(cache_.get(), &bytes, &length));
  ASSERT_GT(length, 0u);
  // The exported length includes a final zero byte, hence length - 1 wherever the text is made
  // into a string.
  EXPECT_EQ(bytes[length - 1], 0);
  std::string text(reinterpret_cast<char *>(bytes), length - 1);
  EXPECT_EQ(text.rfind("size=2:", 0), 0u) << text;

  KeyLocatorCache *created = nullptr;
  // The second cache has no callback at all and the lookups pass none, so the keys found in it can
  // only come from the import.
  ASSERT_TRUE(KeyLocatorCache_Create(nullptr, nullptr, &created));
  CachePtr other(created);
  KeyLocatorCache_Enable(created);
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocatorCache_Import(created, bytes, length));
  free(bytes);
  // The role locators were cached in the first cache only. They match here because the export
  // carries their unique ids.
  KeyPtr firstFound = Cached(firstRole.get(), created);
  KeyPtr secondFound = Cached(secondRole.get(), created);
  ASSERT_NE(firstFound, nullptr);
  ASSERT_NE(secondFound, nullptr);
  EXPECT_EQ(KeyBytes(firstFound.get()), KeyBytes(first.get()));
  EXPECT_EQ(KeyBytes(secondFound.get()), KeyBytes(second.get()));

  // Bad texts leave the cache empty.
  const struct {
    // 51 exceeds the fifty entries a cache can hold, and the second text lacks the id for its key.
    // In the last two, %21 is not base64, and QUJD decodes to "ABC", which is not an exported key.
    std::string text;
    KeyLocatorError error;
  } bad[] = {
      {"size=51", KEYLOCATOR_ERROR_BAD_EXPORTED_CACHE},
      {"size=1:expKey0=AAAA", KEYLOCATOR_ERROR_BAD_EXPORTED_CACHE},
      {"uniqueId0=x", KEYLOCATOR_ERROR_CRYPTO_FAILED},
      {"size=1:uniqueId0=x:expKey0=%21", KEYLOCATOR_ERROR_CRYPTO_FAILED},
      {"size=1:uniqueId0=x:expKey0=QUJD", KEYLOCATOR_ERROR_CRYPTO_FAILED},
  };
  for (const auto &entry : bad) {
    // Fills the second cache with good entries again before each bad text. Without this the null
    // lookup below would pass simply because the previous round had left the cache empty.
    ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocatorCache_Export(cache_.get(), &bytes, &length));
    ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocatorCache_Import(created, bytes, length));
    free(bytes);
    EXPECT_EQ(entry.error,
              KeyLocatorCache_Import(created, reinterpret_cast<const uint8_t *>(entry.text.c_str()),
                                     entry.text.size() + 1))
        << entry.text;
    EXPECT_EQ(Cached(firstRole.get(), created), nullptr) << entry.text;
  }
}

TEST_F(KeyLocatorCacheTest, ImportStopsAtACollision) {
  KeyPtr key = GenerateKey("AES-128");
  LocatorPtr role = CachedRole(key.get());
  uint8_t *bytes = nullptr;
  size_t length = 0;
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocatorCache_Export(cache_.get(), &bytes, &length));
  std::string text(reinterpret_cast<char *>(bytes), length - 1);
  free(bytes);
  // The same entry again under the id in other letter case.
  size_t idStart = text.find("uniqueId0=") + strlen("uniqueId0=");
  // The id ends at the next colon, the separator between fields.
  std::string id = text.substr(idStart, text.find(':', idStart) - idStart);
  size_t keyStart = text.find("expKey0=") + strlen("expKey0=");
  // If expKey0 is the last field, find returns npos, and the huge count makes substr take the rest
  // of the text.
  std::string exportedKey = text.substr(keyStart, text.find(':', keyStart) - keyStart);
  std::string otherCase = id;
  for (char &c : otherCase) {
    // Swaps the case of letters and leaves digits and punctuation alone, so "Ab1" becomes "aB1".
    // The id stays equal under a comparison that ignores case.
    c = islower(c) ? toupper(c) : tolower(c);
  }
  std::string doubled = "size=2:uniqueId0=" + id + ":expKey0=" + exportedKey +
                        ":uniqueId1=" + otherCase + ":expKey1=" + exportedKey;
  EXPECT_EQ(KEYLOCATOR_ERROR_CACHE_COLLISION,
            KeyLocatorCache_Import(cache_.get(), reinterpret_cast<const uint8_t *>(doubled.c_str()),
                                   doubled.size() + 1));
  // The collision empties the cache completely: the first, good entry is gone, and so is the one
  // cached before the import.
  EXPECT_EQ(Cached(role.get()), nullptr);
  // The same id spelling and key import well on their own, so the failure above was caused by the
  // repeated id. The lookup uses the original spelling and still matches.
  std::string single = "size=1:uniqueId0=" + otherCase + ":expKey0=" + exportedKey;
  ASSERT_EQ(KEYLOCATOR_SUCCESS,
            KeyLocatorCache_Import(cache_.get(), reinterpret_cast<const uint8_t *>(single.c_str()),
                                   single.size() + 1));
  KeyPtr cached = Cached(role.get());
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(KeyBytes(cached.get()), KeyBytes(key.get()));
}

TEST_F(KeyLocatorCacheTest, UnwrappingCachesTheInnerLocatorsKey) {
  KeyPtr key = GenerateKey("AES-128");
  LocatorPtr inner = FromUrl("ostrel:key/role/innerId/server");
  KeyLocator *created = nullptr;
  // Creating the pair involves no cache, so the entry found later must come from the unwrap call.
  ASSERT_EQ(KEYLOCATOR_SUCCESS,
            KeyLocator_CreatePair(inner.get(), key.get(), reinterpret_cast<const uint8_t *>("x"), 1,
                                  &created));
  LocatorPtr pair(created);
  uint8_t *data = nullptr;
  size_t length = 0;
  // The true argument asks for caching. The key that opened the pair is stored under the inner
  // locator's id, not under the pair.
  ASSERT_EQ(KEYLOCATOR_SUCCESS,
            KeyLocator_UnwrapPair(cache_.get(), pair.get(), key.get(), true, &data, &length));
  free(data);
  // Ids are compared without regard to case.
  LocatorPtr sameId = FromUrl("ostrel:key/role/INNERID/server");
  // The inner role locator was not followed through a callback, so finding its key here shows that
  // the unwrapping stored it.
  KeyPtr cached = Cached(sameId.get());
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(KeyBytes(cached.get()), KeyBytes(key.get()));
}

}  // namespace
