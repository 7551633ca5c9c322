/*
 * The change tracker and its "-ctk" file: block sizes, marking, queries, change sets, areas,
 * flushes and the clean bit, strict opens and re-initialisation, damaged files, resize with
 * reblocking, moves of the file, and a model of random writes, epochs and commits in which no
 * query ever misses a write.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bitvector.h"
#include "changeTracker.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "endianness.h"
#include "objLib.h"
#include "treeJudge.h"

namespace {

// The per-block entries start right after the header, so this is both the expected header length
// and the offset of entry 0. A file for 6 blocks is 512 + 6 * 4 = 536 bytes long.
constexpr uint32_t kHeaderSize = 512;
constexpr uint32_t kMagic = 0xf61972a2;

/* The library creates tracking files as storage objects. */
class TrackerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body but still run TearDown, so DivuVov_Exit is
  // called even when the initialisation failed. TearDown also runs before dir_ is destroyed, so
  // the library is shut down while the directory still exists.
  void SetUp() override { ASSERT_TRUE(DivuVov_Init()); }
  void TearDown() override { DivuVov_Exit(); }

  std::string DiskPath() const { return dir_ / "disk.plax"; }
  // The tests spell this path out themselves instead of asking the tracker, so they also check how
  // the library derives it from DiskPath: "-ctk" goes in front of the extension.
  std::string TrackPath() const { return dir_ / "disk-ctk.plax"; }

  TempDir dir_;
};

// An in-memory selection of the header's fields, not an overlay of the file: the compiler's
// padding need not match the layout on disk, so the values are loaded one by one. The order of the
// members matters, because ReadHeaderFields fills them by position.
struct Header {
  uint32_t magic, version, headerSize;
  uint64_t diskSize;
  uint32_t current, lastChange, flags, blockSize, blockCount;
};

// Loads each field from its fixed little-endian offset: flags at 32, block size at 36, block count
// at 40. The damage tests patch these same offsets, so a layout change has to be made in both
// places. Bytes 8 to 11 are skipped. The last load ends at byte 44, so the input must be at least
// that long.
Header ReadHeaderFields(const std::string &bytes) {
  const auto *h = reinterpret_cast<const uint8_t *>(bytes.data());
  return {Endian_LoadLE32(h),      Endian_LoadLE32(h + 4),  Endian_LoadLE32(h + 12),
          Endian_LoadLE64(h + 16), Endian_LoadLE32(h + 24), Endian_LoadLE32(h + 28),
          Endian_LoadLE32(h + 32), Endian_LoadLE32(h + 36), Endian_LoadLE32(h + 40)};
}

// Each block has one 32-bit entry holding the sequence of the flush that last wrote it, or 0 if it
// never changed. Block 4 is read at 512 + 4 * 4 = 528. The caller must pass a block the file
// really covers.
uint32_t Entry(const std::string &bytes, uint32_t block) {
  return Endian_LoadLE32(bytes.data() + kHeaderSize + block * 4);
}

// Opening for both reading and writing keeps the existing content. With output alone the stream
// would truncate the file, and every patch would become a torn file instead of the single damaged
// field the test wants.
void PatchFile(const std::string &path, uint64_t offset, const std::string &bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void WriteText(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Encodes a value as the file stores it, lowest byte first, whatever the host's byte order.
// LE32(1024) gives the bytes 00 04 00 00, ready for PatchFile.
std::string LE32(uint32_t value) {
  std::string bytes(4, '\0');
  Endian_StoreLE32(bytes.data(), value);
  return bytes;
}

// Turns the bit vector into a set so that a failed comparison prints block numbers. It goes by the
// vector's own length, so a bit beyond the expected block count shows up too. The result is a copy
// and outlives the change set.
std::set<uint32_t> Blocks(const ChangeTrackerChangeSet *set) {
  std::set<uint32_t> blocks;
  for (uint32_t i = 0; i < set->blocks->numBits; i++) {
    if (BitVector_Test(set->blocks, i)) {
      blocks.insert(i);
    }
  }
  return blocks;
}

// An epoch as a client would keep it. The text identifies the tracker's history and the sequence a
// point within it. Queries need both, because after a re-initialisation the sequences start again
// from 0 under another text.
struct Id {
  char text[CHANGE_TRACKER_ID_SIZE] = {};
  uint32_t sequence = 0;
};

// Reads where the tracker stands without asking for a new change set, which is how it differs from
// Push. A sequence of 0 cannot be queried, so the tests that keep this result for a later query
// call ChangeTracker_Flush first.
Id State(ChangeTracker *tracker) {
  Id id;
  EXPECT_EQ(ChangeTracker_GetChangeId(tracker, id.text, &id.sequence), CTK_OK);
  return id;
}

// Starts a new change set and returns its id. Writes recorded after this call are what
// ChangedSince reports for that id, while earlier ones stay out of the answer.
Id Push(ChangeTracker *tracker) {
  Id id;
  EXPECT_EQ(ChangeTracker_PushChangeSet(tracker, nullptr, id.text, &id.sequence), CTK_OK);
  return id;
}

/* The blocks changed since an epoch, as the tracker answers. */
std::set<uint32_t> ChangedSince(ChangeTracker *tracker, const Id &id) {
  ChangeTrackerChangeSet *changes = nullptr;
  EXPECT_EQ(
      ChangeTracker_GetChanges(tracker, id.text, id.sequence, CHANGE_TRACKER_LATEST, &changes),
      CTK_OK);
  // The expectation above does not stop the test, so a refused query reaches this point with
  // nothing to read. Returning an empty set lets the caller's own comparison fail and the test go
  // on to its cleanup.
  if (changes == nullptr) {
    return {};
  }
  std::set<uint32_t> blocks = Blocks(changes);
  // The set carries a count beside its bits. Checking it here means every query made through this
  // helper also proves that the two agree.
  EXPECT_EQ(changes->changedBlocks, blocks.size());
  ChangeTracker_FreeChangeSet(changes);
  return blocks;
}

/* ---- Block size. ---- */

struct BlockSizeCase {
  const char *name;
  uint64_t diskSize;
  // In sectors, like the disk size. 0 leaves the choice to the library.
  uint64_t requested;
  uint32_t code;
  uint64_t blockSize;
  const char *logLine;
};

class BlockSizeTest : public TrackerTest, public ::testing::WithParamInterface<BlockSizeCase> {};

TEST_P(BlockSizeTest, ChosenOrRoundedOrRefused) {
  const BlockSizeCase &c = GetParam();
  // The capture has to exist before the tracker is created, since the choice or rounding of the
  // block size is logged during that call.
  LogCapture log;
  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Create(nullptr, c.diskSize, c.requested, &tracker), c.code);
  EXPECT_TRUE(log.Saw(c.logLine)) << c.logLine;
  // A refused creation hands out no tracker, so there is nothing to close and the checks below
  // would have nothing to work on.
  if (c.code != CTK_OK) {
    EXPECT_EQ(tracker, nullptr);
    return;
  }
  EXPECT_EQ(ChangeTracker_GetBlockSize(tracker), c.blockSize);
  // Without a disk path the tracker lives in memory only and therefore has no file to name.
  EXPECT_EQ(ChangeTracker_GetFileName(tracker), nullptr);
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
}

// The map holds at most 2097152 blocks. 268435456 sectors at 128 each fill it exactly. 1024
// sectors more would need 2097160 blocks, so the automatic choice doubles to 256, which needs
// 1048580. A size the caller gave is raised to the minimum of 128, but one whose map would be too
// large is refused and not doubled.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BlockSizeTest,
    ::testing::Values(BlockSizeCase{"AtTheLimitKeeps128", 268435456, 0, CTK_OK, 128,
                                    "Auto blocksize for size 268435456 is 128."},
                      BlockSizeCase{"OneMoreMegabyteDoubles", 268436480, 0, CTK_OK, 256,
                                    "Auto blocksize for size 268436480 is 256."},
                      BlockSizeCase{"EmptyDisk", 0, 0, CTK_OK, 128,
                                    "Auto blocksize for size 0 is 128."},
                      BlockSizeCase{"RoundedUpTo128", 1000, 64, CTK_OK, 128,
                                    "Rounding block size up to minimum of 128 sectors."},
                      BlockSizeCase{"GivenAndAllowed", 268436480, 256, CTK_OK, 256, ""},
                      BlockSizeCase{"GivenMapTooLarge", 268436480, 128, CTK_MAP_TOO_LARGE, 0, ""}),
    [](const ::testing::TestParamInfo<BlockSizeCase> &info) {
      // gtest builds the test's name from this, so the names must be unique within the suite and
      // free of spaces and punctuation.
      return std::string(info.param.name);
    });

