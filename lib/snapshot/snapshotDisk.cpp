/*
 * The disk tree: every disk file of a VM arranged by parent links, built from the disks of the
 * current state and of every snapshot by following each disk's parent hint. Nodes are reference
 * counted so that a cached tree can be handed to several holders.
 */
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "divuVov.h"
#include "file.h"
#include "log.h"
#include "snapshotInt.h"
#include "str.h"
#include "util.h"

namespace {

/* Open flags: the current state's persistent disks, and every other disk. */
constexpr uint32_t kOpenCurrentState = 17;
constexpr uint32_t kOpenOther = 21;

constexpr std::string_view kHttpPrefix = "http://";

// One cache serves the whole process and has no key: while tree is set, SnapshotDiskTreeBuild
// hands it out whatever info and options it is given. useCount counts nested requests to keep the
// cache on, and the cache holds a reference of its own on the tree.
struct DiskTreeCache {
  int useCount = 0;
  bool on = false;
  SnapshotDiskNode *tree = nullptr;
};
DiskTreeCache cache;

bool IsHttp(const std::string &path) {
  return path.compare(0, kHttpPrefix.size(), kHttpPrefix) == 0;
}

// Replaces the name from an earlier error, so the last one reported stays. The copy belongs to
// errorDetail.
void SetErrorDetail(const SnapshotDiskTreeOptions *options, const char *name) {
  if (options->errorDetail == nullptr) {
    return;
  }
  free(options->errorDetail->name);
  options->errorDetail->name = Util_SafeStrdup(name);
  options->errorDetail->word = 0;
}

/* Visits every node: a node, its later siblings with their subtrees, then its children. */
template <typename Visit>
bool ForEachNode(SnapshotDiskNode *tree, Visit visit) {
  std::vector<SnapshotDiskNode *> stack;
  if (tree != nullptr) {
    stack.push_back(tree);
  }
  while (!stack.empty()) {
    SnapshotDiskNode *node = stack.back();
    stack.pop_back();
    // The visitor must leave the node alive, because its links are read right after the call.
    // Returning false ends the traversal.
    if (!visit(node)) {
      return false;
    }
    // The child is pushed first, so the sibling is popped first. For a root with children A and B,
    // where A has a child A1, the order is root, A, B, A1. Siblings of the starting node are
    // visited too, unlike in Subtree.
    if (node->firstChild != nullptr) {
      stack.push_back(node->firstChild);
    }
    if (node->nextSibling != nullptr) {
      stack.push_back(node->nextSibling);
    }
  }
  return true;
}

/* Every node of the subtree below and including node (not its siblings). */
std::vector<SnapshotDiskNode *> Subtree(SnapshotDiskNode *node) {
  std::vector<SnapshotDiskNode *> nodes;
  if (node == nullptr) {
    return nodes;
  }
  nodes.push_back(node);
  // Walks the vector while it grows, by index because push_back may move the elements. Parents
  // come before their children in the result.
  for (size_t index = 0; index < nodes.size(); index++) {
    for (SnapshotDiskNode *child = nodes[index]->firstChild; child != nullptr;
         child = child->nextSibling) {
      nodes.push_back(child);
    }
  }
  return nodes;
}

// A holder has one reference on every node, not just on the root, and gives them back together
// through SnapshotDiskNodeRelease.
void RaiseCounts(SnapshotDiskNode *tree) {
  for (SnapshotDiskNode *node : Subtree(tree)) {
    node->refCount++;
  }
}

void AppendChild(SnapshotDiskNode *parent, SnapshotDiskNode *child) {
  child->parent = parent;
  // Following the address of the link treats an empty list and the end of a list alike. Adding at
  // the end keeps the disks in the order in which they were added.
  SnapshotDiskNode **link = &parent->firstChild;
  while (*link != nullptr) {
    link = &(*link)->nextSibling;
  }
  *link = child;
}

bool SameFile(const std::string &name, const char *path) {
  // The first test compares pointers, not text: it holds when the caller passes the node's own
  // name. The root's empty name is otherwise never taken for a file.
  return name.c_str() == path || (!name.empty() && File_IsSameFile(name.c_str(), path));
}

/* What a disk tells about itself before it joins the tree. */
struct DiskMetaData {
  std::string parentHint; /* empty for none */
  // Also the value for a disk that is never opened: one not found, a skipped sentinel, or one that
  // failed to open under continueOnError.
  uint8_t deletable = 1;
  uint8_t native = 0;
};

SnapshotError DiskLibraryError(uint32_t code) {
  return SnapshotErrorFromDivuVov(DivuVov_MakeError(code, 0, 0));
}

/* Reads the disk's parent hint and its "deletable" entry (SnapshotDiskGetMetaData). */
SnapshotError GetMetaData(SnapshotConfigInfo *info, const SnapshotDiskTreeOptions *options,
                          const char *fileName, bool fileFound, bool currentStatePersistent,
                          DiskMetaData *meta) {
  // Without a file there is no hint, so the disk ends up directly under the root with default
  // values.
  if (!fileFound) {
    return kSnapshotSuccess;
  }
  if (options->skipSentinels && SnapshotDiskIsSentinel(info, fileName)) {
    return kSnapshotSuccess;
  }
  DiskHandle *handle = nullptr;
  DivuVovInfo *diskInfo = nullptr;
  uint32_t flags = currentStatePersistent ? kOpenCurrentState : kOpenOther;
  DivuVovError openError =
      DivuVov_OpenWithInfo(fileName, flags, info->userRing, &handle, &diskInfo);
  if (!DivuVov_IsSuccess(openError)) {
    if (options->continueOnError) {
      return kSnapshotSuccess;
    }
    // The library may name another file than the one asked for, and that name is preferred for the
    // error detail.
    char *failed = DivuVov_GetLastFailedFile();
    SetErrorDetail(options, failed != nullptr ? failed : fileName);
    free(failed);
    return SnapshotErrorFromDivuVov(openError);
  }

  SnapshotError error = kSnapshotSuccess;
  // A non-empty native hint wins over the ordinary one.
  const char *hint = diskInfo->nativeParentHint != nullptr && diskInfo->nativeParentHint[0] != '\0'
                         ? diskInfo->nativeParentHint
                         : diskInfo->parentFileNameHint;
  meta->native = diskInfo->nativeParentHint != nullptr && diskInfo->nativeParentHint[0] != '\0';
  // The hint is copied here because diskInfo, which owns the text, is freed further down. A
  // dropped http hint leaves the disk without a parent, but native keeps its value.
  if (hint != nullptr && !(options->ignoreHttpParents && IsHttp(hint))) {
    meta->parentHint = hint;
  }
  char *value = nullptr;
  DivuVovError dbError = DivuVov_DBGet(handle, "deletable", &value);
  if (!DivuVov_IsSuccess(dbError)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to get DDB entry for deletable flag check: '%s' (%d)\n",
        "SnapshotDiskGetMetaData", DivuVov_Err2String(dbError), static_cast<int>(dbError & 0xFF));
    error = SnapshotErrorFromDivuVov(dbError);
  } else if (value == nullptr || strcasecmp(value, "true") == 0) {
    meta->deletable = 1;
  } else if (strcasecmp(value, "false") == 0) {
    meta->deletable = 0;
  } else {
    Log(SNAPSHOT_PREFIX "%s: Invalid value in deletable flag DDB entry.\n",
        "SnapshotDiskGetMetaData");
    error = DiskLibraryError(DIVUVOV_INVALIDDISK);
  }
  free(value);
  // From a successful open onwards there is no early return, so the value, the info and the handle
  // are released whatever the entry said.
  DivuVov_FreeInfo(diskInfo);
  DivuVovError closeError = DivuVov_Close(handle);
  if (!DivuVov_IsSuccess(closeError)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to close '%s': %s (%d).\n", "SnapshotDiskGetMetaData", fileName,
        DivuVov_Err2String(closeError), static_cast<int>(closeError & 0xFF));
    // A close failure does not replace an earlier error.
    if (!SnapshotFailed(error)) {
      error = SnapshotErrorFromDivuVov(closeError);
    }
  }
  // A failed read must not leave half-filled values, so the hint and the flag go back to their
  // defaults.
  if (SnapshotFailed(error)) {
    meta->parentHint.clear();
    meta->deletable = 1;
  }
  return error;
}

