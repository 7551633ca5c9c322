/*
 * Consolidation internals shared by the range finding, estimating and combining files.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "divuVov.h"
#include "snapshotConsolidate.h"
#include "snapshotInt.h"

/* A run: from is the disk that stops it (deepest), to its top-most unreferenced disk; the run
 * covers both and every disk between them on from's parent path. */
struct SnapshotConsolidateRange {
  SnapshotDiskNode *from;
  SnapshotDiskNode *to;
};

/* Appends the runs found below node (and after it) to ranges. */
SnapshotError SnapshotConsolidateFillArray(SnapshotConfigInfo *info, SnapshotDiskNode *node,
                                           SnapshotDiskNode *pendingTo,
                                           std::vector<SnapshotConsolidateRange> *ranges);
/* Splits a run at the first native snapshot on its way up; either part may be absent. */
void SnapshotConsolidateSplitRange(const SnapshotConsolidateRange &range,
                                   SnapshotConsolidateRange *redo, bool *hasRedo,
                                   SnapshotConsolidateRange *native, bool *hasNative);
SnapshotError SnapshotConsolidateWorkItemArrayGet(const char *configPath, KeyLocatorCache *keyData,
                                                  KeySafeUserRing *ring, bool firstOnly,
                                                  SnapshotConsolidateWorkItemArray **array);
/* Charges a combine of linkCount links from linkOffset to the file system of path, and credits
 * the space of the links it frees to theirs. */
SnapshotError SnapshotFillConsolidateInfoArray(DiskHandle *handle, const char *path,
                                               uint32_t linkOffset, uint32_t linkCount,
                                               std::vector<SnapshotConsolidateInfo> *estimate);
/* need bytes charged to the record of fileSystemID: freed bytes cover what they can. */
void SnapshotConsolidateCharge(std::vector<SnapshotConsolidateInfo> *estimate,
                               const char *fileSystemID, uint64_t need);
/* Opens the disks from start down through first children to from, each attached onto the chain
 * opened before it (which it then stands for); *opened counts them. */
SnapshotError SnapshotConsolidateOpenChain(SnapshotConfigInfo *info, SnapshotDiskNode *start,
                                           SnapshotDiskNode *from, uint32_t flags,
                                           const char *function, DiskHandle **chain,
                                           uint32_t *opened);
/* The disk-library error as a snapshot error, with "disks busy" for a lock held elsewhere. */
SnapshotError SnapshotConsolidateOpenError(DivuVovError error);

/* Combines and repairs every run; with a list the unused files are listed, not deleted. */
SnapshotError SnapshotConsolidate(SnapshotConfigInfo *info, SnapshotProgressFunc progress,
                                  void *progressData, SnapshotFileList **list);
/* Points links, owners and configuration at the file that survives a run, writes and syncs the
 * configuration, and only then deletes (or lists) the files the run no longer needs. On failure
 * every change is undone as far as it can be. */
SnapshotError SnapshotFixDisksAfterCombine(SnapshotConfigInfo *info, SnapshotDiskNode *from,
                                           SnapshotDiskNode *to, SnapshotFileList **list);

/* Test hook: called before each step that changes a file ("combine", "reparent", "write",
 * "rename", "delete", ...); a failure it returns is taken as that step's failure. NULL in use. */
extern SnapshotError (*snapshotConsolidateFault)(const char *step);
