/*
 * Consolidating disks: each run of unreferenced delta disks is combined into its top disk (or,
 * below a native snapshot, dropped), the children, snapshots and devices are pointed at the disk
 * that survives, the configuration is written, and only then are the files the run no longer
 * needs deleted.
 *
 * The order is what keeps a VM readable whatever step fails: the combine leaves its sources as
 * they were, a child points at the combined disk only once that disk holds the same data, the
 * configuration is replaced atomically and synced, and a failure before that undoes the links
 * and names already changed. Until the configuration naming the survivor is on disk, no file
 * that any snapshot reads is gone.
 */
#include <errno.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "divuVov.h"
#include "file.h"
#include "log.h"
#include "snapshotConsolidateInt.h"

// Collapses runs of disks and repairs the links and names around them. SnapshotConsolidate builds
// the disk tree, turns it into ranges and takes each through CombineRun (redo logs only) and
// SnapshotFixDisksAfterCombine, which picks FixRedoLog or FixNative.
// Snapshot_ConsolidateWorkItemDone enters at that last step, for a run named by a work item. Every
// path works on one SnapshotConfigInfo and a tree built from it, and both must change in step with
// the files. A caller's file list decides whether leftover files are deleted here or handed back.
// The entry points, not SnapshotConsolidate, clear needConsolidate.
SnapshotError (*snapshotConsolidateFault)(const char *step) = nullptr;

