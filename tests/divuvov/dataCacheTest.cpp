/*
 * The data cache in front of a disk's chain: its parameter checks, short last page, cached reads
 * that never reach the chain, reads that bypass it while a write is in flight, read-ahead of
 * sequential streams, eviction, writes whose completion carries the chain's result, and a
 * random read/write model against a reference copy of the disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "dataCacheInt.h"
#include "diskChain.h"
#include "diskHandleInt.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "divuVovInt.h"
#include "flatImage.h"
#include "sparseDiskTestSupport.h"

namespace {

constexpr uint64_t kSector = 512;

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

// The member order matters, because tests fill this by position as cache, page, read-ahead and
// read-ahead start: {256, 8, 64, 0} is a 256-sector cache of 8-sector pages that reads up to 64
// sectors ahead.
struct CacheSettings {
  uint32_t cacheSectors = 256;
  uint32_t pageSectors = 8;
  uint32_t readAheadSectors = 0;
  uint32_t readAheadStartSectors = 0;
};

// Writes library-wide options rather than a handle's own, so it has to run before the DivuVov_Open
// that is meant to use them.
void ApplySettings(const CacheSettings &settings) {
  divuVovMiscOptions.dataCacheSectorsLow = settings.cacheSectors;
  divuVovMiscOptions.dataCacheSectorsHigh = 0;
  divuVovMiscOptions.dataCachePageSectors = settings.pageSectors;
  divuVovMiscOptions.dataCacheReadAheadSectors = settings.readAheadSectors;
  divuVovMiscOptions.dataCacheReadAheadStartSectors = settings.readAheadStartSectors;
}

/* Stands between the cache and the chain: counts the requests that reach the chain and, when
 * asked, holds writes back until the test lets them go on. */
struct ChainSpy {
  // The interface's queueIO receives no pointer to the spy and must find it here, so one spy can
  // be attached at a time.
  static ChainSpy *current;
  // While attached, the chain points at this copy, so the spy must outlive the attachment.
  DiskChainInterface table;
  const DiskChainInterface *original = nullptr;
  uint64_t reads = 0;
  uint64_t writes = 0;
  bool holdWrites = false;
  // Only the pointers are kept. The caller's buffer and completion data must stay alive until
  // ReleaseHeld passes the request on.
  struct Held {
    DiskChain *chain;
    IOV *iov;
    DiskLinkRequest *request;
  };
  std::deque<Held> held;

  // Takes the place of the chain's queueIO. Requests are counted first and then either parked or
  // handed to the original function, so a held write is counted once, when it arrives.
  static DivuVovError QueueIO(DiskChain *chain, IOV *iov, DiskLinkRequest *request,
                              uint32_t flags) {
    ChainSpy *spy = current;
    (iov->read ? spy->reads : spy->writes)++;
    if (!iov->read && spy->holdWrites) {
      spy->held.push_back({chain, iov, request});
      // Async tells the cache that the result comes later; the original queueIO delivers it once
      // the request is released.
      return Async();
    }
    return spy->original->queueIO(chain, iov, request, flags);
  }

  // Runs after a successful open, so the counters leave out whatever the open itself read. Only
  // queueIO is replaced; the other entries of the copied table still lead to the chain's own
  // functions.
  void Attach(DiskHandle *handle) {
    current = this;
    original = handle->chain->interface;
    table = *original;
    table.queueIO = QueueIO;
    handle->chain->interface = &table;
  }
  // Must come before DivuVov_Close, so that the chain is closed with its own table. Requests still
  // held are not passed on here.
  void Detach(DiskHandle *handle) {
    handle->chain->interface = original;
    current = nullptr;
  }
  // Passes held writes on in the order they arrived. It calls the original function directly, so
  // it works while holdWrites is still set and does not count the writes again. Each entry leaves
  // the queue before its call, so a completion running inside that call no longer finds it there.
  void ReleaseHeld() {
    while (!held.empty()) {
      Held next = held.front();
      held.pop_front();
      original->queueIO(next.chain, next.iov, next.request, 0);
    }
  }
};
ChainSpy *ChainSpy::current = nullptr;

class DataCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DivuVov_Init()); }
  void TearDown() override {
    // A null handle means that the open failed or that the test has already closed the disk, so
    // nothing is closed twice.
    if (handle_ != nullptr) {
      spy_.Detach(handle_);
      EXPECT_EQ(Code(DivuVov_Close(handle_)), DIVUVOV_SUCCESS);
    }
    DivuVov_Exit();
  }

  /* A flat disk of the pattern, opened with the cache set up as settings say. */
  DivuVovError Open(const CacheSettings &settings, uint64_t sectors, uint32_t flags = 0) {
    path_ = dir_ / "disk.plax";
    bytes_ = MakeFlatDisk(path_, sectors, 11);
    ApplySettings(settings);
    DivuVovError error = DivuVov_Open(path_.c_str(), flags, nullptr, &handle_);
    if (DivuVov_IsSuccess(error)) {
      spy_.Attach(handle_);
    } else {
      // Keeps TearDown from detaching and closing a disk that never opened.
      handle_ = nullptr;
    }
    return error;
  }

  // The 0xEE fill makes sectors that a read reports as done but never writes show up as a
  // difference. With no completion function given, the buffer is compared as soon as the call
  // returns.
  std::vector<uint8_t> Read(uint64_t sector, uint64_t count) {
    std::vector<uint8_t> buffer(count * kSector, 0xEE);
    EXPECT_EQ(Code(DivuVov_Read(handle_, sector, count, buffer.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS)
        << "read " << sector << "+" << count;
    return buffer;
  }
  // Gives the bytes the disk was created with. Writes made by a test do not change bytes_, so this
  // is the old data for any range written since.
  std::vector<uint8_t> Expected(uint64_t sector, uint64_t count) const {
    return {bytes_.begin() + static_cast<ptrdiff_t>(sector * kSector),
            bytes_.begin() + static_cast<ptrdiff_t>((sector + count) * kSector)};
  }
  DataCacheFigures Figures() {
    DataCacheFigures figures{};
    EXPECT_TRUE(DataCacheGetFigures(handle_, &figures));
    return figures;
  }

  TempDir dir_;
  std::string path_;
  std::vector<uint8_t> bytes_;
  DiskHandle *handle_ = nullptr;
  ChainSpy spy_;
};

struct InitCase {
  const char *name;
  CacheSettings settings;
  bool accepted;
};

TEST_F(DataCacheTest, InitRefusesBadParameters) {
  // Each refused row breaks one rule: 12 is not a power of two, 256 exceeds the largest accepted
  // page of 128, and a 4-sector cache cannot hold one 8-sector page. The last row shows that
  // read-ahead may equal the cache size, while 512 over a cache of 256 is refused.
  const InitCase cases[] = {
      {"page 12 sectors", {256, 12, 0, 0}, false},
      {"page 256 sectors", {512, 256, 0, 0}, false},
      {"page 0 sectors", {256, 0, 0, 0}, false},
      {"cache smaller than a page", {4, 8, 0, 0}, false},
      {"read-ahead below a page", {256, 8, 4, 0}, false},
      {"read-ahead above the cache", {256, 8, 512, 0}, false},
      {"page 1 sector, no read-ahead", {16, 1, 0, 0}, true},
      {"page 128 sectors, read-ahead of the whole cache", {1024, 128, 1024, 0}, true},
  };
  for (const InitCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so the message of an earlier refusal cannot satisfy a later
    // one.
    LogCapture log;
    DivuVovError error = Open(c.settings, 64);
    if (c.accepted) {
      ASSERT_EQ(Code(error), DIVUVOV_SUCCESS);
      EXPECT_EQ(Figures().pageSectors, c.settings.pageSectors);
      // Sectors 3 to 7 span five pages when a page is one sector, and lie inside a single page,
      // itself longer than the 64-sector disk, when a page is 128.
      EXPECT_EQ(Read(3, 5), Expected(3, 5));
      spy_.Detach(handle_);
      EXPECT_EQ(Code(DivuVov_Close(handle_)), DIVUVOV_SUCCESS);
      handle_ = nullptr;
    } else {
      EXPECT_EQ(Code(error), DIVUVOV_INVAL);
      EXPECT_TRUE(log.Saw("Initializing data-cache failed."));
    }
  }
}

TEST_F(DataCacheTest, ShortLastPageHoldsTheRemainingSectors) {
  ASSERT_EQ(Code(Open({256, 8, 0, 0}, 100)), DIVUVOV_SUCCESS);
  // 100 sectors make twelve full pages and a thirteenth, page 12, that starts at sector 96 and
  // holds 4. Sectors 94 to 99 touch both page 11 and page 12.
  EXPECT_EQ(Read(94, 6), Expected(94, 6));
  uint32_t flags = 0;
  uint64_t sectors = 0;
  ASSERT_TRUE(DataCacheGetPage(handle_, 12, &flags, &sectors));
  EXPECT_NE(flags & DATACACHE_PAGE_SHORT, 0u);
  EXPECT_EQ(sectors, 4u);
  // Only sectors 94 and 95 of page 11 were asked for, yet all 8 are cached: a page is filled
  // whole.
  ASSERT_TRUE(DataCacheGetPage(handle_, 11, &flags, &sectors));
  EXPECT_EQ(flags & DATACACHE_PAGE_SHORT, 0u);
  EXPECT_EQ(sectors, 8u);
  /* Served again from the cache, the short page keeps its bytes. */
  uint64_t reads = spy_.reads;
  EXPECT_EQ(Read(96, 4), Expected(96, 4));
  EXPECT_EQ(spy_.reads, reads);
}

TEST_F(DataCacheTest, CachedReadNeedsNoChainRequest) {
  ASSERT_EQ(Code(Open({256, 8, 0, 0}, 512)), DIVUVOV_SUCCESS);
  // Sectors 13 to 42 touch pages 1 to 5. The repeat below finds all five cached and the read at 20
  // finds page 2, which covers the five hits expected at least.
  EXPECT_EQ(Read(13, 30), Expected(13, 30));
  EXPECT_EQ(spy_.reads, 1u) << "consecutive missing pages are filled by one chain read";
  EXPECT_EQ(Read(13, 30), Expected(13, 30));
  EXPECT_EQ(Read(20, 3), Expected(20, 3));
  EXPECT_EQ(spy_.reads, 1u);
  EXPECT_GE(Figures().pageHits, 5u);
}

TEST_F(DataCacheTest, RequestPastTheEndIsOutOfRange) {
  ASSERT_EQ(Code(Open({256, 8, 0, 0}, 100)), DIVUVOV_SUCCESS);
  std::vector<uint8_t> buffer(4 * kSector);
  EXPECT_EQ(Code(DivuVov_Read(handle_, 98, 4, buffer.data(), nullptr, nullptr)),
            DIVUVOV_OUTOFRANGE);
  EXPECT_EQ(Code(DivuVov_Write(handle_, 100, 1, buffer.data(), nullptr, nullptr)),
            DIVUVOV_OUTOFRANGE);
  // The byte offset of this sector does not fit in 64 bits, so the range check has to work on
  // sector numbers before any conversion to bytes.
  EXPECT_EQ(Code(DivuVov_Read(handle_, UINT64_MAX - 1, 1, buffer.data(), nullptr, nullptr)),
            DIVUVOV_OUTOFRANGE);
  EXPECT_EQ(spy_.reads + spy_.writes, 0u);
  EXPECT_EQ(Read(96, 4), Expected(96, 4));
}

// Its address goes to the library as completion data, so it must outlive the request.
struct Outcome {
  bool done = false;
  DivuVovError result = 0;
};

// Runs inside ReleaseHeld for a held write, which is why the tests check done right after that
// call without waiting.
void Completed(void *data, DivuVovError error) {
  auto *outcome = static_cast<Outcome *>(data);
  outcome->done = true;
  outcome->result = error;
}

TEST_F(DataCacheTest, ReadBypassesTheCacheWhileAWriteIsInFlight) {
  ASSERT_EQ(Code(Open({256, 8, 0, 0}, 512)), DIVUVOV_SUCCESS);
  std::vector<uint8_t> data(8 * kSector, 0x5A);
  spy_.holdWrites = true;
  Outcome write;
  /* Page 5 is not cached: the write leaves a shadow entry. */
  ASSERT_EQ(Code(DivuVov_Write(handle_, 40, 8, data.data(), Completed, &write)), DIVUVOV_ASYNC);
  EXPECT_FALSE(write.done);
  // Sectors 36 to 43 cover the end of page 4 and the first half of page 5, which is being written.
  // The old bytes are right here because the spy still holds the write.
  EXPECT_EQ(Read(36, 8), Expected(36, 8)) << "the chain has not stored the write yet";
  EXPECT_EQ(Figures().bypassedReads, 1u);
  uint32_t flags = 0;
  uint64_t sectors = 0;
  EXPECT_FALSE(DataCacheGetPage(handle_, 5, &flags, &sectors)) << "a bypassing read caches nothing";

  spy_.ReleaseHeld();
  ASSERT_TRUE(write.done);
  EXPECT_EQ(Code(write.result), DIVUVOV_SUCCESS);
  EXPECT_EQ(Figures().writesInFlight, 0u);
  // The same range now mixes both sources: 36 to 39 keep the pattern and 40 to 43 carry 0x5A. The
  // bypass count stays at 1, so this read went through the cache again.
  std::vector<uint8_t> now = Read(36, 8);
  EXPECT_EQ(std::vector<uint8_t>(now.begin(), now.begin() + 4 * kSector), Expected(36, 4));
  EXPECT_EQ(std::vector<uint8_t>(now.begin() + 4 * kSector, now.end()),
            std::vector<uint8_t>(4 * kSector, 0x5A));
  EXPECT_EQ(Figures().bypassedReads, 1u);
}

/* A write over a cached page that is evicted before the chain finishes the write still reports
 * the chain's success, and its bytes are what the disk then reads. */
TEST_F(DataCacheTest, EvictionNeverFailsAWriteInFlight) {
  // 64 sectors in pages of 8 give a cache of eight pages.
  ASSERT_EQ(Code(Open({64, 8, 0, 0}, 1024)), DIVUVOV_SUCCESS);
  EXPECT_EQ(Read(0, 8), Expected(0, 8));
  std::vector<uint8_t> data(8 * kSector, 0xC3);
  spy_.holdWrites = true;
  Outcome write;
  ASSERT_EQ(Code(DivuVov_Write(handle_, 0, 8, data.data(), Completed, &write)), DIVUVOV_ASYNC);
  /* Twice the cache's eight pages push page 0 out. */
  for (uint64_t page = 1; page <= 16; page++) {
    EXPECT_EQ(Read(page * 8, 8), Expected(page * 8, 8));
  }
  uint32_t flags = 0;
  uint64_t sectors = 0;
  EXPECT_FALSE(DataCacheGetPage(handle_, 0, &flags, &sectors));
  EXPECT_LE(Figures().cachedPages, 8u);
  EXPECT_FALSE(write.done);

  spy_.ReleaseHeld();
  ASSERT_TRUE(write.done);
  EXPECT_EQ(Code(write.result), DIVUVOV_SUCCESS);
  EXPECT_EQ(Figures().writesInFlight, 0u);
  EXPECT_EQ(Read(0, 8), data);
  spy_.holdWrites = false;
}

TEST_F(DataCacheTest, FailedWriteLeavesNoCachedBytes) {
  ASSERT_EQ(Code(Open({256, 8, 0, 0}, 256, OPEN_RDONLY)), DIVUVOV_SUCCESS);
  // Caches pages 2 and 3, so the refused write to sectors 20 to 23 aims at the middle of a page
  // already held. The second read would show any bytes left in it.
  EXPECT_EQ(Read(16, 16), Expected(16, 16));
  std::vector<uint8_t> data(4 * kSector, 0x77);
  EXPECT_EQ(Code(DivuVov_Write(handle_, 20, 4, data.data(), nullptr, nullptr)), DIVUVOV_RDONLY);
  EXPECT_EQ(Read(16, 16), Expected(16, 16));
}

/* A write that the file system refuses part-way (the sparse file cannot grow) leaves neither the
 * cache nor the disk with its bytes. */
TEST_F(DataCacheTest, WriteThatCannotGrowTheFileLeavesTheOldData) {
  path_ = dir_ / "sparse.plax";
  SparseTestDisk disk;
  disk.capacity = 1024;
  disk.grainSize = 8;
  ASSERT_EQ(CreateSparseTestDisk(path_, disk), "");
  std::string first(8 * kSector, '\x21');
  ASSERT_EQ(Code(WriteSparseTestDisk(path_, 0, first)), DIVUVOV_SUCCESS);
  // This test needs a sparse disk, so it repeats the steps of Open by hand, with the settings
  // again applied before the disk is opened.
  ApplySettings({256, 8, 64, 0});
  ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), 0, nullptr, &handle_)), DIVUVOV_SUCCESS);
  spy_.Attach(handle_);
  std::vector<uint8_t> zeros(16 * kSector, 0);
  // Sectors of grains not allocated yet read as zeros. This read also puts pages 8 and 9 in the
  // cache, so the failing write falls on cached pages.
  EXPECT_EQ(Read(64, 16), zeros);
  std::vector<uint8_t> data(16 * kSector, 0x42);
  DivuVovError error;
  {
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // Holding the file at its present size makes the write fail when it needs room for new grains.
    // The limit covers this block only, so the later reads and the close run without it.
    FileSizeLimit limit(static_cast<uint64_t>(st.st_size));
    error = DivuVov_Write(handle_, 64, 16, data.data(), nullptr, nullptr);
  }
  EXPECT_TRUE(DivuVov_IsFailure(error));
  EXPECT_EQ(Read(64, 16), zeros) << "the cache kept bytes the disk never stored";
  spy_.Detach(handle_);
  ASSERT_EQ(Code(DivuVov_Close(handle_)), DIVUVOV_SUCCESS);
  handle_ = nullptr;
  std::string now;
  ASSERT_EQ(Code(ReadSparseTestDisk(path_, 0, 80, &now)), DIVUVOV_SUCCESS);
  EXPECT_EQ(now.substr(0, first.size()), first);
  EXPECT_EQ(now.substr(64 * kSector), std::string(16 * kSector, '\0'));
}

