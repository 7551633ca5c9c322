/*
 * Snapshots: the smaller operations on one snapshot or on the VM as a whole, the whole-VM
 * deletion, and the library's start and end.
 *
 * Every operation takes the configuration path, the key data and the key ring first (the
 * deletion of a VM takes its keep-disks flag second) and returns a SnapshotError. Those that
 * change the VM refuse with UNCOMMITTED while a snapshot taken uncommitted in this process is
 * pending.
 */
#pragma once

#include <cstdint>

#include "snapshot.h"
#include "snapshotError.h"

struct KeyLocatorCache;
struct KeySafeUserRing;

/* The allocation bitmap of one disk of a snapshot; all zero (no bitmap) when none is known. */
struct SnapshotAllocMap {
  uint32_t version;
  uint32_t kbPerBit; /* kilobytes of the disk one bit stands for */
  uint32_t length;   /* bytes of bitmap */
  char *deviceName;  /* owned */
  char *diskPath;    /* owned */
  uint32_t *bitmap;  /* owned, length / 4 words */
};
/* Frees what the record owns and clears it; NULL is allowed. */
void Snapshot_FreeAllocMap(SnapshotAllocMap *map);

/* Replaces the configuration text saved in snapshot uid's state file. The state file is
 * replaced as a whole (a new file renamed over it), so a failure leaves the old one. */
SnapshotError Snapshot_SetConfig(const char *configPath, KeyLocatorCache *keyData,
                                 KeySafeUserRing *ring, int32_t uid, const char *configText);
/* The screenshot image saved in snapshot uid's state file: *image (free with free()) and its
 * size; a snapshot of a powered-off VM has none (success, *image NULL, *size 0). */
SnapshotError Snapshot_GetScreenshot(const char *configPath, KeyLocatorCache *keyData,
                                     KeySafeUserRing *ring, int32_t uid, void **image,
                                     uint64_t *size);
SnapshotError Snapshot_GetScreenshotFromBuffers(const char *configText, const char *databaseText,
                                                int32_t uid, void **image, uint64_t *size);
/* Only for the snapshot taken uncommitted in this process; the manifest must be found through
 * the VM's directory and search path. */
SnapshotError Snapshot_SetBackupManifest(const char *configPath, KeyLocatorCache *keyData,
                                         KeySafeUserRing *ring, int32_t uid,
                                         const char *manifestPath);
/* uid 0: powers off the suspended VM (its checkpoint and memory file go unless a snapshot owns
 * the checkpoint). Otherwise snapshot uid loses its running state: its type becomes 0 and its
 * memory file goes; its state file stays. */
SnapshotError Snapshot_PowerOff(const char *configPath, KeyLocatorCache *keyData,
                                KeySafeUserRing *ring, int32_t uid);
SnapshotError Snapshot_SetSuspendState(const char *configPath, KeyLocatorCache *keyData,
                                       KeySafeUserRing *ring, const char *checkpointPath,
                                       bool readOnly);
/* The helper snapshot's uid, 0 for none (a stale one is cleared in the configuration). */
SnapshotError Snapshot_GetHelperUID(const char *configPath, KeyLocatorCache *keyData,
                                    KeySafeUserRing *ring, int32_t *uid);
/* At least one snapshot, or disks still waiting for consolidation. */
SnapshotError Snapshot_HasSnapshots(const char *configPath, KeyLocatorCache *keyData,
                                    KeySafeUserRing *ring, bool *hasSnapshots);

/* kind SNAPSHOT_CLONE_PARENT_MOVED: the parent VM of this linked clone moved; any other: a
 * linked clone of this VM moved. */
constexpr int32_t SNAPSHOT_CLONE_PARENT_MOVED = 2;
struct SnapshotCloneReference {
  int32_t kind;
  const char *oldPath;
};
/* newPath must be absolute and exist (else NOTPATH); its directory goes first in the search
 * path. */
SnapshotError Snapshot_UpdateCloneReference(const char *configPath, KeyLocatorCache *keyData,
                                            KeySafeUserRing *ring,
                                            const SnapshotCloneReference *reference,
                                            const char *newPath);

/* The disks of snapshot uid (uid 0 is INVAL): two parallel lists, device names and full disk
 * paths, the snapshot's last disk first (as Snapshot_GetBaseDisks). Options: SNAPSHOT_DISKS_ALL,
 * _PERSISTENT (independent disks left out) or _INDEPENDENT (only those). */
