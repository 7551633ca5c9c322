/*
 * Memory-pool allocators: the standard heap and first-fit allocation inside a region.
 */
#include "memPool.h"

#include <cstdlib>
#include <cstring>

#include "panic.h"
#include "userlock.h"

namespace {

/*
 * Region bookkeeping: 32-bit words in host order at fixed offsets from the region base, read and
 * written through memcpy because the caller chooses the region's placement.
 */
constexpr uint32_t kNone = 0xFFFFFFFFu;
// The first block starts right after this header, so offset 0 never names a block and can serve in
// the mark for allocated ones.
constexpr uint32_t kRegionHeaderSize = 16;
constexpr uint32_t kBlockHeaderSize = 16;

enum RegionField : uint32_t { kRegionSize = 0, kFirstFree = 4 };
// Sizes include the block header. The preceding size lets a block find its physical neighbour at
// the lower offset; it is 0 in the first block.
enum BlockField : uint32_t { kBlockSize = 0, kPrecedingSize = 4, kNextFree = 8, kPrevFree = 12 };

// A view of a region that it does not own. Blocks lie back to back after the region header and are
// linked in two ways: physically, through their sizes, and, when free, through a doubly linked
// list of offsets that ends in kNone. The methods are const although they write, since they change
// the region and not the view.
class Region {
 public:
  explicit Region(void *base) : base_(static_cast<uint8_t *>(base)) {}

  uint32_t Get(uint32_t offset) const {
    uint32_t value;
    memcpy(&value, base_ + offset, sizeof value);
    return value;
  }
  void Set(uint32_t offset, uint32_t value) const { memcpy(base_ + offset, &value, sizeof value); }

  uint32_t Size() const { return Get(kRegionSize); }
  uint32_t Head() const { return Get(kFirstFree); }
  void SetHead(uint32_t block) const { Set(kFirstFree, block); }

  uint32_t BlockSize(uint32_t block) const { return Get(block + kBlockSize); }
  uint32_t Next(uint32_t block) const { return Get(block + kNextFree); }
  uint32_t Prev(uint32_t block) const { return Get(block + kPrevFree); }
  // An allocated block has 0 in both links. A free one cannot, because its links hold kNone or the
  // offset of a real block, which is at least 16.
  bool IsFree(uint32_t block) const { return !(Next(block) == 0 && Prev(block) == 0); }

  void *Payload(uint32_t block) const { return base_ + block + kBlockHeaderSize; }
  // The inverse of Payload. The pointer must be one that Payload returned for this same region.
  uint32_t BlockOf(void *payload) const {
    return static_cast<uint32_t>(static_cast<uint8_t *>(payload) - base_) - kBlockHeaderSize;
  }

  // Takes a block out of the free list and zeroes its links, which also marks it as allocated.
  // When the block is then merged into a neighbour, its old header is simply left behind as
  // payload.
  void Unlink(uint32_t block) const {
    uint32_t next = Next(block);
    uint32_t prev = Prev(block);
    if (prev == kNone) {
      SetHead(next);
    } else {
      Set(prev + kNextFree, next);
    }
    if (next != kNone) {
      Set(next + kPrevFree, prev);
    }
    Set(block + kNextFree, 0);
    Set(block + kPrevFree, 0);
  }

  // The block physically after block records block's size as its preceding size.
  void UpdateFollowing(uint32_t block) const {
    // The sum is 64 bits wide so that it cannot wrap. For the last block it equals the region
    // size, and there is nothing to update.
    uint64_t following = uint64_t{block} + BlockSize(block);
    if (following < Size()) {
      Set(static_cast<uint32_t>(following) + kPrecedingSize, BlockSize(block));
    }
  }

