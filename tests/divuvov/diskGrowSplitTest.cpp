/*
 * Growing disks of several extents in place, and what a grow keeps: the handle handed back
 * reaches the new sectors, a change tracker goes on under its own name with its history, a disk
 * named by a relative path grows, and every rewritten file keeps its mode, owner and group. A
 * grow that fails part-way leaves the disk as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "changeTracker.h"
#include "diskChain.h"
#include "diskCreateTestSupport.h"
#include "diskHandleInt.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "extentInterface.h"
#include "logToStderr.h"
#include "sparseDiskTestSupport.h"

namespace {

constexpr uint64_t kSector = 512;

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

std::string Data(uint64_t sectors, uint32_t seed) {
  std::string bytes(sectors * kSector, '\0');
  for (size_t i = 0; i < bytes.size(); i++) {
    bytes[i] = static_cast<char>((i * 31 + seed * 7 + i / kSector) | 1);
  }
  return bytes;
}

uint64_t FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

class DiskGrowSplit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("GROW_LOG") != nullptr) {
      TestLogToStderr();
    }
    ASSERT_TRUE(DivuVov_Init());
    DivuVovTestDataCacheOff();
  }
  void TearDown() override {
    divuVovMiscOptions.splitFlatExtentSectors = savedFlat_;
    divuVovMiscOptions.splitSparseExtentSectors = savedSparse_;
    DivuVov_Exit();
  }

  /* Capacity of the disk, and that it reads data at sector 0 and zeros in the sectors beyond
   * the data up to its end. */
  void Expect(const std::string &path, uint64_t capacity, const std::string &data) {
    DiskHandle *handle = nullptr;
    DivuVovInfo *info = nullptr;
    ASSERT_EQ(Code(DivuVov_OpenWithInfo(path.c_str(), OPEN_RDONLY, nullptr, &handle, &info)),
              DIVUVOV_SUCCESS);
    EXPECT_EQ(info->capacity, capacity);
    DivuVov_FreeInfo(info);
    std::string all(capacity * kSector, '\x55');
    ASSERT_EQ(Code(DivuVov_Read(handle, 0, capacity, all.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    EXPECT_TRUE(all.substr(0, data.size()) == data) << "the disk's data stays";
    EXPECT_TRUE(all.substr(data.size()) == std::string(all.size() - data.size(), '\0'))
        << "the rest reads as zeros";
    DivuVov_Close(handle);
  }

  /* The sizes of the extents the disk's descriptor lists. */
  std::vector<uint64_t> ExtentSizes(const std::string &path) {
    std::vector<uint64_t> sizes;
    DiskHandle *handle = nullptr;
    DivuVovInfo *info = nullptr;
    EXPECT_EQ(Code(DivuVov_OpenWithInfo(path.c_str(), OPEN_NOIO, nullptr, &handle, &info)),
              DIVUVOV_SUCCESS);
    if (handle == nullptr) {
      return sizes;
    }
    DivuVov_FreeInfo(info);
    DiskChainInfo *chainInfo = nullptr;
    EXPECT_EQ(Code(handle->chain->interface->getInfo(handle->chain, &chainInfo)), DIVUVOV_SUCCESS);
    for (uint32_t i = 0; i < chainInfo->linkInfo[0]->numExtents; i++) {
      sizes.push_back(chainInfo->linkInfo[0]->extentInfo[i]->numSectors);
    }
    handle->chain->interface->freeInfo(chainInfo);
    DivuVov_Close(handle);
    return sizes;
  }

  void ExpectClean(const std::string &path) {
    DivuVovCheckInfo *info = nullptr;
    ASSERT_EQ(Code(DivuVov_Check(path.c_str(), nullptr, &info)), DIVUVOV_SUCCESS);
    EXPECT_FALSE(info->errorsFound);
    DivuVov_FreeCheckInfo(info);
  }

  TempDir dir_;
  uint64_t savedFlat_ = divuVovMiscOptions.splitFlatExtentSectors;
  uint64_t savedSparse_ = divuVovMiscOptions.splitSparseExtentSectors;
};

/* Split disks grow in place: the last flat extent fills up to the extent size, new extents are
 * added (the last one shorter), the descriptor names them, and the handle handed back reaches
 * the new end. Disks made by the library and one made by the format's rules alone. */
TEST_F(DiskGrowSplit, SplitDisksGrowInPlace) {
  struct Case {
    const char *name;
    uint32_t createType;
    bool byFormat; /* a split sparse disk written from the format description */
    uint64_t capacity;
    uint64_t grain;
    uint64_t asked;
    uint64_t grown;
    std::vector<uint64_t> before;
    std::vector<std::string> files;
    std::vector<uint64_t> after;
  } cases[] = {
      {"split flat",
       DIVUVOV_CREATETYPE_TWOGB_FLAT,
       false,
       2500,
       0,
       4200,
       4200,
       {1000, 1000, 500},
       {"disk-f001.plax", "disk-f002.plax", "disk-f003.plax", "disk-f004.plax", "disk-f005.plax",
        "disk.plax"},
       {1000, 1000, 1000, 1000, 200}},
      {"split sparse",
       DIVUVOV_CREATETYPE_TWOGB_SPARSE,
       false,
       2560,
       128,
       4101,
       4224,
       {1024, 1024, 512},
       {"disk-s001.plax", "disk-s002.plax", "disk-s003.plax", "disk-s004.plax", "disk-s005.plax",
        "disk.plax"},
       {1024, 1024, 512, 1024, 640}},
      {"split sparse of another writer",
       DIVUVOV_CREATETYPE_TWOGB_SPARSE,
       true,
       3000,
       8,
       4000,
       4000,
       {1000, 1000, 1000},
       {"disk-s001.plax", "disk-s002.plax", "disk-s003.plax", "disk-s004.plax", "disk.plax"},
       {1000, 1000, 1000, 1000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "disk.plax";
    uint64_t extent = c.before[0];
    divuVovMiscOptions.splitFlatExtentSectors = extent;
    divuVovMiscOptions.splitSparseExtentSectors = extent;
    if (c.byFormat) {
      SparseTestDisk disk;
      disk.layout = SparseTestLayout::kSplit;
      disk.capacity = c.capacity;
      disk.grainSize = c.grain;
      disk.extentSectors = extent;
      ASSERT_EQ(CreateSparseTestDisk(path, disk), "");
    } else {
      TestDiskOptions options;
      options.grainSize = c.grain;
      ASSERT_EQ(Code(TestCreateDisk(path, c.createType, c.capacity, options)), DIVUVOV_SUCCESS);
    }
    ASSERT_EQ(ExtentSizes(path), c.before);
    std::string data = Data(c.capacity, 5);
    ASSERT_EQ(Code(WriteSparseTestDisk(path, 0, data)), DIVUVOV_SUCCESS);

    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_LOCK, nullptr, &handle)), DIVUVOV_SUCCESS);
    DiskHandle *grown = nullptr;
    ASSERT_EQ(
        Code(DivuVov_GrowWithHandle(handle, nullptr, c.asked, false, nullptr, nullptr, &grown)),
        DIVUVOV_SUCCESS);
    ASSERT_NE(grown, nullptr);
    std::string tail = Data(8, 9);
    ASSERT_EQ(Code(DivuVov_Write(grown, c.grown - 8, 8, tail.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    std::string back(tail.size(), '\0');
    ASSERT_EQ(Code(DivuVov_Read(grown, c.grown - 8, 8, back.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    EXPECT_TRUE(back == tail);
    std::string zero(tail.size(), '\0');
    ASSERT_EQ(Code(DivuVov_Write(grown, c.grown - 8, 8, zero.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    ASSERT_EQ(Code(DivuVov_Close(grown)), DIVUVOV_SUCCESS);

    EXPECT_EQ(ExtentSizes(path), c.after);
    EXPECT_EQ(TestDirectoryNames(dir.path()), c.files);
    ASSERT_NO_FATAL_FAILURE(Expect(path, c.grown, data));
    if (c.createType == DIVUVOV_CREATETYPE_TWOGB_SPARSE) {
      ExpectClean(path);
    }
  }
}

/* The grow cannot be written in full: the disk keeps its extents, files, sizes and data. */
TEST_F(DiskGrowSplit, GrowThatFailsPartWayLeavesTheDiskAsItWas) {
  struct Case {
    const char *name;
    uint32_t createType;
    bool preallocate;
    uint64_t capacity;
    uint64_t limit; /* bytes a file may hold */
  } cases[] = {
      /* The last extent is zero-filled part of the way when the limit stops it. */
      {"split flat, the last extent grows", DIVUVOV_CREATETYPE_TWOGB_FLAT, true, 2500, 400000},
      /* The first new extent is made and filled part of the way. */
      {"split flat, a new extent", DIVUVOV_CREATETYPE_TWOGB_FLAT, true, 3000, 400000},
      {"split sparse, a new extent", DIVUVOV_CREATETYPE_TWOGB_SPARSE, false, 3072, 2048},
      {"monolithic flat", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, true, 2500, 1500000},
  };
  divuVovMiscOptions.splitFlatExtentSectors = 1000;
  divuVovMiscOptions.splitSparseExtentSectors = 1024;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "disk.plax";
    TestDiskOptions options;
    options.preallocate = c.preallocate;
    ASSERT_EQ(Code(TestCreateDisk(path, c.createType, c.capacity, options)), DIVUVOV_SUCCESS);
    std::string data = Data(c.capacity, 3);
    ASSERT_EQ(Code(WriteSparseTestDisk(path, 0, data)), DIVUVOV_SUCCESS);
    std::vector<std::string> names = TestDirectoryNames(dir.path());
    std::vector<uint64_t> sizes;
    for (const std::string &name : names) {
      sizes.push_back(FileSize(dir / name));
    }
    std::string descriptor = FileBytes(path);
    DivuVovError error;
    {
      FileSizeLimit limit(c.limit);
      error = DivuVov_Grow(path.c_str(), nullptr, c.capacity + 3000, false, nullptr, nullptr);
    }
    EXPECT_NE(Code(error), DIVUVOV_SUCCESS);
    EXPECT_EQ(TestDirectoryNames(dir.path()), names) << "no file is left behind";
    for (size_t i = 0; i < names.size(); i++) {
      EXPECT_EQ(FileSize(dir / names[i]), sizes[i]) << names[i];
    }
    EXPECT_TRUE(FileBytes(path) == descriptor);
    ASSERT_NO_FATAL_FAILURE(Expect(path, c.capacity, data));
  }
}

/* The handle a grow hands back stands for the grown disk: no reopen is needed to reach the new
 * sectors. */
TEST_F(DiskGrowSplit, GrowWithHandleOfAFlatDiskReachesTheNewEnd) {
  std::string path = dir_ / "disk.plax";
  ASSERT_EQ(Code(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 2048)), DIVUVOV_SUCCESS);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_LOCK, nullptr, &handle)), DIVUVOV_SUCCESS);
  DiskHandle *grown = nullptr;
  ASSERT_EQ(Code(DivuVov_GrowWithHandle(handle, nullptr, 4096, false, nullptr, nullptr, &grown)),
            DIVUVOV_SUCCESS);
  ASSERT_NE(grown, nullptr);
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_GetInfo(grown, &info)), DIVUVOV_SUCCESS);
  EXPECT_EQ(info->capacity, 4096u);
  DivuVov_FreeInfo(info);
  std::string tail = Data(16, 1);
  EXPECT_EQ(Code(DivuVov_Write(grown, 4096 - 16, 16, tail.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  std::string back(tail.size(), '\0');
  EXPECT_EQ(Code(DivuVov_Read(grown, 4096 - 16, 16, back.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  EXPECT_TRUE(back == tail);
  DivuVov_Close(grown);
}

/* A disk named by a relative path with a directory grows, whatever its type. */
TEST_F(DiskGrowSplit, DiskNamedByARelativePathGrows) {
  char *saved = getcwd(nullptr, 0);
  ASSERT_NE(saved, nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  ASSERT_EQ(mkdir("gt", 0755), 0);
  divuVovMiscOptions.splitFlatExtentSectors = 1000;
  for (uint32_t type : {DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, DIVUVOV_CREATETYPE_TWOGB_FLAT,
                        DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE}) {
    SCOPED_TRACE(type);
    std::string path = "gt/disk" + std::to_string(type) + ".plax";
    ASSERT_EQ(Code(TestCreateDisk(path, type, 2048)), DIVUVOV_SUCCESS);
    std::string data = Data(2048, type);
    ASSERT_EQ(Code(WriteSparseTestDisk(path, 0, data)), DIVUVOV_SUCCESS);
    EXPECT_EQ(Code(DivuVov_Grow(path.c_str(), nullptr, 4096, false, nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    Expect(path, 4096, data);
  }
  EXPECT_EQ(chdir(saved), 0);
  free(saved);
}

/* The disk's change tracker goes on under its own name, resized, with its history; a second
 * grow works as the first. */
TEST_F(DiskGrowSplit, TrackedDiskKeepsItsTracker) {
  for (uint32_t type : {DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT}) {
    SCOPED_TRACE(type);
    TempDir dir;
    std::string path = dir / "disk.plax";
    TestDiskOptions options;
    options.changeTracking = 2;
    ASSERT_EQ(Code(TestCreateDisk(path, type, 2048, options)), DIVUVOV_SUCCESS);
    std::vector<std::string> names = TestDirectoryNames(dir.path());
    ASSERT_NE(std::find(names.begin(), names.end(), "disk-ctk.plax"), names.end());
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
    std::string data = Data(64, 2);
    ASSERT_EQ(Code(DivuVov_Write(handle, 0, 64, data.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
    DivuVovChangeId before = {};
    ASSERT_EQ(Code(DivuVov_ChangeTrackerGetState(handle, &before)), DIVUVOV_SUCCESS);
    DivuVov_Close(handle);

    for (uint64_t capacity : {4096u, 8192u}) {
      SCOPED_TRACE(capacity);
      ASSERT_EQ(Code(DivuVov_Grow(path.c_str(), nullptr, capacity, false, nullptr, nullptr)),
                DIVUVOV_SUCCESS);
      EXPECT_EQ(TestDirectoryNames(dir.path()), names) << "no tracker under another name";
      ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
      EXPECT_TRUE(DivuVov_BlockTrackIsActive(handle));
      DivuVovChangeId after = {};
      ASSERT_EQ(Code(DivuVov_ChangeTrackerGetState(handle, &after)), DIVUVOV_SUCCESS);
      EXPECT_STREQ(after.changeId, before.changeId) << "the tracker's history goes on";
      EXPECT_GE(after.sequence, before.sequence);
      DivuVovChangeQueryResult result = {};
      ASSERT_EQ(Code(DivuVov_ChangeTrackerQuery(handle, &before, &after, &result)),
                DIVUVOV_SUCCESS);
      EXPECT_EQ(result.diskSize, capacity);
      ChangeTracker_FreeChangeSet(result.changes);
      DivuVov_Close(handle);
    }
  }
}

/* A grow of a tracked sparse disk that fails part-way leaves the disk and its tracker as they
 * were: named in the disk, with their history. */
TEST_F(DiskGrowSplit, FailedGrowKeepsTheTracker) {
  std::string path = dir_ / "disk.plax";
  TestDiskOptions options;
  options.changeTracking = 2;
  ASSERT_EQ(Code(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 8192, options)),
            DIVUVOV_SUCCESS);
  std::string data = Data(4096, 4);
  ASSERT_EQ(Code(WriteSparseTestDisk(path, 0, data)), DIVUVOV_SUCCESS);
  std::vector<std::string> names = TestDirectoryNames(dir_.path());
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  DivuVovChangeId before = {};
  ASSERT_EQ(Code(DivuVov_ChangeTrackerGetState(handle, &before)), DIVUVOV_SUCCESS);
  DivuVov_Close(handle);
  DivuVovError error;
  {
    FileSizeLimit limit(FileSize(path) / 2);
    error = DivuVov_Grow(path.c_str(), nullptr, 16384, false, nullptr, nullptr);
  }
  EXPECT_NE(Code(error), DIVUVOV_SUCCESS);
  EXPECT_EQ(TestDirectoryNames(dir_.path()), names);
  ASSERT_NO_FATAL_FAILURE(Expect(path, 8192, data));
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(DivuVov_BlockTrackIsActive(handle));
  DivuVovChangeId after = {};
  ASSERT_EQ(Code(DivuVov_ChangeTrackerGetState(handle, &after)), DIVUVOV_SUCCESS);
  EXPECT_STREQ(after.changeId, before.changeId);
  DivuVov_Close(handle);
}

/* A rewritten file keeps its owner, group and access bits, never a set-ID bit: the copy a sparse
 * disk grows into, the descriptor a flat disk's grow rewrites, and the file a defragment writes.
 * The grow and the defragment are run by whoever may write the disk, often root, and a set-user-ID
 * file of another user's that root rewrote would run as that user with bytes that root wrote. */
TEST_F(DiskGrowSplit, RewrittenFilesKeepTheirOwnerAndAccessBitsAndNoSetIdBit) {
  mode_t savedMask = umask(022);
  bool root = geteuid() == 0;
  struct Case {
    const char *name;
    uint32_t createType;
    bool defragment;
  } cases[] = {
      {"grow of a sparse disk", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, false},
      {"grow of a split flat disk", DIVUVOV_CREATETYPE_TWOGB_FLAT, false},
      {"defragment", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, true},
  };
  divuVovMiscOptions.splitFlatExtentSectors = 1000;
  for (const Case &c : cases) {
    for (mode_t mode : {0664u, 04755u, 02775u, 06764u}) {
      char octal[8];
      snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
      SCOPED_TRACE(std::string(c.name) + " of mode " + octal);
      TempDir dir;
      std::string path = dir / "disk.plax";
      ASSERT_EQ(Code(TestCreateDisk(path, c.createType, 2048)), DIVUVOV_SUCCESS);
      ASSERT_EQ(Code(WriteSparseTestDisk(path, 100, Data(8, 1))), DIVUVOV_SUCCESS);
      ASSERT_EQ(Code(WriteSparseTestDisk(path, 0, Data(8, 2))), DIVUVOV_SUCCESS);
      if (root) {
        ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
      }
      ASSERT_EQ(chmod(path.c_str(), mode), 0);
      if (c.defragment) {
        DiskHandle *handle = nullptr;
        ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
        ASSERT_EQ(Code(DivuVov_Defragment(handle, nullptr, nullptr, nullptr)), DIVUVOV_SUCCESS);
        DivuVov_Close(handle);
      } else {
        ASSERT_EQ(Code(DivuVov_Grow(path.c_str(), nullptr, 4096, false, nullptr, nullptr)),
                  DIVUVOV_SUCCESS);
      }
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode & 0777);
      if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
      }
    }
  }
  umask(savedMask);
}

}  // namespace
