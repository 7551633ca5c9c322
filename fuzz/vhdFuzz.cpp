/*
 * Virtual hard disks: the footer (at the end, or one byte short), the dynamic header, the block
 * allocation table, the sector bitmaps and, for differencing disks, the parent's name and
 * locators, through the public open, read and write path.
 *
 * Input (see fuzzDisk.h): the disk "disk.vhd", then the file "parent.vhd" that its locators
 * may name.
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
  fuzz::DiskInput input = fuzz::SplitDiskInput(data, size, 2);
  fuzz::ClearScratchDirectory();
  const std::string path = fuzz::WriteDiskFile("disk.vhd", input.files[0]);
  if (!input.files[1].empty()) {
    fuzz::WriteDiskFile("parent.vhd", input.files[1]);
  }
  return fuzz::ExerciseDisk(path, (input.settings & 1) != 0, fuzz::OpensParents(input.settings));
}

std::vector<std::string> Seeds() {
  using namespace vhdtest;
  std::vector<std::string> seeds;
  // Fixed disks, with the whole footer and with the short one.
  std::string data;
  for (uint64_t sector = 0; sector < 16; sector++) {
    data += SectorOf(sector);
  }
  seeds.push_back(fuzz::JoinDiskInput(0, {FixedVhd(data)}));
  seeds.push_back(fuzz::JoinDiskInput(1, {FixedVhd(data, true)}));

  // Dynamic disks: two blocks allocated out of order, and one block of the larger size.
  {
    const uint64_t capacity = 3 * kBlock512K / kSector;
    DynamicVhd dynamic(capacity);
    dynamic.SetSector(capacity - 1, SectorOf(1));
    dynamic.SetSector(3, SectorOf(2));
    seeds.push_back(fuzz::JoinDiskInput(0, {dynamic.Bytes()}));
  }
  {
    const uint64_t capacity = 3 * kBlock2M / kSector;
    DynamicVhd dynamic(capacity, kBlock2M);
    dynamic.SetSector(capacity / 2, SectorOf(3));
    seeds.push_back(fuzz::JoinDiskInput(1, {dynamic.Bytes()}));
  }

  // A differencing disk over a dynamic parent, found through its locators.
  const uint64_t capacity = 2 * kBlock512K / kSector;
  DynamicVhd parent(capacity);
  parent.SetSector(0, SectorOf(10));
  parent.SetSector(capacity - 1, SectorOf(11));
  DynamicVhd child(capacity, kBlock512K, kDifferencing);
  child.SetParentName("parent.vhd");
  child.AddLocator({kW2ru, Utf16(".\\parent.vhd", false)});
  child.AddLocator({kW2ku, Utf16("C:\\vms\\parent.vhd", false)});
  child.SetSector(1, SectorOf(12));
  child.SetHiddenSector(2, SectorOf(13));
  seeds.push_back(fuzz::JoinDiskInput(0, {child.Bytes(), parent.Bytes()}));
  seeds.push_back(fuzz::JoinDiskInput(1, {child.Bytes(true), parent.Bytes()}));
  return seeds;
}

}  // namespace

OSTREL_FUZZ_TARGET("vhd", SetUp, Run, Seeds)
