/*
 * The sparse checker and its repair on files made by the sparse writer and then damaged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "memaligned.h"
#include "sparseCheck.h"
#include "sparseTestSupport.h"

namespace {

// unique_ptr does not call its deleter for a null pointer, so a check that reports nothing needs
// no special case, and every early return from a failed ASSERT still frees the result.
struct ResultFree {
  void operator()(SparseCheckerResult *result) const { SparseCheckerFreeResult(result); }
};
using ResultPtr = std::unique_ptr<SparseCheckerResult, ResultFree>;

/* A disk of two 512-entry tables of 8-sector grains: redundant directory at 1, directory at 10,
 * grains from sector 24. */
class SparseCheckerTest : public SparseExtentFixture {
 protected:
  // The counter in the name gives each call its own file, so a test that loops over Create never
  // reopens the disk damaged in an earlier round. With the defaults, 8192 sectors / 8 per grain =
  // 1024 grains, which is two tables of 512 entries.
  void Create(uint64_t capacity = 8192, uint64_t grainSize = 8) {
    diskPath_ = dir_ / ("disk" + std::to_string(disks_++));
    SparseExtentCreateParams params = MonolithicParams(diskPath_, capacity, grainSize);
    CreateAndOpen(params);
  }

  uint64_t GrainSize() const { return extent_.header.grainSize; }
  uint64_t GDSectors() const { return Sparse_GDSectors(SparseExtentNumGTs(&extent_)); }
  uint64_t GTSectors() const { return Sparse_GTSectors(extent_.header.numGTEsPerGT); }

  // Length of the open file in bytes, asked through the handle. It hides the global function of
  // the same name, which returns a file's contents; tests that compare contents therefore write
  // ::FileBytes.
  uint64_t FileBytes() {
    uint64_t size = 0;
    EXPECT_TRUE(ObjLib_IsSuccess(ObjLib_GetSize(handle_, &size)));
    return size;
  }

  // Computes the place from the header and never follows a directory entry, so it stays right
  // after a test has damaged the directory. Tables lie back to back behind their directory: for
  // the primary copy of GT 1, entry 9, on the default disk that is (10 + 1 + 4) * 512 + 9 * 4 =
  // byte 7716.
  uint64_t EntryOffset(bool redundant, uint64_t gt, uint32_t entry) const {
    uint64_t base = redundant ? extent_.header.rgdOffset : extent_.header.gdOffset;
    return (base + GDSectors() + gt * GTSectors()) * 512 + entry * 4;
  }

  // Writes one raw little-endian entry with no check of its value, and touches one copy only,
  // which is how tests make the two copies disagree. The ASSERT leaves just this helper; the
  // calling test runs on.
  void SetEntry(bool redundant, uint64_t gt, uint32_t entry, uint32_t value) {
    uint8_t bytes[4];
    Endian_StoreLE32(bytes, value);
    ASSERT_TRUE(DivuVov_IsSuccess(
        SparseExtentWriteBytes(handle_, EntryOffset(redundant, gt, entry), bytes, 4)));
  }
  void SetBoth(uint64_t gt, uint32_t entry, uint32_t gte, uint32_t rgte) {
    SetEntry(false, gt, entry, gte);
    SetEntry(true, gt, entry, rgte);
  }

  // The buffer starts at zero so that a failed read does not turn indeterminate bytes into an
  // entry. EXPECT is used because a gtest ASSERT needs a function returning void.
  uint32_t Entry(bool redundant, uint64_t gt, uint32_t entry) {
    uint8_t bytes[4] = {};
    EXPECT_TRUE(DivuVov_IsSuccess(
        SparseExtentReadBytes(handle_, EntryOffset(redundant, gt, entry), bytes, 4)));
    return Endian_LoadLE32(bytes);
  }

  // The i * 31 term repeats every 256 bytes, so i / 512 is added to make the sectors of one grain
  // differ: with seed 1, byte 0 is 1 and byte 512 is 2. A grain whose sectors were swapped or
  // shifted by a move would therefore fail the comparison.
  static std::string GrainBytes(uint8_t seed, size_t bytes) {
    std::string data(bytes, '\0');
    for (size_t i = 0; i < bytes; i++) {
      data[i] = static_cast<char>(seed + i * 31 + i / 512);
    }
    return data;
  }

  /* Appends a grain of seeded data; its sector. */
  uint32_t AppendGrain(uint8_t seed) {
    // The end of the file becomes the new grain's start, so it must lie on a grain boundary. Tests
    // that add excess bytes do so after their last append for this reason.
    uint64_t size = FileBytes();
    EXPECT_EQ(0u, size % (GrainSize() * 512));
    std::string data = GrainBytes(seed, GrainSize() * 512);
    EXPECT_TRUE(DivuVov_IsSuccess(SparseExtentWriteBytes(handle_, size, data.data(), data.size())));
    return static_cast<uint32_t>(size / 512);
  }

  /* A grain written the way the data path writes one: both entries, then the data. */
  uint32_t Allocate(uint64_t gt, uint32_t entry, uint8_t seed) {
    // The data is appended first because the sector it lands on is the value the table then
    // receives.
    uint32_t sector = AppendGrain(seed);
    EXPECT_TRUE(DivuVov_IsSuccess(SparseExtentSetGTEOnDisk(&extent_, gt, entry, sector)));
    return sector;
  }

