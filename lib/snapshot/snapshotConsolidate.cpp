/*
 * Consolidation ranges, work items and space estimates. A run is a chain of unreferenced,
 * deletable delta disks with one child each; it ends at the first disk below it that something
 * names, that branches, or that may not be combined. Nothing here changes a file: the runs are
 * found in the disk tree and the space figures asked of the disk library.
 */
#include <stdlib.h>

#include <cinttypes>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "divuVov.h"
#include "dynarray.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "snapshotConsolidateInt.h"

namespace {

// Used by both ways of making an estimate. The disks are opened read-only, since an estimate only
// asks for figures.
constexpr uint32_t kEstimateOpenFlags = OPEN_LOCK | OPEN_BUFFERED | OPEN_RDONLY;

SnapshotError DiskError(DivuVovError error) {
  return SnapshotErrorFromDivuVov(error);
}

// False for a leaf as well as for a branching disk, so a disk with no child can never be folded
// into a run.
bool HasOneChild(const SnapshotDiskNode *node) {
  return node->firstChild != nullptr && node->firstChild->nextSibling == nullptr;
}

/* The node ends a run rather than being folded into one. */
bool StopsRun(const SnapshotConfigInfo *info, const SnapshotDiskNode *node) {
  // The order matters: HasOneChild is tested here so that the code below can read the first child
  // without a check. Since a leaf always stops a run, a walk down a chain is certain to meet an
  // end.
  if (node->fileName.empty() || node->owner != nullptr || node->cacheFile || !HasOneChild(node) ||
      !node->deletable) {
    return true;
  }
  const SnapshotDiskNode *child = node->firstChild;
  if (child->owner != nullptr && !child->owner->clones.empty()) {
    return true; /* linked clones read the child's parents as they are */
  }
  // The child would take part in the same run, so a child that may not be combined ends the run
  // one disk earlier. The child itself is then left out of the range.
  if (!child->deletable) {
    return true;
  }
  /* A run's disks are combined into and deleted: a disk outside the VM's own directories (the
   * parents a linked clone shares with its source VM) belongs to someone else. */
  return info != nullptr && !SnapshotMayDelete(info, node->fileName);
}

/* Frees the items and the array. */
void FreeItems(SnapshotConsolidateWorkItemArray *array) {
  if (array == nullptr) {
    return;
  }
  for (SnapshotConsolidateWorkItem *item : *array) {
    Snapshot_FreeConsolidateWorkItem(item);
  }
  delete array;
}

/* The item of one part of a run; NULL with *error set when the key ring cannot be copied. */
SnapshotConsolidateWorkItem *MakeItem(SnapshotConfigInfo *info, const char *configPath,
                                      KeyLocatorCache *keyData, KeySafeUserRing *ring,
                                      const SnapshotConsolidateRange &range, bool native,
                                      SnapshotError *error) {
  auto *item = new SnapshotConsolidateWorkItem;
  item->configPath = configPath;
  item->keyData = keyData;
  item->ring = ring;
  item->native = native ? 1 : 0;
  // Each item gets its own copy of the key ring, because the record is released before the items
  // reach the caller. The ring and keyData passed in are not cloned, so the caller has to keep
  // them for as long as the items use them.
  if (info->userRing != nullptr) {
    KeySafeError keyError = KeySafeUserRing_Clone(info->userRing, &item->dataKeyRing);
    if (keyError != KEYSAFE_ERROR_SUCCESS) {
      Log(SNAPSHOT_PREFIX "%s: Failed to clone data keys: %s.\n",
          "SnapshotConsolidateWorkItemArrayGet", KeySafeError_ToString(keyError));
      // Set to NULL so that freeing the item does not destroy whatever a failed clone may have
      // left there.
      item->dataKeyRing = nullptr;
      Snapshot_FreeConsolidateWorkItem(item);
      *error = SnapshotKind(SNAPSHOT_ERROR_CRYPTO);
      return nullptr;
    }
  }
  // A range runs upwards: from is its lowest disk, to its highest ancestor. For a run that lies
  // under no current disk, the path list starts at from.
  SnapshotDiskNode *start = range.from;
  // Climbs from each disk the VM uses now to see whether the run lies on its chain. In a chain A,
  // B, C, D, E with E in use and a run from D up to B, one step leads from E to D: linkOffset is 1
  // and the item is online.
  for (const SnapshotDiskInfo &disk : info->currentState->disks) {
    uint32_t steps = 0;
    SnapshotDiskNode *node = disk.treeNode;
    while (node != nullptr && node != range.from) {
      node = node->parent;
      steps++;
    }
    if (node == range.from) {
      item->online = 1;
      item->deviceName = disk.deviceName;
      item->linkOffset = steps;
      start = disk.treeNode;
      break;
    }
  }
  // The list goes from the bottom up and, for an online item, begins at the disk in use, so that
  // linkOffset is an index into it. In the example it holds E, D, C, B.
  for (SnapshotDiskNode *node = start; node != nullptr; node = node->parent) {
    item->diskPaths.push_back(node->fileName);
    if (node == range.to) {
      break;
    }
  }
  // Counts the links of the run alone, both ends included: D, C and B give 3, though the path list
  // has 4 entries.
  for (SnapshotDiskNode *node = range.from; node != nullptr; node = node->parent) {
    item->linkCount++;
    if (node == range.to) {
      break;
    }
  }
  *error = kSnapshotSuccess;
  return item;
}

/* Adds bytes to the freed bytes of the record of id, or appends one. */
void Credit(std::vector<SnapshotConsolidateInfo> *estimate, const char *id, uint64_t bytes) {
  // At most one record exists per file system, which SnapshotConsolidateCharge also relies on.
  // Freed bytes are not set against bytesRequired: space gained later does not lessen what an
  // earlier run needed.
  for (SnapshotConsolidateInfo &record : *estimate) {
    if (record.fileSystemID == id) {
      record.bytesFreed += bytes;
      return;
    }
  }
  estimate->push_back({id, 0, bytes});
}

/* The first disk of the chain to open for an estimate of the run; NULL when the climb from
 * from runs out of parents before reaching to. */
SnapshotDiskNode *EstimateChainStart(const SnapshotConsolidateRange &range) {
  // A native lowest disk is opened alone, which gives a link count of 1 and so an estimate that
  // needs no space.
  if (range.from->native) {
    return range.from;
  }
  // Stops at the nearest native ancestor or at the top of the range, whichever comes first.
  // Opening starts there and goes down to from, so the estimate covers the part of the range below
  // that native disk and the disk itself.
  for (SnapshotDiskNode *node = range.from->parent; node != nullptr; node = node->parent) {
    if (node == range.to) {
      return range.to;
    }
    if (node->native) {
      return node;
    }
  }
  return nullptr;
}

/* The VM's record, its disk tree and the runs in it; release both with ReleaseRanges. */
struct VmRanges {
  // The ranges point into the tree, so they must not be followed once ReleaseRanges has run.
  SnapshotConfigInfo *info = nullptr;
  SnapshotDiskNode *tree = nullptr;
  std::vector<SnapshotConsolidateRange> ranges;
};

// Each step runs only if the one before it succeeded. On failure vm keeps what was obtained so
// far, so callers run ReleaseRanges whether or not this succeeds. Building work items takes the
// read-write lock; counting and estimating take the read lock.
SnapshotError ReadRanges(const char *configPath, KeyLocatorCache *keyData, KeySafeUserRing *ring,
                         int lockMode, VmRanges *vm) {
  SnapshotError error = SnapshotConfigInfoGet(configPath, keyData, ring, lockMode, &vm->info);
  if (!SnapshotFailed(error)) {
    error = SnapshotDiskTreeGet(vm->info, &vm->tree);
  }
  if (!SnapshotFailed(error)) {
    error = SnapshotConsolidateFillArray(vm->info, vm->tree, nullptr, &vm->ranges);
  }
  return error;
}

void ReleaseRanges(VmRanges *vm) {
  SnapshotDiskTreeFree(vm->tree, false);
  SnapshotConfigInfoRelease(vm->info);
}

}  // namespace

