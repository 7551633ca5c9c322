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
/* The encoding number of the codeset layer's current code set. */
StringEncoding UnicodeGetLocalEncodingIndex(void);
