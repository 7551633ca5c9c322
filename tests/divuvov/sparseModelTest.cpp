/*
 * Sparse disks against a model: random reads and writes at random offsets and lengths (across
 * grain, table and extent boundaries), with random closes and reopens, on every sparse layout and
 * on a chain of three disks; every read must equal an in-memory image of what was written.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "sparseDiskTestSupport.h"

namespace {

// Runs a seeded random mix of writes, reads and reopens on one disk and copies each successful
// write into a flat string that the reads are compared with. The model picks ranges, makes data
// and decides which writes an append-only disk may take, while the test body owns the handle. All
// draws come from one random engine, so adding or moving one changes the later steps of a case.
// The lower disks of a chain are filled first, into the same string.
constexpr uint64_t kSector = 512;

struct ModelCase {
  const char *name;
  SparseTestLayout layout;
  uint64_t capacity;
  uint64_t grainSize;
  uint64_t extentSectors;
  uint32_t gtesPerGT;
  bool directoryOnly;
  uint32_t chainLinks; /* disks in the chain, the model's disk on top */
  uint32_t operations;
  uint32_t seed;
};

// Small tables make boundaries frequent: 64 entries of 16-sector grains cover 1024 sectors, so a
// 1500-sector range has to cross into another table. Split has 20000 sectors in extents of 6000,
// which leaves 2000 for the fourth.
const ModelCase kCases[] = {
    {"Monolithic", SparseTestLayout::kMonolithic, 20000, 16, 0, 64, false, 1, 2500, 11},
    {"Split", SparseTestLayout::kSplit, 20000, 16, 6000, 64, false, 1, 2500, 12},
    {"StreamOptimized", SparseTestLayout::kStreamOptimized, 6000, 16, 0, 64, false, 1, 1500, 13},
    {"Legacy", SparseTestLayout::kLegacy, 24000, 8, 13000, 0, true, 1, 2500, 14},
    {"ThreeLevelChain", SparseTestLayout::kMonolithic, 20000, 16, 0, 64, false, 3, 2500, 15},
};

void PrintTo(const ModelCase &model, std::ostream *out) {
  *out << model.name;
}

class Model {
 public:
  // Keeps a reference to the case and a pointer to the engine, so both must outlive the model. The
  // extra element of allocated_ covers a last grain cut short by the capacity: 100 sectors of
  // 16-sector grains need 100 / 16 + 1 = 7.
  Model(const ModelCase &model, std::mt19937 *random)
      : case_(model),
        random_(random),
        image_(model.capacity * kSector, '\0'),
        allocated_(model.capacity / model.grainSize + 1, false) {}

  uint64_t Uniform(uint64_t low, uint64_t high) {
    return std::uniform_int_distribution<uint64_t>(low, high)(*random_);
  }

  /* A range that mostly stays near a grain, sometimes spans tables or extent files. */
  void PickRange(uint64_t *start, uint64_t *count) {
    uint64_t roll = Uniform(0, 99);
    // Three rolls in four stay within three grains, 22 percent reach up to 1500 sectors and 3
    // percent up to 4000. The count is then capped by what is left after start, so a start of
    // 19990 on a 20000-sector disk allows 1 to 10 sectors.
    uint64_t longest = roll < 75 ? 3 * case_.grainSize : roll < 97 ? 1500 : 4000;
    *start = Uniform(0, case_.capacity - 1);
    *count = Uniform(1, std::min(longest, case_.capacity - *start));
  }

