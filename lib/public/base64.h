/*
 * Base64 of RFC 4648: standard alphabet, "=" padding.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Buffer size for encoding length bytes, terminator included. */
size_t Base64_EncodedLength(const uint8_t *data, size_t length);
/* Encodes into buffer with a terminator; false (and *encodedLength 0) when it does not fit. */
bool Base64_Encode(const uint8_t *data, size_t length, char *buffer, size_t size,
                   size_t *encodedLength);
/* A new terminated text (free with free()); false and NULL when memory runs out. */
bool Base64_EncodeAlloc(const uint8_t *data, size_t length, char **text);
/* Byte count the text decodes to, from its length and "=" padding. */
size_t Base64_DecodedLength(const char *text, size_t length);
/* Decodes a terminated text; white space is skipped and decoding ends at the first "=". False on
 * any other character or when the buffer is too small. */
bool Base64_Decode(const char *text, uint8_t *buffer, size_t size, size_t *decodedLength);
/* A new buffer (free with free()); false, NULL and 0 on failure. */
bool Base64_DecodeAlloc(const char *text, uint8_t **buffer, size_t *decodedLength);
/* True when every byte is a letter, a digit, "+", "/" or "=". */
bool Base64_ValidEncoding(const char *text, size_t length);
