/*
 * Time utilities: Windows file times, calendar dates, time texts.
 */
#pragma once

#include <time.h>

#include <cstdint>

struct TimeUtil_Date {
  unsigned int year;
  unsigned int month;  // 1-12
  unsigned int day;    // 1-31
  unsigned int hour;
  unsigned int minute;
  unsigned int second;
};

/* 100 ns units from 1601-01-01 to 1970-01-01. */
constexpr uint64_t TIMEUTIL_NT_UNIX_OFFSET = 116444736000000000ULL;

/* 0 in range; -1 before 1970 ({0, 0}); 1 past the 32-bit range ({2147483647, 0}). */
int TimeUtil_NtTimeToUnixTime(struct timespec *unixTime, uint64_t ntTime);
uint64_t TimeUtil_UnixTimeToNtTime(struct timespec unixTime);
/* ctime text without its newline, a new string; NULL on failure. */
char *TimeUtil_CtimeString(time_t time);
/* The current local (local true) or UTC date. */
void TimeUtil_GetTimeOfDay(bool local, TimeUtil_Date *date);
bool TimeUtil_DateLowerThan(const TimeUtil_Date *left, const TimeUtil_Date *right);
void TimeUtil_DaysAdd(TimeUtil_Date *date, unsigned int days);
/* False when the year would not stay positive (the date is then unchanged). */
bool TimeUtil_DaysSubtract(TimeUtil_Date *date, unsigned int days);
/* Days from left to right, negative when right is earlier. */
int TimeUtil_DeltaDays(const TimeUtil_Date *left, const TimeUtil_Date *right);
/* Days from today (local) to the date, at most 4097. */
unsigned int TimeUtil_DaysLeft(const TimeUtil_Date *date);
/* YYYYMMDD or YYYY?MM?DD; false for anything else or an impossible date. */
bool TimeUtil_StringToDate(TimeUtil_Date *date, const char *text);
time_t TimeUtil_MakeTime(const TimeUtil_Date *date);
/* Index of the time-zone table entry matching the local UTC offset, its name through name
 * (static text); -1 when none matches. */
int TimeUtil_FindLocalTimeZone(const char **name);
