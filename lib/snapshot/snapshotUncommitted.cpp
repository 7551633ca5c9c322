/*
 * Uncommitted snapshots and the tier membership of snapshots. A snapshot taken uncommitted lives
 * in a mirror of the snapshot database ("<name>.quen.usd") until it is committed or rolled back;
 * meanwhile this process refuses every other change to the tree. Tier membership is the list of
 * rolling tiers each snapshot belongs to; a tier is trimmed to its maximum by dropping its oldest
 * snapshots.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "file.h"
#include "log.h"
#include "snapshotInt.h"

// Deletes a snapshot that lives in the mirror database, and edits the list of rolling tiers on
// each snapshot. Cleanup and rollback share DeleteMirrorSnapshot; rollback then also clears the
// UID in the main database and this process-wide variable, which must be nonzero for a rollback to
// start. The tier operations that take a config path ask Refusal first, read the database under a
// read-write lock, change nodes in memory, write and release. Their edits stay in memory until
// SnapshotConfigInfoWrite, and the release is reached with info still null after a refusal.
int32_t snapshotUncommittedUID = 0;

namespace {

// The suffix is appended to the whole database path, so "/vm/a.quen" gives "/vm/a.quen.usd". An
// empty result means the database path could not be found. The C string is owned here and freed
// once copied.
std::string MirrorPath(const char *configPath) {
  char *path = nullptr;
  if (SnapshotFailed(SnapshotConfigGetQuenPath(configPath, &path))) {
    return "";
  }
  std::string mirror = std::string(path) + ".usd";
  free(path);
  return mirror;
}

/* Deletes the uncommitted snapshot recorded in the mirror database, then the mirror itself. A
 * missing mirror is nothing to do. */
SnapshotError DeleteMirrorSnapshot(const char *configPath, KeyLocatorCache *keyData,
                                   KeySafeUserRing *ring, const char *function, bool rollback) {
  std::string mirror = MirrorPath(configPath);
  // A failed path lookup counts as a missing mirror, so it also ends in success.
  if (mirror.empty() || !File_Exists(mirror.c_str())) {
    return kSnapshotSuccess;
  }
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = SnapshotConfigInfoReadWork(configPath, keyData, ring,
                                                   SNAPSHOT_LOCK_READWRITE, true, false, &info);
  if (SnapshotFailed(error)) {
    // Only a rollback hears of an unreadable mirror. Either way the return comes before the
    // unlink, so the mirror file stays on disk.
    return rollback ? error : kSnapshotSuccess;
  }
  SnapshotConfigInfoExpand(info, true);
  int32_t uid = info->uncommittedUID;
  // A UID of 0 means the mirror records no uncommitted snapshot; then only the mirror file is
  // removed.
  if (uid != 0) {
    error = SnapshotDelete(info, &uid, 1, false, false);
    if (SnapshotFailed(error)) {
      if (rollback) {
        Log(SNAPSHOT_PREFIX "%s: failed to delete uncommitted snapshot: %s\n", function,
            Snapshot_Err2String(error));
      } else {
        Log(SNAPSHOT_PREFIX "%s: error removing uncommitted snapshot %u: %s.\n", function,
            static_cast<uint32_t>(uid), Snapshot_Err2String(error));
      }
    }
  }
  // The info read from the mirror is released before its file goes. The unlink runs even after a
  // failed deletion, and its own failure is logged without changing the result.
  SnapshotConfigInfoRelease(info);
  if (File_UnlinkIfExists(mirror.c_str()) != 0) {
    if (rollback) {
      Log(SNAPSHOT_PREFIX "%s: failed to remove mirror snapshot database (%d).\n", function, uid);
    } else {
      Log(SNAPSHOT_PREFIX "%s: unable to remove mirror snapshot database '%s'.\n", function,
          mirror.c_str());
    }
  }
  return error;
}

// Passed through the tree walk as untyped data: tierUid is the input, the rest is the result. The
// time has a meaning only while oldest is not null.
struct OldestState {
  int32_t tierUid;
  SnapshotNode *oldest;
  uint64_t oldestTime;
  int count;
};

