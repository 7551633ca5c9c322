/*
 * Change tracking through open flat disks: enabling it, every write marked, queries between two
 * states, change sets, the changed blocks handed out between calls, suspending at close and
 * resuming at open, and a disk whose descriptor names a damaged tracking file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bitvector.h"
#include "changeTracker.h"
#include "diskHandleInt.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "divuVovInt.h"
#include "endianness.h"

namespace {

// Turns the sector counts used by the library calls into bytes, for write buffers and for the
// extent file.
constexpr uint64_t kSector = 512;
// 8192 sectors, 4 MiB, so blocks are numbered 0 to 63. The expected block numbers below all rest
// on 128 sectors per block, the size the library picks when enabling is passed 0.
constexpr uint64_t kCapacity = 128 * 64; /* 64 blocks of the automatic size */

// Reduces an error to its main code, for results that may carry further detail. Where a test
// compares the raw value with 0 instead, the whole value has to be zero.
uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

/* The change-tracker code a CHANGETRACK value carries. */
uint32_t TrackerCode(DivuVovError error) {
  // The cast comes before the shift, so the result is bits 8 to 31: a low word of 0x0305 gives 3.
  return static_cast<uint32_t>(error) >> 8;
}

// Copies the set bits out as block numbers and leaves the change set to the caller, who still has
// to free it.
std::set<uint32_t> Blocks(const ChangeTrackerChangeSet *set) {
  std::set<uint32_t> blocks;
  for (uint32_t i = 0; i < set->blocks->numBits; i++) {
    if (BitVector_Test(set->blocks, i)) {
      blocks.insert(i);
    }
  }
  return blocks;
}

// True when no written block is missing from the answer; extra blocks are accepted. std::includes
// needs sorted ranges, which std::set provides.
bool Includes(const std::set<uint32_t> &answer, const std::set<uint32_t> &written) {
  return std::includes(answer.begin(), answer.end(), written.begin(), written.end());
}

