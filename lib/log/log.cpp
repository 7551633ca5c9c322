/*
 * The process log. Entries go to standard error with their level designator.
 */
#include "log.h"

#include <cerrno>
#include <cstdio>

#include "str.h"

void LogV(uint32_t level, const char *format, va_list arguments) {
  int savedErrno = errno;
  char line[4096];
  Str_Vsnprintf(line, sizeof line, format, arguments);
  uint32_t plainLevel = level & LOG_LEVEL_MASK;
  const char *designator = plainLevel <= LOG_LEVEL_ERROR     ? "E"
                           : plainLevel == LOG_LEVEL_WARNING ? "W"
                           : plainLevel == LOG_LEVEL_ALWAYS  ? "A"
                           : plainLevel <= LOG_LEVEL_TRIVIA  ? "I"
                                                             : "D";
  fprintf(stderr, "%s: %s", designator, line);
  errno = savedErrno;
}

void Log_Level(uint32_t level, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LogV(level, format, arguments);
  va_end(arguments);
}

void Log(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LogV(LOG_LEVEL_INFO, format, arguments);
  va_end(arguments);
}

void Warning(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LogV(LOG_LEVEL_WARNING, format, arguments);
  va_end(arguments);
}