TEST_F(TrackerTest, NewFileHasItsHeaderLengthAndInUseFlag) {
  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Create(DiskPath().c_str(), 1000, 0, &tracker), CTK_OK);
  EXPECT_EQ(std::string(ChangeTracker_GetFileName(tracker)), TrackPath());
  // The file is read while the tracker is still open: creation alone must already have written the
  // complete header and one entry per block.
  std::string bytes = FileBytes(TrackPath());
  ASSERT_EQ(bytes.size(), kHeaderSize + 8 * 4u); /* ceil(1000 / 128) = 8 blocks */
  Header header = ReadHeaderFields(bytes);
  EXPECT_EQ(header.magic, kMagic);
  EXPECT_EQ(header.version, 1u);
  EXPECT_EQ(header.headerSize, kHeaderSize);
  EXPECT_EQ(header.diskSize, 1000u);
  EXPECT_EQ(header.blockSize, 128u);
  EXPECT_EQ(header.blockCount, 8u);
  // Bit 0 of the flags is the clean bit. It stays clear as long as the tracker is open and is set
  // by the close, so a process that dies in between leaves a file that a later open can recognise.
  EXPECT_EQ(header.flags & 1, 0u);
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
  EXPECT_EQ(ReadHeaderFields(FileBytes(TrackPath())).flags & 1, 1u);
}

// A plain test without the fixture, so it starts and stops the library itself. Only the last dot
// begins the extension: "two.dots.plax" becomes "two.dots-ctk.plax", and a name without a dot gets
// the suffix at its end.
TEST(TrackerFileName, FollowsTheDiskPath) {
  ASSERT_TRUE(DivuVov_Init());
  TempDir dir;
  struct {
    std::string disk;
    std::string track;
  } cases[] = {{dir / "a.plax", dir / "a-ctk.plax"},
               {dir / "noext", dir / "noext-ctk"},
               {dir / "two.dots.plax", dir / "two.dots-ctk.plax"}};
  for (const auto &c : cases) {
    ChangeTracker *tracker = nullptr;
    ASSERT_EQ(ChangeTracker_Create(c.disk.c_str(), 256, 0, &tracker), CTK_OK);
    EXPECT_EQ(std::string(ChangeTracker_GetFileName(tracker)), c.track);
    // Unlink takes the place of Close here: it ends the tracker as well as deleting its file, so
    // the pointer must not be used or closed afterwards.
    EXPECT_EQ(ChangeTracker_Unlink(tracker), CTK_OK);
    EXPECT_FALSE(std::filesystem::exists(c.track));
  }
  DivuVov_Exit();
}

/* ---- Marking and queries. ---- */

TEST_F(TrackerTest, WritesMarkTheBlocksTheyTouch) {
  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Create(nullptr, 128 * 10, 0, &tracker), CTK_OK);
  struct {
    uint64_t start, count;
    std::set<uint32_t> blocks;
  } cases[] = {
      {128 * 3 + 50, 1, {3}},        /* one sector inside a block */
      {128 * 5 - 1, 2, {4, 5}},      /* across a boundary */
      {0, 128, {0}},                 /* exactly one block */
      {128 * 9 + 127, 1, {9}},       /* the last sector */
      {128 * 6, 128 * 3, {6, 7, 8}}, /* whole blocks */
      {128 * 9 + 100, 1000, {9}},    /* past the end: clipped */
  };
  for (const auto &c : cases) {
    // A new epoch for every case keeps the earlier writes out of the answer, so each case can
    // state just its own blocks. The second one writes sectors 639 and 640, the last of block 4
    // and the first of block 5. The clipped one starts at 1252 on a disk of 1280 sectors and so
    // stays in block 9.
    Id epoch = Push(tracker);
    ASSERT_EQ(ChangeTracker_RecordWrite(tracker, c.start, c.count), CTK_OK);
    EXPECT_EQ(ChangedSince(tracker, epoch), c.blocks) << c.start << "+" << c.count;
  }
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
}

// Each refusal has its own code, so a caller can tell a bad argument from an epoch of another
// history and from one the tracker no longer knows. The successful query at the start shows that
// the epoch itself is good and that the later refusals come from what was altered.
TEST_F(TrackerTest, QueriesRefuseWhatTheyCannotAnswer) {
  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Create(DiskPath().c_str(), 4096, 0, &tracker), CTK_OK);
  Id epoch = Push(tracker);
  ChangeTrackerChangeSet *changes = nullptr;
  ASSERT_EQ(ChangeTracker_GetChanges(tracker, epoch.text, epoch.sequence, CHANGE_TRACKER_LATEST,
                                     &changes),
            CTK_OK);
  ChangeTracker_FreeChangeSet(changes);

  // The lower bound lies above the upper one, so the range is refused as such, whether or not
  // those sequences exist.
  EXPECT_EQ(ChangeTracker_GetChanges(tracker, epoch.text, 3, 2, &changes), CTK_INVALID_RANGE);
  /* The file does not know what changed before tracking started. */
  EXPECT_EQ(ChangeTracker_GetChanges(tracker, epoch.text, 0, CHANGE_TRACKER_LATEST, &changes),
            CTK_UNKNOWN_EPOCH);
  Id other = epoch;
  // Changes the first character to a different digit, so the text keeps its form and length and
  // differs only in its value. The refusal is then about the identity and not about a malformed
  // id.
  other.text[0] = other.text[0] == '0' ? '1' : '0';
  EXPECT_EQ(ChangeTracker_GetChanges(tracker, other.text, epoch.sequence, CHANGE_TRACKER_LATEST,
                                     &changes),
            CTK_UUID_MISMATCH);
  EXPECT_EQ(ChangeTracker_CommitChangeSet(tracker, other.text, epoch.sequence), CTK_UUID_MISMATCH);
  EXPECT_EQ(ChangeTracker_CommitChangeSet(tracker, epoch.text, 999), CTK_UNKNOWN_EPOCH);
  // The variable still held the address of the set freed above, as freeing takes the pointer by
  // value. Finding null here shows that a refused query clears its output and leaves no stale
  // pointer behind.
  EXPECT_EQ(changes, nullptr);
  // The sequence is a 32-bit number and already above 0, since a query from it succeeded. Adding
  // 0xFFFFFFFF would carry it past the range: 1 would wrap to 0, and epochs would no longer be in
  // order. The step is refused instead.
  EXPECT_EQ(ChangeTracker_BumpEpoch(tracker, 0xFFFFFFFF), CTK_INVALID_RANGE);
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
}

// Three epochs with one write after each, to blocks 0, 1 and 2. The lower bound is inclusive and
// the upper one exclusive: the range from the first to the second holds only block 0, because
// block 1 was written after the second epoch had begun.
TEST_F(TrackerTest, EpochsBoundQueriesOnBothSides) {
  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Create(nullptr, 128 * 8, 0, &tracker), CTK_OK);
  Id first = Push(tracker);
  ChangeTracker_RecordWrite(tracker, 0, 1);
  Id second = Push(tracker);
  ChangeTracker_RecordWrite(tracker, 128, 1);
  Id third = Push(tracker);
  ChangeTracker_RecordWrite(tracker, 256, 1);
  EXPECT_EQ(ChangedSince(tracker, first), (std::set<uint32_t>{0, 1, 2}));
  EXPECT_EQ(ChangedSince(tracker, second), (std::set<uint32_t>{1, 2}));
  EXPECT_EQ(ChangedSince(tracker, third), (std::set<uint32_t>{2}));
  ChangeTrackerChangeSet *changes = nullptr;
  ASSERT_EQ(
      ChangeTracker_GetChanges(tracker, first.text, first.sequence, second.sequence, &changes),
      CTK_OK);
  EXPECT_EQ(Blocks(changes), (std::set<uint32_t>{0}));
  ChangeTracker_FreeChangeSet(changes);

  /* A commit folds the set's changes into the older one: nothing is lost. */
  ASSERT_EQ(ChangeTracker_CommitChangeSet(tracker, second.text, second.sequence), CTK_OK);
  EXPECT_EQ(ChangedSince(tracker, first), (std::set<uint32_t>{0, 1, 2}));
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
}

