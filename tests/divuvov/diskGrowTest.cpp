/*
 * Growing disks: whole grains, refusals, a grow that fails part-way, and a digest that grows
 * along.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "bitvector.h"
#include "crypto.h"
#include "digestLib.h"
#include "digestTestSupport.h"
#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "logToStderr.h"

namespace {

// Grows disks by path and by handle, then reopens them to check capacity, old data and the new
// last sector. The fixture's Make writes a known pattern into a fresh disk, a test grows it or
// provokes a refusal or failure, and Expect verifies the result through a new handle. Both helpers
// work on path_ and data_ and use fatal assertions, which leave only the helper itself, so tests
// wrap them in ASSERT_NO_FATAL_FAILURE to stop as well. The digest test also compares the header
// of the digest file from before and after the grow.
uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; i++) {
    // Since i * 13 repeats every 256 bytes, the i / 4096 term is what makes 4 KiB blocks differ:
    // with seed 3, byte 0 is 3 and byte 4096 is 4. The 256 blocks of 1 MiB are therefore all
    // distinct, and a block that lands in the wrong place shows up.
    data[i] = static_cast<uint8_t>(i * 13 + seed + i / 4096);
  }
  return data;
}

class DiskGrow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Setting GROW_LOG to any value in the environment sends the library's log to stderr.
    if (getenv("GROW_LOG") != nullptr) {
      TestLogToStderr();
    }
    ASSERT_TRUE(DivuVov_Init());
  }
  void TearDown() override { DivuVov_Exit(); }

  /* A disk of the type with 1 MiB of data at sector 2048. */
  void Make(uint32_t createType, uint64_t capacity) {
    // The write below covers sectors 2048 to 4095, so capacity must be at least 4096, and larger
    // still for Expect to find zeros in the last sector.
    ASSERT_EQ(Code(TestCreateDisk(path_, createType, capacity)), 0u);
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), 0, nullptr, &handle)), 0u);
    ASSERT_EQ(Code(DivuVov_Write(handle, 2048, 2048, data_.data(), nullptr, nullptr)), 0u);
    DivuVov_Close(handle);
  }

  /* Capacity of the disk and whether its data is intact. */
  void Expect(uint64_t capacity) {
    DiskHandle *handle = nullptr;
    DivuVovInfo *info = nullptr;
    ASSERT_EQ(Code(DivuVov_OpenWithInfo(path_.c_str(), 0, nullptr, &handle, &info)), 0u);
    EXPECT_EQ(info->capacity, capacity);
    DivuVov_FreeInfo(info);
    std::vector<uint8_t> back(data_.size());
    ASSERT_EQ(Code(DivuVov_Read(handle, 2048, 2048, back.data(), nullptr, nullptr)), 0u);
    EXPECT_TRUE(back == data_) << "the disk's data survives";
    // Filled with a non-zero byte first, so that zeros can only come from the read. Only the last
    // sector is checked, so a test that writes to the grown area must leave that one alone.
    std::vector<uint8_t> tail(512, 0xEE);
    ASSERT_EQ(Code(DivuVov_Read(handle, capacity - 1, 1, tail.data(), nullptr, nullptr)), 0u);
    EXPECT_EQ(tail, std::vector<uint8_t>(512, 0)) << "the added sectors read as zeros";
    DivuVov_Close(handle);
  }

  TempDir dir_;
  // Built from dir_, so it has to be declared after it.
  std::string path_ = dir_ / "disk.plax";
  std::vector<uint8_t> data_ = Pattern(1024 * 1024, 3);
};

TEST_F(DiskGrow, SparseDiskGrowsToAWholeGrainAndKeepsItsData) {
  ASSERT_NO_FATAL_FAILURE(Make(DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 20480));
  // The 40965 sectors asked for are not a whole number of grains: 320 grains give 40960, so the
  // disk ends at 321 grains, or 41088 sectors.
  ASSERT_EQ(Code(DivuVov_Grow(path_.c_str(), nullptr, 40960 + 5, false, nullptr, nullptr)), 0u);
  /* The default grain is 128 sectors. */
  ASSERT_NO_FATAL_FAILURE(Expect(40960 + 128));
  EXPECT_EQ(TestDirectoryNames(dir_.path()), std::vector<std::string>{"disk.plax"})
      << "no temporary disk is left behind";
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), 0, nullptr, &handle)), 0u);
  char *cylinders = nullptr;
  ASSERT_EQ(Code(DivuVov_DBGet(handle, "geometry.cylinders", &cylinders)), 0u);
  ASSERT_NE(cylinders, nullptr);
  // strtoul gives 0 for text that is not a number, so this rejects both a zero and an unreadable
  // cylinder count.
  EXPECT_GT(strtoul(cylinders, nullptr, 10), 0u);
  free(cylinders);
  DivuVov_Close(handle);
}

