/*
 * A create in a directory that runs out of space: on a small tmpfs that the test mounts, the file
 * system fills up while the create runs; every file the create made is removed, and nothing else.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "fileIO.h"
#include "smallFileSystem.h"

namespace {

struct Filler {
  std::string path;
  uint64_t fillAtDone; /* fill on the first report at or past this many sectors */
  bool filled = false;
};

bool FillOnProgress(void *data, uint64_t done, uint64_t /* total */) {
  auto *filler = static_cast<Filler *>(data);
  if (!filler->filled && done >= filler->fillAtDone) {
    filler->filled = FillUp(filler->path);
  }
  return true;
}

TEST(DiskCreateOutOfSpace, RemovesEveryFileItMadeAndNothingElse) {
  struct Case {
    const char *name;
    uint32_t createType;
    uint64_t fillAtDone; /* 1: while the first extent is filled; total: before the descriptor */
  } cases[] = {
      {"split flat, while filling extents", DIVUVOV_CREATETYPE_TWOGB_FLAT, 1},
      {"split flat, before the descriptor", DIVUVOV_CREATETYPE_TWOGB_FLAT, 4096},
      {"monolithic flat, while filling", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 1},
  };
  ASSERT_TRUE(DivuVov_Init());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SmallFileSystem fs(8 * 1024 * 1024);
    if (!fs.mounted()) {
      DivuVov_Exit();
      GTEST_SKIP() << fs.reason();
    }
    WritePatternFile(fs / "keep.dat", 4096);
    Filler filler{fs / "ballast", c.fillAtDone};
    TestDiskOptions options;
    options.preallocate = true;
    options.maxExtentSize = 1024;
    options.progress = FillOnProgress;
    options.progressData = &filler;
    DivuVovError error = TestCreateDisk(fs / "disk.plax", c.createType, 4096, options);
    ASSERT_TRUE(filler.filled) << "the file system did not fill up";
    /* Out of space as the file layer tells it, or as the descriptor writer's errno. */
    bool noSpace = DivuVov_ErrorCode(error) == DIVUVOV_NOSPACE ||
                   (DivuVov_ErrorCode(error) == DIVUVOV_FILEIO &&
                    ((error >> 12) & 0xF) == FILEIO_WRITE_ERROR_NOSPC);
    EXPECT_TRUE(noSpace) << DivuVov_Err2String(error) << " " << error;
    EXPECT_EQ(TestDirectoryNames(fs.path()), (std::vector<std::string>{"ballast", "keep.dat"}));
    EXPECT_EQ(FileBytes(fs / "keep.dat"), PatternBytes(0, 4096));
  }
  DivuVov_Exit();
}

/* The free-space check refuses before a byte is written when the space is short from the
 * start. */
TEST(DiskCreateOutOfSpace, ShortSpaceIsRefusedBeforeAnythingIsMade) {
  SmallFileSystem fs(2 * 1024 * 1024);
  if (!fs.mounted()) {
    GTEST_SKIP() << fs.reason();
  }
  ASSERT_TRUE(DivuVov_Init());
  TestDiskOptions options;
  options.preallocate = true;
  DivuVovError error =
      TestCreateDisk(fs / "disk.plax", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 8192, options);
  EXPECT_EQ(DivuVov_ErrorCode(error), DIVUVOV_NOSPACE);
  EXPECT_TRUE(TestDirectoryNames(fs.path()).empty());
  DivuVov_Exit();
}

}  // namespace
