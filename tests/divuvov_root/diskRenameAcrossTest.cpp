/*
 * Rename of a disk onto another file system (a small tmpfs mounted here, in a mount namespace of
 * the test's own): the disk arrives whole, the source goes only after that, and a copy that does
 * not fit leaves the source whole and nothing under the new name.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "file.h"
#include "smallFileSystem.h"

namespace {

constexpr uint64_t kCapacity = 4096; /* sectors */

std::string ReadAll(const std::string &path) {
  DiskHandle *handle = nullptr;
  if (!DivuVov_IsSuccess(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle))) {
    return "<cannot open>";
  }
  std::string bytes(kCapacity * 512, '\0');
  if (!DivuVov_IsSuccess(DivuVov_Read(handle, 0, kCapacity, bytes.data(), nullptr, nullptr))) {
    bytes = "<cannot read>";
  }
  DivuVov_Close(handle);
  return bytes;
}

class DiskRenameAcross : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = EnterPrivateMounts();
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    ASSERT_TRUE(DivuVov_Init());
    initialised_ = true;
    source_ = dir_ / "disk.plax";
    ASSERT_EQ(DivuVov_ErrorCode(TestCreateDisk(source_, DIVUVOV_CREATETYPE_TWOGB_FLAT, kCapacity,
                                               TestDiskOptions{.maxExtentSize = 1024})),
              DIVUVOV_SUCCESS);
    DiskHandle *handle = nullptr;
    ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(source_.c_str(), 0, nullptr, &handle)));
    std::string bytes = PatternBytes(0, kCapacity * 512);
    ASSERT_TRUE(
        DivuVov_IsSuccess(DivuVov_Write(handle, 0, kCapacity, bytes.data(), nullptr, nullptr)));
    DivuVov_Close(handle);
    expected_ = ReadAll(source_);
  }
  void TearDown() override {
    if (initialised_) {
      DivuVov_Exit();
    }
  }

  TempDir dir_;
  std::string source_;
  std::string expected_;
  bool initialised_ = false;
};

TEST_F(DiskRenameAcross, MovesTheWholeDiskThenRemovesTheSource) {
  SmallFileSystem fs(8 * 1024 * 1024);
  if (!fs.mounted()) {
    GTEST_SKIP() << fs.reason();
  }
  std::string target = fs / "moved.plax";
  ASSERT_EQ(DivuVov_ErrorCode(DivuVov_Rename(source_.c_str(), target.c_str(), nullptr)),
            DIVUVOV_SUCCESS);
  EXPECT_TRUE(ReadAll(target) == expected_);
  EXPECT_TRUE(TestDirectoryNames(dir_.path()).empty());
}

/* The change tracking goes along too: the moved disk tracks with the same history. */
TEST_F(DiskRenameAcross, CarriesTheChangeTracking) {
  SmallFileSystem fs(8 * 1024 * 1024);
  if (!fs.mounted()) {
    GTEST_SKIP() << fs.reason();
  }
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(source_.c_str(), 0, nullptr, &handle)));
  ASSERT_EQ(DivuVov_EnableChangeTracking(handle, 0, true), 0u);
  DivuVovChangeId before = {};
  ASSERT_EQ(DivuVov_ChangeTrackerGetState(handle, &before), 0u);
  DivuVov_Close(handle);
  std::string target = fs / "moved.plax";
  ASSERT_EQ(DivuVov_ErrorCode(DivuVov_Rename(source_.c_str(), target.c_str(), nullptr)),
            DIVUVOV_SUCCESS);
  EXPECT_TRUE(TestDirectoryNames(dir_.path()).empty());
  EXPECT_TRUE(File_Exists((fs / "moved-ctk.plax").c_str()));
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(target.c_str(), 0, nullptr, &handle)));
  EXPECT_TRUE(DivuVov_BlockTrackIsActive(handle));
  DivuVovChangeId after = {};
  EXPECT_EQ(DivuVov_ChangeTrackerGetState(handle, &after), 0u);
  EXPECT_STREQ(after.changeId, before.changeId);
  DivuVov_Close(handle);
  EXPECT_TRUE(ReadAll(target) == expected_);
}

/* One file system seen through a second mount: files cannot be linked or renamed across the two
 * mounts, so the rename falls back to the copy and still succeeds. */
TEST_F(DiskRenameAcross, ABindMountOfTheSameFileSystemStillRenames) {
  TempDir other;
  TempDir bound;
  if (mount(other.path().c_str(), bound.path().c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mount: " << strerror(errno);
  }
  std::string target = bound / "moved.plax";
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_Rename(source_.c_str(), target.c_str(), nullptr)),
            DIVUVOV_SUCCESS);
  EXPECT_TRUE(ReadAll(target) == expected_);
  EXPECT_TRUE(TestDirectoryNames(dir_.path()).empty());
  umount2(bound.path().c_str(), MNT_DETACH);
}

TEST_F(DiskRenameAcross, ACopyThatDoesNotFitLeavesTheSourceWhole) {
  SmallFileSystem fs(1024 * 1024); /* half the disk's data */
  if (!fs.mounted()) {
    GTEST_SKIP() << fs.reason();
  }
  std::vector<std::string> before = TestDirectoryNames(dir_.path());
  std::string target = fs / "moved.plax";
  EXPECT_NE(DivuVov_ErrorCode(DivuVov_Rename(source_.c_str(), target.c_str(), nullptr)),
            DIVUVOV_SUCCESS);
  EXPECT_TRUE(TestDirectoryNames(fs.path()).empty());
  EXPECT_EQ(TestDirectoryNames(dir_.path()), before);
  EXPECT_TRUE(ReadAll(source_) == expected_);
}

}  // namespace