/* Committing the only pending set left the tracker without a set to record into, and dropped
 * its changes. */
TEST_F(TrackerTest, CommitOfTheOnlySetKeepsItsChangesAndRecording) {
  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Create(DiskPath().c_str(), 128 * 8, 0, &tracker), CTK_OK);
  ASSERT_EQ(ChangeTracker_Flush(tracker, true), CTK_OK);
  // The flush has moved the tracker to a sequence that can be queried. The set now recording goes
  // by this same number, which is why the pair can be given to the commit below as well as to the
  // queries.
  Id since = State(tracker);
  ChangeTracker_RecordWrite(tracker, 128 * 2, 1);
  ASSERT_EQ(ChangeTracker_CommitChangeSet(tracker, since.text, since.sequence), CTK_OK);
  // Recorded after the commit, so it proves that there is still a set to record into, while block
  // 2 proves that the committed changes were kept.
  ChangeTracker_RecordWrite(tracker, 128 * 5, 1);
  EXPECT_EQ(ChangedSince(tracker, since), (std::set<uint32_t>{2, 5}));
  ASSERT_EQ(ChangeTracker_Close(tracker), CTK_OK);
  // The query-only open starts from the file alone, so the check after it shows that both blocks
  // reached the disk on close and not only the sets in memory.
  ASSERT_EQ(ChangeTracker_Open(TrackPath().c_str(), DiskPath().c_str(), true, 128 * 8, &tracker),
            CTK_OK);
  EXPECT_EQ(ChangedSince(tracker, since), (std::set<uint32_t>{2, 5}));
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
}

// Taking a set from an epoch collects everything recorded since then, here blocks 0 and 7 from two
// sets, and removes it from the tracker. The upper sequence in the result is where the next take
// begins, so takes that follow one another leave no gap between them.
TEST_F(TrackerTest, TakeHandsOutASetAndStartsAFreshOne) {
  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Create(nullptr, 128 * 8, 0, &tracker), CTK_OK);
  Id epoch = Push(tracker);
  ChangeTracker_RecordWrite(tracker, 0, 1);
  Id newer = Push(tracker);
  ChangeTracker_RecordWrite(tracker, 128 * 7, 1);
  ChangeTrackerChangeSet *taken = nullptr;
  ASSERT_EQ(ChangeTracker_TakeChangeSet(tracker, epoch.text, epoch.sequence, &taken), CTK_OK);
  EXPECT_EQ(Blocks(taken), (std::set<uint32_t>{0, 7}));
  EXPECT_EQ(taken->changedBlocks, 2u);
  EXPECT_EQ(taken->sequence, epoch.sequence);
  // Copied before the set is freed, because the second take below needs it as its lower bound.
  uint32_t upper = taken->upperSequence;
  ChangeTracker_FreeChangeSet(taken);
  /* The newer set went with it; the fresh one is numbered with the upper bound. */
  EXPECT_EQ(ChangeTracker_CommitChangeSet(tracker, newer.text, newer.sequence), CTK_UNKNOWN_EPOCH);
  ChangeTracker_RecordWrite(tracker, 128 * 3, 1);
  ASSERT_EQ(ChangeTracker_TakeChangeSet(tracker, epoch.text, upper, &taken), CTK_OK);
  EXPECT_EQ(Blocks(taken), (std::set<uint32_t>{3}));
  ChangeTracker_FreeChangeSet(taken);
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
}

/* ---- Areas. ---- */

TEST_F(TrackerTest, ChangedAreasAreRunsCutAtTheDiskEnd) {
  // The disk has 128 * 9 + 40 = 1192 sectors, so its tenth block holds only 40. Neighbouring
  // changed blocks 1 and 2 come back as one area of 256 sectors, and the area of block 9 is cut to
  // 40 so that a caller copying it never reads past the disk.
  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Create(nullptr, 128 * 9 + 40, 0, &tracker), CTK_OK); /* 10 blocks */
  Id epoch = Push(tracker);
  ChangeTracker_RecordWrite(tracker, 128 * 1, 128 * 2); /* blocks 1, 2 */
  ChangeTracker_RecordWrite(tracker, 128 * 5, 1);       /* block 5 */
  ChangeTracker_RecordWrite(tracker, 128 * 9, 1);       /* block 9, partial */
  ChangeTrackerChangeSet *changes = nullptr;
  ASSERT_EQ(ChangeTracker_GetChanges(tracker, epoch.text, epoch.sequence, CHANGE_TRACKER_LATEST,
                                     &changes),
            CTK_OK);
  ChangeTrackerArea areas[8];
  uint32_t count = 0;
  uint64_t covered = 0;
  ASSERT_EQ(ChangeTracker_GetChangedAreas(changes, 0, 8, areas, &count, &covered), CTK_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(areas[0].startSector, 128u);
  EXPECT_EQ(areas[0].length, 256u);
  EXPECT_EQ(areas[1].startSector, 640u);
  EXPECT_EQ(areas[1].length, 128u);
  EXPECT_EQ(areas[2].startSector, 1152u);
  EXPECT_EQ(areas[2].length, 40u);
  // Covered counts the sectors searched from the start, not the changed ones. With room left for
  // more areas the search goes on to the disk's end, hence 1192 and not the 424 sectors that
  // changed.
  EXPECT_EQ(covered, 128u * 9 + 40);

  /* At most one: the search stops at the end of that area. */
  ASSERT_EQ(ChangeTracker_GetChangedAreas(changes, 200, 1, areas, &count, &covered), CTK_OK);
  ASSERT_EQ(count, 1u);
  // The area begins at its block's start, before the requested sector 200. Covered is still
  // counted from 200 to the run's end at 384, which gives 184, so start plus covered is where the
  // next call should begin.
  EXPECT_EQ(areas[0].startSector, 128u);
  EXPECT_EQ(covered, 384u - 200);
  /* Nothing after the last run: covered reaches the disk end. */
  ASSERT_EQ(ChangeTracker_GetChangedAreas(changes, 128 * 6, 8, areas, &count, &covered), CTK_OK);
  EXPECT_EQ(count, 1u);
  // From sector 768 to the end at 1192 there are 424 sectors. The one area found is block 9.
  EXPECT_EQ(covered, 128u * 3 + 40);
  // A start equal to the disk size is already outside, so a loop that advances by covered has to
  // stop when it reaches the end and not make one more call.
  EXPECT_EQ(ChangeTracker_GetChangedAreas(changes, 128 * 9 + 40, 8, areas, &count, &covered),
            CTK_PAST_END);
  ChangeTracker_FreeChangeSet(changes);
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
}

