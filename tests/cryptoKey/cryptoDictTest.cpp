#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cryptoDict.h"
#include "cryptoDictInt.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

struct DictDeleter {
  void operator()(CryptoDict *dict) const { CryptoDict_Free(dict); }
};
using DictPtr = std::unique_ptr<CryptoDict, DictDeleter>;

DictPtr Parse(const std::string &text) {
  CryptoDict *dict = nullptr;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Import(text.data(), text.size(), &dict));
  return DictPtr(dict);
}

Entries EntriesOf(CryptoDict *dict) {
  Entries entries;
  CryptoDictIterator *iterator = CryptoDict_IterateBegin(dict);
  EXPECT_NE(nullptr, iterator);
  const char *name = nullptr;
  const char *value = nullptr;
  while (CryptoDict_IterateHasMore(iterator)) {
    EXPECT_TRUE(CryptoDict_IterateNext(iterator, &name, &value));
    entries.emplace_back(name, value);
  }
  EXPECT_FALSE(CryptoDict_IterateNext(iterator, &name, &value));
  EXPECT_EQ(nullptr, name);
  EXPECT_EQ(nullptr, value);
  CryptoDict_IterateEnd(iterator);
  return entries;
}

std::string Export(const CryptoDict *dict, bool newline) {
  char *text = nullptr;
  size_t length = 0;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Export(dict, newline, &text, &length));
  std::string result(text, length);
  EXPECT_EQ('\0', text[length]);
  Crypto_WipeAndFree(text, length);
  return result;
}

class AllocationFailures : public ::testing::Test {
 protected:
  void TearDown() override { CryptoDictFailAllocationsAfter(-1); }
};

TEST(CryptoDictText, SeparatorsOfEitherKindGiveTheSameEntries) {
  DictPtr colons = Parse("a=1:b=2");
  DictPtr lines = Parse("a=1\r\nb=2\n");
  Entries expected = {{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(expected, EntriesOf(colons.get()));
  EXPECT_EQ(expected, EntriesOf(lines.get()));
  EXPECT_EQ("a=1:b=2", Export(lines.get(), false));
  EXPECT_EQ("a=1\nb=2\n", Export(lines.get(), true));
}

TEST(CryptoDictText, EmptyItemsAndMissingEqualsSigns) {
  Entries expected = {{"a", ""}};
  EXPECT_EQ(expected, EntriesOf(Parse("::a::").get()));
  EXPECT_EQ(expected, EntriesOf(Parse("a=").get()));
  EXPECT_EQ(Entries{}, EntriesOf(Parse("").get()));
  EXPECT_EQ(Entries{}, EntriesOf(Parse("\r\n::\n").get()));
  // Only the first "=" splits.
  EXPECT_EQ((Entries{{"k", "x=y"}}), EntriesOf(Parse("k=x=y").get()));
}

TEST(CryptoDictText, EmptyDictionaryExportsEmptyText) {
  CryptoDict *dict = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Create(&dict));
  EXPECT_EQ("", Export(dict, false));
  EXPECT_EQ("", Export(dict, true));
  CryptoDict_Free(dict);
  CryptoDict_Free(nullptr);
}

TEST(CryptoDictText, EscapedBytesRoundTrip) {
  CryptoDict *dict = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Create(&dict));
  DictPtr owner(dict);
  const std::string awkward = "a:b=c%d\n\t\x7f\xc3\xa9 ~";
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Set(dict, "na:me=", awkward.c_str()));
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Set(dict, "padded", "QUJD=="));
  std::string text = Export(dict, false);
  EXPECT_EQ("na%3ame%3d=a%3ab%3dc%25d%0a%09%7f%c3%a9 ~:padded=QUJD%3d%3d", text);
  EXPECT_EQ(EntriesOf(dict), EntriesOf(Parse(text).get()));
  std::string lines = Export(dict, true);
  EXPECT_EQ(EntriesOf(dict), EntriesOf(Parse(lines).get()));
}

TEST(CryptoDictText, PercentSignsThatAreNotEscapesStayLiteral) {
  struct Case {
    const char *text;
    const char *value;
  } cases[] = {
      {"v=%4", "%4"},   {"v=%", "%"},     {"v=%zz", "%zz"}, {"v=%4g", "%4g"},   {"v=%3D%3d", "=="},
      {"v=%41%", "A%"}, {"v=x%00y", "x"}, {"v=%%41", "%A"}, {"v=%4:w=1", "%4"},
  };
  for (const Case &testCase : cases) {
    DictPtr dict = Parse(testCase.text);
    EXPECT_STREQ(testCase.value, CryptoDict_Get(dict.get(), "v")) << testCase.text;
  }
}

