/*
 * Combine, copy and content IDs of chains of real sparse disks, the space and allocation
 * queries, and what an interrupted or failing combine leaves behind.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bitvector.h"
#include "changeTracker.h"
#include "diskChain.h"
#include "diskCreateTestSupport.h"
#include "diskHandleInt.h"
#include "diskLibTestSupport.h"
#include "diskSpaceInt.h"
#include "divuVov.h"
#include "dynarray.h"
#include "file.h"

namespace {

// Takes the bare code out of an error value, so that the tests compare codes with the DIVUVOV_
// constants and gtest prints a plain number when they differ.
uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

constexpr uint64_t kCapacity = 8192; /* sectors: several combine chunks */

/* The bytes of a sector range written by one layer of the chain. */
std::vector<uint8_t> LayerBytes(uint64_t first, uint64_t count, uint8_t seed) {
  // A byte depends on its absolute offset in the disk, so data moved to the wrong sector shows up.
  // The factor 7 alone repeats every 256 bytes and would make all sectors alike; the division by
  // 509 breaks that. With seed 1, sector 0 starts with byte 1 and sector 1 with 1 + 3584 + 1,
  // which is 2 modulo 256. Two seeds that differ give different bytes at every offset, so an
  // overlapping range tells which layer it came from.
  std::vector<uint8_t> bytes(count * 512);
  for (size_t i = 0; i < bytes.size(); i++) {
    bytes[i] = static_cast<uint8_t>(seed + (first * 512 + i) * 7 + (first * 512 + i) / 509);
  }
  return bytes;
}

// One write of a layer: first and count are in sectors, and seed picks the pattern that LayerBytes
// makes for it.
struct Write {
  uint64_t first;
  uint64_t count;
  uint8_t seed;
};

/* base <- mid <- top, each layer writing its ranges; the expected image of the whole chain. */
class Chain {
 public:
  // The expected image starts as zeros, so sectors that no layer writes must read as zeros. Layers
  // are applied from the base up, and each write is also copied over the image, so a higher layer
  // wins where ranges overlap. The checks are EXPECT because gtest's ASSERT needs a function
  // returning void, which a constructor is not.
  explicit Chain(const TempDir &dir, const std::vector<std::vector<Write>> &layers,
                 uint64_t capacity = kCapacity)
      : image_(capacity * 512, 0) {
    // Three names, so a chain here has at most three layers; a fourth would index past the array.
    const char *names[] = {"base.plax", "mid.plax", "top.plax"};
    for (size_t layer = 0; layer < layers.size(); layer++) {
      paths_.push_back(dir / names[layer]);
      if (layer == 0) {
        EXPECT_EQ(Code(TestCreateDisk(paths_[0], DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, capacity)),
                  DIVUVOV_SUCCESS);
      } else {
        // The parent is fully written and closed before its child is created. A later write to the
        // parent would give it a new content ID, and the child would then refuse to open with it,
        // as the DIVUVOV_CID_MISMATCH check further down shows.
        EXPECT_EQ(Code(TestCreateChild(paths_[layer - 1], paths_[layer])), DIVUVOV_SUCCESS);
      }
      DiskHandle *handle = nullptr;
      EXPECT_EQ(Code(DivuVov_Open(paths_[layer].c_str(), OPEN_PARENT, nullptr, &handle)),
                DIVUVOV_SUCCESS);
      for (const Write &write : layers[layer]) {
        std::vector<uint8_t> bytes = LayerBytes(write.first, write.count, write.seed);
        EXPECT_EQ(
            Code(DivuVov_Write(handle, write.first, write.count, bytes.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
        memcpy(image_.data() + write.first * 512, bytes.data(), bytes.size());
      }
      DivuVov_Close(handle);
    }
  }
  // Layers count from the base here: 0 is the base. The library's link numbers run the other way,
  // with link 0 the top of the open chain, so the two must not be mixed up.
  const std::string &Path(size_t layer) const { return paths_[layer]; }
  const std::string &Top() const { return paths_.back(); }
  const std::vector<uint8_t> &Image() const { return image_; }

 private:
  std::vector<std::string> paths_;
  std::vector<uint8_t> image_;
};

// The buffer is filled with 0xEE first, so that a read which succeeds without filling a range is
// not mistaken for one that returned zeros.
std::vector<uint8_t> ReadAll(DiskHandle *handle, uint64_t capacity = kCapacity) {
  std::vector<uint8_t> bytes(capacity * 512, 0xEE);
  EXPECT_EQ(Code(DivuVov_Read(handle, 0, capacity, bytes.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  return bytes;
}

/* What the disk at path reads, opened with or without its parents. */
std::vector<uint8_t> DiskImage(const std::string &path, bool parents,
                               uint64_t capacity = kCapacity) {
  DiskHandle *handle = nullptr;
  // Opened read-only so that looking at a disk between steps does not alter what the next step
  // finds. Without parents the image comes from this one file, which is how the tests prove that a
  // combine target holds the whole disk by itself.
  DivuVovError error =
      DivuVov_Open(path.c_str(), (parents ? OPEN_PARENT : 0) | OPEN_RDONLY, nullptr, &handle);
  EXPECT_EQ(Code(error), DIVUVOV_SUCCESS) << path;
  if (!DivuVov_IsSuccess(error)) {
    // An empty vector matches no expected image, so a failed open also fails the caller's
    // comparison instead of reading through a handle that was not opened.
    return {};
  }
  std::vector<uint8_t> bytes = ReadAll(handle, capacity);
  DivuVov_Close(handle);
  return bytes;
}

DiskHandle *OpenForCombine(const std::string &path) {
  DiskHandle *handle = nullptr;
  // A downward combine writes into the lowest link of its range, so the parents must be opened
  // writable too; with OPEN_PARENT alone the combine is refused with DIVUVOV_RDONLY.
  EXPECT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_PARENT | OPEN_PARENTS_WRITABLE, nullptr, &handle)),
            DIVUVOV_SUCCESS);
  return handle;
}

const std::vector<std::vector<Write>> kLayers = {
    {{0, 3000, 1}, {5000, 2000, 2}},
    {{1000, 1500, 3}, {6500, 1000, 4}},
    {{200, 300, 5}, {2400, 900, 6}, {8000, 192, 7}},
};

class DiskCombine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DivuVov_Init()); }
  void TearDown() override {
    // The option is global to the process and one test changes it; restoring it here also covers a
    // test that leaves early through a failed ASSERT.
    divuVovMiscOptions.combineChunkSectors = defaultDivuVovMiscOptions.combineChunkSectors;
    DivuVov_Exit();
  }
  TempDir dir_;
};

/*
 * Combine.
 */