// Marking rounds outwards to every block touched, clearing rounds inwards to the blocks wholly
// inside. Both err towards reporting too much, so a partly handled block is never taken for
// unchanged.
TEST_F(TrackerTest, MarkingSetsTouchedBlocksAndClearsWholeOnes) {
  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Create(nullptr, 128 * 3 + 64, 0, &tracker), CTK_OK); /* 4 blocks */
  Id epoch = Push(tracker);
  ChangeTrackerChangeSet *set = nullptr;
  ASSERT_EQ(
      ChangeTracker_GetChanges(tracker, epoch.text, epoch.sequence, CHANGE_TRACKER_LATEST, &set),
      CTK_OK);
  // The steps build on each other, so their order matters. Step 1 covers sectors 100 to 159 and so
  // blocks 0 and 1. Step 4 covers 64 to 255, which is only half of block 0 but all of block 1, so
  // just block 1 is cleared.
  struct {
    ChangeTrackerArea area;
    bool set;
    std::set<uint32_t> after;
  } steps[] = {
      {{100, 60}, true, {0, 1}}, /* any sector of a block marks it */
      {{128 * 2, 128 + 64}, true, {0, 1, 2, 3}},
      {{0, 64}, false, {0, 1, 2, 3}},     /* half a block stays marked */
      {{64, 128 + 64}, false, {0, 2, 3}}, /* only block 1 lies wholly inside */
      {{128 * 3, 64}, false, {0, 2}},     /* up to the disk end: the partial block clears */
  };
  for (const auto &step : steps) {
    ASSERT_EQ(ChangeTracker_MarkAreas(set, &step.area, 1, step.set), CTK_OK);
    EXPECT_EQ(Blocks(set), step.after);
    EXPECT_EQ(set->changedBlocks, step.after.size());
  }
  // The disk ends at sector 448 and this area at 449. The whole area is refused, not clipped: the
  // set checked below is the same as before the call.
  ChangeTrackerArea past = {128 * 3, 65};
  EXPECT_EQ(ChangeTracker_MarkAreas(set, &past, 1, true), CTK_PAST_END);
  EXPECT_EQ(Blocks(set), (std::set<uint32_t>{0, 2}));

  ChangeTrackerChangeSet *other = nullptr;
  ASSERT_EQ(
      ChangeTracker_GetChanges(tracker, epoch.text, epoch.sequence, CHANGE_TRACKER_LATEST, &other),
      CTK_OK);
  ChangeTrackerArea one = {128, 1};
  ChangeTracker_MarkAreas(other, &one, 1, true);
  // The first set is added into the second, and only the second is checked for the result. The
  // count must be of the union, 3 blocks, not left at the 2 it had before.
  ASSERT_EQ(ChangeTracker_UnionChanges(other, set), CTK_OK);
  EXPECT_EQ(Blocks(set), (std::set<uint32_t>{0, 1, 2}));
  EXPECT_EQ(set->changedBlocks, 3u);
  ChangeTracker_FreeChangeSet(other);
  ChangeTracker_FreeChangeSet(set);
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
}

/* ---- The file. ---- */

TEST_F(TrackerTest, CloseMarksCleanAndEntriesHoldTheirFlushSequence) {
  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Create(DiskPath().c_str(), 128 * 6, 0, &tracker), CTK_OK);
  ChangeTracker_RecordWrite(tracker, 0, 1);
  // The forced flush writes the pending block and stamps its entry with the sequence current at
  // that moment. It leaves the clean bit clear, because the tracker stays in use.
  ASSERT_EQ(ChangeTracker_Flush(tracker, true), CTK_OK);
  std::string bytes = FileBytes(TrackPath());
  uint32_t firstFlush = ReadHeaderFields(bytes).current;
  EXPECT_EQ(Entry(bytes, 0), firstFlush);
  EXPECT_EQ(ReadHeaderFields(bytes).flags & 1, 0u);

  ChangeTracker_RecordWrite(tracker, 128 * 4, 1);
  ASSERT_EQ(ChangeTracker_Close(tracker), CTK_OK);
  bytes = FileBytes(TrackPath());
  Header header = ReadHeaderFields(bytes);
  EXPECT_EQ(header.flags & 1, 1u);
  // Closing flushes the second write under a later number. Block 0 was not written again and must
  // keep its older stamp: raising it would report the block as changed to queries from epochs in
  // between.
  EXPECT_GT(header.current, firstFlush);
  EXPECT_EQ(header.lastChange, header.current);
  EXPECT_EQ(Entry(bytes, 0), firstFlush);
  EXPECT_EQ(Entry(bytes, 4), header.current);
  for (uint32_t block : {1u, 2u, 3u, 5u}) {
    EXPECT_EQ(Entry(bytes, block), 0u);
  }
}

TEST_F(TrackerTest, PeriodicFlushRunsEvery100000Steps) {
  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Create(DiskPath().c_str(), 128 * 6, 0, &tracker), CTK_OK);
  ChangeTracker_RecordWrite(tracker, 0, 1);
  LogCapture log;
  // Calls with false only count towards the periodic flush. After 99999 of them the file still
  // shows 0 for the written block, and the next call, the 100000th, writes it.
  for (int i = 0; i < 99999; i++) {
    ASSERT_EQ(ChangeTracker_Flush(tracker, false), CTK_OK);
  }
  EXPECT_EQ(Entry(FileBytes(TrackPath()), 0), 0u);
  ASSERT_EQ(ChangeTracker_Flush(tracker, false), CTK_OK);
  EXPECT_TRUE(log.Saw("Periodic flush was triggered for \"" + TrackPath() + "\"."));
  EXPECT_NE(Entry(FileBytes(TrackPath()), 0), 0u);
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
}

/* A flush that changed no entry started no fresh set: the writes after it were stamped with the
 * flushed number, left out of every later flush, and missing after a reopen. */
TEST_F(TrackerTest, WritesAfterAFlushWithoutChangesAreNeverLost) {
  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Create(DiskPath().c_str(), 128 * 6, 0, &tracker), CTK_OK);
  ChangeTracker_RecordWrite(tracker, 0, 1);
  ASSERT_EQ(ChangeTracker_Flush(tracker, true), CTK_OK);
  ASSERT_EQ(ChangeTracker_Flush(tracker, true), CTK_OK); /* changes no entry */
  // Taken after the flush that changed nothing. Block 0 was flushed before this point and must
  // stay out of the answers, block 3 is written after it and must be in them.
  Id since = State(tracker);
  ChangeTracker_RecordWrite(tracker, 128 * 3, 1);
  EXPECT_EQ(ChangedSince(tracker, since), (std::set<uint32_t>{3}));
  ASSERT_EQ(ChangeTracker_Flush(tracker, true), CTK_OK);
  // The same question is asked three times: with the write only in memory, after its flush, and
  // after a reopen. The answer must not depend on where the change is held.
  EXPECT_EQ(ChangedSince(tracker, since), (std::set<uint32_t>{3}));
  ASSERT_EQ(ChangeTracker_Close(tracker), CTK_OK);
  ASSERT_EQ(ChangeTracker_Open(TrackPath().c_str(), DiskPath().c_str(), false, 128 * 6, &tracker),
            CTK_OK);
  EXPECT_EQ(ChangedSince(tracker, since), (std::set<uint32_t>{3}));
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
}

/* A tracker closed properly, then the file's flags as a crash would have left them. */
void MakeClosedFile(const std::string &diskPath, uint64_t diskSize, Id *epoch) {
  // The assertions return from this helper only, not from the calling test, and they need a
  // function returning void. That is why the epoch goes out through a pointer.
  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Create(diskPath.c_str(), diskSize, 0, &tracker), CTK_OK);
  ASSERT_EQ(ChangeTracker_Flush(tracker, true), CTK_OK);
  *epoch = State(tracker);
  // Sector 128 is the first of block 1. It is written after the epoch was read, so an intact file
  // answers a query from that epoch with exactly block 1.
  ChangeTracker_RecordWrite(tracker, 128, 1);
  ASSERT_EQ(ChangeTracker_Close(tracker), CTK_OK);
}

