/*
 * Shrink and defragment of a sparse disk whose file system has no room for the copy: the copy
 * goes to the other directory the caller names (a second small tmpfs mounted here) and comes
 * back beside the old file before it replaces it. Where there is room nowhere, or a write
 * fails part-way through the copy or the copy back, the old file stays as it was and nothing
 * is left behind.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "logCollector.h"
#include "smallFileSystem.h"
#include "sparseDiskTestSupport.h"

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kGrain = 8;
constexpr uint64_t kGrains = 256;
constexpr uint64_t kPage = 4096;
const char kSuffix[] = ".dfgshkgrw-tmp";

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

uint64_t Round(uint64_t value, uint64_t unit) {
  return (value + unit - 1) / unit * unit;
}

std::vector<std::string> Names(const std::string &directory) {
  std::vector<std::string> names;
  DIR *dir = opendir(directory.c_str());
  for (struct dirent *entry = dir != nullptr ? readdir(dir) : nullptr; entry != nullptr;
       entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  if (dir != nullptr) {
    closedir(dir);
  }
  return names;
}

/* A base disk whose odd grains hold zeros (written, so allocated) and even grains data; a
 * shrink drops half its grains. Returns the disk's contents. */
std::string MakeDisk(const std::string &path) {
  SparseTestDisk disk;
  disk.capacity = kGrains * kGrain;
  disk.grainSize = kGrain;
  disk.gtesPerGT = 64;
  EXPECT_EQ(CreateSparseTestDisk(path, disk), "");
  std::string contents(disk.capacity * kSector, '\0');
  DiskHandle *handle = nullptr;
  EXPECT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  std::mt19937 random(7);
  for (uint64_t g = 0; g < kGrains; g++) {
    std::string bytes(kGrain * kSector, '\0');
    for (char &byte : bytes) {
      byte = static_cast<char>(random() | 1);
    }
    EXPECT_EQ(Code(DivuVov_Write(handle, g * kGrain, kGrain, bytes.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    if (g % 2 == 1) {
      bytes.assign(bytes.size(), '\0');
      EXPECT_EQ(Code(DivuVov_Write(handle, g * kGrain, kGrain, bytes.data(), nullptr, nullptr)),
                DIVUVOV_SUCCESS);
    }
    contents.replace(g * kGrain * kSector, bytes.size(), bytes);
  }
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  return contents;
}

/* Sets a file size limit (with SIGXFSZ ignored) from the progress report that says every grain
 * is copied: from there on only the copy back grows a file. */
uint64_t limitAtEnd = 0;
bool limitSet = false;
bool LimitWhenCopied(void *, uint64_t done, uint64_t total) {
  if (done >= total && limitAtEnd != 0) {
    limitSet = true;
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limitAtEnd;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  return true;
}

class SparseCompactSpaceTest : public DiskLibraryTest {
 protected:
  void SetUp() override {
    DiskLibraryTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    std::string scratch = scratch_ / "disk.plax";
    contents_ = MakeDisk(scratch);
    image_ = FileBytes(scratch);
    /* The disk's own file system holds the disk and three quarters of its size more: less
     * than a copy may take, more than the shrunk copy does. */
    home_ = std::make_unique<SmallFileSystem>(Round(image_.size() * 7 / 4, kPage));
    if (!home_->mounted()) {
      skip_ = home_->reason();
      return;
    }
    path_ = *home_ / "disk.plax";
    std::ofstream(path_, std::ios::binary) << image_;
  }
  void TearDown() override {
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_DFL);
    limitAtEnd = 0;
    home_.reset();
    DiskLibraryTest::TearDown();
  }

  std::string ReadAll(DiskHandle *handle) {
    std::string bytes(contents_.size(), '\x55');
    EXPECT_EQ(
        Code(DivuVov_Read(handle, 0, contents_.size() / kSector, bytes.data(), nullptr, nullptr)),
        DIVUVOV_SUCCESS);
    return bytes;
  }

  /* The disk opens and reads its data; when unchanged, its file is the old one byte for
   * byte. */
  void ExpectDisk(bool unchanged) {
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), OPEN_RDONLY, nullptr, &handle)), DIVUVOV_SUCCESS);
    EXPECT_TRUE(ReadAll(handle) == contents_);
    EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    if (unchanged) {
      EXPECT_TRUE(FileBytes(path_) == image_) << "the old file changed";
    } else {
      EXPECT_LT(FileBytes(path_).size(), image_.size());
    }
  }

  TempDir scratch_;
  std::string contents_;
  std::string image_;
  std::unique_ptr<SmallFileSystem> home_;
  std::string path_;
  std::string skip_;
};