// Widening before the shift keeps the high half: high 1 and low 5 give 4294967301.
uint64_t CreateTime(const SnapshotNode *node) {
  return static_cast<uint64_t>(node->createTimeHigh) << 32 | node->createTimeLow;
}

bool VisitOldest(SnapshotNode *node, void *data) {
  auto *state = static_cast<OldestState *>(data);
  for (int32_t tier : node->tierUids) {
    if (tier != state->tierUid) {
      continue;
    }
    state->count++;
    // The null test lets the first match in whatever its time, since oldestTime starts at 0 and
    // nothing is below that. The strict comparison keeps the earlier visited node on a tie, and a
    // node listing the tier twice is counted twice but compared once.
    if (state->oldest != node &&
        (state->oldest == nullptr || CreateTime(node) < state->oldestTime)) {
      state->oldest = node;
      state->oldestTime = CreateTime(node);
    }
  }
  return true;
}

/* The snapshots in the tier (once per occurrence) and the oldest of them; on equal times the
 * first in a depth-first walk. */
OldestState FindOldest(SnapshotConfigInfo *info, int32_t tierUid) {
  OldestState state{tierUid, nullptr, 0, 0};
  SnapshotTreeIterate(info->root, VisitOldest, &state);
  return state;
}

// Walk callback of Snapshot_KillTier; data points to the tier UID, and repeated entries of it go
// together.
bool RemoveTierEverywhere(SnapshotNode *node, void *data) {
  int32_t tierUid = *static_cast<int32_t *>(data);
  std::erase(node->tierUids, tierUid);
  return true;
}

/* The refusals of the tier-membership operations: a uid of 0 is INVAL too. */
SnapshotError Refusal(const char *configPath, int32_t uid) {
  // A refused change outranks a bad argument: INVAL for a uid of 0 is given only when changes are
  // allowed.
  SnapshotError error = SnapshotChangeRefusal(configPath);
  return !SnapshotFailed(error) && uid == 0 ? SnapshotKind(SNAPSHOT_ERROR_INVAL) : error;
}

}  // namespace

// The result is dropped, and an unreadable mirror is not even logged. Neither the main database
// nor snapshotUncommittedUID is touched here.
void SnapshotCleanupUncommitted(const char *configPath, KeyLocatorCache *keyData,
                                KeySafeUserRing *ring) {
  DeleteMirrorSnapshot(configPath, keyData, ring, "SnapshotCleanupUncommitted", false);
}

// The uid is matched against the main database only; what gets deleted is the UID the mirror
// itself records.
SnapshotError Snapshot_RollbackSnapshot(const char *configPath, KeyLocatorCache *keyData,
                                        KeySafeUserRing *ring, int32_t uid) {
  const char *function = "Snapshot_RollbackSnapshot";
  if (configPath == nullptr || uid == 0 || snapshotUncommittedUID == 0) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  // The main database is handled even if this fails; the error is held back and returned at the
  // end.
  SnapshotError error = DeleteMirrorSnapshot(configPath, keyData, ring, function, true);
  SnapshotConfigInfo *info = nullptr;
  SnapshotError readError =
      SnapshotConfigInfoRead(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, &info);
  if (!SnapshotFailed(readError)) {
    // On a mismatch the main database stays as it is, and the warning alone does not make the
    // rollback fail.
    if (info->uncommittedUID == uid) {
      info->uncommittedUID = 0;
      readError = SnapshotConfigInfoWrite(info);
    } else {
      Warning(SNAPSHOT_PREFIX "%s: inconsistent snapshot database: uncommitted id mismatch.\n",
              function);
    }
  }
  SnapshotConfigInfoRelease(info);
  // Cleared whatever the outcome, so a second rollback gets INVAL instead of repeating the work.
  snapshotUncommittedUID = 0;
  // A mirror error takes precedence over one from the main database.
  if (!SnapshotFailed(error)) {
    error = readError;
  }
  if (SnapshotFailed(error)) {
    SnapshotLogFailure(function, error);
  }
  return error;
}