// Meant for errors from opening a disk: a file locked by someone else gets its own error kind, so
// callers can tell it from a damaged or missing disk. Any other error is translated as usual.
SnapshotError SnapshotConsolidateOpenError(DivuVovError error) {
  /* A file the disk library found locked by someone else. */
  if (DivuVov_ErrorCode(error) == DIVUVOV_FILEIO && ((error >> 12) & 0xF) == 4) {
    return SnapshotKind(SNAPSHOT_ERROR_DISKLOCKED);
  }
  return DiskError(error);
}

// Opens from the highest disk down to from, following first children, which is enough because each
// disk above from in a run has one child. On failure, chain and opened describe what was opened
// before it, so the caller closes chain whenever it is not NULL, error or not.
SnapshotError SnapshotConsolidateOpenChain(SnapshotConfigInfo *info, SnapshotDiskNode *start,
                                           SnapshotDiskNode *from, uint32_t flags,
                                           const char *function, DiskHandle **chain,
                                           uint32_t *opened) {
  *chain = nullptr;
  *opened = 0;
  for (SnapshotDiskNode *node = start; node != nullptr; node = node->firstChild) {
    DiskHandle *handle = nullptr;
    DivuVovError error = DivuVov_Open(node->fileName.c_str(), flags, info->userRing, &handle);
    if (DivuVov_IsFailure(error)) {
      Log(SNAPSHOT_PREFIX "%s: Failed to open disk '%s': %s (%d).\n", function,
          node->fileName.c_str(), DivuVov_Err2String(error), static_cast<int>(error));
      return SnapshotConsolidateOpenError(error);
    }
    if (*chain != nullptr) {
      error = DivuVov_Attach(*chain, handle);
      if (DivuVov_IsFailure(error)) {
        Log(SNAPSHOT_PREFIX "%s: Failed to attach disks: %s (%d).\n", function,
            DivuVov_Err2String(error), static_cast<int>(error));
        // The new handle is not part of the chain yet, so it has to be closed here; the caller
        // only knows the handles attached before it.
        DivuVov_Close(handle);
        return DiskError(error);
      }
    }
    *chain = handle;
    (*opened)++;
    if (node == from) {
      break;
    }
  }
  return kSnapshotSuccess;
}

