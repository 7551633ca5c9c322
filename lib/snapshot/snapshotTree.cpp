/*
 * The snapshot tree handed to callers: one allocation holding a header and one record per
 * snapshot, linked by index. Also the most-recently-used list and the database's modification
 * time.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "file.h"
#include "log.h"
#include "snapshotInt.h"
#include "util.h"

namespace {

// Callers of the tree see an empty text as null, so they must test these fields before use.
// FreeRecord frees the copy.
char *CopyOrNull(const std::string &text) {
  return text.empty() ? nullptr : Util_SafeStrdup(text.c_str());
}

// Header and records share one zeroed block, with the records starting right after the header, so
// a single free releases both and records must never be freed alone. Zeroing makes unset pointers
// null and unset flags 0. The current index needs an explicit -1, since 0 is a valid record.
SnapshotTree *AllocateTree(int32_t count) {
  size_t size = sizeof(SnapshotTree) + static_cast<size_t>(count) * sizeof(SnapshotTreeRecord);
  auto *tree = static_cast<SnapshotTree *>(Util_SafeCalloc(1, size));
  tree->records = reinterpret_cast<SnapshotTreeRecord *>(tree + 1);
  tree->count = count;
  tree->currentIndex = -1;
  return tree;
}

/* A copy of list in the same order. */
SnapshotFileList *CopyFileList(const SnapshotFileList *list) {
  SnapshotFileList *copy = nullptr;
  SnapshotFileListAppendAll(list, &copy);
  return copy;
}

/* The strings in order, moved out of the vector. */
SnapshotFileList *TakeFileList(std::vector<std::string> *strings) {
  SnapshotFileList *list = nullptr;
  // Walks backwards because each push puts its string in front of those pushed before.
  for (auto it = strings->rbegin(); it != strings->rend(); ++it) {
    SnapshotFileListPush(&list, it->c_str());
  }
  // The source is left empty, so building a tree uses up these lists in info: a second tree from
  // the same info would show no clones.
  strings->clear();
  return list;
}

// The array carries no length and ends at the first 0. For {3, 5, 0} the loop stops at length 2,
// and three elements are copied so that the terminator goes along.
int32_t *CopyTiers(const int32_t *tiers) {
  if (tiers == nullptr) {
    return nullptr;
  }
  size_t length = 0;
  while (tiers[length] != 0) {
    length++;
  }
  auto *copy = static_cast<int32_t *>(Util_SafeMalloc((length + 1) * sizeof(int32_t)));
  memcpy(copy, tiers, (length + 1) * sizeof(int32_t));
  return copy;
}

// Builds the form CopyTiers expects. The extra zeroed element is the terminator, and a snapshot in
// no tier gets null instead of an array holding only 0.
int32_t *TiersOf(const std::vector<int32_t> &tierUids) {
  if (tierUids.empty()) {
    return nullptr;
  }
  auto *tiers = static_cast<int32_t *>(Util_SafeCalloc(tierUids.size() + 1, sizeof(int32_t)));
  for (size_t index = 0; index < tierUids.size(); index++) {
    tiers[index] = tierUids[index];
  }
  return tiers;
}

// The item owns copies of both strings, which FreeTovans releases with it. Its next pointer is
// null from the zeroed allocation, so a new item can end a list as it is.
SnapshotTreeTovan *NewTovan(const char *sessionName, const char *fileName, uint64_t elapsedTime,
                            uint64_t branchCount, uint64_t instructionPointer,
                            uint64_t counterRegister) {
  auto *item = static_cast<SnapshotTreeTovan *>(Util_SafeCalloc(1, sizeof(SnapshotTreeTovan)));
  item->sessionName = Util_SafeStrdup(sessionName);
  item->fileName = Util_SafeStrdup(fileName);
  item->elapsedTime = elapsedTime;
  item->branchCount = branchCount;
  item->instructionPointer = instructionPointer;
  item->counterRegister = counterRegister;
  return item;
}

SnapshotTreeTovan *CopyTovans(const SnapshotTreeTovan *items) {
  SnapshotTreeTovan *head = nullptr;
  // Points at the slot to fill next, first head and then the next field of the last item. This
  // keeps the order and needs no special case for the first item.
  SnapshotTreeTovan **tail = &head;
  for (const SnapshotTreeTovan *item = items; item != nullptr; item = item->next) {
    *tail = NewTovan(item->sessionName, item->fileName, item->elapsedTime, item->branchCount,
                     item->instructionPointer, item->counterRegister);
    tail = &(*tail)->next;
  }
  return head;
}