namespace {

constexpr uint32_t kCombineOpenFlags = OPEN_LOCK | OPEN_BUFFERED;
// Chosen by CombineRun when ftUuid is set; it differs from the plain set only by
// OPEN_PARENTS_WRITABLE.
constexpr uint32_t kCombineOpenFlagsShared = OPEN_LOCK | OPEN_BUFFERED | OPEN_PARENTS_WRITABLE;
constexpr uint32_t kNativeInfoOpenFlags = OPEN_NOIO | OPEN_RDONLY;

/* The failure a test asks for at this step, else success. */
SnapshotError Fault(const char *step) {
  // The steps asked about are "reparent", "rename", "write", "delete" and "combine". With no hook
  // set, each one goes ahead.
  return snapshotConsolidateFault != nullptr ? snapshotConsolidateFault(step) : kSnapshotSuccess;
}

/* A disk-library step, or the failure injected before it. */
DivuVovError DiskStep(const char *step,
                      DivuVovError (*operation)(const char *, const char *, KeySafeUserRing *),
                      const char *path, const char *target, KeySafeUserRing *ring) {
  SnapshotError injected = Fault(step);
  if (SnapshotFailed(injected)) {
    // Whatever kind of failure the hook returned, callers see a system error with EIO, so they run
    // the same error path as for a real disk-library failure. The operation itself is not called,
    // and the file stays as it was.
    return DivuVov_MakeError(DIVUVOV_SYSTEM, EIO, 0);
  }
  return operation(path, target, ring);
}

// The adapters from here to Rename give the library calls one signature, so that DiskStep can take
// any of them as its operation.
DivuVovError Reparent(const char *path, const char *parent, KeySafeUserRing *ring) {
  return DivuVov_Reparent(path, parent, ring);
}

// Used for native children of a surviving or renamed disk. It differs from ReparentNativeEstimate
// only in the last argument, false here and true there.
DivuVovError ReparentNativeKeep(const char *path, const char *parent, KeySafeUserRing *ring) {
  return DivuVov_ReparentNative(path, parent, ring, false);
}

// Used by FixNative when from itself skips the run and gets a new native parent.
DivuVovError ReparentNativeEstimate(const char *path, const char *parent, KeySafeUserRing *ring) {
  return DivuVov_ReparentNative(path, parent, ring, true);
}

// The second parameter only fills the shared signature; FixNative passes nullptr for it.
DivuVovError RemoveNativeParent(const char *path, const char * /* unused */,
                                KeySafeUserRing *ring) {
  return DivuVov_RemoveNativeParent(path, ring, true);
}

DivuVovError Rename(const char *path, const char *target, KeySafeUserRing *ring) {
  return DivuVov_Rename(path, target, ring);
}

/* Points the child disk at parent, the native way for a native child. */
DivuVovError RepointChild(const SnapshotDiskNode *child, const std::string &parent,
                          KeySafeUserRing *ring) {
  // The error paths also come through here to point children back, so a hook that fails every
  // "reparent" step makes the undo fail too. The child's own native flag decides the call, not
  // that of its new parent.
  return DiskStep("reparent", child->native ? ReparentNativeKeep : Reparent,
                  child->fileName.c_str(), parent.c_str(), ring);
}

// Equal strings match without touching the disk, two empty names included. An empty name against a
// non-empty one is false, and only two different non-empty names are compared as files, which
// catches two spellings of one path.
bool SameFile(const std::string &a, const std::string &b) {
  return a == b || (!a.empty() && !b.empty() && File_IsSameFile(a.c_str(), b.c_str()));
}

void LogReparentFailure(const char *function, const std::string &child, const std::string &parent,
                        DivuVovError error) {
  Log("SNAPSHOT:%s: Failed to reparent '%s' with '%s': %s (%d)", function, child.c_str(),
      parent.c_str(), DivuVov_Err2String(error), static_cast<int>(error));
}

/* The configuration written (atomically, synced), or the failure injected before it. */
SnapshotError WriteConfig(SnapshotConfigInfo *info) {
  SnapshotError error = Fault("write");
  // An injected failure returns before the write, so the configuration on disk is still the
  // previous one when the caller starts its undo.
  return SnapshotFailed(error) ? error : SnapshotConfigInfoWrite(info);
}

/* Files to delete once the configuration no longer needs them: listed for the caller when a
 * list is given, else deleted here (only inside the VM, failures ignored). */
void DropFiles(SnapshotConfigInfo *info, const std::vector<std::string> &paths,
               SnapshotFileList **list) {
  for (const std::string &path : paths) {
    // With a list, nothing is deleted and neither the hook nor SnapshotDiskMayBeDeleted is asked;
    // SnapshotDeleteUnusedDisks makes that check later, when it is called with the filled list.
    if (list != nullptr) {
      SnapshotFileListPush(list, path.c_str());
      continue;
    }
    if (SnapshotFailed(Fault("delete")) || !SnapshotDiskMayBeDeleted(info, path)) {
      continue;
    }
    DivuVovError error = DivuVov_Unlink(path.c_str(), info->userRing);
    if (DivuVov_IsFailure(error)) {
      // Only logged: the configuration no longer needs the file, so a leftover costs space but
      // does not make the consolidation fail.
      Log(SNAPSHOT_PREFIX "%s: Failed to delete disk '%s': %s.\n", "SnapshotFixDisksAfterCombine",
          path.c_str(), DivuVov_Err2String(error));
    }
  }
}

/* Every child of node, in order. */
std::vector<SnapshotDiskNode *> Children(const SnapshotDiskNode *node) {
  // A copy of the sibling list, so that the repair and undo loops can go by index and retrace
  // exactly the children they changed.
  std::vector<SnapshotDiskNode *> children;
  for (SnapshotDiskNode *child = node->firstChild; child != nullptr; child = child->nextSibling) {
    children.push_back(child);
  }
  return children;
}

/* The disk entries of owner that name path. */
std::vector<SnapshotDiskInfo *> EntriesNaming(SnapshotNode *owner, const std::string &path,
                                              bool firstOnly) {
  // The result holds addresses inside owner->disks, so no entry may be added to or removed from it
  // while a caller still uses them. A disk without an owner gives an empty result.
  std::vector<SnapshotDiskInfo *> entries;
  if (owner == nullptr) {
    return entries;
  }
  for (SnapshotDiskInfo &disk : owner->disks) {
    if (SameFile(disk.fileName, path)) {
      entries.push_back(&disk);
      if (firstOnly) {
        break;
      }
    }
  }
  return entries;
}

/*
 * The data of the run now lives in to's file: to takes over from's owner and children, and the
 * disks between them (from included) go.
 */
SnapshotError FixRedoLog(SnapshotConfigInfo *info, SnapshotDiskNode *from, SnapshotDiskNode *to,
                         SnapshotFileList **list) {
  const char *function = "SnapshotFixDisksAfterCombineRedoLog";
  SnapshotNode *owner = from->owner;
  // Example used below: to is A, its child is B, B's child is from, C, and C's child is D.
  // Afterwards D hangs on A, the entries that named C name A, and the files of B and C are left
  // over.
  std::vector<SnapshotDiskInfo *> entries = EntriesNaming(owner, from->fileName, false);
  std::vector<std::pair<std::string, SnapshotDiskNode *>> saved;
  for (SnapshotDiskInfo *entry : entries) {
    // Old name and tree node are saved at the same index as the entry, so the undo can restore
    // them pairwise.
    saved.emplace_back(entry->fileName, entry->treeNode);
    entry->fileName = to->fileName;
    entry->treeNode = to;
  }
  // The undo resets to->owner to nullptr, so to must come in without an owner of its own;
  // otherwise a failure would lose it.
  to->owner = owner;
  from->owner = nullptr;

  // Kept now because to->firstChild is overwritten with from's children further down, and the run
  // could not be reached after that.
  SnapshotDiskNode *runFirst = to->firstChild;
  std::vector<SnapshotDiskNode *> children = Children(from);
  size_t moved = 0;
  DivuVovError diskError = DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
  // moved counts the children already repointed. If the third of three fails, the loop stops with
  // moved at 2.
  for (; moved < children.size(); moved++) {
    diskError = RepointChild(children[moved], to->fileName, info->userRing);
    if (DivuVov_IsFailure(diskError)) {
      LogReparentFailure(function, children[moved]->fileName, to->fileName, diskError);
      break;
    }
  }
  // A successful diskError converts to success, so the configuration is written only when every
  // child was repointed.
  SnapshotError error = SnapshotErrorFromDivuVov(diskError);
  if (!SnapshotFailed(error)) {
    error = WriteConfig(info);
  }
  if (SnapshotFailed(error)) {
    /* The run's files are all still there and read as before: point back what moved. */
    while (moved-- > 0) {
      // Walks back from the last child that moved: with moved at 2, children 1 and 0 are pointed
      // at from again, and the one that failed is left alone. After a failed write, moved equals
      // the number of children, so all go back. A failure here is only logged and the first error
      // is still returned.
      DivuVovError undo = RepointChild(children[moved], from->fileName, info->userRing);
      if (DivuVov_IsFailure(undo)) {
        Log(SNAPSHOT_PREFIX
            "%s : error handler failed to reparent '%s' to '%s'.  The chain may "
            "be inconsistent.\n",
            function, children[moved]->fileName.c_str(), from->fileName.c_str());
      }
    }
    // In memory, names and owners go back as well, so that a later write of this info does not
    // name to as the snapshot's disk.
    for (size_t index = 0; index < entries.size(); index++) {
      entries[index]->fileName = saved[index].first;
      entries[index]->treeNode = saved[index].second;
    }
    from->owner = owner;
    to->owner = nullptr;
    return error;
  }

  /* The tree follows: from's children hang on to, the run leaves it. */
  to->firstChild = from->firstChild;
  // The children now hang in to's list, but each still has from as its parent until this loop
  // corrects it.
  for (SnapshotDiskNode *child = to->firstChild; child != nullptr; child = child->nextSibling) {
    child->parent = to;
  }
  // Cut before the run is walked and released, or the children that now belong to to would be
  // released with it.
  from->firstChild = nullptr;
  // Names are copied out before the nodes are released. For the run B, C this gives both B and C,
  // but not A, which holds the data.
  std::vector<std::string> gone;
  for (SnapshotDiskNode *node = runFirst; node != nullptr; node = node->firstChild) {
    gone.push_back(node->fileName);
    if (node == from) {
      break;
    }
  }
  if (runFirst != nullptr) {
    // Detached from to and from any sibling, so the release covers the run alone.
    runFirst->parent = nullptr;
    runFirst->nextSibling = nullptr;
  }
  DropFiles(info, gone, list);
  if (runFirst != nullptr) {
    SnapshotDiskNodeRelease(runFirst, true);
  }
  return kSnapshotSuccess;
}

/* The native parent from should get in place of to; "" for none. */
SnapshotError NativeParentName(SnapshotConfigInfo *info, const SnapshotDiskNode *to,
                               std::string *name) {
  const char *function = "SnapshotDiskGetNativeParentName";
  name->clear();
  // The empty name is an answer, not an error: FixNative then removes from's parent instead of
  // setting one.
  if (!to->native) {
    return kSnapshotSuccess;
  }
  // The tree is asked first; the disk is opened only when to has no parent there, or one with an
  // empty fileName.
  if (to->parent != nullptr && !to->parent->fileName.empty()) {
    *name = to->parent->fileName;
    return kSnapshotSuccess;
  }
  DiskHandle *handle = nullptr;
  DivuVovInfo *diskInfo = nullptr;
  DivuVovError error = DivuVov_OpenWithInfo(to->fileName.c_str(), kNativeInfoOpenFlags,
                                            info->userRing, &handle, &diskInfo);
  if (DivuVov_IsFailure(error)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to open '%s': %s (%d)\n", function, to->fileName.c_str(),
        DivuVov_Err2String(error), static_cast<int>(error));
    return SnapshotErrorFromDivuVov(error);
  }
  if (diskInfo->nativeParentHint != nullptr) {
    *name = diskInfo->nativeParentHint;
  } else {
    // A missing hint still returns success with an empty name, so from ends up without a native
    // parent.
    Log(SNAPSHOT_PREFIX "%s: Native snapshot without parent hint, '%s'.\n", function,
        to->fileName.c_str());
  }
  DivuVov_FreeInfo(diskInfo);
  error = DivuVov_Close(handle);
  if (DivuVov_IsFailure(error)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to close '%s': %s (%d).\n", function, to->fileName.c_str(),
        DivuVov_Err2String(error), static_cast<int>(error));
    // The name may already be filled in at this point, so a caller must look at the error before
    // using it.
    return SnapshotErrorFromDivuVov(error);
  }
  return kSnapshotSuccess;
}

