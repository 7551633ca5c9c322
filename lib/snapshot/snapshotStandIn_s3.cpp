/*
 * Finishing a snapshot the VM process took: the least form, until the VM-process helpers land.
 */
#include "log.h"
#include "snapshotInt.h"

// Commits or rolls back a pending snapshot inside the VM process: on success it branches the disks
// and writes the configuration, while a failure at either step, or success being false, deletes
// the snapshot again. Once the argument check passes, pending and its info are consumed on every
// path.
SnapshotError Snapshot_TakeDone(SnapshotPendingCreate *pending, bool success, int32_t *uid) {
  if (!snapshotInVMProcess || pending == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  SnapshotConfigInfo *info = pending->info;
  SnapshotNode *node = pending->node;
  int32_t newUid = node->uid;
  SnapshotError error = kSnapshotSuccess;
  if (success) {
    // A SCREENSHOT snapshot skips the branching, so only its record is written.
    if (node->type != SNAPSHOT_TYPE_SCREENSHOT) {
      error = SnapshotFinishCreate(info, node, pending->takeFlags, &newUid);
    }
    if (!SnapshotFailed(error)) {
      error = SnapshotConfigInfoWrite(info);
    }
  }
  if (!success || SnapshotFailed(error)) {
    SnapshotError deleted = SnapshotDelete(info, &newUid, 1, false, true);
    if (SnapshotFailed(deleted)) {
      Log(SNAPSHOT_PREFIX "Could not clean up snapshot %s (uid %d): %s\n", info->configPath.c_str(),
          newUid, Snapshot_Err2String(deleted));
    }
  } else if (uid != nullptr) {
    *uid = newUid;
  }
  SnapshotConfigInfoRelease(info);
  delete pending;
  return error;
}