TEST(CryptoDictEntries, SettingANameAgainKeepsItsPlace) {
  CryptoDict *dict = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Create(&dict));
  DictPtr owner(dict);
  CryptoDict_Set(dict, "first", "1");
  CryptoDict_Set(dict, "second", "2");
  CryptoDict_Set(dict, "first", "one");
  EXPECT_EQ((Entries{{"first", "one"}, {"second", "2"}}), EntriesOf(dict));
  // Parsing follows the same rule, also against entries already there.
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Parse(dict, "second=b:third=3:second=c", 25));
  EXPECT_EQ((Entries{{"first", "one"}, {"second", "c"}, {"third", "3"}}), EntriesOf(dict));
}

TEST(CryptoDictEntries, MissingNamesAreTheNotFoundObject) {
  DictPtr dict = Parse("empty=:full=x");
  EXPECT_EQ(CryptoDict_NotFound, CryptoDict_Get(dict.get(), "absent"));
  EXPECT_EQ(CryptoDict_NotFound, CryptoDict_Get(dict.get(), "EMPTY"));
  const char *empty = CryptoDict_Get(dict.get(), "empty");
  EXPECT_STREQ("", empty);
  EXPECT_NE(CryptoDict_NotFound, empty);
}

TEST(CryptoDictEntries, UnsignedNumbers) {
  DictPtr dict = Parse(
      "hex=0x10:octal=010:dec=1000:junk=12abc:empty=:max=4294967295:over=4294967296:"
      "negative=-1:plus=+5:huge=99999999999999999999999");
  struct Case {
    const char *name;
    CryptoError error;
    uint32_t number;
  } cases[] = {
      {"hex", CRYPTO_ERROR_SUCCESS, 16},          {"octal", CRYPTO_ERROR_SUCCESS, 8},
      {"dec", CRYPTO_ERROR_SUCCESS, 1000},        {"empty", CRYPTO_ERROR_SUCCESS, 0},
      {"max", CRYPTO_ERROR_SUCCESS, 4294967295u}, {"junk", CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"over", CRYPTO_ERROR_OPERATION_FAILED, 0}, {"negative", CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"plus", CRYPTO_ERROR_OPERATION_FAILED, 0}, {"huge", CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"absent", CRYPTO_ERROR_NAME_NOT_FOUND, 0},
  };
  for (const Case &testCase : cases) {
    uint32_t number = 77;
    EXPECT_EQ(testCase.error, CryptoDict_GetUint(dict.get(), testCase.name, &number))
        << testCase.name;
    EXPECT_EQ(testCase.number, number) << testCase.name;
  }
  CryptoDict_SetUint(dict.get(), "written", 4000000000ul);
  EXPECT_STREQ("4000000000", CryptoDict_Get(dict.get(), "written"));
}

TEST(CryptoDictEntries, Base64Values) {
  CryptoDict *dict = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Create(&dict));
  DictPtr owner(dict);
  const uint8_t bytes[] = {0, 1, 2, 0xfe, 0xff};
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_SetBase64(dict, "bytes", bytes, sizeof bytes));
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_SetBase64(dict, "none", nullptr, 0));
  EXPECT_STREQ("AAEC/v8=", CryptoDict_Get(dict, "bytes"));
  EXPECT_EQ("bytes=AAEC/v8%3d:none=", Export(dict, false));

  uint8_t *decoded = nullptr;
  size_t length = 0;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_GetBase64(dict, "bytes", &decoded, &length));
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof bytes),
            std::vector<uint8_t>(decoded, decoded + length));
  Crypto_WipeAndFree(decoded, length);
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_GetBase64(dict, "none", &decoded, &length));
  EXPECT_EQ(0u, length);
  Crypto_WipeAndFree(decoded, length);

  CryptoDict_Set(dict, "bad", "AA*=");
  EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED, CryptoDict_GetBase64(dict, "bad", &decoded, &length));
  EXPECT_EQ(nullptr, decoded);
  EXPECT_EQ(0u, length);
  EXPECT_EQ(CRYPTO_ERROR_NAME_NOT_FOUND, CryptoDict_GetBase64(dict, "gone", &decoded, &length));
  EXPECT_EQ(nullptr, decoded);
}

