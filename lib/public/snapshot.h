/*
 * Snapshots and VM configuration: the file lists of a virtual machine, full paths beside its
 * configuration, and the check that decides whether a local disk may be opened for writing.
 *
 * A virtual machine is a configuration file ("<name>.zox", also ".cfg", ".dorx" or ".zoxa") and
 * its snapshot database ("<name>.quen") in one directory. Every query below reads them and returns
 * a SnapshotError; the key data and key ring open encrypted files and may be NULL.
 */
#pragma once

#include <cstdint>
#include <string>

#include "snapshotError.h"

struct Dumper;
struct EncFile;
struct KeyLocatorCache;
struct KeySafeUserRing;
struct SnapshotConfigInfo;
struct SnapshotPendingCreate;

/* A singly linked list of owned strings; an empty list is NULL. */
struct SnapshotFileList {
  char *string;
  SnapshotFileList *next;
};

/* Frees every node and its string; NULL is allowed. */
void Snapshot_FreeStringList(SnapshotFileList *list);

/*
 * The snapshot tree: a read-only picture of a VM's snapshots in one allocation, a header followed
 * by one record per snapshot (screenshots included), in depth-first pre-order. Records link to
 * each other by index into `records`; -1 stands for none. A record's parent precedes it, and its
 * first child is its child that comes first in the array.
 */

/* One record/replay entry of a snapshot. */
struct SnapshotTreeTovan {
  char *sessionName;
  char *fileName;
  uint64_t elapsedTime;
  uint64_t branchCount;
  uint64_t instructionPointer;
  uint64_t counterRegister;
  SnapshotTreeTovan *next;
};

struct SnapshotTreeRecord {
  int32_t uid;
  char *fileName; /* the snapshot's state file */
  char *displayName;
  char *description;
  char *backupManifest; /* NULL when unset */
  SnapshotFileList *clones;
  int32_t type; /* 3: a screenshot */
  int32_t clientFlags;
  int32_t *tiers;      /* zero-terminated rolling-tier uids, NULL for none */
  uint64_t createTime; /* createTimeHigh << 32 | createTimeLow */
  uint8_t hasNonPersistentDisk;
  SnapshotTreeTovan *tovans; /* in the order of the snapshot database */
  SnapshotFileList *disks;   /* the last disk first */
  int32_t parent;
  int32_t nextSibling;
  int32_t firstChild;
};

struct SnapshotTree {
  uint8_t suspended;            /* "checkpoint.vmState" is set */
  uint8_t hasNonPersistentDisk; /* of the current state */
  uint8_t needConsolidate;
  int32_t helperUID;
  SnapshotFileList *cloneOf;
  char *databasePath;
  uint32_t reserved[2];
  int32_t currentIndex; /* record the VM runs from, -1 for none */
  int32_t mruCount;
  int32_t *mru;
  int32_t count;
  SnapshotTreeRecord *records; /* count records, inside the tree's own allocation */
};

/* Reads the VM's configuration and snapshot database without locking and builds its tree; free
 * it with Snapshot_FreeTree. A NULL path or output is INVAL. */
SnapshotError Snapshot_GetTree(const char *configPath, KeyLocatorCache *keyData,
                               KeySafeUserRing *ring, SnapshotTree **tree);
/* The same from the texts of a configuration (with its "vmPath", "cfgFilename", "vmName" and
 * "quenFilename" keys) and of a snapshot database. */
SnapshotError Snapshot_GetTreeFromBuffers(const char *configText, const char *databaseText,
                                          SnapshotTree **tree);
/* Frees the tree with everything it holds; NULL is allowed. */
void Snapshot_FreeTree(SnapshotTree *tree);
/* A deep copy in one new allocation, every field included. NULL gives NULL. */
SnapshotTree *Snapshot_CopyTree(const SnapshotTree *tree);

/* Puts uid at the front of the most-recently-used list, which then holds maxCount entries (uids
 * of snapshots that no longer exist dropped). */
SnapshotError Snapshot_PushMRU(const char *configPath, KeyLocatorCache *keyData,
                               KeySafeUserRing *ring, int32_t uid, int32_t maxCount);
/* Replaces the list by the count uids (compacted in place: uids without a snapshot dropped, the
 * rest moved to the front, the tail zeroed). */
SnapshotError Snapshot_SetMRU(const char *configPath, KeyLocatorCache *keyData,
                              KeySafeUserRing *ring, int32_t count, int32_t *uids);
/* Modification time (seconds since the epoch) of the VM's snapshot database, -1 when it cannot be
 * examined. */
int64_t Snapshot_GetModifiedTime(const char *configPath);