// Finds the runs below node and its siblings. Take a chain A, B, C, D in which all are deletable
// but snapshots own A and D. A stops with nothing pending, B opens a run, C carries it on, and D
// ends it: the range is from D to B. The disk that ends a run is thus part of the range. If D were
// not deletable, C would stop and the range would be from C to B.
SnapshotError SnapshotConsolidateFillArray(SnapshotConfigInfo *info, SnapshotDiskNode *node,
                                           SnapshotDiskNode *pendingTo,
                                           std::vector<SnapshotConsolidateRange> *ranges) {
  /* Depth first without recursion: a long chain costs no stack. */
  std::vector<std::pair<SnapshotDiskNode *, SnapshotDiskNode *>> stack;
  if (node != nullptr) {
    stack.emplace_back(node, pendingTo);
  }
  while (!stack.empty()) {
    auto [current, pending] = stack.back();
    stack.pop_back();
    // Siblings start without a pending run: a run passes only through disks with one child, so it
    // cannot reach a second branch. The sibling is pushed before the child, so the child's subtree
    // is handled first.
    if (current->nextSibling != nullptr) {
      stack.emplace_back(current->nextSibling, nullptr);
    }
    if (StopsRun(info, current)) {
      // Without a pending run, a stopping disk yields nothing, so no range has fewer than two
      // disks.
      if (pending != nullptr) {
        ranges->push_back({current, pending});
      }
      if (current->firstChild != nullptr) {
        stack.emplace_back(current->firstChild, nullptr);
      }
    } else {
      // The run keeps its first, highest disk as its upper end on the way down; the current disk
      // becomes that end only if no run is open.
      stack.emplace_back(current->firstChild, pending != nullptr ? pending : current);
    }
  }
  return kSnapshotSuccess;
}

