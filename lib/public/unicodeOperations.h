/*
 * Operations on UTF-8 strings that count in code points. Indexes and lengths are code points;
 * a negative length means "to the end of the string". Every result is a new string owned by the
 * caller (free with Unicode_Free).
 */
#pragma once

#include <sys/types.h>

#include "str.h"
#include "unicodeTypes.h"

/* -1 for invalid UTF-8. */
ssize_t Unicode_LengthInCodePoints(const char *string);
/* Code points [start, start + length). A start below 0 or past the end is the end; a negative
 * length or one past the end runs to the end. Invalid UTF-8 ends the process. */
char *Unicode_Substr(const char *string, ssize_t start, ssize_t length);
/* The destination's first destinationStart code points, the source range, then the destination
 * from destinationStart + destinationLength on. */
char *Unicode_ReplaceRange(const char *destination, ssize_t destinationStart,
                           ssize_t destinationLength, const char *source, ssize_t sourceStart,
                           ssize_t sourceLength);
/* The code-point index of the first (last) occurrence of the find range inside the string
 * range, or -1. An empty find range is found at the range start. Invalid UTF-8 ends the
 * process. */
ssize_t Unicode_FindSubstrInRange(const char *string, ssize_t start, ssize_t length,
                                  const char *find, ssize_t findStart, ssize_t findLength);
ssize_t Unicode_FindLastSubstrInRange(const char *string, ssize_t start, ssize_t length,
                                      const char *find, ssize_t findStart, ssize_t findLength);
/* -1, 0 or 1 by code point, with simple case folding when ignoreCase is set; -1 when either
 * string cannot be converted. */
int Unicode_CompareRange(const char *string1, ssize_t start1, ssize_t length1, const char *string2,
                         ssize_t start2, ssize_t length2, bool ignoreCase);
/* A new formatted string; NULL on failure. */
char *Unicode_Format(const char *format, ...) STR_PRINTF(1, 2);
/* The concatenation of first and the further strings up to the NULL one; NULL when first is
 * NULL. */
char *Unicode_Join(const char *first, ...) __attribute__((sentinel));
