/*
 * Helpers shared by the files of the Unicode layer.
 */
#pragma once

#include <sys/types.h>

#include "unicodeTypes.h"

/* Conversion of a buffer to a new UTF-8 string. The lenient mode substitutes invalid input; the
 * strict mode gives NULL for it. */
char *UnicodeAllocInternal(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding,
                           bool strict);
/* A name of the encoding that the codeset layer's engine in use opens: the preferred name, else
 * the first other name of its row that opens; NULL when none does. */
const char *UnicodeConverterName(StringEncoding encoding);
/* The encoding number of the codeset layer's current code set. */
StringEncoding UnicodeGetLocalEncodingIndex(void);

/* Whether an encoding is one of the UTF-16 or UTF-32 forms (either byte order or native). */
inline bool UnicodeIsUtf16(StringEncoding encoding) {
  return encoding == STRING_ENCODING_UTF16_LE || encoding == STRING_ENCODING_UTF16_BE ||
         encoding == STRING_ENCODING_UTF16;
}
inline bool UnicodeIsUtf32(StringEncoding encoding) {
  return encoding == STRING_ENCODING_UTF32_LE || encoding == STRING_ENCODING_UTF32_BE ||
         encoding == STRING_ENCODING_UTF32;
}
