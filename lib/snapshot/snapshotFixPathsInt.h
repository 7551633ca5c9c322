/*
 * Path fixing internals: the record of files a fix changed, and the fix itself.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "snapshotFixPaths.h"
#include "snapshotInt.h"

/* Files about to change, each kept under "<path>~fix" (or "~fixN" when that name is taken; a hard
 * link, or a copy) so that a failed change can put them back. The files it keeps must be replaced
 * by renames, never rewritten in place. Destruction commits. */
class SnapshotFileRollback {
 public:
  SnapshotFileRollback() = default;
  SnapshotFileRollback(const SnapshotFileRollback &) = delete;
  SnapshotFileRollback &operator=(const SnapshotFileRollback &) = delete;
  ~SnapshotFileRollback();
  /* Keeps the file's present content; a file kept already stays as first kept. */
  bool Keep(const std::string &path);
  /* Puts every kept file back. */
  void Restore();
  /* The changes stay: the kept copies go. */
  void Commit();

 private:
  std::vector<std::pair<std::string, std::string>> files_;
};

/* The fix by whole paths; checkOnly validates the maps and files and changes nothing. With a
 * rollback the caller decides what a failure keeps; without one a failure before every change
 * was written puts the files back here. *ranToEnd (may be NULL): every change was written (the
 * result may still be INVAL for unused pairs). */
SnapshotError SnapshotFixPathsInt(const char *configPath, KeyLocatorCache *keyData,
                                  KeySafeUserRing *ring, SnapshotDiskMapEntry *diskMap,
                                  uint32_t diskCount, SnapshotStateMapEntry *stateMap,
                                  uint32_t stateCount, bool checkOnly,
                                  SnapshotFileRollback *rollback, bool *ranToEnd);

/* Snapshot-tree walk: every disk entry of a record whose file name equals oldName (exactly) is
 * renamed newName. data is a SnapshotDiskRename. */
struct SnapshotDiskRename {
  const char *oldName;
  const char *newName;
};
bool SnapshotRenameDiskInSnapshot(SnapshotNode *node, void *data);
