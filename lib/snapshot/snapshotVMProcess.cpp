/*
 * What only the VM process itself does with a snapshot it takes while running: finishing or
 * undoing the take, and the record/replay bookkeeping of the new snapshot.
 */
#include <cstdlib>
#include <string>

#include "log.h"
#include "snapshotStateInt.h"
#include "util.h"

namespace {

// Completes or undoes a pending take and handles the record/replay data of its snapshot. Apart
// from SnapshotPendingCreateFree, the entry points answer INVAL outside the VM process. A
// SnapshotPendingCreate carries the open database and the new node between calls:
// Snapshot_AddTovanRecord puts a record on the node in memory and SnapshotTakeGetTovanData reads
// it back. Snapshot_TakeDone writes the database and frees the take, so it must come last.
// Snapshot_GetTovanData needs no take and reads the database instead.
bool InVMProcess() {
  return snapshotInVMProcess;
}

// The file name is a heap copy for the caller to free. The casts undo the signed storage in
// Snapshot_AddTovanRecord, so a counter above the signed range comes back unchanged.
void CopyTovan(const SnapshotTovanRecord &record, char **fileName, SnapshotTovanData *data) {
  *fileName = Util_SafeStrdup(record.fileName.c_str());
  *data = SnapshotTovanData{static_cast<uint64_t>(record.elapsedTime),
                            static_cast<uint64_t>(record.brCnt), static_cast<uint64_t>(record.eip),
                            static_cast<uint64_t>(record.ecx)};
}

}  // namespace

void SnapshotPendingCreateFree(SnapshotPendingCreate *take) {
  if (take != nullptr) {
    SnapshotConfigInfoRelease(take->info);
    delete take;
  }
}

// Once the arguments pass, the take is freed on success and failure alike; after the INVAL for bad
// arguments it still belongs to the caller. With success false the result is kSnapshotSuccess, and
// a failed cleanup is only logged.
SnapshotError Snapshot_TakeDone(SnapshotPendingCreate *take, bool success, int32_t *uid) {
  if (!InVMProcess() || take == nullptr || take->info == nullptr || take->node == nullptr ||
      uid == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  SnapshotConfigInfo *info = take->info;
  SnapshotNode *node = take->node;
  // Copied because the node may be gone after SnapshotDelete, while the log message still needs
  // the UID.
  int32_t newUid = node->uid;
  SnapshotError error = kSnapshotSuccess;
  if (success) {
    // A screenshot skips SnapshotFinishCreate, so its UID is handed out here.
    if (node->type == SNAPSHOT_TYPE_SCREENSHOT) {
      *uid = newUid;
    } else {
      error = SnapshotFinishCreate(info, node, take->takeFlags, uid);
    }
    if (!SnapshotFailed(error)) {
      error = SnapshotConfigInfoWrite(info);
    }
  }
  // A failed database write leads here as well, when *uid may already be set; the caller must
  // check the result before using it.
  if (!success || SnapshotFailed(error)) {
    /* A take that did not finish leaves neither the node nor the state file it wrote. */
    SnapshotError cleanup = SnapshotDelete(info, &newUid, 1, false, true);
    if (!SnapshotFailed(cleanup)) {
      cleanup = SnapshotConfigInfoWrite(info);
    }
    if (SnapshotFailed(cleanup)) {
      Log(SNAPSHOT_PREFIX "Could not clean up snapshot %s (uid %d): %s\n", info->configPath.c_str(),
          newUid, Snapshot_Err2String(cleanup));
    }
  }
  SnapshotPendingCreateFree(take);
  return error;
}

SnapshotError Snapshot_AddTovanRecord(SnapshotPendingCreate *take, uint64_t elapsedTime,
                                      uint64_t branchCount, uint64_t instructionPointer,
                                      uint64_t counterRegister, bool newFile, bool ownSession) {
  if (!InVMProcess() || take == nullptr || take->info == nullptr || take->node == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  SnapshotConfigInfo *info = take->info;
  SnapshotNode *node = take->node;
  // A node takes one record at most, which SnapshotTakeGetTovanData relies on.
  if (!node->tovans.empty()) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  std::string fileName;
  if (newFile) {
    // A VM named "vm" and UID 7 give "vm-state7.daff". The name must not exist yet in the search
    // path; only that fact matters, so the path found is freed at once.
    fileName = info->vmName + "-state" + std::to_string(node->uid) + ".daff";
    if (info->vmName.empty()) {
      return SnapshotKind(SNAPSHOT_ERROR_MEM);
    }
    char *found = nullptr;
    bool exists = SnapshotFindFileInSearchPath(info, fileName.c_str(), &found);
    free(found);
    if (exists) {
      return SnapshotKind(SNAPSHOT_ERROR_EXISTS);
    }
  } else {
    // Without a new file the record continues the current replay file, which must be known.
    fileName = info->replayFile;
    if (fileName.empty()) {
      return SnapshotKind(SNAPSHOT_ERROR_INVAL);
    }
  }
  std::string sessionName = fileName;
  const SnapshotNode *current = info->currentSnapshot;
  // Unless it starts its own session, the snapshot joins that of the current one. If that record
  // has no session name, its file name stands in, so "vm-state3.daff" becomes the session name.
  if (!ownSession && current != nullptr && !current->tovans.empty()) {
    const SnapshotTovanRecord &first = current->tovans.front();
    sessionName = first.sessionName.empty() ? first.fileName : first.sessionName;
  }
  SnapshotTovanRecord record;
  record.fileName = fileName;
  record.sessionName = sessionName;
  record.elapsedTime = static_cast<int64_t>(elapsedTime);
  record.brCnt = static_cast<int64_t>(branchCount);
  record.eip = static_cast<int64_t>(instructionPointer);
  record.ecx = static_cast<int64_t>(counterRegister);
  // All refusals lie above, so a failed call leaves the node and info unchanged.
  node->tovans.push_back(record);
  SnapshotConfigAddRef(info, fileName.c_str());
  return kSnapshotSuccess;
}

SnapshotError Snapshot_GetTovanData(const char *configPath, KeyLocatorCache *keyData,
                                    KeySafeUserRing *ring, int32_t uid, char **fileName,
                                    SnapshotTovanData *data) {
  if (!InVMProcess() || configPath == nullptr || uid <= 0 || fileName == nullptr ||
      data == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  *fileName = nullptr;
  SnapshotConfigInfo *info = nullptr;
  // Nothing is written, so the database is read without a lock.
  SnapshotError error = SnapshotConfigInfoReadWork(configPath, keyData, ring, SNAPSHOT_LOCK_NONE,
                                                   false, false, &info);
  if (SnapshotFailed(error)) {
    return error;
  }
  const SnapshotTovanRecord *record = SnapshotTovanForSnapshot(info, uid);
  if (record == nullptr) {
    error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
  } else {
    // The record is copied out while info is still held.
    CopyTovan(*record, fileName, data);
  }
  SnapshotConfigInfoRelease(info);
  return error;
}

SnapshotError SnapshotTakeGetTovanData(SnapshotPendingCreate *take, char **fileName,
                                       SnapshotTovanData *data) {
  if (!InVMProcess() || take == nullptr || take->node == nullptr || fileName == nullptr ||
      data == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  *fileName = nullptr;
  // Reads the node in memory, so the data is available before Snapshot_TakeDone writes it. No
  // record, or more than one, is INVAL.
  if (take->node->tovans.size() != 1) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  CopyTovan(take->node->tovans.front(), fileName, data);
  return kSnapshotSuccess;
}
