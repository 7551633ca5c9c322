/*
 * Listing the extent files of a disk.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "diskLibTestSupport.h"
#include "divuVov.h"

namespace {

// Checks DivuVov_EnumExtents against disks written by hand: a test puts descriptor text, and raw
// extent files where it needs them, into a temporary directory and enumerates with Collect as the
// callback. The vector passed as the opaque data pointer gains one Listed per callback, and the
// test compares it with what it expects. The fixture initialises the library before each test body
// and shuts it down afterwards.
struct Listed {
  std::string name;
  uint32_t count;
  uint32_t index;
  bool operator==(const Listed &other) const {
    return name == other.name && count == other.count && index == other.index;
  }
};

void Collect(void *data, const char *name, uint32_t count, uint32_t index) {
  static_cast<std::vector<Listed> *>(data)->push_back({name, count, index});
}

void WriteText(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Both extents and parent go in verbatim, so each line in them must bring its own newline.
std::string Descriptor(const std::string &createType, const std::string &extents,
                       const std::string &parent = "parentCID=ffffffff\n") {
  return "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=12345678\n" + parent +
         "createType=\"" + createType + "\"\n\n# Extent description\n" + extents +
         "\n# The Disk Data Base \n#DDB\n\nddb.adapterType = \"lsilogic\"\n";
}

class DiskExtentEnum : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DivuVov_Init()); }
  void TearDown() override { DivuVov_Exit(); }
  TempDir dir_;
};

TEST_F(DiskExtentEnum, ListsTheFileExtentsOfOneLink) {
  WriteText(dir_ / "a.img", std::string(16 * 512, '\0'));
  WriteText(dir_ / "b.img", std::string(32 * 512, '\0'));
  std::string disk = dir_ / "disk.plax";
  WriteText(disk,
            Descriptor("custom", "RW 16 FLAT \"a.img\" 0\nRW 16 ZERO\nRW 32 FLAT \"b.img\" 0\n"));
  std::vector<Listed> listed;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_EnumExtents(disk.c_str(), nullptr, Collect, &listed)));
  // The ZERO extent has no file and is not reported, yet it counts: both entries carry a count of
  // 3, and b.img has index 2, its place in the descriptor. Names come back joined to the disk's
  // directory.
  EXPECT_EQ(listed, (std::vector<Listed>{{dir_ / "a.img", 3, 0}, {dir_ / "b.img", 3, 2}}));
}

TEST_F(DiskExtentEnum, RefusesWhatCannotBeListed) {
  std::vector<Listed> listed;
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_EnumExtents(nullptr, nullptr, Collect, &listed)),
            DIVUVOV_INVAL);
  EXPECT_TRUE(DivuVov_IsFailure(
      DivuVov_EnumExtents((dir_ / "missing.plax").c_str(), nullptr, Collect, &listed)));
  WriteText(dir_ / "garbage.plax", "this is not a disk\n");
  EXPECT_TRUE(DivuVov_IsFailure(
      DivuVov_EnumExtents((dir_ / "garbage.plax").c_str(), nullptr, Collect, &listed)));
  // The three refused calls share this vector, so an empty one shows that none of them reached the
  // callback.
  EXPECT_TRUE(listed.empty());
}

}  // namespace
