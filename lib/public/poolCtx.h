/*
 * PoolCtx: a lock-free pool of equal-size buffers. Get and put may run on any threads at once.
 * Every buffer carries a hidden link word in front of its payload (its pool while it is out, the
 * next free buffer while it is on the free list); payloads are 16-byte aligned.
 */
#pragma once

#include <atomic>
#include <cstdint>

struct PoolCtx {
  uint32_t bufferSize;             // payload bytes of every buffer
  std::atomic<int32_t> freeCount;  // approximate number of buffers on the free list
  std::atomic<void *> freeList;    // first free buffer (its link word), or NULL
};

void PoolCtx_Init(PoolCtx *pool, uint32_t bufferSize);
/* A payload of bufferSize bytes; never NULL (running out of memory ends in Panic). */
void *PoolCtx_Get(PoolCtx *pool);
/* Gives a payload back to its pool (a buffer of no pool is freed). NULL is ignored. */
void PoolCtx_Put(void *payload);
/* Frees every buffer on the free list; buffers that are out are not touched. */
void PoolCtx_Destroy(PoolCtx *pool);