  std::string ReadGrain(uint32_t sector) {
    std::string data(GrainSize() * 512, '\0');
    EXPECT_TRUE(DivuVov_IsSuccess(
        SparseExtentReadBytes(handle_, uint64_t{sector} * 512, data.data(), data.size())));
    return data;
  }

  /* The grain the table maps at (gt, entry) holds the seed's data. */
  void ExpectData(uint64_t gt, uint32_t entry, uint8_t seed) {
    // Looks at the primary table alone; tests that care about the redundant copy compare it
    // separately. The sector is read from the table each time because a repair may have moved the
    // grain.
    uint32_t sector = Entry(false, gt, entry);
    // An entry that was zeroed gives sector 0, which is below overHead, so the helper stops here
    // instead of comparing header bytes with the grain.
    ASSERT_GE(sector, extent_.header.overHead) << gt << "/" << entry;
    EXPECT_EQ(GrainBytes(seed, GrainSize() * 512), ReadGrain(sector)) << gt << "/" << entry;
  }

  // Tests change extent_.header in memory and then call this, so that the file and the open extent
  // describe the same damage before the check runs.
  void WriteHeader() { ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentWriteHeader(&extent_))); }

  // Damage is not an error of the call: the check must return success and report what it found
  // through the summary and the result. The summary is reset first, so no flag survives from an
  // earlier use.
  ResultPtr Check(SparseCheckSummary *summary) {
    *summary = {};
    SparseCheckerResult *result = nullptr;
    DivuVovError error = SparseCheckerCheck(&extent_, summary, &result);
    EXPECT_TRUE(DivuVov_IsSuccess(error)) << DivuVov_Err2String(error);
    return ResultPtr(result);
  }

  // A clean extent shows itself in two ways that must agree: no result object and errorsFound
  // unset.
  void ExpectClean() {
    SparseCheckSummary summary;
    ResultPtr result = Check(&summary);
    EXPECT_EQ(nullptr, result.get());
    EXPECT_FALSE(summary.errorsFound);
  }

  // The repair works on the result of an earlier check and does not take ownership; the caller's
  // ResultPtr still frees it, and one result can be passed again after a refusal.
  DivuVovError Repair(SparseCheckerResult *result) {
    return SparseCheckerRepairHeader(&extent_, result);
  }

  /* Checks, repairs, and expects the repair to leave a clean extent. */
  void CheckRepairClean(bool expectRepairNeeded = true) {
    // expectRepairNeeded false covers errors that do not ask for a repair, such as those after an
    // unclean shutdown. The repair is run all the same and must succeed, and the second check
    // proves that nothing is left over.
    SparseCheckSummary summary;
    ResultPtr result = Check(&summary);
    ASSERT_NE(nullptr, result.get());
    EXPECT_TRUE(summary.errorsFound);
    EXPECT_EQ(expectRepairNeeded, summary.repairNeeded);
    EXPECT_FALSE(summary.notRepairable);
    DivuVovError error = Repair(result.get());
    ASSERT_TRUE(DivuVov_IsSuccess(error)) << DivuVov_Err2String(error);
    ExpectClean();
  }

  std::string diskPath_;
  // Grows with each Create and is never reset within a test, giving disk0, disk1 and so on.
  int disks_ = 0;
};

TEST_F(SparseCheckerTest, WrittenDiskChecksClean) {
  Create();
  Allocate(0, 0, 1);
  Allocate(0, 7, 2);
  Allocate(1, 511, 3);
  ExpectClean();
}

TEST_F(SparseCheckerTest, ExcessBytesAreReportedAndCutExactly) {
  Create();
  Allocate(0, 3, 9);
  uint64_t size = FileBytes();
  // Truncating to a larger size extends the file. 100 bytes is less than a sector, so the repair
  // has to cut to the exact byte, which the size comparison below confirms.
  ASSERT_TRUE(ObjLib_IsSuccess(ObjLib_Truncate(handle_, size + 100)));
  LogCapture log;
  CheckRepairClean();
  EXPECT_TRUE(log.Saw("100 excess bytes at end of file"));
  EXPECT_TRUE(log.Saw("Truncating 100 bytes from EOF"));
  EXPECT_EQ(size, FileBytes());
  ExpectData(0, 3, 9);
}

TEST_F(SparseCheckerTest, NewlineConversionMakesTheHeaderUnusable) {
  Create();
  Allocate(0, 0, 1);
  extent_.header.newlineTest[2] = '\n';
  WriteHeader();
  // Whole file contents, kept to prove that a refused repair has written nothing, not even a
  // header update.
  std::string before = ::FileBytes(diskPath_);
  LogCapture log;
  SparseCheckSummary summary;
  ResultPtr result = Check(&summary);
  ASSERT_NE(nullptr, result.get());
  EXPECT_TRUE(summary.errorsFound);
  EXPECT_TRUE(summary.notRepairable);
  EXPECT_TRUE(summary.headerUnusable);
  EXPECT_TRUE(log.Saw("copied in text mode"));
  // Nothing else is examined.
  EXPECT_FALSE(log.Saw("GT Error"));
  EXPECT_EQ(DIVUVOV_NEEDSREPAIR, DivuVov_ErrorCode(Repair(result.get())));
  EXPECT_EQ(before, ::FileBytes(diskPath_));
}

