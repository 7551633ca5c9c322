/*
 * Shrinking and defragmenting a VM's disks.
 *
 * A shrink drops, disk by disk, the blocks that the owning snapshot's allocation map marks as
 * unused by the guest; the disk library rewrites the sparse file so that a failure at any point
 * leaves the disk with its old contents. The map a state file keeps is then cleared in a copy of
 * the state file that replaces it whole, so the state file is never left half-written.
 */

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bitvector.h"
#include "divuVov.h"
#include "log.h"
#include "snapshotShrinkInt.h"
#include "snapshotStateInt.h"
#include "util.h"

namespace {

SnapshotError DiskError(DivuVovError error) {
  return SnapshotErrorFromDivuVov(error);
}

// A first walk with this callback sets the number of progress units: one for each node that names
// a file.
SnapshotError CountNamed(SnapshotDiskNode *node, void *data) {
  if (!node->fileName.empty()) {
    static_cast<SnapshotShrinkState *>(data)->progress.units++;
  }
  return kSnapshotSuccess;
}

/* The map as a bit vector of length x 8 bits; NULL when memory runs out or it cannot be one. */
BitVector *MapBits(const SnapshotAllocMap &map) {
  // Dividing the limit instead of multiplying the length keeps the test free of overflow. A map of
  // 512 bytes gives a vector of 4096 bits.
  if (map.length > BitVector_MaxBits() / 8) {
    return nullptr;
  }
  BitVector *bits = BitVector_Alloc(map.length * 8);
  if (bits != nullptr) {
    memcpy(bits->words, map.bitmap, map.length);
  }
  return bits;
}

/* Zeroes the "allocMap" item of the device's group in the state file (replaced whole). */
SnapshotError ClearAllocMap(SnapshotConfigInfo *info, const std::string &stateFile,
                            const std::string &deviceName, const char *diskPath, size_t length) {
  // The replacement block is as long as the map that was read, so the item keeps its size and only
  // its bits change.
  std::vector<uint8_t> zeros(length, 0);
  SnapshotError error = SnapshotReplaceCheckpointBlock(info, stateFile.c_str(), deviceName.c_str(),
                                                       "allocMap", zeros.data(), length);
  if (SnapshotFailed(error)) {
    Warning(SNAPSHOT_PREFIX "%s: failed while rewriting alloc map for disk %s.\n",
            "SnapshotShrinkDisk", diskPath);
  }
  return error;
}

/*
 * The allocation map of a node's disk. A suspended VM's own disks have none: its guest may hold
 * file-system changes only in memory (a cluster written but not yet marked in use), so the disk
 * alone cannot tell which blocks are free.
 */
SnapshotError MapForNode(SnapshotConfigInfo *info, SnapshotDiskNode *node, SnapshotAllocMap *map) {
  *map = SnapshotAllocMap{};
  if (node->owner == info->currentState && !info->checkpointFile.empty()) {
    Log(SNAPSHOT_PREFIX "disk '%s' of a suspended VM is left as it is.\n", node->fileName.c_str());
    // Success with an empty map is a valid answer: both callers test bitmap for NULL and then
    // leave the disk alone.
    return kSnapshotSuccess;
  }
  return SnapshotGetAllocMapForDisk(info, node->owner->uid, node->fileName.c_str(), map);
}

/* Steps of one disk's shrink; an error is logged by the caller and skipped. */
SnapshotError ShrinkOne(SnapshotShrinkState *state, SnapshotDiskNode *node) {
  SnapshotConfigInfo *info = state->info;
  const char *path = node->fileName.c_str();
  // The UID is kept so that the owner can be looked up in the snapshot tree once the disk work is
  // done.
  const int32_t uid = node->owner->uid;
  SnapshotAllocMap map{};
  SnapshotError error = MapForNode(info, node, &map);
  if (SnapshotFailed(error) || map.bitmap == nullptr) {
    return error; /* no map: nothing is known to be free */
  }
  BitVector *bits = MapBits(map);
  // Each bit covers kbPerBit kilobytes, turned here into 512-byte sectors: 64 KB per bit is 65536
  // bytes, or 128 sectors. Widening to 64 bits comes before the multiplication so that it cannot
  // overflow 32 bits.
  const uint64_t chunkSectors = uint64_t{map.kbPerBit} * 1024 / 512;
  const size_t length = map.length;
  // The bit vector has its own copy of the map, and the two values still needed were taken out
  // above. Freeing before the NULL test covers both outcomes.
  Snapshot_FreeAllocMap(&map);
  if (bits == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_MEM);
  }
  DiskHandle *handle = nullptr;
  DivuVovError diskError = DivuVov_Open(path, 0, state->ring, &handle);
  if (DivuVov_IsFailure(diskError)) {
    Log(SNAPSHOT_PREFIX "Cannot open %s for shrinking: %s\n", path, DivuVov_Err2String(diskError));
    BitVector_Free(bits);
    return DiskError(diskError);
  }
  // The bits name the chunks that may be dropped, and the progress record goes along so that the
  // scan can report to the caller.
  diskError = DivuVov_ScanAllocatedChunks(handle, 0, 1, SnapshotShrinkProgress, &state->progress,
                                          chunkSectors, bits);
  BitVector_Free(bits);
  if (DivuVov_IsFailure(diskError)) {
    Warning(SNAPSHOT_PREFIX "Shrink failed on %s : %s\n", path, DivuVov_Err2String(diskError));
  }
  // The disk is closed even after a failed scan, and the scan's error is then the one returned.
  DivuVovError closeError = DivuVov_Close(handle);
  if (DivuVov_IsFailure(diskError)) {
    return DiskError(diskError);
  }
  if (DivuVov_IsFailure(closeError)) {
    return DiskError(closeError);
  }
  // The map is cleared only after both the scan and the close have succeeded. Clearing it sooner
  // would lose the record of free blocks that a later shrink could still drop.
  SnapshotNode *owner = SnapshotTreeFindUID(info->root, uid);
  if (owner == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_UNKNOWNUID);
  }
  if (owner->type == 0) {
    return kSnapshotSuccess; /* the map came from the disk itself */
  }
  char *found = nullptr;
  // found is released on both paths; free accepts the NULL it may still hold.
  if (!SnapshotFindFileInSearchPath(info, owner->fileName.c_str(), &found)) {
    free(found);
    return SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
  }
  std::string stateFile = found;
  free(found);
  return ClearAllocMap(info, stateFile, node->deviceName, path, length);
}

}  // namespace

