/*
 * Stand-ins for the disk data base operations on a disk handle: until the library keeps open
 * disks, no handle exists and every operation answers that the library is not initialised.
 * The handle layer replaces this file.
 */
#include "divuVov.h"

DivuVovError DivuVov_DBGet(DiskHandle *handle, const char *key, char **value) {
  (void)handle;
  (void)key;
  if (value != nullptr) {
    *value = nullptr;
  }
  return DivuVov_MakeError(DIVUVOV_NOINIT, 0, 0);
}

DivuVovError DivuVov_DBSet(DiskHandle *handle, const char *key, const char *value) {
  (void)handle;
  (void)key;
  (void)value;
  return DivuVov_MakeError(DIVUVOV_NOINIT, 0, 0);
}

DivuVovError DivuVov_DBRemove(DiskHandle *handle, const char *key) {
  (void)handle;
  (void)key;
  return DivuVov_MakeError(DIVUVOV_NOINIT, 0, 0);
}

char **DivuVov_DBEnum(DiskHandle *handle) {
  (void)handle;
  return nullptr;
}
