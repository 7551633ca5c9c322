/*
 * Sparse disks end to end through the library's public operations: open, read, write and close
 * of monolithic, split, stream-optimized and legacy sparse disks, children over parents, the
 * unclean mark, and the layout of what writes add to a file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bitvector.h"
#include "cryptoKeyTestSupport.h"
#include "cryptoSector.h"
#include "descriptor.h"
#include "diskChain.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "divuVovInt.h"
#include "iovector.h"
#include "sparse.h"
#include "sparseDiskTestSupport.h"
#include "sparseExtentInt.h"
#include "sparseTestSupport.h"

namespace {

// Each test builds a disk file with the support helpers, drives it through the library, and
// compares the result with a string in memory that receives the same writes. Many tests then close
// the disk and read the file's raw bytes, or alter a header or table entry before the next open.
// Offsets on the disk and in the metadata count sectors of 512 bytes, while file offsets count
// bytes, hence the frequent multiplication by this constant. The fixtures share the process-wide
// divuVovMiscOptions, so a test that changes an option has to put it back after its handles are
// closed.
constexpr uint64_t kSector = 512;

// An error value is made from three parts, as the DivuVov_MakeError call further down shows.
// Comparing only the code keeps the expectations independent of the other two.
uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

// Ties the library's start and stop to a scope, so that DivuVov_Exit also runs when a failed
// ASSERT leaves a test early. The constructor uses EXPECT because the ASSERT macros return from
// the function and cannot be used in a constructor.
struct Library {
  Library() { EXPECT_TRUE(DivuVov_Init()); }
  ~Library() { DivuVov_Exit(); }
};

// Takes one draw per byte from the caller's generator and keeps its low eight bits. Successive
// calls therefore give different data, while the fixed seeds in the tests make each run use the
// same bytes.
std::string RandomBytes(std::mt19937 *random, size_t bytes) {
  std::string data(bytes, '\0');
  for (char &byte : data) {
    byte = static_cast<char>((*random)() & 0xFF);
  }
  return data;
}

// Reads the file afresh at each call, so it shows what has reached the file even while a handle is
// open on it. A file shorter than one sector gives a zeroed header instead of a read past its end.
SparseExtentHeader HeaderOf(const std::string &path) {
  std::string bytes = FileBytes(path);
  SparseExtentHeader header = {};
  if (bytes.size() >= kSector) {
    SparseHeader_Decode(reinterpret_cast<const uint8_t *>(bytes.data()), &header);
  }
  return header;
}

// The offset is in bytes, but the value returned is usually a sector number and must be multiplied
// by kSector before it is used as an offset again. The caller keeps byteOffset + 4 within bytes.
uint32_t EntryAt(const std::string &bytes, uint64_t byteOffset) {
  return Endian_LoadLE32(reinterpret_cast<const uint8_t *>(bytes.data()) + byteOffset);
}

/* These tests damage tables on purpose to reach the data path's own defences; the checker,
 * which refuses such files at a writable open, is switched off while they run. */
class SparseCheckerOff {
 public:
  // The previous value is saved rather than assumed, and the destructor restores it on an early
  // return too. A test that needs the checker for one open and not for the next declares this
  // object between the two.
  SparseCheckerOff() : saved_(divuVovMiscOptions.sparseCheckerDisabled) {
    divuVovMiscOptions.sparseCheckerDisabled = 1;
  }
  ~SparseCheckerOff() { divuVovMiscOptions.sparseCheckerDisabled = saved_; }

 private:
  uint8_t saved_;
};

class SparseDiskTest : public ::testing::Test {
 protected:
  // A failed open is recorded but does not end the test, since this method returns a value.
  // Callers therefore assert that the handle is not null before they use it, and they close it
  // themselves.
  DiskHandle *Open(const std::string &path, uint32_t flags = OPEN_PARENT) {
    DiskHandle *handle = nullptr;
    DivuVovError error = DivuVov_Open(path.c_str(), flags, nullptr, &handle);
    EXPECT_EQ(Code(error), DIVUVOV_SUCCESS) << DivuVov_Err2String(error);
    return handle;
  }
  // The buffer starts as 'x' so that bytes the library did not fill cannot pass for the zeros
  // expected of sectors never written.
  std::string Read(DiskHandle *handle, uint64_t sector, uint64_t count) {
    std::string data(count * kSector, 'x');
    EXPECT_EQ(Code(DivuVov_Read(handle, sector, count, data.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    return data;
  }
  // Returns the code instead of expecting success, because several tests want a refusal. The data
  // has to be a whole number of sectors: the division would drop a remainder.
  uint32_t Write(DiskHandle *handle, uint64_t sector, const std::string &data) {
    return Code(
        DivuVov_Write(handle, sector, data.size() / kSector, data.data(), nullptr, nullptr));
  }

  // Declared before dir_ so that it is built first and destroyed last. The temporary directory is
  // then removed while the library is still initialised.
  Library library_;
  TempDir dir_;
};

struct LayoutCase {
  const char *name;
  SparseTestDisk disk;
};

// Only the layout, capacity and grain size are required. A gtesPerGT left at 0 goes with tables of
// 512 entries, a size that later tests rely on when they recognise table transfers by their 2048
// bytes.
SparseTestDisk Disk(SparseTestLayout layout, uint64_t capacity, uint64_t grainSize,
                    uint64_t extentSectors = 0, uint32_t gtesPerGT = 0,
                    bool directoryOnly = false) {
  SparseTestDisk disk;
  disk.layout = layout;
  disk.capacity = capacity;
  disk.grainSize = grainSize;
  disk.extentSectors = extentSectors;
  disk.gtesPerGT = gtesPerGT;
  disk.directoryOnly = directoryOnly;
  return disk;
}

// A capacity of 3000 sectors is no multiple of the 16-sector grain, so the last of the 188 grains
// is only half used. With 64 entries a table covers 64 * 16 = 1024 sectors, which gives the
// monolithic disk three tables. The limit of 1100 sectors puts file boundaries inside a grain's
// length as well, since 1100 / 16 is 68.75.
const LayoutCase kLayouts[] = {
    {"Monolithic", Disk(SparseTestLayout::kMonolithic, 3000, 16, 0, 64)},
    {"Split", Disk(SparseTestLayout::kSplit, 3000, 16, 1100, 64)},
    {"LegacySplit", Disk(SparseTestLayout::kLegacy, 3000, 16, 1100)},
    {"LegacyTablesOnDemand", Disk(SparseTestLayout::kLegacy, 3000, 16, 1100, 0, true)},
};

class SparseLayoutTest : public SparseDiskTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(SparseLayoutTest, WritesReadBackAcrossGrainsTablesAndExtents) {
  const SparseTestDisk &disk = GetParam().disk;
  std::string path = dir_ / "disk.plax";
  ASSERT_EQ(CreateSparseTestDisk(path, disk), "");
  std::mt19937 random(7);
  std::string expected(disk.capacity * kSector, '\0');

  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  // Before the first write no grain holds data, and the whole range has to read as zeros.
  EXPECT_EQ(Read(handle, 0, disk.capacity), expected);
  /* Pieces that start and end inside grains and cross tables and extent files. */
  const uint64_t writes[][2] = {{5, 3}, {1090, 20}, {1020, 9}, {0, 1}, {2999, 1}, {500, 700}};
  // Sectors 1020 to 1028 cross the table boundary at 1024, and 1090 to 1109 cross the file
  // boundary at 1100. The last piece, 500 to 1199, crosses both and overwrites the two earlier
  // ones, so it also tests rewriting grains that already exist. Sector 2999 is the last of the
  // disk.
  for (const auto &write : writes) {
    std::string data = RandomBytes(&random, write[1] * kSector);
    ASSERT_EQ(Write(handle, write[0], data), DIVUVOV_SUCCESS) << write[0];
    expected.replace(write[0] * kSector, data.size(), data);
  }
  // The comparison is made inside EXPECT_TRUE, so a mismatch reports a plain false and does not
  // print two strings of about 1.5 MB.
  EXPECT_TRUE(Read(handle, 0, disk.capacity) == expected);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

  handle = Open(path, OPEN_RDONLY);
  ASSERT_NE(handle, nullptr);
  // A step of 37 is no multiple of the grain size, so the reads begin at shifting offsets within
  // grains. The last one starts at 81 * 37 = 2997 and is cut to 3 sectors to stay within the
  // capacity.
  for (uint64_t start = 0; start < disk.capacity; start += 37) {
    uint64_t count = std::min<uint64_t>(37, disk.capacity - start);
    ASSERT_TRUE(Read(handle, start, count) == expected.substr(start * kSector, count * kSector))
        << start;
  }
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SparseLayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase> &info) {
                           return std::string(info.param.name);
                         });

/* Rewrites the header of a sparse file through edit. */
template <typename Edit>
void EditHeader(const std::string &path, Edit edit) {
  // Opening for both input and output keeps the existing content, where output alone would
  // truncate the file. The disk must be closed meanwhile, because its close writes the header too.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  uint8_t bytes[kSector];
  file.read(reinterpret_cast<char *>(bytes), kSector);
  SparseExtentHeader header;
  SparseHeader_Decode(bytes, &header);
  edit(&header);
  SparseHeader_Encode(&header, bytes);
  // The read left the stream's single file position at 512. Without this seek the header would be
  // written over the second sector.
  file.seekp(0);
  file.write(reinterpret_cast<const char *>(bytes), kSector);
}

// Replaces four bytes in place and leaves the file's size alone. Callers use it between a close
// and the next open, so that the library meets the changed entry when it loads the table or
// directory.
void PutEntry(const std::string &path, uint64_t byteOffset, uint32_t value) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  uint8_t bytes[4];
  Endian_StoreLE32(bytes, value);
  file.seekp(static_cast<std::streamoff>(byteOffset));
  file.write(reinterpret_cast<const char *>(bytes), 4);
}

// The default grain of 128 sectors is 65,536 bytes, and the tests that watch transfers recognise a
// whole grain by that size.
SparseTestDisk Monolithic(uint64_t capacity, uint64_t grainSize = 128,
                          const std::string &parent = "", uint32_t gtesPerGT = 0) {
  SparseTestDisk disk = Disk(SparseTestLayout::kMonolithic, capacity, grainSize, 0, gtesPerGT);
  disk.parentPath = parent;
  return disk;
}

/*
 * A child over its parent: what a write into a grain without data reads of the parent.
 */
class SparseChildTest : public SparseDiskTest {
 protected:
  // The parent is created first because the child is created against its path. Both files are made
  // before the manager's name is changed, so their creation does not go through the recording.
  void SetUp() override {
    parentPath_ = dir_ / "parent.plax";
    childPath_ = dir_ / "child.plax";
    ASSERT_EQ(CreateFilledSparseTestDisk(parentPath_, Monolithic(1024), 3, &parentData_), "");
    ASSERT_EQ(CreateSparseTestDisk(childPath_, Monolithic(1024, 128, parentPath_)), "");
    /* Both extents go through the recording manager from here on. */
    recording_ = std::make_unique<RecordingManager>();
    divuVovMiscOptions.unbufferedAIOMgrName = "Recording";
  }
  void TearDown() override {
    // The option outlives this test, while recording_ is destroyed with the fixture. Resetting the
    // name here, when the manager still exists, keeps later opens from asking for one that is
    // gone.
    divuVovMiscOptions.unbufferedAIOMgrName = defaultDivuVovMiscOptions.unbufferedAIOMgrName;
  }