/* directory NULL, "." or empty: vmDirectory/name; absolute: directory/name; otherwise
 * vmDirectory/directory/name; made absolute and normalised. A new string, or NULL on failure. */
char *Snapshot_MakeFullPath(const char *directory, const char *vmDirectory, const char *name);

/*
 * File lists of a virtual machine. Lists hold full paths, newest first (the reverse of the order
 * in which they were found); free them with Snapshot_FreeStringList. A NULL config path or output
 * is INVAL. The queries create and change no file.
 */
/* The nvram file, then the snapshot database, each when it exists. */
SnapshotError Snapshot_GetConfigFiles(const char *configPath, KeyLocatorCache *keyData,
                                      KeySafeUserRing *ring, SnapshotFileList **list, int *count);
/* The suspend state file ("checkpoint.vmState" through the search path), then its memory file
 * when that exists; empty when there is none. */
SnapshotError Snapshot_GetSuspendFiles(const char *configPath, KeyLocatorCache *keyData,
                                       KeySafeUserRing *ring, SnapshotFileList **list, int *count);
/* The files of snapshot uid: its state file, its memory file when it exists, its disks and its
 * replay files. uid 0 is INVAL; a snapshot that cannot be found is NOTFOUND. */
SnapshotError Snapshot_GetSnapshotFiles(const char *configPath, KeyLocatorCache *keyData,
                                        KeySafeUserRing *ring, int uid, SnapshotFileList **list,
                                        int *count);
/* The same from the texts of a configuration (with its "vmPath", "cfgFilename", "vmName" and
 * "quenFilename" keys) and of a snapshot database (may be NULL). */
SnapshotError Snapshot_GetSnapshotFilesFromBuffers(const char *configText, const char *databaseText,
                                                   int uid, SnapshotFileList **list, int *count);
/* The VM's log file and its rotated copies that exist. */
SnapshotError Snapshot_GetLogFiles(const char *configPath, KeyLocatorCache *keyData,
                                   KeySafeUserRing *ring, SnapshotFileList **list, int *count);
/* The disks of the current state, independent ones included: two parallel lists of device names
 * ("scsi0:0", "ide1:0", ...) and full disk file names, and their count. */
SnapshotError Snapshot_GetBaseDisks(const char *configPath, KeyLocatorCache *keyData,
                                    KeySafeUserRing *ring, SnapshotFileList **deviceNames,
                                    SnapshotFileList **diskFiles, int *count);

/*
 * Cloning a virtual machine.
 */
/* What a clone does about encryption: skip the space check, read the source configuration
 * without taking it for change, the crypto mode (0 keep, 1 remove the encryption, 2 and 3 new
 * keys) and disk-type bits (the low two ask for a different disk type). */
struct SnapshotCloneCryptoSpec {
  uint8_t skipSpaceCheck;
  uint8_t readOnlySource;
  int32_t cryptoMode;
  uint32_t diskTypeBits;
};
/* Progress of a clone: answers false to cancel. */
typedef bool (*SnapshotCloneProgressFunc)(void *data, uint64_t done, uint64_t total);
/* Clones the current state (uid 0) or snapshot uid of the VM into a new VM at destinationPath:
 * type 0 full, 1 linked; types 3 and above are INVAL. */
SnapshotError Snapshot_Clone(const char *configPath, KeyLocatorCache *keyData,
                             KeySafeUserRing *ring, int uid, int cloneType,
                             const char *destinationPath, const char *displayName,
                             const SnapshotCloneCryptoSpec *cryptoSpec,
                             SnapshotCloneProgressFunc progress, void *progressData);
/* flags: bit 0 records the clone relation (the source snapshot's clone list and the clone's
 * "cloneOf"), bit 1 lets a linked clone replace existing destination files. */
SnapshotError Snapshot_CloneWithFlags(const char *configPath, KeyLocatorCache *keyData,
                                      KeySafeUserRing *ring, int uid, int cloneType, uint32_t flags,
                                      const char *destinationPath, const char *displayName,
                                      const SnapshotCloneCryptoSpec *cryptoSpec,
                                      SnapshotCloneProgressFunc progress, void *progressData);
/* The bytes a full clone of snapshot uid (0: the current state) needs. */
SnapshotError Snapshot_GetSpaceRequiredForClone(const char *configPath, KeyLocatorCache *keyData,
                                                KeySafeUserRing *ring, int uid,
                                                const SnapshotCloneCryptoSpec *cryptoSpec,
                                                uint64_t *bytes);

/*
 * Reverting and committing.
 */
/* Makes snapshot uid the current state: its configuration, extended configuration and NVRAM
 * replace the VM's and new delta disks are branched on its disks. flags bit 0 and bit 1 choose
 * the branch flags. *type receives the snapshot's type. */