// The offsets are chosen against the default layout, where a directory and its two tables take 1 +
// 2 * 4 = 9 sectors. With one grain the file ends at sector 32, so a directory at 30 runs past it;
// a redundant one at 5 covers 5 to 13 and hits the directory at 10; overHead 16 falls inside the
// primary area, 10 to 18.
TEST_F(SparseCheckerTest, HeaderFieldsOutsideTheirRangesAreRefused) {
  struct Case {
    const char *what;
    std::function<void(SparseExtentHeader *)> damage;
    const char *message;
    // Whether the check must also call the header unusable. The descriptor cases set it false:
    // they still rule out a repair, but do not make the header unusable.
    bool unusable;
  } cases[] = {
      {"capacity", [](SparseExtentHeader *h) { h->capacity = 1ull << 32; }, "Invalid capacity",
       true},
      {"grain size", [](SparseExtentHeader *h) { h->grainSize = 12; }, "Invalid grainsize", true},
      {"small grain", [](SparseExtentHeader *h) { h->grainSize = 4; }, "Invalid grainsize", true},
      {"entries per table", [](SparseExtentHeader *h) { h->numGTEsPerGT = 500; },
       "Invalid numGTEsPerGT", true},
      {"directory beyond the file", [](SparseExtentHeader *h) { h->gdOffset = 30; },
       "Invalid gdOffset", true},
      {"directory at sector 0", [](SparseExtentHeader *h) { h->gdOffset = 0; }, "Invalid gdOffset",
       true},
      {"redundant directory on the directory", [](SparseExtentHeader *h) { h->rgdOffset = 5; },
       "Invalid rgdOffset", true},
      {"redundant flag without its directory", [](SparseExtentHeader *h) { h->rgdOffset = 0; },
       "Invalid rgdOffset", true},
      {"descriptor beyond the file",
       [](SparseExtentHeader *h) {
         // An extent of 1000 sectors starting at 1 reaches far beyond the 32 sectors of this file.
         h->descriptorOffset = 1;
         h->descriptorSize = 1000;
       },
       "Invalid descriptor offset", false},
      {"descriptor size without offset", [](SparseExtentHeader *h) { h->descriptorSize = 1; },
       "Invalid descriptor offset", false},
      {"overhead inside the metadata", [](SparseExtentHeader *h) { h->overHead = 16; },
       "Invalid overHead", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Create();
    Allocate(0, 0, 1);
    // Must follow Allocate, which takes the grain size from this same header; with grainSize
    // already 12, the grain itself would be written with the wrong length.
    c.damage(&extent_.header);
    WriteHeader();
    std::string before = ::FileBytes(diskPath_);
    LogCapture log;
    SparseCheckSummary summary;
    ResultPtr result = Check(&summary);
    ASSERT_NE(nullptr, result.get());
    EXPECT_TRUE(log.Saw(c.message));
    EXPECT_TRUE(summary.errorsFound);
    EXPECT_TRUE(summary.notRepairable);
    EXPECT_EQ(c.unusable, summary.headerUnusable);
    EXPECT_EQ(DIVUVOV_NEEDSREPAIR, DivuVov_ErrorCode(Repair(result.get())));
    EXPECT_EQ(before, ::FileBytes(diskPath_));
    CloseExtent();
  }
}

// The flag and the version are raised together, and the repair has to take both back: the version
// returns to 1 once the flag is gone. The header is read again from the file, so a change made in
// memory alone would not pass.
TEST_F(SparseCheckerTest, CompressedFlagWithoutCompressionIsCleared) {
  Create();
  Allocate(0, 0, 1);
  extent_.header.flags |= SPARSE_FLAG_COMPRESSED;
  extent_.header.version = 3;
  WriteHeader();
  LogCapture log;
  CheckRepairClean();
  EXPECT_TRUE(log.Saw("Compressed flag set but extent not compressed"));
  SparseExtentHeader onDisk;
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentReadHeader(handle_, &onDisk)));
  EXPECT_EQ(0u, onDisk.flags & SPARSE_FLAG_COMPRESSED);
  EXPECT_EQ(1u, onDisk.version);
}

TEST_F(SparseCheckerTest, UnknownFlagsAreOnlyLogged) {
  Create();
  // A new disk has flags 3, so the log shows 3 | 0x100 = 00000103. An unknown bit counts neither
  // as an error nor as a reason for a result.
  extent_.header.flags |= 0x100;
  WriteHeader();
  LogCapture log;
  ExpectClean();
  EXPECT_TRUE(log.Saw("Unknown flags: 00000103 -ok"));
}

TEST_F(SparseCheckerTest, DisabledCheckerReportsNothing) {
  Create();
  // Sector 3 lies in the metadata, before the first grain at 24, so an enabled checker would
  // report this entry.
  SetBoth(0, 0, 3, 3);
  divuVovMiscOptions.sparseCheckerDisabled = 1;
  LogCapture log;
  ExpectClean();
  // The option is global and would switch the checker off for later tests in the same process.
  // ExpectClean uses EXPECT throughout, so a failure there still reaches this reset.
  divuVovMiscOptions.sparseCheckerDisabled = 0;
  EXPECT_TRUE(log.Saw("Sparse checker has been disabled"));
}