void FreeTovans(SnapshotTreeTovan *items) {
  while (items != nullptr) {
    // Read before the item is freed, since the link lives inside it.
    SnapshotTreeTovan *next = items->next;
    free(items->sessionName);
    free(items->fileName);
    free(items);
    items = next;
  }
}

// Any mode other than SNAPSHOT_DISK_PERSISTENT counts, and one such disk is enough. A node without
// disks yields false.
bool HasNonPersistentDisk(const SnapshotNode *node) {
  for (const SnapshotDiskInfo &disk : node->disks) {
    if (disk.mode != SNAPSHOT_DISK_PERSISTENT) {
      return true;
    }
  }
  return false;
}

// Everything the record points to is its own copy, so the tree outlives the node. The record must
// come zeroed from AllocateTree, because the tovans and disks lists are built onto their null
// heads. The node is not left untouched: its clones are moved out.
void FillRecord(SnapshotTreeRecord *record, SnapshotNode *node) {
  record->uid = node->uid;
  record->fileName = Util_SafeStrdup(node->fileName.c_str());
  record->displayName = CopyOrNull(node->displayName);
  record->description = CopyOrNull(node->description);
  record->backupManifest = CopyOrNull(node->backupManifest);
  record->clones = TakeFileList(&node->clones);
  record->type = node->type;
  record->clientFlags = node->clientFlags;
  record->tiers = TiersOf(node->tierUids);
  record->createTime = static_cast<uint64_t>(node->createTimeHigh) << 32 | node->createTimeLow;
  record->hasNonPersistentDisk = HasNonPersistentDisk(node) ? 1 : 0;
  SnapshotTreeTovan **tail = &record->tovans;
  for (const SnapshotTovanRecord &tovan : node->tovans) {
    *tail = NewTovan(tovan.sessionName.c_str(), tovan.fileName.c_str(),
                     static_cast<uint64_t>(tovan.elapsedTime), static_cast<uint64_t>(tovan.brCnt),
                     static_cast<uint64_t>(tovan.eip), static_cast<uint64_t>(tovan.ecx));
    tail = &(*tail)->next;
  }
  // Pushed in forward order, unlike in TakeFileList, so the disks come out in the reverse of the
  // node's order.
  for (const SnapshotDiskInfo &disk : node->disks) {
    SnapshotFileListPush(&record->disks, disk.fileName.c_str());
  }
  // The links are indexes, and the 0 left by the allocation would mean the first record. They
  // start as -1 for none, and LinkRecords then fills in those that exist.
  record->parent = -1;
  record->nextSibling = -1;
  record->firstChild = -1;
}

// Counts the nodes that will get a record. The test must stay the same as the one in LinkRecords,
// since this count sizes the allocation.
bool CountNamed(SnapshotNode *node, void *data) {
  if (!node->fileName.empty()) {
    (*static_cast<int32_t *>(data))++;
  }
  return true;
}

/*
 * Numbers the named nodes in pre-order and links them. A node without a state file (the root) has
 * no record: its children link as if they hung from its own parent's index. Iterative, so a deep
 * tree costs no stack.
 */
void LinkRecords(SnapshotConfigInfo *info, SnapshotTree *tree) {
  struct Pending {
    SnapshotNode *node;
    int32_t parentIndex;
    int32_t previousIndex; /* the record before it in its sibling chain */
  };
  int32_t counter = 0;
  // Example with an unnamed root, children A and B, and C below A: A becomes 0, C 1 and B 2.
  // Record 0 then has firstChild 1 and nextSibling 2, and both A and B have parent -1. Top-level
  // snapshots are therefore reached from record 0 through nextSibling.
  std::vector<Pending> stack{{info->root, -1, -1}};
  while (!stack.empty()) {
    Pending pending = stack.back();
    stack.pop_back();
    SnapshotNode *node = pending.node;
    int32_t index = -1;
    // The second test keeps the numbering inside the records that were allocated, should the walk
    // meet more named nodes than were counted.
    if (!node->fileName.empty() && counter < tree->count) {
      index = counter++;
      SnapshotTreeRecord *record = &tree->records[index];
      FillRecord(record, node);
      record->parent = pending.parentIndex;
      if (node == info->currentSnapshot) {
        tree->currentIndex = index;
      }
      // Only the first child to be numbered sets this link; later children are reached through the
      // sibling chain.
      if (pending.parentIndex != -1 && tree->records[pending.parentIndex].firstChild == -1) {
        tree->records[pending.parentIndex].firstChild = index;
      }
      if (pending.previousIndex != -1) {
        tree->records[pending.previousIndex].nextSibling = index;
      }
    }
    /* The sibling continues the chain after this node's whole subtree. */
    if (node->nextSibling != nullptr && node != info->root) {
      // Pushed before the child, so the child is popped first and the whole subtree gets its
      // numbers before the sibling. The root is excluded, so nothing beside it enters the tree.
      stack.push_back({node->nextSibling, pending.parentIndex, index});
    }
    if (node->firstChild != nullptr) {
      // A first child starts a new sibling chain, hence -1 as the record before it.
      stack.push_back({node->firstChild, index, -1});
    }
  }
}

