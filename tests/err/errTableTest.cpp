/*
 * Checks lookup of codes in constant error tables and the handling of the @&!*@*@(id) prefix a
 * message may carry. Lookups are compared by entry address, so a hit must be the table's own
 * element, not an equal copy. The two prefix functions answer unprefixed or malformed text
 * differently: stripping returns the text, splitting returns null.
 */
#include <gtest/gtest.h>

#include <string>

#include "errTable.h"

namespace {

constexpr ErrTableEntry denseTable[] = {
    {0, "OK", "@&!*@*@(msg.test.ok)No error"},
    {1, "FAIL", "@&!*@*@(msg.test.fail)Failure"},
    {2, "PLAIN", "Plain text"},
};

// Unsorted, negative and widely spaced codes, so an entry's position cannot stand in for its code.
constexpr ErrTableEntry sparseTable[] = {
    {5, "FIVE", "five"},
    {-3, "MINUS", "minus three"},
    {13019, "HIGH", "high"},
};

TEST(ErrTable, LookupFindsEveryCodeAndRefusesOthers) {
  for (const ErrTableEntry &entry : denseTable) {
    EXPECT_EQ(ErrTable_Lookup(denseTable, entry.code), &entry);
  }
  for (const ErrTableEntry &entry : sparseTable) {
    EXPECT_EQ(ErrTable_Lookup(sparseTable, entry.code), &entry);
  }
  // Cut to 32 bits, INT64_MIN would become 0 and wrongly match OK in denseTable.
  for (int64_t missing : {int64_t{-1}, int64_t{3}, INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(ErrTable_Lookup(denseTable, missing), nullptr) << missing;
    EXPECT_EQ(ErrTable_Lookup(sparseTable, missing), nullptr) << missing;
  }
  EXPECT_EQ(ErrTable_Lookup(nullptr, 0, 0), nullptr);
}

TEST(ErrTable, StripMsgIdRemovesOnlyAWellFormedId) {
  struct Case {
    const char *text;
    const char *plain;
  } cases[] = {
      {"@&!*@*@(msg.test.ok)No error", "No error"},
      {"@&!*@*@(msg.x)", ""},
      {"Plain text", "Plain text"},
      {"@&!*@*@(unterminated", "@&!*@*@(unterminated"},
      {"@&!*@*@no parenthesis", "@&!*@*@no parenthesis"},
      {"", ""},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(ErrTable_StripMsgId(c.text), c.plain) << c.text;
  }
  EXPECT_EQ(ErrTable_StripMsgId(nullptr), nullptr);
}

TEST(ErrTable, SplitMsgIdGivesTheIdAndTheText) {
  const char *id = nullptr;
  size_t idLength = 0;
  const char text[] = "@&!*@*@(msg.test.ok)No error";
  EXPECT_STREQ(ErrTable_SplitMsgId(text, &id, &idLength), "No error");
  // The id comes as pointer and length, 11 here, so the comparison needs no terminator.
  EXPECT_EQ(std::string(id, idLength), "msg.test.ok");
  for (const char *plain : {"Plain text", "@&!*@*@(unterminated", "@&!*@*@x)", ""}) {
    id = nullptr;
    EXPECT_EQ(ErrTable_SplitMsgId(plain, &id, &idLength), nullptr) << plain;
    EXPECT_EQ(id, nullptr) << plain;
  }
  EXPECT_EQ(ErrTable_SplitMsgId(nullptr, &id, &idLength), nullptr);
}

}  // namespace
