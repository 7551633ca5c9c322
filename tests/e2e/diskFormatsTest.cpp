/*
 * A partition mounted from a disk of every format the project reads, and its files read: the
 * same ext4 image written as a flat disk, a fixed and a dynamic virtual hard disk and a
 * Parallels image.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../divuvov/vhdTestSupport.h"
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

bool IsZero(const std::string &bytes, size_t offset, size_t length) {
  for (size_t i = offset; i < offset + length; i++) {
    if (bytes[i] != '\0') {
      return false;
    }
  }
  return true;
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