TEST_F(SparseCheckerTest, ExtentWithoutStorageObjectIsRefused) {
  Create();
  // A copy is changed so that the fixture's own extent keeps its handle.
  SparseExtent bare = extent_;
  bare.objHandle = 0;
  SparseCheckerResult *result = nullptr;
  EXPECT_EQ(DIVUVOV_INVAL, DivuVov_ErrorCode(SparseCheckerCheck(&bare, nullptr, &result)));
  EXPECT_EQ(nullptr, result);
}

// A file without redundant metadata at all (rgdOffset 0) is valid; nothing is read or written
// at a redundant place computed from sector 0.
TEST_F(SparseCheckerTest, FileWithoutRedundantDirectoryChecksCleanAndRepairs) {
  // Redundancy is switched off before any grain is allocated, so no redundant entries are
  // expected. Had the repair still computed a redundant place from rgdOffset 0, table 0 would land
  // at sector 0 + 1 = 1, inside the area saved and compared below.
  Create();
  extent_.header.flags &= ~static_cast<uint32_t>(SPARSE_FLAG_REDUNDANT);
  extent_.header.rgdOffset = 0;
  WriteHeader();
  Allocate(0, 0, 1);
  Allocate(0, 1, 2);
  Allocate(1, 5, 3);
  ExpectClean();

  // Damage that needs a repair: an orphan in the middle and excess bytes at the end.
  SetEntry(false, 0, 1, 0);
  uint64_t size = FileBytes();
  ASSERT_TRUE(ObjLib_IsSuccess(ObjLib_Truncate(handle_, size + 7)));
  // The ten sectors before the primary directory, header included. They must come through the
  // repair byte for byte.
  std::string headerArea = ::FileBytes(diskPath_).substr(0, 10 * 512);
  CheckRepairClean();
  EXPECT_EQ(headerArea, ::FileBytes(diskPath_).substr(0, 10 * 512));
  ExpectData(0, 0, 1);
  ExpectData(1, 5, 3);
  // The 7 excess bytes are gone and the file is one grain shorter, because the last grain was
  // moved into the place of the orphan.
  EXPECT_EQ(size - GrainSize() * 512, FileBytes());
}

// Redundant metadata switched off leaves the redundant tables in place: they must hold zeros.
TEST_F(SparseCheckerTest, NonZeroRedundantEntriesWithoutRedundantDirectoryAreZeroed) {
  // The grains are allocated while the flag is still set, so their redundant entries are filled
  // in; clearing the flag afterwards turns these two entries into the error. rgdOffset stays as it
  // was, unlike in a file that has no redundant directory.
  Create();
  Allocate(0, 0, 1);
  Allocate(1, 9, 2);
  extent_.header.flags &= ~static_cast<uint32_t>(SPARSE_FLAG_REDUNDANT);
  WriteHeader();
  LogCapture log;
  CheckRepairClean();
  EXPECT_EQ(2u, log.Count("Non-zero RGTE"));
  EXPECT_EQ(0u, Entry(true, 0, 0));
  EXPECT_EQ(0u, Entry(true, 1, 9));
  ExpectData(0, 0, 1);
  ExpectData(1, 9, 2);
}

// One entry is damaged in each directory: byte 4 of the primary one belongs to table 1, whose
// right value is 10 + 1 + 4 = 15, and the first redundant entry should be 1 + 1 = 2. Neither table
// is touched, so the data is reachable again once the directories are rewritten.
TEST_F(SparseCheckerTest, DirectoriesAreRewrittenToTheirComputedValues) {
  Create();
  Allocate(0, 4, 1);
  uint8_t bytes[4];
  Endian_StoreLE32(bytes, 0);
  ASSERT_TRUE(DivuVov_IsSuccess(
      SparseExtentWriteBytes(handle_, extent_.header.gdOffset * 512 + 4, bytes, 4)));
  Endian_StoreLE32(bytes, 77);
  ASSERT_TRUE(
      DivuVov_IsSuccess(SparseExtentWriteBytes(handle_, extent_.header.rgdOffset * 512, bytes, 4)));
  LogCapture log;
  CheckRepairClean();
  EXPECT_EQ(2u, log.Count("Invalid GD or RGD"));
  EXPECT_TRUE(log.Saw("Rewriting GD/RGD to pregenerated values"));
  ExpectData(0, 4, 1);
}

// The states a crash between the writes of one allocation leaves, and what they resolve to.
struct HalfWrittenCase {
  // The first letter stands for the primary entry and the second for the redundant one: Z zero, G
  // the grain, E beyond the end. GZ is thus a grain in the primary table with zero in the
  // redundant one.
  const char *code;
  uint32_t gte;  /* 0 zero, 1 the grain, 2 beyond the end */
  uint32_t rgte; /* same */
  // An index like the two above, naming the value both copies must hold after the repair. A grain
  // in one copy wins over zero in the other; a value beyond the end gives zero.
  uint32_t resolved;
};

