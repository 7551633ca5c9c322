/*
 * Compares the free-chunk bitmaps computed by the library with an answer worked out sector by
 * sector from an NTFS volume's own cluster bitmap. MakeVolume produces a disk image and that
 * bitmap, and CheckChunks does the comparison. The image is examined once directly from memory,
 * with several cluster and chunk sizes, and once after being written to a sparse disk, where the
 * disk library's allocation bitmap joins the expected answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "fsUtil.h"
#include "ntfsFixture.h"

namespace {

using ntfstest::NtfsVolume;
using ntfstest::SeedBytes;

class UnusedChunksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = ntfstest::MissingTool();
    if (!missing.empty()) {
      GTEST_SKIP() << "the ntfs-3g tool " << missing << " is not installed";
    }
    ASSERT_TRUE(DivuVov_Init());
  }
  void TearDown() override { DivuVov_Exit(); }
};

/* Checks that the set bits of chunks are exactly the chunks lying wholly inside the volume's
 * partition whose clusters the volume's own bitmap says are free; gives the number set. */
uint32_t CheckChunks(const BitVector *chunks, uint64_t chunkSectors, uint64_t capacity,
                     const NtfsVolume &volume, const std::string &own,
                     const BitVector *allocated = nullptr) {
  const uint64_t spc = volume.clusterBytes() / 512;
  uint32_t set = 0;
  for (uint32_t i = 0; i < chunks->numBits; i++) {
    const uint64_t start = i * chunkSectors;
    // The last chunk may be cut short by the end of the disk.
    const uint64_t end = std::min(start + chunkSectors, capacity);
    // If the volume starts at sector 2048 and a chunk has 128 sectors, chunks 0 to 15 lie before
    // it and must be clear. The allocated bitmap is indexed with the same i, so it must have the
    // same chunk size as chunks.
    bool expected = start >= volume.start() && end <= volume.start() + volume.sectors() &&
                    (allocated == nullptr || (allocated->words[i / 32] >> (i % 32) & 1) != 0);
    for (uint64_t s = start; expected && s < end; s++) {
      // With 4096-byte clusters spc is 8, so sector 83 of the volume is in cluster 10, which is
      // bit 2 of byte 1. A set bit means in use, and clusters past the end of the bitmap count as
      // in use too.
      const uint64_t cluster = (s - volume.start()) / spc;
      expected = cluster / 8 < own.size() && ((own[cluster / 8] >> (cluster % 8)) & 1) == 0;
    }
    const bool got = (chunks->words[i / 32] >> (i % 32) & 1) != 0;
    EXPECT_EQ(got, expected) << "chunk " << i;
    // One mismatch is enough; the count returned then covers only the chunks before it.
    if (got != expected) {
      break;
    }
    set += got ? 1 : 0;
  }
  return set;
}

struct Made {
  std::vector<uint8_t> image;
  std::string own;
};

Made MakeVolume(NtfsVolume *volume) {
  Made made;
  EXPECT_TRUE(volume->Make());
  EXPECT_TRUE(volume->Write("kept.bin", SeedBytes(1, 600000)));
  EXPECT_TRUE(volume->Write("gone.bin", SeedBytes(2, 2000000)));
  EXPECT_TRUE(volume->Empty("gone.bin"));
  // The image and the bitmap are both taken after the file is emptied, so that they describe the
  // same state.
  made.image = volume->Image(300);
  made.own = volume->ToolBitmap();
  EXPECT_FALSE(made.own.empty());
  return made;
}

