/*
 * The global configuration is read-only in this system: writes and sets end the process.
 */
#include "config.h"
#include "panic.h"

/* Crash reports name the module, not the build machine's path. */
#define CONFIG_UL_NOT_IMPLEMENTED() \
  Panic("NOT_IMPLEMENTED %s:%d\n", "lib/config/configUL", __LINE__)
#define CONFIG_UL_NOT_REACHED() Panic("NOT_REACHED %s:%d\n", "lib/config/configUL", __LINE__)

bool Config_Write(void) {
  CONFIG_UL_NOT_REACHED();
}

void Config_SetString(const char *, const char *, ...) {
  CONFIG_UL_NOT_IMPLEMENTED();
}

void Config_SetPathName(const char *, const char *, ...) {
  CONFIG_UL_NOT_IMPLEMENTED();
}

void Config_SetBool(bool, const char *, ...) {
  CONFIG_UL_NOT_IMPLEMENTED();
}

void Config_SetInt32(int32_t, const char *, ...) {
  CONFIG_UL_NOT_IMPLEMENTED();
}

void Config_SetInt64(int64_t, const char *, ...) {
  CONFIG_UL_NOT_IMPLEMENTED();
}