/* The tree position of to, so that from can take it and give it back. */
struct TreePlace {
  SnapshotDiskNode *parent;
  SnapshotDiskNode **link; /* the link that pointed at to */
  SnapshotDiskNode *fromParent;
  SnapshotDiskNode **fromLink;
  SnapshotDiskNode *fromNext;
};

// Returns the address of the pointer that leads to node, either parent->firstChild or a sibling's
// nextSibling, so that the first child needs no special case when it is taken out or replaced. If
// node is not there, it is the address of the closing null link. parent must not be null.
SnapshotDiskNode **LinkTo(SnapshotDiskNode *parent, SnapshotDiskNode *node) {
  SnapshotDiskNode **link = &parent->firstChild;
  while (*link != nullptr && *link != node) {
    link = &(*link)->nextSibling;
  }
  return link;
}

/*
 * from is a native snapshot: its file holds its data whole. It takes to's place (and name), and
 * the run from to down to from's old parent goes.
 */
SnapshotError FixNative(SnapshotConfigInfo *info, SnapshotDiskNode *from, SnapshotDiskNode *to,
                        SnapshotFileList **list) {
  const char *function = "SnapshotFixDisksAfterCombineNative";
  std::string parentName;
  // Asked before anything changes, since it depends on to's place in the tree. Example for this
  // method: P has child to, A, then B, then from, C, and C's child is D. The name found is P's, or
  // A's own parent hint if the tree gives none.
  SnapshotError error = NativeParentName(info, to, &parentName);
  if (SnapshotFailed(error)) {
    return error;
  }
  DivuVovError diskError;
  if (!parentName.empty()) {
    Log(SNAPSHOT_PREFIX "%s: reparent '%s' to '%s'\n", function, from->fileName.c_str(),
        parentName.c_str());
    diskError = DiskStep("reparent", ReparentNativeEstimate, from->fileName.c_str(),
                         parentName.c_str(), info->userRing);
    if (DivuVov_IsFailure(diskError)) {
      LogReparentFailure(function, from->fileName, parentName, diskError);
    }
  } else {
    Log(SNAPSHOT_PREFIX "%s: remove parent from '%s'\n", function, from->fileName.c_str());
    diskError =
        DiskStep("reparent", RemoveNativeParent, from->fileName.c_str(), nullptr, info->userRing);
    if (DivuVov_IsFailure(diskError)) {
      Log("SNAPSHOT:%s: Failed to remove parent for '%s': %s (%d)", function,
          from->fileName.c_str(), DivuVov_Err2String(diskError), static_cast<int>(diskError));
    }
  }
  if (DivuVov_IsFailure(diskError)) {
    // Nothing in the tree or the configuration has changed yet, so there is nothing to undo.
    return SnapshotErrorFromDivuVov(diskError);
  }

  /* In the tree, from takes to's place; the run (to down to from's old parent) is detached. */
  SnapshotDiskNode *oldParent = from->parent;
  // Both link addresses are kept for the undo below. In the example C leaves B's child list and
  // takes A's position under P, with A's siblings after it. to->parent must not be null, since
  // LinkTo reads it.
  SnapshotDiskNode **fromLink = LinkTo(oldParent, from);
  *fromLink = from->nextSibling;
  SnapshotDiskNode **toLink = LinkTo(to->parent, to);
  *toLink = from;
  from->nextSibling = to->nextSibling;
  from->parent = to->parent;
  to->parent = nullptr;
  to->nextSibling = nullptr;

  /* Nothing on disk names the run any more: the configuration is written before it goes. */
  std::vector<std::string> gone;
  // from is already out of the run, so the walk down from A ends at from's old parent: A and B are
  // collected, C is not.
  for (SnapshotDiskNode *node = to; node != nullptr; node = node->firstChild) {
    gone.push_back(node->fileName);
  }
  error = WriteConfig(info);
  if (!SnapshotFailed(error)) {
    DropFiles(info, gone, list);

    // A copy, because from->fileName changes after the rename, while the undo and the messages
    // still need the old name. newName is a reference into to, which therefore must not be
    // released before the end.
    std::string oldName = from->fileName;
    const std::string &newName = to->fileName;
    Log(SNAPSHOT_PREFIX "%s Rename %s to %s\n", function, oldName.c_str(), newName.c_str());
    diskError = DiskStep("rename", Rename, oldName.c_str(), newName.c_str(), info->userRing);
    bool renamed = DivuVov_IsSuccess(diskError);
    std::vector<SnapshotDiskInfo *> entries;
    std::vector<SnapshotDiskNode *> children = Children(from);
    size_t moved = 0;
    // A failed rename is not an error: the configuration just written names from by its old file,
    // its children still point there, and from simply keeps that name.
    if (!renamed) {
      Log(SNAPSHOT_PREFIX "%s failed to rename %s to %s\n", function, oldName.c_str(),
          newName.c_str());
    } else {
      from->fileName = newName;
      // Only the first entry that matches is renamed, unlike in FixRedoLog, which changes every
      // match.
      entries = EntriesNaming(from->owner, oldName, true);
      for (SnapshotDiskInfo *entry : entries) {
        entry->fileName = newName;
      }
      // The children still name oldName as their parent, so each has to follow the rename. moved
      // again counts the ones done.
      for (; moved < children.size(); moved++) {
        diskError = RepointChild(children[moved], newName, info->userRing);
        if (DivuVov_IsFailure(diskError)) {
          LogReparentFailure(function, children[moved]->fileName, newName, diskError);
          error = SnapshotErrorFromDivuVov(diskError);
          break;
        }
      }
    }
    if (!SnapshotFailed(error)) {
      // Second write, for the new name. It also runs after a failed rename, with from's old name
      // still in place.
      error = WriteConfig(info);
    }
    // Undoes only the rename and what followed it. The first write stands, so from keeps its new
    // place in the tree and the run stays dropped, but the error is returned.
    if (SnapshotFailed(error) && renamed) {
      from->fileName = oldName;
      for (SnapshotDiskInfo *entry : entries) {
        entry->fileName = oldName;
      }
      while (moved-- > 0) {
        if (DivuVov_IsFailure(RepointChild(children[moved], oldName, info->userRing))) {
          Log(SNAPSHOT_PREFIX
              "%s : error handler failed to reparent '%s' to '%s'.  The chain "
              "may be inconsistent.\n",
              function, children[moved]->fileName.c_str(), oldName.c_str());
        }
      }
      // Called directly rather than through DiskStep, so an injected "rename" failure does not hit
      // the undo.
      if (DivuVov_IsFailure(DivuVov_Rename(newName.c_str(), oldName.c_str(), info->userRing))) {
        Log(SNAPSHOT_PREFIX
            "%s : error handler failed to rename '%s' to '%s'.  The chain may be "
            "inconsistent.\n",
            function, newName.c_str(), oldName.c_str());
      }
    }
  } else {
    /* Put the tree back as it was; the run stays on disk and from names it again. */
    if (!parentName.empty() &&
        DivuVov_IsFailure(DivuVov_ReparentNative(from->fileName.c_str(), to->fileName.c_str(),
                                                 info->userRing, true))) {
      Log(SNAPSHOT_PREFIX
          "%s : error handler failed to reparent '%s' to '%s'.  The chain may be "
          "inconsistent.\n",
          function, from->fileName.c_str(), to->fileName.c_str());
    }
    // to must take back parent and nextSibling before from's are overwritten two steps later.
    // *fromLink still holds the sibling that followed from, so from can be put back in front of
    // it.
    to->parent = from->parent;
    to->nextSibling = from->nextSibling;
    *toLink = to;
    from->parent = oldParent;
    from->nextSibling = *fromLink;
    *fromLink = from;
    return error;
  }
  // Reached on success and after a failed rename step alike, because the first write has already
  // taken to out of use. Only the failed first write returns earlier, with to back in the tree.
  SnapshotDiskNodeRelease(to, true);
  return error;
}

