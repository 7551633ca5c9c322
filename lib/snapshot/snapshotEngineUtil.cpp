/*
 * Small operations the snapshot engine shares over the snapshot tree and the disk tree: counting,
 * pruning, look-ups, the progress figure of a multi-disk job, and the release of its temporary
 * records.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "snapshotInt.h"

namespace {

// The count is not looked at when the array is null. Null entries are fine, since free ignores
// them.
void FreeStrings(char **strings, int count) {
  if (strings == nullptr) {
    return;
  }
  for (int index = 0; index < count; index++) {
    free(strings[index]);
  }
  free(strings);
}

}  // namespace

// A null data pointer is allowed and stores nothing. Called for several nodes with the same data,
// it leaves the uid of the last one.
bool SnapshotNodeUID(SnapshotNode *node, void *data) {
  if (data != nullptr) {
    *static_cast<int32_t *>(data) = node->uid;
  }
  return true;
}

// Walks with its own stack, so a long chain of snapshots cannot exhaust the call stack. The
// siblings that follow the start node are counted too, not only its descendants.
int SnapshotTreeCount(const SnapshotNode *node, bool withScreenshots) {
  int count = 0;
  std::vector<const SnapshotNode *> stack;
  if (node != nullptr) {
    stack.push_back(node);
  }
  while (!stack.empty()) {
    const SnapshotNode *current = stack.back();
    stack.pop_back();
    // A node without a file name is not counted, but its children and siblings are still visited.
    // An unnamed root with two named children gives 2.
    if (!current->fileName.empty() &&
        (withScreenshots || current->type < SNAPSHOT_TYPE_SCREENSHOT)) {
      count++;
    }
    if (current->nextSibling != nullptr) {
      stack.push_back(current->nextSibling);
    }
    if (current->firstChild != nullptr) {
      stack.push_back(current->firstChild);
    }
  }
  return count;
}

int SnapshotTreeCountAll(const SnapshotNode *node) {
  return SnapshotTreeCount(node, true);
}

int32_t SnapshotRefUID(const SnapshotWalkRef *ref) {
  return ref->node->uid;
}

SnapshotError SnapshotRemoveTierFromNode(SnapshotNode *node, int32_t tierUid) {
  for (auto it = node->tierUids.begin(); it != node->tierUids.end(); ++it) {
    if (*it == tierUid) {
      // erase invalidates the iterator, so the loop has to stop here. Only the first match goes,
      // and a uid that is not listed also ends in success.
      node->tierUids.erase(it);
      break;
    }
  }
  return kSnapshotSuccess;
}

// Moves the uids still in the tree to the front, in their old order, and fills the tail with 0. If
// 9 is unknown, {5, 0, 9, 7} becomes {5, 7, 0, 0}. Working in place is possible because kept never
// passes index.
int SnapshotPruneUIDs(const SnapshotConfigInfo *info, int count, int32_t *uids) {
  int kept = 0;
  for (int index = 0; index < count; index++) {
    /* 0 is the tree's root, never a snapshot. */
    if (uids[index] != 0 && SnapshotTreeFindUID(info->root, uids[index]) != nullptr) {
      uids[kept++] = uids[index];
    }
  }
  for (int index = kept; index < count; index++) {
    uids[index] = 0;
  }
  return count;
}

// Needs exactly one record on the node: none or several give null, as do uid 0 and an unknown uid.
// The result points into the node's own vector and is good only until that vector changes.
SnapshotTovanRecord *SnapshotTovanForSnapshot(SnapshotConfigInfo *info, int32_t uid) {
  SnapshotNode *node = uid == 0 ? nullptr : SnapshotTreeFindUID(info->root, uid);
  if (node == nullptr || node->tovans.size() != 1) {
    Log(SNAPSHOT_PREFIX "%s Could not look up Tovan (snapshot %d).\n", "SnapshotTovanForSnapshot",
        uid);
    return nullptr;
  }
  return &node->tovans[0];
}

bool SnapshotShrinkProgress(void *progressRecord, uint64_t done, uint64_t total) {
  auto *record = static_cast<SnapshotProgressRecord *>(progressRecord);
  if (record->callback == nullptr) {
    return true;
  }
  /* A job without units or a unit without a total has nothing to report beyond its start. */
  uint64_t unitPercent = total == 0 ? 0 : done * 100 / total;
  // Finished units count 100 each and the current one its own percentage, averaged over all units
  // and rounded down. With 4 units, 1 done and the current one at 50 of 200, this is (100 + 25) /
  // 4 = 31.
  uint64_t percent =
      record->units == 0 ? 0 : (uint64_t{record->unitsDone} * 100 + unitPercent) / record->units;
  return record->callback(record->callbackData, static_cast<int>(percent));
}

