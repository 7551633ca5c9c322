/*
 * Cloning a virtual machine is not available yet: the call checks its arguments and refuses.
 */
#include "log.h"
#include "snapshot.h"

SnapshotError Snapshot_Clone(const char *configPath, KeyLocatorCache * /* keyData */,
                             KeySafeUserRing * /* ring */, int /* uid */, int cloneType,
                             const char *destinationPath, const char * /* displayName */,
                             const SnapshotCloneCryptoSpec * /* cryptoSpec */,
                             SnapshotCloneProgressFunc /* progress */, void * /* progressData */) {
  if (cloneType >= 3 || configPath == nullptr || destinationPath == nullptr) {
    return {SNAPSHOT_ERROR_INVAL, 0};
  }
  Log("SNAPSHOT: %s: cloning a virtual machine is not supported.\n", "Snapshot_Clone");
  return {SNAPSHOT_ERROR_INVAL, 0};
}
