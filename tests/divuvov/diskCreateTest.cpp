/*
 * Disk creation: the create parameters and their accessor, the extent layout of the create types,
 * the checks before anything is made, the stamps of a new disk, growth of a link, deletion, and
 * the clean-up of a create that fails.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "descriptor.h"
#include "diskChain.h"
#include "diskCreateInt.h"
#include "diskCreateTestSupport.h"
#include "diskHandleInt.h"
#include "diskLibTestSupport.h"
#include "diskLinkInt.h"
#include "divuVov.h"
#include "divuVovInt.h"
#include "extentInterface.h"
#include "file.h"
#include "fileLock.h"

namespace {

// Expected values in these tests are bare codes, while DivuVov_MakeError builds an error from a
// code and two further numbers. Going through this function keeps those numbers out of the
// comparison.
uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

// Init and exit bracket each test, and TearDown runs before the members are destroyed, so the
// library is shut down while dir_ still exists. A test that calls DivuVov_Exit itself has to
// initialise again before it ends.
class DiskCreate : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DivuVov_Init()); }
  void TearDown() override { DivuVov_Exit(); }

  // Returns a copy of the entry and frees the library's string, so callers have nothing to
  // release. A key that is not there is a success with a null value and reads as "<absent>".
  std::string Entry(DiskHandle *handle, const char *key) {
    char *value = nullptr;
    EXPECT_EQ(Code(DivuVov_DBGet(handle, key, &value)), DIVUVOV_SUCCESS);
    std::string text = value != nullptr ? value : "<absent>";
    free(value);
    return text;
  }

  TempDir dir_;
};

/* Writes sectors of a pattern through the disk and reads them back. */
void ExpectReadsBack(DiskHandle *handle, uint64_t sector, uint64_t count, uint8_t seed) {
  std::vector<uint8_t> data(count * 512);
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<uint8_t>(i * 31 + seed);
  }
  // The assertion ends this helper and not the test that called it. Code after a call therefore
  // still runs when the write or read has failed.
  ASSERT_EQ(Code(DivuVov_Write(handle, sector, count, data.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  std::vector<uint8_t> back(count * 512, 0xEE);
  ASSERT_EQ(Code(DivuVov_Read(handle, sector, count, back.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(back, data);
}

/*
 * Flat create types, made and opened back.
 */

struct FlatCase {
  const char *name;
  uint32_t createType;
  bool preallocate;
  uint64_t capacity;
  // In sectors. The monolithic cases pass 0; the split cases pass 1024 so that three files come
  // out of about one megabyte.
  uint64_t maxExtentSize;
  std::vector<const char *> files; /* besides the descriptor */
};

class FlatCreate : public DiskCreate, public ::testing::WithParamInterface<FlatCase> {};

// Checks one flat layout from end to end: the files made, the capacity and type reported by a new
// open, zeros at the end of the untouched disk, then writes at both ends.
TEST_P(FlatCreate, MakesItsFilesAndOpensBackWithItsCapacityAndType) {
  const FlatCase &c = GetParam();
  std::string path = dir_ / "disk.plax";
  TestDiskOptions options;
  options.preallocate = c.preallocate;
  options.maxExtentSize = c.maxExtentSize;
  ASSERT_EQ(Code(TestCreateDisk(path, c.createType, c.capacity, options)), DIVUVOV_SUCCESS);

  std::vector<std::string> expected = {"disk.plax"};
  expected.insert(expected.end(), c.files.begin(), c.files.end());
  // The listing is compared in order, and the descriptor was put in first, so the names have to be
  // sorted: "disk-flat.plax" goes before "disk.plax".
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(TestDirectoryNames(dir_.path()), expected);

  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_GetInfo(handle, &info)), DIVUVOV_SUCCESS);
  EXPECT_EQ(info->capacity, c.capacity);
  EXPECT_EQ(info->createType, c.createType);
  DivuVov_FreeInfo(info);
  std::vector<uint8_t> zeros(4 * 512, 0xEE);
  // This read must come before the writes below, which cover part of the same sectors. With 2049
  // sectors it spans 2045 to 2048, so it crosses from the second extent into the third.
  ASSERT_EQ(Code(DivuVov_Read(handle, c.capacity - 4, 4, zeros.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(zeros, std::vector<uint8_t>(4 * 512, 0));
  ExpectReadsBack(handle, 0, 8, 1);
  // Ends exactly at the last sector. In the case of 2049 sectors it writes 2046 to 2048, two
  // sectors in the second extent and the single one of the third.
  ExpectReadsBack(handle, c.capacity - 3, 3, 2);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

// With extents of 1024 sectors, 3000 splits into 1024, 1024 and 952, and 2049 into 1024, 1024 and
// 1. The second is the smallest capacity that needs a third file.
INSTANTIATE_TEST_SUITE_P(
    Types, FlatCreate,
    ::testing::Values(FlatCase{"MonolithicThin",
                               DIVUVOV_CREATETYPE_MONOLITHIC_FLAT,
                               false,
                               2048,
                               0,
                               {"disk-flat.plax"}},
                      FlatCase{"MonolithicPreallocated",
                               DIVUVOV_CREATETYPE_MONOLITHIC_FLAT,
                               true,
                               2048,
                               0,
                               {"disk-flat.plax"}},
                      FlatCase{"SplitThin",
                               DIVUVOV_CREATETYPE_TWOGB_FLAT,
                               false,
                               3000,
                               1024,
                               {"disk-f001.plax", "disk-f002.plax", "disk-f003.plax"}},
                      FlatCase{"SplitPreallocated",
                               DIVUVOV_CREATETYPE_TWOGB_FLAT,
                               true,
                               2049,
                               1024,
                               {"disk-f001.plax", "disk-f002.plax", "disk-f003.plax"}}),
    [](const ::testing::TestParamInfo<FlatCase> &info) { return info.param.name; });

TEST_F(DiskCreate, PreallocatedFlatFilesHoldTheirWholeSize) {
  std::string path = dir_ / "disk.plax";
  TestDiskOptions options;
  options.preallocate = true;
  ASSERT_EQ(Code(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 2048, options)),
            DIVUVOV_SUCCESS);
  // Compares length and content together: 2048 * 512 bytes, one mebibyte, all zero. A file that is
  // longer or shorter fails as well as one with other bytes.
  EXPECT_EQ(FileBytes(dir_ / "disk-flat.plax"), std::string(2048 * 512, '\0'));
}

/*
 * Split counts and sizes.
 */

TEST_F(DiskCreate, SplitExtentCountsTurnAtTheExtentSize) {
  // Each type is tried at its full extent size and one sector above. A flat extent holds 4193792
  // sectors, 256 KiB short of 2 GiB; a sparse one holds 4192256, which is 1 MiB short. One sector
  // more must give a second extent of length 1.
  struct Case {
    uint32_t createType;
    uint64_t capacity;
    std::vector<uint64_t> sizes;
  } cases[] = {
      {DIVUVOV_CREATETYPE_TWOGB_FLAT, 4193792, {4193792}},
      {DIVUVOV_CREATETYPE_TWOGB_FLAT, 4193793, {4193792, 1}},
      {DIVUVOV_CREATETYPE_TWOGB_SPARSE, 4192256, {4192256}},
      {DIVUVOV_CREATETYPE_TWOGB_SPARSE, 4192257, {4192256, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.createType) + " " + std::to_string(c.capacity));
    std::string path = dir_ / "disk.plax";
    DivuVovCreateParam param = TestDiskCreateParam(path, c.createType, c.capacity);
    DivuVovExtentList extents;
    std::string descriptor;
    // The layout is asked for directly instead of creating the disk, which lets the test look at
    // extent lengths and names for capacities around 2 GiB without making such files.
    ASSERT_EQ(Code(DivuVovBuildExtents(&param, dir_ / "disk.plax", false, &extents, &descriptor)),
              DIVUVOV_SUCCESS);
    EXPECT_EQ(descriptor, dir_ / "disk.plax");
    ASSERT_EQ(extents.size(), c.sizes.size());
    // Flat extents are numbered with "f" and sparse ones with "s". The numbers start at 001
    // although the index starts at 0, so extent 0 of a flat disk is disk-f001.plax.
    const char *letter = c.createType == DIVUVOV_CREATETYPE_TWOGB_FLAT ? "f" : "s";
    for (uint32_t i = 0; i < extents.size(); i++) {
      EXPECT_EQ(extents.data()[i].length, c.sizes[i]);
      char number[16];
      snprintf(number, sizeof number, "%03u", i + 1);
      EXPECT_EQ(std::string(extents.data()[i].fileName),
                dir_ / ("disk-" + std::string(letter) + number + ".plax"));
    }
  }
}

/* The real create of the boundary: the second extent holds the one extra sector. */
TEST_F(DiskCreate, OneSectorMoreThanASplitFlatExtentMakesASecondFile) {
  std::string path = dir_ / "disk.plax";
  ASSERT_EQ(Code(TestCreateDisk(path, DIVUVOV_CREATETYPE_TWOGB_FLAT, 4193793)), DIVUVOV_SUCCESS);
  EXPECT_EQ(TestDirectoryNames(dir_.path()),
            (std::vector<std::string>{"disk-f001.plax", "disk-f002.plax", "disk.plax"}));
  // 4193793 - 4193792 leaves one sector, so the second file is 512 bytes long. The first must have
  // the size of a full extent.
  EXPECT_EQ(File_GetSizeByPath((dir_ / "disk-f002.plax").c_str()), 512);
  EXPECT_EQ(File_GetSizeByPath((dir_ / "disk-f001.plax").c_str()), 4193792ll * 512);
}

// Stands between the test and the callback: bytes records what was asked, answer is what the
// callback will say.
struct Asked {
  uint64_t bytes = 0;
  bool answer = false;
};
// Global because the callback receives a file name and a size but no context pointer. It must be
// reset before each call whose question is examined, or bytes would still show the previous one.
Asked asked;
bool AnswerSupportsFileSize(const char * /* fileName */, uint64_t bytes) {
  asked.bytes = bytes;
  return asked.answer;
}

/* Above 950 GiB the extent of 0xff000000 sectors is asked of the file system in bytes. */
TEST_F(DiskCreate, LargeSplitExtentsAreCheckedInBytesOfTheSameUnit) {
  // 0x76c00000 sectors of 512 bytes are exactly 950 GiB, so this is the first capacity above the
  // threshold. The threshold value itself is tried further down and still gets small extents.
  const uint64_t large = 0x76c00001;
  for (bool answer : {true, false}) {
    asked = Asked{0, answer};
    // 0x200000000 sectors are 4 TiB, more than either extent size, so the size returned is the
    // chosen one and not the capacity. If the file system accepts 0xff000000 sectors (2040 GiB)
    // that is used, otherwise 0x1fc00000 (254 GiB).
    uint64_t size = DivuVovSplitExtentSize(DIVUVOV_CREATETYPE_TWOGB_SPARSE, 0x200000000ull, 0,
                                           false, "/x", AnswerSupportsFileSize);
    // The question is in bytes while the sizes are in sectors, hence the factor 512. The product
    // does not fit in 32 bits and needs the ull suffix.
    EXPECT_EQ(asked.bytes, 0xff000000ull * 512);
    EXPECT_EQ(size, answer ? 0xff000000ull : 0x1fc00000ull);
  }
  asked = Asked{0, true};
  // The capacity is below 0xff000000 sectors, so the result is the capacity itself and the whole
  // disk fits in one extent.
  EXPECT_EQ(DivuVovSplitExtentSize(DIVUVOV_CREATETYPE_TWOGB_FLAT, large, 0, false, "/x",
                                   AnswerSupportsFileSize),
            large);
  asked = Asked{0, true};
  EXPECT_EQ(DivuVovSplitExtentSize(DIVUVOV_CREATETYPE_TWOGB_FLAT, 0x76c00000, 0, false, "/x",
                                   AnswerSupportsFileSize),
            0x3ffe00u);
  EXPECT_EQ(asked.bytes, 0u) << "below the threshold the file system is not asked";
  // 5000000 sectors exceed the usual sparse extent of 4192256, yet with the fourth argument true
  // the capacity comes back undivided.
  EXPECT_EQ(DivuVovSplitExtentSize(DIVUVOV_CREATETYPE_TWOGB_SPARSE, 5000000, 0, true, "/x",
                                   AnswerSupportsFileSize),
            5000000u);
}

/*
 * Legacy sizes.
 */

TEST_F(DiskCreate, LegacySparseLayoutCutsBaseDisksToCylindersAndSplitsAtTheLegacySize) {
  std::string path = dir_ / "old.dsk";
  DivuVovCreateParam param =
      TestDiskCreateParam(path, DIVUVOV_CREATETYPE_LEGACY_SPARSE, 100000,
                          TestDiskOptions{.adapterType = DIVUVOV_ADAPTER_IDE});
  DivuVovExtentList extents;
  std::string descriptor;
  ASSERT_EQ(Code(DivuVovBuildExtents(&param, path, false, &extents, &descriptor)), DIVUVOV_SUCCESS);
  // A legacy disk gets no separate descriptor file, so the name comes back empty, unlike the split
  // types above.
  EXPECT_TRUE(descriptor.empty());
  // A cylinder is 16 * 63 = 1008 sectors and 100000 / 1008 is 99 whole ones, so the capacity
  // becomes 99792. The cut is written back into the caller's record, which has to be read again
  // afterwards.
  EXPECT_EQ(param.capacity, 99 * 16 * 63u) << "cut to whole cylinders of 16 heads, 63 sectors";
  ASSERT_EQ(extents.size(), 1u);
  // The extent carries its legacy header values behind an untyped pointer, so the cast must name
  // the right type; nothing checks it.
  const auto *legacy = static_cast<const SparseLegacyCreateInfo *>(extents.data()[0].legacyMagic);
  ASSERT_NE(legacy, nullptr);
  EXPECT_TRUE(legacy->isRoot);
  EXPECT_STREQ(legacy->driveType, "ide");
  EXPECT_EQ(legacy->totalCylinders, 99u);
  EXPECT_EQ(extents.data()[0].grainSize, 128u);
  EXPECT_EQ(extents.data()[0].sparseLegacyType, 2u);

  /* A child keeps its parent's capacity: exactly two legacy sizes are two full extents. */
  DivuVovLegacyParent parent{"old.dsk", 2 * 0x3ff800ull};
  std::string childPath = dir_ / "old.REDO";
  // The capacity is given as the parent's own, 2 * 0x3ff800 = 8384512 sectors, and must not be cut
  // to cylinders as a base disk is, or the child would no longer match its parent.
  DivuVovCreateParam child =
      TestDiskCreateParam(childPath, DIVUVOV_CREATETYPE_LEGACY_SPARSE, 2 * 0x3ff800ull,
                          TestDiskOptions{.adapterType = DIVUVOV_ADAPTER_BUSLOGIC});
  DivuVovExtentList childExtents;
  // The path given here differs from the one in the record on purpose: the expected extent names
  // follow this argument and not child.fileName.
  ASSERT_EQ(Code(DivuVovBuildExtents(&child, dir_ / "x.dsk.REDO", false, &childExtents, &descriptor,
                                     &parent)),
            DIVUVOV_SUCCESS);
  // An exact multiple of the extent size must not produce a third, empty extent.
  ASSERT_EQ(childExtents.size(), 2u);
  EXPECT_EQ(childExtents.data()[0].length, 0x3ff800u);
  EXPECT_EQ(childExtents.data()[1].length, 0x3ff800u);
  EXPECT_EQ(std::string(childExtents.data()[0].fileName), dir_ / "x.dsk.REDO");
  // The first extent keeps the plain name. Later ones get a two-digit number, counted from 1,
  // placed before the first dot of the file name, so "x.dsk.REDO" becomes "x-02.dsk.REDO".
  EXPECT_EQ(std::string(childExtents.data()[1].fileName), dir_ / "x-02.dsk.REDO");
  const auto *childLegacy =
      static_cast<const SparseLegacyCreateInfo *>(childExtents.data()[1].legacyMagic);
  EXPECT_FALSE(childLegacy->isRoot);
  EXPECT_STREQ(childLegacy->parentFileName, "old.dsk");
  // diskNum counts from 0, unlike the number in the file name: the extent named -02 has diskNum 1
  // out of numDisks 2.
  EXPECT_EQ(childLegacy->diskNum, 1u);
  EXPECT_EQ(childLegacy->numDisks, 2u);
}

TEST_F(DiskCreate, LegacySparseRefusesSizesAndAdaptersItCannotHold) {
  struct Case {
    uint32_t adapter;
    // The two large capacities lie one sector above 0x10000000 (128 GiB) for IDE and 0x20000000
    // (256 GiB) for BusLogic. The 100 sectors of the last case are fewer than the 1008 of a single
    // cylinder.
    uint64_t capacity;
    const char *line;
  } cases[] = {
      {DIVUVOV_ADAPTER_IDE, 0x10000001, "Too big a disk for legacy use"},
      {DIVUVOV_ADAPTER_BUSLOGIC, 0x20000001, "Too big a disk for legacy use"},
      {DIVUVOV_ADAPTER_LSILOGIC, 1000, "Invalid adapter type (3)"},
      {DIVUVOV_ADAPTER_IDE, 100, "Disk is too small"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    std::string path = dir_ / "old.dsk";
    DivuVovCreateParam param =
        TestDiskCreateParam(path, DIVUVOV_CREATETYPE_LEGACY_SPARSE, c.capacity,
                            TestDiskOptions{.adapterType = c.adapter});
    // All four refusals share one code, so the log line is what tells them apart. The directory
    // must stay empty after each.
    EXPECT_EQ(Code(DivuVov_Create(&param, nullptr, nullptr)), DIVUVOV_INVAL);
    EXPECT_TRUE(log.Saw(c.line));
    EXPECT_TRUE(TestDirectoryNames(dir_.path()).empty());
  }
}

/*
 * Checks before anything is made.
 */

TEST_F(DiskCreate, RefusalsLeaveNoFile) {
  struct Case {
    const char *name;
    // Each row is meant to have a single fault. The legacy tracking row therefore uses adapter 1,
    // since adapter 3 would be refused for a legacy disk on its own account.
    uint32_t createType;
    uint32_t adapter;
    uint32_t changeTracking;
    uint32_t code;
    const char *line;
  } cases[] = {
      {"plugin", DIVUVOV_CREATETYPE_PLUGIN, 3, 0, DIVUVOV_INVAL,
       "Creating disk types backed by plugins is not supported."},
      {"legacyPlain", DIVUVOV_CREATETYPE_LEGACY_PLAIN, 3, 0, DIVUVOV_INVAL,
       "Unsupported create type (5)"},
      {"legacySafeRaw", DIVUVOV_CREATETYPE_LEGACY_SAFE_RAW, 3, 0, DIVUVOV_INVAL,
       "Unsupported create type (6)"},
      {"type 0", 0, 3, 0, DIVUVOV_INVAL, "Invalid create type (0)"},
      {"type 27", 27, 3, 0, DIVUVOV_INVAL, "Invalid create type (27)"},
      {"adapter 0", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 0, 0, DIVUVOV_INVAL,
       "Invalid adapter type (0)"},
      {"adapter 6", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 6, 0, DIVUVOV_INVAL,
       "Invalid adapter type (6)"},
      {"tracking 3", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 3, 3, DIVUVOV_INVAL,
       "Requested change tracking type 3 is not supported"},
      {"tracking on legacy", DIVUVOV_CREATETYPE_LEGACY_SPARSE, 1, 2, DIVUVOV_INVAL,
       "Change tracking not supported for disk type 4"},
      {"size 0", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 3, 0, DIVUVOV_INVAL,
       "Invalid disk size of 0 sectors specified"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::string path = dir_ / "disk.plax";
    // Capacity has no column: the row named "size 0" is recognised by its name and gets 0, all
    // others get 2048. Renaming that row would turn it into a valid disk and break its
    // expectation.
    DivuVovCreateParam param = TestDiskCreateParam(
        path, c.createType, std::string(c.name) == "size 0" ? 0 : 2048,
        TestDiskOptions{.adapterType = c.adapter, .changeTracking = c.changeTracking});
    EXPECT_EQ(Code(DivuVov_Create(&param, nullptr, nullptr)), c.code);
    EXPECT_TRUE(log.Saw(c.line));
    EXPECT_TRUE(TestDirectoryNames(dir_.path()).empty());
  }
  // A null record is refused with a code too, and is not dereferenced.
  EXPECT_EQ(Code(DivuVov_Create(nullptr, nullptr, nullptr)), DIVUVOV_INVAL);
}

TEST_F(DiskCreate, CreateBeforeInitIsRefused) {
  // Undoes the init of SetUp. The library has to be initialised again at the end of the test, so
  // that the exit in TearDown has an init to match.
  DivuVov_Exit();
  std::string path = dir_ / "disk.plax";
  DivuVovCreateParam param = TestDiskCreateParam(path, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 2048);
  EXPECT_EQ(Code(DivuVov_Create(&param, nullptr, nullptr)), DIVUVOV_NOINIT);
  ASSERT_TRUE(DivuVov_Init());
}

TEST_F(DiskCreate, AnExistingFileIsNeitherOverwrittenNorRemoved) {
  std::string path = dir_ / "disk.plax";
  // The occupied name is the second of the three extents that 3000 sectors at 1024 each need.
  // After the refusal neither disk-f001.plax nor the descriptor may be left behind, and the
  // occupied file must keep its bytes.
  WritePatternFile(dir_ / "disk-f002.plax", 4096);
  std::string before = FileBytes(dir_ / "disk-f002.plax");
  TestDiskOptions options;
  options.maxExtentSize = 1024;
  LogCapture log;
  EXPECT_EQ(Code(TestCreateDisk(path, DIVUVOV_CREATETYPE_TWOGB_FLAT, 3000, options)),
            DIVUVOV_FILEEXISTS);
  EXPECT_TRUE(log.Saw("disk-f002.plax' already exists."));
  EXPECT_EQ(TestDirectoryNames(dir_.path()), std::vector<std::string>{"disk-f002.plax"});
  EXPECT_EQ(FileBytes(dir_ / "disk-f002.plax"), before);

  // Now the descriptor's own name is taken. The flat extent has a free name, but it must not
  // remain either, as the listing below shows.
  WritePatternFile(path, 100);
  EXPECT_EQ(Code(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 2048)),
            DIVUVOV_FILEEXISTS);
  EXPECT_EQ(FileBytes(path), PatternBytes(0, 100));
  EXPECT_EQ(TestDirectoryNames(dir_.path()),
            (std::vector<std::string>{"disk-f002.plax", "disk.plax"}));
}

/* Flat extents that are made as usual but never open again. */
DivuVovError RefuseOpen(const ExtentLineInfo *, const char *, const char *, size_t,
                        CryptoSectorKey *, Extent **extent) {
  *extent = nullptr;
  // The code is chosen so that it can be recognised: the create must hand this very error to its
  // caller and not replace it with the outcome of the clean-up.
  return DivuVov_MakeError(DIVUVOV_INVALIDDISK, 0, 0);
}

/* The new disk cannot be opened to be stamped: its files go by name, the neighbour stays. */
TEST_F(DiskCreate, ACreateWhoseNewDiskCannotBeOpenedRemovesExactlyItsFiles) {
  static ExtentInterface unopenable;
  // A copy of the flat interface in which just open is replaced. The extent files are made in the
  // usual way and the failure comes when the finished disk is opened, which is the moment this
  // test is about.
  unopenable = flatExtentInterface;
  unopenable.open = RefuseOpen;
  // The name looks like an extent of this disk, but 3000 sectors give only f001 to f003. A
  // clean-up that removed files by name pattern instead of by the disk's own list would take it
  // along.
  WritePatternFile(dir_ / "disk-f009.plax", 512);
  ExtentInterfaceSetForType(EXTENT_TYPE_FLAT, &unopenable);
  LogCapture log;
  DivuVovError error = TestCreateDisk(dir_ / "disk.plax", DIVUVOV_CREATETYPE_TWOGB_FLAT, 3000,
                                      TestDiskOptions{.maxExtentSize = 1024});
  // The interface is set for the extent type and not for one disk, so it is put back straight
  // after the create, before any check and before another disk is opened.
  ExtentInterfaceSetForType(EXTENT_TYPE_FLAT, nullptr);
  EXPECT_EQ(Code(error), DIVUVOV_INVALIDDISK);
  EXPECT_TRUE(log.Saw("Encountered error in DivuVovPostCreate, unlinking disk"));
  EXPECT_EQ(TestDirectoryNames(dir_.path()), std::vector<std::string>{"disk-f009.plax"});
}

TEST_F(DiskCreate, CustomExtentsAreValidatedBeforeAnythingIsMade) {
  DivuVovExtentCreateParam extents[2] = {};
  std::string flat = dir_ / "a.flat";
  extents[0].fileName = flat.data();
  extents[0].access = 2;
  extents[0].length = 100;
  extents[0].type = EXTENT_TYPE_FLAT;
  extents[0].create = true;
  extents[0].allocation = DIVUVOV_ALLOC_ON_DEMAND;
  // The second extent is a copy of the first and becomes a zero extent, which needs no file. The
  // same null name on the flat extent is one of the faults tried below.
  extents[1] = extents[0];
  extents[1].type = EXTENT_TYPE_ZERO;
  extents[1].fileName = nullptr;
  DivuVovCreateParam param;
  memset(&param, 0, sizeof param);
  param.createType = DIVUVOV_CREATETYPE_CUSTOM;
  param.adapterType = DIVUVOV_ADAPTER_BUSLOGIC;
  std::string path = dir_ / "custom.plax";
  param.fileName = path.c_str();
  param.custom.numExtents = 2;
  param.custom.extents = extents;
  // The undamaged record must pass first. Otherwise the refusals below could come from something
  // other than the damage of their row.
  EXPECT_EQ(Code(DiskLinkValidateCustomExtents(&param)), DIVUVOV_SUCCESS);

  struct Case {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. They work on
    // the copy and the record passed to them.
    void (*damage)(DivuVovExtentCreateParam *extents, DivuVovCreateParam *param);
    const char *line;
  } cases[] = {
      {"length 0", [](DivuVovExtentCreateParam *e, DivuVovCreateParam *) { e[0].length = 0; },
       "Invalid length for extent 0"},
      {"access 4", [](DivuVovExtentCreateParam *e, DivuVovCreateParam *) { e[1].access = 4; },
       "Invalid permission for extent 1 (4)"},
      {"no file",
       [](DivuVovExtentCreateParam *e, DivuVovCreateParam *) { e[0].fileName = nullptr; },
       "Invalid backing file for extent 0"},
      {"no extents",
       [](DivuVovExtentCreateParam *, DivuVovCreateParam *p) { p->custom.numExtents = 0; },
       "Invalid # of custom extents"},
      {"no list",
       [](DivuVovExtentCreateParam *, DivuVovCreateParam *p) { p->custom.extents = nullptr; },
       "Invalid custom extent descriptor list"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each row damages its own copy. The record must be pointed at the copy before damage is
    // called, or the changes would reach the shared extents, and the "no list" row would have its
    // null overwritten.
    DivuVovExtentCreateParam copy[2] = {extents[0], extents[1]};
    DivuVovCreateParam damaged = param;
    damaged.custom.extents = copy;
    c.damage(copy, &damaged);
    LogCapture log;
    EXPECT_EQ(Code(DivuVov_Create(&damaged, nullptr, nullptr)), DIVUVOV_INVAL);
    EXPECT_TRUE(log.Saw(c.line));
    EXPECT_TRUE(TestDirectoryNames(dir_.path()).empty());
  }

  /* The valid record makes the disk: a flat extent and a zero extent behind it. */
  LogCapture log;
  ASSERT_EQ(Code(DivuVov_Create(&param, nullptr, nullptr)), DIVUVOV_SUCCESS);
  // The parameters are dumped once per extent, so two extents give two headings and two rulers.
  EXPECT_EQ(log.Count("DivuVovDumpExtentCreateParam: "), 2u);
  EXPECT_EQ(log.Count("----------------------------------\n"), 2u);
  EXPECT_TRUE(log.Saw("type: *INVALID*")) << "a zero extent has no dump type";
  EXPECT_TRUE(log.Saw("numExtents=2"));
  EXPECT_EQ(TestDirectoryNames(dir_.path()), (std::vector<std::string>{"a.flat", "custom.plax"}));
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_GetInfo(handle, &info)), DIVUVOV_SUCCESS);
  // 100 sectors of the flat extent and 100 of the zero extent. The zero extent counts towards the
  // capacity although it has no file.
  EXPECT_EQ(info->capacity, 200u);
  EXPECT_EQ(info->createType, DIVUVOV_CREATETYPE_CUSTOM);
  DivuVov_FreeInfo(info);
  // Stops at sector 99, the end of the flat extent, so nothing is written to the zero extent
  // behind it.
  ExpectReadsBack(handle, 0, 100, 3);
  DivuVov_Close(handle);
}

TEST_F(DiskCreate, CreateLogNamesTheKindWordsOfEachType) {
  struct Case {
    const char *name;
    DivuVovCreateParam param;
    const char *text;
  };
  // The directory /nonexistent/x is not expected to exist, so these creates fail. That does not
  // matter here: the line under test describes the request and is logged even when no disk comes
  // of it.
  DivuVovCreateParam split =
      TestDiskCreateParam("/nonexistent/x/a.plax", DIVUVOV_CREATETYPE_TWOGB_FLAT, 4096,
                          TestDiskOptions{.preallocate = true});
  DivuVovCreateParam hinted =
      TestDiskCreateParam("/nonexistent/x/b.plax", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 4096);
  // The hint is passed as an address, and a local variable is enough to make it non-null. The
  // expected text then has the word COMPRESSED for this sparse disk.
  int marker = 0;
  hinted.sparse.extentHint = &marker;
  DivuVovCreateParam zelt =
      TestDiskCreateParam("/nonexistent/x/c.plax", DIVUVOV_CREATETYPE_ZELT, 4096);
  zelt.zelt.grainSize = 128;
  zelt.zelt.allocation = 1;
  DivuVovCreateParam device;
  memset(&device, 0, sizeof device);
  device.createType = DIVUVOV_CREATETYPE_FULL_DEVICE;
  device.adapterType = DIVUVOV_ADAPTER_IDE;
  device.fileName = "/nonexistent/x/d.plax";
  device.deviceName = "/dev/nonexistent";
  Case cases[] = {
      {"split", split, "twoGbMaxExtentFlat capacity=4096 (2 MB) adapter=lsilogic allocate=TRUE"},
      {"hint", hinted,
       "monolithicSparse capacity=4096 (2 MB) adapter=lsilogic COMPRESSED grainSize=0"},
      {"zelt", zelt, "cowGran=128 allocType=1"},
      {"device", device, "fullDevice capacity=0"},
      {"device name", device, "device='/dev/nonexistent'"},
  };
  // The reference is not const because DivuVov_Create takes a record it may change, as the
  // cylinder cut of legacy disks does.
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The result is ignored on purpose; these cases look at the log text alone.
    DivuVov_Create(&c.param, nullptr, nullptr);
    EXPECT_TRUE(log.Saw(c.text));
  }
}

/*
 * The new disk's identity.
 */

TEST_F(DiskCreate, NewDisksCarryTheirStamps) {
  std::string path = dir_ / "disk.plax";
  // 4 * 1024 * 1024 sectors are 2 GiB. With 255 heads and 63 sectors a cylinder has 16065 sectors,
  // and 4194304 / 16065 gives the 261 whole cylinders expected below.
  ASSERT_EQ(Code(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 4 * 1024 * 1024)),
            DIVUVOV_SUCCESS);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_NOIO, nullptr, &handle)), DIVUVOV_SUCCESS);
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_GetInfo(handle, &info)), DIVUVOV_SUCCESS);
  EXPECT_EQ(info->contentID, 0xfffffffeu);
  // 0xffffffff stands for no parent. The disk's own id, 0xfffffffe, is one less, so a new disk
  // cannot be taken for a missing parent.
  EXPECT_EQ(info->parentContentID, 0xffffffffu);
  EXPECT_EQ(info->createType, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT);
  DivuVov_FreeInfo(info);

  std::string longID = Entry(handle, "longContentID");
  ASSERT_EQ(longID.size(), 32u);
  EXPECT_EQ(longID.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The last eight of the 32 hex digits repeat the short content id, so both ids have to be
  // changed together.
  EXPECT_EQ(longID.substr(24), "fffffffe");
  std::string uuid = Entry(handle, "uuid");
  EXPECT_TRUE(DivuVov_IsValidUUIDText(uuid.c_str()));
  // A second id made by the same function shows which part is fixed: the first ten characters
  // agree, the whole text must not.
  char *fresh = DivuVov_NewDiskUUIDText();
  EXPECT_EQ(uuid.substr(0, 10), std::string(fresh).substr(0, 10));
  EXPECT_NE(uuid, std::string(fresh));
  free(fresh);
  EXPECT_EQ(Entry(handle, "geometry.cylinders"), "261");
  EXPECT_EQ(Entry(handle, "geometry.heads"), "255");
  EXPECT_EQ(Entry(handle, "geometry.sectors"), "63");
  EXPECT_EQ(Entry(handle, "thinProvisioned"), "1");
  EXPECT_EQ(Entry(handle, "adapterType"), "lsilogic");
  DivuVov_Close(handle);
}

