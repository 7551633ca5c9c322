/*
 * The one fatal-error routine. Conditions that must not happen end here; it never returns.
 */
#pragma once

#include <cstdarg>

/* Formats the message, logs it, records a backtrace and a core dump as configured, and ends the
 * process with exit status 255. A panic during a panic writes "Panic loop\n" and exits with 1. */
[[noreturn]] void Panic(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The body of Panic, for callers that already hold an argument list. */
[[noreturn]] void Panic_Panic(const char *format, va_list arguments)
    __attribute__((format(printf, 1, 0)));

/* Assertion forms: the message names the source file and line. */
#define NOT_IMPLEMENTED() Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__)
#define NOT_REACHED() Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__)
#define VERIFY(condition)                          \
  do {                                             \
    if (__builtin_expect(!(condition), 0)) {       \
      Panic("PANIC %s:%d\n", __FILE__, __LINE__);  \
    }                                              \
  } while (0)
#define VERIFY_MEM_ALLOC(pointer)                     \
  do {                                                \
    if (__builtin_expect((pointer) == nullptr, 0)) {  \
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__); \
    }                                                 \
  } while (0)
