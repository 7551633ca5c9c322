/*
 * Config getters: printf-format keys in front of the preference getters.
 */
#include "config.h"

#include <cstdarg>

#include "panic.h"
#include "preference.h"
#include "str.h"

namespace {

// Size in bytes of the stack buffer each getter formats its key into, terminator included.
constexpr size_t kKeySize = 1024;

/* Formats a key; one that does not fit is cut by the bounded formatter. */
void ConfigFormatKey(char (&key)[kKeySize], const char *keyFormat, va_list arguments) {
  // The array reference parameter keeps sizeof at 1024; with a plain pointer it would yield the
  // pointer's size and cut keys short.
  Str_Vsnprintf(key, sizeof key, keyFormat, arguments);
}

}  // namespace

// A macro because va_start has to run in the variadic function itself. The buffer is declared
// outside the do block so that it is still in scope for the lookup that follows.
#define CONFIG_FORMAT_KEY(key, keyFormat)       \
  char key[kKeySize];                           \
  do {                                          \
    va_list arguments;                          \
    va_start(arguments, keyFormat);             \
    ConfigFormatKey(key, keyFormat, arguments); \
    va_end(arguments);                          \
  } while (0)

// The key is always parsed as a format, so a literal percent sign must be doubled.
char *Config_GetString(const char *defaultValue, const char *keyFormat, ...) {
  CONFIG_FORMAT_KEY(key, keyFormat);
  return Preference_GetString(defaultValue, key);
}

// Performs the same lookup as Config_GetString.
char *Config_GetAsString(const char *defaultValue, const char *keyFormat, ...) {
  CONFIG_FORMAT_KEY(key, keyFormat);
  return Preference_GetString(defaultValue, key);
}

char *Config_GetExpandedString(const char *defaultValue, const char *keyFormat, ...) {
  CONFIG_FORMAT_KEY(key, keyFormat);
  return Preference_GetExpandedString(defaultValue, key);
}

bool Config_GetBool(bool defaultValue, const char *keyFormat, ...) {
  CONFIG_FORMAT_KEY(key, keyFormat);
  return Preference_GetBool(defaultValue, key);
}

// For example, a default of 5 with "disk%d.size" and 2 looks up "disk2.size", passing 5 along as
// the default.
int32_t Config_GetInt32(int32_t defaultValue, const char *keyFormat, ...) {
  CONFIG_FORMAT_KEY(key, keyFormat);
  return Preference_GetInt32(defaultValue, key);
}

int64_t Config_GetInt64(int64_t defaultValue, const char *keyFormat, ...) {
  CONFIG_FORMAT_KEY(key, keyFormat);
  return Preference_GetInt64(defaultValue, key);
}

double Config_GetDouble(double defaultValue, const char *keyFormat, ...) {
  CONFIG_FORMAT_KEY(key, keyFormat);
  return Preference_GetDouble(defaultValue, key);
}

int Config_GetTriState(int defaultValue, const char *keyFormat, ...) {
  CONFIG_FORMAT_KEY(key, keyFormat);
  return Preference_GetTriState(defaultValue, key);
}

// Takes no default, since only the formatted key is passed on.
bool Config_NotSet(const char *keyFormat, ...) {
  CONFIG_FORMAT_KEY(key, keyFormat);
  return Preference_NotSet(key);
}
