/*
 * Page-aligned allocations and the pool of 1 MiB aligned buffers that unbuffered transfers
 * reuse instead of allocating for every request.
 */
#include "memaligned.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fileIOInt.h"
#include "fileInt.h"
#include "log.h"
#include "panic.h"
#include "userlock.h"

// Provides aligned heap blocks and a pool that recycles fixed-size ones under a lock.
// Aligned_UnsafeMalloc reports failure as NULL, while Aligned_Malloc and Aligned_Calloc panic
// instead. The pool works only between FileIOAlignedPoolCreateLock and FileIOAligned_PoolExit,
// because the lock pointer doubles as its on switch. Callers must be ready for PoolMalloc to
// return NULL and for PoolFree to return false, which means the buffer is still theirs to free.
void *Aligned_UnsafeMalloc(size_t size) {
  void *buffer = nullptr;
  /* posix_memalign of 0 bytes may give NULL: ask for one byte so callers always get a block. */
  if (posix_memalign(&buffer, ALIGNED_BUFFER_ALIGNMENT, size == 0 ? 1 : size) != 0) {
    return nullptr;
  }
  return buffer;
}

void *Aligned_Malloc(size_t size) {
  void *buffer = Aligned_UnsafeMalloc(size);
  if (buffer == nullptr) {
    Panic("MEM_ALLOC %s:%d\n", "lib/public/memaligned", __LINE__);
  }
  return buffer;
}

void *Aligned_Calloc(size_t count, size_t size) {
  size_t total;
  // The product is checked before allocating, since a wrapped total would give a block far smaller
  // than the caller's count and size.
  if (__builtin_mul_overflow(count, size, &total)) {
    Panic("MEM_ALLOC %s:%d\n", "lib/public/memaligned", __LINE__);
  }
  void *buffer = Aligned_Malloc(total);
  memset(buffer, 0, total);
  return buffer;
}

void Aligned_Free(void *buffer) {
  free(buffer);
}

namespace {

struct PoolSlot {
  void *buffer;
  uint64_t returnedAt; /* monotonic ns of the last return */
};

// Slots below busy are handed out, those from busy up to allocated are free with the latest return
// first, and the rest are empty. Both counters and the slots change only under the lock.
struct AlignedPool {
  std::atomic<MXUserExclLock *> lock{nullptr}; /* "alignedPoolLock"; NULL until options are read */
  PoolSlot slots[FILEIO_ALIGNED_POOL_MAX_BUFFERS] = {};
  unsigned allocated = 0;
  unsigned busy = 0;
};

AlignedPool gPool;

class PoolGuard {
 public:
  explicit PoolGuard(MXUserExclLock *lock) : lock_(lock) { MXUser_AcquireExclLock(lock_); }
  ~PoolGuard() { MXUser_ReleaseExclLock(lock_); }
  PoolGuard(const PoolGuard &) = delete;
  PoolGuard &operator=(const PoolGuard &) = delete;

 private:
  MXUserExclLock *lock_;
};

std::atomic<bool> gWarnedMalloc{false};
std::atomic<bool> gWarnedFree{false};
std::atomic<bool> gWarnedExit{false};
std::atomic<bool> gWarnedBusyAtExit{false};

constexpr uint64_t kIdleNs = 1000000000ull;

void PoolWarnOnce(std::atomic<bool> *flag, const char *function) {
  if (!flag->exchange(true)) {
    Log("%s called without FileIOAligned_Pool lock\n", function);
  }
}

}  // namespace

void FileIOAlignedPoolCreateLock() {
  if (gPool.lock.load(std::memory_order_acquire) != nullptr) {
    return;
  }
  if (MXUser_CreateSingletonExclLock(&gPool.lock, "alignedPoolLock", 0xFF000000) == nullptr) {
    Panic("NOT_IMPLEMENTED %s:%d\n", "lib/file/fileIOPosix", __LINE__);
  }
}

void *FileIOAligned_PoolMalloc(size_t size) {
  if (gPool.lock.load() == nullptr) {
    PoolWarnOnce(&gWarnedMalloc, "FileIOAligned_PoolMalloc");
    return nullptr;
  }
  if (size > FILEIO_ALIGNED_POOL_BUFFER_SIZE) {
    return nullptr;
  }
  PoolGuard guard(gPool.lock.load());
  if (gPool.busy == FILEIO_ALIGNED_POOL_MAX_BUFFERS) {
    return nullptr;
  }
  // No free slot is left, so the pool grows by one; the new slot sits at index busy and is handed
  // out below.
  if (gPool.busy == gPool.allocated) {
    void *buffer = Aligned_UnsafeMalloc(FILEIO_ALIGNED_POOL_BUFFER_SIZE);
    if (buffer == nullptr) {
      return nullptr;
    }
    gPool.slots[gPool.allocated].buffer = buffer;
    gPool.slots[gPool.allocated].returnedAt = 0;
    gPool.allocated++;
  }
  return gPool.slots[gPool.busy++].buffer;
}

bool FileIOAligned_PoolFree(void *buffer) {
  if (gPool.lock.load() == nullptr) {
    PoolWarnOnce(&gWarnedFree, "FileIOAligned_PoolFree");
    return false;
  }
  PoolGuard guard(gPool.lock.load());
  unsigned found = 0;
  while (found < gPool.busy && gPool.slots[found].buffer != buffer) {
    found++;
  }
  if (found == gPool.busy) {
    return false;
  }
  // The returned buffer trades places with the last busy one. With A, B, C busy and D free,
  // returning A gives C, B busy and A, D free.
  gPool.busy--;
  gPool.slots[found].buffer = gPool.slots[gPool.busy].buffer;
  gPool.slots[found].returnedAt = gPool.slots[gPool.busy].returnedAt;
  uint64_t now = filesys::MonotonicNs();
  gPool.slots[gPool.busy].buffer = buffer;
  gPool.slots[gPool.busy].returnedAt = now;

  // The oldest return is at the end, so trimming can stop at the first slot idle for a second or
  // less. The buffer just returned has age zero and stays.
  while (gPool.allocated > gPool.busy &&
         now - gPool.slots[gPool.allocated - 1].returnedAt > kIdleNs) {
    gPool.allocated--;
    free(gPool.slots[gPool.allocated].buffer);
    gPool.slots[gPool.allocated] = PoolSlot{};
  }
  return true;
}

void FileIOAligned_PoolExit(void) {
  if (gPool.lock.load() == nullptr) {
    PoolWarnOnce(&gWarnedExit, "FileIOAligned_PoolExit");
    return;
  }
  MXUserExclLock *lock = gPool.lock.load();
  {
    PoolGuard guard(lock);
    if (gPool.busy != 0 && !gWarnedBusyAtExit.exchange(true)) {
      Log("%s: %d busy buffers!  Proceeding with trepidation.\n", "FileIOAligned_PoolExit",
          gPool.busy);
    }
    /* A busy buffer is still in a transfer: its holder frees it to the heap once the pool
     * (gone by then) does not take it back. Freeing it here would free it twice. */
    for (unsigned i = 0; i < gPool.allocated; i++) {
      if (i >= gPool.busy) {
        free(gPool.slots[i].buffer);
      }
      gPool.slots[i] = PoolSlot{};
    }
    gPool.allocated = 0;
    gPool.busy = 0;
    // Clearing the pointer turns the pool off for later calls. The guard's scope ends before the
    // lock is destroyed, so it is released first.
    gPool.lock.store(nullptr);
  }
  MXUser_DestroyExclLock(lock);
}
