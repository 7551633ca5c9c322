/*
 * Deleting snapshots and screenshots: the node leaves the tree and the record is written first,
 * then the files only that snapshot used are removed (state and memory files, replay logs no
 * other snapshot names, redo logs no other snapshot needs, the backup manifest). An interrupted
 * delete therefore leaves unreferenced files, never a tree naming missing ones.
 *
 * The names come from the VM's own files, which may have been written anywhere: a file is
 * removed only when it lies inside the VM's directory (or its configured working directory).
 */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "divuVov.h"
#include "file.h"
#include "fileLock.h"
#include "log.h"
#include "snapshotInt.h"
#include "util.h"

namespace {

// Takes over a malloc'd string: the text is copied and the original freed, so the caller must not
// use the pointer again. Null gives "", and free accepts null.
std::string TakeString(char *text) {
  std::string copy = text == nullptr ? "" : text;
  free(text);
  return copy;
}

// realpath needs an existing path and fails on a missing one. The "" returned then counts as a
// refusal further on: SnapshotMayDelete rejects an empty directory, and Inside is false for an
// empty second argument.
std::string RealPath(const std::string &path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) == nullptr ? "" : resolved;
}

// Compares text only, so both arguments must already be resolved by RealPath. The character after
// the prefix has to end a component: against "/vm/a" (5 characters), "/vm/a/x" passes because
// path[5] is '/', while "/vm/ab" fails because path[5] is 'b'.
bool Inside(const std::string &path, const std::string &directory) {
  if (directory.empty()) {
    return false;
  }
  // The root needs its own case, as it already ends in the separator: for "/etc" the general test
  // would look at path[1], find 'e' and say no.
  if (directory == "/") {
    return true;
  }
  return path.compare(0, directory.size(), directory) == 0 &&
         (path.size() == directory.size() || path[directory.size()] == '/');
}

/* The node's own file resolved through the VM directory and search path; "" when absent. */
std::string Resolve(const SnapshotConfigInfo *info, const std::string &name) {
  // Starts as null so that the free below is valid both for an empty name, where no search runs,
  // and for a failed search.
  char *found = nullptr;
  if (name.empty() || !SnapshotFindFileInSearchPath(info, name.c_str(), &found)) {
    free(found);
    return "";
  }
  return TakeString(found);
}

/* The replay log path: absolute as written, else in the working directory. */
std::string LogPath(const SnapshotConfigInfo *info, const std::string &name) {
  if (!name.empty() && name[0] == '/') {
    return name;
  }
  // An empty working directory is passed on as null, not as an empty string.
  const char *workingDir = info->workingDir.empty() ? nullptr : info->workingDir.c_str();
  return TakeString(Snapshot_MakeFullPath(workingDir, info->vmDirectory.c_str(), name.c_str()));
}

// False means either that the directory rule refused the path or that the unlink failed; callers
// log both the same way and carry on.
bool DeleteOne(const SnapshotConfigInfo *info, const std::string &path) {
  return SnapshotMayDelete(info, path) && File_UnlinkNoFollow(path.c_str()) == 0;
}

/* The disk and every extent it names lie inside the VM. */
void CollectExtentName(void *data, const char *name, uint32_t /*count*/, uint32_t /*index*/) {
  // Stores a copy of the name, so the vector does not depend on how long the caller's string
  // lives.
  static_cast<std::vector<std::string> *>(data)->emplace_back(name);
}

// A descriptor inside the VM can still name extents elsewhere, and deleting the disk would take
// those too. One extent outside is therefore enough to refuse the whole disk.
bool DiskMayBeDeleted(const SnapshotConfigInfo *info, const std::string &path) {
  if (!SnapshotMayDelete(info, path)) {
    return false;
  }
  std::vector<std::string> extents;
  if (DivuVov_IsFailure(
          DivuVov_EnumExtents(path.c_str(), info->userRing, CollectExtentName, &extents))) {
    return true; /* nothing beyond the descriptor can be reached */
  }
  for (const std::string &extent : extents) {
    // A relative extent name counts from the descriptor's directory, not the VM's: "x" named by
    // "/vm/sub/d" is checked as "/vm/sub/x".
    std::string full = extent[0] == '/' ? extent : SnapshotDirectoryOf(path) + "/" + extent;
    if (!SnapshotMayDelete(info, full)) {
      return false;
    }
  }
  return true;
}