// Each test gets a new temporary directory with one flat disk in it. A test has to close its
// handles itself before it ends, because TearDown shuts the library down while the directory still
// exists.
class ChangeTrackHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    path_ = MakeFlatDisk("monolithicFlat");
  }
  void TearDown() override { DivuVov_Exit(); }

  // Writes a zero-filled extent and a descriptor that points at it. Unless extra adds one, the
  // descriptor has no changeTrackPath entry, so the first open finds tracking off. A second call
  // overwrites both files in place.
  std::string MakeFlatDisk(const std::string &createType, const std::string &extra = "") {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything opens the disk.
    std::ofstream(dir_ / "disk-flat.plax", std::ios::binary)
        << std::string(kCapacity * kSector, '\0');
    std::string path = dir_ / "disk.plax";
    // The RW line gives the extent size in sectors, so it has to agree with the byte size of the
    // file written above.
    std::ofstream(path, std::ios::binary)
        << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
           "parentCID=ffffffff\ncreateType=\""
        << createType << "\"\n"
        << extra << "\n# Extent description\nRW " << kCapacity
        << " FLAT \"disk-flat.plax\" 0\n\n#DDB\n\nddb.adapterType = \"lsilogic\"\n";
    return path;
  }

  // Uses EXPECT because a fatal ASSERT cannot return from a function with a result. On failure the
  // handle may be null, so callers check it before going on.
  DiskHandle *Open(uint32_t flags = 0) {
    DiskHandle *handle = nullptr;
    EXPECT_EQ(Code(DivuVov_Open(path_.c_str(), flags, nullptr, &handle)), DIVUVOV_SUCCESS);
    return handle;
  }

  // A failed ASSERT here leaves only this helper; the calling test carries on.
  void Write(DiskHandle *handle, uint64_t start, uint64_t count) {
    std::vector<uint8_t> data(count * kSector, 0x5A);
    ASSERT_EQ(Code(DivuVov_Write(handle, start, count, data.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
  }

  // Asks for the blocks changed from since up to the latest state. The end state starts as a copy
  // of since because a query between two different change ids is refused with CTK_UUID_MISMATCH.
  std::set<uint32_t> ChangedSince(DiskHandle *handle, const DivuVovChangeId &since) {
    DivuVovChangeId now = since;
    now.sequence = CHANGE_TRACKER_LATEST;
    DivuVovChangeQueryResult result;
    EXPECT_EQ(DivuVov_ChangeTrackerQuery(handle, &since, &now, &result), 0u);
    // A null change set counts as no changed block, and there is then nothing to free.
    if (result.changes == nullptr) {
      return {};
    }
    std::set<uint32_t> blocks = Blocks(result.changes);
    // Changes are counted in whole blocks: one sector written in block 10 counts as 128 changed
    // sectors.
    EXPECT_EQ(result.changedSectors, blocks.size() * 128);
    EXPECT_EQ(result.diskSize, kCapacity);
    // The block numbers were copied out above, so the set can go before returning.
    ChangeTracker_FreeChangeSet(result.changes);
    return blocks;
  }

  std::string TrackPath() const { return dir_ / "disk-ctk.plax"; }

  TempDir dir_;
  std::string path_;
};

TEST_F(ChangeTrackHandleTest, TrackingSurvivesCloseAndReopen) {
  DiskHandle *handle = Open();
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(DivuVov_BlockTrackIsActive(handle));
  ASSERT_EQ(DivuVov_EnableChangeTracking(handle, 0, true), 0u);
  EXPECT_TRUE(DivuVov_BlockTrackIsActive(handle));
  EXPECT_TRUE(std::filesystem::exists(TrackPath()));
  // The descriptor holds the bare file name, not a full path, which lets a disk be copied together
  // with its tracking file.
  EXPECT_NE(FileBytes(path_).find("changeTrackPath=\"disk-ctk.plax\""), std::string::npos);

  // Written before the set is opened, so block 0 must be absent from the exact answer below.
  Write(handle, 0, 8);
  DivuVovChangeSetRecord *record = nullptr;
  ASSERT_EQ(DivuVov_ChangeTrackerNewSet(handle, &record), 0u);
  // Copied out of the record because the same starting point is queried again after the commit and
  // after two reopens.
  DivuVovChangeId since = record->id;
  EXPECT_GT(since.sequence, 0u);
  DivuVovChangeId state;
  ASSERT_EQ(DivuVov_ChangeTrackerGetState(handle, &state), 0u);
  EXPECT_STREQ(state.changeId, since.changeId);
  EXPECT_EQ(state.reserved, 0u);
  // Sector 1283 lies in block 10, since 1283 / 128 rounds down to 10.
  Write(handle, 128 * 10 + 3, 1);
  // Sectors 2559 and 2560 straddle a block boundary, so two sectors mark two blocks, 19 and 20.
  Write(handle, 128 * 20 - 1, 2);
  EXPECT_EQ(ChangedSince(handle, since), (std::set<uint32_t>{10, 19, 20}));
  /* The commit folds the set into the older one: queries from it may now answer more, never
   * less. */
  ASSERT_EQ(DivuVov_ChangeTrackerCommitSet(handle, record), 0u);
  EXPECT_TRUE(Includes(ChangedSince(handle, since), {10, 19, 20}));
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

  /* Suspended at close: the file is clean, and the disk resumes tracking at open. */
  std::string bytes = FileBytes(TrackPath());
  // The little-endian word at byte 32 holds flags; bit 0 is set once tracking has been suspended
  // cleanly.
  EXPECT_EQ(Endian_LoadLE32(bytes.data() + 32) & 1, 1u);
  // Has to exist before the open, or the message about resuming would be missed.
  LogCapture log;
  handle = Open();
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(log.Saw("Resuming change tracking."));
  EXPECT_TRUE(DivuVov_BlockTrackIsActive(handle));
  // Sector 8064 starts the last block, 63. It shows that a resumed tracker goes on marking and
  // adds to what was recorded before the close.
  Write(handle, 128 * 63, 1);
  EXPECT_TRUE(Includes(ChangedSince(handle, since), {10, 19, 20, 63}));
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

  /* A read-only open answers queries. */
  handle = Open(OPEN_RDONLY);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(Includes(ChangedSince(handle, since), {10, 19, 20, 63}));
  // Block 30 was never written. Without this check, an answer naming the whole disk would satisfy
  // Includes as well.
  EXPECT_EQ(ChangedSince(handle, since).count(30), 0u);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

// Goes through the states in which an operation must be refused: no tracker, a tracker already
// active, bad arguments, and handles opened without write access.
TEST_F(ChangeTrackHandleTest, RefusalsOfTheHandleOperations) {
  DiskHandle *handle = Open();
  ASSERT_NE(handle, nullptr);
  DivuVovChangeId state;
  DivuVovError error = DivuVov_ChangeTrackerGetState(handle, &state);
  EXPECT_EQ(Code(error), DIVUVOV_CHANGETRACK);
  EXPECT_EQ(TrackerCode(error), CTK_NOT_ACTIVE);

  ASSERT_EQ(DivuVov_EnableChangeTracking(handle, 0, false), 0u); /* in memory */
  EXPECT_FALSE(std::filesystem::exists(TrackPath()));
  EXPECT_EQ(TrackerCode(DivuVov_EnableChangeTracking(handle, 0, true)), CTK_ALREADY_ACTIVE);
  EXPECT_EQ(TrackerCode(DivuVov_ChangeTrackerBumpEpoch(handle, 0xFFFFFFFF)), CTK_INVALID_RANGE);
  // This value does not fit in 32 bits and its low half is zero, so it must not slip through as a
  // small number.
  EXPECT_EQ(TrackerCode(DivuVov_ChangeTrackerBumpEpoch(handle, 0x100000000ull)), CTK_INVALID_RANGE);
  EXPECT_EQ(DivuVov_ChangeTrackerBumpEpoch(handle, 3), 0u);

  ASSERT_EQ(DivuVov_ChangeTrackerGetState(handle, &state), 0u);
  DivuVovChangeId other = state;
  // Swaps the first character for one sure to differ, giving an id of the same form that belongs
  // to another history.
  other.changeId[0] = other.changeId[0] == '0' ? '1' : '0';
  DivuVovChangeQueryResult result;
  EXPECT_EQ(TrackerCode(DivuVov_ChangeTrackerQuery(handle, &state, &other, &result)),
            CTK_UUID_MISMATCH);
  EXPECT_EQ(Code(DivuVov_ChangeTrackerQuery(handle, &state, nullptr, &result)), DIVUVOV_INVAL);
  uint64_t blockSize = 0;
  ASSERT_EQ(DivuVov_ChangeTrackerGetParams(handle, &blockSize), 0u);
  // Enabling with a block size of 0 chose 128 sectors for this capacity.
  EXPECT_EQ(blockSize, 128u);
  DiskChain *chain = nullptr;
  EXPECT_EQ(DivuVov_GetChain(handle, &chain), 0u);
  EXPECT_NE(chain, nullptr);
  // A null information pointer is accepted and the call still reports success.
  EXPECT_EQ(DivuVov_GetSparseDiskInfo(handle, nullptr), 0u);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

  handle = Open(OPEN_RDONLY);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Code(DivuVov_EnableChangeTracking(handle, 0, true)), DIVUVOV_RDONLY);
  EXPECT_EQ(Code(DivuVov_ChangeTrackerBumpEpoch(handle, 1)), DIVUVOV_RDONLY);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  // A handle opened without I/O gets the same read-only refusal as one opened with OPEN_RDONLY.
  handle = Open(OPEN_NOIO);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Code(DivuVov_ChangeTrackerBumpEpoch(handle, 1)), DIVUVOV_RDONLY);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

// The create type rules out only the tracking file. The refusal must leave no file and no
// half-active tracker behind, or enabling in memory afterwards would fail with CTK_ALREADY_ACTIVE.
TEST_F(ChangeTrackHandleTest, ATypeWithoutTrackingRefusesAFile) {
  path_ = MakeFlatDisk("custom");
  DiskHandle *handle = Open();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(TrackerCode(DivuVov_EnableChangeTracking(handle, 0, true)), CTK_NOT_SUPPORTED);
  EXPECT_FALSE(std::filesystem::exists(TrackPath()));
  EXPECT_EQ(DivuVov_EnableChangeTracking(handle, 0, false), 0u);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

TEST_F(ChangeTrackHandleTest, AWriteOutOfRangeIsNotMarked) {
  DiskHandle *handle = Open();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(DivuVov_EnableChangeTracking(handle, 0, false), 0u);
  DivuVovChangeSetRecord *record = nullptr;
  ASSERT_EQ(DivuVov_ChangeTrackerNewSet(handle, &record), 0u);
  DivuVovChangeId since = record->id;
  std::vector<uint8_t> data(2 * kSector);
  // Starts at the last sector, 8191, and runs one past the end. Although its first sector lies in
  // block 63, the refused write must mark nothing.
  EXPECT_EQ(Code(DivuVov_Write(handle, kCapacity - 1, 2, data.data(), nullptr, nullptr)),
            DIVUVOV_OUTOFRANGE);
  EXPECT_EQ(ChangedSince(handle, since), (std::set<uint32_t>{}));
  Write(handle, 5, 1);
  ASSERT_EQ(DivuVov_ChangeTrackerCommitSet(handle, record), 0u);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

// A failure stored in the record while the set was open has to come out of the commit, or the
// caller would take an incomplete set for a good one.
TEST_F(ChangeTrackHandleTest, ACommitReturnsTheRecordsOwnFailure) {
  DiskHandle *handle = Open();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(DivuVov_EnableChangeTracking(handle, 0, false), 0u);
  DivuVovChangeSetRecord *record = nullptr;
  ASSERT_EQ(DivuVov_ChangeTrackerNewSet(handle, &record), 0u);
  // Plants the failure by hand instead of provoking a real lack of space.
  record->error = static_cast<uint32_t>(DivuVov_MakeError(DIVUVOV_NOSPACE, 0, 0));
  EXPECT_EQ(Code(DivuVov_ChangeTrackerCommitSet(handle, record)), DIVUVOV_NOSPACE);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

TEST_F(ChangeTrackHandleTest, AreasAndInformationOfAQueryResult) {
  DiskHandle *handle = Open();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(DivuVov_EnableChangeTracking(handle, 0, true), 0u);
  ASSERT_EQ(Code(DivuVov_Flush(handle)), DIVUVOV_SUCCESS);
  DivuVovChangeSetRecord *record = nullptr;
  ASSERT_EQ(DivuVov_ChangeTrackerNewSet(handle, &record), 0u);
  // Sectors 256 to 511, exactly blocks 2 and 3.
  Write(handle, 128 * 2, 256);
  DivuVovChangeId now = record->id;
  now.sequence = CHANGE_TRACKER_LATEST;
  DivuVovChangeQueryResult result;
  ASSERT_EQ(DivuVov_ChangeTrackerQuery(handle, &record->id, &now, &result), 0u);
  ChangeTrackerArea areas[4];
  uint32_t count = 0;
  uint64_t covered = 0;
  // Scans from sector 0 with room for four areas. The two neighbouring blocks come back as one
  // area, and covered reaches the full capacity because the scan ran to the end of the disk, not
  // just to the last change.
  ASSERT_EQ(DivuVov_ChangeTrackerGetChangedAreas(result.changes, 0, 4, areas, &count, &covered),
            0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(areas[0].startSector, 256u);
  EXPECT_EQ(areas[0].length, 256u);
  EXPECT_EQ(covered, kCapacity);
  EXPECT_EQ(Code(DivuVov_ChangeTrackerGetChangedAreas(nullptr, 0, 4, areas, &count, &covered)),
            DIVUVOV_INVAL);
  // Covers block 2 alone; clearing it leaves block 3, hence one changed block below.
  ChangeTrackerArea clear = {256, 128};
  ASSERT_EQ(DivuVov_ChangeTrackerMarkAreas(result.changes, &clear, 1, false), 0u);
  DivuVovChangeSetInfo info;
  ASSERT_EQ(DivuVov_ChangeTrackerGetInfo(result.changes, &info), 0u);
  EXPECT_EQ(info.changedBlocks, 1u);
  EXPECT_EQ(info.blockCount, 64u);
  // The size is in sectors: 64 blocks of 128 make 8192.
  EXPECT_EQ(info.size, 64u * 128);
  ChangeTracker_FreeChangeSet(result.changes);
  ASSERT_EQ(DivuVov_ChangeTrackerCommitSet(handle, record), 0u);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

TEST_F(ChangeTrackHandleTest, CompareTwoHandlesOfOneHistory) {
  DiskHandle *handle = Open();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(DivuVov_EnableChangeTracking(handle, 0, true), 0u);
  // Closing first suspends tracking, so the files copied below are complete and at rest.
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  /* A copy of the disk and its tracking file: the same history. */
  std::filesystem::create_directory(dir_ / "copy");
  // All three files go along because the descriptor names the other two relative to itself; the
  // copy then uses its own extent and tracking file.
  for (const char *name : {"disk.plax", "disk-flat.plax", "disk-ctk.plax"}) {
    std::filesystem::copy_file(dir_ / name, dir_ / ("copy/" + std::string(name)));
  }
  handle = Open();
  DiskHandle *copy = nullptr;
  std::string copyPath = dir_ / "copy/disk.plax";
  ASSERT_EQ(Code(DivuVov_Open(copyPath.c_str(), 0, nullptr, &copy)), DIVUVOV_SUCCESS);
  EXPECT_EQ(DivuVov_ChangeTrackerCompare(handle, 1, copy), 0u);
  // Neither history has got as far as 1000, so there is no common state to compare.
  EXPECT_EQ(TrackerCode(DivuVov_ChangeTrackerCompare(handle, 1000, copy)), CTK_UNKNOWN_EPOCH);
  // A reset gives the copy a new change id. The comparison that succeeded above must now fail,
  // though the sequence number is the same.
  ASSERT_EQ(Code(DivuVov_ResetChangeTracking(copy)), DIVUVOV_SUCCESS);
  EXPECT_EQ(TrackerCode(DivuVov_ChangeTrackerCompare(handle, 1, copy)), CTK_UUID_MISMATCH);
  ASSERT_EQ(Code(DivuVov_Close(copy)), DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

TEST_F(ChangeTrackHandleTest, DeactivatingForgetsTheFile) {
  DiskHandle *handle = Open();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(DivuVov_EnableChangeTracking(handle, 0, true), 0u);
  ASSERT_EQ(Code(DivuVov_DeactivateChangeTracking(handle)), DIVUVOV_SUCCESS);
  EXPECT_FALSE(DivuVov_BlockTrackIsActive(handle));
  EXPECT_FALSE(std::filesystem::exists(TrackPath()));
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  // Read after the close, when the descriptor on disk must have lost the entry; otherwise the next
  // open would look for a file that is gone.
  EXPECT_EQ(FileBytes(path_).find("changeTrackPath"), std::string::npos);
  handle = Open();
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(DivuVov_BlockTrackIsActive(handle));
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

/* The descriptor names a tracking file; what the open does with it when it is damaged. */
TEST_F(ChangeTrackHandleTest, ADamagedTrackingFileNeverPassesAsSound) {
  DiskHandle *handle = Open();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(DivuVov_EnableChangeTracking(handle, 0, true), 0u);
  Write(handle, 0, 1);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  // Kept for its size, which the file started afresh has to match.
  std::string sound = FileBytes(TrackPath());

  /* Torn: the sequence array cut short. A read-only open answers no query. */
  std::filesystem::resize_file(TrackPath(), 600);
  handle = Open(OPEN_RDONLY);
  ASSERT_NE(handle, nullptr);
  DivuVovChangeId state;
  // The read-only open itself succeeds, so the disk stays readable; the damage shows only when
  // tracking is asked for.
  EXPECT_EQ(TrackerCode(DivuVov_ChangeTrackerGetState(handle, &state)), CTK_INVALID);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  /* A writable open starts it afresh. */
  handle = Open();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(DivuVov_ChangeTrackerGetState(handle, &state), 0u);
  // Sequence 0 shows a new history, not a continuation of the torn one.
  EXPECT_EQ(state.sequence, 0u);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  EXPECT_EQ(FileBytes(TrackPath()).size(), sound.size());

  /* Not a tracking file at all: the open fails and leaves no handle. */
  { std::ofstream(TrackPath(), std::ios::binary | std::ios::trunc) << std::string(600, 'x'); }
  LogCapture log;
  DiskHandle *none = nullptr;
  // Even a writable open refuses here. Unlike the torn file, one with a foreign signature is not
  // replaced, and the last check finds its bytes unchanged.
  DivuVovError error = DivuVov_Open(path_.c_str(), 0, nullptr, &none);
  EXPECT_EQ(Code(error), DIVUVOV_CHANGETRACK);
  EXPECT_EQ(TrackerCode(error), CTK_BAD_SIGNATURE);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(log.Saw("Could not open change tracker " + TrackPath()));
  EXPECT_EQ(FileBytes(TrackPath()), std::string(600, 'x'));
}

/* Successive takes hand out every block written between them, whatever flushes come between. */
TEST_F(ChangeTrackHandleTest, TakenBlocksCoverEveryWriteBetweenTwoCalls) {
  DiskHandle *handle = Open();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(DivuVov_EnableChangeTracking(handle, 0, true), 0u);
  DivuVovChangeId state;
  ASSERT_EQ(DivuVov_ChangeTrackerGetState(handle, &state), 0u);
  // The query carries the position from call to call: it starts at the current id and sequence,
  // and each successful take moves its sequence on to where the next one begins.
  DivuVovChangedBlocksQuery query = {};
  memcpy(query.changeId, state.changeId, sizeof query.changeId);
  query.sequence = state.sequence;
  /* The first take hands out everything since tracking started. */
  DivuVovChangedBlocks first;
  ASSERT_EQ(DivuVov_TakeChangedBlocks(handle, &query, &first), 0u);
  EXPECT_EQ(first.from.sequence, state.sequence);
  ChangeTracker_FreeChangeSet(first.changes);

  // The fixed seed repeats the same steps on every run, so a failing step number can be
  // reproduced.
  std::mt19937 random(11);
  std::set<uint32_t> written;
  uint32_t takes = 0;
  for (int step = 0; step < 600; step++) {
    // Of ten values, six write, two flush and two take. That makes about 120 takes in 600 steps,
    // well above the 50 required at the end.
    uint32_t action = random() % 10;
    if (action < 6) {
      uint64_t start = random() % kCapacity;
      // Cut off at the end of the disk: from sector 8190 at most 2 sectors are written. The count
      // is at least 1 because start is below the capacity.
      uint64_t count = std::min<uint64_t>(1 + random() % 200, kCapacity - start);
      Write(handle, start, count);
      // The last sector is start + count - 1. Without the subtraction, a write of sectors 0 to 127
      // would wrongly expect block 1 too.
      for (uint64_t block = start / 128; block <= (start + count - 1) / 128; block++) {
        written.insert(static_cast<uint32_t>(block));
      }
    } else if (action < 8) {
      ASSERT_EQ(Code(DivuVov_Flush(handle)), DIVUVOV_SUCCESS);
      ChangeTracker_Flush(handle->changeTracker, true);
    } else {
      // Saved because the take overwrites query.sequence; successive ranges have to join without a
      // gap.
      uint32_t before = query.sequence;
      DivuVovChangedBlocks blocks;
      ASSERT_EQ(DivuVov_TakeChangedBlocks(handle, &query, &blocks), 0u);
      EXPECT_EQ(blocks.from.sequence, before);
      EXPECT_EQ(blocks.to.sequence, query.sequence);
      std::set<uint32_t> taken = Blocks(blocks.changes);
      EXPECT_EQ(blocks.changedSectors, taken.size() * 128);
      // Checks one direction only: a take may name blocks that were not written, but must not miss
      // one that was.
      for (uint32_t block : written) {
        EXPECT_TRUE(taken.count(block) != 0) << "block " << block << " at step " << step;
      }
      ChangeTracker_FreeChangeSet(blocks.changes);
      // The next take answers only for writes made from here on.
      written.clear();
      takes++;
    }
  }
  EXPECT_GT(takes, 50u);

  /* A failure sticks. */
  query.sequence = 0xFFFFFF00;
  DivuVovChangedBlocks blocks;
  EXPECT_EQ(TrackerCode(DivuVov_TakeChangedBlocks(handle, &query, &blocks)), CTK_UNKNOWN_EPOCH);
  // Putting back a sequence that was accepted at the start does not help: the earlier failure is
  // returned again.
  query.sequence = state.sequence;
  EXPECT_EQ(TrackerCode(DivuVov_TakeChangedBlocks(handle, &query, &blocks)), CTK_UNKNOWN_EPOCH);
  EXPECT_EQ(Code(DivuVov_TakeChangedBlocks(handle, nullptr, &blocks)), DIVUVOV_INVAL);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

}  // namespace
