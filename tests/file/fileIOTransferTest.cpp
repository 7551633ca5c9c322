/*
 * Checks the FileIO transfer calls, positioned and at the current position, against real files,
 * together with the page-aligned allocator and the aligned buffer pool. In the round trips,
 * Pattern makes seeded bytes, Scatter spreads them over separate guarded buffers, a FileIO call
 * moves them, and the result is compared either through RawRead, which goes straight to the
 * descriptor, or through a second Scatter. The transfer fixture opens a new file for each test and
 * closes it afterwards. The pool is reached without a handle and so is state shared by the whole
 * process, which is why its fixture starts it before each test and shuts it down after.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fileIO.h"
#include "fileTestSupport.h"
#include "memaligned.h"

namespace {

// The same seed gives the same bytes on each run, so a failure can be reproduced. Callers pass
// different seeds for successive writes so that stale data from an earlier one does not compare
// equal.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 generator(seed);
  for (uint8_t &byte : bytes) {
    byte = static_cast<uint8_t>(generator());
  }
  return bytes;
}

/* Scattered buffers of the given lengths, each in its own allocation, filled with a sentinel. */
class Scatter {
 public:
  // An entry starts one byte into its allocation, between the two guards, so its address is odd
  // and never sector-aligned; the unbuffered test relies on this. A zero length still gets an
  // allocation holding just the guards. The entries point into buffers_, so a copied Scatter would
  // still refer to the original's memory.
  explicit Scatter(const std::vector<size_t> &lengths) {
    for (size_t length : lengths) {
      buffers_.emplace_back(length + 2, 0xEE);  // a guard byte either side
      total_ += length;
    }
    for (size_t i = 0; i < lengths.size(); i++) {
      entries_.push_back({buffers_[i].data() + 1, lengths[i]});
    }
  }
  const struct iovec *entries() const { return entries_.data(); }
  int count() const { return static_cast<int>(entries_.size()); }
  size_t total() const { return total_; }
  // Needs at least total() bytes, since the copy length comes from the entries and not from the
  // vector.
  void Fill(const std::vector<uint8_t> &bytes) {
    size_t at = 0;
    for (const struct iovec &entry : entries_) {
      memcpy(entry.iov_base, bytes.data() + at, entry.iov_len);
      at += entry.iov_len;
    }
  }
  // Joins the entries in order without the guards. Bytes that no transfer reached still read 0xEE,
  // which is how the short-read tests find the end of the data.
  std::vector<uint8_t> Gather() const {
    std::vector<uint8_t> bytes;
    for (const struct iovec &entry : entries_) {
      const uint8_t *base = static_cast<const uint8_t *>(entry.iov_base);
      bytes.insert(bytes.end(), base, base + entry.iov_len);
    }
    return bytes;
  }
  // Catches a transfer that runs one byte past either end of an entry, including a zero-length
  // one, whose two guards sit side by side.
  bool GuardsIntact() const {
    for (const std::vector<uint8_t> &buffer : buffers_) {
      if (buffer.front() != 0xEE || buffer.back() != 0xEE) {
        return false;
      }
    }
    return true;
  }

 private:
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<struct iovec> entries_;
  size_t total_ = 0;
};

class FileIOTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "data";
    FileIO_Init(&file_);
    ASSERT_EQ(FileIO_Open(&file_, path_.c_str(), FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN_CREATE),
              FILEIO_SUCCESS);
  }
  // GoogleTest calls this even when SetUp failed to open the file, and the unbuffered test closes
  // file_ itself, hence the validity check.
  void TearDown() override {
    if (FileIO_IsValid(&file_)) {
      FileIO_Close(&file_);
    }
  }
  // Uses pread so that the check does not depend on the library's own read path and leaves the
  // file position alone. An error gives an empty vector and a short read a shorter one, so either
  // shows up as a mismatch in the caller's comparison.
  std::vector<uint8_t> RawRead(uint64_t offset, size_t size) {
    std::vector<uint8_t> bytes(size);
    ssize_t got = pread(file_.fd, bytes.data(), size, static_cast<off_t>(offset));
    bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return bytes;
  }
  ScratchDir dir_;
  std::string path_;
  FileIODescriptor file_;
};

