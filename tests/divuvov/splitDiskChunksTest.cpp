/*
 * Chunk maps over disks of several extents: the allocated-chunk map counts every chunk an
 * allocated sector of any extent falls in, wherever the extents begin, and dropping the grains
 * of chosen chunks drops only the grains of those chunks of the disk, in every extent.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bitvector.h"
#include "diskChain.h"
#include "diskCreateTestSupport.h"
#include "diskHandleInt.h"
#include "diskLibTestSupport.h"
#include "diskLink.h"
#include "divuVov.h"
#include "extentInterface.h"
#include "sparseDiskTestSupport.h"

namespace {

constexpr uint64_t kSector = 512;

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

std::string Bytes(uint64_t sectors, char fill) {
  return std::string(sectors * kSector, fill);
}

class SplitDiskChunks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    DivuVovTestDataCacheOff();
  }
  void TearDown() override { DivuVov_Exit(); }

  /* The set bits of the disk's map over its whole capacity in chunks of chunkSectors. */
  std::vector<uint32_t> SetChunks(const std::string &path, uint64_t chunkSectors) {
    DiskHandle *handle = nullptr;
    std::vector<uint32_t> bits;
    EXPECT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle)), DIVUVOV_SUCCESS);
    if (handle == nullptr) {
      return bits;
    }
    uint64_t numBits = UINT32_MAX;
    BitVector *map = nullptr;
    EXPECT_EQ(Code(DivuVov_GetAllocatedSectorChunksInRange(handle, 0, 1, chunkSectors, 0, &numBits,
                                                           &map)),
              DIVUVOV_SUCCESS);
    if (map != nullptr) {
      for (uint32_t bit = 0; bit < numBits; bit++) {
        if (BitVector_Test(map, bit)) {
          bits.push_back(bit);
        }
      }
      BitVector_Free(map);
    }
    DivuVov_Close(handle);
    return bits;
  }

  TempDir dir_;
};

/* Four extents of 1000 sectors: the last begins inside chunk 23 of 128 sectors and its data in
 * sectors 3990-3999 lies in chunk 31. */