// Every chunk taken as allocated: those left set are the free ones of the volume.
TEST_F(UnusedChunksTest, ClearsEveryChunkInUse) {
  // The sizes cross over: a chunk of 8 sectors is a fraction of a 65536-byte cluster, while one of
  // 2048 sectors spans many clusters.
  for (uint32_t clusterBytes : {512u, 4096u, 65536u}) {
    NtfsVolume volume(2048, 32768, clusterBytes);
    Made made = MakeVolume(&volume);
    for (uint64_t chunkSectors : {8u, 128u, 2048u}) {
      SCOPED_TRACE(std::to_string(clusterBytes) + " " + std::to_string(chunkSectors));
      FsUtilPartition *list = nullptr;
      ASSERT_TRUE(FsUtil_GetPartitionInfo(ntfstest::MemReader, &made.image, &list));
      const uint64_t capacity = made.image.size() / 512;
      // Rounded up so that a partial last chunk gets a bit: 2049 sectors in chunks of 2048 need 2
      // bits.
      BitVector *chunks =
          BitVector_Alloc(static_cast<uint32_t>((capacity + chunkSectors - 1) / chunkSectors));
      // The call below only takes bits away, so every chunk has to start out set.
      BitVector_SetRange(chunks, 0, chunks->numBits);
      FsUtil_ClearUsedChunks(list, capacity, chunkSectors, chunks);
      // The bound checked next is half of the 2000000 bytes emptied. With 2048-sector chunks,
      // 1048576 bytes each, a single free chunk meets it.
      const uint32_t set = CheckChunks(chunks, chunkSectors, capacity, volume, made.own);
      // The emptied file left whole chunks behind.
      EXPECT_GE(set * chunkSectors * 512, 1000000u);
      BitVector_Free(chunks);
      FsUtil_FreePartitionList(list);
    }
  }
}

/* Writes the image into a new sparse disk at path, every sector of it (all grains allocated). */
void WriteDisk(const std::string &path, const std::vector<uint8_t> &image) {
  const uint64_t sectors = image.size() / 512;
  ASSERT_EQ(DivuVov_ErrorCode(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, sectors)),
            DIVUVOV_SUCCESS);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(DivuVov_ErrorCode(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  for (uint64_t at = 0; at < sectors; at += 2048) {
    const uint64_t count = std::min<uint64_t>(2048, sectors - at);
    ASSERT_EQ(DivuVov_ErrorCode(
                  DivuVov_Write(handle, at, count, image.data() + at * 512, nullptr, nullptr)),
              DIVUVOV_SUCCESS);
  }
  ASSERT_EQ(DivuVov_ErrorCode(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

/* The disk library's allocated chunks of the disk at path; NULL when it does not answer. */
BitVector *AllocatedChunks(const std::string &path) {
  DiskHandle *handle = nullptr;
  if (DivuVov_IsFailure(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle))) {
    return nullptr;
  }
  uint64_t chunkSize = 0;
  BitVector *chunks = nullptr;
  DivuVovError err = DivuVov_GetAllocatedSectorChunks(handle, 0, 1, &chunkSize, &chunks);
  // Closed before the result is looked at, so that both outcomes release the handle. On success
  // the caller owns the bitmap.
  DivuVov_Close(handle);
  if (DivuVov_IsFailure(err)) {
    BitVector_Free(chunks);
    return nullptr;
  }
  return chunks;
}

// Through a sparse disk of the disk library, with every grain allocated.
TEST_F(UnusedChunksTest, FromASparseDisk) {
  TempDir dir;
  NtfsVolume volume(2048, 32768, 4096);
  Made made = MakeVolume(&volume);
  const std::string path = dir / "disk.plax";
  WriteDisk(path, made.image);
  BitVector *allocated = AllocatedChunks(path);
  ASSERT_NE(allocated, nullptr) << "the disk library answers no allocation query of a sparse disk";
  uint32_t kbPerBit = 0;
  BitVector *chunks = FsUtil_GetUnusedChunks(path.c_str(), nullptr, &kbPerBit);
  ASSERT_NE(chunks, nullptr);
  ASSERT_GT(kbPerBit, 0u);
  // kbPerBit counts kilobytes and CheckChunks wants 512-byte sectors, hence the factor 2: 64 KB
  // are 128 sectors.
  const uint32_t set =
      CheckChunks(chunks, kbPerBit * 2ULL, made.image.size() / 512, volume, made.own, allocated);
  // Guards against a comparison that passes merely because both sides are all clear.
  EXPECT_GT(set, 0u);
  BitVector_Free(chunks);
  BitVector_Free(allocated);
}

TEST_F(UnusedChunksTest, FailuresGiveNoBitmap) {
  TempDir dir;
  uint32_t kbPerBit = 0;
  EXPECT_EQ(FsUtil_GetUnusedChunks((dir / "absent.plax").c_str(), nullptr, &kbPerBit), nullptr);
  EXPECT_EQ(FsUtil_GetUnusedChunks(nullptr, nullptr, &kbPerBit), nullptr);
}

}  // namespace