TEST_F(DiskCombine, DownwardAndUpwardCombinesKeepTheChainsData) {
  // Downward, the base is the target and receives what the links above it hold; upward, the top is
  // the target and receives what it lacks from below. Each direction gets its own directory, since
  // a combine changes the files.
  for (bool downward : {true, false}) {
    SCOPED_TRACE(downward ? "downward" : "upward");
    TempDir dir;
    Chain chain(dir, kLayers);
    DiskHandle *handle = OpenForCombine(chain.Top());
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(ReadAll(handle) == chain.Image());
    // The range is given as first link and number of links, counted from the top: 0 and 3 take in
    // top, mid and base.
    ASSERT_EQ(Code(DivuVovCombine(handle, 0, 3, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, 0, downward)),
              DIVUVOV_SUCCESS);
    EXPECT_TRUE(ReadAll(handle) == chain.Image()) << "the open chain reads as before";
    // The result of the close is checked as well, since what follows reads the files afresh and
    // depends on everything having been written out.
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

    EXPECT_TRUE(DiskImage(chain.Top(), true) == chain.Image()) << "the chain opens again";
    /* The target alone now holds everything. */
    const std::string &target = downward ? chain.Path(0) : chain.Top();
    // Opened without parents, the target has no other link to take data from, so equality means
    // that the combine moved all of it.
    EXPECT_TRUE(DiskImage(target, false) == chain.Image());
  }
}

TEST_F(DiskCombine, ADownwardCombineGivesTheDestinationTheTopsContentID) {
  Chain chain(dir_, {kLayers[0], kLayers[1]});
  // Read before the combine, because it is the value that both the base's own ID and the top's
  // record of its parent's ID must have afterwards.
  uint32_t topCID = TestDiskContentID(chain.Top());
  DiskHandle *handle = OpenForCombine(chain.Top());
  ASSERT_EQ(Code(DivuVovCombine(handle, 0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                0, true)),
            DIVUVOV_SUCCESS);
  DivuVov_Close(handle);
  EXPECT_EQ(TestDiskContentID(chain.Path(0)), topCID);
  DiskChainInfo *info = nullptr;
  // The top is opened without its parents, so linkInfo[0] describes the top itself, and its
  // parentCID is the value stored in that file.
  ASSERT_EQ(Code(DivuVov_Open(chain.Top().c_str(), OPEN_RDONLY | OPEN_NOIO, nullptr, &handle)),
            DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(DiskChainGetInfo(handle->chain, &info)), DIVUVOV_SUCCESS);
  EXPECT_EQ(info->linkInfo[0]->parentCID, topCID);
  DiskChainFreeInfo(info);
  DivuVov_Close(handle);
  // alternateParentCID lets a child accept a parent whose ID has changed while a combine is under
  // way. A finished combine must not leave it behind, since parentCID is right again by then.
  EXPECT_EQ(TestDiskEntry(chain.Top(), "alternateParentCID"), "<absent>");
}

/* The blocks (of 128 sectors) a query from since to the latest state marks as changed. */
std::set<uint64_t> ChangedBlocks(DiskHandle *handle, const DivuVovChangeId &since) {
  // The end of the query is the same tracking ID with its sequence replaced by the latest one, so
  // both ends belong to the same tracker.
  DivuVovChangeId now = since;
  now.sequence = CHANGE_TRACKER_LATEST;
  DivuVovChangeQueryResult result;
  EXPECT_EQ(DivuVov_ChangeTrackerQuery(handle, &since, &now, &result), 0u);
  std::set<uint64_t> blocks;
  uint64_t start = 0;
  // A call returns at most eight areas and reports how many sectors it dealt with, so the loop
  // moves on by covered, not by the areas' lengths: unchanged sectors between areas are passed
  // over too. A null change set yields no blocks.
  while (result.changes != nullptr && start < kCapacity) {
    ChangeTrackerArea areas[8];
    uint32_t count = 0;
    uint64_t covered = 0;
    EXPECT_EQ(
        DivuVov_ChangeTrackerGetChangedAreas(result.changes, start, 8, areas, &count, &covered),
        0u);
    for (uint32_t i = 0; i < count; i++) {
      for (uint64_t s = areas[i].startSector; s < areas[i].startSector + areas[i].length;
           s += 128) {
        blocks.insert(s / 128);
      }
    }
    // Without progress start would stay where it is and the loop would never end.
    if (covered == 0) {
      break;
    }
    start += covered;
  }
  ChangeTracker_FreeChangeSet(result.changes);
  return blocks;
}

