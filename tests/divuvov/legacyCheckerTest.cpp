/*
 * The legacy sparse checker and its repair on files made by the legacy writer and then damaged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "sparseCheck.h"
#include "sparseTestSupport.h"

namespace {

// Lets a unique_ptr own the record, so it is released even when a fatal assertion returns from the
// middle of a test. A unique_ptr that holds null never calls its deleter.
struct RecordFree {
  void operator()(LegacyCheckRecord *record) const { LegacyCheckRecord_Free(record); }
};
using RecordPtr = std::unique_ptr<LegacyCheckRecord, RecordFree>;

/* A root legacy disk of four 512-entry tables of 8-sector grains: directory at 4, tables at 5,
 * 9, 13 and 17, grains from sector 21. */
class LegacyCheckerTest : public SparseExtentFixture {
 protected:
  // Counted in sectors, so a grain is 8 * 512 = 4096 bytes.
  static constexpr uint64_t kGrain = 8;

  // The capacity of 16384 sectors makes 2048 grains of 8, which is what fills exactly four tables
  // of 512 entries. The fixed positions used by the helpers below hold only for this shape.
  void SetUp() override {
    SparseExtentFixture::SetUp();
    diskPath_ = dir_ / "legacy.dsk";
    info_.isRoot = true;
    info_.numDisks = 1;
    SparseExtentCreateParams params = MonolithicParams(diskPath_, 16384, kGrain);
    params.headerMode = SPARSE_HEADER_MODE_LEGACY;
    params.legacy = &info_;
    CreateAndOpen(params);
    ASSERT_TRUE(extent_.isLegacy);
  }
  // The option is a process-wide global, so it is put back here; otherwise a test that turned it
  // off would change what later tests see.
  void TearDown() override {
    divuVovMiscOptions.legacyCheckerIgnoreHoles =
        defaultDivuVovMiscOptions.legacyCheckerIgnoreHoles;
    SparseExtentFixture::TearDown();
  }

  // The size in whole sectors, which is also the number of the first sector past the end and so
  // the place where the next grain is appended.
  uint64_t FileSectors() {
    uint64_t size = 0;
    EXPECT_TRUE(ObjLib_IsSuccess(ObjLib_GetSize(handle_, &size)));
    return size / 512;
  }

  // The i / 512 term makes the sectors of a grain differ: i * 7 repeats every 256 bytes, so
  // without it all eight would be equal. With seed 1 the first sector starts with byte 3 and the
  // second with byte 4, so a grain read back from a shifted sector does not match.
  static std::string GrainBytes(uint8_t seed) {
    std::string data(kGrain * 512, '\0');
    for (size_t i = 0; i < data.size(); i++) {
      data[i] = static_cast<char>(seed * 3 + i * 7 + i / 512);
    }
    return data;
  }

  // Writes the data at the end of the file and returns its first sector, but sets no table entry.
  // Called alone it therefore leaves sectors that nothing refers to, which the hole tests rely on.
  uint32_t AppendGrain(uint8_t seed) {
    uint64_t sector = FileSectors();
    std::string data = GrainBytes(seed);
    EXPECT_TRUE(
        DivuVov_IsSuccess(SparseExtentWriteBytes(handle_, sector * 512, data.data(), data.size())));
    return static_cast<uint32_t>(sector);
  }

