/*
 * Fixing the paths a virtual machine stores after its files moved: whole paths of disks and of
 * snapshot state files replaced by new ones, or path prefixes replaced everywhere the VM keeps a
 * path (configuration, snapshot database, shared fault-tolerance file, the configurations saved
 * in state files and the suspend checkpoint, and the disks' parent references).
 *
 * A fix that fails part-way puts back every file it had changed.
 */
#pragma once

#include <cstdint>

#include "snapshotError.h"

struct KeyLocatorCache;
struct KeySafeUserRing;

/* A disk of a snapshot (uid 0: the current state) whose stored name oldPath becomes newPath (an
 * absolute path of an existing file). used is set when the pair was applied. */
struct SnapshotPathPair {
  const char *oldPath;
  const char *newPath;
  bool used;
};
struct SnapshotDiskMapEntry {
  int32_t uid;
  uint32_t count;
  SnapshotPathPair *pairs;
};
/* Snapshot uid's state file is now newPath (absolute, existing, in the VM directory or its
 * working directory). */
struct SnapshotStateMapEntry {
  int32_t uid;
  const char *newPath;
  bool used;
};

/* Applies the maps to the configuration, the snapshot database and the configurations saved in
 * the state files. A pair or entry that matched nothing makes the result INVAL after the rest
 * was written. */
SnapshotError Snapshot_FixPaths(const char *configPath, KeyLocatorCache *keyData,
                                KeySafeUserRing *ring, SnapshotDiskMapEntry *diskMap,
                                uint32_t diskCount, SnapshotStateMapEntry *stateMap,
                                uint32_t stateCount);

/* Old and new absolute paths of disks and of state files, pair by pair. */
struct SnapshotPathMaps {
  const char *const *oldDisks;
  const char *const *newDisks;
  uint32_t diskCount;
  const char *const *oldStates;
  const char *const *newStates;
  uint32_t stateCount;
};
/* Replaces the paths wherever the VM stores them. On failure every file changed is put back,
 * unless noRestore is set, which keeps what a fix that ran to its end (with pairs that matched
 * nothing) wrote. */
SnapshotError Snapshot_FixPathsAlt(const char *configPath, KeyLocatorCache *keyData,
                                   KeySafeUserRing *ring, const SnapshotPathMaps *maps,
                                   bool noRestore);

/* Replaces the leading oldPrefixes[i] of every stored path by newPrefixes[i]; with disks also in
 * the current state's disks. Every file that could not be changed is named in *failureReport
 * (free with free()), with *failureCount; then every file already changed is put back. */
SnapshotError Snapshot_PathPrefixChange(const char *configPath, KeyLocatorCache *keyData,
                                        KeySafeUserRing *ring, const char **oldPrefixes,
                                        const char **newPrefixes, uint32_t count, bool disks,
                                        char **failureReport, uint32_t *failureCount);
