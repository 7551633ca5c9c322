/*
 * Raw-device facts: whether a path is a block device, and its capacity.
 */
#include "deviceCreate.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "log.h"
#include "objLib.h"
#include "posix.h"

bool DeviceCreate_IsBlockDevice(const char *path) {
  struct stat status;
  return path != nullptr && Posix_Stat(path, &status) == 0 && S_ISBLK(status.st_mode);
}

DivuVovError DeviceCreate_GetCapacity(uint32_t handleId, uint64_t *capacity) {
  uint64_t bytes = 0;
  ObjLibIoctlRequest request = {};
  request.command = BLKGETSIZE64;
  request.argument = &bytes;
  ObjLibError error = ObjLib_Ioctl(handleId, &request);
  if (ObjLib_IsSuccess(error)) {
    *capacity = bytes / 512;
    return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
  }
  unsigned long sectors = 0;
  request = {};
  request.command = BLKGETSIZE;
  request.argument = &sectors;
  error = ObjLib_Ioctl(handleId, &request);
  if (ObjLib_IsSuccess(error)) {
    *capacity = sectors;
    return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
  }
  Log("DIVUVOV-DEVCRL: Unable to retrieve capacity.\n");
  return DivuVov_MakeError(DIVUVOV_OBJLIB, static_cast<uint32_t>(error),
                           static_cast<uint32_t>(error >> 32));
}