/* Combines the run's disks into to. */
SnapshotError CombineRun(SnapshotConfigInfo *info, SnapshotDiskNode *from, SnapshotDiskNode *to,
                         SnapshotProgressRecord *record) {
  const char *function = "SnapshotCombineDisks";
  DiskHandle *chain = nullptr;
  uint32_t opened = 0;
  uint32_t flags = info->ftUuid.empty() ? kCombineOpenFlags : kCombineOpenFlagsShared;
  // to comes before from here, the reverse of this method's own parameters. opened receives the
  // number of links, which the combine then covers starting at 0.
  SnapshotError error =
      SnapshotConsolidateOpenChain(info, to, from, flags, function, &chain, &opened);
  if (!SnapshotFailed(error)) {
    error = Fault("combine");
  }
  if (!SnapshotFailed(error)) {
    DivuVovError diskError = DivuVov_Combine(
        chain, 0, opened, record != nullptr ? SnapshotShrinkProgress : nullptr, record);
    if (DivuVov_IsFailure(diskError)) {
      Log(SNAPSHOT_PREFIX "%s: Failed to combine: %s (%d).\n", function,
          DivuVov_Err2String(diskError), static_cast<int>(diskError));
      error = SnapshotErrorFromDivuVov(diskError);
    }
  }
  // A failure of the combine was logged just above; this covers other kinds, such as an injected
  // one.
  if (SnapshotFailed(error) && error.kind != SNAPSHOT_ERROR_DIVUVOV) {
    SnapshotLogFailure(function, error);
  }
  // Closed on every path where a handle was returned, failed ones included.
  if (chain != nullptr) {
    DivuVovError closed = DivuVov_Close(chain);
    if (DivuVov_IsFailure(closed)) {
      Log(SNAPSHOT_PREFIX "%s: Failed to close: %s (%d).\n", function, DivuVov_Err2String(closed),
          static_cast<int>(closed));
      // A close failure counts only if nothing failed before it, so the first cause is kept. It
      // has to count, because the caller goes on to repoint children at to and drop the sources
      // only if this method succeeds.
      if (!SnapshotFailed(error)) {
        error = SnapshotErrorFromDivuVov(closed);
      }
    }
  }
  return error;
}