TEST_F(TrackerTest, StrictOpenRefusesAFileLeftInUse) {
  Id epoch;
  MakeClosedFile(DiskPath(), 128 * 6, &epoch);
  /* Closed properly, it opens and answers. */
  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Open(TrackPath().c_str(), DiskPath().c_str(), true, 128 * 6, &tracker),
            CTK_OK);
  EXPECT_EQ(ChangedSince(tracker, epoch), (std::set<uint32_t>{1}));
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);

  // Offset 32 holds the flags. Clearing them takes away the clean bit that the close had set and
  // leaves the entries as they were, so the refusal below can only come from that bit.
  PatchFile(TrackPath(), 32, LE32(0)); /* in use: never closed */
  std::string damaged = FileBytes(TrackPath());
  {
    LogCapture log;
    // The open still succeeds and returns a tracker that has to be closed. It is the queries that
    // fail, so a caller must not take CTK_OK from a query-only open as proof that the history can
    // be used.
    ASSERT_EQ(ChangeTracker_Open(TrackPath().c_str(), DiskPath().c_str(), true, 128 * 6, &tracker),
              CTK_OK);
    EXPECT_TRUE(log.Saw("Change tracking info is unclean. Queries will fail."));
  }
  ChangeTrackerChangeSet *changes = nullptr;
  EXPECT_EQ(ChangeTracker_GetChanges(tracker, epoch.text, epoch.sequence, CHANGE_TRACKER_LATEST,
                                     &changes),
            CTK_INVALID);
  EXPECT_EQ(ChangeTracker_GetChangeId(tracker, nullptr, nullptr), CTK_INVALID);
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
  /* A query-only open writes nothing. */
  EXPECT_EQ(FileBytes(TrackPath()), damaged);

  /* A writable open starts the file afresh: new id, sequence 0, nothing changed. */
  {
    LogCapture log;
    ASSERT_EQ(ChangeTracker_Open(TrackPath().c_str(), DiskPath().c_str(), false, 128 * 6, &tracker),
              CTK_OK);
    EXPECT_TRUE(log.Saw("Re-initializing change tracking."));
  }
  Id fresh = State(tracker);
  EXPECT_STRNE(fresh.text, epoch.text);
  EXPECT_EQ(fresh.sequence, 0u);
  EXPECT_EQ(std::string(ChangeTracker_GetFileName(tracker)), TrackPath());
  // A client that still holds the old epoch is told that the history is another one. Answering
  // with an empty set would make it skip block 1, which did change since then.
  EXPECT_EQ(ChangeTracker_GetChanges(tracker, epoch.text, epoch.sequence, CHANGE_TRACKER_LATEST,
                                     &changes),
            CTK_UUID_MISMATCH);
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
  std::string bytes = FileBytes(TrackPath());
  // The old mark of block 1 must be gone as well: its stamp belongs to the former numbering and
  // would mean nothing under the new id.
  for (uint32_t block = 0; block < 6; block++) {
    EXPECT_EQ(Entry(bytes, block), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(TrackPath() + "-tmp"));
}

// The file was closed properly, but for 768 sectors, and is opened for 896. A size change the
// tracker did not see leaves the entries without a reliable meaning, so a writable open gives the
// file a new id and the new size instead of extending it.
TEST_F(TrackerTest, OpenOfAnotherDiskSizeStartsAfresh) {
  Id epoch;
  MakeClosedFile(DiskPath(), 128 * 6, &epoch);
  ChangeTracker *tracker = nullptr;
  LogCapture log;
  ASSERT_EQ(ChangeTracker_Open(TrackPath().c_str(), DiskPath().c_str(), false, 128 * 7, &tracker),
            CTK_OK);
  EXPECT_TRUE(log.Saw("Change tracking info size mismatch. Need re-init"));
  EXPECT_STRNE(State(tracker).text, epoch.text);
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
  EXPECT_EQ(ReadHeaderFields(FileBytes(TrackPath())).diskSize, 128u * 7);
}

/* Damage to a file closed properly. */
struct DamageCase {
  const char *name;
  // Gets the path of the tracking file, which is closed at that moment, so the damage is not
  // overwritten by a later flush.
  std::function<void(const std::string &path)> damage;
  uint32_t code; /* of a query-only open; a writable one re-initialises on 14 */
};

class DamagedFileTest : public TrackerTest, public ::testing::WithParamInterface<DamageCase> {};

// Two outcomes are told apart. A file with a foreign signature or an unknown version is refused in
// both modes and keeps its bytes, since it may not be the library's to overwrite. Other damage
// opens as an invalid tracker in query-only mode and is rebuilt by a writable open.
TEST_P(DamagedFileTest, IsDetectedAtOpenAndNeverTrusted) {
  const DamageCase &c = GetParam();
  Id epoch;
  MakeClosedFile(DiskPath(), 128 * 6, &epoch);
  ChangeTracker *tracker = nullptr;
  // The file is first shown to open and answer correctly, so what fails later is due to the damage
  // and not to the way the file was made.
  ASSERT_EQ(ChangeTracker_Open(TrackPath().c_str(), DiskPath().c_str(), true, 128 * 6, &tracker),
            CTK_OK);
  EXPECT_EQ(ChangedSince(tracker, epoch), (std::set<uint32_t>{1}));
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);

  c.damage(TrackPath());
  std::string damaged = FileBytes(TrackPath());
  uint32_t code =
      ChangeTracker_Open(TrackPath().c_str(), DiskPath().c_str(), true, 128 * 6, &tracker);
  if (c.code != CTK_INVALID) {
    EXPECT_EQ(code, c.code);
    // The variable still held the tracker closed above, so null shows that a failed open resets
    // its output.
    EXPECT_EQ(tracker, nullptr);
    EXPECT_EQ(ChangeTracker_Open(TrackPath().c_str(), DiskPath().c_str(), false, 128 * 6, &tracker),
              c.code);
    EXPECT_EQ(FileBytes(TrackPath()), damaged);
    return;
  }
  ASSERT_EQ(code, CTK_OK);
  ChangeTrackerChangeSet *changes = nullptr;
  EXPECT_EQ(ChangeTracker_GetChanges(tracker, epoch.text, epoch.sequence, CHANGE_TRACKER_LATEST,
                                     &changes),
            CTK_INVALID);
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
  EXPECT_EQ(FileBytes(TrackPath()), damaged);

  ASSERT_EQ(ChangeTracker_Open(TrackPath().c_str(), DiskPath().c_str(), false, 128 * 6, &tracker),
            CTK_OK);
  Id fresh = State(tracker);
  EXPECT_STRNE(fresh.text, epoch.text);
  // The re-initialised tracker must also accept writes and close cleanly at the full length of 6
  // entries, even where the damage had cut the file short.
  ChangeTracker_RecordWrite(tracker, 128 * 5, 1);
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
  std::string bytes = FileBytes(TrackPath());
  EXPECT_EQ(bytes.size(), kHeaderSize + 6 * 4u);
  EXPECT_EQ(ReadHeaderFields(bytes).flags & 1, 1u);
}