// Has no result to check: a refused or failed disk is left where it is, and the callers go on to
// the next one in their list.
void UnlinkDisk(const SnapshotConfigInfo *info, const std::string &path) {
  if (!DiskMayBeDeleted(info, path)) {
    return;
  }
  DivuVovError error = DivuVov_Unlink(path.c_str(), info->userRing);
  if (DivuVov_IsFailure(error)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to delete disk '%s': %s.\n", "SnapshotDeleteDisks",
        path.c_str(), DivuVov_Err2String(error));
  }
}

/* A disk-tree node may go with its snapshot: by the directory rule, outside the VM never. */
bool DiskInPlace(const SnapshotConfigInfo *info, const SnapshotDiskNode *disk) {
  // With this flag the disk must lie directly in the VM's or the working directory. That is
  // narrower than SnapshotMayDelete, which also accepts their subdirectories and is still asked at
  // the end.
  if (info->redoNotWithParent) {
    std::string directory = SnapshotDirectoryOf(disk->fileName);
    bool inVM = File_IsSameFile(directory.c_str(), info->vmDirectory.c_str());
    bool inWorking = false;
    if (!info->workingDir.empty()) {
      std::string working = TakeString(
          Snapshot_MakeFullPath(info->workingDir.c_str(), info->vmDirectory.c_str(), "."));
      inWorking = File_IsSameFile(directory.c_str(), SnapshotDirectoryOf(working).c_str());
    }
    if (!inVM && !inWorking) {
      Log(SNAPSHOT_PREFIX "%s: Not deleting disk '%s' because it's outside vmPath or workingDir.\n",
          "SnapshotGenerateDeleteDisks", disk->fileName.c_str());
      return false;
    }
  }
  return SnapshotMayDelete(info, disk->fileName);
}

// The top of the disk tree is not a disk itself, so a base disk has a parent but no grandparent.
// In root, base, redo, the redo log gives true and the base gives false.
bool HasParentDisk(const SnapshotDiskNode *disk) {
  return disk->parent != nullptr && disk->parent->parent != nullptr;
}

// Exactly one child: a disk without children gives false as well.
bool HasOneChild(const SnapshotDiskNode *disk) {
  return disk->firstChild != nullptr && disk->firstChild->nextSibling == nullptr;
}

/* A node taken out of the tree with its children moved into its place, so that it can be put
 * back exactly as it was. */
struct Detached {
  SnapshotNode *node;
  // Either the parent's firstChild or the previous sibling's nextSibling. It points into a live
  // node, so the surrounding nodes must stay unchanged until Reattach.
  SnapshotNode **link; /* the parent's link that pointed at node */
  SnapshotNode *moved; /* node's first child, now in its place */
  // Null when the node had no children; otherwise the child whose nextSibling was joined to after.
  SnapshotNode *lastMoved;
  SnapshotNode *after; /* node's next sibling */
};

// The node must have a parent and be in its child list, or the search below runs off the end.
// Example: for siblings A, N, B where N has children C and D, the list becomes A, C, D, B; link is
// A's nextSibling, moved is C, lastMoved is D and after is B.
Detached Detach(SnapshotNode *node) {
  Detached detached{node, &node->parent->firstChild, node->firstChild, nullptr, node->nextSibling};
  // Walks the links rather than the nodes, so a first child and a later sibling are replaced by
  // the same assignment.
  while (*detached.link != node) {
    detached.link = &(*detached.link)->nextSibling;
  }
  for (SnapshotNode *child = node->firstChild; child != nullptr; child = child->nextSibling) {
    child->parent = node->parent;
    detached.lastMoved = child;
  }
  if (detached.moved == nullptr) {
    *detached.link = detached.after;
  } else {
    *detached.link = detached.moved;
    detached.lastMoved->nextSibling = detached.after;
  }
  // The children and the next sibling now belong to the tree alone; with these links cleared,
  // freeing the node cannot reach them through it.
  node->firstChild = nullptr;
  node->nextSibling = nullptr;
  return detached;
}