// Both layouts must add up to the same total, because the bytes written under one are read back
// under the other. For example 1+7+512+3+4096+0+13 = 4632, read as a single piece.
struct VectorCase {
  std::vector<size_t> writeLayout;
  std::vector<size_t> readLayout;
  uint64_t offset;
};

// The layouts cover one piece to many, many to one, empty entries and odd offsets. The offset (1
// << 32) + 1 would become 1 if it were cut to 32 bits. The cases share one file and may overlap;
// that does no harm, as each writes its range before reading it.
TEST_F(FileIOTransferTest, PositionedVectorsRoundTripByteForByte) {
  const VectorCase kCases[] = {
      {{512}, {512}, 0},
      {{1, 7, 512, 3, 4096, 0, 13}, {4632}, 12345},
      {{4632}, {13, 0, 4096, 3, 512, 7, 1}, 777},
      {std::vector<size_t>(128, 512), {65536}, 1 << 20},
      {{65536}, std::vector<size_t>(128, 512), 3},
      {{100, 200, 300}, {50, 550}, (1ull << 32) + 1},
      // Page-sized pieces and larger go to the system as they are.
      {std::vector<size_t>(16, 4096), {8192, 4096, 12288, 40960}, 4096},
      {{8192, 4096, 12288, 40960}, std::vector<size_t>(16, 4096), 999},
      {{4096, 0, 4096, 8192}, {16384}, 1},
  };
  uint32_t seed = 1;
  for (const VectorCase &c : kCases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset));
    Scatter source(c.writeLayout);
    std::vector<uint8_t> bytes = Pattern(source.total(), seed++);
    source.Fill(bytes);
    ASSERT_EQ(FileIO_Pwritev(&file_, source.entries(), source.count(), c.offset, source.total()),
              FILEIO_SUCCESS);
    EXPECT_EQ(RawRead(c.offset, bytes.size()), bytes);

    Scatter sink(c.readLayout);
    ASSERT_EQ(sink.total(), bytes.size());
    ASSERT_EQ(FileIO_Preadv(&file_, sink.entries(), sink.count(), c.offset, sink.total()),
              FILEIO_SUCCESS);
    EXPECT_EQ(sink.Gather(), bytes);
    EXPECT_TRUE(sink.GuardsIntact());
  }
}

// The file holds 1000 bytes and 1200 are requested, so the entries receive 400, 400 and 200 bytes.
// The last 200 bytes of the third entry must keep the sentinel even though the call reports end of
// file.
TEST_F(FileIOTransferTest, ShortReadAtEndScattersExactlyTheBytesRead) {
  std::vector<uint8_t> bytes = Pattern(1000, 7);
  ASSERT_EQ(FileIO_Pwrite(&file_, bytes.data(), bytes.size(), 0), FILEIO_SUCCESS);
  Scatter sink({400, 400, 400});
  EXPECT_EQ(FileIO_Preadv(&file_, sink.entries(), sink.count(), 0, sink.total()),
            FILEIO_READ_ERROR_EOF);
  std::vector<uint8_t> got = sink.Gather();
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.begin()));
  for (size_t i = 1000; i < 1200; i++) {
    ASSERT_EQ(got[i], 0xEE) << "byte " << i << " beyond the end was written";
  }
  EXPECT_TRUE(sink.GuardsIntact());

  // At the end exactly, and one entry.
  uint8_t byte = 0xEE;
  EXPECT_EQ(FileIO_Pread(&file_, &byte, 1, 1000), FILEIO_READ_ERROR_EOF);
  EXPECT_EQ(byte, 0xEE);
}

