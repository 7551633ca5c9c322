/*
 * Checks how encoding names map to encoding numbers and back, and the static table behind both
 * directions. The parameterised suites repeat their calls to UnicodeIANALookup, so that an answer
 * given from the cache meets the same expectation as a fresh one. The table suite walks
 * kUnicodeEncodingTable row by row to pin its shape, then goes from number to preferred name and
 * back through the lookup. The last suite has several threads look up the same names at once and
 * compares their answers after they have ended.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "logToStderr.h"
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

// An expected -2 means that no usable encoding was found. It covers malformed numbers, the bare
// prefix and names whose row is unsupported, such as GB18030. The numeric form goes by code page
// and must meet the plain names: windows-28591 gives 8 as LATIN1 does, and windows-65001 gives 0
// as UTF-8 does.
INSTANTIATE_TEST_SUITE_P(Names, EncodingLookup,
                         ::testing::Values(
                             // Windows code pages, by the prefix as written.
                             LookupCase{"windows-1252", 35}, LookupCase{"Windows-1252", 35},
                             LookupCase{"windows-65001", 0}, LookupCase{"windows-950", 22},
                             LookupCase{"windows-932", 27}, LookupCase{"windows-28591", 8},
                             LookupCase{"windows-1200", 1}, LookupCase{"windows-708", 13},
                             LookupCase{"windows-99999", -2}, LookupCase{"windows-", -2},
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

/* Names that differ only in case may lead to different rows; the answer for one never depends on
 * which of them was looked up first. */
struct CaseOrderCase {
  const char *first;
  StringEncoding firstExpected;
  const char *second;
  StringEncoding secondExpected;
};

class EncodingLookupOrder : public ::testing::TestWithParam<CaseOrderCase> {};

TEST_P(EncodingLookupOrder, DoesNotChangeTheAnswer) {
  EXPECT_EQ(UnicodeIANALookup(GetParam().first), GetParam().firstExpected);
  EXPECT_EQ(UnicodeIANALookup(GetParam().second), GetParam().secondExpected);
  // Asks for the first name again, because the second lookup could have replaced its cached
  // answer, for instance under a key that ignores case.
  EXPECT_EQ(UnicodeIANALookup(GetParam().first), GetParam().firstExpected);
}

// The first pair stands in both orders so that either spelling gets to be looked up before the
// other. The latin1 pair is the opposite situation: both spellings lead to 8.
INSTANTIATE_TEST_SUITE_P(Names, EncodingLookupOrder,
                         ::testing::Values(CaseOrderCase{"iso-8859-8-i", -2, "ISO-8859-8-I", 107},
                                           CaseOrderCase{"ISO-8859-8-I", 107, "iso-8859-8-i", -2},
                                           CaseOrderCase{"latin1", 8, "LATIN1", 8}));

TEST(EncodingNames, PreferredNames) {
  EXPECT_STREQ(Unicode_EncodingEnumToName(13), "ISO-8859-6");
  EXPECT_STREQ(Unicode_EncodingEnumToName(7), "ASCII");
  EXPECT_STREQ(Unicode_EncodingEnumToName(0), "UTF-8");
  EXPECT_STREQ(Unicode_EncodingEnumToName(35), "windows-1252");
  EXPECT_STREQ(Unicode_EncodingEnumToName(323), "ibm-874");
  // The number -1 stands for the current encoding, so its name is compared with whatever the
  // process runs under and not with a fixed string.
  EXPECT_STREQ(Unicode_EncodingEnumToName(-1),
               Unicode_EncodingEnumToName(Unicode_GetCurrentEncoding()));
}

}  // namespace

#include <map>
#include <set>

#include "unicodeEncodingTable.h"