  // Stores any value as it is, valid or not, which is how tests plant damage. The fatal assertion
  // leaves only this helper, not the calling test.
  void SetEntry(uint64_t gd, uint32_t gt, uint32_t value) {
    ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentSetGTEOnDisk(&extent_, gd, gt, value)));
  }

  // The data goes in before the entry, because the entry needs the sector that the append
  // returned.
  uint32_t Allocate(uint64_t gd, uint32_t gt, uint8_t seed) {
    uint32_t sector = AppendGrain(seed);
    SetEntry(gd, gt, sector);
    return sector;
  }

  // A table of 512 four-byte entries takes 2048 bytes, or 4 sectors, hence the step of 4: gd 3
  // gives 5 + 12 = 17. Meaningful for gd 0 to 3 only.
  uint32_t TableSector(uint64_t gd) const { return static_cast<uint32_t>(5 + gd * 4); }

  // Reads the file at the table's fixed place without going through the directory, so the answer
  // does not depend on a directory entry that a test has damaged. Entry(1, 7) reads at 9 * 512 +
  // 28 = 4636.
  uint32_t Entry(uint64_t gd, uint32_t gt) {
    uint8_t bytes[4] = {};
    EXPECT_TRUE(DivuVov_IsSuccess(
        SparseExtentReadBytes(handle_, uint64_t{TableSector(gd)} * 512 + gt * 4, bytes, 4)));
    return Endian_LoadLE32(bytes);
  }

  // Writes straight into the directory at sector 4; entry 2 lies at byte 2048 + 8 = 2056.
  void SetDirectoryEntry(uint64_t gd, uint32_t value) {
    uint8_t bytes[4];
    Endian_StoreLE32(bytes, value);
    ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentWriteBytes(handle_, 4 * 512 + gd * 4, bytes, 4)));
  }

  uint32_t DirectoryEntry(uint64_t gd) {
    uint8_t bytes[4] = {};
    EXPECT_TRUE(DivuVov_IsSuccess(SparseExtentReadBytes(handle_, 4 * 512 + gd * 4, bytes, 4)));
    return Endian_LoadLE32(bytes);
  }

  // Finds the grain through the entry now on disk, so it fails both when a repair changed a good
  // entry and when it changed the data.
  void ExpectData(uint64_t gd, uint32_t gt, uint8_t seed) {
    uint32_t sector = Entry(gd, gt);
    std::string data(kGrain * 512, '\0');
    ASSERT_TRUE(DivuVov_IsSuccess(
        SparseExtentReadBytes(handle_, uint64_t{sector} * 512, data.data(), data.size())));
    EXPECT_EQ(GrainBytes(seed), data) << gd << "/" << gt;
  }

  // The summary is zeroed first so that nothing from an earlier check remains in it. The returned
  // pointer owns the record; it is null when the check found nothing that calls for a repair.
  RecordPtr Check(SparseCheckSummary *summary) {
    *summary = {};
    LegacyCheckRecord *record = nullptr;
    DivuVovError error = LegacyCheckerCheck(&extent_, summary, &record);
    EXPECT_TRUE(DivuVov_IsSuccess(error)) << DivuVov_Err2String(error);
    return RecordPtr(record);
  }

  void ExpectClean() {
    SparseCheckSummary summary;
    RecordPtr record = Check(&summary);
    EXPECT_EQ(nullptr, record.get());
    EXPECT_FALSE(summary.errorsFound);
  }

  /* Damage that the check finds and the repair mends. */
  void CheckRepairClean(uint64_t sectorsAffected) {
    // The damage must be in place before this is called. The closing check reads the disk afresh,
    // so a repair that merely reports success is not enough.
    SparseCheckSummary summary;
    RecordPtr record = Check(&summary);
    ASSERT_NE(nullptr, record.get());
    EXPECT_TRUE(summary.errorsFound);
    EXPECT_FALSE(summary.notRepairable);
    EXPECT_EQ(sectorsAffected, summary.sectorsAffected);
    DivuVovError error = LegacyCheckerRepair(&extent_, record.get());
    ASSERT_TRUE(DivuVov_IsSuccess(error)) << DivuVov_Err2String(error);
    ExpectClean();
  }

  /* Damage the check finds unrepairable: the repair refuses and changes nothing. */
  void ExpectUnrepairable() {
    // The whole file is kept so that even a single byte written by the refused repair shows up in
    // the comparison.
    std::string before = ::FileBytes(diskPath_);
    SparseCheckSummary summary;
    RecordPtr record = Check(&summary);
    ASSERT_NE(nullptr, record.get());
    EXPECT_TRUE(summary.errorsFound);
    EXPECT_TRUE(summary.notRepairable);
    EXPECT_EQ(DIVUVOV_NEEDSREPAIR, DivuVov_ErrorCode(LegacyCheckerRepair(&extent_, record.get())));
    EXPECT_EQ(before, ::FileBytes(diskPath_));
  }

  std::string diskPath_;
  SparseLegacyCreateInfo info_ = {};
};