 private:
  uint8_t *base_;
};

void *MemPoolRegionAlloc(void *regionBase, size_t size) {
  Region region(regionBase);
  // Leaves space for rounding up and two headers, so the 32-bit sums below cannot wrap.
  if (size > 0xFFFFFFFFu - 3 - 2 * kBlockHeaderSize) {
    return nullptr;
  }
  // Rounds up to a multiple of 4: 10 becomes 12, and 12 stays 12.
  uint32_t rounded = (static_cast<uint32_t>(size) + 3) & ~3u;
  if (region.Head() == kNone) {
    return nullptr;
  }

  // First fit, but of the first two fitting blocks the one at the lower offset.
  uint32_t chosen = kNone;
  for (uint32_t block = region.Head(); block != kNone; block = region.Next(block)) {
    if (region.BlockSize(block) - kBlockHeaderSize < rounded) {
      continue;
    }
    if (chosen == kNone) {
      chosen = block;
      continue;
    }
    if (block < chosen) {
      chosen = block;
    }
    break;
  }
  if (chosen == kNone) {
    return nullptr;
  }

  uint32_t blockSize = region.BlockSize(chosen);
  // Splits only when the remainder can hold its header and at least one payload byte. A request of
  // 10 from a block of 100 needs 28 bytes with its header and leaves a free block of 72. A block
  // of 44 or less would be handed out whole.
  if (blockSize > rounded + 2 * kBlockHeaderSize) {
    uint32_t frontSize = rounded + kBlockHeaderSize;
    uint32_t rest = chosen + frontSize;
    uint32_t next = region.Next(chosen);
    region.Set(rest + kBlockSize, blockSize - frontSize);
    region.Set(rest + kPrecedingSize, frontSize);
    region.Set(rest + kNextFree, next);
    // This link is temporary. The remainder is queued right behind the chosen block, so unlinking
    // that block below joins the remainder to its old predecessor or makes it the list head.
    region.Set(rest + kPrevFree, chosen);
    if (next != kNone) {
      region.Set(next + kPrevFree, rest);
    }
    region.Set(chosen + kNextFree, rest);
    region.Set(chosen + kBlockSize, frontSize);
    // The block after the remainder still records the size from before the split as its preceding
    // size.
    region.UpdateFollowing(rest);
  }
  region.Unlink(chosen);
  return region.Payload(chosen);
}

// Puts the block at the head of the free list, then merges it with free neighbours on both sides,
// so that no two adjacent blocks stay free. A null payload is ignored, and the result is 0 in
// every case.
int MemPoolRegionFree(void *regionBase, void *payload) {
  if (payload == nullptr) {
    return 0;
  }
  Region region(regionBase);
  uint32_t block = region.BlockOf(payload);
  uint32_t head = region.Head();
  region.Set(block + kNextFree, head);
  region.Set(block + kPrevFree, kNone);
  if (head != kNone) {
    region.Set(head + kPrevFree, block);
  }
  region.SetHead(block);

  uint64_t following = uint64_t{block} + region.BlockSize(block);
  // The following block is absorbed first, so the merge below passes on the combined size. Freeing
  // 48 between free blocks of 32 and 64 gives 112, then 144.
  if (following < region.Size() && region.IsFree(static_cast<uint32_t>(following))) {
    uint32_t next = static_cast<uint32_t>(following);
    region.Unlink(next);
    region.Set(block + kBlockSize, region.BlockSize(block) + region.BlockSize(next));
    region.UpdateFollowing(block);
  }
  uint32_t precedingSize = region.Get(block + kPrecedingSize);
  if (precedingSize != 0 && region.IsFree(block - precedingSize)) {
    uint32_t preceding = block - precedingSize;
    // The preceding block is already in the list and keeps its place there; only the block it
    // absorbs must leave.
    region.Unlink(block);
    region.Set(preceding + kBlockSize, region.BlockSize(preceding) + region.BlockSize(block));
    region.UpdateFollowing(preceding);
  }
  return 0;
}

// Any change from the exact payload size moves the data, even when shrinking, so the region must
// hold both blocks for a moment. On failure the old block stays allocated and unchanged, and the
// caller still owns it.
void *MemPoolRegionRealloc(void *regionBase, void *payload, size_t size) {
  if (payload == nullptr) {
    return MemPoolRegionAlloc(regionBase, size);
  }
  if (size == 0) {
    MemPoolRegionFree(regionBase, payload);
    return nullptr;
  }
  Region region(regionBase);
  size_t payloadSize = region.BlockSize(region.BlockOf(payload)) - kBlockHeaderSize;
  if (size == payloadSize) {
    return payload;
  }
  void *moved = MemPoolRegionAlloc(regionBase, size);
  if (moved == nullptr) {
    return nullptr;
  }
  memcpy(moved, payload, size < payloadSize ? size : payloadSize);
  MemPoolRegionFree(regionBase, payload);
  return moved;
}

// Fits the region allocator to the table's signature. Exhaustion comes back as null here, while
// the locked variants panic.
void *MemPoolRegionTableAlloc(MemPoolAllocator *table, size_t size) {
  return MemPoolRegionAlloc(table->regionBase, size);
}

void *MemPoolRegionTableCalloc(MemPoolAllocator *table, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    return nullptr;  // a wrapped product would hand out a block smaller than asked
  }
  void *block = MemPoolRegionAlloc(table->regionBase, count * size);
  if (block != nullptr) {
    // A reused block still holds old payload and old headers, so it must be cleared.
    memset(block, 0, count * size);
  }
  return block;
}

void *MemPoolRegionTableRealloc(MemPoolAllocator *table, void *pointer, size_t size) {
  return MemPoolRegionRealloc(table->regionBase, pointer, size);
}

