/*
 * A synchronous read that the extents serve at once, on the caller's thread, must give exactly
 * what the queued read of the same handle gives (a read with a completion is always queued) and
 * what an in-memory image of the disk holds: over flat, zero and refused extents, sparse grains
 * that lie in the file, in the parent or nowhere, across extent, grain and grain-table
 * boundaries, and after writes (and unmaps) that change the grain tables between reads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "flatImage.h"
#include "sparseDiskTestSupport.h"

namespace {

constexpr uint64_t kSector = 512;

struct DirectReadCase {
  const char *name;
  uint64_t capacity;     /* sectors */
  uint64_t refusedStart; /* a no-access range [refusedStart, refusedEnd), else equal */
  uint64_t refusedEnd;
  bool writable; /* writes and unmaps change the disk between reads */
};

void PrintTo(const DirectReadCase &model, std::ostream *out) {
  *out << model.name;
}

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

std::string Seeded(size_t bytes, uint32_t seed) {
  std::string data(bytes, '\0');
  std::mt19937 generator(seed);
  for (char &byte : data) {
    byte = static_cast<char>(generator());
  }
  return data;
}

/* The queued read: with a completion, which may run on another thread. */
DivuVovError QueuedRead(DiskHandle *handle, uint64_t sector, uint64_t count, char *buffer) {
  struct Outcome {
    std::atomic<bool> done{false};
    DivuVovError error = 0;
  } outcome;
  DivuVovError answer = DivuVov_Read(
      handle, sector, count, buffer,
      [](void *data, DivuVovError error) {
        auto *result = static_cast<Outcome *>(data);
        result->error = error;
        result->done.store(true);
      },
      &outcome);
  EXPECT_EQ(Code(answer), DIVUVOV_ASYNC);
  while (!outcome.done.load()) {
  }
  return outcome.error;
}

class DirectReadTest : public ::testing::TestWithParam<DirectReadCase> {
 protected:
  /* Without the data cache, as the mount has it: with it every read goes through the cache. */
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    DivuVovTestDataCacheOff();
  }
  void TearDown() override {
    DivuVov_Exit();
    divuVovMiscOptions = saved_;
  }

  /* Makes the case's disk; its path, and its bytes in image_. */
  std::string Make(const std::string &name) {
    if (name == "FlatZeroAndRefusedExtents") {
      /* 64 sectors of a.bin, 32 zero sectors, 64 sectors of b.bin from its sector 8, 16 refused
       * sectors of a.bin, and a.bin again from its sector 3. */
      std::vector<uint8_t> a = MakeFlatImage(dir_ / "a.bin", 64, 1);
      std::vector<uint8_t> b = MakeFlatImage(dir_ / "b.bin", 72, 2);
      std::ofstream(dir_ / "disk.plax")
          << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
             "parentCID=ffffffff\ncreateType=\"twoGbMaxExtentFlat\"\n\n# Extent description\n"
             "RW 64 FLAT \"a.bin\" 0\nRW 32 ZERO\nRW 64 FLAT \"b.bin\" 8\n"
             "NOACCESS 16 FLAT \"a.bin\" 0\nRDONLY 40 FLAT \"a.bin\" 3\n\n#DDB\n\n";
      image_.assign(reinterpret_cast<const char *>(a.data()), a.size());
      image_ += std::string(32 * kSector, '\0');
      image_.append(reinterpret_cast<const char *>(b.data()) + 8 * kSector, 64 * kSector);
      image_ += std::string(16 * kSector, '\0');
      image_.append(reinterpret_cast<const char *>(a.data()) + 3 * kSector, 40 * kSector);
      return dir_ / "disk.plax";
    }
    /* Sparse: a parent with scattered grains, and a child with grains of its own. Grains of 16
     * sectors, tables of 32 grains: a table spans 512 sectors. */
    SparseTestDisk disk;
    disk.capacity = GetParam().capacity;
    disk.grainSize = 16;
    disk.gtesPerGT = 32;
    if (name == "SplitSparse") {
      disk.layout = SparseTestLayout::kSplit;
      disk.extentSectors = 1000; /* extent ends inside grains and tables */
    }
    std::string parent = dir_ / "parent.plax";
    EXPECT_EQ(CreateSparseTestDisk(parent, disk), "");
    image_.assign(disk.capacity * kSector, '\0');
    std::mt19937 draw(3);
    for (int i = 0; i < 40; i++) {
      uint64_t sector = draw() % (disk.capacity - 24);
      uint64_t count = 1 + draw() % 24;
      std::string data = Seeded(count * kSector, static_cast<uint32_t>(i));
      EXPECT_EQ(Code(WriteSparseTestDisk(parent, sector, data)), DIVUVOV_SUCCESS);
      image_.replace(sector * kSector, data.size(), data);
    }
    if (name != "SparseChild") {
      return parent;
    }
    disk.parentPath = parent;
    std::string child = dir_ / "child.plax";
    EXPECT_EQ(CreateSparseTestDisk(child, disk), "");
    for (int i = 0; i < 20; i++) {
      uint64_t sector = draw() % 1500; /* the child's tables cover only the start */
      uint64_t count = 1 + draw() % 24;
      std::string data = Seeded(count * kSector, static_cast<uint32_t>(100 + i));
      EXPECT_EQ(Code(WriteSparseTestDisk(child, sector, data)), DIVUVOV_SUCCESS);
      image_.replace(sector * kSector, data.size(), data);
    }
    return child;
  }

  const DivuVovMiscOptions saved_ = divuVovMiscOptions;
  TempDir dir_;
  std::string image_;
};

