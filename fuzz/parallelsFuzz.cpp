/*
 * The other vendor's 2.x sparse images: the 64-byte header (signature, geometry, block size and
 * count, total sectors) and the block table, through the public open and read path.
 *
 * Input (see fuzzDisk.h): the image "disk.hdd".
 */
#include <string>
#include <vector>

#include "fuzzDisk.h"
#include "fuzzTarget.h"
#include "vhdTestSupport.h"

namespace {

void SetUp() {
  fuzz::SetUpDiskLibrary();
}

bool Run(const uint8_t *data, size_t size) {
  fuzz::DiskInput input = fuzz::SplitDiskInput(data, size, 1);
  const std::string path = fuzz::WriteDiskFile("disk.hdd", input.files[0]);
  return fuzz::ExerciseDisk(path, (input.settings & 1) != 0, fuzz::OpensParents(input.settings));
}

std::vector<std::string> Seeds() {
  using namespace vhdtest;
  std::vector<std::string> seeds;
  ParallelsImage image(8, 6, 48);
  image.SetGeometry(2, 3);
  for (uint32_t block : {0u, 2u, 5u}) {
    std::string blockData;
    for (uint64_t sector = 0; sector < 8; sector++) {
      blockData += SectorOf(block * 8 + sector);
    }
    image.SetBlock(block, blockData);
  }
  seeds.push_back(fuzz::JoinDiskInput(0, {image.Bytes()}));
  seeds.push_back(fuzz::JoinDiskInput(1, {image.Bytes()}));
  ParallelsImage large(2048, 4, 8000);
  large.SetBlock(3, SectorOf(7));
  seeds.push_back(fuzz::JoinDiskInput(0, {large.Bytes()}));
  return seeds;
}

}  // namespace

OSTREL_FUZZ_TARGET("parallels", SetUp, Run, Seeds)
