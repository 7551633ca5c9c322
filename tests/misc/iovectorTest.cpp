/*
 * I/O vectors: splitting at exact and inner cuts, the no-data marker, scatter and gather at
 * offsets against a flat reference, copies between overlapping vectors.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "iovector.h"

namespace {

// Each test lays an IOV header over bytes it knows, runs one of the IOV calls and compares the
// header fields, the addresses and the bytes with values worked out by hand or taken from a flat
// copy. VectorOver supplies most vectors: it owns the data and the source header, while a front or
// copy returned by IOV_Split or IOV_Duplicate has to be freed by the test. Entries hold only
// addresses, so the data must outlive every header that points at it. IOVBeyond4GiB replaces
// VectorOver with one huge mapping for lengths that do not fit in 32 bits. Sectors are 512 bytes
// throughout, and the shift 9 handed to IOV_WriteIovToIov must stay in step with that.
constexpr uint32_t kSector = 512;

// A vector over caller-owned buffers of the given entry lengths, filled with a byte pattern.
class VectorOver {
 public:
  explicit VectorOver(const std::vector<uint32_t> &lengths, uint64_t startSector = 0) {
    uint64_t total = std::accumulate(lengths.begin(), lengths.end(), uint64_t{0});
    buffers_.resize(lengths.size());
    iov_ = IOV_Allocate(static_cast<uint32_t>(lengths.size()));
    iov_->startSector = startSector;
    iov_->numBytes = total;
    // Rounds up, so lengths {3, 0, 5, 4} give 12 bytes and one sector. numBytes stays exact, which
    // means the two agree only for lengths that add up to whole sectors, as in the split tests.
    iov_->numSectors = (total + kSector - 1) / kSector;
    iov_->read = false;
    // The counter runs on across entries and wraps from 255 to 0. The byte at flat index i is
    // therefore (i + 1) modulo 256, which lets tests name the old value of a byte.
    uint8_t next = 1;
    for (size_t i = 0; i < lengths.size(); i++) {
      buffers_[i].resize(lengths[i] + 1);  // never an empty vector's null data
      for (uint32_t b = 0; b < lengths[i]; b++) {
        buffers_[i][b] = next++;
      }
      iov_->entries[i].iov_base = buffers_[i].data();
      iov_->entries[i].iov_len = lengths[i];
    }
  }
  ~VectorOver() { IOV_Free(iov_); }
  // A copy would free the same header twice, and its entries would still point into the first
  // object's buffers.
  VectorOver(const VectorOver &) = delete;
  VectorOver &operator=(const VectorOver &) = delete;

  IOV *get() const { return iov_; }
  uint8_t *buffer(size_t i) { return buffers_[i].data(); }

  // The bytes the entries describe, in order.
  std::vector<uint8_t> Flatten() const { return FlattenIov(iov_); }

  // Static so that it also reads pieces that no VectorOver owns. It goes by the entry lengths and
  // ignores numBytes, which is why comparing its size with numBytes is a real check of a piece.
  static std::vector<uint8_t> FlattenIov(const IOV *iov) {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < iov->numEntries; i++) {
      auto *base = static_cast<const uint8_t *>(iov->entries[i].iov_base);
      bytes.insert(bytes.end(), base, base + iov->entries[i].iov_len);
    }
    return bytes;
  }

 private:
  std::vector<std::vector<uint8_t>> buffers_;
  IOV *iov_;
};

TEST(IOVSplit, InnerCutKeepsRemainderInSource) {
  VectorOver vector({4096, 4096, 4096}, 100);
  IOV *source = vector.get();
  // Nine sectors are 4608 bytes: all 4096 of the first entry and 512 of the second. The source
  // keeps 3584 + 4096 = 7680 bytes, 15 sectors starting at 100 + 9 = 109. Both halves point into
  // the same buffers, as no data moves.
  IOV *front = IOV_Split(source, 9, kSector);

  EXPECT_EQ(front->startSector, 100u);
  EXPECT_EQ(front->numSectors, 9u);
  EXPECT_EQ(front->numBytes, 4608u);
  ASSERT_EQ(front->numEntries, 2u);
  EXPECT_EQ(front->entries[0].iov_base, vector.buffer(0));
  EXPECT_EQ(front->entries[0].iov_len, 4096u);
  EXPECT_EQ(front->entries[1].iov_base, vector.buffer(1));
  EXPECT_EQ(front->entries[1].iov_len, 512u);
  EXPECT_EQ(front->ownedEntries, nullptr);

  EXPECT_EQ(source->startSector, 109u);
  EXPECT_EQ(source->numSectors, 15u);
  EXPECT_EQ(source->numBytes, 7680u);
  ASSERT_EQ(source->numEntries, 2u);
  EXPECT_EQ(source->entries[0].iov_base, vector.buffer(1) + 512);
  EXPECT_EQ(source->entries[0].iov_len, 3584u);
  EXPECT_EQ(source->entries[1].iov_base, vector.buffer(2));
  EXPECT_EQ(source->entries[1].iov_len, 4096u);
  IOV_Free(front);
}

TEST(IOVSplit, ExactCutAtEntryBoundaryCutsNothing) {
  VectorOver vector({4096, 0, 4096});
  IOV *source = vector.get();
  // Eight sectors are 4096 bytes, exactly the first entry, so the cut falls between entries and
  // none has to be shared by the two halves.
  IOV *front = IOV_Split(source, 8, kSector);
  ASSERT_EQ(front->numEntries, 1u);
  EXPECT_EQ(front->numBytes, 4096u);
  // The zero-length entry right after an exact cut stays with the source.
  ASSERT_EQ(source->numEntries, 2u);
  EXPECT_EQ(source->entries[0].iov_len, 0u);
  EXPECT_EQ(source->entries[1].iov_base, vector.buffer(2));
  EXPECT_EQ(source->numBytes, 4096u);
  IOV_Free(front);
}

TEST(IOVSplit, ZeroLengthEntriesBeforeCutGoToFront) {
  VectorOver vector({0, 1024, 0, 1024});
  // Three sectors are 1536 bytes: 1024 from the second entry and 512 from the fourth. Both empty
  // entries lie before the cut and travel with the front, so only the rest of the fourth stays
  // behind.
  IOV *front = IOV_Split(vector.get(), 3, kSector);
  ASSERT_EQ(front->numEntries, 4u);
  EXPECT_EQ(front->entries[3].iov_len, 512u);
  EXPECT_EQ(front->numBytes, 1536u);
  ASSERT_EQ(vector.get()->numEntries, 1u);
  EXPECT_EQ(vector.get()->entries[0].iov_base, vector.buffer(3) + 512);
  IOV_Free(front);
}

TEST(IOVSplit, AllSectorsEmptiesSource) {
  VectorOver vector({1024, 2048}, 7);
  std::vector<uint8_t> bytes = vector.Flatten();
  // The bytes were flattened beforehand because the split changes the source header in place.
  // Taking all 6 sectors leaves it empty but still valid, with its start moved to 7 + 6 = 13, and
  // VectorOver frees it as usual.
  IOV *front = IOV_Split(vector.get(), 6, kSector);
  EXPECT_EQ(front->numEntries, 2u);
  EXPECT_EQ(front->numBytes, 3072u);
  EXPECT_EQ(VectorOver::FlattenIov(front), bytes);
  IOV *source = vector.get();
  EXPECT_EQ(source->startSector, 13u);
  EXPECT_EQ(source->numSectors, 0u);
  EXPECT_EQ(source->numEntries, 0u);
  EXPECT_EQ(source->numBytes, 0u);
  IOV_Free(front);
}

TEST(IOVSplit, NoDataVectorKeepsMarkerOnBothSides) {
  IOV *source = IOV_Allocate(1);
  source->startSector = 40;
  source->numSectors = 10;
  source->numBytes = 10 * kSector;
  source->read = true;
  // The marker entry has length 0 although numBytes is 5120, so entry lengths do not add up to
  // numBytes here. A split must work from the sector counts: 4 sectors give 2048 bytes to the
  // front and leave 3072.
  source->entries[0].iov_base = IOV_NO_DATA_BASE;
  source->entries[0].iov_len = 0;

  IOV *front = IOV_Split(source, 4, kSector);
  EXPECT_EQ(front->startSector, 40u);
  EXPECT_EQ(front->numSectors, 4u);
  EXPECT_EQ(front->numBytes, 4u * kSector);
  ASSERT_EQ(front->numEntries, 1u);
  EXPECT_EQ(front->entries[0].iov_base, IOV_NO_DATA_BASE);
  EXPECT_EQ(front->entries[0].iov_len, 0u);

  EXPECT_EQ(source->startSector, 44u);
  EXPECT_EQ(source->numSectors, 6u);
  EXPECT_EQ(source->numBytes, 6u * kSector);
  ASSERT_EQ(source->numEntries, 1u);
  EXPECT_EQ(source->entries[0].iov_base, IOV_NO_DATA_BASE);
  // A no-data vector has no bytes to clear or test.
  IOV_Zero(source);
  EXPECT_TRUE(IOV_IsZero(source));
  IOV_Free(front);
  IOV_Free(source);
}

// Consuming a vector from the front in random pieces reproduces its bytes and keeps the
// invariants of every piece.
TEST(IOVSplit, RandomSplitsReassembleTheVector) {
  // The fixed seed repeats the same sequence on each run, so a failing round number can be
  // reproduced.
  std::mt19937 random(20261212);
  for (int round = 0; round < 300; round++) {
    std::vector<uint32_t> lengths(1 + random() % 8);
    uint64_t total = 0;
    for (uint32_t &length : lengths) {
      length = random() % 4 == 0 ? 0 : static_cast<uint32_t>(random() % 5000);
      total += length;
    }
    // Whole sectors, as the disk library builds them.
    lengths.back() += static_cast<uint32_t>((kSector - total % kSector) % kSector);
    // The total is taken again because the last entry was padded. A sum of 700 leaves 188 over and
    // gains 324 to reach 1024; a sum that is already whole gains 0 through the outer modulo.
    total = std::accumulate(lengths.begin(), lengths.end(), uint64_t{0});
    if (total == 0) {
      continue;
    }
    VectorOver vector(lengths, 1000);
    std::vector<uint8_t> expected = vector.Flatten();
    std::vector<uint8_t> reassembled;
    uint64_t sector = 1000;
    IOV *source = vector.get();
    while (source->numSectors > 0) {
      // Between 1 and all remaining sectors: at least one so the loop ends, and no more than are
      // left because IOV_Split panics when asked for too many.
      uint64_t take = 1 + random() % source->numSectors;
      IOV *piece = IOV_Split(source, take, kSector);
      EXPECT_EQ(piece->startSector, sector);
      EXPECT_EQ(piece->numSectors, take);
      EXPECT_EQ(piece->numBytes, take * kSector);
      std::vector<uint8_t> bytes = VectorOver::FlattenIov(piece);
      EXPECT_EQ(bytes.size(), piece->numBytes);
      reassembled.insert(reassembled.end(), bytes.begin(), bytes.end());
      std::vector<uint8_t> rest = VectorOver::FlattenIov(source);
      EXPECT_EQ(rest.size(), source->numBytes);
      sector += take;
      IOV_Free(piece);
    }
    EXPECT_EQ(source->numEntries, 0u);
    EXPECT_EQ(reassembled, expected) << "round " << round;
  }
}

// Scatter and gather at every kind of offset agree with a flat copy of the same bytes.
TEST(IOVScatterGather, AtOffsetsMatchesFlatReference) {
  std::mt19937 random(7);
  for (int round = 0; round < 300; round++) {
    std::vector<uint32_t> lengths(1 + random() % 6);
    for (uint32_t &length : lengths) {
      length = random() % 3 == 0 ? 0 : static_cast<uint32_t>(random() % 700);
    }
    VectorOver vector(lengths);
    IOV *iov = vector.get();
    uint32_t total = static_cast<uint32_t>(iov->numBytes);
    // Reaches up to two bytes past the end, so offsets at and beyond the last byte are drawn too.
    uint32_t offset = total == 0 ? 0 : static_cast<uint32_t>(random() % (total + 3));
    uint32_t length = static_cast<uint32_t>(random() % 900);
    // The spare byte keeps data() from being null when length is 0.
    std::vector<uint8_t> data(length + 1);
    for (uint8_t &byte : data) {
      byte = static_cast<uint8_t>(random());
    }

    std::vector<uint8_t> reference = vector.Flatten();
    // With 500 bytes in the entries, offset 450 and length 200 copy only the last 50, and an
    // offset of 500 or more copies nothing.
    uint32_t expectedCount = offset < total ? std::min(length, total - offset) : 0;
    std::copy(data.begin(), data.begin() + expectedCount, reference.begin() + offset);
    EXPECT_EQ(IOV_WriteBufToIovAt(data.data(), length, iov->entries, iov->numEntries, offset),
              expectedCount);
    EXPECT_EQ(vector.Flatten(), reference);

    std::vector<uint8_t> gathered(length + 1, 0xEE);
    EXPECT_EQ(IOV_WriteIovToBufAt(iov->entries, iov->numEntries, gathered.data(), length, offset),
              expectedCount);
    EXPECT_TRUE(
        std::equal(gathered.begin(), gathered.begin() + expectedCount, reference.begin() + offset));
    // The guard value right after the copied bytes must survive. The index exists even when all of
    // length is copied, thanks to the extra byte in gathered.
    EXPECT_EQ(gathered[expectedCount], 0xEE);
  }
}

TEST(IOVScatterGather, WholeBufferInEntryOrder) {
  VectorOver vector({3, 0, 5, 4});
  IOV *iov = vector.get();
  uint8_t source[12];
  std::iota(source, source + 12, 100);
  IOV_WriteBufToIov(source, 10, iov->entries, iov->numEntries);  // stops inside the last
  std::vector<uint8_t> flat = vector.Flatten();
  EXPECT_TRUE(std::equal(source, source + 10, flat.begin()));
  // Ten bytes fill 3 + 0 + 5 and two of the last four. Index 10 keeps its fill value 11, where a
  // copy running too far would have left 110.
  EXPECT_NE(flat[10], 110);

  uint8_t gathered[20] = {};
  IOV_WriteIovToBuf(iov->entries, iov->numEntries, gathered, 20);  // at most the entries' bytes
  EXPECT_TRUE(std::equal(flat.begin(), flat.end(), gathered));
  EXPECT_EQ(gathered[12], 0);
}

// Positions and sizes are in sectors, but expected is in bytes. Source 8 to 15 and destination 12
// to 19 share sectors 12 to 15, hence 2048; ranges that merely touch, such as 0 to 3 and 4 to 7,
// share none.
struct IovToIovCase {
  uint64_t sourceStart, sourceSectors, destinationStart, destinationSectors, expected;
};

TEST(IOVWriteIovToIov, CopiesTheSharedSectors) {
  const IovToIovCase cases[] = {
      {8, 8, 12, 8, 2048}, {12, 8, 8, 8, 2048}, {0, 4, 4, 4, 0},
      {4, 4, 0, 4, 0},     {0, 16, 3, 2, 1024}, {5, 1, 0, 16, 512},
  };
  for (const IovToIovCase &c : cases) {
    // Odd entry lengths on both sides so the copy crosses entries everywhere.
    uint32_t sourceBytes32 = static_cast<uint32_t>(c.sourceSectors * kSector);
    uint32_t destinationBytes = static_cast<uint32_t>(c.destinationSectors * kSector);
    VectorOver source({sourceBytes32 / 2 + 3, sourceBytes32 / 2 - 3}, c.sourceStart);
    std::vector<uint32_t> destinationLengths = {destinationBytes / 3, 0,
                                                destinationBytes - destinationBytes / 3};
    VectorOver destination(destinationLengths, c.destinationStart);
    std::vector<uint8_t> expected = destination.Flatten();
    std::vector<uint8_t> sourceBytes = source.Flatten();
    // The first shared byte, counted from sector 0 of the disk. In the first case it is 12 * 512 =
    // 6144, which is index 2048 in the source and index 0 in the destination.
    uint64_t start = std::max(c.sourceStart, c.destinationStart) * kSector;
    for (uint64_t b = 0; b < c.expected; b++) {
      expected[start + b - c.destinationStart * kSector] =
          sourceBytes[start + b - c.sourceStart * kSector];
    }
    EXPECT_EQ(IOV_WriteIovToIov(source.get(), destination.get(), 9), c.expected)
        << c.sourceStart << "+" << c.sourceSectors;
    EXPECT_EQ(destination.Flatten(), expected);
  }
}

TEST(IOVZero, IsZeroLooksAtEveryByteOfEveryEntry) {
  IOV empty = {};
  EXPECT_TRUE(IOV_IsZero(&empty));

  std::vector<uint8_t> buffer(64 + 13, 0);
  struct iovec entry;
  IOV iov;
  // Unaligned start and a tail shorter than a word.
  IOV_Init(&iov, &entry, 0, 1, 64 + 11, buffer.data() + 1, false);
  EXPECT_TRUE(IOV_IsZero(&iov));
  // The vector covers 75 bytes from index 1, so index 75 is its last byte and belongs to the tail
  // shorter than a word.
  buffer[1 + 64 + 10] = 1;
  EXPECT_FALSE(IOV_IsZero(&iov));
  buffer[1 + 64 + 10] = 0;
  // The last byte was cleared first, so this one in the middle is the only thing that can make the
  // answer false.
  buffer[1 + 30] = 0x80;
  EXPECT_FALSE(IOV_IsZero(&iov));
}

TEST(IOVZero, ZeroStopsAtNumBytes) {
  VectorOver vector({100, 100});
  IOV *iov = vector.get();
  // Fewer than the 200 bytes in the entries: zeroing has to stop halfway through the second one.
  iov->numBytes = 150;
  IOV_Zero(iov);
  std::vector<uint8_t> flat = vector.Flatten();
  EXPECT_TRUE(std::all_of(flat.begin(), flat.begin() + 150, [](uint8_t b) { return b == 0; }));
  EXPECT_NE(flat[150], 0);
  // IOV_IsZero goes by the entry lengths, not numBytes: the first 150 bytes are zero, yet the 50
  // after them still count.
  EXPECT_FALSE(IOV_IsZero(iov));
}

TEST(IOVInit, OneEntryOverTheBuffer) {
  uint8_t buffer[1024];
  struct iovec entry;
  IOV iov;
  IOV_Init(&iov, &entry, 77, 2, kSector, buffer, true);
  EXPECT_EQ(iov.startSector, 77u);
  EXPECT_EQ(iov.numBytes, 1024u);
  EXPECT_EQ(iov.numEntries, 1u);
  EXPECT_TRUE(iov.read);
  // The header borrows the caller's entry, so the entry must outlive it and there is nothing to
  // free.
  EXPECT_EQ(iov.entries, &entry);
  EXPECT_EQ(entry.iov_base, buffer);
  EXPECT_EQ(entry.iov_len, 1024u);
}

TEST(IOVDuplicate, CopiesEntriesNotData) {
  VectorOver vector({10, 20, 30}, 5);
  IOV *copy = IOV_Duplicate(vector.get());
  EXPECT_EQ(copy->startSector, 5u);
  ASSERT_EQ(copy->numEntries, 3u);
  EXPECT_NE(copy->entries, vector.get()->entries);
  EXPECT_EQ(copy->entries[2].iov_base, vector.buffer(2));
  EXPECT_EQ(copy->ownedEntries, nullptr);
  IOV_Free(copy);

  struct iovec room[3];
  IOV into;
  IOV_DuplicateInto(vector.get(), 3, room, &into);
  EXPECT_EQ(into.entries, room);
  EXPECT_EQ(into.ownedEntries, nullptr);
  EXPECT_EQ(room[1].iov_len, 20u);

  // Room for two cannot hold three entries, so the call allocates an array and records it in
  // ownedEntries. The header is on the stack, which leaves the caller to free just that array.
  IOV_DuplicateInto(vector.get(), 2, room, &into);
  EXPECT_NE(into.entries, room);
  EXPECT_EQ(into.ownedEntries, into.entries);
  EXPECT_EQ(into.entries[2].iov_base, vector.buffer(2));
  free(into.ownedEntries);
}

TEST(IOVLog, DumpsAndToleratesNull) {
  VectorOver vector({512});
  IOV_Log(vector.get());
  IOV_Log(nullptr);
}

TEST(IOVDeathTest, CallerErrorsPanic) {
  VectorOver vector({512});
  IOV *iov = vector.get();
  // EXPECT_EXIT runs the call in a child process, so the panic does not end the test. The changes
  // to numBytes further down are made in the parent and carry over to later checks.
  EXPECT_EXIT(IOV_WriteBufToIov(nullptr, 1, iov->entries, 1), testing::ExitedWithCode(255),
              "bugNr=29009");
  EXPECT_EXIT(IOV_WriteBufToIovAt(nullptr, 1, iov->entries, 1, 0), testing::ExitedWithCode(255),
              "bugNr=29009");
  EXPECT_EXIT(IOV_WriteIovToBufAt(iov->entries, 1, nullptr, 1, 0), testing::ExitedWithCode(255),
              "bugNr=29009");
  struct iovec hole = {nullptr, 16};
  uint8_t byte[16] = {};
  EXPECT_EXIT(IOV_WriteBufToIovAt(byte, 16, &hole, 1, 0), testing::ExitedWithCode(255),
              "bugNr=33859");
  iov->numBytes = 600;  // more than the entries hold
  EXPECT_EXIT(IOV_Zero(iov), testing::ExitedWithCode(255), "NOT_IMPLEMENTED");
  // Back to the true size, so that the next panic comes from asking for two sectors of a
  // one-sector vector.
  iov->numBytes = 512;
  EXPECT_EXIT(IOV_Split(iov, 2, kSector), testing::ExitedWithCode(255), "PANIC");
}

TEST(IOVScatterGather, OffsetBeyondEntriesCopiesNothing) {
  VectorOver vector({100, 0});
  uint8_t data[8] = {};
  EXPECT_EQ(IOV_WriteBufToIovAt(data, 8, vector.get()->entries, 2, 100), 0u);
  EXPECT_EQ(IOV_WriteIovToBufAt(vector.get()->entries, 2, data, 8, 500), 0u);
  // No entries at all is a valid empty vector: nothing is copied and nothing panics, unlike a null
  // buffer with a length of 1.
  EXPECT_EQ(IOV_WriteBufToIovAt(data, 8, nullptr, 0, 0), 0u);
  EXPECT_EQ(IOV_WriteBufToIovAt(data, 0, vector.get()->entries, 2, 0), 0u);
}

/* Entries and offsets past 4 GiB, over a reserved mapping whose untouched pages cost nothing:
 * no length may be cut to 32 bits on the way. */