SnapshotError Snapshot_Revert(const char *configPath, KeyLocatorCache *keyData,
                              KeySafeUserRing *ring, int uid, uint32_t flags, int *type);
/* Ends an uncommitted snapshot: the mirror database becomes the real one. */
SnapshotError Snapshot_CommitSnapshot(const char *configPath, KeyLocatorCache *keyData,
                                      KeySafeUserRing *ring, int uid);

/*
 * Whether the local disk at diskPath may be opened for writing: FALSE when a virtual machine
 * whose configuration lies in the disk's directory holds it read-only in a snapshot chain, is
 * suspended with it attached, or cannot be analysed. The reasons reach the user as warnings.
 * Reads only: no file is created or changed. The disk library must be initialised.
 */
bool Snapshot_CheckDiskModifySafe(const char *diskPath);

/* A checkpoint file attached to a dumper: its encrypted-file handle. The dumper's close closes it
 * and frees the holder. */
struct SnapshotDumperFile {
  EncFile *handle;
};

/* Opens path through the encrypted-file layer with the VM's data key (reading, plus extraAccess)
 * and attaches it to the dumper; with create, a missing file is created with the VM's share mode
 * and an existing one opened for change. NULL on failure. */
SnapshotDumperFile *SnapshotDumperOpenFromInfo(Dumper *dumper, const char *path, bool create,
                                               uint32_t extraAccess, SnapshotConfigInfo *info);

/*
 * Deleting, uncommitted snapshots, tier membership and rolling tiers. Every operation that
 * changes the VM refuses with UNCOMMITTED while a snapshot taken uncommitted in this process is
 * pending, writes the changed configuration before it deletes a file, and never deletes a file
 * outside the VM's directory (or its configured working directory), whatever its files name.
 */

/* Deletes the redo logs of the current state that nothing else needs (with walkUp also the chain
 * of single-child redo logs above them), after writing the configuration. */
SnapshotError Snapshot_DeleteCurrentDisks(const char *configPath, KeyLocatorCache *keyData,
                                          KeySafeUserRing *ring, bool walkUp);

/* Drops the pending uncommitted snapshot uid: its node and files in the mirror database, the
 * mirror, and the uid recorded in the snapshot database. INVAL when none is pending. */
SnapshotError Snapshot_RollbackSnapshot(const char *configPath, KeyLocatorCache *keyData,
                                        KeySafeUserRing *ring, int32_t uid);
/* INVAL for an unknown snapshot or one already in the tier. */
SnapshotError Snapshot_AddSnapshotToTier(const char *configPath, KeyLocatorCache *keyData,
                                         KeySafeUserRing *ring, int32_t snapshotUid,
                                         int32_t tierUid);
/* *inNoTier tells that the snapshot now belongs to no tier; the oldest snapshot left in the tier
 * takes over its display name, description and client flags. */
SnapshotError Snapshot_RemoveSnapshotFromTier(const char *configPath, KeyLocatorCache *keyData,
                                              KeySafeUserRing *ring, int32_t snapshotUid,
                                              int32_t tierUid, bool *inNoTier);
/* Removes the tier from every snapshot's list (the tier record stays). */
SnapshotError Snapshot_KillTier(const char *configPath, KeyLocatorCache *keyData,
                                KeySafeUserRing *ring, int32_t tierUid);
/* Trims the tier to its maximum (0 keeps all): its oldest snapshots leave it, and those then in
 * no tier are deleted; *deleted counts them, also on failure. */
SnapshotError Snapshot_CleanUpTier(const char *configPath, KeyLocatorCache *keyData,
                                   KeySafeUserRing *ring, int32_t tierUid, bool deleteStateFile,
                                   int *deleted);

/* A rolling tier: every interval units a snapshot is taken into it, at most maximum are kept,
 * and every baseTierInterval-th may go on to a base tier. */
struct SnapshotRollingTier {
  int32_t uid = 0; /* 1 or more; 0 marks a removed tier */
  int32_t interval = 0;
  int32_t timeSincelast = 0;
  int32_t maximum = 0;
  int32_t baseTier = 0;
  int32_t baseTierInterval = 0;
  int32_t baseTierSnapshotCount = 0;
  bool recording = false;
  bool replaying = false;
  bool live = false;
  int32_t clientFlags = 0;
  std::string displayName;
  std::string description;
};

/* A copy of every tier; free it with Snapshot_FreeRollingTiers. Reads without changing a file. */
SnapshotError Snapshot_ListRollingTiers(const char *configPath, KeyLocatorCache *keyData,
                                        KeySafeUserRing *ring, SnapshotRollingTier **tiers,
                                        int *count);
