/*
 * Digest disks: a disk beside a disk that holds a hash of each of its blocks. Results are
 * DigestLib codes (0 success).
 */
#pragma once

#include <cstdint>

struct DigestLibFile;
struct DiskHandle;

/* Opens the digest disk at digestPath for the open data disk. */
uint32_t DigestLib_FileOpen(const char *digestPath, DiskHandle *dataDisk, uint32_t openFlags,
                            DigestLibFile **digest);
/* Syncs, closes the digest disk and frees the record. */
uint32_t DigestLib_FileClose(DigestLibFile *digest);
/* Whether the hashes must be computed again. */
bool DigestLib_FileNeedRecompute(DigestLibFile *digest);
/* The digest disk's own open handle. */
DiskHandle *DigestLib_FileGetDiskHandle(DigestLibFile *digest);
/* Checks the hashes against the data disk. */
uint32_t DigestLib_DiskCheck(DigestLibFile *digest, DiskHandle *dataDisk, uint32_t checkFlags,
                             bool (*progress)(void *data, uint64_t done, uint64_t total),
                             void *progressData, uint32_t *result, void **record);
/* Information of an attached digest, freed with DigestLib_FreeInfo. */
uint32_t DigestLib_DigestGetInfo(DigestLibFile *digest, const void *diskInfo, void **info);
void DigestLib_FreeInfo(void *info);
