/*
 * The walk behind shrinking a VM's disks, its per-disk steps (also handed to other callers as
 * disk-tree walk callbacks) and the small records shrinking works with.
 */
#pragma once

#include <cstdint>

#include "dynarray.h"
#include "snapshotInt.h"
#include "snapshotShrink.h"

struct SnapshotShrinkState {
  SnapshotProgressRecord progress; /* units: the disk-tree nodes with a file name */
  KeySafeUserRing *ring;
  SnapshotConfigInfo *info;
  uint64_t recoverableBytes; /* the estimate's sum */
};

/* Reads the configuration for update and calls diskOperation on every node of the VM's disk tree;
 * the first error ends the walk. */
SnapshotError SnapshotShrinkIterate(const char *configPath, KeyLocatorCache *keyData,
                                    KeySafeUserRing *ring,
                                    SnapshotError (*diskOperation)(SnapshotDiskNode *node,
                                                                   void *state),
                                    SnapshotShrinkState *state);
/* Drops the blocks the owner's allocation map marks unused and clears the map in its state file.
 * A disk that fails is logged and skipped; only a stop asked through the progress callback is
 * returned (CANCELLED). */
SnapshotError SnapshotShrinkDisk(SnapshotDiskNode *node, void *state);
/* Adds the bytes the owner's allocation map marks unused to the state's sum; never fails. */
SnapshotError SnapshotEstimateShrinkDisk(SnapshotDiskNode *node, void *state);

/* A growable list of {buffer, first, second, 0} entries; the list owns the buffers (malloc). */
struct SnapshotShrinkEntry {
  void *buffer;
  uint64_t first;
  uint64_t second;
  uint64_t reserved;
};
struct SnapshotShrinkEntryList {
  DynArray entries;
  bool initialised;
};
/* On failure (no memory) the list is unchanged and the buffer stays the caller's. */
bool SnapshotShrinkEntryListAppend(SnapshotShrinkEntryList *list, void *buffer, uint64_t first,
                                   uint64_t second);
/* Frees every entry's buffer and the list's storage; the list is empty afterwards. */
void SnapshotShrinkEntryListFree(SnapshotShrinkEntryList *list);