/* The path the parent hint leads to: found beside the child, or by its last component in the
 * VM's search path (the child is then re-pointed at it). Empty when the disk goes under the
 * root. */
SnapshotError ResolveParent(SnapshotConfigInfo *info, const SnapshotDiskTreeOptions *options,
                            const std::string &childName, const std::string &hint,
                            std::string *parentPath) {
  // Cleared first, because an empty path together with success tells the caller to stop and use
  // the root.
  parentPath->clear();
  if (hint.empty() || IsHttp(hint)) {
    return kSnapshotSuccess;
  }
  // A relative hint counts from the child's directory: for the child "/vms/web/b" the hint "a"
  // gives "/vms/web/a".
  std::string candidate = hint[0] == '/' ? hint : SnapshotDirectoryOf(childName) + "/" + hint;
  if (File_Exists(candidate.c_str())) {
    *parentPath = candidate;
    return kSnapshotSuccess;
  }
  char separator = '/';
  // A drive letter or a leading double backslash marks a Windows path. "C:\disks\base" is
  // therefore cut at its last backslash to "base", where looking for a slash would have kept the
  // whole text.
  if (hint.size() >= 2 && (hint[1] == ':' || hint.compare(0, 2, "\\\\") == 0)) {
    separator = '\\';
  }
  size_t cut = hint.rfind(separator);
  std::string component = cut == std::string::npos ? hint : hint.substr(cut + 1);
  if (cut != std::string::npos) {
    Log(SNAPSHOT_PREFIX "%s: filename '%s' parentFilename = '%s' stripped to '%s'.\n",
        "SnapshotDiskTreeAddDiskHierarchy", childName.c_str(), hint.c_str(), component.c_str());
  }
  char *found = nullptr;
  // The component is empty when the hint ends in a separator, and there is then nothing to search
  // for.
  if (!component.empty() && SnapshotFindFileInSearchPath(info, component.c_str(), &found)) {
    // This changes the child disk itself, so building a tree can write to a disk. If it fails, the
    // chain is refused even under continueOnError.
    DivuVovError error = DivuVov_Reparent(childName.c_str(), found, info->userRing);
    if (!DivuVov_IsSuccess(error)) {
      Log(SNAPSHOT_PREFIX "%s: Failed to reparent '%s' with '%s': %s (%d).\n",
          "SnapshotDiskTreeAddDiskHierarchy", childName.c_str(), found, DivuVov_Err2String(error),
          static_cast<int>(error & 0xFF));
      free(found);
      return SnapshotErrorFromDivuVov(error);
    }
    *parentPath = found;
    free(found);
    return kSnapshotSuccess;
  }
  free(found);
  Log(SNAPSHOT_PREFIX "%s: Couldn't find '%s', parent of '%s'.\n",
      "SnapshotDiskTreeAddDiskHierarchy", component.c_str(), childName.c_str());
  // The missing parent is recorded before continueOnError is looked at, so the caller can learn of
  // it even when the disk then goes under the root.
  SetErrorDetail(options, component.c_str());
  if (options->continueOnError) {
    return kSnapshotSuccess;
  }
  return SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
}