TEST_P(DirectReadTest, ReadsAsTheQueuedReadAndTheImage) {
  const DirectReadCase &model = GetParam();
  std::string path = Make(model.name);
  ASSERT_FALSE(HasFailure());
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), model.writable ? OPEN_PARENT : OPEN_RDONLY, nullptr,
                              &handle)),
            DIVUVOV_SUCCESS);
  std::mt19937 draw(11);
  for (int round = 0; round < 600; round++) {
    /* Mostly small reads, some long ones, some at the very end. */
    uint64_t count = round % 7 == 0 ? 1 + draw() % 300 : 1 + draw() % 16;
    count = std::min(count, model.capacity);
    uint64_t sector =
        round % 13 == 0 ? model.capacity - count : draw() % (model.capacity - count + 1);
    std::string direct(count * kSector, 'd');
    std::string queued(count * kSector, 'q');
    DivuVovError directError = DivuVov_Read(handle, sector, count, direct.data(), nullptr, nullptr);
    DivuVovError queuedError = QueuedRead(handle, sector, count, queued.data());
    bool refused = sector < model.refusedEnd && sector + count > model.refusedStart;
    SCOPED_TRACE("round " + std::to_string(round) + ": sectors " + std::to_string(sector) + "+" +
                 std::to_string(count));
    ASSERT_EQ(Code(directError), refused ? DIVUVOV_PERMISSIONS : DIVUVOV_SUCCESS);
    ASSERT_EQ(Code(queuedError), Code(directError));
    if (refused) {
      continue;
    }
    ASSERT_TRUE(direct == queued);
    ASSERT_TRUE(direct == image_.substr(sector * kSector, count * kSector));

    if (model.writable && round % 5 == 0) {
      /* New grains (and tables) between reads: the next reads see them. */
      uint64_t at = draw() % (model.capacity - 40);
      std::string data = Seeded((1 + draw() % 40) * kSector, static_cast<uint32_t>(round));
      ASSERT_EQ(
          Code(DivuVov_Write(handle, at, data.size() / kSector, data.data(), nullptr, nullptr)),
          DIVUVOV_SUCCESS);
      image_.replace(at * kSector, data.size(), data);
    }
    if (model.writable && round % 97 == 0) {
      /* What an unmapped range reads as is the queued read's to say; the direct reads after it
       * must agree. */
      uint64_t at = draw() % (model.capacity / 16 - 4) * 16;
      ASSERT_EQ(Code(DivuVov_Unmap(handle, at, 32, nullptr, nullptr, nullptr, nullptr)),
                DIVUVOV_SUCCESS);
      std::string unmapped(32 * kSector, '\0');
      ASSERT_EQ(Code(QueuedRead(handle, at, 32, unmapped.data())), DIVUVOV_SUCCESS);
      image_.replace(at * kSector, unmapped.size(), unmapped);
    }
  }
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DirectReadTest,
    ::testing::Values(DirectReadCase{"FlatZeroAndRefusedExtents", 216, 160, 176, false},
                      DirectReadCase{"MonolithicSparse", 4096, 0, 0, true},
                      DirectReadCase{"SplitSparse", 4096, 0, 0, true},
                      DirectReadCase{"SparseChild", 4096, 0, 0, true}),
    [](const ::testing::TestParamInfo<DirectReadCase> &info) { return info.param.name; });

}  // namespace