class SparseCheckerHalfWrittenTest : public SparseCheckerTest,
                                     public ::testing::WithParamInterface<HalfWrittenCase> {};

// Runs the same damage after an unclean and a clean shutdown. The entries resolve alike both
// times; what differs is that the clean case sets repairNeeded.
TEST_P(SparseCheckerHalfWrittenTest, ResolvesAndAsksForRepairOnlyAfterACleanShutdown) {
  const HalfWrittenCase &c = GetParam();
  for (bool unclean : {true, false}) {
    SCOPED_TRACE(unclean ? "unclean" : "clean");
    Create();
    Allocate(0, 0, 1);
    uint32_t grain = Allocate(0, 1, 2);
    SetBoth(0, 1, 0, 0);
    // One whole grain past the end. With two grains in the file it ends at sector 40, so the
    // values are 0, 32 and 48.
    uint32_t beyond = static_cast<uint32_t>(FileBytes() / 512 + GrainSize());
    uint32_t values[3] = {0, grain, beyond};
    SetBoth(0, 1, values[c.gte], values[c.rgte]);
    extent_.header.uncleanShutdown = unclean ? 1 : 0;
    WriteHeader();
    LogCapture log;
    CheckRepairClean(!unclean);
    EXPECT_TRUE(log.Saw(std::string("GT Error (") + c.code + ")"));
    EXPECT_EQ(values[c.resolved], Entry(false, 0, 1));
    EXPECT_EQ(values[c.resolved], Entry(true, 0, 1));
    // When the entry resolves to zero, no entry names the grain any more; it has become an orphan
    // and its data is not expected to remain.
    if (c.resolved == 1) {
      ExpectData(0, 1, 2);
    }
    ExpectData(0, 0, 1);
    EXPECT_EQ(0, extent_.header.uncleanShutdown);
    CloseExtent();
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, SparseCheckerHalfWrittenTest,
                         ::testing::Values(HalfWrittenCase{"GZ", 1, 0, 1},
                                           HalfWrittenCase{"ZG", 0, 1, 1},
                                           HalfWrittenCase{"ZE", 0, 2, 0},
                                           HalfWrittenCase{"EZ", 2, 0, 0},
                                           HalfWrittenCase{"EE", 2, 2, 0}));

TEST_F(SparseCheckerTest, AnUncleanShutdownAloneIsAnErrorWithoutRepair) {
  // The tables are intact, so the flag is the sole finding: errorsFound is set, repairNeeded is
  // not. The repair's work is to clear the flag in the file.
  Create();
  Allocate(0, 0, 1);
  extent_.header.uncleanShutdown = 1;
  WriteHeader();
  CheckRepairClean(false);
  SparseExtentHeader onDisk;
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentReadHeader(handle_, &onDisk)));
  EXPECT_EQ(0, onDisk.uncleanShutdown);
}

TEST_F(SparseCheckerTest, DuplicateEntryWithEqualCopiesKeepsTheGrain) {
  Create();
  Allocate(0, 0, 1);
  // Two entries name this grain. The one whose copies agree is taken as the owner and the
  // half-written one is zeroed; the grain stays at its sector and no other grain is affected.
  uint32_t shared = Allocate(0, 2, 2);
  Allocate(1, 0, 3);
  // Entry 0/5 claims the same grain, its redundant copy is zero (DZ); 0/2 has equal copies (DD).
  SetBoth(0, 5, shared, 0);
  LogCapture log;
  CheckRepairClean();
  EXPECT_TRUE(log.Saw("is pointed to by multiple GTEs"));
  EXPECT_EQ(shared, Entry(false, 0, 2));
  EXPECT_EQ(shared, Entry(true, 0, 2));
  EXPECT_EQ(0u, Entry(false, 0, 5));
  EXPECT_EQ(0u, Entry(true, 0, 5));
  ExpectData(0, 0, 1);
  ExpectData(0, 2, 2);
  ExpectData(1, 0, 3);
}

// Both claimants have equal copies, so nothing tells which one owns the grain. The check gives up
// on the repair instead of dropping one of them, and the file must stay unchanged.
TEST_F(SparseCheckerTest, DuplicatesOfEqualStandingCannotBeRepaired) {
  Create();
  uint32_t shared = Allocate(0, 0, 1);
  SetBoth(1, 3, shared, shared);
  std::string before = ::FileBytes(diskPath_);
  SparseCheckSummary summary;
  ResultPtr result = Check(&summary);
  ASSERT_NE(nullptr, result.get());
  EXPECT_TRUE(summary.notRepairable);
  EXPECT_EQ(DIVUVOV_NEEDSREPAIR, DivuVov_ErrorCode(Repair(result.get())));
  EXPECT_EQ(before, ::FileBytes(diskPath_));
}