/* Reads the configuration of a public operation after its refusals. */
SnapshotError ReadForChange(const char *configPath, KeyLocatorCache *keyData, KeySafeUserRing *ring,
                            SnapshotConfigInfo **info) {
  *info = nullptr;
  // *info is already null here, so after a refusal callers can go straight to their common release
  // at the end.
  SnapshotError error = SnapshotChangeRefusal(configPath);
  if (SnapshotFailed(error)) {
    return error;
  }
  return SnapshotConfigInfoGet(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, info);
}

}  // namespace

// The two cases leave different nodes behind: for a redo log to survives and from is released, for
// a native snapshot from survives and to is released. A caller must not use the released node
// afterwards. from must be a descendant of to.
SnapshotError SnapshotFixDisksAfterCombine(SnapshotConfigInfo *info, SnapshotDiskNode *from,
                                           SnapshotDiskNode *to, SnapshotFileList **list) {
  return from->native ? FixNative(info, from, to, list) : FixRedoLog(info, from, to, list);
}

// Works on a configuration the caller has read for writing and still owns afterwards. With list
// null the leftover files are deleted during the run; otherwise their names are added to *list.
SnapshotError SnapshotConsolidate(SnapshotConfigInfo *info, SnapshotProgressFunc progress,
                                  void *progressData, SnapshotFileList **list) {
  const char *function = "SnapshotConsolidate";
  SnapshotError error = kSnapshotSuccess;
  if (info->helperUID != 0) {
    int32_t uid = info->helperUID;
    error = SnapshotDelete(info, &uid, 1, false, false);
    // The helper snapshot is already gone, which is the state wanted, so only helperUID is left to
    // clear.
    if (error.kind == SNAPSHOT_ERROR_UNKNOWNUID) {
      error = kSnapshotSuccess;
    }
    if (!SnapshotFailed(error)) {
      info->helperUID = 0;
      error = SnapshotConfigInfoWrite(info);
    }
  }
  SnapshotDiskNode *tree = nullptr;
  if (!SnapshotFailed(error)) {
    // Built after the helper snapshot is deleted, so that disks only it referred to can count as
    // unreferenced.
    error = SnapshotDiskTreeGet(info, &tree);
  }
  std::vector<SnapshotConsolidateRange> ranges;
  if (!SnapshotFailed(error)) {
    error = SnapshotConsolidateFillArray(info, tree, nullptr, &ranges);
  }
  SnapshotProgressRecord record{progress, progressData, static_cast<uint32_t>(ranges.size()), 0};
  // The size is read again on each pass because the loop can append to ranges. With two ranges
  // where the first has both parts, its redo part is done at index 0, its native part is appended
  // at index 2, and the second range is handled in between.
  for (size_t index = 0; !SnapshotFailed(error) && index < ranges.size(); index++) {
    SnapshotConsolidateRange redo{}, native{};
    bool hasRedo = false, hasNative = false;
    SnapshotConsolidateSplitRange(ranges[index], &redo, &hasRedo, &native, &hasNative);
    if (!hasRedo && !hasNative) {
      continue;
    }
    // redo, native and part are copies, so the push_back may move the vector's storage without
    // harming them.
    SnapshotConsolidateRange part = hasRedo ? redo : native;
    if (hasRedo && hasNative) {
      ranges.push_back(native);
    }
    Log(SNAPSHOT_PREFIX "%s: Consolidating from '%s' to '%s'.\n", "SnapshotCombineDisks",
        part.from->fileName.c_str(), part.to->fileName.c_str());
    // A native from needs no combine because its file already holds all its data; it goes straight
    // to the repair step.
    if (!part.from->native) {
      error = CombineRun(info, part.from, part.to, progress != nullptr ? &record : nullptr);
    }
    if (!SnapshotFailed(error)) {
      error = SnapshotFixDisksAfterCombine(info, part.from, part.to, list);
    }
    record.unitsDone++;
  }
  if (SnapshotFailed(error)) {
    SnapshotLogFailure(function, error);
  }
  SnapshotDiskTreeFree(tree, true);
  return error;
}