namespace {

// Pins the totals of the table: 324 distinct numbers with 13 on two rows, hence 325 rows. Adding a
// row, switching a supported flag or giving a row a code page means changing the totals here too.
TEST(EncodingTable, RowsCoverEveryNumberOnceExceptTheTwoRowsOf13) {
  std::map<StringEncoding, int> rowsPerEncoding;
  int supported = 0;
  int withCodePage = 0;
  for (const UnicodeEncodingRow &row : kUnicodeEncodingTable) {
    rowsPerEncoding[row.encoding]++;
    supported += row.supported;
    // A code page of -1 marks a row without one; the comparison adds 1 for a row that has one.
    withCodePage += row.windowsCodePage != -1;
    int names = 0;
    // The name list ends with a null pointer. The count excludes it, so the check on preferred
    // below also rules out an index that lands on the terminator.
    while (row.names[names] != nullptr) {
      names++;
    }
    EXPECT_GE(names, 1);
    EXPECT_LE(names, 20);
    EXPECT_GE(row.preferred, 0);
    EXPECT_LT(row.preferred, names);
  }
  EXPECT_EQ(rowsPerEncoding.size(), 324u);
  for (const auto &[encoding, rows] : rowsPerEncoding) {
    EXPECT_EQ(rows, encoding == 13 ? 2 : 1) << encoding;
  }
  EXPECT_EQ(supported, 77);
  EXPECT_EQ(withCodePage, 153);
  // Index 7 is a position in the table, not an encoding number: number 7 is ASCII, while this row
  // is ASMO-708. Inserting a row before it breaks both checks.
  EXPECT_STREQ(kUnicodeEncodingTable[7].names[kUnicodeEncodingTable[7].preferred], "ASMO-708");
  EXPECT_EQ(kUnicodeEncodingTable[7].windowsCodePage, 708);
}

TEST(EncodingTable, EveryNumberHasAPreferredNameThatLooksItselfUp) {
  for (StringEncoding encoding = 0; encoding < STRING_ENCODING_MAX_SPECIFIED; encoding++) {
    const char *name = Unicode_EncodingEnumToName(encoding);
    ASSERT_NE(name, nullptr);
    StringEncoding found = UnicodeIANALookup(name);
    // An unsupported row, or a name shared with an earlier row, may look up elsewhere; a
    // supported row's own name finds a supported row of the same character set.
    if (found != STRING_ENCODING_UNKNOWN) {
      // Compares names and not numbers, so a name shared by two rows passes even when the lookup
      // returns the other row's number.
      EXPECT_STRCASEEQ(Unicode_EncodingEnumToName(found), name) << encoding;
    }
  }
}

// The valid numbers are 0 to 323, and the markers for default and unknown lie outside them.
// Resolving replaces the default marker with the current encoding and leaves a real number such as
// 5 as it is.
TEST(EncodingTable, ValidityIsTheUnsignedRange) {
  EXPECT_TRUE(Unicode_IsEncodingValid(0));
  EXPECT_TRUE(Unicode_IsEncodingValid(323));
  EXPECT_FALSE(Unicode_IsEncodingValid(324));
  EXPECT_FALSE(Unicode_IsEncodingValid(STRING_ENCODING_DEFAULT));
  EXPECT_FALSE(Unicode_IsEncodingValid(STRING_ENCODING_UNKNOWN));
  EXPECT_EQ(Unicode_ResolveEncoding(5), 5);
  EXPECT_EQ(Unicode_ResolveEncoding(STRING_ENCODING_DEFAULT), Unicode_GetCurrentEncoding());
}

TEST(EncodingTable, NormalizedNamesKeepLettersAndDigitsLowerCased) {
  // Punctuation and the space are dropped, so spellings that differ in separators or case
  // normalise to the same text. The result is heap memory that the caller frees.
  char *normalized = UnicodeNormalizeEncodingName("ISO_8859-1:1987 (Latin)");
  EXPECT_STREQ(normalized, "iso885911987latin");
  free(normalized);
}

TEST(EncodingTableDeathTest, UnknownNumberIsNotReached) {
  // The death test matches its pattern against the child's stderr, so the log has to be sent there
  // first.
  TestLogToStderr();
  EXPECT_DEATH(Unicode_EncodingEnumToName(324),
               "Unicode_EncodingEnumToName: Unknown encoding 324.*NOT_REACHED "
               "lib/unicode/unicodeSimpleTypes:2586");
}

}  // namespace

#include <thread>
#include <vector>

namespace {

TEST(EncodingLookupConcurrency, FirstLookupsFromManyThreadsAgree) {
  // Names no other test looks up, so that the threads race to fill the cache.
  const char *const names[] = {"csISOLatin2", "IBM852", "koi8", "csShiftJIS", "windows-1254"};
  const StringEncoding expected[] = {9, 191, -2, 27, 37};
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int thread = 0; thread < 8; thread++) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // The rest is captured by reference, which holds because the threads are joined before those
    // variables go out of scope.
    threads.emplace_back([&, thread] {
      for (int round = 0; round < 200; round++) {
        for (size_t index = 0; index < std::size(names); index++) {
          // A wrong answer adds 1 to the slot of this thread alone, so the counters need no lock.
          mismatches[thread] += UnicodeIANALookup(names[index]) != expected[index];
        }
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  // The counts are read after the joins, when no thread writes them any more.
  for (int count : mismatches) {
    EXPECT_EQ(count, 0);
  }
}

}  // namespace