  /* count sectors of data in the scratch buffer: zeros now and then, else random bytes. */
  const char *Data(uint64_t count, bool allowZeros) {
    size_t bytes = count * kSector;
    // The buffer only grows, and the pointer handed out holds this data only until the next call,
    // so a caller has to write and apply it before asking for more.
    scratch_.resize(std::max(scratch_.size(), bytes));
    if (allowZeros && Uniform(0, 99) < 15) {
      memset(scratch_.data(), 0, bytes);
      return scratch_.data();
    }
    uint64_t state = (*random_)() | static_cast<uint64_t>((*random_)()) << 32;
    for (size_t at = 0; at < bytes; at += 8) {
      state += 0x9E3779B97F4A7C15ull;
      uint64_t word = state;
      word = (word ^ (word >> 30)) * 0xBF58476D1CE4E5B9ull;
      word = (word ^ (word >> 27)) * 0x94D049BB133111EBull;
      word ^= word >> 31;
      memcpy(scratch_.data() + at, &word, 8);
    }
    /* No sector of an append-only disk's data is all zero: zero pieces allocate nothing. */
    for (uint64_t sector = 0; sector < count; sector++) {
      scratch_[sector * kSector] = 1;
    }
    return scratch_.data();
  }

  /* Whether an append-only disk takes this write: every grain it touches is new or the one
   * written last. Records the grains it allocates. */
  bool TakeAppend(uint64_t start, uint64_t count) {
    uint64_t first = start / case_.grainSize;
    uint64_t last = (start + count - 1) / case_.grainSize;
    // Works on a copy so that a refused range changes nothing. With grain 5 written last, a write
    // over grains 5 to 7 passes if 6 and 7 are new, while one over grains 4 and 5 fails if 4 is
    // allocated.
    int64_t lastWritten = lastGrain_;
    for (uint64_t grain = first; grain <= last; grain++) {
      if (allocated_[grain] && static_cast<int64_t>(grain) != lastWritten) {
        return false;
      }
      lastWritten = static_cast<int64_t>(grain);
    }
    // Grains are marked only once the whole range has passed, and the caller must then do the
    // write, or the record runs ahead of the disk.
    for (uint64_t grain = first; grain <= last; grain++) {
      allocated_[grain] = true;
    }
    lastGrain_ = static_cast<int64_t>(last);
    return true;
  }

  void Apply(uint64_t start, uint64_t count, const char *data) {
    memcpy(&image_[start * kSector], data, count * kSector);
  }
  const std::string &image() const { return image_; }

 private:
  const ModelCase &case_;
  std::mt19937 *random_;
  std::string image_;
  std::vector<bool> allocated_;
  // No grain equals -1, so nothing counts as last written at first. Reopens don't reset it: the
  // disk must still take more data for its last grain after a close.
  int64_t lastGrain_ = -1;
  std::vector<char> scratch_;
};

SparseTestDisk DiskOf(const ModelCase &model, const std::string &parent) {
  SparseTestDisk disk;
  disk.layout = model.layout;
  disk.capacity = model.capacity;
  disk.grainSize = model.grainSize;
  disk.extentSectors = model.extentSectors;
  disk.gtesPerGT = model.gtesPerGT;
  disk.directoryOnly = model.directoryOnly;
  disk.parentPath = parent;
  return disk;
}

// got must be at least as long as want. With start 100, a difference at index 1030 is reported as
// sector 102, byte 6.
std::string FirstDifference(const std::string &got, const std::string &want, uint64_t start) {
  for (size_t i = 0; i < want.size(); i++) {
    if (got[i] != want[i]) {
      return "first difference at sector " + std::to_string(start + i / kSector) + " byte " +
             std::to_string(i % kSector);
    }
  }
  return "";
}

class SparseModelTest : public ::testing::TestWithParam<ModelCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(DivuVov_Init()); }
  void TearDown() override { DivuVov_Exit(); }
  TempDir dir_;
};

