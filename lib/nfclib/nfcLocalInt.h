/*
 * Shared by the local file operations: the forms that take paths already localized, and the disk
 * steps of a rename across file systems.
 */
#pragma once

#include <cstdint>

#include "nfcFile.h"

NfcErrorCode NfcLocalCopyLocal(NfcSession *session, const char *source, uint32_t sourceAccess,
                               const char *dest, uint32_t type, uint32_t flags,
                               const NfcFileCallbacks *callbacks);
NfcErrorCode NfcLocalCloneLocal(NfcSession *session, const char *source, uint32_t sourceAccess,
                                const char *dest, const NfcFileCloneRequest *request,
                                const NfcFileCallbacks *callbacks);
/* NfcFile_GetMatchingCreationFlags of a local path; *diskType (when given) gets the disk type
 * the flags were chosen by (0 for what is no disk). */
NfcErrorCode NfcLocalMatchingFlags(const char *path, uint32_t type, uint32_t *flags,
                                   uint32_t *diskType = nullptr);
/* The disk types the disk library exports for a monolithicFlat, a monolithicSparse and a
 * streamOptimized disk. */
constexpr uint32_t kMonolithicFlatDiskType = 3;
constexpr uint32_t kMonolithicSparseDiskType = 2;
constexpr uint32_t kStreamOptimizedDiskType = 23;
/* Gives the disk at dest the "uuid" of the disk at source (a source without one gives nothing). */
DivuVovError NfcLocalCopyIdentity(const char *source, const char *dest);
/* Forces the files of the disk at path, and their directory, to stable storage. */
DivuVovError NfcLocalSyncDisk(const char *path);
/* NfcFile_SetDeletableFlag of a local path. */
NfcErrorCode NfcLocalSetDeletable(const char *path, bool deletable);
