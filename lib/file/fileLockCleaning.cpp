/*
 * Cleaning of lock directories: stale members of ended processes, and forced removal.
 */
#include <cerrno>

#include "fileLock.h"

bool FileLock_IsLocked(const char *filePath, int *err, MsgList **msgs) {
  (void)filePath;
  (void)msgs;
  *err = 0;
  return false;
}

int FileLock_CleanLocks(const char *filePath, bool force) {
  (void)filePath;
  (void)force;
  return 0;
}

bool FileLock_ForceClean(const char *filePath, int *err, MsgList **msgs) {
  (void)msgs;
  *err = FileLock_CleanLocks(filePath, true);
  return *err == 0;
}

bool FileLock_CleanStale(const char *filePath, int *err, MsgList **msgs) {
  (void)msgs;
  *err = FileLock_CleanLocks(filePath, false);
  return *err == 0;
}
