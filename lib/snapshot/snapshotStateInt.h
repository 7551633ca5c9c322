/*
 * The snapshot library's operations on one snapshot or the VM as a whole, shared between its
 * files: state-file data, allocation maps, clone space, disk chains, the small helpers other
 * operations build on, the whole-VM deletion's walk steps and the VM process's take bookkeeping.
 */
#pragma once

#include <cstdint>

#include "snapshotInt.h"
#include "snapshotState.h"

struct DiskHandle;

/*
 * The configuration saved inside a snapshot's state file (group "Snapshot").
 */
struct SnapshotConfigData {
  char *configText; /* NUL-terminated */
  int64_t configSize;
  char *extendedConfig;       /* NUL-terminated */
  int64_t extendedConfigSize; /* -1: none */
  void *nvram;
  int64_t nvramSize; /* -1: none */
};
/* Frees what the record owns and clears it. */
void SnapshotFreeConfigData(SnapshotConfigData *data);
/* Saves or restores the record in the state file at path; keepSizes handles only the
 * configuration text (both other sizes become -1). A save makes a new file, never over one, and
 * removes it again when it fails. Failures are DUMPER. */
SnapshotError SnapshotDumperData(SnapshotConfigInfo *info, const char *path,
                                 SnapshotConfigData *data, bool save, bool keepSizes);
/* Reads the configuration (through its key data and ring), the NVRAM (up to 10 MiB) and the
 * extended configuration; a missing NVRAM or extended configuration has size -1. */
SnapshotError SnapshotConfigDataGet(SnapshotConfigInfo *info, SnapshotConfigData *data);
/* The items "cfgFile", "nvramFile" and "extendedConfigFile" of the open group; keepSizes handles
 * the configuration alone. */
bool SnapshotDumperDataWithDumper(Dumper *dumper, bool save, SnapshotConfigData *data,
                                  bool keepSizes);
/* The configuration data restored from snapshot uid's state file. */
SnapshotError SnapshotGetConfigData(const char *configPath, KeyLocatorCache *keyData,
                                    KeySafeUserRing *ring, int32_t uid, bool keepSizes,
                                    SnapshotConfigData *data);
/* Replaces the block item (no indexes) of the group in the checkpoint at path, or adds it; every
 * other group and item is copied into a new file that is synced and renamed over the old one, so
 * a failure leaves the old file. Failures are DUMPER. */
SnapshotError SnapshotReplaceCheckpointBlock(SnapshotConfigInfo *info, const char *path,
                                             const char *group, const char *item, const void *data,
                                             size_t length);
/* Replaces the configuration text in the state file at path (atomically). */
SnapshotError SnapshotSetConfig(SnapshotConfigInfo *info, const char *path, const char *configText);
SnapshotError SnapshotGetSnapshotScreenshot(SnapshotConfigInfo *info, int32_t uid, void **image,
                                            uint64_t *size);
SnapshotError SnapshotGetAllocMapForDisk(SnapshotConfigInfo *info, int32_t uid,
                                         const char *diskPath, SnapshotAllocMap *map);
/* Bytes a clone of snapshot uid's disks (0: the current state's) needs; the low two bits of
 * cloneFlags force 2 GB flat (1) or 2 GB sparse (2, 3) clones. */
SnapshotError SnapshotGetSpaceRequiredForClone(SnapshotConfigInfo *info, int32_t uid,
                                               uint32_t cloneFlags, uint64_t *bytes);
/* The disk lists of Snapshot_GetSnapshotDisks over an expanded record. */
SnapshotError SnapshotGetDisksInt(SnapshotConfigInfo *info, int32_t uid, int option,
                                  bool withMissing, SnapshotFileList **deviceNames,
                                  SnapshotFileList **diskFiles, int *count, int *missingCount);

/* A chain of disks to open and attach, base first. */
struct SnapshotDiskChain {
  const char *const *paths;
  int count;
  KeySafeUserRing *ring;
  DivuVovError lastError;
  bool stop;
};
/* Opens every disk of the chain with openFlags and attaches each to the one before; without
 * keepFlags the read-only bit is cleared and the top disk gets 0x202 more. On failure nothing
 * stays open. */
