/*
 * The process log: one log for the whole process, with numbered levels.
 */
#pragma once

#include <cstdarg>
#include <cstdint>

/* Levels of the process log. */
enum {
  LOG_LEVEL_EMERGENCY = 100,
  LOG_LEVEL_ERROR = 105,
  LOG_LEVEL_WARNING = 110,
  LOG_LEVEL_ALWAYS = 115,
  LOG_LEVEL_INFO = 120,
  LOG_LEVEL_VERBOSE = 125,
  LOG_LEVEL_TRIVIA = 130,
  LOG_LEVEL_DEBUG_00 = 135,
  LOG_LEVEL_DEBUG_10 = 145,
};

/* Flag bits carried in the top two bits of LogV's level. */
constexpr uint32_t LOG_FLAG_BYPASS_CALLBACK = 0x80000000u;
constexpr uint32_t LOG_FLAG_ALSO_STDERR = 0x40000000u;
constexpr uint32_t LOG_LEVEL_MASK = 0x3fffffffu;

/* An entry at level 120; errno is kept. */
void Log(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* An entry at level 110; errno is kept. */
void Warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The general entry: level with flags, format and argument list; errno is kept. */
void LogV(uint32_t level, const char *format, va_list arguments)
    __attribute__((format(printf, 2, 0)));
/* Variadic form of LogV. */
void Log_Level(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
