/*
 * Time utilities: Windows file times, simple calendar dates and time texts.
 */
#include "timeutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "panic.h"
#include "util.h"

namespace {

// Converts between Windows ticks and Unix times, does calendar arithmetic on year-month-day dates,
// and turns times and dates from and into texts. The date arithmetic rests on one primitive,
// TimeUtil_DaysAdd, which steps a date forward a day at a time; subtracting, day differences and
// days left walk dates with it and stop by TimeUtil_DateLowerThan. Their running time therefore
// grows with the number of days. Months and days count from 1, and the month indexes a table, so
// callers must pass dates with a month from 1 to 12. No function here keeps state between calls.
constexpr unsigned kDaysPerMonth[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Entry 0 pads both tables so that a month from 1 to 12 is the index itself.
constexpr unsigned kDaysPerMonthLeap[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr uint64_t kNtTicksPerSecond = 10000000;
constexpr uint64_t kNtTimeLimit = 137919572479999999ULL;  // the last tick of 2^31 - 1 seconds

bool IsLeapYear(unsigned year) {
  // Century years are leap years only when divisible by 400: 2000 is one, 1900 is not.
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

unsigned DaysInMonth(unsigned year, unsigned month) {
  return (IsLeapYear(year) ? kDaysPerMonthLeap : kDaysPerMonth)[month];
}

// Time zones by their standard offset from UTC in minutes, as the Windows registry names
// them; the first entry with the local offset wins.
struct TimeZone {
  int offsetMinutes;
  const char *name;
};

constexpr TimeZone kTimeZones[] = {
    {-720, "Dateline Standard Time"},
    {-660, "Samoa Standard Time"},
    {-600, "Hawaiian Standard Time"},
    {-540, "Alaskan Standard Time"},
    {-480, "Pacific Standard Time"},
    {-420, "Mountain Standard Time"},
    {-420, "Mexico Standard Time 2"},
    {-420, "US Mountain Standard Time"},
    {-360, "Central Standard Time"},
    {-360, "Canada Central Standard Time"},
    {-360, "Mexico Standard Time"},
    {-360, "Central America Standard Time"},
    {-300, "Eastern Standard Time"},
    {-300, "US Eastern Standard Time"},
    {-300, "SA Pacific Standard Time"},
    {-240, "Atlantic Standard Time"},
    {-240, "SA Western Standard Time"},
    {-240, "Pacific SA Standard Time"},
    {-210, "Newfoundland Standard Time"},
    {-180, "E. South America Standard Time"},
    {-180, "SA Eastern Standard Time"},
    {-180, "Greenland Standard Time"},
    {-120, "Mid-Atlantic Standard Time"},
    {-60, "Azores Standard Time"},
    {-60, "Cape Verde Standard Time"},
    {0, "GMT Standard Time"},
    {0, "Greenwich Standard Time"},
    {60, "Central Europe Standard Time"},
    {60, "Central European Standard Time"},
    {60, "Romance Standard Time"},
    {60, "W. Europe Standard Time"},
    {60, "W. Central Africa Standard Time"},
    {120, "E. Europe Standard Time"},
    {120, "Egypt Standard Time"},
    {120, "FLE Standard Time"},
    {120, "GTB Standard Time"},
    {120, "Israel Standard Time"},
    {120, "South Africa Standard Time"},
    {180, "Russian Standard Time"},
    {180, "Arab Standard Time"},
    {180, "E. Africa Standard Time"},
    {180, "Arabic Standard Time"},
    {210, "Iran Standard Time"},
    {240, "Arabian Standard Time"},
    {240, "Caucasus Standard Time"},
    {270, "Afghanistan Standard Time"},
    {300, "Ekaterinburg Standard Time"},
    {300, "West Asia Standard Time"},
    {330, "India Standard Time"},
    {345, "Nepal Standard Time"},
    {360, "Central Asia Standard Time"},
    {360, "Sri Lanka Standard Time"},
    {360, "N. Central Asia Standard Time"},
    {390, "Myanmar Standard Time"},
    {420, "SE Asia Standard Time"},
    {420, "North Asia Standard Time"},
    {480, "China Standard Time"},
    {480, "North Asia East Standard Time"},
    {480, "Singapore Standard Time"},
    {480, "Taipei Standard Time"},
    {480, "W. Australia Standard Time"},
    {540, "Korea Standard Time"},
    {540, "Tokyo Standard Time"},
    {540, "Yakutsk Standard Time"},
    {570, "AUS Central Standard Time"},
    {570, "Cen. Australia Standard Time"},
    {600, "AUS Eastern Standard Time"},
    {600, "E. Australia Standard Time"},
    {600, "Tasmania Standard Time"},
    {600, "Vladivostok Standard Time"},
    {600, "West Pacific Standard Time"},
    {660, "Central Pacific Standard Time"},
    {720, "Fiji Standard Time"},
    {720, "New Zealand Standard Time"},
    {780, "Tonga Standard Time"},
};
// TimeUtil_FindLocalTimeZone returns a position in this table, so inserting or reordering entries
// changes the numbers its callers get.
static_assert(sizeof kTimeZones / sizeof kTimeZones[0] == 75);

}  // namespace

// Returns 0 for a time in range, -1 for one before the Unix epoch and 1 for one past the 32-bit
// second limit. The result is written in each case, clamped to the nearer end when out of range.
int TimeUtil_NtTimeToUnixTime(struct timespec *unixTime, uint64_t ntTime) {
  // This test must come before the subtraction below, which is unsigned and would wrap to a huge
  // value for an earlier time.
  if (ntTime < TIMEUTIL_NT_UNIX_OFFSET) {
    unixTime->tv_sec = 0;
    unixTime->tv_nsec = 0;
    return -1;
  }
  if (ntTime > kNtTimeLimit) {
    unixTime->tv_sec = 2147483647;
    unixTime->tv_nsec = 0;
    return 1;
  }
  uint64_t sinceEpoch = ntTime - TIMEUTIL_NT_UNIX_OFFSET;
  unixTime->tv_sec = static_cast<time_t>(sinceEpoch / kNtTicksPerSecond);
  // A tick is 100 ns. With 15000000 ticks since the epoch, the division gives 1 second and the
  // rest of 5000000 ticks gives 500000000 ns.
  unixTime->tv_nsec = static_cast<long>((sinceEpoch % kNtTicksPerSecond) * 100);
  return 0;
}

uint64_t TimeUtil_UnixTimeToNtTime(struct timespec unixTime) {
  // The sum works modulo 2^64, so a negative tv_sec still comes out right: -1 second wraps in the
  // product, and adding the offset wraps it back to 10000000 ticks before the epoch. Nanoseconds
  // below a full tick are dropped.
  return static_cast<uint64_t>(unixTime.tv_sec) * kNtTicksPerSecond +
         static_cast<uint64_t>(unixTime.tv_nsec) / 100 + TIMEUTIL_NT_UNIX_OFFSET;
}

// Gives the local time as ctime text without its newline, or null when the time can't be broken
// down or lies past the year 9999. The text is copied because the buffer is on the stack.
char *TimeUtil_CtimeString(time_t time) {
  char text[128];  // ctime_r needs 26; a far-off year needs more
  struct tm broken;
  // ctime_r is defined for years of at most four digits, so later years are turned away before it
  // is called.
  if (localtime_r(&time, &broken) == nullptr || broken.tm_year > 9999 - 1900) {
    return nullptr;
  }
  if (ctime_r(&time, text) == nullptr) {
    return nullptr;
  }
  size_t length = strlen(text);
  if (length > 0 && text[length - 1] == '\n') {
    text[length - 1] = '\0';
  }
  return Util_SafeStrdup(text);
}

void TimeUtil_GetTimeOfDay(bool local, TimeUtil_Date *date) {
  time_t now = time(nullptr);
  struct tm broken;
  // Both calls fill the same local struct, so no static buffer is shared with other threads.
  if ((local ? localtime_r(&now, &broken) : gmtime_r(&now, &broken)) == nullptr) {
    Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
  }
  // struct tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 becomes year
  // 2024, month 1.
  date->year = static_cast<unsigned>(broken.tm_year + 1900);
  date->month = static_cast<unsigned>(broken.tm_mon + 1);
  date->day = static_cast<unsigned>(broken.tm_mday);
  date->hour = static_cast<unsigned>(broken.tm_hour);
  date->minute = static_cast<unsigned>(broken.tm_min);
  date->second = static_cast<unsigned>(broken.tm_sec);
}

// Compares from the year down to the second; the first field that differs decides. Equal dates
// give false in both directions, which the walking loops below use as their stop condition. Those
// loops set the time fields to 0 so that only the day counts.
bool TimeUtil_DateLowerThan(const TimeUtil_Date *left, const TimeUtil_Date *right) {
  const unsigned leftFields[] = {left->year, left->month,  left->day,
                                 left->hour, left->minute, left->second};
  const unsigned rightFields[] = {right->year, right->month,  right->day,
                                  right->hour, right->minute, right->second};
  for (int index = 0; index < 6; index++) {
    if (leftFields[index] != rightFields[index]) {
      return leftFields[index] < rightFields[index];
    }
  }
  return false;
}

void TimeUtil_DaysAdd(TimeUtil_Date *date, unsigned int days) {
  for (unsigned step = 0; step < days; step++) {
    // A step from 28 February 2023 finds 28 days in the month and moves on to 1 March; in 2024 the
    // same step gives 29 February. The time of day stays as it is.
    if (date->day < DaysInMonth(date->year, date->month)) {
      date->day++;
    } else if (date->month < 12) {
      date->day = 1;
      date->month++;
    } else {
      date->day = 1;
      date->month = 1;
      date->year++;
    }
  }
}

// Moves the date back and returns true, or returns false and leaves it unchanged when the result
// would lie before 1-1-1. The time of day is kept. It guesses an earlier date, adds the days to a
// copy of the guess, and shifts both forward until the copy meets the start.
bool TimeUtil_DaysSubtract(TimeUtil_Date *date, unsigned int days) {
  // No year holds more than 366 days: this far back is before the year 1 for certain.
  if (uint64_t{days} >= uint64_t{366} * date->year) {
    return false;
  }
  // Estimate the date n days back, a few days early so that walking the estimate and a copy of
  // the start forward together always meets the start. An estimate before the year 1 starts the
  // walk at 1-1-1; the walk then shows whether the answer lies before it.
  unsigned years = days / 365;
  unsigned months = (days % 365) / 30;
  unsigned remaining = (days % 365) % 30;
  // Signed 64-bit values let the year, month and day drop below 1 while the estimate is worked
  // out.
  int64_t year = int64_t{date->year} - years;
  int64_t month = int64_t{date->month} - months;
  if (month < 1) {
    month += 12;
    year--;
  }
  // Four days more than asked cover the months shorter than 30 days.
  int64_t day = int64_t{date->day} - remaining - 4;
  // Borrowing 28 days, the shortest month length, can make the estimate too early but not too
  // late. For 2024-03-01 less 1 day, the day is 1 - 1 - 4 = -4, which becomes 24 February.
  while (day < 1) {
    if (--month < 1) {
      month = 12;
      year--;
    }
    day += 28;
  }
  TimeUtil_Date estimate = {1, 1, 1, 0, 0, 0};
  if (year >= 1) {
    estimate.year = static_cast<unsigned>(year);
    estimate.month = static_cast<unsigned>(month);
    unsigned monthDays = DaysInMonth(estimate.year, estimate.month);
    estimate.day = day > monthDays ? monthDays : static_cast<unsigned>(day);
  }
  TimeUtil_Date probe = estimate;
  // From here on the probe stays exactly the requested number of days ahead of the estimate, since
  // both move together.
  TimeUtil_DaysAdd(&probe, days);
  const TimeUtil_Date target = {date->year, date->month, date->day, 0, 0, 0};
  // In the example the probe starts at 25 February and needs five steps to reach 1 March 2024,
  // which takes the estimate from 24 to 29 February, the answer.
  while (TimeUtil_DateLowerThan(&probe, &target)) {
    TimeUtil_DaysAdd(&estimate, 1);
    TimeUtil_DaysAdd(&probe, 1);
  }
  // The probe can begin past the target when the estimate was held at 1-1-1: 1-1-5 less 10 days
  // starts the probe at 1-1-11.
  if (TimeUtil_DateLowerThan(&target, &probe)) {
    return false;  // the answer lies before 1-1-1
  }
  date->year = estimate.year;
  date->month = estimate.month;
  date->day = estimate.day;
  return true;
}

// Counts the days from left to right, negative when right is the earlier date. Times of day are
// ignored, so two moments on the same date give 0.
int TimeUtil_DeltaDays(const TimeUtil_Date *left, const TimeUtil_Date *right) {
  TimeUtil_Date earlier = {left->year, left->month, left->day, 0, 0, 0};
  TimeUtil_Date later = {right->year, right->month, right->day, 0, 0, 0};
  // The walk can go forward only, so the dates are put in order first and the sign is restored at
  // the end.
  bool reversed = TimeUtil_DateLowerThan(&later, &earlier);
  if (reversed) {
    TimeUtil_Date swap = earlier;
    earlier = later;
    later = swap;
  }
  int delta = 0;
  while (TimeUtil_DateLowerThan(&earlier, &later)) {
    TimeUtil_DaysAdd(&earlier, 1);
    delta++;
  }
  return reversed ? -delta : delta;
}

// Counts the days from today's local date to the given one. Today and past dates give 0; the count
// stops at 4097, so that result means 4097 days or more.
unsigned int TimeUtil_DaysLeft(const TimeUtil_Date *date) {
  constexpr unsigned kLimit = 4097;
  TimeUtil_Date today;
  TimeUtil_GetTimeOfDay(true, &today);
  TimeUtil_Date target = {date->year, date->month, date->day, 0, 0, 0};
  // Without clearing the time, today would already compare as later than a target of the same
  // date, and the last step before it would be judged by the clock.
  today.hour = today.minute = today.second = 0;
  unsigned days = 0;
  while (days < kLimit && TimeUtil_DateLowerThan(&today, &target)) {
    TimeUtil_DaysAdd(&today, 1);
    days++;
  }
  return days;
}

// Accepts eight digits, or ten characters with a separator after the year and the month, such as
// 20240229 or 2024-02-29. The date is written only after the whole text has passed.
bool TimeUtil_StringToDate(TimeUtil_Date *date, const char *text) {
  size_t length = strlen(text);
  char digits[9];
  if (length == 8) {
    memcpy(digits, text, 8);
  } else if (length == 10) {
    // Skips positions 4 and 7, so both forms leave the same eight digits for the checks below.
    memcpy(digits, text, 4);
    memcpy(digits + 4, text + 5, 2);
    memcpy(digits + 6, text + 8, 2);
  } else {
    return false;
  }
  digits[8] = '\0';
  for (int index = 0; index < 8; index++) {
    if (digits[index] < '0' || digits[index] > '9') {
      return false;
    }
  }
  unsigned month = static_cast<unsigned>((digits[4] - '0') * 10 + (digits[5] - '0'));
  unsigned day = static_cast<unsigned>((digits[6] - '0') * 10 + (digits[7] - '0'));
  unsigned year = static_cast<unsigned>((digits[0] - '0') * 1000 + (digits[1] - '0') * 100 +
                                        (digits[2] - '0') * 10 + (digits[3] - '0'));
  // The month range must be tested before DaysInMonth, which uses the month as a table index.
  if (year == 0 || month < 1 || month > 12 || day == 0 || day > DaysInMonth(year, month)) {
    return false;
  }
  date->year = year;
  date->month = month;
  date->day = day;
  date->hour = 0;
  date->minute = 0;
  date->second = 0;
  return true;
}

// Reads the date as local time. mktime normalizes fields that are out of range and returns -1 when
// it can't represent the time.
time_t TimeUtil_MakeTime(const TimeUtil_Date *date) {
  struct tm broken = {};
  broken.tm_year = static_cast<int>(date->year) - 1900;
  broken.tm_mon = static_cast<int>(date->month) - 1;
  broken.tm_mday = static_cast<int>(date->day);
  broken.tm_hour = static_cast<int>(date->hour);
  broken.tm_min = static_cast<int>(date->minute);
  broken.tm_sec = static_cast<int>(date->second);
  // A negative value makes mktime work out whether daylight saving time applies on that date.
  broken.tm_isdst = -1;
  return mktime(&broken);
}

// Returns the table position of the first zone with the local standard offset and, when name isn't
// null, stores its name there. Without a match it returns -1 and leaves name alone.
int TimeUtil_FindLocalTimeZone(const char **name) {
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) {
    return -1;
  }
  // The table holds standard offsets: take daylight saving time out.
  long offsetMinutes = local.tm_gmtoff / 60 - (local.tm_isdst > 0 ? 60 : 0);
  // A local clock two hours ahead of UTC in summer has tm_gmtoff 7200, so 120 - 60 = 60 picks
  // "Central Europe Standard Time" at position 27.
  for (size_t index = 0; index < sizeof kTimeZones / sizeof kTimeZones[0]; index++) {
    if (kTimeZones[index].offsetMinutes == offsetMinutes) {
      if (name != nullptr) {
        *name = kTimeZones[index].name;
      }
      return static_cast<int>(index);
    }
  }
  return -1;
}
