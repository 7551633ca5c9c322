/*
 * Unicode strings: UTF-8 strings made from and turned into byte buffers in any supported
 * encoding. Strings are allocated with checked allocation and released with Unicode_Free.
 * Negative lengths (-1) mean "up to the encoding's terminator".
 */
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "unicodeTypes.h"

/* A new UTF-8 string from a buffer in the encoding; NULL for a NULL buffer, and (logged) for an
 * encoding the code-set engine in use cannot convert at all. Invalid input is substituted; a
 * conversion that still fails is logged with the escaped bytes and ends the process. */
char *Unicode_AllocWithLength(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding);
/* A new array of new UTF-8 strings. A negative count takes the entries up to and including the
 * NULL one, so the result is NULL-terminated too. */
char **Unicode_AllocList(char **list, ssize_t count, StringEncoding encoding);
/* A checked copy; NULL gives NULL. */
char *Unicode_Copy(const char *string);
/* The string itself: strings already are UTF-8. */
const char *Unicode_AsUTF8(const char *string);
void Unicode_Free(char *string);
/* Frees count entries, or those up to the NULL entry when count is negative, and the array. */
void Unicode_FreeList(char **list, ssize_t count);
size_t Unicode_LengthInBytes(const char *string);
/* Bytes up to the terminator: a 16-bit zero for the UTF-16 forms, a 32-bit zero for the UTF-32
 * forms, a zero byte otherwise. */
ssize_t Unicode_BufferLength(const void *buffer, StringEncoding encoding);
/* NULL is valid. */
bool Unicode_IsBufferValid(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding);
/* False only for US-ASCII with a byte of 0x80 or above. */
bool Unicode_IsValidASCII(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding);
/* True for NULL, else whether the string can be represented in the encoding. */
bool Unicode_CanEncode(const char *string, StringEncoding encoding);
/* New buffers in the encoding (free with free()), terminated for the encoding; NULL for NULL
 * input or text the encoding cannot represent. */
char *Unicode_ToEncodedBytes(const char *string, StringEncoding encoding);
char *Unicode_ToEncodedBytesN(const char *string, StringEncoding encoding, ssize_t lengthInBytes);
char *Unicode_ToEncodedBytesWithLength(const char *string, StringEncoding encoding,
                                       ssize_t lengthInBytes, size_t *encodedLength);
/* NULL when one non-NULL entry cannot be converted. */
char **Unicode_ToEncodedList(char *const *list, ssize_t count, StringEncoding encoding);
/* An upper bound of the bytes the string needs in the encoding, terminator included. */
size_t Unicode_BytesNeeded(const char *string, StringEncoding encoding);
/* Converts into a fixed buffer of size bytes, always terminated; true when everything fit. The
 * bytes written (terminator excluded) go to written when given. */
bool Unicode_CopyToBuffer(void *destination, const char *string, size_t size, size_t *written,
                          StringEncoding encoding);
/* A printable copy: control bytes, the backslash and bytes 0x7F-0xFF become "\xHH". NULL when
 * memory runs out. */
char *Unicode_EscapeBuffer(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding);
/* A UTF-8 string from ASCII text; with unescape, "\uXXXX", "\UXXXXXXXX" and "\<byte>" escapes
 * are decoded. */
char *Unicode_AllocFromEscapedLiteral(const char *text, bool unescape);
/* 16-bit units before the zero unit. */
size_t Unicode_UTF16Strlen(const utf16_t *string);
/* A checked copy; NULL gives NULL. */
utf16_t *Unicode_UTF16Strdup(const utf16_t *string);