TEST_F(DiskGrow, FlatDiskGrowsInPlace) {
  ASSERT_NO_FATAL_FAILURE(Make(DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 20480));
  // 30000 is no multiple of 128, and the flat disk must still get exactly that capacity, unlike
  // the sparse disk above.
  ASSERT_EQ(Code(DivuVov_Grow(path_.c_str(), nullptr, 30000, false, nullptr, nullptr)), 0u);
  ASSERT_NO_FATAL_FAILURE(Expect(30000));
}

TEST_F(DiskGrow, RefusedGrowsChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Make(DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 20480));
  ASSERT_EQ(Code(TestCreateChild(path_, dir_ / "child.plax")), 0u);
  struct Case {
    const char *name;
    std::string path;
    uint64_t capacity;
    uint32_t code;
  } cases[] = {
      {"a child cannot grow", dir_ / "child.plax", 40960, DIVUVOV_PARTIALCHAIN},
      {"the same capacity", path_, 20480, DIVUVOV_INVAL},
      {"a smaller capacity", path_, 10240, DIVUVOV_INVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Code(DivuVov_Grow(c.path.c_str(), nullptr, c.capacity, false, nullptr, nullptr)),
              c.code);
    // Expect opens path_, so in the child's case it is the parent that is shown to be unchanged.
    ASSERT_NO_FATAL_FAILURE(Expect(20480));
  }
}

/* The copy of a grow cannot be written in full: the disk stays as it was, under its name. */
TEST_F(DiskGrow, GrowThatFailsPartWayLeavesTheOldDisk) {
  ASSERT_NO_FATAL_FAILURE(Make(DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 20480));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets a write past the limit fail with an
  // error that the grow can report.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = old;
  // Half the present file size is too little for a copy holding the same data. Only the soft limit
  // is lowered, so it can be raised again without privileges.
  limited.rlim_cur = static_cast<rlim_t>(st.st_size / 2);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  DivuVovError error = DivuVov_Grow(path_.c_str(), nullptr, 81920, false, nullptr, nullptr);
  // Lifted before the checks, so that the limit affects nothing but the grow.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_NE(Code(error), 0u);
  ASSERT_NO_FATAL_FAILURE(Expect(20480));
  EXPECT_EQ(TestDirectoryNames(dir_.path()), std::vector<std::string>{"disk.plax"});
}

/* The handle handed back stands for the grown disk. */
TEST_F(DiskGrow, GrowWithHandleHandsOutTheGrownDisk) {
  ASSERT_NO_FATAL_FAILURE(Make(DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 20480));
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), OPEN_LOCK, nullptr, &handle)), 0u);
  DiskHandle *grown = nullptr;
  // After a successful grow only the handle returned in grown is used and closed; the one passed
  // in is not touched again.
  ASSERT_EQ(Code(DivuVov_GrowWithHandle(handle, nullptr, 40960, false, nullptr, nullptr, &grown)),
            0u);
  ASSERT_NE(grown, nullptr);
  std::vector<uint8_t> data = Pattern(4096, 9);
  // Writes sectors 40944 to 40951, beyond the old end of 20480 but short of the last sector,
  // 40959, which Expect wants to read as zeros.
  ASSERT_EQ(Code(DivuVov_Write(grown, 40960 - 16, 8, data.data(), nullptr, nullptr)), 0u);
  DivuVov_Close(grown);
  ASSERT_NO_FATAL_FAILURE(Expect(40960));
}

/* A digest grows with its disk: the old hashes stay, the added blocks wait for a recompute. Past
 * 1.9 GiB the hash bitmap needs the room of the hash array, which then moves. */