// Same rule with larger pieces: 20000 bytes fill two entries of 8192 and 3616 bytes of the third,
// leaving 4576 sentinel bytes.
TEST_F(FileIOTransferTest, ShortReadAtEndOfPageSizedPieces) {
  std::vector<uint8_t> bytes = Pattern(20000, 8);
  ASSERT_EQ(FileIO_Pwrite(&file_, bytes.data(), bytes.size(), 0), FILEIO_SUCCESS);
  Scatter sink({8192, 8192, 8192});
  EXPECT_EQ(FileIO_Preadv(&file_, sink.entries(), sink.count(), 0, sink.total()),
            FILEIO_READ_ERROR_EOF);
  std::vector<uint8_t> got = sink.Gather();
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.begin()));
  for (size_t i = 20000; i < got.size(); i++) {
    ASSERT_EQ(got[i], 0xEE) << "byte " << i << " beyond the end was written";
  }
  EXPECT_TRUE(sink.GuardsIntact());
}

// The file is empty beforehand, so everything below the offset is a hole, which the system reads
// as zeros. The size must be offset plus 3+509+1024 = 1536 bytes.
TEST_F(FileIOTransferTest, WritesPastTheEndLeaveAHoleOfZeros) {
  Scatter source({3, 509, 1024});
  std::vector<uint8_t> bytes = Pattern(source.total(), 11);
  source.Fill(bytes);
  const uint64_t offset = 5 * 1024 * 1024 + 17;
  ASSERT_EQ(FileIO_Pwritev(&file_, source.entries(), source.count(), offset, source.total()),
            FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_GetSize(&file_), static_cast<int64_t>(offset + source.total()));
  std::vector<uint8_t> hole = RawRead(offset - 4096, 4096);
  EXPECT_EQ(hole, std::vector<uint8_t>(4096, 0));
  EXPECT_EQ(RawRead(offset, bytes.size()), bytes);
}

TEST_F(FileIOTransferTest, EmptyVectorsAndBadTotals) {
  EXPECT_EQ(FileIO_Preadv(&file_, nullptr, 0, 0, 0), FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_Pwritev(&file_, nullptr, 0, 0, 0), FILEIO_SUCCESS);
  // Starts at a value no call here would produce, so the zero below proves that the call stored
  // it. With no entries the positioned calls succeed, while those at the current position return
  // an error.
  size_t done = 99;
  EXPECT_EQ(FileIO_Readv(&file_, nullptr, 0, 0, &done), FILEIO_ERROR);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(FileIO_Writev(&file_, nullptr, 0, 0, &done), FILEIO_ERROR);

  // A total beyond what the entries hold is refused before anything is written.
  Scatter source({10, 10});
  // Cleared first so that EINVAL can only come from the call below. The entries hold 20 bytes and
  // the total claims 100.
  errno = 0;
  EXPECT_EQ(FileIO_Pwritev(&file_, source.entries(), source.count(), 0, 100), FILEIO_ERROR);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(FileIO_GetSize(&file_), 0);
}

// EXPECT_EXIT runs the statement in a child process, which must exit with 255 and print the
// message, so the panic does not end the test program. The totals match the single entry, leaving
// the negative count as the only bad argument.
TEST_F(FileIOTransferTest, NegativeCountsPanic) {
  Scatter source({10});
  EXPECT_EXIT(FileIO_Preadv(&file_, source.entries(), -1, 0, 10), ::testing::ExitedWithCode(255),
              "NOT_IMPLEMENTED lib/file/fileIOPosix:");
  EXPECT_EXIT(FileIO_Readv(&file_, source.entries(), -2, 10, nullptr),
              ::testing::ExitedWithCode(255), "NOT_IMPLEMENTED lib/file/fileIOPosix:");
  // Converted to size_t, -1 becomes SIZE_MAX, the unsigned counterpart of a negative count.
  EXPECT_EXIT(FileIO_Write(&file_, "x", static_cast<size_t>(-1), nullptr),
              ::testing::ExitedWithCode(255), "NOT_IMPLEMENTED lib/file/fileIOPosix:");
}

