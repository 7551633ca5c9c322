#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "unicode.h"

namespace {

struct LookupCase {
  const char *name;
  StringEncoding expected;
};

class EncodingLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(EncodingLookup, FindsTheRow) {
  EXPECT_EQ(UnicodeIANALookup(GetParam().name), GetParam().expected) << GetParam().name;
  // The second lookup comes from the cache and must agree.
  EXPECT_EQ(UnicodeIANALookup(GetParam().name), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Names, EncodingLookup,
                         ::testing::Values(
                             // Windows code pages, by the prefix as written.
                             LookupCase{"windows-1252", 35}, LookupCase{"Windows-1252", 35},
                             LookupCase{"windows-65001", 0}, LookupCase{"windows-950", 22},
                             LookupCase{"windows-932", 27}, LookupCase{"windows-28591", 8},
                             // Exact names and aliases, then normalised forms.
                             LookupCase{"WINDOWS-1252", 35}, LookupCase{"UTF-8", 0},
                             LookupCase{"utf8", 0}, LookupCase{"UTF_8", 0}, LookupCase{"Utf-8", 0},
                             LookupCase{"LATIN1", 8}, LookupCase{"latin1", 8},
                             LookupCase{"US-ASCII", 7}, LookupCase{"ANSI_X3.4-1968", 7},
                             LookupCase{"ascii7", 7}, LookupCase{"cp1208", 0},
                             LookupCase{"ISO-8859-6", 13}, LookupCase{"Shift_JIS", 27},
                             LookupCase{"sjis", 27}, LookupCase{"EUC-JP", -2},
                             LookupCase{"UTF-16LE", 1}, LookupCase{"UTF-32BE", 5},
                             LookupCase{"Big5", 22}, LookupCase{"ibm-1373_P100-2002", 321},
                             // Unknown names and names of unsupported rows.
                             LookupCase{"windows-12x2", -2}, LookupCase{"no-such-encoding", -2},
                             LookupCase{"GB18030", -2}, LookupCase{"", -2}));

TEST(EncodingNames, PreferredNames) {
  EXPECT_STREQ(Unicode_EncodingEnumToName(13), "ISO-8859-6");
  EXPECT_STREQ(Unicode_EncodingEnumToName(7), "ASCII");
  EXPECT_STREQ(Unicode_EncodingEnumToName(0), "UTF-8");
  EXPECT_STREQ(Unicode_EncodingEnumToName(35), "windows-1252");
  EXPECT_STREQ(Unicode_EncodingEnumToName(323), "ibm-874");
  EXPECT_STREQ(Unicode_EncodingEnumToName(-1),
               Unicode_EncodingEnumToName(Unicode_GetCurrentEncoding()));
}

}  // namespace
