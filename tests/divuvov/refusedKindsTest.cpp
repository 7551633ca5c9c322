/*
 * Kinds without data on this platform: the image-library kind, which takes the image password
 * out of its line and wipes it before it refuses, and the cluster-file-system kinds.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "descriptor.h"
#include "descriptorInt.h"
#include "descriptorKinds.h"
#include "descriptorOpenInt.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "extentInterface.h"

namespace {

constexpr char kPassword[] = "Pa55-w0rd!";

class RefusedKinds : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DivuVov_Init()); }
  void TearDown() override { DivuVov_Exit(); }

  static DivuVovError Open(uint32_t typeId, char *line, uint32_t flags) {
    ExtentLineInfo info = {};
    info.openFlags = flags;
    info.access = DESCRIPTOR_ACCESS_RDONLY;
    info.numSectors = 100;
    Extent *extent = nullptr;
    DivuVovError error = ExtentInterfaceForType(typeId)->open(
        &info, line, "/images", sizeof(ExtentListNode), nullptr, &extent);
    EXPECT_EQ(extent, nullptr);
    return error;
  }

  /* Whether the bytes after the line's last newline are all zero. */
  static bool PasswordWiped(const std::vector<char> &line, size_t passwordAt) {
    for (size_t index = passwordAt; index < line.size(); index++) {
      if (line[index] != '\0') {
        return false;
      }
    }
    return true;
  }
};

std::vector<char> LineWithPassword(const std::string &name, const std::string &password,
                                   size_t *passwordAt) {
  std::string text = name + "\n" + password;
  *passwordAt = name.size() + 1;
  return std::vector<char>(text.c_str(), text.c_str() + text.size() + 1);
}

DivuVovError ThirdParty(uint32_t detail) {
  return DivuVov_MakeError(DIVUVOV_THIRDPARTY, detail, 0);
}