/* What changes the disk below the cache drops its pages: here the file changes and the
 * descriptors are read again. */
TEST_F(DataCacheTest, ReloadDropsTheCachedPages) {
  ASSERT_EQ(Code(Open({256, 8, 0, 0}, 256)), DIVUVOV_SUCCESS);
  EXPECT_EQ(Read(32, 8), Expected(32, 8));
  std::vector<uint8_t> changed(8 * kSector, 0x99);
  int fd = open(FlatDiskExtentPath(path_).c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // In the flat extent, sector n lies at byte n * 512, so this changes page 4 without the library
  // knowing. The next read must still return the old bytes, or the test would not prove that the
  // reload dropped them.
  ASSERT_EQ(pwrite(fd, changed.data(), changed.size(), 32 * kSector),
            static_cast<ssize_t>(changed.size()));
  close(fd);
  EXPECT_EQ(Read(32, 8), Expected(32, 8)) << "served from the cache";
  ASSERT_EQ(Code(DivuVovReloadDescriptors(handle_)), DIVUVOV_SUCCESS);
  EXPECT_EQ(Read(32, 8), changed);
}

TEST_F(DataCacheTest, EvictionKeepsTheListsWithinTheirLimits) {
  ASSERT_EQ(Code(Open({128, 8, 0, 0}, 2048)), DIVUVOV_SUCCESS);
  // Reads 32 separate pages, 0 to 62 by twos, through a cache of 128 / 8 = 16 pages, so half of
  // them have to go.
  for (uint64_t page = 0; page < 64; page += 2) {
    EXPECT_EQ(Read(page * 8, 8), Expected(page * 8, 8));
  }
  EXPECT_EQ(Figures().cachedPages, 16u);
  uint64_t reads = spy_.reads;
  EXPECT_EQ(Read(62 * 8, 8), Expected(62 * 8, 8)) << "the newest page stays";
  EXPECT_EQ(spy_.reads, reads);
  EXPECT_EQ(Read(0, 8), Expected(0, 8)) << "the oldest page went";
  EXPECT_EQ(spy_.reads, reads + 1);
}

TEST_F(DataCacheTest, SequentialReadsGrowTheReadAheadWindow) {
  ASSERT_EQ(Code(Open({1024, 8, 256, 0}, 8192)), DIVUVOV_SUCCESS);
  std::vector<uint64_t> windows;
  const uint64_t numReads = 200;
  for (uint64_t i = 0; i < numReads; i++) {
    EXPECT_EQ(Read(i * 8, 8), Expected(i * 8, 8));
    windows.push_back(Figures().window);
  }
  EXPECT_EQ(windows[0], 0u) << "the first read reads nothing ahead";
  for (size_t i = 1; i < windows.size(); i++) {
    EXPECT_GE(windows[i], windows[i - 1]);
  }
  // The window is counted in pages: 256 sectors of read-ahead over 8-sector pages is 32.
  EXPECT_EQ(windows.back(), 32u) << "the window reaches the read-ahead size";
  DataCacheFigures figures = Figures();
  EXPECT_GT(figures.pageHits, numReads * 3 / 4) << "most reads find their page read ahead";
  EXPECT_LT(spy_.reads, numReads / 4) << "read-ahead reads several pages at once";

  /* A jump elsewhere starts over. */
  EXPECT_EQ(Read(6000, 8), Expected(6000, 8));
  EXPECT_EQ(Figures().window, 0u);
  /* Read-ahead never reaches past the disk's end. */
  for (uint64_t sector = 8192 - 64; sector < 8192; sector += 8) {
    EXPECT_EQ(Read(sector, 8), Expected(sector, 8));
  }
}

/* Random reads and writes of random lengths, with and without read-ahead and with writes held
 * in flight at times, against a copy of the disk kept by the test; the file holds the same at
 * the end. */
struct ModelCase {
  uint32_t seed;
  CacheSettings settings;
  bool holdSomeWrites;
};

// DataCacheTest is a plain fixture without a parameter, so the parameter interface is added beside
// it.
class DataCacheModelTest : public DataCacheTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(DataCacheModelTest, MatchesReference) {
  const ModelCase &c = GetParam();
  // With 8-sector pages this leaves a short last page: 187 full pages end at sector 1496 and 4
  // sectors remain.
  const uint64_t sectors = 1500;
  ASSERT_EQ(Code(Open(c.settings, sectors)), DIVUVOV_SUCCESS);
  std::vector<uint8_t> reference = bytes_;
  std::mt19937 random(c.seed);
  // Owns the buffer and outcome of a held write until it completes. The library keeps pointers to
  // both, and a deque leaves its other elements in place when it grows at the back or shrinks at
  // the front; a vector could move them.
  struct Pending {
    std::vector<uint8_t> data;
    uint64_t start;
    uint64_t count;
    Outcome outcome;
  };
  std::deque<Pending> pending;
  /* Held writes go on before anything overlapping them runs: the order of overlapping requests
   * in flight is the caller's to keep. */
  auto settle = [&](uint64_t start, uint64_t count) {
    for (const Pending &p : pending) {
      // Both ranges are half-open: a held write of 16 sectors at 100 overlaps a request at 115 but
      // not one at 116. One overlap releases every held write, which keeps their order among
      // themselves.
      if (!p.outcome.done && start < p.start + p.count && p.start < start + count) {
        spy_.ReleaseHeld();
        return;
      }
    }
  };
  for (int step = 0; step < 3000; step++) {
    uint64_t count = 1 + random() % 40;
    // The start is drawn after the length, so the request ends at or before the disk's last
    // sector.
    uint64_t start = random() % (sectors - count + 1);
    if (random() % 8 == 0) {
      /* Sequential runs to set read-ahead going. */
      start = (random() % 8) * 100;
      for (int k = 0; k < 12 && start + 16 <= sectors; k++, start += 16) {
        settle(start, 16);
        std::vector<uint8_t> got = Read(start, 16);
        ASSERT_EQ(0, memcmp(got.data(), reference.data() + start * kSector, got.size()))
            << "step " << step << " sequential read at " << start;
      }
      continue;
    }
    if (random() % 3 == 0) {
      std::vector<uint8_t> data(count * kSector);
      for (uint8_t &byte : data) {
        byte = static_cast<uint8_t>(random());
      }
      // The reference changes when a write is issued, not when it completes. Reads still match
      // because settle releases any overlapping held write before they run.
      memcpy(reference.data() + start * kSector, data.data(), data.size());
      if (c.holdSomeWrites && random() % 2 == 0) {
        // Holding is on for this one write only. It needs no settle: held writes reach the chain
        // in the order they were issued, so the later of two overlapping ones wins, as in the
        // reference.
        spy_.holdWrites = true;
        pending.emplace_back();
        pending.back().data = std::move(data);
        pending.back().start = start;
        pending.back().count = count;
        ASSERT_EQ(Code(DivuVov_Write(handle_, start, count, pending.back().data.data(), Completed,
                                     &pending.back().outcome)),
                  DIVUVOV_ASYNC);
        spy_.holdWrites = false;
        if (random() % 4 == 0) {
          spy_.ReleaseHeld();
        }
        continue;
      }
      // Without this, an older held write to the same sectors would be released later and
      // overwrite the newer data.
      settle(start, count);
      ASSERT_EQ(Code(DivuVov_Write(handle_, start, count, data.data(), nullptr, nullptr)),
                DIVUVOV_SUCCESS);
    } else {
      settle(start, count);
      std::vector<uint8_t> got = Read(start, count);
      ASSERT_EQ(0, memcmp(got.data(), reference.data() + start * kSector, got.size()))
          << "step " << step << " read " << start << "+" << count;
    }
    for (const Pending &p : pending) {
      if (p.outcome.done) {
        ASSERT_EQ(Code(p.outcome.result), DIVUVOV_SUCCESS);
      }
    }
    // Entries are dropped only from the front and only once done, since the library may still use
    // the buffer of a write in flight.
    while (!pending.empty() && pending.front().outcome.done) {
      pending.pop_front();
    }
  }
  // Reading the whole disk overlaps every held write, so all must complete first.
  spy_.ReleaseHeld();
  for (const Pending &p : pending) {
    ASSERT_TRUE(p.outcome.done);
    EXPECT_EQ(Code(p.outcome.result), DIVUVOV_SUCCESS);
  }
  std::vector<uint8_t> whole = Read(0, sectors);
  // Compared as a single bool, so a mismatch does not print 768000 bytes.
  EXPECT_TRUE(whole == reference);
  spy_.Detach(handle_);
  ASSERT_EQ(Code(DivuVov_Close(handle_)), DIVUVOV_SUCCESS);
  handle_ = nullptr;
  EXPECT_TRUE(ReadFileRange(FlatDiskExtentPath(path_), 0, sectors * kSector) == reference);
}

// The seeds vary the pressure on the cache: seed 4 has a cache larger than the disk, while seed 5
// has 16 one-sector pages, fewer than a single request of up to 40 sectors can touch. Seeds 3 to 5
// also hold writes in flight.
INSTANTIATE_TEST_SUITE_P(Seeds, DataCacheModelTest,
                         ::testing::Values(ModelCase{1, {128, 8, 0, 0}, false},
                                           ModelCase{2, {128, 8, 64, 0}, false},
                                           ModelCase{3, {64, 4, 32, 8}, true},
                                           ModelCase{4, {2048, 8, 512, 0}, true},
                                           ModelCase{5, {16, 1, 8, 0}, true}));

}  // namespace