// Frees what the record points to, not the record, which is part of the tree's block. A new owning
// field in the record needs a line here and one in Snapshot_CopyTree.
void FreeRecord(SnapshotTreeRecord *record) {
  free(record->fileName);
  free(record->displayName);
  free(record->description);
  free(record->backupManifest);
  free(record->tiers);
  SnapshotFreeStringList(record->clones);
  SnapshotFreeStringList(record->disks);
  FreeTovans(record->tovans);
}

}  // namespace

SnapshotError SnapshotDoGetTree(SnapshotConfigInfo *info, SnapshotTree **treeOut) {
  *treeOut = nullptr;
  // Runs before the count, so that CountNamed and LinkRecords walk the same nodes.
  SnapshotConfigInfoExpandVM(info);

  int32_t count = 0;
  SnapshotTreeIterate(info->root, CountNamed, &count);
  SnapshotTree *tree = AllocateTree(count);

  tree->cloneOf = TakeFileList(&info->cloneOf);
  // A recorded checkpoint file is what marks the VM as suspended.
  tree->suspended = info->checkpointFile.empty() ? 0 : 1;
  tree->hasNonPersistentDisk =
      info->currentState != nullptr && HasNonPersistentDisk(info->currentState) ? 1 : 0;

  // Hands over the vector's own storage, and must come before the copy so that the tree receives
  // the pruned list.
  SnapshotPruneUIDs(info, static_cast<int>(info->mruUids.size()), info->mruUids.data());
  tree->mruCount = static_cast<int32_t>(info->mruUids.size());
  // With no entries mru stays null, so readers must go by mruCount.
  if (tree->mruCount > 0) {
    tree->mru = static_cast<int32_t *>(Util_SafeMalloc(info->mruUids.size() * sizeof(int32_t)));
    memcpy(tree->mru, info->mruUids.data(), info->mruUids.size() * sizeof(int32_t));
  }
  tree->needConsolidate = info->needConsolidate ? 1 : 0;
  tree->helperUID = info->helperUID;
  tree->databasePath = Util_SafeStrdup(info->databasePath.c_str());

  LinkRecords(info, tree);
  *treeOut = tree;
  return kSnapshotSuccess;
}

namespace {

/* The tree of a record just read (or the reading's error); the record is released. */
SnapshotError TreeOfRecord(SnapshotError readError, SnapshotConfigInfo *info, SnapshotTree **tree) {
  // Takes the reading's result as an argument so that both public readers share one ending. On a
  // failed read no tree is built and the caller's pointer keeps the null it was given.
  SnapshotError error = readError;
  if (!SnapshotFailed(error)) {
    error = SnapshotDoGetTree(info, tree);
    if (SnapshotFailed(error)) {
      SnapshotLogFailure("SnapshotDoGetTree", error);
    }
  }
  // The tree holds copies only, so the record can go while the tree lives on.
  SnapshotConfigInfoRelease(info);
  return error;
}

}  // namespace

void SnapshotLogFailure(const char *function, SnapshotError error) {
  Log(SNAPSHOT_PREFIX "%s failed: %s (%d)\n", function, Snapshot_Err2String(error),
      static_cast<int>(error.kind));
}

