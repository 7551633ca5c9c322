#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sparseTestSupport.h"

namespace {

TEST(GCacheTest, ZeroMarkerAndBuffersForWriting) {
  GCache *cache = GCacheCreate(4, 2048);
  EXPECT_FALSE(GCacheIsPresent(cache, 0));
  uint8_t *buffer = GCacheFill(cache, 0);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(buffer) % 4096);
  EXPECT_EQ(std::vector<uint8_t>(2048, 0), std::vector<uint8_t>(buffer, buffer + 2048));

  // All zero: released to the marker, read through the shared zero buffer.
  EXPECT_TRUE(GCacheReleaseIfZero(cache, 0));
  EXPECT_TRUE(GCacheIsPresent(cache, 0));
  EXPECT_TRUE(GCacheIsMarker(cache, 0));
  const uint8_t *zeros = GCacheGetForRead(cache, 0);
  EXPECT_EQ(GCacheZeroBuffer(cache), zeros);
  EXPECT_EQ(std::vector<uint8_t>(2048, 0), std::vector<uint8_t>(zeros, zeros + 2048));

  // A write to a marker slot gets a fresh zeroed buffer, never the shared one.
  uint8_t *fresh = GCacheGetForWrite(cache, 0);
  EXPECT_NE(zeros, fresh);
  EXPECT_FALSE(GCacheIsMarker(cache, 0));
  fresh[100] = 7;
  EXPECT_EQ(0, GCacheZeroBuffer(cache)[100]);
  EXPECT_FALSE(GCacheReleaseIfZero(cache, 0));
  EXPECT_EQ(7, GCacheGetForRead(cache, 0)[100]);

  GCacheFill(cache, 1);
  GCacheReleaseIfZero(cache, 1);
  GCacheFill(cache, 2);
  GCacheDrop(cache, 2);
  EXPECT_FALSE(GCacheIsPresent(cache, 2));
  GCacheFree(cache);  // markers, buffers and absent slots alike
}

class SparseCacheTest : public SparseExtentFixture {
 protected:
  void SetUp() override {
    SparseExtentFixture::SetUp();
    path_ = dir_ / "disk.plax";
  }

  /* A 1 GiB extent whose table 3 has entry 5 set on disk, opened through the recording
   * manager. */
  void OpenWithTable3() {
    Recording();
    CreateAndOpen(MonolithicParams(path_, 2097152), "Recording");
    ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentSetGTEOnDisk(&extent_, 3, 5, 9999)));
    LoadGrainMD();
    Recording().transfers.clear();
  }
};

struct Events {
  std::vector<std::string> order;
  std::vector<DivuVovError> loadErrors;
};

struct Waiter {
  Events *events;
  std::string name;
};

void LoadDone(void *data, DivuVovError error) {
  Events *events = static_cast<Events *>(data);
  events->order.push_back("load");
  events->loadErrors.push_back(error);
}

void WaiterWoken(void *data) {
  Waiter *waiter = static_cast<Waiter *>(data);
  waiter->events->order.push_back(waiter->name);
}

TEST_F(SparseCacheTest, DirectoryIsLoadedWhole) {
  OpenWithTable3();
  EXPECT_EQ(32u, grainMD_.numGTs);
  EXPECT_EQ(130u, grainMD_.gdOffset);
  EXPECT_EQ(128u, grainMD_.grainSize);
  EXPECT_EQ(512u, grainMD_.numGTEsPerGT);
  EXPECT_EQ(2048u, grainMD_.gtBytes);
  for (uint64_t i = 0; i < 32; i++) {
    EXPECT_EQ(131 + 4 * i, GDCacheGetEntry(grainMD_.gdCache, i));
    EXPECT_EQ(2 + 4 * i, SparseExtentRGTSector(&extent_, i));
  }
}