constexpr int SNAPSHOT_DISKS_ALL = 0;
constexpr int SNAPSHOT_DISKS_PERSISTENT = 1;
constexpr int SNAPSHOT_DISKS_INDEPENDENT = 2;
SnapshotError Snapshot_GetSnapshotDisks(const char *configPath, KeyLocatorCache *keyData,
                                        KeySafeUserRing *ring, int32_t uid,
                                        SnapshotFileList **deviceNames,
                                        SnapshotFileList **diskFiles, int *count);
SnapshotError Snapshot_GetSnapshotDisksOpt(const char *configPath, KeyLocatorCache *keyData,
                                           KeySafeUserRing *ring, int32_t uid, int option,
                                           SnapshotFileList **deviceNames,
                                           SnapshotFileList **diskFiles, int *count);
/* withMissing: disks that cannot be found are listed (by the name the configuration gives);
 * otherwise they are left out. *missingCount (may be NULL) counts them either way. */
SnapshotError Snapshot_GetSnapshotDisksEx(const char *configPath, KeyLocatorCache *keyData,
                                          KeySafeUserRing *ring, int32_t uid, int option,
                                          bool withMissing, SnapshotFileList **deviceNames,
                                          SnapshotFileList **diskFiles, int *count,
                                          int *missingCount);
SnapshotError Snapshot_GetSnapshotDisksFromBuffers(const char *configText, const char *databaseText,
                                                   int32_t uid, int option,
                                                   SnapshotFileList **deviceNames,
                                                   SnapshotFileList **diskFiles, int *count);

/* Starts the disk library for the snapshot library; inVMProcess marks the VM process itself,
 * whose new files follow the VM's sharing. */
bool Snapshot_Init(bool inVMProcess);
void Snapshot_Exit(void);
/* Only in the VM process: keeps the configuration and the disk tree cached until CachesOff. */
SnapshotError Snapshot_CachesOn(const char *configPath, KeyLocatorCache *keyData,
                                KeySafeUserRing *ring);
void Snapshot_CachesOff(void);

/* What Snapshot_CheckMissingFiles found missing. */
enum SnapshotMissingKind : int32_t {
  SNAPSHOT_MISSING_STATE_FILE = 1,
  SNAPSHOT_MISSING_CLONE_PARENT = 2,
  SNAPSHOT_MISSING_DISK = 3,
};
struct SnapshotMissingFile {
  int32_t kind;
  char *path; /* owned */
};
/* Checks that the VM's parent VM, disks, state files and disk parents exist. For NOTFOUND,
 * NOPERM, DUPLICATEDISK and the disk library's not-found and no-permission errors *missing
 * names the file (free with Snapshot_FreeMissingFile); otherwise it is NULL. */
SnapshotError Snapshot_CheckMissingFiles(const char *configPath, KeyLocatorCache *keyData,
                                         KeySafeUserRing *ring, bool currentStateOpenMode,
                                         SnapshotMissingFile **missing);
void Snapshot_FreeMissingFile(SnapshotMissingFile *missing);

/* A disk-library cancel or a FileIO cancel. */
bool Snapshot_ErrorIsCancel(SnapshotError error);

/*
 * Deleting a whole virtual machine: its snapshots' files, suspend state, logs, crash dumps,
 * scripts, configuration and directory, and (unless kept) its disks. Only files inside the VM's
 * directory are deleted, links are never followed, and a disk goes only when it and all its
 * extents lie there. A disk locked by someone else stops the deletion before anything goes.
 */
/* A linked clone is first removed from its parent's snapshot; *parentPath (must be given and
 * NULL) then receives the parent's configuration path. */
SnapshotError SnapshotDeleteVM(const char *configPath, bool keepDisks, KeyLocatorCache *keyData,
                               KeySafeUserRing *ring, char **parentPath);
/* Device names whose disks a filtered deletion removes; count 0 selects none. */
struct SnapshotDeviceFilter {
  int count;
  const char *const *names;
};
SnapshotError SnapshotDeleteVMFiltered(const char *configPath, KeyLocatorCache *keyData,
                                       KeySafeUserRing *ring, const SnapshotDeviceFilter *filter);
