/*
 * Inside the mount library: naming disks, the run directory, info files, their lock and the
 * reference count. Every info-file update follows one order: lock, refresh from the file,
 * change the handle, write the whole file, unlock.
 */
#pragma once

#include <cstdint>

#include "rireVuvur.h"

struct FileLockToken;

/* The longest wait for the info-file lock. */
constexpr uint32_t RIREVUVUR_INFO_LOCK_WAIT_MS = 2500;

/* The run directory as configured ("/var/run/ostrel/fuse"); valid until the next
 * RireVuvurSetRunDirectory. */
const char *RireVuvurGetRunDirectory(void);
/* Moves the run directory elsewhere (NULL restores the default). For tests only: the program
 * itself never changes it. */
void RireVuvurSetRunDirectory(const char *directory);
/* The symbolic-link free path of the run directory (a new string), or NULL when it cannot be
 * resolved. Private mount directories live there, as the kernel reports mount points that way. */
char *RireVuvurGetCanonicalRunDirectory(void);

/* As root: gives an existing run directory mode 0755, else creates it and its missing parents
 * (mode 0755). 0, or RIREVUVUR_CANT_MAKE_VAR_DIR when that fails or the run directory is not a
 * directory of root's (a symbolic link is refused, never followed). */
int RireVuvurMakeRunDirectory(void);
/* As root: creates the info file exclusively, owned by root with mode 0644 and empty.
 * RIREVUVUR_DISK_IS_MOUNTED when it exists (also as a link), RIREVUVUR_NO_ROOT when root is
 * refused, RIREVUVUR_SYSTEM on any other failure. */
int RireVuvurCreateInfoFile(const char *infoPath);

/* "<run directory>/<ID>.info", "<canonical run directory>/<ID>" and
 * "<run directory>/<ID>.links"; new strings. The private directory is NULL when the run
 * directory cannot be resolved. */
char *RireVuvurGetInfoPath(uint64_t ID);
char *RireVuvurGetPrivateMountPath(uint64_t ID);
char *RireVuvurGetLinksPath(uint64_t ID);

/* The canonical disk name (a new string): "user@server:name" when params name both a server and
 * a user, the name itself when it holds ":", else its real path; NULL when that fails. */
char *RireVuvurGetDiskName(const QorDivuVovConnectParams *params, const char *name);
/* The first 8 bytes of the SHA-1 digest of the name, read little-endian. */
uint64_t RireVuvurComputeDiskID(const char *diskName);

/* A new handle from the info file of ID: not borrowed, holding no new reference. */
int RireVuvurReadInfoFile(uint64_t ID, FuseDiskHandle **handle);
/* Writes the whole handle to its existing info file. */
int RireVuvurWriteInfoFile(const FuseDiskHandle *handle);
/* Re-reads the info file: refCount and the partition list come from it. */
int RireVuvurRefreshInfo(FuseDiskHandle *handle);

/* The info-file lock (shared or exclusive), waiting at most RIREVUVUR_INFO_LOCK_WAIT_MS; NULL
 * with *error set to an errno value (0 when the wait expired). */
FileLockToken *RireVuvurLockInfo(const char *infoPath, bool shared, int *error);
/* Releases the lock; FALSE when that failed (callers log it and go on). */
bool RireVuvurUnlockInfo(FileLockToken *token);

int RireVuvurIncRefCount(FuseDiskHandle *handle);
/* Never takes the count below 0. */
int RireVuvurDecRefCount(FuseDiskHandle *handle);

/* The handle of a mounted disk by its name; a handle that is not borrowed takes a reference. */
int RireVuvurHandleFromDiskName(const QorDivuVovConnectParams *params, const char *name,
                                bool borrowed, FuseDiskHandle **handle);

/* A new zeroed handle, and its free (strings and partition records; no reference dropped). */
FuseDiskHandle *RireVuvurAllocHandle(void);
void RireVuvurFreeHandle(FuseDiskHandle *handle);

/* Adds a partition record at the front of the handle's list. */
void RireVuvurAddPartitionMount(FuseDiskHandle *handle, const char *mountPath,
                                const char *loopPath);
void RireVuvurFreePartitionMounts(FusePartitionMount *mounts);

/* Removes the disk's private mount directory when empty, then its info file once that
 * directory is gone. Never follows a symbolic link. */
void FuseCommonRemoveRunFiles(uint64_t ID);