TEST_F(LegacyCheckerTest, WrittenDiskChecksClean) {
  Allocate(0, 0, 1);
  Allocate(0, 1, 2);
  // The last entry of the last table, grain 3 * 512 + 511 = 2047 of 0 to 2047, so the upper bounds
  // are exercised too.
  Allocate(3, 511, 3);
  ExpectClean();
}

TEST_F(LegacyCheckerTest, HeaderOfAnUnknownVersionIsCorruptAndNothingElseIsRead) {
  Allocate(0, 0, 1);
  // A second fault, in the directory: it would be logged as a GDE message if the check went on
  // past the bad header.
  SetDirectoryEntry(1, 2);
  extent_.legacyHeader.version = 4;
  LogCapture log;
  SparseCheckSummary summary;
  RecordPtr record = Check(&summary);
  ASSERT_NE(nullptr, record.get());
  EXPECT_TRUE(summary.headerUnusable);
  EXPECT_TRUE(summary.notRepairable);
  EXPECT_TRUE(log.Saw("Invalid header version 4"));
  EXPECT_TRUE(log.Saw("Corrupt legacy header"));
  EXPECT_FALSE(log.Saw("GDE"));
  EXPECT_EQ(DIVUVOV_NEEDSREPAIR, DivuVov_ErrorCode(LegacyCheckerRepair(&extent_, record.get())));
}