// Both copies name a whole grain inside the file, and the two grains hold different bytes (seeds 1
// and 2). Choosing one could lose data, so the repair is refused; equal bytes are a different
// case, tested next.
TEST_F(SparseCheckerTest, TwoDifferentGoodCopiesCannotBeRepaired) {
  Create();
  uint32_t first = Allocate(0, 0, 1);
  uint32_t second = AppendGrain(2);
  SetBoth(0, 0, first, second);
  SparseCheckSummary summary;
  ResultPtr result = Check(&summary);
  ASSERT_NE(nullptr, result.get());
  EXPECT_TRUE(summary.notRepairable);
  EXPECT_EQ(DIVUVOV_NEEDSREPAIR, DivuVov_ErrorCode(Repair(result.get())));
}

/* A grain move stopped between its two entries: the grain's bytes copied whole to a hole, the
 * redundant entry naming the copy, the primary entry the grain. Either serves: the repair keeps
 * the primary one and removes the copy; after an unclean shutdown the reader is not kept from
 * the data. */
TEST_F(SparseCheckerTest, TwoGoodCopiesOfTheSameBytesKeepThePrimaryOne) {
  for (bool unclean : {true, false}) {
    SCOPED_TRACE(unclean ? "unclean" : "clean");
    Create();
    Allocate(0, 0, 1);
    uint32_t hole = Allocate(0, 1, 2);
    Allocate(0, 2, 3);
    uint32_t last = Allocate(0, 3, 4);
    uint64_t size = FileBytes();
    /* Grain 1 went, grain 3 is copied into its place, and only its redundant entry says so. */
    SetBoth(0, 1, 0, 0);
    std::string moved = ReadGrain(last);
    ASSERT_TRUE(DivuVov_IsSuccess(
        SparseExtentWriteBytes(handle_, uint64_t{hole} * 512, moved.data(), moved.size())));
    // The grains start at 24, 32, 40 and 48, so the primary copy of entry 3 says 48 and the
    // redundant one 32.
    SetBoth(0, 3, last, hole);
    extent_.header.uncleanShutdown = unclean ? 1 : 0;
    WriteHeader();
    LogCapture log;
    CheckRepairClean(!unclean);
    EXPECT_TRUE(log.Saw("GT Error (GG2)"));
    // No sector is expected here, just agreement: the copy at 32 becomes an orphan, and filling
    // that hole may move the surviving grain into it.
    EXPECT_EQ(Entry(false, 0, 3), Entry(true, 0, 3));
    EXPECT_EQ(0u, Entry(false, 0, 1));
    ExpectData(0, 0, 1);
    ExpectData(0, 2, 3);
    ExpectData(0, 3, 4);
    EXPECT_EQ(size - GrainSize() * 512, FileBytes()) << "the copy no entry names is removed";
    CloseExtent();
  }
}

// A grain claimed by two entries of which one is also claimed elsewhere: every sharer ends up
// with a grain of its own or none.
TEST_F(SparseCheckerTest, DuplicateInTheMiddleAndAtTheEnd) {
  Create();
  Allocate(0, 0, 1);
  // Grains lie at 24, 32, 40 and 48. Sector 32 is claimed by 0/1 and by the primary copy of 1/0;
  // sector 48 by 0/3 and by the redundant copy of 1/1. The entries with equal copies keep their
  // grains, so both sides of a half-written entry are covered.
  uint32_t middle = Allocate(0, 1, 2);
  Allocate(0, 2, 3);
  uint32_t last = Allocate(0, 3, 4);
  SetBoth(1, 0, middle, 0);  // DZ against the DD of 0/1
  SetBoth(1, 1, 0, last);    // ZD against the DD of 0/3
  CheckRepairClean();
  EXPECT_EQ(0u, Entry(false, 1, 0));
  EXPECT_EQ(0u, Entry(false, 1, 1));
  for (uint32_t entry = 0; entry < 4; entry++) {
    ExpectData(0, entry, static_cast<uint8_t>(entry + 1));
  }
}

TEST_F(SparseCheckerTest, OrphansAtTheEndAreCutOff) {
  Create();
  Allocate(0, 0, 1);
  Allocate(0, 1, 2);
  // Taken before the orphans are appended: the file must return to this length by truncation
  // alone, with no grain moved, since nothing in use lies behind the orphans.
  uint64_t size = FileBytes();
  AppendGrain(3);
  AppendGrain(4);
  LogCapture log;
  CheckRepairClean();
  EXPECT_TRUE(log.Saw("2 orphan(s) detected"));
  EXPECT_FALSE(log.Saw("Moving grain"));
  EXPECT_EQ(size, FileBytes());
  ExpectData(0, 0, 1);
  ExpectData(0, 1, 2);
}

TEST_F(SparseCheckerTest, OrphanInTheMiddleIsFilledWithTheLastGrain) {
  Create();
  Allocate(0, 0, 1);
  uint32_t hole = Allocate(0, 1, 2);
  Allocate(0, 2, 3);
  // The last grain is mapped by the other table, so the repair must find its entry across tables.
  // It moves from sector 48 to the hole at 32, both copies are updated, and the file shrinks from
  // 56 to 48 sectors.
  uint32_t last = Allocate(1, 7, 4);
  SetBoth(0, 1, 0, 0);
  uint64_t size = FileBytes();
  LogCapture log;
  CheckRepairClean();
  EXPECT_TRUE(log.Saw("is orphaned"));
  EXPECT_TRUE(
      log.Saw("Moving grain GT[1][7] = " + std::to_string(last) + " to @" + std::to_string(hole)));
  EXPECT_EQ(size - GrainSize() * 512, FileBytes());
  EXPECT_EQ(hole, Entry(false, 1, 7));
  EXPECT_EQ(hole, Entry(true, 1, 7));
  ExpectData(0, 0, 1);
  ExpectData(0, 2, 3);
  ExpectData(1, 7, 4);
}

