/*
 * SSL identities from hex text and the memory database of host thumbprints.
 */
#include <gtest/gtest.h>

#include <string>

#include "sslIdDb.h"

namespace {

// The kind given to the identities below; a literal 2 stands in wherever a test needs a kind that
// differs.
constexpr uint32_t kKind = 1;

// The text is copied into a std::string before the identity is freed, so the result does not hang
// on the identity's lifetime. Refused text comes back as "<invalid>", which lets a table row
// expect a failure like any other value.
std::string HexOf(const char *text) {
  SSLId *id = SSLId_CreateFromHexString(kKind, text);
  if (id == nullptr) {
    return "<invalid>";
  }
  std::string hex = SSLId_ToString(id);
  SSLId_Free(id);
  return hex;
}

TEST(SSLIdTest, HexTextDecodesAndPrintsBackInLowerCase) {
  struct Case {
    const char *text;
    const char *hex;
  };
  // White space around a value is dropped and a single digit is a whole byte, so "7" prints as
  // "07". "ab:100" fails because 0x100 does not fit into one byte.
  const Case cases[] = {
      {"AB:cd:0F", "ab:cd:0f"}, {" ab : cd :0f ", "ab:cd:0f"}, {"7", "07"},
      {"ab:100", "<invalid>"},                        // a value above ff
      {"ab cd", "<invalid>"},                         // no colon between two values
      {"   ", "<invalid>"},                           // nothing but white space
      {"", "<invalid>"},        {"ab:cd:", "ab:cd"},  // a colon with nothing after it ends the text
      {"ab:zz", "<invalid>"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(HexOf(c.text), c.hex) << "text '" << c.text << "'";
  }
  SSLId *id = SSLId_CreateFromHexString(kKind, "ab:cd:0f");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(SSLId_GetLength(id), 3u);
  EXPECT_EQ(SSLId_GetBytes(id)[2], 0x0f);
  // Equality covers the kind as well as the bytes: upper-case text gives an equal identity, while
  // the same bytes under kind 2 do not.
  SSLId *same = SSLId_CreateFromHexString(kKind, "AB:CD:0F");
  SSLId *otherKind = SSLId_CreateFromHexString(2, "ab:cd:0f");
  EXPECT_TRUE(SSLId_Equal(id, same));
  EXPECT_FALSE(SSLId_Equal(id, otherKind));
  SSLId_Free(id);
  SSLId_Free(same);
  SSLId_Free(otherKind);
  SSLId_Free(nullptr);
}

TEST(SSLIdMemoryDbTest, StoresTwiceReleasesTwiceThenForgets) {
  SSLIdMemoryDb_Init();
  SSLIdDbOps *db = SSLIdMemoryDb_GetOps();
  ASSERT_NE(db, nullptr);
  SSLId *first = SSLId_CreateFromHexString(kKind, "01:02");
  SSLId *second = SSLId_CreateFromHexString(kKind, "03:04");
  // The two spellings of the host address one mapping. The second store replaces 01:02 by 03:04
  // and raises the use count to 2.
  EXPECT_TRUE(SSLIdDb_Store(db, "host.example", first));
  EXPECT_TRUE(SSLIdDb_Store(db, "HOST.example", second));

  // A found identity is freed by the caller; the mapping itself stays and answers the lookups that
  // follow.
  SSLId *found = SSLIdDb_Lookup(db, "Host.Example", kKind);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(SSLId_ToString(found), "03:04") << "the newer text";
  SSLId_Free(found);
  EXPECT_EQ(SSLIdDb_Lookup(db, "host.example", 2), nullptr) << "kinds are kept apart";
  EXPECT_EQ(SSLIdDb_Lookup(db, "other.example", kKind), nullptr);

  // Takes the use count from 2 to 1, so the mapping stays; the release after it reaches 0 and
  // removes the mapping.
  EXPECT_TRUE(SSLIdDb_Release(db, "host.example", kKind));
  found = SSLIdDb_Lookup(db, "host.example", kKind);
  EXPECT_NE(found, nullptr) << "one use is left";
  SSLId_Free(found);
  EXPECT_TRUE(SSLIdDb_Release(db, "host.example", kKind));
  EXPECT_EQ(SSLIdDb_Lookup(db, "host.example", kKind), nullptr);
  EXPECT_TRUE(SSLIdDb_Release(db, "host.example", kKind)) << "a missing mapping is no error";
  SSLId_Free(first);
  SSLId_Free(second);
}

TEST(SSLIdTest, Base64AndCallerBuffers) {
  // The sextets of "q80P" are 42, 60, 52 and 15, whose 24 bits are the bytes ab, cd and 0f.
  SSLId *id = SSLId_CreateFromBase64(kKind, "q80P");
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(SSLId_ToString(id), "ab:cd:0f");
  EXPECT_STREQ(SSLId_ToBase64(id), "q80P");
  // Both sizes include the terminator: three bytes need 6 digits, 2 colons and the end, so 9;
  // their base64 text needs 4 + 1.
  EXPECT_EQ(SSLId_GetStringSize(id), 9u);
  EXPECT_EQ(SSLId_GetBase64Size(id), 5u);
  char text[9];
  SSLId_WriteString(id, text, sizeof text);
  EXPECT_STREQ(text, "ab:cd:0f");
  char base64[5];
  SSLId_WriteBase64(id, base64, sizeof base64);
  EXPECT_STREQ(base64, "q80P");
  uint8_t bytes[3];
  EXPECT_EQ(SSLId_CopyBytes(id, bytes, sizeof bytes), 3u);
  EXPECT_EQ(bytes[0], 0xab);
  // One byte too few ends the process instead of cutting the text. The call runs in a child
  // process, so the identity stays usable here.
  EXPECT_DEATH(SSLId_WriteString(id, text, sizeof text - 1), "NOT_IMPLEMENTED");
  EXPECT_DEATH(SSLId_CopyBytes(id, bytes, 2), "NOT_IMPLEMENTED");
  SSLId_Free(id);

  // Two padding signs leave one byte: the first 8 bits of the sextets 42 and 48 are ab.
  SSLId *padded = SSLId_CreateFromBase64(kKind, "qw==");
  ASSERT_NE(padded, nullptr);
  EXPECT_STREQ(SSLId_ToString(padded), "ab");
  EXPECT_STREQ(SSLId_ToBase64(padded), "qw==");
  SSLId_Free(padded);
  EXPECT_EQ(SSLId_CreateFromBase64(kKind, "q8!P"), nullptr);
  EXPECT_EQ(SSLId_CreateFromBase64(kKind, ""), nullptr);
}

// Time in microseconds that the database reads through FakeClock; the test moves it by hand, so no
// real waiting is needed.
uint64_t fakeNow;
uint64_t FakeClock() {
  return fakeNow;
}

TEST(SSLIdMemoryDbTest, AStoreExpiresMappingsOlderThanFiveMinutes) {
  // Must come before the first store, so that all the mappings' times come from the fake clock.
  SSLIdMemoryDb_SetClock(FakeClock);
  SSLIdDbOps *db = SSLIdMemoryDb_GetOps();
  SSLId *id = SSLId_CreateFromHexString(kKind, "0a:0b");
  constexpr uint64_t second = 1000 * 1000;
  fakeNow = 1000 * second;
  ASSERT_TRUE(SSLIdDb_Store(db, "old.example", id));
  ASSERT_TRUE(SSLIdDb_Store(db, "old.example", id));  // use count 2
  fakeNow += 200 * second;
  ASSERT_TRUE(SSLIdDb_Store(db, "young.example", id));

  fakeNow += 101 * second;  // old: 301 s, young: 101 s
  SSLId *found = SSLIdDb_Lookup(db, "old.example", kKind);
  EXPECT_NE(found, nullptr) << "a lookup alone never expires a mapping";
  SSLId_Free(found);

  // The store is what checks ages, and it drops only mappings older than 300 s, so one of exactly
  // that age survives.
  fakeNow -= 1 * second;  // old: exactly 300 s is not yet too old
  ASSERT_TRUE(SSLIdDb_Store(db, "other.example", id));
  found = SSLIdDb_Lookup(db, "old.example", kKind);
  EXPECT_NE(found, nullptr);
  SSLId_Free(found);

  // At 1302 s the old mapping is 302 s of age and the young one 102 s, so this store drops only
  // the old one.
  fakeNow += 2 * second;
  ASSERT_TRUE(SSLIdDb_Store(db, "other.example", id));
  EXPECT_EQ(SSLIdDb_Lookup(db, "old.example", kKind), nullptr)
      << "expired by a store although its use count was 2";
  found = SSLIdDb_Lookup(db, "young.example", kKind);
  EXPECT_NE(found, nullptr);
  SSLId_Free(found);

  // One release for each store still counted: young once, other twice. The old mapping has
  // expired, so the next part starts with none of these hosts mapped.
  for (const char *host : {"young.example", "other.example", "other.example"}) {
    SSLIdDb_Release(db, host, kKind);
  }
  EXPECT_EQ(SSLIdDb_Lookup(db, "other.example", kKind), nullptr);

  // A renewed mapping counts from its renewal, and one stored after it but never renewed
  // expires on time although the renewed one was stored first.
  ASSERT_TRUE(SSLIdDb_Store(db, "first.example", id));
  fakeNow += 10 * second;
  ASSERT_TRUE(SSLIdDb_Store(db, "second.example", id));
  fakeNow += 10 * second;
  ASSERT_TRUE(SSLIdDb_Store(db, "first.example", id));
  // In seconds: first is stored at 1302 and renewed at 1322, second is stored at 1312, and the
  // third store runs at 1617.
  fakeNow += 295 * second;  // first: 295 s since renewal, second: 305 s
  ASSERT_TRUE(SSLIdDb_Store(db, "third.example", id));
  EXPECT_EQ(SSLIdDb_Lookup(db, "second.example", kKind), nullptr);
  found = SSLIdDb_Lookup(db, "first.example", kKind);
  EXPECT_NE(found, nullptr);
  SSLId_Free(found);
  // The first host was stored twice and needs two releases; the second one has already expired.
  for (const char *host : {"first.example", "first.example", "third.example"}) {
    SSLIdDb_Release(db, host, kKind);
  }
  SSLId_Free(id);
  // Takes the fake clock out again, so that the frozen time does not reach tests that run later in
  // this process.
  SSLIdMemoryDb_SetClock(nullptr);
}

}  // namespace