TEST_F(AllocationFailures, FailedInsertionSetsTheStickyFlag) {
  CryptoDict *dict = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Create(&dict));
  DictPtr owner(dict);
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Set(dict, "kept", "1"));
  EXPECT_FALSE(CryptoDict_HasFailed(dict));

  // The name, the value and the entry each fail in turn.
  for (int allowed : {0, 1, 2}) {
    CryptoDictFailAllocationsAfter(allowed);
    EXPECT_EQ(CRYPTO_ERROR_NOMEM, CryptoDict_Set(dict, "lost", "2")) << allowed;
    CryptoDictFailAllocationsAfter(-1);
    EXPECT_TRUE(CryptoDict_HasFailed(dict));
  }
  EXPECT_EQ(CRYPTO_ERROR_NOMEM, (CryptoDictFailAllocationsAfter(0),
                                 CryptoDict_SetBase64(dict, "b", (const uint8_t *)"x", 1)));
  CryptoDictFailAllocationsAfter(-1);

  // Later successes do not clear it.
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Set(dict, "later", "3"));
  EXPECT_TRUE(CryptoDict_HasFailed(dict));
  EXPECT_EQ((Entries{{"kept", "1"}, {"later", "3"}}), EntriesOf(dict));
}

TEST_F(AllocationFailures, ParseKeepsWhatItStoredBeforeRunningOut) {
  CryptoDict *dict = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Create(&dict));
  DictPtr owner(dict);
  // Each new item takes three allocations: name, value and entry.
  CryptoDictFailAllocationsAfter(7);
  const std::string text = "a=1:b=2:c=3:d=4";
  EXPECT_EQ(CRYPTO_ERROR_NOMEM, CryptoDict_Parse(dict, text.data(), text.size()));
  CryptoDictFailAllocationsAfter(-1);
  EXPECT_TRUE(CryptoDict_HasFailed(dict));
  EXPECT_EQ((Entries{{"a", "1"}, {"b", "2"}}), EntriesOf(dict));

  CryptoDictFailAllocationsAfter(0);
  CryptoDict *imported = reinterpret_cast<CryptoDict *>(1);
  EXPECT_EQ(CRYPTO_ERROR_NOMEM, CryptoDict_Import(text.data(), text.size(), &imported));
  EXPECT_EQ(nullptr, imported);
}

/* How many of the bytes [from, length) of a block freed a moment ago still hold fill. The block
 * is read where the allocator left it: the address sanitizer keeps a freed block in quarantine,
 * the C library's allocator reuses only the first bytes of a small one for its lists. */
__attribute__((noinline, no_sanitize("address"))) size_t LeftOver(const void *block, size_t from,
                                                                  size_t length, uint8_t fill) {
  const volatile uint8_t *bytes = static_cast<const volatile uint8_t *>(block);
  size_t count = 0;
  for (size_t index = from; index < length; index++) {
    count += bytes[index] == fill ? 1 : 0;
  }
  return count;
}

TEST(CryptoDictWipe, HelpersWipeWhatTheyFreeAndAcceptNull) {
  constexpr size_t kLength = 256;
  constexpr size_t kHead = 16; /* what an allocator may write into a block it takes back */
  auto *buffer = static_cast<uint8_t *>(malloc(kLength));
  ASSERT_NE(buffer, nullptr);
  memset(buffer, 0xA5, kLength);
  ASSERT_EQ(LeftOver(buffer, kHead, kLength, 0xA5), kLength - kHead);
  Crypto_WipeAndFree(buffer, kLength);
  EXPECT_EQ(LeftOver(buffer, kHead, kLength, 0xA5), 0u);

  auto *text = static_cast<char *>(malloc(kLength));
  ASSERT_NE(text, nullptr);
  memset(text, 'k', kLength - 1);
  text[kLength - 1] = '\0';
  Crypto_WipeAndFreeString(text);
  EXPECT_EQ(LeftOver(text, kHead, kLength - 1, 'k'), 0u);

  // Nothing to free: no crash.
  Crypto_WipeAndFree(nullptr, 10);
  Crypto_WipeAndFreeString(nullptr);
}

}  // namespace