TEST_F(DiskCombine, ACombineIntoTheBaseHandsItTheTopsChangeTracker) {
  // The second layer is left empty so that the top's data can be written by the test itself, after
  // change tracking is switched on. Writes made by the Chain constructor would come before the
  // tracker exists.
  Chain chain(dir_, {kLayers[0], {}});
  DiskHandle *handle = OpenForCombine(chain.Top());
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(DivuVov_EnableChangeTracking(handle, 0, true), 0u);
  DivuVovChangeSetRecord *record = nullptr;
  // The set is opened before the writes and committed after them, so its ID marks a state older
  // than the writes, and a query from that ID must report them.
  ASSERT_EQ(DivuVov_ChangeTrackerNewSet(handle, &record), 0u);
  DivuVovChangeId since = record->id;
  std::vector<uint8_t> image = chain.Image();
  for (const Write &write : kLayers[2]) {
    std::vector<uint8_t> bytes = LayerBytes(write.first, write.count, write.seed);
    ASSERT_EQ(Code(DivuVov_Write(handle, write.first, write.count, bytes.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    memcpy(image.data() + write.first * 512, bytes.data(), bytes.size());
  }
  ASSERT_EQ(DivuVov_ChangeTrackerCommitSet(handle, record), 0u);
  // The blocks touched by the writes, the last one included. Sectors 200..499 touch blocks 1 to 3,
  // 2400..3299 touch 18 to 25, and 8000..8191 touch 62 and 63. Subtracting 1 from the end keeps a
  // range that ends on a block boundary from claiming the next block.
  std::set<uint64_t> written;
  for (const Write &write : kLayers[2]) {
    for (uint64_t block = write.first / 128; block <= (write.first + write.count - 1) / 128;
         block++) {
      written.insert(block);
    }
  }
  ASSERT_EQ(Code(DivuVovCombine(handle, 0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                0, true)),
            DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

  /* The base alone is now the disk: it names its own tracking file and opens with it. */
  EXPECT_NE(FileBytes(chain.Path(0)).find("changeTrackPath=\"base-ctk.plax\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "base-ctk.plax"));
  // The base is opened by itself, with no link of the old chain above it, so tracking can be
  // active only if the combine handed the tracker over.
  ASSERT_EQ(Code(DivuVov_Open(chain.Path(0).c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(DivuVov_BlockTrackIsActive(handle));
  EXPECT_TRUE(ReadAll(handle) == image);
  std::set<uint64_t> changed = ChangedBlocks(handle, since);
  // The tracker may report more blocks than were written, but must not miss one, so this checks
  // for a subset, not equality. std::includes needs sorted ranges, which std::set provides.
  EXPECT_TRUE(std::includes(changed.begin(), changed.end(), written.begin(), written.end()))
      << changed.size() << " blocks changed";
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

TEST_F(DiskCombine, AChildStillOpensWhenTheCombineStoppedBeforeItsParentCIDWasUpdated) {
  /* The state between the destination's new content ID and the child's. */
  Chain chain(dir_, {kLayers[0], kLayers[1]});
  DiskHandle *handle = nullptr;
  // Writing to the base behind the child's back gives the base a new content ID while the child
  // still records the old one. The ID is read after the write, because the write is what changes
  // it.
  ASSERT_EQ(Code(DivuVov_Open(chain.Path(0).c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  std::vector<uint8_t> sector(512, 0x5A);
  ASSERT_EQ(Code(DivuVov_Write(handle, 7000, 1, sector.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  uint32_t newCID = 0;
  DivuVov_GetContentID(handle, &newCID);
  DivuVov_Close(handle);
  // First shows that the mismatch really blocks the open; otherwise the success at the end would
  // prove nothing about alternateParentCID.
  EXPECT_EQ(Code(DivuVov_Open(chain.Top().c_str(), OPEN_PARENT | OPEN_RDONLY, nullptr, &handle)),
            DIVUVOV_CID_MISMATCH);
  // The top is opened alone here, since opening it with its parent is exactly what fails at this
  // point.
  ASSERT_EQ(Code(DivuVov_Open(chain.Top().c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  char text[16];
  // Content IDs are stored as eight hexadecimal digits with leading zeros, so 0xabcd becomes
  // 0000abcd.
  snprintf(text, sizeof text, "%08x", newCID);
  DiskLink *top = handle->chain->top->link;
  ASSERT_EQ(Code(top->interface->dbSet(top, "alternateParentCID", text, false)), DIVUVOV_SUCCESS);
  DivuVov_Close(handle);
  ASSERT_EQ(Code(DivuVov_Open(chain.Top().c_str(), OPEN_PARENT | OPEN_RDONLY, nullptr, &handle)),
            DIVUVOV_SUCCESS);
  DivuVov_Close(handle);
}

/* Stops the combine once it has passed the given sector. */
bool StopProgress(void *data, uint64_t done, uint64_t) {
  // Returning false from a progress callback cancels the combine. The limit is read through data,
  // so the caller's variable must outlive the combine.
  return done < *static_cast<uint64_t *>(data);
}

/* A downward combine of the three links whose progress stops it past sector 4000. */
void CombineUntilCancelled(DiskHandle *handle) {
  uint64_t stop = 4000;
  // A failed ASSERT returns from this helper only, not from the test, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop there as well.
  ASSERT_EQ(Code(DivuVovCombine(handle, 0, 3, StopProgress, &stop, nullptr, nullptr, nullptr,
                                nullptr, 0, true)),
            DIVUVOV_CANCELLED);
}

TEST_F(DiskCombine, ACancelledCombineSavesItsResumePointAndALaterOneFinishes) {
  Chain chain(dir_, kLayers);
  DiskHandle *handle = OpenForCombine(chain.Top());
  ASSERT_NO_FATAL_FAILURE(CombineUntilCancelled(handle));
  // The open handle must still give the right data after the cancel, while part of it has already
  // moved to the base.
  EXPECT_TRUE(ReadAll(handle) == chain.Image());
  DivuVov_Close(handle);

  std::string saved = TestDiskEntry(chain.Top(), "resumeConsolidateSector");
  ASSERT_NE(saved, "<absent>");
  uint64_t sector = std::stoull(saved);
  EXPECT_GT(sector, 0u);
  EXPECT_LT(sector, kCapacity);
  // With chunks of 1280 sectors the boundaries are 0, 1280, 2560, 3840, 5120 and so on. Progress
  // is stopped at sector 4000, inside the chunk that begins at 3840, so the chunks before 3840 are
  // complete and the saved point cannot be lower.
  EXPECT_EQ(sector % 1280, 0u) << "saved at a chunk boundary";
  EXPECT_GE(sector, 3840u) << "the chunks the data had passed";
  // Both source links carry the same resume point, so the files agree on how far the data has
  // moved.
  EXPECT_EQ(TestDiskEntry(chain.Path(1), "resumeConsolidateSector"), saved);
  EXPECT_NE(TestDiskEntry(chain.Top(), "consolidateDestFileName").find("base.plax"),
            std::string::npos);
  /* Everything below the resume point is in the destination already. */
  std::vector<uint8_t> base = DiskImage(chain.Path(0), false);
  EXPECT_TRUE(std::equal(base.begin(), base.begin() + static_cast<long>(sector * 512),
                         chain.Image().begin()));
  EXPECT_TRUE(DiskImage(chain.Top(), true) == chain.Image());

  handle = OpenForCombine(chain.Top());
  EXPECT_EQ(handle->chain->top->link->resumeSector, sector) << "reloaded at open";
  // The same range and direction as the cancelled combine, so the destination is the same and the
  // saved resume point still applies.
  ASSERT_EQ(Code(DivuVovCombine(handle, 0, 3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                0, true)),
            DIVUVOV_SUCCESS);
  DivuVov_Close(handle);
  EXPECT_TRUE(DiskImage(chain.Path(0), false) == chain.Image());
  EXPECT_TRUE(DiskImage(chain.Top(), true) == chain.Image());
}

TEST_F(DiskCombine, ACombineToAnotherDestinationResetsTheResumePoint) {
  Chain chain(dir_, kLayers);
  DiskHandle *handle = OpenForCombine(chain.Top());
  ASSERT_NO_FATAL_FAILURE(CombineUntilCancelled(handle));
  DivuVov_Close(handle);
  // Makes sure that there is an old resume point to reset; without one the rest of the test would
  // pass for the wrong reason.
  ASSERT_NE(TestDiskEntry(chain.Top(), "resumeConsolidateSector"), "0");

  handle = OpenForCombine(chain.Top());
  // Two links from the top make mid the destination, where the cancelled combine was filling the
  // base. Had the old point of 3840 or more been kept, the top's writes at 200..499 and 2400..3299
  // would lie below it and never reach mid.
  ASSERT_EQ(Code(DivuVovCombine(handle, 0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                0, true)),
            DIVUVOV_SUCCESS);
  DivuVov_Close(handle);
  EXPECT_TRUE(DiskImage(chain.Top(), true) == chain.Image());
  /* The top's data all went to mid, not only what lay above the old resume point. */
  EXPECT_TRUE(DiskImage(chain.Path(1), true) == chain.Image());
}

// Passed as the callback data of WatchChunks. top points into the open chain, so it is valid only
// until the handle is closed.
struct ChunkWatch {
  DiskLink *top;
  std::set<uint64_t> resumePoints;
};

bool WatchChunks(void *data, uint64_t, uint64_t) {
  auto *watch = static_cast<ChunkWatch *>(data);
  // Progress may be reported many times within a chunk; the set keeps each resume point once,
  // which leaves the list of chunk starts.
  watch->resumePoints.insert(watch->top->resumeSector);
  return true;
}

TEST_F(DiskCombine, AChunkedCombineMovesTheDiskInChunksOfTheOption) {
  // The capacity is 2560 sectors, so a chunk of 1280 gives two starts and a chunk of 512 gives
  // five. The end, 2560, is not among the points seen: the top reaches it after the last progress
  // call, and it is checked on the link itself.
  struct Case {
    uint64_t chunk;
    std::set<uint64_t> seen;
  } cases[] = {
      {1280, {0, 1280}},
      {512, {0, 512, 1024, 1536, 2048}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.chunk);
    TempDir dir;
    // Both layers write the whole disk, so every chunk has data to move and reports progress.
    Chain chain(dir, {{{0, 2560, 1}}, {{0, 2560, 2}}}, 2560);
    divuVovMiscOptions.combineChunkSectors = static_cast<uint32_t>(c.chunk);
    DiskHandle *handle = OpenForCombine(chain.Top());
    ChunkWatch watch = {handle->chain->top->link, {}};
    ASSERT_EQ(Code(DivuVovCombine(handle, 0, 2, WatchChunks, &watch, nullptr, nullptr, nullptr,
                                  nullptr, 0, true)),
              DIVUVOV_SUCCESS);
    EXPECT_EQ(watch.resumePoints, c.seen);
    EXPECT_EQ(handle->chain->top->link->resumeSector, 2560u);
    // The resume point is at the capacity now, so there is no chunk left and asking for one is an
    // error, not a silent success.
    EXPECT_EQ(Code(handle->chain->interface->combineNextChunk(handle->chain)), DIVUVOV_INVAL);
    DivuVov_Close(handle);
    EXPECT_TRUE(DiskImage(chain.Path(0), false, 2560) == chain.Image());
  }
}

TEST_F(DiskCombine, RefusesBadRangesAndASecondCombine) {
  Chain chain(dir_, {kLayers[0], kLayers[1]});
  DiskHandle *handle = OpenForCombine(chain.Top());
  // One link is no combine: a range needs a source and a destination.
  EXPECT_EQ(Code(DivuVovCombine(handle, 0, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                0, true)),
            DIVUVOV_INVAL);
  // The chain has links 0 and 1 only, so two links starting at link 1 run past its end.
  EXPECT_EQ(Code(DivuVovCombine(handle, 1, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                0, true)),
            DIVUVOV_INVAL);
  // There is no combine in progress to cancel.
  EXPECT_EQ(Code(DivuVovCombineCancel(handle)), DIVUVOV_INVAL);
  DivuVov_Close(handle);
  /* A read-only destination. */
  ASSERT_EQ(Code(DivuVov_Open(chain.Top().c_str(), OPEN_PARENT, nullptr, &handle)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(Code(DivuVovCombine(handle, 0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                0, true)),
            DIVUVOV_RDONLY);
  DivuVov_Close(handle);
  // The refused calls must not have changed any data.
  EXPECT_TRUE(DiskImage(chain.Top(), true) == chain.Image());
}

TEST_F(DiskCombine, ACombineWhoseWritesFailLeavesTheChainReadingItsData) {
  Chain chain(dir_, kLayers);
  std::vector<uint8_t> baseBefore = DiskImage(chain.Path(0), false);
  int64_t baseSize = File_GetSize(chain.Path(0).c_str());
  DiskHandle *handle = OpenForCombine(chain.Top());
  DivuVovError error;
  {
    // The base has to grow by eight grains of 64 KB: 24 and 25 from the top, 55 to 58 from mid, 62
    // and 63 from the top. That is 512 KB, so room for 300 KB makes the combine fail partway,
    // after some data has moved. The limit ends with this block, before the disks are closed and
    // opened again.
    FileSizeLimit limit(static_cast<uint64_t>(baseSize) + 300 * 1024);
    error =
        DivuVovCombine(handle, 0, 3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, true);
  }
  EXPECT_TRUE(DivuVov_IsFailure(error));
  DivuVov_Close(handle);
  EXPECT_TRUE(DiskImage(chain.Top(), true) == chain.Image());
  /* What the base holds where no link above it does is unchanged. */
  std::vector<uint8_t> base = DiskImage(chain.Path(0), false);
  // Compares a sample of about 85 sectors; a step of 97 does not line up with the grains, so the
  // samples fall at varying places within them.
  for (uint64_t sector = 0; sector < kCapacity; sector += 97) {
    // Repeats the ranges of mid and top from kLayers and must change along with them. Covered
    // sectors are left out because the base may hold either its old data or the combined data
    // there, depending on how far the combine got.
    bool covered = (sector >= 1000 && sector < 2500) || (sector >= 6500 && sector < 7500) ||
                   (sector >= 200 && sector < 500) || (sector >= 2400 && sector < 3300) ||
                   sector >= 8000;
    if (!covered) {
      EXPECT_EQ(memcmp(base.data() + sector * 512, baseBefore.data() + sector * 512, 512), 0)
          << sector;
    }
  }
  /* With room again (and the orphaned grains of the failed writes repaired) the combine
   * finishes. */
  ASSERT_EQ(
      Code(DivuVov_Open(chain.Path(0).c_str(), OPEN_CHECK | OPEN_FORCE_REPAIR, nullptr, &handle)),
      DIVUVOV_SUCCESS);
  DivuVov_Close(handle);
  // The chain is opened anew after the repair, so that the second combine works from the repaired
  // base.
  handle = OpenForCombine(chain.Top());
  EXPECT_EQ(Code(DivuVovCombine(handle, 0, 3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                0, true)),
            DIVUVOV_SUCCESS);
  DivuVov_Close(handle);
  EXPECT_TRUE(DiskImage(chain.Path(0), false) == chain.Image());
}

/* base <- mid <- top where mid is the chain's read-cache link: mid's chain is opened as a read
 * cache and top is attached over it. */
DiskHandle *OpenOverReadCache(const Chain &chain) {
  DiskHandle *cache = nullptr;
  DiskHandle *top = nullptr;
  // The base is opened writable below the cache because the combine goes into it. The top is
  // opened alone and then attached, which makes the returned handle the one for all three links;
  // callers close just that one.
  EXPECT_EQ(Code(DivuVov_Open(chain.Path(1).c_str(),
                              OPEN_PARENT | OPEN_PARENTS_WRITABLE | OPEN_READ_CACHE_LINK, nullptr,
                              &cache)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(Code(DivuVov_Open(chain.Top().c_str(), 0, nullptr, &top)), DIVUVOV_SUCCESS);
  EXPECT_EQ(Code(DivuVov_Attach(cache, top)), DIVUVOV_SUCCESS);
  return top;
}

TEST_F(DiskCombine, UpdatingTheReadCacheLeavesItReadingTheCombinedData) {
  // Skipping unallocated grains changes how the cache becomes up to date, not what it reads, so
  // the same checks hold for both sets of flags.
  for (uint32_t flags : {DIVUVOV_COMBINE_UPDATE_READ_CACHE,
                         DIVUVOV_COMBINE_UPDATE_READ_CACHE | DIVUVOV_COMBINE_SKIP_UNALLOCATED}) {
    SCOPED_TRACE(flags);
    TempDir dir;
    Chain chain(dir, kLayers);
    uint32_t topCID = TestDiskContentID(chain.Top());
    DiskHandle *handle = OpenOverReadCache(chain);
    ASSERT_TRUE(ReadAll(handle) == chain.Image());
    ASSERT_EQ(Code(DivuVovCombine(handle, 0, 3, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, flags, true)),
              DIVUVOV_SUCCESS);
    EXPECT_TRUE(ReadAll(handle) == chain.Image());
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    EXPECT_TRUE(DiskImage(chain.Top(), true) == chain.Image()) << "the chain opens again";
    EXPECT_TRUE(DiskImage(chain.Path(0), false) == chain.Image()) << "the base holds it all";
    /* The cache over the base reads the combined data: top's data went into it too (or, skipping
     * unallocated grains, the base shows through where the cache held nothing). */
    EXPECT_TRUE(DiskImage(chain.Path(1), true) == chain.Image()) << "the cache reads combined";
    // The cache and the base both read as the old top did, so both must carry its content ID. If
    // the cache kept its old ID, the top's link to it or its own link to the base would no longer
    // match the data.
    EXPECT_EQ(TestDiskContentID(chain.Path(1)), topCID);
    EXPECT_EQ(TestDiskContentID(chain.Path(0)), topCID);
    EXPECT_EQ(TestDiskEntry(chain.Top(), "alternateParentCID"), "<absent>");
  }
}

TEST_F(DiskCombine, AReadCacheUpdateThatFailsLeavesTheChainReadingAsBefore) {
  Chain chain(dir_, kLayers);
  // The limit applies to both files that the combine writes, so it is measured from the larger
  // one. The 200 KB above it hold three 64 KB grains, fewer than the combine needs to add.
  int64_t largest =
      std::max(File_GetSize(chain.Path(0).c_str()), File_GetSize(chain.Path(1).c_str()));
  DiskHandle *handle = OpenOverReadCache(chain);
  DivuVovError error;
  {
    FileSizeLimit limit(static_cast<uint64_t>(largest) + 200 * 1024);
    error = DivuVovCombine(handle, 0, 3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           DIVUVOV_COMBINE_UPDATE_READ_CACHE, true);
  }
  EXPECT_TRUE(DivuVov_IsFailure(error));
  // Checked through the open handle first and again after reopening, since the state in memory and
  // the state in the files could go wrong separately.
  EXPECT_TRUE(ReadAll(handle) == chain.Image());
  DivuVov_Close(handle);
  EXPECT_TRUE(DiskImage(chain.Top(), true) == chain.Image());
}

/* The files of a chain copied into a directory. */
class RoundPaths {
 public:
  // Uses the same file names as Chain, because the copies refer to their parents by relative name.
  explicit RoundPaths(const TempDir &dir)
      : paths_{dir / "base.plax", dir / "mid.plax", dir / "top.plax"} {}
  const std::string &Path(size_t layer) const { return paths_[layer]; }
  const std::string &Top() const { return paths_[2]; }

 private:
  std::string paths_[3];
};

/* Tells the parent, once, that the combine has begun moving data. */
bool SignalStart(void *data, uint64_t, uint64_t) {
  int *fd = static_cast<int *>(data);
  // data points at the descriptor of the pipe's write end. Setting it to -1 after the first call
  // makes the later calls do nothing but let the combine go on.
  if (*fd >= 0) {
    (void)!write(*fd, "s", 1);
    close(*fd);
    *fd = -1;
  }
  return true;
}

/* A child process combines; it is killed at a random moment. Whatever the moment, the chain
 * opens and reads its data, and a new combine finishes the job. Fifty rounds in ten shards of
 * five, each with its own seed, so that a loaded machine runs them side by side, each well within
 * its time limit. */
class DiskCombineKill : public DiskCombine, public ::testing::WithParamInterface<int> {};

constexpr int kKillShards = 10;
constexpr int kKillRoundsPerShard = 5;

TEST_P(DiskCombineKill, AKillDuringACombineNeverLosesData) {
  const int shard = GetParam();
  // Each shard has a fixed seed of its own, so its sequence of random delays is the same in every
  // run, though the moment a kill lands still depends on the machine.
  std::mt19937 random(20261213 + static_cast<unsigned>(shard));
  /* How long an undisturbed combine takes now, to spread the kills over it. */
  auto measureCombine = [] {
    TempDir dir;
    Chain chain(dir, kLayers);
    DiskHandle *handle = OpenForCombine(chain.Top());
    // Only the combine is timed, not building, opening or closing the chain, because the kill
    // delay is also counted from the combine's start.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Code(DivuVovCombine(handle, 0, 3, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, 0, true)),
              DIVUVOV_SUCCESS);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    DivuVov_Close(handle);
    return seconds;
  };
  double combineSeconds = measureCombine();
  /* Each round works on a fresh copy of one chain (parents are named relative to their
   * children, so the copies form a chain of their own). */
  TempDir templateDir;
  Chain chain(templateDir, kLayers);
  int finishedBeforeKill = 0;
  // Round numbers run on across shards, so shard 3 has rounds 15 to 19. The choice of rounds with
  // two kills goes by this number.
  for (int round = shard * kKillRoundsPerShard; round < (shard + 1) * kKillRoundsPerShard;
       round++) {
    SCOPED_TRACE(round);
    TempDir roundDir;
    for (size_t layer = 0; layer < 3; layer++) {
      std::filesystem::copy_file(chain.Path(layer),
                                 roundDir / std::filesystem::path(chain.Path(layer)).filename());
    }
    RoundPaths paths(roundDir);
    /* Every third round resumes a combine that an earlier kill interrupted. */
    int kills = round % 3 == 2 ? 2 : 1;
    // The second pass starts from the files as the first kill and the repair left them, so its
    // combine picks up an interrupted one.
    for (int kill = 0; kill < kills; kill++) {
      // The range goes a fifth beyond the expected duration, so that kills can also land at the
      // very end of the combine and just after it. For a combine of 50 ms the delay is between 0
      // and 60 ms.
      std::uniform_real_distribution<double> delay(0, combineSeconds * 1.2);
      double wait = delay(random);
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      // Writes out buffered output before the fork; otherwise the child would inherit a copy of it
      // and could print it a second time.
      fflush(nullptr);
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(ready[0]);
        // fork copies memory but only the calling thread, so the child shuts the library down and
        // starts it again instead of working with inherited state.
        DivuVov_Exit();
        DivuVov_Init();
        DiskHandle *handle = nullptr;
        if (!DivuVov_IsSuccess(DivuVov_Open(
                paths.Top().c_str(), OPEN_PARENT | OPEN_PARENTS_WRITABLE, nullptr, &handle))) {
          // _exit leaves without running the exit handlers and test reporting that belong to the
          // parent. The status tells the outcomes apart: 2 for a failed open, 1 for a failed
          // combine, 0 for a finished one.
          _exit(2);
        }
        DivuVovError error = DivuVovCombine(handle, 0, 3, SignalStart, &ready[1], nullptr, nullptr,
                                            nullptr, nullptr, 0, true);
        DivuVov_Close(handle);
        _exit(DivuVov_IsSuccess(error) ? 0 : 1);
      }
      // The parent must drop its copy of the write end. If the child dies before its first
      // progress, the read below then sees the end of the pipe instead of waiting forever.
      close(ready[1]);
      char byte = 0;
      /* Timed from the combine's first progress, not from the child's start. */
      (void)!read(ready[0], &byte, 1);
      close(ready[0]);
      usleep(static_cast<useconds_t>(wait * 1e6));
      ::kill(child, SIGKILL);
      int status = 0;
      waitpid(child, &status, 0);
      // True when the child ended by itself before the signal reached it; a killed child reports a
      // signal instead. Ending early is fine only with status 0, so an error in the combine is not
      // passed off as a kill.
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the combine failed on its own";
        // Counts against the limit at the end of the test: 5 * 8 / 10 is 4, so at most three of a
        // shard's six or seven kills may come too late.
        finishedBeforeKill++;
        // The measured run was slower than the combines now (a machine busy then, idle now): the
        // kills are spread over the time a combine takes now, so that they keep landing while
        // one runs, whatever the load does meanwhile.
        combineSeconds = std::min(combineSeconds * 0.8, measureCombine());
      }
      /* A sparse file killed while open for writing asks for the check at its next open (the
       * destination may also hold grains no table names yet); the repair keeps every data. */
      for (size_t layer = 0; layer < 3; layer++) {
        DiskHandle *repaired = nullptr;
        ASSERT_EQ(Code(DivuVov_Open(paths.Path(layer).c_str(), OPEN_CHECK | OPEN_FORCE_REPAIR,
                                    nullptr, &repaired)),
                  DIVUVOV_SUCCESS);
        DivuVov_Close(repaired);
      }
      {
        // The library's log is captured while the chain is read, and printed only on a mismatch,
        // so that passing rounds stay quiet.
        LogCapture log;
        bool same = DiskImage(paths.Top(), true) == chain.Image();
        if (!same) {
          for (const std::string &line : log.lines()) {
            fprintf(stderr, "%s", line.c_str());
          }
        }
        ASSERT_TRUE(same) << "after the kill";
      }
    }
    DiskHandle *handle = OpenForCombine(paths.Top());
    ASSERT_NE(handle, nullptr);
    // Runs to the end without a kill, from whatever the interrupted combines left behind.
    ASSERT_EQ(Code(DivuVovCombine(handle, 0, 3, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, 0, true)),
              DIVUVOV_SUCCESS);
    DivuVov_Close(handle);
    ASSERT_TRUE(DiskImage(paths.Path(0), false) == chain.Image()) << "after the new combine";
    ASSERT_TRUE(DiskImage(paths.Top(), true) == chain.Image());
  }
  /* Most kills must have hit a combine that was running. */
  EXPECT_LT(finishedBeforeKill, kKillRoundsPerShard * 8 / 10);
}

// Range excludes its end, so the shards are 0 to 9.
INSTANTIATE_TEST_SUITE_P(Shards, DiskCombineKill, ::testing::Range(0, kKillShards));

/*
 * Content ID and copy.
 */

TEST_F(DiskCombine, UpdateContentIDRenewsBothIDsAndClearsAResumePoint) {
  Chain chain(dir_, {kLayers[0]});
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(chain.Top().c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  // Plants a resume point directly instead of cancelling a combine. The disk is closed and opened
  // again below, because the link takes the saved value over at open.
  ASSERT_EQ(Code(DivuVov_DBSet(handle, "resumeConsolidateSector", "2560")), DIVUVOV_SUCCESS);
  DivuVov_Close(handle);
  uint32_t before = TestDiskContentID(chain.Top());
  std::string longBefore = TestDiskEntry(chain.Top(), "longContentID");
  ASSERT_EQ(Code(DivuVov_Open(chain.Top().c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  EXPECT_EQ(handle->chain->top->link->resumeSector, 2560u);
  // The resume point says how much of the current content has been moved. Once the content ID is
  // renewed it no longer describes this content, so it must go back to 0 both on the link and in
  // the file.
  ASSERT_EQ(Code(DivuVov_UpdateContentID(handle)), DIVUVOV_SUCCESS);
  EXPECT_EQ(handle->chain->top->link->resumeSector, 0u);
  DivuVov_Close(handle);
  uint32_t after = TestDiskContentID(chain.Top());
  std::string longAfter = TestDiskEntry(chain.Top(), "longContentID");
  EXPECT_NE(after, before);
  EXPECT_NE(longAfter, longBefore);
  ASSERT_EQ(longAfter.size(), 32u);
  char tail[9];
  snprintf(tail, sizeof tail, "%08x", after);
  // The last eight of the 32 digits of the long ID are the short content ID, so the two must be
  // renewed together.
  EXPECT_EQ(longAfter.substr(24), tail);
  EXPECT_EQ(TestDiskEntry(chain.Top(), "resumeConsolidateSector"), "0");
  EXPECT_TRUE(DiskImage(chain.Top(), false) == chain.Image());
}

TEST_F(DiskCombine, ACopyOfAChainReadsAsTheChain) {
  Chain chain(dir_, kLayers);
  for (uint32_t type : {DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT}) {
    SCOPED_TRACE(type);
    std::string copyPath =
        dir_ / (type == DIVUVOV_CREATETYPE_MONOLITHIC_FLAT ? "copy-flat.plax" : "copy.plax");
    ASSERT_EQ(Code(TestCreateDisk(copyPath, type, kCapacity)), DIVUVOV_SUCCESS);
    DiskHandle *destination = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(copyPath.c_str(), 0, nullptr, &destination)), DIVUVOV_SUCCESS);
    /* Old data where the source has none must read as zeros afterwards. */
    std::vector<uint8_t> old(kCapacity * 512, 0xC3);
    // The whole destination is written, so the gaps such as 3300..4999 hold 0xC3 before the copy.
    // A copy that merely skipped unallocated source ranges would leave it there and fail the
    // comparison.
    ASSERT_EQ(Code(DivuVov_Write(destination, 0, kCapacity, old.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    DiskHandle *source = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(chain.Top().c_str(), OPEN_PARENT | OPEN_RDONLY, nullptr, &source)),
              DIVUVOV_SUCCESS);
    ASSERT_EQ(Code(DivuVovCopyChain(source, destination, nullptr, nullptr, true)), DIVUVOV_SUCCESS);
    DivuVov_Close(source);
    DivuVov_Close(destination);
    EXPECT_TRUE(DiskImage(copyPath, false) == chain.Image());
  }
}

/*
 * Space and allocation.
 */

TEST_F(DiskCombine, SpaceNeededCountsTheChunksTheTargetLacks) {
  /* Grains of 128 sectors: the base holds grains 0..23, the child 0..1 and 40..43. */
  Chain chain(dir_, {{{0, 3072, 1}}, {{0, 256, 2}, {5120, 512, 3}}});
  DiskHandle *handle = OpenForCombine(chain.Top());
  uint64_t precise = 0;
  // Of the child's grains 0, 1 and 40 to 43 the base already has the first two, and those are
  // overwritten in place. Four grains of 64 KB remain, 262144 bytes.
  ASSERT_EQ(Code(DivuVov_SpaceNeededForCombine(handle, 0, 2, true, true, &precise)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(precise, 4u * 128 * 512);
  uint64_t imprecise = 0;
  // The imprecise figure is an estimate, so only its bounds are fixed: not below the precise need
  // and not above the whole capacity.
  ASSERT_EQ(Code(DivuVov_SpaceNeededForCombine(handle, 0, 2, true, false, &imprecise)),
            DIVUVOV_SUCCESS);
  EXPECT_GE(imprecise, precise);
  EXPECT_LE(imprecise, kCapacity * 512);
  uint64_t upward = 0;
  // Upward, the child is the target: of the base's 24 grains it already has 0 and 1, which leaves
  // 22.
  ASSERT_EQ(Code(DivuVov_SpaceNeededForCombine(handle, 0, 2, false, true, &upward)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(upward, 22u * 128 * 512) << "the base's grains the child lacks";
  uint64_t clone = 0;
  ASSERT_EQ(Code(DivuVov_SpaceNeededForClone(handle, 0, &clone)), DIVUVOV_SUCCESS);
  // A clone needs each grain once, whichever link holds it: 24 from the base and 4 more from the
  // child, plus the configured free space margin.
  EXPECT_EQ(clone, (28u * 128 + divuVovMiscOptions.freeSpaceMarginSectors) * 512);
  EXPECT_EQ(Code(DivuVov_SpaceNeededForCombine(handle, 1, 2, true, true, &precise)), DIVUVOV_INVAL);

  uint64_t chunk = 0;
  BitVector *bitmap = nullptr;
  // A single link starting at link 0 is the child alone, so the base's grains 2 to 23 must not
  // appear in the map.
  ASSERT_EQ(Code(DivuVov_GetAllocatedSectorChunks(handle, 0, 1, &chunk, &bitmap)), DIVUVOV_SUCCESS);
  ASSERT_EQ(chunk, 128u);
  ASSERT_EQ(bitmap->numBits, kCapacity / 128);
  for (uint32_t bit = 0; bit < bitmap->numBits; bit++) {
    bool expected = bit < 2 || (bit >= 40 && bit < 44);
    EXPECT_EQ(BitVector_Test(bitmap, bit), expected) << bit;
  }
  BitVector_Free(bitmap);
  // Holds the number of chunks wanted on the way in and the number delivered on the way out. Eight
  // chunks of 1024 from sector 2048 would end at 10240; the capacity of 8192 leaves six.
  uint64_t bits = 8;
  ASSERT_EQ(Code(DivuVov_GetAllocatedSectorChunksInRange(handle, 0, 2, 1024, 2048, &bits, &bitmap)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(bits, 6u) << "up to the capacity";
  EXPECT_EQ(BitVector_Test(bitmap, 0), true);  /* 2048..3071 in the base */
  EXPECT_EQ(BitVector_Test(bitmap, 1), false); /* 3072..4095 nowhere */
  EXPECT_EQ(BitVector_Test(bitmap, 3), true);  /* 5120.. in the child */
  BitVector_Free(bitmap);
  // Refused because of the chunk size of 24 sectors, which does not fit the 128-sector grain.
  EXPECT_EQ(Code(DivuVov_GetAllocatedSectorChunksInRange(handle, 0, 2, 24, 0, &bits, &bitmap)),
            DIVUVOV_INVAL);
  // Refused because the start, 512, is not a multiple of the chunk size of 1024.
  EXPECT_EQ(Code(DivuVov_GetAllocatedSectorChunksInRange(handle, 0, 2, 1024, 512, &bits, &bitmap)),
            DIVUVOV_INVAL);

  DiskLinkSpaceUsed space = {};
  ASSERT_EQ(Code(DivuVov_GetLinksSpaceUsed(handle, 0, 2, &space)), DIVUVOV_SUCCESS);
  // A lower bound only: the 28 distinct grains must be counted, and the files also hold the
  // child's own copies of grains 0 and 1 and their metadata.
  EXPECT_GE(space.counters[1], 28u * 128 * 512);
  DynArray list;
  ASSERT_EQ(Code(DivuVov_GetSpaceUsedInfo(handle, 0, 2, true, &list)), DIVUVOV_SUCCESS);
  // Space is summed per file system, and both files lie in the same directory, so there is one
  // record with the sum of their sizes.
  ASSERT_EQ(DynArray_Count(&list), 1u) << "one file system";
  auto *record = static_cast<DivuVovNamedSpace *>(DynArray_AddressOf(&list, 0));
  EXPECT_EQ(record->bytes, static_cast<uint64_t>(File_GetSize(chain.Path(0).c_str()) +
                                                 File_GetSize(chain.Top().c_str())));
  DivuVov_FreeNamedSpace(&list);
  EXPECT_EQ(Code(DivuVov_GetSpaceUsedInfo(handle, 2, 1, true, &list)), DIVUVOV_INVAL);
  EXPECT_EQ(Code(DivuVov_GetSpaceUsedInfo(handle, 1, 2, true, &list)), DIVUVOV_INVAL);
  uint64_t bottom = 0;
  ASSERT_EQ(Code(DivuVov_BottomLinkSpaceUsed(handle, false, &bottom)), DIVUVOV_SUCCESS);
  // The bottom link here is the child, the last file of the chain and the one that was opened, not
  // the base.
  EXPECT_EQ(bottom, static_cast<uint64_t>(File_GetSize(chain.Top().c_str())));
  DivuVov_Close(handle);
}

/* The chain's grain invalidation receives the caller's map rescaled to the links' grain. */
struct InvalidateSpy {
  // The interface entry is a plain function pointer with no object behind it, so the spy records
  // its call in static members, and each call overwrites the last.
  static uint64_t chunk;
  static std::vector<uint32_t> bits;
  static uint32_t numBits;
  static uint32_t first;
  static uint32_t count;
  static DivuVovError Invalidate(DiskChain *, uint32_t firstLink, uint32_t numLinks,
                                 uint64_t chunkSectors, DiskLinkProgressFunc, void *,
                                 BitVector *vector) {
    chunk = chunkSectors;
    first = firstLink;
    count = numLinks;
    numBits = vector->numBits;
    bits.clear();
    for (uint32_t bit = 0; bit < vector->numBits; bit++) {
      if (BitVector_Test(vector, bit)) {
        bits.push_back(bit);
      }
    }
    // Reports success without passing the call on, so no grain of the real disks is touched and
    // the same chain serves all cases.
    return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
  }
};
uint64_t InvalidateSpy::chunk;
std::vector<uint32_t> InvalidateSpy::bits;
uint32_t InvalidateSpy::numBits;
uint32_t InvalidateSpy::first;
uint32_t InvalidateSpy::count;

TEST_F(DiskCombine, ScanAllocatedChunksRescalesTheCallersMapToTheGrain) {
  Chain chain(dir_, {kLayers[0], kLayers[1], kLayers[2]});
  DiskHandle *handle = OpenForCombine(chain.Top());
  // A copy of the chain's table of functions with one entry replaced; everything else still goes
  // to the real functions. The copy lives on this test's stack, so the saved pointer must be put
  // back before the chain is closed.
  DiskChainInterface spy = *handle->chain->interface;
  spy.invalidate = InvalidateSpy::Invalidate;
  const DiskChainInterface *saved = handle->chain->interface;
  handle->chain->interface = &spy;
  // A unit of the result is marked only when the caller marked all of it, as rounding up would
  // take in sectors the caller left out. A chunk of 2048 sectors is 16 grains, so bit 1 becomes 16
  // to 31. With 8-sector chunks 16 bits make a grain: 32 to 47 fill grain 2, while the lone bits 0
  // and 17 mark parts of grains 0 and 1 and are dropped. A count of 0 from link 1 means links 1
  // and 2, so 2.
  struct Case {
    const char *name;
    uint64_t chunk;
    std::vector<uint32_t> callerBits;
    uint32_t callerSize;
    uint32_t first;
    uint32_t count;
    uint64_t expectedChunk;
    std::vector<uint32_t> expectedBits;
    uint32_t expectedCount;
  } cases[] = {
      {"larger chunks split",
       2048,
       {1},
       4,
       0,
       1,
       128,
       {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31},
       1},
      {"smaller chunks: a unit only when all of it is marked",
       8,
       {0, 17, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47},
       1024,
       0,
       1,
       128,
       {2},
       1},
      {"the grain itself", 128, {3, 5}, 64, 0, 1, 128, {3, 5}, 1},
      {"count 0 covers the rest", 128, {3}, 64, 1, 0, 128, {3}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BitVector *vector = BitVector_AllocOrPanic(c.callerSize);
    for (uint32_t bit : c.callerBits) {
      BitVector_Set(vector, bit);
    }
    ASSERT_EQ(Code(DivuVov_ScanAllocatedChunks(handle, c.first, c.count, nullptr, nullptr, c.chunk,
                                               vector)),
              DIVUVOV_SUCCESS);
    EXPECT_EQ(InvalidateSpy::chunk, c.expectedChunk);
    EXPECT_EQ(InvalidateSpy::bits, c.expectedBits);
    EXPECT_EQ(InvalidateSpy::count, c.expectedCount);
    EXPECT_EQ(InvalidateSpy::first, c.first);
    // The size is checked only where the map had to be rescaled; the new map then has one bit for
    // each grain of the disk, 8192 / 128 = 64.
    if (c.chunk != 128) {
      EXPECT_EQ(InvalidateSpy::numBits, kCapacity / 128);
    }
    for (uint32_t bit = 0; bit < c.callerSize; bit++) {
      bool set = std::find(c.callerBits.begin(), c.callerBits.end(), bit) != c.callerBits.end();
      EXPECT_EQ(BitVector_Test(vector, bit), set) << "the caller's map is not changed";
    }
    BitVector_Free(vector);
  }
  BitVector *vector = BitVector_AllocOrPanic(8);
  // Bad arguments in turn: a chunk size of 0, one of 24 sectors, a first link of 3 where the links
  // are 0 to 2, and a range of three links from link 1, which would need a link 3.
  EXPECT_EQ(Code(DivuVov_ScanAllocatedChunks(handle, 0, 1, nullptr, nullptr, 0, vector)),
            DIVUVOV_INVAL);
  EXPECT_EQ(Code(DivuVov_ScanAllocatedChunks(handle, 0, 1, nullptr, nullptr, 24, vector)),
            DIVUVOV_INVAL);
  EXPECT_EQ(Code(DivuVov_ScanAllocatedChunks(handle, 3, 1, nullptr, nullptr, 128, vector)),
            DIVUVOV_INVAL);
  EXPECT_EQ(Code(DivuVov_ScanAllocatedChunks(handle, 1, 3, nullptr, nullptr, 128, vector)),
            DIVUVOV_INVAL);
  BitVector_Free(vector);
  // Must come before the close, which is to run with the chain's own functions and not depend on
  // the copy on the stack.
  handle->chain->interface = saved;
  DivuVov_Close(handle);
}

TEST_F(DiskCombine, UnmapChecksItsRange) {
  Chain chain(dir_, {kLayers[0]});
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(chain.Top().c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  // An empty range is accepted and does nothing.
  EXPECT_EQ(Code(DivuVov_Unmap(handle, 0, 0, nullptr, nullptr, nullptr, nullptr)), DIVUVOV_SUCCESS);
  // The length alone would fit, but starting at sector 1 the range ends one sector past the
  // capacity.
  EXPECT_EQ(Code(DivuVov_Unmap(handle, 1, kCapacity, nullptr, nullptr, nullptr, nullptr)),
            DIVUVOV_INVAL);
  EXPECT_EQ(Code(DivuVov_Unmap(handle, 0, 256, nullptr, nullptr, nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  DivuVov_Close(handle);
  ASSERT_EQ(Code(DivuVov_Open(chain.Top().c_str(), OPEN_RDONLY, nullptr, &handle)),
            DIVUVOV_SUCCESS);
  // The range that was just accepted on a writable handle is refused on a read-only one, so the
  // cause is the open mode and not the range.
  EXPECT_EQ(Code(DivuVov_Unmap(handle, 0, 256, nullptr, nullptr, nullptr, nullptr)),
            DIVUVOV_RDONLY);
  DivuVov_Close(handle);
}

}  // namespace
