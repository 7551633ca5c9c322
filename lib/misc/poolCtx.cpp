/*
 * PoolCtx: a lock-free pool of equal-size buffers.
 *
 * Each buffer is one allocation: a 16-byte header whose first word is the link word, then the
 * payload, which so keeps the allocator's 16-byte alignment.
 */
#include "poolCtx.h"

#include <cstdlib>

#include "util.h"
#include "vthreadBase.h"

namespace {

constexpr size_t kHeaderSize = 16;

struct PoolBufferHeader {
  void *link;  // the pool while out (NULL: no pool), the next free header while free
};
static_assert(sizeof(PoolBufferHeader) <= kHeaderSize);

PoolBufferHeader *HeaderOf(void *payload) {
  return reinterpret_cast<PoolBufferHeader *>(static_cast<uint8_t *>(payload) - kHeaderSize);
}

void *PayloadOf(PoolBufferHeader *header) {
  return reinterpret_cast<uint8_t *>(header) + kHeaderSize;
}

}  // namespace

void PoolCtx_Init(PoolCtx *pool, uint32_t bufferSize) {
  pool->bufferSize = bufferSize;
  pool->freeCount.store(0);
  pool->freeList.store(nullptr);
}

void *PoolCtx_Get(PoolCtx *pool) {
  auto *list = static_cast<PoolBufferHeader *>(pool->freeList.exchange(nullptr));
  AtomicEpilogue();
  if (list != nullptr) {
    pool->freeCount.fetch_sub(1);
    AtomicEpilogue();
    auto *rest = static_cast<PoolBufferHeader *>(list->link);
    list->link = pool;
    // Put the rest back; buffers pushed meanwhile are taken and the rest appended behind them.
    while (rest != nullptr) {
      void *expected = nullptr;
      bool stored = pool->freeList.compare_exchange_strong(expected, rest);
      AtomicEpilogue();
      if (stored) {
        break;
      }
      auto *pushed = static_cast<PoolBufferHeader *>(pool->freeList.exchange(nullptr));
      AtomicEpilogue();
      if (pushed != nullptr) {
        PoolBufferHeader *tail = pushed;
        while (tail->link != nullptr) {
          tail = static_cast<PoolBufferHeader *>(tail->link);
        }
        tail->link = rest;
        rest = pushed;
      }
    }
    return PayloadOf(list);
  }
  auto *header = static_cast<PoolBufferHeader *>(Util_SafeMalloc(kHeaderSize + pool->bufferSize));
  // While other buffers are out on their way back, this one stays outside the pool.
  header->link = pool->freeCount.load() == 0 ? pool : nullptr;
  return PayloadOf(header);
}

void PoolCtx_Put(void *payload) {
  if (payload == nullptr) {
    return;
  }
  PoolBufferHeader *header = HeaderOf(payload);
  auto *pool = static_cast<PoolCtx *>(header->link);
  if (pool == nullptr) {
    free(header);
    return;
  }
  pool->freeCount.fetch_add(1);
  AtomicEpilogue();
  void *head = pool->freeList.load();
  bool stored;
  do {
    header->link = head;
    stored = pool->freeList.compare_exchange_weak(head, header);
    AtomicEpilogue();
  } while (!stored);
}

void PoolCtx_Destroy(PoolCtx *pool) {
  auto *list = static_cast<PoolBufferHeader *>(pool->freeList.exchange(nullptr));
  AtomicEpilogue();
  while (list != nullptr) {
    auto *next = static_cast<PoolBufferHeader *>(list->link);
    free(list);
    pool->freeCount.fetch_sub(1);
    AtomicEpilogue();
    list = next;
  }
}