// An orphan is what an interrupted allocation may leave, so after an unclean shutdown it counts as
// an error without asking for repair. The repair still removes it when called.
TEST_F(SparseCheckerTest, OrphansAfterAnUncleanShutdownDoNotAskForRepair) {
  Create();
  Allocate(0, 0, 1);
  AppendGrain(2);
  extent_.header.uncleanShutdown = 1;
  WriteHeader();
  CheckRepairClean(false);
  ExpectData(0, 0, 1);
}

// Entries the check marks for zeroing are zeroed, also when orphans are removed in the same
// repair: the invalid entry must not be taken for a grain of the part that is cut.
TEST_F(SparseCheckerTest, InvalidEntriesAreZeroedByTheRepair) {
  Create();
  Allocate(0, 0, 1);
  Allocate(0, 1, 2);
  AppendGrain(3);
  // Counted with the orphan included: three grains from sector 24 end at 48. Entry 6 then holds 45
  // and 43, both inside the orphan at 40 to 47 that the repair cuts away, and entry 7 holds 56 and
  // 5.
  uint32_t end = static_cast<uint32_t>(FileBytes() / 512);
  SetBoth(0, 5, 3, 3);              // XX: before the grains
  SetBoth(0, 6, end - 3, end - 5);  // XX2: inside the last grain, not on a boundary
  SetBoth(0, 7, end + 8, 5);        // EX
  LogCapture log;
  CheckRepairClean();
  EXPECT_TRUE(log.Saw("This is bug 34624."));
  for (uint32_t entry : {5u, 6u, 7u}) {
    EXPECT_EQ(0u, Entry(false, 0, entry)) << entry;
    EXPECT_EQ(0u, Entry(true, 0, entry)) << entry;
  }
  ExpectData(0, 0, 1);
  ExpectData(0, 1, 2);
}

TEST_F(SparseCheckerTest, UnreadableDirectoryFailsTheCheck) {
  diskPath_ = dir_ / "disk";
  SparseExtentCreateParams params = MonolithicParams(diskPath_, 8192, 8);
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentCreate(&params)));
  RecordingManager &manager = Recording();
  OpenExtent(diskPath_, "Recording");
  // Shows that the check passes through the recording manager first, so the failure below comes
  // from the injected read error.
  ExpectClean();
  uint64_t gdByte = extent_.header.gdOffset * 512;
  // Fails just the read that starts exactly at the directory, so the header and other reads still
  // work. An I/O error, unlike damage, makes the check itself fail and leaves no result.
  manager.failWhen = [gdByte](const RecordedTransfer &t) {
    return !t.isWrite && t.offset == gdByte;
  };
  LogCapture log;
  SparseCheckerResult *result = nullptr;
  EXPECT_TRUE(DivuVov_IsFailure(SparseCheckerCheck(&extent_, nullptr, &result)));
  EXPECT_EQ(nullptr, result);
  EXPECT_TRUE(log.Saw("Couldn't read GD"));
}

// Excess bytes are found and cut in a stream-optimized file too, here one with no grain written.
TEST_F(SparseCheckerTest, StreamOptimizedFileChecksItsHeaderOnly) {
  diskPath_ = dir_ / "stream";
  SparseExtentCreateParams params = MonolithicParams(diskPath_, 8192, 8);
  params.streamOptimized = true;
  params.compressAlgorithm = SPARSE_COMPRESSION_DEFLATE;
  CreateAndOpen(params);
  ExpectClean();
  uint64_t size = FileBytes();
  ASSERT_TRUE(ObjLib_IsSuccess(ObjLib_Truncate(handle_, size + 10)));
  CheckRepairClean();
  EXPECT_EQ(size, FileBytes());
}

// The same result is offered twice. Write access is restored before the caches are loaded, so each
// refusal has a single cause and its own error code.
TEST_F(SparseCheckerTest, RepairNeedsAWritableExtentWithoutCaches) {
  Create();
  Allocate(0, 0, 1);
  AppendGrain(2);
  SparseCheckSummary summary;
  ResultPtr result = Check(&summary);
  ASSERT_NE(nullptr, result.get());
  extent_.extent.info.openFlags = OPEN_RDONLY;
  EXPECT_EQ(DIVUVOV_RDONLY, DivuVov_ErrorCode(Repair(result.get())));
  extent_.extent.info.openFlags = 0;
  LoadGrainMD();
  EXPECT_EQ(DIVUVOV_INVAL, DivuVov_ErrorCode(Repair(result.get())));
}

