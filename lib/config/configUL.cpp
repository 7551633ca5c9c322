/*
 * The global configuration is read-only in this system: writes and sets end the process.
 */
#include "config.h"
#include "panic.h"

bool Config_Write(void) {
  NOT_REACHED();
}

void Config_SetString(const char *, const char *, ...) {
  NOT_IMPLEMENTED();
}

void Config_SetPathName(const char *, const char *, ...) {
  NOT_IMPLEMENTED();
}

void Config_SetBool(bool, const char *, ...) {
  NOT_IMPLEMENTED();
}

void Config_SetInt32(int32_t, const char *, ...) {
  NOT_IMPLEMENTED();
}

void Config_SetInt64(int64_t, const char *, ...) {
  NOT_IMPLEMENTED();
}
