/*
 * Password wrapping: data encrypted and authenticated under a key derived from a password, kept
 * as CryptoDict text ("type=wrappedData:pass2key=...:cipher=...:rounds=...:salt=...:mac=...:
 * data=..."). Wrapping uses PBKDF2-HMAC-SHA-1 with 1000 rounds and an 8-byte salt, AES-128 and
 * HMAC-SHA-1; unwrapping takes every parameter from the text.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto.h"

/* The wrapped text of data in a new NUL-terminated buffer (*length excludes the NUL; free with
 * Crypto_WipeAndFree). */
CryptoError Crypto_PasswordWrapData(const char *password, size_t passwordLength,
                                    const uint8_t *data, size_t dataLength, char **text,
                                    size_t *length);
/* The data of a wrapped text in a new buffer (free with Crypto_WipeAndFree). A missing item gives
 * 10, an unknown algorithm 2, a bad number (also a round count of 0 or above the accepted bound)
 * or bad Base64 1, and a wrong password (or damaged data) 7. */
CryptoError Crypto_PasswordUnwrapData(const char *password, size_t passwordLength, const char *text,
                                      size_t length, uint8_t **data, size_t *dataLength);
/* A key from its dictionary forms: an exported symmetric key ("type=key"), or wrapped data
 * ("type=wrappedData", which needs the password: 6 without one) holding any exported key. 2 for
 * any other text. */
CryptoError ImportEncryptedKey(const char *bytes, size_t length, const char *password,
                               CryptoKey **key);