void LogCouldNotAdd(const std::string &fileName, SnapshotError error) {
  Log(SNAPSHOT_PREFIX "%s: Couldn't add disk '%s': %s (%d).\n", "SnapshotDiskTreeAddDiskHierarchy",
      fileName.c_str(), Snapshot_Err2String(error), static_cast<int>(error.kind));
}

SnapshotDiskNode *NewNode(const std::string &deviceName, const std::string &fileName) {
  auto *node = new SnapshotDiskNode;
  node->deviceName = deviceName;
  node->fileName = fileName;
  return node;
}

SnapshotError AddFromSnapshotWork(const SnapshotDiskTreeOptions *options, SnapshotConfigInfo *info,
                                  SnapshotNode *record, SnapshotDiskNode *root) {
  // Taken by reference, because treeNode is stored back into the snapshot's own entry.
  for (SnapshotDiskInfo &disk : record->disks) {
    if (options->skipIndependent && disk.mode != SNAPSHOT_DISK_PERSISTENT) {
      continue;
    }
    bool persistent = disk.mode == SNAPSHOT_DISK_PERSISTENT;
    // Only persistent disks of the current state, and only when the option asks for it, are opened
    // with the first set of flags.
    bool currentStatePersistent =
        options->currentStateOpenMode && record == info->currentState && persistent;
    SnapshotDiskNode *node = nullptr;
    SnapshotError error = SnapshotDiskTreeAddDiskHierarchy(
        info, options, disk.deviceName.c_str(), disk.fileName.c_str(), disk.found,
        disk.hostedEmulation, root, currentStatePersistent, &node);
    // Under continueOnError a disk that cannot be added is passed over, and its treeNode keeps the
    // value it had.
    if (SnapshotFailed(error)) {
      if (!options->continueOnError) {
        return error;
      }
      continue;
    }
    if (node == nullptr) {
      continue;
    }
    // A node has one owner. A second snapshot naming the same disk as persistent is an error, even
    // under continueOnError; a disk in another mode may be shared and leaves the first owner in
    // place.
    if (node->owner != nullptr && persistent) {
      Log(SNAPSHOT_PREFIX
          "%s: Trying to add snapshot %s to disk %s which already has snapshot %s.\n",
          "SnapshotDiskTreeAddFromSnapshot", record->fileName.c_str(), disk.fileName.c_str(),
          node->owner->fileName.c_str());
      SetErrorDetail(options, disk.fileName.c_str());
      return SnapshotKind(SNAPSHOT_ERROR_DUPLICATEDISK);
    }
    if (node->owner == nullptr) {
      node->owner = record;
    }
    // The two cache files are hung below the disk as a chain, disk, read cache, write cache, and
    // the entry then points at the write cache as the end of that chain.
    if (record == info->currentState && !disk.wcFileName.empty() && !disk.rcFileName.empty()) {
      SnapshotDiskNode *readCache = NewNode(disk.deviceName, disk.rcFileName);
      readCache->cacheFile = 1;
      AppendChild(node, readCache);
      SnapshotDiskNode *writeCache = NewNode(disk.deviceName, disk.wcFileName);
      writeCache->cacheFile = 1;
      AppendChild(readCache, writeCache);
      node = writeCache;
    }
    disk.treeNode = node;
  }
  return kSnapshotSuccess;
}

}  // namespace

