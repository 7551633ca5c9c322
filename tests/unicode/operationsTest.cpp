/*
 * Pins the string operations that work in code points: length, substring, range replacement,
 * search, comparison and joining. Positions and lengths count code points and not bytes, and a
 * negative length reaches to the end of the string. Most string results go through Take, which
 * copies and frees them in one step. Malformed UTF-8 shows up in three ways: a length of -1, a
 * comparison result of -1, or the end of the process in the substring and search calls.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "unicode.h"

namespace {

// Takes ownership of a result string and returns it as std::string.
std::string Take(char *string) {
  // A null result becomes visible text, so an unexpected null fails the comparison instead of
  // being handed to the std::string constructor.
  std::string copy = string == nullptr ? "(null)" : string;
  free(string);
  return copy;
}

// Three code points in four bytes: b is code point 2 but byte 3, so mixing up the two kinds of
// index shows. The literal is split because b would otherwise be read as part of the hex escape.
const char kAEB[] =
    "a\xC3\xA9"
    "b";  // a, é, b

TEST(UnicodeLength, CountsCodePoints) {
  EXPECT_EQ(Unicode_LengthInCodePoints(""), 0);
  EXPECT_EQ(Unicode_LengthInCodePoints(kAEB), 3);
  EXPECT_EQ(Unicode_LengthInCodePoints("\xF0\x9F\x98\x80z"), 2);
  // C0 80 is an overlong form of U+0000, which UTF-8 forbids, so the valid a before it does not
  // count either.
  EXPECT_EQ(Unicode_LengthInCodePoints("a\xC0\x80"), -1);
}

struct SubstrCase {
  ssize_t start;
  ssize_t length;
  const char *expected;
};

// A negative start does not count from the end or move up to 0: {-1, 2} gives an empty string, as
// a start past the end does.
TEST(UnicodeSubstr, ClampsStartAndLength) {
  const SubstrCase cases[] = {
      {1, 1, "\xC3\xA9"},
      {0, -1, kAEB},
      {5, 1, ""},
      {-1, 2, ""},
      {1, 99,
       "\xC3\xA9"
       "b"},
      {2, -7, "b"},
      {3, 1, ""},
      {0, 0, ""},
  };
  for (const SubstrCase &c : cases) {
    EXPECT_EQ(Take(Unicode_Substr(kAEB, c.start, c.length)), c.expected)
        << c.start << "," << c.length;
  }
}

TEST(UnicodeReplaceRange, ReplacesCodePointRanges) {
  EXPECT_EQ(Take(Unicode_ReplaceRange(kAEB, 1, 1, "\xE2\x82\xAC\xE2\x82\xAC", 0, 1)),
            "a\xE2\x82\xAC"
            "b");
  // A range of length 0 inserts without removing, and the second range picks y out of xy. Below, a
  // start of 3, equal to the length, appends.
  EXPECT_EQ(Take(Unicode_ReplaceRange(kAEB, 0, 0, "xy", 1, -1)),
            "ya\xC3\xA9"
            "b");
  EXPECT_EQ(Take(Unicode_ReplaceRange(kAEB, 1, -1, "z", 0, -1)), "az");
  EXPECT_EQ(Take(Unicode_ReplaceRange(kAEB, 3, 0, "!", 0, 1)),
            "a\xC3\xA9"
            "b!");
}

struct FindCase {
  const char *string;
  ssize_t start;
  ssize_t length;
  const char *find;
  ssize_t findStart;
  ssize_t findLength;
  ssize_t first;
  ssize_t last;
};

// Results are positions in the whole string, not in the range: a search from 1 in ababab finds 2.
// With a length of 5 the range is ababa, so the match at 4 no longer fits and the last one is 2.
TEST(UnicodeFind, FirstAndLastOccurrenceInRanges) {
  const FindCase cases[] = {
      {"ababab", 0, -1, "ab", 0, -1, 0, 4},
      {"ababab", 1, -1, "ab", 0, -1, 2, 4},
      {"ababab", 0, 5, "ab", 0, -1, 0, 2},
      {kAEB, 0, -1, kAEB, 0, -1, 0, 0},  // itself
      {kAEB, 0, -1,
       "\xC3\xA9"
       "b",
       0, -1, 1, 1},  // multibyte
      {"x\xC3\xA9y\xC3\xA9", 0, -1, "\xC3\xA9", 0, -1, 1, 3},
      {kAEB, 2, -1, "zzz", 0, 0, 2, 2},     // empty find range: the range start
      {"ab", 0, -1, "abc", 0, -1, -1, -1},  // longer than the range
      {"abc", 0, -1, "xbz", 1, 1, 1, 1},    // a find range inside the find string
      {"abc", 0, -1, "d", 0, -1, -1, -1},
  };
  for (const FindCase &c : cases) {
    EXPECT_EQ(
        Unicode_FindSubstrInRange(c.string, c.start, c.length, c.find, c.findStart, c.findLength),
        c.first)
        << c.string << " / " << c.find;
    EXPECT_EQ(Unicode_FindLastSubstrInRange(c.string, c.start, c.length, c.find, c.findStart,
                                            c.findLength),
              c.last)
        << c.string << " / " << c.find;
  }
}

TEST(UnicodeCompare, CodePointOrderAndSimpleFolding) {
  EXPECT_EQ(Unicode_CompareRange("ABC", 0, -1, "abc", 0, -1, true), 0);
  EXPECT_EQ(Unicode_CompareRange("ABC", 0, -1, "abc", 0, -1, false), -1);
  EXPECT_EQ(Unicode_CompareRange("abc", 0, -1, "abd", 0, -1, false), -1);
  EXPECT_EQ(Unicode_CompareRange("abd", 0, -1, "abc", 0, -1, false), 1);
  EXPECT_EQ(Unicode_CompareRange("ab", 0, -1, "abc", 0, -1, false), -1);
  EXPECT_EQ(Unicode_CompareRange("xabc", 1, 2, "ab", 0, -1, false), 0);
  // É and é fold together.
  EXPECT_EQ(Unicode_CompareRange("\xC3\x89t\xC3\xA9", 0, -1, "\xC3\xA9T\xC3\x89", 0, -1, true), 0);
  // U+1F600 (D83D DE00 in UTF-16) is above U+FF21 as a code point.
  EXPECT_EQ(Unicode_CompareRange("\xF0\x9F\x98\x80", 0, -1, "\xEF\xBC\xA1", 0, -1, false), 1);
  EXPECT_EQ(Unicode_CompareRange("\xEF\xBC\xA1", 0, -1, "\xF0\x9F\x98\x80", 0, -1, true), -1);
  // By length alone the longer string would give 1; the -1 comes from the invalid byte.
  EXPECT_EQ(Unicode_CompareRange("a\xFF", 0, -1, "a", 0, -1, false), -1);  // invalid
}

TEST(UnicodeBuild, FormatAndJoin) {
  EXPECT_EQ(Take(Unicode_Format("%s-%d", "caf\xC3\xA9", 7)), "caf\xC3\xA9-7");
  // The null pointer ends the list, while an empty piece is simply joined.
  EXPECT_EQ(Take(Unicode_Join("a", "\xC3\xA9", "", "b", nullptr)),
            "a\xC3\xA9"
            "b");
  EXPECT_EQ(Take(Unicode_Join("only", nullptr)), "only");
  EXPECT_EQ(Unicode_Join(nullptr, "x", nullptr), nullptr);
}

TEST(UnicodeOperationsDeathTest, InvalidUtf8EndsTheProcess) {
  // The cut-off sequence lies outside the requested range, which shows that the whole string is
  // validated.
  EXPECT_DEATH(Unicode_Substr("a\xC3", 0, 1), "Unicode_Substr: invalid UTF8 string @ ");
  EXPECT_DEATH(Unicode_FindSubstrInRange("a", 0, -1, "\xFF", 0, -1),
               "Unicode_FindSubstrInRange: invalid UTF8 string @ ");
  EXPECT_DEATH(Unicode_FindLastSubstrInRange("\xED\xA0", 0, -1, "a", 0, -1),
               "Unicode_FindLastSubstrInRange: invalid UTF8 string @ ");
}

}  // namespace