/*
 * Entry lists.
 */

bool SnapshotShrinkEntryListAppend(SnapshotShrinkEntryList *list, void *buffer, uint64_t first,
                                   uint64_t second) {
  // The array is set up on the first append, so a new list needs only its initialised flag to be
  // false.
  if (!list->initialised) {
    if (!DynArray_Init(&list->entries, 0, sizeof(SnapshotShrinkEntry))) {
      return false;
    }
    list->initialised = true;
  }
  // The count before growing is the index of the new slot: with 3 entries the array grows to 4 and
  // the entry goes to index 3.
  uint32_t count = DynArray_Count(&list->entries);
  // On failure the buffer has not been stored and stays the caller's. Once an entry is stored,
  // SnapshotShrinkEntryListFree will free its buffer.
  if (!DynArray_SetCount(&list->entries, count + 1)) {
    return false;
  }
  *static_cast<SnapshotShrinkEntry *>(DynArray_AddressOf(&list->entries, count)) = {buffer, first,
                                                                                    second, 0};
  return true;
}

// Buffers are released with free, so the ones appended must come from malloc or be NULL. Clearing
// the flag makes a second call do nothing and lets the list be filled again.
void SnapshotShrinkEntryListFree(SnapshotShrinkEntryList *list) {
  if (!list->initialised) {
    return;
  }
  for (uint32_t i = 0; i < DynArray_Count(&list->entries); i++) {
    free(static_cast<SnapshotShrinkEntry *>(DynArray_AddressOf(&list->entries, i))->buffer);
  }
  DynArray_Destroy(&list->entries);
  list->initialised = false;
}

/*
 * Shrinking.
 */

SnapshotError SnapshotShrinkIterate(const char *configPath, KeyLocatorCache *keyData,
                                    KeySafeUserRing *ring,
                                    SnapshotError (*diskOperation)(SnapshotDiskNode *node,
                                                                   void *state),
                                    SnapshotShrinkState *state) {
  const char *function = "SnapshotShrinkIterate";
  // The disk operation gets only a node and this state, so the key ring and the configuration info
  // travel in it.
  state->ring = ring;
  state->info = nullptr;
  SnapshotError error =
      SnapshotConfigInfoGet(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, &state->info);
  SnapshotDiskNode *tree = nullptr;
  if (!SnapshotFailed(error)) {
    error = SnapshotDiskTreeGet(state->info, &tree);
  }
  if (!SnapshotFailed(error)) {
    // Units are counted in a walk of their own, so the total is known before the first disk is
    // worked on. The second walk's result becomes the result of the whole run.
    state->progress.units = 0;
    state->progress.unitsDone = 0;
    SnapshotDiskTreeWalk(tree, CountNamed, state);
    error = SnapshotDiskTreeWalk(tree, diskOperation, state);
  }
  SnapshotLogged(function, error);
  // The tree goes before the info, because its nodes point at snapshots that the info holds.
  SnapshotDiskTreeFree(tree, false);
  SnapshotConfigInfoRelease(state->info);
  // The state belongs to the caller and outlives this call, so it must not keep a pointer to the
  // released info.
  state->info = nullptr;
  return error;
}

