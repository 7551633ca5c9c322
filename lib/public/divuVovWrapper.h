/*
 * The exported disk-library wrapper: a flat set of C functions over the disk library for callers
 * that bind the program's exported symbols rather than the library's records. Each forwards to
 * one library operation, or fills a DivuVovCreateParam from plain arguments and creates or clones.
 * The wrapper keeps no state; errors come back as the library returns them.
 */
#pragma once

#include <cstdint>

#include "divuVov.h"
#include "divuVovError.h"

struct BitVector;
struct DiskHandle;
struct DivuVovEncryption;
struct DivuVovInfo;
struct KeySafeUserRing;

/* Clone and child options, read together with DIVUVOVWRAP_SESPARSE. */
struct DivuVovWrapChildOptions {
  const char *parentPath; /* parent path or destination hint */
  uint32_t grainSize;
};

/* Wrapper flags. */
constexpr uint32_t DIVUVOVWRAP_SESPARSE = 0x4000;     /* seSparse with the options' grain */
constexpr uint32_t DIVUVOVWRAP_COPY_UUID = 0x10000;   /* ddbCopySelection 2 */
constexpr uint32_t DIVUVOVWRAP_NO_DIGEST = 0x20000;   /* createFlags 8 */
constexpr uint32_t DIVUVOVWRAP_NATIVE_SNAP = 0x80000; /* createFlags 2 (wins over 0x20000) */

