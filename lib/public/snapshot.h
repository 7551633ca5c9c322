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

#include "snapshotError.h"

struct KeyLocatorCache;
struct KeySafeUserRing;

/* A singly linked list of owned strings; an empty list is NULL. */
struct SnapshotFileList {
  char *string;
  SnapshotFileList *next;
};

/* Frees every node and its string; NULL is allowed. */
void Snapshot_FreeStringList(SnapshotFileList *list);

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
 * Whether the local disk at diskPath may be opened for writing: FALSE when a virtual machine
 * whose configuration lies in the disk's directory holds it read-only in a snapshot chain, is
 * suspended with it attached, or cannot be analysed. The reasons reach the user as warnings.
 * Reads only: no file is created or changed. The disk library must be initialised.
 */
bool Snapshot_CheckDiskModifySafe(const char *diskPath);