// One case per check made on opening. TornArray leaves 2 of the 6 entries, and TornHeader leaves
// 100 bytes, enough for the fields read here but not for the 512-byte header.
// EntryAboveCurrentSequence patches block 2 with a stamp higher than any flush so far, which no
// proper run could have written.
INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedFileTest,
    ::testing::Values(
        DamageCase{"BadMagic", [](const std::string &p) { PatchFile(p, 0, LE32(0x12345678)); },
                   CTK_BAD_SIGNATURE},
        DamageCase{"NewerVersion", [](const std::string &p) { PatchFile(p, 4, LE32(2)); },
                   CTK_UNKNOWN_VERSION},
        DamageCase{"TornArray",
                   [](const std::string &p) { std::filesystem::resize_file(p, kHeaderSize + 8); },
                   CTK_INVALID},
        DamageCase{"TornHeader", [](const std::string &p) { std::filesystem::resize_file(p, 100); },
                   CTK_INVALID},
        DamageCase{"HeaderSizeField", [](const std::string &p) { PatchFile(p, 12, LE32(1024)); },
                   CTK_INVALID},
        DamageCase{"ZeroBlockSize", [](const std::string &p) { PatchFile(p, 36, LE32(0)); },
                   CTK_INVALID},
        DamageCase{"BlockCountOffGeometry",
                   [](const std::string &p) { PatchFile(p, 40, LE32(0x7FFFFFFF)); }, CTK_INVALID},
        DamageCase{"EntryAboveCurrentSequence",
                   [](const std::string &p) { PatchFile(p, kHeaderSize + 8, LE32(0xFFFFFF00)); },
                   CTK_INVALID}),
    [](const ::testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

// A missing file is handled like a damaged one: the query-only open succeeds with an invalid
// tracker, and it must not create the file as a side effect.
TEST_F(TrackerTest, MissingFileIsInvalid) {
  ChangeTracker *tracker = nullptr;
  LogCapture log;
  ASSERT_EQ(ChangeTracker_Open(TrackPath().c_str(), DiskPath().c_str(), true, 1000, &tracker),
            CTK_OK);
  EXPECT_TRUE(log.Saw("Change tracking file " + TrackPath() + " is missing."));
  EXPECT_EQ(ChangeTracker_GetChangeId(tracker, nullptr, nullptr), CTK_INVALID);
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
  EXPECT_FALSE(std::filesystem::exists(TrackPath()));
}

/* ---- Resize. ---- */

TEST_F(TrackerTest, GrowthPastTheMapLimitReblocksTheFile) {
  /* 2097152 blocks of 128; growing by one megabyte doubles the block size. */
  const uint64_t size = 268435456;
  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Create(DiskPath().c_str(), size, 0, &tracker), CTK_OK);
  ASSERT_EQ(ChangeTracker_Flush(tracker, true), CTK_OK);
  Id epoch = State(tracker);
  ChangeTracker_RecordWrite(tracker, 128 * 10, 1); /* old blocks 10 and 11 -> new block 5 */
  ASSERT_EQ(ChangeTracker_Flush(tracker, true), CTK_OK);
  // Block 10 is flushed before block 11 is written, so the two old blocks that become new block 5
  // carry different stamps. This one, the smaller, is kept for the comparison after the resize.
  uint32_t firstLabel = Entry(FileBytes(TrackPath()), 10);
  ChangeTracker_RecordWrite(tracker, 128 * 11, 1);
  ChangeTracker_RecordWrite(tracker, 128 * 4097, 1); /* new block 2048, second chunk */
  ChangeTracker_RecordWrite(tracker, size - 1, 1);   /* the last old block */
  {
    LogCapture log;
    ASSERT_EQ(ChangeTracker_Resize(tracker, size + 1024), CTK_OK);
    EXPECT_TRUE(log.Saw("Resized change tracking block size from 128 to 256"));
  }
  EXPECT_EQ(ChangeTracker_GetBlockSize(tracker), 256u);
  // The last old block, 2097151, is joined with its neighbour into block 1048575. Likewise old
  // block 4097 becomes 4097 / 2 = 2048.
  const uint32_t lastOld = static_cast<uint32_t>((size - 1) / 256);
  EXPECT_EQ(ChangedSince(tracker, epoch), (std::set<uint32_t>{5, 2048, lastOld}));

  /* After the resize a write beyond the old end lands in the sets' grown vectors. */
  ChangeTracker_RecordWrite(tracker, size + 1000, 24);
  // The grown disk ends at sector 268436479, which lies in block 1048579, so there are 1048580
  // blocks. The write above covers the last 24 sectors and marks just this one.
  const uint32_t newLast = static_cast<uint32_t>((size + 1023) / 256);
  EXPECT_EQ(ChangedSince(tracker, epoch), (std::set<uint32_t>{5, 2048, lastOld, newLast}));
  ASSERT_EQ(ChangeTracker_Close(tracker), CTK_OK);

  std::string bytes = FileBytes(TrackPath());
  Header header = ReadHeaderFields(bytes);
  EXPECT_EQ(header.blockSize, 256u);
  EXPECT_EQ(header.blockCount, newLast + 1);
  EXPECT_EQ(header.diskSize, size + 1024);
  ASSERT_EQ(bytes.size(), kHeaderSize + 4u * (newLast + 1));
  // The merged entry has to take the later stamp. With the earlier one, a query from an epoch
  // between the two writes would miss the change to old block 11.
  EXPECT_GT(Entry(bytes, 5), firstLabel); /* the larger of the pair */
  // Counts over the whole map, since a stray entry anywhere would be reported as a change. The
  // four expected are blocks 5, 2048, 1048575 and 1048579.
  uint32_t nonZero = 0;
  for (uint32_t block = 0; block <= newLast; block++) {
    nonZero += Entry(bytes, block) != 0 ? 1 : 0;
  }
  /* Nothing of the old layout is left beyond the rebuilt entries. */
  EXPECT_EQ(nonZero, 4u);

  ASSERT_EQ(
      ChangeTracker_Open(TrackPath().c_str(), DiskPath().c_str(), false, size + 1024, &tracker),
      CTK_OK);
  EXPECT_EQ(ChangedSince(tracker, epoch), (std::set<uint32_t>{5, 2048, lastOld, newLast}));
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
}

/* A memory-only tracker kept its old block count while the disk grew: a write past the old end
 * set a bit outside the set's vector. */
TEST_F(TrackerTest, ResizeKeepsPendingSetsInStepWithTheDisk) {
  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Create(nullptr, 128 * 4, 0, &tracker), CTK_OK);
  Id epoch = Push(tracker);
  ChangeTracker_RecordWrite(tracker, 128 * 3, 1);
  Id later = Push(tracker);
  ChangeTracker_RecordWrite(tracker, 0, 1);
  ASSERT_EQ(ChangeTracker_Resize(tracker, 128 * 40), CTK_OK);
  // Block 39 exists only since the resize. Both queries must report it, the one from the older
  // epoch and the one from the later, which leaves out block 3 because that was written before it.
  ChangeTracker_RecordWrite(tracker, 128 * 39, 128);
  EXPECT_EQ(ChangedSince(tracker, epoch), (std::set<uint32_t>{0, 3, 39}));
  EXPECT_EQ(ChangedSince(tracker, later), (std::set<uint32_t>{0, 39}));
  // The commit joins sets that were started when the disk had 4 blocks with bits set at 40, so all
  // pending sets must have been brought to the same length.
  ASSERT_EQ(ChangeTracker_CommitChangeSet(tracker, later.text, later.sequence), CTK_OK);
  EXPECT_EQ(ChangedSince(tracker, epoch), (std::set<uint32_t>{0, 3, 39}));
  /* And shrinking drops what lies beyond the new end. */
  ASSERT_EQ(ChangeTracker_Resize(tracker, 128 * 2), CTK_OK);
  // Sector 4992 lies beyond the disk's new end at 256, so the write marks nothing. Blocks 3 and 39
  // were dropped by the shrink, which leaves only block 0 from before.
  ChangeTracker_RecordWrite(tracker, 128 * 39, 1);
  EXPECT_EQ(ChangedSince(tracker, epoch), (std::set<uint32_t>{0}));
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
}

/* ---- Moves of the file. ---- */

TEST_F(TrackerTest, RenameMovesTheFileUnlessTheTargetExists) {
  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Create(DiskPath().c_str(), 1000, 0, &tracker), CTK_OK);
  std::string other = dir_ / "other.plax";
  // Occupies the name the tracker would move to. The caller passes the path of a disk, and the
  // tracking name is derived from it, so it is this file that blocks the rename and not
  // "other.plax".
  WriteText(dir_ / "other-ctk.plax", "x");
  EXPECT_EQ(ChangeTracker_Rename(tracker, other.c_str(), false), CTK_TARGET_EXISTS);
  std::filesystem::remove(dir_ / "other-ctk.plax");
  // The refused attempt must leave the tracker usable under its old name, so the same call
  // succeeds once the target is gone.
  ASSERT_EQ(ChangeTracker_Rename(tracker, other.c_str(), false), CTK_OK);
  EXPECT_EQ(std::string(ChangeTracker_GetFileName(tracker)), dir_ / "other-ctk.plax");
  EXPECT_FALSE(std::filesystem::exists(TrackPath()));
  // The tracker must go on working with the moved file: the clean bit set by the close is looked
  // for under the new name.
  ChangeTracker_RecordWrite(tracker, 0, 1);
  ASSERT_EQ(ChangeTracker_Close(tracker), CTK_OK);
  EXPECT_EQ(ReadHeaderFields(FileBytes(dir_ / "other-ctk.plax")).flags & 1, 1u);
}