SnapshotError Snapshot_GetTree(const char *configPath, KeyLocatorCache *keyData,
                               KeySafeUserRing *ring, SnapshotTree **tree) {
  // Checked before the output is cleared, because clearing needs a valid tree pointer.
  if (configPath == nullptr || tree == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  *tree = nullptr;
  SnapshotConfigInfo *info = nullptr;
  /* A reader: it must neither lock the database nor create a missing one. */
  SnapshotError error = SnapshotConfigInfoReadWork(configPath, keyData, ring, SNAPSHOT_LOCK_NONE,
                                                   false, false, &info);
  return TreeOfRecord(error, info, tree);
}

SnapshotError Snapshot_GetTreeFromBuffers(const char *configText, const char *databaseText,
                                          SnapshotTree **tree) {
  if (configText == nullptr || databaseText == nullptr || tree == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  *tree = nullptr;
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = SnapshotConfigInfoReadFromBuffers(configText, databaseText, &info);
  return TreeOfRecord(error, info, tree);
}

void Snapshot_FreeTree(SnapshotTree *tree) {
  if (tree == nullptr) {
    return;
  }
  // Depends on count being unchanged since the allocation. The records' contents and the header's
  // lists must go first, as the final free releases the block that holds all the pointers to them.
  for (int32_t index = 0; index < tree->count; index++) {
    FreeRecord(&tree->records[index]);
  }
  SnapshotFreeStringList(tree->cloneOf);
  free(tree->mru);
  free(tree->databasePath);
  free(tree);
}

SnapshotTree *Snapshot_CopyTree(const SnapshotTree *tree) {
  if (tree == nullptr) {
    return nullptr;
  }
  // The header is copied field by field. Assigning it whole would overwrite the records pointer
  // just set up and make the copy refer to the original's records.
  SnapshotTree *copy = AllocateTree(tree->count);
  copy->suspended = tree->suspended;
  copy->hasNonPersistentDisk = tree->hasNonPersistentDisk;
  copy->needConsolidate = tree->needConsolidate;
  copy->helperUID = tree->helperUID;
  copy->cloneOf = CopyFileList(tree->cloneOf);
  copy->databasePath = Util_SafeStrdup(tree->databasePath);
  copy->reserved[0] = tree->reserved[0];
  copy->reserved[1] = tree->reserved[1];
  copy->currentIndex = tree->currentIndex;
  copy->mruCount = tree->mruCount;
  if (tree->mruCount > 0 && tree->mru != nullptr) {
    size_t bytes = static_cast<size_t>(tree->mruCount) * sizeof(int32_t);
    copy->mru = static_cast<int32_t *>(Util_SafeMalloc(bytes));
    memcpy(copy->mru, tree->mru, bytes);
  }
  for (int32_t index = 0; index < tree->count; index++) {
    const SnapshotTreeRecord &from = tree->records[index];
    SnapshotTreeRecord &to = copy->records[index];
    // Brings over the plain values and the index links, which stay right because each record keeps
    // its position. It also copies the owning pointers, so each of them must be replaced below;
    // one left out would be shared and freed twice.
    to = from;
    to.fileName = Util_SafeStrdup(from.fileName);
    to.displayName = Util_SafeStrdup(from.displayName);
    to.description = Util_SafeStrdup(from.description);
    to.backupManifest = Util_SafeStrdup(from.backupManifest);
    to.clones = CopyFileList(from.clones);
    to.tiers = CopyTiers(from.tiers);
    to.tovans = CopyTovans(from.tovans);
    to.disks = CopyFileList(from.disks);
  }
  return copy;
}

void SnapshotTreePrint(const SnapshotNode *node, std::string *text, int depth) {
  /* Iterative: each entry is a node still to print with its depth and whether a sibling arrow
   * must lead its line. */
  struct Pending {
    const SnapshotNode *node;
    int depth;
    bool sibling;
  };
  // For a node 1 with children 2 and 3, started at depth 0, the first line holds 1 and 2 in cells
  // of eight characters, and the second holds the arrow followed by 3.
  std::vector<Pending> stack{{node, depth, false}};
  while (!stack.empty()) {
    Pending pending = stack.back();
    stack.pop_back();
    if (pending.sibling) {
      // One blank cell for each level above the parent; the arrow itself fills the parent's
      // column, so a sibling at depth 1 gets no blanks.
      for (int cell = 0; cell < pending.depth - 1; cell++) {
        text->append(8, ' ');
      }
      text->append("+------>");
    }
    char uid[16];
    snprintf(uid, sizeof uid, "%d", pending.node->uid);
    char cell[16];
    // Pads or cuts to exactly eight characters to keep the columns aligned: 123456789 prints as
    // 12345678.
    snprintf(cell, sizeof cell, "%-8.8s", uid);
    text->append(cell);
    // The sibling goes on the stack under the child, so the first child continues the current line
    // and the sibling's line follows once that subtree is printed. Only a node without children
    // ends a line.
    if (pending.node->nextSibling != nullptr) {
      stack.push_back({pending.node->nextSibling, pending.depth, true});
    }
    if (pending.node->firstChild != nullptr) {
      stack.push_back({pending.node->firstChild, pending.depth + 1, false});
    } else {
      text->push_back('\n');
    }
  }
}

SnapshotError Snapshot_PushMRU(const char *configPath, KeyLocatorCache *keyData,
                               KeySafeUserRing *ring, int32_t uid, int32_t maxCount) {
  SnapshotError error = kSnapshotSuccess;
  SnapshotConfigInfo *info = nullptr;
  // Tested before the arguments, so a pending uncommitted snapshot is reported even when they are
  // invalid too.
  if (snapshotUncommittedUID != 0) {
    error = SnapshotKind(SNAPSHOT_ERROR_UNCOMMITTED);
  } else if (configPath == nullptr || uid <= 0 || maxCount <= 0) {
    error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
  } else {
    error = SnapshotConfigInfoRead(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, &info);
  }
  if (!SnapshotFailed(error)) {
    // The list always has maxCount slots, with 0 in the unused ones. The argument check guarantees
    // at least one slot for uid.
    std::vector<int32_t> mru(static_cast<size_t>(maxCount), 0);
    mru[0] = uid;
    size_t filled = 1;
    // Older entries follow in their order, minus uid itself, until the slots run out. From {4, 7,
    // 9} with maxCount 3, pushing 7 gives {7, 4, 9}, while pushing 5 gives {5, 4, 7} and drops 9.
    for (int32_t old : info->mruUids) {
      if (filled == mru.size()) {
        break;
      }
      if (old != uid) {
        mru[filled++] = old;
      }
    }
    info->mruUids = std::move(mru);
    SnapshotPruneUIDs(info, static_cast<int>(info->mruUids.size()), info->mruUids.data());
    error = SnapshotConfigInfoWrite(info);
  }
  if (SnapshotFailed(error)) {
    SnapshotLogFailure("Snapshot_PushMRU", error);
  }
  SnapshotConfigInfoRelease(info);
  return error;
}

SnapshotError Snapshot_SetMRU(const char *configPath, KeyLocatorCache *keyData,
                              KeySafeUserRing *ring, int32_t count, int32_t *uids) {
  SnapshotError error = kSnapshotSuccess;
  SnapshotConfigInfo *info = nullptr;
  if (snapshotUncommittedUID != 0) {
    // The same precedence as in Snapshot_PushMRU. Here a count of 0 is valid, even with null uids,
    // and empties the list.
    error = SnapshotKind(SNAPSHOT_ERROR_UNCOMMITTED);
  } else if (configPath == nullptr || count < 0 || (count > 0 && uids == nullptr)) {
    error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
  } else {
    error = SnapshotConfigInfoGet(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, &info);
  }
  if (!SnapshotFailed(error)) {
    info->mruUids.clear();
    if (count > 0) {
      // Works on the caller's own array, which is why uids is not const, and comes before the
      // assignment so that the stored list is the pruned one.
      SnapshotPruneUIDs(info, count, uids);
      info->mruUids.assign(uids, uids + count);
    }
    error = SnapshotConfigInfoWrite(info);
  }
  if (SnapshotFailed(error)) {
    SnapshotLogFailure("Snapshot_SetMRU", error);
  }
  SnapshotConfigInfoRelease(info);
  return error;
}

int64_t Snapshot_GetModifiedTime(const char *configPath) {
  // A null configPath and a path that cannot be resolved share one failure exit, which logs and
  // returns -1.
  char *fullPath = configPath == nullptr ? nullptr : File_FullPath(configPath);
  if (fullPath == nullptr) {
    Log(SNAPSHOT_PREFIX "%s: Unable to get full path name for '%s'.\n", "Snapshot_GetModifiedTime",
        configPath == nullptr ? "(null)" : configPath);
    return -1;
  }
  char *directory = nullptr;
  char *base = nullptr;
  File_GetPathName(fullPath, &directory, &base);
  // The split shortens base in place; the extension it returns is not needed and is freed at once.
  free(SnapshotSplitExtension(base));
  // The database is taken to lie beside the configuration under the same base name: /vms/a/a.cfg
  // leads to /vms/a/a.quen. The path is derived from the name alone, without reading the
  // configuration or taking a lock. It must be assembled before directory and base are freed.
  std::string databasePath = std::string(directory) + "/" + base + ".quen";
  free(directory);
  free(base);
  free(fullPath);
  return File_GetModificationTime(databasePath.c_str());
}
