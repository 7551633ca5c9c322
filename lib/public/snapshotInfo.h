/*
 * Reading and editing single snapshot records and what is kept beside them: names and
 * descriptions, deletion of listed snapshots, screenshots, sizes, the NVRAM of a snapshot, the
 * re-parenting that completes a native snapshot, the configuration as texts and a printed
 * summary of the VM's snapshot configuration.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "snapshotError.h"

struct KeyLocatorCache;
struct KeySafeUserRing;
struct SnapshotConfigData;

/* Copies of the snapshot's display name and description (free with free()) and its flags. */
SnapshotError Snapshot_GetInfo(const char *configPath, KeyLocatorCache *keyData,
                               KeySafeUserRing *ring, int32_t uid, char **displayName,
                               char **description, int32_t *clientFlags);
/* tierCount 0 or more also replaces the rolling-tier list; a negative count keeps it. */
SnapshotError Snapshot_SetInfo(const char *configPath, KeyLocatorCache *keyData,
                               KeySafeUserRing *ring, int32_t uid, const char *displayName,
                               const char *description, int32_t clientFlags, int tierCount,
                               const int32_t *tiers);
SnapshotError Snapshot_Delete(const char *configPath, KeyLocatorCache *keyData,
                              KeySafeUserRing *ring, const int32_t *uids, int count,
                              bool withChildren, bool deleteStateFile);

/* One image of a screenshot. */
struct SnapshotScreenshotImage {
  void *data; /* owned */
  uint32_t size;
  uint16_t displayId;
  uint16_t primary;
  int32_t x;
  int32_t y;
};
struct SnapshotScreenshotArray {
  uint32_t count;
  SnapshotScreenshotImage *images;
};
/* NULL is allowed. */
void Snapshot_FreeScreenshotArray(SnapshotScreenshotArray *array);
/* The suspended VM's screenshot; not suspended: success with nothing. */
SnapshotError Snapshot_GetSuspendedScreenshot(const char *configPath, KeyLocatorCache *keyData,
                                              KeySafeUserRing *ring, void **image, uint64_t *size);
SnapshotError Snapshot_GetSuspendedScreenshotEx(const char *configPath, KeyLocatorCache *keyData,
                                                KeySafeUserRing *ring,
                                                SnapshotScreenshotArray **images);
SnapshotError Snapshot_GetSnapshotScreenshotEx(const char *configPath, KeyLocatorCache *keyData,
                                               KeySafeUserRing *ring, int32_t uid,
                                               SnapshotScreenshotArray **images);
SnapshotError Snapshot_GetSnapshotScreenshotExFromBuffers(const char *configText,
                                                          const char *databaseText, int32_t uid,
                                                          SnapshotScreenshotArray **images);

/* Bytes of the snapshot's memory, state, the suspend state, its replay files and its disks'
 * own links; each out value may be NULL. */
struct SnapshotSizes {
  uint64_t memory;
  uint64_t state;
  uint64_t suspend;
  uint64_t replay;
  uint64_t disks;
};
SnapshotError Snapshot_GetSize(const char *configPath, KeyLocatorCache *keyData,
                               KeySafeUserRing *ring, int32_t uid, SnapshotSizes *sizes);
SnapshotError Snapshot_GetSizeFromBuffers(const char *configText, const char *databaseText,
                                          int32_t uid, SnapshotSizes *sizes);

/* Writes the NVRAM content kept in a native snapshot's state file to a new file (mode 0600). */
SnapshotError Snapshot_ExtractNvram(const char *statePath, const char *outputPath);

/* Re-parents the current state's disk of each device onto its new parent, in order; the first
 * failure stops (later requests stay undone). The configuration is not written. */
struct SnapshotReparentRequest {
  const char *deviceName;
  const char *diskName; /* for messages */
  const char *newParent;
  bool done;
};
SnapshotError Snapshot_CompleteNativeSnapshot(const char *configPath, KeyLocatorCache *keyData,
                                              KeySafeUserRing *ring,
                                              SnapshotReparentRequest *requests, int count);

/* Logs the VM's snapshot configuration, its snapshot tree and its disk tree. */
SnapshotError Snapshot_PrintInfo(const char *configPath, KeyLocatorCache *keyData,
                                 KeySafeUserRing *ring);
/* The configuration and the snapshot database as texts (free with free()). */
SnapshotError Snapshot_GetConfigBuffers(const char *configPath, KeyLocatorCache *keyData,
                                        KeySafeUserRing *ring, char **configText,
                                        size_t *configSize, char **databaseText,
                                        size_t *databaseSize);
/* The configuration data kept with snapshot uid, and a copy of its configuration text. */
SnapshotError Snapshot_GetConfigData(const char *configPath, KeyLocatorCache *keyData,
                                     KeySafeUserRing *ring, int32_t uid, SnapshotConfigData *data);
SnapshotError Snapshot_GetConfigFileData(const char *configPath, KeyLocatorCache *keyData,
                                         KeySafeUserRing *ring, int32_t uid, char **configText);