// A disk that fails is logged and counted as done, and success is returned so that the walk
// reaches the remaining disks. Cancelling is the one case that returns an error.
SnapshotError SnapshotShrinkDisk(SnapshotDiskNode *node, void *data) {
  auto *state = static_cast<SnapshotShrinkState *>(data);
  if (node->fileName.empty() || node->owner == nullptr) {
    return kSnapshotSuccess;
  }
  SnapshotError error = ShrinkOne(state, node);
  if (SnapshotFailed(error)) {
    Log(SNAPSHOT_PREFIX "%s: failed shrinking disk %s : %s\n", "SnapshotShrinkDisk",
        node->fileName.c_str(), Snapshot_Err2String(error));
  }
  state->progress.unitsDone++;
  // A cancel during the scan comes back from ShrinkOne as an ordinary failure, which is only
  // logged. Asking the progress function again here is what lets a cancel end the walk, and it
  // also covers disks that had no map to scan.
  if (!SnapshotShrinkProgress(&state->progress, 0, 100)) {
    return DiskError(DivuVov_MakeError(DIVUVOV_CANCELLED, 0, 0));
  }
  return kSnapshotSuccess;
}

// Adds up what the maps mark as free and changes no disk. A map that cannot be read or converted
// adds nothing and does not stop the walk, so the total covers only the disks that could be
// judged.
SnapshotError SnapshotEstimateShrinkDisk(SnapshotDiskNode *node, void *data) {
  auto *state = static_cast<SnapshotShrinkState *>(data);
  if (node->fileName.empty() || node->owner == nullptr) {
    return kSnapshotSuccess;
  }
  const char *path = node->fileName.c_str();
  SnapshotAllocMap map{};
  if (SnapshotFailed(MapForNode(state->info, node, &map)) || map.bitmap == nullptr) {
    return kSnapshotSuccess;
  }
  BitVector *bits = MapBits(map);
  if (bits != nullptr) {
    // Ten set bits at 64 KB per bit make 10 * 64 * 1024 = 655360 bytes. The count is widened first
    // so that the product is computed in 64 bits.
    uint64_t bytes = uint64_t{BitVector_Count(bits)} * map.kbPerBit * 1024;
    Log(SNAPSHOT_PREFIX "disk '%s' has %Lu recoverable bytes.\n", path,
        static_cast<unsigned long long>(bytes));
    state->recoverableBytes += bytes;
    BitVector_Free(bits);
  }
  Snapshot_FreeAllocMap(&map);
  return kSnapshotSuccess;
}