TEST_P(SparseModelTest, EveryReadMatchesTheModel) {
  const ModelCase &model = GetParam();
  std::mt19937 random(model.seed);
  Model reference(model, &random);

  /* The disks below the model's disk hold data of their own, written through their own opens. */
  std::string parent;
  // One link runs this loop zero times, three links make level0 and level1. Each level writes over
  // the same image, as its data hides that of the level below.
  for (uint32_t level = 0; level + 1 < model.chainLinks; level++) {
    std::string path = dir_ / ("level" + std::to_string(level) + ".plax");
    ASSERT_EQ(CreateSparseTestDisk(path, DiskOf(model, parent)), "");
    DiskHandle *handle = nullptr;
    ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(path.c_str(), OPEN_PARENT, nullptr, &handle)));
    for (int write = 0; write < 60; write++) {
      uint64_t start = 0;
      uint64_t count = 0;
      reference.PickRange(&start, &count);
      const char *data = reference.Data(count, true);
      ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Write(handle, start, count, data, nullptr, nullptr)));
      reference.Apply(start, count, data);
    }
    ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
    parent = path;
  }
  std::string path = dir_ / "disk.plax";
  ASSERT_EQ(CreateSparseTestDisk(path, DiskOf(model, parent)), "");

  bool appendOnly = model.layout == SparseTestLayout::kStreamOptimized;
  DiskHandle *handle = nullptr;
  auto open = [&]() {
    DivuVovError error = DivuVov_Open(path.c_str(), OPEN_PARENT, nullptr, &handle);
    ASSERT_TRUE(DivuVov_IsSuccess(error)) << DivuVov_Err2String(error);
  };
  open();
  std::vector<char> readBuffer;
  uint32_t reads = 0;
  uint32_t writes = 0;
  uint32_t reopens = 0;
  for (uint32_t step = 0; step < model.operations; step++) {
    uint64_t roll = reference.Uniform(0, 99);
    if (roll < 4) {
      ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle))) << "step " << step;
      open();
      reopens++;
      continue;
    }
    uint64_t start = 0;
    uint64_t count = 0;
    reference.PickRange(&start, &count);
    if (roll < 50) {
      if (appendOnly && !reference.TakeAppend(start, count)) {
        continue;
      }
      const char *data = reference.Data(count, !appendOnly);
      DivuVovError error = DivuVov_Write(handle, start, count, data, nullptr, nullptr);
      ASSERT_TRUE(DivuVov_IsSuccess(error)) << "step " << step << " write " << start << "+" << count
                                            << ": " << DivuVov_Err2String(error);
      reference.Apply(start, count, data);
      writes++;
    } else {
      readBuffer.resize(std::max(readBuffer.size(), count * kSector));
      // The filler exposes bytes that a successful read leaves untouched, even where the image
      // holds zeros.
      memset(readBuffer.data(), 'x', count * kSector);
      DivuVovError error = DivuVov_Read(handle, start, count, readBuffer.data(), nullptr, nullptr);
      ASSERT_TRUE(DivuVov_IsSuccess(error)) << "step " << step << ": " << DivuVov_Err2String(error);
      const char *want = reference.image().data() + start * kSector;
      ASSERT_TRUE(memcmp(readBuffer.data(), want, count * kSector) == 0)
          << "step " << step << " read " << start << "+" << count << ": "
          << FirstDifference(std::string(readBuffer.data(), count * kSector),
                             std::string(want, count * kSector), start);
      reads++;
    }
  }
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
  // Guards against a run that tests little: 2500 operations give about 1250 reads and 1150 writes
  // against a floor of 625. Append-only writes get a low floor since refused ranges use up a step
  // without writing.
  EXPECT_GT(reads, model.operations / 4);
  EXPECT_GT(writes, appendOnly ? 20u : model.operations / 4);
  EXPECT_GT(reopens, 10u);

  /* Everything, once more, through a read-only open. */
  ASSERT_TRUE(
      DivuVov_IsSuccess(DivuVov_Open(path.c_str(), OPEN_PARENT | OPEN_RDONLY, nullptr, &handle)));
  std::string all(model.capacity * kSector, 'x');
  ASSERT_TRUE(
      DivuVov_IsSuccess(DivuVov_Read(handle, 0, model.capacity, all.data(), nullptr, nullptr)));
  // Compared with == inside EXPECT_TRUE so that a failure prints one position and not two strings
  // of several megabytes.
  EXPECT_TRUE(all == reference.image()) << FirstDifference(all, reference.image(), 0);
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SparseModelTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ModelCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