// Exact reverse of Detach, valid only while the neighbouring nodes are as Detach left them and
// before FreeDetached.
void Reattach(const Detached &detached) {
  SnapshotNode *node = detached.node;
  *detached.link = node;
  node->nextSibling = detached.after;
  node->firstChild = detached.moved;
  if (detached.moved != nullptr) {
    // Has to come before the loop: Detach joined the last child to the node's next sibling, and
    // without the cut the loop would run on and make those siblings children of the node.
    detached.lastMoved->nextSibling = nullptr;
    for (SnapshotNode *child = detached.moved; child != nullptr; child = child->nextSibling) {
      child->parent = node;
    }
  }
}

// Ends the chance to undo: call it only once the record has been written without the node.
void FreeDetached(const Detached &detached) {
  detached.node->parent = nullptr;
  SnapshotNodeFree(detached.node);
}

// Gathers the nodes instead of deleting them during the walk, because each deletion relinks
// siblings and frees a node.
bool CollectSubtree(SnapshotNode *node, void *data) {
  static_cast<std::vector<SnapshotNode *> *>(data)->push_back(node);
  return true;
}

struct ScreenshotScan {
  const SnapshotConfigInfo *info;
  // Uids rather than node pointers: SnapshotDelete looks each one up again, since removing one
  // screenshot changes the tree.
  std::vector<int32_t> orphans;
};

// A screenshot is an orphan when the file of its first record has no entry in pathRefs or a count
// of zero or less. Deleting the last snapshot that used the file brings the count from 1 to 0, so
// the scan must follow those deletions. A screenshot without records is left alone.
bool FindOrphanScreenshot(SnapshotNode *node, void *data) {
  auto *scan = static_cast<ScreenshotScan *>(data);
  if (node->type == SNAPSHOT_TYPE_SCREENSHOT && !node->tovans.empty()) {
    auto ref = scan->info->pathRefs.find(node->tovans.front().fileName);
    if (ref == scan->info->pathRefs.end() || ref->second <= 0) {
      scan->orphans.push_back(node->uid);
    }
  }
  return true;
}

}  // namespace

bool SnapshotDiskMayBeDeleted(const SnapshotConfigInfo *info, const std::string &path) {
  return DiskMayBeDeleted(info, path);
}

// The one gate for removals in the VM. A relative path is taken from the VM directory, and a path
// whose directory does not resolve is refused.
bool SnapshotMayDelete(const SnapshotConfigInfo *info, const std::string &path) {
  if (path.empty()) {
    return false;
  }
  std::string full = path[0] == '/' ? path : info->vmDirectory + "/" + path;
  /* The directory is resolved, so that neither "../" nor a linked directory leads out; the
   * last component itself is unlinked, never followed. */
  std::string directory = RealPath(SnapshotDirectoryOf(full));
  // Only the part before the last '/' is resolved, so "." and ".." have to be ruled out by name:
  // "/vm/.." has the directory "/vm", which is inside, yet names its parent.
  std::string name = full.substr(full.rfind('/') + 1);
  bool allowed = false;
  if (!directory.empty() && name != "." && name != "..") {
    allowed = Inside(directory, RealPath(info->vmDirectory));
    // The working directory is a second chance, tried only when the VM directory did not match; it
    // may itself be relative to the VM directory.
    if (!allowed && !info->workingDir.empty()) {
      std::string working = info->workingDir[0] == '/' ? info->workingDir
                                                       : info->vmDirectory + "/" + info->workingDir;
      allowed = Inside(directory, RealPath(working));
    }
  }
  if (!allowed) {
    Log(SNAPSHOT_PREFIX "%s: Not deleting '%s' because it's outside the VM's directory '%s'.\n",
        "SnapshotMayDelete", path.c_str(), info->vmDirectory.c_str());
  }
  return allowed;
}

// Meant for a lock attempt that returned no token, so 0 is not success: no system error occurred
// and the file is reported as locked.
SnapshotError SnapshotLockError(int lockError) {
  switch (lockError) {
    case 0:
      return SnapshotKind(SNAPSHOT_ERROR_LOCKED);
    case EPERM:
    case EACCES:
      return SnapshotKind(SNAPSHOT_ERROR_NOPERM);
    case ENAMETOOLONG:
      return {SNAPSHOT_ERROR_FILEIO, FILEIO_FILE_NAME_TOO_LONG};
    default:
      Warning("%s: Unrecognized error code: %d\n", "SnapshotLockError", lockError);
      return {SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR};
  }
}

