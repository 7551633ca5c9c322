/*
 * UUIDs: text forms, random and location identifiers, the host identity.
 */
#include "uuid.h"

#include "panic.h"

char *UUID_ConvertToText(const uint8_t *) { NOT_IMPLEMENTED(); }
bool UUID_ParseText(uint8_t *, const char *) { NOT_IMPLEMENTED(); }
char *UUID_ConvertToRfcText(const char *, char *, size_t) { NOT_IMPLEMENTED(); }
char *UUID_CreateRandom(void) { NOT_IMPLEMENTED(); }
char *UUID_CreateStyled(uint8_t, int) { NOT_IMPLEMENTED(); }
char *UUID_Create(const char *, int) { NOT_IMPLEMENTED(); }
char *UUID_GetHostIdentity(void) { NOT_IMPLEMENTED(); }
bool UUID_IsStyledWith(const uint8_t *, uint8_t) { NOT_IMPLEMENTED(); }