TEST_F(TrackerTest, CopyKeepsTheHistoryForTheNewDisk) {
  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Create(DiskPath().c_str(), 128 * 8, 0, &tracker), CTK_OK);
  ASSERT_EQ(ChangeTracker_Flush(tracker, true), CTK_OK);
  Id epoch = State(tracker);
  // Not flushed before the copy is made, so the copy shows block 2 only if pending changes are
  // carried over too.
  ChangeTracker_RecordWrite(tracker, 128 * 2, 1);
  std::string clone = dir_ / "clone.plax";
  ChangeTracker *copy = nullptr;
  ASSERT_EQ(ChangeTracker_Copy(tracker, clone.c_str(), &copy), CTK_OK);
  EXPECT_EQ(std::string(ChangeTracker_GetFileName(copy)), dir_ / "clone-ctk.plax");
  // The original's epoch is accepted by the copy, which means the copy keeps the id. A client can
  // go on from the disk it knew to the clone without starting again.
  EXPECT_EQ(ChangedSince(copy, epoch), (std::set<uint32_t>{2}));
  ChangeTracker *again = nullptr;
  EXPECT_EQ(ChangeTracker_Copy(tracker, clone.c_str(), &again), CTK_TARGET_EXISTS);
  EXPECT_EQ(ChangeTracker_Close(copy), CTK_OK);
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
}

TEST_F(TrackerTest, MergeMarksTheSourcesChangesInTheDestination) {
  ChangeTracker *source = nullptr;
  ChangeTracker *destination = nullptr;
  ASSERT_EQ(ChangeTracker_Create(nullptr, 128 * 8, 0, &source), CTK_OK);
  ASSERT_EQ(ChangeTracker_Create(DiskPath().c_str(), 128 * 8, 0, &destination), CTK_OK);
  Id from = Push(source);
  ChangeTracker_RecordWrite(source, 128 * 6, 1);
  ASSERT_EQ(ChangeTracker_Flush(destination, true), CTK_OK);
  Id since = State(destination);
  ChangeTracker_RecordWrite(destination, 0, 1);
  // The source is numbered independently of the destination, so its changes cannot keep their
  // stamps. They are recorded as new changes of the destination and therefore appear in a query
  // from an epoch taken there before the merge, next to its own write.
  ASSERT_EQ(ChangeTracker_Merge(source, from.sequence, destination), CTK_OK);
  EXPECT_EQ(ChangedSince(destination, since), (std::set<uint32_t>{0, 6}));
  ASSERT_EQ(ChangeTracker_Close(destination), CTK_OK);
  ASSERT_EQ(
      ChangeTracker_Open(TrackPath().c_str(), DiskPath().c_str(), true, 128 * 8, &destination),
      CTK_OK);
  EXPECT_EQ(ChangedSince(destination, since), (std::set<uint32_t>{0, 6}));
  EXPECT_EQ(ChangeTracker_Close(destination), CTK_OK);
  EXPECT_EQ(ChangeTracker_Close(source), CTK_OK);
}

TEST_F(TrackerTest, EndOfACombineTakesTheOtherFileMarkedClean) {
  ChangeTracker *tracker = nullptr;
  ChangeTracker *other = nullptr;
  std::string otherDisk = dir_ / "other.plax";
  ASSERT_EQ(ChangeTracker_Create(DiskPath().c_str(), 128 * 8, 0, &tracker), CTK_OK);
  ASSERT_EQ(ChangeTracker_Create(otherDisk.c_str(), 128 * 8, 0, &other), CTK_OK);
  ASSERT_EQ(ChangeTracker_Flush(other, true), CTK_OK);
  Id since = State(other);
  ChangeTracker_RecordWrite(other, 128 * 7, 1);
  // Ends the first tracker, so its pointer is free to be reused by the open below, while the other
  // one stays open and is unlinked at the end.
  ASSERT_EQ(ChangeTracker_EndCombine(tracker, other, true), CTK_OK);
  EXPECT_FALSE(std::filesystem::exists(TrackPath() + "-tmp"));
  ASSERT_EQ(ChangeTracker_Open(TrackPath().c_str(), DiskPath().c_str(), true, 128 * 8, &tracker),
            CTK_OK);
  // The epoch came from the other tracker. That it is accepted here shows the file now carries
  // that tracker's id. The query-only open could answer only because the file was marked clean,
  // although its source was still in use.
  EXPECT_EQ(ChangedSince(tracker, since), (std::set<uint32_t>{7}));
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
  EXPECT_EQ(ChangeTracker_Unlink(other), CTK_OK);
}

/* The end of a combine under a judge moves only the file it made to the tracker's name: a link
 * at that name is replaced as the link (its target keeps its bytes), and a file another put at the
 * temporary's name once the combined file is marked is never taken for it (it stays where it was
 * put, and the tracker's name never shows it). */
TEST_F(TrackerTest, TheEndOfACombineMovesOnlyTheFileItMade) {
  struct Case {
    const char *name;
    bool linkAtName;
    bool swapTemporary;
  };
  // Static, because the hook installed below captures nothing: a lambda can use static locals
  // without a capture. They keep their values between the two cases, so each round sets them again
  // before use.
  static std::string trackName;
  static std::string temporaryName;
  static std::string hersName;
  static bool swapped;
  int index = 0;
  for (const Case &c : {Case{"a link at the tracker's name", true, false},
                        Case{"a file put at the temporary's name", false, true}}) {
    SCOPED_TRACE(c.name);
    // Resolves any links in the temporary directory's own path, so the only link met on the way to
    // the tracker's name is the one a case creates. Each case gets a numbered directory of its own
    // and finds no files of the previous one.
    std::filesystem::path base = std::filesystem::canonical(dir_.path()) / std::to_string(index++);
    std::filesystem::create_directory(base);
    std::string disk = base / "disk.plax";
    std::string victim = base / "victim";
    // Longer than the 512-byte header, so anything written through the link would change bytes
    // that are compared afterwards.
    std::string victimBytes(600, 'v');
    WriteText(victim, victimBytes);
    trackName = base / "disk-ctk.plax";
    temporaryName = trackName + "-tmp";
    hersName = base / "hers";
    swapped = false;
    ChangeTracker *tracker = nullptr;
    ChangeTracker *other = nullptr;
    ASSERT_EQ(ChangeTracker_Create(disk.c_str(), 128 * 8, 0, &tracker), CTK_OK);
    ASSERT_EQ(ChangeTracker_Create((base / "other.plax").c_str(), 128 * 8, 0, &other), CTK_OK);
    ChangeTracker_RecordWrite(other, 128 * 7, 1);
    // Replaces the real tracking file by a link while the tracker is open. The combine has to put
    // its file in the place of this link and must not follow it.
    if (c.linkAtName) {
      std::filesystem::remove(trackName);
      std::filesystem::create_symlink(victim, trackName);
    }
    if (c.swapTemporary) {
      // Once the combined file is whole, the move's judge of the tracker's name is the last
      // step before the move.
      objLib_BeforeJudgedOpenHook = [](const char *path) {
        std::error_code ignored;
        // The hook acts once, and only when the tracker's own name is about to be opened. A
        // temporary still shorter than the header is not finished yet, so the swap waits for a
        // later call.
        if (swapped || trackName != path ||
            std::filesystem::file_size(temporaryName, ignored) <
                static_cast<uintmax_t>(kHeaderSize)) {
          return;
        }
        swapped = true;
        WriteText(hersName, "hers");
        // The rename replaces the temporary in one step. The name then leads to another file, so
        // only a check of the file itself, not of its name, can notice the difference.
        std::filesystem::rename(hersName, temporaryName);
      };
    }
    std::string root = base;
    // The root is passed by address and must live until the judge is removed. No fatal assertion
    // stands between setting the judge and clearing it and the hook, so neither can leak into
    // later tests.
    ObjLib_SetPathJudge(TreeJudge, &root, nullptr, nullptr);
    uint32_t code = ChangeTracker_EndCombine(tracker, other, true);
    ObjLib_SetPathJudge(nullptr, nullptr, nullptr, nullptr);
    objLib_BeforeJudgedOpenHook = nullptr;
    EXPECT_EQ(FileBytes(victim), victimBytes);
    EXPECT_FALSE(std::filesystem::is_symlink(trackName));
    EXPECT_NE(FileBytes(trackName), "hers");
    if (c.swapTemporary) {
      // Without this check the case would pass even if the hook had never fired and nothing had
      // been swapped.
      EXPECT_TRUE(swapped);
      EXPECT_NE(code, CTK_OK);
      EXPECT_EQ(FileBytes(temporaryName), "hers");
    } else {
      EXPECT_EQ(code, CTK_OK);
      EXPECT_EQ(ReadHeaderFields(FileBytes(trackName)).magic, kMagic);
    }
    // Only the other tracker is closed: EndCombine has ended the first one, also in the case where
    // it returned an error.
    EXPECT_EQ(ChangeTracker_Close(other), CTK_OK);
  }
}