// A sentinel entry may be written as the path given, as its last component or as the full path,
// and any of these matches. If no full path can be made, the other two tests still apply.
bool SnapshotDiskIsSentinel(const SnapshotConfigInfo *info, const char *path) {
  if (path == nullptr) {
    return false;
  }
  std::string_view given(path);
  size_t slash = given.rfind('/');
  std::string_view base = slash == std::string_view::npos ? given : given.substr(slash + 1);
  char *full = File_FullPath(path);
  bool sentinel = false;
  for (const std::string &entry : info->sentinels) {
    if (entry == given || entry == base || (full != nullptr && entry == full)) {
      sentinel = true;
      break;
    }
  }
  free(full);
  return sentinel;
}

SnapshotError SnapshotDiskTreeAddDiskHierarchy(SnapshotConfigInfo *info,
                                               const SnapshotDiskTreeOptions *options,
                                               const char *deviceName, const char *fileName,
                                               bool fileFound, bool hostedEmulation,
                                               SnapshotDiskNode *root, bool currentStatePersistent,
                                               SnapshotDiskNode **nodeOut) {
  *nodeOut = SnapshotDiskTreeFind(root, fileName);
  // The disk may have joined earlier as the parent of another disk. It is reused, so the device
  // name it got then stays.
  if (*nodeOut != nullptr) {
    return kSnapshotSuccess;
  }
  /*
   * Walk up by parent hints until a disk already in the tree (or none), then add the chain from
   * the top down, so that every parent joins before its child. The walk is a loop, not a
   * recursion, and a chain that comes back to one of its own disks is refused rather than
   * followed for ever.
   */
  struct Pending {
    std::string fileName;
    DiskMetaData meta;
    bool fileFound;
  };
  std::vector<Pending> chain;
  SnapshotDiskNode *top = nullptr;
  std::string current = fileName;
  bool currentFound = fileFound;
  bool currentPersistent = currentStatePersistent;
  SnapshotError error = kSnapshotSuccess;
  while (true) {
    // A disk enters the chain only after its metadata and parent were resolved. No node is created
    // during the walk, so a failure leaves the tree as it was.
    Pending pending{current, {}, currentFound};
    error =
        GetMetaData(info, options, current.c_str(), currentFound, currentPersistent, &pending.meta);
    std::string parentPath;
    if (!SnapshotFailed(error)) {
      error = ResolveParent(info, options, current, pending.meta.parentHint, &parentPath);
    }
    if (SnapshotFailed(error)) {
      break;
    }
    chain.push_back(std::move(pending));
    if (parentPath.empty()) {
      break;
    }
    // The chain is hung below this node. If it stays null, the chain starts at the root.
    top = SnapshotDiskTreeFind(root, parentPath.c_str());
    if (top != nullptr) {
      break;
    }
    bool loops = false;
    for (const Pending &link : chain) {
      // Compares files and not just text, so another spelling is caught. If A names B and B names
      // A, the chain holds A and B when A turns up again, and the disk is refused.
      loops = loops || SameFile(link.fileName, parentPath.c_str());
    }
    if (loops) {
      Log(SNAPSHOT_PREFIX "%s: The parent chain of '%s' comes back to '%s'.\n",
          "SnapshotDiskTreeAddDiskHierarchy", fileName, parentPath.c_str());
      SetErrorDetail(options, parentPath.c_str());
      error = DiskLibraryError(DIVUVOV_INVALIDDISK);
      break;
    }
    current = parentPath;
    currentFound = true;
    // Only the disk that was asked for can be opened as persistent; its parents use the other
    // flags.
    currentPersistent = false;
  }
  if (SnapshotFailed(error)) {
    /* The disk that failed, then every child waiting on it. */
    LogCouldNotAdd(current, error);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      // After a loop the current disk is already in the chain, so it is skipped here to avoid
      // logging it twice.
      if (it->fileName != current) {
        LogCouldNotAdd(it->fileName, error);
      }
    }
    return error;
  }

  SnapshotDiskNode *parent = top != nullptr ? top : root;
  // The chain runs from child to parent, so it is added backwards. From "child, mid, base", base
  // goes under the parent, then mid, then child, and parent ends as the node for the requested
  // file.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // Parents have no device of their own and take the one of the disk that led to them;
    // hostedEmulation is passed on in the same way.
    SnapshotDiskNode *node = NewNode(deviceName != nullptr ? deviceName : "", it->fileName);
    node->deletable = it->meta.deletable;
    node->native = it->meta.native;
    node->fileFound = it->fileFound ? 1 : 0;
    node->hostedEmulation = hostedEmulation ? 1 : 0;
    AppendChild(parent, node);
    parent = node;
  }
  *nodeOut = parent;
  return kSnapshotSuccess;
}