// With a null info the path is used as given and the directory rule is not applied. The outcome is
// only logged.
void SnapshotDeleteFile(SnapshotConfigInfo *info, const char *path) {
  std::string full = path;
  if (info != nullptr && path[0] != '/') {
    full = info->vmDirectory + "/" + path;
  }
  if (info != nullptr && !SnapshotMayDelete(info, full)) {
    return;
  }
  if (File_UnlinkNoFollow(full.c_str()) == 0) {
    Log(SNAPSHOT_PREFIX "%s deleted '%s'.\n", "SnapshotDeleteFile", full.c_str());
  } else {
    Log(SNAPSHOT_PREFIX "%s Couldn't delete file '%s'.\n", "SnapshotDeleteFile", full.c_str());
  }
}

void SnapshotDeleteDirectoryTree(SnapshotConfigInfo *info, const char *path) {
  std::string full = path;
  if (info != nullptr && path[0] != '/') {
    full = info->vmDirectory + "/" + path;
  }
  if (!File_IsDirectory(full.c_str())) {
    return;
  }
  // The gate looks at where the last component lies, not at what it leads to. A link inside the VM
  // directory that points back at it would pass, so the resolved target is compared as well, to
  // keep the VM directory from being emptied.
  if (info != nullptr &&
      (!SnapshotMayDelete(info, full) || RealPath(full) == RealPath(info->vmDirectory))) {
    return;
  }
  if (File_DeleteDirectoryTree(full.c_str())) {
    Log(SNAPSHOT_PREFIX "%s Deleted directory: `%s'\n", "SnapshotDeleteDirectoryTree",
        full.c_str());
  } else {
    Log(SNAPSHOT_PREFIX "%s Couldn't delete directory `%s'.\n", "SnapshotDeleteDirectoryTree",
        full.c_str());
  }
}

// An empty or null name falls back to one built from the configuration file's name and the uid:
// "/vm/a.cfg" with uid 3 gives "a.cfg-vss_manifests3.zip". A manifest that is not found is passed
// over silently.
void SnapshotDeleteBackupManifest(SnapshotConfigInfo *info, int32_t uid, const char *name) {
  std::string manifest;
  if (name != nullptr && name[0] != '\0') {
    manifest = name;
  } else {
    std::string configName = info->configPath.substr(info->configPath.rfind('/') + 1);
    manifest = configName + "-vss_manifests" + std::to_string(uid) + ".zip";
  }
  std::string path = Resolve(info, manifest);
  if (!path.empty() && !DeleteOne(info, path)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to delete backup manifest file '%s'\n",
        "SnapshotDeleteBackupManifest", path.c_str());
  }
}

// Only names the disks; nothing is deleted here. It must run while the node is still in the tree,
// because ownership is tested against it. The caller owns the list, and null means either no disks
// or a disk tree that could not be read.
SnapshotFileList *SnapshotGenerateDeleteDisks(SnapshotConfigInfo *info, SnapshotNode *node,
                                              bool walkUp) {
  SnapshotFileList *list = nullptr;
  SnapshotDiskNode *tree = nullptr;
  if (SnapshotFailed(SnapshotDiskTreeGet(info, &tree))) {
    return nullptr;
  }
  for (SnapshotDiskInfo &entry : node->disks) {
    // The pointer is taken out of the entry because the tree it points into is given up at the end
    // of this function.
    SnapshotDiskNode *disk = entry.treeNode;
    entry.treeNode = nullptr;
    // A disk with a child is still the base of another disk, and one with a different owner
    // belongs to another snapshot or state; both stay.
    if (disk == nullptr || !disk->deletable || disk->firstChild != nullptr || disk->owner != node) {
      continue;
    }
    if (!HasParentDisk(disk)) {
      continue; /* a base disk stays */
    }
    if (!DiskInPlace(info, disk)) {
      continue; /* its parents still carry it */
    }
    SnapshotFileListPush(&list, disk->fileName.c_str());
    if (!walkUp) {
      continue;
    }
    // Climbs over disks that no snapshot owns and that only carried the one just listed. In base,
    // A, B with B owned by the node and A unowned, B and then A are listed and the base ends the
    // walk. A second child under A would end it at A, since that child still needs it.
    for (SnapshotDiskNode *parent = disk->parent; parent->parent != nullptr;
         parent = parent->parent) {
      if (!parent->deletable || parent->owner != nullptr || !HasOneChild(parent) ||
          !HasParentDisk(parent) || !DiskInPlace(info, parent)) {
        break;
      }
      SnapshotFileListPush(&list, parent->fileName.c_str());
    }
  }
  SnapshotDiskTreeFree(tree, false);
  return list;
}

