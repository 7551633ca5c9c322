// The sector test over a range and the bitmap dump, on partition lists made by hand: the range
// form must agree with the single-sector test for every sector, whichever way it fills.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diskLibTestSupport.h"
#include "fsUtil.h"

namespace {

struct PartitionDeleter {
  void operator()(FsUtilPartition *list) const {
    // The bitmaps belong to the test's vectors, not to the list.
    for (FsUtilPartition *p = list; p != nullptr; p = p->next) {
      p->bitmap = nullptr;
    }
    FsUtil_FreePartitionList(list);
  }
};

FsUtilPartition *NewPartition(uint32_t start, uint32_t length, uint8_t sectorsPerCluster,
                              std::vector<uint8_t> *bitmap) {
  auto *p = static_cast<FsUtilPartition *>(calloc(1, sizeof(FsUtilPartition)));
  p->entry[4] = 0x07;
  memcpy(&p->entry[8], &start, 4);
  memcpy(&p->entry[12], &length, 4);
  p->boot.sectorsPerCluster = sectorsPerCluster;
  if (bitmap != nullptr) {
    p->bitmap = bitmap->data();
    p->bitmapLength = bitmap->size();
  }
  return p;
}

struct VectorDeleter {
  void operator()(BitVector *bits) const { BitVector_Free(bits); }
};
using VectorPtr = std::unique_ptr<BitVector, VectorDeleter>;

TEST(FsUtilRange, AgreesWithTheSingleSectorTest) {
  // Partition 1 at 100, 64 sectors, 4 per cluster: clusters 0, 2, 5 and 15 in use; the bitmap of
  // the second case covers only the first 8 clusters, so clusters 8 to 15 count as in use.
  std::vector<uint8_t> full = {0x25, 0x80};
  std::vector<uint8_t> shortMap = {0x25};
  for (std::vector<uint8_t> *bitmap : {&full, &shortMap}) {
    SCOPED_TRACE(bitmap->size());
    std::unique_ptr<FsUtilPartition, PartitionDeleter> list(NewPartition(100, 64, 4, bitmap));
    list->next = NewPartition(300, 40, 8, nullptr);
    struct Range {
      uint64_t start;
      uint64_t count;
    } ranges[] = {
        {100, 64},   // one partition, cluster by cluster
        {101, 6},    // starts and ends inside clusters
        {160, 4},    // the last cluster
        {96, 10},    // from the gap into the partition
        {150, 200},  // over both partitions
        {300, 40},   // a partition without bitmap
        {0, 4},      // the table
        {(1ULL << 32) - 2, 4},
    };
    for (const Range &r : ranges) {
      SCOPED_TRACE(testing::Message() << r.start << "+" << r.count);
      for (bool parentRule : {false, true}) {
        VectorPtr bits(FsUtil_SectorRangeAllocated(list.get(), r.start, r.count, parentRule));
        ASSERT_NE(bits, nullptr);
        for (uint64_t i = 0; i < r.count; i++) {
          bool single = parentRule ? FsUtil_IsParentDiskSectorAllocated(list.get(), r.start + i)
                                   : FsUtil_IsChildDiskSectorAllocated(list.get(), r.start + i);
          ASSERT_EQ(BitVector_Test(bits.get(), static_cast<uint32_t>(i)), single) << "sector " << i;
        }
      }
    }
    // A few sectors the answer is known for, so that agreement is not agreement in error.
    VectorPtr bits(FsUtil_SectorRangeAllocated(list.get(), 100, 64, false));
    EXPECT_TRUE(BitVector_Test(bits.get(), 0));
    EXPECT_FALSE(BitVector_Test(bits.get(), 4));
    EXPECT_TRUE(BitVector_Test(bits.get(), 20));
    EXPECT_EQ(BitVector_Test(bits.get(), 40), bitmap->size() == 1);
    EXPECT_TRUE(BitVector_Test(bits.get(), 63));
  }
  EXPECT_EQ(FsUtil_SectorRangeAllocated(nullptr, 10, 0, false), nullptr);
  VectorPtr none(FsUtil_SectorRangeAllocated(nullptr, 10, 5, false));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(BitVector_Count(none.get()), 5u) << "without a list every sector is in use";
}

TEST(FsUtilDump, OneLinePerBit) {
  TempDir dir;
  VectorPtr bits(BitVector_Alloc(5));
  BitVector_Set(bits.get(), 0);
  BitVector_Set(bits.get(), 3);
  const std::string path = dir / "bitmap.txt";
  WritePatternFile(path, 100);  // "w+" replaces what was there
  ASSERT_TRUE(FsUtil_DumpBitmap(bits.get(), 5, path.c_str()));
  EXPECT_EQ(FileBytes(path), "a\n-\n-\na\n-\n");
  ASSERT_TRUE(FsUtil_DumpBitmap(bits.get(), 0, path.c_str()));
  EXPECT_EQ(FileBytes(path), "");

  LogCapture log;
  EXPECT_FALSE(FsUtil_DumpBitmap(bits.get(), 5, (dir / "missing/bitmap.txt").c_str()));
  EXPECT_TRUE(log.Saw("FsUtil_DumpBitmap: Could not open output file for dumping bitmap info.\n"));
  {
    // A full disk: the dump says it failed.
    FileSizeLimit room(4);
    EXPECT_FALSE(FsUtil_DumpBitmap(bits.get(), 5, path.c_str()));
  }
}

}  // namespace