TEST_F(DiskCreate, StampsFollowTheParameters) {
  std::string path = dir_ / "disk.plax";
  // Two stamps depend on what is asked: a preallocated disk gets no thinProvisioned entry, and a
  // disk without an adapter gets no adapterType entry.
  DivuVovCreateParam param = TestDiskCreateParam(
      path, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 2048,
      TestDiskOptions{.adapterType = DIVUVOV_ADAPTER_NONE, .preallocate = true});
  // A geometry given by the caller is stored as it is instead of being computed. Here 2 * 16 * 64
  // is 2048, the capacity of the disk.
  param.geometry = DivuVovCreateGeometry{2, 16, 64};
  ASSERT_EQ(Code(DivuVov_Create(&param, nullptr, nullptr)), DIVUVOV_SUCCESS);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_NOIO, nullptr, &handle)), DIVUVOV_SUCCESS);
  EXPECT_EQ(Entry(handle, "thinProvisioned"), "<absent>");
  EXPECT_EQ(Entry(handle, "adapterType"), "<absent>");
  EXPECT_EQ(Entry(handle, "geometry.cylinders"), "2");
  EXPECT_EQ(Entry(handle, "geometry.heads"), "16");
  EXPECT_EQ(Entry(handle, "geometry.sectors"), "64");
  DivuVov_Close(handle);
}

