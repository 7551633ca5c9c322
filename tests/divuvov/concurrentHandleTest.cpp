/*
 * One open disk used by several threads at once, as a FUSE server on several threads uses it:
 * every thread reads, writes (often into grains and grain tables never allocated yet, next to
 * its neighbours' sectors) and flushes through the same handle, and every read must equal an
 * in-memory image of what that thread wrote. The sectors are dealt out in small blocks by turns,
 * so the threads share grains, grain tables and the allocation of new ones while each block has
 * one writer. After the threads end, the whole disk, reopened, must equal the image.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "sparseDiskTestSupport.h"

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kBlockSectors = 4; /* the unit that one thread owns */
constexpr uint32_t kThreads = 6;
constexpr uint32_t kOperationsPerThread = 1500;

struct ConcurrentCase {
  const char *name;
  SparseTestLayout layout;
  uint64_t capacity; /* sectors */
  uint64_t grainSize;
  uint32_t gtesPerGT;
  bool filled; /* every grain allocated before the threads start */
  bool cached; /* with the library's data cache; without it (as the mount has it) reads that one
                * extent serves are done on the reading thread */
};

const ConcurrentCase kCases[] = {
    {"SparseAllocating", SparseTestLayout::kMonolithic, 16384, 16, 32, false, true},
    {"SparseAllocated", SparseTestLayout::kMonolithic, 16384, 16, 32, true, true},
    {"SplitAllocating", SparseTestLayout::kSplit, 16384, 16, 32, false, true},
    {"SparseAllocatingUncached", SparseTestLayout::kMonolithic, 16384, 16, 32, false, false},
    {"SparseAllocatedUncached", SparseTestLayout::kMonolithic, 16384, 16, 32, true, false},
    {"SplitAllocatingUncached", SparseTestLayout::kSplit, 16384, 16, 32, false, false},
};

void PrintTo(const ConcurrentCase &model, std::ostream *out) {
  *out << model.name;
}

/* The blocks of a thread, in sector numbers of their first sector. */
std::vector<uint64_t> BlocksOf(uint32_t thread, uint64_t capacity) {
  std::vector<uint64_t> blocks;
  for (uint64_t block = thread; block * kBlockSectors < capacity; block += kThreads) {
    blocks.push_back(block * kBlockSectors);
  }
  return blocks;
}

class ConcurrentHandleTest : public ::testing::TestWithParam<ConcurrentCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    if (!GetParam().cached) {
      DivuVovTestDataCacheOff();
    }
  }
  void TearDown() override {
    DivuVov_Exit();
    divuVovMiscOptions = saved_;
  }
  const DivuVovMiscOptions saved_ = divuVovMiscOptions;
  TempDir dir_;
};

TEST_P(ConcurrentHandleTest, EveryThreadReadsWhatItWrote) {
  const ConcurrentCase &model = GetParam();
  std::string path = dir_ / "disk.plax";
  SparseTestDisk disk;
  disk.layout = model.layout;
  disk.capacity = model.capacity;
  disk.grainSize = model.grainSize;
  disk.gtesPerGT = model.gtesPerGT;
  disk.extentSectors = model.layout == SparseTestLayout::kSplit ? model.capacity / 3 : 0;
  std::string image(model.capacity * kSector, '\0');
  if (model.filled) {
    ASSERT_EQ(CreateFilledSparseTestDisk(path, disk, 5, &image), "");
  } else {
    ASSERT_EQ(CreateSparseTestDisk(path, disk), "");
  }

  DiskHandle *handle = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(path.c_str(), 0, nullptr, &handle)));
  std::atomic<uint32_t> failures{0};
  std::vector<std::string> firstFailure(kThreads);
  std::vector<std::thread> threads;
  for (uint32_t thread = 0; thread < kThreads; thread++) {
    threads.emplace_back([&, thread]() {
      std::mt19937 random(100 + thread);
      std::vector<uint64_t> blocks = BlocksOf(thread, model.capacity);
      std::vector<char> buffer(kBlockSectors * kSector);
      auto fail = [&](const std::string &what) {
        if (failures.fetch_add(1) == 0 || firstFailure[thread].empty()) {
          firstFailure[thread] = what;
        }
      };
      for (uint32_t step = 0; step < kOperationsPerThread; step++) {
        uint64_t sector = blocks[random() % blocks.size()];
        char *expected = &image[sector * kSector];
        uint32_t roll = random() % 100;
        if (roll < 45) {
          for (char &byte : buffer) {
            byte = static_cast<char>(random());
          }
          DivuVovError error =
              DivuVov_Write(handle, sector, kBlockSectors, buffer.data(), nullptr, nullptr);
          if (DivuVov_IsFailure(error)) {
            fail("write at sector " + std::to_string(sector) + ": " + DivuVov_Err2String(error));
            return;
          }
          memcpy(expected, buffer.data(), buffer.size());
        } else if (roll < 97) {
          DivuVovError error =
              DivuVov_Read(handle, sector, kBlockSectors, buffer.data(), nullptr, nullptr);
          if (DivuVov_IsFailure(error)) {
            fail("read at sector " + std::to_string(sector) + ": " + DivuVov_Err2String(error));
            return;
          }
          if (memcmp(buffer.data(), expected, buffer.size()) != 0) {
            fail("read at sector " + std::to_string(sector) + " differs from the image");
            return;
          }
        } else if (DivuVov_IsFailure(DivuVov_Flush(handle))) {
          fail("flush failed");
          return;
        }
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  for (const std::string &failure : firstFailure) {
    EXPECT_EQ(failure, "");
  }
  ASSERT_EQ(failures.load(), 0u);
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));

  std::string stored;
  ASSERT_TRUE(DivuVov_IsSuccess(ReadSparseTestDisk(path, 0, model.capacity, &stored)));
  ASSERT_EQ(stored.size(), image.size());
  EXPECT_TRUE(stored == image) << "the reopened disk differs from the image";
}

INSTANTIATE_TEST_SUITE_P(Layouts, ConcurrentHandleTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ConcurrentCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
