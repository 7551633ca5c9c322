/*
 * The space a disk's bottom link uses when its files lie on more than one file system: the sum of
 * what each file system holds of it, with each file's file system known by the file the disk holds
 * open rather than by what its name leads to afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "dynarray.h"
#include "file.h"
#include "flatImage.h"

namespace {

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

std::string Id(const std::string &path) {
  char *id = File_GetUniqueFileSystemID(path.c_str());
  std::string text = id != nullptr ? id : "<none>";
  free(id);
  return text;
}

/* A flat disk of two extents: one beside its descriptor, one in a directory of its own on the
 * memory file system (when that is another file system than the scratch directory's). */
class SplitDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    char pattern[] = "/dev/shm/ostrel-space-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      GTEST_SKIP() << "no directory of its own on /dev/shm";
    }
    far_ = pattern;
    if (Id(far_) == Id(dir_.path())) {
      GTEST_SKIP() << "/dev/shm is the scratch directory's file system";
    }
    descriptor_ = dir_ / "split.plax";
    nearExtent_ = dir_ / "split-f001.plax";
    farExtent_ = far_ + "/split-f002.plax";
    MakeFlatImage(nearExtent_, 24, 3);
    MakeFlatImage(farExtent_, 40, 5);
    std::ofstream(descriptor_, std::ios::binary | std::ios::trunc)
        << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
           "parentCID=ffffffff\ncreateType=\"twoGbMaxExtentFlat\"\n\n# Extent description\n"
           "RW 24 FLAT \"split-f001.plax\" 0\nRW 40 FLAT \""
        << farExtent_ << "\" 0\n\n# The Disk Data Base \n#DDB\n\n";
  }
  void TearDown() override {
    if (!far_.empty()) {
      std::filesystem::remove_all(far_);
      std::filesystem::remove_all(far_ + ".away");
    }
    DivuVov_Exit();
  }

  /* The space-used records of the bottom link, by file-system id. */
  static std::map<std::string, uint64_t> SpaceByFileSystem(DiskHandle *handle) {
    std::map<std::string, uint64_t> records;
    DynArray list;
    EXPECT_EQ(Code(DivuVov_GetSpaceUsedInfo(handle, 0, 1, true, &list)), DIVUVOV_SUCCESS);
    for (uint32_t i = 0; i < DynArray_Count(&list); i++) {
      auto *record = static_cast<DivuVovNamedSpace *>(DynArray_AddressOf(&list, i));
      records[record->name] += record->bytes;
    }
    DivuVov_FreeNamedSpace(&list);
    return records;
  }

  TempDir dir_;
  std::string far_;
  std::string descriptor_;
  std::string nearExtent_;
  std::string farExtent_;
};

TEST_F(SplitDisk, TheBottomLinkUsesWhatBothFileSystemsHoldOfIt) {
  for (uint32_t flags : {OPEN_RDONLY, 0u}) {
    SCOPED_TRACE(flags == 0 ? "open to write" : "open to read");
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(descriptor_.c_str(), flags, nullptr, &handle)), DIVUVOV_SUCCESS);
    uint64_t used = 0;
    EXPECT_EQ(Code(DivuVov_BottomLinkSpaceUsed(handle, false, &used)), DIVUVOV_SUCCESS);
    EXPECT_EQ(used, (24u + 40u) * 512);
    EXPECT_EQ(SpaceByFileSystem(handle),
              (std::map<std::string, uint64_t>{{Id(nearExtent_), 24u * 512},
                                               {Id(farExtent_), 40u * 512}}));
    DivuVov_Close(handle);
  }
}

TEST_F(SplitDisk, AFilesFileSystemIsTheOneOfTheFileHeldOpenWhereverItsNameLeadsSince) {
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(descriptor_.c_str(), OPEN_RDONLY, nullptr, &handle)),
            DIVUVOV_SUCCESS);
  std::map<std::string, uint64_t> expected = {{Id(nearExtent_), 24u * 512},
                                              {Id(farExtent_), 40u * 512}};
  // The far extent's directory swapped for a link into the scratch directory, which holds a file
  // of the same name: by its name the far extent now lies beside the descriptor.
  std::filesystem::rename(far_, far_ + ".away");
  std::filesystem::create_directory_symlink(dir_.path(), far_);
  MakeFlatImage(dir_ / "split-f002.plax", 40, 9);
  ASSERT_EQ(Id(farExtent_), Id(nearExtent_));
  EXPECT_EQ(SpaceByFileSystem(handle), expected);
  uint64_t used = 0;
  EXPECT_EQ(Code(DivuVov_BottomLinkSpaceUsed(handle, false, &used)), DIVUVOV_SUCCESS);
  EXPECT_EQ(used, (24u + 40u) * 512);
  DivuVov_Close(handle);
  std::filesystem::remove(far_);
}

}  // namespace
