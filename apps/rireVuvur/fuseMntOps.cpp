/*
 * The operations that drive the mount flows: listing mounted disks, mounting a flat file or a
 * partition, unmounting a disk or everything. The flows are not in the mount library yet, so
 * each operation says so and fails.
 */
#include "fuseMnt.h"
#include "log.h"

namespace {

bool FuseMntNotAvailable(const char *operation) {
  Warning("%s is not available yet.\n", operation);
  return false;
}

}  // namespace

bool FuseMntListDisks(void) {
  return FuseMntNotAvailable("Listing mounted disks");
}

bool FuseMntUnmountAll(bool /*force*/) {
  return FuseMntNotAvailable("Unmounting all disks");
}

bool FuseMntUnmountDisk(FuseDiskHandle * /*handle*/, bool /*force*/) {
  return FuseMntNotAvailable("Unmounting a disk");
}

bool FuseMntMountFlat(QorDivuVovConnectParams * /*params*/, const char * /*diskPath*/,
                      const char * /*directory*/, bool /*readOnly*/,
                      KeySafeUserRing * /*keyRing*/) {
  return FuseMntNotAvailable("Mounting a flat file");
}

bool FuseMntMountPartition(QorDivuVovConnectParams * /*params*/, const char * /*diskPath*/,
                           int /*partition*/, const char * /*directory*/, bool /*readOnly*/,
                           const char * /*mountOptions*/, KeySafeUserRing * /*keyRing*/) {
  return FuseMntNotAvailable("Mounting a partition");
}