extern "C" {

/* Life cycle and error bit-fields. */
bool DivuVovWrap_Init(void);
/* Keeps the default and unbuffered I/O manager names on managers that are registered. */
void DivuVovWrap_InitAsync(void);
DivuVovError DivuVovWrap_Exit(void);
bool DivuVovWrap_IsSuccess(DivuVovError error);
uint32_t DivuVovWrap_GetErrorType(DivuVovError error);
uint32_t DivuVovWrap_ExtractFileIOErr(DivuVovError error);
uint32_t DivuVovWrap_ExtractSystemErr(DivuVovError error);
const char *DivuVovWrap_Err2String(DivuVovError error);

/* Open, close, I/O and metadata: arguments in the order of the library call. */
DivuVovError DivuVovWrap_Open(const char *path, uint32_t flags, KeySafeUserRing *ring,
                              DiskHandle **handle);
DivuVovError DivuVovWrap_Close(DiskHandle *handle);
DivuVovError DivuVovWrap_Read(DiskHandle *handle, uint64_t startSector, uint64_t numSectors,
                              void *buffer, DivuVovCompletionFunc completion, void *completionData);
DivuVovError DivuVovWrap_Write(DiskHandle *handle, uint64_t startSector, uint64_t numSectors,
                               const void *buffer, DivuVovCompletionFunc completion,
                               void *completionData);
DivuVovError DivuVovWrap_Unmap(DiskHandle *handle, uint64_t startSector, uint64_t numSectors,
                               DivuVovProgressFunc progress, void *progressData,
                               DivuVovCompletionFunc completion, void *completionData);
DivuVovError DivuVovWrap_GetInfo(DiskHandle *handle, DivuVovInfo **info);
void DivuVovWrap_FreeInfo(DivuVovInfo *info);
DivuVovError DivuVovWrap_GetContentID(DiskHandle *handle, uint32_t *contentID);
DivuVovError DivuVovWrap_SetContentID(DiskHandle *handle, uint32_t contentID);
/* A NULL output is allowed. */
DivuVovError DivuVovWrap_GetParentContentID(DiskHandle *handle, uint32_t *parentContentID);
DivuVovError DivuVovWrap_SetParentContentID(DiskHandle *handle, uint32_t parentContentID);
DivuVovError DivuVovWrap_DBGet(DiskHandle *handle, const char *key, char **value);
DivuVovError DivuVovWrap_DBSet(DiskHandle *handle, const char *key, const char *value);
DivuVovError DivuVovWrap_DBRemove(DiskHandle *handle, const char *key);
char **DivuVovWrap_DBEnum(DiskHandle *handle);
DivuVovError DivuVovWrap_SetPerformanceHint(DiskHandle *handle, uint32_t hint);
DivuVovError DivuVovWrap_GetAllocatedSectorChunks(DiskHandle *handle, uint32_t firstLink,
                                                  uint32_t numLinks, uint64_t *chunkSize,
                                                  BitVector **bitmap);
DivuVovError DivuVovWrap_GetAllocatedSectorChunksInRange(DiskHandle *handle, uint32_t firstLink,
                                                         uint32_t numLinks, uint64_t chunkSize,
                                                         uint64_t startSector, uint64_t *numBits,
                                                         BitVector **bitmap);
DivuVovError DivuVovWrap_GetSectorChunkSize(DiskHandle *handle, uint32_t firstLink,
                                            uint32_t numLinks, uint64_t *chunkSize);
/* Success, no data. */
DivuVovError DivuVovWrap_GetSparseDiskInfo(DiskHandle *handle, void *info);
DivuVovError DivuVovWrap_Reparent(const char *path, const char *newParent, KeySafeUserRing *ring);
DivuVovError DivuVovWrap_Rename(const char *oldPath, const char *newPath, KeySafeUserRing *ring);
/* DivuVov_RenameOver. */
DivuVovError DivuVovWrap_RenameOver(const char *oldPath, const char *newPath, uint32_t flags);
DivuVovError DivuVovWrap_Unlink(const char *path, KeySafeUserRing *ring);
/* A new array of *count new names, in extent order; the caller frees both. */
DivuVovError DivuVovWrap_EnumerateExtents(const char *path, uint32_t *count, char ***names);
DivuVovError DivuVovWrap_DigestDiskAttach(const char *path, const char *digestPath,
                                          KeySafeUserRing *ring, uint32_t options);

/* A judge of every path the calling thread's disk work opens, creates or removes through the
 * object layer (write set for a change, followLast as the name is to be taken); NULL removes it.
 * See ObjLib_SetPathJudge. */
typedef bool (*DivuVovWrapPathJudge)(void *data, const char *path, bool write, bool followLast,
                                     char **resolved);
void DivuVovWrap_SetPathJudge(DivuVovWrapPathJudge judge, void *data);
/* Every file of the disk at path, found without reading or writing a byte of its data: each
 * link's descriptor, extents, change-tracking file and digest file, the top link's first (its
 * first *topCount names), then each parent's. Relative names are made absolute against their
 * link's directory. A new array of *count new strings; the caller frees both. */
DivuVovError DivuVovWrap_ListDiskFiles(const char *path, uint32_t *count, uint32_t *topCount,
                                       char ***names);

/* Content ids, size, type. */
/* Either output may be NULL; with both NULL the disk is not touched. */
DivuVovError DivuVovWrap_GetSize(DiskHandle *handle, uint64_t *capacity, uint64_t *spaceUsed);
/* The bottom link's create type in the exported numbering (0 for types without a number). */
DivuVovError DivuVovWrap_GetDiskType(DiskHandle *handle, uint32_t *diskType);
/* A new buffer of count hash codes of *hashLength bytes, zeros for offsets without a hash. */
DivuVovError DivuVovWrap_DigestGetHashByOffset(DiskHandle *handle, uint32_t count,
                                               const uint64_t *offsets, uint32_t *hashLength,
                                               uint8_t **hashes);

/* Create exports: capacities in sectors; a grain of 0 lets the create choose. */
DivuVovError DivuVovWrap_CreateMonoSparse(uint32_t adapterType, DivuVovEncryption *encryption,
                                          const char *path, uint64_t capacity, uint64_t grainSize,
                                          DivuVovProgressFunc progress, void *progressData);
DivuVovError DivuVovWrap_CreateMonoFlat(uint32_t adapterType, DivuVovEncryption *encryption,
                                        const char *path, uint64_t capacity, bool preallocate,
                                        DivuVovProgressFunc progress, void *progressData);
DivuVovError DivuVovWrap_CreateTwoGBSparse(uint32_t adapterType, DivuVovEncryption *encryption,
                                           const char *path, uint64_t capacity, uint64_t grainSize,
                                           DivuVovProgressFunc progress, void *progressData);
DivuVovError DivuVovWrap_CreateTwoGBFlat(uint32_t adapterType, DivuVovEncryption *encryption,
                                         const char *path, uint64_t capacity, bool preallocate,
                                         DivuVovProgressFunc progress, void *progressData);
DivuVovError DivuVovWrap_CreateStreamOptimized(uint32_t adapterType, DivuVovEncryption *encryption,
                                               const char *path, uint64_t capacity,
                                               uint64_t grainSize, DivuVovProgressFunc progress,
                                               void *progressData);
DivuVovError DivuVovWrap_CreateSESparse(uint32_t adapterType, DivuVovEncryption *encryption,
                                        const char *path, uint64_t capacity, uint32_t grainSize,
                                        DivuVovProgressFunc progress, void *progressData);
DivuVovError DivuVovWrap_CreateZelt(uint32_t adapterType, DivuVovEncryption *encryption,
                                    const char *path, uint64_t capacity, bool thin,
                                    DivuVovProgressFunc progress, void *progressData);
DivuVovError DivuVovWrap_CreateZeltClone(uint32_t adapterType, DivuVovEncryption *encryption,
                                         const char *path, uint64_t capacity, bool thin,
                                         DivuVovProgressFunc progress, void *progressData);
/* The progress pair comes before the last two arguments here. */
DivuVovError DivuVovWrap_CreateRDM(uint32_t adapterType, DivuVovEncryption *encryption,
                                   const char *path, uint64_t capacity,
                                   DivuVovProgressFunc progress, void *progressData,
                                   bool passthrough, const char *devicePath);

/* Child and clone exports; options may be NULL. */
DivuVovError DivuVovWrap_CreateChildExt(DiskHandle *handle, uint32_t adapterType,
                                        DivuVovEncryption *encryption, const char *childPath,
                                        uint32_t flags, const DivuVovWrapChildOptions *options,
                                        DivuVovProgressFunc progress, void *progressData);
DivuVovError DivuVovWrap_CreateChild(DiskHandle *handle, uint32_t adapterType,
                                     DivuVovEncryption *encryption, const char *childPath,
                                     DivuVovProgressFunc progress, void *progressData);
DivuVovError DivuVovWrap_CloneTwoGBSparse(DiskHandle *handle, uint32_t adapterType,
                                          DivuVovEncryption *encryption, const char *path,
                                          uint64_t capacity, uint64_t grainSize,
                                          DivuVovProgressFunc progress, void *progressData);
DivuVovError DivuVovWrap_CloneTwoGBFlat(DiskHandle *handle, uint32_t adapterType,
                                        DivuVovEncryption *encryption, const char *path,
                                        uint64_t capacity, bool preallocate,
                                        DivuVovProgressFunc progress, void *progressData);
/* A single-file clone: flat (monolithicFlat), zero preallocated or allocated on demand (grainSize
 * unused), else sparse (monolithicSparse) of grainSize sectors (preallocate unused). */
DivuVovError DivuVovWrap_CloneMono(DiskHandle *handle, uint32_t adapterType,
                                   DivuVovEncryption *encryption, const char *path,
                                   uint64_t capacity, bool flat, bool preallocate,
                                   uint64_t grainSize, DivuVovProgressFunc progress,
                                   void *progressData);
/* A single-file compressed clone (streamOptimized) of grainSize sectors. */
DivuVovError DivuVovWrap_CloneStreamOptimized(DiskHandle *handle, uint32_t adapterType,
                                              DivuVovEncryption *encryption, const char *path,
                                              uint64_t capacity, uint64_t grainSize,
                                              DivuVovProgressFunc progress, void *progressData);
DivuVovError DivuVovWrap_CloneZeltEx2(DiskHandle *handle, uint32_t adapterType,
                                      DivuVovEncryption *encryption, const char *path,
                                      uint64_t capacity, uint32_t allocation, uint32_t flags,
                                      const DivuVovWrapChildOptions *options,
                                      DivuVovProgressFunc progress, void *progressData);
DivuVovError DivuVovWrap_CloneZeltExt(DiskHandle *handle, uint32_t adapterType,
                                      DivuVovEncryption *encryption, const char *path,
                                      uint64_t capacity, bool thin, DivuVovProgressFunc progress,
                                      void *progressData);
DivuVovError DivuVovWrap_CloneChildZeltExt(DiskHandle *handle, uint32_t adapterType,
                                           DivuVovEncryption *encryption, const char *path,
                                           uint64_t capacity, uint32_t flags,
                                           const DivuVovWrapChildOptions *options,
                                           DivuVovProgressFunc progress, void *progressData);
DivuVovError DivuVovWrap_CloneChildZelt(DiskHandle *handle, uint32_t adapterType,
                                        DivuVovEncryption *encryption, const char *path,
                                        uint64_t capacity, DivuVovProgressFunc progress,
                                        void *progressData);

}  // extern "C"