SnapshotError SnapshotDiskTreeAddFromSnapshot(const SnapshotDiskTreeOptions *options,
                                              SnapshotConfigInfo *info, SnapshotNode *record,
                                              SnapshotDiskNode *root) {
  return AddFromSnapshotWork(options, info, record, root);
}

SnapshotError SnapshotDiskTreeAddSnapshots(SnapshotConfigInfo *info,
                                           const SnapshotDiskTreeOptions *options,
                                           SnapshotNode *first, SnapshotDiskNode *root) {
  std::vector<SnapshotNode *> stack;
  if (first != nullptr) {
    stack.push_back(first);
  }
  while (!stack.empty()) {
    SnapshotNode *record = stack.back();
    stack.pop_back();
    // A record without a file is not added, but its children and siblings are still followed.
    if (!record->fileName.empty()) {
      SnapshotError error = SnapshotDiskTreeAddFromSnapshot(options, info, record, root);
      if (SnapshotFailed(error)) {
        return error;
      }
    }
    // The sibling is pushed first, so children are handled before it, the reverse of ForEachNode.
    // The order matters because the first snapshot to reach a disk becomes its owner.
    if (record->nextSibling != nullptr) {
      stack.push_back(record->nextSibling);
    }
    if (record->firstChild != nullptr) {
      stack.push_back(record->firstChild);
    }
  }
  return kSnapshotSuccess;
}

