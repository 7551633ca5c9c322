/*
 * Memory-pool allocators: a table of allocation functions over the standard heap, or a first-fit
 * allocator inside a caller-provided memory region whose bookkeeping is kept as offsets from the
 * region's start (so the region may be mapped at different addresses).
 *
 * Region layout (offsets from the region base, 32-bit fields in host byte order): a 16-byte
 * header {region size, first free block or 0xFFFFFFFF, two unused words}, then blocks back to
 * back from offset 16, each with a 16-byte header {block size with header, size of the
 * physically preceding block or 0, next free, previous free (0xFFFFFFFF for none)}; a block in
 * use has next and previous both 0.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct MXUserExclLock;
struct MemPoolAllocator;

typedef void *(*MemPoolAllocFn)(MemPoolAllocator *table, size_t size);
typedef void *(*MemPoolCallocFn)(MemPoolAllocator *table, size_t count, size_t size);
typedef void *(*MemPoolReallocFn)(MemPoolAllocator *table, void *pointer, size_t size);
typedef void (*MemPoolFreeFn)(MemPoolAllocator *table, void *pointer);

struct MemPoolAllocator {
  MemPoolAllocFn alloc;
  MemPoolCallocFn calloc;
  MemPoolReallocFn realloc;
  MemPoolFreeFn free;
  void *regionBase;      // NULL for the heap; links inside a region are offsets from here
  MXUserExclLock *lock;  // taken around every region operation, or NULL
};

/* The standard heap; running out of memory ends in Panic. Always true. */
bool MemPool_InitStdHeap(MemPoolAllocator *table);
/* A region without a lock, formatted first when size is not 0. Running out of room gives NULL.
 * Always true. */
bool MemPool_InitRegion(MemPoolAllocator *table, void *region, uint32_t size);
/* A region whose operations run under the given lock; running out of room ends in Panic. Always
 * true. */
bool MemPool_InitLockedRegion(MemPoolAllocator *table, void *region, uint32_t size,
                              MXUserExclLock *lock);
/* Lays out an empty region: 0, or -1 (nothing written) when size is 32 or less. */
int MemPool_FormatRegion(void *region, uint32_t size);