void MemPoolRegionTableFree(MemPoolAllocator *table, void *pointer) {
  MemPoolRegionFree(table->regionBase, pointer);
}

// Holds the table's lock for the length of a scope, so each return path releases it. It cannot be
// copied, as a copy would release the lock twice.
class RegionLock {
 public:
  explicit RegionLock(MemPoolAllocator *table) : lock_(table->lock) {
    MXUser_AcquireExclLock(lock_);
  }
  ~RegionLock() { MXUser_ReleaseExclLock(lock_); }
  RegionLock(const RegionLock &) = delete;
  RegionLock &operator=(const RegionLock &) = delete;

 private:
  MXUserExclLock *lock_;
};

void *MemPoolLockedAlloc(MemPoolAllocator *table, size_t size) {
  void *block;
  {
    // The inner scope ends before the null check, so the lock is already released when Panic is
    // called.
    RegionLock held(table);
    block = MemPoolRegionTableAlloc(table, size);
  }
  if (block == nullptr) {
    Panic("Out of memory trying to allocate %zu bytes.", size);
  }
  return block;
}

void *MemPoolLockedCalloc(MemPoolAllocator *table, size_t count, size_t size) {
  void *block;
  {
    RegionLock held(table);
    block = MemPoolRegionTableCalloc(table, count, size);
  }
  if (block == nullptr) {
    Panic("Out of memory trying to allocate %zu bytes.", count * size);
  }
  return block;
}

void *MemPoolLockedRealloc(MemPoolAllocator *table, void *pointer, size_t size) {
  void *block;
  {
    RegionLock held(table);
    block = MemPoolRegionTableRealloc(table, pointer, size);
  }
  // With size 0 the block was freed and null is the normal result, not exhaustion.
  if (block == nullptr && size != 0) {
    Panic("Out of memory trying to allocate %zu bytes.", size);
  }
  return block;
}

void MemPoolLockedFree(MemPoolAllocator *table, void *pointer) {
  RegionLock held(table);
  MemPoolRegionTableFree(table, pointer);
}

void *MemPoolStdHeapAlloc(MemPoolAllocator *, size_t size) {
  void *block = malloc(size);
  if (block == nullptr) {
    Panic("Out of memory trying to allocate %zu bytes.", size);
  }
  return block;
}

void *MemPoolStdHeapCalloc(MemPoolAllocator *, size_t count, size_t size) {
  // The product must fit in 32 bits even where size_t is wider: 65536 elements of 65536 bytes
  // panic, since the quotient is 65535.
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

void MemPoolStdHeapFree(MemPoolAllocator *, void *pointer) {
  free(pointer);
}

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

bool MemPool_InitRegion(MemPoolAllocator *table, void *region, uint32_t size) {
  // A size of 0 attaches to a region that is already formatted and leaves its contents alone. Any
  // other size starts it afresh, and earlier blocks are lost.
  if (size != 0) {
    MemPool_FormatRegion(region, size);
  }
  table->alloc = MemPoolRegionTableAlloc;
  table->calloc = MemPoolRegionTableCalloc;
  table->realloc = MemPoolRegionTableRealloc;
  table->free = MemPoolRegionTableFree;
  table->regionBase = region;
  table->lock = nullptr;
  return true;
}

bool MemPool_InitLockedRegion(MemPoolAllocator *table, void *region, uint32_t size,
                              MXUserExclLock *lock) {
  // This must come first, because it fills in the unlocked functions and a null lock, which the
  // lines below replace. Formatting happens without taking the lock, so nobody else may be using
  // the region yet.
  MemPool_InitRegion(table, region, size);
  table->alloc = MemPoolLockedAlloc;
  table->calloc = MemPoolLockedCalloc;
  table->realloc = MemPoolLockedRealloc;
  table->free = MemPoolLockedFree;
  table->lock = lock;
  return true;
}

int MemPool_FormatRegion(void *regionBase, uint32_t size) {
  // There must be space for the region header, one block header and at least one payload byte. On
  // -1 nothing has been written.
  if (size <= 2 * kBlockHeaderSize) {
    return -1;
  }
  Region region(regionBase);
  region.Set(kRegionSize, size);
  region.Set(kFirstFree, kRegionHeaderSize);
  region.Set(8, 0);
  region.Set(12, 0);
  uint32_t block = kRegionHeaderSize;
  // One free block covers everything after the header: a region of 4096 bytes gets a block of 4080
  // at offset 16, with 4064 bytes of payload.
  region.Set(block + kBlockSize, size - kRegionHeaderSize);
  region.Set(block + kPrecedingSize, 0);
  region.Set(block + kNextFree, kNone);
  region.Set(block + kPrevFree, kNone);
  return 0;
}