// Consumes the list: it is freed here and the caller must not use it again. A null list is fine.
void SnapshotDeleteDiskList(SnapshotConfigInfo *info, SnapshotFileList *list) {
  for (SnapshotFileList *each = list; each != nullptr; each = each->next) {
    Log(SNAPSHOT_PREFIX "%s '%s'.\n", "SnapshotDeleteDisks", each->string);
    UnlinkDisk(info, each->string);
  }
  SnapshotFreeStringList(list);
  SnapshotDiskTreeFree(nullptr, true);
}

// Lists and unlinks in one go, without writing the record. SnapshotDeleteNode instead takes the
// list first and unlinks after its write.
void SnapshotDeleteDisks(SnapshotConfigInfo *info, SnapshotNode *node, bool walkUp) {
  SnapshotDeleteDiskList(info, SnapshotGenerateDeleteDisks(info, node, walkUp));
}

// After a completed delete the node is freed and its children stand in its place, so the caller's
// pointer is dead. If the write fails, the node is back in the tree and the image is untouched.
SnapshotError SnapshotDeleteScreenshot(SnapshotConfigInfo *info, SnapshotNode *node) {
  std::string path = Resolve(info, node->fileName);
  if (path.empty()) {
    return kSnapshotSuccess;
  }
  /* The record no longer names the image before the image goes. */
  SnapshotDiskTreeFree(nullptr, true);
  Detached detached = Detach(node);
  SnapshotError error = SnapshotConfigInfoWrite(info);
  if (SnapshotFailed(error)) {
    Reattach(detached);
    SnapshotLogFailure("SnapshotDeleteScreenshot", error);
    return error;
  }
  FreeDetached(detached);
  // The record is already correct without the image, so a failed unlink is logged and does not
  // fail the delete.
  if (!DeleteOne(info, path)) {
    Log(SNAPSHOT_PREFIX "%s Failed to delete file '%s'\n", "SnapshotDeleteScreenshot",
        path.c_str());
  }
  return kSnapshotSuccess;
}

