/*
 * Consolidation: folding the runs of delta disks that no snapshot and no current-state device
 * names any more into a neighbour, so that chains get shorter after snapshots are deleted.
 *
 * A work item describes one run on its own, so that another process (the one running the VM) can
 * combine it; the estimates tell, per file system, how much space a consolidation needs and how
 * much it gives back. Every operation takes the configuration path, the key data and the key ring
 * first and refuses with UNCOMMITTED while an uncommitted snapshot is pending.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "snapshot.h"

struct DiskHandle;

/* One run to combine, self-contained. */
struct SnapshotConsolidateWorkItem {
  std::string configPath;
  KeyLocatorCache *keyData = nullptr;     /* the caller's, as given */
  KeySafeUserRing *ring = nullptr;        /* the caller's, as given */
  KeySafeUserRing *dataKeyRing = nullptr; /* owned copy of the configuration's ring, or NULL */
  /* Online: from the running current-state disk up to the run's top; else from the run's bottom
   * (the disk that stops it) up to its top. */
  std::vector<std::string> diskPaths;
  uint32_t linkCount = 0;  /* disks from the run's bottom to its top, both included */
  uint8_t online = 0;      /* the run lies under a current-state disk */
  uint32_t linkOffset = 0; /* disks between that current-state disk and the run's bottom */
  std::string deviceName;  /* that current-state disk's device when online */
  uint8_t native = 0;      /* the run's bottom is a native snapshot: nothing is combined */
};
using SnapshotConsolidateWorkItemArray = std::vector<SnapshotConsolidateWorkItem *>;

/* Space a consolidation needs and frees on one file system. */
struct SnapshotConsolidateInfo {
  std::string fileSystemID;
  uint64_t bytesRequired = 0;
  uint64_t bytesFreed = 0;
};

/* The first work item only (*item NULL when there is none); INVAL when there are several. */
SnapshotError Snapshot_ConsolidateWorkItemGet(const char *configPath, KeyLocatorCache *keyData,
                                              KeySafeUserRing *ring,
                                              SnapshotConsolidateWorkItem **item);
SnapshotError Snapshot_ConsolidateWorkItemArrayGet(const char *configPath, KeyLocatorCache *keyData,
                                                   KeySafeUserRing *ring,
                                                   SnapshotConsolidateWorkItemArray **array);
/* The number of runs to consolidate; -1 on any failure. */
int Snapshot_NumConsolidateWorkItems(const char *configPath, KeyLocatorCache *keyData,
                                     KeySafeUserRing *ring);
/* Adds the item's needs to the estimate; a disk handle (the running chain) only for an online
 * item. */
SnapshotError Snapshot_EstimateWorkItemConsolidate(const SnapshotConsolidateWorkItem *item,
                                                   DiskHandle *handle,
                                                   std::vector<SnapshotConsolidateInfo> *estimate);
/* The needs of consolidating the whole VM (not from inside the VM process). On failure the
 * estimate is empty. */
SnapshotError Snapshot_SpaceNeededForConsolidate(const char *configPath, KeyLocatorCache *keyData,
                                                 KeySafeUserRing *ring,
                                                 std::vector<SnapshotConsolidateInfo> *estimate);
void Snapshot_FreeConsolidateWorkItemArray(SnapshotConsolidateWorkItemArray *array);
void Snapshot_FreeConsolidateWorkItem(SnapshotConsolidateWorkItem *item);

/* Progress of a consolidation in percent; returning FALSE stops it (CANCELLED from the disk
 * library, as a DIVUVOV error). */
typedef bool (*SnapshotConsolidateProgressFunc)(void *data, int percent);

/* Combines every run, points children, snapshots and devices at the surviving files, writes the
 * configuration and then deletes the files combined away; clears the consolidation mark. A run
 * that fails stops the job; earlier runs stay done, and every snapshot reads as before. */
SnapshotError Snapshot_Consolidate(const char *configPath, KeyLocatorCache *keyData,
                                   KeySafeUserRing *ring, SnapshotConsolidateProgressFunc progress,
                                   void *progressData);
/* Two phases: with an empty *list the runs are combined and repaired and the files that became
 * unused are added to *list, none deleted; with a non-empty list those files are deleted (none
 * when one of them is still in use: INCONSISTENT). */
SnapshotError SnapshotDeleteUnusedDisks(const char *configPath, KeyLocatorCache *keyData,
                                        KeySafeUserRing *ring,
                                        SnapshotConsolidateProgressFunc progress,
                                        void *progressData, SnapshotFileList **list);
/* Another process combined the item's disks: repair links, owners and configuration (files are
 * listed in *list when given, else deleted). */
SnapshotError Snapshot_ConsolidateWorkItemDone(const SnapshotConsolidateWorkItem *item,
                                               SnapshotFileList **list);
/* Clears the consolidation mark after an online consolidation. */
SnapshotError Snapshot_OnlineConsolidateDone(const char *configPath, KeyLocatorCache *keyData,
                                             KeySafeUserRing *ring);