class IOVBeyond4GiB : public testing::Test {
 protected:
  static constexpr uint64_t kFourGiB = uint64_t{1} << 32;
  // The 64 KiB beyond 4 GiB leave room for the farthest vector, which starts at 8192 and is 4 GiB
  // + 512 bytes long.
  static constexpr size_t kMappingSize = kFourGiB + 64 * 1024;

  void SetUp() override {
    void *mapping = mmap(nullptr, kMappingSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) {
      GTEST_SKIP() << "cannot reserve " << kMappingSize << " bytes of address space";
    }
    memory_ = static_cast<uint8_t *>(mapping);
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when nothing was mapped.
    if (memory_ != nullptr) {
      munmap(memory_, kMappingSize);
    }
  }

  uint8_t *memory_ = nullptr;
};

TEST_F(IOVBeyond4GiB, InitKeepsTheWholeLength) {
  struct iovec entry;
  IOV iov;
  // This is 8388609 sectors; their byte count cut to 32 bits would be just 512.
  const uint64_t sectors = kFourGiB / kSector + 1;
  IOV_Init(&iov, &entry, 0, sectors, kSector, memory_, true);
  EXPECT_EQ(iov.numBytes, kFourGiB + kSector);
  EXPECT_EQ(entry.iov_len, kFourGiB + kSector);
}