// Random damage to tables, directories and the end of the file: the check never fails, and
// whenever it calls the damage repairable the repair succeeds and every entry the damage did
// not touch still maps its own data.
TEST_F(SparseCheckerTest, RandomDamageIsRepairedOrRefusedWithoutLosingUntouchedGrains) {
  // A fixed seed and the standard's defined mt19937 sequence make each run draw the same damage.
  // Adding, removing or reordering a draw changes all that follow, and with them the counts
  // checked at the end.
  std::mt19937 random(20261213);
  int repaired = 0;
  int refused = 0;
  for (int round = 0; round < 120; round++) {
    SCOPED_TRACE(round);
    Create();
    // Entries the damage has not touched, with the seed of their data. The repair may move their
    // grains but must keep each one mapped to its own bytes.
    std::map<std::pair<uint32_t, uint32_t>, uint8_t> live;
    std::vector<uint32_t> grains;
    for (int n = 0; n < 12; n++) {
      uint32_t gt = random() % 2;
      uint32_t entry = random() % 512;
      // Allocating an entry twice would leave its first grain orphaned before any damage is drawn.
      // The first pass always allocates, so grains is never empty when randomValue divides by its
      // size.
      if (live.count({gt, entry}) != 0) {
        continue;
      }
      uint8_t seed = static_cast<uint8_t>(random());
      grains.push_back(Allocate(gt, entry, seed));
      live[{gt, entry}] = seed;
    }
    uint32_t end = static_cast<uint32_t>(FileBytes() / 512);
    // Draws 0 or 1, a sector already in use, a place 1 to 4 grains past end, a sector within the
    // file, any 32-bit number, or a newly appended grain. The last one lengthens the file while
    // end keeps its old value, so a later "past the end" value can hit an appended grain.
    auto randomValue = [&]() -> uint32_t {
      switch (random() % 6) {
        case 0:
          return random() % 2;
        case 1:
          return grains[random() % grains.size()];
        case 2:
          return end + static_cast<uint32_t>(GrainSize() * (1 + random() % 4));
        case 3:
          return static_cast<uint32_t>(random() % end);
        case 4:
          return static_cast<uint32_t>(random());
        default:
          return AppendGrain(static_cast<uint8_t>(random()));
      }
    };
    int damages = 1 + static_cast<int>(random() % 4);
    uint64_t excess = 0;
    for (int d = 0; d < damages; d++) {
      uint32_t gt = random() % 2;
      uint32_t entry = random() % 512;
      // About half the draws aim at an entry in use; a uniform choice among 1024 entries would
      // seldom hit one of the twelve or fewer. The empty test guards the modulo below.
      if (random() % 2 == 0 && !live.empty()) {
        auto it = live.begin();
        std::advance(it, random() % live.size());
        gt = it->first.first;
        entry = it->first.second;
      }
      switch (random() % 5) {
        case 0:
          SetEntry(false, gt, entry, randomValue());
          break;
        case 1:
          SetEntry(true, gt, entry, randomValue());
          break;
        case 2: {
          // Drawn once and used for both copies, because a second call could give another value or
          // append another grain.
          uint32_t value = randomValue();
          SetBoth(gt, entry, value, value);
          break;
        }
        case 3: {
          // Damages one of the two entries of either directory. Directories are rewritten from
          // computed values, so no grain may be lost and the entry is left in live.
          uint8_t bytes[4];
          Endian_StoreLE32(bytes, randomValue());
          bool redundant = random() % 2 == 0;
          uint64_t base = redundant ? extent_.header.rgdOffset : extent_.header.gdOffset;
          ASSERT_TRUE(DivuVov_IsSuccess(
              SparseExtentWriteBytes(handle_, base * 512 + (random() % 2) * 4, bytes, 4)));
          continue; /* no entry touched */
        }
        default:
          // Applied after the loop, since AppendGrain needs the file to end on a grain boundary; a
          // later draw replaces an earlier one.
          excess = 1 + random() % 4000;
          continue;
      }
      // What becomes of a damaged entry depends on the other damage, so its data is no longer
      // checked. Erasing an entry that was never in use does nothing.
      live.erase({gt, entry});
    }
    if (excess != 0) {
      ASSERT_TRUE(ObjLib_IsSuccess(ObjLib_Truncate(handle_, FileBytes() + excess)));
    }
    if (random() % 3 == 0) {
      extent_.header.uncleanShutdown = 1;
      WriteHeader();
    }
    SparseCheckSummary summary;
    ResultPtr result = Check(&summary);
    // The damage can be without effect, for example zero written to an entry that was already
    // empty. Such a round counts as neither repaired nor refused.
    if (result == nullptr) {
      continue;
    }
    DivuVovError error = Repair(result.get());
    // The verdict of the check and the outcome of the repair must match: damage called not
    // repairable is refused, and all other damage has to be repaired to a clean extent.
    if (summary.notRepairable) {
      EXPECT_EQ(DIVUVOV_NEEDSREPAIR, DivuVov_ErrorCode(error));
      refused++;
      CloseExtent();
      continue;
    }
    ASSERT_TRUE(DivuVov_IsSuccess(error)) << DivuVov_Err2String(error);
    repaired++;
    ExpectClean();
    for (const auto &[key, seed] : live) {
      ExpectData(key.first, key.second, seed);
    }
    CloseExtent();
  }
  // The damage drawn must exercise both outcomes.
  EXPECT_GT(repaired, 30);
  EXPECT_GT(refused, 5);
}

}  // namespace
