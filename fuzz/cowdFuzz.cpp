/*
 * Legacy sparse ("COWD") files: the header with its geometry and member numbering, the grain
 * directory and tables, of a disk of one member or of two, through the public open, read and
 * write path and the disk check.
 *
 * Input (see fuzzDisk.h): the first member "disk.dsk", then the second member "disk-02.dsk".
 */
#include <string>
#include <vector>

#include "fuzzDisk.h"
#include "fuzzTarget.h"
#include "sparseDiskTestSupport.h"

namespace {

const std::vector<std::string> kFileNames = {"disk.dsk", "disk-02.dsk"};

void SetUp() {
  fuzz::SetUpDiskLibrary();
}

bool Run(const uint8_t *data, size_t size) {
  fuzz::DiskInput input = fuzz::SplitDiskInput(data, size, kFileNames.size());
  fuzz::ClearScratchDirectory();
  if (!input.files[1].empty()) {
    fuzz::WriteDiskFile(kFileNames[1], input.files[1]);
  }
  const std::string path = fuzz::WriteDiskFile(kFileNames[0], input.files[0]);
  return fuzz::DriveDisk(path, input.settings);
}

constexpr uint64_t kCapacity = 2 * 16 * 63;

void Make(const std::string &directory, uint64_t extentSectors, bool directoryOnly) {
  SparseTestDisk disk;
  disk.layout = SparseTestLayout::kLegacy;
  disk.capacity = kCapacity;
  disk.extentSectors = extentSectors;
  disk.directoryOnly = directoryOnly;
  const std::string path = directory + "/disk.dsk";
  FUZZ_CHECK(CreateSparseTestDisk(path, disk).empty());
  for (uint64_t sector : {uint64_t{0}, uint64_t{100}, kCapacity - 1}) {
    std::string data(512, static_cast<char>(sector & 0xFF));
    FUZZ_CHECK(DivuVov_IsSuccess(WriteSparseTestDisk(path, sector, data)));
  }
}

void MakeOneMember(const std::string &directory) {
  Make(directory, 0, false);
}

void MakeTwoMembers(const std::string &directory) {
  Make(directory, kCapacity / 2, true);
}

std::vector<std::string> Seeds() {
  SetUp();
  std::vector<std::string> seeds;
  const std::vector<std::string> one = fuzz::FilesMadeBy(MakeOneMember, kFileNames);
  for (uint8_t settings : {0, 1, 6}) {
    seeds.push_back(fuzz::JoinDiskInput(settings, one));
  }
  seeds.push_back(fuzz::JoinDiskInput(1, fuzz::FilesMadeBy(MakeTwoMembers, kFileNames)));
  return seeds;
}

}  // namespace

OSTREL_FUZZ_TARGET("cowd", SetUp, Run, Seeds)