TEST_F(RefusedKinds, TheImageKindWipesThePasswordAndRefuses) {
  ASSERT_STREQ(ExtentInterfaceForType(EXTENT_TYPE_THIRDPARTY)->name, "v2i");
  LogCapture log;
  struct Case {
    std::string name;
    std::string password;
    uint32_t flags;
    DivuVovError expected;
  };
  for (const Case &c : {
           Case{"\"image.v2i\"", kPassword, DESCRIPTOR_OPEN_RDONLY, ThirdParty(1)},
           Case{"image.v2i", kPassword, DESCRIPTOR_OPEN_RDONLY, ThirdParty(1)},
           /* Asked for writing: refused first, the password still wiped. */
           Case{"\"image.v2i\"", kPassword, 0, ThirdParty(10)},
           /* A password that is no UTF-8 cannot be converted. */
           Case{"\"image.v2i\"", "\xff\xfe", DESCRIPTOR_OPEN_RDONLY, ThirdParty(9)},
       }) {
    size_t passwordAt = 0;
    std::vector<char> line = LineWithPassword(c.name, c.password, &passwordAt);
    ASSERT_FALSE(PasswordWiped(line, passwordAt));
    EXPECT_EQ(Open(EXTENT_TYPE_THIRDPARTY, line.data(), c.flags), c.expected) << c.name;
    EXPECT_TRUE(PasswordWiped(line, passwordAt)) << c.name;
    EXPECT_EQ(std::string(line.data()), c.name + "\n");
  }
  /* Without a password the arguments are still checked, then the open fails. */
  char plain[] = "\"image.v2i\"";
  EXPECT_EQ(Open(EXTENT_TYPE_THIRDPARTY, plain, DESCRIPTOR_OPEN_RDONLY), ThirdParty(1));
  EXPECT_STREQ(DivuVov_Err2String(ThirdParty(1)), "This functionality is not implemented");
  for (const std::string &line : log.lines()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
}

/* Opened through a descriptor, the password reaches neither the record, the log nor the name of
 * the last file that failed. */
TEST_F(RefusedKinds, ThePasswordLeavesNoTraceBehindADescriptorOpen) {
  LogCapture log;
  TempDir directory;
  std::ofstream(directory / "disk.plax") << "# Disk DescriptorFile\nversion=1\n";
  Descriptor *descriptor = DescriptorNew((directory / "disk.plax").c_str());
  std::string fileText = std::string("\"image.v2i\"\n") + kPassword;
  DescriptorAddExtent(descriptor, EXTENT_TYPE_THIRDPARTY, DESCRIPTOR_ACCESS_RDONLY, 100,
                      fileText.c_str());
  ExtentListNode *extents = nullptr;
  EXPECT_EQ(DescriptorOpenExtents(descriptor, DESCRIPTOR_OPEN_RDONLY, nullptr, nullptr, &extents),
            ThirdParty(1));
  EXPECT_EQ(extents, nullptr);
  EXPECT_EQ(std::string(descriptor->extents[0].fileText), "\"image.v2i\"\n");
  char *failed = DivuVov_GetLastFailedFile();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(strstr(failed, kPassword), nullptr) << failed;
  free(failed);
  for (const std::string &line : log.lines()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
  DescriptorFree(descriptor);
}

TEST_F(RefusedKinds, TheSevenClusterKindsRefuseOpenAndCreation) {
  struct Kind {
    uint32_t typeId;
    const char *name;
  };
  for (const Kind &kind :
       {Kind{EXTENT_TYPE_LEGACYZELT, "zeltLegacy"}, Kind{EXTENT_TYPE_ZELTSPARSE, "zeltSparse"},
        Kind{EXTENT_TYPE_ZELTRDM, "zeltRDM"}, Kind{EXTENT_TYPE_ZELTRAW, "zeltRaw"},
        Kind{EXTENT_TYPE_LEGACYZELTSPARSE, "zeltLegacySparse"},
        Kind{EXTENT_TYPE_LEGACYZELTRDM, "zeltLegacyRDM"}, Kind{EXTENT_TYPE_SESPARSE, "seSparse"}}) {
    const ExtentInterface *table = ExtentInterfaceForType(kind.typeId);
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(table->name, kind.name);
    LogCapture log;
    const char *refusal = "ZeltExtentOpen: Zelt not supported on this product.\n";
    size_t before = log.Count(refusal);
    char line[] = "\"disk-flat.bin\"";
    EXPECT_EQ(DivuVov_ErrorCode(Open(kind.typeId, line, 0)), DIVUVOV_NOTSUPPORTED) << kind.name;
    EXPECT_EQ(log.Count(refusal), before + 1) << kind.name;
    EXPECT_EQ(DivuVov_ErrorCode(table->validateCreateParams(nullptr)), DIVUVOV_NOTSUPPORTED);
    ExtentSpaceInfo space = {};
    EXPECT_EQ(DivuVov_ErrorCode(table->getSpaceInfo(nullptr, &space)), DIVUVOV_INVAL);
    ExtentFileInfo *fileInfo = nullptr;
    EXPECT_EQ(DivuVov_ErrorCode(table->getFileInfo(nullptr, &fileInfo)), DIVUVOV_INVAL);
  }
}

/* A descriptor line of a refused kind makes the whole disk fail to open. */
TEST_F(RefusedKinds, ADiskWithARefusedExtentDoesNotOpen) {
  TempDir directory;
  WritePatternFile(directory / "disk-flat.bin", 100 * 512);
  std::string path = directory / "disk.plax";
  std::ofstream(path) << "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                         "createType=\"monolithicFlat\"\n\nRW 100 FLAT \"disk-flat.bin\" 0\n";
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle)));
  DivuVov_Close(handle);
  handle = nullptr;
  std::ofstream(path) << "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                         "createType=\"monolithicFlat\"\n\nRW 100 ZELTRAW \"disk-flat.bin\"\n";
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle)),
            DIVUVOV_NOTSUPPORTED);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(RefusedKinds, TheZeltKindCreatesAndDescribesButDoesNotOpen) {
  const ExtentInterface *zelt = ExtentInterfaceForType(EXTENT_TYPE_ZELT);
  ASSERT_NE(zelt, nullptr);
  EXPECT_STREQ(zelt->name, "zelt");
  EXPECT_EQ(zelt->open, nullptr);
  EXPECT_TRUE(DivuVov_IsSuccess(zelt->validateCreateParams(nullptr)));

  DivuVovExtentCreateParam param = {};
  std::string inDirectory = "/images/disk-flat.bin";
  param.fileName = inDirectory.data();
  param.type = EXTENT_TYPE_ZELT;
  param.backingFileOffset = 5;
  char *line = zelt->getExtentLine(&param, "/images");
  EXPECT_STREQ(line, "ZELT \"disk-flat.bin\"\n");
  free(line);
  line = zelt->getExtentLine(&param, "/elsewhere");
  EXPECT_STREQ(line, "ZELT \"/images/disk-flat.bin\"\n");
  free(line);
  param.type = EXTENT_TYPE_FLAT;
  line = zelt->getExtentLine(&param, "/images");
  EXPECT_STREQ(line, "FLAT \"disk-flat.bin\" 5\n");
  free(line);

  /* The kind itself opens nothing ... */
  Extent *extent = nullptr;
  ExtentLineInfo info = {};
  EXPECT_EQ(DivuVov_ErrorCode(DescriptorOpenExtentOfType(EXTENT_TYPE_ZELT, &info, "\"x\"", ".",
                                                         nullptr, &extent)),
            DIVUVOV_NOTSUPPORTED);
  EXPECT_EQ(extent, nullptr);

  /* ... a disk's ZELT line is opened by the flat kind and reads the file's data. */
  TempDir directory;
  WritePatternFile(directory / "disk-flat.bin", 100 * 512);
  std::string path = directory / "disk.plax";
  std::ofstream(path) << "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                         "createType=\"zelt\"\n\nRW 100 ZELT \"disk-flat.bin\"\n";
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle)));
  std::string sectors(2 * 512, '\0');
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Read(handle, 98, 2, sectors.data(), nullptr, nullptr)));
  EXPECT_EQ(sectors, PatternBytes(98 * 512, 2 * 512));
  DivuVov_Close(handle);
}

TEST_F(RefusedKinds, NoLegacyClusterFilesAndNoOffloadedCombine) {
  TempDir directory;
  WritePatternFile(directory / "file", 4096);
  std::string path = directory / "file";
  EXPECT_FALSE(ZeltIsLegacyFile(path.c_str()));
  EXPECT_FALSE(ZeltIsLegacySparseFile(path.c_str()));
  EXPECT_FALSE(ZeltIsLegacyRDMFile(path.c_str()));
  EXPECT_EQ(DivuVov_ErrorCode(DivuVovNativeCombine(nullptr, 0, 2)), DIVUVOV_NOTSUPPORTED);
}

}  // namespace
