/*
 * A partition mounted from a disk of every format the project reads, and its files read: the
 * same ext4 image written as a flat disk, a fixed and a dynamic virtual hard disk, a Parallels
 * image, and sparse, stream-optimized and split disks made by the disk library's own create.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "../divuvov/vhdTestSupport.h"
#include "diskCreateTestSupport.h"
#include "divuVov.h"
#include "divuVovError.h"
#include "e2eFixture.h"

namespace e2e {
namespace {

constexpr char kText[] = "the same file in every format\n";

/* Writes the disk named by path (without extension) from the raw image; the disk's path. */
using DiskWriter = std::function<std::string(const std::string &stem, const std::string &raw)>;

struct FormatCase {
  const char *name;
  DiskWriter write;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FormatCase &format, std::ostream *out) {
  *out << format.name;
}

bool IsZero(const std::string &bytes, size_t offset, size_t length) {
  for (size_t i = offset; i < offset + length; i++) {
    if (bytes[i] != '\0') {
      return false;
    }
  }
  return true;
}

constexpr size_t kChunk = 64 * 1024;

/* A disk of createType made by the library's create at stem.plax, written with the raw image's
 * non-zero chunks in ascending order (a stream-optimized disk only appends). */
std::string CreatedDisk(const std::string &stem, const std::string &raw, uint32_t createType,
                        uint64_t maxExtentSize = 0) {
  std::string path = stem + ".plax";
  std::string bytes = ReadWholeFile(raw);
  if (!DivuVov_Init()) {
    ADD_FAILURE() << "the disk library did not start";
    return path;
  }
  TestDiskOptions options;
  options.maxExtentSize = maxExtentSize;
  DivuVovError error = TestCreateDisk(path, createType, bytes.size() / 512, options);
  EXPECT_TRUE(DivuVov_IsSuccess(error)) << DivuVov_Err2String(error);
  DiskHandle *handle = nullptr;
  error = DivuVov_Open(path.c_str(), 0, nullptr, &handle);
  EXPECT_TRUE(DivuVov_IsSuccess(error)) << DivuVov_Err2String(error);
  for (size_t offset = 0; handle != nullptr && offset < bytes.size(); offset += kChunk) {
    if (!IsZero(bytes, offset, kChunk)) {
      error = DivuVov_Write(handle, offset / 512, kChunk / 512, bytes.data() + offset, nullptr,
                            nullptr);
      EXPECT_TRUE(DivuVov_IsSuccess(error)) << DivuVov_Err2String(error);
    }
  }
  if (handle != nullptr) {
    EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
  }
  DivuVov_Exit();
  if (maxExtentSize != 0) {
    // The descriptor and one extent file per maxExtentSize sectors.
    std::string directory = stem.substr(0, stem.rfind('/'));
    std::string name = stem.substr(stem.rfind('/') + 1);
    size_t files = 0;
    for (const std::string &entry : TestDirectoryNames(directory)) {
      files += entry.rfind(name, 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(files, 1 + bytes.size() / (maxExtentSize * 512)) << "a split disk";
  }
  return path;
}

const FormatCase kFormats[] = {
    {"Flat",
     [](const std::string &stem, const std::string &raw) {
       WriteFlatDisk(stem + ".plax", raw);
       return stem + ".plax";
     }},
    {"FixedVhd",
     [](const std::string &stem, const std::string &raw) {
       WriteWholeFile(stem + ".vhd", vhdtest::FixedVhd(ReadWholeFile(raw)));
       return stem + ".vhd";
     }},
    {"DynamicVhd",
     [](const std::string &stem, const std::string &raw) {
       std::string bytes = ReadWholeFile(raw);
       vhdtest::DynamicVhd vhd(bytes.size() / 512);
       for (size_t sector = 0; sector < bytes.size() / 512; sector++) {
         if (!IsZero(bytes, sector * 512, 512)) {
           vhd.SetSector(sector, bytes.substr(sector * 512, 512));
         }
       }
       WriteWholeFile(stem + ".vhd", vhd.Bytes());
       return stem + ".vhd";
     }},
    {"Parallels",
     [](const std::string &stem, const std::string &raw) {
       constexpr uint32_t kBlockSectors = 256;
       std::string bytes = ReadWholeFile(raw);
       uint32_t sectors = static_cast<uint32_t>(bytes.size() / 512);
       vhdtest::ParallelsImage image(kBlockSectors, sectors / kBlockSectors, sectors);
       for (uint32_t block = 0; block < sectors / kBlockSectors; block++) {
         size_t offset = static_cast<size_t>(block) * kBlockSectors * 512;
         if (!IsZero(bytes, offset, kBlockSectors * 512)) {
           image.SetBlock(block, bytes.substr(offset, kBlockSectors * 512));
         }
       }
       WriteWholeFile(stem + ".hdd", image.Bytes());
       return stem + ".hdd";
     }},
    {"MonolithicSparse",
     [](const std::string &stem, const std::string &raw) {
       return CreatedDisk(stem, raw, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE);
     }},
    {"StreamOptimized",
     [](const std::string &stem, const std::string &raw) {
       return CreatedDisk(stem, raw, DIVUVOV_CREATETYPE_STREAM_OPTIMIZED);
     }},
    {"SplitSparse",
     [](const std::string &stem, const std::string &raw) {
       // 4 MiB extents: the 16 MiB disk lies in four files.
       return CreatedDisk(stem, raw, DIVUVOV_CREATETYPE_TWOGB_SPARSE, 8192);
     }},
    {"SplitFlat",
     [](const std::string &stem, const std::string &raw) {
       return CreatedDisk(stem, raw, DIVUVOV_CREATETYPE_TWOGB_FLAT, 8192);
     }},
};

class DiskFormats : public E2eTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(DiskFormats, APartitionMountsAndItsFilesRead) {
  std::string raw = dir_ + "/image.raw";
  ASSERT_TRUE(MakeRawImage(raw, 16, {{"file.txt", kText}}));
  std::string disk = GetParam().write(dir_ + "/disk", raw);
  std::string part = MakeDirectory("part");

  ProgramResult listed = Run({"-p", disk});
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("\n 1       2048      30720 BIOS 83 Linux\n"), std::string::npos)
      << listed.out;

  ProgramResult mounted = Run({"-r", disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  EXPECT_EQ(ReadWholeFile(part + "/file.txt"), kText);
  ProgramResult unmounted = Run({"-d", part});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  EXPECT_FALSE(IsMountPoint(part));
  EXPECT_TRUE(RunFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, DiskFormats, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