TEST_F(IOVBeyond4GiB, SplitKeepsTheRemainderOfALongEntry) {
  IOV *iov = IOV_Allocate(1);
  iov->startSector = 0;
  iov->numBytes = kFourGiB + 4096;
  iov->numSectors = iov->numBytes / kSector;
  iov->entries[0] = {memory_, kFourGiB + 4096};
  IOV *front = IOV_Split(iov, 1, kSector);
  EXPECT_EQ(front->numBytes, kSector);
  ASSERT_EQ(front->numEntries, 1u);
  EXPECT_EQ(front->entries[0].iov_len, kSector);
  ASSERT_EQ(iov->numEntries, 1u);
  EXPECT_EQ(iov->entries[0].iov_base, memory_ + kSector);
  // The remainder is 4 GiB + 3584, which would show as 3584 if it passed through a 32-bit
  // variable.
  EXPECT_EQ(iov->entries[0].iov_len, kFourGiB + 4096 - kSector);
  EXPECT_EQ(iov->numBytes, iov->entries[0].iov_len);
  IOV_Free(front);
  IOV_Free(iov);
}

TEST_F(IOVBeyond4GiB, CopyBetweenVectorsLandsPast4GiB) {
  // The destination spans the mapping; the source is the one sector at 4 GiB + 1024.
  IOV *destination = IOV_Allocate(1);
  destination->startSector = 0;
  destination->numBytes = kFourGiB + 4096;
  destination->numSectors = destination->numBytes / kSector;
  destination->entries[0] = {memory_, destination->numBytes};
  std::vector<uint8_t> sector(kSector, 0xAB);
  struct iovec sourceEntry;
  IOV source;
  IOV_Init(&source, &sourceEntry, (kFourGiB + 1024) / kSector, 1, kSector, sector.data(), false);

  EXPECT_EQ(IOV_WriteIovToIov(&source, destination, 9), kSector);
  EXPECT_EQ(memory_[kFourGiB + 1024], 0xAB);
  EXPECT_EQ(memory_[kFourGiB + 1024 + kSector - 1], 0xAB);
  // An offset of 4 GiB + 1024 cut to 32 bits is 1024. Fresh anonymous pages read as zero, so any
  // other value means the sector landed here.
  EXPECT_EQ(memory_[1024], 0) << "the offset was cut to 32 bits";
  IOV_Free(destination);
}

TEST_F(IOVBeyond4GiB, CopyOfMoreThanTheResultCanCountIsRefused) {
  // Two vectors sharing 4 GiB + 512 bytes: the count of copied bytes is 32-bit, so nothing is
  // copied rather than a count that lies.
  IOV *source = IOV_Allocate(1);
  source->startSector = 0;
  source->numBytes = kFourGiB + kSector;
  source->numSectors = source->numBytes / kSector;
  source->entries[0] = {memory_, source->numBytes};
  // A copy that started would carry this byte to index 8192, which otherwise still reads zero.
  memory_[0] = 0xCD;
  IOV *destination = IOV_Duplicate(source);
  destination->entries[0].iov_base = memory_ + 8192;  // overlapping memory: never touched
  EXPECT_EQ(IOV_WriteIovToIov(source, destination, 9), 0u);
  EXPECT_EQ(memory_[8192], 0);
  IOV_Free(destination);
  IOV_Free(source);
}

}  // namespace