// Clears the chosen flag on each node that has a child with the flag at 0, and never sets one.
// Since children are settled first, a single 0 spreads upwards: a grandchild at 0 clears its
// parent and then the start node. The node must not be null.
void SnapshotDiskTreeAllFlag(SnapshotDiskNode *node, uint8_t SnapshotDiskNode::*flag) {
  /* Post-order without recursion: a node is settled once all its children are. */
  struct Pending {
    SnapshotDiskNode *node;
    bool childrenDone;
  };
  std::vector<Pending> stack{{node, false}};
  while (!stack.empty()) {
    Pending &pending = stack.back();
    SnapshotDiskNode *current = pending.node;
    if (!pending.childrenDone) {
      // Marked before the children are pushed, because push_back may move the vector's storage and
      // leave the pending reference dangling. current was copied out for the same reason.
      pending.childrenDone = true;
      for (SnapshotDiskNode *child = current->firstChild; child != nullptr;
           child = child->nextSibling) {
        stack.push_back({child, false});
      }
      continue;
    }
    stack.pop_back();
    for (SnapshotDiskNode *child = current->firstChild; child != nullptr;
         child = child->nextSibling) {
      if (child->*flag == 0) {
        current->*flag = 0;
        break;
      }
    }
  }
}

bool SnapshotDiskTreeNameListed(const SnapshotDiskNode *node,
                                const SnapshotDiskTreeFilter *filter) {
  // No filter, or a filter without names, lists every node. A names pointer that leads to an empty
  // list is different and lists none.
  if (filter == nullptr || filter->names == nullptr) {
    return true;
  }
  for (const SnapshotFileList *item = *filter->names; item != nullptr; item = item->next) {
    if (item->string != nullptr && node->fileName == item->string) {
      return true;
    }
  }
  return false;
}

SnapshotError SnapshotDiskCompatCheck(SnapshotDiskNode * /*disk*/, bool *compatible,
                                      bool *checked) {
  if (compatible != nullptr) {
    *compatible = false;
  }
  if (checked != nullptr) {
    *checked = false;
  }
  return kSnapshotSuccess;
}

// first and second share one count, otherFirst and otherSecond the other. Clearing the record
// afterwards makes a second call harmless; the record itself stays with the caller.
void SnapshotFreeStringArrays(SnapshotStringArrays *arrays) {
  if (arrays == nullptr) {
    return;
  }
  FreeStrings(arrays->first, arrays->count);
  FreeStrings(arrays->second, arrays->count);
  FreeStrings(arrays->otherFirst, arrays->otherCount);
  FreeStrings(arrays->otherSecond, arrays->otherCount);
  memset(arrays, 0, sizeof *arrays);
}

void SnapshotFreeStringPairArray(SnapshotStringPairArray *array) {
  if (array == nullptr) {
    return;
  }
  if (array->items != nullptr) {
    for (int index = 0; index < array->count; index++) {
      free(array->items[index].strings[0]);
      free(array->items[index].strings[1]);
    }
    free(array->items);
  }
  array->items = nullptr;
  array->count = 0;
}

void SnapshotFreeOneString(SnapshotOneString *record) {
  if (record == nullptr) {
    return;
  }
  free(record->string);
  free(record);
}

void SnapshotFreeThreeStrings(SnapshotThreeStrings *record, bool withRecord) {
  if (record == nullptr) {
    return;
  }
  // The loop variable is a reference, so the record's own pointers are nulled and it can be used
  // again when withRecord is false.
  for (char *&string : record->strings) {
    free(string);
    string = nullptr;
  }
  if (withRecord) {
    free(record);
  }
}

void SnapshotFreeStringPairList(SnapshotStringPairNode *list) {
  while (list != nullptr) {
    // The link is read before the node that holds it is freed.
    SnapshotStringPairNode *next = list->next;
    free(list->first);
    free(list->second);
    free(list);
    list = next;
  }
}

void SnapshotFreeInfoHolder(SnapshotInfoHolder *holder) {
  if (holder == nullptr) {
    return;
  }
  // The info is released first, since the holder being freed next is where its pointer is kept.
  SnapshotConfigInfoRelease(holder->info);
  free(holder);
}
