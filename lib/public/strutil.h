/*
 * String utilities: prefix and suffix tests, a token scanner over a running index, whole-string
 * number parsers, a human-readable size formatter, a size parser with unit letters, and
 * printf-style appending to a GrowBuf.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "growBuf.h"

bool StrUtil_StartsWith(const char *string, const char *prefix);
bool StrUtil_CaselessStartsWith(const char *string, const char *prefix);
bool StrUtil_EndsWith(const char *string, const char *suffix);
/* Longest line of the buffer, each line counted with its newline; an unterminated tail is a
 * line too. */
size_t StrUtil_LongestLineLength(const char *buffer, size_t length);

/* Skips delimiters from *index on and returns the next token as a new string (free with free()),
 * leaving *index on the byte after it; NULL at the end of the string. */
char *StrUtil_NextToken(unsigned int *index, const char *string, const char *delimiters);
/* The next token parsed by the matching StrUtil_Parse*; false when there is none or it does not
 * parse. */
bool StrUtil_NextInt32Token(int32_t *value, unsigned int *index, const char *string,
                            const char *delimiters);
bool StrUtil_NextInt64Token(int64_t *value, unsigned int *index, const char *string,
                            const char *delimiters);
bool StrUtil_NextUint32Token(uint32_t *value, unsigned int *index, const char *string,
                             const char *delimiters);

/* Whole-string parsers (base 0: decimal, "0x" hexadecimal, leading "0" octal). The value is
 * stored in every case; true only when the whole string was consumed and it was in range. */
bool StrUtil_ParseInt32(int32_t *value, const char *string);
bool StrUtil_ParseUint32(uint32_t *value, const char *string);
bool StrUtil_ParseSizeT(size_t *value, const char *string);
bool StrUtil_ParseInt64(int64_t *value, const char *string);
bool StrUtil_ParseUint64(uint64_t *value, const char *string);
bool StrUtil_ParseDouble(double *value, const char *string);
/* A decimal number at *cursor (trailing text allowed); advances the cursor past it. */
bool StrUtil_ScanUint32(uint32_t *value, const char **cursor);

/* A new string such as "1.5 KB", "1 MB" or "0 bytes" (free with free()). */
char *StrUtil_FormatSize(uint64_t size);
/* A size with an optional unit letter (B, K, M, G, T with an optional B, or S for sectors) as a
 * count of 512-byte sectors rounded to the nearest; a plain number counts in defaultUnitBytes. */
bool StrUtil_ParseCapacity(uint64_t *sectors, const char *string, uint64_t defaultUnitBytes);

/* Formats and appends to the buffer; the used length excludes the terminator that follows it.
 * False when memory runs out. */
bool StrUtil_VAppendf(GrowBuf *buffer, const char *format, va_list arguments)
    __attribute__((format(printf, 2, 0)));
bool StrUtil_Appendf(GrowBuf *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* As StrUtil_Appendf, but running out of memory ends the process. */
void StrUtil_CheckedAppendf(GrowBuf *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