struct CurrentPositionCase {
  size_t entries;
  size_t entrySize;
};

// By the rule in the comment below, {6, 512} and {6, 16383} are coalesced while {5, 512} and {6,
// 16384} fall just outside it. The test checks only results, which must be the same whichever way
// the data travels.
TEST_F(FileIOTransferTest, VectorsAtTheCurrentPosition) {
  // Around the coalescing thresholds (more than 5 entries averaging under 16 KiB) and past
  // IOV_MAX entries.
  const CurrentPositionCase kCases[] = {{5, 512},  {6, 512},  {6, 16384}, {6, 16383},
                                        {1, 4096}, {2000, 7}, {40, 1},    {1100, 512}};
  uint32_t seed = 100;
  for (const CurrentPositionCase &c : kCases) {
    SCOPED_TRACE(std::to_string(c.entries) + " x " + std::to_string(c.entrySize));
    // Without this, the end-of-file check could find old data: {6, 16384} leaves 98304 bytes and
    // {6, 16383} then writes 98298, so 6 bytes would remain to be read.
    ASSERT_TRUE(FileIO_Truncate(&file_, 0));
    // Truncating does not move the file position, which the previous case left at its end; writing
    // from there would create a hole at the start.
    ASSERT_EQ(FileIO_Seek(&file_, 0, FILEIO_SEEK_BEGIN), 0);
    Scatter source(std::vector<size_t>(c.entries, c.entrySize));
    std::vector<uint8_t> bytes = Pattern(source.total(), seed++);
    source.Fill(bytes);
    size_t done = 0;
    ASSERT_EQ(FileIO_Writev(&file_, source.entries(), source.count(), source.total(), &done),
              FILEIO_SUCCESS);
    EXPECT_EQ(done, source.total());
    EXPECT_EQ(RawRead(0, bytes.size()), bytes);

    ASSERT_EQ(FileIO_Seek(&file_, 0, FILEIO_SEEK_BEGIN), 0);
    Scatter sink(std::vector<size_t>(c.entries, c.entrySize));
    ASSERT_EQ(FileIO_Readv(&file_, sink.entries(), sink.count(), sink.total(), &done),
              FILEIO_SUCCESS);
    EXPECT_EQ(done, sink.total());
    EXPECT_EQ(sink.Gather(), bytes);
    EXPECT_TRUE(sink.GuardsIntact());

    // Now at the end: nothing more to read.
    EXPECT_EQ(FileIO_Readv(&file_, sink.entries(), sink.count(), sink.total(), &done),
              FILEIO_READ_ERROR_EOF);
    EXPECT_EQ(done, 0u);
  }
}

// Of the 4096 bytes requested 3000 exist: five full entries (2560) and 440 bytes of the sixth. The
// status is end of file, yet done still reports what arrived, so a caller must look at both.
TEST_F(FileIOTransferTest, ReadvShortAtEndReportsTheBytes) {
  std::vector<uint8_t> bytes = Pattern(3000, 5);
  ASSERT_EQ(FileIO_Write(&file_, bytes.data(), bytes.size(), nullptr), FILEIO_SUCCESS);
  ASSERT_EQ(FileIO_Seek(&file_, 0, FILEIO_SEEK_BEGIN), 0);
  Scatter sink(std::vector<size_t>(8, 512));
  size_t done = 0;
  EXPECT_EQ(FileIO_Readv(&file_, sink.entries(), sink.count(), sink.total(), &done),
            FILEIO_READ_ERROR_EOF);
  EXPECT_EQ(done, 3000u);
  std::vector<uint8_t> got = sink.Gather();
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.begin()));
  EXPECT_EQ(got[3000], 0xEE);
}

