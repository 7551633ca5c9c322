/*
 * The system's own printf engine. Every formatting function of the Str module runs through it,
 * so output is the same everywhere: positional arguments ("%2$s"), the "'" grouping flag, the
 * size modifiers of several dialects ("z", "Z", "I", "I32", "I64", "q"), "%.Ns" cut on a whole
 * UTF-8 character, wide strings converted to UTF-8, and float digits from ecvt/fcvt.
 *
 * Buffer modes: with *buffer non-NULL at most size - 1 bytes are written and terminated (when
 * size is at least 1); the result is the full length of the output, so size or more means it
 * was cut. With *buffer NULL the engine allocates the buffer (free it with free()) and stores it
 * through buffer. The result is -1 on failure (out of memory, a wide character that does not
 * convert, output longer than the largest signed 32-bit value).
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cwchar>

/* Padding runs and hexadecimal digits shared by the engine. */
extern const char blanks[16];
extern const char zeroes[16];
extern const char xdigs_lower[17];
extern const char xdigs_upper[17];

/* The engine with the current locale's decimal point, thousands separator and grouping. */
int BsdPrintf_Vsnprintf(char **buffer, size_t size, const char *format, va_list arguments)
    __attribute__((format(printf, 3, 0)));
/* The engine with fixed punctuation: decimal point ".", separator "," and no grouping string
 * (the "'" flag then groups by three). */
int BsdPrintf_VsnprintfC(char **buffer, size_t size, const char *format, va_list arguments)
    __attribute__((format(printf, 3, 0)));
/* The full engine. grouping may be NULL (groups of three); decimalPoint NULL means ".". Returns
 * the output length (terminator excluded) or -1. */
int BsdPrintf_Engine(char **buffer, const char *grouping, char thousandsSeparator,
                     const char *decimalPoint, size_t size, const char *format, va_list arguments)
    __attribute__((format(printf, 6, 0)));
/* The byte as a wide character through mbtowc; WEOF for EOF or a byte that does not convert. */
wint_t BsdPrintf_Btowc(int byte);
/* Releases a buffer the engine handed out (the float digits). */
void BsdPrintf_Free(void *buffer);
