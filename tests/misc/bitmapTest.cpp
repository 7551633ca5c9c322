/*
 * Sparse bitmaps: bits at far offsets, pages that collapse when uniform and split again, and
 * searches that wrap at the end of the index range.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "bitmap.h"

namespace {

class BitmapTest : public testing::Test {
 protected:
  void SetUp() override { bitmap_ = Bitmap_Create(); }
  void TearDown() override {
    Bitmap_Destroy(&bitmap_);
    EXPECT_EQ(bitmap_, nullptr);
  }
  size_t PageSize() const { return onePage_; }

  Bitmap bitmap_ = nullptr;
  size_t onePage_ = 0;
};

TEST_F(BitmapTest, FarOffsetsAreIndependent) {
  onePage_ = Bitmap_MemoryUsed(bitmap_);
  EXPECT_GE(onePage_, 2052u);
  const uint32_t indexes[] = {0,        1,        31,          32,          16383,      16384,
                              0x7FFFFF, 0x800000, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  for (uint32_t index : indexes) {
    EXPECT_FALSE(Bitmap_Test(bitmap_, index));
  }
  for (uint32_t index : indexes) {
    EXPECT_FALSE(Bitmap_Set(bitmap_, index, true)) << index;
    EXPECT_TRUE(Bitmap_Set(bitmap_, index, true)) << index;  // already set: unchanged
  }
  for (uint32_t index : indexes) {
    EXPECT_TRUE(Bitmap_Test(bitmap_, index));
    EXPECT_FALSE(Bitmap_Test(bitmap_, index ^ 2));
  }
  for (uint32_t index : indexes) {
    EXPECT_TRUE(Bitmap_Set(bitmap_, index, false));
    EXPECT_FALSE(Bitmap_Set(bitmap_, index, false));
  }
  // Every leaf and middle page emptied again collapses away.
  EXPECT_EQ(Bitmap_MemoryUsed(bitmap_), onePage_);
}

TEST_F(BitmapTest, FullLeafCollapsesAndSplitsAgain) {
  onePage_ = Bitmap_MemoryUsed(bitmap_);
  const uint32_t base = 5 * 16384 + 0x3000000;
  for (uint32_t i = 0; i < 16384; i++) {
    Bitmap_Set(bitmap_, base + i, true);
  }
  // Top page and one middle page; the leaf became one all-ones entry.
  EXPECT_EQ(Bitmap_MemoryUsed(bitmap_), 2 * onePage_);
  EXPECT_TRUE(Bitmap_Test(bitmap_, base + 777));
  EXPECT_FALSE(Bitmap_Test(bitmap_, base - 1));
  EXPECT_FALSE(Bitmap_Test(bitmap_, base + 16384));

  EXPECT_TRUE(Bitmap_Set(bitmap_, base + 100, false));
  EXPECT_EQ(Bitmap_MemoryUsed(bitmap_), 3 * onePage_);
  for (uint32_t i = 0; i < 16384; i++) {
    ASSERT_EQ(Bitmap_Test(bitmap_, base + i), i != 100) << i;
  }
  EXPECT_EQ(Bitmap_NextBit(bitmap_, base, false), base + 100);
  EXPECT_EQ(Bitmap_NextBit(bitmap_, base + 100, false), base + 16384);
}

TEST_F(BitmapTest, FullMiddleRegionCollapsesIntoTopEntry) {
  onePage_ = Bitmap_MemoryUsed(bitmap_);
  const uint32_t base = 0xFF800000u;  // the last 2^23 bits
  for (uint32_t i = 0; i < (1u << 23); i++) {
    Bitmap_Set(bitmap_, base + i, true);
  }
  EXPECT_EQ(Bitmap_MemoryUsed(bitmap_), onePage_);
  EXPECT_TRUE(Bitmap_Test(bitmap_, 0xFFFFFFFFu));
  EXPECT_FALSE(Bitmap_Test(bitmap_, base - 1));
  EXPECT_EQ(Bitmap_NextBit(bitmap_, 0, true), base);
  // No clear bit up to the end of the range: the search does not wrap and gives the index.
  EXPECT_EQ(Bitmap_NextBit(bitmap_, base, false), base);
  EXPECT_EQ(Bitmap_NextBit(bitmap_, base - 5, false), base - 4);
  EXPECT_TRUE(Bitmap_Set(bitmap_, 0xFFFFFFF0u, false));
  EXPECT_EQ(Bitmap_MemoryUsed(bitmap_), 3 * onePage_);  // split from the top entry down
  EXPECT_EQ(Bitmap_NextBit(bitmap_, base, false), 0xFFFFFFF0u);
}

TEST_F(BitmapTest, NextBitWrapsAndGivesIndexWhenNoneFound) {
  EXPECT_EQ(Bitmap_NextBit(bitmap_, 0xFFFFFFFFu, true), 0xFFFFFFFFu);
  EXPECT_EQ(Bitmap_NextBit(bitmap_, 0xFFFFFFFFu, false), 0u);
  EXPECT_EQ(Bitmap_NextBit(bitmap_, 12345, true), 12345u);
  Bitmap_Set(bitmap_, 0, true);
  EXPECT_EQ(Bitmap_NextBit(bitmap_, 0xFFFFFFFFu, true), 0u);
  EXPECT_EQ(Bitmap_NextBit(bitmap_, 0, true), 0u);  // nothing after 0: the index itself
}

TEST_F(BitmapTest, NextBitMatchesReferenceSet) {
  std::mt19937 random(46);
  std::set<uint32_t> reference;
  for (int i = 0; i < 2000; i++) {
    // Clusters and isolated bits across the whole range.
    uint32_t index = i % 2 == 0 ? static_cast<uint32_t>(random())
                                : 0x40000000u + static_cast<uint32_t>(random() % 100000);
    bool value = random() % 4 != 0;
    EXPECT_EQ(Bitmap_Set(bitmap_, index, value), reference.count(index) != 0);
    if (value) {
      reference.insert(index);
    } else {
      reference.erase(index);
    }
  }
  for (int probe = 0; probe < 2000; probe++) {
    uint32_t start = probe % 2 == 0 ? static_cast<uint32_t>(random())
                                    : 0x40000000u + static_cast<uint32_t>(random() % 100000);
    auto it = reference.upper_bound(start);
    uint32_t expected = it != reference.end() ? *it : start;
    ASSERT_EQ(Bitmap_NextBit(bitmap_, start, true), expected) << start;
    uint32_t clear = start + 1;
    while (reference.count(clear) != 0) {
      clear++;
    }
    ASSERT_EQ(Bitmap_NextBit(bitmap_, start, false), clear) << start;
  }
}

}  // namespace
