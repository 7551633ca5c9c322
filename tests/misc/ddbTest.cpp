/*
 * Runs a key/value list through its C interface, with a fresh list and an empty log record for
 * each test. While a test runs, log text goes through the callback into a file-wide vector, and
 * the fixture filters it for the list's own lines. Other helpers turn the C results into C++
 * strings and release the originals, so tests compare plain values. Together the tests pin down
 * when a change is logged, the newest-first order, how numbers are read from text and what a
 * removal returns.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ddb.h"
#include "log.h"

namespace {

// File-wide because the callback receives only a number and the text, with no pointer through
// which it could reach the fixture.
std::vector<std::string> gLogged;

void CollectLine(int, const char *text) {
  gLogged.emplace_back(text);
}

/* Collects the log lines of one test that contain "DDB". */
class DDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list = DDB_New();
    gLogged.clear();
    Log_SetCallback(CollectLine);
  }
  void TearDown() override {
    // The callback comes off before the list is freed, so nothing logged during the free is
    // collected.
    Log_SetCallback(nullptr);
    DDB_Free(list);
  }
  std::vector<std::string> DDBLines() const {
    std::vector<std::string> lines;
    for (const std::string &line : gLogged) {
      if (line.find("DDB") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    // The caller owns the array and each string in it. A null pointer ends the array, so even an
    // empty list must yield an array with that terminator: the loop reads the first element
    // unconditionally.
    char **array = DDB_EnumKeys(list);
    for (char **key = array; *key != nullptr; key++) {
      keys.emplace_back(*key);
      free(*key);
    }
    free(array);
    return keys;
  }
  std::string Get(const char *key) const {
    char *value = DDB_Get(list, key);
    // The marker keeps a missing key distinct from a key whose value is empty.
    std::string result = value == nullptr ? "<absent>" : value;
    free(value);
    return result;
  }
  DDB list = nullptr;
};

TEST_F(DDBTest, ChangingAValueIsLoggedWithTheOldOne) {
  DDB_Set(list, "a", "%d", 1);
  // Storing an equal value again counts as no change, and neither does creating the key, so the
  // log must still be empty.
  DDB_Set(list, "a", "%d", 1);
  EXPECT_TRUE(DDBLines().empty());
  DDB_Set(list, "a", "%d", 2);
  std::vector<std::string> lines = DDBLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DDB: \"a\" = \"2\" (was \"1\")\n"), std::string::npos) << lines[0];
  EXPECT_EQ(Get("a"), "2");
}

TEST_F(DDBTest, NewestKeyComesFirstAndASetKeepsItsPlace) {
  EXPECT_EQ(Keys(), std::vector<std::string>{});
  DDB_Set(list, "a", "1");
  DDB_Set(list, "b", "2");
  DDB_Set(list, "c", "3");
  EXPECT_EQ(Keys(), (std::vector<std::string>{"c", "b", "a"}));
  DDB_Set(list, "a", "changed");
  EXPECT_EQ(Keys(), (std::vector<std::string>{"c", "b", "a"}));
  /* Keys compare exactly. */
  DDB_Set(list, "A", "upper");
  EXPECT_EQ(Get("a"), "changed");
  EXPECT_EQ(Get("A"), "upper");
  EXPECT_EQ(Get("missing"), "<absent>");
}

TEST_F(DDBTest, DumpLogsEveryEntryNewestFirst) {
  DDB_Set(list, "old", "x");
  DDB_Set(list, "new", "y");
  DDB_Dump(list);
  // Both keys have three letters, so 17 spaces of padding fill the 20 columns.
  std::vector<std::string> lines = DDBLines();
  ASSERT_EQ(lines.size(), 2u);
  /* "%20s": each key right-aligned in 20 columns. */
  EXPECT_NE(lines[0].find("DDB " + std::string(17, ' ') + "new = 'y'\n"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("DDB " + std::string(17, ' ') + "old = 'x'\n"), std::string::npos)
      << lines[1];
}

TEST_F(DDBTest, TypedGettersFollowTheScanRules) {
  struct Case {
    const char *value;
    bool intFound;
    int32_t intValue;
    bool uint64Found;
    uint64_t uint64Value;
  };
  // Reading skips leading blanks and stops at the first non-digit, so "12abc" gives 12 while "abc"
  // gives nothing. As unsigned, "-7" wraps to 2^64 - 7; 2^64 - 1 read as an int keeps its low 32
  // bits, all ones, which is -1.
  const Case cases[] = {
      {"12abc", true, 12, true, 12},
      {"abc", false, 0, false, 0},
      {"  42", true, 42, true, 42},
      {"-7", true, -7, true, static_cast<uint64_t>(-7)},
      {"18446744073709551615", true, -1, true, UINT64_MAX},
      {"", false, 0, false, 0},
  };
  for (const Case &c : cases) {
    DDB_Set(list, "k", "%s", c.value);
    // No row expects 99, so a getter that reports success without storing a number is caught.
    int32_t intValue = 99;
    uint64_t uint64Value = 99;
    EXPECT_EQ(DDB_GetInt(list, "k", &intValue), c.intFound) << c.value;
    EXPECT_EQ(DDB_GetUint64(list, "k", &uint64Value), c.uint64Found) << c.value;
    if (c.intFound) {
      EXPECT_EQ(intValue, c.intValue) << c.value;
    }
    if (c.uint64Found) {
      EXPECT_EQ(uint64Value, c.uint64Value) << c.value;
    }
  }
  int32_t intValue = 0;
  uint64_t uint64Value = 0;
  EXPECT_FALSE(DDB_GetInt(list, "absent", &intValue));
  EXPECT_FALSE(DDB_GetUint64(list, "absent", &uint64Value));
}

TEST_F(DDBTest, RemoveAnswersTheFollowingEntry) {
  EXPECT_EQ(DDB_Remove(list, "a"), nullptr);  // empty list: its head
  DDB_Set(list, "a", "1");
  DDB_Set(list, "b", "2");
  DDB_Set(list, "c", "3");
  // Null has two meanings here: the key was not found, or the removed entry was the last in the
  // list.
  EXPECT_EQ(DDB_Remove(list, "absent"), nullptr);

  /* Removing the newest key makes the second-newest the head. */
  DDBEntry *next = DDB_Remove(list, "c");
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(next->key, "b");
  EXPECT_EQ(*list, next);

  EXPECT_EQ(DDB_Remove(list, "a"), nullptr);  // the oldest: nothing follows
  EXPECT_EQ(Keys(), std::vector<std::string>{"b"});
  EXPECT_EQ(DDB_Remove(list, "b"), nullptr);
  EXPECT_EQ(*list, nullptr);
}

}  // namespace
