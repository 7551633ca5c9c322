/*
 * Exercises sparse extent metadata on real files: byte access at odd offsets, directories and
 * tables, header writes, table walks and dumps. Most tests create an extent through the fixture,
 * act on extent_, then read the file back with FileBytes to compare it with what the library
 * reports. Where the number of requests matters, the Recording manager logs each transfer, and a
 * test clears that log just before the step it measures. Sector numbers in the checks follow one
 * layout: a directory, then its 4-sector tables in order, with the redundant set placed before the
 * main one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "memaligned.h"
#include "sparseTestSupport.h"

namespace {

class SparseByteIOTest : public SparseExtentFixture {
 protected:
  // Writes a pattern file, opens it for reading and writing and also leaves the handle in handle_.
  // The tests that use the default manager call Recording() first. A failed open is reported with
  // EXPECT because ASSERT cannot be used in a function that returns a value; the caller then gets
  // whatever handle was set.
  uint32_t OpenPattern(size_t bytes, const char *manager = "Recording") {
    path_ = dir_ / "pattern";
    WritePatternFile(path_, bytes);
    ObjLibOpenParams open = {};
    open.path = path_.c_str();
    open.access = FILEIO_OPEN_ACCESS_RW;
    open.managerName = manager;
    uint32_t handle = 0;
    EXPECT_TRUE(ObjLib_IsSuccess(ObjLib_Open(&open, &handle)));
    handle_ = handle;
    return handle;
  }
};

TEST_F(SparseByteIOTest, UnalignedReadsSeeTheFile) {
  Recording();
  uint32_t handle = OpenPattern(8192);
  struct Case {
    uint64_t offset;
    size_t length;
    // Shifts the buffer start to an odd address, so a read that needs an aligned buffer must go
    // through another one. The 8 spare bytes in storage make room for the shift.
    size_t bufferShift;
  } cases[] = {{512, 700, 1}, {1000, 100, 0}, {0, 512, 3}, {4096, 4096, 0}, {8191, 1, 0}};
  for (const Case &c : cases) {
    std::vector<uint8_t> storage(c.length + 8, 0xAA);
    ASSERT_TRUE(DivuVov_IsSuccess(
        SparseExtentReadBytes(handle, c.offset, storage.data() + c.bufferShift, c.length)));
    EXPECT_EQ(PatternBytes(c.offset, c.length),
              std::string(reinterpret_cast<char *>(storage.data() + c.bufferShift), c.length))
        << c.offset;
  }
  // Asked bytes beyond the end are an error, not zeros.
  uint8_t byte;
  EXPECT_TRUE(DivuVov_IsFailure(SparseExtentReadBytes(handle, 8192, &byte, 1)));
}

TEST_F(SparseByteIOTest, UnalignedWritesKeepTheirNeighbours) {
  RecordingManager &manager = Recording();
  uint32_t handle = OpenPattern(8192);
  // Holds what the file should contain after each case. It is carried from case to case, so a
  // later write that disturbs an earlier one is caught as well.
  std::string expected = PatternBytes(0, 8192);
  struct Case {
    uint64_t offset;
    size_t length;
    size_t bufferShift;
  } cases[] = {{1536, 20, 1}, {3000, 1000, 0}, {700, 600, 5}};
  for (const Case &c : cases) {
    std::vector<uint8_t> storage(c.length + 8);
    for (size_t i = 0; i < c.length; i++) {
      storage[c.bufferShift + i] = static_cast<uint8_t>(0xC0 + i);
    }
    manager.transfers.clear();
    ASSERT_TRUE(DivuVov_IsSuccess(
        SparseExtentWriteBytes(handle, c.offset, storage.data() + c.bufferShift, c.length)));
    memcpy(&expected[c.offset], storage.data() + c.bufferShift, c.length);
    EXPECT_EQ(expected, FileBytes(path_)) << c.offset;
    // The touched sectors are read once and written once.
    ASSERT_EQ(2u, manager.transfers.size());
    EXPECT_FALSE(manager.transfers[0].isWrite);
    EXPECT_TRUE(manager.transfers[1].isWrite);
    // The write starts at the sector holding the first byte: offset 3000 rounds down to 2560. That
    // request runs through the sector holding byte 3999, so three sectors go out in one transfer.
    EXPECT_EQ(c.offset / 512 * 512, manager.transfers[1].offset);
  }
}

TEST_F(SparseByteIOTest, WholeSectorsFromAnyBufferAreWrittenWithoutReading) {
  RecordingManager &manager = Recording();
  uint32_t handle = OpenPattern(8192);
  // A 512-byte header through an unaligned buffer: one write, nothing read first.
  std::vector<uint8_t> storage(600, 0x11);
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentWriteBytes(handle, 0, storage.data() + 1, 512)));
  // A 2048-byte legacy header in an aligned buffer goes straight to the file.
  uint8_t *aligned = static_cast<uint8_t *>(Aligned_Malloc(2048));
  memset(aligned, 0x22, 2048);
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentWriteBytes(handle, 2048, aligned, 2048)));
  Aligned_Free(aligned);
  // The log is not cleared between the two calls, so two entries, both writes, mean one request
  // per call.
  ASSERT_EQ(2u, manager.transfers.size());
  EXPECT_TRUE(manager.transfers[0].isWrite);
  EXPECT_TRUE(manager.transfers[1].isWrite);
  std::string file = FileBytes(path_);
  EXPECT_EQ(std::string(512, 0x11), file.substr(0, 512));
  EXPECT_EQ(std::string(2048, 0x22), file.substr(2048, 2048));
  EXPECT_EQ(PatternBytes(512, 1536), file.substr(512, 1536));
}

TEST_F(SparseByteIOTest, PartialSectorBeyondTheEndReadsZerosAround) {
  // The file ends at 1000, inside sector 1, and the write touches sector 3. Filling in the rest of
  // that sector means reading past the end, which counts as zeros here although a direct read
  // there is an error.
  uint32_t handle = OpenPattern(1000, "Simple");
  const char bytes[] = "abcde";
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentWriteBytes(handle, 1536 + 10, bytes, 5)));
  std::string file = FileBytes(path_);
  // The whole of sector 3 is written, so the file ends at 2048. The zeros run from 1000 to 1545,
  // the text takes 1546 to 1550, and 497 more zeros follow.
  ASSERT_EQ(2048u, file.size());
  EXPECT_EQ(PatternBytes(0, 1000), file.substr(0, 1000));
  EXPECT_EQ(std::string(546, '\0'), file.substr(1000, 546));
  EXPECT_EQ("abcde", file.substr(1546, 5));
  EXPECT_EQ(std::string(497, '\0'), file.substr(1551));
}

class SparseMetaTest : public SparseExtentFixture {};

TEST_F(SparseMetaTest, DirectoriesAndTablesAtTheirSectors) {
  CreateAndOpen(MonolithicParams(dir_ / "disk.plax", 2097152));
  std::vector<uint8_t> directory(512);
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentReadGD(&extent_, false, directory.data())));
  std::vector<uint8_t> redundant(512);
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentReadGD(&extent_, true, redundant.data())));
  for (uint64_t i = 0; i < 32; i++) {
    // The main directory is at 130 with table 0 right after it, and the redundant one is at 1 with
    // table 0 at 2. Each table takes 4 sectors, so table 3 is at 143 and its copy at 14.
    EXPECT_EQ(131 + 4 * i, Sparse_GetEntry(directory.data(), i));
    EXPECT_EQ(2 + 4 * i, Sparse_GetEntry(redundant.data(), i));
  }

  std::vector<uint8_t> table(2048);
  for (uint32_t j = 0; j < 512; j++) {
    Sparse_SetEntry(table.data(), j, 1000 + j);
  }
  // Sector 135 is table 1 of the main directory. The table is read back through the library and
  // also compared with the raw file, so a matching mistake in reading and writing cannot hide.
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentWriteGT(&extent_, 135, table.data())));
  std::vector<uint8_t> back(2048);
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentReadGT(&extent_, 135, back.data())));
  EXPECT_EQ(table, back);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(table.data()), 2048),
            FileBytes(path_).substr(135 * 512, 2048));
}

// A directory of 5 entries fills 20 bytes of its sector; writing it keeps the other 492.
TEST_F(SparseMetaTest, SmallDirectoryWriteGoesThroughTheBounceBuffer) {
  RecordingManager &manager = Recording();
  CreateAndOpen(MonolithicParams(dir_ / "small.plax", 5 * 65536), "Recording");
  const uint64_t gdOffset = extent_.header.gdOffset;
  // Fills the rest of the directory sector with a known byte, 20 + 492 = 512, so that lost
  // neighbours show up.
  std::string tail(492, '\x5A');
  ASSERT_TRUE(DivuVov_IsSuccess(
      SparseExtentWriteBytes(handle_, gdOffset * 512 + 20, tail.data(), tail.size())));

  // Exactly five entries long, so the write may take no more than 20 bytes from it and must find
  // the rest of the sector on disk.
  uint8_t directory[20];
  for (uint32_t i = 0; i < 5; i++) {
    Sparse_SetEntry(directory, i, 7000 + i);
  }
  manager.transfers.clear();
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentWriteGD(&extent_, false, directory)));
  // The sector is read first to keep its tail, then written back whole.
  ASSERT_EQ(2u, manager.transfers.size());
  EXPECT_FALSE(manager.transfers[0].isWrite);
  EXPECT_EQ(gdOffset * 512, manager.transfers[1].offset);
  EXPECT_EQ(512u, manager.transfers[1].numBytes);

  std::string file = FileBytes(path_);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(directory), 20), file.substr(gdOffset * 512, 20));
  EXPECT_EQ(tail, file.substr(gdOffset * 512 + 20, 492));
  uint8_t back[20];
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentReadGD(&extent_, false, back)));
  EXPECT_EQ(0, memcmp(directory, back, 20));
}

TEST_F(SparseMetaTest, SettingAnEntryOnDiskUpdatesBothCopies) {
  CreateAndOpen(MonolithicParams(dir_ / "disk.plax", 2097152));
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentSetGTEOnDisk(&extent_, 2, 7, 1234)));
  std::string file = FileBytes(path_);
  // Table 2 of the directory at 130 lies at 130 + 1 + 2 * 4; its copy at 1 + 1 + 2 * 4.
  auto entryAt = [&](uint64_t sector, uint32_t j) {
    // Captures file by reference, so after file is loaded again below, the same lambda looks at
    // the new contents.
    return Sparse_GetEntry(reinterpret_cast<const uint8_t *>(file.data()) + sector * 512, j);
  };
  EXPECT_EQ(1234u, entryAt(139, 7));
  EXPECT_EQ(1234u, entryAt(10, 7));
  EXPECT_EQ(0u, entryAt(139, 6));

  // The flag is cleared in the open extent alone. From here on entries go to the main table only:
  // table 3 at 143 changes and its copy at 14 stays zero.
  extent_.header.flags &= ~SPARSE_FLAG_REDUNDANT;
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentSetGTEOnDisk(&extent_, 3, 0, 99)));
  file = FileBytes(path_);
  EXPECT_EQ(99u, entryAt(143, 0));
  EXPECT_EQ(0u, entryAt(14, 0));
  // The disk has tables 0 to 31, so 32 is the first index to be refused.
  EXPECT_EQ(DIVUVOV_INVAL, DivuVov_ErrorCode(SparseExtentSetGTEOnDisk(&extent_, 32, 0, 1)));
}

TEST_F(SparseMetaTest, LegacyHeaderWriteRecordsTheEndOfData) {
  SparseLegacyCreateInfo info = {};
  info.isRoot = true;
  std::string path = dir_ / "legacy.dsk";
  SparseExtentCreateParams params = MonolithicParams(path, 100000, 16);
  params.headerMode = SPARSE_HEADER_MODE_LEGACY;
  // params keeps a pointer to info, so info has to stay alive until CreateAndOpen has used it.
  params.legacy = &info;
  CreateAndOpen(params);
  ASSERT_TRUE(extent_.isLegacy);
  // A legacy header stores the allocation point in freeSector. Writing the header takes it from
  // endOfDataSector, so the in-memory end of data is what reaches the disk.
  extent_.endOfDataSector = 4242;
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentWriteHeader(&extent_)));
  SparseLegacyHeader header;
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentReadLegacyHeader(handle_, &header)));
  EXPECT_EQ(4242u, header.freeSector);

  // The legacy-delta kind keeps its own allocation point.
  extent_.legacyDelta = true;
  // The two values differ on purpose: finding 77 and not 5000 shows that freeSector was written as
  // it stood.
  extent_.legacyHeader.freeSector = 77;
  extent_.endOfDataSector = 5000;
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentWriteHeader(&extent_)));
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentReadLegacyHeader(handle_, &header)));
  EXPECT_EQ(77u, header.freeSector);
}

// Collects what a walk reports: how many entries were visited in each table, and the values that
// are not zero, keyed by table and entry. Nothing resets it, so a log passed to two walks adds
// both up.
struct WalkLog {
  std::map<uint64_t, uint32_t> entriesPerTable;
  std::map<std::pair<uint64_t, uint32_t>, uint32_t> nonZero;
};

// The walk calls this once per entry and hands over the whole table, from which the entry is
// picked by index. The context pointer must be a WalkLog, because the cast is not checked.
void CountEntry(void *context, uint64_t gtIndex, uint32_t gteIndex, const uint8_t *table) {
  WalkLog *log = static_cast<WalkLog *>(context);
  log->entriesPerTable[gtIndex]++;
  uint32_t value = Sparse_GetEntry(table, gteIndex);
  if (value != 0) {
    log->nonZero[{gtIndex, gteIndex}] = value;
  }
}

// Expresses each read as a number of 2048-byte tables and leaves writes out. A 512-byte directory
// read becomes 0 by integer division, which is how it can be told apart in the expected lists.
std::vector<uint64_t> ReadSizesInTables(const RecordingManager &manager) {
  std::vector<uint64_t> runs;
  for (const RecordedTransfer &t : manager.transfers) {
    if (!t.isWrite) {
      runs.push_back(t.numBytes / 2048);
    }
  }
  return runs;
}

TEST_F(SparseMetaTest, WalkReadsContiguousTablesInRunsOfAtMost32) {
  RecordingManager &manager = Recording();
  CreateAndOpen(MonolithicParams(dir_ / "disk.plax", 40 * 65536), "Recording");
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentSetGTEOnDisk(&extent_, 33, 5, 4321)));
  manager.transfers.clear();
  WalkLog log;
  // A start and length of 0 walk the whole disk. The last argument says whether tables that are
  // read stay in the cache.
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentWalkGTs(&extent_, 0, 0, CountEntry, &log, false)));
  EXPECT_EQ(40u, log.entriesPerTable.size());
  for (const auto &[table, count] : log.entriesPerTable) {
    EXPECT_EQ(512u, count) << table;
  }
  // The size is checked first because operator[] on the map would insert a missing key and change
  // it.
  ASSERT_EQ(1u, log.nonZero.size());
  EXPECT_EQ(4321u, (log.nonZero[{33, 5}]));
  // The directory first, then 32 tables in one request and the last 8 in another.
  EXPECT_EQ((std::vector<uint64_t>{0, 32, 8}), ReadSizesInTables(manager));
}

TEST_F(SparseMetaTest, WalkBreaksRunsWhereTheDirectoryJumps) {
  RecordingManager &manager = Recording();
  CreateAndOpen(MonolithicParams(dir_ / "disk.plax", 2097152), "Recording");
  LoadGrainMD();
  // Swap tables 5 and 6, drop table 10.
  GDCache *gd = grainMD_.gdCache;
  uint32_t five = GDCacheGetEntry(gd, 5);
  // Table 5 is now found at 155 and table 6 at 151, so neither follows on from the table before
  // it.
  GDCacheSetEntry(gd, 5, GDCacheGetEntry(gd, 6));
  GDCacheSetEntry(gd, 6, five);
  GDCacheSetEntry(gd, 10, 0);
  manager.transfers.clear();
  WalkLog log;
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentWalkGTs(&extent_, 0, 0, CountEntry, &log, true)));
  // The dropped table 10 costs no read and is not cached, yet the walk still reports it, so 32
  // tables appear in the log.
  EXPECT_EQ(32u, log.entriesPerTable.size());
  // Tables 0 to 4 form one run, 5 and 6 stand alone, 7 to 9 are contiguous again, and the hole at
  // 10 leaves 11 to 31 as the last run of 21. No 0 leads the list because the directory comes from
  // the cache.
  EXPECT_EQ((std::vector<uint64_t>{5, 1, 1, 3, 21}), ReadSizesInTables(manager));
  for (uint64_t i = 0; i < 32; i++) {
    EXPECT_EQ(i != 10, GTCacheIsPresent(grainMD_.gtCache, i)) << i;
    EXPECT_EQ(i != 10, GTCacheIsLoaded(grainMD_.gtCache, i)) << i;
  }
  // Cached tables are visited from the cache.
  manager.transfers.clear();
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentWalkGTs(&extent_, 0, 0, CountEntry, &log, true)));
  EXPECT_TRUE(manager.transfers.empty());
}

TEST_F(SparseMetaTest, WalkOfARangeVisitsOnlyItsTables) {
  RecordingManager &manager = Recording();
  CreateAndOpen(MonolithicParams(dir_ / "disk.plax", 2097152), "Recording");
  LoadGrainMD();
  manager.transfers.clear();
  WalkLog log;
  // From the last sector of table 3 to the first of table 5.
  ASSERT_TRUE(DivuVov_IsSuccess(
      SparseExtentWalkGTs(&extent_, 4 * 65536 - 1, 65536 + 2, CountEntry, &log, false)));
  // The range ends at sector 327680, the first of table 5. Its three tables are reported with all
  // 512 entries each, even those outside the range.
  EXPECT_EQ((std::map<uint64_t, uint32_t>{{3, 512}, {4, 512}, {5, 512}}), log.entriesPerTable);
  EXPECT_EQ((std::vector<uint64_t>{3}), ReadSizesInTables(manager));
  // With caching off, the tables read for this walk are not kept.
  EXPECT_FALSE(GTCacheIsPresent(grainMD_.gtCache, 3));
}

TEST_F(SparseMetaTest, FailedWalkReadLeavesNoTableBehind) {
  RecordingManager &manager = Recording();
  CreateAndOpen(MonolithicParams(dir_ / "disk.plax", 2097152), "Recording");
  LoadGrainMD();
  WalkLog log;
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentWalkGTs(&extent_, 0, 65536, CountEntry, &log, true)));
  ASSERT_TRUE(GTCacheIsLoaded(grainMD_.gtCache, 0));

  // Set only after the first walk, which needs its read to succeed to bring in table 0. From here
  // each read fails.
  manager.failWhen = [](const RecordedTransfer &t) { return !t.isWrite; };
  LogCapture capture;
  DivuVovError error = SparseExtentWalkGTs(&extent_, 0, 0, CountEntry, &log, true);
  EXPECT_TRUE(DivuVov_IsFailure(error));
  // Table 0 comes from the cache, so the one failing request asks for the 31 tables that follow.
  EXPECT_TRUE(capture.Saw("DIVUVOV-SPUTIL:  failed to read 31 GTs, starting from #1\n"));
  EXPECT_TRUE(GTCacheIsLoaded(grainMD_.gtCache, 0));
  // Tables the failed read was meant to fill must not remain as present, or a later walk would
  // take their contents for real entries. Table 0 keeps its earlier contents.
  for (uint64_t i = 1; i < 32; i++) {
    EXPECT_FALSE(GTCacheIsPresent(grainMD_.gtCache, i)) << i;
  }
}

TEST_F(SparseMetaTest, DumpsPrintEightEntriesALine) {
  CreateAndOpen(MonolithicParams(dir_ / "disk.plax", 2097152));
  std::vector<uint8_t> table(2048, 0);
  // Nine entries fill the first line of eight and spill one value onto the line that starts at
  // index 8.
  for (uint32_t j = 0; j < 9; j++) {
    Sparse_SetEntry(table.data(), j, j + 1);
  }
  LogCapture log;
  SparseExtentDumpGT(table.data(), 512, 2, 139);
  EXPECT_TRUE(log.Saw("DIVUVOV-SPUTIL: ****** Dumping Grain Table (2 @ 139)******\n"));
  EXPECT_TRUE(
      log.Saw("   0:         1        2        3        4        5        6        7"
              "        8"));
  EXPECT_TRUE(log.Saw("   8:         9        0"));
  // The last line starts at 504, since 504 + 8 = 512.
  EXPECT_TRUE(log.Saw(" 504:         0"));
  EXPECT_TRUE(log.Saw("DIVUVOV-SPUTIL: ****** End of grain table dump ******\n"));

  SparseExtentDumpExtent(&extent_);
  EXPECT_TRUE(log.Saw("DIVUVOV-SPUTIL: ===== Extent dump ("));
  // 384 sectors of 512 bytes: a newly created disk holds its metadata and no grains.
  EXPECT_TRUE(log.Saw("DIVUVOV-SPUTIL:  Filesize=196608\n"));
  EXPECT_TRUE(log.Saw("DIVUVOV-SPUTIL: = Redundant =\n"));
  EXPECT_EQ(2u, log.Count("DIVUVOV-SPUTIL: ****** Dumping Grain Directory ******\n"));
  // The log still holds the table dumped by hand above, which is the 1. The extent dump adds 32
  // tables from each of the two directories.
  EXPECT_EQ(1u + 64u, log.Count("DIVUVOV-SPUTIL: ****** Dumping Grain Table ("));
  EXPECT_TRUE(log.Saw("DIVUVOV-SPUTIL: ===== End of extent dump =====\n"));

  SparseExtentDumpHeader("disk.plax", &extent_.header);
  // The magic number is printed as hexadecimal; in the file its bytes lie in reverse order, 58 41
  // 4c 50, which read XALP.
  EXPECT_TRUE(log.Saw("DIVUVOV-SPUTIL: \tmagicNumber:      0x504c4158\n"));
  EXPECT_TRUE(log.Saw("DIVUVOV-SPUTIL: \toverHead:         384\n"));
}

}  // namespace