TEST_F(DiskGrow, DigestGrowsWithItsDisk) {
  struct Case {
    const char *name;
    uint64_t from;
    uint64_t to;
  } cases[] = {
      {"hash array stays", 20480, 40960},
      {"hash array moves", 2048 * 1024, 2048 * 2048},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same path. The result is ignored because the first pass has no disk to
    // remove.
    DivuVov_Unlink(path_.c_str(), nullptr);
    ASSERT_NO_FATAL_FAILURE(Make(DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, c.from));
    ASSERT_EQ(Code(DivuVov_DigestEnable(path_.c_str(), nullptr, nullptr, nullptr)), 0u);
    uint32_t blocks = 0;
    // A digest block is 8 sectors, or 4 KiB, so 20480 sectors make 2560 blocks, all of them valid
    // once the digest is enabled.
    ASSERT_EQ(ValidOf(path_, &blocks), c.from / 8);
    DigestLibFileHeader before;
    {
      DiskHandle *handle = nullptr;
      ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), 0, nullptr, &handle)), 0u);
      uint64_t sector = 2048 + 8;
      uint32_t length = 0;
      uint8_t *hashes = nullptr;
      ASSERT_EQ(Code(DivuVov_DigestGetHashByOffset(handle, 1, &sector, &length, &hashes, nullptr)),
                0u);
      free(hashes);
      DiskHandle *digestDisk = nullptr;
      std::string digestPath = dir_ / "disk-digest.plax";
      DivuVov_Close(handle);
      // The digest file is opened as a disk of its own; its header is decoded from the first 8
      // sectors.
      ASSERT_EQ(Code(DivuVov_Open(digestPath.c_str(), OPEN_RDONLY, nullptr, &digestDisk)), 0u);
      std::vector<uint8_t> raw(DIGESTLIB_HEADER_BYTES);
      ASSERT_EQ(Code(DivuVov_Read(digestDisk, 0, 8, raw.data(), nullptr, nullptr)), 0u);
      DigestLib_HeaderDecode(raw.data(), &before);
      DivuVov_Close(digestDisk);
    }

    ASSERT_EQ(Code(DivuVov_Grow(path_.c_str(), nullptr, c.to, false, nullptr, nullptr)), 0u);
    ASSERT_NO_FATAL_FAILURE(Expect(c.to));
    EXPECT_EQ(ValidOf(path_, &blocks), c.from / 8) << "the hashes of the old blocks stay";
    EXPECT_EQ(blocks, c.to / 8);
    // True only for the second case, whose target is exactly 4194304 sectors. It also decides
    // which of the checks below run.
    bool moved = c.to >= 2048 * 2048;
    if (!moved) {
      EXPECT_EQ(MismatchesOf(path_), 0u);
    }

    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), 0, nullptr, &handle)), 0u);
    // One block from the old data and the last block of the grown disk, which has not been hashed.
    uint64_t sectors[] = {2048 + 8, c.to - 8};
    uint32_t length = 0;
    uint8_t *hashes = nullptr;
    BitVector *valid = nullptr;
    ASSERT_EQ(Code(DivuVov_DigestGetHashByOffset(handle, 2, sectors, &length, &hashes, &valid)),
              0u);
    std::vector<uint8_t> expected(20);
    // Sector 2056 is 8 sectors into the data written at 2048, hence byte 4096 of data_. A SHA-1
    // hash is 20 bytes, and the first 20 returned belong to the first sector asked for.
    ASSERT_EQ(CryptoHash_Compute(CryptoHash_SHA_1, data_.data() + 4096, 4096, expected.data(),
                                 expected.size()),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(hashes, hashes + 20), expected);
    // Bit 0 stands for the first sector asked for and bit 1 for the second, so a value of 1 means
    // that only the old block has a valid hash.
    EXPECT_EQ(valid->words[0], 1u) << "the added block has no hash yet";
    free(hashes);
    BitVector_Free(valid);
    DivuVov_Close(handle);

    DiskHandle *digestDisk = nullptr;
    ASSERT_EQ(
        Code(DivuVov_Open((dir_ / "disk-digest.plax").c_str(), OPEN_RDONLY, nullptr, &digestDisk)),
        0u);
    std::vector<uint8_t> raw(DIGESTLIB_HEADER_BYTES);
    ASSERT_EQ(Code(DivuVov_Read(digestDisk, 0, 8, raw.data(), nullptr, nullptr)), 0u);
    DivuVov_Close(digestDisk);
    DigestLibFileHeader after;
    DigestLib_HeaderDecode(raw.data(), &after);
    // The array's start must change in the second case and must stay put in the first.
    EXPECT_EQ(after.hashArrayStart != before.hashArrayStart, moved);
    EXPECT_EQ(after.coveredSectors, c.to);
    EXPECT_EQ(TestDirectoryNames(dir_.path()),
              (std::vector<std::string>{"disk-digest.plax", "disk.plax"}));

    if (!moved) {
      ASSERT_EQ(Code(DivuVov_DigestRecomputeEx(path_.c_str(), nullptr, nullptr, nullptr, false)),
                0u);
      // The recompute fills in the added blocks: 2560 valid hashes become 5120.
      EXPECT_EQ(ValidOf(path_, &blocks), c.to / 8);
      EXPECT_EQ(MismatchesOf(path_), 0u);
    }
    ASSERT_EQ(Code(DivuVov_DigestDisable(path_.c_str(), nullptr)), 0u);
  }
}

}  // namespace
