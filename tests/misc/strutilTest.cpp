/*
 * Checks text helpers for prefixes, tokens, number parsing, size formatting and capacities,
 * formatted appends into a growable buffer, and a memory copy. Many checks run from tables whose
 * rows give an input, whether the call should succeed and the value, which is compared only on
 * success. The token functions share an index held by the caller, which carries the position from
 * one call to the next. Tokens and formatted sizes are heap strings that the tests free, and a
 * GrowBuf is initialised before its first append and destroyed at the end.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "growBuf.h"
#include "strutil.h"
#include "util.h"

namespace {

TEST(StrUtil, PrefixesSuffixesAndLines) {
  EXPECT_TRUE(StrUtil_StartsWith("abc", ""));
  EXPECT_TRUE(StrUtil_StartsWith("abc", "ab"));
  EXPECT_FALSE(StrUtil_StartsWith("ab", "abc"));
  EXPECT_TRUE(StrUtil_CaselessStartsWith("ABCdef", "abc"));
  EXPECT_FALSE(StrUtil_CaselessStartsWith("ab", "abc"));
  EXPECT_TRUE(StrUtil_EndsWith("file.plax", ".plax"));
  EXPECT_FALSE(StrUtil_EndsWith("ax", ".plax"));
  // A line's newline counts towards its length: in "abc\n" it makes 4, while "cdef" has 4 without
  // one.
  EXPECT_EQ(StrUtil_LongestLineLength("ab\ncdef", 7), 4u);
  EXPECT_EQ(StrUtil_LongestLineLength("abc\n", 4), 4u);
  EXPECT_EQ(StrUtil_LongestLineLength("", 0), 0u);
  EXPECT_EQ(StrUtil_LongestLineLength("\n\n", 2), 1u);
}

TEST(StrUtil, TokensSkipRunsOfDelimiters) {
  const char *text = " a,,b ";
  unsigned int index = 0;
  std::vector<std::string> tokens;
  while (char *token = StrUtil_NextToken(&index, text, " ,")) {
    tokens.emplace_back(token);
    free(token);
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b"}));
  // After the last token and the call that found no more, the index stands at the end of the
  // six-character text.
  EXPECT_EQ(index, 6u);

  int32_t value32 = 0;
  uint32_t valueU32 = 0;
  int64_t value64 = 0;
  index = 0;
  const char *numbers = "12 0x10 x9000000000 4000000000";
  EXPECT_TRUE(StrUtil_NextInt32Token(&value32, &index, numbers, " "));
  EXPECT_EQ(value32, 12);
  EXPECT_TRUE(StrUtil_NextUint32Token(&valueU32, &index, numbers, " "));
  EXPECT_EQ(valueU32, 16u);
  // The token is not a number, but a failed parse still consumes it, so the next call gets
  // 4000000000, which fits uint32_t though not int32_t.
  EXPECT_FALSE(StrUtil_NextInt64Token(&value64, &index, numbers, " "));
  EXPECT_TRUE(StrUtil_NextUint32Token(&valueU32, &index, numbers, " "));
  EXPECT_EQ(valueU32, 4000000000u);
  EXPECT_FALSE(StrUtil_NextInt32Token(&value32, &index, numbers, " "));  // no token left
}

struct IntCase {
  const char *text;
  bool ok;
  int64_t value;  // checked only when ok
};

// The prefix selects the base, so "010" is 8. Leading blanks are accepted, trailing ones and other
// leftovers are not, and out-of-range values fail instead of being cut down.
TEST(StrUtil, WholeStringParsers) {
  const IntCase int32Cases[] = {
      {"0x10", true, 16},
      {"010", true, 8},
      {"-42", true, -42},
      {" 7", true, 7},
      {"", true, 0},
      {"12abc", false, 0},
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"99999999999999999999", false, 0},
      {"7 ", false, 0},
  };
  for (const IntCase &c : int32Cases) {
    int32_t value = -1;
    EXPECT_EQ(StrUtil_ParseInt32(&value, c.text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  // A minus sign is accepted here: "-1" wraps to the largest value, but "-4294967296" is refused
  // instead of wrapping to 0.
  const IntCase uint32Cases[] = {
      {"4294967295", true, UINT32_MAX}, {"4294967296", false, 0},  {"0xffffffff", true, UINT32_MAX},
      {"-1", true, UINT32_MAX},         {"-4294967296", false, 0}, {"1x", false, 0},
  };
  for (const IntCase &c : uint32Cases) {
    uint32_t value = 0;
    EXPECT_EQ(StrUtil_ParseUint32(&value, c.text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, static_cast<uint32_t>(c.value)) << c.text;
    }
  }
  int64_t value64 = 0;
  EXPECT_TRUE(StrUtil_ParseInt64(&value64, "-9223372036854775808"));
  EXPECT_EQ(value64, INT64_MIN);
  EXPECT_FALSE(StrUtil_ParseInt64(&value64, "9223372036854775808"));
  uint64_t valueU64 = 0;
  EXPECT_TRUE(StrUtil_ParseUint64(&valueU64, "18446744073709551615"));
  EXPECT_EQ(valueU64, UINT64_MAX);
  EXPECT_FALSE(StrUtil_ParseUint64(&valueU64, "18446744073709551616"));
  size_t valueSize = 0;
  EXPECT_TRUE(StrUtil_ParseSizeT(&valueSize, "0x1000"));
  EXPECT_EQ(valueSize, 4096u);
  double valueDouble = 0;
  EXPECT_TRUE(StrUtil_ParseDouble(&valueDouble, "1.5e3"));
  EXPECT_EQ(valueDouble, 1500.0);
  EXPECT_FALSE(StrUtil_ParseDouble(&valueDouble, "1.5q"));
  EXPECT_FALSE(StrUtil_ParseDouble(&valueDouble, "1e999"));

  // Scanning, unlike parsing, stops at the first non-digit and moves the cursor there. With no
  // digit at the cursor it fails.
  const char *cursor = "123abc";
  uint32_t scanned = 0;
  EXPECT_TRUE(StrUtil_ScanUint32(&scanned, &cursor));
  EXPECT_EQ(scanned, 123u);
  EXPECT_STREQ(cursor, "abc");
  EXPECT_FALSE(StrUtil_ScanUint32(&scanned, &cursor));
  cursor = "99999999999";
  EXPECT_FALSE(StrUtil_ScanUint32(&scanned, &cursor));
}

// Scales by 1024 up to TB, then shows one decimal unless the value lies within about a hundredth
// of a whole number. 1034 / 1024 = 1.0098 gives "1 KB", but 1035 / 1024 = 1.0107 gives "1.0 KB".
// The unit is chosen before rounding, so 1048575 gives 1024 KB.
TEST(StrUtil, FormatSize) {
  const struct {
    uint64_t bytes;
    const char *text;
  } cases[] = {
      {0, "0 bytes"},       {1, "1 byte"},        {2, "2 bytes"},
      {1023, "1023 bytes"}, {1024, "1 KB"},       {1536, "1.5 KB"},
      {1048576, "1 MB"},    {1048575, "1024 KB"}, {1024 * 1024 * 5 / 2, "2.5 MB"},
      {1ULL << 30, "1 GB"}, {3ULL << 40, "3 TB"}, {UINT64_MAX, "16777216 TB"},
      {1034, "1 KB"},       {1035, "1.0 KB"},     {1126, "1.1 KB"},
  };
  for (const auto &c : cases) {
    char *text = StrUtil_FormatSize(c.bytes);
    EXPECT_STREQ(text, c.text) << c.bytes;
    free(text);
  }
}

// Results are 512-byte sectors, rounded to the nearest: 100 bytes are 0.2 sectors and give 0, 300
// are 0.59 and give 1. defaultUnit applies only to a number without a suffix. 1T is 2^40 / 2^9 =
// 2^31.
TEST(StrUtil, ParseCapacity) {
  const struct {
    const char *text;
    uint64_t defaultUnit;
    bool ok;
    uint64_t sectors;
  } cases[] = {
      {"1K", 512, true, 2},          {"1KB", 512, true, 2},    {"1kb", 512, true, 2},
      {"100", 512, true, 100},       {"100", 1, true, 0},      {"300", 1, true, 1},
      {"1.5S", 512, true, 2},        {"2 M", 512, true, 4096}, {"1\tG", 512, true, 2097152},
      {"1T", 512, true, 1ULL << 31}, {"512b", 512, true, 1},   {"1KBx", 512, false, 0},
      {"1SB", 512, false, 0},        {"1BB", 512, false, 0},   {"1X", 512, false, 0},
      {"", 512, false, 0},           {"K", 512, false, 0},     {"-1K", 512, false, 0},
      {"1e999", 512, false, 0},      {"1e30T", 512, false, 0},
  };
  for (const auto &c : cases) {
    uint64_t sectors = 12345;
    EXPECT_EQ(StrUtil_ParseCapacity(&sectors, c.text, c.defaultUnit), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(sectors, c.sectors) << c.text;
    }
  }
}

TEST(StrUtil, AppendfGrowsByTheGrowthRule) {
  GrowBuf buffer;
  GrowBuf_Init(&buffer);
  ASSERT_TRUE(StrUtil_Appendf(&buffer, "%s-%d", "ab", 1));
  EXPECT_EQ(buffer.allocated, 1024u);
  EXPECT_EQ(buffer.length, 4u);
  EXPECT_STREQ(reinterpret_cast<char *>(buffer.data), "ab-1");
  GrowBuf_Destroy(&buffer);

  ASSERT_TRUE(GrowBuf_Resize(&buffer, 64));
  ASSERT_TRUE(StrUtil_Appendf(&buffer, "x"));
  // From 64 the allocation doubles, whereas an empty buffer starts at 1024.
  EXPECT_EQ(buffer.allocated, 128u);

  // Output that does not fit grows the buffer until it does; the text stays whole.
  std::string expected = "x";
  for (int i = 0; i < 200; i++) {
    // Pieces of varying length end in a two-byte character, so a cut or doubled piece would show
    // in the comparison.
    std::string piece = std::string(static_cast<size_t>(i % 37), 'a' + i % 26) + "\xc3\xa9";
    StrUtil_CheckedAppendf(&buffer, "%s", piece.c_str());
    expected += piece;
  }
  EXPECT_EQ(buffer.length, expected.size());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.data), buffer.length), expected);
  EXPECT_EQ(buffer.data[buffer.length], '\0');
  GrowBuf_Destroy(&buffer);
}

// The helper has no printf attribute: the checker would want a wint_t spelled differently.
bool AppendV(GrowBuf *buffer, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool appended = StrUtil_VAppendf(buffer, format, arguments);
  va_end(arguments);
  return appended;
}

TEST(StrUtil, AppendfOfOutputThatCannotBeMadeFailsWithoutGrowing) {
  GrowBuf buffer;
  GrowBuf_Init(&buffer);
  // The "C" locale cannot encode the euro sign as a multi-byte character.
  EXPECT_FALSE(AppendV(&buffer, "%lc", static_cast<wint_t>(0x20ac)));
  // A conversion error must not be mistaken for a lack of room, which would make the buffer grow
  // again and again. It gets its first 1024 bytes and no more.
  EXPECT_EQ(buffer.allocated, 1024u);
  EXPECT_EQ(buffer.length, 0u);
  GrowBuf_Destroy(&buffer);
}

TEST(StrUtil, Memcpy32CopiesAlignedAndUnaligned) {
  alignas(4) uint8_t source[16];
  for (int i = 0; i < 16; i++) {
    // No source byte is 0, so an overrun into the zeroed destination would be visible.
    source[i] = static_cast<uint8_t>(i + 1);
  }
  alignas(4) uint8_t destination[17] = {};
  EXPECT_EQ(Util_Memcpy32(destination, source, 12), destination);
  EXPECT_EQ(memcmp(destination, source, 12), 0);
  EXPECT_EQ(destination[12], 0);
  // An odd address and a length that is not a multiple of 4 must work as well.
  Util_Memcpy32(destination + 1, source, 7);
  EXPECT_EQ(memcmp(destination + 1, source, 7), 0);
}

}  // namespace