TEST_F(FileIOTransferTest, WholeCountReadAndWrite) {
  std::vector<uint8_t> bytes = Pattern(100000, 9);
  size_t done = 0;
  ASSERT_EQ(FileIO_Write(&file_, bytes.data(), bytes.size(), &done), FILEIO_SUCCESS);
  EXPECT_EQ(done, bytes.size());
  ASSERT_EQ(FileIO_Seek(&file_, 0, FILEIO_SEEK_BEGIN), 0);
  // Ten bytes more than the file holds, so the read has to hit the end after delivering the full
  // contents.
  std::vector<uint8_t> got(bytes.size() + 10);
  EXPECT_EQ(FileIO_Read(&file_, got.data(), got.size(), &done), FILEIO_READ_ERROR_EOF);
  EXPECT_EQ(done, bytes.size());
  got.resize(done);
  EXPECT_EQ(got, bytes);
  // The position is at the end of the file here, but a request for zero bytes is a success and not
  // an end of file.
  EXPECT_EQ(FileIO_Read(&file_, got.data(), 0, &done), FILEIO_SUCCESS);
  EXPECT_EQ(done, 0u);
}

// Writes to /dev/full fail with ENOSPC, which lets the four write calls meet a full disk without
// filling one. The status must name that condition, and done must drop from 99 to 0.
TEST(FileIOTransferFailures, FullDeviceIsNeverSuccess) {
  FileIODescriptor file;
  FileIO_Init(&file);
  if (FileIO_Open(&file, "/dev/full", FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN) != FILEIO_SUCCESS) {
    GTEST_SKIP() << "/dev/full is not available";
  }
  std::vector<uint8_t> bytes(4096, 1);
  size_t done = 99;
  EXPECT_EQ(FileIO_Write(&file, bytes.data(), bytes.size(), &done), FILEIO_WRITE_ERROR_NOSPC);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(FileIO_Pwrite(&file, bytes.data(), bytes.size(), 0), FILEIO_WRITE_ERROR_NOSPC);
  Scatter source({512, 512, 512});
  EXPECT_EQ(FileIO_Pwritev(&file, source.entries(), source.count(), 0, source.total()),
            FILEIO_WRITE_ERROR_NOSPC);
  EXPECT_EQ(FileIO_Writev(&file, source.entries(), source.count(), source.total(), &done),
            FILEIO_WRITE_ERROR_NOSPC);
  FileIO_Close(&file);
}

// The system refuses the write with EBADF. The call returns the general error and must leave errno
// readable for the caller.
TEST(FileIOTransferFailures, ReadOnlyDescriptorRefusesWrites) {
  ScratchDir dir;
  std::string path = dir / "f";
  WriteFile(path, "abc");
  FileIODescriptor file;
  FileIO_Init(&file);
  ASSERT_EQ(FileIO_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), FILEIO_SUCCESS);
  errno = 0;
  EXPECT_EQ(FileIO_Pwrite(&file, "x", 1, 0), FILEIO_ERROR);
  EXPECT_EQ(errno, EBADF);
  FileIO_Close(&file);
  EXPECT_EQ(ReadFile(path), "abc");
}

TEST_F(FileIOTransferTest, UnbufferedFilesUseAlignedBounceBuffers) {
  // The file is rewritten and reopened under another descriptor, so the fixture's own one is
  // closed first.
  FileIO_Close(&file_);
  std::vector<uint8_t> bytes = Pattern(1 << 20, 3);
  WriteFile(path_, std::string(bytes.begin(), bytes.end()));
  FileIODescriptor direct;
  FileIO_Init(&direct);
  if (FileIO_Open(&direct, path_.c_str(), FILEIO_OPEN_ACCESS_RW | FILEIO_OPEN_UNBUFFERED,
                  FILEIO_OPEN) != FILEIO_SUCCESS) {
    GTEST_SKIP() << "O_DIRECT is not supported on " << path_;
  }
  // Sector-sized pieces in unaligned heap buffers: only an aligned bounce buffer makes
  // O_DIRECT accept them.
  Scatter sink(std::vector<size_t>(16, 512));
  // Offset 65536 and total 16 * 512 = 8192 are multiples of 4096, so the memory addresses are the
  // only part that O_DIRECT would reject.
  ASSERT_EQ(FileIO_Preadv(&direct, sink.entries(), sink.count(), 65536, sink.total()),
            FILEIO_SUCCESS);
  EXPECT_EQ(sink.Gather(),
            std::vector<uint8_t>(bytes.begin() + 65536, bytes.begin() + 65536 + 8192));
  Scatter source(std::vector<size_t>(8, 512));
  std::vector<uint8_t> fresh = Pattern(source.total(), 4);
  source.Fill(fresh);
  ASSERT_EQ(FileIO_Pwritev(&direct, source.entries(), source.count(), 4096, source.total()),
            FILEIO_SUCCESS);
  // Closed before the file is read back by ordinary means. The write covered 8 * 512 = 4096 bytes,
  // hence the range 4096 to 8192 below.
  FileIO_Close(&direct);
  std::string after = ReadFile(path_);
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 4096, after.begin() + 8192), fresh);
}

