/*
 * Stand-ins for the mount-point check and the unmount of a disk's mount path, until the
 * loop-device layer brings its own (umount(8) through a chain of links): this file is replaced
 * by it. The unmount here is a direct umount2(2) as root of a path the disk owns.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "err.h"
#include "id.h"
#include "log.h"
#include "posix.h"
#include "rireVuvur.h"
#include "rireVuvurInt.h"

int RireVuvurCheckMountPoint(const char *path) {
  struct stat status;
  if (Posix_Lstat(path, &status) != 0) {
    int error = errno;
    Log("LIBFUSE   : Cannot retrieve information about %s: %s.\n", path, Err_ErrnoToString(error));
    return error;
  }
  if (!S_ISDIR(status.st_mode)) {
    Log("LIBFUSE   : Requested mount point %s is not a directory.\n", path);
    return ENOTDIR;
  }
  if (Posix_Access(path, W_OK) != 0) {
    int error = errno;
    Log("LIBFUSE   : Insufficient permissions to use %s as a mount point: %s\n", path,
        Err_ErrnoToString(error));
    return error;
  }
  if ((status.st_mode & S_ISVTX) != 0 && status.st_uid != getuid()) {
    Log("LIBFUSE   : Requested mount point %s is not safe.\n", path);
    return EACCES;
  }
  return 0;
}

int RireVuvurUnmountPath(FuseDiskHandle *handle, const char *mountPoint) {
  char *realPath = realpath(mountPoint, nullptr);
  if (realPath == nullptr) {
    return errno == ENOENT || errno == ENOTDIR ? RIREVUVUR_MOUNTPT_NOT_FOUND : RIREVUVUR_SYSTEM;
  }
  bool owned = handle->mountPath != nullptr && strcmp(realPath, handle->mountPath) == 0;
  for (FusePartitionMount *mount = handle->partitionMounts; !owned && mount != nullptr;
       mount = mount->next) {
    owned = mount->mountPath != nullptr && strcmp(realPath, mount->mountPath) == 0;
  }
  int result = RIREVUVUR_PERM;
  if (owned) {
    uid_t saved = Id_BeginRoot();
    result = umount2(realPath, UMOUNT_NOFOLLOW) == 0 ? RIREVUVUR_SUCCESS : RIREVUVUR_UMOUNT;
    Id_EndRoot(saved);
  } else {
    Log("Failing unmount because mount point '%s' doesn't belongto disk '%s'\n", realPath,
        handle->backingPath);
  }
  free(realPath);
  return result;
}