TEST_F(DiskCreate, RelativeNamesMakeTheDiskBesideItsDescriptor) {
  char *cwd = getcwd(nullptr, 0);
  // The working directory belongs to the whole process. It is changed here and must be restored
  // whatever the create returns, or later tests would run inside this test's directory.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  mkdir("sub", 0700);
  // The result is kept and checked after the change back, since a failing ASSERT here would leave
  // the test with the wrong working directory.
  DivuVovError error = TestCreateDisk("sub/rel.plax", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 64);
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
  ASSERT_EQ(Code(error), DIVUVOV_SUCCESS);
  EXPECT_EQ(TestDirectoryNames(dir_ / "sub"),
            (std::vector<std::string>{"rel-flat.plax", "rel.plax"}));
  EXPECT_NE(FileBytes(dir_ / "sub/rel.plax").find("\"rel-flat.plax\""), std::string::npos)
      << "the extent is named relative to its descriptor";
}

/*
 * Growth.
 */

TEST_F(DiskCreate, GrowingALinkKeepsItsDataAndAddsZeros) {
  struct Case {
    const char *name;
    uint32_t createType;
    // Chooses between the two ways to grow: false adds the given extent behind the existing ones,
    // true takes it as the new, longer form of the last extent.
    bool growLast;
  } cases[] = {{"new extent", DIVUVOV_CREATETYPE_TWOGB_FLAT, false},
               {"longer last extent", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "disk.plax";
    ASSERT_EQ(Code(TestCreateDisk(path, c.createType, 1000, TestDiskOptions{.preallocate = true})),
              DIVUVOV_SUCCESS);
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
    std::vector<uint8_t> data(1000 * 512);
    for (size_t i = 0; i < data.size(); i++) {
      // The sector number is added because i * 13 repeats every 256 bytes, which would give all
      // sectors the same content.
      data[i] = static_cast<uint8_t>(i * 13 + i / 512);
    }
    ASSERT_EQ(Code(DivuVov_Write(handle, 0, 1000, data.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
    char *entryCopy = nullptr;
    DivuVov_DBGet(handle, "uuid", &entryCopy);
    std::string uuid = entryCopy;
    free(entryCopy);

    DivuVovExtentCreateParam extent = {};
    std::string name = c.growLast ? "disk-flat.plax" : "disk-f002.plax";
    extent.fileName = name.data();
    extent.access = 2;
    // The length means different things in the two cases. A new extent states what it adds, 500
    // sectors; a longer last extent states its whole new length, 1500. Both lead to a capacity of
    // 1500.
    extent.length = c.growLast ? 1500 : 500;
    extent.type = EXTENT_TYPE_FLAT;
    extent.create = true;
    extent.allocation = DIVUVOV_ALLOC_ZERO_PREALLOCATED;
    DiskChain *chain = handle->chain;
    ASSERT_EQ(Code(chain->interface->growLink(chain, nullptr, &extent, 1, nullptr, c.growLast,
                                              nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

    // The disk is opened anew so that capacity, data and entries come from the rewritten
    // descriptor and not from the chain that was grown in memory.
    ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
    DivuVovInfo *info = nullptr;
    ASSERT_EQ(Code(DivuVov_GetInfo(handle, &info)), DIVUVOV_SUCCESS);
    EXPECT_EQ(info->capacity, 1500u);
    DivuVov_FreeInfo(info);
    std::vector<uint8_t> back(1500 * 512, 0xEE);
    ASSERT_EQ(Code(DivuVov_Read(handle, 0, 1500, back.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + data.size(), back.end(),
                            [](uint8_t byte) { return byte == 0; }));
    EXPECT_EQ(Entry(handle, "uuid"), uuid) << "the disk data base survives the rewrite";
    // Writes into the last 100 added sectors. In the first case they belong to the second file,
    // whose first sector is disk sector 1000.
    ExpectReadsBack(handle, 1400, 100, 9);
    DivuVov_Close(handle);
  }
}

/* A grow of the last extent that the file system stops part-way: the extent is cut back to its
 * size, and the disk opens with its old capacity and data. */
TEST_F(DiskCreate, AGrowOfTheLastExtentCutShortIsCutBackAndKeepsTheDisk) {
  std::string path = dir_ / "disk.plax";
  std::string extentPath = dir_ / "disk-flat.plax";
  ASSERT_EQ(Code(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 1000,
                                TestDiskOptions{.preallocate = true})),
            DIVUVOV_SUCCESS);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  std::vector<uint8_t> data(1000 * 512);
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<uint8_t>(i * 7 + i / 512);
  }
  ASSERT_EQ(Code(DivuVov_Write(handle, 0, 1000, data.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  // Size and descriptor are noted while the disk is still whole. Both are what the failed grow
  // must return to.
  uint64_t before = std::filesystem::file_size(extentPath);
  std::string descriptorBefore = FileBytes(path);

  DivuVovExtentCreateParam extent = {};
  std::string name = "disk-flat.plax";
  extent.fileName = name.data();
  extent.access = 2;
  extent.length = 3000;
  extent.type = EXTENT_TYPE_FLAT;
  extent.create = true;
  extent.allocation = DIVUVOV_ALLOC_ZERO_PREALLOCATED;
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
  // it lets the write fail with an error that the library can handle.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = old;
  // Leaves room for 300 more sectors while the grow needs 2000, so it fails after part of the new
  // area is written. Only the soft limit is lowered, which is why the old value can be set again.
  limited.rlim_cur = static_cast<rlim_t>(before + 300 * 512);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  DiskChain *chain = handle->chain;
  DivuVovError grown =
      chain->interface->growLink(chain, nullptr, &extent, 1, nullptr, true, nullptr, nullptr);
  // Restored before the first check, because the limit holds for every file the process writes,
  // not just the extent.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_NE(Code(grown), DIVUVOV_SUCCESS);
  EXPECT_EQ(std::filesystem::file_size(extentPath), before);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  // The descriptor is compared after the close, so a change written by the close itself would be
  // noticed too.
  EXPECT_EQ(FileBytes(path), descriptorBefore);

  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_GetInfo(handle, &info)), DIVUVOV_SUCCESS);
  // A new open must find the old capacity of 1000 sectors and, below, all of the old data. The
  // disk stays usable after the failed grow.
  EXPECT_EQ(info->capacity, 1000u);
  DivuVov_FreeInfo(info);
  std::vector<uint8_t> back(1000 * 512, 0xEE);
  ASSERT_EQ(Code(DivuVov_Read(handle, 0, 1000, back.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  EXPECT_EQ(back, data);
  DivuVov_Close(handle);
}

TEST_F(DiskCreate, GrowOverAnExistingFileChangesNothing) {
  std::string path = dir_ / "disk.plax";
  ASSERT_EQ(Code(TestCreateDisk(path, DIVUVOV_CREATETYPE_TWOGB_FLAT, 1000)), DIVUVOV_SUCCESS);
  std::string descriptorBefore = FileBytes(path);
  WritePatternFile(dir_ / "taken.plax", 512);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  DivuVovExtentCreateParam extent = {};
  // A bare name, which is looked for beside the descriptor and so meets the pattern file written
  // above.
  std::string name = "taken.plax";
  extent.fileName = name.data();
  extent.access = 2;
  extent.length = 500;
  extent.type = EXTENT_TYPE_FLAT;
  extent.create = true;
  extent.allocation = DIVUVOV_ALLOC_ON_DEMAND;
  LogCapture log;
  EXPECT_EQ(Code(handle->chain->interface->growLink(handle->chain, nullptr, &extent, 1, nullptr,
                                                    false, nullptr, nullptr)),
            DIVUVOV_FILEEXISTS);
  EXPECT_TRUE(log.Saw("already exists. Aborting the process."));
  DivuVov_Close(handle);
  // Neither side may change: the descriptor must not mention the new extent, and the file in the
  // way keeps its 512 bytes.
  EXPECT_EQ(FileBytes(path), descriptorBefore);
  EXPECT_EQ(FileBytes(dir_ / "taken.plax"), PatternBytes(0, 512));
}

/*
 * Deletion.
 */

TEST_F(DiskCreate, UnlinkRemovesEveryFileOfTheDiskAndNothingElse) {
  std::string path = dir_ / "disk.plax";
  ASSERT_EQ(Code(TestCreateDisk(path, DIVUVOV_CREATETYPE_TWOGB_FLAT, 3000,
                                TestDiskOptions{.maxExtentSize = 1024})),
            DIVUVOV_SUCCESS);
  // Lies in the same directory but is not named by the descriptor, so the unlink has to leave it.
  WritePatternFile(dir_ / "other.plax", 512);
  ASSERT_EQ(Code(DivuVov_Unlink(path.c_str(), nullptr)), DIVUVOV_SUCCESS);
  EXPECT_EQ(TestDirectoryNames(dir_.path()), std::vector<std::string>{"other.plax"});
}

TEST_F(DiskCreate, UnlinkRefusesADiskMarkedNotDeletable) {
  std::string path = dir_ / "disk.plax";
  ASSERT_EQ(Code(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 64)), DIVUVOV_SUCCESS);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_NOIO, nullptr, &handle)), DIVUVOV_SUCCESS);
  // The mark is an entry in the disk's own data base, so it stays with the disk across opens. The
  // handle is closed before the unlink is tried, and the refusal must keep both files.
  ASSERT_EQ(Code(DivuVov_DBSet(handle, "deletable", "false")), DIVUVOV_SUCCESS);
  DivuVov_Close(handle);
  EXPECT_EQ(Code(DivuVov_Unlink(path.c_str(), nullptr)), DIVUVOV_MARKEDASNODELETE);
  EXPECT_EQ(TestDirectoryNames(dir_.path()),
            (std::vector<std::string>{"disk-flat.plax", "disk.plax"}));
}

/* Another holder of the disk's lock keeps every file in place. */
TEST_F(DiskCreate, UnlinkNeverProceedsWithoutItsLock) {
  std::string path = dir_ / "disk.plax";
  ASSERT_EQ(Code(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 64)), DIVUVOV_SUCCESS);
  std::vector<std::string> before = TestDirectoryNames(dir_.path());
  int error = 0;
  // The lock is taken on the descriptor's path, as another user of the disk would hold it, and is
  // kept until after the first unlink has failed.
  FileLockToken *held = FileLock_Lock(path.c_str(), true, 0, &error, nullptr);
  ASSERT_NE(held, nullptr);
  LogCapture log;
  EXPECT_NE(Code(DivuVov_Unlink(path.c_str(), nullptr)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(log.Saw("Unlink() : Failed to lock"));
  FileLock_Unlock(held, &error, nullptr);
  std::vector<std::string> after = TestDirectoryNames(dir_.path());
  // A held lock may leave files of its own in the directory, so the old names need only be
  // contained in the new listing. std::includes requires both lists to be sorted, which they are.
  EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()));
  // With the lock released the same call succeeds, which shows that the lock was what stopped it.
  // The directory must then be empty, any lock files included.
  EXPECT_EQ(Code(DivuVov_Unlink(path.c_str(), nullptr)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(TestDirectoryNames(dir_.path()).empty());
}

TEST_F(DiskCreate, EnumExtentsNamesEachExtentInOrder) {
  std::string path = dir_ / "disk.plax";
  ASSERT_EQ(Code(TestCreateDisk(path, DIVUVOV_CREATETYPE_TWOGB_FLAT, 2000,
                                TestDiskOptions{.maxExtentSize = 1024})),
            DIVUVOV_SUCCESS);
  std::vector<std::string> names;
  // The lambda captures nothing, so that it can be passed as a plain callback; the list travels
  // through the data pointer. The index must equal the number of names already collected, which
  // proves the order. 2000 sectors at 1024 each give the count of 2.
  auto collect = [](void *data, const char *name, uint32_t count, uint32_t index) {
    auto *list = static_cast<std::vector<std::string> *>(data);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(index, list->size());
    list->push_back(name);
  };
  ASSERT_EQ(Code(DivuVov_EnumExtents(path.c_str(), nullptr, collect, &names)), DIVUVOV_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::string>{dir_ / "disk-f001.plax", dir_ / "disk-f002.plax"}));
}

/*
 * Accessor and clone parameters.
 */

TEST_F(DiskCreate, AccessorReadsAndWritesTheWordsOfEachType) {
  DivuVovCreateParam param = TestDiskCreateParam("a.plax", DIVUVOV_CREATETYPE_TWOGB_SPARSE, 77,
                                                 TestDiskOptions{.grainSize = 64});
  DivuVovCreateParamQuery query = {};
  // The bits go both ways: the caller sets the words it wants, and on return the bits left tell
  // which were answered. All three are answered for a sparse type, giving 0x7.
  query.bits = DIVUVOV_CREATE_GET_CAPACITY | DIVUVOV_CREATE_GET_FILENAME | DIVUVOV_CREATE_GET_GRAIN;
  DivuVov_ApplyCreateOptions(&param, &query);
  EXPECT_EQ(query.bits, 0x7u);
  EXPECT_EQ(query.capacity, 77u);
  EXPECT_STREQ(query.fileName, "a.plax");
  EXPECT_EQ(query.grainSize, 64u);

  query = {};
  // When setting and getting the capacity are asked together, the set wins: its bit alone comes
  // back, the new value is in the parameters, and the query's own field is 0.
  query.bits = DIVUVOV_CREATE_SET_CAPACITY | DIVUVOV_CREATE_GET_CAPACITY;
  query.capacity = 99;
  DivuVov_ApplyCreateOptions(&param, &query);
  EXPECT_EQ(query.bits, DIVUVOV_CREATE_SET_CAPACITY);
  EXPECT_EQ(query.capacity, 0u) << "the record is cleared once read";
  EXPECT_EQ(param.capacity, 99u);

  DivuVovCreateParam flat = TestDiskCreateParam("b.plax", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 5);
  query = {};
  query.bits = DIVUVOV_CREATE_GET_GRAIN | DIVUVOV_CREATE_GET_CAPACITY;
  DivuVov_ApplyCreateOptions(&flat, &query);
  // A word the type does not have is no error. Its bit is missing on return, so callers must look
  // at the bits before using a field.
  EXPECT_EQ(query.bits, DIVUVOV_CREATE_GET_CAPACITY) << "flat kinds have no grain";

  DivuVovCreateParam plugin = TestDiskCreateParam("c.plax", DIVUVOV_CREATETYPE_PLUGIN, 5);
  query = {};
  query.bits = 0x7;
  DivuVov_ApplyCreateOptions(&plugin, &query);
  EXPECT_EQ(query.bits, 0u);

  // A custom disk has no single capacity or file of its own here: the capacity is the sum of the
  // extents, 10 + 20 = 30, and the name is that of the first extent.
  DivuVovExtentCreateParam extents[2] = {};
  extents[0].length = 10;
  extents[1].length = 20;
  std::string first = "first.flat";
  extents[0].fileName = first.data();
  DivuVovCreateParam custom;
  memset(&custom, 0, sizeof custom);
  custom.createType = DIVUVOV_CREATETYPE_CUSTOM;
  custom.custom.numExtents = 2;
  custom.custom.extents = extents;
  query = {};
  query.bits = DIVUVOV_CREATE_GET_CAPACITY | DIVUVOV_CREATE_GET_FILENAME;
  DivuVov_ApplyCreateOptions(&custom, &query);
  EXPECT_EQ(query.capacity, 30u);
  EXPECT_STREQ(query.fileName, "first.flat");
}

TEST_F(DiskCreate, CloneParametersTakeTheSourcesWordsOrTheGivenOnes) {
  std::string path = dir_ / "disk.plax";
  ASSERT_EQ(Code(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 2048,
                                TestDiskOptions{.adapterType = DIVUVOV_ADAPTER_BUSLOGIC})),
            DIVUVOV_SUCCESS);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_NOIO, nullptr, &handle)), DIVUVOV_SUCCESS);
  DivuVovCreateParam param;
  // The second argument selects the mode. With 1 the adapter, type and allocation words passed as
  // 0 are not used, and the source supplies them.
  ASSERT_EQ(
      Code(DivuVov_InitCloneCreateParam(handle, 1, "/x/clone.plax", 0, 0, 0, nullptr, &param)),
      DIVUVOV_SUCCESS);
  EXPECT_EQ(param.createType, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT);
  EXPECT_EQ(param.adapterType, DIVUVOV_ADAPTER_BUSLOGIC);
  EXPECT_EQ(param.capacity, 2048u);
  EXPECT_STREQ(param.fileName, "/x/clone.plax");
  EXPECT_EQ(param.monolithicFlat.allocation, DIVUVOV_ALLOC_ON_DEMAND);

  // With mode 2 the given words replace those of the source, so a flat disk can be cloned as split
  // sparse. The grain size is filled in as 128 sectors although none was given.
  ASSERT_EQ(Code(DivuVov_InitCloneCreateParam(handle, 2, "/x/clone.plax", DIVUVOV_ADAPTER_IDE,
                                              DIVUVOV_CREATETYPE_TWOGB_SPARSE, 0, nullptr, &param)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(param.createType, DIVUVOV_CREATETYPE_TWOGB_SPARSE);
  EXPECT_EQ(param.sparse.grainSize, 128u);

  LogCapture log;
  // The calls from here on must fail, each for another word: adapter 7, allocation 6, a type this
  // source cannot be cloned as, and mode 4. The type is refused with NOTSUPPORTED, the others with
  // INVAL.
  EXPECT_EQ(Code(DivuVov_InitCloneCreateParam(handle, 2, "/x/c", 7, 2, 0, nullptr, &param)),
            DIVUVOV_INVAL);
  EXPECT_TRUE(log.Saw("Invalid adapterType for customizing clone createParam."));
  EXPECT_EQ(Code(DivuVov_InitCloneCreateParam(handle, 2, "/x/c", 1, 3, 6, nullptr, &param)),
            DIVUVOV_INVAL);
  EXPECT_TRUE(log.Saw("Invalid allocType for customizing clone createParam."));
  EXPECT_EQ(Code(DivuVov_InitCloneCreateParam(handle, 2, "/x/c", 1, 25, 0, nullptr, &param)),
            DIVUVOV_NOTSUPPORTED);
  EXPECT_TRUE(log.Saw("monolithicFlat cannot be cloned as pvfs"));
  EXPECT_EQ(Code(DivuVov_InitCloneCreateParam(handle, 4, "/x/c", 1, 3, 0, nullptr, &param)),
            DIVUVOV_INVAL);
  DivuVov_Close(handle);
}

}  // namespace

namespace {

// A plain TEST without the fixture, so it calls init and exit itself and has its own directory.
TEST(DiskCreateTracking, ANewDiskCanStartTrackedAndItsTrackingFileGoesWithIt) {
  ASSERT_TRUE(DivuVov_Init());
  TempDir dir;
  std::string path = dir / "disk.plax";
  ASSERT_EQ(DivuVov_ErrorCode(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 2048,
                                             TestDiskOptions{.changeTracking = 2})),
            DIVUVOV_SUCCESS);
  std::vector<std::string> names = TestDirectoryNames(dir.path());
  // The tracking file is made during the create and named after the descriptor with "-ctk" added.
  EXPECT_EQ(names, (std::vector<std::string>{"disk-ctk.plax", "disk-flat.plax", "disk.plax"}));
  DiskHandle *handle = nullptr;
  ASSERT_EQ(DivuVov_ErrorCode(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(DivuVov_BlockTrackIsActive(handle));
  ASSERT_EQ(DivuVov_ErrorCode(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  // The disk is closed before it is removed. Unlink has to take the tracking file along with
  // descriptor and extent, which the empty directory confirms.
  ASSERT_EQ(DivuVov_ErrorCode(DivuVov_Unlink(path.c_str(), nullptr)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(TestDirectoryNames(dir.path()).empty());
  DivuVov_Exit();
}

}  // namespace
