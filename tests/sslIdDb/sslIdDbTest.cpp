/*
 * SSL identities from hex text and the memory database of host thumbprints.
 */
#include <gtest/gtest.h>

#include <string>

#include "sslIdDb.h"

namespace {

constexpr uint32_t kKind = 1;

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
  EXPECT_TRUE(SSLIdDb_Store(db, "host.example", first));
  EXPECT_TRUE(SSLIdDb_Store(db, "HOST.example", second));

  SSLId *found = SSLIdDb_Lookup(db, "Host.Example", kKind);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(SSLId_ToString(found), "03:04") << "the newer text";
  SSLId_Free(found);
  EXPECT_EQ(SSLIdDb_Lookup(db, "host.example", 2), nullptr) << "kinds are kept apart";
  EXPECT_EQ(SSLIdDb_Lookup(db, "other.example", kKind), nullptr);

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

}  // namespace