TEST_F(LegacyCheckerTest, HeaderFieldChecks) {
  struct Case {
    const char *what;
    void (*damage)(SparseLegacyHeader *);
    const char *message;
    // True when the damage makes the header unusable and yields a record; false when it is only
    // logged and the check still returns none.
    bool corrupt;
  } cases[] = {
      {"geometry", [](SparseLegacyHeader *h) { h->cylinders++; }, "Capacity/Geometry mismatch",
       true},
      {"directory size", [](SparseLegacyHeader *h) { h->numRootEntries = 5; },
       "Invalid number of root entries", true},
      {"grain size", [](SparseLegacyHeader *h) { h->grainSize = 256; }, "Cannot handle grainSize",
       true},
      {"no grain size", [](SparseLegacyHeader *h) { h->grainSize = 0; }, "Cannot handle grainSize",
       true},
      {"directory over the header", [](SparseLegacyHeader *h) { h->rootOffset = 2; },
       "does not lie in the file", true},
      {"flags", [](SparseLegacyHeader *h) { h->flags |= 0x40; }, "Invalid flags", false},
      {"heads", [](SparseLegacyHeader *h) { h->heads = 256; }, "Number of heads too large",
       true /* the geometry no longer matches */},
      {"free sector", [](SparseLegacyHeader *h) { h->freeSector = 3; },
       "Invalid offset of next sector to allocate: 3 (should be 21) -ok", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one open extent and damage only its header in memory, so each must put the
    // header back before the next starts.
    SparseLegacyHeader saved = extent_.legacyHeader;
    c.damage(&extent_.legacyHeader);
    LogCapture log;
    SparseCheckSummary summary;
    RecordPtr record = Check(&summary);
    EXPECT_TRUE(log.Saw(c.message));
    EXPECT_EQ(c.corrupt, record != nullptr);
    EXPECT_EQ(c.corrupt, summary.headerUnusable);
    extent_.legacyHeader = saved;
  }
}

TEST_F(LegacyCheckerTest, EntryIntoItsOwnTableIsClearedByTheRepair) {
  Allocate(0, 0, 1);
  Allocate(1, 2, 2);
  // Sector 10, inside table 1 itself, which covers sectors 9 to 12.
  SetEntry(1, 7, TableSector(1) + 1);
  LogCapture log;
  CheckRepairClean(kGrain);
  EXPECT_TRUE(log.Saw("The leaf offset [7] points to an invalid block of sectors"));
  EXPECT_TRUE(log.Saw("Clearing GTE [7] in GT [1]"));
  EXPECT_EQ(0u, Entry(1, 7));
  ExpectData(0, 0, 1);
  ExpectData(1, 2, 2);
}

TEST_F(LegacyCheckerTest, EntriesBeyondTheEndAreCleared) {
  Allocate(0, 0, 1);
  uint32_t end = static_cast<uint32_t>(FileSectors());
  SetEntry(2, 0, end);
  // Starts inside the file but runs past its end: with the end at 29, a grain at 25 would need
  // sectors up to 32. The entry before it starts exactly at the end.
  SetEntry(2, 1, end - 4);
  LogCapture log;
  CheckRepairClean(2 * kGrain);
  EXPECT_EQ(2u, log.Count("beyond EOF"));
  EXPECT_EQ(0u, Entry(2, 0));
  EXPECT_EQ(0u, Entry(2, 1));
  ExpectData(0, 0, 1);
}

TEST_F(LegacyCheckerTest, DirectoryEntryIntoTheHeaderIsCleared) {
  Allocate(0, 0, 1);
  // Sector 3 lies before the directory at sector 4, so no table can be there.
  SetDirectoryEntry(2, 3);
  LogCapture log;
  CheckRepairClean(kGrain);
  EXPECT_TRUE(log.Saw("The GDE [2] is invalid (3)"));
  EXPECT_TRUE(log.Saw("Repaired 1 unambiguous errors in the grain directory."));
  EXPECT_EQ(0u, DirectoryEntry(2));
  EXPECT_EQ(TableSector(0), DirectoryEntry(0));
  ExpectData(0, 0, 1);
}

TEST_F(LegacyCheckerTest, TwoDirectoryEntriesOnOneTableAreUnrepairable) {
  Allocate(0, 0, 1);
  // Entries 0 and 1 now both hold 5, and nothing tells which of them is the rightful owner.
  SetDirectoryEntry(1, TableSector(0));
  LogCapture log;
  ExpectUnrepairable();
  EXPECT_TRUE(log.Saw("overlap with the same GT"));
  EXPECT_TRUE(log.Saw("Unrepairable disk due to ambiguous errors"));
}

TEST_F(LegacyCheckerTest, OverlappingGrainsAreUnrepairable) {
  uint32_t first = Allocate(0, 0, 1);
  // Keeps the overlapping grain within the file. The first grain takes sectors 21 to 28 and the
  // planted one 25 to 32; without this append the latter would run past the end and be a different
  // kind of damage.
  AppendGrain(2);
  SetEntry(0, 1, first + 4);
  LogCapture log;
  ExpectUnrepairable();
  EXPECT_TRUE(log.Saw("The GTE [0] of block [0] and GTE [1] of block [0] overlap"));
}

TEST_F(LegacyCheckerTest, TrailingHoleIsCutOff) {
  Allocate(0, 0, 1);
  Allocate(0, 1, 2);
  uint64_t end = FileSectors();
  // Truncating to a larger size lengthens the file, here by 8 sectors that no entry refers to.
  ASSERT_TRUE(ObjLib_IsSuccess(ObjLib_Truncate(handle_, (end + 8) * 512)));
  LogCapture log;
  CheckRepairClean(8 + kGrain);
  EXPECT_TRUE(log.Saw("Repairable hole of 8 sectors after the last block."));
  EXPECT_EQ(end, FileSectors());
  // Read back from the file, since the repair must also store the new end as the next free sector,
  // not just shorten the file.
  SparseLegacyHeader onDisk;
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentReadLegacyHeader(handle_, &onDisk)));
  EXPECT_EQ(end, onDisk.freeSector);
  ExpectData(0, 1, 2);
}