TEST(AlignedMemory, AlignmentAndZeroFill) {
  // Size zero must also give a non-null, aligned pointer, and 4097 covers a size just over one
  // page.
  for (size_t size : {size_t{0}, size_t{1}, size_t{512}, size_t{4097}, size_t{1} << 20}) {
    void *buffer = Aligned_Malloc(size);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u);
    Aligned_Free(buffer);
  }
  uint8_t *zeros = static_cast<uint8_t *>(Aligned_Calloc(3, 5000));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(zeros) % 4096, 0u);
  for (size_t i = 0; i < 15000; i++) {
    ASSERT_EQ(zeros[i], 0);
  }
  Aligned_Free(zeros);
}

// The product of the two arguments does not fit in size_t, and the call must panic instead of
// returning a buffer. GoogleTest runs suites whose names end in DeathTest before the others, so
// this child is started before the pool test creates threads.
TEST(AlignedMemoryDeathTest, OverflowPanics) {
  EXPECT_EXIT(Aligned_Calloc(SIZE_MAX / 2, 4), ::testing::ExitedWithCode(255),
              "MEM_ALLOC lib/public/memaligned:");
}

// The pool hands out buffers only between FileIO_OptionsInit and FileIOAligned_PoolExit. A test
// may call the exit itself, since a second exit is allowed.
class AlignedPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { FileIO_OptionsInit(); }
  void TearDown() override { FileIOAligned_PoolExit(); }
};

TEST_F(AlignedPoolTest, BuffersAreAlignedAndReused) {
  void *first = FileIOAligned_PoolMalloc(FILEIO_ALIGNED_POOL_BUFFER_SIZE);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 4096, 0u);
  memset(first, 0x5A, FILEIO_ALIGNED_POOL_BUFFER_SIZE);  // the whole 1 MiB is usable
  EXPECT_TRUE(FileIOAligned_PoolFree(first));
  // Any size up to the limit takes a whole pool buffer, so the one just returned serves this
  // smaller request too.
  EXPECT_EQ(FileIOAligned_PoolMalloc(512), first);
  void *second = FileIOAligned_PoolMalloc(1);
  EXPECT_NE(second, first);
  EXPECT_TRUE(FileIOAligned_PoolFree(first));
  EXPECT_FALSE(FileIOAligned_PoolFree(first));  // already back
  EXPECT_TRUE(FileIOAligned_PoolFree(second));
}

