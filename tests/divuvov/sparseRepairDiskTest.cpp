/*
 * Check and repair of sparse disks through the library's public operations: disks written
 * through the library, damaged by code, checked and repaired with DivuVov_Check and
 * DivuVov_Repair or by the open that repairs, and read back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "diskChain.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "sparse.h"
#include "sparseDiskTestSupport.h"

namespace {

// Builds small disks through the library, edits bytes of the closed file directly, and asks that
// check, repair and open agree about the damage. The fixture keeps in memory what the disk must
// read back as, and a damage that gives data up changes that image too. On monolithic disks the
// table entries are located by arithmetic from the header, so a layout is built after the disk
// exists. A check produces the record that the repair works from, and a second check and a full
// read confirm the result.
constexpr uint64_t kSector = 512;
constexpr uint64_t kCapacity = 4096;
constexpr uint64_t kGrain = 8;
// One table covers 64 grains of 8 sectors, 512 sectors in all, so the 4096-sector disk has eight
// tables.
constexpr uint32_t kEntriesPerTable = 64;

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

uint64_t SizeOf(const std::string &path) {
  return std::filesystem::file_size(path);
}

void PutBytes(const std::string &path, uint64_t offset, const void *bytes, size_t length) {
  // Opening with both in and out keeps the existing bytes; out alone would empty the file.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(static_cast<const char *>(bytes), static_cast<std::streamsize>(length));
  ASSERT_TRUE(file.good());
}

void PutEntry(const std::string &path, uint64_t offset, uint32_t value) {
  uint8_t bytes[4];
  Endian_StoreLE32(bytes, value);
  PutBytes(path, offset, bytes, 4);
}

uint32_t EntryAt(const std::string &path, uint64_t offset) {
  std::string bytes = FileBytes(path);
  return Endian_LoadLE32(reinterpret_cast<const uint8_t *>(bytes.data()) + offset);
}

SparseExtentHeader HeaderOf(const std::string &path) {
  std::string bytes = FileBytes(path);
  SparseExtentHeader header = {};
  SparseHeader_Decode(reinterpret_cast<const uint8_t *>(bytes.data()), &header);
  return header;
}

void PutHeader(const std::string &path, const SparseExtentHeader &header) {
  uint8_t bytes[SPARSE_HEADER_SIZE];
  SparseHeader_Encode(&header, bytes);
  PutBytes(path, 0, bytes, sizeof bytes);
}

/* Where the tables of a monolithic disk made by the test support lie. */
struct TableLayout {
  explicit TableLayout(const std::string &path) : header(HeaderOf(path)) {
    uint64_t numGTs = (header.capacity + header.grainSize * header.numGTEsPerGT - 1) /
                      (header.grainSize * header.numGTEsPerGT);
    gdSectors = Sparse_GDSectors(numGTs);
    gtSectors = Sparse_GTSectors(header.numGTEsPerGT);
  }
  // Byte offset of the entry for a sector, found without reading the directory: the tables are
  // taken to follow it in order. Sector 1000 is grain 125, so table 1, entry 61, 244 bytes into
  // that table; redundant picks the second copy.
  uint64_t Entry(bool redundant, uint64_t sector) const {
    uint64_t grain = sector / header.grainSize;
    uint64_t table = grain / header.numGTEsPerGT;
    uint64_t base = redundant ? header.rgdOffset : header.gdOffset;
    return (base + gdSectors + table * gtSectors) * kSector + (grain % header.numGTEsPerGT) * 4;
  }
  SparseExtentHeader header;
  uint64_t gdSectors;
  uint64_t gtSectors;
};

class SparseRepairDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    path_ = dir_ / "disk.plax";
  }
  void TearDown() override { DivuVov_Exit(); }

  /* A monolithic disk with data in a few places, some of it across tables. */
  void CreateWritten(SparseTestLayout layout = SparseTestLayout::kMonolithic) {
    SparseTestDisk disk;
    disk.layout = layout;
    disk.capacity = kCapacity;
    disk.grainSize = kGrain;
    disk.gtesPerGT = kEntriesPerTable;
    ASSERT_EQ(CreateSparseTestDisk(path_, disk), "");
    expected_.assign(kCapacity * kSector, '\0');
    std::mt19937 random(99);
    // The ranges cover a whole grain, part of one, runs across the table boundaries at 512 and
    // 2048, two grains in a row and the disk's last grain. The damage code relies on them: 500 and
    // 1000 must be written, 3000, 3200 and 3500 must not.
    const uint64_t writes[][2] = {{0, 8}, {16, 3}, {500, 30}, {1000, 16}, {2040, 40}, {4088, 8}};
    std::string data;
    for (const auto &write : writes) {
      data.resize(write[1] * kSector);
      for (char &byte : data) {
        byte = static_cast<char>(random());
      }
      ASSERT_EQ(Code(WriteSparseTestDisk(path_, write[0], data)), DIVUVOV_SUCCESS);
      expected_.replace(write[0] * kSector, data.size(), data);
    }
  }

  void ExpectContents() {
    std::string back;
    ASSERT_EQ(Code(ReadSparseTestDisk(path_, 0, kCapacity, &back)), DIVUVOV_SUCCESS);
    EXPECT_TRUE(back == expected_);
  }

  /* DivuVov_Check; the record is freed by the caller. */
  DivuVovCheckInfo *Check() {
    // Success means only that the check ran; damage is told in the record. The expectation below
    // isn't fatal, so callers test the pointer before use.
    DivuVovCheckInfo *info = nullptr;
    DivuVovError error = DivuVov_Check(path_.c_str(), nullptr, &info);
    EXPECT_EQ(Code(error), DIVUVOV_SUCCESS) << DivuVov_Err2String(error);
    return info;
  }

  void ExpectChecksClean() {
    DivuVovCheckInfo *info = Check();
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->errorsFound);
    EXPECT_EQ(info->list, nullptr);
    DivuVov_FreeCheckInfo(info);
  }

  // The repair works from the record, so it is freed only after that call, and the second check
  // gets a new one.
  void CheckAndRepair() {
    DivuVovCheckInfo *info = Check();
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->errorsFound);
    EXPECT_FALSE(info->unrepairable);
    EXPECT_NE(info->list, nullptr);
    DivuVovError error = DivuVov_Repair(path_.c_str(), nullptr, info);
    EXPECT_EQ(Code(error), DIVUVOV_SUCCESS) << DivuVov_Err2String(error);
    DivuVov_FreeCheckInfo(info);
    ExpectChecksClean();
  }

  TempDir dir_;
  std::string path_;
  std::string expected_;
};

struct DamageCase {
  const char *name;
  /* Damages the disk at path; may change what the disk is expected to hold. */
  std::function<void(const std::string &path, std::string *expected)> damage;
};

class SparseDamageTest : public SparseRepairDiskTest,
                         public ::testing::WithParamInterface<DamageCase> {};

TEST_P(SparseDamageTest, DataWrittenBeforeTheDamageReadsBackAfterTheRepair) {
  CreateWritten();
  ExpectChecksClean();
  GetParam().damage(path_, &expected_);
  DiskHandle *handle = nullptr;
  EXPECT_EQ(Code(DivuVov_Open(path_.c_str(), 0, nullptr, &handle)), DIVUVOV_NEEDSREPAIR)
      << "a writable open refuses the damaged disk";
  CheckAndRepair();
  ExpectContents();
  ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

// Cases that leave expected alone demand that the repair brings back every sector, including zeros
// where nothing was written. The first appends 300 bytes, less than a sector.
const DamageCase kDamages[] = {
    {"ExcessBytes", [](const std::string &path,
                       std::string *) { std::filesystem::resize_file(path, SizeOf(path) + 300); }},
    {"OrphanInTheMiddle",
     [](const std::string &path, std::string *expected) {
       TableLayout layout(path);
       // Both copies are cleared, so the grain stays in the file with no entry naming it. Its 8
       // sectors are given up and read as zeros, while 1008 to 1015, written along with them,
       // stay.
       PutEntry(path, layout.Entry(false, 1000), 0);
       PutEntry(path, layout.Entry(true, 1000), 0);
       expected->replace(1000 * kSector, kGrain * kSector, std::string(kGrain * kSector, '\0'));
     }},
    {"DuplicateEntry",
     [](const std::string &path, std::string *) {
       TableLayout layout(path);
       // An unwritten grain claims the grain of sector 500 in its table only.
       PutEntry(path, layout.Entry(false, 3000), EntryAt(path, layout.Entry(false, 500)));
     }},
    {"HalfWrittenEntry",
     [](const std::string &path, std::string *) {
       TableLayout layout(path);
       // One grain past the end of the file, so the redundant entry names data that isn't there
       // while the primary entry is still 0.
       uint32_t beyond = static_cast<uint32_t>(SizeOf(path) / kSector + kGrain);
       PutEntry(path, layout.Entry(true, 3500), beyond);
     }},
    {"DirectoryEntry",
     [](const std::string &path, std::string *) {
       TableLayout layout(path);
       PutEntry(path, layout.header.gdOffset * kSector + 8, 12345);
     }},
    {"NonZeroRedundantEntryWithoutRedundantDirectory",
     [](const std::string &path, std::string *) {
       SparseExtentHeader header = HeaderOf(path);
       // Only the flag goes and rgdOffset stays, so the two disagree. With both cleared, as in a
       // later test, the check finds no errors.
       header.flags &= ~static_cast<uint32_t>(SPARSE_FLAG_REDUNDANT);
       PutHeader(path, header);
     }},
};

INSTANTIATE_TEST_SUITE_P(Damages, SparseDamageTest, ::testing::ValuesIn(kDamages),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SparseRepairDiskTest, UnrepairableDamageIsRefusedAndLeftAlone) {
  CreateWritten();
  SparseExtentHeader header = HeaderOf(path_);
  header.newlineTest[0] = '\r';
  PutHeader(path_, header);
  // Taken after the damage, so the comparison at the end shows that the check, the refused repair
  // and the forced open left the bytes as they were.
  std::string before = FileBytes(path_);
  DivuVovCheckInfo *info = Check();
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->errorsFound);
  EXPECT_TRUE(info->unrepairable);
  EXPECT_EQ(Code(DivuVov_Repair(path_.c_str(), nullptr, info)), DIVUVOV_INVAL);
  DivuVov_FreeCheckInfo(info);

  LogCapture log;
  DiskHandle *handle = nullptr;
  EXPECT_EQ(Code(DivuVov_Open(path_.c_str(), OPEN_CHECK | OPEN_FORCE_REPAIR, nullptr, &handle)),
            DIVUVOV_NEEDSREPAIR);
  EXPECT_TRUE(log.Saw("has one or more internal errors that cannot be fixed"));
  EXPECT_TRUE(FileBytes(path_) == before);
}

