#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "str.h"

namespace {

using ::testing::ExitedWithCode;

// The panic's text: file, line and the caller's 64-bit return address.
std::string TooSmall(int line) {
  return "lib/string/str:" + std::to_string(line) + " Buffer too small 0x[0-9a-f]+\n";
}

TEST(StrCopies, FitOrPanic) {
  char buffer[4];
  EXPECT_STREQ(Str_Strcpy(buffer, "abc", sizeof buffer), "abc");
  EXPECT_STREQ(Str_Strcat(buffer, "", sizeof buffer), "abc");
  Str_Strcpy(buffer, "a", sizeof buffer);
  EXPECT_STREQ(Str_Strcat(buffer, "bc", sizeof buffer), "abc");
  Str_Strcpy(buffer, "a", sizeof buffer);
  // n limits the copy even when the source is longer than the room.
  EXPECT_STREQ(Str_Strncat(buffer, sizeof buffer, "bcdef", 2), "abc");
  Str_Strcpy(buffer, "a", sizeof buffer);
  // A huge n is fine when the source itself fits.
  EXPECT_STREQ(Str_Strncat(buffer, sizeof buffer, "bc", SIZE_MAX), "abc");
  EXPECT_STREQ(Str_StrcpyBounded(buffer, "xy", sizeof buffer), "xy");
  EXPECT_STREQ(Str_StrcatBounded(buffer, "z", sizeof buffer), "xyz");
}

TEST(StrCopiesDeathTest, TooSmallPanicsWithTheLineAndCaller) {
  char buffer[3];
  EXPECT_EXIT(Str_Strcpy(buffer, "abc", sizeof buffer), ExitedWithCode(255), TooSmall(289));
  EXPECT_EXIT(Str_StrcpyBounded(buffer, "abc", sizeof buffer), ExitedWithCode(255), TooSmall(975));
  Str_Strcpy(buffer, "ab", sizeof buffer);
  EXPECT_EXIT(Str_Strcat(buffer, "c", sizeof buffer), ExitedWithCode(255), TooSmall(411));
  EXPECT_EXIT(Str_StrcatBounded(buffer, "c", sizeof buffer), ExitedWithCode(255), TooSmall(1014));
  EXPECT_EXIT(Str_Strncat(buffer, sizeof buffer, "cd", 1), ExitedWithCode(255), TooSmall(468));
  // A destination with no terminator inside its size is never read beyond it.
  char full[3] = {'x', 'y', 'z'};
  EXPECT_EXIT(Str_Strcat(full, "", sizeof full), ExitedWithCode(255), TooSmall(411));
  char small[4];
  EXPECT_EXIT(Str_Sprintf(small, sizeof small, "%s", "abcd"), ExitedWithCode(255), TooSmall(213));
  EXPECT_EXIT(Str_SprintfCLocale(small, sizeof small, "%d", 1234), ExitedWithCode(255),
              TooSmall(175));
  wchar_t wide[3];
  EXPECT_EXIT(Str_Wcscpy(wide, L"abc", 3), ExitedWithCode(255), TooSmall(849));
  Str_Wcscpy(wide, L"ab", 3);
  EXPECT_EXIT(Str_Wcscat(wide, L"c", 3), ExitedWithCode(255), TooSmall(886));
  EXPECT_EXIT(Str_Wcsncat(wide, 3, L"cd", 1), ExitedWithCode(255), TooSmall(937));
  EXPECT_EXIT(Str_Swprintf(wide, 3, L"%ls", L"abc"), ExitedWithCode(255), TooSmall(717));
}

TEST(StrSearch, StrnlenAndStrnstr) {
  EXPECT_EQ(Str_Strnlen("abc", 10), 3u);
  EXPECT_EQ(Str_Strnlen("abcdef", 4), 4u);
  const char *haystack = "abcdef";
  EXPECT_EQ(Str_Strnstr(haystack, "cd", 4), haystack + 2);
  EXPECT_EQ(Str_Strnstr(haystack, "cd", 3), nullptr);
  EXPECT_EQ(Str_Strnstr(haystack, "", 0), haystack);
  // The haystack ends at its terminator even when n is larger.
  EXPECT_EQ(Str_Strnstr("ab", "abc", 100), nullptr);
  EXPECT_EQ(Str_Strnstr(haystack, "ef", 100), haystack + 4);
}

TEST(StrCase, OnlyAsciiLettersChange) {
  char text[] = "aZ\xc3\xa9{@";
  EXPECT_STREQ(Str_ToUpper(text), "AZ\xc3\xa9{@");
  EXPECT_STREQ(Str_ToLower(text), "az\xc3\xa9{@");
}

/*
 * Truncation at every size around multi-byte characters: the result is -1 and the buffer holds
 * the longest prefix of whole characters that fits.
 */
TEST(StrSnprintf, CutsBackToAWholeCharacterAtEverySize) {
  // a, euro sign (3 bytes), b, e-acute (2 bytes), grinning face (4 bytes)
  const std::string text =
      "a\xe2\x82\xac"
      "b\xc3\xa9\xf0\x9f\x98\x80";
  const size_t boundaries[] = {0, 1, 4, 5, 7, 11};
  for (size_t size = 1; size <= text.size() + 1; size++) {
    char buffer[32];
    memset(buffer, '#', sizeof buffer);
    int result = Str_Snprintf(buffer, size, "%s", text.c_str());
    size_t expected = 0;
    for (size_t boundary : boundaries) {
      if (boundary <= size - 1) {
        expected = boundary;
      }
    }
    if (size > text.size()) {
      EXPECT_EQ(result, static_cast<int>(text.size())) << "size " << size;
    } else {
      EXPECT_EQ(result, -1) << "size " << size;
    }
    EXPECT_EQ(std::string(buffer), text.substr(0, expected)) << "size " << size;
    EXPECT_EQ(buffer[size], '#') << "size " << size;  // nothing written beyond the buffer
  }
}

TEST(StrSnprintf, EdgeSizes) {
  char buffer[8];
  memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(Str_Snprintf(buffer, 0, "%s", "abc"), -1);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(Str_Snprintf(buffer, 4, "abcdef"), -1);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(Str_Snprintf(buffer, 4, "abc"), 3);
  EXPECT_EQ(Str_Snprintf(buffer, 4, "ab\xc3\xa9"), -1);
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(Str_Snprintf(buffer, 5, "abc\xc3\xa9"), -1);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(Str_Sprintf(buffer, sizeof buffer, "%d-%s", 12, "ab"), 5);
  EXPECT_STREQ(buffer, "12-ab");
  // Measuring with no buffer is allowed and allocates nothing.
  EXPECT_EQ(Str_Snprintf(nullptr, 0, "%d", 12345), -1);
}

TEST(StrAsprintf, LengthIsOptionalAndCheckedFormsSucceed) {
  char *text = Str_Asprintf(nullptr, "%s=%d", "key", 5);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "key=5");
  free(text);
  size_t length = 99;
  text = Str_CheckedAsprintf(&length, "%05u", 42u);
  EXPECT_STREQ(text, "00042");
  EXPECT_EQ(length, 5u);
  free(text);
}

