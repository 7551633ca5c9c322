/*
 * Differencing virtual hard disks on a file system that is full: a write into a hole of an
 * allocated block fails for lack of space, and the sectors it meant to cover still read as the
 * parent's, in the session and after a reopen.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "smallFileSystem.h"
#include "vhdTestSupport.h"

namespace {

using namespace vhdtest;

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

std::string ReadSector(DiskHandle *handle, uint64_t sector) {
  std::string bytes(kSector, 'x');
  EXPECT_EQ(Code(DivuVov_Read(handle, sector, 1, bytes.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  return bytes;
}

TEST(VhdOutOfSpace, AFailedWriteUnderClearBitsLeavesTheParentsData) {
  SmallFileSystem fs(4 * 1024 * 1024);
  if (!fs.mounted()) {
    GTEST_SKIP() << fs.reason();
  }
  ASSERT_TRUE(DivuVov_Init());
  const uint64_t capacity = 2048;
  DynamicVhd child(capacity, kBlock512K, kDifferencing);
  child.SetParentName("parent.vhd");
  child.AddLocator({kW2ru, Utf16("parent.vhd", false)});
  child.SetSector(0, SectorOf(500)); /* block 0 allocated; the sector below stays clear */
  /* A page of block 0's data that the file system has not stored: a write there needs space. */
  uint64_t dataStart = child.BlocksStart() + child.BitmapBytes();
  uint64_t hole = (dataStart + 4096 + 4095) / 4096 * 4096;
  uint64_t sector = (hole - dataStart) / kSector;
  DynamicVhd parent(capacity);
  parent.SetSector(sector, SectorOf(100));
  {
    std::ofstream(fs / "parent.vhd", std::ios::binary) << parent.Bytes();
    std::ofstream(fs / "child.vhd", std::ios::binary) << child.Bytes();
  }
  int fd = open((fs / "child.vhd").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(
      fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(hole), 4096), 0);
  close(fd);
  std::string before = FileBytes(fs / "child.vhd");
  ASSERT_TRUE(FillUp(fs / "ballast"));

  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open((fs / "child.vhd").c_str(), OPEN_PARENT, nullptr, &handle)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(ReadSector(handle, sector), SectorOf(100));
  std::string data = SectorOf(7);
  EXPECT_NE(Code(DivuVov_Write(handle, sector, 1, data.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  EXPECT_EQ(ReadSector(handle, sector), SectorOf(100));
  EXPECT_EQ(ReadSector(handle, 0), SectorOf(500));
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(FileBytes(fs / "child.vhd") == before);

  ASSERT_EQ(
      Code(DivuVov_Open((fs / "child.vhd").c_str(), OPEN_PARENT | OPEN_RDONLY, nullptr, &handle)),
      DIVUVOV_SUCCESS);
  EXPECT_EQ(ReadSector(handle, sector), SectorOf(100));
  DivuVov_Close(handle);
  DivuVov_Exit();
}

}  // namespace