// Everything that can refuse comes before the write, and everything after it is only logged. On an
// error the node is still in the tree; on success it has been freed.
SnapshotError SnapshotDeleteNode(SnapshotNode *node, SnapshotDeleteContext *context) {
  const char *function = "SnapshotDeleteNode";
  SnapshotConfigInfo *info = context->info;
  SnapshotError error = kSnapshotSuccess;
  // Dependent clones are only logged; they do not stop the delete.
  if (!node->clones.empty()) {
    Log(SNAPSHOT_PREFIX "%s: Deleting a snapshot with these depending clones:\n", function);
    for (const std::string &clone : node->clones) {
      Log(SNAPSHOT_PREFIX "%s: '%s'\n", function, clone.c_str());
    }
  }
  if (snapshotInVMProcess && !info->replayFile.empty()) {
    for (const SnapshotTovanRecord &record : node->tovans) {
      auto ref = info->pathRefs.find(record.fileName);
      // Refused only when this record is the last reference to the log in use. With a count of 2
      // the log would outlive this snapshot, so the delete may go on.
      if (record.fileName == info->replayFile && ref != info->pathRefs.end() && ref->second == 1) {
        Log(SNAPSHOT_PREFIX "cannot delete current open replay log: %s\n", record.fileName.c_str());
        error = SnapshotKind(SNAPSHOT_ERROR_INUSE);
        SnapshotLogFailure(function, error);
        return error;
      }
    }
  }

  std::string stateFile = Resolve(info, node->fileName);
  std::string memoryFile;
  FileLockToken *lock = nullptr;
  if (!stateFile.empty()) {
    std::string checkpoint = Resolve(info, info->checkpointFile);
    // The state file doubles as the VM's checkpoint and the caller wants it kept. Clearing the
    // name makes the later steps skip it, and memoryFile stays empty, so no lock is taken either.
    if (!context->deleteStateFile && !checkpoint.empty() &&
        File_IsSameFile(stateFile.c_str(), checkpoint.c_str())) {
      info->vmStateReadOnly = false;
      stateFile.clear();
    } else if (!SnapshotMayDelete(info, stateFile)) {
      stateFile.clear(); /* neither it nor its memory file is touched, not even by a lock */
    } else {
      memoryFile = TakeString(SnapshotMemoryFileName(stateFile.c_str()));
      int lockError = 0;
      // Held until the files are gone, and released on the failed-write path too. Any new return
      // below this point must unlock it.
      lock = FileLock_Lock(memoryFile.c_str(), false, 2500, &lockError, nullptr);
      if (lock == nullptr) {
        error = SnapshotLockError(lockError);
        SnapshotLogFailure(function, error);
        return error;
      }
    }
  }

  SnapshotFileList *disks = nullptr;
  // Children and the current state still build on this snapshot's disks, so those are listed only
  // for a leaf that is not current. This has to precede the change of currentSnapshot and the
  // Detach below, which both alter what is tested.
  if (node->firstChild == nullptr && node != info->currentSnapshot) {
    disks = SnapshotGenerateDeleteDisks(info, node, true);
  }
  std::vector<std::string> logs;
  // One entry for each count taken down, duplicates included, so that a failed write can add back
  // exactly as many.
  std::vector<std::string> lowered;
  if (node->type >= 0 && node->type < SNAPSHOT_TYPE_SCREENSHOT) {
    for (const SnapshotTovanRecord &record : node->tovans) {
      auto ref = info->pathRefs.find(record.fileName);
      if (ref == info->pathRefs.end()) {
        continue;
      }
      lowered.push_back(record.fileName);
      // Compares the count before lowering it: 1 means this was the last reference and the log
      // goes; 2 becomes 1 and the log stays. Two records naming the same file with a count of 2
      // list it once, at the second.
      if (ref->second-- == 1) {
        logs.push_back(LogPath(info, record.fileName));
      }
    }
  }
  // Copied now because the node is freed before the manifest is deleted.
  int32_t uid = node->uid;
  std::string manifest = node->backupManifest;
  SnapshotNode *previousCurrent = info->currentSnapshot;
  // The parent becomes current before the write, so that the record does not name a snapshot it no
  // longer contains.
  if (node == info->currentSnapshot) {
    info->currentSnapshot = node->parent;
  }
  SnapshotDiskTreeFree(nullptr, true);
  /* Written without the node before any of its files goes; a failed write puts it back. */
  Detached detached = Detach(node);
  error = SnapshotConfigInfoWrite(info);
  if (SnapshotFailed(error)) {
    // Puts back the links, the current snapshot and the reference counts, so the tree in memory
    // matches the record still on disk. No file has been removed yet.
    Reattach(detached);
    info->currentSnapshot = previousCurrent;
    for (const std::string &name : lowered) {
      info->pathRefs[name]++;
    }
    SnapshotFreeStringList(disks);
    if (lock != nullptr) {
      FileLock_Unlock(lock, nullptr, nullptr);
    }
    SnapshotLogFailure(function, error);
    return error;
  }
  FreeDetached(detached);

  if (!stateFile.empty() && !DeleteOne(info, stateFile)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to delete file '%s'\n", function, stateFile.c_str());
  }
  // The lock is taken on the memory file's name whether or not the file exists, so a missing one
  // is normal and not logged as a failure.
  if (!memoryFile.empty() && File_Exists(memoryFile.c_str()) && !DeleteOne(info, memoryFile)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to delete mainMem file '%s'\n", function, memoryFile.c_str());
  }
  for (const std::string &log : logs) {
    if (File_Exists(log.c_str()) && !DeleteOne(info, log)) {
      Log(SNAPSHOT_PREFIX "%s: Failed to delete tovan log '%s'\n", function, log.c_str());
    }
  }
  for (SnapshotFileList *each = disks; each != nullptr; each = each->next) {
    Log(SNAPSHOT_PREFIX "%s: Deleting '%s'.\n", function, each->string);
    UnlinkDisk(info, each->string);
  }
  SnapshotFreeStringList(disks);
  SnapshotDeleteBackupManifest(info, uid, manifest.empty() ? nullptr : manifest.c_str());
  if (lock != nullptr) {
    FileLock_Unlock(lock, nullptr, nullptr);
  }
  return kSnapshotSuccess;
}