// Splits at the first native disk met when climbing from the lower end. With from D, to A and B
// native, redo is D to B and native is B to A: the split disk is in both. With no native disk the
// whole range is redo; with from native the whole range is native. An output range is written only
// when its flag is true.
void SnapshotConsolidateSplitRange(const SnapshotConsolidateRange &range,
                                   SnapshotConsolidateRange *redo, bool *hasRedo,
                                   SnapshotConsolidateRange *native, bool *hasNative) {
  SnapshotDiskNode *split = range.from;
  bool metNative = range.from->native != 0;
  if (!metNative) {
    while (split != range.to && split->parent != nullptr) {
      split = split->parent;
      if (split->native) {
        metNative = true;
        break;
      }
    }
  }
  *hasRedo = split != range.from;
  // If the first native disk is the upper end itself, nothing is left above it, so the whole range
  // is redo and the native part is absent.
  if (*hasRedo) {
    *redo = {range.from, split};
  }
  *hasNative = metNative && split != range.to;
  if (*hasNative) {
    *native = {split, range.to};
  }
}

SnapshotError SnapshotConsolidateWorkItemArrayGet(const char *configPath, KeyLocatorCache *keyData,
                                                  KeySafeUserRing *ring, bool firstOnly,
                                                  SnapshotConsolidateWorkItemArray **array) {
  const char *function = "SnapshotConsolidateWorkItemArrayGet";
  if (array != nullptr) {
    *array = nullptr;
  }
  // The refusal is checked before the missing output pointer, so a caller that makes both errors
  // sees the refusal.
  SnapshotError error = SnapshotChangeRefusal(configPath);
  if (!SnapshotFailed(error) && array == nullptr) {
    error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  if (SnapshotFailed(error)) {
    SnapshotLogFailure(function, error);
    return error;
  }
  VmRanges vm;
  auto *items = new SnapshotConsolidateWorkItemArray;
  error = ReadRanges(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, &vm);
  SnapshotConfigInfo *info = vm.info;
  std::vector<SnapshotConsolidateRange> &ranges = vm.ranges;
  // The list can grow while it is walked, so the size is read on each pass and elements are
  // reached by index. A reference to an element would not survive the push_back below.
  for (size_t index = 0; !SnapshotFailed(error) && index < ranges.size(); index++) {
    SnapshotConsolidateRange redo{}, native{};
    bool hasRedo = false, hasNative = false;
    SnapshotConsolidateSplitRange(ranges[index], &redo, &hasRedo, &native, &hasNative);
    // Copied by value before the list grows. Of a range with both parts, the native one is handled
    // now.
    SnapshotConsolidateRange part = hasNative ? native : redo;
    if (hasRedo && hasNative) {
      // The redo part goes to the end of the list and is split again when its turn comes. Its only
      // native disk above from is its upper end, so it then comes out as a plain redo range and is
      // not queued a second time.
      ranges.push_back(redo);
    } else if (!hasRedo && !hasNative) {
      continue;
    }
    SnapshotConsolidateWorkItem *item =
        MakeItem(info, configPath, keyData, ring, part, hasNative, &error);
    if (item == nullptr) {
      break;
    }
    items->push_back(item);
    /* One more than the first tells a caller that wants a single item that there are several. */
    if (firstOnly && items->size() == 2) {
      break;
    }
  }
  ReleaseRanges(&vm);
  if (SnapshotFailed(error)) {
    SnapshotLogFailure(function, error);
    // No partial list is returned: items built before the failure are freed, and the caller's
    // pointer stays NULL.
    FreeItems(items);
    return error;
  }
  *array = items;
  return kSnapshotSuccess;
}

SnapshotError Snapshot_ConsolidateWorkItemArrayGet(const char *configPath, KeyLocatorCache *keyData,
                                                   KeySafeUserRing *ring,
                                                   SnapshotConsolidateWorkItemArray **array) {
  return SnapshotConsolidateWorkItemArrayGet(configPath, keyData, ring, false, array);
}

// Returns the one item the VM has. With nothing to consolidate, the call succeeds and *item stays
// NULL, so callers must test the pointer too. Several items are an error, because one result
// cannot show them.
SnapshotError Snapshot_ConsolidateWorkItemGet(const char *configPath, KeyLocatorCache *keyData,
                                              KeySafeUserRing *ring,
                                              SnapshotConsolidateWorkItem **item) {
  if (item == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  *item = nullptr;
  SnapshotConsolidateWorkItemArray *array = nullptr;
  SnapshotError error =
      SnapshotConsolidateWorkItemArrayGet(configPath, keyData, ring, true, &array);
  if (SnapshotFailed(error)) {
    Log(SNAPSHOT_PREFIX "%s failed to get work item array: %s (%d)\n",
        "Snapshot_ConsolidateWorkItemGet", Snapshot_Err2String(error),
        static_cast<int>(error.kind));
    return error;
  }
  if (array->size() > 1) {
    Log("SNAPSHOT:Work item array has multiple items\n");
    error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
  } else if (array->size() == 1) {
    *item = array->front();
    // Takes the item out of the array so that FreeItems below does not free what the caller now
    // owns.
    array->clear();
  }
  FreeItems(array);
  return error;
}

// Returns -1 for a refusal or a failed read, which is distinct from 0 for a VM with nothing to
// consolidate.
int Snapshot_NumConsolidateWorkItems(const char *configPath, KeyLocatorCache *keyData,
                                     KeySafeUserRing *ring) {
  if (SnapshotFailed(SnapshotChangeRefusal(configPath))) {
    return -1;
  }
  VmRanges vm;
  SnapshotError error = ReadRanges(configPath, keyData, ring, SNAPSHOT_LOCK_READ, &vm);
  ReleaseRanges(&vm);
  // The vector is a member of vm, so its size can still be read after the release; the disks it
  // points to cannot.
  return SnapshotFailed(error) ? -1 : static_cast<int>(vm.ranges.size());
}

// Destroys the ring that MakeItem cloned for the item. The caller's own ring and keyData are not
// destroyed here.
void Snapshot_FreeConsolidateWorkItem(SnapshotConsolidateWorkItem *item) {
  if (item == nullptr) {
    return;
  }
  KeySafeUserRing_Destroy(item->dataKeyRing);
  delete item;
}

void Snapshot_FreeConsolidateWorkItemArray(SnapshotConsolidateWorkItemArray *array) {
  FreeItems(array);
}

// Pays for a run from the space that earlier runs on the same file system freed, and adds just the
// shortfall to bytesRequired. With 10 bytes freed and 25 needed, the requirement grows by 15 and
// freed drops to 0; with 30 freed and 25 needed, it does not grow and 5 stay freed.
void SnapshotConsolidateCharge(std::vector<SnapshotConsolidateInfo> *estimate,
                               const char *fileSystemID, uint64_t need) {
  for (SnapshotConsolidateInfo &record : *estimate) {
    if (record.fileSystemID == fileSystemID) {
      if (record.bytesFreed >= need) {
        record.bytesFreed -= need;
      } else {
        record.bytesRequired += need - record.bytesFreed;
        record.bytesFreed = 0;
      }
      return;
    }
  }
  estimate->push_back({fileSystemID, need, 0});
}

// linkOffset is counted from the lowest disk of the open chain, and linkCount is the number of
// disks in the run. The path only tells which file system to charge. An error may leave the
// estimate partly updated, so the caller must not use the figures then.
SnapshotError SnapshotFillConsolidateInfoArray(DiskHandle *handle, const char *path,
                                               uint32_t linkOffset, uint32_t linkCount,
                                               std::vector<SnapshotConsolidateInfo> *estimate) {
  const char *function = "SnapshotFillConsolidateInfoArray";
  /* A single link (a native snapshot) is not combined: it needs nothing. */
  uint64_t need = 0;
  DivuVovError diskError = DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
  if (linkCount >= 2) {
    diskError = DivuVov_SpaceNeededForCombine(handle, linkOffset, linkCount, true, true, &need);
  }
  if (DivuVov_IsFailure(diskError)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to get the space requirements: %s (%d).\n", function,
        DivuVov_Err2String(diskError), static_cast<int>(diskError));
    SnapshotError error = DiskError(diskError);
    SnapshotLogFailure(function, error);
    return error;
  }
  char *id = File_GetUniqueFileSystemID(path);
  if (id == nullptr) {
    Log("SNAPSHOT:%s: Failed to get the file system unique id.\n", function);
    SnapshotLogFailure(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  // Charged before the freed space is credited, because a run needs its space before it gives any
  // back. For runs needing 30 and 40 bytes that free 50 each, the first requires 30 and the second
  // is paid from the 50, so the total is 30 and not 70.
  SnapshotConsolidateCharge(estimate, id, need);
  free(id);
  if (linkCount < 2) {
    return kSnapshotSuccess;
  }
  DynArray used;
  // One link fewer than above: a combine leaves one disk in place of the run, so a run of 3 is
  // credited with the space of 2.
  diskError = DivuVov_GetSpaceUsedInfo(handle, linkOffset, linkCount - 1, false, &used);
  if (DivuVov_IsFailure(diskError)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to get the space used: %s (%d).\n", function,
        DivuVov_Err2String(diskError), static_cast<int>(diskError));
    SnapshotError error = DiskError(diskError);
    SnapshotLogFailure(function, error);
    return error;
  }
  // The space may lie on several file systems, so each entry is credited to its own record and not
  // to the one charged above.
  for (uint32_t index = 0; index < DynArray_Count(&used); index++) {
    const auto *space = static_cast<const DivuVovNamedSpace *>(DynArray_AddressOf(&used, index));
    Credit(estimate, space->name, space->bytes);
  }
  DivuVov_FreeNamedSpace(&used);
  return kSnapshotSuccess;
}

// A handle may be passed only for an online item: it stands for the open chain of the disk in use,
// against which linkOffset is counted. Without one, the disks are opened here. A handle passed in
// is never closed by this function.
SnapshotError Snapshot_EstimateWorkItemConsolidate(const SnapshotConsolidateWorkItem *item,
                                                   DiskHandle *handle,
                                                   std::vector<SnapshotConsolidateInfo> *estimate) {
  const char *function = "Snapshot_EstimateWorkItemConsolidate";
  if (item == nullptr || estimate == nullptr || item->diskPaths.empty() ||
      (handle != nullptr && !item->online)) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  const char *first = item->diskPaths.front().c_str();
  DiskHandle *opened = nullptr;
  DivuVovError diskError = DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
  uint32_t linkOffset = item->linkOffset;
  uint32_t linkCount = item->linkCount;
  // A native item opens just its first disk, even when a handle was given, and is estimated as a
  // single link, which needs no space.
  if (item->native) {
    diskError = DivuVov_Open(first, kEstimateOpenFlags, item->dataKeyRing, &opened);
    if (DivuVov_IsFailure(diskError)) {
      Log("%s : Failed to open %s %s (%d)\n", function, first, DivuVov_Err2String(diskError),
          static_cast<int>(diskError));
      return DiskError(diskError);
    }
    handle = opened;
    linkOffset = 0;
    linkCount = 1;
  } else if (handle == nullptr) {
    /* The list runs from the bottom up: open it top first, each child onto its parent. */
    for (auto path = item->diskPaths.rbegin(); path != item->diskPaths.rend(); ++path) {
      DiskHandle *disk = nullptr;
      diskError = DivuVov_Open(path->c_str(), kEstimateOpenFlags, item->dataKeyRing, &disk);
      if (DivuVov_IsSuccess(diskError) && opened != nullptr) {
        diskError = DivuVov_Attach(opened, disk);
        if (DivuVov_IsFailure(diskError)) {
          DivuVov_Close(disk);
        }
      }
      if (DivuVov_IsFailure(diskError)) {
        break;
      }
      // Only a disk that was opened and attached becomes the end of the chain. After a failure,
      // opened still names the last good one, and closing it below covers the earlier disks.
      opened = disk;
    }
    if (DivuVov_IsFailure(diskError)) {
      Log("%s : Failed to open disks: %s (%d)\n", function, DivuVov_Err2String(diskError),
          static_cast<int>(diskError));
      if (opened != nullptr) {
        DivuVov_Close(opened);
      }
      return DiskError(diskError);
    }
    handle = opened;
  }
  SnapshotError error =
      SnapshotFillConsolidateInfoArray(handle, first, linkOffset, linkCount, estimate);
  if (SnapshotFailed(error)) {
    Log("%s : Failed to fill the consolidate info array %s (%d)\n", function,
        Snapshot_Err2String(error), static_cast<int>(error.kind));
  }
  // Set only when the disks were opened here, which is what keeps the caller's handle open.
  if (opened != nullptr) {
    DivuVov_Close(opened);
  }
  return error;
}

// Adds up the estimate over the VM's runs in the order they were found, so that space freed by one
// run can pay for the next. The caller's vector is emptied first and again on failure, so it never
// holds part of an estimate.
SnapshotError Snapshot_SpaceNeededForConsolidate(const char *configPath, KeyLocatorCache *keyData,
                                                 KeySafeUserRing *ring,
                                                 std::vector<SnapshotConsolidateInfo> *estimate) {
  const char *function = "Snapshot_SpaceNeededForConsolidate";
  if (configPath == nullptr || estimate == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  estimate->clear();
  if (snapshotInVMProcess) {
    Log(SNAPSHOT_PREFIX
        "%s: Cannot estimate the space required to consolidatedisks for a "
        "powered-on VM.\n",
        function);
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  VmRanges vm;
  SnapshotError error = ReadRanges(configPath, keyData, ring, SNAPSHOT_LOCK_READ, &vm);
  SnapshotConfigInfo *info = vm.info;
  std::vector<SnapshotConsolidateRange> &ranges = vm.ranges;
  for (const SnapshotConsolidateRange &range : ranges) {
    // Also covers a failed ReadRanges, so neither a failed read nor a failed run lets another disk
    // be opened.
    if (SnapshotFailed(error)) {
      break;
    }
    SnapshotDiskNode *start = EstimateChainStart(range);
    if (start == nullptr) {
      continue;
    }
    DiskHandle *chain = nullptr;
    uint32_t opened = 0;
    error = SnapshotConsolidateOpenChain(info, start, range.from, kEstimateOpenFlags, function,
                                         &chain, &opened);
    if (!SnapshotFailed(error)) {
      // The last disk opened is the lower end of the range, so the offset is 0 and the number of
      // disks opened is the link count. The charge goes to the file system of the upper end.
      error =
          SnapshotFillConsolidateInfoArray(chain, range.to->fileName.c_str(), 0, opened, estimate);
      if (SnapshotFailed(error)) {
        Log(SNAPSHOT_PREFIX "Failed to fill the consolidate info array %s (%d)",
            Snapshot_Err2String(error), static_cast<int>(error.kind));
      }
    }
    // Closed on failure too, since SnapshotConsolidateOpenChain may have opened some disks before
    // it failed.
    if (chain != nullptr) {
      DivuVov_Close(chain);
    }
  }
  ReleaseRanges(&vm);
  if (SnapshotFailed(error)) {
    estimate->clear();
    SnapshotLogFailure(function, error);
  }
  return error;
}