// Running out and asking for too much both give null, not a panic, so callers need a fallback. The
// limit counts buffers and not bytes: requests of 4096 use it up just as full-sized ones would.
TEST_F(AlignedPoolTest, LimitsOfSizeAndCount) {
  EXPECT_EQ(FileIOAligned_PoolMalloc(FILEIO_ALIGNED_POOL_BUFFER_SIZE + 1), nullptr);
  std::vector<void *> busy;
  for (unsigned i = 0; i < FILEIO_ALIGNED_POOL_MAX_BUFFERS; i++) {
    void *buffer = FileIOAligned_PoolMalloc(4096);
    ASSERT_NE(buffer, nullptr);
    busy.push_back(buffer);
  }
  EXPECT_EQ(FileIOAligned_PoolMalloc(4096), nullptr);
  void *stranger = Aligned_Malloc(4096);
  // The pool refuses a pointer it did not hand out and leaves it with the caller, who still has to
  // free it.
  EXPECT_FALSE(FileIOAligned_PoolFree(stranger));
  Aligned_Free(stranger);
  // Returned in any order, each comes back exactly once.
  for (size_t i = 0; i < busy.size(); i += 2) {
    EXPECT_TRUE(FileIOAligned_PoolFree(busy[i]));
  }
  for (size_t i = 1; i < busy.size(); i += 2) {
    EXPECT_TRUE(FileIOAligned_PoolFree(busy[i]));
  }
  for (void *buffer : busy) {
    EXPECT_FALSE(FileIOAligned_PoolFree(buffer));
  }
}

// Each thread fills its buffer with its own number and reads it back after yielding. If two
// threads held the same buffer, one could see the other's number. Failures go through an atomic
// flag that also stops the remaining rounds early, and the flag is checked after the joins.
TEST_F(AlignedPoolTest, ThreadsNeverShareABuffer) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // The thread number is captured by value because the loop changes it; the flag is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([t, &failed] {
      for (int round = 0; round < 2000 && !failed; round++) {
        uint8_t *buffer = static_cast<uint8_t *>(FileIOAligned_PoolMalloc(4096));
        if (buffer == nullptr) {
          continue;  // all busy: allowed
        }
        memset(buffer, t, 4096);
        std::this_thread::yield();
        for (int i = 0; i < 4096; i += 512) {
          if (buffer[i] != t) {
            failed = true;
          }
        }
        if (!FileIOAligned_PoolFree(buffer)) {
          failed = true;
        }
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(failed);
}

TEST_F(AlignedPoolTest, ExitWithBusyBuffersAndUseWithoutLock) {
  void *buffer = FileIOAligned_PoolMalloc(10);
  ASSERT_NE(buffer, nullptr);
  FileIOAligned_PoolExit();  // the busy buffer stays with its holder
  // Only 10 bytes were requested, but the full buffer size stays writable, even after the pool has
  // gone.
  memset(buffer, 0x5A, FILEIO_ALIGNED_POOL_BUFFER_SIZE);
  EXPECT_EQ(FileIOAligned_PoolMalloc(10), nullptr);
  // False tells the holder that ownership is now theirs; ignoring the result would leak the
  // buffer.
  EXPECT_FALSE(FileIOAligned_PoolFree(buffer));
  free(buffer);  // as a transfer does with a buffer the pool does not take back
  FileIOAligned_PoolExit();
  // Initialising again brings the pool back after an exit.
  FileIO_OptionsInit();
  void *again = FileIOAligned_PoolMalloc(10);
  EXPECT_NE(again, nullptr);
  EXPECT_TRUE(FileIOAligned_PoolFree(again));
}

// No real transfer runs here; plain pool calls play its part. One buffer is idle and one busy at
// the exit, and the busy one must stay writable to its last byte until its holder frees it.
TEST_F(AlignedPoolTest, TransferInFlightAcrossExitKeepsItsBounceBuffer) {
  /* An unbuffered-style gather whose bounce buffer is busy when the pool goes away. */
  void *held = FileIOAligned_PoolMalloc(4096);
  ASSERT_NE(held, nullptr);
  void *idle = FileIOAligned_PoolMalloc(4096);
  ASSERT_TRUE(FileIOAligned_PoolFree(idle));
  FileIOAligned_PoolExit();
  memset(held, 0xA5, 4096);
  EXPECT_EQ(static_cast<uint8_t *>(held)[4095], 0xA5);
  EXPECT_FALSE(FileIOAligned_PoolFree(held));
  free(held);
}

}  // namespace