TEST_F(LegacyCheckerTest, HolesBetweenGrainsAreIgnoredByDefault) {
  Allocate(0, 0, 1);
  // Never entered in a table, so its 8 sectors form the hole between the two allocated grains.
  AppendGrain(2);
  Allocate(0, 1, 3);
  LogCapture log;
  ExpectClean();
  EXPECT_TRUE(log.Saw("There is a hole of 8 sectors after grain [0][0]"));
  EXPECT_TRUE(log.Saw("Ignoring holes in extent."));
}

TEST_F(LegacyCheckerTest, HolesCountWhenTheOptionIsOff) {
  divuVovMiscOptions.legacyCheckerIgnoreHoles = 0;
  Allocate(0, 0, 1);
  AppendGrain(2);
  Allocate(0, 1, 3);
  {
    // A hole alone is found but not mended: the repair does not claim success.
    SparseCheckSummary summary;
    RecordPtr record = Check(&summary);
    ASSERT_NE(nullptr, record.get());
    EXPECT_TRUE(summary.errorsFound);
    EXPECT_FALSE(summary.notRepairable);
    LogCapture log;
    EXPECT_EQ(DIVUVOV_NEEDSREPAIR, DivuVov_ErrorCode(LegacyCheckerRepair(&extent_, record.get())));
    EXPECT_TRUE(log.Saw("Unable to fix internal holes."));
  }
  // Together with an invalid entry the disk is unrepairable.
  SetEntry(0, 9, 1);
  // The entry just set points at sector 1, before the directory. Alone such an entry could be
  // cleared, but the hole is still there, so the repair must now refuse.
  LogCapture log;
  ExpectUnrepairable();
  EXPECT_TRUE(log.Saw("Unrepairable disk due to unambiguous errors with holes"));
}

TEST_F(LegacyCheckerTest, UnreadableDirectoryFailsTheCheck) {
  CloseExtent();
  RecordingManager &manager = Recording();
  OpenExtent(diskPath_, "Recording");
  // Shows that the disk reads well through the recording manager, so the later failure comes from
  // the injected error alone.
  ExpectClean();
  // Set only after the extent is open, so that opening is not disturbed. It matches reads that
  // start exactly at the directory, byte 2048.
  manager.failWhen = [](const RecordedTransfer &t) { return !t.isWrite && t.offset == 4 * 512; };
  LogCapture log;
  LegacyCheckRecord *record = nullptr;
  EXPECT_TRUE(DivuVov_IsFailure(LegacyCheckerCheck(&extent_, nullptr, &record)));
  EXPECT_EQ(nullptr, record);
  EXPECT_TRUE(log.Saw("Unable to read the grain directory."));
}

TEST_F(LegacyCheckerTest, UnreadableTableFailsTheCheck) {
  CloseExtent();
  RecordingManager &manager = Recording();
  OpenExtent(diskPath_, "Recording");
  // Table 2 starts at byte 13 * 512 = 6656; the directory stays readable, so the check gets past
  // it before failing.
  manager.failWhen = [this](const RecordedTransfer &t) {
    return !t.isWrite && t.offset == uint64_t{TableSector(2)} * 512;
  };
  LegacyCheckRecord *record = nullptr;
  EXPECT_TRUE(DivuVov_IsFailure(LegacyCheckerCheck(&extent_, nullptr, &record)));
  EXPECT_EQ(nullptr, record);
}

TEST_F(LegacyCheckerTest, FilesOfTwoTerabytesAreRefused) {
  // 2^32 sectors is the first count that no longer fits in 32 bits, the width of a table entry.
  // The file is extended without writing data, and a file system that cannot do this skips the
  // test.
  if (!ObjLib_IsSuccess(ObjLib_Truncate(handle_, (1ull << 32) * 512))) {
    GTEST_SKIP() << "the file system here cannot hold a sparse file of 2 TiB";
  }
  LegacyCheckRecord *record = nullptr;
  // The refusal comes as an error with no record, unlike damage, where the check itself succeeds
  // and hands back a record.
  EXPECT_EQ(DIVUVOV_NOTSUPPORTED,
            DivuVov_ErrorCode(LegacyCheckerCheck(&extent_, nullptr, &record)));
  EXPECT_EQ(nullptr, record);
}

}  // namespace
