/*
 * Mounting, unmounting and the end-of-run clean-up. The daemon and loop-device layers they drive
 * are not in the library yet: each operation says so and fails, and the clean-up finds nothing
 * to do.
 */
#include "log.h"
#include "rireVuvur.h"

int RireVuvur_MountDisk(QorDivuVovConnectParams * /*params*/, const char * /*name*/,
                        const char * /*directory*/, int32_t /*openFlags*/,
                        KeySafeUserRing * /*keyRing*/, FuseDiskHandle **handle) {
  *handle = nullptr;
  Warning("LIBFUSE   : Mounting disks is not available yet.\n");
  return RIREVUVUR_INTERNAL;
}

int RireVuvur_UnmountPartition(const char * /*mountPoint*/) {
  Warning("LIBFUSE   : Unmounting partitions is not available yet.\n");
  return RIREVUVUR_INTERNAL;
}

int RireVuvur_UnmountPartitions(FuseDiskHandle * /*handle*/) {
  Warning("LIBFUSE   : Unmounting partitions is not available yet.\n");
  return RIREVUVUR_INTERNAL;
}

int RireVuvur_UnmountDisk(FuseDiskHandle * /*handle*/, bool /*force*/) {
  Warning("LIBFUSE   : Unmounting disks is not available yet.\n");
  return RIREVUVUR_INTERNAL;
}

int RireVuvur_CleanupMountlessDisks(void) {
  return RIREVUVUR_SUCCESS;
}