SnapshotError Snapshot_EstimateShrink(const char *configPath, KeyLocatorCache *keyData,
                                      KeySafeUserRing *ring, uint64_t *bytes) {
  if (configPath == nullptr || bytes == nullptr) {
    return SnapshotLogged("Snapshot_EstimateShrink", SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  SnapshotShrinkState state{};
  SnapshotError error =
      SnapshotShrinkIterate(configPath, keyData, ring, SnapshotEstimateShrinkDisk, &state);
  // After a failure the caller's value is left untouched.
  if (!SnapshotFailed(error)) {
    *bytes = state.recoverableBytes;
  }
  return error;
}

SnapshotError Snapshot_Shrink(const char *configPath, KeyLocatorCache *keyData,
                              KeySafeUserRing *ring, SnapshotShrinkProgressFunc progress,
                              void *progressData) {
  const char *function = "Snapshot_Shrink";
  // Shrinking changes disks and state files, so the refusal check comes before the configuration
  // is even opened; the estimate does without it.
  SnapshotError error = SnapshotChangeRefusal(configPath);
  if (SnapshotFailed(error)) {
    return SnapshotLogged(function, error);
  }
  SnapshotShrinkState state{};
  state.progress.callback = progress;
  state.progress.callbackData = progressData;
  return SnapshotShrinkIterate(configPath, keyData, ring, SnapshotShrinkDisk, &state);
}

/*
 * Defragmenting.
 */

SnapshotError Snapshot_DefragmentDisks(const char *configPath, KeyLocatorCache *keyData,
                                       KeySafeUserRing *ring, const char *deviceName, int threshold,
                                       SnapshotShrinkProgressFunc progress, void *progressData) {
  const char *function = "Snapshot_DefragmentDisks";
  SnapshotError error = SnapshotChangeRefusal(configPath);
  if (!SnapshotFailed(error) && deviceName == nullptr) {
    error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  if (SnapshotFailed(error)) {
    return SnapshotLogged(function, error);
  }
  SnapshotConfigInfo *info = nullptr;
  // A read lock is taken here, where shrinking takes a read-write one: the disks are rewritten,
  // but this function writes neither the configuration nor a state file.
  error = SnapshotConfigInfoGet(configPath, keyData, ring, SNAPSHOT_LOCK_READ, &info);
  SnapshotDiskNode *tree = nullptr;
  if (!SnapshotFailed(error)) {
    SnapshotDiskTreeOptions options = {0, 1, 1, 1, 0, nullptr};
    error = SnapshotDiskTreeBuild(info, &options, &tree);
  }
  SnapshotDiskNode *start = nullptr;
  if (!SnapshotFailed(error)) {
    // The device name is matched without regard to case, among the current state's disks only.
    // This follows the tree build because it reads treeNode; a matching disk without a node also
    // ends as not found.
    for (const SnapshotDiskInfo &disk : info->currentState->disks) {
      if (strcasecmp(disk.deviceName.c_str(), deviceName) == 0) {
        start = disk.treeNode;
        break;
      }
    }
    if (start == nullptr) {
      error = SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
    }
  }
  /* The disks above the threshold, the device's own first and its base last. */
  std::vector<DiskHandle *> kept;
  // Goes from the device's own disk up through its parents, and stops at the first error.
  for (SnapshotDiskNode *node = start; !SnapshotFailed(error) && node != nullptr;
       node = node->parent) {
    if (node->fileName.empty()) {
      continue;
    }
    // Starting from NULL lets the failure branch below tell whether there is a handle to close, as
    // the error may come from the opening or from the fragmentation query.
    DiskHandle *handle = nullptr;
    uint32_t figure = 0;
    DivuVovError diskError = DivuVov_Open(node->fileName.c_str(), 24, ring, &handle);
    if (DivuVov_IsSuccess(diskError)) {
      diskError = DivuVov_GetFragmentation(handle, &figure);
    }
    if (DivuVov_IsFailure(diskError)) {
      if (handle != nullptr) {
        DivuVov_Close(handle);
      }
      error = DiskError(diskError);
    } else if (static_cast<int64_t>(figure) > threshold) {
      // Only a figure strictly above the threshold counts: with threshold 10, a disk at 10 is
      // closed and one at 11 is kept. The comparison is signed and 64 bits wide, so a threshold of
      // -1 selects every figure instead of turning into a huge unsigned number. Handles kept here
      // stay open until the last loop.
      kept.push_back(handle);
    } else {
      DivuVovError closeError = DivuVov_Close(handle);
      if (DivuVov_IsFailure(closeError)) {
        Log(SNAPSHOT_PREFIX "%s: Failed to close '%s': %s (%d).\n", function,
            node->fileName.c_str(), DivuVov_Err2String(closeError),
            static_cast<int>(DivuVov_ErrorCode(closeError)));
        error = DiskError(closeError);
      }
    }
  }
  // The total is the number of disks kept, which is why they are all collected before the first is
  // defragmented.
  SnapshotProgressRecord record{progress, progressData, static_cast<uint32_t>(kept.size()), 0};
  for (size_t i = 0; i < kept.size() && !SnapshotFailed(error); i++) {
    // The index equals the number of disks already finished, so with three disks the second one
    // starts at 1 of 3.
    record.unitsDone = static_cast<uint32_t>(i);
    // Without a callback from the caller, neither the progress function nor its record is passed
    // on.
    DivuVovError diskError =
        DivuVov_Defragment(kept[i], progress != nullptr ? SnapshotShrinkProgress : nullptr,
                           progress != nullptr ? &record : nullptr, info->workingDir.c_str());
    if (DivuVov_IsFailure(diskError)) {
      Log(SNAPSHOT_PREFIX "%s error: %s (%d).\n", "DivuVov_Defragment",
          DivuVov_Err2String(diskError), static_cast<int>(DivuVov_ErrorCode(diskError)));
      error = DiskError(diskError);
    }
  }
  // Runs after a failure too, so that no handle is left open. A close error is returned only if
  // nothing failed earlier.
  for (DiskHandle *handle : kept) {
    DivuVovError closeError = DivuVov_Close(handle);
    if (DivuVov_IsFailure(closeError)) {
      Log(SNAPSHOT_PREFIX "%s: Failed to close: %s (%d).\n", function,
          DivuVov_Err2String(closeError), static_cast<int>(DivuVov_ErrorCode(closeError)));
      if (!SnapshotFailed(error)) {
        error = DiskError(closeError);
      }
    }
  }
  SnapshotLogged(function, error);
  SnapshotDiskTreeFree(tree, false);
  SnapshotConfigInfoRelease(info);
  return error;
}