void Snapshot_FreeRollingTiers(SnapshotRollingTier *tiers);
/* The new tier takes the smallest free uid. A set of tiers the configuration could not be read
 * back with (interval 0, a base tier without base interval, a base tier that has one itself) is
 * INVAL and nothing is written. */
SnapshotError Snapshot_AddRollingTier(const char *configPath, KeyLocatorCache *keyData,
                                      KeySafeUserRing *ring, const char *displayName,
                                      const char *description, uint32_t interval, int32_t baseTier,
                                      uint32_t baseTierInterval, int32_t maximum,
                                      int32_t clientFlags, bool recording, bool replaying,
                                      bool live, int32_t *uid);
/* INVAL for an unknown uid. Keeping the base tier recounts the snapshots since the last one that
 * went there at the new ratio interval / baseTierInterval. */
SnapshotError Snapshot_UpdateRollingTier(const char *configPath, KeyLocatorCache *keyData,
                                         KeySafeUserRing *ring, int32_t uid,
                                         const char *displayName, const char *description,
                                         uint32_t interval, int32_t baseTier,
                                         uint32_t baseTierInterval, int32_t maximum,
                                         int32_t clientFlags, bool recording, bool replaying,
                                         bool live);
/* An unknown uid succeeds. */
SnapshotError Snapshot_RemoveRollingTier(const char *configPath, KeyLocatorCache *keyData,
                                         KeySafeUserRing *ring, int32_t uid);
/* For every tier and every entry of its uid: timeSinceLast and (when baseCounts is given) the
 * base-tier count. */
SnapshotError Snapshot_TimeStampTiers(const char *configPath, KeyLocatorCache *keyData,
                                      KeySafeUserRing *ring, const int32_t *uids,
                                      const uint32_t *timeSinceLast, const int32_t *baseCounts,
                                      int entries);

/* Gives every persistent disk of the current state a new child (redo log) and writes the
 * configuration naming them; flags are the branch flags (0x02 overwrite, 0x08 native required,
 * 0x10 passed to the create, 0x20 advance change-tracking epochs, 0x40 reset the parents' change
 * tracking, 0x80 native preferred). On failure no child is left. */
SnapshotError Snapshot_Branch(const char *configPath, KeyLocatorCache *keyData,
                              KeySafeUserRing *ring, uint32_t flags);

/*
 * Taking a snapshot of a powered-off or suspended VM. Take flags: */
constexpr uint32_t SNAPSHOT_TAKE_EXTRA_REDO = 0x01; /* the snapshot's own disks branched too,
                                                       change-tracking epochs advanced */
constexpr uint32_t SNAPSHOT_TAKE_HELPER = 0x02;
constexpr uint32_t SNAPSHOT_TAKE_NATIVE_REQUIRED = 0x04;
constexpr uint32_t SNAPSHOT_TAKE_UNCOMMITTED = 0x08;
constexpr uint32_t SNAPSHOT_TAKE_KEEP_CURRENT = 0x10; /* (0x01 too) the current snapshot stays */
constexpr uint32_t SNAPSHOT_TAKE_NATIVE_PREFERRED = 0x20;

/* Adds a snapshot under the current one: its state file keeps the VM's configuration files (a
 * suspended VM's checkpoint becomes it), every persistent disk gets a new redo log, and *uid the
 * new snapshot's uid. Refused for a roaming VM, a suspended VM with an independent disk, less
 * free space than snapshot.minFreeSpace and snapshot.maxSnapshots reached. A take that fails
 * leaves the VM as it was. */
SnapshotError Snapshot_Take(const char *configPath, KeyLocatorCache *keyData, KeySafeUserRing *ring,
                            const char *displayName, const char *description, int32_t clientFlags,
                            uint32_t takeFlags, int32_t *uid);
/* In the VM process, which writes the state file itself: the pre-checks and the new node (state
 * 3: a screenshot), the full path of its state file (free it with free()) and the pending take
 * that Snapshot_TakeDone finishes. */
SnapshotError Snapshot_BeginCreate(const char *configPath, KeyLocatorCache *keyData,
                                   KeySafeUserRing *ring, const char *displayName,
                                   const char *description, int32_t state, int32_t clientFlags,
                                   uint32_t takeFlags, char **statePath,
                                   SnapshotPendingCreate **pending);
/* Finishes (success) or drops a pending take and frees it; *uid the new node's uid. */
SnapshotError Snapshot_TakeDone(SnapshotPendingCreate *pending, bool success, int32_t *uid);
/* In the VM process: the VM's configuration files as items of the caller's open checkpoint
 * group. */
SnapshotError Snapshot_DumpConfigData(const char *configPath, KeyLocatorCache *keyData,
                                      KeySafeUserRing *ring, Dumper *dumper);