TEST_F(TrackerTest, TrackerForANewDisk) {
  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Create(DiskPath().c_str(), 128 * 8, 256, &tracker), CTK_OK);
  std::string newDisk = dir_ / "new.plax";
  ChangeTracker *created = nullptr;
  ASSERT_EQ(ChangeTracker_CreateForNewDisk(tracker, newDisk.c_str(), true, false, &created),
            CTK_OK);
  ASSERT_NE(created, nullptr);
  // The block size comes from the source tracker. The automatic choice for 1024 sectors would have
  // been 128, so 256 cannot have come from there.
  EXPECT_EQ(ChangeTracker_GetBlockSize(created), 256u);
  ASSERT_EQ(ChangeTracker_Close(created), CTK_OK);
  ChangeTracker *resumed = nullptr;
  ASSERT_EQ(ChangeTracker_CreateForNewDisk(tracker, newDisk.c_str(), false, true, &resumed),
            CTK_OK);
  ASSERT_NE(resumed, nullptr);
  EXPECT_EQ(ChangeTracker_Close(resumed), CTK_OK);
  ChangeTracker *none = nullptr;
  // With neither creating nor resuming asked for, the call succeeds and hands out nothing, so
  // callers have to test the pointer as well as the code.
  EXPECT_EQ(ChangeTracker_CreateForNewDisk(tracker, newDisk.c_str(), false, false, &none), CTK_OK);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);

  /* Without a file, resuming removes a stale tracking file of the new disk. */
  ASSERT_EQ(ChangeTracker_Create(nullptr, 128 * 8, 0, &tracker), CTK_OK);
  ASSERT_EQ(ChangeTracker_CreateForNewDisk(tracker, newDisk.c_str(), false, true, &none), CTK_OK);
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new-ctk.plax"));
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
}

TEST(ChangeTrackerErr2String, TextsAndTheRangeEnd) {
  EXPECT_STREQ(ChangeTracker_Err2String(CTK_OK), "Change tracking encountered no errors");
  EXPECT_STREQ(ChangeTracker_Err2String(CTK_INVALID), "Change tracking invalid or disk in use");
  EXPECT_STREQ(ChangeTracker_Err2String(CTK_DISK_SIZE_MISMATCH), "Mismatching disk size");
  // A number beyond the known codes yields a fixed text, so the result can be printed for whatever
  // value a caller holds.
  EXPECT_STREQ(ChangeTracker_Err2String(23), "Invalid change tracker error code");
}

/* ---- The model: random writes, epochs, commits, flushes and reopens. ---- */

struct ModelParams {
  const char *name;
  bool withFile;
  uint32_t seed;
};

class ChangeTrackerModelTest : public TrackerTest,
                               public ::testing::WithParamInterface<ModelParams> {};

/* Every query from an epoch the tracker handed out returns at least every block written since. */
TEST_P(ChangeTrackerModelTest, NoQueryMissesAWrite) {
  const ModelParams &p = GetParam();
  // 38477 sectors: 300 whole blocks and one of 77 sectors, so that the partial block at the end is
  // exercised too.
  const uint64_t diskSize = 128 * 300 + 77;
  const uint32_t blockCount = 301;
  std::mt19937 random(p.seed);
  // A plain remainder instead of a standard distribution. The output of mt19937 is fixed by the
  // standard but that of the distributions is not, so a failing seed gives the same run on every
  // platform.
  auto pick = [&](uint32_t bound) { return static_cast<uint32_t>(random() % bound); };

  ChangeTracker *tracker = nullptr;
  ASSERT_EQ(ChangeTracker_Create(p.withFile ? DiskPath().c_str() : nullptr, diskSize, 0, &tracker),
            CTK_OK);
  struct Epoch {
    Id id;
    std::set<uint32_t> written; /* blocks written since the epoch was handed out */
  };
  std::vector<Epoch> epochs;
  uint32_t queries = 0;
  for (int step = 0; step < 4000; step++) {
    uint32_t action = pick(100);
    if (action < 55) {
      uint64_t start = pick(static_cast<uint32_t>(diskSize));
      uint64_t count = 1 + pick(action < 5 ? 2000 : 300);
      // The model adds every block from start to end without clipping, so the write has to stay
      // inside the disk. From sector 38470, for example, only 7 sectors remain.
      count = std::min(count, diskSize - start);
      ASSERT_EQ(ChangeTracker_RecordWrite(tracker, start, count), CTK_OK);
      // The write is added to every epoch handed out so far, because it happened after all of
      // them. This is the lower limit each later answer is held to.
      for (Epoch &epoch : epochs) {
        for (uint64_t block = start / 128; block <= (start + count - 1) / 128; block++) {
          epoch.written.insert(static_cast<uint32_t>(block));
        }
      }
    } else if (action < 63) {
      epochs.push_back({Push(tracker), {}});
    } else if (action < 68) {
      Id state = State(tracker);
      if (state.sequence != 0) { /* sequence 0 cannot be queried */
        epochs.push_back({state, {}});
      }
    } else if (action < 78 && !epochs.empty()) {
      // The committed epoch stays in the list and is still queried later, so a commit that dropped
      // changes instead of folding them would be caught. As long as there are no epochs, actions
      // 68 to 77 fall through to the flush below.
      const Epoch &epoch = epochs[pick(static_cast<uint32_t>(epochs.size()))];
      uint32_t code = ChangeTracker_CommitChangeSet(tracker, epoch.id.text, epoch.id.sequence);
      /* A flush may have taken the set already. */
      EXPECT_TRUE(code == CTK_OK || code == CTK_UNKNOWN_EPOCH) << code;
    } else if (action < 83) {
      ASSERT_EQ(ChangeTracker_Flush(tracker, true), CTK_OK);
    } else if (action < 85) {
      ASSERT_EQ(ChangeTracker_BumpEpoch(tracker, 1 + pick(5)), CTK_OK);
    } else if (action < 87 && p.withFile) {
      // The epochs are kept across the reopen, so from here on their history has to come from the
      // file. In a memory-only run, actions 85 and 86 fall through to the query instead.
      ASSERT_EQ(ChangeTracker_Close(tracker), CTK_OK);
      ASSERT_EQ(
          ChangeTracker_Open(TrackPath().c_str(), DiskPath().c_str(), false, diskSize, &tracker),
          CTK_OK);
    } else if (!epochs.empty()) {
      const Epoch &epoch = epochs[pick(static_cast<uint32_t>(epochs.size()))];
      std::set<uint32_t> answer = ChangedSince(tracker, epoch.id);
      // The check goes one way only. An answer may hold more than was written, since commits and
      // flushes merge ranges, and that costs a client extra copying. A missing block would cost it
      // data.
      for (uint32_t block : epoch.written) {
        ASSERT_TRUE(answer.count(block) != 0)
            << "block " << block << " written since epoch " << epoch.id.sequence
            << " is missing at step " << step;
      }
      for (uint32_t block : answer) {
        ASSERT_LT(block, blockCount);
      }
      queries++;
    }
  }
  // Guards against a run that checks nothing. Actions 87 to 99 are queries, about 13 in 100, so
  // 4000 steps give roughly 520 of them.
  EXPECT_GT(queries, 100u);
  EXPECT_EQ(ChangeTracker_Close(tracker), CTK_OK);
}

// Only the runs with a file reach the close and reopen. The memory runs take the same steps
// without one, so a failure in just one group points to where the fault lies.
INSTANTIATE_TEST_SUITE_P(
    Seeds, ChangeTrackerModelTest,
    ::testing::Values(ModelParams{"FileSeed1", true, 1}, ModelParams{"FileSeed2", true, 2},
                      ModelParams{"FileSeed3", true, 3}, ModelParams{"MemorySeed1", false, 1},
                      ModelParams{"MemorySeed2", false, 2}),
    [](const ::testing::TestParamInfo<ModelParams> &info) { return std::string(info.param.name); });

}  // namespace
