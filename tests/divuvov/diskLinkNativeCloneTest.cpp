/*
 * Native clones of a link: the refusals that must leave every file as it was, and a clone through
 * the NAS offload plugin that cannot be had (none is loaded), which must leave nothing behind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "descriptor.h"
#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "diskLink.h"
#include "diskLinkInt.h"
#include "divuVov.h"
#include "extentInterface.h"
#include "fileIO.h"

namespace {

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

// Works on links directly, below the disk handles, so the fixture keeps every link it opened and
// closes them itself before it gives the init back.
class DiskLinkCloning : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DivuVov_Init()); }
  void TearDown() override {
    for (DiskLink *link : links_) {
      DiskLinkClose(link);
    }
    DivuVov_Exit();
  }

  /* A new disk of the type at name, opened as a link. */
  DiskLink *Make(const char *name, uint32_t createType, const TestDiskOptions &options = {}) {
    std::string path = dir_ / name;
    EXPECT_EQ(Code(TestCreateDisk(path, createType, 8192, options)), 0u) << name;
    DiskLink *link = nullptr;
    EXPECT_EQ(Code(DiskLinkOpen(path.c_str(), 0, 0, nullptr, nullptr, &link)), 0u) << name;
    if (link != nullptr) {
      links_.push_back(link);
    }
    return link;
  }

  /* Every file of the directory with its bytes. */
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> files;
    for (const std::string &name : TestDirectoryNames(dir_.path())) {
      files[name] = FileBytes(dir_ / name.c_str());
    }
    return files;
  }

  TempDir dir_;
  std::vector<DiskLink *> links_;
};

TEST_F(DiskLinkCloning, RefusalsLeaveEveryFileAsItWas) {
  TestDiskOptions split;
  // With 8192 sectors and at most 4096 per extent, the disk gets exactly two extents.
  split.maxExtentSize = 4096;
  DiskLink *flat = Make("flat.plax", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT);
  DiskLink *twoExtents = Make("split.plax", DIVUVOV_CREATETYPE_TWOGB_SPARSE, split);
  ASSERT_NE(flat, nullptr);
  ASSERT_NE(twoExtents, nullptr);
  ASSERT_EQ(twoExtents->extents->next != nullptr, true) << "the split disk has two extents";
  // Its content is no descriptor; the name being taken is enough for the refusal.
  WritePatternFile(dir_ / "taken.plax", 512);

  struct Case {
    const char *what;
    DiskLink *source;
    const char *destination;
    uint32_t code;
    const char *logged;
  };
  const Case cases[] = {
      {"an existing destination descriptor", flat, "taken.plax", DIVUVOV_FILEEXISTS,
       "DIVUVOV-LINK  : File '"},
      {"a source of two extents", twoExtents, "new.plax", DIVUVOV_INVAL,
       "DIVUVOV-LINK  :DiskLinkNativeClone: Multiple extents are not supported : 2\n"},
      {"a kind without a native clone", flat, "new.plax", DIVUVOV_INVAL,
       "DIVUVOV-LINK  : DiskLinkNativeClone: Object Clone not get the base path for '"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Taken for each case, after the disks are made and before the clone is tried. Two cases share
    // new.plax as destination, which works because a refusal leaves no file there.
    std::map<std::string, std::string> before = Snapshot();
    std::string destination = dir_ / c.destination;
    char extentName[] = "new-flat.plax";
    DivuVovExtentCreateParam extent = {};
    extent.fileName = extentName;
    extent.access = 2;
    extent.length = 8192;
    extent.create = true;
    extent.type = EXTENT_TYPE_FLAT;
    DivuVovCreateParam params;
    // Fields not set below stay zero. The request itself is consistent, with one flat extent as
    // long as the source, so a refusal comes from what the case varies.
    memset(&params, 0, sizeof params);
    params.adapterType = DIVUVOV_ADAPTER_LSILOGIC;
    params.createType = DIVUVOV_CREATETYPE_CUSTOM;
    params.fileName = destination.c_str();
    params.custom.numExtents = 1;
    params.custom.extents = &extent;
    LogCapture log;
    DivuVovError error = DiskLinkNativeClone(c.source, &params, nullptr, nullptr);
    EXPECT_EQ(Code(error), c.code);
    if (c.code == DIVUVOV_FILEEXISTS) {
      // Compares the complete error and not just its code: it must be the one built from the file
      // layer's "exists" result.
      EXPECT_EQ(error, DivuVov_MakeErrorFromFileIO(FILEIO_OPEN_ERROR_EXIST));
    }
    EXPECT_TRUE(log.Saw(c.logged));
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(DiskLinkCloning, ZeltCloneIntoALinkOfAnotherTypeIsRefused) {
  DiskLink *flat = Make("flat.plax", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT);
  DiskLink *sparse = Make("sparse.plax", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE);
  ASSERT_NE(flat, nullptr);
  ASSERT_NE(sparse, nullptr);
  std::map<std::string, std::string> before = Snapshot();
  // The destination is an open link here, so no name is passed. A flat source and a sparse
  // destination do not match, and neither may change.
  EXPECT_EQ(Code(DiskLinkNativeZeltClone(flat, sparse, nullptr, 0, nullptr, nullptr)),
            DIVUVOV_INVAL);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(DiskLinkCloning, ZeltCloneOverAnExistingFileMakesNothing) {
  DiskLink *flat = Make("flat.plax", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT);
  ASSERT_NE(flat, nullptr);
  // Occupies the name of the extent file that belongs to clone.plax, while the descriptor's name
  // is free. The refusal must therefore come from checking the extent's name too.
  WritePatternFile(dir_ / "clone-flat.plax", 4096);
  std::map<std::string, std::string> before = Snapshot();
  LogCapture log;
  std::string destination = dir_ / "clone.plax";
  EXPECT_EQ(Code(DiskLinkNativeZeltClone(flat, nullptr, destination.c_str(), 0, nullptr, nullptr)),
            DIVUVOV_FILEEXISTS);
  EXPECT_TRUE(log.Saw("The destination file already exists.\n"));
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(DiskLinkCloning, ZeltCloneWithoutAPluginLeavesNothingBehind) {
  DiskLink *flat = Make("flat.plax", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT);
  ASSERT_NE(flat, nullptr);
  std::map<std::string, std::string> before = Snapshot();
  LogCapture log;
  std::string destination = dir_ / "clone.plax";
  // Both destination names are free this time, so the attempt gets past the checks that stop the
  // other tests and fails for want of a plugin.
  EXPECT_EQ(Code(DiskLinkNativeZeltClone(flat, nullptr, destination.c_str(), 0, nullptr, nullptr)),
            DIVUVOV_NOTSUPPORTED);
  EXPECT_TRUE(
      log.Saw("DIVUVOV-LINK  : DiskLinkNativeZeltCloneNew: Failed to create native clone '"));
  EXPECT_EQ(Snapshot(), before) << "the source keeps its entries and no file is made";
}

}  // namespace