SnapshotError SnapshotDiskTreeBuild(SnapshotConfigInfo *info,
                                    const SnapshotDiskTreeOptions *options,
                                    SnapshotDiskNode **tree) {
  *tree = nullptr;
  // The caller gets its own references and must return them with SnapshotDiskTreeFree, just as for
  // a new tree.
  if (cache.tree != nullptr) {
    RaiseCounts(cache.tree);
    *tree = cache.tree;
    return kSnapshotSuccess;
  }
  // The root stands for no disk: it has no file name, and disks without a known parent hang below
  // it.
  SnapshotDiskNode *root = new SnapshotDiskNode;
  root->deletable = 0;
  SnapshotError error = kSnapshotSuccess;
  if (info->currentState != nullptr) {
    // The current state goes in before the snapshots, so it becomes the owner of the disks it
    // names.
    error = SnapshotDiskTreeAddFromSnapshot(options, info, info->currentState, root);
  }
  if (!SnapshotFailed(error) && info->root != nullptr) {
    error = SnapshotDiskTreeAddSnapshots(info, options, info->root, root);
  }
  if (SnapshotFailed(error)) {
    /* The entries must not keep pointers into the tree that goes. */
    SnapshotTreeIterate(
        info->root,
        [](SnapshotNode *node, void *) {
          for (SnapshotDiskInfo &disk : node->disks) {
            disk.treeNode = nullptr;
          }
          return true;
        },
        nullptr);
    if (info->currentState != nullptr) {
      for (SnapshotDiskInfo &disk : info->currentState->disks) {
        disk.treeNode = nullptr;
      }
    }
    // The tree has not been handed to anyone yet, so it is freed regardless of counts.
    SnapshotDiskNodeRelease(root, true);
    return error;
  }
  if (cache.on) {
    cache.tree = root;
    // This raise is the cache's own share, and the one below is the caller's. When the caller
    // frees its tree, the cached one remains.
    RaiseCounts(root);
  }
  RaiseCounts(root);
  *tree = root;
  return kSnapshotSuccess;
}

SnapshotError SnapshotDiskTreeGet(SnapshotConfigInfo *info, SnapshotDiskNode **tree) {
  SnapshotDiskTreeOptions options = {1, 1, 1, 0, 0, nullptr};
  return SnapshotDiskTreeBuild(info, &options, tree);
}

// Returns the first match in ForEachNode's order, or null. The node still belongs to the tree, and
// no reference is added.
SnapshotDiskNode *SnapshotDiskTreeFind(SnapshotDiskNode *tree, const char *path) {
  SnapshotDiskNode *found = nullptr;
  if (path == nullptr) {
    return nullptr;
  }
  ForEachNode(tree, [&](SnapshotDiskNode *node) {
    if (SameFile(node->fileName, path)) {
      found = node;
      return false;
    }
    return true;
  });
  return found;
}

// Stops at the first failure and returns it. A null tree gives success, and the callback must not
// free nodes.
SnapshotError SnapshotDiskTreeWalk(SnapshotDiskNode *tree,
                                   SnapshotError (*callback)(SnapshotDiskNode *node, void *data),
                                   void *data) {
  SnapshotError result = kSnapshotSuccess;
  ForEachNode(tree, [&](SnapshotDiskNode *node) {
    result = callback(node, data);
    return !SnapshotFailed(result);
  });
  return result;
}

// Gives back one reference on each node of the subtree, in three passes: count and mark, unlink,
// delete. With force, nodes go whatever their count.
void SnapshotDiskNodeRelease(SnapshotDiskNode *node, bool force) {
  std::vector<SnapshotDiskNode *> freed;
  for (SnapshotDiskNode *each : Subtree(node)) {
    if (force || each->refCount <= 1) {
      // Zero marks a node as going, and the next pass reads this mark on the parent.
      each->refCount = 0;
      freed.push_back(each);
    } else {
      each->refCount--;
    }
  }
  /* A node that stays must not keep a link to one that goes. */
  for (SnapshotDiskNode *each : freed) {
    SnapshotDiskNode *parent = each->parent;
    if (parent != nullptr && parent->refCount != 0) {
      SnapshotDiskNode **link = &parent->firstChild;
      while (*link != nullptr && *link != each) {
        link = &(*link)->nextSibling;
      }
      // The link moves on to the next sibling. If that one goes as well, its own turn moves the
      // link further: with A and B going and C staying, it points to B and then to C.
      if (*link == each) {
        *link = each->nextSibling;
      }
    }
  }
  // Deleting waits until all links are mended, because the pass above still reads parents that are
  // themselves going.
  for (SnapshotDiskNode *each : freed) {
    delete each;
  }
}