// A directory that the header places or sizes beyond the file is refused before anything is
// allocated for it; one that cannot be read is not kept.
TEST_F(SparseCacheTest, DirectoryOutsideTheFileIsRefused) {
  Recording();
  CreateAndOpen(MonolithicParams(path_, 2097152), "Recording");
  grainMD_ = {};
  extent_.grainMD = &grainMD_;
  ASSERT_TRUE(DivuVov_IsSuccess(GTCacheLoadGD(&extent_)));
  GDCacheFree(grainMD_.gdCache);
  grainMD_ = {};

  SparseExtentHeader good = extent_.header;
  struct Case {
    const char *what;
    void (*damage)(SparseExtentHeader *);
  } cases[] = {
      {"directory past the end", [](SparseExtentHeader *h) { h->gdOffset = 10000; }},
      {"redundant directory past the end", [](SparseExtentHeader *h) { h->rgdOffset = 384; }},
      {"2^32 tables", [](SparseExtentHeader *h) { h->capacity = 65536ull << 32; }},
  };
  for (const Case &c : cases) {
    extent_.header = good;
    c.damage(&extent_.header);
    EXPECT_EQ(DIVUVOV_INVALIDDISK, DivuVov_ErrorCode(GTCacheLoadGD(&extent_))) << c.what;
    EXPECT_EQ(nullptr, grainMD_.gdCache) << c.what;
  }
  extent_.header = good;
  Recording().failWhen = [](const RecordedTransfer &t) { return !t.isWrite; };
  EXPECT_TRUE(DivuVov_IsFailure(GTCacheLoadGD(&extent_)));
  EXPECT_EQ(nullptr, grainMD_.gdCache);
  extent_.grainMD = nullptr;
}

// Waiters of one table run in the order they came, after the load; another table's waiter stays.
TEST_F(SparseCacheTest, WaitersOfATableAreWokenInOrder) {
  OpenWithTable3();
  GTCache *cache = grainMD_.gtCache;
  Events events;
  Waiter a{&events, "a"}, b{&events, "b"}, c{&events, "c"}, other{&events, "other"};
  Recording().holding = true;
  SparseExtentLoadGTAllocated(&extent_, 3, true, LoadDone, &events);
  ASSERT_EQ(1u, Recording().HeldCount());
  EXPECT_TRUE(GTCacheIsPresent(cache, 3));
  EXPECT_FALSE(GTCacheIsLoaded(cache, 3));

  GTCacheAddWaiter(cache, 3, WaiterWoken, &a);
  GTCacheAddWaiter(cache, 4, WaiterWoken, &other);
  GTCacheAddWaiter(cache, 3, WaiterWoken, &b);
  GTCacheAddWaiter(cache, 3, WaiterWoken, &c);
  EXPECT_TRUE(GTCacheHasWaiters(cache, 3));
  // While the table is in flight nothing is woken.
  GTCacheWakeWaiters(cache, 3);
  EXPECT_TRUE(events.order.empty());

  Recording().ReleaseHeld();
  EXPECT_EQ((std::vector<std::string>{"load", "a", "b", "c"}), events.order);
  ASSERT_EQ(1u, events.loadErrors.size());
  EXPECT_TRUE(DivuVov_IsSuccess(events.loadErrors[0]));
  EXPECT_TRUE(GTCacheIsLoaded(cache, 3));
  EXPECT_EQ(9999u, GTCacheGetEntry(cache, 3, 5));
  EXPECT_FALSE(GTCacheHasWaiters(cache, 3));
  EXPECT_TRUE(GTCacheHasWaiters(cache, 4));
  // One read of the table, at its directory sector.
  ASSERT_EQ(1u, Recording().transfers.size());
  EXPECT_EQ(143u * 512, Recording().transfers[0].offset);
  EXPECT_EQ(2048u, Recording().transfers[0].numBytes);
}

TEST_F(SparseCacheTest, AllZeroTableLoadedForAReadBecomesTheMarker) {
  OpenWithTable3();
  GTCache *cache = grainMD_.gtCache;
  Events events;
  SparseExtentLoadGTAllocated(&extent_, 7, true, LoadDone, &events);
  EXPECT_TRUE(GTCacheIsLoaded(cache, 7));
  EXPECT_TRUE(GCacheIsMarker(cache->buffers, 7));
  EXPECT_EQ(0u, GTCacheGetEntry(cache, 7, 100));
  // A later write to that table gets a fresh zeroed buffer.
  GTCacheSetEntry(cache, 7, 100, 4242);
  EXPECT_FALSE(GCacheIsMarker(cache->buffers, 7));
  EXPECT_EQ(4242u, GTCacheGetEntry(cache, 7, 100));
  EXPECT_EQ(0u, GTCacheGetEntry(cache, 7, 99));

  // Loaded for a write, an all-zero table keeps its buffer; a table with data always does.
  SparseExtentLoadGTAllocated(&extent_, 8, false, LoadDone, &events);
  EXPECT_FALSE(GCacheIsMarker(cache->buffers, 8));
  SparseExtentLoadGTAllocated(&extent_, 3, true, LoadDone, &events);
  EXPECT_FALSE(GCacheIsMarker(cache->buffers, 3));
  EXPECT_EQ(9999u, GTCacheGetEntry(cache, 3, 5));
}