TEST_F(SparseRepairDiskTest, UncleanlyClosedDiskOpensThroughTheRepair) {
  CreateWritten();
  // What a crash in the middle of an allocation leaves: the unclean mark, a table entry whose
  // grain never reached the file, and part of a grain after the end.
  SparseExtentHeader header = HeaderOf(path_);
  header.uncleanShutdown = 1;
  PutHeader(path_, header);
  TableLayout layout(path_);
  uint32_t end = static_cast<uint32_t>(SizeOf(path_) / kSector);
  // The two copies agree, so comparing them shows nothing. A grain at end needs 8 sectors from
  // there, but the file will stop at end + 3.
  PutEntry(path_, layout.Entry(true, 3200), end);
  PutEntry(path_, layout.Entry(false, 3200), end);
  std::filesystem::resize_file(path_, (end + 3) * kSector);

  DiskHandle *handle = nullptr;
  // The refused opens come first since the forced one changes the file: OPEN_CHECK alone reports
  // and logs, and the repair needs OPEN_FORCE_REPAIR as well.
  EXPECT_EQ(Code(DivuVov_Open(path_.c_str(), 0, nullptr, &handle)), DIVUVOV_NEEDSREPAIR);
  {
    LogCapture log;
    EXPECT_EQ(Code(DivuVov_Open(path_.c_str(), OPEN_CHECK, nullptr, &handle)), DIVUVOV_NEEDSREPAIR);
    EXPECT_TRUE(log.Saw("needs repair. Either restore from the backup copy of the disk"));
  }
  ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), OPEN_CHECK | OPEN_FORCE_REPAIR, nullptr, &handle)),
            DIVUVOV_SUCCESS);
  // Writes the very grain whose entry was dangling, through the handle of the repairing open, so
  // later reads show that the grain is usable again.
  std::string data(kGrain * kSector, 'w');
  ASSERT_EQ(Code(DivuVov_Write(handle, 3200, kGrain, data.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  expected_.replace(3200 * kSector, data.size(), data);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  ExpectChecksClean();
  ExpectContents();
}

// A file without any redundant metadata (rgdOffset 0, which the format allows) opens for
// writing and checks clean.
TEST_F(SparseRepairDiskTest, DiskWithoutRedundantDirectoryOpensWritable) {
  CreateWritten();
  SparseExtentHeader header = HeaderOf(path_);
  header.flags &= ~static_cast<uint32_t>(SPARSE_FLAG_REDUNDANT);
  header.rgdOffset = 0;
  PutHeader(path_, header);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  // Sectors 2500 to 2519 touch grains 312 to 314 and begin in the middle of 312, so sectors 2496
  // to 2499 of that grain must still read as zeros.
  std::string data(20 * kSector, 'n');
  ASSERT_EQ(Code(DivuVov_Write(handle, 2500, 20, data.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  expected_.replace(2500 * kSector, data.size(), data);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  ExpectChecksClean();
  ExpectContents();
  EXPECT_EQ(HeaderOf(path_).rgdOffset, 0u);
}

TEST_F(SparseRepairDiskTest, LegacyDiskIsRepairedAndReadsBack) {
  CreateWritten(SparseTestLayout::kLegacy);
  ExpectChecksClean();
  SparseLegacyHeader header;
  std::string bytes = FileBytes(path_);
  SparseLegacyHeader_Decode(reinterpret_cast<const uint8_t *>(bytes.data()), &header);
  // An entry of an unwritten grain that points past the end, and a hole after the last grain.
  uint32_t table = Endian_LoadLE32(reinterpret_cast<const uint8_t *>(bytes.data()) +
                                   header.rootOffset * kSector);
  ASSERT_NE(table, 0u);
  uint64_t end = SizeOf(path_) / kSector;
  // Entry 500 with 8-sector grains stands for sectors 4000 to 4007, which CreateWritten leaves
  // alone; end + 100 lies past the file even after it grows by 16 sectors.
  PutEntry(path_, table * kSector + 500 * 4, static_cast<uint32_t>(end + 100));
  std::filesystem::resize_file(path_, (end + 16) * kSector);
  CheckAndRepair();
  // The repair must cut off the 16 added sectors and nothing more.
  EXPECT_EQ(SizeOf(path_), end * kSector);
  ExpectContents();
}

}  // namespace
