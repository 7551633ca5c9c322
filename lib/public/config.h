/*
 * Config: the preference getters with printf-format keys (formatted into 1024 bytes).
 */
#pragma once

#include <cstdint>

#include "str.h"

/* Looks up typed settings by a key that is built for each call from a printf format and its
   arguments: "disk%d.size" with 2 asks for "disk2.size". The getters take the fallback value first
   and the key format second, so a literal percent sign in a key must be doubled. */
char *Config_GetString(const char *defaultValue, const char *keyFormat, ...) STR_PRINTF(2, 3);
char *Config_GetAsString(const char *defaultValue, const char *keyFormat, ...) STR_PRINTF(2, 3);
char *Config_GetExpandedString(const char *defaultValue, const char *keyFormat, ...)
    STR_PRINTF(2, 3);
bool Config_GetBool(bool defaultValue, const char *keyFormat, ...) STR_PRINTF(2, 3);
int32_t Config_GetInt32(int32_t defaultValue, const char *keyFormat, ...) STR_PRINTF(2, 3);
int64_t Config_GetInt64(int64_t defaultValue, const char *keyFormat, ...) STR_PRINTF(2, 3);
double Config_GetDouble(double defaultValue, const char *keyFormat, ...) STR_PRINTF(2, 3);
/* Default and result are int because a bool could not carry a third state. */
int Config_GetTriState(int defaultValue, const char *keyFormat, ...) STR_PRINTF(2, 3);
/* With no default in front, the format is argument 1 and its values start at 2. */
bool Config_NotSet(const char *keyFormat, ...) STR_PRINTF(1, 2);

/* The global configuration cannot be written in this system: each of these ends in Panic. */
bool Config_Write(void);
/* Value and key format are both const char *, so swapping them still compiles; only the second is
   a format. */
void Config_SetString(const char *value, const char *keyFormat, ...) STR_PRINTF(2, 3);
void Config_SetPathName(const char *value, const char *keyFormat, ...) STR_PRINTF(2, 3);
void Config_SetBool(bool value, const char *keyFormat, ...) STR_PRINTF(2, 3);
void Config_SetInt32(int32_t value, const char *keyFormat, ...) STR_PRINTF(2, 3);
void Config_SetInt64(int64_t value, const char *keyFormat, ...) STR_PRINTF(2, 3);
