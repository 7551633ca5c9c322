/*
 * Windows file times, calendar dates and the small utilities beside them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "timeutil.h"
#include "util.h"

namespace {

// NT time counts steps of 100 ns, and 116444736000000000 is the count at the start of 1970. The
// result tells where a time fell: -1 before 1970, 0 in range, 1 past the largest signed 32-bit
// second. In both outer cases the output is still written, with the nearest whole second.
TEST(TimeUtilTest, NtTimeRangeIsClamped) {
  struct timespec unixTime;
  EXPECT_EQ(TimeUtil_NtTimeToUnixTime(&unixTime, 116444736000000000ULL), 0);
  EXPECT_EQ(unixTime.tv_sec, 0);
  EXPECT_EQ(unixTime.tv_nsec, 0);

  // The nonzero start values show that the failing call itself writes the zeros.
  unixTime = {5, 5};
  EXPECT_EQ(TimeUtil_NtTimeToUnixTime(&unixTime, 116444735999999999ULL), -1);
  EXPECT_EQ(unixTime.tv_sec, 0);
  EXPECT_EQ(unixTime.tv_nsec, 0);

  // Less the 1970 count this is 21474836479999999 steps: 2147483647 seconds and 9999999 steps,
  // which are 999999900 ns. One step more would be second 2147483648, so it is clamped.
  EXPECT_EQ(TimeUtil_NtTimeToUnixTime(&unixTime, 137919572479999999ULL), 0);
  EXPECT_EQ(unixTime.tv_sec, 2147483647);
  EXPECT_EQ(unixTime.tv_nsec, 999999900);

  EXPECT_EQ(TimeUtil_NtTimeToUnixTime(&unixTime, 137919572480000000ULL), 1);
  EXPECT_EQ(unixTime.tv_sec, 2147483647);
  EXPECT_EQ(unixTime.tv_nsec, 0);
}

TEST(TimeUtilTest, NtTimeRoundTrip) {
  // The nanoseconds are a multiple of 100, since an NT time has no finer step and would lose the
  // rest. 1330473600 is midnight UTC of 2012-02-29.
  for (time_t seconds : {time_t{0}, time_t{1}, time_t{1330473600}, time_t{2147483647}}) {
    struct timespec original = {seconds, 123456700};
    struct timespec back;
    ASSERT_EQ(TimeUtil_NtTimeToUnixTime(&back, TimeUtil_UnixTimeToNtTime(original)), 0);
    EXPECT_EQ(back.tv_sec, original.tv_sec);
    EXPECT_EQ(back.tv_nsec, original.tv_nsec);
  }
}

struct DateText {
  const char *text;
  bool valid;
  unsigned year, month, day;
};

TEST(TimeUtilTest, StringToDate) {
  // Digits may run together or be parted by "-" or "/". 2100 is no leap year, as it divides by 100
  // but not by 400, while 2000 is one. "2O120229" holds the letter O in place of a zero.
  const DateText cases[] = {
      {"20120229", true, 2012, 2, 29},    {"2012-02-29", true, 2012, 2, 29},
      {"2012/12/31", true, 2012, 12, 31}, {"20110229", false, 0, 0, 0},
      {"20121301", false, 0, 0, 0},       {"00001010", false, 0, 0, 0},
      {"20120100", false, 0, 0, 0},       {"2012022", false, 0, 0, 0},
      {"2012-2-29x", false, 0, 0, 0},     {"2O120229", false, 0, 0, 0},
      {"21000229", false, 0, 0, 0},       {"20000229", true, 2000, 2, 29},
  };
  for (const DateText &testCase : cases) {
    TimeUtil_Date date = {};
    EXPECT_EQ(TimeUtil_StringToDate(&date, testCase.text), testCase.valid) << testCase.text;
    if (testCase.valid) {
      EXPECT_EQ(date.year, testCase.year) << testCase.text;
      EXPECT_EQ(date.month, testCase.month) << testCase.text;
      EXPECT_EQ(date.day, testCase.day) << testCase.text;
    }
  }
}

TEST(TimeUtilTest, DaysAddSubtractAndDelta) {
  TimeUtil_Date date = {2011, 12, 31, 0, 0, 0};
  TimeUtil_DaysAdd(&date, 1);
  EXPECT_EQ(date.year, 2012u);
  EXPECT_EQ(date.month, 1u);
  EXPECT_EQ(date.day, 1u);

  // The starts lie near leap days and year ends, so the moves cross them: 59 days from 2000-01-01
  // reach 2000-02-29, and 366 days from 2024-02-29 reach 2025-03-01.
  const TimeUtil_Date starts[] = {{2012, 3, 1, 0, 0, 0},
                                  {2000, 1, 1, 0, 0, 0},
                                  {1999, 12, 31, 0, 0, 0},
                                  {2024, 2, 29, 0, 0, 0}};
  for (const TimeUtil_Date &start : starts) {
    for (unsigned days : {0u, 1u, 28u, 29u, 30u, 31u, 59u, 365u, 366u, 1000u, 4000u}) {
      TimeUtil_Date moved = start;
      TimeUtil_DaysAdd(&moved, days);
      // The delta is positive when the second date is the later one.
      EXPECT_EQ(TimeUtil_DeltaDays(&start, &moved), static_cast<int>(days));
      EXPECT_EQ(TimeUtil_DeltaDays(&moved, &start), -static_cast<int>(days));
      ASSERT_TRUE(TimeUtil_DaysSubtract(&moved, days));
      EXPECT_EQ(moved.year, start.year) << days;
      EXPECT_EQ(moved.month, start.month) << days;
      EXPECT_EQ(moved.day, start.day) << days;
    }
  }
  // Only 9 days lie before this date, so taking 400 fails and must leave the date as it was.
  TimeUtil_Date early = {1, 1, 10, 0, 0, 0};
  EXPECT_FALSE(TimeUtil_DaysSubtract(&early, 400));
  EXPECT_EQ(early.year, 1u);
  EXPECT_EQ(early.day, 10u);
}

TEST(TimeUtilTest, DaysSubtractReachesTheFirstDayOfYearOne) {
  struct SubtractCase {
    TimeUtil_Date start;
    unsigned days;
    std::optional<TimeUtil_Date> expected;  // none: the answer lies before the year 1
  };
  // With 0001-01-01 as day 1, March 1 is day 60, and 30 less is January 30. January 3 of year 2 is
  // day 368, and 7 less is day 361, December 27. An answer below day 1 is refused.
  const SubtractCase cases[] = {
      {{1, 1, 5, 0, 0, 0}, 3, TimeUtil_Date{1, 1, 2, 0, 0, 0}},
      {{1, 1, 1, 0, 0, 0}, 0, TimeUtil_Date{1, 1, 1, 0, 0, 0}},
      {{1, 1, 1, 0, 0, 0}, 1, std::nullopt},
      {{1, 3, 1, 0, 0, 0}, 30, TimeUtil_Date{1, 1, 30, 0, 0, 0}},
      {{1, 12, 31, 0, 0, 0}, 364, TimeUtil_Date{1, 1, 1, 0, 0, 0}},
      {{1, 12, 31, 0, 0, 0}, 365, std::nullopt},
      {{2, 1, 3, 0, 0, 0}, 7, TimeUtil_Date{1, 12, 27, 0, 0, 0}},
      // Year 4 is a leap year: 1825 days from the end of year 5 land on the very first day.
      {{5, 12, 31, 0, 0, 0}, 1825, TimeUtil_Date{1, 1, 1, 0, 0, 0}},
      {{5, 12, 31, 0, 0, 0}, 1826, std::nullopt},
  };
  for (const SubtractCase &test : cases) {
    TimeUtil_Date date = test.start;
    bool moved = TimeUtil_DaysSubtract(&date, test.days);
    ASSERT_EQ(moved, test.expected.has_value()) << test.start.year << "-" << test.start.month << "-"
                                                << test.start.day << " - " << test.days;
    // A refused move must not touch the date, so the start serves as the expected value.
    const TimeUtil_Date &expected = moved ? *test.expected : test.start;
    EXPECT_EQ(date.year, expected.year) << test.days;
    EXPECT_EQ(date.month, expected.month) << test.days;
    EXPECT_EQ(date.day, expected.day) << test.days;
  }
}

TEST(TimeUtilTest, DateOrderAndDaysLeft) {
  TimeUtil_Date a = {2012, 5, 6, 7, 8, 9};
  TimeUtil_Date b = a;
  EXPECT_FALSE(TimeUtil_DateLowerThan(&a, &b));
  b.second = 10;
  EXPECT_TRUE(TimeUtil_DateLowerThan(&a, &b));
  EXPECT_FALSE(TimeUtil_DateLowerThan(&b, &a));
  b = a;
  // The month is now later than in a but the year is earlier, so the year has to decide first.
  b.year = 2011;
  b.month = 12;
  EXPECT_TRUE(TimeUtil_DateLowerThan(&b, &a));

  TimeUtil_Date today;
  TimeUtil_GetTimeOfDay(true, &today);
  EXPECT_EQ(TimeUtil_DaysLeft(&today), 0u);
  TimeUtil_Date later = today;
  TimeUtil_DaysAdd(&later, 10);
  EXPECT_EQ(TimeUtil_DaysLeft(&later), 10u);
  // The date is now 10010 days away, and the answer stops at 4097.
  TimeUtil_DaysAdd(&later, 10000);
  EXPECT_EQ(TimeUtil_DaysLeft(&later), 4097u);
}

TEST(TimeUtilTest, TextsAndTimeZone) {
  char *text = TimeUtil_CtimeString(0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(strchr(text, '\n'), nullptr);
  // Time 0 falls in 1969 or 1970 depending on the zone, and both contain "19".
  EXPECT_NE(strstr(text, "19"), nullptr);
  free(text);

  const char *savedZone = getenv("TZ");
  // The value is copied because setenv may invalidate the text getenv returned. Later savedZone is
  // only compared with null, which tells an unset TZ from an empty one.
  std::string saved = savedZone != nullptr ? savedZone : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const char *name = nullptr;
  int index = TimeUtil_FindLocalTimeZone(&name);
  EXPECT_GE(index, 0);
  EXPECT_STREQ(name, "GMT Standard Time");
  TimeUtil_Date date = {2020, 1, 2, 3, 4, 5};
  // In UTC, midnight of 2020-01-02 is 1577923200, and 03:04:05 adds 11045 seconds.
  EXPECT_EQ(TimeUtil_MakeTime(&date), 1577934245);
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  index = TimeUtil_FindLocalTimeZone(&name);
  if (index >= 0) {  // only when the zone data is installed
    EXPECT_STREQ(name, "India Standard Time");
  }
  if (savedZone != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(SmallUtilTest, NextPrime) {
  // A prime maps to itself, and 0 and 1 go up to 2. 65521 and 65537 are the primes on either side
  // of 65536, and 4294967291 is the last one that fits in 32 bits.
  const uint32_t cases[][2] = {
      {0, 2},  {1, 2},   {2, 2},         {3, 3},         {8, 11},
      {9, 11}, {24, 29}, {65521, 65521}, {65522, 65537}, {4294967291u, 4294967291u}};
  for (const auto &testCase : cases) {
    EXPECT_EQ(Util_NextPrime(testCase[0]), testCase[1]) << testCase[0];
  }
  // The call ends the process, so EXPECT_EXIT runs it in a child.
  EXPECT_EXIT(Util_NextPrime(4294967292u), ::testing::ExitedWithCode(255), "NOT_IMPLEMENTED");
}

TEST(SmallUtilTest, PathsAndThreadId) {
  EXPECT_TRUE(Util_IsAbsolutePath("/x"));
  EXPECT_FALSE(Util_IsAbsolutePath("x/y"));
  EXPECT_FALSE(Util_IsAbsolutePath(""));
  char *canonical = Util_GetCanonicalPath("/tmp/../tmp/./");
  ASSERT_NE(canonical, nullptr);
  // /tmp may itself be a symbolic link, so the expected text comes from realpath and not from a
  // constant.
  char *expected = realpath("/tmp", nullptr);
  EXPECT_STREQ(canonical, expected);
  free(canonical);
  free(expected);
  EXPECT_EQ(Util_GetCanonicalPath("/no/such/dir/anywhere"), nullptr);
  EXPECT_EQ(Util_GetCurrentThreadId(), getpid());  // the main thread
}

struct Expansion {
  std::string text;
  std::string expected;
};

class ExpandStringTest : public ::testing::Test {
 protected:
  // Saving comes before the first change, or TearDown would put back the test values.
  void SetUp() override {
    SaveVariable("HOME");
    SaveVariable("NOPE");
    SaveVariable("PID");
    SaveVariable("SOME_VAR");
    setenv("HOME", "/home/a", 1);
    unsetenv("NOPE");
    unsetenv("PID");
    setenv("SOME_VAR", "value", 1);
  }
  void TearDown() override {
    for (const auto &[name, value] : saved_) {
      if (value.has_value()) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // An empty optional records an unset variable, so that TearDown removes it again and does not
  // leave it set to an empty text.
  void SaveVariable(const char *name) {
    const char *value = getenv(name);
    saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ExpandStringTest, TildeAndVariables) {
  std::string pid = std::to_string(getpid());
  // PID is unset in the environment, yet "$PID" and "$pid" give the process number. An unset
  // variable becomes nothing, a lone "$" stays, "~" counts only at the start, and an unknown
  // user's "~" text is left alone.
  const Expansion cases[] = {
      {"plain/path", "plain/path"},
      {"~/x", "/home/a/x"},
      {"~", "/home/a"},
      {"$NOPE/y", "/y"},
      {"$PID", pid},
      {"a-$pid.log", "a-" + pid + ".log"},
      {"$SOME_VAR/$SOME_VAR", "value/value"},
      {"cost $ 5", "cost $ 5"},
      {"x~/y", "x~/y"},
      {"~root/z", "/root/z"},
      {"~no_such_user_here/z", "~no_such_user_here/z"},
  };
  for (const Expansion &testCase : cases) {
    char *expanded = Util_ExpandString(testCase.text.c_str());
    ASSERT_NE(expanded, nullptr) << testCase.text;
    EXPECT_EQ(expanded, testCase.expected) << testCase.text;
    free(expanded);
  }
}

TEST_F(ExpandStringTest, TooManyChunksFails) {
  std::string text;
  // The number of pieces is limited: 60 repeats give null and 50 pass. Each repeat expands to
  // "value/", 6 bytes, so 50 of them make 300.
  for (int index = 0; index < 60; index++) {
    text += "$SOME_VAR/";
  }
  EXPECT_EQ(Util_ExpandString(text.c_str()), nullptr);
  std::string fits;
  for (int index = 0; index < 50; index++) {
    fits += "$SOME_VAR/";
  }
  char *expanded = Util_ExpandString(fits.c_str());
  ASSERT_NE(expanded, nullptr);
  EXPECT_EQ(strlen(expanded), 50u * 6u);
  free(expanded);
}

}  // namespace