void SnapshotDiskTreeFree(SnapshotDiskNode *tree, bool dropCache) {
  // Gives up the cache's reference before the caller's. If the same tree is in both places, the
  // first release lowers the counts and the second can free it. The cache stays on, so the next
  // build fills it again.
  if (dropCache && cache.tree != nullptr) {
    SnapshotDiskNode *cached = cache.tree;
    cache.tree = nullptr;
    SnapshotDiskNodeRelease(cached, false);
  }
  if (tree != nullptr) {
    SnapshotDiskNodeRelease(tree, false);
  }
}

// Calls nest: only the first turns the cache on, and each one needs a matching
// SnapshotDiskTreeCacheOff.
void SnapshotDiskTreeCacheOn(void) {
  if (cache.useCount++ == 0) {
    Log(SNAPSHOT_PREFIX "Turning on snapshot disk cache.\n");
    cache.on = true;
  }
}

void SnapshotDiskTreeCacheOff(void) {
  // A surplus call is ignored, since the count must not go below zero.
  if (cache.useCount == 0) {
    return;
  }
  if (--cache.useCount == 0) {
    Log("Turning off snapshot disk cache.\n");
    // The cache is emptied before the release, so it does not point at freed nodes. A holder that
    // still has the tree keeps it.
    SnapshotDiskNode *cached = cache.tree;
    cache.tree = nullptr;
    cache.on = false;
    if (cached != nullptr) {
      SnapshotDiskNodeRelease(cached, false);
    }
  }
}

// Prints a table row by row and collects a drawing beside it for the end. A first child continues
// its parent's line, and a later sibling starts a new one.
void SnapshotDiskTreePrint(SnapshotDiskNode *tree) {
  Warning("Disks:\n");
  Warning("%-6.6s %-30.30s %-10.10s %-8.8s %-6.6s %-9.9s %s\n", "index", "Filename", "Device",
          "Snapshot", "Native", "Deletable", "refs");
  std::string drawing;
  struct Pending {
    SnapshotDiskNode *node;
    int depth;
    bool sibling;
  };
  std::vector<Pending> stack;
  if (tree != nullptr) {
    stack.push_back({tree, 0, false});
  }
  int index = 0;
  char cell[64];
  while (!stack.empty()) {
    Pending pending = stack.back();
    stack.pop_back();
    SnapshotDiskNode *node = pending.node;
    if (pending.sibling) {
      // Cells are 8 characters wide, like the arrow. A sibling at depth 1 gets no padding, just
      // the arrow, and so stands right under the first child; at depth 2 it gets 8 spaces first.
      for (int column = 0; column < pending.depth - 1; column++) {
        drawing.append(8, ' ');
      }
      drawing.append("+------>");
    }
    std::string indexText = std::to_string(index) + ":";
    std::string baseName = "<No File Name>";
    if (!node->fileName.empty()) {
      size_t slash = node->fileName.rfind('/');
      baseName = slash == std::string::npos ? node->fileName : node->fileName.substr(slash + 1);
    }
    std::string owner;
    std::string label;
    // A disk without an owner shows its index alone, and one with an owner adds the uid, as in "3
    // [12]".
    if (node->owner == nullptr) {
      label = std::to_string(index);
    } else if (node->owner->uid == 0) {
      owner = "YAH (*)";
      label = "0 (*)";
    } else {
      owner = std::to_string(node->owner->uid);
      label = std::to_string(index) + " [" + owner + "]";
    }
    Warning("%-6.6s %-30.30s %-10.10s %-8.8s %-6.6s %-9.9s %u\n", indexText.c_str(),
            baseName.c_str(), node->deviceName.c_str(), owner.c_str(), node->native ? "Yes" : "No",
            node->deletable ? "Yes" : "No", node->refCount);
    // Pads and cuts the label to 8 characters, which keeps the columns aligned.
    snprintf(cell, sizeof cell, "%-8.8s", label.c_str());
    drawing.append(cell);
    // The sibling is pushed before the child, so the whole branch below a node is drawn before its
    // next sibling.
    if (node->nextSibling != nullptr) {
      stack.push_back({node->nextSibling, pending.depth, true});
    }
    if (node->firstChild != nullptr) {
      stack.push_back({node->firstChild, pending.depth + 1, false});
    } else {
      // A node without children ends the line, which lets a waiting sibling begin on a fresh one.
      drawing.push_back('\n');
    }
    index++;
  }
  Warning("Disk_Tree:\n%s\n", drawing.c_str());
}
