/*
 * Page-aligned memory: buffers on a 4096-byte boundary for page, grain-table and bounce
 * buffers, and the small pool of 1 MiB aligned buffers that unbuffered file transfers reuse.
 */
#pragma once

#include <cstddef>

constexpr size_t ALIGNED_BUFFER_ALIGNMENT = 4096;
constexpr size_t FILEIO_ALIGNED_POOL_BUFFER_SIZE = 1024 * 1024;
constexpr unsigned FILEIO_ALIGNED_POOL_MAX_BUFFERS = 30;

/* A buffer of size bytes on a 4096-byte boundary; release it with Aligned_Free (or free()).
 * Out of memory ends the process ("MEM_ALLOC"). A size of 0 gives a valid, empty buffer. */
void *Aligned_Malloc(size_t size);
/* As Aligned_Malloc, but NULL when memory runs out. */
void *Aligned_UnsafeMalloc(size_t size);
/* A zero-filled aligned buffer of count × size bytes; overflow or exhaustion panics. */
void *Aligned_Calloc(size_t count, size_t size);
void Aligned_Free(void *buffer);

/* A pooled 1 MiB buffer aligned to 4096 for a transfer of up to size bytes, or NULL (size
 * above 1 MiB, or all 30 buffers busy). */
void *FileIOAligned_PoolMalloc(size_t size);
/* TRUE when the buffer came from the pool and was taken back; FALSE (and nothing changes)
 * otherwise, in which case the caller frees it. */
bool FileIOAligned_PoolFree(void *buffer);
/* Frees every idle pool buffer and the pool's lock; a busy buffer stays with its holder, who
 * frees it (FileIOAligned_PoolFree then gives FALSE). */
void FileIOAligned_PoolExit(void);
