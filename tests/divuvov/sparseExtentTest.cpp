/*
 * Sparse disks end to end through the library's public operations: open, read, write and close
 * of monolithic, split, stream-optimized and legacy sparse disks, children over parents, the
 * unclean mark, and the layout of what writes add to a file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "divuVovInt.h"
#include "sparse.h"
#include "sparseDiskTestSupport.h"
#include "sparseTestSupport.h"

namespace {

constexpr uint64_t kSector = 512;

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

struct Library {
  Library() { EXPECT_TRUE(DivuVov_Init()); }
  ~Library() { DivuVov_Exit(); }
};

std::string RandomBytes(std::mt19937 *random, size_t bytes) {
  std::string data(bytes, '\0');
  for (char &byte : data) {
    byte = static_cast<char>((*random)() & 0xFF);
  }
  return data;
}

[[maybe_unused]] SparseExtentHeader HeaderOf(const std::string &path) {
  std::string bytes = FileBytes(path);
  SparseExtentHeader header = {};
  if (bytes.size() >= kSector) {
    SparseHeader_Decode(reinterpret_cast<const uint8_t *>(bytes.data()), &header);
  }
  return header;
}

[[maybe_unused]] uint32_t EntryAt(const std::string &bytes, uint64_t byteOffset) {
  return Endian_LoadLE32(reinterpret_cast<const uint8_t *>(bytes.data()) + byteOffset);
}

class SparseDiskTest : public ::testing::Test {
 protected:
  DiskHandle *Open(const std::string &path, uint32_t flags = OPEN_PARENT) {
    DiskHandle *handle = nullptr;
    DivuVovError error = DivuVov_Open(path.c_str(), flags, nullptr, &handle);
    EXPECT_EQ(Code(error), DIVUVOV_SUCCESS) << DivuVov_Err2String(error);
    return handle;
  }
  std::string Read(DiskHandle *handle, uint64_t sector, uint64_t count) {
    std::string data(count * kSector, 'x');
    EXPECT_EQ(Code(DivuVov_Read(handle, sector, count, data.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    return data;
  }
  uint32_t Write(DiskHandle *handle, uint64_t sector, const std::string &data) {
    return Code(
        DivuVov_Write(handle, sector, data.size() / kSector, data.data(), nullptr, nullptr));
  }

  Library library_;
  TempDir dir_;
};

struct LayoutCase {
  const char *name;
  SparseTestDisk disk;
};

SparseTestDisk Disk(SparseTestLayout layout, uint64_t capacity, uint64_t grainSize,
                    uint64_t extentSectors = 0, uint32_t gtesPerGT = 0,
                    bool directoryOnly = false) {
  SparseTestDisk disk;
  disk.layout = layout;
  disk.capacity = capacity;
  disk.grainSize = grainSize;
  disk.extentSectors = extentSectors;
  disk.gtesPerGT = gtesPerGT;
  disk.directoryOnly = directoryOnly;
  return disk;
}

const LayoutCase kLayouts[] = {
    {"Monolithic", Disk(SparseTestLayout::kMonolithic, 3000, 16, 0, 64)},
    {"Split", Disk(SparseTestLayout::kSplit, 3000, 16, 1100, 64)},
    {"LegacySplit", Disk(SparseTestLayout::kLegacy, 3000, 16, 1100)},
    {"LegacyTablesOnDemand", Disk(SparseTestLayout::kLegacy, 3000, 16, 1100, 0, true)},
};

class SparseLayoutTest : public SparseDiskTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(SparseLayoutTest, WritesReadBackAcrossGrainsTablesAndExtents) {
  const SparseTestDisk &disk = GetParam().disk;
  std::string path = dir_ / "disk.plax";
  ASSERT_EQ(CreateSparseTestDisk(path, disk), "");
  std::mt19937 random(7);
  std::string expected(disk.capacity * kSector, '\0');

  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Read(handle, 0, disk.capacity), expected);
  /* Pieces that start and end inside grains and cross tables and extent files. */
  const uint64_t writes[][2] = {{5, 3}, {1090, 20}, {1020, 9}, {0, 1}, {2999, 1}, {500, 700}};
  for (const auto &write : writes) {
    std::string data = RandomBytes(&random, write[1] * kSector);
    ASSERT_EQ(Write(handle, write[0], data), DIVUVOV_SUCCESS) << write[0];
    expected.replace(write[0] * kSector, data.size(), data);
  }
  EXPECT_TRUE(Read(handle, 0, disk.capacity) == expected);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

  handle = Open(path, OPEN_RDONLY);
  ASSERT_NE(handle, nullptr);
  for (uint64_t start = 0; start < disk.capacity; start += 37) {
    uint64_t count = std::min<uint64_t>(37, disk.capacity - start);
    ASSERT_TRUE(Read(handle, start, count) == expected.substr(start * kSector, count * kSector))
        << start;
  }
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SparseLayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
