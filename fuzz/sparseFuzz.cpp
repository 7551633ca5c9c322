/*
 * Sparse extents: the header, the embedded descriptor, grain directories and tables (redundant
 * ones too), stream-optimized files with compressed grains and their markers, split disks and
 * children over a parent, through the public open, read and write path and the disk check.
 *
 * Input (see fuzzDisk.h): the disk "disk.plax", then "disk-s001.plax" and "disk-s002.plax"
 * (the extents of a split disk) and "parent.plax" (a child's parent).
 */
#include <fstream>
#include <string>
#include <vector>

#include "fuzzDisk.h"
#include "fuzzTarget.h"
#include "sparseDiskTestSupport.h"

namespace {

const std::vector<std::string> kFileNames = {"disk.plax", "disk-s001.plax", "disk-s002.plax",
                                             "parent.plax"};

void SetUp() {
  fuzz::SetUpDiskLibrary();
}

bool Run(const uint8_t *data, size_t size) {
  fuzz::DiskInput input = fuzz::SplitDiskInput(data, size, kFileNames.size());
  fuzz::ClearScratchDirectory();
  for (size_t index = 1; index < kFileNames.size(); index++) {
    if (!input.files[index].empty()) {
      fuzz::WriteDiskFile(kFileNames[index], input.files[index]);
    }
  }
  const std::string path = fuzz::WriteDiskFile(kFileNames[0], input.files[0]);
  return fuzz::DriveDisk(path, input.settings);
}

/* Sectors of recognisable content at a few places of a disk of capacity sectors. */
void Fill(const std::string &path, uint64_t capacity) {
  for (uint64_t sector : {uint64_t{0}, uint64_t{1}, capacity / 3, capacity - 1}) {
    std::string data(512, '\0');
    for (size_t i = 0; i < data.size(); i++) {
      data[i] = static_cast<char>((sector * 31 + i) & 0xFF);
    }
    FUZZ_CHECK(DivuVov_IsSuccess(WriteSparseTestDisk(path, sector, data)));
  }
}

constexpr uint64_t kCapacity = 4096;

void MakeMonolithic(const std::string &directory) {
  SparseTestDisk disk;
  disk.capacity = kCapacity;
  disk.gtesPerGT = 16;
  FUZZ_CHECK(CreateSparseTestDisk(directory + "/disk.plax", disk).empty());
  Fill(directory + "/disk.plax", kCapacity);
}

void MakeStreamOptimized(const std::string &directory) {
  SparseTestDisk disk;
  disk.layout = SparseTestLayout::kStreamOptimized;
  disk.capacity = kCapacity;
  FUZZ_CHECK(CreateSparseTestDisk(directory + "/disk.plax", disk).empty());
  // A stream-optimized disk takes its grains in one pass of appends.
  std::string data(2 * 128 * 512, '\0');
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<char>((i * 7 / 512) & 0xFF);
  }
  FUZZ_CHECK(DivuVov_IsSuccess(WriteSparseTestDisk(directory + "/disk.plax", 0, data)));
}

void MakeSplit(const std::string &directory) {
  SparseTestDisk disk;
  disk.layout = SparseTestLayout::kSplit;
  disk.capacity = kCapacity;
  disk.extentSectors = kCapacity / 2;
  FUZZ_CHECK(CreateSparseTestDisk(directory + "/disk.plax", disk).empty());
  Fill(directory + "/disk.plax", kCapacity);
}

void MakeChild(const std::string &directory) {
  SparseTestDisk parent;
  parent.capacity = kCapacity;
  FUZZ_CHECK(CreateSparseTestDisk(directory + "/parent.plax", parent).empty());
  Fill(directory + "/parent.plax", kCapacity);
  // The parent is named as the child's own directory sees it, wherever that directory lies.
  SparseTestDisk child;
  child.layout = SparseTestLayout::kSplit;
  child.capacity = kCapacity;
  child.parentPath = directory + "/parent.plax";
  FUZZ_CHECK(CreateSparseTestDisk(directory + "/disk.plax", child).empty());
  std::ifstream in(directory + "/disk.plax", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.find(child.parentPath);
  FUZZ_CHECK(at != std::string::npos);
  text.replace(at, child.parentPath.size(), "parent.plax");
  std::ofstream(directory + "/disk.plax", std::ios::binary | std::ios::trunc) << text;
  std::string data(512, 'c');
  FUZZ_CHECK(DivuVov_IsSuccess(WriteSparseTestDisk(directory + "/disk.plax", 2, data)));
}

std::vector<std::string> Seeds() {
  SetUp();
  std::vector<std::string> seeds;
  const std::vector<std::string> monolithic = fuzz::FilesMadeBy(MakeMonolithic, kFileNames);
  for (uint8_t settings : {0, 1, 2, 6}) {
    seeds.push_back(fuzz::JoinDiskInput(settings, {monolithic[0]}));
  }
  seeds.push_back(fuzz::JoinDiskInput(0, {fuzz::FilesMadeBy(MakeStreamOptimized, kFileNames)[0]}));
  seeds.push_back(fuzz::JoinDiskInput(1, fuzz::FilesMadeBy(MakeSplit, kFileNames)));
  // A child with its parent: read, written, checked, and read alone without its parent.
  const std::vector<std::string> child = fuzz::FilesMadeBy(MakeChild, kFileNames);
  for (uint8_t settings : {0, 1, 2, 8}) {
    seeds.push_back(fuzz::JoinDiskInput(settings, child));
  }
  return seeds;
}

}  // namespace

OSTREL_FUZZ_TARGET("sparse", SetUp, Run, Seeds)
