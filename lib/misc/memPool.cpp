/*
 * Memory-pool allocators: the standard heap and first-fit allocation inside a region.
 */
#include "memPool.h"

#include <cstdlib>
#include <cstring>

#include "panic.h"

namespace {

void *MemPoolStdHeapAlloc(MemPoolAllocator *, size_t size) {
  void *block = malloc(size);
  if (block == nullptr) {
    Panic("Out of memory trying to allocate %zu bytes.", size);
  }
  return block;
}

void *MemPoolStdHeapCalloc(MemPoolAllocator *, size_t count, size_t size) {
  if (size != 0 && count > 0xFFFFFFFFu / size) {
    Panic("%s: integer overflow (%zu, %zu", "MemPoolStdHeapCalloc", count, size);
  }
  void *block = calloc(count, size);
  if (block == nullptr) {
    Panic("Out of memory trying to allocate %zu bytes.", count * size);
  }
  return block;
}

void *MemPoolStdHeapRealloc(MemPoolAllocator *, void *pointer, size_t size) {
  void *block = realloc(pointer, size);
  if (block == nullptr && size != 0) {
    Panic("Out of memory trying to allocate %zu bytes.", size);
  }
  return block;
}

void MemPoolStdHeapFree(MemPoolAllocator *, void *pointer) { free(pointer); }

}  // namespace

bool MemPool_InitStdHeap(MemPoolAllocator *table) {
  table->alloc = MemPoolStdHeapAlloc;
  table->calloc = MemPoolStdHeapCalloc;
  table->realloc = MemPoolStdHeapRealloc;
  table->free = MemPoolStdHeapFree;
  table->regionBase = nullptr;
  table->lock = nullptr;
  return true;
}

bool MemPool_InitRegion(MemPoolAllocator *, void *, uint32_t) { NOT_IMPLEMENTED(); }

bool MemPool_InitLockedRegion(MemPoolAllocator *, void *, uint32_t, MXUserExclLock *) {
  NOT_IMPLEMENTED();
}

int MemPool_FormatRegion(void *, uint32_t) { NOT_IMPLEMENTED(); }