TEST(StrWide, FormattingAndGrowth) {
  wchar_t buffer[8];
  EXPECT_EQ(Str_Snwprintf(buffer, 8, L"%d-%ls", 7, L"ab"), 4);
  EXPECT_STREQ(buffer, L"7-ab");
  EXPECT_EQ(Str_Snwprintf(buffer, 4, L"%ls", L"abcdef"), -1);
  EXPECT_EQ(buffer[3], L'\0');
  std::wstring big(3000, L'w');
  size_t length = 0;
  wchar_t *text = Str_Aswprintf(&length, L"<%ls>", big.c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(length, 3002u);
  EXPECT_EQ(std::wstring(text), L"<" + big + L">");
  free(text);
  text = Str_CheckedAswprintf(nullptr, L"");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, L"");
  free(text);
  wchar_t copy[4];
  EXPECT_STREQ(Str_Wcscpy(copy, L"ab", 4), L"ab");
  EXPECT_STREQ(Str_Wcsncat(copy, 4, L"cdef", 1), L"abc");
}

TEST(StrWide, OutputThatCannotConvertFailsInsteadOfGrowingForever) {
  // In the "C" locale a multi-byte argument of "%s" does not convert.
  EXPECT_EQ(Str_Aswprintf(nullptr, L"%s", "\xc3\xa9"), nullptr);
}

}  // namespace
