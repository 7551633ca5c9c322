/*
 * Bit vectors and dynamic arrays: ranges, counts with meaningless tail bits, searches against a
 * plain reference, unions at offsets, growth.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "bitvector.h"
#include "dynarray.h"

namespace {

// Lets a unique_ptr release the vector even when a failed ASSERT leaves the test early.
struct BitVectorDeleter {
  void operator()(BitVector *bitVector) const { BitVector_Free(bitVector); }
};
using BitVectorPtr = std::unique_ptr<BitVector, BitVectorDeleter>;

// The tests count on a new vector having all its bits clear.
BitVectorPtr Make(uint32_t numBits) {
  return BitVectorPtr(BitVector_AllocOrPanic(numBits));
}

TEST(BitVector, CountIgnoresBitsPastTheEnd) {
  BitVectorPtr bits = Make(33);
  // 33 bits take two words of 32, so 31 bits of the second word lie past the end.
  EXPECT_EQ(bits->numWords, 2u);
  bits->words[1] = 0xFFFFFFFEu;  // only bit 32 is meaningful, and it is clear
  EXPECT_EQ(BitVector_Count(bits.get()), 0u);
  EXPECT_TRUE(BitVector_IsEmpty(bits.get()));
  BitVector_Set(bits.get(), 32);
  EXPECT_EQ(BitVector_Count(bits.get()), 1u);
  EXPECT_FALSE(BitVector_IsEmpty(bits.get()));
}

TEST(BitVector, AssignRangeReturnsNetChange) {
  BitVectorPtr bits = Make(40);
  BitVector_Set(bits.get(), 2);
  BitVector_Set(bits.get(), 3);
  // The range is a start and a count, here bits 0 to 9. Two of them are already set, so setting
  // the range changes 8, and clearing it afterwards changes all ten, counted as negative.
  EXPECT_EQ(BitVector_AssignRange(bits.get(), 0, 10, true), 8);
  EXPECT_EQ(BitVector_AssignRange(bits.get(), 0, 10, false), -10);
  EXPECT_EQ(BitVector_Count(bits.get()), 0u);
}

// SetRange and AssignRange over random ranges agree with a vector<bool>.
TEST(BitVector, RangesMatchReference) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 random(3);
  for (int round = 0; round < 200; round++) {
    uint32_t numBits = 1 + random() % 300;
    BitVectorPtr bits = Make(numBits);
    std::vector<bool> reference(numBits);
    for (int step = 0; step < 10; step++) {
      uint32_t start = random() % numBits;
      // The count may be 0 and may reach exactly to the end, but not past it: with 40 bits and
      // start 38 it is 0, 1 or 2.
      uint32_t count = random() % (numBits - start + 1);
      // 0 is SetRange, 1 is AssignRange with true and 2 is AssignRange with false.
      int op = static_cast<int>(random() % 3);
      int32_t expectedChange = 0;
      for (uint32_t i = start; i < start + count; i++) {
        bool value = op != 2;
        // Only bits that really change count, +1 when set and -1 when cleared, which is the net
        // change AssignRange has to return.
        expectedChange += (reference[i] != value) ? (value ? 1 : -1) : 0;
        reference[i] = value;
      }
      if (op == 0) {
        BitVector_SetRange(bits.get(), start, count);
      } else {
        EXPECT_EQ(BitVector_AssignRange(bits.get(), start, count, op == 1), expectedChange);
      }
    }
    uint32_t expectedCount = 0;
    for (uint32_t i = 0; i < numBits; i++) {
      ASSERT_EQ(BitVector_Test(bits.get(), i), reference[i]) << i;
      expectedCount += reference[i];
    }
    EXPECT_EQ(BitVector_Count(bits.get()), expectedCount);

    // Searches in both directions for both values.
    for (int probe = 0; probe < 20; probe++) {
      // The start may equal numBits: the forward search then finds nothing, and the backward one
      // covers the whole vector.
      uint32_t start = random() % (numBits + 1);
      bool value = random() % 2;
      uint32_t index = 0;
      // The forward search includes the start bit itself.
      uint32_t expected = start;
      while (expected < numBits && reference[expected] != value) {
        expected++;
      }
      bool found = BitVector_NextBit(bits.get(), start, value, &index);
      EXPECT_EQ(found, expected < numBits);
      if (found) {
        EXPECT_EQ(index, expected);
      }
      // The backward search begins one below the start. The signed 64-bit type lets start 0 become
      // -1, which means not found.
      int64_t previous = static_cast<int64_t>(start) - 1;
      while (previous >= 0 && reference[previous] != value) {
        previous--;
      }
      found = BitVector_PrevBit(bits.get(), start, value, &index);
      EXPECT_EQ(found, previous >= 0);
      if (found) {
        EXPECT_EQ(index, previous);
      }
    }
  }
}

TEST(BitVector, NextExtentAndRunAt) {
  BitVectorPtr bits = Make(12);
  BitVector_SetRange(bits.get(), 5, 5);
  uint32_t start = 0, length = 0;
  ASSERT_TRUE(BitVector_NextExtent(bits.get(), 0, true, &start, &length));
  EXPECT_EQ(start, 5u);
  EXPECT_EQ(length, 5u);
  // Bits 10 and 11 join the run of 5 to 9, so it now covers 5 to 11 and has no clear bit after it
  // to end it.
  BitVector_SetRange(bits.get(), 10, 2);
  ASSERT_TRUE(BitVector_NextExtent(bits.get(), 0, true, &start, &length));
  EXPECT_EQ(length, 7u);  // the run ends at numBits
  EXPECT_FALSE(BitVector_NextExtent(bits.get(), 5, false, &start, &length));
  bool value = true;
  // Bits 0 to 4 are clear, so the run at 0 has value false and length 5.
  EXPECT_EQ(BitVector_RunAt(bits.get(), 0, &value, &length), 5u);
  EXPECT_FALSE(value);
  // A start beyond numBits finds nothing, although bits below it are set.
  EXPECT_FALSE(BitVector_PrevBit(bits.get(), 13, true, &start));
}

TEST(BitVector, UnionCountsNewBits) {
  BitVectorPtr source = Make(40);
  BitVectorPtr destination = Make(40);
  BitVector_Set(source.get(), 1);
  BitVector_Set(source.get(), 2);
  BitVector_Set(destination.get(), 2);
  // The result counts only bits the destination did not have: bit 2 is in both, so only bit 1 is
  // new.
  EXPECT_EQ(BitVector_Union(source.get(), destination.get()), 1u);
  EXPECT_EQ(BitVector_Count(destination.get()), 2u);
}

TEST(BitVector, UnionAtOffsetShiftsAndDrops) {
  // Offsets 0 and 32 move whole words, 5 and 37 split source words across two destination words,
  // and 90 leaves room for only bits 0 and 1, which land at 90 and 91.
  for (uint32_t offset : {0u, 5u, 32u, 37u, 90u}) {
    BitVectorPtr source = Make(70);
    BitVectorPtr destination = Make(100);
    std::vector<uint32_t> setBits = {0, 1, 31, 32, 33, 63, 64, 69};
    for (uint32_t bit : setBits) {
      BitVector_Set(source.get(), bit);
    }
    source->words[2] |= 0xFFFFFF00u;  // tail bits past 70 mean nothing
    BitVector_UnionAtOffset(source.get(), destination.get(), offset);
    uint32_t expected = 0;
    for (uint32_t bit : setBits) {
      if (bit + offset < 100) {
        EXPECT_TRUE(BitVector_Test(destination.get(), bit + offset)) << offset << " " << bit;
        expected++;
      }
    }
    // The exact count also catches stray bits, such as tail bits of the source copied along.
    EXPECT_EQ(BitVector_Count(destination.get()), expected) << offset;
  }
}

TEST(BitVector, ResizeKeepsBitsAndClearsAddedOnes) {
  // Resize takes the address of the pointer and may replace the vector, so this test keeps a raw
  // pointer and frees it by hand.
  BitVector *bits = BitVector_AllocOrPanic(33);
  BitVector_Set(bits, 32);
  bits->words[1] |= 0x80000000u;  // meaningless now, must not appear after growing
  ASSERT_TRUE(BitVector_Resize(&bits, 200));
  // 200 bits need seven words of 32, which hold 224.
  EXPECT_EQ(bits->numWords, 7u);
  EXPECT_EQ(BitVector_Count(bits), 1u);
  EXPECT_TRUE(BitVector_Test(bits, 32));
  // Shrinking to 10 bits drops bit 32, the only one set.
  ASSERT_TRUE(BitVector_Resize(&bits, 10));
  EXPECT_EQ(bits->numBits, 10u);
  EXPECT_EQ(BitVector_Count(bits), 0u);
  BitVector *copy = BitVector_CloneOrPanic(bits);
  EXPECT_EQ(copy->numBits, 10u);
  BitVector_Free(copy);
  BitVector_Free(bits);
  BitVector_Free(nullptr);
  EXPECT_EQ(BitVector_MaxBits(), 2147483647u);
}

int CompareInts(const void *a, const void *b) {
  int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
  // The difference of two comparisons gives -1, 0 or 1 and, unlike x - y, cannot overflow.
  return (x > y) - (x < y);
}

TEST(DynArray, GrowsShrinksAndSorts) {
  DynArray array;
  ASSERT_TRUE(DynArray_Init(&array, 3, sizeof(int)));
  EXPECT_EQ(DynArray_Count(&array), 3u);
  // Growing by one element at a time makes the buffer grow repeatedly. The multiplication scatters
  // the values so that the sort below has work to do.
  for (uint32_t count = 4; count <= 5000; count++) {
    ASSERT_TRUE(DynArray_SetCount(&array, count));
    *static_cast<int *>(DynArray_AddressOf(&array, count - 1)) =
        static_cast<int>(7919 * count % 5003);
  }
  uint32_t allocated = array.buffer.allocated;
  ASSERT_TRUE(DynArray_SetCount(&array, 100));
  EXPECT_EQ(DynArray_Count(&array), 100u);
  EXPECT_EQ(array.buffer.allocated, allocated);  // shrinking keeps the buffer
  // Only the 100 elements still counted are sorted, not the older ones left in the buffer.
  DynArray_QSort(&array, CompareInts);
  for (uint32_t i = 1; i < 100; i++) {
    EXPECT_LE(*static_cast<int *>(DynArray_AddressOf(&array, i - 1)),
              *static_cast<int *>(DynArray_AddressOf(&array, i)));
  }
  // With four-byte elements this asks for 2^33 bytes. The refusal must leave the count as it was.
  EXPECT_FALSE(DynArray_SetCount(&array, 0x80000000u));  // more bytes than a buffer holds
  EXPECT_EQ(DynArray_Count(&array), 100u);
  DynArray_Destroy(&array);
}

}  // namespace