TEST_F(SparseCompactSpaceTest, ShrinkGoesThroughTheOtherDirectory) {
  if (!skip_.empty()) {
    GTEST_SKIP() << skip_;
  }
  SmallFileSystem other(Round(image_.size() * 2, kPage));
  ASSERT_TRUE(other.mounted()) << other.reason();
  for (std::string directory : {other.path(), other.path() + "/"}) {
    SCOPED_TRACE(directory);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << image_;
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
    LogCollector log;
    ASSERT_EQ(Code(DivuVov_Shrink(handle, nullptr, nullptr, nullptr, nullptr, 0,
                                  reinterpret_cast<uintptr_t>(directory.c_str()))),
              DIVUVOV_SUCCESS);
    EXPECT_TRUE(log.Has("DIVUVOV-SPARSE: Not enough space for '" + path_ + kSuffix + "'\n"))
        << log.All();
    EXPECT_FALSE(log.Has("You need")) << log.All();
    EXPECT_TRUE(ReadAll(handle) == contents_) << "the open handle reads on";
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    ExpectDisk(false);
    EXPECT_EQ(Names(home_->path()), std::vector<std::string>{"disk.plax"});
    EXPECT_TRUE(Names(other.path()).empty());
  }
}

TEST_F(SparseCompactSpaceTest, NoRoomAnywhereLeavesTheOldFile) {
  if (!skip_.empty()) {
    GTEST_SKIP() << skip_;
  }
  SmallFileSystem other(Round(image_.size() * 2, kPage));
  SmallFileSystem tiny(64 * 1024);
  ASSERT_TRUE(other.mounted() && tiny.mounted()) << other.reason() << tiny.reason();
  const std::string size = std::to_string(image_.size());
  struct Case {
    const char *name;
    bool shrink;
    const char *directory;
    const char *message; /* the second line, or none */
  } cases[] = {
      {"shrink, no other directory", true, nullptr, nullptr},
      {"shrink, empty directory name", true, "", nullptr},
      {"shrink, other directory too small", true, tiny.path().c_str(), "other"},
      {"defragment, other directory too small", false, tiny.path().c_str(), "other"},
      /* The defragmented copy is as large as the old file: it fits the other directory, but
       * not beside the old file. */
      {"defragment, no room for the copy back", false, other.path().c_str(), "back"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
    LogCollector log;
    DivuVovError error = c.shrink ? DivuVov_Shrink(handle, nullptr, nullptr, nullptr, nullptr, 0,
                                                   reinterpret_cast<uintptr_t>(c.directory))
                                  : DivuVov_Defragment(handle, nullptr, nullptr, c.directory);
    EXPECT_EQ(Code(error), DIVUVOV_NOSPACE);
    EXPECT_TRUE(log.Has("DIVUVOV-SPARSE: Not enough space for '" + path_ + kSuffix + "'\n"))
        << log.All();
    if (c.message == nullptr) {
      EXPECT_FALSE(log.Has("You need")) << log.All();
    } else if (std::string(c.message) == "other") {
      EXPECT_TRUE(log.Has("DIVUVOV-SPARSE: Not enough space.  You need " + size + " bytes free.\n"))
          << log.All();
    } else {
      EXPECT_TRUE(log.Has("DIVUVOV-SPARSE: Not enough space.  You need ")) << log.All();
    }
    EXPECT_TRUE(ReadAll(handle) == contents_);
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    ExpectDisk(true);
    EXPECT_EQ(Names(home_->path()), std::vector<std::string>{"disk.plax"});
    EXPECT_TRUE(Names(other.path()).empty());
    EXPECT_TRUE(Names(tiny.path()).empty());
  }
}

TEST_F(SparseCompactSpaceTest, WriteFailingPartWayLeavesTheOldFile) {
  if (!skip_.empty()) {
    GTEST_SKIP() << skip_;
  }
  SmallFileSystem other(Round(image_.size() * 2, kPage));
  ASSERT_TRUE(other.mounted()) << other.reason();
  for (bool atCopyBack : {false, true}) {
    SCOPED_TRACE(atCopyBack ? "the copy back fails" : "the copy fails");
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
    DivuVovError error;
    if (atCopyBack) {
      limitAtEnd = image_.size() / 4;
      error = DivuVov_Shrink(handle, LimitWhenCopied, nullptr, nullptr, nullptr, 0,
                             reinterpret_cast<uintptr_t>(other.path().c_str()));
    } else {
      FileSizeLimit limit(image_.size() / 4);
      error = DivuVov_Shrink(handle, nullptr, nullptr, nullptr, nullptr, 0,
                             reinterpret_cast<uintptr_t>(other.path().c_str()));
    }
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_FSIZE, &limit);
    EXPECT_TRUE(DivuVov_IsFailure(error));
    EXPECT_NE(Code(error), DIVUVOV_NOSPACE) << "a write failed, not the check";
    EXPECT_EQ(limitSet, atCopyBack) << "every grain was copied before the limit";
    EXPECT_TRUE(ReadAll(handle) == contents_);
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    ExpectDisk(true);
    EXPECT_EQ(Names(home_->path()), std::vector<std::string>{"disk.plax"});
    EXPECT_TRUE(Names(other.path()).empty());
  }
}

}  // namespace
