/*
 * CryptoDict: the small name/value list in which keys, wrapped data, key locators and key rings
 * are written as text. Its values are secrets: every string it holds is overwritten with zeros
 * before it is freed.
 *
 * Text form: items "name=value", joined by ":" (nothing after the last) or each followed by
 * "\n". Bytes below 0x20, above 0x7e and the characters "%", ":" and "=" are written as "%"
 * and two lowercase hexadecimal digits.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto.h"

struct CryptoDict;
struct CryptoDictIterator;

/* The value CryptoDict_Get returns for a missing name; compare addresses to test for absence. */
extern const char CryptoDict_NotFound[1];

/* An empty dictionary with the failure flag clear; 5 when memory runs out. */
CryptoError CryptoDict_Create(CryptoDict **dict);
/* Wipes every name and value, then frees them and the dictionary. NULL is allowed. */
void CryptoDict_Free(CryptoDict *dict);
/* The sticky failure flag: set when an insertion ran out of memory, never cleared. A dictionary
 * whose flag is set must not be exported. */
bool CryptoDict_HasFailed(const CryptoDict *dict);

/* Stores copies. An existing name keeps its place and takes the new value. 5 (and the flag set)
 * when memory runs out. */
CryptoError CryptoDict_Set(CryptoDict *dict, const char *name, const char *value);
/* The value is the number in decimal. */
CryptoError CryptoDict_SetUint(CryptoDict *dict, const char *name, unsigned long number);
/* The value is the Base64 text of the bytes; 1 when encoding fails. */
CryptoError CryptoDict_SetBase64(CryptoDict *dict, const char *name, const uint8_t *bytes,
                                 size_t length);

/* The stored value (owned by the dictionary), or CryptoDict_NotFound. */
const char *CryptoDict_Get(CryptoDict *dict, const char *name);
/* The value as an unsigned 32-bit number (strtoul, base 0: "0x" hexadecimal and leading-zero
 * octal accepted; empty reads as 0). 10 when the name is missing, 1 when text is left over or
 * the number does not fit; the number is 0 on failure. */
CryptoError CryptoDict_GetUint(CryptoDict *dict, const char *name, uint32_t *number);
/* The value decoded from Base64 into a new buffer (free with Crypto_WipeAndFree). 10 when the
 * name is missing, 1 when it does not decode, 5 for memory; outputs cleared on failure. */
CryptoError CryptoDict_GetBase64(CryptoDict *dict, const char *name, uint8_t **bytes,
                                 size_t *length);

/* The text form in a new buffer of *length + 1 bytes (NUL-terminated). The caller wipes and
 * frees it (Crypto_WipeAndFree). 5 when memory runs out. */
CryptoError CryptoDict_Export(const CryptoDict *dict, bool newline, char **text, size_t *length);
/* Adds the items of text[0 .. length). Any run of "\n", "\r" and ":" separates items; an item
 * without "=" is a name with the empty value; later items replace earlier ones of the same name.
 * 5 (and the flag set) when memory runs out; the items stored before stay. */
CryptoError CryptoDict_Parse(CryptoDict *dict, const char *text, size_t length);
/* Create and Parse; on failure *dict is NULL. */
CryptoError CryptoDict_Import(const char *text, size_t length, CryptoDict **dict);

/* A cursor at the first entry; NULL when memory runs out. */
CryptoDictIterator *CryptoDict_IterateBegin(CryptoDict *dict);
/* True while the cursor stands at an entry. */
bool CryptoDict_IterateHasMore(const CryptoDictIterator *iterator);
/* The entry's strings (owned by the dictionary), then advances; false with both NULL at the
 * end. */
bool CryptoDict_IterateNext(CryptoDictIterator *iterator, const char **name, const char **value);
void CryptoDict_IterateEnd(CryptoDictIterator *iterator);

/* Zeroes length bytes and frees the buffer (NULL allowed). */
void Crypto_WipeAndFree(void *buffer, size_t length);
/* Zeroes the string over its length and frees it (NULL allowed). */
void Crypto_WipeAndFreeString(char *string);
