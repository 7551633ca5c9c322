/*
 * Buffer pools and region allocators: reuse and alignment of pool buffers, concurrent get and
 * put, the region's first-fit layout, splitting and merging.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "memPool.h"
#include "poolCtx.h"
#include "userlock.h"

namespace {

TEST(PoolCtx, ReusesTheLastBufferPutBack) {
  PoolCtx pool;
  PoolCtx_Init(&pool, 100);
  void *first = PoolCtx_Get(&pool);
  memset(first, 0xAB, 100);
  // Put receives no pool, so the buffer alone has to lead back to the pool it came from.
  PoolCtx_Put(first);
  EXPECT_EQ(pool.freeCount.load(), 1);
  // The buffer put back last is handed out again first, and freeCount counts only the buffers
  // lying idle in the pool.
  EXPECT_EQ(PoolCtx_Get(&pool), first);
  EXPECT_EQ(pool.freeCount.load(), 0);
  // The free list is empty at this point and first is still in use, so a new buffer has to be
  // allocated.
  void *second = PoolCtx_Get(&pool);
  EXPECT_NE(second, first);
  PoolCtx_Put(first);
  PoolCtx_Put(second);
  EXPECT_EQ(pool.freeCount.load(), 2);
  PoolCtx_Destroy(&pool);
  // Destroy releases the idle buffers and resets the count. Both buffers were put back before it.
  EXPECT_EQ(pool.freeCount.load(), 0);
  PoolCtx_Put(nullptr);
}

// The sizes lie on both sides of 16, and eight buffers are held at once so that each check sees a
// different address.
TEST(PoolCtx, PayloadsAreSixteenByteAligned) {
  PoolCtx pool;
  for (uint32_t size : {1u, 4u, 15u, 16u, 17u, 100u, 4096u}) {
    PoolCtx_Init(&pool, size);
    std::vector<void *> buffers;
    for (int i = 0; i < 8; i++) {
      buffers.push_back(PoolCtx_Get(&pool));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffers.back()) % 16, 0u) << size;
    }
    for (void *buffer : buffers) {
      PoolCtx_Put(buffer);
    }
    PoolCtx_Destroy(&pool);
  }
}

// Buffers allocated while others are out on the free list count stay outside the pool and are
// freed when put back, so nothing leaks (ASan checks) and no buffer is handed out twice.
TEST(PoolCtx, ConcurrentGetAndPut) {
  PoolCtx pool;
  PoolCtx_Init(&pool, 64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&pool, t] {
      std::vector<uint8_t *> held;
      for (int i = 0; i < 20000; i++) {
        // Two steps in three take a buffer until eight are held, and then one is put back. The
        // threads thus keep exchanging buffers through the free list.
        if (held.size() < 8 && (i % 3 != 2)) {
          auto *buffer = static_cast<uint8_t *>(PoolCtx_Get(&pool));
          // Each thread fills its buffers with its own number. If two threads got the same buffer,
          // the check before the put would find a foreign value.
          memset(buffer, t, 64);
          held.push_back(buffer);
        } else if (!held.empty()) {
          uint8_t *buffer = held.back();
          held.pop_back();
          for (int b = 0; b < 64; b++) {
            ASSERT_EQ(buffer[b], t);  // nobody else wrote into a buffer we hold
          }
          PoolCtx_Put(buffer);
        }
      }
      for (uint8_t *buffer : held) {
        PoolCtx_Put(buffer);
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  // The pool may only be destroyed after the joins, when all threads have put back what they held.
  PoolCtx_Destroy(&pool);
}

// Reads a 32-bit field of the region's bookkeeping by byte offset. memcpy avoids casting a byte
// pointer to an integer pointer.
uint32_t Word(const uint8_t *region, uint32_t offset) {
  uint32_t value;
  memcpy(&value, region + offset, sizeof value);
  return value;
}

// The region starts with 16 bytes of its own, its size at offset 0 and the first free block at
// offset 4, followed by blocks with 16-byte headers. Thus 32 bytes leave no payload and are
// refused, while 33 give one block of 17.
TEST(MemPoolRegion, FormatRefusesTinyRegions) {
  alignas(16) uint8_t region[64] = {};
  EXPECT_EQ(MemPool_FormatRegion(region, 32), -1);
  EXPECT_EQ(Word(region, 0), 0u);
  EXPECT_EQ(MemPool_FormatRegion(region, 33), 0);
  EXPECT_EQ(Word(region, 0), 33u);
  EXPECT_EQ(Word(region, 4), 16u);
  EXPECT_EQ(Word(region, 16), 17u);
  EXPECT_EQ(Word(region, 24), 0xFFFFFFFFu);
}

TEST(MemPoolRegion, SplitsAndMergesBlocks) {
  alignas(16) uint8_t region[1024];
  MemPoolAllocator table;
  ASSERT_TRUE(MemPool_InitRegion(&table, region, sizeof region));
  void *small = table.alloc(&table, 10);
  // The payload starts behind the region's 16 bytes and the block's 16-byte header.
  ASSERT_EQ(small, region + 32);
  // The request of 10 is rounded up to 12. The next block then starts at 16 + 28 = 44 and has 1024
  // - 44 = 980 bytes, and its word at 48 repeats the size of the block before it.
  EXPECT_EQ(Word(region, 16), 28u);   // 12 bytes of payload and the header
  EXPECT_EQ(Word(region, 44), 980u);  // the rest is one free block
  EXPECT_EQ(Word(region, 48), 28u);   // recording its neighbour
  table.free(&table, small);
  EXPECT_EQ(Word(region, 4), 16u);
  // Freeing joins the block with its free neighbour: 28 + 980 = 1008.
  EXPECT_EQ(Word(region, 16), 1008u);

  // A block of exactly the rounded size + 32 is handed out whole.
  void *whole = table.alloc(&table, 1008 - 32);
  EXPECT_EQ(Word(region, 16), 1008u);
  EXPECT_EQ(table.alloc(&table, 1), nullptr);
  table.free(&table, whole);
}

TEST(MemPoolRegion, ReallocAndRandomChurnKeepLayoutConsistent) {
  alignas(16) static uint8_t region[16384];
  MemPoolAllocator table;
  ASSERT_TRUE(MemPool_InitRegion(&table, region, sizeof region));
  void *block = table.alloc(&table, 40);
  memset(block, 7, 40);
  EXPECT_EQ(table.realloc(&table, block, 40), block);
  // Asking for a smaller size moves the data to a new block, so the old pointer must not be used
  // afterwards. The 20 bytes that still fit are carried over.
  void *smaller = table.realloc(&table, block, 20);
  ASSERT_NE(smaller, nullptr);
  EXPECT_NE(smaller, block);
  EXPECT_EQ(static_cast<uint8_t *>(smaller)[19], 7);
  // Size 0 frees the block and returns null. Were it still allocated, the final check for one
  // merged block would fail.
  EXPECT_EQ(table.realloc(&table, smaller, 0), nullptr);

  std::vector<std::pair<uint8_t *, size_t>> live;
  // A fixed seed and a simple generator repeat the same sequence in each run, so a failure can be
  // reproduced. The unsigned arithmetic may wrap.
  uint32_t seed = 99;
  for (int step = 0; step < 5000; step++) {
    seed = seed * 1103515245 + 12345;
    if (live.empty() || (seed >> 16) % 3 != 0) {
      size_t size = 1 + (seed >> 8) % 300;
      auto *payload = static_cast<uint8_t *>(table.calloc(&table, 1, size));
      // A full region, or one too fragmented, is a normal outcome here; the step is just skipped.
      if (payload == nullptr) {
        continue;
      }
      // Earlier blocks were filled with other values, so zeros here mean that calloc clears reused
      // memory.
      for (size_t b = 0; b < size; b++) {
        ASSERT_EQ(payload[b], 0);
      }
      memset(payload, static_cast<int>(live.size() & 0xFF), size);
      live.emplace_back(payload, size);
    } else {
      size_t victim = (seed >> 4) % live.size();
      table.free(&table, live[victim].first);
      live.erase(live.begin() + static_cast<long>(victim));
    }
    // Blocks tile the region exactly and record their neighbours.
    uint32_t offset = 16, preceding = 0;
    // Walks from block to block by their sizes, starting behind the region's first 16 bytes. The
    // first block records a preceding size of 0. Checking for at least 16 also keeps a damaged
    // size of 0 from looping forever.
    while (offset < sizeof region) {
      ASSERT_EQ(Word(region, offset + 4), preceding);
      preceding = Word(region, offset);
      ASSERT_GE(preceding, 16u);
      offset += preceding;
    }
    ASSERT_EQ(offset, sizeof region);
  }
  for (auto &[payload, size] : live) {
    table.free(&table, payload);
  }
  EXPECT_EQ(Word(region, 16), sizeof region - 16);  // everything merged back
}

TEST(MemPoolHeap, StandardHeapTable) {
  MemPoolAllocator table;
  ASSERT_TRUE(MemPool_InitStdHeap(&table));
  // A null base tells this table apart from one that serves a region.
  EXPECT_EQ(table.regionBase, nullptr);
  void *block = table.calloc(&table, 4, 8);
  EXPECT_EQ(static_cast<uint8_t *>(block)[31], 0);
  block = table.realloc(&table, block, 100);
  table.free(&table, block);
  // The product is 2^32, which no longer fits in 32 bits. The call ends the process instead of
  // returning null, so it runs in a child process.
  EXPECT_EXIT(table.calloc(&table, 0x10000, 0x10000), testing::ExitedWithCode(255),
              "MemPoolStdHeapCalloc: integer overflow");
}

}  // namespace

namespace {

// The locked form serialises threads on the caller's lock and panics when the region is full.
TEST(MemPoolLockedRegion, ThreadsShareOneRegion) {
  alignas(16) static uint8_t region[256 * 1024];
  MXUserExclLock *lock = MXUser_CreateExclLock("memPoolTestLock", 0);
  ASSERT_NE(lock, nullptr);
  MemPoolAllocator table;
  ASSERT_TRUE(MemPool_InitLockedRegion(&table, region, sizeof region, lock));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&table, t] {
      std::vector<uint8_t *> held;
      for (int i = 0; i < 3000; i++) {
        // Each thread holds at most 20 blocks of 64 bytes, so the four together stay far below the
        // 256 KiB and the panic for a full region isn't reached by accident.
        if (held.size() < 20) {
          auto *block = static_cast<uint8_t *>(table.alloc(&table, 64));
          memset(block, t, 64);
          held.push_back(block);
        } else {
          for (uint8_t *block : held) {
            for (int b = 0; b < 64; b++) {
              ASSERT_EQ(block[b], t);
            }
            table.free(&table, block);
          }
          held.clear();
        }
      }
      for (uint8_t *block : held) {
        table.free(&table, block);
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  // After the joins everything has been freed, so one block must again span all but the region's
  // first 16 bytes.
  EXPECT_EQ(Word(region, 16), sizeof region - 16);
  // The request equals the whole region and can't fit beside the headers, even when the region is
  // empty. Unlike the unlocked form, which returns null, this one exits.
  EXPECT_EXIT(table.alloc(&table, sizeof region), testing::ExitedWithCode(255),
              "Out of memory trying to allocate 262144 bytes.");
  // The table uses the caller's lock but doesn't own it, so it is destroyed here after the last
  // call through the table.
  MXUser_DestroyExclLock(lock);
}

}  // namespace