// Meant to be called twice. With *list null it consolidates and fills the list without deleting
// the run files; with the filled list it deletes them. If the first call leaves *list null, a
// second one consolidates again. Both clear needConsolidate on success.
SnapshotError SnapshotDeleteUnusedDisks(const char *configPath, KeyLocatorCache *keyData,
                                        KeySafeUserRing *ring,
                                        SnapshotConsolidateProgressFunc progress,
                                        void *progressData, SnapshotFileList **list) {
  const char *function = "SnapshotDeleteUnusedDisks";
  SnapshotConfigInfo *info = nullptr;
  // A null list is refused before anything is read, which also keeps the *list tests below from
  // dereferencing it.
  SnapshotError error = list == nullptr ? SnapshotKind(SNAPSHOT_ERROR_INVAL)
                                        : ReadForChange(configPath, keyData, ring, &info);
  if (!SnapshotFailed(error) && *list == nullptr) {
    error = SnapshotConsolidate(info, progress, progressData, list);
  } else if (!SnapshotFailed(error)) {
    SnapshotDiskNode *tree = nullptr;
    error = SnapshotDiskTreeGet(info, &tree);
    if (SnapshotFailed(error)) {
      Log("SNAPSHOT:%s: failed to retrieve disk tree: %s (%d).\n", function,
          Snapshot_Err2String(error), static_cast<int>(error.kind));
    }
    // The whole list is checked before the first deletion: if the second of three files is still
    // in the tree, none of the three is deleted.
    for (const SnapshotFileList *item = *list; !SnapshotFailed(error) && item != nullptr;
         item = item->next) {
      if (SnapshotDiskTreeFind(tree, item->string) != nullptr) {
        Log("SNAPSHOT:%s: Inconsistent snapshot state: %s is still in the disk tree.\n", function,
            item->string);
        error = SnapshotKind(SNAPSHOT_ERROR_INCONSISTENT);
      }
    }
    if (!SnapshotFailed(error)) {
      /* A failure does not keep the other files: the last one is the answer. */
      for (const SnapshotFileList *item = *list; item != nullptr; item = item->next) {
        if (!SnapshotDiskMayBeDeleted(info, item->string)) {
          // Skipped without an error, so such a file does not stop needConsolidate from being
          // cleared.
          continue;
        }
        DivuVovError diskError = DivuVov_Unlink(item->string, info->userRing);
        if (DivuVov_IsFailure(diskError)) {
          Log(SNAPSHOT_PREFIX "%s: Failed to delete disk '%s': %s.\n", function, item->string,
              DivuVov_Err2String(diskError));
          error = SnapshotErrorFromDivuVov(diskError);
        }
      }
    }
    SnapshotDiskTreeFree(tree, true);
  }
  // After any failure the flag stays as it was, so the VM still counts as needing consolidation.
  if (!SnapshotFailed(error)) {
    info->needConsolidate = false;
    error = SnapshotConfigInfoWrite(info);
  }
  if (SnapshotFailed(error)) {
    Log(SNAPSHOT_PREFIX "Consolidate failed: %s (%d)\n", Snapshot_Err2String(error),
        static_cast<int>(error.kind));
  }
  SnapshotConfigInfoRelease(info);
  return error;
}