TEST_F(SplitDiskChunks, ChunksOfExtentsOffTheChunkGridAreCounted) {
  std::string flat = dir_ / "flat.plax";
  TestDiskOptions options;
  options.maxExtentSize = 1000;
  ASSERT_EQ(Code(TestCreateDisk(flat, DIVUVOV_CREATETYPE_TWOGB_FLAT, 4000, options)),
            DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(WriteSparseTestDisk(flat, 3990, Bytes(10, 'f'))), DIVUVOV_SUCCESS);
  std::vector<uint32_t> all;
  for (uint32_t bit = 0; bit < 32; bit++) {
    all.push_back(bit);
  }
  EXPECT_EQ(SetChunks(flat, 128), all) << "a flat extent holds every chunk it touches";

  /* The same layout in sparse extents written by the format's rules: only chunks with data. */
  struct Case {
    const char *name;
    uint64_t sector;
    uint64_t sectors;
    std::vector<uint32_t> chunks;
  } cases[] = {
      {"the end of the last extent", 3990, 10, {31}},
      {"across a chunk boundary inside an extent", 1016, 16, {7, 8}},
      {"the head of an extent only", 2000, 8, {15}},
      {"the tail of an extent and the head of the next", 2992, 16, {23}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ / (std::string("sparse-") + std::to_string(c.sector) + ".plax");
    SparseTestDisk disk;
    disk.layout = SparseTestLayout::kSplit;
    disk.capacity = 4000;
    disk.grainSize = 8;
    disk.extentSectors = 1000;
    ASSERT_EQ(CreateSparseTestDisk(path, disk), "");
    ASSERT_EQ(SetChunks(path, 128), std::vector<uint32_t>{}) << "a new disk holds nothing";
    ASSERT_EQ(Code(WriteSparseTestDisk(path, c.sector, Bytes(c.sectors, 's'))), DIVUVOV_SUCCESS);
    EXPECT_EQ(SetChunks(path, 128), c.chunks);
  }
}

/*
 * Chunk 0 of the disk goes: each extent judges its grains by the chunks over its own sectors,
 * never by chunk 0 again. Extents of the library's split size (which is not a multiple of the
 * 2 MiB chunk) and extents of 1000 sectors, whose starts lie off every chunk boundary.
 */
TEST_F(SplitDiskChunks, InvalidationDropsOnlyTheMarkedChunksOfTheDisk) {
  struct Case {
    const char *name;
    uint64_t capacity;
    uint64_t extentSectors;
    uint64_t grain;
    uint64_t chunk;             /* the caller's chunk size */
    std::vector<uint32_t> gone; /* the caller's marked chunks */
    std::vector<uint64_t> written;
  } cases[] = {
      {"3 GiB in 2047 MiB extents", 3ull << 21, 4192256, 128, 4096, {0}, {0, 2048, 4194304}},
      {"1000-sector extents", 4000, 1000, 8, 128, {0, 7, 23}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ / "disk.plax";
    DivuVov_Unlink(path.c_str(), nullptr);
    SparseTestDisk disk;
    disk.layout = SparseTestLayout::kSplit;
    disk.capacity = c.capacity;
    disk.grainSize = c.grain;
    disk.extentSectors = c.extentSectors;
    ASSERT_EQ(CreateSparseTestDisk(path, disk), "");
    /* What the test wrote, grain by grain: its sector and the byte it holds. */
    std::vector<std::pair<uint64_t, char>> grains;
    std::vector<uint64_t> written = c.written;
    if (written.empty()) {
      for (uint64_t sector = 0; sector < c.capacity; sector += c.grain) {
        written.push_back(sector);
      }
    }
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
    for (uint64_t sector : written) {
      char fill = static_cast<char>('A' + sector / c.grain % 50);
      std::string data = Bytes(c.grain, fill);
      ASSERT_EQ(Code(DivuVov_Write(handle, sector, c.grain, data.data(), nullptr, nullptr)),
                DIVUVOV_SUCCESS);
      grains.push_back({sector, fill});
    }
    uint64_t numChunks = (c.capacity + c.chunk - 1) / c.chunk;
    BitVector *marked = BitVector_AllocOrPanic(static_cast<uint32_t>(numChunks));
    for (uint32_t bit : c.gone) {
      BitVector_Set(marked, bit);
    }
    ASSERT_EQ(Code(DivuVov_ScanAllocatedChunks(handle, 0, 1, nullptr, nullptr, c.chunk, marked)),
              DIVUVOV_SUCCESS);
    BitVector_Free(marked);
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

    DivuVovCheckInfo *info = nullptr;
    ASSERT_EQ(Code(DivuVov_Check(path.c_str(), nullptr, &info)), DIVUVOV_SUCCESS);
    EXPECT_FALSE(info->errorsFound);
    DivuVov_FreeCheckInfo(info);
    size_t dropped = 0;
    for (const auto &[sector, fill] : grains) {
      bool goes = false;
      for (uint32_t chunk : c.gone) {
        goes = goes || sector / c.chunk == chunk;
      }
      dropped += goes ? 1 : 0;
      std::string now;
      ASSERT_EQ(Code(ReadSparseTestDisk(path, sector, c.grain, &now)), DIVUVOV_SUCCESS);
      EXPECT_TRUE(now == Bytes(c.grain, goes ? '\0' : fill))
          << "grain at sector " << sector << (goes ? " is dropped" : " keeps its data");
    }
    EXPECT_GT(dropped, 0u);
  }
}

/* The whole disk, read through a read-only open. */
std::string Contents(const std::string &path, uint64_t capacity) {
  std::string bytes;
  EXPECT_EQ(Code(ReadSparseTestDisk(path, 0, capacity, &bytes)), DIVUVOV_SUCCESS);
  return bytes;
}

/* A split sparse disk of 1000-sector extents, grain 8, written by the format's rules. */
void MakeSplitSparse(const std::string &path) {
  SparseTestDisk disk;
  disk.layout = SparseTestLayout::kSplit;
  disk.capacity = 4000;
  disk.grainSize = 8;
  disk.extentSectors = 1000;
  ASSERT_EQ(CreateSparseTestDisk(path, disk), "");
}

/* The top link of one disk copied into another's, extent by extent. */
DivuVovError CopyInto(const std::string &from, const std::string &to, uint32_t toFlags = 0) {
  DiskHandle *source = nullptr;
  DiskHandle *destination = nullptr;
  DivuVovError error = DivuVov_Open(from.c_str(), OPEN_RDONLY, nullptr, &source);
  if (DivuVov_IsSuccess(error)) {
    error = DivuVov_Open(to.c_str(), toFlags, nullptr, &destination);
  }
  if (DivuVov_IsSuccess(error)) {
    error =
        source->chain->interface->cloneFileCopy(source->chain, destination->chain, false, 0, 0, 0);
  }
  if (destination != nullptr) {
    DivuVovError closed = DivuVov_Close(destination);
    error = DivuVov_IsSuccess(error) ? closed : error;
  }
  if (source != nullptr) {
    DivuVov_Close(source);
  }
  return error;
}

/* The extents' data is copied pair by pair: the destination reads as the source, holds no more
 * than it needs, and checks clean. Into a fresh disk, over a disk with data, and between
 * kinds. */
TEST_F(SplitDiskChunks, CloneFileCopyCopiesTheExtentsData) {
  std::string source = dir_ / "source.plax";
  MakeSplitSparse(source);
  /* Data in each extent, one run across the boundary of the first two. */
  for (auto [sector, sectors] :
       std::vector<std::pair<uint64_t, uint64_t>>{{0, 8}, {992, 16}, {2048, 64}, {3992, 8}}) {
    ASSERT_EQ(Code(WriteSparseTestDisk(source, sector, Bytes(sectors, static_cast<char>(sector)))),
              DIVUVOV_SUCCESS);
  }
  std::string expected = Contents(source, 4000);

  std::string fresh = dir_ / "fresh.plax";
  MakeSplitSparse(fresh);
  ASSERT_EQ(Code(CopyInto(source, fresh)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(Contents(fresh, 4000) == expected);
  EXPECT_EQ(SetChunks(fresh, 8), SetChunks(source, 8)) << "no grain beyond the source's";
  DivuVovCheckInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_Check(fresh.c_str(), nullptr, &info)), DIVUVOV_SUCCESS);
  EXPECT_FALSE(info->errorsFound);
  DivuVov_FreeCheckInfo(info);

  /* Over a disk with data of its own where the source holds data, and beside it. */
  std::string used = dir_ / "used.plax";
  MakeSplitSparse(used);
  ASSERT_EQ(Code(WriteSparseTestDisk(used, 0, Bytes(4000, 'u'))), DIVUVOV_SUCCESS);
  std::string usedExpected = Bytes(4000, 'u');
  for (uint32_t chunk : SetChunks(source, 8)) {
    usedExpected.replace(chunk * 8 * kSector, 8 * kSector, expected, chunk * 8 * kSector,
                         8 * kSector);
  }
  ASSERT_EQ(Code(CopyInto(source, used)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(Contents(used, 4000) == usedExpected);

  /* Into flat extents of the same layout. */
  std::string flat = dir_ / "flat.plax";
  TestDiskOptions options;
  options.maxExtentSize = 1000;
  ASSERT_EQ(Code(TestCreateDisk(flat, DIVUVOV_CREATETYPE_TWOGB_FLAT, 4000, options)),
            DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(CopyInto(source, flat)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(Contents(flat, 4000) == expected);

  /* The link's checks come first and change nothing. */
  EXPECT_EQ(CopyInto(source, fresh, OPEN_RDONLY), DIVUVOV_RDONLY);
  EXPECT_EQ(CopyInto(source, fresh, OPEN_NOIO), DIVUVOV_NOIO);
}

/* A copy that cannot be written in full: the destination still opens, checks clean, and every
 * sector holds its old data or the source's. */
TEST_F(SplitDiskChunks, CloneFileCopyThatFailsPartWayLeavesAWholeDisk) {
  std::string source = dir_ / "source.plax";
  MakeSplitSparse(source);
  ASSERT_EQ(Code(WriteSparseTestDisk(source, 0, Bytes(4000, 's'))), DIVUVOV_SUCCESS);
  std::string destination = dir_ / "destination.plax";
  MakeSplitSparse(destination);
  ASSERT_EQ(Code(WriteSparseTestDisk(destination, 0, Bytes(400, 'd'))), DIVUVOV_SUCCESS);
  DivuVovError error;
  {
    FileSizeLimit limit(256 * 1024);
    error = CopyInto(source, destination);
  }
  EXPECT_NE(Code(error), DIVUVOV_SUCCESS);
  DivuVovCheckInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_Check(destination.c_str(), nullptr, &info)), DIVUVOV_SUCCESS);
  EXPECT_FALSE(info->errorsFound);
  DivuVov_FreeCheckInfo(info);
  std::string now = Contents(destination, 4000);
  size_t copied = 0;
  for (uint64_t sector = 0; sector < 4000; sector++) {
    std::string piece = now.substr(sector * kSector, kSector);
    std::string old = sector < 400 ? Bytes(1, 'd') : Bytes(1, '\0');
    EXPECT_TRUE(piece == old || piece == Bytes(1, 's')) << "sector " << sector;
    copied += piece == Bytes(1, 's') ? 1 : 0;
  }
  EXPECT_GT(copied, 0u) << "the copy stopped part-way, not at once";
  EXPECT_LT(copied, 4000u);
}

/* The positioned query of a kind that knows its map beside its native parent's: what it was
 * handed, and an answer of chunk 1 alone (or NOTSUPPORTED). */
struct PositionedSpy {
  static inline int calls = 0;
  static inline std::string parentKind;
  static inline uint64_t parentSectors = 0;
  static inline bool supported = true;
  static DivuVovError At(uintptr_t leading, Extent *, uint64_t, uint64_t, uint64_t, uint32_t,
                         BitVector *chunks, uint64_t *bytes) {
    calls++;
    auto *parent = reinterpret_cast<Extent *>(leading);
    parentKind = parent != nullptr ? parent->interface->name : "";
    parentSectors = parent != nullptr ? parent->info.numSectors : 0;
    if (!supported) {
      return DivuVov_MakeError(DIVUVOV_NOTSUPPORTED, 0, 0);
    }
    BitVector_Set(chunks, 1);
    *bytes = 0;
    return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
  }
};

/* A link with a native parent asks its extents beside the parent's extent at the same place;
 * the flag 0x1 leaves the parent out, and a parent that cannot be opened fails the query. */
TEST_F(SplitDiskChunks, NativeChildIsAskedBesideItsParentsExtent) {
  std::string parent = dir_ / "parent.plax";
  std::string child = dir_ / "child.plax";
  for (const std::string &path : {parent, child}) {
    ASSERT_EQ(Code(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 4096)),
              DIVUVOV_SUCCESS);
  }
  ASSERT_EQ(Code(WriteSparseTestDisk(child, 1000, Bytes(8, 'c'))), DIVUVOV_SUCCESS);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(child.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  char cid[16];
  snprintf(cid, sizeof cid, "%08x", TestDiskContentID(parent));
  ASSERT_EQ(Code(DivuVov_DBSet(handle, "nativeParentHint", "parent.plax")), DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(DivuVov_DBSet(handle, "nativeParentCID", cid)), DIVUVOV_SUCCESS);

  DiskLink *link = handle->chain->top->link;
  Extent *extent = link->extents->extent;
  const ExtentInterface *saved = extent->interface;
  ExtentInterface spy = *saved;
  spy.getAllocatedChunksAt = PositionedSpy::At;
  extent->interface = &spy;
  auto ask = [&](uint32_t flags, std::vector<uint32_t> *bits) {
    BitVector *map = BitVector_AllocOrPanic(32);
    uint64_t bytes = 0;
    DivuVovError error = handle->chain->interface->getAllocatedChunks(
        handle->chain, 0, 1, 128, 0, 4096, 0, 0, flags, map, &bytes);
    bits->clear();
    for (uint32_t bit = 0; bit < 32; bit++) {
      if (BitVector_Test(map, bit)) {
        bits->push_back(bit);
      }
    }
    BitVector_Free(map);
    return Code(error);
  };
  std::vector<uint32_t> bits;
  ASSERT_EQ(ask(0, &bits), DIVUVOV_SUCCESS);
  EXPECT_EQ(bits, std::vector<uint32_t>{1}) << "the positioned answer stands";
  EXPECT_EQ(PositionedSpy::calls, 1);
  EXPECT_EQ(PositionedSpy::parentKind, "sparse");
  EXPECT_EQ(PositionedSpy::parentSectors, 4096u);

  ASSERT_EQ(ask(0x1, &bits), DIVUVOV_SUCCESS);
  EXPECT_EQ(bits, std::vector<uint32_t>{7}) << "without the parent: the extent's own map";
  EXPECT_EQ(PositionedSpy::calls, 1);

  PositionedSpy::supported = false;
  ASSERT_EQ(ask(0, &bits), DIVUVOV_SUCCESS);
  EXPECT_EQ(bits, std::vector<uint32_t>{7}) << "NOTSUPPORTED falls back to the extent's own map";
  EXPECT_EQ(PositionedSpy::calls, 2);

  extent->interface = saved;
  ASSERT_EQ(ask(0, &bits), DIVUVOV_SUCCESS);
  EXPECT_EQ(bits, std::vector<uint32_t>{7}) << "the shared default does not claim every chunk";

  ASSERT_EQ(rename(parent.c_str(), (dir_ / "gone.plax").c_str()), 0);
  {
    LogCapture log;
    EXPECT_NE(ask(0, &bits), DIVUVOV_SUCCESS);
    EXPECT_TRUE(log.Saw("Cannot open parent '"));
  }
  EXPECT_EQ(ask(0x1, &bits), DIVUVOV_SUCCESS);
  DivuVov_Close(handle);
}

}  // namespace