// The uids are all checked before the first delete, so a zero or unknown one changes nothing.
// After that the first error stops the loop, and snapshots already deleted stay deleted.
SnapshotError SnapshotDelete(SnapshotConfigInfo *info, const int32_t *uids, int count,
                             bool withChildren, bool deleteStateFile) {
  const char *function = "SnapshotDelete";
  if (info->templateVM) {
    return SnapshotKind(SNAPSHOT_ERROR_TEMPLATE);
  }
  for (int index = 0; index < count; index++) {
    Log(SNAPSHOT_PREFIX "%s '%s' : %d\n", function, info->configPath.c_str(), uids[index]);
    if (uids[index] == 0) {
      return SnapshotKind(SNAPSHOT_ERROR_INVAL);
    }
    if (SnapshotTreeFindUID(info->root, uids[index]) == nullptr) {
      return SnapshotKind(SNAPSHOT_ERROR_UNKNOWNUID);
    }
  }
  SnapshotDeleteContext context{info, deleteStateFile};
  SnapshotError error = kSnapshotSuccess;
  for (int index = 0; index < count && !SnapshotFailed(error); index++) {
    SnapshotNode *node = SnapshotTreeFindUID(info->root, uids[index]);
    if (node == nullptr) {
      continue; /* went with an earlier one's children */
    }
    if (node->type == SNAPSHOT_TYPE_SCREENSHOT) {
      error = SnapshotDeleteScreenshot(info, node);
    } else {
      if (withChildren) {
        std::vector<SnapshotNode *> below;
        if (node->firstChild != nullptr) {
          SnapshotTreeIterate(node->firstChild, CollectSubtree, &below);
        }
        /* Leaves first, so that each goes with the disks only it used. */
        for (auto each = below.rbegin(); each != below.rend() && !SnapshotFailed(error); ++each) {
          error = (*each)->type == SNAPSHOT_TYPE_SCREENSHOT ? SnapshotDeleteScreenshot(info, *each)
                                                            : SnapshotDeleteNode(*each, &context);
        }
      }
      if (!SnapshotFailed(error)) {
        error = SnapshotDeleteNode(node, &context);
      }
    }
    if (!SnapshotFailed(error) && uids[index] == info->helperUID) {
      info->helperUID = 0;
    }
  }
  if (!SnapshotFailed(error)) {
    // Runs after the loop because only then are the reference counts final for this call.
    ScreenshotScan scan{info, {}};
    SnapshotTreeIterate(info->root, FindOrphanScreenshot, &scan);
    for (int32_t uid : scan.orphans) {
      SnapshotNode *screenshot = SnapshotTreeFindUID(info->root, uid);
      // A screenshot that is no longer in the tree counts as done.
      error = screenshot == nullptr ? kSnapshotSuccess : SnapshotDeleteScreenshot(info, screenshot);
      if (SnapshotFailed(error)) {
        Log(SNAPSHOT_PREFIX "%s: Screenshot cleanup failed: %s (%d)\n", function,
            Snapshot_Err2String(error), error.kind);
        break;
      }
    }
  }
  // Set after an error as well, since some of the snapshots may already be gone by then.
  info->needConsolidate = true;
  return error;
}

SnapshotError Snapshot_DeleteCurrentDisks(const char *configPath, KeyLocatorCache *keyData,
                                          KeySafeUserRing *ring, bool walkUp) {
  SnapshotError error = SnapshotChangeRefusal(configPath);
  if (SnapshotFailed(error)) {
    return error;
  }
  SnapshotConfigInfo *info = nullptr;
  error = SnapshotConfigInfoGet(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, &info);
  if (!SnapshotFailed(error)) {
    // The names are collected before the write and used only after it succeeds; on failure the
    // list is freed and no disk is touched.
    SnapshotFileList *disks = SnapshotGenerateDeleteDisks(info, info->currentState, walkUp);
    error = SnapshotConfigInfoWrite(info);
    if (SnapshotFailed(error)) {
      SnapshotFreeStringList(disks);
    } else {
      SnapshotDeleteDiskList(info, disks);
    }
  }
  if (SnapshotFailed(error)) {
    SnapshotLogFailure("Snapshot_DeleteCurrentDisks", error);
  }
  // Also reached when SnapshotConfigInfoGet failed, in which case info may still be null.
  SnapshotConfigInfoRelease(info);
  return error;
}