SnapshotError Snapshot_Consolidate(const char *configPath, KeyLocatorCache *keyData,
                                   KeySafeUserRing *ring, SnapshotConsolidateProgressFunc progress,
                                   void *progressData) {
  // Asked here although ReadForChange asks again, so that a refused VM is not touched by the
  // cleanup either.
  SnapshotError error = SnapshotChangeRefusal(configPath);
  SnapshotConfigInfo *info = nullptr;
  if (!SnapshotFailed(error)) {
    // Runs before the configuration is read, so that info reflects whatever the cleanup changed.
    SnapshotCleanupUncommitted(configPath, keyData, ring);
    error = ReadForChange(configPath, keyData, ring, &info);
  }
  if (!SnapshotFailed(error)) {
    // A null list: leftover files are deleted as soon as the configuration no longer names them.
    error = SnapshotConsolidate(info, progress, progressData, nullptr);
  }
  if (!SnapshotFailed(error)) {
    info->needConsolidate = false;
    info->uncommittedUID = 0;
    error = SnapshotConfigInfoWrite(info);
  }
  if (SnapshotFailed(error)) {
    SnapshotLogFailure("Snapshot_Consolidate", error);
  }
  SnapshotConfigInfoRelease(info);
  return error;
}

// Does only the repair for a work item, with no combine of its own: the data must already be in
// the last disk of diskPaths. With list null the leftover files are deleted here. needConsolidate
// is left as it is; Snapshot_OnlineConsolidateDone resets it.
SnapshotError Snapshot_ConsolidateWorkItemDone(const SnapshotConsolidateWorkItem *item,
                                               SnapshotFileList **list) {
  const char *function = "Snapshot_ConsolidateWorkItemDone";
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error =
      item == nullptr || item->diskPaths.empty()
          ? SnapshotKind(SNAPSHOT_ERROR_INVAL)
          : ReadForChange(item->configPath.c_str(), item->keyData, item->ring, &info);
  SnapshotDiskNode *tree = nullptr;
  if (!SnapshotFailed(error)) {
    error = SnapshotDiskTreeGet(info, &tree);
  }
  if (!SnapshotFailed(error)) {
    // diskPaths runs from the child end to the base. For {top, mid, base}, an offline item starts
    // at top, and an online one with linkOffset 1 starts at mid; to is base in both cases.
    size_t fromIndex = item->online ? item->linkOffset : 0;
    SnapshotDiskNode *from = fromIndex < item->diskPaths.size()
                                 ? SnapshotDiskTreeFind(tree, item->diskPaths[fromIndex].c_str())
                                 : nullptr;
    SnapshotDiskNode *to = SnapshotDiskTreeFind(tree, item->diskPaths.back().c_str());
    // linkOffset 3 in that example is past the end and gives no from, and linkOffset 2 makes from
    // and to the same disk. Both are answered as not found, since there is no run to repair.
    error = from == nullptr || to == nullptr || from == to
                ? SnapshotKind(SNAPSHOT_ERROR_NOTFOUND)
                : SnapshotFixDisksAfterCombine(info, from, to, list);
  }
  if (SnapshotFailed(error)) {
    SnapshotLogFailure(function, error);
  }
  SnapshotDiskTreeFree(tree, true);
  SnapshotConfigInfoRelease(info);
  return error;
}

// Only clears the flag and writes it; it does not look for disks that still need consolidating, so
// it belongs after the repairs for the work items.
SnapshotError Snapshot_OnlineConsolidateDone(const char *configPath, KeyLocatorCache *keyData,
                                             KeySafeUserRing *ring) {
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = ReadForChange(configPath, keyData, ring, &info);
  if (!SnapshotFailed(error)) {
    info->needConsolidate = false;
    error = SnapshotConfigInfoWrite(info);
  }
  if (SnapshotFailed(error)) {
    Log(SNAPSHOT_PREFIX "%s Failed to reset needConsolidate flag: %s (%d)\n",
        "Snapshot_OnlineConsolidateDone", Snapshot_Err2String(error), static_cast<int>(error.kind));
  }
  SnapshotConfigInfoRelease(info);
  return error;
}