  std::string parentPath_;
  std::string childPath_;
  std::string parentData_;
  std::unique_ptr<RecordingManager> recording_;
};

// The disk has eight grains of 128 sectors, and the cases write grains 1 to 7. In the fourth case
// the piece covers sectors 8 to 119 of its grain, which leaves 8 before and 8 after it, hence two
// reads of 8 sectors. In the first case the piece is only 4 sectors long, and one read of all 128
// replaces reads of 60 and 64.
TEST_F(SparseChildTest, PartialGrainWritesTakeTheRestFromTheParent) {
  struct Case {
    uint64_t grain;
    uint64_t offset; /* sectors into the grain */
    uint64_t count;
    std::vector<uint64_t> parentReads; /* bytes of each read the write makes */
  } cases[] = {
      {1, 60, 4, {128 * kSector}}, /* small: the whole grain from the parent, one buffer */
      {2, 0, 64, {64 * kSector}},  /* the head is the piece: only the tail */
      {3, 32, 96, {32 * kSector}}, /* only the head */
      {4, 8, 112, {8 * kSector, 8 * kSector}}, /* head and tail apart */
      {5, 0, 128, {}},                         /* a whole grain reads nothing */
      {6, 0, 256, {}},                         /* two whole grains neither */
  };
  DiskHandle *handle = Open(childPath_);
  ASSERT_NE(handle, nullptr);
  /* Every table both files need is loaded before the writes are watched. */
  std::string expected = Read(handle, 0, 1024);
  ASSERT_TRUE(expected == parentData_);
  std::mt19937 random(5);
  for (const Case &c : cases) {
    uint64_t sector = c.grain * 128 + c.offset;
    std::string data = RandomBytes(&random, c.count * kSector);
    // Emptied before each write, so that the list holds the transfers of this one request and not
    // those of the case before.
    recording_->transfers.clear();
    ASSERT_EQ(Write(handle, sector, data), DIVUVOV_SUCCESS);
    std::vector<uint64_t> reads;
    for (const RecordedTransfer &transfer : recording_->transfers) {
      if (!transfer.isWrite) {
        reads.push_back(transfer.numBytes);
      }
    }
    // The recording does not tell the two files apart. Since their tables are already loaded, a
    // read beyond the listed ones would mean that the write fetched something it does not need,
    // from either file.
    EXPECT_EQ(reads, c.parentReads) << "grain " << c.grain;
    expected.replace(sector * kSector, data.size(), data);
  }
  EXPECT_TRUE(Read(handle, 0, 1024) == expected);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

  /* The grains live in the child, the parent's data around the writes copied in: a parent that
   * changes afterwards shows through only where the child has no grain. */
  std::string changed(1024 * kSector, 'p');
  DiskHandle *parent = Open(parentPath_, DISKCHAIN_OPEN_NO_CID_RENEW);
  ASSERT_NE(parent, nullptr);
  ASSERT_EQ(Write(parent, 0, changed), DIVUVOV_SUCCESS);
  EXPECT_EQ(Code(DivuVov_Close(parent)), DIVUVOV_SUCCESS);
  // Grain 0 is the one grain the cases above left unwritten in the child, so it alone takes the
  // parent's new bytes. Grains 1 to 7 keep what they had, including the parts copied from the old
  // parent.
  expected.replace(0, 128 * kSector, changed.substr(0, 128 * kSector));
  expected.replace(8 * 128 * kSector, std::string::npos, changed.substr(8 * 128 * kSector));
  std::string back;
  ASSERT_EQ(Code(ReadSparseTestDisk(childPath_, 0, 1024, &back)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(back == expected);
}

TEST_F(SparseChildTest, ZeroedGrainsHideTheParentWithoutGrowingTheFile) {
  // The header is changed while the disk is closed, so the flag and the version are both in place
  // when the open decodes them.
  EditHeader(childPath_, [](SparseExtentHeader *header) {
    header->flags |= SPARSE_FLAG_ZEROED_GTE;
    header->version = 2;
  });
  DiskHandle *handle = Open(childPath_);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(Read(handle, 256, 128), parentData_.substr(256 * kSector, 128 * kSector));
  // Grain 2, sectors 256 to 383, shows the parent's data at this point. The write of zeros has to
  // hide that data without storing a grain, so the file must not grow by the 65,536 bytes that a
  // stored grain would add.
  size_t sizeBefore = FileBytes(childPath_).size();
  ASSERT_EQ(Write(handle, 256, std::string(128 * kSector, '\0')), DIVUVOV_SUCCESS);
  EXPECT_EQ(FileBytes(childPath_).size(), sizeBefore);
  EXPECT_EQ(Read(handle, 256, 128), std::string(128 * kSector, '\0'));
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  // A fresh open has no table left from the writing handle. Reading zeros here proves that the
  // mark for the zeroed grain is in the file itself.
  handle = Open(childPath_, OPEN_RDONLY | OPEN_PARENT);
  EXPECT_EQ(Read(handle, 256, 128), std::string(128 * kSector, '\0'));
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

/*
 * The unclean mark and what closing writes.
 */
TEST_F(SparseDiskTest, UncleanWhileOpenForWritingCleanAfterClose) {
  std::string path = dir_ / "disk.plax";
  ASSERT_EQ(CreateSparseTestDisk(path, Monolithic(2048)), "");
  ASSERT_EQ(HeaderOf(path).uncleanShutdown, 0);

  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  // The header is read from the file, not through the handle. The mark must be there right after
  // the open and before the first write, so that a process which dies at a later moment leaves it
  // behind.
  EXPECT_EQ(HeaderOf(path).uncleanShutdown, 1);
  ASSERT_EQ(Write(handle, 100, std::string(kSector, 'a')), DIVUVOV_SUCCESS);
  EXPECT_EQ(HeaderOf(path).uncleanShutdown, 1);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  EXPECT_EQ(HeaderOf(path).uncleanShutdown, 0);

  /* A read-only open and close leaves every byte as it was. */
  std::string before = FileBytes(path);
  handle = Open(path, OPEN_RDONLY);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Read(handle, 100, 1), std::string(kSector, 'a'));
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(FileBytes(path) == before);
}

/*
 * Stream-optimized disks: compressed grains appended at the end.
 */
TEST_F(SparseDiskTest, StreamOptimizedAppendsRewritesItsLastGrainAndRefusesEarlierOnes) {
  std::string path = dir_ / "stream.plax";
  ASSERT_EQ(CreateSparseTestDisk(path, Disk(SparseTestLayout::kStreamOptimized, 2048, 128)), "");
  std::string expected(2048 * kSector, '\0');
  std::string text;
  // The 4000 lines make 134,890 bytes, slightly more than the 131,072 that the 256-sector write
  // below takes. With noticeably fewer lines substr would return less text than the write is meant
  // to have.
  for (int i = 0; i < 4000; i++) {
    text += "line " + std::to_string(i) + " of a compressible grain\n";
  }
  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  /* Appends: grains 3 and 4, then 1. */
  ASSERT_EQ(Write(handle, 384, text.substr(0, 256 * kSector)), DIVUVOV_SUCCESS);
  // Sector 130 lies in grain 1, which is lower on the disk than grains 3 and 4 but comes after
  // them in the file. What counts as the last grain is the order of appending: grain 1 can now be
  // rewritten, and grain 3, where sector 400 lies, cannot.
  ASSERT_EQ(Write(handle, 130, text.substr(0, 5 * kSector)), DIVUVOV_SUCCESS);
  expected.replace(384 * kSector, 256 * kSector, text.substr(0, 256 * kSector));
  expected.replace(130 * kSector, 5 * kSector, text.substr(0, 5 * kSector));
  size_t appended = FileBytes(path).size();
  EXPECT_LT(appended, (1 + 20 + 512) * kSector) << "grains are compressed";
  /* The last grain written may change; it is written again at the end. */
  ASSERT_EQ(Write(handle, 140, std::string(2 * kSector, 'z')), DIVUVOV_SUCCESS);
  expected.replace(140 * kSector, 2 * kSector, std::string(2 * kSector, 'z'));
  /* An earlier grain may not. */
  EXPECT_EQ(Write(handle, 400, std::string(kSector, 'q')), DIVUVOV_RDONLY);
  EXPECT_TRUE(Read(handle, 0, 2048) == expected);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

  /* The file ends with its end-of-stream marker, and reads back after a reopen. */
  std::string bytes = FileBytes(path);
  // The size has to be a multiple of 512 before the next check means anything: otherwise the last
  // 512 bytes would mix the end of one sector with the start of another.
  ASSERT_EQ(bytes.size() % kSector, 0u);
  EXPECT_EQ(bytes.substr(bytes.size() - kSector), std::string(kSector, '\0'));
  handle = Open(path, OPEN_RDONLY);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(Read(handle, 0, 2048) == expected);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

TEST_F(SparseDiskTest, StreamOptimizedDirectoryFoundThroughTheFooter) {
  std::string path = dir_ / "stream.plax";
  ASSERT_EQ(CreateFilledSparseTestDisk(path, Disk(SparseTestLayout::kStreamOptimized, 512, 128), 9),
            "");
  std::string data;
  ASSERT_EQ(Code(ReadSparseTestDisk(path, 0, 512, &data)), DIVUVOV_SUCCESS);
  /* The same file with its directory named only by a footer before the end-of-stream marker. */
  std::string bytes = FileBytes(path);
  std::string header = bytes.substr(0, kSector);
  // The old end marker is cut off, then a copy of the header and a new marker are added, so the
  // footer is the second sector from the end. The copy is made before the leading header is edited
  // and therefore still holds the real directory offset.
  std::string footerStyle =
      bytes.substr(0, bytes.size() - kSector) + header + std::string(kSector, '\0');
  SparseExtentHeader leading;
  SparseHeader_Decode(reinterpret_cast<const uint8_t *>(footerStyle.data()), &leading);
  // Only the leading header loses its directory position. The open has to go to the footer for it,
  // and the grains and tables stay where they were.
  leading.gdOffset = SPARSE_GD_AT_END;
  SparseHeader_Encode(&leading, reinterpret_cast<uint8_t *>(footerStyle.data()));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << footerStyle;
  std::string again;
  ASSERT_EQ(Code(ReadSparseTestDisk(path, 0, 512, &again)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(again == data);

  /* A footer that points nowhere either cannot be opened. */
  footerStyle.replace(footerStyle.size() - 2 * kSector, kSector, footerStyle.substr(0, kSector));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << footerStyle;
  // Both headers now say that the directory is at the end, so neither gives a position. The open
  // has to stop with an error instead of looking for a further footer.
  EXPECT_EQ(Code(ReadSparseTestDisk(path, 0, 512, &again)), DIVUVOV_INVALIDDISK);
}

/*
 * Headers the open refuses or mends.
 */
TEST_F(SparseDiskTest, HeaderChecksOfTheOpen) {
  struct Case {
    const char *name;
    // A plain function pointer is enough because none of the lambdas below captures anything.
    void (*edit)(SparseExtentHeader *header);
    uint32_t code;
  } cases[] = {
      {"unchanged", [](SparseExtentHeader *) {}, DIVUVOV_SUCCESS},
      {"version 4", [](SparseExtentHeader *h) { h->version = 4; }, DIVUVOV_UNSUPPORTEDDISKVERSION},
      {"unknown incompatible flag",
       [](SparseExtentHeader *h) {
         h->version = 3;
         h->flags |= 0x40000;
       },
       DIVUVOV_UNSUPPORTEDFEATURE},
      {"old version drops incompatible flags",
       [](SparseExtentHeader *h) {
         h->version = 1;
         h->flags |= SPARSE_FLAG_COMPRESSED;
         h->compressAlgorithm = 1;
       },
       DIVUVOV_SUCCESS},
      {"unknown compression",
       [](SparseExtentHeader *h) {
         h->version = 3;
         h->flags |= SPARSE_FLAG_COMPRESSED;
         h->compressAlgorithm = 7;
       },
       DIVUVOV_CMPUNSUP},
      {"grain not a power of two", [](SparseExtentHeader *h) { h->grainSize = 96; },
       DIVUVOV_NEEDSREPAIR},
      {"grain too small", [](SparseExtentHeader *h) { h->grainSize = 4; }, DIVUVOV_NEEDSREPAIR},
      {"directory beyond the file", [](SparseExtentHeader *h) { h->gdOffset = 1u << 30; },
       DIVUVOV_INVALIDDISK},
      {"capacity beyond its tables' reach", [](SparseExtentHeader *h) { h->capacity = ~0ull / 2; },
       DIVUVOV_INVALIDDISK},
  };
  // The index gives each case a file of its own, since the edits are left in the file and would
  // otherwise add up.
  int index = 0;
  for (const Case &c : cases) {
    std::string path = dir_ / ("disk" + std::to_string(index++) + ".plax");
    ASSERT_EQ(CreateFilledSparseTestDisk(path, Monolithic(1024), 4), "") << c.name;
    std::string data;
    ASSERT_EQ(Code(ReadSparseTestDisk(path, 0, 1024, &data)), DIVUVOV_SUCCESS);
    EditHeader(path, c.edit);
    DiskHandle *handle = nullptr;
    EXPECT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle)), c.code) << c.name;
    // A handle comes back only in the two cases that expect success. For the old version the
    // grains are stored plain although the header claims compression, so equal data shows that the
    // flag was really ignored and no grain was run through a decompressor.
    if (handle != nullptr) {
      EXPECT_TRUE(Read(handle, 0, 1024) == data) << c.name;
      EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    }
  }
}

TEST_F(SparseDiskTest, WritesNeverLandInTheMetadataADamagedTableNames) {
  std::string path = dir_ / "disk.plax";
  std::string data;
  ASSERT_EQ(CreateFilledSparseTestDisk(path, Monolithic(1024), 8, &data), "");
  SparseExtentHeader header = HeaderOf(path);
  // The directory's first entry gives the sector of the first table. It is looked up now because
  // the damage below is written straight into that table, at entry 1, four bytes from its start.
  uint64_t firstTable = EntryAt(FileBytes(path), header.gdOffset * kSector);
  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(Write(handle, 128, std::string(kSector, 'w')), DIVUVOV_SUCCESS);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  /* Grain 1 now names the sector after the header, where the descriptor lives. */
  PutEntry(path, firstTable * kSector + 4, 1 + 2);
  // Covers everything before the first grain, that is the header, the descriptor, the directories
  // and the tables, as it stands after the damage and before the writable opens.
  std::string before = FileBytes(path).substr(0, header.overHead * kSector);
  /* With the checker on, the writable open refuses the file outright. */
  DiskHandle *refused = nullptr;
  EXPECT_EQ(Code(DivuVov_Open(path.c_str(), DISKCHAIN_OPEN_NO_CID_RENEW, nullptr, &refused)),
            DIVUVOV_NEEDSREPAIR);
  EXPECT_EQ(refused, nullptr);
  // Placed after the refused open on purpose: that open needs the checker on, and the next one has
  // to get past it so that the write path meets the damaged entry itself.
  SparseCheckerOff checkerOff;
  handle = Open(path, DISKCHAIN_OPEN_NO_CID_RENEW);
  ASSERT_NE(handle, nullptr);
  // Sector 128 is the start of grain 1, whose entry now names a sector inside the metadata. The
  // write is refused, while the following one into grain 2, whose entry is sound, still succeeds:
  // one bad entry does not close the rest of the disk.
  EXPECT_EQ(Write(handle, 128, std::string(kSector, 'x')), DIVUVOV_INVALIDDISK);
  EXPECT_EQ(Write(handle, 256, std::string(kSector, 'y')), DIVUVOV_SUCCESS);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  // The comparison that follows starts at sector 1. Sector 0 holds the header, which a writable
  // open and its close rewrite for the unclean mark.
  std::string after = FileBytes(path).substr(0, header.overHead * kSector);
  /* The descriptor is as it was. */
  EXPECT_TRUE(after.substr(kSector, 20 * kSector) == before.substr(kSector, 20 * kSector));
}

/*
 * Legacy disks of several members.
 */
TEST_F(SparseDiskTest, LegacyMembersHoldTheirOwnSectors) {
  std::string path = dir_ / "legacy.dsk";
  ASSERT_EQ(CreateSparseTestDisk(path, Disk(SparseTestLayout::kLegacy, 5000, 16, 2000)), "");
  DiskHandle *handle = nullptr;
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_OpenWithInfo(path.c_str(), 0, nullptr, &handle, &info)), DIVUVOV_SUCCESS);
  EXPECT_EQ(info->capacity, 5000u);
  EXPECT_EQ(info->createType, DIVUVOV_CREATETYPE_LEGACY_SPARSE);
  DivuVov_FreeInfo(info);
  /* One write over both member boundaries. */
  std::mt19937 random(2);
  std::string data = RandomBytes(&random, 3000 * kSector);
  ASSERT_EQ(Write(handle, 1500, data), DIVUVOV_SUCCESS);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  // With at most 2000 sectors per file, the 5000 sectors fall into members of 2000, 2000 and 1000.
  // The write covers sectors 1500 to 4499, so the members receive 500, 2000 and 500 sectors of it.
  for (int32_t member = 0; member < 3; member++) {
    SparseLegacyHeader header;
    std::string bytes = FileBytes(SparseTestLegacyMemberName(path, member));
    ASSERT_GE(bytes.size(), SPARSE_LEGACY_HEADER_SIZE) << member;
    SparseLegacyHeader_Decode(reinterpret_cast<const uint8_t *>(bytes.data()), &header);
    EXPECT_EQ(header.diskNum, static_cast<uint32_t>(member));
    /* Each file grew by its share of the data, and the header's free sector follows it. */
    EXPECT_EQ(header.freeSector * kSector, bytes.size()) << member;
  }
  std::string back;
  ASSERT_EQ(Code(ReadSparseTestDisk(path, 1500, 3000, &back)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(back == data);
}

/*
 * What writes add to a file.
 */
TEST_F(SparseDiskTest, TablesMadeByWritesNeverShareSectorsWithGrains) {
  /* A legacy file without tables: its metadata ends at sector 5, off every grain boundary. */
  std::string path = dir_ / "legacy.dsk";
  ASSERT_EQ(CreateSparseTestDisk(path, Disk(SparseTestLayout::kLegacy, 12288, 8, 0, 0, true)), "");
  ASSERT_EQ(FileBytes(path).size(), 5 * kSector);
  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  std::mt19937 random(3);
  std::string expected(12288 * kSector, '\0');
  /* Into the first table, then the third, then the second: each table is made by a write. */
  for (uint64_t sector : {3u, 9000u, 4100u, 12287u}) {
    std::string data = RandomBytes(&random, kSector);
    ASSERT_EQ(Write(handle, sector, data), DIVUVOV_SUCCESS) << sector;
    expected.replace(sector * kSector, kSector, data);
  }
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

  std::string bytes = FileBytes(path);
  std::vector<std::pair<uint64_t, uint64_t>> used; /* [first, end) sectors of tables and grains */
  for (uint64_t table = 0; table < 3; table++) {
    // The directory occupies sector 4 of this file, with four bytes for each table. A table covers
    // 512 * 8 = 4096 sectors, so the capacity of 12288 needs exactly three.
    uint32_t tableSector = EntryAt(bytes, 4 * kSector + table * 4);
    ASSERT_NE(tableSector, 0u) << table;
    // A table of 512 four-byte entries is 2048 bytes, or 4 sectors, which is half a grain. Tables
    // and grains thus differ in size, and an allocator that counts only in grains or only in
    // tables could make them overlap.
    used.push_back({tableSector, tableSector + 4});
    for (uint32_t entry = 0; entry < 512; entry++) {
      uint32_t grain = EntryAt(bytes, tableSector * kSector + entry * 4);
      if (grain != 0) {
        EXPECT_EQ(grain % 8, 0u) << "grains stay on grain boundaries";
        used.push_back({grain, grain + 8});
      }
    }
  }
  std::sort(used.begin(), used.end());
  // Three tables and four grains. Sector 12287 falls into the third table, which the write at
  // sector 9000 had already created, so the last write adds a grain but no table.
  EXPECT_EQ(used.size(), 7u);
  EXPECT_GE(used.front().first, 5u);
  // After sorting by first sector it is enough to compare neighbours: if each range starts at or
  // after the end of the one before it, no two ranges in the list overlap.
  for (size_t i = 1; i < used.size(); i++) {
    EXPECT_GE(used[i].first, used[i - 1].second) << "overlap at sector " << used[i].first;
  }
  std::string back;
  ASSERT_EQ(Code(ReadSparseTestDisk(path, 0, 12288, &back)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(back == expected);
}

/* Directory and table positions of a monolithic sparse file with redundant metadata. */
struct SparseLayoutOnDisk {
  SparseExtentHeader header;
  size_t tableBytes;

  // The header is a snapshot taken at construction. A later change of the file, such as a newly
  // set flag, does not show in it, so tests that need the current flags call HeaderOf again.
  explicit SparseLayoutOnDisk(const std::string &path) : header(HeaderOf(path)) {
    tableBytes = header.numGTEsPerGT * 4;
  }
  uint64_t GDEntryOffset(bool redundant, uint64_t table) const {
    // The directory position is in sectors and its entries take four bytes, so the entry of table
    // 5 is 20 bytes after the directory's start.
    return (redundant ? header.rgdOffset : header.gdOffset) * kSector + table * 4;
  }
};

TEST_F(SparseDiskTest, ATableMadeByAWriteHasNoRedundantCopyWrittenOverData) {
  std::string path = dir_ / "disk.plax";
  /* 8 tables of 64 grains of 8 sectors, every grain filled. */
  std::string data;
  ASSERT_EQ(CreateFilledSparseTestDisk(path, Monolithic(8 * 512, 8, "", 64), 21, &data), "");
  SparseLayoutOnDisk layout(path);
  ASSERT_NE(layout.header.flags & SPARSE_FLAG_REDUNDANT, 0u);
  /* Table 5 never existed: neither directory names it. */
  PutEntry(path, layout.GDEntryOffset(false, 5), 0);
  PutEntry(path, layout.GDEntryOffset(true, 5), 0);
  // A table covers 64 * 8 = 512 sectors. Without table 5, sectors 2560 to 3071 have no grains and
  // must read as zeros, even though their old bytes are still in the file.
  data.replace(5 * 512 * kSector, 512 * kSector, std::string(512 * kSector, '\0'));

  SparseCheckerOff checkerOff;
  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  std::string grain(8 * kSector, 'n');
  // Sector 2576 is the start of grain 2 of table 5. The write has to create the table, and only
  // the primary directory can then name it.
  ASSERT_EQ(Write(handle, 5 * 512 + 16, grain), DIVUVOV_SUCCESS);
  data.replace((5 * 512 + 16) * kSector, grain.size(), grain);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

  std::string back;
  ASSERT_EQ(Code(ReadSparseTestDisk(path, 0, 8 * 512, &back)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(back == data);
  std::string bytes = FileBytes(path);
  EXPECT_NE(EntryAt(bytes, layout.GDEntryOffset(false, 5)), 0u);
  // The redundant entry stays 0, which says that no copy exists. If 0 were taken for the place of
  // a copy, the table would be written at sector 0, over the header. The full comparison above
  // would not pass if other data had been hit.
  EXPECT_EQ(EntryAt(bytes, layout.GDEntryOffset(true, 5)), 0u);
}

TEST_F(SparseDiskTest, AddingRedundancySkipsTablesThatDoNotExist) {
  std::string path = dir_ / "disk.plax";
  divuVovMiscOptions.sparseOption14 = 0;
  std::string data;
  ASSERT_EQ(CreateFilledSparseTestDisk(path, Monolithic(4 * 512, 8, "", 64), 22, &data), "");
  // With the option at 0 the file was created without the redundant flag, which the assertion
  // below confirms. It is set to 1 before the disk is opened, because that open is the one
  // expected to add the copies.
  divuVovMiscOptions.sparseOption14 = 1;
  SparseLayoutOnDisk layout(path);
  ASSERT_EQ(layout.header.flags & SPARSE_FLAG_REDUNDANT, 0u);
  PutEntry(path, layout.GDEntryOffset(false, 2), 0);
  // Table 2 covers sectors 1024 to 1535, and these read as zeros once the directory no longer
  // names it.
  data.replace(2 * 512 * kSector, 512 * kSector, std::string(512 * kSector, '\0'));
  std::string before = FileBytes(path);

  SparseCheckerOff checkerOff;
  /* A writable open adds the redundant tables. */
  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  std::string after = FileBytes(path);
  // An unchanged size shows that the copies went into space the file already had. The redundant
  // directory's position also comes from the layout read before the open, so it must have been in
  // the header all along.
  ASSERT_EQ(after.size(), before.size());
  EXPECT_NE(HeaderOf(path).flags & SPARSE_FLAG_REDUNDANT, 0u);
  for (uint64_t table = 0; table < 4; table++) {
    uint64_t redundant = EntryAt(after, layout.GDEntryOffset(true, table)) * kSector;
    uint64_t primary = EntryAt(after, layout.GDEntryOffset(false, table)) * kSector;
    size_t tableBytes = layout.tableBytes;
    if (table == 2) {
      /* Still what the file had there: no copy of anything. */
      EXPECT_TRUE(after.substr(redundant, tableBytes) == before.substr(redundant, tableBytes));
    } else {
      EXPECT_TRUE(after.substr(redundant, tableBytes) == after.substr(primary, tableBytes))
          << table;
    }
  }
  std::string back;
  ASSERT_EQ(Code(ReadSparseTestDisk(path, 0, 4 * 512, &back)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(back == data);
}

TEST_F(SparseDiskTest, KeyedExtentsWriteTheirNewTablesPlain) {
  ASSERT_TRUE(ObjLib_Init());
  std::string path = dir_ / "legacy.dsk";
  ASSERT_EQ(CreateSparseTestDisk(path, Disk(SparseTestLayout::kLegacy, 8192, 8, 0, 0, true)), "");
  CryptoSectorKey *key = nullptr;
  ASSERT_EQ(CryptoSectorKey_Create(Cipher("AES-128"), &key), CRYPTO_ERROR_SUCCESS);
  ExtentLineInfo info = {0, 2, 0, 0};
  std::string line = "\"" + path + "\"";
  Extent *extent = nullptr;
  ASSERT_EQ(Code(sparseExtentInterface.open(&info, line.c_str(), "", sizeof(ExtentListNode), key,
                                            &extent)),
            DIVUVOV_SUCCESS);
  LogCapture log;
  std::string data(8 * kSector, 'k');
  IOV iov;
  struct iovec entry;
  // Sector 4096 is the first one of the second table, as a table covers 512 * 8 sectors. The
  // request is exactly one grain long and so needs that table, which the file does not have yet.
  IOV_Init(&iov, &entry, 4096, 8, kSector, data.data(), false);
  DiskLinkRequest request = {};
  // The count starts at the full 4096 bytes and has to be 0 after the call. The request, the
  // vector and the data all live in this function, so no transfer may still be using them when it
  // ends.
  request.outstanding = iov.numBytes;
  sparseExtentInterface.rwv(extent, nullptr, &iov, &request);
  EXPECT_EQ(request.outstanding, 0u);
  EXPECT_EQ(Code(sparseExtentInterface.close(extent)), DIVUVOV_SUCCESS);
  CryptoSectorKey_Release(key);
  EXPECT_FALSE(log.Saw("failed to create GT"));

  /* The new table reads as a table: the grain it names, or nothing if the grain was refused. */
  std::string bytes = FileBytes(path);
  uint32_t tableSector = EntryAt(bytes, 4 * kSector + 4);
  ASSERT_NE(tableSector, 0u);
  // The single grain written belongs to entry 0, so the other 511 entries have to be 0. Had the
  // table been encrypted on its way to the file, these entries would hold scattered values
  // instead. Entry 0 may also be 0, because the test allows the grain itself to be refused.
  for (uint32_t entryIndex = 0; entryIndex < 512; entryIndex++) {
    uint32_t value = EntryAt(bytes, tableSector * kSector + entryIndex * 4);
    EXPECT_TRUE(value == 0 || (entryIndex == 0 && value % 8 == 0 && value > tableSector))
        << entryIndex << ": " << value;
  }
  ObjLib_Exit();
}

/*
 * Requests whose storage transfers complete later: pieces that need a table being read or a
 * grain being written wait for it, and run in the order they came.
 */
class SparseLateCompletionTest : public SparseDiskTest {
 protected:
  void SetUp() override {
    path_ = dir_ / "disk.plax";
    ASSERT_EQ(CreateSparseTestDisk(path_, Monolithic(4096)), "");
    recording_ = std::make_unique<RecordingManager>();
    // Set before the open, so that the handle's transfers go through recording_ and can be held or
    // failed. The disk was created beforehand and does not appear in the recording.
    divuVovMiscOptions.unbufferedAIOMgrName = "Recording";
    handle_ = Open(path_, DISKCHAIN_OPEN_NO_CID_RENEW);
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override {
    // A test that closes the disk itself sets handle_ to null, which prevents a second close here.
    // The close comes before the option is reset and before recording_ is destroyed, as the open
    // disk still uses that manager.
    if (handle_ != nullptr) {
      EXPECT_EQ(Code(DivuVov_Close(handle_)), DIVUVOV_SUCCESS);
    }
    divuVovMiscOptions.unbufferedAIOMgrName = defaultDivuVovMiscOptions.unbufferedAIOMgrName;
  }

  struct Done {
    std::vector<std::string> *order;
    std::string name;
    // Starts as DIVUVOV_ASYNC, so a request whose callback never ran cannot be mistaken for one
    // that succeeded.
    DivuVovError error = DivuVov_MakeError(DIVUVOV_ASYNC, 0, 0);
  };
  // Receives the address of a Done on the test's stack. The test must therefore see its requests
  // finish before it returns, and the shared order list records the sequence in which they did.
  static void Finished(void *data, DivuVovError error) {
    auto *done = static_cast<Done *>(data);
    done->error = error;
    done->order->push_back(done->name);
  }

  std::string path_;
  std::unique_ptr<RecordingManager> recording_;
  DiskHandle *handle_ = nullptr;
  std::vector<std::string> order_;
};

TEST_F(SparseLateCompletionTest, PiecesWaitForTheGrainBeingWritten) {
  ASSERT_EQ(Read(handle_, 0, 1), std::string(kSector, '\0')); /* the table is loaded */
  recording_->holding = true;
  // Holds back writes of 65,536 bytes only. Although the first request has just 4 sectors, it
  // allocates a grain, and a new grain is written whole. Table writes are 2048 bytes and pass.
  recording_->holdWhen = [](const RecordedTransfer &t) {
    return t.isWrite && t.numBytes == 128 * kSector;
  };
  std::string first(4 * kSector, 'a');
  std::string second(2 * kSector, 'b');
  std::string back(128 * kSector, 'x');
  Done writeA{&order_, "write a"};
  Done writeB{&order_, "write b"};
  Done read{&order_, "read"};
  EXPECT_TRUE(IsAsync(DivuVov_Write(handle_, 640, 4, first.data(), Finished, &writeA)));
  EXPECT_TRUE(IsAsync(DivuVov_Write(handle_, 650, 2, second.data(), Finished, &writeB)));
  EXPECT_TRUE(IsAsync(DivuVov_Read(handle_, 640, 128, back.data(), Finished, &read)));
  /* The grain's write is held: nothing has finished, and it was allocated once. */
  EXPECT_TRUE(order_.empty());
  // All three requests fall into grain 5, which starts at sector 640. Had the second write not
  // waited, it would have found no entry for the grain and allocated another one, and a second
  // transfer would be held here.
  EXPECT_EQ(recording_->HeldCount(), 1u);
  recording_->ReleaseHeld();
  EXPECT_EQ(order_, (std::vector<std::string>{"write a", "write b", "read"}));
  EXPECT_EQ(Code(writeA.error), DIVUVOV_SUCCESS);
  EXPECT_EQ(Code(writeB.error), DIVUVOV_SUCCESS);
  EXPECT_EQ(Code(read.error), DIVUVOV_SUCCESS);
  std::string expected(128 * kSector, '\0');
  expected.replace(0, first.size(), first);
  // Sector 650 is 10 sectors into the grain. Both pieces must be present: the second write has to
  // go into the grain made by the first and not replace it with a new one filled with zeros.
  expected.replace(10 * kSector, second.size(), second);
  EXPECT_TRUE(back == expected);
  EXPECT_TRUE(Read(handle_, 640, 128) == expected);
}

TEST_F(SparseLateCompletionTest, ReadsWaitForTheTableBeingLoaded) {
  // The fixture's handle is closed so that the helper can write the file by itself. The handle
  // opened afterwards has not loaded the table yet, and the first read has to fetch it.
  ASSERT_EQ(Code(DivuVov_Close(handle_)), DIVUVOV_SUCCESS);
  handle_ = nullptr;
  std::string data(2 * kSector, 'd');
  ASSERT_EQ(Code(WriteSparseTestDisk(path_, 1000, data)), DIVUVOV_SUCCESS);
  handle_ = Open(path_, DISKCHAIN_OPEN_NO_CID_RENEW | OPEN_RDONLY);
  ASSERT_NE(handle_, nullptr);
  recording_->holding = true;
  recording_->holdWhen = [](const RecordedTransfer &t) {
    // Matches the load of one table, 512 entries of four bytes, and leaves reads of grain data
    // alone.
    return !t.isWrite && t.numBytes == 512 * 4;
  };
  std::string first(kSector, 'x');
  std::string second(2 * kSector, 'x');
  Done readA{&order_, "read a"};
  Done readB{&order_, "read b"};
  EXPECT_TRUE(IsAsync(DivuVov_Read(handle_, 999, 1, first.data(), Finished, &readA)));
  EXPECT_TRUE(IsAsync(DivuVov_Read(handle_, 1000, 2, second.data(), Finished, &readB)));
  /* One load of the table for both. */
  EXPECT_EQ(recording_->HeldCount(), 1u);
  EXPECT_TRUE(order_.empty());
  recording_->ReleaseHeld();
  EXPECT_EQ(order_, (std::vector<std::string>{"read a", "read b"}));
  // Sectors 999 and 1000 both lie in grain 7, sectors 896 to 1023. Only the second and the one
  // after it were written, so the first reads the zeros that filled up the new grain.
  EXPECT_EQ(first, std::string(kSector, '\0'));
  EXPECT_EQ(second, data);
}

TEST_F(SparseLateCompletionTest, AFailedGrainWriteLeavesTheGrainUnallocated) {
  ASSERT_EQ(Read(handle_, 0, 1), std::string(kSector, '\0'));
  // Only the write of the whole new grain fails. Table writes, at 2048 bytes, would still go
  // through, so an entry naming the lost grain could reach the file if the failure were not
  // handled first.
  recording_->failWhen = [](const RecordedTransfer &t) {
    return t.isWrite && t.numBytes == 128 * kSector;
  };
  LogCapture log;
  EXPECT_NE(Write(handle_, 300, std::string(kSector, 'f')), DIVUVOV_SUCCESS);
  EXPECT_TRUE(log.Saw("failed to grow disk"));
  // The failure is lifted before the same sector is written again. That second attempt has to find
  // the grain unallocated and build it from zeros, with nothing left of the 'f' data.
  recording_->failWhen = nullptr;
  EXPECT_EQ(Read(handle_, 256, 128), std::string(128 * kSector, '\0'));
  ASSERT_EQ(Write(handle_, 300, std::string(kSector, 'g')), DIVUVOV_SUCCESS);
  EXPECT_EQ(Read(handle_, 300, 1), std::string(kSector, 'g'));
  EXPECT_EQ(Code(DivuVov_Close(handle_)), DIVUVOV_SUCCESS);
  handle_ = nullptr;
  std::string back;
  ASSERT_EQ(Code(ReadSparseTestDisk(path_, 256, 128, &back)), DIVUVOV_SUCCESS);
  std::string expected(128 * kSector, '\0');
  // Sector 300 is 44 sectors into grain 2, which starts at 256. The rest of the grain must be
  // zeros in the file as well, not just in the open handle's view.
  expected.replace(44 * kSector, kSector, std::string(kSector, 'g'));
  EXPECT_TRUE(back == expected);
}

/*
 * Table write policies.
 */
TEST_F(SparseDiskTest, DeferredTablesReachTheFileWhenTheDiskCloses) {
  std::string path = dir_ / "disk.plax";
  ASSERT_EQ(CreateSparseTestDisk(path, Monolithic(4096)), "");
  RecordingManager recording;
  divuVovMiscOptions.unbufferedAIOMgrName = "Recording";
  // Counts writes of exactly 2048 bytes. New grains are written as 65,536 bytes, so the data
  // written by this test is not counted by mistake.
  auto tableWrites = [&]() {
    size_t count = 0;
    for (const RecordedTransfer &transfer : recording.transfers) {
      count += transfer.isWrite && transfer.numBytes == 512 * 4 ? 1 : 0;
    }
    return count;
  };
  DiskHandle *handle = Open(path, DISKCHAIN_OPEN_NO_CID_RENEW);
  ASSERT_NE(handle, nullptr);
  /* Write-through by default: the table (and its redundant copy) with each new grain. */
  recording.transfers.clear();
  ASSERT_EQ(Write(handle, 0, std::string(kSector, 'a')), DIVUVOV_SUCCESS);
  EXPECT_EQ(tableWrites(), 2u);
  /* Deferred: nothing until the tables are flushed. */
  ASSERT_EQ(Code(DivuVov_SetPerformanceHint(handle, 1)), DIVUVOV_SUCCESS);
  recording.transfers.clear();
  // The 4096 sectors make 32 grains, which all fit in one table of 512 entries. These 19 writes
  // change that one table again and again, and each would cost two table writes if they were
  // written through.
  for (uint64_t grain = 1; grain < 20; grain++) {
    ASSERT_EQ(Write(handle, grain * 128, std::string(kSector, static_cast<char>('a' + grain))),
              DIVUVOV_SUCCESS);
  }
  EXPECT_EQ(tableWrites(), 0u);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  // The 19 changes reach the file together: the table once and its redundant copy once.
  EXPECT_EQ(tableWrites(), 2u);
  // Restored after the close and before recording goes out of scope, so that the reopen below uses
  // the default manager.
  divuVovMiscOptions.unbufferedAIOMgrName = defaultDivuVovMiscOptions.unbufferedAIOMgrName;

  std::string back;
  ASSERT_EQ(Code(ReadSparseTestDisk(path, 0, 4096, &back)), DIVUVOV_SUCCESS);
  for (uint64_t grain = 0; grain < 20; grain++) {
    EXPECT_EQ(back.substr(grain * 128 * kSector, kSector),
              std::string(kSector, static_cast<char>('a' + grain)))
        << grain;
  }
}

/*
 * The services of an open extent.
 */
class SparseServicesTest : public SparseDiskTest {
 protected:
  // Works on an extent directly, below the disk handle, because the services tested here belong to
  // sparseExtentInterface. The file name is passed in quotes, as on a descriptor's extent line,
  // and the caller closes the extent.
  Extent *OpenExtent(const std::string &path, uint32_t flags = 0) {
    ExtentLineInfo info = {flags, 2, 0, 0};
    std::string line = "\"" + path + "\"";
    Extent *extent = nullptr;
    EXPECT_EQ(Code(sparseExtentInterface.open(&info, line.c_str(), "", sizeof(ExtentListNode),
                                              nullptr, &extent)),
              DIVUVOV_SUCCESS);
    return extent;
  }
};

TEST_F(SparseServicesTest, InformationSpaceAndAllocationOfAFile) {
  std::string path = dir_ / "disk.plax";
  ASSERT_EQ(CreateSparseTestDisk(path, Monolithic(8192)), "");
  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  /* Grains 0, 1 and 3 in that order, then grain 40 before grain 2: 5 grains, one pair of
   * neighbours in a table not one grain apart in the file. */
  for (uint64_t grain : {0u, 1u, 3u, 40u, 2u}) {
    ASSERT_EQ(Write(handle, grain * 128, std::string(128 * kSector, 'g')), DIVUVOV_SUCCESS);
  }
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  SparseExtentHeader header = HeaderOf(path);
  uint64_t fileBytes = FileBytes(path).size();
  // Each write covers a whole grain, so the file consists of its metadata followed by five grains
  // of 128 sectors. The order of writing is also the order of the grains in the file.
  ASSERT_EQ(fileBytes, (header.overHead + 5 * 128) * kSector);

  Extent *extent = OpenExtent(path, OPEN_RDONLY);
  ASSERT_NE(extent, nullptr);
  ExtentInfo *info = nullptr;
  ASSERT_EQ(Code(sparseExtentInterface.getInfo(extent, &info)), DIVUVOV_SUCCESS);
  EXPECT_STREQ(info->fileName, path.c_str());
  EXPECT_EQ(info->numSectors, 8192u);
  EXPECT_EQ(info->grainSize, 128u);
  ExtentFreeInfo(info);

  // Grains 0, 1, 2, 3 and 40 sit at places 0, 1, 4, 2 and 3 of the file. From 0 to 1 is one step.
  // From 1 to 2 is a jump from place 1 to 4, and from 2 to 3 one back from 4 to 2, which makes two
  // fragmented grains.
  uint32_t fragmented = 0;
  uint32_t allocated = 0;
  ASSERT_EQ(Code(sparseExtentInterface.getFragmentation(extent, &fragmented, &allocated)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(allocated, 5u);
  EXPECT_EQ(fragmented, 2u); /* grain 1 -> 2 and grain 2 -> 3 are not one grain apart */

  uint64_t dataSectors = 0;
  EXPECT_TRUE(sparseExtentInterface.getDataSectorsInUse(0, extent, 0, 0, 0, 0, &dataSectors));
  EXPECT_EQ(dataSectors, 5 * 128u);

  ExtentSpaceInfo space = {};
  ASSERT_EQ(Code(sparseExtentInterface.getSpaceInfo(extent, &space)), DIVUVOV_SUCCESS);
  EXPECT_EQ(space.sizeBytes, fileBytes);
  ExtentFileInfo *fileInfo = nullptr;
  ASSERT_EQ(Code(sparseExtentInterface.getFileInfo(extent, &fileInfo)), DIVUVOV_SUCCESS);
  EXPECT_EQ(fileInfo->sizeBytes, fileBytes);
  ExtentFreeFileInfo(fileInfo);

  /* Chunks of 64 sectors from sector 64: grain 0's second half is chunk 0. */
  BitVector *chunks = BitVector_Alloc(200);
  uint64_t out = 1;
  ASSERT_EQ(
      Code(sparseExtentInterface.getAllocatedChunks(extent, 64, 64, 200 * 64, 0, chunks, &out)),
      DIVUVOV_SUCCESS);
  // The request asks for 200 chunks, though only (8192 - 64) / 64 = 127 lie within the disk. It
  // succeeds all the same, and the bits beyond the end must stay clear.
  std::vector<uint32_t> set;
  for (uint32_t bit = 0; bit < 200; bit++) {
    if (BitVector_Test(chunks, bit)) {
      set.push_back(bit);
    }
  }
  // Chunk n begins at sector 64 + 64 * n. Grains 1 to 3, sectors 128 to 511, are chunks 1 to 6.
  // Grain 40 starts at sector 5120, and (5120 - 64) / 64 = 79, so it fills chunks 79 and 80.
  std::vector<uint32_t> expected = {0, 1, 2, 3, 4, 5, 6, 79, 80};
  EXPECT_EQ(set, expected);
  BitVector_Free(chunks);

  char *quoted = sparseExtentInterface.getQuotedFileName(extent);
  EXPECT_STREQ(quoted, ("\"" + path + "\"").c_str());
  free(quoted);
  EXPECT_EQ(Code(sparseExtentInterface.close(extent)), DIVUVOV_SUCCESS);
}

TEST_F(SparseServicesTest, LegacyInformationGoesBackIntoTheHeader) {
  std::string path = dir_ / "legacy.dsk";
  ASSERT_EQ(CreateSparseTestDisk(path, Disk(SparseTestLayout::kLegacy, 5000, 16, 2000)), "");
  Extent *extent = OpenExtent(path);
  ASSERT_NE(extent, nullptr);
  ExtentLegacyInfo *info = nullptr;
  ASSERT_EQ(Code(sparseExtentInterface.getLegacyInfo(extent, &info)), DIVUVOV_SUCCESS);
  EXPECT_EQ(info->memberCount, 3);
  EXPECT_EQ(info->memberIndex, 0);
  EXPECT_EQ(info->capacity, 5000u);
  EXPECT_EQ(info->largestMemberSize, 2000u);
  EXPECT_EQ(info->adapterType, DIVUVOV_ADAPTER_IDE);
  EXPECT_FALSE(info->hasParent);
  EXPECT_EQ(info->heads, 16u);
  /* An lsilogic adapter is kept as "scsi" and comes back as buslogic. */
  info->adapterType = DIVUVOV_ADAPTER_LSILOGIC;
  info->CID = 77;
  info->toolsVersion = 9;
  ASSERT_EQ(Code(sparseExtentInterface.setLegacyInfo(extent, info)), DIVUVOV_SUCCESS);
  // Freed before the same pointer receives the information of the second open. The structure
  // belongs to the caller, in both uses.
  DescriptorFreeLegacyInfo(info);
  EXPECT_EQ(Code(sparseExtentInterface.close(extent)), DIVUVOV_SUCCESS);

  std::string bytes = FileBytes(path);
  SparseLegacyHeader header;
  SparseLegacyHeader_Decode(reinterpret_cast<const uint8_t *>(bytes.data()), &header);
  EXPECT_EQ(std::string(header.driveType), "scsi");
  // The one CID given to setLegacyInfo is stored in two header fields, and both have to follow it.
  EXPECT_EQ(header.generation, 77u);
  EXPECT_EQ(header.savedGeneration, 77u);
  EXPECT_EQ(header.toolsVersion, 9u);
  extent = OpenExtent(path, OPEN_RDONLY);
  ASSERT_NE(extent, nullptr);
  ASSERT_EQ(Code(sparseExtentInterface.getLegacyInfo(extent, &info)), DIVUVOV_SUCCESS);
  EXPECT_EQ(info->adapterType, DIVUVOV_ADAPTER_BUSLOGIC);
  EXPECT_EQ(info->CID, 77u);
  DescriptorFreeLegacyInfo(info);
  EXPECT_EQ(Code(sparseExtentInterface.close(extent)), DIVUVOV_SUCCESS);
}

TEST_F(SparseServicesTest, ExtentLinesNameTheFileBareInItsDescriptorsDirectory) {
  DivuVovExtentCreateParam param = {};
  std::string inside = dir_ / "disk-s001.plax";
  // The parameter takes a non-const pointer and refers to the string's own storage, so inside has
  // to outlive both calls. No file of that name is created: the line is made from the name alone.
  param.fileName = const_cast<char *>(inside.c_str());
  char *line = sparseExtentInterface.getExtentLine(&param, dir_.path().c_str());
  EXPECT_STREQ(line, "SPARSE \"disk-s001.plax\"\n");
  free(line);
  // The same file seen from another directory needs its full path, because the bare name would be
  // looked up beside the descriptor. The earlier line was freed first, as each call returns a new
  // string to be released with free.
  line = sparseExtentInterface.getExtentLine(&param, "/elsewhere");
  EXPECT_STREQ(line, ("SPARSE \"" + inside + "\"\n").c_str());
  free(line);
}

/*
 * Files as other writers, crashes and failed writes leave them.
 */
void ReplaceFile(const std::string &path, const std::string &bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the next open reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Returns false both when the check itself fails and when it finds errors, so a true result means
// that the check ran to its end. The information is freed on the path that received it.
bool ChecksClean(const std::string &path) {
  DivuVovCheckInfo *info = nullptr;
  if (DivuVov_IsFailure(DivuVov_Check(path.c_str(), nullptr, &info))) {
    return false;
  }
  bool clean = !info->errorsFound;
  DivuVov_FreeCheckInfo(info);
  return clean;
}

/* Another writer may end a stream-optimized file whose directory sits in the header right after
 * its last grain's record: no end-of-stream marker. */
TEST_F(SparseDiskTest, StreamOptimizedFileWithoutEndMarkerReadsAndTakesWrites) {
  std::string path = dir_ / "stream.plax";
  ASSERT_EQ(CreateSparseTestDisk(path, Disk(SparseTestLayout::kStreamOptimized, 1024, 128)), "");
  std::mt19937 random(7);
  std::string expected(1024 * kSector, '\0');
  /* Data that does not compress: records of many sectors, the last one ending the file. */
  std::string data = RandomBytes(&random, 512 * kSector);
  ASSERT_EQ(Code(WriteSparseTestDisk(path, 0, data)), DIVUVOV_SUCCESS);
  expected.replace(0, data.size(), data);
  std::string bytes = FileBytes(path);
  ASSERT_EQ(bytes.substr(bytes.size() - kSector), std::string(kSector, '\0'));
  bytes.resize(bytes.size() - kSector);
  ReplaceFile(path, bytes);
  std::string read;
  ASSERT_EQ(Code(ReadSparseTestDisk(path, 0, 1024, &read)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(read == expected) << "every grain reads, the last one too";

  /* A grain whose append fails part-way leaves the file as it was. */
  uint64_t firstGrain = HeaderOf(path).overHead * kSector;
  std::string grains = bytes.substr(firstGrain);
  std::string more = RandomBytes(&random, 128 * kSector);
  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  {
    // The limit leaves room for 8 sectors. A record of 128 sectors of random data does not
    // compress to that, so its append starts and then fails. The inner scope lifts the limit
    // before the disk is closed, since closing may have to write to the file.
    FileSizeLimit full(bytes.size() + 8 * kSector);
    EXPECT_NE(Write(handle, 768, more), DIVUVOV_SUCCESS);
  }
  EXPECT_TRUE(Read(handle, 0, 1024) == expected);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(ReadSparseTestDisk(path, 0, 1024, &read)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(read == expected);

  /* New grains go after the last record, and the file ends with a marker again. */
  more = RandomBytes(&random, 200 * kSector);
  // Sectors 700 to 899 touch grains 5, 6 and 7, which are all empty. They can therefore be
  // appended without rewriting an existing record, which the comparison of the old bytes below
  // depends on.
  ASSERT_EQ(Code(WriteSparseTestDisk(path, 700, more)), DIVUVOV_SUCCESS);
  expected.replace(700 * kSector, more.size(), more);
  std::string after = FileBytes(path);
  EXPECT_TRUE(after.substr(firstGrain, grains.size()) == grains) << "no other record changed";
  EXPECT_EQ(after.substr(after.size() - kSector), std::string(kSector, '\0'));
  ASSERT_EQ(Code(ReadSparseTestDisk(path, 0, 1024, &read)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(read == expected);

  /* Nor need the file end on a whole sector. */
  bytes = FileBytes(path);
  // First the marker goes, then the zeros that pad the last record to a full sector. The file now
  // ends with the last byte of that record that is not zero.
  bytes.resize(bytes.size() - kSector);
  bytes.resize(bytes.find_last_not_of('\0') + 1);
  ASSERT_NE(bytes.size() % kSector, 0u);
  ReplaceFile(path, bytes);
  ASSERT_EQ(Code(ReadSparseTestDisk(path, 0, 1024, &read)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(read == expected);
  /* The check finds the part sector; its repair keeps the record whole. */
  DivuVovCheckInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_Check(path.c_str(), nullptr, &info)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(info->errorsFound);
  EXPECT_EQ(Code(DivuVov_Repair(path.c_str(), nullptr, info)), DIVUVOV_SUCCESS);
  DivuVov_FreeCheckInfo(info);
  EXPECT_EQ(FileBytes(path).size() % kSector, 0u);
  more = RandomBytes(&random, 10 * kSector);
  // Sector 1000 lies in grain 7, the last record of the file, so it may be rewritten. In an
  // earlier grain the same write would be refused with DIVUVOV_RDONLY.
  ASSERT_EQ(Code(WriteSparseTestDisk(path, 1000, more)), DIVUVOV_SUCCESS);
  expected.replace(1000 * kSector, more.size(), more);
  ASSERT_EQ(Code(ReadSparseTestDisk(path, 0, 1024, &read)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(read == expected);
}

/* Writes a stream-optimized file refuses (into a compressed grain that is not the file's last
 * record) are refused whole: no grain of the request is written. */
TEST_F(SparseDiskTest, AStreamOptimizedWriteThatIsRefusedChangesNothing) {
  std::string path = dir_ / "stream.plax";
  ASSERT_EQ(CreateSparseTestDisk(path, Disk(SparseTestLayout::kStreamOptimized, 2048, 128)), "");
  std::mt19937 random(11);
  std::string expected(2048 * kSector, '\0');
  /* Grains 0 and 2 hold data, 2 is the last record; grain 1 is empty. */
  for (uint64_t grain : {0, 2}) {
    std::string data = RandomBytes(&random, 128 * kSector);
    ASSERT_EQ(Code(WriteSparseTestDisk(path, grain * 128, data)), DIVUVOV_SUCCESS);
    expected.replace(grain * 128 * kSector, data.size(), data);
  }
  // The third case covers grain 1 and then grain 2. Appending grain 1 first would put a record
  // after grain 2, which could then no longer be rewritten, so the whole request is refused. The
  // fourth case rewrites grain 2 and then appends grain 3, which works. It comes last because it
  // changes which record is the final one.
  struct Case {
    const char *name;
    uint64_t sector;
    uint64_t sectors;
    uint32_t code;
  } cases[] = {
      {"half an earlier grain, half an empty one", 64, 128, DIVUVOV_RDONLY},
      {"the whole disk", 0, 2048, DIVUVOV_RDONLY},
      {"an empty grain, then the last record", 192, 128, DIVUVOV_RDONLY},
      {"the last record, then an empty grain", 320, 128, DIVUVOV_SUCCESS},
  };
  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  for (const Case &c : cases) {
    size_t sizeBefore = FileBytes(path).size();
    std::string data = RandomBytes(&random, c.sectors * kSector);
    EXPECT_EQ(Write(handle, c.sector, data), c.code) << c.name;
    if (c.code == DIVUVOV_SUCCESS) {
      expected.replace(c.sector * kSector, data.size(), data);
    } else {
      // An unchanged size shows that no grain of the refused request was appended, not even an
      // empty one that could have been written on its own.
      EXPECT_EQ(FileBytes(path).size(), sizeBefore) << c.name;
    }
    EXPECT_TRUE(Read(handle, 0, 2048) == expected) << c.name;
  }
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  std::string read;
  ASSERT_EQ(Code(ReadSparseTestDisk(path, 0, 2048, &read)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(read == expected);
}

/* A grain append that fails part-way (a full file system) takes its space back: the disk closes
 * clean and opens for writing again, without a repair. */
TEST_F(SparseDiskTest, AFailedGrainAppendLeavesNoOrphanBehind) {
  const SparseTestDisk disks[] = {Monolithic(4096),
                                  Disk(SparseTestLayout::kStreamOptimized, 4096, 128)};
  int index = 0;
  for (const SparseTestDisk &disk : disks) {
    std::string path = dir_ / ("disk" + std::to_string(index++) + ".plax");
    ASSERT_EQ(CreateSparseTestDisk(path, disk), "");
    std::mt19937 random(5);
    std::string expected(4096 * kSector, '\0');
    std::string first = RandomBytes(&random, 128 * kSector);
    ASSERT_EQ(Code(WriteSparseTestDisk(path, 0, first)), DIVUVOV_SUCCESS);
    expected.replace(0, first.size(), first);

    DiskHandle *handle = Open(path);
    ASSERT_NE(handle, nullptr);
    uint64_t size = FileBytes(path).size();
    {
      // Room for 32 sectors is too little for a grain of 128, whether stored plain or as
      // compressed random data. The failure therefore comes after part of the grain may have been
      // written.
      FileSizeLimit full(size + 32 * kSector);
      EXPECT_NE(Write(handle, 1024, RandomBytes(&random, 128 * kSector)), DIVUVOV_SUCCESS);
    }
    std::string later = RandomBytes(&random, 128 * kSector);
    // Written through the same handle once the limit is gone. The allocation has to continue from
    // the place where the failed grain began, otherwise the check below would find a stretch of
    // the file that no table names.
    ASSERT_EQ(Write(handle, 2048, later), DIVUVOV_SUCCESS);
    expected.replace(2048 * kSector, later.size(), later);
    EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

    EXPECT_TRUE(ChecksClean(path)) << index;
    handle = Open(path);
    ASSERT_NE(handle, nullptr) << index;
    EXPECT_TRUE(Read(handle, 0, 4096) == expected) << index;
    EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  }
}

/* A program that crashed with the disk open leaves only the unclean mark: a read-only open reads
 * the disk as it is; damage beside the mark is still refused, and a writable open still goes
 * through the repair. */
TEST_F(SparseDiskTest, ReadOnlyOpenReadsADiskWhoseOnlyFaultIsTheUncleanMark) {
  struct Case {
    const char *name;
    bool damaged;
    uint32_t flags;
    uint32_t code;
  } cases[] = {
      {"read-only", false, OPEN_RDONLY, DIVUVOV_SUCCESS},
      {"read-only, directory damaged", true, OPEN_RDONLY, DIVUVOV_NEEDSREPAIR},
      {"writable", false, 0, DIVUVOV_NEEDSREPAIR},
  };
  int index = 0;
  for (const Case &c : cases) {
    std::string path = dir_ / ("disk" + std::to_string(index++) + ".plax");
    std::string data;
    ASSERT_EQ(CreateFilledSparseTestDisk(path, Monolithic(1024), 3, &data), "");
    EditHeader(path, [](SparseExtentHeader *h) { h->uncleanShutdown = 1; });
    if (c.damaged) {
      SparseExtentHeader header = HeaderOf(path);
      // Makes the first directory entry name sector 1, where no table lies. This gives the
      // read-only open a second fault beside the mark.
      PutEntry(path, header.gdOffset * kSector, 1);
    }
    std::string before = FileBytes(path);
    DiskHandle *handle = nullptr;
    EXPECT_EQ(Code(DivuVov_Open(path.c_str(), c.flags, nullptr, &handle)), c.code) << c.name;
    if (handle != nullptr) {
      EXPECT_TRUE(Read(handle, 0, 1024) == data) << c.name;
      EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    }
    // Holds for the refused opens as well as for the successful one. In particular, the read-only
    // open leaves the unclean mark in place, so a later writable open still asks for the repair.
    EXPECT_TRUE(FileBytes(path) == before) << c.name;
  }
}

/* A legacy disk named by a relative path with a directory part, as by a bare name. */
TEST_F(SparseDiskTest, LegacyDiskOpensByARelativePathWithADirectory) {
  std::filesystem::create_directory(dir_ / "vm");
  std::string path = dir_ / "vm/legacy.dsk";
  std::string data;
  ASSERT_EQ(
      CreateFilledSparseTestDisk(path, Disk(SparseTestLayout::kLegacy, 3000, 16, 1100), 4, &data),
      "");
  std::filesystem::path saved = std::filesystem::current_path();
  for (const char *at : {"", "vm"}) {
    // The working directory belongs to the whole process. It is the test's directory in the first
    // pass and the disk's own in the second, which gives four spellings of the same file, two with
    // a directory part and two without, apart from the leading "./".
    std::filesystem::current_path(dir_ / at);
    std::string name = std::string(at).empty() ? "vm/legacy.dsk" : "legacy.dsk";
    for (const std::string &open : {name, "./" + name}) {
      std::string read;
      EXPECT_EQ(Code(ReadSparseTestDisk(open, 0, 3000, &read)), DIVUVOV_SUCCESS) << open;
      EXPECT_TRUE(read == data) << open;
    }
    // Sector 2000 lies in the second member, since each holds at most 1100 sectors. The write
    // therefore succeeds only if the other members are also found from the relative name.
    EXPECT_EQ(Code(WriteSparseTestDisk(name, 2000, std::string(kSector, 'r'))), DIVUVOV_SUCCESS);
    data.replace(2000 * kSector, kSector, std::string(kSector, 'r'));
  }
  // Put back before the temporary directory is removed and before another test uses a relative
  // path.
  std::filesystem::current_path(saved);
  std::string read;
  ASSERT_EQ(Code(ReadSparseTestDisk(path, 0, 3000, &read)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(read == data);
}

/* The embedded descriptor of a disk written in an encoding whose text holds NUL bytes is written
 * back so that the disk opens again. */
TEST_F(SparseDiskTest, DiskWithAUtf16DescriptorOpensAgainAfterAWrite) {
  std::string path = dir_ / "disk1.plax";
  ASSERT_EQ(CreateSparseTestDisk(path, Monolithic(1024)), "");
  std::string bytes = FileBytes(path);
  const std::string utf8 = "encoding=\"UTF-8\"";
  const std::string utf16 = "encoding=\"UTF-16LE\"";
  size_t at = bytes.find(utf8);
  ASSERT_NE(at, std::string::npos);
  /* The file's size stays: the text grows into the zeros after it. */
  bytes.replace(at, utf8.size(), utf16);
  // Only the encoding's name changes, the rest of the text stays as it was. The name grows from 16
  // to 19 characters, so three of the zeros after the text are removed and everything behind them
  // keeps its offset.
  bytes.erase(bytes.find('\0', at), utf16.size() - utf8.size());
  ReplaceFile(path, bytes);
  // Two rounds are needed: the second opens the descriptor that the first one wrote back, and a
  // text cut short at a NUL byte would show up there.
  for (char fill : {'a', 'b'}) {
    ASSERT_EQ(Code(WriteSparseTestDisk(path, 10, std::string(kSector, fill))), DIVUVOV_SUCCESS)
        << fill;
    std::string read;
    ASSERT_EQ(Code(ReadSparseTestDisk(path, 10, 1, &read)), DIVUVOV_SUCCESS) << fill;
    EXPECT_EQ(read, std::string(kSector, fill));
  }
}

/* A legacy sparse file keeps its allocation point in its header, written at close: a copy taken
 * while it is open (what a crash leaves) takes new grains after every grain it holds. */
TEST_F(SparseDiskTest, LegacyFileCopiedWhileOpenKeepsEveryGrainWhenWrittenAgain) {
  struct Case {
    const char *name;
    const char *extentWord; /* of a descriptor naming the file; none: the file is the disk */
  } cases[] = {{"legacy", nullptr}, {"legacy delta", "ZELTSPARSE"}};
  for (const Case &c : cases) {
    std::string dir = dir_ / c.name;
    std::string crashed = dir + "-copy";
    std::filesystem::create_directory(dir);
    std::filesystem::create_directory(crashed);
    std::string file = dir + "/legacy.dsk";
    SparseTestDisk disk = Disk(SparseTestLayout::kLegacy, 4096, 16, 0, 0, true);
    ASSERT_EQ(CreateSparseTestDisk(file, disk), "") << c.name;
    std::string path = file;
    if (c.extentWord != nullptr) {
      path = dir + "/disk.plax";
      std::ofstream(path) << sparse_test::DescriptorText(
          "twoGbMaxExtentSparse", 0xffffffff, "",
          {std::string("RW 4096 ") + c.extentWord + " \"legacy.dsk\""});
      std::filesystem::copy_file(path, crashed + "/disk.plax");
    }
    std::string expected(4096 * kSector, '\0');
    // Writes a whole grain of 16 sectors and records it in expected. The copied disk is compared
    // with the same string, which is valid because the copy is taken after 'b' was written and the
    // original receives nothing more.
    auto put = [&](DiskHandle *handle, uint64_t sector, char fill) {
      std::string data(16 * kSector, fill);
      EXPECT_EQ(Write(handle, sector, data), DIVUVOV_SUCCESS) << c.name << " " << fill;
      expected.replace(sector * kSector, data.size(), data);
    };
    DiskHandle *handle = Open(path);
    ASSERT_NE(handle, nullptr) << c.name;
    put(handle, 0, 'a');
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    handle = Open(path);
    ASSERT_NE(handle, nullptr) << c.name;
    put(handle, 1024, 'b');
    // At this moment the grain with 'b' is in the file, while the header still holds the
    // allocation point from the close after 'a'. The original is closed only afterwards, which
    // updates its own header and not the copy's.
    std::filesystem::copy_file(file, crashed + "/legacy.dsk");
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

    std::string copy = crashed + "/" + sparse_test::BaseName(path);
    /* The check sees an allocation point before the last block, and the repair moves it. */
    std::string repaired = dir_ / (std::string(c.name) + "-repaired");
    // The repair works on a second copy. The first one keeps its old allocation point, so that the
    // open further down has to cope with it unaided.
    std::filesystem::copy(crashed, repaired);
    std::string repairedPath = repaired + "/" + sparse_test::BaseName(path);
    DivuVovCheckInfo *info = nullptr;
    ASSERT_EQ(Code(DivuVov_Check(repairedPath.c_str(), nullptr, &info)), DIVUVOV_SUCCESS);
    // The check reports the old allocation point only for the disk opened through a descriptor.
    // The file opened directly passes as it is.
    EXPECT_EQ(info->errorsFound, c.extentWord != nullptr) << c.name;
    EXPECT_FALSE(info->unrepairable) << c.name;
    if (info->errorsFound) {
      EXPECT_EQ(Code(DivuVov_Repair(repairedPath.c_str(), nullptr, info)), DIVUVOV_SUCCESS);
    }
    DivuVov_FreeCheckInfo(info);
    EXPECT_TRUE(ChecksClean(repairedPath)) << c.name;
    handle = Open(copy);
    ASSERT_NE(handle, nullptr) << c.name;
    // Sector 2048 needs a new grain. If it were placed at the allocation point in the header, it
    // would overwrite 'b' at sector 1024, and the comparison of the whole disk would fail.
    put(handle, 2048, 'c');
    EXPECT_TRUE(Read(handle, 0, 4096) == expected) << c.name;
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    std::string read;
    ASSERT_EQ(Code(ReadSparseTestDisk(copy, 0, 4096, &read)), DIVUVOV_SUCCESS) << c.name;
    EXPECT_TRUE(read == expected) << c.name;
    // Closing the copy wrote its allocation point behind the new grain, so the check now passes
    // for both kinds of disk without a repair.
    EXPECT_TRUE(ChecksClean(copy)) << c.name;
  }
}

}  // namespace