// Refuses an unknown snapshot and one already in the tier with INVAL. The second check keeps a UID
// from being listed twice, which FindOldest would count as two snapshots.
SnapshotError Snapshot_AddSnapshotToTier(const char *configPath, KeyLocatorCache *keyData,
                                         KeySafeUserRing *ring, int32_t snapshotUid,
                                         int32_t tierUid) {
  SnapshotError error = Refusal(configPath, snapshotUid);
  if (!SnapshotFailed(error) && tierUid == 0) {
    error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  SnapshotConfigInfo *info = nullptr;
  if (!SnapshotFailed(error)) {
    error = SnapshotConfigInfoRead(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, &info);
  }
  if (!SnapshotFailed(error)) {
    SnapshotNode *node = SnapshotTreeFindUID(info->root, snapshotUid);
    if (node == nullptr ||
        std::find(node->tierUids.begin(), node->tierUids.end(), tierUid) != node->tierUids.end()) {
      error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
    } else {
      node->tierUids.push_back(tierUid);
      error = SnapshotConfigInfoWrite(info);
    }
  }
  if (SnapshotFailed(error)) {
    SnapshotLogFailure("Snapshot_AddSnapshotToTier", error);
  }
  SnapshotConfigInfoRelease(info);
  return error;
}

// Works on a database already read and writes nothing, so the caller must write the change. On
// success inNoTier tells whether the snapshot's tier list is now empty; on failure it is left
// unset.
SnapshotError SnapshotRemoveSnapshotFromTier(SnapshotConfigInfo *info, int32_t snapshotUid,
                                             int32_t tierUid, bool *inNoTier) {
  const char *function = "SnapshotRemoveSnapshotFromTier";
  SnapshotNode *node = nullptr;
  SnapshotError error = kSnapshotSuccess;
  if (snapshotUid == 0 || tierUid == 0 || inNoTier == nullptr) {
    error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
  } else if ((node = SnapshotTreeFindUID(info->root, snapshotUid)) == nullptr) {
    error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  if (SnapshotFailed(error)) {
    SnapshotLogFailure(function, error);
    return error;
  }
  std::erase(node->tierUids, tierUid);
  Log(SNAPSHOT_PREFIX "%s: Removed UID %d from rolling snapshot tier %d.\n", function, snapshotUid,
      tierUid);
  // Searched after the erase, so the removed snapshot cannot be found as its own successor. With
  // A, B and C from old to new, removing A hands its name, description and flags to B.
  OldestState oldest = FindOldest(info, tierUid);
  if (oldest.oldest == nullptr) {
    Log(SNAPSHOT_PREFIX "%s: Can't find the oldest snapshot in tier %d\n", function, tierUid);
  } else {
    /* The oldest left in the tier stands for the span the removed one covered. */
    oldest.oldest->displayName = node->displayName;
    oldest.oldest->description = node->description;
    oldest.oldest->clientFlags = node->clientFlags;
  }
  *inNoTier = node->tierUids.empty();
  return kSnapshotSuccess;
}

SnapshotError Snapshot_RemoveSnapshotFromTier(const char *configPath, KeyLocatorCache *keyData,
                                              KeySafeUserRing *ring, int32_t snapshotUid,
                                              int32_t tierUid, bool *inNoTier) {
  const char *function = "Snapshot_RemoveSnapshotFromTier";
  // The constant 1 passes the zero test, leaving only the check for refused changes. Both UIDs are
  // checked by SnapshotRemoveSnapshotFromTier after the read.
  SnapshotError error = Refusal(configPath, 1);
  SnapshotConfigInfo *info = nullptr;
  if (!SnapshotFailed(error)) {
    error = SnapshotConfigInfoRead(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, &info);
  }
  if (!SnapshotFailed(error)) {
    error = SnapshotRemoveSnapshotFromTier(info, snapshotUid, tierUid, inNoTier);
    /* The change is kept: the database learns it. */
    if (!SnapshotFailed(error)) {
      error = SnapshotConfigInfoWrite(info);
    }
  }
  if (SnapshotFailed(error)) {
    SnapshotLogFailure(function, error);
  }
  SnapshotConfigInfoRelease(info);
  return error;
}

// Takes the tier off every snapshot's list but deletes no snapshot and leaves info->rollingTiers
// alone. The database is written even if no snapshot was in the tier.
SnapshotError Snapshot_KillTier(const char *configPath, KeyLocatorCache *keyData,
                                KeySafeUserRing *ring, int32_t tierUid) {
  SnapshotError error = Refusal(configPath, tierUid);
  SnapshotConfigInfo *info = nullptr;
  if (!SnapshotFailed(error)) {
    error = SnapshotConfigInfoRead(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, &info);
  }
  if (!SnapshotFailed(error)) {
    SnapshotTreeIterate(info->root, RemoveTierEverywhere, &tierUid);
    error = SnapshotConfigInfoWrite(info);
  }
  if (SnapshotFailed(error)) {
    SnapshotLogFailure("Snapshot_KillTier", error);
  }
  SnapshotConfigInfoRelease(info);
  return error;
}

// Removes one snapshot per round. With a maximum of 3 and 5 members, the first round has an excess
// of 2, the second an excess of 1, after which the database is written and the loop ends.
SnapshotError Snapshot_CleanUpTier(const char *configPath, KeyLocatorCache *keyData,
                                   KeySafeUserRing *ring, int32_t tierUid, bool deleteStateFile,
                                   int *deleted) {
  const char *function = "Snapshot_CleanUpTier";
  int removed = 0;
  SnapshotError error = Refusal(configPath, tierUid);
  SnapshotConfigInfo *info = nullptr;
  if (!SnapshotFailed(error)) {
    // Expanded on reading because snapshots may be deleted below, as DeleteMirrorSnapshot does
    // before its own deletion.
    error = SnapshotConfigInfoReadAndExpand(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE,
                                            true, &info);
  }
  if (!SnapshotFailed(error)) {
    Log(SNAPSHOT_PREFIX "%s: Cleaning up tier %d\n", function, tierUid);
    for (;;) {
      // Looked up afresh each round, as is the tier, so no pointer into info is carried across a
      // deletion.
      OldestState oldest = FindOldest(info, tierUid);
      const SnapshotRollingTier *tier = nullptr;
      for (const SnapshotRollingTier &each : info->rollingTiers) {
        if (each.uid == tierUid) {
          tier = &each;
          break;
        }
      }
      /* A maximum of 0 (or below) keeps every snapshot. */
      if (tier == nullptr || tier->maximum <= 0 || oldest.count <= tier->maximum ||
          oldest.oldest == nullptr) {
        // Also reached when nothing needs trimming or the tier is unknown. It ends the loop too
        // when a snapshot listed twice made one removal count for two.
        error = SnapshotConfigInfoWrite(info);
        break;
      }
      int excess = oldest.count - tier->maximum;
      // Copied out because the node may be gone once SnapshotDelete has run.
      int32_t uid = oldest.oldest->uid;
      bool inNoTier = false;
      error = SnapshotRemoveSnapshotFromTier(info, uid, tierUid, &inNoTier);
      // A snapshot still in another tier only loses this membership; it is kept and does not count
      // as deleted.
      if (!SnapshotFailed(error) && inNoTier) {
        error = SnapshotDelete(info, &uid, 1, false, deleteStateFile);
        if (!SnapshotFailed(error)) {
          removed++;
        }
      }
      if (SnapshotFailed(error)) {
        break;
      }
      if (excess == 1) {
        error = SnapshotConfigInfoWrite(info);
        break;
      }
    }
  }
  if (SnapshotFailed(error)) {
    SnapshotLogFailure(function, error);
  }
  SnapshotConfigInfoRelease(info);
  // Filled in on failure too, with the number deleted before the error.
  if (deleted != nullptr) {
    *deleted = removed;
  }
  return error;
}
