/*
 * Shrinking and defragmenting a virtual machine's disks.
 *
 * Shrinking gives back the blocks of every snapshot's disk that the guest's file systems no
 * longer use: the snapshot's allocation map (kept in its state file, or read from the guest file
 * system of a powered-off snapshot's disk) tells the disk library which blocks to drop, and the
 * map kept in the state file is then cleared. A disk that cannot be shrunk is logged and skipped.
 * Defragmenting rewrites the disks of one device's chain whose fragmentation is above a
 * threshold.
 */
#pragma once

#include <cstdint>

#include "snapshotError.h"

struct KeyLocatorCache;
struct KeySafeUserRing;

/* Progress in percent of the whole job; answering false stops it (the disk library's CANCELLED
 * error). */
typedef bool (*SnapshotShrinkProgressFunc)(void *data, int percent);

/* The bytes a shrink would give back; *bytes is written only on success. */
SnapshotError Snapshot_EstimateShrink(const char *configPath, KeyLocatorCache *keyData,
                                      KeySafeUserRing *ring, uint64_t *bytes);
SnapshotError Snapshot_Shrink(const char *configPath, KeyLocatorCache *keyData,
                              KeySafeUserRing *ring, SnapshotShrinkProgressFunc progress,
                              void *progressData);
/* Defragments the disks from the device's own disk down to its base whose fragmentation figure
 * is above threshold; the device name is matched without regard to case. Stops at the first disk
 * that fails; those done before stay defragmented. progress may be NULL. */
SnapshotError Snapshot_DefragmentDisks(const char *configPath, KeyLocatorCache *keyData,
                                       KeySafeUserRing *ring, const char *deviceName, int threshold,
                                       SnapshotShrinkProgressFunc progress, void *progressData);
