/*
 * UUIDs: 16-byte identifiers written into new disks and change-tracking files.
 *
 * Text forms: the spaced form "xx xx xx xx xx xx xx xx-xx xx xx xx xx xx xx xx" (47 characters)
 * and the dashed form 8-4-4-4-12. The style of a UUID sits in its first bytes: 0 location ("VM"),
 * 1 random ('R'), 2 ('B' and a caller's byte), 3 ('P' and a caller's byte).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#define UUID_SIZE 16
#define UUID_STYLE_LOCATION 0
#define UUID_STYLE_RANDOM 1
#define UUID_STYLE_B 2
#define UUID_STYLE_P 3

/* New strings below are freed with free(). */

/* The spaced form of 16 bytes. */
char *UUID_ConvertToText(const uint8_t id[UUID_SIZE]);
/* True, with the bytes stored, when text has the spaced form with 16 values each at most 255. */
bool UUID_ParseText(uint8_t id[UUID_SIZE], const char *text);
/* Writes the dashed form of a spaced text into buffer; buffer, or NULL when text does not parse. */
char *UUID_ConvertToRfcText(const char *text, char *buffer, size_t size);
/* A random UUID of style 1 in the spaced form. */
char *UUID_CreateRandom(void);
/* A random UUID of the given style; for styles 2 and 3 byte goes into byte 1. */
char *UUID_CreateStyled(uint8_t byte, int style);
/* The location UUID (style 0) of a file under an identity scheme 0 to 4; NULL for an unknown
 * scheme. */
char *UUID_Create(const char *path, int scheme);
/* A copy of the host identity text of scheme 4. */
char *UUID_GetHostIdentity(void);
/* True when the style is 2 or 3 and byte 1 equals byte. */
bool UUID_IsStyledWith(const uint8_t id[UUID_SIZE], uint8_t byte);