// A table that could not be read goes back to absent: its waiters are told, and the next load
// reads the table again instead of trusting what the failed read left behind.
TEST_F(SparseCacheTest, FailedLoadReturnsTheSlotToAbsent) {
  OpenWithTable3();
  GTCache *cache = grainMD_.gtCache;
  Events events;
  Waiter a{&events, "a"};
  Recording().holding = true;
  SparseExtentLoadGTAllocated(&extent_, 3, false, LoadDone, &events);
  GTCacheAddWaiter(cache, 3, WaiterWoken, &a);
  LogCapture log;
  Recording().FailHeld();
  EXPECT_EQ((std::vector<std::string>{"load", "a"}), events.order);
  ASSERT_EQ(1u, events.loadErrors.size());
  EXPECT_TRUE(DivuVov_IsFailure(events.loadErrors[0]));
  EXPECT_FALSE(GTCacheIsPresent(cache, 3));
  EXPECT_FALSE(GTCacheIsLoaded(cache, 3));
  EXPECT_TRUE(log.Saw("DIVUVOV-SPARSE: \"" + path_ + "\" : failed to load GT cache entry 3.\n"));

  Recording().holding = false;
  SparseExtentLoadGTAllocated(&extent_, 3, false, LoadDone, &events);
  EXPECT_TRUE(DivuVov_IsSuccess(events.loadErrors.back()));
  EXPECT_TRUE(GTCacheIsLoaded(cache, 3));
  EXPECT_EQ(9999u, GTCacheGetEntry(cache, 3, 5));
}

// A directory entry past the end of the file: the short read fails the load the same way.
TEST_F(SparseCacheTest, TableBeyondTheFileFailsTheLoad) {
  OpenWithTable3();
  Events events;
  GDCacheSetEntry(grainMD_.gdCache, 3, 1u << 30);
  SparseExtentLoadGTAllocated(&extent_, 3, true, LoadDone, &events);
  ASSERT_EQ(1u, events.loadErrors.size());
  EXPECT_TRUE(DivuVov_IsFailure(events.loadErrors[0]));
  EXPECT_FALSE(GTCacheIsPresent(grainMD_.gtCache, 3));
}

TEST_F(SparseCacheTest, ReadErrorOfTheObjectFailsTheLoad) {
  OpenWithTable3();
  GTCache *cache = grainMD_.gtCache;
  Events events;
  Recording().failWhen = [](const RecordedTransfer &t) { return !t.isWrite; };
  SparseExtentLoadGTAllocated(&extent_, 3, true, LoadDone, &events);
  ASSERT_EQ(1u, events.loadErrors.size());
  EXPECT_TRUE(DivuVov_IsFailure(events.loadErrors[0]));
  EXPECT_FALSE(GTCacheIsPresent(cache, 3));
}

struct Reloader {
  SparseExtent *extent;
  Events *events;
  std::string name;
};

void ReloadWhenWoken(void *data) {
  Reloader *reloader = static_cast<Reloader *>(data);
  reloader->events->order.push_back(reloader->name);
  SparseExtentLoadGTAllocated(reloader->extent, 3, false, LoadDone, reloader->events);
}

// After a failed load the first waiter starts a new read of the table; the others wait for it
// instead of being woken into a table that is in flight again.
TEST_F(SparseCacheTest, WaiterThatReloadsKeepsTheRestWaiting) {
  OpenWithTable3();
  GTCache *cache = grainMD_.gtCache;
  Events events;
  Reloader first{&extent_, &events, "first"};
  Waiter second{&events, "second"};
  Recording().holding = true;
  SparseExtentLoadGTAllocated(&extent_, 3, false, LoadDone, &events);
  GTCacheAddWaiter(cache, 3, ReloadWhenWoken, &first);
  GTCacheAddWaiter(cache, 3, WaiterWoken, &second);

  Recording().FailHeld();
  EXPECT_EQ((std::vector<std::string>{"load", "first"}), events.order);
  EXPECT_EQ(1u, Recording().HeldCount());
  EXPECT_TRUE(GTCacheIsPresent(cache, 3));
  EXPECT_FALSE(GTCacheIsLoaded(cache, 3));
  EXPECT_TRUE(GTCacheHasWaiters(cache, 3));

  Recording().ReleaseHeld();
  EXPECT_EQ((std::vector<std::string>{"load", "first", "load", "second"}), events.order);
  EXPECT_TRUE(GTCacheIsLoaded(cache, 3));
  EXPECT_FALSE(GTCacheHasWaiters(cache, 3));
}

}  // namespace