DivuVovError SnapshotOpenDiskChain(SnapshotDiskChain *chain, uint32_t openFlags, bool keepFlags,
                                   DiskHandle **handle);

/* Replaces the node's names and client flags; tierCount 0 or more also its tier list. */
SnapshotError SnapshotSetNodeInfo(SnapshotConfigInfo *info, int32_t uid, const char *displayName,
                                  const char *description, int32_t clientFlags, int tierCount,
                                  const int32_t *tiers);
/* search: the entry's name through the VM directory and search path (NOTFOUND); otherwise made
 * full against the working directory. Either result may be NULL. */
SnapshotError SnapshotResolveDiskPath(const SnapshotConfigInfo *info, const SnapshotDiskInfo *disk,
                                      bool search, char **storedName, char **fullPath);
/* One log line at the snapshot library's information level. */
void SnapshotLog(const char *format, ...) STR_PRINTF(1, 2);

/*
 * Whole-VM deletion steps.
 */
struct SnapshotDeleteVMState {
  SnapshotConfigInfo *info;
  std::string vmDirectory;
  std::string workingDir; /* as configured; the info's own is cleared for the deletion */
  KeySafeUserRing *ring;
  const SnapshotDeviceFilter *filter; /* NULL: every disk */
};
/* Disk-tree walks: a lock check of every disk that the deletion would take (an error ends the
 * walk), and the deletion of those inside the VM directory (never an error). */
SnapshotError SnapshotDeleteVMDiskCheck(SnapshotDiskNode *node, void *state);
SnapshotError SnapshotDeleteVMDisk(SnapshotDiskNode *node, void *state);
/* Snapshot-tree walks over a SnapshotDeleteVMState: a snapshot's state, memory, replay and
 * manifest files. Over a SnapshotConfigInfo: a screenshot whose replay log no replay record
 * names any more goes. */
bool SnapshotDeleteVMSnapshot(SnapshotNode *node, void *state);
bool SnapshotDeleteOrphanScreenshot(SnapshotNode *node, void *info);
/* The deletion behind SnapshotDeleteVM and SnapshotDeleteVMFiltered. */
SnapshotError SnapshotDeleteVMInt(const char *configPath, bool keepDisks, KeyLocatorCache *keyData,
                                  KeySafeUserRing *ring, const SnapshotDeviceFilter *filter,
                                  char **parentPath);

/*
 * The VM process's own take: Snapshot_BeginCreate's record, finished by Snapshot_TakeDone.
 */
struct SnapshotPendingCreate {
  SnapshotConfigInfo *info;
  SnapshotNode *node;
  uint32_t takeFlags;
};
/* Releases the record's info and frees the record; NULL is allowed. */
void SnapshotPendingCreateFree(SnapshotPendingCreate *take);
/* Branches the current state's disks for the new node (with take flag 0x01 the node's own disks
 * too) and gives its uid; on failure no redo log is left and every disk keeps its name. */
SnapshotError SnapshotFinishCreate(SnapshotConfigInfo *info, SnapshotNode *node, uint32_t takeFlags,
                                   int32_t *uid);
/* Finishes (success) or undoes the take and frees the record. */
SnapshotError Snapshot_TakeDone(SnapshotPendingCreate *take, bool success, int32_t *uid);
SnapshotError Snapshot_AddTovanRecord(SnapshotPendingCreate *take, uint64_t elapsedTime,
                                      uint64_t branchCount, uint64_t instructionPointer,
                                      uint64_t counterRegister, bool newFile, bool ownSession);
/* The replay record's file and values; *fileName is a new string. */
struct SnapshotTovanData {
  uint64_t elapsedTime;
  uint64_t branchCount;
  uint64_t instructionPointer;
  uint64_t counterRegister;
};
SnapshotError Snapshot_GetTovanData(const char *configPath, KeyLocatorCache *keyData,
                                    KeySafeUserRing *ring, int32_t uid, char **fileName,
                                    SnapshotTovanData *data);
SnapshotError SnapshotTakeGetTovanData(SnapshotPendingCreate *take, char **fileName,
                                       SnapshotTovanData *data);
