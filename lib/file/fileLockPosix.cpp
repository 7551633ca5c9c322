/*
 * Host pieces of the file locks: path normalisation, execution ids, machine ids, error
 * messages and the device locks.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file.h"
#include "fileLock.h"
#include "msgList.h"
#include "err.h"

void FileLock_AppendErrorMsg(MsgList **msgs, int err) {
  if (msgs == nullptr) {
    return;
  }
  MsgList_Append(msgs, "@&!*@*@(msg.fileLock.posix)A file locking error (%d) has occurred: %s.",
                 err, Err_ErrnoToString(err));
}

char *FileLock_NormalizePath(const char *filePath) {
  return filePath == nullptr ? nullptr : File_FullPath(filePath);
}

char *FileLock_GetExecutionID(int pid) {
  std::string id = std::to_string(pid) + "-0";
  return strdup(id.c_str());
}

bool FileLock_ParseExecutionID(const char *executionID, int *pid, uint64_t *startTime) {
  int value = 0;
  if (executionID == nullptr || sscanf(executionID, "%d", &value) != 1 || value < 0) {
    return false;
  }
  *pid = value;
  *startTime = 0;
  return true;
}

bool FileLockValidExecutionID(const char *executionID) {
  (void)executionID;
  return true;
}

bool OldMachineIDMatch(const char *hostMachineID, const char *otherMachineID) {
  return strcmp(hostMachineID, otherMachineID) == 0;
}

const char *FileLockGetMachineID(void) { return "AAAAAAAAAAAAAAAA"; }

int FileLock_DeviceLock(const char *deviceName) {
  (void)deviceName;
  return -1;
}

bool FileLock_DeviceUnlock(const char *deviceName) {
  (void)deviceName;
  return false;
}

void FileLock_SetDeviceLockDirectory(const char *directory) { (void)directory; }
